#pragma once
// The settings window "Настройки" without its widgets: the values its four
// pages show, where they are read from and written to ("Settings.ini",
// "Fiscal.ini", "Hardware.ini", the micro module's "micromgl.cfg" and the
// table cash_means of "cash.db"), the register plug-in it starts, and the
// rules that enable or show its controls. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "ui_core/desk_context.h"

namespace tp {

class TFiscalPluginConnector;

// Entries of the serial-port lists by index, as they are stored.
extern const std::vector<std::string> kSettingsBaudRates;    // "Custom", "110", ... "256000"
extern const std::vector<std::string> kSettingsDataBits;     // "5" ... "8"
extern const std::vector<std::string> kSettingsStopBits;     // "1", "1.5", "2"
extern const std::vector<std::string> kSettingsParity;       // "None", "Odd", "Even", "Mark", "Space"
extern const std::vector<std::string> kSettingsFlowControl;  // "Hardware", "Software", "None", "Custom"
// The speeds offered for the card terminals (stored as integers).
extern const std::vector<std::string> kTerminalBauds;
// Items of the terminal type list (0, 1, 2) and of the micro module's link (0, 1).
extern const std::vector<std::string> kPinpadTypes;
extern const std::vector<std::string> kUCSConnectionTypes;

// The register controls of the page "Фискальный регистратор"; any change of
// them means the plug-in must be started again before it is used.
struct TRegisterSettings {
  int LineFeed = 0;
  int LeftMargin = 0;
  std::string AdminPass;
  int PaperWidth = 40;
  int Department = 1;
  bool CutAfterCloseReceipt = false;
  std::string CashierPass;
  bool CashBoxEnable = false;
  bool AutoOpenCashBox = false;
  int ReceiptTimeout = 0;
  bool CutData = false;
  bool SendDigitalReceiptEnable = false;
  bool operator==(const TRegisterSettings&) const = default;
};

// One means of payment of the register in the cashless list.
struct TCashlessMean {
  int Id = 0;
  std::string Name;
  bool Checked = false;
};

// One entry of "Средство оплаты по умолчанию".
struct TDefaultMean {
  int Id = -1;
  std::string Caption;
};

// What the controls show. Before the first showing they hold their built-in states.
struct TSettingsValues {
  // "Общие"
  bool SeparatedBalance = false;
  bool ConfirmZReport = true;
  bool LogsAutoDeleted = true;
  int LogsDay = 365;  // 1 ... 3650
  bool ViewNumServise = false;
  bool CheckBadPays = true;
  bool AutoActCancelClosed = true;
  // "Бэкап базы данных": shown, stored nowhere.
  bool Backup = false;
  int BackupOption = 0;  // 0 ... 2; 2 is "После каждых" the count
  int BackupCount = 1;   // 1 ... 50

  // "Сканер штрих кода"
  bool EnableScanner = false;
  int Protocol = 0;  // 0 serial port, 1 keyboard emulation
  std::string Port;
  int BaudRate = 7, DataBits = 3, StopBits = 0, FlowControl = 0, Parity = 0;

  // "Фискальный регистратор": list index, 0 "Нет", then the register table.
  int FRPlugin = 0;
  TRegisterSettings Register;
  int TaxLine = -1;  // selected line of the tax list, -1 none

  // "Безналичный расчет"
  bool UseCashless = false;
  std::vector<TCashlessMean> Cashless;
  bool UseRadioPayMeans = false;
  int DefaultPayMean = -1;  // the stored id, kept while the list changes
  int PinpadType = -1;      // -1 none chosen, else 0, 1, 2
  std::string TerminalID;
  std::string DCPort = "COM1";
  std::string DCBaud = "115200";
  std::string MMPath;
  int UCSConnectionType = -1;  // -1 none, 0 TCP/IP, 1 USB/COM
  std::string UCSIp;
  std::string UCSTcpPort = "4001";
  std::string UCSPort = "COM1";
  std::string UCSBaud = "115200";
};

// Which controls are enabled or shown for the values.
struct TSettingsEnablement {
  bool LogsDay = false;
  bool BackupCount = false;
  bool ScannerPortGroup = false;  // within the scanner group
  bool AutoOpenCashBox = false;
  bool PinpadNumber = false;
  bool DCPortAndBaud = false;
  bool UCSGroup = false;
  bool UCSTcp = false;
  bool UCSCom = false;
};
TSettingsEnablement SettingsEnablement(const TSettingsValues& v);

class TSettingsController {
 public:
  struct Hooks {
    // The main window's balance and credit labels.
    std::function<void(bool)> ShowBalance;
    // The main window's card terminal binding and its interface rebuild.
    std::function<void(bool)> CardPayEnable;
    std::function<void()> ChangeGUI;
  };

  // What the context refers to outlives the controller.
  TSettingsController(TFiscalPluginConnector& Fiscal, const TDeskContext& Ctx, Hooks H);

  TSettingsValues& Values() { return FValues; }
  const TSettingsValues& Values() const { return FValues; }
  // "Нет" and the register display names.
  const std::vector<std::string>& FRList() const { return FFRList; }
  // Names of the register's tax lines, in order.
  std::vector<std::string> TaxNames() const;
  bool FRReinit() const { return FFRReinit; }
  bool CashlessUpdated() const { return FCashlessUpdated; }
  // The register answered its means of payment at the last loading.
  bool MeansRead() const { return FMeansRead; }

  // Showing: the plug-in list, the settings, the cashless page.
  void FormShow();
  // Reads the options, the scanner and the chosen register's section.
  void LoadSettings();
  // Reads the chosen register's section of "Fiscal.ini" (also after the
  // plug-in's own settings dialog).
  void LoadRegisterSettings();
  // A register control was edited.
  void RegisterChanged() { FFRReinit = true; }
  // Another plug-in chosen from the list.
  void ChangePlugin(int Index);
  // Starts the plug-in again when a register setting changed; false when that failed.
  bool UseRegister();
  // "Тест": the short X report in a box.
  void TestRegister();
  // "Настройки ККМ": the plug-in's own dialog, then its section read again.
  void ShowRegisterProperties();

  // The cashless page brought to the front: means, terminal type, its fields.
  void PaymentSettingsShow();
  // "Обновить": the means of payment of the register against cash_means.
  void UpdateCashless();
  // "Не установлено", "Наличные" and every checked means.
  std::vector<TDefaultMean> DefaultMeans() const;
  // Index in DefaultMeans of the stored default (0 when it is not there).
  int DefaultMeanIndex() const;
  void SelectDefaultMean(int Index);

  // A micro module folder from the folder dialog: taken (with a trailing
  // "/") when it holds "BIN/libucs_ms.so" and "micromgl.cfg", else a warning box.
  bool SelectMMPath(const std::string& Folder);
  // The built-in micro module folder.
  static std::string DefaultMMPath(const TDeskContext& Ctx);

  // Serial ports present plus the stored one (when not among them).
  static std::vector<std::string> PortList(const std::string& Stored);

  // "Применить": true when the window closes.
  bool Accept();
  // "Отмена": nothing written; the balance labels and the register plug-in
  // go back to what they were before the showing.
  void Cancel();
  // The balance check box changed: the labels follow at once.
  void SetSeparatedBalance(bool Value);

 private:
  std::string FiscalSection() const;
  void ReadTaxLine();
  void SaveCashlessSettings();
  void WriteMicroModuleConfig(const std::string& Folder);
  int ReadListIndex(const std::string& File, const std::string& Section, const std::string& Key, int Def,
                    int Count);

  TFiscalPluginConnector& FFiscal;
  TDeskContext FCtx;
  Hooks FHooks;
  TLog& FLog;
  TSettingsValues FValues;
  std::vector<std::string> FFRList;
  bool FFRReinit = false;
  bool FCashlessUpdated = false;
  bool FMeansRead = false;
  int FTaxIndex = 0;  // TaxIndex of the section as read
  // What Cancel restores.
  bool FShownBalance = false;
  bool FShownInited = false;
  int FShownFRIndex = -1;
  bool FShownFRDisabled = true;
};

}  // namespace tp
