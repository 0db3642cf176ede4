/*
 * Writes payments and their receipt parameters, and keeps intents: a row in pay_intents of
 * payments.db holding a payment and its receipt as JSON until the receipt is known printed. Writes
 * that span files go through one connection to payments.db with payments_param.db attached as
 * param and the cash file as cash, inside one transaction, so the rows of a receipt, its
 * parameters, its intent and its cash registration are committed together or not at all. An intent
 * is written by StoreIntent or InsertPay, gets its document number and printed state from
 * SetIntentDoc, MarkUnconfirmed and MarkPrinted, and is removed by UpdatePay, when the payment is
 * finished, or by ReleaseIntent or DropIntent. A cancel keeps its own intent, a mark that is asked
 * and then edited, replaced by the answered cancel or dropped. With KeepOpen set, one connection
 * is reused for as long as the three files stay the same files on disk.
 */
#include "ui_core/payment_records.h"

#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "json_text.h"
#include "operations/pay_lifecycle.h"

namespace tp {

namespace {

using nlohmann::json;

// One stored payment with the receipt it belongs to.
struct TEntry {
  json pay, receipt;
};

using json_text::Field;
using json_text::Text;

std::int64_t RecordToInt(const json& pay, const char* key, std::int64_t fallback) {
  return TPayRecord::Int(pay, key, fallback);
}

Money ToMoney(const json& pay, const char* key, const char* fallback) {
  return TPayRecord::Amount(pay, key, fallback);
}

// The payments to store, each completed from the carrying payment.
std::vector<TEntry> PayList(const json& Pay, const json& Receipt, int PayMean, bool insert) {
  // A carrying payment with a non-empty other_pays array stores one entry per element, and the
  // carrier itself is not stored; otherwise Pay is the only entry.
  std::vector<TEntry> list;
  auto others = Pay.find("other_pays");
  if (others != Pay.end() && others->is_array() && !others->empty()) {
    for (const json& o : *others) {
      // Any element of other_pays that is not an object fails the whole list with
      // invalid_argument, so nothing is written.
      if (!o.is_object()) throw std::invalid_argument("Неверный элемент \"other_pays\"");
      list.push_back({o.value("pay", json::object()), o.value("receipt", json::object())});
    }
  } else {
    list.push_back({Pay, Receipt});
  }
  static const char* const kInherited[] = {"id",       "receipt",  "service", "acc",   "date_pay",
                                           "server_status", "amount_pl", "amount_kl", "shift_id",
                                           "quantity", "price",    "unit",    "operation_type"};
  // Each entry takes every listed key it lacks from the carrier, converted by Text, and always
  // takes the carrier's server_status, its payment_mean and the carrier's means in check_param.
  for (TEntry& e : list) {
    if (!e.pay.is_object() || !e.receipt.is_object()) throw std::invalid_argument("Неверные параметры платежа");
    for (const char* k : kInherited)
      if (!e.pay.contains(k) && Pay.contains(k)) e.pay[k] = Text(Pay[k]);
    // Every row of a receipt shares its payment's status: a page's own
    // status for one of them would store it ahead of the receipt.
    if (Pay.contains("server_status")) e.pay["server_status"] = Text(Pay["server_status"]);
    e.pay["payment_mean"] = PayMean;
    // kkm_receipt and person_id default to the carrier's values, or 0 when the carrier has none.
    if (!e.pay.contains("kkm_receipt")) e.pay["kkm_receipt"] = RecordToInt(Pay, "kkm_receipt", 0);
    if (!e.pay.contains("person_id")) e.pay["person_id"] = RecordToInt(Pay, "person_id", 0);
    if (!e.pay.contains("settlement_account")) e.pay["settlement_account"] = Field(Pay, "settlement_account");
    // Card info is copied only when forming rows to insert, and only into an entry that has none
    // of its own.
    if (insert) {
      const json* card = JsonPath(Pay, "acc_param.pay_card_info");
      if (card && !JsonPath(e.pay, "acc_param.pay_card_info")) *JsonPath(e.pay, "acc_param.pay_card_info", true) = *card;
    }
    *JsonPath(e.receipt, "check_param.means_of_payment", true) = PayMean;
  }
  return list;
}

using TRow = TPayRecord;

TRow ReadRow(const json& p) { return TPayRecord::FromJson(p); }

// Means 1 is logged as cash; any other value is logged by its number.
std::string RecordMeansText(int PayMean) {
  return PayMean == 1 ? std::string("НАЛИЧНЫЕ") : "Безналичный тип оплаты: " + std::to_string(PayMean);
}

std::string Fields(const TRow& r, int PayMean) {
  return "[" + std::to_string(r.Service) + "] - [" + r.Acc + "] - [" + r.AmountPl.ToString(2) + "] - [" + r.Id +
         "] - [" + r.Receipt + "] - [" + RecordMeansText(PayMean) + "]";
}

std::string Dec(Money m, int decimals) { return m.ToString(decimals); }

// The parameters row of one entry: its "acc_param" and its receipt.
TSQLParams ParamValues(const TRow& r, const TEntry& e) {
  const json* acc_param = JsonPath(e.pay, "acc_param");
  return {r.Id, r.Receipt, acc_param ? JsonWrite(*acc_param, JsonOrder::Name, true) : std::string(),
          JsonWrite(e.receipt, JsonOrder::Name, false)};
}

}  // namespace

// Operation types 2 and 3 are returns; any other type, unknown ones included, is a sale.
std::string ReceiptDocType(int OperationType) {
  return OperationType == 2 || OperationType == 3 ? "return" : "sale";
}

// The key an intent is kept under: the payment's own, or the first of its
// "other_pays" rows (the carrying payment is no stored row then).
std::pair<std::string, std::string> TPaymentRecords::IntentKey(const json& Pay) {
  // A payment that is no carrier and has both id and receipt keeps its own pair; otherwise the
  // first pair from StoredKeys is used.
  std::pair<std::string, std::string> key{Field(Pay, "id"), Field(Pay, "receipt")};
  const auto others = Pay.find("other_pays");
  const bool carrier = others != Pay.end() && others->is_array() && !others->empty();
  if (carrier || key.first.empty() || key.second.empty()) {
    const auto keys = StoredKeys(Pay);
    if (!keys.empty()) key = keys.front();
  }
  return key;
}

// Answers the id and receipt pair of each entry PayList would store, in the same order; it throws
// when PayList does.
std::vector<std::pair<std::string, std::string>> StoredKeys(const json& Pay) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const TEntry& e : PayList(Pay, json::object(), 1, false))
    keys.emplace_back(Field(e.pay, "id"), Field(e.pay, "receipt"));
  return keys;
}

// The folder is joined to file names directly, so it must end with a separator; an empty cash_db
// means cash.db in that folder.
TPaymentRecords::TPaymentRecords(std::string db_folder, std::string cash_db)
    : FFolder(std::move(db_folder)), FCashDB(cash_db.empty() ? FFolder + "cash.db" : std::move(cash_db)) {}

// Turning keeping off drops the kept connection and its file identities, so the next write opens a
// fresh one.
void TPaymentRecords::KeepOpen(bool Keep) {
  FKeep = Keep;
  if (!Keep) {
    FKept.reset();
    FKeptFiles.clear();
  }
}

namespace {

// Identifies each file by device and inode; a file stat cannot read becomes (0, 0), so its
// appearance or loss also changes the identity.
std::vector<std::pair<unsigned long, unsigned long>> FileIds(const std::vector<std::string>& paths) {
  std::vector<std::pair<unsigned long, unsigned long>> ids;
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0)
      ids.emplace_back(static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino));
    else
      ids.emplace_back(0, 0);
  }
  return ids;
}

}  // namespace

// Reuses the kept connection only when keeping is on, all three files are still the same files,
// and the connection is in autocommit with no open transaction; in every other case it is
// reopened.
TSQLiteDB* TPaymentRecords::Kept() {
  if (!FKeep) return nullptr;
  const std::vector<std::string> files = {FFolder + "payments.db", FFolder + "payments_param.db", FCashDB};
  if (FKept && FileIds(files) == FKeptFiles) {
    TGConnection& c = FKept->Connect();
    if (!c.InTransaction() && c.AutoCommit()) return FKept.get();
  }
  // The old connection is dropped before reopening, so a failed reopen answers null and leaves
  // nothing kept.
  FKept.reset();
  try {
    auto db = std::make_unique<TSQLiteDB>(files[0]);
    // The kept connection always has both param and cash attached, whatever the caller asks for.
    if (!db->ExecSQL("ATTACH DATABASE ? AS [param];", {files[1]}) ||
        !db->ExecSQL("ATTACH DATABASE ? AS [cash];", {files[2]}))
      return nullptr;
    FKeptFiles = FileIds(files);
    FKept = std::move(db);
  } catch (const std::exception&) {
    return nullptr;
  }
  return FKept.get();
}

// The kept connection stays owned by FKept; a fresh one belongs to the returned handle.
TPaymentRecords::TDBHandle TPaymentRecords::OpenPayments() {
  if (TSQLiteDB* kept = Kept()) return TDBHandle(kept, TRelease{false});
  return TDBHandle(new TSQLiteDB(FFolder + "payments.db"));
}

// A fresh connection attaches only the files asked for; a failed attach stores the database error
// and answers null.
TPaymentRecords::TDBHandle TPaymentRecords::OpenForWrite(bool with_cash, bool with_params) {
  if (TSQLiteDB* kept = Kept()) return TDBHandle(kept, TRelease{false});
  TDBHandle db(new TSQLiteDB(FFolder + "payments.db"));
  if ((with_params && !db->ExecSQL("ATTACH DATABASE ? AS [param];", {FFolder + "payments_param.db"})) ||
      (with_cash && !db->ExecSQL("ATTACH DATABASE ? AS [cash];", {FCashDB}))) {
    FLastError = db->LastError();
    return nullptr;
  }
  return db;
}

// Rows are formed from the JSON before any file is opened, so malformed input throws and writes
// nothing.
bool TPaymentRecords::InsertPay(const json& Pay, const json& Receipt, int PayMean, const TPayIntent* Intent) {
  FLastError.clear();
  TDBHandle db;
  try {
    std::vector<TEntry> list = PayList(Pay, Receipt, PayMean, true);
    std::vector<TRow> rows;
    for (const TEntry& e : list) rows.push_back(ReadRow(e.pay));
    // With an intent only payments.db is written: one file's commit.
    db = OpenForWrite(false, Intent == nullptr);
    if (!db) return false;
    TSQLiteTransaction tx(*db);
    TGConnection& c = db->Connect();
    bool ok = true;
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
      const TRow& r = rows[i];
      // A throwing insert reaches the catch, and the transaction is never committed.
      TPayLifecycle(*db).Insert(r);
      ok = Intent || c.ExecSQL("INSERT INTO [param].[payments_param] ([id], [receipt], [acc_param], [receipt_param]) "
                               "VALUES (?, ?, ?, ?);",
                               ParamValues(r, list[i]));
      if (ok) {
        TLog::GetInstance().Add("Сохранение платежа: " + Fields(r, PayMean));
        // Service 10103 gets a second log line on its own channel.
        if (r.Service == 10103)
          TLog::GetInstance().Add("Транспортная карта, сохранение платежа: " + Fields(r, PayMean), lmInfo, "VizaVidi");
      }
    }
    // The intent is keyed by IntentKey, so for a carrier it sits under the first stored row's
    // keys.
    if (ok && Intent) {
      const auto key = IntentKey(Pay);
      ok = c.ExecSQL(
          "INSERT INTO [pay_intents] ([id], [receipt], [doc_number], [amount], [pay_mean], [pay_json], "
          "[receipt_json], [date_intent], [doc_type], [doc_uncertain]) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, DateTime('now', 'localtime'), ?, ?);",
          {key.first, key.second, std::int64_t{Intent->DocNumber}, Dec(Intent->Amount, 2), std::int64_t{PayMean},
           JsonWrite(Pay, JsonOrder::Name, false), JsonWrite(Receipt, JsonOrder::Name, false), Intent->DocType,
           std::int64_t{Intent->DocUncertain ? 1 : 0}});
    }
    // Every failure returns before Commit, so none of the rows is kept.
    if (!ok) {
      FLastError = db->LastError();
      return false;
    }
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    TLog::GetInstance().Add("[TMainForm.SavePay] Не удалось вставить платеж в БД [" + FLastError + "]", lmError);
    return false;
  }
}

// Finishes each stored row of the receipt, writes its parameters and any OFD data, removes the
// intent and registers cash, all in one transaction; it fails whenever RegisterCash is empty,
// because the registration below then counts as failed.
bool TPaymentRecords::UpdatePay(const json& Pay, const json& Receipt, int PayMean, const json& LastDocData,
                                const TRegisterCash& RegisterCash) {
  FLastError.clear();
  TDBHandle db;
  try {
    std::vector<TEntry> list = PayList(Pay, Receipt, PayMean, false);
    // The payment's own parameters as the insert forms them: written here
    // when they travelled in the intent.
    const std::vector<TEntry> stored = PayList(Pay, Receipt, PayMean, true);
    // Only the keys, the document number and the shift are written: a row
    // already stored is finished whatever the sign of its amounts.
    std::vector<TRow> rows;
    // FromJson with false builds only the row's keys, its document number and its shift.
    for (const TEntry& e : list) rows.push_back(TPayRecord::FromJson(e.pay, false));
    db = OpenForWrite(static_cast<bool>(RegisterCash));
    if (!db) return false;
    TSQLiteTransaction tx(*db);
    TGConnection& c = db->Connect();
    // OFD data is written only when LastDocData is a non-empty object.
    const bool doc = LastDocData.is_object() && !LastDocData.empty();
    bool ok = true;
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
      const TRow& r = rows[i];
      // The shift the receipt was printed in, when the payment names one.
      const std::optional<std::int64_t> shift =
          list[i].pay.contains("shift_id") ? std::optional<std::int64_t>(r.ShiftId) : std::nullopt;
      // A row finished meanwhile (by the check at start-up, by a carry-out)
      // is never finished, nor its cash registered, a second time.
      if (!TPayLifecycle(*db).Finish(r.Id, r.Receipt, r.KkmReceipt, shift)) {
        FLastError = "Платеж уже обработан [" + r.Id + "] - [" + r.Receipt + "]";
        TLog::GetInstance().Add("[TMainForm.SavePay] [" + FLastError + "]", lmWarning);
        return false;
      }
      // A conflict on id and receipt updates only receipt_param, so acc_param stored by an earlier
      // insert stays; the acc_param is taken from the insert-form entry, which carries the card
      // info.
      ok = c.ExecSQL("INSERT INTO [param].[payments_param] ([id], [receipt], [acc_param], [receipt_param]) "
                     "VALUES (?, ?, ?, ?) ON CONFLICT ([id], [receipt]) DO UPDATE SET "
                     "[receipt_param] = excluded.[receipt_param];",
                     {r.Id, r.Receipt, std::get<std::string>(ParamValues(r, stored[i])[2]),
                      JsonWrite(list[i].receipt, JsonOrder::Name, false)}) &&
           (!doc || c.ExecSQL("INSERT OR REPLACE INTO [param].[ofd_param] ([id], [receipt], [ofd_param]) VALUES (?, ?, ?);",
                              {r.Id, r.Receipt, JsonWrite(LastDocData, JsonOrder::Name, false)}));
      if (ok) TLog::GetInstance().Add("Перевод платежа в статус для отправки: " + Fields(r, PayMean));
    }
    if (ok) {
      // The intent is removed under the same key InsertPay and StoreIntent used.
      const auto key = IntentKey(Pay);
      ok = c.ExecSQL("DELETE FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;", {key.first, key.second});
    }
    if (!ok) {
      FLastError = db->LastError();
      TLog::GetInstance().Add("[TMainForm.SavePay] [" + FLastError + "]", lmError);
      return false;
    }
    // Cash registration of the carrying payment, in the same transaction.
    const std::int64_t oper = RecordToInt(Pay, "operation_type", 1);
    Money amount = ToMoney(Pay, "amount_pl", "");
    // For a return whose carrier amount is positive, the registered amount is the last row's
    // amount made positive: a carrier amount_pl of 100 with a last row of -100 registers 100.
    if ((oper == 2 || oper == 3) && amount > Money()) {
      amount = rows.back().AmountPl;
      if (amount < Money()) amount = -amount;
    }
    const bool result = RegisterCash && RegisterCash(*db, "cash", Field(Pay, "settlement_account"), amount, PayMean,
                                                     static_cast<int>(oper));
    if (!result) {
      FLastError = "Не удалось зарегистрировать операцию в кассе";
      return false;
    }
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    TLog::GetInstance().Add("[TMainForm.SavePay] Не удалось обновить платеж в БД [" + FLastError + "]", lmError);
    return false;
  }
}

// Refuses a payment without both keys, a stored row that is missing or no longer NotProcessed, and
// a key that already has an intent, all checked in the same transaction as the insert.
bool TPaymentRecords::StoreIntent(const json& Pay, const json& Receipt, int PayMean, const TPayIntent& Intent) {
  FLastError.clear();
  TDBHandle db;
  try {
    const auto key = IntentKey(Pay);
    if (key.first.empty() || key.second.empty()) throw std::invalid_argument("Нет номера платежа или квитанции");
    db = OpenForWrite();
    if (!db) return false;
    TSQLiteTransaction tx(*db);
    TGConnection& c = db->Connect();
    // Every stored row of the receipt is still waiting for it.
    for (const auto& [id, receipt] : StoredKeys(Pay)) {
      if (!db->Select("SELECT [server_status] FROM [payments] WHERE [id] = ? AND [receipt] = ?;", {id, receipt}))
        throw std::runtime_error(db->LastError());
      if (db->Query().IsEmpty() || db->Query().Fields(0).AsInteger() != StatusCode(TPayStatus::NotProcessed))
        throw std::invalid_argument("Платеж уже обработан [" + id + "] - [" + receipt + "]");
    }
    if (!db->Select("SELECT 1 FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;", {key.first, key.second}))
      throw std::runtime_error(db->LastError());
    if (!db->Query().IsEmpty())
      throw std::invalid_argument("Чек платежа уже ожидает проверки [" + key.first + "] - [" + key.second + "]");
    if (!c.ExecSQL("INSERT INTO [pay_intents] ([id], [receipt], [doc_number], [amount], [pay_mean], [pay_json], "
                   "[receipt_json], [date_intent], [doc_type], [doc_uncertain]) VALUES (?, ?, ?, ?, ?, ?, ?, "
                   "DateTime('now', 'localtime'), ?, ?);",
                   {key.first, key.second, std::int64_t{Intent.DocNumber}, Dec(Intent.Amount, 2), std::int64_t{PayMean},
                    JsonWrite(Pay, JsonOrder::Name, false), JsonWrite(Receipt, JsonOrder::Name, false), Intent.DocType,
                    std::int64_t{Intent.DocUncertain ? 1 : 0}}))
      throw std::runtime_error(db->LastError());
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    TLog::GetInstance().Add("[TPaymentRecords.StoreIntent] [" + FLastError + "]", lmError);
    return false;
  }
}

namespace {

// The pay_json of the payment's kept intent (none when no intent is kept),
// read inside the caller's transaction.
std::optional<json> KeptPay(TSQLiteDB& Db, const std::string& Id, const std::string& Receipt) {
  if (!Db.Select("SELECT [pay_json] FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt}))
    throw std::runtime_error(Db.LastError());
  if (Db.Query().IsEmpty()) return std::nullopt;
  return JsonParse(Db.Query().Fields(0).AsString());
}

// Stores a cancel's intent in one transaction: an "asked" mark of the
// payment is replaced only when Replace is set; any other intent refuses.
void WriteCancelIntent(const std::string& Folder, const std::string& Id, const std::string& Receipt,
                       const TPayIntent& Intent, int PayMean, const json& Cancel, const json& ReturnReceipt,
                       bool Replace) {
  // Always opens payments.db afresh rather than the kept connection.
  TSQLiteDB db(Folder + "payments.db");
  TSQLiteTransaction tx(db);
  TGConnection& c = db.Connect();
  // An existing intent may be replaced only when Replace is set and that intent is an asked cancel
  // mark; any other intent, a payment's included, refuses the write.
  if (std::optional<json> pay = KeptPay(db, Id, Receipt)) {
    TStoredIntent kept;
    kept.Pay = std::move(*pay);
    if (!Replace || !kept.CancelAsked())
      throw std::invalid_argument("Для платежа уже сохранена незавершенная операция [" + Id + "] - [" + Receipt + "]");
    if (!c.ExecSQL("DELETE FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt}))
      throw std::runtime_error(db.LastError());
  }
  // The cancel is stored as the cancel member of pay_json, and the return receipt as receipt_json.
  if (!c.ExecSQL("INSERT INTO [pay_intents] ([id], [receipt], [doc_number], [amount], [pay_mean], [pay_json], "
                 "[receipt_json], [date_intent], [doc_type], [doc_uncertain]) VALUES (?, ?, ?, ?, ?, ?, ?, "
                 "DateTime('now', 'localtime'), ?, ?);",
                 {Id, Receipt, std::int64_t{Intent.DocNumber}, Dec(Intent.Amount, 2), std::int64_t{PayMean},
                  JsonWrite(json{{"cancel", Cancel}}, JsonOrder::Name, false),
                  JsonWrite(ReturnReceipt, JsonOrder::Name, false), Intent.DocType,
                  std::int64_t{Intent.DocUncertain ? 1 : 0}}))
    throw std::runtime_error(db.LastError());
  tx.Commit();
}

}  // namespace

// Marks the cancel as asked and writes it with Replace off, so any intent already kept, an earlier
// asked mark included, makes this call fail.
bool TPaymentRecords::MarkCancelAsked(const std::string& Id, const std::string& Receipt, const TPayIntent& Intent,
                                      int PayMean, const TCancelRecord& Cancel, const json& ReturnReceipt) {
  FLastError.clear();
  try {
    TCancelRecord asked = Cancel;
    asked.Asked = true;
    WriteCancelIntent(FFolder, Id, Receipt, Intent, PayMean, asked.ToJson(), ReturnReceipt, false);
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  TLog::GetInstance().Add("[TPaymentRecords.MarkCancelAsked] [" + FLastError + "]", lmError);
  return false;
}

bool TPaymentRecords::StoreCancelIntent(const std::string& Id, const std::string& Receipt, const TPayIntent& Intent,
                                        int PayMean, const TCancelRecord& Cancel, const json& ReturnReceipt) {
  FLastError.clear();
  try {
    // The mark's flags go whatever form they were kept in.
    json answered = Cancel.ToJson();
    answered.erase("asked");
    answered.erase("waiting");
    // Replace is on, so only an asked mark is replaced; a payment intent still refuses.
    WriteCancelIntent(FFolder, Id, Receipt, Intent, PayMean, answered, ReturnReceipt, true);
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  TLog::GetInstance().Add("[TPaymentRecords.StoreCancelIntent] [" + FLastError + "]", lmError);
  return false;
}

// Deletes the intent only when it is an asked cancel mark; when nothing is kept, or another intent
// is kept, it commits with nothing changed and answers true.
bool TPaymentRecords::DropCancelAsked(const std::string& Id, const std::string& Receipt) {
  FLastError.clear();
  try {
    TSQLiteDB db(FFolder + "payments.db");
    TSQLiteTransaction tx(db);
    TStoredIntent kept;
    kept.Pay = KeptPay(db, Id, Receipt).value_or(json());
    if (kept.CancelAsked() &&
        !db.Connect().ExecSQL("DELETE FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt}))
      throw std::runtime_error(db.LastError());
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  TLog::GetInstance().Add("[TPaymentRecords.DropCancelAsked] [" + FLastError + "]", lmError);
  return false;
}

// Needs an asked mark under the keys; Edit gets the stored cancel record, its JSON replaces the
// cancel member, and Redate also resets date_intent to now.
bool TPaymentRecords::EditCancelAsked(const std::string& Caller, const std::string& Id, const std::string& Receipt,
                                      bool Redate, const std::function<json(TCancelRecord Cancel)>& Edit) {
  FLastError.clear();
  try {
    TSQLiteDB db(FFolder + "payments.db");
    TSQLiteTransaction tx(db);
    TStoredIntent kept;
    kept.Pay = KeptPay(db, Id, Receipt).value_or(json());
    if (!kept.CancelAsked()) throw std::invalid_argument("Запрос отмены не найден [" + Id + "] - [" + Receipt + "]");
    kept.Pay["cancel"] = Edit(kept.CancelRecord());
    const std::string date = Redate ? ", [date_intent] = DateTime('now', 'localtime')" : "";
    if (!db.Connect().ExecSQL("UPDATE [pay_intents] SET [pay_json] = ?" + date + " WHERE [id] = ? AND [receipt] = ?;",
                              {JsonWrite(kept.Pay, JsonOrder::Name, false), Id, Receipt}))
      throw std::runtime_error(db.LastError());
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  TLog::GetInstance().Add("[TPaymentRecords." + Caller + "] [" + FLastError + "]", lmError);
  return false;
}

// Sets Waiting on the asked mark, keeping its date.
bool TPaymentRecords::SetCancelWaiting(const std::string& Id, const std::string& Receipt) {
  return EditCancelAsked("SetCancelWaiting", Id, Receipt, false, [](TCancelRecord c) {
    c.Waiting = true;
    return c.ToJson();
  });
}

// Drops the waiting flag and redates the mark, so it counts as newly asked.
bool TPaymentRecords::RenewCancelAsked(const std::string& Id, const std::string& Receipt) {
  return EditCancelAsked("RenewCancelAsked", Id, Receipt, true, [](const TCancelRecord& c) {
    json renewed = c.ToJson();
    renewed.erase("waiting");  // whatever form it was kept in
    return renewed;
  });
}

// Writing a document number clears printed and unconfirmed_doc; the uncertain flag is kept only
// for a number of 0 or above, so a Doc of -1 stores doc_uncertain 0; when no row matches, nothing
// is updated and the answer is still true.
bool TPaymentRecords::SetIntentDoc(const std::string& Id, const std::string& Receipt, int Doc, bool Uncertain) {
  try {
    TSQLiteDB db(FFolder + "payments.db");
    if (db.ExecSQL("UPDATE [pay_intents] SET [doc_number] = ?, [printed] = 0, [unconfirmed_doc] = NULL, "
                   "[doc_uncertain] = ? WHERE [id] = ? AND [receipt] = ?;",
                   {std::int64_t{Doc}, std::int64_t{Uncertain && Doc >= 0 ? 1 : 0}, Id, Receipt}))
      return true;
    FLastError = db.LastError();
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  TLog::GetInstance().Add("[TPaymentRecords.SetIntentDoc] [" + FLastError + "]", lmError);
  return false;
}

// Intents must not be null; it is cleared first, and the rows come in rowid order.
bool TPaymentRecords::ReadIntents(std::vector<TStoredIntent>* Intents) {
  Intents->clear();
  FLastError.clear();
  try {
    TSQLiteDB db(FFolder + "payments.db");
    if (!db.Select("SELECT [id], [receipt], [doc_number], [amount], [pay_mean], [pay_json], [receipt_json], "
                   "[date_intent], [doc_type], [printed], [unconfirmed_doc], [doc_uncertain] FROM [pay_intents] "
                   "ORDER BY [rowid];")) {
      FLastError = db.LastError();
      return false;
    }
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      TStoredIntent i;
      i.Id = q.FieldByName("id").AsString();
      i.Receipt = q.FieldByName("receipt").AsString();
      i.DocNumber = static_cast<int>(q.FieldByName("doc_number").AsInteger());
      bool ok = false;
      // An amount that does not parse is kept as whatever Parse answers; ok is not checked.
      i.Amount = Money::Parse(q.FieldByName("amount").AsString(), &ok);
      i.PayMean = static_cast<int>(q.FieldByName("pay_mean").AsInteger());
      i.Pay = JsonParse(q.FieldByName("pay_json").AsString());
      i.StoredReceipt = JsonParse(q.FieldByName("receipt_json").AsString());
      i.DateIntent = q.FieldByName("date_intent").AsString();
      i.DocType = q.FieldByName("doc_type").AsString();
      i.Printed = q.FieldByName("printed").AsInteger() != 0;
      // A NULL unconfirmed_doc reads as -1.
      i.UnconfirmedDoc =
          q.FieldByName("unconfirmed_doc").IsNull() ? -1 : static_cast<int>(q.FieldByName("unconfirmed_doc").AsInteger());
      i.DocUncertain = q.FieldByName("doc_uncertain").AsInteger() != 0;
      Intents->push_back(std::move(i));
    }
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    return false;
  }
}

// No row under the keys still counts as success; failures are not logged here.
bool TPaymentRecords::DropIntent(const std::string& Id, const std::string& Receipt) {
  try {
    TSQLiteDB db(FFolder + "payments.db");
    if (db.ExecSQL("DELETE FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt})) return true;
    FLastError = db.LastError();
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  return false;
}

// Writes the parameters rows held in the intent, then deletes the intent, in one transaction; with
// no intent under the keys it commits nothing and answers true.
bool TPaymentRecords::ReleaseIntent(const std::string& Id, const std::string& Receipt) {
  FLastError.clear();
  TDBHandle db;
  try {
    db = OpenForWrite();
    if (!db) return false;
    TSQLiteTransaction tx(*db);
    TGConnection& c = db->Connect();
    if (!db->Select("SELECT [pay_json], [receipt_json], [pay_mean] FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;",
                    {Id, Receipt}))
      throw std::runtime_error(db->LastError());
    if (!db->Query().IsEmpty()) {
      const json pay = JsonParseOrThrow(db->Query().Fields(0).AsString());
      const json receipt = JsonParseOrThrow(db->Query().Fields(1).AsString());
      const int mean = static_cast<int>(db->Query().Fields(2).AsInteger());
      const std::vector<TEntry> list = PayList(pay, receipt, mean, true);
      for (const TEntry& e : list) {
        const TRow r = TPayRecord::FromJson(e.pay, false);  // a stored row, whatever its sign
        // INSERT OR IGNORE keeps any parameters row already stored for the keys.
        if (!c.ExecSQL("INSERT OR IGNORE INTO [param].[payments_param] ([id], [receipt], [acc_param], [receipt_param]) "
                       "VALUES (?, ?, ?, ?);",
                       ParamValues(r, e)))
          throw std::runtime_error(db->LastError());
      }
      if (!c.ExecSQL("DELETE FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt}))
        throw std::runtime_error(db->LastError());
    }
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    TLog::GetInstance().Add("[TPaymentRecords.ReleaseIntent] [" + FLastError + "]", lmError);
    return false;
  }
}

// A DocNumber of 0 or above is stored; a negative one keeps the stored number, or sets -1 when
// that number was uncertain, and doc_uncertain is cleared either way.
bool TPaymentRecords::MarkPrinted(const std::string& Id, const std::string& Receipt, int DocNumber,
                                  const json& DocData) {
  try {
    const TDBHandle db = OpenPayments();
    const TSQLParam doc = DocNumber >= 0 ? TSQLParam(std::int64_t{DocNumber}) : TSQLParam(nullptr);
    // Data is bound twice, once for the NULL test and once for json_set, so it is stored under
    // kIntentDocData only when given and when pay_json is valid JSON.
    const TSQLParam data = DocData.is_object() && !DocData.empty()
                               ? TSQLParam(JsonWrite(DocData, JsonOrder::Name, false))
                               : TSQLParam(nullptr);
    if (db->ExecSQL("UPDATE [pay_intents] SET [printed] = 1, "
                    "[doc_number] = COALESCE(?, CASE WHEN [doc_uncertain] THEN -1 ELSE [doc_number] END), "
                    "[doc_uncertain] = 0, "
                    "[pay_json] = CASE WHEN ? IS NULL OR NOT json_valid([pay_json]) THEN [pay_json] "
                    "ELSE json_set([pay_json], '$." +
                        std::string(kIntentDocData) +
                        "', json(?)) END "
                        "WHERE [id] = ? AND [receipt] = ?;",
                    {doc, data, data, Id, Receipt}))
      return true;
    FLastError = db->LastError();
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  TLog::GetInstance().Add("[TPaymentRecords.MarkPrinted] [" + FLastError + "]", lmError);
  return false;
}

// Records the last document only once, and only while the intent is not printed; later calls match
// no row and still answer true.
bool TPaymentRecords::MarkUnconfirmed(const std::string& Id, const std::string& Receipt, int LastDoc) {
  try {
    TSQLiteDB db(FFolder + "payments.db");
    if (db.ExecSQL("UPDATE [pay_intents] SET [unconfirmed_doc] = ? WHERE [id] = ? AND [receipt] = ? AND "
                   "[unconfirmed_doc] IS NULL AND [printed] = 0;",
                   {std::int64_t{LastDoc}, Id, Receipt}))
      return true;
    FLastError = db.LastError();
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  TLog::GetInstance().Add("[TPaymentRecords.MarkUnconfirmed] [" + FLastError + "]", lmError);
  return false;
}

// Counts the keys whose row is still NotProcessed.
int TPaymentRecords::CountUnfinished(const std::vector<std::pair<std::string, std::string>>& Keys) {
  int n = 0;
  TSQLiteDB db(FFolder + "payments.db");
  for (const auto& [id, receipt] : Keys) {
    // A row that cannot be read counts as unfinished: its intent is kept.
    if (!db.Select("SELECT 1 FROM [payments] WHERE [id] = ? AND [receipt] = ? AND [server_status] = ?;",
                   {id, receipt, StatusCode(TPayStatus::NotProcessed)})) {
      FLastError = db.LastError();
      TLog::GetInstance().Add("[TPaymentRecords.CountUnfinished] [" + FLastError + "]", lmError);
      ++n;
    } else if (!db.Query().IsEmpty()) {
      ++n;
    }
  }
  return n;
}

// Writes the payments JSON to NotPrinted/ for kind not_printed and to NotSaved/ for any other
// kind, named point-stamp.kind with the local time to the second; it answers the path, or an empty
// string on failure.
std::string WriteFailedPays(const std::string& pays_path, const std::string& kind, int point_num,
                            std::chrono::system_clock::time_point when, const json& pays) {
  namespace fs = std::filesystem;
  const std::string folder = pays_path + (kind == "not_printed" ? "NotPrinted/" : "NotSaved/");
  std::error_code ec;
  // A folder that cannot be created is not reported here; the write below then fails and is
  // logged.
  fs::create_directories(folder, ec);
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  const std::string path = folder + std::to_string(point_num) + "-" + stamp + "." + kind;
  // Rewritten as the run goes: a file is always whole, the old or the new.
  const std::string temp = path + ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out << JsonWrite(pays, JsonOrder::Name, false, true);
  out.close();
  // The temp file is renamed over the path only after it is written and closed without error.
  if (out) fs::rename(temp, path, ec);
  // A failed write or rename removes the temp file, so no partial .tmp is left behind.
  if (!out || ec) {
    fs::remove(temp, ec);
    TLog::GetInstance().Add("[TMainForm.WriteFailedPays] Не удалось записать " + path, lmError);
    return std::string();
  }
  return path;
}

}  // namespace tp
