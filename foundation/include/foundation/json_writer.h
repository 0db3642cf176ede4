#pragma once
// The one JSON writer of the system, plus dotted member paths and the parser
// of JSON text with its nesting limit. Values are nlohmann::json. The writer
// keeps its own stack, so a value of any depth is written.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tp {

// Member order of written objects.
//   Hash: by JsonHashName ascending (unsigned), equal hashes by name.
//   Name: by name.
// Names compare ordinally by their UTF-16 code units.
enum class JsonOrder { Hash, Name };

// h := h * 129 + unit + 0x9E370001 (mod 2^32) over the UTF-16 code units of
// the name, starting from 0.
std::uint32_t JsonHashName(const std::string& utf8_name);

// Writes v compact (no blanks) or, with indent, two spaces per level.
// Strings: '"', '\\' and control characters are escaped; with
// escape_non_ascii every non-ASCII character becomes \uxxxx (lower-case hex,
// a surrogate pair above U+FFFF). Bytes that are not valid UTF-8 are written
// as U+FFFD. Doubles: shortest text that reads back exactly, always with ".",
// an exponent only below 1e-6 or from 1e21 on; NaN and infinities as null.
std::string JsonWrite(const nlohmann::json& v, JsonOrder order, bool escape_non_ascii,
                      bool indent = false);

// Dotted member path: "a.b" is member "b" of the object member "a"; an empty
// path is the root. With create, missing members (and null values on the way)
// become objects and the last one null. Answers nullptr when a member is
// missing (without create) or a value on the way is neither object nor null.
nlohmann::json* JsonPath(nlohmann::json& root, const std::string& dotted, bool create);
const nlohmann::json* JsonPath(const nlohmann::json& root, const std::string& dotted);

// Puts value under the path, creating the objects on the way; false (root
// unchanged) when a value on the way is not an object.
bool JsonSet(nlohmann::json& root, const std::string& dotted, nlohmann::json value);

// Typed reads under a path. A missing member, null or a value of another kind
// gives the default. Numbers read as either number kind (a double read as an
// integer is truncated; out of range gives the default); a string read also
// takes a number or a Boolean as its JSON text.
std::string JsonGetString(const nlohmann::json& root, const std::string& dotted,
                          const std::string& def = std::string());
std::int64_t JsonGetInt(const nlohmann::json& root, const std::string& dotted,
                        std::int64_t def = 0);
double JsonGetDouble(const nlohmann::json& root, const std::string& dotted, double def = 0.0);
bool JsonGetBool(const nlohmann::json& root, const std::string& dotted, bool def = false);

// Arrays and objects in JSON read from outside (server replies, fiscal
// server messages, page arguments, values stored from them) nest at most
// this deep; deeper text is refused before it is parsed.
inline constexpr int kJsonMaxDepth = 64;

// Bad JSON text, or text nested deeper than kJsonMaxDepth.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses text; never throws. Bad text or nesting deeper than kJsonMaxDepth:
// *ok = false and a discarded value.
nlohmann::json JsonParse(const std::string& text, bool* ok = nullptr);
// The same, but bad text raises JsonParseError with the reason.
nlohmann::json JsonParseOrThrow(const std::string& text);

}  // namespace tp
