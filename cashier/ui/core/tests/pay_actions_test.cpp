#include "card/statistics.h"
#include "ui_core/pay_actions.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "cardfake/cardfake_state.h"
#include "db_fixture.h"
#include "desk_fixture.h"
#include "exchange/connect.h"
#include "exchange/send_pays_processor.h"
#include "foundation/cashier_global_var.h"
#include "foundation/db_schema.h"
#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "gate/gate_point.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/pay_card_processor.h"
#include "print/rtf_document.h"
#include "run_fixture.h"
#include "ui_core/card_journal.h"
#include "ui_core/cash_forms.h"
#include "ui_core/lost_refund.h"
#include "ui_core/main_controller.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/payment_records.h"
#include "ui_core/reconcile_controller.h"
#include "ui_core/shift_page.h"
#include "ui_core/zreport_form.h"
#include "ui_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DBTest;

// ---- the menu, the row's texts (no files)

TPayViewRow MenuRow(std::optional<std::int64_t> status, bool final_status) {
  TPayViewRow r;
  r.ServerStatus = status;
  r.IsFinal = final_status;
  r.ServiceId = 101;
  return r;
}

TEST(PayPopup, ItemsFollowTheRow) {
  struct Case {
    const char* name;
    TPayViewRow row;
    bool del, carry, copies, copies_on, cancel, cancel_on, status_on;
  };
  TPayViewRow cancel_row = MenuRow(-105, true);
  cancel_row.InitialId = 7;
  TPayViewRow cancelled = MenuRow(105, true);
  cancelled.CancelId = 8;
  TPayViewRow initial = MenuRow(10, true);
  initial.InitialId = 3;
  const Case cases[] = {
      {"-100", MenuRow(-100, false), true, true, false, false, false, false, false},
      {"final 10", MenuRow(10, true), false, false, true, true, true, true, true},
      {"-105", cancel_row, false, false, true, false, true, false, false},
      {"105 with cancel_id", cancelled, false, false, true, true, true, false, false},
      {"not final", MenuRow(1, false), false, false, true, true, true, false, false},
      {"initial_id set", initial, false, false, true, false, true, false, false},
      {"refused -11", MenuRow(-11, true), false, false, true, true, true, false, false},
      {"never sent -109", MenuRow(-109, true), false, false, true, true, true, false, false},
      {"no status", MenuRow(std::nullopt, true), false, false, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TPayPopupState s = PayPopupState(c.row, true);
    EXPECT_EQ(s.DeleteVisible, c.del);
    EXPECT_EQ(s.CarryOutVisible, c.carry);
    EXPECT_EQ(s.CopiesVisible, c.copies);
    EXPECT_EQ(s.CopiesVisible && s.CopiesEnabled, c.copies_on);
    EXPECT_EQ(s.CancelVisible, c.cancel);
    EXPECT_EQ(s.CancelVisible && s.CancelEnabled, c.cancel_on);
    EXPECT_EQ(s.StatusEnabled, c.status_on);
    EXPECT_TRUE(s.DublicatVisible);
  }
}

TEST(PayPopup, DuplicatesOfSomeServicesAreNeverOffered) {
  for (std::int64_t id : {379, 2448, 10103, 12188}) EXPECT_FALSE(DublicatPayShow(id)) << id;
  for (std::int64_t id : {2449, 2452, 101, 378, 12189}) EXPECT_TRUE(DublicatPayShow(id)) << id;
  int hidden = 0;
  for (std::int64_t id = 0; id < 100000; ++id) hidden += DublicatPayShow(id) ? 0 : 1;
  EXPECT_EQ(hidden, 108);
  // The setting off hides both items whatever the service.
  TPayViewRow r = MenuRow(10, true);
  r.ServiceId = 2449;
  EXPECT_TRUE(PayPopupState(r, true).DublicatVisible);
  EXPECT_FALSE(PayPopupState(r, false).DublicatVisible);
  r.ServiceId = 10103;
  EXPECT_FALSE(PayPopupState(r, true).DublicatVisible);
}

TPayViewRow TextRow() {
  TPayViewRow r;
  r.RowId = 12;
  r.Acc = "9001";
  r.Name = "Связь";
  r.DatePay = EncodeDateTime(2026, 3, 5, 7, 8, 9);
  r.AmountPl = Money::Parse("150.5");
  r.AmountKl = Money::Parse("150.5");
  r.AccParam = R"({"fio":"Иванов"})";
  r.ReceiptParam = "{broken";
  r.ServerId = 5551234;
  r.ServerStatus = 10;
  r.ServiceId = 101;
  r.Receipt = "R1";
  r.Id = "A1";
  r.Account = "408";
  r.KkmReceipt = 17;
  r.IsFinal = true;
  r.FromDB = "/x/payments.db";
  return r;
}

TEST(PayRowTexts, JsonAndClipboard) {
  const TPayViewRow r = TextRow();
  const json j = PayRowJson(r);
  EXPECT_EQ(j["date_pay"], "05.03.2026 07:08:09");
  EXPECT_EQ(j["acc_param"]["fio"], "Иванов");
  EXPECT_TRUE(j["receipt_param"].is_null());  // unreadable text
  EXPECT_TRUE(j["cancel_id"].is_null());
  EXPECT_EQ(j["server_id"], 5551234);
  EXPECT_EQ(j["is_final"], true);
  EXPECT_EQ(j["amount_pl"], 150.5);
  EXPECT_EQ(j.size(), TPayViewRow::ColumnNames().size());
  const std::string text = GetDublicatPay(r);
  EXPECT_NE(text.find("\"Иванов\""), std::string::npos);  // non-ASCII as it is
  EXPECT_NE(text.find("\n  \""), std::string::npos);       // indented
  EXPECT_EQ(json::parse(text), j);

  EXPECT_EQ(PayClipboardText(r, TPayClipItem::Account), "9001");
  EXPECT_EQ(PayClipboardText(r, TPayClipItem::Receipt), "R1");
  EXPECT_EQ(PayClipboardText(r, TPayClipItem::ReceiptKKM), "17");
  EXPECT_EQ(PayClipboardText(r, TPayClipItem::Transaction), "5551234");
  const std::string all = PayClipboardText(r, TPayClipItem::All);
  const auto lines = test::SplitLines(all);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("rowid\tacc\tname\tdate_pay\t", 0), 0u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 6), "fromDB");  // trimmed: no tab at the end
  EXPECT_EQ(lines[1].rfind("12\t9001\tСвязь\t05.03.2026 07:08:09\t\t150.50\t", 0), 0u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 14), "/x/payments.db");
}

TEST(PayRowTexts, ParametersFileOfTheRowsMonth) {
  TPayViewRow r;
  r.FromDB = "/d/Database/Backup/202610/payments202610.db";
  EXPECT_EQ(r.ParamsFile(), "/d/Database/Backup/202610/payments_param202610.db");
  r.FromDB = "/d/2020base/payments.db";
  EXPECT_EQ(r.ParamsFile(), "/d/2020base/payments_param.db");
}

TEST(PayRowTexts, ReceiptCopies) {
  TPayViewRow r = TextRow();
  r.ReceiptParam = R"({"check_param":{"means_of_payment":2,"Tax2":5},"lines":[]})";
  const json copy = CopyReceipt(r, false);
  EXPECT_EQ(copy["date_pay"], "05.03.2026 07:08:09");
  EXPECT_EQ(copy["check_param"]["fiscal"], false);
  EXPECT_EQ(copy["check_param"]["type"], 1);
  EXPECT_EQ(copy["check_param"]["means_of_payment"], 2);
  EXPECT_EQ(copy["check_param"]["number"], 17);
  EXPECT_EQ(copy["check_param"]["title"], "Копия чека");
  EXPECT_EQ(copy["check_param"]["PrintCopyString"], true);
  EXPECT_EQ(copy["check_param"]["department"], -1);
  EXPECT_EQ(copy["check_param"]["Tax2"], 5);
  EXPECT_EQ(copy["check_param"]["Tax4"], 0);
  const json fiscal = CopyReceipt(r, true);
  EXPECT_FALSE(fiscal.contains("date_pay"));
  EXPECT_EQ(fiscal["check_param"]["fiscal"], true);
  EXPECT_EQ(fiscal["check_param"]["number"], 0);
  EXPECT_EQ(fiscal["check_param"]["title"], "");
  EXPECT_EQ(fiscal["check_param"]["PrintCopyString"], false);
  const json ret = ReturnReceipt(r);
  EXPECT_EQ(ret["check_param"]["type"], 3);
  EXPECT_EQ(ret["check_param"]["title"], "Возврат продажи");
  EXPECT_EQ(ret["check_param"]["number"], 17);
  // A number not known (the register's read failed, or none was kept) is
  // printed as none, never as -1.
  for (const std::optional<std::int64_t> unknown : {std::optional<std::int64_t>(-1), std::optional<std::int64_t>()}) {
    r.KkmReceipt = unknown;
    EXPECT_EQ(CopyReceipt(r, false)["check_param"]["number"], 0);
    EXPECT_EQ(ReturnReceipt(r)["check_param"]["number"], 0);
  }
  for (const char* empty : {"{}", "[1]", ""}) {
    r.ReceiptParam = empty;
    EXPECT_TRUE(CopyReceipt(r, false).is_null()) << empty;
    EXPECT_TRUE(ReturnReceipt(r).is_null()) << empty;
  }
}

// ---- the actions on real files, the register emulator and the stand-in server

class PayActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LayOutRunInstallation(MOCKREG_PATH));
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    point.Install(inst.server());
    const TGlobalVars& g = desk.files;
    folder = g.DatabasePath;
    desk.cashier.PersonID = 3;
    program.emplace(desk.cashier);
    cash = std::make_unique<TCashProcessor>(3);
    cash->SetWait([](std::chrono::milliseconds) {});
    ASSERT_TRUE(cash->Init());
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
    ASSERT_TRUE(cash->RegisterOperation("408", Money::Parse("1000"), 1, 1));
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Init(0));
    fr.SetFRDisabled(false);
    // The archive month two months back.
    month = MonthSuffix(IncMonth(NowDateTime(), -2));
    archive = folder + "Backup/" + month + "/";
    ASSERT_TRUE(platform::ForceDirectories(archive));
    DBTest::Exec(archive + "payments" + month + ".db", db_schema::kPayments);
    DBTest::Exec(archive + "payments_param" + month + ".db", db_schema::kPaymentsParam);
  }
  void TearDown() override {
    TPayCardProcessor::DestroyInstance();
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash.reset();
    if (cardlib) ::dlclose(cardlib);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
    EXPECT_TRUE(inst.server().Violations().empty());
  }

  // Stores a payment in the working files or in the archive month and reads
  // it back as the grid would. Each has a server id of its own (from 7001),
  // and the server holds the payments it took (a status above 0).
  TPayViewRow Store(const std::string& id, int status, const std::string& amount, int means = 1,
                    bool in_archive = false) {
    const std::int64_t server_id = next_server_id++;
    if (status > 0) {
      std::vector<sim::PointServer::Payment> held = point.Payments();
      sim::PointServer::Payment p;
      p.id = id;
      p.receipt = "R" + id;
      p.server_id = server_id;
      p.status = status;
      held.push_back(p);
      point.Restore(held, point.NextServerId());
    }
    const std::string pays = in_archive ? archive + "payments" + month + ".db" : folder + "payments.db";
    const std::string params = in_archive ? archive + "payments_param" + month + ".db" : folder + "payments_param.db";
    const json receipt = {{"check_param", {{"type", 1}, {"means_of_payment", means}}},
                          {"service_full_name", "ООО Связь"},
                          {"add_pay", json::array({{{"name", "Оплата услуг"}, {"price", std::stod(amount)}}})}};
    TSQLiteDB p(pays);
    EXPECT_TRUE(p.ExecSQL("INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, "
                          "server_id, person_id, server_status, account, price, payment_mean, kkm_receipt, unit) "
                          "VALUES (?, ?, 101, '9001', '2026-01-02 10:00:00', ?, ?, 1, ?, 3, ?, '408', ?, ?, 5, 'шт');",
                          {id, "R" + id, amount, amount, server_id, std::int64_t{status}, amount, std::int64_t{means}}))
        << p.LastError();
    TSQLiteDB pp(params);
    EXPECT_TRUE(pp.ExecSQL("INSERT INTO payments_param VALUES (?, ?, '{\"k\":1}', ?);", {id, "R" + id, receipt.dump()}))
        << pp.LastError();
    return Read(pays, params, id);
  }
  static TPayViewRow Read(const std::string& pays, const std::string& params, const std::string& id) {
    TSQLiteDB d(pays);
    EXPECT_TRUE(d.ExecSQL("ATTACH DATABASE ? AS [pr];", {params}));
    EXPECT_TRUE(d.Select("SELECT [p].[rowid], [p].[acc], 'Связь' AS [name], [p].[date_pay], [p].[amount_pl], "
                         "[p].[amount_kl], [r].[acc_param], [p].[server_id], [p].[person_id], [p].[server_status], "
                         "[p].[service] AS [service_id], [p].[receipt], [p].[id], [r].[receipt_param], [p].[account], "
                         "[p].[kkm_receipt], [p].[cancel_id], [p].[initial_id], 1 AS [is_final], ? AS [fromDB] "
                         "FROM [payments] AS [p] LEFT JOIN [pr].[payments_param] AS [r] "
                         "ON [r].[id] = [p].[id] AND [r].[receipt] = [p].[receipt] WHERE [p].[id] = ?;",
                         {pays, id}))
        << d.LastError();
    return TPayViewRow::FromDataset(d.Query());
  }

  // The server's stand-in, as the program asks it.
  static json AskServer(const json& request) {
    TConnect connect;
    json body = request, reply = json::object();
    connect.Post(request.value("type", std::string()), body, reply, true);
    return reply;
  }

  TPayActions Actions(TPayActions::Settings s = {}) {
    TPayActions::Hooks h;
    h.CheckPermission = [this](const std::string& p) {
      asked.push_back(p);
      return CheckPermission(p, true, json::object(), [this]() -> std::optional<json> { return login; });
    };
    h.OnlineRequest = AskServer;
    h.ConfirmRefund = [this](Money amount, const std::string& code, const std::string& reference) {
      dialogs.push_back(amount.ToString(2) + "|" + code + "|" + reference);
      return refund_ok;
    };
    h.Refresh = [this] { ++refreshes; };
    h.ShowUnfinished = [this] {
      // Shown once the action ended.
      EXPECT_FALSE(PayActionRunning());
      ++unfinished_shown;
    };
    h.QueueSendPays = [this] { ++sends; };
    h.LoadKKMInfo = load_kkm_info;
    h.UpdateSmallKKMXReport = update_x;
    h.UpdateCashSumm = update_summ;
    return TPayActions(TFiscalPluginConnector::GetInstance(), cash.get(),
                       card ? &TPayCardProcessor::GetInstance() : nullptr, s, std::move(h), desk.ctx);
  }

  void BindCard() {
    const std::string settings = desk.files.ConfigPath + "Settings.ini";
    ASSERT_TRUE(platform::ForceDirectories(desk.files.AppPath + "PlasticPlg/"));
    fs::create_symlink(CARDFAKE_PATH, desk.files.AppPath + "PlasticPlg/Dualbridge.so");
    WriteIniString(settings, "POSCardTerminal", "Type", "0");
    WriteIniString(settings, "POSCardTerminal", "TerminalID", "00012345");
    cardlib = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(cardlib, nullptr);
    fake = reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(cardlib, "CardfakeState"))();
    *fake = sim::TCardfakeState();
    TPayCardProcessor& c = TPayCardProcessor::GetInstance();
    c.SetSleep([](std::chrono::milliseconds) {});
    ASSERT_TRUE(c.Init());
    card = true;
  }

  // A card binding whose operations the desk journals, as the program's.
  TCardJournal& BindCardWithJournal() {
    BindCard();
    card_journal.emplace(folder);
    TPayCardProcessor::GetInstance().SetJournal(&*card_journal);
    return *card_journal;
  }
  // The settings of a desk with card payments on.
  static TPayActions::Settings CardSettings() {
    TPayActions::Settings s;
    s.POSCardEnabled = true;
    return s;
  }
  // The terminal's answer of an operation whose outcome it never told.
  static json LostAnswer() { return {{"rc", 1}, {"msg", "Timeout expiried []"}, {"outcome", "unknown"}}; }
  static sim::TCardScript LostScript() { return {LostAnswer().dump(), -1, {}}; }

  std::string Pays(const std::string& sql) {
    const auto rows = DBTest::Rows(folder + "payments.db", sql);
    return rows.empty() ? "<none>" : rows.front();
  }
  std::string Archive(const std::string& sql) {
    const auto rows = DBTest::Rows(archive + "payments" + month + ".db", sql);
    return rows.empty() ? "<none>" : rows.front();
  }
  Money CashOn408() { return cash->GetAccountCashInfo("408").EndCashSumm; }
  std::int64_t Receipts() { return DBTest::Count(folder + "FREmul.db", "SELECT COUNT(*) FROM registration"); }
  int LastDoc() {
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    fr.Connect();
    const int n = fr.GetLastDocNumber();
    fr.Disconnect();
    return n;
  }
  std::size_t Cancels() const { return point.CancelRequests().size(); }
  // Every kept intent as written an hour ago: past any request's time-out.
  void AgeMarks() {
    DBTest::Exec(folder + "payments.db",
                 "UPDATE [pay_intents] SET [date_intent] = DateTime('now', 'localtime', '-1 hour');");
  }

  test::RecordingUI ui;
  test::UIInstallation inst;
  test::Desk desk{inst.root() + "Program/"};
  // The exchange below the desk signs its requests with the program's own values.
  std::optional<test::ProgramCashierValues> program;
  sim::PointServer point;
  std::string folder, month, archive;
  std::unique_ptr<TCashProcessor> cash;
  std::vector<std::string> asked;
  std::vector<std::string> dialogs;  // the refund dialogs shown: amount|code|reference
  std::optional<json> login = json{{"fiscal_copy", true}, {"delete_broken_pay", true}, {"cancel_pay", true}};
  bool refund_ok = true;
  bool card = false;
  std::int64_t next_server_id = 7001;
  int refreshes = 0, sends = 0, unfinished_shown = 0;
  // The main window's register reads and shift page (none unless a test sets them).
  std::function<void()> load_kkm_info, update_x, update_summ;
  void* cardlib = nullptr;
  sim::TCardfakeState* fake = nullptr;
  std::optional<TCardJournal> card_journal;  // BindCardWithJournal's
};

// The server's answers that cancel nothing change nothing locally; the mark
// of the request stays where the server may have cancelled (no answer, 115,
// an unknown status) and goes with a refusal.
TEST_F(PayActionsTest, CancelRepliesOfTheServer) {
  using R = sim::PointServer::CancelReply;
  struct Case {
    const char* name;
    std::vector<R> replies;
    json queued;  // a reply of the server instead of the stand-in's own
    const char* text;
    const char* caption;
    bool marked;  // the request's mark kept
  } cases[] = {
      {"none", {R::Silence}, nullptr,
       "Не удалось получить ответ сервера на отмену платежа\r\nОтмена могла быть выполнена: при повторе отмены "
       "состояние платежа будет запрошено у сервера",
       "Ошибка отмены", true},
      {"error 3", {R::Refuse}, nullptr, "Не удалось произвести отмену платежа\r\nОтмена платежа запрещена поставщиком",
       "Ошибка отмены", false},
      {"115", {R::Wait}, nullptr,
       "Платеж ожидает отмены у поставщика\r\nПроизведите отмену платежа после принятия окончательного статуса",
       "Ожидание отмены", true},
      {"20", {}, json{{"rc", 0}, {"error", 0}, {"server_status", 20}},
       "Не удалось произвести отмену платежа\r\nСервер вернул статус отмены [20]", "Ошибка отмены", true},
  };
  const std::int64_t receipts = Receipts();
  const Money cash_before = CashOn408();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "P1" + std::to_string(n++);
    const TPayViewRow row = Store(id, 10, "150.00");
    point.SetCancelReplies(c.replies);
    if (!c.queued.is_null()) inst.server().Queue("cancel_pay", sim::GateReply::Json(c.queued));
    ui.boxes.clear();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(row));
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[1].text, c.text);
    EXPECT_EQ(ui.boxes[1].caption, c.caption);
    EXPECT_EQ(Pays("SELECT server_status || '|' || IFNULL(cancel_id, '-') FROM payments WHERE id = '" + id + "'"),
              "10|-");
    EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM payments WHERE server_status = -105"), 0);
    EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents WHERE id = '" + id + "'"),
              c.marked ? 1 : 0);
    EXPECT_EQ(Receipts(), receipts);
    EXPECT_EQ(CashOn408(), cash_before);
  }
  ASSERT_EQ(Cancels(), 3u);  // the queued reply came from the server, not the stand-in's point
  EXPECT_EQ(inst.server().Requests().back().type, "cancel_pay");
  const json sent = point.CancelRequests().front().request;
  EXPECT_EQ(sent["service"], 101);
  EXPECT_EQ(sent["server_id"], "7001");
  EXPECT_EQ(sent["person_id"], 3);
  EXPECT_EQ(sent["shift_id"], cash->ShiftGUIDStr());
}

TEST_F(PayActionsTest, CancelOfAnArchivedPaymentWritesBothRowsAndTakesTheCash) {
  const TPayViewRow row = Store("P2", 10, "150.00", 1, true);
  ASSERT_EQ(row.FromDB, archive + "payments" + month + ".db");
  const std::int64_t receipts = Receipts();
  const Money cash_before = CashOn408();
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().Cancel(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  ASSERT_EQ(ui.boxes.size(), 1u);  // only the question
  // The return receipt on the register.
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(DBTest::Rows(folder + "FREmul.db", "SELECT type, amount FROM registration ORDER BY rowid DESC LIMIT 1")
                .front(),
            "3|150");
  // The cancellation row beside the current payments, the payment cancelled where it lives.
  const std::int64_t new_server_id = point.CancelRequests().back().new_server_id;
  EXPECT_EQ(Pays("SELECT server_status, amount_pl, amount_kl, initial_id, server_id, operation_type, payment_mean, "
                 "shift_id, person_id, account, receipt, unit FROM payments WHERE id <> 'P2'"),
            "-105|-150|-150|" + std::to_string(*row.RowId) + "|" + std::to_string(new_server_id) + "|3|1|" +
                std::to_string(cash->ShiftID()) + "|3|408|RP2|шт");
  const std::string cancel_rowid = Pays("SELECT rowid FROM payments WHERE server_status = -105");
  EXPECT_EQ(Archive("SELECT server_status, cancel_id FROM payments WHERE id = 'P2'"), "105|" + cancel_rowid);
  EXPECT_EQ(Pays("SELECT length(id) FROM payments WHERE server_status = -105"), "32");
  // Its parameters copied into the working parameters file.
  EXPECT_EQ(DBTest::Rows(folder + "payments_param.db", "SELECT receipt, acc_param FROM payments_param").front(),
            "RP2|{\"k\":1}");
  EXPECT_EQ(CashOn408(), cash_before - Money::Parse("150"));
  EXPECT_EQ(refreshes, 1);
  // A row of the archive's reading is offered no cancel any more.
  const TPayViewRow again = Read(row.FromDB, row.ParamsFile(), "P2");
  EXPECT_FALSE(PayPopupState(again, true).CancelEnabled);
}

TEST_F(PayActionsTest, CancelWithATransactionNumberThatIsNoNumberStoresNull) {
  const TPayViewRow row = Store("P6", 10, "40.00");
  inst.server().Queue("cancel_pay",
                      sim::GateReply::Json({{"rc", 0}, {"error", 0}, {"server_status", 105}, {"server_id", "1; DROP"}}));
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().Cancel(row));
  EXPECT_EQ(Pays("SELECT IFNULL(server_id, 'NULL') FROM payments WHERE server_status = -105"), "NULL");
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'P6'"), "105");
  EXPECT_NE(inst.MainLog().find("Номер транзакции отмены не число [\"1; DROP\"]"), std::string::npos);
}

TEST_F(PayActionsTest, CancelRolledBackWhenTheDatabaseIsReadOnly) {
  const TPayViewRow row = Store("P3", 10, "150.00");
  const std::string cash_db = DBTest::ReadFile(desk.files.CashDB);
  ASSERT_EQ(::chmod((folder + "payments.db").c_str(), 0444), 0);
  const std::int64_t receipts = Receipts();
  {
    test::PermissionsBind bind;
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(row));
  }
  ::chmod((folder + "payments.db").c_str(), 0644);
  // The request cannot be marked before it is sent: the server is not
  // asked, so no answer of it can be lost, and nothing is printed.
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].text.rfind("Отмена платежа не возможна\r\nНе удалось записать запрос отмены [", 0), 0u)
      << ui.boxes[1].text;
  EXPECT_NE(ui.boxes[1].text.find("Сервер не запрашивался"), std::string::npos) << ui.boxes[1].text;
  EXPECT_EQ(ui.boxes[1].caption, "Ошибка отмены");
  EXPECT_EQ(Cancels(), 0u);
  EXPECT_EQ(Receipts(), receipts);
  EXPECT_EQ(Pays("SELECT server_status || '|' || IFNULL(cancel_id, '-') FROM payments"), "10|-");
  EXPECT_EQ(DBTest::Count(folder + "payments_param.db", "SELECT COUNT(*) FROM payments_param"), 1);
  EXPECT_EQ(DBTest::ReadFile(desk.files.CashDB), cash_db);
}

TEST_F(PayActionsTest, CancelRefusedBeforeTheRequest) {
  // Cash above what the account holds.
  const TPayViewRow big = Store("P4", 10, "1500.00");
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(big));
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].text, "Не достаточно наличности в кассе по коду 408\r\nОтмена не возможна!");
  // "Нет" to the question, and a payment already cancelled.
  TPayViewRow cancelled = Store("P5", 10, "10.00");
  ui.boxes.clear();
  ui.answers = {kIdNo};
  EXPECT_FALSE(Actions().Cancel(cancelled));
  cancelled.CancelId = 4;
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(cancelled));
  EXPECT_EQ(ui.boxes.back().text, "Отмена платежа не возможна\r\nПлатеж уже отменен");
  EXPECT_EQ(Cancels(), 0u);
}

// The server decides first; the card is refunded once, whatever the retries.
TEST_F(PayActionsTest, CardCancelAsksTheServerFirstAndNeverRefundsTwice) {
  BindCardWithJournal();
  const TPayViewRow row = Store("C1", 10, "200.00", 2);
  TPayActions::Settings s = CardSettings();
  s.CheckDeleteBrokenPay = true;
  const std::int64_t receipts = Receipts();

  // The server silent, then refusing: the card is not touched.
  point.SetCancelReplies({sim::PointServer::CancelReply::Silence, sim::PointServer::CancelReply::Refuse});
  for (int i = 0; i < 2; ++i) {
    AgeMarks();  // the silent request timed out long ago
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(row));
  }
  EXPECT_EQ(Cancels(), 2u);
  EXPECT_EQ(fake->Count("return"), 0);
  EXPECT_EQ(asked, (std::vector<std::string>{"delete_broken_pay", "delete_broken_pay"}));

  // Cancelled on the server, the terminal refuses the refund: told so, the
  // cancel kept with the server's answer, nothing recorded.
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {{json{{"rc", 5}, {"display_msg", "ОТКАЗ"}}.dump(), -1, {}},
                             {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(json::parse(fake->Requests.back())["AuthorizationCode"], "XXXXXX");
  EXPECT_NE(ui.boxes.back().text.find("возврат по карте не выполнен"), std::string::npos) << ui.boxes.back().text;
  // The decline carries the terminal's reason.
  EXPECT_TRUE(std::any_of(ui.boxes.begin(), ui.boxes.end(), [](const test::Box& b) {
    return b.text == "[POS терминал] Операция отмены платежа отклонена!\r\nОТКАЗ";
  }));
  EXPECT_EQ(Receipts(), receipts);

  // The repeat refunds without asking the server; the record of the cancel
  // fails: the next one refunds nothing more, prints no second return
  // receipt and does not ask the server either.
  const std::size_t cancels = Cancels();
  const std::int64_t cash_rows = DBTest::Count(folder + "cash.db", "SELECT COUNT(*) FROM cash");
  DBTest::Exec(folder + "payments.db",
               "CREATE TRIGGER [fail_cancel] BEFORE INSERT ON [payments] WHEN NEW.[server_status] = -105 "
               "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;");
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Cancels(), cancels);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'C1'"), "10");
  EXPECT_EQ(DBTest::Count(folder + "cash.db", "SELECT COUNT(*) FROM cash"), cash_rows);
  DBTest::Exec(folder + "payments.db", "DROP TRIGGER [fail_cancel];");
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Cancels(), cancels);
  EXPECT_EQ(DBTest::Count(folder + "cash.db", "SELECT COUNT(*) FROM cash"), cash_rows + 1);
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'C1'"), "105");
  EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT method, amount, state FROM card_ops ORDER BY op_id"),
            (std::vector<std::string>{"return|200|2", "return|200|1"}));
  EXPECT_NE(inst.MainLog().find("уже выполнен, повторно не выполняется"), std::string::npos);
}

// The server cancelled and its answer never got stored: lost on its way,
// or its write failed. The request lost on its way is not sent to the second
// host of the list. The repeat learns the payment's state from the server
// ("check_pays") instead of asking for a second cancel, which the server
// refuses: it prints the return receipt and records the cancel, whose own
// transaction number is not known (NULL, as a number that is no number).
TEST_F(PayActionsTest, ACancelWhoseAnswerWasNotStoredIsNeverAskedTwice) {
  using R = sim::PointServer::CancelReply;
  test::SetSenderIni("hosts", "host2", "127.0.0.1:" + std::to_string(inst.server().HttpsPort()));
  struct Case {
    const char* name;
    R reply;
    bool write_fails;  // the answer arrives, its write fails
  } cases[] = {{"answer lost", R::CancelLost, false}, {"answer not written", R::Cancel, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "L" + std::to_string(n++);
    const TPayViewRow row = Store(id, 10, "30.00");
    const std::size_t cancels = Cancels();
    const std::int64_t receipts = Receipts();
    const Money cash_before = CashOn408();
    point.SetCancelReplies({c.reply});
    if (c.write_fails)
      DBTest::Exec(folder + "payments.db",
                   "CREATE TRIGGER [fail_answer] BEFORE INSERT ON [pay_intents] WHEN NEW.[pay_json] NOT LIKE "
                   "'%\"asked\":true%' BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;");
    ui.boxes.clear();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(row));
    if (c.write_fails) DBTest::Exec(folder + "payments.db", "DROP TRIGGER [fail_answer];");
    EXPECT_EQ(Cancels(), cancels + 1);
    EXPECT_EQ(Receipts(), receipts);
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + id + "'"), "10");
    // The mark of the request is kept and listed.
    {
      TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
      TReconcileController ctl(reconciler);
      ctl.Check();
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_EQ(ctl.RowTexts(0)[5], "Отмена: ответ сервера не получен");
    }

    ui.boxes.clear();
    ui.answers = {kIdYes};
    EXPECT_TRUE(Actions().Cancel(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
    EXPECT_EQ(Cancels(), cancels + 1);  // no second cancel_pay
    EXPECT_EQ(inst.server().Requests().back().type, "check_pays");
    EXPECT_EQ(inst.server().Requests().back().json["pays"], json::array({{{"server_id", *row.ServerId}}}));
    EXPECT_EQ(Receipts(), receipts + 1);
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + id + "'"), "105");
    EXPECT_EQ(Pays("SELECT IFNULL(server_id, 'NULL') FROM payments WHERE server_status = -105 AND initial_id = " +
                   std::to_string(*row.RowId)),
              "NULL");
    EXPECT_EQ(CashOn408(), cash_before - Money::Parse("30"));
    EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
    EXPECT_NE(inst.MainLog().find("не известен (ответ на отмену не получен), не записывается"), std::string::npos);
  }
  EXPECT_EQ(point.CancelRepeats(), std::vector<std::string>{});
}

// The server's answer was not received and the server did not cancel: the
// repeat asks again, once the server's state shows it. A cancel waiting for
// the provider is told so until the provider decides; a server that does not
// tell the payment's state changes nothing and is not asked to cancel.
TEST_F(PayActionsTest, ARepeatAsksTheServerForThePaymentsStateFirst) {
  using R = sim::PointServer::CancelReply;
  const TPayViewRow row = Store("S1", 10, "20.00");
  const std::int64_t receipts = Receipts();
  point.SetCancelReplies({R::Silence, R::Wait});
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  ASSERT_EQ(Cancels(), 1u);

  // No answer to the state either: nothing is asked or changed.
  inst.server().Queue("check_pays", sim::GateReply::WithFault(sim::GateReply::Fault::Drop));
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Cancels(), 1u);
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_NE(ui.boxes.back().text.find("ответ сервера не получен"), std::string::npos) << ui.boxes.back().text;
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 1);

  // The server holds the payment as it was, but the first request may still
  // run there (its time-out has not passed): not asked, try later.
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(ui.boxes.back().text,
            "Отмена платежа уже запрошена, ответ сервера не получен\r\nСервер еще может выполнять отмену. Повторите "
            "попытку позже");
  EXPECT_EQ(inst.server().Requests().back().type, "check_pays");

  // Past the time-out: asked again, now waiting (115), kept as its own state.
  AgeMarks();
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Cancels(), 2u);
  EXPECT_EQ(ui.boxes.back().caption, "Ожидание отмены");
  {
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    TReconcileController ctl(reconciler);
    ctl.Reload();
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_EQ(ctl.RowTexts(0)[5], "Отмена: ожидает отмены у поставщика");
  }
  // Still waiting: told so, not asked (however young the mark).
  DBTest::Exec(folder + "payments.db", "UPDATE [pay_intents] SET [date_intent] = DateTime('now', 'localtime');");
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Cancels(), 2u);
  EXPECT_EQ(ui.boxes.back().text,
            "Платеж ожидает отмены у поставщика\r\nПроизведите отмену платежа после принятия окончательного статуса");
  EXPECT_EQ(ui.boxes.back().caption, "Ожидание отмены");
  // The provider cancelled: finished without asking again.
  point.SetServerStatus(*row.ServerId, 105);
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().Cancel(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(Cancels(), 2u);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'S1'"), "105");
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
  EXPECT_EQ(point.CancelRepeats(), std::vector<std::string>{});
}

// A refusal of a cancel the server made already (an earlier request whose
// answer was lost): the payment's state decides before the mark goes. At 105
// the cancel finishes as after a lost answer; at the payment's own status
// the mark goes and the cancel may be asked again.
TEST_F(PayActionsTest, ARefusalOfACancelTheServerMadeFinishesIt) {
  const TPayViewRow row = Store("F1", 10, "45.00");
  const std::int64_t receipts = Receipts();
  const Money cash_before = CashOn408();
  point.SetServerStatus(*row.ServerId, 105);  // cancelled on the server, the desk never heard
  inst.server().Queue("cancel_pay",
                      sim::GateReply::Json({{"rc", 0}, {"error", 4}, {"display_msg", "Платеж уже отменен"}}));
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().Cancel(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(inst.server().Requests().back().type, "check_pays");
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'F1'"), "105");
  EXPECT_EQ(Pays("SELECT IFNULL(server_id, 'NULL') FROM payments WHERE server_status = -105"), "NULL");
  EXPECT_EQ(CashOn408(), cash_before - Money::Parse("45"));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);

  // Refused while the server's state is not known: the mark stays.
  const TPayViewRow other = Store("F2", 10, "15.00");
  inst.server().Queue("cancel_pay",
                      sim::GateReply::Json({{"rc", 0}, {"error", 4}, {"display_msg", "Повторите позже"}}));
  inst.server().Queue("check_pays", sim::GateReply::WithFault(sim::GateReply::Fault::Drop));
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(other));
  EXPECT_EQ(ui.boxes.back().text,
            "Не удалось произвести отмену платежа\r\nПовторите позже\r\nСостояние платежа на сервере не получено: "
            "при повторе отмены оно будет запрошено у сервера");
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents WHERE id = 'F2'"), 1);
  EXPECT_EQ(Receipts(), receipts + 1);
}

// A cancel asked without a final answer (none, or 115) is answered by the
// cashier in the window of unfinished payments, after checking with the
// server's support, with the cancel's own right: "not accepted" forgets the
// request (the cancel may be asked again), "accepted" lets the repeat
// finish it without asking the server.
TEST_F(PayActionsTest, ACancelWithoutAFinalAnswerIsAnsweredByTheCashier) {
  using R = sim::PointServer::CancelReply;
  const TPayViewRow lost = Store("Q1", 10, "35.00");
  const TPayViewRow waits = Store("Q2", 10, "55.00");
  point.SetCancelReplies({R::Silence, R::Wait, R::Cancel});
  for (const TPayViewRow* r : {&lost, &waits}) {
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(*r));
  }
  ASSERT_EQ(Cancels(), 2u);
  const std::int64_t receipts = Receipts();
  const Money cash_before = CashOn408();

  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  TReconcileController ctl(reconciler);
  ctl.SetCheckPermission([this](const std::string& p) {
    asked.push_back(p);
    return CheckPermission(p, true, json::object(), [this]() -> std::optional<json> { return login; });
  });
  auto row_of = [&ctl](const std::string& id) {
    for (std::size_t i = 0; i < ctl.Rows().size(); ++i)
      if (ctl.Rows()[i].Id == id) return i;
    ADD_FAILURE() << id << " not listed";
    return std::size_t{0};
  };
  ctl.Reload();
  ASSERT_EQ(ctl.Rows().size(), 2u);
  for (const char* id : {"Q1", "Q2"}) {
    const std::size_t i = row_of(id);
    EXPECT_TRUE(ctl.CanAnswer(i)) << id;
    EXPECT_EQ(ctl.YesCaption(i), "Отмена принята сервером");
    EXPECT_EQ(ctl.NoCaption(i), "Отмена не принята");
  }
  EXPECT_EQ(ctl.RowTexts(row_of("Q1"))[5], "Отмена: ответ сервера не получен");
  EXPECT_EQ(ctl.RowTexts(row_of("Q2"))[5], "Отмена: ожидает отмены у поставщика");
  EXPECT_NE(ctl.Heading().find("Отмены платежей без окончательного ответа сервера: 2"), std::string::npos)
      << ctl.Heading();

  // Without the right nothing changes.
  asked.clear();
  login = json{{"cancel_pay", false}};
  EXPECT_FALSE(ctl.Answer(row_of("Q1"), false));
  EXPECT_EQ(asked, std::vector<std::string>{"cancel_pay"});
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 2);
  login = json{{"cancel_pay", true}};

  // Not accepted, with the server silent: refused while the request may
  // still run; after its time-out the request is forgotten and the cancel
  // is asked again.
  EXPECT_FALSE(ctl.Answer(row_of("Q1"), false));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents WHERE id = 'Q1'"), 1);
  DBTest::Exec(folder + "payments.db",
               "UPDATE [pay_intents] SET [date_intent] = DateTime('now', 'localtime', '-1 hour') WHERE [id] = 'Q1';");
  ASSERT_TRUE(ctl.Answer(row_of("Q1"), false));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents WHERE id = 'Q1'"), 0);
  EXPECT_NE(inst.MainLog().find("отмена платежа не принята; запрос отмены снят"), std::string::npos);
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().Cancel(lost)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(Cancels(), 3u);
  EXPECT_EQ(Receipts(), receipts + 1);

  // Accepted: the repeat prints the return receipt and records the cancel
  // without asking the server; its own transaction number is not known.
  ctl.Reload();
  ASSERT_TRUE(ctl.Answer(row_of("Q2"), true));
  EXPECT_NE(inst.MainLog().find("отмена платежа принята сервером; отмена завершается"), std::string::npos);
  ctl.Reload();
  ASSERT_EQ(ctl.Rows().size(), 1u);
  EXPECT_EQ(ctl.RowTexts(0)[5], "Отмена: чек возврата не напечатан");
  EXPECT_FALSE(ctl.CanAnswer(0));
  const std::size_t requests = inst.server().Requests().size();
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().Cancel(waits)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(inst.server().Requests().size(), requests);  // nothing asked
  EXPECT_EQ(Receipts(), receipts + 2);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'Q2'"), "105");
  EXPECT_EQ(Pays("SELECT IFNULL(server_id, 'NULL') FROM payments WHERE server_status = -105 AND initial_id = " +
                 std::to_string(*waits.RowId)),
            "NULL");
  EXPECT_EQ(CashOn408(), cash_before - Money::Parse("90"));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
  EXPECT_EQ(point.CancelRepeats(), std::vector<std::string>{});
}

// Both answers about a cancel asked of the server are checked against the
// payment's state there where it answers: "not accepted" is refused while
// the server holds the payment cancelled (or waiting for the provider), so
// the repeat finishes the cancel without a second "cancel_pay"; "accepted"
// is refused while it holds the payment not cancelled. A server that does
// not answer leaves the cashier's word standing, but for a "not accepted"
// while the latest request may still run or the provider holds the cancel.
TEST_F(PayActionsTest, TheCashiersAnswerAboutACancelIsCheckedWithTheServer) {
  using R = sim::PointServer::CancelReply;
  struct Case {
    const char* id;
    R reply;             // what the server did with the cancel
    bool silent;         // the state request goes unanswered
    bool accepted;       // the cashier's answer
    bool taken;          // the answer stands
    const char* told;    // the refusal's text begins so
    bool aged = false;   // the request's time-out has passed since it was asked
  };
  const Case cases[] = {
      {"N1", R::CancelLost, false, false, false,
       "Сервер сообщает, что платеж отменен (статус [105])\r\nОтвет \"Отмена не принята\" не принят"},
      {"N2", R::Wait, false, false, false,
       "Сервер сообщает: платеж ожидает отмены у поставщика\r\nОтвет \"Отмена не принята\" не принят"},
      {"N3", R::Silence, false, false, true, "", true},
      // Not cancelled yet, but the first request may still be running.
      {"N9", R::Silence, false, false, false,
       "Сервер сообщает, что платеж не отменен (статус [10]), но сервер еще может выполнять отмену\r\nОтвет "
       "\"Отмена не принята\" не принят"},
      // The server silent: refused while the request may still run, the
      // cashier's word after its time-out.
      {"N4", R::CancelLost, true, false, false,
       "Состояние платежа на сервере не получено, а сервер еще может выполнять отмену\r\nОтвет \"Отмена не "
       "принята\" не принят"},
      {"N10", R::CancelLost, true, false, true, "", true},
      // The provider holding the cancel (115) and the server silent: as when
      // the server tells 115, refused while it may still cancel, whenever
      // the request was sent.
      {"N11", R::Wait, true, false, false,
       "Состояние платежа на сервере не получено, а платеж ожидает отмены у поставщика\r\nОтвет \"Отмена не "
       "принята\" не принят"},
      {"N12", R::Wait, true, false, false,
       "Состояние платежа на сервере не получено, а платеж ожидает отмены у поставщика\r\nОтвет \"Отмена не "
       "принята\" не принят",
       true},
      {"N5", R::CancelLost, false, true, true, ""},
      {"N6", R::Silence, false, true, false,
       "Сервер сообщает, что платеж не отменен (статус [10])\r\nОтвет \"Отмена принята сервером\" не принят"},
      {"N7", R::Wait, false, true, false,
       "Сервер сообщает: платеж ожидает отмены у поставщика\r\nОтвет \"Отмена принята сервером\" не принят"},
      {"N8", R::Silence, true, true, true, ""},
  };
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  TReconcileController ctl(reconciler);
  ctl.SetCheckPermission([this](const std::string& p) {
    asked.push_back(p);
    return CheckPermission(p, true, json::object(), [this]() -> std::optional<json> { return login; });
  });
  ctl.SetOnlineRequest(AskServer);
  std::map<std::string, TPayViewRow> rows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    rows[c.id] = Store(c.id, 10, "25.00");
    point.SetCancelReplies({c.reply});
    const std::size_t cancels = Cancels();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(rows[c.id]));
    ASSERT_EQ(Cancels(), cancels + 1);
    ctl.Reload();
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < ctl.Rows().size(); ++i)
      if (ctl.Rows()[i].Id == c.id) at = i;
    ASSERT_TRUE(at.has_value()) << "not listed";
    ASSERT_TRUE(ctl.CanAnswer(*at));
    if (c.aged)
      DBTest::Exec(folder + "payments.db",
                   "UPDATE [pay_intents] SET [date_intent] = DateTime('now', 'localtime', "
                   "'-1 hour') WHERE [id] = '" +
                       std::string(c.id) + "';");
    if (c.silent) inst.server().Queue("check_pays", sim::GateReply::WithFault(sim::GateReply::Fault::Drop));
    const std::size_t requests = inst.server().Requests().size();
    ui.boxes.clear();
    EXPECT_EQ(ctl.Answer(*at, c.accepted), c.taken);
    // The state was asked, nothing else.
    const auto sent = inst.server().Requests();
    ASSERT_GT(sent.size(), requests);
    for (std::size_t i = requests; i < sent.size(); ++i) EXPECT_EQ(sent[i].type, "check_pays");
    EXPECT_EQ(Cancels(), cancels + 1);
    const std::string intents = "SELECT COUNT(*) FROM pay_intents WHERE id = '" + std::string(c.id) + "'";
    if (c.taken) {
      EXPECT_TRUE(ui.boxes.empty()) << ui.boxes.back().text;
      // Not accepted: the request is forgotten; accepted: the cancel waits
      // for its return receipt.
      EXPECT_EQ(DBTest::Count(folder + "payments.db", intents), c.accepted ? 1 : 0);
    } else {
      ASSERT_EQ(ui.boxes.size(), 1u);
      EXPECT_EQ(ui.boxes[0].text.rfind(c.told, 0), 0u) << ui.boxes[0].text;
      EXPECT_EQ(ui.boxes[0].caption, "Незавершённые платежи");
      EXPECT_EQ(DBTest::Count(folder + "payments.db", intents), 1);
      ctl.Reload();
      EXPECT_TRUE(std::any_of(ctl.Rows().begin(), ctl.Rows().end(),
                              [&c](const TUnfinishedPay& p) { return p.Id == c.id; }))
          << "still listed";
    }
  }

  // The refused "not accepted" (the server telling, or silent): the repeat
  // of the cancel finds the payment cancelled and finishes it with no
  // second request; the money leaves the till once.
  for (const char* id : {"N1", "N4"}) {
    SCOPED_TRACE(id);
    const std::int64_t receipts = Receipts();
    const Money cash_before = CashOn408();
    const std::size_t cancels = Cancels();
    ui.answers = {kIdYes};
    EXPECT_TRUE(Actions().Cancel(rows[id])) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
    EXPECT_EQ(Cancels(), cancels);
    EXPECT_EQ(Receipts(), receipts + 1);
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + std::string(id) + "'"), "105");
    EXPECT_EQ(CashOn408(), cash_before - Money::Parse("25"));
  }
  EXPECT_EQ(point.CancelRepeats(), std::vector<std::string>{});
}

// The server cancelled, the return receipt printed, the record failed: the
// check at start-up records the cancel from what was kept, without a second
// receipt or a second request; the money leaves the till once.
TEST_F(PayActionsTest, ACancelWhoseRecordFailedIsFinishedByTheCheck) {
  const TPayViewRow row = Store("P9", 10, "60.00");
  const Money cash_before = CashOn408();
  const std::int64_t receipts = Receipts();
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  DBTest::Exec(folder + "payments.db",
               "CREATE TRIGGER [fail_cancel] BEFORE INSERT ON [payments] WHEN NEW.[server_status] = -105 "
               "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;");
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(CashOn408(), cash_before);
  DBTest::Exec(folder + "payments.db", "DROP TRIGGER [fail_cancel];");

  // While it waits, the receipt it printed holds its place: the check finishes it.
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  EXPECT_EQ(o.Finished, 1);
  EXPECT_EQ(o.NotPrinted + o.Unconfirmed + o.Waiting, 0);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'P9'"), "105");
  EXPECT_EQ(Pays("SELECT kkm_receipt FROM payments WHERE server_status = -105"), std::to_string(LastDoc()));
  EXPECT_EQ(CashOn408(), cash_before - Money::Parse("60"));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);

  // A retry finds it cancelled and asks nothing.
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(CashOn408(), cash_before - Money::Parse("60"));
}

// A refund the terminal was asked for without an answer is not asked again.
TEST_F(PayActionsTest, CardCancelWithARefundOfUnknownOutcomeIsRefused) {
  TCardJournal& journal = BindCardWithJournal();
  const TPayViewRow row = Store("C2", 10, "75.00", 2);
  const std::int64_t prepared = journal.Prepare("C2/RC2", "return", Money::Parse("75"));
  ASSERT_GT(prepared, 0);
  ASSERT_EQ(journal.Begin(prepared, "return", Money::Parse("75")), prepared);
  TPayActions::Settings s = CardSettings();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  EXPECT_EQ(fake->Count("return"), 0);
  EXPECT_EQ(Cancels(), 0u);
  EXPECT_NE(ui.boxes.back().text.find("ответ терминала не получен"), std::string::npos);
}

// A refund the terminal answered nothing definite about is kept open: the
// retry refunds nothing, and the refund names the sale by its codes.
TEST_F(PayActionsTest, CardRefundOfUnknownOutcomeIsNeverRepeated) {
  BindCardWithJournal();
  const TPayViewRow stored = Store("C3", 10, "90.00", 2);
  DBTest::Exec(folder + "payments_param.db",
               "UPDATE payments_param SET acc_param = '{\"pay_card_info\":{\"auth_code\":\"A77\",\"ref_num\":"
               "\"000000000042\"}}' WHERE id = 'C3'");
  const TPayViewRow row = Read(folder + "payments.db", folder + "payments_param.db", "C3");
  ASSERT_EQ(row.Id, stored.Id);
  TPayActions::Settings s = CardSettings();
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel, sim::PointServer::CancelReply::Cancel,
                          sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {LostScript(), {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  const std::int64_t receipts = Receipts();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  // The message sends the cashier to the window of unfinished payments: it opens.
  EXPECT_EQ(unfinished_shown, 1);
  EXPECT_EQ(fake->Count("return"), 1);
  const json request = json::parse(fake->Requests.back());
  EXPECT_EQ(request["AuthorizationCode"], "A77");
  EXPECT_EQ(request["ReferenceNumber"], "000000000042");
  EXPECT_NE(ui.boxes.back().text.find("результат возврата по карте не известен"), std::string::npos)
      << ui.boxes.back().text;
  EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT method, state FROM card_ops"),
            std::vector<std::string>{"return|0"});
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_NE(ui.boxes.back().text.find("ответ терминала не получен"), std::string::npos) << ui.boxes.back().text;
  EXPECT_EQ(Receipts(), receipts);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'C3'"), "10");

  // A refund the cashier declines, right after that one, was never sent,
  // nor was the server asked.
  const TPayViewRow other = Store("C4", 10, "91.00", 2);
  const std::size_t cancels = Cancels();
  refund_ok = false;
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(other));
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(Cancels(), cancels);
}

// The cancel of a card payment: the cashier confirms the refund of the sale
// (its amount and codes shown) before the server is asked; the server's
// cancel is kept before the terminal is asked, so a refused refund leaves the
// cancel pending and listed, and its repeat refunds without asking the
// server again.
TEST_F(PayActionsTest, ARefusedRefundLeavesTheCancelPendingAndTheRepeatAsksTheServerNoMore) {
  BindCardWithJournal();
  Store("C5", 10, "200.00", 2);
  DBTest::Exec(folder + "payments_param.db",
               "UPDATE payments_param SET acc_param = '{\"pay_card_info\":{\"auth_code\":\"A55\",\"ref_num\":"
               "\"000000000055\"}}' WHERE id = 'C5'");
  const TPayViewRow row = Read(folder + "payments.db", folder + "payments_param.db", "C5");
  TPayActions::Settings s = CardSettings();
  // The stand-in would cancel again if it were asked again.
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel, sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {{json{{"rc", -10}, {"display_msg", "ОТКАЗ"}}.dump(), -1, {}},
                             {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  const std::int64_t receipts = Receipts();
  const Money cash_before = CashOn408();

  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  EXPECT_EQ(dialogs, std::vector<std::string>{"200.00|A55|000000000055"});
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_NE(ui.boxes.back().text.find("возврат по карте не выполнен"), std::string::npos) << ui.boxes.back().text;
  EXPECT_NE(ui.boxes.back().text.find("без повторного запроса к серверу"), std::string::npos) << ui.boxes.back().text;
  // The window of unfinished payments opens by itself, as after a lost answer.
  EXPECT_EQ(unfinished_shown, 1);
  // Kept with the server's answer, listed beside the unfinished payments.
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'C5'"), "10");
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 1);
  EXPECT_EQ(Receipts(), receipts);
  {
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    TReconcileController ctl(reconciler);
    ctl.Check();
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_TRUE(ctl.NeedsWindow());
    // Refused: the cashier may answer it was made another way, nothing else.
    EXPECT_TRUE(ctl.CanAnswer(0));
    EXPECT_FALSE(ctl.CanAnswerNo(0));
    EXPECT_EQ(ctl.YesCaption(0), "Возврат выполнен");
    EXPECT_EQ(ctl.RowTexts(0)[5], "Отмена: возврат по карте не выполнен");
    EXPECT_EQ(ctl.RowTexts(0)[3], "200.00");
    // Counted once, under the refused refunds.
    EXPECT_NE(ctl.Heading().find("Возвраты по карте отклонены терминалом: 1"), std::string::npos) << ctl.Heading();
    EXPECT_EQ(ctl.Heading().find("Отмены платежей не завершены"), std::string::npos) << ctl.Heading();
  }

  // The repeat (another program start): the refund, confirmed again, then
  // the return receipt and the records; the server is not asked.
  TPayCardProcessor::GetInstance().SetJournal(&ProgramCardJournal(folder));
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(json::parse(fake->Requests.back())["ReferenceNumber"], "000000000055");
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'C5'"), "105");
  EXPECT_EQ(Pays("SELECT server_id FROM payments WHERE server_status = -105"),
            std::to_string(point.CancelRequests().front().new_server_id));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
  EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT method, amount, state FROM card_ops ORDER BY op_id"),
            (std::vector<std::string>{"return|200|2", "return|200|1"}));
  EXPECT_EQ(CashOn408(), cash_before);  // a card payment: no cash leaves the till
}

// A refund the terminal approves for less than asked is never booked as the
// whole refund: the cashier is told both amounts, no return receipt is
// printed, the cancel stays open with what was given back and the window
// opens. It is finished once the rest is returned: by the repeat of the
// cancel, which refunds the rest alone on the terminal, or by the cashier's
// answer that the rest went back another way, which the card operations
// file keeps as a refund of its own.
TEST_F(PayActionsTest, ARefundGivenBackShortKeepsTheCancelOpenUntilTheRestIsReturned) {
  TCardJournal& journal = BindCardWithJournal();
  Store("H1", 10, "30.00", 2);
  Store("H2", 10, "30.00", 2);
  Store("H3", 10, "30.00", 2);
  DBTest::Exec(folder + "payments_param.db",
               "UPDATE payments_param SET acc_param = '{\"pay_card_info\":{\"auth_code\":\"A31\",\"ref_num\":"
               "\"000000000031\"}}' WHERE id IN ('H1', 'H2', 'H3')");
  const TPayViewRow h1 = Read(folder + "payments.db", folder + "payments_param.db", "H1");
  const TPayViewRow h2 = Read(folder + "payments.db", folder + "payments_param.db", "H2");
  TPayActions::Settings s = CardSettings();
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel, sim::PointServer::CancelReply::Cancel});
  auto given = [](double amount) {
    return sim::TCardScript{json{{"rc", 0}, {"Amount", amount}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}};
  };
  const sim::TCardScript lost = LostScript();
  fake->Scripts["return"] = {given(10.0), given(20.0), given(10.0), given(10.0), lost};
  const std::int64_t receipts = Receipts();
  auto window = [&](TReconcileController& ctl, const std::string& id) {
    ctl.Check();
    for (std::size_t i = 0; i < ctl.Rows().size(); ++i)
      if (ctl.Rows()[i].Id == id) return i;
    ADD_FAILURE() << id << " not listed";
    return std::size_t{0};
  };

  ui.answers = {kIdYes};
  ui.boxes.clear();
  EXPECT_FALSE(Actions(s).Cancel(h1));
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes[0].text.find("Остаток"), std::string::npos) << ui.boxes[0].text;  // nothing given back yet
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(Receipts(), receipts);  // nothing printed for money not given back
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'H1'"), "10");
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM payments WHERE server_status = -105"), 0);
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes.back().text.rfind("Терминал выполнил возврат по карте на сумму 10.00 вместо 30.00\r\n"
                                       "Покупателю возвращено по карте 10.00 из 30.00",
                                       0),
            0u)
      << ui.boxes.back().text;
  EXPECT_EQ(unfinished_shown, 1);
  EXPECT_EQ(journal.Refunded("H1/RH1"), Money::Parse("10"));
  {
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    TReconcileController ctl(reconciler);
    const std::size_t i = window(ctl, "H1");
    EXPECT_EQ(ctl.RowTexts(i)[5], "Отмена: по карте возвращено 10.00 из 30.00");
    EXPECT_TRUE(ctl.CanAnswer(i));
    EXPECT_FALSE(ctl.CanAnswerNo(i));
    EXPECT_EQ(ctl.YesCaption(i), "Возврат выполнен");
    EXPECT_NE(ctl.Heading().find("Возвраты по карте выполнены терминалом не на всю сумму: 1"), std::string::npos)
        << ctl.Heading();
  }

  // The repeat: the rest alone, named in the question and confirmed by the
  // cashier, then the return receipt of the whole amount, once; the server
  // is not asked again.
  ui.answers = {kIdYes};
  ui.boxes.clear();
  EXPECT_TRUE(Actions(s).Cancel(h1)) << ui.boxes.back().text;
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes[0].text.rfind("Вы действительно желаете отменить платеж?", 0), 0u) << ui.boxes[0].text;
  EXPECT_NE(ui.boxes[0].text.find("Сумма:\t    30.00\r\nВозвращено по карте:\t    10.00\r\n"
                                  "Остаток к возврату по карте:\t    20.00"),
            std::string::npos)
      << ui.boxes[0].text;
  EXPECT_EQ(dialogs.back(), "20.00|A31|000000000031");
  EXPECT_EQ(json::parse(fake->Requests.back())["Amount"], 20.0);
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'H1'"), "105");
  EXPECT_EQ(Cancels(), 1u);

  // H2: 10.00 back, the rest returned another way by the cashier's answer.
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(h2));
  EXPECT_EQ(Receipts(), receipts + 1);
  {
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    TReconcileController ctl(reconciler);
    EXPECT_FALSE(ctl.Answer(window(ctl, "H2"), false));  // no such answer: it stays
    // Asked first, naming the rest and the payment; "Нет" keeps nothing.
    const std::vector<std::string> card_ops =
        DBTest::Rows(folder + "payments.db", "SELECT op_id, state FROM card_ops ORDER BY op_id");
    // The card file's refund rows (none while it was never written).
    auto card_rows = [&] {
      return std::filesystem::exists(folder + "plastic_cards.db")
                 ? DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments WHERE oper_code = '29'")
                 : 0;
    };
    const auto rows_before = card_rows();
    // "Нет", or the box closed (Escape), alike.
    for (int no : {kIdNo, kIdCancel}) {
      SCOPED_TRACE(no);
      ui.answers = {no};
      ui.boxes.clear();
      EXPECT_FALSE(ctl.Answer(window(ctl, "H2"), true));
      ASSERT_EQ(ui.boxes.size(), 1u);
      EXPECT_EQ(ui.boxes[0].caption, "Незавершённые платежи");
      EXPECT_EQ(ui.boxes[0].kind, kMbYesNo | kMbIconQuestion);
      EXPECT_EQ(ui.boxes[0].text.rfind("Остаток возврата по карте на сумму 20.00 из 30.00 возвращен покупателю другим "
                                       "способом (подтвержден банком)?",
                                       0),
                0u)
          << ui.boxes[0].text;
      EXPECT_NE(ui.boxes[0].text.find("Возвращено по карте:\t    10.00"), std::string::npos) << ui.boxes[0].text;
      EXPECT_EQ(card_rows(), rows_before);
      EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT op_id, state FROM card_ops ORDER BY op_id"), card_ops);
      EXPECT_TRUE(ctl.CanAnswer(window(ctl, "H2")));
    }
    ui.answers = {kIdYes};
    EXPECT_TRUE(ctl.Answer(window(ctl, "H2"), true));
    EXPECT_FALSE(ctl.Answer(window(ctl, "H2"), true));  // answered once
    const std::size_t i = window(ctl, "H2");
    EXPECT_FALSE(ctl.Rows()[i].RefundWaits);
    EXPECT_FALSE(ctl.CanAnswer(i));
  }
  // Written from the cashier's answer: no code the terminal did not give.
  EXPECT_EQ(DBTest::Rows(folder + "plastic_cards.db",
                         "SELECT oper_code, amount, auth_code, reference_num, date_in_pos IS NULL, resp_text FROM "
                         "payments"),
            std::vector<std::string>{"29|-2000|||1|Возврат выполнен другим способом"});
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(h2)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 3);  // nothing more on the terminal
  EXPECT_EQ(Receipts(), receipts + 2);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'H2'"), "105");
  EXPECT_EQ(Cancels(), 2u);
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);

  // H3: 10.00 back, then the rest's answer lost. The repeat asks the cashier
  // about the rest (its own amount), never sends it again, and with "made"
  // prints the return receipt once.
  const TPayViewRow h3 = Read(folder + "payments.db", folder + "payments_param.db", "H3");
  for (int i = 0; i < 2; ++i) {
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(h3));
  }
  EXPECT_EQ(fake->Count("return"), 5);
  EXPECT_EQ(json::parse(fake->Requests.back())["Amount"], 20.0);
  EXPECT_EQ(Receipts(), receipts + 2);
  ui.answers = {kIdYes, kIdYes};
  ui.boxes.clear();
  EXPECT_TRUE(Actions(s).Cancel(h3)) << ui.boxes.back().text;
  ASSERT_GE(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].text.rfind("Возврат по карте на сумму 20.00 от ", 0), 0u) << ui.boxes[1].text;
  EXPECT_EQ(fake->Count("return"), 5);
  EXPECT_EQ(Receipts(), receipts + 3);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'H3'"), "105");
  EXPECT_EQ(DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments WHERE amount = -2000"), 2);
}

// A refund kept done by an earlier build with an answer naming no amount
// ("Amount" 0, less, no number, or none) gave back the amount asked: the
// repeat finishes the cancel with no second refund. An amount the cashier
// answered is kept as answered, whatever "Amount" the record holds.
TEST_F(PayActionsTest, ARefundKeptWithAnAnswerNamingNoAmountIsNeverMadeAgain) {
  TCardJournal& journal = BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  struct Case {
    const char* id;
    const char* reply;  // the record as kept
    const char* refunded;
    const char* rest;  // sent by the repeat; nullptr: nothing
  } cases[] = {{"Z1", R"({"Amount":0,"rc":0})", "30.00", nullptr},
               {"Z2", R"({"Amount":0.0,"rc":0,"client_receipt":"ВОЗВРАТ"})", "30.00", nullptr},
               {"Z3", R"({"Amount":-5,"rc":0})", "30.00", nullptr},
               {"Z4", R"({"Amount":"30","rc":0})", "30.00", nullptr},
               {"Z5", R"({"rc":0})", "30.00", nullptr},
               {"Z6", R"({"Amount":0,"cashier":"done","given_back":10.0})", "10.00", "20.00"}};
  const sim::TCardScript lost = LostScript();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const TPayViewRow row = Store(c.id, 10, "30.00", 2);
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    fake->Scripts["return"] = {lost};
    fake->Used.erase("return");
    if (c.rest)
      fake->Scripts["return"].push_back(
          {json{{"rc", 0}, {"Amount", 20.0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}});
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(row));
    const std::string ref = row.Id + "/" + row.Receipt;
    const std::optional<TCardOp> op = journal.Last(ref, "return");
    ASSERT_TRUE(op && op->State == kCardOpSent)
        << (op ? op->State : -9) << " " << (ui.boxes.empty() ? std::string() : ui.boxes.back().text);
    // As the earlier build kept it.
    DBTest::Exec(folder + "payments.db", "UPDATE card_ops SET state = 1, resolved = 1, reply = '" +
                                             std::string(c.reply) + "' WHERE op_id = " + std::to_string(op->Id));
    EXPECT_EQ(journal.Refunded(ref), Money::Parse(c.refunded));
    const int sent = fake->Count("return");
    const std::int64_t receipts = Receipts();
    const std::size_t cancels = Cancels();
    ui.answers = {kIdYes, kIdYes};
    EXPECT_TRUE(Actions(s).Cancel(row)) << (ui.boxes.empty() ? std::string() : ui.boxes.back().text);
    EXPECT_EQ(fake->Count("return"), sent + (c.rest ? 1 : 0));
    if (c.rest) {
      EXPECT_EQ(json::parse(fake->Requests.back())["Amount"], Money::Parse(c.rest).ToDouble());
    }
    EXPECT_EQ(journal.Refunded(ref), Money::Parse("30.00"));
    EXPECT_EQ(Receipts(), receipts + 1);
    EXPECT_EQ(Cancels(), cancels);
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + std::string(c.id) + "'"), "105");
  }
}

// A refund held because the card operations file cannot be read goes to no
// terminal, and the cashier is told so, with the file and what to do; the
// repeat once it reads again refunds once.
TEST_F(PayActionsTest, ARefundHeldByAnUnreadableCardFileNamesTheFile) {
  BindCardWithJournal();
  const TPayViewRow row = Store("U1", 10, "40.00", 2);
  TPayActions::Settings s = CardSettings();
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  // A file SQLite cannot read (the program runs as root at some points, so
  // its rights would not keep it out).
  const std::string file = folder + "plastic_cards.db";
  std::ofstream(file) << std::string(8192, 'x');
  for (int i = 0; i < 2; ++i) {
    ui.answers = {kIdYes};
    ui.boxes.clear();
    EXPECT_FALSE(Actions(s).Cancel(row));
    EXPECT_EQ(fake->Count("return"), 0);
    // The question, then one box.
    ASSERT_EQ(ui.boxes.size(), 2u);
    const std::string& text = ui.boxes[1].text;
    EXPECT_EQ(text.rfind("[POS терминал] Возврат по карте не отправлен в терминал: Файл операций по картам \"" + file +
                             "\" не прочитан\r\nПроверьте, что файл доступен программе",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("отклонена"), std::string::npos) << text;
    // Never sent: the window offers no answer for it.
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    TReconcileController ctl(reconciler);
    ctl.Check();
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_FALSE(ctl.CanAnswer(0));
    EXPECT_EQ(ctl.RowTexts(0)[5], "Отмена: возврат по карте не выполнен");
  }
  fs::remove(file);
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(Cancels(), 1u);
}

// The refund dialog cancelled: nothing is asked of the server or the terminal.
TEST_F(PayActionsTest, TheRefundDialogCancelledAsksNothingOfTheServer) {
  BindCardWithJournal();
  const TPayViewRow row = Store("C6", 10, "45.00", 2);
  TPayActions::Settings s = CardSettings();
  refund_ok = false;
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  // A payment that keeps no codes shows their placeholders.
  EXPECT_EQ(dialogs, std::vector<std::string>{"45.00|XXXXXX|XXXXXXXXXXXX"});
  EXPECT_EQ(Cancels(), 0u);
  EXPECT_EQ(fake->Count("return"), 0);
  EXPECT_EQ(ui.boxes.size(), 1u);  // the question only
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM card_ops"), 0);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'C6'"), "10");
  // Confirmed the next time: the server, the refund and the records.
  refund_ok = true;
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(dialogs.size(), 2u);  // no second dialog after the server's answer
}

// A refund the terminal did not confirm is answered by the cashier from the
// terminal's journal, in the window of unfinished payments or in the repeat
// of the cancel: made, the cancel finishes without refunding; not made, it
// refunds again. The server is asked once; the answer is logged.
TEST_F(PayActionsTest, ARefundOfUnknownOutcomeIsAnsweredByTheCashierEitherWay) {
  BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  s.CheckDeleteBrokenPay = true;
  const json unknown = {{"rc", 1}, {"display_msg", "Истекло время ожидания. Попробуйте еще раз."},
                        {"outcome", "unknown"}};
  struct Case {
    const char* name;
    bool window;  // answered in the window, else in the repeat's question
    bool made;
  } cases[] = {{"in place, made", false, true},
               {"in place, not made", false, false},
               {"in the window, made", true, true},
               {"in the window, not made", true, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "U" + std::to_string(++n);
    const TPayViewRow row = Store(id, 10, std::to_string(60 + n) + ".00", 2);
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    fake->Scripts["return"] = {{unknown.dump(), -1, {}}, {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
    fake->Used["return"] = 0;
    const int refunds = fake->Count("return");
    const std::size_t cancels = Cancels();
    const std::int64_t receipts = Receipts();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(row));
    EXPECT_NE(ui.boxes.back().text.find("результат возврата по карте не известен"), std::string::npos)
        << ui.boxes.back().text;
    EXPECT_EQ(fake->Count("return"), refunds + 1);
    EXPECT_EQ(Cancels(), cancels + 1);

    asked.clear();
    if (c.window) {
      TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
      TReconcileController ctl(reconciler);
      ctl.SetCheckPermission([this](const std::string& p) {
        asked.push_back(p);
        return true;
      });
      ctl.SetRefundNeedsPermission(true);
      ctl.Check();
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_TRUE(ctl.CanAnswer(0));
      EXPECT_EQ(ctl.YesCaption(0), "Возврат выполнен");
      EXPECT_EQ(ctl.NoCaption(0), "Возврат не выполнен");
      EXPECT_EQ(ctl.RowTexts(0)[0].size(), 19u);  // the time the refund was sent
      EXPECT_EQ(ctl.RowTexts(0)[3], row.AmountPl.ToString(2));
      EXPECT_EQ(ctl.RowTexts(0)[4], "R" + id);
      EXPECT_EQ(ctl.RowTexts(0)[5],
                "Возврат по карте не подтверждён терминалом: Истекло время ожидания. Попробуйте еще раз.");
      EXPECT_TRUE(ctl.Answer(0, c.made));
      EXPECT_EQ(asked, std::vector<std::string>{"delete_broken_pay"});
      // The cancel stays, waiting for its repeat.
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_FALSE(ctl.CanAnswer(0));
      EXPECT_EQ(ctl.Rows()[0].RefundWaits, !c.made);
      ui.answers = {kIdYes};
    } else {
      ui.answers = {kIdYes, c.made ? kIdYes : kIdNo};
    }
    const std::size_t dialogs_before = dialogs.size();
    EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
    EXPECT_EQ(fake->Count("return"), refunds + (c.made ? 1 : 2));
    EXPECT_EQ(dialogs.size(), dialogs_before + (c.made ? 0 : 1));
    EXPECT_EQ(Cancels(), cancels + 1);
    EXPECT_EQ(Receipts(), receipts + 1);
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + id + "'"), "105");
    EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
    EXPECT_NE(inst.MainLog().find("по журналу терминала, что возврат по карте на сумму " + row.AmountPl.ToString(2)),
              std::string::npos);
  }
}

// A refund whose answer was lost after the connector wrote its row of less
// than asked, answered "not made" in either place: the row is what the
// terminal gave back, so the refund is kept as given back short and only
// the rest goes to the terminal, then the return receipt of the whole
// amount, once. Without such a row "not made" refunds the whole amount again.
TEST_F(PayActionsTest, ARefundAnsweredNotMadeWhoseRowHoldsLessSendsOnlyTheRest) {
  TCardJournal& journal = BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  const json lost = LostAnswer();
  struct Case {
    const char* name;
    bool window;  // answered in the window, else in the repeat's question
    bool row;     // the connector wrote its row of 100.00
  } cases[] = {{"in place", false, true}, {"in the window", true, true}, {"in place, no row", false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "N" + std::to_string(++n);
    const TPayViewRow row = Store(id, 10, "300.00", 2);
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    fake->Scripts["return"] = {{lost.dump(), -1, {}}, {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
    fake->Used["return"] = 0;
    const int refunds = fake->Count("return");
    const std::int64_t receipts = Receipts();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(row));
    EXPECT_EQ(fake->Count("return"), refunds + 1);
    if (c.row) {
      // The connector's row, written before the answer was lost.
      card::TDBStatistic stat(folder + "plastic_cards.db");
      ASSERT_TRUE(stat.CheckDB());
      stat.SetPosType(1);
      card::TCardPayRow r;
      r.Status = 1;
      r.RespText = "ОДОБРЕНО";
      r.OperCode = "29";
      r.ReferenceNum = "000000000077";
      r.Amount = 10000;
      ASSERT_TRUE(stat.ReturnPay(r.ReferenceNum, "A77", 10000, r));
    }
    const std::string rows_before =
        std::to_string(DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments"));

    ui.boxes.clear();
    if (c.window) {
      TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
      TReconcileController ctl(reconciler);
      ctl.Check();
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_TRUE(ctl.Answer(0, false));
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_TRUE(ctl.Rows()[0].RefundShort);
      EXPECT_EQ(ctl.RowTexts(0)[5], "Отмена: по карте возвращено 100.00 из 300.00");
      ui.answers = {kIdYes};
    } else {
      ui.answers = {kIdYes, kIdNo};
    }
    EXPECT_EQ(journal.Refunded(id + "/R" + id), Money::Parse(c.row && c.window ? "100.00" : "0"));
    const std::size_t dialogs_before = dialogs.size();
    EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
    EXPECT_EQ(fake->Count("return"), refunds + 2);
    EXPECT_EQ(json::parse(fake->Requests.back())["Amount"], c.row ? 200.0 : 300.0);
    EXPECT_EQ(dialogs.back().rfind(c.row ? "200.00|" : "300.00|", 0), 0u) << dialogs.back();
    EXPECT_EQ(dialogs.size(), dialogs_before + 1);
    EXPECT_EQ(Receipts(), receipts + 1);
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + id + "'"), "105");
    EXPECT_EQ(journal.Refunded(id + "/R" + id), Money::Parse("300.00"));
    // The row of 100.00 is the refund's own; none of 300.00 is written.
    EXPECT_EQ(DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments"), std::stoll(rows_before));
    if (c.row) {
      const std::vector<std::string> tie = DBTest::Rows(
          folder + "payments.db",
          "SELECT card_row FROM card_ops WHERE ref = '" + id + "/R" + id + "' ORDER BY op_id LIMIT 1");
      ASSERT_EQ(tie.size(), 1u);
      EXPECT_EQ(DBTest::Rows(folder + "plastic_cards.db", "SELECT amount FROM payments WHERE id = " + tie[0]),
                std::vector<std::string>{"-10000"});
      bool told = false;
      for (const auto& b : ui.boxes)
        told = told || b.text.rfind("Терминал выполнил возврат по карте на сумму 100.00 вместо 300.00 (по файлу "
                                    "операций по картам)",
                                    0) == 0;
      EXPECT_TRUE(told);
    }
  }
}

// The amount a lost refund gave back, as the cashier reads it: the amount
// offered (the refund's after "made", 0.00 after "not made") is taken as
// it is; any other, less as well as more, only once the cashier confirms it
// in a question naming both. "No" asks again; no answer, or no amount,
// answers nothing. Nothing is cut to kopecks: the amount is as told.
TEST(AskRefundAmount, AnAmountOtherThanTheOneOfferedIsConfirmedNamingBoth) {
  test::RecordingUI ui;
  TCardOp refund;
  refund.Amount = Money::Parse("500.00");
  refund.DateBegin = "01.02.2024 10:00:00";
  const char* kLess = " меньше суммы возврата ";
  const char* kMore = " больше суммы возврата ";
  const char* kEqual = nullptr;  // the whole amount after "not made"
  const auto question = [kEqual](const char* told, const char* than) {
    const std::string head =
        than == kEqual ? std::string("Возврат по карте от 01.02.2024 10:00:00 отмечен как не выполненный, но указана "
                                     "вся его сумма ") +
                             told
                       : std::string("Указана сумма возврата ") + told + than + "500.00 от 01.02.2024 10:00:00";
    return head + "\r\nТерминал вернул на карту " + told + " из 500.00?";
  };
  struct Case {
    const char* name;
    bool made;
    std::vector<std::optional<Money>> amounts;
    std::vector<int> answers;
    std::optional<Money> told;
    std::vector<std::string> questions;
  } cases[] = {
      {"made, the amount offered", true, {Money::Parse("500.00")}, {}, Money::Parse("500.00"), {}},
      {"made, less", true, {Money::Parse("3.00")}, {kIdYes}, Money::Parse("3.00"), {question("3.00", kLess)}},
      {"made, more", true, {Money::Parse("600.00")}, {kIdYes}, Money::Parse("600.00"), {question("600.00", kMore)}},
      {"made, none given back", true, {Money()}, {kIdYes}, Money(), {question("0.00", kLess)}},
      {"made, less, No, then the amount offered",
       true,
       {Money::Parse("300.00"), Money::Parse("500.00")},
       {kIdNo},
       Money::Parse("500.00"),
       {question("300.00", kLess)}},
      {"made, less, No, then no amount",
       true,
       {Money::Parse("3.00"), std::nullopt},
       {kIdNo},
       std::nullopt,
       {question("3.00", kLess)}},
      {"made, less, the question closed",
       true,
       {Money::Parse("3.00")},
       {kIdCancel},
       std::nullopt,
       {question("3.00", kLess)}},
      {"made, no amount", true, {std::nullopt}, {}, std::nullopt, {}},
      {"made, below zero", true, {Money::Parse("-3.00")}, {}, std::nullopt, {}},
      {"not made, the amount offered", false, {Money()}, {}, Money(), {}},
      {"not made, less", false, {Money::Parse("3.00")}, {kIdYes}, Money::Parse("3.00"), {question("3.00", kLess)}},
      {"not made, the whole",
       false,
       {Money::Parse("500.00")},
       {kIdYes},
       Money::Parse("500.00"),
       {question("500.00", kEqual)}},
      {"not made, more, No twice, then none",
       false,
       {Money::Parse("5000.00"), Money::Parse("50.00"), Money()},
       {kIdNo, kIdNo},
       Money(),
       {question("5000.00", kMore), question("50.00", kLess)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.boxes.clear();
    ui.asked.clear();
    ui.offered.clear();
    ui.amounts = c.amounts;
    ui.answers = c.answers;
    EXPECT_EQ(AskRefundAmount(refund, c.made, "Незавершённые платежи"), c.told);
    std::vector<std::string> questions;
    for (const auto& b : ui.boxes) {
      questions.push_back(b.text);
      EXPECT_EQ(b.caption, "Незавершённые платежи");
      EXPECT_EQ(b.kind & 0x0F, kMbYesNo);
    }
    EXPECT_EQ(questions, c.questions);
    // Asked once, and again after each "No"; the amount offered each time.
    EXPECT_EQ(ui.asked.size(), 1 + std::count(c.answers.begin(), c.answers.end(), kIdNo));
    for (Money offered : ui.offered) EXPECT_EQ(offered, c.made ? Money::Parse("500.00") : Money());
  }
}

// A refund whose answer was lost before the connector wrote any row: the
// cashier's answer carries the amount the terminal's journal shows (the
// amount asked offered after "Да", 0.00 after "Нет"; another amount
// confirmed naming both), and that amount is what is booked. Less: the rest alone goes to the terminal, then the
// return receipt of the whole, once; the whole: the return receipt; more:
// both amounts told, finished; 0.00: not made, the whole sent again. No
// amount given: the cancel is held, nothing sent, printed or written.
TEST_F(PayActionsTest, ALostRefundIsBookedForTheAmountTheCashierReadsInTheTerminalsJournal) {
  TCardJournal& journal = BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  const json lost = LostAnswer();
  // The card operations file's rows, of an amount (kopecks) or all.
  auto card_rows = [&](std::int64_t kopecks = 0) -> std::int64_t {
    if (!fs::exists(folder + "plastic_cards.db")) return 0;
    return DBTest::Count(
        folder + "plastic_cards.db",
        "SELECT COUNT(*) FROM payments" + (kopecks ? " WHERE amount = -" + std::to_string(kopecks) : std::string()));
  };
  struct Case {
    const char* name;
    bool window;        // answered in the window, else in the repeat's question
    bool made;          // the answer "made", else "not made"
    const char* given;  // the amount the cashier reads
    const char* sent;   // the refund sent next, "" for none
    const char* told;   // the box's opening, "" for none
  } cases[] = {
      {"in place, made, less", false, true, "100.00", "200.00",
       "Терминал выполнил возврат по карте на сумму 100.00 вместо 300.00 (по журналу терминала)\r\nПокупателю "
       "возвращено по карте 100.00 из 300.00. Возвращается остаток 200.00"},
      {"in place, not made, less", false, false, "100.00", "200.00",
       "Терминал выполнил возврат по карте на сумму 100.00 вместо 300.00 (по журналу терминала)"},
      {"in the window, not made, less", true, false, "100.00", "200.00",
       "Терминал выполнил возврат по карте на сумму 100.00 вместо 300.00 (по журналу терминала)\r\nОстаток будет "
       "возвращен при повторе отмены платежа"},
      {"in place, made, whole", false, true, "300.00", "", ""},
      {"in place, made, more", false, true, "350.00", "",
       "Терминал выполнил возврат по карте на сумму 350.00 вместо 300.00 (по журналу терминала)\r\nПокупателю "
       "возвращено по карте 350.00 из 300.00. Проверьте операцию в журнале терминала"},
      {"in the window, made, more", true, true, "350.00", "",
       "Терминал выполнил возврат по карте на сумму 350.00 вместо 300.00 (по журналу терминала)\r\nПроверьте "
       "операцию в журнале терминала"},
      {"in place, not made, none", false, false, "0.00", "300.00", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "L" + std::to_string(++n);
    const TPayViewRow row = Store(id, 10, "300.00", 2);
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    fake->Scripts["return"] = {{lost.dump(), -1, {}}, {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
    fake->Used["return"] = 0;
    const int refunds = fake->Count("return");
    const std::int64_t receipts = Receipts();
    const std::int64_t rows_before = card_rows();
    const std::int64_t of_given_before = card_rows(Money::Parse(c.given).Kopecks());
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(row));
    ASSERT_EQ(fake->Count("return"), refunds + 1);

    ui.boxes.clear();
    ui.asked.clear();
    ui.offered.clear();
    ui.amounts = {Money::Parse(c.given)};
    // An amount other than the one offered is confirmed, naming both.
    const Money given_back = Money::Parse(c.given), asked = Money::Parse("300.00");
    const bool confirm = given_back != (c.made ? asked : Money());
    const bool more = given_back > asked;
    // "Yes" to the confirmation, where one comes, before the answers that follow.
    const std::vector<int> confirmation = confirm ? std::vector<int>{kIdYes} : std::vector<int>{};
    if (c.window) {
      TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
      TReconcileController ctl(reconciler);
      ctl.Check();
      ASSERT_EQ(ctl.Rows().size(), 1u);
      ui.answers = confirmation;
      ui.answers.push_back(kIdYes);
      EXPECT_TRUE(ctl.Answer(0, c.made));
      ui.answers = {kIdYes};
    } else {
      ui.answers = {kIdYes, c.made ? kIdYes : kIdNo};
      ui.answers.insert(ui.answers.end(), confirmation.begin(), confirmation.end());
      ui.answers.push_back(kIdYes);
    }
    EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
    int confirmations = 0;
    for (const auto& b : ui.boxes)
      if (b.text.rfind("Указана сумма возврата ", 0) == 0 || b.text.rfind("Возврат по карте от ", 0) == 0) {
        ++confirmations;
        if (!more && given_back == asked)
          EXPECT_NE(b.text.find(" отмечен как не выполненный, но указана вся его сумма " + std::string(c.given)),
                    std::string::npos)
              << b.text;
        else
          EXPECT_EQ(b.text.rfind("Указана сумма возврата " + std::string(c.given) +
                                     (more ? " больше суммы возврата " : " меньше суммы возврата ") + "300.00 от ",
                                 0),
                    0u)
              << b.text;
        EXPECT_TRUE(b.text.ends_with("\r\nТерминал вернул на карту " + std::string(c.given) + " из 300.00?")) << b.text;
        EXPECT_EQ(b.kind & 0x0F, kMbYesNo);
      }
    EXPECT_EQ(confirmations, confirm ? 1 : 0);
    // Asked once, the amount asked offered only after "made".
    ASSERT_EQ(ui.asked.size(), 1u);
    EXPECT_EQ(ui.offered, std::vector<Money>{c.made ? Money::Parse("300.00") : Money()});
    EXPECT_EQ(ui.asked[0].text.rfind("Возврат по карте на сумму 300.00 от ", 0), 0u) << ui.asked[0].text;
    if (*c.sent) {
      EXPECT_EQ(fake->Count("return"), refunds + 2);
      EXPECT_EQ(json::parse(fake->Requests.back())["Amount"], Money::Parse(c.sent).ToDouble());
    } else {
      EXPECT_EQ(fake->Count("return"), refunds + 1);
    }
    bool told = !*c.told;
    for (const auto& b : ui.boxes) told = told || b.text.rfind(c.told, 0) == 0;
    EXPECT_TRUE(told) << c.told;
    EXPECT_EQ(Receipts(), receipts + 1);
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + id + "'"), "105");
    const Money given = Money::Parse(c.given);
    EXPECT_EQ(journal.Refunded(id + "/R" + id), given > Money::Parse("300.00") ? given : Money::Parse("300.00"));
    // The desk's own row of what the cashier read; none for "not made".
    EXPECT_EQ(card_rows(), rows_before + (given > Money() ? 1 : 0));
    if (given > Money()) {
      EXPECT_EQ(card_rows(given.Kopecks()), of_given_before + 1);
    }
  }

  // No amount given, in place and in the window: held.
  const TPayViewRow row = Store("L0", 10, "300.00", 2);
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {{lost.dump(), -1, {}}, {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  fake->Used["return"] = 0;
  const int refunds = fake->Count("return");
  const std::int64_t receipts = Receipts();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  const std::int64_t rows = card_rows();
  for (bool made : {true, false}) {
    ui.amounts = {std::nullopt};
    ui.answers = {kIdYes, made ? kIdYes : kIdNo};
    EXPECT_FALSE(Actions(s).Cancel(row));
    ui.amounts = {std::nullopt};
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    TReconcileController ctl(reconciler);
    ctl.Check();
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_FALSE(ctl.Answer(0, made));
  }
  EXPECT_EQ(fake->Count("return"), refunds + 1);
  EXPECT_EQ(Receipts(), receipts);
  EXPECT_EQ(card_rows(), rows);
  EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT state FROM card_ops WHERE ref = 'L0/RL0'"),
            std::vector<std::string>{"0"});

  // More than asked (a typo of 3000.00 for 300.00) is kept only once
  // confirmed: "No" asks again, and with no amount then nothing is written,
  // in place and in the window alike.
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "typo, window" : "typo, in place");
    ui.boxes.clear();
    ui.asked.clear();
    ui.amounts = {Money::Parse("3000.00"), std::nullopt};
    if (window) {
      ui.answers = {kIdNo};
      TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
      TReconcileController ctl(reconciler);
      ctl.Check();
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_FALSE(ctl.Answer(0, true));
    } else {
      ui.answers = {kIdYes, kIdYes, kIdNo};
      EXPECT_FALSE(Actions(s).Cancel(row));
    }
    EXPECT_EQ(ui.asked.size(), 2u);
    bool confirm = false;
    for (const auto& b : ui.boxes)
      confirm = confirm || b.text.rfind("Указана сумма возврата 3000.00 больше суммы возврата 300.00 от ", 0) == 0;
    EXPECT_TRUE(confirm);
    EXPECT_EQ(card_rows(), rows);
    EXPECT_EQ(Receipts(), receipts);
    EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT state FROM card_ops WHERE ref = 'L0/RL0'"),
              std::vector<std::string>{"0"});
  }
  // Asked again after "No", the right amount settles it.
  const std::int64_t of_whole = card_rows(30000);
  ui.boxes.clear();
  ui.amounts = {Money::Parse("3000.00"), Money::Parse("300.00")};
  ui.answers = {kIdYes, kIdYes, kIdNo, kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(fake->Count("return"), refunds + 1);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(card_rows(), rows + 1);
  EXPECT_EQ(card_rows(30000), of_whole + 1);
  EXPECT_EQ(card_rows(300000), 0);
}

// The connector's row written in a lost refund's window is the terminal's
// answer whatever its amount: less, equal or more than asked, it is tied
// to the refund and counted as given back, whether the cashier is asked in
// place (nothing is asked then) or answers in the window either way; both
// amounts are told where they differ. No second row is written, no second
// refund of the whole is sent.
TEST_F(PayActionsTest, AConnectorsRowOfAnyAmountIsTheLostRefundsAnswer) {
  TCardJournal& journal = BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  const json lost = LostAnswer();
  struct Case {
    const char* name;
    int window;        // 0 in place, 1 the window's "made", 2 its "not made"
    std::int64_t row;  // the connector's row, kopecks
    const char* sent;  // the refund sent next, "" for none
  } cases[] = {
      {"more, in place", 0, 3500, ""},         {"more, window made", 1, 3500, ""},
      {"more, window not made", 2, 3500, ""},  {"equal, window not made", 2, 3000, ""},
      {"less, window made", 1, 1000, "20.00"}, {"less, in place", 0, 1000, "20.00"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "W" + std::to_string(++n);
    const TPayViewRow row = Store(id, 10, "30.00", 2);
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    fake->Scripts["return"] = {{lost.dump(), -1, {}}, {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
    fake->Used["return"] = 0;
    const int refunds = fake->Count("return");
    const std::int64_t receipts = Receipts();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(row));
    {
      card::TDBStatistic stat(folder + "plastic_cards.db");
      ASSERT_TRUE(stat.CheckDB());
      stat.SetPosType(1);
      card::TCardPayRow r;
      r.Status = 1;
      r.RespText = "ОДОБРЕНО";
      r.OperCode = "29";
      r.ReferenceNum = "000000000078";
      r.Amount = c.row;
      ASSERT_TRUE(stat.ReturnPay(r.ReferenceNum, "A78", c.row, r));
    }
    const std::int64_t rows_before = DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments");
    ui.boxes.clear();
    ui.asked.clear();
    const std::size_t boxes_before = ui.boxes.size();
    if (c.window > 0) {
      TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
      TReconcileController ctl(reconciler);
      ctl.Check();
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_TRUE(ctl.Answer(0, c.window == 1));
    }
    ui.answers = {kIdYes};
    EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
    EXPECT_TRUE(ui.asked.empty()) << "the row tells the amount";
    for (std::size_t i = boxes_before; i < ui.boxes.size(); ++i)
      EXPECT_EQ(ui.boxes[i].text.find("Возврат выполнен?"), std::string::npos) << ui.boxes[i].text;
    if (*c.sent) {
      EXPECT_EQ(fake->Count("return"), refunds + 2);
      EXPECT_EQ(json::parse(fake->Requests.back())["Amount"], Money::Parse(c.sent).ToDouble());
    } else {
      EXPECT_EQ(fake->Count("return"), refunds + 1);
    }
    const std::string amount = Money::FromKopecks(c.row).ToString(2);
    {
      // Told where the amounts differ, and wherever the row overrules the
      // cashier's "not made".
      bool told = false;
      for (const auto& b : ui.boxes)
        told = told || b.text.rfind(c.row != 3000 ? "Терминал выполнил возврат по карте на сумму " + amount +
                                                        " вместо 30.00 (по файлу операций по картам)"
                                                  : "Возврат по карте на сумму 30.00 выполнен терминалом (по "
                                                    "файлу операций по картам)",
                                    0) == 0;
      EXPECT_EQ(told, c.row != 3000 || c.window == 2);
    }
    EXPECT_EQ(Receipts(), receipts + 1);
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + id + "'"), "105");
    EXPECT_EQ(journal.Refunded(id + "/R" + id), c.row > 3000 ? Money::FromKopecks(c.row) : Money::Parse("30.00"));
    // The connector's row is the refund's own: none written beside it.
    EXPECT_EQ(DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments"), rows_before);
    const std::vector<std::string> tie =
        DBTest::Rows(folder + "payments.db",
                     "SELECT card_row FROM card_ops WHERE ref = '" + id + "/R" + id + "' ORDER BY op_id LIMIT 1");
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(DBTest::Rows(folder + "plastic_cards.db", "SELECT amount FROM payments WHERE id = " + tie[0]),
              std::vector<std::string>{std::to_string(-c.row)});
  }
}

// What the messages say of money given back before: the terminal refusing
// the rest of a refund given back short names what went back, in the box,
// the window and the shift close; a refund never sent (the card operations
// file unreadable) is not called refused by the terminal.
TEST_F(PayActionsTest, MessagesNameWhatWasGivenBackBeforeTheRestFailed) {
  BindCardWithJournal();
  WriteIniInteger(desk.files.ConfigPath + "Settings.ini", "Options", "ConfirmZReport", 0);
  const TPayViewRow v1 = Store("V1", 10, "30.00", 2);
  const TPayViewRow v2 = Store("V2", 10, "40.00", 2);
  TPayActions::Settings s = CardSettings();
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel, sim::PointServer::CancelReply::Cancel});
  const json refused = {{"rc", -10}, {"display_msg", "ОТКАЗ"}};
  fake->Scripts["return"] = {{json{{"rc", 0}, {"Amount", 10.0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}},
                             {refused.dump(), -1, {}}};
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(v1));
  ui.answers = {kIdYes};
  ui.boxes.clear();
  EXPECT_FALSE(Actions(s).Cancel(v1));
  ASSERT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(ui.boxes.back().text.rfind("Платеж отменен на сервере, возврат по карте не выполнен (по карте возвращено "
                                       "10.00 из 30.00)\r\n",
                                       0),
            0u)
      << ui.boxes.back().text;
  {
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    TReconcileController ctl(reconciler);
    ctl.Check();
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_EQ(ctl.RowTexts(0)[5], "Отмена: возврат по карте не выполнен (по карте возвращено 10.00 из 30.00)");
  }
  // Never sent: the card operations file cannot be read.
  std::ofstream(folder + "plastic_cards.db") << std::string(8192, 'x');
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(v2));
  EXPECT_EQ(fake->Count("return"), 2);
  fs::remove(folder + "plastic_cards.db");

  const json small_x = json::object();
  // The card journal unreadable: said so, not passed over in silence.
  DBTest::Exec(folder + "payments.db", "ALTER TABLE card_ops RENAME TO card_ops_away;");
  {
    TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), small_x, nullptr, TZReportForm::Hooks(), desk.ctx);
    form.Show();
    EXPECT_NE(form.PendingCancelsText().find("9001 30.00 (возврат по карте: журнал операций по карте не прочитан)"),
              std::string::npos)
        << form.PendingCancelsText();
  }
  DBTest::Exec(folder + "payments.db", "ALTER TABLE card_ops_away RENAME TO card_ops;");

  ui.boxes.clear();
  {
    TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), small_x, nullptr, TZReportForm::Hooks(), desk.ctx);
    form.Show();
    form.SetWarningChecked(true);
    ui.answers = {kIdYes};  // the close goes on with the cancels named
    EXPECT_TRUE(form.CloseShiftClicked()) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  }
  std::string named;
  for (const auto& b : ui.boxes)
    if (b.text.find("перейдут в следующую смену:") != std::string::npos) named = b.text;
  EXPECT_NE(named.find("9001 30.00 (возврат по карте отклонен терминалом, по карте возвращено 10.00 из 30.00)"),
            std::string::npos)
      << named;
  EXPECT_NE(named.find("9001 40.00 (возврат по карте не выполнен)"), std::string::npos) << named;
  EXPECT_EQ(named.find("40.00 (возврат по карте отклонен"), std::string::npos) << named;
}

// The question about a refund of unknown outcome: no answer (Escape, a
// closed box) and "Нет" followed by a cancelled refund dialog both leave the
// refund open, unanswered and not sent again; "Нет" with the dialog accepted
// records the answer and refunds once more.
TEST_F(PayActionsTest, AnUnansweredRefundQuestionLeavesTheRefundOpen) {
  BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  const TPayViewRow row = Store("E1", 10, "80.00", 2);
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel, sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {LostScript(), {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  const std::int64_t receipts = Receipts();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  ASSERT_EQ(fake->Count("return"), 1);
  const auto ops = [&] { return DBTest::Rows(folder + "payments.db", "SELECT state, CAST(resolved AS INTEGER) FROM card_ops"); };
  ASSERT_EQ(ops(), std::vector<std::string>{"0|0"});

  struct Case {
    const char* name;
    int answer;
    bool dialog;
  } cases[] = {{"no answer", kIdCancel, true}, {"box closed", kIdOk, true}, {"not made, dialog cancelled", kIdNo, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t dialogs_before = dialogs.size();
    refund_ok = c.dialog;
    ui.answers = {kIdYes, c.answer};
    EXPECT_FALSE(Actions(s).Cancel(row));
    EXPECT_EQ(ui.boxes.back().kind & 0x0F, kMbYesNoCancel) << ui.boxes.back().text;
    EXPECT_EQ(dialogs.size(), dialogs_before + (c.answer == kIdNo ? 1 : 0));
    EXPECT_EQ(fake->Count("return"), 1);
    EXPECT_EQ(ops(), std::vector<std::string>{"0|0"});
    EXPECT_EQ(Receipts(), receipts);
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'E1'"), "10");
  }
  EXPECT_EQ(inst.MainLog().find("по журналу терминала, что возврат по карте на сумму 80.00"), std::string::npos);

  // "Нет" and the dialog accepted: the answer kept, the refund sent once more.
  refund_ok = true;
  ui.answers = {kIdYes, kIdNo};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT state, CAST(resolved AS INTEGER) FROM card_ops ORDER BY op_id"),
            (std::vector<std::string>{"2|1", "1|0"}));
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_NE(inst.MainLog().find("по журналу терминала, что возврат по карте на сумму 80.00 [E1/RE1] не выполнен"),
            std::string::npos);
}

// A card operation pumps the main loop: a second cancel, a carry-out, a
// delete or an answer in the window of unfinished payments started from it
// is refused, so the running refund is neither answered for nor repeated.
TEST_F(PayActionsTest, NothingStartsWhileACancelRuns) {
  BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  const TPayViewRow row = Store("G1", 10, "70.00", 2);
  const TPayViewRow unsent = Store("G2", -100, "20.00");
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel, sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {{json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  const std::int64_t receipts = Receipts();

  struct PumpingUI : test::RecordingUI {
    std::function<void()> on_pump;
    void Pump() override {
      if (auto f = std::move(on_pump)) {
        on_pump = nullptr;
        f();
      }
    }
  } pumping;
  struct Nested {
    bool cancel = true, carry = true, del = true, answer = true;
    std::size_t rows = 0;
  } nested;
  pumping.on_pump = [&] {
    // The refund is on the terminal now.
    pumping.answers = {kIdYes, kIdYes};
    nested.cancel = Actions(s).Cancel(row);
    pumping.answers = {kIdYes};
    nested.carry = Actions(s).CarryOut(unsent);
    pumping.answers = {kIdYes};
    nested.del = Actions(s).Delete(unsent);
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    TReconcileController ctl(reconciler);
    ctl.SetCheckPermission([](const std::string&) { return true; });
    ctl.Show(TPayReconciler::TOutcome());
    nested.rows = ctl.Rows().size();
    nested.answer = false;
    for (std::size_t i = 0; i < ctl.Rows().size(); ++i)
      if (ctl.CanAnswer(i)) nested.answer = nested.answer || ctl.Answer(i, true);
    pumping.answers.clear();
  };
  pumping.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << pumping.boxes.back().text;
  EXPECT_FALSE(nested.cancel);
  EXPECT_FALSE(nested.carry);
  EXPECT_FALSE(nested.del);
  EXPECT_FALSE(nested.answer);
  EXPECT_GE(nested.rows, 1u);
  std::size_t refused = 0;
  for (const test::Box& b : pumping.boxes)
    refused += b.text.find("Дождитесь её завершения") != std::string::npos ? 1 : 0;
  EXPECT_EQ(refused, 3u);
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'G1'"), "105");
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'G2'"), "-100");
  EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT method, state FROM card_ops"),
            std::vector<std::string>{"return|1"});
  // Once it ended, the next action runs.
  EXPECT_FALSE(PayActionRunning());
}

// A card journal that cannot be read is not an empty one: the pending
// cancel refunds nothing, the stored row is neither carried out nor deleted;
// each says why.
TEST_F(PayActionsTest, AnUnreadableCardJournalIsNotAnEmptyOne) {
  BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  const TPayViewRow row = Store("J1", 10, "65.00", 2);
  const TPayViewRow unsent = Store("J2", -100, "25.00");
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {{json{{"rc", -10}, {"display_msg", "ОТКАЗ"}}.dump(), -1, {}},
                             {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  ASSERT_EQ(fake->Count("return"), 1);
  const std::int64_t receipts = Receipts();
  const std::size_t dialogs_before = dialogs.size();

  DBTest::Exec(folder + "payments.db", "ALTER TABLE [card_ops] RENAME TO [card_ops_away];");
  const auto told = [&] {
    return ui.boxes.back().text.find("Не удалось прочитать журнал операций по карте") != std::string::npos;
  };
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  EXPECT_TRUE(told()) << ui.boxes.back().text;
  EXPECT_EQ(dialogs.size(), dialogs_before);
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).CarryOut(unsent));
  EXPECT_TRUE(told()) << ui.boxes.back().text;
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Delete(unsent));
  EXPECT_TRUE(told()) << ui.boxes.back().text;
  EXPECT_EQ(Receipts(), receipts);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'J2'"), "-100");
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'J1'"), "10");
  EXPECT_EQ(fake->Count("return"), 1);

  // Readable again: the refund and the records, the server not asked again.
  DBTest::Exec(folder + "payments.db", "ALTER TABLE [card_ops_away] RENAME TO [card_ops];");
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(Receipts(), receipts + 1);
}

// A refund the terminal made whose mark in the journal fails is kept as
// unknown: when the return receipt cannot be printed either, the repeat
// asks the cashier and never refunds again.
TEST_F(PayActionsTest, ARefundWhoseMarkFailsIsNeverMadeTwice) {
  BindCard();  // a binding without a journal: the refund is marked by the desk
  TPayActions::Settings s = CardSettings();
  const TPayViewRow row = Store("M1", 10, "55.00", 2);
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel, sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {{json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}},
                             {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  const std::int64_t receipts = Receipts();
  DBTest::Exec(folder + "payments.db",
               "CREATE TRIGGER [no_done] BEFORE UPDATE OF [state] ON [card_ops] WHEN NEW.[state] = 1 "
               "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;"
               "CREATE TRIGGER [no_doc] BEFORE UPDATE OF [doc_number] ON [pay_intents] "
               "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;");
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(Receipts(), receipts);
  EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT method, state FROM card_ops"),
            std::vector<std::string>{"return|0"});
  DBTest::Exec(folder + "payments.db", "DROP TRIGGER [no_done]; DROP TRIGGER [no_doc];");

  // The repeat: the cashier confirms the refund from the terminal's journal.
  ui.answers = {kIdYes, kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'M1'"), "105");
}

// A kept cancel refunds as it was begun: with the card module off it says
// the refund waits for the terminal (no "without the terminal" warning), and
// with the automatic refund switched off since, it still asks the cancel's
// permission and refunds on the terminal.
TEST_F(PayActionsTest, AKeptCardRefundFollowsTheCancelNotTheSettings) {
  BindCardWithJournal();
  TPayActions::Settings on;
  on.POSCardEnabled = true;
  on.CheckDeleteBrokenPay = true;
  const TPayViewRow row = Store("K1", 10, "85.00", 2);
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {{json{{"rc", -10}, {"display_msg", "ОТКАЗ"}}.dump(), -1, {}},
                             {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(on).Cancel(row));
  ASSERT_EQ(fake->Count("return"), 1);
  const std::size_t dialogs_before = dialogs.size();

  // The card module off.
  TPayActions::Settings off;
  off.CheckDeleteBrokenPay = true;
  card = false;
  asked.clear();
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(off).Cancel(row));
  card = true;
  EXPECT_EQ(asked, std::vector<std::string>{"delete_broken_pay"});
  for (const test::Box& b : ui.boxes) {
    EXPECT_EQ(b.text.find("Оплата была произведена по безналичному расчёту"), std::string::npos) << b.text;
    EXPECT_EQ(b.text.find("не инициализирован, возврат не выполнен"), std::string::npos) << b.text;
  }
  EXPECT_NE(ui.boxes.back().text.find("ожидает платёжного терминала"), std::string::npos) << ui.boxes.back().text;
  EXPECT_EQ(inst.MainLog().find("без использования платёжного терминала"), std::string::npos);
  EXPECT_EQ(dialogs.size(), dialogs_before);
  EXPECT_EQ(fake->Count("return"), 1);

  // The automatic refund switched off: the permission still asked, the refund made.
  TPayActions::Settings manual = on;
  manual.AutoActCancelClosed = false;
  asked.clear();
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(manual).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(asked, std::vector<std::string>{"delete_broken_pay"});
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'K1'"), "105");
}

// The return receipt of a cancel that the register can no longer confirm is
// listed in the window of unfinished payments with its two answers: printed
// records the cancel with it, not printed lets the repeat print it; the
// server is not asked again.
TEST_F(PayActionsTest, AnUnconfirmedReturnReceiptIsListedWithItsAnswers) {
  for (const bool printed : {true, false}) {
    SCOPED_TRACE(printed ? "printed" : "not printed");
    const std::string id = printed ? "Q1" : "Q2";
    const TPayViewRow row = Store(id, 10, printed ? "30.00" : "31.00");
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    const std::size_t cancels = Cancels();
    const std::int64_t receipts = Receipts();
    // The print is not marked and the record fails: the receipt waits for the check.
    DBTest::Exec(folder + "payments.db",
                 "CREATE TRIGGER [no_mark] BEFORE UPDATE OF [printed] ON [pay_intents] WHEN NEW.[printed] = 1 "
                 "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;"
                 "CREATE TRIGGER [fail_cancel] BEFORE INSERT ON [payments] WHEN NEW.[server_status] = -105 "
                 "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;");
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(row));
    DBTest::Exec(folder + "payments.db", "DROP TRIGGER [no_mark]; DROP TRIGGER [fail_cancel];");
    EXPECT_EQ(Receipts(), receipts + 1);
    const int doc = LastDoc();
    // Another document comes after it: the register cannot tell any more.
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Connect());
    ASSERT_TRUE(PrintReceipt(fr, json{{"check_param", {{"type", 1}, {"means_of_payment", 1}}},
                                      {"add_pay", json::array({{{"name", "Услуга"}, {"price", 5.0}}})}}));
    fr.Disconnect();
    ASSERT_EQ(LastDoc(), doc + 1);

    TPayReconciler reconciler(fr, cash.get(), folder);
    TReconcileController ctl(reconciler);
    asked.clear();
    ctl.SetCheckPermission([this](const std::string& p) {
      asked.push_back(p);
      return true;
    });
    ctl.Check();
    EXPECT_EQ(ctl.Outcome().Unconfirmed, 1);
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_EQ(ctl.Rows()[0].Kind, TUnfinishedKind::ReturnReceipt);
    EXPECT_TRUE(ctl.CanAnswer(0));
    EXPECT_EQ(ctl.YesCaption(0), "Чек напечатан");
    EXPECT_EQ(ctl.NoCaption(0), "Чек не напечатан");
    EXPECT_EQ(ctl.RowTexts(0)[5], "Отмена: чек возврата не подтверждён");
    EXPECT_EQ(ctl.RowTexts(0)[6], std::to_string(doc + 1));
    EXPECT_NE(ctl.Heading().find("Чеки не подтверждены ККМ: 1"), std::string::npos) << ctl.Heading();
    EXPECT_TRUE(ctl.Answer(0, printed));
    EXPECT_EQ(asked, printed ? std::vector<std::string>{} : std::vector<std::string>{"delete_broken_pay"});
    if (printed) {
      EXPECT_TRUE(ctl.Rows().empty());
      EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + id + "'"), "105");
      EXPECT_EQ(Pays("SELECT kkm_receipt FROM payments WHERE server_status = -105 AND initial_id = " +
                     std::to_string(*row.RowId)),
                std::to_string(doc));
    } else {
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_EQ(ctl.RowTexts(0)[5], "Отмена: чек возврата не напечатан");
      ui.answers = {kIdYes};
      EXPECT_TRUE(Actions().Cancel(row)) << ui.boxes.back().text;
      EXPECT_EQ(Receipts(), receipts + 3);  // the return receipt printed again
      EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + id + "'"), "105");
    }
    EXPECT_EQ(Cancels(), cancels + 1);
    EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
  }
}

// A card refund the terminal refuses for good holds no shift close: the
// close goes on, names the cancel and carries it into the next shift. There
// the cashier answers in the window, with the cancel's right, that the
// refund was made another way (the bank confirms it); the repeat of the
// cancel prints one return receipt, books its rows in that shift and
// refunds nothing on the terminal. The refund settled so is in the card
// operations file as a refund of the terminal's own.
TEST_F(PayActionsTest, ARefundRefusedForGoodCarriesOverTheCloseAndIsAnsweredInTheNextShift) {
  BindCardWithJournal();
  WriteIniInteger(desk.files.ConfigPath + "Settings.ini", "Options", "ConfirmZReport", 0);
  Store("C7", 10, "321.00", 2);
  DBTest::Exec(folder + "payments_param.db",
               "UPDATE payments_param SET acc_param = '{\"pay_card_info\":{\"auth_code\":\"A77\",\"ref_num\":"
               "\"000000000077\"}}' WHERE id = 'C7'");
  const TPayViewRow row = Read(folder + "payments.db", folder + "payments_param.db", "C7");
  TPayActions::Settings s = CardSettings();
  s.CheckDeleteBrokenPay = true;
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  const json refused = {{"rc", -10}, {"display_msg", "КАРТА ЗАБЛОКИРОВАНА"}};
  fake->Scripts["return"] = {{refused.dump(), -1, {}}, {refused.dump(), -1, {}}};
  const std::int64_t receipts = Receipts();
  for (int i = 0; i < 2; ++i) {
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(row));
  }
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(Cancels(), 1u);

  // The close goes on and names the cancel.
  const std::int32_t first = cash->ShiftID();
  const json small_x = json::object();
  ui.boxes.clear();
  {
    TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), small_x, nullptr, TZReportForm::Hooks(),
                      desk.ctx);
    form.Show();
    form.SetWarningChecked(true);  // the fixture's 1000.00 are in the books and on no register
    EXPECT_NE(form.PendingCancelsText().find("9001 321.00 (возврат по карте отклонен терминалом)"), std::string::npos)
        << form.PendingCancelsText();
    ui.answers = {kIdYes};  // the close goes on with the cancel named
    EXPECT_TRUE(form.CloseShiftClicked()) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  }
  EXPECT_FALSE(cash->ShiftOpened());
  bool named = false;
  for (const auto& b : ui.boxes)
    named = named || (b.text.find("перейдут в следующую смену:") != std::string::npos &&
                      b.text.find("9001 321.00 (возврат по карте отклонен терминалом)") != std::string::npos);
  EXPECT_TRUE(named);
  EXPECT_EQ(Receipts(), receipts);

  // The next shift: the cashier's answer in the window, then the repeat.
  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  const std::int32_t second = cash->ShiftID();
  ASSERT_NE(second, first);
  {
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    TReconcileController ctl(reconciler);
    asked.clear();
    ctl.SetCheckPermission([this](const std::string& p) {
      asked.push_back(p);
      return true;
    });
    ctl.SetRefundNeedsPermission(true);
    ctl.Check();
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_EQ(ctl.YesCaption(0), "Возврат выполнен");
    EXPECT_FALSE(ctl.Answer(0, false));  // no answer: it stays pending
    EXPECT_TRUE(asked.empty());
    // The answer not kept (its write failed): the card file's row is not
    // kept either, and the answer given again writes it once.
    DBTest::Exec(folder + "payments.db",
                 "CREATE TRIGGER [no_settle] BEFORE UPDATE OF [state] ON [card_ops] "
                 "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;");
    ui.answers = {kIdYes};
    EXPECT_FALSE(ctl.Answer(0, true));
    EXPECT_EQ(DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments WHERE oper_code = '29'"), 0);
    DBTest::Exec(folder + "payments.db", "DROP TRIGGER [no_settle];");
    ctl.Check();
    ASSERT_EQ(ctl.Rows().size(), 1u);
    // "Нет" to the question naming the refused refund keeps nothing.
    ui.answers = {kIdNo};
    ui.boxes.clear();
    EXPECT_FALSE(ctl.Answer(0, true));
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_EQ(ui.boxes[0].text.rfind("Возврат по карте на сумму 321.00, отклоненный терминалом, выполнен другим "
                                     "способом (подтвержден банком)?",
                                     0),
              0u)
        << ui.boxes[0].text;
    EXPECT_FALSE(std::filesystem::exists(folder + "plastic_cards.db") &&
                 DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments WHERE oper_code = '29'") >
                     0);
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_TRUE(ctl.CanAnswer(0));
    ui.answers = {kIdYes};
    EXPECT_TRUE(ctl.Answer(0, true));
    EXPECT_EQ(asked, (std::vector<std::string>{"delete_broken_pay", "delete_broken_pay", "delete_broken_pay"}));
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_FALSE(ctl.Rows()[0].RefundWaits);
    EXPECT_FALSE(ctl.CanAnswer(0));
  }
  EXPECT_NE(inst.MainLog().find("выполнен другим способом (подтвержден банком)"), std::string::npos);
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 2);  // nothing refunded by the desk
  EXPECT_EQ(dialogs.size(), 2u);  // the two refused refunds only
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'C7'"), "105");
  EXPECT_EQ(Pays("SELECT shift_id FROM payments WHERE server_status = -105"), std::to_string(second));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
  EXPECT_EQ(DBTest::Rows(folder + "plastic_cards.db",
                         "SELECT pos_type, oper_code, amount, auth_code, resp_text FROM payments"),
            std::vector<std::string>{"1|29|-32100||Возврат выполнен другим способом"});
}

// A card payment's cancel whose return receipt printed while its record
// failed holds the close as a cash one does: the receipt belongs to this
// shift's books. Once the record can be written, the close writes it in
// this shift first and then closes.
TEST_F(PayActionsTest, ACardCancelWhoseReturnReceiptIsOnTheRegisterHoldsTheClose) {
  BindCardWithJournal();
  WriteIniInteger(desk.files.ConfigPath + "Settings.ini", "Options", "ConfirmZReport", 0);
  // No Z report: its own check before a register document does not decide.
  WriteIniInteger(desk.files.TerminalIni, "Main", "AutoZReportKKM", 1);
  const TPayViewRow row = Store("C8", 10, "321.00", 2);
  TPayActions::Settings s = CardSettings();
  s.CheckDeleteBrokenPay = true;
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  const std::int64_t receipts = Receipts();
  DBTest::Exec(folder + "payments.db",
               "CREATE TRIGGER [fail_cancel] BEFORE INSERT ON [payments] WHEN NEW.[server_status] = -105 "
               "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;");
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(Receipts(), receipts + 1);
  const std::int32_t first = cash->ShiftID();
  const json small_x = json::object();
  auto close = [&]() {
    TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), small_x, nullptr, TZReportForm::Hooks(),
                      desk.ctx);
    form.Show();
    form.SetWarningChecked(true);  // the fixture's 1000.00 are in the books and on no register
    return form.CloseShiftClicked();
  };
  ui.boxes.clear();
  EXPECT_FALSE(close());
  EXPECT_TRUE(cash->ShiftOpened());
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_NE(ui.boxes.back().text.find("9001 321.00 (чек возврата напечатан, отмена не записана)\r\nЗавершите отмену"),
            std::string::npos)
      << ui.boxes.back().text;

  DBTest::Exec(folder + "payments.db", "DROP TRIGGER [fail_cancel];");
  ui.boxes.clear();
  EXPECT_TRUE(close()) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_FALSE(cash->ShiftOpened());
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'C8'"), "105");
  EXPECT_EQ(Pays("SELECT shift_id FROM payments WHERE server_status = -105"), std::to_string(first));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
}

// Microbridge's refund rows name no sale: a refund the cashier settles as
// made is told from another payment's refund of the same amount by the
// refunds made since it was sent, so it is written beside that one's row.
TEST_F(PayActionsTest, ASettledMicrobridgeRefundIsWrittenBesideAnotherOfTheSameAmount) {
  BindCardWithJournal();
  // The card operations file as Microbridge keeps it.
  WriteIniString(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "Type", "1");
  WriteIniString(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "TerminalID", "0001234567");
  const TPayViewRow first = Store("M1", 10, "50.00", 2);
  const TPayViewRow second = Store("M2", 10, "50.00", 2);
  TPayActions::Settings s = CardSettings();
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel, sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {LostScript(), {json{{"rc", 0}, {"client_receipt", "ВОЗВРАТ"}}.dump(), -1, {}}};
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(first));  // its answer lost
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(second)) << ui.boxes.back().text;
  {
    // The row the terminal wrote for the second refund.
    card::TDBStatistic stat(folder + "plastic_cards.db");
    ASSERT_TRUE(stat.CheckDB());
    stat.SetPosType(2);
    stat.SetPosID("0001234567");
    card::TCardPayRow r;
    r.PayID = "Return";
    r.OperCode = "14";
    r.Amount = -5000;
    r.Status = 1;
    ASSERT_TRUE(stat.InsertPay(r));
  }
  // The cashier answers from the terminal's journal that the first was made.
  ui.answers = {kIdYes, kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(first)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(DBTest::Rows(folder + "plastic_cards.db", "SELECT pos_type, payments_id, oper_code, amount FROM payments"),
            (std::vector<std::string>{"2|Return|14|-5000", "2|Return|14|-5000"}));
}

// Two card refunds of one amount whose answers were both lost, answered as
// made in the window in either order, keep a row each in the card
// operations file, in the form of the connector in use: Dualbridge's naming
// no sale (the sale's codes were not kept with the payment), Microbridge's
// "Return". Each refund went out a while before the next, and the cashier
// answers later still, so a row written at the answer falls after both.
TEST_F(PayActionsTest, TwoRefundsOfOneAmountSettledInEitherOrderKeepARowEach) {
  TCardJournal& journal = BindCardWithJournal();
  const std::string settings = desk.files.ConfigPath + "Settings.ini";
  TPayActions::Settings s = CardSettings();
  const json unknown = LostAnswer();
  struct Case {
    const char* name;
    const char* type;  // Settings.ini [POSCardTerminal] "Type"
    bool older_first;
    const char* row;  // pos type, pay id, code, cancel_id (none) of each row
  } cases[] = {
      {"Dualbridge, the older answered first", "0", true, "1||29|"},
      {"Dualbridge, the newer answered first", "0", false, "1||29|"},
      {"Microbridge, the older answered first", "1", true, "2|Return|14|"},
      {"Microbridge, the newer answered first", "1", false, "2|Return|14|"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIniString(settings, "POSCardTerminal", "Type", c.type);
    // An amount of each case's own.
    const std::string amount = std::to_string(51 + n) + ".00", kopecks = std::to_string(-(51 + n) * 100);
    const TPayViewRow first = Store("E" + std::to_string(++n), 10, amount, 2);
    const TPayViewRow second = Store("E" + std::to_string(++n), 10, amount, 2);
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel, sim::PointServer::CancelReply::Cancel});
    fake->Scripts["return"] = {{unknown.dump(), -1, {}}, {unknown.dump(), -1, {}}};
    std::vector<std::int64_t> ops;
    for (const TPayViewRow* row : {&first, &second}) {
      ui.answers = {kIdYes};
      EXPECT_FALSE(Actions(s).Cancel(*row));
      const std::optional<TCardOp> op = journal.Last(row->Id + "/" + row->Receipt, "return");
      ASSERT_TRUE(op && op->State == kCardOpSent);
      ops.push_back(op->Id);
    }
    // Sent ten and five minutes ago, each answer lost at once.
    for (int i = 0; i < 2; ++i)
      DBTest::Exec(folder + "payments.db",
                   "UPDATE card_ops SET date_begin = DateTime('now', 'localtime', '-" + std::to_string(10 - 5 * i) +
                       " minutes'), date_end = DateTime('now', 'localtime', '-" + std::to_string(10 - 5 * i) +
                       " minutes') WHERE op_id = " + std::to_string(ops[i]));
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(reconciler.ResolveCardOp(ops[c.older_first ? i : 1 - i], true));
    EXPECT_EQ(DBTest::Rows(folder + "plastic_cards.db", "SELECT pos_type, payments_id, oper_code, cancel_id FROM "
                                                        "payments WHERE amount = " + kopecks),
              (std::vector<std::string>{c.row, c.row}));
    // The cancels finish without a third row.
    for (const TPayViewRow* row : {&first, &second}) {
      ui.answers = {kIdYes};
      EXPECT_TRUE(Actions(s).Cancel(*row)) << ui.boxes.back().text;
    }
    EXPECT_EQ(DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments WHERE amount = " + kopecks), 2);
  }
  EXPECT_EQ(fake->Count("return"), 8);
}

// A cancel asked again is the request that may still run: its answer lost
// too, neither the window's "Отмена не принята" nor another repeat goes on
// until its own time-out has passed, whether the first one timed out or was
// answered 115 by a provider that then refused.
TEST_F(PayActionsTest, ACancelAskedAgainIsTheRequestThatMayStillRun) {
  using R = sim::PointServer::CancelReply;
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  TReconcileController ctl(reconciler);
  ctl.SetCheckPermission([](const std::string&) { return true; });
  ctl.SetOnlineRequest(AskServer);
  auto window_refuses_not_accepted = [&](const std::string& id) {
    ctl.Reload();
    for (std::size_t i = 0; i < ctl.Rows().size(); ++i)
      if (ctl.Rows()[i].Id == id) return !ctl.Answer(i, false);
    ADD_FAILURE() << id << " not listed";
    return false;
  };
  for (const bool provider : {false, true}) {
    SCOPED_TRACE(provider ? "the provider refused after 115" : "the first request timed out");
    const std::string id = provider ? "X2" : "X1";
    const TPayViewRow row = Store(id, 10, "20.00");
    point.SetCancelReplies({provider ? R::Wait : R::Silence, R::Silence});
    const std::size_t cancels = Cancels();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(row));
    ASSERT_EQ(Cancels(), cancels + 1);
    if (provider)
      point.SetServerStatus(*row.ServerId, 10);
    else
      AgeMarks();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(row));
    ASSERT_EQ(Cancels(), cancels + 2) << "asked again";
    ui.answers = {kIdYes};
    ui.boxes.clear();
    EXPECT_FALSE(Actions().Cancel(row));
    EXPECT_EQ(Cancels(), cancels + 2) << "a third cancel_pay sent while the second may run";
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_NE(ui.boxes.back().text.find("Сервер еще может выполнять отмену"), std::string::npos)
        << ui.boxes.back().text;
    EXPECT_TRUE(window_refuses_not_accepted(id)) << "\"не принята\" taken while the second request may run";
    // Its time-out passed: the answer stands, and the request is forgotten.
    AgeMarks();
    EXPECT_FALSE(window_refuses_not_accepted(id));
    EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents WHERE id = '" + id + "'"), 0);
  }
  EXPECT_EQ(point.CancelRepeats(), std::vector<std::string>{});
}

// A mark dated ahead of the clock (set back since it was written) is
// dated now when found: the cashier waits one time-out, not until the clock
// catches up.
TEST_F(PayActionsTest, AMarkDatedAheadOfTheClockWaitsOneTimeOut) {
  const TPayViewRow row = Store("X4", 10, "20.00");
  point.SetCancelReplies({sim::PointServer::CancelReply::Silence});
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  DBTest::Exec(folder + "payments.db", "UPDATE pay_intents SET date_intent = DateTime('now', 'localtime', '+1 day');");
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_EQ(DBTest::Count(folder + "payments.db",
                          "SELECT COUNT(*) FROM pay_intents WHERE julianday(date_intent) <= "
                          "julianday('now', 'localtime')"),
            1);
  AgeMarks();  // its time-out passed
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Cancels(), 2u) << "asked again once the time-out passed";
}

// A status that proves nothing about the cancel (not final, and not the
// payment's status when the cancel was asked) proves nothing once the
// status poll stored it on the row either; a final one lets the answer in.
TEST_F(PayActionsTest, AStatusThatProvesNothingDoesNotOnceStored) {
  using R = sim::PointServer::CancelReply;
  const TPayViewRow row = Store("X3", 10, "20.00");
  point.SetCancelReplies({R::Silence});
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  point.SetServerStatus(*row.ServerId, 20);
  AgeMarks();
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  TReconcileController ctl(reconciler);
  ctl.SetCheckPermission([](const std::string&) { return true; });
  ctl.SetOnlineRequest(AskServer);
  for (const char* stored : {"10", "20"}) {
    SCOPED_TRACE(std::string("stored ") + stored);
    DBTest::Exec(folder + "payments.db",
                 std::string("UPDATE payments SET server_status = ") + stored + " WHERE id = 'X3';");
    ctl.Reload();
    ASSERT_EQ(ctl.Rows().size(), 1u);
    ui.boxes.clear();
    EXPECT_FALSE(ctl.Answer(0, false));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text.rfind("Сервер не сообщил окончательный статус платежа (статус [20])", 0), 0u)
        << ui.boxes[0].text;
  }
  // The repeat of the cancel waits too, and asks nothing.
  ui.answers = {kIdYes};
  ui.boxes.clear();
  EXPECT_FALSE(Actions().Cancel(Read(folder + "payments.db", folder + "payments_param.db", "X3")));
  EXPECT_EQ(Cancels(), 1u);
  // The server's final word lets the cashier's answer in.
  point.SetServerStatus(*row.ServerId, 10);
  ctl.Reload();
  ASSERT_EQ(ctl.Rows().size(), 1u);
  EXPECT_TRUE(ctl.Answer(0, false)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
}

// The rows tied to earlier settled refunds of one amount are never bound
// one by one: past the library's limit of bound values (250,000 as Debian
// builds it), the next refund settled still gets its row.
// A charge whose answer was lost and whose rows the cashier carries out
// (the terminal's journal holds it) keeps exactly one sale row in the card
// operations file, as a refund settled so keeps one: the connector's, where
// it wrote one before the answer was lost, else one written from the
// cashier's answer in the connector's own form, which says it is the
// cashier's and carries no time or code the terminal did not give. Carrying
// out the other rows, a second sweep or a restart writes no second; rows
// deleted get none; a row the file refused at the carry-out is written at
// the next start.
TEST_F(PayActionsTest, ALostChargeCarriedOutKeepsOneCardFileRowSaidToBeTheCashiers) {
  TCardJournal& j = BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  const std::string cards = folder + "plastic_cards.db";
  struct Case {
    const char* name;
    json reply;              // the terminal's answer to the charge, its outcome not known
    bool connector_row;      // the connector wrote its row before the answer was lost
    bool microbridge;        // the connector in use writes Microbridge's form
    bool carried;            // carried out, else deleted
    bool refused_at_first;   // the file refuses the row at the carry-out
    // The charge's row: oper_code|amount|payments_id|PAN|reference_num|auth_code|resp_code_host|resp_text|
    // date_in_pos is null; empty: none.
    std::string row;
  } cases[] = {
      {"lost", LostAnswer(), false, false, true, false,
       "1|10100|[\"K1\",\"K1b\"]|||||Оплата подтверждена кассиром|1"},
      {"lost with the card's data", {{"rc", 1}, {"outcome", "unknown"}, {"pan", "4111********1111"},
                                     {"reference_number", "000000000321"}},
       false, false, true, false, "1|10200|[\"K2\",\"K2b\"]|4111********1111|000000000321|||Оплата подтверждена кассиром|1"},
      {"the connector's row", LostAnswer(), true, false, true, false,
       "1|10300|[\"K3\"]||000000000003|A3|00|ОДОБРЕНО|0"},
      {"Microbridge's form", LostAnswer(), false, true, true, false,
       "10|10400|[\"K4\",\"K4b\"]|||||Оплата подтверждена кассиром|1"},
      {"deleted", LostAnswer(), false, false, false, false, ""},
      {"refused by the file at first", LostAnswer(), false, false, true, true,
       "1|10600|[\"K6\",\"K6b\"]|||||Оплата подтверждена кассиром|1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    WriteIniString(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "Type", c.microbridge ? "1" : "0");
    const std::string id = "K" + std::to_string(n);
    const Money amount = Money::Parse(std::to_string(100 + n) + ".00");
    // The rows the charge pays for, stored before it as the run stores them:
    // two (one of 1.00), or one.
    std::vector<TPayViewRow> rows;
    json keys = json::array({json::array({id, "R" + id})});
    if (c.connector_row) {
      rows.push_back(Store(id, -100, amount.ToString(2), 2));
    } else {
      rows.push_back(Store(id, -100, (amount - Money::Parse("1")).ToString(2), 2));
      rows.push_back(Store(id + "b", -100, "1.00", 2));
      keys.push_back(json::array({id + "b", "R" + id + "b"}));
    }
    const std::int64_t op = j.Prepare("run-" + id, "pay", amount, keys);
    ASSERT_GT(op, 0);
    fake->Scripts["pay"] = {{c.reply.dump(), -1, {}}};
    json info;
    EXPECT_FALSE(TPayCardProcessor::GetInstance().Pay(amount, json::array({id}), info, op));
    ASSERT_EQ(TPayCardProcessor::GetInstance().LastOutcome(), TCardOutcome::Unknown);
    if (c.connector_row) {
      // Written by the connector as the exchange completed, before its answer was lost.
      card::TDBStatistic stat(cards);
      ASSERT_TRUE(stat.CheckDB());
      stat.SetPosType(1);
      card::TCardPayRow r;
      r.PayID = "[\"" + id + "\"]";
      r.DateInPos = card::NowLocal();
      r.ReferenceNum = "00000000000" + std::to_string(n);
      r.AuthCode = "A" + std::to_string(n);
      r.RespCodeHost = "00";
      r.RespText = "ОДОБРЕНО";
      r.Status = 1;
      r.OperCode = "1";
      r.Amount = amount.Kopecks();
      ASSERT_TRUE(stat.InsertPay(r));
    }
    if (c.refused_at_first) {
      card::TDBStatistic stat(cards);
      ASSERT_TRUE(stat.CheckDB());
      DBTest::Exec(cards, "CREATE TRIGGER no_rows BEFORE INSERT ON payments BEGIN SELECT RAISE(ABORT, 'disk I/O'); END;");
    }
    for (const TPayViewRow& row : rows) {
      ui.answers = {kIdYes};
      EXPECT_TRUE(c.carried ? Actions(s).CarryOut(row) : Actions(s).Delete(row))
          << (ui.boxes.empty() ? "" : ui.boxes.back().text);
    }
    const std::string of_charge =
        "SELECT oper_code, amount, payments_id, PAN, reference_num, auth_code, "
        "resp_code_host, resp_text, date_in_pos IS NULL FROM payments WHERE amount = " +
        std::to_string(amount.Kopecks());
    auto charge_rows = [&] { return fs::exists(cards) ? DBTest::Rows(cards, of_charge) : std::vector<std::string>{}; };
    if (c.refused_at_first) {
      EXPECT_EQ(charge_rows(), std::vector<std::string>{});
      EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = '" + id + "'"), "-10");
      DBTest::Exec(cards, "DROP TRIGGER no_rows;");
      // The next start writes it.
      SetCardPayEnable(desk.ctx, false, false);
    }
    const std::vector<std::string> expected = c.row.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.row};
    EXPECT_EQ(charge_rows(), expected);
    // Once: a second sweep, a restart.
    j.TieCarriedOutCharges();
    TCardJournal(folder).TieCarriedOutCharges();
    SetCardPayEnable(desk.ctx, false, false);
    EXPECT_EQ(charge_rows(), expected);
    EXPECT_EQ(DBTest::Rows(folder + "payments.db", "SELECT card_row IS NOT NULL, card_row > 0 FROM card_ops WHERE ref = "
                                                   "'run-" + id + "'"),
              std::vector<std::string>{c.carried ? "1|1" : "1|0"});
  }
  // Every row of the file is one charge's, none written twice.
  EXPECT_EQ(DBTest::Count(cards, "SELECT COUNT(*) FROM payments"), 5);
}

TEST_F(PayActionsTest, ARefundSettledAfterManyOfItsAmountGetsItsRow) {
  TCardJournal& journal = BindCardWithJournal();
  WriteIniString(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "Type", "1");
  TPayActions::Settings s = CardSettings();
  const TPayViewRow row = Store("M1", 10, "61.00", 2);
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  const json unknown = LostAnswer();
  fake->Scripts["return"] = {{unknown.dump(), -1, {}}};
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  const std::optional<TCardOp> op = journal.Last(row.Id + "/" + row.Receipt, "return");
  ASSERT_TRUE(op && op->State == kCardOpSent);
  // 260,000 refunds of that amount settled before, each with its row.
  DBTest::Exec(folder + "payments.db",
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 260000) "
               "INSERT INTO card_ops (ref, method, amount, state, resolved, date_begin, card_row) "
               "SELECT 'old/' || i, 'return', -61.00, 1, 1, '2000-01-01 00:00:00', 1000000 + i FROM n;");
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  EXPECT_TRUE(reconciler.ResolveCardOp(op->Id, true));
  EXPECT_EQ(
      DBTest::Rows(folder + "plastic_cards.db", "SELECT payments_id, oper_code FROM payments WHERE amount = -6100"),
      std::vector<std::string>{"Return|14"});
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM card_ops WHERE op_id = " +
                                                      std::to_string(op->Id) + " AND card_row IS NOT NULL"),
            1);
}

// An answer from a window read before the cancel was repeated is refused
// and writes nothing: no card operations file row for a refund nobody
// made. The repeat's own refund, its answer lost and answered as made, is
// the one row.
TEST_F(PayActionsTest, ARefusedAnswerOfARefundWritesNoRow) {
  BindCardWithJournal();
  const TPayViewRow row = Store("G1", 10, "77.00", 2);
  TPayActions::Settings s = CardSettings();
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  const json refused = {{"rc", -10}, {"display_msg", "ОТКАЗ"}};
  const json unknown = LostAnswer();
  fake->Scripts["return"] = {{refused.dump(), -1, {}}, {unknown.dump(), -1, {}}};
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  TReconcileController ctl(reconciler);
  ctl.SetCheckPermission([](const std::string&) { return true; });
  ctl.Check();
  ASSERT_EQ(ctl.Rows().size(), 1u);
  EXPECT_EQ(ctl.YesCaption(0), "Возврат выполнен");
  // The cancel repeated meanwhile: a second refund, its answer lost.
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  EXPECT_EQ(fake->Count("return"), 2);
  auto rows = [&] {
    return DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments WHERE amount = -7700");
  };
  const std::string card_ops = "SELECT op_id, state, reply FROM card_ops ORDER BY op_id";
  const std::vector<std::string> before = DBTest::Rows(folder + "payments.db", card_ops);
  // The window's row was read before: its answer is refused.
  ASSERT_EQ(ctl.Rows().size(), 1u);
  ui.answers = {kIdYes};
  EXPECT_FALSE(ctl.Answer(0, true));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(DBTest::Rows(folder + "payments.db", card_ops), before);
  // The open refund answered as made: its row alone.
  ctl.Reload();
  ASSERT_EQ(ctl.Rows().size(), 1u);
  ASSERT_EQ(ctl.Rows()[0].Kind, TUnfinishedKind::Refund);
  EXPECT_TRUE(ctl.Answer(0, true));
  EXPECT_EQ(rows(), 1);
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 2);
  EXPECT_EQ(rows(), 1);
}

// A card file locked past the wait refuses the window's answer: the cashier
// is told to answer again and nothing is kept; the answer again keeps the
// refund with its row.
TEST_F(PayActionsTest, AnAnswerRefusedByABusyCardFileIsToldAndTakenAgain) {
  BindCardWithJournal();
  const TPayViewRow row = Store("B1", 10, "66.00", 2);
  TPayActions::Settings s = CardSettings();
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  fake->Scripts["return"] = {LostScript()};
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Cancel(row));
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  TReconcileController ctl(reconciler);
  ctl.SetCheckPermission([](const std::string&) { return true; });
  ctl.Check();
  ASSERT_EQ(ctl.Rows().size(), 1u);
  ASSERT_EQ(ctl.Rows()[0].Kind, TUnfinishedKind::Refund);
  auto rows = [&] {
    return DBTest::Count(folder + "plastic_cards.db", "SELECT COUNT(*) FROM payments WHERE amount = -6600");
  };
  const std::string journal_rows = "SELECT op_id, state, reply, card_row FROM card_ops ORDER BY op_id";
  const std::vector<std::string> before = DBTest::Rows(folder + "payments.db", journal_rows);
  {
    card::TDBStatistic stat(folder + "plastic_cards.db");  // as the connector keeps it
    ASSERT_TRUE(stat.CheckDB());
  }
  TGSQLiteConnection::SetDefaultBusyTimeout(200);
  {
    TSQLiteDB other(folder + "plastic_cards.db");
    TSQLiteTransaction lock(other);
    ui.boxes.clear();
    EXPECT_FALSE(ctl.Answer(0, true));
  }
  TGSQLiteConnection::SetDefaultBusyTimeout(60000);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text.rfind("Ответ не записан: Файл операций по картам \"plastic_cards.db\" недоступен", 0), 0u)
      << ui.boxes[0].text;
  EXPECT_NE(ui.boxes[0].text.find("Повторите ответ"), std::string::npos);
  EXPECT_EQ(DBTest::Rows(folder + "payments.db", journal_rows), before);
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(ctl.Rows().size(), 1u);
  EXPECT_TRUE(ctl.Answer(0, true));
  EXPECT_EQ(rows(), 1);
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions(s).Cancel(row)) << ui.boxes.back().text;
  EXPECT_EQ(fake->Count("return"), 1);
  EXPECT_EQ(rows(), 1);
}

// Every answer that finishes or repeats a fiscal document, in the window and
// in place (the repeat of a cancel), asks the same right; without it the
// answer is refused and nothing is printed or changed.
TEST_F(PayActionsTest, EveryAnswerWithoutItsRightIsRefusedInEitherPlace) {
  BindCardWithJournal();
  TPayActions::Settings s = CardSettings();
  s.CheckDeleteBrokenPay = true;
  int n = 0;
  // A cash cancel whose return receipt printed unmarked, with a document after it.
  auto unconfirmed_return = [&]() {
    const TPayViewRow row = Store("Q" + std::to_string(++n), 10, "30.00");
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    DBTest::Exec(folder + "payments.db",
                 "CREATE TRIGGER [no_mark] BEFORE UPDATE OF [printed] ON [pay_intents] WHEN NEW.[printed] = 1 "
                 "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;"
                 "CREATE TRIGGER [fail_cancel] BEFORE INSERT ON [payments] WHEN NEW.[server_status] = -105 "
                 "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;");
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(row));
    DBTest::Exec(folder + "payments.db", "DROP TRIGGER [no_mark]; DROP TRIGGER [fail_cancel];");
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    EXPECT_TRUE(fr.Connect());
    EXPECT_TRUE(PrintReceipt(fr, json{{"check_param", {{"type", 1}, {"means_of_payment", 1}}},
                                      {"add_pay", json::array({{{"name", "Услуга"}, {"price", 5.0}}})}}));
    fr.Disconnect();
    TPayReconciler(fr, cash.get(), folder).Reconcile();
    return row;
  };
  // A card cancel whose refund the terminal answered as given.
  auto card_cancel = [&](const json& answer) {
    const TPayViewRow row = Store("K" + std::to_string(++n), 10, "40.00", 2);
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    fake->Scripts["return"] = {{answer.dump(), -1, {}}};
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions(s).Cancel(row));
    return row;
  };
  const json refused = {{"rc", -10}, {"display_msg", "ОТКАЗ"}};
  const json unknown = {{"rc", 1}, {"display_msg", "Нет ответа"}, {"outcome", "unknown"}};
  struct Case {
    const char* name;
    std::function<TPayViewRow()> setup;
    bool window;    // answered in the window, else in the repeat of the cancel
    bool done;      // the positive answer
    const char* right;
  } cases[] = {
      {"in place: \"Нет\" to \"Чек возврата напечатан?\"", unconfirmed_return, false, false, "delete_broken_pay"},
      {"window: \"Чек не напечатан\" of a return receipt", unconfirmed_return, true, false, "delete_broken_pay"},
      {"in place: \"Да\" to \"Возврат выполнен?\"", [&] { return card_cancel(unknown); }, false, true,
       "delete_broken_pay"},
      {"in place: \"Нет\" to \"Возврат выполнен?\"", [&] { return card_cancel(unknown); }, false, false,
       "delete_broken_pay"},
      {"window: \"Возврат выполнен\" of an unknown refund", [&] { return card_cancel(unknown); }, true, true,
       "delete_broken_pay"},
      {"window: \"Возврат не выполнен\" of an unknown refund", [&] { return card_cancel(unknown); }, true, false,
       "delete_broken_pay"},
      {"window: \"Возврат выполнен\" of a refused refund", [&] { return card_cancel(refused); }, true, true,
       "delete_broken_pay"},
  };
  auto state = [&]() {
    std::vector<std::string> out;
    for (const char* sql : {"SELECT * FROM payments ORDER BY rowid", "SELECT * FROM pay_intents ORDER BY rowid",
                            "SELECT * FROM card_ops ORDER BY op_id"})
      for (const std::string& r : DBTest::Rows(folder + "payments.db", sql)) out.push_back(r);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TPayViewRow row = c.setup();
    const std::vector<std::string> before = state();
    const std::int64_t receipts = Receipts();
    const int refunds = fake->Count("return");
    const std::size_t cancels = Cancels();
    login = json{{"fiscal_copy", true}, {"cancel_pay", true}};  // no "delete_broken_pay"
    asked.clear();
    if (c.window) {
      TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
      TReconcileController ctl(reconciler);
      ctl.SetCheckPermission([this](const std::string& p) {
        asked.push_back(p);
        return CheckPermission(p, true, json::object(), [this]() -> std::optional<json> { return login; });
      });
      ctl.SetRefundNeedsPermission(true);
      ctl.Reload();
      std::size_t at = ctl.Rows().size();
      for (std::size_t i = 0; i < ctl.Rows().size(); ++i)
        if (ctl.Rows()[i].Id == row.Id && ctl.CanAnswer(i)) at = i;
      ASSERT_LT(at, ctl.Rows().size());
      EXPECT_FALSE(ctl.Answer(at, c.done));
    } else {
      // The cancel's question, then the answer (a notice of the check may come first).
      const int a = c.done ? kIdYes : kIdNo;
      ui.answers = {kIdYes, a, a, a};
      EXPECT_FALSE(Actions(s).Cancel(row));
    }
    EXPECT_EQ(asked, std::vector<std::string>{c.right});
    EXPECT_EQ(state(), before);
    EXPECT_EQ(Receipts(), receipts);
    EXPECT_EQ(fake->Count("return"), refunds);
    EXPECT_EQ(Cancels(), cancels);
    login = json{{"fiscal_copy", true}, {"delete_broken_pay", true}, {"cancel_pay", true}};
  }
}

// The money leaving the till is written with the cancellation or not at all.
TEST_F(PayActionsTest, CancelWhoseCashCannotBeRegisteredRecordsNothing) {
  const TPayViewRow row = Store("P7", 10, "60.00");
  const Money before = CashOn408();
  DBTest::Exec(desk.files.CashDB,
               "CREATE TRIGGER [fail_cash] BEFORE INSERT ON [cash] BEGIN SELECT RAISE(ABORT, 'сбой кассы'); END;");
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Pays("SELECT server_status || '|' || IFNULL(cancel_id, '-') FROM payments WHERE id = 'P7'"), "10|-");
  EXPECT_EQ(Pays("SELECT COUNT(*) FROM payments WHERE server_status = -105"), "0");
  EXPECT_NE(ui.boxes.back().text.find("Не удалось сохранить информацию об отмене платежа в БД"), std::string::npos);
  DBTest::Exec(desk.files.CashDB, "DROP TRIGGER [fail_cash];");
  EXPECT_EQ(CashOn408(), before);
}

TEST_F(PayActionsTest, CarryOutPrintsOnceAndRegistersTheCash) {
  const TPayViewRow row = Store("N1", -100, "120.00");
  const Money before = CashOn408();
  const int doc = LastDoc();
  // The register is read again and the shift page shows the payment at once.
  json small_x = json::object();
  std::vector<std::string> steps;
  load_kkm_info = [&] {
    json info;
    LoadKKMInfo(&info, &small_x);
    steps.push_back("kkm info");
  };
  update_summ = [&] { steps.push_back("summ " + JsonMoney(small_x, "total_shift_amount").ToString(2)); };
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().CarryOut(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  json fresh = json::object();
  UpdateSmallKKMXReport(&fresh);
  ASSERT_TRUE(fresh.contains("total_shift_amount"));
  EXPECT_EQ(steps,
            (std::vector<std::string>{"kkm info", "summ " + JsonMoney(fresh, "total_shift_amount").ToString(2)}));
  load_kkm_info = update_summ = nullptr;
  EXPECT_EQ(Pays("SELECT server_status, kkm_receipt, shift_id FROM payments"),
            "-10|" + std::to_string(doc + 1) + "|" + std::to_string(cash->ShiftID()));
  const json stored =
      json::parse(DBTest::Rows(folder + "payments_param.db", "SELECT receipt_param FROM payments_param").front());
  EXPECT_EQ(stored["kkm_info"]["doc_number"], doc + 1);
  EXPECT_EQ(CashOn408(), before + Money::Parse("120"));
  EXPECT_EQ(sends, 1);
  // A committed carry-out leaves no receipt waiting for the register.
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);

  // The row is stale now: processed meanwhile, nothing printed.
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(row));
  EXPECT_EQ(ui.boxes.back().text, "Платеж уже обработан");
  EXPECT_EQ(ui.boxes.back().caption, "Проведение платежа");
  EXPECT_EQ(LastDoc(), doc + 1);
  EXPECT_EQ(CashOn408(), before + Money::Parse("120"));
}

// With no shift open the carry-out prints nothing: the receipt's cash would
// have no shift to be booked in.
TEST_F(PayActionsTest, CarryOutWithTheShiftClosedPrintsNothing) {
  const TPayViewRow row = Store("N5", -100, "120.00");
  const int doc = LastDoc();
  ASSERT_TRUE(cash->CloseShift(Money(), Money()));
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(row));
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes.back().text, "Не удалось провести платеж\r\nСмена закрыта или превысила 24 часа");
  EXPECT_EQ(LastDoc(), doc);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'N5'"), "-100");
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
}

// A refund's row is stored with negative amounts: it is finished as stored,
// after its receipt, never refused for its sign.
TEST_F(PayActionsTest, CarryOutOfARowWithNegativeAmountsFinishesIt) {
  TPayViewRow row = Store("N4", -100, "-45.00");
  row.ReceiptParam = json({{"check_param", {{"type", 2}, {"means_of_payment", 1}}},
                           {"service_full_name", "ООО Связь"},
                           {"add_pay", json::array({{{"name", "Возврат"}, {"price", 45.0}}})}})
                         .dump();
  const Money before = CashOn408();
  const int doc = LastDoc();
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().CarryOut(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(Pays("SELECT server_status, kkm_receipt, amount_pl FROM payments"),
            "-10|" + std::to_string(doc + 1) + "|-45");
  EXPECT_EQ(CashOn408(), before - Money::Parse("45"));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
}

// A refund's row carried out whose receipt is known not to be on the
// register: its intent goes and the row stays for another try.
TEST_F(PayActionsTest, IntentOfARowWithNegativeAmountsIsReleased) {
  Store("N5", -100, "-45.00");
  TPaymentRecords records(folder, desk.files.CashDB);
  // The payment as the carry-out keeps it with its intent.
  const json pay = {{"id", "N5"},           {"receipt", "RN5"},      {"service", 101},
                    {"acc", "9001"},        {"date_pay", ""},        {"amount_pl", "-45.00"},
                    {"amount_kl", "-45.00"}, {"price", "-45.00"},    {"shift_id", 1},
                    {"operation_type", 1},  {"settlement_account", "408"}, {"kkm_receipt", 5}};
  ASSERT_TRUE(records.StoreIntent(pay, json::object(), 1, TPayIntent{-1, Money::Parse("-45"), "return"}));
  EXPECT_TRUE(records.ReleaseIntent("N5", "RN5")) << records.LastError();
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
  EXPECT_EQ(Pays("SELECT server_status, amount_pl FROM payments"), "-100|-45");
}

TEST_F(PayActionsTest, CarryOutThatCannotBeWrittenKeepsThePaymentAndTheCash) {
  const TPayViewRow row = Store("N2", -100, "80.00");
  DBTest::Exec(folder + "payments.db",
               "CREATE TRIGGER [no_update] BEFORE UPDATE ON [payments] BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  const std::string cash_db = DBTest::ReadFile(desk.files.CashDB);
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(row));
  EXPECT_EQ(Pays("SELECT server_status FROM payments"), "-100");
  EXPECT_EQ(DBTest::ReadFile(desk.files.CashDB), cash_db);
  EXPECT_EQ(ui.boxes.back().text,
            "Не удалось провести платеж\r\nЧек платежа напечатан, платеж не сохранен в БД\r\nОбратитесь в службу "
            "поддержки");
  // The payment is kept for support.
  int saved = 0;
  for (const auto& f : fs::directory_iterator(desk.files.PaysPath + "NotSaved/")) {
    ++saved;
    const json list = json::parse(DBTest::ReadFile(f.path()));
    EXPECT_EQ(list[0]["id"], "N2");
  }
  EXPECT_EQ(saved, 1);

  // The receipt it expects is kept: once the file takes writes again, the
  // next carry-out finishes the row from the register without printing.
  const int doc = LastDoc();
  const Money before = CashOn408();
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents WHERE id = 'N2'"), 1);
  DBTest::Exec(folder + "payments.db", "DROP TRIGGER [no_update];");
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(row));
  EXPECT_EQ(ui.boxes.back().text, "Платеж уже обработан");
  EXPECT_EQ(LastDoc(), doc);
  EXPECT_EQ(Pays("SELECT server_status, kkm_receipt, shift_id FROM payments"),
            "-10|" + std::to_string(doc) + "|" + std::to_string(cash->ShiftID()));
  EXPECT_EQ(CashOn408(), before + Money::Parse("80"));
  EXPECT_EQ(DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"), 0);
  // The reconciler finds nothing more to finish.
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder, desk.files.CashDB);
  EXPECT_EQ(reconciler.Reconcile().Finished, 0);
  EXPECT_EQ(CashOn408(), before + Money::Parse("80"));
}

// A row at -100 of a month archive: the upload reads only the working files,
// so the carry-out first moves it there with its parameters (a step of its
// own), then carries it out as a working row: its receipt recorded before
// the print, finished with its cash in one transaction.
TEST_F(PayActionsTest, CarryOutOfAnArchivedRowMovesItIntoTheWorkingFilesForTheUpload) {
  const std::string archived_params = archive + "payments_param" + month + ".db";
  // The working file refuses the update after the print: the row waits in
  // the working files with its printed receipt; nothing is counted.
  const TPayViewRow failing = Store("A2", -100, "30.00", 1, true);
  DBTest::Exec(folder + "payments.db",
               "CREATE TRIGGER [no_update] BEFORE UPDATE ON [payments] BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  const Money start = CashOn408();
  const int doc0 = LastDoc();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(failing));
  EXPECT_EQ(LastDoc(), doc0 + 1);
  EXPECT_EQ(Archive("SELECT COUNT(*) FROM payments WHERE id = 'A2'"), "0");
  EXPECT_EQ(DBTest::Count(archived_params, "SELECT COUNT(*) FROM payments_param WHERE id = 'A2'"), 0);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'A2'"), "-100");
  EXPECT_EQ(DBTest::Count(folder + "payments_param.db", "SELECT COUNT(*) FROM payments_param WHERE id = 'A2'"), 1);
  EXPECT_EQ(Pays("SELECT printed || '|' || doc_number || '|' || doc_type FROM pay_intents WHERE id = 'A2'"),
            "1|" + std::to_string(doc0 + 1) + "|sale");
  EXPECT_EQ(CashOn408(), start);
  DBTest::Exec(folder + "payments.db", "DROP TRIGGER [no_update];");
  // The check finishes it on its receipt, without a second one.
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder, desk.files.CashDB);
  EXPECT_EQ(reconciler.Reconcile().Finished, 1);
  EXPECT_EQ(Pays("SELECT server_status, kkm_receipt FROM payments WHERE id = 'A2'"),
            "-10|" + std::to_string(doc0 + 1));
  EXPECT_EQ(LastDoc(), doc0 + 1);
  EXPECT_EQ(CashOn408(), start + Money::Parse("30"));
  const Money before = CashOn408();

  const TPayViewRow row = Store("A1", -100, "70.00", 1, true);
  const int doc = LastDoc();
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().CarryOut(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(LastDoc(), doc + 1);
  // Gone from the archive month, in the working files at -10 in today's shift.
  EXPECT_EQ(Archive("SELECT COUNT(*) FROM payments WHERE id = 'A1'"), "0");
  EXPECT_EQ(DBTest::Count(archived_params, "SELECT COUNT(*) FROM payments_param WHERE id = 'A1'"), 0);
  EXPECT_EQ(Pays("SELECT server_status, kkm_receipt, shift_id, acc, service, person_id, unit, date_pay FROM payments "
                 "WHERE id = 'A1'"),
            "-10|" + std::to_string(doc + 1) + "|" + std::to_string(cash->ShiftID()) +
                "|9001|101|3|шт|2026-01-02 10:00:00");
  const auto params =
      DBTest::Rows(folder + "payments_param.db", "SELECT acc_param, receipt_param FROM payments_param WHERE id = 'A1'");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].substr(0, params[0].find('|')), "{\"k\":1}");
  EXPECT_EQ(json::parse(params[0].substr(params[0].find('|') + 1))["kkm_info"]["doc_number"], doc + 1);
  EXPECT_EQ(CashOn408(), before + Money::Parse("70"));

  // The upload finds it.
  TSendPaysProcessor upload(0);
  TSQLiteDB pays(folder + "payments.db");
  TSendPaysProcessor::AttachDatabases(pays);
  ASSERT_TRUE(upload.GetAcceptedPays(pays, 10));
  std::set<std::string> sent;
  for (const json& p : upload.Request()["pays"]) sent.insert(p.value("id", std::string()));
  EXPECT_EQ(sent, (std::set<std::string>{"A1", "A2"}));

  // The stale row is not carried out twice.
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(row));
  EXPECT_EQ(ui.boxes.back().text, "Платеж уже обработан");
  EXPECT_EQ(LastDoc(), doc + 1);
  EXPECT_EQ(CashOn408(), before + Money::Parse("70"));
}

TEST_F(PayActionsTest, StoreIntentRefusesAProcessedRowOrASecondIntent) {
  const TPayViewRow row = Store("N3", -100, "50.00");
  // One intent per row, and only for a row still at -100.
  TPaymentRecords records(folder, desk.files.CashDB);
  const json pay = {{"id", "N3"}, {"receipt", "RN3"}};
  EXPECT_TRUE(records.StoreIntent(pay, json::object(), 1, TPayIntent{-1, Money::Parse("50"), "sale"}));
  EXPECT_FALSE(records.StoreIntent(pay, json::object(), 1, TPayIntent{-1, Money::Parse("50"), "sale"}));
  EXPECT_FALSE(records.StoreIntent({{"id", "P9"}, {"receipt", "RP9"}}, json::object(), 1, TPayIntent{}));
}

TEST_F(PayActionsTest, DeleteAsksAndRemovesTheRowFromItsOwnFiles) {
  BindCard();
  const TPayViewRow row = Store("D1", -100, "50.00", 2, true);
  TPayActions::Settings s = CardSettings();
  // "Нет" changes nothing, after the two logins.
  ui.answers = {kIdNo};
  EXPECT_FALSE(Actions(s).Delete(row));
  EXPECT_EQ(asked, (std::vector<std::string>{"cancel_pay", "delete_broken_pay"}));
  EXPECT_EQ(Archive("SELECT COUNT(*) FROM payments"), "1");
  // A refused login ends it.
  login = json{{"cancel_pay", true}};
  ui.boxes.clear();
  EXPECT_FALSE(Actions(s).Delete(row));
  EXPECT_EQ(ui.boxes.back().text, "У вас нет разрешения для этого действия");
  login = json{{"cancel_pay", true}, {"delete_broken_pay", true}};
  ui.answers = {kIdYes};
  const std::string cash_db = DBTest::ReadFile(desk.files.CashDB);
  EXPECT_TRUE(Actions(s).Delete(row));
  EXPECT_EQ(Archive("SELECT COUNT(*) FROM payments"), "0");
  EXPECT_EQ(DBTest::Count(archive + "payments_param" + month + ".db", "SELECT COUNT(*) FROM payments_param"), 0);
  EXPECT_EQ(DBTest::ReadFile(desk.files.CashDB), cash_db);
  // Gone meanwhile: processed.
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions(s).Delete(row));
  EXPECT_EQ(ui.boxes.back().text, "Платеж уже обработан");
}

TEST_F(PayActionsTest, FiscalCopyNeedsItsPermission) {
  const TPayViewRow row = Store("F1", 10, "30.00");
  const int doc = LastDoc();
  login = json{{"delete_broken_pay", true}};
  EXPECT_FALSE(Actions().PrintCopy(row, true));
  EXPECT_EQ(ui.boxes.back().text, "У вас нет разрешения для этого действия");
  EXPECT_EQ(LastDoc(), doc);
  login = json{{"fiscal_copy", true}};
  const std::int64_t receipts = Receipts();
  EXPECT_TRUE(Actions().PrintCopy(row, true));
  EXPECT_EQ(Receipts(), receipts + 1);  // registered once more
  EXPECT_TRUE(Actions().PrintCopy(row, false));
  EXPECT_EQ(Receipts(), receipts + 1);  // the plain copy registers nothing
  EXPECT_EQ(asked, (std::vector<std::string>{"fiscal_copy", "fiscal_copy"}));
}

// A fiscal copy registers the receipt once more: the register's short
// report is read again after it and the shift page recomputed from it (no
// "Обновить данные из ККМ" needed). A plain copy registers nothing and
// reads nothing.
TEST_F(PayActionsTest, AFiscalCopyReadsTheRegistersFiguresAgain) {
  const TPayViewRow row = Store("F2", 10, "30.00");
  json small_x = json::object();
  std::vector<std::string> steps;
  update_x = [&] {
    // Read once the copy is done with the register.
    EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());
    UpdateSmallKKMXReport(&small_x);
    steps.push_back("x");
  };
  update_summ = [&] { steps.push_back("summ " + JsonMoney(small_x, "total_shift_amount").ToString(2)); };
  UpdateSmallKKMXReport(&small_x);
  const Money before = JsonMoney(small_x, "total_shift_amount");
  EXPECT_TRUE(Actions().PrintCopy(row, false));
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(Actions().PrintCopy(row, true));
  EXPECT_EQ(steps, (std::vector<std::string>{"x", "summ " + (before + Money::Parse("30")).ToString(2)}));
  // Refused for want of the permission: nothing printed, nothing read.
  steps.clear();
  login = json{{"delete_broken_pay", true}};
  EXPECT_FALSE(Actions().PrintCopy(row, true));
  EXPECT_TRUE(steps.empty());
}

// The emulator keeps the shift's takings in its own file, as a register
// does: a fiscal copy registers the card receipt once more there and not in
// the books, so the shift page shows the difference in red and the closing
// form asks before the close. Its short report, its Z report and its file
// tell the same takings, which the closed shift keeps as the register's.
TEST_F(PayActionsTest, AFiscalCopyOnTheEmulatorShowsTheDifferenceAndTheCloseAsks) {
  WriteIniInteger(desk.files.ConfigPath + "Settings.ini", "Options", "ConfirmZReport", 0);
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  // The day's payments, each with its receipt on the register and its money
  // in the books: the fixture's 1000.00 and 150.00 in cash, 230.50 by card.
  const struct {
    const char* id;
    const char* amount;
    int means;
  } pays[] = {{"Z0", "1000.00", 1}, {"Z1", "150.00", 1}, {"Z2", "230.50", 2}};
  std::vector<TPayViewRow> rows;
  for (const auto& p : pays) {
    rows.push_back(Store(p.id, 10, p.amount, p.means));
    json receipt = json::parse(*rows.back().ReceiptParam);
    receipt["check_param"]["fiscal"] = true;
    ASSERT_TRUE(fr.Connect());
    ASSERT_TRUE(PrintReceipt(fr, receipt));
    fr.Disconnect();
    if (&p != pays) {
      ASSERT_TRUE(cash->RegisterOperation("408", Money::Parse(p.amount), p.means, 1));
    }
  }
  json small_x = json::object();
  auto shift = [&] {
    UpdateSmallKKMXReport(&small_x);
    TShiftInputs in;
    in.ShiftOpen = true;
    const TCashInfo total = cash->TotalCashInfo();
    in.Total = {total.Amount, total.StartCashSumm, total.EndCashSumm};
    in.SmallXReport = small_x;
    in.FRIndex = TFiscalPluginConnector::ConfiguredIndex();
    return ComputeShiftFigures(in);
  };
  TShiftFigures f = shift();
  EXPECT_EQ(f.SummInShiftKKM, Money::Parse("1380.50"));
  EXPECT_FALSE(f.ShiftDiffRed) << f.LogLine;

  EXPECT_TRUE(Actions().PrintCopy(rows[2], true));
  f = shift();
  // The register's takings as its short report, its file and the books tell them.
  EXPECT_EQ(f.SummInShift, Money::Parse("1380.50"));
  EXPECT_EQ(f.SummInShiftKKM, Money::Parse("1611.00"));
  EXPECT_EQ(DBTest::Rows(folder + "FREmul.db",
                         "SELECT printf('%.2f', SUM(amount)) FROM registration WHERE type = 1 AND shift_id = "
                         "(SELECT MAX(id) FROM shift)")
                .front(),
            "1611.00");
  EXPECT_EQ(f.KKMBDDiff, Money::Parse("-230.50"));
  EXPECT_TRUE(f.ShiftDiffRed);
  EXPECT_EQ(f.CashKKM, f.CashBD);  // the copy was of a card receipt: the drawer agrees

  TZReportForm::Hooks hooks;
  hooks.UpdateSmallKKMXReport = [&] { UpdateSmallKKMXReport(&small_x); };
  TZReportForm form(*cash, fr, small_x, nullptr, hooks, desk.ctx);
  form.Show();
  EXPECT_EQ(form.ShiftAmountKKMText(), "1611.00 руб.");
  EXPECT_EQ(form.HeaderWarning(), "Несовпадение сумм БД и ККМ: -230.50 руб.");
  EXPECT_TRUE(form.WarningVisible());
  EXPECT_FALSE(form.CloseShiftClicked());
  EXPECT_TRUE(cash->ShiftOpened());
  form.SetWarningChecked(true);
  EXPECT_TRUE(form.CloseShiftClicked()) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_FALSE(cash->ShiftOpened());
  EXPECT_EQ(DBTest::Rows(desk.files.CashDB, "SELECT printf('%.2f', amount_kkm) FROM shifts ORDER BY id DESC LIMIT 1")
                .front(),
            "1611.00");
  // The Z report the register printed: the same takings.
  std::string z;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(desk.files.UserDataPath + "Temp/Mockreg/", ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text = RtfToPlainText(std::string(std::istreambuf_iterator<char>(in), {}));
    if (text.find("Z-ОТЧЕТ") != std::string::npos) z = text;
  }
  const std::size_t at = z.find("ВЫРУЧКА");
  ASSERT_NE(at, std::string::npos) << "no Z report";
  const std::string line = z.substr(at, z.find('\n', at) - at);
  EXPECT_EQ(line.substr(line.size() - 7), "1611.00") << line;
}

}  // namespace
}  // namespace tp
