#pragma once
// A serial port: raw mode (no echo, no translation of any byte) with the
// chosen data bits, stop bits, parity and flow control (8N1 without flow
// control by default), any integer speed, bytes waiting, purge, modem lines,
// exclusive use (flock) and reads with a deadline.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct termios;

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

enum class SerialParity { None, Odd, Even, Mark, Space };
// 1.5 stop bits are sent as 2: the line discipline knows only one and two.
enum class SerialStopBits { One, OneAndHalf, Two };
enum class SerialFlow { None, Hardware, Software };

struct SerialSettings {
  int Baud = 9600;
  int DataBits = 8;  // 5 ... 8
  SerialStopBits StopBits = SerialStopBits::One;
  SerialParity Parity = SerialParity::None;
  SerialFlow Flow = SerialFlow::None;
  bool operator==(const SerialSettings&) const = default;
};

// Line settings stored as indexes into the settings window's lists:
// speed: custom, 110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400,
//        56000, 57600, 115200, 128000, 256000;
// data bits: 5, 6, 7, 8; stop bits: 1, 1.5, 2;
// flow control: hardware, software, none, custom; parity: none, odd, even, mark, space.
struct SerialIndexes {
  int BaudRate = 7;
  int DataBits = 3;
  int StopBits = 0;
  int FlowControl = 0;
  int Parity = 0;
};

// The settings of the indexes. An index outside its list (and the "custom"
// speed, which stores no speed) takes that list's default and its key
// ("BaudRate", "DataBits", "StopBits", "FlowControl", "Parity") is added to
// `defaulted`; "custom" flow control is no flow control.
SerialSettings SerialSettingsOf(const SerialIndexes& indexes, std::vector<std::string>* defaulted = nullptr);

// The settings' bits in a terminal's attributes (speed aside), and back.
// Pseudo-terminals keep only stop bits and flow control: they always carry
// 8 bits without parity.
void ApplySerialFraming(termios& tio, const SerialSettings& settings);
SerialSettings SerialFramingOf(const termios& tio);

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
  // The same with the line settings.
  bool Open(const std::string& name, const SerialSettings& settings);
  // Closed afterwards in any case; false (with LastError) when the system
  // reported a failure closing it.
  bool Close();
  // The line settings as the terminal holds them; false when closed.
  bool ReadSettings(SerialSettings& settings);
  bool SetFlowControl(SerialFlow flow);
  // The descriptor while open (for readiness notifiers), else -1.
  int Handle() const { return fd_; }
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
  // Drops what was received and not read.
  bool PurgeInput();
  // Waits until the output queue is empty, at most the time-out; false when
  // bytes are still queued.
  bool WaitSent(std::chrono::milliseconds timeout);

  // The speed set on the port; -1 when closed.
  int Speed() const { return fd_ >= 0 ? TerminalSpeed(fd_) : -1; }

  bool SetModemLines(bool dtr, bool rts);
  // True when the DSR line is on.
  bool DSR();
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
