#include "foundation/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace tp {

namespace {

using nlohmann::json;

// Written in place of any byte that does not begin a well-formed UTF-8 sequence.
constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point at s[i] and moves i past it. A byte that does not
// start a valid sequence gives U+FFFD and moves one byte on.
char32_t NextCodePoint(const std::string& s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  // lo and hi narrow the second byte to reject overlong forms, surrogates and values above
  // U+10FFFF; E0 80 80 fails because E0 needs a second byte of at least A0.
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  }
  // A truncated sequence or bad second byte consumes only the lead byte, so the bytes after it are
  // decoded afresh.
  if (len == 0 || i + len > s.size() || b(i + 1) < lo || b(i + 1) > hi) {
    ++i;
    return kReplacement;
  }
  // Keeps the lead byte's payload bits: mask 0x1F for len 2, 0x0F for 3, 0x07 for 4.
  char32_t cp = c0 & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if (!IsContinuation(b(i + k))) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// Code points from 0x10000 become a surrogate pair: U+1F600 gives 0xD83D 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Used for ordering and hashing, so names compare by UTF-16 code units rather than by UTF-8 bytes.
std::u16string ToUtf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) AppendUtf16(out, NextCodePoint(s, i));
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUnitEscape(std::string& out, unsigned unit) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

void WriteString(std::string& out, const std::string& s, bool escape_non_ascii) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const char32_t cp = NextCodePoint(s, i);
      if (!escape_non_ascii) {
        AppendUtf8(out, cp);
      } else if (cp < 0x10000) {
        AppendUnitEscape(out, cp);
      } else {
        AppendUnitEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
        AppendUnitEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          AppendUnitEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Non-finite values have no JSON form and are written as null.
void WriteDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {  // also -0
    out.push_back('0');
    return;
  }
  char buf[400];
  const double mag = std::fabs(d);
  // Fixed notation in [1e-6, 1e21), otherwise scientific; both give the shortest digits that read
  // back as the same double.
  if (mag >= 1e-6 && mag < 1e21) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  // "1.5e-07" -> "1.5e-7": no leading zeros in the exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, r.ptr - buf);
  const size_t e = text.find('e');
  // to_chars always writes an exponent sign, so e + 2 ends just after it.
  out.append(text.substr(0, e + 2));  // mantissa, 'e' and the sign
  std::string_view exp = text.substr(e + 2);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out.append(exp);
}

template <typename Int>
void WriteInteger(std::string& out, Int n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// name16 and hash are the sort keys; name and value point into the object being written.
struct Member {
  std::u16string name16;
  std::uint32_t hash;
  const std::string* name;
  const json* value;
};

// Sort key for JsonOrder::Hash over UTF-16 units; arithmetic wraps modulo 2^32.
std::uint32_t HashUnits(const std::u16string& units) {
  std::uint32_t h = 0;
  for (char16_t u : units) h = h * 129u + u + 0x9E370001u;
  return h;
}

// Writes without recursion, so that no nesting depth can exhaust the stack:
// each open array or object is a frame of an explicit stack.
class Writer {
 public:
  Writer(JsonOrder order, bool escape_non_ascii, bool indent)
      : order_(order), escape_(escape_non_ascii), indent_(indent) {}

  // Each loop step either closes the top frame or writes one separator, key and value, and pushes
  // a frame when that value is a non-empty container.
  void Write(const json& root) {
    Open(root, 0);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      // Objects count their sorted members; arrays count their elements.
      const std::size_t count = f.object ? f.members.size() : f.value->size();
      if (f.next == count) {
        NewLine(f.depth);
        out_.push_back(f.object ? '}' : ']');
        stack_.pop_back();
        continue;
      }
      if (f.next > 0) out_.push_back(',');
      NewLine(f.depth + 1);
      const json* child;
      if (f.object) {
        const Member& m = f.members[f.next];
        WriteString(out_, *m.name, escape_);
        out_ += indent_ ? ": " : ":";
        child = m.value;
      } else {
        // Array elements are written in their stored order.
        child = &(*f.value->get_ptr<const json::array_t*>())[f.next];
      }
      ++f.next;
      const int depth = f.depth + 1;
      Open(*child, depth);  // may grow the stack: f is not used after this
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  // One open non-empty container; next is the index of the element still to write, and depth sets
  // the indentation of its closing bracket.
  struct Frame {
    const json* value;
    bool object;
    std::vector<Member> members;  // objects: in the written order
    std::size_t next = 0;
    int depth;
  };

  // Two spaces per level; without indent no whitespace is written at all.
  void NewLine(int depth) {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  // Writes a scalar or an empty container whole; opens any other container.
  void Open(const json& v, int depth) {
    switch (v.type()) {
      case json::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        std::vector<Member> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
          std::u16string units = ToUtf16(it.key());
          // With JsonOrder::Name every hash is zero, so the sort falls through to the UTF-16 name
          // comparison.
          const std::uint32_t hash = order_ == JsonOrder::Hash ? HashUnits(units) : 0;
          members.push_back(Member{std::move(units), hash, &it.key(), &it.value()});
        }
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
          if (a.hash != b.hash) return a.hash < b.hash;
          return a.name16 < b.name16;
        });
        out_.push_back('{');
        // The members hold pointers into v, which stays alive for the whole JsonWrite call.
        stack_.push_back(Frame{&v, true, std::move(members), 0, depth});
        return;
      }
      case json::value_t::array:
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        stack_.push_back(Frame{&v, false, {}, 0, depth});
        return;
      case json::value_t::string:
        WriteString(out_, v.get_ref<const std::string&>(), escape_);
        return;
      case json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
      case json::value_t::number_integer: WriteInteger(out_, v.get<std::int64_t>()); return;
      case json::value_t::number_unsigned: WriteInteger(out_, v.get<std::uint64_t>()); return;
      case json::value_t::number_float: WriteDouble(out_, v.get<double>()); return;
      default: out_ += "null"; return;  // null, discarded, binary
    }
  }

  JsonOrder order_;
  bool escape_;
  bool indent_;
  std::string out_;
  std::vector<Frame> stack_;
};

// True when arrays and objects in the text nest deeper than max_depth. Only
// brackets outside strings count; text that is no JSON is left to the parser.
bool NestsDeeperThan(const std::string& text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// An empty path returns root. With create, null nodes on the way become objects and missing
// members are added as null, so JsonSet(root, "a.b", 1) on a null value builds {"a":{"b":1}}. A
// non-null, non-object node on the way gives nullptr, and names cannot contain dots.
template <typename Json>
Json* Walk(Json& root, const std::string& dotted, bool create) {
  Json* cur = &root;
  if (dotted.empty()) return cur;
  size_t start = 0;
  for (;;) {
    const size_t dot = dotted.find('.', start);
    const std::string name =
        dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (cur->is_null()) {
      if (!create) return nullptr;
      // The const instantiation is only called with create false, so these writes are compiled
      // only for the mutable one.
      if constexpr (!std::is_const_v<Json>) *cur = json::object();
    } else if (!cur->is_object()) {
      return nullptr;
    }
    auto it = cur->find(name);
    if (it != cur->end()) {
      cur = &*it;
    } else {
      if (!create) return nullptr;
      if constexpr (!std::is_const_v<Json>) cur = &(*cur)[name];
    }
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

}  // namespace

// Exposes the same hash the writer sorts by.
std::uint32_t JsonHashName(const std::string& utf8_name) { return HashUnits(ToUtf16(utf8_name)); }

std::string JsonWrite(const json& v, JsonOrder order, bool escape_non_ascii, bool indent) {
  Writer w(order, escape_non_ascii, indent);
  w.Write(v);
  return w.Take();
}

json* JsonPath(json& root, const std::string& dotted, bool create) {
  return Walk(root, dotted, create);
}

const json* JsonPath(const json& root, const std::string& dotted) {
  return Walk(root, dotted, false);
}

// Replaces whatever sits at the path; fails only when a non-null, non-object value lies on the
// way.
bool JsonSet(json& root, const std::string& dotted, json value) {
  json* target = JsonPath(root, dotted, true);
  if (target == nullptr) return false;
  *target = std::move(value);
  return true;
}

std::string JsonGetString(const json& root, const std::string& dotted, const std::string& def) {
  const json* v = JsonPath(root, dotted);
  if (v == nullptr) return def;
  if (v->is_string()) return v->get<std::string>();
  // Numbers and booleans are returned as their JSON text: 1.5 gives "1.5" and true gives "true".
  if (v->is_number() || v->is_boolean()) return JsonWrite(*v, JsonOrder::Name, false);
  return def;
}

std::int64_t JsonGetInt(const json& root, const std::string& dotted, std::int64_t def) {
  const json* v = JsonPath(root, dotted);
  if (v == nullptr) return def;
  switch (v->type()) {
    case json::value_t::number_integer: return v->get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      // Unsigned values above INT64_MAX give def instead of wrapping.
      return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? static_cast<std::int64_t>(u)
                 : def;
    }
    case json::value_t::number_float: {
      // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
      const double d = std::trunc(v->get<double>());
      // [-2^63, 2^63): NaN fails both comparisons.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
      }
      return def;
    }
    default: return def;
  }
}

double JsonGetDouble(const json& root, const std::string& dotted, double def) {
  const json* v = JsonPath(root, dotted);
  // Integer values convert to double as well; 64-bit values beyond 2^53 may round.
  return v != nullptr && v->is_number() ? v->get<double>() : def;
}

bool JsonGetBool(const json& root, const std::string& dotted, bool def) {
  const json* v = JsonPath(root, dotted);
  // Only JSON booleans count; 1 or "true" give def.
  return v != nullptr && v->is_boolean() ? v->get<bool>() : def;
}

// Bad input never throws: over-deep or malformed text gives a discarded value and sets *ok to
// false.
json JsonParse(const std::string& text, bool* ok) {
  try {
    json v = NestsDeeperThan(text, kJsonMaxDepth) ? json(json::value_t::discarded)
                                                   : json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (ok != nullptr) *ok = !v.is_discarded();
    return v;
  } catch (...) {  // allocation failure
    if (ok != nullptr) *ok = false;
    return json(json::value_t::discarded);
  }
}

json JsonParseOrThrow(const std::string& text) {
  // Same depth check as JsonParse, but reported by throwing.
  if (NestsDeeperThan(text, kJsonMaxDepth))
    throw JsonParseError("JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Library parse errors are rethrown as JsonParseError with the library's message.
    throw JsonParseError(e.what());
  }
}

}  // namespace tp
