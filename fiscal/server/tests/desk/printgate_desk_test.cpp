// The desk's queue run with the fiscal server plug-in and the fiscal server
// stand-in: what the cashier is told when the server is silent, and the kill
// series (the run killed at random moments, the start-up check after it).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "db_fixture.h"
#include "fiscalsrv/fiscal_desk.h"
#include "fiscalsrv/fiscal_server.h"
#include "foundation/cashier_global_var.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "key_fixture.h"
#include "kill/kill_child.h"
#include "operations/fiscal_lib_api.h"
#include "operations/ui_services.h"
#include "printersim/printer_sim.h"
#include "printgate_desk.h"
#include "printgate_passes.h"
#include "ui_core/cash_forms.h"
#include "ui_core/pay_actions.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_records.h"
#include "ui_core/payment_run.h"
#include "ui_core/register_actions.h"
#include "ui_core/shift_page.h"
#include "ui_core/zreport_form.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The desk works on the program's own folders and cashier values.
TDeskContext ProgramDesk() { return {GlobalVars(), CashierVars()}; }

struct Box {
  std::string text, caption;
  int kind = 0;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  bool Question() const { return (kind & 0xF) == kMbYesNo || (kind & 0xF) == kMbYesNoCancel; }
  bool Error() const { return (kind & 0xF0) == kMbIconError; }
};

// The wait window as the stand-in's thread may look at it while the desk
// waits: whether it shows and its text, and in one journal with the boxes,
// "show <text>", "hide" and "box <text>" in order.
class WaitRecorder : public IWaitForm {
 public:
  void SetText(const std::string& text, bool) override {
    std::lock_guard g(lock_);
    text_ = text;
  }
  void SetShowCancelButton(bool) override {}
  void Show() override {
    std::lock_guard g(lock_);
    shown_ = true;
    journal_.push_back("show " + text_);
  }
  void Hide() override {
    std::lock_guard g(lock_);
    shown_ = false;
    journal_.push_back("hide");
  }
  void Boxed(const std::string& text) {
    std::lock_guard g(lock_);
    journal_.push_back("box " + text);
  }
  // The text shown now; nothing while hidden.
  std::optional<std::string> Showing() const {
    std::lock_guard g(lock_);
    return shown_ ? std::optional<std::string>(text_) : std::nullopt;
  }
  std::vector<std::string> Journal() const {
    std::lock_guard g(lock_);
    return journal_;
  }

 private:
  mutable std::mutex lock_;
  bool shown_ = false;
  std::string text_;
  std::vector<std::string> journal_;
};

// Questions get yes_no, other boxes OK.
class BoxRecorder : public IUIServices {
 public:
  BoxRecorder() { SetUIServices(this); }
  ~BoxRecorder() override { SetUIServices(nullptr); }
  int Notify(const std::string& text, const std::string& caption, int kind) override {
    wait.Boxed(text);
    boxes.push_back({text, caption, kind});
    return boxes.back().Question() ? yes_no : kIdOk;
  }
  // The cashier's input, which may start another document, is never handled
  // while the desk waits for the server.
  void Pump() override { ++input_pumps; }
  void PumpWithoutInput() override {}
  IWaitForm* WaitForm() override { return &wait; }
  int input_pumps = 0;
  std::vector<Box> boxes;
  int yes_no = kIdYes;
  WaitRecorder wait;
};

std::vector<std::vector<std::string>> Table(const std::string& file, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  TSQLiteDB db(file);
  if (!db.Select(sql)) return rows;
  for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
    std::vector<std::string> row;
    for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).AsString());
    rows.push_back(std::move(row));
  }
  return rows;
}

class PrintgateDesk : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    ResetCashierVars();
    CashierVars().PersonID = 3;
    ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "600", 1);
    ::setenv("TILLPOST_HOST_PROGRAM", (GlobalVars().AppPath + "Tillpost").c_str(), 1);
    WriteKeyFile(GlobalVars().ConfigPath + "Keys.ini", kMoneyPieces, kSeedPieces);
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash.reset();
    ResetCashierVars();
    ::unsetenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS");
    DBTest::TearDown();
  }
  // A session on the server with its shift open, boxes shown as the main
  // window shows them.
  void StartSession(const sim::FiscalServer& server) {
    ASSERT_TRUE(LayOutPrintgateDesk(server.MainPort(), server.NotifyPort()));
    cash = StartPrintgateSession();
    ASSERT_TRUE(cash);
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
    TFiscalPluginConnector::GetInstance().SetInteractive(true);  // as the main window sets it
  }
  std::unique_ptr<TCashProcessor> cash;
};

TEST_F(PrintgateDesk, SilentServerNamesTheWaitingReceiptsAndPaymentsCarryTheirNumbers) {
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk silent(server, -1ms);  // takes receipts, never announces them processed
  ASSERT_TRUE(LayOutPrintgateDesk(server.MainPort(), server.NotifyPort()));
  cash = StartPrintgateSession();
  ASSERT_TRUE(cash);
  ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
  BoxRecorder ui;
  TPaymentQueue queue{CashierVars()};
  queue.Append(RunQueuePay("A1", "100.50"));
  queue.Append(RunQueuePay("A2", "20.00"));
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    c->PayMean = 1;
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), h, ProgramDesk());
  ASSERT_EQ(run.Execute(), TPaymentRun::TResult::Done);
  // Each payment carries the number the plug-in gave its receipt.
  EXPECT_EQ(Table(GlobalVars().PaymentsDB, "SELECT id, server_status, kkm_receipt FROM payments ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"A1", "-10", "1"}, {"A2", "-10", "2"}}));
  const auto numbers = Table(GlobalVars().DatabasePath + "Printgate.db",
                             "SELECT doc_number, amount, operation FROM doc_counter ORDER BY doc_number");
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(std::stod(numbers[0][1]), 100.5);
  EXPECT_EQ(numbers[1][2], "1");
  // The cashier is told which receipts wait for the server.
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, "Внимание");
  EXPECT_EQ(ui.boxes[0].text.rfind("Фискальный сервер не ответил вовремя.\r\nЧеки № 1, 2 ожидают", 0), 0u)
      << ui.boxes[0].text;
  // Both reached the server, each once.
  ASSERT_TRUE(silent.WaitReceipts(2, 10s));
  int passes = 0;
  ASSERT_TRUE(SendPassesRan(
      GlobalVars().DatabasePath + "Printgate.db", [&] { return server.Requests(); }, passes));
  EXPECT_EQ(silent.Receipts().size(), 2u + kPassReceipts);
  EXPECT_EQ(server.Violations(), std::vector<std::string>());
  TFiscalPluginConnector::DestroyInstance();
}

// The fiscal server keeps the shift: the X and Z reports, the cash
// documents and the shift close each tell the cashier so in one box, none
// makes a document, and the books store the register's figures as the
// server's shift holds them (the desk's own, account "406" left out).
TEST_F(PrintgateDesk, TheCashierIsToldTheServerKeepsTheShiftAndItsFiguresAreStored) {
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk desk(server, 50ms);
  ASSERT_TRUE(LayOutPrintgateDesk(server.MainPort(), server.NotifyPort()));
  ASSERT_TRUE(TSQLiteDB(GlobalVars().CashDB)
                  .ExecSQL("INSERT INTO encash_type VALUES (1, 'Внесение', 0), (2, 'Инкассация', 1);"));
  cash = StartPrintgateSession();
  ASSERT_TRUE(cash);
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  BoxRecorder ui;
  nlohmann::json small_x = nlohmann::json::object();
  ASSERT_GT(OpenShiftSteps(ProgramDesk(), *cash, &small_x, true, {}), -1);
  ASSERT_TRUE(cash->ShiftOpened());
  const std::string shift = cash->ShiftIDStr();
  ASSERT_TRUE(ui.boxes.empty());
  auto only_box = [&](const char* what, const std::string& start) {
    SCOPED_TRACE(what);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].caption, "Фискальный сервер");
    EXPECT_EQ(ui.boxes[0].text.rfind(start, 0), 0u) << ui.boxes[0].text;
    ui.boxes.clear();
  };

  // A payment of 100.50 in cash, its receipt with the server.
  TPaymentQueue queue{CashierVars()};
  queue.Append(RunQueuePay("A1", "100.50"));
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    c->PayMean = 1;
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  ASSERT_EQ(TPaymentRun(queue, fr, cash.get(), h, ProgramDesk()).Execute(), TPaymentRun::TResult::Done);
  ASSERT_TRUE(desk.WaitReceipts(1, 10s));
  ui.boxes.clear();

  TRegisterActions::Hooks rh;
  int cash_summs = 0;
  rh.UpdateCashSumm = [&] { ++cash_summs; };
  rh.Cash = cash.get();
  TRegisterActions actions(fr, ProgramDesk(), rh);
  actions.XReport();
  only_box("X report", "Смену и отчёты ведёт фискальный сервер.\r\nX-отчёт на этой кассе не печатается");
  EXPECT_FALSE(actions.ZReport());  // no question: nothing to confirm
  only_box("Z report", "Смену и отчёты ведёт фискальный сервер.\r\nZ-отчёт на этой кассе не снимается");
  EXPECT_EQ(cash_summs, 1);

  // Cash-in of 500.00 on account 408: recorded, and the cashier told.
  TEncasForm form(ProgramDesk());
  TCashActionHooks ch;
  ch.ShowForm = [](TEncasForm& f) {
    const auto& accounts = f.Accounts();
    for (std::size_t i = 0; i < accounts.size(); ++i)
      if (accounts[i] == "408") f.SelectAccount(static_cast<int>(i));
    f.SetAmountText("500");
    f.Confirm();
    return true;
  };
  const bool recorded = RunCashAction(ProgramDesk(), TCashAction::IncomMoney, form, *cash, fr, &small_x, ch);
  for (const Box& b : ui.boxes)
    if (!recorded) ADD_FAILURE() << b.caption << ": " << b.text;
  ASSERT_TRUE(recorded);
  only_box("cash-in", "Внесение 500.00 руб. записано в кассе.\r\nСмену и отчёты ведёт фискальный сервер.");

  // The close: the books' shift closes, the cashier is told what the server does.
  TZReportForm close(*cash, fr, small_x, nullptr, {}, ProgramDesk());
  close.Show();
  EXPECT_FALSE(close.HeaderRed());
  ASSERT_TRUE(close.CloseShift());
  only_box("close", "Смену и отчёты ведёт фискальный сервер.\r\nZ-отчёт на этой кассе не снимается");

  // Nothing but the payment's receipt reached the server.
  int passes = 0;
  ASSERT_TRUE(SendPassesRan(
      GlobalVars().DatabasePath + "Printgate.db", [&] { return server.Requests(); }, passes));
  EXPECT_EQ(desk.Receipts().size(), 1u + kPassReceipts);
  EXPECT_EQ(server.Violations(), std::vector<std::string>());
  // The register's figures as the server's shift holds them, never 0.
  EXPECT_EQ(Table(GlobalVars().CashDB, "SELECT CAST(closed AS INTEGER), CAST(amount_kkm AS REAL), CAST(cash_summ_end_kkm AS REAL) "
                                       "FROM shifts WHERE id = " + shift),
            (std::vector<std::vector<std::string>>{{"1", "100.5", "600.5"}}));
  EXPECT_EQ(Table(GlobalVars().PaymentsDB, "SELECT kkm_receipt FROM payments"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  TFiscalPluginConnector::DestroyInstance();
}

// --- the books after a series ------------------------------------------------------

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::vector<std::vector<std::string>> QueryFile(const std::string& file, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  try {
    TSQLiteDB d(file);
    if (!d.Select(sql)) return rows;
    for (TGQuery& q = d.Query(); !q.Eof(); q.Next()) {
      std::vector<std::string> row;
      for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).AsString());
      rows.push_back(std::move(row));
    }
  } catch (const std::exception&) {
  }
  return rows;
}

// The fiscal server's record, Printgate.db and the desk's books in `folder`
// agree: every stored receipt reached the server once, none is extra, each
// number belongs to one finished payment of its amount, and the cash
// registered is the payments finished.
void CheckPrintgateBooks(const sim::FiscalServer& server, const sim::FiscalDesk& desk, const std::string& folder) {
  auto query = [&](const std::string& db, const std::string& sql) { return QueryFile(folder + db, sql); };
  EXPECT_EQ(server.Violations(), std::vector<std::string>());
  std::set<std::string> fiscalised;
  for (const auto& r : desk.Receipts()) EXPECT_TRUE(fiscalised.insert(r.value("point_work_id", "")).second);
  std::set<std::string> stored;
  for (const auto& r : query("Printgate.db", "SELECT id, status FROM receipts")) {
    stored.insert(r[0]);
    EXPECT_TRUE(r[1] == "1" || r[1] == "2" || r[1] == "3" || r[1] == "4") << r[0] << " at " << r[1];
    EXPECT_TRUE(fiscalised.count(r[0])) << "receipt " << r[0] << " never reached the server";
  }
  EXPECT_EQ(stored, fiscalised);
  std::map<std::string, std::pair<std::string, double>> numbers;  // number -> id, amount
  for (const auto& r : query("Printgate.db", "SELECT doc_number, id, amount FROM doc_counter")) {
    numbers[r[0]] = {r[1], std::stod(r[2])};
    EXPECT_TRUE(stored.count(r[1])) << "number " << r[0] << " without its receipt";
  }
  EXPECT_EQ(numbers.size(), stored.size());
  std::set<std::string> used;
  double booked = 0;
  for (const auto& p : query("payments.db", "SELECT id, kkm_receipt, amount_pl FROM payments WHERE server_status = -10")) {
    booked += std::stod(p[2]);
    EXPECT_TRUE(used.insert(p[1]).second) << "two payments on receipt " << p[1];
    const auto n = numbers.find(p[1]);
    if (n == numbers.end()) {
      ADD_FAILURE() << "payment " << p[0] << " at -10 on receipt " << p[1] << " the server never received";
      continue;
    }
    EXPECT_NEAR(n->second.second, std::stod(p[2]), 0.005) << "payment " << p[0];
  }
  EXPECT_EQ(used.size(), numbers.size()) << "a receipt whose payment is not finished";
  double cash = 0;
  for (const auto& c : query("cash.db", "SELECT amount FROM cash")) cash += std::stod(c[0]);
  EXPECT_NEAR(cash, booked, 0.005) << "cash registered against payments finished";
}

// The server refuses ("Технические работы") the receipt of a booked
// payment: the cashier is told once with the reason, the shift's close names
// the receipts the server has not taken, with the form's Z report or without
// it ("AutoZReportKKM"), and once the server works again the receipt reaches
// it, exactly once.
void CloseWithARefusedReceipt(std::unique_ptr<TCashProcessor>& cash, bool auto_z) {
  WriteIniInteger(GlobalVars().TerminalIni, "Main", "AutoZReportKKM", auto_z ? 1 : 0);
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk desk(server, 50ms);  // a repeat within 180 s is a violation
  desk.SetRefusal("Технические работы");
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "1000", 1);
  ASSERT_TRUE(LayOutPrintgateDesk(server.MainPort(), server.NotifyPort()));
  cash = StartPrintgateSession();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  ASSERT_TRUE(cash);
  ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  fr.SetInteractive(true);  // as the main window sets it
  BoxRecorder ui;
  TPaymentQueue queue{CashierVars()};
  queue.Append(RunQueuePay("A1", "100.50"));
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    c->PayMean = 1;
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  ASSERT_EQ(TPaymentRun(queue, fr, cash.get(), h, ProgramDesk()).Execute(), TPaymentRun::TResult::Done);
  EXPECT_EQ(Table(GlobalVars().PaymentsDB, "SELECT id, server_status, kkm_receipt FROM payments"),
            (std::vector<std::vector<std::string>>{{"A1", "-10", "1"}}));
  // Refused with its packet, then alone: the plug-in has recorded both.
  const std::string queue_db = GlobalVars().DatabasePath + "Printgate.db";
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto rows = QueryFile(queue_db, "SELECT IFNULL(MAX(count), 0) FROM refusals");
        return !rows.empty() && std::stoi(rows[0][0]) >= 2;
      },
      20s));

  // A cancel asked of the point server without its answer: it goes into
  // the next shift once the shift closes.
  ASSERT_TRUE(TPaymentRecords(GlobalVars().DatabasePath)
                  .MarkCancelAsked("X9", "RX9", TPayIntent{}, 1, TCancelRecord::FromJson(nlohmann::json::object()),
                                   nlohmann::json::object()));

  nlohmann::json small_x = nlohmann::json::object();
  TZReportForm close(*cash, fr, small_x, nullptr, {}, ProgramDesk());
  close.Show();
  ASSERT_TRUE(close.CloseShift());
  const std::string refusal =
      "Фискальный сервер отказал в регистрации чека № 1 на сумму 100.50 руб. [Технические работы]\r\n"
      "Чек сохранён и будет отправлен повторно";
  const std::string unsent =
      "Фискальный сервер ещё не принял чеков: 1 [Технические работы]\r\n"
      "Чеки сохранены и будут отправлены повторно автоматически";
  auto boxes_with = [&](const std::string& text) {
    int n = 0;
    for (const Box& b : ui.boxes) n += b.text.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(boxes_with(refusal), 1);
  EXPECT_EQ(boxes_with(unsent), 1);
  EXPECT_EQ(boxes_with("Z-отчёт на этой кассе не снимается"), auto_z ? 0 : 1);
  EXPECT_FALSE(cash->ShiftOpened());
  EXPECT_TRUE(desk.Receipts().empty());

  // The server works again: the receipt goes on its own, once.
  desk.SetRefusal(std::nullopt);
  ASSERT_TRUE(desk.WaitReceipts(1, 30s));
  int passes = 0;
  ASSERT_TRUE(SendPassesRan(
      GlobalVars().DatabasePath + "Printgate.db", [&] { return server.Requests(); }, passes));
  ASSERT_EQ(desk.Receipts().size(), 1u + kPassReceipts);
  EXPECT_DOUBLE_EQ(desk.Sales(), 100.5);
  EXPECT_EQ(server.Violations(), std::vector<std::string>());
  EXPECT_EQ(boxes_with(refusal), 1);
  TFiscalPluginConnector::DestroyInstance();
}

TEST_F(PrintgateDesk, ShiftCloseNamesTheReceiptsTheServerHasNotTakenAndTheyGoLater) {
  CloseWithARefusedReceipt(cash, false);
}

TEST_F(PrintgateDesk, ShiftCloseWithoutTheFormsZReportNamesThemToo) { CloseWithARefusedReceipt(cash, true); }

// --- a cancel and the close while the server is silent ----------------------------

// A cash payment of 60.00 the network's server took (register receipt 5),
// with 100.00 in the till, as the payments grid reads it.
TPayViewRow ServerTakenPayment(TCashProcessor& cash) {
  EXPECT_TRUE(cash.RegisterOperation("408", Money::Parse("100.00"), 1, 1));
  const json receipt = {{"check_param", {{"type", 1}, {"means_of_payment", 1}}},
                        {"service_full_name", "ООО Связь"},
                        {"add_pay", json::array({{{"name", "Оплата услуг"}, {"price", 60.0}}})}};
  EXPECT_TRUE(TSQLiteDB(GlobalVars().PaymentsDB)
                  .ExecSQL("INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, "
                           "server_id, person_id, server_status, account, price, payment_mean, kkm_receipt) VALUES "
                           "('P1', 'RP1', 101, '9001', '2026-01-02 10:00:00', 60, 60, ?, 7001, 3, 10, '408', 60, 1, 5);",
                           {cash.ShiftID()}));
  EXPECT_TRUE(TSQLiteDB(GlobalVars().PaymentsParamDB)
                  .ExecSQL("INSERT INTO payments_param VALUES ('P1', 'RP1', '', ?);", {receipt.dump()}));
  TPayViewRow r;
  r.Id = "P1";
  r.Receipt = "RP1";
  r.ServiceId = 101;
  r.Name = "Связь";
  r.Acc = "9001";
  r.Account = "408";
  r.AmountPl = Money::Parse("60.00");
  r.ServerId = 7001;
  r.ServerStatus = 10;
  r.KkmReceipt = 5;
  r.ReceiptParam = receipt.dump();
  return r;
}

// The payment actions with a network server that cancels every payment;
// the register's X report is read afterwards, as the main window does.
TPayActions CancelActions(TCashProcessor& cash) {
  TPayActions::Hooks h;
  h.CheckPermission = [](const std::string&) { return true; };
  h.UpdateSmallKKMXReport = [] {
    json small_x;
    UpdateSmallKKMXReport(&small_x);
  };
  h.OnlineRequest = [](const json&) { return json{{"error", 0}, {"server_status", 105}, {"server_id", 9001}}; };
  return TPayActions(TFiscalPluginConnector::GetInstance(), &cash, nullptr, TPayActions::Settings(), std::move(h),
                     ProgramDesk());
}

std::vector<Box> Told(const std::vector<Box>& boxes) {
  std::vector<Box> told;
  for (const Box& b : boxes)
    if (!(b.Question() && b.caption == "Отмена платежа")) told.push_back(b);
  return told;
}

// The server takes the cancel's return receipt and does not answer in time:
// the cashier is told the receipt waits, as a run's receipts are told, and
// the cancel is booked on the receipt's number.
TEST_F(PrintgateDesk, SilentServerNamesTheCancelsWaitingReturnReceipt) {
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk silent(server, -1ms);  // takes receipts, never announces them processed
  StartSession(server);
  const TPayViewRow row = ServerTakenPayment(*cash);
  BoxRecorder ui;
  EXPECT_TRUE(CancelActions(*cash).Cancel(row));
  const std::vector<Box> told = Told(ui.boxes);
  ASSERT_EQ(told.size(), 1u) << (told.empty() ? "" : told[0].text);
  EXPECT_EQ(told[0].caption, "Внимание");
  EXPECT_EQ(told[0].text,
            "Фискальный сервер не ответил вовремя.\r\nЧек возврата № 1 ожидает фискализации и будет напечатан после "
            "ответа сервера");
  EXPECT_EQ(Table(GlobalVars().PaymentsDB, "SELECT server_status, kkm_receipt, amount_pl FROM payments ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"105", "5", "60"}, {"-105", "1", "-60"}}));
  // The return receipt reached the server once.
  ASSERT_TRUE(silent.WaitReceipts(1, 10s));
  int passes = 0;
  ASSERT_TRUE(SendPassesRan(
      GlobalVars().DatabasePath + "Printgate.db", [&] { return server.Requests(); }, passes));
  ASSERT_EQ(silent.Receipts().size(), 1u + kPassReceipts);
  EXPECT_DOUBLE_EQ(silent.Returns(), 60.0);
  EXPECT_EQ(server.Violations(), std::vector<std::string>());
  TFiscalPluginConnector::DestroyInstance();
}

// --- what the desk shows while it waits for the server --------------------------

// The wait window as it is when the desk's first request of a type reaches
// the server, watched on a thread of its own while the desk waits.
class TWindowWhenSent {
 public:
  TWindowWhenSent(const sim::FiscalServer& server, const WaitRecorder& wait, std::string type)
      : watch_([&server, &wait, type = std::move(type), this] {
          if (WaitUntil(
                  [&] {
                    for (const json& r : server.Requests())
                      if (r.value("type", "") == type) return true;
                    return false;
                  },
                  30s))
            showing_ = wait.Showing();
        }) {}
  ~TWindowWhenSent() {
    if (watch_.joinable()) watch_.join();
  }
  std::optional<std::string> Get() {
    if (watch_.joinable()) watch_.join();
    return showing_;
  }

 private:
  std::optional<std::string> showing_;
  std::thread watch_;
};

// The journal's showing of the text, checked to be hidden next (nothing comes
// under the window); the journal's end when it never showed.
std::vector<std::string>::const_iterator ShownThenHidden(const std::vector<std::string>& journal,
                                                         const std::string& text) {
  const auto shown = std::find(journal.begin(), journal.end(), "show " + text);
  if (shown == journal.end()) return shown;
  EXPECT_TRUE(shown + 1 != journal.end() && shown[1] == "hide") << text;
  return shown;
}

// What waits for the fiscal server: a run's receipt, or a cancel's return receipt.
enum class Waiting { RunReceipt, ReturnReceipt };

struct WaitCase {
  Waiting what;
  const char* refusal;  // the box for it when the server refuses it
  const char* wait;     // the wait window's text meanwhile
};

std::ostream& operator<<(std::ostream& os, const WaitCase& c) {
  return os << (c.what == Waiting::RunReceipt ? "run" : "cancel");
}

const WaitCase kWaitCases[] = {
    {Waiting::RunReceipt,
     "Фискальный сервер отказал в регистрации чека № 1 на сумму 100.50 руб. [Смена не открыта]\r\n"
     "Чек сохранён и будет отправлен повторно",
     "Чеки регистрируются\r\nна фискальном сервере"},
    {Waiting::ReturnReceipt,
     "Фискальный сервер отказал в регистрации чека № 1 на сумму 60.00 руб. [Смена не открыта]\r\n"
     "Чек сохранён и будет отправлен повторно",
     "Чек возврата регистрируется\r\nна фискальном сервере"},
};

class PrintgateDeskWaits : public PrintgateDesk, public ::testing::WithParamInterface<WaitCase> {
 protected:
  // A cash payment of 100.50 through the queue, or the cancel of a cash
  // payment of 60.00 the network's server took.
  void Operate() {
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    if (GetParam().what == Waiting::ReturnReceipt) {
      EXPECT_TRUE(CancelActions(*cash).Cancel(ServerTakenPayment(*cash)));
      return;
    }
    TPaymentQueue queue{CashierVars()};
    queue.Append(RunQueuePay("A1", "100.50"));
    TPaymentRun::Hooks h;
    h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
      c->PayMean = 1;
      return true;
    };
    h.Wait = [](std::chrono::milliseconds) {};
    EXPECT_EQ(TPaymentRun(queue, fr, cash.get(), h, ProgramDesk()).Execute(), TPaymentRun::TResult::Done);
  }
};

// The server refuses receipts ("Смена не открыта") and answers everything
// else. The desk stops waiting once the server has refused the receipt: the
// cashier has one box for it, naming the refusal, within seconds of it (the
// plug-in's wait is the whole minute), and none saying the server did not
// answer.
TEST_P(PrintgateDeskWaits, ARefusedReceiptIsToldOnceWithinSecondsOfTheRefusal) {
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> refused;
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk desk(server, 50ms);
  desk.SetReceiptRefusal("Смена не открыта");
  server.SetHandler([&](const json& r) {
    json answer = desk.Handle(r);
    const std::string type = r.value("type", "");
    if ((type == "print_receipt" || type == "print_receipts_packet") && answer.value("rc", 0) != 1) {
      std::lock_guard g(lock);
      refused.push_back(std::chrono::steady_clock::now());
    }
    return answer;
  });
  ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "60000", 1);
  StartSession(server);
  BoxRecorder ui;
  const auto began = std::chrono::steady_clock::now();
  Operate();
  const std::vector<Box> told = Told(ui.boxes);
  const auto box = std::find_if(told.begin(), told.end(),
                                [](const Box& b) { return b.text.rfind(GetParam().refusal, 0) == 0; });
  ASSERT_NE(box, told.end());
  {
    // Refused with its packet, then alone: the second refusal is the one told.
    std::lock_guard g(lock);
    ASSERT_GE(refused.size(), 2u);
    const auto ms = [](auto d) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("%s: refused alone %lld ms after the start, told %lld ms after that refusal\n",
                GetParam().what == Waiting::RunReceipt ? "run" : "cancel", ms(refused[1] - began),
                ms(box->at - refused[1]));
    EXPECT_LT(box->at - refused[1], 20s);
  }
  for (const Box& b : told) EXPECT_EQ(b.text.find("не ответил вовремя"), std::string::npos) << b.text;
  EXPECT_EQ(told.size(), 1u);
  TFiscalPluginConnector::DestroyInstance();
}

// The server takes the request and never answers: the wait window shows,
// with what the desk waits for, while the server holds the request; it is
// gone before the cashier is told the receipt waits.
TEST_P(PrintgateDeskWaits, TheWaitWindowShowsWhileTheServerIsSilent) {
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk desk(server, 50ms);
  // Seconds for the watcher to see the window while the request is held.
  ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "8000", 1);
  BoxRecorder ui;
  StartSession(server);
  server.SetFault(sim::FiscalFault::StallReply);  // once the session has its tables
  TWindowWhenSent showing(server, ui.wait, "print_receipts_packet");
  Operate();
  server.SetFault(sim::FiscalFault::None);
  EXPECT_EQ(showing.Get(), std::optional<std::string>(GetParam().wait));
  EXPECT_EQ(ui.wait.Showing(), std::nullopt);
  // Shown, hidden, then the box: never a box under the window.
  const std::vector<std::string> journal = ui.wait.Journal();
  // A packet's receipts wait at its close, not each on its own.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "show Чек регистрируется\r\nна фискальном сервере"), 0);
  const auto shown = ShownThenHidden(journal, GetParam().wait);
  ASSERT_NE(shown, journal.end());
  const auto told = std::find_if(shown, journal.end(), [](const std::string& e) {
    return e.rfind("box Фискальный сервер не ответил вовремя.", 0) == 0;
  });
  EXPECT_NE(told, journal.end());
  TFiscalPluginConnector::DestroyInstance();
}

INSTANTIATE_TEST_SUITE_P(RunAndCancel, PrintgateDeskWaits, ::testing::ValuesIn(kWaitCases));

// "Провести платеж" sends the payment's receipt alone: the wait window shows
// while the server holds it, and is gone once the server has answered and
// before anything else is shown; the payment is carried out.
TEST_F(PrintgateDesk, ACarriedOutPaymentShowsTheWaitWindowWhileTheServerHoldsItsReceipt) {
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk desk(server, 50ms);
  StartSession(server);
  // A cash payment of 60.00 stored without its receipt.
  TPayViewRow row = ServerTakenPayment(*cash);
  ASSERT_TRUE(TSQLiteDB(GlobalVars().PaymentsDB)
                  .ExecSQL("UPDATE payments SET server_status = ?, kkm_receipt = NULL, server_id = NULL;",
                           {std::int64_t{kPayStatusNotProcessed}}));
  row.ServerStatus = kPayStatusNotProcessed;
  row.KkmReceipt.reset();
  row.ServerId.reset();
  BoxRecorder ui;
  server.SetFault(sim::FiscalFault::SlowReply, 3s);  // once the session has its tables
  TWindowWhenSent showing(server, ui.wait, "print_receipt");
  const bool carried = CancelActions(*cash).CarryOut(row);
  server.SetFault(sim::FiscalFault::None);
  EXPECT_TRUE(carried) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(showing.Get(), std::optional<std::string>("Чек регистрируется\r\nна фискальном сервере"));
  EXPECT_EQ(ui.wait.Showing(), std::nullopt);
  // Shown once, after the cashier's question, and hidden before anything else.
  const std::vector<std::string> journal = ui.wait.Journal();
  EXPECT_NE(ShownThenHidden(journal, "Чек регистрируется\r\nна фискальном сервере"), journal.end());
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const std::string& e) { return e.rfind("show", 0) == 0; }),
            1);
  EXPECT_EQ(ui.input_pumps, 0);  // no click handled with the receipt open
  EXPECT_EQ(Table(GlobalVars().PaymentsDB, "SELECT server_status FROM payments"),
            (std::vector<std::vector<std::string>>{{"-10"}}));
  ASSERT_TRUE(desk.WaitReceipts(1, 10s));
  EXPECT_DOUBLE_EQ(desk.Sales(), 60.0);
  EXPECT_EQ(server.Violations(), std::vector<std::string>());
  TFiscalPluginConnector::DestroyInstance();
}

// The server does not answer at all: a run's receipt and a cancel's return
// receipt wait in the queue. The close asks before anything closes, never
// an error box followed by a close: "Нет" keeps the shift open (and names
// no cancel as carried over a close that did not happen), "Да" closes it
// with the receipts left in the queue, and once the server answers each
// reaches it once.
TEST_F(PrintgateDesk, CloseWhileTheServerIsSilentAsksAndLeavesItsReceiptsQueued) {
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk desk(server, 50ms);
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "1000", 1);
  ASSERT_TRUE(LayOutPrintgateDesk(server.MainPort(), server.NotifyPort()));
  cash = StartPrintgateSession();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  ASSERT_TRUE(cash);
  server.SetFault(sim::FiscalFault::StallReply);  // once the session has its tables
  ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  fr.SetInteractive(true);  // as the main window sets it
  BoxRecorder ui;
  TPaymentQueue queue{CashierVars()};
  queue.Append(RunQueuePay("A1", "100.50"));
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    c->PayMean = 1;
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  ASSERT_EQ(TPaymentRun(queue, fr, cash.get(), h, ProgramDesk()).Execute(), TPaymentRun::TResult::Done);
  EXPECT_TRUE(CancelActions(*cash).Cancel(ServerTakenPayment(*cash)));
  const std::vector<Box> told = Told(ui.boxes);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].text.rfind("Фискальный сервер не ответил вовремя.\r\nЧеки № 1 ожидают", 0), 0u) << told[0].text;
  EXPECT_EQ(told[1].text.rfind("Фискальный сервер не ответил вовремя.\r\nЧек возврата № 2 ожидает", 0), 0u)
      << told[1].text;
  ui.boxes.clear();

  // A cancel asked of the point server without its answer: it goes into
  // the next shift once the shift closes.
  ASSERT_TRUE(TPaymentRecords(GlobalVars().DatabasePath)
                  .MarkCancelAsked("X9", "RX9", TPayIntent{}, 1, TCancelRecord::FromJson(nlohmann::json::object()),
                                   nlohmann::json::object()));

  nlohmann::json small_x = nlohmann::json::object();
  TZReportForm close(*cash, fr, small_x, nullptr, {}, ProgramDesk());
  close.Show();
  const std::string question =
      "Фискальный сервер ещё не принял чеков: 2\r\nЧеки сохранены и будут отправлены повторно автоматически"
      "\r\n\r\nЗакрыть смену? Чеки останутся в очереди фискального сервера.";
  // "Нет": nothing closes.
  ui.yes_no = kIdNo;
  EXPECT_FALSE(close.CloseShift());
  EXPECT_TRUE(cash->ShiftOpened());
  ASSERT_EQ(ui.boxes.size(), 1u) << ui.boxes.back().text;
  EXPECT_TRUE(ui.boxes[0].Question());
  EXPECT_EQ(ui.boxes[0].caption, "Закрытие смены");
  EXPECT_EQ(ui.boxes[0].text, question);
  // The plug-in was told under the wait window, gone before the question.
  const std::vector<std::string> journal = ui.wait.Journal();
  const auto told_plugin = std::find(journal.begin(), journal.end(), "show Проверяем очередь чеков\r\nфискального сервера");
  ASSERT_NE(told_plugin, journal.end());
  ASSERT_LT(told_plugin + 2, journal.end());
  EXPECT_EQ(told_plugin[1], "hide");
  EXPECT_EQ(told_plugin[2], "box " + question);
  ui.boxes.clear();
  // "Да": the shift closes, the receipts stay queued.
  ui.yes_no = kIdYes;
  ASSERT_TRUE(close.CloseShift());
  EXPECT_FALSE(cash->ShiftOpened());
  ASSERT_EQ(ui.boxes.size(), 3u);
  EXPECT_EQ(ui.boxes[0].text, question);
  EXPECT_EQ(ui.boxes[1].text.rfind("При закрытии смены незавершенные отмены платежей перейдут в следующую смену:", 0),
            0u)
      << ui.boxes[1].text;
  EXPECT_EQ(ui.boxes[2].text.rfind("Смену и отчёты ведёт фискальный сервер.", 0), 0u) << ui.boxes[2].text;
  for (const Box& b : ui.boxes) EXPECT_FALSE(b.Error()) << b.text;
  EXPECT_EQ(Table(GlobalVars().DatabasePath + "Printgate.db",
                  "SELECT COUNT(*) FROM receipts WHERE status NOT IN (1, 2, 3, 4)"),
            (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_TRUE(desk.Receipts().empty());

  // The server answers again: both go, each once.
  server.SetFault(sim::FiscalFault::None);
  ASSERT_TRUE(desk.WaitReceipts(2, 30s));
  int passes = 0;
  ASSERT_TRUE(SendPassesRan(
      GlobalVars().DatabasePath + "Printgate.db", [&] { return server.Requests(); }, passes));
  EXPECT_EQ(desk.Receipts().size(), 2u + kPassReceipts);
  EXPECT_DOUBLE_EQ(desk.Sales(), 100.5);
  EXPECT_DOUBLE_EQ(desk.Returns(), 60.0);
  EXPECT_EQ(server.Violations(), std::vector<std::string>());
  TFiscalPluginConnector::DestroyInstance();
}

// --- kill series -----------------------------------------------------------------

enum class KillAt { Anywhere, InRows, InPacketClose };
const char* Name(KillAt k) {
  return k == KillAt::Anywhere ? "anywhere" : k == KillAt::InRows ? "in the rows" : "in the packet close";
}

struct CaseCount {
  int kills = 0, finished_by_check = 0, left_for_cashier = 0;
};

class PrintgateKill : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    root = std::filesystem::temp_directory_path() /
           ("printgate-kill-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root);
    // The child's waits, short: the packet's answer, and a send without one.
    ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "2000", 1);
    ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "2000", 1);
  }
  void TearDown() override {
    ::unsetenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS");
    ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
    if (!::testing::Test::HasFailure()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    } else {
      std::printf("installation kept in %s\n", root.c_str());
    }
    DBTest::TearDown();
  }
  std::string Db(const std::string& name) const { return (root / "UserData/Database" / name).string(); }
  std::vector<std::vector<std::string>> Query(const std::string& db, const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    try {
      TSQLiteDB d(Db(db));
      if (!d.Select(sql)) return rows;
      for (TGQuery& q = d.Query(); !q.Eof(); q.Next()) {
        std::vector<std::string> row;
        for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).AsString());
        rows.push_back(std::move(row));
      }
    } catch (const std::exception&) {
    }
    return rows;
  }

  void CheckBooks(const std::string& when) {
    SCOPED_TRACE(when);
    CheckPrintgateBooks(server, desk, (root / "UserData/Database/").string());
  }

  std::filesystem::path root;
  sim::FiscalServer server{sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77}};
  // A repeat sooner than the client's time-out is a violation.
  sim::FiscalDesk desk{server, 100ms, 1500ms};
};

TEST_F(PrintgateKill, BooksAgreeAfterKillsAtRandomMoments) {
  const std::string killee = PRINTGATE_KILLEE_PATH;
  {
    Child setup({killee, root.string(), "setup", std::to_string(server.MainPort()), std::to_string(server.NotifyPort())});
    ASSERT_EQ(setup.Wait(), 0);
  }
  const int kills = EnvInt("TILLPOST_PRINTGATE_KILLS", 3);
  std::mt19937 rnd(static_cast<unsigned>(EnvInt("TILLPOST_PRINTGATE_KILL_SEED", static_cast<int>(std::random_device{}()))));
  std::map<KillAt, CaseCount> counts;
  for (int k = 0; k < kills; ++k) {
    const KillAt at = static_cast<KillAt>(k % 3);
    Child run({killee, root.string(), "run", "12", std::to_string(rnd())});
    std::string line;
    bool killed = false;
    if (at == KillAt::Anywhere) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 4000));
    } else if (at == KillAt::InRows) {
      const int rows = 1 + static_cast<int>(rnd() % 10);
      for (int seen = 0; seen < rows && run.Line(&line);)
        if (line == "row" || line == "last") ++seen;
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 20000));
    } else {
      const int packets = static_cast<int>(rnd() % 3);
      for (int seen = 0; run.Line(&line);)
        if (line == "last" && seen++ == packets) break;
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 300000));
    }
    killed = ::kill(run.pid, SIGKILL) == 0;
    run.Wait();
    ++counts[at].kills;
    ASSERT_TRUE(killed);
    Child recover({killee, root.string(), "recover"});
    std::string said;
    while (recover.Line(&line))
      if (line.rfind("recovered ", 0) == 0) said = line;
    ASSERT_EQ(recover.Wait(), 0) << said;
    int finished = 0, not_printed = 0;
    std::sscanf(said.c_str(), "recovered %d %d", &finished, &not_printed);
    counts[at].finished_by_check += finished;
    counts[at].left_for_cashier += not_printed;
    CheckBooks("after kill " + std::to_string(k + 1) + " " + Name(at));
    if (::testing::Test::HasFailure()) break;
  }
  for (const auto& [at, c] : counts)
    std::printf("kill %s: %d kills, %d finished by the check, %d left for the cashier\n", Name(at), c.kills,
                c.finished_by_check, c.left_for_cashier);
  std::printf("resends after a lost answer: %zu; receipts at the server: %zu; violations: %zu\n",
              desk.Resends().size(), desk.Receipts().size(), server.Violations().size());
}

// --- fault series ----------------------------------------------------------------

// Queues of cash payments through the real run with the plug-in, while the
// fiscal server stand-in drops, garbles, delays or refuses what it is sent,
// loses its notification link, and the printer falls silent, each at random
// moments; then the desk's own check and the queue's drain. No receipt
// doubles, none booked lacks its receipt at the server, and the server's
// journal is the queue's record. TILLPOST_PRINTGATE_FAULT_RECEIPTS receipts
// (a few dozen by default).
class PrintgateFault : public PrintgateDesk {
 protected:
  void SetUp() override {
    PrintgateDesk::SetUp();
    ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "1500", 1);
  }
  void TearDown() override {
    ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
    PrintgateDesk::TearDown();
  }
};

enum class Fault { Drop, Garbled, NoReplyFrame, Slow, Refusal, NotifyLost, PrinterSilent, kCount };
const char* Name(Fault f) {
  switch (f) {
    case Fault::Drop: return "request dropped";
    case Fault::Garbled: return "garbled answer";
    case Fault::NoReplyFrame: return "no reply frame";
    case Fault::Slow: return "slow answer";
    case Fault::Refusal: return "packet refused";
    case Fault::NotifyLost: return "notification link lost";
    case Fault::PrinterSilent: return "printer silent";
    default: return "?";
  }
}

TEST_F(PrintgateFault, BooksAgreeAfterServerAndPrinterFaultsAtRandomSteps) {
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  // A repeat sooner than the client's time-out for an answer is a violation.
  sim::FiscalDesk desk(server, 50ms, 1000ms);
  sim::PrinterSim printer(sim::PrinterSim::Kind::EscPos);
  ASSERT_TRUE(LayOutPrintgateDesk(server.MainPort(), server.NotifyPort()));
  ASSERT_TRUE(SetSettingValue("PrintgatePrinterSettings",
                              json{{"printer_type", 1}, {"printer_port_name", printer.SlavePath()}, {"printer_handshake", 3}}
                                  .dump(),
                              "settings"));
  const int receipts = std::max(1, EnvInt("TILLPOST_PRINTGATE_FAULT_RECEIPTS", 16));
  const unsigned seed = static_cast<unsigned>(EnvInt("TILLPOST_PRINTGATE_FAULT_SEED", static_cast<int>(std::random_device{}())));
  std::printf("fault series: %d receipts, seed %u\n", receipts, seed);

  // A packet is refused at most once for each of its receipts (the window
  // series below refuses for whole windows).
  std::mutex lock;
  std::mt19937 rnd(seed);
  std::set<std::string> refused_once;
  bool refuse_next = false;
  std::map<Fault, int> injected;
  server.SetHandler([&](const json& r) {
    if (r.value("type", "") == "print_receipts_packet" && r.contains("receipts") && !r["receipts"].empty()) {
      std::lock_guard g(lock);
      bool fresh = true;
      for (const auto& d : r["receipts"]) fresh = fresh && !refused_once.count(d.value("point_work_id", ""));
      if (refuse_next && fresh) {
        refuse_next = false;
        ++injected[Fault::Refusal];
        for (const auto& d : r["receipts"]) refused_once.insert(d.value("point_work_id", ""));
        return json{{"rc", 0}, {"msg", "Сервер занят"}};
      }
    }
    return desk.Handle(r);
  });
  // The injector: a fault at a random moment, held for a random while.
  std::atomic<bool> stop{false};
  std::thread injector([&] {
    std::mt19937 r(seed + 1);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + r() % 400));
      const Fault f = static_cast<Fault>(r() % static_cast<unsigned>(Fault::kCount));
      {
        std::lock_guard g(lock);
        if (f != Fault::Refusal) ++injected[f];
      }
      switch (f) {
        case Fault::Drop: server.SetFault(sim::FiscalFault::Drop); break;
        case Fault::Garbled: server.SetFault(sim::FiscalFault::Corrupt); break;
        case Fault::NoReplyFrame: server.SetFault(sim::FiscalFault::WrongFirstByte); break;
        case Fault::Slow: server.SetFault(sim::FiscalFault::SlowReply, std::chrono::milliseconds(200 + r() % 700)); break;
        case Fault::Refusal: {
          std::lock_guard g(lock);
          refuse_next = true;
          break;
        }
        case Fault::NotifyLost: server.DropNotifyClient(); break;
        case Fault::PrinterSilent: printer.SetSilent(true); break;
        default: break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + r() % 300));
      server.SetFault(sim::FiscalFault::None);
      printer.SetSilent(false);
    }
  });

  cash = StartPrintgateSession();
  ASSERT_TRUE(cash);
  ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
  BoxRecorder ui;
  TPaymentQueue queue{CashierVars()};
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    c->PayMean = 1;
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), h, ProgramDesk());
  int done = 0, runs = 0, not_done = 0;
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
           1000.0;
  };
  while (done < receipts) {
    const int batch = std::min(receipts - done, 1 + static_cast<int>(rnd() % 4));
    for (int i = 0; i < batch; ++i) {
      const int cents = 1000 + static_cast<int>(rnd() % 90000);
      char amount[32];
      std::snprintf(amount, sizeof amount, "%d.%02d", cents / 100, cents % 100);
      queue.Append(RunQueuePay("F" + std::to_string(done + i), amount));
    }
    ++runs;
    if (run.Execute() != TPaymentRun::TResult::Done) ++not_done;
    done += batch;
  }
  stop = true;
  injector.join();
  const double run_seconds = seconds();
  server.SetFault(sim::FiscalFault::None);
  printer.SetSilent(false);

  // The desk's check, then the queue drains to the server.
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), GlobalVars().DatabasePath);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  const std::string queue_db = GlobalVars().DatabasePath + "Printgate.db";
  auto unsent = [&] {
    const auto rows = QueryFile(queue_db, "SELECT COUNT(*) FROM receipts WHERE status NOT IN (1, 2, 3, 4)");
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  };
  EXPECT_TRUE(WaitUntil([&] { return unsent() == 0; }, 60s)) << unsent() << " receipts not with the server";
  const double drained = seconds();
  TFiscalPluginConnector::DestroyInstance();
  CheckPrintgateBooks(server, desk, GlobalVars().DatabasePath);
  EXPECT_EQ(QueryFile(GlobalVars().PaymentsDB, "SELECT id FROM payments WHERE server_status <> -10"),
            std::vector<std::vector<std::string>>());

  const auto printed = QueryFile(queue_db, "SELECT COUNT(*) FROM receipts WHERE status = 4");
  std::printf("fault series: %d receipts in %d runs (%d not done), %zu at the server, %zu resends after a lost "
              "answer, %s printed, %zu boxes for the cashier; check: %d finished, %d not printed, %d waiting\n",
              receipts, runs, not_done, desk.Receipts().size(), desk.Resends().size(),
              printed.empty() ? "?" : printed[0][0].c_str(), ui.boxes.size(), o.Finished, o.NotPrinted + o.Unconfirmed,
              o.Waiting);
  std::map<Fault, int> counts;
  {
    std::lock_guard g(lock);
    counts = injected;
  }
  std::printf("fault series: runs took %.1f s, the check and the drain %.1f s more\n", run_seconds, drained - run_seconds);
  for (const auto& [f, n] : counts) std::printf("fault series: %s injected %d times\n", Name(f), n);
}

// The desk's books through the fiscal server's refusal and silence windows:
// the server refuses ("Технические работы"), falls silent (no greeting, or
// the request read and never answered) or drops the link after doing the
// work and before answering, for windows of random kind and
// length, seconds to minutes in the story, here 20 ms to 1.5 s (a refusal
// also for 2 to 6 of the desk's runs) with a resend time-out of 100 ms,
// opened before random runs, while the desk takes
// TILLPOST_PRINTGATE_WINDOW_RECEIPTS cash payments (60 in the suite; the
// plug-in's own series in printgate_tests takes 300). Every booked receipt
// reaches the server exactly once: the stand-in takes any repeat for a
// violation. Each refused receipt is told at most once. Where the windows
// open, their kinds and lengths follow TILLPOST_PRINTGATE_WINDOW_SEED.
class PrintgateWindows : public PrintgateDesk {
 protected:
  void SetUp() override {
    PrintgateDesk::SetUp();
    ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "100", 1);
    ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "20", 1);
  }
  void TearDown() override {
    ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
    PrintgateDesk::TearDown();
  }
  // `strict`: the stand-in refuses the queue's questions naming work id 0
  // and answers a repeat from its record; each receipt fiscalised once.
  void Series(bool strict);
};

enum class Window { Refusal, NoGreeting, NoAnswer, DropAfterWork, kCount };
const char* Name(Window w) {
  switch (w) {
    case Window::Refusal: return "refusal";
    case Window::NoGreeting: return "silent before the greeting";
    case Window::NoAnswer: return "silent after the request";
    case Window::DropAfterWork: return "fiscalised, the link dropped before the answer";
    default: return "?";
  }
}

// The receipt numbers a box tells as refused ("чека № 1", "чеков № 1, 2").
std::vector<int> RefusedNumbers(const std::string& text) {
  std::vector<int> out;
  for (std::size_t at = text.find("отказал в регистрации"); at != std::string::npos;
       at = text.find("отказал в регистрации", at + 1)) {
    std::size_t p = text.find("№ ", at);
    const std::size_t end = text.find(" на сумму", at);
    if (p == std::string::npos || end == std::string::npos) break;
    p += std::string("№ ").size();
    while (p < end) {
      const std::size_t comma = std::min(text.find(", ", p), end);
      out.push_back(std::stoi(text.substr(p, comma - p)));
      p = comma + 2;
    }
  }
  return out;
}

void PrintgateWindows::Series(bool strict) {
  const char* mode = strict ? " (strict server)" : "";
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  // Any repeat of a receipt is a violation; with a strict server, one
  // before the client's resend time-out.
  sim::FiscalDesk desk(server, 10ms, strict ? std::chrono::milliseconds(100) : std::chrono::hours(1));
  desk.SetStrict(strict);
  ASSERT_TRUE(LayOutPrintgateDesk(server.MainPort(), server.NotifyPort()));
  const int receipts = std::max(1, EnvInt("TILLPOST_PRINTGATE_WINDOW_RECEIPTS", 60));
  const unsigned seed = static_cast<unsigned>(EnvInt("TILLPOST_PRINTGATE_WINDOW_SEED", 6401));
  std::printf("window series%s: %d receipts, seed %u\n", mode, receipts, seed);

  // The open window ends at its time, and a refusal only once the desk has
  // also finished its runs (the server's "no" does not hold the desk up).
  struct TOpen {
    std::chrono::steady_clock::time_point until;
    int runs = 0;
  };
  std::mutex lock;
  std::condition_variable cv;
  std::optional<TOpen> open;
  bool stop = false;
  std::map<Window, int> windows;
  std::map<Window, std::chrono::milliseconds> window_time;
  std::thread lifter([&] {
    std::unique_lock g(lock);
    while (!stop || open) {
      if (open && (open->runs <= 0 || stop) && std::chrono::steady_clock::now() >= open->until) {
        desk.SetRefusal(std::nullopt);
        server.SetFault(sim::FiscalFault::None);
        open.reset();
        cv.notify_all();
      }
      cv.wait_for(g, 5ms);
    }
  });
  // Ended on every way out of the test, a failed assertion's too; a window
  // still waiting for its batches ends at its time once the series is over.
  struct TJoin {
    std::function<void()> end;
    ~TJoin() { end(); }
  } join_lifter{[&] {
    {
      std::lock_guard g(lock);
      stop = true;
    }
    if (lifter.joinable()) lifter.join();
  }};
  std::mt19937 plan(seed + 1);
  // Drawn before every run, so the plan does not depend on the timing.
  auto maybe_open = [&] {
    const bool want = plan() % 3 == 0;
    const Window w = plan() % 2 ? Window::Refusal : static_cast<Window>(1 + plan() % 3);
    const std::chrono::milliseconds length(w == Window::Refusal ? 150 + plan() % 1350
                                           : plan() % 3 == 0    ? 300 + plan() % 700
                                                                : 20 + plan() % 300);
    const int runs = 2 + static_cast<int>(plan() % 5);
    std::lock_guard g(lock);
    if (!want || open) return;
    switch (w) {
      case Window::Refusal: desk.SetRefusal("Технические работы"); break;
      case Window::NoGreeting: server.SetFault(sim::FiscalFault::StallGreeting); break;
      case Window::NoAnswer: server.SetFault(sim::FiscalFault::StallReply); break;
      case Window::DropAfterWork:
        // The server's notifications go down with it: no push tells the
        // client what became of the requests it dropped.
        server.SetFault(sim::FiscalFault::HandleThenDrop);
        server.DropNotifyClient();
        break;
      default: break;
    }
    open = TOpen{std::chrono::steady_clock::now() + length, w == Window::Refusal ? runs : 0};
    ++windows[w];
    window_time[w] += length;
  };
  auto run_done = [&] {
    std::lock_guard g(lock);
    if (open && open->runs > 0) --open->runs;
  };

  cash = StartPrintgateSession();
  ASSERT_TRUE(cash);
  ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
  TFiscalPluginConnector::GetInstance().SetInteractive(true);  // as the main window sets it
  BoxRecorder ui;
  TPaymentQueue queue{CashierVars()};
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    c->PayMean = 1;
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), h, ProgramDesk());
  std::mt19937 rnd(seed);
  int done = 0, runs = 0, not_done = 0;
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
           1000.0;
  };
  while (done < receipts) {
    maybe_open();
    const int batch = std::min(receipts - done, 1 + static_cast<int>(rnd() % 6));
    for (int i = 0; i < batch; ++i) {
      const int cents = 1000 + static_cast<int>(rnd() % 90000);
      char amount[32];
      std::snprintf(amount, sizeof amount, "%d.%02d", cents / 100, cents % 100);
      queue.Append(RunQueuePay("W" + std::to_string(done + i), amount));
    }
    ++runs;
    if (run.Execute() != TPaymentRun::TResult::Done) ++not_done;
    done += batch;
    run_done();
  }
  {
    std::unique_lock g(lock);
    stop = true;
    cv.wait(g, [&] { return !open; });
  }
  lifter.join();
  const double run_seconds = seconds();
  const std::size_t refused_during_runs = desk.RefusedDeliveries();

  // The server works again: the queue drains to it.
  const std::string queue_db = GlobalVars().DatabasePath + "Printgate.db";
  auto unsent = [&] {
    const auto rows = QueryFile(queue_db, "SELECT COUNT(*) FROM receipts WHERE status NOT IN (1, 2, 3, 4)");
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  };
  const int unsent_after_runs = unsent();
  EXPECT_TRUE(WaitUntil([&] { return unsent() == 0; }, 60s)) << unsent() << " receipts not with the server";
  const double drained = seconds();
  // The close tells nothing more: the server has them all.
  const auto refused_rows = QueryFile(queue_db, "SELECT COUNT(*), IFNULL(MAX(count), 0) FROM refusals WHERE count > 0");
  TFiscalPluginConnector::DestroyInstance();

  CheckPrintgateBooks(server, desk, GlobalVars().DatabasePath);
  if (!strict) {
    EXPECT_TRUE(desk.Resends().empty()) << desk.Resends().size() << " receipts delivered again";
  }
  EXPECT_EQ(static_cast<int>(desk.Receipts().size()), receipts);
  EXPECT_EQ(QueryFile(GlobalVars().PaymentsDB, "SELECT id FROM payments WHERE server_status <> -10"),
            std::vector<std::vector<std::string>>());
  EXPECT_EQ(QueryFile(GlobalVars().PaymentsDB, "SELECT COUNT(*) FROM payments"),
            (std::vector<std::vector<std::string>>{{std::to_string(receipts)}}));
  // Each refused receipt told at most once.
  std::map<int, int> told;
  int refusal_boxes = 0;
  for (const Box& b : ui.boxes) {
    const auto numbers = RefusedNumbers(b.text);
    refusal_boxes += !numbers.empty();
    for (int n : numbers) EXPECT_EQ(++told[n], 1) << "receipt " << n << " told twice";
  }

  std::printf(
      "window series%s: %d receipts in %d runs (%d not done), %zu at the server, %zu repeats, %zu "
      "violations; %zu questions refused for their work id\n",
      mode, receipts, runs, not_done, desk.Receipts().size(), desk.Resends().size(), server.Violations().size(),
      desk.RefusedQuestions());
  std::printf(
      "window series%s: %zu deliveries refused, %s receipts refused at least once (at most %s times), %d "
      "unsent when the windows ended; %zu receipts told refused in %d boxes\n",
      mode, refused_during_runs, refused_rows.empty() ? "?" : refused_rows[0][0].c_str(),
      refused_rows.empty() ? "?" : refused_rows[0][1].c_str(), unsent_after_runs, told.size(), refusal_boxes);
  std::printf("window series%s: runs took %.1f s, the drain %.1f s more\n", mode, run_seconds, drained - run_seconds);
  for (const auto& [w, n] : windows)
    std::printf("window series%s: %s, %d windows, %.1f s in all\n", mode, Name(w), n, window_time[w].count() / 1000.0);
}

TEST_F(PrintgateWindows, EveryBookedReceiptReachesTheServerOnceThroughRefusalsAndSilences) { Series(false); }

TEST_F(PrintgateWindows, EveryBookedReceiptIsFiscalisedOnceThroughTheWindowsOfAStrictServer) { Series(true); }

}  // namespace
}  // namespace tp::test
