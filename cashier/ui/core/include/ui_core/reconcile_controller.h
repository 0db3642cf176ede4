#pragma once
// The window of interrupted payments: what the check of their receipts
// found, and every payment stored without a receipt, for the cashier to
// carry out or delete. The window itself only shows what this gives.
#include <functional>
#include <string>
#include <vector>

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
  // needs "delete_broken_pay"); without it that answer is refused.
  void SetCheckPermission(std::function<bool(const std::string&)> Check) { FCheckPermission = std::move(Check); }
  // The row's receipt could not be confirmed by the register: the cashier,
  // after checking the register's journal, answers whether it was printed.
  bool CanAnswer(std::size_t Index) const;
  static std::string PrintedCaption() { return "Чек напечатан"; }
  static std::string NotPrintedCaption() { return "Чек не напечатан"; }
  // The answer for the row; the list is read again. False when the row takes
  // no answer, the permission was refused or it could not be written.
  bool Answer(std::size_t Index, bool Printed);

  static std::string Caption() { return "Незавершённые платежи"; }
  // The heading: what the last check did and what the cashier is to do.
  std::string Heading() const;
  static std::vector<std::string> Columns();
  std::vector<std::string> RowTexts(std::size_t Index) const;

 private:
  TPayReconciler& FReconciler;
  std::function<bool(const std::string&)> FCheckPermission;
  TPayReconciler::TOutcome FOutcome;
  std::vector<TUnfinishedPay> FRows;
};

}  // namespace tp
