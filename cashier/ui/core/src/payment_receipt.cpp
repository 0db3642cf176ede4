#include "ui_core/payment_receipt.h"

#include <exception>

#include "foundation/log.h"
#include "operations/fiscal_connector.h"
#include "operations/print_processor.h"

namespace tp {

bool PrintReceipt(TFiscalPluginConnector& Connector, const nlohmann::json& Receipt) {
  try {
    if (Connector.FRDisabled()) return true;
    if (!Connector.Connected()) return false;
    TPrintProcessor printer;
    BindPrintProcessor(printer, Connector);
    const bool printed = printer.PrintCheckFromShablon(&Receipt);
    if (!printed) Connector.CancelCheck();
    return printed;
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.PrintReceipt] - [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

}  // namespace tp
