// The serial port layer against pseudo-terminals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <termios.h>

#include "platform/pseudo_terminal.h"
#include "platform/serial_port.h"

namespace tp::platform {
namespace {

using namespace std::chrono_literals;

// SerialDevicePath maps "COMn" names, in either case, to /dev/ttyS(n-1): COM1 gives ttyS0 and com5
// gives ttyS4. COM0, a non-digit suffix, a bare "COM" and a path that is already a device come
// back unchanged.
TEST(SerialPort, DevicePathOfPortNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"COM1", "/dev/ttyS0"}, {"com5", "/dev/ttyS4"}, {"COM0", "COM0"},
      {"COMX", "COMX"},       {"/dev/pts/3", "/dev/pts/3"}, {"COM", "COM"}};
  // The failure message carries the input name, so a wrong mapping shows which case broke.
  for (const auto& [name, path] : cases) EXPECT_EQ(SerialDevicePath(name), path) << name;
}

// All 256 byte values go through the port in both directions; any terminal processing that Open
// left on, such as newline mapping, flow-control characters or signal keys, would change or drop
// some of them.
TEST(SerialPort, RawModeCarriesEveryByteUnchangedBothWays) {
  PseudoTerminal pty;
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.SlavePath(), 115200)) << port.LastErrorText();
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  ASSERT_TRUE(pty.Write(all));
  std::string got(256, '\0');
  ASSERT_EQ(port.Read(got.data(), got.size(), 10s), 256);
  EXPECT_EQ(got, all);  // no CR/LF translation, no XON/XOFF, no signals
  ASSERT_EQ(port.Write(all.data(), all.size()), 256);
  std::string back;
  // The master side may hand back the port's output in pieces, so up to 50 reads of 100 ms each
  // gather it until all 256 bytes are in.
  for (int i = 0; i < 50 && back.size() < 256; ++i) back += pty.Read(100ms);
  EXPECT_EQ(back, all);
}

// 250000 and 31250 lie outside the usual speed table and must still read back exactly through
// Speed(); speed 0 must fail and leave an error text.
TEST(SerialPort, AnySpeedIsSet) {
  PseudoTerminal pty;
  for (int baud : {9600, 115200, 250000, 31250}) {
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath(), baud)) << port.LastErrorText();
    EXPECT_EQ(port.Speed(), baud);
    // The port is closed before the next round, because a second open of a port that is still held
    // is refused (see the next test).
    port.Close();
  }
  SerialPort bad;
  EXPECT_FALSE(bad.Open(pty.SlavePath(), 0));
  EXPECT_FALSE(bad.LastErrorText().empty());
}

// Open takes an exclusive hold on the device: the second Open fails with text containing
// kPortBusyText and succeeds once the first port has closed.
TEST(SerialPort, SecondUserGetsPortBusyUntilTheFirstCloses) {
  PseudoTerminal pty;
  SerialPort first, second;
  ASSERT_TRUE(first.Open(pty.SlavePath(), 9600));
  EXPECT_FALSE(second.Open(pty.SlavePath(), 9600));
  EXPECT_NE(second.LastErrorText().find(kPortBusyText), std::string::npos) << second.LastErrorText();
  first.Close();
  EXPECT_TRUE(second.Open(pty.SlavePath(), 9600)) << second.LastErrorText();
}

// A path that does not exist fails with the path in the message, leaves the port closed, and
// BytesWaiting answers -1 for a closed port.
TEST(SerialPort, MissingDeviceIsAClearError) {
  SerialPort port;
  EXPECT_FALSE(port.Open("/dev/tillpost-no-such-port", 9600));
  EXPECT_NE(port.LastErrorText().find("/dev/tillpost-no-such-port"), std::string::npos);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.BytesWaiting(), -1);
}

TEST(SerialPort, BytesWaitingPurgeAndDeadline) {
  PseudoTerminal pty;
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.SlavePath(), 115200));
  ASSERT_TRUE(pty.Write("abcde"));
  // Bytes written to the master arrive asynchronously; polling every 5 ms, for at most 10 s, waits
  // until all five are counted.
  for (int i = 0; i < 2000 && port.BytesWaiting() < 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(port.BytesWaiting(), 5);
  // Purge drops the pending input, so the count falls to 0 and the timed read below finds nothing.
  EXPECT_TRUE(port.Purge());
  EXPECT_EQ(port.BytesWaiting(), 0);
  char buf[4];
  const auto start = std::chrono::steady_clock::now();
  // With no input, Read returns 0 only once its 150 ms deadline has passed; the 140 ms floor
  // allows for timer granularity.
  EXPECT_EQ(port.Read(buf, sizeof buf, 150ms), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 5s);  // a read past its deadline waits for bytes that never come
  // Bytes that come late within the deadline are collected.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    pty.Write("xy");
    std::this_thread::sleep_for(50ms);
    pty.Write("zw");
  });
  EXPECT_EQ(port.Read(buf, 4, 10s), 4);
  late.join();
  EXPECT_EQ(std::string(buf, 4), "xyzw");
}

TEST(SerialPort, ModemLinesOnADeviceWithoutThemFailCleanly) {
  PseudoTerminal pty;
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.SlavePath(), 9600));
  // A pseudo-terminal has no modem lines: the calls answer, the port stays usable.
  if (!port.SetModemLines(true, true)) {
    EXPECT_NE(port.LastError(), 0);
  }
  port.ModemLines();
  ASSERT_TRUE(pty.Write("k"));
  char c = 0;
  EXPECT_EQ(port.Read(&c, 1, 10s), 1);
  EXPECT_EQ(c, 'k');
}

}  // namespace
}  // namespace tp::platform

namespace tp::platform {
namespace {

TEST(SerialPort, LineSettingsOfTheStoredIndexes) {
  struct Case {
    SerialIndexes ix;
    SerialSettings want;
    std::vector<std::string> defaulted;
  };
  using P = SerialParity;
  using S = SerialStopBits;
  using F = SerialFlow;
  const Case cases[] = {
      {{}, {9600, 8, S::One, P::None, F::Hardware}, {}},
      {{1, 0, 1, 1, 1}, {110, 5, S::OneAndHalf, P::Odd, F::Software}, {}},
      {{15, 2, 2, 2, 4}, {256000, 7, S::Two, P::Space, F::None}, {}},
      {{13, 1, 0, 3, 3}, {115200, 6, S::One, P::Mark, F::None}, {}},
      {{11, 3, 0, 2, 2}, {56000, 8, S::One, P::Even, F::None}, {}},
      // "custom" speed stores no speed; outside the lists: the defaults.
      {{0, 4, 3, 4, 5}, {9600, 8, S::One, P::None, F::Hardware},
       {"BaudRate", "DataBits", "StopBits", "FlowControl", "Parity"}},
      {{16, -1, -1, -1, -1}, {9600, 8, S::One, P::None, F::Hardware},
       {"BaudRate", "DataBits", "StopBits", "FlowControl", "Parity"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> defaulted;
    const SerialSettings got = SerialSettingsOf(c.ix, &defaulted);
    EXPECT_EQ(got.Baud, c.want.Baud);
    EXPECT_EQ(got.DataBits, c.want.DataBits);
    EXPECT_EQ(got.StopBits, c.want.StopBits);
    EXPECT_EQ(got.Parity, c.want.Parity);
    EXPECT_EQ(got.Flow, c.want.Flow);
    EXPECT_EQ(defaulted, c.defaulted);
  }
}

// ApplySerialFraming has to set every framing and flow bit rather than only add some: tio starts
// with parity, two stop bits, hardware flow and all three software-flow input flags on, so any bit
// it leaves alone would show up in SerialFramingOf's read-back, and IXANY must end up cleared.
TEST(SerialPort, FramingAndFlowControlReachTheTerminal) {
  PseudoTerminal pty;
  using P = SerialParity;
  using S = SerialStopBits;
  using F = SerialFlow;
  const SerialSettings cases[] = {
      {9600, 8, S::One, P::None, F::None},     {19200, 7, S::Two, P::Even, F::Hardware},
      {2400, 5, S::Two, P::Odd, F::Software},  {115200, 6, S::One, P::Mark, F::None},
      {57600, 8, S::One, P::Space, F::Hardware},
  };
  for (const SerialSettings& want : cases) {
    // Every bit as a serial port's driver gets it.
    termios tio{};
    ::cfmakeraw(&tio);
    tio.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    tio.c_iflag |= IXON | IXOFF | IXANY;
    ApplySerialFraming(tio, want);
    SerialSettings bits = SerialFramingOf(tio);
    // SerialFramingOf reads only the framing, not the speed, so the baud is copied over to let the
    // whole-struct comparison check the rest.
    bits.Baud = want.Baud;
    EXPECT_EQ(bits, want) << want.Baud;
    EXPECT_FALSE(tio.c_iflag & IXANY);
    // A pseudo-terminal keeps the speed, the stop bits and the flow control.
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath(), want)) << port.LastErrorText();
    SerialSettings got;
    ASSERT_TRUE(port.ReadSettings(got));
    EXPECT_EQ(got.Baud, want.Baud);
    EXPECT_EQ(got.StopBits, want.StopBits);
    EXPECT_EQ(got.Flow, want.Flow);
    ASSERT_TRUE(port.SetFlowControl(F::None));
    ASSERT_TRUE(port.ReadSettings(got));
    EXPECT_EQ(got.Flow, F::None);
    EXPECT_EQ(got.StopBits, want.StopBits);  // the framing stays
    port.Close();
  }
  // 1.5 stop bits go out as two.
  SerialPort port;
  SerialSettings half;
  half.StopBits = S::OneAndHalf;
  ASSERT_TRUE(port.Open(pty.SlavePath(), half));
  SerialSettings got;
  ASSERT_TRUE(port.ReadSettings(got));
  EXPECT_EQ(got.StopBits, S::Two);
  // Raw bytes still pass with parity and flow control set.
  ASSERT_TRUE(pty.Write(std::string("\x11\x13\r\n\x00\xff", 6)));
  std::string in(6, '\0');
  EXPECT_EQ(port.Read(in.data(), in.size(), 10s), 6);
  EXPECT_EQ(in, std::string("\x11\x13\r\n\x00\xff", 6));
  EXPECT_TRUE(port.PurgeInput());
  // WaitSent must succeed within 10 s, because the port itself has written nothing that is still
  // waiting to go out.
  EXPECT_TRUE(port.WaitSent(10s));
}

}  // namespace
}  // namespace tp::platform
