// A cancel across the shift's close, and the number a confirmed receipt
// names: real databases, the register emulator or the ATOL plug-in over its
// driver stand-in, and the stand-in server answering "cancel_pay".
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "db_fixture.h"
#include "desk_fixture.h"
#include "exchange/connect.h"
#include "foundation/db_checker.h"
#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_db.h"
#include "fptr10sim/fptr10_device.h"
#include "gate/gate_point.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "run_fixture.h"
#include "ui_core/pay_actions.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_queue.h"
#include "ui_core/payment_run.h"
#include "ui_core/reconcile_controller.h"
#include "ui_core/register_actions.h"
#include "ui_core/register_guard.h"
#include "ui_core/shift_page.h"
#include "ui_core/zreport_form.h"
#include "ui_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DBTest;

class CancelShiftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LayOutRunInstallation(MOCKREG_PATH));
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    point.Install(inst.server());
    folder = desk.files.DatabasePath;
    desk.cashier.PersonID = 3;
    program.emplace(desk.cashier);
    WriteIniInteger(desk.files.ConfigPath + "Settings.ini", "Options", "ConfirmZReport", 0);
    cash = std::make_unique<TCashProcessor>(3);
    cash->SetWait([](std::chrono::milliseconds) {});
    ASSERT_TRUE(cash->Init());
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
    ASSERT_TRUE(cash->RegisterOperation("408", Money::Parse("1000"), 1, 1));
    first_shift = cash->ShiftID();
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash.reset();
    if (simlib) ::dlclose(simlib);
    ::unsetenv("TILLPOST_AUTOMATION_REGISTRY");
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
    EXPECT_TRUE(inst.server().Violations().empty());
  }

  // The register emulator with its own shift open.
  void StartMockreg() {
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Init(0));
    fr.SetFRDisabled(false);
    ASSERT_TRUE(fr.Connect());
    fr.OpenShift("");
    fr.Disconnect();
  }
  // The ATOL plug-in over a fresh driver stand-in whose own shift is
  // closed; FnLink: the driver names the storage's document of a receipt.
  sim::Fptr10Device& StartComreg(bool FnLink) {
    const TGlobalVars& g = desk.files;
    const std::string registry = inst.root() + "automation.ini";
    std::ofstream(registry) << "[AddIn.Fptr10]\nLibrary=" << FPTR10_SIM_PATH << "\n";
    ::setenv("TILLPOST_AUTOMATION_REGISTRY", registry.c_str(), 1);
    std::error_code ec;
    fs::create_symlink(COMREG_PATH, g.AppPath + "Fiscal/Comreg.so", ec);
    WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 5);
    WriteIniInteger(g.FiscalIni, "Comreg", "PaperWidth", 42);
    WriteIniString(g.FiscalIni, "Comreg", "AdminPass", "0");
    WriteIniInteger(g.FiscalIni, "Comreg", "ModelID", 67);
    WriteIniString(g.FiscalIni, "Comreg.Com", "Name", "/dev/ttyS5");
    WriteIniInteger(g.FiscalIni, "Comreg.Com", "BaudRate", 115200);
    if (!simlib) simlib = ::dlopen(FPTR10_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(simlib, nullptr);
    auto get = reinterpret_cast<sim::Fptr10Device* (*)()>(::dlsym(simlib, "Fptr10SimDevice"));
    sim::Fptr10Device& d = *get();
    d.Reset();
    d.fn_link = FnLink;
    d.shift_open = false;
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    EXPECT_TRUE(fr.Init(5));
    fr.SetFRDisabled(false);
    return d;
  }

  // A payment of the first shift, as the grid reads it; each has a server
  // id of its own, and the server holds the payments it took.
  TPayViewRow Store(const std::string& id, int status, const std::string& amount) {
    const json receipt = {{"check_param", {{"type", 1}, {"means_of_payment", 1}}},
                          {"service_full_name", "ООО Связь"},
                          {"add_pay", json::array({{{"name", "Оплата услуг"}, {"price", std::stod(amount)}}})}};
    const std::int64_t server_id = next_server_id++;
    if (status > 0) {
      std::vector<sim::PointServer::Payment> held = point.Payments();
      sim::PointServer::Payment taken;
      taken.id = id;
      taken.receipt = "R" + id;
      taken.server_id = server_id;
      taken.status = status;
      held.push_back(taken);
      point.Restore(held, point.NextServerId());
    }
    TSQLiteDB p(folder + "payments.db");
    EXPECT_TRUE(p.ExecSQL("INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, "
                          "server_id, person_id, server_status, account, price, payment_mean, kkm_receipt) "
                          "VALUES (?, ?, 101, '9001', '2026-01-02 10:00:00', ?, ?, ?, ?, 3, ?, '408', ?, 1, 5);",
                          {id, "R" + id, amount, amount, std::int64_t{first_shift}, server_id,
                           std::int64_t{status}, amount}))
        << p.LastError();
    TSQLiteDB pp(folder + "payments_param.db");
    EXPECT_TRUE(pp.ExecSQL("INSERT INTO payments_param VALUES (?, ?, '{}', ?);", {id, "R" + id, receipt.dump()}))
        << pp.LastError();
    TSQLiteDB d(folder + "payments.db");
    EXPECT_TRUE(d.ExecSQL("ATTACH DATABASE ? AS [pr];", {folder + "payments_param.db"}));
    EXPECT_TRUE(d.Select("SELECT [p].[rowid], [p].[acc], 'Связь' AS [name], [p].[date_pay], [p].[amount_pl], "
                         "[p].[amount_kl], [p].[server_id], [p].[server_status], [p].[service] AS [service_id], "
                         "[p].[receipt], [p].[id], [r].[receipt_param], [p].[account], [p].[kkm_receipt], "
                         "1 AS [is_final], "
                         "'' AS [fromDB] FROM [payments] AS [p] JOIN [pr].[payments_param] AS [r] "
                         "ON [r].[id] = [p].[id] AND [r].[receipt] = [p].[receipt] WHERE [p].[id] = ?;",
                         {id}));
    return TPayViewRow::FromDataset(d.Query());
  }

  TPayActions Actions() {
    TPayActions::Hooks h;
    h.OnlineRequest = [](const json& request) {
      TConnect connect;
      json body = request, reply = json::object();
      connect.Post(request.value("type", std::string()), body, reply, true);
      return reply;
    };
    return TPayActions(TFiscalPluginConnector::GetInstance(), cash.get(), nullptr, TPayActions::Settings(),
                       std::move(h), desk.ctx);
  }
  // The shift closed through the form, as the cashier closes it; Confirm:
  // the cashier ticks that a mismatch of the register's figures is seen (the
  // fixture's 1000.00 are in the books and on no register).
  bool CloseShift(bool Confirm = true) {
    TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), small_x, nullptr, TZReportForm::Hooks(), desk.ctx);
    form.Show();
    if (Confirm) form.SetWarningChecked(true);
    return form.CloseShiftClicked();
  }

  // Everything the books hold of one shift: its row, its accounts, its cash
  // movements and its payments' sums (the payment's own status moves with
  // its cancel wherever that is booked).
  std::vector<std::string> Books(std::int32_t shift) {
    const std::string s = std::to_string(shift);
    std::vector<std::string> out;
    for (const char* sql : {"SELECT * FROM shifts WHERE id = ", "SELECT * FROM shifts_amount WHERE shift_id = ",
                            "SELECT * FROM cash WHERE shift_id = "})
      for (const std::string& r : DBTest::Rows(desk.files.CashDB, sql + s + " ORDER BY rowid")) out.push_back(r);
    for (const std::string& r :
         DBTest::Rows(folder + "payments.db", "SELECT id, receipt, amount_pl, amount_kl, quantity, kkm_receipt FROM "
                                               "payments WHERE shift_id = " + s + " ORDER BY rowid"))
      out.push_back(r);
    return out;
  }
  // The money side of one shift's books: its row, its accounts and its
  // cash movements.
  std::vector<std::string> CashBooks(std::int32_t shift) {
    const std::string s = std::to_string(shift);
    std::vector<std::string> out;
    for (const char* sql : {"SELECT * FROM shifts WHERE id = ", "SELECT * FROM shifts_amount WHERE shift_id = ",
                            "SELECT * FROM cash WHERE shift_id = "})
      for (const std::string& r : DBTest::Rows(desk.files.CashDB, sql + s + " ORDER BY rowid")) out.push_back(r);
    return out;
  }
  std::string Pays(const std::string& sql) {
    const auto rows = DBTest::Rows(folder + "payments.db", sql);
    return rows.empty() ? "<none>" : rows.front();
  }
  std::int64_t Receipts() { return DBTest::Count(folder + "FREmul.db", "SELECT COUNT(*) FROM registration"); }
  std::int64_t Intents() { return DBTest::Count(folder + "payments.db", "SELECT COUNT(*) FROM pay_intents"); }
  int LastDoc() {
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    fr.Connect();
    const int n = fr.GetLastDocNumber();
    fr.Disconnect();
    return n;
  }
  // The register emulator's file out of reach (a folder in its place), or back.
  void Unplug(bool out) {
    const std::string db = folder + "FREmul.db";
    if (out) {
      fs::rename(db, db + ".away");
      fs::create_directory(db);
    } else {
      fs::remove(db);
      fs::rename(db + ".away", db);
    }
  }
  // The number of the register's last receipt, which must follow its
  // shift's opening; -1 when there is none.
  static int ReceiptAfterShiftOpening(const sim::Fptr10Device& d) {
    for (std::size_t i = d.documents.size(); i-- > 1;)
      if (d.documents[i].kind == "receipt") {
        EXPECT_EQ(d.documents[i - 1].kind, "open_shift");
        return d.documents[i].number;
      }
    ADD_FAILURE() << "no receipt on the register";
    return -1;
  }
  void PastDay(bool past) {
    if (past)
      cash->SetNow([] { return NowDateTime() + 25.0 / 24; });
    else
      cash->SetNow(nullptr);
  }

  test::RecordingUI ui;
  test::UIInstallation inst;
  test::Desk desk{inst.root() + "Program/"};
  std::optional<test::ProgramCashierValues> program;
  sim::PointServer point;
  std::string folder;
  std::unique_ptr<TCashProcessor> cash;
  std::int32_t first_shift = -1;
  std::int64_t next_server_id = 7001;
  json small_x = json::object();
  void* simlib = nullptr;
};

// The register is off line during the cancel: the server cancelled, the
// return receipt did not print. The shift cannot be closed while the cancel
// waits; a shift past 24 hours (in which nothing prints any more) closes,
// and the cancel retried in the next shift prints its return receipt there
// and takes its cash from that shift's till. The closed shift's books stay
// as they were closed.
TEST_F(CancelShiftTest, ACancelFinishedInTheNextShiftIsBookedThere) {
  StartMockreg();
  const TPayViewRow row = Store("P1", 10, "60.00");
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  const std::int64_t receipts = Receipts();
  Unplug(true);
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  Unplug(false);
  ASSERT_EQ(point.CancelRequests().size(), 1u);
  EXPECT_EQ(Receipts(), receipts);
  EXPECT_EQ(Intents(), 1);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'P1'"), "10");

  // Held, with the payment named; nothing closed.
  ui.boxes.clear();
  EXPECT_FALSE(CloseShift());
  EXPECT_TRUE(cash->ShiftOpened());
  EXPECT_EQ(DBTest::Rows(desk.files.CashDB, "SELECT closed FROM shifts"), std::vector<std::string>{"False"});
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes.back().text,
            "Отмена платежа не завершена:\r\nООО Связь 9001 60.00 (чек возврата не напечатан)\r\nЗавершите "
            "отмену (\"Отменить платеж\") и закройте смену.\r\nЗакрытие смены невозможно!");
  EXPECT_EQ(ui.boxes.back().caption, "Закрытие смены");

  // Past 24 hours the shift closes, told so.
  PastDay(true);
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_TRUE(CloseShift());
  PastDay(false);
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes.front().text.rfind("Отмена платежа не завершена:\r\nООО Связь 9001 60.00 (чек возврата не "
                                        "напечатан)\r\nСмена превысила 24 часа и будет закрыта.",
                                        0),
            0u)
      << ui.boxes.front().text;
  const std::vector<std::string> closed = Books(first_shift);

  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  const std::int32_t second = cash->ShiftID();
  ASSERT_NE(second, first_shift);
  EXPECT_EQ(cash->GetAccountCashInfo("408").EndCashSumm, Money::Parse("1000"));
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().Cancel(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(point.CancelRequests().size(), 1u);  // the server is not asked again
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Intents(), 0);
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'P1'"), "105");
  EXPECT_EQ(Pays("SELECT shift_id || '|' || kkm_receipt FROM payments WHERE server_status = -105"),
            std::to_string(second) + "|" + std::to_string(LastDoc()));
  EXPECT_EQ(DBTest::Rows(desk.files.CashDB, "SELECT amount, account, operation_type FROM cash WHERE shift_id = " +
                                                std::to_string(second)),
            std::vector<std::string>{"-60|408|3"});
  EXPECT_EQ(cash->GetAccountCashInfo("408").EndCashSumm, Money::Parse("940"));
  EXPECT_EQ(Books(first_shift), closed);
}

// "cancel_pay" carries the GUID of the shift open when it is sent. The
// server's answer to the first one, sent in the first shift, never came and
// the server did not cancel; a second cancel waits for its provider (115).
// Neither has printed or booked anything: they do not hold the close, the
// close box names them. The repeat in the next shift learns from the server
// that it did not cancel and sends the cancel again, now with the next
// shift's GUID; the cancel is booked there.
TEST_F(CancelShiftTest, ACancelAskedAgainInTheNextShiftCarriesThatShiftsGuid) {
  StartMockreg();
  const TPayViewRow row = Store("G1", 10, "60.00");
  const TPayViewRow waits = Store("G2", 10, "25.00");
  using R = sim::PointServer::CancelReply;
  point.SetCancelReplies({R::Silence, R::Wait, R::Cancel});
  const std::string first_guid = cash->ShiftGUIDStr();
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(waits));
  ASSERT_EQ(point.CancelRequests().size(), 2u);
  EXPECT_EQ(point.CancelRequests()[0].request["shift_id"], first_guid);
  EXPECT_EQ(Intents(), 2);

  // The closing form names both as it opens; the close asks about them, and
  // "Нет" steps back with nothing closed, to settle them first.
  {
    const std::vector<std::string> books = Books(first_shift);
    TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), small_x, nullptr, TZReportForm::Hooks(), desk.ctx);
    form.Show();
    const std::string named = form.PendingCancelsText();
    EXPECT_EQ(named.rfind("Отмены платежей не завершены:\n", 0), 0u) << named;
    EXPECT_NE(named.find("60.00 (ответ сервера на отмену не получен)"), std::string::npos) << named;
    EXPECT_NE(named.find("25.00 (отмена ожидает отмены у поставщика)"), std::string::npos) << named;
    form.SetWarningChecked(true);
    ui.boxes.clear();
    ui.answers = {kIdNo};
    EXPECT_FALSE(form.CloseShiftClicked());
    EXPECT_TRUE(cash->ShiftOpened());
    EXPECT_EQ(DBTest::Rows(desk.files.CashDB, "SELECT closed FROM shifts"), std::vector<std::string>{"False"});
    EXPECT_EQ(Books(first_shift), books);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].kind & kMbYesNo, kMbYesNo);
    EXPECT_EQ(ui.boxes[0].caption, "Закрытие смены");
    const std::string& asked = ui.boxes[0].text;
    EXPECT_EQ(asked.rfind("При закрытии смены незавершенные отмены платежей перейдут в следующую смену:", 0), 0u)
        << asked;
    EXPECT_EQ(asked.substr(asked.size() - std::string("\r\n\r\nЗакрыть смену?").size()), "\r\n\r\nЗакрыть смену?");
  }
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_TRUE(CloseShift());
  ASSERT_FALSE(ui.boxes.empty());
  const std::string warned = ui.boxes.front().text;
  EXPECT_NE(warned.find("незавершенные отмены платежей перейдут в следующую смену:"), std::string::npos) << warned;
  EXPECT_NE(warned.find("60.00 (ответ сервера на отмену не получен)"), std::string::npos) << warned;
  EXPECT_NE(warned.find("25.00 (отмена ожидает отмены у поставщика)"), std::string::npos) << warned;
  const std::vector<std::string> closed = Books(first_shift);
  // The silent request timed out long ago.
  DBTest::Exec(folder + "payments.db",
               "UPDATE [pay_intents] SET [date_intent] = DateTime('now', 'localtime', '-1 hour');");

  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  const std::int32_t second = cash->ShiftID();
  ASSERT_NE(cash->ShiftGUIDStr(), first_guid);
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().Cancel(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  ASSERT_EQ(point.CancelRequests().size(), 3u);
  EXPECT_EQ(point.CancelRequests()[2].request["shift_id"], cash->ShiftGUIDStr());
  EXPECT_EQ(Pays("SELECT shift_id || '|' || server_id FROM payments WHERE server_status = -105"),
            std::to_string(second) + "|" + std::to_string(point.CancelRequests()[2].new_server_id));
  EXPECT_EQ(cash->GetAccountCashInfo("408").EndCashSumm, Money::Parse("940"));
  EXPECT_EQ(Books(first_shift), closed);
  EXPECT_EQ(Intents(), 1);  // the one waiting for its provider
  EXPECT_EQ(point.CancelRepeats(), std::vector<std::string>{});
}

// The return receipt printed and its record failed. The close is held; past
// 24 hours too, since the receipt is on the register and belongs to this
// shift's books: once the record can be written, the close writes it in this
// shift first and then closes.
TEST_F(CancelShiftTest, APrintedCancelIsBookedInItsOwnShiftEvenPastADay) {
  StartMockreg();
  WriteIniInteger(desk.files.TerminalIni, "Main", "AutoZReportKKM", 1);
  const TPayViewRow row = Store("P2", 10, "60.00");
  point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
  const std::int64_t receipts = Receipts();
  DBTest::Exec(folder + "payments.db",
               "CREATE TRIGGER [fail_cancel] BEFORE INSERT ON [payments] WHEN NEW.[server_status] = -105 "
               "BEGIN SELECT RAISE(ABORT, 'сбой записи'); END;");
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().Cancel(row));
  EXPECT_EQ(Receipts(), receipts + 1);
  const int doc = LastDoc();

  ui.boxes.clear();
  EXPECT_FALSE(CloseShift());
  EXPECT_TRUE(cash->ShiftOpened());
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_NE(ui.boxes.back().text.find("ООО Связь 9001 60.00 (чек возврата напечатан, отмена не записана)"),
            std::string::npos)
      << ui.boxes.back().text;
  PastDay(true);
  ui.boxes.clear();
  EXPECT_FALSE(CloseShift());
  EXPECT_TRUE(cash->ShiftOpened());
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_NE(ui.boxes.back().text.find("Ответьте о чеке возврата в окне \"Незавершённые платежи\""),
            std::string::npos)
      << ui.boxes.back().text;
  EXPECT_EQ(Intents(), 1);

  DBTest::Exec(folder + "payments.db", "DROP TRIGGER [fail_cancel];");
  ui.boxes.clear();
  EXPECT_TRUE(CloseShift());
  PastDay(false);
  EXPECT_FALSE(cash->ShiftOpened());
  EXPECT_EQ(Intents(), 0);
  EXPECT_EQ(Receipts(), receipts + 1);
  EXPECT_EQ(Pays("SELECT shift_id || '|' || kkm_receipt FROM payments WHERE server_status = -105"),
            std::to_string(first_shift) + "|" + std::to_string(doc));
  EXPECT_EQ(DBTest::Rows(desk.files.CashDB,
                         "SELECT amount FROM cash WHERE amount < 0 AND shift_id = " + std::to_string(first_shift)),
            std::vector<std::string>{"-60"});
  EXPECT_EQ(point.CancelRequests().size(), 1u);
}

// A register whose own shift is closed opens it with the next receipt, a
// document of its own before the receipt. The print is made but reported
// failed; the cashier answers from the journal that it printed. The payment
// (and the cancel) names the receipt's own number, never the shift
// opening's, whether or not the driver names the receipt's storage data.
TEST_F(CancelShiftTest, AConfirmedReceiptNamesItsOwnNumberAfterTheRegistersShiftOpening) {
  for (const bool fn_link : {true, false}) {
    SCOPED_TRACE(fn_link ? "the driver names the receipt" : "the driver names no receipt data");
    const std::string n = fn_link ? "1" : "2";
    sim::Fptr10Device& d = StartComreg(fn_link);

    // The carry-out of a payment stored without a receipt.
    const TPayViewRow pay = Store("N" + n, -100, "120.00");
    d.check_closed_failures = 1;
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().CarryOut(pay));
    const int receipt_doc = ReceiptAfterShiftOpening(d);
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    EXPECT_EQ(reconciler.Reconcile().Unconfirmed, 1);
    ASSERT_TRUE(reconciler.Resolve(pay.Id, pay.Receipt, true)) << reconciler.LastError();
    EXPECT_EQ(Pays("SELECT server_status || '|' || kkm_receipt FROM payments WHERE id = 'N" + n + "'"),
              "-10|" + std::to_string(receipt_doc));

    // The return receipt of a cancel, the register's shift closed again.
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Connect());
    ASSERT_TRUE(fr.ZReport(0));
    fr.Disconnect();
    ASSERT_FALSE(d.shift_open);
    const TPayViewRow sale = Store("C" + n, 10, "60.00");
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    d.check_closed_failures = 1;
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(sale));
    const int return_doc = ReceiptAfterShiftOpening(d);
    EXPECT_EQ(reconciler.Reconcile().Unconfirmed, 1);
    // The retry asks the cashier, who answers from the journal: printed.
    ui.boxes.clear();
    ui.answers = {kIdYes, kIdOk, kIdYes};
    EXPECT_TRUE(Actions().Cancel(sale)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
    EXPECT_TRUE(std::any_of(ui.boxes.begin(), ui.boxes.end(), [](const test::Box& b) {
      return b.text.find("Чек возврата напечатан?") != std::string::npos;
    }));
    EXPECT_EQ(Pays("SELECT kkm_receipt FROM payments WHERE server_status = -105 AND initial_id = " +
                   std::to_string(*sale.RowId)),
              std::to_string(return_doc));
    EXPECT_EQ(Intents(), 0);

    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
  }
}

// The register refuses the desk's opening of its shift, then opens it
// itself inside the receipt: a document of its own on the number the
// receipt was expected at, the receipt one past it. The print is reported
// failed and the cashier answers from the journal that it printed. The
// payment (and the cancel) names the receipt's own number when the
// register's last document is that receipt and names it, and no number at
// all when the register cannot tell (no storage data, or the cut after the
// failed close came after the receipt): never the shift opening's.
TEST_F(CancelShiftTest, AConfirmedReceiptNeverNamesTheShiftOpeningTheRegisterPutBeforeIt) {
  struct Case {
    const char* name;
    bool fn_link;
    bool cut;  // the register makes the cut after the failed close, a document of its own
    bool own;  // the receipt's own number is stored; else none
  };
  int n = 0;
  for (const Case& c : {Case{"the register names the receipt, its last document", true, false, true},
                        Case{"the register names the receipt, a cut after it", true, true, false},
                        Case{"the register names no receipt data", false, false, false},
                        Case{"no receipt data, a cut after it", false, true, false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    sim::Fptr10Device& d = StartComreg(c.fn_link);
    auto print_fails = [&] {
      d.Fail("openShift", 2, "Нет связи");
      if (!c.cut) d.Fail("beginNonfiscalDocument", 2, "Нет связи");
      d.check_closed_failures = 1;
    };

    const TPayViewRow pay = Store("O" + id, -100, "120.00");
    print_fails();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().CarryOut(pay));
    const int receipt_doc = ReceiptAfterShiftOpening(d);
    EXPECT_EQ(d.documents.back().kind, c.cut ? "nonfiscal" : "receipt");
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
    EXPECT_EQ(reconciler.Reconcile().Unconfirmed, 1);
    ASSERT_TRUE(reconciler.Resolve(pay.Id, pay.Receipt, true)) << reconciler.LastError();
    const std::string number = c.own ? std::to_string(receipt_doc) : "-1";
    EXPECT_EQ(Pays("SELECT server_status || '|' || kkm_receipt FROM payments WHERE id = 'O" + id + "'"),
              "-10|" + number);
    const std::string stored_doc = "SELECT json_extract(receipt_param, '$.kkm_info.doc_number') FROM payments_param "
                                   "WHERE id = 'O" + id + "'";
    EXPECT_EQ(DBTest::Rows(folder + "payments_param.db", stored_doc), std::vector<std::string>{number});

    // The return receipt of a cancel, the register's shift closed again;
    // the retry asks the cashier, who answers from the journal: printed.
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Connect());
    ASSERT_TRUE(fr.ZReport(0));
    fr.Disconnect();
    ASSERT_FALSE(d.shift_open);
    const TPayViewRow sale = Store("Q" + id, 10, "60.00");
    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    print_fails();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(sale));
    const int return_doc = ReceiptAfterShiftOpening(d);
    EXPECT_EQ(reconciler.Reconcile().Unconfirmed, 1);
    ui.boxes.clear();
    ui.answers = {kIdYes, kIdOk, kIdYes};
    EXPECT_TRUE(Actions().Cancel(sale)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
    // The question names the opening's number and the next: the journal
    // shows the return receipt under one of them.
    const auto asked = std::find_if(ui.boxes.begin(), ui.boxes.end(), [](const auto& b) {
      return b.text.find("Чек возврата напечатан?") != std::string::npos;
    });
    ASSERT_NE(asked, ui.boxes.end());
    EXPECT_NE(asked->text.find("документ № " + std::to_string(return_doc - 1) + " или " + std::to_string(return_doc)),
              std::string::npos)
        << asked->text;
    EXPECT_EQ(Pays("SELECT kkm_receipt FROM payments WHERE server_status = -105 AND initial_id = " +
                   std::to_string(*sale.RowId)),
              c.own ? std::to_string(return_doc) : "-1");
    EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'Q" + id + "'"), "105");
    EXPECT_EQ(Intents(), 0);

    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
  }
}

// The same in the queue run, on a register that names no receipt data.
// Its opening refused, the run's first receipt is printed with the
// register's own opening before it: when that receipt's print is in doubt
// the cashier's answer stores no number. Once a receipt has printed, the
// run finds the register's shift open before the next one, whose number is
// then certain: the answer about it stores that number.
TEST_F(CancelShiftTest, ARunNamesNoShiftOpeningForAReceiptTheCashierAnswers) {
  sim::Fptr10Device& d = StartComreg(false);
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  TPayReconciler reconciler(fr, cash.get(), folder);
  int rows = 0;
  int fail_after = 0;  // the close of the row after this many rows is reported failed
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    *c = TChangeChoice();
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  h.IncReceipt = [&] {
    if (++rows == fail_after) d.check_closed_failures = 1;
  };
  auto run = [&](const std::vector<std::string>& ids) {
    TPaymentQueue queue{desk.cashier};
    for (const std::string& id : ids) queue.Append(test::RunQueuePay(id, "120.00"));
    rows = 0;
    d.Fail("openShift", 2, "Нет связи");
    TPaymentRun r(queue, fr, cash.get(), h, desk.ctx);
    ASSERT_EQ(r.Execute(), TPaymentRun::TResult::Done);
  };

  // The first receipt in doubt.
  fail_after = 0;
  d.check_closed_failures = 1;
  run({"A1"});
  const int first = ReceiptAfterShiftOpening(d);
  ASSERT_EQ(reconciler.Reconcile().Unconfirmed, 1);
  ASSERT_TRUE(reconciler.Resolve("A1", "RA1", true)) << reconciler.LastError();
  EXPECT_EQ(Pays("SELECT server_status || '|' || kkm_receipt FROM payments WHERE id = 'A1'"), "-10|-1");
  EXPECT_NE(first, -1);

  // The second receipt in doubt, the first printed.
  ASSERT_TRUE(fr.Connect());
  ASSERT_TRUE(fr.ZReport(0));
  fr.Disconnect();
  ASSERT_FALSE(d.shift_open);
  fail_after = 1;
  run({"B1", "B2"});
  std::vector<int> receipts;
  for (const sim::Fptr10Document& doc : d.documents)
    if (doc.kind == "receipt") receipts.push_back(doc.number);
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(Pays("SELECT server_status || '|' || kkm_receipt FROM payments WHERE id = 'B1'"),
            "-10|" + std::to_string(receipts[1]));
  ASSERT_EQ(reconciler.Reconcile().Unconfirmed, 1);
  ASSERT_TRUE(reconciler.Resolve("B2", "RB2", true)) << reconciler.LastError();
  EXPECT_EQ(Pays("SELECT server_status || '|' || kkm_receipt FROM payments WHERE id = 'B2'"),
            "-10|" + std::to_string(receipts[2]));
  EXPECT_EQ(Intents(), 0);
}

// A payment's receipt the register could not confirm holds the shift's
// close, whatever the settings and the shift's age. A shift closed with it
// all the same (the close let through) keeps its books: the cashier's answer
// books the payment and its cash in the shift open then, or, with none
// open, keeps the receipt as printed for the next shift, holding back no
// register document meanwhile.
TEST_F(CancelShiftTest, AWaitingReceiptHoldsTheCloseAndIsBookedInTheShiftOpenWhenSettled) {
  sim::Fptr10Device& d = StartComreg(true);
  const TPayViewRow pay = Store("W1", -100, "120.00");
  d.check_closed_failures = 1;
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(pay));
  const int receipt_doc = ReceiptAfterShiftOpening(d);
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  ASSERT_EQ(reconciler.Reconcile().Unconfirmed, 1);

  struct Case {
    const char* name;
    int auto_z;
    bool past_day;
  };
  for (const Case& c : {Case{"the form takes the Z report", 0, false}, Case{"the form takes no Z report", 1, false},
                        Case{"past 24 hours", 0, true}, Case{"past 24 hours, no Z report", 1, true}}) {
    SCOPED_TRACE(c.name);
    WriteIniInteger(desk.files.TerminalIni, "Main", "AutoZReportKKM", c.auto_z);
    PastDay(c.past_day);
    ui.boxes.clear();
    EXPECT_FALSE(CloseShift(true));
    PastDay(false);
    EXPECT_TRUE(cash->ShiftOpened());
    EXPECT_TRUE(d.shift_open);
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_EQ(ui.boxes.back().text,
              "Чек платежа не завершен:\r\nООО Связь 9001 120.00 (чек не подтвержден регистратором)\r\nПроверьте "
              "ККМ или ответьте о чеке в окне \"Незавершённые платежи\" и закройте смену.\r\nЗакрытие смены "
              "невозможно!");
  }
  EXPECT_EQ(Pays("SELECT server_status || '|' || shift_id FROM payments WHERE id = 'W1'"),
            "-100|" + std::to_string(first_shift));

  // Closed all the same. The cashier's answer is kept, told as such: the
  // payment no longer waits for an answer, but for a shift.
  ASSERT_TRUE(cash->CloseShift(Money(), Money()));
  const std::vector<std::string> closed = CashBooks(first_shift);
  ui.boxes.clear();
  ASSERT_TRUE(reconciler.Resolve(pay.Id, pay.Receipt, true)) << reconciler.LastError();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Чек напечатан, смена закрыта: платеж будет проведен после открытия смены.");
  EXPECT_EQ(Pays("SELECT server_status FROM payments WHERE id = 'W1'"), "-100");
  EXPECT_EQ(Intents(), 1);
  {
    TReconcileController window(reconciler);
    window.Reload();
    ASSERT_EQ(window.Rows().size(), 1u);
    EXPECT_FALSE(window.Rows()[0].Unconfirmed);
    EXPECT_FALSE(window.CanAnswer(0));
    EXPECT_EQ(window.RowTexts(0)[5], "Чек напечатан, будет проведен после открытия смены");
    EXPECT_EQ(window.Heading(), "Чеки напечатаны, смена закрыта: 1\r\nПлатежи будут проведены после открытия смены.");
  }
  EXPECT_TRUE(RegisterDocumentAllowed(TFiscalPluginConnector::GetInstance(), cash.get(), folder, "", nullptr));
  EXPECT_EQ(CashBooks(first_shift), closed);

  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  const std::int32_t second = cash->ShiftID();
  ASSERT_NE(second, first_shift);
  EXPECT_EQ(reconciler.Reconcile().Finished, 1);
  EXPECT_EQ(Intents(), 0);
  EXPECT_EQ(Pays("SELECT server_status || '|' || shift_id || '|' || kkm_receipt FROM payments WHERE id = 'W1'"),
            "-10|" + std::to_string(second) + "|" + std::to_string(receipt_doc));
  EXPECT_EQ(DBTest::Rows(desk.files.CashDB, "SELECT amount, account, operation_type FROM cash WHERE shift_id = " +
                                                std::to_string(second)),
            std::vector<std::string>{"120|408|1"});
  EXPECT_EQ(cash->GetAccountCashInfo("408").EndCashSumm, Money::Parse("1120"));
  EXPECT_EQ(CashBooks(first_shift), closed);
}

// Unfinished payments of a shift that was closed all the same: one whose
// receipt waits for the cashier's answer, one answered printed while no
// shift was open (it waits for the next shift) and one left at -100 without
// a receipt. Months later the start's archive split runs: each stays where
// the desk's checks read it. The desk still names them, keeps their
// receipts, holds the next close for the unanswered one and settles each in
// the shift open then.
TEST_F(CancelShiftTest, UnfinishedPaymentsOfAnOldClosedShiftStayOutOfTheMonthlySplit) {
  sim::Fptr10Device& d = StartComreg(true);
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  for (const char* id : {"U1", "U2"}) {
    const TPayViewRow pay = Store(id, -100, std::string(id) == "U1" ? "120.00" : "70.00");
    d.check_closed_failures = 1;
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().CarryOut(pay));
  }
  const TPayViewRow left = Store("L1", -100, "40.00");
  ASSERT_EQ(reconciler.Reconcile().Unconfirmed, 2);
  ASSERT_TRUE(cash->CloseShift(Money(), Money()));
  ASSERT_TRUE(reconciler.Resolve("U2", "RU2", true)) << reconciler.LastError();
  ASSERT_EQ(Intents(), 2);

  // The shift is three months old at the next start.
  int year = 0, month = 0;
  DecodeYearMonth(IncMonth(NowDateTime(), -3), year, month);
  char old[32];
  std::snprintf(old, sizeof old, "%04d-%02d-10 12:00:00", year, month);
  DBTest::Exec(desk.files.CashDB,
               "UPDATE shifts SET date_open = '" + std::string(old) + "' WHERE id = " + std::to_string(first_shift));
  ASSERT_EQ(GlobalVars().DatabasePath, folder);
  ASSERT_TRUE(CheckAndSplitDB());
  ASSERT_NE(DBSplitManager, nullptr);
  DBSplitManager->WaitFor();
  DBSplitManager.reset();

  EXPECT_EQ(Pays("SELECT group_concat(id || '|' || server_status || '|' || shift_id, ',') FROM "
                 "(SELECT * FROM payments ORDER BY id)"),
            "L1|-100|" + std::to_string(first_shift) + ",U1|-100|" + std::to_string(first_shift) + ",U2|-100|" +
                std::to_string(first_shift));
  EXPECT_EQ(reconciler.Reconcile().Unconfirmed, 1);
  EXPECT_EQ(Intents(), 2);
  {
    TReconcileController window(reconciler);
    window.Reload();
    std::vector<std::string> rows;
    for (std::size_t r = 0; r < window.Rows().size(); ++r)
      rows.push_back(window.Rows()[r].Id + "|" + window.RowTexts(r)[5]);
    EXPECT_EQ(rows, (std::vector<std::string>{"U1|Чек не подтверждён",
                                              "U2|Чек напечатан, будет проведен после открытия смены",
                                              "L1|Чек не напечатан"}));
  }

  // The next shift: the printed one is booked there, the close is held for
  // the unanswered one, which the cashier's answer books there too, and the
  // one left without a receipt is carried out.
  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  const std::string second = std::to_string(cash->ShiftID());
  EXPECT_EQ(reconciler.Reconcile().Finished, 1);
  ui.boxes.clear();
  EXPECT_FALSE(CloseShift(true));
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_NE(ui.boxes.back().text.find("ООО Связь 9001 120.00 (чек не подтвержден регистратором)"), std::string::npos)
      << ui.boxes.back().text;
  ASSERT_TRUE(reconciler.Resolve("U1", "RU1", true)) << reconciler.LastError();
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().CarryOut(left)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(Intents(), 0);
  for (const char* id : {"U1", "U2", "L1"})
    EXPECT_EQ(Pays(std::string("SELECT server_status || '|' || shift_id FROM payments WHERE id = '") + id + "'"),
              "-10|" + second)
        << id;
  EXPECT_EQ(DBTest::Rows(desk.files.CashDB, "SELECT SUM(amount) FROM cash WHERE shift_id = " + second),
            std::vector<std::string>{"230"});
}

// A receipt printed in a shift that closed, the register's shift with it,
// before the cashier's answer is booked in the next shift: the cashier is
// told, its rows are marked, and the difference with the register it makes
// is never offered as a receipt; another difference beside it is, with the
// warning.
TEST_F(CancelShiftTest, AReceiptOfAClosedShiftIsToldAndItsDifferenceIsNotRemovedWithAReceipt) {
  sim::Fptr10Device& d = StartComreg(true);
  const TPayViewRow pay = Store("L1", -100, "120.00");
  d.check_closed_failures = 1;
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(pay));
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  ASSERT_EQ(reconciler.Reconcile().Unconfirmed, 1);
  // Both shifts closed past the waiting receipt: the register's, then the books'.
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  ASSERT_TRUE(fr.Connect());
  ASSERT_TRUE(fr.ZReport(0));
  fr.Disconnect();
  ASSERT_FALSE(d.shift_open);
  ASSERT_TRUE(cash->CloseShift(Money(), Money()));
  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  const std::string second = std::to_string(cash->ShiftID());

  ui.boxes.clear();
  ASSERT_TRUE(reconciler.Resolve(pay.Id, pay.Receipt, true)) << reconciler.LastError();
  EXPECT_EQ(Pays("SELECT server_status || '|' || shift_id FROM payments WHERE id = 'L1'"), "-10|" + second);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, "Чек из закрытой смены");
  EXPECT_EQ(ui.boxes[0].text, "Чек платежа напечатан в закрытой смене [" + std::to_string(first_shift) +
                                  "], платеж учтен в текущей смене [" + second +
                                  "]: 9001 на сумму 120.00\r\nРазница между БД и ККМ на эту сумму ожидаема: не "
                                  "убирайте её чеком (\"Убрать разницу в текущей смене\").");
  EXPECT_EQ(DBTest::Rows(folder + "payments_param.db",
                         "SELECT json_extract(receipt_param, '$.kkm_info.printed_in_shift') FROM payments_param "
                         "WHERE id = 'L1'"),
            std::vector<std::string>{std::to_string(first_shift)});

  // "Убрать разницу в текущей смене" against the register's short X report.
  json small_x;
  TRegisterActions::Hooks hooks;
  hooks.Cash = cash.get();
  hooks.SmallXReport = [&small_x]() -> const json& { return small_x; };
  hooks.ShiftFigures = [&] {
    TShiftInputs in;
    in.ShiftOpen = true;
    const TCashInfo total = cash->TotalCashInfo(), a406 = cash->ExtractCashInfo("406");
    in.Total = {total.Amount, total.StartCashSumm, total.EndCashSumm};
    in.A406 = {a406.Amount, a406.StartCashSumm, a406.EndCashSumm};
    in.SmallXReport = small_x;
    in.FRIndex = 5;
    return ComputeShiftFigures(in);
  };
  struct Case {
    const char* name;
    double register_total;  // the register's takings in its shift
    int answer;             // the cashier's, were a receipt offered
    const char* box;        // the start of the one box shown
  };
  for (const Case& c : {Case{"the difference is the late receipt's", 0, kIdYes,
                             "Разница между БД и ККМ (120.00 руб.) - это чеки, напечатанные "
                             "в закрытой смене и учтенные в текущей.\r\nОна ожидаема и "
                             "чеком не убирается."},
                        Case{"another difference beside it", -30, kIdNo,
                             "В текущей смене учтены чеки, напечатанные в закрытой смене, на "
                             "сумму 120.00 руб.: если та смена ККМ закрыта, разница на эту сумму "
                             "ожидаема и чеком не убирается.\r\n\r\nЗарегистрировать в ККМ "
                             "чек ПРИХОД на сумму 150.00 руб."}}) {
    SCOPED_TRACE(c.name);
    small_x = {{"cash_in_kkm", 0}, {"total_shift_amount", c.register_total}};
    const std::size_t documents = d.documents.size();
    ui.boxes.clear();
    ui.answers = {c.answer};
    EXPECT_FALSE(TRegisterActions(fr, desk.ctx, hooks).RemoveDifference());
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text.substr(0, std::string(c.box).size()), c.box);
    EXPECT_EQ(d.documents.size(), documents);
  }
}

// Where the payment's parameters are after the archive split: moved with
// the payment, or left in the working file by a split stopped (or failed)
// between its payments and its parameters, or nowhere at all.
enum class ParamsLeft { InArchive, InWorkingNoArchiveFile, InWorkingBesideAnArchiveWithout, Nowhere };

// The server cancelled a payment of a closed month, the return receipt did
// not print, and at the next start the archive split moved the payment (with
// its shift) into its month's archive. The close is held with the payment
// named as it is read from the archive; the retry records the cancel: the
// payment's own row at 105 where it lives, the cancellation row and its
// parameters in the working files, the cash out of the shift open now. Then
// the shift closes.
class CancelSplitTest : public CancelShiftTest {
 public:
  void Run(ParamsLeft Left) {
    StartMockreg();
    TPayViewRow row = Store("A1", 10, "60.00");
    const std::string params_before =
        DBTest::Rows(folder + "payments_param.db", "SELECT acc_param, receipt_param FROM payments_param").front();
    ASSERT_TRUE(CloseShift());
    int year = 0, month = 0;
    DecodeYearMonth(IncMonth(NowDateTime(), -3), year, month);
    char old[32];
    std::snprintf(old, sizeof old, "%04d-%02d-10 12:00:00", year, month);
    DBTest::Exec(desk.files.CashDB,
                 "UPDATE shifts SET date_open = '" + std::string(old) + "' WHERE id = " + std::to_string(first_shift));
    ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
    const std::int32_t second = cash->ShiftID();

    point.SetCancelReplies({sim::PointServer::CancelReply::Cancel});
    const std::int64_t receipts = Receipts();
    Unplug(true);
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().Cancel(row));
    Unplug(false);
    ASSERT_EQ(point.CancelRequests().size(), 1u);
    ASSERT_EQ(Intents(), 1);

    // The next start's split.
    ASSERT_EQ(GlobalVars().DatabasePath, folder);
    ASSERT_TRUE(CheckAndSplitDB());
    ASSERT_NE(DBSplitManager, nullptr);
    DBSplitManager->WaitFor();
    DBSplitManager.reset();
    const std::string suffix = MonthSuffix(IncMonth(NowDateTime(), -3));
    const std::string archive = folder + "Backup/" + suffix + "/payments" + suffix + ".db";
    const std::string archive_params = folder + "Backup/" + suffix + "/payments_param" + suffix + ".db";
    ASSERT_EQ(DBTest::Count(archive, "SELECT COUNT(*) FROM payments WHERE id = 'A1'"), 1);
    ASSERT_EQ(Pays("SELECT COUNT(*) FROM payments WHERE id = 'A1'"), "0");
    ASSERT_EQ(DBTest::Count(archive_params, "SELECT COUNT(*) FROM payments_param WHERE id = 'A1'"), 1);
    const std::string archived_rowid = DBTest::Rows(archive, "SELECT rowid FROM payments WHERE id = 'A1'").front();
    // What the split left.
    if (Left != ParamsLeft::InArchive && Left != ParamsLeft::Nowhere)
      DBTest::Exec(folder + "payments_param.db", "INSERT INTO payments_param VALUES ('A1', 'RA1', '{}', '" +
                                                     DBTest::Rows(archive_params,
                                                                  "SELECT receipt_param FROM "
                                                                  "payments_param WHERE id = 'A1'")
                                                         .front() +
                                                     "')");
    if (Left == ParamsLeft::InWorkingNoArchiveFile) fs::remove(archive_params);
    if (Left == ParamsLeft::InWorkingBesideAnArchiveWithout || Left == ParamsLeft::Nowhere)
      DBTest::Exec(archive_params, "DELETE FROM payments_param WHERE id = 'A1'");

    ui.boxes.clear();
    EXPECT_FALSE(CloseShift());
    EXPECT_TRUE(cash->ShiftOpened());
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_EQ(ui.boxes.back().text,
              "Отмена платежа не завершена:\r\nООО Связь 9001 60.00 (чек возврата не напечатан)\r\nЗавершите "
              "отмену (\"Отменить платеж\") и закройте смену.\r\nЗакрытие смены невозможно!");
    {
      TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
      const std::vector<TUnfinishedPay> open = reconciler.OpenOperations();
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].Acc, "9001");
      EXPECT_EQ(open[0].ServiceName, "ООО Связь");
    }

    // The retry, from the row as the payments view reads it now.
    row.FromDB = archive;
    row.RowId = std::stoll(archived_rowid);
    ui.boxes.clear();
    ui.answers = {kIdYes};
    EXPECT_TRUE(Actions().Cancel(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
    EXPECT_EQ(point.CancelRequests().size(), 1u);
    EXPECT_EQ(Receipts(), receipts + 1);
    EXPECT_EQ(Intents(), 0);
    const std::string cancel_rowid = Pays("SELECT rowid FROM payments WHERE server_status = -105");
    const std::string cancel_id = Pays("SELECT id FROM payments WHERE server_status = -105");
    EXPECT_EQ(DBTest::Rows(archive, "SELECT server_status, cancel_id FROM payments WHERE id = 'A1'"),
              std::vector<std::string>{"105|" + cancel_rowid});
    EXPECT_EQ(Pays("SELECT shift_id || '|' || initial_id || '|' || amount_pl || '|' || receipt FROM payments "
                   "WHERE server_status = -105"),
              std::to_string(second) + "|" + archived_rowid + "|-60|RA1");
    // The parameters' copy, under the cancellation's id, beside it: from
    // wherever the payment's were found, empty when nowhere.
    const std::vector<std::string> copy =
        DBTest::Rows(folder + "payments_param.db",
                     "SELECT id, ifnull(acc_param, 'null'), ifnull(receipt_param, 'null') FROM payments_param "
                     "WHERE receipt = 'RA1' AND id <> 'A1'");
    if (Left == ParamsLeft::Nowhere)
      EXPECT_EQ(copy, std::vector<std::string>{cancel_id + "|null|null"});
    else
      EXPECT_EQ(copy, std::vector<std::string>{cancel_id + "|" + params_before});
    EXPECT_EQ(DBTest::Rows(desk.files.CashDB, "SELECT amount, account, operation_type FROM cash WHERE shift_id = " +
                                                  std::to_string(second)),
              std::vector<std::string>{"-60|408|3"});

    ui.boxes.clear();
    EXPECT_TRUE(CloseShift()) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
    EXPECT_FALSE(cash->ShiftOpened());
  }
};

TEST_F(CancelSplitTest, ACancelWhosePaymentWasArchivedMeanwhileIsRecordedAndLetsTheShiftClose) {
  Run(ParamsLeft::InArchive);
}

// The split stopped (or failed) between the payments and their parameters:
// the cancel takes them from the working file, or writes its copy empty
// when they are nowhere, and is recorded; nothing holds the close for ever.
TEST_F(CancelSplitTest, ACancelWhosePaymentsParametersStayedBehindIsRecorded) {
  Run(ParamsLeft::InWorkingNoArchiveFile);
}
TEST_F(CancelSplitTest, ACancelWhosePaymentsParametersStayedBesideAnArchiveWithoutThemIsRecorded) {
  Run(ParamsLeft::InWorkingBesideAnArchiveWithout);
}
TEST_F(CancelSplitTest, ACancelWhosePaymentsParametersAreNowhereIsRecordedWithAnEmptyCopy) { Run(ParamsLeft::Nowhere); }

}  // namespace
}  // namespace tp
