#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace tp::platform {
namespace {

std::string Convert(const char* to, const char* from, const std::string& in, char substitute) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out;
  std::vector<char> buf(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  while (src_left > 0) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      if (errno == EILSEQ && std::string(from) == "UTF-8") {
        // Unrepresentable or broken character: substitute and skip it.
        unsigned char c = static_cast<unsigned char>(*src);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (len > src_left) len = src_left;
        bool valid = len > 1 || c < 0x80;
        for (size_t i = 1; i < len && valid; ++i) valid = (static_cast<unsigned char>(src[i]) & 0xC0) == 0x80;
        if (!valid) len = 1;
        if (valid) out.push_back(substitute);
        src += len;
        src_left -= len;
        continue;
      }
      // Broken input in an 8-bit or UTF-16 source: skip one unit.
      size_t skip = std::string(from).rfind("UTF-16", 0) == 0 ? 2 : 1;
      if (skip > src_left) skip = src_left;
      src += skip;
      src_left -= skip;
    }
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string Utf8ToAnsi(const std::string& utf8) { return Convert("CP1251", "UTF-8", utf8, '?'); }
std::string AnsiToUtf8(const std::string& ansi) { return Convert("UTF-8", "CP1251", ansi, '?'); }
std::string Utf8ToOem(const std::string& utf8) { return Convert("CP866", "UTF-8", utf8, '?'); }
std::string OemToUtf8(const std::string& oem) { return Convert("UTF-8", "CP866", oem, '?'); }
std::string Koi8rToUtf8(const std::string& koi8r) { return Convert("UTF-8", "KOI8-R", koi8r, '?'); }

std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::string bytes = Convert("UTF-16LE", "UTF-8", utf8, '?');
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string Utf16ToUtf8(const char16_t* text, size_t length) {
  if (!text || length == 0) return std::string();
  std::string bytes(length * 2, '\0');
  for (size_t i = 0; i < length; ++i) {
    bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return Convert("UTF-8", "UTF-16LE", bytes, '?');
}

std::string Utf16ToUtf8(const std::u16string& utf16) { return Utf16ToUtf8(utf16.data(), utf16.size()); }

namespace {
std::string MapCase(const std::string& utf8, bool upper) {
  std::u16string s = Utf8ToUtf16(utf8);
  for (char16_t& c : s) {
    if (upper) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      else if (c >= 0x0430 && c <= 0x044F) c = static_cast<char16_t>(c - 32);
      else if (c >= 0x0450 && c <= 0x045F) c = static_cast<char16_t>(c - 80);
    } else {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      else if (c >= 0x0410 && c <= 0x042F) c = static_cast<char16_t>(c + 32);
      else if (c >= 0x0400 && c <= 0x040F) c = static_cast<char16_t>(c + 80);
    }
  }
  return Utf16ToUtf8(s);
}
}  // namespace

std::string UpperCase(const std::string& utf8) { return MapCase(utf8, true); }
std::string LowerCase(const std::string& utf8) { return MapCase(utf8, false); }

}  // namespace tp::platform
