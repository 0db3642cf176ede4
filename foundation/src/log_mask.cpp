#include "foundation/log_mask.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tp {
namespace {

// Strings carried inside strings are opened at most this deep; each level
// doubles the escapes, so a log line never reaches it honestly.
constexpr int kMaxDepth = 24;

const char* const kMasked = "***";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Characters of a bare name or word: letters and digits (any byte of a
// UTF-8 sequence counts as a letter), "_", "-" and ".".
inline bool IsWordChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// ---------------------------------------------------------------- pre-scan

// `word` (lower-case ASCII letters) at `at`, in any letter case.
bool AsciiWordAt(std::string_view t, std::size_t at, std::string_view word) {
  if (t.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (LowerAscii(t[at + k]) != word[k]) return false;
  return true;
}

// One code point of UTF-8 text at `at` (U+FFFD for a broken sequence);
// `at` moves past it.
char32_t NextCodePoint(std::string_view t, std::size_t& at) {
  const auto b = static_cast<unsigned char>(t[at++]);
  if (b < 0x80) return b;
  int extra = 0;
  char32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    if (at >= t.size() || (static_cast<unsigned char>(t[at]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(t[at++]) & 0x3F);
  }
  return cp;
}

bool IsUpper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 0x0400 && c <= 0x042F) || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
}
bool IsLower(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 0x0430 && c <= 0x045F) || (c >= 0xDF && c <= 0xFF && c != 0xF7);
}
char32_t ToLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;  // А-Я
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;  // Ѐ-Џ, Ё among them
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  return c;
}

// `word` (lower-case) in any letter case at `at`.
bool CyrillicAt(std::string_view t, std::size_t at, std::u32string_view word) {
  for (char32_t want : word) {
    if (at >= t.size() || ToLower(NextCodePoint(t, at)) != want) return false;
  }
  return true;
}

// --------------------------------------------------------- JSON strings

// The end of the JSON string that opens at `at` (past its closing quote), or
// the text's end.
std::size_t StringEnd(std::string_view t, std::size_t at) {
  for (std::size_t i = at + 1; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// The end of the JSON value that starts at `at`: a string, a bracketed
// object or array (whatever its depth), or a bare word or number.
std::size_t ValueEnd(std::string_view t, std::size_t at) {
  if (at >= t.size()) return at;
  if (t[at] == '"') return StringEnd(t, at);
  if (t[at] == '{' || t[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '"') {
        i = StringEnd(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return t.size();
  }
  std::size_t i = at;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != '\n' && t[i] != '\r') ++i;
  return i;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = LowerAscii(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// Four hex digits at `at`, or -1.
long Hex4(std::string_view t, std::size_t at) {
  if (at > t.size() || t.size() - at < 4) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = HexValue(t[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text between a JSON string's quotes with its escapes decoded; an
// escape that is not JSON's stays as it is.
std::string DecodeJsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[i + 1];
    switch (e) {
      case '"': case '\\': case '/': out += e; ++i; continue;
      case 'b': out += '\b'; ++i; continue;
      case 'f': out += '\f'; ++i; continue;
      case 'n': out += '\n'; ++i; continue;
      case 'r': out += '\r'; ++i; continue;
      case 't': out += '\t'; ++i; continue;
      case 'u': case 'U': break;
      default: out += s[i]; continue;
    }
    long cp = Hex4(s, i + 2);
    if (cp < 0) {
      out += s[i];
      continue;
    }
    i += 5;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < s.size() && s[i + 1] == '\\' &&
        (s[i + 2] == 'u' || s[i + 2] == 'U')) {
      const long low = Hex4(s, i + 3);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    AppendUtf8(out, static_cast<char32_t>(cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp));
  }
  return out;
}

// Text as the inside of a JSON string.
void AppendJsonEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
}

// ------------------------------------------------------------------ names

enum class NameKind { Plain, Secret, Card };

// How a name stands: as a member's name in quotes or an XML element's, or
// as a bare word of text or SQL, where "key" alone is the column of the
// key/value tables or a word of prose.
enum class NameForm { Member, Bare };

// Buffers of name classification, kept from name to name.
struct NameBuffers {
  std::string decoded;
  std::u32string whole;                                   // the name's letters and digits, lower case
  std::vector<std::pair<std::size_t, std::size_t>> words;  // [begin, end) in `whole`
};

// True when `word` (lower-case ASCII letters) is in the name in any case.
bool HasAsciiPart(std::string_view name, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= name.size(); ++i)
    if (AsciiWordAt(name, i, word)) return true;
  return false;
}

// Words that make a "key" before them a key of a table, an order or a
// public one, not a secret ("sort_key", "primaryKey", "public_key").
bool PlainKeyQualifier(std::u32string_view w) {
  for (const char32_t* plain :
       {U"sort", U"primary", U"foreign", U"unique", U"public", U"partition", U"index", U"cache", U"lookup", U"map",
        U"row", U"group", U"order", U"parent", U"composite", U"natural", U"surrogate", U"candidate", U"hot",
        U"shortcut", U"setting", U"settings", U"config", U"dict", U"entry", U"field", U"column", U"table",
        U"record", U"idempotency", U"translation"})
    if (w == plain) return true;
  return false;
}

bool IsPadWord(std::u32string_view w) { return w == U"pad" || w == U"пад"; }

NameKind ClassifyName(std::string_view name, NameBuffers& b, NameForm form = NameForm::Member) {
  // Most names hold nothing to look at.
  if (!MayHoldSecrets(name) && !HasAsciiPart(name, "card") && !HasAsciiPart(name, "pan")) return NameKind::Plain;
  // Words: runs of letters and digits, split at every other sign and where
  // a lower-case letter or digit meets an upper-case one ("apiKey") or an
  // upper-case run meets a capitalised word ("APIKey").
  auto letter_or_digit = [](char32_t c) {
    return (c >= '0' && c <= '9') || IsUpper(c) || IsLower(c) ||
           (c >= 0x100 && c != 0xFFFD && !(c >= 0x2000 && c <= 0x206F));
  };
  b.whole.clear();
  b.words.clear();
  std::size_t begin = 0;
  char32_t prev = 0;
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = NextCodePoint(name, at);
    if (!letter_or_digit(c)) {
      if (b.whole.size() > begin) b.words.emplace_back(begin, b.whole.size());
      begin = b.whole.size();
      prev = 0;
      continue;
    }
    if (b.whole.size() > begin && IsUpper(c)) {
      bool next_lower = false;
      if (at < name.size()) {
        std::size_t peek = at;
        next_lower = IsLower(NextCodePoint(name, peek));
      }
      if (IsLower(prev) || (prev >= '0' && prev <= '9') || (IsUpper(prev) && next_lower)) {
        b.words.emplace_back(begin, b.whole.size());
        begin = b.whole.size();
      }
    }
    b.whole += ToLower(c);
    prev = c;
  }
  if (b.whole.size() > begin) b.words.emplace_back(begin, b.whole.size());
  if (b.words.empty()) return NameKind::Plain;

  const std::u32string_view whole = b.whole;
  // "pass" of a passport is none.
  for (std::size_t at = whole.find(U"pass"); at != std::u32string_view::npos; at = whole.find(U"pass", at + 1))
    if (whole.substr(at + 4, 4) != U"port") return NameKind::Secret;
  for (const char32_t* part : {U"pwd", U"secret", U"token", U"пароль", U"cvv", U"cvc", U"apikey", U"pincode",
                               U"pinblock", U"authorization", U"пинкод"})
    if (whole.find(part) != std::u32string_view::npos) return NameKind::Secret;
  auto word = [&](std::size_t k) { return whole.substr(b.words[k].first, b.words[k].second - b.words[k].first); };
  const std::size_t n = b.words.size();
  if (word(n - 1) == U"key" && (n == 1 ? form == NameForm::Member : !PlainKeyQualifier(word(n - 2))))
    return NameKind::Secret;
  bool card = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::u32string_view v = word(k);
    // A PIN pad is a device ("pin_pad", "пин-пад").
    if ((v == U"pin" || v == U"пин") && k + 1 < n && IsPadWord(word(k + 1))) continue;
    if (v == U"pin" || v == U"otp" || v == U"пин") return NameKind::Secret;
    if (v == U"pan" || v.substr(0, 4) == U"card") card = true;
  }
  return card ? NameKind::Card : NameKind::Plain;
}

// ----------------------------------------------------------- card numbers

bool Luhn(const std::string& digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice && (d *= 2) > 9) d -= 9;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// The first digits and the length of a card network's numbers: Visa,
// Mastercard, Mir, American Express, Diners Club, JCB, Maestro, Discover,
// UnionPay.
bool CardNetwork(const std::string& d) {
  const std::size_t n = d.size();
  const int p2 = (d[0] - '0') * 10 + (d[1] - '0');
  const int p3 = p2 * 10 + (d[2] - '0');
  const int p4 = p3 * 10 + (d[3] - '0');
  switch (d[0]) {
    case '2': return (p4 >= 2200 && p4 <= 2204 && n >= 16) || (p4 >= 2221 && p4 <= 2720 && n == 16);
    case '3':
      return ((p2 == 34 || p2 == 37) && n == 15) || (p4 >= 3528 && p4 <= 3589 && n >= 16) ||
             (((p3 >= 300 && p3 <= 305) || p2 == 36 || p2 == 38 || p2 == 39) && n >= 14);
    case '4': return n == 13 || n == 16 || n == 19;
    case '5': return (p2 >= 51 && p2 <= 55) ? n == 16 : true;
    case '6': return true;
    default: return false;
  }
}

// The separator between two groups of digits at `at`: a blank or dash
// ('s'), a point, an underscore, or two blanks ('d'); 0 when none.
char GroupSeparator(std::string_view t, std::size_t at, std::size_t& width) {
  const std::size_t n = t.size();
  width = 1;
  if ((t[at] == ' ' || t[at] == '-') && at + 1 < n && IsDigit(t[at + 1])) return 's';
  if ((t[at] == '.' || t[at] == '_') && at + 1 < n && IsDigit(t[at + 1])) return t[at];
  width = 2;
  if (t[at] == ' ' && at + 2 < n && t[at + 1] == ' ' && IsDigit(t[at + 2])) return 'd';
  return 0;
}

// A run of digits at `at` with single blanks or dashes between its groups,
// or groups of four with the same point, underscore or pair of blanks
// between them; `digits` gets the digits, the result is the run's end.
std::size_t DigitRun(std::string_view t, std::size_t at, std::string& digits) {
  digits.clear();
  std::size_t i = at, group = 0, width = 0;
  char first = 0;
  while (i < t.size()) {
    if (IsDigit(t[i])) {
      digits += t[i++];
      ++group;
      continue;
    }
    const char sep = digits.size() <= 19 ? GroupSeparator(t, i, width) : 0;
    if (sep == 0) break;
    if (first == 0) first = sep;
    if (sep != first || (sep != 's' && group != 4)) break;
    i += width;
    group = 0;
  }
  return i;
}

// Nothing glued to the end of a number at `end`: no letter, digit or "_",
// and no decimal part.
bool NumberEndsAt(std::string_view t, std::size_t end) {
  if (end >= t.size()) return true;
  const char c = t[end];
  if (IsAsciiAlnum(c) || c == '_') return false;
  return !((c == '.' || c == ',') && end + 1 < t.size() && IsDigit(t[end + 1]));
}

std::string CutCard(const std::string& digits) { return "****" + digits.substr(digits.size() - 4); }

// A card number as the value at `at` of a member or pair named like a card:
// 13 to 19 digits, blanks or dashes between groups, bare or in quotes (and
// then nothing else inside them). Only a short stretch is looked at, so a
// long value costs nothing. `end` gets the value's end (past its quote).
bool CardValueAt(std::string_view t, std::size_t at, std::size_t& end, std::string& digits) {
  constexpr std::size_t kLongest = 48;
  const char q = t[at];
  std::size_t b = at, e;
  if (q == '"' || q == '\'') {
    ++b;
    e = b;
    while (e < t.size() && e - b <= kLongest && t[e] != q && t[e] != '\\') ++e;
    if (e >= t.size() || t[e] != q) return false;
    end = e + 1;
  } else {
    e = b;
    while (e < t.size() && e - b <= kLongest &&
           (IsDigit(t[e]) || t[e] == ' ' || t[e] == '-' || t[e] == '.' || t[e] == '_'))
      ++e;
    while (e > b && (t[e - 1] == '.' || t[e - 1] == '_')) --e;
    while (e > b && t[e - 1] == ' ') --e;
    if (!NumberEndsAt(t, e)) return false;
    end = e;
  }
  while (b < e && IsBlank(t[b])) ++b;
  while (e > b && IsBlank(t[e - 1])) --e;
  if (b == e || !IsDigit(t[b])) return false;
  return DigitRun(t, b, digits) == e && digits.size() >= 13 && digits.size() <= 19;
}

// ------------------------------------------------------------------- SQL

// The table named right before `at` (the word VALUES), without its
// brackets, quotes and schema, in lower case.
std::string TableBefore(std::string_view t, std::size_t at) {
  std::size_t e = at;
  while (e > 0 && IsBlank(t[e - 1])) --e;
  std::size_t b = e;
  while (b > 0 && (IsAsciiAlnum(t[b - 1]) || t[b - 1] == '_' || t[b - 1] == '[' || t[b - 1] == ']' ||
                   t[b - 1] == '"' || t[b - 1] == '`'))
    --b;
  std::string name;
  for (std::size_t k = b; k < e; ++k)
    if (IsAsciiAlnum(t[k]) || t[k] == '_') name += LowerAscii(t[k]);
  return name;
}

// Whether the word VALUES at `at` starts rows of a table whose columns are
// known to hold a secret.
bool MayHoldSecretRow(std::string_view t, std::size_t at) { return TableBefore(t, at) == "users"; }

// ---------------------------------------------------------------- masking

class Masker {
 public:
  void Run(std::string_view t, std::string& out, int depth);

 private:
  std::size_t String(std::string_view t, std::size_t i, std::string& out, int depth);
  std::size_t Word(std::string_view t, std::size_t i, std::string& out);
  bool Card(std::string_view t, std::size_t i, std::string& out, std::size_t& next);
  std::size_t Tag(std::string_view t, std::size_t i, std::string& out);
  std::size_t Values(std::string_view t, std::size_t i, std::string& out);
  bool SecretSettingAfter(std::string_view t, std::size_t at);
  std::string digits_;
  NameBuffers names_;
  // Where the last secret word not followed by its value ended in the text
  // being read ("пароль кассира: ..."), so that the next word's value is
  // masked too.
  const char* secret_word_end_ = nullptr;
};

void Masker::Run(std::string_view t, std::string& out, int depth) {
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = String(t, i, out, depth);
    } else if (c == '%' && HexValue(t.size() > i + 1 ? t[i + 1] : 'x') >= 0 &&
               HexValue(t.size() > i + 2 ? t[i + 2] : 'x') >= 0) {
      // A URL-encoded sign stays whole, so that a name may follow it.
      out.append(t, i, 3);
      i += 3;
    } else if (c == '<') {
      i = Tag(t, i, out);
    } else if (IsWordChar(c) && c != '-' && c != '.') {
      std::size_t next = i;
      if (IsDigit(c) && Card(t, i, out, next)) {
        i = next;
      } else {
        i = Word(t, i, out);
      }
    } else {
      out += c;
      ++i;
    }
  }
}

// A JSON string at `i`: a member's name with its value, or a value.
std::size_t Masker::String(std::string_view t, std::size_t i, std::string& out, int depth) {
  const std::size_t end = StringEnd(t, i);
  const bool closed = end - i >= 2 && t[end - 1] == '"';
  std::size_t colon = end;
  while (colon < t.size() && IsBlank(t[colon])) ++colon;
  if (closed && colon < t.size() && t[colon] == ':') {
    const std::string_view raw = t.substr(i + 1, end - i - 2);
    NameKind kind;
    if (raw.find('\\') == std::string_view::npos) {
      kind = ClassifyName(raw, names_);
    } else {
      names_.decoded = DecodeJsonString(raw);
      kind = ClassifyName(names_.decoded, names_);
    }
    std::size_t value = colon + 1;
    while (value < t.size() && IsBlank(t[value])) ++value;
    if (kind == NameKind::Plain || value >= t.size()) {
      out.append(t, i, end - i);
      return end;
    }
    if (kind == NameKind::Secret) {
      out.append(t, i, value - i);
      out += '"';
      out += kMasked;
      out += '"';
      return ValueEnd(t, value);
    }
    std::size_t value_end = value;
    if (CardValueAt(t, value, value_end, digits_)) {
      out.append(t, i, value - i);
      out += '"';
      out += CutCard(digits_);
      out += '"';
      return value_end;
    }
    out.append(t, i, end - i);
    return end;
  }
  // A value: the text it carries may be a document or a text of its own.
  const std::string_view token = t.substr(i, end - i);
  if (depth >= kMaxDepth || !MayHoldSecrets(token)) {
    out.append(token);
    return end;
  }
  const std::string inner = DecodeJsonString(token.substr(1, closed ? token.size() - 2 : token.size() - 1));
  std::string masked;
  Run(inner, masked, depth + 1);
  if (masked == inner) {
    out.append(token);
  } else {
    out += '"';
    AppendJsonEscaped(out, masked);
    if (closed) out += '"';
  }
  return end;
}

// A card number standing alone at `i`.
bool Masker::Card(std::string_view t, std::size_t i, std::string& out, std::size_t& next) {
  if (i > 0 && (IsAsciiAlnum(t[i - 1]) || t[i - 1] == '_' || t[i - 1] == '.')) return false;
  std::size_t end = DigitRun(t, i, digits_);
  bool fits = digits_.size() >= 13 && digits_.size() <= 19 && NumberEndsAt(t, end) && CardNetwork(digits_) &&
              Luhn(digits_);
  if (!fits) {
    // The first group alone ("4111111111111111 2").
    end = i;
    while (end < t.size() && IsDigit(t[end])) ++end;
    digits_.assign(t.substr(i, end - i));
    fits = digits_.size() >= 13 && digits_.size() <= 19 && NumberEndsAt(t, end) && CardNetwork(digits_) &&
           Luhn(digits_);
  }
  if (!fits) return false;
  out += CutCard(digits_);
  next = end;
  return true;
}

// The end of an unquoted value of a "name=value" pair at `at`: the next
// "&", ";", ",", quote, bracket or line end, or a blank before the next
// pair ("pin=1234 status=2"); blanks before the end are not the value's.
std::size_t PairValueEnd(std::string_view t, std::size_t at) {
  std::size_t e = at;
  while (e < t.size() && t[e] != '\r' && t[e] != '\n' &&
         std::string_view("&;,\"')]}<>|").find(t[e]) == std::string_view::npos &&
         !(t[e] == '%' && e + 2 < t.size() && t[e + 1] == '2' && t[e + 2] == '6')) {
    if (t[e] == ' ' || t[e] == '\t') {
      std::size_t w = e;
      while (w < t.size() && (t[w] == ' ' || t[w] == '\t')) ++w;
      std::size_t x = w;
      while (x < t.size() && IsWordChar(t[x])) ++x;
      if (x > w && x < t.size() && (t[x] == '=' || t[x] == ':')) break;
      e = w;
      continue;
    }
    ++e;
  }
  while (e > at && (t[e - 1] == ' ' || t[e - 1] == '\t')) --e;
  return e;
}

// The word before the blank at `i - 1` makes a bare "key" at `i` a
// secret's name ("API key: ...", "private key=..."); after other words
// ("primary key: id", "WHERE key = ...") it is a column or prose.
bool SecretKeyQualifierBefore(std::string_view t, std::size_t i) {
  if (i < 2 || t[i - 1] != ' ') return false;
  std::size_t b = i - 1;
  while (b > 0 && IsAsciiAlnum(t[b - 1])) --b;
  const std::string_view w = t.substr(b, i - 1 - b);
  for (std::string_view q : {"api", "private", "secret", "access", "session", "master", "encryption", "signing",
                             "license", "licence", "auth", "client", "terminal", "merchant", "mac", "hmac", "shared"})
    if (w.size() == q.size() && AsciiWordAt(w, 0, q)) return true;
  return false;
}

// The end of a value in single quotes at `at` (past its closing quote; a
// doubled quote is SQL's quote inside), or the text's end.
std::size_t SingleQuotedEnd(std::string_view t, std::size_t at) {
  std::size_t close = t.find('\'', at + 1);
  while (close != std::string_view::npos && close + 1 < t.size() && t[close + 1] == '\'')
    close = t.find('\'', close + 2);
  return close == std::string_view::npos ? t.size() : close + 1;
}

// In "SET value = '...' WHERE key = '<name>'" (from the value at `at` to the
// statement's end), whether the setting's name is a secret's.
bool Masker::SecretSettingAfter(std::string_view t, std::size_t at) {
  if (at < t.size() && t[at] == '\'') at = SingleQuotedEnd(t, at);
  const std::size_t end = std::min(t.find_first_of(";\r\n", at), t.size());
  for (std::size_t k = at; k + 3 <= end; ++k) {
    if (!AsciiWordAt(t, k, "key") || (k > 0 && IsWordChar(t[k - 1]))) continue;
    std::size_t x = k + 3;
    if (x < end && (t[x] == ']' || t[x] == '"' || t[x] == '`')) ++x;
    while (x < end && IsBlank(t[x])) ++x;
    if (x >= end || t[x] != '=') continue;
    ++x;
    while (x < end && IsBlank(t[x])) ++x;
    if (x >= end || t[x] != '\'') continue;
    // The name to its quote, or to the statement's end when it has none.
    const std::size_t close = SingleQuotedEnd(t, x);
    const std::size_t name_end = close <= end && close > x + 1 && t[close - 1] == '\'' ? close - 1 : end;
    return ClassifyName(t.substr(x + 1, name_end - x - 1), names_) == NameKind::Secret;
  }
  return false;
}

// A bare word at `i`, and when it names a pair ("name=value",
// "name: value", "name%3Dvalue"), the value.
std::size_t Masker::Word(std::string_view t, std::size_t i, std::string& out) {
  std::size_t j = i;
  // A dash or point before a digit ends the word, so that a number after it
  // stands on its own.
  while (j < t.size() && IsWordChar(t[j]) && !((t[j] == '-' || t[j] == '.') && j + 1 < t.size() && IsDigit(t[j + 1])))
    ++j;
  if (j == i) j = i + 1;
  const std::string_view name = t.substr(i, j - i);
  if (AsciiWordAt(t, i, "values") && j - i == 6) {
    const std::size_t end = Values(t, j, out);
    if (end != j) return end;
  }
  std::size_t k = j;
  // A quoted name: 'pin': 1, [pin] = 1.
  const NameForm form =
      j < t.size() && (t[j] == '"' || t[j] == '\'') && i > 0 && t[i - 1] == t[j] ? NameForm::Member : NameForm::Bare;
  if (k < t.size() && (t[k] == '"' || t[k] == '\'' || t[k] == ']' || t[k] == '`')) ++k;
  while (k < t.size() && IsBlank(t[k])) ++k;
  std::size_t sign = 1;  // the separator's width
  if (k + 2 < t.size() && t[k] == '%' && t[k + 1] == '3' && (t[k + 2] == 'D' || t[k + 2] == 'd')) sign = 3;
  if (k >= t.size() || (t[k] != '=' && t[k] != ':' && sign != 3)) {
    // A secret word may start a name of two words ("пароль кассира: ...").
    secret_word_end_ = nullptr;
    // A header's name is one word ("Authorization required: ..." is prose).
    if (j + 1 < t.size() && t[j] == ' ' && IsWordChar(t[j + 1]) &&
        ClassifyName(name, names_, NameForm::Bare) == NameKind::Secret &&
        !HasAsciiPart(name, "authorization"))
      secret_word_end_ = t.data() + j;
    out.append(name);
    return j;
  }
  NameKind kind = ClassifyName(name, names_, form);
  const bool second_word = secret_word_end_ && secret_word_end_ + 1 == t.data() + i;
  secret_word_end_ = nullptr;
  const bool pad = (name.size() == 3 && AsciiWordAt(name, 0, "pad")) || (name.size() == 6 && CyrillicAt(name, 0, U"пад"));
  if (kind == NameKind::Plain && second_word && !pad) kind = NameKind::Secret;
  const bool assigned = t[k] != ':';
  std::size_t value = k + sign;
  while (value < t.size() && IsBlank(t[value])) ++value;
  if (kind == NameKind::Plain && form == NameForm::Bare && value < t.size()) {
    if (name.size() == 3 && AsciiWordAt(name, 0, "key") && SecretKeyQualifierBefore(t, i)) kind = NameKind::Secret;
    // The value of a key/value table's row named like a secret.
    if (assigned && name.size() == 5 && AsciiWordAt(name, 0, "value") && SecretSettingAfter(t, value))
      kind = NameKind::Secret;
  }
  if (kind == NameKind::Plain || value >= t.size()) {
    out.append(name);
    return j;
  }
  const char q = t[value];
  const bool quoted = q == '"' || q == '\'';
  if (kind == NameKind::Card) {
    std::size_t value_end = value;
    if (!CardValueAt(t, value, value_end, digits_)) {
      out.append(name);
      return j;
    }
    out.append(t, i, value - i);
    if (quoted) out += q;
    out += CutCard(digits_);
    if (quoted) out += q;
    return value_end;
  }
  std::size_t value_end;
  if (q == '"') {
    value_end = StringEnd(t, value);
  } else if (q == '\'') {
    value_end = SingleQuotedEnd(t, value);
  } else if (q == '{' || q == '[') {
    value_end = ValueEnd(t, value);
  } else if (assigned) {
    // "name=value" runs to the pair's end, blanks and all.
    value_end = PairValueEnd(t, value);
  } else {
    value_end = value;
    while (value_end < t.size() && !IsBlank(t[value_end]) &&
           std::string_view("&;,\"')]}<>|").find(t[value_end]) == std::string_view::npos)
      ++value_end;
    // "Authorization: Bearer <credentials>": the scheme stays readable.
    if (HasAsciiPart(name, "authorization") && value_end + 1 < t.size() && t[value_end] == ' ' &&
        !IsBlank(t[value_end + 1])) {
      bool scheme = true;
      for (std::size_t x = value; x < value_end; ++x) scheme = scheme && IsAsciiAlnum(t[x]);
      if (scheme) {
        out.append(t, i, value_end + 1 - i);
        std::size_t cred = value_end + 1;
        while (cred < t.size() && !IsBlank(t[cred]) &&
               std::string_view("&;,\"')]}<>|").find(t[cred]) == std::string_view::npos)
          ++cred;
        out += kMasked;
        return cred;
      }
    }
  }
  if (value_end == value) {  // nothing to hide: "password=&..."
    out.append(name);
    return j;
  }
  out.append(t, i, value - i);
  if (quoted) out += q;
  out += kMasked;
  if (quoted) out += q;
  return value_end;
}

// An XML element at `i` named like a secret: its text, or the values of its
// attributes ("<password>...</password>", "<Password value=\"...\"/>").
std::size_t Masker::Tag(std::string_view t, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  while (j < t.size() && (IsWordChar(t[j]) || t[j] == ':')) ++j;
  if (j == i + 1 || j >= t.size() ||
      ClassifyName(t.substr(i + 1, j - i - 1), names_, NameForm::Member) != NameKind::Secret) {
    out += '<';
    return i + 1;
  }
  if (t[j] == '>') {
    out.append(t, i, j + 1 - i);
    std::size_t end = j + 1;
    while (end < t.size() && t[end] != '<') ++end;
    if (end > j + 1) out += kMasked;
    return end;
  }
  if (!IsBlank(t[j]) && t[j] != '/') {
    out += '<';
    return i + 1;
  }
  // The attributes up to the tag's end, each quoted value masked.
  out.append(t, i, j - i);
  std::size_t at = j;
  while (at < t.size() && t[at] != '>') {
    const char q = t[at];
    if (q == '"' || q == '\'') {
      const std::size_t close = t.find(q, at + 1);
      out += q;
      out += kMasked;
      out += q;
      if (close == std::string_view::npos) return t.size();
      at = close + 1;
      continue;
    }
    out += q;
    ++at;
  }
  return at;
}

// Rows of SQL at `j`, right after the word VALUES: a value whose column is
// named like a secret is masked, a card number in a column named like a
// card cut. The columns are those listed before VALUES; with no list, only
// the rows of "users" are known (id, login, password, ...). In the rows of
// a key/value table (columns "key" and "value") the value of a key named
// like a secret is masked. The result is `j` when there is nothing to mask.
std::size_t Masker::Values(std::string_view t, std::size_t j, std::string& out) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t open = j;
  while (open < t.size() && IsBlank(t[open])) ++open;
  if (open >= t.size() || t[open] != '(') return j;
  const std::size_t values_at = j - 6;
  std::vector<NameKind> kinds;
  std::size_t key_column = kNone, value_column = kNone;
  std::size_t close = values_at;
  while (close > 0 && IsBlank(t[close - 1])) --close;
  if (close > 0 && t[close - 1] == ')') {
    const std::size_t list = t.rfind('(', close - 1);
    if (list == std::string_view::npos) return j;
    for (std::size_t b = list + 1;;) {
      std::size_t e = t.find(',', b);
      if (e == std::string_view::npos || e > close - 1) e = close - 1;
      const std::string_view column = t.substr(b, e - b);
      kinds.push_back(ClassifyName(column, names_, NameForm::Bare));
      // The column's bare name, without blanks, brackets or quotes.
      std::string bare;
      for (char c : column)
        if (IsAsciiAlnum(c) || c == '_') bare += LowerAscii(c);
      if (bare == "key") key_column = kinds.size() - 1;
      if (bare == "value") value_column = kinds.size() - 1;
      if (e == close - 1) break;
      b = e + 1;
    }
  } else if (TableBefore(t, values_at) == "users") {
    kinds = {NameKind::Plain, NameKind::Plain, NameKind::Secret};
  }
  const bool settings = key_column != kNone && value_column != kNone;
  if (!settings && std::none_of(kinds.begin(), kinds.end(), [](NameKind k) { return k != NameKind::Plain; }))
    return j;
  out.append(t, values_at, open + 1 - values_at);
  std::size_t at = open + 1;
  struct Cell {
    std::size_t lead, value, value_end, end;  // blanks before, the value, blanks after up to "," or ")"
  };
  std::vector<Cell> row;
  while (at < t.size()) {
    // One row's cells up to its ")".
    row.clear();
    for (;;) {
      Cell cell{at, at, at, at};
      while (at < t.size() && IsBlank(t[at])) ++at;
      cell.value = at;
      std::size_t depth = 0;
      while (at < t.size()) {
        const char c = t[at];
        if (c == '\'') {
          at = SingleQuotedEnd(t, at);
          continue;
        }
        if (c == '(') ++depth;
        if ((c == ',' || c == ')') && depth == 0) break;
        if (c == ')') --depth;
        ++at;
      }
      cell.end = at;
      cell.value_end = at;
      while (cell.value_end > cell.value && IsBlank(t[cell.value_end - 1])) --cell.value_end;
      row.push_back(cell);
      if (at >= t.size() || t[at] != ',') break;
      ++at;
    }
    // The kind of the setting's value by its key.
    NameKind setting = NameKind::Plain;
    if (settings && key_column < row.size() && value_column < row.size()) {
      const Cell& key = row[key_column];
      std::string_view name = t.substr(key.value, key.value_end - key.value);
      if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
      setting = ClassifyName(name, names_, NameForm::Member);
    }
    for (std::size_t column = 0; column < row.size(); ++column) {
      const Cell& cell = row[column];
      if (column > 0) out += ',';
      out.append(t, cell.lead, cell.value - cell.lead);
      NameKind kind = column < kinds.size() ? kinds[column] : NameKind::Plain;
      if (column == value_column && setting != NameKind::Plain) kind = setting;
      const std::size_t value = cell.value, value_end = cell.value_end;
      std::size_t card_end = value;
      if (kind == NameKind::Secret && value_end > value && !AsciiWordAt(t, value, "null")) {
        out += t[value] == '\'' ? "'***'" : kMasked;
      } else if (kind == NameKind::Card && CardValueAt(t, value, card_end, digits_) && card_end == value_end) {
        out += t[value] == '\'' ? "'" + CutCard(digits_) + "'" : CutCard(digits_);
      } else {
        out.append(t, value, value_end - value);
      }
      out.append(t, value_end, cell.end - value_end);
    }
    if (at >= t.size()) break;
    out += t[at++];  // the row's ")"
    // Another row may follow.
    std::size_t next = at;
    while (next < t.size() && IsBlank(t[next])) ++next;
    if (next >= t.size() || t[next] != ',') break;
    ++next;
    while (next < t.size() && IsBlank(t[next])) ++next;
    if (next >= t.size() || t[next] != '(') break;
    out.append(t, at, next + 1 - at);
    at = next + 1;
  }
  return at;
}

// Bytes that may start something the masking looks at: the first letters
// of the names in either case, digits, the backslash of "\u" and the first
// byte of "п" and "П".
constexpr std::array<bool, 256> MakeScanTable() {
  std::array<bool, 256> start{};
  for (const char* c = "pstkocavPSTKOCAV0123456789\\"; *c; ++c) start[static_cast<unsigned char>(*c)] = true;
  start[0xD0] = true;
  return start;
}
constexpr std::array<bool, 256> kScanStart = MakeScanTable();

}  // namespace

bool MayHoldSecrets(std::string_view t) {
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[i];
    if (!kScanStart[static_cast<unsigned char>(c)]) continue;
    if (IsDigit(c)) {
      // A run of digits with separators between its groups.
      std::size_t digits = 0;
      for (;; ++i) {
        if (IsDigit(t[i])) {
          if (++digits >= 13) return true;
        } else {
          std::size_t width = 0;
          if (!GroupSeparator(t, i, width)) break;
          i += width - 1;
        }
        if (i + 1 >= n) return false;
      }
      --i;  // the byte that ended the run is looked at again
      continue;
    }
    switch (c) {
      case 'p': case 'P':
        if (AsciiWordAt(t, i, "pass") || AsciiWordAt(t, i, "pwd") || AsciiWordAt(t, i, "pin")) return true;
        break;
      case 's': case 'S':
        if (AsciiWordAt(t, i, "secret")) return true;
        break;
      case 't': case 'T':
        if (AsciiWordAt(t, i, "token")) return true;
        break;
      case 'k': case 'K':
        if (AsciiWordAt(t, i, "key")) return true;
        break;
      case 'o': case 'O':
        if (AsciiWordAt(t, i, "otp")) return true;
        break;
      case 'c': case 'C':
        if (AsciiWordAt(t, i, "cvv") || AsciiWordAt(t, i, "cvc")) return true;
        break;
      case 'a': case 'A':
        if (AsciiWordAt(t, i, "authorization")) return true;
        break;
      case 'v': case 'V':  // a table's rows whose columns hold a secret
        if (AsciiWordAt(t, i, "values") && MayHoldSecretRow(t, i)) return true;
        break;
      case '\\':
        if (i + 1 < n && (t[i + 1] == 'u' || t[i + 1] == 'U')) return true;
        break;
      default:  // the first byte of п or П
        if (i + 1 < n && (t[i + 1] == '\xBF' || t[i + 1] == '\x9F') &&
            (CyrillicAt(t, i, U"пароль") || CyrillicAt(t, i, U"пин")))
          return true;
        break;
    }
  }
  return false;
}

std::string MaskSecrets(std::string_view text) {
  if (!MayHoldSecrets(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  Masker().Run(text, out, 0);
  return out;
}

}  // namespace tp
