/*
 * Tests the POSIX system helpers: running a process and waiting, command-line lookup, guarded
 * folder deletion, file listing, flag files, GUIDs, special folders and typed INI values. Each
 * test builds its files in a fresh TempDir. The flag test uses test::Installation, so GlobalVars
 * paths point into it. The special-folder test sets XDG_DATA_HOME and unsets it again before
 * checking the connection text.
 */
#include "foundation/sys_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/ini_helpers.h"
#include "key_fixture.h"

using namespace tp;
namespace fs = std::filesystem;

TEST(SysUtils, RunAndWaitResults) {
  // The child's exit status is returned as is.
  EXPECT_EQ(RunAndWait({"sh", "-c", "exit 3"}, 0, 5000), 3);
  EXPECT_EQ(RunAndWait({"true"}, 0, 5000), 0);
  // A 50 ms limit on a 10 s sleep returns the timeout sentinel, not a status.
  EXPECT_EQ(RunAndWait({"sleep", "10"}, 0, 50), kRunWaitTimeout);
  EXPECT_EQ(kRunWaitTimeout, 258259);
  // A missing program and an empty argument list both give 2.
  EXPECT_EQ(RunAndWait({"/no/such/program"}, 0, 1000), 2);
  EXPECT_EQ(RunAndWait({}, 0, 1000), 2);
}

TEST(SysUtils, CommandLineParams) {
  std::vector<std::string> args = {"-dev", "LOGIN=abc=def", "login=second", "pass="};
  // Names match without regard to case, the first match wins, and the value is everything after
  // the first '='.
  EXPECT_EQ(GetCmdLineParam(args, "login"), "abc=def");
  // "pass=" is present but empty, which reads the same as absent.
  EXPECT_EQ(GetCmdLineParam(args, "Pass"), "");
  EXPECT_EQ(GetCmdLineParam(args, "missing"), "");
  EXPECT_EQ(FixPathDelimiters("a\\b/c"), "a/b/c");
}

TEST(SysUtils, DeleteDirRefusesWhatItMustNotDelete) {
  test::TempDir dir;
  fs::create_directories(dir / "keep/inner");
  fs::create_directories(dir / "victim/sub");
  std::ofstream(dir / "keep/inner/precious.txt") << "x";
  std::ofstream(dir / "victim/sub/f.txt") << "x";
  // A link inside victim leads to keep, so deletion must remove the link and not follow it.
  fs::create_directory_symlink(dir / "keep", dir / "victim/link-out");

  EXPECT_NE(ShellDeleteDir(""), 0);
  EXPECT_NE(ShellDeleteDir("/"), 0);
  EXPECT_NE(ShellDeleteDir("/tmp"), 0);
  // Empty, root, /tmp and a path through ".." are all refused, and nothing under keep is touched.
  EXPECT_NE(ShellDeleteDir(dir / "victim/../keep"), 0);
  EXPECT_TRUE(fs::exists(dir / "keep/inner/precious.txt"));
  EXPECT_FALSE(DeleteDir(dir / "victim/link-out"));  // a link is not a folder to enter

  // A trailing slash is accepted.
  EXPECT_TRUE(DeleteDir(dir / "victim/"));
  EXPECT_FALSE(fs::exists(dir / "victim"));
  EXPECT_TRUE(fs::exists(dir / "keep/inner/precious.txt"));  // the link was removed, not followed
  EXPECT_FALSE(DeleteDir(dir / "victim"));                   // already gone
}

TEST(SysUtils, FileListFilterPathAndRecursion) {
  test::TempDir dir;
  fs::create_directories(dir / "logs/2026.12.01");
  for (const char* f : {"a.log", "b.txt", "logs/c.log", "logs/2026.12.01/d.log"}) std::ofstream(dir / f) << "x";
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> list;
  // The pattern is a regular expression on file names. With both flags false, only top-level bare
  // names come back; with both true, the listing descends into subfolders and gives full paths.
  ASSERT_TRUE(GetFileList(dir.path(), "\\.log$", &list, false, false));
  EXPECT_EQ(sorted(list), (std::vector<std::string>{"a.log"}));
  list.clear();
  ASSERT_TRUE(GetFileList(dir.path(), "\\.log$", &list, true, true));
  EXPECT_EQ(sorted(list), sorted({dir / "a.log", dir / "logs/c.log", dir / "logs/2026.12.01/d.log"}));
  list.clear();
  // An empty pattern matches every top-level file: a.log and b.txt.
  ASSERT_TRUE(GetFileList(dir.path(), "", &list, false, false));
  EXPECT_EQ(list.size(), 2u);
  // An invalid regular expression makes the call fail.
  EXPECT_FALSE(GetFileList(dir.path(), "([", &list, false, false));
  list.clear();
  EXPECT_TRUE(GetFileList("", "", &list, false, false));
  EXPECT_TRUE(list.empty());
}

TEST(SysUtils, SetFlagStaysInTheFlagsFolder) {
  test::Installation inst;
  SetFlag("need_update");
  EXPECT_TRUE(fs::exists(GlobalVars().FlagsPath + "need_update"));
  // Names with "..", a slash, or no name at all must create nothing, inside or outside the flags
  // folder.
  SetFlag("../escaped");
  SetFlag("a/b");
  SetFlag("");
  EXPECT_FALSE(fs::exists(GlobalVars().UserDataPath + "escaped"));
  EXPECT_FALSE(fs::exists(GlobalVars().FlagsPath + "a"));
}

TEST(SysUtils, GuidsAreTimeOrderedAndUnique) {
  auto a = NewGUID(), b = NewGUID();
  EXPECT_NE(a, b);
  // In a version-7 GUID the first 6 bytes hold the time, so a later GUID never sorts lower there.
  EXPECT_LE(std::vector<uint8_t>(a.begin(), a.begin() + 6), std::vector<uint8_t>(b.begin(), b.begin() + 6));
  std::string s = platform::GuidToString(a);
  EXPECT_EQ(s.size(), 38u);
  EXPECT_EQ(s.front(), '{');
  // In "{xxxxxxxx-xxxx-7…" the version digit sits at index 15.
  EXPECT_EQ(s[15], '7');  // version digit
}

TEST(SysUtils, SpecialFoldersAndConnection) {
  test::TempDir dir;
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // The path comes with a trailing slash, and the folder is created.
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), dir / "data/");
  EXPECT_TRUE(fs::is_directory(dir / "data"));
  // An unknown folder id gives empty.
  EXPECT_EQ(GetSpecialFolderPath(0x7777), "");
  unsetenv("XDG_DATA_HOME");
  const std::string kinds[] = {"Отсутствует.", "Модем.", "Локальная сеть.", "Прокси."};
  // Whatever the machine's connection, the text is one of the four known kinds.
  EXPECT_NE(std::find(std::begin(kinds), std::end(kinds), GetConnectionKindText()), std::end(kinds));
}

TEST(IniHelpers, TypedValues) {
  test::TempDir dir;
  const std::string f = dir / "t.ini";
  std::ofstream(f) << "[S]\nhex=0x1F\nneg=-12\nbad=12abc\nzero=0\nyes=5\nwhen=24.12.2026 13:45:10\nnotdate=yesterday\n";
  // Section and key names ignore case, and "0x" hex is read: 0x1F is 31.
  EXPECT_EQ(ReadIniInteger(f, "s", "HEX", 0), 31);
  EXPECT_EQ(ReadIniInteger(f, "S", "neg", 0), -12);
  // Trailing junk makes the value unreadable, so the default comes back.
  EXPECT_EQ(ReadIniInteger(f, "S", "bad", 77), 77);
  EXPECT_EQ(ReadIniInteger(f, "S", "missing", 5), 5);
  EXPECT_FALSE(ReadIniBool(f, "S", "zero", true));
  EXPECT_TRUE(ReadIniBool(f, "S", "yes", false));
  // "12abc" is not an integer, so the Boolean read also falls back to its default.
  EXPECT_TRUE(ReadIniBool(f, "S", "bad", true));
  DateTime def{};
  DateTime t = ReadIniDateTime(f, "S", "when", def);
  EXPECT_EQ(FormatLocalDateTime(t), "24.12.2026 13:45:10");
  // Unparsable date text gives the default back.
  EXPECT_EQ(ReadIniDateTime(f, "S", "notdate", def), def);
  WriteIniDateTime(f, "S", "stamp", t);
  EXPECT_EQ(ReadIniString(f, "S", "stamp", ""), "24.12.2026 13:45:10");
  // Section erasure ignores case too.
  EraseIniSection(f, "s");
  EXPECT_EQ(ReadIniString(f, "S", "hex", "gone"), "gone");
}
