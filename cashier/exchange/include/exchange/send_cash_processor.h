#pragma once
// Worker of stSendShifts: reports the open shift, the closed shifts, the
// cash rows (500 at most) and the cash-in and encashment rows (100 at most)
// not yet sent ("cash_info") and marks what the server took.
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"

namespace tp {

class TSendCashProcessor : public TCustomProcessor {
 public:
  explicit TSendCashProcessor(std::int64_t thread_id);

  nlohmann::json GetRequest();
  bool ParsResponse(const nlohmann::json& resp);
  int CashCount() const { return FCashCount; }
  int EncashCount() const { return FEncashCount; }
  int ShiftsCount() const { return FShiftsCount; }

 protected:
  void Execute() override;

 private:
  void GetCurrentShift(nlohmann::json& request);
  void GetShifts(nlohmann::json& request);
  void GetCash(nlohmann::json& request);
  void GetEncash(nlohmann::json& request);

  std::int32_t FCashCount = 0;
  std::int32_t FEncashCount = 0;
  std::int32_t FShiftsCount = 0;
  // Row ids reported in this run, per reply section.
  std::set<std::int64_t> FCurrentIds, FShiftIds, FCashIds, FEncashIds;
};

}  // namespace tp
