/*
 * Moves rows of an SQLite payments table through their statuses with guarded statements, each of
 * which changes a row only from the status it expects. Insert stores NotProcessed rows only;
 * Finish moves them to ToSend, and DeleteUnprocessed and MoveUnprocessed act only on NotProcessed
 * rows. From ToSend a row becomes Incorrect, Refused or one of the server's accepted statuses, and
 * ReturnRefused puts Refused rows back. Cancel adds a negated cancellation row and links the
 * original row to it. Every statement goes through Run, which joins a transaction the caller has
 * open.
 */
#include "operations/pay_lifecycle.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "foundation/sqlite_transaction.h"

namespace tp {

namespace {

constexpr std::int64_t kNotProcessed = StatusCode(TPayStatus::NotProcessed);
constexpr std::int64_t kToSend = StatusCode(TPayStatus::ToSend);

const char* const kPolledSQL =
    "UPDATE [payments] SET [server_status] = ? WHERE [server_id] = ? AND [server_status] > 0;";

// Reads SQLite's count of rows changed by the last statement on this same connection.
std::int64_t Changes(TGConnection& c) { return c.DBCDriver().SQLite3_API.changes(c.DBConn()); }

}  // namespace

// Returns the number of rows the statement changed, read on the same connection right after it
// runs; callers compare that count with 1 to learn whether the guarded row was there.
std::int64_t TPayLifecycle::Run(const std::string& SQL, const TSQLParams& Params) {
  TGConnection& c = FDB.Connect();
  if (c.InTransaction() || !c.AutoCommit()) {
    // Inside the caller's transaction: a failure ends it, no retry.
    c.ExecSQL(SQL, Params);
  } else if (!FDB.ExecSQL(SQL, Params)) {
    throw ESQLiteError(FDB.LastError());
  }
  return Changes(c);
}

// Any other status is rejected before the database is touched. Amounts and price are bound as text
// with 2 decimals and quantity with 3, and an empty Unit is stored as NULL.
void TPayLifecycle::Insert(const TPayRecord& R) {
  if (R.ServerStatus != kNotProcessed)
    throw std::invalid_argument("Платеж сохраняется только со статусом [" + std::to_string(kNotProcessed) + "], не [" +
                                std::to_string(R.ServerStatus) + "]");
  Run("INSERT INTO payments (id, receipt, service, acc, date_pay, server_status, amount_pl, amount_kl, "
      "shift_id, quantity, price, unit, operation_type, payment_mean, kkm_receipt, person_id, account) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
      {R.Id, R.Receipt, R.Service, R.Acc, R.DatePay, R.ServerStatus, R.AmountPl.ToString(2), R.AmountKl.ToString(2),
       R.ShiftId, R.Quantity.ToString(3), R.Price.ToString(2), R.Unit ? TSQLParam(*R.Unit) : TSQLParam(nullptr),
       R.OperationType, R.PaymentMean, R.KkmReceipt, R.PersonId, R.Account});
}

// True only when exactly one NotProcessed row matched, so a second call finds the row in ToSend
// and returns false. An empty ShiftId keeps the stored shift through COALESCE.
bool TPayLifecycle::Finish(const std::string& Id, const std::string& Receipt, std::int64_t KkmReceipt,
                           std::optional<std::int64_t> ShiftId) {
  return Run("UPDATE [payments] SET [server_status] = ?, [kkm_receipt] = ?, [shift_id] = COALESCE(?, [shift_id]) "
             "WHERE [id] = ? AND [receipt] = ? AND [server_status] = ?;",
             {kToSend, KkmReceipt, ShiftId ? TSQLParam(*ShiftId) : TSQLParam(nullptr), Id, Receipt, kNotProcessed}) ==
         1;
}

bool TPayLifecycle::DeleteUnprocessed(const std::string& Id, const std::string& Receipt) {
  return Run("DELETE FROM [payments] WHERE [id] = ? AND [receipt] = ? AND [server_status] = ?;",
             {Id, Receipt, kNotProcessed}) == 1;
}

// Columns is pasted into the statement as given, so it must name columns present in both tables.
// The archive row is deleted only after exactly one row was copied; otherwise nothing is deleted
// and the result is false.
bool TPayLifecycle::MoveUnprocessed(const std::string& Columns, const std::string& Id, const std::string& Receipt) {
  if (Run("INSERT INTO [main].[payments] (" + Columns + ") SELECT " + Columns +
              " FROM [arch].[payments] WHERE [id] = ? AND [receipt] = ? AND [server_status] = ?;",
          {Id, Receipt, kNotProcessed}) != 1)
    return false;
  Run("DELETE FROM [arch].[payments] WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt});
  return true;
}

// Returns the rowid of the new cancellation row, or 0 when no cancellable row matched. The new row
// negates both amounts, so 150.00 becomes -150.00, and it is dated with the local time. The
// original takes the Cancelled status and a cancel_id equal to that rowid.
std::int64_t TPayLifecycle::Cancel(const std::string& Schema, const TCancel& C) {
  TGConnection& c = FDB.Connect();
  // Inside the caller's transaction when there is one, else in its own.
  std::optional<TSQLiteTransaction> own;
  // A transaction of its own is opened only on an autocommit connection with none open, and is
  // committed only when no exception occurs first.
  if (!c.InTransaction() && c.AutoCommit()) own.emplace(c);
  const std::string src = QuoteSQLIdent(Schema);
  std::int64_t rowid = 0;
  // The payment's status must be the server's: a local or cancellation row is never cancelled.
  if (Run("INSERT INTO [main].[payments] ([id], [receipt], [service], [acc], [date_pay], [server_id], "
          "[server_status], [amount_pl], [amount_kl], [shift_id], [quantity], [price], [unit], [operation_type], "
          "[payment_mean], [kkm_receipt], [person_id], [account], [initial_id]) "
          "SELECT ?, [p].[receipt], [p].[service], [p].[acc], DateTime('now', 'localtime'), ?, ?, "
          "-[p].[amount_pl], -[p].[amount_kl], ?, [p].[quantity], [p].[price], [p].[unit], ?, ?, ?, ?, "
          "[p].[account], ? FROM " +
              src +
              ".[payments] AS [p] WHERE [p].[id] = ? AND [p].[receipt] = ? AND [p].[cancel_id] IS NULL AND "
              "[p].[server_status] > 0;",
          {C.NewId, C.ServerId, StatusCode(TPayStatus::CancelRow), C.ShiftId, C.OperationType, C.PaymentMean,
           C.KkmReceipt, C.PersonId, C.InitialId, C.Id, C.Receipt}) == 1) {
    rowid = c.DBCDriver().SQLite3_API.last_insert_rowid(c.DBConn());
    if (Run("UPDATE " + src +
                ".[payments] SET [server_status] = ?, [cancel_id] = ? WHERE [id] = ? AND [receipt] = ? AND "
                "[cancel_id] IS NULL AND [server_status] > 0;",
            {StatusCode(TPayStatus::Cancelled), rowid, C.Id, C.Receipt}) != 1)
      throw ESQLiteError("Платеж не найден или уже отменен");
  }
  if (own) own->Commit();
  return rowid;
}

// Acts only on a ToSend row; a row in any other status is left alone and the result is false.
bool TPayLifecycle::MarkIncorrect(const std::string& Id, const std::string& Receipt) {
  return Run("UPDATE [payments] SET [server_status] = ? WHERE [id] = ? AND [receipt] = ? AND [server_status] = ?;",
             {StatusCode(TPayStatus::Incorrect), Id, Receipt, kToSend}) > 0;
}

bool TPayLifecycle::MarkRefused(const std::string& Id, const std::string& Receipt) {
  return Run("UPDATE [payments] SET [server_status] = ? WHERE [id] = ? AND [receipt] = ? AND [server_status] = ?;",
             {StatusCode(TPayStatus::Refused), Id, Receipt, kToSend}) > 0;
}

// A status that TakenByServer rejects throws before any statement runs.
bool TPayLifecycle::StoreAccepted(const std::string& Id, const std::string& Receipt, std::int64_t ServerId,
                                  std::int64_t Status) {
  if (!TakenByServer(Status)) throw std::invalid_argument("Статус [" + std::to_string(Status) + "] не принятого платежа");
  return Run("UPDATE [payments] SET [server_id] = ?, [server_status] = ? WHERE [id] = ? AND [receipt] = ? AND "
             "[server_status] = ?;",
             {ServerId, Status, Id, Receipt, kToSend}) > 0;
}

// Puts every Refused row back to ToSend and returns how many were changed.
std::int64_t TPayLifecycle::ReturnRefused() {
  return Run("UPDATE [payments] SET [server_status] = ? WHERE [server_status] = ?;",
             {kToSend, StatusCode(TPayStatus::Refused)});
}

// The whole list is stored in one transaction. A non-positive status or a failed statement throws
// before Commit; rows with a local status of zero or less are never changed by kPolledSQL.
void TPayLifecycle::StorePolled(const std::vector<std::pair<std::int64_t, std::int64_t>>& ServerIdStatus) {
  TSQLiteTransaction tx(FDB);
  for (const auto& [server_id, status] : ServerIdStatus) {
    // Only a status of the server is ever stored, and only over one.
    if (status <= 0) throw std::invalid_argument("Статус [" + std::to_string(status) + "] не статус сервера");
    if (!FDB.ExecSQL(kPolledSQL, {status, server_id}))
      throw ESQLiteError(FDB.LastError());
  }
  tx.Commit();
}

const char* TPayLifecycle::PolledSQL() { return kPolledSQL; }

// Marks every row of this server id that holds a server status as StatusRequested, and returns the
// number of rows changed.
std::int64_t TPayLifecycle::RequestStatus(std::int64_t ServerId) {
  return Run("UPDATE [payments] SET [server_status] = ? WHERE [server_id] = ? AND [server_status] > 0;",
             {StatusCode(TPayStatus::StatusRequested), ServerId});
}

}  // namespace tp
