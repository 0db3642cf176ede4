/*
 * Reads and writes typed settings in ini files through the platform ini class, and enciphers
 * secret settings with the string cipher key. Each call opens the file afresh, so no state is kept
 * between calls. Integers accept decimal, 0x or $ hexadecimal forms, and dates are stored as local
 * DD.MM.YYYY HH:MM:SS text that the parser reads back.
 */
#include "foundation/ini_helpers.h"

#include <cstdio>
#include <ctime>

#include <stdexcept>

#include "foundation/global_vars.h"
#include "foundation/str_utils.h"
#include "platform/ini.h"

namespace tp {

// An empty secret stays empty; otherwise a missing key throws rather than storing the secret in
// clear.
std::string EncipherIniSecret(const std::string& secret) {
  if (secret.empty()) return std::string();
  const std::string key = GetStringCipherKey();
  if (key.empty()) throw std::runtime_error("No key to encipher a setting");
  return EncryptString(secret, key);
}

// When there is no key or deciphering yields nothing, the stored text is returned as it is, so
// values kept in clear still read.
std::string DecipherIniSecret(const std::string& stored) {
  if (stored.empty()) return stored;
  const std::string key = GetStringCipherKey();
  const std::string plain = key.empty() ? std::string() : DecryptString(stored, key);
  return plain.empty() ? stored : plain;
}

// Decimal must fit int32: "-2147483648" passes and "2147483648" fails. Hex takes any 32-bit
// pattern: "$FFFFFFFF" gives -1, and "-0x1" also gives -1.
bool TryParseIniInteger(const std::string& raw, int* out) {
  std::string s = TrimText(raw);
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() > i && s[i] == '$') {
    base = 16;
    i += 1;
  }
  if (i >= s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * base + d;
    // Checked after every digit, so v cannot overflow long long; a magnitude above 0xFFFFFFFF
    // fails in either base.
    if (v > 0xFFFFFFFFLL) return false;
  }
  if (base == 16) {
    // Hexadecimal texts cover the whole 32-bit pattern, as the platform reads them.
    *out = static_cast<int>(static_cast<unsigned int>(v));
    if (neg) *out = -*out;
    return true;
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

std::string ReadIniString(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& def) {
  return platform::IniFile(file).ReadString(section, key, def);
}

int ReadIniInteger(const std::string& file, const std::string& section, const std::string& key, int def) {
  platform::IniFile ini(file);
  // A missing key, an empty value and unparsable text all give def.
  if (!ini.ValueExists(section, key)) return def;
  int v;
  return TryParseIniInteger(ini.ReadString(section, key, ""), &v) ? v : def;
}

bool ReadIniBool(const std::string& file, const std::string& section, const std::string& key, bool def) {
  platform::IniFile ini(file);
  if (!ini.ValueExists(section, key)) return def;
  int v;
  // Any nonzero integer reads as true, negative and hex included; text such as "true" gives def.
  return TryParseIniInteger(ini.ReadString(section, key, ""), &v) ? v != 0 : def;
}

void WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value) {
  platform::IniFile(file).WriteString(section, key, value);
}

void WriteIniInteger(const std::string& file, const std::string& section, const std::string& key, int value) {
  WriteIniString(file, section, key, std::to_string(value));
}

void WriteIniBool(const std::string& file, const std::string& section, const std::string& key, bool value) {
  WriteIniString(file, section, key, value ? "1" : "0");
}

// Uses local time in the first form ParseLocalDateTime accepts.
std::string FormatLocalDateTime(DateTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseLocalDateTime(const std::string& text, DateTime* t) {
  int d, mo, y, h = 0, mi = 0, s = 0;
  std::string x = TrimText(text);
  int used = 0;
  // %n records how many characters were consumed so trailing text can be rejected; it does not
  // count toward n.
  int n = std::sscanf(x.c_str(), "%2d.%2d.%4d %2d:%2d:%2d%n", &d, &mo, &y, &h, &mi, &s, &used);
  if (n != 6 || static_cast<size_t>(used) != x.size()) {
    used = 0;
    // Date-only text is accepted as midnight.
    n = std::sscanf(x.c_str(), "%2d.%2d.%4d%n", &d, &mo, &y, &used);
    if (n != 3 || static_cast<size_t>(used) != x.size()) return false;
    h = mi = s = 0;
  }
  // Days are checked only against 31 here; mktime below catches days past the end of the month.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return false;
  std::tm tm{};
  tm.tm_mday = d;
  tm.tm_mon = mo - 1;
  tm.tm_year = y - 1900;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  // mktime normalises 31.02 into March, so a changed tm_mday shows the date did not exist.
  if (tt == static_cast<std::time_t>(-1) || tm.tm_mday != d) return false;
  *t = std::chrono::system_clock::from_time_t(tt);
  return true;
}

DateTime ReadIniDateTime(const std::string& file, const std::string& section, const std::string& key,
                         DateTime def) {
  platform::IniFile ini(file);
  if (!ini.ValueExists(section, key)) return def;
  DateTime t;
  return ParseLocalDateTime(ini.ReadString(section, key, ""), &t) ? t : def;
}

void WriteIniDateTime(const std::string& file, const std::string& section, const std::string& key,
                      DateTime value) {
  WriteIniString(file, section, key, FormatLocalDateTime(value));
}

void EraseIniSection(const std::string& file, const std::string& section) {
  platform::IniFile(file).EraseSection(section);
}

}  // namespace tp
