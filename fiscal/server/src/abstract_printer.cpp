/*
 * Base of the printers: on construction it reads layout options from the Printer section of the
 * hardware ini file, and it keeps the settings and last error under FLock. It also provides serial
 * helpers that choose flow control and open the port, restore flow control, and poll for an
 * answer.
 */
#include "printgate/abstract_printer.h"

#include <algorithm>
#include <thread>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "platform/ini.h"

namespace tp::printgate {

namespace {

// The whole text must parse: "12abc" uses 2 of 5 characters and gives def. Out-of-range text
// throws inside stoi and also gives def.
int IniInt(const platform::IniFile& ini, const char* key, int def) {
  const std::string text = ini.ReadString("Printer", key, std::string());
  if (text.empty()) return def;
  try {
    std::size_t used = 0;
    const int v = std::stoi(text, &used);
    return used == text.size() ? v : def;
  } catch (...) {
    return def;
  }
}

bool IniBool(const platform::IniFile& ini, const char* key, bool def) {
  const std::string text = ini.ReadString("Printer", key, std::string());
  if (text.empty()) return def;
  if (text == "0" || text == "False" || text == "false") return false;
  // "-1" counts as true; any other unlisted text, such as "yes", gives def.
  if (text == "1" || text == "True" || text == "true" || text == "-1") return true;
  return def;
}

}  // namespace

TAbstractPrinter::TAbstractPrinter()
    : FLog(&TLog::GetInstance()), FSleep([](ms d) { std::this_thread::sleep_for(d); }) {
  UpdatePrintSettingsFromIni();
}

bool TAbstractPrinter::LoadSettings(const TPrinterSettings& settings) {
  std::lock_guard lock(FLock);
  FSettings = settings;
  return true;
}

std::string TAbstractPrinter::GetLastErrorText() {
  std::lock_guard lock(FLock);
  return FPrinterLastError;
}

int TAbstractPrinter::PaperWidth() {
  std::lock_guard lock(FLock);
  return FGPaperWidth;
}

void TAbstractPrinter::UpdatePrintSettingsFromIni() {
  try {
    const platform::IniFile ini(GlobalVars().HardwareIni);
    FLinesAfter = IniInt(ini, "LinesAfter", 5);
    FGPaperWidth = IniInt(ini, "PaperWidth", 48);
    FGLeftMargin = IniInt(ini, "LeftSimb", 0);
    FFullCut = IniBool(ini, "FullCut", true);
    FFixReceipt = IniBool(ini, "FixReceipt", true);
    FResetPrinterBeforePrint = IniBool(ini, "ResetPrinterBeforePrint", true);
  } catch (const std::exception& e) {
    // A failure is logged, and keys not yet read keep the values they held before.
    FLog->Add("[TAbstractPrinter.UpdatePrintSettingsFromIni] [" + std::string(e.what()) + "]", lmError);
  }
}

bool SetUpSerialPort(TBytePort& port, const TPrinterSettings& s, TFlowControl* chosen, TLog& log,
                     const TAbstractPrinter::TSleep& sleep) {
  // Closing first makes a later Open apply the new settings.
  port.Close();
  TFlowControl flow = TFlowControl::None;
  switch (s.PortHandShake) {
    case 1: flow = TFlowControl::Hardware; break;
    case 2: flow = TFlowControl::Software; break;
    case 3: flow = TFlowControl::None; break;
    default: {
      if (!port.Open(s)) {
        log.Add("Не удалось открыть порт принтера [" + s.PortName + "]", lmError);
        return false;
      }
      // Unknown handshake values probe the line: the port is opened and a high DSR selects
      // hardware flow. Because the port stays open, the IsOpen branch below skips a second open
      // and its 100 ms pause.
      flow = port.DSR() ? TFlowControl::Hardware : TFlowControl::None;
      break;
    }
  }
  *chosen = flow;
  if (!port.IsOpen()) {
    if (!port.Open(s)) {
      log.Add("Не удалось открыть порт принтера [" + s.PortName + "]", lmError);
      return false;
    }
    sleep(std::chrono::milliseconds(100));
  }
  port.SetFlowControl(flow);
  // Hardware flow control also raises DTR and RTS; RestoreFlowControl repeats this.
  if (flow == TFlowControl::Hardware) port.SetLines(true, true);
  return true;
}

void RestoreFlowControl(TBytePort& port, TFlowControl flow) {
  port.SetFlowControl(flow);
  if (flow == TFlowControl::Hardware) port.SetLines(true, true);
}

bool TAbstractPrinter::AwaitAnswer(TBytePort& port, ms usual, ms every) const {
  // Waits at least FAnswerWait. Example: usual 500 ms, FAnswerWait 2000 ms and every 50 ms give 40
  // polls.
  const ms wait = std::max(usual, FAnswerWait);
  return PollInput(port, static_cast<int>(wait / every), every);
}

bool PollInput(TBytePort& port, int polls, std::chrono::milliseconds every) {
  for (int i = 0; i < polls; ++i) {
    if (port.InputCount() > 0) return true;
    std::this_thread::sleep_for(every);
  }
  // A final check counts input that arrived during the last sleep; with zero polls this check is
  // the only one.
  return port.InputCount() > 0;
}

}  // namespace tp::printgate
