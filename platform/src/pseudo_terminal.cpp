/*
 * Creates a pseudo-terminal pair and lets the process talk to the slave side through the master.
 * The constructor opens and unlocks the master, opens the slave by name, puts the slave in raw
 * mode and makes the master non-blocking, throwing if opening, unlocking or naming fails. Write
 * and Read then work on the master with time limits so a silent peer cannot block the caller, and
 * the destructor closes both descriptors.
 */
#include "platform/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tp::platform {

PseudoTerminal::PseudoTerminal() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    const int err = errno;
    if (master_ >= 0) ::close(master_);
    throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(err));
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    throw std::runtime_error("pseudo-terminal: no slave name");
  }
  slave_path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    ::close(master_);
    throw std::runtime_error("pseudo-terminal: the slave does not open");
  }
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

bool PseudoTerminal::Write(const std::string& bytes) {
  size_t done = 0;
  // A side that never reads must not hold the writer forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done < bytes.size()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      // Waits up to 20 ms for room before retrying; the poll result is unchecked because the
      // deadline bounds the loop.
      pollfd pfd{master_, POLLOUT, 0};
      ::poll(&pfd, 1, 20);
    } else {
      return false;
    }
  }
  return true;
}

std::string PseudoTerminal::Read(std::chrono::milliseconds timeout) {
  std::string out;
  pollfd pfd{master_, POLLIN, 0};
  // Returns empty when nothing arrives within the timeout.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0 || !(pfd.revents & POLLIN)) return out;
  char buf[4096];
  for (;;) {
    // After the first data, reads continue until the non-blocking master reports EAGAIN, end of
    // file or an error, so one call drains everything buffered.
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

}  // namespace tp::platform
