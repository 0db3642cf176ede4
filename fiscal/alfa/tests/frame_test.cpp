// Frames without a port, and the frame layer on a pseudo-terminal against the
// register simulator's faults.
#include <gtest/gtest.h>

#include <chrono>

#include "alfa/alfa_frame.h"
#include "alfa/alfa_lowlevel.h"
#include "alfasim/alfa_simulator.h"

namespace tp::alfa {
namespace {

using namespace std::chrono_literals;

// Builds a byte string from ints, so control bytes can be written without a hex escape swallowing
// the letters that follow it.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Request layout: STX, four password characters, packet id, command text, ETX, then two uppercase
// hex digits of the checksum.
TEST(AlfaFrame, GoldenRequestFrame) {
  EXPECT_EQ(BuildRequestFrame("ZEBQ", 0x20, "04"), Bytes({0x02, 0x5A, 0x45, 0x42, 0x51, 0x20, 0x30, 0x34, 0x03, 0x32, 0x42}));
  // A long frame gets the XOR of every byte after the STX.
  const std::string cmd = "42" + std::string(290, 'x') + "\x1c";
  const std::string f = BuildRequestFrame("ZEBQ", 0x77, cmd);
  uint8_t x = 0;
  // Stops two bytes from the end, so the XOR covers the ETX but not the checksum digits
  // themselves.
  for (size_t i = 1; i + 2 < f.size(); ++i) x ^= static_cast<uint8_t>(f[i]);
  char want[3];
  std::snprintf(want, sizeof want, "%02X", x);
  EXPECT_EQ(f.substr(f.size() - 2), want);
}

// Ids run over 0x20..0xF0 inclusive, which is 0xF0 - 0x20 + 1 = 209 values. Any id outside that
// range, such as 0 or 0xFF, restarts at 0x20, and the loop counts the steps back to 0x20.
TEST(AlfaFrame, PacketIdsRunFrom0x20To0xF0AndWrap) {
  EXPECT_EQ(NextPacketId(0), 0x20);
  EXPECT_EQ(NextPacketId(0x20), 0x21);
  EXPECT_EQ(NextPacketId(0xEF), 0xF0);
  EXPECT_EQ(NextPacketId(0xF0), 0x20);
  EXPECT_EQ(NextPacketId(0xFF), 0x20);
  int distinct = 0;
  uint8_t id = 0x20;
  do {
    id = NextPacketId(id);
    ++distinct;
  } while (id != 0x20);
  EXPECT_EQ(distinct, 209);
}

// Short passwords are padded with spaces.
TEST(AlfaFrame, PasswordIsCutOrPaddedToFour) {
  EXPECT_EQ(FramePassword("ABCDEF"), "ABCD");
  EXPECT_EQ(FramePassword("AB"), "AB  ");
  EXPECT_EQ(BuildRequestFrame("AB", 0x20, "04").substr(1, 4), "AB  ");
}

struct CollectCase {
  const char* name;
  std::string bytes;
  TReplyCollector::TState state;
  std::string text;  // collected text when complete
};

// Every case is fed whole and then one byte at a time, and both must end in the same state, so
// chunking must not change the result. Bytes before the STX and after the two checksum characters
// are dropped. An ETX at index 6 completes the frame once two bytes follow it; an ETX at index 5
// is not taken as the end.
TEST(AlfaFrame, CollectingReplies) {
  const std::string good = BuildReplyFrame(0x21, "0400");
  const CollectCase cases[] = {
      {"plain", good, TReplyCollector::Complete, good},
      {"garbage before STX", "\x06\xff junk" + good, TReplyCollector::Complete, good},
      {"trailing bytes cut off", good + "XYZ\x02", TReplyCollector::Complete, good},
      {"nine bytes complete", Bytes({2, 0x20, 'a', 'b', 'c', 'd', 3, 'x', 'y'}), TReplyCollector::Complete,
       Bytes({2, 0x20, 'a', 'b', 'c', 'd', 3, 'x', 'y'})},
      {"ETX at position 6 never completes", Bytes({2, 0x20, 'a', 'b', 'c', 3, 'x', 'y', 'z', 'w'}),
       TReplyCollector::Collecting, ""},
      {"no STX", "abc", TReplyCollector::Waiting, ""},
  };
  for (const auto& c : cases) {
    // Whole, then one byte at a time.
    TReplyCollector whole, bytewise;
    whole.Feed(c.bytes);
    for (char b : c.bytes) bytewise.Feed(std::string_view(&b, 1));
    EXPECT_EQ(whole.State(), c.state) << c.name;
    EXPECT_EQ(bytewise.State(), c.state) << c.name;
    if (c.state == TReplyCollector::Complete) {
      EXPECT_EQ(whole.Text(), c.text) << c.name;
      EXPECT_EQ(bytewise.Text(), c.text) << c.name;
    }
  }
  // A frame that never ends stops at kMaxReplyBytes with Overflow and keeps exactly that many
  // bytes.
  TReplyCollector big;
  EXPECT_EQ(big.Feed("\x02" + std::string(70000, 'A')), TReplyCollector::Overflow);
  EXPECT_EQ(big.Text().size(), kMaxReplyBytes);
}

// inner is what lies between the packet id and the ETX. A wrong last checksum digit, or one that
// is not hex, counts as a bad checksum; a lone STX is malformed.
TEST(AlfaFrame, CheckingReplies) {
  std::string inner;
  const std::string good = BuildReplyFrame(0x30, "0500" "4\x1c" "0\x1c");
  EXPECT_EQ(CheckReply(good, 0x30, &inner), TReplyCheck::Ok);
  EXPECT_EQ(inner, "0500" "4\x1c" "0\x1c");
  EXPECT_EQ(CheckReply(good, 0x31, &inner), TReplyCheck::WrongId);
  std::string bad = good;
  // Swaps the last digit between 0 and 1, so it always changes.
  bad.back() = bad.back() == '0' ? '1' : '0';
  EXPECT_EQ(CheckReply(bad, 0x30, &inner), TReplyCheck::BadChecksum);
  bad = good;
  bad[bad.size() - 1] = 'G';
  EXPECT_EQ(CheckReply(bad, 0x30, &inner), TReplyCheck::BadChecksum);
  EXPECT_EQ(CheckReply("\x02", 0x30, &inner), TReplyCheck::Malformed);
}

// The error code is the two hex characters after the echoed command, in upper or lower case (a0 is
// 160); a missing, non-hex or space-containing pair gives -1. ReplyData drops those four
// characters. SplitFields adds no field for a final separator but keeps an empty one between two,
// and keeps a last field that lacks one. SecondField needs its terminating separator. CleanField
// turns 0x1C, 0x03 and 0x02 into spaces.
TEST(AlfaFrame, FieldsAndErrorCodes) {
  const std::pair<std::string, int> codes[] = {{"0400", 0}, {"0406", 6}, {"040A", 10}, {"04a0", 0xA0},
                                               {"04ZZ", -1}, {"04", -1}, {"04 1", -1}};
  for (const auto& [inner, code] : codes) EXPECT_EQ(ReplyErrorCode(inner), code) << inner;
  EXPECT_EQ(ReplyData("0400a\x1c"), "a\x1c");
  EXPECT_EQ(SplitFields("a\x1c" "b\x1c"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitFields("a\x1c\x1c" "c"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(SecondField("7\x1c" "123.45\x1c"), "123.45");
  EXPECT_EQ(SecondField("7\x1c" "123.45"), "");
  EXPECT_EQ(CleanField("a\x1c" "b\x03\x02" "c"), "a b  c");
}

TEST(AlfaFrame, TraceHidesPasswordAndCustomerAddress) {
  const std::string f = BuildRequestFrame("ZEBQ", 0x20, "B8client@example.com\x1c");
  const std::string t = PrintableRequest(f);
  EXPECT_EQ(t.find("ZEBQ"), std::string::npos) << t;
  EXPECT_EQ(t.find("client@"), std::string::npos) << t;
  // rfind at position 0 is a prefix test. The password shows as **** and the command's data as ***
  // after its code.
  EXPECT_EQ(t.rfind("<x02>**** B8***<x1C><x03>", 0), 0u) << t;
  EXPECT_EQ(PrintableFrame("\x02" "ab\x1c"), "<x02>ab<x1C>");
}

// The frame layer on the simulator's port.
class AlfaLowLevel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(low_.Connect(sim_.PortPath(), 115200)) << low_.LastErrorStr(); }
  // Every exchange here is the single command 04, so faults are injected for it.
  bool Send(std::string* response) { return low_.SendCommandLow("04", *response); }

  sim::TAlfaSimulator sim_;
  TAlphaFiscalProtocolLowCom low_;
};

// Garbage before the frame, one-byte chunks, and bytes after the frame must each still give the
// plain reply with no error, and must leave the response window at 2000 ms.
TEST_F(AlfaLowLevel, RepliesThatArriveOddlyAreRead) {
  struct Case {
    const char* name;
    sim::TAlfaFault fault;
  };
  sim::TAlfaFault garbage, chunks, trailing;
  // Built with an explicit length because of the leading NUL, at which the plain constructor would
  // stop.
  garbage.garbage = std::string("\x00\x06\xffnoise\x03", 9);
  chunks.one_byte_chunks = true;
  trailing.trailing = "\x02tail";
  for (const Case& c : {Case{"garbage", garbage}, Case{"chunks", chunks}, Case{"trailing", trailing}}) {
    sim_.InjectFault("04", c.fault);
    std::string r;
    ASSERT_TRUE(Send(&r)) << c.name << ": " << low_.LastErrorStr();
    EXPECT_EQ(r, "0400" "0\x1c") << c.name;
    EXPECT_EQ(low_.LastError(), 0u);
    EXPECT_EQ(low_.WaitResponseTimeout(), 2000u);
  }
  // The next exchange is not disturbed by the trailing bytes.
  std::string r;
  ASSERT_TRUE(Send(&r));
  EXPECT_EQ(r, "0400" "0\x1c");
}

// Both refusals use code 9999 on this layer and are told apart by their text.
TEST_F(AlfaLowLevel, FailuresOfTheReply) {
  sim::TAlfaFault wrong_id, bad_sum;
  wrong_id.wrong_id = true;
  bad_sum.bad_checksum = true;
  std::string r;
  sim_.InjectFault("04", wrong_id);
  EXPECT_FALSE(Send(&r));
  EXPECT_EQ(low_.LastError(), 9999u);
  EXPECT_EQ(low_.LastErrorStr(), "Идентификатор пакета не соответствует запросу");
  sim_.InjectFault("04", bad_sum);
  EXPECT_FALSE(Send(&r));
  EXPECT_EQ(low_.LastError(), 9999u);
  EXPECT_EQ(low_.LastErrorStr(), "Неверная контрольная сумма ответа ККМ");
  ASSERT_TRUE(Send(&r));  // the layer goes on after a refused reply
}

// An 80 KiB reply with no ETX must fail at the size limit, not at the time-out, and hand back
// exactly kMaxReplyBytes.
TEST_F(AlfaLowLevel, EndlessReplyIsCutOffAtTheLimit) {
  sim::TAlfaFault endless;
  endless.raw = "\x02\x21" + std::string(80 * 1024, 'A');
  sim_.InjectFault("04", endless);
  std::string r;
  // A long time-out: a reader that went on to it instead of stopping at the
  // limit would take all of it.
  low_.SetWaitResponseTimeout(20000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Send(&r));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // refused before the time-out
  EXPECT_EQ(low_.LastErrorStr(), "Ошибка чтения ответа от ККМ");
  EXPECT_EQ(r.size(), kMaxReplyBytes);
}

// Asking for 500 ms still reads back 2000, so 2000 is the lowest window. A wait of at least 1900
// ms shows that window is really used, and a single request shows nothing is sent again. This
// layer reports the time-out as 9999, while the protocol layer above reports -9999.
TEST_F(AlfaLowLevel, SilenceTimesOutWithinTheWindow) {
  sim::TAlfaFault silent;
  silent.silent = true;
  sim_.InjectFault("04", silent);
  low_.SetWaitResponseTimeout(500);
  EXPECT_EQ(low_.WaitResponseTimeout(), 2000u);
  std::string r;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Send(&r));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(low_.LastErrorStr(), "Таймаут ожидания ответа от ККМ");
  EXPECT_EQ(low_.LastError(), 9999u);
  EXPECT_GE(waited, 1900ms);
  // A second window (the request sent again, or the read's own time-out after
  // the wait for the start) would pass 4 s.
  EXPECT_LT(waited, 3800ms);
  EXPECT_EQ(sim_.Requests(), 1);
}

// Ping succeeds on the simulator's usual answer and fails on any other single byte and on silence.
// The silent case ends well before the 20 s window.
TEST_F(AlfaLowLevel, PresenceCheck) {
  EXPECT_TRUE(low_.Ping());
  sim_.SetPingAnswer('\x15');
  EXPECT_FALSE(low_.Ping());
  sim_.SetPingAnswer(std::nullopt);
  // The check waits its own second, not the response time-out.
  low_.SetWaitResponseTimeout(20000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(low_.Ping());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

}  // namespace
}  // namespace tp::alfa
