/*
 * Drives a receipt printer over a serial byte port, with every public call under FLock. Connect
 * opens and configures the port, sends start-up bytes and reads a model byte into FModelID.
 * GetPrinterModelName maps that byte, or the configured PrinterType, to a name that Print uses to
 * pick extra command bytes. IsReady queries status bytes in turn and gathers readable fault texts
 * into FPrinterLastError. PrintNonFiscal builds a byte stream from JSON lines and hands it to
 * Print.
 */
#include "printgate/pos_printer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "platform/codepage.h"

namespace tp::printgate {

namespace {

using Steady = std::chrono::steady_clock;

std::string PosB(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Join(const std::set<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "\r\n";
    out += t;
  }
  return out;
}

// Formats as mm:ss.mmm with minutes wrapping at 60: 75250 ms gives "01:15.250".
std::string Elapsed(Steady::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld.%03lld", static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return buf;
}

constexpr const char* kNoAnswer = "Принтер не отвечает";
constexpr const char* kNotWritten = "Не удалось записать данные в порт принтера";

}  // namespace

// ok is always set true here, so PrintNonFiscal's check never skips a line.
std::string OemLine(const std::string& utf8, bool* ok) {
  // Characters CP866 lacks become their nearest printable forms, else "?".
  *ok = true;
  return platform::Utf8ToOemPrintable(utf8);
}

TPosPrinter::TPosPrinter(std::unique_ptr<TBytePort> port) : FPort(std::move(port)) {}

TPosPrinter::~TPosPrinter() {
  if (FPort) FPort->Close();
}

int TPosPrinter::GetPrinterModelId() {
  std::lock_guard lock(FLock);
  return FModelID;
}

// A configured PrinterType other than 2 decides the name. Type 2 uses the byte read at Connect. An
// unknown byte or type gives an empty name, which matches no model branch in Print.
std::string TPosPrinter::GetPrinterModelName() {
  std::lock_guard lock(FLock);
  switch (FSettings.PrinterType) {
    case 1: return "vkp80";
    case 3: return "cts2000";
    case 4: return "cbm1000";
    case 5: return "ppu700";
    case 6: return "ppu231";
    case 2:
      switch (FModelID) {
        case 48: return "cbm1000";
        case 81: return "cts2000";
        case 93: case 149: case 185: return "vkp80";
        case 112: return "ppu231";
        case 117: return "ppu700";
        default: return std::string();
      }
    default: return std::string();
  }
}

bool TPosPrinter::Connect() {
  std::lock_guard lock(FLock);
  bool result = false;
  try {
    FLog->Add("Открываем порт принтера [" + FSettings.PortName + "]");
    // Reset so that the missing-modem-lines notice in IsReady is logged once per connection.
    FNoLinesTold = false;
    if (SetUpSerialPort(*FPort, FSettings, &FFlowControl, *FLog, FSleep) && FPort->IsOpen()) {
      FLog->Add("Успешное подключение к порту принтера [" + FSettings.PortName + "]");
      Wait(ms(1000));
      const bool init = FPort->Write(PosB({0x1B, 0x40})) > 0;
      const bool esc2 = FPort->Write(PosB({0x1B, 0x32})) > 0;
      result = init && esc2;
    }
    // FModelID stays -1 whenever no model byte was read, including after a failed open.
    FModelID = -1;
    if (result) {
      FPort->Purge();
      // The model query counts as sent only when all 3 bytes were written; the first reply byte is
      // taken as the model id.
      if (FPort->Write(PosB({0x1D, 0x49, 0x01})) == 3 && AwaitAnswer(*FPort, ms(500), ms(50))) {
        const std::string answer = FPort->Read(10);
        if (!answer.empty()) FModelID = static_cast<std::uint8_t>(answer[0]);
      }
    }
  } catch (const std::exception& e) {
    FLog->Add("[TPosPrinter.Connect] [" + std::string(e.what()) + "]", lmError);
    result = false;
  }
  FConnected = result;
  return result;
}

bool TPosPrinter::Disconnect() {
  std::lock_guard lock(FLock);
  try {
    FPort->Close();
    const bool result = !FPort->IsOpen();
    FConnected = !result;
    return result;
  } catch (const std::exception& e) {
    FLog->Add("[TPosPrinter.Disconnect] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

// Asks for status byte n and returns it as 0..255, or -1 after adding a failure text to texts.
// Takes no lock itself; it is called from IsReady, which holds FLock.
int TPosPrinter::Query(std::uint8_t n, std::vector<std::string>& texts) {
  FPort->Purge();
  if (FPort->Write(PosB({0x10, 0x04, n})) != 3) {
    texts.push_back(kNotWritten);
    return -1;
  }
  if (!AwaitAnswer(*FPort, ms(100), ms(10))) {
    texts.push_back(kNoAnswer);
    return -1;
  }
  const std::string answer = FPort->Read(10);
  if (answer.empty()) {
    texts.push_back(kNoAnswer);
    return -1;
  }
  return static_cast<std::uint8_t>(answer[0]);
}

bool TPosPrinter::IsReady() {
  std::lock_guard lock(FLock);
  const auto started = Steady::now();
  bool ready = false;
  std::vector<std::string> texts;
  try {
    FPort->SetFlowControl(TFlowControl::None);
    if (!FPort->SetLines(true, true)) {
      // A port without modem lines is expected; it is logged once per connection, as info, while
      // any other failure to set the lines is logged as an error.
      if (!FPort->NoModemLines()) {
        FLog->Add("Не удалось установить шины DTR и RTS", lmError);
      } else if (!FNoLinesTold) {
        FNoLinesTold = true;
        FLog->Add("Порт принтера [" + FSettings.PortName + "] без шин DTR и RTS: печать идёт без них", lmInfo);
      }
    }
    // Status 1 with bit 0x08 set counts as offline. Status 2 then gives the cause, and if its bit
    // 0x40 is set, status 3 gives the error. Each set bit adds its own text.
    if (FConnected) {
      FPrinterLastError.clear();
      const int status = Query(1, texts);
      if (status >= 0 && !(status & 0x08)) {
        ready = true;
      } else if (status >= 0) {
        FLog->Add("Принтер OffLine", lmError);
        const int offline = Query(2, texts);
        if (offline >= 0) {
          if (offline & 0x04) texts.push_back("Открыта крышка принтера");
          if (offline & 0x08) texts.push_back("Нажата кнопка протяжки бумаги");
          if (offline & 0x20) texts.push_back("Нет бумаги");
          if (offline & 0x40) {
            FLog->Add("Обнаружена ошибка принтера", lmError);
            const int error = Query(3, texts);
            if (error >= 0) {
              if (error & 0x08) texts.push_back("Ошибка отрезчика");
              if (error & 0x20) texts.push_back("Невосстановимая ошибка принтера");
              if (error & 0x40) texts.push_back("Восстановимая ошибка принтера (Возможен перегрев головки)");
            }
          }
        }
      }
      // This paper-status query is used only to log a missing answer; its value is ignored.
      if (ready) {
        FPrinterLastError.clear();
        std::vector<std::string> ignored;
        if (Query(4, ignored) < 0) FLog->Add("Принтер не ответил при проверке статуса бумаги", lmWarning);
      }
    }
    for (const auto& t : texts) FLog->Add(t, lmError);
    // The set drops duplicate texts and sorts them before joining with CRLF. When the printer is
    // not connected, the earlier FPrinterLastError stays as it was.
    const std::set<std::string> sorted(texts.begin(), texts.end());
    if (!sorted.empty()) FPrinterLastError = Join(sorted);
    // Flow control was turned off for the queries and is restored here only if nothing threw.
    RestoreFlowControl(*FPort, FFlowControl);
  } catch (const std::exception& e) {
    FLog->Add("[TPosPrinter.IsReady] [" + std::string(e.what()) + "]", lmError);
    ready = false;
  }
  if (GlobalVars().DevMode) FLog->Add("PrinterGetStatusTime [" + Elapsed(started) + "]", lmDebug);
  return ready;
}

// ok accumulates every preamble and trailer write, so a short write of any makes the result false,
// yet the later writes still go out. The data write is checked separately.
bool TPosPrinter::Print(const std::string& data) {
  std::lock_guard lock(FLock);
  try {
    UpdatePrintSettingsFromIni();
    bool ok = true;
    auto send = [&](const std::string& bytes) { ok = FPort->Write(bytes) == static_cast<long>(bytes.size()) && ok; };
    const std::string model = GetPrinterModelName();
    const bool ppu = model == "ppu700" || model == "ppu231";
    const bool vkp = model == "vkp80";
    if (FResetPrinterBeforePrint) {
      send(PosB({0x1B, 0x40}));
      Wait(ms(1000));
    }
    if (ppu) send(PosB({0x1D, 0x52, 0x30}));
    if (vkp) send(PosB({0x1D, 0x65, 0x05}));
    send(PosB({0x1B, 0x74, 0x07}));
    send(PosB({0x1B, 0x32}));
    // The margin is sent in units of ten, low byte first: LeftMargin 30 gives m 300, sent as 44
    // then 1.
    const int m = FSettings.LeftMargin * 10;
    send(PosB({0x1D, 0x4C, m % 256, (m / 256) % 256}));
    send(PosB({0x1D, 0x57, 0x4F, 0x4F}));
    const long written = FPort->Write(data);
    const bool data_ok = written == static_cast<long>(data.size());
    std::string feed;
    // With FLinesAfter 3 the feed is three space-CR-LF lines; with 0 or less it is a single CR-LF.
    if (FLinesAfter > 0)
      for (int i = 0; i < FLinesAfter; ++i) feed += PosB({0x20, 0x0D, 0x0A});
    else
      feed = PosB({0x0D, 0x0A});
    send(feed);
    Wait(ms(100));
    send(FFullCut ? PosB({0x1B, 0x69}) : PosB({0x1B, 0x6D}));
    Wait(ms(100));
    if (FFixReceipt) {
      if (ppu) send(PosB({0x1D, 0x52, 0x30}));
      if (vkp) send(PosB({0x1D, 0x65, 0x03, 0x07}));
    } else if (vkp) {
      send(PosB({0x1D, 0x65, 0x05}));
    }
    return ok && data_ok;
  } catch (const std::exception& e) {
    FLog->Add("[TPosPrinter.Print] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TPosPrinter::PrintNonFiscal(const nlohmann::json& lines) {
  // A non-array or empty list prints nothing and returns false.
  if (!lines.is_array() || lines.empty()) return false;
  std::string out = PosB({0x1B, 0x33, 0x0A, 0x1B, 0x74, 0x11});
  for (const auto& l : lines) {
    bool ok = false;
    const std::string text = OemLine(JsonGetString(l, "line"), &ok);
    if (!ok) continue;
    out += PosB({0x1B, 0x25, 0x00});
    out += JsonGetBool(l, "bold") ? PosB({0x1B, 0x21, 0x31}) : PosB({0x1B, 0x21, 0x01});
    out += text;
    out.push_back('\x0A');
  }
  return Print(out);
}

}  // namespace tp::printgate
