/*
 * Builds the data of the cashier's reports and hands it to the templates. Shift documents
 * (Z-report, cash help, cancel act) are read from the payments, cash, services and users databases
 * with the SQL built here. Payment page documents are read from JSON. Prepare takes both kinds: it
 * reads the template, then expands it and prints it, or passes it to the viewer. A page report
 * instead goes to one worker thread (TPageJob), which expands it and has it laid out in a separate
 * process under byte and cell caps and a deadline. The thread's finished signal runs FinishPageJob
 * on the main thread, which reports a refusal or shows the pages. While FPageJob is set, every new
 * page report is refused as busy. FLast and FLastData keep the last prepared report and its data.
 */
#include "report/data_module.h"
#include "report/report_pages.h"

#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QObject>
#include <QThread>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "foundation/thread_root.h"
#include "operations/pay_record.h"
#include "operations/ui_services.h"
#include "page_sql/page_budget.h"
#include "platform/paths.h"
#include "print/print_spooler.h"
#include "report/json_to_report.h"
#include "report/report_layout.h"

namespace tp {

namespace {

// The general failure text: shown in a box for shift reports, and as the cashier's notice when a
// page report fails or its layout never started.
constexpr const char* kReportErrorText = "Произошла ошибка при формировании отчета\r\nОбратитесь в службу поддержки";

// Does nothing when no UI services are registered; `kind` is an icon flag such as kMbIconError.
void Box(const std::string& text, const std::string& caption, int kind) {
  if (IUIServices* ui = UIServices()) ui->Notify(text, caption, kind);
}

// The local date as "dd.mm.yyyy", used as a document's date when the shift header gives none; the
// 10 characters and NUL fit the 16-byte buffer.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return buf;
}

// Reads the whole file as bytes; false only when it cannot be opened.
bool ReadText(const std::string& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// A connection to a database file that must exist.
std::unique_ptr<TGConnection> OpenDB(const std::string& file) {
  // A missing file throws before any connection is made, so each caller's catch block logs it like
  // a failed query.
  if (!platform::FileExists(file)) throw ESQLiteError("File [" + file + "] don't exists");
  auto c = std::make_unique<TGConnection>();
  c->SetDatabase(file);
  c->Connect();
  return c;
}

std::string Num(int v) { return std::to_string(v); }

// The table cells of a layout: its "<td" and "<th" tags, in either case.
std::size_t TableCells(const std::string& html) {
  std::size_t n = 0;
  // The `i + 3 < size` bound keeps html[i + 3] in range, so a tag cut at the text's end is not
  // counted.
  for (std::size_t i = html.find('<'); i != std::string::npos && i + 3 < html.size(); i = html.find('<', i + 1)) {
    const char a = static_cast<char>(html[i + 1] | 0x20), b = static_cast<char>(html[i + 2] | 0x20);
    const char c = html[i + 3];
    if (a == 't' && (b == 'd' || b == 'h') && (c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/'))
      ++n;
  }
  return n;
}

// A page's report while its last one is being laid out: refused.
bool RefusedAsBusy(bool busy) {
  // Logs the refusal and passes `busy` through, so callers write `if (RefusedAsBusy(...)) return
  // false`.
  if (busy)
    PageLogRefusal(
        "create_report busy",
        "[TDModule.CreateCustomReport] Отчет страницы отклонен: the page's last report is still being laid out",
        lmWarning);
  return busy;
}

// A money text of a kopeck count.
std::string KopText(std::int64_t kop) { return FormatAmount(Money::FromKopecks(kop)); }

// A double is truncated toward zero (2.9 gives 2); null, dates, Booleans and text give 0.
std::int64_t IntOf(const TReportValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return 0;
}

// "" when the column is unknown or the row is past the end, so a header query with no row leaves
// its variables empty.
std::string TextOf(const TReportDataset& ds, size_t row, const char* column) {
  const int c = ds.ColumnIndex(column);
  return c < 0 || row >= ds.Rows.size() ? std::string() : ReportValueText(ds.Rows[row][static_cast<size_t>(c)]);
}

// "Family N P" of a users row, trimmed.
std::string ShortName(const char* alias) {
  // An SQL expression: family "Ivanov", name "Petr", patronymic NULL gives "Ivanov P". A NULL
  // family makes the whole concatenation NULL, which the callers' IFNULL turns into ''.
  const std::string a = std::string("[") + alias + "]";
  return "trim(" + a + ".[family]||' '||IFNULL(substr(" + a + ".[name], 1, 1), '')||' '||IFNULL(substr(" + a +
         ".[patronymic], 1, 1), ''))";
}

// Per-service totals of one shift. Amounts are integer kopecks (×100) and quantities integer
// thousandths (×1000). Rows with amount_pl ≥ 0 count as income and rows below 0 as outgo, and
// outgo amounts are negated so they read positive. NotProcessed rows are left out everywhere;
// `with_doc_date` adds the shift_doc_date column.
std::string ServicesSummarySQL(int shift, bool with_doc_date) {
  const std::string s = Num(shift);
  // A correlated subquery over the same shift and service, limited by the sign of amount_pl;
  // `sign` is ">=" for income and "<" for outgo.
  auto sub = [&](const char* what, const char* sign) {
    return std::string("(SELECT ") + what + " FROM [payments] AS [pn] WHERE [pn].[shift_id] = [p].[shift_id] AND " +
           "[pn].[service] = [p].[service] AND [pn].[amount_pl] " + sign + " 0 AND [pn].[server_status] NOT IN (" +
           StatusSQL(TPayStatus::NotProcessed) + "))";
  };
  // Uses the aliases "srv", "cash" and "users" that OpenPaymentsWithAttached attaches. group_name
  // is the name of the parent with the highest id_parent, '' when the service has none.
  return "SELECT [s].[name], [s].[full_name], COUNT([p].[id]) AS [receipt_count], "
         "CAST(IFNULL(round(SUM([p].[quantity])*1000), 0) AS INTEGER) AS [count], IFNULL([p].[unit], '') AS [unit], "
         "CAST(round(SUM([p].[amount_pl])*100) AS INTEGER) AS [amount_pl], "
         "CAST(round(SUM([p].[amount_kl])*100) AS INTEGER) AS [amount_kl], " +
         sub("CAST(round(IFNULL(SUM([pn].[quantity]*1000), 0)) AS INTEGER)", ">=") + " AS [income_count], " +
         sub("COUNT([pn].[id])", ">=") + " AS [income_receipt_count], " +
         sub("CAST(round(IFNULL(SUM([pn].[amount_pl]*100), 0)) AS INTEGER)", ">=") + " AS [income_amount], " +
         sub("CAST(round(IFNULL(SUM([pn].[quantity]*1000), 0)) AS INTEGER)", "<") + " AS [outgo_count], " +
         sub("COUNT([pn].[id])", "<") + " AS [outgo_receipt_count], " +
         sub("CAST(round(IFNULL(SUM([pn].[amount_pl]*-100), 0)) AS INTEGER)", "<") + " AS [outgo_amount], " +
         "strftime('%d.%m.%Y %H:%M:%S', [sh].[date_open]) AS [date_open], " +
         (with_doc_date ? "strftime('%d.%m.%Y', [sh].[date_open]) AS [shift_doc_date], " : "") +
         "[sh].[id]||'/'||IFNULL([sh].[server_id], '') AS [shift_doc_num], "
         "IFNULL((SELECT " + ShortName("u") + " FROM [users].[users] AS [u] WHERE [u].[id] = [sh].[open_user_id]), '') AS [open_user], "
         "IFNULL(strftime('%d.%m.%Y %H:%M:%S', [sh].[date_close]), 'Смена открыта') AS [date_close], "
         "CASE WHEN [sh].[date_close] IS NULL THEN 'Смена открыта' ELSE IFNULL((SELECT " + ShortName("u") +
         " FROM [users].[users] AS [u] WHERE [u].[id] = [sh].[close_user_id]), '') END AS [close_user], "
         "IFNULL((SELECT [s1].[name] FROM [srv].[services] AS [s1], [srv].[parent] AS [p1] WHERE [s1].[id] = [p1].[id_parent] "
         "AND [p1].[id_services] = [p].[service] ORDER BY [p1].[id_parent] DESC LIMIT 1), '') AS [group_name] "
         "FROM [payments] AS [p], [srv].[services] AS [s], [cash].[shifts] AS [sh] "
         "WHERE [p].[service] = [s].[id] AND [p].[shift_id] = [sh].[id] AND [p].[server_status] NOT IN (" +
         StatusSQL(TPayStatus::NotProcessed) + ") AND [p].[shift_id] = " + s +
         " GROUP BY [s].[name], [s].[full_name] ORDER BY [group_name], [s].[name]";
}

// The shift's own row: its number, dates and users, so that a shift without
// payments still shows them.
std::string ShiftHeaderSQL(int shift) {
  // One row for an existing shift, none otherwise. db_amount sums amount_pl in kopecks without
  // NotProcessed rows and account '406'; CreateShiftReport compares it with amount_kkm.
  return "SELECT [sh].[id]||'/'||IFNULL([sh].[server_id], '') AS [shift_doc_num], "
         "strftime('%d.%m.%Y %H:%M:%S', [sh].[date_open]) AS [date_open], "
         "strftime('%d.%m.%Y', [sh].[date_open]) AS [shift_doc_date], "
         "IFNULL(strftime('%d.%m.%Y %H:%M:%S', [sh].[date_close]), 'Смена открыта') AS [date_close], "
         "IFNULL((SELECT " + ShortName("u") + " FROM [users].[users] AS [u] WHERE [u].[id] = [sh].[open_user_id]), '') AS [open_user], "
         "CASE WHEN [sh].[date_close] IS NULL THEN 'Смена открыта' ELSE IFNULL((SELECT " + ShortName("u") +
         " FROM [users].[users] AS [u] WHERE [u].[id] = [sh].[close_user_id]), '') END AS [close_user], "
         "CAST(round(IFNULL([sh].[amount_kkm], 0)*100) AS INTEGER) AS [amount_kkm], "
         "CAST(round(IFNULL([sh].[cash_summ_end_kkm], 0)*100) AS INTEGER) AS [cash_summ_end_kkm], "
         "(SELECT CAST(round(IFNULL(SUM([pa].[amount_pl]), 0)*100) AS INTEGER) FROM [payments] AS [pa] "
         "WHERE [pa].[shift_id] = [sh].[id] AND [pa].[server_status] NOT IN (" + StatusSQL(TPayStatus::NotProcessed) +
         ") AND [pa].[account] <> '406') AS [db_amount] FROM [cash].[shifts] AS [sh] WHERE [sh].[id] = " + Num(shift);
}

// Runs on the cash database itself, hence the unprefixed tables: incom sums encash type 1 and
// outcom type 2 negated, both in kopecks.
std::string CashTotalsSQL(int shift) {
  const std::string s = Num(shift);
  return "SELECT (SELECT CAST(round(IFNULL(SUM([e].[amount]*100), 0)) AS INTEGER) FROM [encash] AS [e] WHERE "
         "[e].[shift_id] = [s].[id] AND [e].[encash_type] = 1) AS [incom], "
         "(SELECT CAST(round(IFNULL(SUM([e].[amount]*-100), 0)) AS INTEGER) FROM [encash] AS [e] WHERE "
         "[e].[shift_id] = [s].[id] AND [e].[encash_type] = 2) AS [outcom] FROM [shifts] AS [s] WHERE [s].[id] = " + s;
}

// Cash moves of the shift in time order, signed by type (type 2 negated) in kopecks, each with the
// description of its direction.
std::string EncashListSQL(int shift) {
  return "SELECT CASE [e].[encash_type] WHEN 1 THEN CAST(round([e].[amount]*100) AS INTEGER) WHEN 2 THEN "
         "CAST(round([e].[amount]*-100) AS INTEGER) END AS [amount], [e].[account], "
         "strftime('%d.%m.%Y %H:%M:%S', [e].[date_encash]) AS [date_encash], [et].[name], "
         "CASE [e].[encash_type] WHEN 1 THEN [es].[descr_incom] WHEN 2 THEN [es].[descr_outcom] END AS [descr], "
         "[e].[encash_type] FROM [encash] AS [e], [encash_type] AS [et], [encash_send_to] AS [es] "
         "WHERE [e].[encash_type] = [et].[id] AND [e].[encash_send_to] = [es].[id] AND [e].[shift_id] = " + Num(shift) +
         " ORDER BY [e].[date_encash]";
}

// Per-account amounts of the shift, in kopecks and ordered by account; Dataset3 of the cash help.
std::string AccountCashSQL(int shift) {
  return "SELECT [sa].[account], CAST(round([sa].[amount]*100) AS INTEGER) AS [amount], "
         "CAST(round([sa].[cash_summ_start]*100) AS INTEGER) AS [cash_summ_start], "
         "CAST(round([sa].[cash_summ_end]*100) AS INTEGER) AS [cash_summ_end] FROM [shifts_amount] AS [sa] "
         "WHERE [sa].[shift_id] = " + Num(shift) + " ORDER BY [sa].[account]";
}

// Means of payment not marked as cash, summed per mean. The LEFT JOIN keeps a mean missing from
// cash_means and names it by its id; the start is 0 and the end equals the amount.
std::string NonCashMeansSQL(int shift) {
  return "SELECT [cs].[account], IFNULL([cm].[name], 'НЕ ОПРЕДЕЛЕН (' || [cs].[mean] || ')') AS [name], "
         "CAST(round(SUM([cs].[amount]) * 100) AS INTEGER) AS [amount], 0 AS [cash_summ_start], "
         "CAST(round(SUM([cs].[amount]) * 100) AS INTEGER) AS [cash_summ_end] FROM [cash] AS [cs] "
         "LEFT OUTER JOIN [cash_means] AS [cm] ON [cm].[id] = [cs].[mean] WHERE IFNULL([cm].[is_cash], 0) <> 1 "
         "AND [cs].[shift_id] = " + Num(shift) + " GROUP BY [cs].[mean]";
}

// The shift's CancelRow payments in time order; the LEFT JOINs keep a row whose service or user no
// longer exists.
std::string CancelActSQL(int shift) {
  return "SELECT [p].[kkm_receipt], [p].[receipt], [p].[amount_pl], [s].[full_name], "
         "strftime('%d.%m.%Y %H:%M:%S', [p].[date_pay]) AS [date_pay], [u].[family], [u].[name], [u].[patronymic], "
         "strftime('%d.%m.%Y %H:%M:%S', [c].[date_open]) AS [date_open], "
         "(SELECT [ot].[name] FROM [cash].[cash_operation_type] AS [ot] WHERE [ot].[id] = [p].[operation_type]) AS [oper_name], "
         "[c].[id]||'/'||IFNULL([c].[server_id], '') AS [shift_doc_num], "
         "trim(IFNULL([u].[family], '')||' '||IFNULL(substr([u].[name], 1, 1), '')||' '||IFNULL(substr([u].[patronymic], 1, 1), '')) AS [smallname] "
         "FROM [payments] AS [p] JOIN [cash].[shifts] AS [c] ON [c].[id] = [p].[shift_id] "
         "LEFT JOIN [srv].[services] AS [s] ON [s].[id] = [p].[service] "
         "LEFT JOIN [users].[users] AS [u] ON [u].[id] = [p].[person_id] "
         "WHERE [p].[server_status] = " + StatusSQL(TPayStatus::CancelRow) + " AND [p].[shift_id] = " + Num(shift) +
         " ORDER BY [p].[date_pay]";
}

// "payments.db" with the catalogue, cash and users attached.
std::unique_ptr<TGConnection> OpenPaymentsWithAttached() {
  // The attach aliases must match the prefixes used by the SQL above; any missing file throws from
  // OpenDB.
  const TGlobalVars& g = GlobalVars();
  auto c = OpenDB(g.PaymentsDB);
  c->AttachDB(g.ServicesDB, "srv");
  c->AttachDB(g.CashDB, "cash");
  c->AttachDB(g.UsersDB, "users");
  return c;
}

// Sums of a kopeck column over the rows whose account is `account` ("" all).
std::int64_t SumByAccount(const TReportDataset& ds, const char* column, const std::string& account,
                          int only_type = 0) {
  // `account` is compared as the cell's text. A nonempty account skips every row when the dataset
  // lacks that column. `only_type` 0 takes every type, else only rows of that encash_type:
  // ("amount", "408", 1) sums the incoming moves of account 408.
  const int a = ds.ColumnIndex("account"), c = ds.ColumnIndex(column), t = ds.ColumnIndex("encash_type");
  std::int64_t sum = 0;
  for (const auto& row : ds.Rows) {
    if (!account.empty() && (a < 0 || ReportValueText(row[static_cast<size_t>(a)]) != account)) continue;
    if (only_type && (t < 0 || IntOf(row[static_cast<size_t>(t)]) != only_type)) continue;
    if (c >= 0) sum += IntOf(row[static_cast<size_t>(c)]);
  }
  return sum;
}

}  // namespace

// One module per process, built on first call.
TDModule& DModule() {
  static TDModule module;
  return module;
}

// A positive id is used as given; otherwise the newest shift's id, or 0 on an empty table or a
// failure (logged), which matches no shift.
int ResolveShiftID(int ShiftID) {
  if (ShiftID > 0) return ShiftID;
  try {
    auto c = OpenDB(GlobalVars().CashDB);
    TRecords rec;
    c->FetchAll("SELECT IFNULL(MAX([id]), 0) AS [id] FROM [shifts]", rec);
    return rec.Count() ? static_cast<int>(rec.GetInt(0, 0)) : 0;
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TDModule.ResolveShiftID] [" + std::string(e.what()) + "]", lmError);
    return 0;
  }
}

// Fills UserName, every key/value of information_terminal, and the members of the two optional KKM
// callbacks. A later SetText of the same name replaces an earlier one, so KKM values win over
// terminal settings. A database failure is logged and the rest is still filled.
void TDModule::SetPointParamToStdReport(TReportData& data) {
  TLog& log = TLog::GetInstance();
  data.SetText("UserName", CashierVars().CurrentPersonName);
  try {
    auto c = OpenDB(GlobalVars().SettingsDB);
    TReportDataset rows;
    std::string error;
    if (DatasetFromQuery(*c, "SELECT [key], [value] FROM [information_terminal]", "info", rows, &error)) {
      for (const auto& r : rows.Rows) data.SetText(ReportValueText(r[0]), ReportValueText(r[1]));
    } else {
      log.Add("[TDModule.SetPointParamToStdReport] [From DB] [" + error + "]", lmError);
    }
  } catch (const std::exception& e) {
    log.Add("[TDModule.SetPointParamToStdReport] [From DB] [" + std::string(e.what()) + "]", lmError);
  }
  // Non-string members are stored as their dumped JSON text, so 5 becomes "5" and true becomes
  // "true"; anything but an object is skipped.
  auto add = [&data](const nlohmann::json& obj, const std::string& prefix) {
    if (!obj.is_object()) return;
    for (const auto& [k, v] : obj.items()) data.SetText(prefix + k, v.is_string() ? v.get<std::string>() : v.dump());
  };
  // Each callback is used only when it is set.
  if (KKMInfo) add(KKMInfo(), "kkm_");
  if (SmallKKMXReport) add(SmallKKMXReport(), "kkm_x_report_");
}

// The template is read first. A page report is passed to the worker, and its true means only
// started. Any other report is expanded here, kept in FLast, and either printed at once or shown.
bool TDModule::Prepare(const std::string& Template, TReportData data, const std::string& DisplayName, bool Print,
                       const std::string& Caption, std::function<void()> on_printed, bool from_page) {
  TLog& log = TLog::GetInstance();
  const std::string file = TemplateFile(GlobalVars().ReportsPath, Template);
  std::string text;
  // A name with a path part is reported as a missing template and is never read.
  if (!IsPlainReportName(Template) || !ReadText(file, text)) {
    log.Add("[TDModule.Prepare] Файл шаблона [" + file + "] не существует", lmWarning);
    Box("Не найден шаблон отчета\r\n" + file, Caption, kMbIconError);
    return false;
  }
  // Two refusals: a page job still running, or a viewer that cannot yet replace its last page
  // preview.
  if (from_page) {
    if (RefusedAsBusy(FPageJob != nullptr)) return false;
    if (FViewer && !FViewer->CanShowPageReport()) {
      PageLogRefusal(
          "create_report busy",
          "[TDModule.CreateCustomReport] Отчет страницы отклонен: the preview of the page's last report is busy",
          lmWarning);
      return false;
    }
    StartPageJob(Template, std::move(text), std::move(data), std::move(on_printed));
    return true;
  }
  TPreparedReport rep;
  rep.Template = Template;
  rep.DisplayName = DisplayName;
  std::string error;
  if (!ExpandTemplate(text, data, rep.Html, &error)) {
    log.Add("[TDModule.Prepare] Ошибка шаблона [" + file + "] [" + error + "]", lmError);
    Box("Ошибка в шаблоне отчета\r\n" + file, Caption, kMbIconError);
    return false;
  }
  // FLast keeps its own copy, and the viewer and the printer are given FLast.
  FLast = rep;
  FLastData = std::move(data);
  // Printing skips the preview; on_printed runs only after the report was queued.
  if (Print) {
    TReportPrintFault fault = TReportPrintFault::None;
    if (!PrintReport(FLast, PrintSpooler(), std::string(), &error, &fault)) {
      log.Add("[TDModule.Prepare] Печать [" + DisplayName + "] [" + error + "]", lmError);
      // A missing printer gets its own message; any other fault quotes the error.
      Box(fault == TReportPrintFault::NoPrinter
              ? std::string("Принтер не найден.\r\nУстановите принтер в системе и повторите печать.")
              : "Отчет не напечатан\r\n" + error,
          Caption, kMbIconError);
      return false;
    }
    if (on_printed) on_printed();
    return true;
  }
  // Without a viewer the report stays only in FLast, and the call still returns true.
  if (FViewer) FViewer->ShowReport(FLast, std::move(on_printed));
  return true;
}

// Owned through FPageJob. The main thread fills the inputs before start; the worker writes Outcome
// through Pages; the main thread reads them only after Thread->wait(). Cancelled is the one field
// both sides touch while it runs.
struct TDModule::TPageJob {
  enum class TOutcome { Shown, TooLarge, TooLong, Cancelled, TemplateError, Failed, LayoutFailed, LayoutNotStarted };
  std::unique_ptr<QThread> Thread;
  std::atomic<bool> Cancelled{false};
  std::chrono::steady_clock::time_point Deadline;
  std::string Text;  // the template's
  TReportData Data;
  TPreparedReport Report;
  // Caps of the expanded HTML: table cells (counted by TableCells) and bytes, the latter also
  // bounding the expanded values.
  std::size_t CellsCap = 0, BytesCap = 0;
  TLayoutSetting Layout;
  std::function<void()> OnPrinted;
  // The worker's: read after it ended.
  TOutcome Outcome = TOutcome::Cancelled;
  std::string Error;
  std::size_t Cells = 0;
  // Tells FinishPageJob which of the two TooLarge causes applies.
  bool ValuesOver = false;  // its values expanded past BytesCap
  std::unique_ptr<TReportPages> Pages;

  // On the worker: expands and lays out, checking between the steps.
  void Run() {
    // Records whether the last stop came from the deadline, so that a stop by Cancelled leaves
    // Outcome at Cancelled.
    bool late = false;
    // Asked by the expansion, between the steps and by the layout process; a cancel is checked
    // before the clock.
    const auto keep_going = [this, &late] {
      if (Cancelled.load()) return false;
      late = std::chrono::steady_clock::now() > Deadline;
      return !late;
    };
    // Every early return that sets nothing else reads as a cancel.
    Outcome = TOutcome::Cancelled;
    TExpandBound bound{BytesCap, keep_going};
    if (!ExpandTemplate(Text, Data, Report.Html, &Error, bound)) {
      if (bound.Over) {
        Outcome = TOutcome::TooLarge;
        ValuesOver = true;
      } else if (bound.Stopped) {
        // Stopped but not late means cancelled: Outcome stays Cancelled.
        if (late) Outcome = TOutcome::TooLong;
      } else {
        Outcome = TOutcome::TemplateError;
      }
      return;
    }
    // A stop can arrive after the last value was expanded; it is checked before the count.
    if (!keep_going()) {
      if (late) Outcome = TOutcome::TooLong;
      return;
    }
    Cells = TableCells(Report.Html);
    // For example, with a cap of 20000 cells, 25000 "<td" tags refuse the report before any
    // layout.
    if (Cells > CellsCap || Report.Html.size() > BytesCap) {
      Outcome = TOutcome::TooLarge;
      return;
    }
    // Apart: a stop ends the layout at once, whatever the text's shape.
    TLayoutApart laid = LayOutPagesApart(Report, Layout, keep_going);
    // A Stopped end without the deadline stays Cancelled; Error is copied for every end other than
    // Done.
    if (laid.End != TLayoutApart::TEnd::Done) {
      if (late) Outcome = TOutcome::TooLong;
      else if (laid.End == TLayoutApart::TEnd::Failed) Outcome = TOutcome::LayoutFailed;
      else if (laid.End == TLayoutApart::TEnd::NotStarted) Outcome = TOutcome::LayoutNotStarted;
      Error = laid.Error;
      return;
    }
    Pages = std::move(laid.Pages);
    Outcome = TOutcome::Shown;
  }
};

TDModule::TDModule() {
  // Binds each query object to its connection.
  quPayView.SetDatabase(&connPayView);
  quReports.SetDatabase(&connReports);
}

TDModule::~TDModule() {
  // Only flags the job; wait() lasts until the worker next asks keep_going, or its layout process
  // is stopped, so the worker never outlives the job it writes.
  if (FPageJob) {
    FPageJob->Cancelled = true;
    FPageJob->Thread->wait();
    FPageJob.reset();
  }
}

void TDModule::StartPageJob(std::string Template, std::string text, TReportData data,
                            std::function<void()> on_printed) {
  // FContext is created once and receives the signals, so they are dropped with it. The quit
  // handler stops a running job before the application whose fonts it uses goes away.
  if (!FContext) {
    FContext = std::make_unique<QObject>();
    // A worker still at its step when the program ends goes before the
    // application whose fonts it uses.
    if (QCoreApplication* app = QCoreApplication::instance())
      QObject::connect(app, &QCoreApplication::aboutToQuit, FContext.get(), [this] {
        // After reset(), FPageJob no longer matches the job, so its queued finished slot skips
        // FinishPageJob.
        if (!FPageJob) return;
        FPageJob->Cancelled = true;
        FPageJob->Thread->wait();
        FPageJob.reset();
      });
  }
  auto job = std::make_unique<TPageJob>();
  TPageJob* j = job.get();
  // The deadline runs from the start, covering expansion and layout together.
  j->Deadline = std::chrono::steady_clock::now() + PageLayoutTime;
  j->Text = std::move(text);
  j->Data = std::move(data);
  j->Report.Template = Template;
  // A page report's display name is its template name.
  j->Report.DisplayName = std::move(Template);
  j->Report.FromPage = true;
  j->CellsCap = PageTableCells;
  j->BytesCap = PageHtmlBytes;
  j->Layout.Fonts = LayoutFonts;
  // Without a primary screen the layout keeps 96 dpi.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    j->Layout.Dpi = qRound(screen->logicalDotsPerInchY());
  j->OnPrinted = std::move(on_printed);
  // The raw `j` stays valid: the job is destroyed only after this thread was waited for, in
  // FinishPageJob, the destructor or the quit handler. PageLayoutStep, when set, runs before the
  // work.
  j->Thread.reset(QThread::create([j, step = PageLayoutStep] {
    const auto work = [&] {
      if (step) step();
      j->Run();
    };
    // An exception ends the report, never the program; told as the page's.
    if (!RunThreadWork("TDModule.CreateCustomReport", work, &j->Error)) j->Outcome = TPageJob::TOutcome::Failed;
  }));
  // finished is emitted on the worker and delivered on FContext's (main) thread. The pointer check
  // ignores a job that was already taken.
  QObject::connect(j->Thread.get(), &QThread::finished, FContext.get(), [this, j] {
    if (FPageJob.get() == j) FinishPageJob();
  });
  // Set before start, so every refusal check sees the module busy from here on.
  FPageJob = std::move(job);
  j->Thread->start();
}

void TDModule::CancelPageReport() {
  // Only a flag: FinishPageJob reads the job as Cancelled even when the worker had already
  // finished.
  if (FPageJob) FPageJob->Cancelled = true;
}

// Logs under `key` with the refusal prefix, then tells the cashier `notice`.
void TDModule::RefusePageReport(const std::string& key, const std::string& line, const char* notice) {
  PageLogRefusal(key, "[TDModule.CreateCustomReport] Отчет страницы отклонен: " + line, lmWarning);
  TellPageReportRefused(notice);
}

void TDModule::TellPageReportRefused(const char* notice) {
  // Within the page's call, as its other boxes are: no window of its own
  // (the payment window's line).
  if (InPageCall()) {
    Box(notice, "Отчет", kMbIconWarning);
    return;
  }
  // Outside a page's call the viewer shows the notice; without a viewer nothing is shown.
  if (FViewer) FViewer->TellPageReportRefused(notice);
}

void TDModule::FinishPageJob() {
  // FPageJob is cleared first, so new page reports are accepted again whatever the outcome; the
  // wait returns at once after finished.
  std::unique_ptr<TPageJob> job = std::move(FPageJob);
  job->Thread->wait();
  using O = TPageJob::TOutcome;
  // A cancel wins over any outcome the worker set.
  const O outcome = job->Cancelled.load() ? O::Cancelled : job->Outcome;
  switch (outcome) {
    case O::Cancelled: return;
    case O::TemplateError: {
      // Logged and shown as Prepare does for a synchronous template error, captioned with the
      // display name.
      const std::string file = TemplateFile(GlobalVars().ReportsPath, job->Report.Template);
      TLog::GetInstance().Add("[TDModule.Prepare] Ошибка шаблона [" + file + "] [" + job->Error + "]", lmError);
      Box("Ошибка в шаблоне отчета\r\n" + file, job->Report.DisplayName, kMbIconError);
      return;
    }
    case O::TooLarge:
      // For example "its layout of 25000 table cells, 300000 bytes is larger than allowed", or,
      // for values, the byte cap alone.
      RefusePageReport(job->ValuesOver ? "create_report values" : "create_report layout",
                       job->ValuesOver ? "its values expand past " + std::to_string(job->BytesCap) + " bytes"
                                       : "its layout of " + std::to_string(job->Cells) + " table cells, " +
                                             std::to_string(job->Report.Html.size()) + " bytes is larger than allowed",
                       kPageReportTooLargeText);
      return;
    case O::Failed:
      RefusePageReport("create_report failed", "its layout failed: " + PageLogText(job->Error), kReportErrorText);
      return;
    case O::TooLong:
      // The time is PageLayoutTime's count divided by 1000 in whole numbers.
      RefusePageReport("create_report layout time",
                       "its layout took longer than " + std::to_string(PageLayoutTime.count() / 1000) + " s",
                       kPageReportTooLongText);
      return;
    case O::LayoutFailed:
      RefusePageReport("create_report layout failed", "its layout ended without its pages: " + job->Error,
                       kPageReportTooLargeText);
      return;
    case O::LayoutNotStarted:
      // Logged as an error rather than a refusal; the cashier gets the general failure text.
      PageLogRefusal("create_report layout not started",
                     "[TDModule.CreateCustomReport] Отчет страницы не сформирован: " + job->Error, lmError);
      TellPageReportRefused(kReportErrorText);
      return;
    case O::Shown: break;
  }
  // Asked again because the viewer's state may have changed while the worker ran.
  if (FViewer && !FViewer->CanShowPageReport()) {
    PageLogRefusal(
        "create_report busy",
        "[TDModule.CreateCustomReport] Отчет страницы отклонен: the preview of the page's last report is busy",
        lmWarning);
    return;
  }
  // The pages move into a shared pointer, so the preview and later outputs share one recording.
  job->Report.Pages = std::shared_ptr<const TReportPages>(std::move(job->Pages));
  FLast = std::move(job->Report);
  FLastData = std::move(job->Data);
  if (FViewer) FViewer->ShowReport(FLast, std::move(job->OnPrinted));
}

// `step` selects the log text of a failure: steps 1–2 query the payments connection, 3 and 4 the
// cash connection.
bool TDModule::CreateShiftReport(TShiftDoc kind, int ShiftID, bool Print) {
  TLog& log = TLog::GetInstance();
  const bool help = kind == TShiftDoc::CashHelp;
  const char* tag = help ? "[TDModule.CreateCashHelpReport]" : "[TDModule.CreateZReport]";
  // 0 when no shift exists; the header is then empty and shift_found false.
  const int shift = ResolveShiftID(ShiftID);
  TReportData data;
  SetPointParamToStdReport(data);
  std::string sql, error;
  int step = 0;
  try {
    // Both connections are opened before any query, so a missing file fails at step 0 (the first
    // log text).
    auto pays = OpenPaymentsWithAttached();
    auto cash = OpenDB(GlobalVars().CashDB);
    TReportDataset header;
    step = 1;
    sql = ShiftHeaderSQL(shift);
    if (!DatasetFromQuery(*pays, sql, "shift", header, &error)) throw ESQLiteError(error);
    for (const char* v : {"shift_doc_num", "date_open", "shift_doc_date", "date_close", "open_user", "close_user"})
      data.SetText(v, TextOf(header, 0, v));
    // Booleans that a template's sections test; a shift with no closing date reads as open.
    data.Variables["shift_found"] = !header.Rows.empty();
    data.Variables["shift_closed"] = !header.Rows.empty() && TextOf(header, 0, "date_close") != "Смена открыта";
    if (!header.Rows.empty()) {
      const auto& r = header.Rows[0];
      // These columns are always selected by ShiftHeaderSQL, so ColumnIndex finds them.
      const std::int64_t kkm = IntOf(r[static_cast<size_t>(header.ColumnIndex("amount_kkm"))]);
      const std::int64_t db = IntOf(r[static_cast<size_t>(header.ColumnIndex("db_amount"))]);
      // Overrides any value of this name taken from SmallKKMXReport by SetPointParamToStdReport.
      data.SetText("kkm_x_report_total_shift_amount", KopText(kkm));
      data.SetText("kkm_x_report_cash_in_kkm", KopText(IntOf(r[static_cast<size_t>(header.ColumnIndex("cash_summ_end_kkm"))])));
      data.SetText("db_total_amount", KopText(db));
      // For example, kkm 150000 and db 149000 kopecks give a difference text of 10.00, with the
      // flag set.
      data.SetText("kkm_db_diff", KopText(kkm - db));
      data.Variables["kkm_db_diff_nonzero"] = kkm != db;
    }
    TReportDataset services;
    step = 2;
    sql = ServicesSummarySQL(shift, help);
    if (!DatasetFromQuery(*pays, sql, "frxStandartDataSet", services, &error)) throw ESQLiteError(error);
    data.Datasets.push_back(std::move(services));
    TReportDataset d2, d3, d4;
    step = 3;
    // Dataset2 is the list of cash moves for the cash help, the two totals for the Z-report.
    sql = help ? EncashListSQL(shift) : CashTotalsSQL(shift);
    if (!DatasetFromQuery(*cash, sql, "Dataset2", d2, &error)) throw ESQLiteError(error);
    if (help) {
      step = 4;
      sql = AccountCashSQL(shift);
      if (!DatasetFromQuery(*cash, sql, "Dataset3", d3, &error)) throw ESQLiteError(error);
      sql = NonCashMeansSQL(shift);
      if (!DatasetFromQuery(*cash, sql, "Dataset4", d4, &error)) throw ESQLiteError(error);
      // Sets incom_/outcom_/cash_end_ for 408, 407 and "all" (the empty account, every row), in
      // money text from kopecks.
      for (const std::string acc : {"408", "407", ""}) {
        const std::string suffix = acc.empty() ? "all" : acc;
        data.SetText("incom_" + suffix, KopText(SumByAccount(d2, "amount", acc, 1)));
        data.SetText("outcom_" + suffix, KopText(SumByAccount(d2, "amount", acc, 2)));
        data.SetText("cash_end_" + suffix, KopText(SumByAccount(d3, "cash_summ_end", acc)));
      }
    }
    // Datasets go in the order frxStandartDataSet, Dataset2, then Dataset3 and Dataset4 for the
    // help only.
    data.Datasets.push_back(std::move(d2));
    if (help) {
      data.Datasets.push_back(std::move(d3));
      data.Datasets.push_back(std::move(d4));
    }
  } catch (const std::exception& e) {
    const std::string what = step <= 2 ? "Выборка из базы" : step == 3 ? "Выборка из базы 2" : "Выборка из базы 3";
    log.Add(std::string(tag) + " " + what + " [" + e.what() + "]", lmError);
    // The statement that was running is logged as well, when one was built.
    if (!sql.empty()) log.Add(sql, lmSQL);
    // Both kinds use the Z-report caption in this box.
    Box(kReportErrorText, "Z-отчет", kMbIconError);
    return false;
  }
  const std::string doc_num = ReportValueText(data.Variables["shift_doc_num"]);
  std::string date = ReportValueText(data.Variables["shift_doc_date"]);
  // The current local date stands in when the shift was not found.
  if (date.empty()) date = Today();
  // For example "Z-отчет 12/345 " followed by the shift's date.
  const std::string name = (help ? "Кассовая справка " : "Z-отчет ") + doc_num + " " + date;
  return Prepare(help ? "CashierHelpReport" : "ZReport", std::move(data), name, Print,
                 help ? "Кассовая справка" : "Z-отчет");
}

bool TDModule::CreateZReport(int ShiftID, bool Print) { return CreateShiftReport(TShiftDoc::ZReport, ShiftID, Print); }

bool TDModule::CreateCashHelpReport(int ShiftID, bool Print) {
  return CreateShiftReport(TShiftDoc::CashHelp, ShiftID, Print);
}

bool TDModule::CreateCancelPayReport(int Shift, bool Print) {
  TLog& log = TLog::GetInstance();
  // Built like the Z-report header, then the cancelled payments as frxStandartDataSet.
  const int shift = ResolveShiftID(Shift);
  TReportData data;
  SetPointParamToStdReport(data);
  std::string sql, error;
  try {
    auto pays = OpenPaymentsWithAttached();
    TReportDataset header, rows;
    sql = ShiftHeaderSQL(shift);
    if (!DatasetFromQuery(*pays, sql, "shift", header, &error)) throw ESQLiteError(error);
    for (const char* v : {"shift_doc_num", "date_open", "shift_doc_date", "date_close", "open_user", "close_user"})
      data.SetText(v, TextOf(header, 0, v));
    sql = CancelActSQL(shift);
    if (!DatasetFromQuery(*pays, sql, "frxStandartDataSet", rows, &error)) throw ESQLiteError(error);
    data.Datasets.push_back(std::move(rows));
  } catch (const std::exception& e) {
    log.Add("[TDModule.CreateCancelPayReport] Выборка из базы [" + std::string(e.what()) + "]", lmError);
    if (!sql.empty()) log.Add(sql, lmSQL);
    Box(kReportErrorText, "Акт отмены", kMbIconError);
    return false;
  }
  std::string date = ReportValueText(data.Variables["shift_doc_date"]);
  if (date.empty()) date = Today();
  const std::string name = "Акт отмены " + ReportValueText(data.Variables["shift_doc_num"]) + " " + date;
  // The act is always shown for the cashier to check before printing.
  (void)Print;
  // The act is always prepared with Print false.
  return Prepare("CancelPay", std::move(data), name, false, "Акт отмены");
}

bool TDModule::CreateCustomReport(const std::string& Template, std::vector<TReportDataset> Datasets,
                                  const std::vector<std::pair<std::string, std::string>>& Params,
                                  const std::string& Name) {
  TLog& log = TLog::GetInstance();
  const std::string file = TemplateFile(GlobalVars().ReportsPath, Template);
  // Only existence is checked here; Prepare reads the file again and reports its own failure.
  if (!IsPlainReportName(Template) || !platform::FileExists(file)) {
    log.Add("[TDModule.CreateCustomReport] Файл шаблона [" + file + "] не существует", lmWarning);
    return false;
  }
  TReportData data;
  SetPointParamToStdReport(data);
  // Params come after the point's parameters, so a param of the same name replaces it.
  for (const auto& [k, v] : Params) data.SetText(k, v);
  static const char* const kNames[] = {"frxStandartDataSet", "Dataset2", "Dataset3"};
  // Only the first three datasets are taken, renamed in order; further ones are dropped.
  for (size_t i = 0; i < Datasets.size() && i < 3; ++i) {
    Datasets[i].Name = kNames[i];
    data.Datasets.push_back(std::move(Datasets[i]));
  }
  return Prepare(Template, std::move(data), Name, false, Name);
}

bool TDModule::CreateCustomReport(const nlohmann::json& JSON) {
  // Refused before the JSON is copied into the reader.
  if (RefusedAsBusy(FPageJob != nullptr)) return false;
  TReportData data;
  TJSONToReport reader(data);
  reader.SetJSON(JSON);
  return PreparePageReport(reader, data);
}

bool TDModule::PreparePageReport(TJSONToReport& reader, TReportData& data) {
  // CreateReport logs its own failures; the template folder is the configured ReportsPath.
  if (!reader.CreateReport(GlobalVars().ReportsPath)) return false;
  // Its amounts and their totals within what the books hold, before the worker sums them.
  if (const std::string over = ReportAmountsOver(data); !over.empty()) {
    RefusePageReport("create_report amounts", over, kPageReportAmountsText);
    return false;
  }
  const std::string name = reader.ReportName();
  std::function<void()> on_printed;
  // on_printed is set only when the document asks for it; it takes the name by value, since it may
  // run long after this call.
  if (reader.NotifyOnPrint()) {
    on_printed = [this, name] {
      if (OnReportPrinted) OnReportPrinted(name);
    };
  }
  // from_page true: Prepare checks busy again and starts the worker.
  return Prepare(name, std::move(data), name, false, name, std::move(on_printed), true);
}

bool TDModule::CreateCustomReportText(const std::string& JSON) {
  // Refused before the text is even counted.
  if (RefusedAsBusy(FPageJob != nullptr)) return false;
  // Counted before it is read: a page's document past the caps builds nothing.
  TReportDocumentRefusal refusal = TReportDocumentRefusal::None;
  // Only the refusal kind decides; `over` gives the line that is logged.
  if (const std::string over = ReportDocumentOverCaps(JSON, PageCaps, &refusal);
      refusal != TReportDocumentRefusal::None) {
    // Not JSON at all is the page's fault; too much of it the report's size.
    if (refusal == TReportDocumentRefusal::Shape)
      PageLogRefusal("create_report caps", "[TDModule.CreateCustomReport] Отчет страницы отклонен: " + over, lmWarning);
    else
      RefusePageReport("create_report caps", over, kPageReportTooLargeText);
    return false;
  }
  TReportData data;
  TJSONToReport reader(data);
  // A failure here is only logged; the cashier gets no notice.
  if (!reader.SetJSONString(JSON)) {
    PageLogRefusal("report not JSON", "[TDModule.CreateCustomReport] the report document is not JSON", lmWarning);
    return false;
  }
  // The tree read once, not copied.
  return PreparePageReport(reader, data);
}

}  // namespace tp
