// What identifies a payment's receipt on the register, and the check that
// compares it: a document that took the expected number is not the receipt,
// a receipt whose print returned success is never printed again, one the
// register can no longer confirm waits for the cashier's answer, and the
// short receipts count only when every step succeeded. Real databases, the
// register emulator and the scripted register.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <memory>

#include "db_fixture.h"
#include "desk_fixture.h"
#include "fiscalscript/scriptreg_state.h"
#include "foundation/cashier_global_var.h"
#include "foundation/json_writer.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/ui_services.h"
#include "run_fixture.h"
#include "ui_core/pay_actions.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/payment_records.h"
#include "ui_core/payment_run.h"
#include "ui_core/reconcile_controller.h"
#include "ui_core/register_guard.h"
#include "ui_fixture.h"

namespace tp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kIntentScriptIndex = 1;  // the scripted register stands in as Tallyhost

class ReceiptIntentTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    desk.cashier.PersonID = 3;
    ASSERT_TRUE(test::LayOutRunInstallation(MOCKREG_PATH));
    Exec(desk.files.ServicesDB,
         "INSERT INTO services (id, name, full_name, account, inn) VALUES (3693, 'Штрафы', 'ГИБДД', '408', NULL);");
    emul = db + "FREmul.db";
    Start(0);
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash.reset();
    if (script_lib) ::dlclose(script_lib);
    test::DBTest::TearDown();
  }
  // The program's start with register `index`: a fresh binding and cash session.
  void Start(int index) {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash = std::make_unique<TCashProcessor>(3);
    cash->SetWait([](std::chrono::milliseconds) {});
    ASSERT_TRUE(cash->Init());
    WriteIniInteger(desk.files.FiscalIni, "Fiscal", "FRIndex", index);
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    fr.Init(index);
    fr.SetFRDisabled(false);
  }
  sim::TScriptregState& StartScripted() {
    fs::create_symlink(SCRIPTREG_PATH, desk.files.AppPath + "Fiscal/Tallyhost.so");
    script_lib = ::dlopen(SCRIPTREG_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(script_lib, nullptr);
    auto state = reinterpret_cast<sim::TScriptregStateFunc>(::dlsym(script_lib, "ScriptregState"));
    sim::TScriptregState& s = *state();
    s = sim::TScriptregState();
    // Its own shift open, as the register it stands for tells it.
    s.Replies["GetFullStatus"] = u"{\"ShiftOpened\":true}";
    Start(kIntentScriptIndex);
    return s;
  }
  TFiscalPluginConnector& Fr() { return TFiscalPluginConnector::GetInstance(); }

  // A payment stored with the receipt it expects as document `doc`.
  void StoreWaiting(const std::string& id, const std::string& amount, int doc, json* receipt = nullptr) {
    json pay, r;
    std::string error;
    ASSERT_TRUE(test::StoreWaitingPay(id, amount, doc, cash->ShiftID(), &pay, &r, &error)) << error;
    if (receipt) *receipt = r;
  }
  // A receipt of nobody's payment straight onto the emulator.
  void OtherReceipt(const std::string& amount) {
    ASSERT_TRUE(Fr().Connect());
    const json r = json::parse(test::RunQueuePay("X", amount).receipt_json);
    ASSERT_TRUE(PrintReceipt(Fr(), r));
    Fr().Disconnect();
  }
  TPaymentRun::Hooks RunHooks() {
    TPaymentRun::Hooks h;
    h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
      *c = TChangeChoice();
      return true;
    };
    h.Wait = [](std::chrono::milliseconds) {};
    return h;
  }
  TPayActions Actions() {
    TPayActions::Hooks h;
    h.CheckPermission = [](const std::string&) { return true; };
    return TPayActions(Fr(), cash.get(), nullptr, TPayActions::Settings(), std::move(h), desk.ctx);
  }
  static TPayViewRow Row(const std::string& id, const std::string& amount, const json& receipt) {
    TPayViewRow r;
    r.Id = id;
    r.Receipt = "R" + id;
    r.ServiceId = 101;
    r.Name = "Связь";
    r.Acc = "9001";
    r.Account = "408";
    r.AmountPl = Money::Parse(amount);
    r.ServerStatus = -100;
    r.ReceiptParam = receipt.dump();
    return r;
  }

  std::vector<std::string> Payment(const std::string& id) {
    return Rows(desk.files.PaymentsDB, "SELECT server_status, kkm_receipt FROM payments WHERE id = '" + id + "'");
  }
  std::int64_t Params(const std::string& id) {
    return Count(desk.files.PaymentsParamDB, "SELECT count(*) FROM payments_param WHERE id = '" + id + "'");
  }
  std::int64_t Intents() { return Count(desk.files.PaymentsDB, "SELECT count(*) FROM pay_intents"); }
  std::int64_t Docs() {
    return Count(emul, "SELECT ifnull(max(CAST(value AS INTEGER)), 0) FROM settings WHERE name = 'last_doc'");
  }
  std::int64_t Receipts() { return Count(emul, "SELECT count(*) FROM registration"); }
  std::string PaysCash() { return Rows(desk.files.CashDB, "SELECT ifnull(sum(amount), 0) FROM cash")[0]; }

  // A cash payment of 60.00 the server took, with 100.00 in the till.
  TPayViewRow ServerPayment() {
    EXPECT_TRUE(cash->RegisterOperation("408", Money::Parse("100.00"), 1, 1));
    const json receipt = {{"check_param", {{"type", 1}, {"means_of_payment", 1}}},
                          {"service_full_name", "ООО Связь"},
                          {"add_pay", json::array({{{"name", "Оплата услуг"}, {"price", 60.0}}})}};
    Exec(desk.files.PaymentsDB,
         "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, server_id, "
         "person_id, server_status, account, price, payment_mean, kkm_receipt) VALUES ('P1', 'RP1', 101, '9001', "
         "'2026-01-02 10:00:00', 60, 60, " +
             std::to_string(cash->ShiftID()) + ", 7001, 3, 10, '408', 60, 1, 5);");
    Exec(desk.files.PaymentsParamDB, "INSERT INTO payments_param VALUES ('P1', 'RP1', '', '" + receipt.dump() + "');");
    TPayViewRow row = Row("P1", "60.00", receipt);
    row.ServerId = 7001;
    row.ServerStatus = 10;
    row.KkmReceipt = 5;
    return row;
  }
  // The actions with a server that cancels every payment, counting the requests.
  TPayActions CancelActions() {
    TPayActions::Hooks h;
    h.CheckPermission = [](const std::string&) { return true; };
    h.OnlineRequest = [this](const json& r) {
      if (r.value("type", "") == "cancel_pay") ++requests;
      return json{{"error", 0}, {"server_status", kPayStatusCancelled}, {"server_id", 9001}};
    };
    return TPayActions(Fr(), cash.get(), nullptr, TPayActions::Settings(), std::move(h), desk.ctx);
  }

  int requests = 0;
  test::Desk desk{tmp / "Program/"};
  test::RecordingUI ui;
  std::unique_ptr<TCashProcessor> cash;
  std::string emul;
  void* script_lib = nullptr;
};

// The register's last document has the number the receipt expected; what
// the register tells of it decides whether it is the payment's receipt. Data
// that do not name the document, or name it without its amount and kind,
// prove nothing: the cashier answers.
TEST_F(ReceiptIntentTest, ADocumentOnTheExpectedNumberIsTheReceiptOnlyWhenItsDataAgree) {
  sim::TScriptregState& s = StartScripted();
  enum Outcome { Finished, Released, Asked };
  struct Case {
    const char* name;
    const char16_t* data;  // GetLastDocData of document 5
    Outcome outcome;
  } cases[] = {
      {"a cash-in took the number", u"{\"doc_number\":5,\"fd_receipt_amount\":0,\"fd_receipt_type\":5}", Released},
      {"a receipt of another amount", u"{\"doc_number\":5,\"fd_receipt_amount\":100.5,\"fd_receipt_operation\":1}",
       Released},
      {"a return of the same amount", u"{\"doc_number\":5,\"fd_receipt_amount\":250,\"fd_receipt_operation\":2}",
       Released},
      {"no receipt's operation, the document not named", u"{\"fd_receipt_amount\":250,\"fd_receipt_operation\":0}",
       Asked},
      {"another number in the data", u"{\"doc_number\":4,\"fd_receipt_amount\":250}", Asked},
      {"the amount as text, the document not named", u"{\"fd_receipt_amount\":\"99.99\"}", Asked},
      {"the sale of the payment", u"{\"doc_number\":5,\"fd_receipt_amount\":250,\"fd_receipt_operation\":1}",
       Finished},
      {"the sale told by name, the document named", u"{\"doc_number\":5,\"fd_receipt_amount\":\"250.00\",\"fd_receipt_operation\":\"sale\"}", Finished},
      {"the sale told by name, the document not named", u"{\"fd_receipt_amount\":\"250.00\",\"fd_receipt_operation\":\"sale\"}", Asked},
      {"only the amount told", u"{\"doc_number\":5,\"fd_receipt_amount\":250.0}", Asked},
      {"nothing told: the number alone", u"{\"is54FZ\":true}", Asked},
      {"a driver that names the document without amount and kind", u"{\"doc_number\":5,\"fd_receipt_type\":3}", Asked},
  };
  s.Answers["GetLastDocNumber"] = 5;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "P" + std::to_string(++n);
    const std::string cash_before = PaysCash();
    StoreWaiting(id, "250.00", 5);
    s.Replies["GetLastDocData"] = c.data;
    TPayReconciler reconciler(Fr(), cash.get(), db);
    const TPayReconciler::TOutcome o = reconciler.Reconcile();
    EXPECT_EQ(o.Finished, c.outcome == Finished ? 1 : 0);
    EXPECT_EQ(o.NotPrinted, c.outcome == Released ? 1 : 0);
    EXPECT_EQ(o.Unconfirmed, c.outcome == Asked ? 1 : 0);
    EXPECT_EQ(o.Waiting, 0);
    if (c.outcome == Asked) {
      // Neither finished nor offered for a second print before the answer.
      EXPECT_EQ(Payment(id), std::vector<std::string>{"-100|0"});
      EXPECT_EQ(Intents(), 1);
      ASSERT_TRUE(reconciler.Resolve(id, "R" + id, false)) << reconciler.LastError();
    }
    EXPECT_EQ(Intents(), 0);
    EXPECT_EQ(Params(id), 1);
    if (c.outcome == Finished) {
      EXPECT_EQ(Payment(id), std::vector<std::string>{"-10|5"});
      EXPECT_EQ(Money::Parse(PaysCash()), Money::Parse(cash_before) + Money::Parse("250"));
    } else {
      // Left for the cashier to carry out or delete; no cash without a receipt.
      EXPECT_EQ(Payment(id), std::vector<std::string>{"-100|0"});
      EXPECT_EQ(PaysCash(), cash_before);
      bool listed = false;
      for (const TUnfinishedPay& p : reconciler.Unfinished()) listed = listed || (p.Id == id && !p.Waiting);
      EXPECT_TRUE(listed);
    }
  }
}

// A register that opens its shift with the first receipt puts that document
// on the expected number and the receipt after it: the cashier is asked, and
// a "printed" answer stores the number the register names for the receipt.
TEST_F(ReceiptIntentTest, TheCashiersPrintedAnswerStoresTheReceiptsOwnNumber) {
  sim::TScriptregState& s = StartScripted();
  struct Case {
    const char* name;
    int last;               // GetLastDocNumber when the cashier answers
    const char16_t* data;   // GetLastDocData of it
    const char* stored;     // the payment afterwards
  } cases[] = {
      {"the receipt after a shift opening", 6,
       u"{\"doc_number\":6,\"fd_receipt_amount\":250,\"fd_receipt_operation\":1}", "-10|6"},
      {"another receipt after it", 6, u"{\"doc_number\":6,\"fd_receipt_amount\":99,\"fd_receipt_operation\":1}",
       "-10|5"},
      {"the data name no document", 6, u"{\"fd_receipt_amount\":250,\"fd_receipt_operation\":1}", "-10|5"},
      {"the register silent", -1, u"{}", "-10|5"},
      // Moved on since the check: a later payment's receipt of the same amount.
      {"the register moved on", 9, u"{\"doc_number\":9,\"fd_receipt_amount\":250,\"fd_receipt_operation\":1}",
       "-10|5"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "S" + std::to_string(++n);
    StoreWaiting(id, "250.00", 5);
    s.Answers["GetLastDocNumber"] = 6;
    s.Replies["GetLastDocData"] = u"{\"doc_number\":6,\"fd_receipt_amount\":250,\"fd_receipt_operation\":1}";
    TPayReconciler reconciler(Fr(), cash.get(), db);
    const TPayReconciler::TOutcome o = reconciler.Reconcile();
    EXPECT_EQ(o.Unconfirmed, 1);
    EXPECT_EQ(Payment(id), std::vector<std::string>{"-100|0"});
    s.Answers["GetLastDocNumber"] = c.last;
    s.Replies["GetLastDocData"] = c.data;
    ASSERT_TRUE(reconciler.Resolve(id, "R" + id, true)) << reconciler.LastError();
    EXPECT_EQ(Payment(id), std::vector<std::string>{c.stored});
    EXPECT_EQ(Intents(), 0);
  }
}

// What the register's answers prove about an expected receipt: only an
// answer that names the last document rules a receipt out.
TEST(ProveReceipt, OnlyAnAnswerThatNamesTheDocumentRulesTheReceiptOut) {
  const Money amount = Money::Parse("250.00");
  using P = TReceiptProof;
  struct Case {
    const char* name;
    int expected, last;
    json data;
    P proof;
  } cases[] = {
      {"no answer", 5, -1, json(), P::Unknown},
      {"no expected number", -1, 4, {{"doc_number", 4}}, P::Unknown},
      {"the document before, named", 5, 4, {{"doc_number", 4}}, P::NotPrinted},
      {"the document before, data missing", 5, 4, json(), P::Unknown},
      {"the document before, data without its number", 5, 4, {{"fd_receipt_amount", 10}}, P::Unknown},
      {"the data name another document", 5, 4, {{"doc_number", 5}}, P::Unknown},
      {"a number the register cannot have (a stale 0)", 5, 0, {{"doc_number", 0}}, P::Unknown},
      {"the receipt, named", 5, 5, {{"doc_number", 5}, {"fd_receipt_amount", 250}, {"fd_receipt_operation", 1}},
       P::Printed},
      {"the receipt by its number alone", 5, 5, json(), P::Unknown},
      {"the document named, without amount and kind (a driver that cannot tell)", 5, 5, {{"doc_number", 5}},
       P::Unknown},
      {"the document named with its amount but no kind", 5, 5, {{"doc_number", 5}, {"fd_receipt_amount", 250}},
       P::Unknown},
      {"another document on the number, named", 5, 5, {{"doc_number", 5}, {"fd_receipt_operation", 0}},
       P::NotPrinted},
      {"another amount, the document not named", 5, 5, {{"fd_receipt_amount", 10}}, P::Unknown},
      {"documents after it", 5, 7, {{"doc_number", 7}}, P::Passed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProveReceipt(c.expected, amount, "sale", c.last, c.data), c.proof);
  }
}

// The register made the receipt and the link dropped before it said so: the
// run prints nothing more, the payment waits for the register's answer and is
// finished on its receipt; nothing is printed twice.
TEST_F(ReceiptIntentTest, AReceiptWhoseCloseWasNotConfirmedIsNeverPrintedAgain) {
  sim::TScriptregState& s = StartScripted();
  s.LastDoc = 7;
  s.DropLinkAt = "CloseCheck";
  TPaymentQueue queue{desk.cashier};
  queue.Append(test::RunQueuePay("P1", "250.00"));
  queue.Append(test::RunQueuePay("P2", "40.00"));
  TPaymentRun run(queue, Fr(), cash.get(), RunHooks(), desk.ctx);
  ASSERT_EQ(run.Execute(), TPaymentRun::TResult::Done);
  EXPECT_EQ(s.CallCount("CloseCheck"), 1);
  EXPECT_EQ(s.LastDoc, 8);
  EXPECT_EQ(run.NotPrinted(), 2);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-100|0"});
  EXPECT_EQ(Payment("P2"), std::vector<std::string>{"-100|0"});
  EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT id, doc_number, doc_type FROM pay_intents"),
            std::vector<std::string>{"P1|8|sale"});
  EXPECT_EQ(PaysCash(), "0");

  // Its carry-out waits for the check; the register answers again and names
  // the sale: found.
  s.Replies["GetLastDocData"] = u"{\"doc_number\":8,\"fd_receipt_amount\":250,\"fd_receipt_operation\":1}";
  const json receipt = json::parse(test::RunQueuePay("P1", "250.00").receipt_json);
  TPayReconciler reconciler(Fr(), cash.get(), db);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  EXPECT_EQ(o.Finished, 1);
  EXPECT_EQ(o.NotPrinted + o.Unconfirmed + o.Waiting, 0);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-10|8"});
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(Row("P1", "250.00", receipt)));
  EXPECT_EQ(s.CallCount("CloseCheck"), 1);

  // The row the run left is carried out once, on the next document.
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().CarryOut(Row("P2", "40.00", json::parse(test::RunQueuePay("P2", "40.00").receipt_json))));
  EXPECT_EQ(s.CallCount("CloseCheck"), 2);
  EXPECT_EQ(Payment("P2"), std::vector<std::string>{"-10|9"});
  EXPECT_EQ(PaysCash(), "290");
  EXPECT_EQ(Intents(), 0);
}

// The carry-out's receipt printed on the number it expected for certain,
// and the link to the register dropped before its last document could be
// read: the payment keeps that number, never -1.
TEST_F(ReceiptIntentTest, ACarryOutWhoseNumberCannotBeReadKeepsTheNumberItExpected) {
  sim::TScriptregState& s = StartScripted();
  s.LastDoc = 7;
  // A payment saved without its receipt.
  json pay, receipt;
  std::string error;
  ASSERT_TRUE(test::StoreWaitingPay("P1", "250.00", 0, cash->ShiftID(), &pay, &receipt, &error)) << error;
  Exec(desk.files.PaymentsDB, "DELETE FROM pay_intents;");
  ASSERT_EQ(Payment("P1"), std::vector<std::string>{"-100|0"});

  s.DropLinkAt = "CutPaper";  // after the receipt closed
  ui.answers = {kIdYes};
  EXPECT_TRUE(Actions().CarryOut(Row("P1", "250.00", receipt)));
  EXPECT_EQ(s.LastDoc, 8);
  EXPECT_TRUE(s.LinkDown);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-10|8"});
  EXPECT_EQ(Rows(desk.files.PaymentsParamDB, "SELECT json_extract(receipt_param, '$.kkm_info.doc_number') FROM "
                                             "payments_param WHERE id = 'P1'"),
            std::vector<std::string>{"8"});
  EXPECT_EQ(PaysCash(), "250");
  EXPECT_EQ(Intents(), 0);
}

// The same for a receipt of the payment run.
TEST_F(ReceiptIntentTest, ARunReceiptWhoseNumberCannotBeReadKeepsTheNumberItExpected) {
  sim::TScriptregState& s = StartScripted();
  s.LastDoc = 7;
  s.DropLinkAt = "CutPaper";  // after the receipt closed
  TPaymentQueue queue{desk.cashier};
  queue.Append(test::RunQueuePay("P1", "250.00"));
  TPaymentRun run(queue, Fr(), cash.get(), RunHooks(), desk.ctx);
  run.Execute();
  EXPECT_EQ(s.LastDoc, 8);
  EXPECT_TRUE(s.LinkDown);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-10|8"});
  EXPECT_EQ(Intents(), 0);
}

// The register proves a receipt while no shift is open: the payment waits
// for the next shift, keeping the register's data of its receipt, which are
// stored with it when it is booked, though the register has moved on.
TEST_F(ReceiptIntentTest, AReceiptFoundWhileNoShiftIsOpenKeepsTheRegistersDataUntilItIsBooked) {
  sim::TScriptregState& s = StartScripted();
  s.LastDoc = 7;
  s.DropLinkAt = "CloseCheck";
  TPaymentQueue queue{desk.cashier};
  queue.Append(test::RunQueuePay("P1", "250.00"));
  TPaymentRun run(queue, Fr(), cash.get(), RunHooks(), desk.ctx);
  ASSERT_EQ(run.Execute(), TPaymentRun::TResult::Done);
  ASSERT_EQ(Rows(desk.files.PaymentsDB, "SELECT id, doc_number FROM pay_intents"), std::vector<std::string>{"P1|8"});
  ASSERT_TRUE(cash->CloseShift(Money(), Money()));

  const std::string data = R"({"doc_number":8,"fd_receipt_amount":250,"fd_receipt_operation":1})";
  s.Replies["GetLastDocData"] = std::u16string(data.begin(), data.end());
  TPayReconciler reconciler(Fr(), cash.get(), db);
  TPayReconciler::TOutcome o = reconciler.Reconcile();
  EXPECT_EQ(o.Finished + o.NotPrinted + o.Unconfirmed + o.Waiting, 0);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-100|0"});
  EXPECT_EQ(Intents(), 1);

  // A Z report on the register, then the next shift.
  s.LastDoc = 9;
  s.Replies["GetLastDocData"] = u"{\"doc_number\":9}";
  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  o = reconciler.Reconcile();
  EXPECT_EQ(o.Finished, 1);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-10|8"});
  EXPECT_EQ(Intents(), 0);
  EXPECT_EQ(Rows(desk.files.PaymentsParamDB, "SELECT ofd_param FROM ofd_param WHERE id = 'P1'"),
            std::vector<std::string>{data});
  EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT shift_id FROM payments WHERE id = 'P1'"),
            std::vector<std::string>{std::to_string(cash->ShiftID())});
}

// A payment that cannot be read counts as unfinished: its receipt is still
// checked on the register, never forgotten with the parameters it holds.
TEST_F(ReceiptIntentTest, AnIntentIsKeptWhileItsPaymentCannotBeRead) {
  ASSERT_TRUE(Fr().Connect());
  const int expected = Fr().GetLastDocNumber() + 1;
  Fr().Disconnect();
  StoreWaiting("P1", "250.00", expected);
  Exec(desk.files.PaymentsDB, "ALTER TABLE payments RENAME TO payments_away;");
  // The register names its last document, the one before: released, and
  // the payment's parameters reach payments_param.db.
  const TPayReconciler::TOutcome o = TPayReconciler(Fr(), cash.get(), db).Reconcile();
  EXPECT_EQ(o.NotPrinted, 1);
  EXPECT_EQ(Intents(), 0);
  EXPECT_EQ(Params("P1"), 1);
  Exec(desk.files.PaymentsDB, "ALTER TABLE payments_away RENAME TO payments;");
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-100|0"});
}

// A card run whose payment carries "other_pays": the intent is kept under a
// stored row, the receipt printed once and every row finished on it.
TEST_F(ReceiptIntentTest, ACardRunWithOtherPaysFinishesEveryRowOnOneReceipt) {
  WriteIniBool(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", true);
  TQueuePay q = test::RunQueuePay("C1", "100.00");
  json params = json::parse(q.params_json);
  params["other_pays"] = json::array({{{"pay", {{"id", "A1"}, {"receipt", "RA1"}, {"amount_pl", "60.00"},
                                                {"amount_kl", "60.00"}}}},
                                      {{"pay", {{"id", "B1"}, {"receipt", "RB1"}, {"amount_pl", "40.00"},
                                                {"amount_kl", "40.00"}}}}});
  q.params_json = params.dump();
  TPaymentQueue queue{desk.cashier};
  queue.Append(q);
  TPaymentRun::Hooks h = RunHooks();
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    *c = TChangeChoice();
    c->PayMean = 2;
    return true;
  };
  int charges = 0;
  h.CardPay = [&](Money, std::int64_t, const json&, json& info, std::string*) {
    ++charges;
    info = {{"pan", "4111********1111"}, {"auth_code", "A1"}};
    return true;
  };
  const std::int64_t receipts = Receipts();
  TPaymentRun run(queue, Fr(), cash.get(), h, desk.ctx);
  ASSERT_EQ(run.Execute(), TPaymentRun::TResult::Done);
  EXPECT_EQ(charges, 1);
  EXPECT_EQ(run.NotPrinted(), 0);
  EXPECT_EQ(run.NotSaved(), 0);
  EXPECT_EQ(Receipts(), receipts + 1);
  const std::string doc = std::to_string(Docs());
  EXPECT_EQ(Payment("A1"), std::vector<std::string>{"-10|" + doc});
  EXPECT_EQ(Payment("B1"), std::vector<std::string>{"-10|" + doc});
  EXPECT_TRUE(Payment("C1").empty());
  EXPECT_EQ(Intents(), 0);
}

// The comparison itself, member by member.
TEST(LastDocIsTheReceipt, ComparesWhatTheRegisterTells) {
  const Money amount = Money::Parse("250.00");
  struct Case {
    const char* name;
    int expected, last;
    const char* type;
    json data;
    bool same;
  } cases[] = {
      {"another number", 5, 6, "sale", json::object(), false},
      {"no number expected", -1, -1, "sale", json::object(), false},
      {"nothing told", 5, 5, "sale", json::object(), true},
      {"not an object", 5, 5, "sale", json(nullptr), true},
      {"a kopeck off", 5, 5, "sale", {{"fd_receipt_amount", 250.01}}, false},
      {"a negative return amount", 5, 5, "return", {{"fd_receipt_amount", -250}, {"fd_receipt_operation", 3}}, true},
      {"a return for a sale", 5, 5, "sale", {{"fd_receipt_operation", "return"}}, false},
      {"a sale for a return", 5, 5, "return", {{"fd_receipt_operation", 4}}, false},
      {"kind not known in the intent", 5, 5, "", {{"fd_receipt_operation", 3}}, true},
      {"an unreadable operation", 5, 5, "sale", {{"fd_receipt_operation", "приход?"}}, true},
      {"an operation as number text", 5, 5, "sale", {{"fd_receipt_operation", "2"}}, false},
      {"an unreadable amount", 5, 5, "sale", {{"fd_receipt_amount", "n/a"}}, true},
      {"the amount as text", 5, 5, "sale", {{"fd_receipt_amount", "250.00"}}, true},
      {"a kopeck off as text", 5, 5, "sale", {{"fd_receipt_amount", "249.99"}}, false},
      {"number as text", 5, 5, "sale", {{"doc_number", "5"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LastDocIsTheReceipt(c.expected, amount, c.type, c.last, c.data), c.same);
  }
}

// A receipt printed, the update to -10 failed: the next row prints the next
// document, and the next check still knows the first receipt was printed.
TEST_F(ReceiptIntentTest, AFailedUpdateAfterThePrintNeverLeadsToASecondReceipt) {
  Exec(desk.files.PaymentsDB,
       "CREATE TRIGGER [fail_p1] BEFORE UPDATE OF [server_status] ON [payments] "
       "WHEN NEW.[id] = 'P1' AND NEW.[server_status] = -10 BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  TPaymentQueue queue{desk.cashier};
  queue.Append(test::RunQueuePay("P1", "250.00"));
  queue.Append(test::RunQueuePay("P2", "10.00"));
  TPaymentRun run(queue, Fr(), cash.get(), RunHooks(), desk.ctx);
  ASSERT_EQ(run.Execute(), TPaymentRun::TResult::Done);
  EXPECT_EQ(run.NotSaved(), 1);
  EXPECT_EQ(run.NotPrinted(), 0);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-100|0"});
  EXPECT_EQ(Payment("P2"), std::vector<std::string>{"-10|2"});
  EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT id, CAST(printed AS INTEGER), doc_number FROM pay_intents"),
            std::vector<std::string>{"P1|1|1"});
  Exec(desk.files.PaymentsDB, "DROP TRIGGER [fail_p1];");

  // The program comes up with the register away: even a printed receipt
  // waits for the register's answer.
  const std::string plugin = desk.files.AppPath + "Fiscal/Mockreg.so";
  fs::rename(plugin, plugin + ".away");
  Start(0);
  const TPayReconciler::TOutcome away = TPayReconciler(Fr(), cash.get(), db).Reconcile();
  EXPECT_EQ(away.Waiting, 1);
  EXPECT_EQ(away.Finished, 0);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-100|0"});
  EXPECT_EQ(PaysCash(), "10");
  fs::rename(plugin + ".away", plugin);

  // The register answers: the receipt is finished on its own document.
  Start(0);
  TPayReconciler reconciler(Fr(), cash.get(), db);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  EXPECT_EQ(o.Finished, 1);
  EXPECT_EQ(o.NotPrinted + o.Unconfirmed + o.Waiting, 0);
  EXPECT_EQ(ReconcileMessage(o).find("не найдены"), std::string::npos);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-10|1"});
  EXPECT_EQ(Params("P1"), 1);
  EXPECT_EQ(Intents(), 0);
  EXPECT_TRUE(reconciler.Unfinished().empty());

  // Nothing offers it again: the carry-out finds it processed.
  const json receipt = json::parse(test::RunQueuePay("P1", "250.00").receipt_json);
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CarryOut(Row("P1", "250.00", receipt)));
  EXPECT_EQ(Docs(), 2);
  EXPECT_EQ(Receipts(), 2);
  EXPECT_EQ(PaysCash(), "260");
}

// Other documents came after the expected one: the register cannot tell.
// The payment is never shown as not printed; it waits for the cashier, who
// answers from the register's journal.
TEST_F(ReceiptIntentTest, AReceiptTheRegisterCannotConfirmWaitsForTheCashiersAnswer) {
  struct Case {
    const char* name;
    bool printed;    // the cashier's answer
    int status_doc;  // the payment's document after the answer, from the expected one
    int new_docs;    // register documents made after the expected one
  } cases[] = {
      // Not printed: the payment is the cashier's to carry out, printed once.
      {"not printed", false, 3, 3},
      // Printed: finished on the document it expected, without a print.
      {"printed", true, 0, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "P" + std::to_string(++n);
    const std::int64_t expected = Docs() + 1;
    const Money cash_before = Money::Parse(PaysCash());
    json receipt;
    StoreWaiting(id, "250.00", static_cast<int>(expected), &receipt);
    OtherReceipt("5.00");
    OtherReceipt("7.00");
    const std::string last = std::to_string(expected + 1);

    TPayReconciler reconciler(Fr(), cash.get(), db);
    TReconcileController ctl(reconciler);
    ctl.Check();
    EXPECT_EQ(ctl.Outcome().Unconfirmed, 1);
    EXPECT_EQ(ctl.Outcome().NotPrinted, 0);
    const std::string heading = ctl.Heading();
    EXPECT_NE(heading.find("Чек не подтверждён"), std::string::npos);
    EXPECT_EQ(heading.find("не напечатаны"), std::string::npos);
    EXPECT_EQ(heading.find("не найдены"), std::string::npos);
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_EQ(ctl.RowTexts(0), (std::vector<std::string>{"2026-12-12 10:00:00", "ООО Связь", "9001", "250.00",
                                                         "R" + id, "Чек не подтверждён", last}));
    ASSERT_TRUE(ctl.CanAnswer(0));

    // A later check keeps it, with the first document seen after it.
    OtherReceipt("9.00");
    ctl.Check();
    EXPECT_EQ(ctl.Outcome().Unconfirmed, 1);
    ASSERT_EQ(ctl.Rows().size(), 1u);
    EXPECT_EQ(ctl.RowTexts(0).back(), last);
    EXPECT_EQ(Payment(id), std::vector<std::string>{"-100|0"});

    // Neither carried out nor deleted meanwhile; other documents may go ahead.
    const std::int64_t docs = Docs();
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions().CarryOut(Row(id, "250.00", receipt)));
    ui.answers = {kIdYes};
    ui.boxes.clear();
    EXPECT_FALSE(Actions().Delete(Row(id, "250.00", receipt)));
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_NE(ui.boxes.back().text.find("Чек этого платежа ожидает ответа ККМ"), std::string::npos);
    EXPECT_EQ(Payment(id), std::vector<std::string>{"-100|0"});
    EXPECT_EQ(Docs(), docs);
    std::string text;
    EXPECT_TRUE(RegisterDocumentAllowed(Fr(), cash.get(), db, std::string(), &text));

    // "Not printed" needs the permission.
    std::vector<std::string> asked;
    bool granted = false;
    ctl.SetCheckPermission([&](const std::string& p) {
      asked.push_back(p);
      return granted;
    });
    if (!c.printed) {
      EXPECT_FALSE(ctl.Answer(0, false));
      EXPECT_EQ(asked, std::vector<std::string>{"delete_broken_pay"});
      EXPECT_EQ(Intents(), 1);
      granted = true;
    }
    EXPECT_TRUE(ctl.Answer(0, c.printed));
    EXPECT_EQ(Intents(), 0);
    EXPECT_EQ(Params(id), 1);
    if (!c.printed) {
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_EQ(ctl.RowTexts(0)[5], "Чек не напечатан");
      EXPECT_FALSE(ctl.CanAnswer(0));
      ui.answers = {kIdYes};
      EXPECT_TRUE(Actions().CarryOut(Row(id, "250.00", receipt)));
    } else {
      EXPECT_TRUE(ctl.Rows().empty());
      EXPECT_TRUE(asked.empty());
    }
    EXPECT_EQ(Payment(id), std::vector<std::string>{"-10|" + std::to_string(expected + c.status_doc)});
    EXPECT_EQ(Docs(), expected + c.new_docs);
    EXPECT_EQ(Money::Parse(PaysCash()), cash_before + Money::Parse("250"));
    // A second answer is refused and registers nothing.
    EXPECT_FALSE(reconciler.Resolve(id, "R" + id, true));
    EXPECT_EQ(Money::Parse(PaysCash()), cash_before + Money::Parse("250"));
  }
}

// The one-line receipts of services 3693 and 488 count as printed only when
// OpenCheck, RegisterOperation and CloseCheck all succeeded.
TEST_F(ReceiptIntentTest, ShortReceiptsCheckEveryStep) {
  sim::TScriptregState& s = StartScripted();
  desk.cashier.SmallCheck = true;
  const test::ProgramCashierValues program(desk.cashier);
  struct Case {
    const char* name;
    const char* fails;  // the export that answers False; null: none
    bool cancelled;     // the open document is cancelled
  } cases[] = {
      {"open refused", "OpenCheck", false},
      {"line refused", "RegisterOperation", true},
      {"close refused", "CloseCheck", true},
      {"all succeed", nullptr, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "S" + std::to_string(++n);
    TQueuePay q = test::RunQueuePay(id, "40.00");
    q.service_id = 3693;
    json params = json::parse(q.params_json);
    params["service"] = "3693";
    q.params_json = params.dump();
    TPaymentQueue queue{desk.cashier};
    queue.Append(q);
    s.Answers.erase("OpenCheck");
    s.Answers.erase("RegisterOperation");
    s.Answers.erase("CloseCheck");
    // The register names its last document: the one before the receipt.
    s.Replies["GetLastDocData"] = u"{\"doc_number\":0}";
    if (c.fails) s.Answers[c.fails] = 0;
    s.Calls.clear();
    const std::string cash_before = PaysCash();
    TPaymentRun run(queue, Fr(), cash.get(), RunHooks(), desk.ctx);
    ASSERT_EQ(run.Execute(), TPaymentRun::TResult::Done);
    EXPECT_EQ(s.CallCount("OpenCheck"), 1);
    EXPECT_EQ(s.CallCount("CancelCheck"), c.cancelled ? 1 : 0);
    EXPECT_EQ(Intents(), 0);
    EXPECT_EQ(Params(id), 1);
    if (c.fails) {
      EXPECT_EQ(run.NotPrinted(), 1);
      EXPECT_EQ(Payment(id), std::vector<std::string>{"-100|0"});
      EXPECT_EQ(PaysCash(), cash_before);
    } else {
      EXPECT_EQ(run.NotPrinted(), 0);
      EXPECT_EQ(s.CallCount("CloseCheck"), 1);
      EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT server_status FROM payments WHERE id = '" + id + "'"),
                std::vector<std::string>{"-10"});
      EXPECT_EQ(Money::Parse(PaysCash()), Money::Parse(cash_before) + Money::Parse("40"));
    }
  }
}

// The parameters of a payment whose receipt is open travel in its intent:
// the insert writes payments.db alone, and they reach payments_param.db
// with the payment's end, whichever it is.
TEST_F(ReceiptIntentTest, ParametersTravelInTheIntentUntilThePaymentIsSettled) {
  struct Case {
    const char* name;
    bool printed;  // the receipt reached the register before the check
  } cases[] = {{"finished", true}, {"released", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string carrier = "C" + std::to_string(++n);
    json pay = json::parse(test::RunQueuePay(carrier, "30.00").params_json);
    pay.merge_patch({{"server_status", -100}, {"settlement_account", "408"}, {"operation_type", 1},
                     {"date_pay", "2026-12-12 10:00:00"}, {"shift_id", cash->ShiftID()}, {"unit", "NULL"},
                     {"price", "30.00"}});
    pay["acc_param"] = {{"pay_card_info", {{"ref_num", "n/a"}}}, {"note", "его"}};
    json receipt = json::parse(test::RunQueuePay(carrier, "30.00").receipt_json);
    ASSERT_TRUE(Fr().Connect());
    TPayIntent intent;
    intent.DocNumber = Fr().GetLastDocNumber() + 1;
    intent.Amount = Money::Parse("30.00");
    intent.DocType = "sale";
    const auto params_before = fs::last_write_time(desk.files.PaymentsParamDB);
    const std::string params_dump = Rows(desk.files.PaymentsParamDB, "SELECT count(*) FROM payments_param")[0];
    TPaymentRecords records(db);
    ASSERT_TRUE(records.InsertPay(pay, receipt, 1, &intent)) << records.LastError();
    EXPECT_EQ(fs::last_write_time(desk.files.PaymentsParamDB), params_before);
    EXPECT_EQ(Rows(desk.files.PaymentsParamDB, "SELECT count(*) FROM payments_param")[0], params_dump);
    EXPECT_EQ(Params(carrier), 0);
    EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT doc_type, CAST(printed AS INTEGER) FROM pay_intents"),
              std::vector<std::string>{"sale|0"});
    if (c.printed) {
      ASSERT_TRUE(PrintReceipt(Fr(), receipt));
    }
    Fr().Disconnect();

    TPayReconciler reconciler(Fr(), cash.get(), db);
    const TPayReconciler::TOutcome o = reconciler.Reconcile();
    EXPECT_EQ(o.Finished, c.printed ? 1 : 0);
    EXPECT_EQ(o.NotPrinted, c.printed ? 0 : 1);
    const auto rows = Rows(desk.files.PaymentsParamDB,
                           "SELECT acc_param, receipt_param FROM payments_param WHERE id = '" + carrier + "'");
    ASSERT_EQ(rows.size(), 1u);
    const std::string acc = rows[0].substr(0, rows[0].find('|'));
    const json stored = json::parse(rows[0].substr(rows[0].find('|') + 1));
    EXPECT_EQ(json::parse(acc), pay["acc_param"]);
    EXPECT_EQ(stored["add_pay"], receipt["add_pay"]);
    EXPECT_EQ(stored["check_param"]["means_of_payment"], 1);
    EXPECT_EQ(Intents(), 0);
  }
}

// The return receipt of a cancel whose close was not confirmed and whose
// register then stops answering: nothing is recorded or printed again while
// it cannot tell; once it answers, the check records the cancel on that
// receipt. The server is asked once, the cash leaves the till once.
TEST_F(ReceiptIntentTest, AReturnReceiptNotConfirmedIsRecordedOnceWhenTheRegisterAnswers) {
  sim::TScriptregState& s = StartScripted();
  s.LastDoc = 7;
  const TPayViewRow row = ServerPayment();
  const Money till = Money::Parse(PaysCash());

  s.DropLinkAt = "CloseCheck";
  ui.answers = {kIdYes};
  EXPECT_FALSE(CancelActions().Cancel(row));
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(s.CallCount("CloseCheck"), 1);
  EXPECT_EQ(s.LastDoc, 8);
  EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT printed, doc_number, doc_type FROM pay_intents"),
            std::vector<std::string>{"False|8|return"});
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"10|5"});
  EXPECT_EQ(Money::Parse(PaysCash()), till);

  // Still silent: the retry waits, printing and recording nothing.
  s.Answers["Connect"] = 0;
  ui.answers = {kIdYes};
  EXPECT_FALSE(CancelActions().Cancel(row));
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(s.CallCount("CloseCheck"), 1);
  EXPECT_EQ(Intents(), 1);
  EXPECT_EQ(Money::Parse(PaysCash()), till);

  // The register answers and names the return receipt: recorded on it, once.
  s.Answers.erase("Connect");
  s.Replies["GetLastDocData"] = u"{\"doc_number\":8,\"fd_receipt_amount\":60,\"fd_receipt_operation\":3}";
  ui.answers = {kIdYes};
  EXPECT_TRUE(CancelActions().Cancel(row)) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(s.CallCount("CloseCheck"), 1);
  EXPECT_EQ(Intents(), 0);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"105|5"});
  EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT kkm_receipt FROM payments WHERE server_status = -105"),
            std::vector<std::string>{"8"});
  EXPECT_EQ(Money::Parse(PaysCash()), till - Money::Parse("60"));

  // A further retry finds it cancelled.
  ui.answers = {kIdYes};
  EXPECT_FALSE(CancelActions().Cancel(row));
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(s.CallCount("CloseCheck"), 1);
  EXPECT_EQ(Money::Parse(PaysCash()), till - Money::Parse("60"));
}

// A return receipt the register could not confirm, answered "printed"
// while no shift is open: the answer is kept and told, the row no longer
// asks for it, and the cancel is recorded in the next shift, its cash out
// of that shift's till.
TEST_F(ReceiptIntentTest, AReturnReceiptAnsweredPrintedWhileNoShiftIsOpenIsRecordedInTheNext) {
  sim::TScriptregState& s = StartScripted();
  s.LastDoc = 7;
  const TPayViewRow row = ServerPayment();
  s.DropLinkAt = "CloseCheck";
  ui.answers = {kIdYes};
  EXPECT_FALSE(CancelActions().Cancel(row));
  ASSERT_EQ(s.LastDoc, 8);
  s.LastDoc = 9;  // another document after it
  TPayReconciler reconciler(Fr(), cash.get(), db);
  ASSERT_EQ(reconciler.Reconcile().Unconfirmed, 1);
  ASSERT_TRUE(cash->CloseShift(Money(), Money()));

  ui.boxes.clear();
  ASSERT_TRUE(reconciler.Resolve("P1", "RP1", true)) << reconciler.LastError();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text,
            "Чек возврата напечатан, смена закрыта: отмена платежа будет записана после открытия смены.");
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"10|5"});
  {
    TReconcileController window(reconciler);
    window.Reload();
    ASSERT_EQ(window.Rows().size(), 1u);
    EXPECT_FALSE(window.CanAnswer(0));
    EXPECT_EQ(window.RowTexts(0)[5], "Отмена: чек возврата напечатан, будет записана после открытия смены");
  }

  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  EXPECT_EQ(reconciler.Reconcile().Finished, 1);
  EXPECT_EQ(Intents(), 0);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"105|5"});
  EXPECT_EQ(
      Rows(desk.files.PaymentsDB, "SELECT kkm_receipt || '|' || shift_id FROM payments WHERE server_status = -105"),
      std::vector<std::string>{"8|" + std::to_string(cash->ShiftID())});
  EXPECT_EQ(Rows(desk.files.CashDB, "SELECT amount FROM cash WHERE shift_id = " + std::to_string(cash->ShiftID())),
            std::vector<std::string>{"-60"});
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(s.CallCount("CloseCheck"), 1);
}

}  // namespace
}  // namespace tp
