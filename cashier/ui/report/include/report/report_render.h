#pragma once
// Report templates (HTML with Mustache tags) expanded with report data, laid
// out as pages and written as PDF, HTML or ODT, or printed as PDF.
//
// What a template sees:
// - every variable by its name: {{point_num}};
// - every dataset by its name, an object with
//     rows    the rows, each column by name: {{#Dataset2.rows}}{{amount}}{{/Dataset2.rows}}
//     totals  the sum of each numeric column: {{Dataset2.totals.amount}}
//     groups  runs of rows with one "group_name" (when the dataset has that
//             column): group_name, rows, totals, count
//     count   the number of rows; empty / any: whether it has rows;
// - helpers over the text of their section: {{#kop}}7000{{/kop}} gives
//   "70.00", {{#money}}70.5{{/money}} "70.50", {{#milli}}1500{{/milli}} "1.5", {{#date}}...{{/date}} the date
//   as "dd.mm.yyyy", {{#Curr2Text}}70.00{{/Curr2Text}} the amount in words.
// Every value is HTML-escaped, so texts show literally.
#include <functional>
#include <memory>
#include <string>

#include <vector>

#include "report/report_data.h"

class QPainter;
class QTextDocument;

namespace tp {

class IPrintSpooler;

// A report laid out as A4 pages (report/report_pages.h).
class TReportPages;

struct TPreparedReport {
  std::string Template;     // template name without extension ("ZReport")
  std::string DisplayName;  // "Z-отчет 12/345 10.12.2026"
  std::string Html;         // the expanded template
  bool FromPage = false;    // a payment page's report: its preview replaces the page's last one
  // Its pages laid out beforehand (a page's report, off the main thread);
  // none: the preview lays the HTML out itself.
  std::shared_ptr<const TReportPages> Pages = nullptr;
};

// Expands the template text; false with Error on a malformed template.
bool ExpandTemplate(const std::string& tmpl, const TReportData& data, std::string& html, std::string* Error);

// What an expansion may put out: the bytes of its values (a row that lacks
// a column shows the variable of that name, once per row), and whether to
// go on, asked before each value.
struct TExpandBound {
  std::size_t ValueBytes = 0;
  std::function<bool()> KeepGoing;
  bool Over = false;     // stopped past ValueBytes
  bool Stopped = false;  // stopped as KeepGoing said
};
// As above, ending early (false, html empty) past the bound; a value's run of
// more than 100 characters without a blank gets a zero-width space after
// every 100 (a place to break a line, so its layout takes time in proportion
// to it).
bool ExpandTemplate(const std::string& tmpl, const TReportData& data, std::string& html, std::string* Error,
                    TExpandBound& bound);

// The template file of a name: <folder><name>.html.
std::string TemplateFile(const std::string& folder, const std::string& name);
// A plain file name: not empty, no "/", "\", ".." or NUL.
bool IsPlainReportName(const std::string& name);

// The export file name a display name offers: unsafe characters replaced
// by "_" and the extension ("pdf", "xlsx", ...) appended.
std::string ExportFileName(const std::string& display_name, const std::string& extension);

// Loads every font file of the folder (".ttf", ".otf") for the documents;
// needs a Qt GUI application. The number loaded.
int LoadReportFonts(const std::string& folder);

// The report laid out for the page, as every output starts from it.
void LayOutReport(QTextDocument& doc, const TPreparedReport& report);

// The report laid out as pages for the preview; any thread. `keep_going`
// is asked between its steps; nullptr when
// it answered false. The document belongs to the calling thread.
std::unique_ptr<TReportPages> LayOutPages(const TPreparedReport& report, const std::function<bool()>& keep_going);

// Outputs; a Qt GUI application must exist. False with Error on failure.
// A report laid out beforehand is written as its pages (PDF, print).
bool WriteReportPdf(const TPreparedReport& report, const std::string& file, std::string* Error);
bool WriteReportHtml(const TPreparedReport& report, const std::string& file, std::string* Error);
bool WriteReportOdt(const TPreparedReport& report, const std::string& file, std::string* Error);
// Writes the PDF to a temporary file and queues it on the spooler with the
// display name as title; Printer "" is the default printer.
bool PrintReport(const TPreparedReport& report, IPrintSpooler& spooler, const std::string& printer,
                 std::string* Error);

}  // namespace tp
