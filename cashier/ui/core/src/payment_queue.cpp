/*
 * Holds the queue of payments waiting to be paid and works out the extra card fee for each and the
 * queue's totals. LoadAccuringParam reads the fee settings and whether any cashless means exists
 * into the cashier globals, and every fee method reads those values through CardFeeOn, so they
 * must be loaded before the fees mean anything. Sums are kept in a 128-bit accumulator and clamped
 * to the range Money holds only when read, so a long queue cannot overflow partway.
 */
#include "ui_core/payment_queue.h"

#include <cmath>
#include <exception>
#include <limits>

#include "foundation/cashier_global_var.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"

namespace tp {

namespace {

// A sum of amounts in 1/10000, wide enough for any queue; read as the
// nearest amount Money holds.
class TWideSum {
 public:
  // Adds the raw 1/10000 units without rounding.
  TWideSum& operator+=(Money m) {
    raw_ += m.Raw();
    return *this;
  }
  // Clamps the wide sum to the 64-bit range: any total above the largest raw value reads as that
  // value, and any below the smallest reads as the smallest.
  Money Held() const {
    constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
    constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
    return Money::FromRaw(static_cast<std::int64_t>(raw_ > kMax ? kMax : raw_ < kMin ? kMin : raw_));
  }

 private:
  __int128 raw_ = 0;
};

// A two-term sum clamped like any queue total, so a fee held at its largest added to an amount
// cannot wrap around.
Money HeldSum(Money a, Money b) {
  TWideSum s;
  s += a;
  s += b;
  return s.Held();
}

// Throws when the field's text does not parse as money, which LoadAccuringParam catches and logs.
Money FieldMoney(TGQuery& q, const char* name) {
  bool ok = false;
  Money m = Money::Parse(q.FieldByName(name).AsString(), &ok);
  if (!ok) throw std::runtime_error(std::string("Неверное значение поля ") + name);
  return m;
}
}  // namespace

std::string FormatQueueAmount(Money amount) { return FormatAmount(amount) + " р."; }

// Reads the fee of service 533 with the earliest start_fee, and sets CashlessEnabled when any cash
// means has is_cash = 0.
void TPaymentQueue::LoadAccuringParam(const std::string& fee_db, const std::string& cash_db) {
  TCashierGlobalVar& v = cashier_;
  try {
    TSQLiteDB fee(fee_db);
    // A failed select leaves the earlier fee values as they were, whereas a select with no rows
    // sets both to zero.
    if (fee.Select("SELECT fee, min_fee FROM fee WHERE id_service = 533 ORDER BY start_fee LIMIT 1")) {
      TGQuery& q = fee.Query();
      if (q.Eof()) {
        v.AccuringFee = Money();
        v.AccuringMinFee = Money();
      } else {
        // Both fields are parsed before either is assigned, so a bad min_fee changes neither
        // value.
        Money f = FieldMoney(q, "fee");
        Money m = FieldMoney(q, "min_fee");
        v.AccuringFee = f;
        v.AccuringMinFee = m;
      }
    }
    TSQLiteDB cash(cash_db);
    // When the cash file fails, the fee values read above are kept and the error is logged.
    v.CashlessEnabled = cash.Select("SELECT id FROM cash_means WHERE is_cash = 0") && !cash.Query().Eof();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.LoadAccuringParam] [" + std::string(e.what()) + "]", lmError);
  }
}

// The card fee applies only when cashless payment exists and either the percent or the minimum fee
// is above zero.
bool TPaymentQueue::CardFeeOn() const {
  const TCashierGlobalVar& v = cashier_;
  return v.CashlessEnabled && (v.AccuringFee > Money() || v.AccuringMinFee > Money());
}

// Every appended payment starts as neither printed nor saved, whatever the caller passed in.
void TPaymentQueue::Append(TQueuePay pay) {
  pay.printed = false;
  pay.saved = false;
  rows_.push_back(std::move(pay));
}

// An index past the end returns false and leaves the queue unchanged.
bool TPaymentQueue::Delete(std::size_t index) {
  if (index >= rows_.size()) return false;
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

void TPaymentQueue::Clear() { rows_.clear(); }

// The fee is amount_pl times the percent over 100, rounded to two decimals, then raised to the
// minimum fee and never below zero: 1000 at 1.5 with a minimum of 20 gives 15, raised to 20; 5000
// gives 75.
Money TPaymentQueue::AccuringFee(const TQueuePay& pay) const {
  if (!CardFeeOn()) return Money();
  const TCashierGlobalVar& v = cashier_;
  Money fee;
  // A fee past what Money holds (a fee table's percent far past any) is
  // held at its largest, which no register takes.
  const long double product = std::fabs(static_cast<long double>(pay.amount_pl.ToDouble()) * v.AccuringFee.ToDouble());
  // A product of 9e14 or more skips the arithmetic and takes the largest Money value.
  if (product < 9e14L) {
    Money percent = pay.amount_pl * v.AccuringFee.ToDouble() / 100;
    fee = Money::FromDouble(RoundTo2(percent.ToDouble()));
  } else {
    fee = Money::FromRaw(std::numeric_limits<std::int64_t>::max());
  }
  // The minimum is applied after rounding and also covers a negative amount, whose percent part is
  // negative.
  if (v.AccuringMinFee > fee) fee = v.AccuringMinFee;
  if (fee < Money()) fee = Money();
  return fee;
}

Money TPaymentQueue::AccuringCommiss(const TQueuePay& pay) const { return HeldSum(pay.commiss, AccuringFee(pay)); }

Money TPaymentQueue::AccuringAmountPl(const TQueuePay& pay) const { return HeldSum(pay.amount_pl, AccuringFee(pay)); }

// The card total is never reported below the cash total: when the card sum is the smaller, it is
// raised to the cash sum.
TPaySumm TPaymentQueue::GetQueueTotals() const {
  TWideSum amount, accuring;
  for (const TQueuePay& p : rows_) {
    amount += p.amount_pl;
    accuring += AccuringAmountPl(p);
  }
  TPaySumm s{amount.Held(), accuring.Held()};
  if (s.Amount > s.AccuringAmount) s.AccuringAmount = s.Amount;
  return s;
}

Money TPaymentQueue::AccuringFeeTotal() const {
  TWideSum fee;
  for (const TQueuePay& p : rows_) fee += AccuringFee(p);
  return fee.Held();
}

nlohmann::json TPaymentQueue::GetQueuePayIDs() const {
  nlohmann::json ids = nlohmann::json::array();
  for (const TQueuePay& p : rows_) ids.push_back(p.id);
  return ids;
}

// The card columns, their sums and the shorter captions appear only while CardFeeOn holds; the
// columns come in display order, and every amount footer is a clamped sum with a currency suffix.
std::vector<TQueueColumn> TPaymentQueue::Columns() const {
  const bool card = CardFeeOn();
  TWideSum kl, pl, apl, com, acom;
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
  cols.push_back(
      {"amount_kl", card ? "Сумма|к зач-нию" : "Сумма|к зачислению", TQueueFooter::Sum, FormatQueueAmount(kl.Held())});
  cols.push_back({"amount_pl", card ? "Сумма|к оплате нал-ми" : "Сумма|к оплате", TQueueFooter::Sum,
                  FormatQueueAmount(pl.Held())});
  if (card)
    cols.push_back({"accuring_amount_pl", "Сумма|к оплате картой", TQueueFooter::Sum, FormatQueueAmount(apl.Held())});
  cols.push_back(
      {"commiss", card ? "Комиссия|оплата нал-ми" : "Комиссия", TQueueFooter::Sum, FormatQueueAmount(com.Held())});
  if (card)
    cols.push_back({"accuring_commiss", "Комиссия|оплата картой", TQueueFooter::Sum, FormatQueueAmount(acom.Held())});
  return cols;
}

}  // namespace tp
