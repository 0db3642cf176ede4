#pragma once
// Data of the report frames: the shifts of a period across the monthly
// archives with their detail pages, and the short payment report per
// service. Amounts are Money rounded to four decimals (texts "0.00" for the
// grids); every function opens its own connections.
#include <chrono>
#include <string>

#include "report/report_data.h"

namespace tp {

using TDate = std::chrono::year_month_day;

// TDateTime of a day at 00:00:00 or 23:59:59.
TDateTime DayStart(TDate d);
TDateTime DayEnd(TDate d);
std::string FormatDay(TDate d);  // "dd.mm.yyyy"

// Shifts that overlap [begin, end] (still open ones too), ordered by their
// opening: id, date_open, date_close, amount_kkm, fr_id, cash_summ_start_kkm,
// cash_summ_end_kkm, open_user_id, close_user_id, kkm_info, server_id,
// cash_summ_start, cash_summ_end, amount, amount_income, amount_outcome,
// fromDb (the cash file the row came from). False with Error when the
// period is refused or the files cannot be read.
bool ReadShiftList(TDate begin, TDate end, TReportDataset& out, std::string* Error);

// The payments file beside a shift's cash file: the working "payments.db",
// or "payments<yyyyMM>.db" of the same archive month folder.
std::string ShiftPaymentsFile(const std::string& cash_file);

// Why a shift's detail page was not read: a file of the shift missing
// (Error "File not found!"), or the reading failed.
enum class TShiftDetailFault { None, FileMissing, ReadFailed };

// Detail pages of one shift, read from its own files; false with Error and
// Fault when not read.
// Per account: account, cash_summ_start, amount, amount_income, amount_outcome, cash_summ_end.
bool ReadShiftCash(int shift, const std::string& cash_file, TReportDataset& out, std::string* Error,
                   TShiftDetailFault* Fault = nullptr);
// Payments (service < 0: all services): acc, name, date_pay, status_comment, amount_pl, amount_kl.
bool ReadShiftPays(int shift, const std::string& cash_file, std::int64_t service, TReportDataset& out,
                   std::string* Error, TShiftDetailFault* Fault = nullptr);
// Per service: service_id, service_name, pays_count, count, amount_pl, amount_kl.
bool ReadShiftServices(int shift, const std::string& cash_file, TReportDataset& out, std::string* Error,
                       TShiftDetailFault* Fault = nullptr);

// The short report per service (rows with server status -100 left out
// everywhere): name, full_name, unit, amount_pl, amount_kl, income_count,
// income_receipt_count, income_amount, outgo_count, outgo_receipt_count,
// outgo_amount, group_name, count, receipt_count; ordered by group and name.
// For a period, or (shift > 0) for one shift over the last month.
bool ReadSmallPayReport(TDate begin, TDate end, int shift, TReportDataset& out, std::string* Error);

// A Money-rounded amount of a cell as "0.00" ("0.00" for null).
std::string AmountText(const TReportValue& v);

}  // namespace tp
