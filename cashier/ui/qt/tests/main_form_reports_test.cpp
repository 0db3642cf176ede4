// The main window's report buttons: the shift page's documents and the
// reports tab.
#include <gtest/gtest.h>

#include <QPushButton>
#include <filesystem>

#include "../../core/tests/ui_fixture.h"
#include "foundation/db_schema.h"
#include "foundation/sqlite_connection.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "platform/dispatcher.h"
#include "qt_app.h"
#include "report/data_module.h"
#include "ui_qt/main_form.h"
#include "ui_qt/program_context.h"
#include "ui_qt/report_frames.h"
#include "ui_qt/report_preview.h"
#include "ui_qt/shift_page.h"

namespace fs = std::filesystem;

namespace tp {
namespace {

class MainFormReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMainDispatcher(&dispatcher_);
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    fs::create_directories(GlobalVars().ReportsPath);
    // Report templates from REPORTS_DIR are copied into the installation so the previews can load
    // them.
    for (const auto& e : fs::directory_iterator(REPORTS_DIR))
      fs::copy_file(e.path(), GlobalVars().ReportsPath + e.path().filename().string());
    TGConnection c;
    c.SetDatabase(GlobalVars().CashDB);
    c.Connect();
    // This shift's id, server id and open date make up the report names checked below, e.g.
    // "3/77".
    c.ExecSQL("INSERT INTO shifts (id, guid, date_open, server_id) VALUES (3, 'g3', '2026-12-01 08:00:00', 77);");
  }
  void TearDown() override {
    // Any preview still open is deleted before the viewer is detached, then the fiscal plugin and
    // library are released.
    if (auto* f = ReportViewer().LastForm()) delete f;
    DModule().SetViewer(nullptr);
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    platform::SetMainDispatcher(nullptr);
  }
  QApplication& app_ = test::App();
  platform::Dispatcher dispatcher_;
  test::UIInstallation inst_;
  test::RecordingUI ui_;
};

TEST_F(MainFormReportsTest, ShiftPageDocumentsAndReportsTab) {
  TMainForm main(ProgramDeskContext());
  main.ShiftPage()->CashHelpReportButton()->click();
  ASSERT_NE(ReportViewer().LastForm(), nullptr);
  EXPECT_EQ(ReportViewer().LastForm()->Report().DisplayName, "Кассовая справка 3/77 01.12.2026");
  EXPECT_TRUE(ReportViewer().LastForm()->isVisible());
  // The first preview is deleted here, so only the second is left for TearDown to delete.
  delete ReportViewer().LastForm();
  main.ShiftPage()->CancelPayReportButton()->click();
  ASSERT_NE(ReportViewer().LastForm(), nullptr);
  EXPECT_EQ(ReportViewer().LastForm()->Report().DisplayName, "Акт отмены 3/77 01.12.2026");
  // Neither report raised a message box.
  EXPECT_TRUE(ui_.boxes.empty());

  ASSERT_NE(main.ReportsPanel(), nullptr);
  // The reports panel sits directly on the Reports page.
  EXPECT_EQ(main.ReportsPanel()->parentWidget(), main.PageWidget(TMainForm::Page::Reports));
  EXPECT_EQ(main.ReportsPanel()->Button(0)->text(), "Отчет по сменам за период");
  EXPECT_EQ(main.ReportsPanel()->Button(4)->text(), "Краткий отчет по смене");
}

}  // namespace
}  // namespace tp
