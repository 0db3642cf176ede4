#pragma once
// A simple SNTP client (RFC 4330): one request to a time server, the clock
// offset and the round-trip delay, and the setting of the system clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tp {

class TSNTPSend {
 public:
  // "host" or "host:port" ("[v6]:port" for an IPv6 address); port 123 by default.
  std::string TargetHost;
  // Largest correction the clock is set by, in seconds.
  double MaxSyncDiff = 3600;
  // Set the system clock after a good reply.
  bool SyncTime = false;
  // Wait for the reply, in milliseconds.
  int Timeout = 5000;

  // One exchange. True when a valid reply came and, with SyncTime, the
  // clock was set; NTPOffset and NTPDelay are then valid (seconds).
  bool GetNTP();

  double NTPOffset() const { return offset_; }
  double NTPDelay() const { return delay_; }
  // The server's time at the moment the reply was read.
  std::chrono::system_clock::time_point NTPTime() const { return ntp_time_; }
  // errno-style code and text of the last failure.
  int LastError() const { return error_; }
  const std::string& LastErrorDesc() const { return error_desc_; }

 private:
  bool Fail(int code, const std::string& text);

  double offset_ = 0, delay_ = 0;
  std::chrono::system_clock::time_point ntp_time_{};
  int error_ = 0;
  std::string error_desc_;
};

// NTP time stamps: seconds since 1900-01-01 in the high 32 bits, the
// fraction in the low 32 bits (era 0 up to 2036, era 1 after it).
std::uint64_t ToNtpTimestamp(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromNtpTimestamp(std::uint64_t ts);

}  // namespace tp
