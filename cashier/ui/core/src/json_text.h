#pragma once
// Values of payment documents as the records store them.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/json_writer.h"
#include "foundation/str_utils.h"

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

// A value as an integer: a whole number, or the text of one (blanks around
// it allowed); nothing otherwise.
inline std::optional<std::int64_t> Integer(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string t = TrimText(v.get<std::string>());
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) return n;
  }
  return std::nullopt;
}

}  // namespace tp::json_text
