// What a real page hands over that no book, register or screen holds: a
// report's amounts and their sums, a payment's and a receipt's amounts, a
// size or place of the payment window, a text of controls for the log.
// Each is refused or held where it enters; the program goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "hang_guard.h"
#include "loop_watch.h"
#include "page_eval.h"
#include "page_sql/page_budget.h"
#include "payment_window.h"
#include "peak_memory.h"
#include "report/data_module.h"
#include "temp_dir.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/payment_browser_form.h"
#include "ui_qt/report_preview.h"
#include "web/payment_page.h"
#include "web_fixture.h"

namespace tp {
namespace {

// Amounts go as JSON number texts, so that no script number rounds them.
const char kAmountsPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
window.report = function(type, amounts, values) {
  var records = amounts.map(function(a, i) { return '{"name":"r' + i + '","amount":' + a + '}'; }).join(',');
  return String(cef.create_report('{"ReportName":"PageReport","Values":' + (values || '{}') +
    ',"DataSets":[{"name":"items","fields":[{"name":"name"},{"name":"amount","type":"' + type +
    '"}],"records":[' + records + ']}]}'));
};
window.save = function(amount) {
  return String(cef.save_pay('[{"params":{"id":"p1","receipt":"r1","service":7,"acc":"9001","amount_pl":' +
    amount + ',"amount_kl":' + amount + '},"receipt":{"check_param":{}}}]'));
};
window.print = function(price) {
  return String(cef.print_non_fiscal_receipt('{"text":"x","add_pay":[{"name":"item","price":' + price + '}]}'));
};
window.position = function(text) { return String(cef.set_form_position(text)); };
window.template = function(position) {
  return String(cef.sync_update_db("UPDATE srv_tmpl SET service_template_json = '{\"position\":" + position +
    "}' WHERE id = 7", "services_tmpl.db"));
};
window.logNuls = function(n) { return String(cef.log('\u0000'.repeat(n))); };
window.ready = 1;
</script></body></html>)JS";

struct TAmountsDesk : test::TPageSite {
  TAmountsDesk() : TPageSite("amounts.html", kAmountsPage) {
    std::filesystem::create_directories(GlobalVars().DatabasePath);
    std::filesystem::create_directories(GlobalVars().ReportsPath);
    std::filesystem::copy_file(std::string(INSTALL_SITE_DIR) + "/../Data/Reports/PageReport.html",
                               GlobalVars().ReportsPath + "PageReport.html");
  }
  std::string Log() { return test::LogText(TLog::GetInstance().LogName()); }
};

// Runs the main loop until no page's report is being laid out.
void AmountsLaidOut() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (DModule().PageReportBusy() && std::chrono::steady_clock::now() < limit) QTest::qWait(20);
  QApplication::processEvents();
}


class PageAmounts : public ::testing::Test {
 protected:
  void SetUp() override {
    DModule().SetViewer(&ReportViewer());
    form = std::make_unique<TPaymentBrowserForm>(queue, nullptr, &profile);
    ASSERT_TRUE(ShowPaymentPage(*form));
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<TReportPreviewForm*>(w)) w->close();
    if (QMessageBox* box = ReportViewer().Notice()) box->close();
    if (form) form->reject();
    form.reset();
    AmountsLaidOut();
    DModule().SetViewer(nullptr);
  }
  QWebEnginePage& Page() { return *form->Browser()->page(); }
  std::string Call(const QString& js) { return Eval(Page(), js, 60000).toString().toStdString(); }
  // What the payment window's line tells; "" when nothing. A page's refused
  // report opens no window of its own.
  std::string AmountsNotice() const {
    int windows = 0;
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == "PageReportNotice" && w->isVisible()) ++windows;
    EXPECT_EQ(windows, 0);
    const QLabel* line = form ? form->PageNotice() : nullptr;
    return line && line->isVisible() ? line->text().toStdString() : std::string();
  }
  void ClearNotice() {
    if (QLabel* line = form ? form->PageNotice() : nullptr) {
      line->clear();
      line->hide();
    }
  }

  TAmountsDesk desk;
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  std::unique_ptr<TPaymentBrowserForm> form;
};

// A report of one int row of 10^15 (170 bytes), or of two amounts each
// valid whose sum is not, used to end the program on the layout thread
// (std::terminate). Now every such report is refused in its call with the
// cashier's notice in the payment window's line, whatever the sign; one
// within the books is laid out
// with its total, and the program goes on to show the next.
TEST_F(PageAmounts, AReportPastWhatTheBooksHoldIsRefusedAndTheProgramGoesOn) {
  test::THangGuard guard("reports past the books", std::chrono::seconds(300));
  const std::string past_books = QString::fromUtf8(kPageReportAmountsText).replace("\r\n", "\n").toStdString();
  const struct {
    const char* what;
    const char* type;
    const char* amounts;  // a script array of number texts
    const char* values;
    const char* total;  // nullptr: refused
  } kCases[] = {
      {"one int row of 10^15", "int", "['1000000000000000']", nullptr, nullptr},
      {"two float rows of 9*10^14", "float", "['900000000000000','900000000000000']", nullptr, nullptr},
      {"int64 max", "int", "['9223372036854775807']", nullptr, nullptr},
      {"int64 min", "int", "['-9223372036854775808']", nullptr, nullptr},
      {"int64 max and 1", "int", "['9223372036854775807','1']", nullptr, nullptr},
      {"-10^15", "float", "['-1000000000000000']", nullptr, nullptr},
      {"9*10^14 and its negative", "float", "['900000000000000','-900000000000000']", nullptr, nullptr},
      {"a variable of 10^15", "float", "['1']", R"({"total":{"type":"float","val":1e15}})", nullptr},
      {"negative amounts within", "float", "['-150.5','100']", nullptr, "-50.5"},
      {"the books' largest whole amount", "int", "['922337203685477']", nullptr, "922337203685477"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string answer =
        Call(QString("report('%1', %2, %3)").arg(c.type, c.amounts, c.values ? QString("'%1'").arg(c.values) : "null"));
    AmountsLaidOut();
    std::printf("[ figures  ] create_report of %s: %s, notice \"%s\"\n", c.what, answer.c_str(),
                AmountsNotice().substr(0, 40).c_str());
    if (!c.total) {
      EXPECT_EQ(answer, "false");
      EXPECT_EQ(AmountsNotice(), past_books);
      ClearNotice();
      continue;
    }
    EXPECT_EQ(answer, "true");
    EXPECT_EQ(AmountsNotice(), "");
    EXPECT_NE(DModule().LastReport().Html.find(std::string(">") + c.total + "</td></tr>\n</table>"), std::string::npos);
  }
  FlushPageLogs();
  EXPECT_NE(desk.Log().find("Отчет страницы отклонен: the column 'amount' of the dataset 'items' sums past what"),
            std::string::npos);
}

// save_pay of amounts no register takes (900,000,000,000,000.00 is a valid
// amount; the int64 limits; a sale below 0) is refused as any bad payment:
// false, nothing queued, the window closed; the register's largest is
// queued. A receipt's item past it is not printed.
TEST_F(PageAmounts, PaymentsAndReceiptsPastARegisterAreRefused) {
  test::THangGuard guard("payments past a register", std::chrono::seconds(300));
  const struct {
    const char* amount;
    bool saved;
  } kPays[] = {
      {"900000000000000.00", false},   {"1e15", false}, {"9223372036854775807", false},
      {"-9223372036854775808", false}, {"-10", false},  {"9999999999.99", true},
  };
  for (const auto& c : kPays) {
    SCOPED_TRACE(c.amount);
    queue.Clear();
    if (!form->isVisible()) {
      ASSERT_TRUE(ShowPaymentPage(*form));
    }
    // The window closes as the page gets its answer: read in the call's description.
    std::string described;
    form->CefProcessor().OnGetSiteCommand = [&](const std::string& call) {
      if (call.rfind("function: \"save_pay\"", 0) == 0) described = call;
    };
    (void)Call(QString("save('%1')").arg(c.amount));
    EXPECT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
    EXPECT_NE(described.find(c.saved ? "return value: \"true\"" : "return value: \"false\""), std::string::npos)
        << described;
    ASSERT_EQ(queue.Size(), c.saved ? 1u : 0u);
    // The queue's totals read: no exception on the view's refresh.
    EXPECT_NO_THROW((void)queue.GetQueueTotals());
  }
  EXPECT_EQ(queue.Row(0).amount_pl.ToString(2), "9999999999.99");

  ASSERT_TRUE(ShowPaymentPage(*form));
  std::vector<std::string> printed;
  form->Page().PrintReceiptOnRegister = [&](const nlohmann::json& r) {
    printed.push_back(r.dump());
    return true;
  };
  EXPECT_EQ(Call("print('900000000000000')"), "false");
  EXPECT_EQ(Call("print('-5')"), "false");
  EXPECT_EQ(Call("print('150.5')"), "true");
  EXPECT_EQ(printed.size(), 1u);
  FlushPageLogs();
  EXPECT_NE(desk.Log().find("Платёж не добавлен в очередь: элемент 0: сумма amount_pl вне пределов регистратора"),
            std::string::npos);
  EXPECT_NE(desk.Log().find("параметры чека отклонены: сумма price вне пределов регистратора"), std::string::npos);
}

// A text of NUL characters used to write a line four times the cut (each
// escaped as \x00): the cut counts the bytes the line writes.
TEST_F(PageAmounts, APagesLogTextIsCutByWhatTheLineWrites) {
  EXPECT_EQ(Call("logNuls(100000)"), "true");
  const std::string js = test::LogText("JS");
  const std::size_t at = js.find("[JS] \\x00");
  ASSERT_NE(at, std::string::npos);
  const std::size_t line = js.find("\r\n", at) - at;
  std::printf("[ figures  ] cef.log of 100000 NULs: a line of %zu bytes\n", line);
  EXPECT_LE(line, kPageLogTextBytes + 100);
  EXPECT_GT(line, kPageLogTextBytes - 100);
}

}  // namespace

// Whatever size or place the page asks for, the payment window stays on
// its screen's work area: 20000 x 20000 held the loop 42 s and grew the
// program by 9.5 GB on a 1280 x 800 screen, 100000 and 2^31 - 1 a side
// ended it (SIGSEGV), ±100000 put it off the screen. Under Xvfb too
// (ui_web_browser_tests_x11).
TEST(CefBrowser, PaymentWindowStaysOnTheScreenWhateverThePageAsks) {
  test::THangGuard guard("the window's place", std::chrono::seconds(300));
  TAmountsDesk desk;
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form(queue, nullptr, &profile);
  ASSERT_TRUE(ShowPaymentPage(form));
  QWebEnginePage& page = *form.Browser()->page();
  const QRect area = form.screen()->availableGeometry();
  TLoopWatch watch;
  const char* const kAsks[] = {
      R"({"client_width":640,"client_height":480})",
      R"({"left":0,"top":0,"width":20000,"height":20000})",
      R"({"width":100000,"height":100000})",
      R"({"width":2147483647,"height":2147483647})",
      R"({"client_width":2147483648,"client_height":2147483648})",
      R"({"left":-100000,"top":-100000})",
      R"({"left":100000,"top":100000})",
      R"({"left":10,"top":10,"width":1,"height":1})",
  };
  for (const char* ask : kAsks) {
    SCOPED_TRACE(ask);
    const test::TPeakMemory peak;
    watch.Restart();
    const std::string answer = Eval(page, QString("position('%1')").arg(ask), 120000).toString().toStdString();
    // The window's paint at its new size, as the cashier would see it.
    QTest::qWait(500);
    const double held = watch.LongestSeconds();
    const QRect at = form.frameGeometry();
    std::printf(
        "[ figures  ] set_form_position %s: %s, window %dx%d at %d,%d in %dx%d at %d,%d, loop held %.3f s, "
        "peak memory %+.1f MB%s\n",
        ask, answer.c_str(), at.width(), at.height(), at.x(), at.y(), area.width(), area.height(), area.x(), area.y(),
        held, peak.Grown() / 1e6, peak.Measured() ? "" : " (not measured)");
    EXPECT_EQ(answer, "true");
    EXPECT_TRUE(area.contains(at)) << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
    EXPECT_GE(at.width(), std::min(kPaymentFormMinWidth, area.width()));
    EXPECT_GE(at.height(), std::min(kPaymentFormMinHeight, area.height()));
    // Bounds only a window past the screen comes near, a loaded machine beside.
    EXPECT_LT(held, 10.0);
    if (peak.Measured()) {
      EXPECT_LT(peak.Grown(), 300'000'000);
    }
  }
  // A sane size on a screen that holds it is taken as asked.
  EXPECT_EQ(Eval(page, R"(position('{"left":20,"top":30,"client_width":400,"client_height":300}'))").toString(),
            "true");
  for (int i = 0; i < 500 && form.geometry().size() != QSize(400, 300); ++i) QTest::qWait(20);
  EXPECT_EQ(form.geometry().size(), QSize(400, 300));
  form.reject();
}

// The service's template is a page's to write (sync_update_db of
// "services_tmpl.db") and places the window every time the service opens:
// sizes of -100000 showed it 1 x 1 px far off the screen, a width of 0 a
// window of no width, for good. Whatever the template says the window
// shows within the work area; a sane one is taken as the showing places it.
TEST(CefBrowser, PaymentWindowStaysOnTheScreenWhateverTheTemplateSays) {
  test::THangGuard guard("the template's place", std::chrono::seconds(300));
  TAmountsDesk desk;
  {
    TGConnection c;
    c.SetDatabase(GlobalVars().ServicesTmplDB);
    c.Connect();
    c.ExecSQL(
        "CREATE TABLE srv_tmpl (id INTEGER PRIMARY KEY, service_template_json TEXT, requisites_json TEXT);"
        "INSERT INTO srv_tmpl VALUES (7, '', '');");
  }
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form(queue, nullptr, &profile);
  ASSERT_TRUE(ShowPaymentPage(form));
  const QRect area = form.screen()->availableGeometry();
  const int w = area.width() / 2, h = area.height() / 2;
  const struct {
    std::string position;
    bool sane;
  } kTemplates[] = {
      {R"({"width":-100000,"height":-100000})", false},
      {R"({"width":0})", false},
      {R"({"client_width":2147483647,"client_height":-2147483648})", false},
      {"{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}", true},
  };
  for (const auto& t : kTemplates) {
    SCOPED_TRACE(t.position);
    ASSERT_TRUE(form.isVisible());
    ASSERT_EQ(Eval(*form.Browser()->page(), QString("template('%1')").arg(QString::fromStdString(t.position)))
                  .toString()
                  .toStdString(),
              "true");
    form.reject();
    ASSERT_TRUE(PumpUntil([&] { return !form.isVisible(); }));
    ASSERT_TRUE(ShowPaymentPage(form));
    const QRect at = form.frameGeometry();
    std::printf("[ figures  ] a template of %s: window %dx%d at %d,%d in %dx%d at %d,%d\n", t.position.c_str(),
                at.width(), at.height(), at.x(), at.y(), area.width(), area.height(), area.x(), area.y());
    EXPECT_TRUE(area.contains(at)) << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
    EXPECT_GE(at.width(), std::min(kPaymentFormMinWidth, area.width()));
    EXPECT_GE(at.height(), std::min(kPaymentFormMinHeight, area.height()));
    if (t.sane) {
      EXPECT_EQ(at.size(), QSize(w, h));
      EXPECT_EQ(at.topLeft(), QPoint(area.x() + area.width() / 2 - w / 2, area.y() + area.height() / 2 - h / 2));
    }
  }
  form.reject();
}

}  // namespace tp
