#pragma once
// The program's desk context: the process-wide folders and files and the
// cashier's values, as the windows hand them to the controllers.
#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "ui_core/desk_context.h"

namespace tp {

inline TDeskContext ProgramDeskContext() { return TDeskContext{GlobalVars(), CashierVars()}; }

}  // namespace tp
