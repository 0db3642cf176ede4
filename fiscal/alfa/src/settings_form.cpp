/*
 * Holds the edit values of a COM-port settings dialog and moves them between the fiscal object and
 * an ini file. LoadSettings fills the values and also sets the file name and section that
 * SaveSettings writes to. Chosen turns the values into settings. CheckConnection tries those
 * settings on the live object and afterwards puts the previous settings and link back. Saving is
 * enabled only after a successful trial connect.
 */
#include "alfa/settings_form.h"

#include <charconv>

#include "alfa/serialreg_fiscal.h"
#include "fiscal/fiscal_dll_interface.h"
#include "fiscal/fiscal_settings.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace tp::alfa {
namespace {

// Accepts only a whole decimal string. Empty input, trailing characters as in "12a", or a value
// outside int range all give def.
int ToInt(const std::string& s, int def) {
  int v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() ? def : v;
}

}  // namespace

TFiscalSettingsForm::TFiscalSettingsForm(TAlphaProject_Fiscal* Fiscal) : FFiscal(Fiscal) {}

std::vector<std::string> TFiscalSettingsForm::BaudRates() {
  return {"1200", "2400", "4800", "9600", "14400", "19200", "38400", "57600", "115200"};
}

void TFiscalSettingsForm::LoadSettings() {
  const TFiscalSettings& s = FFiscal->Settings();
  FFileName = s.IniFile.empty() ? DefaultFiscalIni(HostProgramPath()) : s.IniFile;
  platform::ForceDirectories(platform::ExtractFilePath(FFileName));
  FSection = s.IniSection.empty() ? std::string("AlphaProject") : s.IniSection;
  // A configured port means the object already holds settings, so they win over the file.
  // Otherwise the file is read, with defaults for missing keys.
  if (!s.ComPort.Port.empty()) {
    Baud = std::to_string(s.ComPort.BaudRate);
    PortName = s.ComPort.Port;
    Department = s.Departament;
    Password = s.AdminPass;
  } else {
    const platform::IniFile ini(FFileName);
    Baud = ini.ReadString(FSection + ".Com", "BaudRate", "115200");
    PortName = ini.ReadString(FSection + ".Com", "Name", "COM1");
    Department = ToInt(ini.ReadString(FSection, "Department", "1"), 1);
    Password = ini.ReadString(FSection, "AdminPass", "ZEBQ");
  }
  // Department is kept within 1..50 and the password to at most four characters, whichever source
  // supplied them.
  if (Department < 1) Department = 1;
  if (Department > 50) Department = 50;
  Password = Password.substr(0, 4);
  SaveEnabled = false;
}

TFiscalSettings TFiscalSettingsForm::Chosen() const {
  // Starts from the object's current settings so that fields the form does not edit survive. The
  // connection type is always COM, and an unparsable baud rate becomes 115200.
  TFiscalSettings s = FFiscal->Settings();
  s.ConnectType = tp::ctCOM;
  s.ComPort.Port = PortName;
  s.ComPort.BaudRate = ToInt(Baud, 115200);
  s.AdminPass = Password.substr(0, 4);
  s.Departament = Department;
  return s;
}

void TFiscalSettingsForm::CheckConnection() {
  const bool was_connected = FFiscal->IsConnected();
  const TFiscalSettings old = FFiscal->Settings();
  FFiscal->Disconnect();
  FFiscal->SetSettings(Chosen());
  // Makes one attempt only, so a wrong port fails fast.
  if (FFiscal->Connect(1)) {
    if (FFiscal->IsFiscalReady()) {
      if (ShowMessage) ShowMessage("Успешное подключение к ККМ", "Успешно", TMessageIcon::Information);
    } else if (ShowMessage) {
      ShowMessage("Подключение к ККМ произведено\nККМ не готов к работе.\nПроверьте не состояние ККМ и принтера",
                  "Проверьте ККМ", TMessageIcon::Warning);
    }
    SaveEnabled = true;
  } else if (ShowMessage) {
    ShowMessage("Подключение к ККМ не удлась\nПроверьте настройки", "Ошибка", TMessageIcon::Error);
  }
  // Runs on success and failure alike, so a trial never leaves the object on the trial settings.
  RestoreConnection(was_connected, old);
}

void TFiscalSettingsForm::RestoreConnection(bool WasConnected, const TFiscalSettings& Old) {
  FFiscal->Disconnect();
  FFiscal->SetSettings(Old);
  // Reconnects, with up to three attempts, only if the link was up before the trial.
  if (WasConnected) FFiscal->Connect(3);
}

void TFiscalSettingsForm::SaveSettings() {
  FFiscal->SetSettings(Chosen());
  // Without a file name from LoadSettings, the settings are only applied in memory.
  if (FFileName.empty()) return;
  platform::IniFile ini(FFileName);
  const TFiscalSettings s = Chosen();
  ini.WriteString(FSection, "Department", std::to_string(s.Departament));
  ini.WriteString(FSection, "AdminPass", s.AdminPass);
  ini.WriteString(FSection + ".Com", "BaudRate", std::to_string(s.ComPort.BaudRate));
  ini.WriteString(FSection + ".Com", "Name", s.ComPort.Port);
}

}  // namespace tp::alfa
