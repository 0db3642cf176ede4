// What a payment page hands the workstation, where it enters: statements
// past the limit are refused before they are copied, queued or logged, the
// logs and error replies quote a page's statement cut, and no window's calls
// deny another's (the async queue's shares, the refusal after a long call).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_db.h"
#include "hang_guard.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/paths.h"
#include "sanitized.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The sanitized build runs the library's and our functions several times slower.
#ifdef TP_TEST_SANITIZED
constexpr int kBridgeSlow = 6;
#else
constexpr int kBridgeSlow = 1;
#endif

constexpr char kBridgeEndless[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
constexpr char kTooLong[] = "statement too long (refused: larger than 1 MiB)";

// Peak resident memory of the process since the last BridgeResetPeakMemory, in
// bytes; 0 where the kernel does not keep it.
void BridgeResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::int64_t BridgeStatusBytes(const char* field) {
  std::ifstream f("/proc/self/status");
  const std::string name = std::string(field) + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name, 0) == 0) return std::stoll(line.substr(name.size())) * 1024;
  return 0;
}
std::int64_t BridgePeakMemory() { return BridgeStatusBytes("VmHWM"); }
std::int64_t BridgeResidentMemory() { return BridgeStatusBytes("VmRSS"); }

double BridgeSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t BridgeOccurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The cut mark of a text of `size` bytes.
std::string CutMark(std::size_t size) { return "… (" + std::to_string(size) + " bytes)"; }

// "<head> /*xxx...*/" of exactly `size` bytes.
std::string Padded(const std::string& head, std::size_t size) {
  return head + " /*" + std::string(size - head.size() - 5, 'x') + "*/";
}

class PageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalVars(tmp / "Program/", {}, true);
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().DatabasePath));
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    SetQueryRetryWait([](std::chrono::milliseconds) {});
    // On where tested.
    SetPageCallShare(false);
    TSQLiteDB(GlobalVars().DatabasePath + "pages.db", "", true)
        .ExecSQL(
            "CREATE TABLE pays (id INTEGER PRIMARY KEY AUTOINCREMENT, acc TEXT);"
            "INSERT INTO pays (acc) VALUES ('a1'); CREATE TABLE probe (v INTEGER);");
    TSQLiteDB(GlobalVars().DatabasePath + "params.db", "", true)
        .ExecSQL("CREATE TABLE prm (pay_id INTEGER, name TEXT); INSERT INTO prm VALUES (1, 'phone');");
  }
  void TearDown() override {
    TAsyncUpdateSQL::JoinAll();
    SetQueryRetryWait(nullptr);
    TLog::DestroyInstance();
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
    SetPageCallShare(true);
    SetPageTimeBudget(kPageTimeBudgetMs);
  }

  static nlohmann::json Read(const std::string& sql, const std::string& list = "pages.db") {
    return nlohmann::json::parse(SelectToJSON(sql, list));
  }
  static std::string Msg(const nlohmann::json& reply) { return reply["info"]["msg"].get<std::string>(); }
  static bool Refused(const nlohmann::json& reply) {
    return reply["info"]["error"] == true && Msg(reply).find("The call was not run") != std::string::npos;
  }
  // Refusals the log tells of in lines holding `part`: each line one, and
  // the ones not written that it counts. Those held when the last was
  // written are written a second later, at the next page line.
  static std::size_t Refusals(const std::string& part) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    PageLog("after the refusals", lmInfo);
    const std::string log = MainLog();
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
      if (more != std::string::npos && open != std::string::npos)
        n += std::stoul(line.substr(open + 2, more - open - 2));
    }
    return n;
  }
  static std::string MainLog() {
    std::string all;
    if (!fs::exists(GlobalVars().LogPath)) return all;
    for (const auto& e : fs::recursive_directory_iterator(GlobalVars().LogPath)) {
      if (e.path().filename() != TLog::GetInstance().LogName() + ".log") continue;
      std::ifstream f(e.path(), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // Bytes of both copies of the logs: the log folder and the system's.
  std::uintmax_t LogBytes() const {
    std::uintmax_t n = 0;
    for (const fs::path& root : {fs::path(GlobalVars().LogPath), fs::path(tmp / "xdg") / "Zarvex" / "log"}) {
      std::error_code ec;
      if (!fs::exists(root, ec)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) n += e.file_size();
    }
    return n;
  }
  // The rows the pages wrote to pays, in the order written.
  static std::string Written() {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    EXPECT_TRUE(db.Select("SELECT group_concat(acc, ',') FROM (SELECT acc FROM pays WHERE id > 1 ORDER BY id)"));
    return db.Query().Fields(0).AsString();
  }
  // An async page call holds pages.db: the program's write without a wait fails.
  static bool Held() {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    db.Connect().DBCDriver().BusyTimeout(db.Connect().DBConn(), 0);
    db.SetRetryDelay(std::chrono::milliseconds(0));
    return !db.ExecSQL("INSERT INTO probe VALUES (1)");
  }
  // Queues for `owner` a statement holding pages.db and the queue's thread
  // for the page's budget, and waits (up to 30 s) until it runs.
  static bool HoldTheQueue(const void* owner) {
    if (!AsyncUpdateDB(std::string("BEGIN EXCLUSIVE; ") + kBridgeEndless, "pages.db", {}, owner)) return false;
    for (int i = 0; i < 3000; ++i) {
      if (Held()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test::TempDir tmp;
};

// 32 async, a few sync and read calls of 60 MiB statements, and calls
// naming a 60 MiB file: each answered at once, the program's memory and the
// logs hardly grow, each call logged once with its statement cut.
TEST_F(PageBridge, HugeStatementsAreRefusedAtOnceWithoutGrowingMemoryOrLogs) {
  test::THangGuard guard("page calls of 60 MiB statements", std::chrono::seconds(600));
  const std::size_t huge_size = std::size_t{60} << 20;
  // Control characters, which the logs write escaped.
  const std::string write = "INSERT INTO pays (acc) VALUES ('" + std::string(huge_size, '\x01') + "')";
  const std::string read = "SELECT '" + std::string(huge_size, '\x02') + "' AS v";
  const std::string name(huge_size, 'n');
  BridgeResetPeakMemory();
  const std::int64_t before = BridgeResidentMemory();
  const std::uintmax_t logs_before = LogBytes();
  const Clock::time_point series = Clock::now();
  double slowest = 0;
  auto timed = [&](auto call) {
    const Clock::time_point start = Clock::now();
    call();
    slowest = std::max(slowest, BridgeSince(start));
  };
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < TAsyncUpdateSQL::kQueueLimit; ++i)
    timed([&] { accepted += AsyncUpdateDB(write, "pages.db") ? 1 : 0; });
  for (int i = 0; i < 4; ++i) timed([&] { EXPECT_FALSE(SyncUpdateDB(write, "pages.db")); });
  for (int i = 0; i < 4; ++i) {
    timed([&] {
      const std::string reply = SelectToJSON(read, "pages.db");
      EXPECT_LT(reply.size(), 16384u);  // its control characters escaped
      const nlohmann::json r = nlohmann::json::parse(reply);
      EXPECT_EQ(r["info"]["error"], true);
      EXPECT_NE(Msg(r).find(kTooLong), std::string::npos) << Msg(r);
      EXPECT_FALSE(r.contains("records"));
    });
  }
  for (int i = 0; i < 2; ++i) {
    timed([&] { EXPECT_FALSE(SyncUpdateDB("INSERT INTO pays (acc) VALUES ('named')", name)); });
    timed([&] { EXPECT_FALSE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('named')", name)); });
  }
  const double all_s = BridgeSince(series);
  TAsyncUpdateSQL::JoinAll();
  const std::int64_t peak = BridgePeakMemory() - before;
  const std::int64_t grown = BridgeResidentMemory() - before;
  const std::uintmax_t logged = LogBytes() - logs_before;
  std::printf(
      "32 async, 4 sync, 4 read calls of 60 MiB statements, 4 of a 60 MiB file name: accepted %zu, "
      "memory peak +%lld MB, resident +%lld MB, logs +%.2f MB, %.3f s in all, slowest call %.3f s\n",
      accepted, static_cast<long long>(peak >> 20), static_cast<long long>(grown >> 20), logged / 1048576.0, all_s,
      slowest);
  EXPECT_EQ(accepted, 0u);
#ifndef TP_TEST_SANITIZED  // the sanitizer keeps freed memory a while
  EXPECT_LT(peak, std::int64_t{400} << 20);
#endif
  EXPECT_LT(grown, std::int64_t{400} << 20);
  EXPECT_LT(logged, std::uintmax_t{100} << 20);
  EXPECT_LT(slowest, 1.0 * kBridgeSlow);
  // Each refused call said why, quoting its statement (or file) cut, its
  // kind once a second with the count of the others.
  EXPECT_EQ(Refusals("AsyncUpdateDB: Запрос отклонен [INSERT INTO pays (acc) VALUES ('"), TAsyncUpdateSQL::kQueueLimit);
  EXPECT_EQ(Refusals("SyncUpdateDB: Запрос не выполнен [INSERT INTO pays (acc) VALUES ('"), 4u);
  EXPECT_EQ(Refusals(CutMark(write.size()) + "]\\r\\n[" + kTooLong + "]"), TAsyncUpdateSQL::kQueueLimit + 4);
  EXPECT_EQ(Refusals("UpdateDB: Недопустимое имя файла [nnn"), 4u);
  EXPECT_EQ(Refusals(CutMark(name.size()) + "]"), 4u);
  // (One line a second while they ran, and the next second's.)
  EXPECT_LE(BridgeOccurrences(MainLog(), "Запрос отклонен [INSERT INTO pays (acc) VALUES ('"),
            static_cast<std::size_t>(all_s) + 2u);
  // Nothing of them ran.
  EXPECT_EQ(Written(), "");
}

// At the limit a statement runs; a byte past it, or a 20 MiB one, is the
// limit's error on every path (not the worker's "malformed" answer). An
// error reply or log line of a statement within the limit that fails in the
// worker quotes it cut, as does the refusal after a long call.
TEST_F(PageBridge, StatementsPastTheLimitGetItsErrorAndEveryEchoIsCut) {
  test::THangGuard guard("page calls at the statement limit", std::chrono::seconds(300));
  struct Case {
    const char* name;
    std::size_t size;
    bool runs;
  } cases[] = {{"at the limit", kPageStatementLimit, true},
               {"a byte past it", kPageStatementLimit + 1, false},
               {"20 MiB", std::size_t{20} << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPageBudgets();  // each case's refusals are written at once, as after a start
    const std::string select = Padded("SELECT count(*) AS n FROM pays", c.size);
    const std::string reply = SelectToJSON(select, "pages.db");
    EXPECT_LT(reply.size(), 4096u);
    const nlohmann::json r = nlohmann::json::parse(reply);
    const std::string acc = std::to_string(c.size);
    const std::string insert = Padded("INSERT INTO pays (acc) VALUES ('" + acc + "')", c.size);
    const std::string log_before = MainLog();
    const bool wrote = SyncUpdateDB(insert, "pages.db");
    const bool queued = AsyncUpdateDB(insert, "pages.db");
    TAsyncUpdateSQL::JoinAll();
    const std::string log = MainLog().substr(log_before.size());
    if (c.runs) {
      EXPECT_EQ(r["records"], nlohmann::json::parse(R"([{"n":1}])")) << Msg(r);
      EXPECT_TRUE(wrote);
      EXPECT_TRUE(queued);
      EXPECT_EQ(Written(), acc + "," + acc);
    } else {
      EXPECT_EQ(r["info"]["error"], true);
      EXPECT_FALSE(r.contains("records"));
      EXPECT_EQ(Msg(r), "Error while database query, [" + select.substr(0, kPageQuoteBytes) + CutMark(c.size) +
                            "]. [tp], [ESQLiteError], [" + kTooLong + "]");
      EXPECT_FALSE(wrote);
      EXPECT_FALSE(queued);
      EXPECT_EQ(BridgeOccurrences(log, CutMark(c.size) + "]\\r\\n[" + kTooLong + "]"), 2u) << log.substr(0, 3000);
      EXPECT_LT(log.size(), 16384u);
    }
    EXPECT_EQ(log.find("malformed"), std::string::npos);
  }
  // Within the limit, failing in the worker: its reply and the log lines
  // quote the statement cut.
  const std::size_t size = kPageStatementLimit - 10;
  const nlohmann::json r = Read(Padded("SELECT v FROM nowhere", size));
  EXPECT_EQ(r["info"]["error"], true);
  EXPECT_NE(Msg(r).find("Error while database query, [SELECT v FROM nowhere /*xxx"), std::string::npos) << Msg(r);
  EXPECT_NE(Msg(r).find(CutMark(size) + "]. "), std::string::npos) << Msg(r);
  EXPECT_NE(Msg(r).find("no such table: nowhere"), std::string::npos) << Msg(r);
  EXPECT_LT(Msg(r).size(), 2048u);
  // An alias as long as a list may be.
  const std::size_t alias = kPageListLimit - 64;
  const std::string bad_alias = Read("SELECT 1", "pages.db;params.db=" + std::string(alias, '-'))["info"]["msg"];
  EXPECT_EQ(bad_alias, "Invalid database alias [" + std::string(kPageQuoteBytes, '-') + CutMark(alias) + "]");
  const std::string log_before = MainLog();
  const std::uintmax_t logs_before = LogBytes();
  EXPECT_FALSE(SyncUpdateDB(Padded("INSERT INTO nowhere VALUES (1)", size), "pages.db"));
  EXPECT_TRUE(AsyncUpdateDB(Padded("BEGIN; INSERT INTO pays (acc) VALUES ('open')", size), "pages.db"));
  EXPECT_TRUE(AsyncUpdateDB(Padded("INSERT INTO nowhere VALUES (2)", size), "pages.db"));
  TAsyncUpdateSQL::JoinAll();
  const std::string log = MainLog().substr(log_before.size());
  EXPECT_EQ(BridgeOccurrences(log, "SyncUpdateDB: Ошибка обработки запроса [INSERT INTO nowhere VALUES (1) /*xxx"), 1u)
      << log;
  EXPECT_EQ(
      BridgeOccurrences(log, "TAsyncUpdateSQL.Execute: Запрос оставил транзакцию открытой, она отменена [BEGIN; "), 1u)
      << log;
  EXPECT_EQ(BridgeOccurrences(
                log, "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [INSERT INTO nowhere VALUES (2) /*xxx"),
            1u)
      << log;
  EXPECT_EQ(BridgeOccurrences(log, CutMark(size) + "]"), 3u) << log;
  EXPECT_LT(LogBytes() - logs_before, std::uintmax_t{64} << 10);

  // The refusal after a long call (for as long as it ran: at least the budget).
  SetPageCallShare(true);
  SetPageTimeBudget(1000);
  const std::string refused_select = Padded("SELECT 1 AS one", size);
  const std::string refused_insert = Padded("INSERT INTO pays (acc) VALUES ('refused')", size);
  const std::string refused_log = MainLog();
  ASSERT_EQ(Read(kBridgeEndless)["info"]["error"], true);
  const nlohmann::json refused = Read(refused_select);
  EXPECT_TRUE(Refused(refused)) << Msg(refused).substr(0, 200);
  EXPECT_EQ(Msg(refused).rfind("Error while database query, [SELECT 1 AS one /*xxx", 0), 0u);
  EXPECT_NE(Msg(refused).find(CutMark(size) + "]. The call was not run"), std::string::npos);
  EXPECT_LT(Msg(refused).size(), 2048u);
  EXPECT_FALSE(SyncUpdateDB(refused_insert, "pages.db"));
  EXPECT_EQ(BridgeOccurrences(MainLog().substr(refused_log.size()),
                              "SyncUpdateDB: Запрос не выполнен [INSERT INTO pays (acc) VALUES ('refused') /*"),
            1u);
  EXPECT_EQ(BridgeOccurrences(MainLog().substr(refused_log.size()), CutMark(size) + "]\\r\\n[The call was not run"),
            1u);
}

// CutText keeps whole UTF-8 characters and says how long the text was; it
// counts the bytes a log line writes, a control's escape ("\x01") as four.
TEST(PageQuote, ATextIsCutAtAWholeCharacterWithItsSize) {
  const std::string two = "ж";  // two bytes
  struct Case {
    std::string text;
    std::size_t keep;
    std::string cut;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven byte", 10, "eleven byt… (11 bytes)"},
      {"a" + two + two, 2, "a… (5 bytes)"},  // the cut falls inside the first "ж"
      {"a" + two + two, 3, "a" + two + "… (5 bytes)"},
      {two + "€", 4, two + "… (5 bytes)"},  // inside a three-byte character
      {std::string(3000, '\x01'), 1000, std::string(250, '\x01') + "… (3000 bytes)"},
      {"ab\r\n", 5, "ab\r… (4 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutText(c.text, c.keep), c.cut) << c.text.substr(0, 20);
  EXPECT_EQ(CutText(std::string(5000, 'q')), std::string(kPageQuoteBytes, 'q') + "… (5000 bytes)");
}

// Another window keeping its share of the async queue full, by count or by
// bytes, is refused; this window's write is taken and runs before the other
// window's waiting ones.
TEST_F(PageBridge, AnotherWindowsFullShareLeavesThisWindowsWriteTakenAndRunFirst) {
  test::THangGuard guard("another window's full share of the queue", std::chrono::seconds(300));
  SetPageTimeBudget(3000 * kBridgeSlow);
  struct Case {
    const char* name;
    std::string statement;
    std::size_t share;  // statements that fit the share
  } cases[] = {{"calls", "INSERT INTO pays (acc) VALUES ('b')", TAsyncUpdateSQL::kQueueLimit},
               {"bytes", Padded("INSERT INTO pays (acc) VALUES ('b')", kPageStatementLimit - 1024),
                TAsyncUpdateSQL::kQueueBytes / kPageStatementLimit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSQLiteDB(GlobalVars().DatabasePath + "pages.db").ExecSQL("DELETE FROM pays WHERE id > 1");
    const int window_a = 0, window_b = 0;
    std::size_t accepted = 0;
    {
      // Window B's calls take its window from the scope.
      const TPageWindowScope in_b(&window_b);
      ASSERT_TRUE(HoldTheQueue(nullptr));
      for (int i = 0; i < 1000 && AsyncUpdateDB(c.statement, "pages.db"); ++i) ++accepted;
      EXPECT_FALSE(AsyncUpdateDB(c.statement, "pages.db"));
    }
    // Its budget may end while B fills its share on a loaded machine: the
    // thread then takes one of B's.
    EXPECT_GE(accepted, c.share);
    EXPECT_LE(accepted, c.share + 1);
    ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('a')", "pages.db", {}, &window_a));
    TAsyncUpdateSQL::JoinAll();
    const std::string written = Written();
    EXPECT_EQ(BridgeOccurrences(written, "b"), accepted);
    // A's write ran next (or after the one of B's the thread took early).
    EXPECT_LE(written.find('a'), 2u) << written;
  }
}

// All windows together wait in at most kQueueShares shares: a fifth window
// is refused while four fill theirs, by count or by bytes; the queue takes
// it again once they are gone.
TEST_F(PageBridge, TheWholeQueueHoldsAtMostItsShares) {
  test::THangGuard guard("four windows' full shares of the queue", std::chrono::seconds(300));
  SetPageTimeBudget(600000);  // only the stop ends the holding one
  struct Case {
    const char* name;
    std::string statement;
    std::size_t share;
  } cases[] = {{"calls", "INSERT INTO pays (acc) VALUES ('w')", TAsyncUpdateSQL::kQueueLimit},
               {"bytes", Padded("INSERT INTO pays (acc) VALUES ('w')", kPageStatementLimit - 1024),
                TAsyncUpdateSQL::kQueueBytes / kPageStatementLimit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int holder = 0;
    int windows[TAsyncUpdateSQL::kQueueShares + 1] = {};
    ASSERT_TRUE(HoldTheQueue(&holder));
    for (std::size_t w = 0; w < TAsyncUpdateSQL::kQueueShares; ++w) {
      std::size_t accepted = 0;
      for (int i = 0; i < 1000 && AsyncUpdateDB(c.statement, "pages.db", {}, &windows[w]); ++i) ++accepted;
      EXPECT_EQ(accepted, c.share) << "window " << w;
    }
    const int last = TAsyncUpdateSQL::kQueueShares;
    EXPECT_FALSE(AsyncUpdateDB(c.statement, "pages.db", {}, &windows[last]));
    EXPECT_FALSE(AsyncUpdateDB(c.statement, "pages.db"));
    const std::string log_before = MainLog();
    const std::size_t written_before = BridgeOccurrences(Written(), "w");
    TAsyncUpdateSQL::StopAll();
    // At the exit each waiting statement ran (the holder, served longest,
    // gave way), was ended at the exit's bound or was dropped, logged.
    const std::size_t ran = BridgeOccurrences(Written(), "w") - written_before;
    const std::string exit_log = MainLog().substr(log_before.size());
    const std::size_t ended = BridgeOccurrences(
        exit_log, "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [INSERT INTO pays (acc) VALUES ('w')");
    EXPECT_LE(ended, 1u);
    // The one ended may have been written before its answer was lost with
    // the worker (seen on a loaded machine): then it is counted twice.
    const std::size_t accounted =
        BridgeOccurrences(exit_log, "TAsyncUpdateSQL: Запрос не выполнен, программа завершается [") + ran + ended;
    EXPECT_GE(accounted, TAsyncUpdateSQL::kQueueShares * c.share) << exit_log.substr(0, 3000);
    EXPECT_LE(accounted, TAsyncUpdateSQL::kQueueShares * c.share + ended) << exit_log.substr(0, 3000);
    EXPECT_TRUE(AsyncUpdateDB(c.statement, "pages.db", {}, &windows[last]));
    TAsyncUpdateSQL::JoinAll();
    EXPECT_EQ(BridgeOccurrences(Written(), "w"), written_before + ran + 1);
  }
}

// The queue's thread serves the windows by the time their statements ran:
// B, whose holding statement ran its whole budget, waits until the others
// have had as much; among windows never served the longest waiting first.
TEST_F(PageBridge, TheQueueServesTheWindowsByTheTimeTheyRan) {
  test::THangGuard guard("windows' turns on the queue", std::chrono::seconds(300));
  SetPageTimeBudget(3000 * kBridgeSlow);
  const int window_a = 0, window_b = 0, window_c = 0;
  ASSERT_TRUE(HoldTheQueue(&window_b));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('b')", "pages.db", {}, &window_b));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('a')", "pages.db", {}, &window_a));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('c')", "pages.db", {}, &window_c));
  // With no window.
  ASSERT_TRUE(AsyncUpdateDB("INSERT INTO pays (acc) VALUES ('n')", "pages.db"));
  TAsyncUpdateSQL::JoinAll();
  const std::string written = Written();
  EXPECT_EQ(written.substr(0, 6), "a,c,n,") << written;
  EXPECT_EQ(written.substr(written.size() - 11), "b,b,b,b,b,b") << written;
  EXPECT_EQ(BridgeOccurrences(written, "a"), 3u);
  EXPECT_EQ(BridgeOccurrences(written, "c"), 2u);
}

// Two windows' calls alternate on one thread: B's each run past the long
// call bound and refuse B's next call at once, while A's lookup (and a call
// of no window) is answered, never held long.
TEST_F(PageBridge, AnotherWindowsLongCallsLeaveThisWindowsLookupAnswered) {
  test::THangGuard guard("a window's lookup beside another's long calls", std::chrono::seconds(300));
  SetPageCallShare(true);
  SetPageTimeBudget(1000);
  const int window_a = 0, window_b = 0;
  int asked = 0, answered = 0, long_calls = 0, refused_after = 0, no_window = 0;
  double slowest = 0;
  const Clock::time_point series = Clock::now();
  while ((asked < 30 || long_calls < 4) && BridgeSince(series) < 120) {
    {
      const TPageWindowScope in_b(&window_b);
      const Clock::time_point start = Clock::now();
      if (long_calls % 2)
        SyncUpdateDB(kBridgeEndless, "pages.db");
      else
        Read(kBridgeEndless);
      if (BridgeSince(start) * 1000 > PageLongCallMs()) {
        ++long_calls;
        refused_after +=
            Refused(Read("SELECT 1 AS one")) && !SyncUpdateDB("INSERT INTO pays (acc) VALUES ('b')", "pages.db") ? 1
                                                                                                                 : 0;
      }
    }
    {
      const TPageWindowScope in_a(&window_a);
      const Clock::time_point start = Clock::now();
      const nlohmann::json r = Read("SELECT name FROM prm WHERE pay_id = 1", "params.db");
      slowest = std::max(slowest, BridgeSince(start));
      ++asked;
      answered += r["records"] == nlohmann::json::parse(R"([{"name":"phone"}])") ? 1 : 0;
    }
    no_window += Read("SELECT count(*) AS n FROM pays")["records"] == nlohmann::json::parse(R"([{"n":1}])") ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf(
      "the lookup of window A beside window B's %d long calls: %d of %d answered, slowest %.3f s; "
      "B refused right after a long call %d times; calls of no window answered %d of %d\n",
      long_calls, answered, asked, slowest, refused_after, no_window, asked);
  EXPECT_GE(long_calls, 4);
  EXPECT_EQ(refused_after, long_calls);
  EXPECT_GE(answered * 10, asked * 9);
  EXPECT_GE(no_window * 10, asked * 9);
  EXPECT_LT(slowest, 1.5 * kBridgeSlow);
  EXPECT_EQ(Written(), "");
}

}  // namespace
}  // namespace tp
