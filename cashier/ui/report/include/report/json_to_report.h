#pragma once
// A report document that a payment page sends: template name, datasets and
// variables as JSON, read into report data.
#include <string>

#include <nlohmann/json.hpp>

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

// A JSON cell or variable value by its column type; throws
// std::invalid_argument, quoting the value cut (CutText), when it does not convert. Dates that do not read give null.
TReportValue JsonToReportValue(const nlohmann::json& value, TColumnType type);

}  // namespace tp
