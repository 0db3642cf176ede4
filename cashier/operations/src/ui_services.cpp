#include "operations/ui_services.h"

namespace tp {
namespace {

IUIServices* Installed = nullptr;

}  // namespace

IUIServices* UIServices() { return Installed; }

void SetUIServices(IUIServices* Services) { Installed = Services; }

}  // namespace tp
