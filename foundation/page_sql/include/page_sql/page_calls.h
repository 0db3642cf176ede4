#pragma once
// The calls of the payment pages that reach the database files one at a
// time: SyncUpdateDB and AsyncUpdateDB (and the queue behind it), the
// turns of page writes with the program and its backup, and the bounds and
// cuts of what a page hands over.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/sqlite_query.h"
#include "page_sql/page_confinement.h"
#include "page_sql/page_share.h"

namespace tp {

// Bytes of a page's text (a statement, an argument of its call) that a log
// line or an error reply quotes.
inline constexpr std::size_t kPageQuoteBytes = 1000;

// The text as a log line or an error reply quotes it: as much of it as
// writes `keep` bytes once the logger has escaped its controls (LogTextFits),
// ending at a whole UTF-8 character, then "… (<size> bytes)" when there is
// more; a shorter text as it is.
std::string CutText(std::string_view text, std::size_t keep = kPageQuoteBytes);

// Why a page's statement is refused where the page hands it over (before
// it is copied, queued or logged): "statement too long (refused: larger than
// 1 MiB)" past kPageStatementLimit; empty when it is within it.
std::string PageStatementRefusal(std::string_view sql);

// Runs a statement on a database file at once. ADBName is a plain file name of
// the database folder (no folder part, no "..", at most NAME_MAX bytes); other
// names are refused with a log line. With params the text is one statement with
// them bound. The text runs as SQL of a payment page may, in the pages' worker
// process (page_worker.h; TPageConfinement::Confine, TPageSQL::Write):
// it reads and changes rows, nothing else, within the page's time budget (the
// worker is ended past it). A transaction the text leaves open is rolled back,
// logged and answered false. Page writes of one file take turns with the
// program: after each, no page write of that file starts for as long as it ran
// (at most a quarter second), so the program's own connections, waiting for the
// lock, get the file. While the page's calls are refused
// (PageCallRefusal of the window of TPageWindowScope),
// false and a log line at once; a long call refuses the ones of its window
// after it. A statement past kPageStatementLimit: false and a log line at once
// (PageStatementRefusal). Log lines quote the statement cut (CutText) and
// are the pages' (PageLog, page_budget.h): within the day's budget, refusals
// of one kind once a second (PageLogRefusal). The file grows within a call's
// allowance of the day's for all files (TakePageGrowth).
bool SyncUpdateDB(const std::string& AQuery, const std::string& ADBName, const TSQLParams& params = {});
// The page whose calls run on this thread, for the duration of the scope:
// the window that shows it, the load of its document (each document the
// window loads is a page of its own; 0: not told apart) and its address as
// log lines name it. The bridge opens one for each native call whose page
// it knows; AsyncUpdateDB's statements take that page's share of the queue.
struct TPageLoad {
  const void* window = nullptr;
  std::uint64_t load = 0;
  std::string address;
};
class TPageLoadScope {
 public:
  explicit TPageLoadScope(const TPageLoad& page);
  ~TPageLoadScope();
  TPageLoadScope(const TPageLoadScope&) = delete;
  TPageLoadScope& operator=(const TPageLoadScope&) = delete;
  // Null outside any scope.
  static const TPageLoad* Current();

 private:
  const TPageLoad* FOuter;
  TPageLoad FPage;
};

// The same in the background, on a worker process of its own; true when the
// statement was queued (its own outcome is only logged), false when it is
// too long or its page's share of the queue is full. The page is that of
// TPageLoadScope; with `owner`, or outside a scope, the window `owner` (else
// that of TPageWindowScope) as one page. When the window closes its
// statements still waiting get a bounded time to run (TAsyncUpdateSQL::Close).
bool AsyncUpdateDB(const std::string& AQuery, const std::string& ADBName, const TSQLParams& params = {},
                   const void* owner = nullptr);

// While the program's backup copies `file`, no page write of it starts:
// SyncUpdateDB's wait within their budget, then are refused (false and a log
// line), AsyncUpdateDB's stay queued until ResumePageWrites. Pauses of one
// file nest.
void PausePageWrites(const std::string& file);
void ResumePageWrites(const std::string& file);

class TPageWorker;

// The statements of AsyncUpdateDB: each page (window and load) has its
// share of the queue, at most kQueueLimit statements and kQueueBytes bytes
// waiting, and all pages together at most kQueueShares shares. One thread
// runs them one after another (each after its file's pause, as
// SyncUpdateDB), sharing it by time: of the pages whose first statement that
// may run now (its file has its turn), the one whose statements have run the
// least time goes first (a page that comes to the queue anew counts from the
// time of the one served last; the longest waiting first among equals), its
// statements in the order given. So a page's statements that run their whole
// budget hold another page's for about one budget at most. Once a window
// closes, or its page loads another document, the statements left of its
// earlier pages may still run until kDrainBudgets budgets have passed
// (served in the same order among the others; one running then is ended),
// then are dropped, each logged with its page. A window's pages together
// keep at most one share of statements waiting: a page's statement past it
// takes the place of the oldest one the pages its window left still have
// waiting (dropped, logged), else is refused. So a page that starts
// navigations which never replace it has no second share.
class TAsyncUpdateSQL {
 public:
  static constexpr std::size_t kQueueLimit = 32;
  static constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
  static constexpr std::size_t kQueueShares = 4;
  // A closed page's statements may run for this many budgets
  // (PageTimeBudget, of at most kDrainMaxMs each).
  static constexpr int kDrainBudgets = 2;
  // The program's exit waits for the queue at most one budget, and at most
  // this long.
  static constexpr int kDrainMaxMs = 5000;

  // Queues a statement of `Page`; false when its share, or the whole queue,
  // is full (its statement's, file name's and parameters' bytes count).
  static bool Start(const std::string& Query, const std::string& DBName, const TSQLParams& Params,
                    const TPageLoad& Page);
  // The window `Owner` closed: the statements its pages left waiting may
  // still run for a bounded time (kDrainBudgets), then are dropped (each
  // logged); one running goes on within its budget and that time. Returns
  // at once.
  static void Close(const void* Owner);
  // The window `Window` left its document of load `Load` (it starts loading
  // another): that page's statements, and those of its earlier ones, as at
  // Close. Returns at once.
  static void Leave(const void* Window, std::uint64_t Load);
  // Waits until every queued statement has run or was dropped.
  static void JoinAll();
  // At the program's exit: the statements still waiting run for at most one
  // budget (kDrainMaxMs at most) in all, the least served pages' first (a
  // running statement of a page served more than a waiting one is ended
  // for them); then those still waiting are dropped (each logged with its
  // page), the running one ended, the thread joined. Statements are taken
  // again afterwards.
  static void StopAll();

  // Tests: runs on the queue's thread as each statement's turn starts, its
  // file taken; an exception from it fails the turn.
  static inline std::function<void()> TurnHook;

 private:
  struct TPool;
  static TPool& Pool();

  TAsyncUpdateSQL(const std::string& Query, const std::string& DBName, const TSQLParams& Params)
      : FQuery(Query), FDBName(DBName), FParams(Params) {}
  // Runs it within the budget counted from `since` and at most until `until`
  // (its page's end; `page` and `why` name it when it is ended there).
  void Execute(TPageWorker& worker, std::chrono::steady_clock::time_point since,
               std::chrono::steady_clock::time_point until, const std::string& page, const char* why);
  // The bytes it keeps while it waits.
  std::size_t Bytes() const;

  std::string FQuery;
  std::string FDBName;
  TSQLParams FParams;
};

}  // namespace tp
