/*
 * Checks IniFile against real files in a temporary folder: defaults for absent files and keys,
 * case-insensitive section and key names with trimmed and unquoted values, writes that keep
 * comments, order and CRLF line ends, rejected input, file modes, and writers running at the same
 * time. WriteFile and ReadFile work on raw bytes, so each expectation is on the exact text on disk
 * and not only on what IniFile reads back. An IniFile is made per path and may be made again
 * between steps, and each read of the file right after a WriteString expects the change to be on
 * disk already.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_dir.h"

using tp::platform::IniFile;

namespace {
// Binary mode, so the byte order mark and the \r\n line ends in the test texts reach the file
// unchanged.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// Reads the whole file as raw bytes, so line ends compare exactly.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(Ini, MissingFileAndKeyReadTheDefault) {
  tp::test::TempDir dir;
  IniFile ini(dir / "none.ini");
  EXPECT_EQ(ini.ReadString("S", "k", "def"), "def");
  EXPECT_FALSE(ini.SectionExists("S"));
  // The stream check below expects the path still not to exist, so erasing in a missing file must
  // not create it.
  ini.EraseSection("S");  // nothing to do, no file made
  EXPECT_FALSE(std::ifstream(dir / "none.ini").good());
}

TEST(Ini, NamesIgnoreCaseValuesAreTrimmedAndUnquoted) {
  tp::test::TempDir dir;
  // The text opens with a UTF-8 byte order mark, holds a line without '=', and repeats [terminal]
  // later in other case. By the expectations below, the first HomePage value is the one read, the
  // bad line is passed over, and each section and key name is listed once, in its first spelling.
  WriteFile(dir / "a.ini",
            "\xEF\xBB\xBF; comment\r\n[Terminal]\r\n  HomePage =  C:\\site\\index.html  \r\n"
            "Quoted=\" spaced \"\r\nbroken line without equals\r\n[Other]\r\nx=1\r\n[terminal]\r\nHomePage=second\r\n");
  IniFile ini(dir / "a.ini");
  EXPECT_EQ(ini.ReadString("TERMINAL", "homepage", ""), "C:\\site\\index.html");
  EXPECT_EQ(ini.ReadString("terminal", "QUOTED", ""), " spaced ");
  EXPECT_EQ(ini.ReadString("Other", "x", ""), "1");
  EXPECT_EQ(ini.ReadSection("Terminal"), (std::vector<std::string>{"HomePage", "Quoted"}));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Terminal", "Other"}));
}

TEST(Ini, WritesKeepOrderCommentsAndLineEnds) {
  tp::test::TempDir dir;
  const std::string path = dir / "b.ini";
  WriteFile(path, "; keep me\r\n[A]\r\none=1\r\ntwo=2\r\n\r\n[B]\r\nz=26\r\n");
  IniFile ini(path);
  // "a" and "ONE" find [A] and one despite their case; the line is rewritten with the caller's
  // spelling "ONE". A new key lands after the last key of its section, before the blank line, and
  // a new section is appended after a blank line, all with \r\n ends.
  ini.WriteString("a", "ONE", "uno");
  ini.WriteString("A", "three", "3");
  ini.WriteString("C", "new", "value");
  EXPECT_EQ(ReadFile(path),
            "; keep me\r\n[A]\r\nONE=uno\r\ntwo=2\r\nthree=3\r\n\r\n[B]\r\nz=26\r\n\r\n[C]\r\nnew=value\r\n");
  // Erasing [B] takes its header, its key and one blank line, so a single blank line stays between
  // [A] and [C].
  ini.EraseSection("b");
  ini.DeleteKey("A", "two");
  EXPECT_EQ(ReadFile(path), "; keep me\r\n[A]\r\nONE=uno\r\nthree=3\r\n\r\n[C]\r\nnew=value\r\n");
}

TEST(Ini, WriteCreatesFileAndRejectsLineBreaks) {
  tp::test::TempDir dir;
  IniFile ini(dir / "new.ini");
  ini.WriteString("S", "k", "v");
  EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
  // Both rejected writes throw IniError and leave the earlier value, as the next read confirms.
  EXPECT_THROW(ini.WriteString("S", "k", "a\nb"), tp::platform::IniError);
  EXPECT_THROW(ini.WriteString("S", "k=x", "v"), tp::platform::IniError);
  EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
  // Parent folders are not created, so writing there fails.
  IniFile nowhere(dir / "missing/sub/x.ini");
  EXPECT_THROW(nowhere.WriteString("S", "k", "v"), tp::platform::IniError);
}

TEST(Ini, NewFileIsTheOwnersOnlyAnExistingFileKeepsItsMode) {
  tp::test::TempDir dir;
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  // The first write creates the file with mode 0600, and the second write keeps it.
  IniFile created(dir / "Fiscal.ini");
  created.WriteString("Mockreg", "AdminPass", "30");
  EXPECT_EQ(mode(dir / "Fiscal.ini"), 0600);
  created.WriteString("Mockreg", "CashierPass", "1");
  EXPECT_EQ(mode(dir / "Fiscal.ini"), 0600);
  // For an existing file, a write of a key named "k" leaves whatever mode chmod set, and the new
  // value is still read back.
  for (int kept : {0644, 0640, 0600}) {
    SCOPED_TRACE(kept);
    const std::string path = dir / "Kept.ini";
    WriteFile(path, "[S]\nk=1\n");
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(kept)), 0);
    IniFile(path).WriteString("S", "k", "2");
    EXPECT_EQ(mode(path), kept);
    EXPECT_EQ(IniFile(path).ReadString("S", "k", ""), "2");
  }
}

TEST(Ini, AnExistingFileThatReceivesAPasswordBecomesTheOwnersOnly) {
  tp::test::TempDir dir;
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  // Every key here that contains "pass" in some case drops the group and other bits and keeps the
  // owner's, so 0755 becomes 0700 and 0664 becomes 0600; "Name" leaves 0644 alone.
  const struct {
    int before;
    const char* key;
    int after;
  } cases[] = {
      {0644, "AdminPass", 0600}, {0644, "pass", 0600},   {0664, "CashierPass", 0600}, {0755, "KeyPassword", 0700},
      {0640, "PASS", 0600},      {0644, "Name", 0644},   {0600, "AdminPass", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.before));
    const std::string path = dir / "Settings.ini";
    WriteFile(path, "[Proxy]\ntype=http\n");
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
    IniFile(path).WriteString("Proxy", c.key, "secret");
    EXPECT_EQ(mode(path), c.after);
    EXPECT_EQ(IniFile(path).ReadString("Proxy", c.key, ""), "secret");
    // The untouched key must survive the rewrite that changes the mode.
    EXPECT_EQ(IniFile(path).ReadString("Proxy", "type", ""), "http");
  }
}

// Eight threads, each with its own IniFile on one path, write 25 keys each into three sections
// chosen by t % 3, so threads 0, 3 and 6 share S0; all 200 keys must be read back with their
// values.
TEST(Ini, ConcurrentWritersLoseNothing) {
  tp::test::TempDir dir;
  const std::string path = dir / "c.ini";
  constexpr int kThreads = 8, kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      IniFile ini(path);
      for (int k = 0; k < kKeys; ++k)
        ini.WriteString("S" + std::to_string(t % 3), "k" + std::to_string(t) + "_" + std::to_string(k),
                        std::to_string(k));
    });
  for (auto& th : threads) th.join();
  IniFile ini(path);
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k)
      ASSERT_EQ(ini.ReadString("S" + std::to_string(t % 3), "k" + std::to_string(t) + "_" + std::to_string(k), "?"),
                std::to_string(k));
  // No temporary file is left behind.
  int files = 0;
  // directory_iterator does not descend, and only regular files are counted.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}
