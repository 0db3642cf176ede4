/*
 * Asks one time server for the time with a single SNTP client packet over UDP, measures the clock
 * offset and round-trip delay from four timestamps, and optionally steps the system clock by that
 * offset. GetNTP resolves TargetHost through SplitHostPort, sends a packet stamped with the local
 * send time, and waits up to Timeout milliseconds for the reply that echoes that stamp. It then
 * fills offset_, delay_ and ntp_time_. If SyncTime is set, it sets the clock only when the offset
 * is within MaxSyncDiff. Every failure goes through Fail, which records error_ and error_desc_;
 * each call clears both first.
 */
#include "exchange/sntp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace tp {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::int64_t kNtpToUnix = 2208988800LL;  // seconds from 1900 to 1970
// Size of the NTP header with no extension fields; a reply shorter than this is dropped.
constexpr std::size_t kPacketSize = 48;

// Writes v in network byte order, most significant byte first: 0x0102030405060708 gives p[0] =
// 0x01 and p[7] = 0x08.
void PutBE64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

// Inverse of PutBE64: reads eight bytes, most significant first.
std::uint64_t GetBE64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Host and port of "host", "host:port", "[v6]" or "[v6]:port".
void SplitHostPort(const std::string& text, std::string* host, std::string* port) {
  *port = "123";
  // Bracketed form: the host is the text after '[' up to ']', or all the rest when ']' is missing.
  // "[::1]:124" gives host "::1" and port "124". "[::1]x" keeps port 123.
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    *host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
      *port = text.substr(close + 2);
    return;
  }
  // Exactly one colon splits host and port ("time:124"). Two or more mean a bare IPv6 address such
  // as "fe80::1", which is taken whole with the default port.
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
  } else {
    *host = text;
  }
}

// Owns a descriptor and closes it on destruction, so every return in GetNTP releases the socket.
// Copying is deleted so it is never closed twice, and a negative (failed) descriptor is never
// closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Builds NTP 32.32 fixed point: the high word is seconds since 1900 wrapped to 32 bits, the low
// word is the fraction of a second. A negative remainder is floored, so -1 ns becomes seconds -1
// with remainder 999999999.
std::uint64_t ToNtpTimestamp(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  const auto ntp_secs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs + kNtpToUnix));
  // The fraction rounds down; 500000000 ns gives 0x80000000, and 250000000 ns gives 0x40000000.
  const auto frac = static_cast<std::uint32_t>((static_cast<unsigned __int128>(rem) << 32) / 1000000000);
  return (static_cast<std::uint64_t>(ntp_secs) << 32) | frac;
}

// Picks the era from the top bit. Seconds with it set stay as read; seconds with it clear are
// moved up by 2^32. The result therefore covers the 2^32 seconds that start at 2^31 in the first
// era.
Clock::time_point FromNtpTimestamp(std::uint64_t ts) {
  std::int64_t secs = static_cast<std::int64_t>(ts >> 32);
  // Seconds with the top bit clear lie in the era after 2036-02-07.
  if ((secs & 0x80000000LL) == 0) secs += 0x100000000LL;
  const auto frac = static_cast<std::uint32_t>(ts & 0xFFFFFFFFu);
  // Turns the fraction back into nanoseconds: 0x80000000 gives 500000000.
  const std::int64_t ns = static_cast<std::int64_t>((static_cast<unsigned __int128>(frac) * 1000000000) >> 32);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs - kNtpToUnix) + std::chrono::nanoseconds(ns)));
}

// Returns false so that callers can write "return Fail(...)".
bool TSNTPSend::Fail(int code, const std::string& text) {
  error_ = code;
  error_desc_ = text;
  return false;
}

bool TSNTPSend::GetNTP() {
  error_ = 0;
  error_desc_.clear();
  std::string host, port;
  SplitHostPort(TargetHost, &host, &port);
  // Empty for "", ":123" or "[]".
  if (host.empty()) return Fail(EINVAL, "Не задан сервер времени");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Only the first address found is used; the others are never tried.
  const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // EAI_SYSTEM means the reason is in errno. Other getaddrinfo codes are stored as they are, next
  // to the errno values used elsewhere.
  if (gai != 0) return Fail(gai == EAI_SYSTEM ? errno : gai, ::gai_strerror(gai));
  Socket sock(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  // Connecting the UDP socket fixes the peer, so send needs no address and recv only gets
  // datagrams from that server.
  if (sock.get() < 0 || ::connect(sock.get(), found->ai_addr, found->ai_addrlen) != 0) {
    // errno is saved before freeaddrinfo can change it.
    const int err = errno;
    ::freeaddrinfo(found);
    return Fail(err, std::strerror(err));
  }
  ::freeaddrinfo(found);

  unsigned char packet[kPacketSize] = {};
  packet[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  // t1 is taken just before sending and written as the transmit timestamp. The server echoes it as
  // the originate timestamp, and the reply is matched on that echo.
  const Clock::time_point t1 = Clock::now();
  const std::uint64_t t1_stamp = ToNtpTimestamp(t1);
  PutBE64(packet + 40, t1_stamp);
  if (::send(sock.get(), packet, sizeof packet, 0) != static_cast<ssize_t>(sizeof packet)) {
    const int err = errno;
    return Fail(err, std::strerror(err));
  }

  // The deadline uses the steady clock, so a wall-clock step does not stretch the wait. Dropped
  // foreign datagrams do not reset it, and a Timeout of zero or less fails at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  unsigned char reply[512];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Fail(ETIMEDOUT, std::strerror(ETIMEDOUT));
    pollfd p{sock.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // An interrupted poll retries with the remaining time computed again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return Fail(err, std::strerror(err));
    }
    if (n == 0) return Fail(ETIMEDOUT, std::strerror(ETIMEDOUT));
    const ssize_t got = ::recv(sock.get(), reply, sizeof reply, 0);
    // t4 is read right after recv, before any check, so checking time does not count as network
    // delay.
    const Clock::time_point t4 = Clock::now();
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Fail(err, std::strerror(err));
    }
    // Only the answer to this request counts; anything else is dropped.
    if (static_cast<std::size_t>(got) < kPacketSize || (reply[0] & 7) != 4 || GetBE64(reply + 24) != t1_stamp)
      continue;
    // Leap indicator 3 marks an unsynchronized server.
    if ((reply[0] >> 6) == 3) return Fail(EPROTO, "Сервер времени не синхронизирован");
    // Stratum 0 is a refusal (kiss-o'-death) from the server.
    if (reply[1] == 0) return Fail(EPROTO, "Сервер времени отказал в обслуживании");
    const std::uint64_t t2_stamp = GetBE64(reply + 32);
    const std::uint64_t t3_stamp = GetBE64(reply + 40);
    if (t3_stamp == 0) return Fail(EPROTO, "Неверный ответ сервера времени");

    using Ns = std::chrono::nanoseconds;
    const auto t2 = FromNtpTimestamp(t2_stamp);
    const auto t3 = FromNtpTimestamp(t3_stamp);
    // offset = ((t2-t1)+(t3-t4))/2 and delay = (t4-t1)-(t3-t2). With t1=0, t2=105, t3=106 and
    // t4=11 ms, the offset is (105+95)/2 = 100 ms and the delay is 11-1 = 10 ms.
    const auto d21 = std::chrono::duration_cast<Ns>(t2 - t1).count();
    const auto d34 = std::chrono::duration_cast<Ns>(t3 - t4).count();
    const auto d41 = std::chrono::duration_cast<Ns>(t4 - t1).count();
    const auto d32 = std::chrono::duration_cast<Ns>(t3 - t2).count();
    // The sum and halving are done in long double, so an odd nanosecond sum keeps its half.
    const long double offset_ns = (static_cast<long double>(d21) + static_cast<long double>(d34)) / 2;
    offset_ = static_cast<double>(offset_ns / 1e9L);
    delay_ = static_cast<double>(d41 - d32) / 1e9;
    // Server time estimated at the moment the reply arrived.
    ntp_time_ = t4 + std::chrono::duration_cast<Clock::duration>(Ns(static_cast<std::int64_t>(offset_ns)));
    break;
  }

  // Without SyncTime this is a measurement only; the clock is left untouched.
  if (!SyncTime) return true;
  // MaxSyncDiff is in seconds and applies in both directions: an offset of -7.5 with a limit of 5
  // is refused with ERANGE.
  if (std::fabs(offset_) > MaxSyncDiff) {
    char text[160];
    std::snprintf(text, sizeof text, "Смещение времени [%.4f] сек больше допустимого [%.0f] сек", offset_,
                  MaxSyncDiff);
    return Fail(ERANGE, text);
  }
  // The offset is rounded to the nearest nanosecond and added to a fresh now(), so the time passed
  // since t4 is kept.
  const auto correction = std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(offset_ * 1e9))));
  const int rc = platform::SetSystemClock(Clock::now() + correction);
  // A non-zero result is treated as an errno value.
  if (rc != 0) return Fail(rc, std::strerror(rc));
  return true;
}

}  // namespace tp
