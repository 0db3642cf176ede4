#pragma once
// Workers of the working-host lists (stGetHosts) and of the clock
// synchronisation (stSyncTime).
#include <cstdint>
#include <string>

#include "exchange/custom_processor.h"

namespace tp {

// A host entry as "Sender.ini" keeps it: a host name, an IPv4 address or an
// IPv6 address in brackets, optionally followed by ":" and a port (1..65535).
bool IsValidHostEntry(const std::string& text);
// A host name, an IPv4 address or an IPv6 address in brackets, without a port.
bool IsValidHostAddress(const std::string& text);

class TGetHostProcessor : public TCustomProcessor {
 public:
  explicit TGetHostProcessor(TSendType type = stGetHosts, const std::string& params = std::string(),
                             std::int64_t thread_id = 0);

 protected:
  void Execute() override;

 private:
  // Rewrites the section from the list; true when an entry was kept.
  bool WriteHosts(const nlohmann::json& hosts, const std::string& section);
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
