// What a real page's call makes a native do: a report, a receipt or a list
// of payments within the transport's bound is counted before it is read,
// so the call holds the program's main thread and memory little; a report
// is laid out by a worker; a page that asks for report after report leaves
// one preview window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QMessageBox>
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
#include "hang_guard.h"
#include "key_fixture.h"
#include "loop_watch.h"
#include "page_eval.h"
#include "page_sql/page_budget.h"
#include "peak_memory.h"
#include "report/data_module.h"
#include "sanitized.h"
#include "temp_dir.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/payment_browser_form.h"
#include "ui_qt/report_preview.h"
#include "web/cef_call_chunks.h"
#include "web_fixture.h"

namespace tp {
namespace {

// The sanitized build lays a report out some twenty times slower: its
// reports are a tenth as long.
#ifdef TP_TEST_SANITIZED
constexpr int kRowsDiv = 10;
#else
constexpr int kRowsDiv = 1;
#endif
// The main thread's longest hold: laid out on the main thread, the report
// of 10,000 rows held it for about a minute; a loaded machine alone held
// it up to 0.8 s.
constexpr double kHeldLimit = 5.0;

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
// A report whose text is of one shape: a word without a blank, combining
// marks over one letter, or ordinary words.
window.shaped = function(kind, n) {
  var text = kind === "word" ? "x".repeat(n) : kind === "marks" ? "a" + "\u0301".repeat(n) : "слово ".repeat(n);
  return String(cef.create_report(JSON.stringify({ReportName: 'PageReport',
    Values: {title: {val: kind + " " + n}, text: {val: text}}})));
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
  const test::TPeakMemory peak;
  f.measured = peak.Measured();
  watch.Restart();
  f.answer = Eval(page, js, 300000).toString().toStdString();
  f.held = watch.LongestSeconds();
  f.grown = peak.Grown();
  return f;
}

// Runs the main loop until no page's report is being laid out; the
// seconds it took. The limit only catches a hang.
double WaitLaidOut() {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::seconds(600);
  while (DModule().PageReportBusy() && std::chrono::steady_clock::now() < limit) QTest::qWait(20);
  QApplication::processEvents();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The windows of a page's report refused shown now.
int NoticeWindows() {
  int n = 0;
  for (QWidget* w : QApplication::allWidgets())
    if (w->objectName() == "PageReportNotice" && w->isVisible()) ++n;
  return n;
}

// A page's report laid out and shown, or refused after its call: the
// call's answer, the main thread's longest hold from the call until it was
// done, the peak memory's growth, and the time until its preview was shown.
struct TReportFigures {
  std::string answer;
  double held = 0, to_preview = 0;
  std::int64_t grown = 0;
  bool measured = false;
  int pages = 0;
};

TReportFigures LaidOutReport(QWebEnginePage& page, TLoopWatch& watch, int rows, const QString& title) {
  TReportFigures f;
  const test::TPeakMemory peak;
  f.measured = peak.Measured();
  const auto start = std::chrono::steady_clock::now();
  watch.Restart();
  f.answer = Eval(page, QString("report(%1, '%2')").arg(rows).arg(title), 300000).toString().toStdString();
  WaitLaidOut();
  f.held = watch.LongestSeconds();
  f.to_preview = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.grown = peak.Grown();
  if (TReportPreviewForm* form = ReportViewer().LastForm(); form && form->windowTitle() == title)
    f.pages = form->PageCount();
  return f;
}

class PageWorkBound : public ::testing::Test {
 protected:
  void SetUp() override {
    DModule().SetViewer(&ReportViewer());
    // No layout here is abandoned for a loaded machine's slowness; the
    // time's own case sets it.
    DModule().PageLayoutTime = std::chrono::hours(1);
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
    if (QMessageBox* box = ReportViewer().Notice()) box->close();
    WaitLaidOut();
    DModule().PageCaps = {};
    DModule().PageTableCells = kPageReportTableCells;
    DModule().PageHtmlBytes = kPageReportHtmlBytes;
    DModule().PageLayoutTime = kPageReportLayoutTime;
  }
  QWebEnginePage& Page() { return *form->Browser()->page(); }
  // What the payment window's line tells of a page's report refused; "" when
  // it tells nothing.
  std::string NoticeText() const {
    const QLabel* line = form ? form->PageNotice() : nullptr;
    return line && line->isVisible() ? line->text().toStdString() : std::string();
  }
  // The line read: told afresh by the next refusal.
  void ClearNotice() {
    if (QLabel* line = form ? form->PageNotice() : nullptr) {
      line->clear();
      line->hide();
    }
  }

  TWorkDesk desk;
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  std::unique_ptr<TPaymentBrowserForm> form;
};

// A page's reports are laid out off the main thread: 10,000 rows are
// shown with the loop held briefly all along; past the caps the page gets
// false and the cashier is told in the payment window's line, no window,
// however often the page asks; each new
// report replaces the page's last preview, so report after report leaves
// one window.
TEST_F(PageWorkBound, APageReportIsLaidOutOffTheMainThreadAndReplacesItsPreview) {
  test::THangGuard guard("a page's reports", std::chrono::seconds(900));
  TLoopWatch watch;
  const TReportFigures big = LaidOutReport(Page(), watch, 10000 / kRowsDiv, "Отчет за день");
  std::printf(
      "[ figures  ] PageReport of %d rows: %s, main thread held %.3f s, peak memory %+.1f MB, "
      "preview after %.1f s, %d pages\n",
      10000 / kRowsDiv, big.answer.c_str(), big.held, big.grown / 1e6, big.to_preview, big.pages);
  EXPECT_EQ(big.answer, "true");
  // A bound that only a pathological hold passes, loaded machines beside.
  EXPECT_LE(big.held, kHeldLimit);
  EXPECT_EQ(PreviewWindows(), 1);
  // About fifty rows a page.
  EXPECT_GT(big.pages, 100 / kRowsDiv);
  EXPECT_EQ(NoticeText(), "");

  // Past the document's caps: refused in the call; one notice for many.
  const std::string too_large = QString::fromUtf8(kPageReportTooLargeText).replace("\r\n", "\n").toStdString();
  for (int i = 0; i < 3; ++i) {
    const TCallFigures huge = Call(Page(), watch, "report(30000)");
    std::printf("[ figures  ] PageReport of 30000 rows: %s, main thread held %.3f s, peak memory %+.1f MB\n",
                huge.answer.c_str(), huge.held, huge.grown / 1e6);
    EXPECT_EQ(huge.answer, "false");
    EXPECT_LE(huge.held, kHeldLimit);
    if (huge.measured) {
      EXPECT_LT(huge.grown, 200'000'000);
    }
    EXPECT_EQ(NoticeText(), too_large);
    // The cashier reads it; the page's next call brings no window either.
    ClearNotice();
  }
  // Told in the payment window's line, no window of its own.
  EXPECT_EQ(NoticeWindows(), 0);
  EXPECT_NE(desk.Log().find("Отчет страницы отклонен: more rows than allowed"), std::string::npos);
  ClearNotice();
  QApplication::processEvents();

  // Past the layout's caps: the page was answered, the cashier is told.
  DModule().PageTableCells = 100;
  const TReportFigures wide = LaidOutReport(Page(), watch, 60, "Широкий");
  EXPECT_EQ(wide.answer, "true");
  EXPECT_EQ(NoticeText(), too_large);
  EXPECT_NE(desk.Log().find("Отчет страницы отклонен: its layout of 124 table cells"), std::string::npos);
  EXPECT_EQ(ReportViewer().LastForm()->windowTitle(), "Отчет за день");
  ClearNotice();
  DModule().PageTableCells = kPageReportTableCells;

  // Past its time: abandoned, and told.
  DModule().PageLayoutTime = std::chrono::milliseconds(0);
  EXPECT_EQ(LaidOutReport(Page(), watch, 10, "Долгий").answer, "true");
  EXPECT_EQ(NoticeText(), QString::fromUtf8(kPageReportTooLongText).replace("\r\n", "\n").toStdString());
  EXPECT_NE(desk.Log().find("Отчет страницы отклонен: its layout took longer than"), std::string::npos);
  ClearNotice();
  DModule().PageLayoutTime = std::chrono::hours(1);

  for (int i = 0; i < 4; ++i) {
    const QString title = QString("Отчет %1").arg(i);
    const TReportFigures f = LaidOutReport(Page(), watch, 3000 / kRowsDiv, title);
    std::printf("[ figures  ] PageReport of %d rows (%d): %s, main thread held %.3f s, preview after %.1f s\n", 3000 / kRowsDiv, i + 1,
                f.answer.c_str(), f.held, f.to_preview);
    EXPECT_EQ(f.answer, "true") << i;
    EXPECT_LE(f.held, kHeldLimit) << i;
    QApplication::processEvents();
    EXPECT_EQ(PreviewWindows(), 1) << i;
    ASSERT_NE(ReportViewer().LastForm(), nullptr);
    EXPECT_EQ(ReportViewer().LastForm()->windowTitle(), title);
  }
  // The shown page's report turns its pages one at a time.
  TReportPreviewForm* shown = ReportViewer().LastForm();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Preview(), nullptr);
  EXPECT_GT(shown->PageCount(), 30 / kRowsDiv);
  EXPECT_EQ(shown->CurrentPage(), 1);
  watch.Restart();
  shown->SetCurrentPage(shown->PageCount());
  shown->repaint();
  EXPECT_EQ(shown->CurrentPage(), shown->PageCount());
  EXPECT_LE(watch.LongestSeconds(), kHeldLimit);
}

// Closing the payment window while its report is being laid out: nothing
// is shown, the worker ends and is joined, the main thread is not held,
// and the next window's report is laid out as ever.
TEST_F(PageWorkBound, ClosingTheWindowMidLayoutEndsItsWorker) {
  test::THangGuard guard("a report cancelled", std::chrono::seconds(900));
  TLoopWatch watch;
  const int rows = static_cast<int>(DModule().PageCaps.Rows) / kRowsDiv;
  EXPECT_EQ(Eval(Page(), QString("report(%1, 'Отмененный')").arg(rows), 300000).toString().toStdString(), "true");
  // Laying out this many rows takes seconds; were it done already there is
  // no middle to close in.
  const bool mid_layout = DModule().PageReportBusy();
  watch.Restart();
  const auto start = std::chrono::steady_clock::now();
  form->reject();
  const double closing = watch.LongestSeconds();
  const double ended = WaitLaidOut();
  std::printf(
      "[ figures  ] window closed %s layout of %d rows: close held the main thread %.3f s, worker "
      "joined %.1f s after, main thread held %.3f s at most\n",
      mid_layout ? "mid" : "after", rows, closing,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), watch.LongestSeconds());
  EXPECT_LE(closing, kHeldLimit);
  EXPECT_LE(watch.LongestSeconds(), kHeldLimit);
  EXPECT_FALSE(DModule().PageReportBusy());
  (void)ended;
  if (mid_layout) {
    EXPECT_EQ(PreviewWindows(), 0);
  }
  EXPECT_EQ(NoticeText(), "");
  EXPECT_EQ(NoticeWindows(), 0);

  form->show();
  ASSERT_NE(form->Browser(), nullptr);
  ASSERT_TRUE(WaitPageReady(Page(), "window.ready === 1", 60000));
  const TReportFigures next = LaidOutReport(Page(), watch, 10, "Следующий");
  EXPECT_EQ(next.answer, "true");
  EXPECT_EQ(PreviewWindows(), 1);
  ASSERT_NE(ReportViewer().LastForm(), nullptr);
  EXPECT_EQ(ReportViewer().LastForm()->windowTitle(), "Следующий");
}

// A report's layout ends as soon as it is not wanted, whatever the shape of
// its text: the window's close ends it within moments (a word of a megabyte
// held the layout for minutes, the program's quit with it), and the next
// window's report is taken at once; its time limit holds; a long word is
// laid out in seconds.
TEST_F(PageWorkBound, AReportsLayoutEndsAtOnceWhateverItsText) {
  test::THangGuard guard("reports of every shape cancelled", std::chrono::seconds(900));
  TLoopWatch watch;
  const struct {
    const char* kind;
    int n;
  } kShapes[] = {{"word", 1000000}, {"marks", 1000000}, {"word", 4000000}, {"words", 350000}};
  for (const auto& c : kShapes) {
    const std::string what = std::string(c.kind) + " " + std::to_string(c.n);
    watch.Restart();
    EXPECT_EQ(Eval(Page(), QString("shaped('%1', %2)").arg(c.kind).arg(c.n), 300000).toString().toStdString(), "true")
        << what;
    // Into its layout, unless it is done already.
    QTest::qWait(700);
    const bool mid = DModule().PageReportBusy();
    const auto start = std::chrono::steady_clock::now();
    form->reject();
    const double ended = WaitLaidOut();
    const double closing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    form->show();
    ASSERT_NE(form->Browser(), nullptr);
    ASSERT_TRUE(WaitPageReady(Page(), "window.ready === 1", 60000));
    const std::string next = Eval(Page(), "shaped('words', 10)", 300000).toString().toStdString();
    std::printf(
        "[ figures  ] PageReport of %s: the window closed %s its layout, the layout ended %.3f s after (%.3f s "
        "with the close), the main thread held %.3f s at most; the next window's report: %s\n",
        what.c_str(), mid ? "in the middle of" : "after", ended, closing, watch.LongestSeconds(), next.c_str());
    // Moments; the bound only catches a wait for a step of the layout.
    EXPECT_LT(closing, 5.0) << what;
    EXPECT_EQ(next, "true") << what;
    EXPECT_LE(watch.LongestSeconds(), kHeldLimit) << what;
    WaitLaidOut();
  }

  // Its time: a layout past it is ended there and told.
  DModule().PageLayoutTime = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval(Page(), "shaped('marks', 1000000)", 300000).toString().toStdString(), "true");
  WaitLaidOut();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ figures  ] PageReport of 1000000 combining marks, a layout time of 1.5 s: told after %.2f s\n", took);
  EXPECT_LT(took, 1.5 + 10.0);
  EXPECT_EQ(NoticeText(), QString::fromUtf8(kPageReportTooLongText).replace("\r\n", "\n").toStdString());
  ClearNotice();
  DModule().PageLayoutTime = std::chrono::hours(1);

  // A long word is laid out whole, in pages of its own.
  const int chars = 300000 / kRowsDiv;
  const auto word = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval(Page(), QString("shaped('word', %1)").arg(chars), 300000).toString().toStdString(), "true");
  WaitLaidOut();
  const double shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - word).count();
  ASSERT_NE(ReportViewer().LastForm(), nullptr);
  std::printf("[ figures  ] PageReport of a word of %d characters: shown after %.1f s, %d pages\n", chars, shown,
              ReportViewer().LastForm()->PageCount());
  EXPECT_EQ(ReportViewer().LastForm()->windowTitle().toStdString(), "word " + std::to_string(chars));
  EXPECT_GT(ReportViewer().LastForm()->PageCount(), chars / 10000);
}

// What a page's report costs by its rows: the main thread's hold, the
// peak memory and the time until its preview (the document's cap last).
TEST_F(PageWorkBound, ReportFiguresByRows) {
  test::THangGuard guard("the report figures", std::chrono::seconds(900));
  TLoopWatch watch;
  for (const int rows : {1000 / kRowsDiv, 10000 / kRowsDiv, static_cast<int>(DModule().PageCaps.Rows) / kRowsDiv}) {
    const TReportFigures f = LaidOutReport(Page(), watch, rows, QString("Строк %1").arg(rows));
    std::printf(
        "[ figures  ] PageReport of %d rows: %s, main thread held %.3f s, peak memory %+.1f MB%s, preview "
        "after %.1f s, %d pages\n",
        rows, f.answer.c_str(), f.held, f.grown / 1e6, f.measured ? "" : " (not measured)", f.to_preview, f.pages);
    EXPECT_EQ(f.answer, "true") << rows;
    EXPECT_GT(f.pages, rows / 100) << rows;
  }
}

// Documents within the transport's bound that would swell when read into a
// tree: each native counts it first and answers false without holding the
// main thread or the memory.
TEST_F(PageWorkBound, HugeDocumentsAreCountedNotRead) {
  test::THangGuard guard("huge documents", std::chrono::seconds(300));
  TLoopWatch watch;
  // What each may hold at most: the memory tells counting from reading a
  // whole tree (420 MB for 17 MB, the transport's own 20 to 90 MB besides;
  // 16 to 37 MB measured for 4 MB). The time only catches a hang: the
  // transport alone took 13.6 s to hand a 17 MB call over at load 30.
  const struct {
    const char* name;
    std::size_t bytes;
    bool wrap;  // in an object's member, not the whole document
    double held;
    std::int64_t memory;
  } kCases[] = {
      // First: save_pay closes the window, whatever it answers; it is shown again.
      {"save_pay", 4'100'000, false, 10.0, 100'000'000},
      {"print_non_fiscal_receipt", 4'100'000, false, 10.0, 100'000'000},
      {"print_non_fiscal_receipt", 4'100'000, true, 10.0, 100'000'000},
      {"create_report", 4'100'000, false, 10.0, 100'000'000},
      {"create_report", 4'100'000, true, 10.0, 100'000'000},
      // Last: the transport holds a report's text in a few copies on its way
      // (some 90 MB here), and the memory of such a call is let go after it,
      // so that a call right after it measured more.
      {"create_report", 17'000'000, false, 60.0, 400'000'000},
  };
  for (const auto& c : kCases) {
    ASSERT_LE(c.bytes + 40, CefCallBound(c.name));
    const TCallFigures f =
        Call(Page(), watch, QString("empties('%1', %2, %3)").arg(c.name).arg(c.bytes).arg(c.wrap ? "true" : "false"));
    // Its refusal written now, not taken over by the next one of its kind
    // within the second.
    FlushPageLogs();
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

// The first call of a fresh program: run apart, in a process of its own.
class PageFirstCall : public PageWorkBound {};

// A report past the transport's reading as the page's first call in a
// fresh program: refused, the main thread held little (first 1.3 to 2 s,
// later ones half a second, when such a text was read a character at a
// time). The figures of the first and of a second such call are printed;
// the bound only catches a hang.
TEST_F(PageFirstCall, AnOversizedReportAsTheProgramsFirstCallIsRefusedWithTheLoopFree) {
  test::THangGuard guard("the first oversized report", std::chrono::seconds(300));
  TLoopWatch watch;
  double held[2] = {};
  for (double& h : held) {
    const TCallFigures f = Call(Page(), watch, "empties('create_report', 17000000, false)");
    EXPECT_EQ(f.answer, "false");
    h = f.held;
  }
  std::printf(
      "[ figures  ] create_report of 17 MB of empty objects, the program's first call: main thread held %.3f s; "
      "the next: %.3f s\n",
      held[0], held[1]);
  EXPECT_LE(held[0], 60.0);
  FlushPageLogs();
  EXPECT_NE(desk.Log().find("Отчет страницы отклонен: "), std::string::npos);
}

// The figures the caps were chosen from, and those of the program before
// them (run with --gtest_also_run_disabled_tests): the shipped report by
// rows with the caps lifted, and the documents above read into a tree.
TEST_F(PageWorkBound, DISABLED_FiguresWithoutTheCaps) {
  test::THangGuard guard("the figures", std::chrono::seconds(900));
  DModule().PageCaps.Rows = DModule().PageCaps.Cells = DModule().PageCaps.Values = DModule().PageCaps.Bytes = 1u << 30;
  DModule().PageTableCells = DModule().PageHtmlBytes = std::size_t{1} << 30;
  DModule().PageLayoutTime = std::chrono::hours(1);
  TLoopWatch watch;
  for (int rows : {100, 250, 500, 1000, 3000, 30000}) {
    const TCallFigures f = Call(Page(), watch, QString("report(%1)").arg(rows));
    WaitLaidOut();
    std::printf(
        "[ figures  ] PageReport of %d rows, caps lifted: %s, main thread held %.3f s, peak memory %+.1f MB, "
        "layout %zu bytes\n",
        rows, f.answer.c_str(), f.held, f.grown / 1e6, DModule().LastReport().Html.size());
  }
  // A report of text alone, the layout's bytes at their cap.
  DModule().PageHtmlBytes = kPageReportHtmlBytes;
  const TCallFigures text = Call(Page(), watch, QString("report(0, 'x', %1)").arg(kPageReportHtmlBytes / 11 - 100));
  WaitLaidOut();
  std::printf("[ figures  ] PageReport of text alone, layout %zu bytes: %s, main thread held %.3f s\n",
              DModule().LastReport().Html.size(), text.answer.c_str(), text.held);
  for (const std::size_t bytes : {std::size_t{4'100'000}, std::size_t{17'000'000}}) {
    std::string text = "[";
    for (std::size_t i = 0; i + 3 < bytes; i += 3) text += "{},";
    text += "{}]";
    const test::TPeakMemory peak;
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    const nlohmann::json tree = JsonParse(text, &ok);
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ figures  ] %zu bytes of empty objects read into a tree: %.3f s, peak memory %+.1f MB%s\n", bytes,
                held, peak.Grown() / 1e6, peak.ResetWorked() ? "" : " (not measured)");
  }
}

}  // namespace
}  // namespace tp
