/*
 * Routes user-interface calls either to the globally installed services or, inside a
 * TPageCallBoxes scope, to a per-thread substitute that shows no message boxes. The substitute
 * reports each box to Told and answers it with Cancel, No or OK depending on its buttons, and
 * forwards everything else to the installed services. Each scope saves and restores the previous
 * thread value, so scopes must end in reverse order.
 */
#include "operations/ui_services.h"

namespace tp {
namespace {

IUIServices* Installed = nullptr;

}  // namespace

struct TPageCallBoxes::TDiverted : IUIServices {
  TTold Told;
  int Notify(const std::string& Text, const std::string& Caption, int Kind) override {
    if (Told) Told(Text, Caption, Kind);
    switch (Kind & 0x0F) {
      case kMbOkCancel:
      case kMbYesNoCancel: return kIdCancel;
      case kMbYesNo: return kIdNo;
      default: return kIdOk;
    }
  }
  void Pump() override {
    if (Installed) Installed->Pump();
  }
  void PumpWithoutInput() override {
    if (Installed) Installed->PumpWithoutInput();
  }
  uint32_t AppWindowHandle() const override { return Installed ? Installed->AppWindowHandle() : 0; }
  IWaitForm* WaitForm() override { return Installed ? Installed->WaitForm() : nullptr; }
};

namespace {

// The services of the innermost page call of this thread.
thread_local IUIServices* t_diverted = nullptr;

}  // namespace

IUIServices* UIServices() { return t_diverted ? t_diverted : Installed; }

void SetUIServices(IUIServices* Services) { Installed = Services; }

bool InPageCall() { return t_diverted != nullptr; }

TPageCallBoxes::TPageCallBoxes(TTold told) : FDiverted(std::make_unique<TDiverted>()), FOuter(t_diverted) {
  FDiverted->Told = std::move(told);
  t_diverted = FDiverted.get();
}

TPageCallBoxes::~TPageCallBoxes() { t_diverted = FOuter; }

// Clears the diversion for its lifetime, so UIServices() returns the installed services even
// inside a page call.
TOwnBoxesScope::TOwnBoxesScope() : FOuter(t_diverted) { t_diverted = nullptr; }

TOwnBoxesScope::~TOwnBoxesScope() { t_diverted = FOuter; }

}  // namespace tp
