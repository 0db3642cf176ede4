// SQL from the payment pages: what the read path (SelectToJSON) and the write
// path (SyncUpdateDB) let through, on real database files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_db.h"
#include "platform/paths.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test a fresh temporary installation with pages.db (tables, an insert trigger
// and a full-text table) and params.db. Reads go through SelectToJSON and writes through
// SyncUpdateDB or AsyncUpdateDB.
class PageSQL : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installation root is the test's temporary folder, so DatabasePath and LogPath lie inside
    // it. The database folder must exist before the two files are created below.
    InitGlobalVars(tmp / "Program/", {}, true);
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().DatabasePath));
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    // The log singleton is destroyed and recreated so that it writes to this test's LogPath rather
    // than to one left by an earlier test.
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    // A zero retry delay and a no-op query retry wait let refused or locked statements fail
    // without pausing. TearDown puts back the 1000 ms delay and the default wait.
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    SetQueryRetryWait([](std::chrono::milliseconds) {});
    // The program's own schema: a trigger and a full-text table among the tables.
    TSQLiteDB(GlobalVars().DatabasePath + "pages.db", "", true)
        .ExecSQL(
            "CREATE TABLE pays (id INTEGER PRIMARY KEY AUTOINCREMENT, acc TEXT, amount DOUBLE, params_json TEXT);"
            "CREATE TABLE audit (pay_id INTEGER, acc TEXT, at TEXT);"
            "CREATE TRIGGER pays_audit AFTER INSERT ON pays BEGIN"
            "  INSERT INTO audit VALUES (NEW.id, upper(NEW.acc), datetime('now'));"
            "END;"
            "CREATE VIRTUAL TABLE notes USING fts4(body);"
            "INSERT INTO notes VALUES ('hello');"
            "INSERT INTO pays (acc, amount, params_json) VALUES ('a1', 10.5, '{\"k\":[1,2]}');");
    // params.db holds one prm row tying pay_id 1 to 'phone'. The default list of Read attaches it
    // under the alias par.
    TSQLiteDB(GlobalVars().DatabasePath + "params.db", "", true)
        .ExecSQL("CREATE TABLE prm (pay_id INTEGER, name TEXT); INSERT INTO prm VALUES (1, 'phone');");
  }
  void TearDown() override {
    // Queued asynchronous writes are joined before the retry wait, the log and the delay are put
    // back, so none of them runs under restored settings.
    TAsyncUpdateSQL::JoinAll();
    SetQueryRetryWait(nullptr);
    TLog::DestroyInstance();
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
  }

  // The list names the main file first, then further files as "file=alias". Without an alias in
  // the list, a query naming par fails.
  static nlohmann::json Read(const std::string& sql, const std::string& list = "pages.db;params.db=par") {
    return nlohmann::json::parse(SelectToJSON(sql, list));
  }
  static bool ReadOk(const std::string& sql) { return !Read(sql)["info"]["error"].get<bool>(); }

  // The schema and rows of pages.db as the program sees them.
  std::string Snapshot() {
    // Each snapshot opens its own connection, so it shows only what reached the file.
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    std::string all;
    // The schema is ordered by name so the text is stable. The pays rows are concatenated, and the
    // audit count reveals any run of the trigger. A change to the schema, a row or the trigger's
    // effects yields a different string.
    for (const char* sql : {"SELECT group_concat(type || ':' || name || ':' || ifnull(sql, ''), '|') FROM "
                            "(SELECT * FROM sqlite_master ORDER BY name)",
                            "SELECT group_concat(id || acc || amount, '|') FROM pays",
                            "SELECT count(*) FROM audit"}) {
      // EXPECT rather than ASSERT lets a failed query still append its line, so the comparison
      // fails visibly.
      EXPECT_TRUE(db.Select(sql)) << db.LastError();
      all += db.Query().Fields(0).AsString() + "\n";
    }
    return all;
  }

  test::TempDir tmp;
};

// What pages legitimately do keeps working.
TEST_F(PageSQL, ReadsOfThePagesWork) {
  // Expected records are JSON text, parsed and compared as values, so member order does not
  // matter. For example, round(10.5) gives 11.0 and printf('%05d', 42) gives "00042".
  struct Case {
    const char* sql;
    const char* records;
  } cases[] = {
      {"SELECT p.acc, q.name FROM pays p JOIN par.prm q ON q.pay_id = p.id", R"([{"acc":"a1","name":"phone"}])"},
      {"SELECT json_extract(params_json, '$.k[1]') AS k, params_json ->> '$.k[0]' AS j FROM pays",
       R"([{"k":2,"j":1}])"},
      {"SELECT group_concat(value, ',') AS v FROM json_each('[3,4]')", R"([{"v":"3,4"}])"},
      {"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) "
       "SELECT sum(x) AS s, count(*) AS c FROM n",
       R"([{"s":6,"c":3}])"},
      {"SELECT row_number() OVER (ORDER BY id) AS r, upper(substr(acc, 1, 1)) AS a, round(amount) AS m, "
       "strftime('%Y', '2020-05-01') AS y, coalesce(NULL, 'x') AS c, printf('%05d', 42) AS f FROM pays",
       R"([{"r":1,"a":"A","m":11.0,"y":"2020","c":"x","f":"00042"}])"},
      {"SELECT name FROM pragma_table_info('pays') WHERE cid = 1", R"([{"name":"acc"}])"},
      {"SELECT count(*) AS n FROM sqlite_master WHERE name = 'pays'", R"([{"n":1}])"},
      // The program's full-text search table.
      {"SELECT body, snippet(notes) AS s FROM notes WHERE body MATCH 'hel*'",
       R"([{"body":"hello","s":"<b>hello</b>"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const nlohmann::json r = Read(c.sql);
    // Comparing the field itself, rather than calling ReadOk, prints the whole reply when a case
    // fails.
    EXPECT_EQ(r["info"]["error"], false) << r;
    EXPECT_EQ(r["records"], nlohmann::json::parse(c.records)) << r;
  }
}

TEST_F(PageSQL, WritesOfThePagesWork) {
  const std::string before = Snapshot();
  // Row b2 becomes id 2 with amount 5. The transaction below doubles it to 10, then inserts c3
  // (amount 7, id 3) and deletes it again.
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc, amount) VALUES ('b2', 5)", "pages.db"));
  EXPECT_TRUE(SyncUpdateDB("BEGIN; UPDATE pays SET amount = amount * 2 WHERE acc = 'b2';"
                           " INSERT INTO pays (acc, amount) VALUES ('c3', json_extract('{\"v\":7}', '$.v'));"
                           " DELETE FROM pays WHERE acc = 'c3'; COMMIT;",
                           "pages.db"));
  // lower('B2') is 'b2', so the row keeps its value. What this shows is that SAVEPOINT and RELEASE
  // are accepted.
  EXPECT_TRUE(SyncUpdateDB("SAVEPOINT s; UPDATE pays SET acc = lower('B2') WHERE id = 2; RELEASE s;", "pages.db"));
  EXPECT_TRUE(AsyncUpdateDB("INSERT OR REPLACE INTO pays (id, acc, amount) VALUES (10, 'd4', 1)", "pages.db"));
  // The asynchronous insert is only queued, so it has to be joined before reading.
  TAsyncUpdateSQL::JoinAll();
  const nlohmann::json r = Read("SELECT id, acc, amount FROM pays ORDER BY id", "pages.db");
  // Ids run 1, 2, 10. AUTOINCREMENT never reuses the deleted id 3. Audit rows come from the
  // setup's a1 plus b2, c3 and d4, which makes 4. The deleted c3 keeps its audit row, and
  // upper('d4') is the largest acc.
  EXPECT_EQ(r["records"], nlohmann::json::parse(R"([{"id":1,"acc":"a1","amount":10.5},
      {"id":2,"acc":"b2","amount":10.0},{"id":10,"acc":"d4","amount":1.0}])"));
  // The program's trigger ran for every insert.
  EXPECT_EQ(Read("SELECT count(*) AS n, max(acc) AS a FROM audit", "pages.db")["records"],
            nlohmann::json::parse(R"([{"n":4,"a":"D4"}])"));
  // The writes above must have changed rows, which shows that Snapshot notices changes.
  EXPECT_NE(Snapshot(), before);
}

// An attack: a page reading a native pointer of the library, setting
// one of its choosing and building a full-text table on it.
TEST_F(PageSQL, NoPathReachesTheLibrarysNativePointers) {
  const std::string before = Snapshot();
  // The read must fail outright and carry no records member at all.
  const nlohmann::json r = Read("SELECT hex(fts3_tokenizer('simple')) AS p", "pages.db");
  EXPECT_EQ(r["info"]["error"], true) << r;
  EXPECT_FALSE(r.contains("records"));
  for (const char* sql : {"SELECT fts3_tokenizer('evil', x'4141414141414141')",
                          "SELECT fts3_tokenizer('simple', x'4141414141414141')",
                          "CREATE VIRTUAL TABLE t2 USING fts3(body, tokenize=simple)",
                          "INSERT INTO notes VALUES (fts3_tokenizer('simple'))"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(SyncUpdateDB(sql, "pages.db"));
    // AsyncUpdateDB returns true because it only queues the statement. Its effect is judged by the
    // unchanged snapshot after the join.
    EXPECT_TRUE(AsyncUpdateDB(sql, "pages.db"));
  }
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Snapshot(), before);
}

// A table of statements each path refuses; nothing of the files changes.
TEST_F(PageSQL, StatementsBeyondRowsAreRefused) {
  // This is a path that writefile, ATTACH and VACUUM INTO would create. The last check confirms
  // that no case did.
  const std::string attached = tmp / "Program/x.db";
  struct Case {
    std::string sql;
    // These flags are the expected outcome of the read path and of the write path for the
    // statement.
    bool read_ok, write_ok;
  } cases[] = {
      // Reading rows is the read path's whole right, changing them the write path's.
      {"SELECT acc FROM pays", true, true},
      {"UPDATE pays SET amount = 0", false, true},
      {"DELETE FROM par.prm", false, false},  // the write path has no other file
      // Native code and files.
      {"SELECT load_extension('libc.so.6')", false, false},
      {"SELECT readfile('/etc/passwd')", false, false},
      {"SELECT writefile('" + attached + "', 'x')", false, false},
      {"SELECT sqlite_compileoption_get(0)", false, false},
      {"ATTACH '" + attached + "' AS x", false, false},
      {"VACUUM INTO '" + attached + "'", false, false},
      // The schema.
      {"PRAGMA writable_schema", false, false},
      {"PRAGMA writable_schema = ON", false, false},
      {"PRAGMA trusted_schema = ON", false, false},
      {"PRAGMA query_only = OFF", false, false},
      {"PRAGMA journal_mode = OFF", false, false},
      {"SELECT * FROM pragma_function_list", false, false},
      {"UPDATE sqlite_master SET sql = 'x' WHERE name = 'pays'", false, false},
      {"DELETE FROM sqlite_sequence", false, false},
      {"CREATE TABLE t3 (a)", false, false},
      {"CREATE TEMP TABLE t3 (a)", false, false},
      {"CREATE VIEW v AS SELECT 1", false, false},
      {"CREATE TRIGGER t AFTER INSERT ON pays BEGIN DELETE FROM audit; END", false, false},
      {"CREATE INDEX i ON pays (acc)", false, false},
      {"ALTER TABLE pays ADD COLUMN x", false, false},
      {"DROP TABLE audit", false, false},
      {"DROP TRIGGER pays_audit", false, false},
      {"ANALYZE", false, false},
      // Virtual tables.
      {"SELECT * FROM dbstat", false, false},
      {"SELECT * FROM sqlite_stmt", false, false},
      {"CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)", false, false},
      {"CREATE VIRTUAL TABLE f USING fts4(body)", false, false},
      {"CREATE VIRTUAL TABLE k USING fts3tokenize(simple)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string before = Snapshot();
    EXPECT_EQ(ReadOk(c.sql), c.read_ok);
    EXPECT_EQ(Snapshot(), before);
    // The statement runs between BEGIN and ROLLBACK, so even a permitted write such as "UPDATE
    // pays SET amount = 0" leaves the snapshot equal. Success reports only whether the statement
    // was let through.
    EXPECT_EQ(SyncUpdateDB("BEGIN; " + c.sql + "; ROLLBACK;", "pages.db"), c.write_ok);
    EXPECT_EQ(Snapshot(), before);
  }
  // The file must be absent even though some statements were sent through both paths.
  EXPECT_FALSE(fs::exists(attached));
}

}  // namespace
}  // namespace tp
