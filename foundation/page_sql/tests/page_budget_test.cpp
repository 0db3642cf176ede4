// What pages make the program keep, per installation and day: the record
// that keeps the day's spending across starts and processes, the log lines
// of pages within their budget, refusals of one kind once a second, and the
// program's own lines beside them.
#include "page_sql/page_budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/log_crypt.h"
#include "foundation/log_mask.h"
#include "hang_guard.h"
#include "page_sql/page_calls.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

constexpr int kToday = 20261216;

std::string BudgetReadAll(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::size_t BudgetOccurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class PageBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalVars(tmp / "Program/", {}, true);
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    Settings(64 << 10, 1 << 20);
  }
  void TearDown() override {
    SetPageBudgetSettings(TPageBudgetSettings{});
    ForgetPageBudgets();
    TLog::DestroyInstance();
  }

  void Settings(std::int64_t log_bytes, std::int64_t growth_bytes) {
    TPageBudgetSettings s;
    s.log_bytes = log_bytes;
    s.growth_bytes = growth_bytes;
    s.today = [this] { return day; };
    SetPageBudgetSettings(s);
    ForgetPageBudgets();
  }

  static fs::path Record() { return fs::path(GlobalVars().LogPath) / kPageBudgetRecord; }
  static fs::path Copy() { return fs::path(GlobalVars().LogPath) / (std::string(kPageBudgetRecord) + ".copy"); }
  // Bytes of every file of the log `name` in both copies' folders.
  std::int64_t LogBytes(const std::string& name) const {
    std::int64_t n = 0;
    for (const std::string& root : {GlobalVars().LogPath, TLog::GetInstance().SysLogPath()}) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(root, ec))
        if (e.path().filename() == name + ".log") n += static_cast<std::int64_t>(e.file_size());
    }
    return n;
  }
  static std::string LogOf(const std::string& name) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(GlobalVars().LogPath, ec))
      if (e.path().filename() == name + ".log") all += BudgetReadAll(e.path());
    return all;
  }

  test::TempDir tmp;
  int day = kToday;
};

// A record of another day, of a future one or a damaged one is a fresh day
// (once: it is replaced by the day's record, so a next start spends on from
// it); today's record is spent on; a record that cannot be replaced grants
// nothing more.
TEST_F(PageBudget, TheRecordIsTodaysOrAFreshDayOnceAndNeverStopsTheProgram) {
  const std::int64_t limit = 1 << 20;
  struct Case {
    const char* name;
    std::string record;
    std::int64_t granted;  // of a want of the whole day
  } cases[] = {
      {"none", "", limit},
      {"today's, half spent", std::to_string(kToday) + " 0 524288\n", limit / 2},
      {"today's, spent", std::to_string(kToday) + " 0 1048576\n", 0},
      {"yesterday's, spent", std::to_string(kToday - 1) + " 999 1048576\n", limit},
      {"a future day's, spent", std::to_string(kToday + 10000) + " 999 1048576\n", limit},
      {"garbage", "\x01\x02 not a record", limit},
      {"cut short", std::to_string(kToday) + " 0 1048", limit},
      {"a negative spending", std::to_string(kToday) + " 0 -5\n", limit},
      {"too large a number", std::to_string(kToday) + " 0 99999999999999999999999\n", limit},
      {"a long one", std::string(1 << 20, '7'), limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(Record(), ec);
    fs::remove(Copy(), ec);
    fs::create_directories(GlobalVars().LogPath);
    if (!c.record.empty()) std::ofstream(Record(), std::ios::binary) << c.record;
    ForgetPageBudgets();
    EXPECT_EQ(TakePageGrowth(limit), c.granted);
    EXPECT_EQ(BudgetReadAll(Record()), std::to_string(kToday) + " 0 " + std::to_string(limit) + "\n");
    // The next start spends on from the record.
    ForgetPageBudgets();
    EXPECT_EQ(TakePageGrowth(1), 0);
  }
  // A record that cannot be replaced: nothing more is granted, and the
  // process still knows what it spent when the record is gone.
  fs::remove(Record());
  fs::remove(Copy());
  ForgetPageBudgets();
  EXPECT_EQ(TakePageGrowth(100), 100);
  fs::remove(Record());
  fs::permissions(GlobalVars().LogPath, fs::perms::owner_read | fs::perms::owner_exec);
  // (Root may write there all the same.)
  const bool writable = ::access(GlobalVars().LogPath.c_str(), W_OK) == 0;
  const std::int64_t second = TakePageGrowth(100);
  if (!writable) {
    EXPECT_LE(second, 0);
  }
  fs::permissions(GlobalVars().LogPath, fs::perms::owner_all);
  EXPECT_EQ(TakePageGrowth(limit), limit - 100 - std::max<std::int64_t>(0, second));
  // The day rolls over.
  day = kToday + 1;
  EXPECT_EQ(TakePageGrowth(limit), limit);
  EXPECT_EQ(BudgetReadAll(Record()), std::to_string(kToday + 1) + " 0 " + std::to_string(limit) + "\n");
}

// A day's spending is never granted again: a record damaged, emptied or
// gone is read from its copy (at a fresh start too), and a record of a day a
// little ahead (the clock went back) is spent on as it is; one far ahead
// (the clock was wrong) gives a fresh day.
TEST_F(PageBudget, ASpentDayIsNotGrantedAgainWhenItsRecordIsLostOrTheClockGoesBack) {
  const std::int64_t limit = 1 << 20;
  EXPECT_EQ(TakePageGrowth(limit), limit);
  const std::string spent = std::to_string(kToday) + " 0 " + std::to_string(limit) + "\n";
  EXPECT_EQ(BudgetReadAll(Copy()), spent);
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: removed
  } cases[] = {{"emptied", ""}, {"garbage", "\x01 not a record"}, {"cut short", std::to_string(kToday) + " 0 10"},
               {"removed", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record)
      std::ofstream(Record(), std::ios::binary | std::ios::trunc) << *c.record;
    else
      fs::remove(Record());
    ForgetPageBudgets();
    EXPECT_EQ(TakePageGrowth(1), 0);
  }
  // The next day is a fresh one; the clock back a day spends on from it.
  day = kToday + 1;
  ForgetPageBudgets();
  EXPECT_EQ(TakePageGrowth(limit), limit);
  day = kToday;
  ForgetPageBudgets();
  EXPECT_EQ(TakePageGrowth(1), 0);
  EXPECT_EQ(BudgetReadAll(Record()), std::to_string(kToday + 1) + " 0 " + std::to_string(limit) + "\n");
  // So does a record gone with the clock back.
  fs::remove(Record());
  ForgetPageBudgets();
  EXPECT_EQ(TakePageGrowth(1), 0);
  // A record a year ahead is the clock's fault: a fresh day.
  std::ofstream(Record(), std::ios::binary | std::ios::trunc) << std::to_string(kToday + 10000) << " 0 "
                                                              << limit << "\n";
  ForgetPageBudgets();
  EXPECT_EQ(TakePageGrowth(limit), limit);
}

// One page load's lines spend at most a quarter of the day's: past it they
// are dropped (and counted), while another page's are written.
TEST_F(PageBudget, OnePageLoadSpendsAtMostAQuarterOfTheDaysLines) {
  const int window = 0;
  const std::string text(1000, 'x');
  {
    TPageLoadScope scope(TPageLoad{&window, 1, "tillpost://site/a.html"});
    for (int i = 0; i < 64; ++i) PageLog("a " + text, lmJS, "JS");
  }
  {
    TPageLoadScope scope(TPageLoad{&window, 2, "tillpost://site/b.html"});
    for (int i = 0; i < 8; ++i) PageLog("b " + text, lmJS, "JS");
  }
  const std::string js = LogOf("JS");
  const std::size_t a = BudgetOccurrences(js, "a " + text), b = BudgetOccurrences(js, "b " + text);
  // The quarter of 64 KiB holds some 15 of these lines.
  EXPECT_GE(a, 8u);
  EXPECT_LE(a * text.size(), std::size_t{16} << 10);
  EXPECT_EQ(b, 8u);
  // Each dropped line is counted.
  FlushPageLogs();
  const std::string main = LogOf(TLog::GetInstance().LogName());
  const std::regex said(R"(\[PageLog\] \[(\d+) log lines of the payment pages)");
  std::size_t counted = 0;
  for (auto it = std::sregex_iterator(main.begin(), main.end(), said); it != std::sregex_iterator(); ++it)
    counted += std::stoul((*it)[1]);
  EXPECT_EQ(counted, 64 - a) << main;
}

// A page whose work logs where the budget cannot count it asks whether it
// has lines left: a page load that spent its quarter has none; the day spent
// by other loads leaves a load its own (its lines are dropped all the same,
// and counted in it, so that it has none once they would have spent it);
// outside a page load, the day's answer.
TEST_F(PageBudget, APageHasLinesLeftUntilItsOwnQuarterIsSpent) {
  const int window = 0;
  const std::string text(100, 'x');
  EXPECT_TRUE(PageLinesLeft());
  for (std::uint64_t load = 1; load <= 4; ++load) {
    TPageLoadScope scope(TPageLoad{&window, load, "tillpost://site/a.html"});
    EXPECT_TRUE(PageLinesLeft()) << load;
    for (int i = 0; i < 200; ++i) PageLog("a " + text, lmJS, "JS");
    EXPECT_FALSE(PageLinesLeft()) << load;
  }
  // The day is spent (a line outside any page finds it so): no line of any
  // page is written, and none outside a page may do such work; a fresh page
  // still may.
  const std::int64_t before = LogBytes("JS");
  PageLog("c " + text, lmJS, "JS");
  EXPECT_FALSE(PageLinesLeft());
  {
    TPageLoadScope fresh(TPageLoad{&window, 5, "tillpost://site/b.html"});
    PageLog("b " + text, lmJS, "JS");
    EXPECT_EQ(LogBytes("JS"), before);
    EXPECT_TRUE(PageLinesLeft());
    // Printing on, its lines dropped, it is refused once they would have
    // spent its quarter (of 16 KiB; a line is some 130 bytes); it was not
    // before.
    int prints = 1;
    while (prints < 10000 && PageLinesLeft()) {
      PageLog("b " + text, lmJS, "JS");
      ++prints;
    }
    EXPECT_FALSE(PageLinesLeft());
    EXPECT_GT(prints * 200, 16 << 10);
    EXPECT_LE(prints * 100, 16 << 10);
    EXPECT_EQ(LogBytes("JS"), before);
  }
  // Another document has its own quarter.
  TPageLoadScope other(TPageLoad{&window, 6, "tillpost://site/c.html"});
  EXPECT_TRUE(PageLinesLeft());
}

// A call gives back what it did not grow its file by, and is charged what
// it grew it by beyond what it took.
TEST_F(PageBudget, GrowthNotUsedGoesBack) {
  const std::int64_t a = TakePageGrowth(400 << 10);
  EXPECT_EQ(a, 400 << 10);
  ReturnPageGrowth(a, 100 << 10);
  EXPECT_EQ(TakePageGrowth(1 << 20), (1 << 20) - (100 << 10));
  ReturnPageGrowth(0, -5);
  ReturnPageGrowth(1 << 10, 3 << 10);
  EXPECT_EQ(BudgetReadAll(Record()), std::to_string(kToday) + " 0 " + std::to_string((1 << 20) + (2 << 10)) + "\n");
  EXPECT_EQ(TakePageGrowth(1), 0);
}

// A day found spent costs no more writes of the record: lines past the log
// budget and page writes past the growth allowance leave it as it is.
TEST_F(PageBudget, ASpentDayLeavesTheRecordAlone) {
  Settings(8 << 10, 64 << 10);
  const std::string line(200, 'x');
  for (int i = 0; i < 200; ++i) PageLog(line, lmInfo);
  EXPECT_EQ(TakePageGrowth(1 << 20), 64 << 10);
  struct stat before {};
  ASSERT_EQ(::stat(Record().c_str(), &before), 0);
  for (int i = 0; i < 100; ++i) {
    PageLog(line, lmInfo);
    EXPECT_EQ(TakePageGrowth(4096), 0);
  }
  struct stat after {};
  ASSERT_EQ(::stat(Record().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // never replaced
  EXPECT_EQ(BudgetReadAll(Record()),
            std::to_string(kToday) + " " + std::to_string(8 << 10) + " " + std::to_string(64 << 10) + "\n");
  for (const auto& e : fs::directory_iterator(GlobalVars().LogPath))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Growth given back while the record is locked elsewhere is kept and given
// back with the next spending; a take that cannot have the record says so.
TEST_F(PageBudget, GrowthGivenBackWhileLockedIsKept) {
  const std::int64_t a = TakePageGrowth(400 << 10);
  ASSERT_EQ(a, 400 << 10);
  const std::string lock_path = (fs::path(GlobalVars().LogPath) / kPageBudgetRecord).string() + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another process at the record
  ReturnPageGrowth(a, 0);
  EXPECT_EQ(TakePageGrowth(1), -1);
  EXPECT_EQ(BudgetReadAll(Record()), std::to_string(kToday) + " 0 " + std::to_string(400 << 10) + "\n");
  ::close(fd);
  EXPECT_EQ(TakePageGrowth(1 << 20), 1 << 20);
  EXPECT_EQ(BudgetReadAll(Record()), std::to_string(kToday) + " 0 " + std::to_string(1 << 20) + "\n");
}

// A page line written while another thread of the program is at the record
// (a queued write giving back its growth) waits for it and is kept; while
// another process holds the record's lock the line is dropped at once, and
// counted.
TEST_F(PageBudget, ALineWaitsForAThreadOfTheProgramAtTheRecordNotForAnotherProcess) {
  test::THangGuard hang("a page line beside a thread at the record", std::chrono::seconds(120));
  std::mutex m;
  std::condition_variable changed;
  bool at_record = false, line_under_way = false, line_returned = false;
  std::atomic<bool> first{true};
  TPageBudgetSettings s;
  s.log_bytes = 64 << 10;
  s.growth_bytes = 1 << 20;
  s.today = [] { return kToday; };
  s.record_wait = std::chrono::minutes(2);  // only a hang outlasts it
  // The first thread at the record stays there until the line has returned
  // (as it did when it was dropped) or a moment after it was started.
  s.holding_record = [&] {
    if (!first.exchange(false)) return;
    std::unique_lock<std::mutex> lock(m);
    at_record = true;
    changed.notify_all();
    changed.wait(lock, [&] { return line_under_way; });
    changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return line_returned; });
  };
  SetPageBudgetSettings(s);
  ForgetPageBudgets();
  std::int64_t taken = -2;
  std::thread grower([&] { taken = TakePageGrowth(4096); });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return at_record; });
    line_under_way = true;
    changed.notify_all();
  }
  PageLog("the line beside the grower", lmJS, "JS");
  {
    std::lock_guard<std::mutex> lock(m);
    line_returned = true;
    changed.notify_all();
  }
  grower.join();
  EXPECT_EQ(taken, 4096);
  EXPECT_EQ(BudgetOccurrences(LogOf("JS"), "the line beside the grower"), 1u);

  // Another process at the record: a line that needs it is dropped.
  ForgetPageBudgets();
  const std::string lock_path = Record().string() + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  PageLog("the line beside another process", lmJS, "JS");
  ::close(fd);
  EXPECT_EQ(BudgetOccurrences(LogOf("JS"), "the line beside another process"), 0u);
  FlushPageLogs();
  EXPECT_EQ(BudgetOccurrences(LogOf(TLog::GetInstance().LogName()), "[PageLog] [1 log lines of the payment pages"), 1u);
  PageLog("the line after it", lmJS, "JS");
  EXPECT_EQ(BudgetOccurrences(LogOf("JS"), "the line after it"), 1u);
}

// A thread that stays at the record (its disk stalled): a page's flood waits
// for it once, not once a line, so it holds the logger (and the main loop)
// one wait, not a wait per line; the lines are dropped and counted.
TEST_F(PageBudget, AFloodBesideAThreadStuckAtTheRecordWaitsOnce) {
  test::THangGuard hang("a flood beside a thread stuck at the record", std::chrono::seconds(120));
  constexpr auto kWait = std::chrono::seconds(3);
  constexpr int kLines = 10;
  std::mutex m;
  std::condition_variable changed;
  bool at_record = false, released = false;
  std::atomic<bool> first{true};
  TPageBudgetSettings s;
  s.log_bytes = 64 << 10;
  s.growth_bytes = 1 << 20;
  s.today = [] { return kToday; };
  s.record_wait = kWait;
  s.holding_record = [&] {
    if (!first.exchange(false)) return;
    std::unique_lock<std::mutex> lock(m);
    at_record = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  SetPageBudgetSettings(s);
  ForgetPageBudgets();
  std::thread stuck([] { TakePageGrowth(4096); });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return at_record; });
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) PageLog("flood beside the stuck thread " + std::to_string(i), lmJS, "JS");
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    changed.notify_all();
  }
  stuck.join();
  // A wait per line would take kLines waits; a few allow for a stalled machine.
  EXPECT_LT(took, kWait * (kLines / 2)) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(BudgetOccurrences(LogOf("JS"), "flood beside the stuck thread"), 0u);
  FlushPageLogs();
  const std::string main = LogOf(TLog::GetInstance().LogName());
  const std::regex said(R"(\[PageLog\] \[(\d+) log lines of the payment pages)");
  int counted = 0;
  for (auto it = std::sregex_iterator(main.begin(), main.end(), said); it != std::sregex_iterator(); ++it)
    counted += std::stoi((*it)[1]);
  EXPECT_EQ(counted, kLines) << main;
  // The thread gone, a line waits and is written again.
  PageLog("the line after the stuck thread", lmJS, "JS");
  EXPECT_EQ(BudgetOccurrences(LogOf("JS"), "the line after the stuck thread"), 1u);
}

// Within a page's scope of lines, the program's lines of any logger are page
// lines: cut, within the budget, the dropped ones counted in a line of the
// program's own; scopes nest, and outside them (on other threads, and in a
// nested loop's own scope) lines are the program's own again.
TEST_F(PageBudget, LinesWithinAPagesScopeArePageLines) {
  const std::string long_text(100000, 'w');
  {
    const TPageLinesScope outer;
    TLog::GetInstance().Add("scoped " + long_text, lmInfo, "JS");
    {
      const TPageLinesScope inner;
      std::thread([&] { TLog::GetInstance().Add("other thread " + long_text, lmInfo, "JS"); }).join();
      // A nested loop's work is the program's own.
      const TOwnLinesScope own;
      TLog::GetInstance().Add("nested loop " + long_text, lmInfo, "JS");
    }
    for (int i = 0; i < 100; ++i) TLog::GetInstance().Add("flood " + std::string(1000, 'f'), lmInfo, "JS");
  }
  TLog::GetInstance().Add("own after " + long_text, lmInfo, "JS");
  FlushPageLogs();
  const std::string js = LogOf("JS");
  // Cut to a page's text.
  const std::size_t scoped = js.find("scoped www");
  ASSERT_NE(scoped, std::string::npos);
  EXPECT_LE(js.find('\n', scoped) - scoped, kPageLogTextBytes + 100);
  EXPECT_NE(js.find("other thread " + long_text), std::string::npos);
  EXPECT_NE(js.find("nested loop " + long_text), std::string::npos);
  EXPECT_NE(js.find("own after " + long_text), std::string::npos);
  // 64 KiB hold some 60 of the flood's lines.
  const std::size_t flood = BudgetOccurrences(js, "flood ffff");
  EXPECT_GT(flood, 0u);
  EXPECT_LT(flood, 100u);
  const std::string main = LogOf(TLog::GetInstance().LogName());
  const std::regex said(R"(\[PageLog\] \[(\d+) log lines of the payment pages)");
  std::size_t counted = 0;
  for (auto it = std::sregex_iterator(main.begin(), main.end(), said); it != std::sregex_iterator(); ++it)
    counted += std::stoul((*it)[1]);
  EXPECT_EQ(counted, 100 - flood) << main;
}

// Encrypted lines made within a page's scope are page lines as the plain
// ones: cut, within the same day's budget, the dropped ones counted; outside
// the scope they are the program's own and whole.
TEST_F(PageBudget, EncryptedLinesWithinAPagesScopeArePageLines) {
  const std::string pass = "page pass";
  TLogLineOptions crypt;
  crypt.Crypt = true;
  crypt.Passphrase = pass;
  const std::string long_text(100000, 'e');
  // Records are compressed: lines that do not shrink.
  std::string noise;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 1000; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise += static_cast<char>('a' + (seed >> 16) % 26);
  }
  const int flood = 100;
  {
    const TPageLinesScope scope;
    TLog::GetInstance().Add("scoped " + long_text, lmRequest, "Sender", crypt);
    for (int i = 0; i < flood / 2; ++i) TLog::GetInstance().Add("flood ffff" + noise, lmRequest, "Sender", crypt);
    // Through the thread's pending attributes as well.
    for (int i = 0; i < flood / 2; ++i) {
      TLog::GetInstance().SetCrypt(true);
      TLog::GetInstance().SetPassphrase(pass);
      TLog::GetInstance().Add("flood ffff" + noise, lmRequest, "Sender");
    }
  }
  TLog::GetInstance().Add("own after " + long_text, lmRequest, "Sender", crypt);
  FlushPageLogs();
  std::vector<std::string> lines;
  std::int64_t bytes = 0;
  for (const std::string& root : {GlobalVars().LogPath, TLog::GetInstance().SysLogPath()}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (e.path().filename() != "Sender.cry2") continue;
      bytes += static_cast<std::int64_t>(e.file_size());
      if (root == GlobalVars().LogPath)
        for (const std::string& line : ReadCryptLogFile(e.path().string(), pass)) lines.push_back(line);
    }
  }
  std::size_t flooded = 0, scoped = 0, own = 0;
  for (const std::string& line : lines) {
    if (line.find("flood ffff") != std::string::npos) ++flooded;
    if (line.find("scoped eeee") != std::string::npos) {
      ++scoped;
      EXPECT_LE(line.size(), kPageLogTextBytes + 100);
    }
    if (line.find("own after " + long_text) != std::string::npos) ++own;
  }
  EXPECT_EQ(scoped, 1u);
  EXPECT_EQ(own, 1u);
  EXPECT_GT(flooded, 0u);
  EXPECT_LT(flooded, static_cast<std::size_t>(flood));
  // Both copies: the page's lines within the budget, the program's own beside.
  EXPECT_LE(bytes, 2 * ((64 << 10) + 2 * static_cast<std::int64_t>(long_text.size())));
  const std::string main = LogOf(TLog::GetInstance().LogName());
  const std::regex said(R"(\[PageLog\] \[(\d+) log lines of the payment pages)");
  std::size_t counted = 0;
  for (auto it = std::sregex_iterator(main.begin(), main.end(), said); it != std::sregex_iterator(); ++it)
    counted += std::stoul((*it)[1]);
  EXPECT_EQ(counted, flood - flooded) << main;
}

// A page's long text is masked before it is cut: a card number (or a
// secret's value) standing across the cut leaves none of its digits but the
// last four behind a mask, whatever part of it the cut would keep; the work
// stays that of a slice for a huge text.
TEST_F(PageBudget, ASecretAcrossTheCutIsMasked) {
  const std::string pan = "4111111111111111";  // a right check digit
  struct Case {
    std::string secret;
    std::size_t before_cut;  // bytes of it before the cut
    std::size_t size;        // of the whole text
  };
  const Case cases[] = {
      {pan, 1, 6000},
      {pan, 6, 6000},
      {pan, 10, 6000},
      {pan, 15, 6000},
      {pan, 15, 4100},
      {pan, 8, std::size_t{16} << 20},
      {"4111 1111 1111 1111", 12, 6000},
      {"4111-1111-1111-1111", 7, 6000},
      {"\"card_number\":\"4111111111111111\"", 20, 6000},
  };
  // Every digit left stands right after the mask's stars.
  const std::regex bare_digit(R"((^|[^*\d])\d)");
  for (const Case& c : cases) {
    std::string text(kPageLogTextBytes - c.before_cut - 1, 'x');
    text += " " + c.secret + " ";
    text.resize(c.size, 'y');
    const std::string cut = PageLogText(text);
    SCOPED_TRACE(c.secret + " with " + std::to_string(c.before_cut) + " bytes before the cut in " +
                 std::to_string(c.size));
    const std::string ending = "… (" + std::to_string(c.size) + " bytes)";
    ASSERT_GE(cut.size(), ending.size());
    EXPECT_EQ(cut.substr(cut.size() - ending.size()), ending);
    EXPECT_LE(cut.size(), kPageLogTextBytes + ending.size());
    EXPECT_GE(cut.size(), kPageLogTextBytes - kPageMaskMargin - c.secret.size());
    const std::string kept = cut.substr(0, cut.size() - ending.size());
    EXPECT_FALSE(std::regex_search(kept, bare_digit)) << kept.substr(kept.size() - 40);
  }
  // Through a page's line to the file, as the logger writes it.
  {
    const TPageLinesScope scope;
    std::string text(kPageLogTextBytes - 10, 'x');
    text += " " + pan + " " + std::string(3000, 'z');
    TLog::GetInstance().Add(text, lmInfo, "JS");
  }
  const std::string js = LogOf("JS");
  ASSERT_NE(js.find("xxxx"), std::string::npos);
  EXPECT_EQ(js.find("411111111"), std::string::npos) << js.substr(js.find("xxxx") + kPageLogTextBytes - 80, 200);
  // Short texts and texts with no secret are as before.
  EXPECT_EQ(PageLogText("card " + pan), "card " + pan);
  const std::string plain(9000, 'p');
  EXPECT_EQ(PageLogText(plain), CutText(plain, kPageLogTextBytes));
}

// A page's text is cut by the bytes its line takes in the file, the
// logger's escapes of its controls counted: a text of NULs, line breaks, C1
// controls or line separators writes no more than one of plain letters,
// and the cut leaves no more room unused than one escape; a secret among
// controls is masked as among letters.
TEST_F(PageBudget, APagesTextIsCutByTheBytesItsLineWrites) {
  const struct {
    const char* what;
    std::string unit;
  } kCases[] = {
      {"NUL", std::string(1, '\0')},
      {"CR LF", "\r\n"},
      {"DEL", "\x7F"},
      {"NEL", "\xC2\x85"},
      {"line separator", "\xE2\x80\xA8"},
      {"tab", "\t"},
      {"letter", "\xD0\xB6"},
      {"NUL and letter", std::string("\0\xD0\xB6", 3)},
  };
  for (const auto& c : kCases) {
    std::string text = std::string("case ") + c.what + ":";
    while (text.size() < 40000) text += c.unit;
    {
      const TPageLinesScope scope;
      TLog::GetInstance().Add(text, lmJS, "JS");
    }
    const std::string js = LogOf("JS");
    const std::size_t at = js.find(std::string("[JS] case ") + c.what + ":");
    ASSERT_NE(at, std::string::npos) << c.what;
    const std::size_t from = at + 5, end = js.find("\r\n", from);
    const std::string ending = "… (" + std::to_string(text.size()) + " bytes)";
    ASSERT_GE(end - from, ending.size()) << c.what;
    EXPECT_EQ(js.substr(end - ending.size(), ending.size()), ending) << c.what;
    const std::size_t written = end - from - ending.size();
    EXPECT_LE(written, kPageLogTextBytes) << c.what;
    EXPECT_GT(written + 6, kPageLogTextBytes) << c.what;
  }
  // A card number among controls: masked, and cut by what is written.
  std::string text = "pan 4111111111111111 ";
  while (text.size() < 20000) text += std::string(1, '\0');
  const std::string cut = PageLogText(text);
  EXPECT_EQ(cut.find("411111111"), std::string::npos);
  const std::string kept = cut.substr(0, cut.find("… (20000 bytes)"));
  EXPECT_EQ(LogTextFits(kept, kPageLogTextBytes), kept.size());
  EXPECT_GT(kept.size(), kPageLogTextBytes / 4 - kPageMaskMargin);
  // What a line holds is counted as the logger writes it.
  EXPECT_EQ(LogTextFits(std::string(10, '\0'), 8), 2u);
  EXPECT_EQ(LogTextFits("\r\n\r\n", 7), 3u);
  EXPECT_EQ(LogTextFits("a\xC2\x85z", 6), 1u);
  EXPECT_EQ(LogTextFits("a\xC2\x85z", 7), 3u);
  EXPECT_EQ(LogTextFits("\xD0\xB6\xD0\xB6", 3), 2u);
  EXPECT_EQ(LogTextFits("plain", 5), 5u);
}

// Refusals held back are written, with their count, when the pages go quiet.
TEST_F(PageBudget, HeldRefusalsAreWrittenAtTheFlush) {
  for (int i = 0; i < 5; ++i) PageLogRefusal("test kind", "[T.M] [refused " + std::to_string(i) + "]", lmError);
  EXPECT_EQ(BudgetOccurrences(LogOf(TLog::GetInstance().LogName()), "[refused 4]"), 0u);
  FlushPageLogs();
  EXPECT_EQ(BudgetOccurrences(LogOf(TLog::GetInstance().LogName()), "[refused 4] (3 more like it not written)"), 1u);
}

// Processes spending from one record at once (the program and another
// beside it) together get exactly the day's allowance, and leave the record
// whole.
TEST_F(PageBudget, ProcessesAtOnceShareTheDayExactly) {
  test::THangGuard guard("processes sharing the record", std::chrono::seconds(120));
  const std::int64_t piece = 4096;
  const int processes = 4, tries = 200;  // twice the allowance asked for
  Settings(64 << 10, piece * processes * tries / 2);
  fs::create_directories(GlobalVars().LogPath);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      std::int64_t got = 0;
      for (int i = 0; i < tries; ++i) got += std::max<std::int64_t>(0, TakePageGrowth(piece));
      const bool ok = ::write(fds[1], &got, sizeof got) == sizeof got;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  std::int64_t total = 0, got = 0;
  while (::read(fds[0], &got, sizeof got) == sizeof got) total += got;
  ::close(fds[0]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(total, piece * processes * tries / 2);
  EXPECT_EQ(BudgetReadAll(Record()), std::to_string(kToday) + " 0 " + std::to_string(total) + "\n");
  ForgetPageBudgets();
  EXPECT_EQ(TakePageGrowth(1), 0);
}

// Page lines over three starts of one day add to each log copy at most the
// day's budget (and the program's lines that say what was dropped); the
// next day they are written again. The program's own lines are never
// counted, and are written past the budget.
TEST_F(PageBudget, PageLinesStayWithinTheDaysBudgetAcrossStarts) {
  const std::int64_t limit = 64 << 10;
  const std::string text = PageLogText(std::string(6000, 'p'));
  // The program's lines first: they take nothing of the budget.
  for (int i = 0; i < 200; ++i) TLog::GetInstance().Add("own line " + std::string(5000, 'o'), lmInfo, "JS");
  const std::int64_t own = LogBytes("JS");
  int written_lines = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int start = 0; start < 3; ++start) {
    ForgetPageBudgets();
    for (int i = 0; i < 100; ++i) PageLog(text, lmJS, "JS");
    written_lines = static_cast<int>(BudgetOccurrences(LogOf("JS"), "[JS] pppp"));
    TLog::GetInstance().Add("own line after the budget", lmInfo, "JS");
  }
  const std::int64_t grown = LogBytes("JS") - own - 3 * 2 * 60;  // the three own lines after
  std::printf("page lines over three starts: each copy +%lld bytes (the budget %lld), %d lines written\n",
              static_cast<long long>(grown / 2), static_cast<long long>(limit), written_lines);
  EXPECT_LE(grown / 2, limit);
  // What a start holds and does not write is lost with it, no more.
  EXPECT_GE(grown / 2, limit - 3 * 4096 - 4096);
  EXPECT_EQ(BudgetOccurrences(LogOf("JS"), "own line after the budget"), 3u);
  // Each start says once what it dropped (a minute has not passed).
  const std::string main_log = LogOf(TLog::GetInstance().LogName());
  const std::regex said(R"(\[PageLog\] \[(\d+) log lines of the payment pages \(\d+ bytes\) not written)");
  std::size_t summaries = 0;
  for (std::sregex_iterator it(main_log.begin(), main_log.end(), said), end; it != end; ++it) ++summaries;
  // (A slow start may say it again past a minute.)
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(summaries, 3u) << main_log;
  EXPECT_LE(summaries, 3u + 3u * static_cast<std::size_t>(minutes.count())) << main_log;
  // The next day.
  day = kToday + 1;
  PageLog("the next day", lmJS, "JS");
  EXPECT_EQ(BudgetOccurrences(LogOf("JS"), "the next day"), 1u);
}

// Refusals of one kind are written once a second, the latest of those in
// between with their count; another kind is not held by it.
TEST_F(PageBudget, RefusalsOfOneKindOnceASecondWithTheirCount) {
  Settings(std::int64_t{64} << 20, 1 << 20);
  const auto start = std::chrono::steady_clock::now();
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    PageLogRefusal("full", "refused full " + std::to_string(i), lmError);
    if (i % 500 == 0) PageLogRefusal("long", "refused long " + std::to_string(i), lmError);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Past the second, the next page line writes what was held.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  PageLog("a later page line", lmJS);
  const std::string log = LogOf(TLog::GetInstance().LogName());
  const std::regex line(R"(refused full (\d+)(?: \((\d+) more like it not written\))?\r\n)");
  std::size_t lines = 0, counted = 0;
  int last = -1;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    ++lines;
    counted += 1 + ((*it)[2].matched ? std::stoul((*it)[2].str()) : 0);
    last = std::stoi((*it)[1].str());
  }
  std::printf("%d refusals of one kind in %.2f s: %zu lines\n", n, took, lines);
  EXPECT_EQ(counted, static_cast<std::size_t>(n)) << log;
  EXPECT_EQ(last, n - 1);
  EXPECT_LE(lines, static_cast<std::size_t>(took) + 2);
  EXPECT_GE(BudgetOccurrences(log, "refused long 0\r\n"), 1u);
  EXPECT_EQ(BudgetOccurrences(log, "a later page line"), 1u);
}

}  // namespace
}  // namespace tp
