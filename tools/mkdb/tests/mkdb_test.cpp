/*
 * Tests the mkdb tool by running it as a child process on a temporary folder and reading the
 * SQLite files it leaves. Each table in db_schema::InstalledTables must exist, cash.db must hold
 * its expected tables, and a Log folder must appear beside the database folder. A second run must
 * keep rows already inserted. Created files and folders must carry no group or other bits even
 * under umask 022. A path that cannot be made or a missing argument must give exit codes 1 and 2.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/db_schema.h"
#include "foundation/sqlite_db.h"
#include "foundation/sys_utils.h"
#include "platform/paths.h"
#include "temp_dir.h"

namespace tp {
namespace {

// Lists table names from sqlite_master in name order; the EXPECT inside marks the test failed,
// without stopping it, when the query fails.
std::vector<std::string> Tables(const std::string& file) {
  std::vector<std::string> names;
  TSQLiteDB db(file);
  EXPECT_TRUE(db.Select("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
  for (; !db.Query().Eof(); db.Query().Next()) names.push_back(db.Query().FieldByName("name").AsString());
  return names;
}

TEST(Mkdb, LaysOutTheStartingDatabasesAndKeepsThemOnASecondRun) {
  test::TempDir tmp;
  const std::string folder = tmp / "UserData/Database/";
  // The folder does not exist yet, so the run itself must create UserData/Database.
  ASSERT_EQ(RunAndWait({MKDB_PATH, folder}, 0, 60000), 0);
  for (const db_schema::TInstalledTable& t : db_schema::InstalledTables()) {
    TSQLiteDB db(folder + t.file);
    EXPECT_TRUE(db.TableExist(t.table)) << t.file << " " << t.table;
  }
  const std::vector<std::string> cash = Tables(folder + "cash.db");
  for (const char* table : {"cash", "shifts", "encash", "shifts_amount", "cash_operation_type"})
    EXPECT_NE(std::find(cash.begin(), cash.end(), table), cash.end()) << table;
  EXPECT_TRUE(platform::DirectoryExists(tmp / "UserData/Log/"));

  {
    TSQLiteDB settings(folder + "settings.db");
    // A row added between runs must survive the second run, which shows existing tables are kept.
    // The block closes this handle before mkdb runs again.
    ASSERT_TRUE(settings.ExecSQL("INSERT INTO information_terminal (key, value) VALUES ('point_num', '17')"));
  }
  ASSERT_EQ(RunAndWait({MKDB_PATH, folder}, 0, 60000), 0);
  TSQLiteDB settings(folder + "settings.db");
  ASSERT_TRUE(settings.Select("SELECT value FROM information_terminal WHERE key = 'point_num'"));
  EXPECT_EQ(settings.Query().FieldByName("value").AsString(), "17");
}

// What the program creates is its owner's only, whatever umask it inherits.
TEST(Mkdb, CreatesItsFilesForTheOwnerOnly) {
  test::TempDir tmp;
  const std::string folder = tmp / "UserData/Database/";
  // The child inherits this permissive umask, so only the tool's own umask keeps the group and
  // other bits off.
  const mode_t old = ::umask(022);
  const int rc = RunAndWait({MKDB_PATH, folder}, 0, 60000);
  ::umask(old);
  ASSERT_EQ(rc, 0);
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp / "UserData")) {
    // the log files keep the logger's own mode (owner and group)
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".log" || ext == ".cry2")) continue;
    const int m = mode(e.path().string());
    // A zero result from m & 077 means no group or other bits: 0600 passes, 0644 fails.
    EXPECT_EQ(m & 077, 0) << e.path() << " " << std::oct << m;
    if (e.is_regular_file()) ++files;
  }
  EXPECT_GT(files, 0);
  EXPECT_EQ(mode(folder + "cash.db"), 0600);
  EXPECT_EQ(mode(tmp / "UserData/Log"), 0700);
}

TEST(Mkdb, AFolderThatCannotBeMadeFails) {
  test::TempDir tmp;
  {
    std::FILE* f = std::fopen((tmp / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // A regular file sits where a folder is needed, so mkdb returns 1; with no folder argument it
  // returns the usage code 2.
  EXPECT_EQ(RunAndWait({MKDB_PATH, tmp / "file/Database"}, 0, 60000), 1);
  EXPECT_EQ(RunAndWait({MKDB_PATH}, 0, 60000), 2);
}

}  // namespace
}  // namespace tp
