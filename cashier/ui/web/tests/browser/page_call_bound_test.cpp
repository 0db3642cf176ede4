// How large a native call of a real page the transport takes: each native
// up to the largest call it can use; a larger one is refused as its pieces
// arrive, without holding the program's main thread or its memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "hang_guard.h"
#include "key_fixture.h"
#include "loop_watch.h"
#include "page_eval.h"
#include "page_sql/page_calls.h"
#include "payment_window.h"
#include "peak_memory.h"
#include "sanitized.h"
#include "temp_dir.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/payment_browser_form.h"
#include "web/cef_call_chunks.h"
#include "web/cef_processor.h"
#include "web/cef_transport.h"
#include "web_fixture.h"

namespace tp {
namespace {

// The page's calls: each native's main argument of `bytes` UTF-8 bytes of
// the character `ch` (a base64 text for iconv); a short summary of the
// answer. "soft_version" is called as a page may call any native, with an
// argument.
const char kCallsPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
function fill(ch, bytes) { return ch.repeat(Math.max(0, Math.floor(bytes / (ch.charCodeAt(0) < 0x80 ? 1 : 2)))); }
function answer(v) {
  if (typeof v !== "string") return String(v);
  try { var r = JSON.parse(v); if (r.info) return r.info.error ? "error: " + r.info.msg : "rows: " + r.records[0].n; }
  catch (e) {}
  return "text: " + v.length;
}
window.call = function(name, bytes, ch) {
  var v, insert = "INSERT INTO t VALUES ('" + fill(ch, bytes - 25) + "')";
  if (name === "sync_update_db") v = cef.sync_update_db(insert, "pages.db");
  else if (name === "async_update_db") v = cef.async_update_db(insert, "pages.db");
  else if (name === "select_from_db_name")
    v = cef.select_from_db_name("SELECT length('" + fill(ch, bytes - 22) + "') AS n", "pages.db");
  else if (name === "iconv") v = cef.iconv("QUJD".repeat(bytes >> 2), "65001", true);
  else if (name === "UMarshCardMessage") v = cef.UMarsh.cardMessage(fill(ch, bytes));
  else if (name === "soft_version") v = window.__tillpostNative(name, [fill(ch, bytes)]);
  else v = cef[name](fill(ch, bytes));
  return answer(v);
};
// The argument text `text` sent straight in pieces, as a page may send any;
// the program's answer.
window.raw = function(name, text) {
  var id = 'raw-' + (++window.rawCalls), k = 0, x;
  for (var at = 0; at < text.length; at += 65536, k++) {
    x = new XMLHttpRequest();
    x.open('GET', '/__cef__/__piece__?c=' + id + '&f=' + name + '&i=' + k + '&d=' +
           encodeURIComponent(text.substring(at, at + 65536)), false);
    x.send();
    if (JSON.parse(x.responseText).t !== 'u') return 'piece ' + k + ' refused';
  }
  x = new XMLHttpRequest();
  x.open('GET', '/__cef__/' + name + '?n=1&c=' + id + '&k=' + k, false);
  x.send();
  return x.responseText;
};
window.rawCalls = 0;
// The piece requests the page has sent.
window.pieces = 0;
var open = XMLHttpRequest.prototype.open;
XMLHttpRequest.prototype.open = function(method, url) {
  if (String(url).indexOf('__piece__') >= 0) window.pieces++;
  return open.apply(this, arguments);
};
window.ready = 1;
</script></body></html>)JS";

// An installation whose database folder holds "pages.db" with the table t,
// and a site folder with the page.
struct TCallDesk : test::TPageSite {
  TCallDesk() : TPageSite("calls.html", kCallsPage) {
    std::filesystem::create_directories(GlobalVars().DatabasePath);
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + "pages.db");
    c.Connect();
    c.ExecSQL("CREATE TABLE t (v TEXT);");
  }
  std::int64_t Rows() {
    TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
    return db.Select("SELECT count(*) FROM t") ? db.Query().Fields(0).AsInteger() : -1;
  }
  std::string Log() { return test::LogText(TLog::GetInstance().LogName()); }
};

// A page of the payment window calls natives with 60 MiB of arguments: each
// call is refused at the piece that passes its bound, the page's script
// sends no more pieces, and the program's peak memory grows little. How long
// the main thread was held is printed.
TEST(PageCallBound, AHugeCallOfARealPageIsRefusedWithoutHoldingTheLoopOrTheMemory) {
  TCallDesk desk;
  test::THangGuard guard("a page's huge call", std::chrono::seconds(300));
  QWebEngineProfile profile;
  TPaymentQueue queue(CashierVars());
  TPaymentBrowserForm form(queue, nullptr, &profile);
  ASSERT_TRUE(ShowPaymentPage(form));
  QWebEnginePage& page = *form.Browser()->page();

  TLoopWatch watch;
  for (const char* name : {"async_update_db", "log", "save_pay"}) {
    const test::TPeakMemory peak;
    const bool measured = peak.ResetWorked();
    const std::int64_t before = peak.Before();
    const std::int64_t pieces = Eval(page, "window.pieces", 60000).toLongLong();
    watch.Restart();
    const std::string answer =
        Eval(page, QString("call('%1', %2, 'x')").arg(name).arg(60 << 20), 60000).toString().toStdString();
    const double held = watch.LongestSeconds();
    const std::int64_t grown = peak.Grown();
    const std::int64_t sent = Eval(page, "window.pieces", 60000).toLongLong() - pieces;
    std::printf(
        "[ figures  ] %s of 60 MiB: main thread held %.3f s at most, %lld pieces sent, peak memory %+.1f MB "
        "(%.1f -> %.1f)%s\n",
        name, held, static_cast<long long>(sent), grown / 1e6, before / 1e6, (before + grown) / 1e6,
        measured ? "" : ", not measured: /proc/self/clear_refs refused");
    EXPECT_EQ(answer, "false") << name;
    // Sent whole, 960 pieces; the script stops at the one refused.
    EXPECT_GT(sent, 0) << name;
    EXPECT_LE(static_cast<std::size_t>(sent), CefCallBound(name) / kCefArgPiece + 2) << name;
    // Gathered, joined and read, such a call took some 300 MB (and held the
    // loop 3 to 4 s); refused as it comes, a few MB.
    if (peak.Measured()) {
      EXPECT_LT(grown, 100'000'000) << name;
    }
    EXPECT_NE(desk.Log().find("Вызов [" + std::string(name) + "] отклонен"), std::string::npos) << name;
  }
  // The page goes on: an ordinary call after it lands, and the window is open.
  EXPECT_EQ(Eval(page, "String(cef.sync_update_db(\"INSERT INTO t VALUES ('after')\", 'pages.db'))", 60000)
                .toString()
                .toStdString(),
            "true");
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(desk.Rows(), 1);
  EXPECT_TRUE(form.isVisible());
  form.reject();
}

// A reader that answers every message with its size.
class TSizeReader : public ICefCardReader {
 public:
  std::string processMessage(const std::string& message) override { return std::to_string(message.size()); }
  void sbskComPort(int) override {}
  void smReaderName(const std::string&) override {}
};

// An ordinary call of each bounded native arrives; the largest each tier of
// natives can use arrives whole, its text in the escaping that makes it
// longest on its way where the native takes any; a call past the native's
// bound gets false and reaches nothing.
TEST(PageCallBound, OrdinaryAndLargestCallsArriveAndALargerOneIsRefused) {
  TCallDesk desk;
  test::THangGuard guard("the natives' largest calls", std::chrono::seconds(600));
  TCefProcessor cef([] { return std::make_unique<TSizeReader>(); });
  cef.SitePath = desk.site;
  std::size_t reached = 0, last = 0;
  const auto document = [&](const std::string& text) {
    ++reached;
    last = text.size();
    return true;
  };
  cef.OnSavePay = cef.OnPrintNonFiscalReceipt = cef.OnCreateReport = document;
  cef.OnHTTPRequest = [&](const std::string& text) {
    document(text);
    return std::string("{}");
  };
  cef.OnSelectFromDBName = [](const std::string& sql, const std::string& db) { return SelectToJSON(sql, db); };
  QWebEngineProfile profile;
  TCefSchemeHandler handler(cef, desk.site);
  InstallCefBridge(&profile, &handler);
  QWebEnginePage page(&profile);
  page.load(CefSiteUrl(desk.site, desk.site + "calls.html", ""));
  ASSERT_TRUE(WaitPageReady(page, "window.ready === 1", 60000));

  const std::size_t kMiB = std::size_t{1} << 20;
  const struct {
    const char* name;
    std::string ordinary;  // its answer to a call of 1 KiB
    std::size_t largest;   // the largest argument its tier uses (0: as another native of the tier)
    const char* ch;
    std::string answer;  // its answer to that
  } kCases[] = {
      {"sync_update_db", "true", kPageStatementLimit, "\\n", "true"},
      {"async_update_db", "true", 0, "", ""},
      {"select_from_db_name", "rows: 1002", 0, "", ""},
      {"log", "true", kMiB, "\\n", "true"},
      {"UMarshCardMessage", "text: 4", 0, "", ""},
      {"iconv", "text: 768", 0, "", ""},
      {"save_pay", "true", 4 * kMiB, "\\u0436", "true"},
      {"print_non_fiscal_receipt", "true", 0, "", ""},
      {"create_report", "true", kPageResultLimit, "\\\"", "true"},
      {"http_request", "text: 2", 0, "", ""},
      {"soft_version", "text: 7", std::size_t{64} << 10, "\\\"", "text: 7"},
  };
  TLoopWatch watch;
  for (const auto& c : kCases) {
    const auto run = [&](std::size_t bytes, const char* ch) {
      return Eval(page, QString("call('%1', %2, '%3')").arg(c.name).arg(bytes).arg(ch), 300000)
          .toString()
          .toStdString();
    };
    const std::string refused = "Вызов [" + std::string(c.name) + "] отклонен";
    reached = last = 0;
    EXPECT_EQ(run(1024, "x"), c.ordinary) << c.name;
    if (!c.largest) continue;
    reached = last = 0;
    const test::TPeakMemory peak;
    const bool measured = peak.ResetWorked();
    watch.Restart();
    EXPECT_EQ(run(c.largest, c.ch), c.answer) << c.name;
    const std::int64_t grown = peak.Grown();
    if (std::string(c.name) == "save_pay" || std::string(c.name) == "create_report") {
      EXPECT_EQ(reached, 1u);
      EXPECT_EQ(last, c.largest);
    }
    std::printf("[ figures  ] %s of %zu bytes: main thread held %.3f s at most, peak memory %+.1f MB%s\n", c.name,
                c.largest, watch.LongestSeconds(), grown / 1e6, measured ? "" : " (not measured)");
    EXPECT_EQ(desk.Log().find(refused), std::string::npos) << c.name;
    const std::size_t documents = reached;
    EXPECT_EQ(run(CefCallBound(c.name) + 1, "x"), "false") << c.name;
    EXPECT_EQ(reached, documents) << c.name;
    EXPECT_NE(desk.Log().find(refused), std::string::npos) << c.name;
  }
  // The ordinary writes and the largest statement landed whole, nothing of the larger one.
  TAsyncUpdateSQL::JoinAll();
  TSQLiteDB db(GlobalVars().DatabasePath + "pages.db");
  ASSERT_TRUE(db.Select("SELECT count(*), max(length(v)) FROM t"));
  EXPECT_EQ(db.Query().Fields(0).AsInteger(), 3);
  EXPECT_EQ(db.Query().Fields(1).AsInteger(), static_cast<std::int64_t>(kPageStatementLimit - 25));
  UninstallCefBridge(&profile, &handler);
}

// Calls within the byte bound that would swell or take long when read:
// millions of arguments, one of 300000 members, the script's list with a
// member more or its member name escaped. Each is refused without taking
// memory, reaches no native, and writes no long line; the page's next
// ordinary call is written as usual.
TEST(PageCallBound, ACallThatWouldSwellWhenReadIsRefusedOrReadSmall) {
  TCallDesk desk;
  test::THangGuard guard("calls that swell when read", std::chrono::seconds(300));
  TCefProcessor cef([] { return std::make_unique<TSizeReader>(); });
  cef.SitePath = desk.site;
  std::size_t reached = 0;
  cef.OnSavePay = [&](const std::string&) {
    ++reached;
    return true;
  };
  QWebEngineProfile profile;
  TCefSchemeHandler handler(cef, desk.site);
  InstallCefBridge(&profile, &handler);
  QWebEnginePage page(&profile);
  page.load(CefSiteUrl(desk.site, desk.site + "calls.html", ""));
  ASSERT_TRUE(WaitPageReady(page, "window.ready === 1", 60000));

  const std::size_t bound = CefCallBound("save_pay");
  const struct {
    const char* what;
    QString text;  // a script of the argument text
    const char* answer;
    std::size_t reached;
  } kCases[] = {
      {"two million numbers", QString("'[' + '0,'.repeat(%1) + '0]'").arg(bound / 2 - 2), R"({"t":"b","v":false})", 0},
      {"a million empty objects", QString("'[' + '{},'.repeat(%1) + '{}]'").arg(bound / 3 - 2),
       R"({"t":"b","v":false})", 0},
      {"one argument of 300000 members",
       "(function() { var m = []; for (var i = 0; i < 300000; i++) m.push('\"k' + i + '\":0');"
       " return '[{' + m.join(',') + '}]'; })()",
       R"({"t":"b","v":false})", 0},
      // The script's own shape but for one thing: not read a character at a
      // time past a small call's size.
      {"the script's list with a member more",
       QString("'[{\"s\":\"' + 'x'.repeat(%1) + '\",\"b\":true,\"z\":1}]'").arg(bound - 100),
       R"({"t":"b","v":false})", 0},
      {"the script's list with its member name escaped",
       QString("'[{\"\\\\u0073\":\"' + 'x'.repeat(%1) + '\"}]'").arg(bound - 100), R"({"t":"b","v":false})", 0},
  };
  TLoopWatch watch;
  for (const auto& c : kCases) {
    const test::TPeakMemory peak;
    const bool measured = peak.ResetWorked();
    ASSERT_TRUE(Eval(page, "window.text = " + c.text + "; window.text.length", 60000).toLongLong() > 0) << c.what;
    ASSERT_LE(Eval(page, "window.text.length", 60000).toULongLong(), bound) << c.what;
    reached = 0;
    watch.Restart();
    EXPECT_EQ(Eval(page, "raw('save_pay', window.text)", 60000).toString().toStdString(), c.answer) << c.what;
    const double held = watch.LongestSeconds();
    const std::int64_t grown = peak.Grown();
    std::printf("[ figures  ] save_pay of %s: main thread held %.3f s at most, peak memory %+.1f MB%s\n", c.what,
                held, grown / 1e6, measured ? "" : ", not measured: /proc/self/clear_refs refused");
    EXPECT_EQ(reached, c.reached) << c.what;
    // Read into a tree and described, such a call took 240 to 270 MB.
    if (peak.Measured()) {
      EXPECT_LT(grown, 100'000'000) << c.what;
    }
  }
  EXPECT_EQ(Eval(page, "String(cef.save_pay('{}'))", 60000).toString().toStdString(), "true");
  std::size_t longest = 0;
  std::istringstream log(test::LogText("JS-debug"));
  for (std::string line; std::getline(log, line);) longest = std::max(longest, line.size());
  EXPECT_NE(test::LogText("JS-debug").find("save_pay"), std::string::npos);
  EXPECT_LT(longest, std::size_t{64} << 10);
  EXPECT_NE(desk.Log().find("Вызов [save_pay] отклонен"), std::string::npos);
  // A call of a long name ends refused; its refusal line quotes the name cut.
  EXPECT_EQ(Eval(page,
                 "var x = new XMLHttpRequest(); x.open('GET', '/__cef__/' + 'n'.repeat(100000) + '?n=1&c=long-1&k=1',"
                 " false); x.send(); x.responseText",
                 60000)
                .toString()
                .toStdString(),
            R"({"t":"b","v":false})");
  EXPECT_NE(desk.Log().find("Вызов [" + std::string(TCefCallChunks::kMaxName, 'n')), std::string::npos);
  EXPECT_EQ(desk.Log().find(std::string(200, 'n')), std::string::npos);
  UninstallCefBridge(&profile, &handler);
}

}  // namespace
}  // namespace tp
