#include "foundation/cashier_global_var.h"

#include <cfenv>
#include <cmath>

namespace tp {

TCashierGlobalVar& CashierVars() {
  static TCashierGlobalVar vars;
  return vars;
}

void ResetCashierVars() { CashierVars() = TCashierGlobalVar(); }

double RoundTo2(double x) {
  if (!std::isfinite(x)) return x;
  // long double is the x87 extended format here: 64-bit mantissa, as the rule asks.
  static_assert(sizeof(long double) >= 10, "extended precision expected");
  const long double scaled = static_cast<long double>(x) * 100.0L;
  if (std::fabs(scaled) >= 9.2e18L) return x;
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const long long n = std::llrintl(scaled);
  std::fesetround(saved);
  return static_cast<double>(static_cast<long double>(n) / 100.0L);
}

}  // namespace tp
