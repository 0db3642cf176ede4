// The library entry of Tallyhost: registers the Shtrih-M register class.
#include "fiscal/fiscal_dll_interface.h"
#include "shtrih/shtrih_fiscal.h"

namespace {
__attribute__((constructor)) void LibraryEntry() { tp::FiscalLibraryEntry(&tp::TSHTRIH_OLE_13_Fiscal::Create); }
}  // namespace
