#pragma once
// The system printer (printer type 0): receipts rendered as rich text by the
// fiscal server and non-fiscal lines go to the print spooler as PDF jobs;
// readiness comes from the spooler's printer state and job count.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "print/print_spooler.h"
#include "printgate/abstract_printer.h"

namespace tp::printgate {

// Status bits of a printer, one per condition.
enum : std::uint32_t {
  kPrinterPaused = 0x1,
  kPrinterError = 0x2,
  kPrinterPendingDeletion = 0x4,
  kPrinterPaperJam = 0x8,
  kPrinterPaperOut = 0x10,
  kPrinterManualFeed = 0x20,
  kPrinterPaperProblem = 0x40,
  kPrinterOffline = 0x80,
  kPrinterIoActive = 0x100,
  kPrinterBusy = 0x200,
  kPrinterPrinting = 0x400,
  kPrinterOutputBinFull = 0x800,
  kPrinterNotAvailable = 0x1000,
  kPrinterWaiting = 0x2000,
  kPrinterProcessing = 0x4000,
  kPrinterInitializing = 0x8000,
  kPrinterWarmingUp = 0x10000,
  kPrinterTonerLow = 0x20000,
  kPrinterNoToner = 0x40000,
  kPrinterPagePunt = 0x80000,
  kPrinterUserIntervention = 0x100000,
  kPrinterOutOfMemory = 0x200000,
  kPrinterDoorOpen = 0x400000,
  kPrinterServerUnknown = 0x800000,
  kPrinterPowerSave = 0x1000000,
};

// The status bits of the spooler's printer state and its state reasons.
std::uint32_t PrinterStatusBits(const TPrinterState& state);
// The readiness text of a status and job count: "Ok", the trimmed texts of
// the set bits, or "Есть документы в очереди [n]". Every warning line is
// appended to warnings.
std::string PrinterStatusText(std::uint32_t status, int jobs, std::vector<std::string>* warnings);
// The rich text of non-fiscal lines ({"line", "bold"}), as the rich edit
// reads it (UTF-8 here; converted to the ANSI code page when printed).
std::string NonFiscalRtf(const nlohmann::json& lines);

// Renders a rich-text document into a PDF file. The plug-in's Qt part
// installs one; without it the document goes to the spooler as it is.
using TRtfRenderer = std::function<bool(const std::string& rtf, const std::string& pdf, std::string* error)>;
void SetRtfRenderer(TRtfRenderer renderer);

// The process's current system printer (the platform's printer object):
// the installed printers, the current one's index (the default printer at
// first), and a change of it; -1 when none is installed.
std::vector<std::string> InstalledPrinters();
int CurrentPrinterIndex();
void SetCurrentPrinterIndex(int index);

class TRarOrovaer : public TAbstractPrinter {
 public:
  TRarOrovaer() = default;

  int GetPrinterModelId() override { return -1; }
  std::string GetPrinterModelName() override { return "winprt"; }
  bool Connect() override;
  bool Disconnect() override { return true; }
  bool Print(const std::string& data) override;
  bool LoadSettings(const TPrinterSettings& settings) override;
  bool IsReady() override;
  bool PrintNonFiscal(const nlohmann::json& lines) override;
};

}  // namespace tp::printgate
