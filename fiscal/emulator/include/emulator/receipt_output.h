#pragma once
// Where the emulator's documents go: a preview window when the host runs a
// window system, files in a headless host, printers through the print spooler.
#include <memory>
#include <string>
#include <vector>

#include "print/print_spooler.h"

namespace tp {

class IReceiptOutput {
 public:
  virtual ~IReceiptOutput() = default;
  // Shows the document (rich text) and waits until the cashier closes it;
  // true when the cashier asked to print it.
  virtual bool ShowPreview(const std::string& Rtf) = 0;
  // Hides the preview window while a new document is being built.
  virtual void HidePreview() {}
  // Sends the document to a printer ("" is the system's default printer);
  // false with Error set when the job was not accepted.
  virtual bool PrintDocument(const std::string& Rtf, const std::string& Printer, const std::string& Title,
                             std::string* Error) = 0;
  // The system's printers and the index of its default one (-1 when none).
  virtual std::vector<std::string> Printers() = 0;
  virtual int DefaultPrinterIndex() = 0;
  // Tells the cashier why a document he asked to print was not printed.
  virtual void ShowPrintFailure(const std::string& Text) { (void)Text; }
};

// The text of that message for a spooler error ("no printer": none installed).
std::string PrintFailureText(const std::string& Error);

// A headless host: each previewed document becomes a file "<stamp>_<n>.rtf"
// in Folder (created when missing) and is not printed; printing sends the
// document as plain text to the spooler.
class TFileReceiptOutput : public IReceiptOutput {
 public:
  explicit TFileReceiptOutput(std::string Folder) : FFolder(std::move(Folder)) {}
  bool ShowPreview(const std::string& Rtf) override;
  bool PrintDocument(const std::string& Rtf, const std::string& Printer, const std::string& Title,
                     std::string* Error) override;
  std::vector<std::string> Printers() override;
  int DefaultPrinterIndex() override;
  // The file the last preview was written to ("" when none or it failed).
  const std::string& LastFile() const { return FLastFile; }

 private:
  std::string FFolder;
  std::string FLastFile;
  int FCount = 0;
};

// True when the host process runs a Qt widget application (a window system).
bool HostHasWindows();

// The preview window and PDF printing through Qt; only in a host with windows.
std::unique_ptr<IReceiptOutput> MakeWindowReceiptOutput();

// The emulator's settings dialog over DBFile, modal; true when it closed
// with its save button. Only in a host with windows.
bool ShowSettingsDialog(const std::string& DBFile, IReceiptOutput& Output);

}  // namespace tp
