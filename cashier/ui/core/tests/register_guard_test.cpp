// No register document while a payment's receipt waits for the register's
// answer: a document between the expected receipt and its check would take
// the number the check looks for.
#include "ui_core/register_guard.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "db_fixture.h"
#include "desk_fixture.h"
#include "fiscalscript/scriptreg_state.h"
#include "foundation/cashier_global_var.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/ui_services.h"
#include "page_sql/page_budget.h"
#include "run_fixture.h"
#include "ui_core/cash_forms.h"
#include "ui_core/pay_actions.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/payment_run.h"
#include "ui_core/register_actions.h"
#include "ui_core/shift_page.h"
#include "ui_core/zreport_form.h"

namespace tp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kGuardScriptIndex = 1;  // the scripted register stands in as Tallyhost

// Boxes recorded; every question answered Yes.
class DeskUI : public IUIServices {
 public:
  DeskUI() { SetUIServices(this); }
  ~DeskUI() override { SetUIServices(nullptr); }
  int Notify(const std::string& text, const std::string& caption, int kind) override {
    boxes.push_back({text, caption});
    return (kind & kMbYesNo) ? kIdYes : kIdOk;
  }
  void Pump() override {}
  // Boxes of the check that refused a document.
  int Refusals() const {
    int n = 0;
    for (const auto& [text, caption] : boxes)
      if (caption == kReconcileCaption && text.find("Документы ККМ недоступны до проверки") != std::string::npos) ++n;
    return n;
  }
  std::vector<std::pair<std::string, std::string>> boxes;
};

class RegisterGuardTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    desk.cashier.PersonID = 3;
    ASSERT_TRUE(test::LayOutRunInstallation(MOCKREG_PATH));
    Exec(desk.files.CashDB, "INSERT INTO encash_type VALUES (1, 'Внесение', 0), (2, 'Инкассация', 1);");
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
  // The scripted register instead of the emulator; its script and record.
  sim::TScriptregState& StartScripted() {
    fs::create_symlink(SCRIPTREG_PATH, desk.files.AppPath + "Fiscal/Tallyhost.so");
    script_lib = ::dlopen(SCRIPTREG_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(script_lib, nullptr);
    auto state = reinterpret_cast<sim::TScriptregStateFunc>(::dlsym(script_lib, "ScriptregState"));
    sim::TScriptregState& s = *state();
    s = sim::TScriptregState();
    Start(kGuardScriptIndex);
    return s;
  }
  // The register unreachable: its plug-in cannot be loaded at the start.
  void RegisterAway() {
    fs::rename(desk.files.AppPath + "Fiscal/Mockreg.so", desk.files.AppPath + "Fiscal/Mockreg.so.away");
    Start(0);
  }
  void RegisterBack() {
    fs::rename(desk.files.AppPath + "Fiscal/Mockreg.so.away", desk.files.AppPath + "Fiscal/Mockreg.so");
    Start(0);
  }

  // A payment stored with the receipt it expects next on the register, as
  // the run leaves it when killed before the print; printed too when asked.
  json Store(const std::string& id, const std::string& amount, bool printed = false) {
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    EXPECT_TRUE(fr.Connect());
    const int doc = fr.GetLastDocNumber() + 1;
    json pay, receipt;
    std::string error;
    EXPECT_TRUE(test::StoreWaitingPay(id, amount, doc, cash->ShiftID(), &pay, &receipt, &error)) << error;
    if (printed) {
      EXPECT_TRUE(PrintReceipt(fr, receipt));
    }
    fr.Disconnect();
    return receipt;
  }
  // A payment with an open receipt for the scripted register (document 5).
  void StoreScripted(const std::string& id) {
    json pay, receipt;
    std::string error;
    ASSERT_TRUE(test::StoreWaitingPay(id, "250.00", 5, cash->ShiftID(), &pay, &receipt, &error)) << error;
  }

  // The cash dialog confirmed with `amount` for account "408".
  bool CashAction(TCashAction action, const std::string& amount = "100.00") {
    TCashActionHooks h;
    h.CheckPermission = [](const std::string&) { return true; };
    h.ShowForm = [amount](TEncasForm& form) {
      const auto& accounts = form.Accounts();
      for (std::size_t i = 0; i < accounts.size(); ++i)
        if (accounts[i] == "408") form.SelectAccount(static_cast<int>(i));
      form.SetAmountText(amount);
      form.Confirm();
      return true;
    };
    TEncasForm form(desk.ctx);
    json x;
    return RunCashAction(desk.ctx, action, form, *cash, TFiscalPluginConnector::GetInstance(), &x, h);
  }
  TPayActions Actions() {
    TPayActions::Hooks h;
    h.CheckPermission = [](const std::string&) { return true; };
    return TPayActions(TFiscalPluginConnector::GetInstance(), cash.get(), nullptr, TPayActions::Settings(),
                       std::move(h), desk.ctx);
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
  // The receipt parameters the payment's open receipt holds.
  json IntentReceipt(const std::string& id) {
    const auto rows = Rows(desk.files.PaymentsDB, "SELECT receipt_json FROM pay_intents WHERE id = '" + id + "'");
    return rows.size() == 1 ? json::parse(rows[0]) : json();
  }
  std::int64_t Intents(const std::string& id) {
    return Count(desk.files.PaymentsDB, "SELECT count(*) FROM pay_intents WHERE id = '" + id + "'");
  }
  std::int64_t Docs() {
    return Count(emul, "SELECT ifnull(max(CAST(value AS INTEGER)), 0) FROM settings WHERE name = 'last_doc'");
  }
  std::string PaysCash() { return Rows(desk.files.CashDB, "SELECT ifnull(sum(amount), 0) FROM cash")[0]; }
  std::string CashIns() { return Rows(desk.files.CashDB, "SELECT ifnull(sum(amount), 0) FROM encash")[0]; }

  test::Desk desk{tmp / "Program/"};
  DeskUI ui;
  std::unique_ptr<TCashProcessor> cash;
  std::string emul;
  void* script_lib = nullptr;
};

// Killed after the intent, before the print; the register unreachable when
// the program came up, so the check waits. A cash-in must not take the
// document number the receipt expects.
TEST_F(RegisterGuardTest, ACashInWaitsForTheCheckAndNeverLendsItsNumberToAPayment) {
  Store("P1", "250.00");
  const std::int64_t docs = Docs();
  RegisterAway();
  TPayReconciler(TFiscalPluginConnector::GetInstance(), cash.get(), db).Reconcile();
  ASSERT_EQ(Intents("P1"), 1);

  // Refused with the payment named; nothing recorded.
  EXPECT_FALSE(CashAction(TCashAction::IncomMoney));
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes.back().second, kReconcileCaption);
  EXPECT_EQ(ui.boxes.back().first,
            "Чек платежа ожидает проверки в ККМ: ООО Связь 9001 250.00\r\nДокументы ККМ недоступны до проверки");
  EXPECT_EQ(CashIns(), "0");

  // The register is back: the check runs first and finds no receipt, then
  // the cash-in is made on the number the receipt had expected.
  RegisterBack();
  ui.boxes.clear();
  EXPECT_TRUE(CashAction(TCashAction::IncomMoney));
  EXPECT_EQ(Docs(), docs + 1);
  EXPECT_EQ(CashIns(), "100");
  EXPECT_EQ(ui.Refusals(), 0);
  EXPECT_EQ(Intents("P1"), 0);

  // Later checks never take the cash-in for the payment's receipt.
  Start(0);
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), db);
  EXPECT_EQ(reconciler.Reconcile().Finished, 0);
  EXPECT_EQ(Payment("P1"), std::vector<std::string>{"-100|0"});
  EXPECT_EQ(PaysCash(), "0");
  const std::vector<TUnfinishedPay> listed = reconciler.Unfinished();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].Waiting);  // the cashier's to carry out or delete
}

// "Удалить платеж" on a row whose receipt waits for the register's answer.
TEST_F(RegisterGuardTest, DeleteWaitsForTheRegistersAnswer) {
  struct Case {
    const char* name;
    bool printed;        // the receipt reached the register before the kill
    const char* status;  // of the payment once the register answered
    bool deleted;        // by the delete made then
  } cases[] = {
      {"printed before the kill", true, "-10", false},
      {"killed before the print", false, "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "P" + std::to_string(++n);
    const json receipt = Store(id, "250.00", c.printed);
    const std::string cash_before = PaysCash();
    RegisterAway();

    ui.boxes.clear();
    EXPECT_FALSE(Actions().Delete(Row(id, "250.00", receipt)));
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_EQ(ui.boxes.back().second, "Удаление платежа");
    EXPECT_NE(ui.boxes.back().first.find("Чек этого платежа ожидает ответа ККМ"), std::string::npos);
    EXPECT_EQ(Payment(id), std::vector<std::string>{"-100|0"});
    // Its parameters are held by the waiting receipt until it is settled.
    EXPECT_EQ(Params(id), 0);
    EXPECT_EQ(IntentReceipt(id)["add_pay"], receipt["add_pay"]);
    EXPECT_EQ(Intents(id), 1);
    EXPECT_EQ(PaysCash(), cash_before);

    // With the register back the check decides first: a printed receipt
    // finishes the payment instead of losing it.
    RegisterBack();
    const bool deleted = Actions().Delete(Row(id, "250.00", receipt));
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(Intents(id), 0);
    if (c.deleted) {
      EXPECT_TRUE(Payment(id).empty());
      EXPECT_EQ(Params(id), 0);
      EXPECT_EQ(PaysCash(), cash_before);
    } else {
      EXPECT_EQ(Payment(id), std::vector<std::string>{std::string(c.status) + "|" + std::to_string(Docs())});
      EXPECT_EQ(ui.boxes.back().first, "Платеж уже обработан");
      EXPECT_EQ(Params(id), 1);
    }
  }
}

// A page's receipt after an interrupted payment's, with the pages' day of
// lines far smaller than the receipt's: the check that settles the payment
// (or finds it cannot) writes the program's own lines, every one kept; the
// page's receipt writes page lines only. Once they are spent, the next
// page's receipt is refused whole: no check, no document, no plug-in line.
TEST_F(RegisterGuardTest, APagesReceiptKeepsTheChecksPaymentLinesPastThePagesBudget) {
  struct Case {
    const char* id;
    bool printed;      // the receipt reached the register before the kill
    const char* line;  // the check's line of the payment
  } cases[] = {
      {"P1", false, "платеж не проведен: [P1]"},
      // No cash session on a page's call: the payment waits, said in an error.
      {"P2", true, "но платеж не удалось завершить: [P2]"},
  };
  const json page = {{"check_param", {{"fiscal", false}, {"type", 1}, {"means_of_payment", 1}}},
                     {"add_pay", json::array({{{"name", "Страница"}, {"price", 1.0}}})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Store(c.id, "250.00", c.printed);
    TPageBudgetSettings budget;
    budget.log_bytes = 64;
    budget.today = [] { return 20261216; };
    SetPageBudgetSettings(budget);
    ForgetPageBudgets();
    const std::string print_before = LogText("Print");
    PrintPageReceipt(TFiscalPluginConnector::GetInstance(), page, db, desk.files.CashDB);
    const std::string log = MainLog(), print_after = LogText("Print");
    EXPECT_EQ(Intents(c.id), c.printed ? 1 : 0);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Within the day's page lines (a file's mark besides).
    EXPECT_LE(print_after.size(), print_before.size() + budget.log_bytes + 3) << print_after;

    // The day's page lines spent (by the receipt, or by the page where the
    // check refused it): the next page's receipt is refused.
    PageLog(std::string(1000, 'p'), lmJS, "JS");
    const std::string next = std::string(c.id) + "b";
    Store(next, "250.00", c.printed);
    const std::int64_t docs = Docs();
    const std::size_t main_before = MainLog().size();
    const std::string print_spent = LogText("Print");
    EXPECT_FALSE(PrintPageReceipt(TFiscalPluginConnector::GetInstance(), page, db, desk.files.CashDB));
    EXPECT_EQ(Docs(), docs);
    EXPECT_EQ(LogText("Print"), print_spent);
    // Not checked either: the interrupted payment waits for the program's own check.
    EXPECT_EQ(Intents(next), 1);
    EXPECT_EQ(MainLog().find("[" + next + "]", main_before), std::string::npos) << MainLog().substr(main_before);
    SetPageBudgetSettings(TPageBudgetSettings{});
    ForgetPageBudgets();
  }
}

// Every register document the desk makes besides the receipts, on the
// scripted register: refused while a receipt waits (the register does not
// tell its last document), made once the check has settled it.
TEST_F(RegisterGuardTest, EveryRegisterDocumentWaitsForTheCheck) {
  ASSERT_TRUE(cash->RegisterOperation("408", Money::Parse("1000"), 1, 1));
  sim::TScriptregState& s = StartScripted();
  const json copy_receipt = {{"check_param", {{"type", 1}, {"means_of_payment", 1}}},
                             {"add_pay", json::array({{{"name", "Оплата услуг"}, {"price", 30.0}}})}};
  TPayViewRow printed_row = Row("C1", "30.00", copy_receipt);
  printed_row.ServerStatus = 10;
  printed_row.KkmReceipt = 3;

  TRegisterActions::Hooks rh;
  rh.Cash = cash.get();
  const json x_report = {{"total_shift_amount", 0}, {"cash_in_kkm", 0}};
  rh.SmallXReport = [&x_report]() -> const json& { return x_report; };
  rh.ShiftFigures = [] {
    TShiftFigures f;
    f.KKMBDDiff = Money::Parse("12.50");
    return f;
  };
  auto reopen = [this] {
    if (!cash->ShiftOpened()) {
      ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
    }
  };

  struct Doc {
    const char* name;
    std::function<bool()> make;
    const char* call;  // the register export of the document; null: none
  } docs[] = {
      {"cash in", [&] { return CashAction(TCashAction::IncomMoney); }, "CashIncome"},
      {"cash out", [&] { return CashAction(TCashAction::OutcomMoney, "10.00"); }, "CashOutcome"},
      // Made in the database only: no register document, nothing to wait for.
      {"cash in, database only", [&] { return CashAction(TCashAction::IncomMoneyOnlyDB); }, nullptr},
      {"cash out, database only", [&] { return CashAction(TCashAction::OutcomMoneyOnlyDB, "10.00"); }, nullptr},
      {"X report",
       [&] {
         TRegisterActions(TFiscalPluginConnector::GetInstance(), desk.ctx, rh).XReport();
         return true;
       },
       "XReport"},
      {"Z report", [&] { return TRegisterActions(TFiscalPluginConnector::GetInstance(), desk.ctx, rh).ZReport(); },
       "ZReport"},
      {"correction receipt",
       [&] { return TRegisterActions(TFiscalPluginConnector::GetInstance(), desk.ctx, rh).RemoveDifference(); },
       "OpenCheck"},
      {"receipt copy", [&] { return Actions().PrintCopy(printed_row, false); }, "OpenCheck"},
      {"fiscal receipt copy", [&] { return Actions().PrintCopy(printed_row, true); }, "OpenCheck"},
      {"shift opening",
       [&] {
         cash->CloseShift(Money(), Money());
         json x;
         OpenShiftSteps(desk.ctx, *cash, &x, true, TWaitHooks());
         return cash->ShiftOpened();
       },
       "OpenShift"},
      {"shift closing",
       [&] {
         const json small_x = json::object();
         return TZReportForm(*cash, TFiscalPluginConnector::GetInstance(), small_x, nullptr, {}, desk.ctx).CloseShift();
       },
       "ZReport"},
  };
  int n = 0;
  for (const Doc& d : docs) {
    SCOPED_TRACE(d.name);
    const std::string id = "W" + std::to_string(++n);
    StoreScripted(id);
    const std::string cash_ins = CashIns();

    // The register connects but cannot tell its last document.
    s.Answers["GetLastDocNumber"] = -1;
    s.Replies.erase("GetLastDocData");
    s.Calls.clear();
    ui.boxes.clear();
    const bool made = d.make();
    reopen();
    if (d.call) {
      EXPECT_EQ(s.CallCount(d.call), 0);
      EXPECT_EQ(ui.Refusals(), 1);
      EXPECT_EQ(ui.boxes.empty() ? std::string() : ui.boxes.back().first,
                "Чек платежа ожидает проверки в ККМ: ООО Связь 9001 250.00\r\nДокументы ККМ недоступны до проверки");
      EXPECT_EQ(CashIns(), cash_ins);
    } else {
      EXPECT_TRUE(made);
      EXPECT_EQ(ui.Refusals(), 0);
    }
    EXPECT_EQ(Intents(id), 1);

    // The register answers: its last document is before the expected one,
    // so the receipt was never printed; the document goes ahead.
    s.Answers["GetLastDocNumber"] = 4;
    s.Replies["GetLastDocData"] = u"{\"doc_number\":4}";
    if (!d.call) {
      TPayReconciler(TFiscalPluginConnector::GetInstance(), cash.get(), db).Reconcile();
      continue;
    }
    s.Calls.clear();
    ui.boxes.clear();
    EXPECT_TRUE(d.make());
    reopen();
    EXPECT_GE(s.CallCount(d.call), 1);
    EXPECT_EQ(ui.Refusals(), 0);
    EXPECT_EQ(Intents(id), 0);
    EXPECT_EQ(Payment(id), std::vector<std::string>{"-100|0"});
  }
}

}  // namespace
}  // namespace tp
