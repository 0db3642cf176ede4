/*
 * Parses braced GUID text such as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, in either case, into 16
 * bytes and rejects anything else.
 */
#include "operations/guid_text.h"

namespace tp {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool TryStringToGuid(const std::string& Text, platform::Guid* Guid) {
  if (Text.size() != 38 || Text.front() != '{' || Text.back() != '}') return false;
  platform::Guid g{};
  size_t byte = 0;
  for (size_t i = 1; i < 37;) {
    // Dashes must sit exactly at these positions; every other position is half of a hex byte pair.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (Text[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = HexValue(Text[i]), lo = HexValue(Text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Bytes are stored in text order, so the first two digits become g[0] and no group is
    // reordered.
    g[byte++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // A null Guid only validates the text.
  if (Guid) *Guid = g;
  return true;
}

}  // namespace tp
