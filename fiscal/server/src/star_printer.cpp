/*
 * Drives a printer over a byte port with fixed escape sequences. Connect configures and opens the
 * port and sends three setup commands. IsReady sends a status request and turns the flag bits of
 * the reply into messages kept in FPrinterLastError. Print wraps a payload in setup and feed
 * commands. Every public call except PrintNonFiscal holds FLock, so status queries and print jobs
 * on one port never interleave; PrintNonFiscal builds its payload first and then takes the lock
 * through Print.
 */
#include "printgate/star_printer.h"

#include <chrono>
#include <cstdio>
#include <set>

#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "printgate/pos_printer.h"

namespace tp::printgate {

namespace {

using Steady = std::chrono::steady_clock;

// Builds a raw command string with one char for each listed value.
std::string StarB(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

TStarPrinter::TStarPrinter(std::unique_ptr<TBytePort> port) : FPort(std::move(port)) {}

TStarPrinter::~TStarPrinter() {
  if (FPort) FPort->Close();
}

bool TStarPrinter::Connect() {
  std::lock_guard lock(FLock);
  bool result = false;
  try {
    // Connected only when each of the three setup writes put out at least one byte; the pauses
    // space the commands apart, and an exception also leaves FConnected false.
    if (SetUpSerialPort(*FPort, FSettings, &FFlowControl, *FLog, FSleep) && FPort->IsOpen()) {
      Wait(ms(1000));
      const bool a = FPort->Write(StarB({0x1B, 0x40})) > 0;
      Wait(ms(50));
      const bool b = FPort->Write(StarB({0x1B, 0x30})) > 0;
      Wait(ms(50));
      const bool c = FPort->Write(StarB({0x1B, 0x6C, 0x00})) > 0;
      result = a && b && c;
    }
  } catch (const std::exception& e) {
    FLog->Add("[TStarPrinter.Connect] [" + std::string(e.what()) + "]", lmError);
    result = false;
  }
  FConnected = result;
  return result;
}

bool TStarPrinter::Disconnect() {
  std::lock_guard lock(FLock);
  try {
    FPort->Close();
    const bool result = !FPort->IsOpen();
    // If Close leaves the port open, FConnected stays true and false is returned.
    FConnected = !result;
    return result;
  } catch (const std::exception& e) {
    FLog->Add("[TStarPrinter.Disconnect] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TStarPrinter::IsReady() {
  std::lock_guard lock(FLock);
  const auto started = Steady::now();
  bool ready = false;
  std::set<std::string> texts;
  try {
    // The status is read with flow control off, and the saved FFlowControl is put back afterwards.
    // When not connected, nothing is sent, ready stays false and the previous FPrinterLastError is
    // kept.
    FPort->SetFlowControl(TFlowControl::None);
    if (FConnected) {
      FPrinterLastError.clear();
      FPort->Purge();
      if (FPort->Write(StarB({0x1B, 0x06, 0x01})) != 3) {
        texts.insert("Не удалось записать данные в порт принтера");
      } else if (!AwaitAnswer(*FPort, ms(100), ms(10))) {
        texts.insert("Принтер не отвечает");
      } else {
        const std::string s = FPort->Read(16);
        // Bytes past the end of a short reply read as zero, so a truncated reply reports no flags
        // instead of failing.
        auto at = [&](std::size_t i) { return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0; };
        ready = true;
        // The offline flag clears ready without adding a message, and the receive-buffer flag
        // below is only logged. Every other flag adds a message, and any message makes the printer
        // not ready.
        if (at(2) & 0x08) {
          FLog->Add("Принтер OffLine", lmError);
          ready = false;
        }
        if (at(2) & 0x20) texts.insert("Открыта крышка принтера");
        if (at(3) & 0x04) texts.insert("Проблема в механике принтера");
        if (at(3) & 0x08) texts.insert("Ошибка отрезчика");
        if (at(3) & 0x20) texts.insert("Невосстановимая ошибка принтера");
        if (at(3) & 0x40) texts.insert("Перегрев головки принтера");
        if (at(4) & 0x04) texts.insert("Зажев бумаги в презентере");
        if (at(4) & 0x40) FLog->Add("Переполнение приемного буфера", lmError);
        if (at(5) & 0x08) texts.insert("Нет бумаги");
      }
      if (!texts.empty()) ready = false;
      for (const auto& t : texts) FLog->Add(t, lmError);
    }
    if (!texts.empty()) {
      std::string joined;
      // The set sorts the messages and drops duplicates; they are joined with CRLF, so two flags
      // give "A\r\nB".
      for (const auto& t : texts) joined += (joined.empty() ? "" : "\r\n") + t;
      FPrinterLastError = joined;
    }
    RestoreFlowControl(*FPort, FFlowControl);
  } catch (const std::exception& e) {
    FLog->Add("[TStarPrinter.IsReady] [" + std::string(e.what()) + "]", lmError);
    ready = false;
  }
  if (GlobalVars().DevMode) {
    const auto ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count();
    char buf[32];
    // Elapsed time as mm:ss.mmm, e.g. 75123 ms gives "01:15.123".
    std::snprintf(buf, sizeof buf, "%02lld:%02lld.%03lld", static_cast<long long>(ms_ / 60000 % 60),
                  static_cast<long long>(ms_ / 1000 % 60), static_cast<long long>(ms_ % 1000));
    FLog->Add(std::string("PrinterGetStatusTime [") + buf + "]", lmDebug);
  }
  return ready;
}

bool TStarPrinter::Print(const std::string& data) {
  std::lock_guard lock(FLock);
  try {
    UpdatePrintSettingsFromIni();
    bool ok = true;
    // ok stays false once any command write comes up short; the payload's own write is tracked
    // separately in data_ok.
    auto send = [&](const std::string& bytes) { ok = FPort->Write(bytes) == static_cast<long>(bytes.size()) && ok; };
    if (FResetPrinterBeforePrint) {
      send(StarB({0x1B, 0x40}));
      Wait(ms(100));
    }
    send(StarB({0x1B, 0x1D, 0x74, 0x0A}));
    send(StarB({0x1B, 0x30}));
    // Only the low byte of the margin is sent, e.g. 260 becomes 4.
    send(StarB({0x1B, 0x6C, FSettings.LeftMargin & 0xFF}));
    const bool data_ok = FPort->Write(data) == static_cast<long>(data.size());
    // At least one line feed always follows the payload.
    send(FLinesAfter > 0 ? std::string(static_cast<std::size_t>(FLinesAfter), '\x0A') : std::string(1, '\x0A'));
    Wait(ms(100));
    send(StarB({0x1B, 0x64, 0x00}));
    return ok && data_ok;
  } catch (const std::exception& e) {
    FLog->Add("[TStarPrinter.Print] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TStarPrinter::PrintNonFiscal(const nlohmann::json& lines) {
  // Lines that OemLine rejects are skipped; if every line is rejected, Print still runs with an
  // empty payload and sends its feeds.
  if (!lines.is_array() || lines.empty()) return false;
  std::string out;
  for (const auto& l : lines) {
    bool ok = false;
    const std::string text = OemLine(JsonGetString(l, "line"), &ok);
    if (!ok) continue;
    out += text;
    out.push_back('\x0A');
  }
  return Print(out);
}

}  // namespace tp::printgate
