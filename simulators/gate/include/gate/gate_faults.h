#pragma once
// Server faults scripted per request type. A plan stands in front of the
// handler of each type it wraps and, by a seeded draw per request, answers
// with a fault instead of the normal reply (or after it, for a reply lost
// once the work was done). It counts what it injected.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gate/gate_server.h"

namespace tp::sim {

enum class GateFault {
  Drop,           // the connection closes before the request is served
  DropAfterWork,  // the request is served, then the connection closes without the reply
  ServerError,    // 500 with a text body
  Garbage,        // 200 with a body that is no JSON
  CorruptGzip,    // a gzip body whose trailer does not match
  TruncatedGzip,  // a gzip body cut in the middle
  Stall,          // no reply until the server's stall limit
  Slow,           // the normal reply after a delay
  Redirect,       // 302 to another place
  OtherBatch,     // the reply of an earlier request of the type (another batch)
};

const char* GateFaultName(GateFault fault);
// Every kind, in declaration order.
const std::vector<GateFault>& AllGateFaults();

class GateFaultPlan {
 public:
  struct Options {
    std::uint32_t seed = 1;
    int percent = 25;              // share of the requests of a wrapped type that get a fault
    std::vector<GateFault> kinds;  // drawn evenly; every kind when empty
    std::map<GateFault, int> limits;  // the most of a kind (stalls cost time)
    std::chrono::milliseconds slow{200};
  };

  explicit GateFaultPlan(Options options);

  // Puts the plan in front of what answers `key` on `server` now (its
  // handler, or the default reply). Call after the handlers are installed.
  void Wrap(GateServer& server, const std::string& key);
  // Off: every request gets its normal reply.
  void SetEnabled(bool enabled);

  std::map<GateFault, int> Injected() const;
  int InjectedTotal() const;
  // Requests that reached a wrapped handler and were served (normal or slow
  // replies and replies lost after the work).
  int Served() const;

 private:
  GateReply Answer(const std::string& key, const GateHandler& inner, const GateRequest& request);

  Options opt_;
  mutable std::mutex mu_;
  std::mt19937 rng_;
  bool enabled_ = true;
  std::map<GateFault, int> injected_;
  std::map<std::string, GateReply> last_reply_;
  int served_ = 0;
};

}  // namespace tp::sim
