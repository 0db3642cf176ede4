/*
 * Stores the card connectors' operations in a SQLite file through TDBStatistic. The constructor
 * opens the file, CheckDB creates any missing table, and each payment, shift close or report is
 * written as one statement with bound parameters. Payments and shift closes first call GetShiftID,
 * which opens a shift row when none is open, so each payment row carries the id of the current
 * shift. Refunds look up their sale by reference number, authorisation code and amount and point
 * back at it through cancel_id and cancel_server_id. RefundSettled and SaleSettled fill a
 * TCardPayRow the way the connector of the current pos type does and pass it through the same
 * writers.
 */
#include "card/statistics.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"

namespace tp::card {
namespace {

// Table and indexes go in one script, run by a single ExecSQL in CheckDB. The reference_num index
// serves ReturnPay's lookup.
const char kPaymentsDDL[] =
    "CREATE TABLE [payments] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [pos_type] INTEGER, "
    "[shift_id] INTEGER, [payments_id] TEXT, [date_in_term] TIMESTAMP NOT NULL, [date_in_pos] TIMESTAMP, "
    "[PAN] VARCHAR(25), [card_type] VARCHAR(50), [client_name] VARCHAR(50), [reference_num] VARCHAR(50), "
    "[auth_code] VARCHAR(50), [AID] VARCHAR(50), [status] INTEGER, [resp_code_host] VARCHAR(10), "
    "[resp_text] VARCHAR(100), [oper_code] VARCHAR(20), [amount] INTEGER, [client_receipt] TEXT, "
    "[cashier_receipt] TEXT, [pos_id] VARCHAR(30), [server_id] BIGINT, [cancel_id] INTEGER, "
    "[cancel_server_id] BIGINT);\n"
    "CREATE INDEX [id_pays_rrn] ON [payments] ([reference_num]);\n"
    "CREATE INDEX [idx_pays_payments_id] ON [payments] ([payments_id]);\n"
    "CREATE INDEX [idx_pays_shift_id] ON [payments] ([shift_id]);";

// closed and date_open have defaults, so GetShiftID's insert only needs to give pos_type and
// pos_id.
const char kShiftsDDL[] =
    "CREATE TABLE [shifts] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [pos_type] INTEGER, "
    "[closed] BOOLEAN NOT NULL DEFAULT 0, [date_open] TIMESTAMP NOT NULL DEFAULT current_timestamp, "
    "[date_in_term] TIMESTAMP, [date_in_pos] TIMESTAMP, [status] INTEGER, [resp_code_host] VARCHAR(10), "
    "[client_receipt] TEXT, [cashier_receipt] TEXT, [amount] INTEGER, [transaction_count] INTEGER, "
    "[pos_id] VARCHAR(30), [server_id] BIGINT, [emergency_closed] BOOLEAN NOT NULL DEFAULT 0);\n"
    "CREATE INDEX [idx_shifts] ON [shifts] ([date_in_term], [date_in_pos]);";

const char kReportsDDL[] =
    "CREATE TABLE [reports] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [pos_type] INTEGER, "
    "[shift_id] INTEGER, [date_in_term] TIMESTAMP NOT NULL, [type] INTEGER NOT NULL, "
    "[subtype] INTEGER NOT NULL DEFAULT 0, [client_receipt] TEXT, [cashier_receipt] TEXT, "
    "[pos_id] VARCHAR(30), [server_id] BIGINT);\n"
    "CREATE INDEX [idx_reports] ON [reports] ([date_in_term]);\n"
    "CREATE INDEX [idx_report_shift_id] ON [reports] ([shift_id]);";

// A card number kept in the clear never reaches the file: a text of digits
// (blanks allowed) longer than 8 is masked.
std::string SafePAN(const std::string& pan) {
  // Only a text of digits and blanks counts, and blanks are counted as characters when masking. A
  // text with any other character, such as one already holding "*", is stored unchanged.
  const bool digits = !pan.empty() && std::all_of(pan.begin(), pan.end(), [](unsigned char c) {
    return std::isdigit(c) || c == ' ';
  });
  return digits ? MaskPAN(pan) : pan;
}

// Binds the text as an integer when all of it parses as one ("-10" becomes -10). Otherwise it
// stays text: "4x" stays "4x", and an empty text, on which stoll throws, stays "".
TSQLParam Id(const std::string& text) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == text.size()) return static_cast<int64_t>(v);
  } catch (...) {
  }
  return text;
}

// Zero or a negative value is bound as NULL, so no link to a sale is written.
TSQLParam Positive(int64_t v) { return v > 0 ? TSQLParam(v) : TSQLParam(nullptr); }

TSQLParam DateParam(const std::optional<TCardDateTime>& t) {
  return t ? TSQLParam(FormatSqlDateTime(*t)) : TSQLParam(nullptr);
}

// Answers the id of the last row inserted on this connection, so it must be read right after the
// insert, before any other insert on it.
int64_t WrittenRow(TSQLiteDB& db) {
  TGConnection& c = db.Connect();
  return c.DBCDriver().SQLite3_API.last_insert_rowid(c.DBConn());
}

}  // namespace

const char kApprovedRefundRow[] =
    "[status] = 1 AND [amount] < 0 AND ([oper_code] = '29' OR ([oper_code] = '14' AND [payments_id] = 'Return'))";
const char kApprovedSaleRow[] =
    "[status] = 1 AND [amount] > 0 AND ([oper_code] = '1' OR ([oper_code] = '10' AND COALESCE([payments_id], '') <> "
    "'Return'))";
const char kSaleRow[] =
    "[amount] > 0 AND ([oper_code] = '1' OR ([oper_code] = '10' AND COALESCE([payments_id], '') <> 'Return'))";
const char kSaleByCashier[] = "Оплата подтверждена кассиром";
const char kRefundByCashier[] = "Возврат подтвержден кассиром";
const char kRefundElsewhere[] = "Возврат выполнен другим способом";

TDBStatistic::TDBStatistic(const std::string& DBFile) : FLog(TLog::GetInstance()) {
  const std::string file = DBFile.empty() ? GlobalVars().DatabasePath + "plastic_cards.db" : DBFile;
  FDB = std::make_unique<TSQLiteDB>(file, std::string(), true, false, TSQLiteDBForm::Library);
}

TDBStatistic::~TDBStatistic() = default;

// The default "-10" gives -10, which is not 1, so RefundSettled and SaleSettled take the pos type
// 2 shape until SetPosType runs.
int32_t TDBStatistic::PosType() const {
  try {
    size_t used = 0;
    const int v = std::stoi(FPosType, &used);
    return used == FPosType.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

// Each missing table is created on its own, so one failure does not stop the others. An existing
// table is left as it is.
bool TDBStatistic::CheckDB() {
  bool result = true;
  try {
    const std::pair<const char*, const char*> tables[] = {
        {"payments", kPaymentsDDL}, {"shifts", kShiftsDDL}, {"reports", kReportsDDL}};
    for (const auto& [name, ddl] : tables) {
      if (FDB->TableExist(name)) continue;
      FLog.Add(std::string("Не обнаружена таблица [") + name + "], создаем", lmWarning);
      if (!FDB->ExecSQL(ddl)) {
        result = false;
        FLog.Add(std::string("Ошибка при создании таблицы [") + name + "] [" + FDB->LastError() + "]", lmError);
      }
    }
  } catch (const std::exception& e) {
    result = false;
    FLog.Add(std::string("[uDBStat] [TDBStatistic.CheckDB] [") + e.what() + "]", lmError);
  }
  return result;
}

std::string TDBStatistic::GetShiftID() {
  std::string result = "-1";
  try {
    // Newest first, so the first record is the open shift that is kept.
    const char select[] = "SELECT [id] FROM [shifts] WHERE [closed] = 0 ORDER BY [id] DESC";
    // When the select fails, the answer is "-1". InsertPay then binds that through Id as the
    // integer -1.
    if (!FDB->Select(select)) return result;
    // No open shift: one is inserted and read back. If the insert or the second select fails, the
    // answer stays "-1".
    if (FDB->Query().RecordCount() == 0) {
      FDB->ExecSQL("INSERT INTO [shifts] ([pos_type], [pos_id]) VALUES (?, ?)", {Id(FPosType), FPosID});
      if (FDB->Select(select) && FDB->Query().RecordCount() > 0)
        result = FDB->Query().FieldByName("id").AsString();
      return result;
    }
    result = FDB->Query().FieldByName("id").AsString();
    // With several open rows, the newest is kept and every older one is closed and flagged
    // emergency_closed.
    if (FDB->Query().RecordCount() > 1)
      FDB->ExecSQL(
          "UPDATE [shifts] SET [closed] = 1, [date_in_term] = current_timestamp, [emergency_closed] = 1 "
          "WHERE [closed] = 0 AND [id] < ?",
          {Id(result)});
  } catch (const std::exception& e) {
    FLog.Add(std::string("[TDBStatistic.GetShiftID] [") + e.what() + "]", lmError);
  }
  return result;
}

bool TDBStatistic::InsertPay(const TCardPayRow& r) {
  try {
    // Called first, so writing a payment may also insert or update shift rows.
    const std::string shift = GetShiftID();
    // The 21 values are in the order of the 21 columns below. date_in_term is the local clock at
    // the time of writing.
    const TSQLParams params = {Id(FPosType),
                               Id(shift),
                               r.PayID,
                               FormatSqlDateTime(NowLocal()),
                               DateParam(r.DateInPos),
                               SafePAN(r.PAN),
                               r.CardType,
                               r.ClientName,
                               r.ReferenceNum,
                               r.AuthCode,
                               r.AID,
                               static_cast<int64_t>(r.Status),
                               r.RespCodeHost,
                               r.RespText,
                               r.OperCode,
                               r.Amount,
                               r.ClientReceipt,
                               r.CashierReceipt,
                               FPosID,
                               Positive(r.CancelID),
                               Positive(r.CancelServerID)};
    if (FDB->ExecSQL("INSERT INTO [payments] ([pos_type], [shift_id], [payments_id], [date_in_term], [date_in_pos], "
                     "[PAN], [card_type], [client_name], [reference_num], [auth_code], [AID], [status], "
                     "[resp_code_host], [resp_text], [oper_code], [amount], [client_receipt], [cashier_receipt], "
                     "[pos_id], [cancel_id], [cancel_server_id]) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     params))
      return true;
    FLog.Add("[uDBStat] [TDBStatistic.InsertPay] Ошибка вставки платежа [" + FDB->LastError() + "]", lmError);
  } catch (const std::exception& e) {
    FLog.Add(std::string("[uDBStat] [TDBStatistic.InsertPay] Ошибка вставки платежа [") + e.what() + "]", lmError);
  }
  return false;
}

bool TDBStatistic::ReturnPay(const std::string& OrigReferenceNum, const std::string& OrigAuthCode,
                             int64_t OrigAmount, TCardPayRow Row) {
  // Cleared first, so a link from the caller never survives when no sale matches.
  Row.CancelID = 0;
  Row.CancelServerID = 0;
  try {
    // When several rows match, the first one the query yields is used.
    if (FDB->Select("SELECT [id], [server_id] FROM [payments] WHERE [oper_code] = 1 AND [reference_num] = ? "
                    "AND [auth_code] = ? AND [amount] = ?",
                    {OrigReferenceNum, OrigAuthCode, OrigAmount}) &&
        FDB->Query().RecordCount() > 0) {
      Row.CancelID = FDB->Query().FieldByName("id").AsInteger();
      TField& server = FDB->Query().FieldByName("server_id");
      Row.CancelServerID = server.IsNull() ? 0 : server.AsInteger();
    }
  } catch (const std::exception& e) {
    // A failed lookup is only logged; the refund is still written, without a link to its sale.
    FLog.Add(std::string("[uDBStat] [TDBStatistic.ReturnPay] [") + e.what() + "]", lmError);
  }
  Row.PayID.clear();
  // The caller's positive amount becomes negative, for example 500 kopecks becomes -500.
  Row.Amount = -Row.Amount;
  return InsertPay(Row);
}

bool TDBStatistic::RefundSettled(const std::string& OrigReferenceNum, const std::string& OrigAuthCode, int64_t Amount,
                                 bool AnotherWay, int64_t* Written, const TTerminalGave& Gave) {
  // Set to 0 first, so any failure leaves 0.
  if (Written) *Written = 0;
  // The cashier's answer: no time, host code or codes the terminal did not give.
  TCardPayRow row;
  row.PAN = Gave.PAN;
  row.ReferenceNum = Gave.ReferenceNum;
  row.AuthCode = Gave.AuthCode;
  row.RespText = AnotherWay ? kRefundElsewhere : kRefundByCashier;
  row.Status = 1;
  row.Amount = Amount;
  bool ok = false;
  // Either way the stored amount ends negative: 1500 becomes -1500, through ReturnPay for pos type
  // 1 and directly here otherwise.
  if (PosType() == 1) {
    row.OperCode = "29";
    ok = ReturnPay(OrigReferenceNum, OrigAuthCode, Amount, row);
  } else {
    row.PayID = "Return";
    row.OperCode = "14";
    row.Amount = -Amount;
    ok = InsertPay(row);
  }
  // Read right after the insert, while it is still the connection's last one.
  if (ok && Written) *Written = WrittenRow(*FDB);
  return ok;
}

bool TDBStatistic::SaleSettled(const std::string& PayID, int64_t Amount, const TTerminalGave& Gave,
                               int64_t* Written) {
  if (Written) *Written = 0;
  TCardPayRow row;
  row.PayID = PayID;
  row.PAN = Gave.PAN;
  row.ReferenceNum = Gave.ReferenceNum;
  row.AuthCode = Gave.AuthCode;
  row.RespText = kSaleByCashier;
  row.Status = 1;
  // Pos type 1 gives "1", and any other value, including the default -10, gives "10".
  row.OperCode = PosType() == 1 ? "1" : "10";
  row.Amount = Amount;
  const bool ok = InsertPay(row);
  if (ok && Written) *Written = WrittenRow(*FDB);
  return ok;
}

// The source row is the one whose id equals the last id SQLite ever assigned to payments, and it
// must also have oper code 1 and the same stored PAN. If it does not match, the SELECT yields
// nothing and no row is inserted. Card type, client name, AID and both links are copied from that
// row.
bool TDBStatistic::EmergencyCancel(const TCardPayRow& r) {
  try {
    int64_t oper = 0;
    try {
      // An OperCode that is not a number is bound as 0.
      oper = std::stoll(r.OperCode);
    } catch (...) {
    }
    // The PAN goes through SafePAN both for the value stored and for the comparison, so it matches
    // the form kept in the source row.
    const TSQLParams params = {FormatSqlDateTime(NowLocal()),
                               DateParam(r.DateInPos),
                               SafePAN(r.PAN),
                               r.ReferenceNum,
                               r.AuthCode,
                               static_cast<int64_t>(r.Status),
                               r.RespCodeHost,
                               r.RespText,
                               oper,
                               -r.Amount,
                               r.ClientReceipt,
                               r.CashierReceipt,
                               FPosID,
                               SafePAN(r.PAN)};
    if (FDB->ExecSQL("INSERT INTO [payments] ([date_in_term], [date_in_pos], [PAN], [card_type], [client_name], "
                     "[reference_num], [auth_code], [AID], [status], [resp_code_host], [resp_text], [oper_code], "
                     "[amount], [client_receipt], [cashier_receipt], [pos_id], [cancel_id], [cancel_server_id]) "
                     "SELECT ?, ?, ?, [card_type], [client_name], ?, ?, [AID], ?, ?, ?, ?, ?, ?, ?, ?, [id], "
                     "[server_id] FROM [payments] [payments] WHERE [id] IN (SELECT [seq] FROM [sqlite_sequence] "
                     "WHERE [name] = 'payments') AND [oper_code] = 1 AND [PAN] = ?",
                     params))
      return true;
    FLog.Add("[uDBStat] [TDBStatistic.InsertPay] Ошибка вставки платежа [" + FDB->LastError() + "]", lmError);
  } catch (const std::exception& e) {
    FLog.Add(std::string("[uDBStat] [TDBStatistic.InsertPay] Ошибка вставки платежа [") + e.what() + "]", lmError);
  }
  return false;
}

bool TDBStatistic::InsertShift(const TCardDateTime& DateInPos, const std::string& RespCodeHost,
                               const std::string& ClientReceipt, const std::string& CashierReceipt, int32_t Status,
                               int64_t Amount, int64_t TrCount) {
  try {
    // Called first, so a close with no open shift closes a freshly opened row.
    const std::string id = GetShiftID();
    // date_in_pos is always written, so the zero value is stored as "1899-12-30 00:00:00".
    if (FDB->ExecSQL("UPDATE [shifts] SET [date_in_term] = current_timestamp, [date_in_pos] = ?, [closed] = 1, "
                     "[status] = ?, [resp_code_host] = ?, [client_receipt] = ?, [cashier_receipt] = ?, "
                     "[amount] = ?, [transaction_count] = ?, [pos_id] = ? WHERE [id] = ?",
                     {FormatSqlDateTime(DateInPos), static_cast<int64_t>(Status), RespCodeHost, ClientReceipt,
                      CashierReceipt, Amount, TrCount, FPosID, Id(id)}))
      return true;
    FLog.Add("[uDBStat] [TDBStatistic.InsertShift] Ошибка вставки сверки итогов [" + FDB->LastError() + "]",
             lmError);
  } catch (const std::exception& e) {
    FLog.Add(std::string("[uDBStat] [TDBStatistic.InsertShift] Ошибка вставки сверки итогов [") + e.what() + "]",
             lmError);
  }
  return false;
}

bool TDBStatistic::InsertReport(int32_t RType, int32_t RSubType, const std::string& ClientReceipt,
                                const std::string& CashierReceipt) {
  try {
    // date_in_term is the local clock at the time of writing; type and subtype are stored as
    // given.
    if (FDB->ExecSQL("INSERT INTO [reports] ([date_in_term], [type], [subtype], [client_receipt], "
                     "[cashier_receipt], [pos_id]) VALUES (?, ?, ?, ?, ?, ?)",
                     {FormatSqlDateTime(NowLocal()), static_cast<int64_t>(RType), static_cast<int64_t>(RSubType),
                      ClientReceipt, CashierReceipt, FPosID}))
      return true;
    FLog.Add("[uDBStat] [TDBStatistic.InsertReport] Ошибка вставки отчета [" + FDB->LastError() + "]", lmError);
  } catch (const std::exception& e) {
    FLog.Add(std::string("[uDBStat] [TDBStatistic.InsertReport] Ошибка вставки отчета [") + e.what() + "]",
             lmError);
  }
  return false;
}

}  // namespace tp::card
