/*
 * Tests Money, a fixed-point amount whose Raw value counts ten-thousandths, so Raw 10000 is one
 * unit and four decimals are exact. The cases cover parsing, formatting to a chosen number of
 * decimals, conversion to and from double and kopecks, checked arithmetic that throws on overflow
 * or bad operands, and texts that ignore the process locale. Each path has its own rounding rule:
 * half to even for parsing, doubles and division, the binary value of the double for formatting,
 * and half away from zero for kopecks.
 */
#include "foundation/money.h"

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/json_writer.h"

namespace tp {

// Lets gtest print a Money in failure messages as its raw count over 10000.
void PrintTo(const Money& m, std::ostream* os) { *os << m.Raw() << "/10000"; }

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Money, Parse) {
  // Accepted: '.' or ',' as the point, a leading sign, surrounding blanks, and a missing integer
  // or fraction part. Past four decimals the digits round half to even: 0.00015 is 1.5 raw and
  // gives 2, 0.00025 is 2.5 and also gives 2, and 0.000250001 is above the tie and gives 3.
  // Grouping, exponents, a detached or doubled sign and out-of-range values fail.
  const struct {
    const char* text;
    bool ok;
    std::int64_t raw;
  } cases[] = {
      {"0", true, 0},
      {"1", true, 10000},
      {"1.5", true, 15000},
      {"1,5", true, 15000},
      {"-1.25", true, -12500},
      {"+3", true, 30000},
      {" 7.1\t", true, 71000},
      {".5", true, 5000},
      {"5.", true, 50000},
      {"-0", true, 0},
      {"0012.3400", true, 123400},
      // Beyond four decimals: half to even on the decimal digits.
      {"0.00005", true, 0},
      {"0.00015", true, 2},
      {"0.00025", true, 2},
      {"0.000250001", true, 3},
      {"0.00014999", true, 1},
      {"-0.00015", true, -2},
      {"1.99999", true, 20000},
      {"922337203685477.5807", true, kMax},
      {"-922337203685477.5808", true, kMin},
      {"922337203685477.58075", false, 0},  // a tie on odd kMax rounds up, out of range
      {"922337203685477.5808", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"  ", false, 0},
      {"-", false, 0},
      {".", false, 0},
      {"1.2.3", false, 0},
      {"1,234.5", false, 0},
      {"12a", false, 0},
      {"1e3", false, 0},
      {"- 1", false, 0},
      {"--1", false, 0},
      {"1 000", false, 0},
  };
  for (const auto& c : cases) {
    // ok starts opposite to the expected result, so a Parse that leaves it unset fails the check.
    // A failed parse must also give raw 0.
    bool ok = !c.ok;
    const Money m = Money::Parse(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(m.Raw(), c.raw) << c.text;
  }
}

TEST(Money, ToStringRoundsLikeRoundTo2) {
  // ToString rounds the amount as a double, so a decimal tie goes whichever way its binary value
  // lies: 2.675 is stored just below and gives 2.67. A count above four still shows four decimals
  // (1.2345 with 9), a negative count shows none, and a result that rounds to zero has no minus
  // sign.
  const struct {
    const char* amount;
    int decimals;
    const char* text;
  } cases[] = {
      // The RoundTo2 table: ties go the way the double lies.
      {"0.125", 2, "0.12"},
      {"-0.125", 2, "-0.12"},
      {"0.135", 2, "0.14"},
      {"0.145", 2, "0.14"},
      {"2.675", 2, "2.67"},
      {"0.025", 2, "0.03"},
      {"1.005", 2, "1.00"},
      {"99.995", 2, "100.00"},
      {"-0.005", 2, "-0.01"},  // double 0.00500000000000000010...
      // Not ties.
      {"0.1249", 2, "0.12"},
      {"0.1251", 2, "0.13"},
      {"-2.6751", 2, "-2.68"},
      {"-0.0001", 2, "0.00"},  // no negative zero
      {"0", 2, "0.00"},
      {"1234.5", 2, "1234.50"},
      {"7", 2, "7.00"},
      // Other widths.
      {"1.2345", 4, "1.2345"},
      {"-0.0001", 4, "-0.0001"},
      {"2.5", 0, "2"},
      {"3.5", 0, "4"},
      {"-2.5", 0, "-2"},
      {"0.0005", 3, "0.001"},  // double 0.000500000000000000010...
      {"1.25", 1, "1.2"},
      {"1.05", 1, "1.1"},  // double 1.0500000000000000444
      {"1.2345", 9, "1.2345"},
      {"1.2345", -1, "1"},
  };
  for (const auto& c : cases) {
    bool ok = false;
    const Money m = Money::Parse(c.amount, &ok);
    ASSERT_TRUE(ok) << c.amount;
    EXPECT_EQ(m.ToString(c.decimals), c.text) << c.amount << " to " << c.decimals;
  }
  // kMin prints exactly with four decimals. FormatAmount gives the same text as ToString() with no
  // argument, with two decimals, as raw 26750 giving "2.67" shows.
  EXPECT_EQ(Money::FromRaw(kMin).ToString(4), "-922337203685477.5808");
  EXPECT_EQ(Money::FromRaw(kMax).ToString(2), "922337203685477.58");
  EXPECT_EQ(Money::FromRaw(kMax).ToString(), FormatAmount(Money::FromRaw(kMax)));
  EXPECT_EQ(FormatAmount(Money::FromRaw(26750)), "2.67");
}

TEST(Money, FromDoubleRoundsTheExactValueTiesToEven) {
  // FromDouble rounds the exact binary value times 10000, ties to even: 0.03125 is exactly 312.5
  // raw and gives 312, and 0.09375 is 937.5 and gives 938.
  const struct {
    double value;
    std::int64_t raw;
  } cases[] = {
      {0.1, 1000},
      {2.675, 26750},   // 26749.9999999999982
      {0.00005, 1},     // 0.50000000000000002: above the tie
      {0.00015, 1},     // 1.4999999999999999: below the tie
      {0.03125, 312},   // exactly 312.5
      {0.09375, 938},   // exactly 937.5
      {-0.03125, -312},
      {-0.09375, -938},
      {-1.5, -15000},
      {922337203685477.5, 9223372036854775000},
  };
  for (const auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(Money::FromDouble(c.value, &ok).Raw(), c.raw) << c.value;
    EXPECT_TRUE(ok) << c.value;
  }
  // NaN, infinity and ±1e15, whose raw value of 1e19 is past the int64 range, give 0 with ok
  // false.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e15, -1e15}) {
    bool ok = true;
    EXPECT_EQ(Money::FromDouble(bad, &ok).Raw(), 0) << bad;
    EXPECT_FALSE(ok) << bad;
  }
  for (std::int64_t raw : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{26750},
                           std::int64_t{123456789012345}, std::int64_t{-99999999}}) {
    EXPECT_EQ(Money::FromDouble(Money::FromRaw(raw).ToDouble()).Raw(), raw);
  }
}

TEST(Money, Arithmetic) {
  // a is raw 105000, and b is raw 1, the smallest step.
  const Money a = Money::Parse("10.50");
  const Money b = Money::Parse("0.0001");
  EXPECT_EQ((a + b).Raw(), 105001);
  EXPECT_EQ((b - a).Raw(), -104999);
  EXPECT_EQ((-a).Raw(), -105000);
  Money c = a;
  c += a;
  c -= b;
  EXPECT_EQ(c.Raw(), 209999);
  EXPECT_EQ((a * 3).Raw(), 315000);
  EXPECT_EQ((a * -2L).Raw(), -210000);
  EXPECT_EQ(Money::FromUnits(-12).Raw(), -120000);

  // Integer division rounds half to even: 3/2 is 1.5 and gives 2, 5/2 is 2.5 and also gives 2, 1/2
  // gives 0, and 20000/3 is 6666.67 and gives 6667.
  const struct {
    std::int64_t raw, n, quotient;
  } divisions[] = {
      {1, 2, 0},  {3, 2, 2},  {5, 2, 2}, {-3, 2, -2}, {3, -2, -2}, {-5, -2, 2},
      {10000, 3, 3333}, {20000, 3, 6667}, {-20000, 3, -6667}, {kMin, 1, kMin},
  };
  for (const auto& d : divisions) {
    EXPECT_EQ((Money::FromRaw(d.raw) / d.n).Raw(), d.quotient) << d.raw << " / " << d.n;
  }

  // By a double: the product rounded to four decimals, ties to even.
  EXPECT_EQ((Money::FromRaw(1) * 0.5).Raw(), 0);
  EXPECT_EQ((Money::FromRaw(3) * 0.5).Raw(), 2);
  EXPECT_EQ((Money::FromRaw(-3) * 0.5).Raw(), -2);
  // Raw 1000000 × 0.015 = 15000 exactly.
  EXPECT_EQ((Money::Parse("100") * 0.015).Raw(), 15000);  // 1.5 % of 100
  EXPECT_EQ((Money::Parse("10") / 3.0).Raw(), 33333);
  EXPECT_EQ((Money::Parse("10") / 0.5).Raw(), 200000);

  EXPECT_LT(b, a);
  EXPECT_GT(a, -a);
  EXPECT_EQ(Money::Parse("1,50"), Money::Parse("1.5"));
  EXPECT_NE(a, b);
}

// Any result past the int64 raw range throws overflow_error, including -kMin and kMin / -1.
// FromUnits overflows at kMax/1000 because it multiplies by 10000. Division by zero and NaN
// operands throw domain_error.
TEST(Money, ArithmeticFailuresThrow) {
  const Money max = Money::FromRaw(kMax);
  const Money min = Money::FromRaw(kMin);
  const Money one = Money::FromRaw(1);
  EXPECT_THROW(max + one, std::overflow_error);
  EXPECT_THROW(min - one, std::overflow_error);
  EXPECT_THROW(-min, std::overflow_error);
  EXPECT_THROW(max * 2, std::overflow_error);
  EXPECT_THROW(max * 2.0, std::overflow_error);
  EXPECT_THROW(min / -1, std::overflow_error);
  EXPECT_THROW(one * std::numeric_limits<std::uint64_t>::max(), std::overflow_error);
  EXPECT_THROW(Money::FromUnits(kMax / 1000), std::overflow_error);
  EXPECT_THROW(one / 0, std::domain_error);
  EXPECT_THROW(one / 0.0, std::domain_error);
  EXPECT_THROW(one * std::nan(""), std::domain_error);
  EXPECT_THROW(one / std::nan(""), std::domain_error);
}

// One kopeck is 100 raw, so FromKopecks is exact, and any kopeck count whose raw value would pass
// the int64 range throws.
TEST(Money, Kopecks) {
  // Both ways where the amount has whole kopecks.
  const struct {
    std::int64_t kopecks;
    std::int64_t raw;
  } exact[] = {
      {0, 0},
      {1, 100},
      {-1, -100},
      {1234, 123400},
      {-1234, -123400},
      {kMax / 100, kMax - kMax % 100},
      {kMin / 100, kMin - kMin % 100},
  };
  for (const auto& c : exact) {
    EXPECT_EQ(Money::FromKopecks(c.kopecks).Raw(), c.raw) << c.kopecks;
    EXPECT_EQ(Money::FromRaw(c.raw).Kopecks(), c.kopecks) << c.raw;
  }
  // A part below a kopeck: half away from zero.
  const struct {
    std::int64_t raw;
    std::int64_t kopecks;
  } rounded[] = {
      {49, 0},   {50, 1},   {51, 1},    {149, 1},      {150, 2},           {9999, 100},        {-49, 0},
      {-50, -1}, {-51, -1}, {-150, -2}, {-9999, -100}, {kMax, kMax / 100}, {kMin, kMin / 100},
  };
  // Raw 50 is half a kopeck and goes away from zero to 1 or -1, unlike the half-to-even division.
  // kMax and kMin leave 7 and -8 raw below a kopeck, so they round to kMax/100 and kMin/100.
  for (const auto& c : rounded) EXPECT_EQ(Money::FromRaw(c.raw).Kopecks(), c.kopecks) << c.raw;
  for (const std::int64_t out : {kMax / 100 + 1, kMin / 100 - 1, kMax, kMin})
    EXPECT_THROW(Money::FromKopecks(out), std::overflow_error) << out;
}

// Two-decimal amounts give the kopecks the rounded double of the amount gave.
TEST(Money, KopecksOfTwoDecimalAmountsAgreeWithTheRoundedDouble) {
  // Every amount from -2000.00 to 2000.00 in kopeck steps must give the same kopecks as rounding
  // its double times 100. Some large two-decimal texts are checked the same way and must also come
  // back unchanged through FromKopecks.
  for (std::int64_t k = -200000; k <= 200000; ++k) {
    const Money m = Money::FromKopecks(k);
    ASSERT_EQ(m.Kopecks(), std::llround(m.ToDouble() * 100.0)) << k;
  }
  for (const char* text : {"999999999999.99", "-999999999999.99", "0.07", "1536.66", "10000000.01"}) {
    const Money m = Money::Parse(text);
    EXPECT_EQ(m.Kopecks(), std::llround(m.ToDouble() * 100.0)) << text;
    EXPECT_EQ(Money::FromKopecks(m.Kopecks()), m) << text;
  }
}

// A numeric punctuation with "," as the decimal point, as a Russian locale has.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

// Switches the C++ global locale to a comma decimal point, and the C LC_NUMERIC locale too when
// one of the listed locales is installed. It then parses, formats and writes JSON. Both locales
// are restored before the checks run.
TEST(Money, TextsIgnoreTheProcessLocale) {
  const std::locale saved_global;
  std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  const std::string saved_c = std::setlocale(LC_NUMERIC, nullptr);
  for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8", "ru_RU.utf8", "de_DE.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
  }

  bool ok = false;
  const Money m = Money::Parse("1234.56", &ok);
  const std::string text = m.ToString();
  // The JSON text of the double must still use '.' as its decimal point.
  const std::string written = JsonWrite(nlohmann::json{{"sum", m.ToDouble()}}, JsonOrder::Name, true);

  std::setlocale(LC_NUMERIC, saved_c.c_str());
  std::locale::global(saved_global);

  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "1234.56");
  EXPECT_EQ(written, R"({"sum":1234.56})");
}

}  // namespace
}  // namespace tp
