#pragma once
// The settings dialog of Serialreg without its widgets: what the fields hold,
// the connection check and the save. The Qt view only shows the fields and
// forwards the buttons.
#include <functional>
#include <string>
#include <vector>

#include "fiscal/abstract_fiscal.h"

namespace tp::alfa {

class TAlphaProject_Fiscal;

enum class TMessageIcon { Information, Warning, Error };

class TFiscalSettingsForm {
 public:
  static constexpr const char* kCaption = "Настройка ККМ";

  explicit TFiscalSettingsForm(TAlphaProject_Fiscal* Fiscal);

  // Fills the fields from the register's settings or, when it has no port
  // yet, from the settings file.
  void LoadSettings();
  // "Проверить": connects once with the fields' values, tells the outcome,
  // then puts the register back as it was.
  void CheckConnection();
  // "Сохранить": the register's settings and the file take the fields.
  void SaveSettings();

  // The fields.
  std::string PortName;
  std::string Baud = "115200";
  std::string Password;  // at most 4 characters
  int Department = 1;    // 1 to 50
  bool SaveEnabled = false;

  std::string FileName() const { return FFileName; }
  std::string Section() const { return FSection; }
  // Baud rates offered in the list.
  static std::vector<std::string> BaudRates();

  // Shows a message box: (lines, caption, icon).
  std::function<void(const std::string&, const std::string&, TMessageIcon)> ShowMessage;

 private:
  TFiscalSettings Chosen() const;
  void RestoreConnection(bool WasConnected, const TFiscalSettings& Old);

  TAlphaProject_Fiscal* FFiscal;
  std::string FFileName;
  std::string FSection;
};

}  // namespace tp::alfa
