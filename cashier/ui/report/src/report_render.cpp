/*
 * Turns report data into HTML through mustache templates, lays that HTML out in a QTextDocument,
 * and writes the result as PDF, HTML or ODT, or prints it. ExpandTemplate builds one context from
 * the variables, the datasets and the formatting helpers, and renders the template. LayOut loads
 * the HTML and picks a wrap mode, and LayOutPages then records each A4 page as a QPicture at
 * kPagesDpi. WriteReportPdf draws those recorded pages when the report has them, and otherwise
 * prints a fresh layout; PrintReport hands such a PDF to the spooler.
 */
#include "report/report_render.h"
#include "report/report_pages.h"

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QScreen>
#include <QTemporaryFile>
#include <QTextDocument>
#include <QTextDocumentWriter>
#include <QTextFrame>
#include <QTextOption>

#include <kainjow/mustache.hpp>

#include <cstdio>
#include <memory>

#include "foundation/str_utils.h"
#include "platform/paths.h"
#include "print/print_spooler.h"
#include "report/num2text.h"

namespace tp {

namespace mst = kainjow::mustache;

namespace {

// Booleans stay booleans so a template section can test them; every other value becomes its text.
mst::data ValueData(const TReportValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return mst::data(*b);
  return mst::data(ReportValueText(v));
}

// Cells are read by column position, so each row needs a cell for every column.
mst::data RowData(const TReportDataset& ds, const std::vector<TReportValue>& row) {
  mst::data obj{mst::data::type::object};
  for (size_t c = 0; c < ds.Columns.size(); ++c) obj.set(ds.Columns[c].Name, ValueData(row[c]));
  return obj;
}

// A null `rows` totals the whole dataset; otherwise only the listed row indexes count. Columns for
// which ColumnTotal gives nothing are left out.
mst::data TotalsData(const TReportDataset& ds, const std::vector<size_t>* rows) {
  mst::data obj{mst::data::type::object};
  for (size_t c = 0; c < ds.Columns.size(); ++c)
    if (auto t = ColumnTotal(ds, static_cast<int>(c), rows)) obj.set(ds.Columns[c].Name, ReportValueText(*t));
  return obj;
}

mst::data DatasetData(const TReportDataset& ds) {
  mst::data obj{mst::data::type::object};
  mst::data rows{mst::data::type::list};
  for (const auto& r : ds.Rows) rows.push_back(RowData(ds, r));
  obj.set("rows", rows);
  obj.set("totals", TotalsData(ds, nullptr));
  obj.set("count", std::to_string(ds.Rows.size()));
  obj.set("empty", mst::data(ds.Rows.empty()));
  obj.set("any", mst::data(!ds.Rows.empty()));
  // Groups exist only when a group_name column does. They are runs of consecutive equal names, so
  // unsorted rows A, A, B, A give three groups: A with 2 rows, B with 1 and A again with 1.
  const int g = ds.ColumnIndex("group_name");
  if (g >= 0) {
    mst::data groups{mst::data::type::list};
    size_t i = 0;
    while (i < ds.Rows.size()) {
      const std::string name = ReportValueText(ds.Rows[i][static_cast<size_t>(g)]);
      std::vector<size_t> members;
      mst::data grows{mst::data::type::list};
      while (i < ds.Rows.size() && ReportValueText(ds.Rows[i][static_cast<size_t>(g)]) == name) {
        members.push_back(i);
        grows.push_back(RowData(ds, ds.Rows[i]));
        ++i;
      }
      mst::data group{mst::data::type::object};
      group.set("group_name", name);
      group.set("rows", grows);
      group.set("totals", TotalsData(ds, &members));
      group.set("count", std::to_string(members.size()));
      groups.push_back(group);
    }
    obj.set("groups", groups);
  }
  return obj;
}

std::string Trimmed(const std::string& s) { return TrimText(s); }

// A count of 1/scale as a decimal text with `decimals` places.
std::string Scaled(const std::string& text, std::int64_t scale, int decimals, bool trim_zeros) {
  // For example, kop with "12345" gives raw 12345, whole 123 and frac 45, so "123.45"; milli with
  // "1500" gives "1.500", which trims to "1.5", and "2000" trims to "2".
  bool ok = false;
  // An empty cell or total counts as zero.
  const std::string t = Trimmed(text);
  const Money m = t.empty() ? Money() : Money::Parse(t, &ok);
  // An empty text is zero, so kop shows "0.00" and milli shows "0".
  if (t.empty()) ok = true;
  // Text that does not parse as money is passed on unchanged.
  if (!ok) return text;
  // The count is whole; Money holds four decimals, so divide exactly.
  std::int64_t raw = m.Raw() / Money::kScale;
  const bool neg = raw < 0;
  // The magnitude is taken as unsigned, so even the most negative value negates without overflow;
  // "-5" at scale 100 gives "-0.05".
  std::uint64_t a = neg ? 0 - static_cast<std::uint64_t>(raw) : static_cast<std::uint64_t>(raw);
  const auto whole = a / static_cast<std::uint64_t>(scale), frac = a % static_cast<std::uint64_t>(scale);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%llu.%0*llu", neg ? "-" : "", static_cast<unsigned long long>(whole), decimals,
                static_cast<unsigned long long>(frac));
  std::string s = buf;
  if (trim_zeros) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// A report date is tried first, then an SQL date-time; only the date part is shown, and anything
// else is passed on as it was.
std::string DateOnly(const std::string& text) {
  const std::string t = Trimmed(text);
  if (auto d = ParseReportDate(t)) return FormatReportDate(*d, false);
  if (auto d = ParseSQLDateTime(t)) return FormatReportDate(*d, false);
  return text;
}

// Each helper is a template section, such as {{#money}}...{{/money}}. It renders its inner text
// first and then reformats it. money turns an empty text into "0.00", and Curr2Text writes the
// amount in words.
void AddHelpers(mst::data& ctx) {
  ctx.set("kop", mst::lambda2{[](const std::string& text, const mst::renderer& render) {
            return Scaled(render(text), 100, 2, false);
          }});
  ctx.set("money", mst::lambda2{[](const std::string& text, const mst::renderer& render) {
            const std::string inner = render(text);
            if (Trimmed(inner).empty()) return std::string("0.00");
            bool ok = false;
            const Money m = Money::Parse(Trimmed(inner), &ok);
            return ok ? m.ToString(2) : inner;
          }});
  ctx.set("milli", mst::lambda2{[](const std::string& text, const mst::renderer& render) {
            return Scaled(render(text), 1000, 3, true);
          }});
  ctx.set("date", mst::lambda2{[](const std::string& text, const mst::renderer& render) {
            return DateOnly(render(text));
          }});
  ctx.set("Curr2Text", mst::lambda2{[](const std::string& text, const mst::renderer& render) {
            const std::string inner = render(text);
            bool ok = false;
            const Money m = Money::Parse(Trimmed(inner), &ok);
            return ok ? CurrencyToWords(m) : inner;
          }});
}

// The report's text in the document; false when `keep_going` said stop.
// `dpi` 0: the screen's (main thread only).
bool LayOut(QTextDocument& doc, const TPreparedReport& report, const std::function<bool()>& keep_going = {},
            qreal dpi = 0) {
  doc.setDefaultFont(QFont(QStringLiteral("DejaVu Sans"), 9));
  doc.setMetaInformation(QTextDocument::DocumentTitle, QString::fromStdString(report.DisplayName));
  doc.setHtml(QString::fromStdString(report.Html));
  if (keep_going && !keep_going()) return false;
  // Lines break between words only, so a narrow column grows rather than split
  // a date or a word; only when that runs past the text width of an A4 page
  // (2 cm margins, as printing puts them) may words break anywhere again.
  QTextOption wrap = doc.defaultTextOption();
  wrap.setWrapMode(QTextOption::WordWrap);
  doc.setDefaultTextOption(wrap);
  // With dpi 0 the primary screen decides; when there is no screen, 96 is used.
  if (dpi <= 0) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    dpi = screen ? screen->logicalDotsPerInchX() : 96.0;
  }
  // At 96 dpi this is 170 mm / 25.4 * 96, about 642.5 pixels.
  const qreal text_width = (210.0 - 2 * 20.0) / 25.4 * dpi;
  // The width test runs on a clone, so the test width is never left on `doc`.
  std::unique_ptr<QTextDocument> probe(doc.clone());
  probe->setTextWidth(text_width);
  // The half pixel absorbs rounding, so a layout that fits exactly still breaks between words
  // only.
  if (probe->idealWidth() > text_width + 0.5) {
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc.setDefaultTextOption(wrap);
  }
  // Asked again because the probe's layout can take long on a large report.
  return !keep_going || keep_going();
}

// The layout's resolution and what printing puts around the text: 2 cm.
constexpr qreal kPagesDpi = 96.0;
// 2 cm at 96 dpi is 75.59 pixels, truncated to 75.
constexpr qreal kPageMargin = int(2 / 2.54 * kPagesDpi);

}  // namespace

// Laid out at the screen's resolution and never stopped.
void LayOutReport(QTextDocument& doc, const TPreparedReport& report) { LayOut(doc, report); }

TReportPages::TReportPages(QSizeF page, std::vector<QPicture> pages) : FPage(page), FPages(std::move(pages)) {}

TReportPages::~TReportPages() = default;

// An index outside the pages draws nothing.
void TReportPages::PaintPage(QPainter& painter, int index) const {
  if (index < 0 || index >= Count()) return;
  painter.drawPicture(0, 0, FPages[static_cast<size_t>(index)]);
}

std::unique_ptr<TReportPages> LayOutPages(const TPreparedReport& report, const std::function<bool()>& keep_going) {
  QTextDocument doc;
  // The pages' own resolution: no screen is asked off the main thread.
  if (!LayOut(doc, report, keep_going, kPagesDpi)) return nullptr;
  QTextFrameFormat frame = doc.rootFrame()->frameFormat();
  frame.setMargin(kPageMargin);
  doc.rootFrame()->setFrameFormat(frame);
  // A4 at 96 dpi, about 794 by 1123 pixels. The PDF writer below uses the same resolution, so the
  // recorded pages fill its sheets.
  const QSizeF page = QPageSize(QPageSize::A4).sizePixels(static_cast<int>(kPagesDpi)).toSizeF();
  // Setting a page size makes the document paginate, which pageCount needs.
  doc.setPageSize(page);
  const int count = doc.pageCount();
  if (keep_going && !keep_going()) return nullptr;
  // Recorded here: the text's layout keeps this thread's fonts, which end
  // with it; a recording names its fonts only.
  std::vector<QPicture> pages(static_cast<size_t>(count));
  const QFont font = doc.defaultFont();
  for (int i = 0; i < count; ++i) {
    QPicture& picture = pages[static_cast<size_t>(i)];
    picture.setBoundingRect(QRect(QPoint(0, 0), page.toSize()));
    QPainter painter(&picture);
    // Page i is the band of the document starting i page heights down. The translate lifts it to
    // the picture's top, so for i = 1 the band from about 1123 to 2246 pixels is drawn at 0.
    const QRectF view(0, i * page.height(), page.width(), page.height());
    painter.save();
    painter.translate(0, -view.top());
    painter.setClipRect(view);
    // The context's clip limits drawing to the blocks inside this page's band.
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.clip = view;
    ctx.palette.setColor(QPalette::Text, Qt::black);
    doc.documentLayout()->draw(&painter, ctx);
    // Restored first, so the translate and the clip do not move or hide the page number.
    painter.restore();
    // The page's number at the right below its text.
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QFontMetricsF metrics(font, painter.device());
    const QString number = QString::number(i + 1);
    // Right-aligned at the right margin. Its baseline is one ascent plus 5 points (about 6.7
    // pixels) below the top of the bottom margin.
    painter.drawText(QPointF(page.width() - kPageMargin - metrics.horizontalAdvance(number),
                             page.height() - kPageMargin + metrics.ascent() + 5 * kPagesDpi / 72.0),
                     number);
    painter.end();
    // A stop midway discards every page recorded so far.
    if (keep_going && !keep_going()) return nullptr;
  }
  return std::make_unique<TReportPages>(page, std::move(pages));
}

// Unbounded: without bounds the custom escape is not installed, so long runs are not broken
// either.
bool ExpandTemplate(const std::string& tmpl, const TReportData& data, std::string& html, std::string* Error) {
  TExpandBound none;
  return ExpandTemplate(tmpl, data, html, Error, none);
}

namespace {
// Thrown from the escape to unwind out of rendering.
struct TExpandEnded {};

// A run of more characters than this without a blank is wider than any
// line: it gets a place to break (U+200B, zero-width space) after each such
// stretch. The engine's line breaking looks ahead to the end of the run for
// every line of it: a word of a megabyte took minutes, broken it takes a
// second.
constexpr std::size_t kRunChars = 100;

// Characters are counted by skipping UTF-8 continuation bytes, so each multibyte character counts
// once. A 250-character run gets breaks after its 100th and 200th characters. Strings of at most
// 100 bytes are returned as they are.
std::string Breakable(const std::string& s) {
  if (s.size() <= kRunChars) return s;
  std::string out;
  out.reserve(s.size() + s.size() / kRunChars * 3);
  std::size_t run = 0;
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      run = 0;
    } else if ((c & 0xC0) != 0x80) {
      if (run == kRunChars) {
        // Inserted before a character's lead byte, so a multibyte sequence is never split.
        out += "\xE2\x80\x8B";
        run = 0;
      }
      ++run;
    }
    out += ch;
  }
  return out;
}
}  // namespace

bool ExpandTemplate(const std::string& tmpl, const TReportData& data, std::string& html, std::string* Error,
                    TExpandBound& bound) {
  mst::data ctx{mst::data::type::object};
  // Datasets are set after the variables and the helpers after both, so a later name replaces an
  // earlier one that is equal.
  for (const auto& [name, value] : data.Variables) ctx.set(name, ValueData(value));
  for (const auto& ds : data.Datasets) ctx.set(ds.Name, DatasetData(ds));
  AddHelpers(ctx);
  mst::mustache m(tmpl);
  // Parse errors are reported before anything is rendered.
  if (!m.is_valid()) {
    if (Error) *Error = m.error_message();
    return false;
  }
  // Every value passes the escape; counted there, as the output of a line
  // is only handed on at its end.
  std::size_t spent = 0;
  if (bound.ValueBytes > 0 || bound.KeepGoing) {
    m.set_custom_escape([&bound, &spent](const std::string& s) {
      spent += s.size();
      // The limit counts bytes before escaping and breaking.
      if (bound.ValueBytes > 0 && spent > bound.ValueBytes) {
        bound.Over = true;
        throw TExpandEnded{};
      }
      if (bound.KeepGoing && !bound.KeepGoing()) {
        bound.Stopped = true;
        throw TExpandEnded{};
      }
      return mst::html_escape<std::string>(Breakable(s));
    });
  }
  try {
    html = m.render(ctx);
  } catch (const TExpandEnded&) {
    html.clear();
    return false;
  }
  // Errors found while rendering are reported the same way.
  if (!m.is_valid()) {
    if (Error) *Error = m.error_message();
    return false;
  }
  return true;
}

std::string TemplateFile(const std::string& folder, const std::string& name) {
  return platform::IncludeTrailingSlash(folder) + name + ".html";
}

// Rejects empty names, slashes, backslashes and NUL, and ".." anywhere in the name, "a..b"
// included.
bool IsPlainReportName(const std::string& name) {
  if (name.empty()) return false;
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

std::string ExportFileName(const std::string& display_name, const std::string& extension) {
  return MakeValidFileName(display_name) + "." + extension;
}

// Returns how many fonts were added; a missing or empty folder gives 0.
int LoadReportFonts(const std::string& folder) {
  QDir dir(QString::fromStdString(folder));
  int n = 0;
  for (const QString& f : dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files))
    if (QFontDatabase::addApplicationFont(dir.filePath(f)) >= 0) ++n;
  return n;
}

bool WriteReportPdf(const TPreparedReport& report, const std::string& file, std::string* Error) {
  if (report.Pages) {
    // Laid out already: its pages as the preview shows them.
    QPdfWriter writer(QString::fromStdString(file));
    // No margins here, because the recorded pages already carry their 2 cm and their numbers.
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    writer.setTitle(QString::fromStdString(report.DisplayName));
    writer.setCreator(QStringLiteral("Tillpost"));
    writer.setResolution(static_cast<int>(kPagesDpi));
    QPainter painter;
    if (painter.begin(&writer)) {
      for (int i = 0; i < report.Pages->Count(); ++i) {
        if (i > 0) writer.newPage();
        report.Pages->PaintPage(painter, i);
      }
      painter.end();
    }
  } else {
    // The document's own layout puts 2 cm around the text and the page numbers.
    QPdfWriter writer(QString::fromStdString(file));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    writer.setTitle(QString::fromStdString(report.DisplayName));
    writer.setCreator(QStringLiteral("Tillpost"));
    writer.setResolution(300);
    QTextDocument doc;
    LayOut(doc, report);
    doc.print(&writer);
  }
  // Success is judged by the file: one that is missing or empty counts as not written.
  if (QFile(QString::fromStdString(file)).size() <= 0) {
    if (Error) *Error = "the file " + file + " could not be written";
    return false;
  }
  return true;
}

bool WriteReportHtml(const TPreparedReport& report, const std::string& file, std::string* Error) {
  QFile f(QString::fromStdString(file));
  // A short write counts as a failure.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      f.write(report.Html.data(), static_cast<qint64>(report.Html.size())) != static_cast<qint64>(report.Html.size())) {
    if (Error) *Error = "the file " + file + " could not be written";
    return false;
  }
  return true;
}

bool WriteReportOdt(const TPreparedReport& report, const std::string& file, std::string* Error) {
  QTextDocument doc;
  LayOut(doc, report);
  // The file is opened here: a writer left to open it itself keeps its
  // stream when the open fails.
  QFile f(QString::fromStdString(file));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    if (Error) *Error = "the file " + file + " could not be written";
    return false;
  }
  QTextDocumentWriter writer(&f, "odf");
  // The flush is checked as well, so bytes that never reach the file are reported.
  if (!writer.write(&doc) || !f.flush()) {
    if (Error) *Error = "the file " + file + " could not be written";
    return false;
  }
  return true;
}

bool PrintReport(const TPreparedReport& report, IPrintSpooler& spooler, const std::string& printer,
                 std::string* Error) {
  // Opened and closed only so that the name exists. The temporary file is removed when `tmp` goes
  // out of scope, after PrintFile returns, so the spooler must be done with the file by then.
  QTemporaryFile tmp(QDir::tempPath() + QStringLiteral("/tillpost-report-XXXXXX.pdf"));
  if (!tmp.open()) {
    if (Error) *Error = "the document could not be written";
    return false;
  }
  tmp.close();
  if (!WriteReportPdf(report, tmp.fileName().toStdString(), Error)) return false;
  return spooler.PrintFile(printer, tmp.fileName().toStdString(), report.DisplayName, Error);
}

}  // namespace tp
