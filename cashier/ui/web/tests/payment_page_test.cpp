#include "web/payment_page.h"
#include "ui_core/payment_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "exchange_fixture.h"
#include "foundation/cashier_global_var.h"
#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "key_fixture.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_constants.h"
#include "operations/ui_services.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "resolver_stand_in.h"
#include "silent_listener.h"
#include "ui_core/payment_queue.h"
#include "ui_core/payment_records.h"
#include "ui_core/register_guard.h"
#include "web_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FakeWindow : public IPaymentWindow {
 public:
  int closed = 0, scanner_on = 0, pumped = 0;
  TFormGeometry geometry{{10, 20, 800, 600}, 16, 39};
  TScreenFacts facts = OneScreen();  // unless a test says otherwise
  static TScreenFacts OneScreen() {
    TScreenFacts f;
    f.Monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
    return f;
  }
  void ClosePaymentWindow() override { ++closed; }
  void EnableBarcodeScanner() override { ++scanner_on; }
  TFormGeometry Geometry() override { return geometry; }
  void SetGeometry(const TFormGeometry& g) override { geometry = g; }
  TScreenFacts ScreenFacts() override { return facts; }
  void ProcessMessages() override { ++pumped; }
};

class PaymentPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    fs::create_directories(GlobalVars().DatabasePath);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
  }
  static std::string LogText(const std::string& name) { return test::LogText(name); }

  test::Installation inst_{{}, false};
  TPaymentQueue queue_{CashierVars()};
  FakeWindow window_;
  TPaymentPage page_{queue_, window_};
};

json Pay(const json& params) { return json{{"params", params}, {"receipt", {{"check_param", json::object()}}}}; }

// The gate stand-in a page's requests go to: an installation whose
// "Sender.ini" points at it. With kFreshLogs its logs go to their folder and
// the pages' budget starts afresh at its defaults; kLogsAsLeft leaves both.
struct TPageGate {
  enum TLogs { kLogsAsLeft, kFreshLogs };
  explicit TPageGate(TLogs logs) : server(Options(inst)) {
    if (logs == kFreshLogs) {
      TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
      SetPageBudgetSettings(TPageBudgetSettings{});
      ForgetPageBudgets();
    }
    server.Start();
    test::UseGateServer(server);
  }
  // Answers every "online_check" with `reply`.
  void AnswerOnlineCheck(const json& reply = json{{"rc", 0}}) {
    server.On("online_check", [reply](const sim::GateRequest&) { return sim::GateReply::Json(reply); });
  }
  static sim::GateServer::Options Options(const test::ExchangeInstallation& installation) {
    sim::GateServer::Options options;
    options.cert_dir = installation.root() + "gate/";
    return options;
  }

  test::ExchangeInstallation inst;
  sim::GateServer server;
};

// The event loop of a test without a window.
struct TCoreApp {
  int argc = 1;
  char name[sizeof("ui_web_tests")] = "ui_web_tests";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
};

TEST_F(PaymentPageTest, SavePayAddsEveryElementInOrderAndClosesTheWindow) {
  int changed = 0;
  page_.OnQueueChanged = [&] { ++changed; };
  const json pays = json::array(
      {Pay({{"id", "a1"}, {"receipt", "r1"}, {"service", 7}, {"service_name", "Связь"}, {"acc", "9001"},
            {"amount_pl", 100.5}, {"amount_kl", "101.50"}, {"amount_fee", 1}}),
       Pay({{"id", "a2"}, {"receipt", "r2"}, {"service", "300001"}, {"acc", 42}, {"amount_pl", 5}})});
  TCefProcessor cef;
  cef.BindHost(page_);
  const TCefResult r = cef.Execute("save_pay", {TCefArg::Text(pays.dump())});
  EXPECT_EQ(std::get<bool>(r.Value), true);
  ASSERT_EQ(queue_.Size(), 2u);
  const TQueuePay& first = queue_.Row(0);
  EXPECT_EQ(first.id, "a1");
  EXPECT_EQ(first.receipt, "r1");
  EXPECT_EQ(first.service_id, 7);
  EXPECT_EQ(first.service_name, "Связь");
  EXPECT_EQ(first.account, "9001");
  EXPECT_EQ(first.amount_pl.ToString(2), "100.50");
  EXPECT_EQ(first.amount_kl.ToString(2), "101.50");
  EXPECT_EQ(first.commiss.ToString(2), "1.00");
  EXPECT_FALSE(first.printed);
  EXPECT_FALSE(first.saved);
  // Stored whole, compact, non-ASCII escaped.
  EXPECT_NE(first.params_json.find("\"service_name\":\"\\u0421\\u0432"), std::string::npos) << first.params_json;
  EXPECT_EQ(json::parse(first.params_json), pays[0]["params"]);
  EXPECT_EQ(json::parse(first.receipt_json), pays[0]["receipt"]);
  EXPECT_EQ(queue_.Row(1).id, "a2");
  EXPECT_EQ(queue_.Row(1).service_id, 300001);
  EXPECT_EQ(queue_.Row(1).account, "42");
  EXPECT_EQ(queue_.Row(1).amount_kl.ToString(2), "0.00");
  EXPECT_EQ(window_.closed, 1);
  EXPECT_EQ(changed, 1);
}

TEST_F(PaymentPageTest, SavePayRefusesTheWholeDocumentWhenAnyElementIsBad) {
  TQueuePay kept;
  kept.id = "kept";
  queue_.Append(kept);
  const json good = Pay({{"id", "g"}, {"service", 7}, {"amount_pl", 10}});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "[{\"params\":"},
      {"an object", good.dump()},
      {"empty array", "[]"},
      {"no receipt", json::array({good, json{{"params", good["params"]}}}).dump()},
      {"params not an object", json::array({json{{"params", "x"}, {"receipt", json::object()}}}).dump()},
      {"service not a number", json::array({good, Pay({{"service", "7a"}})}).dump()},
      {"no service", json::array({Pay({{"id", "x"}})}).dump()},
      {"service out of range", R"([{"params":{"service":18446744073709551615},"receipt":{}}])"},
      {"amount not a number", json::array({good, Pay({{"service", 7}, {"amount_pl", "ten"}})}).dump()},
  };
  for (const auto& [name, text] : cases) {
    window_.closed = 0;
    page_.PageOpened();  // each document on a window of its own
    EXPECT_FALSE(page_.SavePayToQueue(text)) << name;
    EXPECT_EQ(window_.closed, 1) << name;
    ASSERT_EQ(queue_.Size(), 1u) << name;
    EXPECT_EQ(queue_.Row(0).id, "kept");
  }
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("Платёж не добавлен в очередь"), std::string::npos);
}

// A page's amounts are taken only where a register holds them: save_pay
// refuses a payment whose amount, fee or price (its "other_pays" rows' too)
// is past ten whole digits, or below 0 but for a refund, as it refuses any
// bad payment: false, nothing queued, the window closed, one line; a
// receipt's items likewise, in save_pay and in a non-fiscal print.
TEST_F(PaymentPageTest, APagesAmountsAreTakenWithinWhatARegisterHolds) {
  const std::string limit = kRegisterAmountLimit.ToString(2);
  const auto refund = [](json params) {
    return json{{"params", std::move(params)}, {"receipt", {{"check_param", {{"type", 3}}}}}};
  };
  const auto with_items = [](json params, json items) {
    json pay = Pay(std::move(params));
    pay["receipt"]["add_pay"] = std::move(items);
    return pay;
  };
  const json base = {{"id", "p"}, {"service", 7}};
  const auto params = [&](json extra) {
    json p = base;
    p.update(extra);
    return p;
  };
  const struct {
    const char* what;
    json pay;
    bool saved;
  } kCases[] = {
      {"the register's largest", Pay(params({{"amount_pl", limit}, {"amount_kl", limit}})), true},
      {"a cent past it", Pay(params({{"amount_pl", "10000000000.00"}})), false},
      {"900,000,000,000,000.00", Pay(params({{"amount_pl", "900000000000000.00"}})), false},
      {"10^15 as a number", Pay(params({{"amount_pl", 1e15}})), false},
      {"1e300", Pay(params({{"amount_pl", 1e300}})), false},
      {"int64 max", Pay(params({{"amount_pl", std::numeric_limits<std::int64_t>::max()}})), false},
      {"int64 min", Pay(params({{"amount_pl", std::numeric_limits<std::int64_t>::min()}})), false},
      {"a fee past it", Pay(params({{"amount_pl", 10}, {"amount_fee", "900000000000000"}})), false},
      {"amount_kl past it", Pay(params({{"amount_pl", 10}, {"amount_kl", 9e14}})), false},
      {"a price past it", Pay(params({{"amount_pl", 10}, {"price", "99999999999"}})), false},
      {"a negative sale", Pay(params({{"amount_pl", -10}})), false},
      {"a negative fee", Pay(params({{"amount_pl", 10}, {"amount_fee", "-1"}})), false},
      {"a negative refund", refund(params({{"amount_pl", -10}, {"amount_kl", -10}})), true},
      {"a refund past it", refund(params({{"amount_pl", "-900000000000000"}})), false},
      {"an other_pays row past it",
       Pay(params({{"amount_pl", 10},
                   {"other_pays",
                    json::array({{{"pay", {{"id", "o"}, {"amount_pl", 9e14}}}, {"receipt", json::object()}}})}})),
       false},
      {"an other_pays receipt's item past it",
       Pay(params({{"amount_pl", 10},
                   {"other_pays", json::array({{{"pay", {{"id", "o"}}},
                                                {"receipt", {{"add_pay", json::array({{{"price", 1e12}}})}}}}})}})),
       false},
      {"items within", with_items(params({{"amount_pl", 10}}), json::array({{{"price", 5}, {"quantity", 2}}})), true},
      {"an item's price past it", with_items(params({{"amount_pl", 10}}), json::array({{{"price", 1e12}}})), false},
      {"an item's sum past it",
       with_items(params({{"amount_pl", 10}}), json::array({{{"price", 9999999999.0}, {"quantity", 2}}})), false},
      {"items summing to the register's largest",
       with_items(params({{"amount_pl", 10}}),
                  json::array({{{"price", 4999999999.99}, {"quantity", 1}}, {{"price", 5000000000.0}}})),
       true},
      {"items each within whose sum is past it",
       with_items(params({{"amount_pl", 10}}), json::array({{{"price", 9999999999.0}}, {{"price", 9999999999.0}}})),
       false},
      {"a negative item", with_items(params({{"amount_pl", 10}}), json::array({{{"price", -5}}})), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    queue_.Clear();
    window_.closed = 0;
    page_.PageOpened();
    EXPECT_EQ(page_.SavePayToQueue(json::array({c.pay}).dump()), c.saved);
    EXPECT_EQ(queue_.Size(), c.saved ? 1u : 0u);
    EXPECT_EQ(window_.closed, 1);
  }
  // Refusals of one kind within a second are written as the latest, the last case's.
  FlushPageLogs();
  EXPECT_NE(LogText(TLog::GetInstance().LogName())
                .find("Платёж не добавлен в очередь: элемент 0: сумма price вне пределов регистратора (от 0 до " +
                      limit + ")"),
            std::string::npos);

  std::vector<json> printed;
  page_.PrintReceiptOnRegister = [&](const json& r) {
    printed.push_back(r);
    return true;
  };
  EXPECT_TRUE(page_.PrintNonFiscalReceipt(R"({"add_pay":[{"price":9999999999.99}]})"));
  EXPECT_FALSE(page_.PrintNonFiscalReceipt(R"({"add_pay":[{"price":900000000000000}]})"));
  EXPECT_FALSE(page_.PrintNonFiscalReceipt(R"({"add_pay_1":[{"price":1,"quantity":1e15}]})"));
  // Each item within, their sum past it.
  EXPECT_FALSE(page_.PrintNonFiscalReceipt(R"({"add_pay":[{"price":9999999999.99},{"price":0.01}]})"));
  EXPECT_EQ(printed.size(), 1u);
  FlushPageLogs();
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("сумма чека вне пределов регистратора (от 0 до " + limit + ")"),
            std::string::npos);
}

TEST_F(PaymentPageTest, AWindowAnswersOneSavePay) {
  const std::string doc = json::array({Pay({{"id", "a"}, {"service", 7}, {"amount_pl", 10}})}).dump();
  page_.PageOpened();
  ASSERT_TRUE(page_.SavePayToQueue(doc));
  // A second call (a double click) before the window is freed adds nothing.
  EXPECT_FALSE(page_.SavePayToQueue(doc));
  EXPECT_EQ(queue_.Size(), 1u);
  EXPECT_EQ(window_.closed, 1);
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("Повторный вызов save_pay отклонен"), std::string::npos);
  // Nor after the page cancelled.
  page_.PageOpened();
  page_.CancelPay();
  EXPECT_FALSE(page_.SavePayToQueue(doc));
  EXPECT_EQ(queue_.Size(), 1u);
  // The next payment's page is answered again.
  page_.PageOpened();
  EXPECT_TRUE(page_.SavePayToQueue(doc));
  EXPECT_EQ(queue_.Size(), 2u);
}

TEST_F(PaymentPageTest, TransportCardTopUpIsLoggedPerElement) {
  const json pays = json::array({Pay({{"service", 10103}, {"acc", "T1"}, {"amount_pl", "50"}}),
                                 Pay({{"service", 10103}, {"acc", "T2"}, {"amount_pl", 70}}),
                                 Pay({{"service", 7}, {"acc", "other"}})});
  ASSERT_TRUE(page_.SavePayToQueue(pays.dump()));
  const std::string log = LogText("VizaVidi");
  EXPECT_NE(log.find("Транспортная карта, карта пополнена: [T1] - [50]"), std::string::npos) << log;
  EXPECT_NE(log.find("Транспортная карта, карта пополнена: [T2] - [70]"), std::string::npos) << log;
  EXPECT_EQ(log.find("other"), std::string::npos);
}

TEST_F(PaymentPageTest, SmallHandlers) {
  page_.ServiceID = 5;
  EXPECT_EQ(page_.PageQuery(), "id=5&pay_id=");
  page_.DublicatPay = R"({"a":1})";
  EXPECT_EQ(page_.GetDublcate(), R"({"a":1})");
  EXPECT_EQ(page_.GetDublcate(), "");

  page_.CancelPay();
  EXPECT_EQ(window_.scanner_on, 1);
  EXPECT_EQ(window_.closed, 1);
  EXPECT_TRUE(queue_.Empty());

  EXPECT_FALSE(page_.IsBarcodeEnabled());
  EXPECT_EQ(page_.ReadBarCode(), "");
  EXPECT_FALSE(page_.CreateReport(R"({"a":1})"));
  EXPECT_EQ(page_.GetHomePage(), GlobalVars().HomePage);

  CashierVars().CashlessEnabled = true;
  CashierVars().AccuringFee = Money::Parse("1.5");
  CashierVars().AccuringMinFee = Money::Parse("10");
  EXPECT_EQ(page_.GetAccuringFee(), R"({"enable":true,"fee":1.5,"min_fee":10})");
  CashierVars().CashlessEnabled = false;
  CashierVars().AccuringFee = Money();
  CashierVars().AccuringMinFee = Money();
}

TEST(PayIds, PayIdIsThirtyTwoLowerHexDigitsAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = GeneratePayID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PayIds, ReceiptNumberPattern) {
  // yy nn ss zz hh mm dd + three random digits.
  EXPECT_EQ(FormatPayReceipt(2026, 9, 14, 5, 7, 3, 4), "26050703140509004");
  EXPECT_EQ(FormatPayReceipt(2026, 9, 14, 5, 7, 123, 998), "260507123140509998");
  for (int i = 0; i < 20; ++i) {
    const std::string r = GeneratePayReceipt();
    ASSERT_TRUE(std::regex_match(r, std::regex("[0-9]{17,18}"))) << r;
    EXPECT_LT(std::stoi(r.substr(r.size() - 3)), 999);
  }
}

TEST(PaymentFormPlacement, TemplateSizeCentredOverTheMainWindowAndKeptInTheWorkArea) {
  const TFormRect main{100, 50, 1024, 720};
  const TFormRect work{0, 0, 1920, 1040};
  const TFormGeometry frame{{}, 0, 0};
  TFormGeometry g = PlacePaymentForm(frame, json{{"width", 900}, {"height", 700}}, main, work);
  EXPECT_EQ(g.Outer, (TFormRect{100 + 512 - 450, 50 + 360 - 350, 900, 700}));
  // A template's left has no lasting effect.
  g = PlacePaymentForm(frame, json{{"width", 900}, {"height", 700}, {"left", 0}}, main, work);
  EXPECT_EQ(g.Outer.Left, 162);
  // No template: the main window's size and place.
  g = PlacePaymentForm(frame, nullptr, main, work);
  EXPECT_EQ(g.Outer, main);
  // Larger than the work area: to its left and top edges, then shrunk.
  g = PlacePaymentForm(frame, json{{"width", 3000}, {"height", 2000}}, main, TFormRect{10, 5, 1280, 1000});
  EXPECT_EQ(g.Outer, (TFormRect{10, 5, 1280, 1000}));
  // Client sizes add the frame; a text is not an integer.
  g = PlacePaymentForm(TFormGeometry{{}, 16, 39}, json{{"client_width", 600}, {"client_height", "400"}}, main, work);
  EXPECT_EQ(g.Outer.Width, 616);
  EXPECT_EQ(g.Outer.Height, 720);
}

// A template's sizes are a page's to write (sync_update_db of
// "services_tmpl.db"): whatever they say, the window shows within the work
// area at a size a payment can use, every time the service opens. With no
// work area to hold it the window stays as it is.
TEST_F(PaymentPageTest, ATemplatesPositionKeepsTheWindowOnTheScreen) {
  const std::string file = GlobalVars().DatabasePath + "services_tmpl.db";
  {
    TGConnection c;
    c.SetDatabase(file);
    c.Connect();
    c.ExecSQL(
        "CREATE TABLE srv_tmpl (id INTEGER PRIMARY KEY, service_template_json TEXT, requisites_json TEXT);"
        "INSERT INTO srv_tmpl VALUES (1, '{\"position\":{\"width\":-100000,\"height\":-100000}}', '');"
        "INSERT INTO srv_tmpl VALUES (2, '{\"position\":{\"width\":0}}', '');"
        "INSERT INTO srv_tmpl VALUES (3, '{\"position\":{\"client_width\":-5,\"client_height\":0}}', '');"
        "INSERT INTO srv_tmpl VALUES (4, '{\"position\":{\"width\":2147483648,\"height\":-9223372036854775808}}', '');"
        "INSERT INTO srv_tmpl VALUES (5, '{\"position\":{\"width\":900,\"height\":700,\"left\":-100000}}', '');");
  }
  const TFormRect main{100, 50, 1024, 720};
  const TFormRect work{0, 0, 1920, 1040};
  const TFormGeometry frame{{7, 8, 640, 480}, 16, 39};
  const struct {
    std::int64_t service;
    TFormRect outer;
  } kCases[] = {
      // Centred on sizes of -100000 it was at 50612,50410, 1 x 1 px.
      {1, {1920 - kPaymentFormMinWidth, 1040 - kPaymentFormMinHeight, kPaymentFormMinWidth, kPaymentFormMinHeight}},
      // A window of no width.
      {2, {100 + 512, 50, kPaymentFormMinWidth, 720}},
      {3, {100 + 512 - 11 / 2, 50 + 360 - 39 / 2, kPaymentFormMinWidth, kPaymentFormMinHeight}},
      {4, {0, 1040 - kPaymentFormMinHeight, 1920, kPaymentFormMinHeight}},
      // Sane sizes: the placement as before.
      {5, {100 + 512 - 450, 50 + 360 - 350, 900, 700}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.service);
    const TFormGeometry g = PlacePaymentForm(frame, LoadTemplatePosition(file, c.service), main, work);
    EXPECT_EQ(g.Outer, c.outer);
  }
  for (const TFormRect none : {TFormRect{0, 0, 0, 0}, TFormRect{0, 0, -1920, 1040}, TFormRect{0, 0, 1920, 0}})
    EXPECT_EQ(PlacePaymentForm(frame, LoadTemplatePosition(file, 1), main, none).Outer, frame.Outer);
}

TEST_F(PaymentPageTest, TemplatePositionFromTheTemplateDatabase) {
  const std::string file = GlobalVars().DatabasePath + "services_tmpl.db";
  EXPECT_TRUE(LoadTemplatePosition(file, 1).is_null());  // no file
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("[TPaymentBrowserForm.FormShow] - Load form position - ["), std::string::npos);
  {
    TGConnection c;
    c.SetDatabase(file);
    c.Connect();
    c.ExecSQL(
        "CREATE TABLE srv_tmpl (id INTEGER PRIMARY KEY, service_template_json TEXT, requisites_json TEXT);"
        "INSERT INTO srv_tmpl VALUES (1, '{\"position\":{\"width\":900,\"height\":700}}', '');"
        "INSERT INTO srv_tmpl VALUES (2, '  ', '');"
        "INSERT INTO srv_tmpl VALUES (3, '{\"position\":', '');"
        "INSERT INTO srv_tmpl VALUES (4, '{\"position\":5}', '');");
  }
  EXPECT_EQ(LoadTemplatePosition(file, 1), json({{"width", 900}, {"height", 700}}));
  EXPECT_TRUE(LoadTemplatePosition(file, 2).is_null());
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("Для сервиса [2] не существует шаблона"), std::string::npos);
  EXPECT_TRUE(LoadTemplatePosition(file, 9).is_null());
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("Для сервиса [9] не существует шаблона"), std::string::npos);
  EXPECT_TRUE(LoadTemplatePosition(file, 3).is_null());
  EXPECT_TRUE(LoadTemplatePosition(file, 4).is_null());
}

TEST_F(PaymentPageTest, ScreenInfoOfOneMonitor) {
  window_.facts.Monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
  window_.facts.Desktop = {0, 0, 1920, 1080};
  window_.facts.DesktopWorkArea = {0, 0, 1920, 1040};
  window_.facts.MainForm = {{100, 50, 1024, 720}, 16, 39};
  window_.facts.BrowserForm = {{162, 60, 900, 700}, 0, 0};
  const json info = json::parse(page_.GetScreenInfo());
  std::vector<std::string> top, monitor;
  for (const auto& [k, v] : info.items()) top.push_back(k);
  for (const auto& [k, v] : info["monitor"].items()) monitor.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"browser_form", "decktop", "main_form", "monitor"}));
  EXPECT_EQ(monitor, (std::vector<std::string>{"0", "current", "primiry"}));
  EXPECT_EQ(info["monitor"]["primiry"]["workarea"],
            json({{"left", 0}, {"top", 0}, {"right", 1920}, {"bottom", 1040}, {"height", 1040}, {"width", 1920}}));
  EXPECT_EQ(info["monitor"]["current"]["browser_form"]["width"], 1920);
  EXPECT_EQ(info["main_form"], json({{"width", 1024}, {"height", 720}, {"left", 100}, {"top", 50},
                                     {"client", {{"left", 0}, {"top", 0}, {"width", 1008}, {"height", 681}}}}));
  EXPECT_EQ(info["browser_form"]["left"], 162);
  EXPECT_EQ(info["decktop"]["workarea"]["bottom"], 1040);
}

TEST_F(PaymentPageTest, SetBrowserPositionAppliesIntegersOnly) {
  EXPECT_TRUE(page_.SetBrowserPosition(R"({"left":"5","top":30,"client_width":500})"));
  EXPECT_EQ(window_.geometry.Outer, (TFormRect{10, 30, 516, 600}));
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("Установлена новая позиция браузера платежей [{\"client_width\":500,"),
            std::string::npos);
  for (const char* bad : {"[1]", "{", "5"}) {
    EXPECT_FALSE(page_.SetBrowserPosition(bad)) << bad;
    EXPECT_EQ(window_.geometry.Outer, (TFormRect{10, 30, 516, 600}));
  }
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("[TPaymentBrowserForm.SetBrowserPosition] - ["), std::string::npos);
  // The logged object is the page's own: a secret member in it is masked.
  EXPECT_TRUE(page_.SetBrowserPosition(R"({"top":40,"password":"Sekret-9"})"));
  EXPECT_EQ(window_.geometry.Outer.Top, 40);
  const std::string log = LogText(TLog::GetInstance().LogName());
  EXPECT_EQ(log.find("Sekret-9"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(браузера платежей [{"password":"***","top":40}])"), std::string::npos) << log;
}

// Whatever size or place a page asks for, the payment window stays on a
// screen: within the work area of the screen the middle of what it asks for
// lies on (its own when on none), no smaller than the least a payment
// needs, wholly inside; a sane request on one screen is taken as it is.
TEST_F(PaymentPageTest, SetBrowserPositionKeepsTheWindowOnAScreen) {
  // Two screens side by side, a panel at the foot of each.
  window_.facts.Monitors = {{{0, 0, 1280, 800}, {0, 0, 1280, 770}}, {{1280, 0, 1920, 1080}, {1280, 0, 1920, 1050}}};
  window_.facts.Primary = 0;
  window_.facts.BrowserFormMonitor = 0;
  const struct {
    const char* what;
    std::string position;
    TFormRect outer;
  } kCases[] = {
      {"sane", R"({"left":100,"top":50,"client_width":640,"client_height":480})", {100, 50, 656, 519}},
      {"20000 square", R"({"left":0,"top":0,"width":20000,"height":20000})", {0, 0, 1280, 770}},
      {"100000 square", R"({"width":100000,"height":100000})", {0, 0, 1280, 770}},
      {"int max", R"({"width":2147483647,"height":2147483647,"client_width":2147483647})", {0, 0, 1280, 770}},
      {"2^31", R"({"width":2147483648,"height":2147483648})", {0, 0, 1280, 770}},
      {"uint64 max", R"({"left":18446744073709551615,"width":18446744073709551615})", {0, 20, 1280, 600}},
      {"int64 min", R"({"left":-9223372036854775808,"top":-9223372036854775808,"width":800,"height":600})",
       {0, 0, 800, 600}},
      {"far off to the left and below", R"({"left":-100000,"top":100000,"width":800,"height":600})",
       {0, 170, 800, 600}},
      {"1 by 1", R"({"left":10,"top":10,"width":1,"height":1})", {10, 10, kPaymentFormMinWidth, kPaymentFormMinHeight}},
      {"negative sizes", R"({"left":10,"top":10,"width":-5,"client_height":-100000})",
       {10, 10, kPaymentFormMinWidth, kPaymentFormMinHeight}},
      {"half past the right edge", R"({"left":300,"top":100,"width":1200,"height":600})", {80, 100, 1200, 600}},
      {"its middle on the second screen", R"({"left":1000,"top":100,"width":800,"height":600})",
       {1280, 100, 800, 600}},
      {"on the second screen", R"({"left":1500,"top":100,"width":800,"height":600})", {1500, 100, 800, 600}},
      {"past the second screen", R"({"left":3000,"top":2000,"width":5000,"height":5000})", {0, 0, 1280, 770}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    window_.geometry = {{10, 20, 800, 600}, 16, 39};
    EXPECT_TRUE(page_.SetBrowserPosition(c.position));
    EXPECT_EQ(window_.geometry.Outer, c.outer);
  }
  // A screen without a work area is passed over.
  window_.facts.Monitors[0].WorkArea = {0, 0, 0, 0};
  window_.geometry = {{10, 20, 800, 600}, 16, 39};
  EXPECT_TRUE(page_.SetBrowserPosition(R"({"width":2147483648,"height":2147483648})"));
  EXPECT_EQ(window_.geometry.Outer, (TFormRect{1280, 0, 1920, 1050}));
  // No screen that holds a window: it stays where it is, the page told false.
  const std::vector<std::vector<TMonitorInfo>> kNone = {
      {}, {{{0, 0, 1280, 800}, {0, 0, 0, 770}}}, {{{0, 0, 1280, 800}, {0, 0, 1280, -5}}}};
  for (const auto& monitors : kNone) {
    window_.facts.Monitors = monitors;
    window_.geometry = {{10, 20, 800, 600}, 16, 39};
    EXPECT_FALSE(page_.SetBrowserPosition(R"({"width":2147483648,"client_height":9223372036854775807})"));
    EXPECT_EQ(window_.geometry.Outer, (TFormRect{10, 20, 800, 600}));
  }
  EXPECT_NE(LogText(TLog::GetInstance().LogName())
                .find("[TPaymentBrowserForm.SetBrowserPosition] - [no screen to place the window on]"),
            std::string::npos);
}

// A page's print while a payment's receipt waits for the register, through
// the bridge as the page calls it: false, and no box; the cashier is told
// through the window's line (OnPageBox). A page retrying at once is refused
// without a second check for a while; retrying after that, each check's
// refusal is a line of the pages' (once a second). The program's own
// documents still show their box.
TEST_F(PaymentPageTest, APagesPrintWhileAPaymentsReceiptWaitsOpensNoBox) {
  struct Boxes : IUIServices {
    Boxes() { SetUIServices(this); }
    ~Boxes() override { SetUIServices(nullptr); }
    int Notify(const std::string& text, const std::string&, int) override {
      texts.push_back(text);
      return kIdOk;
    }
    void Pump() override {}
    std::vector<std::string> texts;
  } ui;
  // The register binding the check creates goes before the logger it holds.
  struct Unbind {
    ~Unbind() { TFiscalPluginConnector::DestroyInstance(); }
  } unbind;
  ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
  // A payment stored before its receipt, the register never reached since.
  TPaymentRecords records(GlobalVars().DatabasePath);
  const json pay = {{"id", "a1"},           {"receipt", "r1"},         {"service", "7"},
                    {"acc", "9001"},         {"amount_pl", "50.00"},    {"amount_kl", "50.00"},
                    {"price", "50.00"},      {"server_status", -100},   {"person_id", 3},
                    {"operation_type", 1},   {"payment_mean", 1},       {"settlement_account", "408"},
                    {"shift_id", 1},         {"quantity", 1},           {"unit", "NULL"},
                    {"date_pay", "2026-12-12 10:00:00"}};
  const TPayIntent intent{3, Money::Parse("50"), "sale"};
  ASSERT_TRUE(records.InsertPay(pay, json::object(), 1, &intent)) << records.LastError();
  TCefProcessor processor;
  processor.BindHost(page_);
  std::vector<std::string> told;
  processor.OnPageBox = [&](const std::string& text, const std::string&, int) { told.push_back(text); };
  const auto print = [&] {
    const TCefResult r = processor.Execute("print_non_fiscal_receipt", {TCefArg::Text(R"({"text":"x"})")});
    return r.Handled && std::holds_alternative<bool>(r.Value) ? std::get<bool>(r.Value) : true;
  };
  const std::string waiting = "Чек платежа ожидает проверки в ККМ: 7 9001 50.00\r\nДокументы ККМ недоступны до проверки";
  const auto refusals = [](const std::string& log) {
    std::size_t n = 0;
    for (std::size_t at = log.find("Документ ККМ отклонен"); at != std::string::npos;
         at = log.find("Документ ККМ отклонен", at + 1))
      ++n;
    return n;
  };
  std::size_t before = LogText(TLog::GetInstance().LogName()).size();
  EXPECT_FALSE(print());
  EXPECT_TRUE(ui.texts.empty());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], waiting);

  // Retried at once: refused before the check, nothing told again.
  const int calls = 40;
  for (int i = 0; i < calls; ++i) EXPECT_FALSE(print());
  FlushPageLogs();
  std::string log = LogText(TLog::GetInstance().LogName()).substr(before);
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(refusals(log), 1u) << log;
  EXPECT_NE(log.find("Печать невозможна: the page's last print failed less than 5000 ms ago (38 more like it"),
            std::string::npos)
      << log;
  EXPECT_TRUE(ui.texts.empty());

  // Retried past the wait, each call checks again; its refusals are the
  // pages' lines, once a second with the count of the rest.
  page_.PrintRetryAfter = std::chrono::milliseconds(0);
  before = LogText(TLog::GetInstance().LogName()).size();
  const auto retried = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) EXPECT_FALSE(print());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - retried).count();
  FlushPageLogs();
  log = LogText(TLog::GetInstance().LogName()).substr(before);
  EXPECT_EQ(told.size(), 1u + calls);
  EXPECT_GE(refusals(log), 1u);
  // One a second while they came, and the one the flush wrote.
  EXPECT_LE(static_cast<double>(refusals(log)), took + 2) << log;
  EXPECT_NE(log.find("more like it not written)"), std::string::npos) << log;
  EXPECT_TRUE(ui.texts.empty());

  // Once the page's lines are spent, its receipts are refused before the
  // check: nothing told, no line of the check.
  TPageBudgetSettings budget;
  budget.log_bytes = 64;
  budget.today = [] { return 20300101; };  // a day of its own: the calls above spent of today's
  SetPageBudgetSettings(budget);
  ForgetPageBudgets();
  PageLog(std::string(1000, 'p'), lmJS, "JS");  // more than the day's page lines
  before = LogText(TLog::GetInstance().LogName()).size();
  for (int i = 0; i < calls; ++i) EXPECT_FALSE(print());
  FlushPageLogs();
  log = LogText(TLog::GetInstance().LogName()).substr(before);
  EXPECT_EQ(refusals(log), 0u) << log;
  EXPECT_EQ(told.size(), 1u + calls);
  SetPageBudgetSettings(TPageBudgetSettings{});
  ForgetPageBudgets();

  // The program's own register documents still ask the cashier in a box.
  EXPECT_FALSE(CheckBeforeRegisterDocument(TFiscalPluginConnector::GetInstance(), nullptr, GlobalVars().DatabasePath));
  ASSERT_EQ(ui.texts.size(), 1u);
  EXPECT_EQ(ui.texts[0], waiting);
}

// The barcode window the cashier closed with no code is not opened again at
// once: a page asking again right away gets an empty text and no window, so
// the cashier's next Escape reaches the payment window. A code read, or the
// time passed, opens it as ever.
TEST_F(PaymentPageTest, TheBarcodeWindowClosedIsNotOpenedAgainAtOnce) {
  fs::create_directories(GlobalVars().ConfigPath);
  WriteIniString(GlobalVars().ConfigPath + "Settings.ini", "BarCodeScanner", "EnableScanner", "1");
  std::vector<std::string> answers;
  int shown = 0;
  page_.ShowBarcodeWindow = [&](bool base64) {
    ++shown;
    if (answers.empty()) return std::string();
    std::string a = answers.front();
    answers.erase(answers.begin());
    return base64 ? "b64:" + a : a;
  };
  answers = {"4601", "4602"};
  EXPECT_EQ(page_.ReadBarCode(), "4601");
  EXPECT_EQ(page_.ReadBarCodeBase64(), "b64:4602");
  EXPECT_EQ(shown, 2);
  // Closed with nothing read: the next calls get nothing at once.
  EXPECT_EQ(page_.ReadBarCode(), "");
  EXPECT_EQ(shown, 3);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(page_.ReadBarCode(), "");
  EXPECT_EQ(page_.ReadBarCodeBase64(), "");
  EXPECT_EQ(shown, 3);
  FlushPageLogs();
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("Окно сканера не открыто: the cashier closed it with no code"),
            std::string::npos);
  // The next window of the payment, or the time passed: opened again.
  page_.PageOpened();
  answers = {"4603"};
  EXPECT_EQ(page_.ReadBarCode(), "4603");
  EXPECT_EQ(page_.ReadBarCode(), "");
  page_.ScanRetryAfter = std::chrono::milliseconds(0);
  EXPECT_EQ(page_.ReadBarCode(), "");
  EXPECT_EQ(shown, 6);
}

TEST_F(PaymentPageTest, NonFiscalReceiptGetsTheDefaults) {
  std::vector<json> printed;
  page_.PrintReceiptOnRegister = [&](const json& r) {
    printed.push_back(r);
    return true;
  };
  EXPECT_TRUE(page_.PrintNonFiscalReceipt(R"({"text":"x","check_param":{"type":3,"means_of_payment":2}})"));
  EXPECT_TRUE(page_.PrintNonFiscalReceipt(R"({"text":"y"})"));
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0]["check_param"], json({{"type", 3}, {"means_of_payment", 2}, {"fiscal", false}, {"number", 0},
                                             {"title", ""}, {"department", -1}, {"Tax1", 0}, {"Tax2", 0},
                                             {"Tax3", 0}, {"Tax4", 0}}));
  EXPECT_EQ(printed[1]["check_param"]["means_of_payment"], 1);
  EXPECT_EQ(printed[1]["check_param"]["type"], 1);
  EXPECT_EQ(printed[1]["text"], "y");
  for (const char* bad : {"{}", "[1]", "x", ""}) EXPECT_FALSE(page_.PrintNonFiscalReceipt(bad)) << bad;
  EXPECT_EQ(printed.size(), 2u);
  EXPECT_NE(LogText(TLog::GetInstance().LogName()).find("Печать невозможна, нет параметров для печати"), std::string::npos);
}

// Documents past their caps are counted, not read: the page gets false,
// the queue and the register get nothing, one line says why; documents at
// the caps go through.
TEST_F(PaymentPageTest, DocumentsPastTheirCapsAreRefusedBeforeTheyAreRead) {
  std::string at_cap = "[", past_cap = "[";
  for (std::size_t i = 0; i < kPagePaysMax; ++i) at_cap += Pay({{"service", 7}, {"amount_pl", 1}}).dump() + ",";
  past_cap = at_cap + Pay({{"service", 7}}).dump() + "]";
  at_cap.back() = ']';
  std::string values = "[" + Pay({{"service", 7}}).dump() + ",{\"x\":[";
  for (std::size_t i = 0; i < kPagePayValuesMax; ++i) values += "0,";
  values += "0]}]";
  const struct {
    const char* what;
    std::string text;
    bool saved;
  } kPays[] = {
      {"payments at the cap", at_cap, true},
      {"a payment past the cap", past_cap, false},
      {"values past the cap", values, false},
  };
  for (const auto& c : kPays) {
    queue_.Clear();
    page_.PageOpened();
    EXPECT_EQ(page_.SavePayToQueue(c.text), c.saved) << c.what;
    EXPECT_EQ(queue_.Size(), c.saved ? kPagePaysMax : 0u) << c.what;
  }
  std::string error;
  std::vector<TQueuePay> pays;
  bool over = false;
  EXPECT_FALSE(ParseQueuePays(past_cap, pays, error, &over));
  EXPECT_TRUE(over);
  EXPECT_EQ(error, "more payments than allowed");
  EXPECT_FALSE(ParseQueuePays("{\"a\":1}", pays, error, &over));
  EXPECT_FALSE(over);
  EXPECT_EQ(error, "не массив JSON");

  std::vector<json> printed;
  page_.PrintReceiptOnRegister = [&](const json& r) {
    printed.push_back(r);
    return true;
  };
  const auto items = [](std::size_t n) {
    json r = {{"text", "x"}, {"add_pay", json::array()}};
    for (std::size_t i = 0; i < n; ++i) r["add_pay"].push_back({{"name", "item"}, {"price", 1}});
    return r.dump();
  };
  std::string receipt_values = "{\"x\":[";
  for (std::size_t i = 0; i < kPageReceiptValuesMax; ++i) receipt_values += "0,";
  receipt_values += "0]}";
  EXPECT_TRUE(page_.PrintNonFiscalReceipt(items(kPageReceiptItemsMax)));
  EXPECT_FALSE(page_.PrintNonFiscalReceipt(items(kPageReceiptItemsMax + 1)));
  EXPECT_FALSE(page_.PrintNonFiscalReceipt(receipt_values));
  EXPECT_EQ(printed.size(), 1u);
  const std::string log = LogText(TLog::GetInstance().LogName());
  EXPECT_NE(log.find("Платёж не добавлен в очередь: more payments than allowed"), std::string::npos);
  EXPECT_NE(log.find("параметры чека отклонены: more items than allowed"), std::string::npos);
}

TEST(PaymentPageRequest, EmptyRequestsAreAnsweredWithoutAConnection) {
  EXPECT_EQ(HTTPRequest("   "), R"({"rc":-100,"msg":"Request is empty"})");
  EXPECT_EQ(HTTPRequest("[1,2]"), R"({"msg":"Request is empty","rc":-100})");
  EXPECT_EQ(HTTPRequest("{}"), R"({"msg":"Request is empty","rc":-100})");
  EXPECT_EQ(HTTPRequest("{broken"), R"({"msg":"Request is empty","rc":-100})");
}

TEST(PaymentPageRequest, PageRequestReachesTheServerAsOnlineCheck) {
  TPageGate gate(TPageGate::kLogsAsLeft);
  gate.AnswerOnlineCheck(json{{"rc", 0}, {"msg", "Оплата возможна"}, {"amount", 5}});
  FakeWindow window;
  TPaymentQueue queue{CashierVars()};
  TPaymentPage page(queue, window);
  const std::string reply = page.HTTPRequest(R"({"acc":"9001","service":7})");
  EXPECT_EQ(reply, "{\"amount\":5,\"msg\":\"\\u041e\\u043f\\u043b\\u0430\\u0442\\u0430 "
                   "\\u0432\\u043e\\u0437\\u043c\\u043e\\u0436\\u043d\\u0430\",\"rc\":0}");
  ASSERT_EQ(gate.server.Requests().size(), 1u);
  EXPECT_EQ(gate.server.Requests()[0].type, "online_check");
  EXPECT_EQ(gate.server.Requests()[0].json["acc"], "9001");
  EXPECT_GE(window.pumped, 2);
  gate.server.Stop();
}

// Refused before the connection, as it is sent (without the bytes around
// it): a request of a type that is no plain short name, or past the caps;
// answered "false" with nothing sent and no line of its type in the logs.
TEST(PaymentPageRequest, ARequestOfAnUnplainTypeOrPastTheCapsNeverReachesTheConnection) {
  TPageGate gate(TPageGate::kFreshLogs);
  gate.AnswerOnlineCheck();
  std::string many = "[";
  while (many.size() < (4u << 20)) many += "{},";
  many += "{}]";
  const std::string refused_texts[] = {
      "\x01" + json{{"type", std::string(4 << 20, 't')}, {"acc", "1"}}.dump(),
      " \x02" + json{{"type", "a b"}}.dump() + "\x1f",
      many,
  };
  for (const std::string& text : refused_texts) {
    bool refused = false;
    EXPECT_EQ(HTTPRequest(text, {}, nullptr, &refused), "false") << CutText(text);
    EXPECT_TRUE(refused) << CutText(text);
  }
  EXPECT_TRUE(gate.server.Requests().empty());
  bool refused = true;
  EXPECT_EQ(HTTPRequest("\x01" + json{{"type", "online_check"}, {"acc", "1"}}.dump(), {}, nullptr, &refused),
            R"({"rc":0})");
  EXPECT_FALSE(refused);
  ASSERT_EQ(gate.server.Requests().size(), 1u);
  EXPECT_EQ(gate.server.Requests()[0].type, "online_check");
  FlushPageLogs();
  for (const auto& entry : fs::recursive_directory_iterator(GlobalVars().LogPath)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(std::string(65, 't')), std::string::npos) << entry.path();
  }
  gate.server.Stop();
}

// A page's request goes whole to the server; what the exchange log records
// of it is cut, within the pages' budget. The program's own request with
// the same members is recorded whole.
TEST(PaymentPageRequest, APagesRequestIsRecordedCutWithinThePagesBudget) {
  TPageGate gate(TPageGate::kFreshLogs);
  gate.AnswerOnlineCheck();
  const std::string note(1 << 20, 'n');
  const std::string request = json{{"acc", "9001"}, {"note", note}}.dump();
  const std::string program = fs::read_symlink("/proc/self/exe").stem().string();
  const auto record_of = [&] {
    std::size_t size = 0;
    for (const std::string& r : gate.inst.CryLines(program, GetLogPassphrase("point1")))
      if (r.find("nnnnnnnn") != std::string::npos) size = r.size();
    return size;
  };

  FakeWindow window;
  TPaymentQueue queue{CashierVars()};
  TPaymentPage page(queue, window);
  EXPECT_EQ(page.HTTPRequest(request), R"({"rc":0})");
  ASSERT_EQ(gate.server.Requests().size(), 1u);
  EXPECT_EQ(gate.server.Requests()[0].json["note"], note);
  const std::size_t cut = record_of();
  EXPECT_GT(cut, 0u);
  EXPECT_LT(cut, std::size_t{16} << 10);
  std::ifstream record(GlobalVars().LogPath + kPageBudgetRecord);
  std::int64_t day = 0, counted = 0;
  record >> day >> counted;
  EXPECT_GT(counted, 0);

  EXPECT_EQ(OnlineRequest(json::parse(request)), (json{{"rc", 0}}));
  EXPECT_GT(record_of(), note.size());
  gate.server.Stop();
}

// A listening socket that never answers: the page's "connect_timeout" of
// 120 s does not lengthen the settings' time-out, and a page request left
// running ends when its window's requests end, without waiting that long.
TEST(PaymentPageRequest, APagesRequestToASilentGatewayEndsByTheSettingsOrAtOnce) {
  TPageGate gate(TPageGate::kLogsAsLeft);
  const test::TSilentListener silent;
  ASSERT_TRUE(silent.Listening());
  test::SetSenderIni("hosts", "host1", silent.Host());
  test::SetSenderIni("main", "Timeout", std::to_string(2000 * test::kTimeScale));
  const std::string request = R"({"type":"online_check","acc":"1","connect_timeout":120000})";

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HTTPRequest(request), "{}");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ figures  ] a silent gateway, the page's 120 s, the settings' %d ms: %.2f s\n", 2000 * test::kTimeScale,
              took);
  EXPECT_LT(took, 60.0);

  test::SetSenderIni("main", "Timeout", "60000");
  std::atomic<int> answered{0};
  {
    TPageRequests requests;
    // Each run tells whether it ended after it was cancelled, not on its own.
    std::atomic<std::size_t> cancelled{0};
    const auto work = [&](const std::atomic<bool>& cancel) -> TCefValue {
      TCefValue reply = HTTPRequest(request, {}, &cancel);
      if (cancel) ++cancelled;
      return reply;
    };
    const auto done = [&](const TCefValue&) { ++answered; };
    for (std::size_t i = 0; i < TPageRequests::kMaxRuns; ++i) EXPECT_TRUE(requests.Start(work, done));
    EXPECT_FALSE(requests.Start(work, done));
    EXPECT_EQ(requests.Running(), TPageRequests::kMaxRuns);
    ASSERT_TRUE(silent.Reached(60000)) << "no request reached the gateway";
    start = std::chrono::steady_clock::now();
    requests.End();
    const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ figures  ] %zu page requests waiting on a silent gateway ended in %.2f s\n", TPageRequests::kMaxRuns,
                ended);
    // Every run ended by its cancellation; waited for, they held the end for
    // the settings' 60 s.
    EXPECT_EQ(cancelled, TPageRequests::kMaxRuns);
    EXPECT_LT(ended, 30.0);
    EXPECT_EQ(requests.Running(), 0u);
    EXPECT_TRUE(requests.Start(work, done));
  }
  EXPECT_EQ(answered, 0);
  gate.server.Stop();
}

}  // namespace
}  // namespace tp

namespace tp {
namespace {

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs the event loop until `done` holds; false when a minute passed first.
bool PumpUntil(const std::function<bool()>& done) {
  for (const auto start = std::chrono::steady_clock::now(); !done();) {
    if (SecondsSince(start) > 60) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The one gate host is a name whose lookup never ends
// (resolver_stand_in.h): a page's request or connection check ends by its
// time-out, not the resolver's; one the window ends while the name is looked
// up ends at once. Waiting for the lookup, either took the resolver's minute.
TEST(PaymentPageRequest, NeitherTheTimeOutNorTheWindowsEndWaitsForAHostNameLookup) {
  TPageGate gate(TPageGate::kLogsAsLeft);
  test::SetSenderIni("hosts", "host1", std::string("gate.") + test::kHangingDomain + ":1");
  TCoreApp app;
  test::HoldLookups();
  FakeWindow window;
  TPaymentQueue queue{CashierVars()};
  TPaymentPage page(queue, window);
  page.ConnectionKind = [] { return std::string("Локальная сеть."); };
  const std::string request = R"({"type":"online_check","acc":"1"})";

  const int timeout_ms = 1000 * test::kTimeScale;
  test::SetSenderIni("main", "Timeout", std::to_string(timeout_ms));
  const struct {
    const char* what;
    std::function<std::string()> call;
    const char* answer;
  } kTimedOut[] = {
      {"a page's request", [&] { return page.HTTPRequest(request); }, "{}"},
      {"a page's connection check", [&] { return std::string(page.CheckInternet(false) ? "true" : "false"); }, "false"},
  };
  for (const auto& c : kTimedOut) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(), c.answer) << c.what;
    const double took = SecondsSince(start);
    std::printf("[ figures  ] %s, a host name never resolved, a time-out of %d ms: %.2f s\n", c.what, timeout_ms, took);
    EXPECT_LT(took, 30.0) << c.what;
  }

  test::SetSenderIni("main", "Timeout", "60000");
  const struct {
    const char* what;
    std::function<void(std::function<void(const TCefValue&)>)> start;
  } kEnded[] = {
      {"a page's request", [&](auto done) { page.HTTPRequestAsync(request, std::move(done)); }},
      {"a page's connection check", [&](auto done) { page.CheckInternetAsync(false, std::move(done)); }},
  };
  for (const auto& c : kEnded) {
    page.PageOpened();
    int answered = 0;
    const std::size_t before = test::HangingLookups();
    c.start([&](const TCefValue&) { ++answered; });
    ASSERT_TRUE(PumpUntil([&] { return test::HangingLookups() > before; })) << c.what << ": no lookup";
    EXPECT_EQ(page.RequestsRunning(), 1u) << c.what;
    const auto start = std::chrono::steady_clock::now();
    page.EndRequests();
    const double ended = SecondsSince(start);
    std::printf("[ figures  ] %s ended by its window while its host name was looked up: %.2f s\n", c.what, ended);
    EXPECT_LT(ended, 5.0) << c.what;
    EXPECT_EQ(page.RequestsRunning(), 0u) << c.what;
    QCoreApplication::processEvents();
    EXPECT_EQ(answered, 0) << c.what;
  }
  test::ReleaseLookups();
  EXPECT_TRUE(PumpUntil([] { return test::HangingLookups() == 0; }));
  EXPECT_EQ(gate.server.RequestCount(), 0u);
  gate.server.Stop();
}

// A page left for another gives up its requests' places at once; its
// requests are cancelled and end on their own. Those of a page not told
// apart (load 0), and of a later page, go on.
TEST(PaymentPageRequest, APageLeftGivesUpItsRequestsPlacesAtOnce) {
  TCoreApp app;
  std::atomic<int> cancelled{0};
  // Each waits for its cancellation (a request to a silent gateway).
  const auto work = [&](const std::atomic<bool>& cancel) -> TCefValue {
    while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++cancelled;
    return std::string("{}");
  };
  std::map<std::uint64_t, int> answered;
  const auto done_for = [&](std::uint64_t load) { return [&answered, load](const TCefValue&) { ++answered[load]; }; };
  {
    TPageRequests requests;
    EXPECT_TRUE(requests.Start(work, done_for(0), 0));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(requests.Start(work, done_for(1), 1));
    EXPECT_FALSE(requests.Start(work, done_for(2), 2));
    requests.Leave(1);
    EXPECT_EQ(requests.Leaving(), 3u);
    // The load-0 request keeps its place: three for the next page.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(requests.Start(work, done_for(2), 2)) << i;
    EXPECT_FALSE(requests.Start(work, done_for(2), 2));
    // Leaving an earlier page again touches nothing of the later one.
    requests.Leave(1);
    EXPECT_EQ(requests.Leaving(), 3u);
    ASSERT_TRUE(PumpUntil([&] { return requests.Leaving() == 0; }));
    EXPECT_EQ(answered[1], 3);
    EXPECT_EQ(cancelled, 3);
    EXPECT_EQ(requests.Running(), 4u);
    // More left requests still ending than one window's places: none starts.
    requests.Leave(2);
    requests.Leave(3);
    EXPECT_EQ(requests.Leaving(), 3u);
    EXPECT_TRUE(requests.Start(work, done_for(4), 4));
    requests.Leave(4);
    EXPECT_EQ(requests.Leaving(), 4u);
    EXPECT_TRUE(requests.Start(work, done_for(5), 5));
    requests.Leave(5);
    EXPECT_FALSE(requests.Start(work, done_for(6), 6));
    ASSERT_TRUE(PumpUntil([&] { return requests.Leaving() == 0; }));
    EXPECT_TRUE(requests.Start(work, done_for(6), 6));
    EXPECT_EQ(answered[0], 0);
  }
  EXPECT_EQ(answered[0], 0);
  EXPECT_EQ(answered[6], 0);
}

// CheckInternet through the bridge: the state alone answers at once; a check
// of the hosts runs off the main thread, answered when it is done.
TEST(PaymentPageRequest, ThePagesConnectionCheckIsAnsweredOffTheMainThread) {
  TPageGate gate(TPageGate::kFreshLogs);
  const test::TSilentListener silent;
  ASSERT_TRUE(silent.Listening());
  test::SetSenderIni("main", "Timeout", std::to_string(1000 * test::kTimeScale));
  TCoreApp app;
  FakeWindow window;
  TPaymentQueue queue{CashierVars()};
  // Outlives the page: a check still running at its end reads it.
  std::string kind = "Локальная сеть.";
  TPaymentPage page(queue, window);
  page.ConnectionKind = [&] { return kind; };
  TCefProcessor cef;
  cef.BindHost(page);
  const std::string gate_port = std::to_string(gate.server.HttpPort());
  const std::string silent_port = std::to_string(silent.Port());
  const struct {
    const char* what;
    bool state_only;
    std::string kind, hosts_port;
    bool at_once, answer;
    std::size_t pings;
  } kCases[] = {
      {"the state alone", true, "Локальная сеть.", silent_port, true, true, 0},
      {"no connection", false, "Отсутствует.", gate_port, false, false, 0},
      {"a host that answers", false, "Локальная сеть.", gate_port, false, true, 1},
      {"a silent host", false, "Локальная сеть.", silent_port, false, false, 0},
  };
  for (const auto& c : kCases) {
    kind = c.kind;
    test::SetSenderIni("main", "HostsPort", c.hosts_port);
    gate.server.ClearRequests();
    std::optional<TCefResult> result;
    const bool later =
        cef.ExecuteAsync("CheckInternet", {TCefArg::Bool(c.state_only)}, [&](const TCefResult& r) { result = r; });
    EXPECT_TRUE(later) << c.what;
    if (c.at_once) {
      EXPECT_TRUE(result.has_value()) << c.what;
    }
    ASSERT_TRUE(PumpUntil([&] { return result.has_value(); })) << c.what;
    EXPECT_TRUE(result->Handled) << c.what;
    EXPECT_EQ(CefValueText(result->Value), c.answer ? "true" : "false") << c.what;
    EXPECT_EQ(gate.server.RequestCount(), c.pings) << c.what;
  }
  // The call itself is not written to "JS-debug", nor its answer.
  FlushPageLogs();
  EXPECT_EQ(test::LogText("JS-debug").find("CheckInternet"), std::string::npos);
  gate.server.Stop();
}

// A window that closed ends its page's requests; its page, still calling
// until its browser goes, starts none (they would run on with nobody
// waiting and hold the next page's places) until the window shows a page
// again.
TEST(PaymentPageRequest, AClosedWindowsPageStartsNoRequest) {
  TPageGate gate(TPageGate::kFreshLogs);
  gate.AnswerOnlineCheck();
  TCoreApp app;
  FakeWindow window;
  TPaymentQueue queue{CashierVars()};
  TPaymentPage page(queue, window);
  page.ConnectionKind = [] { return std::string("Локальная сеть."); };
  const std::string request = R"({"type":"online_check","acc":"1"})";
  const struct {
    const char* what;
    std::function<void(std::function<void(const TCefValue&)>)> start;
    const char* answer;
  } kCalls[] = {
      {"a page's request", [&](auto done) { page.HTTPRequestAsync(request, std::move(done)); }, R"({"rc":0})"},
      {"a page's connection check", [&](auto done) { page.CheckInternetAsync(false, std::move(done)); }, "true"},
  };
  for (const auto& c : kCalls) {
    page.EndRequests();
    gate.server.ClearRequests();
    std::optional<std::string> answer;
    c.start([&](const TCefValue& v) { answer = CefValueText(v); });
    ASSERT_TRUE(answer.has_value()) << c.what << ": not answered at once";
    EXPECT_EQ(*answer, "false") << c.what;
    EXPECT_EQ(page.RequestsRunning(), 0u) << c.what;
    // The next page's calls run again.
    page.PageOpened();
    answer.reset();
    c.start([&](const TCefValue& v) { answer = CefValueText(v); });
    ASSERT_TRUE(PumpUntil([&] { return answer.has_value(); })) << c.what;
    EXPECT_EQ(*answer, c.answer) << c.what;
    EXPECT_EQ(gate.server.RequestCount(), 1u) << c.what;
  }
  FlushPageLogs();
  EXPECT_NE(test::LogText(TLog::GetInstance().LogName()).find("окно платежа закрыто"), std::string::npos);
  gate.server.Stop();
}

}  // namespace
}  // namespace tp
