#pragma once
// Stored payments: the insert at status -100, the update to -10 after the
// receipt was printed, and the support files of failed queue rows.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "foundation/sqlite_db.h"

namespace tp {

class TPaymentRecords {
 public:
  // Registers a paid amount in the shift's cash: settlement account, amount,
  // means of payment, operation type.
  using TRegisterCash = std::function<bool(const std::string&, Money, int, int)>;

  // The folder holding "payments.db" and "payments_param.db".
  explicit TPaymentRecords(std::string db_folder) : FFolder(std::move(db_folder)) {}

  // Stores the payment (or each of its "other_pays") with its parameters.
  // Every value is bound; a value that is not a valid number fails the call
  // and stores nothing.
  bool InsertPay(const nlohmann::json& Pay, const nlohmann::json& Receipt, int PayMean);
  // Sets the register's data and the final receipt parameters, stores
  // LastDocData when it is a non-empty object, then registers the cash; a
  // failed registration rolls the update back.
  bool UpdatePay(const nlohmann::json& Pay, const nlohmann::json& Receipt, int PayMean,
                 const nlohmann::json& LastDocData, const TRegisterCash& RegisterCash);

  const std::string& LastError() const { return FLastError; }

 private:
  // payments.db with payments_param.db attached as [param], in a fresh
  // transaction; null (and LastError set) when it cannot be opened.
  std::unique_ptr<TSQLiteDB> OpenForWrite();
  bool CommitOrRollback(TSQLiteDB& db, const char* log_tag);

  std::string FFolder;
  std::string FLastError;
};

// Writes the payment parameters of failed rows as one indented JSON array to
// pays_path + "NotSaved/" (kind "not_saved") or "NotPrinted/" ("not_printed"),
// named "<point>-<yyyymmddhhnnss>.<kind>". Answers the file path, empty on
// failure.
std::string WriteFailedPays(const std::string& pays_path, const std::string& kind, int point_num,
                            std::chrono::system_clock::time_point when, const nlohmann::json& pays);

}  // namespace tp
