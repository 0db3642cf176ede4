/*
 * Checks ExpandPath and IsPathInside on absolute, relative and dotted paths, plus round trips and
 * substitution in the CP1251 and CP866 conversions and Cyrillic upper case.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

using namespace tp::platform;

TEST(Paths, ExpandResolvesDotsAndSeparators) {
  // Backslashes become slashes, "." and empty parts drop, ".." removes the part before it and
  // stops at the root, and a trailing slash stays.
  struct Case { const char* in; const char* out; } cases[] = {
      {"/opt/app/../UserData/", "/opt/UserData/"},
      {"\\opt\\app\\..\\Site\\index.html", "/opt/Site/index.html"},
      {"/a/./b//c", "/a/b/c"},
      {"/../..", "/"},
  };
  for (auto& c : cases) EXPECT_EQ(ExpandPath(c.in), c.out) << c.in;
  // A relative path comes back absolute; only its first character is checked.
  EXPECT_EQ(ExpandPath("rel/x").front(), '/');
}

TEST(Paths, InsideTests) {
  EXPECT_TRUE(IsPathInside("/data/db", "/data/db/a.db"));
  // A trailing slash on the folder is ignored, and the folder itself counts as inside.
  EXPECT_TRUE(IsPathInside("/data/db/", "/data/db"));
  // A shared name prefix is not enough: db2 is not inside db.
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
