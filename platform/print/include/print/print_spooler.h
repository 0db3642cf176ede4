#pragma once
// The one printing layer of the programs: print jobs go to the system's
// print spooler (CUPS) as files the spooler can print (PDF or plain text).
#include <string>
#include <vector>

namespace tp {

// A printer's state as the spooler reports it.
struct TPrinterState {
  int State = 3;                     // 3 idle, 4 processing, 5 stopped
  std::vector<std::string> Reasons;  // state reasons, "none" left out
  int Jobs = 0;                      // jobs not yet finished
};

// What printing code asks of a spooler; tests put a recording one in.
class IPrintSpooler {
 public:
  virtual ~IPrintSpooler() = default;
  virtual std::vector<std::string> Printers() = 0;
  // "" when the system has none.
  virtual std::string DefaultPrinter() = 0;
  // Queues a file; Printer "" is the default printer. False with Error set
  // when there is no printer or the job was refused.
  virtual bool PrintFile(const std::string& Printer, const std::string& File, const std::string& Title,
                         std::string* Error) = 0;
  // The printer's state; false when the spooler does not know the printer
  // or cannot be asked.
  virtual bool QueryPrinter(const std::string& /*Printer*/, TPrinterState* /*State*/, std::string* Error) {
    if (Error) *Error = "not supported";
    return false;
  }
};

// The print spooler (CUPS).
class TCupsSpooler {
 public:
  static std::vector<std::string> Printers();
  static std::string DefaultPrinter();
  static bool PrintFile(const std::string& Printer, const std::string& File, const std::string& Title,
                        std::string* Error);
  static bool QueryPrinter(const std::string& Printer, TPrinterState* State, std::string* Error);
};

// The spooler in use: CUPS unless a test installed another.
IPrintSpooler& PrintSpooler();
// Installs a spooler (nullptr: CUPS again); the caller keeps ownership.
void SetPrintSpooler(IPrintSpooler* spooler);

// Index of the default printer among Printers(), -1 when none.
int DefaultPrinterIndex(IPrintSpooler& spooler);

}  // namespace tp
