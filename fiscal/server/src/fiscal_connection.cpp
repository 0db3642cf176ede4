/*
 * Keeps one nonblocking TCP link to the fiscal server. Outgoing text is deflated before sending,
 * and incoming bytes are inflated into a frame reader. Connect resolves the host and tries each
 * address under one shared deadline. Write pushes the compressed bytes, polling whenever the
 * socket buffer is full. Receive does one poll-and-read step, and WaitData, ReadFrame and ReadRaw
 * loop over it until the reader can serve them or their deadline passes. Once a read, write or
 * decode failure sets closed_by_peer_, Receive refuses every later call.
 */
#include "printgate/fiscal_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tp::printgate {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 so that a passed deadline makes poll return at once instead of getting a negative,
// endless timeout.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

// Any earlier socket is closed first, so after any throw from here fd_ stays -1.
void TFiscalConnection::Connect(const std::string& host, int port, ms timeout) {
  Close();
  if (host.empty()) throw ESocketError("Host is empty");
  if (port <= 0 || port > 65535) throw ESocketError("Port " + std::to_string(port) + " is out of range");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) throw ESocketError("Host " + host + " not found: " + gai_strerror(gai));
  // One deadline covers every address: if the first address uses 4 s of a 5 s timeout, the next
  // gets at most 1 s, and later ones get 0.
  const auto deadline = Clock::now() + timeout;
  std::string last_error = "Connect failed";
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Nonblocking, so connect returns EINPROGRESS and the wait is bounded by poll rather than by
    // the system's own connect timeout.
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_error = ErrnoText("socket", errno);
      continue;
    }
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, RemainingMs(deadline));
      if (rc == 0) {
        ::close(fd);
        last_error = "Connect timed out";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Becoming writable does not mean the connect succeeded; SO_ERROR holds the outcome of the
      // asynchronous connect.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (rc < 0 || err != 0) {
        ::close(fd);
        last_error = ErrnoText("Connect failed", rc < 0 ? errno : err);
        continue;
      }
    } else if (rc != 0) {
      last_error = ErrnoText("Connect failed", errno);
      ::close(fd);
      continue;
    }
    // fd_ is set only for a connected socket, so if every address fails it is still -1 and the
    // last error text is thrown below.
    fd_ = fd;
    break;
  }
  freeaddrinfo(list);
  if (fd_ < 0) throw ESocketError(last_error);
  // Keepalive probes start after 60 s idle and repeat every 1 s, so the kernel notices a dead link
  // even when nothing is being sent.
  const int one = 1, idle = 60, interval = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

void TFiscalConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Each call runs through the same deflate stream, so calls must come in the order the server is to
// inflate them. MSG_NOSIGNAL turns a closed peer into an error return instead of a signal. The 60
// s poll limit applies to each stall, not to the whole message.
void TFiscalConnection::Write(const std::string& plain) {
  if (!Connected()) throw ESocketError("Not connected");
  const std::string packed = deflate_.Write(plain);
  std::size_t sent = 0;
  while (sent < packed.size()) {
    const ssize_t n = send(fd_, packed.data() + sent, packed.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 60000) <= 0) throw ESocketError("Write timed out");
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A zero-byte send or any other error marks the link dead, so later Receive calls throw at
      // once.
      closed_by_peer_ = true;
      throw ESocketError(ErrnoText("Write failed", errno));
    }
  }
}

// One step only: either drain output the inflater still holds, without touching the socket, or
// poll once on the socket and optional wake_fd, read up to 16 KiB and feed it. Returns false on
// timeout, on EINTR during poll, or on a wake with no socket data. Returns true when the reader
// may have grown. limit caps how many bytes the reader may hold.
bool TFiscalConnection::Receive(ms timeout, int wake_fd, bool* woken, std::size_t limit) {
  if (fd_ < 0) throw ESocketError("Not connected");
  if (closed_by_peer_) throw ESocketError("Connection closed by the server");
  const std::size_t held = reader_.Pending();
  if (held >= limit) {
    // Only a frame longer than any the reader accepts could need more.
    closed_by_peer_ = true;
    throw ESocketError("More data than one frame may hold");
  }
  // Inflated output per step is capped by kInflateStep and by the room left under limit: limit
  // 1000 with 900 held allows at most 100 bytes.
  const std::size_t step = std::min(kInflateStep, limit - held);
  const auto inflate = [&](const char* data, std::size_t size) {
    try {
      reader_.Feed(inflate_.Feed(data, size, step));
    } catch (const EZlibError&) {
      closed_by_peer_ = true;
      throw;
    }
  };
  // Leftover inflater output is drained before polling, because it may already hold the next frame
  // while the socket stays quiet.
  if (inflate_.HasPending()) {
    inflate(nullptr, 0);
    return true;
  }
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int rc = poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  if (rc < 0) {
    if (errno == EINTR) return false;
    throw ESocketError(ErrnoText("poll", errno));
  }
  // A wake ends the call early only if the socket has nothing; if both are ready, the data is
  // still read and woken still reports the wake.
  if (wake_fd >= 0 && (p[1].revents & POLLIN)) {
    if (woken) *woken = true;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
  }
  if (rc == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
  char buf[16384];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n == 0) {
    closed_by_peer_ = true;
    throw ESocketError("Connection closed by the server");
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    closed_by_peer_ = true;
    throw ESocketError(ErrnoText("Read failed", errno));
  }
  // Counts raw bytes since the last whole heartbeat or message frame (ReadFrame resets it), so a
  // server that never completes a frame is cut off after kMaxRawWithoutFrame bytes.
  raw_since_frame_ += static_cast<std::size_t>(n);
  if (raw_since_frame_ > kMaxRawWithoutFrame) {
    closed_by_peer_ = true;
    throw EFrameError("The server sent " + std::to_string(raw_since_frame_) + " bytes without a whole frame");
  }
  inflate(buf, static_cast<std::size_t>(n));
  return true;
}

// Waits until the reader holds at least one byte, polling at least once even with zero time left.
// Returns false early when the wake fd fires with nothing received; at the deadline, reports
// whether anything arrived.
bool TFiscalConnection::WaitData(ms timeout, int wake_fd) {
  const auto deadline = Clock::now() + timeout;
  while (reader_.Pending() == 0) {
    bool woken = false;
    Receive(ms(RemainingMs(deadline)), wake_fd, &woken);
    if (woken && reader_.Pending() == 0) return false;
    if (RemainingMs(deadline) == 0) break;
  }
  return reader_.Pending() > 0;
}

// Each Other frame takes a single byte, so stray_ counts unframed bytes in a row; a heartbeat or
// message resets both counters. Throws once the deadline passes without a whole frame.
TFrame TFiscalConnection::ReadFrame(ms timeout) {
  const auto deadline = Clock::now() + timeout;
  TFrame frame;
  while (!reader_.Next(frame)) {
    if (RemainingMs(deadline) == 0) throw ESocketError("Read timed out");
    Receive(ms(RemainingMs(deadline)));
  }
  if (frame.kind == TFrame::Other) {
    if (++stray_ > kMaxStrayBytes) {
      closed_by_peer_ = true;
      throw EFrameError("The server sent " + std::to_string(stray_) + " bytes that form no frame");
    }
  } else {
    stray_ = 0;
    raw_since_frame_ = 0;
  }
  return frame;
}

// Takes exactly n bytes from the reader, ignoring framing; nothing is taken until all n are
// buffered.
std::string TFiscalConnection::ReadRaw(std::size_t n, ms timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (!reader_.TakeRaw(n, out)) {
    if (RemainingMs(deadline) == 0) throw ESocketError("Read timed out");
    Receive(ms(RemainingMs(deadline)));
  }
  return out;
}

}  // namespace tp::printgate
