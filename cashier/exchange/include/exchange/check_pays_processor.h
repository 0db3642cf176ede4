#pragma once
// Worker of stPaysStatus: asks the server ("check_pays") for the status of
// at most 1000 taken payments whose status is not final, and stores every
// status of the server it answers.
// A full poll at most once an hour; in between only the last 30 minutes.
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"

namespace tp {

class TCheckPaysProcessor : public TCustomProcessor {
 public:
  explicit TCheckPaysProcessor(std::int64_t thread_id);

  const nlohmann::json& Request() const { return FCheckRequest; }

 protected:
  // The reply of the server read into the database (also reached by the reply fuzz target).
  bool ParsCheckResponse(const nlohmann::json& reply);
  void Execute() override;

 private:
  int CheckPaysCount();
  void GetCheckPays();

  int FCheckPaysCount = 0;
  nlohmann::json FCheckRequest;
  bool FReadedCheckPays = false;
  int FSendedPaysCount = 0;
  std::set<std::int64_t> FSentIds;
};

}  // namespace tp
