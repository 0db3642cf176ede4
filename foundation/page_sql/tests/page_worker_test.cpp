// The pages' worker process as the program sees it: answers of a broken or
// hostile worker (a stand-in, support/fake_page_worker.cpp) are refused
// without cost, what it starts ends with it, an ended worker's exit is
// waited for as its owner needs, the real worker runs sandboxed, and a
// page's wait for another page's write ends that write, never a read nor a
// write waiting itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../src/page_sql.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_db.h"
#include "hang_guard.h"
#include "page_sql/page_calls.h"
#include "page_sql/page_worker.h"
#include "platform/paths.h"
#include "sanitized.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifdef TP_TEST_SANITIZED
constexpr int kWorkerSlow = 6;
#else
constexpr int kWorkerSlow = 1;
#endif

// The budget of a call meant to be answered, or refused for what its answer
// holds: no loaded machine nor the sanitized build takes it up (a 16 MiB
// answer arrives in about 2 s beside busy loops), so what ends the call is
// never its time.
constexpr int kAmpleBudgetMs = 30000;

double WorkerSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string WorkerReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A line of /proc/<pid>/status ("NoNewPrivs:\t1").
std::string StatusLine(int pid, const std::string& key) {
  std::istringstream f(WorkerReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return line;
  return "";
}

// Fields of /proc/<pid>/stat after the name: state, ppid, pgrp, session...
std::vector<std::string> StatFields(int pid) {
  const std::string stat = WorkerReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Gone, or a zombie not yet reaped.
bool WorkerProcessGone(int pid) {
  const std::vector<std::string> f = StatFields(pid);
  return f.empty() || f[0] == "Z";
}

// Waits up to `seconds` for the process to be gone.
bool GoneWithin(int pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (WorkerProcessGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WorkerProcessGone(pid);
}

// A soft limit of /proc/<pid>/limits ("Max file size").
std::string Limit(int pid, const std::string& name) {
  std::istringstream f(WorkerReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name, 0) == 0) {
      std::istringstream fields(line.substr(name.size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  return "";
}

void WorkerResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::int64_t WorkerPeakMemory() {
  const std::string line = StatusLine(static_cast<int>(::getpid()), "VmHWM");
  return line.empty() ? 0 : std::stoll(line.substr(6)) * 1024;
}
std::int64_t WorkerResidentMemory() {
  const std::string line = StatusLine(static_cast<int>(::getpid()), "VmRSS");
  return line.empty() ? 0 : std::stoll(line.substr(6)) * 1024;
}

std::size_t WorkerOccurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PageWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalVars(tmp / "Program/", {}, true);
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().DatabasePath));
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    SetQueryRetryWait([](std::chrono::milliseconds) {});
    SetPageCallShare(false);
    TSQLiteDB(Folder() + "pages.db", "", true)
        .ExecSQL("CREATE TABLE pays (id INTEGER PRIMARY KEY, acc TEXT); INSERT INTO pays VALUES (1, 'a1');");
  }
  void TearDown() override {
    TAsyncUpdateSQL::JoinAll();
    SetQueryRetryWait(nullptr);
    TLog::DestroyInstance();
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
    SetPageCallShare(true);
    SetPageTimeBudget(kPageTimeBudgetMs);
  }

  static std::string Folder() { return GlobalVars().DatabasePath; }

  // A select of the stand-in's: `sql` names what it does.
  static TPageCall Call(const std::string& sql) {
    TPageCall call;
    call.sql = sql;
    call.folder = Folder();
    call.target = "pages.db";
    call.files = {Folder() + "pages.db"};
    return call;
  }

  // Every line of the log `name` (of the folders of its first copy).
  static std::string LogOf(const std::string& name) {
    std::string all;
    if (!fs::exists(GlobalVars().LogPath)) return all;
    for (const auto& e : fs::recursive_directory_iterator(GlobalVars().LogPath))
      if (e.path().filename() == name + ".log") all += WorkerReadFile(e.path());
    return all;
  }
  static std::string MainLog() { return LogOf(TLog::GetInstance().LogName()); }
  static std::string WorkerLog() { return LogOf(kPageWorkerLog); }

  test::TempDir tmp;
};

// ---- the stand-in worker's answers

class PageWorkerAnswer : public PageWorkerTest {
 protected:
  void SetUp() override {
    PageWorkerTest::SetUp();
    SetPageWorkerProgram(FAKE_PAGE_WORKER_PATH);
  }
  void TearDown() override {
    worker.Close();
    SetPageWorkerProgram(PAGE_WORKER_PATH);
    PageWorkerTest::TearDown();
  }

  TPageAnswer Run(const std::string& sql, int budget_ms = kAmpleBudgetMs) {
    return worker.Run(Call(sql), Clock::now() + std::chrono::milliseconds(budget_ms));
  }
  // The next call is answered, by a fresh worker when `fresh`.
  void ExpectAnsweredNext(int old_pid) {
    const TPageAnswer a = Run("fake:answer");
    EXPECT_TRUE(a.answered) << a.stopped;
    EXPECT_EQ(a.reply, "answer 1");  // the worker's first call
    EXPECT_NE(worker.Pid(), old_pid);
  }

  TPageWorker worker;
};

// The tracer of a stand-in's "hold" (its pid in `pid_file`), which holds
// the worker's end until it is ended itself: at the latest when it goes out
// of scope.
class TTracer {
 public:
  explicit TTracer(std::string pid_file) : FFile(std::move(pid_file)) {}
  ~TTracer() { End(); }
  TTracer(const TTracer&) = delete;
  TTracer& operator=(const TTracer&) = delete;
  // Waits for the tracer's start; false when it could not trace the worker.
  bool Attached() {
    for (int i = 0; i < 2000 && WorkerReadFile(FFile).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = WorkerReadFile(FFile);
    return !text.empty() && text.find("not attached") == std::string::npos;
  }
  void End() {
    const std::string text = WorkerReadFile(FFile);
    if (!text.empty() && !FEnded.exchange(true)) ::kill(std::stoi(text), SIGKILL);
  }

 private:
  std::string FFile;
  std::atomic<bool> FEnded{false};
};

// A frame of millions of empty fields is refused as malformed while it is
// read or split, the program hardly grows, and the worker is ended. The
// call's budget is ample: the frame's fields, not its time, refuse it.
TEST_F(PageWorkerAnswer, AFrameOfEmptyFieldsIsRefusedWithoutTheProgramGrowing) {
  test::THangGuard guard("a frame of empty fields", std::chrono::seconds(180));
  for (const std::size_t mib : {16, 64}) {
    SCOPED_TRACE(mib);
    ASSERT_TRUE(Run("fake:answer").answered);
    const int pid = worker.Pid();
    WorkerResetPeakMemory();
    const std::int64_t before = WorkerResidentMemory();
    const auto start = Clock::now();
    const TPageAnswer a = Run("fake:fields:" + std::to_string(mib << 20));
    const double took = WorkerSince(start);
    const std::int64_t grown = WorkerPeakMemory() - before;
    std::printf("an answer of %zu MiB of empty fields: %.2f s, the program's peak +%lld MB: %s\n", mib, took,
                static_cast<long long>(grown >> 20), a.stopped.c_str());
    EXPECT_FALSE(a.answered);
    EXPECT_NE(a.stopped.find("the worker's answer was malformed"), std::string::npos) << a.stopped;
#ifndef TP_TEST_SANITIZED
    EXPECT_LT(grown, std::int64_t{32} << 20);
#endif
    EXPECT_TRUE(GoneWithin(pid, 10));
    ExpectAnsweredNext(pid);
  }
}

// Log lines come back with an answer up to the worker's own cap (a few
// lines, each cut short, and one counting the rest); an answer past it is
// refused as malformed, none of its lines written, the program hardly
// grown. The budget is ample (the stand-in's own making of millions of
// lines takes seconds on a loaded machine): the lines, not the time,
// refuse an answer.
TEST_F(PageWorkerAnswer, AnAnswersLogLinesPastTheCapAreRefused) {
  test::THangGuard guard("an answer of many log lines", std::chrono::seconds(300));
  struct Case {
    std::size_t lines, bytes;  // each line "fake line" and x's, `bytes` long
    bool taken;
  } cases[] = {
      {kPageLogLines + 1, kPageLogLineBytes, true},
      {kPageLogLines + 2, 10, false},
      {1, kPageLogLineBytes + 1, false},
      {600000, 9, false},
      {4800000, 9, false},
  };
  const int budget_ms = kAmpleBudgetMs;
  for (const Case& c : cases) {
    const std::string lines = std::to_string(c.lines) + ":" + std::to_string(c.bytes);
    SCOPED_TRACE(lines);
    ASSERT_TRUE(Run("fake:answer").answered);
    const int pid = worker.Pid();
    const std::size_t logged = WorkerOccurrences(WorkerLog(), "[Tillsql] fake line");
    WorkerResetPeakMemory();
    const std::int64_t before = WorkerResidentMemory();
    const auto start = Clock::now();
    const TPageAnswer a = Run("fake:lines:" + lines, budget_ms);
    const double took = WorkerSince(start);
    const std::int64_t grown = WorkerPeakMemory() - before;
    std::printf("an answer with %s log lines: %.2f s, the program's peak +%lld MB: %s\n", lines.c_str(), took,
                static_cast<long long>(grown >> 20), a.answered ? "taken" : a.stopped.c_str());
    EXPECT_LT(took, budget_ms / 1000.0);
#ifndef TP_TEST_SANITIZED
    // The answer's bytes at the most, never a string of each of its fields.
    EXPECT_LT(grown, std::int64_t{32} << 20);
#endif
    EXPECT_EQ(a.answered, c.taken) << a.stopped;
    if (c.taken) {
      EXPECT_EQ(WorkerOccurrences(WorkerLog(), "[Tillsql] fake line" + std::string(c.bytes - 9, 'x')),
                logged + c.lines);
    } else {
      EXPECT_NE(a.stopped.find("the worker's answer was malformed"), std::string::npos) << a.stopped;
      EXPECT_EQ(WorkerOccurrences(WorkerLog(), "fake line"), logged);
      EXPECT_TRUE(GoneWithin(pid, 10));
    }
  }
  EXPECT_EQ(WorkerOccurrences(MainLog(), "fake line"), 0u);
}

// The worker's lines go to its own log, tagged as its own, whatever log it
// names: never to the program's main log or another of the program's.
TEST_F(PageWorkerAnswer, TheWorkersLinesGoToItsOwnLogWhateverItNames) {
  test::THangGuard guard("the worker's named log lines", std::chrono::seconds(60));
  for (const std::string& name : {std::string(), TLog::GetInstance().LogName(), std::string("SQLErr"),
                                 std::string("KioskviewGlobalErr")}) {
    SCOPED_TRACE(name);
    const std::size_t before = WorkerOccurrences(WorkerLog(), "[Tillsql] fake named line");
    ASSERT_TRUE(Run("fake:namedline:" + name).answered);
    EXPECT_EQ(WorkerOccurrences(WorkerLog(), "[Tillsql] fake named line"), before + 1);
    if (!name.empty()) {
      EXPECT_EQ(LogOf(name).find("fake named line"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(MainLog().find("fake named line"), std::string::npos);
}

// An answer that carries another call's number is malformed: the worker is
// ended and the next call answered by a fresh one.
TEST_F(PageWorkerAnswer, AnAnswerOfAnotherCallIsRefused) {
  for (const char* delta : {"1", "-1", "1000"}) {
    SCOPED_TRACE(delta);
    ASSERT_TRUE(Run("fake:answer").answered);
    const int pid = worker.Pid();
    const TPageAnswer a = Run(std::string("fake:number:") + delta);
    EXPECT_FALSE(a.answered);
    EXPECT_NE(a.stopped.find("the worker's answer was malformed"), std::string::npos) << a.stopped;
    ExpectAnsweredNext(pid);
  }
  const TPageAnswer a = Run("fake:number:0");
  EXPECT_TRUE(a.answered) << a.stopped;
  EXPECT_EQ(a.reply, "numbered");
}

// A frame the worker sent past its answer is never taken for the next
// call's: the next call finds it waiting, ends that worker and is answered
// by a fresh one.
TEST_F(PageWorkerAnswer, ASurplusFrameEndsTheWorkerAndTheNextCallIsStillAnswered) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TPageAnswer first = Run("fake:surplus");
    ASSERT_TRUE(first.answered) << first.stopped;
    const int pid = worker.Pid();
    // The surplus frame went with the answer; let it reach the socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ExpectAnsweredNext(pid);
    EXPECT_TRUE(GoneWithin(pid, 10));
  }
  EXPECT_EQ(WorkerOccurrences(MainLog(), "Tillsql: the worker sent what it was not asked for"), 3u);
}

// A worker that hung up between calls is ending, not sending: the next call
// is answered by a fresh worker, and nothing is said of what it sent.
TEST_F(PageWorkerAnswer, AWorkerThatHungUpIsStartedAgainUnremarked) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TPageAnswer first = Run("fake:hangup");
    ASSERT_TRUE(first.answered) << first.stopped;
    const int pid = worker.Pid();
    // Its hang-up reaches the socket (its end of it closed); the process
    // lives on.
    const std::string socket_end = "/proc/" + std::to_string(pid) + "/fd/3";
    for (int i = 0; i < 2000 && fs::exists(socket_end); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(fs::exists(socket_end));
    ASSERT_FALSE(WorkerProcessGone(pid));
    ExpectAnsweredNext(pid);
    EXPECT_TRUE(GoneWithin(pid, 10));
  }
  EXPECT_EQ(WorkerOccurrences(MainLog(), "not asked for"), 0u) << MainLog();
}

// A call sends a notice of its wait for a lock at most once in
// kPagePageHoldMs: a worker that sends more than its budget holds is not to
// be trusted.
TEST_F(PageWorkerAnswer, MoreWaitNoticesThanTheBudgetHoldsAreRefused) {
  const int budget_ms = 2000 * kWorkerSlow;
  struct Case {
    int notices;
    bool taken;
  } cases[] = {
      {1, true}, {budget_ms / kPagePageHoldMs - 1, true}, {budget_ms / kPagePageHoldMs + 3, false}, {100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notices);
    ASSERT_TRUE(Run("fake:answer").answered);
    const int pid = worker.Pid();
    const TPageAnswer a = Run("fake:waits:" + std::to_string(c.notices), budget_ms);
    EXPECT_EQ(a.answered, c.taken) << a.stopped;
    if (c.taken) {
      EXPECT_EQ(a.reply, "waited");
    } else {
      EXPECT_NE(a.stopped.find("the worker's answer was malformed"), std::string::npos) << a.stopped;
      ExpectAnsweredNext(pid);
    }
  }
}

// Each wait a call tells to begin and to end lasts a sleep at the least:
// more of them than the budget holds are not to be trusted.
TEST_F(PageWorkerAnswer, MoreWaitsBegunAndOverThanTheBudgetHoldsAreRefused) {
  const int budget_ms = 2000 * kWorkerSlow;
  struct Case {
    int waits;
    bool taken;
  } cases[] = {{1, true}, {budget_ms / kPageWaitSleepMs, true}, {budget_ms / kPageWaitSleepMs + 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waits);
    ASSERT_TRUE(Run("fake:answer").answered);
    const int pid = worker.Pid();
    const TPageAnswer a = Run("fake:waitpairs:" + std::to_string(c.waits), budget_ms);
    EXPECT_EQ(a.answered, c.taken) << a.stopped;
    if (!c.taken) {
      EXPECT_NE(a.stopped.find("the worker's answer was malformed"), std::string::npos) << a.stopped;
      ExpectAnsweredNext(pid);
    }
  }
}

// A call whose text and values together pass the request's bound is refused
// in those words before any worker starts (the statement alone may be
// short).
TEST_F(PageWorkerAnswer, ACallTooLargeIsRefusedInItsOwnWords) {
  const std::string refused = "the call is too large (refused: its text and values are larger than " +
                              std::to_string(kPageRequestLimit >> 20) + " MiB)";
  struct Case {
    const char* name;
    TSQLParams params;
  } cases[] = {
      {"one value", {std::string(kPageRequestLimit, 'v')}},
      {"many values", TSQLParams(6, std::string(std::size_t{1} << 20, 'v'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPageCall call = Call("fake:answer");
    call.params = c.params;
    const TPageAnswer a = worker.Run(call, Clock::now() + std::chrono::milliseconds(2000 * kWorkerSlow));
    EXPECT_FALSE(a.answered);
    EXPECT_EQ(a.stopped, refused);
    EXPECT_EQ(worker.Pid(), 0);
  }
  EXPECT_TRUE(Run("fake:answer").answered);
}

// The worker's own log of a call keeps its first lines, each cut short
// where a character starts, and one line counting the rest: within what
// the program takes.
TEST(PageLogLines, TheFirstLinesAreKeptCutAndTheRestCounted) {
  std::string two_byte = "x";  // then two-byte characters: the cut falls inside one
  for (int i = 0; i < 3000; ++i) two_byte += "\xd0\xb6";
  struct Case {
    std::size_t lines;
    std::string text;
    std::size_t kept_bytes;  // of each line kept
    const char* last;        // the counting line; null: none
  } cases[] = {
      {3, "short", 5, nullptr},
      {kPageLogLines, std::string(kPageLogLineBytes, 'a'), kPageLogLineBytes, nullptr},
      {kPageLogLines + 1, "short", 5, "Tillsql: 1 more log lines of the call dropped"},
      {100000, two_byte, kPageLogLineBytes - 1, "Tillsql: 99968 more log lines of the call dropped"},
  };
  TPageLogLines log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    for (std::size_t i = 0; i < c.lines; ++i) log.Add(c.text, lmError, i % 2 ? "SQLErr" : "");
    const std::vector<std::string> f = log.Take();
    const std::size_t kept = std::min(c.lines, kPageLogLines);
    ASSERT_EQ(f.size(), 3 * (kept + (c.last ? 1 : 0)));
    for (std::size_t i = 0; i < kept; ++i) {
      EXPECT_EQ(f[3 * i], std::to_string(static_cast<int>(lmError)));
      EXPECT_EQ(f[3 * i + 1], i % 2 ? "SQLErr" : "");
      EXPECT_EQ(f[3 * i + 2], c.text.substr(0, c.kept_bytes));
    }
    if (c.last) {
      EXPECT_EQ(f.back(), c.last);
    }
    EXPECT_TRUE(log.Take().empty());
  }
}

// ---- what the worker starts ends with it

// A process the worker forks ends with it: when the program ends the
// worker, when the call passes its budget, when the program closes, and
// when the program returns from main.
TEST_F(PageWorkerAnswer, AProcessTheWorkerForksEndsWithIt) {
  test::THangGuard guard("a worker's child", std::chrono::seconds(120));
  for (const std::string how : {"ended", "closed"}) {
    SCOPED_TRACE(how);
    const TPageAnswer a = Run("fake:fork");
    ASSERT_TRUE(a.answered) << a.stopped;
    const int pid = worker.Pid(), child = std::stoi(a.reply);
    ASSERT_FALSE(WorkerProcessGone(child));
    if (how == "ended") {
      worker.End("the test ends it");
    } else {
      worker.Close();
      worker.Reopen();
    }
    EXPECT_TRUE(GoneWithin(pid, 10));
    EXPECT_TRUE(GoneWithin(child, 10));
    ::kill(child, SIGKILL);
  }
  {
    SCOPED_TRACE("past the budget");
    const std::string pid_file = tmp / "child.pid";
    const TPageAnswer a = Run("fake:forksleep:" + pid_file, 500 * kWorkerSlow);
    EXPECT_FALSE(a.answered);
    const int child = std::stoi(WorkerReadFile(pid_file));
    EXPECT_TRUE(GoneWithin(child, 10));
    ::kill(child, SIGKILL);
  }
  {
    SCOPED_TRACE("the program's end");
    FILE* host = ::popen(
        (std::string(PAGE_WORKER_HOST_PATH) + " " + FAKE_PAGE_WORKER_PATH + " " + Folder() + " fork").c_str(), "r");
    ASSERT_NE(host, nullptr);
    int pid = 0, child = 0;
    EXPECT_EQ(std::fscanf(host, "%d %d", &pid, &child), 2);
    EXPECT_EQ(::pclose(host), 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(GoneWithin(pid, 10));
    EXPECT_TRUE(GoneWithin(child, 10));
    ::kill(child, SIGKILL);
  }
}

// The call ends at its budget even when the ended worker cannot be
// collected (here another process traces it and holds its end); the next
// call is answered by a fresh worker, and the old one is collected once it
// can be.
TEST_F(PageWorkerAnswer, AWorkerWhoseEndIsHeldHoldsNoCaller) {
  test::THangGuard guard("a worker whose end is held", std::chrono::seconds(120));
  const std::string pid_file = tmp / "tracer.pid";
  std::atomic<bool> tracer_ended{false};
  const auto end_tracer = [&] {
    const std::string text = WorkerReadFile(pid_file);
    if (!text.empty() && !tracer_ended.exchange(true)) ::kill(std::stoi(text), SIGKILL);
  };
  // Whatever the outcome, the tracer goes after 30 s.
  std::atomic<bool> done{false};
  std::thread reaper_of_the_tracer([&] {
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    end_tracer();
  });
  struct Done {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Done() {
      done = true;
      thread.join();
    }
  } join{done, reaper_of_the_tracer};
  const int budget_ms = 1000 * kWorkerSlow;
  ASSERT_TRUE(Run("fake:answer").answered);
  const int pid = worker.Pid();
  const auto start = Clock::now();
  const TPageAnswer a = Run("fake:hold:" + pid_file, budget_ms);
  const double took = WorkerSince(start);
  const std::string tracer = WorkerReadFile(pid_file);
  std::printf("a call whose worker's end is held elsewhere returned in %.2f s (budget %.2f s): %s\n", took,
              budget_ms / 1000.0, a.stopped.c_str());
  if (tracer.find("not attached") != std::string::npos) GTEST_SKIP() << "no process may trace another here";
  EXPECT_FALSE(a.answered);
  // A moment past the budget; a bound far from the tracer's 30 s, which a
  // loaded machine does not reach.
  EXPECT_LT(took, budget_ms / 1000.0 + 8.0);
  ExpectAnsweredNext(pid);
  // Held still: a zombie of ours, not yet collected.
  EXPECT_TRUE(WorkerProcessGone(pid));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  end_tracer();
  bool collected = false;
  for (int i = 0; i < 1000 && !collected; ++i) {
    collected = !fs::exists("/proc/" + std::to_string(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(collected);
}

// A worker that never tells it is ready holds its call no longer than the
// call's budget and a moment (its start's spare, its end), whichever way
// its owner waits for an ended worker; it is ended.
TEST_F(PageWorkerAnswer, AWorkerNeverReadyHoldsItsCallNoLongerThanTheBudget) {
  test::THangGuard guard("a worker never ready", std::chrono::seconds(120));
  const int budget_ms = 1000 * kWorkerSlow;
  for (const auto wait : {TPageWorker::TExitWait::Bounded, TPageWorker::TExitWait::Full}) {
    const bool full = wait == TPageWorker::TExitWait::Full;
    SCOPED_TRACE(full ? "waiting in full" : "bounded");
    const std::string folder = std::string(tmp / (full ? "full" : "bounded")) + "/never-ready/";
    ASSERT_TRUE(fs::create_directories(folder));
    TPageWorker silent(wait);
    TPageCall call = Call("fake:answer");
    call.folder = folder;
    const auto start = Clock::now();
    const TPageAnswer a = silent.Run(call, start + std::chrono::milliseconds(budget_ms));
    const double held = WorkerSince(start);
    std::printf("a worker never ready held its call %.2f s (budget %.2f s): %s\n", held, budget_ms / 1000.0,
                a.stopped.c_str());
    EXPECT_FALSE(a.answered);
    EXPECT_NE(a.stopped.find("longer than"), std::string::npos) << a.stopped;
    // Its start had the whole budget; a bound far from the start's own
    // limit, which a loaded machine does not reach.
    EXPECT_GE(held, budget_ms / 1000.0);
    EXPECT_LT(held, budget_ms / 1000.0 + 8.0);
    const std::string pid = WorkerReadFile(folder + "worker.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(GoneWithin(std::stoi(pid), 10));
    silent.Close();
  }
}

// Close returns only once the worker is gone, however long its exit takes
// (here another process holds it): an idle worker, one ended in the middle
// of a call, one ended before at its call's budget and left to be
// collected in the background. The next user of the file never meets what
// it held.
TEST_F(PageWorkerAnswer, CloseReturnsOnceTheEndedWorkersAreGone) {
  test::THangGuard guard("Close behind a worker whose end is held", std::chrono::seconds(180));
  const std::string hows[] = {"idle", "running", "ended at its budget"};
  for (std::size_t i = 0; i < std::size(hows); ++i) {
    const std::string& how = hows[i];
    SCOPED_TRACE(how);
    ASSERT_TRUE(Run("fake:answer").answered);
    const int pid = worker.Pid();
    const std::string pid_file = tmp / ("tracer" + std::to_string(i) + ".pid");
    TTracer tracer(pid_file);
    std::thread call;
    if (how == "idle") {
      const TPageAnswer a = Run("fake:holdanswer:" + pid_file);
      ASSERT_TRUE(a.answered) << a.stopped;
    } else if (how == "running") {
      call = std::thread([&] { EXPECT_FALSE(Run("fake:hold:" + pid_file, 60000).answered); });
    } else {
      EXPECT_FALSE(Run("fake:hold:" + pid_file, 1000 * kWorkerSlow).answered);
    }
    if (!tracer.Attached()) {
      if (call.joinable()) {
        worker.End("no tracer");
        call.join();
      }
      GTEST_SKIP() << "no process may trace another here";
    }
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      worker.Close();
      closed = true;
    });
    // Its end is held for as long as the tracer lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
    tracer.End();
    closer.join();
    if (call.joinable()) call.join();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    worker.Reopen();
    ExpectAnsweredNext(pid);
  }
}

// A worker that waits for its ended workers' exit in full (the async
// queue's) returns from a call past its budget only once its worker is
// gone; a bounded one (the sync calls') returns a moment past the budget
// (AWorkerWhoseEndIsHeldHoldsNoCaller).
TEST_F(PageWorkerAnswer, AWorkerWaitingInFullReturnsOnceItsEndedWorkerIsGone) {
  test::THangGuard guard("a call behind a worker whose end is held", std::chrono::seconds(120));
  TPageWorker full(TPageWorker::TExitWait::Full);
  ASSERT_TRUE(full.Run(Call("fake:answer"), Clock::now() + std::chrono::milliseconds(kAmpleBudgetMs)).answered);
  const int pid = full.Pid();
  const std::string pid_file = tmp / "tracer.pid";
  TTracer tracer(pid_file);
  const int budget_ms = 1000 * kWorkerSlow;
  std::atomic<bool> returned{false};
  TPageAnswer a;
  std::thread call([&] {
    a = full.Run(Call("fake:hold:" + pid_file), Clock::now() + std::chrono::milliseconds(budget_ms));
    returned = true;
  });
  const bool attached = tracer.Attached();
  // Far past the budget and the bounded wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(budget_ms + 1500));
  const bool returned_while_held = returned;
  tracer.End();
  call.join();
  if (!attached) GTEST_SKIP() << "no process may trace another here";
  EXPECT_FALSE(returned_while_held);
  EXPECT_FALSE(a.answered);
  EXPECT_NE(a.stopped.find("longer than"), std::string::npos) << a.stopped;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  const TPageAnswer next = full.Run(Call("fake:answer"), Clock::now() + std::chrono::milliseconds(kAmpleBudgetMs));
  EXPECT_TRUE(next.answered) << next.stopped;
  EXPECT_NE(full.Pid(), pid);
  full.Close();
}

// A page call just started that holds the file and does not wait is ended
// at another page's first notice of a wait: it is not spared for being new.
TEST_F(PageWorkerAnswer, AFreshCallHoldingTheFileIsEndedAtAnotherPagesWait) {
  test::THangGuard guard("a fresh call beside another page's wait", std::chrono::seconds(60));
  ASSERT_TRUE(Run("fake:answer").answered);  // started and ready
  const std::string runs_file = tmp / "runs.pid";
  TPageCall hold = Call("fake:sleep:" + runs_file);
  hold.kind = TPageCall::Kind::Write;
  TPageAnswer held;
  std::thread call([&] { held = worker.Run(hold, Clock::now() + std::chrono::milliseconds(kAmpleBudgetMs)); });
  // As soon as its statement runs: well within the spare a call once had
  // from its start.
  for (int i = 0; i < 20000 && (PageCallsOn(Folder() + "pages.db") == 0 || WorkerReadFile(runs_file).empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TPageWorker other;
  const TPageAnswer waited =
      other.Run(Call("fake:waits:1"), Clock::now() + std::chrono::milliseconds(kAmpleBudgetMs));
  call.join();
  other.Close();
  EXPECT_TRUE(waited.answered) << waited.stopped;
  EXPECT_FALSE(held.answered);
  EXPECT_NE(held.stopped.find("another page waited for the database"), std::string::npos) << held.stopped;
}

// A page call whose statement does not run yet (its worker still opens the
// file, on a loaded machine) holds nothing: another page's wait does not end
// it, its budget does.
TEST_F(PageWorkerAnswer, ACallWhoseStatementDoesNotRunYetIsNotEndedAtAnotherPagesWait) {
  test::THangGuard guard("a call not yet running beside another page's wait", std::chrono::seconds(60));
  ASSERT_TRUE(Run("fake:answer").answered);
  TPageCall setup = Call("fake:setup");
  setup.kind = TPageCall::Kind::Write;
  TPageAnswer held;
  std::atomic<bool> done{false};
  std::thread call([&] {
    held = worker.Run(setup, Clock::now() + std::chrono::milliseconds(3000 * kWorkerSlow));
    done = true;
  });
  for (int i = 0; i < 2000 && PageCallsOn(Folder() + "pages.db") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(PageCallsOn(Folder() + "pages.db"), 1);
  TPageWorker other;
  const TPageAnswer waited =
      other.Run(Call("fake:waits:1"), Clock::now() + std::chrono::milliseconds(kAmpleBudgetMs));
  EXPECT_TRUE(waited.answered) << waited.stopped;
  EXPECT_FALSE(done);
  call.join();
  other.Close();
  EXPECT_FALSE(held.answered);
  EXPECT_NE(held.stopped.find("longer than"), std::string::npos) << held.stopped;
}

// The program's wait for a file ends the page calls holding it that do not
// wait themselves, a read included, before a write that waits for a lock;
// that write ends only once the program has waited as long again.
TEST_F(PageWorkerAnswer, TheProgramsWaitEndsTheCallsNotWaitingBeforeAWaitingWrite) {
  test::THangGuard guard("the program's wait beside a waiting write", std::chrono::seconds(60));
  const int budget_ms = 6000 * kWorkerSlow;
  TPageWorker reader, writer;
  TPageCall write = Call("fake:waitsleep");
  write.kind = TPageCall::Kind::Write;
  TPageAnswer read_answer, write_answer;
  std::atomic<bool> write_done{false};
  std::thread read_call(
      [&] { read_answer = reader.Run(Call("fake:sleep"), Clock::now() + std::chrono::milliseconds(budget_ms)); });
  std::thread write_call([&] {
    write_answer = writer.Run(write, Clock::now() + std::chrono::milliseconds(budget_ms));
    write_done = true;
  });
  // The write has told of its wait, the read holds the file.
  const std::string file = Folder() + "pages.db";
  for (int i = 0; i < 2000 && (PageCallsOn(file) < 2 || PageCallsWaiting(file) < 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(PageCallsOn(file), 2);
  EXPECT_EQ(PageCallsWaiting(file), 1);
  const auto start = Clock::now();
  EndPageCallsHolding(Folder() + "pages.db");
  read_call.join();
  const double read_ended = WorkerSince(start);
  EndPageCallsHolding(Folder() + "pages.db");  // the write still waits
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool write_ran_on = !write_done;
  std::this_thread::sleep_for(std::chrono::milliseconds(kPageHoldMs));
  EndPageCallsHolding(Folder() + "pages.db");
  write_call.join();
  reader.Close();
  writer.Close();
  EXPECT_FALSE(read_answer.answered);
  EXPECT_NE(read_answer.stopped.find("the program waited for the database"), std::string::npos) << read_answer.stopped;
  EXPECT_LT(read_ended, budget_ms / 2000.0);
  EXPECT_TRUE(write_ran_on);
  EXPECT_FALSE(write_answer.answered);
  EXPECT_NE(write_answer.stopped.find("the program waited for the database"), std::string::npos)
      << write_answer.stopped;
}

// ---- the real worker

// The program's transaction on "pages.db", left open.
constexpr char kProgramHolds[] = "BEGIN IMMEDIATE; INSERT INTO pays VALUES (2, 'program')";

class PageWorkerProcess : public PageWorkerTest {
 protected:
  TPageAnswer Read(TPageWorker& worker, const std::string& folder, const std::string& sql) {
    TPageCall call;
    call.sql = sql;
    call.folder = folder;
    call.target = "pages.db";
    call.files = {folder + "pages.db"};
    return worker.Run(call, Clock::now() + std::chrono::milliseconds(5000 * kWorkerSlow));
  }
  TPageAnswer Write(TPageWorker& worker, const std::string& file, const std::string& sql,
                    std::int64_t growth = kPageCallGrowth) {
    return WriteWithin(worker, file, sql, std::chrono::milliseconds(5000 * kWorkerSlow), growth);
  }
  TPageAnswer WriteWithin(TPageWorker& worker, const std::string& file, const std::string& sql,
                          std::chrono::milliseconds budget, std::int64_t growth = kPageCallGrowth) {
    TPageCall call;
    call.kind = TPageCall::Kind::Write;
    call.sql = sql;
    call.target = file;
    call.files = {file};
    call.growth = growth;
    return worker.Run(call, Clock::now() + budget);
  }
  // The accounts of "pages.db" in order, read by a worker of its own.
  std::string Accounts() {
    TPageWorker reader;
    return Records(Read(reader, Folder(), "SELECT group_concat(acc) AS a FROM (SELECT acc FROM pays ORDER BY id)"));
  }
  // The count of page calls waiting on `file` once it is within [low, high],
  // or when 20 s passed.
  static int CallsWaiting(const std::string& file, int low, int high = std::numeric_limits<int>::max()) {
    for (int i = 0; i < 2000; ++i) {
      const int n = PageCallsWaiting(file);
      if (n >= low && n <= high) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return PageCallsWaiting(file);
  }
  void ExpectConfinedInAChild(bool may_mount);
  static std::string Records(const TPageAnswer& a) {
    if (!a.answered) return a.stopped;
    const nlohmann::json r = nlohmann::json::parse(a.reply, nullptr, false);
    return r.is_object() && r.contains("records") ? r["records"].dump() : a.reply;
  }
};

// The worker runs sandboxed: none of the program's environment but the time
// zone, a session and process group of its own, no privilege to gain, a
// filter of its system calls, no process of its own, a bound of file size
// above its files.
TEST_F(PageWorkerProcess, TheWorkerRunsSandboxed) {
  const char* old_tz = std::getenv("TZ");
  const std::string tz = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  setenv("TP_PAGE_WORKER_SECRET", "a secret of the program", 1);
  struct Restore {
    bool had;
    std::string tz;
    ~Restore() {
      had ? setenv("TZ", tz.c_str(), 1) : unsetenv("TZ");
      unsetenv("TP_PAGE_WORKER_SECRET");
      ::tzset();
    }
  } restore{old_tz != nullptr, tz};
  TPageWorker worker;
  ASSERT_EQ(Records(Read(worker, Folder(), "SELECT acc FROM pays")), R"([{"acc":"a1"}])");
  const int pid = worker.Pid();
  ASSERT_GT(pid, 0);
  std::string environment = WorkerReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  std::printf("the worker's environment: [%s]\n", environment.c_str());
  if (environment.empty() && ::geteuid() != 0) {
    std::printf("the worker's environment is not readable here (not dumpable)\n");
  } else {
    EXPECT_EQ(environment.find("TP_PAGE_WORKER_SECRET"), std::string::npos) << environment;
    std::istringstream lines(environment);
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find('='));
      EXPECT_TRUE(name == "TZ" || (name.size() > 11 && name.substr(name.size() - 11) == "SAN_OPTIONS")) << line;
    }
    EXPECT_NE(environment.find("TZ=UTC\n"), std::string::npos) << environment;
  }
  EXPECT_EQ(StatusLine(pid, "NoNewPrivs"), "NoNewPrivs:\t1");
#ifndef TP_TEST_SANITIZED
  EXPECT_EQ(StatusLine(pid, "Seccomp"), "Seccomp:\t2");
#endif
  // No capability of the program's user, nor any to regain.
  std::printf("the program's %s, the worker's %s\n", StatusLine(static_cast<int>(::getpid()), "CapEff").c_str(),
              StatusLine(pid, "CapEff").c_str());
  for (const std::string set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    EXPECT_EQ(StatusLine(pid, set), set + ":\t0000000000000000");
  // Its mount of the backups' folder is its own: the program still writes
  // there.
  std::ofstream(Folder() + "Backup/program.txt") << "the program's";
  EXPECT_EQ(WorkerReadFile(Folder() + "Backup/program.txt"), "the program's");
  EXPECT_EQ(WorkerReadFile("/proc/self/mountinfo").find(Folder() + "Backup"), std::string::npos);
  const std::vector<std::string> stat = StatFields(pid);
  ASSERT_GE(stat.size(), 4u);
  EXPECT_EQ(stat[1], std::to_string(::getpid()));  // its parent
  EXPECT_EQ(stat[2], std::to_string(pid));         // its group
  EXPECT_EQ(stat[3], std::to_string(pid));         // its session
  EXPECT_EQ(Limit(pid, "Max processes"), "0");
  const std::string file_bound = Limit(pid, "Max file size");
  ASSERT_NE(file_bound, "unlimited");
  EXPECT_GE(std::stoll(file_bound), static_cast<std::int64_t>(fs::file_size(Folder() + "pages.db")) + kPageCallGrowth);
  // It still answers, reads and writes.
  EXPECT_TRUE(Write(worker, Folder() + "pages.db", "INSERT INTO pays VALUES (2, 'b2')").ran);
  EXPECT_EQ(Records(Read(worker, Folder(), "SELECT count(*) AS n FROM pays")), R"([{"n":2}])");
  EXPECT_EQ(worker.Pid(), pid);
}

// The worker's confinement, applied in a child of the test: no socket, no
// process, no program; no file outside its folder; within it, files are
// created, written, read and removed, but no backup copy nor month archive
// is removed, written or added, and no file's owner or mode changed; a
// write past the bound of file size fails and the process goes on. The
// program's own view of the backups is untouched. So for a process that
// may mount, and for one that may not (in a user namespace of its own).
TEST_F(PageWorkerProcess, TheSandboxHoldsInAChild) {
  for (const bool may_mount : {true, false}) {
    SCOPED_TRACE(may_mount ? "may mount" : "may not mount");
    ExpectConfinedInAChild(may_mount);
  }
}

void PageWorkerProcess::ExpectConfinedInAChild(bool may_mount) {
  const std::string folder = tmp / (may_mount ? "box/" : "box-user/");
  const std::string current = folder + "Backup/Current/";
  const std::string month = folder + "Backup/202610/";
  ASSERT_TRUE(fs::create_directories(current));
  ASSERT_TRUE(fs::create_directories(month));
  for (const std::string& copy : {current + "payments.db", current + "payments.db_0", month + "cash202610.db"})
    std::ofstream(copy) << "a copy";
  const std::string outside = tmp / "outside.txt";
  std::ofstream(outside) << "outside";
  constexpr std::int64_t kBound = 1 << 20;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (!may_mount) {
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
      ::syscall(SYS_capget, &head, caps);
      caps[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
      ::syscall(SYS_capset, &head, caps);
    }
    const TPageSandbox box = ConfinePageWorker(folder, kBound);
    std::string r = box.error.empty() ? "confined" : "not confined: " + box.error;
    if (!box.backups) r += " backups-open: " + box.backups_open;
    r += box.landlock ? " landlock" : " no-landlock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    r += s < 0 ? " socket:refused" : " socket:made";
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    r += p < 0 ? " fork:refused" : " fork:made";
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execve("/bin/true", argv, argv + 1);
    r += " execve:refused";
    const int out = ::open(outside.c_str(), O_RDONLY);
    r += out < 0 ? " outside-read:refused" : " outside-read:opened";
    const int out_new = ::open((tmp / "made-outside.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    r += out_new < 0 ? " outside-create:refused" : " outside-create:made";
    const std::string inside = folder + "f.db-journal";
    const int f = ::open(inside.c_str(), O_RDWR | O_CREAT, 0600);
    char back[4] = {};
    const bool rw =
        f >= 0 && ::pwrite(f, "abc", 3, 0) == 3 && ::pread(f, back, 3, 0) == 3 && std::string(back) == "abc";
    r += rw ? " inside:read-written" : " inside:failed";
    errno = 0;
    const bool past = f >= 0 && ::pwrite(f, "x", 1, kBound) < 0 && errno == EFBIG;
    r += past ? " past-bound:EFBIG" : " past-bound:written";
    // The calls the C library makes for SQLite elsewhere (older ones, other
    // architectures), made here directly where the architecture has them.
    std::string other_libc;
    alignas(16) char buf[512];
#ifdef SYS_stat
    if (::syscall(SYS_stat, inside.c_str(), buf) != 0) other_libc += ",stat";
#endif
#ifdef SYS_lstat
    if (::syscall(SYS_lstat, inside.c_str(), buf) != 0) other_libc += ",lstat";
#endif
    if (::syscall(SYS_fstatfs, f, buf) != 0) other_libc += ",fstatfs";
    const itimerval no_timer{};
    if (::syscall(SYS_setitimer, ITIMER_REAL, &no_timer, nullptr) != 0) other_libc += ",setitimer";
    r += other_libc.empty() ? " other-libc-calls:made" : " other-libc-calls:refused" + other_libc;
    if (f >= 0) ::close(f);
    r += ::unlink(inside.c_str()) == 0 ? " inside:removed" : " inside:kept";
    // An open database's owner and mode, as they are.
    const int db = ::open((folder + "f.db").c_str(), O_RDWR | O_CREAT, 0644);
    r += db >= 0 && ::fchown(db, ::getuid(), ::getgid()) == 0 ? " fchown:made" : " fchown:refused";
    r += db >= 0 && ::fchmod(db, 0644) == 0 ? " fchmod:made" : " fchmod:refused";
    if (db >= 0) ::close(db);
    // The backup copies and month archives.
    r += ::unlink((current + "payments.db").c_str()) == 0 ? " backup-delete:made" : " backup-delete:refused";
    r += ::unlink((month + "cash202610.db").c_str()) == 0 ? " archive-delete:made" : " archive-delete:refused";
    const int made = ::open((current + "made.db").c_str(), O_WRONLY | O_CREAT, 0600);
    r += made >= 0 ? " backup-create:made" : " backup-create:refused";
    const int made_above = ::open((folder + "Backup/made.db").c_str(), O_WRONLY | O_CREAT, 0600);
    r += made_above >= 0 ? " backups-create:made" : " backups-create:refused";
    const int written = ::open((current + "payments.db_0").c_str(), O_WRONLY | O_TRUNC);
    r += written >= 0 ? " backup-write:made" : " backup-write:refused";
    (void)!::write(report[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string r;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) r.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::printf("the confined child: %s\n", r.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Landlock where the kernel has it.
  const bool landlock = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 0;
  EXPECT_EQ(r.find(" landlock") != std::string::npos, landlock) << r;
  std::vector<std::string> expected = {"confined",
                                       " execve:refused",
                                       " inside:read-written",
                                       " past-bound:EFBIG",
                                       " inside:removed",
                                       " other-libc-calls:made",
                                       " backup-delete:refused",
                                       " archive-delete:refused",
                                       " backup-create:refused",
                                       " backups-create:refused",
                                       " backup-write:refused"};
#ifndef TP_TEST_SANITIZED
  expected.insert(expected.end(), {" socket:refused", " fork:refused", " fchown:refused", " fchmod:refused"});
#endif
  if (landlock) expected.insert(expected.end(), {" outside-read:refused", " outside-create:refused"});
  for (const std::string& e : expected) EXPECT_NE(r.find(e), std::string::npos) << e << " in " << r;
  EXPECT_FALSE(fs::exists(tmp / "made-outside.txt"));
  EXPECT_EQ(WorkerReadFile(current + "payments.db"), "a copy");
  EXPECT_EQ(WorkerReadFile(current + "payments.db_0"), "a copy");
  EXPECT_EQ(WorkerReadFile(month + "cash202610.db"), "a copy");
  EXPECT_FALSE(fs::exists(current + "made.db"));
  // The program still writes its backups.
  std::ofstream(current + "payments.db_tmp") << "the next copy";
  EXPECT_EQ(WorkerReadFile(current + "payments.db_tmp"), "the next copy");
}

// A worker serves one folder within one bound of file size: a call of
// another folder, or one that may grow its file past the bound, is answered
// by a fresh worker for it; a call within the bound keeps the worker.
TEST_F(PageWorkerProcess, AnotherFolderOrALargerBoundStartsAFreshWorker) {
  const std::string other = tmp / "other/";
  ASSERT_TRUE(fs::create_directories(other));
  TSQLiteDB(other + "pages.db", "", true)
      .ExecSQL("CREATE TABLE pays (id INTEGER PRIMARY KEY, acc TEXT); INSERT INTO pays VALUES (1, 'other');");
  TPageWorker worker;
  ASSERT_EQ(Records(Read(worker, Folder(), "SELECT acc FROM pays")), R"([{"acc":"a1"}])");
  const int first = worker.Pid();
  EXPECT_EQ(Records(Read(worker, other, "SELECT acc FROM pays")), R"([{"acc":"other"}])");
  const int second = worker.Pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(GoneWithin(first, 10));
  // A write's folder is its file's.
  EXPECT_TRUE(Write(worker, Folder() + "pages.db", "INSERT INTO pays VALUES (2, 'b2')").ran);
  const int third = worker.Pid();
  EXPECT_NE(third, second);
  EXPECT_EQ(Records(Read(worker, Folder(), "SELECT count(*) AS n FROM pays")), R"([{"n":2}])");
  EXPECT_EQ(worker.Pid(), third);
  const std::int64_t bound = std::stoll(Limit(third, "Max file size"));
  // Growth past the bound: a fresh worker, bound above it.
  const std::int64_t more = 4 * kPageCallGrowth;
  EXPECT_TRUE(Write(worker, Folder() + "pages.db", "INSERT INTO pays VALUES (3, 'c3')", more).ran);
  const int fourth = worker.Pid();
  EXPECT_NE(fourth, third);
  EXPECT_GT(std::stoll(Limit(fourth, "Max file size")), bound);
  EXPECT_GE(std::stoll(Limit(fourth, "Max file size")),
            static_cast<std::int64_t>(fs::file_size(Folder() + "pages.db")) + more);
  EXPECT_TRUE(Write(worker, Folder() + "pages.db", "INSERT INTO pays VALUES (4, 'd4')").ran);
  EXPECT_EQ(worker.Pid(), fourth);
}

// A worker started by a thread that has ended lives on (it ends with the
// program, not with the thread that started it); a worker whose program
// ends without a word (a crash) in the middle of a call ends too.
TEST_F(PageWorkerProcess, AWorkerEndsWithTheProgramNotWithItsCallersThread) {
  test::THangGuard guard("a worker's end with its program", std::chrono::seconds(120));
  TPageWorker worker;
  std::thread([&] { EXPECT_EQ(Records(Read(worker, Folder(), "SELECT acc FROM pays")), R"([{"acc":"a1"}])"); }).join();
  const int pid = worker.Pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(WorkerProcessGone(pid));
  EXPECT_EQ(Records(Read(worker, Folder(), "SELECT acc FROM pays")), R"([{"acc":"a1"}])");
  EXPECT_EQ(worker.Pid(), pid);

  FILE* host =
      ::popen((std::string(PAGE_WORKER_HOST_PATH) + " " + PAGE_WORKER_PATH + " " + Folder() + " crash").c_str(), "r");
  ASSERT_NE(host, nullptr);
  int crashed = 0;
  EXPECT_EQ(std::fscanf(host, "%d", &crashed), 1);
  ::pclose(host);
  ASSERT_GT(crashed, 0);
  // Its statement had ten minutes to run.
  EXPECT_TRUE(GoneWithin(crashed, 10));
  ::kill(crashed, SIGKILL);
}

// ---- the async queue's share of time

// One page keeps its share of the queue full of exclusive transactions that
// run their whole budget, on two files; another page's inserts into one of
// them, one a second for 20 s, each land within about one budget (8 s with
// a 5 s budget), and none is dropped at the exit.
TEST_F(PageWorkerProcess, APagesInsertsLandBesideAnotherPagesEndlessStatements) {
  test::THangGuard guard("a page's inserts beside another page's endless statements", std::chrono::seconds(240));
  SetPageTimeBudget(kPageTimeBudgetMs);
  TSQLiteDB(Folder() + "services.db", "", true).ExecSQL("CREATE TABLE services (id INTEGER PRIMARY KEY, name TEXT);");
  ASSERT_TRUE(TSQLiteDB(Folder() + "pages.db").ExecSQL("CREATE TABLE site (n INTEGER, queued INTEGER, ran INTEGER)"));
  const int hostile = 0, site = 0;
  const std::string hold =
      "BEGIN EXCLUSIVE; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> flooded{0};
  std::thread flood([&] {
    for (std::size_t n = 0; flooding;) {
      while (flooding && AsyncUpdateDB(hold, n % 2 ? "services.db" : "pages.db", {}, &hostile)) ++n;
      flooded = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto wall_ms = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  constexpr int kInserts = 20;
  const auto series = Clock::now();
  int queued = 0;
  for (int i = 0; i < kInserts; ++i) {
    std::this_thread::sleep_until(series + std::chrono::seconds(i));
    queued +=
        AsyncUpdateDB("INSERT INTO site VALUES (?, ?, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))",
                      "pages.db", {std::int64_t{i}, wall_ms()}, &site)
            ? 1
            : 0;
  }
  flooding = false;
  flood.join();
  TAsyncUpdateSQL::StopAll();
  TSQLiteDB db(Folder() + "pages.db");
  ASSERT_TRUE(db.Select("SELECT count(*), max(ran - queued), avg(ran - queued) FROM site")) << db.LastError();
  const int landed = db.Query().Fields(0).AsInteger();
  const double worst_s = db.Query().Fields(1).AsFloat() / 1000;
  const double mean_s = db.Query().Fields(2).AsFloat() / 1000;
  const std::string log = MainLog();
  const std::size_t site_dropped = WorkerOccurrences(log, "программа завершается [INSERT INTO site");
  std::printf(
      "a page's inserts beside %zu endless statements of another page: %d of %d landed, worst %.2f s, mean "
      "%.2f s; dropped at exit: %zu of the page's, %zu of the other's\n",
      flooded.load(), landed, kInserts, worst_s, mean_s, site_dropped,
      WorkerOccurrences(log, "программа завершается [BEGIN EXCLUSIVE"));
  EXPECT_EQ(queued, kInserts);
  EXPECT_EQ(landed, kInserts);
  EXPECT_LT(worst_s, 8.0 * (kWorkerSlow > 1 ? 2 : 1));
  EXPECT_EQ(site_dropped, 0u);
}

// An endless page read holds services.db while another page's inserts wait
// to commit behind it, with the program reading the file every 200 ms and
// without: the read is ended (for the write, or for the program), never a
// write for the read's sake; every read of the program gets the file. Without
// the program every insert lands; beside it, an insert the program waited for
// as long again after the read was ended (a loaded machine) may be ended for
// the program, as the program's waits allow.
TEST_F(PageWorkerProcess, AnEndlessPageReadEndsNoneOfAnotherPagesWaitingWrites) {
  test::THangGuard guard("a page's writes behind another page's endless read", std::chrono::seconds(240));
  SetPageTimeBudget(kPageTimeBudgetMs);
  TSQLiteDB(Folder() + "services.db", "", true)
      .ExecSQL("CREATE TABLE services (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO services VALUES (1, 'mobile');"
               "CREATE TABLE site (n INTEGER, program INTEGER);");
  const int site = 0;
  for (const bool program_reads : {true, false}) {
    SCOPED_TRACE(program_reads ? "the program reads" : "the program does not read");
    std::atomic<bool> going{true};
    std::atomic<int> reads{0}, ended_for_page{0}, program_ok{0}, program_failed{0};
    std::thread hostile([&] {
      TPageWorker own;
      TPageCall call;
      call.sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c, services";
      call.folder = Folder();
      call.target = "services.db";
      call.files = {Folder() + "services.db"};
      while (going) {
        const TPageAnswer a = own.Run(call, Clock::now() + std::chrono::milliseconds(kPageTimeBudgetMs));
        ++reads;
        if (a.stopped.find("another page waited") != std::string::npos) ++ended_for_page;
      }
      own.Close();
    });
    std::thread program([&] {
      while (program_reads && going) {
        TSQLiteDB db(Folder() + "services.db");
        (db.Select("SELECT count(*) FROM services") ? program_ok : program_failed)++;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    const std::size_t log_from = MainLog().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    constexpr int kInserts = 8;
    for (int i = 0; i < kInserts; ++i) {
      EXPECT_TRUE(AsyncUpdateDB("INSERT INTO site VALUES (?, ?)", "services.db",
                                {std::int64_t{i}, std::int64_t{program_reads}}, &site));
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    TAsyncUpdateSQL::JoinAll();
    going = false;
    hostile.join();
    program.join();
    TSQLiteDB db(Folder() + "services.db");
    ASSERT_TRUE(db.Select("SELECT count(*) FROM site WHERE program = ?", {std::int64_t{program_reads}}));
    const int landed = static_cast<int>(db.Query().Fields(0).AsInteger());
    const std::string log = MainLog().substr(log_from);
    const std::size_t writes_ended =
        WorkerOccurrences(log, "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [INSERT");
    const std::size_t ended_for_program = WorkerOccurrences(
        log,
        "[INSERT INTO site VALUES (?, ?)] [SQLIte error [interrupted (stopped: the program waited for the database");
    std::printf(
        "beside an endless page read (%d runs, %d ended for a page's write), the program %s: %d of %d "
        "inserts landed, %zu ended (%zu for the program); the program's reads %d, failed %d\n",
        reads.load(), ended_for_page.load(), program_reads ? "reading" : "not reading", landed, kInserts, writes_ended,
        ended_for_program, program_ok.load(), program_failed.load());
    const std::size_t allowed = program_reads ? ended_for_program : 0;
    EXPECT_EQ(writes_ended, allowed) << log.substr(0, 3000);
    EXPECT_EQ(static_cast<std::size_t>(landed) + allowed, static_cast<std::size_t>(kInserts));
    EXPECT_EQ(program_failed.load(), 0);
    // The write that waits to commit ends the read itself.
    EXPECT_GE(ended_for_page.load(), 1);
  }
}

// ---- a page's wait for another page

// The site's lookup of a file that another window keeps busy with exclusive
// transactions running past the budget is answered: each time the lookup
// has waited kPagePageHoldMs for the lock, the page call holding it ends.
TEST_F(PageWorkerProcess, TheSitesLookupIsAnsweredBesideAnotherWindowsExclusiveCalls) {
  test::THangGuard guard("the site's lookup beside exclusive page calls", std::chrono::seconds(300));
  TSQLiteDB(Folder() + "services.db", "", true)
      .ExecSQL("CREATE TABLE services (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO services VALUES (1, 'mobile');");
  const int other = 0;
  const std::string hold =
      "BEGIN EXCLUSIVE; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT count(*) FROM c";
  std::size_t queued = 0;
  for (int i = 0; i < 3; ++i) queued += AsyncUpdateDB(hold, "services.db", {}, &other) ? 1 : 0;
  const double budget_s = PageTimeBudget() / 1000.0;
  int asked = 0, answered = 0;
  double slowest = 0;
  const auto series = Clock::now();
  while (WorkerSince(series) < 6 * budget_s) {
    // Topped up as they run (more than the queue takes is refused).
    if (asked % 2 == 0) queued += AsyncUpdateDB(hold, "services.db", {}, &other) ? 1 : 0;
    const auto start = Clock::now();
    const nlohmann::json r =
        nlohmann::json::parse(SelectToJSON("SELECT name FROM services WHERE id = 1", "services.db"));
    slowest = std::max(slowest, WorkerSince(start));
    ++asked;
    answered += r.value("records", nlohmann::json()) == nlohmann::json::parse(R"([{"name":"mobile"}])") ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("the site's lookup beside %zu exclusive calls of another window: %d of %d answered, slowest %.3f s\n",
              queued, answered, asked, slowest);
  EXPECT_GE(answered * 10, asked * 9);
  // Each ends its holder at kPagePageHoldMs; half the holder's budget tells
  // that from waiting it out, on a loaded machine too.
  EXPECT_LT(slowest, budget_s / 2 * kWorkerSlow);
  TAsyncUpdateSQL::Close(&other);
  TAsyncUpdateSQL::StopAll();
  const std::string log = MainLog();
  EXPECT_GE(WorkerOccurrences(log, "stopped: another page waited for the database, held longer than " +
                                       std::to_string(kPagePageHoldMs) + " ms"),
            1u)
      << log.substr(0, 2000);
}

// The program holds the file (a cash transaction of 2 s) and another
// window's async write waits behind it: the site's lookup, a long read that
// blocks nobody, is answered, not ended for the write's wait; the write
// runs once the program commits.
TEST_F(PageWorkerProcess, TheSitesLookupIsNotEndedForAWriteWaitingBehindTheProgram) {
  test::THangGuard guard("the site's lookup beside a write waiting behind the program", std::chrono::seconds(120));
  // The write waits as long as the read takes (the program commits after
  // it): about a second of work, ten on a loaded machine, far within the
  // budget of both.
  SetPageTimeBudget(60000);
  constexpr long long kRows = 4000000 / kWorkerSlow;
  TSQLiteDB program(Folder() + "pages.db");
  ASSERT_TRUE(program.ExecSQL(kProgramHolds)) << program.LastError();
  const auto held = Clock::now();
  ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays VALUES (3, 'async')", "pages.db"));
  // The write waits, telling of it each kPagePageHoldMs, all through the
  // read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  const nlohmann::json r = nlohmann::json::parse(
      SelectToJSON("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(kRows) +
                       ") SELECT count(*) AS n FROM c, pays WHERE pays.id = 1",
                   "pages.db"));
  const double took = WorkerSince(start);
  std::this_thread::sleep_until(held + std::chrono::seconds(2));
  EXPECT_TRUE(program.ExecSQL("COMMIT")) << program.LastError();
  TAsyncUpdateSQL::JoinAll();
  std::printf("the site's lookup of %lld rows beside a write waiting behind the program: %.2f s\n", kRows, took);
  EXPECT_EQ(r.value("records", nlohmann::json()), nlohmann::json::parse("[{\"n\":" + std::to_string(kRows) + "}]"))
      << r.dump();
  EXPECT_EQ(Accounts(), R"([{"a":"a1,program,async"}])");
  EXPECT_EQ(WorkerOccurrences(MainLog(), "another page waited"), 0u) << MainLog();
}

// Two page writes, a sync one of a thread and an async one, both waiting
// behind the program's transaction of 2 s: neither ends the other, both run
// once it commits.
TEST_F(PageWorkerProcess, TwoPageWritesWaitingBehindTheProgramBothRun) {
  test::THangGuard guard("two page writes behind the program", std::chrono::seconds(120));
  TSQLiteDB program(Folder() + "pages.db");
  ASSERT_TRUE(program.ExecSQL(kProgramHolds)) << program.LastError();
  const auto held = Clock::now();
  ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays VALUES (3, 'async')", "pages.db"));
  // The async one runs and waits before the sync one starts (the queue
  // would keep it back behind a running sync write of the file).
  ASSERT_EQ(CallsWaiting(Folder() + "pages.db", 1), 1);
  std::atomic<bool> sync_ran{false};
  std::thread sync([&] { sync_ran = SyncUpdateDB("INSERT INTO pays VALUES (4, 'sync')", "pages.db"); });
  std::this_thread::sleep_until(held + std::chrono::seconds(2));
  EXPECT_TRUE(program.ExecSQL("COMMIT")) << program.LastError();
  sync.join();
  TAsyncUpdateSQL::JoinAll();
  EXPECT_TRUE(sync_ran);
  EXPECT_EQ(Accounts(), R"([{"a":"a1,program,async,sync"}])");
  EXPECT_EQ(WorkerOccurrences(MainLog(), "another page waited"), 0u) << MainLog();
}

// A page write waiting behind the program counts as waiting until its
// worker tells the wait is over, however late its notices come (its worker
// stopped a while, as on a loaded machine): another page's write waiting
// beside it never ends it, and both run once the program commits.
TEST_F(PageWorkerProcess, AWaitingWriteWhoseNoticesComeLateIsNotEndedForAnotherPage) {
  test::THangGuard guard("a page write waiting with its worker stopped", std::chrono::seconds(120));
  SetPageTimeBudget(30000);
  const std::string file = Folder() + "pages.db";
  TSQLiteDB program(file);
  ASSERT_TRUE(program.ExecSQL(kProgramHolds)) << program.LastError();
  const auto write = [&](TPageWorker& worker, const std::string& sql) {
    return WriteWithin(worker, file, sql, std::chrono::seconds(30));
  };
  TPageWorker first, second;
  TPageAnswer first_answer, second_answer;
  std::thread first_call([&] { first_answer = write(first, "INSERT INTO pays VALUES (3, 'first')"); });
  ASSERT_GE(CallsWaiting(file, 1), 1);
  const int stopped = first.Pid();
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  std::thread second_call([&] { second_answer = write(second, "INSERT INTO pays VALUES (4, 'second')"); });
  EXPECT_GE(CallsWaiting(file, 2), 2);
  // Several of the second's notices of a lasting wait, none of the first's.
  std::this_thread::sleep_for(std::chrono::milliseconds(8 * kPagePageHoldMs));
  ::kill(stopped, SIGCONT);
  EXPECT_TRUE(program.ExecSQL("COMMIT")) << program.LastError();
  first_call.join();
  second_call.join();
  first.Close();
  second.Close();
  EXPECT_TRUE(first_answer.answered && first_answer.ran) << first_answer.stopped << first_answer.error;
  EXPECT_TRUE(second_answer.answered && second_answer.ran) << second_answer.stopped << second_answer.error;
  EXPECT_EQ(Accounts(), R"([{"a":"a1,program,first,second"}])");
  EXPECT_EQ(WorkerOccurrences(MainLog(), "another page waited"), 0u) << MainLog();
}

// A page write that waited behind the program and then, its lock taken,
// runs on holding it is no longer spared: the worker told its wait was
// over, so another page's write waiting for it ends it at its first notice
// instead of waiting out its budget.
TEST_F(PageWorkerProcess, AWriteThatTookItsLockAfterWaitingIsEndedForAnotherPage) {
  test::THangGuard guard("a page write holding its lock after a wait", std::chrono::seconds(120));
  constexpr int kBudgetMs = 30000;
  SetPageTimeBudget(kBudgetMs);
  const std::string file = Folder() + "pages.db";
  TSQLiteDB program(file);
  ASSERT_TRUE(program.ExecSQL(kProgramHolds)) << program.LastError();
  const auto write = [&](TPageWorker& worker, const std::string& sql) {
    return WriteWithin(worker, file, sql, std::chrono::milliseconds(kBudgetMs));
  };
  TPageWorker holder, other;
  TPageAnswer held;
  std::thread hold([&] {
    held = write(holder,
                 "BEGIN IMMEDIATE; INSERT INTO pays VALUES (3, 'holder'); "
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  });
  ASSERT_EQ(CallsWaiting(file, 1), 1);
  EXPECT_TRUE(program.ExecSQL("COMMIT")) << program.LastError();
  // The holder has taken the lock and told its wait is over.
  EXPECT_EQ(CallsWaiting(file, 0, 0), 0);
  const auto start = Clock::now();
  const TPageAnswer written = write(other, "INSERT INTO pays VALUES (4, 'other')");
  const double took = WorkerSince(start);
  hold.join();
  holder.Close();
  other.Close();
  std::printf("a page write behind another holding its lock after a wait: %.2f s (budget %d ms)\n", took, kBudgetMs);
  EXPECT_TRUE(written.answered && written.ran) << written.stopped << written.error;
  EXPECT_LT(took, kBudgetMs / 2000.0);
  EXPECT_FALSE(held.answered);
  EXPECT_NE(held.stopped.find("another page waited for the database"), std::string::npos) << held.stopped;
  EXPECT_EQ(Accounts(), R"([{"a":"a1,program,other"}])");
}

}  // namespace
}  // namespace tp
