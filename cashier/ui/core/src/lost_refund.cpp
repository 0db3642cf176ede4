/*
 * Settles card refunds whose terminal outcome is unknown. The journal's connector answer is used
 * when one exists; otherwise the cashier is asked for the amount the terminal gave back. A
 * positive amount settles the refund as made with the stored sale codes. Zero settles it as not
 * made, and the journal may still report money given. The helpers below build the messages shown
 * afterwards.
 */
#include "ui_core/lost_refund.h"

#include "operations/ui_services.h"
#include "ui_core/card_journal.h"
#include "ui_core/pay_actions.h"

namespace tp {

// Returns the confirmed amount, or nothing when the UI is absent, the cashier cancels, enters a
// negative sum, or closes the confirmation other than with Yes or No.
std::optional<Money> AskRefundAmount(const TCardOp& Refund, bool Made, const std::string& Caption) {
  IUIServices* ui = UIServices();
  if (!ui) return std::nullopt;
  const std::string text =
      "Возврат по карте на сумму " + Refund.Amount.ToString(2) + " от " + Refund.DateBegin +
      (Made ? "\r\nУкажите сумму, которую терминал вернул на карту, по журналу или чеку терминала"
            : "\r\nЕсли в журнале терминала есть возврат по карте этого платежа на другую сумму, укажите её по "
              "журналу или чеку терминала.\r\nЕсли возврата нет, укажите 0.00");
  // The suggested value is the full refund when the terminal reported it done, otherwise 0.00.
  const Money offered = Made ? Refund.Amount : Money();
  for (;;) {
    const std::optional<Money> told = ui->AskAmount(text, Caption, offered);
    if (!told || *told < Money()) return std::nullopt;
    // Accepting the suggestion needs no confirmation. Any other figure is asked again in a Yes/No
    // box.
    if (*told == offered) return told;
    // Any other amount, less or more, is kept only once confirmed naming
    // both: a typo would be booked.
    const std::string head = *told == Refund.Amount
                                 ? "Возврат по карте от " + Refund.DateBegin +
                                       " отмечен как не выполненный, но указана вся его сумма " + told->ToString(2)
                                 : "Указана сумма возврата " + told->ToString(2) +
                                       (*told > Refund.Amount ? " больше суммы возврата " : " меньше суммы возврата ") +
                                       Refund.Amount.ToString(2) + " от " + Refund.DateBegin;
    const int answer = ui->Notify(
        head + "\r\nТерминал вернул на карту " + told->ToString(2) + " из " + Refund.Amount.ToString(2) + "?", Caption,
        kMbYesNo | kMbIconQuestion);
    if (answer == kIdYes) return told;
    // No brings back the amount prompt with the same suggestion.
    if (answer != kIdNo) return std::nullopt;
  }
}

bool SettleCashierRefund(TCardJournal& Journal, std::int64_t OpId, const std::string& Id, const std::string& Receipt,
                         const std::string& Hint, bool AnotherWay, std::optional<Money> Told, Money* Given) {
  // The sale's stored code pair is looked up by its id, receipt and hint and passed through to the
  // journal.
  const auto codes = StoredSaleCodes(Journal.Folder(), Id, Receipt, Hint);
  return Journal.SettleRefundMade(OpId, AnotherWay, codes.first, codes.second, Told, Given);
}

TLostRefundSettle SettleLostRefund(TCardJournal& Journal, const TCardOp& Refund, const std::string& Id,
                                   const std::string& Receipt, const std::string& Hint,
                                   const std::function<std::optional<Money>()>& Ask, Money* Given,
                                   std::optional<Money>* Told) {
  Money got;
  // Outputs are reset first, so every early return leaves *Given at zero and *Told empty.
  if (Given) *Given = Money();
  if (Told) Told->reset();
  bool read = true;
  const std::optional<Money> by_row = Journal.ConnectorsAnswer(Refund.Id, &read);
  // A failed journal read stops at once, before the cashier is asked anything.
  if (!read) return TLostRefundSettle::ReadFailed;
  std::optional<Money> told;
  if (!by_row) {
    told = Ask ? Ask() : std::nullopt;
    if (Told) *Told = told;
    if (!told) return TLostRefundSettle::Unanswered;
  }
  // Either the row's answer or a positive cashier amount settles the refund as made. The cashier's
  // figure is passed only when the row had none. Zero falls through to not made.
  if (by_row || *told > Money()) {
    if (!SettleCashierRefund(Journal, Refund.Id, Id, Receipt, Hint, false, by_row ? std::nullopt : told, &got))
      return TLostRefundSettle::WriteFailed;
    if (Given) *Given = got;
    return by_row ? TLostRefundSettle::ByRow : TLostRefundSettle::ByCashier;
  }
  if (!Journal.SettleRefundNotMade(Refund.Id, &got)) return TLostRefundSettle::WriteFailed;
  if (Given) *Given = got;
  // Overruled reports that the journal still credited money to a refund the cashier marked as not
  // made.
  return got > Money() ? TLostRefundSettle::Overruled : TLostRefundSettle::NotMade;
}

std::string RefundGivenText(Money Got, Money Asked, const std::string& By, const std::string& Then) {
  // Amounts are compared to decide between the partial and full wording. By is added in
  // parentheses and Then on a new line, each only when non-empty.
  return (Got != Asked
              ? "Терминал выполнил возврат по карте на сумму " + Got.ToString(2) + " вместо " + Asked.ToString(2)
              : "Возврат по карте на сумму " + Got.ToString(2) + " выполнен терминалом") +
         (By.empty() ? std::string() : " (" + By + ")") + (Then.empty() ? std::string() : "\r\n" + Then);
}

std::string GivenToCustomerText(Money Given, Money Of) {
  return "Покупателю возвращено по карте " + Given.ToString(2) + " из " + Of.ToString(2);
}

}  // namespace tp
