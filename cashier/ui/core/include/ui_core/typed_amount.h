#pragma once
// The one reader of money a cashier types: the amount question, the
// received sum, cash in and out and the card menu's amount all read their
// text here, whatever the locale.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/money.h"

namespace tp {

// Why a text is not an amount.
enum class TAmountFault {
  None,
  Empty,      // nothing but blanks
  NotAmount,  // letters, signs, a lone mark, two marks, a blank beside a mark
  Negative,   // "-" before an amount
  Decimals,   // more than two decimals
  TooLarge,   // beyond what an amount holds
};

struct TTypedAmount {
  // Set exactly when Fault is None.
  std::optional<Money> Amount;
  TAmountFault Fault = TAmountFault::Empty;
  // The text as read: digits and at most one "."; set unless Fault is
  // NotAmount or Negative.
  std::string Text;
};

// Digits with at most one decimal mark, "." or "," alike, and at most two
// decimals ("12.", ".5" read as 12.00 and 0.50), at most twelve whole
// digits. White space around the text is dropped, and so are spaces that
// group the whole part's thousands (a pasted "1 536,66", with plain,
// no-break or thin spaces; "10 50" does not read). Nothing else reads: no
// sign, no letter, no second mark, no line break inside, no rounding.
TTypedAmount ReadTypedAmount(std::string_view Text);

// The reason for a refusal, for the cashier: "Неверно указана сумма: ...".
std::string TypedAmountFaultText(TAmountFault Fault);

}  // namespace tp
