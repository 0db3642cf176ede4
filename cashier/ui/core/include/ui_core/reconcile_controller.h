#pragma once
// The window of interrupted payments: what the check of their receipts
// found, every payment stored without a receipt, for the cashier to carry
// out or delete, and beside them the cancels not finished and the card
// refunds and emergency cancels whose outcome the terminal did not tell,
// for the cashier to answer. The window itself only shows what this gives.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui_core/pay_reconciler.h"

namespace tp {

class TReconcileController {
 public:
  explicit TReconcileController(TPayReconciler& Reconciler) : FReconciler(Reconciler) {}

  // Runs the check and reads the payments without a receipt.
  void Check();
  // The list after a check made elsewhere (before a queue run).
  void Show(const TPayReconciler::TOutcome& Outcome);
  // The list again without asking the register.
  void Reload();

  const TPayReconciler::TOutcome& Outcome() const { return FOutcome; }
  const std::vector<TUnfinishedPay>& Rows() const { return FRows; }
  // Something for the cashier: payments without a receipt, or a check that
  // could not be made.
  bool NeedsWindow() const { return !FRows.empty() || FOutcome.Waiting > 0; }
  // The check can be repeated while receipts wait for the register.
  bool CanRecheck() const { return FOutcome.Waiting > 0; }

  // The fresh login that must carry a permission (the answer "not printed"
  // and both answers about an emergency cancel need "delete_broken_pay",
  // both answers about a cancel asked of the server "cancel_pay"); without
  // it that answer is refused. The same answers given in place, in the
  // repeat of a cancel, ask the same rights.
  void SetCheckPermission(std::function<bool(const std::string&)> Check) { FCheckPermission = std::move(Check); }
  // The answers about a card refund (of unknown outcome, or refused and made
  // another way) need what the cancel of a card payment needs:
  // "delete_broken_pay" when the point checks it ("check_delete_broken_pay").
  void SetRefundNeedsPermission(bool Needs) { FRefundNeedsPermission = Needs; }
  // One request to the server (the reply object, {} without one): the
  // payment's state is asked before either answer about a cancel is taken.
  void SetOnlineRequest(std::function<nlohmann::json(const nlohmann::json&)> Request) {
    FOnlineRequest = std::move(Request);
  }
  // The row's receipt could not be confirmed by the register, or its card
  // operation by the terminal: the cashier, after checking the device's
  // journal, answers whether it was done.
  bool CanAnswer(std::size_t Index) const;
  // Whether the row also takes the negative answer: a refund the terminal
  // refused takes only "Возврат выполнен" (else the cancel stays pending).
  bool CanAnswerNo(std::size_t Index) const { return CanAnswer(Index) && !NoCaption(Index).empty(); }
  static std::string PrintedCaption() { return "Чек напечатан"; }
  static std::string NotPrintedCaption() { return "Чек не напечатан"; }
  // The two answers the row takes ("Чек напечатан", "Возврат выполнен",
  // "Отмена выполнена" and their negatives); no negative (empty) for a
  // refund the terminal refused.
  std::string YesCaption(std::size_t Index) const;
  std::string NoCaption(std::size_t Index) const;
  // The answer for the row; the list is read again. False when the row takes
  // no answer, the permission was refused or it could not be written.
  bool Answer(std::size_t Index, bool Done);

  static std::string Caption() { return "Незавершённые платежи"; }
  // The heading's last line when no payment waits for an answer or a check.
  static std::string EmptyText() { return "Незавершённых платежей нет: отвечать не на что."; }
  // The heading: what the last check did and what the cashier is to do.
  std::string Heading() const;
  static std::vector<std::string> Columns();
  std::vector<std::string> RowTexts(std::size_t Index) const;

 private:
  // Before either answer about a cancel asked of the server is taken: the
  // payment's state on the server, where it answers, must agree with it
  // (cancelled for "Отмена принята сервером", not cancelled for "Отмена не
  // принята"; neither while the cancel waits for the provider). A refusal
  // is told; a server that does not tell leaves the cashier's word standing.
  bool ServerAllowsCancelAnswer(const TUnfinishedPay& p, bool Accepted) const;

  TPayReconciler& FReconciler;
  std::function<bool(const std::string&)> FCheckPermission;
  std::function<nlohmann::json(const nlohmann::json&)> FOnlineRequest;
  bool FRefundNeedsPermission = false;
  TPayReconciler::TOutcome FOutcome;
  std::vector<TUnfinishedPay> FRows;
};

}  // namespace tp
