#pragma once
// The stand-in's operator logins ("auth") and a daytime server (port 13
// protocol, NIST layout) on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/gate_server.h"

namespace tp::sim {

struct GateUser {
  std::string login;
  std::string password;  // plain; compared as the MD5 of its CP1251 bytes
  int person_id = 0;
  std::string person_name, family, name, patronymic;
  nlohmann::json permissions;  // null: no "permissions" member
};

// Answers "auth": the operator's data for a known login (any letter case)
// and password, else rc -1 with "display_msg".
GateHandler MakeAuthHandler(std::vector<GateUser> users);

// The demo desk's cashiers: "demo" (password "demo"), and the test login
// "DrapKN" that the development mode prefills.
std::vector<GateUser> DemoCashiers();

// Lower-case MD5 hex of a text's CP1251 bytes (Cyrillic and ASCII).
std::string PasswordDigest(const std::string& utf8);

class DaytimeServer {
 public:
  DaytimeServer() = default;
  ~DaytimeServer();
  DaytimeServer(const DaytimeServer&) = delete;
  DaytimeServer& operator=(const DaytimeServer&) = delete;

  void Start();  // throws on failure
  void Stop();
  std::uint16_t Port() const { return port_; }
  // The time answered is now + offset.
  void SetOffset(std::chrono::seconds offset) { offset_ = offset.count(); }
  // Accepts and never answers.
  void SetSilent(bool silent) { silent_ = silent; }

  // The reply for a moment in the NIST layout.
  static std::string Reply(std::chrono::system_clock::time_point t);

 private:
  void Run();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<long long> offset_{0};
  std::atomic<bool> silent_{false}, stop_{false};
  std::thread thread_;
};

}  // namespace tp::sim
