/*
 * Shows a prepared report in its own window, with a toolbar for printing, export, paging and zoom.
 * A report that carries ready-laid pages is drawn by TReportPageView inside a scroll area. A
 * report without them goes to a QPrintPreviewWidget, which asks Paint to lay the report out into a
 * QTextDocument on an A4 PDF printer. PageCount, CurrentPage, SetCurrentPage, Zoom and Fit pick
 * the mode by whether FPreview was created, so every toolbar action works either way.
 * TQtReportViewer, reached through the one ReportViewer instance that InitReportModule registers,
 * opens these windows and tracks the latest one and the latest one opened from a page.
 */
#include "ui_qt/report_preview.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardPaths>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "operations/ui_services.h"
#include "platform/paths.h"
#include "print/print_spooler.h"
#include "report/report_pages.h"
#include "report/report_export.h"
#include "ui_qt/payment_browser_form.h"

namespace tp {

namespace {

QString PreviewQ(const std::string& s) { return QString::fromStdString(s); }

// Adds a text-only tool button at the end of the bar; the parent widget owns it, and the object
// name lets it be found by name.
QToolButton* Button(QWidget* parent, QHBoxLayout* bar, const char* text, const char* name) {
  auto* b = new QToolButton(parent);
  b->setText(QString::fromUtf8(text));
  b->setObjectName(name);
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  bar->addWidget(b);
  return b;
}

// The window's title: the display name, or for a page's report named only by
// its template the title its layout gives.
QString PreviewTitle(const TPreparedReport& report) {
  // A display name equal to the template name counts as no name, so such a report falls through to
  // the <title> of its layout.
  if (!report.DisplayName.empty() && report.DisplayName != report.Template) return PreviewQ(report.DisplayName);
  const QString html = PreviewQ(report.Html);
  // Non-greedy, and with the dot matching newlines, so a title split over lines is taken up to the
  // first closing tag. simplified() then folds its whitespace; with no match captured(1) is empty
  // and the fixed caption is used.
  static const QRegularExpression title("<title>(.*?)</title>",
                                        QRegularExpression::CaseInsensitiveOption |
                                            QRegularExpression::DotMatchesEverythingOption);
  const QString text = title.match(html).captured(1).simplified();
  if (!text.isEmpty()) return text;
  return QString::fromUtf8("Предварительный просмотр");
}

// A folder that exists: a missing one would leave the dialog in the
// program's working folder.
QString ExportFolder() {
  // Documents folder first, then home; the root folder only when neither is set or exists.
  for (const QString& dir : {QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath()})
    if (!dir.isEmpty() && QDir(dir).exists()) return dir;
  return QDir::rootPath();
}

}  // namespace

// One page of a report laid out beforehand, on grey, at a zoom: painting
// it costs that page only, however many the report has.
class TReportPageView : public QWidget {
 public:
  // Sized at once so the scroll area knows the page's extent before the first paint.
  TReportPageView(std::shared_ptr<const TReportPages> pages, QWidget* parent)
      : QWidget(parent), FPages(std::move(pages)) {
    setObjectName("PageView");
    Resize();
  }
  int Count() const { return FPages->Count(); }
  int Page() const { return FPage; }
  void SetPage(int page) {
    // Zero-based and clamped: -1 gives 0, a page past the end gives the last one, and a report of
    // no pages stays at 0.
    FPage = std::clamp(page, 0, std::max(0, Count() - 1));
    update();
  }
  double ZoomFactor() const { return FZoom; }
  void SetZoom(double zoom) {
    // Held between 0.2 and 5.0: from 1.0, seven zoom-ins give about 4.77 and the eighth stops at
    // 5.0. Resize follows so the scroll bars match the new size.
    FZoom = std::clamp(zoom, 0.2, 5.0);
    Resize();
    update();
  }
  QSizeF PageSize() const { return FPages->PageSize(); }
  // Grey margin in pixels around the page; both Resize and TReportPageView's caller Fit subtract
  // or add it on each side.
  static constexpr int kGap = 12;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Grey over the whole widget, then a white sheet of the zoomed page size at the gap. The
    // painter is then moved and scaled so PaintPage draws in unzoomed page units.
    p.fillRect(rect(), QColor(0x80, 0x80, 0x80));
    const QSizeF page = FPages->PageSize() * FZoom;
    p.fillRect(QRectF(QPointF(kGap, kGap), page), Qt::white);
    p.translate(kGap, kGap);
    p.scale(FZoom, FZoom);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    FPages->PaintPage(p, FPage);
  }

 private:
  void Resize() {
    const QSizeF page = FPages->PageSize() * FZoom;
    // Zoomed page size truncated to whole pixels plus a gap on each side: a 600×800 page at zoom
    // 1.5 gives 924×1224.
    resize(static_cast<int>(page.width()) + 2 * kGap, static_cast<int>(page.height()) + 2 * kGap);
  }
  std::shared_ptr<const TReportPages> FPages;
  int FPage = 0;
  double FZoom = 1.0;
};

TReportPreviewForm::TReportPreviewForm(const TPreparedReport& report, std::function<void()> on_printed,
                                       QWidget* parent)
    : QWidget(parent, Qt::Window), FReport(report), FOnPrinted(std::move(on_printed)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(PreviewTitle(report));
  resize(900, 760);
  // High-resolution PDF printer with no margins; only the QPrintPreviewWidget mode draws on it,
  // while PrintReport goes through the spooler.
  FPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
  FPrinter->setOutputFormat(QPrinter::PdfFormat);
  FPrinter->setPageSize(QPageSize(QPageSize::A4));
  FPrinter->setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  layout->addLayout(bar);
  // With laid-out pages only the scroll area and page view exist, otherwise only FPreview; exactly
  // one of FPageView and FPreview is non-null.
  if (report.Pages) {
    FScroll = new QScrollArea(this);
    FScroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    FScroll->setBackgroundRole(QPalette::Dark);
    FPageView = new TReportPageView(report.Pages, FScroll);
    FScroll->setWidget(FPageView);
    layout->addWidget(FScroll, 1);
  } else {
    FPreview = new QPrintPreviewWidget(FPrinter.get(), this);
    layout->addWidget(FPreview, 1);
  }
  QToolButton* print = Button(this, bar, "Печать", "btPrint");
  FPrinters = new QComboBox(this);
  FPrinters->setObjectName("cbPrinter");
  FPrinters->setMinimumWidth(160);
  IPrintSpooler& spooler = PrintSpooler();
  // The combo lists the spooler's printers in its own order, and DefaultPrinterIndex picks the
  // starting one.
  for (const std::string& p : spooler.Printers()) FPrinters->addItem(PreviewQ(p));
  FPrinters->setCurrentIndex(DefaultPrinterIndex(spooler));
  bar->addWidget(FPrinters);
  QToolButton* save = Button(this, bar, "Экспорт", "btExport");
  bar->addSpacing(12);
  QToolButton* first = Button(this, bar, "<<", "btFirst");
  QToolButton* prev = Button(this, bar, "<", "btPrior");
  FPage = new QLabel(this);
  bar->addWidget(FPage);
  QToolButton* next = Button(this, bar, ">", "btNext");
  QToolButton* last = Button(this, bar, ">>", "btLast");
  bar->addSpacing(12);
  QToolButton* zoom_out = Button(this, bar, "−", "btZoomOut");
  QToolButton* zoom_in = Button(this, bar, "+", "btZoomIn");
  QToolButton* fit = Button(this, bar, "По ширине", "btFitWidth");
  QToolButton* whole = Button(this, bar, "Страница", "btFitPage");
  bar->addStretch();
  QToolButton* close_button = Button(this, bar, "Закрыть", "btClose");

  if (FPreview) {
    // paintRequested fires on each updatePreview and calls Paint. previewChanged keeps the page
    // label current as the widget's own page moves.
    connect(FPreview, &QPrintPreviewWidget::paintRequested, this, [this](QPrinter* p) { Paint(p); });
    connect(FPreview, &QPrintPreviewWidget::previewChanged, this, [this] { UpdatePageLabel(); });
  }
  connect(print, &QToolButton::clicked, this, [this] { PrintReport(); });
  connect(save, &QToolButton::clicked, this, [this] { ExportClicked(); });
  connect(first, &QToolButton::clicked, this, [this] { SetCurrentPage(1); });
  connect(prev, &QToolButton::clicked, this, [this] { SetCurrentPage(CurrentPage() - 1); });
  connect(next, &QToolButton::clicked, this, [this] { SetCurrentPage(CurrentPage() + 1); });
  connect(last, &QToolButton::clicked, this, [this] { SetCurrentPage(PageCount()); });
  connect(zoom_in, &QToolButton::clicked, this, [this] { Zoom(1.25); });
  connect(zoom_out, &QToolButton::clicked, this, [this] { Zoom(1 / 1.25); });
  connect(fit, &QToolButton::clicked, this, [this] { Fit(false); });
  connect(whole, &QToolButton::clicked, this, [this] { Fit(true); });
  connect(close_button, &QToolButton::clicked, this, &QWidget::close);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Window context, so Escape closes the preview whichever child widget has the focus.
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
  if (FPreview) {
    // Fitted before the first updatePreview, so the first render is already at the window's width.
    FPreview->fitToWidth();
    FPreview->updatePreview();
  } else {
    // Fitted once the window has its size.
    QTimer::singleShot(0, this, [this] { Fit(false); });
    // The page view already knows its count, so the label can be filled at once.
    UpdatePageLabel();
  }
}

TReportPreviewForm::~TReportPreviewForm() = default;

void TReportPreviewForm::Paint(QPrinter* printer) {
  QTextDocument doc;
  // Laid out afresh on every request; nothing is kept between repaints.
  LayOutReport(doc, FReport);
  doc.print(printer);
}

// One-based in both modes: the page view counts from zero, so CurrentPage adds 1 and
// SetCurrentPage subtracts it.
int TReportPreviewForm::PageCount() const { return FPreview ? FPreview->pageCount() : FPageView->Count(); }

int TReportPreviewForm::CurrentPage() const { return FPreview ? FPreview->currentPage() : FPageView->Page() + 1; }

void TReportPreviewForm::SetCurrentPage(int page) {
  if (FPreview) {
    FPreview->setCurrentPage(page);
  } else {
    FPageView->SetPage(page - 1);
    // A newly shown page starts at its top, not at the old page's scroll position.
    FScroll->verticalScrollBar()->setValue(0);
  }
  UpdatePageLabel();
}

void TReportPreviewForm::Zoom(double factor) {
  if (FPreview) {
    // The preview widget zooms by its own step, so here only whether factor is above 1 matters.
    factor > 1 ? FPreview->zoomIn() : FPreview->zoomOut();
  } else {
    FPageView->SetZoom(FPageView->ZoomFactor() * factor);
  }
}

void TReportPreviewForm::Fit(bool whole_page) {
  if (FPreview) {
    whole_page ? FPreview->fitInView() : FPreview->fitToWidth();
    return;
  }
  // Viewport less the gaps: an 800×600 viewport leaves 776×576. A 595×842 page then fits width at
  // 776/595 ≈ 1.30, and the whole page at min(1.30, 576/842 ≈ 0.68) = 0.68.
  const QSize room = FScroll->viewport()->size() - QSize(2 * TReportPageView::kGap, 2 * TReportPageView::kGap);
  const QSizeF page = FPageView->PageSize();
  // An empty page, or a viewport no larger than the gaps, leaves the zoom as it is.
  if (page.isEmpty() || room.isEmpty()) return;
  double zoom = room.width() / page.width();
  if (whole_page) zoom = std::min(zoom, room.height() / page.height());
  FPageView->SetZoom(zoom);
}

void TReportPreviewForm::UpdatePageLabel() {
  FPage->setText(QString::fromUtf8("Стр. %1 из %2").arg(CurrentPage()).arg(PageCount()));
}

bool TReportPreviewForm::PrintReport() {
  std::string error;
  // An empty name when the combo has no printers (current index -1).
  const std::string printer = FPrinters->currentIndex() >= 0 ? FPrinters->currentText().toStdString() : std::string();
  // Qualified with tp:: to reach the free function and not this member of the same name.
  if (!tp::PrintReport(FReport, PrintSpooler(), printer, &error)) {
    TLog::GetInstance().Add("[TReportPreviewForm.PrintReport] [" + FReport.DisplayName + "] [" + error + "]", lmError);
    if (IUIServices* ui = UIServices())
      ui->Notify(error == "no printer" ? std::string("Принтер не найден.\r\nУстановите принтер в системе и повторите печать.")
                                       : "Отчет не напечатан\r\n" + error,
                 "Печать", kMbIconError);
    return false;
  }
  // Runs only after a successful print, never on failure.
  if (FOnPrinted) FOnPrinted();
  return true;
}

bool TReportPreviewForm::ExportTo(const std::string& file) {
  std::string error;
  const bool ok = ExportReport(FReport, file, &error);
  if (!ok) {
    TLog::GetInstance().Add("[TReportPreviewForm.Export] [" + error + "]", lmError);
    if (IUIServices* ui = UIServices()) ui->Notify("Не удалось сохранить отчет\r\n" + file, "Экспорт", kMbIconError);
  }
  return ok;
}

void TReportPreviewForm::ExportClicked() {
  // Starts in ExportFolder with the known export formats as filters, and proposes a PDF name built
  // from the display name.
  QFileDialog dialog(this, QString::fromUtf8("Экспорт отчета"), ExportFolder(), PreviewQ(ReportExportFilterText()));
  PrepareExportDialog(dialog, PreviewQ(ExportFileName(FReport.DisplayName, "pdf")));
  // A cancelled dialog, or one with no file chosen, exports nothing.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  std::string name = dialog.selectedFiles().first().toStdString();
  const QString selected = dialog.selectedNameFilter();
  // A name without a known extension takes the chosen filter's.
  if (!ReportFormatOf(name))
    for (const auto& f : ReportExportFilters())
      if (selected.endsWith(QString::fromUtf8("(*.") + f.Extension + ")")) name += std::string(".") + f.Extension;
  ExportTo(name);
}

void PrepareExportDialog(QFileDialog& dialog, const QString& file_name) {
  dialog.setObjectName("ExportDialog");
  // Qt's own dialog, so that its captions are the Russian ones below.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setLabelText(QFileDialog::LookIn, QString::fromUtf8("Папка:"));
  dialog.setLabelText(QFileDialog::FileName, QString::fromUtf8("Имя файла:"));
  dialog.setLabelText(QFileDialog::FileType, QString::fromUtf8("Тип файла:"));
  dialog.setLabelText(QFileDialog::Accept, QString::fromUtf8("Сохранить"));
  dialog.setLabelText(QFileDialog::Reject, QString::fromUtf8("Отмена"));
  dialog.selectFile(file_name);
  dialog.resize(860, 520);
  // Every column, the dates too, wide enough for its text.
  if (auto* view = dialog.findChild<QTreeView*>("treeView")) {
    // findChild finds this detail view only in Qt's own dialog, which DontUseNativeDialog above
    // ensures. Every column first fits its contents, then column 0 stretches to take the rest.
    view->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  }
}

void TQtReportViewer::ShowReport(const TPreparedReport& report, std::function<void()> on_printed) {
  // Over a modal window (the payment window) the preview is its child.
  if (report.FromPage && FLastOfPage) {
    // Deleted later: this call may come while that window's own code runs.
    FLastOfPage->hide();
    FLastOfPage->deleteLater();
  }
  // The active modal window, or null when there is none, which makes the preview a top-level
  // window.
  QWidget* parent = QApplication::activeModalWidget();
  auto* form = new TReportPreviewForm(report, std::move(on_printed), parent);
  FLast = form;
  // FLast tracks every preview, FLastOfPage only those whose report came from a page.
  if (report.FromPage) FLastOfPage = form;
  form->show();
  form->raise();
  form->activateWindow();
}

bool TQtReportViewer::CanShowPageReport() const {
  // Refused only while the page's last preview is the active modal window or one of its ancestors,
  // found by walking up from the active modal widget. With no such preview, or no modal window,
  // the answer is yes.
  if (!FLastOfPage) return true;
  for (QWidget* w = QApplication::activeModalWidget(); w; w = w->parentWidget())
    if (w == FLastOfPage.data()) return false;
  return true;
}

TReportPreviewForm* TQtReportViewer::LastForm() const { return FLast.data(); }

void TQtReportViewer::TellPageReportRefused(const std::string& text) {
  // While the payment window shows its page, in its line: no window of its
  // own, so a page asking again and again brings none up.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* form = qobject_cast<TPaymentBrowserForm*>(w); form && form->isVisible() && form->PageNotice()) {
      form->TellCashier(text);
      return;
    }
  // Qt line breaks are "\n", so the "\r\n" pairs in the text are turned into them.
  const QString message = PreviewQ(text).replace("\r\n", "\n");
  // A notice closed but not yet deleted is gone for the cashier.
  if (FNotice && FNotice->isVisible()) {
    // An open notice takes the new text instead of a second box stacking up.
    FNotice->setText(message);
    return;
  }
  // Not modal: it is told from a page's call or a worker's end, and neither
  // waits for the cashier.
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8("Отчет"), message, QMessageBox::Ok,
                              QApplication::activeModalWidget());
  // It deletes itself when closed; until then FNotice still points at it, which is why the
  // visibility check above is needed.
  box->setObjectName("PageReportNotice");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  FNotice = box;
  box->show();
}

QMessageBox* TQtReportViewer::Notice() const { return FNotice.data(); }

TQtReportViewer& ReportViewer() {
  // Made on first call and kept for the program's life; InitReportModule hands its address to
  // DModule.
  static TQtReportViewer viewer;
  return viewer;
}

void InitReportModule() {
  // The fonts folder sits beside the program's folder, one level up under Data/Fonts, expanded to
  // a full path.
  const std::string fonts = platform::ExpandPath(GlobalVars().AppPath + "../Data/Fonts/");
  const int n = LoadReportFonts(fonts);
  TLog::GetInstance().Add("Загружено шрифтов отчетов: " + std::to_string(n), lmInfo);
  // The viewer is registered only after the fonts are loaded and their folder recorded.
  DModule().LayoutFonts = fonts;
  DModule().SetViewer(&ReportViewer());
}

}  // namespace tp
