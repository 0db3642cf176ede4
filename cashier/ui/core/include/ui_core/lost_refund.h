#pragma once
// The card refunds of a cancel sent without a definite answer, settled from
// the connector's row or the cashier's reading of the terminal's journal:
// in the repeat of the cancel and in the window of unfinished payments
// alike. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/money.h"

namespace tp {

class TCardJournal;
struct TCardOp;

// The amount a card refund sent without a definite answer gave back, as
// the cashier reads it in the terminal's journal or slip: asked after the
// cashier's "made" (the amount asked offered) or "not made" (0.00 offered:
// a refund of the payment may stand in the journal for another amount).
// An amount other than the one offered is kept only once the cashier
// confirms it, both amounts named ("No" asks again). Zero: nothing given
// back. Nothing when the cashier gave no amount.
std::optional<Money> AskRefundAmount(const TCardOp& Refund, bool Made, const std::string& Caption);

// The cashier's answer that the card refund OpId of the payment (id,
// receipt) was made (with AnotherWay: made another way after the terminal
// refused it), kept with its row in the card operations file
// (TCardJournal::SettleRefundMade), the sale's codes taken from the
// payment's parameters (looked for from Hint, FindPaymentFiles); Told, the
// amount the cashier read in the terminal's journal, *Given what the refund
// counts as given back. False (Journal.LastError) when the refund does not
// take the answer: nothing is written then.
bool SettleCashierRefund(TCardJournal& Journal, std::int64_t OpId, const std::string& Id, const std::string& Receipt,
                         const std::string& Hint, bool AnotherWay = false, std::optional<Money> Told = std::nullopt,
                         Money* Given = nullptr);

// How a card refund sent without a definite answer was settled.
enum class TLostRefundSettle {
  ByRow,        // the connector's row in the refund's window answered; kept with it
  ByCashier,    // kept with a row of the amount the cashier read (more than 0.00)
  NotMade,      // the cashier read none and no row stands: left for the caller to settle not made
  Overruled,    // the cashier read none, a row found by then was kept instead
  Unanswered,   // the cashier gave no amount: nothing kept
  ReadFailed,   // the card operations file was not read: nothing kept
  WriteFailed,  // the answer was not kept (Journal.LastError)
};

// Settles the card refund Refund (sent, no definite answer) of the payment
// (id, receipt): the connector's row in its window is the terminal's
// answer, whatever it gave back; without one Ask gives the amount the
// cashier reads in the terminal's journal, kept with a row of that amount
// (SettleCashierRefund), or 0.00, the refund then not made unless a row
// written meanwhile overrules it (TCardJournal::SettleRefundNotMade).
// *Given what the refund counts as given back, *Told the cashier's amount.
TLostRefundSettle SettleLostRefund(TCardJournal& Journal, const TCardOp& Refund, const std::string& Id,
                                   const std::string& Receipt, const std::string& Hint,
                                   const std::function<std::optional<Money>()>& Ask, Money* Given,
                                   std::optional<Money>* Told = nullptr);

// What the cashier is told of a card refund that gave back another amount
// than asked ("Терминал выполнил возврат по карте на сумму Got вместо
// Asked"), or whose whole amount a row proved given after the cashier read
// none ("Возврат по карте на сумму Got выполнен терминалом"): By, how it is
// known, in brackets when given; Then, what follows, on a line of its own
// when given.
std::string RefundGivenText(Money Got, Money Asked, const std::string& By, const std::string& Then);
// "Покупателю возвращено по карте Given из Of": the card refunds of a
// payment in all.
std::string GivenToCustomerText(Money Given, Money Of);

}  // namespace tp
