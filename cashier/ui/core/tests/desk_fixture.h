#pragma once
// A desk context for the tests: the folders and files of an installation's
// program folder, computed as the program computes them, and cashier values
// of the test's own (a fresh set for each test: nothing to reset).
#include <string>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "ui_core/desk_context.h"

namespace tp::test {

class Desk {
 public:
  explicit Desk(const std::string& app_path) : files(ComputeGlobalVars(app_path, {})) {}
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  TGlobalVars files;
  TCashierGlobalVar cashier;
  const TDeskContext ctx{files, cashier};
};

// Code below the desk that still reads the program's own cashier values
// (the print processor) sees the test's while this lives; the start-up
// values are back after.
class ProgramCashierValues {
 public:
  explicit ProgramCashierValues(const TCashierGlobalVar& values) { CashierVars() = values; }
  ~ProgramCashierValues() { ResetCashierVars(); }
  ProgramCashierValues(const ProgramCashierValues&) = delete;
  ProgramCashierValues& operator=(const ProgramCashierValues&) = delete;
};

}  // namespace tp::test
