/*
 * Runs ReadTypedAmount over a table of typed strings. Each case gives the expected fault, the text
 * as the reader normalised it, and the amount when the text is accepted; the amount is compared
 * through Money::Parse, so "10.5" must equal 10.50. A second test checks TypedAmountFaultText: no
 * fault gives an empty text, empty input gives its own fixed text, and every other refusal shares
 * one prefix.
 */
#include "ui_core/typed_amount.h"

#include <gtest/gtest.h>

namespace tp {
namespace {

// Money a cashier types: "." and "," alike, blanks around the text and
// between groups of thousands dropped, at most two decimals; anything else is refused
// with its reason, never read as another amount.
TEST(TypedAmount, ReadsDigitsWithOneMarkAndTwoDecimalsOrSaysWhyNot) {
  using F = TAmountFault;
  struct Case {
    const char* text;
    const char* amount;  // nullptr: refused
    F fault;
    // The read text stays filled for Decimals and TooLarge, where the digits were read and then
    // rejected. It is empty for Empty, NotAmount and Negative. Example: "1 536 000,5" reads as
    // "1536000.5" and gives 1536000.50; "1.234" reads as "1.234" and is refused for its third
    // decimal.
    const char* read;  // the text as read
  } cases[] = {
      {"10.50", "10.50", F::None, "10.50"},
      {"10,50", "10.50", F::None, "10.50"},
      {"0.99", "0.99", F::None, "0.99"},
      {"10.5", "10.50", F::None, "10.5"},
      {"1536.66", "1536.66", F::None, "1536.66"},
      {"1 536.66", "1536.66", F::None, "1536.66"},
      {"1 536 000,5", "1536000.50", F::None, "1536000.5"},
      {"1\u00a0536,66", "1536.66", F::None, "1536.66"},  // no-break space
      {"1\u202f536,66", "1536.66", F::None, "1536.66"},  // narrow no-break space
      {"1\u2009536,66", "1536.66", F::None, "1536.66"},  // thin space
      {" \t12,50 ", "12.50", F::None, "12.50"},
      {"\u00a012", "12.00", F::None, "12"},
      {"0", "0.00", F::None, "0"},
      {"007", "7.00", F::None, "007"},
      {"12.", "12.00", F::None, "12."},
      {",5", "0.50", F::None, ".5"},
      {"", nullptr, F::Empty, ""},
      {"  ", nullptr, F::Empty, ""},
      {"abc", nullptr, F::NotAmount, ""},
      {"12a", nullptr, F::NotAmount, ""},
      {"1e3", nullptr, F::NotAmount, ""},
      {"-", nullptr, F::NotAmount, ""},
      {".", nullptr, F::NotAmount, ""},
      {",", nullptr, F::NotAmount, ""},
      {"+5", nullptr, F::NotAmount, ""},
      {"--5", nullptr, F::NotAmount, ""},
      {"- 5", nullptr, F::NotAmount, ""},
      {"1.2.3", nullptr, F::NotAmount, ""},
      {"10,5.0", nullptr, F::NotAmount, ""},
      {"12 .5", nullptr, F::NotAmount, ""},
      {"12. 5", nullptr, F::NotAmount, ""},
      {"12\n5", nullptr, F::NotAmount, ""},
      {"12\t5", nullptr, F::NotAmount, ""},
      {"12,50\r\n", "12.50", F::None, "12.50"},
      {"12¢", nullptr, F::NotAmount, ""},
      {"-5", nullptr, F::Negative, ""},
      {"-0", nullptr, F::Negative, ""},
      {"-1.234", nullptr, F::Negative, ""},
      {"1.234", nullptr, F::Decimals, "1.234"},
      {"0.001", nullptr, F::Decimals, "0.001"},
      {"1.2300", nullptr, F::Decimals, "1.2300"},
      {"2000000000000000000", nullptr, F::TooLarge, "2000000000000000000"},
      {"922337203685477.58", nullptr, F::TooLarge, "922337203685477.58"},
      {"999999999999.99", "999999999999.99", F::None, "999999999999.99"},
      {"1000000000000", nullptr, F::TooLarge, "1000000000000"},
      // Spaces group thousands only: a space typed amid the digits is no group.
      {"12 000 000", "12000000.00", F::None, "12000000"},
      {"10 50", nullptr, F::NotAmount, ""},
      {"1 5", nullptr, F::NotAmount, ""},
      {"1 5 3 6", nullptr, F::NotAmount, ""},
      {"1234 567", nullptr, F::NotAmount, ""},
      {"1 5360", nullptr, F::NotAmount, ""},
      {"1 536.6 6", nullptr, F::NotAmount, ""},
  };
  // The largest amount accepted is "999999999999.99", while "1000000000000" is refused as
  // TooLarge, so the bound lies between them. "-0" still counts as Negative.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TTypedAmount r = ReadTypedAmount(c.text);
    EXPECT_EQ(r.Fault, c.fault);
    EXPECT_EQ(r.Text, c.read);
    // This is ASSERT rather than EXPECT so that *r.Amount is never dereferenced when the presence
    // of an amount differs from the table.
    ASSERT_EQ(r.Amount.has_value(), c.amount != nullptr);
    if (c.amount) {
      EXPECT_EQ(*r.Amount, Money::Parse(c.amount));
    }
  }
}

TEST(TypedAmount, EveryRefusalSaysWhy) {
  EXPECT_EQ(TypedAmountFaultText(TAmountFault::None), "");
  EXPECT_EQ(TypedAmountFaultText(TAmountFault::Empty), "Не указана сумма");
  // rfind(prefix, 0) == 0 is a starts-with check, so each of the four faults may add its own
  // detail after the shared prefix.
  for (TAmountFault f :
       {TAmountFault::NotAmount, TAmountFault::Negative, TAmountFault::Decimals, TAmountFault::TooLarge})
    EXPECT_EQ(TypedAmountFaultText(f).rfind("Неверно указана сумма: ", 0), 0u);
}

}  // namespace
}  // namespace tp
