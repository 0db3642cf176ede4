/*
 * Edits ATOL cash-register connection settings held in plain fields (connect type, port or TCP
 * address, baud, model, department, password) against a TATOL_OLE_10_Fiscal object. LoadSettings
 * fills the fields from the register's in-memory settings, or from an ini file when no port is
 * set. SaveSettings writes them back to the register and to that ini. CheckConnection swaps the
 * form values in for one connection test and then restores the previous settings and connection
 * state. LoadSettings should run first, since it sets FFileName and FSection, which SaveSettings
 * uses to decide whether and where to write the ini.
 */
#include "atol/settings_form.h"

#include <charconv>

#include "atol/atol_fiscal.h"
#include "fiscal/fiscal_dll_interface.h"
#include "fiscal/fiscal_settings.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace tp::atol {
namespace {

// Parses the whole string as a decimal int, otherwise returns def: "12" gives 12 and "-3" gives
// -3, while "", "12a" or an out-of-range value give def.
int ToInt(const std::string& s, int def) {
  int v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() ? def : v;
}

}  // namespace

// Built once on first call. A model's position in this list is what ModelIndex stores, so
// reordering entries changes which model a stored index means.
const std::vector<TFiscalModel>& FiscalModels() {
  static const std::vector<TFiscalModel> models = {
      {500, "Автоматически(АТОЛ)"}, {93, "АТОЛ 1Ф"},   {67, "АТОЛ 11Ф"},   {81, "АТОЛ 20Ф"},
      {63, "АТОЛ 22Ф / FPrint-22 ПТК"}, {57, "АТОЛ 25Ф"}, {87, "АТОЛ 27Ф"}, {61, "АТОЛ 30Ф"},
      {77, "АТОЛ 42ФС"},           {80, "АТОЛ 50Ф"},  {64, "АТОЛ 52Ф"},   {62, "АТОЛ 55Ф"},
      {75, "АТОЛ 60Ф"},            {69, "АТОЛ 77Ф"},  {72, "АТОЛ 90Ф"},   {82, "АТОЛ 91Ф"},
      {84, "АТОЛ 92Ф"},            {86, "АТОЛ Sigma 10 (АТОЛ 150Ф)"}, {90, "АТОЛ Sigma 7Ф"},
      {91, "АТОЛ Sigma 8Ф"},       {76, "Казначей ФА"}};
  return models;
}

// LoadSettings, CheckConnection and SaveSettings dereference FFiscal, so it must be non-null when
// they run.
TFiscalSettingsForm::TFiscalSettingsForm(TATOL_OLE_10_Fiscal* Fiscal) : FFiscal(Fiscal) {}

int32_t TFiscalSettingsForm::GetSelectedModelID() const {
  const auto& m = FiscalModels();
  // -1 means no model is chosen; CheckConnection and SaveSettings refuse on it.
  return ModelIndex >= 0 && ModelIndex < static_cast<int>(m.size()) ? m[static_cast<size_t>(ModelIndex)].ID : -1;
}

void TFiscalSettingsForm::SelectModel(int32_t ID) {
  // An ID not in the table, such as 99 or the -1 LoadSettings passes for a missing ini key, leaves
  // no model selected.
  ModelIndex = -1;
  const auto& m = FiscalModels();
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i].ID == ID) {
      ModelIndex = static_cast<int>(i);
      break;
    }
}

void TFiscalSettingsForm::ConnectTypeChanged(int Index) {
  // Any index other than 0 counts as TCP. Switching either way resets the TCP address and port to
  // defaults.
  ConnectType = Index == 0 ? 0 : 1;
  TcpAddress = kDefaultAddress;
  TcpPort = kDefaultTcpPort;
}

void TFiscalSettingsForm::LoadSettings() {
  const TFiscalSettings& s = FFiscal->Settings();
  FFileName = s.IniFile.empty() ? DefaultFiscalIni(HostProgramPath()) : s.IniFile;
  platform::ForceDirectories(platform::ExtractFilePath(FFileName));
  FSection = s.IniSection.empty() ? FFiscal->GetIniSection() : s.IniSection;
  // A non-empty port means the register already holds settings, so they win over the ini.
  if (!s.ComPort.Port.empty()) {
    ConnectTypeChanged(s.ConnectType == ctCOM ? 0 : 1);
    SelectModel(s.ModelID);
    if (ConnectType != 0) {
      // For TCP the port number travels in the BaudRate field, both in memory and in the ini.
      TcpPort = s.ComPort.BaudRate;
      TcpAddress = s.ComPort.Port;
    } else {
      Baud = std::to_string(s.ComPort.BaudRate);
      PortName = s.ComPort.Port;
    }
    Department = s.Departament;
    Password = s.AdminPass;
  } else {
    const platform::IniFile ini(FFileName);
    // A non-numeric ConnectType reads as 0, which selects COM.
    ConnectTypeChanged(ToInt(ini.ReadString(FSection, "ConnectType", "0"), 0));
    const std::string model = ini.ReadString(FSection, "ModelID", "");
    SelectModel(model.empty() ? -1 : ToInt(model, -1));
    if (ConnectType != 0) {
      TcpPort = ToInt(ini.ReadString(FSection + ".Com", "BaudRate", "7778"), 7778);
      TcpAddress = ini.ReadString(FSection + ".Com", "Name", kDefaultAddress);
    } else {
      Baud = ini.ReadString(FSection + ".Com", "BaudRate", "115200");
      PortName = ini.ReadString(FSection + ".Com", "Name", "COM5");
    }
    Department = ToInt(ini.ReadString(FSection, "Department", "1"), 1);
    Password = ini.ReadString(FSection, "AdminPass", kDefaultPassword);
  }
  // Department is kept within 1..50, so an ini value of 0 becomes 1 and 75 becomes 50.
  if (Department < 1) Department = 1;
  if (Department > 50) Department = 50;
  // Keeps at most the first 8 bytes of the password.
  Password = Password.substr(0, 8);
}

void TFiscalSettingsForm::NoModel() {
  // ShowMessage is optional; without it the refusal is silent.
  if (ShowMessage) ShowMessage("Не выбрана модель ККМ\r\nПроверьте настройки", "Ошибка", TMessageIcon::Error);
}

void TFiscalSettingsForm::CheckConnection() {
  const int32_t model = GetSelectedModelID();
  if (model < 0) return NoModel();
  // The old settings and connection state are captured before anything changes, so restore can put
  // the register back whether the test succeeds or throws.
  const TFiscalSettings old = FFiscal->Settings();
  const bool was_connected = FFiscal->IsConnected();
  auto restore = [&] {
    FFiscal->Disconnect();
    FFiscal->SetSettings(old);
    // Reconnects only if the register was connected before, using 10 instead of the test's 1 as
    // the Connect argument.
    if (was_connected) FFiscal->Connect(10);
  };
  try {
    FFiscal->Disconnect();
    TFiscalSettings s = old;
    s.ConnectType = ConnectType == 0 ? ctCOM : ctTCP;
    if (ConnectType == 0) {
      s.ComPort.Port = PortName;
      s.ComPort.BaudRate = ToInt(Baud, 115200);
    } else {
      s.ComPort.Port = TcpAddress;
      s.ComPort.BaudRate = TcpPort;
    }
    s.AdminPass = Password;
    s.ModelID = model;
    FFiscal->SetSettings(s);
    // Three outcomes are reported: no connection, connected and fiscally ready, or connected but
    // not ready.
    if (!FFiscal->Connect(1)) {
      if (ShowMessage) ShowMessage("Подключение к ККМ не удлась\r\nПроверьте настройки", "Ошибка", TMessageIcon::Error);
    } else if (FFiscal->IsFiscalReady()) {
      if (ShowMessage) ShowMessage("Успешное подключение к ККМ", "Успешно", TMessageIcon::Information);
    } else if (ShowMessage) {
      ShowMessage("Подключение к ККМ произведено\r\nККМ не готов к работе.\r\nПроверьте состояние ККМ и принтера",
                  "Проверьте ККМ", TMessageIcon::Warning);
    }
  } catch (...) {
    // Restores before rethrowing so a failed test never leaves the form's trial settings applied.
    restore();
    throw;
  }
  restore();
}

bool TFiscalSettingsForm::SaveSettings() {
  const int32_t model = GetSelectedModelID();
  if (model < 0) {
    NoModel();
    return false;
  }
  // Starts from the register's current settings so fields the form does not edit are kept.
  TFiscalSettings s = FFiscal->Settings();
  if (ConnectType != 0) {
    s.ComPort.BaudRate = TcpPort;
    s.ComPort.Port = TcpAddress;
  } else {
    s.ComPort.BaudRate = ToInt(Baud, 115200);
    s.ComPort.Port = PortName;
  }
  s.Departament = Department;
  s.AdminPass = Password;
  s.ModelID = model;
  s.ConnectType = ConnectType == 0 ? ctCOM : ctTCP;
  FFiscal->SetSettings(s);
  // FFileName is empty until LoadSettings runs; in that case only the register is updated.
  if (!FFileName.empty()) {
    platform::IniFile ini(FFileName);
    // Keys and sections match what LoadSettings reads, so a save followed by a load round-trips.
    ini.WriteString(FSection, "ModelID", std::to_string(model));
    ini.WriteString(FSection + ".Com", "BaudRate", std::to_string(s.ComPort.BaudRate));
    ini.WriteString(FSection + ".Com", "Name", s.ComPort.Port);
    ini.WriteString(FSection, "ConnectType", std::to_string(ConnectType));
    ini.WriteString(FSection, "Department", std::to_string(Department));
    ini.WriteString(FSection, "AdminPass", Password);
  }
  return true;
}

}  // namespace tp::atol
