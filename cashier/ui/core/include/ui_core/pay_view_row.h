#pragma once
// One row of the payment grids (the recent payments of the payments page and
// the payments view): the columns of the temporary table "tmp_payments" and
// the file the archive reader read the row from.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/money.h"
#include "foundation/sqlite_records.h"

namespace tp {

class TGCustomDataset;

struct TPayViewRow {
  std::optional<std::int64_t> RowId;      // rowid of the payment in its own file
  std::optional<std::string> Acc;         // acc
  std::optional<std::string> Name;        // name (provider)
  std::optional<TDateTime> DatePay;       // date_pay
  std::optional<std::string> StatusComment;  // status_comment
  Money AmountPl;                         // amount_pl
  Money AmountKl;                         // amount_kl
  std::optional<std::string> AccParam;    // acc_param (JSON text)
  std::optional<std::int64_t> ServerId;   // server_id
  std::optional<std::int64_t> PersonId;   // person_id
  std::optional<std::int64_t> ServerStatus;  // server_status
  std::optional<std::string> FullName;    // full_name
  std::optional<std::int64_t> ServiceId;  // service_id
  std::string Receipt;                    // receipt
  std::string Id;                         // id
  std::optional<std::string> ReceiptParam;  // receipt_param (JSON text)
  std::optional<std::string> Account;     // account ("406", "407", "408")
  std::optional<std::int64_t> KkmReceipt;  // kkm_receipt
  std::optional<std::int64_t> CancelId;   // cancel_id
  std::optional<std::int64_t> InitialId;  // initial_id
  std::optional<bool> IsError, IsFinal, MayBeReversed, MayBeSuspended, MayBeResumed, MayBeRepaid,
      MayBeCanceled;
  std::optional<std::string> PaymentMeanName;  // payment_mean_name
  std::string FromDB;                     // fromDB: the payments file the row lives in

  // The current row of an open dataset, columns found by name (letter case
  // ignored); a column the dataset lacks reads as null.
  static TPayViewRow FromDataset(TGCustomDataset& DataSet);

  // The column names in grid order, "fromDB" last.
  static const std::vector<std::string>& ColumnNames();

  // The parameters file beside FromDB: "payments_param<yyyyMM>.db" in a
  // month folder of the archive, else "payments_param.db". Empty when
  // FromDB is empty.
  std::string ParamsFile() const;
};

}  // namespace tp
