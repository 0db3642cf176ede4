#pragma once
// Stored payments: the insert at status -100, the update to -10 after the
// receipt was printed, and the support files of failed queue rows.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "foundation/sqlite_db.h"

namespace tp {

// What the register is expected to show for a receipt about to be printed:
// the document number (-1 when no fiscal document is expected or the
// register could not tell) and the receipt's amount.
struct TPayIntent {
  int DocNumber = -1;
  Money Amount;
};

// A receipt whose outcome was not known when it was recorded, with what
// finishing it needs.
struct TStoredIntent {
  std::string Id, Receipt;
  int DocNumber = -1;
  Money Amount;
  int PayMean = 1;
  nlohmann::json Pay, StoredReceipt;
  std::string DateIntent;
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

  // Stores the payment (or each of its "other_pays") with its parameters,
  // and with `Intent` the receipt it waits for, all in one transaction.
  // Every value is bound; a value that is not a valid number fails the call
  // and stores nothing.
  bool InsertPay(const nlohmann::json& Pay, const nlohmann::json& Receipt, int PayMean,
                 const TPayIntent* Intent = nullptr);
  // Sets the register's data and the final receipt parameters, stores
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

  // Receipts whose outcome is not known, oldest first.
  bool ReadIntents(std::vector<TStoredIntent>* Intents);
  // Forgets an intent: its receipt is known not to be on the register (the
  // rows stay at -100), or its rows are gone.
  bool DropIntent(const std::string& Id, const std::string& Receipt);
  // How many of the keys are stored at -100.
  int CountUnfinished(const std::vector<std::pair<std::string, std::string>>& Keys);

  const std::string& LastError() const { return FLastError; }

 private:
  // payments.db with payments_param.db attached as [param] (and cash.db as
  // [cash] when asked), in a fresh transaction; null (and LastError set)
  // when it cannot be opened.
  std::unique_ptr<TSQLiteDB> OpenForWrite(bool with_cash = false);
  bool CommitOrRollback(TSQLiteDB& db, const char* log_tag);

  std::string FFolder;
  std::string FCashDB;
  std::string FLastError;
};

// Writes the payment parameters of failed rows as one indented JSON array to
// pays_path + "NotSaved/" (kind "not_saved") or "NotPrinted/" ("not_printed"),
// named "<point>-<yyyymmddhhnnss>.<kind>". Answers the file path, empty on
// failure.
std::string WriteFailedPays(const std::string& pays_path, const std::string& kind, int point_num,
                            std::chrono::system_clock::time_point when, const nlohmann::json& pays);

}  // namespace tp
