#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fiscal/abstract_fiscal.h"
#include "fiscal/fiscal_dll_interface.h"
#include "platform/codepage.h"

namespace tp {
namespace {

TEST(FiscalHelpers, OperationTypeNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, "ПРИХОД"}, {2, "РАСХОД"}, {3, "ВОЗВРАТ ПРИХОДА"}, {4, "ВОЗВРАТ РАСХОДА"}, {0, ""}, {5, ""}, {-1, ""}};
  for (const auto& [type, name] : cases) EXPECT_EQ(TAbstartctFiscal::GetOperationTypeName(type), name) << type;
}

TEST(FiscalHelpers, BitsOfTheTableSet) {
  struct Case {
    int32_t value, bit;
    bool set;
  } const cases[] = {{50, 1, true},  {50, 4, true},   {50, 5, true},  {50, 2, false}, {50, 3, false},
                     {50, 33, true}, {50, 36, true},  {50, 0, false}, {-1, 31, true}, {0x40000000, 30, true},
                     {1, -32, true}, {2, -31, true}};
  for (const auto& c : cases) EXPECT_EQ(TAbstartctFiscal::IsBitSet(c.value, c.bit), c.set) << c.value << " " << c.bit;
}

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
  EXPECT_TRUE(std::isnan(TAbstartctFiscal::RoundTo2(std::nan(""))));
  EXPECT_EQ(TAbstartctFiscal::RoundTo3(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(TAbstartctFiscal::RoundTo2(1e300), 1e300);
}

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
    if (c.ok) {
      EXPECT_EQ(FormatFiscalDateTime(v), c.formatted) << c.text;
    }
  }
}

TEST(FiscalDateTime, DayNumbersMatchTheRegisterClock) {
  EXPECT_EQ(EncodeFiscalDateTime(1899, 12, 30, 0, 0, 0), 0.0);
  EXPECT_EQ(EncodeFiscalDateTime(1970, 1, 1, 0, 0, 0), 25569.0);
  EXPECT_EQ(EncodeFiscalDateTime(2000, 1, 1, 18, 0, 0), 36526.75);
  EXPECT_EQ(EncodeFiscalDateTime(1899, 12, 29, 6, 0, 0), -1.25);
  EXPECT_EQ(FormatFiscalDateTime(45351.999999999), "2024-03-01 00:00:00");  // rounds to the millisecond
}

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
  EXPECT_EQ(CopyReply(std::nullopt, untouched.data(), 10), 0);
  EXPECT_EQ(untouched, std::u16string(10, u'#'));

  std::u16string out(64, u'\0');
  const int32_t n = CopyReply(nlohmann::json{{"ResultDescription", "Ок"}, {"ResultCode", 0}}, out.data(), 64);
  EXPECT_EQ(platform::Utf16ToUtf8(out.data(), n), R"({"ResultCode":0,"ResultDescription":"Ок"})");
}

TEST(FiscalCallback, AdapterPassesLengthInUnits) {
  static std::u16string got;
  static int32_t got_len = 0, got_code = 0;
  TErrMsgHandler h([](const char16_t* Msg, int32_t Len, int32_t Error) {
    got.assign(Msg);  // zero-terminated
    got_len = Len;
    got_code = Error;
  });
  h.OnError("Смена превысила 24 часа", -1);
  EXPECT_EQ(got, u"Смена превысила 24 часа");
  EXPECT_EQ(got_len, 23);
  EXPECT_EQ(got_code, -1);
  TErrMsgHandler none(nullptr);
  none.OnError("dropped", 0);  // no callback: nothing happens
}

}  // namespace
}  // namespace tp
