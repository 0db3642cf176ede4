#pragma once
// The settings dialog of Comreg without its widgets: the model table, what
// the fields hold, the connection type switch, the connection check and the
// save. The Qt view only shows the fields and forwards the buttons.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fiscal/abstract_fiscal.h"

namespace tp::atol {

class TATOL_OLE_10_Fiscal;

struct TFiscalModel {
  int32_t ID;
  const char* Name;
};

// The models offered, in the order the model box lists them.
const std::vector<TFiscalModel>& FiscalModels();

enum class TMessageIcon { Information, Warning, Error };

class TFiscalSettingsForm {
 public:
  static constexpr const char* kCaption = "Настройка ККМ";
  // The register's address in a fresh TCP setup, and its default password.
  static constexpr const char* kDefaultAddress = "192.168.10.1";
  static constexpr const char* kDefaultPassword = "0";
  static constexpr int kDefaultTcpPort = 5555;

  explicit TFiscalSettingsForm(TATOL_OLE_10_Fiscal* Fiscal);

  // Fills the fields from the register's settings or, when it has no port
  // yet, from the settings file.
  void LoadSettings();
  // "Тип подключения" changed: resets the TCP fields.
  void ConnectTypeChanged(int Index);
  // "Проверить" and "Сохранить".
  void CheckConnection();
  bool SaveSettings();
  // The chosen model's ID, -1 when none.
  int32_t GetSelectedModelID() const;

  // The fields.
  int ModelIndex = -1;  // row of FiscalModels(), -1 none
  int ConnectType = 0;  // 0 serial port, 1 TCP socket
  std::string PortName;
  std::string Baud = "115200";
  std::string TcpAddress;
  int TcpPort = 0;
  std::string Password;  // at most 8 characters
  int Department = 1;    // 1 to 50
  bool ComPanelVisible() const { return ConnectType == 0; }

  std::string FileName() const { return FFileName; }
  std::string Section() const { return FSection; }

  // Shows a message box: (text, caption, icon).
  std::function<void(const std::string&, const std::string&, TMessageIcon)> ShowMessage;

 private:
  void NoModel();
  void SelectModel(int32_t ID);

  TATOL_OLE_10_Fiscal* FFiscal;
  std::string FFileName;
  std::string FSection;
};

}  // namespace tp::atol
