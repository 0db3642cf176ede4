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

std::string TReconcileController::Heading() const {
  std::string text = ReconcileMessage(FOutcome);
  if (!FRows.empty()) {
    if (!text.empty()) text += "\r\n\r\n";
    text += "Платежи сохранены, но чеки по ним не напечатаны: " + std::to_string(FRows.size()) +
            "\r\nПроведите или удалите каждый из них в списке платежей (\"Провести платеж\", \"Удалить платеж\").";
  }
  return text;
}

std::vector<std::string> TReconcileController::Columns() {
  return {"Дата", "Услуга", "Счет", "Сумма", "Квитанция", "Состояние"};
}

std::vector<std::string> TReconcileController::RowTexts(std::size_t Index) const {
  const TUnfinishedPay& p = FRows.at(Index);
  return {p.DatePay,
          p.ServiceName.empty() ? p.Service : p.ServiceName,
          p.Acc,
          p.Amount.ToString(2),
          p.Receipt,
          p.Waiting ? "Ждет проверки в ККМ" : "Чек не напечатан"};
}

}  // namespace tp
