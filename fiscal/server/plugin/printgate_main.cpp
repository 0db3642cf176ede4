// The library entry of Printgate: registers the fiscal server register
// class, its settings window and the system printer's PDF rendering; the
// plug-in reads its own settings, so LoadSettings reads nothing; and the
// host's check of a cashier's right, which the settings window asks before
// it sends or drops a held receipt.
#include <string>
#include <type_traits>

#include "../qt/printgate_views.h"
#include "fiscal/fiscal_abi.h"
#include "fiscal/fiscal_dll_interface.h"
#include "platform/codepage.h"
#include "printgate/printgate_fiscal.h"
#include "printgate/settings_form.h"
#include "printgate/win_printer.h"

namespace {
// The window and the renderer are handed over when the register object is
// made: the library's static objects that hold them are constructed after
// this library's entry, which would leave them empty.
std::unique_ptr<tp::TAbstartctFiscal> CreateWithViews(uint32_t AppHandle) {
  tp::printgate::TPrintgate::ShowSettingsDialog = &tp::printgate::ShowSettingsView;
  tp::printgate::SetRtfRenderer(&tp::printgate::RenderRtfToPdf);
  return tp::printgate::TPrintgate::Create(AppHandle);
}

__attribute__((constructor)) void LibraryEntry() {
  tp::FiscalLibraryEntry(&CreateWithViews);
  tp::SetSettingsReady(false);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) uint8_t SetPermissionCheck(TFiscalPermissionCheck Check) {
  try {
    if (!Check) {
      tp::printgate::SetHostPermissionCheck(nullptr);
      return 1;
    }
    tp::printgate::SetHostPermissionCheck([Check](const std::string& Permission) {
      const std::u16string name = tp::platform::Utf8ToUtf16(Permission);
      return Check(name.c_str(), static_cast<int32_t>(name.size())) != 0;
    });
    return 1;
  } catch (...) {
    return 0;
  }
}
static_assert(std::is_same_v<decltype(&SetPermissionCheck), TFiscalSetPermissionCheck>);
