/*
 * Keeps the point's shift and each account's cash in the cash database. Init loads the reference
 * tables and the open shift; OpenShift and CloseShift change the [shifts] rows. RegisterOperation
 * and RegisterOperationIn book one payment's money into [cash] and into the shift's
 * [shifts_amount] row for that account, and CashInOut books a collection or a deposit into
 * [encash]. FShiftID, FShiftOpened, FShiftOpenTime and FShiftGUID hold the shift in memory, and
 * FCashInfo caches [shifts_amount], which is read again before each use. Init has to run first,
 * because until then no shift is held and every booking that needs one is refused.
 */
#include "operations/cash_processor.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>

#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/sys_utils.h"
#include "operations/guid_text.h"
#include "operations/ui_services.h"

namespace tp {
namespace {

const char kAttention[] = "Внимание";
const char kShiftOpenCaption[] = "Открытие смены";
const char kShiftCloseCaption[] = "Закрытие смены";
// Subquery used in place of a shift id while no shift is open, so reads and bookings fall on the
// shift with the highest id.
const char kNewestShift[] = "(SELECT MAX([id]) FROM [shifts])";
// The bookings run their batch up to four times with this pause after each failure, so the waits
// add up to about two seconds in all, including one after the last failed attempt.
constexpr std::chrono::milliseconds kAttemptPause(500);
constexpr int kAttempts = 4;

// With no services installed the box only goes to the log. A Kind of exactly kMbIconError is
// logged as an error and any other Kind as a warning. The button pressed is discarded, so callers
// only inform.
void CashBox(const std::string& Text, const std::string& Caption, int Kind) {
  if (IUIServices* ui = UIServices()) {
    ui->Notify(Text, Caption, Kind);
  } else {
    TLog::GetInstance().Add("[" + Caption + "] " + Text, Kind == kMbIconError ? lmError : lmWarning);
  }
}

// Lets the main loop handle its events during the retry pauses; does nothing without installed
// services.
void CashPump() {
  if (IUIServices* ui = UIServices()) ui->Pump();
}

// Two decimals, "." as separator, a leading "-" for a negative amount.
std::string Amount2(Money Value) { return Value.ToString(2); }

// A missing member, or one that is not a JSON number, gives zero. A text such as "12.50" also
// reads as 0, because only numbers are taken.
Money JsonMoney(const nlohmann::json& Object, const char* Name) {
  auto it = Object.find(Name);
  if (it == Object.end() || !it->is_number()) return Money();
  return Money::FromDouble(it->get<double>());
}

// "dd.mm.yyyy hh:nn" of a date-time.
std::string ShortDateTime(TDateTime Value) {
  // Day from offset 8, month from 5, year from 0, then "hh:nn" from 11; the seconds are dropped.
  const std::string t = FormatSQLDateTime(Value);  // yyyy-mm-dd hh:nn:ss
  return t.substr(8, 2) + "." + t.substr(5, 2) + "." + t.substr(0, 4) + " " + t.substr(11, 5);
}

// Account codes go into statement texts: a quote or a control character
// makes the code unusable.
void CheckAccount(const std::string& Account) {
  // Bytes are read as unsigned, so UTF-8 letters (0x80 and above) pass. Only a quote or a byte
  // below 0x20 is refused, before any statement is built.
  for (unsigned char c : Account)
    if (c == '\'' || c < 0x20) throw std::invalid_argument("Недопустимый код счета [" + Account + "]");
}

}  // namespace

// Doubles each single quote and wraps the whole text in quotes: a'b becomes 'a''b'. Every text
// value spliced into the batches below goes through here.
std::string QuoteSQLText(const std::string& Value) {
  std::string out = "'";
  for (char c : Value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Opens its own connection to the cash database. The register information, when given, is copied
// and later written into each new shift's [kkm_info]; without it the member keeps its default.
TCashProcessor::TCashProcessor(int32_t CurrentUser, const nlohmann::json* KKMInfo)
    : FDB(std::make_unique<TSQLiteDB>(GlobalVars().CashDB)), FLog(TLog::GetInstance()), FCurrentUser(CurrentUser) {
  if (KKMInfo) FKKMInfo = *KKMInfo;
}

TCashProcessor::~TCashProcessor() = default;

// FNow, when set, replaces the clock; the 24-hour checks and the opening time read it.
TDateTime TCashProcessor::Now() const { return FNow ? FNow() : NowDateTime(); }

// FWait, when set, replaces the real sleep between retries.
void TCashProcessor::Wait(std::chrono::milliseconds Delay) {
  if (FWait)
    FWait(Delay);
  else
    std::this_thread::sleep_for(Delay);
}

// Back to "no shift": id -1, opening time 0, empty GUID. FCashInfo is left as it was.
void TCashProcessor::ClearShift() {
  FShiftID = -1;
  FShiftOpened = false;
  FShiftOpenTime = 0;
  FShiftGUID = platform::Guid{};
}

// Reads the references first; their outcome is not checked here. The open shift is the one with
// the latest [date_open]. No open row is a success with the shift cleared.
bool TCashProcessor::Init() {
  try {
    ReadReferences();
    if (!FDB->Select("SELECT * FROM shifts WHERE closed = 0 ORDER BY date_open DESC")) {
      FLog.Add("[TCashProcessor.Init] Загрузка последней открытой смены [" + FDB->LastError() + "]", lmError);
      return false;
    }
    TGQuery& q = FDB->Query();
    if (q.IsEmpty()) {
      ClearShift();
      return true;
    }
    const std::string guid_text = q.FieldByName("guid").AsString();
    platform::Guid guid;
    // A bad GUID throws before any member is set, so a failed Init leaves the previous shift state
    // as it was.
    if (!TryStringToGuid(guid_text, &guid)) throw std::runtime_error("'" + guid_text + "' is not a valid GUID value");
    const int32_t id = static_cast<int32_t>(q.FieldByName("id").AsInteger());
    const TDateTime opened = q.FieldByName("date_open").AsDateTime();
    FShiftID = id;
    FShiftGUID = guid;
    FShiftOpened = true;
    FShiftOpenTime = opened;
    // Cash info is read before OnShiftRead, so the handler sees this shift's amounts.
    ReadCashInfo();
    if (OnShiftRead) OnShiftRead();
    // CheckShiftDuration answers true only under 24 hours, so this notice appears only for a
    // younger shift. An older one gets the error box from CheckShiftDuration instead.
    if (CheckShiftDuration())
      CashBox("Смена открыта в прошлом сеансе.\r\nВремя открытия смены [" + ShortDateTime(FShiftOpenTime) + "]",
              kAttention, kMbOk | kMbIconInformation);
    return true;
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.Init] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

// Rows are keyed by their id as text (id 3 becomes "3"). The map is built apart and moved in at
// the end, so a failed select or a throwing row leaves Target as it was.
bool TCashProcessor::ReadReference(const std::string& Table, const std::string& ErrorText, nlohmann::json& Target,
                                   const std::function<nlohmann::json(TGQuery&)>& Row) {
  const std::string sql = "SELECT * FROM [" + Table + "] ORDER BY id";
  if (!FDB->Select(sql)) {
    FLog.Add("[TCashProcessor.ReadReferences] " + ErrorText + " [" + FDB->LastError() + "]", lmError);
    FLog.Add(sql, lmSQL);
    return false;
  }
  nlohmann::json fresh = nlohmann::json::object();
  TGQuery& q = FDB->Query();
  for (; !q.Eof(); q.Next()) fresh[std::to_string(q.FieldByName("id").AsInteger())] = Row(q);
  Target = std::move(fresh);
  return true;
}

bool TCashProcessor::ReadReferences() {
  try {
    auto id_name = [](TGQuery& q) {
      return nlohmann::json{{"id", q.FieldByName("id").AsInteger()}, {"name", q.FieldByName("name").AsString()}};
    };
    // The &= lets each table be read even after an earlier one failed, and the result is false if
    // any failed. A thrown exception still stops the tables after it.
    bool result = true;
    result &= ReadReference("cash_means", "Ошибка чтения справочника платежных средств", FMeans, [&](TGQuery& q) {
      nlohmann::json row = id_name(q);
      row["is_cash"] = q.FieldByName("is_cash").AsBoolean();
      return row;
    });
    result &= ReadReference("cash_operation_type", "Ошибка чтения справочника тпов операций", FOperTypes,
                            [&](TGQuery& q) {
                              nlohmann::json row = id_name(q);
                              row["is_dec"] = q.FieldByName("is_dec").AsBoolean();
                              return row;
                            });
    result &= ReadReference("encash_type", "Ошибка чтения справочника типов инкассаций", FEncashTypes,
                            [&](TGQuery& q) {
                              nlohmann::json row = id_name(q);
                              row["is_dec"] = q.FieldByName("is_dec").AsBoolean();
                              return row;
                            });
    result &= ReadReference("encash_send_to", "Ошибка чтения справочника получателя/источника инкассации",
                            FEncashSendsTo, [&](TGQuery& q) {
                              nlohmann::json row = id_name(q);
                              row["descr_outcom"] = q.FieldByName("descr_outcom").AsString();
                              row["descr_incom"] = q.FieldByName("descr_incom").AsString();
                              return row;
                            });
    return result;
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.ReadReferences] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TCashProcessor::ReadCashInfo() {
  try {
    // With no open shift the newest shift's rows are read.
    const std::string sql =
        "SELECT * FROM [shifts_amount] WHERE [shift_id] = " + (FShiftOpened ? ShiftIDStr() : std::string(kNewestShift));
    if (!FDB->Select(sql)) {
      FLog.Add("[TCashProcessor.ReadCashInfo] Ошибка чтения данных о деньгах по счетам [" + FDB->LastError() + "]",
               lmError);
      return false;
    }
    nlohmann::json fresh = nlohmann::json::object();
    TGQuery& q = FDB->Query();
    for (; !q.Eof(); q.Next()) {
      fresh[q.FieldByName("account").AsString()] = {
          {"amount", FShiftOpened ? q.FieldByName("amount").AsCurrency() : 0.0},
          {"cash_summ_start", q.FieldByName("cash_summ_start").AsCurrency()},
          {"cash_summ_end", q.FieldByName("cash_summ_end").AsCurrency()}};
    }
    FCashInfo = std::move(fresh);
    return true;
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.ReadCashInfo] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

// An account with no row, or a malformed entry, gives all zeros.
TCashInfo TCashProcessor::ExtractCashInfo(const std::string& Account) const {
  TCashInfo info;
  auto it = FCashInfo.find(Account);
  if (it == FCashInfo.end() || !it->is_object()) return info;
  info.Amount = JsonMoney(*it, "amount");
  info.StartCashSumm = JsonMoney(*it, "cash_summ_start");
  info.EndCashSumm = JsonMoney(*it, "cash_summ_end");
  return info;
}

TCashInfo TCashProcessor::GetAccountCashInfo(const std::string& Account) {
  ReadCashInfo();
  return ExtractCashInfo(Account);
}

TCashInfo TCashProcessor::TotalCashInfo() {
  TCashInfo total;
  // When the read fails the totals are zero, even though an older cache is still held.
  if (!ReadCashInfo()) return total;
  for (auto it = FCashInfo.begin(); it != FCashInfo.end(); ++it) {
    const TCashInfo one = ExtractCashInfo(it.key());
    total.Amount += one.Amount;
    total.StartCashSumm += one.StartCashSumm;
    total.EndCashSumm += one.EndCashSumm;
  }
  return total;
}

// Returns the member itself. The next read replaces it, and a failed read leaves the previous
// contents.
const nlohmann::json& TCashProcessor::AllCashInfo() {
  ReadCashInfo();
  return FCashInfo;
}

bool TCashProcessor::ShiftOverdue() const {
  if (!FShiftOpened) return false;
  // TDateTime counts days, so the difference times 86,400,000 gives milliseconds and the integer
  // division by 3,600,000 gives whole hours. For example, 1.0 day is 86,400,000 ms, which is 24
  // hours and so overdue. fabs makes a clock set back count too. This check shows no box.
  const long long ms = std::llround(std::fabs(Now() - FShiftOpenTime) * 86400000.0);
  return ms / 3600000 >= 24;
}

bool TCashProcessor::CheckShiftDuration() {
  // Does not look at FShiftOpened; ShiftIsCorrect calls it only for an open shift, and Init only
  // after reading one.
  const long long ms = std::llround(std::fabs(Now() - FShiftOpenTime) * 86400000.0);
  if (ms / 3600000 < 24) return true;
  CashBox("Смена превысила 24 часа.\r\nНеобходимо закрыть текущую смену", kAttention, kMbIconError);
  return false;
}

bool TCashProcessor::ShiftIsCorrect() {
  if (FShiftOpened) return CheckShiftDuration();
  CashBox("Смена закрыта.\r\nНеобходимо открыть смену", kAttention, kMbIconError);
  return false;
}

// False only when the select itself fails. An empty table gives true, with Found false and Id -1.
bool TCashProcessor::SelectNewestShift(int32_t* Id, bool* Found) {
  if (!FDB->Select("SELECT id FROM [shifts] ORDER BY id DESC LIMIT 1")) return false;
  TGQuery& q = FDB->Query();
  *Found = !q.IsEmpty();
  *Id = *Found ? static_cast<int32_t>(q.FieldByName("id").AsInteger()) : -1;
  return true;
}

bool TCashProcessor::OpenShift(int32_t KKMID, Money KKMCash, Money KKMAmount) {
  if (FShiftOpened) {
    CashBox("Смена в БД уже открыта", kShiftOpenCaption, kMbIconWarning);
    return false;
  }
  bool result = false;
  try {
    int32_t last_id = -1;
    bool found = false;
    // If the newest shift cannot be read, no write is tried, and the failure path below clears the
    // shift state.
    if (!SelectNewestShift(&last_id, &found)) {
      FLog.Add("[TCashProcessor.OpenShift] Загрузка последней смены [" + FDB->LastError() + "]", lmError);
    } else {
      // GUID and opening time are set before the write, so the failure path has to clear them.
      FShiftGUID = NewGUID();
      FShiftOpenTime = Now();
      // One batch: any shift still open is closed, the new row is inserted and the previous
      // shift's cash is carried over, all committed together.
      std::string sql =
          "BEGIN TRANSACTION;\r\nUPDATE [shifts] SET [closed] = 1, [date_close] = DateTime('now', 'localtime'), "
          "[close_user_id] = " +
          CurrentUserStr() + " WHERE [closed] = 0;\r\n";
      sql += "INSERT INTO [shifts] ([guid], [date_open], [closed], [fr_id], [amount_kkm], [cash_summ_start_kkm], "
             "[open_user_id], [sended], [kkm_info]) VALUES (" +
             QuoteSQLText(ShiftGUIDStr()) + ", " + QuoteSQLText(FormatSQLDateTime(FShiftOpenTime)) + ", 0, " +
             std::to_string(KKMID) + ", " + Amount2(KKMAmount) + ", " + Amount2(KKMCash) + ", " + CurrentUserStr() +
             ", 0, " + QuoteSQLText(JsonWrite(FKKMInfo, JsonOrder::Hash, false)) + ");\r\n";
      if (found) {
        // last_insert_rowid() is the [shifts] row inserted just before, so that insert must stay
        // immediately ahead of this one. Each account's non-zero end cash becomes both the start
        // and end cash of the new shift, with turnover 0.
        sql += "INSERT INTO [shifts_amount] ([shift_id], [account], [cash_summ_start], [cash_summ_end], [amount]) "
               "SELECT last_insert_rowid(), [account], [cash_summ_end], [cash_summ_end], 0 FROM [shifts_amount] "
               "WHERE [cash_summ_end] <> 0 AND [shift_id] = " +
               std::to_string(last_id) + ";\r\n";
      } else {
        FLog.Add("Начинаем инициализацию первой рабочей смены", lmInfo);
      }
      sql += "COMMIT TRANSACTION;";
      if (!FDB->ExecSQL(sql)) {
        FLog.Add("[TCashProcessor.OpenShift] Открытие смены [" + FDB->LastError() + "]", lmError);
        FLog.Add(sql, lmSQL);
      } else {
        int32_t id = -1;
        bool any = false;
        // The new id is taken as the highest id, so this relies on the inserted row having the
        // largest id.
        if (!SelectNewestShift(&id, &any) || !any) {
          FLog.Add("[TCashProcessor.OpenShift] Получение ID открытой смены [" + FDB->LastError() + "]", lmError);
          FLog.Add("SELECT id FROM [shifts] ORDER BY id DESC LIMIT 1", lmSQL);
        } else {
          FShiftID = id;
          result = true;
        }
      }
    }
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.OpenShift] [" + std::string(e.what()) + "]", lmError);
    result = false;
  }
  if (!result) {
    ClearShift();
    CashBox("Не удалось открыть смену в БД\r\nОбратитесь в службу поддержки", kShiftOpenCaption, kMbIconError);
  }
  // The shift counts as open only after both the write and the id read succeeded.
  FShiftOpened = result;
  return result;
}

bool TCashProcessor::CloseShift(Money KKMCash, Money KKMAmount) {
  if (!FShiftOpened) {
    CashBox("Смена в БД уже закрыта", kShiftCloseCaption, kMbIconWarning);
    return false;
  }
  bool result = false;
  try {
    // Closes every row with [closed] = 0, not only FShiftID's, and stores the register's cash and
    // amount.
    const std::string sql =
        "UPDATE [shifts] SET [closed] = 1, [date_close] = DateTime('now', 'localtime'), [close_user_id] = " +
        CurrentUserStr() + ", [cash_summ_end_kkm] = " + Amount2(KKMCash) + ", [amount_kkm] = " + Amount2(KKMAmount) +
        " WHERE [closed] = 0;";
    // The shift state is cleared only on success; after a failure the shift stays open in memory.
    if (FDB->ExecSQL(sql)) {
      ClearShift();
      result = true;
    } else {
      FLog.Add("[TCashProcessor.CloseShift] [" + FDB->LastError() + "]", lmError);
      FLog.Add(sql, lmSQL);
    }
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.CloseShift] [" + std::string(e.what()) + "]", lmError);
  }
  if (!result)
    CashBox("Не удалось закрыть смену в БД\r\nОбратитесь в службу поддержки", kShiftCloseCaption, kMbIconError);
  return result;
}

bool TCashProcessor::UpdateKKMCash(Money KKMCash, Money KKMAmount) {
  try {
    // Writes to the current shift's row. A failure here is neither logged nor shown.
    return FDB->ExecSQL("UPDATE [shifts] SET [cash_summ_end_kkm] = " + Amount2(KKMCash) +
                        ", [amount_kkm] = " + Amount2(KKMAmount) + " WHERE [id] = " + ShiftIDStr() + ";");
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.UpdateKKMCash] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TCashProcessor::SetLastEncashKKMCash(Money KKMCash) {
  try {
    // The row with the highest rowid is the newest booking of CashInOut, so this is meant to
    // follow it.
    const std::string sql = "UPDATE [encash] SET [cash_summ_end_kkm] = " + Amount2(KKMCash) +
                            " WHERE [rowid] = (SELECT MAX([rowid]) FROM [encash]);";
    if (FDB->ExecSQL(sql)) return true;
    FLog.Add("[TCashProcessor.SetLastEncashKKMCash] [" + FDB->LastError() + "]", lmError);
    FLog.Add(sql, lmSQL);
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.SetLastEncashKKMCash] [" + std::string(e.what()) + "]", lmError);
  }
  return false;
}

// Needs an open shift. An operation type marked [is_dec] negates the amount. Only a means marked
// [is_cash] changes the cash; any means changes the turnover.
bool TCashProcessor::RegisterOperation(const std::string& Account, Money Amount, int32_t Mean, int32_t OperType) {
  if (!FShiftOpened) {
    CashBox("Смена закрыта\r\nРегистрация операции в БД не возможна", "Регистрация", kMbIconError);
    return false;
  }
  bool result = false;
  try {
    CheckAccount(Account);
    // Each select: its text for the log, its outcome.
    auto select = [&](const std::string& sql, const TSQLParams& params) {
      if (FDB->Select(sql, params)) return true;
      FLog.Add("[TCashProcessor.RegisterOperation] [" + FDB->LastError() + "]", lmError);
      FLog.Add(sql, lmSQL);
      return false;
    };

    if (!select("SELECT rowid FROM [shifts_amount] WHERE [shift_id] = ? AND [account] = ?",
                {static_cast<std::int64_t>(FShiftID), Account}))
      return false;
    // The account's existing row decides between update and insert. It is looked up before the
    // transaction begins.
    const bool has_row = !FDB->Query().IsEmpty();
    const std::string rowid = has_row ? std::to_string(FDB->Query().Fields(0).AsInteger()) : std::string();

    if (!select("SELECT is_dec FROM [cash_operation_type] WHERE [id] = ?", {static_cast<std::int64_t>(OperType)}))
      return false;
    // An operation type or means missing from its table counts as not decreasing or not cash.
    const bool is_dec = !FDB->Query().IsEmpty() && FDB->Query().Fields(0).AsBoolean();

    if (!select("SELECT is_cash FROM [cash_means] WHERE [id] = ?", {static_cast<std::int64_t>(Mean)})) return false;
    const bool is_cash = !FDB->Query().IsEmpty() && FDB->Query().Fields(0).AsBoolean();

    // For example, 100.00 with a decreasing type and a cash means gives amount and cash "-100.00".
    // A card means gives the same amount but cash "0".
    const std::string amount = Amount2(is_dec ? -Amount : Amount);
    const std::string cash = is_cash ? amount : std::string("0");

    std::string sql =
        "BEGIN TRANSACTION;\r\nINSERT INTO [cash] ([shift_id], [date_cash], [amount], [account], [mean], "
        "[operation_type], [user_id], [sended]) VALUES (" +
        ShiftIDStr() + ", DateTime('now', 'localtime'), " + amount + ", " + QuoteSQLText(Account) + ", " +
        std::to_string(Mean) + ", " + std::to_string(OperType) + ", " + CurrentUserStr() + ", 0);\r\n";
    if (has_row) {
      sql += "UPDATE [shifts_amount] SET [cash_summ_end] = [cash_summ_end] + " + cash + ", [amount] = [amount] + " +
             amount + " WHERE [rowid] = " + rowid + ";\r\nCOMMIT TRANSACTION;";
    } else {
      sql += "INSERT INTO [shifts_amount] ([shift_id], [account], [cash_summ_start], [cash_summ_end], [amount]) "
             "VALUES (" +
             ShiftIDStr() + ", " + QuoteSQLText(Account) + ", 0, " + cash + ", " + amount +
             ");\r\nCOMMIT TRANSACTION;";
    }

    // The whole batch is run again each time. Pumping before and after the pause keeps the window
    // painted during the retries.
    for (int attempt = 0; attempt < kAttempts && !result; ++attempt) {
      result = FDB->ExecSQL(sql);
      if (result) break;
      FLog.Add("[TCashProcessor.RegisterOperation] [" + FDB->LastError() + "]", lmError);
      FLog.Add(sql, lmSQL);
      CashPump();
      Wait(kAttemptPause);
      CashPump();
    }
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.RegisterOperation] [" + std::string(e.what()) + "]", lmError);
    result = false;
  }
  if (!result)
    CashBox("Не удалось зарегистрировать операцию в БД\r\nОбратитесь в службу поддержки", "Регистрация операции",
            kMbIconError);
  return result;
}

// The same booking on a given connection and schema, with bound parameters. A negative ShiftID
// means the current shift, which then has to be open. There are no retries and no failure box.
bool TCashProcessor::RegisterOperationIn(TSQLiteDB& DB, const std::string& Schema, const std::string& Account,
                                         Money Amount, int32_t Mean, int32_t OperType, int32_t ShiftID) {
  if (ShiftID < 0) {
    if (!FShiftOpened) {
      CashBox("Смена закрыта\r\nРегистрация операции в БД не возможна", "Регистрация", kMbIconError);
      return false;
    }
    ShiftID = FShiftID;
  }
  // Every table below is prefixed with the quoted schema, so the attached file must hold all four
  // tables.
  const std::string s = QuoteSQLIdent(Schema) + ".";
  try {
    CheckAccount(Account);
    TGConnection& c = DB.Connect();
    auto select = [&](const std::string& sql, const TSQLParams& params) {
      if (DB.Select(sql, params)) return true;
      FLog.Add("[TCashProcessor.RegisterOperation] [" + DB.LastError() + "]", lmError);
      FLog.Add(sql, lmSQL);
      return false;
    };
    const auto shift = static_cast<std::int64_t>(ShiftID);
    if (!select("SELECT rowid FROM " + s + "[shifts_amount] WHERE [shift_id] = ? AND [account] = ?", {shift, Account}))
      return false;
    const bool has_row = !DB.Query().IsEmpty();
    const std::int64_t rowid = has_row ? DB.Query().Fields(0).AsInteger() : 0;
    if (!select("SELECT is_dec FROM " + s + "[cash_operation_type] WHERE [id] = ?", {std::int64_t{OperType}}))
      return false;
    const bool is_dec = !DB.Query().IsEmpty() && DB.Query().Fields(0).AsBoolean();
    if (!select("SELECT is_cash FROM " + s + "[cash_means] WHERE [id] = ?", {std::int64_t{Mean}})) return false;
    const bool is_cash = !DB.Query().IsEmpty() && DB.Query().Fields(0).AsBoolean();

    const std::string amount = Amount2(is_dec ? -Amount : Amount);
    const std::string cash = is_cash ? amount : std::string("0");
    // Amounts are bound as their two-decimal text and cast to REAL in SQL. No BEGIN or COMMIT is
    // issued here, so the insert and the following write are separate statements unless the
    // caller's transaction holds them together.
    bool ok = c.ExecSQL("INSERT INTO " + s +
                            "[cash] ([shift_id], [date_cash], [amount], [account], [mean], [operation_type], "
                            "[user_id], [sended]) VALUES (?, DateTime('now', 'localtime'), CAST(? AS REAL), ?, ?, ?, ?, 0);",
                        {shift, amount, Account, std::int64_t{Mean}, std::int64_t{OperType},
                         std::int64_t{FCurrentUser}});
    if (ok && has_row)
      ok = c.ExecSQL("UPDATE " + s +
                         "[shifts_amount] SET [cash_summ_end] = [cash_summ_end] + CAST(? AS REAL), "
                         "[amount] = [amount] + CAST(? AS REAL) WHERE [rowid] = ?;",
                     {cash, amount, rowid});
    else if (ok)
      ok = c.ExecSQL("INSERT INTO " + s +
                         "[shifts_amount] ([shift_id], [account], [cash_summ_start], [cash_summ_end], [amount]) "
                         "VALUES (?, ?, 0, CAST(? AS REAL), CAST(? AS REAL));",
                     {shift, Account, cash, amount});
    if (!ok) FLog.Add("[TCashProcessor.RegisterOperation] [" + DB.LastError() + "]", lmError);
    return ok;
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.RegisterOperation] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TCashProcessor::CashInOut(const std::string& Account, Money Amount, int32_t EnType, int32_t SendTo) {
  try {
    CheckAccount(Account);
    ReadCashInfo();
    const TCashInfo info = ExtractCashInfo(Account);

    bool decreasing = true;
    // An encashment type missing from the reference counts as decreasing.
    auto type = FEncashTypes.find(std::to_string(EnType));
    if (type != FEncashTypes.end()) decreasing = JsonGetBool(*type, "is_dec");
    const std::string caption = decreasing ? "Инкассация" : "Внесение";
    const std::string word = decreasing ? "инкассации" : "внесении";

    // Outside a shift the movement goes to the newest shift; with none at all
    // there is nothing to book it under.
    if (!FShiftOpened) {
      int32_t newest = -1;
      bool found = false;
      // Only a successful lookup that finds no shift at all stops the booking here; a failed
      // lookup goes on.
      if (SelectNewestShift(&newest, &found) && !found) {
        FLog.Add("[TCashProcessor.CashInOut] В БД нет ни одной смены, операция при " + word + " не выполнена",
                 lmError);
        CashBox("Смена закрыта.\r\nНеобходимо открыть смену", caption, kMbIconError);
        return false;
      }
    }

    Money new_cash;
    if (decreasing) {
      // Taking out more than the account's end cash is refused, while exactly all of it is
      // allowed: an end cash of 500.00 and a withdrawal of 200.00 leave 300.00 and store the
      // amount "-200.00".
      if (Amount > info.EndCashSumm) {
        CashBox("Сумма инкассации по счету [" + Account +
                    "] больше наличности в кассе\r\nТекущая наличность по счету [" + Account + "] - [" +
                    Amount2(info.EndCashSumm) + " руб]",
                "Инкассация", kMbIconError);
        return false;
      }
      new_cash = info.EndCashSumm - Amount;
    } else {
      new_cash = info.EndCashSumm + Amount;
    }
    const std::string amount = Amount2(decreasing ? -Amount : Amount);
    const std::string shift = FShiftOpened ? ShiftIDStr() : std::string(kNewestShift);

    const std::string kkm_sql = "select cash_summ_end_kkm from [shifts] where [id] = " + shift;
    if (!FDB->Select(kkm_sql)) {
      FLog.Add("[TCashProcessor.CashInOut] Ошибка чтения из БД при " + word + " [" + FDB->LastError() + "]", lmError);
      FLog.Add(kkm_sql, lmSQL);
      CashBox("Произошла ошибка при чтения из БД информации о " + word + "\r\nОбратитесь в службу поддержки", caption,
              kMbIconError);
      Wait(kAttemptPause);
      return false;
    }
    // The register's end cash stored with the shift is copied into the new [encash] row.
    const Money kkm_cash = Money::FromDouble(FDB->Query().Fields(0).AsCurrency());

    // The account's turnover is taken from its stored row, so a cash
    // operation outside a shift leaves the newest shift's turnover as it is.
    const std::string account = QuoteSQLText(Account);
    // The end cash is written as the new total computed from the earlier read, not added in SQL.
    // The start cash comes from that read too, and the turnover is kept from the stored row (0
    // when there is none).
    const std::string sql =
        "BEGIN TRANSACTION;\r\nINSERT INTO [encash] ([shift_id], [amount], [date_encash], [account], [encash_type], "
        "[user_id], [encash_send_to], [cash_summ_end], [cash_summ_end_kkm]) VALUES (" +
        shift + ", " + amount + ", DateTime('now', 'localtime'), " + account + ", " + std::to_string(EnType) + ", " +
        CurrentUserStr() + ", " + std::to_string(SendTo) + ", " + Amount2(new_cash) + ", " + Amount2(kkm_cash) +
        ");\r\n" +
        "REPLACE INTO [shifts_amount] ([shift_id], [account], [cash_summ_start], [cash_summ_end], [amount]) VALUES (" +
        shift + ", " + account + ", " + Amount2(info.StartCashSumm) + ", " + Amount2(new_cash) +
        ", COALESCE((SELECT [amount] FROM [shifts_amount] WHERE [shift_id] = " + shift + " AND [account] = " +
        account + "), 0));\r\nCOMMIT TRANSACTION;";

    bool result = false;
    // Unlike RegisterOperation, a box is shown after each failed attempt (up to four), and each
    // failure is followed by a pause, the last one included.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      result = FDB->ExecSQL(sql);
      if (result) break;
      FLog.Add("[TCashProcessor.CashInOut] Ошибка записи в БД при " + word + " [" + FDB->LastError() + "]", lmError);
      FLog.Add(sql, lmSQL);
      CashBox("Произошла ошибка при записи в БД информации о " + word + "\r\nОбратитесь в службу поддержки", caption,
              kMbIconError);
      Wait(kAttemptPause);
    }
    return result;
  } catch (const std::exception& e) {
    FLog.Add("[TCashProcessor.CashInOut] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

}  // namespace tp
