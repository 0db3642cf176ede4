// SQL from the payment pages: what the read path (SelectToJSON) and the write
// path (SyncUpdateDB, AsyncUpdateDB) let through, within what time and size,
// on real database files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_db.h"
#include "../src/page_sql.h"
#include "hang_guard.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/paths.h"
#include "sanitized.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

class PageSQL : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalVars(tmp / "Program/", {}, true);
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().DatabasePath));
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    SetQueryRetryWait([](std::chrono::milliseconds) {});
    // Calls here run back to back, some long on purpose (past the budget) and
    // others long on a loaded machine: the page's share of the main thread is
    // off but where tested (PageCallShare).
    SetPageCallShare(false);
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
    TSQLiteDB(GlobalVars().DatabasePath + "params.db", "", true)
        .ExecSQL("CREATE TABLE prm (pay_id INTEGER, name TEXT); INSERT INTO prm VALUES (1, 'phone');");
  }
  void TearDown() override {
    TAsyncUpdateSQL::JoinAll();
    SetQueryRetryWait(nullptr);
    TLog::DestroyInstance();
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
    SetPageCallShare(true);
  }

  static nlohmann::json Read(const std::string& sql, const std::string& list = "pages.db;params.db=par") {
    return nlohmann::json::parse(SelectToJSON(sql, list));
  }
  static bool ReadOk(const std::string& sql) { return !Read(sql)["info"]["error"].get<bool>(); }

  // Each expression gives a page what the program's connection gives: value
  // type and bytes, or an error (with the library's message when asked).
  template <std::size_t N>
  void ExpectAnswersAsTheLibrary(const char* const (&cases)[N], bool same_message) {
    TSQLiteDB program(GlobalVars().DatabasePath + "pages.db");
    for (const char* expr : cases) {
      SCOPED_TRACE(expr);
      const std::string sql =
          std::string("SELECT typeof(v) || ':' || ifnull(hex(v), 'null') AS r FROM (SELECT ") + expr + " AS v)";
      const bool own_ok = program.Select(sql);
      const nlohmann::json page = Read(sql, "pages.db");
      ASSERT_EQ(page["info"]["error"], !own_ok) << page["info"] << " / " << program.LastError();
      if (own_ok) {
        EXPECT_EQ(page["records"][0]["r"], program.Query().Fields(0).AsString());
      } else if (same_message) {
        const std::string own = program.LastError();
        const std::string msg = own.substr(own.find('(') + 1, own.find(')') - own.find('(') - 1);
        EXPECT_NE(page["info"]["msg"].get<std::string>().find(msg), std::string::npos) << page["info"] << own;
      }
    }
  }

  // The schema and rows of pages.db as the program sees them.
  std::string Snapshot() {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    std::string all;
    for (const char* sql : {"SELECT group_concat(type || ':' || name || ':' || ifnull(sql, ''), '|') FROM "
                            "(SELECT * FROM sqlite_master ORDER BY name)",
                            "SELECT group_concat(id || acc || amount, '|') FROM pays",
                            "SELECT count(*) FROM audit"}) {
      EXPECT_TRUE(db.Select(sql)) << db.LastError();
      all += db.Query().Fields(0).AsString() + "\n";
    }
    return all;
  }

  test::TempDir tmp;
};

// What pages legitimately do keeps working.
TEST_F(PageSQL, ReadsOfThePagesWork) {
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
    EXPECT_EQ(r["info"]["error"], false) << r;
    EXPECT_EQ(r["records"], nlohmann::json::parse(c.records)) << r;
  }
}

TEST_F(PageSQL, WritesOfThePagesWork) {
  const std::string before = Snapshot();
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc, amount) VALUES ('b2', 5)", "pages.db"));
  EXPECT_TRUE(SyncUpdateDB("BEGIN; UPDATE pays SET amount = amount * 2 WHERE acc = 'b2';"
                           " INSERT INTO pays (acc, amount) VALUES ('c3', json_extract('{\"v\":7}', '$.v'));"
                           " DELETE FROM pays WHERE acc = 'c3'; COMMIT;",
                           "pages.db"));
  EXPECT_TRUE(SyncUpdateDB("SAVEPOINT s; UPDATE pays SET acc = lower('B2') WHERE id = 2; RELEASE s;", "pages.db"));
  EXPECT_TRUE(AsyncUpdateDB("INSERT OR REPLACE INTO pays (id, acc, amount) VALUES (10, 'd4', 1)", "pages.db"));
  TAsyncUpdateSQL::JoinAll();
  const nlohmann::json r = Read("SELECT id, acc, amount FROM pays ORDER BY id", "pages.db");
  EXPECT_EQ(r["records"], nlohmann::json::parse(R"([{"id":1,"acc":"a1","amount":10.5},
      {"id":2,"acc":"b2","amount":10.0},{"id":10,"acc":"d4","amount":1.0}])"));
  // The program's trigger ran for every insert.
  EXPECT_EQ(Read("SELECT count(*) AS n, max(acc) AS a FROM audit", "pages.db")["records"],
            nlohmann::json::parse(R"([{"n":4,"a":"D4"}])"));
  EXPECT_NE(Snapshot(), before);
}

// An attack: a page reading a native pointer of the library, setting
// one of its choosing and building a full-text table on it.
TEST_F(PageSQL, NoPathReachesTheLibrarysNativePointers) {
  const std::string before = Snapshot();
  const nlohmann::json r = Read("SELECT hex(fts3_tokenizer('simple')) AS p", "pages.db");
  EXPECT_EQ(r["info"]["error"], true) << r;
  EXPECT_FALSE(r.contains("records"));
  for (const char* sql : {"SELECT fts3_tokenizer('evil', x'4141414141414141')",
                          "SELECT fts3_tokenizer('simple', x'4141414141414141')",
                          "CREATE VIRTUAL TABLE t2 USING fts3(body, tokenize=simple)",
                          "INSERT INTO notes VALUES (fts3_tokenizer('simple'))"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(SyncUpdateDB(sql, "pages.db"));
    EXPECT_TRUE(AsyncUpdateDB(sql, "pages.db"));
  }
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Snapshot(), before);
}

// A table of statements each path refuses; nothing of the files changes.
TEST_F(PageSQL, StatementsBeyondRowsAreRefused) {
  const std::string attached = tmp / "Program/x.db";
  struct Case {
    std::string sql;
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
    EXPECT_EQ(SyncUpdateDB("BEGIN; " + c.sql + "; ROLLBACK;", "pages.db"), c.write_ok);
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_FALSE(fs::exists(attached));
}

// The library's functions that search a text in another (instr, LIKE, GLOB,
// trim with a set, replace) answer a page as they answer the program's
// connection, value type and bytes alike, errors too.
TEST_F(PageSQL, SearchFunctionsAnswerAsOnTheProgramsConnection) {
  const char* const cases[] = {
      // instr: characters of texts, bytes of blobs, a text and a blob as texts
      "instr('hello world', 'o')", "instr('héllo wörld', 'ö')", "instr('héllo', '')", "instr('', 'a')",
      "instr('', '')", "instr(NULL, 'a')", "instr('a', NULL)", "instr(x'00410042', x'42')",
      "instr(x'c3a9c3a9', x'a9')", "instr('éé', x'a9')", "instr(x'a9c3a9', x'a9')", "instr('é' || x'a9', x'a9')",
      "instr(12345, 34)", "instr(1.5, '.')", "instr('abc' || char(0) || 'def', 'd')", "instr('aaaaab', 'aab')",
      "instr(x'', x'41')", "instr('ab', 'abc')", "instr('жжёж', 'ёж')",
      // the NOCASE and RTRIM collations: the order of texts, embedded zeros, lengths
      "'abc' = 'ABC' COLLATE NOCASE", "'abc' < 'ABD' COLLATE NOCASE", "'abd' > 'ABC' COLLATE NOCASE",
      "'ab' < 'ABC' COLLATE NOCASE", "'Ä' = 'ä' COLLATE NOCASE", "'[' < 'a' COLLATE NOCASE", "'_' > 'A' COLLATE NOCASE",
      "('a' || char(0) || 'b') = ('A' || char(0) || 'c') COLLATE NOCASE",
      "('a' || char(0)) < ('A' || char(0) || 'x') COLLATE NOCASE", "'' = '' COLLATE NOCASE",
      "(SELECT group_concat(v, ',') FROM (SELECT v FROM (SELECT 'b' AS v UNION ALL SELECT 'A' UNION ALL SELECT 'a' "
      "UNION ALL SELECT 'B' UNION ALL SELECT '_') ORDER BY v COLLATE NOCASE, v))",
      "'abc  ' = 'abc' COLLATE RTRIM", "'abc ' < 'abd' COLLATE RTRIM", "'ab' < 'ab  c' COLLATE RTRIM",
      "'   ' = '' COLLATE RTRIM", "'a ' || char(9) > 'a' COLLATE RTRIM", "x'2020' = x'' COLLATE RTRIM",
      // replace
      "replace('abcabc', 'b', 'XY')", "replace('aaaa', 'aa', 'b')", "replace('aaa', 'aa', 'b')",
      "replace('abc', '', 'x')", "replace(123, '', 'x')", "replace(123, 2, 9)", "replace('abc', NULL, 'x')",
      "replace(NULL, 'a', 'b')", "replace('abc', 'b', NULL)", "replace('a' || char(0) || 'b', char(0) || 'a', '-')",
      "replace('a' || char(0) || 'b', 'a' || char(0), '-')", "replace(x'414243', x'42', 'z')",
      "replace('ééé', x'a9', 'e')", "replace('abc', 'abc', '')", "replace('abc', 'abcd', 'x')",
      "replace(1.25, '.', ',')",
      // like, with and without escapes
      "'abc' LIKE 'a%'", "'ABC' LIKE 'a_c'", "'abc' LIKE 'a\\%' ESCAPE '\\'", "'a%' LIKE 'a\\%' ESCAPE '\\'",
      "'a_c' LIKE 'a!_c' ESCAPE '!'", "'abc' LIKE 'a!_c' ESCAPE '!'", "'a%b' LIKE 'a%%b' ESCAPE '%'",
      "'axb' LIKE 'a%%b' ESCAPE '%'", "'a_b' LIKE 'a__b' ESCAPE '_'", "'axb' LIKE 'a__b' ESCAPE '_'",
      "'abc' LIKE 'abc\\' ESCAPE '\\'", "'abc' LIKE '%\\' ESCAPE '\\'", "'ÄBC' LIKE 'äbc'", "'éa' LIKE '_a'",
      "'éa' LIKE 'é%'", "'xyz' LIKE '%y%'", "'' LIKE ''", "'' LIKE '%'", "'a' LIKE ''", "'abc' LIKE 'a' ESCAPE 'ab'",
      "'abc' LIKE 'a' ESCAPE ''", "'abc' LIKE 'a%' ESCAPE NULL", "NULL LIKE 'a'", "'a' LIKE NULL", "like('a%', 'abc')",
      "like('a!%', 'a%', '!')", "'ab' LIKE 'a' || char(0) || 'x'", "'a' LIKE 'a' || char(0) || 'x'",
      "x'ff41' LIKE x'fe41'", "x'80' LIKE x'c0'", "'a' || x'ff' LIKE 'a' || x'fe'",
      "'a' || x'80' LIKE 'a' || x'c0'", "NULL LIKE x'41'", "x'41' LIKE NULL", "'A' GLOB x'41'", "'aXb' LIKE '%x%'", "'aé' LIKE '%É'", "'ééé' LIKE '%é'",
      "'mississippi' LIKE '%iss%ppi'", "'mississippi' LIKE '%iss%ssp_'", "'abc' LIKE '%%_%'", "'ab' LIKE '%_%_%_%'",
      "'a_b' LIKE 'aé_b' ESCAPE 'é'", "'aéb' LIKE 'a%é' ESCAPE 'é'", "'a%b' LIKE '%é%%' ESCAPE 'é'", "12 LIKE 1 || '%'",
      "'[a]' LIKE '[a]'", "'aBc' NOT LIKE 'ab_'",
      // glob
      "'abc' GLOB 'a*'", "'abc' GLOB 'A*'", "'abc' GLOB 'a?c'", "'abc' GLOB '[a-c]bc'", "'dbc' GLOB '[a-c]bc'",
      "'dbc' GLOB '[^a-c]bc'", "']x' GLOB '[]]x'", "'-x' GLOB '[a-]x'", "'bx' GLOB '[a-]x'", "'-' GLOB '[-a]'",
      "'b' GLOB '[^]a]'", "']' GLOB '[^]a]'", "'abc' GLOB 'a[bc'", "'abc' GLOB '*[c]'", "'abc' GLOB '*['",
      "'é' GLOB '[à-ê]'", "'x]' GLOB '*]'", "'a-z' GLOB 'a[-]z'", "'abc' GLOB '*?*?*?'", "'ab' GLOB '*?*?*?'",
      "'[' GLOB '[[]'", "'zz' GLOB '[z-a]z'", "'b' GLOB '[a-c-e]'", "'d' GLOB '[a-c-e]'", "'-' GLOB '[a-c-e]'",
      "'^' GLOB '[]^]'", "glob('*b?', 'aabc')", "'' GLOB '*'", "'' GLOB '?'", "'a' GLOB '[a'",
      "'ab' GLOB '*' || char(0) || 'x'", "'a\\b' GLOB 'a\\*'",
      // trim with a set
      "trim('xxhixx', 'x')", "ltrim('xxhixx', 'x')", "rtrim('xxhixx', 'x')", "trim('éahé', 'é')",
      "trim('abcba', 'ba')", "trim('hi', '')", "trim(123, '1')", "trim(NULL, 'a')", "trim('a', NULL)",
      "trim(x'c3a9c3', x'c3')", "rtrim(x'c3a9c3', x'a9c3')", "trim('aaa', 'aa')", "trim('ab', 'b' || char(0) || 'a')",
      "trim('  a  ')", "ltrim(x'c3a9a9', x'c3a9' || x'c3')", "ltrim(x'c3a9a9', x'c3' || x'c3a9')",
      "rtrim('abé', x'a9' || 'é')", "trim(' x ' || char(0) || ' ', ' ')",
  };
  ExpectAnswersAsTheLibrary(cases, true);
  // The schema's triggers may call them: the program's trigger runs on a page's write.
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc) VALUES (replace(trim('-x7-', '-'), 'x', 'y'))", "pages.db"));
  EXPECT_EQ(Read("SELECT acc FROM audit WHERE instr(acc, 'Y7') = 1 AND acc LIKE 'y%' AND acc GLOB 'Y[0-9]'",
                 "pages.db")["records"],
            nlohmann::json::parse(R"([{"acc":"Y7"}])"));
}

// printf and format, ordinary formats with and without "*", answer as the
// library's own on the program's connection (text, type and errors).
TEST_F(PageSQL, PrintfAnswersAsTheLibrarysOwn) {
  const char* const cases[] = {
      "printf('%d', 42)", "printf('%5d|%-5d|%05d|%+d', 42, 42, 42, 42)", "printf('%d', 2.9)", "printf('%d', '12ab')",
      "printf('%lld', 9223372036854775807)", "printf('%i|%u', -3, -3)", "printf('%,d', 1234567)",
      "printf('%s', 'abc')", "printf('%5s|%-5s|', 'ab', 'ab')", "printf('%.2s', 'абв')", "printf('%s', 1.5)",
      "printf('%s', x'4142')", "printf('%s', NULL)", "printf('%s %s', 'one')", "printf('%z', 'z')",
      "printf('%q', 'it''s')", "printf('%Q', 'it''s')", "printf('%Q', NULL)", "printf('%w', 'a\"b')",
      "printf('%f', 3.14159)", "printf('%.2f', 2.675)", "printf('%10.3f|', -1.5)", "printf('%e|%E', 12345.678, 0.5)",
      "printf('%g|%G', 0.0001, 1e20)", "printf('%!.20g', 0.1)", "printf('%x|%X|%o|%#x', 255, 255, 8, 255)",
      "printf('%c', 'hello')", "printf('%.3c', 'é')", "printf('%5c|%-3c|', 'a', 'b')", "printf('%.0c', 'x')",
      "printf('100%%')", "printf('%5%')", "printf('abc%')", "printf('%y%d', 1)", "printf('%d%n%d', 1, 2)",
      "printf('%r', 3)", "printf('%p', 255)", "printf(NULL)", "printf()", "printf(5)", "printf('%d', x'41')",
      // widths and precisions from the arguments
      "printf('%*d', 6, 42)", "printf('%-*d|', 6, 42)", "printf('%*d|', -6, 42)", "printf('%.*f', 3, 1.23456)",
      "printf('%*.*s|', 8, 2, 'abcdef')", "printf('%.*s', -2, 'abc')", "printf('%.*c', 4, 'é')",
      "printf('%*c|', '3', 'x')", "printf('%*d', 4294967302, 1)", "printf('%.*s', NULL, 'abc')",
      "printf('%.1000c', 'x')", "printf('%1000s', '')",
      // the other name
      "format('%d-%s', 7, 'x')", "format('%.*c', 3, 'é')", "format('%Q', 'a''b')", "format()",
  };
  ExpectAnswersAsTheLibrary(cases, false);
  // Within a write, and from the schema's trigger.
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc) VALUES (printf('%.*c%03d', 2, 'p', 7))", "pages.db"));
  EXPECT_EQ(Read("SELECT acc FROM audit WHERE acc = format('%s', 'PP007')", "pages.db")["records"],
            nlohmann::json::parse(R"([{"acc":"PP007"}])"));
}

// The end of an error message, past the statement it quotes.
std::string Tail(const std::string& msg) { return msg.substr(msg.size() - std::min<std::size_t>(msg.size(), 120)); }

// Peak resident memory of the process since the last SqlResetPeakMemory, in
// bytes; 0 where the kernel does not keep it.
void SqlResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::int64_t SqlPeakMemory() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}
std::int64_t SqlResidentMemory() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// ---- the budget of a page's call

// The sanitized build runs the library's and our functions several times slower.
#ifdef TP_TEST_SANITIZED
constexpr int kSqlSlow = 6;
#else
constexpr int kSqlSlow = 1;
#endif

// The limit of a call stopped at its budget of `budget_s`: on an idle machine
// it answers within two budgets (the figures printed); a machine loaded with
// three times its cores of busy loops added up to 1.6 s to that. The limit
// adds what such a load may, so only a statement that runs on well past its
// budget fails it (one that runs to its end fails on its answer).
double StoppedWithin(double budget_s) { return 2 * budget_s + 4.0 * kSqlSlow; }

constexpr char kSqlEndless[] = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

std::string LogOf(const std::string& name) {
  std::string all;
  if (!fs::exists(GlobalVars().LogPath)) return all;
  for (const auto& e : fs::recursive_directory_iterator(GlobalVars().LogPath)) {
    if (e.path().filename() != name + ".log") continue;
    std::ifstream f(e.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return all;
}

std::size_t SqlOccurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Refusals the main log tells of in lines holding `part`: each line one,
// and the ones not written that it counts (those held at the last line are
// written a second later, at the next page line).
std::size_t Refusals(const std::string& part) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  PageLog("after the refusals", lmInfo);
  const std::string log = LogOf(TLog::GetInstance().LogName());
  std::size_t n = 0;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find("\r\n", start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 2;
    if (line.find(part) == std::string::npos) continue;
    ++n;
    const std::size_t more = line.rfind(" more like it not written)");
    const std::size_t open = line.rfind(" (", more);
    if (more != std::string::npos && open != std::string::npos) n += std::stoul(line.substr(open + 2, more - open - 2));
  }
  return n;
}

// Lines of the text holding both parts.
std::size_t LinesWith(const std::string& text, const std::string& a, const std::string& b) {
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

// The process's threads but the page workers' spawner and reaper, which
// last as long as the process once started.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "page-spawner" && name != "page-reaper") ++n;
  }
  return n;
}

// Seconds since `start`.
double SqlSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A full-text table takes its commands ('rebuild', 'optimize', 'merge=',
// 'delete-all' ...) as an insert into its own hidden column, and runs them
// within one step of the statement: a page's insert naming that column is
// refused as it is prepared, on both paths ('delete-all' would empty the
// table). Rows of the table stay the page's to write.
TEST_F(PageSQL, AFullTextTablesCommandsAreRefusedToPages) {
  const std::string before = Snapshot();
  const char* const commands[] = {
      "INSERT INTO notes(notes) VALUES('delete-all')",
      "INSERT INTO main.notes (notes) VALUES ('delete-all')",
      "INSERT INTO [notes] ([NOTES]) VALUES ('delete-all')",
      "INSERT INTO \"notes\" (body, \"Notes\") VALUES (NULL, 'delete-all')",
      "INSERT INTO `notes` (`notes`, docid) VALUES ('delete-all', NULL)",
      "REPLACE INTO notes (notes) VALUES ('delete-all')",
      "INSERT OR IGNORE INTO notes (notes) SELECT 'delete-all'",
      "WITH c(v) AS (SELECT 'delete-all') INSERT INTO notes (notes) SELECT v FROM c",
      "INSERT INTO notes /* body */ ( -- ) \n notes) VALUES ('delete-all')",
      "INSERT INTO notes(notes) VALUES('rebuild')",
      "INSERT INTO notes(notes) VALUES('optimize')",
      "INSERT INTO notes(notes) VALUES('merge=1,2')",
      "INSERT INTO notes(notes) VALUES('automerge=8')",
      "INSERT INTO notes(notes) VALUES('integrity-check')",
      "INSERT INTO notes('notes') VALUES('delete-all')",
      "INSERT INTO 'notes'('notes') VALUES('delete-all')",
      "INSERT INTO notes(body, 'NOTES') VALUES(NULL, 'delete-all')",
  };
  for (const char* sql : commands) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(SyncUpdateDB(sql, "pages.db"));
    EXPECT_TRUE(AsyncUpdateDB(sql, "pages.db"));
    TAsyncUpdateSQL::JoinAll();
    EXPECT_EQ(Read("SELECT count(*) AS n FROM notes", "pages.db")["records"][0]["n"], 1);
  }
  EXPECT_EQ(Snapshot(), before);
  // Each refused as a command, on both paths.
  EXPECT_GE(
      SqlOccurrences(LogOf(TLog::GetInstance().LogName()), "commands of the full-text table [notes] are not a page's"),
      2 * std::size(commands));
  // The table's rows, and other tables' columns of any name, as before.
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO notes (body) VALUES ('page row'); INSERT INTO notes VALUES ('second');"
                           " UPDATE notes SET body = 'changed' WHERE body MATCH 'second';"
                           " DELETE FROM notes WHERE body MATCH 'hello'",
                           "pages.db"));
  EXPECT_EQ(Read("SELECT group_concat(body, ',') AS b FROM (SELECT body FROM notes ORDER BY docid)",
                 "pages.db")["records"][0]["b"],
            "page row,changed");
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO audit (pay_id, acc) VALUES (1, 'notes')", "pages.db"));
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc) VALUES ('into notes (notes)')", "pages.db"));
}

// Page calls with a budget of `BudgetMs`, the program's own limits as they were.
template <int BudgetMs>
class PageSQLWithBudget : public PageSQL {
 protected:
  static constexpr int kBudgetMs = BudgetMs;
  void SetUp() override {
    PageSQL::SetUp();
    SetPageTimeBudget(kBudgetMs);
  }
  void TearDown() override {
    PageSQL::TearDown();
    SetPageTimeBudget(kPageTimeBudgetMs);
    TGSQLiteConnection::SetDefaultBusyTimeout(60000);
  }
};

class PageSQLBudget : public PageSQLWithBudget<300> {
 protected:
  static std::string MainLog() { return LogOf(TLog::GetInstance().LogName()); }
  // The program's own write on pages.db, waiting at most `busy_ms` for a lock.
  static bool ProgramWrites(const std::string& acc, int busy_ms) {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    db.Connect().DBCDriver().BusyTimeout(db.Connect().DBConn(), busy_ms);  // 0: no wait at all
    db.SetRetryDelay(std::chrono::milliseconds(0));
    return db.ExecSQL("INSERT INTO pays (acc, amount) VALUES (?, 1)", {acc});
  }
  static int Rows(const std::string& acc) {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    EXPECT_TRUE(db.Select("SELECT count(*) FROM pays WHERE acc = ?", {acc}));
    return db.Query().Fields(0).AsInteger();
  }
};

// A statement that never ends, and a wait for a lock the program holds, end
// at the budget on both paths, with an error the page sees; nothing is tried
// again past the budget, and the database is as it was.
TEST_F(PageSQLBudget, StatementsPastTheBudgetAreStoppedWithAnError) {
  const std::string before = Snapshot();
  test::THangGuard guard("a page's statement past its budget", std::chrono::seconds(90));
  const std::string stopped = "stopped: longer than " + std::to_string(kBudgetMs) + " ms";
  TGConnection program;
  program.SetDatabase(GlobalVars().DatabasePath + "params.db");
  program.Connect();
  program.ExecSQL("BEGIN EXCLUSIVE; INSERT INTO prm VALUES (2, 'held');");
  struct Case {
    std::string sql, list;
  } cases[] = {
      {kSqlEndless, "pages.db"},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c ORDER BY x DESC LIMIT 1",
       "pages.db"},
      {"SELECT count(*) FROM pays, pays, pays, pays, pays, (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
       "FROM c) SELECT x FROM c)",
       "pages.db"},
      // The program holds the file's lock (busy time-out 60 s).
      {"SELECT name FROM prm", "params.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto start = std::chrono::steady_clock::now();
    const nlohmann::json r = Read(c.sql, c.list);
    EXPECT_LT(SqlSince(start), 30.0);
    EXPECT_EQ(r["info"]["error"], true) << r;
    EXPECT_FALSE(r.contains("records")) << r;
    EXPECT_NE(r["info"]["msg"].get<std::string>().find(stopped), std::string::npos) << r;

    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SyncUpdateDB(c.sql, c.list));
    EXPECT_LT(SqlSince(start), 30.0);
  }
  program.ExecSQL("ROLLBACK;");
  EXPECT_EQ(Snapshot(), before);
  const std::string log = MainLog();
  EXPECT_EQ(LinesWith(log, "SyncUpdateDB: Ошибка обработки запроса [", stopped), std::size(cases)) << log;
  EXPECT_EQ(log.find("повторная попытка"), std::string::npos) << log;
  // The next call has a budget of its own: nothing of the stopped ones
  // stops it. A budget that only catches a hang: a loaded machine took over
  // 300 ms for this insert.
  SetPageTimeBudget(60000);
  EXPECT_EQ(Read("SELECT acc FROM pays", "pages.db")["records"], nlohmann::json::parse(R"([{"acc":"a1"}])"));
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc) VALUES ('after')", "pages.db"));
}

// Attaching a database of the page's list waits for its lock within the
// page's budget, not the program's long wait.
TEST_F(PageSQLBudget, AttachingALockedDatabaseEndsAtTheBudget) {
  test::THangGuard guard("a page's list with a locked database", std::chrono::seconds(120));
  TGConnection program;
  program.SetDatabase(GlobalVars().DatabasePath + "params.db");
  program.Connect();
  program.ExecSQL("BEGIN EXCLUSIVE; INSERT INTO prm VALUES (2, 'held');");
  const auto start = std::chrono::steady_clock::now();
  const nlohmann::json r = Read("SELECT 1 AS one", "pages.db;params.db=par");
  EXPECT_LT(SqlSince(start), 30.0);
  EXPECT_EQ(r["info"]["error"], true) << r["info"];
  // The worker's own wait ends with the budget: its answer naming the file,
  // or the budget's error where the worker was ended first.
  const std::string msg = r["info"]["msg"].get<std::string>();
  EXPECT_TRUE(msg.find("attaching database [params.db]") != std::string::npos ||
              msg.find("stopped: longer than " + std::to_string(kBudgetMs) + " ms") != std::string::npos)
      << r["info"];
  program.ExecSQL("ROLLBACK;");
  EXPECT_EQ(Read("SELECT name FROM par.prm", "pages.db;params.db=par")["records"],
            nlohmann::json::parse(R"([{"name":"phone"}])"));
}

// A script of many short statements, each under the steps between two looks
// at the budget, ends at the budget too: the time is checked as each
// statement is prepared. (A read answers its first statement only.)
TEST_F(PageSQLBudget, AScriptOfShortStatementsEndsAtTheBudget) {
  test::THangGuard guard("a script of short page statements", std::chrono::seconds(120));
  const std::string stopped = "stopped: longer than " + std::to_string(kBudgetMs) + " ms";
  std::string script;
  for (int i = 0; i < 300; ++i) script += "SELECT length(hex(randomblob(2000000))) + " + std::to_string(i) + ";";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SyncUpdateDB(script, "pages.db"));
  EXPECT_LT(SqlSince(start), StoppedWithin(kBudgetMs / 1000.0));
  EXPECT_EQ(LinesWith(MainLog(), "SyncUpdateDB: Ошибка обработки запроса [", stopped), 1u);
}

// Functions that run long within one step of a statement, on values within
// the length limit, repeated over a few rows: the search of a long text in
// another, replace, trim with a long set, LIKE and GLOB patterns that make
// the matcher go back and forth. Each call gives the library's answer or the
// budget's error within twice the budget (StoppedWithin), on both paths; the
// next call runs.
TEST_F(PageSQLBudget, FunctionsThatRunLongWithinOneStepEndAtTheBudget) {
  test::THangGuard guard("a page's long functions", std::chrono::seconds(300 * kSqlSlow));
  const int budget = 1000 * kSqlSlow;
  SetPageTimeBudget(budget);
  const std::string stopped = "stopped: longer than " + std::to_string(budget) + " ms";
  const std::string big = "printf('%.4194000c', 'a')";
  const std::string needle = "(printf('%.131072c', 'a') || 'b')";
  const std::string rows = "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6) SELECT x FROM c)";
  const std::string classes = "[abcdefghijklmnopqrstuvwxyz0123456789][abcdefghijklmnopqrstuvwxyz0123456789]"
                              "[abcdefghijklmnopqrstuvwxyz0123456789][abcdefghijklmnopqrstuvwxyz0123456789]"
                              "[abcdefghijklmnopqrstuvwxyz0123456789][abcdefghijklmnopqrstuvwxyz0123456789]";
  struct Case {
    std::string sql;
    const char* records;  // null: the budget's error
  } cases[] = {
      {"SELECT instr(" + big + ", " + needle + ") AS n", R"([{"n":0}])"},
      {"SELECT length(replace(" + big + ", " + needle + ", 'x')) AS n", R"([{"n":4194000}])"},
      {"SELECT length(trim(printf('%.300000c', 'a'), printf('%.30000c', 'b') || 'a')) AS n", R"([{"n":0}])"},
      {"SELECT count(*) AS n FROM " + rows + " WHERE " + big + " || x LIKE '%" + std::string(250, 'a') + "b'",
       nullptr},
      {"SELECT count(*) AS n FROM " + rows + " WHERE " + big + " || x GLOB '*" + classes + "b'", nullptr},
      // The replacement's result stays within the length limit.
      {"SELECT length(replace(printf('%.3000000c', 'a'), 'a', 'bb')) AS n", nullptr},
      // Merging two objects key by key is not offered.
      {"SELECT length(json_patch(a, b)) AS n FROM (SELECT json_group_object('k' || x, x) AS a, "
       "json_group_object('j' || x, x) AS b FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
       "WHERE x < 60000) SELECT x FROM c))",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 120));
    auto start = std::chrono::steady_clock::now();
    const nlohmann::json r = Read(c.sql, "pages.db");
    const double read_s = SqlSince(start);
    EXPECT_LT(read_s, StoppedWithin(budget / 1000.0));
    const std::string msg = r["info"]["msg"].get<std::string>();
    if (c.records && r["info"]["error"] == false) {
      EXPECT_EQ(r["records"], nlohmann::json::parse(c.records));
    } else {
      EXPECT_EQ(r["info"]["error"], true) << r["info"];
      EXPECT_TRUE(msg.find(stopped) != std::string::npos || msg.find("too big") != std::string::npos ||
                  msg.find("not authorized") != std::string::npos)
          << msg;
    }
    start = std::chrono::steady_clock::now();
    const bool wrote = SyncUpdateDB(c.sql, "pages.db");
    const double write_s = SqlSince(start);
    EXPECT_LT(write_s, StoppedWithin(budget / 1000.0));
    if (!c.records) {
      EXPECT_FALSE(wrote);
    }
    std::printf("%.70s...: read %.2f s, sync write %.2f s: %s\n", c.sql.c_str(), read_s, write_s, Tail(msg).c_str());
  }
  EXPECT_EQ(Read("SELECT acc FROM pays", "pages.db")["records"], nlohmann::json::parse(R"([{"acc":"a1"}])"));
}

// printf repeats %c's character once per unit of precision (and pads once
// per unit of width) within one step, refusing a long result only at the
// end (as NULL): widths and precisions, written or taken by "*", that
// together pass the value limit end within the budget or give NULL, on both
// paths; an async exclusive transaction on such a call leaves the file to
// the program within the budget and the exit does not wait.
TEST_F(PageSQLBudget, APrintfWidthOrPrecisionPastTheValueLimitEndsWithinTheBudget) {
  test::THangGuard guard("a page's printf", std::chrono::seconds(300));
  const char* const calls[] = {
      "printf('%.2147483647c', 'x')", "format('%.2147483647c', 'x')", "printf('%.*c', 2147483647, 'x')",
      "printf('%*c', 2147483647, 'x')", "printf('%*c', -2147483647, 'x')", "printf('%2147483647c', 'x')",
      "printf('%.*c', 4194305, 'x')", "printf('%s%d%.*c', 'a', 1, 2147483647, 'x')",
      "printf('%%%n%.*c', 2147483647, 'x')", "printf('%5%%.*c', 2147483647, 'x')",
      "printf('%-*.*c', 1, 2147483647, 'x')", "printf('%.*c', 2147483647.0, 'x')",
      "printf('%.*c', '2147483647', 'x')",
      // each within the limit, together past it
      "printf('%.3000000c%.3000000c', 'x', 'y')", "printf('%.4000000c' || '%.4000000c', 'x', 'y')",
  };
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    const std::string sql = std::string("SELECT length(") + call + ") + length(" + call + ") AS n";
    auto start = std::chrono::steady_clock::now();
    const nlohmann::json r = Read(sql, "pages.db");
    EXPECT_LT(SqlSince(start), StoppedWithin(kBudgetMs / 1000.0));
    if (r["info"]["error"] == true) {
      const std::string msg = r["info"]["msg"].get<std::string>();
      EXPECT_TRUE(msg.find("too big") != std::string::npos ||
                  msg.find("stopped: longer than " + std::to_string(kBudgetMs) + " ms") != std::string::npos)
          << r["info"];
    } else {
      // NULL, written as the empty text.
      EXPECT_EQ(r["records"], nlohmann::json::parse(R"([{"n":""}])")) << r["info"];
    }
    start = std::chrono::steady_clock::now();
    SyncUpdateDB(std::string("INSERT INTO pays (acc) SELECT ") + call, "pages.db");
    EXPECT_LT(SqlSince(start), StoppedWithin(kBudgetMs / 1000.0));
  }
  // Nothing but NULL was written.
  EXPECT_EQ(Read("SELECT count(*) AS n FROM pays WHERE acc IS NOT NULL AND acc <> 'a1'", "pages.db")["records"],
            nlohmann::json::parse(R"([{"n":0}])"));
  ASSERT_TRUE(AsyncUpdateDB("BEGIN EXCLUSIVE; SELECT printf('%.2147483647c', 'x')", "pages.db"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ProgramWrites("program", 3000));
  EXPECT_LT(SqlSince(start), StoppedWithin(kBudgetMs / 1000.0));
  start = std::chrono::steady_clock::now();
  TAsyncUpdateSQL::StopAll();
  EXPECT_LT(SqlSince(start), StoppedWithin(kBudgetMs / 1000.0));
  EXPECT_EQ(Rows("program"), 1);
  // Within the limit: the library's result (4 MB made within a second of
  // budget, on a loaded machine too).
  SetPageTimeBudget(1000 * kSqlSlow);
  const nlohmann::json within = Read("SELECT length(printf('%.*c', 4194000, 'x')) AS n", "pages.db");
  EXPECT_EQ(within["records"], nlohmann::json::parse(R"([{"n":4194000}])")) << within["info"];
}

// A failed script is never run again whole: a page's script that fails on a
// constraint is not tried again (its first row stays written once); a
// program's script that finds the second file locked resumes at that
// statement after the pause, or at the statement that began its own
// transaction, which the failure rolled back.
TEST_F(PageSQLBudget, AFailedScriptResumesWhereItFailedAndRunsNoStatementTwice) {
  // Failures of their own, never the budget's (on a loaded machine too).
  SetPageTimeBudget(5000 * kSqlSlow);
  EXPECT_FALSE(SyncUpdateDB("INSERT INTO pays (acc) VALUES ('twice'); INSERT INTO pays (id) VALUES (1)", "pages.db"));
  EXPECT_EQ(Rows("twice"), 1);
  EXPECT_FALSE(SyncUpdateDB("UPDATE pays SET amount = amount + 1 WHERE id = 1; INSERT INTO pays (id) VALUES (1)",
                            "pages.db"));
  EXPECT_EQ(Read("SELECT amount FROM pays WHERE id = 1", "pages.db")["records"][0]["amount"], 11.5);

  struct Case {
    std::string acc;
    std::string script;
  } cases[] = {
      {"once", "INSERT INTO pays (acc) VALUES ('once'); INSERT INTO o.prm VALUES (2, 'x')"},
      {"tx", "INSERT INTO pays (acc) VALUES ('before'); BEGIN; INSERT INTO pays (acc) VALUES ('tx');"
             " INSERT INTO o.prm VALUES (2, 'x'); COMMIT;"},
      {"commit", "BEGIN; INSERT INTO pays (acc) VALUES ('commit'); INSERT INTO o.prm VALUES (2, 'x');"
                 " INSERT INTO pays (acc) VALUES ('after'); COMMIT; INSERT INTO pays (acc) VALUES ('last')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    db.Connect().AttachDB(GlobalVars().DatabasePath + "params.db", "o");
    db.Connect().DBCDriver().BusyTimeout(db.Connect().DBConn(), 0);
    TSQLiteDB holder(GlobalVars().DatabasePath + "params.db");
    ASSERT_TRUE(holder.ExecSQL("BEGIN EXCLUSIVE"));
    db.SetRetryDelay(std::chrono::milliseconds(0));
    int waits = 0;
    db.SetRetryWait([&](std::chrono::milliseconds) {
      ++waits;
      EXPECT_TRUE(holder.ExecSQL("COMMIT"));
    });
    EXPECT_TRUE(db.ExecSQL(c.script)) << db.LastError();
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(Rows(c.acc), 1);
    EXPECT_TRUE(db.ExecSQL("DELETE FROM o.prm WHERE pay_id = 2"));
  }
  EXPECT_EQ(Rows("before"), 1);
  EXPECT_EQ(Rows("after"), 1);
  EXPECT_EQ(Rows("last"), 1);

  // A page's script that finds the file locked is tried again after the
  // pause, within its budget, each statement once.
  TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(50));
  TGSQLiteConnection::SetDefaultBusyTimeout(0);
  SetPageTimeBudget(5000);
  TSQLiteDB holder(GlobalVars().DatabasePath + "pages.db");
  ASSERT_TRUE(holder.ExecSQL("BEGIN EXCLUSIVE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(holder.ExecSQL("COMMIT"));
  });
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc) VALUES ('p1'); INSERT INTO pays (acc) VALUES ('p2')", "pages.db"));
  release.join();
  EXPECT_EQ(Rows("p1"), 1);
  EXPECT_EQ(Rows("p2"), 1);
}

// Calls within one row end at the budget like any other work of a page: a
// statement naming many calls on a large value is stopped on both paths
// and the async queue stops at once; statements of many calls on small
// values, and a script of them, run.
TEST_F(PageSQLBudget, AStatementOfManyFunctionCallsEndsAtTheBudget) {
  test::THangGuard guard("a page's statement of many calls in one row", std::chrono::seconds(300));
  const std::string stopped = "stopped: longer than " + std::to_string(kBudgetMs) + " ms";
  // 300 calls of lower() over 4 MB each: seconds of work on any machine.
  std::string nested = "u";
  for (int i = 0; i < 15; ++i) nested = "lower(" + nested + ")";
  std::string terms;
  for (int i = 0; i < 20; ++i) terms += (i ? " + length(" : "length(") + nested + ")";
  const std::string many =
      "WITH v(u) AS MATERIALIZED (SELECT printf('%.*c', 2000000, 'é')) SELECT " + terms + " AS n FROM v";
  auto start = std::chrono::steady_clock::now();
  nlohmann::json r = Read(many, "pages.db");
  EXPECT_LT(SqlSince(start), StoppedWithin(kBudgetMs / 1000.0));
  EXPECT_EQ(r["info"]["error"], true) << r["info"];
  EXPECT_NE(r["info"]["msg"].get<std::string>().find(stopped), std::string::npos) << r["info"];
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SyncUpdateDB(many, "pages.db"));
  EXPECT_LT(SqlSince(start), StoppedWithin(kBudgetMs / 1000.0));
  EXPECT_EQ(LinesWith(MainLog(), "SyncUpdateDB: Ошибка обработки запроса [", stopped), 1u);

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(AsyncUpdateDB(many, "pages.db"));
  start = std::chrono::steady_clock::now();
  TAsyncUpdateSQL::StopAll();
  EXPECT_LT(SqlSince(start), StoppedWithin(kBudgetMs / 1000.0));

  // Many calls on small values, and a script of two such statements (the
  // insert's with the two calls of the program's trigger), within a budget
  // that holds on a loaded machine.
  SetPageTimeBudget(1000 * kSqlSlow);
  const auto calls = [](int n) {
    std::string sum = "abs(-1)";
    for (int i = 1; i < n; ++i) sum += " + abs(-1)";
    return sum;
  };
  r = Read("SELECT " + calls(500) + " AS n", "pages.db");
  EXPECT_EQ(r["records"], nlohmann::json::parse("[{\"n\":500}]")) << r["info"];
  const std::string two = "INSERT INTO pays (acc, amount) VALUES ('calls', " + calls(300) +
                          "); UPDATE pays SET amount = amount + " + calls(300) + " WHERE acc = 'calls';";
  EXPECT_TRUE(SyncUpdateDB(two, "pages.db"));
  EXPECT_EQ(Read("SELECT amount FROM pays WHERE acc = 'calls'", "pages.db")["records"],
            nlohmann::json::parse("[{\"amount\":600.0}]"));
}

// The wait for the file's pause after the last page write is part of the
// next call's budget: with a budget shorter than the pause, the call is
// refused, not run late; once the pause is over it runs.
TEST_F(PageSQLBudget, TheWaitForTheFilesTurnIsWithinTheBudget) {
  test::THangGuard guard("a page write after another", std::chrono::seconds(120));
  // A loaded machine may hold this thread past the pause before the short
  // call begins: that call then runs, as it should, and both are made again
  // (with the fault every one runs).
  int ran = 0;
  bool refused = false;
  for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
    SetPageTimeBudget(1000);
    EXPECT_FALSE(SyncUpdateDB(kSqlEndless, "pages.db"));  // the pause after it: 250 ms
    SetPageTimeBudget(50);
    const auto start = std::chrono::steady_clock::now();
    refused = !SyncUpdateDB("INSERT INTO pays (acc) VALUES ('late')", "pages.db");
    EXPECT_LT(SqlSince(start), 5.0);
    ran += refused ? 0 : 1;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(LinesWith(MainLog(), "SyncUpdateDB: Ошибка обработки запроса [INSERT", "stopped: longer than 50 ms"), 1u)
      << MainLog();
  EXPECT_EQ(Rows("late"), ran);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The worker ended by the first call starts again within this call's
  // budget: more than the short one above, and one that only catches a hang.
  SetPageTimeBudget(60000);
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc) VALUES ('late')", "pages.db"));
  EXPECT_EQ(Rows("late"), ran + 1);
}

// One value beyond the length limit, and a result beyond the reply's limit,
// are refused whole; a value or result within them is answered.
TEST_F(PageSQLBudget, LargeValuesAndRepliesAreRefusedWhole) {
  const std::string before = Snapshot();
  SetPageTimeBudget(60000);
  const std::string rows_of_1k = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ";
  struct Case {
    std::string sql;
    const char* msg;  // part of the error; null: answered
  } cases[] = {
      {"SELECT zeroblob(1e8) AS z", "too big"},
      {"SELECT length(zeroblob(100000000)) AS n", "too big"},
      {"SELECT length(hex(zeroblob(3000000))) AS n", "too big"},
      {"SELECT hex(randomblob(3000000)) AS h", "too big"},
      {"SELECT group_concat(hex(randomblob(1000)), '') AS g FROM (" + rows_of_1k + "3000) SELECT x FROM c)",
       "too big"},
      {rows_of_1k + "20000) SELECT x, printf('%.1000c', 'y') AS v FROM c", "larger than"},
      {rows_of_1k + "100000) SELECT x, printf('%.1000c', 'y') AS v FROM c", "larger than"},
      {"SELECT length(zeroblob(1000000)) AS n", nullptr},
      {rows_of_1k + "1000) SELECT x, printf('%.1000c', 'y') AS v FROM c", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const nlohmann::json r = Read(c.sql, "pages.db");
    if (c.msg) {
      EXPECT_EQ(r["info"]["error"], true) << r["info"];
      EXPECT_FALSE(r.contains("records"));
      EXPECT_NE(r["info"]["msg"].get<std::string>().find(c.msg), std::string::npos) << r["info"];
    } else {
      EXPECT_EQ(r["info"]["error"], false) << r["info"];
      EXPECT_FALSE(r["records"].empty());
    }
  }
  EXPECT_EQ(Read("SELECT length(zeroblob(1000000)) AS n", "pages.db")["records"][0]["n"], 1000000);
  EXPECT_FALSE(SyncUpdateDB("INSERT INTO pays (acc, params_json) VALUES ('big', hex(randomblob(3000000)))", "pages.db"));
  EXPECT_FALSE(SyncUpdateDB("UPDATE pays SET params_json = zeroblob(1e8)", "pages.db"));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(SyncUpdateDB("UPDATE pays SET params_json = hex(zeroblob(100000)) WHERE acc = 'a1'", "pages.db"));
}

// Making the reply is part of the call: many small values whose reply takes
// several budgets to write end at the budget with its error; a reply that outgrows its limit as it is made
// (values written larger than they are stored) is refused whole, while
// large "_json" columns and many rows within it are answered.
TEST_F(PageSQLBudget, MakingTheReplyStaysWithinTheBudgetAndItsLimit) {
  test::THangGuard guard("a page's long reply", std::chrono::seconds(120 * kSqlSlow));
  // Making this reply takes about 300 ms on a quiet fast machine: a budget
  // of a sixth of that stops it on any machine.
  constexpr int kShortBudgetMs = 50;
  SetPageTimeBudget(kShortBudgetMs);
  const std::string stopped = "stopped: longer than " + std::to_string(kShortBudgetMs) + " ms";
  const std::string rows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 150000) "
                           "SELECT x AS a, x AS b, x AS c, x AS d, x AS e, x AS f, x AS g, x AS h FROM c";
  auto start = std::chrono::steady_clock::now();
  nlohmann::json r = Read(rows, "pages.db");
  EXPECT_LT(SqlSince(start), StoppedWithin(kShortBudgetMs / 1000.0));
  EXPECT_EQ(r["info"]["error"], true) << r["info"];
  EXPECT_FALSE(r.contains("records"));
  EXPECT_NE(r["info"]["msg"].get<std::string>().find(stopped), std::string::npos) << r["info"];

  // The answered cases only need to finish: a budget no machine reaches.
  SetPageTimeBudget(60000 * kSqlSlow);
  const std::string three = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) ";
  struct Case {
    std::string sql;
    bool answered;
  } cases[] = {
      // Control characters are written six times as long as they are stored:
      // each row, and the stored values of all, are within the limit; the
      // reply as written is not.
      {three + "SELECT x, printf('%.1000000c', char(1)) AS v FROM c", false},
      {three + "SELECT x, '[' || replace(printf('%.2000000c', 'x'), 'x', '0,') || '0]' AS v_json FROM c", true},
      {rows, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 120));
    r = Read(c.sql, "pages.db");
    EXPECT_EQ(r["info"]["error"], !c.answered) << r["info"];
    EXPECT_EQ(r.contains("records"), c.answered);
    if (!c.answered) {
      EXPECT_NE(r["info"]["msg"].get<std::string>().find("larger than"), std::string::npos) << r["info"];
    }
  }
}

// Statements whose text or shape goes far beyond the site's queries are
// refused before they run: a long LIKE or GLOB pattern (matched within one
// step), many columns or arguments, a very long text.
TEST_F(PageSQLBudget, StatementsBeyondTheShapeLimitsAreRefused) {
  SetPageTimeBudget(60000);
  std::string columns = "SELECT 0 AS c0";
  for (int i = 1; i < 300; ++i) columns += ", " + std::to_string(i) + " AS c" + std::to_string(i);
  std::string args = "SELECT coalesce(NULL";
  for (int i = 0; i < 100; ++i) args += ", " + std::to_string(i);
  args += ") AS v";
  const std::string pattern(1000, '%');
  struct Case {
    std::string sql;
    const char* msg;  // part of the error; null: answered
  } cases[] = {
      {"SELECT acc FROM pays WHERE acc LIKE '" + pattern + "x'", "LIKE or GLOB pattern too complex"},
      {"SELECT acc FROM pays WHERE acc GLOB '" + std::string(1000, '*') + "x'", "LIKE or GLOB pattern too complex"},
      {"SELECT hex(randomblob(2000000)) LIKE '" + pattern + "x' AS v", "LIKE or GLOB pattern too complex"},
      {columns, "too many columns"},
      {args, "too many arguments"},
      {"SELECT '" + std::string(2 << 20, 'a') + "' IS NULL AS v", "statement too long"},
      {"SELECT acc FROM pays WHERE acc LIKE '%a%' AND acc GLOB 'a*'", nullptr},
      {"SELECT id, acc, amount, params_json FROM pays WHERE id = 1", nullptr},
      {"SELECT json_object('a', 1, 'b', 2, 'c', 3, 'd', 4, 'e', 5, 'f', 6, 'g', 7, 'h', 8) AS j", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 80));
    const nlohmann::json r = Read(c.sql, "pages.db");
    if (c.msg) {
      EXPECT_EQ(r["info"]["error"], true) << r["info"].dump().substr(0, 300);
      EXPECT_NE(r["info"]["msg"].get<std::string>().find(c.msg), std::string::npos)
          << r["info"].dump().substr(0, 300);
      EXPECT_FALSE(SyncUpdateDB(c.sql, "pages.db"));
    } else {
      EXPECT_EQ(r["info"]["error"], false) << r["info"];
      EXPECT_FALSE(r["records"].empty());
    }
  }
}

// A statement whose values together take more memory than the worker may
// (each within the length limit, one function call) is stopped with an
// error and not tried again; the next call starts afresh.
TEST_F(PageSQLBudget, AStatementBeyondTheMemoryLimitIsStopped) {
#ifdef TP_TEST_SANITIZED
  GTEST_SKIP() << "the sanitized build bounds no address space";
#endif
  SetPageTimeBudget(60000);
  std::string row = "SELECT b || '0' AS c0";
  for (int i = 1; i < 150; ++i) row += ", b || '" + std::to_string(i) + "' AS c" + std::to_string(i);
  row += " FROM (SELECT printf('%.4000000c', 'a') AS b)";
  const nlohmann::json r = Read(row, "pages.db");
  EXPECT_EQ(r["info"]["error"], true) << r["info"];
  EXPECT_FALSE(r.contains("records"));
  EXPECT_NE(r["info"]["msg"].get<std::string>().find("stopped: more than 384 MiB of memory"), std::string::npos)
      << r["info"];
  EXPECT_FALSE(SyncUpdateDB("INSERT INTO pays (acc) VALUES ('m'); " + row, "pages.db"));
  EXPECT_NE(MainLog().find("stopped: more than 384 MiB of memory"), std::string::npos);
  EXPECT_EQ(Rows("m"), 1);  // the script's first statement, once: not tried again
  EXPECT_EQ(Read("SELECT length(randomblob(2000000)) AS n", "pages.db")["records"][0]["n"], 2000000);
}

// A transaction a page's statement leaves open is rolled back at the end of
// the call, the sync caller answered false, the async one logged; the
// program's own write goes through at once.
TEST_F(PageSQLBudget, ATransactionLeftOpenIsRolledBackAndThePageTold) {
  test::THangGuard guard("a page's transaction left open", std::chrono::seconds(90));
  const std::string before = Snapshot();
  // Left open, never stopped by the budget (on a loaded machine too).
  SetPageTimeBudget(5000 * kSqlSlow);
  for (const char* sql : {"BEGIN; INSERT INTO pays (acc) VALUES ('open')",
                          "BEGIN EXCLUSIVE; INSERT INTO pays (acc) VALUES ('open')",
                          "BEGIN IMMEDIATE; SELECT 1", "SAVEPOINT s; INSERT INTO pays (acc) VALUES ('open')"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(SyncUpdateDB(sql, "pages.db"));
    EXPECT_NE(MainLog().find("SyncUpdateDB: Запрос оставил транзакцию открытой, она отменена [" + std::string(sql) +
                             "]"),
              std::string::npos);
    EXPECT_TRUE(ProgramWrites("program", 0));  // no lock left: no wait at all
    EXPECT_TRUE(AsyncUpdateDB(sql, "pages.db"));
    TAsyncUpdateSQL::JoinAll();
    EXPECT_NE(MainLog().find("TAsyncUpdateSQL.Execute: Запрос оставил транзакцию открытой, она отменена [" +
                             std::string(sql) + "]"),
              std::string::npos);
    EXPECT_TRUE(ProgramWrites("program", 0));
  }
  EXPECT_EQ(Rows("open"), 0);
  EXPECT_EQ(Rows("program"), 8);

  // An exclusive transaction around a statement that never ends: the
  // program's own write waits for the page's budget, no longer.
  SetPageTimeBudget(kBudgetMs);
  EXPECT_TRUE(AsyncUpdateDB(std::string("BEGIN EXCLUSIVE; ") + kSqlEndless, "pages.db"));
  EXPECT_TRUE(AsyncUpdateDB(std::string("BEGIN EXCLUSIVE; ") + kSqlEndless + "; COMMIT;", "pages.db"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ProgramWrites("after", 60000));
  EXPECT_LT(SqlSince(start), 30.0);
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Rows("after"), 1);
  EXPECT_EQ(LinesWith(MainLog(), "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [BEGIN EXCLUSIVE; ",
                      "stopped: longer than " + std::to_string(kBudgetMs) + " ms"),
            2u);
  EXPECT_NE(Snapshot(), before);
}

// Many async calls run on one thread; the calls beyond the queue are
// refused; the exit ends what runs and drops what waits, promptly.
TEST_F(PageSQLBudget, AsyncStatementsRunOnOneThreadAndStopAtExit) {
  SetPageTimeBudget(600000);  // only the exit ends them
  test::THangGuard guard("the exit during endless async statements", std::chrono::seconds(90));
  TAsyncUpdateSQL::StopAll();  // the thread of the tests before
  const std::size_t threads_before = ThreadCount();
  // The first one runs, holding the file: the program's own write without a
  // wait fails.
  ASSERT_TRUE(AsyncUpdateDB(std::string("BEGIN EXCLUSIVE; ") + kSqlEndless, "pages.db"));
  // Probed by a transaction begun and rolled back: writes every few
  // milliseconds could keep the page from the lock on a slow machine.
  const auto held = [] {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    db.Connect().DBCDriver().BusyTimeout(db.Connect().DBConn(), 0);
    db.SetRetryDelay(std::chrono::milliseconds(0));
    return !db.ExecSQL("BEGIN IMMEDIATE; ROLLBACK;");
  };
  for (int i = 0; i < 600 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(ProgramWrites("before", 0));
  std::size_t accepted = 1;
  std::size_t most_threads = ThreadCount();
  for (int i = 1; i < 200; ++i) {
    accepted += AsyncUpdateDB(kSqlEndless, "pages.db") ? 1 : 0;
    most_threads = std::max(most_threads, ThreadCount());
  }
  EXPECT_LE(most_threads, threads_before + std::size_t{1});
  EXPECT_GE(accepted, TAsyncUpdateSQL::kQueueLimit);
  EXPECT_LE(accepted, TAsyncUpdateSQL::kQueueLimit + std::size_t{1});
  EXPECT_EQ(Refusals("AsyncUpdateDB: Запрос отклонен, очередь заполнена ["), 200 - accepted);

  const auto start = std::chrono::steady_clock::now();
  TAsyncUpdateSQL::StopAll();
  EXPECT_LT(SqlSince(start), 30.0);
  // A joined thread's entry may linger a moment.
  for (int i = 0; i < 500 && ThreadCount() != threads_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ThreadCount(), threads_before);
  const std::string log = MainLog();
  const std::size_t dropped = SqlOccurrences(log, "TAsyncUpdateSQL: Запрос не выполнен, программа завершается [");
  const std::size_t interrupted =
      LinesWith(log, "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [", "stopped: the program is closing");
  EXPECT_GE(interrupted, 1u);
  EXPECT_LE(interrupted, std::size_t{1});
  EXPECT_EQ(dropped + interrupted, accepted) << log;

  // Statements are taken again; nothing holds the file.
  EXPECT_TRUE(ProgramWrites("program", 0));
  EXPECT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('again')", "pages.db"));
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Rows("again"), 1);
}

// Page writes chained back to back, each holding the file for its whole
// budget, on the async queue or on the caller's thread: one at a time per
// file, with a pause after each, so the program's own write (waiting with
// its usual busy time-out) gets the file within about one budget, not after
// the whole chain.
TEST_F(PageSQLBudget, TheProgramsWriteGetsTheFileBetweenChainedPageWrites) {
  test::THangGuard guard("the program's write between page writes", std::chrono::seconds(200));
  const std::string hold = std::string("BEGIN EXCLUSIVE; ") + kSqlEndless;
  const int chain = 15;  // 15 budgets: 4.5 s
  ASSERT_TRUE(AsyncUpdateDB(hold, "pages.db"));
  // Until the page holds the file: a read that does not wait fails. (A
  // write every few milliseconds would keep the page from taking it.)
  const auto held = [] {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    db.Connect().DBCDriver().BusyTimeout(db.Connect().DBConn(), 0);
    db.SetRetryDelay(std::chrono::milliseconds(0));
    return !db.Select("SELECT count(*) FROM pays");
  };
  for (int i = 0; i < 600 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 1; i < chain; ++i) ASSERT_TRUE(AsyncUpdateDB(hold, "pages.db"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ProgramWrites("async", 60000));
  const double async_wait = SqlSince(start);
  EXPECT_LT(async_wait, 2.5);
  // The page writes ran one at a time: each to its budget's end, none cut
  // short by waiting for another.
  TAsyncUpdateSQL::StopAll();
  const std::string log = MainLog();
  EXPECT_GE(LinesWith(log, "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [BEGIN EXCLUSIVE; ", "interrupted"), 1u);
  EXPECT_EQ(LinesWith(log, "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [BEGIN EXCLUSIVE; ", "locked"), 0u)
      << log;

  std::atomic<bool> chaining{true};
  std::thread pages([&] {
    while (chaining) SyncUpdateDB(hold, "pages.db");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ProgramWrites("sync", 60000));
  const double sync_wait = SqlSince(start);
  chaining = false;
  pages.join();
  EXPECT_LT(sync_wait, 2.5);
  EXPECT_EQ(Rows("async"), 1);
  EXPECT_EQ(Rows("sync"), 1);
}

// The limits are the pages' alone: the program's own statements on its own
// connections take as long and as much as they need.
TEST_F(PageSQLBudget, TheProgramsOwnStatementsHaveNoPageLimits) {
  SetPageTimeBudget(1);
  const std::string slow = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) "
                           "SELECT count(*) AS n FROM c";
  EXPECT_EQ(Read(slow, "pages.db")["info"]["error"], true);
  TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
  ASSERT_TRUE(db.Select(slow)) << db.LastError();
  EXPECT_EQ(db.Query().Fields(0).AsInteger(), 2000000);
  ASSERT_TRUE(db.Select("SELECT length(zeroblob(50000000))")) << db.LastError();
  EXPECT_EQ(db.Query().Fields(0).AsInteger(), 50000000);
  ASSERT_TRUE(db.Select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
                        "SELECT x, printf('%.1000c', 'y') AS v FROM c"))
      << db.LastError();
  EXPECT_EQ(db.Query().RecordCount(), 20000);
  EXPECT_TRUE(db.ExecSQL("BEGIN; UPDATE pays SET params_json = hex(randomblob(3000000)); COMMIT;")) << db.LastError();
}

// The page's sync calls run on the program's main thread: after a call
// longer than PageLongCallMs(), further calls are refused at once for as long
// as it ran, on both paths, whichever path ran long.
class PageCallShare : public PageSQL {
 protected:
  // A second: a call after an ended worker starts a fresh one within its
  // budget, on a loaded machine too.
  static constexpr int kBudgetMs = 1000;
  using Clock = std::chrono::steady_clock;
  void SetUp() override {
    PageSQL::SetUp();
    SetPageCallShare(true);
    SetPageTimeBudget(kBudgetMs);
  }
  void TearDown() override {
    PageSQL::TearDown();
    SetPageTimeBudget(kPageTimeBudgetMs);
  }
  static constexpr char kSqlEndless[] =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  static bool Refused(const nlohmann::json& reply) {
    return reply["info"]["error"] == true &&
           reply["info"]["msg"].get<std::string>().find("The call was not run") != std::string::npos;
  }
  static std::size_t RowsOf(const std::string& acc) {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    EXPECT_TRUE(db.Select("SELECT count(*) FROM pays WHERE acc = '" + acc + "'"));
    return static_cast<std::size_t>(db.Query().Fields(0).AsInteger());
  }
};

TEST_F(PageCallShare, AfterALongCallTheNextAreRefusedAtOnceForAsLongThenRunAgain) {
  struct Case {
    const char* name;
    bool long_select;  // else a write runs long
    bool next_select;  // else the next are writes
  };
  const Case cases[] = {{"select, then selects", true, true},
                        {"select, then writes", true, false},
                        {"write, then writes", false, false},
                        {"write, then selects", false, true}};
  const std::string stopped = "stopped: longer than " + std::to_string(kBudgetMs) + " ms";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPageCallShare(true);  // nothing left of the case before
    ForgetPageBudgets();  // its refusal is written at once, as after a start
    const std::string acc = std::string("after ") + c.name;
    // One quick call of the next kind: runs; then the endless one, stopped at the budget.
    auto next = [&] {
      if (c.next_select) return !Refused(Read("SELECT count(*) AS n FROM pays", "pages.db"));
      return SyncUpdateDB("INSERT INTO pays (acc) VALUES ('" + acc + "')", "pages.db");
    };
    ASSERT_TRUE(next());
    // That call may have run long on a loaded machine (a fresh worker, a
    // slow disk): nothing of it is left for the long one.
    SetPageCallShare(true);
    const Clock::time_point start = Clock::now();
    if (c.long_select) {
      const nlohmann::json r = Read(kSqlEndless, "pages.db");
      ASSERT_NE(r["info"]["msg"].get<std::string>().find(stopped), std::string::npos) << r;
    } else {
      ASSERT_FALSE(SyncUpdateDB(kSqlEndless, "pages.db"));
      ASSERT_NE(LogOf(TLog::GetInstance().LogName()).find(stopped), std::string::npos);
    }
    const Clock::time_point end = Clock::now();
    const std::size_t rows = RowsOf(acc);
    // At once: the next call runs nothing and says why.
    if (c.next_select) {
      const nlohmann::json r = Read("SELECT count(*) AS n FROM pays", "pages.db");
      EXPECT_TRUE(Refused(r)) << r;
      EXPECT_FALSE(r.contains("records")) << r;
    } else {
      EXPECT_FALSE(next());
      EXPECT_EQ(RowsOf(acc), rows);
      EXPECT_NE(LogOf(TLog::GetInstance().LogName()).find("SyncUpdateDB: Запрос не выполнен [INSERT INTO pays (acc) VALUES ('" +
                                                        acc + "')]\\r\\n[The call was not run: the page's last call took"),
                std::string::npos);
    }
    // Refused while the long call's length after it has not passed (it ran
    // at least the budget, from no sooner than `start`), run again once it
    // has (it ran at most end - start, ending no later than `end`).
    const Clock::time_point surely_refused = start + 2 * std::chrono::milliseconds(kBudgetMs);
    const Clock::time_point surely_free = end + (end - start);
    bool ran = false;
    while (!ran) {
      const Clock::time_point before = Clock::now();
      ASSERT_LT(before, surely_free + std::chrono::seconds(10)) << "refused long after the long call's length";
      ran = next();
      const Clock::time_point after = Clock::now();
      if (ran) {
        EXPECT_GE(after, surely_refused);
      } else {
        EXPECT_LT(before, surely_free);
      }
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!c.next_select) {
      EXPECT_EQ(RowsOf(acc), rows + 1);
    }
  }
}

// Quick calls change nothing, however many run back to back (together far
// longer than PageLongCallMs()): a call is refused only after one that, timed
// from here, ran longer than that, and no longer than it ran.
TEST_F(PageCallShare, QuickCallsInARowAreNeverRefused) {
  const auto long_call = std::chrono::milliseconds(PageLongCallMs());
  Clock::time_point refusable_until{};
  int refused = 0;
  const Clock::time_point series = Clock::now();
  // At least 150 calls, and for longer than a long call.
  int calls = 0;
  for (int i = 0; i < 150 || Clock::now() - series <= long_call * 2; ++i, ++calls) {
    const Clock::time_point before = Clock::now();
    bool ran = false;
    if (i % 3 == 2) {
      ran = SyncUpdateDB("UPDATE pays SET amount = amount + 1 WHERE id = 1", "pages.db");
    } else {
      const nlohmann::json r =
          Read("SELECT p.acc, p.amount, m.name FROM pays p JOIN par.prm m ON m.pay_id = p.id WHERE p.id = 1");
      ran = !Refused(r);
      if (ran) {
        EXPECT_EQ(r["records"][0]["name"], "phone") << r;
      }
    }
    const Clock::time_point after = Clock::now();
    if (!ran) {
      ++refused;
      EXPECT_LT(before, refusable_until) << "call " << i << " refused after quick calls only";
    } else if (after - before > long_call) {
      refusable_until = std::max(refusable_until, after + (after - before));
    }
  }
  EXPECT_GT(Clock::now() - series, long_call);
  std::printf("quick calls refused after a call timed past %d ms: %d of %d\n", PageLongCallMs(), refused,
              calls);
}

// Turned off (for tests that make long calls back to back on purpose), every
// call runs; turned on again, nothing is left of a refusal before.
TEST_F(PageCallShare, TurnedOffEveryCallRuns) {
  SetPageCallShare(false);
  const std::string stopped = "stopped: longer than " + std::to_string(kBudgetMs) + " ms";
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json r = Read(kSqlEndless, "pages.db");
    EXPECT_NE(r["info"]["msg"].get<std::string>().find(stopped), std::string::npos) << r;
  }
  SetPageCallShare(true);
  EXPECT_FALSE(Refused(Read(kSqlEndless, "pages.db")));
  EXPECT_TRUE(Refused(Read("SELECT 1 AS one", "pages.db")));
  SetPageCallShare(true);
  EXPECT_EQ(Read("SELECT 1 AS one", "pages.db")["records"], nlohmann::json::parse(R"([{"one":1}])"));
}


// Comparisons under a collation of a long text with a constant one, whose
// register every term reuses: nothing is allocated between terms.
std::string Collated(const std::string& collation, const std::string& text, int terms) {
  std::string sql = "SELECT 1 AS n FROM (SELECT " + text + "||'y' AS c, " + text +
                    "||substr(random(), 1, 0)||'x' AS l) WHERE l COLLATE " + collation + " IN (random()";
  for (int i = 0; i < terms; ++i) sql += ", c";
  return sql + ")";
}

// Straight-line shapes: a subquery's column is copied into every place it is
// used, so each term of an IN list makes a value of the largest length
// anew, with no loop between terms. Every shape, at a few hundred terms and
// at the largest statement a page may send, is answered within twice the
// budget (StoppedWithin) on every path, and the process's peak memory stays
// under 512 MB, also with calls side by side.
class PageSQLStraightLine : public PageSQLWithBudget<1000> {
 protected:
  // "SELECT 1 AS n FROM (SELECT <value> AS b) WHERE 0 IN (b||'0', b||'1', ...)"
  // with `terms` terms, or as many as the statement limit allows.
  static std::string InList(const std::string& value, int terms) {
    std::string sql = "SELECT 1 AS n FROM (SELECT " + value + " AS b) WHERE 0 IN (b||'0'";
    for (int i = 1; i < terms && sql.size() < (1u << 20) - 32; ++i) sql += ", b||'" + std::to_string(i) + "'";
    return sql + ")";
  }
  static std::string Columns(const std::string& value) {
    std::string sql = "SELECT b AS c0";
    for (int i = 1; i < 200; ++i) sql += ", b AS c" + std::to_string(i);
    sql += " FROM (SELECT " + value + " AS b) ORDER BY c0||'0'";
    for (int i = 1; i < 200; ++i) sql += ", c" + std::to_string(i) + "||'" + std::to_string(i) + "'";
    return sql;
  }
};

TEST_F(PageSQLStraightLine, EachShapeEndsWithinTwiceTheBudgetAndTheMemoryBound) {
  test::THangGuard guard("a straight-line page statement", std::chrono::seconds(300));
  const std::string largest = std::to_string(kPageValueLimit - 16);
  const std::string random = "randomblob(" + largest + ")";
  const std::string zero = "zeroblob(" + largest + ")";
  const std::string cases[] = {
      InList(random, 300), InList(random, 1 << 20), InList(zero, 100),
      InList(zero, 1 << 20), Columns(zero),         Columns(random),
      Collated("NOCASE", "hex(zeroblob(2095000))", 1300),
      Collated("RTRIM", "replace(hex(zeroblob(2095000)), '0', ' ')", 1300),
  };
  // Its comparisons of trailing spaces may end within the budget.
  const std::string may_answer = cases[std::size(cases) - 1];
  const double limit_s = StoppedWithin(kBudgetMs / 1000.0);
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql.substr(0, 90) + " (" + std::to_string(sql.size()) + " bytes)");
    SqlResetPeakMemory();
    const std::int64_t before = SqlResidentMemory();
    auto start = std::chrono::steady_clock::now();
    const nlohmann::json r = Read(sql, "pages.db");
    const double read_s = SqlSince(start);
    EXPECT_LT(read_s, limit_s);
    const bool answered = SyncUpdateDB(sql, "pages.db");
    if (sql != may_answer) {
      EXPECT_EQ(r["info"]["error"], true) << Tail(r["info"]["msg"].get<std::string>());
      EXPECT_FALSE(r.contains("records"));
      EXPECT_FALSE(answered);
    }
    start = std::chrono::steady_clock::now();
    SyncUpdateDB(sql, "pages.db");
    const double write_s = SqlSince(start);
    EXPECT_LT(write_s, limit_s);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(AsyncUpdateDB(sql, "pages.db"));
    TAsyncUpdateSQL::JoinAll();
    const double async_s = SqlSince(start);
    EXPECT_LT(async_s, limit_s);
    const std::int64_t peak = SqlPeakMemory() - before;
#ifndef TP_TEST_SANITIZED  // the sanitizer keeps freed memory a while
    EXPECT_LT(peak, std::int64_t{512} << 20);
#endif
    std::printf("%.60s... (%zu bytes): read %.2f s, sync write %.2f s, async %.2f s, peak +%lld MB: %s\n",
                sql.c_str(), sql.size(), read_s, write_s, async_s, static_cast<long long>(peak >> 20),
                Tail(r["info"]["msg"].get<std::string>()).c_str());
  }
  // The bound is for all page calls together: two async calls and a sync
  // one side by side.
  SqlResetPeakMemory();
  [[maybe_unused]] const std::int64_t before = SqlResidentMemory();
  const std::string wide = InList(zero, 800);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(AsyncUpdateDB(wide, "pages.db"));
  EXPECT_TRUE(AsyncUpdateDB(wide, "params.db"));
  EXPECT_EQ(Read(wide, "pages.db")["info"]["error"], true);
  TAsyncUpdateSQL::JoinAll();
  EXPECT_LT(SqlSince(start), 2 * limit_s);
#ifndef TP_TEST_SANITIZED
  EXPECT_LT(SqlPeakMemory() - before, std::int64_t{512} << 20);
#endif
  // The site's reads and writes are untouched by the bounds.
  EXPECT_EQ(Read("SELECT p.acc, m.name FROM pays p JOIN par.prm m ON m.pay_id = p.id")["records"],
            nlohmann::json::parse(R"([{"acc":"a1","name":"phone"}])"));
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc, amount) VALUES ('site', 1)", "pages.db"));
  EXPECT_EQ(Read("SELECT length(randomblob(" + largest + ")) AS n", "pages.db")["records"][0]["n"],
            kPageValueLimit - 16);
}

// The program's own read of a file waits at most about a second behind a
// queue of async page calls that each take the file exclusively and would
// hold it for their whole budget: the program goes first.
TEST_F(PageSQL, TheProgramsReadWaitsAtMostASecondBehindExclusivePageCalls) {
  SetPageCallShare(true);
  test::THangGuard guard("the program's read behind page calls", std::chrono::seconds(300));
  ASSERT_EQ(PageTimeBudget(), kPageTimeBudgetMs);
  // Loops, and comparisons with no loop between them.
  const std::string hold = std::string("BEGIN EXCLUSIVE; ") + kSqlEndless;
  const std::string compare = "BEGIN EXCLUSIVE; " + Collated("NOCASE", "hex(zeroblob(2095000))", 1300) +
                              "; " + Collated("NOCASE", "hex(zeroblob(2095000))", 1300);
  std::size_t queued = 0;
  for (std::size_t i = 0; i < TAsyncUpdateSQL::kQueueLimit; ++i)
    queued += AsyncUpdateDB(i % 2 ? compare : hold, "pages.db") ? 1 : 0;
  EXPECT_GE(queued, 1u);
  double longest = 0;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 100 * (i % 4)));
    TSQLiteDB program(GlobalVars().DatabasePath + "pages.db");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.Select("SELECT count(*) FROM pays")) << program.LastError();
    longest = std::max(longest, SqlSince(start));
  }
  std::printf("the program's longest wait for pages.db behind %zu exclusive page calls: %.2f s\n", queued, longest);
  // About a second (1.3 s on a machine loaded to three times its cores);
  // half the page's budget tells it from a wait for the page.
  EXPECT_LT(longest, 2.5 * kSqlSlow);
  TAsyncUpdateSQL::StopAll();
  EXPECT_GE(LinesWith(LogOf(TLog::GetInstance().LogName()), "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [",
                      "stopped: the program waited for the database"),
            1u);
  // Async calls run on a worker of their own, off the main thread: the
  // share rule of the sync calls refusing them leaves them be. (The async
  // worker, ended by the stop, first starts again.)
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(AsyncUpdateDB("INSERT INTO audit (acc) VALUES ('start')", "pages.db"));
    TAsyncUpdateSQL::JoinAll();
    TSQLiteDB started(GlobalVars().DatabasePath + "pages.db");
    ASSERT_TRUE(started.Select("SELECT count(*) FROM audit WHERE acc = 'start'"));
    if (started.Query().Fields(0).AsInteger() > 0) break;
  }
  SetPageCallShare(true);
  SetPageTimeBudget(200);
  EXPECT_EQ(nlohmann::json::parse(SelectToJSON(kSqlEndless, "pages.db"))["info"]["error"], true);
  EXPECT_NE(nlohmann::json::parse(SelectToJSON("SELECT 1 AS one", "pages.db"))["info"]["msg"].get<std::string>().find(
                "The call was not run"),
            std::string::npos);
  // The async call gets the whole budget: 200 ms may not see a loaded
  // machine's write through.
  SetPageTimeBudget(kPageTimeBudgetMs);
  EXPECT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('async')", "pages.db"));
  TAsyncUpdateSQL::JoinAll();
  TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
  ASSERT_TRUE(db.Select("SELECT count(*) FROM pays WHERE acc = 'async'"));
  EXPECT_EQ(db.Query().Fields(0).AsInteger(), 1);
}


// ---- the pages' worker process

// The JSON path walk: 48 paths from the end of an array of a million
// numbers, each walked from its start, in 50 terms, without a loop between
// them and without allocating (within the instruction bound).
std::string PathWalk() {
  std::string names, paths, terms;
  for (int i = 0; i < 48; ++i) {
    names += ", p" + std::to_string(i);
    paths += ", '$[#-1]'";
  }
  for (int i = 0; i < 50; ++i) terms += (i ? " AND " : "") + std::string("v IS NOT NULL");
  return "WITH c(j" + names + ") AS MATERIALIZED (SELECT '[' || replace(printf('%.*c', 2090000, 'x'), 'x', '0,') || "
         "'0]'" + paths + ") SELECT count(*) AS n FROM (SELECT json_extract(j" + names + ") AS v FROM c) WHERE " + terms;
}

// length() of a 4 MB text of two-byte characters in 850 terms.
std::string LengthChain() {
  std::string sum = "n";
  for (int i = 1; i < 850; ++i) sum += " + n";
  return "WITH c(t) AS MATERIALIZED (SELECT printf('%.*c', 2097000, 'é')), l(n) AS (SELECT length(t) FROM c) SELECT " +
         sum + " AS s FROM l";
}

// Four "_json" columns over a 4 MB text of empty objects: 16.7 MB of reply,
// parsed into documents as the reply is made.
std::string JsonReply() {
  return "SELECT t AS a_json, t AS b_json, t AS c_json, t AS d_json FROM (SELECT '[' || "
         "replace(printf('%.*c', 1393000, 'x'), 'x', '{},') || '{}]' AS t)";
}

// The soft bound of the address space of process `pid`, as its limits say
// ("unlimited" or bytes).
[[maybe_unused]] std::string AddressSpaceBound(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Max address space", 0) == 0) {
      std::istringstream fields(line.substr(17));
      std::string soft;
      fields >> soft;
      return soft;
    }
  return "";
}

bool SqlProcessGone(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Gone, or a zombie not yet reaped.
  const std::size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// Files of `folder` that processes `pids` have open (deleted ones too).
std::size_t OpenFilesIn(const std::string& folder, const std::vector<int>& pids) {
  std::size_t n = 0;
  for (int pid : pids) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code rec;
      const std::string target = fs::read_symlink(e.path(), rec).string();
      if (!rec && target.rfind(folder, 0) == 0) ++n;
    }
  }
  return n;
}

class PageSQLWorker : public PageSQLWithBudget<1000 * kSqlSlow> {
 protected:
  static std::string MainLog() { return LogOf(TLog::GetInstance().LogName()); }
  static int Count(const std::string& sql) {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    EXPECT_TRUE(db.Select(sql)) << db.LastError();
    return db.Query().Fields(0).AsInteger();
  }
  // Another connection has begun a write transaction on pages.db (a read
  // lock alone, as a page's worker takes while it opens the file, is not
  // one).
  static bool Held() {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    db.Connect().DBCDriver().BusyTimeout(db.Connect().DBConn(), 0);
    db.SetRetryDelay(std::chrono::milliseconds(0));
    return !db.ExecSQL("BEGIN IMMEDIATE; ROLLBACK;");
  }
  // Waits up to 30 s for an async page call to hold pages.db.
  static bool WaitHeld() {
    for (int i = 0; i < 3000; ++i) {
      if (Held()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static double BudgetS() { return kBudgetMs / 1000.0; }
};

// The shapes that ran for seconds in the program's own process (a path
// walked from the start of a big value, length() of a big text, a reply of
// big "_json" columns) are each answered within twice the budget
// (StoppedWithin) on every path, the program's memory hardly grows, and the
// worker, bounded by the system, is ended and started again for the next
// call.
TEST_F(PageSQLWorker, TheWorstShapesAreAnsweredWithinTwiceTheBudget) {
  test::THangGuard guard("the worst shapes of page statements", std::chrono::seconds(300));
  ASSERT_EQ(Read("SELECT 1 AS one", "pages.db")["records"], nlohmann::json::parse(R"([{"one":1}])"));
  const int first = SyncPageWorker().Pid();
  ASSERT_GT(first, 0);
#ifndef TP_TEST_SANITIZED
  EXPECT_EQ(AddressSpaceBound(first), std::to_string(kPageWorkerMemory));
#endif
  struct Case {
    const char* name;
    std::string sql;
    bool writes_fail;  // a write runs the statement whole (no reply is made)
    bool may_finish;   // a fast machine (or the sanitized build's longer budget) may see its end
  } cases[] = {{"path walk", PathWalk(), true, false},
               {"length chain", LengthChain(), true, true},
               {"json reply", JsonReply(), false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Read("SELECT 1 AS one", "pages.db")["records"], nlohmann::json::parse(R"([{"one":1}])"));
    const int before_pid = SyncPageWorker().Pid();
    SqlResetPeakMemory();
    const std::int64_t before = SqlResidentMemory();
    auto start = std::chrono::steady_clock::now();
    const nlohmann::json r = Read(c.sql, "pages.db");
    const double read_s = SqlSince(start);
    EXPECT_LT(read_s, StoppedWithin(BudgetS()));
    const std::string msg = r["info"]["msg"].get<std::string>();
    const bool finished = c.may_finish && r["info"]["error"] == false;
    if (!finished) {
      EXPECT_EQ(r["info"]["error"], true);
      EXPECT_FALSE(r.contains("records"));
      EXPECT_TRUE(msg.find("stopped: longer than " + std::to_string(kBudgetMs) + " ms") != std::string::npos ||
                  msg.find("MiB of memory") != std::string::npos || msg.find("the worker ended") != std::string::npos)
          << Tail(msg);
      // The worker that ran it is gone.
      EXPECT_TRUE(SqlProcessGone(before_pid)) << before_pid;
    }
    start = std::chrono::steady_clock::now();
    const bool wrote = SyncUpdateDB(c.sql, "pages.db");
    const double write_s = SqlSince(start);
    EXPECT_LT(write_s, StoppedWithin(BudgetS()));
    if (c.writes_fail && !finished) {
      EXPECT_FALSE(wrote);
    }
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(AsyncUpdateDB(c.sql, "pages.db"));
    TAsyncUpdateSQL::JoinAll();
    const double async_s = SqlSince(start);
    EXPECT_LT(async_s, StoppedWithin(BudgetS()));
    const std::int64_t grown = SqlPeakMemory() - before;
#ifndef TP_TEST_SANITIZED
    EXPECT_LT(grown, std::int64_t{48} << 20);
#endif
    std::printf("%s (%zu bytes): read %.2f s, sync write %.2f s, async %.2f s, the program's peak +%lld MB: %s\n",
                c.name, c.sql.size(), read_s, write_s, async_s, static_cast<long long>(grown >> 20),
                Tail(msg).c_str());
    // The next call works, on a fresh worker as bounded.
    EXPECT_EQ(Read("SELECT acc FROM pays", "pages.db")["records"], nlohmann::json::parse(R"([{"acc":"a1"}])"));
    const int next = SyncPageWorker().Pid();
    EXPECT_GT(next, 0);
#ifndef TP_TEST_SANITIZED
    EXPECT_EQ(AddressSpaceBound(next), std::to_string(kPageWorkerMemory));
#endif
  }
  EXPECT_EQ(Count("SELECT count(*) FROM pays"), 1);
}

// The program's read of a file behind an async exclusive transaction
// running the path walk (the page's full budget) waits about a second: the
// page's call is ended for the program, and the log says so.
TEST_F(PageSQLWorker, TheProgramsReadBehindAnExclusivePathWalkWaitsASecond) {
  test::THangGuard guard("the program's read behind a path walk", std::chrono::seconds(120));
  // A budget far from the program's second, so that a loaded machine's
  // delays never pass for a wait for the page.
  const int budget_ms = 4 * kPageTimeBudgetMs * kSqlSlow;
  SetPageTimeBudget(budget_ms);
  ASSERT_TRUE(AsyncUpdateDB("BEGIN EXCLUSIVE; " + PathWalk(), "pages.db"));
  ASSERT_TRUE(WaitHeld());
  TSQLiteDB program(GlobalVars().DatabasePath + "pages.db");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(program.Select("SELECT count(*) FROM pays")) << program.LastError();
  const double waited = SqlSince(start);
  std::printf("the program's read of pages.db behind the exclusive path walk waited %.2f s\n", waited);
  // About a second; a quarter of the page's budget tells it from a wait for
  // the page.
  EXPECT_LT(waited, budget_ms / 4000.0);
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(LinesWith(MainLog(), "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [BEGIN EXCLUSIVE; ",
                      "stopped: the program waited for the database, held longer than 1000 ms"),
            1u)
      << MainLog();
}

// The site's lookup (a plain read of another file) is answered every time
// while another window's 32 worst-case async calls run; that window closes
// and the calls it left queued are dropped.
TEST_F(PageSQLWorker, TheSitesLookupIsAnsweredWhileAnotherWindowsWorstCallsRun) {
  test::THangGuard guard("the site's lookup beside worst-case async calls", std::chrono::seconds(300));
  const int window = 0;
  std::size_t queued = 0;
  for (std::size_t i = 0; i < TAsyncUpdateSQL::kQueueLimit; ++i)
    queued += AsyncUpdateDB(PathWalk(), "pages.db", {}, &window) ? 1 : 0;
  EXPECT_EQ(queued, TAsyncUpdateSQL::kQueueLimit);
  int asked = 0, answered = 0;
  double slowest = 0;
  const auto series = std::chrono::steady_clock::now();
  while (SqlSince(series) < 6 * BudgetS()) {
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json r = Read("SELECT name FROM prm WHERE pay_id = 1", "params.db");
    slowest = std::max(slowest, SqlSince(start));
    ++asked;
    answered += r["records"] == nlohmann::json::parse(R"([{"name":"phone"}])") ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("the site's lookup beside %zu worst-case async calls: %d of %d answered, slowest %.3f s\n", queued,
              answered, asked, slowest);
  EXPECT_EQ(answered, asked);
  EXPECT_GT(asked, 10);
  TAsyncUpdateSQL::Close(&window);
  TAsyncUpdateSQL::JoinAll();
  const std::string log = MainLog();
  const std::size_t dropped = SqlOccurrences(log, "TAsyncUpdateSQL: Запрос не выполнен, окно страницы закрыто [");
  const std::size_t ended = SqlOccurrences(log, "TAsyncUpdateSQL: Запрос прерван, окно страницы закрыто [");
  const std::size_t ran = SqlOccurrences(log, "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [");
  EXPECT_GE(dropped, 1u);
  EXPECT_EQ(dropped + ended + ran, queued) << log;
}

// A closed window's queued calls still start for two budgets, then those
// left are dropped, each logged; another window's calls, and those of no
// window, run as ever.
TEST_F(PageSQLWorker, AClosedWindowsQueuedCallsRunForABoundedTimeThenAreDropped) {
  test::THangGuard guard("a closed window's async calls", std::chrono::seconds(120));
  // Within the longest budget the bound counts in full.
  const int budget_ms = std::min(3000 * kSqlSlow, TAsyncUpdateSQL::kDrainMaxMs - 1000);
  SetPageTimeBudget(budget_ms);
  const int closed = 0, open = 0;
  const std::string endless = std::string("BEGIN EXCLUSIVE; ") + kSqlEndless;
  // The closed window's first call runs (holding the file) while the rest wait.
  ASSERT_TRUE(AsyncUpdateDB(endless, "pages.db", {}, &closed));
  ASSERT_TRUE(WaitHeld());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('closed')", "pages.db", {}, &closed));
    ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('open')", "pages.db", {}, &open));
  }
  // Each runs a budget: not all of them start within two.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AsyncUpdateDB(endless, "pages.db", {}, &closed));
  ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('none')", "pages.db"));
  const auto start = std::chrono::steady_clock::now();
  TAsyncUpdateSQL::Close(&closed);
  TAsyncUpdateSQL::Close(&closed);  // again: no other bound
  TAsyncUpdateSQL::JoinAll();
  const double drained = SqlSince(start);
  EXPECT_EQ(Count("SELECT count(*) FROM pays WHERE acc = 'closed'"), 5);
  EXPECT_EQ(Count("SELECT count(*) FROM pays WHERE acc = 'open'"), 5);
  EXPECT_EQ(Count("SELECT count(*) FROM pays WHERE acc = 'none'"), 1);
  const std::string log = MainLog();
  const std::size_t dropped =
      SqlOccurrences(log, "TAsyncUpdateSQL: Запрос не выполнен, окно страницы закрыто [BEGIN EXCLUSIVE; ");
  const std::size_t ran =
      LinesWith(log, "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [BEGIN EXCLUSIVE; ", "stopped: longer than");
  // One that started near the bound is ended at it.
  const std::size_t ended =
      SqlOccurrences(log, "TAsyncUpdateSQL: Запрос прерван, окно страницы закрыто [BEGIN EXCLUSIVE; ");
  EXPECT_GE(dropped, 1u) << log;
  EXPECT_EQ(dropped + ended + ran, 4u) << log;
  EXPECT_EQ(SqlOccurrences(log, "окно страницы закрыто ["), dropped + ended);
  // The drop comes at the bound, not after every call ran.
  EXPECT_LT(drained, (TAsyncUpdateSQL::kDrainBudgets + 1.5) * budget_ms / 1000.0);
}

// A window made at the address of a closed one (the same key) is a new
// page: its calls are neither kept with the closed page's share nor dropped
// at that share's bound, however long ago the window closed.
TEST_F(PageSQLWorker, AWindowAtAClosedWindowsAddressGetsAShareOfItsOwn) {
  test::THangGuard guard("a window at a closed window's address", std::chrono::seconds(60));
  // The inserts run within a budget no loaded machine takes up (a fresh
  // worker's start counts against it); the window closes under a short
  // one, so that its share's bound, counted from the close, passes soon.
  const int ample_ms = kPageTimeBudgetMs * kSqlSlow;
  const int short_ms = 200;
  SetPageTimeBudget(ample_ms);
  const int window = 0;
  ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('first')", "pages.db", {}, &window));
  TAsyncUpdateSQL::JoinAll();
  SetPageTimeBudget(short_ms);
  TAsyncUpdateSQL::Close(&window);
  // Past the closed share's bound.
  std::this_thread::sleep_for(std::chrono::milliseconds((TAsyncUpdateSQL::kDrainBudgets + 1) * short_ms));
  SetPageTimeBudget(ample_ms);
  ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('second')", "pages.db", {}, &window));
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Count("SELECT count(*) FROM pays WHERE acc = 'first'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM pays WHERE acc = 'second'"), 1);
  EXPECT_EQ(SqlOccurrences(MainLog(), "окно страницы закрыто ["), 0u) << MainLog();
  TAsyncUpdateSQL::Close(&window);
}

// Sorting and DISTINCT over generated rows of 1 MB write no temporary file:
// the call ends with an error (its memory bound) or within its budget, and
// neither the program nor the worker opens a file in the temporary folder.
TEST_F(PageSQLWorker, SortsOfBigRowsWriteNoTemporaryFile) {
  test::THangGuard guard("a page's big sort", std::chrono::seconds(120));
  const fs::path temp = tmp / "temp";
  ASSERT_TRUE(fs::create_directories(temp));
  struct Env {
    std::string name, old;
    bool had;
  } envs[] = {{"TMPDIR", "", false}, {"SQLITE_TMPDIR", "", false}};
  for (Env& e : envs) {
    if (const char* v = std::getenv(e.name.c_str())) e.old = v, e.had = true;
    setenv(e.name.c_str(), temp.c_str(), 1);
  }
  struct Restore {
    Env* envs;
    ~Restore() {
      for (int i = 0; i < 2; ++i)
        envs[i].had ? setenv(envs[i].name.c_str(), envs[i].old.c_str(), 1) : unsetenv(envs[i].name.c_str());
      TAsyncUpdateSQL::StopAll();
      SyncPageWorker().End("the test's temporary folder is gone");
    }
  } restore{envs};
  // The workers start again, with the folder.
  TAsyncUpdateSQL::StopAll();
  SyncPageWorker().End("the temporary folder changed");
  ASSERT_EQ(Read("SELECT 1 AS one", "pages.db")["records"], nlohmann::json::parse(R"([{"one":1}])"));
  const std::string rows = "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                           "SELECT x, printf('%.1000000c', char(65 + x % 26)) || x AS v FROM c)";
  const std::string cases[] = {"SELECT x, length(v) AS n FROM " + rows + " ORDER BY v DESC LIMIT 1",
                               "SELECT count(*) AS n FROM (SELECT DISTINCT v FROM " + rows + ")"};
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    std::atomic<bool> running{true};
    std::atomic<std::size_t> most{0};
    std::thread watch([&] {
      while (running) {
        std::vector<int> pids = {static_cast<int>(::getpid())};
        if (const int w = SyncPageWorker().Pid()) pids.push_back(w);
        most = std::max<std::size_t>(most, OpenFilesIn(temp.string(), pids));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json r = Read(sql, "pages.db");
    const double read_s = SqlSince(start);
    const bool wrote = SyncUpdateDB(sql, "pages.db");
    running = false;
    watch.join();
    std::printf("%.40s...: read %.2f s, %s\n", sql.c_str(), read_s, Tail(r["info"]["msg"].get<std::string>()).c_str());
    EXPECT_LT(read_s, StoppedWithin(BudgetS()));
    EXPECT_EQ(r["info"]["error"], true);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(most.load(), 0u);
    EXPECT_TRUE(fs::is_empty(temp));
  }
  EXPECT_EQ(Read("SELECT acc FROM pays", "pages.db")["records"], nlohmann::json::parse(R"([{"acc":"a1"}])"));
}

// A worker ended in the middle of a write (many rows inserted inside a
// transaction, more than the library's cache holds), at its budget or by
// the program, leaves the file whole: none of the transaction's rows, the
// integrity check ok; the next call works.
TEST_F(PageSQLWorker, AWorkerEndedInTheMiddleOfAWriteLeavesTheFileWhole) {
  test::THangGuard guard("a page's write ended midway", std::chrono::seconds(900));
  const std::string write = std::string(
                                "BEGIN; INSERT INTO pays (acc, params_json) SELECT 'mid', printf('%.2000c', x) "
                                "FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE "
                                "x < 20000) SELECT x FROM c); ") +
                            kSqlEndless + "; COMMIT;";
  const std::string file = GlobalVars().DatabasePath + "pages.db";
  const std::string journal = file + "-journal";
  // The calls that look at the file after a worker ended start a fresh one:
  // their budget only catches a hang, so that a loaded machine's slow start
  // fails none of them.
  const int ample_ms = 60000;
  const auto whole = [&](const char* how) {
    SCOPED_TRACE(how);
    SetPageTimeBudget(ample_ms);
    TSQLiteDB db(file);
    ASSERT_TRUE(db.Select("PRAGMA integrity_check")) << db.LastError();
    EXPECT_EQ(db.Query().Fields(0).AsString(), "ok");
    EXPECT_EQ(Count("SELECT count(*) FROM pays WHERE acc = 'mid'"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE acc = 'MID'"), 0);
    EXPECT_TRUE(SyncUpdateDB(std::string("INSERT INTO pays (acc) VALUES ('") + how + "')", "pages.db"));
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM pays WHERE acc = '") + how + "'"), 1);
    EXPECT_EQ(Read("SELECT count(*) AS n FROM pays", "pages.db")["records"][0]["n"].get<int>(),
              Count("SELECT count(*) FROM pays"));
  };
  // The write is midway once its transaction's pages are in the file (past
  // the library's cache): the file grown, its journal beside it.
  const auto midway = [&](std::uintmax_t before) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    return !ec && size > before && fs::exists(journal, ec);
  };
  // At the budget: the worker ready before it (a start is no part of a
  // call's budget, but one slower than the budget ends the call before it
  // runs), and the budget the program's, long enough for the rows to reach
  // the file before the endless statement. A loaded machine that kept them
  // from the file within it has the write made again (up to six times, so
  // that only a machine stalled for half a minute misses); answers how many
  // times it was made.
  const int write_budget_ms = kPageTimeBudgetMs * kSqlSlow;
  const auto at_budget = [&](const char* how, const std::function<void()>& ready,
                             const std::function<void()>& call) {
    SCOPED_TRACE(how);
    int made = 0;
    bool seen = false;
    while (!seen && made < 6) {
      SetPageTimeBudget(ample_ms);
      ready();
      const std::uintmax_t before = fs::file_size(file);
      EXPECT_FALSE(fs::exists(journal));
      std::atomic<bool> running{true};
      std::atomic<bool> was_midway{false};
      std::thread watch([&] {
        while (running && !was_midway) {
          if (midway(before)) was_midway = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      SetPageTimeBudget(write_budget_ms);
      call();
      ++made;
      running = false;
      watch.join();
      seen = was_midway;
    }
    EXPECT_TRUE(seen);
    return made;
  };
  const std::string stopped = "stopped: longer than " + std::to_string(write_budget_ms) + " ms";
  const int sync_made = at_budget(
      "sync", [] { ASSERT_TRUE(SyncUpdateDB("INSERT INTO pays (acc) VALUES ('before')", "pages.db")); },
      [&] { EXPECT_FALSE(SyncUpdateDB(write, "pages.db")); });
  EXPECT_EQ(LinesWith(MainLog(), "SyncUpdateDB: Ошибка обработки запроса [BEGIN; INSERT", stopped),
            static_cast<std::size_t>(sync_made));
  whole("sync");
  const int async_made = at_budget(
      "async",
      [] {
        ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('before')", "pages.db"));
        TAsyncUpdateSQL::JoinAll();
      },
      [&] {
        EXPECT_TRUE(AsyncUpdateDB(write, "pages.db"));
        TAsyncUpdateSQL::JoinAll();
      });
  EXPECT_EQ(LinesWith(MainLog(), "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [BEGIN; INSERT", stopped),
            static_cast<std::size_t>(async_made));
  whole("async");
  // By the program, while the rows are written: the file shows them.
  SetPageTimeBudget(ample_ms);
  const std::uintmax_t before = fs::file_size(file);
  std::atomic<bool> done{false};
  bool ran = true;
  std::thread page([&] {
    ran = SyncUpdateDB(write, "pages.db");
    done = true;
  });
  for (int i = 0; i < 3000 && !midway(before) && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(midway(before));
  EXPECT_FALSE(done);
  SyncPageWorker().End("the test ends it");
  page.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(LinesWith(MainLog(), "SyncUpdateDB: Ошибка обработки запроса [BEGIN; INSERT", "stopped: the test ends it"),
            1u);
  whole("ended");
}

// A worker ended while it waits for a call (the program's wait for a file
// ending it just as its call answered, the exit's stop, a test) is started
// again by the next call, which is answered.
TEST_F(PageSQLWorker, AWorkerEndedBetweenCallsIsStartedAgain) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Read("SELECT 1 AS one", "pages.db")["records"], nlohmann::json::parse(R"([{"one":1}])"));
    SyncPageWorker().End("ended between calls");
  }
  EXPECT_EQ(Read("SELECT 1 AS one", "pages.db")["records"], nlohmann::json::parse(R"([{"one":1}])"));
  EXPECT_TRUE(SyncUpdateDB("INSERT INTO pays (acc) VALUES ('again')", "pages.db"));
}

}  // namespace
}  // namespace tp
