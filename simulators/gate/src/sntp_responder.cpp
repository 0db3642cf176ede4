/*
 * Runs a loopback UDP server that answers SNTP client requests from a shifted clock, with faults
 * that can be switched on. Start binds a free port and launches a thread running Impl::Run, which
 * polls the socket together with an eventfd. Stop signals the eventfd, joins the thread and closes
 * both descriptors. SetOffset, SetFault and RequestCount touch only atomics, so tests can call
 * them while the thread serves, and each reply reads the current values.
 */
#include "gate/sntp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tp::sim {
namespace {

using Clock = std::chrono::system_clock;

// Converts a system-clock time to 64-bit NTP format, with seconds since 1900 in the high half and
// a binary fraction in the low half; for example, rem 500000000 gives (500000000 << 32) / 1e9 =
// 0x80000000.
std::uint64_t NtpStamp(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Floors for times before 1970, so ns = -1 yields secs -1 and rem 999999999 and the fraction
  // stays in [0, 1e9).
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  const auto s = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs + 2208988800LL));
  const auto f = static_cast<std::uint32_t>((static_cast<unsigned __int128>(rem) << 32) / 1000000000);
  return (static_cast<std::uint64_t>(s) << 32) | f;
}

void PutBE64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

// Holds the state shared by the control methods and the serving thread; fd and wake are -1 when
// stopped, and port is 0 until the first Start.
struct SntpResponder::Impl {
  int fd = -1;
  int wake = -1;
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<long long> offset_ns{0};
  std::atomic<int> fault{0};
  std::atomic<std::size_t> requests{0};

  void Run() {
    unsigned char buf[512];
    for (;;) {
      // Blocks until a datagram arrives or Stop writes the eventfd; a wake signal ends the loop
      // even when a datagram is also pending.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int n = ::poll(p, 2, -1);
      // Interrupted polls are retried, and any other poll error ends the thread just as a stop
      // request does.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 0) continue;
      // Receive time is sampled right after the read and shifted by the offset, so the simulated
      // server clock is system time plus offset.
      const auto received = Clock::now() + std::chrono::nanoseconds(offset_ns.load());
      // Counted before validation, so malformed, non-client and silenced requests all raise
      // RequestCount; only failed reads are not counted.
      ++requests;
      // Only packets of at least the 48-byte header with mode 3 (client) get a reply.
      if (got < 48 || (buf[0] & 7) != 3) continue;
      const auto f = static_cast<Fault>(fault.load());
      if (f == Fault::Silence) continue;
      unsigned char reply[48] = {};
      const int version = (buf[0] >> 3) & 7;
      // Leap indicator 3 (unsynchronised) under that fault, else 0; the version is echoed from the
      // request; mode is 4 (server).
      reply[0] = static_cast<unsigned char>(((f == Fault::Unsynchronised ? 3 : 0) << 6) | (version << 3) | 4);
      reply[1] = f == Fault::KissOfDeath ? 0 : 2;  // stratum
      reply[2] = 6;                                 // poll
      reply[3] = static_cast<unsigned char>(-20);   // precision
      // Stratum 0 with the code RATE forms a kiss-of-death reply; otherwise the stratum-2 reply
      // carries SIM followed by a zero byte.
      if (f == Fault::KissOfDeath) std::memcpy(reply + 12, "RATE", 4);
      else std::memcpy(reply + 12, "SIM", 3);
      PutBE64(reply + 16, NtpStamp(received));  // reference time
      std::memcpy(reply + 24, buf + 40, 8);      // origin: the request's transmit time
      // Flips the last origin byte so it no longer matches the request's transmit time.
      if (f == Fault::WrongOrigin) reply[31] ^= 0x5A;
      PutBE64(reply + 32, NtpStamp(received));
      PutBE64(reply + 40, NtpStamp(Clock::now() + std::chrono::nanoseconds(offset_ns.load())));
      (void)::sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
};

SntpResponder::SntpResponder() : impl_(std::make_unique<Impl>()) {}

SntpResponder::~SntpResponder() { Stop(); }

void SntpResponder::Start() {
  if (impl_->thread.joinable()) return;
  impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (impl_->fd < 0) throw std::runtime_error(std::string("sntp socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(impl_->fd);
    impl_->fd = -1;
    throw std::runtime_error(std::string("sntp bind: ") + std::strerror(err));
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC);
  impl_->thread = std::thread([this] { impl_->Run(); });
}

void SntpResponder::Stop() {
  if (impl_->thread.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(impl_->wake, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->wake >= 0) ::close(impl_->wake);
  // Resetting to -1 means a second Stop, such as the destructor's, closes nothing twice, and a
  // later Start opens fresh descriptors.
  impl_->fd = impl_->wake = -1;
}

std::uint16_t SntpResponder::Port() const { return impl_->port; }

void SntpResponder::SetOffset(std::chrono::nanoseconds offset) { impl_->offset_ns = offset.count(); }

void SntpResponder::SetFault(Fault fault) { impl_->fault = static_cast<int>(fault); }

std::size_t SntpResponder::RequestCount() const { return impl_->requests.load(); }

}  // namespace tp::sim
