#pragma once
// What the desk's controllers and its payment road are given: the folders
// and files of the installation, and the logged-in cashier's values. Both
// are owned by whoever builds the context (the program's edge); the cashier's
// values change while the program runs (login, logout, the shift), so they
// are held by reference and read when used.
#include <string>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"

namespace tp {

struct TDeskContext {
  const TGlobalVars& Files;
  TCashierGlobalVar& Cashier;

  // "Settings.ini" of the configuration folder.
  std::string SettingsIni() const { return Files.ConfigPath + "Settings.ini"; }
};

}  // namespace tp
