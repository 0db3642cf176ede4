#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <random>
#include <string>

using namespace tp::platform;

// One table for every device with an 8-bit code page: what the code page
// lacks becomes its nearest printable form, what it has stays.
TEST(CodePage, NearestPrintableTable) {
  struct Case {
    const char* in;
    const char* oem;   // NearestPrintable for CP866
    const char* ansi;  // NearestPrintable for CP1251
  } cases[] = {
      {"ООО «Демо Мобайл»", "ООО \"Демо Мобайл\"", "ООО «Демо Мобайл»"},
      {"„Вода“ ”x”", "\"Вода\" \"x\"", "„Вода“ ”x”"},
      {"‘a’ ‚b‛", "'a' 'b'", "‘a’ ‚b'"},
      {"Итого — 10 – 2 − 1", "Итого - 10 - 2 - 1", "Итого — 10 – 2 - 1"},
      {"Ждите…", "Ждите...", "Ждите…"},
      {"Чек № 5", "Чек № 5", "Чек № 5"},  // both code pages have №
      {"10 ₽", "10 р.", "10 р."},
      {"2 × 3 • 4", "2 x 3 * 4", "2 x 3 • 4"},
      {"1\u2009000\u202F00", "1 000 00", "1 000 00"},
      {"a\u00A0b", "a\u00A0b", "a\u00A0b"},  // both have the non-breaking space
      {"Чай €", "Чай €", "Чай €"},            // unknown to the table: left to the conversion
      {"plain ASCII", "plain ASCII", "plain ASCII"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NearestPrintable(c.in, TCodePage::Oem), c.oem) << c.in;
    EXPECT_EQ(NearestPrintable(c.in, TCodePage::Ansi), c.ansi) << c.in;
  }
}

TEST(CodePage, OemPrintableLeavesQuestionMarksOnlyForUnknownCharacters) {
  EXPECT_EQ(OemToUtf8(Utf8ToOemPrintable("ООО «Демо Мобайл» — № 7…")), "ООО \"Демо Мобайл\" - № 7...");
  EXPECT_EQ(Utf8ToOemPrintable("№"), "\xFC");
  EXPECT_EQ(Utf8ToOemPrintable("Чай €"), "\x97\xa0\xa9 ?");
  // The plain conversion keeps its own rule.
  EXPECT_EQ(Utf8ToOem("«»"), "??");
}

// UTF-8 and UTF-16 conversion against the system's converter: whatever it
// converts whole must come out the same, and broken input keeps its
// substitutions and skips.
namespace {
// The system converter's whole output, or nothing when it refuses any part.
std::optional<std::string> Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  size_t src_left = in.size(), dst_left = out.size();
  const size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || src_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

std::string Bytes(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b;
}

void CheckUtf8(const std::string& in) {
  const std::u16string got = Utf8ToUtf16(in);
  if (const auto want = Iconv("UTF-16LE", "UTF-8", in)) {
    EXPECT_EQ(Bytes(got), *want) << testing::PrintToString(in);
  }
}

void CheckUtf16(const std::u16string& in) {
  const std::string got = Utf16ToUtf8(in);
  if (const auto want = Iconv("UTF-8", "UTF-16LE", Bytes(in))) {
    EXPECT_EQ(got, *want) << testing::PrintToString(Bytes(in));
  }
}

TEST(CodePage, WellFormedTextMatchesTheSystemConverter) {
  const std::string texts[] = {
      "", "plain ASCII 0123", std::string("nul\0inside", 10), "\x7F\x01", "Привет, Ёж", "№ € ‰ ₽ ✓",
      "\xEF\xBF\xBD", "\xEF\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80", "😀 𝄞 \xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80",
      "\xC2\x80\xDF\xBF\xE0\xA0\x80",
  };
  for (const std::string& t : texts) {
    CheckUtf8(t);
    CheckUtf16(Utf8ToUtf16(t));
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(t)), t);
  }
}

// Broken, overlong, surrogate and out-of-range sequences, byte order marks
// and lone surrogates: substituted or skipped as before, never passed on.
TEST(CodePage, BrokenInputIsSubstitutedOrSkipped) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"a\xC0\xAF" "b", u"a?b"},            // overlong "/"
      {"a\xE0\x80\xAF" "b", u"a?b"},        // overlong, three bytes
      {"a\xED\xA0\x80" "b", u"a?b"},        // an encoded surrogate
      {"a\xF4\x90\x80\x80" "b", u"a?b"},    // past U+10FFFF
      {"a\xFF" "b", u"ab"},
      {"a\xD0", u"a"},                      // cut short
      {"a\x80\x80" "b", u"ab"},             // stray continuation bytes
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800" "b"), "ab");  // lone high surrogate
  EXPECT_EQ(Utf16ToUtf8(u"a\xDC00"), "a");       // lone low surrogate
  // A byte order mark and U+FFFE are characters like any other.
  EXPECT_EQ(Utf16ToUtf8(u"\xFEFF" "x\xFFFE"), "\xEF\xBB\xBF" "x\xEF\xBF\xBE");
  EXPECT_EQ(Utf8ToUtf16("\xEF\xBB\xBF" "x\xEF\xBF\xBE"), u"\xFEFF" "x\xFFFE");
}

// Random text of every kind of character, and random bytes and units.
TEST(CodePage, RandomTextMatchesTheSystemConverter) {
  std::mt19937 rng(20261214);
  const char32_t ranges[][2] = {{0x01, 0x7F},     {0x80, 0x7FF},       {0x800, 0xD7FF}, {0xE000, 0xFFFF},
                                {0x10000, 0x1FFFF}, {0x100000, 0x10FFFF}, {0x400, 0x4FF},  {0xFEFE, 0xFFFF}};
  for (int round = 0; round < 2000; ++round) {
    std::u32string cps;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) {
      const auto& r = ranges[rng() % std::size(ranges)];
      cps.push_back(static_cast<char32_t>(r[0] + rng() % (r[1] - r[0] + 1)));
    }
    std::u16string u16;
    for (char32_t cp : cps) {
      if (cp >= 0x10000) {
        u16.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        u16.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        u16.push_back(static_cast<char16_t>(cp));
      }
    }
    CheckUtf16(u16);
    if (const auto utf8 = Iconv("UTF-8", "UTF-16LE", Bytes(u16))) CheckUtf8(*utf8);

    std::string bytes(rng() % 10, '\0');
    for (char& b : bytes) b = static_cast<char>(rng() % 4 == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80);
    CheckUtf8(bytes);
    std::u16string units(rng() % 6, u'\0');
    for (char16_t& u : units) u = static_cast<char16_t>(rng() % 3 == 0 ? 0xD800 + rng() % 0x800 : rng() % 0x10000);
    CheckUtf16(units);
  }
}

}  // namespace

// Only Latin and Cyrillic letters change case; every other character, ASCII
// or not, and an embedded NUL stay as they are.
TEST(CodePage, CaseMappingOfAsciiAndMixedText) {
  struct Case {
    std::string text, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Shift_ID as_type INTEGER", "shift_id as_type integer", "SHIFT_ID AS_TYPE INTEGER"},
      {"@[`{ AZ az 09", "@[`{ az az 09", "@[`{ AZ AZ 09"},
      {std::string("a\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
      {"Value Ёж ёЖ", "value ёж ёж", "VALUE ЁЖ ЁЖ"},
      {"Tab\t\r\nEnd\x7F", "tab\t\r\nend\x7F", "TAB\t\r\nEND\x7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LowerCase(c.text), c.lower) << c.text;
    EXPECT_EQ(UpperCase(c.text), c.upper) << c.text;
  }
  for (int ch = 0; ch < 0x80; ++ch) {
    const std::string one(1, static_cast<char>(ch));
    const bool upper_letter = ch >= 'A' && ch <= 'Z', lower_letter = ch >= 'a' && ch <= 'z';
    EXPECT_EQ(LowerCase(one), std::string(1, static_cast<char>(upper_letter ? ch + 32 : ch))) << ch;
    EXPECT_EQ(UpperCase(one), std::string(1, static_cast<char>(lower_letter ? ch - 32 : ch))) << ch;
  }
}
