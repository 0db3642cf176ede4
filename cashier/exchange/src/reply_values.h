#pragma once
// Reading values of the server's replies and of the local rows the workers
// send: numbers are parsed (never pasted into SQL), texts are taken as they are.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tp::exch {

// An integer: a JSON integer, a JSON float without fraction, or a text of
// decimal digits (sign and surrounding blanks allowed).
std::optional<std::int64_t> ReplyInteger(const nlohmann::json& v);
// Member `name` of an object read as ReplyInteger; nothing when absent.
std::optional<std::int64_t> ReplyInteger(const nlohmann::json& obj, const char* name);
// A number: a JSON number or a decimal text with ".".
std::optional<double> ReplyNumber(const nlohmann::json& v);
std::optional<double> ReplyNumber(const nlohmann::json& obj, const char* name);
// Member `name` of an object as text: a string as it is, null or a missing
// member as "", true/false, numbers and structures as compact JSON.
std::string ReplyText(const nlohmann::json& v);
std::string ReplyText(const nlohmann::json& obj, const char* name);

// Only [A-Za-z0-9_-], not empty.
bool IsPlainName(const std::string& name);
bool HasLineBreak(const std::string& text);
std::string UpperAscii(std::string s);
std::string LowerAscii(std::string s);

// A text of a stored JSON value parsed; null when empty or not JSON.
nlohmann::json ParseStoredJson(const std::string& text);
// Compact JSON of this subsystem: members by name, non-ASCII escaped.
std::string WriteJson(const nlohmann::json& v);

// Local time as "yyyy-mm-dd hh:nn:ss".
std::string FormatLocalSQL(std::chrono::system_clock::time_point t);

// An integer text: the number, or -1 when it is not one.
std::int64_t IntegerOrMinusOne(const std::string& text);

}  // namespace tp::exch
