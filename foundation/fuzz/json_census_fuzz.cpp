// libFuzzer target: the walk that counts a JSON text's values without a
// tree. It reads through exactly the texts the parser takes (short of
// nesting past the limit), visits at least as many values as the tree holds (more
// only for repeated member names), places every value inside its parents,
// and ends at its caps where they are.
#include <algorithm>
#include <cstdint>
#include <string>

#include "foundation/json_census.h"
#include "foundation/json_writer.h"

namespace {

using nlohmann::json;

std::size_t Count(const json& v) {
  std::size_t n = 1;
  if (v.is_structured())
    for (const json& child : v) n += Count(child);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool ok = false;
  const json tree = tp::JsonParse(text, &ok);
  std::size_t visited = 0, deepest = 0;
  const tp::TJsonWalk walk = tp::JsonWalk(
      text, static_cast<std::size_t>(-1), tp::kJsonMaxDepth, [&](const tp::TJsonPlace& place, tp::TJsonKind kind) {
        ++visited;
        if (place.size() > static_cast<std::size_t>(tp::kJsonMaxDepth)) __builtin_trap();
        if (place.empty() != (visited == 1)) __builtin_trap();
        const bool open = kind == tp::TJsonKind::Object || kind == tp::TJsonKind::Array;
        deepest = std::max(deepest, place.size() + (open ? 1 : 0));
        return true;
      });
  // The parser's depth check counts brackets over the whole text, also
  // past a NUL where both readers end: so it may refuse what is read.
  const bool parses = json::accept(text);
  if (ok && walk != tp::TJsonWalk::Read) __builtin_trap();
  if ((walk == tp::TJsonWalk::Read) != parses && !(parses && walk == tp::TJsonWalk::TooDeep)) __builtin_trap();
  if (!ok) return 0;
  if (visited < Count(tree)) __builtin_trap();
  // One value fewer allowed, or one level less: the walk ends there.
  const auto none = [](const tp::TJsonPlace&, tp::TJsonKind) { return true; };
  if (tp::JsonWalk(text, visited - 1, tp::kJsonMaxDepth, none) != tp::TJsonWalk::TooMany) __builtin_trap();
  if (deepest > 0 && tp::JsonWalk(text, visited, static_cast<int>(deepest) - 1, none) != tp::TJsonWalk::TooDeep)
    __builtin_trap();
  std::size_t seen = 0;
  if (tp::JsonWalk(text, visited, tp::kJsonMaxDepth,
                   [&](const tp::TJsonPlace&, tp::TJsonKind) { return ++seen < visited; }) != tp::TJsonWalk::Stopped)
    __builtin_trap();
  return 0;
}
