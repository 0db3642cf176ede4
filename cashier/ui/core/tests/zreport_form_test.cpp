// The shift closing form over the register emulator plug-in and real databases.
#include "ui_core/zreport_form.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

#include "cardfake/cardfake_state.h"
#include "operations/pay_card_processor.h"
#include "register_fixture.h"

namespace tp {
namespace {

using nlohmann::json;

// Each report request becomes a string such as "z -1 preview", so tests can compare the kind,
// shift and order of reports asked.
class RecordingReports : public IShiftReports {
 public:
  void CreateZReport(int ShiftID, bool Print) override {
    calls.push_back("z " + std::to_string(ShiftID) + (Print ? " print" : " preview"));
  }
  void CreateCancelPayReport(int ShiftID, bool Print) override {
    calls.push_back("cancel " + std::to_string(ShiftID) + (Print ? " print" : " preview"));
  }
  std::vector<std::string> calls;
};

class ZReportFormTest : public test::RegisterTest {
 protected:
  // Provider 200 has account "406"; the tests show that account's payments are left out of the
  // drawer and takings comparison. The hooks append to events, so order can be checked. CardBound
  // reads card_bound at call time, so a case may change it before building the form.
  void SetUp() override {
    test::RegisterTest::SetUp();
    desk.cashier.CurrentPersonName = "Иванов Иван";
    Exec(desk.files.ServicesDB,
         "INSERT INTO services (id, name, full_name, account) VALUES (101, 'Связь', 'ООО Связь', '408'), "
         "(200, 'Штраф', 'Штрафы', '406'), (300, 'Аренда', 'ООО Аренда', '407');");
    hooks.UpdateSmallKKMXReport = [this] { events.push_back("x report"); };
    hooks.UpdateCashSumm = [this] { events.push_back("cash summ"); };
    hooks.UpdateLabelShiftOpenTime = [this] { events.push_back("open time"); };
    hooks.ShiftEnableButtons = [this](bool opened) { events.push_back(opened ? "buttons open" : "buttons closed"); };
    hooks.CardBound = [this] { return card_bound; };
    hooks.CardCloseShift = [this](std::string*) {
      events.push_back("settlement");
      return TCardOutcome::Done;
    };
  }

  // A payment of the current shift, registered in the cash database.
  void Pay(const std::string& id, int service, const char* account, const char* amount, int status = -10) {
    // The payment is written under the current shift ID with the same figure as price, amount_pl
    // and amount_kl. It is also registered on the books, so the payments database and the cash
    // totals agree. Status -10 is the default; the tests treat -100 as unprocessed.
    Exec(desk.files.PaymentsDB,
         "INSERT INTO payments (id, receipt, service, date_pay, shift_id, person_id, server_status, price, amount_pl, "
         "amount_kl, quantity) VALUES ('" + id + "', 'r" + id + "', " + std::to_string(service) +
             ", '2026-03-10 10:00:00', " + cash->ShiftIDStr() + ", 1, " + std::to_string(status) + ", " + amount +
             ", " + amount + ", " + amount + ", 1)");
    // An ASSERT here returns from Pay only, and the calling test goes on.
    ASSERT_TRUE(cash->RegisterOperation(account, Money::Parse(amount), 1, 1));
  }
  TZReportForm& Form() {
    // Each call builds a fresh form and destroys the previous one, so a reference taken from an
    // earlier call must not be used after the next call. The current small_x is passed as the
    // register's figures.
    form = std::make_unique<TZReportForm>(*cash, TFiscalPluginConnector::GetInstance(), small_x, &reports, hooks,
                                          desk.ctx);
    return *form;
  }
  std::string Settings() const { return desk.files.ConfigPath + "Settings.ini"; }

  TZReportForm::Hooks hooks;
  RecordingReports reports;
  std::unique_ptr<TZReportForm> form;
  json small_x = json::object();
  bool card_bound = false;
  std::vector<std::string> events;
};

// Only the payment with status -100 is named, by its provider's short name. Setting CheckBadPays
// to 0 turns the check off, and after a close and reopen the unprocessed payment belongs to an
// earlier shift.
TEST_F(ZReportFormTest, AnUnprocessedPaymentRefusesTheClosing) {
  Pay("1", 101, "408", "100");
  Pay("2", 300, "407", "20", -100);
  EXPECT_TRUE(Form().CheckBadPays());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Есть не обработанный платёж:\r\nАренда\r\nЗакрытие смены невозможно!\r\n");
  EXPECT_EQ(ui.boxes[0].caption, "Закрытие смены");
  EXPECT_TRUE(cash->ShiftOpened());

  WriteIniInteger(Settings(), "Options", "CheckBadPays", 0);
  ui.boxes.clear();
  EXPECT_FALSE(Form().CheckBadPays());
  EXPECT_TRUE(ui.boxes.empty());

  // An unprocessed payment of an earlier shift does not count.
  WriteIniInteger(Settings(), "Options", "CheckBadPays", 1);
  ASSERT_TRUE(cash->CloseShift(Money(), Money()));
  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  EXPECT_FALSE(Form().CheckBadPays());
}

// The payments are 100 + 50 for Связь, 50 for Штраф ("406") and -20 for Аренда. That gives 180 in
// all over 4 receipts, and 130 without "406". Rows come sorted by name, so Аренда precedes Связь.
// With FRIndex 3 the register side shows the books' 130.00, so nothing differs. The others show
// small_x's 129.99, a 0.01 mismatch.
TEST_F(ZReportFormTest, FiguresPerProviderAndTheMismatchConfirmation) {
  Pay("1", 101, "408", "100");
  Pay("2", 101, "408", "50");
  Pay("3", 200, "406", "50");
  Pay("4", 300, "407", "-20");
  // The drawer agrees (130.00 in cash without "406"), the takings differ.
  small_x = {{"cash_in_kkm", 130}, {"total_shift_amount", 129.99}};
  struct Case {
    int fr_index;
    const char* kkm;
    bool mismatch;
  } cases[] = {{3, "130.00 руб.", false}, {0, "129.99 руб.", true}, {1, "129.99 руб.", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fr_index);
    WriteIniInteger(desk.files.FiscalIni, "Fiscal", "FRIndex", c.fr_index);
    TZReportForm& f = Form();
    f.Show();
    ASSERT_EQ(f.Rows().size(), 3u);
    EXPECT_EQ(f.Rows()[0].Name, "Аренда");
    EXPECT_EQ(f.Rows()[1].Name, "Связь");
    EXPECT_EQ(f.Rows()[1].ReceiptCount, 2);
    EXPECT_EQ(f.Rows()[1].AmountPl, Money::Parse("150"));
    EXPECT_EQ(f.TotalReceipts(), 4);
    EXPECT_EQ(f.TotalAmount(), Money::Parse("180"));
    // "406" stays out of the comparison; the total with it is shown.
    EXPECT_EQ(f.ShiftAmountDBText(), "130.00 руб.");
    EXPECT_EQ(f.ShiftAmountDBAllText(), "180.00 руб.");
    EXPECT_TRUE(f.ShiftAmountDBAllVisible());
    EXPECT_EQ(f.ShiftAmountKKMText(), c.kkm);
    EXPECT_EQ(f.WarningVisible(), c.mismatch);
    EXPECT_EQ(f.HeaderRed(), c.mismatch);
    EXPECT_EQ(f.CloseEnabled(), !c.mismatch);
    if (c.mismatch) {
      EXPECT_EQ(f.HeaderWarning(), "Несовпадение сумм БД и ККМ: 0.01 руб.");
      EXPECT_EQ(f.WarningText(), f.HeaderWarning());
      EXPECT_FALSE(f.CloseShiftClicked());
      EXPECT_TRUE(cash->ShiftOpened());
      // Confirming enables the close and locks the checkbox; unticking afterwards revokes nothing,
      // and the confirmation is logged with the cashier's name.
      f.SetWarningChecked(true);
      EXPECT_TRUE(f.CloseEnabled());
      EXPECT_FALSE(f.WarningCheckEnabled());
      f.SetWarningChecked(false);  // taken back: not possible
      EXPECT_TRUE(f.CloseEnabled());
      EXPECT_NE(MainLog().find("С предупреждением [Иванов Иван] ознакомился"), std::string::npos);
      // A new showing asks again.
      f.Show();
      EXPECT_FALSE(f.CloseEnabled());
      EXPECT_TRUE(f.WarningCheckEnabled());
    } else {
      EXPECT_EQ(f.HeaderWarning(), "Суммы БД и ККМ совпадают");
      EXPECT_EQ(f.ShiftAmountDiffText(), "0.00 руб.");
    }
  }
  // The X report refresh is the first event of all.
  EXPECT_EQ(events.front(), "x report");
}

// The drawer is compared as the takings are: a drawer that differs from the
// books is named on the form and held until the cashier confirms, whether
// the takings agree or not; where the fiscal server keeps the shift there
// is no register drawer to differ.
TEST_F(ZReportFormTest, ADrawerDifferenceIsAskedAboutAtTheClose) {
  // The drawer difference is books minus register. 1780.50 - 600 = 1180.50, and 1780.50 - 1780.51
  // = -0.01. The takings follow the same rule: 1780.50 - 1700 = 80.50. A difference under a kopeck
  // (1780.504) counts as equal.
  Pay("1", 101, "408", "1780.50");
  Pay("2", 200, "406", "15");  // never compared
  struct Case {
    const char* name;
    int fr_index;
    const char *cash_in_kkm, *total;
    const char* header;
    bool shift_mismatch, cash_mismatch;
  } cases[] = {
      {"drawer alone", 4, "600", "1780.50", "Несовпадение наличности БД и ККМ: 1180.50 руб.", false, true},
      {"emulator's drawer alone", 0, "1780.51", "1780.50", "Несовпадение наличности БД и ККМ: -0.01 руб.", false, true},
      {"both", 1, "600", "1700",
       "Несовпадение сумм БД и ККМ: 80.50 руб.\nНесовпадение наличности БД и ККМ: 1180.50 руб.", true, true},
      {"below a kopeck", 4, "1780.504", "1780.50", "Суммы БД и ККМ совпадают", false, false},
      {"fiscal server", 3, "600", "1700", "Суммы БД и ККМ совпадают", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIniInteger(desk.files.FiscalIni, "Fiscal", "FRIndex", c.fr_index);
    small_x = {{"cash_in_kkm", std::stod(c.cash_in_kkm)}, {"total_shift_amount", std::stod(c.total)}};
    TZReportForm& f = Form();
    f.Show();
    EXPECT_EQ(f.CashDBText(), "1780.50 руб.");
    // With FRIndex 3 the register drawer text is the books' own figure, whatever small_x holds.
    EXPECT_EQ(f.CashKKMText(), c.fr_index == 3 ? "1780.50 руб." : Money::Parse(c.cash_in_kkm).ToString(2) + " руб.");
    EXPECT_EQ(f.HeaderWarning(), c.header);
    EXPECT_EQ(f.ShiftMismatch(), c.shift_mismatch);
    EXPECT_EQ(f.CashMismatch(), c.cash_mismatch);
    const bool mismatch = c.shift_mismatch || c.cash_mismatch;
    EXPECT_EQ(f.WarningVisible(), mismatch);
    EXPECT_EQ(f.WarningText(), mismatch ? f.HeaderWarning() : std::string());
    EXPECT_EQ(f.CloseEnabled(), !mismatch);
    EXPECT_TRUE(f.PendingCancelsText().empty());
    if (mismatch) {
      EXPECT_FALSE(f.CloseShiftClicked());
      EXPECT_TRUE(cash->ShiftOpened());
      f.SetWarningChecked(true);
      EXPECT_TRUE(f.CloseEnabled());
    }
  }
}

TEST_F(ZReportFormTest, TheClosingStepsFollowTheSettings) {
  StartRegister();
  Pay("1", 101, "408", "100");
  struct Case {
    const char* name;
    bool card_bound;
    // Every key absent means both questions are asked. Answering No to both closes the database
    // shift but adds a box saying the Z report was not taken. Auto settings of 1 skip both
    // questions, and neither the settlement nor a Z report happens here. Without a card binding
    // the POS question is not asked.
    int auto_pos, auto_z, confirm;  // -1: key absent
    std::vector<int> answers;
    std::vector<std::string> questions;
    bool settlement, z_report;
  } cases[] = {
      {"asked, No to both", true, -1, -1, -1, {kIdNo, kIdNo},
       {"Закрыть смену в POS терминале?", "Закрыть смену в ККМ (снять Z-отчет)?",
        "Смена закрыта, но смена в ККМ осталась открытой: Z-отчет не снят.\r\nСнимите его в меню «Фискальный "
        "регистратор» - «Снять Z-отчет (с гашением)»."},
       false, false},
      {"asked, Yes to both", true, 0, 0, 1, {kIdYes, kIdYes},
       {"Закрыть смену в POS терминале?", "Закрыть смену в ККМ (снять Z-отчет)?"}, true, true},
      {"without questions", true, 0, 0, 0, {}, {}, true, true},
      {"no binding", false, 0, 0, 1, {kIdYes}, {"Закрыть смену в ККМ (снять Z-отчет)?"}, false, true},
      {"automatic elsewhere", true, 1, 1, 1, {}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case closed the database shift, so it is reopened here.
    if (!cash->ShiftOpened()) {
      ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
    }
    // The sections are erased so keys written for an earlier case do not carry into this one.
    EraseIniSection(Settings(), "Options");
    EraseIniSection(desk.files.TerminalIni, "Main");
    if (c.confirm >= 0) WriteIniInteger(Settings(), "Options", "ConfirmZReport", c.confirm);
    if (c.auto_pos >= 0) WriteIniInteger(desk.files.TerminalIni, "Main", "AutoClosePOSShift", c.auto_pos);
    if (c.auto_z >= 0) WriteIniInteger(desk.files.TerminalIni, "Main", "AutoZReportKKM", c.auto_z);
    card_bound = c.card_bound;
    ui.boxes.clear();
    ui.answers = c.answers;
    events.clear();
    // Comparing the emulator's count of closed shifts before and after the close tells whether a Z
    // report was taken.
    const std::string z_before = Emul("SELECT count(*) FROM shift WHERE date_close IS NOT NULL");
    ASSERT_TRUE(TFiscalPluginConnector::GetInstance().Connect());
    // The register's shift is opened here so that a Z report has a shift to close.
    ASSERT_TRUE(TFiscalPluginConnector::GetInstance().OpenShift("") > 0);  // the register's shift is open
    TFiscalPluginConnector::GetInstance().Disconnect();

    // The register took what the books hold.
    small_x = {{"cash_in_kkm", cash->TotalCashInfo().EndCashSumm.ToDouble()},
               {"total_shift_amount", cash->TotalCashInfo().Amount.ToDouble()}};
    TZReportForm& f = Form();
    f.Show();
    ASSERT_TRUE(f.CloseShiftClicked());
    EXPECT_FALSE(cash->ShiftOpened());
    std::vector<std::string> questions;
    for (const auto& b : ui.boxes) questions.push_back(b.text);
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(std::count(events.begin(), events.end(), "settlement"), c.settlement ? 1 : 0);
    EXPECT_EQ(Emul("SELECT count(*) FROM shift WHERE date_close IS NOT NULL") != z_before, c.z_report);
    EXPECT_NE(std::find(events.begin(), events.end(), "buttons closed"), events.end());
  }
  // After every close, the connector is left disconnected.
  EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());
}

TEST_F(ZReportFormTest, AFailedZReportLeavesBothShiftsOpen) {
  StartRegister();
  Pay("1", 101, "408", "100");
  WriteIniInteger(Settings(), "Options", "ConfirmZReport", 1);
  ASSERT_TRUE(TFiscalPluginConnector::GetInstance().Connect());
  ASSERT_GT(TFiscalPluginConnector::GetInstance().OpenShift(""), 0);
  TFiscalPluginConnector::GetInstance().Disconnect();
  // The trigger aborts every update of the emulator's shift table, so the Z report fails. After
  // that failure the database shift stays open, one box explains, no report is asked and the
  // buttons are never switched to closed.
  Exec(emul, "CREATE TRIGGER no_z BEFORE UPDATE ON shift BEGIN SELECT RAISE(ABORT, 'paper'); END;");
  const std::string shift = cash->ShiftIDStr();
  small_x = {{"cash_in_kkm", 100}, {"total_shift_amount", 100}};  // the register took the payment too

  TZReportForm& f = Form();
  f.Show();
  ui.answers = {kIdYes};  // Enter on the question would be No: the cashier chose Yes
  EXPECT_FALSE(f.CloseShiftAndPrintClicked());
  EXPECT_TRUE(cash->ShiftOpened());
  EXPECT_EQ(Rows(desk.files.CashDB, "SELECT closed FROM shifts WHERE id = " + shift),
            std::vector<std::string>{"False"});
  EXPECT_EQ(Emul("SELECT count(*) FROM shift WHERE date_close IS NULL"), "1");
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes.back().text,
            "Z-отчет не снят: смена в ККМ осталась открытой.\r\nСмена не закрыта. Проверьте ККМ и закройте смену "
            "еще раз.");
  EXPECT_TRUE(reports.calls.empty());
  EXPECT_EQ(std::find(events.begin(), events.end(), "buttons closed"), events.end());

  // Mended, the second try closes both.
  Exec(emul, "DROP TRIGGER no_z");
  ui.boxes.clear();
  ui.answers = {kIdYes};
  EXPECT_TRUE(f.CloseShiftAndPrintClicked());
  EXPECT_FALSE(cash->ShiftOpened());
  EXPECT_EQ(Emul("SELECT count(*) FROM shift WHERE date_close IS NULL"), "0");
  EXPECT_EQ(ui.boxes.size(), 1u);  // the question only
  // Once the shift is closed, the report is asked for shift -1.
  EXPECT_EQ(reports.calls, std::vector<std::string>{"z -1 preview"});
}

TEST_F(ZReportFormTest, ARegisterThatDoesNotConnectStillClosesTheDatabaseShift) {
  // The connector has no plug-in: only its own box.
  TFiscalPluginConnector::GetInstance().SetInteractive(true);
  WriteIniInteger(Settings(), "Options", "ConfirmZReport", 0);
  TZReportForm& f = Form();
  f.Show();
  EXPECT_TRUE(f.CloseShiftAndPrintClicked());
  EXPECT_FALSE(cash->ShiftOpened());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, "Ошибка работы ФР");
  EXPECT_EQ(reports.calls, std::vector<std::string>{"z -1 preview"});
  EXPECT_EQ(Rows(desk.files.CashDB, "SELECT closed FROM shifts"), std::vector<std::string>{"True"});
}

TEST_F(ZReportFormTest, AFailedDatabaseCloseKeepsTheFormOpen) {
  WriteIniInteger(Settings(), "Options", "ConfirmZReport", 0);
  WriteIniInteger(desk.files.TerminalIni, "Main", "AutoZReportKKM", 1);
  // The trigger makes the database close fail. AutoZReportKKM 1 removes the Z question, so the
  // only box is the failure. The form's report buttons keep working afterwards, still with shift
  // -1.
  Exec(desk.files.CashDB,
       "CREATE TRIGGER no_close BEFORE UPDATE ON shifts BEGIN SELECT RAISE(ABORT, 'locked'); END;");
  TZReportForm& f = Form();
  f.Show();
  EXPECT_FALSE(f.CloseShiftAndPrintClicked());
  EXPECT_TRUE(cash->ShiftOpened());
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes.back().text, "Не удалось закрыть смену\r\nОбратитесь в службу поддержки");
  EXPECT_NE(MainLog().find("[ZReportForm] Не удалось закрыть смену"), std::string::npos);
  EXPECT_TRUE(reports.calls.empty());
  f.PreviewClicked();
  f.PrintClicked();
  f.CancelActClicked();
  EXPECT_EQ(reports.calls, (std::vector<std::string>{"z -1 preview", "z -1 print", "cancel -1 preview"}));
}

// The terminal's settlement at the close through the card binding over the
// scripted connector: one that was refused or whose answer was lost is told
// (the terminal's reason with a refusal; a lost one as not known, never as
// failed), and the shift closes all the same.
TEST_F(ZReportFormTest, ASettlementNotDoneIsToldAndTheShiftClosesAllTheSame) {
  ASSERT_TRUE(platform::ForceDirectories(desk.files.AppPath + "PlasticPlg/"));
  // The fake card library is linked into the plug-in folder under the name the processor loads. It
  // is also opened directly to reach its CardfakeState, which each case scripts and counts.
  std::filesystem::create_symlink(CARDFAKE_PATH, desk.files.AppPath + "PlasticPlg/Dualbridge.so");
  WriteIniString(Settings(), "POSCardTerminal", "Type", "0");
  WriteIniString(Settings(), "POSCardTerminal", "TerminalID", "00012345");
  void* lib = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  sim::TCardfakeState& fake = *reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(lib, "CardfakeState"))();
  // Resetting the state drops scripts and counts left by earlier use.
  fake = sim::TCardfakeState();
  TPayCardProcessor& card = TPayCardProcessor::GetInstance();
  card.SetSleep([](std::chrono::milliseconds) {});
  ASSERT_TRUE(card.Init());
  card_bound = true;
  // Here the hook drives the real processor. Its last message becomes the reason, and its last
  // outcome decides what the form tells.
  hooks.CardCloseShift = [&card](std::string* Reason) {
    card.CloseShift();
    *Reason = card.LastMsg();
    return card.LastOutcome();
  };
  WriteIniInteger(Settings(), "Options", "ConfirmZReport", 0);
  WriteIniInteger(desk.files.TerminalIni, "Main", "AutoZReportKKM", 1);
  // This menu hint ends every message about a settlement that was not done.
  const std::string menu = "\r\nСверку итогов можно выполнить в меню «Терминал карт оплаты» - «Сверка итогов».";
  struct Case {
    const char* name;
    sim::TCardScript reply;
    std::string told;  // empty: nothing
  } cases[] = {
      {"done", {R"({"rc":0,"client_receipt":"ИТОГИ"})", -1, {}}, ""},
      {"refused", {R"({"rc":-10,"msg":"Error","display_msg":"Во время операции произошла ошибка [НЕТ СВЯЗИ]"})", -1, {}},
       "Не удалось закрыть смену POS-терминала!\r\nВо время операции произошла ошибка [НЕТ СВЯЗИ]" + menu},
      {"refused without a reason", {R"({"rc":-10,"msg":"Error"})", -1, {}},
       "Не удалось закрыть смену POS-терминала!" + menu},
      {"no answer", {"", 0, {}},
       "Нет окончательного ответа терминала, результат сверки итогов не известен\r\nПроверьте в терминале, закрыта "
       "ли его смена; если нет, выполните сверку итогов еще раз" + menu},
      {"answer lost", {R"({"rc":1,"msg":"Timeout expiried []","outcome":"unknown"})", -1, {}},
       "Нет окончательного ответа терминала, результат сверки итогов не известен\r\nПроверьте в терминале, закрыта "
       "ли его смена; если нет, выполните сверку итогов еще раз" + menu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!cash->ShiftOpened()) {
      ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
    }
    fake.Scripts["closeshift"] = {c.reply};
    // The count taken before the close checks that exactly one closeshift request goes out per
    // close.
    const int sent = fake.Count("closeshift");
    ui.boxes.clear();
    TZReportForm& f = Form();
    f.Show();
    EXPECT_TRUE(f.CloseShiftClicked());
    EXPECT_FALSE(cash->ShiftOpened());
    EXPECT_EQ(fake.Count("closeshift"), sent + 1);
    if (c.told.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, that is when boxes is
      // not empty, so front() is valid there.
      EXPECT_TRUE(ui.boxes.empty()) << ui.boxes.front().text;
      continue;
    }
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, c.told);
    EXPECT_EQ(ui.boxes[0].caption, "Закрытие смены");
    EXPECT_EQ(ui.boxes[0].kind, kMbIconWarning);
  }
  // The processor singleton is destroyed before the library handle is closed, so later tests start
  // without it.
  TPayCardProcessor::DestroyInstance();
  ::dlclose(lib);
}

}  // namespace
}  // namespace tp
