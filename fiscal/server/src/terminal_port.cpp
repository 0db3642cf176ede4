#include "printgate/terminal_port.h"

#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

namespace tp::printgate {

bool TTerminalPort::Open(const TPrinterSettings& s) {
  Close();
  const std::string device = platform::SerialDevicePath(s.PortName);
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    last_error_ = device + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    last_error_ = device + ": " + platform::kPortBusyText;
    ::close(fd);
    return false;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    last_error_ = device + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~CSIZE;
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= sizes[s.PortDataBits >= 0 && s.PortDataBits <= 3 ? s.PortDataBits : 3];
  if (s.PortStopBits > 0) t.c_cflag |= CSTOPB;
  else t.c_cflag &= ~CSTOPB;
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (s.PortParity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // Any speed, through the serial layer's own request.
  if (tcsetattr(fd, TCSANOW, &t) != 0 || !platform::SetTerminalSpeed(fd, s.PortBaud)) {
    last_error_ = device + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void TTerminalPort::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TTerminalPort::SetFlowControl(TFlowControl flow) {
  if (fd_ < 0) return false;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return false;
  t.c_cflag &= ~CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF);
  if (flow == TFlowControl::Hardware) t.c_cflag |= CRTSCTS;
  if (flow == TFlowControl::Software) t.c_iflag |= IXON | IXOFF;
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool TTerminalPort::SetLines(bool dtr, bool rts) {
  if (fd_ < 0) return false;
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) != 0) return false;
  bits = dtr ? bits | TIOCM_DTR : bits & ~TIOCM_DTR;
  bits = rts ? bits | TIOCM_RTS : bits & ~TIOCM_RTS;
  return ioctl(fd_, TIOCMSET, &bits) == 0;
}

bool TTerminalPort::DSR() {
  int bits = 0;
  return fd_ >= 0 && ioctl(fd_, TIOCMGET, &bits) == 0 && (bits & TIOCM_DSR);
}

long TTerminalPort::Write(const std::string& bytes) {
  if (fd_ < 0) return -1;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 2000) <= 0) break;
    } else {
      break;
    }
  }
  if (sent == 0 && !bytes.empty()) return -1;
  // The bytes leave before the call returns, so a purge that follows drops no
  // output; a printer that holds the line back stops the wait after a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int queued = 0;
  while (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return static_cast<long>(sent);
}

int TTerminalPort::InputCount() {
  int n = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0) return -1;
  return n;
}

std::string TTerminalPort::Read(std::size_t max) {
  if (fd_ < 0 || max == 0) return std::string();
  std::string out(max, '\0');
  const ssize_t n = ::read(fd_, out.data(), max);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

void TTerminalPort::Purge() {
  // Writes have drained already, so only the input holds anything to drop.
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

}  // namespace tp::printgate
