/*
 * Converts text between UTF-8, UTF-16 and the CP1251, CP866 and KOI8-R code pages. Convert is the
 * shared iconv loop; it substitutes or skips bad input instead of failing, and the named
 * converters use it. The UTF-8/UTF-16 conversions first try hand-written direct paths, which
 * refuse doubtful input, and only then fall back to Convert. NearestPrintable swaps characters a
 * code page lacks for entries of a replacement table, using a per-page check of the table that is
 * made once. MapCase changes the case of ASCII letters and of the Cyrillic letters in U+0400 to
 * U+045F.
 */
#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace tp::platform {
namespace {

// If iconv_open fails, the input comes back unchanged. The buffer holds four times the input plus
// 16 bytes. On E2BIG the part already filled has been appended, and the loop goes on with the same
// buffer emptied.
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
    // Output is appended before rc is checked, so text converted before an error is kept.
    out.append(buf.data(), buf.size() - dst_left);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // For UTF-8 input, the lead byte gives the sequence length: 110xxxxx gives 2, 1110xxxx gives
      // 3 and 11110xxx gives 4. If the continuation bytes check out, the character is well formed
      // but has no equivalent in the target, and one substitute is written. A malformed sequence,
      // such as a stray 0x80, gets length 1 and is dropped without a substitute.
      if (errno == EILSEQ && std::string(from) == "UTF-8") {
        // Unrepresentable or broken character: substitute and skip it.
        unsigned char c = static_cast<unsigned char>(*src);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (len > src_left) len = src_left;
        bool valid = len > 1 || c < 0x80;
        for (size_t i = 1; i < len && valid; ++i) valid = (static_cast<unsigned char>(src[i]) & 0xC0) == 0x80;
        if (!valid) len = 1;
        // The substitute in the target's own units.
        if (valid) out.append(1, substitute).append(std::string(to).rfind("UTF-16", 0) == 0 ? 1 : 0, '\0');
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

// Every named converter substitutes '?'.
std::string Utf8ToAnsi(const std::string& utf8) { return Convert("CP1251", "UTF-8", utf8, '?'); }
std::string AnsiToUtf8(const std::string& ansi) { return Convert("UTF-8", "CP1251", ansi, '?'); }
std::string Utf8ToOem(const std::string& utf8) { return Convert("CP866", "UTF-8", utf8, '?'); }
std::string OemToUtf8(const std::string& oem) { return Convert("UTF-8", "CP866", oem, '?'); }
std::string Koi8rToUtf8(const std::string& koi8r) { return Convert("UTF-8", "KOI8-R", koi8r, '?'); }

namespace {

struct TReplacement {
  char16_t From;
  const char* To;
};

// The nearest printable forms; used only where the code page lacks the character.
constexpr TReplacement kReplacements[] = {
    {0x00AB, "\""}, {0x00BB, "\""}, {0x201C, "\""}, {0x201D, "\""}, {0x201E, "\""}, {0x201F, "\""},
    {0x2033, "\""}, {0x2018, "'"},  {0x2019, "'"},  {0x201A, "'"},  {0x201B, "'"},  {0x2032, "'"},
    {0x2010, "-"},  {0x2011, "-"},  {0x2012, "-"},  {0x2013, "-"},  {0x2014, "-"},  {0x2015, "-"},
    {0x2212, "-"},  {0x2026, "..."}, {0x2116, "N"},  {0x00A0, " "},  {0x2002, " "},  {0x2003, " "},
    {0x2007, " "},  {0x2009, " "},  {0x202F, " "},  {0x2022, "*"},  {0x00D7, "x"},  {0x20BD, "р."},
};
constexpr std::size_t kReplacementCount = sizeof kReplacements / sizeof kReplacements[0];

// Encodes c as two UTF-16LE bytes and reports whether iconv converts both. If the converter cannot
// be opened it answers true, so no replacement applies for that page.
bool Representable(char16_t c, const char* code_page) {
  iconv_t cd = ::iconv_open(code_page, "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return true;
  char in[2] = {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  char out[8];
  char* src = in;
  char* dst = out;
  size_t src_left = sizeof in, dst_left = sizeof out;
  const bool ok = ::iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1) && src_left == 0;
  ::iconv_close(cd);
  return ok;
}

// Per code page: which entries of the table apply (the character is missing there).
struct TMissing {
  // Entry[i] is true when kReplacements[i].From cannot be encoded in the page.
  bool Entry[kReplacementCount];
  explicit TMissing(const char* code_page) {
    for (std::size_t i = 0; i < kReplacementCount; ++i) Entry[i] = !Representable(kReplacements[i].From, code_page);
  }
};

}  // namespace

std::string NearestPrintable(const std::string& utf8, TCodePage page) {
  // Built on the first call only, since these are function-local statics.
  static const TMissing ansi("CP1251"), oem("CP866");
  const TMissing& missing = page == TCodePage::Oem ? oem : ansi;
  bool any = false;
  for (unsigned char c : utf8) any = any || c >= 0x80;
  // Pure ASCII is returned untouched, without any conversion.
  if (!any) return utf8;
  const std::u16string text = Utf8ToUtf16(utf8);
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    const TReplacement* r = nullptr;
    // Only non-ASCII units are looked up. A table character that the page does have is kept, so it
    // converts natively.
    if (c >= 0x80)
      for (std::size_t i = 0; i < kReplacementCount && !r; ++i)
        if (kReplacements[i].From == c && missing.Entry[i]) r = &kReplacements[i];
    if (r)
      out += Utf8ToUtf16(r->To);
    else
      out += c;
  }
  return Utf16ToUtf8(out);
}

// Replacing first means the table characters that CP866 lacks come out as their printable forms
// instead of '?'.
std::string Utf8ToOemPrintable(const std::string& utf8) { return Utf8ToOem(NearestPrintable(utf8, TCodePage::Oem)); }

namespace {

// Well-formed text converted directly; false (and `out` unspecified) at the
// first sequence that is broken, overlong, a surrogate, a byte order mark or
// a noncharacter U+FFFE, which go through the general conversion instead.
bool DirectUtf8ToUtf16(const std::string& utf8, std::u16string& out) {
  out.clear();
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  const auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c));
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (p[i + 1] & 0x3F)));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      const unsigned cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      // Rejects overlong forms below 0x800, lone surrogates, U+FEFF and U+FFFE.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFEFF || cp == 0xFFFE) return false;
      out.push_back(static_cast<char16_t>(cp));
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      const unsigned cp =
          ((c & 0x07) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      // Rejects overlong four-byte forms and code points above U+10FFFF.
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600 after subtracting
      // 0x10000, giving 0xD83D and 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The same for UTF-16: false at a lone surrogate, a byte order mark or U+FFFE.
bool DirectUtf16ToUtf8(const char16_t* text, std::size_t length, std::string& out) {
  out.clear();
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be followed by a low one. D83D DE00 gives code point 0x1F600, which
      // is written as F0 9F 98 80.
      if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      const unsigned cp = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0xFEFF || c == 0xFFFE) {
      return false;
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

}  // namespace

// On the fallback path, bad sequences become '?' or are dropped as in Convert. Byte pairs are then
// joined little-endian, and an odd trailing byte is ignored.
std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::u16string direct;
  if (DirectUtf8ToUtf16(utf8, direct)) return direct;
  std::string bytes = Convert("UTF-16LE", "UTF-8", utf8, '?');
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string Utf16ToUtf8(const char16_t* text, size_t length) {
  // A null pointer or zero length gives an empty string.
  if (!text || length == 0) return std::string();
  std::string direct;
  if (DirectUtf16ToUtf8(text, length, direct)) return direct;
  // Units are packed as little-endian bytes to match the UTF-16LE source that Convert is given.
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
  // ASCII text maps byte for byte.
  bool ascii = true;
  for (const char ch : utf8) ascii &= static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string out(utf8);
    const char from = upper ? 'a' : 'A';
    for (char& ch : out)
      if (ch >= from && ch <= from + 25) ch = static_cast<char>(upper ? ch - 32 : ch + 32);
    return out;
  }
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
