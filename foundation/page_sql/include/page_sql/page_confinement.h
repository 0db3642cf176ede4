#pragma once
// A connection confined to SQL from a payment page: what its statements may
// do (an authorizer, the library's switches and bounds), the page's time
// budget (its statements and its waits for locks), and the notices of its
// waits that the pages' worker sends the program. The connection
// (TGSQLiteConnection) holds one from the budget's start or the
// confinement on, and calls it at its steps.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/sqlite_connection.h"

namespace tp {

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

// The address space the pages' worker process may take (the library, its
// statements and the reply together).
inline constexpr std::int64_t kPageWorkerMemory = std::int64_t{384} << 20;

// The time budget of page SQL for connections confined from now on:
// kPageTimeBudgetMs unless changed.
int PageTimeBudget();
void SetPageTimeBudget(int ms);

// The program gives way to no page longer than this (its connections' wait
// hook, SetProgramWaitHook).
inline constexpr int kPageHoldMs = kProgramHoldMs;
// A page gives way to another page's write no longer than this: once a
// page's call has waited as long for a lock, the other page calls writing
// its files end, but those waiting themselves (the reads run their budget).
inline constexpr int kPagePageHoldMs = 250;

// Called by a page's connection as its wait for a lock begins, each time the
// wait has lasted another kPagePageHoldMs, told apart when the connection
// holds a write transaction (it waits to commit, behind readers), and as the
// wait is over (the lock taken or given up: the statement goes on, or ends)
// (TPageConfinement's busy handler); set by the worker process alone, which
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

class TPageConfinement {
 public:
  // Confines the connection (connected) to SQL from a payment page, for
  // good: no file attached (ForbidAttach), no extension, no FTS3 tokenizer
  // pointer, no virtual table made, none used but json_each, json_tree and
  // the full-text tables of the program's schema, defensive mode (no write
  // to the schema or to the library's own tables), the schema's functions
  // and virtual tables untrusted. An authorizer lets Read select rows, call
  // the library's plain functions (not fts3_tokenizer, load_extension, ...)
  // and run the pragmas that describe a table; Write also inserts, updates
  // and deletes rows and runs transactions. Nothing else: no schema change,
  // no other pragma, no ATTACH. Values are limited to kPageValueLimit bytes
  // and a query's rows to kPageResultLimit; statements, their columns, a
  // function's arguments and LIKE patterns within bounds; temporary storage
  // is in memory; no statement is kept for the next call. A wait for a lock
  // ends at the time budget (PageTimeBudget) counted from here. The time and
  // memory of the statements themselves are bounded by the process they run
  // in: the pages' worker (page_worker.h). A reconnect confines the
  // connection anew. Raises ESQLiteError when the library cannot.
  static void Confine(TGSQLiteConnection& conn, TPageSQL access);
  // Starts the page's time budget and its waits for locks before the
  // confinement (for what the program does on the page's behalf first, as
  // attaching its databases); Confine then keeps counting from here. The
  // budget ends with the connection.
  static void StartBudget(TGSQLiteConnection& conn,
                          std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
  // Whether the connection is confined.
  static bool Confined(const TGSQLiteConnection& conn);
  // Confined: the time left of the budget (zero once it is spent).
  // Otherwise the largest duration.
  static std::chrono::milliseconds BudgetLeft(const TGSQLiteConnection& conn);

  TPageConfinement(const TPageConfinement&) = delete;
  TPageConfinement& operator=(const TPageConfinement&) = delete;

 private:
  explicit TPageConfinement(TGSQLiteConnection& conn) : FConn(conn) {}
  // The connection's, or a new one held by it.
  static TPageConfinement& Of(TGSQLiteConnection& conn);

  // The connection's calls.
  friend class TGSQLiteConnection;
  // Connected again: confined anew.
  void Reconnected();
  // Disconnected: the budget ends. False when nothing is left to hold (not
  // confined).
  bool Disconnected();
  // A statement went on (steps ran, or a step or wait ended): tells the end
  // of the wait told to begin, else that steps ran.
  void WentOn();
  // Whether statements are kept for the next call of the same text.
  bool KeepsStatements() const { return !FConfined; }
  // Before a statement is prepared, and once it is, with its text `sql`:
  // raises when it names a full-text table's own column (its commands) in
  // an insert.
  void Preparing() { FVirtualInserts.clear(); }
  void CheckPrepared(std::string_view sql) const;
  // What follows the library's text of an error of `code` with its message
  // `msg`: the budget's or the memory bound's words, else the message cut.
  std::string ErrorDetail(int code, const std::string& msg) const;
  // Pauses the budget (a rollback is exempt from it); the pause before.
  bool PauseBudget(bool paused) { return std::exchange(FBudgetPaused, paused); }

  void Apply();
  void Start(std::chrono::steady_clock::time_point since);
  // The budget is spent; marks the failure of the running statement as the
  // budget's.
  bool TimeUp();
  void ReadVirtualTables();
  static int Authorizer(void* self, int action, const char* a3, const char* a4, const char* db, const char* trigger);
  static int Busy(void* self, int count);
  // Called every so many steps of a statement while the wait hook is set:
  // WentOn.
  static int Progress(void* self);

  TGSQLiteConnection& FConn;
  bool FConfined = false;
  TPageSQL FAccess = TPageSQL::Read;
  // The budget: its end, whether a statement or a wait ran into it, a
  // rollback exempt from it, the start of the current wait for a lock.
  std::chrono::steady_clock::time_point FDeadline{};
  int FBudgetMs = 0;
  bool FTimeUp = false;
  bool FBudgetStarted = false;
  bool FBudgetPaused = false;
  std::chrono::steady_clock::time_point FBusySince{};
  // The schema's virtual tables (a page's write connection), and those the
  // statement being prepared inserts into.
  std::vector<std::string> FVirtualTables;
  std::vector<std::string> FVirtualInserts;
  bool FVirtualTablesKnown = true;
  // A wait for a lock told to begin and not yet to end; when its last notice
  // of lasting was due.
  bool FWaitTold = false;
  std::chrono::steady_clock::time_point FWaitToldAt{};
};

}  // namespace tp
