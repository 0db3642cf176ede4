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
#include "ui_core/register_guard.h"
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
  // The shift closed through the form, as the cashier closes it.
  bool CloseShift() {
    TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), small_x, nullptr, TZReportForm::Hooks(), desk.ctx);
    form.Show();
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

  ui.boxes.clear();
  EXPECT_TRUE(CloseShift());
  ASSERT_FALSE(ui.boxes.empty());
  const std::string warned = ui.boxes.front().text;
  EXPECT_NE(warned.find("Отмены платежей без окончательного ответа сервера:"), std::string::npos) << warned;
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

}  // namespace
}  // namespace tp
