// The terminal's date-time and card-number texts under libFuzzer: whatever
// the terminal answers, a read date is a valid one that writes back to the
// same text, and a masked number keeps only its first and last four.
#include <cstddef>
#include <cstdint>
#include <string>

#include "card/card_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tp::card::TCardDateTime t = tp::card::TerminalDateToDateTime(text);
  if (!(t == tp::card::TCardDateTime{})) {
    if (tp::card::FormatTerminalStamp(t) != text.substr(0, 14)) __builtin_trap();
    if (tp::card::FormatTerminalDate(t).size() != 19 || tp::card::FormatSqlDateTime(t).size() != 19) __builtin_trap();
  }
  const std::string masked = tp::card::MaskPAN(text);
  if (masked.size() != text.size()) __builtin_trap();
  if (text.size() > 8) {
    for (size_t i = 4; i + 4 < text.size(); ++i)
      if (masked[i] != '*') __builtin_trap();
  } else if (masked != text) {
    __builtin_trap();
  }
  return 0;
}
