#include "platform/codepage.h"

#include <gtest/gtest.h>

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
