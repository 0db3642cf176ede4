// What a real payment page's calls make the workstation write, and how long
// its server requests hold the window: every line within the pages' budget,
// the page's text cut; a request waits off the main thread, no longer than
// the settings' time-out, and ends with its window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "gate/gate_server.h"
#include "hang_guard.h"
#include "key_fixture.h"
#include "loop_watch.h"
#include "page_eval.h"
#include "page_sql/page_budget.h"
#include "payment_window.h"
#include "platform/ini.h"
#include "silent_listener.h"
#include "temp_dir.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/payment_browser_form.h"
#include "web_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void LinesPump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

const char kLinesPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
// A member that packs little (the encrypted log packs its records).
var note = "";
while (note.length < 1000000) note += Math.random().toString(36).slice(2);
var requests = {
  type: JSON.stringify({type: "t".repeat(4000000)}),
  // Sent without the control byte before it: the same type.
  control: "\x01" + JSON.stringify({type: "t".repeat(4000000)}),
  member: JSON.stringify({type: "online_check", note: note}),
  silent: JSON.stringify({type: "online_check", acc: "1", connect_timeout: 120000}),
  small: JSON.stringify({type: "online_check", acc: "2"})
};
var report = JSON.stringify({ReportName: "r".repeat(16000000)});
var named = JSON.stringify({ReportName: "r".repeat(3000000)});
function call(kind) {
  if (kind === "report") return cef.create_report(report);
  if (kind === "name") return cef.create_report(named);
  if (kind === "receipt") return cef.print_non_fiscal_receipt("x");
  if (kind === "check") return cef.CheckInternet(false);
  return cef.http_request(requests[kind]);
}
// Calls of one kind for `ms`: how many, and how many of each answer.
window.flood = function(kind, ms) {
  var t0 = Date.now(), n = 0, answers = {};
  do {
    n++;
    var v = String(call(kind)).substring(0, 40);
    answers[v] = (answers[v] || 0) + 1;
  } while (Date.now() - t0 < ms);
  return JSON.stringify({calls: n, answers: answers});
};
// A call left running: its answer lands in window.answer.
window.start = function(kind) {
  window.answer = null;
  setTimeout(function() { window.answer = String(call(kind)); }, 0);
  return 1;
};
window.ready = 1;
</script></body></html>)JS";

// An installation whose site is the page above, with the real budget of
// page lines and a stand-in gate whose certificates the point holds.
struct TLinesDesk : test::TPageSite {
  std::unique_ptr<sim::GateServer> gate;

  TLinesDesk() : TPageSite("lines.html", kLinesPage) {
    fs::create_directories(GlobalVars().ReportsPath);
    SetPageBudgetSettings(TPageBudgetSettings{});
    ForgetPageBudgets();
    sim::GateServer::Options options;
    options.cert_dir = root / "gate/";
    gate = std::make_unique<sim::GateServer>(options);
    gate->Start();
    // An online check is answered; any other type is refused, as a busy gate does.
    gate->SetDefaultReply(sim::GateReply::Text(503, "busy"));
    gate->On("online_check", [](const sim::GateRequest&) {
      return sim::GateReply::Json(nlohmann::json{{"rc", 0}, {"msg", "ok"}});
    });
    Sender("main", "login", "point1");
    Sender("main", "ConfigName", "kz");
    Sender("main", "CAFile", gate->CAFile());
    Sender("main", "Timeout", "60000");
    Sender("hosts", "host1", "127.0.0.1:" + std::to_string(gate->HttpsPort()));
    gate->WriteClientCertificate(GlobalVars().CertFile, "point1", GlobalVars().CertPassword);
  }
  ~TLinesDesk() { gate->Stop(); }
  static void Sender(const std::string& section, const std::string& key, const std::string& value) {
    platform::IniFile(GlobalVars().SenderIni).WriteString(section, key, value);
  }
};

// The log files of both copies (the budget's record left out).
std::vector<fs::path> LogFiles() {
  std::vector<fs::path> files;
  for (const std::string& root : {GlobalVars().LogPath, TLog::GetInstance().SysLogPath()}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.is_regular_file(ec) && e.path().filename().string().rfind(kPageBudgetRecord, 0) != 0)
        files.push_back(e.path());
  }
  return files;
}

std::map<std::string, std::int64_t> LogSizes() {
  std::map<std::string, std::int64_t> sizes;
  for (const fs::path& f : LogFiles()) {
    std::error_code ec;
    sizes[f.string()] = static_cast<std::int64_t>(fs::file_size(f, ec));
  }
  return sizes;
}

std::int64_t LogBytes() {
  std::int64_t n = 0;
  for (const auto& [file, size] : LogSizes()) n += size;
  return n;
}

// The files that grew since `before`, and by how much.
std::string Growth(const std::map<std::string, std::int64_t>& before) {
  std::string text;
  for (const auto& [file, size] : LogSizes()) {
    const auto it = before.find(file);
    const std::int64_t grown = size - (it == before.end() ? 0 : it->second);
    if (grown > 0) text += "  " + file + " +" + std::to_string(grown) + "\n";
  }
  return text;
}

// The longest line of the plain logs of both copies.
// Of the lines written since `before`; its file and start in `where`.
std::size_t LongestLine(const std::map<std::string, std::int64_t>& before, std::string* where) {
  std::size_t longest = 0;
  for (const fs::path& f : LogFiles()) {
    if (f.extension() != ".log") continue;
    std::ifstream in(f, std::ios::binary);
    const auto it = before.find(f.string());
    if (it != before.end()) in.seekg(it->second);
    for (std::string line; std::getline(in, line);) {
      if (line.size() <= longest) continue;
      longest = line.size();
      if (where) *where = f.filename().string() + ": " + line.substr(0, 160);
    }
  }
  return longest;
}

// The bytes of page lines the day's record counts.
std::int64_t Counted() {
  std::ifstream in(GlobalVars().LogPath + kPageBudgetRecord);
  std::int64_t day = 0, log = 0, growth = 0;
  in >> day >> log >> growth;
  return log;
}

// The full durations and time-outs, not the suite's short ones
// (TP_PAGE_LINES_FULL=1).
bool Full() {
  const char* all = std::getenv("TP_PAGE_LINES_FULL");
  return all && std::string(all) == "1";
}

// Seconds each flood runs.
int FloodSeconds(int full) { return Full() ? full : 3; }

// A page calling a native over and over, each call one the program refuses
// or one that reaches the server with a large request: both log copies grow
// by at most twice what the budget's record counts and 1 MiB, no line is
// longer than 64 KiB, and each refusal is written once a second with the
// count of those not written.
TEST(PageLines, APageFloodingItsNativesWritesOnlyBudgetedLines) {
  TLinesDesk desk;
  test::THangGuard guard("a page flooding its natives", std::chrono::seconds(600));
  QWebEngineProfile profile;
  TPaymentQueue queue(CashierVars());
  TPaymentBrowserForm form(queue, nullptr, &profile);
  ASSERT_TRUE(ShowPaymentPage(form));
  QWebEnginePage& page = *form.Browser()->page();

  const struct {
    const char* kind;
    const char* what;
    int full_seconds;
    const char* answer;  // what every call answers (its first 40 characters)
    const char* line;    // a line of it in the main log ("": none)
  } kCases[] = {
      {"type", "http_request with a 4 MB type", 15, "false", "[TCefProcessor.http_request] Запрос отклонен: тип [ttt"},
      {"control", "http_request with a 4 MB type after a control byte", 15, "false",
       "[TCefProcessor.http_request] Запрос отклонен: тип [ttt"},
      {"report", "create_report with a 16 MB name", 20, "false",
       "[TDModule.CreateCustomReport] Отчет страницы отклонен: the document is larger than allowed"},
      // Within the document's bound: the name reaches the report module,
      // whose line quotes it cut.
      {"name", "create_report with a 3 MB name", 20, "false", "Файл отчета ["},
      {"receipt", "print_non_fiscal_receipt(\"x\")", 60, "false",
       "[TMainForm.PrintNonFiscalReceipt] Печать невозможна, нет параметров для печати"},
      {"member", "http_request with a 1 MB member to the gate", 3, R"({"msg":"ok","rc":0})", ""},
  };
  for (const auto& c : kCases) {
    // As a fresh start: the budget this process holds is not spent unseen.
    FlushPageLogs();
    ForgetPageBudgets();
    const std::map<std::string, std::int64_t> sizes = LogSizes();
    const std::int64_t bytes = LogBytes(), counted = Counted();
    const std::size_t requests = desk.gate->RequestCount();
    // This case's lines: those after the ones before it.
    const std::size_t log_from = test::LogText(TLog::GetInstance().LogName()).size();
    TLoopWatch watch;
    const auto start = Clock::now();
    const std::string text =
        Eval(page, QString("flood('%1', %2)").arg(c.kind).arg(FloodSeconds(c.full_seconds) * 1000), 600000)
            .toString()
            .toStdString();
    const double took = Since(start), held = watch.LongestSeconds();
    FlushPageLogs();
    const std::int64_t grown = LogBytes() - bytes, spent = Counted() - counted;
    std::string where;
    const std::size_t longest = LongestLine(sizes, &where);
    std::printf(
        "[ figures  ] %s for %.1f s: %s; both log copies +%.2f MiB (%.2f MiB/s), the budget's record "
        "+%.2f MiB, the longest line %zu bytes, the loop held %.2f s at most\n",
        c.what, took, text.c_str(), grown / 1048576.0, grown / 1048576.0 / took, spent / 1048576.0, longest, held);
    std::printf("[ figures  ] the longest line: %s\n", where.c_str());
    const auto flood = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(flood.is_object()) << text;
    EXPECT_GT(flood["calls"].get<int>(), 0) << c.what;
    EXPECT_EQ(flood["answers"].size(), 1u) << c.what << ": " << text;
    EXPECT_EQ(flood["answers"].value(c.answer, 0), flood["calls"].get<int>()) << c.what << ": " << text;
    EXPECT_LE(grown, 2 * spent + (std::int64_t{1} << 20)) << c.what << ":\n" << Growth(sizes);
    EXPECT_LE(longest, std::size_t{64} << 10) << c.what << ": " << where;
    if (*c.line) {
      const std::string log = test::LogText(TLog::GetInstance().LogName());
      // Once a second at most, the ones between counted.
      std::size_t lines = 0;
      for (std::size_t at = log.find(c.line, log_from); at != std::string::npos; at = log.find(c.line, at + 1)) ++lines;
      EXPECT_GE(lines, 1u) << c.what;
      EXPECT_LE(static_cast<double>(lines), took + 2) << c.what;
      if (flood["calls"].get<int>() > 2 * (took + 2)) {
        EXPECT_NE(log.find("more like it not written)", log_from), std::string::npos) << c.what;
      }
    } else {
      // Each call reached the gate whole; recorded whole, its request alone
      // grew the logs past the bound above.
      EXPECT_EQ(desk.gate->RequestCount() - requests, flood["calls"].get<std::size_t>()) << c.what;
    }
  }
  // The refused type never reached the gate or the exchange log.
  EXPECT_EQ(test::LogText("Sender").find("ttttttttt"), std::string::npos);
  form.reject();
}

// A gateway that accepts and stays silent (a listening socket that never
// answers): the page's request with "connect_timeout": 120000 ends within the
// settings' time-out, and the window's loop runs meanwhile. A window closed
// while such a request waits ends it at once and goes.
TEST(PageLines, APagesRequestToASilentGatewayHoldsNeitherTheLoopNorTheWindow) {
  TLinesDesk desk;
  test::THangGuard guard("a page's request to a silent gateway", std::chrono::seconds(600));
  const test::TSilentListener silent;
  ASSERT_TRUE(silent.Listening());
  TLinesDesk::Sender("hosts", "host1", silent.Host());
  // A time-out of the settings shorter than the program's 60 s (or that); the page asks for 120 s.
  const int timeout_ms = Full() ? 60000 : 6000;
  TLinesDesk::Sender("main", "Timeout", std::to_string(timeout_ms));

  QWebEngineProfile profile;
  TPaymentQueue queue(CashierVars());
  auto form = std::make_unique<TPaymentBrowserForm>(queue, nullptr, &profile);
  ASSERT_TRUE(ShowPaymentPage(*form));
  QWebEnginePage* page = form->Browser()->page();

  {
    TLoopWatch watch;
    const auto start = Clock::now();
    const std::string answer =
        Eval(*page, "String(cef.http_request(requests.silent))", 600000).toString().toStdString();
    const double took = Since(start), held = watch.LongestSeconds();
    std::printf(
        "[ figures  ] a silent gateway, \"connect_timeout\": 120000, the settings' time-out %d ms: the call "
        "took %.2f s, the loop held %.2f s at most (%d ticks)\n",
        timeout_ms, took, held, watch.Ticks);
    EXPECT_EQ(answer, "{}");
    // Held by the page it took 120 s and held the loop all along.
    EXPECT_LT(took, timeout_ms / 1000.0 + 50);
    EXPECT_LT(held, timeout_ms / 2000.0);
  }

  // The settings' 60 s, and the window closed while the page waits.
  TLinesDesk::Sender("main", "Timeout", "60000");
  ASSERT_EQ(Eval(*page, "start('silent')", 60000).toInt(), 1);
  for (const auto start = Clock::now(); !silent.Reached(0) && Since(start) < 120;) LinesPump(20);
  ASSERT_TRUE(silent.Reached(0)) << "the request never reached the gateway";
  LinesPump(200);
  const auto closing = Clock::now();
  form->reject();
  const double closed = Since(closing);
  form.reset();
  std::printf("[ figures  ] the window closed while its request waited: %.2f s\n", closed);
  // Waited for, the request held the close for the whole time-out.
  EXPECT_LT(closed, 30.0);
}

// A listening socket on 127.0.0.1 that takes connections and never answers.
struct TSilentGateway {
  int fd = -1;
  std::uint16_t port = 0;
  TSilentGateway() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no silent gateway");
    port = ntohs(addr.sin_port);
  }
  ~TSilentGateway() { ::close(fd); }
  // Pumps the loop until a connection waits; false after two minutes.
  bool WaitReached() const {
    pollfd waiting{fd, POLLIN, 0};
    for (const auto start = Clock::now(); ::poll(&waiting, 1, 0) == 0 && Since(start) < 120;) LinesPump(20);
    return waiting.revents & POLLIN;
  }
};

// CheckInternet(false) pings the hosts off the main thread: a silent host
// holds the page for the time-out while the window's loop runs on; a host
// that answers gives true.
TEST(PageLines, APagesConnectionCheckDoesNotHoldTheLoop) {
  TLinesDesk desk;
  test::THangGuard guard("a page's connection check", std::chrono::seconds(600));
  TSilentGateway silent;
  const int timeout_ms = Full() ? 60000 : 6000;
  TLinesDesk::Sender("main", "Timeout", std::to_string(timeout_ms));
  QWebEngineProfile profile;
  TPaymentQueue queue(CashierVars());
  TPaymentBrowserForm form(queue, nullptr, &profile);
  form.Page().ConnectionKind = [] { return std::string("Локальная сеть."); };
  ASSERT_TRUE(ShowPaymentPage(form));
  QWebEnginePage& page = *form.Browser()->page();
  const struct {
    const char* what;
    int port;
    const char* answer;
  } kCases[] = {
      {"a silent host", silent.port, "false"},
      {"a host that answers", desk.gate->HttpPort(), "true"},
  };
  for (const auto& c : kCases) {
    TLinesDesk::Sender("main", "HostsPort", std::to_string(c.port));
    TLoopWatch watch;
    const auto start = Clock::now();
    const std::string answer = Eval(page, "String(cef.CheckInternet(false))", 600000).toString().toStdString();
    const double took = Since(start), held = watch.LongestSeconds();
    std::printf(
        "[ figures  ] CheckInternet(false), %s, a time-out of %d ms: the call took %.2f s, the loop held %.2f s "
        "at most (%d ticks)\n",
        c.what, timeout_ms, took, held, watch.Ticks);
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_LT(took, timeout_ms / 1000.0 + 50) << c.what;
    // On the main thread it held the loop for the whole time-out.
    EXPECT_LT(held, timeout_ms / 2000.0) << c.what;
  }
  form.reject();
}

// The cashier reloads a page (F5) while its request waits on a silent
// gateway: the left page's request is cancelled at once, so the next page
// loads without waiting for it and has its window's places for its own.
TEST(PageLines, APageLeftWhileItsRequestWaitsGivesWayToTheNext) {
  TLinesDesk desk;
  test::THangGuard guard("a page left while its request waits", std::chrono::seconds(600));
  TSilentGateway silent;
  const std::string gate_host = "127.0.0.1:" + std::to_string(desk.gate->HttpsPort());
  TLinesDesk::Sender("hosts", "host1", "127.0.0.1:" + std::to_string(silent.port));
  QWebEngineProfile profile;
  TPaymentQueue queue(CashierVars());
  TPaymentBrowserForm form(queue, nullptr, &profile);
  ASSERT_TRUE(ShowPaymentPage(form));
  QWebEnginePage& page = *form.Browser()->page();
  ASSERT_EQ(Eval(page, "window.left = 1; start('silent')", 60000).toInt(), 1);
  ASSERT_TRUE(silent.WaitReached()) << "the request never reached the gateway";
  EXPECT_EQ(form.Page().RequestsRunning(), 1u);
  // The next page's requests go to the gate.
  TLinesDesk::Sender("hosts", "host1", gate_host);

  const auto start = Clock::now();
  form.Browser()->reload();
  bool loaded = false;
  while (!loaded && Since(start) < 120)
    loaded = Eval(page, "window.ready === 1 && window.left === undefined", 2000).toBool();
  const double took = Since(start);
  std::printf(
      "[ figures  ] a page reloaded while its request waited on a silent gateway (time-out 60 s): the next "
      "page was ready in %.2f s\n",
      took);
  ASSERT_TRUE(loaded);
  // Waiting for the left page's request, the next one loaded after the 60 s.
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(Eval(page, "String(cef.http_request(requests.small))", 60000).toString().toStdString(),
            R"({"msg":"ok","rc":0})");
  EXPECT_EQ(form.Page().RequestsRunning(), 0u);
  form.reject();
}

}  // namespace
}  // namespace tp
