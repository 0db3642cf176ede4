/*
 * Tests TZReportForm and TZReportFormView against a real TCashProcessor. The shift is open and
 * holds one 150 payment for service 101 on account 408. The form is fed register figures as JSON,
 * and the view loaded from it is checked: the header comparing database and register, the cash
 * comparison, the warning that holds the close buttons, and the note naming an unfinished cancel.
 * The last test runs the modal view and clicks close-and-print, checking that the report is opened
 * only after the dialog has gone.
 */
#include "ui_qt/zreport_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include "db_fixture.h"
#include "foundation/ini_helpers.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "qt_app.h"
#include "ui_core/payment_records.h"
#include "ui_qt/program_context.h"

namespace tp {
namespace {

// The database side of every case is 150: one payment row in the open shift plus a 150 operation
// on account 408.
class ZReportViewTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().ConfigPath));
    Exec(GlobalVars().CashDB, "INSERT INTO cash_means VALUES (1, 'Наличные', 1);");
    Exec(GlobalVars().ServicesDB, "INSERT INTO services (id, name, full_name, account) VALUES (101, 'Связь', 'ООО', '408')");
    cash = std::make_unique<TCashProcessor>(1);
    ASSERT_TRUE(cash->Init());
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
    // shift_id is the id of the shift just opened, so the payment counts in this shift's figures.
    Exec(GlobalVars().PaymentsDB,
         "INSERT INTO payments (id, receipt, service, date_pay, shift_id, person_id, server_status, price, amount_pl, "
         "amount_kl, quantity) VALUES ('1', 'r1', 101, '2026-03-10 10:00:00', " + cash->ShiftIDStr() +
             ", 1, -10, 150, 150, 150, 1)");
    ASSERT_TRUE(cash->RegisterOperation("408", Money::Parse("150"), 1, 1));
    WriteIniInteger(GlobalVars().FiscalIni, "Fiscal", "FRIndex", 1);
  }
  // The fiscal connector is destroyed before the cash processor and the databases.
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    cash.reset();
    test::DBTest::TearDown();
  }
  QApplication& app = test::App();
  std::unique_ptr<TCashProcessor> cash;
};

TEST_F(ZReportViewTest, AMismatchHoldsTheCloseButtonsUntilTheTick) {
  // The register's total and cash are strings so the view's expected text can be built from them
  // exactly. mismatch expects the warning panel shown and both close buttons disabled.
  struct Case {
    const char *kkm_total, *kkm_cash;
    bool mismatch, cash_red;
    const char* header;
  } cases[] = {{"149.99", "150", true, false, "Несовпадение сумм БД и ККМ: 0.01 руб."},
               {"150", "150", false, false, "Суммы БД и ККМ совпадают"},
               {"150", "0", true, true, "Несовпадение наличности БД и ККМ: 150.00 руб."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kkm_total) + " " + c.kkm_cash);
    const nlohmann::json x = {{"cash_in_kkm", std::stod(c.kkm_cash)}, {"total_shift_amount", std::stod(c.kkm_total)}};
    TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), x, nullptr, {}, ProgramDeskContext());
    form.Show();
    TZReportFormView view;
    view.Load(form);
    view.show();
    EXPECT_EQ(view.windowTitle().toStdString(), "Z-отчет");
    EXPECT_EQ(view.DBLabel()->text().toStdString(), "150.00 руб.");
    EXPECT_FALSE(view.DBAllLabel()->isVisible());
    EXPECT_EQ(view.HeaderWarning()->text().toStdString(), c.header);
    // The drawer beside the takings, its difference red as the takings' is.
    EXPECT_EQ(view.CashDBLabel()->text().toStdString(), "150.00 руб.");
    EXPECT_EQ(view.CashKKMLabel()->text().toStdString(), Money::Parse(c.kkm_cash).ToString(2) + " руб.");
    EXPECT_EQ(view.CashDiffLabel()->styleSheet().contains("red"), c.cash_red);
    EXPECT_TRUE(view.CashDiffLabel()->isVisible());
    EXPECT_FALSE(view.PendingCancels()->isVisible());
    EXPECT_EQ(view.WarningPanel()->isVisible(), c.mismatch);
    EXPECT_EQ(view.CloseShiftButton()->isEnabled(), !c.mismatch);
    EXPECT_EQ(view.CloseShiftAndPrintButton()->isEnabled(), !c.mismatch);
    ASSERT_EQ(view.Grid()->rowCount(), 2);
    EXPECT_EQ(view.Grid()->item(0, 0)->text().toStdString(), "Связь");
    EXPECT_EQ(view.Grid()->item(1, 0)->text().toStdString(), "Итого");
    EXPECT_EQ(view.Grid()->item(1, 2)->text().toStdString(), "150.00");
    if (c.mismatch) {
      // Ticking the warning enables closing and then locks the tick itself.
      view.WarningCheck()->click();
      EXPECT_TRUE(view.CloseShiftButton()->isEnabled());
      EXPECT_FALSE(view.WarningCheck()->isEnabled());
    }
  }
}

// A cancel the close would leave unfinished is on the form as it opens,
// before any button is pressed.
TEST_F(ZReportViewTest, AnUnfinishedCancelIsNamedOnTheForm) {
  TPaymentRecords records(GlobalVars().DatabasePath);
  // Stores an unfinished cancel of 150 for payment "1", receipt "r1". The note starts with the
  // service's full name "ООО" and says the server's answer to the cancel was not received.
  ASSERT_TRUE(records.MarkCancelAsked("1", "r1", TPayIntent{-1, Money::Parse("150"), "return"}, 1,
                                      TCancelRecord::FromJson(nlohmann::json::object()), nlohmann::json::object()))
      << records.LastError();
  const nlohmann::json x = {{"cash_in_kkm", 150}, {"total_shift_amount", 150}};
  TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), x, nullptr, {}, ProgramDeskContext());
  form.Show();
  TZReportFormView view;
  view.Load(form);
  view.show();
  EXPECT_TRUE(view.PendingCancels()->isVisible());
  const std::string named = view.PendingCancels()->text().toStdString();
  EXPECT_EQ(named.rfind("Отмена платежа не завершена:\nООО ", 0), 0u) << named;
  EXPECT_NE(named.find(" 150.00 (ответ сервера на отмену не получен)\n"), std::string::npos) << named;
  EXPECT_TRUE(view.CloseShiftButton()->isEnabled());  // the figures agree; the close asks about the cancel
}

// Records whether the closing dialog was still up when the report opened.
class ModalAtReport : public IShiftReports {
 public:
  void CreateZReport(int ShiftID, bool Print) override {
    calls.push_back("z " + std::to_string(ShiftID) + (Print ? " print" : " preview"));
    // A non-null active modal widget means the closing dialog was still up when the report opened.
    modal_then = QApplication::activeModalWidget() != nullptr;
  }
  void CreateCancelPayReport(int, bool) override {}
  std::vector<std::string> calls;
  bool modal_then = true;
};

TEST_F(ZReportViewTest, CloseAndPrintOpensTheReportOnceTheDialogIsGone) {
  // ConfirmZReport 0 lets the click close the shift without a confirmation step.
  WriteIniInteger(GlobalVars().ConfigPath + "Settings.ini", "Options", "ConfirmZReport", 0);
  WriteIniInteger(GlobalVars().TerminalIni, "Main", "AutoZReportKKM", 1);
  const nlohmann::json x = {{"cash_in_kkm", 150}, {"total_shift_amount", 150}};
  ModalAtReport reports;
  TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), x, &reports, {}, ProgramDeskContext());
  TZReportFormView view;
  // A zero-delay timer queues the click so it runs inside Execute's modal loop.
  QTimer::singleShot(0, &view, [&view] { view.CloseShiftAndPrintButton()->click(); });
  EXPECT_TRUE(view.Execute(form));
  EXPECT_FALSE(cash->ShiftOpened());
  // The report is asked for once, as a preview, with shift id -1.
  EXPECT_EQ(reports.calls, std::vector<std::string>{"z -1 preview"});
  EXPECT_FALSE(reports.modal_then);
}

}  // namespace
}  // namespace tp
