#pragma once
// A report document that a payment page sends: template name, datasets and
// variables as JSON, read into report data.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/json_writer.h"

#include "report/report_data.h"

namespace tp {

class TJSONToReport {
 public:
  // Fills `report` (not owned), which must outlive this object.
  explicit TJSONToReport(TReportData& report) : FReport(report) {}

  // Parses the document; false (and an empty document) when the text is not
  // JSON. A document that is not an object fails CreateReport.
  bool SetJSONString(const std::string& text);
  void SetJSON(nlohmann::json doc) { FJSON = std::move(doc); }
  const nlohmann::json& JSONsuper() const { return FJSON; }
  // The document as compact JSON with every non-ASCII character escaped.
  std::string JSONString() const;

  // "ReportName" ("" when missing or not a text).
  std::string ReportName() const;
  // Whether "OnPrintFunction" asks to tell the page of a print.
  bool NotifyOnPrint() const;

  // Builds the datasets and variables into the report from the template
  // folder `reports_path`: false (logged) when the name is not a plain file
  // name, the template is missing, or a dataset or variable fails. Its
  // lines are the page's (PageLogRefusal), quoting the page's text cut.
  bool CreateReport(const std::string& reports_path);
  bool SetDataset(const nlohmann::json& item);
  bool SetValues(const nlohmann::json& values);

 private:
  TReportData& FReport;
  nlohmann::json FJSON;
};

// What a page's report document may hold. Within them a document is read
// into a tree and datasets on the main thread in a small part of a second
// and some tens of MB; its expansion and layout (caps of their own,
// TDModule) are a worker's.
struct TReportDocumentCaps {
  std::size_t Bytes = std::size_t{4} << 20;  // the document's text
  std::size_t Datasets = 16;
  std::size_t Fields = 64;       // columns of one dataset
  std::size_t Rows = 12000;      // records of all datasets
  std::size_t Cells = 100000;    // records times columns, all datasets
  std::size_t Variables = 1000;  // members of "Values"
  std::size_t Values = 250000;   // every JSON value of the document
  int Depth = kJsonMaxDepth;     // nesting of arrays and objects
};

// What a report document is refused for before it is read.
enum class TReportDocumentRefusal {
  None,   // one JSON object within the caps
  Shape,  // not JSON, or not one JSON object: the page's fault
  Size,   // past a cap: the report's size
};

// Counts the report document's text without reading it into a tree: empty
// when it is one JSON object within the caps, else what it is past (a fixed
// text, no part of the document); `refusal` gets its kind.
std::string ReportDocumentOverCaps(std::string_view text, const TReportDocumentCaps& caps = {},
                                   TReportDocumentRefusal* refusal = nullptr);

// A JSON cell or variable value by its column type; throws
// std::invalid_argument, quoting the value cut (CutText), when it does not convert. Dates that do not read give null.
TReportValue JsonToReportValue(const nlohmann::json& value, TColumnType type);

}  // namespace tp
