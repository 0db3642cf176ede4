#pragma once
// The connection to one SQLite database file: statements, whole results
// loaded into a row store, one transaction flag, attached files, metadata.
// A connection is used by one thread only. Failures raise ESQLiteError.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/sqlite_api.h"
#include "foundation/sqlite_records.h"

namespace tp {

// A value bound to a "?" of a statement.
using TSQLParam = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using TSQLParams = std::vector<TSQLParam>;

enum TMDTableMode { mdBoth, mdTables, mdViews };

// Called by the program's own connection each time its wait for a lock on
// `file` (the main file or an attached one) has lasted kProgramHoldMs; set by
// the pages' calls (page_sql/page_worker.h), which end those holding it.
inline constexpr int kProgramHoldMs = 1000;
using TProgramWaitHook = void (*)(const std::string& file);
void SetProgramWaitHook(TProgramWaitHook hook);

// An identifier in brackets ("[name]"), or in double quotes with inner
// quotes doubled when the name holds a "]".
std::string QuoteSQLIdent(const std::string& name);

struct TStmtCache;
class TPageConfinement;

class TGSQLiteConnection {
 public:
  TGSQLiteConnection();
  virtual ~TGSQLiteConnection();
  TGSQLiteConnection(const TGSQLiteConnection&) = delete;
  TGSQLiteConnection& operator=(const TGSQLiteConnection&) = delete;

  // Path of the database file (":memory:" for a database in memory).
  const std::string& Database() const { return FDatabase; }
  void SetDatabase(const std::string& file) { FDatabase = file; }

  // Milliseconds a locked database is waited for; applied at once when
  // connected and above 0. New connections start from DefaultBusyTimeout.
  int BusyTimeout() const { return FBusyTimeout; }
  void SetBusyTimeout(int ms);
  static int DefaultBusyTimeout();
  static void SetDefaultBusyTimeout(int ms);  // 60000 unless changed
  TGSQLiteDriver& DBCDriver() { return *FDriver; }
  sqlite3* DBConn() const { return FDBConn; }

  // Opens the file (a missing file is created); nothing when connected.
  void Connect();
  void Disconnect();
  void Reconnect();
  bool Connected() const { return FDBConn != nullptr; }
  // No further database can be attached on this connection (nor "VACUUM
  // INTO" run, which attaches its target): SQL from outside may reach no file
  // but the ones attached by the program. Ends with the connection.
  void ForbidAttach();
  // Rolls back the transaction open on the handle, if any, also past a
  // confinement's budget; true when one was open. Raises when the rollback
  // fails.
  bool RollbackOpenTransaction();

  // Runs the whole text (one or more statements), one statement after
  // another; true on success. On a failure ScriptResumeAt() is the offset in
  // `SQL` from where a retry resumes: the failing statement, or the one that
  // began the script's transaction that the failure left open or ended.
  bool ExecSQL(const std::string& SQL);
  std::size_t ScriptResumeAt() const { return FScriptResumeAt; }
  // Runs one statement with its "?" bound to `params` in order.
  bool ExecSQL(const std::string& SQL, const TSQLParams& params);
  // Runs a query and loads its whole result into `records` (cleared first).
  // Dates that do not parse read as null and are logged.
  bool FetchAll(const std::string& SQL, TRecords& records, const TSQLParams& params = {});

  // "BEGIN IMMEDIATE": the file is taken for writing at once, so another
  // connection's lock is waited for by the busy rule, never refused at the
  // transaction's first write. A script's own "BEGIN" runs the same way on
  // the program's connections (not on a page's); "BEGIN DEFERRED" (a
  // transaction that only reads) stays as it is.
  void StartTransaction();
  void Commit();
  void Rollback();
  // The flag set by StartTransaction and cleared by Commit or Rollback.
  bool InTransaction() const { return FInTransaction; }
  // True while the database has no transaction open on this connection.
  bool AutoCommit();

  // The file must exist. Both names are bound values, so any text is safe.
  void AttachDB(const std::string& FileName, const std::string& SchName);
  void DetachDB(const std::string& SchName);
  // Lines "schema=file" of the attached databases (not main or temp).
  void GetAttachedDB(std::vector<std::string>& List);

  void GetTableNames(const std::string& SchemaName, std::vector<std::string>& List, TMDTableMode Mode);
  void GetTableNames(std::vector<std::string>& List, TMDTableMode Mode = mdBoth);
  void GetTriggerNames(const std::string& SchemaName, const std::string& TableName, std::vector<std::string>& List);
  void GetTriggerNames(const std::string& TableName, std::vector<std::string>& List);
  void GetIndexNames(const std::string& SchemaName, const std::string& TableName, std::vector<std::string>& List);
  void GetIndexNames(const std::string& TableName, std::vector<std::string>& List);
  void GetFieldNames(const std::string& SchemaName, const std::string& TableName, std::vector<std::string>& List);
  void GetFieldNames(const std::string& TableName, std::vector<std::string>& List);

 private:
  // "SQLIte error [<text> (<message>)] [<code>]" of the handle's last error.
  std::string ErrorText(const char* prefix);
  [[noreturn]] void RaiseError(const char* prefix = "SQLIte error");
  void RequireConnected();
  // The program's own connections wait for a lock in short sleeps; after
  // kProgramHoldMs the program's wait hook is called.
  static int ProgramBusy(void* conn, int count);
  void SetBusyHandler();
  // Prepares the first statement of the trimmed text and binds `params`.
  void PrepareStmt(const std::string& SQL, const TSQLParams& params, std::string* tail = nullptr);
  // A script, one prepared statement after another.
  bool ExecScript(const std::string& SQL);
  void FinalizeStmt();
  // Every kept statement is finalized.
  void ForgetKeptStatements();
  int StepStmt();
  // The texts of column `column` of every row of a query.
  void ReadColumn(const std::string& SQL, const TSQLParams& params, const std::string& column,
                  std::vector<std::string>& List);
  void DescribeColumn(int col, TFieldsInfo& fields, int index, bool has_row);

  std::unique_ptr<TGSQLiteDriver> FDriver;
  std::string FDatabase;
  sqlite3* FDBConn = nullptr;
  sqlite3_stmt* FStmt = nullptr;
  bool FInTransaction = false;
  int FBusyTimeout;
  // Statements kept for the next call of the same text; the connection's own,
  // so they go with it (and with the module that made it).
  std::unique_ptr<TStmtCache> FKept;
  // The start of the current wait for a lock.
  std::chrono::steady_clock::time_point FBusySince{};
  // Bytes the rows of one query may come to (values and field names); 0:
  // no bound.
  std::size_t FResultLimit = 0;
  // The files attached by the program (AttachDB), for its waits for them.
  std::vector<std::string> FAttachedFiles;
  std::size_t FScriptResumeAt = 0;
  // Held while the connection is confined (for good), or while a page's
  // budget runs on it (until it disconnects): page_sql/page_confinement.h.
  friend class TPageConfinement;
  std::unique_ptr<TPageConfinement> FConfinement;
};

// The connection class that forms, workers and the database classes create.
class TGConnection : public TGSQLiteConnection {
 public:
  using TGSQLiteConnection::TGSQLiteConnection;
};

}  // namespace tp
