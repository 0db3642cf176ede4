// The micro module's commands and answer lines, as texts.
#include <gtest/gtest.h>

#include "microbridge/micro_answer.h"

namespace tp::microbridge {
namespace {

// The separator between the fields at the end of authorisation data.
const std::string kEsc(1, '\x1b');

// Builds an answer line from a 2-character code, a 10-character terminal ID, the data length in
// two uppercase hex digits, and the data. For example, "INSERT CARD" has 11 characters, so its
// length is written as "0B".
std::string Line(const std::string& code, const std::string& data, const std::string& tid = "0000000123") {
  char len[4];
  std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(data.size()));
  return code + tid + len + data;
}

TEST(MicroCommands, Goldens) {
  // Shorter IDs are zero-padded on the left to 10 characters, longer ones keep their first 10, and
  // an empty ID gives ten zeros.
  EXPECT_EQ(TerminalIdText("123"), "0000000123");
  EXPECT_EQ(TerminalIdText("12345678901234"), "1234567890");
  EXPECT_EQ(TerminalIdText(""), "0000000000");
  const std::string tid = TerminalIdText("123");
  const std::string rrn = "000000000042";
  // Each command has the same layout as an answer line. A sale of 10000 kopecks has length 0C (12)
  // and the amount padded to 12 digits. A cancel has length 18 (24), holding the 12-character
  // reference number and then the amount.
  const std::pair<std::string, std::string> cases[] = {
      {LoginCommand(tid), "300000000123011"},
      {SaleCommand(tid, 10000), "1000000001230C000000010000"},
      {RefundCommand(tid, 5000), "1400000001230C000000005000"},
      {CancelCommand(tid, rrn, 999999999999), "1A000000012318000000000042999999999999"},
      {SlipCopyCommand(tid, rrn), "2000000001230C000000000042"},
      {ShiftCloseCommand(tid), "21000000012300"},
      {ReportCommand(tid, false), "250000000123012"},
      {ReportCommand(tid, true), "250000000123013"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(MicroAnswers, SplitsLines) {
  // Text beyond the declared length is left out of both Data and Logged.
  TMicroAnswer a = SplitAnswer(Line("5M", "INSERT CARD") + "garbage after the data");
  EXPECT_EQ(a.Code, "5M");
  EXPECT_EQ(a.Length, 11);
  EXPECT_EQ(a.Data, "INSERT CARD");
  EXPECT_EQ(a.Logged, Line("5M", "INSERT CARD"));
  // Length digits that are no hexadecimal number: no data, still dispatched.
  a = SplitAnswer("320000000123ZZ0SALE");
  EXPECT_EQ(a.Code, "32");
  EXPECT_EQ(a.Length, -1);
  EXPECT_EQ(a.Data, "");
  EXPECT_EQ(a.Logged, "320000000123Z");
  // A length beyond the line takes what is there.
  a = SplitAnswer("5M0000000123FFabc");
  EXPECT_EQ(a.Length, 255);
  EXPECT_EQ(a.Data, "abc");
  // A line too short to hold a code gives an empty code.
  EXPECT_EQ(SplitAnswer(" ").Code, "");
  EXPECT_EQ(SplitAnswer("").Code, "");
}

// Lays out a result character, a 12-digit amount in kopecks (000000012345 is 123.45), "643", a
// 14-digit date YYYYMMDDhhmmss, fields of 15, 12 and 2 characters, and the ESC-separated tail.
std::string AuthData(const std::string& date, const std::string& tail, const std::string& amount = "000000012345") {
  return "0" + amount + "643" + date + "MERCHANT0000001" + "000000000077" + "00" + tail;
}

TEST(MicroAnswers, AuthorisationResults) {
  struct Case {
    const char* name;
    std::string data;
    TAuthResult want;
  };
  // In the full case, the card number is split at "=", and stars and spaces are trimmed from the
  // type. The last text keeps its inner ESC. If no ESC is present, every tail field is empty. An
  // unreadable or impossible date (February 30, hour 25) gives 01.01.1900 01:01:01, and an
  // unreadable amount gives 0.
  const Case cases[] = {
      {"full", AuthData("20261212101530", "A12345" + kEsc + "4276123456785678=2712" + kEsc + "** VISA *" + kEsc +
                                              "APPROVED" + kEsc + "more" + kEsc + "info"),
       {"0", 123.45, "643", "12.12.2026 10:15:30", "MERCHANT0000001", "000000000077", "00", "A12345",
        "4276123456785678", "2712", "VISA", "APPROVED", "more\x1binfo"}},
      {"no ESC at all", AuthData("20261212101530", "A12345"),
       {"0", 123.45, "643", "12.12.2026 10:15:30", "MERCHANT0000001", "000000000077", "00", "", "", "", "", "", ""}},
      {"ESC missing after the card type",
       AuthData("20261212101530", "A1" + kEsc + "4276123456785678=" + kEsc + "MIR"),
       {"0", 123.45, "643", "12.12.2026 10:15:30", "MERCHANT0000001", "000000000077", "00", "A1",
        "4276123456785678=", "", "", "", ""}},
      {"no date, no amount", AuthData("XXXXXXXXXXXXXX", "", "12345678901X"),
       {"0", 0, "643", "01.01.1900 01:01:01", "MERCHANT0000001", "000000000077", "00", "", "", "", "", "", ""}},
      {"a day that does not exist", AuthData("20260230256161", ""),
       {"0", 123.45, "643", "01.01.1900 01:01:01", "MERCHANT0000001", "000000000077", "00", "", "", "", "", "", ""}},
      {"short data", "4", {"4", 0, "", "01.01.1900 01:01:01", "", "", "", "", "", "", "", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAuthResult(c.data), c.want) << c.name;
}

TEST(MicroAnswers, ShiftTotals) {
  // 40 characters: two records, the last 4 dropped.
  const auto r = ParseShiftTotals("000003000000030000a0000100000001000012XY");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (TCloseShiftResult{'0', "Sale", "Продажа", true, 3, 300.0}));
  EXPECT_EQ(r[1], (TCloseShiftResult{'A', "Reversal of Sale", "Отмена продажи", false, 1, 100.0}));
  struct Case {
    std::string record;
    TCloseShiftResult want;
  };
  // A 19-character text yields one record. An unreadable count gives -1 and an amount of 0, and an
  // unknown type gets empty names.
  const Case cases[] = {
      {"400001000000005000", {'4', "Credit", "Возврат денег", true, 1, 50.0}},
      {"9000010000000100000", {'9', "Void", "Отмена транзакции (любая транзакция)", false, 1, 100.0}},
      {"QxxxxxABCDEFGHIJKL", {'Q', "Activation and Load", "Активация и пополнение", true, -1, 0}},
      {"Z00002000000000100", {'Z', "", "", false, 2, 1.0}},
      {"k00001000000000001", {'K', "Online Credit", "Возврат денег online", true, 1, 0.01}},
  };
  for (const Case& c : cases) {
    const auto got = ParseShiftTotals(c.record);
    ASSERT_EQ(got.size(), 1u) << c.record;
    EXPECT_EQ(got[0], c.want) << c.record;
  }
  // 17 characters are too few for a record.
  EXPECT_TRUE(ParseShiftTotals("00000100000000010").empty());
}

// A shift's settled sum is the net: refunds (online ones too) go back to
// the cards, reversals and records that move no money count for nothing.
TEST(MicroAnswers, SettledSumIsTheNet) {
  struct Case {
    std::string totals;
    int64_t kopecks, count;
  };
  // Sales and type 2 add, credits and online credits subtract, and void, reversal, Z and 1 records
  // count nothing. For example, 1000 − 1 = 999 from two counted records.
  const Case cases[] = {
      {"", 0, 0},
      {"000003000000030000", 30000, 3},
      // Sales 230.00 and a refund of 90.00: 140.00, not 320.00.
      {"000002000000023000"
       "400001000000009000",
       14000, 3},
      {"000003000000030000400001000000005000900001000000010000", 25000, 4},
      {"k00001000000000001"
       "200001000000001000"
       "A00001000000050000",
       999, 2},
      // More given back than taken.
      {"000001000000001000"
       "400002000000003000",
       -2000, 3},
      {"Z00002000000000100"
       "100001000000007700",
       0, 0},
  };
  for (const Case& c : cases) {
    const auto totals = ParseShiftTotals(c.totals);
    EXPECT_EQ(SettledKopecks(totals), c.kopecks) << c.totals;
    EXPECT_EQ(FinanceCount(totals), c.count) << c.totals;
  }
}

TEST(MicroAnswers, TextsOfCodes) {
  EXPECT_EQ(ErrorDescription("E2"), "Card reading has been cancelled");
  EXPECT_EQ(ErrorDescription("10"), "Must do upload");
  EXPECT_EQ(ErrorDescription("XA"), "");
  // Only some result codes have a text: -1 and 7 do, while 0 and 9 give none.
  EXPECT_EQ(ResultText(-1), "Потеря связи с POS-терминалом");
  EXPECT_EQ(ResultText(7), "Параллельный вызов (Запрещено)");
  EXPECT_EQ(ResultText(0), "");
  EXPECT_EQ(ResultText(9), "");
}

TEST(MicroAnswers, MasksTheCardNumberOfAnAuthorisation) {
  const std::string line = Line("60", AuthData("20261212101530", "A1" + kEsc + "4276123456785678=2712" + kEsc +
                                                                     "VISA" + kEsc + "OK" + kEsc));
  // The masked line keeps its length, with the middle card digits and the part after "=" starred.
  const std::string masked = MaskAnswerLine(line);
  EXPECT_EQ(masked.size(), line.size());
  EXPECT_EQ(masked.find("4276123456785678"), std::string::npos);
  EXPECT_NE(masked.find("4276********5678=****"), std::string::npos);
  // A 32 line is left as it is, even though it holds 17 digits.
  EXPECT_EQ(MaskAnswerLine(Line("32", "04276123456785678")), Line("32", "04276123456785678"));
}

}  // namespace
}  // namespace tp::microbridge
