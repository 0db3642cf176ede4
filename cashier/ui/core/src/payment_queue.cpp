#include "ui_core/payment_queue.h"

#include <exception>

#include "foundation/cashier_global_var.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"

namespace tp {

namespace {
Money FieldMoney(TGQuery& q, const char* name) {
  bool ok = false;
  Money m = Money::Parse(q.FieldByName(name).AsString(), &ok);
  if (!ok) throw std::runtime_error(std::string("Неверное значение поля ") + name);
  return m;
}
}  // namespace

std::string FormatQueueAmount(Money amount) { return FormatAmount(amount) + " р."; }

void TPaymentQueue::LoadAccuringParam(const std::string& fee_db, const std::string& cash_db) {
  TCashierGlobalVar& v = cashier_;
  try {
    TSQLiteDB fee(fee_db);
    if (fee.Select("SELECT fee, min_fee FROM fee WHERE id_service = 533 ORDER BY start_fee LIMIT 1")) {
      TGQuery& q = fee.Query();
      if (q.Eof()) {
        v.AccuringFee = Money();
        v.AccuringMinFee = Money();
      } else {
        Money f = FieldMoney(q, "fee");
        Money m = FieldMoney(q, "min_fee");
        v.AccuringFee = f;
        v.AccuringMinFee = m;
      }
    }
    TSQLiteDB cash(cash_db);
    v.CashlessEnabled = cash.Select("SELECT id FROM cash_means WHERE is_cash = 0") && !cash.Query().Eof();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.LoadAccuringParam] [" + std::string(e.what()) + "]", lmError);
  }
}

bool TPaymentQueue::CardFeeOn() const {
  const TCashierGlobalVar& v = cashier_;
  return v.CashlessEnabled && (v.AccuringFee > Money() || v.AccuringMinFee > Money());
}

void TPaymentQueue::Append(TQueuePay pay) {
  pay.printed = false;
  pay.saved = false;
  rows_.push_back(std::move(pay));
}

bool TPaymentQueue::Delete(std::size_t index) {
  if (index >= rows_.size()) return false;
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

void TPaymentQueue::Clear() { rows_.clear(); }

Money TPaymentQueue::AccuringFee(const TQueuePay& pay) const {
  if (!CardFeeOn()) return Money();
  const TCashierGlobalVar& v = cashier_;
  Money percent = pay.amount_pl * v.AccuringFee.ToDouble() / 100;
  Money fee = Money::FromDouble(RoundTo2(percent.ToDouble()));
  if (v.AccuringMinFee > fee) fee = v.AccuringMinFee;
  if (fee < Money()) fee = Money();
  return fee;
}

TPaySumm TPaymentQueue::GetQueueTotals() const {
  TPaySumm s;
  for (const TQueuePay& p : rows_) {
    s.Amount += p.amount_pl;
    s.AccuringAmount += AccuringAmountPl(p);
  }
  if (s.Amount > s.AccuringAmount) s.AccuringAmount = s.Amount;
  return s;
}

nlohmann::json TPaymentQueue::GetQueuePayIDs() const {
  nlohmann::json ids = nlohmann::json::array();
  for (const TQueuePay& p : rows_) ids.push_back(p.id);
  return ids;
}

std::vector<TQueueColumn> TPaymentQueue::Columns() const {
  const bool card = CardFeeOn();
  Money kl, pl, apl, com, acom;
  for (const TQueuePay& p : rows_) {
    kl += p.amount_kl;
    pl += p.amount_pl;
    com += p.commiss;
    if (card) {
      apl += AccuringAmountPl(p);
      acom += AccuringCommiss(p);
    }
  }
  std::vector<TQueueColumn> cols;
  cols.push_back({"service_name", "Наименование услуги", TQueueFooter::None, ""});
  cols.push_back({"account", "Номер счета", TQueueFooter::Text, "Итого:"});
  cols.push_back({"amount_kl", card ? "Сумма|к зач-нию" : "Сумма|к зачислению", TQueueFooter::Sum, FormatQueueAmount(kl)});
  cols.push_back({"amount_pl", card ? "Сумма|к оплате нал-ми" : "Сумма|к оплате", TQueueFooter::Sum, FormatQueueAmount(pl)});
  if (card) cols.push_back({"accuring_amount_pl", "Сумма|к оплате картой", TQueueFooter::Sum, FormatQueueAmount(apl)});
  cols.push_back({"commiss", card ? "Комиссия|оплата нал-ми" : "Комиссия", TQueueFooter::Sum, FormatQueueAmount(com)});
  if (card) cols.push_back({"accuring_commiss", "Комиссия|оплата картой", TQueueFooter::Sum, FormatQueueAmount(acom)});
  return cols;
}

}  // namespace tp
