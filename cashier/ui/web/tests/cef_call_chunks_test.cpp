#include "web/cef_call_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json_writer.h"
#include "foundation/query_json.h"
#include "page_sql/page_confinement.h"
#include "peak_memory.h"

namespace tp {
namespace {

// The argument list as the page's script makes it of string arguments.
std::string ListOf(const std::vector<std::string>& args) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& a : args) list.push_back({{"s", a}, {"b", !a.empty()}, {"i", false}, {"t", true}});
  return list.dump();
}

std::size_t Metered(std::string_view text) {
  TCefArgMeter meter;
  meter.Add(text);
  return meter.Bytes();
}

TEST(CefCallChunks, MeterCountsWhatTheEscapesStandForInAnyCut) {
  const struct {
    const char* json;
    std::size_t bytes;
  } kCases[] = {
      {R"("abc")", 5},
      {R"("a\nb\"\\\/")", 8},
      {R"("\u0001\u007f")", 4},
      {R"("\u0416\u042F")", 6},             // Cyrillic: two bytes each
      {R"("\u20ac")", 5},                   // three bytes
      {R"("\ud83d\ude00")", 6},             // a pair: four bytes
      {"\"\xD0\xB6\xF0\x9F\x98\x80\"", 8},  // as they are
      {R"("\u00")", 3},                     // cut short: the escape counts once
  };
  for (const auto& c : kCases) {
    const std::string text = c.json;
    EXPECT_EQ(Metered(text), c.bytes) << text;
    for (std::size_t at = 0; at <= text.size(); ++at) {
      TCefArgMeter meter;
      meter.Add(std::string_view(text).substr(0, at));
      meter.Add(std::string_view(text).substr(at));
      EXPECT_EQ(meter.Bytes(), c.bytes) << text << " cut at " << at;
    }
  }
  // A JSON string counts its content and its two quotes, whatever escaping it needs.
  std::string all;
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += "жя€";
  EXPECT_EQ(Metered(nlohmann::json(all).dump()), all.size() + 2);
}

// The largest call each native takes, in the escaping that makes its text
// longest, fits; an argument one byte past the bound does not.
TEST(CefCallChunks, LargestSoundCallOfEachNativeFitsItsBound) {
  const std::size_t kMiB = std::size_t{1} << 20;
  const std::string sql = ListOf({std::string(kPageStatementLimit, '\x01'), std::string(kPageListLimit, ';')});
  const std::string text = ListOf({std::string(kMiB, '\n')});
  const std::string document = ListOf({std::string(4 * kMiB, '"')});
  const std::string small = ListOf({std::string(std::size_t{64} << 10, '\\')});
  const struct {
    const char* name;
    const std::string& list;
  } kCases[] = {
      {"select_from_db_name", sql},
      {"async_update_db", sql},
      {"sync_update_db", sql},
      {"log", text},
      {"UMarshCardMessage", text},
      {"save_pay", document},
      {"print_non_fiscal_receipt", document},
      {"create_report", document},
      {"http_request", document},
      {"iconv", document},
      {"validFile", small},
      {"set_form_position", small},
      {"soft_version", small},
  };
  for (const auto& c : kCases) {
    EXPECT_TRUE(CefCallFits(c.name, c.list)) << c.name;
    EXPECT_FALSE(CefCallFits(c.name, std::string(CefCallBound(c.name) + 1, 'x'))) << c.name;
  }
  // A report carries every row a page may read, in the script's escaping
  // that doubles it, and arrives whole through the pieces.
  {
    const std::string report = ListOf({std::string(kPageResultLimit + (std::size_t{512} << 10), '"')});
    ASSERT_TRUE(CefCallFits("create_report", report));
    TCefCallChunks pieces;
    pieces.Add("other-1", "log", "0", std::string(std::size_t{64} << 10, 'x'));
    std::size_t k = 0;
    for (std::size_t at = 0; at < report.size(); at += std::size_t{64} << 10)
      ASSERT_TRUE(pieces.Add("r-1", "create_report", std::to_string(k++),
                             std::string_view(report).substr(at, std::size_t{64} << 10)))
          << at;
    std::string whole;
    ASSERT_TRUE(pieces.Take("r-1", "create_report", std::to_string(k), whole));
    EXPECT_EQ(whole.size(), report.size());
  }
  // The SQL natives take every statement the page's SQL takes; names the
  // bridge does not answer take little.
  EXPECT_GE(CefCallBound("sync_update_db"), kPageStatementLimit + kPageListLimit);
  EXPECT_EQ(CefCallBound("mkkp_request"), CefCallBound("no such native"));
  EXPECT_LT(CefCallBound("no such native"), std::size_t{1} << 17);
}

TEST(CefCallChunks, APieceCutTextArrivesWhole) {
  // Cut inside escapes and characters, as the page's script may.
  const std::string text = ListOf({std::string(300000, '\x01') + "жж\"\\" + std::string(200000, 'x'), "name"});
  TCefCallChunks pieces;
  const std::size_t cuts[] = {1, 7, 65536, 3, 1000000};
  std::size_t at = 0, k = 0;
  while (at < text.size()) {
    const std::size_t n = std::min(cuts[k % 5], text.size() - at);
    ASSERT_TRUE(pieces.Add("abc-1", "save_pay", std::to_string(k++), std::string_view(text).substr(at, n)));
    at += n;
  }
  EXPECT_EQ(pieces.HeldBytes(), text.size());
  std::string whole;
  ASSERT_TRUE(pieces.Take("abc-1", "save_pay", std::to_string(k), whole));
  EXPECT_EQ(whole, text);
  EXPECT_EQ(pieces.HeldBytes(), 0u);
  TCefArgs args;
  ASSERT_TRUE(CefParseArgs(whole, args));
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1].Str, "name");
  // Taken once only.
  EXPECT_FALSE(pieces.Take("abc-1", "save_pay", std::to_string(k), whole));
}

// The list is read item by item: each item keeps the members the natives use
// (the last of a repeated name), anything else of it is passed over; a list
// longer than any native takes, or nested deeper than JSON read from outside
// may be, is refused whole. A text past a small call's size in any shape but
// the script's own is refused unread (read a character at a time, a 17 MB
// report with one member more held the loop 0.46 s, on a fresh process up
// to 2 s).
TEST(CefCallChunks, ArgumentsAreReadItemByItemAndTooManyOrTooDeepAreRefused) {
  const auto repeat = [](const std::string& s, std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += s;
    return r;
  };
  std::string keys = "{";
  for (int i = 0; i < 500000; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys += "\"s\":\"x\"}";
  // Texts whose list is as long as a small call's bound allows, and longer.
  const std::size_t small_call = CefCallBound("soft_version");
  const std::string small(small_call - 20, 'q'), past(small_call, 'q');
  const struct {
    const char* what;
    std::string text;
    bool read;
    std::size_t count;
    std::string first;  // Str|Truth|IsInt|IsString of the first argument
  } kCases[] = {
      {"the script's list", R"([{"s":"a\u0416","b":true,"i":false,"t":true},{"s":"7","b":true,"i":true,"t":false}])",
       true, 2, "a\xD0\x96|1|0|1"},
      {"other members and values passed over",
       R"([{"x":{"s":"no"},"s":"yes","b":1,"i":"true","t":[true],"q":[1,2,{"b":true}]},0,"s",[{"s":"no"}]])", true, 4,
       "yes|0|0|0"},
      {"a repeated name counts last", R"([{"s":"a","s":{"s":"b"},"b":true,"b":null,"i":false,"i":true}])", true, 1,
       "|0|1|0"},
      {"as many items as a call may carry", "[" + repeat("0,", kCefMaxArgs - 1) + "{\"s\":\"z\"}]", true, kCefMaxArgs,
       "|0|0|0"},
      {"not a list", R"({"s":"a"})", true, 0, ""},
      {"not JSON", R"([{"s":"a"},)", true, 0, ""},
      {"one item more", "[" + repeat("0,", kCefMaxArgs) + "0]", false, 0, ""},
      {"a list of two million items", "[" + repeat("0,", 2 << 20) + "0]", false, 0, ""},
      {"empty objects", "[" + repeat("{},", 1 << 20) + "{}]", false, 0, ""},
      // Past a small call's size only the script's own shape is read.
      {"one item of half a million members", "[" + keys + "]", false, 0, ""},
      {"nested as deep as allowed", "[" + repeat("[", kJsonMaxDepth - 1) + repeat("]", kJsonMaxDepth - 1) + "]", true,
       1, "|0|0|0"},
      {"nested deeper", "[" + repeat("[", kJsonMaxDepth) + repeat("]", kJsonMaxDepth) + "]", false, 0, ""},
      {"nested two million deep", "[" + repeat("{\"s\":[", 1 << 20), false, 0, ""},
      // The script's own shape is read apart, as the reader reads it.
      {"escapes and a pair of surrogates", R"( [ {"s" : "q\"\\\/\b\f\n\r\t\u0000\uD83D\uDE00\u00e9é", "b":null,"t":true} ] )", true,
       1, std::string("q\"\\/\b\f\n\r\t") + '\0' + "\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9|0|0|1"},
      {"a lone high surrogate", R"([{"s":"\uD83Dx"}])", true, 0, ""},
      {"a lone low surrogate", R"([{"s":"\uDE00"}])", true, 0, ""},
      {"a bad escape", R"([{"s":"\x41"}])", true, 0, ""},
      {"a raw control character", "[{\"s\":\"a\x01\"}]", true, 0, ""},
      {"ill-formed UTF-8", "[{\"s\":\"a\xC0\xAF\"}]", true, 0, ""},
      {"an encoded surrogate", "[{\"s\":\"a\xED\xA0\x80\"}]", true, 0, ""},
      {"a truncated sequence", "[{\"s\":\"a\xE2\x82\"}]", true, 0, ""},
      {"something after the list", R"([{"s":"a"}] x)", true, 0, ""},
      {"an unclosed string", R"([{"s":"a)", true, 0, ""},
      {"a string for a flag, true for the text", R"([{"s":true,"b":"true","i":true}])", true, 1, "|0|1|0"},
      {"the script's items, as many as a call may carry",
       "[" + repeat(R"({"s":"a","b":true,"i":false,"t":true},)", kCefMaxArgs - 1) + R"({"s":"z"}])", true, kCefMaxArgs,
       "a|1|0|1"},
      {"the script's items, one more", "[" + repeat(R"({"s":"a"},)", kCefMaxArgs) + R"({"s":"z"}])", false, 0, ""},
      {"an empty list", " [ ] ", true, 0, ""},
      // The script's shape but for one thing, within a small call's size:
      // read by the general reader; past it, refused.
      {"a member more, small", R"([{"s":"a","b":true,"i":false,"t":true,"z":1}])", true, 1, "a|1|0|1"},
      {"a member name escaped, small", R"([{"\u0073":"a","t":true}])", true, 1, "a|0|0|1"},
      {"a member more, at a small call's size", R"([{"s":")" + small + R"(","z":1}])", true, 1, small + "|0|0|0"},
      {"a member more, past it", R"([{"s":")" + past + R"(","b":true,"z":1}])", false, 0, ""},
      {"a member name escaped, past it", R"([{"\u0073":")" + past + R"("}])", false, 0, ""},
      {"a number for a flag, past it", R"([{"s":")" + past + R"(","b":1}])", false, 0, ""},
      {"not a list, past it", R"({"s":")" + past + R"("})", false, 0, ""},
      {"not JSON, past it", R"([{"s":")" + past, false, 0, ""},
      {"the script's shape, past it", R"([{"s":")" + past + R"(","b":true}])", true, 1, past + "|1|0|0"},
  };
  for (const auto& c : kCases) {
    TCefArgs args{TCefArg::Text("left")};
    EXPECT_EQ(CefParseArgs(c.text, args), c.read) << c.what;
    ASSERT_EQ(args.size(), c.count) << c.what;
    if (args.empty()) continue;
    const TCefArg& a = args[0];
    EXPECT_EQ(a.Str + "|" + std::to_string(a.Truth) + "|" + std::to_string(a.IsInt) + "|" + std::to_string(a.IsString),
              c.first)
        << c.what;
  }
}

// The largest report in the script's own shape is read into its argument
// once: the peak memory grows by the text, not by the doubling buffer of a
// reader that takes it a character at a time (which held the loop for half
// a second, twice that on a fresh process, before the report was refused).
TEST(CefCallChunks, AReportInTheScriptsShapeIsReadInOneCopy) {
  std::string report = "[";
  while (report.size() < (std::size_t{17} << 20)) report += "{},";
  report.back() = ']';
  const std::string text = R"([{"s":")" + report + R"(","b":true,"i":false,"t":true}])";
  TCefArgs args;
  const test::TPeakMemory peak;
  ASSERT_TRUE(CefParseArgs(text, args));
  const std::int64_t grown = peak.Grown();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_TRUE(args[0].Str == report);
  EXPECT_TRUE(args[0].Truth && args[0].IsString && !args[0].IsInt);
  // One copy of the text; taken a character at a time, some three.
  if (peak.Measured()) {
    EXPECT_LT(grown, static_cast<std::int64_t>(report.size() * 3 / 2)) << grown;
  }
}

// A call over its native's bound is refused at the piece that takes it over:
// nothing of it is kept, later pieces are refused, and its end is refused.
TEST(CefCallChunks, ACallIsRefusedAsItsPiecesPassTheBound) {
  TCefCallChunks pieces;
  const std::string piece(64 << 10, 'x');
  std::size_t k = 0;
  while (pieces.Add("c-1", "async_update_db", std::to_string(k), piece)) ++k;
  EXPECT_EQ(k, CefCallBound("async_update_db") / piece.size());
  EXPECT_EQ(pieces.HeldBytes(), 0u);
  EXPECT_FALSE(pieces.Add("c-1", "async_update_db", std::to_string(k + 1), "y"));
  EXPECT_EQ(pieces.HeldBytes(), 0u);
  std::string text = "unchanged";
  EXPECT_FALSE(pieces.Take("c-1", "async_update_db", std::to_string(k), text));
  EXPECT_EQ(text, "unchanged");
  // The bound counts what the escapes stand for: "\n" is one byte of six it may travel in.
  std::string escaped;
  for (int i = 0; i < 10000; ++i) escaped += "\\u000a";
  ASSERT_TRUE(pieces.Add("c-2", "validFile", "0", escaped));
  ASSERT_TRUE(pieces.Add("c-2", "validFile", "1", escaped));
  EXPECT_TRUE(pieces.Take("c-2", "validFile", "2", text));
  EXPECT_EQ(text.size(), 120000u);
}

TEST(CefCallChunks, PiecesThatDoNotMakeOneCallAreRefused) {
  const struct {
    const char* what;
    std::function<bool(TCefCallChunks&, std::string&)> run;  // true: the call was taken
  } kCases[] = {
      {"a piece for another native",
       [](TCefCallChunks& p, std::string& t) {
         p.Add("c-1", "log", "0", "[");
         p.Add("c-1", "save_pay", "1", "]");
         return p.Take("c-1", "log", "2", t);
       }},
      {"the end for another native",
       [](TCefCallChunks& p, std::string& t) {
         p.Add("c-1", "log", "0", "[");
         p.Add("c-1", "log", "1", "]");
         return p.Take("c-1", "save_pay", "2", t);
       }},
      {"a piece out of order",
       [](TCefCallChunks& p, std::string& t) {
         p.Add("c-1", "log", "0", "[");
         p.Add("c-1", "log", "2", "]");
         return p.Take("c-1", "log", "2", t);
       }},
      {"a piece missing at the end",
       [](TCefCallChunks& p, std::string& t) {
         p.Add("c-1", "log", "0", "[");
         p.Add("c-1", "log", "1", "]");
         return p.Take("c-1", "log", "3", t);
       }},
      {"an end the script marks as failed",
       [](TCefCallChunks& p, std::string& t) {
         p.Add("c-1", "log", "0", "[");
         return p.Take("c-1", "log", "-1", t);
       }},
      {"a call id that is not one",
       [](TCefCallChunks& p, std::string& t) {
         return p.Add("c/1", "log", "0", "[]") || p.Take("c/1", "log", "1", t);
       }},
      {"an end without pieces", [](TCefCallChunks& p, std::string& t) { return p.Take("c-9", "log", "0", t); }},
      {"more than the unfinished calls may hold",
       [](TCefCallChunks& p, std::string& t) {
         p.SetMaxBytes(100);
         p.Add("c-0", "log", "0", std::string(60, 'x'));
         p.Add("c-1", "log", "0", std::string(60, 'x'));
         return p.Take("c-1", "log", "1", t) || p.HeldBytes() != 60 || !p.Take("c-0", "log", "1", t);
       }},
      {"a native's name that is not a plain one",
       [](TCefCallChunks& p, std::string& t) {
         return p.Add("c-1", "log x", "0", "[]") ||
                p.Add("c-2", std::string(TCefCallChunks::kMaxName + 1, 'a'), "0", "[]") ||
                p.Add("c-3", "", "0", "[]") || p.Take("c-1", "log x", "1", t);
       }},
      {"a refused call goes before a live one, nine calls on",
       [](TCefCallChunks& p, std::string& t) {
         p.Add("c-1", "log", "0", "[]");
         p.Add("r-1", "log", "1", "[]");
         for (std::size_t i = 0; i + 2 < TCefCallChunks::kMaxCalls + 1; ++i)
           p.Add("d-" + std::to_string(i), "log", "0", "[]");
         return !p.Take("c-1", "log", "1", t);
       }},
      {"a call left by a closed page, nine calls on",
       [](TCefCallChunks& p, std::string& t) {
         p.Add("c-1", "log", "0", "[]");
         for (std::size_t i = 0; i < TCefCallChunks::kMaxCalls; ++i) p.Add("d-" + std::to_string(i), "log", "0", "[]");
         return p.Take("c-1", "log", "1", t) || !p.Take("d-0", "log", "1", t);
       }},
  };
  for (const auto& c : kCases) {
    TCefCallChunks pieces;
    std::string text;
    EXPECT_FALSE(c.run(pieces, text)) << c.what;
  }
}

}  // namespace
}  // namespace tp
