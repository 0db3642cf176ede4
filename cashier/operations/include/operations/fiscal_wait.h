#pragma once
// The program's wait window while the desk waits for the fiscal server: a
// packet's close, or a receipt sent alone, waits up to a minute for its
// answer, and the desk must not look frozen meanwhile. The other registers
// answer at once: no window.
#include <string>

#include "operations/fiscal_connector.h"
#include "operations/ui_services.h"

namespace tp {

inline constexpr char kWaitServerReceipt[] = "Чек регистрируется\r\nна фискальном сервере";
inline constexpr char kWaitServerReceipts[] = "Чеки регистрируются\r\nна фискальном сервере";
inline constexpr char kWaitServerReturnReceipt[] = "Чек возврата регистрируется\r\nна фискальном сервере";
inline constexpr char kWaitServerQueue[] = "Проверяем очередь чеков\r\nфискального сервера";

// Shows the wait window with Text for its lifetime when the register is a
// fiscal server and not switched off; hides it at the end.
class TFiscalServerWait {
 public:
  TFiscalServerWait(const TFiscalPluginConnector& Fiscal, const std::string& Text) {
    IUIServices* ui = UIServices();
    if (!ui || !Fiscal.Caps().ServerKeepsShift || !Fiscal.FREnabled()) return;
    FForm = ui->WaitForm();
    if (!FForm) return;
    FForm->SetShowCancelButton(false);
    FForm->SetText(Text, true);
    FForm->Show();
    // A receipt may be open: the cashier's clicks wait until it is done.
    ui->PumpWithoutInput();
  }
  ~TFiscalServerWait() {
    try {
      if (FForm) FForm->Hide();
    } catch (...) {
    }
  }
  TFiscalServerWait(const TFiscalServerWait&) = delete;
  TFiscalServerWait& operator=(const TFiscalServerWait&) = delete;

 private:
  IWaitForm* FForm = nullptr;
};

}  // namespace tp
