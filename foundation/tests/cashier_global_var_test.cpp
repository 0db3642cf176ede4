/*
 * Checks RoundTo2, which rounds a double to cents by its exact binary value, and checks that
 * ResetCashierVars restores the cashier variables' start values.
 */
#include "foundation/cashier_global_var.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tp;

// Ties that are exact in binary, such as 0.125 and 0.375, go to the even cent; 2.675 is stored
// just below the half, so it gives 2.67.
TEST(RoundTo2, FollowsTheExactValueOfTheDouble) {
  struct Case {
    double in, out;
  } cases[] = {
      {0.125, 0.12},  {-0.125, -0.12}, {0.135, 0.14},   {0.145, 0.14},  {2.675, 2.67},
      {0.025, 0.03},  {1.005, 1.0},    {99.995, 100.0}, {0.0, 0.0},     {1234.5678, 1234.57},
      {-2.675, -2.67}, {0.375, 0.38},  {10.0, 10.0},    {0.004999, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTo2(c.in), c.out) << c.in;
}

TEST(RoundTo2, OutOfRangeValuesComeBackUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(RoundTo2(inf), inf);
  EXPECT_TRUE(std::isnan(RoundTo2(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(RoundTo2(1e300), 1e300);
}

TEST(CashierVars, StartValues) {
  // These values are changed first so the reset can be seen overwriting them.
  CashierVars().PersonID = 17;
  CashierVars().Use406Services = true;
  ResetCashierVars();
  EXPECT_EQ(CashierVars().PersonID, -1);
  EXPECT_EQ(CashierVars().PointNum, 0);
  EXPECT_FALSE(CashierVars().Use406Services);
  EXPECT_EQ(CashierVars().AccuringFee.Raw(), 0);
}
