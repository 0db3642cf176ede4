#pragma once
// Online backup of the databases that hold money into Database/Backup/Current,
// in a background thread that reports to the main thread, with the last
// copies kept in rotation: <name>, <name>_0, <name>_1, <name>_2 (newest first).
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatcher.h"

namespace tp {

class TBackupDBThread {
 public:
  // The library's entry points the copy uses; all but key and rekey are required.
  struct TSQLite3_API {
    decltype(&::sqlite3_open_v2) open_v2 = nullptr;
    decltype(&::sqlite3_close_v2) close_v2 = nullptr;
    decltype(&::sqlite3_backup_finish) backup_finish = nullptr;
    decltype(&::sqlite3_backup_init) backup_init = nullptr;
    decltype(&::sqlite3_backup_pagecount) backup_pagecount = nullptr;
    decltype(&::sqlite3_backup_remaining) backup_remaining = nullptr;
    decltype(&::sqlite3_backup_step) backup_step = nullptr;
    decltype(&::sqlite3_sleep) sleep = nullptr;
    decltype(&::sqlite3_errmsg) errmsg = nullptr;
    decltype(&::sqlite3_errstr) errstr = nullptr;
    decltype(&::sqlite3_extended_errcode) extended_errcode = nullptr;
    decltype(&::sqlite3_extended_result_codes) extended_result_codes = nullptr;
    decltype(&::sqlite3_busy_timeout) busy_timeout = nullptr;
    decltype(&::sqlite3_libversion) libversion = nullptr;
    decltype(&::sqlite3_threadsafe) threadsafe = nullptr;
    int (*rekey)(sqlite3*, const void*, int) = nullptr;
    int (*key)(sqlite3*, const void*, int) = nullptr;
  };

  // Binds its own copy of the library (failure raises std::runtime_error
  // "Не удалось загрузить библиотеку [sqlite3.dll]") and fixes the list:
  // payments, payment parameters, cash, and the emulator's "FREmul.db" when
  // it exists now. Reports go through `dispatcher`.
  explicit TBackupDBThread(platform::Dispatcher& dispatcher,
                           const std::string& lib_file = "libsqlite3.so.0");
  // Asks the copy to stop, waits for the thread, frees the library.
  ~TBackupDBThread();
  TBackupDBThread(const TBackupDBThread&) = delete;
  TBackupDBThread& operator=(const TBackupDBThread&) = delete;

  void Start();
  // The copy stops after its current step; that file keeps its old copies.
  void Terminate() { FTerminated = true; }
  // True once the thread has nothing more to report.
  bool Finished() const { return FFinished; }
  void WaitFor();

  const std::vector<std::string>& BackupList() const { return FBackupList; }
  const std::string& BackupPath() const { return FBackupPath; }
  static constexpr int RotateLimit = 3;

  // Read by the report handlers on the main thread.
  const std::string& CurrentBackupName() const { return FCurrentBackupName; }
  int PageCount() const { return FPageCount; }        // 0 at the start of a copy, -1 after it
  int RemainingPages() const { return FRemainingPages; }

  // Raised on the main thread while the thread waits; set before Start.
  std::function<void(TBackupDBThread&)> OnChangeProgress;
  std::function<void(TBackupDBThread&)> OnTerminate;

  // Pages per step and the pause after a step that left work or found the file busy.
  int StepPages = 1024;
  int StepPauseMs = 50;

  TSQLite3_API SQLite3_API;

 private:
  void Run();
  void Execute();
  bool BackupDB(const std::string& source, const std::string& target);
  bool OpenDB(const std::string& path, int flags, sqlite3** db);
  void CloseHandles();
  void Rotate(const std::string& target);
  void ReportProgress();
  // A report the thread does not wait for (while page writes wait for the
  // copy, the main thread may be one of them); one at a time is queued.
  void PostProgress();
  // Runs a handler on the main thread and waits; a stopped loop or a failing handler is ignored.
  void Synchronize(const std::function<void()>& task);
  std::string ErrorText(sqlite3* db);

  platform::Dispatcher& FDispatcher;
  void* FLibHandle = nullptr;
  sqlite3* FSource = nullptr;
  sqlite3* FDest = nullptr;
  sqlite3_backup* FBackup = nullptr;
  std::vector<std::string> FBackupList;
  std::string FBackupPath;
  std::string FCurrentBackupName;
  std::atomic<int> FPageCount{0};
  std::atomic<int> FRemainingPages{0};
  std::atomic<bool> FProgressPosted{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::thread FThread;
};

// Starts at most one backup at a time and reports its start, progress and
// end on the main thread.
class TBackupDBProcessor {
 public:
  using TEvent = std::function<void(TBackupDBProcessor& Sender)>;

  explicit TBackupDBProcessor(platform::Dispatcher& dispatcher = platform::MainDispatcher());
  // A running backup is stopped after its current step and waited for; its
  // reports no longer reach this object.
  ~TBackupDBProcessor();
  TBackupDBProcessor(const TBackupDBProcessor&) = delete;
  TBackupDBProcessor& operator=(const TBackupDBProcessor&) = delete;

  // Nothing while a backup runs. Otherwise starts one (a library that cannot
  // be bound raises, and nothing starts) and raises OnStartBackup.
  void Start();
  bool InProgress() const { return FInProgress; }

  const std::string& CurrentBackupName() const { return FCurrentBackupName; }
  // Percent of the current file; 0 at its start and after it.
  int CurrentBackupProgress() const { return FCurrentBackupProgress; }

  TEvent OnStartBackup, OnStopBackup, OnChangeProgress;

  // For the threads it starts.
  std::string LibFile = "libsqlite3.so.0";
  int StepPages = 1024;
  int StepPauseMs = 50;

 private:
  void ThreadProgress(TBackupDBThread& thread);
  void ThreadTerminated();
  void ReapFinished();

  platform::Dispatcher& FDispatcher;
  std::unique_ptr<TBackupDBThread> FThread;                 // the running backup
  std::vector<std::unique_ptr<TBackupDBThread>> FFinished;  // ended, to be joined
  bool FInProgress = false;
  std::string FCurrentBackupName;
  int FCurrentBackupProgress = 0;
};

}  // namespace tp
