// The register's reader of request frames and writer of replies.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alfa_wire.h"

namespace tp::sim::alfawire {
namespace {

// A request frame as a careful sender builds it; `sum` replaces the checksum.
std::string WireFrame(const std::string& pass, unsigned id, const std::string& text, const char* sum = nullptr) {
  std::string covered = pass + static_cast<char>(id) + text + '\x03';
  unsigned x = 0;
  for (unsigned char c : covered) x ^= c;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", x & 0xFF);
  // Any two characters may stand in for the digits, even non-hex ones such as "G?"; the computed
  // XOR is then discarded.
  return '\x02' + covered + (sum ? std::string(sum) : std::string(hex));
}

// Turns an event into one comparable string. Pings, broken and stray events give their kind, plus
// the violation for the latter two. A request gives its code, the id as two hex digits, "badsum"
// when the checksum failed, and each violation after "!".
std::string Describe(const TWireEvent& ev) {
  switch (ev.kind) {
    case TWireEvent::Ping:
      return "ping";
    case TWireEvent::Broken:
      return "broken: " + ev.violation;
    case TWireEvent::Stray:
      return "stray: " + ev.violation;
    case TWireEvent::Request:
      // Requests leave the switch and are formatted below it.
      break;
  }
  char id[8];
  std::snprintf(id, sizeof id, "#%02X", ev.request.id);
  std::string s = "request " + ev.request.code + " " + id;
  if (!ev.request.checksum_ok) s += " badsum";
  for (const auto& v : ev.request.violations) s += " ! " + v;
  return s;
}

// Runs the bytes through a fresh reader, either in one piece or one byte per Feed call. It then
// calls Pause so that trailing stray bytes are reported as well.
std::vector<std::string> Read(const std::string& bytes, bool byte_by_byte) {
  TRequestReader reader;
  std::vector<TWireEvent> events;
  if (byte_by_byte) {
    for (char c : bytes) reader.Feed(std::string_view(&c, 1), &events);
  } else {
    reader.Feed(bytes, &events);
  }
  reader.Pause(&events);
  std::vector<std::string> out;
  for (const auto& ev : events) out.push_back(Describe(ev));
  return out;
}

TEST(AlfaWire, TheTestsFrameMatchesAWorkedExample) {
  // XOR of Z E B Q 0x20 '0' '4' ETX worked by hand: 0x2B.
  EXPECT_EQ(WireFrame("ZEBQ", 0x20, "04"), std::string("\x02ZEBQ\x20"
                                                       "04\x03"
                                                       "2B"));
}

// Traces behind the odd cases: "\x02ZE\x03AB" ends two bytes after its early ETX at 6 bytes, under
// the 11-byte minimum. A frame cut after "0" holds STX, four password bytes, id and "0", 7 bytes,
// when the next STX arrives. A reply frame has no password, so STX, id, "0400", ETX and checksum
// make only 9 bytes and it is too short.
TEST(AlfaWire, ReadsEachFrameOrNamesWhatIsWrong) {
  const std::string good = WireFrame("ZEBQ", 0x20, "04");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
  } cases[] = {
      {"good frame", good, {"request 04 #20"}},
      {"fields", WireFrame("ZEBQ", 0x21, "0211\x1c"), {"request 02 #21"}},
      {"two frames back to back", good + WireFrame("ZEBQ", 0x21, "05"), {"request 04 #20", "request 05 #21"}},
      {"lowest and highest id",
       WireFrame("ZEBQ", 0x20, "04") + WireFrame("ZEBQ", 0xF0, "04"),
       {"request 04 #20", "request 04 #F0"}},
      {"wrong checksum", WireFrame("ZEBQ", 0x20, "04", "2C"), {"request 04 #20 badsum ! bad checksum in command 04"}},
      {"checksum not hex", WireFrame("ZEBQ", 0x20, "04", "G?"), {"request 04 #20 badsum ! bad checksum in command 04"}},
      {"checksum in lower case",
       WireFrame("ZEBQ", 0x20, "04", "2b"),
       {"request 04 #20 ! checksum not in upper case in command 04"}},
      {"id below range", WireFrame("ZEBQ", 0x1F, "04"), {"request 04 #1F ! packet id out of range"}},
      {"id above range", WireFrame("ZEBQ", 0xF1, "04"), {"request 04 #F1 ! packet id out of range"}},
      {"last field without FS", WireFrame("ZEBQ", 0x20, "0211"), {"request 02 #20 ! command 02 does not end with FS"}},
      {"control byte in a field",
       WireFrame("ZEBQ", 0x20,
                 "40AB\x07"
                 "CD\x1c"
                 "0\x1c"),
       {"request 40 #20 ! control byte 0x07 in command 40"}},
      {"ENQ inside a frame is no presence check",
       WireFrame("ZEBQ", 0x20,
                 "40A\x05\x1c"
                 "0\x1c"),
       {"request 40 #20 ! control byte 0x05 in command 40"}},
      {"control byte in the password",
       WireFrame("ZE\x01Q", 0x20, "04"),
       {"request 04 #20 ! control byte 0x01 in the password"}},
      {"no command code", WireFrame("ZEBQ", 0x20, ""), {"broken: frame too short"}},
      {"one character of code", WireFrame("ZEBQ", 0x20, "0"), {"broken: frame too short"}},
      {"ETX inside the password, then a good frame",
       std::string("\x02ZE\x03"
                   "AB") +
           good,
       {"broken: frame too short", "request 04 #20"}},
      {"cut short in the text by a new frame",
       std::string("\x02ZEBQ\x20"
                   "0") +
           good,
       {"broken: frame cut short by a new frame start: 7 bytes", "request 04 #20"}},
      {"cut short in the checksum by a new frame",
       good.substr(0, good.size() - 1) + good,
       {"broken: frame cut short by a new frame start: 10 bytes", "request 04 #20"}},
      {"cut short right after STX",
       std::string("\x02") + good,
       {"broken: frame cut short by a new frame start: 1 bytes", "request 04 #20"}},
      {"bytes before a frame", "xyz" + good, {"stray: bytes outside a frame: 3", "request 04 #20"}},
      {"bytes after the checksum", good + "zz", {"request 04 #20", "stray: bytes outside a frame: 2"}},
      {"presence check", "\x05", {"ping"}},
      {"presence checks around a frame", "\x05" + good + "\x05", {"ping", "request 04 #20", "ping"}},
      {"ACK from the wrong side", "\x06" + good, {"stray: bytes outside a frame: 1", "request 04 #20"}},
      {"a reply sent to the register",
       std::string("\x02\x20"
                   "0400\x03"
                   "0B") +
           good,
       {"broken: frame too short", "request 04 #20"}},
  };
  // Both feeding modes must give the same events, which shows the reader carries its state
  // correctly across calls.
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.bytes, false), c.events) << c.name;
    EXPECT_EQ(Read(c.bytes, true), c.events) << c.name << " (byte by byte)";
  }
}

TEST(AlfaWire, SplitsFieldsAtEachFS) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"04", {}},
      {"0211\x1c", {"11"}},
      {"30\x1c", {""}},
      {"0211\x1c\x1c", {"11", ""}},
      {"42x\x1c\x1c" "1.000\x1c" "3.33\x1c", {"x", "", "1.000", "3.33"}},
      {"0211\x1c" "7", {"11", "7"}},
  };
  for (const auto& c : cases) {
    // Every text here makes a readable frame, so the kind is Request even when the missing final
    // FS is recorded as a violation.
    const TWireEvent ev = ParseFrame(WireFrame("ZEBQ", 0x20, c.text));
    ASSERT_EQ(ev.kind, TWireEvent::Request) << c.text;
    EXPECT_EQ(ev.request.fields, c.fields) << c.text;
    EXPECT_EQ(ev.request.code, c.text.substr(0, 2));
  }
  // A space is byte 0x20, not a control byte, so the password "QQ  " passes with no violation.
  const TWireEvent ev = ParseFrame(WireFrame("QQ  ", 0x20, "04"));
  EXPECT_EQ(ev.request.password, "QQ  ");
  EXPECT_TRUE(ev.request.violations.empty());
}

TEST(AlfaWire, AFrameLeftUnfinishedIsReportedAndTheLineRecovers) {
  TRequestReader reader;
  std::vector<TWireEvent> events;
  // Eight bytes with no ETX leave the reader inside the frame and produce no event.
  reader.Feed(std::string("\x02ZEBQ\x20" "02"), &events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(reader.InFrame());
  reader.Abandon(&events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Describe(events[0]), "broken: frame left unfinished: 8 bytes");
  EXPECT_FALSE(reader.InFrame());
  events.clear();
  // After Abandon, the next STX starts a fresh frame, and no stray or broken event is left over.
  reader.Feed(WireFrame("ZEBQ", 0x21, "04"), &events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Describe(events[0]), "request 04 #21");
}

TEST(AlfaWire, WritesRepliesAndStepsPacketIds) {
  // XOR of 0x20 "0400" '0' FS ETX worked by hand: 0x0B.
  EXPECT_EQ(BuildReply(0x20, std::string("0400" "0\x1c")), std::string("\x02\x20" "0400" "0\x1c\x03" "0B"));
  // XOR over nothing is 0, giving "00"; 0xFF ^ 0x0F gives "F0" on the next line.
  EXPECT_EQ(Checksum(""), "00");
  EXPECT_EQ(Checksum(std::string("\xFF\x0F", 2)), "F0");
  struct {
    uint8_t id, next;
  } ids[] = {{0x20, 0x21}, {0xEF, 0xF0}, {0xF0, 0x20}, {0x00, 0x20}, {0x1E, 0x20}, {0xFF, 0x20}};
  for (const auto& c : ids) EXPECT_EQ(NextPacketId(c.id), c.next) << int(c.id);
}

}  // namespace
}  // namespace tp::sim::alfawire
