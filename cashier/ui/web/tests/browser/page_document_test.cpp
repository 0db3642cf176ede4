// A document the payment window shows is one page load whatever it does:
// navigations that leave it shown (a download, a fragment, a load stopped,
// a navigation refused) give it no second quarter of the day's page lines
// and no second share of the background statements' queue; the error page
// of a failed load reaches no native; a document made anew (a reload) is a
// page of its own. A page's print is refused for its own lines spent,
// counted also once the day's are spent by other pages, not for the day's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "hang_guard.h"
#include "page_eval.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "payment_window.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/payment_browser_form.h"
#include "web_fixture.h"

namespace tp {
namespace {

const char kDocumentPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
window.marker = Math.random();
// `n` lines of 4000 bytes to the log "JS".
window.spend = function(n) { for (var i = 0; i < n; i++) cef.log("L".repeat(4000)); return 1; };
// Background statements until one is refused: how many were taken.
window.flood = function() {
  var n = 0;
  while (n < 100 && cef.async_update_db("INSERT INTO t VALUES ('x')", "pages.db")) n++;
  return n;
};
window.print = function() { return String(cef.print_non_fiscal_receipt('{"text":"x"}')); };
// Prints of a text of `size` characters until one is refused: how many
// were taken (`n` at most).
window.printOn = function(n, size) {
  var t = JSON.stringify({text: "x".repeat(size)});
  for (var i = 0; i < n; i++) if (cef.print_non_fiscal_receipt(t) !== true) return i;
  return n;
};
window.ready = 1;
</script></body></html>)JS";

// The day's page lines of this desk: a quarter is 256 KiB.
constexpr std::int64_t kDayLines = std::int64_t{1} << 20;

std::int64_t JsLogBytes() {
  std::int64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(GlobalVars().LogPath, ec))
    if (e.path().filename() == "JS.log") n += static_cast<std::int64_t>(e.file_size(ec));
  return n;
}

struct TDocumentDesk : test::TPageSite {
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form{queue, nullptr, &profile};
  int downloads = 0;
  // What each print found: whether its page had lines left.
  std::vector<bool> prints;

  TDocumentDesk() : TPageSite("doc.html", kDocumentPage) {
    std::ofstream(site + "blob.bin") << "not a page";
    std::ofstream(site + "other.html") << "<html><body>other</body></html>";
    TPageBudgetSettings budget;
    budget.log_bytes = kDayLines;
    budget.today = [] { return 20300102; };
    SetPageBudgetSettings(budget);
    ForgetPageBudgets();
    std::filesystem::create_directories(GlobalVars().DatabasePath);
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + "pages.db");
    c.Connect();
    c.ExecSQL("CREATE TABLE t (v TEXT);");
    // The statements stay queued: the page's share is what is counted.
    PausePageWrites(GlobalVars().DatabasePath + "pages.db");
    QObject::connect(&profile, &QWebEngineProfile::downloadRequested, &profile,
                     [this](QWebEngineDownloadRequest*) { ++downloads; });
    form.Page().PrintRetryAfter = std::chrono::milliseconds(0);
    form.Page().PrintReceiptOnRegister = [this](const nlohmann::json&) {
      prints.push_back(PageLinesLeft());
      return prints.back();
    };
  }
  ~TDocumentDesk() {
    form.reject();
    ResumePageWrites(GlobalVars().DatabasePath + "pages.db");
    TAsyncUpdateSQL::StopAll();
    SetPageBudgetSettings(TPageBudgetSettings{});
    ForgetPageBudgets();
  }
  QWebEnginePage& Page() { return *form.Browser()->page(); }
  QVariant Run(const QString& js) { return Eval(Page(), js, 60000); }
  // Lines of the page, and how much of them reached the log.
  std::int64_t Spend(int lines) {
    const std::int64_t before = JsLogBytes();
    Run(QString("spend(%1)").arg(lines));
    return JsLogBytes() - before;
  }
  // Reloads the page: a new document.
  bool Reload() {
    Run("window.ready = 0");
    Page().triggerAction(QWebEnginePage::Reload);
    return WaitPageReady(Page(), "window.ready === 1", 60000);
  }
};

TEST(PageDocument, ADocumentIsOnePageLoadWhateverItsNavigations) {
  TDocumentDesk desk;
  test::THangGuard guard("one document's navigations", std::chrono::seconds(300));
  ASSERT_TRUE(ShowPaymentPage(desk.form));
  const double marker = desk.Run("window.marker").toDouble();

  // The document's share and quarter, spent.
  EXPECT_EQ(desk.Run("flood()").toInt(), static_cast<int>(TAsyncUpdateSQL::kQueueLimit));
  const std::int64_t first = desk.Spend(100);
  EXPECT_GT(first, kDayLines / 4 * 9 / 10);
  EXPECT_LE(first, kDayLines / 4);
  EXPECT_EQ(desk.Spend(5), 0);
  EXPECT_EQ(desk.Run("print()").toString().toStdString(), "false");

  const struct {
    const char* what;
    const char* js;
  } kNavigations[] = {
      {"a download", "location.href = 'blob.bin'; 1"},
      {"a fragment", "location.href = '#part'; 1"},
      {"a load stopped", "location.href = 'other.html'; window.stop(); 1"},
      // A place off the site: the navigation is refused.
      {"a navigation refused", "location.href = 'https://example.com/'; 1"},
      {"a second download", "location.href = 'blob.bin?again'; 1"},
      // The page cannot say for the program that a document was made.
      {"a made-up document key",
       "var x = new XMLHttpRequest(); x.open('GET', '/__cef__/__doc__?k=00112233445566778899aabbccddeeff', false); "
       "x.send(); 1"},
      {"its own document's key again",
       "var e = performance.getEntriesByType('resource').filter(function(r) { return r.name.indexOf('__doc__') >= 0; });"
       "for (var i = 0; i < e.length; i++) { var x = new XMLHttpRequest(); x.open('GET', e[i].name, false); x.send(); }"
       "1"},
  };
  int taken_after = 0;
  std::int64_t written_after = 0;
  for (const auto& n : kNavigations) {
    const int downloads = desk.downloads;
    desk.Run(n.js);
    if (std::string(n.what).find("download") != std::string::npos)
      ASSERT_TRUE(PumpUntil([&] { return desk.downloads > downloads; }, 60000)) << n.what;
    else
      PumpUntil([] { return false; }, 500);
    ASSERT_EQ(desk.Run("window.marker").toDouble(), marker) << n.what << ": not the same document";
    const int taken = desk.Run("flood()").toInt();
    const std::int64_t written = desk.Spend(20);
    taken_after += taken;
    written_after += written;
    EXPECT_EQ(taken, 0) << n.what;
    EXPECT_EQ(written, 0) << n.what;
    EXPECT_EQ(desk.Run("print()").toString().toStdString(), "false") << n.what;
  }
  std::printf(
      "[ figures  ] one document, after %zu navigations that left it shown: %d more statements taken, %lld more "
      "bytes of its lines written\n",
      std::size(kNavigations), taken_after, static_cast<long long>(written_after));

  // A page the site does not have: the load fails, and the engine shows its
  // error page in place of the document. That page reaches no native: it
  // takes no statement and writes no line, so no page load is made of it.
  const QUrl home = desk.Page().url();
  desk.Run("location.href = 'missing.html'; 1");
  ASSERT_TRUE(PumpUntil([&] { return desk.Run("typeof window.marker").toString() == "undefined"; }, 60000));
  const std::int64_t js_before = JsLogBytes();
  const std::string reached =
      desk.Run("(function() { try { return String(cef.async_update_db(\"INSERT INTO t VALUES ('e')\", 'pages.db')) + "
               "String(cef.log('e')); } catch (e) { return 'no cef'; } })()")
          .toString()
          .toStdString();
  std::printf("[ figures  ] the error page of a failed load: its calls answered [%s]\n", reached.c_str());
  EXPECT_EQ(reached.find("true"), std::string::npos) << reached;
  EXPECT_EQ(JsLogBytes(), js_before);
  // Back at the site: a document made anew.
  desk.Page().load(home);
  ASSERT_TRUE(WaitPageReady(desk.Page(), "window.ready === 1", 60000));
  EXPECT_NE(desk.Run("window.marker").toDouble(), marker);

  // A document made anew is a page of its own: its share, its quarter, its
  // prints. Four of them spend the day's lines; the fifth gets no line
  // written, and still prints.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(desk.Reload()) << i;
    EXPECT_NE(desk.Run("window.marker").toDouble(), marker);
    EXPECT_EQ(desk.Run("print()").toString().toStdString(), "true") << i;
    EXPECT_EQ(desk.Run("flood()").toInt(), static_cast<int>(TAsyncUpdateSQL::kQueueLimit)) << i;
    EXPECT_GT(desk.Spend(100), kDayLines / 4 * 9 / 10) << i;
  }
  ASSERT_TRUE(desk.Reload());
  EXPECT_EQ(desk.Spend(5), 0);
  EXPECT_EQ(desk.Run("print()").toString().toStdString(), "true");
  ASSERT_FALSE(desk.prints.empty());
  EXPECT_TRUE(desk.prints.back());

  // Printing on with the day's lines spent: each call's line is dropped and
  // counted in the document's quarter, so its prints are refused once they
  // would have spent it (a call's line, cut by the log, is some 3.5 KiB),
  // and not before; the next document's print is taken.
  const int taken = desk.Run("printOn(1000, 4000)").toInt();
  std::printf("[ figures  ] a document printing on past the day's lines: %d prints taken, then refused\n", taken);
  EXPECT_GT(taken, static_cast<int>(kDayLines / 4 / 8192));
  EXPECT_LT(taken, static_cast<int>(kDayLines / 4 / 2048));
  EXPECT_EQ(desk.Run("print()").toString().toStdString(), "false");
  ASSERT_TRUE(desk.Reload());
  EXPECT_EQ(desk.Run("print()").toString().toStdString(), "true");
}

}  // namespace
}  // namespace tp
