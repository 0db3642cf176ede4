/*
 * Parses text from the fiscal server as JSON after converting it from the ANSI code page to UTF-8,
 * and throws when it does not parse.
 */
#include "printgate/fiscal_json.h"

#include <stdexcept>

#include "foundation/json_writer.h"
#include "platform/codepage.h"

namespace tp::printgate {

nlohmann::json ParseFiscalJson(const std::string& bytes) {
  bool ok = false;
  nlohmann::json v = JsonParse(platform::AnsiToUtf8(bytes), &ok);
  if (!ok) throw std::runtime_error("The received text is not JSON");
  return v;
}

}  // namespace tp::printgate
