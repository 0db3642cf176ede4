/*
 * Exercises the TLog singleton against real files in a temporary folder for each test, with a fake
 * clock so that stamps and day folders are fixed, and reads every written file back byte for byte.
 * Plain lines go to <app path>/<yyyy.mm.dd>/<name>.log and, unless the flavour turns it off, to a
 * second copy under XDG_DATA_HOME. Encrypted lines go to a .cry2 file that ReadCryptLogFile reads
 * back. Pending attributes set through SetCrypt, SetPassphrase and SetLogTime are checked to cover
 * one Add call only. Forked children and threads check locking, held files and write failures.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/global_vars.h"
#include "foundation/log_crypt.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;
using std::chrono::milliseconds;

// Bytes at the start of every plain log file, written once when the file is created; each
// expectation puts them before the file's first line.
const std::string kBom = "\xEF\xBB\xBF";

// Builds an instant from local calendar fields, so expected stamps are written in the same local
// time the logger prints. tm_isdst = -1 lets mktime work out daylight saving itself, and mktime
// works in whole seconds, so the milliseconds are added afterwards: (2024,3,5,14,7,9,42) stamps as
// "05.03.2024 14:07:09.042".
WallClock::time_point Local(int y, int mo, int d, int h, int mi, int s, int ms) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return WallClock::from_time_t(std::mktime(&t)) + milliseconds(ms);
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so a
// check on a missing file fails on content rather than by exception.
std::string LogReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "dd.mm.yyyy hh:nn:ss.zzz " at the start of a line.
bool HasStamp(const std::string& line) {
  // '#' stands for any digit and every other character must match exactly. The mask is 24
  // characters long, which is why callers look for the tag at offset 24.
  static const std::string mask = "##.##.#### ##:##:##.### ";
  if (line.size() < mask.size()) return false;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == '#' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != mask[i]) return false;
  }
  return true;
}

// A time-stamped line: the stamp, `prefix`, a "<thread>-<line>" id, `suffix`.
bool IsStampedLine(const std::string& line, const std::string& prefix, const std::string& suffix) {
  // Example: "05.03.2024 14:07:09.042 [Inf] plain 3-12 " with prefix "[Inf] plain " and suffix " "
  // scans the id "3-12" and leaves exactly " ".
  if (!HasStamp(line) || line.compare(24, prefix.size(), prefix) != 0) return false;
  const std::size_t id = 24 + prefix.size();
  std::size_t end = id;
  while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-')) ++end;
  // An empty id fails, and the suffix must be the whole rest of the line, not only its start.
  return end > id && line.substr(end) == suffix;
}

// Clock handed to the logger. Now returns whatever the test stores in now, and Sleep only records
// the requested delay, so retry waits cost no real time and can be counted.
class FakeClock : public TLogClock {
 public:
  explicit FakeClock(WallClock::time_point t) : now(t) {}
  WallClock::time_point Now() override { return now; }
  void Sleep(milliseconds d) override { sleeps.push_back(d); }
  WallClock::time_point now;
  std::vector<milliseconds> sleeps;
};

// Each test has its own folders for both copies and a fresh logger.
class LogTest : public ::testing::Test {
 protected:
  // XDG_DATA_HOME points into the temporary folder so that the second copy lands under SysFile.
  // The singleton is destroyed and the flavour set before the first Log() call, because the
  // flavour test shows that a new instance takes the flavour in force when it is made. The fake
  // clock reads 05.03.2024 14:07:09.042, which gives the stamps in the expectations and the
  // default day folder 2024.03.05.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::SetFlavour(TLogFlavour::Program);
    clock_ = std::make_shared<FakeClock>(Local(2024, 3, 5, 14, 7, 9, 42));
    Log().SetAppLogPath((root_ / "app").string());
    Log().SetClock(clock_);
  }
  // Also restores the Program flavour, because the flavour test leaves the singleton set to
  // another one.
  void TearDown() override {
    TLog::DestroyInstance();
    TLog::SetFlavour(TLogFlavour::Program);
  }
  test::TempDir tmp_;

  static TLog& Log() { return TLog::GetInstance(); }
  // Expected path of the first copy: <app path>/<day>/<name>, where the day comes from the clock
  // in yyyy.mm.dd form.
  fs::path AppFile(const std::string& name, const std::string& day = "2024.03.05") const {
    return root_ / "app" / day / name;
  }
  // Expected path of the second copy, under the XDG data folder with the same day layout.
  fs::path SysFile(const std::string& name, const std::string& day = "2024.03.05") const {
    return root_ / "xdg" / "Zarvex" / "log" / day / name;
  }

  fs::path root_;
  std::shared_ptr<FakeClock> clock_;
};

// Each case writes to its own log name, so every file holds exactly the header and one line.
// Request and response put the text on the line after the tag, and lmClear writes the text alone
// with no stamp, even when the text is empty.
TEST_F(LogTest, EveryKindHasItsTagAndStamp) {
  const struct {
    TLogMsgType type;
    std::string text;
    std::string line;
  } cases[] = {
      {lmInfo, "a", "05.03.2024 14:07:09.042 [Inf] a\r\n"},
      {lmWarning, "a", "05.03.2024 14:07:09.042 [Wrn] a\r\n"},
      {lmError, "a", "05.03.2024 14:07:09.042 [Err] a\r\n"},
      {lmRequest, "{\"x\":1}", "05.03.2024 14:07:09.042 [Request]\r\n{\"x\":1}\r\n"},
      {lmResponse, "ok", "05.03.2024 14:07:09.042 [Response]\r\nok\r\n"},
      {lmSQL, "select 1", "05.03.2024 14:07:09.042 [SQL] select 1\r\n"},
      {lmDebug, "a", "05.03.2024 14:07:09.042 [Debug] a\r\n"},
      {lmHost, "a", "05.03.2024 14:07:09.042 [Host] a\r\n"},
      {lmClear, "bare", "bare\r\n"},
      {lmClear, "", "\r\n"},
      {lmJS, "a", "05.03.2024 14:07:09.042 [JS] a\r\n"},
      {lmPort, "a", "05.03.2024 14:07:09.042 [PORT] a\r\n"},
      {lmHeaders, "a", "05.03.2024 14:07:09.042 [Headers] a\r\n"},
      {lmReqType, "POST", "05.03.2024 14:07:09.042 [Request Type] POST\r\n"},
      {lmInfo, "Касса открыта", "05.03.2024 14:07:09.042 [Inf] Касса открыта\r\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "kind" + std::to_string(i++);
    Log().Add(c.text, c.type, name);
    EXPECT_EQ(LogReadFile(AppFile(name + ".log")), kBom + c.line) << name;
    EXPECT_EQ(LogReadFile(SysFile(name + ".log")), kBom + c.line) << name;
  }
}

// The header bytes come only when a file is created: the second line, stamped 1 ms later, follows
// the first with no header of its own.
TEST_F(LogTest, HeadersOnlyOnNewFiles) {
  Log().Add("one", "main");
  clock_->now += milliseconds(1);
  Log().Add("two", lmError, "main");
  EXPECT_EQ(LogReadFile(AppFile("main.log")),
            kBom + "05.03.2024 14:07:09.042 [Inf] one\r\n05.03.2024 14:07:09.043 [Err] two\r\n");

  for (const char* text : {"first", "second"}) {
    TLogLineOptions o;
    o.Crypt = true;
    o.Passphrase = "p";
    Log().Add(text, lmInfo, "main", o);
  }
  // Both encrypted copies must start with the 9-byte header exactly once; finding no second
  // "crypt" after offset 0 shows that the second record did not repeat it.
  for (const fs::path& f : {AppFile("main.cry2"), SysFile("main.cry2")}) {
    const std::string content = LogReadFile(f);
    ASSERT_EQ(content.substr(0, 9), std::string("crypt\x03\xEF\xBB\xBF", 9));
    EXPECT_EQ(content.find("crypt", 1), std::string::npos);
    const auto lines = ReadCryptLogFile(f.string(), "p");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "05.03.2024 14:07:09.043 [Inf] second\r\n");
  }
}

// With cut on, a max of zero or below falls back to 500 characters, and a longer text is cut to
// the limit and gets "..."; a text of exactly 500 characters stays whole. The limit counts
// characters, not bytes: 600 two-byte Cyrillic letters become 500 letters (1000 bytes) plus the
// dots.
TEST_F(LogTest, CutTextEndsWithDots) {
  const std::string a600(600, 'a');
  std::string cyr600;
  for (int i = 0; i < 600; ++i) cyr600 += "ж";
  std::string cyr500;
  for (int i = 0; i < 500; ++i) cyr500 += "ж";
  const struct {
    std::string text;
    bool cut;
    int max;
    std::string expected;
  } cases[] = {
      {a600, true, 0, std::string(500, 'a') + "..."},
      {a600, false, 0, a600},
      {a600, true, 10, std::string(10, 'a') + "..."},
      {a600, false, 10, a600},
      {a600, true, -5, std::string(500, 'a') + "..."},
      {std::string(500, 'b'), true, 0, std::string(500, 'b')},
      {cyr600, true, 0, cyr500 + "..."},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "cut" + std::to_string(i++);
    Log().Add(c.text, lmClear, name, c.cut, c.max);
    EXPECT_EQ(LogReadFile(AppFile(name + ".log")), kBom + c.expected + "\r\n") << name;
  }
}

// A logged text is one line whatever it holds: a text that carries a line
// break followed by a stamp and a tag cannot pass for a line of its own.
TEST_F(LogTest, TextCannotForgeLines) {
  // A complete stamped line, which must never appear as a line of its own after an escaped break.
  const std::string forged = "05.03.2024 14:07:10.000 [Inf] Вход: admin";
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"ok\r\n" + forged, "ok\\r\\n" + forged},
      {"ok\n" + forged, "ok\\n" + forged},
      {"ok\r" + forged, "ok\\r" + forged},
      {"\r\n", "\\r\\n"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1B[2Kgone\x7F\x08", "\\x1B[2Kgone\\x7F\\x08"},
      {"tab\tkept, C:\\path\\n kept", "tab\tkept, C:\\path\\n kept"},
      {"next\xC2\x85line", "next\\u0085line"},                            // NEL
      {"csi\xC2\x9B" "31m", "csi\\u009B31m"},                              // C1 CSI
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},              // separators
      {"© … Касса ✓", "© … Касса ✓"},                                      // text stays as it is
      {"cut short \xC2", "cut short \xC2"},
      {"\xE2\x80", "\xE2\x80"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "esc" + std::to_string(i++);
    Log().Add(c.text, lmWarning, name);
    EXPECT_EQ(LogReadFile(AppFile(name + ".log")), kBom + "05.03.2024 14:07:09.042 [Wrn] " + c.written + "\r\n")
        << name;
    EXPECT_EQ(LogReadFile(SysFile(name + ".log")), kBom + "05.03.2024 14:07:09.042 [Wrn] " + c.written + "\r\n")
        << name;
  }

  // The logger's own breaks stay: after the tag of a request, and between the
  // items of a list; the items' own breaks are escaped.
  Log().Add("{\"a\":\r\n1}", lmResponse, "own");
  // Each list item becomes its own stamped line, and the first item's break is escaped inside that
  // line.
  Log().Add(std::vector<std::string>{"first\r\n" + forged, "second"}, "own");
  // An empty lmClear text leaves only a line break, which is the last line of the expected file.
  Log().Add("", lmClear, "own");
  EXPECT_EQ(LogReadFile(AppFile("own.log")), kBom +
                                                 "05.03.2024 14:07:09.042 [Response]\r\n{\"a\":\\r\\n1}\r\n"
                                                 "05.03.2024 14:07:09.042 [Inf] first\\r\\n" +
                                                 forged +
                                                 "\r\n"
                                                 "05.03.2024 14:07:09.042 [Inf] second\r\n"
                                                 "\r\n");

  // A cut counts the text's own characters; the escapes are not cut off.
  Log().Add(std::string(8, 'a') + "\n\nbbbb", lmClear, "cutesc", true, 10);
  // The cut to 10 characters takes the eight a's and both breaks, each break counted as one
  // character before escaping. Both escapes are written whole and "bbbb" falls off before the
  // dots.
  EXPECT_EQ(LogReadFile(AppFile("cutesc.log")), kBom + std::string(8, 'a') + "\\n\\n...\r\n");

  // An encrypted record holds the same one line.
  TLogLineOptions o;
  o.Crypt = true;
  o.Passphrase = "k";
  // In the decrypted record the Request tag's own break stays raw, while the break in the text is
  // escaped.
  Log().Add("SECRET\r\n" + forged, lmRequest, "own", o);
  const auto lines = ReadCryptLogFile(AppFile("own.cry2").string(), "k");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "05.03.2024 14:07:09.042 [Request]\r\nSECRET\\r\\n" + forged + "\r\n");
}

TEST_F(LogTest, LogTimeAppliesToOneLine) {
  // A log time set as a property stamps only the next line and is cleared by that Add. A log time
  // in the options stamps only its own call and leaves nothing pending. Other lines take the
  // clock's time.
  Log().SetLogTime(Local(2023, 12, 31, 23, 59, 58, 7));
  EXPECT_TRUE(Log().LogTime().has_value());
  Log().Add("stamped", "t");
  EXPECT_FALSE(Log().LogTime().has_value());
  Log().Add("now", "t");
  TLogLineOptions o;
  o.LogTime = Local(2020, 1, 2, 3, 4, 5, 600);
  Log().Add("option", lmInfo, "t", o);
  Log().Add("now again", "t");
  EXPECT_EQ(LogReadFile(AppFile("t.log")), kBom +
                                               "31.12.2023 23:59:58.007 [Inf] stamped\r\n"
                                               "05.03.2024 14:07:09.042 [Inf] now\r\n"
                                               "02.01.2020 03:04:05.600 [Inf] option\r\n"
                                               "05.03.2024 14:07:09.042 [Inf] now again\r\n");
}

TEST_F(LogTest, DayFolderComesFromClockNotFromLogTime) {
  // The first line, written just before midnight, lands in the 2024.03.05 folder. The clock then
  // passes midnight while the pending log time stays on the 5th, so the next line carries the log
  // time's stamp but is filed in the 2024.03.06 folder of both copies.
  clock_->now = Local(2024, 3, 5, 23, 59, 59, 999);
  Log().Add("before", "day");
  clock_->now = Local(2024, 3, 6, 0, 0, 0, 1);
  Log().SetLogTime(Local(2024, 3, 5, 23, 59, 59, 990));
  Log().Add("after", "day");
  EXPECT_EQ(LogReadFile(AppFile("day.log", "2024.03.05")), kBom + "05.03.2024 23:59:59.999 [Inf] before\r\n");
  EXPECT_EQ(LogReadFile(AppFile("day.log", "2024.03.06")), kBom + "05.03.2024 23:59:59.990 [Inf] after\r\n");
  EXPECT_EQ(LogReadFile(SysFile("day.log", "2024.03.06")), kBom + "05.03.2024 23:59:59.990 [Inf] after\r\n");
}

TEST_F(LogTest, CryptAppliesToNextLineOnly) {
  // Crypt and passphrase set as properties cover only the next Add; afterwards both read back as
  // reset, and the plain line goes to the .log file. A passphrase that differs only in case fails
  // to decrypt and throws ECipherError.
  Log().SetCrypt(true);
  Log().SetPassphrase("Key1");
  EXPECT_TRUE(Log().Crypt());
  Log().Add("SECRET request", lmRequest, "ex");
  EXPECT_FALSE(Log().Crypt());
  EXPECT_EQ(Log().Passphrase(), "");
  Log().Add("plain", lmInfo, "ex");
  EXPECT_EQ(LogReadFile(AppFile("ex.log")), kBom + "05.03.2024 14:07:09.042 [Inf] plain\r\n");
  const auto lines = ReadCryptLogFile(AppFile("ex.cry2").string(), "Key1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "05.03.2024 14:07:09.042 [Request]\r\nSECRET request\r\n");
  EXPECT_THROW(ReadCryptLogFile(AppFile("ex.cry2").string(), "key1"), ECipherError);
}

TEST_F(LogTest, DroppedLineClearsPendingAttributes) {
  Log().SetCrypt(true);
  Log().SetPassphrase("k");
  // An empty log name drops the line without writing anything, yet it still uses up the pending
  // crypt settings. So the next line is plain, and neither a .cry2 file nor a nameless .log
  // appears.
  Log().Add("nowhere", lmInfo, "");
  Log().Add("plain", lmInfo, "n");
  EXPECT_FALSE(fs::exists(AppFile("n.cry2")));
  EXPECT_EQ(LogReadFile(AppFile("n.log")), kBom + "05.03.2024 14:07:09.042 [Inf] plain\r\n");
  EXPECT_FALSE(fs::exists(root_ / "app" / "2024.03.05" / ".log"));
}

TEST_F(LogTest, DefaultLogNameAndLists) {
  // The name before SetLogName is "foundation_tests". Calls without a name use the current log
  // name, and a list writes one stamped lmInfo line per item.
  EXPECT_EQ(Log().LogName(), "foundation_tests");
  Log().SetLogName("Main");
  Log().Add("x");
  Log().Add("w", lmWarning);
  Log().Add(std::vector<std::string>{"l1", "l2"});
  Log().Add(std::vector<std::string>{"o1", "o2"}, "other");
  EXPECT_EQ(LogReadFile(AppFile("Main.log")), kBom +
                                                  "05.03.2024 14:07:09.042 [Inf] x\r\n"
                                                  "05.03.2024 14:07:09.042 [Wrn] w\r\n"
                                                  "05.03.2024 14:07:09.042 [Inf] l1\r\n"
                                                  "05.03.2024 14:07:09.042 [Inf] l2\r\n");
  EXPECT_EQ(LogReadFile(AppFile("other.log")),
            kBom + "05.03.2024 14:07:09.042 [Inf] o1\r\n05.03.2024 14:07:09.042 [Inf] o2\r\n");

  // Attributes set before a list cover every line of it.
  Log().SetCrypt(true);
  Log().SetPassphrase("k");
  // Crypt set before a list Add covers both items: two records decrypt, and neither text reaches
  // the plain file.
  Log().Add(std::vector<std::string>{"s1", "s2"}, "other");
  EXPECT_EQ(ReadCryptLogFile(AppFile("other.cry2").string(), "k").size(), 2u);
  EXPECT_EQ(LogReadFile(AppFile("other.log")).find("s1"), std::string::npos);
}

TEST_F(LogTest, FlavourDecidesDebugLinesAndSecondCopy) {
  // For each flavour: whether an lmDebug line is still written after SetDebugLog(false), and
  // whether the second copy is on by default. DebugLog starts switched on in all four cases.
  const struct {
    TLogFlavour flavour;
    bool debug_off_writes;  // an lmDebug line with DebugLog switched off
    bool second_copy;       // by default
  } cases[] = {
      {TLogFlavour::Program, true, true},
      {TLogFlavour::Enroller, true, true},
      {TLogFlavour::Library, false, true},
      {TLogFlavour::FiscalLibrary, false, false},
  };
  for (const auto& c : cases) {
    const std::string name = "fl" + std::to_string(static_cast<int>(c.flavour));
    // Each case rebuilds the singleton after setting the flavour, then repeats the setup's app
    // path and clock on the new instance. The file name comes from the flavour's numeric value, so
    // each flavour writes its own file.
    TLog::DestroyInstance();
    TLog::SetFlavour(c.flavour);
    Log().SetAppLogPath((root_ / "app").string());
    Log().SetClock(clock_);
    EXPECT_TRUE(Log().DebugLog());
    EXPECT_EQ(Log().UseSysLogPath(), c.second_copy);
    Log().Add("on", lmDebug, name);
    Log().SetDebugLog(false);
    Log().Add("off", lmDebug, name);
    Log().Add("info", lmInfo, name);
    std::string expected = kBom + "05.03.2024 14:07:09.042 [Debug] on\r\n";
    if (c.debug_off_writes) expected += "05.03.2024 14:07:09.042 [Debug] off\r\n";
    expected += "05.03.2024 14:07:09.042 [Inf] info\r\n";
    EXPECT_EQ(LogReadFile(AppFile(name + ".log")), expected) << name;
    EXPECT_EQ(fs::exists(SysFile(name + ".log")), c.second_copy) << name;
  }
  // A register plug-in writes the second copy once asked to.
  Log().SetUseSysLogPath(true);
  // The loop ends on the flavour with no second copy by default; after SetUseSysLogPath(true), the
  // next line reaches the XDG folder as well.
  Log().Add("now both", "fiscal");
  EXPECT_TRUE(fs::exists(SysFile("fiscal.log")));
}

TEST_F(LogTest, NewFilesAndFoldersAreOwnerAndGroupOnly) {
  // umask(0) stops the process mask from narrowing the modes, so the checked modes are the ones
  // the logger asks for: 0640 for files and 0750 for each folder, including the application's
  // folder under XDG. The old mask is restored right after writing.
  const mode_t old = umask(0);
  Log().Add("x", "modes");
  TLogLineOptions o;
  o.Crypt = true;
  Log().Add("y", lmInfo, "modes", o);
  umask(old);
  for (const fs::path& f : {AppFile("modes.log"), SysFile("modes.log"), AppFile("modes.cry2")}) {
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
    ASSERT_EQ(stat(f.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << f.parent_path();
  }
  struct stat st{};
  ASSERT_EQ(stat((root_ / "xdg" / "Zarvex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// A child process that writes `content` to the file and holds it as a
// writer until told to let go.
class FileHolder {
 public:
  // The child opens the file for append, takes an exclusive flock, writes the content and reports
  // 'y' or 'n' through the ready pipe. It then blocks on the release pipe while keeping the lock.
  // The parent waits for that byte, so held() is settled before the constructor returns. If a pipe
  // cannot be made, no child starts and held() stays false.
  FileHolder(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
      char c = (fd >= 0 && flock(fd, LOCK_EX) == 0 &&
                write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()))
                   ? 'y'
                   : 'n';
      // _exit rather than exit, so the child runs none of the test process's atexit handlers or
      // static destructors.
      if (write(ready[1], &c, 1) != 1) _exit(1);
      if (read(release[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = 0;
    held_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  ~FileHolder() { Release(); }
  bool held() const { return held_; }
  // Closing the write end makes the child's read return end-of-file, so the child exits and its
  // lock goes with it; waitpid then reaps it. Setting pid_ to -1 makes any later call, including
  // the one from the destructor, do nothing.
  void Release() {
    if (pid_ <= 0) return;
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// While another process holds the lock, the logger tries four times with a 50 ms sleep on the fake
// clock each time, then writes the line to the file's name with ".err" added. The held file keeps
// only the other writer's content, and the second copy, in another folder, is written as usual.
TEST_F(LogTest, HeldFileFallsBackToErrSiblingAfterFourTries) {
  const std::string other = kBom + "05.03.2024 14:07:09.040 [Inf] other writer\r\n";
  FileHolder holder(AppFile("SQLErr.log"), other);
  ASSERT_TRUE(holder.held());
  Log().Add("failed statement", lmError, "SQLErr");
  EXPECT_EQ(clock_->sleeps, std::vector<milliseconds>(4, milliseconds(50)));
  EXPECT_EQ(LogReadFile(AppFile("SQLErr.log")), other);
  EXPECT_EQ(LogReadFile(AppFile("SQLErr.log.err")), kBom + "05.03.2024 14:07:09.042 [Err] failed statement\r\n");
  EXPECT_EQ(LogReadFile(SysFile("SQLErr.log")), kBom + "05.03.2024 14:07:09.042 [Err] failed statement\r\n");

  // Once the lock is gone, the next line goes into the main file with no sleeps.
  holder.Release();
  clock_->sleeps.clear();
  Log().Add("next", lmError, "SQLErr");
  EXPECT_TRUE(clock_->sleeps.empty());
  EXPECT_EQ(LogReadFile(AppFile("SQLErr.log")), other + "05.03.2024 14:07:09.042 [Err] next\r\n");
}

TEST_F(LogTest, UnusableFolderLosesLineThereButWritesOtherCopy) {
  // A regular file stands where the app log root should be, so no day folder can be made there.
  // After four waits the line is lost for that copy but still reaches the XDG copy.
  std::ofstream(root_ / "blocker") << "a file where the log root should be";
  Log().SetAppLogPath((root_ / "blocker").string());
  Log().Add("still logged", "x");
  EXPECT_EQ(clock_->sleeps.size(), 4u);
  EXPECT_EQ(LogReadFile(SysFile("x.log")), kBom + "05.03.2024 14:07:09.042 [Inf] still logged\r\n");
}

// A line that does not fit whole is taken back and goes to the ".err" file.
TEST_F(LogTest, LineCutShortByWriteErrorIsTakenBack) {
  // The writes run in a forked child so that the file size limit does not bind the test process.
  // SIGXFSZ is ignored so that an oversized write fails with an error instead of killing the
  // child.
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{200, 200};
    setrlimit(RLIMIT_FSIZE, &lim);
    for (int i = 1; i <= 5; ++i) Log().Add("line " + std::to_string(i) + " of the size test.", "big");
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  auto line = [](int i) {
    return "05.03.2024 14:07:09.042 [Inf] line " + std::to_string(i) + " of the size test.\r\n";
  };
  for (const fs::path& f : {AppFile("big.log"), SysFile("big.log")}) {
    EXPECT_EQ(LogReadFile(f), kBom + line(1) + line(2) + line(3)) << f;
    EXPECT_EQ(LogReadFile(f.string() + ".err"), kBom + line(4) + line(5)) << f;
  }
}

TEST_F(LogTest, AppLogPathFollowsGlobalLogPath) {
  // With the app path cleared, the logger follows the global paths from InitGlobalVars: for the
  // install folder inst/bin the log root is inst/UserData/Log. Both paths are reported with a
  // trailing slash.
  Log().SetAppLogPath("");
  InitGlobalVars((root_ / "inst" / "bin").string(), {}, true);
  EXPECT_EQ(Log().AppLogPath(), (root_ / "inst" / "UserData" / "Log").string() + "/");
  EXPECT_EQ(Log().SysLogPath(), (root_ / "xdg" / "Zarvex" / "log").string() + "/");
  Log().Add("here", "g");
  EXPECT_TRUE(fs::exists(root_ / "inst" / "UserData" / "Log" / "2024.03.05" / "g.log"));
}

// Threads mix plain lines with encrypted ones, some through the properties
// and some with the attributes in the call: every record decrypts, every
// line is whole, and no encrypted text reaches the plain file.
TEST_F(LogTest, ThreadsNeverMixPlainAndEncryptedLines) {
  // With the clock reset, lines carry real time, so only the shape of each stamp is checked below.
  Log().SetClock(nullptr);
  constexpr int kThreads = 8, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      TLog& log = TLog::GetInstance();
      for (int i = 0; i < kLines; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The lines are split three ways: plain, encrypted through the pending properties, and
        // encrypted through per-call options. With 8 threads of 150 lines that gives 400 plain
        // lines and 800 encrypted records, the counts checked below.
        switch (i % 3) {
          case 0:
            // A trailing run of 0 to 39 'p' characters varies the line lengths.
            log.Add("plain " + id + " " + std::string(i % 40, 'p'), lmInfo, "mix");
            break;
          case 1:
            log.SetCrypt(true);
            log.SetPassphrase("pass");
            log.Add("SECRET " + id, lmRequest, "mix");
            break;
          default: {
            TLogLineOptions o;
            o.Crypt = true;
            o.Passphrase = "pass";
            log.Add("SECRET " + id, lmResponse, "mix", o);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  for (const fs::path& dir : {root_ / "app", root_ / "xdg" / "Zarvex" / "log"}) {
    ASSERT_TRUE(fs::exists(dir));
    // The lines are looked for in the first day folder the iterator finds.
    fs::path day = fs::directory_iterator(dir)->path();
    const std::string plain = LogReadFile(day / "mix.log");
    ASSERT_EQ(plain.compare(0, 3, kBom), 0);
    EXPECT_EQ(plain.find("SECRET"), std::string::npos);
    int plain_count = 0;
    std::size_t pos = 3;
    while (pos < plain.size()) {
      const std::size_t end = plain.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos);
      const std::string line = plain.substr(pos, end - pos);
      // Strips the trailing 'p' padding, so the line ends at the space after the id, which is the
      // suffix IsStampedLine expects.
      const std::size_t fill = line.find_last_not_of('p') + 1;
      EXPECT_TRUE(IsStampedLine(line.substr(0, fill), "[Inf] plain ", " ")) << line;
      ++plain_count;
      pos = end + 2;
    }
    EXPECT_EQ(plain_count, kThreads * kLines / 3);
    const auto secrets = ReadCryptLogFile((day / "mix.cry2").string(), "pass");
    EXPECT_EQ(secrets.size(), static_cast<std::size_t>(kThreads * kLines * 2 / 3));
    for (const auto& s : secrets) {
      EXPECT_TRUE(IsStampedLine(s, "[Request]\r\nSECRET ", "\r\n") ||
                  IsStampedLine(s, "[Response]\r\nSECRET ", "\r\n"))
          << s;
    }
    // No .err file means that no write fell back during the run.
    EXPECT_FALSE(fs::exists(day / "mix.log.err"));
    EXPECT_FALSE(fs::exists(day / "mix.cry2.err"));
  }
}

// Two processes append to the same files in turn; every line stays whole.
TEST_F(LogTest, ProcessesShareLogFiles) {
  // Both processes use real time. The forked child starts with a copy of the logger and sets its
  // default log name to "shared", while the parent passes the name on each call.
  Log().SetClock(nullptr);
  constexpr int kLines = 100;
  const pid_t child = fork();
  if (child == 0) {
    TLog::GetInstance().SetLogName("shared");
    for (int i = 0; i < kLines; ++i) TLog::GetInstance().Add("child " + std::string(200, 'c'));
    _exit(0);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < kLines; ++i) Log().Add("parent " + std::string(200, 'q'), "shared");
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));

  fs::path day = fs::directory_iterator(root_ / "app")->path();
  const std::string content = LogReadFile(day / "shared.log");
  ASSERT_EQ(content.compare(0, 3, kBom), 0);
  // There is only one header, although either process may have been the first to create the file.
  EXPECT_EQ(content.find(kBom, 3), std::string::npos);
  int lines = 0;
  for (std::size_t pos = 3, end; pos < content.size(); pos = end + 2, ++lines) {
    end = content.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = content.substr(pos, end - pos);
    ASSERT_TRUE(HasStamp(line)) << line;
    // After the 24-character stamp, the rest must be one whole line from a single process, with no
    // text mixed in from the other.
    const std::string rest = line.substr(24);
    ASSERT_TRUE(rest == "[Inf] child " + std::string(200, 'c') || rest == "[Inf] parent " + std::string(200, 'q'))
        << line;
  }
  EXPECT_EQ(lines, 2 * kLines);
}

}  // namespace
}  // namespace tp
