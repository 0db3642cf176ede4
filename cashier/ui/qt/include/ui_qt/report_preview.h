#pragma once
// The report preview: one non-modal window per report with its pages, zoom,
// "Печать" and export to PDF, HTML or ODT.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "report/data_module.h"

class QComboBox;
class QFileDialog;
class QString;
class QLabel;
class QMessageBox;
class QPrintPreviewWidget;
class QScrollArea;
class QPrinter;
class QTextDocument;
class QToolButton;

namespace tp {

class TReportPageView;

class TReportPreviewForm : public QWidget {
  Q_OBJECT
 public:
  TReportPreviewForm(const TPreparedReport& report, std::function<void()> on_printed, QWidget* parent = nullptr);
  ~TReportPreviewForm() override;

  const TPreparedReport& Report() const { return FReport; }
  int PageCount() const;
  // The page shown (1 first).
  int CurrentPage() const;
  void SetCurrentPage(int page);
  // The preview of a report laid out by the preview itself; nullptr for one
  // laid out beforehand (a page's), whose pages are painted one at a time.
  QPrintPreviewWidget* Preview() const { return FPreview; }
  QComboBox* PrinterBox() const { return FPrinters; }
  // "Печать": the PDF to the chosen printer; a failure shows a box.
  bool PrintReport();
  // Export to a file; the format follows its extension (ReportExportFilters;
  // any other extension gets PDF).
  bool ExportTo(const std::string& file);

 private:
  void Paint(QPrinter* printer);
  void ExportClicked();
  void UpdatePageLabel();
  void Zoom(double factor);
  void Fit(bool whole_page);

  TPreparedReport FReport;
  std::function<void()> FOnPrinted;
  QPrintPreviewWidget* FPreview = nullptr;
  QScrollArea* FScroll = nullptr;
  TReportPageView* FPageView = nullptr;
  QComboBox* FPrinters;
  QLabel* FPage;
  std::unique_ptr<QPrinter> FPrinter;
};

// The export's save dialog: Qt's own, with Russian captions, the suggested
// file name and columns wide enough for their text.
void PrepareExportDialog(QFileDialog& dialog, const QString& file_name);

// Shows each report in a preview window of its own; over a modal window the
// preview is its child, so the cashier can use it. A page's report closes
// the preview of the page's report before it, so a page that asks for
// report after report leaves one window.
class TQtReportViewer : public IReportViewer {
 public:
  void ShowReport(const TPreparedReport& report, std::function<void()> on_printed) override;
  // False while a dialog of the page's last preview (export) is open.
  bool CanShowPageReport() const override;
  // The payment window's line while it shows its page; else a non-modal
  // box, which while it is open takes a new text.
  void TellPageReportRefused(const std::string& text) override;
  // The window last opened (nullptr when closed or none).
  TReportPreviewForm* LastForm() const;
  // The open notice of a page's report refused, else nullptr.
  QMessageBox* Notice() const;

 private:
  QPointer<TReportPreviewForm> FLast, FLastOfPage;
  QPointer<QMessageBox> FNotice;
};

// Loads the fonts of "Data/Fonts/" and installs the viewer on the report module.
void InitReportModule();
TQtReportViewer& ReportViewer();

}  // namespace tp
