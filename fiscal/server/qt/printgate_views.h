#pragma once
// The Qt windows of the fiscal server plug-in over their controllers, and
// the rich-text to PDF rendering of the system printer.
#include <memory>
#include <string>

class QDialog;

namespace tp::printgate {

class TReceiptProcessor;
class TSettingsForm;
class TFindPrinterForm;

// Builds the windows (not shown) over the controllers, which they do not own.
std::unique_ptr<QDialog> MakeSettingsView(TSettingsForm& Form);
std::unique_ptr<QDialog> MakeFindPrinterView(TFindPrinterForm& Form);
// Runs the settings dialog modally when the host has a widget application;
// false otherwise.
bool ShowSettingsView(TReceiptProcessor* Processor);

// Lays out the document's paragraphs (bold, size) in a fixed-pitch font and
// writes them as a PDF file. Needs a running Qt GUI application.
bool RenderRtfToPdf(const std::string& Rtf, const std::string& PdfFile, std::string* Error);

}  // namespace tp::printgate
