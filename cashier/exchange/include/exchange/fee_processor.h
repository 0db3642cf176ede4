#pragma once
// Worker of the fee scales download ("fee"): the fee steps of every
// available service into "fee.db", the availability, prefix, priority and
// maximum amount of the services and the start page buttons into
// "services.db".
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"
#include "exchange/sql_script.h"

namespace tp {

class TFeeProcessor : public TCustomProcessor {
 public:
  explicit TFeeProcessor(TSendType type = stGetFee, const std::string& params = std::string(),
                         std::int64_t thread_id = 0);
  ~TFeeProcessor() override;

  int FeeUpdatedCount() const { return FFeeUpdatedCount; }
  int ServicesUpdatedCount() const { return FServicesUpdatedCount; }
  int ServicesEnabledCount() const { return FServicesEnabledCount; }
  int ServicesDisabledCount() const { return FServicesDisabledCount; }
  bool SrvDBError() const { return FSrvDBError; }
  bool FeeDBError() const { return FFeeDBError; }

 protected:
  void Execute() override;

 private:
  struct TStoredService {
    std::string enable, prefix, priority, max_amount;
  };

  void LoadServices();
  nlohmann::json GetFeeRequest();
  bool ParseFee(const nlohmann::json& response);
  bool UpdateFee();
  // False when the element cannot be written (its script then fails).
  bool GetFeeSQL(const nlohmann::json& element, TSQLScript& sql);
  bool GetServiceUpdateSQL(const nlohmann::json& element, TSQLScript& sql);
  bool UpdateTopButtons();
  // A value for a column of services: as text for a text column, else as a number.
  bool ColumnValue(const std::string& column, const std::string& text, TSQLParam& value) const;

  std::unique_ptr<TSQLiteDB> FDBSrv;
  nlohmann::json FFeeArr, FTopButtons;
  std::map<std::string, TStoredService> FServices;
  std::map<std::string, bool> FTextColumns;  // column of services -> declared as text
  int FFeeUpdatedCount = 0, FServicesUpdatedCount = 0, FServicesEnabledCount = 0, FServicesDisabledCount = 0;
  int FCategoriesCount = 0, FSubCategoriesCount = 0;
  bool FSrvDBError = false, FFeeDBError = false;
};

}  // namespace tp
