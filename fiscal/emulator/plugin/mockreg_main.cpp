// The library entry of Mockreg: registers the emulator's register class.
#include "emulator/emul_fiscal.h"
#include "fiscal/fiscal_dll_interface.h"

namespace {
__attribute__((constructor)) void LibraryEntry() { tp::FiscalLibraryEntry(&tp::TEMUL_Fiscal::Create); }
}  // namespace
