/*
 * Reads the data behind the shift list, shift detail and payment summary reports from SQLite
 * databases into report datasets. Period reports go through TDBSplittedDataManager, which receives
 * a CREATE for a temporary table and a query with a {0} table prefix. The code then reads,
 * regroups and drops that table on the same connection. Floating-point money cells are rounded
 * through Money before return. Each reader catches every std::exception, logs it and returns false
 * with the message; the shift detail readers also report whether a file was missing.
 */
#include "report/report_frames.h"

#include <cstdio>

#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "operations/pay_record.h"
#include "platform/paths.h"

namespace tp {

namespace {

using namespace std::chrono;

// Produces a quoted SQL literal of the form 'YYYY-MM-DD hh:mm:ss', zero-padded, with the given
// time text appended after the day.
std::string SqlDay(TDate d, const char* time) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "'%04d-%02u-%02u %s'", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()), time);
  return buf;
}

// Floating point cells rounded to four decimals as Money does.
void RoundAmounts(TReportDataset& ds) {
  // Integer cells are left as they are; only doubles go through Money's rounding.
  for (auto& row : ds.Rows)
    for (auto& v : row)
      if (auto* d = std::get_if<double>(&v)) *d = Money::FromDouble(*d).ToDouble();
}

// Returns an owning pointer; each reader keeps it alive for the whole read, since its attached
// databases and temporary table belong to this connection.
std::unique_ptr<TGConnection> Open(const std::string& file) {
  auto c = std::make_unique<TGConnection>();
  c->SetDatabase(file);
  c->Connect();
  return c;
}

}  // namespace

// Together with DayEnd, this bounds a period to whole days: from midnight of the first day to
// 23:59:59 of the last.
TDateTime DayStart(TDate d) {
  return EncodeDateTime(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                        static_cast<int>(static_cast<unsigned>(d.day())));
}

TDateTime DayEnd(TDate d) {
  return EncodeDateTime(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                        static_cast<int>(static_cast<unsigned>(d.day())), 23, 59, 59);
}

// The day comes first, as DD.MM.YYYY.
std::string FormatDay(TDate d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

// Returns text with two decimals. A double is rounded through Money and an integer is taken as
// Money units. Any other value, such as an empty one, shows as 0.00.
std::string AmountText(const TReportValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return Money::FromDouble(*d).ToString(2);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return Money::FromUnits(*i).ToString(2);
  return "0.00";
}

// Lists every shift that overlaps the period: opened no later than the end, and either still open
// or closed no earlier than the start. For each shift it sums the start, end and turnover amounts
// over its accounts. Encashments are split into income (positive amounts) and outgo (the negated
// sum of negative ones), so both come out positive. Rows are ordered by opening time, then by id.
bool ReadShiftList(TDate begin, TDate end, TReportDataset& out, std::string* Error) {
  const TGlobalVars& g = GlobalVars();
  const std::string b = SqlDay(begin, "00:00:00"), e = SqlDay(end, "23:59:59");
  try {
    // A missing cash database fails before any connection is opened.
    if (!platform::FileExists(g.CashDB)) throw ESQLiteError("File not found!");
    auto conn = Open(g.CashDB);
    TDBSplittedDataManager reader(g.CashDB, "shifts", "[shift_id]", "[id]", g.DatabasePath, conn.get());
    const std::string table = "tmp_ShiftsReport";
    const std::string create =
        "CREATE TEMP TABLE " + table +
        " ([id] INTEGER, [date_open] TIMESTAMP, [date_close] TIMESTAMP, [amount_kkm] DECIMAL(18, 2), [fr_id] VARCHAR(10),"
        " [cash_summ_start_kkm] DECIMAL(18, 2), [cash_summ_end_kkm] DECIMAL(18, 2), [open_user_id] INTEGER,"
        " [close_user_id] INTEGER, [kkm_info] TEXT, [server_id] BIGINT, [cash_summ_start] DECIMAL(18, 2),"
        " [cash_summ_end] DECIMAL(18, 2), [amount] DECIMAL(18, 2), [amount_income] DECIMAL(18, 2),"
        " [amount_outcome] DECIMAL(18, 2))";
    const std::string query =
        "SELECT [s].[id], CAST([s].[date_open] AS TEXT), CAST([s].[date_close] AS TEXT), [s].[amount_kkm], [s].[fr_id],"
        " [s].[cash_summ_start_kkm], [s].[cash_summ_end_kkm], [s].[open_user_id], [s].[close_user_id], [s].[kkm_info],"
        " [s].[server_id],"
        " (SELECT IFNULL(SUM([sa].[cash_summ_start]), 0) FROM {0}[shifts_amount] AS [sa] WHERE [sa].[shift_id] = [s].[id]),"
        " (SELECT IFNULL(SUM([sa].[cash_summ_end]), 0) FROM {0}[shifts_amount] AS [sa] WHERE [sa].[shift_id] = [s].[id]),"
        " (SELECT IFNULL(SUM([sa].[amount]), 0) FROM {0}[shifts_amount] AS [sa] WHERE [sa].[shift_id] = [s].[id]),"
        " (SELECT IFNULL(SUM([en].[amount]), 0) FROM {0}[encash] AS [en] WHERE [en].[shift_id] = [s].[id] AND [en].[amount] > 0),"
        " (SELECT -IFNULL(SUM([en].[amount]), 0) FROM {0}[encash] AS [en] WHERE [en].[shift_id] = [s].[id] AND [en].[amount] < 0)"
        " FROM {0}[shifts] AS [s] WHERE [s].[date_open] <= " + e + " AND ([s].[date_close] IS NULL OR [s].[date_close] >= " +
        b + ")";
    // A nonzero result means the reader refused the period; the message names the limits.
    if (reader.PrepareDataViaPeriod({"cash.db"}, DayStart(begin), DayEnd(end), create, query, table) != 0)
      throw ESQLiteError("the period is refused (at most 12 months, start before end)");
    std::string error;
    if (!DatasetFromQuery(*conn, "SELECT * FROM [" + table + "] ORDER BY [date_open], [id]", "frxStandartDataSet", out,
                          &error))
      throw ESQLiteError(error);
    conn->ExecSQL("DROP TABLE IF EXISTS [" + table + "]");
    RoundAmounts(out);
    return true;
  } catch (const std::exception& ex) {
    TLog::GetInstance().Add("[TShiftsReportFrame.btFilterClick] [" + std::string(ex.what()) + "]", lmError);
    if (Error) *Error = ex.what();
    return false;
  }
}

// A cash file in the database folder itself, or with no folder, pairs with payments.db there. A
// cash file in any other folder pairs with payments<name>.db in that folder, where <name> is the
// folder's last path segment: "/db/Backup/<month>/cash.db" gives
// "/db/Backup/<month>/payments<month>.db".
std::string ShiftPaymentsFile(const std::string& cash_file) {
  const std::string folder = platform::ExtractFilePath(cash_file);
  const std::string base = platform::IncludeTrailingSlash(GlobalVars().DatabasePath);
  if (folder == base || folder.empty()) return base + "payments.db";
  // <database>/Backup/<yyyyMM>/: the month is the folder's own name.
  std::string f = folder;
  while (!f.empty() && f.back() == '/') f.pop_back();
  const std::string month = f.substr(f.find_last_of('/') + 1);
  return platform::IncludeTrailingSlash(folder) + "payments" + month + ".db";
}

namespace {

// A file of the shift that is not there.
class EShiftFileMissing : public ESQLiteError {
 public:
  // It is a type of its own so that ReadDetail can tell a missing file from other read errors by
  // dynamic_cast, though its message matches the other not-found errors.
  EShiftFileMissing() : ESQLiteError("File not found!") {}
};

// Opens main_file, attaches the services database as "srv" and, when asked, the shift's payments
// file as "pays", then runs sql into out. A missing file yields FileMissing and any other
// exception ReadFailed; on success Fault is reset to None. Failures log both the place tag and the
// full SQL.
bool ReadDetail(const std::string& place, const std::string& main_file, bool attach_pays, const std::string& cash_file,
                const std::string& sql, TReportDataset& out, std::string* Error, TShiftDetailFault* Fault) {
  try {
    if (!platform::FileExists(main_file)) throw EShiftFileMissing();
    auto conn = Open(main_file);
    conn->AttachDB(GlobalVars().ServicesDB, "srv");
    if (attach_pays) {
      const std::string pays = ShiftPaymentsFile(cash_file);
      // The payments file is checked only after the cash file is opened, and its absence also
      // counts as FileMissing.
      if (!platform::FileExists(pays)) throw EShiftFileMissing();
      conn->AttachDB(pays, "pays");
    }
    std::string error;
    if (!DatasetFromQuery(*conn, sql, "detail", out, &error)) throw ESQLiteError(error);
    RoundAmounts(out);
    if (Fault) *Fault = TShiftDetailFault::None;
    return true;
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TShiftsReportFrame." + place + "] [" + e.what() + "]", lmError);
    TLog::GetInstance().Add(sql, lmSQL);
    if (Error) *Error = e.what();
    if (Fault)
      *Fault = dynamic_cast<const EShiftFileMissing*>(&e) ? TShiftDetailFault::FileMissing
                                                          : TShiftDetailFault::ReadFailed;
    return false;
  }
}

}  // namespace

// Returns one row per account of the shift from shifts_amount, with that account's encashment
// income and outgo beside its start and end amounts. The sums are cast to REAL so they come back
// as doubles and get rounded. Rows are ordered by account.
bool ReadShiftCash(int shift, const std::string& cash_file, TReportDataset& out, std::string* Error,
                   TShiftDetailFault* Fault) {
  const std::string sql =
      "SELECT [sa].[account], [sa].[cash_summ_start], [sa].[amount],"
      " CAST((SELECT IFNULL(SUM([e].[amount]), 0) FROM [encash] AS [e] WHERE [e].[shift_id] = [sa].[shift_id]"
      " AND [e].[account] = [sa].[account] AND [e].[amount] > 0) AS REAL) AS [amount_income],"
      " CAST((SELECT -IFNULL(SUM([e].[amount]), 0) FROM [encash] AS [e] WHERE [e].[shift_id] = [sa].[shift_id]"
      " AND [e].[account] = [sa].[account] AND [e].[amount] < 0) AS REAL) AS [amount_outcome], [sa].[cash_summ_end]"
      " FROM [shifts_amount] AS [sa] WHERE [sa].[shift_id] = " + std::to_string(shift) + " ORDER BY [sa].[account]";
  // Only the cash file is needed, so no payments file is attached.
  return ReadDetail("OpenShiftCash", cash_file, false, cash_file, sql, out, Error, Fault);
}

// Returns the shift's payments whose status is not among the NotProcessed statuses, in insertion
// (rowid) order. The status description is joined LEFT, so a payment with an unknown status still
// shows; the services join drops payments whose service is absent. A negative service means all
// services.
bool ReadShiftPays(int shift, const std::string& cash_file, std::int64_t service, TReportDataset& out,
                   std::string* Error, TShiftDetailFault* Fault) {
  std::string sql =
      "SELECT [p].[acc], [s].[name], [p].[date_pay], [ps].[description] AS [status_comment], [p].[amount_pl],"
      " [p].[amount_kl] FROM [pays].[payments] AS [p] LEFT OUTER JOIN [pays].[payments_statuses] AS [ps]"
      " ON ([ps].[status] = [p].[server_status]) JOIN [srv].[services] AS [s] ON [s].[id] = [p].[service]"
      " WHERE [p].[server_status] NOT IN (" +
      StatusSQL(TPayStatus::NotProcessed) + ") AND [p].[shift_id] = " + std::to_string(shift);
  if (service >= 0) sql += " AND [p].[service] = " + std::to_string(service);
  sql += " ORDER BY [p].[rowid]";
  return ReadDetail("OpenShiftPays", cash_file, true, cash_file, sql, out, Error, Fault);
}

// Returns one row per service with its payment count, quantity text and summed amounts, ordered by
// service name. The quantity has two decimals plus a unit from the grouped rows; trim drops the
// trailing space when the unit is empty, so 3 with no unit gives "3.00".
bool ReadShiftServices(int shift, const std::string& cash_file, TReportDataset& out, std::string* Error,
                       TShiftDetailFault* Fault) {
  const std::string sql =
      "SELECT [s].[id] AS [service_id], [s].[name] AS [service_name], COUNT([p].[id]) AS [pays_count],"
      " trim(printf('%0.2f %s', SUM([p].[quantity]), IFNULL([p].[unit], ''))) AS [count],"
      " CAST(SUM([p].[amount_pl]) AS REAL) AS [amount_pl], CAST(SUM([p].[amount_kl]) AS REAL) AS [amount_kl]"
      " FROM [pays].[payments] AS [p], [srv].[services] AS [s] WHERE [p].[service] = [s].[id]"
      " AND [p].[server_status] NOT IN (" +
      StatusSQL(TPayStatus::NotProcessed) + ") AND [p].[shift_id] = " + std::to_string(shift) +
      " GROUP BY [s].[id] ORDER BY [s].[name]";
  return ReadDetail("OpenShiftServices", cash_file, true, cash_file, sql, out, Error, Fault);
}

// Summarizes payments per service for a period or, with shift > 0, for one shift. Each monthly
// part yields per-service totals, plus incoming counts and amounts where amount_pl >= 0 and
// outgoing ones where it is < 0 (the amount negated to be positive). It also yields the service's
// group name. The parts are then summed again per service and ordered by group and name.
bool ReadSmallPayReport(TDate begin, TDate end, int shift, TReportDataset& out, std::string* Error) {
  const TGlobalVars& g = GlobalVars();
  try {
    if (!platform::FileExists(g.PaymentsDB)) throw ESQLiteError("File not found!");
    auto conn = Open(g.PaymentsDB);
    conn->AttachDB(g.ServicesDB, "srv");
    TDBSplittedDataManager reader(g.PaymentsDB, "payments", "[shift_id]", "[id]", g.DatabasePath, conn.get());
    std::string cond_p, cond_pn;
    TDateTime from = DayStart(begin), to = DayEnd(end);
    // For a shift, the filter is the shift id, and the period handed to the reader is the month up
    // to now; begin and end go unused.
    if (shift > 0) {
      cond_p = "[p].[shift_id] = " + std::to_string(shift);
      cond_pn = "[pn].[shift_id] = [p].[shift_id]";
      to = NowDateTime();
      from = IncMonth(to, -1);
    } else {
      const std::string b = SqlDay(begin, "00:00:00"), e = SqlDay(end, "23:59:59");
      cond_p = "[p].[date_pay] BETWEEN " + b + " AND " + e;
      cond_pn = "[pn].[date_pay] BETWEEN " + b + " AND " + e;
    }
    // Builds a correlated subquery over the same service and filter. A zero amount counts as
    // incoming, since it meets ">=".
    auto sub = [&](const char* what, const char* sign) {
      return std::string("(SELECT ") + what + " FROM {0}[payments] AS [pn] WHERE [pn].[service] = [p].[service] AND " +
             cond_pn + " AND [pn].[server_status] NOT IN (" + StatusSQL(TPayStatus::NotProcessed) +
             ") AND [pn].[amount_pl] " + sign + " 0)";
    };
    const std::string table = "tmp_SmallPayReport";
    const std::string create =
        "CREATE TEMP TABLE " + table +
        " ([name] VARCHAR(255), [full_name] VARCHAR(255), [unit] VARCHAR(10), [amount_pl] DECIMAL(18, 2),"
        " [amount_kl] DECIMAL(18, 2), [income_count] DECIMAL(18, 3), [income_receipt_count] INTEGER,"
        " [income_amount] DECIMAL(18, 2), [outgo_count] DECIMAL(18, 3), [outgo_receipt_count] INTEGER,"
        " [outgo_amount] DECIMAL(18, 2), [group_name] VARCHAR(255))";
    const std::string query =
        "SELECT [s].[name], [s].[full_name], IFNULL([p].[unit], ''), IFNULL(SUM([p].[amount_pl]), 0),"
        " IFNULL(SUM([p].[amount_kl]), 0), " +
        sub("IFNULL(SUM([pn].[quantity]), 0)", ">=") + ", " + sub("COUNT([pn].[id])", ">=") + ", " +
        sub("IFNULL(SUM([pn].[amount_pl]), 0)", ">=") + ", " + sub("IFNULL(SUM([pn].[quantity]), 0)", "<") + ", " +
        sub("COUNT([pn].[id])", "<") + ", " + sub("-IFNULL(SUM([pn].[amount_pl]), 0)", "<") +
        ", IFNULL((SELECT [s1].[name] FROM [srv].[services] AS [s1], [srv].[parent] AS [p1] WHERE [s1].[id] ="
        " [p1].[id_parent] AND [p1].[id_services] = [p].[service] ORDER BY [p1].[id_parent] DESC LIMIT 1), '')"
        " FROM {0}[payments] AS [p], [srv].[services] AS [s] WHERE [p].[service] = [s].[id] AND"
        " [p].[server_status] NOT IN (" +
        StatusSQL(TPayStatus::NotProcessed) + ") AND " + cond_p + " GROUP BY [s].[name], [s].[full_name]";
    if (reader.PrepareDataViaPeriod({"payments.db"}, from, to, create, query, table) != 0)
      throw ESQLiteError("the period is refused (at most 12 months, start before end)");
    // Rows of one service from several months come together.
    const std::string sql =
        "SELECT [name], [full_name], MAX([unit]) AS [unit], CAST(SUM([amount_pl]) AS REAL) AS [amount_pl],"
        " CAST(SUM([amount_kl]) AS REAL) AS [amount_kl], CAST(SUM([income_count]) AS REAL) AS [income_count],"
        " CAST(SUM([income_receipt_count]) AS INTEGER) AS [income_receipt_count],"
        " CAST(SUM([income_amount]) AS REAL) AS [income_amount], CAST(SUM([outgo_count]) AS REAL) AS [outgo_count],"
        " CAST(SUM([outgo_receipt_count]) AS INTEGER) AS [outgo_receipt_count],"
        " CAST(SUM([outgo_amount]) AS REAL) AS [outgo_amount], MAX([group_name]) AS [group_name] FROM [" + table +
        "] GROUP BY [name], [full_name] ORDER BY [group_name], [name]";
    std::string error;
    if (!DatasetFromQuery(*conn, sql, "frxStandartDataSet", out, &error)) throw ESQLiteError(error);
    conn->ExecSQL("DROP TABLE IF EXISTS [" + table + "]");
    RoundAmounts(out);
    // Totals per row from the rounded parts.
    out.Columns.push_back({"count", TColumnType::Float});
    out.Columns.push_back({"receipt_count", TColumnType::Int});
    const int ic = out.ColumnIndex("income_count"), oc = out.ColumnIndex("outgo_count");
    const int ir = out.ColumnIndex("income_receipt_count"), orc = out.ColumnIndex("outgo_receipt_count");
    auto num = [](const TReportValue& v) {
      if (const auto* d = std::get_if<double>(&v)) return Money::FromDouble(*d);
      if (const auto* i = std::get_if<std::int64_t>(&v)) return Money::FromUnits(*i);
      return Money();
    };
    // Truncates a double toward zero; a value that is neither an integer nor a double counts as 0.
    auto whole = [](const TReportValue& v) -> std::int64_t {
      if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
      if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
      return 0;
    };
    // The net quantity is computed through Money, so 2.5 in and 0.75 out gives exactly 1.75.
    // Receipt counts subtract as whole numbers.
    for (auto& row : out.Rows) {
      row.emplace_back((num(row[static_cast<size_t>(ic)]) - num(row[static_cast<size_t>(oc)])).ToDouble());
      row.emplace_back(whole(row[static_cast<size_t>(ir)]) - whole(row[static_cast<size_t>(orc)]));
    }
    // Money columns are floating point whatever SQLite answered.
    for (auto& c : out.Columns)
      if (c.Type == TColumnType::Int && c.Name != "income_receipt_count" && c.Name != "outgo_receipt_count" &&
          c.Name != "receipt_count")
        c.Type = TColumnType::Float;
    // Cells follow their column's new type, so a money column never mixes integer and double
    // cells.
    for (auto& row : out.Rows)
      for (size_t i = 0; i < out.Columns.size(); ++i)
        if (out.Columns[i].Type == TColumnType::Float)
          if (const auto* v = std::get_if<std::int64_t>(&row[i])) row[i] = static_cast<double>(*v);
    return true;
  } catch (const std::exception& ex) {
    TLog::GetInstance().Add("[TSmallPayReportFrame.btFilterClick] [" + std::string(ex.what()) + "]", lmError);
    if (Error) *Error = ex.what();
    return false;
  }
}

}  // namespace tp
