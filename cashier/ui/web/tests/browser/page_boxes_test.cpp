// A page that calls a native again and again whose work would show the
// cashier a modal window (a print while a payment's receipt waits for the
// register, the barcode window) never traps the cashier: no box is shown
// for a page's call, what the cashier must know is told once in the
// payment window's line, and a cashier closing whatever opens and pressing
// Escape leaves the payment window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "foundation/cashier_global_var.h"
#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "hang_guard.h"
#include "page_eval.h"
#include "page_sql/page_budget.h"
#include "payment_window.h"
#include "operations/fiscal_connector.h"
#include "operations/ui_services.h"
#include "ui_core/payment_queue.h"
#include "ui_core/payment_records.h"
#include "ui_qt/barcode_scaner_form.h"
#include "ui_qt/payment_browser_form.h"
#include "ui_qt/qt_services.h"
#include "web_fixture.h"

namespace tp {
namespace {

using BoxClock = std::chrono::steady_clock;

double SecondsSince(BoxClock::time_point t) { return std::chrono::duration<double>(BoxClock::now() - t).count(); }

// The page calls `kind` in turns of a few calls, until one answers true or
// the window goes; the calls and the last answer are kept.
const char kBoxesPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
window.calls = 0;
function once(kind) {
  if (kind === "print") return cef.print_non_fiscal_receipt('{"text":"x"}');
  if (kind === "alert") { alert("x"); return false; }
  if (kind === "confirm") return confirm("x");
  if (kind === "prompt") return prompt("x", "");
  return cef.read_barcode();
}
window.retry = function(kind) {
  function step() {
    for (var i = 0; i < 5; i++) {
      window.calls++;
      var got = once(kind);
      if (got) { window.got = got; return; }
    }
    setTimeout(step, 0);
  }
  setTimeout(step, 0);
  return 1;
};
window.ready = 1;
</script></body></html>)JS";

// The workstation as the program runs it: boxes are Qt's modal boxes, the
// register binding tells its errors in boxes, and one payment's receipt
// waits for the register (stored before its receipt, the register never
// reached since).
struct TBoxesDesk : test::TPageSite {
  TQtUIServices ui;
  TBoxesDesk() : TPageSite("boxes.html", kBoxesPage) {
    SetPageBudgetSettings(TPageBudgetSettings{});
    ForgetPageBudgets();
    SetUIServices(&ui);
    TFiscalPluginConnector::GetInstance().SetInteractive(true);
    EXPECT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    TPaymentRecords records(GlobalVars().DatabasePath);
    const nlohmann::json pay = {
        {"id", "a1"},         {"receipt", "r1"},       {"service", "7"},       {"acc", "9001"},
        {"amount_pl", "50.00"}, {"amount_kl", "50.00"}, {"price", "50.00"},    {"server_status", -100},
        {"person_id", 3},     {"operation_type", 1},   {"payment_mean", 1},   {"settlement_account", "408"},
        {"shift_id", 1},      {"quantity", 1},         {"unit", "NULL"},      {"date_pay", "2026-12-12 10:00:00"}};
    const TPayIntent intent{3, Money::Parse("50"), "sale"};
    EXPECT_TRUE(records.InsertPay(pay, nlohmann::json::object(), 1, &intent)) << records.LastError();
  }
  ~TBoxesDesk() {
    SetUIServices(nullptr);
    TFiscalPluginConnector::DestroyInstance();
  }
};

// A cashier at the desk: a modal window over the payment window is closed
// with Escape once it has been up for `read`; `leave_after` into the run
// (or, with `from_first_window`, after the first modal window appeared),
// and `gap` after the last window closed, Escape goes to the payment window.
// Driven by a timer, as the modal windows run loops of their own.
struct TCashier {
  std::chrono::milliseconds read{500}, gap{300}, leave_after{1000};
  bool from_first_window = false;
  int windows = 0;           // modal windows seen over the payment window
  double left_after = -1;    // seconds until the payment window was gone

  void Run(QDialog& form, int limit_ms) {
    QWidget* up = nullptr;
    BoxClock::time_point up_since{}, closed_at{};
    const auto run_start = BoxClock::now();
    auto start = run_start;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      if (!form.isVisible()) return;
      QWidget* modal = QApplication::activeModalWidget();
      if (modal && modal != &form && modal->isVisible()) {
        if (modal != up) {
          up = modal;
          up_since = BoxClock::now();
          if (windows == 0 && from_first_window) start = up_since;
          ++windows;
        }
        if (BoxClock::now() - up_since >= read) {
          up = nullptr;
          closed_at = BoxClock::now();
          QTest::keyClick(modal, Qt::Key_Escape);
        }
        return;
      }
      up = nullptr;
      if (from_first_window && windows == 0) return;
      if (BoxClock::now() - start >= leave_after && BoxClock::now() - closed_at >= gap)
        QTest::keyClick(&form, Qt::Key_Escape);
    });
    tick.start(20);
    PumpUntil([&] { return !form.isVisible(); }, limit_ms);
    tick.stop();
    if (!form.isVisible()) left_after = SecondsSince(run_start);
  }
};

// Seconds a case runs before the cashier leaves: the suite's short ones,
// or TP_PAGE_BOXES_FULL=1 for half a minute.
int LeaveAfterMs() {
  const char* full = std::getenv("TP_PAGE_BOXES_FULL");
  return full && std::string(full) == "1" ? 30000 : 3000;
}

std::size_t Occurrences(const std::string& text, const std::string& what, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A page retrying its print until it gets true while a payment's receipt
// waits: the page gets false, the cashier no box but one line in the
// payment window, and leaves it with Escape; the check's refusals are lines
// of the pages', once a second.
TEST(PageBoxes, APageRetryingItsPrintShowsNoBoxAndTheCashierLeaves) {
  TBoxesDesk desk;
  test::THangGuard guard("a page retrying its print", std::chrono::seconds(300));
  QWebEngineProfile profile;
  TPaymentQueue queue(CashierVars());
  TPaymentBrowserForm form(queue, nullptr, &profile);
  ASSERT_TRUE(ShowPaymentPage(form));
  QWebEnginePage& page = *form.Browser()->page();
  QLabel* notice = form.PageNotice();
  ASSERT_NE(notice, nullptr);
  EXPECT_FALSE(notice->isVisible());

  const std::size_t log_from = test::LogText(TLog::GetInstance().LogName()).size();
  ASSERT_EQ(Eval(page, "retry('print')").toInt(), 1);
  // The page has been refused and the cashier told before anyone leaves.
  ASSERT_TRUE(PumpUntil([&] { return Eval(page, "window.calls").toInt() > 20; }));
  const int calls_seen = Eval(page, "window.calls").toInt();
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text().toStdString(),
            "Чек платежа ожидает проверки в ККМ: 7 9001 50.00\nДокументы ККМ недоступны до проверки");
  EXPECT_FALSE(Eval(page, "window.got === undefined ? false : window.got").toBool());

  TCashier cashier;
  cashier.leave_after = std::chrono::milliseconds(LeaveAfterMs());
  const auto start = BoxClock::now();
  cashier.Run(form, LeaveAfterMs() + 30000);
  const double ran = SecondsSince(start);
  FlushPageLogs();
  const std::string log = test::LogText(TLog::GetInstance().LogName());
  const std::size_t refusals = Occurrences(log, "Документ ККМ отклонен", log_from);
  std::printf(
      "[ figures  ] a page retrying print_non_fiscal_receipt while a payment waits (%d calls in the first moment): "
      "%d modal windows, the cashier left after %.1f s (Escape after %.1f s), %zu refusal lines, the log +%zu "
      "bytes\n",
      calls_seen, cashier.windows, cashier.left_after, LeaveAfterMs() / 1000.0, refusals, log.size() - log_from);
  EXPECT_EQ(cashier.windows, 0);
  EXPECT_FALSE(form.isVisible());
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(static_cast<double>(refusals), ran + 3);
}

// A page asking for the barcode window, or its script's dialog, again as
// soon as the cashier closes it: the cashier closing it with Escape gets no
// new one at once, and the next Escape leaves the payment window.
TEST(PageBoxes, APageReopeningItsWindowDoesNotKeepTheCashier) {
  for (const char* kind : {"scan", "alert", "confirm", "prompt"}) {
    TBoxesDesk desk;
    test::THangGuard guard(std::string("a page reopening its window: ") + kind, std::chrono::seconds(300));
    std::filesystem::create_directories(GlobalVars().ConfigPath);
    const std::string settings = GlobalVars().ConfigPath + "Settings.ini";
    WriteIniString(settings, "BarCodeScanner", "EnableScanner", "1");
    WriteIniString(settings, "BarCodeScanner", "Protocol", "1");  // a keyboard scanner: the window waits
    QWebEngineProfile profile;
    TPaymentQueue queue(CashierVars());
    TPaymentBrowserForm form(queue, nullptr, &profile);
    ASSERT_TRUE(ShowPaymentPage(form));
    ASSERT_EQ(Eval(*form.Browser()->page(), QString("retry('%1')").arg(kind)).toInt(), 1);
    TCashier cashier;
    // The cashier's time runs from the page's first window, however long the
    // page took to open it.
    cashier.leave_after = std::chrono::milliseconds(500);
    cashier.from_first_window = true;
    cashier.Run(form, 60000);
    std::printf(
        "[ figures  ] a page reopening its window (%s): %d windows, the cashier (Escape 500 ms after each, 300 ms "
        "after the last, leaving 500 ms after the first) left after %.1f s\n",
        kind, cashier.windows, cashier.left_after);
    EXPECT_FALSE(form.isVisible()) << kind;
    EXPECT_GE(cashier.windows, 1) << kind;
    EXPECT_LE(cashier.windows, 3) << kind;
  }
}

// A page that keeps the Escape key to itself (preventDefault on every
// keydown, the focus in the page or in its text field): the cashier's
// Escape, as the window system hands it to the page's view, still leaves
// the payment window.
TEST(PageBoxes, APageKeepingEscapeDoesNotKeepTheCashier) {
  const char kKeeper[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<input id="field"><script>
window.keys = 0;
for (const target of [window, document]) {
  target.addEventListener("keydown", function(e) {
    if (target === window) window.keys++;
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
  target.addEventListener("keyup", function(e) { e.preventDefault(); }, true);
}
document.onkeydown = function(e) { e.preventDefault(); return false; };
window.ready = 1;
</script></body></html>)JS";
  for (const bool in_field : {false, true}) {
    test::TPageSite desk("keeper.html", kKeeper);
    test::THangGuard guard("a page keeping Escape", std::chrono::seconds(300));
    QWebEngineProfile profile;
    TPaymentQueue queue(CashierVars());
    TPaymentBrowserForm form(queue, nullptr, &profile);
    ASSERT_TRUE(ShowPaymentPage(form));
    QWebEnginePage& page = *form.Browser()->page();
    if (in_field) Eval(page, "document.getElementById('field').focus(); 1");
    // The page gets its keys: an ordinary key is kept by it.
    QWidget* view = form.Browser()->focusProxy();
    ASSERT_NE(view, nullptr);
    form.activateWindow();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_A);
    ASSERT_TRUE(PumpUntil([&] { return Eval(page, "window.keys").toInt() >= 1; }, 10000));
    ASSERT_TRUE(form.isVisible());
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_TRUE(PumpUntil([&] { return !form.isVisible(); }, 10000)) << (in_field ? "in its field" : "in the page");
    EXPECT_FALSE(form.isVisible());
  }
}

}  // namespace
}  // namespace tp
