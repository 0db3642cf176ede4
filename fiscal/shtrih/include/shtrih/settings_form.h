#pragma once
// The settings dialog of Tallyhost without its window: the values of its
// controls, what each button does with the register object, and the message
// boxes it shows. The Qt window (qt_views.cpp) only mirrors the values and
// forwards the clicks; tests drive this class directly.
#include <cstdint>
#include <string>

#include "fiscal/abstract_fiscal.h"

namespace tp {

class TSHTRIH_OLE_13_Fiscal;

enum class TMessageKind { Error, Information, Warning };

// What the window does for the dialog.
class ISettingsView {
 public:
  virtual ~ISettingsView() = default;
  virtual void ShowMessage(const std::string& Text, const std::string& Caption, TMessageKind Kind) = 0;
  // The window handle handed to the driver's own dialogs.
  virtual uint32_t Handle() = 0;
};

// The controls' values.
struct TSettingsControls {
  int TypeConnect = 0;              // cbTypeConnect: 0 "COM порт", 1 "TCP сокет"
  std::string PortName = "COM1";    // cbPortName
  std::string ComBaud = "115200";   // cbComBaud
  std::string TCPAddress;           // edTCPAddress
  int32_t TCPPort = 0;              // edTCPPort
  int32_t Password = 0;             // edPassword
  int32_t Department = 1;           // edDepartment, 1 to 50
  bool COMVisible = true;           // pCOM
  bool TCPVisible = false;          // pTCP
  bool TablesEnabled = false;       // btShowTables
  bool PropertiesEnabled = false;   // btShowProperties
  bool SaveEnabled = false;         // btSave
};

class TFiscalSettingsForm {
 public:
  TFiscalSettingsForm(TSHTRIH_OLE_13_Fiscal& Fiscal, ISettingsView& View);

  TSettingsControls& Controls() { return FControls; }
  const std::string& FileName() const { return FFileName; }
  const std::string& Section() const { return FSection; }

  void FormShow() { LoadSettings(); }
  void cbTypeConnectChange();
  void btCheckConnectClick();
  void btShowTablesClick();
  void btShowPropertiesClick();
  // Saves and answers true (the dialog closes with OK); false while the
  // save button is disabled.
  bool btSaveClick();
  void LoadSettings();
  void SaveSettings();

 private:
  bool ApplyAndConnect();
  bool RestoreConnection();
  int32_t BaudOrDefault() const;

  TSHTRIH_OLE_13_Fiscal& FFiscal;
  ISettingsView& FView;
  TSettingsControls FControls;
  std::string FFileName;
  std::string FSection;
  TFiscalSettings FOldSettings;
  bool FConnected = false;
};

}  // namespace tp
