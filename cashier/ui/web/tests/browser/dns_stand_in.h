#pragma once
// A name server on loopback for the browser tests, and the redirection of
// this process's name lookups to it: the browser engine looks names up with
// the C library's getaddrinfo in this process, so a name it looks up on a
// page's behalf reaches the listener as a DNS query.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tp::test {

// Answers every DNS query on 127.0.0.1 (UDP) "no such name" and keeps the
// names asked. A datagram that is no well-formed query is answered
// "format error" and counted.
class TDnsListener {
 public:
  TDnsListener();
  ~TDnsListener();
  TDnsListener(const TDnsListener&) = delete;
  TDnsListener& operator=(const TDnsListener&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Names();  // in the order asked, lower case, without the final dot
  int Malformed() const { return malformed_; }
  void Clear();

 private:
  void Serve();

  int fd_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::atomic<int> malformed_{0};
  std::mutex mu_;
  std::vector<std::string> names_;
  std::thread thread_;
};

// From now on every name this process looks up through getaddrinfo goes as
// a DNS query to 127.0.0.1:port and is answered from there (numeric
// addresses and "localhost" resolve as before); 0 turns it off.
void RedirectNameLookups(int port);

class TRedirectedLookups {
 public:
  explicit TRedirectedLookups(int port) { RedirectNameLookups(port); }
  ~TRedirectedLookups() { RedirectNameLookups(0); }
};

}  // namespace tp::test
