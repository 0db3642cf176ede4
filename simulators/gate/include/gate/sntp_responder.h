#pragma once
// A time server for tests: answers SNTP requests on 127.0.0.1 (UDP, port
// chosen at start) with its own clock, the system clock moved by an offset.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tp::sim {

class SntpResponder {
 public:
  enum class Fault {
    None,
    Silence,         // read requests, never answer
    KissOfDeath,     // stratum 0 ("RATE")
    WrongOrigin,     // an answer that does not echo the request's time stamp
    Unsynchronised,  // leap indicator 3
  };

  SntpResponder();
  ~SntpResponder();  // stops
  SntpResponder(const SntpResponder&) = delete;
  SntpResponder& operator=(const SntpResponder&) = delete;

  // Binds and starts answering; throws on failure.
  void Start();
  void Stop();
  std::uint16_t Port() const;

  // The server's clock runs this far ahead of the system clock (negative: behind).
  void SetOffset(std::chrono::nanoseconds offset);
  void SetFault(Fault fault);
  std::size_t RequestCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp::sim
