#pragma once
// The report module: the shift documents (Z report, cash help report, cancel
// act) from the local databases, template reports of the report frames and
// the report documents of the payment pages. Main thread only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/sqlite_query.h"
#include "report/json_to_report.h"
#include "report/report_data.h"
#include "report/report_render.h"

class QObject;

namespace tp {

// Where a prepared report is shown: a non-modal preview window per report,
// one at most of the payment pages' reports (FromPage), the newest.
// `on_printed` runs after the cashier printed it from the preview.
class IReportViewer {
 public:
  virtual ~IReportViewer() = default;
  virtual void ShowReport(const TPreparedReport& report, std::function<void()> on_printed) = 0;
  // Whether a page's report may be shown now (its last preview can go).
  virtual bool CanShowPageReport() const { return true; }
  // Tells the cashier why a page's report is not shown (too large, too
  // long to lay out) when its worker ended, out of the page's call (within
  // it, it is told as the call's boxes are); a notice still open takes the
  // newest text, so a page asking again and again opens no second one.
  virtual void TellPageReportRefused(const std::string& text) { (void)text; }
};

class IQueryGrid {
 public:
  virtual ~IQueryGrid() = default;
  virtual void BindQuery(TGQuery* query) = 0;
};

// What the expanded layout of a page's report may hold: its table cells
// and its bytes, and how long its layout may take. It is laid out off the
// main thread, by a process of its own (report/report_layout.h: some 0.5 ms
// a table cell, 15 s for 10,000 rows of two cells); past the time it is
// abandoned. A cancel, the time and the program's quit end the process at
// once, whatever the text's shape.
inline constexpr std::size_t kPageReportTableCells = 25000;
inline constexpr std::size_t kPageReportHtmlBytes = std::size_t{4} << 20;
inline constexpr std::chrono::milliseconds kPageReportLayoutTime{90000};

// The cashier's notices of a page's report not shown.
inline constexpr const char* kPageReportTooLargeText =
    "Отчет слишком большой и не может быть сформирован.\r\nУменьшите период или число строк отчета.";
inline constexpr const char* kPageReportTooLongText =
    "Отчет формировался слишком долго и не был сформирован.\r\nУменьшите период или число строк отчета.";
inline constexpr const char* kPageReportAmountsText = "Суммы отчета вне допустимых пределов\r\nОтчет не сформирован";

class TDModule {
 public:
  TDModule();
  // Cancels a page's report being laid out and waits for its worker.
  ~TDModule();
  TDModule(const TDModule&) = delete;
  TDModule& operator=(const TDModule&) = delete;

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
  // A page's report document. The text is counted first: past PageCaps it
  // is refused (false, one line within the pages' budget, the cashier's
  // notice). A document that reads is true at once; it is expanded and
  // laid out by a worker thread and shown when done, or, past the layout's
  // caps or time, told to the cashier. One at a time: while one is being
  // laid out the next is refused.
  bool CreateCustomReport(const nlohmann::json& JSON);
  bool CreateCustomReportText(const std::string& JSON);
  // What a page's report document may hold, and its expanded layout.
  TReportDocumentCaps PageCaps;
  std::size_t PageTableCells = kPageReportTableCells;
  std::size_t PageHtmlBytes = kPageReportHtmlBytes;
  std::chrono::milliseconds PageLayoutTime = kPageReportLayoutTime;
  // The fonts folder the program loaded for its reports (LoadReportFonts):
  // the layout process loads it too.
  std::string LayoutFonts;
  // Tests: runs on a page report's worker before its steps; an exception
  // from it fails the report as any failure of the worker does.
  std::function<void()> PageLayoutStep;
  // Whether a page's report is being laid out (a cancelled one until its
  // worker has ended).
  bool PageReportBusy() const { return FPageJob != nullptr; }
  // The page's report being laid out is shown not: its worker stops at its
  // next step and is joined then (by the main loop; at the latest by the
  // next page's report or the module's end). The payment window's close.
  void CancelPageReport();

  // The report last prepared and the data it was expanded with.
  const TPreparedReport& LastReport() const { return FLast; }
  const TReportData& LastData() const { return FLastData; }

  // The variables every shift and template report gets: "UserName", the
  // point's information rows, "kkm_" and "kkm_x_report_" members.
  void SetPointParamToStdReport(TReportData& data);

  // The payment grids: the recent payments of the payments page (quPayView
  // on connPayView) and the report grid of the payments view (quReports on
  // connReports). processedConnection: where the archive reader builds its
  // temporary table.
  TGConnection connPayView, connReports;
  TGQuery quPayView, quReports;
  TGConnection* processedConnection = &connReports;
  // The grid dsPayView shows, and the label of payments to send (its text).
  IQueryGrid* PayViewGrid = nullptr;
  std::function<void(const std::string&)> ShowPaysToSend;
  // Pause between the attempts to open a query on a busy or locked database.
  int OpenRetryDelayMs = 100;

  // Opens Params' "SQL" on connReports (over "database" and the existing
  // files of "attached") and binds the grid to it. False on every failure,
  // logged; the grid is unbound then.
  bool GetReport(IQueryGrid* Grid, const nlohmann::json* Params, bool needReconnect);
  bool ClearReport();
  // Reloads the counter of payments to send and the recent payments (the
  // newest 100 of the last month, across the archives).
  void UpdatePayView();

 private:
  enum class TShiftDoc { ZReport, CashHelp };
  bool CreateShiftReport(TShiftDoc kind, int ShiftID, bool Print);
  // Reads the template, expands it and prints or shows it; a page's
  // report (from_page) is handed to its worker.
  bool Prepare(const std::string& Template, TReportData data, const std::string& DisplayName, bool Print,
               const std::string& Caption, std::function<void()> on_printed = {}, bool from_page = false);

  // A page's report from its document read by `reader` into `data`.
  bool PreparePageReport(TJSONToReport& reader, TReportData& data);

  // Opens the query, again while the database is busy or locked (21 attempts).
  bool OpenWithRetries(TGQuery& query, const char* place);

  // A page's report laid out by its worker.
  struct TPageJob;
  void StartPageJob(std::string Template, std::string text, TReportData data, std::function<void()> on_printed);
  void FinishPageJob();
  void RefusePageReport(const std::string& key, const std::string& line, const char* notice);
  // Tells the cashier why a page's report is not shown: within the page's
  // call as its boxes are told (TPageCallBoxes), else by the viewer.
  void TellPageReportRefused(const char* notice);

  IReportViewer* FViewer = nullptr;
  IQueryGrid* FReportGrid = nullptr;
  std::unique_ptr<TPageJob> FPageJob;
  std::unique_ptr<QObject> FContext;
  TPreparedReport FLast;
  TReportData FLastData;
};

// The program's report module (main thread only).
TDModule& DModule();

// The shift of a report: ShiftID itself when above 0, else the newest shift
// of "cash.db" (0 when there is none).
int ResolveShiftID(int ShiftID);

}  // namespace tp
