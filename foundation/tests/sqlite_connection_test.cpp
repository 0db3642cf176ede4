/*
 * Tests TGConnection, which runs SQL through ExecSQL and reads whole results into a TRecords
 * through FetchAll. The tests also cover date parsing, metadata lists, attaching, transactions and
 * the statements it keeps between calls. Before each test the fixture points XDG_DATA_HOME and a
 * fresh TLog into a temporary directory of its own and connects conn to test.db there. After the
 * test it disconnects and drops the log. Field types in FieldsInfo come from declared column
 * types, from the first row's values, or from an as_type marker in the alias. Failures are checked
 * against the exact text of the thrown ESQLiteError.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "page_sql/page_confinement.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

class SQLiteConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir = tmp_.path();
    // Any data path built from XDG_DATA_HOME then stays inside this test's temporary directory.
    setenv("XDG_DATA_HOME", (dir + "xdg").c_str(), 1);
    // The old log instance is destroyed first, so that GetInstance on the next line yields one set
    // to this test's log folder.
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(dir + "log/");
    file = dir + "test.db";
    conn.SetDatabase(file);
    conn.Connect();
  }
  void TearDown() override {
    conn.Disconnect();
    TLog::DestroyInstance();
  }
  test::TempDir tmp_;

  // Every line of the main log so far.
  std::string MainLog() {
    std::string all;
    std::error_code ec;
    // The log file may sit in subfolders of log/, so the walk is recursive. Passing an error code
    // instead of allowing an exception makes a missing folder give an empty string.
    for (auto it = fs::recursive_directory_iterator(dir + "log/", ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == TLog::GetInstance().LogName() + ".log") {
        std::ifstream in(it->path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
      }
    }
    return all;
  }

  // Returns the text of the ESQLiteError that f throws, or "(no error)" when f throws nothing. Any
  // other exception passes through to the test.
  std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const ESQLiteError& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::string dir, file;
  TGConnection conn;
  TRecords rec;
};

TEST_F(SQLiteConnection, DeclaredTypesMapToFieldTypes) {
  conn.ExecSQL(
      "CREATE TABLE t (a INTEGER, b BIGINT, c DECIMAL(18, 2), d TIMESTAMP, e BOOLEAN, f TEXT, g CHAR, "
      "h VARCHAR(10), i varchar, j SMALLINT, k TINYINT, l MONEY, m DATE, n TIME, o BLOB, p REAL, q NCHAR, "
      "r NUMERIC(10), s DATETIME, u INT64, v DOUBLE, w NVARCHAR(50), x CURRENCY(12,4))");
  struct Expect {
    const char* name;
    TFieldType type;
    int size;
    int precision;
  };
  // Some rows show the defaults. A varchar without a length gets size 255, and CHAR and NCHAR get
  // size 2. A missing scale reads as precision 15, as for NUMERIC(10), DOUBLE and MONEY. REAL ends
  // up as ftWideMemo, like TEXT.
  const std::vector<Expect> expected = {
      {"a", ftInteger, -1, -1},     {"b", ftLargeint, -1, -1},    {"c", ftFloat, 18, 2},
      {"d", ftDateTime, -1, -1},    {"e", ftBoolean, -1, -1},     {"f", ftWideMemo, -1, -1},
      {"g", ftWideString, 2, -1},   {"h", ftWideString, 10, -1},  {"i", ftWideString, 255, -1},
      {"j", ftSmallint, -1, -1},    {"k", ftByte, -1, -1},        {"l", ftCurrency, -1, 15},
      {"m", ftDate, -1, -1},        {"n", ftTime, -1, -1},        {"o", ftBlob, -1, -1},
      {"p", ftWideMemo, -1, -1},    {"q", ftWideString, 2, -1},   {"r", ftFloat, 10, 15},
      {"s", ftDateTime, -1, -1},    {"u", ftLargeint, -1, -1},    {"v", ftFloat, -1, 15},
      {"w", ftWideString, 50, -1},  {"x", ftCurrency, 12, 4},
  };
  // Without rows the declarations decide; with a row of nulls nothing changes.
  for (const char* sql : {"SELECT * FROM t", "SELECT * FROM t WHERE 0"}) {
    // The first pass inserts a row of nulls that stays in t for the second pass, and both passes
    // must yield the same field info.
    if (std::string(sql) == "SELECT * FROM t") conn.ExecSQL("INSERT INTO t (a) VALUES (NULL)");
    SCOPED_TRACE(sql);
    conn.FetchAll(sql, rec);
    ASSERT_EQ(rec.FieldsInfo.Count(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      const TFieldInfo& f = rec.FieldsInfo[static_cast<int>(i)];
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(f.FieldName, expected[i].name);
      EXPECT_EQ(f.FieldType, expected[i].type);
      EXPECT_EQ(f.Size, expected[i].size);
      EXPECT_EQ(f.Precision, expected[i].precision);
      // isActual is set for every declared column, whether or not a row exists.
      EXPECT_TRUE(f.isActual);
    }
  }
}

TEST_F(SQLiteConnection, ExpressionColumnsTakeTheTypeOfTheFirstValue) {
  // With a row present, each expression column takes its type from its first value. An integer
  // gives ftLargeint, a real gives ftFloat, text and NULL give ftWideString, and a blob gives
  // ftBlob. Only the NULL column is marked as not actual.
  conn.FetchAll("SELECT 1 + 1 AS i, 1.5 * 2 AS f, 'a' || 'b' AS s, NULL AS n, x'00' AS bl", rec);
  const std::vector<TFieldType> with_row = {ftLargeint, ftFloat, ftWideString, ftWideString, ftBlob};
  ASSERT_EQ(rec.Count(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rec.FieldsInfo[i].FieldType, with_row[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(rec.GetInt(0, 0), 2);
  EXPECT_DOUBLE_EQ(rec.GetDouble(0, 1), 3.0);
  EXPECT_EQ(rec.GetText(0, 2), "ab");
  EXPECT_TRUE(rec.IsNull(0, 3));
  EXPECT_FALSE(rec.FieldsInfo[3].isActual);
  EXPECT_TRUE(rec.FieldsInfo[0].isActual);

  // With no rows there is no value to look at, so expression columns fall back to ftWideString
  // with size 255.
  conn.FetchAll("SELECT 1 + 1 AS i, 1.5 * 2 AS f WHERE 0", rec);
  EXPECT_EQ(rec.Count(), 0u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rec.FieldsInfo[i].FieldType, ftWideString);
    EXPECT_EQ(rec.FieldsInfo[i].Size, 255);
  }
}

TEST_F(SQLiteConnection, TypeMarkerInTheAliasOverridesTheType) {
  conn.ExecSQL("CREATE TABLE p (amount DECIMAL(18,2)); INSERT INTO p VALUES (10.5), (2.25);");
  // The text after as_type, matched in any case, sets the type, and the part before it becomes the
  // field name. When the text after the marker is more than a type, as in "money extra", the field
  // gets ftWideMemo. Values are converted to the chosen type: SUM gives 12.75 and the timestamp
  // text becomes a TDateTime.
  conn.FetchAll(
      "SELECT SUM(amount) AS \"total as_type money\", 1 AS \"flag AS_TYPE Boolean\", "
      "'2024-01-02 03:04:05' AS \"d as_type timestamp\", 5 AS \"code as_type varchar(20)\", "
      "'x' AS \"note as_type money extra\" FROM p",
      rec);
  struct Expect {
    const char* name;
    TFieldType type;
    int size;
  };
  const Expect expected[] = {{"total", ftCurrency, -1},
                             {"flag", ftBoolean, -1},
                             {"d", ftDateTime, -1},
                             {"code", ftWideString, 20},
                             {"note", ftWideMemo, -1}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rec.FieldsInfo[i].FieldName, expected[i].name);
    EXPECT_EQ(rec.FieldsInfo[i].FieldType, expected[i].type) << expected[i].name;
    EXPECT_EQ(rec.FieldsInfo[i].Size, expected[i].size) << expected[i].name;
  }
  // OriginalFieldName keeps the whole alias, marker included.
  EXPECT_EQ(rec.FieldsInfo[0].OriginalFieldName, "total as_type money");
  EXPECT_DOUBLE_EQ(rec.GetDouble(0, 0), 12.75);
  EXPECT_EQ(rec.GetInt(0, 1), 1);
  EXPECT_DOUBLE_EQ(rec.GetDouble(0, 2), EncodeDateTime(2024, 1, 2, 3, 4, 5));
  // A number under a varchar marker reads as text.
  EXPECT_EQ(rec.GetText(0, 3), "5");
}

TEST_F(SQLiteConnection, DuplicateColumnNamesBecomeUnique) {
  conn.ExecSQL("CREATE TABLE a (id INTEGER); CREATE TABLE b (id INTEGER); INSERT INTO a VALUES (1);"
               "INSERT INTO b VALUES (2);");
  // Names clash regardless of case. The second id becomes ID_1 and the third becomes Id_2. The
  // explicit id_1 then clashes with ID_1, so it takes id_1_1.
  conn.FetchAll("SELECT a.id, b.id AS ID, a.id AS Id, 7 AS id_1 FROM a, b", rec);
  std::vector<std::string> names;
  for (int i = 0; i < rec.FieldsInfo.Count(); ++i) names.push_back(rec.FieldsInfo[i].FieldName);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "ID_1", "Id_2", "id_1_1"}));
  // IndexOf also ignores case, so Id_1 finds ID_1 at index 1.
  EXPECT_EQ(rec.FieldsInfo.IndexOf("Id_1"), 1);
  EXPECT_EQ(rec.GetInt(0, 1), 2);
}

TEST_F(SQLiteConnection, ValuesAreStoredWholeAndNullsAreFlagged) {
  conn.ExecSQL(
      "CREATE TABLE v (n INTEGER, s VARCHAR(10), c CHAR, m TEXT, b BOOLEAN, d DECIMAL(18,2), bl BLOB, ts TIMESTAMP)");
  conn.ExecSQL(
      "INSERT INTO v VALUES (5000000000, 'Пятнадцать букв', 'abc', 'memo', 5, 12.34, x'0001', '2023-12-31 23:59:58');"
      "INSERT INTO v VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
      "INSERT INTO v VALUES (0, '', '', '', 0, 0, x'', '2024-02-29 00:00:00.250');");
  conn.FetchAll("SELECT * FROM v", rec);
  ASSERT_EQ(rec.Count(), 3u);
  EXPECT_EQ(rec.GetInt(0, 0), 5000000000);
  EXPECT_EQ(rec.GetText(0, 1), "Пятнадцать букв");  // longer than the declared 10
  EXPECT_EQ(rec.GetText(0, 2), "abc");
  EXPECT_EQ(rec.GetText(0, 3), "memo");
  // A BOOLEAN column holding 5 reads back as 1.
  EXPECT_EQ(rec.GetInt(0, 4), 1);
  EXPECT_DOUBLE_EQ(rec.GetDouble(0, 5), 12.34);
  // Blob bytes, including the zero byte, come back through GetText.
  EXPECT_EQ(rec.GetText(0, 6), std::string("\x00\x01", 2));
  EXPECT_DOUBLE_EQ(rec.GetDouble(0, 7), EncodeDateTime(2023, 12, 31, 23, 59, 58));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(rec.IsNull(1, i)) << i;
    EXPECT_FALSE(rec.IsNull(2, i)) << i;
  }
  // Null cells read as 0 or as empty text, and the caller tells them apart only through IsNull.
  EXPECT_EQ(rec.GetInt(1, 0), 0);
  EXPECT_EQ(rec.GetText(1, 6), "");
  EXPECT_EQ(rec.GetInt(2, 4), 0);
  // The fractional seconds are kept, so .250 becomes 250 ms.
  EXPECT_DOUBLE_EQ(rec.GetDouble(2, 7), EncodeDateTime(2024, 2, 29, 0, 0, 0, 250));
}

TEST_F(SQLiteConnection, LargeResultsKeepEveryValue) {
  // Rows over many row blocks, texts over many pool blocks, and texts longer
  // than a pool block.
  conn.ExecSQL("CREATE TABLE big (n INTEGER, s TEXT)");
  // A single transaction wraps all 20000 inserts so they do not commit one by one.
  conn.StartTransaction();
  for (int i = 0; i < 20000; ++i) {
    // Every thousandth row carries a text of at least 300000 characters, and the other rows hold 0
    // to 699 characters.
    const size_t len = i % 1000 == 0 ? 300000 + i : static_cast<size_t>(i % 700);
    conn.ExecSQL("INSERT INTO big VALUES (?, ?)", {std::int64_t{i}, std::string(len, static_cast<char>('a' + i % 26))});
  }
  conn.Commit();
  conn.FetchAll("SELECT n, s FROM big ORDER BY n", rec);
  ASSERT_EQ(rec.Count(), 20000u);
  for (size_t i = 0; i < rec.Count(); ++i) {
    const size_t len = i % 1000 == 0 ? 300000 + i : i % 700;
    ASSERT_EQ(rec.GetInt(i, 0), static_cast<std::int64_t>(i));
    const std::string_view s = rec.GetText(i, 1);
    ASSERT_EQ(s.size(), len) << i;
    // Each text repeats one letter, so a mix-up between rows or blocks shows as a wrong length or
    // a stray character.
    ASSERT_EQ(s.find_first_not_of(static_cast<char>('a' + i % 26)), std::string_view::npos) << i;
  }
}

TEST_F(SQLiteConnection, DatesThatDoNotParseReadAsNull) {
  conn.ExecSQL("CREATE TABLE d (ts TIMESTAMP, dt DATE, tm TIME)");
  // Only the first row parses completely. The third row shows that single-digit parts and a time
  // without seconds are accepted, though 30 February is not. The fourth row shows that a number, a
  // dotted date and a 12-hour time with PM are all refused.
  conn.ExecSQL(
      "INSERT INTO d VALUES ('2024-05-06 07:08:09', '2024-05-06', '07:08:09');"
      "INSERT INTO d VALUES ('', 'garbage', '25:00:00');"
      "INSERT INTO d VALUES ('2024-02-30 00:00:00', '2024-5-6', '7:08');"
      "INSERT INTO d VALUES (45000.5, '06.05.2024', '07:08:09 PM');");
  conn.FetchAll("SELECT * FROM d", rec);
  ASSERT_EQ(rec.Count(), 4u);
  EXPECT_DOUBLE_EQ(rec.GetDouble(0, 0), EncodeDateTime(2024, 5, 6, 7, 8, 9));
  EXPECT_DOUBLE_EQ(rec.GetDouble(0, 1), EncodeDateTime(2024, 5, 6));
  EXPECT_DOUBLE_EQ(rec.GetDouble(0, 2), (7 * 3600 + 8 * 60 + 9) / 86400.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(rec.IsNull(1, i)) << i;
    EXPECT_TRUE(rec.IsNull(3, i)) << i;
  }
  EXPECT_TRUE(rec.IsNull(2, 0));
  EXPECT_DOUBLE_EQ(rec.GetDouble(2, 1), EncodeDateTime(2024, 5, 6));
  EXPECT_DOUBLE_EQ(rec.GetDouble(2, 2), (7 * 3600 + 8 * 60) / 86400.0);
  const std::string log = MainLog();
  // Each column logs one warning with its count of failed values and the first of them. For ts the
  // count of 3 covers the empty text, 30 February and the number, and the empty text comes first.
  EXPECT_NE(log.find("[Wrn] [TGSQLiteConnection.FetchAll] [Field [ts]: 3 value(s) are not dates and read as null, "
                     "first []]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Field [dt]: 2 value(s) are not dates and read as null, first [garbage]]"), std::string::npos);
  EXPECT_NE(log.find("[Field [tm]: 2 value(s) are not dates and read as null, first [25:00:00]]"), std::string::npos);
}

TEST_F(SQLiteConnection, DateTimeTextRoundTrips) {
  struct Case {
    const char* text;
    const char* formatted;
  };
  // The milliseconds .999 are cut off by the format, not rounded up. A date given alone reads as
  // midnight.
  for (const Case& c : {Case{"1899-12-30 00:00:00", "1899-12-30 00:00:00"},
                        Case{"1899-12-29 06:00:00", "1899-12-29 06:00:00"},
                        Case{"2000-02-29 23:59:59", "2000-02-29 23:59:59"},
                        Case{"2024-01-01 12:00:00.999", "2024-01-01 12:00:00"},
                        Case{"1970-01-01", "1970-01-01 00:00:00"}}) {
    SCOPED_TRACE(c.text);
    std::optional<TDateTime> v = ParseSQLDateTime(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(FormatSQLDateTime(*v), c.formatted);
  }
  // Before 1899-12-30 the value is negative: 06:00 on the previous day is day -1 with a quarter
  // day added further from zero, which gives -1.25.
  EXPECT_DOUBLE_EQ(*ParseSQLDateTime("1899-12-29 06:00:00"), -1.25);
  EXPECT_DOUBLE_EQ(*ParseSQLDateTime("1970-01-01"), 25569.0);
  // Every day from 1890 to 2110 at a moving time of day: the text reads back
  // as the encoded value, to the bit.
  for (TDateTime day = EncodeDateTime(1890, 1, 1); day < EncodeDateTime(2110, 1, 1); day += 1) {
    // Multiplying the day by 7919 and taking it modulo 86400 scatters the time of day; for day 1
    // that is 7919 s, or 02:11:59. For days below zero the time is subtracted, following the sign
    // rule above.
    const double secs = std::fmod(day * 7919, 86400.0);
    const TDateTime v = day >= 0 ? day + std::floor(secs) / 86400.0 : day - std::floor(secs) / 86400.0;
    const std::string text = FormatSQLDateTime(v);
    const std::optional<TDateTime> back = ParseSQLDateTime(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(FormatSQLDateTime(*back), text);
    // The fixed layout yyyy-mm-dd hh:mm:ss lets the parts be cut at known offsets and encoded
    // again. The parse is therefore checked against EncodeDateTime and not only against the
    // format.
    const int y = std::stoi(text.substr(0, 4)), mo = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
    const int h = std::stoi(text.substr(11, 2)), mi = std::stoi(text.substr(14, 2)), s = std::stoi(text.substr(17, 2));
    ASSERT_EQ(*back, EncodeDateTime(y, mo, d, h, mi, s)) << text;
  }
  // A day missing from the calendar, a month of 13, a non-digit part, a T separator and minute 60
  // are all refused.
  EXPECT_FALSE(ParseSQLDateTime("2023-02-29").has_value());
  EXPECT_FALSE(ParseSQLDateTime("2023-02-29 00:00:00").has_value());
  EXPECT_FALSE(ParseSQLDateTime("2023-13-01 00:00:00").has_value());
  EXPECT_FALSE(ParseSQLDateTime("2023-1a-01 00:00:00").has_value());
  EXPECT_FALSE(ParseSQLDateTime("2023-01-01T10:00:00").has_value());
  EXPECT_FALSE(ParseSQLDateTime("12:60").has_value());
}

// Every failure raises ESQLiteError with a fixed text. SQLite failures give the library's text for
// the code, then the connection's message in parentheses, then the extended code, such as 1555 for
// the unique constraint.
TEST_F(SQLiteConnection, FailuresRaiseTheirFixedTexts) {
  TGConnection other;
  EXPECT_EQ(ErrorOf([&] { other.Connect(); }), "Database is not defined");
  EXPECT_EQ(ErrorOf([&] { other.ExecSQL("SELECT 1"); }), "Don't connect to database");
  EXPECT_EQ(ErrorOf([&] { other.FetchAll("SELECT 1", rec); }), "Don't connect to database");

  // Opening a file in a missing folder fails inside Connect and leaves the connection
  // disconnected.
  other.SetDatabase(dir + "no/such/folder.db");
  EXPECT_EQ(ErrorOf([&] { other.Connect(); }),
            "Database not opened [" + dir + "no/such/folder.db] [unable to open database file]");
  EXPECT_FALSE(other.Connected());

  TGConnection nolib;
  nolib.SetDatabase(file);
  nolib.DBCDriver().SetLibFile("libtp_no_such_library.so.0");
  // The text names sqlite3.dll whatever file was set.
  EXPECT_EQ(ErrorOf([&] { nolib.Connect(); }), "Library sqlite3.dll is not loaded");

  EXPECT_EQ(ErrorOf([&] { conn.ExecSQL("SELEC 1"); }), "SQLIte error [SQL logic error (near \"SELEC\": syntax error)] [1]");
  EXPECT_EQ(ErrorOf([&] { conn.FetchAll("SELECT * FROM nope", rec); }),
            "SQLIte error [SQL logic error (no such table: nope)] [1]");
  // SQL made only of blanks prepares no statement and fails with its own text.
  EXPECT_EQ(ErrorOf([&] { conn.FetchAll("  ", rec); }), "STMT is not assigned");
  conn.ExecSQL("CREATE TABLE z (v INTEGER); INSERT INTO z VALUES (1), (-9223372036854775807 - 1);");
  // abs of the smallest 64-bit integer overflows on the second row. A failure during stepping
  // carries the prefix Error instead of SQLIte error.
  EXPECT_EQ(ErrorOf([&] { conn.FetchAll("SELECT abs(v) FROM z ORDER BY rowid", rec); }),
            "Error [SQL logic error (integer overflow)] [1]");
  EXPECT_EQ(rec.Count(), 1u);  // rows read before the failure stay
  conn.ExecSQL("CREATE TABLE u (k INTEGER PRIMARY KEY); INSERT INTO u VALUES (1);");
  EXPECT_EQ(ErrorOf([&] { conn.ExecSQL("INSERT INTO u VALUES (1)"); }),
            "SQLIte error [constraint failed (UNIQUE constraint failed: u.k)] [1555]");
}

// Connect succeeds on the junk file. The bad header only shows at the first statement, with code
// 26, and the file is left unchanged.
TEST_F(SQLiteConnection, FileThatIsNotADatabaseFailsAndStaysAsItWas) {
  const std::string junk = dir + "junk.db";
  const std::string content(4096, 'x');
  std::ofstream(junk, std::ios::binary) << content;
  TGConnection c;
  c.SetDatabase(junk);
  c.Connect();
  EXPECT_EQ(ErrorOf([&] { c.FetchAll("SELECT * FROM sqlite_master", rec); }),
            "SQLIte error [file is not a database (file is not a database)] [26]");
  EXPECT_EQ(ErrorOf([&] { c.ExecSQL("CREATE TABLE t (a)"); }),
            "SQLIte error [file is not a database (file is not a database)] [26]");
  c.Disconnect();
  std::ifstream in(junk, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST_F(SQLiteConnection, LockedDatabaseReportsBusyAfterTheTimeOut) {
  conn.ExecSQL("CREATE TABLE t (a INTEGER)");
  // BEGIN IMMEDIATE takes the write lock and holds it while conn's transaction stays open.
  conn.ExecSQL("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
  TGConnection other;
  // A short busy timeout makes the blocked insert give up quickly with code 5.
  other.SetBusyTimeout(20);
  other.SetDatabase(file);
  other.Connect();
  EXPECT_EQ(ErrorOf([&] { other.ExecSQL("INSERT INTO t VALUES (2)"); }),
            "SQLIte error [database is locked (database is locked)] [5]");
  conn.ExecSQL("COMMIT");
  // Once conn commits, the same insert succeeds and ExecSQL returns true.
  EXPECT_TRUE(other.ExecSQL("INSERT INTO t VALUES (2)"));
  other.FetchAll("SELECT COUNT(*) AS n FROM t", rec);
  EXPECT_EQ(rec.GetInt(0, 0), 2);
}

TEST_F(SQLiteConnection, TransactionFlagFollowsTheCalls) {
  conn.ExecSQL("CREATE TABLE t (a INTEGER)");
  // Commit without a transaction is still sent to SQLite, which gives the error text seen here.
  EXPECT_EQ(ErrorOf([&] { conn.Commit(); }),
            "SQLIte error [SQL logic error (cannot commit - no transaction is active)] [1]");
  EXPECT_FALSE(conn.InTransaction());

  conn.StartTransaction();
  EXPECT_TRUE(conn.InTransaction());
  EXPECT_FALSE(conn.AutoCommit());
  conn.ExecSQL("INSERT INTO t VALUES (1)");
  conn.Rollback();
  EXPECT_FALSE(conn.InTransaction());
  conn.FetchAll("SELECT COUNT(*) FROM t", rec);
  EXPECT_EQ(rec.GetInt(0, 0), 0);

  conn.StartTransaction();
  // The ROLLBACK inside the SQL ends the transaction without the flag changing. Commit then fails
  // against SQLite.
  conn.ExecSQL("INSERT INTO t VALUES (1); ROLLBACK;");
  EXPECT_ANY_THROW(conn.Commit());
  EXPECT_TRUE(conn.InTransaction());  // a failed commit leaves the flag
  // The transaction ended without us (as SQLite does on a full disk): the
  // cleanup's rollback does not throw from a catch block.
  EXPECT_NO_THROW(conn.Rollback());
  EXPECT_FALSE(conn.InTransaction());
  // With the flag cleared, an explicit rollback goes to SQLite and fails because no transaction is
  // open.
  EXPECT_ANY_THROW(conn.ExecSQL("ROLLBACK TRANSACTION;"));
}

TEST_F(SQLiteConnection, BoundValuesAreTakenAsTheyAre) {
  conn.ExecSQL("CREATE TABLE kv (k TEXT, v TEXT, n INTEGER, f DECIMAL(10,2))");
  // The quotes, semicolon and comment marker in a bound value stay plain data and do not become
  // SQL.
  const std::string value = "ООО \"Ромашка\" и O'Brien'; DROP TABLE kv; --";
  EXPECT_TRUE(conn.ExecSQL("INSERT INTO kv VALUES (?, ?, ?, ?)", {std::string("name"), value, 7, 1.5}));
  // nullptr binds SQL NULL, whatever the column's type.
  EXPECT_TRUE(conn.ExecSQL("INSERT INTO kv VALUES (?, ?, ?, ?)", {std::string("empty"), nullptr, nullptr, nullptr}));
  conn.FetchAll("SELECT v, n, f FROM kv WHERE k = ?", rec, {std::string("name")});
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.GetText(0, 0), value);
  EXPECT_EQ(rec.GetInt(0, 1), 7);
  EXPECT_DOUBLE_EQ(rec.GetDouble(0, 2), 1.5);
  conn.FetchAll("SELECT v FROM kv WHERE k = ?", rec, {std::string("empty")});
  EXPECT_TRUE(rec.IsNull(0, 0));

  // The number of ? marks must equal the number of values given. Values are also refused when the
  // text holds more than one statement. Neither call writes a row, as the count of 2 below shows.
  EXPECT_EQ(ErrorOf([&] { conn.ExecSQL("INSERT INTO kv (k) VALUES (?)", {std::string("a"), std::string("b")}); }),
            "The statement takes 1 bound values, 2 given");
  EXPECT_EQ(ErrorOf([&] { conn.ExecSQL("INSERT INTO kv (k) VALUES (?); DELETE FROM kv", {std::string("a")}); }),
            "Bound values are taken by one statement only");
  conn.FetchAll("SELECT COUNT(*) FROM kv", rec);
  EXPECT_EQ(rec.GetInt(0, 0), 2);
}

TEST_F(SQLiteConnection, AttachesFilesWhoseNamesHoldQuotes) {
  // The file name holds a quote and brackets, and the second alias holds a closing bracket; both
  // attach and are listed exactly as given.
  const std::string archive = dir + "it's [arch].db";
  {
    TGConnection a;
    a.SetDatabase(archive);
    a.Connect();
    a.ExecSQL("CREATE TABLE pays (id INTEGER); INSERT INTO pays VALUES (41), (42);");
  }
  conn.AttachDB(archive, "arch");
  conn.AttachDB(archive, "odd]name");
  std::vector<std::string> list;
  conn.GetAttachedDB(list);
  // GetAttachedDB lists alias=file for each attached database, in attach order, without main.
  EXPECT_EQ(list, (std::vector<std::string>{"arch=" + archive, "odd]name=" + archive}));
  conn.FetchAll("SELECT SUM(id) FROM arch.pays", rec);
  EXPECT_EQ(rec.GetInt(0, 0), 83);
  conn.GetTableNames("odd]name", list, mdTables);
  EXPECT_EQ(list, std::vector<std::string>{"pays"});

  conn.DetachDB("odd]name");
  conn.DetachDB("arch");
  conn.GetAttachedDB(list);
  EXPECT_TRUE(list.empty());
  // A missing file is refused before attaching, with this fixed text.
  EXPECT_EQ(ErrorOf([&] { conn.AttachDB(dir + "missing.db", "m"); }), "File [" + dir + "missing.db] don't exists");
}

TEST_F(SQLiteConnection, ListsTablesViewsIndexesTriggersAndColumns) {
  conn.ExecSQL(
      "CREATE TABLE Payments (id INTEGER, Receipt VARCHAR(50));"
      "CREATE INDEX ix_pay ON Payments (id);"
      "CREATE VIEW v_pay AS SELECT id FROM Payments;"
      "CREATE TRIGGER tr_pay AFTER INSERT ON Payments BEGIN SELECT 1; END;"
      "CREATE TABLE other (x);");
  // The stale entry shows that each call replaces the list and does not append to it.
  std::vector<std::string> list{"stale"};
  // mdBoth lists tables and views in creation order and leaves out indexes and triggers.
  conn.GetTableNames(list, mdBoth);
  EXPECT_EQ(list, (std::vector<std::string>{"Payments", "v_pay", "other"}));
  conn.GetTableNames(list, mdTables);
  EXPECT_EQ(list, (std::vector<std::string>{"Payments", "other"}));
  conn.GetTableNames(list, mdViews);
  EXPECT_EQ(list, std::vector<std::string>{"v_pay"});
  // Index and trigger lookups match the table name in any case.
  conn.GetIndexNames("PAYMENTS", list);
  EXPECT_EQ(list, std::vector<std::string>{"ix_pay"});
  conn.GetTriggerNames("payments", list);
  EXPECT_EQ(list, std::vector<std::string>{"tr_pay"});
  conn.GetFieldNames("Payments", list);
  EXPECT_EQ(list, (std::vector<std::string>{"id", "Receipt"}));
  // An unknown table yields an empty list, not an error.
  conn.GetFieldNames("main", "no_table", list);
  EXPECT_TRUE(list.empty());
}

TEST_F(SQLiteConnection, ReconnectKeepsTheFileAndBusyTimeoutApplies) {
  conn.ExecSQL("CREATE TABLE t (a); INSERT INTO t VALUES (1);");
  // Reconnect opens the same file again, so the table written before is still there.
  conn.Reconnect();
  EXPECT_TRUE(conn.Connected());
  conn.FetchAll("SELECT a FROM t", rec);
  EXPECT_EQ(rec.GetInt(0, 0), 1);
  // A new connection starts with the default busy timeout.
  EXPECT_EQ(TGConnection().BusyTimeout(), TGSQLiteConnection::DefaultBusyTimeout());
  conn.SetBusyTimeout(1234);
  EXPECT_EQ(conn.BusyTimeout(), 1234);
}

// A statement used again with other values answers for those values, also
// after more distinct texts than the connection keeps prepared.
TEST_F(SQLiteConnection, RepeatedStatementsTakeTheirNewValues) {
  conn.ExecSQL("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 0; i < 5; ++i)
    conn.ExecSQL("INSERT INTO t (k, v) VALUES (?, ?)", {std::int64_t{i}, "v" + std::to_string(i)});
  // The text key "4" finds row 4 through the INTEGER column's affinity. A null key matches no row.
  struct Case {
    TSQLParam key;
    const char* expected;  // nullptr: no row
  } const cases[] = {{std::int64_t{3}, "v3"}, {std::int64_t{0}, "v0"}, {std::int64_t{9}, nullptr},
                     {std::string("4"), "v4"}, {nullptr, nullptr},       {std::int64_t{3}, "v3"}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      // Each case fetches through the same text, so every run must bind its own key and not reuse
      // the previous one.
      conn.FetchAll("SELECT v FROM t WHERE k = ?", rec, {c.key});
      if (c.expected) {
        ASSERT_EQ(rec.Count(), 1u);
        EXPECT_EQ(rec.GetText(0, 0), c.expected);
      } else {
        EXPECT_EQ(rec.Count(), 0u);
      }
    }
    // Many other texts in between.
    for (int i = 0; i < 150; ++i) {
      // Each text differs by its constant, so the second round of cases runs after 150 other
      // statements.
      conn.FetchAll("SELECT v, " + std::to_string(i) + " AS n FROM t WHERE k = ?", rec, {std::int64_t{i % 5}});
      ASSERT_EQ(rec.Count(), 1u);
      EXPECT_EQ(rec.GetInt(0, 1), i);
    }
  }
  // Two updates with the same text run back to back, and each must apply its own values.
  conn.ExecSQL("UPDATE t SET v = ? WHERE k = ?", {std::string("new"), std::int64_t{3}});
  conn.ExecSQL("UPDATE t SET v = ? WHERE k = ?", {std::string("newer"), std::int64_t{4}});
  conn.FetchAll("SELECT k, v FROM t WHERE k >= ? ORDER BY k", rec, {std::int64_t{3}});
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.GetText(0, 1), "new");
  EXPECT_EQ(rec.GetText(1, 1), "newer");
  // A wrong number of values still fails, the kept statement included.
  EXPECT_EQ(ErrorOf([&] { conn.FetchAll("SELECT v FROM t WHERE k = ?", rec, {}); }),
            "The statement takes 1 bound values, 0 given");
  // The bound-value count check applies to kept statements too.
  EXPECT_EQ(ErrorOf([&] { conn.ExecSQL("UPDATE t SET v = ? WHERE k = ?", {std::string("x")}); }),
            "The statement takes 2 bound values, 1 given");
}

// Statements kept between calls hold no lock: another connection writes at
// once after every kind of call, a failed one included.
TEST_F(SQLiteConnection, KeptStatementsHoldNoLock) {
  conn.ExecSQL("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  conn.ExecSQL("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  TGConnection other;
  // With a busy timeout of 1, other's exclusive write fails unless conn holds no lock and has no
  // open transaction after each call.
  other.SetBusyTimeout(1);
  other.SetDatabase(file);
  other.Connect();
  // The fourth call fails on a duplicate key, so it checks that a failed statement also leaves no
  // lock.
  const std::vector<std::function<void()>> calls = {
      [&] { conn.FetchAll("SELECT k FROM t WHERE k > ?", rec, {std::int64_t{0}}); },
      [&] { conn.ExecSQL("SELECT k FROM t WHERE k > ?", {std::int64_t{0}}); },
      [&] { conn.ExecSQL("UPDATE t SET v = ? WHERE k = 1", {std::string("z")}); },
      [&] { ErrorOf([&] { conn.ExecSQL("INSERT INTO t VALUES (?, 'dup')", {std::int64_t{2}}); }); },
      [&] { conn.FetchAll("SELECT k FROM t WHERE k > ?", rec, {std::int64_t{0}}); },
  };
  int n = 100;
  for (const auto& call : calls) {
    call();
    EXPECT_TRUE(conn.AutoCommit());
    EXPECT_NO_THROW(other.ExecSQL("BEGIN EXCLUSIVE; INSERT INTO t VALUES (" + std::to_string(++n) + ", 'o'); COMMIT;"))
        << n;
  }
  // Five rows written by other, one after each call, all committed.
  conn.FetchAll("SELECT COUNT(*) FROM t WHERE v = ?", rec, {std::string("o")});
  EXPECT_EQ(rec.GetInt(0, 0), 5);
}

// A kept statement follows a schema changed by another connection.
TEST_F(SQLiteConnection, KeptStatementsFollowSchemaChanges) {
  conn.ExecSQL("CREATE TABLE t (a INTEGER)");
  conn.ExecSQL("INSERT INTO t VALUES (?)", {std::int64_t{1}});
  conn.FetchAll("SELECT * FROM t WHERE a = ?", rec, {std::int64_t{1}});
  EXPECT_EQ(rec.FieldsInfo.Count(), 1);
  TGConnection other;
  other.SetDatabase(file);
  other.Connect();
  // After another connection adds a column, the same text returns both columns and the default
  // value x.
  other.ExecSQL("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'");
  conn.FetchAll("SELECT * FROM t WHERE a = ?", rec, {std::int64_t{1}});
  ASSERT_EQ(rec.FieldsInfo.Count(), 2);
  EXPECT_EQ(rec.GetText(0, 1), "x");
  other.ExecSQL("DROP TABLE t; CREATE TABLE t (c TEXT, d TEXT)");
  // The new table has two columns, so an insert with one value and no column list fails.
  EXPECT_NE(ErrorOf([&] { conn.ExecSQL("INSERT INTO t VALUES (?)", {std::int64_t{2}}); }), "(no error)");
  EXPECT_TRUE(conn.ExecSQL("INSERT INTO t (c) VALUES (?)", {std::string("y")}));
  conn.FetchAll("SELECT * FROM t WHERE c = ?", rec, {std::string("y")});
  EXPECT_EQ(rec.Count(), 1u);
}

// A statement prepared before the connection was confined to page SQL is
// checked like any other afterwards.
TEST_F(SQLiteConnection, ConfinementAlsoHoldsForStatementsPreparedBefore) {
  conn.ExecSQL("CREATE TABLE t (a INTEGER)");
  conn.ExecSQL("INSERT INTO t VALUES (?)", {std::int64_t{1}});
  conn.ExecSQL("DELETE FROM t WHERE a = ?", {std::int64_t{5}});
  // After the connection is confined to read SQL, DELETE and INSERT texts prepared earlier are
  // refused, while a SELECT still runs.
  TPageConfinement::Confine(conn, TPageSQL::Read);
  EXPECT_NE(ErrorOf([&] { conn.ExecSQL("DELETE FROM t WHERE a = ?", {std::int64_t{1}}); }), "(no error)");
  EXPECT_NE(ErrorOf([&] { conn.ExecSQL("INSERT INTO t VALUES (?)", {std::int64_t{2}}); }), "(no error)");
  conn.FetchAll("SELECT a FROM t WHERE a >= ?", rec, {std::int64_t{0}});
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.GetInt(0, 0), 1);
}

// Closing with statements kept leaves the file free: it can be replaced and
// opened again.
TEST_F(SQLiteConnection, DisconnectEndsTheKeptStatements) {
  conn.ExecSQL("CREATE TABLE t (a INTEGER)");
  conn.ExecSQL("INSERT INTO t VALUES (?)", {std::int64_t{7}});
  conn.FetchAll("SELECT a FROM t WHERE a = ?", rec, {std::int64_t{7}});
  // Disconnect has to end the kept statements. Only then can the file be replaced by rename, and
  // the same text, prepared again, reads the new file's 8 and no longer the old 7.
  conn.Disconnect();
  {
    TGConnection fresh;
    fresh.SetDatabase(dir + "fresh.db");
    fresh.Connect();
    fresh.ExecSQL("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (8);");
  }
  fs::rename(dir + "fresh.db", file);
  conn.Connect();
  conn.FetchAll("SELECT a FROM t WHERE a = ?", rec, {std::int64_t{8}});
  EXPECT_EQ(rec.Count(), 1u);
  conn.FetchAll("SELECT a FROM t WHERE a = ?", rec, {std::int64_t{7}});
  EXPECT_EQ(rec.Count(), 0u);
}

}  // namespace
}  // namespace tp
