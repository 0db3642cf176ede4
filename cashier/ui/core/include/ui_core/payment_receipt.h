#pragma once
// Printing one payment's receipt from its template on the register.
#include <nlohmann/json.hpp>

namespace tp {

class TFiscalPluginConnector;

// True when printed or when the register is switched off; false when the
// register is not connected or the receipt failed (its open document is
// cancelled). The caller connects and disconnects the register.
bool PrintReceipt(TFiscalPluginConnector& Connector, const nlohmann::json& Receipt);

}  // namespace tp
