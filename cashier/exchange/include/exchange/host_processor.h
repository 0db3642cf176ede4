#pragma once
// Workers of the working-host lists (stGetHosts) and of the clock
// synchronisation (stSyncTime).
#include <cstdint>
#include <string>
#include <vector>

#include "exchange/custom_processor.h"

namespace tp {

// A host entry as "Sender.ini" keeps it: a host name, an IPv4 address or an
// IPv6 address in brackets, optionally followed by ":" and a port (1..65535).
bool IsValidHostEntry(const std::string& text);
// A host name, an IPv4 address or an IPv6 address in brackets, without a port.
bool IsValidHostAddress(const std::string& text);

// The list comes over plain HTTP, where anyone on the path may write the
// reply: only its gate hosts within the network's domains are taken, and the
// hosts the list itself is fetched from ([get_hosts]) are never rewritten.
class TGetHostProcessor : public TCustomProcessor {
 public:
  explicit TGetHostProcessor(TSendType type = stGetHosts, const std::string& params = std::string(),
                             std::int64_t thread_id = 0);

 protected:
  void Execute() override;

 private:
  // Rewrites the section from the list; true when an entry was kept.
  bool WriteHosts(const nlohmann::json& hosts, const std::string& section, const std::vector<std::string>& domains);
};

class TSyncTimeProcessor : public TCustomProcessor {
 public:
  explicit TSyncTimeProcessor(TSendType type = stSyncTime, const std::string& params = std::string(),
                              std::int64_t thread_id = 0);

  // Wait for the time server's reply, in milliseconds.
  int Timeout = 5000;

 protected:
  void Execute() override;
};

}  // namespace tp
