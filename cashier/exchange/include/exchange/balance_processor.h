#pragma once
// Stores the server's "balance" object: the rows 'balance', 'credit' and
// 'main_balance' of [information_terminal] in "settings.db" and "Terminal.ini"
// [balance]. Any thread; it opens its own connection.
#include <nlohmann/json.hpp>

namespace tp {

class TBalanceProcessor {
 public:
  // False when the rows could not be read or written. Members that are not
  // numbers leave their rows as they are.
  static bool UpdateBalance(const nlohmann::json& balance);
};

}  // namespace tp
