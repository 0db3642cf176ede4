/*
 * Searches serial ports for a known receipt printer. TFindPrinterForm starts one thread per
 * checked row, and each runs a TCOMScannerThread that tries the rates of SearchBauds in order,
 * sends a model query and matches the reply against PrinterModels. Threads report through a
 * callback that queues updates under FLock. tmrCheckThreadsTimer applies those updates to Rows on
 * the caller's side and re-enables the controls once FRunning reaches zero. btSaveClick stores the
 * chosen row's port, rate and printer id in the settings.
 */
#include "foundation/json_writer.h"
#include "printgate/printer_search.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "platform/serial_port.h"

namespace tp::printgate {

// A reply matches only if it equals the listed bytes exactly; the third field is the id later
// saved as printer_type.
const std::vector<TPrinterModel>& PrinterModels() {
  static const std::vector<TPrinterModel> models = {
      {"Citizen CT-S2000", "\x51", 3},  {"Citizen CBM1000", "\x30", 4}, {"Citizen PPU-700", "\x75", 5},
      {"Citizen PPU-231", "\x70", 6},   {"Custom VKP80", "\x5D", 1},    {"Custom VKP80II-EE", "\x95", 1},
      {"Custom VK80", "\xB9", 1},
  };
  return models;
}

const std::vector<int>& SearchBauds() {
  static const std::vector<int> bauds = {9600, 14400, 19200, 38400, 56000, 57600, 115200};
  return bauds;
}

namespace {

// Clears both buffers, sends the command and polls every 20 ms, at most 20
// times, for a reply; the reply is what came by then.
int QueryPort(platform::SerialPort& port, const std::string& command, std::string* reply) {
  // Returns the byte count read, or 0 after a failed write, no reply in time or a failed read;
  // only the first batch that arrives becomes the reply.
  reply->clear();
  port.Purge();
  if (port.Write(command.data(), command.size()) <= 0) return 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int waiting = port.BytesWaiting();
    if (waiting > 0) {
      std::string buf(static_cast<std::size_t>(waiting), '\0');
      const long n = port.ReadAvailable(buf.data(), buf.size());
      if (n <= 0) return 0;
      buf.resize(static_cast<std::size_t>(n));
      *reply = buf;
      return static_cast<int>(n);
    }
  }
  return 0;
}

}  // namespace

TCOMScannerThread::TCOMScannerThread(std::string port, TShowStatus show, TSleep sleep)
    : FPort(std::move(port)), FShow(std::move(show)), FSleep(std::move(sleep)) {}

// A port that cannot be opened ends the search at once, and a busy or access-denied error is shown
// as the port being busy. The first matching model stops the search with its rate kept in
// FCurrentBaud. After every rate fails, the status reads not found.
void TCOMScannerThread::Execute() {
  ShowStatus();
  for (const int baud : SearchBauds()) {
    FCurrentBaud = baud;
    FStatusName = "Поиск";
    ShowStatus();
    platform::SerialPort port;
    if (!port.Open(FPort, baud)) {
      const int err = port.LastError();
      if (err == EBUSY || err == EACCES)
        FStatusName = "Порт занят";
      else if (!port.LastErrorText().empty())
        FStatusName = port.LastErrorText();
      else
        FStatusName = "Не удалось открыть порт";
      ShowStatus();
      return;
    }
    port.SetModemLines(true, true);
    port.Write("\x1B\x40", 2);
    // The pause after the first write comes before the query, so the printer can settle.
    FSleep(std::chrono::milliseconds(1000));
    std::string reply;
    if (QueryPort(port, "\x1D\x49\x01", &reply) > 0) {
      for (const TPrinterModel& m : PrinterModels()) {
        if (m.Response == reply) {
          FStatusName = m.Name;
          FPrinterID = m.ID;
          ShowStatus();
          return;
        }
      }
    }
    port.Close();
  }
  FStatusName = "Не найден";
  ShowStatus();
}

TFindPrinterForm::TFindPrinterForm()
    : ListPorts(&platform::ListSerialPorts), Sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {
}

// Joins every thread, since each captures this and must not outlive the form.
TFindPrinterForm::~TFindPrinterForm() { JoinFinished(true); }

// With all false, nothing happens while any scan runs; with all true, this blocks until every
// thread ends.
void TFindPrinterForm::JoinFinished(bool all) {
  if (!all && FRunning > 0) return;
  for (std::thread& t : FThreadList)
    if (t.joinable()) t.join();
  FThreadList.clear();
}

void TFindPrinterForm::FillPortList() {
  btSaveEnabled = false;
  const std::vector<std::string> ports = ListPorts ? ListPorts() : std::vector<std::string>();
  Rows.clear();
  for (const std::string& p : ports) {
    TPortRow row;
    row.Port = TrimText(p);
    Rows.push_back(row);
  }
}

// Ignored while a search runs. FRunning is raised before each thread starts, so the timer cannot
// see zero too early. Any exception in a scan is swallowed, so the count is always lowered. Each
// update carries its row index i.
void TFindPrinterForm::btFindClick() {
  if (FRunning > 0) return;
  JoinFinished(true);
  for (std::size_t i = 0; i < Rows.size(); ++i) {
    if (!Rows[i].Checked) continue;
    ++FRunning;
    auto show = [this, i](int baud, const std::string& status, int id) {
      std::lock_guard lock(FLock);
      FUpdates.push_back({i, baud, status, id});
    };
    FThreadList.emplace_back([this, port = Rows[i].Port, show, sleep = Sleep] {
      try {
        TCOMScannerThread(port, show, sleep).Execute();
      } catch (...) {
      }
      --FRunning;
    });
  }
  TimerEnabled = true;
  btFindEnabled = btComReFillEnabled = btSaveEnabled = ListEnabled = false;
  BorderIcons = false;
}

// Returns true while scans run, so the timer keeps ticking. FRunning is read before the updates
// are swapped out, and a thread queues its updates before lowering the count, so a finished search
// has all its updates applied before the controls come back.
bool TFindPrinterForm::tmrCheckThreadsTimer() {
  const bool running = FRunning > 0;
  std::vector<TUpdate> updates;
  {
    std::lock_guard lock(FLock);
    updates.swap(FUpdates);
  }
  for (const TUpdate& u : updates) {
    // Rows may have been refilled since the scan started, so stale indexes are skipped.
    if (u.row >= Rows.size()) continue;
    TPortRow& r = Rows[u.row];
    r.HasSubItems = true;
    r.Baud = std::to_string(u.baud);
    r.Status = u.status;
    r.PrinterId = std::to_string(u.printer_id);
  }
  if (running) return true;
  JoinFinished(true);
  TimerEnabled = false;
  btFindEnabled = btComReFillEnabled = ListEnabled = true;
  btSaveEnabled = false;
  BorderIcons = true;
  return false;
}

// Save is enabled only for a row whose id text is a whole positive number: "3" qualifies, "0" and
// "3x" do not.
void TFindPrinterForm::lComListChange(int Row) {
  btSaveEnabled = false;
  if (Row < 0 || Row >= static_cast<int>(Rows.size())) return;
  const TPortRow& r = Rows[static_cast<std::size_t>(Row)];
  if (!r.HasSubItems) return;
  try {
    std::size_t used = 0;
    const int id = std::stoi(r.PrinterId, &used);
    btSaveEnabled = used == r.PrinterId.size() && id > 0;
  } catch (...) {
  }
}

bool TFindPrinterForm::btSaveClick(int Row) {
  if (Row < 0 || Row >= static_cast<int>(Rows.size())) return false;
  const TPortRow& r = Rows[static_cast<std::size_t>(Row)];
  if (!r.HasSubItems) return false;
  auto number = [](const std::string& s) {
    try {
      std::size_t used = 0;
      const int v = std::stoi(s, &used);
      return used == s.size() ? v : 0;
    } catch (...) {
      return 0;
    }
  };
  // Other stored keys are kept and a stored value that is not an object is replaced. An id or rate
  // that is zero or not wholly numeric leaves the earlier value.
  nlohmann::json v = JsonParse(GetSettingValue("PrintgatePrinterSettings", "{}", "settings"));
  if (!v.is_object()) v = nlohmann::json::object();
  if (number(r.PrinterId) > 0) v["printer_type"] = number(r.PrinterId);
  v["printer_port_name"] = r.Port;
  if (number(r.Baud) > 0) v["printer_port_baud"] = number(r.Baud);
  if (!SetSettingValue("PrintgatePrinterSettings", v.dump(), "settings")) return false;
  Sleep(std::chrono::milliseconds(100));
  ModalResult = 1;
  return true;
}

}  // namespace tp::printgate
