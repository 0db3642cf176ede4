// libFuzzer target: a payment page's report document counted against caps
// (what passes holds no more), read into report data and expanded through a
// template that uses every helper.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/log.h"
#include "report/json_to_report.h"
#include "report/num2text.h"
#include "report/report_render.h"

namespace {

// Sections over items.groups, their rows and items.rows, plus the kop, money, milli, date and
// Curr2Text helper sections, so each expansion runs every helper on fuzzed values.
const char* const kTemplate =
    "<h1>{{title}}</h1>{{#items.groups}}<h2>{{group_name}}</h2>{{#rows}}<p>{{name}} {{#kop}}{{n}}{{/kop}} "
    "{{#money}}{{amount}}{{/money}} {{#milli}}{{n}}{{/milli}} {{#date}}{{d}}{{/date}} "
    "{{#Curr2Text}}{{amount}}{{/Curr2Text}}</p>{{/rows}}{{totals.amount}}{{/items.groups}}"
    "{{#items.rows}}{{name}}{{/items.rows}}{{items.count}}{{#total}}{{#Curr2Text}}{{total}}{{/Curr2Text}}{{/total}}";

std::string g_log_dir;

void RemoveLogs() {
  std::error_code ec;
  std::filesystem::remove_all(g_log_dir, ec);
}

}  // namespace

// Logs go to a fresh temporary folder instead of the system log path, and atexit removes that
// folder when the fuzzer ends. mkdtemp rewrites tmpl in place through data().
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "report-fuzz-XXXXXX").string();
  if (char* p = ::mkdtemp(tmpl.data())) g_log_dir = std::string(p) + "/";
  tp::TLog::GetInstance().SetUseSysLogPath(false);
  tp::TLog::GetInstance().SetAppLogPath(g_log_dir);
  std::atexit(RemoveLogs);
  return 0;
}

// What the census let through holds no more than its caps.
void CheckCaps(const nlohmann::json& doc, const tp::TReportDocumentCaps& caps) {
  // Recounts the parsed document on its own. A document the census let through that still exceeds
  // a cap traps, which libFuzzer reports as a crash. Example: 2 records of 3 fields make 6 cells,
  // at the cap; a third record makes 9, over it.
  std::size_t rows = 0, cells = 0, datasets = 0;
  if (auto it = doc.find("DataSets"); it != doc.end() && it->is_array()) {
    for (const auto& item : *it) {
      ++datasets;
      // A non-object entry still counts as a dataset, but adds no rows or cells.
      if (!item.is_object()) continue;
      const auto f = item.find("fields"), r = item.find("records");
      const std::size_t nf = f != item.end() && f->is_array() ? f->size() : 0;
      const std::size_t nr = r != item.end() && r->is_array() ? r->size() : 0;
      if (nf > caps.Fields) __builtin_trap();
      rows += nr;
      cells += nr * nf;
    }
  }
  if (datasets > caps.Datasets || rows > caps.Rows || cells > caps.Cells) __builtin_trap();
  if (auto it = doc.find("Values"); it != doc.end() && it->is_object() && it->size() > caps.Variables) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Small caps let short inputs reach every limit.
  tp::TReportDocumentCaps caps;
  caps.Datasets = 2;
  caps.Fields = 3;
  caps.Rows = 4;
  caps.Cells = 6;
  caps.Variables = 3;
  caps.Values = 200;
  // The census runs on the raw text; its verdict is checked only when the text parses to an
  // object.
  const bool within = tp::ReportDocumentOverCaps(text, caps).empty();
  tp::TReportData report;
  tp::TJSONToReport reader(report);
  if (reader.SetJSONString(text) && reader.JSONsuper().is_object()) {
    const auto& doc = reader.JSONsuper();
    if (within) CheckCaps(doc, caps);
    bool ok = true;
    // Loading stops at the first dataset that fails, and the template is expanded only when every
    // dataset and the values loaded.
    if (auto it = doc.find("DataSets"); it != doc.end() && it->is_array())
      for (const auto& item : *it)
        if (!(ok = reader.SetDataset(item))) break;
    if (auto it = doc.find("Values"); ok && it != doc.end() && it->is_object()) ok = reader.SetValues(*it);
    (void)reader.JSONString();
    (void)reader.ReportName();
    std::string html;
    if (ok) tp::ExpandTemplate(kTemplate, report, html, nullptr);
  }
  (void)tp::ParseReportDate(text.substr(0, 40));
  bool ok = false;
  const tp::Money m = tp::Money::Parse(text.substr(0, 40), &ok);
  if (ok) (void)tp::CurrencyToWords(m);
  return 0;
}
