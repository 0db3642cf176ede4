// The micro module's answer lines under libFuzzer: whatever the module
// answers, the parts read stay within the line, a date-time is always
// "dd.mm.yyyy hh:nn:ss", the settled sum of shift totals stays within what
// they moved, and masking keeps the line's length.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "microbridge/micro_answer.h"

using namespace tp::microbridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const TMicroAnswer a = SplitAnswer(line);
  if (a.Data.size() > line.size() || a.Logged.size() > line.size()) __builtin_trap();
  if (a.Length > 0 && a.Data.size() > static_cast<size_t>(a.Length)) __builtin_trap();
  const TAuthResult r = ParseAuthResult(a.Data.empty() ? line : a.Data);
  if (r.DateTime.size() != 19) __builtin_trap();
  if (r.CardType.find('*') != std::string::npos) __builtin_trap();
  const auto totals = ParseShiftTotals(line);
  if (totals.size() != line.size() / 18) __builtin_trap();
  // The settled sum lies within what the financial records moved either way.
  int64_t moved = 0;
  for (const TCloseShiftResult& t : totals)
    if (t.IsFinance) moved += static_cast<int64_t>(std::llround(t.Amount * 100.0));
  const int64_t settled = SettledKopecks(totals);
  if (settled > moved || settled < -moved) __builtin_trap();
  if (MaskAnswerLine(line).size() != line.size()) __builtin_trap();
  return 0;
}
