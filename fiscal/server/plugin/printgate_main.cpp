// The library entry of Printgate: registers the fiscal server register
// class, its settings window and the system printer's PDF rendering; the
// plug-in reads its own settings, so LoadSettings reads nothing.
#include "../qt/printgate_views.h"
#include "fiscal/fiscal_dll_interface.h"
#include "printgate/printgate_fiscal.h"
#include "printgate/win_printer.h"

namespace {
__attribute__((constructor)) void LibraryEntry() {
  tp::printgate::TPrintgate::ShowSettingsDialog = &tp::printgate::ShowSettingsView;
  tp::printgate::SetRtfRenderer(&tp::printgate::RenderRtfToPdf);
  tp::FiscalLibraryEntry(&tp::printgate::TPrintgate::Create);
  tp::SetSettingsReady(false);
}
}  // namespace
