#pragma once
// Simple access to one database file: a select or a script with one retry,
// the last error, table/column/index tests; the key/value settings of
// "settings.db"; one-shot statements in the foreground or in a thread.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/sqlite_query.h"

namespace tp {

// Program: the workstation's form. Library: the service libraries' form,
// whose failed Select also logs its statement and whose first ExecSQL
// failure logs only the warning.
enum class TSQLiteDBForm { Program, Library };

// One database file with its own connection and query, for one operation of
// one thread. Select, ExecSQL and TableExist of one object are serialised.
class TSQLiteDB {
 public:
  using TRetryWait = std::function<void(std::chrono::milliseconds)>;

  // Raises ESQLiteError "File [<ADBFile>] not exist" when the file is missing
  // and neither flag is set, or the connection's error when it cannot open.
  // With AutocreateDB a missing file is created; InMemory opens ":memory:".
  // Pass is kept and not applied.
  explicit TSQLiteDB(const std::string& ADBFile, const std::string& Pass = std::string(), bool AutocreateDB = false,
                     bool InMemory = false, TSQLiteDBForm Form = TSQLiteDBForm::Program);
  ~TSQLiteDB();
  TSQLiteDB(const TSQLiteDB&) = delete;
  TSQLiteDB& operator=(const TSQLiteDB&) = delete;

  // Opens Query on the result (first row; true also for no rows). A failure
  // is logged and tried once more after RetryDelay; the second failure sets
  // LastError and answers false.
  bool Select(const std::string& AQuery, const TSQLParams& params = {});
  // Runs the text as a script (with params: one statement), retried the same
  // way. A transaction the failed script began and left open is rolled back,
  // before the retry and after the last failure.
  bool ExecSQL(const std::string& AQuery, const TSQLParams& params = {});

  // A table or view of the main database; letter case ignored.
  bool TableExist(const std::string& TableName);
  // Members of the column / index list; the name is a member path ("a.b" nests).
  bool FieldExist(const std::string& TableName, const std::string& FieldName);
  bool IndexExist(const std::string& TableName, const std::string& IndexName);
  // {"<column>": {"type": text, "not_null": 0|1, "default": text}, ...}; {} on failure.
  nlohmann::json GetFieldList(const std::string& TableName);
  // {"<index>": {"unique": 0|1}, ...}; {} on failure.
  nlohmann::json GetIndexList(const std::string& TableName);

  const std::string& LastError() const { return FLastError; }
  TGConnection& Connect() { return FConnect; }
  TGQuery& Query() { return FQuery; }
  const std::string& Pass() const { return FPass; }

  // 0 after each successful Select or ExecSQL, raised by each failed one.
  int ErrorCounter() const { return FErrorCounter; }
  // Every statement also goes to the log "<main log name>_SQL".
  bool LogAllSQL() const { return FLogAllSQL; }
  void SetLogAllSQL(bool value) { FLogAllSQL = value; }

  // The wait before the second attempt: 1000 ms unless changed. The wait
  // itself can be replaced (it receives the delay).
  std::chrono::milliseconds RetryDelay() const { return FRetryDelay; }
  void SetRetryDelay(std::chrono::milliseconds delay) { FRetryDelay = delay; }
  void SetRetryWait(TRetryWait wait) { FRetryWait = std::move(wait); }
  static std::chrono::milliseconds DefaultRetryDelay();
  static void SetDefaultRetryDelay(std::chrono::milliseconds delay);

 private:
  void WaitBeforeRetry();
  // Whether the failure `e` is tried again after the pause.
  bool MayRetry(const std::exception& e) const;
  void LogStatement(const char* kind, const std::string& sql);

  TGConnection FConnect;
  TGQuery FQuery;
  std::string FPass;
  std::string FLastError;
  TSQLiteDBForm FForm;
  int FErrorCounter = 0;
  bool FLogAllSQL = false;
  std::chrono::milliseconds FRetryDelay;
  TRetryWait FRetryWait;
  std::mutex FLock;
};

// Key/value settings of "settings.db" (tables "information_terminal" and
// "settings", text columns "key" and "value"). Each call opens the file
// (never creates it: a missing file raises) and closes it. Keys are trimmed;
// keys and values are bound, so any text is stored as it is.
std::string GetSettingValue(const std::string& Key, const std::string& Default, const std::string& Table);
// The value as an integer; Default when it is missing or not an integer.
int GetSettingInt(const std::string& Key, int Default, const std::string& Table);
// Updates the key's rows, or inserts one; true when the statement ran.
bool SetSettingValue(const std::string& Key, const std::string& Value, const std::string& Table);
bool SetSettingInt(const std::string& Key, int Value, const std::string& Table);

// Bytes of a page's text (a statement, an argument of its call) that a log
// line or an error reply quotes.
inline constexpr std::size_t kPageQuoteBytes = 1000;

// The text as a log line or an error reply quotes it: the first `keep`
// bytes, ending at a whole UTF-8 character, then "… (<size> bytes)" when the
// text is longer; a shorter text as it is.
std::string CutText(std::string_view text, std::size_t keep = kPageQuoteBytes);

// Why a page's statement is refused where the page hands it over (before
// it is copied, queued or logged): "statement too long (refused: larger than
// 1 MiB)" past kPageStatementLimit; empty when it is within it.
std::string PageStatementRefusal(std::string_view sql);

// Runs a statement on a database file at once. ADBName is a plain file name of
// the database folder (no folder part, no "..", at most NAME_MAX bytes); other
// names are refused with a log line. With params the text is one statement with
// them bound. The text runs as SQL of a payment page may, in the pages' worker
// process (page_worker.h; TGSQLiteConnection::ConfineToPage, TPageSQL::Write):
// it reads and changes rows, nothing else, within the page's time budget (the
// worker is ended past it). A transaction the text leaves open is rolled back,
// logged and answered false. Page writes of one file take turns with the
// program: after each, no page write of that file starts for as long as it ran
// (at most a quarter second), so the program's own connections, waiting for the
// lock, get the file. While the page's calls are refused
// (TGSQLiteConnection::PageCallRefusal of the window of TPageWindowScope),
// false and a log line at once; a long call refuses the ones of its window
// after it. A statement past kPageStatementLimit: false and a log line at once
// (PageStatementRefusal). Log lines quote the statement cut (CutText).
bool SyncUpdateDB(const std::string& AQuery, const std::string& ADBName, const TSQLParams& params = {});
// The same in the background, on a worker process of its own; true when the
// statement was queued (its own outcome is only logged), false when it is
// too long or its window's share of the queue is full. `owner` is the
// window whose page asked (nullptr: the window of TPageWindowScope): its
// statements still waiting are dropped when it closes
// (TAsyncUpdateSQL::Drop).
bool AsyncUpdateDB(const std::string& AQuery, const std::string& ADBName, const TSQLParams& params = {},
                   const void* owner = nullptr);

// While the program's backup copies `file`, no page write of it starts:
// SyncUpdateDB's wait within their budget, then are refused (false and a log
// line), AsyncUpdateDB's stay queued until ResumePageWrites. Pauses of one
// file nest.
void PausePageWrites(const std::string& file);
void ResumePageWrites(const std::string& file);

class TPageWorker;

// The statements of AsyncUpdateDB: each window (owner; nullptr is one too)
// has its share of the queue, at most kQueueLimit statements and
// kQueueBytes bytes waiting, and all windows together at most kQueueShares
// shares. One thread runs them one after another (each after its file's
// pause, as SyncUpdateDB): of the windows whose first statement that may
// run now (its file has its turn), the one served least recently goes
// first, its statements in the order given.
class TAsyncUpdateSQL {
 public:
  static constexpr std::size_t kQueueLimit = 32;
  static constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
  static constexpr std::size_t kQueueShares = 4;

  // Queues a statement; false when its owner's share, or the whole queue,
  // is full (its statement's, file name's and parameters' bytes count).
  static bool Start(const std::string& Query, const std::string& DBName, const TSQLParams& Params = {},
                    const void* Owner = nullptr);
  // The window `Owner` closed: its statements still waiting are dropped
  // (each logged); one running goes on within its budget.
  static void Drop(const void* Owner);
  // Waits until every queued statement has run.
  static void JoinAll();
  // At the program's exit: the statements still waiting are dropped (each
  // logged), the running one ended, the thread joined. Statements are
  // taken again afterwards.
  static void StopAll();

 private:
  struct TPool;
  static TPool& Pool();

  TAsyncUpdateSQL(const std::string& Query, const std::string& DBName, const TSQLParams& Params, const void* Owner)
      : FQuery(Query), FDBName(DBName), FParams(Params), FOwner(Owner) {}
  void Execute(TPageWorker& worker, std::chrono::steady_clock::time_point since);
  // The bytes it keeps while it waits.
  std::size_t Bytes() const;

  std::string FQuery;
  std::string FDBName;
  TSQLParams FParams;
  const void* FOwner;
};

}  // namespace tp
