#pragma once
// The statements of the payment grids: the temporary table both grids are
// read from and the select of payments that fills it.
#include <string>

namespace tp {

inline constexpr const char* kPayViewTable = "tmp_payments";

// "CREATE TEMP TABLE <table> ( [rowid] INTEGER, ... [payment_mean_name] VARCHAR(100))".
std::string PayViewTableSQL(const std::string& table);

// The payments with their status, parameters, means of payment and service.
// "{0}" and "{1}" stand for the month's "payments.db" and "payments_param.db";
// `cash_means` names the means table (for example "{2}[cash_means]"). The
// condition follows "WHERE [s].[id] = [p].[service] AND "; `tail` ends the
// statement (after "ORDER BY [p].[date_pay] DESC"). With `cancels`, the
// connection's own "payments.db" holds "pay_intents": a payment whose cancel
// is kept there unfinished shows it in its status.
std::string PayViewSelectSQL(const std::string& cash_means, const std::string& condition, const std::string& tail = "",
                             bool cancels = false);

// Whether the connection's own database holds the table of unfinished
// receipts and cancels ("pay_intents").
class TGConnection;
bool HasPayIntents(TGConnection& Conn);

// The columns of the table in order (without the reader's "fromDB").
const char* PayViewColumnsSQL();

}  // namespace tp
