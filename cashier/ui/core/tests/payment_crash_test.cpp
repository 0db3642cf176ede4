// A payment stopped at every point of its road, the program started again:
// the check of interrupted receipts finishes what the register holds, lists
// what it does not, and never prints or registers anything twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "db_fixture.h"
#include "desk_fixture.h"
#include "foundation/cashier_global_var.h"
#include "foundation/json_writer.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "run_fixture.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/payment_records.h"
#include "ui_core/payment_run.h"
#include "ui_core/reconcile_controller.h"
#include "ui_fixture.h"

namespace tp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// How far the payment got before the process died.
enum class Stop { AfterIntent, AfterPrint, InsideUpdate, AfterAll };

class PaymentCrashTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    desk.cashier.PersonID = 3;
    ASSERT_TRUE(test::LayOutRunInstallation(MOCKREG_PATH));
    emul = db + "FREmul.db";
    Start();
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash.reset();
    test::DBTest::TearDown();
  }
  // The program's start: a fresh register binding and cash session.
  void Start() {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash = std::make_unique<TCashProcessor>(3);
    cash->SetWait([](std::chrono::milliseconds) {});
    ASSERT_TRUE(cash->Init());
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    fr.Init(0);
    fr.SetFRDisabled(false);
  }

  // One payment of the run taken to `stop`, as the run does it.
  void PayUntil(Stop stop, const std::string& id) {
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Connect());
    const TQueuePay q = test::RunQueuePay(id, "250.00");
    json pay = json::parse(q.params_json);
    pay.merge_patch({{"server_status", -100}, {"person_id", 3}, {"settlement_account", "408"}, {"operation_type", 1},
                     {"payment_mean", 1}, {"date_pay", "2026-12-12 10:00:00"}, {"shift_id", cash->ShiftID()},
                     {"quantity", 1}, {"unit", "NULL"}, {"price", "250.00"}});
    json receipt = json::parse(q.receipt_json);
    TPaymentRecords records(db);
    TPayIntent intent;
    intent.DocNumber = fr.GetLastDocNumber() + 1;
    intent.Amount = Money::Parse("250.00");
    ASSERT_TRUE(records.InsertPay(pay, receipt, 1, &intent)) << records.LastError();
    if (stop == Stop::AfterIntent) return;
    ASSERT_TRUE(PrintReceipt(fr, receipt));
    if (stop == Stop::AfterPrint) return;
    const int doc = fr.GetLastDocNumber();
    pay["server_status"] = -10;
    pay["kkm_receipt"] = doc;
    *JsonPath(receipt, "kkm_info.doc_number", true) = doc;
    TCashProcessor* c = cash.get();
    // InsideUpdate: the cash registration dies after the payment's rows were
    // updated in the same transaction.
    const bool dies = stop == Stop::InsideUpdate;
    const bool done = records.UpdatePay(
        pay, receipt, 1, json::object(),
        [c, dies](TSQLiteDB& d, const std::string& schema, const std::string& a, Money m, int mean, int oper) {
          return c->RegisterOperationIn(d, schema, a, m, mean, oper) && !dies;
        });
    EXPECT_EQ(done, !dies);
    fr.Disconnect();
  }

  std::vector<std::string> Payment(const std::string& id) {
    return Rows(desk.files.PaymentsDB,
                "SELECT server_status, kkm_receipt FROM payments WHERE id = '" + id + "'");
  }
  std::int64_t Docs() { return Count(emul, "SELECT ifnull(max(CAST(value AS INTEGER)), 0) FROM settings WHERE name = 'last_doc'"); }
  std::int64_t Receipts() { return Count(emul, "SELECT count(*) FROM registration"); }
  std::int64_t CashRows() { return Count(desk.files.CashDB, "SELECT count(*) FROM cash"); }
  std::string CashTotal() { return Rows(desk.files.CashDB, "SELECT ifnull(sum(amount), 0) FROM cash")[0]; }
  std::int64_t Intents() { return Count(desk.files.PaymentsDB, "SELECT count(*) FROM pay_intents"); }

  test::Desk desk{tmp / "Program/"};
  test::RecordingUI ui;
  std::unique_ptr<TCashProcessor> cash;
  std::string emul;
};

TEST_F(PaymentCrashTest, EveryStopIsSettledAtTheNextStart) {
  struct Case {
    const char* name;
    Stop stop;
    int finished, not_printed;
    int status;     // of the payment after the check
    int new_docs;   // register documents the payment made
    int new_cash;   // cash rows it made
    bool listed;    // left for the cashier to carry out or delete
  } cases[] = {
      // The receipt was never opened: nothing to finish, the cashier decides.
      {"after the intent, before the print", Stop::AfterIntent, 0, 1, -100, 0, 0, true},
      // The receipt is on the register: finished without a second one.
      {"after the print, before the update", Stop::AfterPrint, 1, 0, -10, 1, 1, false},
      // The update and the cash go together: neither stayed, the receipt did.
      {"after the update, before the cash", Stop::InsideUpdate, 1, 0, -10, 1, 1, false},
      {"after everything", Stop::AfterAll, 0, 0, -10, 1, 1, false},
  };
  int n = 0;
  std::size_t listed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "P" + std::to_string(++n);
    const std::int64_t docs = Docs(), cash_rows = CashRows();
    PayUntil(c.stop, id);
    if (HasFatalFailure()) return;
    Start();  // the program comes up again

    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), db);
    const TPayReconciler::TOutcome o = reconciler.Reconcile();
    EXPECT_EQ(o.Finished, c.finished);
    EXPECT_EQ(o.NotPrinted, c.not_printed);
    EXPECT_EQ(o.Waiting, 0);
    const std::string doc = c.status == -10 ? std::to_string(docs + 1) : "0";
    EXPECT_EQ(Payment(id), std::vector<std::string>{std::to_string(c.status) + "|" + doc});
    EXPECT_EQ(Docs(), docs + c.new_docs);
    EXPECT_EQ(Receipts(), Docs());
    EXPECT_EQ(CashRows(), cash_rows + c.new_cash);
    EXPECT_EQ(Intents(), 0);
    if (c.listed) ++listed;
    EXPECT_EQ(reconciler.Unfinished().size(), listed);
    EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());

    // A second check changes nothing of it; only a listed one may be carried out.
    const TPayReconciler::TOutcome again = reconciler.Reconcile();
    EXPECT_EQ(again.Finished + again.NotPrinted + again.Waiting, 0);
    EXPECT_EQ(CashRows(), cash_rows + c.new_cash);
    EXPECT_EQ(reconciler.MayCarryOut(id, "R" + id), c.listed);
  }
  // Cash equals the finished payments, the register's total its receipts.
  EXPECT_EQ(CashTotal(), Rows(desk.files.PaymentsDB,
                              "SELECT ifnull(sum(amount_pl), 0) FROM payments WHERE server_status = -10")[0]);
  EXPECT_EQ(Rows(emul, "SELECT value FROM settings WHERE name = 'total_amount'"),
            Rows(emul, "SELECT sum(amount) FROM registration"));
}

TEST_F(PaymentCrashTest, RegisterUnreachableAtStartKeepsThePaymentWaiting) {
  PayUntil(Stop::AfterPrint, "P1");
  // The program comes up while the register's plug-in cannot be loaded.
  const std::string plugin = desk.files.AppPath + "Fiscal/Mockreg.so";
  fs::rename(plugin, plugin + ".away");
  Start();
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), db);
  TReconcileController ctl(reconciler);
  ctl.Check();
  EXPECT_EQ(ctl.Outcome().Waiting, 1);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-100|0"});
  EXPECT_EQ(Intents(), 1);
  EXPECT_EQ(CashRows(), 0);
  // The cashier is told, and sees the payment waiting for the register.
  EXPECT_TRUE(ctl.NeedsWindow());
  EXPECT_TRUE(ctl.CanRecheck());
  EXPECT_NE(ctl.Heading().find("Не удалось проверить в ККМ чеки прерванных платежей: 1"), std::string::npos);
  ASSERT_EQ(ctl.Rows().size(), 1u);
  EXPECT_EQ(ctl.RowTexts(0), (std::vector<std::string>{"2026-12-12 10:00:00", "ООО Связь", "9001", "250.00", "RP1",
                                                       "Ждет проверки в ККМ", ""}));
  EXPECT_FALSE(reconciler.MayCarryOut("P1", "RP1"));

  // A queue run prints nothing while the receipt waits.
  TPaymentQueue queue{desk.cashier};
  queue.Append(test::RunQueuePay("P2", "10.00"));
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    *c = TChangeChoice();
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), h, desk.ctx);
  EXPECT_EQ(run.Execute(), TPaymentRun::TResult::NoRegister);

  // The register is back: the run checks first, finishes the payment without
  // printing it again, then takes the new one.
  fs::rename(plugin + ".away", plugin);
  Start();
  TPaymentRun run2(queue, TFiscalPluginConnector::GetInstance(), cash.get(), h, desk.ctx);
  ui.boxes.clear();
  EXPECT_EQ(run2.Execute(), TPaymentRun::TResult::Done);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-10|1"});
  EXPECT_EQ(Payment("P2"), std::vector<std::string>{"-10|2"});
  EXPECT_EQ(Docs(), 2);
  EXPECT_EQ(CashTotal(), "260");
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, kReconcileCaption);
  EXPECT_NE(ui.boxes[0].text.find("проведены без повторной печати чеки прерванных платежей: 1"), std::string::npos);
  EXPECT_NE(MainLog().find("Чек найден в ККМ, платеж переведен в статус для отправки без повторной печати"),
            std::string::npos);
}

TEST_F(PaymentCrashTest, TheRunChecksFirstAndTellsItsHook) {
  PayUntil(Stop::AfterPrint, "P1");
  PayUntil(Stop::AfterIntent, "P2");
  Start();
  TPaymentQueue queue{desk.cashier};
  queue.Append(test::RunQueuePay("P3", "10.00"));
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    *c = TChangeChoice();
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  std::vector<TPayReconciler::TOutcome> told;
  h.Reconciled = [&](const TPayReconciler::TOutcome& o) { told.push_back(o); };
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), h, desk.ctx);
  ui.boxes.clear();
  EXPECT_EQ(run.Execute(), TPaymentRun::TResult::Done);
  // P1's receipt (document 1) was found; P2's expected document 2 was not,
  // and P3's receipt, which took number 2, is never taken for P2's.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Finished, 1);
  EXPECT_EQ(told[0].NotPrinted, 1);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-10|1"});
  EXPECT_EQ(Payment("P2"), std::vector<std::string>{"-100|0"});
  EXPECT_EQ(Payment("P3"), std::vector<std::string>{"-10|2"});
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), db);
  EXPECT_EQ(reconciler.Reconcile().Finished, 0);
  EXPECT_EQ(Payment("P2"), std::vector<std::string>{"-100|0"});
}

}  // namespace
}  // namespace tp
