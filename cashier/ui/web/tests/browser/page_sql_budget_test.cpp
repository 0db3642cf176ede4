// SQL of a real payment page within its budget: the natives run on the
// program's main thread, so a statement that never ends must come back to
// the page as an error within the budget, and the event loop go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "hang_guard.h"
#include "key_fixture.h"
#include "loop_watch.h"
#include "page_eval.h"
#include "page_sql/page_calls.h"
#include "sanitized.h"
#include "temp_dir.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/payment_browser_form.h"

namespace tp {
namespace {

QVariant RunJS(QWebEnginePage& page, const QString& js) { return Eval(page, js, 60000); }

bool BudgetWaitReady(QWebEnginePage& page) { return WaitPageReady(page, "window.ready === 1", 60000); }

// The program's resident memory.
long ResidentKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

constexpr int kBudgetMs = 500;
// The sanitized build runs the page's bridge several times slower (each
// reply quotes the statement, here up to 1 MiB).
#ifdef TP_TEST_SANITIZED
constexpr int kSlow = 4;
#else
constexpr int kSlow = 1;
#endif

// An installation whose home page is `html`, with "pages.db" holding the
// table t, and the payment window that shows it.
struct TPageDesk {
  test::Installation inst;
  test::TempDir root;
  std::unique_ptr<QWebEngineProfile> profile;
  std::unique_ptr<TPaymentQueue> queue;
  std::unique_ptr<TPaymentBrowserForm> form;

  TPageDesk(const std::string& file, const char* html) : inst({}, false) {
    const std::string site = root / "site/";
    std::filesystem::create_directories(site);
    std::ofstream(site + file) << html;
    std::filesystem::create_directories(GlobalVars().ConfigPath);
    WriteIniString(GlobalVars().TerminalIni, "Terminal", "Homepage", site + file);
    InitGlobalVars(inst.program(), {}, true);
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    std::filesystem::create_directories(GlobalVars().DatabasePath);
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + "pages.db");
    c.Connect();
    c.ExecSQL("CREATE TABLE t (v TEXT);");
  }
  // Shows the window; null when its page did not get ready.
  QWebEnginePage* Open() {
    profile = std::make_unique<QWebEngineProfile>();
    queue = std::make_unique<TPaymentQueue>(CashierVars());
    form = std::make_unique<TPaymentBrowserForm>(*queue, nullptr, profile.get());
    form->SetServiceID(7);
    form->show();
    if (!form->Browser()) return nullptr;
    QWebEnginePage* page = form->Browser()->page();
    return BudgetWaitReady(*page) ? page : nullptr;
  }
};

const char kProbePage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
var ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
function q(sql, db) { return JSON.parse(cef.select_from_db_name(sql, db || "pages.db")); }
window.probe = function() {
  var r = {}, t0 = Date.now();
  r.endless = q(ENDLESS);
  r.endlessMs = Date.now() - t0;
  t0 = Date.now();
  r.syncEndless = cef.sync_update_db(ENDLESS, "pages.db");
  r.syncMs = Date.now() - t0;
  r.zeroblob = q("SELECT zeroblob(1e8) AS z");
  r.open = cef.sync_update_db("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('open')", "pages.db");
  r.site = q("SELECT id, name, full_name, max_amount FROM services WHERE id = 2", "services.db");
  r.write = cef.sync_update_db("INSERT INTO t VALUES ('page')", "pages.db");
  r.async = cef.async_update_db("BEGIN EXCLUSIVE; " + ENDLESS, "pages.db");
  return JSON.stringify(r);
};
window.ready = 1;
</script></body></html>)JS";

TEST(PageSqlBudget, EndlessStatementsOfAPageEndWithinTheBudgetAndTheLoopGoesOn) {
  TPageDesk desk("probe.html", kProbePage);
  {
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + "pages.db");
    c.Connect();
    c.ExecSQL("INSERT INTO t VALUES ('a');");
    TGConnection s;
    s.SetDatabase(GlobalVars().DatabasePath + "services.db");
    s.Connect();
    s.ExecSQL("CREATE TABLE services (id INTEGER PRIMARY KEY, name TEXT, full_name TEXT, max_amount DECIMAL(18, 2));"
              "INSERT INTO services VALUES (2, 'Демо Интернет', 'ООО Демо', 15000);");
  }
  SetPageTimeBudget(kBudgetMs);
  // Long calls back to back, each to see its own budget: the page's share of
  // the main thread is off here (tested below).
  SetPageCallShare(false);
  test::THangGuard guard("a page's endless statement", std::chrono::seconds(300));
  QWebEnginePage* const opened = desk.Open();
  ASSERT_NE(opened, nullptr);
  QWebEnginePage& page = *opened;

  TLoopWatch watch;
  const auto r = nlohmann::json::parse(RunJS(page, "probe()").toString().toStdString());
  const std::string stopped = "stopped: longer than " + std::to_string(kBudgetMs) + " ms";
  // Each call came back within the budget (with room for a loaded machine),
  // the main thread never held much longer than that.
  EXPECT_EQ(r["endless"]["info"]["error"], true) << r;
  EXPECT_FALSE(r["endless"].contains("records")) << r;
  EXPECT_NE(r["endless"]["info"]["msg"].get<std::string>().find(stopped), std::string::npos) << r;
  EXPECT_LT(r["endlessMs"].get<int>(), 20000) << r;
  EXPECT_EQ(r["syncEndless"], false);
  EXPECT_LT(r["syncMs"].get<int>(), 20000) << r;
  EXPECT_LT(watch.LongestSeconds(), 20.0);
  // Too large a value; a transaction left open.
  EXPECT_EQ(r["zeroblob"]["info"]["error"], true) << r["zeroblob"]["info"];
  EXPECT_NE(r["zeroblob"]["info"]["msg"].get<std::string>().find("too big"), std::string::npos) << r;
  EXPECT_EQ(r["open"], false);
  // The site's own query and an ordinary write work as before.
  EXPECT_EQ(r["site"]["records"],
            nlohmann::json::parse(R"([{"id":2,"name":"Демо Интернет","full_name":"ООО Демо","max_amount":15000.0}])"))
      << r["site"];
  EXPECT_EQ(r["write"], true);
  EXPECT_EQ(r["async"], true);

  // The event loop goes on; the program's own write waits for the page's
  // exclusive transaction no longer than its budget.
  const int ticks = watch.Ticks;
  QEventLoop loop;
  QTimer::singleShot(200, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_GT(watch.Ticks, ticks);
  const auto start = std::chrono::steady_clock::now();
  {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    EXPECT_TRUE(db.ExecSQL("INSERT INTO t VALUES ('program')")) << db.LastError();
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
  TAsyncUpdateSQL::JoinAll();
  {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    ASSERT_TRUE(db.Select("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY rowid)"));
    EXPECT_EQ(db.Query().Fields(0).AsString(), "a,page,program");
  }
  desk.form->reject();
  SetPageTimeBudget(kPageTimeBudgetMs);
  SetPageCallShare(true);
}

const char kQueuePage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
var ENDLESS = "BEGIN EXCLUSIVE; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
window.queue = function() {
  var r = [cef.async_update_db(ENDLESS, "pages.db")];
  for (var i = 0; i < 5; i++) r.push(cef.async_update_db("INSERT INTO t VALUES ('queued')", "pages.db"));
  for (var i = 0; i < 4; i++) r.push(cef.async_update_db(ENDLESS, "pages.db"));
  return JSON.stringify(r);
};
window.flood = function() {
  var n = 0;
  while (n < 200 && cef.async_update_db(ENDLESS, "pages.db")) n++;
  return n;
};
window.insert = function(v) { return cef.async_update_db("INSERT INTO t VALUES ('" + v + "')", "pages.db"); };
window.ready = 1;
</script></body></html>)JS";

// Every line of the program's main log.
std::string ReadLogs() {
  std::string all;
  if (!std::filesystem::exists(GlobalVars().LogPath)) return all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(GlobalVars().LogPath))
    if (e.path().filename() == TLog::GetInstance().LogName() + ".log") {
      std::ifstream in(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  return all;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

int Rows(const std::string& v) {
  TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
  return db.Select("SELECT count(*) FROM t WHERE v = ?", {v}) ? static_cast<int>(db.Query().Fields(0).AsInteger())
                                                               : -1;
}

// Lets the event loop run until `done` or `seconds` passed.
bool Await(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done() && std::chrono::steady_clock::now() < until) {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

// The background statements a page queued and that still wait when its
// window closes still start for two budgets: the page's inserts land, its
// endless statements past that are dropped, each logged with the page.
TEST(PageSqlBudget, AClosedWindowsQueuedStatementsRunForABoundedTimeThenAreDropped) {
  TPageDesk desk("queue.html", kQueuePage);
  SetPageTimeBudget(2000 * kSlow);
  test::THangGuard guard("a closed window's queued statements", std::chrono::seconds(300));
  QWebEnginePage* const opened = desk.Open();
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(RunJS(*opened, "queue()").toString().toStdString(), "[true,true,true,true,true,true,true,true,true,true]");
  desk.form->reject();
  desk.form.reset();
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Rows("queued"), 5);
  const std::string log = ReadLogs();
  EXPECT_GE(Count(log, "TAsyncUpdateSQL: Запрос не выполнен, окно страницы закрыто [BEGIN EXCLUSIVE; "), 1u) << log;
  EXPECT_NE(log.find("] [tillpost://site/queue.html]"), std::string::npos) << log;
  SetPageTimeBudget(kPageTimeBudgetMs);
}

// A second payment window on the same profile (its calls reach the first
// window's handler): each page load has its own share of the queue. One
// page filling its share with endless statements leaves the other's write
// taken and run after about one budget; a page loaded anew has a share
// again.
TEST(PageSqlBudget, EachPageLoadHasItsOwnShareOfTheQueue) {
  TPageDesk desk("queue.html", kQueuePage);
  SetPageTimeBudget(2000 * kSlow);
  test::THangGuard guard("two windows' shares of the queue", std::chrono::seconds(300));
  QWebEnginePage* const first = desk.Open();
  ASSERT_NE(first, nullptr);
  auto second_form = std::make_unique<TPaymentBrowserForm>(*desk.queue, nullptr, desk.profile.get());
  second_form->SetServiceID(7);
  second_form->show();
  ASSERT_NE(second_form->Browser(), nullptr);
  QWebEnginePage& second = *second_form->Browser()->page();
  ASSERT_TRUE(BudgetWaitReady(second));

  const int flooded = RunJS(*first, "flood()").toInt();
  EXPECT_GE(flooded, static_cast<int>(TAsyncUpdateSQL::kQueueLimit));
  EXPECT_LE(flooded, static_cast<int>(TAsyncUpdateSQL::kQueueLimit) + 1);
  EXPECT_TRUE(RunJS(second, "insert('second')").toBool());
  EXPECT_TRUE(Await([] { return Rows("second") == 1; }, 30 * kSlow));
  // The first page loaded again is another page (the old document is
  // marked, so the wait sees the new one ready).
  RunJS(*first, "window.ready = 0");
  first->triggerAction(QWebEnginePage::Reload);
  ASSERT_TRUE(BudgetWaitReady(*first));
  EXPECT_TRUE(RunJS(*first, "insert('reloaded')").toBool());
  EXPECT_TRUE(Await([] { return Rows("reloaded") == 1; }, 30 * kSlow));

  second_form->reject();
  second_form.reset();
  desk.form->reject();
  TAsyncUpdateSQL::StopAll();
  SetPageTimeBudget(kPageTimeBudgetMs);
}

const char kQuietPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
window.ready = 1;
</script></body></html>)JS";

// Every statement a page queued that began with `head`: run and failed,
// ended at the page's end, or dropped (the lines' counts).
struct TQueuedEnds {
  std::size_t failed = 0, ended = 0, dropped = 0, dropped_named = 0;
};
TQueuedEnds QueuedEnds(const std::string& log, const std::string& head, const std::string& why,
                       const std::string& page) {
  TQueuedEnds n;
  n.failed = Count(log, "TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [" + head);
  n.ended = Count(log, "TAsyncUpdateSQL: Запрос прерван, " + why + " [" + head);
  n.dropped = Count(log, "TAsyncUpdateSQL: Запрос не выполнен, " + why + " [" + head);
  // Each line of an ended or dropped statement names its page.
  for (std::size_t at = log.find("TAsyncUpdateSQL: Запрос "); at != std::string::npos;
       at = log.find("TAsyncUpdateSQL: Запрос ", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find("] [" + page + "]") != std::string::npos) ++n.dropped_named;
  }
  return n;
}

// A page fills its share with endless statements and goes to a page that
// queues nothing: the left page's statements all end, or are dropped, within
// two budgets of its leaving (not each in turn, one budget after another),
// each logged with its page.
TEST(PageSqlBudget, ALeftPagesStatementsEndWithinTwoBudgetsWhateverTheNextPageDoes) {
  TPageDesk desk("queue.html", kQueuePage);
  std::ofstream(desk.root / "site/quiet.html") << kQuietPage;
  const int budget_ms = 1000 * kSlow;
  SetPageTimeBudget(budget_ms);
  test::THangGuard guard("a left page's queued statements", std::chrono::seconds(300));
  QWebEnginePage* const opened = desk.Open();
  ASSERT_NE(opened, nullptr);
  QWebEnginePage& page = *opened;
  const int flooded = RunJS(page, "flood()").toInt();
  EXPECT_GE(flooded, static_cast<int>(TAsyncUpdateSQL::kQueueLimit));
  const auto left = std::chrono::steady_clock::now();
  RunJS(page, "window.ready = 0; location.href = 'quiet.html'; 1");
  ASSERT_TRUE(BudgetWaitReady(page));
  TAsyncUpdateSQL::JoinAll();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
  const TQueuedEnds n =
      QueuedEnds(ReadLogs(), "BEGIN EXCLUSIVE; ", "страница покинута", "tillpost://site/queue.html");
  std::printf("%d endless statements of a left page: all ended or dropped %.2f s after it was left (budget %d ms); "
              "%zu ran out their budget, %zu ended at the page's end, %zu dropped\n",
              flooded, took, budget_ms, n.failed, n.ended, n.dropped);
  // Two budgets, with room for a loaded machine: one budget each took 32.
  EXPECT_LT(took, 8.0 * budget_ms / 1000.0);
  EXPECT_EQ(n.failed + n.ended + n.dropped, static_cast<std::size_t>(flooded));
  EXPECT_GE(n.dropped, 1u);
  EXPECT_EQ(n.dropped_named, n.ended + n.dropped);
  desk.form->reject();
  SetPageTimeBudget(kPageTimeBudgetMs);
}

const char kStayPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
var ENDLESS = "BEGIN EXCLUSIVE; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
window.flood = function() {
  var n = 0;
  while (n < 200 && cef.async_update_db(ENDLESS, "pages.db")) n++;
  return n;
};
window.insert = function(v) { return cef.async_update_db("INSERT INTO t VALUES ('" + v + "')", "pages.db"); };
window.marker = Math.random();
window.ready = 1;
</script></body></html>)JS";

// One document that starts navigations which never replace it (downloads,
// which the program does not take) and fills the queue between them holds
// one share at most: a second window's page has every write taken.
TEST(PageSqlBudget, ADocumentsNavigationsThatLeaveItShownTakeNoSecondShare) {
  TPageDesk desk("stay.html", kStayPage);
  std::ofstream(desk.root / "site/blob.bin") << "not a page";
  SetPageTimeBudget(2000 * kSlow);
  test::THangGuard guard("a document's navigations and its share", std::chrono::seconds(300));
  QWebEnginePage* const first = desk.Open();
  ASSERT_NE(first, nullptr);
  int downloads = 0;
  QObject::connect(desk.profile.get(), &QWebEngineProfile::downloadRequested, desk.profile.get(),
                   [&downloads](QWebEngineDownloadRequest*) { ++downloads; });
  const double marker = RunJS(*first, "window.marker").toDouble();
  int flooded = 0;
  for (int i = 0; i < static_cast<int>(TAsyncUpdateSQL::kQueueShares); ++i) {
    flooded += RunJS(*first, "flood()").toInt();
    RunJS(*first, "location.href = 'blob.bin'; 1");
    ASSERT_TRUE(Await([&] { return downloads == i + 1; }, 60 * kSlow)) << i;
    // The same document.
    ASSERT_EQ(RunJS(*first, "window.marker").toDouble(), marker);
  }
  auto second_form = std::make_unique<TPaymentBrowserForm>(*desk.queue, nullptr, desk.profile.get());
  second_form->SetServiceID(7);
  second_form->show();
  ASSERT_NE(second_form->Browser(), nullptr);
  QWebEnginePage& second = *second_form->Browser()->page();
  ASSERT_TRUE(BudgetWaitReady(second));
  int taken = 0;
  for (std::size_t i = 0; i < TAsyncUpdateSQL::kQueueLimit; ++i)
    taken += RunJS(second, "insert('second')").toBool() ? 1 : 0;
  std::printf("one document's %d statements over %d navigations that left it shown; a second window's writes: "
              "%d of %zu taken\n",
              flooded, downloads, taken, TAsyncUpdateSQL::kQueueLimit);
  EXPECT_EQ(taken, static_cast<int>(TAsyncUpdateSQL::kQueueLimit));
  // One running and one share waiting, however many navigations.
  EXPECT_LE(flooded, static_cast<int>(TAsyncUpdateSQL::kQueueLimit) + 1);
  second_form->reject();
  second_form.reset();
  desk.form->reject();
  TAsyncUpdateSQL::StopAll();
  SetPageTimeBudget(kPageTimeBudgetMs);
}

const char kLoopPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
var ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
// For `ms`, and on until two statements were stopped (a loaded machine may
// take longer to start the worker again), within the test's wait for it.
window.loop = function(ms) {
  var t0 = Date.now(), r = {calls: 0, refused: 0, stopped: 0, writes: 0, other: ""};
  while ((Date.now() - t0 < ms || r.stopped < 2) && Date.now() - t0 < 50000) {
    var q = JSON.parse(cef.select_from_db_name(ENDLESS, "pages.db"));
    var msg = q.info.msg;
    r.calls++;
    if (msg.indexOf("The call was not run") >= 0) r.refused++;
    else if (msg.indexOf("stopped: longer than") >= 0) r.stopped++;
    else r.other = msg;
    if (cef.sync_update_db(ENDLESS, "pages.db") === false) r.writes++;
  }
  r.ms = Date.now() - t0;
  return JSON.stringify(r);
};
window.ready = 1;
</script></body></html>)JS";

// A page calling endless statements back to back, on both paths: each
// stopped at the budget, and the calls after it refused for as long, so the
// program's main thread (a 20 ms timer of it) keeps at least half its turns.
TEST(PageSqlBudget, APageLoopingEndlessStatementsLeavesTheMainThreadHalfItsTime) {
  TPageDesk desk("loop.html", kLoopPage);
  constexpr int kLoopBudgetMs = 250;
  SetPageTimeBudget(kLoopBudgetMs);
  SetPageCallShare(true);
  test::THangGuard guard("a page's loop of endless statements", std::chrono::seconds(300));
  QWebEnginePage* const opened = desk.Open();
  ASSERT_NE(opened, nullptr);
  QWebEnginePage& page = *opened;

  TLoopWatch watch;
  const auto start = std::chrono::steady_clock::now();
  const auto r = nlohmann::json::parse(RunJS(page, "loop(4000)").toString().toStdString());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int free_rate = static_cast<int>(seconds / 0.020);
  std::printf("a page's loop of endless statements: %s; %d ticks of a 20 ms timer in %.2f s (%d free)\n",
              r.dump().c_str(), watch.Ticks, seconds, free_rate);
  EXPECT_EQ(r["other"], "") << r;
  // The statements ran, each to its budget, and the calls between were refused.
  EXPECT_GE(r["stopped"].get<int>(), 2) << r;
  EXPECT_GT(r["refused"].get<int>(), 0) << r;
  EXPECT_EQ(r["writes"], r["calls"]) << r;
  // Each long call is followed by a refusal as long: half the time is the
  // main thread's, at full rate but for a tick at either end of each long
  // call (one lasts at least the budget, and so does its refusal).
  const int long_calls = static_cast<int>(seconds * 1000 / (2 * kLoopBudgetMs)) + 1;
  EXPECT_GE(watch.Ticks, free_rate / 2 - 2 * long_calls) << r;
  desk.form->reject();
  SetPageTimeBudget(kPageTimeBudgetMs);
}

const char kStraightPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
function list(term, n, sep) { var a = []; for (var i = 0; i < n; i++) a.push(term(i)); return a.join(sep); }
function p(i) { return "p" + i; }
// Functions that walk a large value without allocating: the end of a 2 MB
// JSON array sought 48 times per term, and the length of a 4 MB text of
// two-byte characters counted in each of 850 terms.
var PATH_WALK = "WITH c(j, " + list(p, 48, ", ") + ") AS MATERIALIZED (SELECT '[' || " +
    "replace(printf('%.*c', 2090000, 'x'), 'x', '0,') || '0]', " + list(function() { return "'$[#-1]'"; }, 48, ", ") +
    ") SELECT count(*) AS n FROM (SELECT json_extract(j, " + list(p, 48, ", ") + ") AS v FROM c) WHERE " +
    list(function() { return "v IS NOT NULL"; }, 50, " AND ");
var LENGTHS = "WITH c(t) AS MATERIALIZED (SELECT printf('%.*c', 2097000, 'é')), l(n) AS (SELECT length(t) FROM c) " +
    "SELECT " + list(function() { return "n"; }, 850, " + ") + " AS s FROM l";
// A reply of four JSON columns over a 4 MB array of empty objects.
var JSON_REPLY = "SELECT t AS a_json, t AS b_json, t AS c_json, t AS d_json FROM (SELECT '[' || " +
    "replace(printf('%.*c', 1398000, 'x'), 'x', '{},') || '{}]' AS t)";
window.straight = function() {
  var r = {ms: [], msgs: []};
  var shapes = [PATH_WALK, LENGTHS, JSON_REPLY];
  for (var i = 0; i < shapes.length; i++) {
    var t0 = Date.now();
    r.msgs.push(JSON.parse(cef.select_from_db_name(shapes[i], "pages.db")).info.msg.slice(-110));
    r.ms.push(Date.now() - t0);
    t0 = Date.now();
    r.msgs.push(String(cef.sync_update_db(shapes[i], "pages.db")));
    r.ms.push(Date.now() - t0);
  }
  r.site = JSON.parse(cef.select_from_db_name("SELECT count(*) AS n FROM t", "pages.db"));
  return JSON.stringify(r);
};
window.ready = 1;
</script></body></html>)JS";

// Statements of a real page whose functions walk large values without
// allocating, and a reply whose JSON columns are parsed: their work is the
// worker's, ended at the budget, so the event loop is never held longer
// than the budget and two seconds, and the program's memory stays as it was.
TEST(PageSqlBudget, StraightLineStatementsOfAPageHoldTheLoopNoLongerThanTheBudget) {
  TPageDesk desk("straight.html", kStraightPage);
  constexpr int kStraightBudgetMs = 2000;
  SetPageTimeBudget(kStraightBudgetMs);
  SetPageCallShare(false);
  test::THangGuard guard("a page's straight-line statements", std::chrono::seconds(300));
  QWebEnginePage* const opened = desk.Open();
  ASSERT_NE(opened, nullptr);
  QWebEnginePage& page = *opened;

  const long before = ResidentKb();
  TLoopWatch watch;
  const auto r = nlohmann::json::parse(RunJS(page, "straight()").toString().toStdString());
  const long grown_mb = (ResidentKb() - before) / 1024;
  std::printf("a page's straight-line statements: %s; the loop held at most %.2f s; the program grew %ld MB\n",
              r.dump().c_str(), watch.LongestSeconds(), grown_mb);
  // Each call starts a fresh worker (its start is not the page's budget) and
  // the loaded machine adds its delays: the walk in the program's own
  // process took four budgets and more.
  const int within_ms = kStraightBudgetMs + 2000 * kSlow;
  for (const auto& ms : r["ms"]) EXPECT_LT(ms.get<int>(), within_ms) << r;
  // The path walk runs for many budgets and the reply's documents pass the
  // worker's memory: both end in an error (the length chain may finish in
  // time on a fast machine).
  EXPECT_NE(r["msgs"][0], "Ok") << r;
  EXPECT_NE(r["msgs"][4], "Ok") << r;
  EXPECT_LT(watch.LongestSeconds(), within_ms / 1000.0) << r;
  EXPECT_EQ(r["site"]["records"], nlohmann::json::parse(R"([{"n":0}])")) << r;
#ifndef TP_TEST_SANITIZED
  EXPECT_LT(grown_mb, 100) << r;  // the reply's parsing took hundreds in the program
#endif
  desk.form->reject();
  SetPageTimeBudget(kPageTimeBudgetMs);
  SetPageCallShare(true);
}

}  // namespace
}  // namespace tp
