// The queue run over the register emulator plug-in and real databases.
#include "ui_core/payment_run.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include "db_fixture.h"
#include <dlfcn.h>

#include "cardfake/cardfake_state.h"
#include "exchange/dm_sender.h"
#include "exchange/worker_registry.h"
#include "foundation/cashier_global_var.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_constants.h"
#include "operations/fiscal_lib_api.h"
#include "operations/pay_card_processor.h"
#include "platform/dispatcher.h"
#include "desk_fixture.h"
#include "run_fixture.h"
#include "ui_core/card_journal.h"
#include "ui_core/pay_actions.h"
#include "ui_core/reconcile_controller.h"
#include "ui_fixture.h"

namespace tp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Fixture of a whole queue run: it installs the databases, a service catalogue, receipt templates,
// the register emulator plug-in and an open cash shift, and replaces the run's UI hooks with
// recorders. Each test then queues rows, runs Execute and reads the files, the emulator and
// events.
class PaymentRunTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    // PersonID 3 is the person_id the stored rows are expected to carry.
    desk.cashier.PersonID = 3;
    desk.cashier.PointNum = 42;
    const TGlobalVars& g = desk.files;
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    // Two cash means, 1 and 2, matching payment_mean 1 for cash and 2 for card in the expected
    // rows.
    Exec(g.CashDB, "INSERT INTO cash_means VALUES (1, 'Наличные', 1), (2, 'Карта', 0);");
    // Service 101 has account 408 and an INN, 200 an account padded with spaces and no INN, 533 is
    // the fee service with 407, and 488 has an empty INN. The padded account is expected to reach
    // the stored rows unchanged.
    Exec(g.ServicesDB,
         "INSERT INTO services (id, name, full_name, account, inn) VALUES "
         "(101, 'Связь', 'ООО Связь', '408', '7701000001'), (200, 'Штраф', 'Штрафы', ' 406 ', NULL), "
         "(533, 'Комиссия', 'Комиссия за оплату картой', '407', NULL), (488, 'Короткий', 'Короткий чек', '408', '');");
    ASSERT_TRUE(platform::ForceDirectories(g.AppPath + "Fiscal/"));
    ASSERT_TRUE(platform::ForceDirectories(g.ConfigPath));
    ASSERT_TRUE(platform::ForceDirectories(g.ReceiptTemplatesPath));
    ::setenv("TILLPOST_HOST_PROGRAM", (g.AppPath + "Tillpost").c_str(), 1);
    // The emulator plug-in is linked into the program's Fiscal folder, where the connector's
    // Init(0) is expected to find it.
    fs::create_symlink(MOCKREG_PATH, g.AppPath + "Fiscal/Mockreg.so");
    WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0);
    WriteIniInteger(g.FiscalIni, "Mockreg", "PaperWidth", 42);
    // Both templates print a fixed title and the received amount; the tests that empty
    // accuring_fee show it is the fee receipt's template.
    for (const char* name : {"default", "accuring_fee"})
      WriteFile(g.ReceiptTemplatesPath + name + ".chk", R"({"Fiscal": true, "lines": [
        {"line": "КАССОВЫЙ ЧЕК", "align": "center", "const": true},
        {"line": "Принято:", "add_pay": true}]})");
    // File in which the emulator keeps its registrations, counted by EmulatorSales.
    emul = db + "FREmul.db";

    // Cash processor for person 3 with waits made instant; an opened shift is needed before a run,
    // as the shift-closed case shows.
    cash = std::make_unique<TCashProcessor>(3);
    cash->SetWait([](std::chrono::milliseconds) {});
    ASSERT_TRUE(cash->Init());
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));

    // The connector is a singleton, destroyed in TearDown so each test starts it afresh.
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Init(0));
    fr.SetFRDisabled(false);

    // Each hook appends to events in the order the run calls it, which OneCashPaymentEndToEnd
    // checks in full.
    hooks.EnableWindow = [this](bool on) { events.push_back(on ? "window:on" : "window:off"); };
    // The change dialog records the sums shown, runs on_change while it is open, hands back
    // choice, and is refused when cancel is set.
    hooks.ShowChangeForm = [this](const TPaySumm& s, bool, TChangeChoice* c) {
      sums = s;
      events.push_back("change");
      if (on_change) on_change();
      *c = choice;
      return !cancel;
    };
    // Records amount received, change, mode and receipt count; the tests expect mode 1 for cash
    // and 2 for card.
    hooks.ShowChangeHelp = [this](Money amount, Money change, int mode, int receipts) {
      events.push_back("help " + amount.ToString(2) + " " + change.ToString(2) + " " + std::to_string(mode) + " " +
                       std::to_string(receipts));
    };
    hooks.IncReceipt = [this] { ++inc_receipts; };
    hooks.EnableSendAction = [this](bool on) { events.push_back(on ? "send:on" : "send:off"); };
    // Fixed id and receipt for the fee payment, so tests can find its row.
    hooks.GenPayID = [] { return std::string("fee-id"); };
    hooks.GenPayReceipt = [] { return std::string("fee-receipt"); };
    hooks.UpdateCashSumm = [this](const json& x) {
      small_x = x;
      return std::make_pair(std::string("100.50 р."), std::string("100.50 р."));
    };
    hooks.QueueSendPays = [this] { events.push_back("stSendPays"); };
    hooks.StartDBBackup = [this] { events.push_back("backup"); };
    hooks.Wait = [](std::chrono::milliseconds) {};
  }
  // The connector and fiscal library go before the cash processor and the base's files.
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash.reset();
    ::unsetenv("TILLPOST_HOST_PROGRAM");
    test::DBTest::TearDown();
  }

  // Builds a new run on each call, replacing the previous one, so hooks changed by a test take
  // effect; run keeps the last for NotSaved and the file names.
  TPaymentRun& Run() {
    run = std::make_unique<TPaymentRun>(queue, TFiscalPluginConnector::GetInstance(), cash.get(), hooks, desk.ctx);
    return *run;
  }
  static json Receipt() {
    return {{"check_param", {{"type", 1}}},
            {"service_full_name", "ООО Связь"},
            {"add_pay", json::array({{{"name", "Оплата услуг"}, {"price", 100.5}}})}};
  }
  // Page parameters: service may be a number or a text, and acc carries an apostrophe.
  static json Params(const std::string& id, const json& service, const std::string& amount) {
    return {{"id", id},         {"receipt", "R" + id},    {"service", service}, {"acc", "O'Brien 9001"},
            {"amount_pl", amount}, {"amount_kl", amount}, {"amount_fee", "0"},  {"service_name", "Связь"}};
  }
  // Queues a row as the page would: parameters and receipt kept as JSON text, amount_kl equal to
  // amount_pl, a numeric amount parsed from its dump.
  void Add(const json& params, const json& receipt = Receipt()) {
    TQueuePay p;
    p.id = params.value("id", "");
    p.receipt = params.value("receipt", "");
    p.service_name = "Связь";
    p.account = "9001";
    bool ok = false;
    const json amount = params.value("amount_pl", json("0"));
    p.amount_pl = Money::Parse(amount.is_string() ? amount.get<std::string>() : amount.dump(), &ok);
    p.amount_kl = p.amount_pl;
    p.params_json = params.dump();
    p.receipt_json = receipt.dump();
    queue.Append(p);
  }
  // Rows in insertion order; kkm_receipt counts the run's register documents 1, 2, ... and is -1
  // or 0 where none was printed.
  std::vector<std::string> Payments() {
    return Rows(desk.files.PaymentsDB,
                "SELECT id, service, server_status, amount_pl, payment_mean, account, kkm_receipt FROM payments "
                "ORDER BY rowid");
  }
  std::int64_t EmulatorSales() { return Count(emul, "SELECT count(*) FROM registration"); }
  std::vector<std::string> CashRows() {
    return Rows(desk.files.CashDB, "SELECT account, amount, mean, operation_type FROM cash ORDER BY rowid");
  }
  // Full paths of the files in a subfolder of PaysPath; a missing folder sets ec instead of
  // throwing and gives an empty list.
  std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(desk.files.PaysPath + folder, ec)) names.push_back(e.path().string());
    return names;
  }
  std::int64_t EmulatorDoc() { return TFiscalPluginConnector::GetInstance().GetLastDocNumber(); }

  // The desk under the temporary folder supplies the cashier settings, file paths and context the
  // run reads.
  test::Desk desk{tmp / "Program/"};
  test::RecordingUI ui;
  std::string emul;
  std::unique_ptr<TCashProcessor> cash;
  // The queue reads fee settings from desk.cashier, so tests change them there.
  TPaymentQueue queue{desk.cashier};
  TPaymentRun::Hooks hooks;
  std::unique_ptr<TPaymentRun> run;
  TChangeChoice choice;
  bool cancel = false;
  std::function<void()> on_change;
  TPaySumm sums;
  std::vector<std::string> events;
  int inc_receipts = 0;
  json small_x;
};

TEST_F(PaymentRunTest, OneCashPaymentEndToEnd) {
  // The upload command goes into the real command queue.
  platform::ManualClock clock;
  // A manual clock and no workers keep the sender from running, so the upload command stays in the
  // sender table.
  platform::Dispatcher dispatcher(clock);
  TWorkerRegistry none;
  TDMSender::Options o;
  o.Dispatcher = &dispatcher;
  o.Workers = &none;
  o.UI = &ui;
  TDMSender sender(o);
  hooks.QueueSendPays = [&] { sender.AddCommand(stSendPays, ""); };

  json params = Params("1", "101", "100.5");
  // A unit with a trailing apostrophe must be stored unchanged.
  params["unit"] = "шт'";
  Add(params);
  // Change 9.50 on 100.50 means 110.00 received, as the help event shows.
  choice.Change = Money::Parse("9.50");
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);

  // Finished at -10 with mean 1, account 408 from the catalogue and kkm_receipt 1, the first
  // document.
  EXPECT_EQ(Payments(), std::vector<std::string>{"1|101|-10|100.5|1|408|1"});
  EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT acc, unit, shift_id, person_id, quantity, price FROM payments"),
            std::vector<std::string>{"O'Brien 9001|шт'|" + std::to_string(cash->ShiftID()) + "|3|1|100.5"});
  // The stored receipt is completed by the run: fiscal true, the service's INN as ProviderInn and
  // kkm_info with the document number.
  const json stored = json::parse(Rows(desk.files.PaymentsParamDB, "SELECT receipt_param FROM payments_param")[0]);
  EXPECT_EQ(stored["check_param"]["fiscal"], true);
  EXPECT_EQ(stored["check_param"]["register_param"]["ProviderInn"], "7701000001");
  EXPECT_EQ(stored["kkm_info"]["doc_number"], 1);
  EXPECT_EQ(Count(desk.files.PaymentsParamDB, "SELECT count(*) FROM ofd_param"), 1);
  EXPECT_EQ(EmulatorSales(), 1);
  EXPECT_EQ(CashRows(), std::vector<std::string>{"408|100.5|1|1"});
  // One row in the sender table, not yet processed.
  EXPECT_EQ(Rows(desk.files.SenderDB, "SELECT type, processed FROM sender"), std::vector<std::string>{"0|False"});

  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(sums.Amount.ToString(2), "100.50");
  // The window is disabled, the dialog shown, sending disabled, the change help shown and a backup
  // started; the window is enabled last.
  EXPECT_EQ(events, (std::vector<std::string>{"window:off", "change", "send:off", "help 110.00 9.50 1 1",
                                              "backup", "window:on"}));
  EXPECT_EQ(inc_receipts, 1);
  EXPECT_TRUE(small_x.is_object());
  EXPECT_TRUE(Files("NotSaved").empty());
  EXPECT_TRUE(ui.boxes.empty());
  // The run leaves the register disconnected.
  EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());
  // The main log closes the run naming the number of rows.
  EXPECT_NE(MainLog().find("Окончено проведение платежей из очереди [1]"), std::string::npos);
}

// Two card rows with a 1.5 % fee and a 10.00 minimum.
TEST_F(PaymentRunTest, CardPaymentChargesTheFeesAndStoresTheFeeFirst) {
  desk.cashier.CashlessEnabled = true;
  desk.cashier.AccuringFee = Money::Parse("1.5");
  desk.cashier.AccuringMinFee = Money::Parse("10");
  WriteIniBool(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", true);
  std::string charged;
  json ids;
  hooks.CardPay = [&](Money amount, std::int64_t, const json& i, json& info, std::string*) {
    charged = amount.ToString(2);
    ids = i;
    info = {{"card_type", "VISA"}, {"pan", "4111****1111"}, {"amount", amount.ToDouble()}};
    return true;
  };
  Add(Params("1", "101", "100"));
  Add(Params("2", "101", "1000"));
  choice.PayMean = 2;
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);

  // Fees: 10.00 (the minimum) and 15.00 (1.5 %).
  EXPECT_EQ(charged, "1125.00");
  // The charge hook gets the ids of the queued rows in order.
  EXPECT_EQ(ids, json::array({"1", "2"}));
  // The fee row comes first, with service 533, account 407, both fees in one amount of 25 and
  // document 1; the rows follow as documents 2 and 3.
  EXPECT_EQ(Payments(), (std::vector<std::string>{"fee-id|533|-10|25|2|407|1", "1|101|-10|100|2|408|2",
                                                  "2|101|-10|1000|2|408|3"}));
  // The fee row's acc_param lists the ids it covers and the card info the hook returned.
  const json acc = json::parse(
      Rows(desk.files.PaymentsParamDB, "SELECT acc_param FROM payments_param WHERE id = 'fee-id'")[0]);
  EXPECT_EQ(acc["pays_param"], json::parse(R"([{"id":"1"},{"id":"2"}])"));
  EXPECT_EQ(acc["pay_card_info"]["pan"], "4111****1111");
  const json row = json::parse(Rows(desk.files.PaymentsParamDB, "SELECT acc_param FROM payments_param WHERE id = '2'")[0]);
  EXPECT_EQ(row["pay_card_info"]["card_type"], "VISA");
  // One cash line per stored row, fee included, all mean 2 and operation type 1.
  EXPECT_EQ(CashRows(), (std::vector<std::string>{"407|25|2|1", "408|100|2|1", "408|1000|2|1"}));
  // The change help shows the rows' sum without fees, no change, mode 2 and three receipts.
  EXPECT_NE(std::find(events.begin(), events.end(), "help 1100.00 0.00 2 3"), events.end());
  EXPECT_EQ(inc_receipts, 3);
}

// A new fee scale arriving while the change dialog is open changes neither
// the charge nor the fee payment: both keep the fees the cashier was shown.
TEST_F(PaymentRunTest, FeeStoredIsTheFeeCharged) {
  desk.cashier.CashlessEnabled = true;
  desk.cashier.AccuringMinFee = Money::Parse("10");
  WriteIniBool(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", true);
  std::string charged;
  hooks.CardPay = [&](Money amount, std::int64_t, const json&, json& info, std::string*) {
    charged = amount.ToString(2);
    info = {{"card_type", "VISA"}};
    return true;
  };
  // Raises the minimum to 30 while the dialog is open; the charge stays 100 + 10 and the fee row
  // stores 10.
  on_change = [this] { desk.cashier.AccuringMinFee = Money::Parse("30"); };
  Add(Params("1", "101", "100"));
  choice.PayMean = 2;
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  EXPECT_EQ(charged, "110.00");
  EXPECT_EQ(Payments(), (std::vector<std::string>{"fee-id|533|-10|10|2|407|1", "1|101|-10|100|2|408|2"}));
  EXPECT_EQ(CashRows(), (std::vector<std::string>{"407|10|2|1", "408|100|2|1"}));
}

// The card charged through the card binding over the scripted connector.
TEST_F(PaymentRunTest, CardChargedThroughTheCardBinding) {
  // The card processor singleton over the cardfake plug-in, with one scripted approval.
  const std::string settings = desk.files.ConfigPath + "Settings.ini";
  ASSERT_TRUE(platform::ForceDirectories(desk.files.AppPath + "PlasticPlg/"));
  fs::create_symlink(CARDFAKE_PATH, desk.files.AppPath + "PlasticPlg/Dualbridge.so");
  WriteIniString(settings, "POSCardTerminal", "Type", "0");
  WriteIniString(settings, "POSCardTerminal", "TerminalID", "00012345");
  WriteIniBool(settings, "POSCardTerminal", "POSCardEnabled", true);
  // The test opens the plug-in itself to reach the state its scripts are set on.
  void* lib = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto state_fn = reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(lib, "CardfakeState"));
  ASSERT_NE(state_fn, nullptr);
  sim::TCardfakeState& fake = *state_fn();
  // Drops scripts and requests left by earlier tests.
  fake = sim::TCardfakeState();
  // Approval for 115.00, the 100 row plus its 15.00 minimum fee.
  fake.Scripts["pay"].push_back({json{{"rc", 0}, {"Amount", 115.0}, {"display_msg", "ОДОБРЕНО"},
                                      {"card_type", "VISA"}, {"pan", "4111********1111"}, {"auth_code", "A1"}}
                                     .dump(),
                                 -1,
                                 {}});
  {
    TPayCardProcessor& card = TPayCardProcessor::GetInstance();
    card.SetFiscalProccesor(&TFiscalPluginConnector::GetInstance());
    card.SetSleep([](std::chrono::milliseconds) {});
    ASSERT_TRUE(card.Init());
    hooks.CardPay = [&card](Money amount, std::int64_t op, const json& ids, json& info, std::string* msg) {
      const bool ok = card.Pay(amount, ids, info, op);
      *msg = card.LastMsg();
      return ok;
    };
    desk.cashier.CashlessEnabled = true;
    desk.cashier.AccuringMinFee = Money::Parse("15");
    Add(Params("1", "101", "100"));
    choice.PayMean = 2;
    EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
    // Destroyed inside the block, before the state is read and the library closed.
    TPayCardProcessor::DestroyInstance();
  }
  ASSERT_EQ(fake.Count("pay"), 1);
  // The terminal was asked for 115.00.
  EXPECT_EQ(json::parse(fake.Requests[0])["Amount"], 115.0);
  const auto rows = Payments();
  ASSERT_EQ(rows.size(), 2u);
  // The 15 fee row first, then the row paid by card.
  EXPECT_EQ(rows[0].substr(0, 17), "fee-id|533|-10|15");
  EXPECT_EQ(rows[1].substr(0, 15), "1|101|-10|100|2");
  const json acc = json::parse(Rows(desk.files.PaymentsParamDB, "SELECT acc_param FROM payments_param WHERE id = '1'")[0]);
  EXPECT_EQ(acc["pay_card_info"]["pan"], "4111********1111");
  ::dlclose(lib);
}

// The change window of a cash payment stays until the cashier closes it; the
// next payment hides it before its received sum is asked for, so the card
// charge that follows never shows the cash payment's sum and change.
TEST_F(PaymentRunTest, TheChangeWindowShowsNoOtherPaymentDuringACardCharge) {
  WriteIniBool(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", true);
  std::string window;  // what the change window shows; empty while hidden
  hooks.ShowChangeHelp = [&](Money amount, Money change, int mode, int) {
    window = amount.ToString(2) + " " + change.ToString(2) + " " + std::to_string(mode);
  };
  hooks.HideChangeHelp = [&] { window.clear(); };
  std::vector<std::string> seen;
  // Records what the change window shows each time the dialog opens.
  on_change = [&] { seen.push_back("dialog: " + window); };
  hooks.CardPay = [&](Money amount, std::int64_t, const json&, json& info, std::string*) {
    seen.push_back("charge: " + window);
    info = {{"card_type", "VISA"}, {"amount", amount.ToDouble()}};
    return true;
  };
  Add(Params("1", "101", "300"));
  choice.Change = Money::Parse("69.50");
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  // After the cash run the window still shows 369.50 received and 69.50 change.
  EXPECT_EQ(window, "369.50 69.50 1");
  Add(Params("2", "101", "150"));
  // A fresh choice, so the cash run's change does not carry into the card run.
  choice = TChangeChoice();
  choice.PayMean = 2;
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  // The second run opens the dialog twice, each time with the window hidden, and charges while it
  // is still hidden.
  EXPECT_EQ(seen, (std::vector<std::string>{"dialog: ", "dialog: ", "charge: "}));
  // After the charge the window shows the card row: 150.00, no change, mode 2.
  EXPECT_EQ(window, "150.00 0.00 2");
}

// Card chosen while the terminal is off in the settings: CardPay is never called.
TEST_F(PaymentRunTest, CardWithoutTerminalCarriesTheStandAloneInfo) {
  Add(Params("1", "101", "50"));
  choice.PayMean = 2;
  bool called = false;
  hooks.CardPay = [&](Money, std::int64_t, const json&, json&, std::string*) { return called = true; };
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  EXPECT_FALSE(called);
  const json acc = json::parse(Rows(desk.files.PaymentsParamDB, "SELECT acc_param FROM payments_param")[0]);
  // The row carries the stand-alone terminal text as pan and the row's amount.
  EXPECT_EQ(acc["pay_card_info"]["pan"], "POS терминал в автономном режиме");
  EXPECT_EQ(acc["pay_card_info"]["amount"], 50.0);
  // No fee: no fee row.
  EXPECT_EQ(Payments(), std::vector<std::string>{"1|101|-10|50|2|408|1"});
}

// With SmallCheck on: a not-fiscal row, an empty receipt, a short-receipt service, an ordinary row
// and a not-fiscal short one.
TEST_F(PaymentRunTest, NotFiscalRowEmptyReceiptAndShortReceipt) {
  desk.cashier.SmallCheck = true;
  const test::ProgramCashierValues program(desk.cashier);
  json nf = Params("1", "101", "10");
  nf["not_fiscal"] = true;
  Add(nf);
  Add(Params("2", "200", "20"), json::object());
  Add(Params("3", "488", "30"));
  Add(Params("4", "101", "40"));
  // A short receipt of a not-fiscal row prints nothing either.
  json nf_short = Params("5", "488", "50");
  nf_short["not_fiscal"] = true;
  Add(nf_short);
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);

  // Rows without a register receipt get kkm_receipt -1 and take no document number, so 488 gets 1
  // and 101 gets 2; service 200's account keeps its spaces.
  EXPECT_EQ(Payments(), (std::vector<std::string>{"1|101|-10|10|1|408|-1", "2|200|-10|20|1| 406 |-1",
                                                  "3|488|-10|30|1|408|1", "4|101|-10|40|1|408|2",
                                                  "5|488|-10|50|1|408|-1"}));
  const json nfr = json::parse(Rows(desk.files.PaymentsParamDB,
                                    "SELECT receipt_param FROM payments_param WHERE id = '1'")[0]);
  // A not-fiscal row records fr_disabled and doc_number -1.
  EXPECT_EQ(nfr["kkm_info"]["fr_disabled"], true);
  EXPECT_EQ(nfr["kkm_info"]["doc_number"], -1);
  const json empty = json::parse(Rows(desk.files.PaymentsParamDB,
                                      "SELECT receipt_param FROM payments_param WHERE id = '2'")[0]);
  EXPECT_EQ(empty["kkm_info"]["doc_number"], -1);
  // One registration line for the short receipt, one for the template.
  EXPECT_EQ(Rows(emul, "SELECT amount FROM registration ORDER BY rowid"), (std::vector<std::string>{"30", "100.5"}));
  // The register is enabled again after the not-fiscal rows.
  EXPECT_TRUE(TFiscalPluginConnector::GetInstance().FREnabled());
  // Every row, printed or not, registers cash.
  EXPECT_EQ(CashRows().size(), 5u);
}

// Row 2 (an SQL fragment as service) and row 4 (a negative amount) cannot be stored; the others
// are stored and numbered 1 to 3 with no gap.
TEST_F(PaymentRunTest, FailedInsertsGoToOneNotSavedFile) {
  const char* bad_services[] = {"101", "1); DROP TABLE payments;--", "101", "101", "101"};
  const char* amounts[] = {"10", "20", "30", "-40", "50"};
  for (int i = 0; i < 5; ++i) Add(Params(std::to_string(i + 1), bad_services[i], amounts[i]));
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);

  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(Payments(), (std::vector<std::string>{"1|101|-10|10|1|408|1", "3|101|-10|30|1|408|2",
                                                  "5|101|-10|50|1|408|3"}));
  EXPECT_EQ(Count(desk.files.PaymentsParamDB, "SELECT count(*) FROM payments_param"), 3);
  // Both failures go to one file in NotSaved, whose path NotSavedFile returns.
  ASSERT_EQ(Files("NotSaved").size(), 1u);
  EXPECT_EQ(run->NotSavedFile(), Files("NotSaved")[0]);
  const json listed = json::parse(ReadFile(run->NotSavedFile()));
  // The file lists the failed rows' page parameters as they were queued.
  EXPECT_EQ(listed, json::array({Params("2", "1); DROP TABLE payments;--", "20"), Params("4", "101", "-40")}));
  EXPECT_TRUE(Files("NotPrinted").empty());
  ASSERT_EQ(ui.boxes.size(), 1u);
  // One message box names the count and the file.
  EXPECT_EQ(ui.boxes[0].text, "Не удалось сохранить 2 платежей\r\nОбратитесь в службу поддержки и отправьте файл\r\n" +
                                  run->NotSavedFile());
  EXPECT_EQ(ui.boxes[0].caption, "Ошибка сохранения платежей");
  // Progress advances for each of the five rows, stored or not.
  EXPECT_EQ(inc_receipts, 5);
}

TEST_F(PaymentRunTest, DuplicateRowIsRefusedAndTheStoredOneKept) {
  Add(Params("1", "101", "10"));
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  // Repeats the stored (id, receipt) with another amount: refused and listed, the stored amount 10
  // kept.
  Add(Params("1", "101", "99"));
  Add(Params("2", "101", "20"));
  ASSERT_EQ(run->Execute(), TPaymentRun::TResult::Done);
  // The second Execute on the same run numbers on: row 2 gets document 2.
  EXPECT_EQ(Payments(), (std::vector<std::string>{"1|101|-10|10|1|408|1", "2|101|-10|20|1|408|2"}));
  EXPECT_EQ(run->NotSaved(), 1);
  EXPECT_EQ(json::parse(ReadFile(run->NotSavedFile())), json::array({Params("1", "101", "99")}));
}

TEST_F(PaymentRunTest, UnprintedReceiptStaysStoredAndIsListed) {
  // A template with no lines makes row 1's receipt fail.
  WriteFile(desk.files.ReceiptTemplatesPath + "broken.chk", R"({"Fiscal": true, "lines": []})");
  json r = Receipt();
  r["receipt_template"] = "broken";
  Add(Params("1", "101", "10"), r);
  Add(Params("2", "101", "20"));
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  // Row 1 stays at -100 with kkm_receipt 0 and no cash line; row 2 still prints as document 1.
  EXPECT_EQ(Payments(), (std::vector<std::string>{"1|101|-100|10|1|408|0", "2|101|-10|20|1|408|1"}));
  EXPECT_EQ(run->NotPrinted(), 1);
  EXPECT_EQ(json::parse(ReadFile(run->NotPrintedFile())), json::array({Params("1", "101", "10")}));
  EXPECT_TRUE(Files("NotSaved").empty());
  EXPECT_EQ(CashRows(), std::vector<std::string>{"408|20|1|1"});
}

// Each case refuses the run before anything is stored, printed or registered; the queue keeps its
// two rows and the window must be enabled again.
TEST_F(PaymentRunTest, RefusalsBeforeTheRunLeaveTheQueue) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    TPaymentRun::TResult expected;
  };
  const std::vector<Case> cases = {
      {"cancelled", [&] { cancel = true; }, TPaymentRun::TResult::Cancelled},
      {"register off, answer no",
       [&] {
         TFiscalPluginConnector::GetInstance().SetFRDisabled(true);
         // Register off and the cashier answering no to the question.
         ui.answers = {kIdNo};
       },
       TPaymentRun::TResult::Refused},
      {"card module missing",
       [&] {
         choice.PayMean = 2;
         // The terminal is enabled but no card hook is set.
         WriteIniBool(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", true);
       },
       TPaymentRun::TResult::CardFailed},
      {"card refused",
       [&] {
         choice.PayMean = 2;
         WriteIniBool(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", true);
         hooks.CardPay = [](Money, std::int64_t, const json&, json&, std::string* msg) {
           *msg = "Отказ";
           return false;
         };
       },
       TPaymentRun::TResult::CardFailed},
      {"second run",
       [&] {
         // A run started from inside the dialog of a running one must answer Busy; the outer run
         // is then cancelled.
         on_change = [&] { EXPECT_EQ(run->Execute(), TPaymentRun::TResult::Busy); };
         cancel = true;
       },
       TPaymentRun::TResult::Cancelled},
      {"register not inited", [&] { TFiscalPluginConnector::GetInstance().Deinit(); },
       TPaymentRun::TResult::NoRegister},
      {"shift closed", [&] { cash->CloseShift(Money(), Money()); }, TPaymentRun::TResult::ShiftRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's arrangement before this one is arranged.
    queue.Clear();
    Add(Params("1", "101", "10"));
    Add(Params("2", "101", "20"));
    TFiscalPluginConnector::GetInstance().SetFRDisabled(false);
    WriteIniBool(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", false);
    choice = TChangeChoice();
    cancel = false;
    on_change = nullptr;
    hooks.CardPay = nullptr;
    c.arrange();
    EXPECT_EQ(Run().Execute(), c.expected);
    EXPECT_EQ(queue.Size(), 2u);
    EXPECT_TRUE(Payments().empty());
    EXPECT_TRUE(CashRows().empty());
    EXPECT_FALSE(run->Running());
    EXPECT_EQ(events.back(), "window:on");
    events.clear();
  }
  // No case reached the emulator.
  EXPECT_EQ(EmulatorSales(), 0);
  ui.boxes.clear();
  queue.Clear();
  // An empty queue answers Empty.
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::Empty);
}

// No error leaves the run for the window's event loop; rows the run did not
// reach are listed with the failed ones before the queue is emptied.
TEST_F(PaymentRunTest, ErrorsStayInsideTheRun) {
  // Kept to restore the recording dialog for the second half.
  const auto change_form = hooks.ShowChangeForm;
  // A throwing dialog: Execute must catch it, answer Failed, keep the queue and enable the window.
  hooks.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice*) -> bool { throw std::runtime_error("окно"); };
  Add(Params("1", "101", "10"));
  TPaymentRun::TResult result = TPaymentRun::TResult::Done;
  EXPECT_NO_THROW(result = Run().Execute());
  EXPECT_EQ(result, TPaymentRun::TResult::Failed);
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_FALSE(run->Running());
  EXPECT_EQ(events.back(), "window:on");
  EXPECT_TRUE(Payments().empty());

  hooks.ShowChangeForm = change_form;
  queue.Clear();
  for (const char* id : {"1", "2", "3"}) Add(Params(id, "101", "10"));
  int shown = 0;
  // Progress throws after the first row is stored: rows 2 and 3 are listed as not saved, the queue
  // is emptied and the upload still queued.
  hooks.IncReceipt = [&] {
    if (++shown == 1) throw std::runtime_error("прогресс");
  };
  EXPECT_NO_THROW(result = Run().Execute());
  EXPECT_EQ(result, TPaymentRun::TResult::Done);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(Payments(), std::vector<std::string>{"1|101|-10|10|1|408|1"});
  ASSERT_FALSE(run->NotSavedFile().empty());
  EXPECT_EQ(json::parse(ReadFile(run->NotSavedFile())), json::array({Params("2", "101", "10"), Params("3", "101", "10")}));
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text.rfind("Не удалось сохранить 2 платежей\r\n", 0), 0u);
  EXPECT_NE(std::find(events.begin(), events.end(), "stSendPays"), events.end());
}

// A failure after the card was charged, before the first receipt: the
// queue's rows are listed as not saved; a cash run keeps its queue.
TEST_F(PaymentRunTest, FailureBetweenChargeAndReceiptsKeepsTheRows) {
  // The change help throws in a cash run: Failed, the queue kept, nothing stored.
  hooks.ShowChangeHelp = [](Money, Money, int, int) { throw std::runtime_error("окно"); };
  Add(Params("1", "101", "10"));
  Add(Params("2", "101", "10"));
  TPaymentRun::TResult result = TPaymentRun::TResult::Done;
  EXPECT_NO_THROW(result = Run().Execute());
  EXPECT_EQ(result, TPaymentRun::TResult::Failed);
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_TRUE(Payments().empty());

  // The same throw in a card run after the charge: the run answers Done, empties the queue and
  // lists both rows as not saved.
  desk.cashier.CashlessEnabled = true;
  choice.PayMean = 2;
  hooks.CardPay = [](Money, std::int64_t, const json&, json& info, std::string*) {
    info = json{{"card_type", "VISA"}};
    return true;
  };
  WriteIniBool(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", true);
  EXPECT_NO_THROW(result = Run().Execute());
  EXPECT_EQ(result, TPaymentRun::TResult::Done);
  EXPECT_TRUE(queue.Empty());
  ASSERT_FALSE(run->NotSavedFile().empty());
  EXPECT_EQ(json::parse(ReadFile(run->NotSavedFile())).size(), 2u);
}

TEST_F(PaymentRunTest, FeeTable) {
  desk.cashier.CashlessEnabled = true;
  // Worked cases of AccuringFee: 1.5 % of 100.00 is 1.50, raised to 10.00 by the minimum; 0.30 at
  // 1.5 % gives 0.00 and 0.70 gives 0.01; a zero percent gives the minimum.
  struct Case {
    const char *fee, *min, *amount, *expected;
  } cases[] = {
      {"1.5", "0", "100.00", "1.50"},  {"1.5", "10", "100.00", "10.00"}, {"2", "0", "0.25", "0.01"},
      {"1.5", "0", "0.30", "0.00"},    {"1.5", "0", "0.70", "0.01"},     {"1", "0", "1.50", "0.01"},
      {"0", "5", "100.00", "5.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fee) + "% min " + c.min + " of " + c.amount);
    desk.cashier.AccuringFee = Money::Parse(c.fee);
    desk.cashier.AccuringMinFee = Money::Parse(c.min);
    TQueuePay p;
    p.amount_pl = Money::Parse(c.amount);
    // AccuringFee reads the percent and minimum from desk.cashier at each call.
    EXPECT_EQ(queue.AccuringFee(p).ToString(2), c.expected);
  }
  // Without a fee the fee payment stores nothing and succeeds.
  desk.cashier.AccuringFee = Money();
  desk.cashier.AccuringMinFee = Money();
  Add(Params("1", "101", "10"));
  // With both zero InsertAccuringPay succeeds and stores no row.
  EXPECT_TRUE(Run().InsertAccuringPay(2, nullptr));
  EXPECT_TRUE(Payments().empty());
}

// A fee table far past any (a percent of 10^10) makes each row's fee the
// largest amount: their sum used to throw on the second row. The fees are
// summed so that nothing throws, and a card run whose fee is more than a
// register's receipt holds is refused before the card is charged, with the
// cashier told; nothing is stored or printed, the queue stays.
TEST_F(PaymentRunTest, ACardFeePastARegisterRefusesTheRun) {
  desk.cashier.CashlessEnabled = true;
  // A percent of 10^10 on two rows of 100000.00.
  desk.cashier.AccuringFee = Money::Parse("10000000000");
  Add(Params("1", "101", "100000.00"));
  Add(Params("2", "101", "100000.00"));
  bool inserted = true;
  // InsertAccuringPay must return false without throwing.
  EXPECT_NO_THROW(inserted = Run().InsertAccuringPay(2, nullptr));
  EXPECT_FALSE(inserted);
  choice.PayMean = 2;
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::PastRegister);
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_TRUE(Payments().empty());
  EXPECT_EQ(EmulatorSales(), 0);
  ASSERT_EQ(ui.boxes.size(), 1u);
  // The message names kRegisterAmountLimit to two places.
  EXPECT_EQ(ui.boxes[0].text, "Комиссия за оплату картой больше, чем может принять регистратор (не более " +
                                  kRegisterAmountLimit.ToString(2) + ")\r\nПлатежи не проведены");
  // Paid in cash the rows carry no card fee: the run goes on.
  choice.PayMean = 1;
  // Paid in cash the same queue goes through.
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  EXPECT_TRUE(queue.Empty());
}

TEST_F(PaymentRunTest, FeePaymentThatCannotBeStoredIsListed) {
  desk.cashier.CashlessEnabled = true;
  desk.cashier.AccuringMinFee = Money::Parse("5");
  // The fee payment's id is taken already.
  Exec(desk.files.PaymentsDB,
       "INSERT INTO payments (id, receipt, service, date_pay, amount_pl, amount_kl, shift_id, person_id, "
       "server_status, price) VALUES ('fee-id', 'fee-receipt', 533, '2026-01-01 00:00:00', 1, 1, 1, 1, -10, 1)");
  // The fee's id and receipt are already stored, so the fee insert fails.
  Add(Params("1", "101", "10"));
  choice.PayMean = 2;
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  // The fee is stored before its receipt opens: a fee that cannot be stored
  // prints no receipt the books would never hold.
  EXPECT_EQ(Payments(), (std::vector<std::string>{"fee-id|533|-10|1|1|408|", "1|101|-10|10|2|408|1"}));
  EXPECT_EQ(EmulatorSales(), 1);
  const json listed = json::parse(ReadFile(run->NotSavedFile()));
  ASSERT_EQ(listed.size(), 1u);
  // The listed fee has service as text and amount 5.00, the minimum.
  EXPECT_EQ(listed[0]["service"], "533");
  EXPECT_EQ(listed[0]["amount_pl"], "5.00");
  ASSERT_GE(ui.boxes.size(), 2u);
  // The first box tells the payment was not processed; at least one more follows.
  EXPECT_EQ(ui.boxes[0].text, "Не удалось обработать платеж! Платеж не принят!");
}

// The card was charged for the fee: a fee receipt that did not print is
// reported and listed like an unprinted row, its record kept at -100.
TEST_F(PaymentRunTest, UnprintedFeeReceiptIsListed) {
  desk.cashier.CashlessEnabled = true;
  desk.cashier.AccuringMinFee = Money::Parse("5");
  // An empty fee template makes only the fee receipt fail.
  WriteFile(desk.files.ReceiptTemplatesPath + "accuring_fee.chk", R"({"Fiscal": true, "lines": []})");
  Add(Params("1", "101", "10"));
  choice.PayMean = 2;
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  // The fee row stays at -100 with kkm_receipt -1 and no cash line; the row gets document 1.
  EXPECT_EQ(Payments(), (std::vector<std::string>{"fee-id|533|-100|5|2|407|-1", "1|101|-10|10|2|408|1"}));
  EXPECT_EQ(CashRows(), std::vector<std::string>{"408|10|2|1"});
  EXPECT_EQ(run->NotPrinted(), 1);
  ASSERT_FALSE(run->NotPrintedFile().empty());
  const json listed = json::parse(ReadFile(run->NotPrintedFile()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["service"], "533");
  EXPECT_EQ(listed[0]["id"], "fee-id");
  EXPECT_TRUE(Files("NotSaved").empty());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text.rfind("Не удалось отпечатать чеки для 1 платежей\r\n", 0), 0u);
}

// The fee's row keeps the members and forms it has always been stored with.
TEST_F(PaymentRunTest, FeeRowKeepsItsStoredForm) {
  desk.cashier.CashlessEnabled = true;
  desk.cashier.AccuringMinFee = Money::Parse("5");
  WriteFile(desk.files.ReceiptTemplatesPath + "accuring_fee.chk", R"({"Fiscal": true, "lines": []})");
  Add(Params("1", "101", "10"));
  choice.PayMean = 2;
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  ASSERT_FALSE(run->NotPrintedFile().empty());
  json fee = json::parse(ReadFile(run->NotPrintedFile()))[0];
  ASSERT_TRUE(fee["date_pay"].is_string());
  // date_pay depends on the clock and acc_param on the card info, so both are dropped before the
  // comparison.
  fee.erase("date_pay");
  fee.erase("acc_param");
  // Amounts and price as texts with two places, amount_kl 0, acc empty, unit the word NULL and
  // settlement_account 407.
  EXPECT_EQ(fee.dump(),
            R"({"acc":"","amount_kl":"0","amount_pl":"5.00","id":"fee-id","kkm_receipt":-1,"operation_type":1,)"
            R"("payment_mean":2,"person_id":3,"price":"5.00","quantity":"1","receipt":"fee-receipt",)"
            R"("server_status":-100,"service":"533","settlement_account":"407","shift_id":1,"unit":"NULL"})");
}

// What the run stores of each row, byte for byte: the page's values in the
// form the page gave them, completed by the run, in the rows, their
// parameters and the receipt each waits for (the upload and the check of
// interrupted receipts read these).
TEST_F(PaymentRunTest, StoredFormsAreThePagesValuesCompletedByTheRun) {
  desk.cashier.CashlessEnabled = true;
  desk.cashier.AccuringMinFee = Money::Parse("5");
  // Fixed local clock for date_pay.
  hooks.Now = [] {
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 5, tm.tm_mday = 9, tm.tm_hour = 10, tm.tm_min = 13, tm.tm_sec = 20, tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  // A trigger copies each intent's pay_json and receipt_json into seen at insert, so what each
  // waiting receipt held can be read after the intents are gone.
  Exec(desk.files.PaymentsDB,
       "CREATE TABLE [seen] ([pay_json], [receipt_json]); CREATE TRIGGER [keep] AFTER INSERT ON [pay_intents] "
       "BEGIN INSERT INTO [seen] VALUES (new.[pay_json], new.[receipt_json]); END;");
  // Texts, with the run's rounding, and no unit, quantity or price.
  Add(Params("1", "101", "100.456"));
  // Numbers, a unit with a quote, the page's own quantity, price and acc_param.
  Add({{"id", "2"},
       {"receipt", "R2"},
       {"service", 101},
       {"acc", "9002"},
       {"amount_pl", 50},
       {"amount_kl", 49.5},
       {"unit", "к'г"},
       {"quantity", "2.5"},
       {"price", 20},
       {"acc_param", {{"k", "v"}}},
       {"not_fiscal", "0"}},
      {{"check_param", {{"type", "1"}, {"fiscal", false}}},
       {"add_pay", json::array({{{"name", "Х"}, {"price", 50}}})}});
  // One receipt for two rows, each taking what it lacks from the carrier.
  json carrier = Params("3", "101", "30");
  carrier["other_pays"] =
      json::array({json{{"pay", {{"id", "3a"}, {"receipt", "R3a"}, {"amount_pl", "10"}}}, {"receipt", {{"n", 1}}}},
                   json{{"pay", {{"id", "3b"}, {"receipt", "R3b"}, {"acc", "other"}}}, {"receipt", {{"n", 2}}}}});
  Add(carrier);
  // Nothing to print.
  Add(Params("4", "200", "7"), json::object());
  choice.PayMean = 2;
  ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  ASSERT_EQ(run->NotSaved(), 0);
  ASSERT_EQ(run->NotPrinted(), 0);

  // The fee is 20: four queued rows at the 5.00 minimum. Row 1's 100.456 is rounded to 100.46; 3a
  // keeps its own amount 10 but takes amount_kl 30 from the carrier, 3b takes the carrier's; both
  // share document 4, and row 4 gets -1.
  EXPECT_EQ(Rows(desk.files.PaymentsDB,
                 "SELECT id, receipt, service, acc, date_pay, server_status, amount_pl, amount_kl, shift_id, quantity, "
                 "price, IFNULL(unit, 'null'), operation_type, payment_mean, kkm_receipt, person_id, account "
                 "FROM payments ORDER BY rowid"),
            (std::vector<std::string>{
                "fee-id|fee-receipt|533||2026-06-09 10:13:20|-10|20|0|1|1|20|null|1|2|1|3|407",
                "1|R1|101|O'Brien 9001|2026-06-09 10:13:20|-10|100.46|100.46|1|1|100.46|null|1|2|2|3|408",
                "2|R2|101|9002|2026-06-09 10:13:20|-10|50|49.5|1|2.5|20|к'г|1|2|3|3|408",
                "3a|R3a|101|O'Brien 9001|2026-06-09 10:13:20|-10|10|30|1|1|30|null|1|2|4|3|408",
                "3b|R3b|101|other|2026-06-09 10:13:20|-10|30|30|1|1|30|null|1|2|4|3|408",
                "4|R4|200|O'Brien 9001|2026-06-09 10:13:20|-10|7|7|1|1|7|null|1|2|-1|3| 406 "}));
  const std::vector<std::string> params =
      Rows(desk.files.PaymentsParamDB, "SELECT id, acc_param, receipt_param FROM payments_param ORDER BY rowid");
  ASSERT_EQ(params.size(), 6u);
  // The stand-alone card info: amount is the whole charge unrounded, 187.456 of rows plus 20 of
  // fees.
  const std::string card =
      R"({"amount":207.456,"auth_code":"n/a","card_owner":"n/a","card_type":"Оплата по карте",)"
      R"("pan":"POS терминал в автономном режиме","ref_num":"n/a","resp_code":"n/a","resp_text":"n/a"})";
  // Writes the expected card info with JsonWrite in name order and third argument true, to compare
  // with the stored column.
  auto escaped = [](const std::string& text) { return JsonWrite(json::parse(text), JsonOrder::Name, true); };
  // The receipt is completed with department -1, fiscal, means_of_payment 2, number 0, the INN and
  // the document number.
  EXPECT_EQ(params[1], "1|{\"pay_card_info\":" + escaped(card) + "}|" +
                           R"({"add_pay":[{"name":"Оплата услуг","price":100.5}],"check_param":{"department":-1,)"
                           R"("fiscal":true,"means_of_payment":2,"number":0,"register_param":{"ProviderInn":)"
                           R"("7701000001"},"title":"","type":1},"kkm_info":{"doc_number":2},)"
                           R"("service_full_name":"ООО Связь"})");
  // Row 2's own fiscal false is stored as true, and its type "1" as the number 1.
  EXPECT_EQ(params[2], "2|{\"k\":\"v\",\"pay_card_info\":" + escaped(card) + "}|" +
                           R"({"add_pay":[{"name":"Х","price":50}],"check_param":{"department":-1,"fiscal":true,)"
                           R"("means_of_payment":2,"number":0,"register_param":{"ProviderInn":"7701000001"},)"
                           R"("title":"","type":1},"kkm_info":{"doc_number":3}})");
  // Entries keep their own receipt with only means_of_payment added and no kkm_info.
  EXPECT_EQ(params[3], "3a|{\"pay_card_info\":" + escaped(card) + R"(}|{"check_param":{"means_of_payment":2},"n":1})");
  EXPECT_EQ(params[4], "3b|{\"pay_card_info\":" + escaped(card) + R"(}|{"check_param":{"means_of_payment":2},"n":2})");
  // A row with nothing to print gets doc_number -1.
  EXPECT_EQ(params[5], "4|{\"pay_card_info\":" + escaped(card) +
                           R"(}|{"check_param":{"means_of_payment":2},"kkm_info":{"doc_number":-1}})");

  // The payments as the receipts they waited for kept them.
  const std::vector<std::string> seen = Rows(desk.files.PaymentsDB, "SELECT pay_json FROM seen ORDER BY rowid");
  ASSERT_EQ(seen.size(), 4u);
  // seen[0] is the fee's intent; row 1's holds rounded numbers, quantity 1, the unit as NULL and
  // status -100.
  EXPECT_EQ(seen[1], R"({"acc":"O'Brien 9001","acc_param":{"pay_card_info":)" + card +
                         R"(},"amount_fee":"0","amount_kl":100.46,"amount_pl":100.46,"date_pay":"2026-06-09 10:13:20",)"
                         R"("id":"1","operation_type":1,"payment_mean":2,"person_id":3,"price":100.46,"quantity":1,)"
                         R"("receipt":"R1","server_status":-100,"service":"101","service_name":"Связь",)"
                         R"("settlement_account":"408","shift_id":1,"unit":"NULL"})");
  // Row 2's intent keeps service as a number and quantity as text, and holds the unit wrapped in
  // quotes.
  EXPECT_EQ(seen[2], R"({"acc":"9002","acc_param":{"k":"v","pay_card_info":)" + card +
                         R"(},"amount_kl":49.5,"amount_pl":50,"date_pay":"2026-06-09 10:13:20","id":"2",)"
                         R"("not_fiscal":"0","operation_type":1,"payment_mean":2,"person_id":3,"price":20,)"
                         R"("quantity":"2.5","receipt":"R2","server_status":-100,"service":101,)"
                         R"("settlement_account":"408","shift_id":1,"unit":"'к'г'"})");
}

TEST_F(PaymentRunTest, ServiceLookups) {
  TPaymentRun& r = Run();
  EXPECT_EQ(r.GetSettlementAccount("101"), "408");
  EXPECT_EQ(r.GetServiceName("533"), "Комиссия за оплату картой");
  EXPECT_EQ(r.GetServiceInn("101"), "7701000001");
  EXPECT_EQ(r.GetServiceInn("999"), "");
  EXPECT_TRUE(r.IsFiscalService("101"));
  EXPECT_FALSE(r.IsFiscalService("200"));
  // An unknown service has no INN and counts as fiscal.
  EXPECT_TRUE(r.IsFiscalService("999"));
  // A service text with SQL in it matches nothing and counts as fiscal; the catalogue keeps its
  // four rows.
  EXPECT_TRUE(r.IsFiscalService("200 OR 1=1"));
  EXPECT_EQ(Count(desk.files.ServicesDB, "SELECT count(*) FROM services"), 4);
}

// The catalogue as a payment reads it when the file is not as installed: what
// can be read is used, what cannot leaves the payment fiscal and without an
// account or INN, each failed lookup logged once; the payment goes through.
TEST_F(PaymentRunTest, CatalogueThatCannotBeReadWhole) {
  struct Case {
    const char* name;
    const char* sql;  // null: the file is removed
    const char* service;
    bool empty_receipt;
    const char* account;
    bool fiscal;
    // How many times each lookup's tag must appear in the run's part of the log.
    int inn_lines, account_lines;
  };
  // The first two cases lose the table or the file, the third also gives an empty receipt, and the
  // fourth drops only the inn column, leaving 200 not fiscal with its account.
  const Case cases[] = {
      {"no table", "ALTER TABLE services RENAME TO services_old;", "101", false, "", true, 1, 1},
      {"no file", nullptr, "101", false, "", true, 1, 1},
      {"no table, empty receipt", "ALTER TABLE services RENAME TO services_old;", "101", true, "", true, 0, 1},
      {"no inn column", "ALTER TABLE services DROP COLUMN inn;", "200", false, " 406 ", false, 1, 0},
  };
  const std::string inn_tag = "[TMainForm.GetServiceInn] [";
  const std::string account_tag = "[TMainForm.GetSettlementAccount] [";
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string services = desk.files.ServicesDB;
    const std::string saved = services + ".saved";
    // The catalogue is saved and put back around each case, so the next starts from the installed
    // file.
    fs::copy_file(services, saved, fs::copy_options::overwrite_existing);
    if (c.sql)
      Exec(services, c.sql);
    else
      fs::remove(services);
    const std::string before = MainLog();
    const std::string pid = std::to_string(++id);
    Add(Params(pid, c.service, "10"), c.empty_receipt ? json::object() : Receipt());
    ASSERT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
    // Only the lines this run added are counted.
    const std::string log = MainLog().substr(before.size());
    EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT account, server_status FROM payments WHERE id = '" + pid + "'"),
              std::vector<std::string>{std::string(c.account) + "|-10"});
    const json stored = json::parse(
        Rows(desk.files.PaymentsParamDB, "SELECT receipt_param FROM payments_param WHERE id = '" + pid + "'")[0]);
    // An empty receipt has no check_param to check, and its case expects no INN line in the log.
    if (!c.empty_receipt) {
      EXPECT_EQ(stored["check_param"]["fiscal"], c.fiscal);
      EXPECT_EQ(stored["check_param"]["register_param"]["ProviderInn"], "");
    }
    EXPECT_EQ(count(log, inn_tag), c.inn_lines);
    EXPECT_EQ(count(log, account_tag), c.account_lines);
    fs::rename(saved, services);
  }
}

}  // namespace
}  // namespace tp

namespace tp {
namespace {

// Bare fixture: the test installs the databases itself.
class PaymentCommitTest : public test::DBTest {};

// The payment and its cash commit together: when the payment cannot commit
// after the cash was registered, neither stays and the update reports it.
TEST_F(PaymentCommitTest, RefusedCommitAfterCashRegistrationIsReported) {
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  // A short busy timeout makes the refused commit come back quickly.
  TGSQLiteConnection::SetDefaultBusyTimeout(30);
  TPaymentRecords rec(db);
  nlohmann::json pay = {{"id", "1"},           {"receipt", "R1"},      {"service", "101"}, {"acc", "1"},
                        {"date_pay", "2026-12-12 10:00:00"}, {"server_status", -100}, {"amount_pl", "5"},
                        {"amount_kl", "5"},    {"price", "5"},         {"operation_type", 1},
                        {"settlement_account", "408"}};
  ASSERT_TRUE(rec.InsertPay(pay, nlohmann::json::object(), 1)) << rec.LastError();
  // A reader in the middle of its transaction keeps the commit out.
  TSQLiteDB reader(GlobalVars().PaymentsDB);
  // The reader's open read transaction keeps the update's commit from going through.
  ASSERT_TRUE(reader.ExecSQL("BEGIN DEFERRED TRANSACTION;"));
  ASSERT_TRUE(reader.Select("SELECT count(*) FROM payments"));
  int registered = 0;
  pay["server_status"] = -10;
  EXPECT_FALSE(rec.UpdatePay(pay, nlohmann::json::object(), 1, nlohmann::json(),
                             [&](TSQLiteDB& d, const std::string& schema, const std::string& account, Money m, int,
                                 int) {
                               ++registered;
                               // The cash row goes through the connection and schema UpdatePay
                               // hands over, and is gone after the refused commit.
                               return d.Connect().ExecSQL(
                                   "INSERT INTO [" + schema + "].[cash] ([shift_id], [date_cash], [amount], [account]) "
                                   "VALUES (1, '2026-12-12 10:00:00', ?, ?);",
                                   {m.ToString(2), account});
                             }));
  EXPECT_EQ(registered, 1);
  ASSERT_TRUE(reader.ExecSQL("COMMIT TRANSACTION;"));
  EXPECT_EQ(Rows(GlobalVars().PaymentsDB, "SELECT server_status FROM payments"), std::vector<std::string>{"-100"});
  // No cash row remains in cash.db.
  EXPECT_EQ(Count(GlobalVars().CashDB, "SELECT count(*) FROM cash"), 0);
  // The failure is logged under TMainForm.SavePay.
  EXPECT_NE(MainLog().find("[TMainForm.SavePay]"), std::string::npos);
}

}  // namespace
}  // namespace tp

namespace tp {
namespace {

// GenPayID gives 32 lowercase hex characters, different on each call.
TEST(PaymentIds, GuidReversedAndReceiptFromTheLocalTime) {
  const std::string id = GenPayID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(GenPayID(), id);
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_sec = 3;
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // The milliseconds are written without padding, so 42 ms gives 17 characters and 420 ms gives
  // 18.
  const std::string early = GenPayReceipt(t + std::chrono::milliseconds(42));
  ASSERT_EQ(early.size(), 17u);
  EXPECT_EQ(early.substr(0, 14), "26070342090705");
  const std::string late = GenPayReceipt(t + std::chrono::milliseconds(420));
  ASSERT_EQ(late.size(), 18u);
  EXPECT_EQ(late.substr(0, 15), "260703420090705");
}

// ---- the card charge of a run and its journal

class CardRunTest : public PaymentRunTest {
 protected:
  // Every card run test starts with the terminal enabled, card chosen and a card journal in the
  // databases folder.
  void SetUp() override {
    PaymentRunTest::SetUp();
    WriteIniBool(desk.files.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", true);
    choice.PayMean = 2;
    journal_ = std::make_unique<TCardJournal>(desk.files.DatabasePath);
  }
  // The card processor and plug-in go before the base tears down the connector.
  void TearDown() override {
    TPayCardProcessor::DestroyInstance();
    if (lib) ::dlclose(lib);
    PaymentRunTest::TearDown();
  }
  // The card binding over the scripted connector, writing to `journal`.
  void Bind() {
    const std::string settings = desk.files.ConfigPath + "Settings.ini";
    ASSERT_TRUE(platform::ForceDirectories(desk.files.AppPath + "PlasticPlg/"));
    fs::create_symlink(CARDFAKE_PATH, desk.files.AppPath + "PlasticPlg/Dualbridge.so");
    WriteIniString(settings, "POSCardTerminal", "Type", "0");
    WriteIniString(settings, "POSCardTerminal", "TerminalID", "00012345");
    lib = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    // Resets the fake's state so scripts of one test never reach another.
    fake = reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(lib, "CardfakeState"))();
    *fake = sim::TCardfakeState();
    TPayCardProcessor& card = TPayCardProcessor::GetInstance();
    card.SetFiscalProccesor(&TFiscalPluginConnector::GetInstance());
    card.SetSleep([](std::chrono::milliseconds) {});
    // The processor records its operations in journal_, which Ops reads back from card_ops.
    card.SetJournal(journal_.get());
    ASSERT_TRUE(card.Init());
    hooks.CardPay = [&card](Money amount, std::int64_t op, const json& ids, json& info, std::string* msg) {
      const bool ok = card.Pay(amount, ids, info, op);
      *msg = card.LastMsg();
      return ok;
    };
  }
  // State is -1 while the terminal is asked; the tests then expect 1, 2 or 0 by outcome.
  std::vector<std::string> Ops() {
    return Rows(desk.files.PaymentsDB, "SELECT method, amount, state, pay_keys FROM card_ops ORDER BY op_id");
  }
  // The stored payment as the payments view shows it.
  TPayViewRow ViewRow(const std::string& id) {
    TSQLiteDB d(desk.files.PaymentsDB);
    EXPECT_TRUE(d.ExecSQL("ATTACH DATABASE ? AS [pr];", {desk.files.PaymentsParamDB}));
    EXPECT_TRUE(d.Select("SELECT [p].[rowid], [p].[acc], 'Связь' AS [name], [p].[date_pay], [p].[amount_pl], "
                         "[p].[amount_kl], [r].[acc_param], [p].[server_id], [p].[person_id], [p].[server_status], "
                         "[p].[service] AS [service_id], [p].[receipt], [p].[id], [r].[receipt_param], [p].[account], "
                         "[p].[kkm_receipt], [p].[cancel_id], [p].[initial_id], 0 AS [is_final], '' AS [fromDB] "
                         "FROM [payments] AS [p] LEFT JOIN [pr].[payments_param] AS [r] "
                         "ON [r].[id] = [p].[id] AND [r].[receipt] = [p].[receipt] WHERE [p].[id] = ?;",
                         {id}));
    return TPayViewRow::FromDataset(d.Query());
  }
  // The payments view's actions of a senior cashier.
  std::unique_ptr<TPayActions> Actions(int* shown = nullptr) {
    TPayActions::Hooks ah;
    // Counts each time the window of unfinished payments is shown.
    ah.ShowUnfinished = [shown] {
      if (shown) ++*shown;
    };
    ah.CheckPermission = [](const std::string&) { return true; };
    return std::make_unique<TPayActions>(TFiscalPluginConnector::GetInstance(), cash.get(),
                                         &TPayCardProcessor::GetInstance(), TPayActions::Settings{}, ah, desk.ctx);
  }
  // True when one box holds every part.
  bool Told(const std::vector<std::string>& parts) {
    for (const auto& b : ui.boxes) {
      bool all = true;
      for (const auto& p : parts) all = all && b.text.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  std::unique_ptr<TCardJournal> journal_;
  TCardJournal& journal() { return *journal_; }
  void* lib = nullptr;
  sim::TCardfakeState* fake = nullptr;
};

TEST_F(CardRunTest, RowsAreStoredBeforeTheChargeAndARefusalRemovesThem) {
  Add(Params("1", "101", "100"));
  Add(Params("2", "101", "20.50"));
  std::vector<std::string> during, ops_during;
  bool approve = false;
  // Snapshots the files while the terminal is asked, then refuses unless approve is set.
  hooks.CardPay = [&](Money, std::int64_t, const json&, json& info, std::string* msg) {
    during = Payments();
    ops_during = Ops();
    if (!approve) {
      *msg = "ОТКАЗ";
      return false;
    }
    info = json{{"card_type", "VISA"}, {"pan", "4111********1111"}};
    return true;
  };
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
  // While the terminal was asked the rows were on disk at -100, the charge
  // recorded with them.
  EXPECT_EQ(during, (std::vector<std::string>{"1|101|-100|100|2|408|0", "2|101|-100|20.5|2|408|0"}));
  EXPECT_EQ(ops_during, std::vector<std::string>{"pay|120.5|-1|[[\"1\",\"R1\"],[\"2\",\"R2\"]]"});
  // Refused: nothing stays, the queue is kept for another try.
  EXPECT_TRUE(Payments().empty());
  EXPECT_EQ(Rows(desk.files.PaymentsParamDB, "SELECT id FROM payments_param"), std::vector<std::string>{});
  EXPECT_EQ(queue.Size(), 2u);
  // Refused: the operation's state moves from -1 to 2 with the same keys.
  EXPECT_EQ(Ops(), std::vector<std::string>{"pay|120.5|2|[[\"1\",\"R1\"],[\"2\",\"R2\"]]"});

  approve = true;
  // The retry charges and finishes both rows as documents 1 and 2.
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  EXPECT_EQ(Payments(), (std::vector<std::string>{"1|101|-10|100|2|408|1", "2|101|-10|20.5|2|408|2"}));
  EXPECT_EQ(Ops().back().substr(0, 12), "pay|120.5|1|");
  const json acc =
      json::parse(Rows(desk.files.PaymentsParamDB, "SELECT acc_param FROM payments_param WHERE id = '2'")[0]);
  EXPECT_EQ(acc["pay_card_info"]["pan"], "4111********1111");
  EXPECT_EQ(CashRows(), (std::vector<std::string>{"408|100|2|1", "408|20.5|2|1"}));
}

// The terminal took another amount than asked and the emergency cancel was
// refused: the cashier is told what was taken and the way out, the rows stay
// stored and are never carried out as the amount asked; no card is charged
// again until they are settled: given back through the card menu, then
// deleted.
TEST_F(CardRunTest, RefusedEmergencyCancelIsShownAndHoldsFurtherCharges) {
  Bind();
  // An approval with rc 0 naming 99.00 where 100.00 was asked, then a host refusal of the
  // emergency cancel.
  fake->Scripts["pay"].push_back({json{{"rc", 0},
                                       {"Amount", 99.0},
                                       {"display_msg", "ОДОБРЕНО"},
                                       {"auth_code", "A1B2"},
                                       {"reference_number", "600012"}}
                                      .dump(),
                                  -1,
                                  {}});
  fake->Scripts["emergencycancel"].push_back({json{{"rc", 7}, {"display_msg", "ОТКАЗ ХОСТА"}}.dump(), -1, {}});
  Add(Params("1", "101", "100"));
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
  EXPECT_EQ(fake->Count("emergencycancel"), 1);
  // No box may claim the operation was cancelled or tell the cashier to carry it out.
  for (const auto& b : ui.boxes) {
    EXPECT_EQ(b.text.find("Операция отменена"), std::string::npos) << b.text;
    EXPECT_EQ(b.text.find("Проведите"), std::string::npos) << b.text;
  }
  // The message names the amount taken, the menu item to give it back, the auth code, the
  // reference number and that the rows are to be deleted.
  EXPECT_TRUE(Told({"Операция не отменена: терминал списал с карты 99.00 вместо 100.00",
                    "Верните 99.00 на карту", "\"Отмена платежа из тек. смены\"", "код авторизации A1B2",
                    "номер ссылки 600012", "удалите платежи этой оплаты"}));
  EXPECT_EQ(Payments(), std::vector<std::string>{"1|101|-100|100|2|408|0"});
  // The queue is emptied although the row is unfinished: it stays in payments at -100.
  EXPECT_TRUE(queue.Empty());
  const auto ops = Ops();
  ASSERT_EQ(ops.size(), 2u);
  // The pay is recorded approved (1) with its keys; the cancel of 99 refused (2) with none.
  EXPECT_EQ(ops[0].substr(0, 12), "pay|100|1|[[");
  EXPECT_EQ(ops[1].substr(0, 24), "emergencycancel|99|2|[]");

  // The next card run is refused before the terminal is asked, naming what was taken.
  fake->Scripts["pay"].push_back({json{{"rc", 0}, {"Amount", 30.0}}.dump(), -1, {}});
  Add(Params("2", "101", "30"));
  ui.boxes.clear();
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
  // The terminal was not asked again.
  EXPECT_EQ(fake->Count("pay"), 1);
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_NE(ui.boxes.back().text.find("Есть оплата картой, не завершенная в терминале"), std::string::npos);
  EXPECT_NE(ui.boxes.back().text.find("(списано 99.00, операция не отменена)"), std::string::npos);
  EXPECT_NE(ui.boxes.back().text.find("Верните 99.00 на карту"), std::string::npos);
  EXPECT_EQ(queue.Size(), 1u);

  // "Провести платеж" refuses, naming the amount taken; the register prints nothing.
  auto actions = Actions();
  const TPayViewRow row = ViewRow("1");
  const std::int64_t sales = EmulatorSales();
  ui.answers = {kIdYes};
  // CarryOut refuses, naming the amount taken, and prints nothing.
  EXPECT_FALSE(actions->CarryOut(row));
  EXPECT_NE(ui.boxes.back().text.find("Не удалось провести платеж"), std::string::npos) << ui.boxes.back().text;
  EXPECT_NE(ui.boxes.back().text.find("99.00 вместо 100.00"), std::string::npos) << ui.boxes.back().text;
  EXPECT_EQ(EmulatorSales(), sales);
  EXPECT_EQ(Payments(), std::vector<std::string>{"1|101|-100|100|2|408|0"});
  // The window of unfinished payments names it too.
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), desk.files.DatabasePath);
  // The window lists the one row with the reason in its sixth text and a heading that does not
  // offer carrying out.
  TReconcileController ctl(reconciler);
  ctl.Check();
  ASSERT_EQ(ctl.Rows().size(), 1u);
  EXPECT_EQ(ctl.RowTexts(0)[5], "Терминал списал с карты 99.00 вместо 100.00: верните сумму на карту и удалите платеж");
  EXPECT_NE(ctl.Heading().find("терминал списал другую сумму"), std::string::npos) << ctl.Heading();
  EXPECT_EQ(ctl.Heading().find("Проведите или удалите"), std::string::npos) << ctl.Heading();

  // The delete asks whether the amount went back; "no" keeps the payment.
  ui.answers = {kIdYes, kIdNo};
  // The first answer confirms, the second says the amount was not given back, which keeps the row.
  EXPECT_FALSE(actions->Delete(row));
  EXPECT_NE(ui.boxes[ui.boxes.size() - 2].text.find("Сумма 99.00 возвращена на карту"), std::string::npos);
  EXPECT_NE(ui.boxes.back().text.find("Верните 99.00 на карту"), std::string::npos) << ui.boxes.back().text;
  EXPECT_EQ(Payments(), std::vector<std::string>{"1|101|-100|100|2|408|0"});
  // Given back through the card menu: deleted, and charges go again.
  ui.answers = {kIdYes, kIdYes};
  // Both answers yes: the row is deleted.
  EXPECT_TRUE(actions->Delete(row)) << ui.boxes.back().text;
  EXPECT_TRUE(Payments().empty());
  // With the row gone the hold is released and the next run charges the card.
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  EXPECT_EQ(fake->Count("pay"), 2);
}

// The terminal approved another amount and the desk's emergency cancel of it
// got no definite answer: the cashier is told the outcome is not known and
// what to check, never that the charge stands; the rows are neither carried
// out nor deleted until the cashier answers in the window of unfinished
// payments from the terminal's journal: cancelled takes the rows away; not
// cancelled leads to giving the amount taken back, then deleting them.
TEST_F(CardRunTest, EmergencyCancelOfUnknownOutcomeIsToldAsUnknownAndAnsweredByTheCashier) {
  Bind();
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "not cancelled");
    const std::string id = cancelled ? "1" : "2";
    // rc 1 with outcome unknown is the cancel's indefinite answer.
    fake->Scripts["pay"].push_back({json{{"rc", 0}, {"Amount", 99.0}, {"display_msg", "ОДОБРЕНО"}}.dump(), -1, {}});
    fake->Scripts["emergencycancel"].push_back(
        {json{{"rc", 1}, {"display_msg", "Истекло время ожидания."}, {"outcome", "unknown"}}.dump(), -1, {}});
    Add(Params(id, "101", "100"));
    ui.boxes.clear();
    int windows = 0;
    // Counts each time the run opens the window of unfinished payments.
    hooks.Reconciled = [&windows](const TPayReconciler::TOutcome&) { ++windows; };
    EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
    bool told = false;
    // No box may say the cancel failed or succeeded; one must say the outcome is unknown and point
    // to the terminal's journal and the unfinished payments window.
    for (const auto& b : ui.boxes) {
      EXPECT_EQ(b.text.find("не отменена"), std::string::npos) << b.text;
      EXPECT_EQ(b.text.find("Операция отменена"), std::string::npos) << b.text;
      if (b.text.find("Результат отмены операции не известен") != std::string::npos &&
          b.text.find("журнале терминала") != std::string::npos && b.text.find("Незавершённые платежи") != std::string::npos)
        told = true;
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(windows, 1);  // the window where the message sends the cashier, at once
    EXPECT_EQ(Payments(), std::vector<std::string>{id + "|101|-100|100|2|408|0"});
    const auto ops = Ops();
    // On the second pass the first pass's pay and cancel are still in card_ops, hence four.
    ASSERT_EQ(ops.size(), cancelled ? 2u : 4u);
    EXPECT_EQ(ops[ops.size() - 2].substr(0, 12), "pay|100|1|[[");
    // The cancel stays unknown (0) for the 99 taken.
    EXPECT_EQ(ops.back().substr(0, 23), "emergencycancel|99|0|[]");

    // Neither carried out nor deleted before the answer; the window is shown.
    int shown = 0;
    auto actions_ = Actions(&shown);
    TPayActions& actions = *actions_;
    const TPayViewRow row = ViewRow(id);
    ASSERT_EQ(row.Id, id);
    const std::int64_t sales = EmulatorSales();
    ui.answers = {kIdYes};
    // Both actions refuse and show the window instead, counted in shown.
    EXPECT_FALSE(actions.CarryOut(row));
    EXPECT_NE(ui.boxes.back().text.find("не подтверждена терминалом"), std::string::npos) << ui.boxes.back().text;
    ui.answers = {kIdYes};
    EXPECT_FALSE(actions.Delete(row));
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(EmulatorSales(), sales);
    EXPECT_EQ(Payments(), std::vector<std::string>{id + "|101|-100|100|2|408|0"});
    // A further card run is refused and shows the window.
    Add(Params("9", "101", "5"));
    // A further run is held, names the amount and unknown outcome, and opens the window a second
    // time.
    EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
    EXPECT_NE(ui.boxes.back().text.find("(списано 99.00, результат отмены не известен)"), std::string::npos)
        << ui.boxes.back().text;
    EXPECT_EQ(windows, 2);
    queue.Clear();

    // The answer, in the window.
    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), desk.files.DatabasePath);
    TReconcileController ctl(reconciler);
    std::vector<std::string> asked;
    ctl.SetCheckPermission([&asked](const std::string& p) {
      asked.push_back(p);
      return true;
    });
    ctl.Check();
    ASSERT_EQ(ctl.Rows().size(), 2u);  // the payment without a receipt, and the cancel
    EXPECT_EQ(ctl.Rows()[1].Kind, TUnfinishedKind::EmergencyCancel);
    EXPECT_EQ(ctl.YesCaption(1), "Отмена выполнена");
    EXPECT_EQ(ctl.NoCaption(1), "Отмена не выполнена");
    // What the charge took, which the cancel gives back.
    EXPECT_EQ(ctl.RowTexts(1)[3], "99.00");
    EXPECT_EQ(ctl.RowTexts(1)[5], "Отмена оплаты не подтверждена терминалом: терминал списал с карты 99.00 вместо "
                                  "100.00; Истекло время ожидания.");
    EXPECT_NE(ctl.Heading().find("Отмены оплаты картой без окончательного ответа терминала: 1"), std::string::npos);
    // Answering needs only the delete_broken_pay permission.
    EXPECT_TRUE(ctl.Answer(1, cancelled));
    EXPECT_EQ(asked, std::vector<std::string>{"delete_broken_pay"});
    if (cancelled) {
      // The money went back to the card: the rows go, card payments go on.
      EXPECT_TRUE(ctl.Rows().empty());
      EXPECT_TRUE(Payments().empty());
    } else {
      // Not cancelled: 99.00 of 100.00 stays taken. The cashier is led to
      // give it back; the rows are never carried out as 100.00.
      EXPECT_NE(ui.boxes.back().text.find("Верните 99.00 на карту"), std::string::npos) << ui.boxes.back().text;
      ASSERT_EQ(ctl.Rows().size(), 1u);
      EXPECT_NE(ctl.RowTexts(0)[5].find("99.00 вместо 100.00"), std::string::npos);
      ui.answers = {kIdYes};
      EXPECT_FALSE(actions.CarryOut(row));
      EXPECT_NE(ui.boxes.back().text.find("терминал списал с карты 99.00 вместо 100.00"), std::string::npos)
          << ui.boxes.back().text;
      EXPECT_EQ(EmulatorSales(), sales);
      ui.answers = {kIdYes, kIdYes};
      EXPECT_TRUE(actions.Delete(row)) << ui.boxes.back().text;
      EXPECT_TRUE(Payments().empty());
    }
    // The cashier's answer is kept: the cancel becomes 1 for done or 2 for not done, with the
    // answer in its reply.
    EXPECT_EQ(Ops().back().substr(0, 22), std::string("emergencycancel|99|") + (cancelled ? "1" : "2") + "|[");
    EXPECT_NE(Rows(desk.files.PaymentsDB, "SELECT reply FROM card_ops ORDER BY op_id DESC LIMIT 1")[0].find(
                  cancelled ? "\"cashier\":\"done\"" : "\"cashier\":\"not done\""),
              std::string::npos);
    // Clears any payments before the next pass.
    Exec(desk.files.PaymentsDB, "DELETE FROM payments");
  }
}

// Whatever other amount the terminal approved (less, more, none named), and
// also when the desk stopped before its cancel went out, the rows are held,
// named with what was taken, never carried out; given back, they are deleted.
TEST_F(CardRunTest, AChargeOfAnotherAmountIsGivenBackNeverCarriedOut) {
  Bind();
  struct Case {
    const char* name;
    json amount;  // null: none named
    bool stopped;  // the cancel never went out
    const char* taken;
  } cases[] = {{"less", 99.0, false, "терминал списал с карты 99.00 вместо 100.00"},
               {"more", 101.0, false, "терминал списал с карты 101.00 вместо 100.00"},
               {"none named", nullptr, false, "терминал одобрил оплату на сумму 100.00, не назвав списанную сумму"},
               {"stopped before the cancel", 99.0, true, "терминал списал с карты 99.00 вместо 100.00"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    json approved = {{"rc", 0}};
    // A null amount scripts an approval naming no amount.
    if (!c.amount.is_null()) approved["Amount"] = c.amount;
    fake->Scripts["pay"].push_back({approved.dump(), -1, {}});
    fake->Scripts["emergencycancel"].push_back({json{{"rc", 7}, {"display_msg", "ОТКАЗ"}}.dump(), -1, {}});
    Add(Params(id, "101", "100"));
    ui.boxes.clear();
    EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
    // Without the cancel on record the charge of another amount looks as if the desk stopped
    // before cancelling.
    if (c.stopped) Exec(desk.files.PaymentsDB, "DELETE FROM card_ops WHERE method = 'emergencycancel'");
    // A later card run keeps the rows and names what was taken.
    Add(Params("next", "101", "5"));
    ui.boxes.clear();
    EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
    queue.Clear();
    // The held run names the amount taken, or that none was named.
    EXPECT_NE(ui.boxes.back().text.find(c.amount.is_null() ? "списанная сумма не названа" : "списано "),
              std::string::npos)
        << ui.boxes.back().text;
    EXPECT_EQ(Payments(), std::vector<std::string>{id + "|101|-100|100|2|408|0"});
    ui.answers = {kIdYes};
    EXPECT_FALSE(Actions()->CarryOut(ViewRow(id)));
    EXPECT_NE(ui.boxes.back().text.find(std::string(c.taken) + ", операция не отменена"), std::string::npos)
        << ui.boxes.back().text;
    // Nothing is printed for these rows in any case.
    EXPECT_EQ(EmulatorSales(), 0);
    ui.answers = {kIdYes, kIdYes};
    EXPECT_TRUE(Actions()->Delete(ViewRow(id))) << ui.boxes.back().text;
    EXPECT_TRUE(Payments().empty());
  }
}

// An emergency cancel the terminal approved for another amount than the
// charge took is not the charge's undo: its rows stay, both amounts are
// named, and the cashier answers from the terminal's journal as for any
// cancel of unknown outcome.
TEST_F(CardRunTest, EmergencyCancelOfAnotherAmountIsNotTheChargesUndo) {
  Bind();
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "not cancelled");
    const std::string id = cancelled ? "1" : "2";
    fake->Scripts["pay"].push_back({json{{"rc", 0}, {"Amount", 99.0}}.dump(), -1, {}});
    // The cancel is approved for 55.00, not the 99.00 taken.
    fake->Scripts["emergencycancel"].push_back({json{{"rc", 0}, {"Amount", 55.0}}.dump(), -1, {}});
    Add(Params(id, "101", "100"));
    ui.boxes.clear();
    EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
    for (const auto& b : ui.boxes) EXPECT_EQ(b.text.find("Операция отменена"), std::string::npos) << b.text;
    EXPECT_TRUE(Told({"Результат отмены операции не известен", "терминал списал с карты 99.00 вместо 100.00",
                      "Терминал отменил операцию на сумму 55.00 вместо 99.00"}));
    EXPECT_EQ(Payments(), std::vector<std::string>{id + "|101|-100|100|2|408|0"});
    // A cancel of another amount is recorded as unknown (0) for the charge's 99.
    EXPECT_EQ(Ops().back().substr(0, 23), "emergencycancel|99|0|[]");

    TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), desk.files.DatabasePath);
    TReconcileController ctl(reconciler);
    ctl.SetCheckPermission([](const std::string&) { return true; });
    ctl.Check();
    // Finds the cancel's line; at stays at the size when none is found, failing the next
    // assertion.
    std::size_t at = ctl.Rows().size();
    for (std::size_t i = 0; i < ctl.Rows().size(); ++i)
      if (ctl.Rows()[i].Kind == TUnfinishedKind::EmergencyCancel) at = i;
    ASSERT_LT(at, ctl.Rows().size());
    EXPECT_EQ(ctl.RowTexts(at)[3], "99.00");
    EXPECT_NE(ctl.RowTexts(at)[5].find("терминал отменил операцию на сумму 55.00 вместо 99.00"), std::string::npos)
        << ctl.RowTexts(at)[5];
    // Answered cancelled, the rows go; answered not, they stay until given back and deleted.
    EXPECT_TRUE(ctl.Answer(at, cancelled));
    if (cancelled) {
      EXPECT_TRUE(Payments().empty());
    } else {
      EXPECT_EQ(Payments(), std::vector<std::string>{id + "|101|-100|100|2|408|0"});
      ui.answers = {kIdYes};
      EXPECT_FALSE(Actions()->CarryOut(ViewRow(id)));
      ui.answers = {kIdYes, kIdYes};
      EXPECT_TRUE(Actions()->Delete(ViewRow(id))) << ui.boxes.back().text;
      EXPECT_TRUE(Payments().empty());
    }
  }
}

// A charge sent whose answer never came (a crash inside the card operation)
// keeps its rows listed and holds further charges; a charge recorded and
// never sent takes its rows away.
TEST_F(CardRunTest, ChargesLeftByACrashAreSettledByTheirKind) {
  // Stores a queue row at -100 paid by card, as a crash would have left it.
  TPaymentRecords records(desk.files.DatabasePath);
  auto store = [&](const std::string& id, const std::string& amount) {
    const TQueuePay q = test::RunQueuePay(id, amount);
    json pay = json::parse(q.params_json);
    pay.merge_patch({{"server_status", -100}, {"date_pay", "2026-12-12 10:00:00"}, {"shift_id", 1}, {"price", amount}});
    ASSERT_TRUE(records.InsertPay(pay, json::parse(q.receipt_json), 2)) << records.LastError();
  };
  // A charge prepared and never begun; Prepare returns its positive id.
  ASSERT_GT(journal().Prepare("never-sent", "pay", Money::Parse("10"), json::array({json::array({"A", "RA"})})), 0);
  store("A", "10");
  const std::int64_t sent =
      journal().Prepare("sent", "pay", Money::Parse("20"), json::array({json::array({"B", "RB"})}));
  ASSERT_GT(sent, 0);
  store("B", "20");
  // B's charge is marked sent, with no answer ever recorded.
  ASSERT_EQ(journal().Begin(sent, "pay", Money::Parse("20")), sent);

  bool charged = false;
  hooks.CardPay = [&](Money, std::int64_t, const json&, json& info, std::string*) {
    info = json::object();
    return charged = true;
  };
  Add(Params("1", "101", "5"));
  // B's open charge refuses the run before CardPay; A's row, never sent, is taken away.
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
  EXPECT_FALSE(charged);
  EXPECT_NE(ui.boxes.back().text.find("(ответ терминала не получен)"), std::string::npos);
  // The row of the charge never sent is gone, the other stays listed.
  EXPECT_EQ(Rows(desk.files.PaymentsDB, "SELECT id, server_status FROM payments ORDER BY id"),
            std::vector<std::string>{"B|-100"});
  // With B's row deleted the next run charges.
  Exec(desk.files.PaymentsDB, "DELETE FROM payments WHERE id = 'B'");
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  EXPECT_TRUE(charged);
}

// A terminal that times out (or answers nothing definite) may have taken
// the money: the rows stay stored and the charge held, so a retry never
// charges the card twice; an emergency cancel of that amount settles it.
TEST_F(CardRunTest, ChargeOfUnknownOutcomeHoldsTheRetryUntilSettled) {
  Bind();
  const json timeout = {{"rc", 1},
                        {"msg", "Timeout expiried [Таймаут]"},
                        {"display_msg", "Истекло время ожидания. Попробуйте еще раз."},
                        {"outcome", "unknown"}};
  // The first pay times out with an unknown outcome; the second would approve 100.00.
  fake->Scripts["pay"] = {{timeout.dump(), -1, {}}, {json{{"rc", 0}, {"Amount", 100.0}}.dump(), -1, {}}};
  Add(Params("1", "101", "100"));
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
  EXPECT_EQ(Payments(), std::vector<std::string>{"1|101|-100|100|2|408|0"});
  EXPECT_TRUE(queue.Empty());
  ASSERT_EQ(Ops().size(), 1u);
  // The charge is recorded unknown (0).
  EXPECT_EQ(Ops()[0].substr(0, 10), "pay|100|0|");
  EXPECT_NE(ui.boxes.back().text.find("результат оплаты не известен"), std::string::npos) << ui.boxes.back().text;

  // The cashier tries again: the terminal is not asked.
  Add(Params("1", "101", "100"));
  // The retry is held before the terminal is asked.
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
  EXPECT_EQ(fake->Count("pay"), 1);
  EXPECT_NE(ui.boxes.back().text.find("(ответ терминала не получен)"), std::string::npos) << ui.boxes.back().text;

  // An emergency cancel of another amount settles nothing; one of the
  // charge's amount does, and the retry goes through once.
  TPayCardProcessor& card = TPayCardProcessor::GetInstance();
  fake->Scripts["emergencycancel"] = {{json{{"rc", 0}, {"Amount", 55.0}}.dump(), -1, {}},
                                      {json{{"rc", 0}, {"Amount", 100.0}}.dump(), -1, {}}};
  // The 55.00 cancel settles nothing; the second, for the charge's 100.00, releases the hold.
  EXPECT_TRUE(card.EmergencyCancel());
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::CardFailed);
  EXPECT_EQ(fake->Count("pay"), 1);
  EXPECT_TRUE(card.EmergencyCancel());
  EXPECT_EQ(Run().Execute(), TPaymentRun::TResult::Done);
  EXPECT_EQ(fake->Count("pay"), 2);
  // The row is finished once, as document 1.
  EXPECT_EQ(Payments(), std::vector<std::string>{"1|101|-10|100|2|408|1"});
}

}  // namespace
}  // namespace tp
