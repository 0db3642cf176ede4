/*
 * Keeps the settings dialog's logic apart from any toolkit: TSettingsControls holds the entered
 * values, LoadSettings fills it from the register's current settings or from an INI file, and the
 * button handlers turn it back into TFiscalSettings. Check, Tables and Properties apply the
 * entries, connect once and act. They then restore the previous settings and connection, also when
 * an exception passes through. Only Save keeps the new values, in the register and, when a file
 * name is known, in the INI file.
 */
#include "shtrih/settings_form.h"

#include "platform/ini.h"
#include "platform/paths.h"
#include "shtrih/shtrih_fiscal.h"
#include "shtrih_internal.h"

namespace tp {

using shtrih::StrToIntDef;

TFiscalSettingsForm::TFiscalSettingsForm(TSHTRIH_OLE_13_Fiscal& Fiscal, ISettingsView& View)
    : FFiscal(Fiscal), FView(View) {}

int32_t TFiscalSettingsForm::BaudOrDefault() const { return StrToIntDef(FControls.ComBaud, 115200); }

// Clears the TCP address and sets the TCP port to 7778 even when switching to COM, so LoadSettings
// calls it before filling in the address and port.
void TFiscalSettingsForm::cbTypeConnectChange() {
  FControls.TCPAddress.clear();
  FControls.TCPPort = 7778;
  FControls.COMVisible = FControls.TypeConnect == 0;
  FControls.TCPVisible = !FControls.COMVisible;
}

void TFiscalSettingsForm::LoadSettings() {
  const TFiscalSettings& s = FFiscal.Settings();
  FFileName = s.IniFile;
  FSection = s.IniSection;
  if (FFileName.empty()) {
    FFileName = platform::ExpandPath(FFiscal.Environment().DefaultIni);
    platform::ForceDirectories(platform::ExtractFilePath(FFileName));
  }
  if (FSection.empty()) FSection = FFiscal.GetIniSection();

  // A port already in the register's settings wins over the INI file. For TCP the BaudRate field
  // carries the TCP port, so a stored 7778 shows as the TCP port.
  if (!s.ComPort.Port.empty()) {
    FControls.TypeConnect = s.ConnectType == ctTCP ? 1 : 0;
    cbTypeConnectChange();
    if (s.ConnectType == ctTCP) {
      FControls.TCPPort = s.ComPort.BaudRate;
      FControls.TCPAddress = s.ComPort.Port;
    } else {
      FControls.ComBaud = std::to_string(s.ComPort.BaudRate);
      FControls.PortName = s.ComPort.Port;
    }
    FControls.Department = s.Departament;
    FControls.Password = StrToIntDef(s.AdminPass, 0);
    return;
  }
  platform::IniFile ini(FFileName);
  const std::string com = FSection + ".Com";
  // Any stored ConnectType other than 1, including non-numeric text, reads as COM.
  FControls.TypeConnect = StrToIntDef(ini.ReadString(FSection, "ConnectType", "0"), 0) == 1 ? 1 : 0;
  cbTypeConnectChange();
  if (FControls.TypeConnect == 1) {
    FControls.TCPPort = StrToIntDef(ini.ReadString(com, "BaudRate", "7778"), 7778);
    FControls.TCPAddress = ini.ReadString(com, "Name", "COM5");
  } else {
    FControls.ComBaud = ini.ReadString(com, "BaudRate", "115200");
    FControls.PortName = ini.ReadString(com, "Name", "COM5");
  }
  FControls.Department = StrToIntDef(ini.ReadString(FSection, "Department", "1"), 1);
  // The INI default is the register's default admin pass; text that is not a number shows as 0.
  FControls.Password = StrToIntDef(ini.ReadString(FSection, "AdminPass", FFiscal.GetDefaultAdminPass()), 0);
}

// The previous connection state and settings are saved before anything changes, so
// RestoreConnection can go back to them. Department is not applied here, and only one connect
// attempt is made.
bool TFiscalSettingsForm::ApplyAndConnect() {
  FConnected = FFiscal.IsConnected();
  FOldSettings = FFiscal.Settings();
  FFiscal.Disconnect();
  TFiscalSettings s = FFiscal.Settings();
  if (FControls.TypeConnect == 0) {
    s.ConnectType = ctCOM;
    s.ComPort.Port = FControls.PortName;
    s.ComPort.BaudRate = BaudOrDefault();
  } else {
    s.ConnectType = ctTCP;
    s.ComPort.Port = FControls.TCPAddress;
    s.ComPort.BaudRate = FControls.TCPPort;
  }
  s.AdminPass = std::to_string(FControls.Password);
  FFiscal.SetSettings(s);
  return FFiscal.Connect(1);
}

bool TFiscalSettingsForm::RestoreConnection() {
  FFiscal.Disconnect();
  FFiscal.SetSettings(FOldSettings);
  // A register that was disconnected before stays disconnected; otherwise it reconnects with up to
  // three attempts.
  return FConnected ? FFiscal.Connect(3) : true;
}

void TFiscalSettingsForm::btCheckConnectClick() {
  try {
    if (!ApplyAndConnect()) {
      FView.ShowMessage("Подключение к ККМ не удлась\r\nПроверьте настройки", "Ошибка", TMessageKind::Error);
    } else {
      if (FFiscal.IsFiscalReady())
        FView.ShowMessage("Успешное подключение к ККМ", "Успешно", TMessageKind::Information);
      else
        FView.ShowMessage("Подключение к ККМ произведено\r\nККМ не готов к работе.\r\nПроверьте не состояние ККМ и принтера",
                          "Проверьте ККМ", TMessageKind::Warning);
      // A successful connection, ready or not, unlocks Tables, Properties and Save.
      FControls.TablesEnabled = FControls.PropertiesEnabled = FControls.SaveEnabled = true;
    }
  } catch (...) {
    RestoreConnection();
    throw;
  }
  RestoreConnection();
}

void TFiscalSettingsForm::btShowTablesClick() {
  // A failed connection with the dialog's values puts the previous
  // settings and connection back as well.
  try {
    if (ApplyAndConnect()) FFiscal.ShowDrvTables(FView.Handle());
  } catch (...) {
    RestoreConnection();
    throw;
  }
  RestoreConnection();
}

void TFiscalSettingsForm::btShowPropertiesClick() {
  try {
    if (ApplyAndConnect()) FFiscal.ShowDrvProperties(FView.Handle());
  } catch (...) {
    RestoreConnection();
    throw;
  }
  RestoreConnection();
}

bool TFiscalSettingsForm::btSaveClick() {
  if (!FControls.SaveEnabled) return false;
  SaveSettings();
  return true;
}

void TFiscalSettingsForm::SaveSettings() {
  TFiscalSettings s = FFiscal.Settings();
  s.ConnectType = FControls.TypeConnect == 1 ? ctTCP : ctCOM;
  if (s.ConnectType == ctTCP) {
    s.ComPort.BaudRate = FControls.TCPPort;
    s.ComPort.Port = FControls.TCPAddress;
  } else {
    s.ComPort.BaudRate = BaudOrDefault();
    s.ComPort.Port = FControls.PortName;
  }
  s.Departament = FControls.Department;
  s.AdminPass = std::to_string(FControls.Password);
  FFiscal.SetSettings(s);
  if (FFileName.empty()) return;
  platform::IniFile ini(FFileName);
  ini.WriteString(FSection, "Department", std::to_string(s.Departament));
  ini.WriteString(FSection, "AdminPass", s.AdminPass);
  // The TCP port is stored under BaudRate and the address under Name, the same keys LoadSettings
  // reads.
  ini.WriteString(FSection, "ConnectType", std::to_string(FControls.TypeConnect));
  ini.WriteString(FSection + ".Com", "BaudRate", std::to_string(s.ComPort.BaudRate));
  ini.WriteString(FSection + ".Com", "Name", s.ComPort.Port);
}

}  // namespace tp
