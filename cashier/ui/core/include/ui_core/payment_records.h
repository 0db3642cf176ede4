#pragma once
// Stored payments: the insert at status -100, the update to -10 after the
// receipt was printed, and the support files of failed queue rows. Their
// status is written through TPayLifecycle.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "foundation/sqlite_db.h"
#include "ui_core/cancel_record.h"

namespace tp {

// What the register is expected to show for a receipt about to be printed:
// the document number (-1 when no fiscal document is expected or the
// register could not tell), the receipt's amount and its kind ("sale" or
// "return"; empty when not known). DocUncertain: the register's own shift
// was not known open, so it may open it with the receipt, a document of its
// own on DocNumber and the receipt one past it.
struct TPayIntent {
  int DocNumber = -1;
  Money Amount;
  std::string DocType;
  bool DocUncertain = false;
};

// The kind of a receipt of the given operation type (1 to 4): "return" for
// 2 and 3 (the types whose amounts are stored negative), "sale" otherwise.
std::string ReceiptDocType(int OperationType);

// The member of a stored intent's payment holding the register's data of
// its receipt, when the receipt was proved printed before it could be booked.
inline constexpr char kIntentDocData[] = "kkm_doc_data";

// A receipt whose outcome was not known when it was recorded, with what
// finishing it needs. Pay and StoredReceipt also carry the parameters the
// payment's rows get in payments_param.db when it is finished or released.
struct TStoredIntent {
  std::string Id, Receipt;
  int DocNumber = -1;
  Money Amount;
  std::string DocType;
  int PayMean = 1;
  nlohmann::json Pay, StoredReceipt;
  std::string DateIntent;
  bool Printed = false;     // the print returned success: the receipt is on the register
  int UnconfirmedDoc = -1;  // the register's last document when it could no longer confirm it
  bool DocUncertain = false;  // as TPayIntent's: DocNumber may be the register's shift opening
  bool Unconfirmed() const { return UnconfirmedDoc >= 0; }
  // The return receipt of a cancel (Pay holds "cancel"), not a payment's receipt.
  bool IsCancel() const { return Pay.is_object() && Pay.contains("cancel"); }
  // Of those, what the cancel kept (an empty record for any other intent).
  TCancelRecord CancelRecord() const {
    return IsCancel() ? TCancelRecord::FromJson(Pay.at("cancel")) : TCancelRecord();
  }
  // Of those, a cancel asked of the server whose answer is not kept: the
  // server may or may not have cancelled; nothing is printed or refunded.
  bool CancelAsked() const { return CancelRecord().Asked; }
  // Of those, the payment's status when the cancel was first asked (none
  // in a mark written before it was kept).
  std::optional<std::int64_t> CancelStatusAsked() const {
    const TCancelRecord c = CancelRecord();
    return c.Asked ? c.StatusAsked : std::nullopt;
  }
  // Of those, a cancel the server answered 115: it waits for the provider.
  bool CancelWaiting() const {
    const TCancelRecord c = CancelRecord();
    return c.Asked && c.Waiting;
  }
};

// Keys (id, receipt) of the rows a payment is stored as: its "other_pays"
// entries, or the payment itself.
std::vector<std::pair<std::string, std::string>> StoredKeys(const nlohmann::json& Pay);

class TPaymentRecords {
 public:
  // Registers a paid amount in the shift's cash through the records'
  // connection, where cash.db is attached as the given schema, inside their
  // transaction: settlement account, amount, means of payment, operation type.
  using TRegisterCash =
      std::function<bool(TSQLiteDB& DB, const std::string& Schema, const std::string&, Money, int, int)>;

  // The folder holding "payments.db" and "payments_param.db"; cash.db is
  // taken from `cash_db`, by default from the same folder.
  explicit TPaymentRecords(std::string db_folder, std::string cash_db = std::string());

  // Stores the payment (or each of its "other_pays"). Without `Intent` its
  // parameters go into payments_param.db in the same transaction; with it
  // the receipt it waits for is stored instead, holding the parameters, and
  // only payments.db is written (they reach payments_param.db when the
  // payment is finished or its intent released). Every value is bound; a
  // value that is not a valid number fails the call and stores nothing.
  bool InsertPay(const nlohmann::json& Pay, const nlohmann::json& Receipt, int PayMean,
                 const TPayIntent* Intent = nullptr);
  // The one finish of a printed payment (the run, the check of interrupted
  // receipts and the carry-out): moves the rows from -100 to -10 with the
  // register's document number ("kkm_receipt"), writes the final receipt
  // parameters (with the payment's own when they travelled in its intent), stores
  // LastDocData when it is a non-empty object, registers the cash and drops
  // the payment's intent, all in one transaction over payments.db,
  // payments_param.db and cash.db: all of it or nothing. Refused when a row
  // is no longer at -100.
  bool UpdatePay(const nlohmann::json& Pay, const nlohmann::json& Receipt, int PayMean,
                 const nlohmann::json& LastDocData, const TRegisterCash& RegisterCash);

  // Records the receipt about to be printed for a payment already stored at
  // -100 (one row, no "other_pays"). Refused when the row is not at -100 or
  // an intent is already kept for it.
  bool StoreIntent(const nlohmann::json& Pay, const nlohmann::json& Receipt, int PayMean, const TPayIntent& Intent);

  // Records, before "cancel_pay" is sent, that the server is being asked to
  // cancel the payment: Cancel as StoreCancelIntent takes it, without the
  // server's answer, kept with "asked" set. Refused when an intent is
  // already kept for the payment.
  bool MarkCancelAsked(const std::string& Id, const std::string& Receipt, const TPayIntent& Intent, int PayMean,
                       const TCancelRecord& Cancel, const nlohmann::json& ReturnReceipt);
  // Records the return receipt of a cancel the server accepted, before it is
  // printed: Cancel holds what recording the cancel needs (the server's
  // answer among it), kept under the payment's key until the cancel is
  // recorded. It takes the place of the payment's "asked" mark in one
  // statement's transaction; refused when another intent is kept for it.
  bool StoreCancelIntent(const std::string& Id, const std::string& Receipt, const TPayIntent& Intent, int PayMean,
                         const TCancelRecord& Cancel, const nlohmann::json& ReturnReceipt);
  // Forgets the payment's "asked" mark (the server refused the cancel);
  // any other intent of the payment stays.
  bool DropCancelAsked(const std::string& Id, const std::string& Receipt);
  // The server answered 115 to the marked cancel: the mark is kept as
  // waiting for the provider. False when no "asked" mark is kept.
  bool SetCancelWaiting(const std::string& Id, const std::string& Receipt);
  // Before "cancel_pay" is sent again for the marked cancel: the mark dates
  // from now and waits for the provider no more, so the new request is the
  // one whose time-out counts. False when no "asked" mark is kept.
  bool RenewCancelAsked(const std::string& Id, const std::string& Receipt);
  // The receipt an intent waits for is known not to be on the register:
  // Doc -1 (nothing waits), or the next receipt expected as Doc (Uncertain
  // as TPayIntent's DocUncertain).
  bool SetIntentDoc(const std::string& Id, const std::string& Receipt, int Doc, bool Uncertain = false);

  // Receipts whose outcome is not known, oldest first.
  bool ReadIntents(std::vector<TStoredIntent>* Intents);
  // Forgets an intent whose rows are gone.
  bool DropIntent(const std::string& Id, const std::string& Receipt);
  // The receipt is known not to be on the register: the rows stay at -100
  // with the parameters the intent held written to payments_param.db (those
  // already there are kept), and the intent goes, in one transaction.
  bool ReleaseIntent(const std::string& Id, const std::string& Receipt);
  // The print returned success: marked durably before anything else is
  // written, with the register's document number when it told one (>= 0)
  // and its data (GetLastDocData) when given, kept in the payment's
  // kIntentDocData until it is booked. Without a number the expected one
  // stays, unless it was uncertain: then the number is none (-1).
  bool MarkPrinted(const std::string& Id, const std::string& Receipt, int DocNumber,
                   const nlohmann::json& DocData = nlohmann::json());
  // The register's last document is past the expected one: the receipt can
  // no longer be confirmed by it. The first such document is kept.
  bool MarkUnconfirmed(const std::string& Id, const std::string& Receipt, int LastDoc);
  // The key (id, receipt) an intent of the payment is kept under.
  static std::pair<std::string, std::string> IntentKey(const nlohmann::json& Pay);
  // How many of the keys are stored at -100; a key that cannot be read counts.
  int CountUnfinished(const std::vector<std::pair<std::string, std::string>>& Keys);

  const std::string& LastError() const { return FLastError; }
  const std::string& CashDB() const { return FCashDB; }

  // While kept, the calls share one connection to payments.db (with
  // payments_param.db and cash.db attached) and its prepared statements,
  // instead of one connection per call; it holds no transaction between
  // calls, and a file replaced meanwhile is opened anew. Off frees it.
  void KeepOpen(bool Keep);

 private:
  struct TRelease {
    bool owned = true;
    void operator()(TSQLiteDB* db) const {
      if (owned) delete db;
    }
  };
  using TDBHandle = std::unique_ptr<TSQLiteDB, TRelease>;
  // payments.db alone: the kept connection, or one of its own.
  TDBHandle OpenPayments();
  // Rewrites the "cancel" of the payment's "asked" mark with what Edit
  // makes of it, dated now with Redate, in one transaction; false when no
  // such mark is kept.
  bool EditCancelAsked(const std::string& Caller, const std::string& Id, const std::string& Receipt, bool Redate,
                       const std::function<nlohmann::json(TCancelRecord Cancel)>& Edit);
  // The kept connection, opened (or opened anew) when needed; null when
  // not kept or when it cannot be opened. One still holding a transaction
  // (its rollback failed) is closed, which rolls that back, and opened anew.
  TSQLiteDB* Kept();

  // payments.db with payments_param.db attached as [param] (unless told
  // not to) and cash.db as [cash] when asked; null (and LastError set) when
  // it cannot be opened. The caller writes in a scoped transaction of its own.
  TDBHandle OpenForWrite(bool with_cash = false, bool with_params = true);

  std::string FFolder;
  std::string FCashDB;
  std::string FLastError;
  bool FKeep = false;
  std::unique_ptr<TSQLiteDB> FKept;
  // Device and inode of the kept connection's three files.
  std::vector<std::pair<unsigned long, unsigned long>> FKeptFiles;
};

// Writes the payment parameters of failed rows as one indented JSON array to
// pays_path + "NotSaved/" (kind "not_saved") or "NotPrinted/" ("not_printed"),
// named "<point>-<yyyymmddhhnnss>.<kind>". Answers the file path, empty on
// failure.
std::string WriteFailedPays(const std::string& pays_path, const std::string& kind, int point_num,
                            std::chrono::system_clock::time_point when, const nlohmann::json& pays);

}  // namespace tp
