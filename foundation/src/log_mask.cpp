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
inline bool MaskIsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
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

// A percent-encoded byte at `at`, once ("%61") or twice ("%2561"): the
// byte, and in `width` the length of its spelling; -1 when there is none.
int PercentByte(std::string_view t, std::size_t at, std::size_t& width) {
  if (at + 2 >= t.size() || t[at] != '%') return -1;
  const int hi = HexValue(t[at + 1]), lo = HexValue(t[at + 2]);
  if (hi < 0 || lo < 0) return -1;
  width = 3;
  if (hi == 2 && lo == 5 && at + 4 < t.size()) {
    const int hi2 = HexValue(t[at + 3]), lo2 = HexValue(t[at + 4]);
    if (hi2 >= 0 && lo2 >= 0) {
      width = 5;
      return hi2 * 16 + lo2;
    }
  }
  return hi * 16 + lo;
}

// The width of a percent-encoded letter, digit, "_" or byte of a UTF-8
// sequence at `at` ("p%61ssword"), or 0.
std::size_t EncodedWordCharAt(std::string_view t, std::size_t at) {
  std::size_t width = 0;
  const int b = PercentByte(t, at, width);
  if (b < 0) return 0;
  const char c = static_cast<char>(b);
  return IsAsciiAlnum(c) || c == '_' || b >= 0x80 ? width : 0;
}

// A URL's "user:password@" after its "://" at `at`: the position of the
// password's ":" and of the "@", or false.
bool UserInfoAt(std::string_view t, std::size_t at, std::size_t& colon, std::size_t& end) {
  const std::size_t from = at + 3;
  colon = std::string_view::npos;
  for (std::size_t e = from; e < t.size(); ++e) {
    const char c = t[e];
    if (c == '@') {
      end = e;
      return colon != std::string_view::npos && colon + 1 < e;
    }
    if (c == ':' && colon == std::string_view::npos) colon = e;
    if (c == '/' || c == '?' || c == '#' || MaskIsBlank(c) || c == '"' || c == '\'' || c == '<' || c == '>') break;
  }
  return false;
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

// A word without the digits at its end ("pin2", "csc2").
std::u32string_view Stem(std::u32string_view w) {
  while (!w.empty() && w.back() >= '0' && w.back() <= '9') w.remove_suffix(1);
  return w;
}

// A PIN written as one word with whose it is ("newpin", "userpin").
bool IsCompoundPin(std::u32string_view w) {
  if (w.size() <= 3 || w.substr(w.size() - 3) != U"pin") return false;
  const std::u32string_view owner = w.substr(0, w.size() - 3);
  for (const char32_t* o : {U"new", U"old", U"user", U"card", U"client", U"admin", U"cur", U"current", U"confirm",
                            U"repeat", U"my", U"sms"})
    if (owner == o) return true;
  return false;
}

// The last word of a name that names a key ("key", and its Russian "ключ").
bool IsKeyWord(std::u32string_view w) { return w == U"key" || w == U"ключ"; }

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
  if (IsKeyWord(word(n - 1)) && (n == 1 ? form == NameForm::Member : !PlainKeyQualifier(word(n - 2))))
    return NameKind::Secret;
  // A cookie header's value holds the session ("Cookie", "Set-Cookie").
  if (word(n - 1) == U"cookie" || word(n - 1) == U"cookies") return NameKind::Secret;
  bool card = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::u32string_view v = word(k), s = Stem(v);
    // A PIN pad is a device ("pin_pad", "пин-пад").
    if ((s == U"pin" || s == U"пин") && k + 1 < n && IsPadWord(word(k + 1))) continue;
    if (s == U"pin" || s == U"otp" || s == U"пин" || s == U"totp" || s == U"hotp" || s == U"csc" ||
        IsCompoundPin(s))
      return NameKind::Secret;
    // A code sent by SMS, a session's id.
    if (s == U"smscode" || s == U"sessionid" || s == U"sessid" || s == U"phpsessid" || s == U"jsessionid")
      return NameKind::Secret;
    if (k + 1 < n && ((v == U"sms" && word(k + 1) == U"code") || (v == U"session" && word(k + 1) == U"id")))
      return NameKind::Secret;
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
// Mastercard, Mir, American Express, Diners Club, JCB, Maestro (also of 12
// digits), Discover, UnionPay.
bool CardNetwork(const std::string& d) {
  const std::size_t n = d.size();
  const int p2 = (d[0] - '0') * 10 + (d[1] - '0');
  const int p3 = p2 * 10 + (d[2] - '0');
  const int p4 = p3 * 10 + (d[3] - '0');
  // Of 12 digits only Maestro's.
  if (n == 12) {
    for (int m : {5018, 5020, 5038, 5893, 6304, 6759, 6761, 6762, 6763})
      if (p4 == m) return true;
    return false;
  }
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

// The separator between two groups of digits at `at`: a blank, a no-break
// or zero-width space or a dash ('s'), a point, an underscore, a slash, or
// two blanks ('d'); 0 when none.
char GroupSeparator(std::string_view t, std::size_t at, std::size_t& width) {
  const std::size_t n = t.size();
  width = 1;
  if ((t[at] == ' ' || t[at] == '-') && at + 1 < n && IsDigit(t[at + 1])) return 's';
  if ((t[at] == '.' || t[at] == '_' || t[at] == '/') && at + 1 < n && IsDigit(t[at + 1])) return t[at];
  width = 2;
  if (t[at] == ' ' && at + 2 < n && t[at + 1] == ' ' && IsDigit(t[at + 2])) return 'd';
  // U+00A0 no-break space.
  if (t[at] == '\xC2' && at + 2 < n && t[at + 1] == '\xA0' && IsDigit(t[at + 2])) return 's';
  // U+200B zero-width space, U+202F narrow no-break space, U+2060 word joiner.
  width = 3;
  if (t[at] == '\xE2' && at + 3 < n && IsDigit(t[at + 3]) &&
      ((t[at + 1] == '\x80' && (t[at + 2] == '\x8B' || t[at + 2] == '\xAF')) ||
       (t[at + 1] == '\x81' && t[at + 2] == '\xA0')))
    return 's';
  return 0;
}

// A run of digits at `at` with single blanks (also no-break or zero-width
// ones) or dashes between its groups, or groups of four with the same
// point, underscore, slash or pair of blanks between them; `digits` gets the digits, the result is the run's end.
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
// 12 to 19 digits, separators between groups as DigitRun takes them, bare
// or in quotes (and then nothing else inside them). Only a short stretch is looked at, so a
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
    if (b >= t.size() || !IsDigit(t[b])) return false;
    e = DigitRun(t, b, digits);
    if (!NumberEndsAt(t, e)) return false;
    end = e;
    return digits.size() >= 12 && digits.size() <= 19;
  }
  while (b < e && MaskIsBlank(t[b])) ++b;
  while (e > b && MaskIsBlank(t[e - 1])) --e;
  if (b == e || !IsDigit(t[b])) return false;
  return DigitRun(t, b, digits) == e && digits.size() >= 12 && digits.size() <= 19;
}

// ------------------------------------------------------------------- SQL

// The table named right before `at` (the word VALUES), without its
// brackets, quotes and schema, in lower case.
std::string TableBefore(std::string_view t, std::size_t at) {
  std::size_t e = at;
  while (e > 0 && MaskIsBlank(t[e - 1])) --e;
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

// The role of a member in a name/value pair written as an object
// ({"name":"password","value":"..."}, {"key":"pin","value":"..."}).
enum class PairRole { None, Name, Value };

PairRole PairRoleOf(std::string_view name) {
  auto is = [&](std::string_view w) { return name.size() == w.size() && AsciiWordAt(name, 0, w); };
  if (is("value") || is("val")) return PairRole::Value;
  for (std::string_view w : {"name", "key", "field", "param", "parameter", "attribute", "attr", "id", "label"})
    if (is(w)) return PairRole::Name;
  return PairRole::None;
}

// An attribute of an XML tag: its name, and its value inside its quotes.
struct XmlAttribute {
  std::size_t name, name_end, value, value_end;
};

class Masker {
 public:
  void Run(std::string_view t, std::string& out, int depth);

 private:
  // An object being read: the kind of its pair's name, and where its
  // "value" member's value went in the output while the name was not known.
  struct Frame {
    NameKind pair = NameKind::Plain;
    std::size_t value_begin = std::string::npos, value_end = 0;
  };
  Frame* CurrentFrame() { return frames_.size() > frames_base_ ? &frames_.back() : nullptr; }
  std::size_t PairMember(std::string_view t, std::size_t i, std::size_t value, PairRole role,
                         std::string& out, int depth, NameKind& kind);
  std::size_t UserInfo(std::string_view t, std::size_t i, std::string& out);
  std::size_t ElementText(std::string_view t, std::size_t at, std::string& out);
  std::size_t String(std::string_view t, std::size_t i, std::string& out, int depth);
  std::size_t Word(std::string_view t, std::size_t i, std::string& out);
  bool Card(std::string_view t, std::size_t i, std::string& out, std::size_t& next);
  std::size_t Tag(std::string_view t, std::size_t i, std::string& out);
  std::size_t PairTag(std::string_view t, std::size_t i, std::size_t j, std::string& out);
  std::size_t Values(std::string_view t, std::size_t i, std::string& out);
  bool SecretSettingAfter(std::string_view t, std::size_t at);
  std::string digits_;
  NameBuffers names_;
  // Where the last secret word not followed by its value ended in the text
  // being read ("пароль кассира: ..."), so that the next word's value is
  // masked too.
  const char* secret_word_end_ = nullptr;
  // The objects open in the text being read, from frames_base_ on.
  std::vector<Frame> frames_;
  std::size_t frames_base_ = 0;
  std::string url_name_;
  std::vector<XmlAttribute> attributes_;
};

void Masker::Run(std::string_view t, std::string& out, int depth) {
  const std::size_t outer_base = frames_base_;
  frames_base_ = frames_.size();
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    std::size_t width = 0;
    if (c == '"') {
      i = String(t, i, out, depth);
    } else if (c == '%' && EncodedWordCharAt(t, i)) {
      i = Word(t, i, out);
    } else if (c == '%' && PercentByte(t, i, width) >= 0) {
      // A URL-encoded sign stays whole, so that a name may follow it.
      out.append(t, i, width);
      i += width;
    } else if (c == '{' || c == '}') {
      if (c == '{') frames_.emplace_back();
      else if (frames_.size() > frames_base_) frames_.pop_back();
      out += c;
      ++i;
    } else if (c == ':' && i + 2 < t.size() && t[i + 1] == '/' && t[i + 2] == '/') {
      i = UserInfo(t, i, out);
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
  frames_.resize(frames_base_);
  frames_base_ = outer_base;
}

// "://" at `i`, and a password in the URL's "user:password@" masked.
std::size_t Masker::UserInfo(std::string_view t, std::size_t i, std::string& out) {
  std::size_t colon = 0, end = 0;
  if (!UserInfoAt(t, i, colon, end)) {
    out.append(t, i, 3);
    return i + 3;
  }
  out.append(t, i, colon + 1 - i);
  out += kMasked;
  return end;
}

// A member of a name/value pair written as an object, at `i` (its value
// starts at `value`): a "name" naming a secret stays
// readable and makes the pair's value secret, also when the value came
// first; a "value" takes the kind of its pair's name (`kind`). The result is
// where the member ends, or `i` when it is left to the usual reading.
std::size_t Masker::PairMember(std::string_view t, std::size_t i, std::size_t value, PairRole role,
                               std::string& out, int depth, NameKind& kind) {
  Frame* f = CurrentFrame();
  if (!f || role == PairRole::None) return i;
  if (role == PairRole::Name) {
    if (t[value] != '"') return i;
    const std::size_t name_end = StringEnd(t, value);
    if (name_end - value < 2 || t[name_end - 1] != '"') return i;
    const std::string_view raw = t.substr(value + 1, name_end - value - 2);
    NameKind named;
    if (raw.find('\\') == std::string_view::npos) {
      named = ClassifyName(raw, names_);
    } else {
      names_.decoded = DecodeJsonString(raw);
      named = ClassifyName(names_.decoded, names_);
    }
    if (named == NameKind::Plain) return i;
    f->pair = named;
    out.append(t, i, name_end - i);
    if (f->value_begin != std::string::npos) {
      // The value was written before its name: masked where it went.
      const std::string written = out.substr(f->value_begin, f->value_end - f->value_begin);
      std::size_t card_end = 0;
      if (named == NameKind::Secret) {
        out.replace(f->value_begin, written.size(), "\"***\"");
      } else if (CardValueAt(written, 0, card_end, digits_) && card_end == written.size()) {
        out.replace(f->value_begin, written.size(), "\"" + CutCard(digits_) + "\"");
      }
      f->value_begin = std::string::npos;
    }
    return name_end;
  }
  if (f->pair != NameKind::Plain) {
    kind = f->pair;
    return i;
  }
  // A "value" before its name: kept in view when it is a single value.
  if (t[value] == '{' || t[value] == '[') return i;
  const std::size_t value_end = ValueEnd(t, value);
  out.append(t, i, value - i);
  const std::size_t frame = frames_.size() - 1, begin = out.size();
  Run(t.substr(value, value_end - value), out, depth);  // may grow frames_
  frames_[frame].value_begin = begin;
  frames_[frame].value_end = out.size();
  return value_end;
}

// A JSON string at `i`: a member's name with its value, or a value.
std::size_t Masker::String(std::string_view t, std::size_t i, std::string& out, int depth) {
  const std::size_t end = StringEnd(t, i);
  const bool closed = end - i >= 2 && t[end - 1] == '"';
  std::size_t colon = end;
  while (colon < t.size() && MaskIsBlank(t[colon])) ++colon;
  // "name": value, and "name" => value of scripts.
  const std::size_t sign =
      colon >= t.size() ? 0 : t[colon] == ':' ? 1 : (t[colon] == '=' && colon + 1 < t.size() && t[colon + 1] == '>') ? 2 : 0;
  if (closed && sign > 0) {
    const std::string_view raw = t.substr(i + 1, end - i - 2);
    std::size_t value = colon + sign;
    while (value < t.size() && MaskIsBlank(t[value])) ++value;
    NameKind kind = NameKind::Plain;
    const PairRole role = raw.find('\\') == std::string_view::npos ? PairRoleOf(raw) : PairRole::None;
    if (role != PairRole::None && value < t.size()) {
      const std::size_t next = PairMember(t, i, value, role, out, depth, kind);
      if (next != i) return next;
    }
    if (kind != NameKind::Plain) {
      // the value of a pair whose name is a secret's
    } else if (raw.find('\\') == std::string_view::npos) {
      kind = ClassifyName(raw, names_);
    } else {
      names_.decoded = DecodeJsonString(raw);
      kind = ClassifyName(names_.decoded, names_);
    }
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
  bool fits = digits_.size() >= 12 && digits_.size() <= 19 && NumberEndsAt(t, end) && CardNetwork(digits_) &&
              Luhn(digits_);
  if (!fits) {
    // The first group alone ("4111111111111111 2").
    end = i;
    while (end < t.size() && IsDigit(t[end])) ++end;
    digits_.assign(t.substr(i, end - i));
    fits = digits_.size() >= 12 && digits_.size() <= 19 && NumberEndsAt(t, end) && CardNetwork(digits_) &&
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
  // The condition follows the value closely ("... WHERE key = "); looking
  // no further keeps a text of many "value=" in one pass.
  constexpr std::size_t kNearby = 512;
  if (at < t.size() && t[at] == '\'') at = SingleQuotedEnd(t, at);
  at = std::min(at, t.size());
  std::size_t end = at;
  while (end < t.size() && end - at < kNearby && t[end] != ';' && t[end] != '\r' && t[end] != '\n') ++end;
  for (std::size_t k = at; k + 3 <= end; ++k) {
    if (!AsciiWordAt(t, k, "key") || (k > 0 && IsWordChar(t[k - 1]))) continue;
    std::size_t x = k + 3;
    if (x < end && (t[x] == ']' || t[x] == '"' || t[x] == '`')) ++x;
    while (x < end && MaskIsBlank(t[x])) ++x;
    if (x >= end || t[x] != '=') continue;
    ++x;
    while (x < end && MaskIsBlank(t[x])) ++x;
    if (x >= end || t[x] != '\'') continue;
    // The name to its quote, or to the statement's end when it has none.
    const std::size_t close = SingleQuotedEnd(t, x);
    const std::size_t name_end = close <= end && close > x + 1 && t[close - 1] == '\'' ? close - 1 : end;
    return ClassifyName(t.substr(x + 1, name_end - x - 1), names_) == NameKind::Secret;
  }
  return false;
}

// The end of an unquoted value at `at` of a pair whose "=" or ":" was
// percent-encoded: the next sign that ends a pair, a JSON member or a
// quoted text, written plain or encoded as the separator was.
std::size_t EncodedValueEnd(std::string_view t, std::size_t at) {
  std::size_t e = at;
  while (e < t.size() && !MaskIsBlank(t[e]) && std::string_view("&;,\"')]}<>|").find(t[e]) == std::string_view::npos) {
    std::size_t width = 0;
    const int b = PercentByte(t, e, width);
    if (b >= 0) {
      if (std::string_view("&;,\"')]}<>|\r\n").find(static_cast<char>(b)) != std::string_view::npos) break;
      e += width;
      continue;
    }
    ++e;
  }
  return e;
}

// The end of a value in percent-encoded quotes at `at` (the opening quote
// `width` long): past its closing quote spelt the same way, not after an
// encoded backslash; without one, where an encoded value would end.
std::size_t EncodedQuotedEnd(std::string_view t, std::size_t at, int quote, std::size_t width) {
  bool escaped = false;
  for (std::size_t e = at + width; e < t.size();) {
    std::size_t w = 0;
    const int b = PercentByte(t, e, w);
    if (b < 0) {
      if (MaskIsBlank(t[e]) || t[e] == '&' || t[e] == '"' || t[e] == '\'') return e;
      escaped = false;
      ++e;
      continue;
    }
    if (w == width && b == quote && !escaped) return e + w;
    escaped = w == width && b == '\\' && !escaped;
    e += w;
  }
  return t.size();
}

// A bare word at `i`, and when it names a pair ("name=value",
// "name: value", "name => value", also with its sign percent-encoded once or
// twice, "name%3Dvalue", "%22name%22%3A%22value%22"), the value. A name may
// have percent-encoded letters ("p%61ssword").
std::size_t Masker::Word(std::string_view t, std::size_t i, std::string& out) {
  std::size_t j = i;
  bool encoded_name = false;
  // A dash or point before a digit ends the word, so that a number after it
  // stands on its own.
  while (j < t.size()) {
    if (const std::size_t w = EncodedWordCharAt(t, j)) {
      j += w;
      encoded_name = true;
      continue;
    }
    if (!IsWordChar(t[j]) || ((t[j] == '-' || t[j] == '.') && j + 1 < t.size() && IsDigit(t[j + 1]))) break;
    ++j;
  }
  if (j == i) j = i + 1;
  const std::string_view name = t.substr(i, j - i);
  std::string_view plain_name = name;  // with its letters decoded
  if (encoded_name) {
    url_name_.clear();
    for (std::size_t x = 0; x < name.size();) {
      std::size_t w = 0;
      const int b = PercentByte(name, x, w);
      if (b < 0) {
        url_name_ += name[x++];
      } else {
        url_name_ += static_cast<char>(b);
        x += w;
      }
    }
    plain_name = url_name_;
  }
  if (AsciiWordAt(t, i, "values") && j - i == 6) {
    const std::size_t end = Values(t, j, out);
    if (end != j) return end;
  }
  std::size_t k = j;
  // A quoted name: 'pin': 1, [pin] = 1, %22pin%22%3A1.
  NameForm form =
      j < t.size() && (t[j] == '"' || t[j] == '\'') && i > 0 && t[i - 1] == t[j] ? NameForm::Member : NameForm::Bare;
  std::size_t width = 0;
  if (k < t.size() && (t[k] == '"' || t[k] == '\'' || t[k] == ']' || t[k] == '`')) {
    ++k;
  } else if (const int b = PercentByte(t, k, width); b == '"' || b == '\'') {
    k += width;
    form = NameForm::Member;
  }
  while (k < t.size() && MaskIsBlank(t[k])) ++k;
  // The separator: its width, and how many times it was percent-encoded.
  std::size_t sign = 1;
  int level = 0;
  char sep = k < t.size() ? t[k] : '\0';
  if (const int b = PercentByte(t, k, width); b == '=' || b == ':') {
    sep = static_cast<char>(b);
    sign = width;
    level = width == 3 ? 1 : 2;
  } else if (sep == '=' && k + 1 < t.size() && t[k + 1] == '>') {
    sign = 2;  // "name => value"
  }
  if (k >= t.size() || (sep != '=' && sep != ':')) {
    // A secret word may start a name of two words ("пароль кассира: ...").
    secret_word_end_ = nullptr;
    // A header's name is one word ("Authorization required: ..." is prose).
    if (j + 1 < t.size() && t[j] == ' ' && IsWordChar(t[j + 1]) &&
        ClassifyName(plain_name, names_, NameForm::Bare) == NameKind::Secret &&
        !HasAsciiPart(plain_name, "authorization"))
      secret_word_end_ = t.data() + j;
    out.append(name);
    return j;
  }
  NameKind kind = ClassifyName(plain_name, names_, form);
  const bool second_word = secret_word_end_ && secret_word_end_ + 1 == t.data() + i;
  secret_word_end_ = nullptr;
  const bool pad = (plain_name.size() == 3 && AsciiWordAt(plain_name, 0, "pad")) ||
                   (plain_name.size() == 6 && CyrillicAt(plain_name, 0, U"пад"));
  if (kind == NameKind::Plain && second_word && !pad) kind = NameKind::Secret;
  const bool assigned = sep != ':' || level > 0;
  std::size_t value = k + sign;
  while (value < t.size() && MaskIsBlank(t[value])) ++value;
  if (kind == NameKind::Plain && form == NameForm::Bare && value < t.size()) {
    if (name.size() == 3 && AsciiWordAt(name, 0, "key") && SecretKeyQualifierBefore(t, i)) kind = NameKind::Secret;
    // "ключ=..." (not "Ключ: шаблон чека", which is prose).
    if (sep == '=' && plain_name.size() == 8 && CyrillicAt(plain_name, 0, U"ключ")) kind = NameKind::Secret;
    // The value of a key/value table's row named like a secret.
    if (assigned && name.size() == 5 && AsciiWordAt(name, 0, "value") && SecretSettingAfter(t, value))
      kind = NameKind::Secret;
  }
  if (kind == NameKind::Plain || value >= t.size()) {
    out.append(name);
    return j;
  }
  const char q = t[value];
  bool quoted = q == '"' || q == '\'';
  // A value in encoded quotes: the quote as it was written.
  std::string_view encoded_quote;
  if (level > 0 && !quoted) {
    const int b = PercentByte(t, value, width);
    if (b == '"' || b == '\'') encoded_quote = t.substr(value, width);
  }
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
  if (!encoded_quote.empty()) {
    value_end = EncodedQuotedEnd(t, value, PercentByte(t, value, width), encoded_quote.size());
  } else if (q == '"') {
    value_end = StringEnd(t, value);
  } else if (q == '\'') {
    value_end = SingleQuotedEnd(t, value);
  } else if (q == '{' || q == '[') {
    value_end = ValueEnd(t, value);
  } else if (HasAsciiPart(plain_name, "cookie")) {
    // A cookie header's pairs run to the line's end.
    value_end = std::min(t.find_first_of("\r\n", value), t.size());
  } else if (level > 0) {
    value_end = EncodedValueEnd(t, value);
  } else if (assigned) {
    // "name=value" runs to the pair's end, blanks and all.
    value_end = PairValueEnd(t, value);
  } else {
    value_end = value;
    while (value_end < t.size() && !MaskIsBlank(t[value_end]) &&
           std::string_view("&;,\"')]}<>|").find(t[value_end]) == std::string_view::npos)
      ++value_end;
    // "Authorization: Bearer <credentials>": the scheme stays readable.
    if (HasAsciiPart(plain_name, "authorization") && value_end + 1 < t.size() && t[value_end] == ' ' &&
        !MaskIsBlank(t[value_end + 1])) {
      bool scheme = true;
      for (std::size_t x = value; x < value_end; ++x) scheme = scheme && IsAsciiAlnum(t[x]);
      if (scheme) {
        out.append(t, i, value_end + 1 - i);
        std::size_t cred = value_end + 1;
        while (cred < t.size() && !MaskIsBlank(t[cred]) &&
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
  if (!encoded_quote.empty()) {
    out.append(encoded_quote);
    out += kMasked;
    if (value_end - value >= 2 * encoded_quote.size()) out.append(encoded_quote);
    return value_end;
  }
  if (quoted) out += q;
  out += kMasked;
  if (quoted) out += q;
  return value_end;
}

// The text of an element from `at` (right after its start tag) to the next
// tag, CDATA sections and all, masked; the result is where it ends.
std::size_t Masker::ElementText(std::string_view t, std::size_t at, std::string& out) {
  std::size_t end = at;
  while (end < t.size()) {
    if (t[end] == '<') {
      if (t.compare(end, 9, "<![CDATA[") != 0) break;
      const std::size_t close = t.find("]]>", end + 9);
      end = close == std::string_view::npos ? t.size() : close + 3;
      continue;
    }
    ++end;
  }
  if (end > at) out += kMasked;
  return end;
}

// An XML element at `i` named like a secret: its text, CDATA included, and
// the values of its attributes ("<password>...</password>",
// "<Password value=\"...\"/>"); or an element whose "name" or "key"
// attribute names a secret: its "value" attribute and its text
// ("<param name=\"password\" value=\"...\"/>").
std::size_t Masker::Tag(std::string_view t, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  while (j < t.size() && (IsWordChar(t[j]) || t[j] == ':')) ++j;
  if (j == i + 1 || j >= t.size()) {
    out += '<';
    return i + 1;
  }
  if (ClassifyName(t.substr(i + 1, j - i - 1), names_, NameForm::Member) != NameKind::Secret) return PairTag(t, i, j, out);
  if (t[j] == '>') {
    out.append(t, i, j + 1 - i);
    return ElementText(t, j + 1, out);
  }
  if (!MaskIsBlank(t[j]) && t[j] != '/') {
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
  if (at >= t.size()) return at;
  out += '>';
  // "<password >...": the text as well, unless the element closed itself.
  return t[at - 1] == '/' ? at + 1 : ElementText(t, at + 1, out);
}

// A start tag at `i` (its name ends at `j`) of an element that holds a
// name/value pair ("<param name=\"password\" value=\"...\">...</param>"):
// when its "name" or "key" attribute names a secret, the tag with its
// "value" attributes (and those named like a secret) masked, and its text.
// Otherwise only the "<" is taken.
std::size_t Masker::PairTag(std::string_view t, std::size_t i, std::size_t j, std::string& out) {
  // A tag is short; a longer one is read as text.
  constexpr std::size_t kLongestTag = 2048;
  const std::size_t limit = std::min(t.size(), i + kLongestTag);
  attributes_.clear();
  NameKind pair = NameKind::Plain;
  std::size_t at = j;
  while (at < t.size() && at - i < kLongestTag) {
    while (at < t.size() && MaskIsBlank(t[at])) ++at;
    if (at >= t.size() || t[at] == '>' || t[at] == '/' || t[at] == '<') break;
    const std::size_t name = at;
    while (at < t.size() && (IsWordChar(t[at]) || t[at] == ':')) ++at;
    const std::size_t name_end = at;
    while (at < t.size() && MaskIsBlank(t[at])) ++at;
    if (name_end == name || at >= t.size() || t[at] != '=') break;
    ++at;
    while (at < t.size() && MaskIsBlank(t[at])) ++at;
    if (at >= t.size() || (t[at] != '"' && t[at] != '\'')) break;
    std::size_t close = at + 1;
    while (close < limit && t[close] != t[at]) ++close;
    if (close >= limit) break;
    attributes_.push_back({name, name_end, at + 1, close});
    if (PairRoleOf(t.substr(name, name_end - name)) == PairRole::Name) {
      const NameKind named = ClassifyName(t.substr(at + 1, close - at - 1), names_);
      if (named != NameKind::Plain) pair = named;
    }
    at = close + 1;
  }
  if (pair == NameKind::Plain || at >= t.size() || (t[at] != '>' && t[at] != '/')) {
    out += '<';
    return i + 1;
  }
  std::size_t from = i;
  for (const XmlAttribute& a : attributes_) {
    const std::string_view name = t.substr(a.name, a.name_end - a.name);
    const PairRole role = PairRoleOf(name);
    if (role == PairRole::Name) continue;  // the pair's name stays readable
    const bool value = role == PairRole::Value;
    if (!value && ClassifyName(name, names_, NameForm::Member) != NameKind::Secret) continue;
    out.append(t, from, a.value - from);
    std::size_t card_end = 0;
    const std::string_view v = t.substr(a.value, a.value_end - a.value);
    if (value && pair == NameKind::Card) {
      if (CardValueAt(v, 0, card_end, digits_) && card_end == v.size()) out += CutCard(digits_);
      else out.append(v);
    } else if (!v.empty()) {
      out += kMasked;
    }
    from = a.value_end;
  }
  const std::size_t tag_end = t.find('>', at);
  if (tag_end == std::string_view::npos) {
    out.append(t, from, t.size() - from);
    return t.size();
  }
  out.append(t, from, tag_end + 1 - from);
  if (t[tag_end - 1] == '/') return tag_end + 1;
  if (pair == NameKind::Card) return tag_end + 1;
  return ElementText(t, tag_end + 1, out);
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
  while (open < t.size() && MaskIsBlank(t[open])) ++open;
  if (open >= t.size() || t[open] != '(') return j;
  const std::size_t values_at = j - 6;
  std::vector<NameKind> kinds;
  std::size_t key_column = kNone, value_column = kNone;
  std::size_t close = values_at;
  while (close > 0 && MaskIsBlank(t[close - 1])) --close;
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
      while (at < t.size() && MaskIsBlank(t[at])) ++at;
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
      while (cell.value_end > cell.value && MaskIsBlank(t[cell.value_end - 1])) --cell.value_end;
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
    while (next < t.size() && MaskIsBlank(t[next])) ++next;
    if (next >= t.size() || t[next] != ',') break;
    ++next;
    while (next < t.size() && MaskIsBlank(t[next])) ++next;
    if (next >= t.size() || t[next] != '(') break;
    out.append(t, at, next + 1 - at);
    at = next + 1;
  }
  return at;
}

// Bytes that may start something the masking looks at: the first letters
// of the names in either case, digits, the backslash of "\u", the "%" of an
// encoded letter, the ":" of "://" and the first byte of "п", "П", "к" and
// "К".
constexpr std::array<bool, 256> MakeScanTable() {
  std::array<bool, 256> start{};
  for (const char* c = "pstkocavPSTKOCAV0123456789\\%:"; *c; ++c) start[static_cast<unsigned char>(*c)] = true;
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
          if (++digits >= 12) return true;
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
        if (AsciiWordAt(t, i, "secret") || AsciiWordAt(t, i, "sms") || AsciiWordAt(t, i, "sess")) return true;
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
        if (AsciiWordAt(t, i, "cvv") || AsciiWordAt(t, i, "cvc") || AsciiWordAt(t, i, "csc") ||
            AsciiWordAt(t, i, "cookie"))
          return true;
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
      case '%':  // a name's letter may be encoded
        if (EncodedWordCharAt(t, i)) return true;
        break;
      case ':': {  // a URL's "user:password@"
        std::size_t colon = 0, end = 0;
        if (i + 2 < n && t[i + 1] == '/' && t[i + 2] == '/' && UserInfoAt(t, i, colon, end)) return true;
        break;
      }
      default:  // the first byte of п, П, к or К
        if (i + 1 < n && (t[i + 1] == '\xBF' || t[i + 1] == '\x9F') &&
            (CyrillicAt(t, i, U"пароль") || CyrillicAt(t, i, U"пин")))
          return true;
        if (i + 1 < n && (t[i + 1] == '\xBA' || t[i + 1] == '\x9A') && CyrillicAt(t, i, U"ключ")) return true;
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
