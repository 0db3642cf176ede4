#pragma once
// A small HTTP (CONNECT and absolute-URI requests) or SOCKS5 proxy on
// 127.0.0.1 for tests. It reaches 127.0.0.1 and localhost only and records
// what it was asked.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tp::sim {

class TestProxy {
 public:
  enum class Kind { Http, Socks5 };

  struct Record {
    std::string target;  // "host:port" asked for
    std::string user;    // user name the client sent (empty: none)
    bool accepted = false;
  };

  // With a user name set, clients must authenticate with it and `password`.
  explicit TestProxy(Kind kind, std::string user = std::string(), std::string password = std::string());
  ~TestProxy();  // stops
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  void Start();  // throws on failure
  void Stop();
  std::uint16_t Port() const;
  std::vector<Record> Records() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp::sim
