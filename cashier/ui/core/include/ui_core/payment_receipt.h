#pragma once
// Printing one payment's receipt from its template on the register.
#include <functional>

#include <nlohmann/json.hpp>

namespace tp {

class TFiscalPluginConnector;
class TPrintProcessor;

// True when printed or when the register is switched off; false when the
// register is not connected or the receipt failed. A failed receipt, also
// one whose template printer threw, leaves no document open: it is
// cancelled. The caller connects and disconnects the register. `Bound`, when
// given, sees the template printer after its steps were bound.
bool PrintReceipt(TFiscalPluginConnector& Connector, const nlohmann::json& Receipt,
                  const std::function<void(TPrintProcessor&)>& Bound = {});

}  // namespace tp
