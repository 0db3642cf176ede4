#pragma once
// Worker of stSendStatus: request "cashier-point-param" and its reply
// applied: point parameters, updater profiles and rules files, payment
// statuses, cash references, settings, data hashes (which queue downloads)
// and the balance.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"

namespace tp {

class TStatusProcessor : public TCustomProcessor {
 public:
  explicit TStatusProcessor(std::int64_t thread_id);

  // Applies a reply whose "rc" is not 0; always true.
  bool UpdateConfig(const nlohmann::json& reply);
  void UpdateHashes(const nlohmann::json& hashes);
  void UpdateBalance(const nlohmann::json& balance);

 protected:
  void Execute() override;

 private:
  bool UpdatePointParams(const nlohmann::json& params);
  bool UpdateUpdaterProfiles(const nlohmann::json& profiles);
  bool UpdateSettings(const nlohmann::json& settings);
  bool UpdatePaymentStatuses(const nlohmann::json& statuses);
  bool UpdateCashReferences(const nlohmann::json& references);
  // Key/value rows of `table` ("information_terminal" or "settings") made
  // equal to the object's members; rows of other keys stay.
  bool UpdateKeyValues(TSQLiteDB& db, const std::string& table, const nlohmann::json& values, const char* tag);

  std::string FTerminalSettFile;
  std::string FSenderSettFile;
  std::string FHardwareSettFile;
  std::string FConnectionSettFile;
};

}  // namespace tp
