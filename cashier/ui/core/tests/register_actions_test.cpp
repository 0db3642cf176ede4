// The register and card-terminal actions over the register emulator plug-in
// and the scripted card connector.
#include "ui_core/register_actions.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "cardfake/cardfake_state.h"
#include "operations/pay_card_processor.h"
#include "register_fixture.h"
#include "run_fixture.h"
#include "ui_core/register_guard.h"

namespace tp {
namespace {

using nlohmann::json;

// Fixture whose hooks append a line to `events` for each callback, so tests can check which hooks
// ran and in what order. `permitted` decides the permission answer, and `figures` and `small_x`
// feed the shift figures and the small X report.
class RegisterActionsTest : public test::RegisterTest {
 protected:
  // The register is started before the hooks are set. Each hook captures `this`, so it reads
  // `permitted`, `figures` and `small_x` as they are at the time of the call, not as they were at
  // SetUp.
  void SetUp() override {
    test::RegisterTest::SetUp();
    StartRegister();
    // Logs the permission name and answers with `permitted`, so a test denies a permission by
    // setting `permitted` to false before calling an action.
    hooks.CheckPermission = [this](const std::string& p) {
      events.push_back("permission " + p);
      return permitted;
    };
    hooks.UpdateSmallKKMXReport = [this] { events.push_back("x report"); };
    hooks.UpdateCashSumm = [this] { events.push_back("cash summ"); };
    hooks.ShiftFigures = [this] { return figures; };
    // Returns a reference to the `small_x` member, so replacing `small_x` between calls changes
    // what the next action reads.
    hooks.SmallXReport = [this]() -> const json& { return small_x; };
    hooks.Wait.ShowWait = [this](const std::string& t) { events.push_back("wait " + t); };
    hooks.Wait.HideWait = [this] { events.push_back("hide"); };
  }
  // Builds a new TRegisterActions on each call, over the connector singleton, so changes to hooks,
  // the ini file or the fixture fields made in a test apply to the next action.
  TRegisterActions Actions() { return TRegisterActions(TFiscalPluginConnector::GetInstance(), desk.ctx, hooks); }
  // COALESCE gives 0 when the emulator has no `last_doc` row yet. The value comes back as text, so
  // callers convert it with `stoi` before comparing.
  std::string LastDoc() { return Emul("SELECT COALESCE((SELECT value FROM settings WHERE name = 'last_doc'), 0)"); }

  TRegisterActions::Hooks hooks;
  TShiftFigures figures;
  // An object holding both keys counts as a read small X report. The empty object set for the "not
  // read" case stands for one that was not read.
  json small_x = {{"cash_in_kkm", 0}, {"total_shift_amount", 0}};
  bool permitted = true;
  std::vector<std::string> events;
};

// In each case, RemoveDifference must return true only when a register line was written. The
// cashier is asked only when a receipt would be made, and a single register line is added only on
// Yes.
TEST_F(RegisterActionsTest, RemovingTheDifferenceSendsOneReceiptOnlyWhenThereIsOne) {
  WriteIniInteger(desk.files.FiscalIni, "Fiscal", "FRIndex", 1);
  // Cases: 0.004 is below a cent and counts as equal. FRIndex 0 (the emulator) and FRIndex 1 make
  // receipts, FRIndex 3 makes none. A negative difference gives type 3 and a positive one gives
  // type 1, with the amount written unsigned.
  struct Case {
    const char* name;
    const char* diff;
    const char* cash_diff;
    bool read;
    int fr_index;
    int answer;
    const char* receipt;  // "type|mean|amount" of the register line; nullptr: none
  } cases[] = {
      {"equal", "0.004", "0", true, 1, kIdYes, nullptr},
      {"not read", "-12.50", "0", false, 1, kIdYes, nullptr},
      {"emulator: its own totals", "-12.50", "0", true, 0, kIdYes, "3|2|12.50"},
      {"fiscal server", "-12.50", "0", true, 3, kIdYes, nullptr},
      {"answered No", "-12.50", "0", true, 1, kIdNo, nullptr},
      {"database below the register", "-12.50", "0", true, 1, kIdYes, "3|2|12.50"},
      {"database above, cash differs", "7.25", "1", true, 1, kIdYes, "1|1|7.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FRIndex is rewritten for every case because the action reads the register type from the
    // fiscal ini each time.
    WriteIniInteger(desk.files.FiscalIni, "Fiscal", "FRIndex", c.fr_index);
    figures.KKMBDDiff = Money::Parse(c.diff);
    figures.CashBDKKMDiff = Money::Parse(c.cash_diff);
    // An empty object makes the small X report count as unread, so the "not read" case is refused
    // before any question.
    small_x = c.read ? json{{"cash_in_kkm", 0}, {"total_shift_amount", 0}} : json::object();
    // Boxes and answers are reset for each case, so the box count and the answer queue belong to
    // the current case only.
    ui.boxes.clear();
    ui.answers = {c.answer};
    // The row count before the action, kept as text, so the no-receipt branch can compare strings
    // directly.
    const std::string lines = Emul("SELECT count(*) FROM registration");
    EXPECT_EQ(Actions().RemoveDifference(), c.receipt != nullptr);
    // A box is expected when the cashier was asked: either the answer was No, or a receipt
    // followed a Yes. The "equal", "not read" and "fiscal server" cases are decided without a
    // question.
    const bool asked = c.answer == kIdNo || c.receipt;
    ASSERT_EQ(ui.boxes.size(), asked ? 1u : 0u);
    if (c.receipt) {
      // Exactly one new registration row, for example a count of "4" before the action gives "5"
      // after it.
      EXPECT_EQ(Emul("SELECT count(*) FROM registration"), std::to_string(std::stoi(lines) + 1));
      // The newest row, formatted as type|mean|amount with two decimals. A difference of -12.50
      // gives "3|2|12.50", so the sign is carried by the type, not the amount.
      EXPECT_EQ(Emul("SELECT type || '|' || mean || '|' || printf('%.2f', amount) FROM registration ORDER BY rowid "
                     "DESC LIMIT 1"),
                c.receipt);
      // The question names the receipt kind from the sign of the difference: a leading '-' means
      // "ВОЗВРАТ ПРИХОДА", anything else means "ПРИХОД".
      EXPECT_NE(ui.boxes[0].text.find(std::string(c.diff[0] == '-' ? "ВОЗВРАТ ПРИХОДА" : "ПРИХОД") + " на сумму "),
                std::string::npos);
    } else {
      EXPECT_EQ(Emul("SELECT count(*) FROM registration"), lines);
    }
  }
  // After all cases the connector is left disconnected and the last event is "hide", so the wait
  // shown by the action is closed again.
  EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());
  EXPECT_EQ(events.back(), "hide");
}

// Disabling asks CheckPermission and is refused when it is denied. Enabling again asks nothing.
// DisableCaption gives the menu text for the current state.
TEST_F(RegisterActionsTest, DisablingNeedsThePermissionEnablingDoesNot) {
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  // With the permission denied, ToggleDisabled returns false and the register stays enabled.
  permitted = false;
  EXPECT_FALSE(Actions().ToggleDisabled());
  EXPECT_TRUE(fr.FREnabled());
  permitted = true;
  EXPECT_TRUE(Actions().ToggleDisabled());
  EXPECT_TRUE(fr.FRDisabled());
  // While the register is disabled, the caption offers to turn it back on.
  EXPECT_EQ(TRegisterActions::DisableCaption(fr.FRDisabled()), "Включить ФР");
  events.clear();
  // Re-enabling records no events at all: no permission check and no wait shown.
  EXPECT_TRUE(Actions().ToggleDisabled());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(TRegisterActions::DisableCaption(fr.FRDisabled()), "Временно отключить ФР");
}

TEST_F(RegisterActionsTest, ReportsOfTheRegister) {
  // Opens a register shift, then disconnects, so each report below starts disconnected with an
  // open shift.
  ASSERT_TRUE(TFiscalPluginConnector::GetInstance().Connect());
  ASSERT_GT(TFiscalPluginConnector::GetInstance().OpenShift(""), 0);
  TFiscalPluginConnector::GetInstance().Disconnect();
  const std::string doc = LastDoc();
  events.clear();
  Actions().XReport();
  // The X report adds exactly one document to the emulator's `last_doc` counter.
  EXPECT_EQ(std::stoi(LastDoc()), std::stoi(doc) + 1);
  // Each report is a register document: the figures are read again after it.
  EXPECT_EQ(events, (std::vector<std::string>{"x report", "cash summ"}));
  // An X report leaves the register shift open.
  EXPECT_EQ(Emul("SELECT count(*) FROM shift WHERE date_close IS NULL"), "1");

  // Answering No to the Z-report question returns false and closes nothing.
  ui.answers = {kIdNo};
  EXPECT_FALSE(Actions().ZReport());
  EXPECT_EQ(Emul("SELECT count(*) FROM shift WHERE date_close IS NULL"), "1");
  ui.answers = {kIdYes};
  events.clear();
  EXPECT_TRUE(Actions().ZReport());
  // `ui.boxes` was not cleared after the No, so box 0 is the refused question and box 1 is the
  // confirmed one.
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].text, "Вы действительно желаете закрыть смену в КММ?");
  EXPECT_EQ(ui.boxes[1].caption, "Z-отчет");
  EXPECT_EQ(Emul("SELECT count(*) FROM shift WHERE date_close IS NULL"), "0");
  EXPECT_TRUE(cash->ShiftOpened());  // the database shift is not touched
  EXPECT_EQ(events, (std::vector<std::string>{"x report", "cash summ"}));
  EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());
}

// The clock hook runs only when FRIndex is 4 and KKMMStar is set. Every other combination reads
// the data without touching the clock.
TEST_F(RegisterActionsTest, RegisterDataSetTheClockOnlyForTheAlfaProjectRegisterWithKKMMStar) {
  int clocks = 0;
  hooks.SetKKMDateTime = [&] { ++clocks; };
  // Cases: (4, on) sets the clock once; (4, off) and (1, on) never set it.
  struct Case {
    int fr_index;
    bool mstar;
    int clocks;
  } cases[] = {{4, true, 1}, {4, false, 0}, {1, true, 0}};
  for (const auto& c : cases) {
    WriteIniInteger(desk.files.FiscalIni, "Fiscal", "FRIndex", c.fr_index);
    // KKMMStar is read from the cashier settings on each call, so changing it between cases takes
    // effect.
    desk.cashier.KKMMStar = c.mstar;
    clocks = 0;
    events.clear();
    Actions().UpdateKKMData();
    EXPECT_EQ(clocks, c.clocks) << c.fr_index << " " << c.mstar;
    // Whatever happens with the clock, UpdateKKMData shows the wait, refreshes both figures and
    // hides the wait, in that order.
    EXPECT_EQ(events, (std::vector<std::string>{"wait Чтение данных из ККМ", "x report", "cash summ", "hide"}));
  }
}

// ReadAmount drops spaces inside and around the text and takes a comma as the decimal point. It
// allows at most two decimals and refuses a sign, a lone point or two points. For example, "1
// 536.66" gives 1536.66 and "12,5" gives 12.50.
TEST(CardCancelAmount, DigitsWithTwoDecimalsAndZeroPass) {
  struct Case {
    const char* text;
    const char* amount;  // nullptr: refused
  } cases[] = {{"", nullptr},           {"abc", nullptr},     {"-5", nullptr},   {"1.234", nullptr},
               {"0", "0.00"},           {"12,5", "12.50"},    {"100", "100.00"}, {".", nullptr},
               {"1 536.66", "1536.66"}, {" 12,50 ", "12.50"}, {"1.2.3", nullptr}};
  for (const auto& c : cases) {
    const auto v = TCardActions::ReadAmount(c.text);
    ASSERT_EQ(v.has_value(), c.amount != nullptr) << c.text;
    if (v) {
      EXPECT_EQ(v->ToString(2), c.amount);
    }
  }
}

// Fixture linking the scripted card connector library as PlasticPlg/Dualbridge.so with terminal
// Type 0, then starting the card processor singleton over it.
class CardActionsTest : public test::RegisterTest {
 protected:
  void SetUp() override {
    test::RegisterTest::SetUp();
    const std::string settings = desk.files.ConfigPath + "Settings.ini";
    ASSERT_TRUE(platform::ForceDirectories(desk.files.AppPath + "PlasticPlg/"));
    std::filesystem::create_symlink(CARDFAKE_PATH, desk.files.AppPath + "PlasticPlg/Dualbridge.so");
    WriteIniString(settings, "POSCardTerminal", "Type", "0");
    WriteIniString(settings, "POSCardTerminal", "TerminalID", "00012345");
    // The test opens the same library itself to reach CardfakeState. `fake` is the state whose
    // Scripts, Requests and counts the checks below read and set.
    lib = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    fake = reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(lib, "CardfakeState"))();
    *fake = sim::TCardfakeState();
    TPayCardProcessor& card = TPayCardProcessor::GetInstance();
    // A no-op sleep, so the processor's waits between steps cost no time in the tests.
    card.SetSleep([](std::chrono::milliseconds) {});
    // Init must come after the symlink and settings are written, since it reads them.
    ASSERT_TRUE(card.Init());
  }
  void TearDown() override {
    // The processor is destroyed before the test's handle to the library is closed.
    TPayCardProcessor::DestroyInstance();
    if (lib) ::dlclose(lib);
    test::RegisterTest::TearDown();
  }
  // The dialog callback counts its calls and returns the current `dialog`. A `nullopt` stands for
  // a dialog the cashier cancelled.
  TCardActions Actions() {
    return TCardActions(&TPayCardProcessor::GetInstance(), [this]() -> std::optional<TPOSDialogData> {
      ++dialogs;
      return dialog;
    });
  }

  void* lib = nullptr;
  sim::TCardfakeState* fake = nullptr;
  std::optional<TPOSDialogData> dialog;
  int dialogs = 0;
};

// A cancel is checked in a fixed order: the question first, then the dialog, then the amount, code
// and reference. Any refusal stops before the terminal is contacted.
TEST_F(CardActionsTest, CancelsAreCheckedInOrderBeforeTheTerminal) {
  // Cases: answering No opens no dialog; a cancelled dialog shows nothing more; an empty or
  // three-decimal amount is refused before a missing code, and a missing code before a missing
  // reference.
  struct Case {
    const char* name;
    int answer;
    std::optional<TPOSDialogData> dialog;
    const char* box;  // the last box; nullptr: only the question
    int dialogs;
  } cases[] = {
      {"No", kIdNo, TPOSDialogData{"10", "A1", "R1"}, nullptr, 0},
      {"dialog cancelled", kIdYes, std::nullopt, nullptr, 1},
      {"empty amount", kIdYes, TPOSDialogData{"", "", ""}, "Введите сумму отменяемого чека", 1},
      {"three decimals", kIdYes, TPOSDialogData{"1.005", "A1", "R1"}, "Введите сумму отменяемого чека", 1},
      {"no code", kIdYes, TPOSDialogData{"10", "", "R1"}, "Введите код авторизации отменяемого чека", 1},
      {"no reference", kIdYes, TPOSDialogData{"10", "A1", ""}, "Введите номер ссылки отменяемого чека", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.boxes.clear();
    ui.answers = {c.answer};
    dialog = c.dialog;
    dialogs = 0;
    EXPECT_FALSE(Actions().CancelCurShift());
    EXPECT_EQ(dialogs, c.dialogs);
    // A refusal adds one error box after the question. Otherwise only the question is shown.
    ASSERT_EQ(ui.boxes.size(), c.box ? 2u : 1u);
    EXPECT_EQ(ui.boxes[0].caption, "Отмена платежа");
    if (c.box) {
      EXPECT_EQ(ui.boxes[1].text, c.box);
      EXPECT_EQ(ui.boxes[1].caption, "Не верные реквизиты");
    }
  }
  // None of the refused cases sent a cancel to the terminal.
  EXPECT_EQ(fake->Count("cancel"), 0);

  // An amount of 0 passes; the current shift cancels, a closed one refunds.
  fake->Scripts["cancel"].push_back({json{{"rc", 0}, {"client_receipt", "ОТМЕНА"}}.dump(), -1, {}});
  fake->Scripts["return"].push_back({json{{"rc", 5}, {"display_msg", "ОТКАЗ"}}.dump(), -1, {}});
  // An amount of "0" passes ReadAmount and gives 0.00, so it reaches the terminal.
  dialog = TPOSDialogData{"0", "A1", "R1"};
  ui.boxes.clear();
  // Two Yes answers, one for each action's question.
  ui.answers = {kIdYes, kIdYes};
  EXPECT_TRUE(Actions().CancelCurShift());
  EXPECT_FALSE(Actions().CancelClosedShift());
  EXPECT_EQ(fake->Count("cancel"), 1);
  EXPECT_EQ(fake->Count("return"), 1);
  // The last request, the refund, carries the authorization code typed into the dialog.
  EXPECT_EQ(json::parse(fake->Requests.back())["AuthorizationCode"], "A1");
  // Declined: with the terminal's reason.
  EXPECT_EQ(ui.boxes.back().text, "[POS терминал] Операция отмены платежа отклонена!\r\nОТКАЗ");
  // The decline box is followed by the terminal's `display_msg` on a second line.
  EXPECT_EQ(ui.boxes.back().caption, "ОШИБКА");
}

// The terminal's slips take register documents: while a receipt of an
// interrupted payment waits for the register's answer, the terminal is not
// asked for anything that prints.
TEST_F(CardActionsTest, SlipsWaitForTheCheckOfInterruptedReceipts) {
  json pay, receipt;
  std::string error;
  // Stores a payment in the current shift whose receipt is still waiting for the register's
  // answer.
  ASSERT_TRUE(test::StoreWaitingPay("W1", "250.00", 1, cash->ShiftID(), &pay, &receipt, &error)) << error;
  // The register's plug-in is away: the check cannot ask it.
  std::filesystem::remove(desk.files.AppPath + "Fiscal/Mockreg.so");
  // Re-initialises the connector after its plug-in file was removed, so the check before register
  // documents cannot reach the register.
  TFiscalPluginConnector::GetInstance().Init(0);
  int checks = 0;
  // Builds TCardActions with a third callback: the check before register documents, counted in
  // `checks`.
  auto actions = [this, &checks] {
    return TCardActions(&TPayCardProcessor::GetInstance(), [] { return std::optional<TPOSDialogData>(
                                                                      TPOSDialogData{"10", "A1", "R1"}); },
                        [this, &checks] {
                          ++checks;
                          return CheckBeforeRegisterDocument(TFiscalPluginConnector::GetInstance(), cash.get(), db);
                        });
  };
  struct Op {
    const char* name;
    std::function<void(TCardActions&)> run;
  } ops[] = {
      {"short report", [](TCardActions& a) { a.SmallReport(); }},
      {"full report", [](TCardActions& a) { a.FullReport(); }},
      {"terminal shift closing", [](TCardActions& a) { a.ClosePOSShift(); }},
      {"copy of the last slip", [](TCardActions& a) { a.PrintLastCheck(); }},
      {"cancel", [](TCardActions& a) { a.CancelCurShift(); }},
      {"refund", [](TCardActions& a) { a.CancelClosedShift(); }},
  };
  // Each service or cancel operation must run the check once, send nothing, and tell the cashier
  // that register documents are unavailable until the check.
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    checks = 0;
    ui.boxes.clear();
    // Yes answers the confirmation that cancel and refund ask before their dialog.
    ui.answers = {kIdYes};
    TCardActions a = actions();
    op.run(a);
    EXPECT_EQ(checks, 1);
    // Requests are never cleared inside the loop, so a request sent by any operation would also
    // fail every later one.
    EXPECT_TRUE(fake->Requests.empty());
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_NE(ui.boxes.back().text.find("Документы ККМ недоступны до проверки"), std::string::npos);
  }
  // Nothing waits: the slip goes ahead.
  Exec(desk.files.PaymentsDB, "DELETE FROM pay_intents; DELETE FROM payments;");
  TCardActions a = actions();
  a.SmallReport();
  EXPECT_FALSE(fake->Requests.empty());
}

// A cancel or refund the terminal answered nothing definite about is never
// called refused: the cashier checks the terminal before any repeat.
TEST_F(CardActionsTest, CancelsOfUnknownOutcomeAreNotCalledRefused) {
  // A reply with rc 1 and outcome "unknown", used for both the cancel and the refund.
  const json lost = {{"rc", 1}, {"msg", "Timeout expiried []"}, {"outcome", "unknown"}};
  fake->Scripts["cancel"].push_back({lost.dump(), -1, {}});
  fake->Scripts["return"].push_back({lost.dump(), -1, {}});
  dialog = TPOSDialogData{"10", "A1", "R1"};
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "refund" : "cancel");
    ui.boxes.clear();
    ui.answers = {kIdYes};
    // Each returns false, yet the second box must say the outcome is unknown rather than declined.
    EXPECT_FALSE(closed ? Actions().CancelClosedShift() : Actions().CancelCurShift());
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[1].text.find("отклонена"), std::string::npos) << ui.boxes[1].text;
    EXPECT_NE(ui.boxes[1].text.find("результат отмены платежа не известен"), std::string::npos) << ui.boxes[1].text;
  }
  // Each was sent once. A false result does not make the action repeat the request.
  EXPECT_EQ(fake->Count("cancel"), 1);
  EXPECT_EQ(fake->Count("return"), 1);
}

// The card menu's cancel and refund are judged by what the terminal did, not
// by its slip (a terminal that prints its own slips answers without one):
// done is never called refused, an amount given back other than entered is
// told with both, an outcome not known sends the cashier to the terminal's
// journal. Each is sent once.
TEST_F(CardActionsTest, CancelsAreJudgedByTheOutcomeNotTheSlip) {
  // The nested loops below make 36 runs: shift closed or current, slip or none, three outcomes,
  // three amounts.
  enum class Outcome { Done, Refused, Unknown };
  struct Amount {
    const char* name;
    double replied;
    const char* told;  // the box after a done one; nullptr: none
  };
  // The dialog amount is 10. A reply of 4 tells 6.00 not given back (10 − 4). A reply of 12.5
  // tells 2.50 given back beyond the amount entered (12.5 − 10).
  const Amount amounts[] = {{"equal", 10.0, nullptr},
                            {"less", 4.0, " на сумму 4.00 вместо 10.00\r\nНе возвращено покупателю: 6.00"},
                            {"more", 12.5,
                             " на сумму 12.50 вместо 10.00\r\nВозвращено покупателю сверх введенной "
                             "суммы: 2.50"}};
  dialog = TPOSDialogData{"10", "A1", "R1"};
  for (const bool closed : {false, true})
    for (const bool slip : {true, false})
      for (const Outcome outcome : {Outcome::Done, Outcome::Refused, Outcome::Unknown})
        for (const Amount& a : amounts) {
          const std::string method = closed ? "return" : "cancel";
          SCOPED_TRACE(method + (slip ? " with a slip, " : " without a slip, ") +
                       (outcome == Outcome::Done      ? "done"
                        : outcome == Outcome::Refused ? "refused"
                                                      : "unknown") +
                       ", amount " + a.name);
          // `Amount` is present in every reply, so a refused or unknown reply with an amount must
          // still not be told as done.
          json reply = {{"Amount", a.replied}};
          if (outcome == Outcome::Done) reply["rc"] = 0;
          if (outcome == Outcome::Refused) reply.update({{"rc", -10}, {"msg", "Отказ"}});
          if (outcome == Outcome::Unknown) reply.update({{"rc", 1}, {"outcome", "unknown"}});
          if (slip) reply.update({{"client_receipt", "ЧЕК ОТМЕНЫ"}, {"cashier_receipt", "КОПИЯ"}});
          // The script for the method is replaced on each run, so no reply left from an earlier
          // run is used.
          fake->Scripts[method] = {{reply.dump(), -1, {}}};
          const int sent = fake->Count(method);
          ui.boxes.clear();
          ui.answers = {kIdYes};
          const bool done = closed ? Actions().CancelClosedShift() : Actions().CancelCurShift();
          // Exactly one request per action, whatever the outcome or slip.
          EXPECT_EQ(fake->Count(method), sent + 1);
          EXPECT_EQ(done, outcome == Outcome::Done);
          ASSERT_FALSE(ui.boxes.empty());
          EXPECT_EQ(ui.boxes[0].caption, "Отмена платежа");
          // The text of the last box, taken only when something followed the question.
          const std::string last = ui.boxes.size() > 1 ? ui.boxes.back().text : std::string();
          if (outcome != Outcome::Refused) {
            EXPECT_EQ(last.find("отклонена"), std::string::npos) << last;
          }
          switch (outcome) {
            case Outcome::Done:
              // A done reply with the amount entered shows only the question, with or without a
              // slip.
              if (!a.told) {
                EXPECT_EQ(ui.boxes.size(), 1u) << last;
              } else {
                ASSERT_EQ(ui.boxes.size(), 2u);
                EXPECT_EQ(last, std::string("Терминал выполнил ") +
                                    (closed ? "возврат по карте" : "отмену платежа по карте") + a.told +
                                    "\r\nПроверьте операцию в журнале терминала");
                EXPECT_EQ(ui.boxes.back().caption, "Отмена платежа");
              }
              break;
            // A refusal gives the fixed decline line followed by the reply's `msg`.
            case Outcome::Refused: EXPECT_EQ(last, "[POS терминал] Операция отмены платежа отклонена!\r\nОтказ"); break;
            case Outcome::Unknown:
              EXPECT_NE(last.find("результат отмены платежа не известен"), std::string::npos) << last;
              EXPECT_NE(last.find("в журнале терминала"), std::string::npos) << last;
              break;
          }
        }
}

// A cancel whose record could not be written is not sent, and not called
// refused by the terminal.
TEST_F(CardActionsTest, ACancelNotSentIsNotCalledRefused) {
  // Begin returns 0, which the processor treats as a journal record that was not written.
  struct TNoJournal : ICardOpJournal {
    std::int64_t Begin(std::int64_t, const std::string&, Money) override { return 0; }
    void End(std::int64_t, TCardOutcome, const json&) override {}
  } journal;
  // The processor uses this local journal until the reset below, which comes before any assertion
  // so the pointer is dropped even if a check fails.
  TPayCardProcessor::GetInstance().SetJournal(&journal);
  dialog = TPOSDialogData{"10", "A1", "R1"};
  ui.answers = {kIdYes};
  EXPECT_FALSE(Actions().CancelClosedShift());
  TPayCardProcessor::GetInstance().SetJournal(nullptr);
  EXPECT_EQ(fake->Count("return"), 0);
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_NE(ui.boxes[1].text.find("не отправлена в терминал"), std::string::npos) << ui.boxes[1].text;
  EXPECT_EQ(ui.boxes[1].text.find("отклонена"), std::string::npos) << ui.boxes[1].text;
}

// A cancel or refund asked while another card operation runs is not sent,
// and the menu says so: not refused by the terminal.
TEST_F(CardActionsTest, ACancelAskedWhileTheTerminalIsBusyIsNotSent) {
  // Begin runs `during` once, in the middle of the outer operation, then returns an increasing id
  // so each record counts as written.
  struct TDuring : ICardOpJournal {
    std::int64_t Begin(std::int64_t, const std::string&, Money) override {
      // `exchange` clears `during` before calling it, so the inner cancel's own Begin cannot run
      // it again.
      if (during) std::exchange(during, nullptr)();
      return ++n;
    }
    void End(std::int64_t, TCardOutcome, const json&) override {}
    std::function<void()> during;
    std::int64_t n = 0;
  } journal;
  TPayCardProcessor& card = TPayCardProcessor::GetInstance();
  card.SetJournal(&journal);
  dialog = TPOSDialogData{"10", "A1", "R1"};
  // One approved refund of 5 is scripted for the outer operation.
  fake->Scripts["return"].push_back({json{{"rc", 0}, {"Amount", 5.0}}.dump(), -1, {}});
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "refund" : "cancel");
    bool inner = true;
    // The inner cancel or refund is asked while the outer Return is between its journal record and
    // its end.
    journal.during = [&] {
      ui.boxes.clear();
      ui.answers = {kIdYes};
      inner = closed ? Actions().CancelClosedShift() : Actions().CancelCurShift();
    };
    // The outer Return reaches Begin, which starts the inner action. The inner action must be
    // turned away as busy.
    card.Return(Money::Parse("5"), "A0", "R0");  // the operation that runs
    EXPECT_FALSE(inner);
    // The running one's outcome is its own.
    EXPECT_EQ(card.LastOutcome(), TCardOutcome::Done);
    EXPECT_FALSE(card.LastNotSent());
    EXPECT_EQ(card.LastRefunded(), Money::Parse("5"));
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_NE(ui.boxes[1].text.find("не отправлена в терминал: Идет другая операция с картой"), std::string::npos)
        << ui.boxes[1].text;
    EXPECT_EQ(ui.boxes[1].text.find("отклонена"), std::string::npos) << ui.boxes[1].text;
    // Requeues the reply that the next iteration's outer Return will consume.
    fake->Scripts["return"].push_back({json{{"rc", 0}, {"Amount", 5.0}}.dump(), -1, {}});
  }
  card.SetJournal(nullptr);
  EXPECT_EQ(fake->Count("cancel"), 0);
  // Only the two outer refunds reached the terminal, and no cancel did.
  EXPECT_EQ(fake->Count("return"), 2);  // the running ones only
}

// The card menu over the real connectors and their terminal stand-ins:
// Microbridge over the card micro module stand-in of a terminal that prints
// its own slips (its answers carry none), Dualbridge over the DualConnector
// stand-in, whose answers carry slips.
class CardActionsConnectorTest : public test::RegisterTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Picks the connector from the test parameter. Every other case uses Dualbridge.
  bool Micro() const { return std::string(GetParam()) == "Microbridge"; }
  void SetUp() override {
    test::RegisterTest::SetUp();
    const std::string settings = desk.files.ConfigPath + "Settings.ini";
    ASSERT_TRUE(platform::ForceDirectories(desk.files.AppPath + "PlasticPlg/"));
    WriteIniString(settings, "POSCardTerminal", "TerminalID", "00012345");
    // Microbridge loads the module library from UCS/BIN beside the application folder, with config
    // micromgl.cfg where NoSlips=1 makes its answers carry no slips.
    if (Micro()) {
      std::filesystem::create_symlink(MICROBRIDGE_PATH, desk.files.AppPath + "PlasticPlg/Microbridge.so");
      root = desk.files.AppPath + "../UCS/";
      ASSERT_TRUE(platform::ForceDirectories(root + "BIN"));
      std::filesystem::create_symlink(UCS_MS_SIM_PATH, root + "BIN/libucs_ms.so");
      config = root + "micromgl.cfg";
      std::ofstream(config) << "[SIM]\nTerminalID=0000012345\nNoSlips=1\n";
      ::setenv("TILLPOST_CARD_WAIT_STEP_MS", "0", 1);
      WriteIniString(settings, "POSCardTerminal", "Type", "1");
      WriteIniString(settings, "POSCardTerminal", "MMPath", root);
    } else {
      // Dualbridge finds the connector library through automation.ini, named for both the DCLink
      // and SAPacket keys.
      std::filesystem::create_symlink(DUALBRIDGE_PATH, desk.files.AppPath + "PlasticPlg/Dualbridge.so");
      root = desk.files.AppPath + "../DC/";
      ASSERT_TRUE(platform::ForceDirectories(root));
      std::filesystem::create_symlink(DUALCONNECTOR_SIM_PATH, root + "dualconnector-sim.so");
      std::ofstream(root + "automation.ini") << "[DualConnector.DCLink]\nLibrary=dualconnector-sim.so\n"
                                             << "[DualConnector.SAPacket]\nLibrary=dualconnector-sim.so\n";
      ::setenv("TILLPOST_AUTOMATION_REGISTRY", (root + "automation.ini").c_str(), 1);
      // The stand-in may stay loaded from an earlier test: its settings are named.
      config = root + "dualconnector-sim.ini";
      // The ini starts with an empty [SIM] section. Sim() writes keys into it.
      std::ofstream(config) << "[SIM]\n";
      ::setenv("TILLPOST_DUALCONNECTOR_SIM_INI", config.c_str(), 1);
      WriteIniString(settings, "POSCardTerminal", "Type", "0");
      WriteIniString(settings, "POSCardTerminal", "Port", "COM5");
    }
    TPayCardProcessor& card = TPayCardProcessor::GetInstance();
    card.SetSleep([](std::chrono::milliseconds) {});
    ASSERT_TRUE(card.Init());
  }
  // Unsets the three variables so they do not reach other tests. The test then fails if the
  // terminal's journal records any violation.
  void TearDown() override {
    TPayCardProcessor::DestroyInstance();
    for (const char* env : {"TILLPOST_CARD_WAIT_STEP_MS", "TILLPOST_AUTOMATION_REGISTRY", "TILLPOST_DUALCONNECTOR_SIM_INI"})
      ::unsetenv(env);
    EXPECT_EQ(Violations(), std::vector<std::string>{});
    test::RegisterTest::TearDown();
  }
  // Reads the terminal's journal line by line. If the file is missing, the result is empty.
  std::vector<std::string> Journal() const {
    std::ifstream f(root + (Micro() ? "ucs_ms.journal" : "dualconnector.journal"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
  // The micro module marks a violation with VIOLATION. The DualConnector journal marks it with a
  // quoted "violation" key.
  std::vector<std::string> Violations() const {
    std::vector<std::string> v;
    for (const std::string& line : Journal())
      if (line.find(Micro() ? "VIOLATION" : "\"violation\"") != std::string::npos) v.push_back(line);
    return v;
  }
  // The refunds and cancels in the terminal's books, in order.
  std::vector<std::string> Books() const {
    // For Micro, the `trx` array of ucs_ms.state is read: type "10" is skipped, "14" is a refund
    // and any other type is a cancel. For DualConnector, journal lines with op return or cancel
    // are read. Amounts are in hundredths, so 10.00 shows as 1000.
    std::vector<std::string> books;
    if (Micro()) {
      std::ifstream f(root + "ucs_ms.state");
      // Parsing without exceptions: a missing or broken file gives a non-object, and no books are
      // read.
      const json state = json::parse(f, nullptr, false);
      if (state.is_object())
        for (const json& t : state.value("trx", json::array())) {
          const std::string type = t.value("type", "");
          if (type != "10") books.push_back((type == "14" ? "refund " : "cancel ") + t["amount"].dump());
        }
      return books;
    }
    for (const std::string& line : Journal()) {
      // Lines that are not JSON objects give an empty op and are skipped.
      const json e = json::parse(line, nullptr, false);
      const std::string op = e.is_object() ? e.value("op", "") : std::string();
      if (op == "return" || op == "cancel") books.push_back((op == "return" ? "refund " : "cancel ") + e["amount"].dump());
    }
    return books;
  }
  // Writes one key into the [SIM] section of the config. An empty value clears the key.
  void Sim(const std::string& key, const std::string& value) { WriteIniString(config, "SIM", key, value); }
  // The terminal declines the next refund, or makes it and its answer is lost.
  void RefuseRefund() {
    if (Micro())
      WriteIniString(config, "SCRIPT", std::to_string(++steps), "14 refuse");
    else
      Sim("RefuseRefunds", "1");
  }
  void LoseRefund() {
    if (Micro())
      WriteIniString(config, "SCRIPT", std::to_string(++steps), "14 lost");
    else
      Sim("Fault", "timeout after");
  }

  std::string root, config;
  int steps = 0;
};

// Two approved sales are made first, so the refund and the cancel have real authorization codes
// and reference numbers to name.
TEST_P(CardActionsConnectorTest, CancelsAreJudgedByTheOutcome) {
  // A sale to refund from, one to cancel.
  json refunded, voided;
  ASSERT_TRUE(TPayCardProcessor::GetInstance().Pay(Money::FromRaw(1000000), json::array({1}), refunded, 0));
  ASSERT_TRUE(TPayCardProcessor::GetInstance().Pay(Money::FromRaw(100000), json::array({2}), voided, 0));
  // In "refund of unknown outcome" the terminal's books gain the refund, yet the action returns
  // false: the refund was made but its answer was lost.
  struct Case {
    const char* name;
    bool closed;
    std::function<void()> arrange;
    bool done;
    std::string told;   // the box after the question; empty: none
    const char* books;  // what the terminal's books gained; nullptr: nothing
  } cases[] = {
      {"refund given back whole", true, [] {}, true, "", "refund 1000"},
      {"refund given back short", true, [this] { Sim("RefundAtMost", "400"); }, true,
       "Терминал выполнил возврат по карте на сумму 4.00 вместо 10.00\r\nНе возвращено покупателю: 6.00\r\nПроверьте "
       "операцию в журнале терминала",
       "refund 400"},
      // Declined with the terminal's reason: DualConnector's host text in
      // the connector's words, the micro module's answer as it is.
      {"refund refused", true, [this] { RefuseRefund(); }, false,
       std::string("[POS терминал] Операция отмены платежа отклонена!\r\n") +
           (Micro() ? "DECLINED" : "Во время операции произошла ошибка [ОТКАЗ]"),
       nullptr},
      {"refund of unknown outcome", true, [this] { LoseRefund(); }, false,
       "[POS терминал] Нет окончательного ответа терминала, результат отмены платежа не известен\r\nПроверьте "
       "операцию в журнале терминала, прежде чем повторять отмену",
       "refund 1000"},
      {"cancel", false, [] {}, true, "", "cancel 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the three [SIM] keys before each case, so a refund limit, a refusal or a fault from
    // an earlier case does not carry over.
    for (const char* key : {"RefundAtMost", "RefuseRefunds", "Fault"}) Sim(key, "");
    c.arrange();
    const std::vector<std::string> before = Books();
    ui.boxes.clear();
    ui.answers = {kIdYes};
    const json& sale = c.closed ? refunded : voided;
    // The dialog enters 10 with the code and reference taken from the chosen sale's reply.
    TCardActions actions(&TPayCardProcessor::GetInstance(), [&sale] {
      return std::optional<TPOSDialogData>(TPOSDialogData{"10", sale["auth_code"], sale["ref_num"]});
    });
    EXPECT_EQ(c.closed ? actions.CancelClosedShift() : actions.CancelCurShift(), c.done);
    // When only the question was expected, the text of any extra box is printed if the check
    // fails.
    ASSERT_EQ(ui.boxes.size(), c.told.empty() ? 1u : 2u) << ui.boxes.back().text;
    if (!c.told.empty()) {
      EXPECT_EQ(ui.boxes[1].text, c.told);
    }
    const std::vector<std::string> after = Books();
    ASSERT_GE(after.size(), before.size());
    // What the terminal's books gained in this case: the entries after the count read before it.
    const std::vector<std::string> gained(after.begin() + static_cast<long>(before.size()), after.end());
    EXPECT_EQ(gained, c.books ? std::vector<std::string>{c.books} : std::vector<std::string>{});
  }
}

// An approval whose authorisation answer names no amount: the refund gave
// back the amount entered, nothing is told, and it is made once.
TEST_P(CardActionsConnectorTest, ARefundWhoseApprovalNamesNoAmountGaveBackTheAmountEntered) {
  if (!Micro()) GTEST_SKIP() << "the DualConnector stand-in names every amount";
  json sale;
  ASSERT_TRUE(TPayCardProcessor::GetInstance().Pay(Money::FromRaw(100000), json::array({1}), sale, 0));
  // The authorization answer names an amount of zero. The refund must still count as 10.00 given
  // back, with no box telling otherwise.
  Sim("AuthAmount", "zero");
  ui.answers = {kIdYes};
  TCardActions actions(&TPayCardProcessor::GetInstance(), [&sale] {
    return std::optional<TPOSDialogData>(TPOSDialogData{"10", sale["auth_code"], sale["ref_num"]});
  });
  EXPECT_TRUE(actions.CancelClosedShift());
  ASSERT_EQ(ui.boxes.size(), 1u) << ui.boxes.back().text;
  // FromRaw(100000) is the 10 entered in the dialog.
  EXPECT_EQ(TPayCardProcessor::GetInstance().LastRefunded(), Money::FromRaw(100000));
  EXPECT_EQ(Books(), std::vector<std::string>{"refund 1000"});
}

// Each test instance is named after its connector.
INSTANTIATE_TEST_SUITE_P(Connectors, CardActionsConnectorTest, ::testing::Values("Dualbridge", "Microbridge"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// The menu's settlement: a refusal is the Part's failure with the
// terminal's reason; one whose answer was lost (none at all, or one that
// says the outcome is not known) is told as not known, never as failed,
// since the terminal may have closed its shift. Done: nothing but the slips.
TEST_F(CardActionsTest, ASettlementWhoseAnswerWasLostIsNotCalledFailed) {
  // The text shown when a settlement's outcome is unknown, whether there was no answer or an
  // answer saying the outcome is not known.
  const std::string unknown =
      "Нет окончательного ответа терминала, результат сверки итогов не известен\r\nПроверьте в терминале, закрыта ли "
      "его смена; если нет, выполните сверку итогов еще раз";
  // `kind` is the set of box flags. Unknown adds a warning icon to OK, refusals use plain OK, and
  // done shows no box.
  struct Case {
    const char* name;
    sim::TCardScript reply;
    std::string text, caption;  // the box; empty: none
    int kind;
  } cases[] = {
      {"done", {R"({"rc":0,"client_receipt":"ИТОГИ"})", -1, {}}, "", "", 0},
      {"refused", {R"({"rc":-10,"msg":"Error","display_msg":"Во время операции произошла ошибка [НЕТ СВЯЗИ]"})", -1, {}},
       "Не удалось закрыть смену POS-терминала!\r\nВо время операции произошла ошибка [НЕТ СВЯЗИ]", "Ошибка", kMbOk},
      {"refused by the module", {R"({"rc":-10,"LastError":"E2","LastErrorMsg":"Нет бумаги"})", -1, {}},
       "Не удалось закрыть смену POS-терминала!\r\nНет бумаги", "Ошибка", kMbOk},
      {"refused without a reason", {R"({"rc":-2,"msg":"Error"})", -1, {}}, "Не удалось закрыть смену POS-терминала!",
       "Ошибка", kMbOk},
      {"no answer", {"", 0, {}}, unknown, "Сверка итогов", kMbOk | kMbIconWarning},
      {"answer lost", {R"({"rc":1,"msg":"Timeout expiried []","outcome":"unknown"})", -1, {}}, unknown,
       "Сверка итогов", kMbOk | kMbIconWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the closeshift script with its own single reply.
    fake->Scripts["closeshift"] = {c.reply};
    ui.boxes.clear();
    Actions().ClosePOSShift();
    // The expected outcome follows from the text: no text means Done, the unknown text means
    // Unknown, anything else means Refused.
    EXPECT_EQ(TPayCardProcessor::GetInstance().LastOutcome(), c.text.empty()    ? TCardOutcome::Done
                                                              : c.text == unknown ? TCardOutcome::Unknown
                                                                                  : TCardOutcome::Refused);
    if (c.text.empty()) {
      EXPECT_TRUE(ui.boxes.empty()) << ui.boxes.front().text;
      continue;
    }
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, c.text);
    EXPECT_EQ(ui.boxes[0].caption, c.caption);
    EXPECT_EQ(ui.boxes[0].kind, c.kind);
    // The first line of the box, up to "\r", must also be in the main log.
    EXPECT_NE(MainLog().find(c.text.substr(0, c.text.find('\r'))), std::string::npos);
  }
  // Six cases, each sending closeshift exactly once.
  EXPECT_EQ(fake->Count("closeshift"), 6);
}

// A failed connection check is told in a box. A failed small report is only written to the main
// log.
TEST_F(CardActionsTest, ServiceOperationsReportTheirFailures) {
  fake->Scripts["check_connect"].push_back({json{{"rc", 7}}.dump(), -1, {}});
  fake->Scripts["smallreport"].push_back({json{{"rc", 7}}.dump(), -1, {}});
  TCardActions a = Actions();
  a.CheckConnect();
  a.SmallReport();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Ошибка при проверке соединения POS-терминала с хостом банка");
  EXPECT_EQ(ui.boxes[0].caption, "Ошибка");
  EXPECT_NE(MainLog().find("Произошла ошибка при печати краткого отчета POS терминала ПК"), std::string::npos);
  // Without a binding nothing happens.
  TCardActions none(nullptr, nullptr);
  none.CheckConnect();
  none.ClosePOSShift();
  EXPECT_EQ(ui.boxes.size(), 1u);
}

}  // namespace
}  // namespace tp
