/*
 * Builds the payments view: a filter becomes a SQL condition with its bound parameters, a
 * temporary table is filled from the payment files over the filter's period, and a report over
 * that table is bound to the grid. The filter is checked only in BuildPayViewCondition, and
 * RefreshPayView shows its error and clears the grid instead of querying. The controller's other
 * actions (status request, full-status mark, balance, services refresh) end by refreshing the
 * views or queueing sender commands through the hooks in FHooks, and each hook is tested before it
 * is called because any of them may be empty.
 */
#include "ui_core/pay_view.h"

#include "exchange/balance_processor.h"
#include "foundation/db_split.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "operations/pay_lifecycle.h"
#include "operations/ui_services.h"
#include "platform/paths.h"
#include "report/pay_view_sql.h"
#include "report/report_frames.h"

namespace tp {

namespace {

constexpr const char* kViewCaption = "Просмотр платежей";

// Shows nothing when no UI services are registered, so the callers' warnings are then lost
// silently.
void ViewBox(const std::string& text, const std::string& caption, int kind) {
  if (IUIServices* ui = UIServices()) ui->Notify(text, caption, kind);
}

// An empty text is not all digits, so the number checks below reject it.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Strips spaces, tabs, CR and LF from both ends; a text made only of these gives an empty string,
// which BuildPayViewCondition treats as no number given.
std::string Trimmed(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Wraps the text for a LIKE ... ESCAPE '\' match anywhere in the column, with the wildcard and
// escape characters made literal: for example 12_3 becomes %12\_3%.
std::string LikeContains(const std::string& text) {
  std::string r = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') r += '\\';
    r += c;
  }
  return r + "%";
}

// Fills condition and params together, so the n-th ? in condition takes the n-th entry of params;
// on failure it returns false, leaves both partly filled or empty, and puts the user text in
// *Error when Error is given.
bool BuildPayViewCondition(const TPayViewFilter& filter, std::string& condition, TSQLParams& params,
                           std::string* Error) {
  auto fail = [Error](const std::string& text) {
    if (Error) *Error = text;
    return false;
  };
  // Both outputs are cleared first, so a failed call never leaves an earlier filter's condition in
  // place.
  condition.clear();
  params.clear();
  // An invalid calendar date in either bound stops the check before any date arithmetic.
  if (!filter.Begin.ok() || !filter.End.ok()) return fail("Неверно задан период");
  const std::chrono::sys_days begin{filter.Begin}, end{filter.End};
  if (begin > end) return fail("Дата начала периода позже даты его окончания");
  // The 12-month limit is counted by CalendarMonthsBetween on the day starts, after the order
  // check, so a reversed period reports the order error rather than this one.
  if (CalendarMonthsBetween(DayStart(filter.Begin), DayStart(filter.End)) > 12)
    return fail("Период не может быть больше 12 месяцев");
  // From the first day's start to before the day after the last.
  condition = "[p].[date_pay] >= ? AND [p].[date_pay] < ? ";
  // The lower bound is the first day at 00:00:00 and is inclusive.
  params.emplace_back(FormatSQLDate(DayStart(filter.Begin)) + " 00:00:00");
  // The upper bound is the day after End at 00:00:00 and is exclusive, so a period ending on day D
  // takes every time on D and nothing from D+1.
  params.emplace_back(FormatSQLDate(DayStart(std::chrono::year_month_day{end + std::chrono::days{1}})) + " 00:00:00");
  // The account is matched as a substring through LikeContains.
  if (!filter.Account.empty()) {
    condition += "AND [p].[acc] LIKE ? ESCAPE '\\' ";
    params.emplace_back(LikeContains(filter.Account));
  }
  // The number is trimmed before use, so a number made only of spaces applies no number filter.
  const std::string number = Trimmed(filter.Number);
  if (!number.empty()) {
    // Receipt numbers are compared as text; KKM receipt and transaction numbers are compared as
    // integers against different columns.
    switch (filter.NumberKind) {
      case TPayViewFilter::nkReceipt:
        condition += "AND [p].[receipt] = ? ";
        params.emplace_back(number);
        break;
      case TPayViewFilter::nkKKMReceipt:
      case TPayViewFilter::nkTransaction: {
        const bool kkm = filter.NumberKind == TPayViewFilter::nkKKMReceipt;
        const std::string what = kkm ? "Номер чека ККМ" : "Номер транзакции";
        // Up to 18 digits always fit a 64-bit integer.
        if (!AllDigits(number) || number.size() > 18)
          return fail(what + " должен состоять только из цифр (не более 18)");
        condition += kkm ? "AND [p].[kkm_receipt] = ? " : "AND [p].[server_id] = ? ";
        // std::stoll cannot throw here: at most 18 digits, and the largest 64-bit integer has 19.
        params.emplace_back(static_cast<std::int64_t>(std::stoll(number)));
        break;
      }
    }
  }
  // A service is filtered only when it is set and is not the all-services entry; the s alias
  // belongs to the select that PayViewSelectSQL builds.
  if (!filter.Service.empty() && filter.Service != kAllServices) {
    condition += "AND s.[name] = ? ";
    params.emplace_back(filter.Service);
  }
  return true;
}

// Always returns at least the all-services entry first; enabled services with id below 100000
// follow in id order, and a NULL name becomes an empty string.
std::vector<std::string> TPayViewController::FillPayViewServices() {
  std::vector<std::string> names = {kAllServices};
  try {
    const std::string file = FCtx.Files.ServicesDB;
    // A missing file is raised as an exception so it is logged in the same way as a database
    // error.
    if (!platform::FileExists(file)) throw ESQLiteError("File [" + file + "] don't exists");
    TGConnection conn;
    conn.SetDatabase(file);
    conn.Connect();
    TRecords rec;
    conn.FetchAll("SELECT id, name FROM services WHERE enable = 1 AND id < 100000 ORDER BY id", rec);
    for (size_t r = 0; r < rec.Count(); ++r) names.emplace_back(rec.IsNull(r, 1) ? "" : rec.GetText(r, 1));
  } catch (const std::exception& e) {
    // After a failure the list still holds the all-services entry and any names read before the
    // error.
    TLog::GetInstance().Add("[TMainForm.FillPayViewServices] [" + std::string(e.what()) + "]", lmError);
  }
  return names;
}

bool TPayViewController::RefreshPayView() {
  std::string condition, error;
  TSQLParams params;
  // On a bad filter the old report is cleared and the grid unbound, so stale rows never stay on
  // screen under the new filter.
  if (!BuildPayViewCondition(Filter, condition, params, &error)) {
    FDM.ClearReport();
    if (Grid) Grid->BindQuery(nullptr);
    ViewBox(error, kViewCaption, kMbOk | kMbIconWarning);
    return false;
  }
  const TGlobalVars& g = FCtx.Files;
  // The temporary table is built where the grid's query reads.
  FDM.processedConnection = &FDM.connReports;
  // The reports connection is reused: its query is closed before the disconnect, then it is
  // reopened on the payments file with the services file attached as srv.
  TGConnection& conn = FDM.connReports;
  bool ok = false;
  try {
    FDM.quReports.Close();
    conn.Disconnect();
    conn.SetDatabase(g.PaymentsDB);
    conn.Connect();
    conn.AttachDB(g.ServicesDB, "srv");
    // The reader writes through FDM.processedConnection, set just above, so the temporary table
    // lands in the database the report query opens.
    TDBSplittedDataManager reader(g.PaymentsDB, "payments", "[id]", "[shift_id]", g.DatabasePath,
                                  FDM.processedConnection);
    // The temporary table is built from these three files of every piece of storage that falls in
    // the period, with the condition and params from BuildPayViewCondition bound into its select.
    reader.PrepareDataViaPeriod({"payments.db", "payments_param.db", "cash.db"}, DayStart(Filter.Begin),
                                DayEnd(Filter.End), PayViewTableSQL(kPayViewTable),
                                PayViewSelectSQL("{2}[cash_means]", condition, "", HasPayIntents(conn)), kPayViewTable,
                                params);
    // The report's column list is the same 29 names, in the same order, as
    // TPayViewRow::ColumnNames, so rows read from the grid's query map onto TPayViewRow; newest
    // payments come first.
    const nlohmann::json report = {
        {"database", g.PaymentsDB},
        {"SQL", std::string("SELECT   [rowid],   [acc],   [name],   [date_pay],   [status_comment],   CAST([amount_pl]+"
                            "0.0000000001 AS DECIMAL(18, 2)) AS [amount_pl],   CAST([amount_kl]+0.0000000001 AS "
                            "DECIMAL(18, 2)) AS [amount_kl],   [acc_param],   [server_id],   [person_id],   "
                            "[server_status],   [full_name],   [service_id],   [receipt],   [id],   [receipt_param],   "
                            "[account],   [kkm_receipt],   [cancel_id],   [initial_id],   [is_error],   [is_final],   "
                            "[may_be_reversed],   [may_be_suspended],   [may_be_resumed],   [may_be_repaid],   "
                            "[may_be_canceled],   [payment_mean_name],   [fromDB] FROM   [") +
                    kPayViewTable + "] ORDER BY   [date_pay] DESC"}};
    ok = FDM.GetReport(Grid, &report, false);
    // srv is detached only on the normal path and only while the connection is still open.
    if (conn.Connected()) conn.DetachDB("srv");
  } catch (const std::exception& e) {
    // Any exception clears the report and unbinds the grid; ok stays false and is returned.
    TLog::GetInstance().Add("[TMainForm.RefreshPayView] [" + std::string(e.what()) + "]", lmError);
    FDM.ClearReport();
    if (Grid) Grid->BindQuery(nullptr);
  }
  return ok;
}

// Refreshes the recent-payments view first, then rebuilds the payments view only when the payments
// page is not active by the hook; a missing hook counts as not active.
void TPayViewController::RefreshAfterPaymentAction() {
  // The recent payments in either case: a payment's state (a cancel not
  // finished) shows there as soon as in the payments view.
  FDM.processedConnection = &FDM.connPayView;
  FDM.UpdatePayView();
  if (FHooks.PaymentsPageActive && FHooks.PaymentsPageActive()) return;
  FDM.processedConnection = &FDM.connReports;
  RefreshPayView();
}

// Writes a time two hours before now as last_full_status in the sender ini's payments section.
void TPayViewController::ForceFullStatus() {
  WriteIniDateTime(FCtx.Files.SenderIni, "payments", "last_full_status",
                   std::chrono::system_clock::now() - std::chrono::hours(2));
}

// A row with no positive server id or with a payment file that does not exist fails before any
// database is opened; a status request that answers 0 counts as payment not found, and an
// exception's text becomes the error.
bool TPayViewController::UpdatePayStatus(const TPayViewRow& row) {
  std::string error;
  if (!row.ServerId || *row.ServerId <= 0) {
    error = "Платеж еще не зарегистрирован на сервере";
  } else if (row.FromDB.empty() || !platform::FileExists(row.FromDB)) {
    error = "Не найдена база данных платежа [" + row.FromDB + "]";
  } else {
    try {
      TSQLiteDB db(row.FromDB);
      if (TPayLifecycle(db).RequestStatus(*row.ServerId) == 0) error = "Платеж не найден";
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Every failure is logged as a warning and shown in one box, and the views are left as they are.
  if (!error.empty()) {
    TLog::GetInstance().Add("[TMainForm.actUpdatePayStatus] [" + error + "]", lmWarning);
    ViewBox("Не удалось обновить статус платежа\r\n" + error, "Ошибка обновления платежа", kMbOk | kMbIconWarning);
    return false;
  }
  // On success the full-status mark, the view refresh and a queued stPaysStatus follow in this
  // order.
  ForceFullStatus();
  RefreshAfterPaymentAction();
  if (FHooks.QueueCommand) FHooks.QueueCommand(stPaysStatus, "");
  return true;
}

void TPayViewController::UpdatePaysFromServer() {
  ForceFullStatus();
  if (FHooks.QueueCommand) FHooks.QueueCommand(stPaysStatus, "");
}

// The wait message is hidden after the try block, so it goes away even when the request throws.
void TPayViewController::UpdateAgentBalance() {
  if (FHooks.ShowWait) FHooks.ShowWait("Подождите!\r\nПроизводится запрос баланса.");
  try {
    // With no OnlineRequest hook the reply is an empty object, which updates nothing.
    const nlohmann::json reply =
        FHooks.OnlineRequest ? FHooks.OnlineRequest({{"type", "balance"}}) : nlohmann::json::object();
    // The balance is applied only when the reply is an object whose balance member is itself an
    // object; any other reply is ignored without a log entry.
    if (reply.is_object()) {
      const auto it = reply.find("balance");
      if (it != reply.end() && it->is_object()) {
        TBalanceProcessor::UpdateBalance(*it);
        if (FHooks.ShowAgentBalance) FHooks.ShowAgentBalance();
      }
    }
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.actUpdateAgentBalance] [" + std::string(e.what()) + "]", lmError);
  }
  if (FHooks.HideWait) FHooks.HideWait();
}

// The sender ini's hashes section is erased before the services and fee requests are queued.
void TPayViewController::UpdateServices() {
  EraseIniSection(FCtx.Files.SenderIni, "hashes");
  if (FHooks.QueueCommand) {
    FHooks.QueueCommand(stGetServices, "");
    FHooks.QueueCommand(stGetFee, "");
  }
}

}  // namespace tp
