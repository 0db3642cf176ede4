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
#include "ui_qt/program_context.h"

namespace tp {
namespace {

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
    Exec(GlobalVars().PaymentsDB,
         "INSERT INTO payments (id, receipt, service, date_pay, shift_id, person_id, server_status, price, amount_pl, "
         "amount_kl, quantity) VALUES ('1', 'r1', 101, '2026-03-10 10:00:00', " + cash->ShiftIDStr() +
             ", 1, -10, 150, 150, 150, 1)");
    ASSERT_TRUE(cash->RegisterOperation("408", Money::Parse("150"), 1, 1));
    WriteIniInteger(GlobalVars().FiscalIni, "Fiscal", "FRIndex", 1);
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    cash.reset();
    test::DBTest::TearDown();
  }
  QApplication& app = test::App();
  std::unique_ptr<TCashProcessor> cash;
};

TEST_F(ZReportViewTest, AMismatchHoldsTheCloseButtonsUntilTheTick) {
  struct Case {
    const char* kkm_total;
    bool mismatch;
    const char* header;
  } cases[] = {{"149.99", true, "Несовпадение сумм БД и ККМ: 0.01 руб."}, {"150", false, "Суммы БД и ККМ совпадают"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kkm_total);
    const nlohmann::json x = {{"cash_in_kkm", 0}, {"total_shift_amount", std::stod(c.kkm_total)}};
    TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), x, nullptr, {}, ProgramDeskContext());
    form.Show();
    TZReportFormView view;
    view.Load(form);
    view.show();
    EXPECT_EQ(view.windowTitle().toStdString(), "Z-отчет");
    EXPECT_EQ(view.DBLabel()->text().toStdString(), "150.00 руб.");
    EXPECT_FALSE(view.DBAllLabel()->isVisible());
    EXPECT_EQ(view.HeaderWarning()->text().toStdString(), c.header);
    EXPECT_EQ(view.WarningPanel()->isVisible(), c.mismatch);
    EXPECT_EQ(view.CloseShiftButton()->isEnabled(), !c.mismatch);
    EXPECT_EQ(view.CloseShiftAndPrintButton()->isEnabled(), !c.mismatch);
    ASSERT_EQ(view.Grid()->rowCount(), 2);
    EXPECT_EQ(view.Grid()->item(0, 0)->text().toStdString(), "Связь");
    EXPECT_EQ(view.Grid()->item(1, 0)->text().toStdString(), "Итого");
    EXPECT_EQ(view.Grid()->item(1, 2)->text().toStdString(), "150.00");
    if (c.mismatch) {
      view.WarningCheck()->click();
      EXPECT_TRUE(view.CloseShiftButton()->isEnabled());
      EXPECT_FALSE(view.WarningCheck()->isEnabled());
    }
  }
}

// Records whether the closing dialog was still up when the report opened.
class ModalAtReport : public IShiftReports {
 public:
  void CreateZReport(int ShiftID, bool Print) override {
    calls.push_back("z " + std::to_string(ShiftID) + (Print ? " print" : " preview"));
    modal_then = QApplication::activeModalWidget() != nullptr;
  }
  void CreateCancelPayReport(int, bool) override {}
  std::vector<std::string> calls;
  bool modal_then = true;
};

TEST_F(ZReportViewTest, CloseAndPrintOpensTheReportOnceTheDialogIsGone) {
  WriteIniInteger(GlobalVars().ConfigPath + "Settings.ini", "Options", "ConfirmZReport", 0);
  WriteIniInteger(GlobalVars().TerminalIni, "Main", "AutoZReportKKM", 1);
  const nlohmann::json x = {{"cash_in_kkm", 150}, {"total_shift_amount", 150}};
  ModalAtReport reports;
  TZReportForm form(*cash, TFiscalPluginConnector::GetInstance(), x, &reports, {}, ProgramDeskContext());
  TZReportFormView view;
  QTimer::singleShot(0, &view, [&view] { view.CloseShiftAndPrintButton()->click(); });
  EXPECT_TRUE(view.Execute(form));
  EXPECT_FALSE(cash->ShiftOpened());
  EXPECT_EQ(reports.calls, std::vector<std::string>{"z -1 preview"});
  EXPECT_FALSE(reports.modal_then);
}

}  // namespace
}  // namespace tp
