// Page writes and the files they write: paused while the backup copies a
// file, and bounded in how much they grow it, per call and per day, on real
// database files through the pages' worker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "hang_guard.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "page_sql/page_worker.h"
#include "platform/paths.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// What a statement may add beyond its rows: the table's pages and a few more.
constexpr std::int64_t kFewPages = 16 * 4096;

class PageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalVars(tmp / "Program/", {}, true);
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().DatabasePath));
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    SetPageBudgetSettings(TPageBudgetSettings{});
    ForgetPageBudgets();
    TSQLiteDB::SetDefaultRetryDelay(0ms);
    // Calls here run long on purpose; the main thread's share is tested elsewhere.
    SetPageCallShare(false);
    // Long enough that what stops a write is its file's bound, never its time.
    SetPageTimeBudget(600000);
    for (const char* name : {"pages.db", "other.db"})
      ASSERT_TRUE(TSQLiteDB(File(name), "", true).ExecSQL("CREATE TABLE big (tag TEXT, v BLOB);"));
  }
  void TearDown() override {
    TAsyncUpdateSQL::JoinAll();
    SetPageTimeBudget(kPageTimeBudgetMs);
    SetPageCallShare(true);
    TSQLiteDB::SetDefaultRetryDelay(1000ms);
    SetPageBudgetSettings(TPageBudgetSettings{});
    ForgetPageBudgets();
    TLog::DestroyInstance();
    // The big files go at once (a suite run keeps the test's folder).
    std::error_code ec;
    for (const char* name : {"pages.db", "pages.db-journal", "other.db", "other.db-journal"})
      fs::remove(File(name), ec);
  }

  static std::string File(const std::string& name) { return GlobalVars().DatabasePath + name; }
  static std::int64_t Size(const std::string& name) { return static_cast<std::int64_t>(fs::file_size(File(name))); }
  static int Rows(const std::string& name, const std::string& tag) {
    TSQLiteDB db(File(name));
    EXPECT_TRUE(db.Select("SELECT count(*) FROM big WHERE tag = ?", {tag})) << db.LastError();
    return static_cast<int>(db.Query().Fields(0).AsInteger());
  }
  static std::string MainLog() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(GlobalVars().LogPath, ec)) {
      if (e.path().filename() != TLog::GetInstance().LogName() + ".log") continue;
      std::ifstream f(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // Lines of the main log holding both parts.
  static std::size_t LogLines(const std::string& a, const std::string& b) {
    const std::string text = MainLog();
    std::size_t n = 0;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      n += line.find(a) != std::string::npos && line.find(b) != std::string::npos ? 1 : 0;
      start = end + 1;
    }
    return n;
  }
  static double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // A page's script of `n` statements, each a row of 1 MiB tagged `tag`.
  static std::string MiBRows(int n, const std::string& tag) {
    std::string sql;
    for (int i = 0; i < n; ++i) sql += "INSERT INTO big VALUES ('" + tag + "', randomblob(1048576)); ";
    return sql;
  }

  test::TempDir tmp;
};

// ---- the backup's pause

// While a file is paused, its page writes wait: a sync one within its
// budget (then refused, with the reason in the log), an async one in the
// queue; both run once the pause ends. Other files are not held.
TEST_F(PageFiles, WritesOfAPausedFileWaitForItsEnd) {
  test::THangGuard guard("page writes of a paused file", std::chrono::seconds(120));
  const std::string insert = "INSERT INTO big (tag) VALUES ";
  // However the name is spelled.
  PausePageWrites(GlobalVars().DatabasePath + "sub/../pages.db");
  SetPageTimeBudget(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SyncUpdateDB(insert + "('refused')", "pages.db"));
  EXPECT_GE(Since(start), 0.3);
  EXPECT_EQ(LogLines("SyncUpdateDB: Запрос не выполнен [" + insert + "('refused')]", ""), 1u) << MainLog();
  EXPECT_EQ(LogLines("the program's backup copies the file", "waited longer than 300 ms"), 1u) << MainLog();

  SetPageTimeBudget(60000);
  EXPECT_TRUE(SyncUpdateDB(insert + "('other')", "other.db"));
  EXPECT_EQ(Rows("other.db", "other"), 1);
  EXPECT_TRUE(AsyncUpdateDB(insert + "('async')", "pages.db"));
  bool sync_ran = false;
  std::thread sync([&] { sync_ran = SyncUpdateDB(insert + "('sync')", "pages.db"); });
  // Pauses nest: the file stays paused until the last one ends.
  PausePageWrites(File("pages.db"));
  std::this_thread::sleep_for(500ms);
  ResumePageWrites(File("pages.db"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Rows("pages.db", "async"), 0);
  EXPECT_EQ(Rows("pages.db", "sync"), 0);
  start = std::chrono::steady_clock::now();
  ResumePageWrites(File("pages.db"));
  sync.join();
  TAsyncUpdateSQL::JoinAll();
  std::printf("after the pause ended: both writes ran in %.3f s\n", Since(start));
  EXPECT_TRUE(sync_ran);
  EXPECT_EQ(Rows("pages.db", "async"), 1);
  EXPECT_EQ(Rows("pages.db", "sync"), 1);
  EXPECT_EQ(Rows("pages.db", "refused"), 0);
}

// ---- a failed turn of the queue

// A turn of the queue's thread that fails (no memory) ends its statement
// only: the file it took is given back, so the next statement of the file
// runs (a file left taken held every later one for good), and the failure
// is told once, as a page line.
TEST_F(PageFiles, AFailedTurnOfTheQueueEndsItsStatementOnly) {
  test::THangGuard guard("a failed turn of the queue", std::chrono::seconds(120));
  std::atomic<int> turns{0};
  TAsyncUpdateSQL::TurnHook = [&turns] {
    if (turns++ == 0) throw std::bad_alloc();
  };
  struct Unhook {
    ~Unhook() { TAsyncUpdateSQL::TurnHook = nullptr; }
  } unhook;
  const std::string insert = "INSERT INTO big (tag) VALUES ";
  EXPECT_TRUE(AsyncUpdateDB(insert + "('failed')", "pages.db"));
  EXPECT_TRUE(AsyncUpdateDB(insert + "('next')", "pages.db"));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (Rows("pages.db", "next") == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Rows("pages.db", "next"), 1);
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Rows("pages.db", "failed"), 0);
  EXPECT_EQ(turns.load(), 2);
  FlushPageLogs();
  EXPECT_EQ(LogLines("TAsyncUpdateSQL.Execute: [std::bad_alloc]", ""), 1u) << MainLog();
  EXPECT_EQ(LogLines("[TAsyncUpdateSQL.Execute] [", ""), 0u) << MainLog();
}

// ---- the growth of a file

// A page's transaction of 1.2 GB, on either path, is refused once it would
// grow the file past the call's allowance: the file never grew by more,
// nothing of it is kept, the page is told why. It uses nothing of the day's
// bound, and the program's own writes have none.
TEST_F(PageFiles, ACallGrowsTheFileByAtMostItsAllowance) {
  test::THangGuard guard("a page's write of 1.2 GB", std::chrono::seconds(600));
  const std::string huge =
      "BEGIN; INSERT INTO big SELECT 'huge', randomblob(1000000) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
      "SELECT x + 1 FROM c WHERE x < 1200) SELECT x FROM c); COMMIT;";
  const std::string reason = "(refused: a page's call may grow the file by at most 64 MiB)";
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "async");
    const std::int64_t before = Size("pages.db");
    std::atomic<bool> running{true};
    std::int64_t peak = before;
    std::thread watch([&] {
      while (running) {
        std::error_code ec;
        const auto size = fs::file_size(File("pages.db"), ec);
        if (!ec) peak = std::max(peak, static_cast<std::int64_t>(size));
        std::this_thread::sleep_for(2ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    if (sync) {
      EXPECT_FALSE(SyncUpdateDB(huge, "pages.db"));
    } else {
      EXPECT_TRUE(AsyncUpdateDB(huge, "pages.db"));
      TAsyncUpdateSQL::JoinAll();
    }
    const double took = Since(start);
    running = false;
    watch.join();
    const std::int64_t after = Size("pages.db");
    std::printf("[ %s ] a page's 1.2 GB transaction: answered in %.2f s, the file grew by at most %.1f MiB, "
                "by %.1f MiB after it\n",
                sync ? "sync" : "async", took, double(peak - before) / kMiB, double(after - before) / kMiB);
    EXPECT_LE(peak, before + kPageCallGrowth + kFewPages);
    EXPECT_LE(after, before + kPageCallGrowth + kFewPages);
    EXPECT_EQ(Rows("pages.db", "huge"), 0);
    EXPECT_EQ(LogLines(sync ? "SyncUpdateDB: Ошибка обработки запроса [BEGIN; INSERT INTO big"
                            : "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [BEGIN; INSERT INTO big",
                       reason),
              1u)
        << MainLog();
  }
  // Within the allowance a page's write runs.
  EXPECT_TRUE(SyncUpdateDB(MiBRows(8, "small"), "pages.db"));
  EXPECT_EQ(Rows("pages.db", "small"), 8);
  // The program's own write of more than a call's allowance.
  const std::int64_t before = Size("pages.db");
  TSQLiteDB program(File("pages.db"));
  EXPECT_TRUE(program.ExecSQL("INSERT INTO big SELECT 'program', randomblob(1048576) FROM (WITH RECURSIVE c(x) AS "
                              "(SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) SELECT x FROM c)"))
      << program.LastError();
  EXPECT_EQ(Rows("pages.db", "program"), 100);
  EXPECT_GE(Size("pages.db") - before, 100 * kMiB);
}

// Calls each growing a file by 60 MiB, on either path, on either file and
// over two starts of the program, run until the files have grown by 256 MiB
// in the day: the one that reaches the bound keeps what fits, those after it
// that would grow any file are refused, while writes within its pages as
// they are still run (so one window's flood leaves the site's updates
// working). The program's own writes have no bound.
TEST_F(PageFiles, PageWritesGrowTheFilesByAtMost256MiBADayAcrossStarts) {
  test::THangGuard guard("page writes of a day", std::chrono::seconds(600));
  TPageBudgetSettings one_day;  // all of it on one day, whatever the clock says
  one_day.today = [] { return 20261216; };
  SetPageBudgetSettings(one_day);
  const std::int64_t start = Size("pages.db") + Size("other.db");
  for (int call = 1; call <= 4; ++call) {
    SCOPED_TRACE(call);
    if (call == 3) ForgetPageBudgets();  // the program starts again
    const std::string tag = "call" + std::to_string(call);
    const char* file = call % 3 == 1 ? "pages.db" : "other.db";
    if (call % 2) {
      EXPECT_TRUE(SyncUpdateDB(MiBRows(60, tag), file));
    } else {
      EXPECT_TRUE(AsyncUpdateDB(MiBRows(60, tag), file));
      TAsyncUpdateSQL::JoinAll();
    }
    EXPECT_EQ(Rows(file, tag), 60);
  }
  const std::string day = "(refused: page writes may grow the database files by at most 256 MiB a day: this call by at most ";
  EXPECT_FALSE(SyncUpdateDB(MiBRows(60, "call5"), "pages.db"));
  EXPECT_EQ(LogLines("SyncUpdateDB: Ошибка обработки запроса [INSERT INTO big VALUES ('call5'", day), 1u)
      << MainLog();
  const std::int64_t grown = Size("pages.db") + Size("other.db") - start;
  std::printf("page writes grew the files by %.2f MiB in the day over two starts (%d rows of the fifth call)\n",
              double(grown) / kMiB, Rows("pages.db", "call5"));
  EXPECT_LE(grown, kPageDayGrowth + 2 * kFewPages);
  EXPECT_GE(grown, kPageDayGrowth - 2 * kMiB);  // the fifth call filled what was left, to a row

  // Nothing is left to grow either file by today, after another start too.
  ForgetPageBudgets();
  const std::string today = day + "0 MiB)";
  const std::int64_t full = Size("pages.db") + Size("other.db");
  EXPECT_FALSE(SyncUpdateDB(MiBRows(60, "call6"), "other.db"));
  EXPECT_TRUE(AsyncUpdateDB(MiBRows(60, "call7"), "pages.db"));
  EXPECT_TRUE(SyncUpdateDB("DELETE FROM big WHERE rowid = 1", "pages.db"));
  EXPECT_TRUE(AsyncUpdateDB("DELETE FROM big WHERE rowid = 2", "other.db"));
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(LogLines("SyncUpdateDB: Ошибка обработки запроса [INSERT INTO big VALUES ('call6'", today), 1u)
      << MainLog();
  EXPECT_EQ(LogLines("TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [INSERT INTO big VALUES ('call7'", today),
            1u);
  EXPECT_EQ(Size("pages.db") + Size("other.db"), full);
  EXPECT_EQ(Rows("other.db", "call6"), 0);
  EXPECT_EQ(Rows("pages.db", "call7"), 0);
  EXPECT_EQ(Rows("pages.db", "call1"), 59);  // its first row deleted
  EXPECT_EQ(Rows("other.db", "call2"), 59);

  // The program's own write of more than a call's allowance.
  TSQLiteDB program(File("pages.db"));
  EXPECT_TRUE(program.ExecSQL("INSERT INTO big SELECT 'program', randomblob(1048576) FROM (WITH RECURSIVE c(x) AS "
                              "(SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) SELECT x FROM c)"))
      << program.LastError();
  EXPECT_EQ(Rows("pages.db", "program"), 100);
}

// Page writes over every database of the folder, on either path, over two
// starts of one day, grow the folder by at most the day's allowance (here a
// small one) and the pages a statement adds beyond its rows.
TEST_F(PageFiles, PageWritesOverEveryDatabaseShareTheDaysAllowance) {
  test::THangGuard guard("page writes over every database", std::chrono::seconds(600));
  const std::int64_t allowance = 8 * kMiB;
  TPageBudgetSettings settings;
  settings.growth_bytes = allowance;
  SetPageBudgetSettings(settings);
  const std::vector<std::string> files = {"pages.db", "other.db", "cash.db", "services.db", "settings.db", "arch.db"};
  for (const std::string& name : files) {
    if (!fs::exists(File(name))) {
      ASSERT_TRUE(TSQLiteDB(File(name), "", true).ExecSQL("CREATE TABLE big (tag TEXT, v BLOB);"));
    }
  }
  const auto folder = [] {
    std::int64_t n = 0;
    for (const auto& e : fs::directory_iterator(GlobalVars().DatabasePath))
      if (e.is_regular_file()) n += static_cast<std::int64_t>(e.file_size());
    return n;
  };
  const std::int64_t before = folder();
  int rows = 0;
  for (int start = 0; start < 2; ++start) {
    ForgetPageBudgets();
    for (const std::string& name : files) {
      SyncUpdateDB(MiBRows(2, "sync"), name);
      AsyncUpdateDB(MiBRows(2, "async"), name);
    }
    TAsyncUpdateSQL::JoinAll();
  }
  for (const std::string& name : files) rows += Rows(name, "sync") + Rows(name, "async");
  const std::int64_t grown = folder() - before;
  std::printf("page writes over %zu databases in two starts: the folder grew by %.2f MiB (%d rows of 1 MiB), the "
              "day's allowance %.0f MiB\n",
              files.size(), double(grown) / kMiB, rows, double(allowance) / kMiB);
  EXPECT_LE(grown, allowance + static_cast<std::int64_t>(files.size()) * kFewPages);
  EXPECT_GE(rows, 4);
  for (const std::string& name : files) fs::remove(File(name));
}

// A page's call ended at its budget in the middle of its transaction
// leaves the file's rollback journal behind (until the next connection
// rolls it back): the day's allowance counts it as the file's growth, on
// either path, so what the record counts always covers what the call left
// on the disk.
TEST_F(PageFiles, AJournalLeftByAnEndedCallCountsInTheDaysAllowance) {
  test::THangGuard guard("page writes ended in their transaction", std::chrono::seconds(300));
  TPageBudgetSettings one_day;
  one_day.today = [] { return 20261216; };
  SetPageBudgetSettings(one_day);
  ForgetPageBudgets();
  const auto counted = [] {
    std::ifstream in(GlobalVars().LogPath + kPageBudgetRecord);
    std::int64_t day = 0, log = 0, growth = 0;
    in >> day >> log >> growth;
    return growth;
  };
  const auto size = [](const std::string& name) {
    std::error_code ec;
    const auto n = fs::file_size(File(name), ec);
    return ec ? std::int64_t{0} : static_cast<std::int64_t>(n);
  };
  {
    TSQLiteDB program(File("pages.db"));
    ASSERT_TRUE(
        program.ExecSQL("INSERT INTO big SELECT 'base', randomblob(1048576) FROM (WITH RECURSIVE c(x) AS "
                        "(SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20) SELECT x FROM c)"))
        << program.LastError();
  }
  // The rows rewritten (their old pages go to the journal), then a statement
  // that never ends.
  const std::string rewrite =
      "BEGIN; UPDATE big SET v = zeroblob(1048576); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT count(*) FROM c;";
  SetPageTimeBudget(3000);
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "async");
    const std::int64_t before = size("pages.db") + size("pages.db-journal"), counted_before = counted();
    if (sync) {
      EXPECT_FALSE(SyncUpdateDB(rewrite, "pages.db"));
    } else {
      EXPECT_TRUE(AsyncUpdateDB(rewrite, "pages.db"));
      TAsyncUpdateSQL::JoinAll();
    }
    // Before anything opens the file again.
    const std::int64_t journal = size("pages.db-journal");
    const std::int64_t grown = size("pages.db") + journal - before, spent = counted() - counted_before;
    std::printf(
        "[ %s ] a page's call ended in its transaction: the journal left %.2f MiB, the file and journal "
        "grew by %.2f MiB, the day's record counts %.2f MiB\n",
        sync ? "sync" : "async", double(journal) / kMiB, double(grown) / kMiB, double(spent) / kMiB);
    EXPECT_GE(spent, grown);
    // Opened again, the file is whole: nothing of the call is kept.
    EXPECT_EQ(Rows("pages.db", "base"), 20);
    TSQLiteDB check(File("pages.db"));
    ASSERT_TRUE(check.Select("SELECT count(*) FROM big WHERE v = zeroblob(1048576)")) << check.LastError();
    EXPECT_EQ(check.Query().Fields(0).AsInteger(), 0);
  }
}

}  // namespace
}  // namespace tp
