/*
 * Checks the conversion of amounts to Russian words: CurrencyToWords on parsed Money, which gives
 * roubles in words followed by kopecks in digits, and the lower-level NumberToWords, ConvertToText
 * and WordForm. The cases pin down rounding, plural forms, the dropped sign and which results end
 * in a trailing blank.
 */
#include <gtest/gtest.h>

#include "report/num2text.h"

namespace tp {
namespace {

// The blanks between the rouble noun and the kopecks are counted apart, so a
// lost or added one shows as such.
TEST(Num2Text, CurrencyToWords) {
  struct Case {
    const char* amount;
    const char* roubles;
    // One blank where the rouble count ends in three zeros and is not zero (1000, 2000, 5000000),
    // and two otherwise, as with 1001 and 0.
    int blanks;
    const char* kopecks;
  } cases[] = {
      {"0.00", "Ноль рублей", 2, "00 копеек"},
      {"0.05", "Ноль рублей", 2, "5 копеек"},
      {"0.125", "Ноль рублей", 2, "12 копеек"},  // half to even
      {"0.135", "Ноль рублей", 2, "14 копеек"},
      {"1.00", "Один рубль", 2, "00 копеек"},
      {"2.01", "Два рубля", 2, "1 копейка"},
      {"21.22", "Двадцать один рубль", 2, "22 копейки"},
      {"111.11", "Сто одиннадцать рублей", 2, "11 копеек"},
      {"11.11", "Одиннадцать рублей", 2, "11 копеек"},
      {"123.45", "Сто двадцать три рубля", 2, "45 копеек"},
      {"1000.00", "Одна тысяча рублей", 1, "00 копеек"},
      {"2000.50", "Две тысячи рублей", 1, "50 копеек"},
      {"5000000.00", "Пять миллионов рублей", 1, "00 копеек"},
      {"1000001.00", "Один миллион один рубль", 2, "00 копеек"},
      {"2000000000.00", "Два миллиарда рублей", 1, "00 копеек"},
      {"-5.25", "Пять рублей", 2, "25 копеек"},
      {"0.995", "Один рубль", 2, "00 копеек"},  // rounded before the split
      {"1.9999", "Два рубля", 2, "00 копеек"},
      {"1000000000000", "Один триллион рублей", 1, "00 копеек"},
      {"3012000000000.14", "Три триллиона двенадцать миллиардов рублей", 1, "14 копеек"},
      {"512.21", "Пятьсот двенадцать рублей", 2, "21 копейка"},
      {"44.44", "Сорок четыре рубля", 2, "44 копейки"},
      {"90.00", "Девяносто рублей", 2, "00 копеек"},
      {"1001.00", "Одна тысяча один рубль", 2, "00 копеек"},
  };
  for (const auto& c : cases) {
    bool ok = false;
    // Parse reports success through ok, and the ASSERT ends the test on an amount it cannot read.
    const Money m = Money::Parse(c.amount, &ok);
    ASSERT_TRUE(ok) << c.amount;
    // Kopecks are rounded half to even before the split: 0.125 gives 12 and 0.135 gives 14, while
    // 0.995 carries into 1 rouble 00 kopecks. The sign of -5.25 is lost.
    EXPECT_EQ(CurrencyToWords(m), std::string(c.roubles) + std::string(c.blanks, ' ') + c.kopecks) << c.amount;
  }
}

TEST(Num2Text, NumberToWordsOptions) {
  // With no flags, zero gives an empty string; nwZero asks for the word instead.
  EXPECT_EQ(NumberToWords(kWordRouble, 0, 0), "");
  EXPECT_EQ(NumberToWords(kWordRouble, nwZero, 0), "ноль рублей");
  // nwDigits writes the count in digits with no trailing blank, while a result built from words
  // ends in one.
  EXPECT_EQ(NumberToWords(kWordKopeck, nwDigits, 21), "21 копейка");
  EXPECT_EQ(NumberToWords(kWordKopeck, nwDigits | nwMinus, -3), "-3 копейки");
  EXPECT_EQ(NumberToWords(kWordRouble, nwMinus, -2), "минус два рубля ");
  EXPECT_EQ(NumberToWords(kWordRouble, nwPlus, 1), "плюс один рубль ");
  // Without nwMinus, a negative count is written as its magnitude.
  EXPECT_EQ(NumberToWords(kWordRouble, 0, -2), "два рубля ");  // sign not asked for
  EXPECT_EQ(NumberToWords(kWordKopeck, 0, 2), "две копейки ");
  EXPECT_EQ(NumberToWords(kWordThousand, 0, 1), "одна тысяча ");
  // A whole thousand gets no blank after the noun, unlike 319 below.
  EXPECT_EQ(NumberToWords(kWordRouble, 0, 1000), "одна тысяча рублей");
  EXPECT_EQ(ConvertToText(kWordRouble, 0), "");
  EXPECT_EQ(ConvertToText(kWordRouble, 319), "триста девятнадцать рублей ");
  // The noun's form follows the count: 111 ends in 11 and takes рублей, 101 ends in 1 and takes
  // рубль, and 1004 ends in 4 and takes рубля.
  EXPECT_EQ(WordForm(kWordRouble, 111), "рублей");
  EXPECT_EQ(WordForm(kWordRouble, 101), "рубль");
  EXPECT_EQ(WordForm(kWordRouble, 1004), "рубля");
}

}  // namespace
}  // namespace tp
