#include "platform/paths.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

using namespace tp::platform;

TEST(Paths, ExpandResolvesDotsAndSeparators) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"/opt/app/../UserData/", "/opt/UserData/"},
      {"\\opt\\app\\..\\Site\\index.html", "/opt/Site/index.html"},
      {"/a/./b//c", "/a/b/c"},
      {"/../..", "/"},
  };
  for (auto& c : cases) EXPECT_EQ(ExpandPath(c.in), c.out) << c.in;
  EXPECT_EQ(ExpandPath("rel/x").front(), '/');
}

TEST(Paths, InsideTests) {
  EXPECT_TRUE(IsPathInside("/data/db", "/data/db/a.db"));
  EXPECT_TRUE(IsPathInside("/data/db/", "/data/db"));
  EXPECT_FALSE(IsPathInside("/data/db", "/data/db2/a.db"));
  EXPECT_FALSE(IsPathInside("/data/db", "/data/db/../x.db"));
}

TEST(CodePage, AnsiRoundTripAndSubstitution) {
  EXPECT_EQ(Utf8ToAnsi("Привет"), "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(AnsiToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
  EXPECT_EQ(Utf8ToAnsi("a\xE2\x82\xAC" "b"), "a\x88" "b");  // the euro sign exists in CP1251
  EXPECT_EQ(Utf8ToAnsi("a\xE4\xB8\xAD" "b"), "a?b");        // a Chinese character does not
  EXPECT_EQ(Utf8ToOem("Да"), "\x84\xA0");
  EXPECT_EQ(UpperCase("касса Ёж"), "КАССА ЁЖ");
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("Чек №1 😀")), "Чек №1 😀");
}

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
