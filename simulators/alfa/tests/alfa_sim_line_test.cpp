// The register stand-in on its pseudo-terminal: what it answers to good and
// broken frames, byte for byte, and what it records as broken.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "alfasim/alfa_simulator.h"
#include "platform/serial_port.h"

namespace tp::sim {
namespace {

using namespace std::chrono_literals;

// Builds a frame the way a correct sender must: the XOR over password, id, text and ETX is written
// as two upper-case hex digits after STX.
std::string LineFrame(const std::string& pass, unsigned id, const std::string& text) {
  std::string covered = pass + static_cast<char>(id) + text + '\x03';
  unsigned x = 0;
  for (unsigned char c : covered) x ^= c;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", x & 0xFF);
  return '\x02' + covered + hex;
}

// Everything that comes back until a whole reply frame is in or the time passes.
std::string ReadReply(platform::SerialPort& port, std::chrono::milliseconds wait) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + wait;
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    const size_t etx = got.find('\x03');
    // Stops once an ETX and two checksum bytes are in; anything arriving later is left unread.
    if (etx != std::string::npos && got.size() >= etx + 3) break;
    // Polls in 20 ms slices, so the deadline is rechecked even while nothing arrives.
    if (!port.WaitReadable(20ms)) continue;
    const long n = port.ReadAvailable(buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class AlfaSimLine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(port_.Open(sim_.PortPath(), 115200)); }

  void Send(const std::string& bytes) { ASSERT_EQ(port_.Write(bytes.data(), bytes.size()), long(bytes.size())); }

  std::string Collect(std::chrono::milliseconds wait) { return ReadReply(port_, wait); }

  TAlfaSimulator sim_;
  platform::SerialPort port_;
};

TEST_F(AlfaSimLine, AnswersAGoodFrameByteForByte) {
  Send(LineFrame("ZEBQ", 0x20, "04"));
  // Echoed code, error 00, printer status "0" FS; XOR of 0x20 .. ETX is 0x0B.
  EXPECT_EQ(Collect(10s), std::string("\x02\x20" "0400" "0\x1c\x03" "0B"));
  EXPECT_EQ(sim_.Violations(), std::vector<std::string>());
  ASSERT_EQ(sim_.Journal().size(), 1u);
}

TEST(AlfaSimLineFaults, RefusesBadFramesAndAnswersTheGoodOneAfter) {
  const std::string good = LineFrame("ZEBQ", 0x21, "04");
  std::string bad_sum = LineFrame("ZEBQ", 0x20, "04");
  // Swapping the last digit between '0' and '1' always breaks the checksum, whatever the digit
  // was.
  bad_sum.back() = bad_sum.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;  // inner text of the one reply expected (id 0x21 unless `id`)
    unsigned id;
    std::vector<std::string> violations;
    size_t served;
  } cases[] = {
      {"cut short by a new frame",
       std::string("\x02ZEBQ\x20"
                   "05") +
           good,
       "0400"
       "0\x1c",
       0x21,
       {"frame cut short by a new frame start: 8 bytes"},
       1},
      {"too short, then a good frame",
       LineFrame("ZEBQ", 0x20, "0") + good,
       "0400"
       "0\x1c",
       0x21,
       {"frame too short"},
       1},
      {"noise before a good frame",
       "\x06\x06zz" + good,
       "0400"
       "0\x1c",
       0x21,
       {"bytes outside a frame: 4"},
       1},
      {"bad checksum is answered with error 07", bad_sum, "0407", 0x20, {"bad checksum in command 04"}, 1},
      {"wrong password is answered with error 06, no violation", LineFrame("QQQQ", 0x21, "04"), "0406", 0x21, {}, 1},
      {"unknown command", LineFrame("ZEBQ", 0x21, "ZZ"), "ZZ02", 0x21, {"unknown command ZZ"}, 1},
  };
  // Each case gets its own simulator and port, so its violations and journal start empty.
  for (const auto& c : cases) {
    TAlfaSimulator sim;
    platform::SerialPort port;
    ASSERT_TRUE(port.Open(sim.PortPath(), 115200)) << c.name;
    ASSERT_EQ(port.Write(c.bytes.data(), c.bytes.size()), long(c.bytes.size()));
    const std::string got = ReadReply(port, 10s);
    ASSERT_GE(got.size(), 5u) << c.name;
    // The reply starts with STX and echoes the request's id, which is 0x20 in the bad-checksum
    // case.
    EXPECT_EQ(got.substr(0, 2), std::string(1, '\x02') + static_cast<char>(c.id)) << c.name;
    // Drops STX and id at the front and ETX plus two checksum digits at the end, leaving the inner
    // text.
    EXPECT_EQ(got.substr(2, got.size() - 5), c.reply) << c.name;
    std::this_thread::sleep_for(100ms);  // stray bytes are recorded when the line pauses
    EXPECT_EQ(sim.Violations(), c.violations) << c.name;
    EXPECT_EQ(sim.Journal().size(), c.served) << c.name;
  }
}

TEST_F(AlfaSimLine, AFrameLeftUnfinishedIsRecordedAfterTheLineGoesQuiet) {
  Send(std::string("\x02ZEBQ\x20" "02"));
  // Without an ETX no reply is due, so nothing comes back within the wait.
  EXPECT_EQ(Collect(500ms), "");
  EXPECT_EQ(sim_.Violations(), std::vector<std::string>());  // may still come
  // Recorded after two quiet seconds.
  for (int i = 0; i < 1000 && sim_.Violations().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim_.Violations(), std::vector<std::string>{"frame left unfinished: 8 bytes"});
  Send(LineFrame("ZEBQ", 0x21, "04"));
  // Only the id differs from the first test's reply, 0x21 instead of 0x20, so the checksum's low
  // bit flips: 0x0B ^ 0x01 gives "0A".
  EXPECT_EQ(Collect(10s), std::string("\x02\x21" "0400" "0\x1c\x03" "0A"));
  EXPECT_EQ(sim_.Journal().size(), 1u);
}

TEST_F(AlfaSimLine, AnswersThePresenceCheckWithAck) {
  Send("\x05");
  char c = 0;
  // Waits up to ten seconds for a single byte.
  ASSERT_EQ(port_.Read(&c, 1, 10000ms), 1);
  EXPECT_EQ(c, '\x06');
  // The lone ENQ is expected to count as one request.
  EXPECT_EQ(sim_.Requests(), 1);
}

}  // namespace
}  // namespace tp::sim
