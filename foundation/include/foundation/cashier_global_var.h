#pragma once
// Cashier-wide values filled after start and after login, and money rounding.
#include <string>

#include "foundation/money.h"

namespace tp {

struct TCashierGlobalVar {
  int PersonID = -1;
  int PointNum = 0;
  std::string CurrentPersonName, CashierName;
  std::string OperatorName, OperatorINN, OperatorAddress;
  std::string AgentName, AgentINN, AgentAddress, AgentPhone, AgentDocNum, AgentDocDate;
  bool SmallCheck = false, CheckDeleteBrokenPay = false, DublicatPay = false, KKMMStar = false;
  std::string PointAddress, ServicePhone;
  std::string AppVersion, AppShortVersion, AppCompiledTime;
  bool Use406Services = false;
  bool CashlessEnabled = false;
  Money AccuringFee, AccuringMinFee;
  std::string AccuringServiceID;
};

// The one set of values of the program; touched on the main thread only.
TCashierGlobalVar& CashierVars();
// Back to the start-up values.
void ResetCashierVars();

// Rounds to two decimals: x * 100 in 64-bit extended precision, rounded to an
// integer with ties to even, divided by 100. Follows the exact value of the
// double: 0.125 -> 0.12, 2.675 -> 2.67, 0.025 -> 0.03.
double RoundTo2(double x);

}  // namespace tp
