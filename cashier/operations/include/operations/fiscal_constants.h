#pragma once
// The means of payment of "cash.db", and what a register's amount holds.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/money.h"

namespace tp {

// The largest amount a register's amount fields hold: ten whole digits.
inline constexpr Money kRegisterAmountLimit = Money::FromRaw(99999999999900);

struct TPayMean {
  int32_t id = 0;
  std::string name;
  bool is_cash = false;
};

using TPayMMArray = std::vector<TPayMean>;

// The program's list, filled by LoadPayMeans. Main thread only.
TPayMMArray& PayMeans();

// Fills PayMeans from "SELECT * FROM cash_means ORDER BY id" of "cash.db";
// a failed query or no rows keep the previous contents.
void LoadPayMeans();

// "НАЛИЧНЫМИ" for id 1 (no query), else the name of the means; "" when the
// table has no such id or cannot be read.
std::string GetPayMeanName(int32_t Id);

}  // namespace tp
