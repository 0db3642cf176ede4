/*
 * Tests of turning a report document in JSON into report data and of the caps put on such a
 * document. TJSONToReport reads the text with SetJSONString. CreateReport then fills a TReportData
 * with typed datasets and variables, and it needs a template of the report's name in the given
 * directory. ExpandTemplate and WriteReportPdf carry that data on to HTML and PDF. A second group
 * checks ReportDocumentOverCaps. It counts a document's datasets, columns, rows, cells, variables,
 * JSON values, nesting and bytes against TReportDocumentCaps, names the first cap passed, or
 * returns an empty string, and sorts the refusal into one of shape or size.
 */
#include "report/json_to_report.h"

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "report/report_render.h"
#include "report_fixture.h"
#include "temp_dir.h"

namespace tp {
namespace {

using test::TempDir;
using test::WriteFile;

// Each case gets its own temporary directory, holding a log folder and a Page.html template that
// shows the title, one line per item and the amount column's total.
class JSONToReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is a singleton, so it is destroyed first; the next GetInstance then builds it anew
    // with this case's log path instead of one left by an earlier case.
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(dir / "Log/");
    WriteFile(dir / "Page.html",
              "<h1>{{title}}</h1>{{#items.rows}}<p>{{name}}={{amount}}</p>{{/items.rows}}"
              "<p>total={{items.totals.amount}}</p>");
  }
  void TearDown() override { TLog::DestroyInstance(); }
  // Returns false when the text is not accepted; otherwise returns CreateReport's answer, which
  // depends on the report name matching a template in dir. data is reset first, so a case never
  // sees rows from the one before.
  bool Build(const std::string& json) {
    data = TReportData{};
    TJSONToReport r(data);
    if (!r.SetJSONString(json)) return false;
    return r.CreateReport(dir.path());
  }
  TempDir dir;
  TReportData data;
};

// Three records that exercise conversion: an int given as the string "3", dates with and without a
// time, an ISO date, a bool given as true and as 0, and a third record with no "ok" member. The
// type "BOOL" is upper case, as "Int" is in the values below.
const char* kItems =
    R"("DataSets":[{"name":"items","fields":[{"name":"name","type":"text"},{"name":"amount","type":"float"},)"
    R"({"name":"n","type":"int"},{"name":"paid","type":"date"},{"name":"ok","type":"BOOL"}],)"
    R"("records":[{"name":"b","amount":10.5,"n":2,"paid":"31.01.2023 10:00:00","ok":true},)"
    R"({"name":"a","amount":10.5,"n":"3","paid":"2023-01-31","ok":0},)"
    R"({"name":"c","amount":99,"n":1,"paid":"31.01.2023"}]}])";

TEST_F(JSONToReportTest, DatasetsValuesAndTypes) {
  ASSERT_TRUE(Build(std::string(R"({"ReportName":"Page",)") + kItems +
                    R"(,"Values":{"title":{"type":"text","val":"<b>x</b>"},"n":{"type":"Int","val":"12"},)"
                    R"("f":{"type":"float","val":1.25},"d":{"type":"date","val":"01.02.2024 08:30"},)"
                    R"("nov":{"type":"int"},"flag":{"type":"bool","val":true}}})"));
  ASSERT_EQ(data.Datasets.size(), 1u);
  const TReportDataset& ds = data.Datasets[0];
  ASSERT_EQ(ds.Rows.size(), 3u);
  // The string "3" in an int column is read as the number 3.
  EXPECT_EQ(std::get<std::int64_t>(ds.Rows[1][2]), 3);
  EXPECT_EQ(ReportValueText(ds.Rows[0][3]), "31.01.2023 10:00:00");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ds.Rows[1][3])) << "ISO date gives null";
  EXPECT_EQ(ReportValueText(ds.Rows[2][3]), "31.01.2023");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ds.Rows[2][4])) << "missing member stays null";
  EXPECT_EQ(std::get<bool>(ds.Rows[1][4]), false);
  EXPECT_EQ(std::get<std::string>(data.Variables["title"]), "<b>x</b>");
  EXPECT_EQ(std::get<std::int64_t>(data.Variables["n"]), 12);
  // A date given without seconds is shown with ":00" added.
  EXPECT_EQ(ReportValueText(data.Variables["d"]), "01.02.2024 08:30:00");
  EXPECT_FALSE(data.Variables.contains("nov")) << "a variable without val is skipped";
  EXPECT_TRUE(std::get<bool>(data.Variables["flag"]));
}

TEST_F(JSONToReportTest, SortOrder) {
  std::string doc = std::string(R"({"ReportName":"Page",)") + kItems + "}";
  // Amount descending puts c (99) first; a and b tie at 10.5, so the second key, name, puts a
  // before b.
  doc.insert(doc.find(R"("records")"), R"("sort_order":"amount DESC, name",)");
  ASSERT_TRUE(Build(doc));
  const auto& rows = data.Datasets[0].Rows;
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "c");
  EXPECT_EQ(std::get<std::string>(rows[1][0]), "a");
  EXPECT_EQ(std::get<std::string>(rows[2][0]), "b");

  std::string blank = std::string(R"({"ReportName":"Page",)") + kItems + "}";
  blank.insert(blank.find(R"("records")"), R"("sort_order":"  ",)");
  ASSERT_TRUE(Build(blank));
  EXPECT_EQ(std::get<std::string>(data.Datasets[0].Rows[0][0]), "b") << "blank order keeps the records' order";

  std::string unknown = std::string(R"({"ReportName":"Page",)") + kItems + "}";
  unknown.insert(unknown.find(R"("records")"), R"("sort_order":"amount, nosuch DESC",)");
  // A sort key naming no column fails the whole build, even though the first key is valid.
  EXPECT_FALSE(Build(unknown));
}

// Values or DataSets of the wrong JSON kind are passed over and the report is still built, with no
// datasets. A top level that is not an object fails. So do: no fields, a record member with no
// field, "abc" as an int, a comma decimal, "1.5" as an int, a missing or empty report name, an
// unknown name, and any name with a path in it.
TEST_F(JSONToReportTest, DocumentsThatFailOrAreBuiltWithoutParts) {
  struct Case {
    const char* json;
    bool ok;
    size_t datasets;
  } cases[] = {
      {R"({"ReportName":"Page","Values":[1,2]})", true, 0},
      {R"({"ReportName":"Page","DataSets":{"name":"x"}})", true, 0},
      {R"({"ReportName":"Page"})", true, 0},
      {R"([1,2])", false, 0},
      {R"("Page")", false, 0},
      {R"({"ReportName":"Page","DataSets":[{"name":"x","fields":[]}]})", false, 0},
      {R"({"ReportName":"Page","DataSets":[{"name":"x","fields":[{"name":"a"}],"records":[{"b":1}]}]})", false, 0},
      {R"({"ReportName":"Page","DataSets":[{"name":"x","fields":[{"name":"a","type":"int"}],"records":[{"a":"abc"}]}]})",
       false, 0},
      {R"({"ReportName":"Page","DataSets":[{"name":"x","fields":[{"name":"a","type":"float"}],"records":[{"a":"1,5"}]}]})",
       false, 0},
      {R"({"ReportName":"Page","Values":{"v":{"type":"int","val":"1.5"}}})", false, 0},
      {R"({"ReportName":"Nope"})", false, 0},
      {R"({"ReportName":"../UserData/Config/Keys"})", false, 0},
      {R"({"ReportName":"..\\Page"})", false, 0},
      {R"({"ReportName":"sub/Page"})", false, 0},
      {R"({"ReportName":""})", false, 0},
      {R"({"DataSets":[]})", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Build(c.json), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(data.Datasets.size(), c.datasets) << c.json;
    }
  }
  // Text that is not JSON is already refused by SetJSONString.
  EXPECT_FALSE(Build("{not json"));
}

// A variable holding markup and template braces is escaped once and not expanded again. The HTML
// carries entities, while the PDF shows the original characters.
TEST_F(JSONToReportTest, PageTextsShowLiterally) {
  test::EnsureGuiApp();
  ASSERT_TRUE(Build(std::string(R"({"ReportName":"Page",)") + kItems +
                    R"(,"Values":{"title":{"val":"<b>x</b>{{title}}"}}})"));
  std::string html, error;
  ASSERT_TRUE(ExpandTemplate("<h1>{{title}}</h1>{{#items.rows}}<p>{{name}}</p>{{/items.rows}}", data, html, &error))
      << error;
  EXPECT_NE(html.find("&lt;b&gt;x&lt;/b&gt;{{title}}"), std::string::npos) << html;
  TPreparedReport rep{"Page", "Страница", html};
  const std::string pdf = dir / "page.pdf";
  ASSERT_TRUE(WriteReportPdf(rep, pdf, &error)) << error;
  const std::string text = test::PdfText(pdf);
  EXPECT_NE(text.find("<b>x</b>{{title}}"), std::string::npos) << text;
}

TEST_F(JSONToReportTest, JSONStringEscapesNonAscii) {
  TReportData d;
  TJSONToReport r(d);
  ASSERT_TRUE(r.SetJSONString(R"({"ReportName": "Отчёт"})"));
  EXPECT_EQ(r.JSONString(), R"({"ReportName":"\u041e\u0442\u0447\u0451\u0442"})");
  EXPECT_EQ(r.ReportName(), "Отчёт");
}

}  // namespace
}  // namespace tp

namespace tp {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A document of `datasets` datasets of `fields` columns and `rows` records
// of `members` members each.
std::string Document(int datasets, int fields, int rows, int members, const std::string& tail = "") {
  // Field and member names run c0, c1 and so on, each member with the value 1. A record may have
  // more members than there are fields, which the cell cases use. The tail is added just before
  // the final brace, as further top-level members.
  std::string s = R"({"ReportName":"Page","DataSets":[)";
  for (int d = 0; d < datasets; ++d) {
    s += d ? "," : "";
    s += R"({"name":"d)" + std::to_string(d) + R"(","fields":[)";
    for (int f = 0; f < fields; ++f) s += (f ? "," : "") + std::string(R"({"name":"c)") + std::to_string(f) + "\"}";
    s += R"(],"records":[)";
    for (int r = 0; r < rows; ++r) {
      s += r ? ",{" : "{";
      for (int m = 0; m < members; ++m) s += (m ? "," : "") + std::string("\"c") + std::to_string(m) + "\":1";
      s += "}";
    }
    s += "]}";
  }
  return s + "]" + tail + "}";
}

// The report document's census: rows, rows times columns, columns,
// datasets, variables, all values and nesting are capped where they are,
// whichever member order; other texts are told apart. A refusal is told by
// its kind, not by its words: one that is no JSON object is the page's
// fault (its shape), one past a cap the report's size.
TEST(ReportDocumentCaps, EachCapEndsTheCountWhereItIs) {
  using R = TReportDocumentRefusal;
  // Each cap is set small, so each case below passes exactly one of them.
  TReportDocumentCaps caps;
  caps.Datasets = 3;
  caps.Fields = 4;
  caps.Rows = 10;
  caps.Cells = 20;
  caps.Variables = 2;
  caps.Values = 400;
  caps.Depth = 6;
  const auto check = [&caps](const std::string& text, const std::string& over, R as) {
    // Starts as another kind, so the answer is seen written.
    R kind = as == R::Size ? R::None : R::Size;
    // An empty answer means the document is within every cap.
    EXPECT_EQ(ReportDocumentOverCaps(text, caps, &kind), over) << text.substr(0, 120);
    EXPECT_EQ(kind, as) << text.substr(0, 120) << ": " << over;
  };
  const struct {
    std::string text;
    std::string over;
    R kind;
  } kCases[] = {
      {Document(1, 2, 10, 2), "", R::None},
      {Document(2, 2, 5, 2), "", R::None},
      {Document(1, 2, 11, 0), "more rows than allowed", R::Size},
      {Document(2, 2, 6, 0), "more rows than allowed", R::Size},
      {Document(1, 4, 6, 0), "more cells than allowed", R::Size},  // rows times declared columns
      {Document(1, 1, 7, 3), "more cells than allowed", R::Size},  // members, declared or not
      {Document(1, 5, 1, 1), "more columns in a dataset than allowed", R::Size},
      {Document(4, 1, 1, 1), "more datasets than allowed", R::Size},
      {Document(1, 1, 1, 1, R"(,"Values":{"a":{"val":1},"b":{"val":2}})"), "", R::None},
      {Document(1, 1, 1, 1, R"(,"Values":{"a":{"val":1},"b":{"val":2},"c":{}})"), "more variables than allowed",
       R::Size},
      {Document(1, 1, 1, 1, R"(,"junk":[)" + Repeat("1,", 249) + "1]"), "", R::None},
      {Document(1, 1, 1, 1, R"(,"junk":[)" + Repeat("1,", 400) + "1]"), "more JSON values than allowed", R::Size},
      {"[{},{}]", "the document is not a JSON object", R::Shape},
      {"\"x\"", "the document is not a JSON object", R::Shape},
      {"null", "the document is not a JSON object", R::Shape},
      {"{\"a\":", "the document is not JSON", R::Shape},
      {"", "the document is not JSON", R::Shape},
      {"not json", "the document is not JSON", R::Shape},
      {"{} {}", "the document is not JSON", R::Shape},
      {"{\"a\":[[[[[[1]]]]]]}", "the document is nested deeper than allowed", R::Size},
  };
  for (const auto& c : kCases) check(c.text, c.over, c.kind);
  caps.Bytes = 100;
  // The opening {"a":" is 6 bytes and the closing "} is 2, so 92 x's make exactly 100 bytes and
  // pass; 93 make 101 and are refused.
  check("{\"a\":\"" + std::string(92, 'x') + "\"}", "", R::None);
  check("{\"a\":\"" + std::string(93, 'x') + "\"}", "the document is larger than allowed", R::Size);
  // The default byte cap is put back so the last check counts only cells.
  caps.Bytes = TReportDocumentCaps{}.Bytes;
  // Records before their columns count the same.
  check(R"({"DataSets":[{"records":[{},{},{},{},{},{}],"fields":[{},{},{},{}]}]})", "more cells than allowed", R::Size);
}

// The caps a page meets: a report of the shipped size is within them.
TEST(ReportDocumentCaps, AReportOfTheCapsIsWithinThem) {
  const TReportDocumentCaps caps;
  // Exactly caps.Rows rows pass and one more is refused, so the shipped row cap includes its own
  // number.
  EXPECT_EQ(ReportDocumentOverCaps(Document(1, 2, static_cast<int>(caps.Rows), 2), caps), "");
  EXPECT_EQ(ReportDocumentOverCaps(Document(1, 2, static_cast<int>(caps.Rows) + 1, 2), caps), "more rows than allowed");
}

}  // namespace
}  // namespace tp
