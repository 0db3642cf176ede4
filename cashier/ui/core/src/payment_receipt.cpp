/*
 * Prints one receipt from its template through the fiscal connector and cancels the open document
 * whenever printing fails or throws after setup. A disabled fiscal register counts as printed, and
 * a register that is not connected counts as not printed.
 */
#include "ui_core/payment_receipt.h"

#include <exception>

#include "foundation/log.h"
#include "operations/fiscal_connector.h"
#include "operations/print_processor.h"

namespace tp {

bool PrintReceipt(TFiscalPluginConnector& Connector, const nlohmann::json& Receipt,
                  const std::function<void(TPrintProcessor&)>& Bound) {
  // started becomes true only after the printer is bound and the Bound callback has run, so a
  // failure during setup never sends a cancel.
  bool started = false;
  try {
    if (Connector.FRDisabled()) return true;
    if (!Connector.Connected()) return false;
    TPrintProcessor printer;
    BindPrintProcessor(printer, Connector);
    if (Bound) Bound(printer);
    started = true;
    const bool printed = printer.PrintCheckFromShablon(&Receipt);
    // A print that answers false is cancelled at once and returns false, with no second cancel
    // below.
    if (!printed) Connector.CancelCheck();
    return printed;
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.PrintReceipt] - [" + std::string(e.what()) + "]", lmError);
  } catch (...) {
    TLog::GetInstance().Add("[TMainForm.PrintReceipt] - [Неизвестная ошибка]", lmError);
  }
  // A document the printer opened before it threw would block the next one.
  if (started) {
    try {
      Connector.CancelCheck();
    } catch (const std::exception& e) {
      TLog::GetInstance().Add("[TMainForm.PrintReceipt] - [" + std::string(e.what()) + "]", lmError);
    }
  }
  return false;
}

}  // namespace tp
