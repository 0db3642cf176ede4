// The preview's exports read back by readers that are not the writers: the
// spreadsheets' zip and XML by Python's standard library, the DBF by a few
// lines here, the RTF by the program's RTF reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/codepage.h"
#include "print/rtf_document.h"
#include "qt_app.h"
#include "report/data_module.h"
#include "report/report_export.h"
#include "report_fixture.h"
#include "shift_fixture.h"
#include "temp_dir.h"
#include "ui_qt/report_preview.h"

namespace tp {
namespace {

const std::string kReader = EXPORT_READER;

// A report with what an export can lose: a title, a paragraph of broken
// lines, a group row over the whole table, negative and fractional amounts,
// a code with a leading zero, markup characters and a total.
TPreparedReport Fixture() {
  return {"T", "Реестр 12/345: \"тест\"",
          "<html><body><p align=\"center\"><b>Реестр № 12/345</b></p>"
          "<p>Агент: ООО \"Ромашка\" &amp; Ко<br>Номер рабочего места: 0777</p>"
          "<table border=\"1\"><tr style=\"font-weight: bold;\"><td>Услуга</td><td>Счет</td><td>Сумма</td>"
          "<td>Чеков</td></tr>"
          "<tr><td colspan=\"4\">Связь</td></tr>"
          "<tr><td>МТС</td><td>0012</td><td>70.00</td><td>2</td></tr>"
          "<tr><td>Билайн</td><td>9001234567</td><td>-2.50</td><td>1</td></tr>"
          "<tr><td colspan=\"4\">ЖКХ</td></tr>"
          "<tr><td>Вода &lt;Водоканал&gt;</td><td></td><td>123.45</td><td>1</td></tr>"
          "<tr><td><b>Итого</b></td><td></td><td><b>190.95</b></td><td><b>4</b></td></tr>"
          "</table><p>Сто девяносто рублей 95 копеек</p></body></html>"};
}

// The rows as the page shows them; empty cells at a row's end dropped.
const std::vector<std::vector<std::string>> kRows = {
    {"Реестр № 12/345"},
    {"Агент: ООО \"Ромашка\" & Ко"},
    {"Номер рабочего места: 0777"},
    {"Услуга", "Счет", "Сумма", "Чеков"},
    {"Связь"},
    {"МТС", "0012", "70.00", "2"},
    {"Билайн", "9001234567", "-2.50", "1"},
    {"ЖКХ"},
    {"Вода <Водоканал>", "", "123.45", "1"},
    {"Итого", "", "190.95", "4"},
    {"Сто девяносто рублей 95 копеек"},
};

std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Python reader's answer for a file; null when it failed.
nlohmann::json PythonRead(const std::string& file) {
  const std::string cmd = "python3 '" + kReader + "' '" + file + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) {
    ADD_FAILURE() << out;
    return nullptr;
  }
  return nlohmann::json::parse(out);
}

struct DbfTable {
  std::uint8_t version = 0, language = 0;
  int year = 0, month = 0, day = 0;  // of the last update
  std::vector<std::string> fields;
  std::vector<char> types;
  std::vector<std::vector<std::string>> rows;
};

// dBase III: a 32-byte header, 32 bytes per field up to 0x0D, then the
// records, each a deletion flag and the fields' bytes.
DbfTable ReadDbf(const std::string& file) {
  const std::string d = ReadAll(file);
  DbfTable t;
  auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<std::uint8_t>(d[at]) | static_cast<std::uint8_t>(d[at + 1]) << 8); };
  if (d.size() < 33) return t;
  t.version = static_cast<std::uint8_t>(d[0]);
  t.year = 1900 + static_cast<std::uint8_t>(d[1]);
  t.month = static_cast<std::uint8_t>(d[2]);
  t.day = static_cast<std::uint8_t>(d[3]);
  t.language = static_cast<std::uint8_t>(d[29]);
  const unsigned count = u16(4) | u16(6) << 16, header = u16(8), size = u16(10);
  std::vector<unsigned> lengths;
  for (size_t at = 32; at + 32 <= d.size() && d[at] != '\x0D'; at += 32) {
    t.fields.push_back(std::string(d.c_str() + at));
    t.types.push_back(d[at + 11]);
    lengths.push_back(static_cast<std::uint8_t>(d[at + 16]));
  }
  for (unsigned r = 0; r < count && header + (r + 1) * size <= d.size(); ++r) {
    size_t at = header + r * size + 1;
    std::vector<std::string> row;
    for (unsigned len : lengths) {
      std::string cell = d.substr(at, len);
      at += len;
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      row.push_back(platform::AnsiToUtf8(cell));
    }
    while (!row.empty() && row.back().empty()) row.pop_back();
    t.rows.push_back(std::move(row));
  }
  return t;
}

std::vector<std::vector<std::string>> RtfRows(const std::string& file) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& para : ParseRtf(ReadAll(file))) {
    const std::string line = platform::Utf16ToUtf8(para.Text());
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::string cell;
    for (char c : line) {
      if (c == '\t') {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += c;
      }
    }
    if (!cell.empty() || cells.empty()) cells.push_back(cell);
    while (!cells.empty() && cells.back().empty()) cells.pop_back();
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Spreadsheet rows against the page's: amounts and counts are number cells
// of their value, everything else text as shown.
void ExpectSheetRows(const nlohmann::json& rows, const std::string& what) {
  ASSERT_TRUE(rows.is_array()) << what;
  ASSERT_EQ(rows.size(), kRows.size()) << what << rows.dump();
  for (size_t r = 0; r < kRows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), kRows[r].size()) << what << " row " << r << ": " << rows[r].dump();
    for (size_t c = 0; c < kRows[r].size(); ++c) {
      const std::string& want = kRows[r][c];
      const nlohmann::json& got = rows[r][c];
      if (SheetNumber(want)) {
        ASSERT_TRUE(got.is_number()) << what << " " << want << " is a number, got " << got.dump();
        EXPECT_NEAR(got.get<double>(), std::stod(want), 1e-9) << what;
      } else {
        ASSERT_TRUE(got.is_string()) << what << " " << want << " is text, got " << got.dump();
        EXPECT_EQ(got.get<std::string>(), want) << what;
      }
    }
  }
  // The amounts of the service rows add up to the total row.
  double sum = 0;
  for (size_t r : {5u, 6u, 8u}) sum += rows[r][2].get<double>();
  EXPECT_NEAR(sum, rows[9][2].get<double>(), 0.005) << what;
  EXPECT_NEAR(sum, 190.95, 0.005) << what;
}

// Today as a DBF header writes it: year, month, day.
std::vector<int> Today() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return {1900 + t.tm_year, t.tm_mon + 1, t.tm_mday};
}

TEST(ReportExport, EveryFilterWritesTheReportsRows) {
  test::App();
  test::RecordingBoxes ui;
  TReportPreviewForm form(Fixture(), {});
  test::TempDir dir;
  std::map<std::string, std::string> files;
  const std::vector<int> day_before = Today();
  for (const auto& f : ReportExportFilters()) {
    const std::string file = dir / ExportFileName(form.Report().DisplayName, f.Extension);
    std::string error;
    ASSERT_TRUE(form.ExportTo(file)) << f.Extension << ": " << (ExportReport(form.Report(), file, &error), error);
    ASSERT_GT(std::filesystem::file_size(file), 0u) << f.Extension;
    files[f.Extension] = file;
  }
  EXPECT_TRUE(ui.boxes.empty());
  // The display name made safe, with the filter's extension.
  EXPECT_EQ(files["xlsx"], dir / "Реестр 12_345_ _тест_.xlsx");
  EXPECT_EQ(files.size(), 7u);
  size_t written = 0;
  for (auto it = std::filesystem::directory_iterator(dir.path()); it != std::filesystem::directory_iterator(); ++it)
    ++written;
  EXPECT_EQ(written, 7u) << "no side files (code page files, temporaries)";

  const nlohmann::json xlsx = PythonRead(files["xlsx"]);
  ASSERT_FALSE(xlsx.is_null());
  ExpectSheetRows(xlsx["rows"], "xlsx");
  EXPECT_EQ(xlsx["sheet"], "Реестр 12_345_ \"тест\"");

  const nlohmann::json ods = PythonRead(files["ods"]);
  ASSERT_FALSE(ods.is_null());
  ExpectSheetRows(ods["rows"], "ods");
  // Amounts keep their decimals as shown ("70.00", not "70").
  EXPECT_EQ(ods["shown"], nlohmann::json(kRows));
  // The packaging rules: a zip entry at offset 0 named "mimetype" at 30,
  // stored, without an extra field, so the media type stands at 38.
  {
    const std::string head = ReadAll(files["ods"]).substr(0, 100);
    const std::string media = "application/vnd.oasis.opendocument.spreadsheet";
    auto u16 = [&](size_t at) { return static_cast<unsigned char>(head[at]) | static_cast<unsigned char>(head[at + 1]) << 8; };
    ASSERT_GE(head.size(), 38 + media.size());
    EXPECT_EQ(head.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(u16(8), 0) << "stored";
    EXPECT_EQ(u16(26), 8) << "name length";
    EXPECT_EQ(u16(28), 0) << "extra field length";
    EXPECT_EQ(head.substr(30, 8), "mimetype");
    EXPECT_EQ(head.substr(38, media.size()), media);
    const std::uint32_t size = u16(22) | static_cast<std::uint32_t>(u16(24)) << 16;
    EXPECT_EQ(size, media.size());
  }

  // DBF: every cell text as shown, in CP1251.
  const DbfTable dbf = ReadDbf(files["dbf"]);
  EXPECT_EQ(dbf.version, 0x03);
  EXPECT_EQ(dbf.language, 0xC9) << "Windows ANSI Cyrillic";
  // The last update is the export's day (midnight may fall between).
  const std::vector<int> written_on{dbf.year, dbf.month, dbf.day};
  EXPECT_TRUE(written_on == day_before || written_on == Today())
      << dbf.year << "-" << dbf.month << "-" << dbf.day;
  EXPECT_EQ(dbf.fields, (std::vector<std::string>{"F1", "F2", "F3", "F4"}));
  EXPECT_EQ(dbf.types, (std::vector<char>{'C', 'C', 'C', 'C'}));
  EXPECT_EQ(dbf.rows, kRows);
  EXPECT_NE(ReadAll(files["dbf"]).find(platform::Utf8ToAnsi("Вода <Водоканал>")), std::string::npos);
  // The same table as the Python reader sees it.
  const nlohmann::json dbf_py = PythonRead(files["dbf"]);
  ASSERT_FALSE(dbf_py.is_null());
  EXPECT_EQ(dbf_py["rows"], nlohmann::json(kRows));

  // RTF: paragraphs and table rows, cells as tabs.
  EXPECT_EQ(RtfRows(files["rtf"]), kRows);
  const auto paragraphs = ParseRtf(ReadAll(files["rtf"]));
  ASSERT_FALSE(paragraphs.empty());
  EXPECT_TRUE(paragraphs[0].Bold());

  // PDF, HTML, ODT as before.
  EXPECT_NE(test::PdfText(files["pdf"]).find("Вода <Водоканал>"), std::string::npos);
  EXPECT_EQ(ReadAll(files["html"]), Fixture().Html);
  EXPECT_EQ(ReadAll(files["odt"]).substr(0, 2), "PK");
}

// A page's value of a long run without a blank gets places to break in its
// layout (zero-width spaces); the tables take the value as given.
TEST(ReportExport, APageValuesPlacesToBreakAreNotInTheTables) {
  test::App();
  test::RecordingBoxes ui;
  const std::string run(230, 'x'), words = "Вода " + std::string(120, 'w') + " и " + std::string(110, 'z');
  TReportData data;
  data.SetText("run", run);
  data.SetText("words", words);
  TPreparedReport report;
  report.DisplayName = "Значения";
  report.FromPage = true;
  TExpandBound bound{std::size_t{1} << 20, {}};
  std::string error;
  ASSERT_TRUE(ExpandTemplate("<html><body><p>{{words}}</p><table border=\"1\"><tr><td>{{run}}</td><td>{{words}}</td>"
                             "</tr></table></body></html>",
                             data, report.Html, &error, bound))
      << error;
  ASSERT_NE(report.Html.find("\xE2\x80\x8B"), std::string::npos) << "the layout's places to break";
  const std::vector<std::vector<std::string>> rows = {{words}, {run, words}};
  test::TempDir dir;
  std::map<std::string, std::string> files;
  for (const char* ext : {"xlsx", "ods", "dbf", "rtf"}) {
    files[ext] = dir / (std::string("v.") + ext);
    ASSERT_TRUE(ExportReport(report, files[ext], &error)) << ext << ": " << error;
  }
  for (const char* ext : {"xlsx", "ods"}) {
    const nlohmann::json read = PythonRead(files[ext]);
    ASSERT_FALSE(read.is_null()) << ext;
    EXPECT_EQ(read["rows"], nlohmann::json(rows)) << ext;
  }
  EXPECT_EQ(ReadDbf(files["dbf"]).rows, rows);
  EXPECT_EQ(RtfRows(files["rtf"]), rows);
}

TEST(ReportExport, FormatFollowsTheExtension) {
  struct Case {
    const char* file;
    std::optional<TReportFormat> format;
  } cases[] = {
      {"a.pdf", TReportFormat::Pdf},   {"a.HTML", TReportFormat::Html}, {"a.htm", TReportFormat::Html},
      {"a.rtf", TReportFormat::Rtf},   {"a.Xlsx", TReportFormat::Xlsx}, {"a.ods", TReportFormat::Ods},
      {"a.odt", TReportFormat::Odt},   {"a.DBF", TReportFormat::Dbf},   {"a.xls", std::nullopt},
      {"a", std::nullopt},             {"a.b/c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportFormatOf(c.file), c.format) << c.file;
  EXPECT_EQ(ReportExportFilterText(),
            "Документ PDF (*.pdf);;Страница HTML (*.html);;Документ RTF (*.rtf);;Книга Excel (*.xlsx);;"
            "Таблица ODS (*.ods);;Документ ODT (*.odt);;Таблица DBF (*.dbf)");
}

TEST(ReportExport, NumbersAndCodes) {
  struct Case {
    const char* text;
    bool number;
    int decimals;
  } cases[] = {
      {"70.00", true, 2}, {"-2.5", true, 1}, {"3", true, 0},        {"0", true, 0},       {"0.25", true, 2},
      {"0012", false, 0}, {"1.", false, 0},  {".5", false, 0},      {"1.5 шт", false, 0}, {"10.12.2026", false, 0},
      {"", false, 0},     {"-", false, 0},   {"1234567890123456", false, 0}, {"12/345", false, 0},
  };
  for (const auto& c : cases) {
    int decimals = -1;
    const auto n = SheetNumber(c.text, &decimals);
    EXPECT_EQ(n.has_value(), c.number) << c.text;
    if (n) {
      EXPECT_EQ(decimals, c.decimals) << c.text;
    }
  }
}

TEST(ReportExport, AFolderThatIsNotThereFailsEveryFormatVisibly) {
  test::App();
  test::RecordingBoxes ui;
  TReportPreviewForm form(Fixture(), {});
  test::TempDir dir;
  size_t n = 0;
  for (const auto& f : ReportExportFilters()) {
    const std::string file = dir / (std::string("none/r.") + f.Extension);
    EXPECT_FALSE(form.ExportTo(file)) << f.Extension;
    ASSERT_EQ(ui.boxes.size(), ++n) << f.Extension;
    EXPECT_EQ(ui.boxes.back().text, "Не удалось сохранить отчет\r\n" + file);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

// A shift document from the databases exports the same figures.
class ShiftReportExport : public test::ShiftDBTest {};

TEST_F(ShiftReportExport, ZReportAsSpreadsheet) {
  test::App();
  struct Keep : IReportViewer {
    void ShowReport(const TPreparedReport& r, std::function<void()>) override { shown.push_back(r); }
    std::vector<TPreparedReport> shown;
  } viewer;
  TDModule dm;
  dm.SetViewer(&viewer);
  ASSERT_TRUE(dm.CreateZReport(12, false));
  ASSERT_EQ(viewer.shown.size(), 1u);
  TReportPreviewForm form(viewer.shown[0], {});
  test::TempDir dir;
  const std::string file = dir / ExportFileName(form.Report().DisplayName, "ods");
  ASSERT_TRUE(form.ExportTo(file));
  const nlohmann::json ods = PythonRead(file);
  ASSERT_FALSE(ods.is_null());
  // The service's row: income 100.00, outgo 30.00, total 70.00 (the -100 payment left out).
  bool found = false;
  for (const auto& row : ods["rows"]) {
    if (row.empty() || row[0] != "МТС") continue;
    found = true;
    ASSERT_GE(row.size(), 6u) << row.dump();
    EXPECT_EQ(row[2], 100.0) << row.dump();
    EXPECT_EQ(row[4], 30.0) << row.dump();
    EXPECT_EQ(row[5], 70.0) << row.dump();
  }
  EXPECT_TRUE(found) << ods.dump();
}

}  // namespace
}  // namespace tp
