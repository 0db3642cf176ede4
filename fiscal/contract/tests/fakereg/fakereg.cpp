// The scripted register as a plug-in library of the current form.
#include "fake_register.h"
#include "fiscal/fiscal_dll_interface.h"

namespace {
__attribute__((constructor)) void LibraryEntry() {
  tp::FiscalLibraryEntry(&tp::test::TFakeRegister::Create);
#ifdef FAKEREG_NO_SETTINGS
  tp::SetSettingsReady(false);  // a library whose LoadSettings reads nothing
#endif
}
}  // namespace
