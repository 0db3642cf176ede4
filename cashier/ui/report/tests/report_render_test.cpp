/*
 * Checks the report engine from template text to output files. ExpandTemplate fills a template
 * from datasets and variables, with grouping, totals and formatting helpers. ColumnTotal sums a
 * column or a group of its rows. PrintReport hands a PDF to a spooler, and the WriteReport
 * functions write PDF, ODT or HTML files. LayOutPages splits a report into pages in advance, and a
 * PDF written from such a report keeps those pages.
 */
#include "report/report_render.h"
#include "report/report_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "print/print_spooler.h"
#include "report_fixture.h"
#include "temp_dir.h"

namespace tp {
namespace {

// Three rows in two groups. The amounts are in kopecks: the first group sums 7000 - 250 = 6750,
// shown as 67.50, and all rows sum 19095, shown as 190.95. The last row's rate is empty, so the
// rate total is 0.1 + 0.2 = 0.3.
TReportDataset Services() {
  TReportDataset ds;
  ds.Name = "frxStandartDataSet";
  ds.Columns = {{"group_name", TColumnType::Text}, {"name", TColumnType::Text}, {"amount_pl", TColumnType::Int},
                {"rate", TColumnType::Float}};
  ds.Rows = {{std::string("Связь"), std::string("МТС"), std::int64_t{7000}, 0.1},
             {std::string("Связь"), std::string("Билайн"), std::int64_t{-250}, 0.2},
             {std::string("ЖКХ"), std::string("Вода"), std::int64_t{12345}, TReportValue{}}};
  return ds;
}

// Traced from the expected text: {{^closed}} renders " open" because closed is false. money turns
// 0.3 into 0.30, and kop turns an unknown name into 0.00. milli turns 1500 into 1.5, and date
// keeps only the day as dd.mm.yyyy. Curr2Text spells out the rubles and kopecks in words.
TEST(ReportRender, GroupsTotalsAndHelpers) {
  TReportData data;
  data.Datasets.push_back(Services());
  data.Variables["point_num"] = std::string("12");
  data.Variables["closed"] = false;
  std::string html, error;
  ASSERT_TRUE(ExpandTemplate(
      "{{#frxStandartDataSet.groups}}[{{group_name}}:{{#rows}}{{name}}={{#kop}}{{amount_pl}}{{/kop}};{{/rows}}"
      "sum={{#kop}}{{totals.amount_pl}}{{/kop}}]{{/frxStandartDataSet.groups}}"
      " all={{#kop}}{{frxStandartDataSet.totals.amount_pl}}{{/kop}} rate={{frxStandartDataSet.totals.rate}}"
      " n={{frxStandartDataSet.count}}{{^closed}} open{{/closed}} p={{point_num}}"
      " m={{#money}}{{frxStandartDataSet.totals.rate}}{{/money}} e={{#kop}}{{nosuch}}{{/kop}} q={{#milli}}1500{{/milli}} d={{#date}}2026-12-10 08:15:00{{/date}} w={{#Curr2Text}}191.00{{/Curr2Text}}",
      data, html, &error))
      << error;
  EXPECT_EQ(html,
            "[Связь:МТС=70.00;Билайн=-2.50;sum=67.50][ЖКХ:Вода=123.45;sum=123.45] all=190.95 rate=0.3 n=3 open p=12"
            " m=0.30 e=0.00 q=1.5 d=10.12.2026 w=Сто девяносто один рубль  00 копеек");
}

// A page's report (an expansion with a bound): each run of more than 100
// characters without a blank gets a zero-width space after every 100, counted
// in characters, not bytes; shorter runs and the program's own reports keep
// their text.
TEST(ReportRender, APagesLongRunsGetPlacesToBreak) {
  // The UTF-8 bytes of the zero-width space that a bounded expansion inserts.
  const std::string zw = "\xE2\x80\x8B";
  std::string cyr;
  for (int i = 0; i < 150; ++i) cyr += "\xD0\x96";
  // One letter followed by 120 two-byte combining marks. The expected break falls after 1 + 99 * 2
  // bytes, so each mark counts as one character.
  std::string marks = "a", escaped;
  for (int i = 0; i < 120; ++i) marks += "\xCC\x81";
  // Each '<' counts as one character but comes out as four bytes. So the break goes after the
  // 100th escape, before the "&amp;" of the '&'.
  for (int i = 0; i < 100; ++i) escaped += "&lt;";
  const struct {
    const char* what;
    std::string value, expanded;
  } kCases[] = {
      {"a word of 250", std::string(250, 'x'),
       std::string(100, 'x') + zw + std::string(100, 'x') + zw + std::string(50, 'x')},
      {"runs of 100 between blanks", std::string(100, 'x') + " " + std::string(100, 'y') + "\n" + std::string(100, 'z'),
       std::string(100, 'x') + " " + std::string(100, 'y') + "\n" + std::string(100, 'z')},
      {"two-byte letters", cyr, cyr.substr(0, 200) + zw + cyr.substr(200)},
      {"combining marks", marks, marks.substr(0, 1 + 99 * 2) + zw + marks.substr(1 + 99 * 2)},
      {"escaped after", std::string(100, '<') + "&", escaped + zw + "&amp;"},
  };
  for (const auto& c : kCases) {
    TReportData data;
    data.Variables["v"] = c.value;
    std::string html, error;
    TExpandBound bound{std::size_t{1} << 20, [] { return true; }};
    ASSERT_TRUE(ExpandTemplate("{{v}}", data, html, &error, bound)) << c.what << error;
    EXPECT_EQ(html, c.expanded) << c.what;
    std::string plain;
    ASSERT_TRUE(ExpandTemplate("{{v}}", data, plain, &error)) << c.what;
    EXPECT_EQ(plain.find(zw), std::string::npos) << c.what;
  }
}

// A column's total never overflows: past what an integer or Money holds
// there is no total, for a whole column and a group of its rows alike (the
// shift reports' columns come from the books unchecked); within it the sum
// is exact.
TEST(ReportRender, ColumnTotalsPastTheirTypeAreNone) {
  // int64 extremes: max + 1 and min - 1 overflow and give no total. max + min = -1 stays in range
  // and is reported.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const auto total = [](TColumnType type, std::vector<TReportValue> values) {
    TReportDataset ds;
    ds.Columns = {{"v", type}};
    for (auto& v : values) ds.Rows.push_back({std::move(v)});
    // The indices of every row, so the group total covers the same rows as the whole-column total
    // and the two results can be compared.
    const std::vector<size_t> all_rows = [&] {
      std::vector<size_t> r(ds.Rows.size());
      for (size_t i = 0; i < r.size(); ++i) r[i] = i;
      return r;
    }();
    const auto whole = ColumnTotal(ds, 0), group = ColumnTotal(ds, 0, &all_rows);
    EXPECT_EQ(whole.has_value(), group.has_value());
    return whole ? ReportValueText(*whole) : std::string("none");
  };
  const struct {
    const char* what;
    TColumnType type;
    std::vector<TReportValue> values;
    const char* total;
  } kCases[] = {
      {"int 10^15", TColumnType::Int, {std::int64_t{1'000'000'000'000'000}}, "1000000000000000"},
      {"int max and 1", TColumnType::Int, {kMax, std::int64_t{1}}, "none"},
      {"int min and -1", TColumnType::Int, {kMin, std::int64_t{-1}}, "none"},
      {"int max and min", TColumnType::Int, {kMax, kMin}, "-1"},
      {"float 9e14 twice", TColumnType::Float, {9e14, 9e14}, "none"},
      {"float 1e300", TColumnType::Float, {1e300}, "none"},
      {"float 9e14 and -9e14", TColumnType::Float, {9e14, -9e14}, "0"},
      {"float within", TColumnType::Float, {150.5, -0.25, TReportValue{}}, "150.25"},
  };
  for (const auto& c : kCases) EXPECT_EQ(total(c.type, c.values), c.total) << c.what;
}

// An unclosed section fails and leaves a message in error. ExportFileName swaps every path or
// reserved character for '_' and appends the extension.
TEST(ReportRender, MalformedTemplateAndNames) {
  TReportData data;
  std::string html, error;
  EXPECT_FALSE(ExpandTemplate("{{#a}}unclosed", data, html, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ExportFileName("Z-отчет 12/345 10.12.2026", "pdf"), "Z-отчет 12_345 10.12.2026.pdf");
  EXPECT_EQ(ExportFileName("a\\b:c*d?e\"f<g>h|i", "odt"), "a_b_c_d_e_f_g_h_i.odt");
  for (const char* bad : {"", "../x", "a/b", "a\\b", "..", "x..y"}) EXPECT_FALSE(IsPlainReportName(bad)) << bad;
  // Built with an explicit length of 3 so the NUL stays inside the name.
  EXPECT_FALSE(IsPlainReportName(std::string("a\0b", 3)));
  EXPECT_TRUE(IsPlainReportName("PageReport"));
}

// RecordingSpooler keeps each job it is given: the first bytes of the data, the printer, the title
// and the text.
TEST(ReportRender, PrintSendsPdfWithTitle) {
  test::EnsureGuiApp();
  TPreparedReport rep{"ZReport", "Z-отчет 1/2 10.12.2026", "<p>Итого 70.00</p>"};
  test::RecordingSpooler spooler;
  std::string error;
  ASSERT_TRUE(PrintReport(rep, spooler, "Office", &error)) << error;
  ASSERT_EQ(spooler.jobs.size(), 1u);
  EXPECT_EQ(spooler.jobs[0].head, "%PDF-");
  EXPECT_EQ(spooler.jobs[0].printer, "Office");
  EXPECT_EQ(spooler.jobs[0].title, "Z-отчет 1/2 10.12.2026");
  EXPECT_NE(spooler.jobs[0].text.find("Итого 70.00"), std::string::npos);
  // With no printers known and no printer named, printing fails with the message "no printer".
  spooler.printers.clear();
  EXPECT_FALSE(PrintReport(rep, spooler, "", &error));
  EXPECT_EQ(error, "no printer");
}

TEST(ReportRender, ExportsReadBack) {
  test::EnsureGuiApp();
  test::TempDir dir;
  TPreparedReport rep{"T", "Отчёт", "<table><tr><td>Итого</td><td>70.00</td></tr></table>"};
  std::string error;
  ASSERT_TRUE(WriteReportPdf(rep, dir / "r.pdf", &error)) << error;
  const std::string text = test::PdfText(dir / "r.pdf");
  EXPECT_NE(text.find("Итого"), std::string::npos) << text;
  EXPECT_NE(text.find("70.00"), std::string::npos) << text;
  ASSERT_TRUE(WriteReportOdt(rep, dir / "r.odt", &error)) << error;
  EXPECT_GT(std::filesystem::file_size(dir / "r.odt"), 100u);
  ASSERT_TRUE(WriteReportHtml(rep, dir / "r.html", &error)) << error;
  // Writing into a directory that does not exist fails for PDF and for HTML.
  EXPECT_FALSE(WriteReportPdf(rep, dir / "no/such/dir/r.pdf", &error));
  EXPECT_FALSE(WriteReportHtml(rep, dir / "no/such/dir/r.html", &error));
}


// The shifts report's eleven columns on a portrait page: every date, time,
// amount and heading word comes out whole, none split over two lines.
TEST(ReportRender, ShiftsReportKeepsWordsWhole) {
  test::EnsureGuiApp();
  // Shifts.html is one of the templates in REPORTS_DIR.
  std::ifstream in(std::string(REPORTS_DIR) + "/Shifts.html", std::ios::binary);
  std::stringstream tmpl;
  tmpl << in.rdbuf();
  ASSERT_FALSE(tmpl.str().empty());
  TReportDataset ds;
  ds.Name = "frxStandartDataSet";
  for (const char* c : {"id", "date_open", "date_close", "cash_summ_start", "amount", "amount_income",
                        "amount_outcome", "cash_summ_end", "amount_kkm", "fr_id", "server_id"})
    ds.Columns.push_back({c, std::string(c).find("date") == 0 ? TColumnType::Date : TColumnType::Float});
  ds.Columns[0].Type = ds.Columns[9].Type = ds.Columns[10].Type = TColumnType::Int;
  // at(d, h) is December d, 2026 at h:15:30. at(12, 8) must appear as "12.12.2026" and "08:15:30".
  auto at = [](int d, int h) { return TReportValue(TReportDate{EncodeDateTime(2026, 12, d, h, 15, 30)}); };
  ds.Rows = {{std::int64_t{1234}, at(12, 8), at(13, 2), 123456.5, 228512.45, 50000.0, 10000.5, 341969.45,
              228512.45, std::int64_t{5678}, std::int64_t{987654321}},
             {std::int64_t{1235}, at(13, 8), TReportValue{}, 341969.45, 0.0, 0.0, 0.0, 341969.45, 0.0,
              std::int64_t{5679}, TReportValue{}}};
  TReportData data;
  data.Datasets.push_back(ds);
  data.Variables["report_name"] = data.Variables["report_full_name"] = std::string("Отчет по сменам");
  data.Variables["agent_name"] = std::string("ООО Агент");
  data.Variables["point_num"] = std::string("12");
  std::string html, error;
  ASSERT_TRUE(ExpandTemplate(tmpl.str(), data, html, &error)) << error;
  test::TempDir dir;
  ASSERT_TRUE(WriteReportPdf({"Shifts", "Отчет по сменам", html}, dir / "s.pdf", &error)) << error;
  const std::string text = test::PdfText(dir / "s.pdf");
  ASSERT_FALSE(text.empty());
  // Float amounts print with two decimals, so 123456.5 is expected as "123456.50".
  for (const char* whole : {"12.12.2026", "13.12.2026", "08:15:30", "02:15:30", "228512.45",
                            "341969.45", "123456.50", "987654321", "Выплачено", "Внесено", "Принято", "Итого"})
    EXPECT_NE(text.find(whole), std::string::npos) << whole << " broken in\n" << text;

  // A table whose words can't all fit the page still shows its last column.
  std::string wide = "<table border=\"1\"><tr>";
  // Twelve words with no break point, followed by a short last cell that must still reach the PDF.
  for (int c = 0; c < 12; ++c) wide += "<td>Наименованиеплатежа" + std::to_string(c) + "</td>";
  wide += "<td>Итог</td></tr></table>";
  ASSERT_TRUE(WriteReportPdf({"PageReport", "Отчет", wide}, dir / "w.pdf", &error)) << error;
  const std::string wide_text = test::PdfText(dir / "w.pdf");
  EXPECT_NE(wide_text.find("Итог"), std::string::npos) << wide_text;
}

// A report laid out as pages beforehand prints as those pages: the same
// count, its first and last rows on the first and last.
TEST(ReportRender, ALaidOutReportPrintsItsPages) {
  test::EnsureGuiApp();
  TPreparedReport r{"PageReport", "Постранично", ""};
  std::string rows;
  for (int i = 0; i < 400; ++i) rows += "<tr><td>Позиция" + std::to_string(i) + "</td><td>1.50</td></tr>";
  r.Html = "<html><body><table border=\"1\">" + rows + "</table></body></html>";
  // The callback returning true lets the layout run to the end. 400 rows must fill more than three
  // pages.
  r.Pages = LayOutPages(r, [] { return true; });
  ASSERT_NE(r.Pages, nullptr);
  ASSERT_GT(r.Pages->Count(), 3);
  test::TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteReportPdf(r, dir / "p.pdf", &error)) << error;
  const std::string text = test::PdfText(dir / "p.pdf");
  // pdftotext ends each page with a form feed.
  EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\f')), r.Pages->Count());
  const std::size_t first_break = text.find('\f');
  EXPECT_LT(text.find("Позиция0 "), first_break);
  // The search starts two bytes before the end, which skips the form feed that closes the last
  // page. It finds the break before the last page, and the last row must come after it.
  EXPECT_GT(text.find("Позиция399"), text.rfind('\f', text.size() - 2));
  EXPECT_EQ(text.find("Позиция400"), std::string::npos);
}

}  // namespace
}  // namespace tp
