/*
 * Reads loosely typed values from server replies and stored rows and formats local values for the
 * exchange code. Integers and numbers come from JSON numbers or from strict decimal texts, and
 * anything else yields an empty optional. Texts are taken as they are, and other values are
 * written as JSON. The helpers keep no state, and the paired overloads that take a member name
 * only look it up before passing the value to the single-value form.
 */
#include "reply_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "foundation/json_writer.h"
#include "foundation/str_utils.h"

namespace tp::exch {
namespace {

// Each character is checked as a digit before strtoll, so blanks inside, hex or trailing junk are
// rejected, and a lone sign is refused. Overflow such as "9223372036854775808" sets ERANGE and
// yields nothing.
std::optional<std::int64_t> ReplyParseInteger(const std::string& raw) {
  const std::string s = TrimText(raw);
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// A decimal text such as "-.5" gives -0.5, while "." has no digits and "1e5" or "1,5" hold a
// refused character.
std::optional<double> ParseNumber(const std::string& raw) {
  const std::string s = TrimText(raw);
  if (s.empty()) return std::nullopt;
  // Digits with at most one "." and an optional sign; no exponent, no ",".
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') digits = true;
    else if (s[i] == '.' && !dot) dot = true;
    else return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

std::optional<std::int64_t> ReplyInteger(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    // Unsigned values above INT64_MAX would wrap when read as int64, so they are refused.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The 9.0e18 bound keeps the cast inside the int64 range, whose maximum is about 9.22e18. So
    // 3.0 gives 3 and 3.5 gives nothing.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return ReplyParseInteger(v.get<std::string>());
  return std::nullopt;
}

std::optional<std::int64_t> ReplyInteger(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  return it == obj.end() ? std::nullopt : ReplyInteger(*it);
}

std::optional<double> ReplyNumber(const nlohmann::json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return ParseNumber(v.get<std::string>());
  return std::nullopt;
}

std::optional<double> ReplyNumber(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  return it == obj.end() ? std::nullopt : ReplyNumber(*it);
}

std::string ReplyText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  // Values that are not strings or null, such as true or 12, are written by JsonWrite with members
  // ordered by name.
  return JsonWrite(v, JsonOrder::Name, false);
}

std::string ReplyText(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return std::string();
  auto it = obj.find(name);
  return it == obj.end() ? std::string() : ReplyText(*it);
}

bool IsPlainName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

std::string UpperAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

nlohmann::json ParseStoredJson(const std::string& text) {
  // A blank text becomes null without calling the parser, and a failed parse also gives null.
  if (TrimText(text).empty()) return nullptr;
  bool ok = false;
  nlohmann::json v = JsonParse(text, &ok);
  return ok ? v : nlohmann::json(nullptr);
}

std::string WriteJson(const nlohmann::json& v) { return JsonWrite(v, JsonOrder::Name, true); }

std::string FormatLocalSQL(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm lt{};
  // localtime_r fills the caller's tm, and the 19-character result fits in the 32-byte buffer.
  localtime_r(&tt, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
  return buf;
}

// A valid "-1" text and a non-number both give -1, so callers cannot tell them apart.
std::int64_t IntegerOrMinusOne(const std::string& text) { return ReplyParseInteger(text).value_or(-1); }

}  // namespace tp::exch
