/*
 * Injects transport and content faults into chosen GateServer handlers. Wrap replaces a handler
 * with a lambda that routes through Answer, which holds the mutex while it decides, with a seeded
 * generator, whether this request faults and with which kind, honouring per-kind limits and
 * counting injections. Replies with status 200 and no fault are remembered per key, so the
 * OtherBatch fault can replay an earlier answer. The wrapper captures this, so the plan must
 * outlive the server's use of it.
 */
#include "gate/gate_faults.h"

namespace tp::sim {

const char* GateFaultName(GateFault fault) {
  switch (fault) {
    case GateFault::Drop: return "drop";
    case GateFault::DropAfterWork: return "drop after work";
    case GateFault::ServerError: return "500";
    case GateFault::Garbage: return "garbage";
    case GateFault::CorruptGzip: return "corrupt gzip";
    case GateFault::TruncatedGzip: return "truncated gzip";
    case GateFault::Stall: return "stall";
    case GateFault::Slow: return "slow";
    case GateFault::Redirect: return "redirect";
    case GateFault::OtherBatch: return "other batch";
  }
  return "?";
}

const std::vector<GateFault>& AllGateFaults() {
  static const std::vector<GateFault> all = {
      GateFault::Drop,          GateFault::DropAfterWork, GateFault::ServerError, GateFault::Garbage,
      GateFault::CorruptGzip,   GateFault::TruncatedGzip, GateFault::Stall,       GateFault::Slow,
      GateFault::Redirect,      GateFault::OtherBatch};
  return all;
}

// The same seed and the same order of requests give the same faults. An empty kinds list means
// every kind.
GateFaultPlan::GateFaultPlan(Options options) : opt_(std::move(options)), rng_(opt_.seed) {
  if (opt_.kinds.empty()) opt_.kinds = AllGateFaults();
}

void GateFaultPlan::Wrap(GateServer& server, const std::string& key) {
  // The handler in place at the time of the call is captured by value, so wrapping a key twice
  // stacks two layers.
  GateHandler inner = server.Handler(key);
  server.On(key, [this, key, inner](const GateRequest& r) { return Answer(key, inner, r); });
}

void GateFaultPlan::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

std::map<GateFault, int> GateFaultPlan::Injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

int GateFaultPlan::InjectedTotal() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [kind, count] : injected_) n += count;
  return n;
}

int GateFaultPlan::Served() const {
  std::lock_guard lock(mu_);
  return served_;
}

GateReply GateFaultPlan::Answer(const std::string& key, const GateHandler& inner, const GateRequest& request) {
  bool faulted = false;
  GateFault fault = GateFault::Drop;
  GateReply earlier;
  bool has_earlier = false;
  {
    std::lock_guard lock(mu_);
    // A draw of 0..99 below percent faults, so 30 faults about 30 requests in 100, 0 never faults
    // and 100 always does. Nothing is drawn while the plan is disabled.
    if (enabled_ && std::uniform_int_distribution<int>(0, 99)(rng_) < opt_.percent) {
      fault = opt_.kinds[std::uniform_int_distribution<std::size_t>(0, opt_.kinds.size() - 1)(rng_)];
      const auto limit = opt_.limits.find(fault);
      // A kind that has reached its limit does not fall through to another kind; the request is
      // simply served.
      faulted = limit == opt_.limits.end() || injected_[fault] < limit->second;
      if (faulted) ++injected_[fault];
    }
    // The earlier reply is copied before serving, so OtherBatch returns the previous answer for
    // this key, not the current one.
    auto it = last_reply_.find(key);
    if (it != last_reply_.end()) {
      earlier = it->second;
      has_earlier = true;
    }
  }
  // The inner handler runs without the mutex, so a slow handler does not hold up other requests.
  // served_ counts only requests that reached it.
  auto serve = [&] {
    GateReply reply = inner(request);
    std::lock_guard lock(mu_);
    ++served_;
    if (reply.status == 200 && reply.fault == GateReply::Fault::None) last_reply_[key] = reply;
    return reply;
  };
  if (!faulted) return serve();
  switch (fault) {
    case GateFault::Drop:
      return GateReply::WithFault(GateReply::Fault::Drop);
    // The handler's work takes effect, but the connection is dropped before the answer arrives.
    case GateFault::DropAfterWork: {
      GateReply reply = serve();
      reply.fault = GateReply::Fault::Drop;
      return reply;
    }
    case GateFault::ServerError:
      return GateReply::Text(500, "Internal Server Error");
    case GateFault::Garbage: {
      // The body opens as HTML, carries bytes that are not valid UTF-8 and ends in unfinished
      // JSON, all under a JSON content type.
      GateReply reply = GateReply::Text(200, "<html><body>502 Bad Gateway</body></html>\x01\xFF{\"rc\":");
      reply.content_type = "application/json; charset=utf-8";
      return reply;
    }
    case GateFault::CorruptGzip:
      return GateReply::WithFault(GateReply::Fault::CorruptGzip);
    case GateFault::TruncatedGzip:
      return GateReply::WithFault(GateReply::Fault::TruncatedGzip);
    case GateFault::Stall:
      return GateReply::WithFault(GateReply::Fault::Stall);
    case GateFault::Slow: {
      GateReply reply = serve();
      reply.delay = opt_.slow;
      return reply;
    }
    case GateFault::Redirect:
      // Redirects to port 1 on the loopback address, keeping the request path.
      return GateReply::Redirect("https://127.0.0.1:1" + request.path);
    case GateFault::OtherBatch:
      // Without an earlier reply, a made-up batch answers with one payment of an unrelated id.
      if (has_earlier) return earlier;
      return GateReply::Json({{"rc", 0}, {"pays", nlohmann::json::array({{{"id", "{00000000-OTHER}"},
                                                                           {"receipt", "1"},
                                                                           {"server_id", 1},
                                                                           {"status", 10}}})}});
  }
  // Reached only for a value outside the enum.
  return serve();
}

}  // namespace tp::sim
