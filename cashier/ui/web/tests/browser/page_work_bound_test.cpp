// What a real page's call makes a native do: a report, a receipt or a list
// of payments within the transport's bound is counted before it is read,
// so the call holds the program's main thread and memory little; a page
// that asks for report after report leaves one preview window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QString>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/page_budget.h"
#include "hang_guard.h"
#include "key_fixture.h"
#include "loop_watch.h"
#include "page_eval.h"
#include "report/data_module.h"
#include "temp_dir.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/payment_browser_form.h"
#include "ui_qt/report_preview.h"
#include "web/cef_call_chunks.h"
#include "web_fixture.h"

namespace tp {
namespace {

std::int64_t StatusBytes(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::stoll(line.substr(line.find(':') + 1)) * 1024;
  return 0;
}

#ifdef TP_TEST_SANITIZED
constexpr bool kPeakMeasured = false;
#else
constexpr bool kPeakMeasured = true;
#endif

bool ResetPeakMemory() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

// The page: a report of the shipped template with `rows` items, a
// document of `bytes` of empty objects for a native, a receipt of `items`
// items; each gives the native's answer as a text.
const char kWorkPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
window.report = function(rows, title, words) {
  var items = [];
  for (var i = 0; i < rows; i++) items.push({name: 'Позиция ' + i, amount: (i % 1000) + 0.5});
  return String(cef.create_report(JSON.stringify({ReportName: 'PageReport',
    Values: {title: {val: title || 'Отчет'}, text: {val: 'слово '.repeat(words || 0)}},
    DataSets: [{name: 'items', fields: [{name: 'name'}, {name: 'amount', type: 'float'}], records: items}]})));
};
window.empties = function(name, bytes, wrap) {
  var list = '[' + '{},'.repeat(Math.max(0, Math.floor(bytes / 3) - 1)) + '{}]';
  return String(cef[name](wrap ? '{"check_param":{},"list":' + list + '}' : list));
};
window.ready = 1;
</script></body></html>)JS";

struct TWorkDesk {
  test::Installation inst;
  test::TempDir root;
  std::string site;

  TWorkDesk() : inst({}, false), site(root / "site/") {
    std::filesystem::create_directories(site);
    std::ofstream(site + "work.html") << kWorkPage;
    std::filesystem::create_directories(GlobalVars().ConfigPath);
    WriteIniString(GlobalVars().TerminalIni, "Terminal", "Homepage", site + "work.html");
    InitGlobalVars(inst.program(), {}, true);
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    std::filesystem::create_directories(GlobalVars().DatabasePath);
    std::filesystem::create_directories(GlobalVars().ReportsPath);
    std::filesystem::copy_file(std::string(INSTALL_SITE_DIR) + "/../Data/Reports/PageReport.html",
                               GlobalVars().ReportsPath + "PageReport.html");
  }
  std::string Log() { return test::LogText(TLog::GetInstance().LogName()); }
};

// The preview windows shown now.
int PreviewWindows() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<TReportPreviewForm*>(w) && w->isVisible()) ++n;
  return n;
}

// A native's call of the page: its answer, the main thread's longest hold
// and the growth of the program's peak memory.
struct TCallFigures {
  std::string answer;
  double held = 0;
  std::int64_t grown = 0;
  bool measured = false;
};

TCallFigures Call(QWebEnginePage& page, TLoopWatch& watch, const QString& js) {
  TCallFigures f;
  f.measured = ResetPeakMemory() && kPeakMeasured;
  const std::int64_t before = StatusBytes("VmRSS");
  watch.Restart();
  f.answer = Eval(page, js, 300000).toString().toStdString();
  f.held = watch.LongestSeconds();
  f.grown = StatusBytes("VmHWM") - before;
  return f;
}

class PageWorkBound : public ::testing::Test {
 protected:
  void SetUp() override {
    DModule().SetViewer(&ReportViewer());
    form = std::make_unique<TPaymentBrowserForm>(queue, nullptr, &profile);
    form->SetServiceID(7);
    form->show();
    ASSERT_NE(form->Browser(), nullptr);
    ASSERT_TRUE(WaitPageReady(*form->Browser()->page(), "window.ready === 1", 60000));
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<TReportPreviewForm*>(w)) w->close();
    if (form) form->reject();
    form.reset();
    DModule().SetViewer(nullptr);
    DModule().PageCaps = {};
    DModule().PageHtmlBytes = kPageReportHtmlBytes;
  }
  QWebEnginePage& Page() { return *form->Browser()->page(); }

  TWorkDesk desk;
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  std::unique_ptr<TPaymentBrowserForm> form;
};

// A page's reports: one past the caps is refused without holding the
// main thread (30,000 rows, and four of 3,000); reports within them are
// shown, each replacing the preview of the one before, so a page that asks
// for report after report leaves one window.
TEST_F(PageWorkBound, APageReportHoldsTheLoopBrieflyAndReplacesItsPreview) {
  test::THangGuard guard("a page's reports", std::chrono::seconds(300));
  TLoopWatch watch;
  const TCallFigures huge = Call(Page(), watch, "report(30000)");
  std::printf("[ figures  ] PageReport of 30000 rows: %s, main thread held %.3f s, peak memory %+.1f MB\n",
              huge.answer.c_str(), huge.held, huge.grown / 1e6);
  EXPECT_EQ(huge.answer, "false");
  EXPECT_LE(huge.held, 1.0);
  if (huge.measured) {
    EXPECT_LT(huge.grown, 200'000'000);
  }
  for (int i = 0; i < 4; ++i) {
    const TCallFigures f = Call(Page(), watch, "report(3000)");
    std::printf("[ figures  ] PageReport of 3000 rows (%d): %s, main thread held %.3f s\n", i + 1, f.answer.c_str(),
                f.held);
    EXPECT_EQ(f.answer, "false");
    EXPECT_LE(f.held, 1.0);
  }
  EXPECT_EQ(PreviewWindows(), 0);
  EXPECT_NE(desk.Log().find("Отчет страницы отклонен: more rows than allowed"), std::string::npos);

  // Rows the layout's caps take (a header, a total and two cells a row).
  const int rows = static_cast<int>(kPageReportTableCells / 2) - 2;
  for (int i = 0; i < 5; ++i) {
    const QString title = QString("Отчет %1").arg(i);
    const TCallFigures f = Call(Page(), watch, QString("report(%1, '%2')").arg(i ? 10 : rows).arg(title));
    std::printf("[ figures  ] PageReport of %d rows: %s, main thread held %.3f s, peak memory %+.1f MB\n",
                i ? 10 : rows, f.answer.c_str(), f.held, f.grown / 1e6);
    EXPECT_EQ(f.answer, "true") << i;
    // A bound that only a pathological layout passes, loaded machines beside.
    EXPECT_LE(f.held, 10.0) << i;
    QApplication::processEvents();
    EXPECT_EQ(PreviewWindows(), 1) << i;
    ASSERT_NE(ReportViewer().LastForm(), nullptr);
    EXPECT_EQ(ReportViewer().LastForm()->windowTitle(), title);
  }
  // One past the layout's caps, shown not; the page's last preview stays.
  EXPECT_EQ(Call(Page(), watch, QString("report(%1)").arg(rows + 1)).answer, "false");
  EXPECT_EQ(PreviewWindows(), 1);
  EXPECT_NE(desk.Log().find("Отчет страницы отклонен: its layout of"), std::string::npos);
}

// Documents within the transport's bound that would swell when read into a
// tree: each native counts it first and answers false without holding the
// main thread or the memory.
TEST_F(PageWorkBound, HugeDocumentsAreCountedNotRead) {
  test::THangGuard guard("huge documents", std::chrono::seconds(300));
  TLoopWatch watch;
  // What each may hold at most: several times what it holds here (the
  // transport alone takes some 0.3 s to hand a 17 MB call over, under load
  // near a second), less than what reading it into a tree took (2.2 s and
  // 420 MB for 17 MB here, 0.45 s and 87 MB for 4 MB, the transport's own
  // 20 to 90 MB besides). The memory is the whole process's peak (16 to
  // 37 MB measured for 4 MB): the bound only catches reading a whole tree.
  const struct {
    const char* name;
    std::size_t bytes;
    bool wrap;  // in an object's member, not the whole document
    double held;
    std::int64_t memory;
  } kCases[] = {
      // First: save_pay closes the window, whatever it answers; it is shown again.
      {"save_pay", 4'100'000, false, 2.0, 100'000'000},
      {"print_non_fiscal_receipt", 4'100'000, false, 2.0, 100'000'000},
      {"print_non_fiscal_receipt", 4'100'000, true, 2.0, 100'000'000},
      {"create_report", 4'100'000, false, 2.0, 100'000'000},
      {"create_report", 4'100'000, true, 2.0, 100'000'000},
      // Last: the transport holds a report's text in a few copies on its way
      // (some 90 MB here), and the memory of such a call is let go after it,
      // so that a call right after it measured more.
      {"create_report", 17'000'000, false, 5.0, 400'000'000},
  };
  for (const auto& c : kCases) {
    ASSERT_LE(c.bytes + 40, CefCallBound(c.name));
    const TCallFigures f =
        Call(Page(), watch, QString("empties('%1', %2, %3)").arg(c.name).arg(c.bytes).arg(c.wrap ? "true" : "false"));
    std::printf("[ figures  ] %s of %zu bytes of empty objects%s: %s, main thread held %.3f s, peak memory %+.1f MB\n",
                c.name, c.bytes, c.wrap ? " in a member" : "", f.answer.c_str(), f.held, f.grown / 1e6);
    EXPECT_LE(f.held, c.held) << c.name;
    if (f.measured) {
      EXPECT_LT(f.grown, c.memory) << c.name;
    }
    if (std::string(c.name) != "save_pay") {
      EXPECT_EQ(f.answer, "false") << c.name;
      continue;
    }
    for (int i = 0; i < 600 && form->isVisible(); ++i) QTest::qWait(50);
    ASSERT_FALSE(form->isVisible());
    form->show();
    ASSERT_NE(form->Browser(), nullptr);
    ASSERT_TRUE(WaitPageReady(Page(), "window.ready === 1", 60000));
  }
  EXPECT_TRUE(queue.Empty());
  // Refusals of one kind within a second are written as the latest with a count.
  FlushPageLogs();
  const std::string log = desk.Log();
  EXPECT_NE(log.find("Отчет страницы отклонен: the document is larger than allowed"), std::string::npos);
  EXPECT_NE(log.find("Отчет страницы отклонен: more JSON values than allowed"), std::string::npos);
  EXPECT_NE(log.find("параметры чека отклонены: more JSON values than allowed"), std::string::npos);
  EXPECT_NE(log.find("Платёж не добавлен в очередь: more payments than allowed"), std::string::npos);
}

// The figures the caps were chosen from, and those of the program before
// them (run with --gtest_also_run_disabled_tests): the shipped report by
// rows with the caps lifted, and the documents above read into a tree.
TEST_F(PageWorkBound, DISABLED_FiguresWithoutTheCaps) {
  test::THangGuard guard("the figures", std::chrono::seconds(900));
  DModule().PageCaps.Rows = DModule().PageCaps.Cells = DModule().PageCaps.Values = DModule().PageCaps.Bytes = 1u << 30;
  DModule().PageTableCells = DModule().PageHtmlBytes = std::size_t{1} << 30;
  TLoopWatch watch;
  for (int rows : {100, 250, 500, 1000, 3000}) {
    const TCallFigures f = Call(Page(), watch, QString("report(%1)").arg(rows));
    std::printf(
        "[ figures  ] PageReport of %d rows, caps lifted: %s, main thread held %.3f s, peak memory %+.1f MB, "
        "layout %zu bytes\n",
        rows, f.answer.c_str(), f.held, f.grown / 1e6, DModule().LastReport().Html.size());
  }
  // A report of text alone, the layout's bytes at their cap.
  DModule().PageHtmlBytes = kPageReportHtmlBytes;
  const TCallFigures text = Call(Page(), watch, QString("report(0, 'x', %1)").arg(kPageReportHtmlBytes / 11 - 100));
  std::printf("[ figures  ] PageReport of text alone, layout %zu bytes: %s, main thread held %.3f s\n",
              DModule().LastReport().Html.size(), text.answer.c_str(), text.held);
  for (const std::size_t bytes : {std::size_t{4'100'000}, std::size_t{17'000'000}}) {
    std::string text = "[";
    for (std::size_t i = 0; i + 3 < bytes; i += 3) text += "{},";
    text += "{}]";
    const bool measured = ResetPeakMemory();
    const std::int64_t before = StatusBytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    const nlohmann::json tree = JsonParse(text, &ok);
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ figures  ] %zu bytes of empty objects read into a tree: %.3f s, peak memory %+.1f MB%s\n", bytes,
                held, (StatusBytes("VmHWM") - before) / 1e6, measured ? "" : " (not measured)");
  }
}

}  // namespace
}  // namespace tp
