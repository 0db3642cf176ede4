/*
 * Tests TCefProcessor, which takes the name and arguments of a page's native call and answers with
 * a TCefResult: a Handled flag and a value that is undefined, a bool or a text. The fixture points
 * the data home, the log folder and the database folder into a test installation and turns off
 * SQLite retry waits. Each test then binds handlers, either one by one or through a recording
 * host, calls Execute or ExecuteAsync, and checks the answer, the handler calls, the log files and
 * the database rows. Further groups check how long call descriptions may get, the page's daily log
 * budget, the request-type gate, secret masking, the database folder bound, iconv, validFile's
 * site bound, lazy card-reader creation and the generated JS extension text.
 */
#include "web/cef_processor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/db_schema.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/log_mask.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_query.h"
#include "key_fixture.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "sanitized.h"
#include "web_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

using A = TCefArg;

// Answers every handler with a fixed value and records the calls.
class RecordingHost : public ICefHost {
 public:
  // Each host method appends one text naming itself and its arguments. Tests compare this with a
  // one-element vector, so one Execute must reach the host exactly once.
  std::vector<std::string> calls;
  // Returned by every text-returning host method. The bound-events test copies it as the expected
  // answer.
  std::string text = "host text";
  // Returned by every bool host method. Setting it false shows that the processor passes a host's
  // false on as it is.
  bool flag = true;

  // Records the call and answers the shared text, so every text method is one line.
  std::string Rec(const std::string& call) {
    calls.push_back(call);
    return text;
  }
  bool RecB(const std::string& call) {
    calls.push_back(call);
    return flag;
  }
  std::string HTTPRequest(const std::string& s) override { return Rec("HTTPRequest(" + s + ")"); }
  std::string GetHomePage() override { return Rec("GetHomePage"); }
  std::string SelectFromDBName(const std::string& q, const std::string& db) override {
    return Rec("SelectFromDBName(" + q + "," + db + ")");
  }
  // Records 1 or 0, so a test can see how a non-bool page argument was turned into the bool the
  // host gets.
  bool CheckInternet(bool v) override { return RecB(std::string("CheckInternet(") + (v ? "1" : "0") + ")"); }
  std::string GetSoftVersion() override { return Rec("GetSoftVersion"); }
  bool SavePayToQueue(const std::string& s) override { return RecB("SavePayToQueue(" + s + ")"); }
  std::string GetDublcate() override { return Rec("GetDublcate"); }
  std::string GenPayID() override { return Rec("GenPayID"); }
  std::string GenPayReceipt() override { return Rec("GenPayReceipt"); }
  // Returns nothing, yet the bound test expects the page to get true, so the processor supplies
  // that answer itself.
  void CancelPay() override { calls.push_back("CancelPay"); }
  std::string GetScreenInfo() override { return Rec("GetScreenInfo"); }
  bool SetBrowserPosition(const std::string& s) override { return RecB("SetBrowserPosition(" + s + ")"); }
  std::string ReadBarCode() override { return Rec("ReadBarCode"); }
  std::string ReadBarCodeBase64() override { return Rec("ReadBarCodeBase64"); }
  bool IsBarcodeEnabled() override { return RecB("IsBarcodeEnabled"); }
  bool PrintNonFiscalReceipt(const std::string& s) override { return RecB("PrintNonFiscalReceipt(" + s + ")"); }
  bool CreateReport(const std::string& s) override { return RecB("CreateReport(" + s + ")"); }
  std::string GetAccuringFee() override { return Rec("GetAccuringFee"); }
};

// The calls vector belongs to the test, so its records outlive the reader, which the processor
// owns once the factory hands it over.
class FakeReader : public ICefCardReader {
 public:
  std::vector<std::string>* calls;
  explicit FakeReader(std::vector<std::string>* c) : calls(c) {}
  std::string processMessage(const std::string& m) override {
    // The "boom" message throws, so the test can check that a reader failure reaches the page as
    // "ERROR: " plus the exception text.
    if (m == "boom") throw std::runtime_error("reader failed");
    calls->push_back("processMessage(" + m + ")");
    return "reply to " + m;
  }
  void sbskComPort(int port) override { calls->push_back("sbskComPort(" + std::to_string(port) + ")"); }
  void smReaderName(const std::string& n) override { calls->push_back("smReaderName(" + n + ")"); }
};

// Every test gets a fresh installation and a processor with no handlers bound.
class CefProcessorTest : public ::testing::Test {
 protected:
  // XDG_DATA_HOME is pointed into the installation root, so anything found through it lands in the
  // test tree. The zero retry delay and the no-op wait keep busy-database retries from sleeping.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (inst_.root() + "xdg").c_str(), 1);
    // The application log path comes from the installation, so LogText reads this test's files
    // only.
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    fs::create_directories(GlobalVars().DatabasePath);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    SetQueryRetryWait([](std::chrono::milliseconds) {});
  }
  // The wait hook is cleared so later suites get the default wait again.
  void TearDown() override { SetQueryRetryWait(nullptr); }

  static std::string LogText(const std::string& name) { return test::LogText(name); }

  // Opens its own connection on a file of the database folder. It sets up or changes data apart
  // from the processor and its handlers.
  void Exec(const std::string& file, const std::string& sql) {
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + file);
    c.Connect();
    c.ExecSQL(sql);
  }
  // Returns the first field of the first row as an integer, for count(*) queries such as "SELECT
  // count(*) FROM t" giving 2.
  std::int64_t Count(const std::string& file, const std::string& sql) {
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + file);
    c.Connect();
    TGQuery q;
    q.SetDatabase(&c);
    q.SetSQL(sql);
    q.Open();
    return q.Fields(0).AsInteger();
  }

  // Declared before cef_, so members are built in this order and the installation exists when the
  // processor is constructed.
  test::Installation inst_{{}, false};
  TCefProcessor cef_;
};

// One call: the native name, its arguments and the answer expected.
struct Case {
  const char* name;
  TCefArgs args;
  TCefValue value;
};

// Renders the three alternatives so they never compare equal: monostate gives "<undefined>", false
// gives "<false>" and an empty text gives two quote marks. Any other alternative would make
// std::get throw.
std::string Show(const TCefValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<undefined>";
  if (std::holds_alternative<bool>(v)) return std::get<bool>(v) ? "<true>" : "<false>";
  return "\"" + std::get<std::string>(v) + "\"";
}

// With nothing bound, each native still counts as handled and answers its fixed default. Some
// defaults are true, some false and some a fixed text.
TEST_F(CefProcessorTest, UnboundEventsAnswerTheirFixedValues) {
  // The answer select_from_db_name and http_request give when no request handler is set.
  const std::string not_assigned_request = "Request function not assigned in browser";
  const std::vector<Case> cases = {
      {"select_from_db_name", {A::Text("SELECT 1"), A::Text("services.db")}, not_assigned_request},
      {"enable_scanner", {}, true},
      {"disable_scanner", {A::Text("x")}, true},
      {"cancel_pay", {}, true},
      {"http_request", {A::Text("{}")}, not_assigned_request},
      {"get_accuring_fee", {}, std::string(R"({"enable":false,"fee":0,"min_fee":0})")},
      {"read_barcode", {}, std::string()},
      {"read_barcode_base64", {}, std::string()},
      {"is_barcode_enabled", {}, false},
      {"get_screen_info", {}, std::string("{}")},
      {"set_form_position", {A::Text("{}")}, false},
      {"get_homepage_url", {}, std::string("function not assigned")},
      {"gen_pay_id", {}, std::string("function not assigned")},
      {"gen_pay_receipt", {}, std::string("function not assigned")},
      {"dublicat_pay", {}, std::string("function not assigned")},
      {"save_pay", {A::Text("[]")}, false},
      {"print_non_fiscal_receipt", {A::Text("{}")}, false},
      {"create_report", {A::Text("{}")}, false},
      {"CheckInternet", {A::Bool(false)}, true},
      {"soft_version", {}, std::string("0.0.0.0")},
      {"UMarshCheck", {}, false},
      {"UMarshCardMessage", {A::Text("hello")}, std::string("ERROR: Not init")},
      {"UMarshCardMessage", {}, false},
      {"UMarshCardMessage", {A::Undefined()}, false},
      {"UMarshConfig", {A::Int(3), A::Text("reader")}, false},
      {"iconv", {A::Text("x")}, false},
      {"iconv", {}, false},
  };
  // The name is streamed with each check, so a failure shows which case broke.
  for (const Case& c : cases) {
    const TCefResult r = cef_.Execute(c.name, c.args);
    EXPECT_TRUE(r.Handled) << c.name;
    EXPECT_EQ(Show(r.Value), Show(c.value)) << c.name;
  }
}

// A native called with an argument count its entry does not accept, or a name not in the table, is
// not handled and answers undefined. "Save_pay" shows that names match case-sensitively.
TEST_F(CefProcessorTest, CountsThatDoNotFitAndUnknownNamesAreNotHandled) {
  RecordingHost host;
  // A host is bound, so an empty calls list proves the calls were refused before any dispatch.
  cef_.BindHost(host);
  const std::vector<std::pair<const char*, TCefArgs>> cases = {
      {"select_from_db_name", {A::Text("SELECT 1")}},
      {"select_from_db_name", {A::Text("a"), A::Text("b"), A::Text("c")}},
      {"async_update_db", {A::Text("a")}},
      {"sync_update_db", {A::Text("a"), A::Text("b"), A::Text("c")}},
      {"http_request", {}},
      {"set_form_position", {}},
      {"log", {}},
      {"save_pay", {}},
      {"save_pay", {A::Text("[]"), A::Text("[]")}},
      {"print_non_fiscal_receipt", {}},
      {"create_report", {A::Text("a"), A::Text("b")}},
      {"validFile", {}},
      {"CheckInternet", {}},
      {"mkkp_request", {A::Text("{}")}},
      {"Save_pay", {A::Text("[]")}},
      {"alive", {}},
  };
  // The argument count is streamed too, since several names appear with more than one count.
  for (const auto& [name, args] : cases) {
    const TCefResult r = cef_.Execute(name, args);
    EXPECT_FALSE(r.Handled) << name << " with " << args.size();
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Value)) << name;
  }
  EXPECT_TRUE(host.calls.empty());
}

// Once a host is bound, each native reaches exactly one host method. A surplus argument, like the
// second one to http_request, is dropped rather than refused.
TEST_F(CefProcessorTest, BoundEventsReachTheHostWithTheirArguments) {
  RecordingHost host;
  cef_.BindHost(host);
  struct Bound {
    const char* name;
    TCefArgs args;
    std::string call;
    TCefValue value;
  };
  // Copied before the loop because every text-returning method answers this one value.
  const std::string t = host.text;
  const std::vector<Bound> cases = {
      {"select_from_db_name", {A::Text("SELECT 1"), A::Text("services.db")},
       "SelectFromDBName(SELECT 1,services.db)", t},
      {"cancel_pay", {}, "CancelPay", true},
      {"http_request", {A::Text("{\"type\":\"x\"}"), A::Text("extra")}, "HTTPRequest({\"type\":\"x\"})", t},
      {"get_accuring_fee", {}, "GetAccuringFee", t},
      {"read_barcode", {}, "ReadBarCode", t},
      {"read_barcode_base64", {}, "ReadBarCodeBase64", t},
      {"is_barcode_enabled", {}, "IsBarcodeEnabled", true},
      {"get_screen_info", {}, "GetScreenInfo", t},
      {"set_form_position", {A::Text("{\"left\":1}")}, "SetBrowserPosition({\"left\":1})", true},
      {"get_homepage_url", {}, "GetHomePage", t},
      {"gen_pay_id", {}, "GenPayID", t},
      {"gen_pay_receipt", {}, "GenPayReceipt", t},
      {"dublicat_pay", {}, "GetDublcate", t},
      {"save_pay", {A::Text("[1]")}, "SavePayToQueue([1])", true},
      {"print_non_fiscal_receipt", {A::Text("{}")}, "PrintNonFiscalReceipt({})", true},
      {"create_report", {A::Text("{\"r\":1}")}, "CreateReport({\"r\":1})", true},
      {"CheckInternet", {A::Text("yes")}, "CheckInternet(1)", true},
      {"CheckInternet", {A::Undefined()}, "CheckInternet(0)", true},
      {"soft_version", {}, "GetSoftVersion", t},
  };
  // Calls are cleared per case, so each case checks only the calls of its own Execute.
  for (const Bound& c : cases) {
    host.calls.clear();
    const TCefResult r = cef_.Execute(c.name, c.args);
    EXPECT_TRUE(r.Handled) << c.name;
    EXPECT_EQ(Show(r.Value), Show(c.value)) << c.name;
    EXPECT_EQ(host.calls, std::vector<std::string>{c.call}) << c.name;
  }
  // A host's false is passed on as false, not as "unbound".
  host.flag = false;
  // With the flag false, the bool natives answer false rather than their unbound defaults.
  EXPECT_EQ(Show(cef_.Execute("save_pay", {A::Text("x")}).Value), "<false>");
  EXPECT_EQ(Show(cef_.Execute("CheckInternet", {A::Bool(true)}).Value), "<false>");
  // The scanner events and the site command stay unbound.
  EXPECT_FALSE(cef_.OnEnableScaner);
  EXPECT_FALSE(cef_.OnDisableScaner);
  EXPECT_FALSE(cef_.OnGetSiteCommand);
}

// A throwing handler still counts as handled, but the page gets undefined. The error goes to the
// global error log and the main log, and the main log line carries the call's description.
TEST_F(CefProcessorTest, HandlerExceptionIsLoggedAndGivesUndefined) {
  cef_.OnSavePay = [](const std::string&) -> bool { throw std::runtime_error("queue closed"); };
  const TCefResult r = cef_.Execute("save_pay", {A::Text("[1]")});
  EXPECT_TRUE(r.Handled);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Value));
  const std::string err = LogText("KioskviewGlobalErr");
  // The global error entry includes a rule of 72 '!' characters along with the exception text.
  EXPECT_NE(err.find(std::string(72, '!')), std::string::npos);
  EXPECT_NE(err.find("queue closed"), std::string::npos);
  const std::string main_log = LogText(TLog::GetInstance().LogName());
  EXPECT_NE(main_log.find("TCefProcessor.Execute: std::runtime_error queue closed"), std::string::npos);
  EXPECT_NE(main_log.find("TCefProcessor.Execute LogMessage: function: \"save_pay\" argument[0]: \"[1]\""),
            std::string::npos);

  // Not an exception class: still caught, still undefined.
  cef_.OnGetScreenInfo = []() -> std::string { throw 42; };
  const TCefResult odd = cef_.Execute("get_screen_info", {});
  EXPECT_TRUE(odd.Handled);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(odd.Value));
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("TCefProcessor.Execute: unknown exception"),
            std::string::npos);
}

// The description quotes the name and each argument by index, shows an undefined argument as
// "undefined", and ends with the return value. read_barcode has no handler here, so that value is
// empty.
TEST_F(CefProcessorTest, SiteCommandGetsTheWholeDescription) {
  std::string seen;
  cef_.OnGetSiteCommand = [&](const std::string& d) { seen = d; };
  cef_.Execute("read_barcode", {A::Text("a"), A::Undefined()});
  EXPECT_EQ(seen, "function: \"read_barcode\" argument[0]: \"a\" argument[1]: \"undefined\" return value: \"\"");
}

// A call's description shows its first arguments and counts the rest, and
// is cut whole: a call of a long name and 350,000 empty arguments is never
// described in megabytes, in the site command or the JS-debug log.
TEST_F(CefProcessorTest, TheDescriptionBoundsManyArgumentsAndALongName) {
  // Only arguments 0 to 15 are quoted. The rest are counted, so 350000 arguments give "(349984
  // more)".
  std::string seen;
  cef_.OnGetSiteCommand = [&](const std::string& d) { seen = d; };
  const TCefArgs many(350000, A::Text(""));
  cef_.Execute("read_barcode", many);
  EXPECT_NE(seen.find("argument[15]: \"\" (" + std::to_string(many.size() - 16) + " more)"), std::string::npos)
      << seen.substr(0, 200);
  // Argument 16 must not appear, which proves the quoted list stops at sixteen.
  EXPECT_EQ(seen.find("argument[16]"), std::string::npos);
  // A 1 MiB name: the whole description stays within kDescribedCallBytes plus 64 bytes of slack.
  const std::string name(1 << 20, 'n');
  cef_.Execute(name, many);
  EXPECT_LE(seen.size(), TCefProcessor::kDescribedCallBytes + 64);
  const std::string debug = LogText("JS-debug");
  // No run of kDescribedArgBytes + 1 'n' characters reaches the debug log, so the name is cut like
  // an argument.
  EXPECT_EQ(debug.find(std::string(TCefProcessor::kDescribedArgBytes + 1, 'n')), std::string::npos);
  EXPECT_LT(debug.size(), std::size_t{1} << 20);
}

// Peak resident memory of the process since the last ResetPeakMemory, in
// bytes; 0 where the kernel does not keep it.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Finds the line that starts with the field name and a colon. stoll skips the spaces and stops at
// " kB", so "VmHWM:   20480 kB" gives 20971520 bytes. A missing field gives 0.
std::int64_t StatusBytes(const char* field) {
  std::ifstream f("/proc/self/status");
  const std::string name = std::string(field) + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name, 0) == 0) return std::stoll(line.substr(name.size())) * 1024;
  return 0;
}

// The description quotes an argument past kDescribedArgBytes cut, with its
// size: a 60 MiB argument is never copied whole for the logs or the site
// command, while its handler gets it whole.
TEST_F(CefProcessorTest, TheDescriptionCutsLongArguments) {
  // The table exists, so the 60 MiB INSERT could succeed if it ran. The zero count at the end
  // shows it was refused.
  Exec("pages.db", "CREATE TABLE t (v TEXT);");
  const std::size_t bound = TCefProcessor::kDescribedArgBytes;
  std::string seen;
  std::size_t got = 0;
  cef_.OnGetSiteCommand = [&](const std::string& d) { seen = d; };
  cef_.OnHTTPRequest = [&](const std::string& s) {
    got = s.size();
    return std::string("{}");
  };
  // 60 MiB, that is 62914560 bytes.
  const std::size_t huge = std::size_t{60} << 20;
  const TCefArgs request = {A::Text(std::string(huge, 'q'))};
  const TCefArgs write = {A::Text("INSERT INTO t VALUES ('" + std::string(huge, 'w') + "')"), A::Text("pages.db")};
  // The peak is reset so VmHWM covers only these two calls. Peak minus the RSS before is what the
  // calls added.
  ResetPeakMemory();
  const std::int64_t before = StatusBytes("VmRSS");
  EXPECT_EQ(Show(cef_.Execute("http_request", request).Value), "\"{}\"");
  // The handler gets every byte, while only the description is cut.
  EXPECT_EQ(got, huge);
  // The argument is quoted as exactly kDescribedArgBytes bytes, then an ellipsis and its full
  // size, then the return value.
  EXPECT_EQ(seen, "function: \"http_request\" argument[0]: \"" + std::string(bound, 'q') + "… (" +
                      std::to_string(huge) + " bytes)\" return value: \"{}\"");
  // The write answers false, and its description is still built from its cut argument.
  EXPECT_EQ(Show(cef_.Execute("sync_update_db", write).Value), "<false>");
  EXPECT_EQ(seen.rfind("function: \"sync_update_db\" argument[0]: \"INSERT INTO t VALUES ('www", 0), 0u)
      << seen.substr(0, 80);
  EXPECT_NE(seen.find("… (" + std::to_string(write[0].Str.size()) + " bytes)\" argument[1]: \"pages.db\""),
            std::string::npos);
  // Both arguments together stay under twice the bound, so the short second argument is quoted
  // whole next to the cut first.
  EXPECT_LT(seen.size(), 2 * bound);
  const std::int64_t peak = StatusBytes("VmHWM") - before;
  std::printf("two calls of a 60 MiB argument: the program's peak +%lld MB\n", static_cast<long long>(peak >> 20));
#ifndef TP_TEST_SANITIZED  // the sanitizer keeps freed memory a while
  // The added peak must stay under 30 MiB, half of one argument, so no call makes a whole extra
  // copy of it.
  EXPECT_LT(peak, std::int64_t{30} << 20);
#endif
  const std::string debug = LogText("JS-debug");
  EXPECT_NE(debug.find("argument[0]: \"" + std::string(bound, 'q') + "… (" + std::to_string(huge) + " bytes)\""),
            std::string::npos);
  // The debug log stays under 64 KiB after two 60 MiB calls.
  EXPECT_LT(debug.size(), std::size_t{64} << 10);
  EXPECT_EQ(Count("pages.db", "SELECT count(*) FROM t"), 0);
  // At the bound an argument is quoted whole.
  cef_.Execute("http_request", {A::Text(std::string(bound, 'r'))});
  EXPECT_EQ(seen, "function: \"http_request\" argument[0]: \"" + std::string(bound, 'r') + "\" return value: \"{}\"");
}

// Bytes of every log file of both copies.
std::int64_t AllLogBytes() {
  std::int64_t n = 0;
  for (const std::string& root : {GlobalVars().LogPath, TLog::GetInstance().SysLogPath()}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.path().extension() == ".log") n += static_cast<std::int64_t>(e.file_size());
  }
  return n;
}

// A page's `log`, its refused and failing SQL and the descriptions of its
// calls, over three starts of the program on one day, add to each log copy
// at most the day's budget and a line a start that says what was dropped.
TEST_F(CefProcessorTest, PageLinesOverThreeStartsStayWithinTheDaysBudget) {
  // The table lets the failing and refused inserts show, through a zero count at the end, that
  // none of them wrote.
  Exec("pages.db", "CREATE TABLE t (v TEXT);");
  // The day's budget is 256 KiB per log copy.
  const std::int64_t limit = 256 << 10;
  TPageBudgetSettings settings;
  settings.log_bytes = limit;
  SetPageBudgetSettings(settings);
  // 64 KiB per page line. Sixty of them a start come to 3.75 MiB, far over the budget, so lines
  // must be dropped.
  const TCefArgs text = {A::Text(std::string(64 << 10, 'L'))};
  const TCefArgs missing = {A::Text("INSERT INTO t VALUES ('m')"), A::Text("missing.db")};
  // One byte over 1 MiB of SQL, which async_update_db refuses.
  const TCefArgs too_long = {A::Text(std::string((1 << 20) + 1, 'x')), A::Text("pages.db")};
  const TCefArgs failing = {A::Text("INSERT INTO nowhere VALUES (1)"), A::Text("pages.db")};
  // A page's text and a call's result are quoted cut, with their size.
  EXPECT_EQ(Show(cef_.Execute("log", text).Value), "<true>");
  // The JS line keeps the first 4096 bytes, then an ellipsis and the full 65536-byte size.
  EXPECT_NE(LogText("JS").find("[JS] " + std::string(4096, 'L') + "… (65536 bytes)\r\n"), std::string::npos);
  // iconv gives the page the whole 64 KiB result, 65538 characters with Show's quotes, while the
  // debug log quotes it cut.
  ASSERT_EQ(Show(cef_.Execute("iconv", {A::Text(std::string(64 << 10, 'i')), A::Text("65001")}).Value).size(),
            (64u << 10) + 2);
  EXPECT_NE(LogText("JS-debug").find("return value: \"" + std::string(4096, 'i') + "… (65536 bytes)\"\r\n"),
            std::string::npos);
  EXPECT_LT(LogText("JS-debug").size(), 16u << 10);
  // Measured after the warm-up calls, so only the three starts count.
  const std::int64_t before = AllLogBytes();
  for (int start = 0; start < 3; ++start) {
    // Clears the in-memory budget state, as a new start of the program would, while the day's
    // written bytes stay on disk.
    ForgetPageBudgets();
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(Show(cef_.Execute("log", text).Value), "<true>");
      EXPECT_EQ(Show(cef_.Execute("sync_update_db", missing).Value), "<false>");
      EXPECT_EQ(Show(cef_.Execute("async_update_db", too_long).Value), "<false>");
      EXPECT_EQ(Show(cef_.Execute("sync_update_db", failing).Value), "<false>");
      cef_.Execute("read_barcode", {});
    }
  }
  // Both copies get the same lines, so half the growth is one copy's share.
  const std::int64_t grown = (AllLogBytes() - before) / 2;
  std::printf("three starts of page lines: each log copy +%lld bytes (the day's budget %lld)\n",
              static_cast<long long>(grown), static_cast<long long>(limit));
  // The default settings are put back before the checks, so later tests are not limited by this
  // budget.
  SetPageBudgetSettings(TPageBudgetSettings{});
  ForgetPageBudgets();
  // Budget plus about 300 bytes for each start's line about what was dropped.
  EXPECT_LE(grown, limit + 3 * 300);
  // At least half the budget is used, so lines are dropped only once the budget is reached, not
  // from the start.
  EXPECT_GE(grown, limit / 2);
  EXPECT_NE(LogText("JS").find("[JS] LLLL"), std::string::npos);
  EXPECT_EQ(Count("pages.db", "SELECT count(*) FROM t"), 0);
}

// A page's request reaches the connection only with a plain short "type":
// any top-level "type" text of letters, digits, "_", "-" and "." up to 64
// bytes; nested members and texts that are no request are not the type.
TEST(PageRequestType, OnlyAPlainShortTypeFits) {
  // A type of exactly kPageRequestTypeBytes letters still fits, and one more letter does not.
  const std::string longest(kPageRequestTypeBytes, 'a');
  const struct {
    std::string text;
    bool fits;
  } kCases[] = {
      {R"({"type":"online_check","acc":"1"})", true},
      {R"({"type":"a.b-c_D9"})", true},
      {R"({"type":""})", true},
      {R"({"type":5,"x":"a b"})", true},
      {R"({"x":{"type":"a b"},"y":["a b"]})", true},
      {R"([{"type":"a b"}])", true},
      {"not json", true},
      {R"({"type":")" + longest + R"("})", true},
      {R"({"type":")" + longest + R"(a"})", false},
      {R"({"type":"a b"})", false},
      {R"({"type":"online_check\n"})", false},
      {R"({"type":"тип"})", false},
      {R"({"type":"a/../b"})", false},
      {R"({"type":"ok","type":"not ok"})", false},
      {R"({"x":1,"type":"a;b"})", false},
      // Read as it is sent: without the control bytes and spaces around it.
      {"\x01" + std::string(R"({"type":")") + std::string(4 << 20, 't') + R"("})", false},
      {" \t\x02{\"type\":\"a b\"}\x1f\n", false},
      {"\x01{\"type\":\"online_check\"}\x01", true},
  };
  for (const auto& c : kCases) {
    std::string type;
    // Starts true, so the check shows the function clears it when no cap is passed.
    bool over_caps = true;
    EXPECT_EQ(PageRequestTypeFits(c.text, &type, &over_caps), c.fits) << CutText(c.text);
    EXPECT_FALSE(over_caps) << CutText(c.text);
    // The type handed back is bounded even when the request holds a 4 MiB type.
    EXPECT_LE(type.size(), kPageRequestTypeBytes + 32) << CutText(c.text);
  }
}

// A request of more values, or deeper, than a request holds is refused as
// it is read, before any tree of it is built.
TEST(PageRequestType, ARequestPastTheCapsIsRefusedAsItIsRead) {
  // About 4 MiB of "{}," items, over a million values.
  std::string many = "[";
  while (many.size() < (4u << 20)) many += "{},";
  many += "{}]";
  const struct {
    std::string text;
    std::string over;
  } kCases[] = {
      {many, "more JSON values than allowed"},
      {std::string(kJsonMaxDepth + 1, '['), "the request is nested deeper than allowed"},
      {"{\"a\":" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + "}",
       "the request is nested deeper than allowed"},
  };
  for (const auto& c : kCases) {
    std::string type;
    bool over_caps = false;
    // A request past a cap does not fit, and the out text then carries the reason in place of a
    // type.
    EXPECT_EQ(PageRequestTypeFits(c.text, &type, &over_caps), c.over.empty()) << CutText(c.text);
    EXPECT_EQ(over_caps, !c.over.empty()) << CutText(c.text);
    if (!c.over.empty()) {
      EXPECT_EQ(type, c.over);
    }
  }
  // The cap counts every value, the array too.
  const auto values = [](std::size_t n) {
    std::string text = "[1";
    for (std::size_t i = 2; i < n; ++i) text += ",1";
    return text + "]";
  };
  // Exactly kPageRequestValuesMax values fit, and one more is refused.
  EXPECT_TRUE(PageRequestTypeFits(values(kPageRequestValuesMax)));
  EXPECT_FALSE(PageRequestTypeFits(values(kPageRequestValuesMax + 1)));
}

// A request whose type does not fit is answered false and reaches no
// handler, with one line quoting the type cut; many such calls write one
// line a second with their count. A request that fits goes on, and with an
// answer that comes later the page's call waits for it.
TEST_F(CefProcessorTest, ARequestOfAnUnplainTypeIsRefusedBeforeTheConnection) {
  // Default settings and a cleared budget, so the refusal lines are written.
  SetPageBudgetSettings(TPageBudgetSettings{});
  ForgetPageBudgets();
  std::vector<std::string> reached;
  cef_.OnHTTPRequest = [&](const std::string& s) {
    reached.push_back(s);
    return std::string("{}");
  };
  // A 4 MiB type, to show the refusal line quotes it cut.
  const TCefArgs huge = {A::Text(R"({"type":")" + std::string(4 << 20, 't') + R"("})")};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Show(cef_.Execute("http_request", huge).Value), "<false>");
  // Short ones for the count: many within a second however slow the machine.
  const TCefArgs unplain = {A::Text(R"({"type":"a b"})")};
  // Fifty refusals within a second, folded into one count line.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Show(cef_.Execute("http_request", unplain).Value), "<false>");
  EXPECT_TRUE(reached.empty());
  // Writes the pending count line, so the log can be read.
  FlushPageLogs();
  const std::string log = LogText(TLog::GetInstance().LogName());
  // The type is quoted up to 64 bytes, then an ellipsis.
  const std::string line = "[TCefProcessor.http_request] Запрос отклонен: тип [" + std::string(64, 't') + "…";
  EXPECT_NE(log.find(line), std::string::npos);
  // No run of 65 't' characters, so the 4 MiB type never reached the log.
  EXPECT_EQ(log.find(std::string(65, 't')), std::string::npos);
  EXPECT_NE(log.find("more like it not written)"), std::string::npos);
  EXPECT_LT(log.size(), std::size_t{64} << 10);

  // The later answer: refused at once, or given when the handler gives it.
  std::vector<std::function<void(const TCefValue&)>> pending;
  // The asynchronous handler only keeps each completion, so the test decides when the answer
  // arrives.
  cef_.OnHTTPRequestAsync = [&](const std::string& s, std::function<void(const TCefValue&)> done) {
    reached.push_back(s);
    pending.push_back(std::move(done));
  };
  std::vector<std::string> answers;
  const auto done = [&](const TCefResult& r) { answers.push_back(Show(r.Value)); };
  // A native with no asynchronous path gives false from ExecuteAsync and calls nothing. answers
  // stays empty until the next call.
  EXPECT_FALSE(cef_.ExecuteAsync("soft_version", {}, done));
  // A refused request is still taken, and its false is delivered at once, before ExecuteAsync
  // returns.
  EXPECT_TRUE(cef_.ExecuteAsync("http_request", huge, done));
  EXPECT_EQ(answers, std::vector<std::string>{"<false>"});
  EXPECT_TRUE(reached.empty());
  EXPECT_TRUE(cef_.ExecuteAsync("http_request", {A::Text(R"({"type":"online_check"})")}, done));
  EXPECT_EQ(reached, std::vector<std::string>{R"({"type":"online_check"})"});
  ASSERT_EQ(pending.size(), 1u);
  // The fitting request waits: no answer has arrived yet.
  EXPECT_EQ(answers.size(), 1u);
  // Giving the answer later calls done and writes the return value to the debug log.
  pending[0](std::string(R"({"rc":0})"));
  EXPECT_EQ(answers, (std::vector<std::string>{"<false>", R"("{"rc":0}")"}));
  EXPECT_NE(LogText("JS-debug").find(R"(return value: "{"rc":0}")"), std::string::npos);
  // An answer after its processor is gone still reaches the page.
  auto gone = std::make_unique<TCefProcessor>();
  gone->OnHTTPRequestAsync = cef_.OnHTTPRequestAsync;
  gone->OnGetSiteCommand = [](const std::string&) { ADD_FAILURE() << "a processor gone was told"; };
  EXPECT_TRUE(gone->ExecuteAsync("http_request", {A::Text("{}")}, done));
  gone.reset();
  ASSERT_EQ(pending.size(), 2u);
  pending[1](false);
  EXPECT_EQ(answers.back(), "<false>");
}

// Each processor is its page's window: after one window's long call its next
// calls are refused, while another window's run.
TEST_F(CefProcessorTest, EachProcessorIsItsPagesWindow) {
  // A window's call that runs past the time budget makes that window's next calls refused, while
  // other windows keep running.
  Exec("pages.db", "CREATE TABLE t (v TEXT);");
  SetPageCallShare(true);
  SetPageTimeBudget(1000);
  // Its destructor runs on every exit of the test, an ASSERT failure included, and puts the shared
  // budget settings back.
  struct Restore {
    ~Restore() {
      SetPageTimeBudget(kPageTimeBudgetMs);
      SetPageCallShare(true);  // no refusal left for the tests after
    }
  } restore;
  TCefProcessor other;
  const void* during = nullptr;
  // Records which window was current while the query ran.
  auto select = [&](const std::string& q, const std::string& db) {
    during = TPageWindowScope::Current();
    return SelectToJSON(q, db);
  };
  cef_.OnSelectFromDBName = select;
  other.OnSelectFromDBName = select;
  auto reply = [](const TCefResult& r) { return nlohmann::json::parse(std::get<std::string>(r.Value)); };
  // A recursive CTE with no end. Only the 1000 ms budget stops it.
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  const auto long_call = reply(cef_.Execute("select_from_db_name", {A::Text(endless), A::Text("pages.db")}));
  EXPECT_NE(long_call["info"]["msg"].get<std::string>().find("stopped: longer than 1000 ms"), std::string::npos)
      << long_call;
  EXPECT_EQ(during, &cef_);
  // The window scope is cleared once the call returns.
  EXPECT_EQ(TPageWindowScope::Current(), nullptr);
  // This window's next calls are refused (for as long as the call ran, at
  // least its budget) ...
  const auto refused = reply(cef_.Execute("select_from_db_name", {A::Text("SELECT 1 AS one"), A::Text("pages.db")}));
  EXPECT_NE(refused["info"]["msg"].get<std::string>().find("The call was not run"), std::string::npos) << refused;
  EXPECT_EQ(Show(cef_.Execute("sync_update_db", {A::Text("INSERT INTO t VALUES ('a')"), A::Text("pages.db")}).Value),
            "<false>");
  // ... the other window's run. (The worker the long call ended starts
  // again for a call of no window first: its start, long on a loaded
  // machine, would count as a long call of the other window.)
  SetPageTimeBudget(kPageTimeBudgetMs);
  ASSERT_EQ(nlohmann::json::parse(SelectToJSON("SELECT 1 AS one", "pages.db"))["records"],
            nlohmann::json::parse(R"([{"one":1}])"));
  const auto answered = reply(other.Execute("select_from_db_name", {A::Text("SELECT 1 AS one"), A::Text("pages.db")}));
  EXPECT_EQ(answered["records"], nlohmann::json::parse(R"([{"one":1}])")) << answered;
  EXPECT_EQ(during, &other);
  EXPECT_EQ(Show(other.Execute("sync_update_db", {A::Text("INSERT INTO t VALUES ('b')"), A::Text("pages.db")}).Value),
            "<true>");
  // The refused window's insert wrote nothing, while the other window's insert wrote one row.
  EXPECT_EQ(Count("pages.db", "SELECT count(*) FROM t WHERE v = 'a'"), 0);
  EXPECT_EQ(Count("pages.db", "SELECT count(*) FROM t WHERE v = 'b'"), 1);
  // A closed window's refusal goes with it: a window opened at its address
  // starts afresh.
  auto closing = std::make_unique<TCefProcessor>();
  closing->OnSelectFromDBName = select;
  closing->Execute("select_from_db_name", {A::Text(endless), A::Text("pages.db")});
  // Its address only, kept as a number (read back, not followed): no pointer
  // to the window gone is kept.
  const volatile std::uintptr_t at = reinterpret_cast<std::uintptr_t>(closing.get());
  // Turns the kept number back into a key for lookup only.
  auto key = [&at] { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(at)); };
  // An empty text means no refusal. After the endless call this window has one.
  EXPECT_NE(PageCallRefusal(key()), "");
  closing.reset();
  // Freeing the processor removes its refusal entry.
  EXPECT_EQ(PageCallRefusal(key()), "");
}

// A page's log call writes one JS line. The debug log then gets only its result, not its
// description, while other natives are described.
TEST_F(CefProcessorTest, LogWritesOneJsLineAndOnlyItsResultToDebug) {
  EXPECT_EQ(Show(cef_.Execute("log", {A::Text("x")}).Value), "<true>");
  cef_.Execute("read_barcode", {});
  const std::string js = LogText("JS");
  EXPECT_NE(js.find(" [JS] x\r\n"), std::string::npos) << js;
  const std::string debug = LogText("JS-debug");
  EXPECT_EQ(debug.find("function: \"log\""), std::string::npos) << debug;
  EXPECT_NE(debug.find("[Debug] return value: \"true\""), std::string::npos) << debug;
  EXPECT_NE(debug.find("[Debug] function: \"read_barcode\""), std::string::npos) << debug;
}

// Secrets a page passes (or gets back) never reach the logs; the handlers
// get them whole.
TEST_F(CefProcessorTest, SecretsOfArgumentsAndResultsAreMaskedInTheLogs) {
  // The cases cover several spellings: differently cased keys ("Pass"), numeric values, a secret
  // whose value is an array, JSON inside a string member, JSON that does not parse and card
  // verification keys.
  struct Case {
    const char* native;
    std::string arg;
    std::string reply;
  } cases[] = {
      {"http_request", R"({"type":"login","login":"kassir","password":"Sekret-1"})", R"({"rc":0})"},
      {"http_request", R"({"user" : {"Pass": 918273645, "pin":"Sekret-8"}, "list":[{"pwd":["Sekret-2",{"a":1}]}]})",
       R"({"rc":0,"token":"Sekret-3"})"},
      // A document inside a string member, and one that does not parse.
      {"http_request", R"({"data":"{\"password\":\"Sekret-4\",\"acc\":\"9001\"}"})", R"({"rc":0})"},
      {"set_form_position", R"({"left":1,"secret":"Sekret-5","broken":)", "{}"},
      {"print_non_fiscal_receipt", R"([{"check_param":{"card_cvv":"Sekret-6","cvv":"Sekret-7"}}])", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string got;
    cef_.OnHTTPRequest = [&](const std::string& s) {
      got = s;
      return c.reply;
    };
    cef_.OnSetFormPosition = [&](const std::string& s) {
      got = s;
      return true;
    };
    // The same recording lambda serves receipts, since both take one text and answer true.
    cef_.OnPrintNonFiscalReceipt = cef_.OnSetFormPosition;
    cef_.Execute(c.native, {A::Text(c.arg)});
    EXPECT_EQ(got, c.arg);
    // A failing call logs its description to the main log.
    cef_.OnHTTPRequest = [](const std::string&) -> std::string { throw std::runtime_error("down"); };
    cef_.Execute("http_request", {A::Text(c.arg)});
    cef_.Execute("log", {A::Text(c.arg)});
  }
  std::string logs;
  for (const char* name : {"JS-debug", "JS"}) logs += LogText(name);
  logs += LogText(TLog::GetInstance().LogName());
  // None of the eight secret texts appears in any of the three logs.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(logs.find("Sekret-" + std::to_string(i)), std::string::npos) << i << logs;
  EXPECT_EQ(logs.find("918273645"), std::string::npos);
  // What is not secret stays readable.
  const std::string debug = LogText("JS-debug");
  EXPECT_NE(debug.find(R"(argument[0]: "{"type":"login","login":"kassir","password":"***"}")"), std::string::npos)
      << debug;
  // An array value under a secret key is replaced as a whole with "***".
  EXPECT_NE(debug.find(R"("list":[{"pwd":"***"}]})"), std::string::npos) << debug;
  EXPECT_NE(debug.find(R"(\"acc\":\"9001\")"), std::string::npos) << debug;
  EXPECT_NE(debug.find(R"(return value: "{"rc":0,"token":"***"}")"), std::string::npos) << debug;
  EXPECT_NE(debug.find(R"("card_cvv":"***","cvv":"***")"), std::string::npos) << debug;
}

// The spellings a page can choose reach none of the three logs: the call's
// arguments and result in "JS-debug", the page's own lines in "JS", the
// description of a failed call in the main log.
TEST_F(CefProcessorTest, EverySpellingOfASecretIsMaskedInTheLogs) {
  // Key spellings in different case styles and scripts, escaped Unicode keys, line breaks around
  // the colon, form-encoded text and free text with card numbers. Card numbers keep only their
  // last four digits.
  const std::string args[] = {
      R"({"card_pin":"Sekret-1","otp":"Sekret-2","api_key":"Sekret-3","пароль":"Sekret-4","acc":"9001"})",
      R"({"card_number":"1234 5678 9012 3456","ПАРОЛЬ":"Sekret-5","apiKey":"Sekret-6"})",
      R"({"\u0070assword":"Sekret-7","\u043f\u0430\u0440\u043e\u043b\u044c":"Sekret-8"})",
      "{\"password\"\n:\"Sekret-9\",\n\"pin\"\r\n:\r\n\"Sekret-10\"}",
      "login=kassir&password=Sekret-11&amount=5",
      "оплата принята, password=Sekret-12, карта 4111 1111 1111 1111",
      R"({"data":"{\"otp\":\"Sekret-13\",\"acc\":\"9001\"}"})",
  };
  for (const std::string& arg : args) {
    SCOPED_TRACE(arg);
    std::string got;
    cef_.OnHTTPRequest = [&](const std::string& s) {
      got = s;
      return R"({"rc":0,"sms_otp":"Sekret-14","card":"4111111111111111"})";
    };
    cef_.Execute("http_request", {A::Text(arg)});
    // Masking affects only the logs. The handler still gets the exact text.
    EXPECT_EQ(got, arg);  // the handler gets the text whole
    cef_.Execute("log", {A::Text(arg)});
    cef_.OnHTTPRequest = [](const std::string&) -> std::string { throw std::runtime_error("down"); };
    cef_.Execute("http_request", {A::Text(arg)});
  }
  // Read once, after all calls, so every line of all three logs is checked.
  const std::string debug = LogText("JS-debug"), js = LogText("JS"), main = LogText(TLog::GetInstance().LogName());
  for (const std::string* log : {&debug, &js, &main}) {
    EXPECT_EQ(log->find("Sekret"), std::string::npos) << *log;
    for (const char* number : {"4111 1111 1111 1111", "4111111111111111", "1234 5678 9012 3456"})
      EXPECT_EQ(log->find(number), std::string::npos) << number << *log;
  }
  // What is not secret stays readable, in each log.
  EXPECT_NE(debug.find(R"("пароль":"***","acc":"9001")"), std::string::npos) << debug;
  EXPECT_NE(debug.find(R"("card_number":"****3456")"), std::string::npos) << debug;
  EXPECT_NE(debug.find(R"(return value: "{"rc":0,"sms_otp":"***","card":"****1111"}")"), std::string::npos) << debug;
  EXPECT_NE(js.find("[JS] login=kassir&password=***&amount=5\r\n"), std::string::npos) << js;
  EXPECT_NE(js.find("карта ****1111\r\n"), std::string::npos) << js;
  EXPECT_NE(main.find(R"(\"otp\":\"***\",\"acc\":\"9001\")"), std::string::npos) << main;
}

// Text with no secret key stays unchanged. The cases include "password" as an array element, a
// similar word, an unclosed quote, escaped quotes inside a value, and text nested 100000 levels
// deep.
TEST(CefSecretMask, TextsWithoutSecretsStayAsTheyAre) {
  for (const std::string& text :
       {std::string(), std::string("plain \"text\": with quotes"), std::string(R"({"acc":"9001","amount":5})"),
        std::string(R"(["password", "passage"])"), std::string("\"unclosed"), std::string(R"({"a":"\"pass\""})"),
        std::string(100000, '[') + "\"password\"" + std::string(100000, ']')}) {
    EXPECT_EQ(MaskSecrets(text), text);
  }
  // A secret whose value never ends is masked to the end.
  EXPECT_EQ(MaskSecrets(R"({"password":{"a":[1,2)"), R"({"password":"***")");
  EXPECT_EQ(MaskSecrets(R"({"password":"abc)"), R"({"password":"***")");
  // A key 50000 levels deep is still found and masked.
  EXPECT_EQ(MaskSecrets(std::string(50000, '{') + "\"pin\":\"1\""), std::string(50000, '{') + "\"pin\":\"***\"");
}

// The database natives accept only a plain file name of the database folder. An SQL error, a
// missing file, a path with "..", even one that leads back in, and an absolute path all answer
// false without changing the data.
TEST_F(CefProcessorTest, DatabaseNativesRunOnPlainFilesOfTheDatabaseFolder) {
  Exec("pages.db", "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');");
  EXPECT_EQ(Show(cef_.Execute("sync_update_db", {A::Text("INSERT INTO t VALUES ('a')"), A::Text("pages.db")}).Value),
            "<true>");
  EXPECT_EQ(Count("pages.db", "SELECT count(*) FROM t"), 2);
  // An SQL error, a missing file and a path out of the folder: false, nothing lost.
  EXPECT_EQ(Show(cef_.Execute("sync_update_db", {A::Text("INSERT INTO nope VALUES (1)"), A::Text("pages.db")}).Value),
            "<false>");
  EXPECT_EQ(Show(cef_.Execute("sync_update_db", {A::Text("DELETE FROM t"), A::Text("missing.db")}).Value),
            "<false>");
  EXPECT_EQ(Show(cef_.Execute("sync_update_db", {A::Text("DELETE FROM t"), A::Text("../Database/pages.db")}).Value),
            "<false>");
  EXPECT_EQ(Show(cef_.Execute("async_update_db", {A::Text("DELETE FROM t"), A::Text("/etc/pages.db")}).Value),
            "<false>");
  EXPECT_EQ(Count("pages.db", "SELECT count(*) FROM t"), 2);

  EXPECT_EQ(Show(cef_.Execute("async_update_db", {A::Text("INSERT INTO t VALUES ('b')"), A::Text("pages.db")}).Value),
            "<true>");
  // Waits for the background write before counting, as async_update_db answers before it writes.
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Count("pages.db", "SELECT count(*) FROM t"), 3);
}

TEST_F(CefProcessorTest, PageQueryOnTheInstalledCatalogue) {
  // Builds the installed schema so the services table exists.
  ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
  Exec("services.db", "INSERT INTO services (id, name, account, enable) VALUES (7, 'Связь', '408', 1)");
  cef_.OnSelectFromDBName = [](const std::string& q, const std::string& db) { return SelectToJSON(q, db); };
  const TCefResult r = cef_.Execute("select_from_db_name", {A::Text("SELECT id, name FROM services"),
                                                           A::Text("services.db")});
  const auto j = nlohmann::json::parse(std::get<std::string>(r.Value));
  EXPECT_EQ(j["info"]["error"], false);
  ASSERT_EQ(j["records"].size(), 1u);
  EXPECT_EQ(j["records"][0]["name"], "Связь");

  const TCefResult bad = cef_.Execute("select_from_db_name", {A::Text("SELECT nope FROM services"),
                                                             A::Text("services.db")});
  const auto e = nlohmann::json::parse(std::get<std::string>(bad.Value));
  EXPECT_EQ(e["info"]["error"], true);
  // An error reply sets info.error and leaves out records.
  EXPECT_FALSE(e.contains("records"));
}

// iconv converts from the given code page, or decodes base64 first when the third argument is
// true. An undefined third argument counts as false. A code page that is not accepted gives false,
// and a converted text equal to "FALSE" is answered as false.
TEST_F(CefProcessorTest, Iconv) {
  const std::string cp866_privet_b64 = "j+CooqXi";  // "Привет" in code page 866
  const std::vector<Case> cases = {
      {"1251", {A::Text("Привет"), A::Text("1251")}, std::string("Привет")},
      {"utf", {A::Text("Привет"), A::Text("utf")}, false},
      {"cp866 base64", {A::Text(cp866_privet_b64), A::Text("cp866"), A::Bool(true)}, std::string("Привет")},
      {"CP-866 base64", {A::Text(cp866_privet_b64), A::Text("CP-866"), A::Bool(true)}, std::string("Привет")},
      {"utf-8 base64", {A::Text("0J/RgA=="), A::Text("65001"), A::Bool(true)}, std::string("Пр")},
      {"65535", {A::Text("abc"), A::Text("65535")}, false},
      {"cp", {A::Text("abc"), A::Text("cpx")}, false},
      {"unknown page", {A::Text("abc"), A::Text("99999")}, false},
      {"undefined flag", {A::Text("abc"), A::Text("1251"), A::Undefined()}, std::string("abc")},
      {"result FALSE", {A::Text("FALSE"), A::Text("1251")}, false},
  };
  for (const Case& c : cases) {
    const TCefResult r = cef_.Execute("iconv", c.args);
    EXPECT_TRUE(r.Handled) << c.name;
    EXPECT_EQ(Show(r.Value), Show(c.value)) << c.name;
  }
}

// validFile answers true only for a regular file whose resolved path lies inside SitePath.
// Backslashes count as separators, and links are followed to their targets.
TEST_F(CefProcessorTest, ValidFileStaysInsideTheSite) {
  test::TempDir site;
  fs::create_directories(site / "js");
  std::ofstream(site / "js/app.js") << "x";
  test::TempDir outside;
  std::ofstream(outside / "secret.txt") << "x";
  // Links out of the site folder, and one that stays inside.
  fs::create_symlink(outside / "secret.txt", site / "secret.txt");
  fs::create_directory_symlink(outside.path(), site / "out");
  fs::create_symlink(site / "js/app.js", site / "app-link.js");
  cef_.SitePath = site.path();
  const std::vector<Case> cases = {
      {"forward", {A::Text("js/app.js")}, true},
      {"backslash", {A::Text("js\\app.js")}, true},
      {"link inside", {A::Text("app-link.js")}, true},
      {"missing", {A::Text("js/none.js")}, false},
      {"folder", {A::Text("js")}, false},
      {"dotdot", {A::Text("../" + fs::path(outside.path()).parent_path().filename().string() + "/secret.txt")}, false},
      {"dotdot backslash", {A::Text("js\\..\\..\\x")}, false},
      {"dotdot inside", {A::Text("js/../js/app.js")}, false},
      {"absolute", {A::Text(outside.path() + "secret.txt")}, false},
      {"file link out", {A::Text("secret.txt")}, false},
      {"folder link out", {A::Text("out/secret.txt")}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(cef_.Execute("validFile", c.args).Value), Show(c.value)) << c.name;
  // SiteFile resolves a link inside the site to the canonical path of its target.
  EXPECT_EQ(SiteFile(site.path(), "app-link.js"), fs::canonical(site / "js/app.js").string());
}

// The factory throws on its first call, so the first UMarshCheck answers false and the second
// creates the reader. attempts == 2 shows the reader is created only once after that.
TEST_F(CefProcessorTest, CardReaderIsCreatedOnceAndRetriedAfterAFailure) {
  std::vector<std::string> calls;
  int attempts = 0;
  TCefProcessor cef([&]() -> std::unique_ptr<ICefCardReader> {
    if (++attempts == 1) throw std::runtime_error("not registered");
    return std::make_unique<FakeReader>(&calls);
  });
  EXPECT_EQ(Show(cef.Execute("UMarshCheck", {}).Value), "<false>");
  EXPECT_EQ(Show(cef.Execute("UMarshCheck", {}).Value), "<true>");
  EXPECT_EQ(Show(cef.Execute("UMarshCardMessage", {A::Text("m1")}).Value), "\"reply to m1\"");
  // A reader exception reaches the page as "ERROR: " plus its text, not as undefined.
  EXPECT_EQ(Show(cef.Execute("UMarshCardMessage", {A::Text("boom")}).Value), "\"ERROR: reader failed\"");
  // UMarshConfig needs a number for the port and a non-empty text for the reader name. Other
  // arguments give false without reaching the reader.
  EXPECT_EQ(Show(cef.Execute("UMarshConfig", {A::Text("3"), A::Text("R")}).Value), "<false>");
  EXPECT_EQ(Show(cef.Execute("UMarshConfig", {A::Int(3), A::Text("")}).Value), "<false>");
  EXPECT_EQ(Show(cef.Execute("UMarshConfig", {A::Int(3), A::Int(4)}).Value), "<false>");
  EXPECT_EQ(Show(cef.Execute("UMarshConfig", {A::Int(3)}).Value), "<false>");
  EXPECT_EQ(Show(cef.Execute("UMarshConfig", {A::Int(3), A::Text("R")}).Value), "<true>");
  EXPECT_EQ(attempts, 2);
  // Only the accepted calls reached the reader, in order.
  EXPECT_EQ(calls, (std::vector<std::string>{"processMessage(m1)", "sbskComPort(3)", "smReaderName(R)"}));
}

// The extension text is one line with no newlines. It defines cef, then one wrapper for each
// native that guards its arguments and calls the native, and it ends with the cef.UMarsh wrappers.
TEST(CefExtension, TextFollowsTheFunctionTable) {
  const std::string text = CefExtensionText();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind("var cef;if (!cef) cef = {};(function() {  cef.validFile = function(arg) {", 0), 0u);
  EXPECT_NE(text.find("  cef.validFile = function(arg) {    native function validFile();    if(arg) return "
                      "validFile(arg);  };  cef.CheckInternet = function(arg) {    native function CheckInternet();"
                      "    return CheckInternet(arg);  };"),
            std::string::npos);
  EXPECT_NE(text.find("  cef.iconv = function(src, code_page, is_base64) {    native function iconv();    "
                      "if(is_base64 == \"undefined\") is_base64 = false;    if(src && code_page) return "
                      "iconv(src, code_page, is_base64);  };"),
            std::string::npos);
  EXPECT_NE(text.find("  cef.select_from_db_name = function(arg, name) {    native function select_from_db_name();"
                      "    if(arg && name) return select_from_db_name(arg, name);  };"),
            std::string::npos);
  const std::string tail =
      "  cef.soft_version = function() {    native function soft_version();    return soft_version();  };"
      "})();cef.UMarsh = {};(function() {  cef.UMarsh.check = function() {    native function UMarshCheck();"
      "    return UMarshCheck();  };  cef.UMarsh.cardMessage = function(arg) {    native function "
      "UMarshCardMessage();    return UMarshCardMessage(arg);  };  cef.UMarsh.config = function(comNumber, "
      "readerName) {    native function UMarshConfig();    return UMarshConfig(comNumber, readerName);  };})();";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The native table has 29 entries.
  EXPECT_EQ(CefNatives().size(), 29u);
}

}  // namespace
}  // namespace tp
