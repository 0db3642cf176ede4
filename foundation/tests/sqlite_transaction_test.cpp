#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "temp_dir.h"

namespace tp {
namespace {

// Two database files, "main.db" and "side.db", the second attached to the
// connection under test as [side]; each has a table t (a).
class SQLiteTransaction : public ::testing::Test {
 public:
  void SetUp() override {
    dir = tmp_.path();
    setenv("XDG_DATA_HOME", (dir + "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(dir + "log/");
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    for (const char* name : {"main.db", "side.db"}) {
      TGConnection c;
      c.SetDatabase(dir + name);
      c.Connect();
      c.ExecSQL("CREATE TABLE t (a INTEGER)");
    }
    conn.SetBusyTimeout(20);
    conn.SetDatabase(dir + "main.db");
    conn.Connect();
    conn.AttachDB(dir + "side.db", "side");
  }
  void TearDown() override {
    conn.Disconnect();
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
    TLog::DestroyInstance();
  }

  // Rows of t in a file, read through a connection of its own.
  int Rows(const std::string& name) {
    TGConnection c;
    c.SetDatabase(dir + name);
    c.Connect();
    TRecords rec;
    c.FetchAll("SELECT COUNT(*) FROM t", rec);
    return static_cast<int>(rec.GetInt(0, 0));
  }
  void WriteBoth(int value) {
    conn.ExecSQL("INSERT INTO main.t VALUES (?)", {std::int64_t{value}});
    conn.ExecSQL("INSERT INTO side.t VALUES (?)", {std::int64_t{value}});
  }
  // The connection holds no transaction, by its flag and by SQLite's.
  void ExpectIdle() {
    EXPECT_FALSE(conn.InTransaction());
    EXPECT_TRUE(conn.AutoCommit());
  }

  test::TempDir tmp_;
  std::string dir;
  TGConnection conn;
};

TEST_F(SQLiteTransaction, CommitKeepsTheWritesOfEveryAttachedFile) {
  {
    TSQLiteTransaction tx(conn);
    EXPECT_TRUE(tx.Active());
    WriteBoth(1);
    WriteBoth(2);
    // Nothing is seen from outside before the commit.
    EXPECT_EQ(Rows("main.db"), 0);
    tx.Commit();
    EXPECT_FALSE(tx.Active());
  }
  ExpectIdle();
  EXPECT_EQ(Rows("main.db"), 2);
  EXPECT_EQ(Rows("side.db"), 2);
}

// Every way out of the scope but Commit leaves both files as they were, and
// the connection free for the next transaction.
TEST_F(SQLiteTransaction, EveryOtherWayOutRollsBack) {
  const struct {
    const char* name;
    std::function<void(SQLiteTransaction*)> body;
  } cases[] = {
      {"exception after the writes",
       [](SQLiteTransaction* t) {
         EXPECT_THROW(
             {
               TSQLiteTransaction tx(t->conn);
               t->WriteBoth(1);
               throw std::runtime_error("refused");
             },
             std::runtime_error);
       }},
      {"failing statement",
       [](SQLiteTransaction* t) {
         EXPECT_THROW(
             {
               TSQLiteTransaction tx(t->conn);
               t->WriteBoth(1);
               t->conn.ExecSQL("INSERT INTO side.missing VALUES (1)");
               tx.Commit();
             },
             ESQLiteError);
       }},
      {"early return",
       [](SQLiteTransaction* t) {
         auto store = [t](bool give_up) {
           TSQLiteTransaction tx(t->conn);
           t->WriteBoth(1);
           if (give_up) return false;
           tx.Commit();
           return true;
         };
         EXPECT_FALSE(store(true));
       }},
      {"explicit rollback",
       [](SQLiteTransaction* t) {
         TSQLiteTransaction tx(t->conn);
         t->WriteBoth(1);
         tx.Rollback();
         EXPECT_FALSE(tx.Active());
         tx.Rollback();  // a second one does nothing
         EXPECT_THROW(tx.Commit(), ESQLiteError);
       }},
      {"transaction ended by SQLite itself",
       [](SQLiteTransaction* t) {
         TSQLiteTransaction tx(t->conn);
         t->WriteBoth(1);
         t->conn.ExecSQL("ROLLBACK");  // as a full disk ends it
         EXPECT_THROW(tx.Commit(), ESQLiteError);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.body(this);
    ExpectIdle();
    EXPECT_EQ(Rows("main.db"), 0);
    EXPECT_EQ(Rows("side.db"), 0);
    // The next transaction begins and commits normally.
    TSQLiteTransaction next(conn);
    conn.ExecSQL("INSERT INTO side.t VALUES (9)");
    next.Commit();
    EXPECT_EQ(Rows("side.db"), 1);
    conn.ExecSQL("DELETE FROM side.t");
  }
}

// A COMMIT the database refuses is never taken for success: it raises the
// database's error, and what the transaction wrote is gone (not left pending
// for a later statement to commit by accident).
TEST_F(SQLiteTransaction, RefusedCommitRaisesAndRollsBack) {
  conn.ExecSQL("PRAGMA foreign_keys = ON");
  conn.ExecSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  conn.ExecSQL("CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  const struct {
    const char* name;
    std::function<void()> refuse;  // makes the coming COMMIT fail
    const char* error;
    int code;
  } cases[] = {
      {"deferred constraint", [this] { conn.ExecSQL("INSERT INTO child VALUES (42)"); }, "FOREIGN KEY constraint failed",
       787 /* SQLITE_CONSTRAINT_FOREIGNKEY */},
      {"another connection still reads the file", [] {}, "database is locked", 5 /* SQLITE_BUSY */},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGConnection reader;
    reader.SetDatabase(dir + "main.db");
    reader.Connect();
    std::string error = "(no error)";
    int code = 0;
    {
      TSQLiteTransaction tx(conn);
      WriteBoth(1);
      c.refuse();
      if (std::string(c.error) == "database is locked") {
        // A read transaction holds its lock on main.db through the commit.
        reader.ExecSQL("BEGIN DEFERRED");
        TRecords rec;
        reader.FetchAll("SELECT COUNT(*) FROM t", rec);
      }
      try {
        tx.Commit();
      } catch (const ESQLiteError& e) {
        error = e.what();
        code = e.Code();
      }
      EXPECT_FALSE(tx.Active());
    }
    if (!reader.AutoCommit()) reader.ExecSQL("ROLLBACK");
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(code, c.code);
    ExpectIdle();
    EXPECT_EQ(Rows("main.db"), 0);
    EXPECT_EQ(Rows("side.db"), 0);
  }
}

// Transactions do not nest: an inner one is refused, the outer one goes on
// and its commit keeps everything.
TEST_F(SQLiteTransaction, NestedTransactionIsRefused) {
  {
    TSQLiteTransaction outer(conn);
    WriteBoth(1);
    EXPECT_THROW(TSQLiteTransaction inner(conn), ESQLiteError);
    EXPECT_TRUE(outer.Active());
    WriteBoth(2);
    outer.Commit();
  }
  EXPECT_EQ(Rows("main.db"), 2);
  EXPECT_EQ(Rows("side.db"), 2);

  // A transaction the script opened by hand counts as well, and is left to it.
  conn.ExecSQL("BEGIN; INSERT INTO t VALUES (3);");
  EXPECT_THROW(TSQLiteTransaction inner(conn), ESQLiteError);
  EXPECT_FALSE(conn.AutoCommit());
  conn.ExecSQL("COMMIT");
  EXPECT_EQ(Rows("main.db"), 3);
}

// The database object's form: its statements (with their retry) run inside.
TEST_F(SQLiteTransaction, WorksOnADatabaseObject) {
  auto db = std::make_unique<TSQLiteDB>(dir + "main.db");
  ASSERT_TRUE(db->ExecSQL("ATTACH DATABASE ? AS [side];", {dir + "side.db"}));
  {
    TSQLiteTransaction tx(*db);
    ASSERT_TRUE(db->ExecSQL("INSERT INTO [main].[t] VALUES (1); INSERT INTO [side].[t] VALUES (1);"));
    EXPECT_FALSE(db->ExecSQL("INSERT INTO [side].[none] VALUES (1);"));
    EXPECT_TRUE(tx.Active());  // a failed statement keeps the transaction for the caller to decide
  }
  EXPECT_TRUE(db->Connect().AutoCommit());
  EXPECT_EQ(Rows("main.db"), 0);
  {
    TSQLiteTransaction tx(*db);
    ASSERT_TRUE(db->ExecSQL("INSERT INTO [main].[t] VALUES (1); INSERT INTO [side].[t] VALUES (1);"));
    tx.Commit();
  }
  EXPECT_EQ(Rows("main.db"), 1);
  EXPECT_EQ(Rows("side.db"), 1);
}

}  // namespace
}  // namespace tp
