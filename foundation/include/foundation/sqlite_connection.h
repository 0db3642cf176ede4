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

// What SQL from a payment page may do: read (select_from_db_name), or also
// change rows (sync_update_db, async_update_db).
enum class TPageSQL { Read, Write };

// Limits of a connection confined to SQL from a payment page.
// Bytes of one text or blob value (or one row) its statements may make or read.
inline constexpr int kPageValueLimit = 4 << 20;
// Bytes of one statement text of a page.
inline constexpr std::size_t kPageStatementLimit = std::size_t{1} << 20;
// Bytes the rows of one query may come to (values and field names).
inline constexpr std::size_t kPageResultLimit = std::size_t{16} << 20;
// Milliseconds one call of a page may run its SQL; then its worker is ended.
inline constexpr int kPageTimeBudgetMs = 5000;
// A page's call on the main thread is a long one past half its budget, and
// at most past this many milliseconds (TGSQLiteConnection::PageLongCallMs);
// the site's lookup takes a few, the heaviest page reads of a year of
// payments a few hundred.
inline constexpr int kPageLongCallMaxMs = 1000;

// The address space the pages' worker process may take (the library, its
// statements and the reply together).
inline constexpr std::int64_t kPageWorkerMemory = std::int64_t{384} << 20;

// The program gives way to no page longer than this.
inline constexpr int kPageHoldMs = 1000;
// A page gives way to another page's write no longer than this: once a
// page's call has waited as long for a lock, the other page calls writing
// its files end, but those waiting themselves (the reads run their budget).
inline constexpr int kPagePageHoldMs = 250;

// Called by the program's own connection each time its wait for a lock on
// `file` (the main file or an attached one) has lasted kPageHoldMs; set by
// the page calls' code, which ends the page calls holding it.
using TProgramWaitHook = void (*)(const std::string& file);
void SetProgramWaitHook(TProgramWaitHook hook);

// Called by a page's connection as its wait for a lock begins, each time the
// wait has lasted another kPagePageHoldMs, told apart when the connection
// holds a write transaction (it waits to commit, behind readers), and as the
// wait is over (the lock taken or given up: the statement goes on, or ends)
// (TGSQLiteConnection::PageBusy); set by the worker process alone, which
// tells the program. A wait told to begin is told to end before the next
// one begins; each lasts one sleep (kPageWaitSleepMs) at the least, but the
// last of a budget. Told as the connection is confined to a page (the
// page's statements run from here on; before, the call holds no lock of its
// page's), and each time a statement went on without a wait told (steps ran,
// a step ended).
enum class TPageWait { Runs, Steps, Begins, Lasts, LastsToCommit, Ends };
inline constexpr int kPageWaitSleepMs = 20;
using TPageWaitHook = void (*)(TPageWait wait);
void SetPageWaitHook(TPageWaitHook hook);
TPageWaitHook PageWaitHook();

// An identifier in brackets ("[name]"), or in double quotes with inner
// quotes doubled when the name holds a "]".
std::string QuoteSQLIdent(const std::string& name);

struct TStmtCache;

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
  // The time budget of page SQL for connections confined from now on:
  // kPageTimeBudgetMs unless changed.
  static int PageTimeBudget();
  static void SetPageTimeBudget(int ms);
  // A page's share of the main thread: its sync calls (select_from_db_name,
  // sync_update_db) run there; its async calls (async_update_db) follow the
  // same rule. After a call longer than PageLongCallMs(), further calls of
  // the same window (the page's, TPageWindowScope; nullptr is one too) are
  // refused for as long as it ran; other windows' calls run.
  // PageCallRefusal() is the error for a call of `window` refused now (empty
  // when it may run), PageCallEnded() counts a call of `window` that ran
  // from `started` until now. Any thread.
  static int PageLongCallMs();
  static std::string PageCallRefusal(const void* window);
  static void PageCallEnded(std::chrono::steady_clock::time_point started, const void* window);
  // Until when calls of `window` are refused (a time past when none is).
  static std::chrono::steady_clock::time_point PageCallRefusedUntil(const void* window);
  // The window closed: its refusal is forgotten (another window may come
  // at its address).
  static void PageWindowClosed(const void* window);
  // On unless turned off; either way the refusals in force are forgotten.
  static void SetPageCallShare(bool on);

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
  // Confines the connection to SQL from a payment page, for good: no file
  // attached (ForbidAttach), no extension, no FTS3 tokenizer pointer, no
  // virtual table made, none used but json_each, json_tree and the
  // full-text tables of the program's schema, defensive mode (no write to
  // the schema or to the library's own tables), the schema's functions and
  // virtual tables untrusted. An authorizer lets Read select rows, call the
  // library's plain functions (not fts3_tokenizer, load_extension, ...) and
  // run the pragmas that describe a table; Write also inserts, updates and
  // deletes rows and runs transactions. Nothing else: no schema change, no
  // other pragma, no ATTACH. Values are limited to kPageValueLimit bytes and
  // a query's rows to kPageResultLimit; statements, their columns, a
  // function's arguments and LIKE patterns within bounds; temporary storage
  // is in memory. A wait for a lock ends at the time budget (PageTimeBudget)
  // counted from here. The time and memory of the statements themselves are
  // bounded by the process they run in: the pages' worker (page_worker.h).
  // Raises ESQLiteError when the library cannot.
  void ConfineToPage(TPageSQL access);
  // Starts the page's time budget and its waits for locks before the
  // confinement (for what the program does on the page's behalf first, as
  // attaching its databases); ConfineToPage then keeps counting from here.
  void StartPageBudget();
  // The same, counted from `since` (a wait the page's call had before).
  void StartPageBudget(std::chrono::steady_clock::time_point since);
  // The confinement in force, if any.
  bool ConfinedToPage() const { return FPageSQL != nullptr; }
  // Confined: the time left of the budget (zero once it is spent).
  // Otherwise the largest duration.
  std::chrono::milliseconds PageBudgetLeft() const;
  // Rolls back the transaction open on the handle, if any, also past the
  // page's budget; true when one was open. Raises when the rollback fails.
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
  void ApplyPageConfinement();
  // Confined: the budget is spent; marks the failure of the running
  // statement as the budget's.
  bool PageTimeUp();
  static int PageAuthorizer(void* conn, int action, const char* a3, const char* a4, const char* db,
                            const char* trigger);
  static int PageBusy(void* conn, int count);
  // Called every so many steps of a page's statement while the wait hook is
  // set: PageWentOn.
  static int PageProgress(void* conn);
  // A page's statement went on (steps ran, or a step or wait ended): tells
  // the end of the wait told to begin, else that steps ran.
  void PageWentOn();
  // The program's own connections wait for a lock in short sleeps; after
  // kPageHoldMs the pages' calls holding the file are ended (the program's
  // wait hook).
  static int ProgramBusy(void* conn, int count);
  void SetBusyHandler();
  // Prepares the first statement of the trimmed text and binds `params`.
  void PrepareStmt(const std::string& SQL, const TSQLParams& params, std::string* tail = nullptr);
  // Raises when the page's statement just prepared, the text `sql`, names
  // a full-text table's own column (its commands) in an insert.
  void CheckPageInsert(std::string_view sql);
  void ReadPageVirtualTables();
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
  const TPageSQL* FPageSQL = nullptr;
  // Statements kept for the next call of the same text; the connection's own,
  // so they go with it (and with the module that made it).
  std::unique_ptr<TStmtCache> FKept;
  // The page's budget: its end, whether a statement or a wait ran into it,
  // a rollback exempt from it, the start of the current wait for a lock.
  std::chrono::steady_clock::time_point FPageDeadline{};
  int FPageBudgetMs = 0;
  bool FPageTimeUp = false;
  bool FPageBudgetStarted = false;
  bool FPageBudgetPaused = false;
  // The schema's virtual tables (a page's write connection), and those the
  // statement being prepared inserts into.
  std::vector<std::string> FPageVirtualTables;
  std::vector<std::string> FPageVirtualInserts;
  bool FPageVirtualTablesKnown = true;
  std::chrono::steady_clock::time_point FBusySince{};
  // A wait for a lock told to begin and not yet to end; when its last notice
  // of lasting was due.
  bool FPageWaitTold = false;
  std::chrono::steady_clock::time_point FPageWaitToldAt{};
  std::size_t FResultLimit = 0;
  // The files attached by the program (AttachDB), for its waits for them.
  std::vector<std::string> FAttachedFiles;
  std::size_t FScriptResumeAt = 0;
};

// The window whose page's call runs on this thread, for the duration of the
// scope: the bridge opens one for each native call of a page
// (TCefProcessor::Execute), and the page's calls (SelectToJSON,
// SyncUpdateDB, AsyncUpdateDB) take their share of the main thread and of
// the async queue by it. Outside any scope the window is nullptr, a window
// of its own (the program, tests).
class TPageWindowScope {
 public:
  explicit TPageWindowScope(const void* window);
  ~TPageWindowScope();
  TPageWindowScope(const TPageWindowScope&) = delete;
  TPageWindowScope& operator=(const TPageWindowScope&) = delete;
  static const void* Current();

 private:
  const void* FOuter;
};

// The connection class that forms, workers and the database classes create.
class TGConnection : public TGSQLiteConnection {
 public:
  using TGSQLiteConnection::TGSQLiteConnection;
};

}  // namespace tp
