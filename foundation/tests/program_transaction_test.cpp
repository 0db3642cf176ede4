// The program's transactions that read before they write, behind a page's
// write lock and beside each other: they wait by the busy rule instead of
// failing at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "hang_guard.h"
#include "page_sql/page_calls.h"
#include "platform/paths.h"
#include "temp_dir.h"

namespace tp {
namespace {

constexpr char kTransactionEndless[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

double TransactionSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ProgramTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalVars(tmp / "Program/", {}, true);
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().DatabasePath));
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    file = GlobalVars().DatabasePath + "pages.db";
    ASSERT_TRUE(TSQLiteDB(file, "", true).ExecSQL("CREATE TABLE pays (id INTEGER PRIMARY KEY, acc TEXT);"
                                                  "INSERT INTO pays (acc) VALUES ('a1');"));
  }
  void TearDown() override {
    TAsyncUpdateSQL::JoinAll();
    TLog::DestroyInstance();
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
  }

  // Whether another connection has begun a write transaction on the file
  // (a read lock alone, as a page's worker takes while it opens it, is not
  // one).
  bool Held() {
    TSQLiteDB db(file);
    db.Connect().DBCDriver().BusyTimeout(db.Connect().DBConn(), 0);
    return !db.ExecSQL("BEGIN IMMEDIATE; ROLLBACK;");
  }
  bool WaitHeld() {
    for (int i = 0; i < 3000; ++i) {
      if (Held()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int Count(const std::string& acc) {
    TSQLiteDB db(file);
    EXPECT_TRUE(db.Select("SELECT count(*) FROM pays WHERE acc = ?", {acc})) << db.LastError();
    return db.Query().Fields(0).AsInteger();
  }

  test::TempDir tmp;
  std::string file;
};

// Behind a page's "BEGIN IMMEDIATE" and a statement that runs its whole
// budget, a transaction of the program that reads first, in either form,
// commits within about a second: the page's call is ended for it. The
// budget is long, so a transaction that waited for it stands far apart.
TEST_F(ProgramTransaction, AReadThenWriteCommitsBehindAPagesWriteLock) {
  test::THangGuard guard("the program's transactions behind a page's lock", std::chrono::seconds(180));
  SetPageTimeBudget(30000);
  struct TBudgetBack {
    ~TBudgetBack() { SetPageTimeBudget(kPageTimeBudgetMs); }
  } budget_back;
  struct Case {
    const char* name;
    std::function<bool(TSQLiteDB&, std::string&)> run;
  } cases[] = {
      {"transaction object",
       [](TSQLiteDB& db, std::string& error) {
         try {
           TSQLiteTransaction tx(db);
           if (!db.Select("SELECT count(*) FROM pays")) throw std::runtime_error(db.LastError());
           if (!db.Connect().ExecSQL("INSERT INTO pays (acc) VALUES (?)", {std::string("tx")}))
             throw std::runtime_error(db.LastError());
           tx.Commit();
           return true;
         } catch (const std::exception& e) {
           error = e.what();
           return false;
         }
       }},
      {"script",
       [](TSQLiteDB& db, std::string& error) {
         const bool ok = db.ExecSQL(
             "BEGIN TRANSACTION; SELECT count(*) FROM pays; INSERT INTO pays (acc) VALUES ('script'); "
             "COMMIT TRANSACTION;");
         error = db.LastError();
         return ok;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AsyncUpdateDB(std::string("BEGIN IMMEDIATE; ") + kTransactionEndless, "pages.db"));
    ASSERT_TRUE(WaitHeld());
    TSQLiteDB db(file);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.run(db, error)) << error;
    const double took = TransactionSince(start);
    std::printf("%s behind a page's BEGIN IMMEDIATE: %.2f s\n", c.name, took);
    // About a second (the program's hold); the page's budget is 30 s.
    EXPECT_LT(took, 10.0);
    TAsyncUpdateSQL::JoinAll();
  }
  EXPECT_EQ(Count("tx"), 1);
  EXPECT_EQ(Count("script"), 1);
}

// Two threads of the program, each reading then writing in a transaction,
// the second reading while the first holds its transaction: both commit.
TEST_F(ProgramTransaction, TwoThreadsReadingThenWritingBothCommit) {
  test::THangGuard guard("two of the program's transactions", std::chrono::seconds(120));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::mutex m;
    std::condition_variable cv;
    bool first_read = false, second_read = false;
    std::string first_error, second_error;
    auto read_then_write = [&](const std::string& acc, std::string& error, const std::function<void()>& between) {
      try {
        TSQLiteDB db(file);
        TSQLiteTransaction tx(db);
        if (!db.Select("SELECT count(*) FROM pays")) throw std::runtime_error(db.LastError());
        between();
        if (!db.Connect().ExecSQL("INSERT INTO pays (acc) VALUES (?)", {acc})) throw std::runtime_error(db.LastError());
        tx.Commit();
      } catch (const std::exception& e) {
        error = e.what();
      }
    };
    std::thread first([&] {
      read_then_write("first", first_error, [&] {
        std::unique_lock<std::mutex> lock(m);
        first_read = true;
        cv.notify_all();
        // The second reads meanwhile, unless it waits for this transaction.
        cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_read; });
      });
    });
    std::thread second([&] {
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return first_read; });
      }
      read_then_write("second", second_error, [&] {
        std::lock_guard<std::mutex> lock(m);
        second_read = true;
        cv.notify_all();
      });
    });
    first.join();
    second.join();
    EXPECT_EQ(first_error, "");
    EXPECT_EQ(second_error, "");
  }
  EXPECT_EQ(Count("first"), 5);
  EXPECT_EQ(Count("second"), 5);
}

}  // namespace
}  // namespace tp
