/*
 * Opens and drives serial ports, mapping stored indexes to settings and settings to termios
 * framing. SerialSettingsOf turns configuration indexes into a SerialSettings; Open applies it
 * through ApplySerialFraming and SetTerminalSpeed and takes an exclusive flock so two users cannot
 * share a port; ReadSettings goes the other way through SerialFramingOf and TerminalSpeed. Every
 * SerialPort operation first checks that fd_ is open, and failures go through Fail, which records
 * last_errno_ and last_error_ and returns false, while integer-returning methods then return -1.
 * Reads and writes run on a non-blocking descriptor with explicit deadlines.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <thread>

namespace tp::platform {

// Converts names like "COM1" to "/dev/ttyS0" (number minus one); anything else, including "COM0"
// or "COM1a", comes back unchanged.
std::string SerialDevicePath(const std::string& name) {
  if (name.size() > 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
      std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
      std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
    int n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
      // Stopping once n passes 10000 keeps it far from int overflow on long digit strings.
      if (!std::isdigit(static_cast<unsigned char>(name[i])) || n > 10000) return name;
      n = n * 10 + (name[i] - '0');
    }
    if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return name;
}

std::vector<std::string> ListSerialPorts() {
  std::vector<std::string> out;
  // Standard, USB-serial and ACM devices are listed together and sorted by name; a pattern with no
  // matches adds nothing.
  for (const char* pattern : {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
    glob_t g{};
    if (::glob(pattern, 0, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
  }
  std::sort(out.begin(), out.end());
  return out;
}

SerialSettings SerialSettingsOf(const SerialIndexes& ix, std::vector<std::string>* defaulted) {
  static const int kBauds[] = {0,     110,   300,   600,   1200,  2400,   4800,   9600,
                               14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
  SerialSettings s;
  auto bad = [&](const char* key) {
    if (defaulted) defaulted->emplace_back(key);
  };
  // Index 0 is rejected although the table has an entry for it; index 7 gives 9600. A rejected
  // field keeps the value SerialSettings starts with, and its key is added to defaulted when that
  // list is given.
  if (ix.BaudRate >= 1 && ix.BaudRate < static_cast<int>(std::size(kBauds))) s.Baud = kBauds[ix.BaudRate];
  else bad("BaudRate");
  // Indexes 0 to 3 give 5 to 8 data bits, e.g. 3 gives 8.
  if (ix.DataBits >= 0 && ix.DataBits <= 3) s.DataBits = 5 + ix.DataBits;
  else bad("DataBits");
  if (ix.StopBits >= 0 && ix.StopBits <= 2) s.StopBits = static_cast<SerialStopBits>(ix.StopBits);
  else bad("StopBits");
  switch (ix.FlowControl) {
    case 0: s.Flow = SerialFlow::Hardware; break;
    case 1: s.Flow = SerialFlow::Software; break;
    // Indexes 2 and 3 both mean no flow control; an unknown index falls back to hardware flow and
    // is reported.
    case 2: case 3: s.Flow = SerialFlow::None; break;
    default: s.Flow = SerialFlow::Hardware; bad("FlowControl"); break;
  }
  if (ix.Parity >= 0 && ix.Parity <= 4) s.Parity = static_cast<SerialParity>(ix.Parity);
  else bad("Parity");
  return s;
}

namespace {

void ApplyFlow(termios& tio, SerialFlow flow) {
  // Both kinds are cleared first, so switching modes never leaves the other one enabled.
  tio.c_cflag &= ~CRTSCTS;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (flow == SerialFlow::Hardware) tio.c_cflag |= CRTSCTS;
  if (flow == SerialFlow::Software) tio.c_iflag |= IXON | IXOFF;
}

}  // namespace

void ApplySerialFraming(termios& tio, const SerialSettings& s) {
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag &= ~CSIZE;
  // Out-of-range data bits fall back to CS8.
  tio.c_cflag |= kSizes[s.DataBits >= 5 && s.DataBits <= 8 ? s.DataBits - 5 : 3];
  // Any value other than One sets CSTOPB.
  if (s.StopBits == SerialStopBits::One) tio.c_cflag &= ~CSTOPB;
  else tio.c_cflag |= CSTOPB;
  tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (s.Parity) {
    case SerialParity::Odd: tio.c_cflag |= PARENB | PARODD; break;
    case SerialParity::Even: tio.c_cflag |= PARENB; break;
    // Mark and space both use CMSPAR, with PARODD choosing between them: set gives mark, clear
    // gives space.
    case SerialParity::Mark: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SerialParity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
    case SerialParity::None: break;
  }
  ApplyFlow(tio, s.Flow);
}

SerialSettings SerialFramingOf(const termios& tio) {
  SerialSettings s;
  // Baud stays 0 here; ReadSettings fills it from TerminalSpeed.
  s.Baud = 0;
  switch (tio.c_cflag & CSIZE) {
    case CS5: s.DataBits = 5; break;
    case CS6: s.DataBits = 6; break;
    case CS7: s.DataBits = 7; break;
    default: s.DataBits = 8; break;
  }
  s.StopBits = (tio.c_cflag & CSTOPB) ? SerialStopBits::Two : SerialStopBits::One;
  if (!(tio.c_cflag & PARENB)) s.Parity = SerialParity::None;
  else if (tio.c_cflag & CMSPAR) s.Parity = (tio.c_cflag & PARODD) ? SerialParity::Mark : SerialParity::Space;
  else s.Parity = (tio.c_cflag & PARODD) ? SerialParity::Odd : SerialParity::Even;
  if (tio.c_cflag & CRTSCTS) s.Flow = SerialFlow::Hardware;
  else if (tio.c_iflag & IXON) s.Flow = SerialFlow::Software;
  else s.Flow = SerialFlow::None;
  return s;
}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Fail(int err, const std::string& text) {
  last_errno_ = err;
  last_error_ = text;
  return false;
}

bool SerialPort::Open(const std::string& name, int baud) {
  SerialSettings s;
  s.Baud = baud;
  return Open(name, s);
}

bool SerialPort::Open(const std::string& name, const SerialSettings& settings) {
  // Reopening closes the current port first, and name_ and the error state are reset before any
  // check so messages refer to the new name.
  Close();
  const int baud = settings.Baud;
  name_ = name;
  last_errno_ = 0;
  last_error_.clear();
  if (baud <= 0) return Fail(EINVAL, "Недопустимая скорость порта [" + std::to_string(baud) + "]");
  const std::string path = SerialDevicePath(name);
  // O_NONBLOCK keeps open from waiting on modem lines, and the descriptor stays non-blocking for
  // the read and write loops below.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(err, "Не удалось открыть порт [" + path + "] [" + std::strerror(err) + "]");
  }
  // The lock is exclusive and non-blocking; a port already locked elsewhere fails at once with
  // EBUSY and kPortBusyText.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(EBUSY, std::string(kPortBusyText) + " [" + path + "]");
    return Fail(err, "Не удалось занять порт [" + path + "] [" + std::strerror(err) + "]");
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(err, "Устройство [" + path + "] не является портом [" + std::strerror(err) + "]");
  }
  ::cfmakeraw(&tio);
  // CLOCAL ignores modem control lines and CREAD enables the receiver.
  tio.c_cflag |= CLOCAL | CREAD;
  ApplySerialFraming(tio, settings);
  // VMIN and VTIME of 0 make read return at once with whatever is buffered.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  // The speed is set after tcsetattr, so the termios write cannot replace the custom speed.
  if (::tcsetattr(fd, TCSANOW, &tio) != 0 || !SetTerminalSpeed(fd, baud)) {
    const int err = errno;
    ::close(fd);
    return Fail(err, "Не удалось настроить порт [" + path + "] [" + std::strerror(err) + "]");
  }
  fd_ = fd;
  return true;
}

bool SerialPort::Close() {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);  // the lock goes with the descriptor
  const int err = errno;
  fd_ = -1;
  // The descriptor is gone either way; a failed close still leaves the port closed.
  if (rc != 0) return Fail(err, "Не удалось закрыть порт [" + name_ + "] [" + std::strerror(err) + "]");
  return true;
}

int SerialPort::BytesWaiting() {
  int n = 0;
  // The comma expression records the error through Fail and then returns -1.
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт"), -1;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return Fail(errno, std::strerror(errno)), -1;
  return n;
}

long SerialPort::Write(const void* data, size_t count) {
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт"), -1;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  // Retrying on a full output buffer is bounded by this five-second deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done < count) {
    const ssize_t n = ::write(fd_, p + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, 50);
      continue;
    }
    // A write that returns zero bytes is treated as EIO.
    const int err = n < 0 ? errno : EIO;
    Fail(err, std::strerror(err));
    break;
  }
  // A partial write returns the count sent, with the error recorded; -1 only when nothing went
  // out.
  if (done == 0 && count > 0) return -1;
  return static_cast<long>(done);
}

long SerialPort::ReadAvailable(void* buf, size_t count) {
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт"), -1;
  if (count == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, count);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Zero here means no data right now, not end of file.
    if (errno == EAGAIN) return 0;
    // A pseudo-terminal whose other side is closed reads EIO: nothing waiting.
    if (errno == EIO) return 0;
    Fail(errno, std::strerror(errno));
    return -1;
  }
}

bool SerialPort::WaitReadable(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd_, POLLIN, 0};
    // The remaining time is recomputed on each pass; once the deadline has passed, poll is called
    // without waiting.
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count() > 0 ? left.count() : 0));
    if (rc > 0 && (pfd.revents & POLLIN)) return true;
    if (rc > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
      // The other side of a pseudo-terminal is gone: poll would return at once.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

long SerialPort::Read(void* buf, size_t count, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт"), -1;
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (done < count) {
    const long n = ReadAvailable(p + done, count - done);
    // An error after some bytes arrived returns the partial count instead of -1.
    if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
    done += static_cast<size_t>(n);
    if (done >= count) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Ends early once the deadline passes or no data becomes readable, returning what was read so
    // far.
    if (left.count() <= 0 || !WaitReadable(left)) break;
  }
  return static_cast<long>(done);
}

bool SerialPort::ReadSettings(SerialSettings& s) {
  termios tio{};
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт");
  if (::tcgetattr(fd_, &tio) != 0) return Fail(errno, std::strerror(errno));
  s = SerialFramingOf(tio);
  s.Baud = TerminalSpeed(fd_);
  return true;
}

bool SerialPort::SetFlowControl(SerialFlow flow) {
  termios tio{};
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт");
  if (::tcgetattr(fd_, &tio) != 0) return Fail(errno, std::strerror(errno));
  ApplyFlow(tio, flow);
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return Fail(errno, std::strerror(errno));
  return true;
}

bool SerialPort::PurgeInput() {
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт");
  if (::tcflush(fd_, TCIFLUSH) != 0) return Fail(errno, std::strerror(errno));
  return true;
}

bool SerialPort::WaitSent(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int queued = 0;
  // TIOCOUTQ reports bytes not yet sent; this checks every 5 ms until the count reaches zero or
  // the deadline passes.
  while (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool SerialPort::Purge() {
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт");
  // TCIOFLUSH drops both unread input and unsent output, unlike PurgeInput.
  if (::tcflush(fd_, TCIOFLUSH) != 0) return Fail(errno, std::strerror(errno));
  return true;
}

bool SerialPort::SetModemLines(bool dtr, bool rts) {
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт");
  // Each line is either raised or lowered: dtr true and rts false give set = DTR and clear = RTS,
  // and each ioctl runs only when its mask is non-zero.
  int set = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int clear = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  if (set && ::ioctl(fd_, TIOCMBIS, &set) != 0) return Fail(errno, std::strerror(errno));
  if (clear && ::ioctl(fd_, TIOCMBIC, &clear) != 0) return Fail(errno, std::strerror(errno));
  return true;
}

bool SerialPort::DSR() {
  const int bits = ModemLines();
  // A failed ModemLines read (-1) reports DSR as off.
  return bits >= 0 && (bits & TIOCM_DSR);
}

int SerialPort::ModemLines() {
  int bits = 0;
  if (fd_ < 0) return Fail(EBADF, "Порт не открыт"), -1;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) return Fail(errno, std::strerror(errno)), -1;
  return bits;
}

}  // namespace tp::platform
