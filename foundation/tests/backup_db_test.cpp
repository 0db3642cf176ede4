#include "foundation/backup_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_query.h"
#include "hang_guard.h"
#include "key_fixture.h"
#include "page_sql/page_calls.h"
#include "page_sql/page_worker.h"
#include "sanitized.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BackupDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines stay inside the test's folder.
    setenv("XDG_DATA_HOME", (inst_.root() + "xdg").c_str(), 1);
    TLog::DestroyInstance();
    db_ = GlobalVars().DatabasePath;
    backup_ = db_ + "Backup/Current/";
    fs::create_directories(db_);
    for (const char* name : {"payments.db", "payments_param.db", "cash.db"})
      Exec(db_ + name, "CREATE TABLE t (run INTEGER, data TEXT);");
  }

  void TearDown() override {
    TLog::DestroyInstance();
    unsetenv("XDG_DATA_HOME");
  }

  // Everything written to the log "DBBackup" (or another).
  static std::string BackupLog(const std::string& name = "DBBackup") {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(GlobalVars().LogPath, ec))
      if (e.path().filename() == name + ".log") {
        std::ifstream in(e.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    return all;
  }

  static void Exec(const std::string& path, const std::string& sql) {
    TGConnection c;
    c.SetDatabase(path);
    c.Connect();
    c.ExecSQL(sql);
  }
  static std::string Scalar(const std::string& path, const std::string& sql) {
    TGConnection c;
    c.SetDatabase(path);
    c.Connect();
    TGQuery q;
    q.SetDatabase(&c);
    q.SetSQL(sql);
    q.Open();
    return q.Fields(0).AsString();
  }
  static void AddRun(const std::string& path, int run) {
    Exec(path, "INSERT INTO t VALUES (" + std::to_string(run) + ", 'x');");
  }
  static std::string LastRun(const std::string& path) { return Scalar(path, "SELECT MAX(run) FROM t"); }

  std::unique_ptr<TBackupDBProcessor> MakeProcessor() {
    auto p = std::make_unique<TBackupDBProcessor>(dispatcher_);
    p->StepPauseMs = 1;
    p->OnStopBackup = [this](TBackupDBProcessor&) { ++stops_; };
    return p;
  }
  // Starts a backup and serves its reports until it ends.
  void RunBackup(TBackupDBProcessor& p) {
    const int before = stops_;
    p.Start();
    ASSERT_TRUE(dispatcher_.PumpUntil([&] { return stops_ > before; }, 60s));
    EXPECT_FALSE(p.InProgress());
  }

  test::Installation inst_{{}, false};
  platform::Dispatcher dispatcher_;
  std::string db_, backup_;
  int stops_ = 0;
};

TEST_F(BackupDB, FiveRunsRotateAndStrayCopiesGo) {
  auto p = MakeProcessor();
  for (int run = 1; run <= 5; ++run) {
    AddRun(db_ + "payments.db", run);
    if (run == 5) {
      std::ofstream(backup_ + "payments.db_7") << "stray";
      std::ofstream(backup_ + "payments.db_200") << "stray";
    }
    RunBackup(*p);
  }
  EXPECT_EQ(LastRun(backup_ + "payments.db"), "5");
  EXPECT_EQ(LastRun(backup_ + "payments.db_0"), "4");
  EXPECT_EQ(LastRun(backup_ + "payments.db_1"), "3");
  EXPECT_EQ(LastRun(backup_ + "payments.db_2"), "2");
  EXPECT_FALSE(fs::exists(backup_ + "payments.db_3"));
  EXPECT_FALSE(fs::exists(backup_ + "payments.db_tmp"));
  EXPECT_FALSE(fs::exists(backup_ + "payments.db_7"));
  EXPECT_TRUE(fs::exists(backup_ + "payments.db_200"));
  for (const char* name : {"payments_param.db", "cash.db"}) {
    EXPECT_TRUE(fs::exists(backup_ + name + std::string("_2"))) << name;
    EXPECT_FALSE(fs::exists(backup_ + name + std::string("_3"))) << name;
  }
}

TEST_F(BackupDB, EventsOnTheMainThreadAndOneBackupAtATime) {
  auto p = MakeProcessor();
  int starts = 0;
  bool off_main = false;
  std::vector<std::pair<std::string, int>> progress;
  p->OnStartBackup = [&](TBackupDBProcessor&) { ++starts; };
  p->OnChangeProgress = [&](TBackupDBProcessor& s) {
    off_main |= std::this_thread::get_id() != dispatcher_.ThreadId();
    progress.emplace_back(s.CurrentBackupName(), s.CurrentBackupProgress());
  };
  p->Start();
  p->Start();  // still running: ignored
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(p->InProgress());
  // The emulator's database appears after the start: the next backup takes it.
  Exec(db_ + "FREmul.db", "CREATE TABLE t (run INTEGER, data TEXT);");
  ASSERT_TRUE(dispatcher_.PumpUntil([&] { return stops_ == 1; }, 60s));
  EXPECT_FALSE(off_main);
  EXPECT_FALSE(fs::exists(backup_ + "FREmul.db"));

  // Each file: 0 % with its name, then after the last step an empty name.
  std::vector<std::string> names;
  for (const auto& [name, percent] : progress) {
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
    if (!name.empty() && (names.empty() || names.back() != name)) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{db_ + "payments.db", db_ + "payments_param.db", db_ + "cash.db"}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(db_ + "payments.db", 0));
  EXPECT_EQ(progress.back(), std::make_pair(std::string(), 0));
  EXPECT_EQ(p->CurrentBackupName(), "");

  RunBackup(*p);
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(fs::exists(backup_ + "FREmul.db"));
}

TEST_F(BackupDB, CopyTakenWhileAnotherConnectionWritesIsSound) {
  Exec(db_ + "payments.db",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
       " INSERT INTO t SELECT i, hex(randomblob(100)) FROM n;");
  auto p = MakeProcessor();
  p->StepPages = 4;  // many steps, so the writer gets in between
  std::atomic<bool> stop_writing{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    TGConnection c;
    c.SetDatabase(db_ + "payments.db");
    c.Connect();
    while (!stop_writing && written < 300) {
      c.ExecSQL("INSERT INTO t VALUES (0, hex(randomblob(100)));");
      ++written;
    }
  });
  // The copy starts once the writer writes (a loaded machine may start the
  // thread after a whole copy).
  const bool writing = dispatcher_.PumpUntil([&] { return written > 0; }, 120s);
  if (writing) p->Start();
  const bool ended = writing && dispatcher_.PumpUntil([&] { return stops_ == 1; }, 120s);
  stop_writing = true;
  writer.join();
  ASSERT_TRUE(writing);
  ASSERT_TRUE(ended);
  EXPECT_EQ(Scalar(backup_ + "payments.db", "PRAGMA integrity_check"), "ok");
  EXPECT_GE(std::stoi(Scalar(backup_ + "payments.db", "SELECT COUNT(*) FROM t")), 3000);
}

TEST_F(BackupDB, FailedCopyKeepsTheOldCopies) {
  auto p = MakeProcessor();
  AddRun(db_ + "payments.db", 1);
  AddRun(db_ + "cash.db", 1);
  RunBackup(*p);
  AddRun(db_ + "payments.db", 2);
  AddRun(db_ + "cash.db", 2);
  // The target cannot be written: its temporary name is taken by a folder.
  fs::create_directories(backup_ + "payments.db_tmp/inside");
  RunBackup(*p);
  EXPECT_EQ(LastRun(backup_ + "payments.db"), "1");
  EXPECT_FALSE(fs::exists(backup_ + "payments.db_0"));
  // The other files are not held up.
  EXPECT_EQ(LastRun(backup_ + "cash.db"), "2");
  EXPECT_EQ(LastRun(backup_ + "cash.db_0"), "1");
  const std::string log = BackupLog();
  EXPECT_NE(log.find("Не удалось открыть БД [" + backup_ + "payments.db_tmp]"), std::string::npos) << log;
  EXPECT_NE(log.find("[TBackupDBProcessor.BackupDB] Не удалось открыть конечную БД, бэкап не возможен"),
            std::string::npos);
  EXPECT_NE(log.find("Не удалось выполнить бэкап БД [" + db_ + "payments.db]"), std::string::npos);
  EXPECT_EQ(log.find("cash.db]"), std::string::npos);

  // A leftover temporary file that is no database does not block later copies.
  fs::remove_all(backup_ + "payments.db_tmp");
  std::ofstream(backup_ + "payments.db_tmp") << "garbage, not a database";
  RunBackup(*p);
  EXPECT_EQ(LastRun(backup_ + "payments.db"), "2");
  EXPECT_EQ(LastRun(backup_ + "payments.db_0"), "1");
}

TEST_F(BackupDB, MissingSourceIsSkippedNotCreated) {
  auto p = MakeProcessor();
  AddRun(db_ + "cash.db", 1);
  RunBackup(*p);
  fs::remove(db_ + "cash.db");
  RunBackup(*p);
  EXPECT_FALSE(fs::exists(db_ + "cash.db"));
  EXPECT_EQ(LastRun(backup_ + "cash.db"), "1");
  EXPECT_FALSE(fs::exists(backup_ + "cash.db_0"));
  EXPECT_TRUE(fs::exists(backup_ + "payments.db_0"));
  EXPECT_EQ(BackupLog(), "");
}

TEST_F(BackupDB, LibraryThatCannotBeBoundStartsNothing) {
  auto p = MakeProcessor();
  int starts = 0;
  p->OnStartBackup = [&](TBackupDBProcessor&) { ++starts; };
  p->LibFile = "libsqlite3-missing.so.0";
  try {
    p->Start();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Не удалось загрузить библиотеку [sqlite3.dll]");
  }
  EXPECT_FALSE(p->InProgress());
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(fs::exists(backup_));
  // A library without the backup functions is refused as well.
  p->LibFile = "libz.so.1";
  EXPECT_THROW(p->Start(), std::runtime_error);
  EXPECT_FALSE(p->InProgress());
}

TEST_F(BackupDB, DestroyingTheProcessorWhileABackupRuns) {
  Exec(db_ + "payments.db",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
       " INSERT INTO t SELECT i, hex(randomblob(200)) FROM n;");
  auto p = MakeProcessor();
  p->StepPages = 1;
  p->StepPauseMs = 2;
  int reports = 0;
  p->OnChangeProgress = [&](TBackupDBProcessor&) { ++reports; };
  p->Start();
  ASSERT_TRUE(dispatcher_.PumpUntil([&] { return reports >= 3; }, 60s));
  const auto start = std::chrono::steady_clock::now();
  p.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const int reports_at_reset = reports;
  dispatcher_.PumpUntil([] { return false; }, 20ms);
  EXPECT_EQ(reports, reports_at_reset);
  EXPECT_EQ(stops_, 0);
  // The interrupted copy is not rotated in.
  EXPECT_FALSE(fs::exists(backup_ + "payments.db"));
}

// Page writes beside the backup: the pages' worker, a file of 100 MB.
class BackupDBPages : public BackupDB {
 protected:
  void SetUp() override {
    BackupDB::SetUp();
    // Page calls here wait on purpose; the main thread's share is tested elsewhere.
    SetPageCallShare(false);
  }
  void TearDown() override {
    TAsyncUpdateSQL::JoinAll();
    // No thread of the queue outlives the test (later tests fork).
    TAsyncUpdateSQL::StopAll();
    SetPageCallShare(true);
    SetPageTimeBudget(kPageTimeBudgetMs);
    // The big files go at once (a suite run keeps the test's folder).
    std::error_code ec;
    for (const char* name : {"payments.db", "payments.db-journal"}) fs::remove(db_ + name, ec);
    fs::remove_all(backup_, ec);
    BackupDB::TearDown();
  }
  // payments.db of about `mb` MB: big values, no journal, one transaction.
  void MakeBig(int mb) {
    Exec(db_ + "payments.db",
         "PRAGMA journal_mode = OFF; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(mb) + ") INSERT INTO t SELECT i, randomblob(1000000) FROM n; COMMIT;");
  }
  static int Count(const std::string& path, const std::string& where) {
    return std::stoi(Scalar(path, "SELECT count(*) FROM t WHERE " + where));
  }
  // Whether a connection that does not wait finds payments.db locked.
  bool Held() {
    TGConnection c;
    c.SetDatabase(db_ + "payments.db");
    c.Connect();
    c.SetBusyTimeout(0);
    try {
      c.ExecSQL("BEGIN IMMEDIATE; ROLLBACK;");
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }
  static double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// A small page write every 300 ms, on either path, no longer starts the copy
// of a big file again and again: they wait while it is copied. The sync
// calls of a page run on the main thread, which also takes the copy's
// reports: neither waits for the other.
TEST_F(BackupDBPages, TheBackupFinishesBesidePageWritesEvery300Ms) {
  test::THangGuard guard("a backup beside page writes", std::chrono::seconds(300));
  MakeBig(100);
  enum class Path { Sync, Async, SyncOnTheMainThread };
  for (const Path path : {Path::Sync, Path::Async, Path::SyncOnTheMainThread}) {
    const std::string mark = path == Path::Sync ? "sync" : path == Path::Async ? "async" : "main";
    SCOPED_TRACE(mark);
    auto p = MakeProcessor();
    p->StepPauseMs = 50;  // the program's pace
    std::atomic<int> calls{0}, refused{0}, waited{0};
    const auto write = [&] {
      const auto start = std::chrono::steady_clock::now();
      const std::string sql = "INSERT INTO t VALUES (-1, '" + mark + "')";
      const bool ok = path == Path::Async ? AsyncUpdateDB(sql, "payments.db") : SyncUpdateDB(sql, "payments.db");
      ++calls;
      refused += ok ? 0 : 1;
      waited += Since(start) > 0.2 ? 1 : 0;
      return start;
    };
    std::atomic<bool> writing{true};
    std::thread pages;
    platform::Dispatcher::TimerId timer = 0;
    if (path == Path::SyncOnTheMainThread) {
      timer = dispatcher_.AddTimer(300ms, [&] { write(); });
    } else {
      pages = std::thread([&] {
        while (writing) std::this_thread::sleep_until(write() + 300ms);
      });
    }
    const int before = stops_;
    const auto start = std::chrono::steady_clock::now();
    p->Start();
    const bool ended = dispatcher_.PumpUntil([&] { return stops_ > before; }, 40s);
    const double took = Since(start);
    writing = false;
    if (pages.joinable()) pages.join();
    dispatcher_.RemoveTimer(timer);
    TAsyncUpdateSQL::JoinAll();
    std::printf("[ %s ] backup of 100 MB beside a page write every 300 ms: %.2f s; %d writes, %d rows, "
                "%d waited, %d refused\n",
                mark.c_str(), took, calls.load(), Count(db_ + "payments.db", "data = '" + mark + "'"), waited.load(),
                refused.load());
    EXPECT_TRUE(ended) << "the backup did not finish within 40 s";
    if (!ended) continue;
    EXPECT_EQ(Scalar(backup_ + "payments.db", "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Count(backup_ + "payments.db", "run > 0"), 100);
    // Page writes go on after it.
    EXPECT_TRUE(SyncUpdateDB("INSERT INTO t VALUES (-2, 'after')", "payments.db"));
  }
}

// A page call holding the file when the copy comes is ended once the copy
// has found the file busy for kPageHoldMs; the copy does not wait out the
// call's budget.
TEST_F(BackupDBPages, APageCallHoldingTheFileIsEndedAfterTheHoldTime) {
  test::THangGuard guard("a backup behind a page call", std::chrono::seconds(300));
  AddRun(db_ + "payments.db", 1);
  SetPageTimeBudget(120000);
  ASSERT_TRUE(AsyncUpdateDB("BEGIN EXCLUSIVE; INSERT INTO t VALUES (2, 'page'); WITH RECURSIVE c(x) AS "
                            "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c; COMMIT;",
                            "payments.db"));
  for (int i = 0; i < 3000 && !Held(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Held());
  auto p = MakeProcessor();
  const auto start = std::chrono::steady_clock::now();
  p->Start();
  const bool ended = dispatcher_.PumpUntil([&] { return stops_ == 1; }, 40s);
  std::printf("backup behind a page call holding the file: %.2f s\n", Since(start));
  ASSERT_TRUE(ended) << "the backup waited for the page's call";
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(LastRun(backup_ + "payments.db"), "1");
  EXPECT_EQ(LastRun(db_ + "payments.db"), "1");
  const std::string log = BackupLog(TLog::GetInstance().LogName());
  EXPECT_NE(log.find("the program waited for the database"), std::string::npos) << log;
}

// A worker ended in the middle of a write leaves a journal to roll back:
// the copy rolls it back and is whole, with the rows as committed.
TEST_F(BackupDBPages, ACopyAfterAWorkerEndedInTheMiddleOfAWriteIsWhole) {
  test::THangGuard guard("a backup after a page write ended midway", std::chrono::seconds(300));
  for (int run = 1; run <= 3; ++run) AddRun(db_ + "payments.db", run);
  // More rows than the library's cache holds: the file itself is written
  // before the endless part is ended. A loaded machine may not get that far
  // within a short budget: the write is tried again with a longer one.
  for (const int budget : {1000, 6000, 30000}) {
    SetPageTimeBudget(budget);
    EXPECT_FALSE(SyncUpdateDB("BEGIN; INSERT INTO t SELECT 100, printf('%.2000c', x) FROM (WITH RECURSIVE c(x) AS "
                              "(SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT x FROM c); "
                              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM "
                              "c; COMMIT;",
                              "payments.db"));
    if (fs::exists(db_ + "payments.db-journal") && fs::file_size(db_ + "payments.db-journal") > 0) break;
  }
  ASSERT_TRUE(fs::exists(db_ + "payments.db-journal"));
  ASSERT_GT(fs::file_size(db_ + "payments.db-journal"), 0u);
  auto p = MakeProcessor();
  RunBackup(*p);
  ASSERT_TRUE(fs::exists(backup_ + "payments.db")) << BackupLog();
  EXPECT_EQ(Scalar(backup_ + "payments.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Scalar(backup_ + "payments.db", "SELECT group_concat(run) FROM t"), "1,2,3");
  EXPECT_EQ(Scalar(db_ + "payments.db", "SELECT group_concat(run) FROM t"), "1,2,3");
  EXPECT_EQ(BackupLog(), "");
}

}  // namespace
}  // namespace tp
