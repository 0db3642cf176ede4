#include "ui_core/reconcile_controller.h"

namespace tp {

void TReconcileController::Check() {
  FOutcome = FReconciler.Reconcile();
  Reload();
}

void TReconcileController::Show(const TPayReconciler::TOutcome& Outcome) {
  FOutcome = Outcome;
  Reload();
}

void TReconcileController::Reload() { FRows = FReconciler.Unfinished(); }

bool TReconcileController::CanAnswer(std::size_t Index) const {
  return Index < FRows.size() && FRows[Index].Unconfirmed;
}

bool TReconcileController::Answer(std::size_t Index, bool Printed) {
  if (!CanAnswer(Index)) return false;
  const TUnfinishedPay p = FRows[Index];
  if (!Printed && !(FCheckPermission && FCheckPermission("delete_broken_pay"))) return false;
  const bool done = FReconciler.Resolve(p.Id, p.Receipt, Printed);
  Reload();
  return done;
}

std::string TReconcileController::Heading() const {
  std::string text = ReconcileMessage(FOutcome);
  std::size_t unconfirmed = 0;
  for (const TUnfinishedPay& p : FRows) unconfirmed += p.Unconfirmed ? 1 : 0;
  if (FRows.size() > unconfirmed) {
    if (!text.empty()) text += "\r\n\r\n";
    text += "Платежи сохранены, но чеки по ним не напечатаны: " + std::to_string(FRows.size() - unconfirmed) +
            "\r\nПроведите или удалите каждый из них в списке платежей (\"Провести платеж\", \"Удалить платеж\").";
  }
  if (unconfirmed > 0) {
    if (!text.empty()) text += "\r\n\r\n";
    text += "Чеки не подтверждены ККМ: " + std::to_string(unconfirmed) +
            "\r\nНайдите каждый чек в журнале ККМ и ответьте: \"" + PrintedCaption() + "\" или \"" +
            NotPrintedCaption() + "\".";
  }
  return text;
}

std::vector<std::string> TReconcileController::Columns() {
  return {"Дата", "Услуга", "Счет", "Сумма", "Квитанция", "Состояние", "Последний документ ККМ"};
}

std::vector<std::string> TReconcileController::RowTexts(std::size_t Index) const {
  const TUnfinishedPay& p = FRows.at(Index);
  return {p.DatePay,
          p.ServiceName.empty() ? p.Service : p.ServiceName,
          p.Acc,
          p.Amount.ToString(2),
          p.Receipt,
          p.Unconfirmed ? "Чек не подтверждён" : p.Waiting ? "Ждет проверки в ККМ" : "Чек не напечатан",
          p.Unconfirmed ? std::to_string(p.LastDoc) : std::string()};
}

}  // namespace tp
