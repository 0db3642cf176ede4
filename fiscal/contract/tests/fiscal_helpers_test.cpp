/*
 * Tests the static helpers of the register base class, the parsing, formatting and day-number
 * encoding of fiscal date-times, and the conversion of export arguments and replies between UTF-16
 * buffers, UTF-8 text and JSON. It also checks the adapter that passes messages to a host
 * callback. A minimal register subclass records what OpenReceipt receives and feeds chosen small
 * replies, so the base class's default operations can be checked through it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "fiscal/abstract_fiscal.h"
#include "fiscal/fiscal_dll_interface.h"
#include "platform/codepage.h"

namespace tp {
namespace {

// Only types 1 to 4 have names; 0, 5 and negative types all give the empty text.
TEST(FiscalHelpers, OperationTypeNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, "ПРИХОД"}, {2, "РАСХОД"}, {3, "ВОЗВРАТ ПРИХОДА"}, {4, "ВОЗВРАТ РАСХОДА"}, {0, ""}, {5, ""}, {-1, ""}};
  for (const auto& [type, name] : cases) EXPECT_EQ(TAbstartctFiscal::GetOperationTypeName(type), name) << type;
}

// Bits are counted from 0, and the index is taken modulo 32 with two's-complement wrap. For 50
// (binary 110010), bits 1, 4 and 5 are set. Bit 33 reads bit 1 and bit 36 reads bit 4. Bit -32
// reads bit 0 of 1, and bit -31 reads bit 1 of 2.
TEST(FiscalHelpers, BitsOfTheTableSet) {
  struct Case {
    int32_t value, bit;
    bool set;
  } const cases[] = {{50, 1, true},  {50, 4, true},   {50, 5, true},  {50, 2, false}, {50, 3, false},
                     {50, 33, true}, {50, 36, true},  {50, 0, false}, {-1, 31, true}, {0x40000000, 30, true},
                     {1, -32, true}, {2, -31, true}};
  for (const auto& c : cases) EXPECT_EQ(TAbstartctFiscal::IsBitSet(c.value, c.bit), c.set) << c.value << " " << c.bit;
}

// Rounding works on the double's exact value. 2.675 is stored slightly below 2.675, so it gives
// 2.67. Exact halves such as 0.125 and 0.375 go to the even digit, giving 0.12 and 0.38. Negative
// values mirror the positive ones, and zero stays zero.
TEST(FiscalHelpers, RoundingFollowsTheExactDouble) {
  struct Case {
    double x, two, three;
  } const cases[] = {
      {0.125, 0.12, 0.125},  {0.375, 0.38, 0.375},    {2.675, 2.67, 2.675}, {0.025, 0.03, 0.025},
      {0.3333, 0.33, 0.333}, {1.0005, 1.0, 1.0},      {1.0015, 1.0, 1.002}, {-2.675, -2.67, -2.675},
      {-0.125, -0.12, -0.125}, {123456789.125, 123456789.12, 123456789.125}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TAbstartctFiscal::RoundTo2(c.x), c.two) << c.x;
    EXPECT_EQ(TAbstartctFiscal::RoundTo3(c.x), c.three) << c.x;
  }
  // NaN, infinity and values too large to carry decimals come back unchanged.
  EXPECT_TRUE(std::isnan(TAbstartctFiscal::RoundTo2(std::nan(""))));
  EXPECT_EQ(TAbstartctFiscal::RoundTo3(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(TAbstartctFiscal::RoundTo2(1e300), 1e300);
}

// The accepted form is year-month-day with dashes and a four-digit year, optionally followed by
// hours:minutes with optional seconds. Surrounding spaces are trimmed, and fields may have a
// single digit. Days are checked against the month and leap years, so 2024-02-29 passes and
// 2023-02-29 fails. Hour 24, minute 60 and second 60 are rejected, as are other separators and
// trailing characters. Moments before 1899-12-30 are accepted.
TEST(FiscalDateTime, ParsesTheContractFormatOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  } const cases[] = {
      {"2024-02-29 13:45:07", true, "2024-02-29 13:45:07"},
      {"2024-02-29", true, "2024-02-29 00:00:00"},
      {"  2023-12-31 23:59:59 ", true, "2023-12-31 23:59:59"},
      {"2023-1-5 7:05", true, "2023-01-05 07:05:00"},
      {"1899-12-30 12:00:00", true, "1899-12-30 12:00:00"},
      {"1899-12-29 06:00:00", true, "1899-12-29 06:00:00"},
      {"2024-02-30 10:00:00", false, ""},
      {"2023-02-29", false, ""},
      {"2024-13-01", false, ""},
      {"2024-00-10", false, ""},
      {"2024-04-31", false, ""},
      {"2024-01-01 24:00:00", false, ""},
      {"2024-01-01 10:60", false, ""},
      {"2024-01-01 10:00:60", false, ""},
      {"01.02.2024 10:00:00", false, ""},
      {"2024/01/02", false, ""},
      {"2024-01-02x", false, ""},
      {"24-01-02", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    TDateTime v = -1;
    EXPECT_EQ(ParseFiscalDateTime(c.text, &v), c.ok) << c.text;
    // The parsed value is checked only for accepted texts, by formatting it back.
    if (c.ok) {
      EXPECT_EQ(FormatFiscalDateTime(v), c.formatted) << c.text;
    }
  }
}

// A day number counts days from 1899-12-30, with the time as a fraction of a day: 2000-01-01 18:00
// is 36526 + 0.75. Before the zero day the fraction carries the day's sign, so 1899-12-29 06:00 is
// -1 - 0.25 = -1.25.
TEST(FiscalDateTime, DayNumbersMatchTheRegisterClock) {
  EXPECT_EQ(EncodeFiscalDateTime(1899, 12, 30, 0, 0, 0), 0.0);
  EXPECT_EQ(EncodeFiscalDateTime(1970, 1, 1, 0, 0, 0), 25569.0);
  EXPECT_EQ(EncodeFiscalDateTime(2000, 1, 1, 18, 0, 0), 36526.75);
  EXPECT_EQ(EncodeFiscalDateTime(1899, 12, 29, 6, 0, 0), -1.25);
  // 45351.999999999 lies less than a millisecond before 45352, so formatting rounds it up to the
  // next midnight.
  EXPECT_EQ(FormatFiscalDateTime(45351.999999999), "2024-03-01 00:00:00");  // rounds to the millisecond
}

// TextArg reads at most Len units and stops earlier at a zero unit. A non-positive length or a
// null pointer gives the empty text.
TEST(FiscalArguments, TextIsReadWithinItsLength) {
  const std::u16string s = u"Касса\0хвост";  // a zero inside the buffer
  const char16_t with_zero[] = {u'A', u'B', 0, u'C'};
  EXPECT_EQ(TextArg(s.c_str(), 5), "Касса");
  EXPECT_EQ(TextArg(s.c_str(), 3), "Кас");
  EXPECT_EQ(TextArg(with_zero, 4), "AB");  // stops at the zero
  EXPECT_EQ(TextArg(with_zero, 0), "");
  EXPECT_EQ(TextArg(with_zero, -5), "");
  EXPECT_EQ(TextArg(nullptr, 10), "");
}

// JsonArg accepts only a JSON object, with whitespace allowed around it. Empty or blank text,
// broken JSON, an array or a number all give no value.
TEST(FiscalArguments, JsonArgumentIsAnObjectOrNone) {
  auto arg = [](const std::string& text) {
    const std::u16string t = platform::Utf8ToUtf16(text);
    return JsonArg(t.c_str(), static_cast<int32_t>(t.size()));
  };
  ASSERT_TRUE(arg(R"( {"a": 1} )").has_value());
  EXPECT_EQ((*arg(R"({"a": "б"})"))["a"], "б");
  EXPECT_FALSE(arg("").has_value());
  EXPECT_FALSE(arg("   ").has_value());
  EXPECT_FALSE(arg("{\"a\": ").has_value());
  EXPECT_FALSE(arg("[1, 2]").has_value());
  EXPECT_FALSE(arg("42").has_value());
}

// CopyReplyText copies min(text length, buffer length) units, writes no terminating zero and
// returns the count: 120 units into a buffer of 100 gives 100. A non-positive length or a null
// buffer copies nothing.
TEST(FiscalArguments, ReplyIsCutToTheBufferWithoutZero) {
  const std::u16string text(120, u'ж');
  std::u16string buf(130, u'#');
  EXPECT_EQ(CopyReplyText(text, buf.data(), 100), 100);
  EXPECT_EQ(buf.substr(0, 100), text.substr(0, 100));
  EXPECT_EQ(buf.substr(100), std::u16string(30, u'#'));
  EXPECT_EQ(CopyReplyText(text, buf.data(), 0), 0);
  EXPECT_EQ(CopyReplyText(text, buf.data(), -1), 0);
  EXPECT_EQ(CopyReplyText(text, nullptr, 10), 0);

  std::u16string untouched(10, u'#');
  // A missing reply writes nothing and answers 0.
  EXPECT_EQ(CopyReply(std::nullopt, untouched.data(), 10), 0);
  EXPECT_EQ(untouched, std::u16string(10, u'#'));

  std::u16string out(64, u'\0');
  // The JSON is written compactly, and keys come out sorted because nlohmann::json keeps object
  // members in a std::map.
  const int32_t n = CopyReply(nlohmann::json{{"ResultDescription", "Ок"}, {"ResultCode", 0}}, out.data(), 64);
  EXPECT_EQ(platform::Utf16ToUtf8(out.data(), n), R"({"ResultCode":0,"ResultDescription":"Ок"})");
}

// The message statics are needed because a lambda must have no captures to convert to the plain
// callback pointer.
TEST(FiscalCallback, AdapterPassesLengthInUnits) {
  static std::u16string got;
  static int32_t got_len = 0, got_code = 0;
  TErrMsgHandler h([](const char16_t* Msg, int32_t Len, int32_t Error) {
    got.assign(Msg);  // zero-terminated
    got_len = Len;
    got_code = Error;
  });
  // The UTF-8 message is passed as zero-terminated UTF-16, and its length is counted in UTF-16
  // units: this text has 23 units, one per Cyrillic letter, space or digit.
  h.OnError("Смена превысила 24 часа", -1);
  EXPECT_EQ(got, u"Смена превысила 24 часа");
  EXPECT_EQ(got_len, 23);
  EXPECT_EQ(got_code, -1);
  TErrMsgHandler none(nullptr);
  none.OnError("dropped", 0);  // no callback: nothing happens
}

// A register that gives only what every register must: the base class's
// defaults answer the rest.
class TMinimalRegister : public TAbstartctFiscal {
 public:
  TMinimalRegister() : TAbstartctFiscal(0) {}

  std::optional<nlohmann::json> OpenedWith;  // OpenReceipt's argument, null when none
  int32_t OpenedType = 0, OpenedMean = 0;
  bool OpenedFiscal = false;

  int32_t GetPaperWidth() override { return 40; }
  std::string GetMeanOfPaymentName(int32_t) override { return std::string(); }
  void SetLogName(const std::string&) override {}
  std::string GetLogName() override { return std::string(); }
  std::string GetIniSection() override { return "Minimal"; }
  bool Connect(int32_t) override { return true; }
  bool Disconnect() override { return true; }
  bool SendDigitalReceipt(const std::string&) override { return false; }
  // OpenReceipt stores every argument it gets and fails only for receipt type 9. This lets a test
  // tell whether OpenCheck passes on the receipt's own answer.
  bool OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, TJsonArg Param) override {
    OpenedFiscal = ReceiptFiscal;
    OpenedType = ReceiptType;
    OpenedMean = MeanOfPayment;
    // A missing parameter is stored as JSON null, so OpenedWith has a value after every call.
    OpenedWith = Param ? *Param : nlohmann::json();
    return ReceiptType != 9;
  }
  bool RegisterOperation(const std::string&, double, double, int32_t, TJsonArg) override { return false; }
  bool PrintString(const std::string&, bool, bool) override { return false; }
  bool CloseCheck(double) override { return false; }
  bool CancelCheck() override { return false; }
  bool CutPaper() override { return false; }
  bool IsFiscalReady() override { return false; }
  bool XReport() override { return false; }
  bool ZReport(int32_t) override { return false; }
  bool ShowProperties() override { return false; }
  bool CashIncome(double) override { return false; }
  bool CashOutcome(double) override { return false; }
  TJsonReply GetSmallXReport() override { return nlohmann::json{{"small_x", 1}}; }
  TJsonReply GetLastDocData() override { return std::nullopt; }
  int32_t OpenShift(const std::string&) override { return -1; }
  int32_t GetLastDocNumber() override { return -1; }
  bool OpenCashBox(int32_t) override { return false; }
  TJsonReply GetFullStatus() override { return std::nullopt; }
  bool IsConnected() override { return true; }
  bool Is54FZ() override { return true; }
  // GetSmallOFDData returns the SmallOFD field, so a test can change what the default GetOFDData
  // passes through.
  TJsonReply GetSmallOFDData() override { return SmallOFD; }
  TJsonReply GetTables(int32_t) override { return std::nullopt; }
  bool SetCashierName(const std::string&) override { return false; }
  bool AddBankAgentData(TJsonArg) override { return false; }

  TJsonReply SmallOFD = nlohmann::json{{"ofd_doc_not_sended_count", 2}};
};

// The default OpenCheck calls OpenReceipt with the same fiscal flag, type and means of payment. It
// packs the receipt number and title into a JSON object and returns OpenReceipt's result.
TEST(FiscalDefaults, OpenCheckOpensTheReceiptWithNumberAndTitle) {
  TMinimalRegister reg;
  EXPECT_TRUE(reg.OpenCheck(false, 2, 3, 17, "Заголовок"));
  EXPECT_FALSE(reg.OpenedFiscal);
  EXPECT_EQ(reg.OpenedType, 2);
  EXPECT_EQ(reg.OpenedMean, 3);
  ASSERT_TRUE(reg.OpenedWith);
  EXPECT_EQ(*reg.OpenedWith, (nlohmann::json{{"ReceiptNo", 17}, {"ReceiptTitle", "Заголовок"}}));
  // The receipt's own answer comes back.
  EXPECT_FALSE(reg.OpenCheck(true, 9, 1, 1, ""));
  EXPECT_TRUE(reg.OpenedFiscal);
}

// The default full X report and OFD data are the small ones. A missing small reply stays missing.
TEST(FiscalDefaults, FullReportsAreTheSmallOnes) {
  TMinimalRegister reg;
  EXPECT_EQ(reg.GetXReport(), (nlohmann::json{{"small_x", 1}}));
  EXPECT_EQ(reg.GetOFDData(), (nlohmann::json{{"ofd_doc_not_sended_count", 2}}));
  reg.SmallOFD = std::nullopt;
  EXPECT_EQ(reg.GetOFDData(), std::nullopt);
}

// Buffer, terminal and font operations default to success. 46000.5 is a day number at noon.
TEST(FiscalDefaults, OptionalOperationsOfARegisterWithoutThem) {
  TMinimalRegister reg;
  const nlohmann::json params{{"a", 1}};
  EXPECT_TRUE(reg.ReceiptBufferOpen());
  EXPECT_TRUE(reg.ReceiptBufferOpenEx(&params));
  EXPECT_TRUE(reg.ReceiptBufferOpenEx(nullptr));
  EXPECT_TRUE(reg.ReceiptBufferClose());
  EXPECT_TRUE(reg.SetTerminlDefaultSettings());
  EXPECT_TRUE(reg.SetDefaultFont(2));
  // No clock: 0 read, and setting it fails rather than pretending.
  EXPECT_EQ(reg.GetDateTime(), 0);
  EXPECT_FALSE(reg.SetDateTime(46000.5));
}

}  // namespace
}  // namespace tp
