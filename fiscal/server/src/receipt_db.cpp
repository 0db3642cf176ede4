/*
 * Wraps one SQLite connection for the receipt store. Run is the single path to the database: it
 * prepares a statement, binds positional parameters from their variant types, steps to completion
 * and turns each result row into a column-name map. Exec, Select and ExecBatch are thin layers
 * over Run. Every failure goes through Failed, which raises the error counter and can set a sticky
 * corruption flag; any successful Run resets the counter to zero.
 */
#include "printgate/receipt_db.h"

#include <optional>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_transaction.h"

namespace tp::printgate {

// Returns 0 for a missing column, NULL, a blob or text that std::stoll cannot parse. A double is
// truncated toward zero (2.9 gives 2), and text with a numeric prefix yields that prefix ("12abc"
// gives 12).
std::int64_t ValueInt(const TRow& row, const std::string& column) {
  const auto it = row.find(column);
  if (it == row.end()) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  if (const auto* d = std::get_if<double>(&it->second)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&it->second)) {
    try {
      return std::stoll(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string ValueText(const TRow& row, const std::string& column) {
  const auto it = row.find(column);
  if (it == row.end()) return std::string();
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (const auto* b = std::get_if<TBlob>(&it->second)) return b->bytes;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&it->second)) return std::to_string(*d);
  return std::string();
}

TReceiptDB::TReceiptDB(const std::string& file) {
  conn_.SetDatabase(file);
  conn_.Connect();
}

TReceiptDB::~TReceiptDB() { conn_.Disconnect(); }

// `code` is an extended result code; its low byte is the primary code, so every extended variant
// of SQLITE_CORRUPT still sets the flag. Nothing here ever clears `corrupt_`.
void TReceiptDB::Failed(const std::string& sql, const std::string& text, int code) {
  ++errors_;
  last_error_ = text;
  const int primary = code & 0xFF;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) corrupt_ = true;
  TLog::GetInstance().Add("[TReceiptDB] [" + text + "] [" + sql + "]", lmError);
}

bool TReceiptDB::Run(const std::string& sql, const std::vector<TValue>& params, std::vector<TRow>* rows) {
  std::lock_guard lock(lock_);
  if (GlobalVars().DevMode) {
    TLog& log = TLog::GetInstance();
    log.Add(sql, lmSQL, log.LogName() + "_SQL");
  }
  TGSQLiteDriver& d = conn_.DBCDriver();
  sqlite3* db = conn_.DBConn();
  sqlite3_stmt* st = nullptr;
  int rc = d.Prepare(db, sql, nullptr, &st);
  if (rc != SQLITE_OK || !st) {
    Failed(sql, d.LastErrMsg(db), d.ExtendedErrorCode(db));
    if (st) d.Finalize(st);
    return false;
  }
  // Parameters bind 1-based in vector order, and any variant alternative not listed below binds
  // NULL.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    const TValue& p = params[i];
    if (const auto* s = std::get_if<std::string>(&p))
      rc = d.BindText(st, idx, *s);
    else if (const auto* n = std::get_if<std::int64_t>(&p))
      rc = d.BindInt64(st, idx, *n);
    else if (const auto* f = std::get_if<double>(&p))
      rc = d.BindDouble(st, idx, *f);
    else if (const auto* b = std::get_if<TBlob>(&p))
      rc = d.SQLite3_API.bind_blob(st, idx, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_TRANSIENT);
    else
      rc = d.BindNull(st, idx);
    if (rc != SQLITE_OK) {
      Failed(sql, d.LastErrMsg(db), d.ExtendedErrorCode(db));
      d.Finalize(st);
      return false;
    }
  }
  for (;;) {
    rc = d.Step(st);
    if (rc == SQLITE_ROW) {
      // Without a row sink the statement is still stepped to the end, so the write or query runs
      // in full.
      if (!rows) continue;
      TRow row;
      const int n = d.ColumnCount(st);
      for (int c = 0; c < n; ++c) {
        const std::string name = d.ColumnName(st, c);
        switch (d.ColumnType(st, c)) {
          case SQLITE_INTEGER: row[name] = d.ColumnInt64(st, c); break;
          case SQLITE_FLOAT: row[name] = d.ColumnDouble(st, c); break;
          case SQLITE_TEXT: row[name] = d.ColumnText(st, c); break;
          case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(d.ColumnBlob(st, c));
            // SQLite gives a null pointer for a zero-length blob, and that case becomes an empty
            // blob.
            row[name] = TBlob{p ? std::string(p, static_cast<std::size_t>(d.ColumnSize(st, c))) : std::string()};
            break;
          }
          default: row[name] = nullptr; break;
        }
      }
      rows->push_back(std::move(row));
      continue;
    }
    // Any step result other than SQLITE_ROW ends the loop, and only SQLITE_DONE counts as success.
    break;
  }
  if (rc != SQLITE_DONE) {
    Failed(sql, d.LastErrMsg(db), d.ExtendedErrorCode(db));
    d.Finalize(st);
    return false;
  }
  d.Finalize(st);
  last_changes_ = d.SQLite3_API.changes ? d.SQLite3_API.changes(db) : 0;
  // Because a success resets it, the error counter holds only the failures since the last
  // successful statement.
  errors_ = 0;
  return true;
}

bool TReceiptDB::Exec(const std::string& sql, const std::vector<TValue>& params) { return Run(sql, params, nullptr); }

bool TReceiptDB::ExecBatch(const std::vector<std::pair<std::string, std::vector<TValue>>>& statements,
                           std::vector<int>* changes) {
  std::lock_guard lock(lock_);
  if (changes) changes->clear();
  if (statements.empty()) return true;
  // A failed statement or COMMIT (a busy file) rolls the whole batch back,
  // so no later batch finds a transaction left open.
  std::optional<TSQLiteTransaction> tx;
  try {
    tx.emplace(conn_);
  } catch (const ESQLiteError& e) {
    Failed("BEGIN TRANSACTION", e.what(), e.Code());
    return false;
  }
  std::vector<int> changed;
  for (const auto& [sql, params] : statements) {
    if (!Run(sql, params, nullptr)) return false;
    // This collects the row count of each statement in order; callers test entries such as
    // `counted[0] == 1` to see whether a guarded UPDATE matched.
    changed.push_back(last_changes_);
  }
  try {
    tx->Commit();
  } catch (const ESQLiteError& e) {
    Failed("COMMIT TRANSACTION", e.what(), e.Code());
    return false;
  }
  // The counts are handed over only after COMMIT succeeds; on any failure `changes` stays empty.
  if (changes) *changes = std::move(changed);
  return true;
}

std::optional<std::vector<TRow>> TReceiptDB::Select(const std::string& sql, const std::vector<TValue>& params) {
  std::vector<TRow> rows;
  if (!Run(sql, params, &rows)) return std::nullopt;
  return rows;
}

bool TReceiptDB::TableExists(const std::string& name) {
  const auto rows = Select("SELECT [name] FROM sqlite_master WHERE [type] = 'table' AND lower([name]) = lower(?)", {name});
  // A failed lookup throws rather than returning false, so a database error is never taken to mean
  // the table is missing.
  if (!rows) throw ESQLiteError(last_error_);
  return !rows->empty();
}

bool TReceiptDB::IntegrityOK() {
  const auto rows = Select("PRAGMA integrity_check");
  // A sound file gives exactly one row reading "ok"; any other result lists the problems found.
  return rows && rows->size() == 1 && ValueText(rows->front(), "integrity_check") == "ok";
}

}  // namespace tp::printgate
