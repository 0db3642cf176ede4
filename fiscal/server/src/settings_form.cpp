/*
 * Backs a settings form for a receipt-printing gateway: it loads the server hosts, ports and
 * printer options from JSON stored under the "settings" section, edits them as form fields, and
 * writes them back. It also lists receipts held by the TReceiptProcessor and lets the user settle
 * each one after a confirmation and a permission check. A process-wide permission callback is kept
 * behind a mutex. FormShow fills the printer list before LoadSettings, which validates the stored
 * printer index against that list.
 */
#include "foundation/json_writer.h"
#include "printgate/settings_form.h"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/global_vars.h"
#include "foundation/sqlite_db.h"
#include "platform/ini.h"
#include "printgate/receipt_processor.h"
#include "printgate/win_printer.h"

namespace tp::printgate {

const std::vector<std::string>& PrinterTypeNames() {
  static const std::vector<std::string> names = {
      "Windows принтер",  "Custom VKP80",    "Принтер с поддержкой протокола POS (Citizen и т.п.)",
      "Citizen CT-S2000", "Citizen CBM1000", "Citizen PPU-700", "Citizen PPU-231", "Star TUP"};
  return names;
}

const std::vector<std::string>& HandshakeNames() {
  static const std::vector<std::string> names = {"Автоматически", "Hardware (DTR/DSR)", "Software (Xon/Xoff)",
                                                 "Не управлять"};
  return names;
}

const std::vector<std::string>& DataBitsNames() {
  static const std::vector<std::string> names = {"5", "6", "7", "8"};
  return names;
}

const std::vector<std::string>& StopBitsNames() {
  static const std::vector<std::string> names = {"1", "1.5", "2"};
  return names;
}

const std::vector<std::string>& ParityNames() {
  static const std::vector<std::string> names = {"None", "Odd", "Even", "Mark", "Space"};
  return names;
}

const std::vector<std::string>& BaudNames() {
  static const std::vector<std::string> names = {"110",   "300",   "600",   "1200",   "2400",  "4800",
                                                 "9600",  "14400", "19200", "38400",  "56000", "57600",
                                                 "115200", "128000", "256000"};
  return names;
}

namespace {

// Callers test is_object() on the result, so a missing or non-object value takes their default
// branch.
nlohmann::json ReadObject(const char* key) {
  const nlohmann::json v = JsonParse(GetSettingValue(key, "{}", "settings"));
  return v;
}

// Leaves *out untouched on any failure, which lets callers write "if (!IntMember(...)) field =
// default". A value of 3000000000 fails the range test, and 5.0 fails the integer test.
bool IntMember(const nlohmann::json& v, const char* name, int* out) {
  const auto it = v.find(name);
  if (it == v.end() || !it->is_number_integer()) return false;
  const long long x = it->get<long long>();
  if (x < INT32_MIN || x > INT32_MAX) return false;
  *out = static_cast<int>(x);
  return true;
}

// Accepts only indexes in [0, count). With count 8, a stored 8 or -1 yields def.
int IndexOr(const nlohmann::json& v, const char* name, int count, int def) {
  int x = 0;
  return IntMember(v, name, &x) && x >= 0 && x < count ? x : def;
}

}  // namespace

namespace {
std::mutex HostCheckLock;
std::function<bool(const std::string&)>& HostCheck() {
  static std::function<bool(const std::string&)> check;
  return check;
}
}  // namespace

void SetHostPermissionCheck(std::function<bool(const std::string& Permission)> Check) {
  std::lock_guard<std::mutex> lock(HostCheckLock);
  HostCheck() = std::move(Check);
}

// Copies the callback under the lock and calls it outside, so a slow check never holds the mutex.
// An unset callback denies every permission.
bool HostPermits(const std::string& Permission) {
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard<std::mutex> lock(HostCheckLock);
    check = HostCheck();
  }
  return check && check(Permission);
}

TSettingsForm::TSettingsForm(TReceiptProcessor* Processor) : FReceiptProcessor(Processor) {}

// Printers must be filled before LoadSettings, because it checks printer_model against
// Printers.size().
void TSettingsForm::FormShow() {
  Printers = InstalledPrinters();
  SelectedPrinter = CurrentPrinterIndex();
  LoadSettings();
  LoadHeld();
}

// A nullopt from the processor means the queue could not be read. It then shows as an empty list
// plus an error, unlike a queue that is simply empty. The group is only ever made visible here,
// never hidden.
void TSettingsForm::LoadHeld() {
  const auto held = FReceiptProcessor ? FReceiptProcessor->HeldReceipts() : std::nullopt;
  Held = held.value_or(std::vector<TRefusal>{});
  if (!Held.empty()) HeldGroupVisible = true;
  // The error is shown where held receipts would be.
  if (FReceiptProcessor && !held) {
    HeldState = "Не удалось прочитать очередь чеков";
    HeldGroupVisible = true;
  }
  // Clamps the selected row to the refreshed list. With 2 held receipts and row 5, the row becomes
  // 1. With none, it becomes -1, which SettleCurrent rejects.
  if (CurrentHeldRow >= static_cast<int>(Held.size())) CurrentHeldRow = static_cast<int>(Held.size()) - 1;
  if (CurrentHeldRow < 0 && !Held.empty()) CurrentHeldRow = 0;
}

namespace {

// Always two decimals, so 12.5 becomes "12.50".
std::string FormMoney(double amount) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", amount);
  return buf;
}

}  // namespace

bool TSettingsForm::SettleCurrent(THeldAnswer Answer) {
  if (!FReceiptProcessor || CurrentHeldRow < 0 || CurrentHeldRow >= static_cast<int>(Held.size())) return false;
  // Taken by value, because LoadHeld below replaces Held.
  const TRefusal r = Held[static_cast<std::size_t>(CurrentHeldRow)];
  const std::string receipt = "чек № " + std::to_string(r.Number) + " на сумму " + FormMoney(r.Amount) + " руб.";
  const std::string number = std::to_string(r.Number);
  const std::string question =
      Answer == THeldAnswer::Send
          ? "Отправить " + receipt + " на фискальный сервер?\r\nОтправляйте, только если платеж с номером чека ККМ " +
                number + " «Проведен» и оплата не принималась повторно по другому чеку."
          : "Не отправлять " + receipt +
                " на фискальный сервер?\r\nВыбирайте, если оплата принята повторно по другому чеку, платеж удален "
                "или ожидает в окне «Незавершённые платежи» (проведите его в списке платежей: «Провести платеж», будет "
                "напечатан новый чек). "
                "Чек № " +
                number + " больше не будет отправлен.";
  // The user confirms first, and only then is the permission asked for. Declining leaves HeldState
  // unchanged.
  if (!Confirm || !Confirm(question)) return false;
  if (!CheckPermission || !CheckPermission(kHeldPermission)) {
    HeldState = "Решение по чеку № " + number + " не сохранено: нет разрешения";
    return false;
  }
  // Only Settled makes this return true. The list is reloaded for every outcome, so a receipt
  // settled elsewhere (NotHeld) drops out too.
  const TSettled settled = FReceiptProcessor->SettleHeld(r.Id, Answer);
  switch (settled) {
    case TSettled::Settled:
      HeldState = "Чек № " + number + (Answer == THeldAnswer::Send ? " передан на отправку" : " не будет отправлен");
      break;
    case TSettled::NotHeld: HeldState = "Чек № " + number + " уже не ожидает решения"; break;
    case TSettled::Failed: HeldState = "Не удалось сохранить решение по чеку № " + number; break;
  }
  LoadHeld();
  return settled == TSettled::Settled;
}

const char* TSettingsForm::HeldHint() {
  return "Найдите в платежах кассы платеж по номеру чека ККМ.\r\n"
         "«Отправить на сервер» — только если платеж с этим номером чека «Проведен» и оплата не принималась "
         "повторно по другому чеку.\r\n"
         "«Не отправлять» — если оплата принята повторно, платеж удален или ожидает в окне «Незавершённые платежи» "
         "(проведите его в списке платежей: «Провести платеж», будет напечатан новый чек).";
}

bool TSettingsForm::btSendHeldClick() { return SettleCurrent(THeldAnswer::Send); }

bool TSettingsForm::btKeepHeldClick() { return SettleCurrent(THeldAnswer::NotSent); }

void TSettingsForm::LoadSettings() {
  // If the stored value is not an object, the hosts and ports keep their current values.
  const nlohmann::json s = ReadObject("PrintgateSettings");
  if (s.is_object()) {
    Hosts.clear();
    const auto hosts = s.find("hosts");
    if (hosts != s.end() && hosts->is_array() && !hosts->empty()) {
      // A non-string entry becomes an empty host instead of being dropped, so the row count
      // matches the stored array.
      for (const auto& h : *hosts) Hosts.push_back(h.is_string() ? h.get<std::string>() : std::string());
    } else {
      Hosts.push_back(kDefaultHost);
    }
    if (!IntMember(s, "main_port", &MainPort)) MainPort = kDefaultMainPort;
    // Runs after main_port is resolved. With main_port 5000 and no notify_port, NotifyPort becomes
    // 5001.
    if (!IntMember(s, "notify_port", &NotifyPort)) NotifyPort = MainPort + 1;
    CurrentHostRow = 0;
  }
  const nlohmann::json p = ReadObject("PrintgatePrinterSettings");
  if (!p.is_object()) {
    PrinterType = 0;
    PortName.clear();
    PortBaud.clear();
    cbPrinterTypeChange();
    return;
  }
  // PrinterType must be set before cbPrinterTypeChange, which derives the group visibility from
  // it.
  PrinterType = IndexOr(p, "printer_type", static_cast<int>(PrinterTypeNames().size()), 0);
  // With no installed printers, the default is -1 rather than an index into an empty list.
  SelectedPrinter = IndexOr(p, "printer_model", static_cast<int>(Printers.size()), Printers.empty() ? -1 : 0);
  cbPrinterTypeChange();
  const auto port = p.find("printer_port_name");
  PortName = port != p.end() && port->is_string() ? port->get<std::string>() : std::string();
  int baud = 0;
  // Kept as text for editing. SaveSettings parses it back.
  PortBaud = IntMember(p, "printer_port_baud", &baud) ? std::to_string(baud) : std::string();
  if (!IntMember(p, "printer_data_bits", &DataBits)) DataBits = 3;
  if (!IntMember(p, "printer_stop_bits", &StopBits)) StopBits = 0;
  if (!IntMember(p, "printer_handshake", &Handshake)) Handshake = 0;
  if (!IntMember(p, "printer_parity", &Parity)) Parity = 0;
  if (!IntMember(p, "printer_left_margin", &LeftMargin)) LeftMargin = 0;
}

bool TSettingsForm::SaveSettings() {
  nlohmann::json hosts = nlohmann::json::array();
  for (const std::string& h : Hosts) hosts.push_back(h);
  const nlohmann::json s{{"hosts", hosts}, {"main_port", MainPort}, {"notify_port", NotifyPort}};
  // Returns before touching the printer settings if the host settings cannot be written.
  if (!SetSettingValue("PrintgateSettings", s.dump(), "settings")) return false;
  int baud = 57600;
  try {
    std::size_t used = 0;
    // Only a fully numeric string is accepted. "9600" gives 9600, while "9600x" stops after 4 of 5
    // characters and keeps 57600. An empty or out-of-range string throws and also keeps 57600.
    const int v = std::stoi(PortBaud, &used);
    if (used == PortBaud.size()) baud = v;
  } catch (...) {
  }
  const nlohmann::json p{{"printer_type", PrinterType},       {"printer_model", SelectedPrinter},
                         {"printer_port_name", PortName},     {"printer_port_baud", baud},
                         {"printer_data_bits", DataBits},     {"printer_stop_bits", StopBits},
                         {"printer_handshake", Handshake},    {"printer_parity", Parity},
                         {"printer_left_margin", LeftMargin}};
  if (!SetSettingValue("PrintgatePrinterSettings", p.dump(), "settings")) return false;
  // For type 0, PaperWidth from the hardware INI's Printer section is copied into its Printgate
  // section, falling back to "48". Errors here are swallowed and do not change the result.
  if (PrinterType == 0) {
    try {
      platform::IniFile ini(GlobalVars().HardwareIni);
      std::string width = ini.ReadString("Printer", "PaperWidth", "48");
      if (width.empty()) width = "48";
      ini.WriteString("Printgate", "PaperWidth", width);
    } catch (...) {
    }
  }
  return true;
}

void TSettingsForm::cbPrinterTypeChange() {
  // Any non-positive type counts as the system printer. The port group and the printer group are
  // mutually exclusive.
  const bool system = PrinterType <= 0;
  PortGroupVisible = PortGroupEnabled = !system;
  PrinterGroupVisible = PrinterGroupEnabled = system;
  // Search is also disabled for index 7, the last entry of PrinterTypeNames.
  FindPrinterEnabled = !system && PrinterType != 7;
}

// The new host starts empty and is saved as an empty string unless edited.
void TSettingsForm::btAddServerHostClick() { Hosts.emplace_back(); }

void TSettingsForm::btRemoveServerHostClick() {
  if (CurrentHostRow < 0 || CurrentHostRow >= static_cast<int>(Hosts.size())) return;
  Hosts.erase(Hosts.begin() + CurrentHostRow);
  // Keeps the selection on a valid row. Removing the only host leaves CurrentHostRow at -1.
  if (CurrentHostRow >= static_cast<int>(Hosts.size())) CurrentHostRow = static_cast<int>(Hosts.size()) - 1;
}

void TSettingsForm::btFindPrinterClick() {
  // The processor is disconnected while the search dialog runs. It is reconnected and the form is
  // put back on top on both the normal and the exception path. A dialog result of 1 reloads the
  // settings.
  StayOnTop = false;
  if (FReceiptProcessor) FReceiptProcessor->Disconnect();
  try {
    if (ShowSearch && ShowSearch() == 1) LoadSettings();
  } catch (...) {
    if (FReceiptProcessor) FReceiptProcessor->Connect();
    StayOnTop = true;
    throw;
  }
  if (FReceiptProcessor) FReceiptProcessor->Connect();
  StayOnTop = true;
}

}  // namespace tp::printgate
