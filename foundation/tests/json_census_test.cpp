// The walk over a JSON text that counts its values without a tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json_census.h"
#include "foundation/json_writer.h"

namespace tp {
namespace {

const char* KindText(TJsonKind k) {
  switch (k) {
    case TJsonKind::Null: return "null";
    case TJsonKind::Boolean: return "bool";
    case TJsonKind::Number: return "number";
    case TJsonKind::String: return "string";
    case TJsonKind::Object: return "object";
    case TJsonKind::Array: return "array";
  }
  return "";
}

// Each visited value as "<place>:<kind>", the place as a.b[1].c.
std::vector<std::string> Places(const std::string& text, TJsonWalk* walk, std::size_t max_values = 1000,
                                int max_depth = kJsonMaxDepth) {
  std::vector<std::string> out;
  *walk = JsonWalk(text, max_values, max_depth, [&](const TJsonPlace& place, TJsonKind kind) {
    std::string s;
    for (const TJsonStep& step : place) s += step.Element ? "[" + std::to_string(step.Index) + "]" : "." + step.Name;
    out.push_back(s + ":" + KindText(kind));
    return true;
  });
  return out;
}

TEST(JsonCensus, EveryValueIsVisitedAtItsPlaceBeforeItsMembers) {
  TJsonWalk walk{};
  EXPECT_EQ(Places(R"({"a":[1,{"b":"x","c":[]},null],"d":true})", &walk),
            (std::vector<std::string>{":object", ".a:array", ".a[0]:number", ".a[1]:object", ".a[1].b:string",
                                      ".a[1].c:array", ".a[2]:null", ".d:bool"}));
  EXPECT_EQ(walk, TJsonWalk::Read);
  EXPECT_EQ(Places("[[],[[]],{}]", &walk),
            (std::vector<std::string>{":array", "[0]:array", "[1]:array", "[1][0]:array", "[2]:object"}));
  EXPECT_EQ(walk, TJsonWalk::Read);
  EXPECT_EQ(Places("\"\\u0416\"", &walk), std::vector<std::string>{":string"});
}

TEST(JsonCensus, EndsAtTheFirstValuePastItsCaps) {
  const struct {
    std::string text;
    std::size_t max_values;
    int max_depth;
    TJsonWalk walk;
    std::size_t visited;
  } kCases[] = {
      {"[1,2,3]", 4, 4, TJsonWalk::Read, 4},
      {"[1,2,3]", 3, 4, TJsonWalk::TooMany, 3},
      {"[" + std::string(100000, '['), 1000, 64, TJsonWalk::TooDeep, 64},
      {"[[[]]]", 10, 3, TJsonWalk::Read, 3},
      {"[[[[]]]]", 10, 3, TJsonWalk::TooDeep, 3},
      {"[1,2", 10, 4, TJsonWalk::Malformed, 3},
      {"[1] 2", 10, 4, TJsonWalk::Malformed, 2},
      {"", 10, 4, TJsonWalk::Malformed, 0},
      {"{\"a\":1,}", 10, 4, TJsonWalk::Malformed, 2},
  };
  for (const auto& c : kCases) {
    std::size_t visited = 0;
    EXPECT_EQ(JsonWalk(c.text, c.max_values, c.max_depth,
                       [&](const TJsonPlace&, TJsonKind) {
                         ++visited;
                         return true;
                       }),
              c.walk)
        << c.text.substr(0, 20);
    EXPECT_EQ(visited, c.visited) << c.text.substr(0, 20);
  }
  // The visitor's no ends the walk there.
  std::size_t visited = 0;
  EXPECT_EQ(
      JsonWalk("[1,2,3]", 10, 4,
               [&](const TJsonPlace& place, TJsonKind) { return ++visited, place.empty() || place[0].Index < 1; }),
      TJsonWalk::Stopped);
  EXPECT_EQ(visited, 3u);
}

// A million empty objects are counted to the cap without a tree of them.
TEST(JsonCensus, AHugeListIsCountedToTheCapOnly) {
  std::string text = "[";
  for (int i = 0; i < 1000000; ++i) text += "{},";
  text += "{}]";
  std::size_t visited = 0;
  EXPECT_EQ(JsonWalk(text, 5000, kJsonMaxDepth,
                     [&](const TJsonPlace&, TJsonKind) {
                       ++visited;
                       return true;
                     }),
            TJsonWalk::TooMany);
  EXPECT_EQ(visited, 5000u);
}

}  // namespace
}  // namespace tp
