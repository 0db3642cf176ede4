#pragma once
// A serial port: raw mode (8 data bits, no parity, one stop bit, no flow
// control, no echo, no translation of any byte), any integer speed, bytes
// waiting, purge, modem lines, exclusive use (flock) and reads with a deadline.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tp::platform {

// The device of a port name: "COMn" (any case) is /dev/ttyS<n-1>; other
// names are device paths and stay as they are.
std::string SerialDevicePath(const std::string& name);

// The serial devices of this computer (/dev/ttyS*, ttyUSB*, ttyACM*), sorted.
std::vector<std::string> ListSerialPorts();

// Sets any integer speed on an open terminal (the kernel's own speed request,
// kept in a file of its own since its header clashes with <termios.h>).
// False with errno set on failure.
bool SetTerminalSpeed(int fd, int baud);
// The speed set on the terminal, -1 on failure.
int TerminalSpeed(int fd);

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the port by name (SerialDevicePath) at the speed. A port that
  // another program holds fails with the "port busy" text. On failure
  // LastError/LastErrorText tell why.
  bool Open(const std::string& name, int baud);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }

  // Bytes in the input queue; -1 on failure.
  int BytesWaiting();
  // Writes the bytes; answers how many were written, -1 when none could be.
  long Write(const void* data, size_t count);
  // Reads what is waiting, at most count bytes, without waiting; -1 on failure.
  long ReadAvailable(void* buf, size_t count);
  // Reads until count bytes came or the time-out passed; answers the number
  // read (possibly fewer), -1 on failure.
  long Read(void* buf, size_t count, std::chrono::milliseconds timeout);
  // True when a byte can be read within the time-out.
  bool WaitReadable(std::chrono::milliseconds timeout);
  // Drops both queues.
  bool Purge();

  // The speed set on the port; -1 when closed.
  int Speed() const { return fd_ >= 0 ? TerminalSpeed(fd_) : -1; }

  bool SetModemLines(bool dtr, bool rts);
  // TIOCM_* bits of the lines; -1 on failure.
  int ModemLines();

  // errno of the last failure (0 after a success) and its text.
  int LastError() const { return last_errno_; }
  const std::string& LastErrorText() const { return last_error_; }

 private:
  bool Fail(int err, const std::string& text);

  int fd_ = -1;
  std::string name_;
  int last_errno_ = 0;
  std::string last_error_;
};

// The text of a port that another program holds.
inline constexpr const char* kPortBusyText = "Порт занят другой программой";

}  // namespace tp::platform
