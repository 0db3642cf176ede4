#pragma once
// One pass over a JSON text that counts what it holds, value by value,
// without building its tree: what a page's document would cost to read is
// known before it is read.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tp {

// One step of a value's place: an array element (its index) or an object
// member (its name).
struct TJsonStep {
  bool Element = false;
  std::size_t Index = 0;
  std::string Name;
};
// The steps from the root to a value; empty for the root itself.
using TJsonPlace = std::vector<TJsonStep>;

enum class TJsonKind { Null, Boolean, Number, String, Object, Array };

enum class TJsonWalk {
  Read,       // one JSON value, every value visited
  Malformed,  // not one JSON value
  TooMany,    // more than the values allowed
  TooDeep,    // arrays and objects nested deeper than allowed
  Stopped,    // the visitor said no
};

// Reads `text`, calling `visit` for each value with its place and kind (an
// object or array before its members). Stops at the first value past
// `max_values`, at nesting deeper than `max_depth`, or when `visit` answers
// false. Keeps nothing of the text but the place of the value at hand.
TJsonWalk JsonWalk(std::string_view text, std::size_t max_values, int max_depth,
                   const std::function<bool(const TJsonPlace&, TJsonKind)>& visit);

}  // namespace tp
