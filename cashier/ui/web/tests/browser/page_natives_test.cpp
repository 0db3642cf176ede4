// The natives as a real page has them: its `cef` holds exactly the table's
// functions, and each of them, called through the transport, reaches the
// handler the window binds for it (or the program's own answer).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <nlohmann/json.hpp>

#include "foundation/global_vars.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_query.h"
#include "page_eval.h"
#include "page_sql/page_calls.h"
#include "payment_window.h"
#include "web/cef_processor.h"
#include "web/cef_transport.h"
#include "web/page_natives.h"
#include "web_fixture.h"

namespace tp {
namespace {

// Records each handler it is asked for; a text handler answers its own name.
class TNativesHost : public ICefHost {
 public:
  // Keeps a reference to the test's list rather than a copy, so every handler appends to the one
  // vector the test clears and reads; that vector must outlive the host.
  explicit TNativesHost(std::vector<std::string>& calls) : FCalls(calls) {}
  // Each string handler answers with its own name, so the page sees for example "\"HTTPRequest\""
  // while the list records "HTTPRequest({\"type\":\"x\"})".
  std::string HTTPRequest(const std::string& s) override { return Text("HTTPRequest", s); }
  std::string GetHomePage() override { return Text("GetHomePage"); }
  std::string SelectFromDBName(const std::string& q, const std::string& db) override {
    // Joins query and database with a comma: ('SELECT 1', 'pages.db') is recorded as
    // "SelectFromDBName(SELECT 1,pages.db)".
    return Text("SelectFromDBName", q + "," + db);
  }
  // The flag is recorded as "1" or "0", so the page's CheckInternet(true) shows up as
  // "CheckInternet(1)".
  bool CheckInternet(bool v) override { return Flag("CheckInternet", v ? "1" : "0"); }
  std::string GetSoftVersion() override { return Text("GetSoftVersion"); }
  bool SavePayToQueue(const std::string& s) override { return Flag("SavePayToQueue", s); }
  std::string GetDublcate() override { return Text("GetDublcate"); }
  std::string GenPayID() override { return Text("GenPayID"); }
  std::string GenPayReceipt() override { return Text("GenPayReceipt"); }
  // Has no result to give and records only its bare name, yet the table still expects the page to
  // get true for cef.cancel_pay.
  void CancelPay() override { FCalls.push_back("CancelPay"); }
  std::string GetScreenInfo() override { return Text("GetScreenInfo"); }
  bool SetBrowserPosition(const std::string& s) override { return Flag("SetBrowserPosition", s); }
  std::string ReadBarCode() override { return Text("ReadBarCode"); }
  std::string ReadBarCodeBase64() override { return Text("ReadBarCodeBase64"); }
  bool IsBarcodeEnabled() override { return Flag("IsBarcodeEnabled"); }
  bool PrintNonFiscalReceipt(const std::string& s) override { return Flag("PrintNonFiscalReceipt", s); }
  bool CreateReport(const std::string& s) override { return Flag("CreateReport", s); }
  std::string GetAccuringFee() override { return Text("GetAccuringFee"); }

 private:
  // Records the bare name when `args` is empty and "name(args)" otherwise, so an empty argument
  // cannot be told apart from no argument; returns the name as the page's answer.
  std::string Text(const std::string& name, const std::string& args = "") {
    FCalls.push_back(args.empty() ? name : name + "(" + args + ")");
    return name;
  }
  // Records the call exactly as Text does and always answers true, which is why every boolean
  // handler in the table expects "true".
  bool Flag(const std::string& name, const std::string& args = "") {
    Text(name, args);
    return true;
  }
  std::vector<std::string>& FCalls;
};

// Records each card reader call; processMessage answers "reply to " plus the message, so 'm' comes
// back to the page as "reply to m".
class TNativesReader : public ICefCardReader {
 public:
  explicit TNativesReader(std::vector<std::string>& calls) : FCalls(calls) {}
  std::string processMessage(const std::string& m) override {
    FCalls.push_back("processMessage(" + m + ")");
    return "reply to " + m;
  }
  void sbskComPort(int port) override { FCalls.push_back("sbskComPort(" + std::to_string(port) + ")"); }
  void smReaderName(const std::string& name) override { FCalls.push_back("smReaderName(" + name + ")"); }

 private:
  std::vector<std::string>& FCalls;
};

// Opens a new connection on every call and counts the rows of t in the given file, so it sees rows
// written by other connections and can be polled until a queued insert lands.
std::int64_t NativesRows(const std::string& file) {
  TGConnection c;
  c.SetDatabase(GlobalVars().DatabasePath + file);
  c.Connect();
  TGQuery q;
  q.SetDatabase(&c);
  q.SetSQL("SELECT count(*) FROM t");
  q.Open();
  return q.Fields(0).AsInteger();
}

// Joins the records with "; ", so cef.UMarsh.config(3, 'R') reads "sbskComPort(3);
// smReaderName(R)"; an empty list gives "", the table's mark for no handler reached.
std::string CallsText(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& c : calls) text += (text.empty() ? "" : "; ") + c;
  return text;
}

TEST(PageNatives, ThePageHasExactlyTheTablesFunctionsAndEachReachesItsHandler) {
  test::TPageSite site("natives.html", "<!DOCTYPE html><html><body><script>window.ready = true;</script></body></html>");
  std::filesystem::create_directories(GlobalVars().DatabasePath);
  {
    // Scoped so this connection is closed before the page's natives open the same file.
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + "pages.db");
    c.Connect();
    c.ExecSQL("CREATE TABLE t (v INTEGER)");
  }

  std::vector<std::string> calls;
  // The reader factory records "reader made" each time it is called. The table expects that record
  // only for cef.UMarsh.check, so the later UMarsh calls reuse that reader.
  TCefProcessor cef([&calls]() -> std::unique_ptr<ICefCardReader> {
    calls.push_back("reader made");
    return std::make_unique<TNativesReader>(calls);
  });
  TNativesHost host(calls);
  // Binding the recording host is what routes the page's calls to the handlers listed in the
  // table's third column.
  cef.BindHost(host);
  // The window leaves the scanner events unbound; bound here, they tell apart.
  cef.OnEnableScaner = [&] { calls.push_back("EnableScaner"); };
  cef.OnDisableScaner = [&] { calls.push_back("DisableScaner"); };
  cef.SitePath = site.site;

  QWebEngineProfile profile;
  TCefSchemeHandler handler(cef, site.site);
  // Installed on the profile before the page is created on it; removed again at the end, while
  // `handler` is still alive.
  InstallCefBridge(&profile, &handler);
  QWebEnginePage page(&profile);
  page.load(CefSiteUrl(site.site, site.site + "natives.html", "id=1&pay_id="));
  ASSERT_TRUE(WaitPageReady(page));

  // Each function of the page: a call, what reaches the handlers, what the
  // page gets (as JSON; undefined as "<undefined>").
  struct Case {
    // The name as the page lists it, in the form the walk below builds ("cef.UMarsh.check").
    const char* function;
    const char* call;
    // What CallsText yields for the call; empty means no handler ran.
    const char* reached;
    // The page's answer as JSON text: strings quoted, booleans bare.
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"cef.validFile", "cef.validFile('natives.html')", "", "true"},
      {"cef.CheckInternet", "cef.CheckInternet(true)", "CheckInternet(1)", "true"},
      {"cef.select_from_db_name", "cef.select_from_db_name('SELECT 1', 'pages.db')",
       "SelectFromDBName(SELECT 1,pages.db)", "\"SelectFromDBName\""},
      {"cef.get_accuring_fee", "cef.get_accuring_fee()", "GetAccuringFee", "\"GetAccuringFee\""},
      {"cef.print_non_fiscal_receipt", "cef.print_non_fiscal_receipt('{\"r\":1}')",
       "PrintNonFiscalReceipt({\"r\":1})", "true"},
      {"cef.create_report", "cef.create_report('{\"c\":1}')", "CreateReport({\"c\":1})", "true"},
      {"cef.dublicat_pay", "cef.dublicat_pay()", "GetDublcate", "\"GetDublcate\""},
      {"cef.save_pay", "cef.save_pay('[1]')", "SavePayToQueue([1])", "true"},
      // The program's own: run at once (its error is the page's) or started.
      {"cef.sync_update_db", "cef.sync_update_db('INSERT INTO nope VALUES (1)', 'pages.db')", "", "false"},
      {"cef.async_update_db", "cef.async_update_db('INSERT INTO nope VALUES (1)', 'pages.db')", "", "true"},
      {"cef.enable_scanner", "cef.enable_scanner()", "EnableScaner", "true"},
      {"cef.disable_scanner", "cef.disable_scanner()", "DisableScaner", "true"},
      {"cef.cancel_pay", "cef.cancel_pay()", "CancelPay", "true"},
      {"cef.get_screen_info", "cef.get_screen_info()", "GetScreenInfo", "\"GetScreenInfo\""},
      {"cef.read_barcode", "cef.read_barcode()", "ReadBarCode", "\"ReadBarCode\""},
      {"cef.read_barcode_base64", "cef.read_barcode_base64()", "ReadBarCodeBase64", "\"ReadBarCodeBase64\""},
      {"cef.iconv", "cef.iconv('j+CooqXi', 'cp866', true)", "", "\"Привет\""},
      {"cef.is_barcode_enabled", "cef.is_barcode_enabled()", "IsBarcodeEnabled", "true"},
      {"cef.set_form_position", "cef.set_form_position('{\"left\":1}')", "SetBrowserPosition({\"left\":1})", "true"},
      {"cef.http_request", "cef.http_request('{\"type\":\"x\"}')", "HTTPRequest({\"type\":\"x\"})",
       "\"HTTPRequest\""},
      {"cef.mkkp_request", "cef.mkkp_request('x')", "", "\"<undefined>\""},
      {"cef.log", "cef.log('a line of the page')", "", "true"},
      {"cef.get_homepage_url", "cef.get_homepage_url()", "GetHomePage", "\"GetHomePage\""},
      {"cef.gen_pay_id", "cef.gen_pay_id()", "GenPayID", "\"GenPayID\""},
      {"cef.gen_pay_receipt", "cef.gen_pay_receipt()", "GenPayReceipt", "\"GenPayReceipt\""},
      {"cef.soft_version", "cef.soft_version()", "GetSoftVersion", "\"GetSoftVersion\""},
      {"cef.UMarsh.check", "cef.UMarsh.check()", "reader made", "true"},
      {"cef.UMarsh.cardMessage", "cef.UMarsh.cardMessage('m')", "processMessage(m)", "\"reply to m\""},
      {"cef.UMarsh.config", "cef.UMarsh.config(3, 'R')", "sbskComPort(3); smReaderName(R)", "true"},
  };

  // The page's functions are the table's, and every one is tried here.
  const QVariant listed = Eval(page, R"JS((function() {
    var names = [];
    (function walk(o, path) {
      for (var k in o) {
        if (typeof o[k] === 'function') names.push(path + '.' + k);
        else if (o[k] && typeof o[k] === 'object') walk(o[k], path + '.' + k);
      }
    })(cef, 'cef');
    return JSON.stringify(names);
  })())JS");
  // Sets ignore order and duplicates, so only membership is compared.
  std::set<std::string> on_page, in_table, tried;
  for (const auto& name : nlohmann::json::parse(listed.toString().toStdString())) on_page.insert(name);
  for (const TCefNative& n : CefNatives()) in_table.insert(std::string(n.Function));
  for (const Case& c : cases) tried.insert(c.function);
  // Fails when the page has a function the table lacks, or lacks one the table lists.
  EXPECT_EQ(on_page, in_table);
  // Fails when a native is added to the table without a case here.
  EXPECT_EQ(tried, in_table);

  for (const Case& c : cases) {
    // Cleared for each case, so a case sees only the calls its own statement made.
    calls.clear();
    // JSON.stringify quotes strings and leaves booleans bare. An undefined result is first turned
    // into '<undefined>', which then comes back quoted as "\"<undefined>\"".
    const QVariant v = Eval(page, QString::fromStdString(std::string("JSON.stringify((function() { var v = ") + c.call +
                                                         "; return v === undefined ? '<undefined>' : v; })())"));
    EXPECT_EQ(v.toString().toStdString(), c.answer) << c.call;
    EXPECT_EQ(CallsText(calls), c.reached) << c.call;
  }
  // cef.log reaches no handler, so its effect is checked in the JS log instead.
  EXPECT_NE(test::LogText("JS").find("a line of the page"), std::string::npos);

  // What the database natives run reaches the file: at once, or queued.
  EXPECT_EQ(Eval(page, "cef.sync_update_db('INSERT INTO t VALUES (1)', 'pages.db')").toBool(), true);
  // The synchronous native has already written the row by the time it returns, so the count is
  // checked without waiting.
  EXPECT_EQ(NativesRows("pages.db"), 1);
  EXPECT_EQ(Eval(page, "cef.async_update_db('INSERT INTO t VALUES (2)', 'pages.db')").toBool(), true);
  // The asynchronous native only queues its statement; events are pumped until the second row
  // shows up.
  EXPECT_TRUE(PumpUntil([] { return NativesRows("pages.db") == 2; }));

  UninstallCefBridge(&profile, &handler);
  // Waits for the queued background statements, including the failing insert into `nope`, so none
  // keep running after the test.
  TAsyncUpdateSQL::JoinAll();
}

}  // namespace
}  // namespace tp
