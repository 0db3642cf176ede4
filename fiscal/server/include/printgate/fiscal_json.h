#pragma once
// The JSON texts of the fiscal server's messages.
#include <string>

#include <nlohmann/json.hpp>

namespace tp::printgate {

// A received JSON text (bytes of the ANSI code page); raises
// std::runtime_error when it is not JSON.
nlohmann::json ParseFiscalJson(const std::string& bytes);

}  // namespace tp::printgate
