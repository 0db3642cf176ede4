#pragma once
// Cashier-wide values filled after start and after login, and money rounding.
#include <atomic>
#include <string>

#include "foundation/money.h"

namespace tp {

// An integer that worker threads read while the main thread writes it.
class TSharedInt {
 public:
  constexpr TSharedInt(int v = 0) noexcept : v_(v) {}
  TSharedInt(const TSharedInt& o) noexcept : v_(o.v_.load()) {}
  TSharedInt& operator=(const TSharedInt& o) noexcept {
    v_.store(o.v_.load());
    return *this;
  }
  TSharedInt& operator=(int v) noexcept {
    v_.store(v);
    return *this;
  }
  operator int() const noexcept { return v_.load(); }

 private:
  std::atomic<int> v_;
};

struct TCashierGlobalVar {
  TSharedInt PersonID = -1;  // read by the exchange workers
  int PointNum = 0;
  std::string CurrentPersonName, CashierName;
  std::string OperatorName, OperatorINN, OperatorAddress;
  std::string AgentName, AgentINN, AgentAddress, AgentPhone, AgentDocNum, AgentDocDate;
  // "settings.db" [settings] "small_сheck", "check_delete_broken_pay",
  // "dublicat_pay", "kkm_mstar". The "с" of "small_сheck" is Cyrillic: the
  // key is spelt so in the settings the server sends and the points store,
  // so it is read as it is.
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
