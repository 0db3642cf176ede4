#pragma once
// Worker of stGetUsers: sends the users added here and not yet sent, and
// takes the server's users and permission descriptions ("users.db").
// Passwords are kept enciphered with the string cipher.
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"

namespace tp {

class TUsersProcessor : public TCustomProcessor {
 public:
  explicit TUsersProcessor(std::int64_t thread_id);

  nlohmann::json GetRequest();
  bool ParsResponse(const nlohmann::json& resp);
  int UsersCount() const { return FUsersCount; }

 protected:
  void Execute() override;

 private:
  std::int32_t FUsersCount = 0;
  std::set<std::int64_t> FSentIds;
};

}  // namespace tp
