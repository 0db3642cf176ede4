#pragma once
// Exports of a prepared report in the preview's formats. The spreadsheet and
// table formats (XLSX, ODS, DBF) and RTF take the report as laid out for the
// page: every table row becomes a row of cells, every other line of text a
// row of one cell, in the order of the page. A Qt GUI application must exist.
#include <optional>
#include <string>
#include <vector>

#include "report/report_render.h"

namespace tp {

enum class TReportFormat { Pdf, Html, Rtf, Xlsx, Ods, Odt, Dbf };

struct TReportExportFilter {
  TReportFormat Format;
  const char* Extension;  // without the dot
  const char* Name;       // as the file dialog shows it
};

// The preview's export filters in the order the dialog offers them.
const std::vector<TReportExportFilter>& ReportExportFilters();
// "Документ PDF (*.pdf);;..." for the file dialog.
std::string ReportExportFilterText();
// The format a file name asks for by its extension (letter case ignored);
// nothing for an extension of no filter.
std::optional<TReportFormat> ReportFormatOf(const std::string& file);

// Writes the report in the format of the file's extension; any other
// extension gets PDF. False with Error on failure.
bool ExportReport(const TPreparedReport& report, const std::string& file, std::string* Error);

struct TSheetCell {
  std::string Text;  // as shown, UTF-8, trimmed
  bool Bold = false;
};
struct TSheetRow {
  std::vector<TSheetCell> Cells;
  bool TableRow = false;  // a row of a table (else a line of text)
};
struct TReportSheet {
  std::vector<TSheetRow> Rows;
  size_t Columns = 0;  // the widest row
};
TReportSheet ReportSheet(const TPreparedReport& report);

// A cell text that is a plain decimal number ("70.00", "-2.5", "3") with its
// count of decimals; texts with anything else, numbers with a leading zero
// ("0012") and more than 15 digits stay text.
std::optional<double> SheetNumber(const std::string& text, int* decimals = nullptr);

bool WriteReportRtf(const TPreparedReport& report, const std::string& file, std::string* Error);
bool WriteReportXlsx(const TPreparedReport& report, const std::string& file, std::string* Error);
bool WriteReportOds(const TPreparedReport& report, const std::string& file, std::string* Error);
// dBase III, one character field per column ("F1", "F2", ...), text in the
// ANSI code page (CP1251, marked in the header).
bool WriteReportDbf(const TPreparedReport& report, const std::string& file, std::string* Error);

}  // namespace tp
