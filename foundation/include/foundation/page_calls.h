#pragma once
// The calls of the payment pages that reach the database files one at a
// time: SyncUpdateDB and AsyncUpdateDB (and the queue behind it), the
// turns of page writes with the program and its backup, and the bounds and
// cuts of what a page hands over.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/sqlite_query.h"

namespace tp {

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
// (PageStatementRefusal). Log lines quote the statement cut (CutText) and
// are the pages' (PageLog, page_budget.h): within the day's budget, refusals
// of one kind once a second (PageLogRefusal). The file grows within a call's
// allowance of the day's for all files (TakePageGrowth).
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
