#pragma once
// The report module: the shift documents (Z report, cash help report, cancel
// act) from the local databases, template reports of the report frames and
// the report documents of the payment pages. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/report_data.h"
#include "report/report_render.h"

namespace tp {

// Where a prepared report is shown: a non-modal preview window per report.
// `on_printed` runs after the cashier printed it from the preview.
class IReportViewer {
 public:
  virtual ~IReportViewer() = default;
  virtual void ShowReport(const TPreparedReport& report, std::function<void()> on_printed) = 0;
};

class TDModule {
 public:
  TDModule() = default;

  // The viewer (none: reports are prepared and kept as LastReport only).
  void SetViewer(IReportViewer* viewer) { FViewer = viewer; }
  // The main window's register information and short X report, read when
  // a report is prepared.
  std::function<nlohmann::json()> KKMInfo, SmallKKMXReport;
  // A page's report that asked for it was printed: its template name.
  std::function<void(const std::string&)> OnReportPrinted;

  // ShiftID > 0 names a shift of "cash.db", any other value the newest.
  bool CreateZReport(int ShiftID, bool Print);
  bool CreateCashHelpReport(int ShiftID, bool Print);
  bool CreateCancelPayReport(int Shift, bool Print);
  // A template report with the frames' datasets (the first is
  // "frxStandartDataSet", then "Dataset2", "Dataset3") and variables.
  bool CreateCustomReport(const std::string& Template, std::vector<TReportDataset> Datasets,
                          const std::vector<std::pair<std::string, std::string>>& Params, const std::string& Name);
  // A page's report document.
  bool CreateCustomReport(const nlohmann::json& JSON);
  bool CreateCustomReportText(const std::string& JSON);

  // The report last prepared and the data it was expanded with.
  const TPreparedReport& LastReport() const { return FLast; }
  const TReportData& LastData() const { return FLastData; }

  // The variables every shift and template report gets: "UserName", the
  // point's information rows, "kkm_" and "kkm_x_report_" members.
  void SetPointParamToStdReport(TReportData& data);

 private:
  enum class TShiftDoc { ZReport, CashHelp };
  bool CreateShiftReport(TShiftDoc kind, int ShiftID, bool Print);
  // Reads the template, expands it and prints or shows it.
  bool Prepare(const std::string& Template, TReportData data, const std::string& DisplayName, bool Print,
               const std::string& Caption, std::function<void()> on_printed = {});

  IReportViewer* FViewer = nullptr;
  TPreparedReport FLast;
  TReportData FLastData;
};

// The program's report module (main thread only).
TDModule& DModule();

// The shift of a report: ShiftID itself when above 0, else the newest shift
// of "cash.db" (0 when there is none).
int ResolveShiftID(int ShiftID);

}  // namespace tp
