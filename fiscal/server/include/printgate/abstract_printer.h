#pragma once
// The receipt printer base: settings record, [Printer] values of
// "Hardware.ini", the lock and the narrow byte port the serial printers use.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace tp {
class TLog;
}

namespace tp::printgate {

struct TPrinterSettings {
  int PrinterType = 0;
  int PrinterModel = 0;
  std::string PortName;
  int PortBaud = 57600;
  int PortDataBits = 3;   // index: 0 = 5 ... 3 = 8
  int PortStopBits = 0;   // index: 0 = 1, 1 = 1.5, 2 = 2
  int PortHandShake = 0;  // 0 automatic, 1 hardware, 2 software, 3 none
  int PortParity = 0;     // index: 0 none, 1 odd, 2 even, 3 mark, 4 space
  int LeftMargin = 0;
  std::string SettingsStr;
};

enum class TFlowControl { None, Hardware, Software };

// What a serial printer needs of its port.
class TBytePort {
 public:
  virtual ~TBytePort() = default;
  // Opens the named port with the record's speed, data bits, stop bits and parity.
  virtual bool Open(const TPrinterSettings& settings) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual std::string LastError() const = 0;
  virtual bool SetFlowControl(TFlowControl flow) = 0;
  virtual bool SetLines(bool dtr, bool rts) = 0;
  // The last SetLines failed only because the device has no modem lines
  // (a pseudo-terminal, an adapter without them).
  virtual bool NoModemLines() const { return false; }
  virtual bool DSR() = 0;
  // Bytes written, -1 when none could be.
  virtual long Write(const std::string& bytes) = 0;
  // Bytes waiting in the input, -1 on failure.
  virtual int InputCount() = 0;
  // What is waiting, at most max bytes, without waiting.
  virtual std::string Read(std::size_t max) = 0;
  virtual void Purge() = 0;
};

// The port of a printer object; tests and the serial layer supply it.
using TBytePortFactory = std::function<std::unique_ptr<TBytePort>()>;

class TAbstractPrinter {
 public:
  using ms = std::chrono::milliseconds;
  using TSleep = std::function<void(ms)>;

  TAbstractPrinter();
  virtual ~TAbstractPrinter() = default;
  TAbstractPrinter(const TAbstractPrinter&) = delete;
  TAbstractPrinter& operator=(const TAbstractPrinter&) = delete;

  virtual int GetPrinterModelId() = 0;
  virtual std::string GetPrinterModelName() = 0;
  virtual bool Connect() = 0;
  virtual bool Disconnect() = 0;
  virtual bool Print(const std::string& data) = 0;
  virtual bool LoadSettings(const TPrinterSettings& settings);
  virtual bool IsReady() = 0;
  // An array of {"line", "bold"}.
  virtual bool PrintNonFiscal(const nlohmann::json& lines) = 0;

  std::string GetLastErrorText();
  int PaperWidth();
  // The fixed waits of the printer (the status polls keep real time).
  void SetSleep(TSleep sleep) { FSleep = std::move(sleep); }
  // The least time a query waits for the printer's answer. A real printer
  // answers within each query's own wait (a status 100 ms, the model 500 ms);
  // a stand-in on a busy machine may need longer.
  void SetAnswerWait(ms wait) { FAnswerWait = wait; }

 protected:
  void UpdatePrintSettingsFromIni();
  void Wait(ms delay) { FSleep(delay); }
  // Waits for the answer to a query, polling every `every`, for `usual` or
  // the answer wait set if longer; true when bytes came.
  bool AwaitAnswer(TBytePort& port, ms usual, ms every) const;

  std::recursive_mutex FLock;
  TPrinterSettings FSettings;
  std::string FPrinterLastError;
  bool FConnected = false;
  TLog* FLog;
  int FLinesAfter = 5;
  int FGPaperWidth = 48;
  int FGLeftMargin = 0;
  bool FFullCut = true;
  bool FFixReceipt = true;
  bool FResetPrinterBeforePrint = true;
  TSleep FSleep;
  ms FAnswerWait{0};
};

// The port set-up shared by the serial printers: close, configure, choose the
// flow control (automatic: DSR on gives hardware), open and wait 100 ms.
// False when the port does not open (the error line is logged).
bool SetUpSerialPort(TBytePort& port, const TPrinterSettings& settings, TFlowControl* chosen, TLog& log,
                     const TAbstractPrinter::TSleep& sleep);
// Flow control restored after a status query.
void RestoreFlowControl(TBytePort& port, TFlowControl flow);
// Waits for input, polling every 10 ms at most `polls` times; true when bytes came.
bool PollInput(TBytePort& port, int polls, std::chrono::milliseconds every);

}  // namespace tp::printgate
