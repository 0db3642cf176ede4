/*
 * Prints and checks printer status through the system print spooler, for a printer chosen from the
 * installed list. PrinterStatusBits uses kReasonBits to turn spooler state into status bits, and
 * PrinterStatusText uses kStatusNames to turn those bits into text, where "Ok" means ready. The
 * chosen printer index and an optional RTF renderer are file globals under g_lock, shared by every
 * TRarOrovaer. Print writes the document to a temporary RTF file, renders it to PDF when a
 * renderer is set, and queues the resulting file.
 */
#include "foundation/json_writer.h"
#include "printgate/win_printer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "platform/codepage.h"

namespace tp::printgate {

namespace {

struct TStatusName {
  std::uint32_t bit;
  const char* name;
  const char* text;  // nullptr: no text
};

// The order of this table fixes the order of lines in PrinterStatusText; entries without text only
// produce a warning.
const TStatusName kStatusNames[] = {
    {kPrinterPaused, "PRINTER_STATUS_PAUSED", nullptr},
    {kPrinterError, "PRINTER_STATUS_ERROR", "Оибка принтера"},
    {kPrinterPendingDeletion, "PRINTER_STATUS_PENDING_DELETION", nullptr},
    {kPrinterPaperJam, "PRINTER_STATUS_PAPER_JAM", "Зажевана бумага"},
    {kPrinterPaperOut, "PRINTER_STATUS_PAPER_OUT", "Нет бумаги"},
    {kPrinterManualFeed, "PRINTER_STATUS_MANUAL_FEED", nullptr},
    {kPrinterPaperProblem, "PRINTER_STATUS_PAPER_PROBLEM", "Проблема с бумагой"},
    {kPrinterOffline, "PRINTER_STATUS_OFFLINE", "Принтер не подключен"},
    {kPrinterIoActive, "PRINTER_STATUS_IO_ACTIVE", nullptr},
    {kPrinterBusy, "PRINTER_STATUS_BUSY", nullptr},
    {kPrinterPrinting, "PRINTER_STATUS_PRINTING", nullptr},
    {kPrinterOutputBinFull, "PRINTER_STATUS_OUTPUT_BIN_FULL", "Переполнение буфера"},
    {kPrinterNotAvailable, "PRINTER_STATUS_NOT_AVAILABLE", nullptr},
    {kPrinterWaiting, "PRINTER_STATUS_WAITING", nullptr},
    {kPrinterProcessing, "PRINTER_STATUS_PROCESSING", nullptr},
    {kPrinterInitializing, "PRINTER_STATUS_INITIALIZING", nullptr},
    {kPrinterWarmingUp, "PRINTER_STATUS_WARMING_UP", nullptr},
    {kPrinterTonerLow, "PRINTER_STATUS_TONER_LOW", nullptr},
    {kPrinterNoToner, "PRINTER_STATUS_NO_TONER", "Нет тонера"},
    {kPrinterPagePunt, "PRINTER_STATUS_PAGE_PUNT", nullptr},
    {kPrinterUserIntervention, "PRINTER_STATUS_USER_INTERVENTION", nullptr},
    {kPrinterOutOfMemory, "PRINTER_STATUS_OUT_OF_MEMORY", "Нет памяти"},
    {kPrinterDoorOpen, "PRINTER_STATUS_DOOR_OPEN", "Открыта крышка"},
    {kPrinterServerUnknown, "PRINTER_STATUS_SERVER_UNKNOWN", nullptr},
    {kPrinterPowerSave, "PRINTER_STATUS_POWER_SAVE", nullptr},
};

// State reasons (without their "-error", "-warning" or "-report" suffix) and their bits.
struct TReasonBit {
  const char* reason;
  std::uint32_t bit;
};
// Several reasons share a bit; for example, door-open, cover-open and interlock-open all set the
// door bit.
const TReasonBit kReasonBits[] = {
    {"paused", kPrinterPaused},
    {"moving-to-paused", kPrinterPaused},
    {"media-empty", kPrinterPaperOut},
    {"media-needed", kPrinterPaperOut},
    {"media-jam", kPrinterPaperJam},
    {"input-tray-missing", kPrinterPaperProblem},
    {"offline", kPrinterOffline},
    {"connecting-to-device", kPrinterOffline},
    {"shutdown", kPrinterOffline},
    {"output-area-full", kPrinterOutputBinFull},
    {"toner-low", kPrinterTonerLow},
    {"marker-supply-low", kPrinterTonerLow},
    {"toner-empty", kPrinterNoToner},
    {"marker-supply-empty", kPrinterNoToner},
    {"spool-area-full", kPrinterOutOfMemory},
    {"door-open", kPrinterDoorOpen},
    {"cover-open", kPrinterDoorOpen},
    {"interlock-open", kPrinterDoorOpen},
    {"deactivated", kPrinterNotAvailable},
    {"timed-out", kPrinterNotAvailable},
};

// "media-jam-error" gives "media-jam" with *error true, and "media-jam-report" gives "media-jam"
// with false. A reason no longer than its suffix, such as "-error" itself, is returned unchanged.
std::string StripSeverity(const std::string& reason, bool* error) {
  *error = false;
  for (const char* suffix : {"-error", "-warning", "-report"}) {
    const std::string s(suffix);
    if (reason.size() > s.size() && reason.compare(reason.size() - s.size(), s.size(), s) == 0) {
      *error = s == "-error";
      return reason.substr(0, reason.size() - s.size());
    }
  }
  return reason;
}

std::mutex g_lock;
// An empty renderer means the RTF file itself is queued.
TRtfRenderer g_renderer;
int g_current = -2;  // -2: not chosen yet (the default printer)

std::string TempFile(const char* suffix) {
  // mkstemp creates the file, which is closed and renamed to carry the suffix. An empty path means
  // failure, and a failed rename removes the unsuffixed file.
  char name[] = "/tmp/printgate-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return std::string();
  ::close(fd);
  const std::string path = std::string(name) + suffix;
  if (std::rename(name, path.c_str()) != 0) {
    std::remove(name);
    return std::string();
  }
  return path;
}

}  // namespace

std::uint32_t PrinterStatusBits(const TPrinterState& state) {
  std::uint32_t bits = 0;
  // State 5 sets the paused bit and state 4 the printing bit. Each reason then adds its bits, so
  // {"toner-low-warning", "foo-error"} gives toner-low plus the generic error bit.
  if (state.State == 5) bits |= kPrinterPaused;
  if (state.State == 4) bits |= kPrinterPrinting;
  for (const std::string& r : state.Reasons) {
    bool error = false;
    const std::string base = StripSeverity(r, &error);
    bool known = false;
    for (const TReasonBit& rb : kReasonBits) {
      if (base == rb.reason) {
        bits |= rb.bit;
        known = true;
      }
    }
    // An unknown reason adds nothing unless it ended in -error.
    if (!known && error) bits |= kPrinterError;
  }
  return bits;
}

std::string PrinterStatusText(std::uint32_t status, int jobs, std::vector<std::string>* warnings) {
  std::string text;
  if (status != 0) {
    for (const TStatusName& s : kStatusNames) {
      // Every set bit logs its name as a warning, but only bits that have text add to the message;
      // paper-out plus busy gives one line of text and two warnings.
      if (!(status & s.bit)) continue;
      if (warnings) warnings->push_back(std::string("[Printer status] [") + s.name + "]");
      if (s.text) text += std::string(s.text) + "\r\n";
    }
  }
  text = TrimText(text);
  if (text.empty()) text = "Ok";
  // A clean status with queued jobs becomes a queue message, so IsReady reports not ready while 3
  // jobs wait, for example.
  if (text == "Ok" && jobs > 0) {
    text = "Есть документы в очереди [" + std::to_string(jobs) + "]";
    if (warnings) warnings->push_back("[Printer status] [" + text + "]");
  }
  return text;
}

std::string NonFiscalRtf(const nlohmann::json& lines) {
  std::string out =
      "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil Consolas; \\f10\\fnil VKP11cpi; \\f11\\fnil VKP11cpi2w; "
      "\\f20\\fnil VKP15cpi; \\f21\\fnil VKP15cpi2w; \\f30\\fnil VKP20cpi; \\f31\\fnil VKP20cpi2w; "
      "\\f255\\fnil Courier New;}}";
  out += "\r\n{\\f20\\fs20";
  for (const auto& l : lines) {
    // Only a boolean true marks a line bold; entries that are not objects give an empty line.
    const bool bold = l.is_object() && l.contains("bold") && l["bold"].is_boolean() && l["bold"].get<bool>();
    const std::string text = l.is_object() && l.contains("line") && l["line"].is_string() ? l["line"].get<std::string>()
                                                                                          : std::string();
    // Bold lines use size 40 instead of 20 in the same font.
    out += std::string("\r\n") + (bold ? "\\f30\\fs40 " : "\\f30\\fs20 ") + text + "\\par";
  }
  out += "\r\n}}";
  return out;
}

void SetRtfRenderer(TRtfRenderer renderer) {
  std::lock_guard lock(g_lock);
  g_renderer = std::move(renderer);
}

std::vector<std::string> InstalledPrinters() { return PrintSpooler().Printers(); }

int CurrentPrinterIndex() {
  std::lock_guard lock(g_lock);
  const int count = static_cast<int>(InstalledPrinters().size());
  // The index falls back to the spooler default when it is unset or points past a shrunken list. A
  // negative default then falls back to the first printer, and an empty list gives -1.
  if (g_current == -2 || g_current >= count) g_current = DefaultPrinterIndex(PrintSpooler());
  if (g_current < 0 && count > 0) g_current = 0;
  return count > 0 ? g_current : -1;
}

void SetCurrentPrinterIndex(int index) {
  std::lock_guard lock(g_lock);
  const int count = static_cast<int>(InstalledPrinters().size());
  // Out-of-range indexes are ignored, so the previous choice stays.
  if (index >= 0 && index < count) g_current = index;
}

bool TRarOrovaer::Connect() {
  std::lock_guard lock(FLock);
  // Connected just means at least one printer is installed.
  FConnected = CurrentPrinterIndex() >= 0;
  return FConnected;
}

bool TRarOrovaer::LoadSettings(const TPrinterSettings& settings) {
  std::lock_guard lock(FLock);
  FSettings = settings;
  return true;
}

bool TRarOrovaer::IsReady() {
  std::lock_guard lock(FLock);
  if (!FConnected) return false;
  try {
    const std::string text = GetSettingValue("PrintgatePrinterSettings", "{}", "settings");
    const nlohmann::json v = JsonParse(text);
    // The printer_model setting picks the printer on each status check. The range check guards the
    // conversion to int, and SetCurrentPrinterIndex ignores values past the list.
    if (v.is_object() && v.contains("printer_model") && v["printer_model"].is_number_integer() &&
        v["printer_model"].get<long long>() >= 0 && v["printer_model"].get<long long>() < 1000000)
      SetCurrentPrinterIndex(v["printer_model"].get<int>());
  } catch (const std::exception& e) {
    FLog->Add("[TRarOrovaer.IsReady] [" + std::string(e.what()) + "]", lmError);
  }
  const std::vector<std::string> printers = InstalledPrinters();
  const int index = CurrentPrinterIndex();
  if (index < 0 || index >= static_cast<int>(printers.size())) {
    FPrinterLastError = "Принтер не доступен";
    return false;
  }
  TPrinterState state;
  std::string error;
  if (!PrintSpooler().QueryPrinter(printers[static_cast<std::size_t>(index)], &state, &error)) {
    FPrinterLastError = "Не удалось получить данные о принтере";
    return false;
  }
  std::vector<std::string> warnings;
  // Any text other than "Ok" is kept as the error and makes the printer not ready.
  FPrinterLastError = PrinterStatusText(PrinterStatusBits(state), state.Jobs, &warnings);
  for (const std::string& w : warnings) FLog->Add(w, lmWarning);
  return FPrinterLastError == "Ok";
}

bool TRarOrovaer::Print(const std::string& data) {
  std::lock_guard lock(FLock);
  std::string rtf_file, pdf_file;
  try {
    const std::vector<std::string> printers = InstalledPrinters();
    const int index = CurrentPrinterIndex();
    if (index < 0 || index >= static_cast<int>(printers.size())) throw std::runtime_error("Принтер не доступен");
    TRtfRenderer renderer;
    {
      std::lock_guard g(g_lock);
      // The renderer is copied under g_lock so that rendering runs without holding it.
      renderer = g_renderer;
    }
    rtf_file = TempFile(".rtf");
    if (rtf_file.empty()) throw std::runtime_error("the document could not be written");
    {
      std::ofstream out(rtf_file, std::ios::binary);
      out << data;
      if (!out) throw std::runtime_error("the document could not be written");
    }
    std::string job_file = rtf_file, error;
    if (renderer) {
      pdf_file = TempFile(".pdf");
      // When a renderer is set, the PDF is queued instead of the RTF; a failed render throws with
      // the renderer's error text.
      if (pdf_file.empty() || !renderer(data, pdf_file, &error)) throw std::runtime_error(error);
      job_file = pdf_file;
    }
    if (!PrintSpooler().PrintFile(printers[static_cast<std::size_t>(index)], job_file, "Фискальный чек", &error))
      throw std::runtime_error(error);
  } catch (const std::exception& e) {
    FLog->Add("[TRarOrovaer.Print] [" + std::string(e.what()) + "]", lmError);
    // The temporary files are removed on both the failure and the success path.
    if (!rtf_file.empty()) std::remove(rtf_file.c_str());
    if (!pdf_file.empty()) std::remove(pdf_file.c_str());
    return false;
  }
  if (!rtf_file.empty()) std::remove(rtf_file.c_str());
  if (!pdf_file.empty()) std::remove(pdf_file.c_str());
  return true;
}

bool TRarOrovaer::PrintNonFiscal(const nlohmann::json& lines) {
  if (!lines.is_array() || lines.empty()) return false;
  // Lines become RTF and pass through Utf8ToAnsi before Print writes them; empty or non-array
  // input prints nothing.
  return Print(platform::Utf8ToAnsi(NonFiscalRtf(lines)));
}

}  // namespace tp::printgate
