/*
 * Turns a prepared report into a file whose format is chosen by its extension. ExportReport
 * dispatches on ReportFormatOf. The table-like writers share one path: ReportSheet lays the report
 * out into a QTextDocument and flattens its paragraphs and tables into rows of cells. The RTF,
 * XLSX, ODS and DBF writers then render those rows. SheetNumber decides which cell texts become
 * numbers in spreadsheets, and ZipWriter packs the ODS parts into an archive in memory before a
 * single write to disk.
 */
#include "report/report_export.h"

#include <QFile>
#include <QFont>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <shapefil.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <memory>

#include "foundation/str_utils.h"
#include "platform/codepage.h"
#include "print/rtf_document.h"

namespace tp {

namespace {

// Stores the message only when the caller passed a place for it, and always returns false, so a
// writer can fail with a single return statement.
bool Fail(std::string* Error, const std::string& text) {
  if (Error) *Error = text;
  return false;
}

std::string CannotWrite(const std::string& file) { return "the file " + file + " could not be written"; }

// The extension is returned lower-cased and without its dot: "Report.XLSX" gives "xlsx", and a
// name with no extension gives an empty string.
std::string LowerExtension(const std::string& file) {
  const std::filesystem::path p(file);
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// ---- the laid-out report as rows ----

// A place to break a long run of a page's value (U+200B, zero-width space):
// the layout's, not the value's; a table's cell is the value as given.
constexpr QChar kPlaceToBreak(0x200B);

// The first fragment with visible text decides the weight, so a paragraph that starts bold counts
// as bold even if plain text follows. A block with only blank fragments falls back to the block's
// own character format.
bool FragmentsBold(const QTextBlock& block) {
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    const QTextFragment f = it.fragment();
    if (f.isValid() && !f.text().trimmed().isEmpty()) return f.charFormat().fontWeight() >= QFont::Bold;
  }
  return block.charFormat().fontWeight() >= QFont::Bold;
}

// Each table row becomes one row with exactly table->columns() cells, so columns line up across
// rows. A position covered by another cell's span gets an empty cell. A cell's paragraphs are
// joined by single spaces, and the cell's weight is that of its first non-empty paragraph.
void AddTable(QTextTable* table, TReportSheet& sheet) {
  for (int r = 0; r < table->rows(); ++r) {
    TSheetRow row;
    row.TableRow = true;
    for (int c = 0; c < table->columns(); ++c) {
      const QTextTableCell cell = table->cellAt(r, c);
      TSheetCell out;
      // A cell spanning several columns or rows counts where it starts.
      if (cell.isValid() && cell.row() == r && cell.column() == c) {
        QString text;
        bool bold = false, first = true;
        for (auto it = cell.begin(); !it.atEnd(); ++it) {
          const QTextBlock block = it.currentBlock();
          if (!block.isValid()) continue;
          QString t = block.text();
          t.replace(QChar::LineSeparator, QLatin1Char(' '));
          t.remove(kPlaceToBreak);
          t = t.trimmed();
          // Blank paragraphs are skipped entirely, so they neither add a separating space nor
          // decide the weight.
          if (t.isEmpty()) continue;
          if (first) bold = FragmentsBold(block);
          first = false;
          if (!text.isEmpty()) text += QLatin1Char(' ');
          text += t;
        }
        out.Text = text.toStdString();
        out.Bold = bold;
      }
      row.Cells.push_back(std::move(out));
    }
    sheet.Rows.push_back(std::move(row));
  }
}

// Walks the frame in document order, so rows come out in the order they read on the page. Tables
// go to AddTable, other nested frames are walked recursively, and each line of a plain paragraph
// becomes a one-cell row.
void AddFrame(QTextFrame* frame, TReportSheet& sheet) {
  for (auto it = frame->begin(); !it.atEnd(); ++it) {
    if (QTextFrame* child = it.currentFrame()) {
      if (auto* table = qobject_cast<QTextTable*>(child)) AddTable(table, sheet);
      else AddFrame(child, sheet);
      continue;
    }
    const QTextBlock block = it.currentBlock();
    if (!block.isValid()) continue;
    // The weight is taken once per paragraph, so every row split from it at a line break shares
    // it.
    const bool bold = FragmentsBold(block);
    // A line break inside a paragraph starts a row of its own.
    for (QString line : block.text().split(QChar::LineSeparator)) {
      const QString t = line.remove(kPlaceToBreak).trimmed();
      if (t.isEmpty()) continue;
      TSheetRow row;
      row.Cells.push_back({t.toStdString(), bold});
      sheet.Rows.push_back(std::move(row));
    }
  }
}

// ---- XML ----

std::string XmlText(const std::string& text) {
  // Escapes the markup characters for element text and double-quoted attributes, and drops control
  // characters other than tab, LF and CR. Bytes from 0x80 up pass unchanged, so UTF-8 sequences
  // stay whole.
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (c < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') break;  // not allowed in XML
        out.push_back(ch);
    }
  }
  return out;
}

// Forbidden characters become underscores rather than being removed, so "Sales: March" becomes
// "Sales_ March". Truncation counts UTF-16 units, and trimming after the cut removes a space left
// at the end. Only a blank display name falls back to the fixed default name.
std::string SheetName(const TPreparedReport& report) {
  // What spreadsheets allow: at most 31 characters, none of []:*?/\.
  QString name = QString::fromStdString(report.DisplayName).trimmed();
  for (QChar& c : name)
    if (QStringLiteral("[]:*?/\\'").contains(c)) c = QLatin1Char('_');
  name = name.left(31).trimmed();
  return name.isEmpty() ? std::string("Отчет") : name.toStdString();
}

// NumberFormat(2) gives "0.00", while 0 or a negative count gives "0". This is the format string
// for XLSX number cells.
std::string NumberFormat(int decimals) { return decimals > 0 ? "0." + std::string(static_cast<size_t>(decimals), '0') : "0"; }

// ---- zip for ODS ----

// A zip archive in memory, as the OpenDocument packaging asks: entries
// without extra fields, no data descriptors, names in ASCII. Stored entries
// keep their bytes at a fixed place (the media type first, at offset 38);
// the others are deflated.
class ZipWriter {
 public:
  // Reads the local clock once, so every entry, in both the local headers and the central
  // directory, carries the same MS-DOS time and date. The time packs hours in 5 bits, minutes in 6
  // and halved seconds in 5: 14:30:45 gives (14<<11)|(30<<5)|22. Years before 1980 are clamped
  // because the date field counts from 1980.
  ZipWriter() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    const int year = std::max(t.tm_year + 1900, 1980);
    time_ = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    date_ = static_cast<std::uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  }
  // Appends one local header, the name and the data at the current end of out_, and records where
  // the header began for the central directory. With store the bytes are kept as given (method 0);
  // otherwise they are raw-deflated (method 8). A deflate failure, or a size or offset too large
  // for the 32-bit fields, returns false before anything is written.
  bool Add(const std::string& name, const std::string& data, bool store) {
    std::string packed;
    if (store) {
      packed = data;
    } else if (!Deflate(data, &packed)) {
      return false;
    }
    if (data.size() > 0xFFFFFFFEu || packed.size() > 0xFFFFFFFEu || out_.size() > 0xFFFFFFFEu) return false;
    // The CRC is computed over the uncompressed data, as the zip headers require, while packed
    // counts the bytes actually placed in the archive.
    Entry e{name, static_cast<std::uint32_t>(out_.size()),
            static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))),
            static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size()),
            static_cast<std::uint16_t>(store ? 0 : 8)};
    Put32(0x04034b50);
    Put16(e.method ? 20 : 10);  // version needed
    Put16(0);                   // flags
    Put16(e.method);
    Put16(time_);
    Put16(date_);
    Put32(e.crc);
    Put32(e.packed);
    Put32(e.size);
    Put16(static_cast<std::uint16_t>(name.size()));
    Put16(0);  // no extra field
    out_ += name;
    out_ += packed;
    entries_.push_back(std::move(e));
    return true;
  }
  // The archive with its central directory.
  std::string Finish() {
    // Writes one central directory record per entry, in the order the entries were added, then the
    // end record pointing at where the directory starts. out_ is moved out, so the writer is
    // spent: call Finish once, after the last Add.
    const auto directory = static_cast<std::uint32_t>(out_.size());
    for (const Entry& e : entries_) {
      Put32(0x02014b50);
      // High byte 3 marks Unix and low byte 0x14 marks version 2.0, so readers take the external
      // attributes below as Unix mode bits.
      Put16(0x0314);  // made by: Unix, 2.0
      Put16(e.method ? 20 : 10);
      Put16(0);
      Put16(e.method);
      Put16(time_);
      Put16(date_);
      Put32(e.crc);
      Put32(e.packed);
      Put32(e.size);
      Put16(static_cast<std::uint16_t>(e.name.size()));
      Put16(0);  // extra field
      Put16(0);  // comment
      Put16(0);  // disk
      Put16(0);  // internal attributes
      // Unix mode 0100644 (a regular file with rw-r--r-- permissions) goes in the high 16 bits of
      // the external attributes.
      Put32(0100644u << 16);
      Put32(e.offset);
      out_ += e.name;
    }
    const auto size = static_cast<std::uint32_t>(out_.size() - directory);
    // The end record holds disk numbers 0, the entry count on this disk and in total, the
    // directory's size and offset, and an empty comment.
    Put32(0x06054b50);
    Put16(0);
    Put16(0);
    Put16(static_cast<std::uint16_t>(entries_.size()));
    Put16(static_cast<std::uint16_t>(entries_.size()));
    Put32(size);
    Put32(directory);
    Put16(0);
    return std::move(out_);
  }

 private:
  // Holds what the central directory repeats from each local header; offset is where that local
  // header starts in out_.
  struct Entry {
    std::string name;
    std::uint32_t offset, crc, packed, size;
    std::uint16_t method;
  };
  static bool Deflate(const std::string& data, std::string* out) {
    z_stream z{};
    // Negative window bits (-15) give raw deflate without the zlib header and checksum, because
    // zip entries carry their own CRC.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound sizes the buffer for the worst case, so one deflate call with Z_FINISH must
    // finish the stream. Any result short of Z_STREAM_END is reported as failure.
    out->resize(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
  }
  // Zip fields are little-endian, low byte first: Put16(0x0314) writes 0x14 and then 0x03.
  void Put16(std::uint16_t v) {
    out_.push_back(static_cast<char>(v & 0xFF));
    out_.push_back(static_cast<char>(v >> 8));
  }
  void Put32(std::uint32_t v) {
    Put16(static_cast<std::uint16_t>(v & 0xFFFF));
    Put16(static_cast<std::uint16_t>(v >> 16));
  }

  // The whole archive as it grows: the local entries first, with the directory appended by Finish.
  std::string out_;
  std::vector<Entry> entries_;
  std::uint16_t time_ = 0, date_ = 0;
};

}  // namespace

// The order of this table sets the order of the dialog's filters and which entry ReportFormatOf
// matches first. Each extension is lower case so it compares with LowerExtension's result.
const std::vector<TReportExportFilter>& ReportExportFilters() {
  static const std::vector<TReportExportFilter> filters = {
      {TReportFormat::Pdf, "pdf", "Документ PDF"},   {TReportFormat::Html, "html", "Страница HTML"},
      {TReportFormat::Rtf, "rtf", "Документ RTF"},   {TReportFormat::Xlsx, "xlsx", "Книга Excel"},
      {TReportFormat::Ods, "ods", "Таблица ODS"},    {TReportFormat::Odt, "odt", "Документ ODT"},
      {TReportFormat::Dbf, "dbf", "Таблица DBF"},
  };
  return filters;
}

// Builds a file-dialog filter string of "Name (*.ext)" items joined by ";;", in the order of
// ReportExportFilters.
std::string ReportExportFilterText() {
  std::string text;
  for (const auto& f : ReportExportFilters()) {
    if (!text.empty()) text += ";;";
    text += std::string(f.Name) + " (*." + f.Extension + ")";
  }
  return text;
}

// Compares the lower-cased extension against the filters, and also accepts "htm" as HTML. An
// extension that matches nothing, or no extension at all, gives nullopt.
std::optional<TReportFormat> ReportFormatOf(const std::string& file) {
  const std::string ext = LowerExtension(file);
  if (ext == "htm") return TReportFormat::Html;
  for (const auto& f : ReportExportFilters())
    if (ext == f.Extension) return f.Format;
  return std::nullopt;
}

// An unknown or missing extension falls back to PDF, so "report.txt" is written as a PDF under
// that name.
bool ExportReport(const TPreparedReport& report, const std::string& file, std::string* Error) {
  switch (ReportFormatOf(file).value_or(TReportFormat::Pdf)) {
    case TReportFormat::Html: return WriteReportHtml(report, file, Error);
    case TReportFormat::Rtf: return WriteReportRtf(report, file, Error);
    case TReportFormat::Xlsx: return WriteReportXlsx(report, file, Error);
    case TReportFormat::Ods: return WriteReportOds(report, file, Error);
    case TReportFormat::Odt: return WriteReportOdt(report, file, Error);
    case TReportFormat::Dbf: return WriteReportDbf(report, file, Error);
    case TReportFormat::Pdf: break;
  }
  return WriteReportPdf(report, file, Error);
}

// The sheet's column count becomes the widest row's cell count: table rows bring all their
// columns, paragraph rows one. The ODS and DBF writers take the maximum with 1 themselves.
TReportSheet ReportSheet(const TPreparedReport& report) {
  QTextDocument doc;
  LayOutReport(doc, report);
  TReportSheet sheet;
  AddFrame(doc.rootFrame(), sheet);
  for (const auto& row : sheet.Rows) sheet.Columns = std::max(sheet.Columns, row.Cells.size());
  return sheet;
}

// Accepts only a plain decimal: an optional minus, digits, then optionally a point followed by at
// least one digit, with nothing around them. "12.50" gives 12.5 with 2 decimals and "-3" gives -3
// with 0, while "12.", "1,5", "1e5", " 7" and an empty text are refused. At most 15 digits in all
// are accepted, which a double holds exactly.
std::optional<double> SheetNumber(const std::string& text, int* decimals) {
  size_t i = 0, digits = 0, frac = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const size_t first = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (digits == 0) return std::nullopt;
  // "0" and "0.07" pass; "007" does not.
  if (digits > 1 && text[first] == '0') return std::nullopt;  // a code, not a number
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++frac;
    if (frac == 0) return std::nullopt;
  }
  if (i != text.size() || digits + frac > 15) return std::nullopt;
  if (decimals) *decimals = static_cast<int>(frac);
  return std::strtod(text.c_str(), nullptr);
}

// Paragraph rows become RTF paragraphs of their single cell, and table rows become RTF table rows.
// All text is converted from UTF-8 to UTF-16 before escaping and set at 9 points (18 half-points).
bool WriteReportRtf(const TPreparedReport& report, const std::string& file, std::string* Error) {
  const TReportSheet sheet = ReportSheet(report);
  const int width = 11906 - 2 * 1134;  // A4 less the margins, in twips
  const int half_points = 18;
  std::string rtf = kRtfDocumentHeader;
  auto text = [](const TSheetCell& c) {
    const std::string escaped = RtfEscape(platform::Utf8ToUtf16(c.Text));
    return c.Bold ? "\\b " + escaped + "\\b0 " : escaped;
  };
  for (const auto& row : sheet.Rows) {
    if (!row.TableRow) {
      rtf += RtfParagraph(RtfEscape(platform::Utf8ToUtf16(row.Cells[0].Text)), row.Cells[0].Bold, half_points);
      continue;
    }
    std::vector<std::string> cells;
    std::vector<int> edges;
    const int n = static_cast<int>(row.Cells.size());
    for (int c = 0; c < n; ++c) {
      cells.push_back(text(row.Cells[static_cast<size_t>(c)]));
      // These are the right edges of equal-width cells. With width 9638 and three cells they fall
      // at 3212, 6425 and 9638, so the last edge always sits at the full width.
      edges.push_back(width * (c + 1) / n);
    }
    rtf += RtfTableRow(cells, edges, half_points);
  }
  rtf += kRtfEnd;
  // The document is written in one call; a failed open or a short write returns the error message.
  QFile f(QString::fromStdString(file));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      f.write(rtf.data(), static_cast<qint64>(rtf.size())) != static_cast<qint64>(rtf.size()))
    return Fail(Error, CannotWrite(file));
  return true;
}

// The library builds the workbook in memory and writes it on workbook_close, so close still runs
// after a failed cell write. On any error the file is removed, and the message carries the
// library's text for the first error met.
bool WriteReportXlsx(const TPreparedReport& report, const std::string& file, std::string* Error) {
  const TReportSheet sheet = ReportSheet(report);
  lxw_workbook* wb = workbook_new(file.c_str());
  if (!wb) return Fail(Error, CannotWrite(file));
  lxw_doc_properties props{};
  std::string title = report.DisplayName, creator = "Tillpost";
  props.title = title.data();
  props.author = creator.data();
  workbook_set_properties(wb, &props);
  const std::string name = SheetName(report);
  lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
  // When the sheet name is refused, a null name lets the library pick its default sheet name.
  if (!ws) ws = workbook_add_worksheet(wb, nullptr);
  // One format per weight and count of decimals.
  std::map<std::pair<bool, int>, lxw_format*> formats;
  // decimals -1 marks a text cell that only needs bold; 0 or more adds the number format as well.
  // Formats are created on first use and reused, so (false, 2) always maps to the same "0.00"
  // format.
  auto format = [&](bool bold, int decimals) {
    lxw_format*& f = formats[{bold, decimals}];
    if (!f) {
      f = workbook_add_format(wb);
      if (bold) format_set_bold(f);
      if (decimals >= 0) format_set_num_format(f, NumberFormat(decimals).c_str());
    }
    return f;
  };
  // Column widths start at 8 characters. Table cells widen their column to the text length plus 2,
  // counted in UTF-16 units and capped at 60.
  std::vector<size_t> widths(sheet.Columns, 8);
  lxw_error err = LXW_NO_ERROR;
  // Both loops stop at the first write error, so err keeps that first error.
  for (size_t r = 0; r < sheet.Rows.size() && err == LXW_NO_ERROR; ++r) {
    const auto& cells = sheet.Rows[r].Cells;
    for (size_t c = 0; c < cells.size() && err == LXW_NO_ERROR; ++c) {
      const TSheetCell& cell = cells[c];
      // Empty cells are not written and stay blank in the sheet.
      if (cell.Text.empty()) continue;
      int decimals = 0;
      if (const auto number = SheetNumber(cell.Text, &decimals))
        err = worksheet_write_number(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), *number,
                                     format(cell.Bold, decimals));
      else
        err = worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), cell.Text.c_str(),
                                     cell.Bold ? format(true, -1) : nullptr);
      // Lines of text run over the empty cells beside them; table columns fit their texts.
      if (sheet.Rows[r].TableRow)
        widths[c] = std::max(widths[c], std::min<size_t>(60, static_cast<size_t>(QString::fromStdString(cell.Text).size()) + 2));
    }
  }
  for (size_t c = 0; c < widths.size(); ++c)
    worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), static_cast<double>(widths[c]), nullptr);
  // The workbook is closed exactly once here, also after a failed write, so the result of the
  // close is checked too.
  const lxw_error closed = workbook_close(wb);
  if (err != LXW_NO_ERROR || closed != LXW_NO_ERROR) {
    std::remove(file.c_str());
    return Fail(Error, CannotWrite(file) + " [" + lxw_strerror(err != LXW_NO_ERROR ? err : closed) + "]");
  }
  return true;
}

// Builds content.xml by hand. Every row is padded to the sheet's column count, number cells carry
// their value and a style for their decimals, and text cells are plain strings. Styles are
// collected while the rows are written, then emitted into the automatic styles ahead of the body.
bool WriteReportOds(const TPreparedReport& report, const std::string& file, std::string* Error) {
  const TReportSheet sheet = ReportSheet(report);
  const size_t columns = std::max<size_t>(sheet.Columns, 1);
  // Numbers keep the decimals they are shown with: one number style per count
  // of decimals, one cell style per weight and number style.
  std::map<std::pair<bool, int>, std::string> cell_styles;
  // Names follow the key: bold with 2 decimals is "ceBN2", plain with 0 decimals "ceN0", bold text
  // "ceB". The returned reference stays valid as later keys are added, because map elements do not
  // move.
  auto cell_style = [&](bool bold, int decimals) -> const std::string& {
    std::string& name = cell_styles[{bold, decimals}];
    if (name.empty()) name = std::string("ce") + (bold ? "B" : "") + (decimals >= 0 ? "N" + std::to_string(decimals) : "");
    return name;
  };
  std::string rows;
  for (const auto& row : sheet.Rows) {
    rows += "<table:table-row>";
    for (size_t c = 0; c < columns; ++c) {
      const TSheetCell empty;
      const TSheetCell& cell = c < row.Cells.size() ? row.Cells[c] : empty;
      if (cell.Text.empty()) {
        rows += "<table:table-cell/>";
        continue;
      }
      rows += "<table:table-cell";
      int decimals = 0;
      if (SheetNumber(cell.Text, &decimals)) {
        // office:value takes the text as written, which SheetNumber has just checked to be a plain
        // decimal with a point.
        rows += " table:style-name=\"" + cell_style(cell.Bold, decimals) + "\" office:value-type=\"float\" office:value=\"" +
                cell.Text + "\"";
      } else {
        if (cell.Bold) rows += " table:style-name=\"" + cell_style(true, -1) + "\"";
        rows += " office:value-type=\"string\"";
      }
      rows += "><text:p>" + XmlText(cell.Text) + "</text:p></table:table-cell>";
    }
    rows += "</table:table-row>";
  }
  std::string styles;
  std::set<int> number_styles;
  // (false, 2) and (true, 2) both need N2, so the set writes each number style only once. Map
  // order keeps the output the same from run to run.
  for (const auto& [key, name] : cell_styles) {
    const auto [bold, decimals] = key;
    if (decimals >= 0 && number_styles.insert(decimals).second)
      styles += "<number:number-style style:name=\"N" + std::to_string(decimals) + "\"><number:number number:decimal-places=\"" +
                std::to_string(decimals) + "\" number:min-integer-digits=\"1\"/></number:number-style>";
  }
  for (const auto& [key, name] : cell_styles) {
    const auto [bold, decimals] = key;
    styles += "<style:style style:name=\"" + name + "\" style:family=\"table-cell\"";
    if (decimals >= 0) styles += " style:data-style-name=\"N" + std::to_string(decimals) + "\"";
    styles += bold ? "><style:text-properties fo:font-weight=\"bold\"/></style:style>" : "/>";
  }
  // One column element, repeated for the whole width, covers every column.
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
      " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
      " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
      " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
      " xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\""
      " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.2\">"
      "<office:automatic-styles>" +
      styles +
      "</office:automatic-styles>"
      "<office:body><office:spreadsheet><table:table table:name=\"" +
      XmlText(SheetName(report)) + "\"><table:table-column table:number-columns-repeated=\"" + std::to_string(columns) +
      "\"/>" + rows + "</table:table></office:spreadsheet></office:body></office:document-content>\n";
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\">"
      "<manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\""
      " manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
      "</manifest:manifest>\n";
  ZipWriter zip;
  // The media type first and stored, so it can be read at a fixed place.
  if (!zip.Add("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true) ||
      !zip.Add("content.xml", content, false) || !zip.Add("META-INF/manifest.xml", manifest, false))
    return Fail(Error, CannotWrite(file) + " [zip]");
  const std::string bytes = zip.Finish();
  QFile f(QString::fromStdString(file));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      f.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
    // The file is closed before it is removed, so the partly written file is not held open.
    f.close();
    std::remove(file.c_str());
    return Fail(Error, CannotWrite(file));
  }
  return true;
}

// Converts each cell to the ANSI code page, cuts it to 254 bytes, and sizes each string column to
// its longest value, at least 1. Fields are named F1, F2 and so on. Every row is written with all
// columns, left empty where the sheet row was shorter.
bool WriteReportDbf(const TPreparedReport& report, const std::string& file, std::string* Error) {
  const TReportSheet sheet = ReportSheet(report);
  const size_t columns = std::max<size_t>(sheet.Columns, 1);
  std::vector<std::vector<std::string>> rows;
  std::vector<int> widths(columns, 1);
  for (const auto& row : sheet.Rows) {
    std::vector<std::string> out(columns);
    for (size_t c = 0; c < row.Cells.size(); ++c) {
      std::string text = platform::Utf8ToAnsi(row.Cells[c].Text);
      if (text.size() > 254) text.resize(254);  // the widest character field
      widths[c] = std::max(widths[c], static_cast<int>(text.size()));
      out[c] = std::move(text);
    }
    rows.push_back(std::move(out));
  }
  // The library names the file itself: the name without its extension, then ".dbf".
  const std::filesystem::path target(file);
  std::filesystem::path made = target;
  made.replace_extension(".dbf");
  // Language driver 201 (0xC9): Windows ANSI, Cyrillic.
  DBFHandle h = DBFCreateEx(file.c_str(), "LDID/201");
  if (!h) return Fail(Error, CannotWrite(file));
  // The header's date of the last update: the export's day, not the library's default.
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  // tm_year already counts years since 1900, the form the header stores; the month is shifted from
  // 0-based to 1-based.
  DBFSetLastModifiedDate(h, today.tm_year, today.tm_mon + 1, today.tm_mday);
  bool ok = true;
  for (size_t c = 0; c < columns && ok; ++c)
    ok = DBFAddField(h, ("F" + std::to_string(c + 1)).c_str(), FTString, widths[c], 0) == static_cast<int>(c);
  for (size_t r = 0; r < rows.size() && ok; ++r)
    for (size_t c = 0; c < columns && ok; ++c)
      ok = DBFWriteStringAttribute(h, static_cast<int>(r), static_cast<int>(c), rows[r][c].c_str()) != 0;
  // The file is closed before the rename so that the header and records are complete under the
  // library's name first.
  DBFClose(h);
  std::error_code ec;
  // "Totals.DBF" is created as "Totals.dbf" and then renamed back; when the two names match,
  // nothing moves. On any failure the library's file is removed.
  if (ok && made != target) std::filesystem::rename(made, target, ec);
  if (!ok || ec) {
    std::filesystem::remove(made, ec);
    return Fail(Error, CannotWrite(file));
  }
  return true;
}

}  // namespace tp
