#pragma once
// Values of payment documents as the records store them.
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/json_writer.h"

namespace tp::json_text {

// A string as it is, null as "", anything else as compact JSON.
inline std::string Text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return JsonWrite(v, JsonOrder::Name, true);
}

// The member's text; "" when it is absent.
inline std::string Field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : Text(*it);
}

}  // namespace tp::json_text
