#pragma once
// The emulator's preview form: its three settings from "FREmul.db", the
// document being built and what showing and printing do with it. The window
// itself is behind IReceiptOutput.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/receipt_output.h"
#include "fiscal/abstract_fiscal.h"
#include "foundation/log.h"

namespace tp {

// Print modes ("print_type").
enum TPrintType { ptPreview = 0, ptPrint = 1, ptNone = 2 };

class TPrintPreviewForm {
 public:
  using TNowFunc = std::function<TDateTime()>;

  // Reads the settings from DBFile (which must exist).
  TPrintPreviewForm(std::string DBFile, std::unique_ptr<IReceiptOutput> Output, TNowFunc Now = nullptr);

  // "printer_name", "print_type" (0 to 2, else 0) and "use_simple_amount_style".
  // Raises when the file cannot be opened.
  void LoadSettings();
  // The rich text before every amount: "=" in the simple style, else "\u8801?".
  const std::string& GetAmountPrefix() const { return FAmountPrefix; }
  // The same as the one character it shows.
  char16_t AmountPrefixChar() const { return FAmountPrefix == "=" ? u'=' : u'\u2261'; }

  // Receipts: shown (mode 0), printed at once (1) or dropped (2).
  void Print();
  // Reports: always shown.
  void PrintDefault();
  // The printer to use: the saved one when the system has it, else "" (the default printer).
  std::string SelectPrinter();
  // The document as one text, entries joined with CR LF.
  std::string LoadRTF() const;
  void Hide() { FOutput->HidePreview(); }

  std::vector<std::string>& RTFSrc() { return FRTFSrc; }
  const std::string& PrinterName() const { return FPrinterName; }
  int PrintType() const { return FPrintType; }
  IReceiptOutput& Output() { return *FOutput; }
  const std::string& DBFile() const { return FDBFile; }

 private:
  // Sends the document to the printer with a job title of now; logs it.
  // asked: the cashier pressed "Печать", and hears of a failure.
  void PrintNow(const std::string& printer, const std::string& rtf, bool asked = false);

  TLog& FLog;
  std::string FDBFile;
  std::unique_ptr<IReceiptOutput> FOutput;
  TNowFunc FNow;
  std::string FPrinterName;
  int FPrintType = ptPreview;
  std::string FAmountPrefix = "\\u8801?";
  std::vector<std::string> FRTFSrc;
};

// The settings dialog's values.
struct TSettingsFormData {
  std::vector<std::string> Printers;
  int PrinterIndex = -1;
  int PrintType = 0;  // the radio item
  bool SimpleAmountStyle = false;
};

// What the dialog shows when it opens: the saved printer's index (else
// CurrentPrinterIndex), the saved print mode when it is 0 to 2 (else
// Data.PrintType stays), the amount style. Raises when the file cannot be opened.
void LoadSettingsForm(const std::string& DBFile, const std::vector<std::string>& Printers, int CurrentPrinterIndex,
                      TSettingsFormData& Data);
// Saves the three values, each by its own statement; "" or the failed
// statements' errors, one a line.
std::string SaveSettingsForm(const std::string& DBFile, const std::string& PrinterName, int PrintType,
                             bool SimpleAmountStyle);

// The preview window's size for a document of ContentHeight pixels:
// the height plus 88 and a width of 293; when the screen's work area is
// lower, its height and 22 more in width for the scroll bar.
struct TPreviewSize {
  int Width, Height;
};
TPreviewSize ComputePreviewSize(int ContentHeight, int WorkAreaHeight);

}  // namespace tp
