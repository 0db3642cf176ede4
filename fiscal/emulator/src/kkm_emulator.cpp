/*
 * Keeps the emulated register's memory in an SQLite file with five tables, created when missing.
 * RegisterOperation collects a receipt's lines in memory as INSERT statements. CloseReceipt writes
 * them in one transaction with the shift's totals, the next document number, a documents row and
 * the grand total; cash movements and other numbered documents are written the same way. The last
 * document number and the latest shift's id, open time and state are cached, loaded at
 * construction and updated after each write. CheckShift applies the 24-hour rule before a receipt
 * or a movement.
 */
#include "emulator/kkm_emulator.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "fiscal/fiscal_dll_interface.h"
#include "foundation/json_writer.h"
#include "foundation/sqlite_db.h"

namespace tp {
namespace {

const char kCRLF[] = "\r\n";
const char kDBErrorMsg[] = "Ошибка работы с БД в эмуляторе ФР";
const char kShiftOver24Msg[] = "Смена превысила 24 часа";
const char kShiftClosedMsg[] = "Смена закрыта. Нужно открыть смену.";
const char kNoCashMsg[] = "Не достаточно наличности в ККМ";
constexpr int32_t kNoCashCode = 99;

// The largest amount a statement is given: what the currency type holds.
constexpr double kMaxAmount = 900000000000000.0;

// A table name, tested with TableExist, and the statements run when that table is missing.
struct TableText {
  const char* name;
  const char* sql;
};

// One entry may hold several statements, a table and its index, run together by one ExecSQL.
// Tables that already exist are left as they are.
const TableText kTables[] = {
    {"registration",
     "CREATE TABLE [registration] ([shift_id] INTEGER NOT NULL, [type] INTEGER NOT NULL, [mean] INTEGER NOT NULL, "
     "[department] INTEGER NOT NULL DEFAULT 1, [amount] DECIMAL(18, 2) NOT NULL, [quantity] DECIMAL(18, 3) NOT NULL, "
     "[price] DECIMAL(18, 2) NOT NULL, [time] TIMESTAMP NOT NULL);"
     "CREATE INDEX [idx_register] ON [registration] ([shift_id], [type], [mean], [department]);"},
    {"shift",
     "CREATE TABLE [shift] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
     "[date_open] TIMESTAMP NOT NULL DEFAULT (now()), [date_close] TIMESTAMP, [amount] DECIMAL(18, 2), "
     "[cash_start] DECIMAL(18, 2) NOT NULL DEFAULT 0, [cash_end] DECIMAL(18, 2) NOT NULL DEFAULT 0);"},
    {"cash",
     "CREATE TABLE [cash] ([shift_id] INTEGER NOT NULL, [type] INTEGER NOT NULL DEFAULT 1, "
     "[amount] DECIMAL(18, 2) NOT NULL);"
     "CREATE INDEX [idx_cash] ON [cash] ([shift_id], [type]);"},
    {"settings",
     "CREATE TABLE [settings] ([name] VARCHAR(50) NOT NULL, [value] VARCHAR(255), PRIMARY KEY ([name]));"},
    // One row per numbered document: kind 1 fiscal receipt (with its
    // operation type and total), 2 cash in, 3 cash out, 0 any other.
    {"documents",
     "CREATE TABLE [documents] ([number] INTEGER NOT NULL PRIMARY KEY, [shift_id] INTEGER NOT NULL, "
     "[kind] INTEGER NOT NULL DEFAULT 0, [operation] INTEGER NOT NULL DEFAULT 0, "
     "[amount] DECIMAL(18, 2) NOT NULL DEFAULT 0, [time] TIMESTAMP NOT NULL);"},
};

// The grand total is kept as text in the settings table, like last_doc.
const char kSelectTotal[] = "SELECT [value] FROM [settings] WHERE [name] = 'total_amount'";

std::string Int(int64_t v) { return std::to_string(v); }

// REPLACE on the settings key creates the row the first time and overwrites it afterwards.
std::string LastDocText(int32_t doc) {
  return "REPLACE INTO [settings] ([name], [value]) VALUES ('last_doc', " + Int(doc) + ");";
}

// Keyed by number, so a number taken again after a failed write overwrites its row. The amount
// must already be SQL text, such as "12.50".
std::string DocumentText(int32_t doc, int32_t shift, int kind, int32_t operation, const std::string& amount) {
  return "REPLACE INTO [documents] ([number], [shift_id], [kind], [operation], [amount], [time]) VALUES (" + Int(doc) +
         ", " + Int(shift) + ", " + Int(kind) + ", " + Int(operation) + ", " + amount +
         ", DateTime('now', 'localtime'));";
}

// "dd.mm.yyyy hh:nn:ss".
std::string ReportDateText(TDateTime v) {
  int y, m, d, h, n, s;
  DecodeFiscalDateTime(v, &y, &m, &d, &h, &n, &s);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", d, m, y, h, n, s);
  return buf;
}

// A non-negative, finite amount the currency type can hold.
bool ValidAmount(double v) { return std::isfinite(v) && v >= 0 && v <= kMaxAmount; }

}  // namespace

// The milliseconds come from the same instant as the seconds, so the value stays inside the second
// that localtime_r decoded.
TDateTime LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return EncodeFiscalDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<int>(ms));
}

// to_chars writes "." whatever the C locale, as the SQL statements need; FixedText(2.5, 2) gives
// "2.50".
std::string FixedText(double Value, int Decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed, Decimals);
  return std::string(buf, r.ptr);
}

// Four decimals always give a point, so stripping zeros stops there: "1234.5000" becomes "1234.5",
// "10.0000" becomes "10", and "-0.0000" becomes "0".
std::string CurrencyText(Money Value) {
  std::string s = Value.ToString(4);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// Tables are checked before the last document and shift are read, since both queries need them.
// Failures here are only logged: the number becomes -1 when its query fails, and the shift is then
// taken as closed with id -1.
TKKMEmulator::TKKMEmulator(const std::string& DBFile, TNowFunc Now)
    : FLog(TLog::GetInstance()), FDBFRPath(DBFile), FNow(Now ? std::move(Now) : TNowFunc(&LocalNow)) {
  FDB = std::make_unique<TSQLiteDB>(FDBFRPath, std::string(), true);
  CheckDB();
  LoadLastDoc();
  LoadLastShift();
}

TKKMEmulator::~TKKMEmulator() = default;

// Without a handler, messages are dropped.
void TKKMEmulator::DoKKMError(const std::string& Msg, int32_t Code) {
  if (FKKMErrMsg) FKKMErrMsg(Msg, Code);
}

// Reconnects when the connection has dropped; an exception becomes false and a log line.
bool TKKMEmulator::ConnectDB() {
  try {
    if (!FDB->Connect().Connected()) FDB->Connect().Connect();
    return FDB->Connect().Connected();
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.ConnectDB] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

// Stops at the first table that cannot be created. running holds the statement in flight so the
// log shows the one that failed.
bool TKKMEmulator::CheckDB() {
  if (!ConnectDB()) return false;
  const char* running = "";
  try {
    for (const auto& t : kTables) {
      if (FDB->TableExist(t.name)) continue;
      running = t.sql;
      if (!FDB->ExecSQL(t.sql)) return false;
    }
    return true;
  } catch (const std::exception& e) {
    FLog.Add("[CheckDB] [" + std::string(e.what()) + "]", lmError);
    FLog.Add(running, lmSQL);
    return false;
  }
}

// -1 when the database does not answer or throws. 0 when the value is null or not wholly a number,
// so "12" gives 12 and "12a" gives 0. The result is cached in FLastDoc either way.
int32_t TKKMEmulator::LoadLastDoc() {
  int32_t doc = -1;
  if (ConnectDB()) {
    try {
      if (FDB->Select("SELECT [value] FROM [settings] WHERE [name] = 'last_doc';")) {
        auto& f = FDB->Query().FieldByName("value");
        doc = 0;
        if (!f.IsNull()) {
          const std::string text = f.AsString();
          int v = 0;
          const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
          if (r.ec == std::errc() && r.ptr == text.data() + text.size()) doc = v;
        }
      }
    } catch (const std::exception& e) {
      FLog.Add("[TKKMEmulator.LoadLastDoc] [" + std::string(e.what()) + "]", lmError);
      doc = -1;
    }
  }
  FLastDoc = doc;
  return doc;
}

// Stricter than LoadLastDoc: text that is not wholly a number, or a negative one, gives -1 and
// leaves FLastDoc as it was. A missing or null value counts as 0 and is cached.
int32_t TKKMEmulator::AskLastDoc() {
  try {
    if (!ConnectDB() || !FDB->Select("SELECT [value] FROM [settings] WHERE [name] = 'last_doc';")) return -1;
    auto& q = FDB->Query();
    int32_t doc = 0;
    if (!q.IsEmpty() && !q.FieldByName("value").IsNull()) {
      const std::string text = q.FieldByName("value").AsString();
      int v = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0) return -1;
      doc = v;
    }
    FLastDoc = doc;
    return doc;
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.AskLastDoc] [" + std::string(e.what()) + "]", lmError);
    return -1;
  }
}

// The latest shift by id is open while its date_close is null. A failing query or an exception
// leaves no shift: id -1, closed, open time 0.
void TKKMEmulator::LoadLastShift() {
  if (!ConnectDB()) return;
  try {
    if (FDB->Select("SELECT [id], [date_open], [date_close] FROM [shift] ORDER BY [id] DESC LIMIT 1;")) {
      auto& q = FDB->Query();
      FShiftOpenTime = q.FieldByName("date_open").AsDateTime();
      FShiftIsOpen = q.FieldByName("date_close").IsNull();
      FLastShift = static_cast<int32_t>(q.FieldByName("id").AsInteger());
      return;
    }
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.LoadLastShift] [" + std::string(e.what()) + "]", lmError);
  }
  FShiftOpenTime = 0;
  FShiftIsOpen = false;
  FLastShift = -1;
}

// The latest shift is returned while it is open. Otherwise a new row is inserted; after an earlier
// shift it copies that shift's cash_end into both cash_start and cash_end, so the drawer carries
// over, and the first shift starts at 0. The new row is read back for its id and its open time as
// the database set it. Any failure raises message code 0 and returns -1.
int32_t TKKMEmulator::OpenShiftDB() {
  if (!ConnectDB()) return -1;
  try {
    if (FDB->Select("SELECT * FROM [shift] ORDER BY [id] DESC LIMIT 1;")) {
      auto& q = FDB->Query();
      const bool have_row = !q.IsEmpty();
      if (have_row && q.FieldByName("date_close").IsNull()) return static_cast<int32_t>(q.FieldByName("id").AsInteger());
      const std::string insert =
          have_row ? std::string("INSERT INTO [shift] ([date_open], [amount], [cash_start], [cash_end])") + kCRLF +
                         "SELECT DateTime('now', 'localtime'), 0, [cash_end], [cash_end] FROM [shift] ORDER BY [id] "
                         "DESC LIMIT 1;"
                   : "INSERT INTO [shift] ([date_open], [amount], [cash_start], [cash_end]) VALUES (DateTime('now', "
                     "'localtime'), 0, 0, 0);";
      if (FDB->ExecSQL(insert) && FDB->Select("SELECT [id], [date_open] FROM [shift] ORDER BY [id] DESC LIMIT 1;") &&
          !FDB->Query().IsEmpty()) {
        FShiftOpenTime = FDB->Query().FieldByName("date_open").AsDateTime();
        FLastShift = static_cast<int32_t>(FDB->Query().FieldByName("id").AsInteger());
        FShiftIsOpen = true;
        return FLastShift;
      }
    }
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.OpenShiftDB] [" + std::string(e.what()) + "]", lmError);
  }
  DoKKMError(kDBErrorMsg, 0);
  return -1;
}

// The age comes from the injected clock: TDateTime counts days, so times 86400000 gives
// milliseconds, and fabs makes a clock set back count too. Only whole hours count: 23 h 59 min
// passes, exactly 24 h does not. Closing an outdated shift clears FShiftIsOpen, so the next branch
// opens a new one. When closing fails, no shift is opened and the result is false.
bool TKKMEmulator::CheckShift() {
  if (FShiftIsOpen) {
    const long long ms = std::llround(std::fabs(FNow() - FShiftOpenTime) * 86400000.0);
    if (ms / 3600000 < 24) return true;
    DoKKMError(kShiftOver24Msg, -1);
    if (!CloseShift()) return false;
  }
  if (!FShiftIsOpen) {
    const int32_t id = OpenShiftDB();
    if (id < 0) DoKKMError(kShiftClosedMsg, -9999);
    return id >= 0;
  }
  return true;
}

// Closes FLastShift by id without checking that it is open. The cached state changes and old
// shifts are pruned only when the update succeeds.
bool TKKMEmulator::CloseShift() {
  const bool ok =
      FDB->ExecSQL("UPDATE [shift] SET [date_close] = DateTime('now', 'localtime') WHERE [id] = " + Int(FLastShift));
  if (ok) {
    FShiftIsOpen = false;
    FShiftOpenTime = 0;
    DeleteOldShifts();
  }
  return ok;
}

// Ids are read newest first and the first 199 are skipped, so the newest 199 shifts are kept. With
// 250 shifts the 51 oldest go, with their cash, registration and documents rows, in one script
// that ends with VACUUM. Errors are only logged.
void TKKMEmulator::DeleteOldShifts() {
  try {
    if (!FDB->Select("SELECT id FROM shift ORDER BY id DESC")) return;
    auto& q = FDB->Query();
    std::string list;
    for (int row = 0; !q.Eof(); ++row, q.Next()) {
      if (row < 199) continue;
      if (!list.empty()) list += ",";
      list += Int(q.FieldByName("id").AsInteger());
    }
    if (list.empty()) return;
    FDB->ExecSQL("DELETE FROM cash WHERE shift_id IN (" + list + ");" + kCRLF +
                 "DELETE FROM registration WHERE shift_id IN (" + list + ");" + kCRLF +
                 "DELETE FROM documents WHERE shift_id IN (" + list + ");" + kCRLF +
                 "DELETE FROM shift WHERE id IN (" + list + ");" + kCRLF + "VACUUM;");
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.DeleteOldShifts] [" + std::string(e.what()) + "]", lmError);
  }
}

// Unsaved lines are dropped first, so a receipt never inherits another's lines, even when the
// shift check fails. Type and mean are set only once a shift is had.
bool TKKMEmulator::OpenReceipt(int32_t ReceiptMean, int32_t ReceiptType) {
  CancelReceipt();
  if (!CheckShift()) return false;
  FReceiptType = ReceiptType;
  FReceiptMean = ReceiptMean;
  return true;
}

bool TKKMEmulator::RegisterOperation(int32_t RegType, int32_t Mean, int32_t Department, double Price,
                                     double Quantity) {
  if (!ValidAmount(Price) || !ValidAmount(Quantity)) {
    FLog.Add("[TKKMEmulator.RegisterOperation] [price " + FixedText(Price, 2) + " or quantity " +
                 FixedText(Quantity, 3) + " is not an amount]",
             lmError);
    return false;
  }
  // Price is kept to 2 decimals and quantity to 3. The line amount is the rounded product of the
  // rounded values, so the stored row's amount matches its quantity and price; price 12.50 and
  // quantity 2 give 25.00.
  const double p = TAbstartctFiscal::RoundTo2(Price);
  const double q = TAbstartctFiscal::RoundTo3(Quantity);
  const double a = TAbstartctFiscal::RoundTo2(q * p);
  bool ok = false;
  const Money amount = Money::FromDouble(a, &ok);
  // The product is checked too: two valid values can still multiply beyond the currency type.
  if (!ok || a > kMaxAmount) {
    FLog.Add("[TKKMEmulator.RegisterOperation] [line amount " + FixedText(a, 2) + " is out of range]", lmError);
    return false;
  }
  // Sums are changed on copies, so an overflow in += leaves the receipt as it was. Any type other
  // than 1 to 4 changes neither sum, but its line is still stored.
  Money summ = FReceiptSumm, cash = FReceiptCash;
  try {
    if (RegType == 1 || RegType == 4) {
      summ += amount;
      if (Mean == 1) cash += amount;
    } else if (RegType == 2 || RegType == 3) {
      summ -= amount;
      if (Mean == 1) cash -= amount;
    }
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.RegisterOperation] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
  FReceiptSumm = summ;
  FReceiptCash = cash;
  // The statement takes FLastShift now and runs only at CloseReceipt; FixedText writes the values
  // with ".".
  FReceiptRegistrations.push_back(
      "INSERT INTO [registration] ([shift_id], [type], [mean], [department], [amount], [quantity], [price], [time]) "
      "VALUES (" +
      Int(FLastShift) + ", " + Int(RegType) + ", " + Int(Mean) + ", " + Int(Department) + ", " + FixedText(a, 2) +
      ", " + FixedText(q, 3) + ", " + FixedText(p, 2) + ", DateTime('now', 'localtime'));");
  return true;
}

bool TKKMEmulator::CancelReceipt() {
  FReceiptRegistrations.clear();
  FReceiptSumm = Money();
  FReceiptCash = Money();
  return true;
}

// ok is false when the query fails. A null value reads as zero, so the first receipt starts the
// total from 0. Text that does not parse, or holds a comma, gives kUnreadableTotal, which
// CloseReceipt leaves unchanged.
Money TKKMEmulator::ReadTotalAmount(bool* ok) {
  *ok = FDB->Select(kSelectTotal);
  if (!*ok) return Money();
  auto& f = FDB->Query().FieldByName("value");
  if (f.IsNull()) return Money();
  const std::string text = f.AsString();
  bool parsed = false;
  const Money v = Money::Parse(text, &parsed);
  if (!parsed || text.find(',') != std::string::npos) return kUnreadableTotal;
  return v;
}

// The amount argument is not used: what is stored comes from the registered lines.
bool TKKMEmulator::CloseReceipt(Money /*Summ*/) {
  // A receipt with no lines is not written and takes no number.
  if (FReceiptRegistrations.empty()) {
    CancelReceipt();
    return true;
  }
  bool result = false;
  try {
    // The grand total moves in the receipt's own transaction, so no receipt
    // is ever kept without it; a total that does not read is left alone.
    bool total_ok = false;
    const Money total = ReadTotalAmount(&total_ok);
    // The number is taken before the script is built because LastDocText and DocumentText embed
    // it. It is given back when the script fails, so the next document reuses it.
    ++FLastDoc;
    std::string script = "BEGIN TRANSACTION;";
    for (const auto& line : FReceiptRegistrations) script += line + kCRLF;
    // The parentheses keep a negative sum valid SQL: a return of 30 gives "+ (-30.00)". The
    // shift's amount and cash_end move by the signed sums, while the documents row keeps the total
    // without sign.
    script += std::string(kCRLF) + "UPDATE [shift] SET [amount] = [amount] + (" + FReceiptSumm.ToString(2) + "), " +
              "[cash_end] = [cash_end] + (" + FReceiptCash.ToString(2) + ") " + "WHERE [id] = " + Int(FLastShift) +
              "; " + LastDocText(FLastDoc) +
              DocumentText(FLastDoc, FLastShift, 1, FReceiptType, (FReceiptSumm < Money() ? -FReceiptSumm : FReceiptSumm).ToString(2));
    // The total written is the stored one plus the signed receipt sum: a stored 1000 and a sale of
    // 100 give "1100".
    if (total_ok && total != kUnreadableTotal)
      script += "REPLACE INTO [settings] ([name], [value]) VALUES ('total_amount', " +
                CurrencyText(total + FReceiptSumm) + ");";
    script += "COMMIT TRANSACTION;";
    // A failed script leaves no transaction open (the database object rolls it back).
    if (!FDB->ExecSQL(script)) {
      --FLastDoc;
    } else {
      result = true;
    }
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.CloseReceipt] [" + std::string(e.what()) + "]", lmError);
  }
  // The receipt is cleared whether or not it was stored.
  CancelReceipt();
  return result;
}

// The drawer is rounded to whole kopecks in SQL so the pay-out check compares integers. No shift,
// or a null value, gives 0.
int64_t TKKMEmulator::DrawerKopecks(bool* ok) {
  *ok = FDB->Select("SELECT round(IFNULL([cash_end]*100, 0)) FROM [shift] ORDER BY [id] DESC LIMIT 1;");
  if (!*ok || FDB->Query().IsEmpty()) return 0;
  return FDB->Query().Fields(0).AsLargeInt();
}

// Type 1 puts cash in and type 2 takes it out. The amount is checked before any number is taken.
bool TKKMEmulator::CashMove(double Summ, int type, const char* name) {
  if (!ValidAmount(Summ)) {
    FLog.Add(std::string("[TKKMEmulator.") + name + "] [" + FixedText(Summ, 2) + " is not an amount]", lmError);
    return false;
  }
  const double rounded = TAbstartctFiscal::RoundTo2(Summ);
  if (type == 2) {
    // A new shift starts with the cash the latest one holds, so the latest
    // shift's drawer is what can be paid out, whether it is open or not.
    bool ok = false;
    const int64_t drawer = DrawerKopecks(&ok);
    if (!ok) {
      DoKKMError(kDBErrorMsg, 0);
      return false;
    }
    // A drawer of 500.00 is 50000 kopecks: 500.00 can be paid out, while 500.01 (50001) is refused
    // with message 99.
    if (std::llround(rounded * 100) > drawer) {
      FLog.Add(std::string("[TKKMEmulator.") + name + "] [" + FixedText(rounded, 2) + " > " +
                   Money::FromKopecks(drawer).ToString(2) + "]",
               lmWarning);
      DoKKMError(kNoCashMsg, kNoCashCode);
      return false;
    }
  }
  // A movement belongs to an open shift, as a receipt does: a closed or
  // outdated shift is never changed.
  if (!CheckShift()) return false;
  // The number is not given back when the write below fails.
  ++FLastDoc;
  const std::string s = FixedText(rounded, 2);
  // One transaction, so a retried text never stores a movement twice.
  return FDB->ExecSQL("BEGIN TRANSACTION;INSERT INTO [cash] ([shift_id], [type], [amount]) VALUES (" +
                      Int(FLastShift) + ", " + Int(type) + ", " + s + "); " + "UPDATE [shift] SET [cash_end] = [cash_end] " +
                      (type == 1 ? "+ " : "- ") + s + " WHERE [id] = " + Int(FLastShift) + "; " +
                      LastDocText(FLastDoc) + DocumentText(FLastDoc, FLastShift, type == 1 ? 2 : 3, 0, s) +
                      "COMMIT TRANSACTION;");
}

bool TKKMEmulator::CashIn(double Summ) { return CashMove(Summ, 1, "CashIn"); }

bool TKKMEmulator::CashOut(double Summ) { return CashMove(Summ, 2, "CashOut"); }

// A numbered document of kind 0 with amount 0 in the current shift. The number stays taken
// whatever the write returns.
void TKKMEmulator::IncLastReceipt() {
  ++FLastDoc;
  FDB->ExecSQL("BEGIN TRANSACTION;" + LastDocText(FLastDoc) + DocumentText(FLastDoc, FLastShift, 0, 0, "0") +
               "COMMIT TRANSACTION;");
}

// The settings' last_doc is joined to its documents row by number. The amount comes as rounded
// kopecks, so no float error reaches the answer.
std::optional<nlohmann::json> TKKMEmulator::LastDocData() {
  nlohmann::json r = nlohmann::json::object();
  try {
    if (!ConnectDB() ||
        !FDB->Select("SELECT CAST([s].[value] AS INTEGER) AS [number], [d].[kind], [d].[operation], "
                     "round([d].[amount] * 100) AS [kopecks] FROM [settings] AS [s] LEFT JOIN [documents] AS [d] "
                     "ON [d].[number] = CAST([s].[value] AS INTEGER) WHERE [s].[name] = 'last_doc';"))
      return std::nullopt;
    auto& q = FDB->Query();
    // No document yet: number 0, as the register's number reads.
    if (q.IsEmpty()) return nlohmann::json{{"doc_number", 0}};
    r["doc_number"] = q.FieldByName("number").AsInteger();
    // A document written before the register kept its documents tells no more.
    if (q.FieldByName("kind").IsNull()) return r;
    const bool receipt = q.FieldByName("kind").AsInteger() == 1;
    // A receipt's amount is stored without sign, so a return reads as a positive amount.
    r["fd_receipt_amount"] = receipt ? Money::FromKopecks(q.FieldByName("kopecks").AsLargeInt()).ToDouble() : 0.0;
    r["fd_receipt_operation"] = receipt ? q.FieldByName("operation").AsInteger() : 0;
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.LastDocData] [" + std::string(e.what()) + "]", lmError);
    return std::nullopt;
  }
  return r;
}

// Works on the latest shift, open or closed. A closed shift reports no takings (total_shift_amount
// 0) but keeps its drawer and movements. Any failure answers all zeros.
nlohmann::json TKKMEmulator::GetSmallXReport() {
  nlohmann::json r = {{"cash_in_kkm", 0}, {"total_shift_amount", 0}, {"cash_incom", 0}, {"cash_outcom", 0}};
  try {
    if (!FDB->Select(
            "SELECT round(IFNULL([s].[amount]*100, 0)) AS [total_shift_amount], round(IFNULL([s].[cash_end]*100, 0)) "
            "AS [cash_in_kkm], (SELECT round(IFNULL(SUM([amount]*100), 0)) FROM [cash] WHERE [shift_id] = [s].[id] "
            "AND [type] = 1) AS [cash_incom], (SELECT round(IFNULL(SUM([amount]*100), 0)) FROM [cash] WHERE "
            "[shift_id] = [s].[id] AND [type] = 2) AS [cash_outcom], [date_close] FROM [shift] AS [s] ORDER BY [id] "
            "DESC LIMIT 1;"))
      return r;
    auto& q = FDB->Query();
    if (q.IsEmpty()) return r;
    // Kopecks of any size (not only those of a 32-bit number).
    for (const char* name : {"cash_in_kkm", "total_shift_amount", "cash_incom", "cash_outcom"})
      r[name] = Money::FromKopecks(q.FieldByName(name).AsLargeInt()).ToDouble();
    if (!q.FieldByName("date_close").IsNull()) r["total_shift_amount"] = 0;
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.GetSmallXReport] [" + std::string(e.what()) + "]", lmError);
    r = {{"cash_in_kkm", 0}, {"total_shift_amount", 0}, {"cash_incom", 0}, {"cash_outcom", 0}};
  }
  return r;
}

// Reports the shift FLastShift, open or closed. Every member is set to 0 first, so the printed
// report has each line even when a query fails. date_open starts as now and is replaced by the
// shift's open time.
nlohmann::json TKKMEmulator::GetXReport() {
  struct Kind {
    const char* name;
    const char* condition;
  };
  // Returns of sale and of purchase are the receipt types 3 and 4.
  static const Kind kKinds[] = {{"sale", "[r].[type] = 1"},
                                {"buy", "[r].[type] = 2"},
                                {"return_sale", "[r].[type] = 3"},
                                {"return_buy", "[r].[type] = 4"}};
  nlohmann::json r = nlohmann::json::object();
  for (const auto& k : kKinds) {
    const std::string K = k.name;
    JsonSet(r, K + ".total.count", 0);
    JsonSet(r, K + ".total.amount", 0);
    // Means 1 to 4 for each kind.
    for (int n = 1; n <= 4; ++n) {
      JsonSet(r, K + ".mean." + Int(n) + ".count", 0);
      JsonSet(r, K + ".mean." + Int(n) + ".amount", 0);
    }
  }
  for (const char* m : {"cash_in.count", "cash_in.amount", "cash_out.count", "cash_out.amount"}) JsonSet(r, m, 0);
  r["cash_in_kkm"] = 0;
  r["shift_amount"] = 0;
  r["total_amount"] = 0;
  r["date_open"] = ReportDateText(FNow());

  try {
    const std::string shift = Int(FLastShift);
    // A failing query leaves its members as they are.
    auto sums = [&](const std::string& sql, const std::string& path) {
      if (!FDB->Select(sql)) return;
      auto& q = FDB->Query();
      JsonSet(r, path + ".count", q.FieldByName("count").AsInteger());
      // Amounts are summed as kopecks rounded in SQL, then divided by 100.
      JsonSet(r, path + ".amount", TAbstartctFiscal::RoundTo2(q.FieldByName("amount").AsFloat() / 100));
    };
    const std::string head =
        "SELECT round(IFNULL(SUM([r].[amount]*100), 0)) AS [amount], COUNT([r].[amount]) AS [count] FROM "
        "[registration] AS [r] WHERE ";
    // Four kinds times five queries, plus the two cash queries below, make 22 sums.
    for (const auto& k : kKinds) {
      sums(head + k.condition + " AND [r].[shift_id] = " + shift, std::string(k.name) + ".total");
      for (int n = 1; n <= 4; ++n)
        sums(head + k.condition + " AND [r].[mean] = " + Int(n) + " AND [r].[shift_id] = " + shift,
             std::string(k.name) + ".mean." + Int(n));
    }
    for (int type = 1; type <= 2; ++type)
      sums("SELECT round(IFNULL(SUM([amount]*100), 0)) AS [amount], COUNT([amount]) AS [count] FROM [cash] WHERE "
           "[type] = " +
               Int(type) + " AND [shift_id] = " + shift,
           type == 1 ? "cash_in" : "cash_out");

    if (FDB->Select("SELECT * FROM [shift] AS [s] WHERE [s].[id] = " + shift) && !FDB->Query().IsEmpty()) {
      auto& q = FDB->Query();
      r["cash_in_kkm"] = TAbstartctFiscal::RoundTo2(q.FieldByName("cash_end").AsFloat());
      r["shift_amount"] = TAbstartctFiscal::RoundTo2(q.FieldByName("amount").AsFloat());
      r["date_open"] = ReportDateText(q.FieldByName("date_open").AsDateTime());
    }

    bool ok = false;
    const Money total = ReadTotalAmount(&ok);
    // When the query fails, total_amount stays 0.
    if (ok) r["total_amount"] = total.ToDouble();

    // The report takes a document number; an exception before this point leaves the number
    // untaken.
    IncLastReceipt();
  } catch (const std::exception& e) {
    FLog.Add("[TKKMEmulator.GetXReport] [" + std::string(e.what()) + "]", lmError);
  }
  return r;
}

}  // namespace tp
