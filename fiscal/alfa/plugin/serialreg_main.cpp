// The library entry of Serialreg: registers the Alfa-Project register class
// and its settings window.
#include "../qt/settings_view.h"
#include "alfa/serialreg_fiscal.h"
#include "fiscal/fiscal_dll_interface.h"

namespace {
__attribute__((constructor)) void LibraryEntry() {
  tp::alfa::TAlphaProject_Fiscal::ShowSettingsDialog = &tp::alfa::ShowSettingsView;
  tp::FiscalLibraryEntry(&tp::alfa::TAlphaProject_Fiscal::Create);
}
}  // namespace
