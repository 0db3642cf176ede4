/*
 * A background thread copies each SQLite database in a list into a backup folder through the
 * SQLite online backup functions, which it loads from a shared library at run time, and then
 * rotates numbered older copies. The thread's constructor binds the library, and Run calls
 * Execute, which calls BackupDB once per file. Each copy is written to a "_tmp" file, and Rotate
 * moves that file into place only when the backup step returns SQLITE_DONE. Reports reach the
 * dispatcher thread either by a waiting Invoke or by one coalesced Post at a time. The processor
 * runs one thread at a time, turns its page counts into a percentage, and joins finished threads
 * later.
 */
#include "foundation/backup_db.h"

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/thread_root.h"
#include "page_sql/page_calls.h"
#include "page_sql/page_worker.h"

namespace tp {

namespace fs = std::filesystem;

namespace {

// Source name under which LogError files every message.
constexpr char kLogName[] = "DBBackup";

void LogError(const std::string& text) { TLog::GetInstance().Add(text, lmError, kLogName); }

// The error_code overload turns a filesystem failure into false instead of an exception.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Failures are ignored, so removing a file that does not exist is not an error.
void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Only an existing source is renamed, and a failed rename is silent, so rotation leaves that slot
// as it was.
void RenameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (Exists(from)) fs::rename(from, to, ec);
}

}  // namespace

// ---- thread ----

TBackupDBThread::TBackupDBThread(platform::Dispatcher& dispatcher, const std::string& lib_file)
    : FDispatcher(dispatcher) {
  // The same message is thrown whether the library is missing or one of its required functions is
  // missing.
  static const char kLoadFailed[] = "Не удалось загрузить библиотеку [sqlite3.dll]";
  // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than in the
  // middle of a copy.
  FLibHandle = ::dlopen(lib_file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FLibHandle) {
    const char* err = ::dlerror();
    std::fprintf(stderr, "%s\n", err ? err : lib_file.c_str());
    throw std::runtime_error(kLoadFailed);
  }
  // Looks up "sqlite3_" plus the short name (for example "open_v2" becomes "sqlite3_open_v2"),
  // casts the result to the member's own pointer type, and reports whether it was found.
  auto bind = [this](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
        ::dlsym(FLibHandle, (std::string("sqlite3_") + name).c_str()));
    return fn != nullptr;
  };
  TSQLite3_API& a = SQLite3_API;
  // Bitwise & is used instead of && so that every bind still runs after one fails; complete is
  // true only if all fifteen functions were found.
  const bool complete =
      bind(a.open_v2, "open_v2") & bind(a.close_v2, "close_v2") & bind(a.backup_finish, "backup_finish") &
      bind(a.backup_init, "backup_init") & bind(a.backup_pagecount, "backup_pagecount") &
      bind(a.backup_remaining, "backup_remaining") & bind(a.backup_step, "backup_step") &
      bind(a.sleep, "sleep") & bind(a.errmsg, "errmsg") & bind(a.errstr, "errstr") &
      bind(a.extended_errcode, "extended_errcode") &
      bind(a.extended_result_codes, "extended_result_codes") & bind(a.busy_timeout, "busy_timeout") &
      bind(a.libversion, "libversion") & bind(a.threadsafe, "threadsafe");
  // key and rekey are optional: they are bound when present, and their absence does not fail the
  // load.
  bind(a.rekey, "rekey");
  bind(a.key, "key");
  if (!complete) {
    ::dlclose(FLibHandle);
    FLibHandle = nullptr;
    throw std::runtime_error(kLoadFailed);
  }

  const TGlobalVars& g = GlobalVars();
  FBackupList = {g.PaymentsDB, g.PaymentsParamDB, g.CashDB};
  // FREmul.db joins the list only if it exists when the thread is constructed.
  if (Exists(g.DatabasePath + "FREmul.db")) FBackupList.push_back(g.DatabasePath + "FREmul.db");
  // The folder ends in a slash, so a file name can be appended to it directly.
  FBackupPath = g.DatabasePath + "Backup/Current/";
}

// The library is unloaded last, because the thread and any open handles still call into it until
// they are joined and closed.
TBackupDBThread::~TBackupDBThread() {
  Terminate();
  WaitFor();
  CloseHandles();
  if (FLibHandle) ::dlclose(FLibHandle);
}

// A thread is started at most once: no start happens while it is joinable or after it has
// finished.
void TBackupDBThread::Start() {
  if (!FThread.joinable() && !FFinished)
    FThread = std::thread([this] {
      // When RunThreadWork returns false, Run may not have reached its last line, so the flag is
      // set here; the processor's destructor pumps events until Finished() is true.
      if (!RunThreadWork("TBackupDBThread.Execute", [this] { Run(); })) FFinished = true;
    });
}

void TBackupDBThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

// The order matters: the copy runs first, then OnTerminate runs on the dispatcher thread while
// this thread still exists, and FFinished is set last, so ReapFinished joins only a thread that is
// past its report.
void TBackupDBThread::Run() {
  // A copy that fails ends as one that is done: the owner is told.
  RunThreadWork("TBackupDBThread.Execute", [this] { Execute(); });
  Synchronize([this] {
    if (OnTerminate) OnTerminate(*this);
  });
  FFinished = true;
}

// Invoke runs the task on the dispatcher thread and waits for it, which is why the processor's
// destructor pumps events before it joins.
void TBackupDBThread::Synchronize(const std::function<void()>& task) {
  try {
    FDispatcher.Invoke(task);
  } catch (...) {
    // The loop has stopped (shutdown) or a handler failed: the copy goes on.
  }
}

// The waiting form of a report, used when a file's copy starts.
void TBackupDBThread::ReportProgress() {
  Synchronize([this] {
    if (OnChangeProgress) OnChangeProgress(*this);
  });
}

// Coalesces reports: exchange returns the previous flag, so a step is skipped while one report is
// still queued. The handler clears the flag before it runs, so the next step can queue again. If
// Post refuses the task, the flag is cleared here for the same reason.
void TBackupDBThread::PostProgress() {
  if (FProgressPosted.exchange(true)) return;
  const bool queued = FDispatcher.Post([this] {
    FProgressPosted = false;
    try {
      if (OnChangeProgress) OnChangeProgress(*this);
    } catch (...) {
      // A failing handler: the copy goes on.
    }
  });
  if (!queued) FProgressPosted = false;
}

// Builds "SQLIte error [<errstr> (<errmsg>)] [<code>]", where the part in round brackets appears
// only when errmsg is non-empty.
std::string TBackupDBThread::ErrorText(sqlite3* db) {
  const int code = SQLite3_API.extended_errcode(db);
  const char* str = SQLite3_API.errstr(code);
  std::string text = str ? str : "";
  const char* msg = SQLite3_API.errmsg(db);
  if (msg && *msg) text += std::string(" (") + msg + ")";
  return "SQLIte error [" + text + "] [" + std::to_string(code) + "]";
}

// FTerminated is checked only between files; a failure that throws, such as being unable to create
// the folder, is logged and ends the whole loop.
void TBackupDBThread::Execute() {
  try {
    fs::create_directories(FBackupPath);
    for (const std::string& source : FBackupList) {
      if (FTerminated) break;
      // Never create a missing database: an empty copy would push a good one out.
      if (!Exists(source)) continue;
      // The copy keeps the source's file name inside FBackupPath, for example
      // "<DatabasePath>Backup/Current/payments.db" for a source named payments.db.
      const std::string target = FBackupPath + fs::path(source).filename().string();
      if (!BackupDB(source, target)) LogError("Не удалось выполнить бэкап БД [" + source + "]");
    }
  } catch (const std::exception& e) {
    LogError(std::string("[TBackupDBProcessor.Execute] [") + e.what() + "]");
  }
}

bool TBackupDBThread::OpenDB(const std::string& path, int flags, sqlite3** db) {
  // NOMUTEX is added only when the library was built thread-safe; each connection is used by this
  // thread alone.
  if (SQLite3_API.threadsafe() != 0) flags |= SQLITE_OPEN_NOMUTEX;
  // open_v2 can hand back a connection even when it fails, so on failure the error is read from
  // that connection before it is closed and the pointer set to null.
  const int rc = SQLite3_API.open_v2(path.c_str(), db, flags, nullptr);
  if (rc == SQLITE_OK) return true;
  LogError("Не удалось открыть БД [" + path + "]");
  LogError(ErrorText(*db));
  SQLite3_API.close_v2(*db);
  *db = nullptr;
  return false;
}

// The backup object is finished before either connection is closed, and every pointer is nulled,
// so a second call (such as the one in the destructor) does nothing.
void TBackupDBThread::CloseHandles() {
  if (FBackup) SQLite3_API.backup_finish(FBackup);
  if (FDest) SQLite3_API.close_v2(FDest);
  if (FSource) SQLite3_API.close_v2(FSource);
  FBackup = nullptr;
  FDest = nullptr;
  FSource = nullptr;
}

bool TBackupDBThread::BackupDB(const std::string& source, const std::string& target) {
  // For example, a target ".../payments.db" is copied into ".../payments.db_tmp", and Rotate later
  // renames it.
  const std::string tmp = target + "_tmp";
  bool ok = false;
  // Page writes of the file wait until its copy ends: each would start it
  // again.
  struct Pause {
    const std::string& file;
    // Holds a reference to the caller's source string, which outlives the Pause object.
    explicit Pause(const std::string& f) : file(f) { PausePageWrites(file); }
    ~Pause() { ResumePageWrites(file); }
  };
  try {
    // Kept optional so that page writes are paused only once backup_init has succeeded, and
    // resumed (by reset) before Rotate renames files.
    std::optional<Pause> pause;
    // Read-write, so that a journal left by a writer that died is rolled
    // back (a read-only connection cannot); a missing file is not created.
    if (!OpenDB(source, SQLITE_OPEN_READWRITE, &FSource)) {
      LogError("[TBackupDBProcessor.BackupDB] Не удалось открыть исходную БД, бэкап не возможен");
    } else {
      // A leftover of a failed copy may be no database at all: start afresh.
      RemoveFile(tmp);
      // A journal left next to an old temporary file would otherwise be applied to the new one.
      RemoveFile(tmp + "-journal");
      if (!OpenDB(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &FDest)) {
        LogError("[TBackupDBProcessor.BackupDB] Не удалось открыть конечную БД, бэкап не возможен");
      } else {
        FBackup = SQLite3_API.backup_init(FDest, "main", FSource, "main");
        if (!FBackup) {
          TLog::GetInstance().Add(
              "[TBackupDBProcessor.BackupDB] Не удалось инициализировать процесс бэкапа БД", lmInfo);
          LogError(ErrorText(FDest));
        } else {
          // The name and zeroed counts are set before the waiting report, so its handler sees the
          // new file with no progress.
          FCurrentBackupName = source;
          FPageCount = 0;
          FRemainingPages = 0;
          ReportProgress();
          pause.emplace(source);
          // A page's call still holding the file is ended once the copy has
          // found it busy for as long as the program waits for a page.
          std::optional<std::chrono::steady_clock::time_point> busy_since;
          int rc;
          for (;;) {
            // Each step copies StepPages pages, and the page counts are read again after every
            // step for the coalesced report.
            rc = SQLite3_API.backup_step(FBackup, StepPages);
            FPageCount = SQLite3_API.backup_pagecount(FBackup);
            FRemainingPages = SQLite3_API.backup_remaining(FBackup);
            PostProgress();
            // The low byte is the primary result, so an extended busy or locked code compares
            // equal to SQLITE_BUSY or SQLITE_LOCKED.
            const int primary = rc & 0xff;
            if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
              const auto now = std::chrono::steady_clock::now();
              // The first busy step marks the time. Once kPageHoldMs have passed with every step
              // busy, each further busy step ends the page calls holding the source, and any other
              // result restarts the timer.
              if (!busy_since)
                busy_since = now;
              else if (now - *busy_since >= std::chrono::milliseconds(kPageHoldMs))
                EndPageCallsHolding(source);
            } else {
              busy_since.reset();
            }
            // OK, BUSY and LOCKED keep the loop going unless the thread is terminated; DONE or any
            // error stops it. A terminated copy therefore ends without DONE, and the previous
            // target stays untouched.
            if ((primary == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) &&
                !FTerminated) {
              if (StepPauseMs > 0) SQLite3_API.sleep(StepPauseMs);
              continue;
            }
            break;
          }
          // Only a finished backup counts; a partial copy left in the temporary file is removed at
          // the start of the next attempt.
          ok = rc == SQLITE_DONE;
          if (!ok) LogError(ErrorText(FDest));
        }
      }
    }
    // The handles are closed and page writes resumed before Rotate, so the temporary file is no
    // longer open when it is renamed into place.
    CloseHandles();
    pause.reset();
    if (ok) Rotate(target);
  } catch (const std::exception& e) {
    LogError(std::string("[TBackupDBProcessor.BackupDB] [") + e.what() + "]");
    // The optional Pause lived inside the try block, so unwinding has already resumed page writes;
    // only the handles remain to be closed.
    ok = false;
    CloseHandles();
  }
  // After the reports posted during the copy, which read the name.
  Synchronize([this] {
    FCurrentBackupName.clear();
    // A count of -1 tells the handler that no copy is running.
    FPageCount = -1;
    FRemainingPages = -1;
    if (OnChangeProgress) OnChangeProgress(*this);
  });
  return ok;
}

// With RotateLimit 3: copies _3 to _103 are deleted, then _2 becomes _3, _1 becomes _2 and _0
// becomes _1, the old target becomes _0, _3 is deleted, and _tmp becomes the target, leaving _0 to
// _2 as three older copies. With a limit of 0, the old target is renamed to _0 and then deleted.
void TBackupDBThread::Rotate(const std::string& target) {
  auto copy = [&](int k) { return target + "_" + std::to_string(k); };
  for (int k = RotateLimit; k <= RotateLimit + 100; ++k) RemoveFile(copy(k));
  for (int n = RotateLimit - 1; n >= 0; --n) RenameFile(copy(n), copy(n + 1));
  RenameFile(target, copy(0));
  RemoveFile(copy(RotateLimit));
  RenameFile(target + "_tmp", target);
}

// ---- processor ----

TBackupDBProcessor::TBackupDBProcessor(platform::Dispatcher& dispatcher) : FDispatcher(dispatcher) {}

// The handlers are cleared first so that no report calls back into the processor being destroyed.
TBackupDBProcessor::~TBackupDBProcessor() {
  if (FThread) {
    FThread->OnChangeProgress = nullptr;
    FThread->OnTerminate = nullptr;
    FThread->Terminate();
    // The thread may be waiting for the main thread to take a report.
    if (FDispatcher.IsDispatcherThread())
      FDispatcher.PumpUntil([this] { return FThread->Finished(); }, std::chrono::hours(1));
    FThread->WaitFor();
  }
  for (auto& t : FFinished) t->WaitFor();
}

// Joins and drops only the threads whose Finished() is true; because the flag is set after
// OnTerminate returns, each join here is short.
void TBackupDBProcessor::ReapFinished() {
  std::erase_if(FFinished, [](const std::unique_ptr<TBackupDBThread>& t) {
    if (!t->Finished()) return false;
    t->WaitFor();
    return true;
  });
}

// Only one copy runs at a time. If the thread's constructor throws because the library cannot be
// loaded, FInProgress stays false and nothing has started.
void TBackupDBProcessor::Start() {
  if (FInProgress) return;
  ReapFinished();
  auto thread = std::make_unique<TBackupDBThread>(FDispatcher, LibFile);
  thread->StepPages = StepPages;
  thread->StepPauseMs = StepPauseMs;
  thread->OnChangeProgress = [this](TBackupDBThread& t) { ThreadProgress(t); };
  thread->OnTerminate = [this](TBackupDBThread&) { ThreadTerminated(); };
  FThread = std::move(thread);
  FThread->Start();
  FInProgress = true;
  if (OnStartBackup) OnStartBackup(*this);
}

// The percentage is round((total - remaining) * 100 / total): for example, a total of 200 with 50
// remaining gives 75. It is 0 when either count is not positive, which includes the end report's
// -1 counts.
void TBackupDBProcessor::ThreadProgress(TBackupDBThread& thread) {
  FCurrentBackupName = thread.CurrentBackupName();
  const int total = thread.PageCount();
  const int remaining = thread.RemainingPages();
  FCurrentBackupProgress =
      remaining > 0 && total > 0 ? static_cast<int>(std::lround((total - remaining) * 100.0 / total)) : 0;
  if (OnChangeProgress) OnChangeProgress(*this);
}

void TBackupDBProcessor::ThreadTerminated() {
  // The thread is still inside this report: it is joined later.
  FFinished.push_back(std::move(FThread));
  // FInProgress is cleared before OnStopBackup runs, so its handler can call Start again; this
  // thread stays in FFinished until it reports Finished().
  FInProgress = false;
  if (OnStopBackup) OnStopBackup(*this);
}

}  // namespace tp
