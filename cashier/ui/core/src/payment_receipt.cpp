#include "ui_core/payment_receipt.h"

#include <exception>

#include "foundation/log.h"
#include "foundation/page_budget.h"
#include "operations/fiscal_connector.h"
#include "operations/print_processor.h"

namespace tp {

bool PrintReceipt(TFiscalPluginConnector& Connector, const nlohmann::json& Receipt,
                  const std::function<void(TPrintProcessor&)>& Bound) {
  bool started = false;
  bool for_page = false;
  // A page's receipt writes page lines.
  const auto log = [&for_page](const std::string& text) {
    if (for_page) {
      PageLog(PageLogText(text), lmError);
    } else {
      TLog::GetInstance().Add(text, lmError);
    }
  };
  try {
    if (Connector.FRDisabled()) return true;
    if (!Connector.Connected()) return false;
    TPrintProcessor printer;
    BindPrintProcessor(printer, Connector);
    if (Bound) Bound(printer);
    for_page = printer.ForPage;
    started = true;
    const bool printed = printer.PrintCheckFromShablon(&Receipt);
    if (!printed) Connector.CancelCheck();
    return printed;
  } catch (const std::exception& e) {
    log("[TMainForm.PrintReceipt] - [" + std::string(e.what()) + "]");
  } catch (...) {
    log("[TMainForm.PrintReceipt] - [Неизвестная ошибка]");
  }
  // A document the printer opened before it threw would block the next one.
  if (started) {
    try {
      Connector.CancelCheck();
    } catch (const std::exception& e) {
      log("[TMainForm.PrintReceipt] - [" + std::string(e.what()) + "]");
    }
  }
  return false;
}

bool PrintPageReceipt(TFiscalPluginConnector& Connector, const nlohmann::json& Receipt) {
  return PrintReceipt(Connector, Receipt, [](TPrintProcessor& printer) { printer.ForPage = true; });
}

}  // namespace tp
