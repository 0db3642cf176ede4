// The register simulator refuses broken requests as the device does.
#include <gtest/gtest.h>

#include <chrono>

#include "alfa/alfa_frame.h"
#include "alfasim/alfa_simulator.h"
#include "platform/serial_port.h"

namespace tp::alfa {
namespace {

using namespace std::chrono_literals;

// Sends raw bytes and answers the reply's inner text ("" when none came).
std::string Exchange(platform::SerialPort& port, const std::string& bytes, uint8_t id) {
  // The function writes the raw bytes, then polls until a whole reply has been collected or 2 s
  // have passed.
  port.Write(bytes.data(), bytes.size());
  TReplyCollector c;
  const auto end = std::chrono::steady_clock::now() + 2s;
  char buf[256];
  while (c.State() != TReplyCollector::Complete && std::chrono::steady_clock::now() < end) {
    // Short 50 ms waits let the deadline be checked regularly while the port is idle.
    if (!port.WaitReadable(50ms)) continue;
    const long n = port.ReadAvailable(buf, sizeof buf);
    if (n > 0) c.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  std::string inner;
  // A reply counts only if it is complete and CheckReply accepts it for the same request id;
  // otherwise the result is "".
  if (c.State() != TReplyCollector::Complete || CheckReply(c.Text(), id, &inner) != TReplyCheck::Ok) return "";
  return inner;
}

TEST(AlfaSimulator, RefusesBadChecksumAndPassword) {
  sim::TAlfaSimulator sim;
  platform::SerialPort port;
  ASSERT_TRUE(port.Open(sim.PortPath(), 115200));
  std::string frame = BuildRequestFrame("ZEBQ", 0x20, "04");
  // Flipping the frame's last character between '0' and '1' breaks its checksum.
  frame.back() = frame.back() == '0' ? '1' : '0';
  // A refusal comes back as the command followed by an error code, for example 07 here and 06 for
  // the wrong password, which matches journal entry 1 having error 6.
  EXPECT_EQ(Exchange(port, frame, 0x20), "0407");
  EXPECT_EQ(Exchange(port, BuildRequestFrame("QQQQ", 0x21, "04"), 0x21), "0406");
  EXPECT_EQ(Exchange(port, BuildRequestFrame("ZEBQ", 0x22, "04"), 0x22), "0400" "0\x1c");
  EXPECT_EQ(Exchange(port, BuildRequestFrame("ZEBQ", 0x23, "42x\x1c\x1c" "1\x1c" "1.00\x1c" "5\x1c\x1c" "1\x1c"), 0x23),
            "4201");  // no receipt open
  EXPECT_EQ(Exchange(port, BuildRequestFrame("ZEBQ", 0x24, "ZZ"), 0x24), "ZZ02");
  // Only the bad checksum and the unknown command count as violations; the wrong password and the
  // operation with no receipt open are ordinary device errors.
  const auto v = sim.Violations();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "bad checksum in command 04");
  EXPECT_EQ(v[1], "unknown command ZZ");
  const auto journal = sim.Journal();
  // All five requests are journaled, including the refused ones.
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[1].error, 6);
}

TEST(AlfaSimulator, AnswersThePresenceCheck) {
  sim::TAlfaSimulator sim;
  platform::SerialPort port;
  ASSERT_TRUE(port.Open(sim.PortPath(), 9600));
  const char enq = kENQ;
  port.Write(&enq, 1);
  char c = 0;
  // A single ENQ byte has to be answered with ACK within the 10 s read limit.
  ASSERT_EQ(port.Read(&c, 1, 10000ms), 1);
  EXPECT_EQ(c, kACK);
}

}  // namespace
}  // namespace tp::alfa
