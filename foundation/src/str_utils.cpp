#include "foundation/str_utils.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "foundation/crypto.h"
#include "platform/codepage.h"
#include "platform/system.h"

namespace tp {

std::string MakeValidFileName(const std::string& text) {
  std::string r = text;
  for (char& c : r)
    if (std::strchr("\\/:*?\"<>|", c) && c != '\0') c = '_';
  return r;
}

std::string StrToHex(const std::string& bytes, bool lower_case) {
  const char* digits = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string MD5HexUTF8(const std::string& text, bool lower_case) { return StrToHex(Md5(text), lower_case); }

std::string MD5HexAnsi(const std::string& text, bool lower_case) {
  return StrToHex(Md5(platform::Utf8ToAnsi(text)), lower_case);
}

std::string WinPathToCygwin(const std::string& path) {
  size_t colon = path.find(':');
  std::string drive = colon == std::string::npos ? std::string() : path.substr(0, colon);
  std::string rest = colon == std::string::npos ? std::string() : path.substr(colon + 1);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return "/cygdrive/" + drive + rest;
}

std::string CopyBefore(const std::string& text, const std::string& delim, bool whole_if_missing) {
  size_t p = delim.empty() ? std::string::npos : text.find(delim);
  if (p == std::string::npos) return whole_if_missing ? text : std::string();
  return text.substr(0, p);
}

std::string CopyAfter(const std::string& text, const std::string& delim, bool whole_if_missing) {
  size_t p = delim.empty() ? std::string::npos : text.find(delim);
  if (p == std::string::npos) return whole_if_missing ? text : std::string();
  return text.substr(p + delim.size());
}

std::string CopyBetween(const std::string& text, const std::string& left, const std::string& right,
                        bool whole_if_missing) {
  return CopyBefore(CopyAfter(text, left, whole_if_missing), right, whole_if_missing);
}

bool SplitToList(const std::string& text, const std::string& delim, std::vector<std::string>* list) {
  if (!list) return false;
  try {
    list->clear();
    if (delim.empty()) {
      list->push_back(text);
      return true;
    }
    std::string t = text;
    if (t.size() < delim.size() || t.compare(t.size() - delim.size(), delim.size(), delim) != 0) t += delim;
    size_t pos = 0;
    while (pos < t.size()) {
      size_t p = t.find(delim, pos);
      if (p == std::string::npos) break;
      list->push_back(t.substr(pos, p - pos));
      pos = p + delim.size();
    }
    return true;
  } catch (...) {
    return false;
  }
}

namespace {
std::string HideLineBreaks(std::string s) {
  for (char& c : s) {
    if (c == '\r') c = '\x03';
    else if (c == '\n') c = '\x01';
  }
  return s;
}
std::string RestoreLineBreaks(std::string s) {
  for (char& c : s) {
    if (c == '\x03') c = '\r';
    else if (c == '\x01') c = '\n';
  }
  return s;
}
}  // namespace

std::string GetDelimitedField(int n, const std::string& text, const std::string& delim) {
  try {
    std::vector<std::string> list;
    if (!SplitToList(HideLineBreaks(text), HideLineBreaks(delim), &list)) return std::string();
    if (n < 1 || static_cast<size_t>(n) > list.size()) return std::string();
    return RestoreLineBreaks(list[static_cast<size_t>(n - 1)]);
  } catch (...) {
    return std::string();
  }
}

int GetFieldCount(const std::string& text, const std::string& delim) {
  try {
    std::vector<std::string> list;
    if (!SplitToList(HideLineBreaks(text), HideLineBreaks(delim), &list)) return -1;
    return static_cast<int>(list.size());
  } catch (...) {
    return -1;
  }
}

int CountOccurrences(const std::string& text, const std::string& pattern) {
  if (text.empty() || pattern.empty()) return 0;
  int n = 0;
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    ++n;
    pos += pattern.size();
  }
  return n;
}

std::string TrimText(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

int GetSubStrCount(const std::string& text, const std::string& delim) {
  if (TrimText(text).empty()) return 0;
  return CountOccurrences(text, delim) + 1;
}

// --- String cipher ---------------------------------------------------------

namespace {

// Values 0..61 as in standard Base64; 62, 63 and the pad are the cipher's own.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kPad = '.';

int SymbolValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return 0;
}

void Xor16(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] ^ b[i];
}

std::string TwoDigits(int v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}
std::string Digits(int v, int n) {
  std::string s(static_cast<size_t>(n), '0');
  for (int i = n - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return s;
}

struct LocalNow {
  int year, month, day, hour, min, sec, ms;
};
LocalNow ReadClock() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
}

}  // namespace

std::string EncodeBase64Custom(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 2) {
    std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kPad;
  } else if (rest == 1) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kPad;
    out += kPad;
  }
  return out;
}

std::string DecodeBase64Custom(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    char g[4] = {kPad, kPad, kPad, kPad};
    for (size_t j = 0; j < 4 && i + j < text.size(); ++j) g[j] = text[i + j];
    std::uint32_t v = (SymbolValue(g[0]) << 18) | (SymbolValue(g[1]) << 12) |
                      ((g[2] == kPad ? 0 : SymbolValue(g[2])) << 6) | (g[3] == kPad ? 0 : SymbolValue(g[3]));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (g[2] == kPad) continue;
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (g[3] == kPad) continue;
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string CipherEncryptBytes(const std::string& plain, const std::string& key_text) {
  AesBlock aes(AesKeyFromText(key_text));
  std::uint8_t cv[16] = {0}, zero[16] = {0}, tmp[16];
  aes.Encrypt(zero, cv);
  std::string out(plain.size(), '\0');
  auto* in = reinterpret_cast<const std::uint8_t*>(plain.data());
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  size_t off = 0;
  for (; off + 16 <= plain.size(); off += 16) {
    Xor16(tmp, in + off, cv, 16);
    aes.Encrypt(tmp, o + off);
    std::memcpy(cv, o + off, 16);
  }
  if (off < plain.size()) {
    aes.Encrypt(cv, tmp);
    Xor16(o + off, in + off, tmp, plain.size() - off);
  }
  return out;
}

std::string CipherDecryptBytes(const std::string& cipher, const std::string& key_text) {
  AesBlock aes(AesKeyFromText(key_text));
  std::uint8_t cv[16] = {0}, zero[16] = {0}, tmp[16];
  aes.Encrypt(zero, cv);
  std::string out(cipher.size(), '\0');
  auto* in = reinterpret_cast<const std::uint8_t*>(cipher.data());
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  size_t off = 0;
  for (; off + 16 <= cipher.size(); off += 16) {
    aes.Decrypt(in + off, tmp);
    Xor16(o + off, tmp, cv, 16);
    std::memcpy(cv, in + off, 16);
  }
  if (off < cipher.size()) {
    aes.Encrypt(cv, tmp);
    Xor16(o + off, in + off, tmp, cipher.size() - off);
  }
  return out;
}

std::string MakeCipherPrefix() {
  std::string p;
  std::uint8_t rnd[8];
  if (!platform::RandomBytes(rnd, sizeof rnd)) throw std::runtime_error("no random source");
  for (std::uint8_t b : rnd) p.push_back("0123456789ABCDE"[b % 15]);
  LocalNow a = ReadClock();
  p += Digits(a.ms, 3) + TwoDigits(a.sec) + TwoDigits(a.min) + TwoDigits(a.hour);
  LocalNow b = ReadClock();
  p += Digits(b.year, 4) + TwoDigits(b.month) + TwoDigits(b.day) + TwoDigits(b.hour) + TwoDigits(b.min) +
       TwoDigits(b.sec) + Digits(b.ms, 3);
  return p;
}

std::string EncryptStringWithPrefix(const std::string& secret, const std::string& key,
                                    const std::string& prefix) {
  std::string plain = prefix + platform::Utf8ToAnsi(secret);
  return EncodeBase64Custom(CipherEncryptBytes(plain, platform::Utf8ToAnsi(key)));
}

std::string EncryptString(const std::string& secret, const std::string& key) {
  return EncryptStringWithPrefix(secret, key, MakeCipherPrefix());
}

std::string DecryptString(const std::string& text, const std::string& key) {
  try {
    // Whole groups of the alphabet only; anything else is not our text.
    if (text.empty() || text.size() % 4 != 0) return std::string();
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      bool pad_ok = c == kPad && i + 2 >= text.size();
      if (!pad_ok && (c == '\0' || !std::strchr(kAlphabet, c))) return std::string();
    }
    std::string plain = CipherDecryptBytes(DecodeBase64Custom(text), platform::Utf8ToAnsi(key));
    if (plain.size() < 34) return std::string();
    // A wrong key or damaged text shows in the prefix: eight digits 0..E, then 26 decimal digits.
    for (size_t i = 0; i < 34; ++i) {
      char c = plain[i];
      bool ok = i < 8 ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'E')) : (c >= '0' && c <= '9');
      if (!ok) return std::string();
    }
    return platform::AnsiToUtf8(plain.substr(34));
  } catch (...) {
    return std::string();
  }
}

}  // namespace tp
