#include "page_sql/page_calls.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/thread_root.h"
#include "page_sql/page_budget.h"
#include "platform/paths.h"
#include "page_sql.h"

namespace tp {
namespace {

TLog& CallsLog() { return TLog::GetInstance(); }

}  // namespace

// ---- one-shot statements

std::string CutText(std::string_view text, std::size_t keep) {
  const std::size_t end = LogTextFits(text, keep);
  if (end == text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "… (" + std::to_string(text.size()) + " bytes)";
}

std::string PageStatementRefusal(std::string_view sql) {
  if (sql.size() <= kPageStatementLimit) return std::string();
  return "statement too long (refused: larger than " + std::to_string(kPageStatementLimit >> 20) + " MiB)";
}

namespace {

// A plain file name of the database folder, as a full path; empty when the
// name has a folder part or is not a file name at all (longer than a file
// name may be, too).
std::string OneShotFile(const std::string& name) {
  if (name.empty() || name.size() > NAME_MAX || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return std::string();
  return GlobalVars().DatabasePath + name;
}

using Steady = std::chrono::steady_clock;

// Page writes of one database file take turns with the program: after each,
// a pause as long as it ran (at most kPagePauseMax) in which no page write of
// that file starts, so the program's own connections, which wait for a lock
// in sleeps of at most 100 ms, get the file between them. The async queue
// also runs one page write of a file at a time. While the program's backup
// copies a file (PausePageWrites), no page write of it starts at all.
constexpr std::chrono::milliseconds kPagePauseMax{250};

// A file's name as a key of its pauses, however the caller spelled it.
std::string PauseKey(const std::string& file) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(file, ec);
  return (ec ? std::filesystem::path(file) : path).lexically_normal().string();
}

struct TPageFiles {
  struct TFile {
    int running = 0;
    Steady::time_point free_at{};
  };
  std::map<std::string, TFile> files;
  std::map<std::string, int> paused;  // by PauseKey

  bool Paused(const std::string& file) const { return !paused.empty() && paused.count(PauseKey(file)) > 0; }
  bool Free(const std::string& file, Steady::time_point now) const {
    if (Paused(file)) return false;
    const auto it = files.find(file);
    return it == files.end() || (it->second.running == 0 && it->second.free_at <= now);
  }
  // The end of the file's pause; never while the backup copies it.
  Steady::time_point FreeAt(const std::string& file) const {
    if (Paused(file)) return Steady::time_point::max();
    const auto it = files.find(file);
    return it == files.end() ? Steady::time_point() : it->second.free_at;
  }
  // When the file's turn comes if only its pause keeps it (no page write
  // of it runs, the backup does not copy it); max otherwise.
  Steady::time_point PauseEnd(const std::string& file) const {
    if (Paused(file)) return Steady::time_point::max();
    const auto it = files.find(file);
    if (it == files.end()) return Steady::time_point();
    return it->second.running == 0 ? it->second.free_at : Steady::time_point::max();
  }
  void Begin(const std::string& file) { ++files[file].running; }
  void End(const std::string& file, Steady::time_point started) {
    TFile& f = files[file];
    const Steady::time_point now = Steady::now();
    --f.running;
    f.free_at = std::max(f.free_at, now + std::min<Steady::duration>(now - started, kPagePauseMax));
  }
};

// Guards the files' turns and the async queue.
std::mutex g_page_lock;
std::condition_variable g_page_changed;
TPageFiles g_page_files;

// Waits under `guard` for the file's turn: the end of its pause, or of the
// backup's copy of it. Past `deadline` a pause no longer holds the call (the
// budget stops it), the copy still does: false.
bool WaitPageTurn(std::unique_lock<std::mutex>& guard, const std::string& file, Steady::time_point deadline) {
  for (;;) {
    const Steady::time_point now = Steady::now();
    if (g_page_files.Paused(file)) {
      if (now >= deadline) return false;
      g_page_changed.wait_until(guard, deadline);
    } else {
      const Steady::time_point free_at = g_page_files.FreeAt(file);
      if (now >= free_at || now >= deadline) return true;
      g_page_changed.wait_until(guard, std::min(free_at, deadline));
    }
  }
}

// Whether a call's error ("SQLIte error [...] [code]") has the code.
bool ErrorCodeIs(const std::string& error, int code) {
  const std::string tail = "] [" + std::to_string(code) + "]";
  return error.size() >= tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0;
}

// Bytes in whole MiB, else in KiB.
std::string CallsSizeText(std::int64_t bytes) {
  if (bytes % (std::int64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

TPageWriteResult PageWriteHere(const std::string& file, const std::string& sql, const TSQLParams& params,
                               Steady::time_point since, std::int64_t growth) {
  TPageWriteResult r;
  try {
    TSQLiteDB db(file);
    TPageConfinement::StartBudget(db.Connect(), since);
    // The file's bound, set while pragmas still run: past it a statement
    // fails with SQLITE_FULL.
    {
      TGQuery& q = db.Query();
      q.SetSQL("SELECT page_count, page_size FROM pragma_page_count(), pragma_page_size()");
      q.Open();
      const std::int64_t pages = q.Fields(0).AsLargeInt();
      const std::int64_t page_size = std::max<std::int64_t>(1, q.Fields(1).AsLargeInt());
      q.Close();
      db.Connect().ExecSQL("PRAGMA max_page_count = " +
                           std::to_string(pages + std::max<std::int64_t>(0, growth) / page_size));
    }
    TPageConfinement::Confine(db.Connect(), TPageSQL::Write);
    r.ran = db.ExecSQL(sql, params);
    if (!r.ran) r.error = db.LastError();
    try {
      r.left_open = db.Connect().RollbackOpenTransaction();
    } catch (const std::exception& e) {
      r.left_open = true;  // closing the connection ends it
      CallsLog().Add("[RunOneShot] [" + std::string(e.what()) + "]", lmError);
    }
  } catch (const std::exception& e) {
    r.ran = false;
    r.error = e.what();
  }
  return r;
}

namespace {

// Bytes free to the program on the file's disk; the largest value when
// unknown.
std::int64_t DiskRoom(const std::string& file) {
  struct statvfs st {};
  const std::string folder = std::filesystem::path(file).parent_path().string();
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &st) != 0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// The file's size; -1 when unknown.
std::int64_t SizeOf(const std::string& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

// The size of the file's journal of kind `suffix` ("-wal", "-journal"); 0
// when there is none.
std::int64_t JournalSize(const std::string& file, const char* suffix) {
  return std::max<std::int64_t>(0, SizeOf(file + suffix));
}

// Runs a page's write on `worker` within the budget counted from `since`
// (and not past `until`), the file's growth within a call's allowance taken
// from what is left of the day's for all files (page_budget.h). What the
// write-ahead log grew by counts as the file's growth; so does a rollback
// journal the call left behind when it was ended (one found after a call
// that ended by itself is another connection's, removed as it ends).
TPageWriteResult RunPageWrite(TPageWorker& worker, const std::string& file, const std::string& sql,
                              const TSQLParams& params, Steady::time_point since,
                              Steady::time_point until = Steady::time_point::max()) {
  TPageWriteResult r;
  // With the day's growth spent, a write still runs within the file's
  // pages as they are.
  const std::int64_t took = TakePageGrowth(kPageCallGrowth);
  const std::int64_t taken = std::max<std::int64_t>(0, took);
  TPageCall call;
  call.kind = TPageCall::Kind::Write;
  call.sql = sql;
  call.target = file;
  call.params = params;
  call.files = {file};
  call.growth = taken;
  const std::int64_t before = SizeOf(file);
  const std::int64_t wal_before = JournalSize(file, "-wal");
  const std::int64_t journal_before = JournalSize(file, "-journal");
  // What the call did not grow the file by goes back, also when the run
  // throws (all of it is spent when the file's size is unknown).
  bool spent_all = false;
  bool bounded = false;
  bool ended_by_itself = false;
  const auto give_back = [&]() noexcept {
    try {
      const std::int64_t after = SizeOf(file);
      if (before < 0 || after < 0 || spent_all) return;
      std::int64_t grown = after - before + std::max<std::int64_t>(0, JournalSize(file, "-wal") - wal_before);
      if (!ended_by_itself) grown += std::max<std::int64_t>(0, JournalSize(file, "-journal") - journal_before);
      ReturnPageGrowth(taken, grown);
    } catch (...) {
    }
  };
  struct TGiveBack {
    decltype(give_back)& f;
    ~TGiveBack() { f(); }
  };
  std::optional<TPageAnswer> ran;
  {
    TGiveBack guard{give_back};
    ran = worker.Run(call, std::min(until, since + std::chrono::milliseconds(
                                                   std::max(0, PageTimeBudget()))));
    ended_by_itself = ran->answered;
    // "Full" is the call's bound unless the disk itself has less room than
    // a call may take; stopped at the day's rest, all it took is spent.
    bounded = ran->answered && ErrorCodeIs(ran->error, SQLITE_FULL) && DiskRoom(file) >= kPageCallGrowth;
    spent_all = bounded && call.growth < kPageCallGrowth;
  }
  const TPageAnswer& answer = *ran;
  if (answer.answered) {
    r.ran = answer.ran;
    r.left_open = answer.left_open;
    r.error = answer.error;
    if (bounded) {
      const std::string why = call.growth >= kPageCallGrowth
                                  ? "a page's call may grow the file by at most " + CallsSizeText(kPageCallGrowth)
                              : took < 0 ? std::string("the day's allowance of page writes could not be taken")
                                         : "page writes may grow the database files by at most " +
                                               CallsSizeText(kPageDayGrowth) + " a day: this call by at most " +
                                               CallsSizeText(call.growth);
      r.error =
          "SQLIte error [database or disk is full (refused: " + why + ")] [" + std::to_string(SQLITE_FULL) + "]";
    }
  } else {
    r.error = "SQLIte error [" + answer.stopped + "] [" + std::to_string(SQLITE_INTERRUPT) + "]";
  }
  return r;
}

}  // namespace

void PausePageWrites(const std::string& file) {
  std::lock_guard<std::mutex> guard(g_page_lock);
  ++g_page_files.paused[PauseKey(file)];
}

void ResumePageWrites(const std::string& file) {
  std::lock_guard<std::mutex> guard(g_page_lock);
  const auto it = g_page_files.paused.find(PauseKey(file));
  if (it != g_page_files.paused.end() && --it->second <= 0) g_page_files.paused.erase(it);
  g_page_changed.notify_all();
}

bool SyncUpdateDB(const std::string& AQuery, const std::string& ADBName, const TSQLParams& params) {
  // A statement no page may send is neither copied nor run.
  const std::string too_long = PageStatementRefusal(AQuery);
  if (!too_long.empty()) {
    PageLogRefusal("SyncUpdateDB too long", "SyncUpdateDB: Запрос не выполнен [" + CutText(AQuery) + "]\r\n[" + too_long + "]",
                   lmError);
    return false;
  }
  // The page's share of the main thread, which runs its calls.
  const void* window = TPageWindowScope::Current();
  const std::string refused = PageCallRefusal(window);
  if (!refused.empty()) {
    PageLogRefusal("SyncUpdateDB refused", "SyncUpdateDB: Запрос не выполнен [" + CutText(AQuery) + "]\r\n[" + refused + "]",
                   lmError);
    return false;
  }
  struct Counted {
    const void* window;
    Steady::time_point started = Steady::now();
    ~Counted() { PageCallEnded(started, window); }
  } counted{window};
  try {
    const std::string file = OneShotFile(ADBName);
    if (file.empty()) {
      PageLogRefusal("SyncUpdateDB name", "SyncUpdateDB: Недопустимое имя файла [" + CutText(ADBName) + "]", lmError);
      return false;
    }
    if (!platform::FileExists(file)) {
      PageLogRefusal("SyncUpdateDB missing", "SyncUpdateDB: Файл [" + file + "] не существует", lmError);
      return false;
    }
    // The page's turn on the file: after the pause of its last page write
    // (a running async one is waited for within the budget, as a lock).
    // The wait is part of the budget.
    const Steady::time_point called = Steady::now();
    const Steady::time_point deadline = called + std::chrono::milliseconds(std::max(0, PageTimeBudget()));
    Steady::time_point started;
    {
      std::unique_lock<std::mutex> guard(g_page_lock);
      if (!WaitPageTurn(guard, file, deadline)) {
        guard.unlock();
        PageLogRefusal("SyncUpdateDB paused", "SyncUpdateDB: Запрос не выполнен [" + CutText(AQuery) + "]\r\n[The call was not run: the program's backup "
                  "copies the file (refused: page writes of it waited longer than " +
                  std::to_string(PageTimeBudget()) + " ms)]", lmError);
        return false;
      }
      g_page_files.Begin(file);
      started = Steady::now();
    }
    struct End {
      const std::string& file;
      Steady::time_point started;
      ~End() {
        std::lock_guard<std::mutex> guard(g_page_lock);
        g_page_files.End(file, started);
        g_page_changed.notify_all();
      }
    };
    std::optional<TPageWriteResult> run;
    {
      End end{file, started};
      run = RunPageWrite(SyncPageWorker(), file, AQuery, params, called);
    }
    const TPageWriteResult& r = *run;
    if (r.left_open) {
      PageLog("SyncUpdateDB: Запрос оставил транзакцию открытой, она отменена [" + CutText(AQuery) + "]", lmError);
      return false;
    }
    if (r.ran) return true;
    PageLog("SyncUpdateDB: Ошибка обработки запроса [" + CutText(AQuery) + "]\r\n[" + PageLogText(r.error) + "]", lmError);
    return false;
  } catch (const std::exception& e) {
    PageLog("Ошибка выполнения SyncUpdateDB [" + PageLogText(e.what()) + "]", lmError);
    return false;
  }
}

bool AsyncUpdateDB(const std::string& AQuery, const std::string& ADBName, const TSQLParams& params,
                   const void* owner) {
  try {
    // A statement no page may send is neither copied nor queued.
    const std::string too_long = PageStatementRefusal(AQuery);
    if (!too_long.empty()) {
      PageLogRefusal("AsyncUpdateDB too long", "AsyncUpdateDB: Запрос отклонен [" + CutText(AQuery) + "]\r\n[" + too_long + "]",
                     lmError);
      return false;
    }
    const std::string file = OneShotFile(ADBName);
    if (file.empty()) {
      PageLogRefusal("AsyncUpdateDB name", "AsyncUpdateDB: Недопустимое имя файла [" + CutText(ADBName) + "]", lmError);
      return false;
    }
    if (!platform::FileExists(file)) {
      PageLogRefusal("AsyncUpdateDB missing", "AsyncUpdateDB: Файл [" + file + "] не существует", lmError);
      return false;
    }
    const TPageLoad* scope = TPageLoadScope::Current();
    TPageLoad page;
    if (owner || !scope)
      page.window = owner ? owner : TPageWindowScope::Current();
    else
      page = *scope;
    if (TAsyncUpdateSQL::Start(AQuery, file, params, page)) return true;
    PageLogRefusal("AsyncUpdateDB full", "AsyncUpdateDB: Запрос отклонен, очередь заполнена [" + CutText(AQuery) + "]",
                   lmError);
    return false;
  } catch (const std::exception& e) {
    PageLog("AsyncUpdateDB: [" + PageLogText(e.what()) + "]", lmDebug);
    return false;
  }
}

namespace {
thread_local const TPageLoad* t_page_load = nullptr;
}  // namespace

TPageLoadScope::TPageLoadScope(const TPageLoad& page) : FOuter(t_page_load), FPage(page) { t_page_load = &FPage; }
TPageLoadScope::~TPageLoadScope() { t_page_load = FOuter; }
const TPageLoad* TPageLoadScope::Current() { return t_page_load; }

namespace {

// The queue's bound of time: one budget, at most kDrainMaxMs.
Steady::duration DrainBudget() {
  return std::chrono::milliseconds(
      std::clamp(PageTimeBudget(), 0, TAsyncUpdateSQL::kDrainMaxMs));
}

// Why a page's statements are dropped.
constexpr char kWindowClosed[] = "окно страницы закрыто";
constexpr char kPageLeft[] = "страница покинута";
constexpr char kProgramClosing[] = "программа завершается";

// A statement dropped unrun: its text, cut, its page's address and why.
struct TDropped {
  std::string sql;
  std::string page;
  const char* why;
};

std::string PageNamed(const std::string& page) { return page.empty() ? std::string() : " [" + CutText(page, 200) + "]"; }

void LogDropped(const std::vector<TDropped>& dropped) {
  for (const TDropped& d : dropped)
    PageLog(std::string("TAsyncUpdateSQL: Запрос не выполнен, ") + d.why + " [" + d.sql + "]" + PageNamed(d.page),
            lmWarning);
}

}  // namespace

// The queue of statements and the one thread that runs them on a worker
// process of their own (the sync calls have another). Each page's
// statements wait in its share, in the order given; the thread takes, of
// the pages whose first statement with its file's turn (no page write of it
// running, its pause over) may run, the one whose statements have run the
// least time (equal: the one whose statement waits longest). It lives until
// StopAll. Under g_page_lock.
struct TAsyncUpdateSQL::TPool {
  struct TKey {
    const void* window;
    std::uint64_t load;
    // 0 while open; a closed share gets a number of its own, so a window
    // made later at the same address (or a load numbered alike) never joins
    // it.
    std::uint64_t closed = 0;
    bool operator<(const TKey& o) const {
      if (window != o.window) return window < o.window;
      return load != o.load ? load < o.load : closed < o.closed;
    }
  };
  struct TWaiting {
    std::uint64_t queued;  // the order of Start
    TAsyncUpdateSQL job;
  };
  struct TShare {
    std::deque<TWaiting> jobs;
    std::size_t bytes = 0;
    Steady::duration used{};  // the time its statements ran
    std::string address;
    // Closed (its window, or its load, is gone): its statements may run
    // until then.
    Steady::time_point closing = Steady::time_point::max();
    // Its window is gone (a window made later at its address is another).
    bool window_gone = false;
    const char* Why() const { return window_gone ? kWindowClosed : kPageLeft; }
  };
  // An empty share is kept while the time it used tells it from a new one.
  std::map<TKey, TShare> shares;
  std::size_t count = 0;  // statements waiting in all shares
  std::size_t bytes = 0;
  std::uint64_t queued = 0;
  std::uint64_t closed_count = 0;
  // The time used of the share served last when it was taken: a share
  // that comes anew counts from here.
  Steady::duration served{};
  std::thread thread;
  // Not the main thread: an ended worker's exit (its locks) is waited for
  // in full before the next statement.
  TPageWorker worker{TPageWorker::TExitWait::Full};
  bool running = false;  // a statement runs now
  bool logging = false;  // dropped statements are being logged
  TKey running_key{};
  Steady::time_point running_since{};
  std::optional<std::string> running_file;  // taken by the running statement
  bool stopping = false;

  ~TPool() { Stop(false); }

  // Whether the share is of the open window `window`.
  static bool OfWindow(const TKey& key, const TShare& share, const void* window) {
    return key.window == window && !share.window_gone;
  }

  // Statements waiting in the shares of the open window `window`, and
  // their bytes.
  std::pair<std::size_t, std::size_t> WindowWaiting(const void* window) const {
    std::pair<std::size_t, std::size_t> n{};
    for (const auto& [key, share] : shares)
      if (OfWindow(key, share, window)) {
        n.first += share.jobs.size();
        n.second += share.bytes;
      }
    return n;
  }

  // Room in the window's one share for a statement of `size` bytes: the
  // oldest statements the pages it left still have waiting are dropped
  // (into `dropped`); false when that does not make it.
  bool MakeWindowRoom(const void* window, std::size_t size, std::vector<TDropped>& dropped) {
    for (auto [n, b] = WindowWaiting(window); n >= kQueueLimit || b + size > kQueueBytes;) {
      TShare* oldest = nullptr;
      for (auto& [key, share] : shares)
        if (OfWindow(key, share, window) && share.closing != Steady::time_point::max() && !share.jobs.empty() &&
            (!oldest || share.jobs.front().queued < oldest->jobs.front().queued))
          oldest = &share;
      if (!oldest) return false;
      const TAsyncUpdateSQL job = Remove(*oldest, oldest->jobs.begin());
      dropped.push_back({CutText(job.FQuery), oldest->address, oldest->Why()});
      --n;
      b -= job.Bytes();
    }
    return true;
  }

  bool Take(const TPageLoad& page, TAsyncUpdateSQL&& job, std::vector<TDropped>& dropped) {
    const std::size_t size = job.Bytes();
    const TKey key{page.window, page.load};
    const auto it = shares.find(key);
    const std::size_t own_count = it == shares.end() ? 0 : it->second.jobs.size();
    const std::size_t own_bytes = it == shares.end() ? 0 : it->second.bytes;
    if (own_count >= kQueueLimit || own_bytes + size > kQueueBytes || count >= kQueueLimit * kQueueShares ||
        bytes + size > kQueueBytes * kQueueShares)
      return false;
    // A load of a window closes the window's earlier ones.
    if (page.load != 0)
      CloseShares(Steady::now() + kDrainBudgets * DrainBudget(), [&](const TKey& k) {
        return k.window == page.window && k.load != 0 && k.load < page.load;
      });
    // One share for all the window's pages: a page that loads anew (or
    // only starts to) has no second one.
    if (!MakeWindowRoom(page.window, size, dropped)) return false;
    TShare& share = shares[key];
    if (share.jobs.empty() && !IsRunning(key)) {
      share.used = std::max(share.used, served);
      // Nor a turn sooner than its window's earlier pages would have.
      for (const auto& [k, s] : shares)
        if (OfWindow(k, s, page.window)) share.used = std::max(share.used, s.used);
    }
    if (share.address.empty()) share.address = page.address;
    share.jobs.push_back(TWaiting{++queued, std::move(job)});
    share.bytes += size;
    ++count;
    bytes += size;
    return true;
  }

  // Removes a waiting statement of `share`.
  TAsyncUpdateSQL Remove(TShare& share, std::deque<TWaiting>::iterator at) {
    TAsyncUpdateSQL job = std::move(at->job);
    share.jobs.erase(at);
    share.bytes -= job.Bytes();
    --count;
    bytes -= job.Bytes();
    return job;
  }

  // Drops the waiting statements of `share` (into `dropped`).
  void DropWaiting(TShare& share, std::vector<TDropped>& dropped) {
    for (const TWaiting& w : share.jobs) dropped.push_back({CutText(w.job.FQuery), share.address, share.Why()});
    count -= share.jobs.size();
    bytes -= share.bytes;
    share.jobs.clear();
    share.bytes = 0;
  }

  bool IsRunning(const TKey& key) const { return running && !(key < running_key) && !(running_key < key); }

  // Forgets the empty shares that would come back as they are (their time
  // no more than a new share's) and the closed ones; never the one running.
  void Prune() {
    std::erase_if(shares, [&](const auto& s) {
      return s.second.jobs.empty() && !IsRunning(s.first) &&
             (s.second.used <= served || s.second.closing != Steady::time_point::max());
    });
  }

  // Drops what closed shares left past their time (into `dropped`); the
  // earliest time a closed share with statements waiting ends.
  Steady::time_point DropClosed(Steady::time_point now, std::vector<TDropped>& dropped) {
    Steady::time_point next = Steady::time_point::max();
    for (auto& [key, share] : shares) {
      if (share.jobs.empty() || share.closing == Steady::time_point::max()) continue;
      if (share.closing <= now)
        DropWaiting(share, dropped);
      else
        next = std::min(next, share.closing);
    }
    return next;
  }

  void Work() {
    for (;;) {
      std::optional<TAsyncUpdateSQL> job;
      Steady::time_point started;
      std::vector<TDropped> dropped;
      // The end of the job's page when it is closed, its address, why.
      Steady::time_point until = Steady::time_point::max();
      std::string page;
      const char* why = kPageLeft;
      {
        std::unique_lock<std::mutex> guard(g_page_lock);
        for (;;) {
          if (stopping) break;
          const Steady::time_point now = Steady::now();
          Steady::time_point next = DropClosed(now, dropped);
          if (!dropped.empty()) {
            Prune();
            logging = true;
            break;
          }
          // The least served page whose statement may run now, or whose
          // file only pauses a moment (then it is waited for: a page served
          // more does not start meanwhile).
          TShare* pick = nullptr;
          TKey pick_key{};
          std::deque<TWaiting>::iterator pick_at;
          Steady::time_point pick_turn{};
          for (auto& [key, share] : shares) {
            if (share.jobs.empty()) continue;
            auto it = share.jobs.begin();
            Steady::time_point turn = Steady::time_point::max();
            for (; it != share.jobs.end(); ++it) {
              if (g_page_files.Free(it->job.FDBName, now)) break;
              const Steady::time_point at = g_page_files.FreeAt(it->job.FDBName);
              if (at > now) next = std::min(next, at);
              turn = std::min(turn, g_page_files.PauseEnd(it->job.FDBName));
            }
            const bool ready = it != share.jobs.end();
            if (!ready && turn == Steady::time_point::max()) continue;
            const std::uint64_t order = ready ? it->queued : share.jobs.front().queued;
            const std::uint64_t pick_order = !pick ? 0 : pick_turn <= now ? pick_at->queued : pick->jobs.front().queued;
            if (!pick || share.used < pick->used || (share.used == pick->used && order < pick_order)) {
              pick = &share;
              pick_key = key;
              pick_at = it;
              pick_turn = ready ? now : turn;
            }
          }
          if (pick && pick_turn <= now) {
            job.emplace(Remove(*pick, pick_at));
            until = pick->closing;
            if (until != Steady::time_point::max()) {
              page = pick->address;
              why = pick->Why();
            }
            served = std::max(served, pick->used);
            running = true;
            running_key = pick_key;
            Prune();
            break;
          }
          if (pick) next = std::min(next, pick_turn);
          // Each waiting file runs a statement now or pauses.
          if (next == Steady::time_point::max())
            g_page_changed.wait(guard);
          else
            g_page_changed.wait_until(guard, next);
        }
        if (job) {
          g_page_files.Begin(job->FDBName);
          running_file = job->FDBName;
          started = Steady::now();
          running_since = started;
        }
      }
      if (!dropped.empty()) {
        LogDropped(dropped);
        std::lock_guard<std::mutex> guard(g_page_lock);
        logging = false;
        g_page_changed.notify_all();
        continue;
      }
      if (!job) return;  // stopping
      if (TAsyncUpdateSQL::TurnHook) TAsyncUpdateSQL::TurnHook();
      job->Execute(worker, started, until, page, why);
      std::lock_guard<std::mutex> guard(g_page_lock);
      const Steady::time_point ended = Steady::now();
      g_page_files.End(job->FDBName, started);
      running_file.reset();
      const auto it = shares.find(running_key);
      if (it != shares.end()) it->second.used += ended - started;
      running = false;
      Prune();
      g_page_changed.notify_all();
    }
  }

  // A turn of Work failed (no memory): the statement it ran is over, its
  // file given back; the queue goes on after a second.
  void Recover() {
    std::unique_lock<std::mutex> guard(g_page_lock);
    if (running_file) g_page_files.End(*running_file, running_since);
    running_file.reset();
    running = false;
    logging = false;
    g_page_changed.notify_all();
    g_page_changed.wait_for(guard, std::chrono::seconds(1), [this] { return stopping; });
  }

  // The open shares `which` picks close: their statements may start until
  // `until`, under keys no later statement is given.
  template <class Which>
  void CloseShares(Steady::time_point until, Which which) {
    std::vector<TKey> keys;
    for (const auto& [key, share] : shares)
      if (key.closed == 0 && which(key)) keys.push_back(key);
    for (const TKey& key : keys) {
      auto node = shares.extract(key);
      const bool was_running = IsRunning(key);
      node.key().closed = ++closed_count;
      node.mapped().closing = std::min(node.mapped().closing, until);
      if (was_running) running_key = node.key();
      shares.insert(std::move(node));
    }
  }

  // The window `owner` closed: its shares close.
  void Close(const void* owner) {
    CloseShares(Steady::now() + kDrainBudgets * DrainBudget(), [&](const TKey& k) { return k.window == owner; });
    for (auto& [key, share] : shares)
      if (key.window == owner) share.window_gone = true;
  }

  // The window left its page of load `load`: that page's share closes, as
  // do its earlier pages'.
  void Leave(const void* window, std::uint64_t load) {
    CloseShares(Steady::now() + kDrainBudgets * DrainBudget(),
                [&](const TKey& k) { return k.window == window && k.load != 0 && k.load <= load; });
  }

  // Whether a page served less than the running statement's, counting its
  // time so far, has a statement waiting.
  bool LessServedWaits(Steady::time_point now) const {
    if (!running) return false;
    const auto it = shares.find(running_key);
    const Steady::duration own = (it == shares.end() ? served : it->second.used) + (now - running_since);
    for (const auto& [key, share] : shares)
      if (!share.jobs.empty() && share.used < own && !IsRunning(key)) return true;
    return false;
  }

  // At the exit (`drain`): the waiting statements run within the queue's
  // bound of time, then those left are dropped (each logged). Ends the
  // running one and the thread; then takes statements again.
  void Stop(bool drain) {
    std::thread taken;
    std::vector<TDropped> dropped;
    {
      std::unique_lock<std::mutex> guard(g_page_lock);
      if (drain && thread.joinable()) {
        const Steady::time_point until = Steady::now() + DrainBudget();
        // A page served more than one waiting gives way at once.
        if (LessServedWaits(Steady::now())) worker.End("the program is closing");
        g_page_changed.wait_until(guard, until, [this] { return count == 0 && !running && !logging; });
      }
      stopping = true;
      // The least served pages' first, each page's in the order given.
      std::vector<std::pair<const TShare*, const TWaiting*>> all;
      for (const auto& [key, share] : shares)
        for (const TWaiting& w : share.jobs) all.emplace_back(&share, &w);
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.first->used != b.first->used ? a.first->used < b.first->used : a.second->queued < b.second->queued;
      });
      for (const auto& [share, w] : all) dropped.push_back({CutText(w->job.FQuery), share->address, kProgramClosing});
      shares.clear();
      count = 0;
      bytes = 0;
      taken = std::move(thread);
      g_page_changed.notify_all();
    }
    worker.Close();
    if (taken.joinable()) taken.join();
    worker.Reopen();
    {
      std::lock_guard<std::mutex> guard(g_page_lock);
      stopping = false;
      served = Steady::duration{};
    }
    if (drain) LogDropped(dropped);
  }
};

TAsyncUpdateSQL::TPool& TAsyncUpdateSQL::Pool() {
  static TPool pool;
  return pool;
}

std::size_t TAsyncUpdateSQL::Bytes() const {
  std::size_t n = FQuery.size() + FDBName.size();
  for (const TSQLParam& p : FParams) {
    n += sizeof(TSQLParam);
    if (const auto* text = std::get_if<std::string>(&p)) n += text->size();
  }
  return n;
}

bool TAsyncUpdateSQL::Start(const std::string& Query, const std::string& DBName, const TSQLParams& Params,
                            const TPageLoad& Page) {
  TPool& p = Pool();
  std::vector<TDropped> dropped;
  bool taken = false;
  {
    std::lock_guard<std::mutex> guard(g_page_lock);
    if (p.stopping) return false;
    taken = p.Take(Page, TAsyncUpdateSQL(Query, DBName, Params), dropped);
    if (taken && !p.thread.joinable())
      p.thread = std::thread([&p] {
        static constexpr const char* kWhere = "TAsyncUpdateSQL.Execute";
        std::string error;
        const auto work = [&p] { p.Work(); };
        const auto tell = [&error] { PageLog(std::string(kWhere) + ": [" + PageLogText(error) + "]", lmError); };
        const auto recover = [&p] { p.Recover(); };
        // Its statements are pages': what failed a turn is a page line.
        while (!RunThreadWork(kWhere, work, &error)) {
          RunThreadWork(kWhere, tell);
          RunThreadWork(kWhere, recover);
        }
      });
    g_page_changed.notify_all();
  }
  LogDropped(dropped);
  return taken;
}

void TAsyncUpdateSQL::Close(const void* Owner) {
  {
    TPool& p = Pool();
    std::lock_guard<std::mutex> guard(g_page_lock);
    p.Close(Owner);
    g_page_changed.notify_all();
  }
  FlushPageLogs();  // the closed page's held refusals and drop count
}

void TAsyncUpdateSQL::Leave(const void* Window, std::uint64_t Load) {
  TPool& p = Pool();
  std::lock_guard<std::mutex> guard(g_page_lock);
  p.Leave(Window, Load);
  g_page_changed.notify_all();
}

void TAsyncUpdateSQL::JoinAll() {
  TPool& p = Pool();
  std::unique_lock<std::mutex> guard(g_page_lock);
  g_page_changed.wait(guard, [&p] { return p.count == 0 && !p.running && !p.logging; });
}

void TAsyncUpdateSQL::StopAll() { Pool().Stop(true); }

void TAsyncUpdateSQL::Execute(TPageWorker& worker, std::chrono::steady_clock::time_point since,
                              std::chrono::steady_clock::time_point until, const std::string& page,
                              const char* why) {
  try {
    const TPageWriteResult r = RunPageWrite(worker, FDBName, FQuery, FParams, since, until);
    if (!r.ran && ErrorCodeIs(r.error, SQLITE_INTERRUPT) && Steady::now() >= until)
      PageLog(std::string("TAsyncUpdateSQL: Запрос прерван, ") + why + " [" + CutText(FQuery) + "]" + PageNamed(page),
              lmWarning);
    else if (r.left_open)
      PageLog("TAsyncUpdateSQL.Execute: Запрос оставил транзакцию открытой, она отменена [" + CutText(FQuery) + "]",
              lmError);
    else if (!r.ran)
      PageLog("TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [" + CutText(FQuery) + "] [" + PageLogText(r.error) +
                  "]",
              lmError);
  } catch (const std::exception& e) {
    PageLog("TAsyncUpdateSQL.Execute: [" + PageLogText(e.what()) + "]", lmError);
  } catch (...) {
    PageLog("TAsyncUpdateSQL.Execute: [unknown error]", lmError);
  }
}


}  // namespace tp
