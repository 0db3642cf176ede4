// The main window's reports: the shift documents and the reports tab.
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "operations/cash_processor.h"
#include "platform/paths.h"
#include "report/data_module.h"
#include "ui_qt/main_form.h"
#include "ui_qt/report_frames.h"
#include "ui_qt/report_preview.h"
#include "ui_qt/shift_page.h"

namespace tp {

namespace {
// Forwards shift report requests to the data module. It keeps no state, so one instance serves
// every caller.
class TModuleShiftReports : public IShiftReports {
 public:
  void CreateZReport(int ShiftID, bool Print) override { DModule().CreateZReport(ShiftID, Print); }
  void CreateCancelPayReport(int ShiftID, bool Print) override { DModule().CreateCancelPayReport(ShiftID, Print); }
};
}  // namespace

IShiftReports& TMainForm::ShiftReports() {
  // A function-local static, made on the first call and shared for the rest of the run.
  static TModuleShiftReports reports;
  return reports;
}

void TMainForm::InitReports() {
  // The report module gets the fonts of "Data/Fonts/" and the preview windows.
  const std::string fonts = platform::ExpandPath(GlobalVars().AppPath + "../Data/Fonts/");
  const int n = LoadReportFonts(fonts);
  TLog::GetInstance().Add("Загружено шрифтов отчетов: " + std::to_string(n), lmInfo);
  TDModule& dm = DModule();
  dm.LayoutFonts = fonts;
  dm.SetViewer(&ReportViewer());
  // Both are read each time a report asks, and return copies of the latest values LoadKKMInfo
  // stored.
  dm.KKMInfo = [this] { return kkm_info_; };
  dm.SmallKKMXReport = [this] { return small_x_report_; };
  connect(this, &TMainForm::CancelPayReportRequested, this, [] { DModule().CreateCancelPayReport(-1, false); });
  connect(shift_page_->CashHelpReportButton(), &QPushButton::clicked, this,
          [] { DModule().CreateCashHelpReport(-1, false); });
  auto* layout = new QVBoxLayout(tab_reports_);
  layout->setContentsMargins(0, 0, 0, 0);
  // Supplies the current cash shift id, or 0 when there is no cash object.
  reports_panel_ = new TReportsPanel([this] { return cash_ ? static_cast<int>(cash_->ShiftID()) : 0; }, tab_reports_);
  layout->addWidget(reports_panel_);
}

}  // namespace tp
