// The report module's payment grids: the report grid of the payments view
// and the recent payments of the payments page.
#include <chrono>
#include <thread>

#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_records.h"
#include "operations/pay_record.h"
#include "platform/paths.h"
#include "report/data_module.h"
#include "report/pay_view_sql.h"

namespace tp {

namespace {

constexpr int kOpenAttempts = 21;

const char kColumns[] =
    "[rowid],   [acc],   [name],   [date_pay],   [status_comment],   [amount_pl],   [amount_kl],   [acc_param],   "
    "[server_id],   [person_id],   [server_status],   [full_name],   [service_id],   [receipt],   [id],   "
    "[receipt_param],   [account],   [kkm_receipt],   [cancel_id],   [initial_id],   [is_error],   [is_final],   "
    "[may_be_reversed],   [may_be_suspended],   [may_be_resumed],   [may_be_repaid],   [may_be_canceled],   "
    "[payment_mean_name]";

// A failure of SQLite that passes: the database busy or locked, by the
// (extended) result code the error carries.
bool BusyOrLocked(const std::exception& e) {
  const auto* sql = dynamic_cast<const ESQLiteError*>(&e);
  if (!sql) return false;
  const int code = sql->Code() & 0xff;
  return code == 5 || code == 6;  // SQLITE_BUSY, SQLITE_LOCKED
}

// Moves the query back to the record number saved before it was reopened, only when that number is
// still within 1..RecordCount; for example a saved record 7 is dropped when the new result has 5
// rows, and the query keeps the position it opened at.
void RestoreRecord(TGQuery& q, int rec) {
  if (q.Active() && rec > 0 && rec <= q.RecordCount()) q.SetRecNo(rec);
}

// Builds an SQL string literal by doubling each single quote, so a path or alias such as a'b
// becomes 'a''b' and cannot end the literal early inside the ATTACH text.
std::string Quoted(const std::string& text) {
  std::string r = "'";
  for (char c : text) {
    r += c;
    if (c == '\'') r += '\'';
  }
  return r + "'";
}

}  // namespace

std::string PayViewTableSQL(const std::string& table) {
  return "CREATE TEMP TABLE " + table +
         " ( [rowid] INTEGER, [acc] VARCHAR(250), [name] VARCHAR(255), [date_pay] TIMESTAMP, [status_comment] "
         "VARCHAR(255), [amount_pl] DECIMAL(18, 2), [amount_kl] DECIMAL(18, 2), [acc_param] TEXT, [server_id] BIGINT, "
         "[person_id] INTEGER, [server_status] INTEGER, [full_name] VARCHAR(255), [service_id] INTEGER, [receipt] "
         "VARCHAR(50), [id] VARCHAR(50), [receipt_param] TEXT, [account] VARCHAR(20), [kkm_receipt] INTEGER, "
         "[cancel_id] INTEGER, [initial_id] INTEGER, [is_error] BOOLEAN, [is_final] BOOLEAN, [may_be_reversed] "
         "BOOLEAN, [may_be_suspended] BOOLEAN, [may_be_resumed] BOOLEAN, [may_be_repaid] BOOLEAN, [may_be_canceled] "
         "BOOLEAN, [payment_mean_name] VARCHAR(100))";
}

const char* PayViewColumnsSQL() { return kColumns; }

// Looks for a pay_intents table in the main schema of the connection; any error is logged and
// counts as absent, so the caller falls back to the plain status description.
bool HasPayIntents(TGConnection& Conn) {
  try {
    TRecords rec;
    return Conn.FetchAll("SELECT 1 FROM [main].[sqlite_master] WHERE [type] = 'table' AND [name] = 'pay_intents';",
                         rec) &&
           rec.Count() > 0;
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[HasPayIntents] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

// The condition is pasted straight in front of ORDER BY, so it must end with a space, as
// "[p].[date_pay] >= ? " does. The {0} and {1} markers stay in the text in front of the payments
// tables. Services are joined in WHERE, so a payment whose service has no row in [srv].[services]
// is left out. A payment mean missing from cash_means still shows its code after 'НЕ ОПРЕДЕЛЕН'.
std::string PayViewSelectSQL(const std::string& cash_means, const std::string& condition, const std::string& tail,
                             bool cancels) {
  // A cancel begun and not finished (kept in the working file whatever
  // month the payment lives in) is told beside the server's status.
  const std::string status =
      cancels ? "CASE WHEN EXISTS (SELECT 1 FROM [main].[pay_intents] AS [pi] WHERE [pi].[id] = [p].[id] AND "
                "[pi].[receipt] = [p].[receipt] AND (CASE WHEN json_valid([pi].[pay_json]) THEN "
                "json_type([pi].[pay_json], '$.cancel') END) = 'object') THEN IFNULL([ps].[description] || ', ', '') "
                "|| 'отмена не завершена' ELSE [ps].[description] END"
              : "[ps].[description]";
  // The selected columns follow the order of kColumns and of PayViewTableSQL, so the three lists
  // must change together. When a description is NULL, NULL || ', ' is NULL and IFNULL turns it
  // into '', so only the cancel note is shown.
  return "SELECT   [p].[rowid],   [p].[acc],   [s].[name],   [p].[date_pay],   " + status +
         " AS `status_comment`,   [p].[amount_pl],   [p].[amount_kl],   [pr].[acc_param],   [p].[server_id],   "
         "[p].[person_id],   [p].[server_status],   [s].[full_name],   [s].[id] AS `service_id`,   [p].[receipt],   "
         "[p].[id],   [pr].[receipt_param],   [p].[account],   [p].[kkm_receipt],   [p].[cancel_id],   "
         "[p].[initial_id],   [ps].[is_error],   [ps].[is_final],   [ps].[may_be_reversed],   [ps].[may_be_suspended],"
         "   [ps].[may_be_resumed],   [ps].[may_be_repaid],   [ps].[may_be_canceled],   IFNULL([cm].[name], 'НЕ "
         "ОПРЕДЕЛЕН') || ' (' || [p].[payment_mean] ||')' AS `payment_mean_name` FROM   {0}[payments] AS `p`     LEFT "
         "OUTER JOIN {0}[payments_statuses] AS `ps` ON ([ps].[status] = [p].[server_status])     LEFT OUTER JOIN "
         "{1}[payments_param] AS `pr` ON ([pr].[id] = [p].[id] AND [pr].[receipt] = [p].[receipt])     LEFT OUTER "
         "JOIN " +
         cash_means + " AS `cm` ON ([cm].[id] = [p].[payment_mean]),   [srv].[services] AS `s` WHERE   [s].[id] = "
                      "[p].[service] AND " +
         condition + "ORDER BY   [p].[date_pay] DESC" + tail;
}

// Opens the query, returning true on the first success. Every failure is logged as a warning. An
// error that is not busy or locked ends the loop at once. A busy or locked error waits
// OpenRetryDelayMs and tries again, up to kOpenAttempts opens in all, with no wait after the last
// one.
bool TDModule::OpenWithRetries(TGQuery& query, const char* place) {
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    try {
      query.Open();
      return true;
    } catch (const std::exception& e) {
      TLog::GetInstance().Add(std::string(place) + " [" + e.what() + "]", lmWarning);
      if (!BusyOrLocked(e) || attempt == kOpenAttempts) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(OpenRetryDelayMs));
  }
  return false;
}

// The grid is bound to quReports only when the report opens. On any failure the query is closed,
// the connection is dropped and the grid is unbound. FReportGrid is cleared only if it was this
// grid, so a failure for another grid does not unbind the grid that holds the current report.
bool TDModule::GetReport(IQueryGrid* Grid, const nlohmann::json* Params, bool needReconnect) {
  TLog& log = TLog::GetInstance();
  if (!Grid) {
    log.Add("[TDModule.GetReport] Grid is not assigned, формирование отчета не возможно", lmError);
    return false;
  }
  if (!Params || !Params->is_object()) {
    log.Add("[TDModule.GetReport] Params is not assigned, формирование отчета не возможно", lmError);
    return false;
  }
  // The current record is saved before the query is closed, so the user's position can be restored
  // after the query is rebuilt.
  const int rec = quReports.RecNo();
  bool ok = false;
  std::string sql;
  try {
    const std::string database = Params->value("database", std::string());
    if (database.empty() || !platform::FileExists(database)) {
      log.Add("[TDModule.GetReport] База данных [" + database + "] не обнаружена, формирование отчета не возможно",
              lmError);
    } else {
      // Each entry of "attached" maps an alias to a file path. Entries that are not strings, or
      // whose file does not exist, are skipped. The rest become ATTACH statements joined by
      // ";\r\n", and the trailing line break is then cut off.
      std::string attach;
      const auto attached = Params->find("attached");
      if (attached != Params->end() && attached->is_object()) {
        // nlohmann keeps object members in ascending name order.
        for (const auto& [name, value] : attached->items())
          if (value.is_string() && platform::FileExists(value.get<std::string>()))
            attach += "ATTACH " + Quoted(value.get<std::string>()) + " AS " + Quoted(name) + ";\r\n";
      }
      while (!attach.empty() && (attach.back() == '\n' || attach.back() == '\r')) attach.pop_back();
      sql = Params->value("SQL", std::string());
      if (sql.find_first_not_of(" \t\r\n") == std::string::npos) {
        log.Add("[TDModule.GetReport] Не заданы параметры отчета, формирование отчета не возможно", lmError);
      } else {
        // The query is closed before the connection is touched, since its open result belongs to
        // that connection.
        quReports.Close();
        // The "database" parameter is applied only when needReconnect is set. Otherwise a closed
        // connection reopens the database it was set to before, and an open one is kept as it is.
        if (needReconnect) {
          connReports.Disconnect();
          connReports.SetDatabase(database);
          connReports.Connect();
        } else if (!connReports.Connected()) {
          connReports.Connect();
        }
        // The attachments run on the report connection before the report SQL is opened, so that
        // SQL can name the aliases.
        if (!attach.empty()) connReports.ExecSQL(attach);
        quReports.SetSQL(sql);
        ok = OpenWithRetries(quReports, "[TDModule.GetReport] [quReports.Open]");
        if (!ok) {
          log.Add("[TDModule.GetReport] Не удалось сформировать отчет с заданными параметрами.", lmError);
          log.Add(sql, lmSQL);
        }
      }
    }
  } catch (const std::exception& e) {
    log.Add("[TDModule.GetReport] [" + std::string(e.what()) + "]", lmError);
    ok = false;
  }
  if (ok) {
    FReportGrid = Grid;
    Grid->BindQuery(&quReports);
  } else {
    quReports.Close();
    connReports.Disconnect();
    Grid->BindQuery(nullptr);
    if (FReportGrid == Grid) FReportGrid = nullptr;
  }
  RestoreRecord(quReports, rec);
  return ok;
}

// Always returns true. The grid is unbound and FReportGrid is cleared even when closing the query
// or the connection throws.
bool TDModule::ClearReport() {
  try {
    quReports.Close();
    connReports.Disconnect();
    quReports.SetSQL("");
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TDModule.ClearReport] [" + std::string(e.what()) + "]", lmError);
  }
  if (FReportGrid) FReportGrid->BindQuery(nullptr);
  FReportGrid = nullptr;
  return true;
}

void TDModule::UpdatePayView() {
  const auto& g = GlobalVars();
  // The payments waiting to be sent.
  std::string count = "Ошибка";
  try {
    TGConnection conn;
    conn.SetDatabase(g.PaymentsDB);
    conn.Connect();
    conn.AttachDB(g.PaymentsParamDB, "pay_par");
    TRecords rec;
    if (conn.FetchAll("SELECT COUNT([p].[rowid]) AS [pays_count] FROM [payments] AS [p], [pay_par].[payments_param] "
                      "AS [pa] WHERE [p].[server_status] = " +
                          StatusSQL(TPayStatus::ToSend) +
                          " AND [p].[id] = [pa].[id] AND [p].[receipt] = [pa].[receipt]",
                      rec) &&
        rec.Count() > 0)
      count = std::to_string(rec.GetInt(0, 0));
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TDModule.UpdatePayView] [" + std::string(e.what()) + "]", lmError);
  }
  // ShowPaysToSend is optional and is called with either the count or the error text.
  if (ShowPaysToSend) ShowPaysToSend(count);

  // The newest payments of the last month.
  try {
    // connPayView is rebuilt on each update. The aliases srv, pay_par and cash match the schema
    // names that PayViewSelectSQL and its cash_means argument use.
    const int rec = quPayView.RecNo();
    quPayView.Close();
    connPayView.Disconnect();
    connPayView.SetDatabase(g.PaymentsDB);
    connPayView.Connect();
    connPayView.AttachDB(g.ServicesDB, "srv");
    connPayView.AttachDB(g.PaymentsParamDB, "pay_par");
    connPayView.AttachDB(g.CashDB, "cash");
    // The temporary table lives in this connection, which the grid reads.
    TDBSplittedDataManager reader(g.PaymentsDB, "payments", "[id]", "[shift_id]", g.DatabasePath, &connPayView);
    const TDateTime now = NowDateTime();
    // The window is one calendar month back from now. The formatted start time is bound to the ?
    // in the select condition.
    const TDateTime since = IncMonth(now, -1);
    // The reader's files hold older rows too (the archive of the month
    // before, the shifts kept in the working files): the month is selected here.
    reader.PrepareDataViaPeriod({"payments.db", "payments_param.db"}, since, now, PayViewTableSQL(kPayViewTable),
                                PayViewSelectSQL("[cash].[cash_means]", "[p].[date_pay] >= ? ", " LIMIT 100",
                                                 HasPayIntents(connPayView)),
                                kPayViewTable, {FormatSQLDateTime(since)});
    // The grid reads the merged temporary table, not the payment files themselves. Each file's
    // select and this final select are both limited to the newest 100 rows.
    quPayView.SetSQL(std::string("SELECT   ") + kColumns + ",   [fromDB] FROM   [" + kPayViewTable +
                     "] ORDER BY   [date_pay] DESC LIMIT 100");
    if (OpenWithRetries(quPayView, "[TDModule.UpdatePayView] [quPayView.Open]")) RestoreRecord(quPayView, rec);
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TDModule.UpdatePayView] [" + std::string(e.what()) + "]", lmError);
  }
  // The grid is given the query only when it opened, so a failed update leaves the grid unbound
  // instead of showing a closed dataset.
  if (PayViewGrid) PayViewGrid->BindQuery(quPayView.Active() ? &quPayView : nullptr);
}

}  // namespace tp
