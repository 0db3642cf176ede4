#pragma once
// Worker of stSendPays: the payments waiting with status -10 go to the
// server in batches (request "pays"), each item signed; the reply's statuses
// and ids are written back, its "balance" stored.
#include <cstdint>
#include <map>
#include <utility>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"
#include "operations/pay_record.h"

namespace tp {

class TSendPaysProcessor : public TCustomProcessor {
 public:
  // Status of a payment the server refused: it leaves the upload until the
  // next program start, which offers it once more (ReturnRefusedPays).
  static constexpr int kRefusedStatus = kPayStatusRefused;

  explicit TSendPaysProcessor(std::int64_t thread_id);

  // Puts the refused payments of "payments.db" back to -10; their number,
  // -1 on failure (logged).
  static int ReturnRefusedPays(const std::string& payments_db);

  // Upper-case MD5 of id, receipt, acc, amount_pl with two decimals,
  // date_pay, encash_guid and the certificate body, joined.
  static std::string PaySign(const std::string& id, const std::string& receipt, const std::string& acc,
                             double amount_pl, const std::string& date_pay, const std::string& encash_guid,
                             const std::string& cert_body);

  // Steps of a run on a "payments.db" connection with [cash] and [param]
  // attached (public for the benchmark).
  // The payments waiting; -1 when the count fails.
  int CountAcceptedPays(TSQLiteDB& db);
  // Fills the request with the oldest batch; invalid items get -109.
  bool GetAcceptedPays(TSQLiteDB& db, int batch_size);
  // Writes the reply's statuses; false when an item was refused or not
  // stored. A refused payment gets kRefusedStatus.
  bool ParsResponse(TSQLiteDB& db, const nlohmann::json& reply);
  int RefusedPaysCount() const { return FRefusedPaysCount; }

  const nlohmann::json& Request() const { return FRequest; }
  int SendedPaysCount() const { return FSendedPaysCount; }
  // Attaches cash.db as [cash] and payments_param.db as [param].
  static void AttachDatabases(TSQLiteDB& db);
  // The selection of a batch (its one value: the batch size).
  static const char* AcceptedPaysSQL();

 protected:
  void Execute() override;

 private:
  void UpdateIncorrectPay(const std::string& id, const std::string& receipt);
  // "[acc] - [amount руб.] - [id] - [receipt]" of a sent item.
  std::string PayName(const nlohmann::json& item) const;

  int FSendedPaysCount = 0;
  int FRefusedPaysCount = 0;
  bool FStoreFailed = false;  // a status of the reply could not be written
  int FAcceptedPaysCount = -1;
  nlohmann::json FRequest;
  bool FReadedPays = false;
  nlohmann::json FPaysForSend;
  // The items in "pays" by id and receipt (the joined key of FPaysForSend
  // can be the same for two payments).
  std::map<std::pair<std::string, std::string>, nlohmann::json> FSent;
};

}  // namespace tp
