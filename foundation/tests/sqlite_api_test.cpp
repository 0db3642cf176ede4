/*
 * Checks TGSQLiteDriver, which loads a SQLite shared library at run time, binds its exports into
 * the SQLite3_API table and wraps them in methods that return result codes and std::string values.
 * LoadApi has to succeed before Open and the other wrappers are called, and UnLoadApi clears the
 * table again. Some tests put local functions into SQLite3_API entries to see what the wrappers
 * pass on.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/sqlite_api.h"

namespace tp {
namespace {

TEST(SQLiteDriver, BindsTheSystemLibraryWithoutTheCodecEntryPoints) {
  TGSQLiteDriver d;
  EXPECT_EQ(d.LibFile(), "libsqlite3.so.0");
  // An empty name keeps the default library name.
  d.SetLibFile("");
  EXPECT_EQ(d.LibFile(), "libsqlite3.so.0");

  ASSERT_TRUE(d.LoadApi());
  EXPECT_TRUE(d.Loaded());
  // The system library lacks the codec exports, so key and rekey stay null, and Key and ReKey
  // below return 0 without calling anything.
  EXPECT_EQ(d.SQLite3_API.key, nullptr);
  EXPECT_EQ(d.SQLite3_API.rekey, nullptr);
  EXPECT_FALSE(d.LibVersion().empty());

  sqlite3* db = nullptr;
  ASSERT_EQ(d.Open(":memory:", 0, &db), SQLITE_OK);
  EXPECT_EQ(d.Key(db, "k", 1), 0);
  EXPECT_EQ(d.ReKey(db, "k", 1), 0);
  EXPECT_EQ(d.Close(db), SQLITE_OK);

  EXPECT_TRUE(d.UnLoadApi());
  EXPECT_FALSE(d.Loaded());
  EXPECT_EQ(d.SQLite3_API.open_v2, nullptr);
  // A second unload returns false because nothing is loaded any more.
  EXPECT_FALSE(d.UnLoadApi());
}

TEST(SQLiteDriver, MissingLibraryOrMissingExportsDoNotBind) {
  struct Case {
    const char* file;
    bool loads;  // the file itself loads, but lacks the entry points
  };
  // A missing file fails to load and sets an error text. libz loads as a file but lacks the SQLite
  // exports, so LoadApi fails while Loaded stays true and LoadError stays empty.
  for (const Case& c : {Case{"libtp_no_such_library.so.0", false}, Case{"libz.so.1", true}}) {
    SCOPED_TRACE(c.file);
    TGSQLiteDriver d;
    d.SetLibFile(c.file);
    EXPECT_FALSE(d.LoadApi());
    EXPECT_EQ(d.Loaded(), c.loads);
    EXPECT_EQ(d.LoadError().empty(), c.loads);
  }
}

int g_open_flags = 0;
// Put in place of open_v2: it records the flags it receives and fails, so no database is opened.
int RecordingOpen(const char*, sqlite3** db, int flags, const char*) {
  g_open_flags = flags;
  *db = nullptr;
  return SQLITE_CANTOPEN;
}
// These replace the threadsafe entry so it reports 0 or 1.
int SingleThreaded() { return 0; }
int Serialized() { return 1; }

TEST(SQLiteDriver, OpenAddsNoMutexOnlyForAThreadSafeLibrary) {
  TGSQLiteDriver d;
  ASSERT_TRUE(d.LoadApi());
  d.SQLite3_API.open_v2 = RecordingOpen;
  sqlite3* db = nullptr;

  d.SQLite3_API.threadsafe = SingleThreaded;
  d.Open("x.db", 0x40000, &db);
  // The 0x40000 passed in does not reach open_v2, which gets 6.
  EXPECT_EQ(g_open_flags, 6);

  d.SQLite3_API.threadsafe = Serialized;
  d.Open("x.db", 0, &db);
  // With a nonzero threadsafe result, the 0x8000 bit is added to the same 6.
  EXPECT_EQ(g_open_flags, 0x8006);
}

TEST(SQLiteDriver, ReadersCountColumnsFromZeroExceptGetBlob) {
  TGSQLiteDriver d;
  ASSERT_TRUE(d.LoadApi());
  sqlite3* db = nullptr;
  ASSERT_EQ(d.Open(":memory:", 0, &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string tail;
  // The tail receives the text after the first statement, including its leading space.
  ASSERT_EQ(d.Prepare(db, "SELECT x'00FF01' AS b, 'текст' AS t, 42 AS n; SELECT 2", &tail, &st), SQLITE_OK);
  EXPECT_EQ(tail, " SELECT 2");
  ASSERT_EQ(d.Step(st), SQLITE_ROW);
  EXPECT_EQ(d.ColumnCount(st), 3);
  // GetBlob counts columns from 1, so index 1 here is column b. ColumnText, ColumnName and
  // ColumnInt64 count from 0.
  EXPECT_EQ(d.GetBlob(st, 1), std::string("\x00\xFF\x01", 3));
  EXPECT_EQ(d.ColumnText(st, 1), "текст");
  EXPECT_EQ(d.ColumnName(st, 2), "n");
  EXPECT_EQ(d.ColumnInt64(st, 2), 42);
  EXPECT_EQ(d.ColumnType(st, 0), SQLITE_BLOB);
  EXPECT_EQ(d.Step(st), SQLITE_DONE);
  d.Finalize(st);
  d.Close(db);
}

TEST(SQLiteDriver, ErrorMessageWithCyrillicComesBackIntact) {
  TGSQLiteDriver d;
  ASSERT_TRUE(d.LoadApi());
  sqlite3* db = nullptr;
  ASSERT_EQ(d.Open(":memory:", 0, &db), SQLITE_OK);
  std::string msg;
  // The Cyrillic table name comes back byte for byte, both through the Exec out-parameter and
  // through LastErrMsg.
  EXPECT_EQ(d.Exec(db, "SELECT * FROM [Платежи]", nullptr, nullptr, &msg), SQLITE_ERROR);
  EXPECT_EQ(msg, "no such table: Платежи");
  EXPECT_EQ(d.LastErrMsg(db), "no such table: Платежи");
  EXPECT_EQ(d.ErrorString(SQLITE_BUSY), "database is locked");
  d.Close(db);
}

}  // namespace
}  // namespace tp
