// The library entry of Comreg: registers the ATOL register class and its
// settings window.
#include "../qt/settings_view.h"
#include "atol/atol_fiscal.h"
#include "fiscal/fiscal_dll_interface.h"

namespace {
__attribute__((constructor)) void LibraryEntry() {
  tp::atol::TATOL_OLE_10_Fiscal::ShowSettingsDialog = &tp::atol::ShowSettingsView;
  tp::FiscalLibraryEntry(&tp::atol::TATOL_OLE_10_Fiscal::Create);
}
}  // namespace
