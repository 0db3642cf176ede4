/*
 * Exercises TSQLiteDB, the settings helpers and the one-shot SyncUpdateDB/AsyncUpdateDB calls
 * against real SQLite files in a temporary tree. Before each test the fixture points the global
 * paths and the logger at that tree and creates cash.db with table t. It also sets the retry delay
 * to zero and the busy timeout to 100 ms, so a failed statement retries without sleeping and a
 * lock wait fails quickly. Results are checked by reading the log files back from disk and by
 * counting rows through a separate connection. TearDown joins the async update threads before
 * dropping the logger, then sets the delay back to 1000 ms and the timeout to 60000.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/paths.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class SQLiteDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs first because DatabasePath, LogPath and SettingsDB are read from GlobalVars() only
    // after this call.
    InitGlobalVars(tmp / "Program/", {}, true);
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().DatabasePath));
    // XDG_DATA_HOME is pointed into the temporary tree, so anything resolved through that variable
    // stays inside the test directory.
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    // Drops the logger left by an earlier test before the log path for this one is set.
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    // A zero delay keeps the single retry of a failed statement from sleeping; tests that want to
    // see the delay install their own wait hook.
    TSQLiteDB::SetDefaultRetryDelay(milliseconds(0));
    // A 100 ms busy timeout makes a locked database fail quickly instead of blocking the locking
    // tests.
    TGSQLiteConnection::SetDefaultBusyTimeout(100);
    db_file = GlobalVars().DatabasePath + "cash.db";
    // The third argument true creates the file; the temporary object lives only to the end of this
    // statement.
    TSQLiteDB(db_file, "", true).ExecSQL("CREATE TABLE t (a INTEGER, b VARCHAR(20))");
  }
  void TearDown() override {
    // Waits for every async update started by the test, so no thread writes or logs after the
    // logger is dropped on the next line.
    TAsyncUpdateSQL::JoinAll();
    TLog::DestroyInstance();
    TSQLiteDB::SetDefaultRetryDelay(milliseconds(1000));
    TGSQLiteConnection::SetDefaultBusyTimeout(60000);
  }

  // Every line written so far to the log files named `name` + ".log".
  std::string LogText(const std::string& name) {
    std::string all;
    std::error_code ec;
    // The error_code overload makes a missing log folder yield an empty result instead of
    // throwing. The walk is recursive and joins the text of every matching file in iteration
    // order.
    for (auto it = fs::recursive_directory_iterator(GlobalVars().LogPath, ec); it != fs::recursive_directory_iterator();
         ++it) {
      // The file name must match exactly, so for name "SQLErr" only "SQLErr.log" is read.
      if (it->is_regular_file() && it->path().filename() == name + ".log") {
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    }
    return all;
  }
  std::string MainLog() { return LogText(TLog::GetInstance().LogName()); }

  // A fresh TSQLiteDB sees only committed rows, not anything still pending on the caller's
  // connection. A failed select is recorded as a test failure, and the first column of the first
  // row is returned.
  std::int64_t Count(const std::string& file, const std::string& sql) {
    TSQLiteDB db(file);
    EXPECT_TRUE(db.Select(sql)) << db.LastError();
    return db.Query().Fields(0).AsInteger();
  }

  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads raw bytes, which lets tests prove that a file was left byte-for-byte unchanged.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir tmp;
  std::string db_file;
};

// Without the create flag, a missing file throws "File [path] not exist" and is not created. With
// the flag it is created and keeps the password given.
TEST_F(SQLiteDB, CreateNeedsTheFileUnlessAskedToCreateIt) {
  const std::string missing = GlobalVars().DatabasePath + "missing.db";
  try {
    TSQLiteDB db(missing);
    FAIL() << "no exception";
  } catch (const ESQLiteError& e) {
    EXPECT_EQ(std::string(e.what()), "File [" + missing + "] not exist");
  }
  EXPECT_FALSE(platform::FileExists(missing));

  {
    TSQLiteDB created(missing, "pass", true);
    EXPECT_TRUE(created.Connect().Connected());
    EXPECT_EQ(created.Pass(), "pass");
  }
  EXPECT_TRUE(platform::FileExists(missing));

  // An empty name with the fourth argument true opens an in-memory database that accepts a
  // multi-statement script.
  TSQLiteDB memory("", "", false, true);
  EXPECT_TRUE(memory.ExecSQL("CREATE TABLE m (x); INSERT INTO m VALUES (1);"));
  EXPECT_TRUE(memory.Select("SELECT x FROM m"));
  EXPECT_EQ(memory.Query().FieldByName("x").AsInteger(), 1);

  // Create still throws when the parent folder does not exist.
  EXPECT_THROW(TSQLiteDB(GlobalVars().DatabasePath + "no/folder.db", "", true), ESQLiteError);
}

TEST_F(SQLiteDB, SelectStandsOnTheFirstRow) {
  TSQLiteDB db(db_file);
  ASSERT_TRUE(db.ExecSQL("INSERT INTO t VALUES (1, 'x'), (2, 'y')"));
  // The ? is bound from the list, here 1. After Select the cursor stands on the first row, so b
  // reads "x".
  ASSERT_TRUE(db.Select("SELECT a, b FROM t WHERE a >= ? ORDER BY a", {std::int64_t{1}}));
  EXPECT_EQ(db.Query().RecordCount(), 2);
  EXPECT_EQ(db.Query().FieldByName("b").AsString(), "x");
  // A query with no rows still succeeds: Eof is set and LastError stays empty.
  ASSERT_TRUE(db.Select("SELECT a FROM t WHERE a > 5"));
  EXPECT_TRUE(db.Query().Eof());
  EXPECT_EQ(db.LastError(), "");
}

TEST_F(SQLiteDB, FailedSelectIsRetriedOnceThenReported) {
  TSQLiteDB db(db_file);
  std::vector<milliseconds> waits;
  db.SetRetryDelay(milliseconds(1000));
  // The hook replaces the real sleep and records the delay asked for. With 1000 ms set, exactly
  // one entry means exactly one retry.
  db.SetRetryWait([&](milliseconds d) { waits.push_back(d); });
  EXPECT_FALSE(db.Select("SELEC a FROM t"));
  EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(1000)});
  // The expected message is built from the SQLite message, the detail in parentheses, and the
  // numeric code in brackets (1 for a syntax error).
  const std::string error = "SQLIte error [SQL logic error (near \"SELEC\": syntax error)] [1]";
  EXPECT_EQ(db.LastError(), error);
  // ErrorCounter counts consecutive failures; the successful select below resets it to 0.
  EXPECT_EQ(db.ErrorCounter(), 1);
  const std::string log = MainLog();
  // The warning carries the retry notice with the delay in whole seconds, so 1000 ms shows as 1.
  EXPECT_NE(log.find("[Wrn] TSQLiteDB.Select: " + error + " повторная попытка через 1 сек"), std::string::npos) << log;
  EXPECT_NE(log.find("[SQL] SELEC a FROM t"), std::string::npos);
  EXPECT_NE(log.find("[Err] TSQLiteDB.Select: " + error), std::string::npos);
  EXPECT_TRUE(db.Select("SELECT 1"));
  EXPECT_EQ(db.ErrorCounter(), 0);
}

// A failing ExecSQL is also retried once. Its final error goes to the main log and to SQLErr.log,
// where the statement text is added too.
TEST_F(SQLiteDB, FailedScriptIsLoggedToSQLErrAndReported) {
  TSQLiteDB db(db_file);
  int waits = 0;
  db.SetRetryWait([&](milliseconds) { ++waits; });
  EXPECT_FALSE(db.ExecSQL("INSERT INTO nope VALUES (1)"));
  EXPECT_EQ(waits, 1);
  const std::string error = "SQLIte error [SQL logic error (no such table: nope)] [1]";
  EXPECT_EQ(db.LastError(), error);
  EXPECT_NE(MainLog().find("[Wrn] TSQLiteDB.ExecSQL: " + error + " повторная попытка через 1 сек"), std::string::npos);
  EXPECT_NE(MainLog().find("[Err] TSQLiteDB.ExecSQL: " + error), std::string::npos);
  const std::string sqlerr = LogText("SQLErr");
  EXPECT_NE(sqlerr.find("[Err] " + error), std::string::npos) << sqlerr;
  EXPECT_NE(sqlerr.find("[SQL] INSERT INTO nope VALUES (1)"), std::string::npos);
}

TEST_F(SQLiteDB, RetrySucceedsOnceTheWriteLockIsReleased) {
  TGConnection holder;
  holder.SetDatabase(db_file);
  holder.Connect();
  // The holder keeps an exclusive lock inside an open transaction, so every other connection gets
  // SQLITE_BUSY.
  holder.ExecSQL("BEGIN EXCLUSIVE; INSERT INTO t VALUES (1, 'held');");

  TSQLiteDB db(db_file);
  db.Connect().SetBusyTimeout(10);
  int waits = 0;
  // The first attempt fails after the 10 ms busy timeout. Committing inside the hook releases the
  // lock, so the one retry succeeds and counts the holder's row (1).
  db.SetRetryWait([&](milliseconds) {
    ++waits;
    holder.ExecSQL("COMMIT");
  });
  EXPECT_TRUE(db.Select("SELECT COUNT(*) FROM t"));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(db.Query().Fields(0).AsInteger(), 1);
  EXPECT_NE(MainLog().find("database is locked"), std::string::npos);

  // BEGIN IMMEDIATE takes the write lock but still allows reads. The insert fails once, the hook
  // commits again (waits becomes 2), and the retry writes row 3, for 3 rows in all.
  holder.ExecSQL("BEGIN IMMEDIATE; INSERT INTO t VALUES (2, 'held');");
  EXPECT_TRUE(db.ExecSQL("INSERT INTO t VALUES (3, 'mine')"));
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(Count(db_file, "SELECT COUNT(*) FROM t"), 3);
}

TEST_F(SQLiteDB, DatabaseThatStaysLockedFailsAndKeepsTheHoldersData) {
  TGConnection holder;
  holder.SetDatabase(db_file);
  holder.Connect();
  holder.ExecSQL("BEGIN EXCLUSIVE; INSERT INTO t VALUES (1, 'held');");

  TSQLiteDB db(db_file);
  db.Connect().SetBusyTimeout(10);
  int waits = 0;
  // The lock is never released, so ExecSQL and Select each fail after their single retry (waits
  // totals 2) and report code 5.
  db.SetRetryWait([&](milliseconds) { ++waits; });
  const std::string locked = "SQLIte error [database is locked (database is locked)] [5]";
  EXPECT_FALSE(db.ExecSQL("INSERT INTO t VALUES (2, 'blocked')"));
  EXPECT_EQ(db.LastError(), locked);
  EXPECT_FALSE(db.Select("SELECT * FROM t"));
  EXPECT_EQ(db.LastError(), locked);
  EXPECT_EQ(waits, 2);
  EXPECT_NE(MainLog().find("[Err] TSQLiteDB.ExecSQL: " + locked), std::string::npos);
  EXPECT_NE(MainLog().find("[Err] TSQLiteDB.Select: " + locked), std::string::npos);

  // Once the holder commits, its uncommitted insert becomes the only row; the blocked insert left
  // nothing behind.
  holder.ExecSQL("COMMIT");
  ASSERT_TRUE(db.Select("SELECT b FROM t"));
  EXPECT_EQ(db.Query().RecordCount(), 1);
  EXPECT_EQ(db.Query().FieldByName("b").AsString(), "held");
}

TEST_F(SQLiteDB, TransactionLeftOpenByTheFailedScriptIsRolledBackBeforeTheRetry) {
  TSQLiteDB db(db_file);
  // Table late does not exist yet, so the first run fails; the hook creates it before the retry.
  // One row in t proves that the first run's open transaction was rolled back first, otherwise the
  // count would be 2.
  db.SetRetryWait([&](milliseconds) { TSQLiteDB(db_file).ExecSQL("CREATE TABLE late (x)"); });
  EXPECT_TRUE(db.ExecSQL(
      "BEGIN TRANSACTION; INSERT INTO t VALUES (1, 'once'); INSERT INTO late VALUES (1); COMMIT TRANSACTION;"))
      << db.LastError();
  EXPECT_TRUE(db.Connect().AutoCommit());
  EXPECT_EQ(Count(db_file, "SELECT COUNT(*) FROM t"), 1);

  // Failing again, the script leaves no transaction open and nothing written.
  db.SetRetryWait(nullptr);
  EXPECT_FALSE(db.ExecSQL(
      "BEGIN TRANSACTION; INSERT INTO t VALUES (3, 'lost'); INSERT INTO never VALUES (1); COMMIT TRANSACTION;"));
  EXPECT_TRUE(db.Connect().AutoCommit());
  EXPECT_EQ(Count(db_file, "SELECT COUNT(*) FROM t"), 1);

  // A transaction of the caller's own is left to the caller.
  db.SetRetryWait(nullptr);
  // The caller's own transaction is not rolled back by the failing statement, so its earlier
  // insert survives the commit and the count becomes 2.
  db.Connect().StartTransaction();
  EXPECT_TRUE(db.ExecSQL("INSERT INTO t VALUES (2, 'caller')"));
  EXPECT_FALSE(db.ExecSQL("INSERT INTO never VALUES (1)"));
  db.Connect().Commit();
  EXPECT_EQ(Count(db_file, "SELECT COUNT(*) FROM t"), 2);
}

TEST_F(SQLiteDB, TablesColumnsAndIndexes) {
  TSQLiteDB db(db_file);
  ASSERT_TRUE(db.ExecSQL(
      "CREATE TABLE Payments (id VARCHAR(50) NOT NULL, Receipt VARCHAR(50), account VARCHAR(20) DEFAULT '408',"
      " \"a.b\" INTEGER, PRIMARY KEY (id, Receipt));"
      "CREATE UNIQUE INDEX ix_acc ON Payments (account); CREATE INDEX ix_rec ON Payments (Receipt);"
      "CREATE VIEW V_Pay AS SELECT id FROM Payments;"));
  // TableExist ignores case and also finds views, but not indexes.
  EXPECT_TRUE(db.TableExist("payments"));
  EXPECT_TRUE(db.TableExist("v_pay"));
  EXPECT_FALSE(db.TableExist("ix_acc"));

  // Each column maps to its declared type, a 0/1 not_null flag, and the default exactly as
  // declared (quotes kept, empty when none). The dotted column "a.b" appears nested as a then b.
  const nlohmann::json fields = db.GetFieldList("Payments");
  const nlohmann::json expected = nlohmann::json::parse(R"json({
      "id": {"type": "VARCHAR(50)", "not_null": 1, "default": ""},
      "Receipt": {"type": "VARCHAR(50)", "not_null": 0, "default": ""},
      "account": {"type": "VARCHAR(20)", "not_null": 0, "default": "'408'"},
      "a": {"b": {"type": "INTEGER", "not_null": 0, "default": ""}}})json");
  EXPECT_EQ(fields, expected) << fields.dump();
  EXPECT_TRUE(db.FieldExist("Payments", "Receipt"));
  // FieldExist and IndexExist compare names case-sensitively, unlike TableExist.
  EXPECT_FALSE(db.FieldExist("Payments", "receipt"));
  EXPECT_TRUE(db.FieldExist("Payments", "a.b"));
  EXPECT_FALSE(db.FieldExist("Payments", ""));

  const nlohmann::json indexes = db.GetIndexList("Payments");
  EXPECT_EQ(indexes["ix_acc"], nlohmann::json({{"unique", 1}}));
  EXPECT_EQ(indexes["ix_rec"], nlohmann::json({{"unique", 0}}));
  EXPECT_TRUE(db.IndexExist("Payments", "ix_rec"));
  EXPECT_FALSE(db.IndexExist("Payments", "IX_REC"));

  // An unknown table, or a name containing a closing bracket, yields an empty object rather than
  // an error.
  EXPECT_EQ(db.GetFieldList("missing"), nlohmann::json::object());
  EXPECT_EQ(db.GetFieldList("odd]name"), nlohmann::json::object());
}

// Adds the settings file with the two key/value tables the settings helpers read and write.
class SQLiteSettings : public SQLiteDB {
 protected:
  void SetUp() override {
    SQLiteDB::SetUp();
    TSQLiteDB(GlobalVars().SettingsDB, "", true)
        .ExecSQL("CREATE TABLE information_terminal (key TEXT, value TEXT); CREATE TABLE settings (key TEXT, value TEXT);");
  }
};

TEST_F(SQLiteSettings, ValuesRoundTripWithQuotes) {
  // The value mixes quotes, a semicolon and a comment marker. It reads back unchanged, which shows
  // it is not spliced into the SQL text.
  const std::string company = "ООО \"Рога и копыта\" / O'Neil's; DROP TABLE settings; --";
  EXPECT_TRUE(SetSettingValue(" operator_name ", company, "information_terminal"));
  EXPECT_EQ(GetSettingValue("operator_name", "none", "information_terminal"), company);
  EXPECT_EQ(GetSettingValue("operator_name", "none", "settings"), "none");
  // Setting an existing key updates it rather than adding a row, so the count stays 1.
  EXPECT_TRUE(SetSettingValue("operator_name", "second", "information_terminal"));
  EXPECT_EQ(GetSettingValue("  operator_name", "none", "information_terminal"), "second");
  EXPECT_EQ(Count(GlobalVars().SettingsDB, "SELECT COUNT(*) FROM information_terminal"), 1);

  // The integer is stored as text and reads back as "1234" through GetSettingValue.
  EXPECT_TRUE(SetSettingInt("point_num", 1234, "information_terminal"));
  EXPECT_EQ(GetSettingInt("point_num", -1, "information_terminal"), 1234);
  EXPECT_EQ(GetSettingValue("point_num", "", "information_terminal"), "1234");
}

TEST_F(SQLiteSettings, KeysAreTrimmedOnlyInTheRequest) {
  TSQLiteDB db(GlobalVars().SettingsDB);
  ASSERT_TRUE(db.ExecSQL(
      "INSERT INTO settings VALUES (' padded ', 'p'), ('dup', '1'), ('dup', '2'), ('num', 'x12'), ('neg', '-7')"));
  // Only the requested key is trimmed: a stored ' padded ' does not match "padded", so the default
  // comes back.
  EXPECT_EQ(GetSettingValue("padded", "def", "settings"), "def");
  // Text that does not parse as an integer ('x12') gives the default, while '-7' parses.
  EXPECT_EQ(GetSettingInt("num", 5, "settings"), 5);
  EXPECT_EQ(GetSettingInt("missing", 6, "settings"), 6);
  EXPECT_EQ(GetSettingInt("neg", 0, "settings"), -7);
  // Every row with the key is updated, so both 'dup' rows end with value '3'.
  EXPECT_TRUE(SetSettingValue("dup", "3", "settings"));
  EXPECT_EQ(Count(GlobalVars().SettingsDB, "SELECT COUNT(*) FROM settings WHERE key = 'dup' AND value = '3'"), 2);
  EXPECT_FALSE(SetSettingValue("k", "v", "no_such_table"));
}

TEST_F(SQLiteDB, SettingsNeedTheSettingsFile) {
  // Without the settings file the getter throws and does not create the file.
  EXPECT_THROW(GetSettingValue("point_num", "no_data", "information_terminal"), ESQLiteError);
  EXPECT_FALSE(platform::FileExists(GlobalVars().SettingsDB));
}

TEST_F(SQLiteDB, SyncUpdateRunsOnAPlainNameOfTheDatabaseFolder) {
  // A bare file name is resolved inside DatabasePath, here cash.db.
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO t VALUES (1, 'sync')", "cash.db"));
  EXPECT_EQ(Count(db_file, "SELECT COUNT(*) FROM t"), 1);

  EXPECT_FALSE(SyncUpdateDB("INSERT INTO t VALUES (2, 'x')", "fee.db"));
  EXPECT_NE(MainLog().find("[Err] SyncUpdateDB: Файл [" + GlobalVars().DatabasePath + "fee.db] не существует"),
            std::string::npos);

  EXPECT_FALSE(SyncUpdateDB("INSERT INTO nope VALUES (2)", "cash.db"));
  // The \\r\\n in the expected text is a literal backslash sequence written into the log line, not
  // a line break.
  EXPECT_NE(MainLog().find("[Err] SyncUpdateDB: Ошибка обработки запроса [INSERT INTO nope VALUES (2)]\\r\\n"
                           "[SQLIte error [SQL logic error (no such table: nope)] [1]]"),
            std::string::npos);

  const std::string junk = GlobalVars().DatabasePath + "junk.db";
  // A 2048-byte file that is not a database makes the call fail and is left exactly as written.
  std::ofstream(junk, std::ios::binary) << std::string(2048, 'j');
  EXPECT_FALSE(SyncUpdateDB("CREATE TABLE x (a)", "junk.db"));
  EXPECT_EQ(ReadFile(junk), std::string(2048, 'j'));
}

TEST_F(SQLiteDB, OneShotStatementsRefuseNamesOutsideTheDatabaseFolder) {
  // A database beside the folder, reachable by a path.
  const std::string outside = GlobalVars().UserDataPath + "cash.db";
  // Creates a real target outside the database folder, so a refused name cannot pass simply
  // because the file is missing.
  TSQLiteDB(outside, "", true).ExecSQL("CREATE TABLE t (a INTEGER, b VARCHAR(20))");
  const std::string before = ReadFile(outside);
  // The names are parent references with either slash, an absolute path, a subfolder, a bare ".."
  // and an empty name. Each must be refused by both calls with a logged message.
  for (const std::string& name : {std::string("../cash.db"), outside, std::string("Database/../../UserData/cash.db"),
                                  std::string("..\\cash.db"), std::string("sub/cash.db"), std::string(".."),
                                  std::string("")}) {
    SCOPED_TRACE(name);
    ForgetPageBudgets();  // each name's refusal is written at once, as after a start
    EXPECT_FALSE(SyncUpdateDB("INSERT INTO t VALUES (9, 'out')", name));
    EXPECT_FALSE(AsyncUpdateDB("INSERT INTO t VALUES (9, 'out')", name));
    EXPECT_NE(MainLog().find("SyncUpdateDB: Недопустимое имя файла [" + name + "]"), std::string::npos);
    EXPECT_NE(MainLog().find("AsyncUpdateDB: Недопустимое имя файла [" + name + "]"), std::string::npos);
  }
  // Joins any thread that might have started, so the file comparison below cannot race a late
  // write.
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(ReadFile(outside), before);
  EXPECT_EQ(Count(outside, "SELECT COUNT(*) FROM t"), 0);
}

TEST_F(SQLiteDB, AsyncUpdateRunsInOwnedThreadsAndLogsFailures) {
  // Seventeen queued statements write one file concurrently, so a long busy timeout lets them wait
  // for each other instead of failing.
  TGSQLiteConnection::SetDefaultBusyTimeout(10000);
  // A line waits for a thread at the pages' record as long as a loaded
  // machine needs.
  TPageBudgetSettings budget;
  budget.record_wait = std::chrono::minutes(2);
  SetPageBudgetSettings(budget);
  // The destructor restores the default budget even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { SetPageBudgetSettings(TPageBudgetSettings{}); }
  } restore;
  // True means the statement was queued, not that it succeeded. The failing insert below also
  // returns true, and its error appears only in the log.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(AsyncUpdateDB("INSERT INTO t VALUES (" + std::to_string(i) + ", 'a')", "cash.db"));
  EXPECT_TRUE(AsyncUpdateDB("INSERT INTO nope VALUES (1)", "cash.db"));
  // Refused while the queue runs: its line is kept while a running call's
  // thread is at the pages' record.
  EXPECT_FALSE(AsyncUpdateDB("INSERT INTO t VALUES (1, 'a')", "fee.db"));
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Count(db_file, "SELECT COUNT(*) FROM t"), 16);
  const std::string log = MainLog();
  EXPECT_NE(log.find("[Err] TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [INSERT INTO nope VALUES (1)] "
                     "[SQLIte error [SQL logic error (no such table: nope)] [1]]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Err] AsyncUpdateDB: Файл [" + GlobalVars().DatabasePath + "fee.db] не существует"),
            std::string::npos);
}

TEST_F(SQLiteDB, LibraryFormCountsErrorsLogsStatementsAndSerialisesCalls) {
  // The Library form counts each failure. It writes nothing to SQLErr.log, and with SetLogAllSQL
  // it logs every statement tagged with its method to the log named after the main one plus
  // "_SQL".
  TSQLiteDB db(db_file, "", false, false, TSQLiteDBForm::Library);
  db.SetLogAllSQL(true);
  EXPECT_FALSE(db.ExecSQL("INSERT INTO nope VALUES (1)"));
  EXPECT_FALSE(db.Select("SELECT * FROM nope"));
  EXPECT_EQ(db.ErrorCounter(), 2);
  EXPECT_EQ(LogText("SQLErr"), "");
  const std::string sql_log = LogText(TLog::GetInstance().LogName() + "_SQL");
  EXPECT_NE(sql_log.find("[SQL] [ExecSQL] INSERT INTO nope VALUES (1)"), std::string::npos) << sql_log;
  EXPECT_NE(sql_log.find("[SQL] [Select] SELECT * FROM nope"), std::string::npos);
  const std::string log = MainLog();
  const size_t err = log.find("[Err] TSQLiteDB.Select: ");
  ASSERT_NE(err, std::string::npos);
  // The search starts at the error, so the statement text must follow the Select error line.
  EXPECT_NE(log.find("[SQL] SELECT * FROM nope", err), std::string::npos);

  db.SetLogAllSQL(false);
  std::vector<std::thread> threads;
  // Four threads run 50 inserts each on one object. Exactly 200 rows and no errors show that the
  // calls do not interfere.
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&db, k] {
      for (int i = 0; i < 50; ++i) {
        db.ExecSQL("INSERT INTO t VALUES (" + std::to_string(k * 100 + i) + ", 'lib')");
        db.TableExist("t");
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(db.ErrorCounter(), 0);
  EXPECT_EQ(Count(db_file, "SELECT COUNT(*) FROM t"), 200);
}

}  // namespace
}  // namespace tp
