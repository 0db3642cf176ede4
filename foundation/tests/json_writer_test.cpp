#include "foundation/json_writer.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tp {
namespace {

using nlohmann::json;

// Hashes worked out by hand, K = 0x9E370001, all modulo 2^32:
//   "a"  : 0 * 129 + 0x61 + K                          = 0x9E370062
//   "id" : h1 = 0x69 + K                                = 0x9E37006A
//          h1 * 129 = 0x4FB9B7356A -> 0xB9B7356A
//          0xB9B7356A + 0x64 + K = 0x157EE35CF         -> 0x57EE35CF (wraps)
//   "Aâ" and "Ba" collide: (0x41 + K) * 129 + 0xE2 equals (0x42 + K) * 129 + 0x61.
//   "😀" is hashed over its two UTF-16 units D83D DE00.
TEST(JsonHashName, MatchesHandComputedValues) {
  const struct {
    const char* name;
    std::uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 0x9E370062u},
      {"b", 0x9E370063u},
      {"id", 0x57EE35CFu},
      {"сумма", 0x7E4D9AB1u},  // units 0441 0443 043C 043C 0430
      {"Aâ", 0x57EE2225u},
      {"Ba", 0x57EE2225u},
      {"records", 0xA7BA7079u},
      {"😀", 0x585BD53Fu},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonHashName(c.name), c.hash) << c.name;
}

json ObjectOf(const std::vector<std::string>& names) {
  json o = json::object();
  for (size_t i = 0; i < names.size(); ++i) o[names[i]] = static_cast<int>(i);
  return o;
}

// Keys of a written object, in the written order.
std::vector<std::string> WrittenKeys(const std::string& text) {
  std::vector<std::string> keys;
  // Parsing keeps no order, so walk the flat text: every member is "name":value.
  size_t pos = 1;
  while (pos < text.size() && text[pos] == '"') {
    const size_t end = text.find('"', pos + 1);
    keys.push_back(text.substr(pos + 1, end - pos - 1));
    pos = text.find_first_of(",}", end) + 1;
    if (text[pos - 1] == '}') break;
  }
  return keys;
}

TEST(JsonWrite, HashOrderSortsByUnsignedHashThenName) {
  // Expected order from the hashes: info 0x2B888330, name 0x2C290125,
  // type 0x2CF3A3C6, error 0x4C8125AF, aa, id 0x57EE35CF, сумма 0x7E4D9AB1,
  // Z, a 0x9E370062, b 0x9E370063, records 0xA7BA7079, msg 0xED41294A,
  // sum 0xED42B058.
  const json o = ObjectOf({"a", "b", "id", "name", "sum", "сумма", "type", "info", "msg", "error",
                           "records", "Z", "aa"});
  const std::vector<std::string> expected = {"info", "name", "type", "error", "aa", "id", "сумма",
                                             "Z", "a", "b", "records", "msg", "sum"};
  EXPECT_EQ(WrittenKeys(JsonWrite(o, JsonOrder::Hash, false)), expected);

  // Equal hashes fall back to the names.
  EXPECT_EQ(JsonWrite(json{{"Ba", 1}, {"Aâ", 2}}, JsonOrder::Hash, false), R"({"Aâ":2,"Ba":1})");
}

TEST(JsonWrite, NameOrderComparesUtf16Units) {
  // U+FF5E sorts after U+1F600 in UTF-16 (FF5E > D83D) though its UTF-8 bytes
  // (EF ...) sort before the emoji's (F0 ...).
  const json o = ObjectOf({"я", "～", "😀", "b", "B", "aa", "a", "", "Z"});
  const std::vector<std::string> expected = {"", "B", "Z", "a", "aa", "b", "я", "😀", "～"};
  EXPECT_EQ(WrittenKeys(JsonWrite(o, JsonOrder::Name, false)), expected);
}

TEST(JsonWrite, NestedObjectsAreOrderedToo) {
  const json v = {{"b", {{"sum", 1}, {"a", 2}}}, {"a", json::array({json{{"msg", 1}, {"info", 2}}, 3})}};
  EXPECT_EQ(JsonWrite(v, JsonOrder::Name, false),
            R"({"a":[{"info":2,"msg":1},3],"b":{"a":2,"sum":1}})");
  EXPECT_EQ(JsonWrite(v, JsonOrder::Hash, false),
            R"({"a":[{"info":2,"msg":1},3],"b":{"a":2,"sum":1}})");
  // Where the two orders differ.
  const json w = {{"x", {{"a", 1}, {"id", 2}}}};
  EXPECT_EQ(JsonWrite(w, JsonOrder::Name, false), R"({"x":{"a":1,"id":2}})");
  EXPECT_EQ(JsonWrite(w, JsonOrder::Hash, false), R"({"x":{"id":2,"a":1}})");
}

TEST(JsonWrite, EscapesStrings) {
  const struct {
    std::string in;
    const char* escaped;  // escape_non_ascii
    const char* kept;     // non-ASCII kept
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\"",
       R"("\u0000\u0001\u001f)" "\x7f\""},
      {"Привет", R"("\u041f\u0440\u0438\u0432\u0435\u0442")", "\"Привет\""},
      {"€ é", R"("\u20ac \u00e9")", "\"€ é\""},
      {"😀", R"("\ud83d\ude00")", "\"😀\""},
      // Bytes that are not UTF-8: a stray continuation, a truncated sequence,
      // an overlong form, an encoded surrogate.
      {"a\x80z", R"("a\ufffdz")", "\"a\xEF\xBF\xBDz\""},
      {"\xD0", R"("\ufffd")", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", R"("\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonWrite(json(c.in), JsonOrder::Name, true), c.escaped) << c.in;
    EXPECT_EQ(JsonWrite(json(c.in), JsonOrder::Name, false), c.kept) << c.in;
  }
  // Member names follow the same rules.
  const json o = {{"имя", "x"}};
  EXPECT_EQ(JsonWrite(o, JsonOrder::Name, true), R"({"\u0438\u043c\u044f":"x"})");
  EXPECT_EQ(JsonWrite(o, JsonOrder::Name, false), R"({"имя":"x"})");
}

TEST(JsonWrite, EscapedTextReadsBackToTheSameValue) {
  const json v = {{"t", "Сумма: 100 ₽ 😀\n\"q\""}, {"n", json::array({"\x01", "я"})}};
  for (bool escape : {true, false}) {
    bool ok = false;
    EXPECT_EQ(JsonParse(JsonWrite(v, JsonOrder::Hash, escape), &ok), v);
    EXPECT_TRUE(ok);
  }
}

TEST(JsonWrite, Numbers) {
  const struct {
    json in;
    const char* out;
  } cases[] = {
      {0.1, "0.1"},
      {100.5, "100.5"},
      {-2.5, "-2.5"},
      {100.0, "100"},
      {-0.0, "0"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012.3456, "123456789012.3456"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonWrite(c.in, JsonOrder::Name, true), c.out) << c.out;
}

TEST(JsonWrite, DoublesReadBackExactly) {
  for (double d : {0.1, 0.2 + 0.1, 2.675, 1e-7, 123456.789, 9007199254740993.0, 1e300, -4.94e-322}) {
    bool ok = false;
    const json back = JsonParse(JsonWrite(json(d), JsonOrder::Name, true), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back.get<double>(), d);
  }
}

TEST(JsonWrite, CompactAndIndentedForms) {
  const json v = {{"a", json::array({1, json::object(), json::array()})}, {"b", {{"c", "x y"}}}};
  EXPECT_EQ(JsonWrite(v, JsonOrder::Name, false), R"({"a":[1,{},[]],"b":{"c":"x y"}})");
  const std::string indented = JsonWrite(v, JsonOrder::Name, false, true);
  EXPECT_EQ(indented,
            "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": \"x y\"\n  }\n}");
  EXPECT_EQ(JsonParse(indented), v);
}

TEST(JsonPath, CreatesNestedObjectsAndReadsThemBack) {
  json root;
  ASSERT_TRUE(JsonSet(root, "registers.121.exist", true));
  ASSERT_TRUE(JsonSet(root, "registers.121.value", 5));
  ASSERT_TRUE(JsonSet(root, "registers.name", "Касса"));
  ASSERT_TRUE(JsonSet(root, "top", 1.25));
  EXPECT_EQ(root, json::parse(R"({"registers":{"121":{"exist":true,"value":5},"name":"Касса"},"top":1.25})"));

  EXPECT_TRUE(JsonGetBool(root, "registers.121.exist"));
  EXPECT_EQ(JsonGetInt(root, "registers.121.value"), 5);
  EXPECT_EQ(JsonGetString(root, "registers.name"), "Касса");
  EXPECT_EQ(JsonGetDouble(root, "top"), 1.25);

  const json& croot = root;
  ASSERT_NE(JsonPath(croot, "registers.121"), nullptr);
  EXPECT_TRUE(JsonPath(croot, "registers.121")->is_object());
  EXPECT_EQ(JsonPath(croot, "registers.122"), nullptr);
  EXPECT_EQ(JsonPath(croot, "registers.121.exist.deeper"), nullptr);
  EXPECT_EQ(JsonPath(croot, ""), &croot);

  // Reading never creates.
  json copy = root;
  EXPECT_EQ(JsonPath(copy, "x.y", false), nullptr);
  EXPECT_EQ(copy, root);
}

TEST(JsonPath, NullOnTheWayBecomesAnObject) {
  json root = json::parse(R"({"a":null})");
  ASSERT_TRUE(JsonSet(root, "a.b", 1));
  EXPECT_EQ(root, json::parse(R"({"a":{"b":1}})"));
}

TEST(JsonPath, ValueInTheWayIsRefusedAndKept) {
  const json before = json::parse(R"({"a":{"b":"text"},"l":[1,2]})");
  for (const char* path : {"a.b.c", "a.b.c.d", "l.0", "l.x.y"}) {
    json root = before;
    EXPECT_FALSE(JsonSet(root, path, 1)) << path;
    EXPECT_EQ(JsonPath(root, path, true), nullptr) << path;
    EXPECT_EQ(root, before) << path;
  }
  json scalar = 5;
  EXPECT_FALSE(JsonSet(scalar, "a", 1));
  EXPECT_EQ(scalar, 5);
}

TEST(JsonGet, KindsAndDefaults) {
  const json root = json::parse(
      R"({"i":7,"big":18446744073709551615,"f":-2.9,"huge":1e30,"s":"12","b":true,"n":null,"o":{},"a":[1]})");
  EXPECT_EQ(JsonGetInt(root, "i"), 7);
  EXPECT_EQ(JsonGetInt(root, "f"), -2);          // truncated
  EXPECT_EQ(JsonGetInt(root, "big", -1), -1);    // out of range
  EXPECT_EQ(JsonGetInt(root, "huge", -1), -1);
  EXPECT_EQ(JsonGetInt(root, "s", -1), -1);      // a string is not a number
  EXPECT_EQ(JsonGetInt(root, "missing", 3), 3);
  EXPECT_EQ(JsonGetDouble(root, "i"), 7.0);
  EXPECT_EQ(JsonGetDouble(root, "b", 0.5), 0.5);
  EXPECT_EQ(JsonGetString(root, "s"), "12");
  EXPECT_EQ(JsonGetString(root, "i"), "7");
  EXPECT_EQ(JsonGetString(root, "f"), "-2.9");
  EXPECT_EQ(JsonGetString(root, "b"), "true");
  EXPECT_EQ(JsonGetString(root, "n", "d"), "d");
  EXPECT_EQ(JsonGetString(root, "o", "d"), "d");
  EXPECT_EQ(JsonGetString(root, "a", "d"), "d");
  EXPECT_TRUE(JsonGetBool(root, "b"));
  EXPECT_TRUE(JsonGetBool(root, "i", true));  // a number is not a Boolean
  EXPECT_FALSE(JsonGetBool(root, "i", false));
}

TEST(JsonParse, BadTextGivesDiscardedValueWithoutThrowing) {
  for (const std::string text : {"", " ", "{", "{\"a\":}", "[1,]", "nul", "{'a':1}", "1 2",
                                 "\"\xff\"", "NaN", "{\"a\":1}}", "[\"\\u12\"]"}) {
    bool ok = true;
    const json v = JsonParse(text, &ok);
    EXPECT_FALSE(ok) << text;
    EXPECT_TRUE(v.is_discarded()) << text;
  }
  bool ok = false;
  EXPECT_EQ(JsonParse(" {\"a\":[1,\"я\"]} \n", &ok), json::parse(R"({"a":[1,"я"]})"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(JsonParse("\"x\"", &ok), "x");
  EXPECT_TRUE(ok);
}

// Arrays and objects nested `depth` deep around a number, as text.
std::string Nested(int depth, bool objects, const std::string& inner = "1") {
  std::string text;
  text.reserve(static_cast<size_t>(depth) * 6 + inner.size());
  for (int i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += inner;
  for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonParse, NestingBeyondTheLimitIsRefused) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(kJsonMaxDepth, false), true},
      {Nested(kJsonMaxDepth, true), true},
      {Nested(kJsonMaxDepth + 1, false), false},
      {Nested(kJsonMaxDepth + 1, true), false},
      {"[" + Nested(kJsonMaxDepth, true) + "]", false},
      // brackets inside strings, also after escaped quotes, are no nesting
      {"[\"" + std::string(1000, '[') + "\"]", true},
      {"{\"k\\\"[[[\":\"" + std::string(1000, '{') + "\\\\\"}", true},
      // a fiscal-server-like notification of 200 KB, nested all the way down
      {"{\"type\":\"notify\",\"data\":" + Nested(100000, false) + "}", false},
      {"{\"type\":\"notify\",\"data\":" + Nested(20000, true) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    bool ok = !c.ok;
    const json v = JsonParse(c.text, &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(v.is_discarded(), !c.ok);
    if (c.ok) {
      EXPECT_NO_THROW(JsonParseOrThrow(c.text));
    } else {
      EXPECT_THROW(JsonParseOrThrow(c.text), JsonParseError);
    }
  }
  EXPECT_THROW(JsonParseOrThrow("{\"a\":"), JsonParseError);
  EXPECT_EQ(JsonParseOrThrow("{\"a\":[1,{\"b\":null}]}"), json::parse(R"({"a":[1,{"b":null}]})"));
}

// A value nested depth deep, built in place (copying it would recurse).
json DeepValue(int depth, bool objects) {
  json root = objects ? json::object() : json::array();
  json* cur = &root;
  for (int i = 1; i < depth; ++i) {
    if (objects) {
      cur = &((*cur)["a"] = json::object());
    } else {
      cur->push_back(json::array());
      cur = &cur->back();
    }
  }
  if (objects) (*cur)["a"] = 1;
  else cur->push_back(1);
  return root;
}

TEST(JsonWrite, AnyNestingDepthIsWrittenWithoutExhaustingTheStack) {
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const int depth = 200000;
    const json v = DeepValue(depth, objects);
    EXPECT_EQ(JsonWrite(v, JsonOrder::Name, true), Nested(depth, objects));
    EXPECT_EQ(JsonWrite(v, JsonOrder::Hash, false), Nested(depth, objects));
  }
  // siblings after a closed container, and indent, on a small value
  const json v = json::parse(R"({"b":[[],[1,{"c":{}}],2],"a":{"x":[3]}})");
  EXPECT_EQ(JsonWrite(v, JsonOrder::Name, true), R"({"a":{"x":[3]},"b":[[],[1,{"c":{}}],2]})");
  EXPECT_EQ(JsonWrite(v, JsonOrder::Name, true, true),
            "{\n  \"a\": {\n    \"x\": [\n      3\n    ]\n  },\n  \"b\": [\n    [],\n    [\n      1,\n"
            "      {\n        \"c\": {}\n      }\n    ],\n    2\n  ]\n}");
}

}  // namespace
}  // namespace tp
