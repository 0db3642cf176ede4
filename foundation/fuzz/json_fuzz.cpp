// libFuzzer target: the parser of JSON read from outside, with its nesting
// limit, and the writer. What parses is nested no deeper than the limit and
// reads back equal from what the writer makes of it, in every writing mode.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json_writer.h"

namespace {

using nlohmann::json;

// Nesting depth of a value, and whether it holds a number that is not finite
// (written as null, so it cannot read back equal).
std::pair<int, bool> Inspect(const json& root) {
  int deepest = 0;
  bool non_finite = false;
  std::vector<std::pair<const json*, int>> todo = {{&root, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_structured()) {
      deepest = std::max(deepest, depth + 1);
      for (const json& child : *v) todo.emplace_back(&child, depth + 1);
    } else if (v->is_number_float() && !std::isfinite(v->get<double>())) {
      non_finite = true;
    }
  }
  return {deepest, non_finite};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool ok = false;
  const json v = tp::JsonParse(text, &ok);
  if (ok != !v.is_discarded()) __builtin_trap();
  bool threw = false;
  try {
    (void)tp::JsonParseOrThrow(text);
  } catch (const tp::JsonParseError&) {
    threw = true;
  }
  if (threw == ok) __builtin_trap();
  if (!ok) return 0;
  const auto [depth, non_finite] = Inspect(v);
  if (depth > tp::kJsonMaxDepth) __builtin_trap();
  for (const tp::JsonOrder order : {tp::JsonOrder::Name, tp::JsonOrder::Hash})
    for (const bool escape : {false, true})
      for (const bool indent : {false, true}) {
        bool back_ok = false;
        const json back = tp::JsonParse(tp::JsonWrite(v, order, escape, indent), &back_ok);
        if (!back_ok) __builtin_trap();
        if (!non_finite && back != v) __builtin_trap();
      }
  return 0;
}
