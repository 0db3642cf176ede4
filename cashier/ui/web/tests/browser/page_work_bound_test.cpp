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
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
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
window.report = function(rows, title) {
  var items = [];
  for (var i = 0; i < rows; i++) items.push({name: 'Позиция ' + i, amount: (i % 1000) + 0.5});
  return String(cef.create_report(JSON.stringify({ReportName: 'PageReport', Values: {title: {val: title || 'Отчет'}},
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

// How long a report of the shipped template holds the main thread with the
// caps lifted, by rows: the figures the caps were chosen from.
TEST_F(PageWorkBound, ReportLayoutCostByRows) {
  test::THangGuard guard("reports laid out", std::chrono::seconds(600));
  DModule().PageCaps.Rows = DModule().PageCaps.Cells = DModule().PageCaps.Values = 1u << 30;
  DModule().PageHtmlBytes = std::size_t{1} << 30;
  TLoopWatch watch;
  for (int rows : {250, 500, 1000, 2000, 3000}) {
    const TCallFigures f = Call(Page(), watch, QString("report(%1)").arg(rows));
    EXPECT_EQ(f.answer, "true") << rows;
    std::printf("[ figures  ] PageReport of %d rows, caps lifted: main thread held %.3f s, peak memory %+.1f MB, "
                "html %zu bytes\n",
                rows, f.held, f.grown / 1e6, DModule().LastReport().Html.size());
  }
}

}  // namespace
}  // namespace tp
