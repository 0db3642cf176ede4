#pragma once
// The queue of entered but not yet paid payments, with its card-fee columns
// and totals. Rows stay in insertion order and are never stored.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/money.h"

namespace tp {

struct TCashierGlobalVar;

struct TQueuePay {
  std::string id, receipt;
  std::int64_t service_id = 0;
  std::string service_name, account;
  Money amount_kl, amount_pl, commiss;
  std::string params_json, receipt_json;
  bool printed = false, saved = false;
};

// Cash and card totals of the queue.
struct TPaySumm {
  Money Amount, AccuringAmount;
};

enum class TQueueFooter { None, Text, Sum };

struct TQueueColumn {
  std::string field, title;
  TQueueFooter footer = TQueueFooter::None;
  std::string footer_text;  // "Итого:" or the column sum as "0.00 р."
};

class TPaymentQueue {
 public:
  // The card fee is that of the cashier's values.
  explicit TPaymentQueue(TCashierGlobalVar& Cashier) : cashier_(Cashier) {}

  // Card-fee parameters from fee.db (service 533) and cash.db (any means of
  // payment other than cash) into the cashier's values; a fee table that
  // cannot be read keeps the previous fee values.
  void LoadAccuringParam(const std::string& fee_db, const std::string& cash_db);
  // Cashless payment exists and a fee or a minimum fee is set.
  bool CardFeeOn() const;

  void Append(TQueuePay pay);
  // False when the index is out of range.
  bool Delete(std::size_t index);
  void Clear();
  std::size_t Size() const { return rows_.size(); }
  bool Empty() const { return rows_.empty(); }
  const TQueuePay& Row(std::size_t index) const { return rows_.at(index); }
  TQueuePay& Row(std::size_t index) { return rows_.at(index); }

  // Calculated fields of a row. Rows come from the pages within what a
  // register holds; the fields and the totals are held to what Money holds
  // whatever the rows and the fee, so they never throw.
  Money AccuringFee(const TQueuePay& pay) const;
  Money AccuringCommiss(const TQueuePay& pay) const;
  Money AccuringAmountPl(const TQueuePay& pay) const;

  // Summed wide, so no count of rows makes them overflow.
  TPaySumm GetQueueTotals() const;
  // The card fees of all rows, summed as the totals are.
  Money AccuringFeeTotal() const;
  // The ids of all rows in queue order.
  nlohmann::json GetQueuePayIDs() const;
  // Delete, run and clear are offered exactly when the queue has rows.
  bool ActionsEnabled() const { return !rows_.empty(); }

  // Visible grid columns in order, with titles and footers for the fee state.
  std::vector<TQueueColumn> Columns() const;

 private:
  TCashierGlobalVar& cashier_;
  std::vector<TQueuePay> rows_;
};

// Queue grid currency form: "0.00 р.".
std::string FormatQueueAmount(Money amount);

}  // namespace tp
