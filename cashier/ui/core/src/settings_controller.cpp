/*
 * Backs the settings window. It holds the edited values in FValues, loads them from the settings
 * ini and from the fiscal plug-in's ini section, and writes them back on Accept. FormShow must run
 * first: it lists the plug-ins and records which register was running so Cancel can restore it,
 * then loads the settings and the card-terminal group. FFRReinit marks that the register plug-in
 * must be restarted, and UseRegister does that before each action that talks to the register. The
 * cashless group reads payment means from the register's tables, and Accept saves them only after
 * they were refreshed.
 */
#include "ui_core/settings_controller.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_constants.h"
#include "operations/ui_services.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/serial_port.h"

namespace tp {

// The ini stores positions in these lists, not the texts: a scanner BaudRate of 7 means "9600",
// and a DataBits of 3 means "8".
const std::vector<std::string> kSettingsBaudRates = {"Custom", "110",   "300",   "600",   "1200",   "2400",
                                                     "4800",   "9600",  "14400", "19200", "38400",  "56000",
                                                     "57600",  "115200", "128000", "256000"};
const std::vector<std::string> kSettingsDataBits = {"5", "6", "7", "8"};
const std::vector<std::string> kSettingsStopBits = {"1", "1.5", "2"};
const std::vector<std::string> kSettingsParity = {"None", "Odd", "Even", "Mark", "Space"};
const std::vector<std::string> kSettingsFlowControl = {"Hardware", "Software", "None", "Custom"};
const std::vector<std::string> kTerminalBauds = {"1200",  "2400",  "4800",  "9600",   "14400",  "19200",
                                                 "38400", "56000", "57600", "115200", "128000", "256000"};
const std::vector<std::string> kPinpadTypes = {"DualConnector INPAS", "МикроМодуль UCS",
                                               "Работа с внешним терминалом"};
const std::vector<std::string> kUCSConnectionTypes = {"TCP/IP", "USB/COM"};

namespace {

const char kScanner[] = "BarCodeScanner";
const char kOptions[] = "Options";
const char kTerminal[] = "POSCardTerminal";
// The registers' own default password, as the plug-ins read it when the key is missing.
const char kDefaultRegisterPass[] = "30";

// An integer text of an edit; `def` when it does not read.
int TextInteger(const std::string& text, int def) {
  int v = 0;
  return TryParseIniInteger(text, &v) ? v : def;
}

void SettingsBox(const std::string& text, const std::string& caption, int kind) {
  if (IUIServices* ui = UIServices()) ui->Notify(text, caption, kind);
}

// The shared wait window for one piece of work; hidden however the work ends.
class TWaitScope {
 public:
  // Without UI services or a wait form, the scope does nothing.
  explicit TWaitScope(const std::string& text) {
    IUIServices* ui = UIServices();
    wait_ = ui ? ui->WaitForm() : nullptr;
    if (!wait_) return;
    wait_->SetText(text, false);
    wait_->SetShowCancelButton(false);
    wait_->Show();
  }
  ~TWaitScope() {
    if (wait_) wait_->Hide();
  }
  TWaitScope(const TWaitScope&) = delete;
  TWaitScope& operator=(const TWaitScope&) = delete;

 private:
  IWaitForm* wait_ = nullptr;
};

}  // namespace

// Backup count is enabled only for backup option 2, and the scanner port group only for protocol
// 0. The DualConnector port and baud are enabled for pinpad type 0. The UCS group is enabled for
// type 1, with its TCP or COM part picked by connection type 0 or 1.
TSettingsEnablement SettingsEnablement(const TSettingsValues& v) {
  TSettingsEnablement e;
  e.LogsDay = v.LogsAutoDeleted;
  e.BackupCount = v.Backup && v.BackupOption == 2;
  e.ScannerPortGroup = v.Protocol == 0;
  e.AutoOpenCashBox = v.Register.CashBoxEnable;
  e.PinpadNumber = v.PinpadType == 0 || v.PinpadType == 1;
  e.DCPortAndBaud = v.PinpadType == 0;
  e.UCSGroup = v.PinpadType == 1;
  e.UCSTcp = e.UCSGroup && v.UCSConnectionType == 0;
  e.UCSCom = e.UCSGroup && v.UCSConnectionType == 1;
  return e;
}

TSettingsController::TSettingsController(TFiscalPluginConnector& Fiscal, const TDeskContext& Ctx, Hooks H)
    : FFiscal(Fiscal), FCtx(Ctx), FHooks(std::move(H)), FLog(TLog::GetInstance()) {}

std::string TSettingsController::FiscalSection() const {
  // FRPlugin counts "Нет" as 0, so the plug-in index is FRPlugin - 1, which is -1 for "Нет".
  return TFiscalPluginConnector::GetSectionName(FValues.FRPlugin - 1);
}

std::string TSettingsController::DefaultMMPath(const TDeskContext& Ctx) { return Ctx.Files.ToolsPath + "UCS/"; }

std::vector<std::string> TSettingsController::PortList(const std::string& Stored) {
  std::vector<std::string> ports = platform::ListSerialPorts();
  // A stored port that the system no longer lists is appended, so the saved choice can still be
  // shown.
  if (!Stored.empty() && std::find(ports.begin(), ports.end(), Stored) == ports.end()) ports.push_back(Stored);
  return ports;
}

int TSettingsController::ReadListIndex(const std::string& File, const std::string& Section, const std::string& Key,
                                       int Def, int Count) {
  // A value outside 0..Count-1, for example BaudRate=20 against 16 entries, is logged and replaced
  // by Def.
  const int v = ReadIniInteger(File, Section, Key, Def);
  if (v >= 0 && v < Count) return v;
  FLog.Add("[TSettingsForm.LoadSettings] [" + Section + "] " + Key + "=" + std::to_string(v) +
               " вне списка, взято значение по умолчанию " + std::to_string(Def),
           lmWarning);
  return Def;
}

void TSettingsController::FormShow() {
  // FFRList is "Нет" followed by the plug-in names, so a list position is the configured index +
  // 1, and -1 maps to "Нет".
  FFRList = {"Нет"};
  std::vector<std::string> names;
  TFiscalPluginConnector::GetFRList(&names);
  FFRList.insert(FFRList.end(), names.begin(), names.end());
  const int fr_index = TFiscalPluginConnector::ConfiguredIndex();
  if (fr_index >= -1 && fr_index < static_cast<int>(names.size())) {
    FValues.FRPlugin = fr_index + 1;
  } else {
    FLog.Add("[TSettingsForm.FormShow] [Fiscal] FRIndex=" + std::to_string(fr_index) +
                 " вне списка, выбрано \"Нет\"",
             lmWarning);
    FValues.FRPlugin = 0;
  }
  // The running register's state is recorded before LoadSettings so Cancel can put it back.
  FShownInited = FFiscal.Inited();
  FShownFRIndex = FFiscal.FRIndex();
  FShownFRDisabled = FFiscal.FRDisabled();
  LoadSettings();
  // Recorded after LoadSettings, which may already have pushed the stored flag to ShowBalance.
  FShownBalance = FValues.SeparatedBalance;
  PaymentSettingsShow();
}

void TSettingsController::LoadSettings() {
  // Cleared here; LoadRegisterSettings may set it again when the section's values differ from
  // those held.
  FFRReinit = false;
  const std::string ini = FCtx.SettingsIni();
  TSettingsValues& v = FValues;
  v.EnableScanner = ReadIniBool(ini, kScanner, "EnableScanner", false);
  v.Protocol = ReadListIndex(ini, kScanner, "Protocol", 0, 2);
  v.Port = ReadIniString(ini, kScanner, "Port", "");
  v.BaudRate = ReadListIndex(ini, kScanner, "BaudRate", 7, static_cast<int>(kSettingsBaudRates.size()));
  v.DataBits = ReadListIndex(ini, kScanner, "DataBits", 3, static_cast<int>(kSettingsDataBits.size()));
  v.StopBits = ReadListIndex(ini, kScanner, "StopBits", 0, static_cast<int>(kSettingsStopBits.size()));
  v.FlowControl = ReadListIndex(ini, kScanner, "FlowControl", 0, static_cast<int>(kSettingsFlowControl.size()));
  v.Parity = ReadListIndex(ini, kScanner, "Parity", 0, static_cast<int>(kSettingsParity.size()));

  const bool balance = v.SeparatedBalance;
  v.SeparatedBalance = ReadIniBool(ini, kOptions, "SeparatedBalance", false);
  // ShowBalance fires only when the stored flag differs from the one held, so the main window
  // follows the file.
  if (v.SeparatedBalance != balance && FHooks.ShowBalance) FHooks.ShowBalance(v.SeparatedBalance);
  v.ConfirmZReport = ReadIniBool(ini, kOptions, "ConfirmZReport", true);
  v.LogsAutoDeleted = ReadIniBool(ini, kOptions, "LogsAutoDeleted", true);
  // Read as text: a value that is not an integer gives 365, and values outside 1..3650 are logged
  // and replaced by 365.
  const int days = TextInteger(ReadIniString(ini, kOptions, "LogsDay", "365"), 365);
  if (days >= 1 && days <= 3650) {
    v.LogsDay = days;
  } else {
    FLog.Add("[TSettingsForm.LoadSettings] [Options] LogsDay=" + std::to_string(days) +
                 " вне диапазона, взято значение по умолчанию 365",
             lmWarning);
    v.LogsDay = 365;
  }
  v.ViewNumServise = ReadIniBool(ini, kOptions, "ViewNumServise", false);
  v.CheckBadPays = ReadIniBool(ini, kOptions, "CheckBadPays", true);
  v.AutoActCancelClosed = ReadIniBool(ini, kOptions, "AutoActCancelClosed", true);
  v.UseRadioPayMeans = ReadIniBool(ini, kOptions, "UseRadioPayMeans", false);
  v.DefaultPayMean = ReadIniInteger(ini, kOptions, "DefaultPayMean", -1);

  LoadRegisterSettings();
  ReadTaxLine();
}

void TSettingsController::LoadRegisterSettings() {
  const std::string& ini = FCtx.Files.FiscalIni;
  const std::string section = FiscalSection();
  TRegisterSettings r;
  r.AdminPass = ReadIniString(ini, section, "AdminPass", kDefaultRegisterPass);
  r.CashierPass = ReadIniString(ini, section, "CashierPass", kDefaultRegisterPass);
  r.LeftMargin = ReadIniInteger(ini, section, "LeftMargin", 0);
  r.LineFeed = ReadIniInteger(ini, section, "LineFeed", 0);
  r.PaperWidth = ReadIniInteger(ini, section, "PaperWidth", 40);
  r.Department = ReadIniInteger(ini, section, "Department", 1);
  r.CutAfterCloseReceipt = ReadIniBool(ini, section, "CutAfterCloseReceipt", false);
  r.CashBoxEnable = ReadIniBool(ini, section, "CashBoxEnable", false);
  // AutoOpenCashBox reads as false whenever CashBoxEnable is off.
  r.AutoOpenCashBox = r.CashBoxEnable && ReadIniBool(ini, section, "AutoOpenCashBox", false);
  r.SendDigitalReceiptEnable = ReadIniBool(ini, section, "SendDigitalReceiptEnable", false);
  r.ReceiptTimeout = ReadIniInteger(ini, section, "ReceiptTimeout", 0);
  r.CutData = ReadIniBool(ini, section, "CutData", false);
  // Controls that take another value count as edited.
  if (!(r == FValues.Register)) FFRReinit = true;
  FValues.Register = std::move(r);
  // Kept apart from FValues; ReadTaxLine maps it to a line of the register's tax list.
  FTaxIndex = ReadIniInteger(ini, section, "TaxIndex", 0);
}

std::vector<std::string> TSettingsController::TaxNames() const {
  std::vector<std::string> names;
  for (const auto& line : FFiscal.TaxDict()) names.push_back(line.second);
  return names;
}

void TSettingsController::ReadTaxLine() {
  try {
    const TTaxDict& dict = FFiscal.TaxDict();
    FValues.TaxLine = dict.empty() ? -1 : 0;
    for (std::size_t i = 1; i < dict.size(); ++i)
      if (dict[i].first == std::to_string(FTaxIndex)) FValues.TaxLine = static_cast<int>(i);
  } catch (const std::exception& e) {
    FLog.Add("[TSettingsForm.LoadSettings GetTax] [" + std::string(e.what()) + "]", lmWarning);
  }
}

bool TSettingsController::UseRegister() {
  // Restarts the plug-in only when FFRReinit is set and a plug-in is chosen, and returns true
  // otherwise. After a failed Init, FFRReinit stays set, so the next call tries again.
  if (!FFRReinit || FValues.FRPlugin <= 0) return true;
  FFiscal.Deinit();
  const bool ok = FFiscal.Init(FValues.FRPlugin - 1);
  FFRReinit = !ok;
  return ok;
}

void TSettingsController::ChangePlugin(int Index) {
  // Index is a list position, 0 being "Нет".
  if (Index < 0 || Index >= static_cast<int>(FFRList.size())) return;
  TWaitScope wait("Чтение данных из ККМ");
  FValues.FRPlugin = Index;
  LoadSettings();
  // Forced after LoadSettings so the plug-in restarts even when the new section's values match the
  // old ones.
  FFRReinit = true;
  UseRegister();
  // Read again because LoadSettings ran ReadTaxLine against the plug-in that was running before
  // the restart.
  ReadTaxLine();
}

void TSettingsController::TestRegister() {
  if (FValues.FRPlugin <= 0) return;
  if (!UseRegister()) return;
  if (!FFiscal.Inited() && !FFiscal.Init(FValues.FRPlugin - 1)) return;
  if (!FFiscal.Connect(5)) return;
  const TJsonResult x = FFiscal.GetSmallXReport();
  FFiscal.Disconnect();
  // When the read fails, an empty object is shown; the reply is written with its names in sorted
  // order.
  const nlohmann::json reply = x ? *x : nlohmann::json::object();
  SettingsBox("Сумма краткий X-Отчет:\r\n" + JsonWrite(reply, JsonOrder::Name, false, true), "", kMbOk);
}

void TSettingsController::ShowRegisterProperties() {
  if (FValues.FRPlugin <= 0) return;
  if (!UseRegister()) return;
  if (!FFiscal.Inited() && !FFiscal.Init(FValues.FRPlugin - 1)) return;
  FFiscal.ShowProperties();
  // Rereading the section after the plug-in's own dialog sets FFRReinit if the dialog changed any
  // value.
  LoadRegisterSettings();
}

void TSettingsController::PaymentSettingsShow() {
  // The cashless means are refreshed first, so each showing of the payment group reads the
  // register again.
  UpdateCashless();
  const std::string ini = FCtx.SettingsIni();
  TSettingsValues& v = FValues;
  v.PinpadType = ReadIniInteger(ini, kTerminal, "Type", -1);
  // An out-of-range Type is logged and becomes -1, meaning no terminal type is chosen.
  if (v.PinpadType < -1 || v.PinpadType >= static_cast<int>(kPinpadTypes.size())) {
    FLog.Add("[TSettingsForm.PaymentSettingsShow] [POSCardTerminal] Type=" + std::to_string(v.PinpadType) +
                 " вне списка, тип не выбран",
             lmWarning);
    v.PinpadType = -1;
  }
  // The stored fields are shown whatever the group's state, so that applying
  // without changes writes them back as they were.
  v.TerminalID = ReadIniString(ini, kTerminal, "TerminalID", "");
  v.DCPort = ReadIniString(ini, kTerminal, "Port", "COM1");
  v.DCBaud = ReadIniString(ini, kTerminal, "Baud", "115200");
  v.MMPath = ReadIniString(ini, kTerminal, "MMPath", DefaultMMPath(FCtx));
  v.UCSConnectionType = ReadIniInteger(ini, kTerminal, "UCSConnectionType", -1);
  if (v.UCSConnectionType < -1 || v.UCSConnectionType > 1) {
    FLog.Add("[TSettingsForm.PaymentSettingsShow] [POSCardTerminal] UCSConnectionType=" +
                 std::to_string(v.UCSConnectionType) + " вне списка, тип не выбран",
             lmWarning);
    v.UCSConnectionType = -1;
  }
  v.UCSIp = ReadIniString(ini, kTerminal, "UCS IP", "");
  v.UCSTcpPort = ReadIniString(ini, kTerminal, "UCS TCP Port", "4001");
  v.UCSPort = ReadIniString(ini, kTerminal, "UCS Port", "COM1");
  v.UCSBaud = ReadIniString(ini, kTerminal, "UCS Baud", "115200");
}

void TSettingsController::UpdateCashless() {
  // Set up front so Accept saves the group even when the register could not be read. FMeansRead
  // records whether the register answered with a mean_of_payment object.
  FCashlessUpdated = true;
  FMeansRead = false;
  TWaitScope wait("Запрос данных из ККМ");
  FValues.Cashless.clear();
  nlohmann::json means;
  try {
    if (FValues.FRPlugin > 0) {
      // The plug-in is restarted only when marked, and started if it is not running.
      bool ok = FFRReinit ? UseRegister() : true;
      if (ok && !FFiscal.Inited()) ok = FFiscal.Init(FValues.FRPlugin - 1);
      if (ok && FFiscal.Connect(2)) {
        const TJsonResult tables = FFiscal.GetTables(2);
        FFiscal.Disconnect();
        if (tables && tables->is_object()) {
          if (const nlohmann::json* m = JsonPath(*tables, "mean_of_payment"); m && m->is_object()) {
            means = *m;
            FMeansRead = true;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    FLog.Add("[TSettingsForm.btUpdateCashlessClick] [" + std::string(e.what()) + "]", lmError);
  }
  // Without the register's answer, SaveCashlessSettings leaves cash_means untouched.
  if (!FMeansRead)
    FLog.Add("[TSettingsForm.btUpdateCashlessClick] Средства оплаты ККМ не прочитаны, cash_means не изменяется",
             lmWarning);

  std::set<int> stored;
  try {
    TSQLiteDB cash(FCtx.Files.CashDB);
    // Only ids above 1 are read; id 1 is the cash entry that DefaultMeans lists.
    if (cash.Select("SELECT id FROM cash_means WHERE id > 1")) {
      for (TGQuery& q = cash.Query(); !q.Eof(); q.Next()) stored.insert(static_cast<int>(q.FieldByName("id").AsInteger()));
    }
  } catch (const std::exception& e) {
    FLog.Add("[TSettingsForm.btUpdateCashlessClick] [" + std::string(e.what()) + "]", lmError);
  }

  bool any_checked = false;
  // Cashless means are the keys "2" to "7" of the register's answer, each checked when cash_means
  // already holds its id. Without an answer the list stays empty.
  for (int i = 2; i <= 7; ++i) {
    const std::string key = std::to_string(i);
    if (!means.contains(key)) continue;
    TCashlessMean m{i, JsonGetString(means, key), stored.count(i) > 0};
    any_checked = any_checked || m.Checked;
    FValues.Cashless.push_back(std::move(m));
  }
  // Without the register's answer the group keeps what cash_means holds.
  FValues.UseCashless = FMeansRead ? any_checked : !stored.empty();
}

std::vector<TDefaultMean> TSettingsController::DefaultMeans() const {
  // The list is "not set" (-1), then cash (1), then the checked cashless means in order.
  std::vector<TDefaultMean> list = {{-1, "Не установлено"}, {1, "Наличные"}};
  for (const TCashlessMean& m : FValues.Cashless)
    if (m.Checked) list.push_back({m.Id, m.Name});
  return list;
}

int TSettingsController::DefaultMeanIndex() const {
  const std::vector<TDefaultMean> list = DefaultMeans();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].Id == FValues.DefaultPayMean) return static_cast<int>(i);
  // A stored mean that is not in the list shows as entry 0.
  return 0;
}

void TSettingsController::SelectDefaultMean(int Index) {
  const std::vector<TDefaultMean> list = DefaultMeans();
  if (Index >= 0 && Index < static_cast<int>(list.size())) FValues.DefaultPayMean = list[Index].Id;
}

// The folder is stored, with a trailing slash, only when both the library and the config file are
// found there.
bool TSettingsController::SelectMMPath(const std::string& Folder) {
  const std::string folder = platform::IncludeTrailingSlash(Folder);
  const char kChoose[] = "\r\nВыберите верный путь установки Микро Модуля";
  if (!platform::FileExists(folder + "BIN/libucs_ms.so")) {
    SettingsBox("В директории [" + folder + "] не найдены компоненты Микро Модуля" + kChoose, "Ошибка",
                kMbOk | kMbIconWarning);
    return false;
  }
  if (!platform::FileExists(folder + "micromgl.cfg")) {
    SettingsBox("В директории [" + folder + "] не найден файл настроек Микро Модуля" + kChoose, "Ошибка",
                kMbOk | kMbIconWarning);
    return false;
  }
  FValues.MMPath = folder;
  return true;
}

void TSettingsController::SetSeparatedBalance(bool Value) {
  FValues.SeparatedBalance = Value;
  if (FHooks.ShowBalance) FHooks.ShowBalance(Value);
}

bool TSettingsController::Accept() {
  TSettingsValues& v = FValues;
  // Cashless payment without a terminal type is refused, and the cashless flag is cleared before
  // anything is written.
  if (v.UseCashless && v.PinpadType < 0) {
    SettingsBox("Не указан тип POS терминала", "Ошибка", kMbOk | kMbIconWarning);
    v.UseCashless = false;
    return false;
  }
  try {
    const std::string ini = FCtx.SettingsIni();
    WriteIniBool(ini, kScanner, "EnableScanner", v.EnableScanner);
    WriteIniInteger(ini, kScanner, "Protocol", v.Protocol);
    WriteIniString(ini, kScanner, "Port", v.Port);
    WriteIniInteger(ini, kScanner, "BaudRate", v.BaudRate);
    WriteIniInteger(ini, kScanner, "DataBits", v.DataBits);
    WriteIniInteger(ini, kScanner, "StopBits", v.StopBits);
    WriteIniInteger(ini, kScanner, "FlowControl", v.FlowControl);
    WriteIniInteger(ini, kScanner, "Parity", v.Parity);
    WriteIniBool(ini, kOptions, "SeparatedBalance", v.SeparatedBalance);
    WriteIniBool(ini, kOptions, "ConfirmZReport", v.ConfirmZReport);
    WriteIniBool(ini, kOptions, "LogsAutoDeleted", v.LogsAutoDeleted);
    WriteIniString(ini, kOptions, "LogsDay", std::to_string(v.LogsDay));
    WriteIniBool(ini, kOptions, "ViewNumServise", v.ViewNumServise);
    WriteIniBool(ini, kOptions, "CheckBadPays", v.CheckBadPays);
    WriteIniBool(ini, kOptions, "AutoActCancelClosed", v.AutoActCancelClosed);
    WriteIniBool(ini, kOptions, "UseRadioPayMeans", v.UseRadioPayMeans);
    const std::vector<TDefaultMean> means = DefaultMeans();
    // A default mean that is not offered, such as a cashless mean that has since been unchecked,
    // is stored as -1.
    const bool listed = std::any_of(means.begin(), means.end(),
                                    [&](const TDefaultMean& m) { return m.Id == v.DefaultPayMean; });
    WriteIniInteger(ini, kOptions, "DefaultPayMean", listed ? v.DefaultPayMean : -1);

    const std::string& fiscal = FCtx.Files.FiscalIni;
    // "Нет" (FRPlugin 0) stores -1.
    TFiscalPluginConnector::SetConfiguredIndex(fiscal, v.FRPlugin - 1);
    // "Нет" has no section of its own.
    const std::string section = FiscalSection();
    if (!section.empty()) {
      const TRegisterSettings& r = v.Register;
      WriteIniString(fiscal, section, "AdminPass", r.AdminPass);
      WriteIniInteger(fiscal, section, "LeftMargin", r.LeftMargin);
      WriteIniInteger(fiscal, section, "LineFeed", r.LineFeed);
      WriteIniInteger(fiscal, section, "PaperWidth", r.PaperWidth);
      WriteIniInteger(fiscal, section, "Department", r.Department);
      WriteIniBool(fiscal, section, "CutAfterCloseReceipt", r.CutAfterCloseReceipt);
      WriteIniBool(fiscal, section, "CashBoxEnable", r.CashBoxEnable);
      WriteIniBool(fiscal, section, "AutoOpenCashBox", r.CashBoxEnable && r.AutoOpenCashBox);
      WriteIniInteger(fiscal, section, "ReceiptTimeout", r.ReceiptTimeout);
      WriteIniString(fiscal, section, "CashierPass", r.CashierPass);
      WriteIniBool(fiscal, section, "SendDigitalReceiptEnable", r.SendDigitalReceiptEnable);
      WriteIniBool(fiscal, section, "CutData", r.CutData);
    }
    // The plug-in is restarted here so the tax list read next belongs to the register that was
    // chosen.
    UseRegister();
    // The tax list is the register's; without it the stored number stays.
    const TTaxDict& dict = FFiscal.TaxDict();
    if (!section.empty() && !dict.empty()) {
      int tax = 0;
      // A tax line out of range, or a key that does not read as an integer, writes 0.
      if (v.TaxLine >= 0 && v.TaxLine < static_cast<int>(dict.size())) tax = TextInteger(dict[v.TaxLine].first, 0);
      FFiscal.SetDefaultTax(tax);
      WriteIniInteger(fiscal, section, "TaxIndex", tax);
    }

    // The register's paper width is copied to the Printer and Printgate sections of the hardware
    // ini.
    WriteIniInteger(FCtx.Files.HardwareIni, "Printer", "PaperWidth", v.Register.PaperWidth);
    WriteIniInteger(FCtx.Files.HardwareIni, "Printgate", "PaperWidth", v.Register.PaperWidth);
  } catch (const std::exception& e) {
    // Keys written before the exception stay written. Accept returns false, and the cashless part
    // is not saved.
    FLog.Add("[TSettingsForm.btAcceptClick] [" + std::string(e.what()) + "]", lmError);
    SettingsBox("Не удалось сохранить настройки:\r\n" + std::string(e.what()), "Ошибка", kMbOk | kMbIconError);
    return false;
  }

  // Card payment is switched off first, and SaveCashlessSettings switches it back on only for
  // terminal type 0 or 1. When that method returns early because the group was not refreshed, card
  // payment stays off.
  if (FHooks.CardPayEnable) FHooks.CardPayEnable(false);
  if (FHooks.ChangeGUI) FHooks.ChangeGUI();
  SaveCashlessSettings();
  FShownBalance = v.SeparatedBalance;
  return true;
}

void TSettingsController::SaveCashlessSettings() {
  // Runs once per refresh of the group, because the flag is cleared here.
  if (!FCashlessUpdated) return;
  FCashlessUpdated = false;
  TSettingsValues& v = FValues;
  // cash_means is rewritten in one transaction, and only when the register's means were read. All
  // ids above 1 are deleted, then the checked means are inserted when cashless is on. If any
  // statement fails, the transaction is left uncommitted.
  if (FMeansRead) {
    TGConnection c;
    try {
      c.SetDatabase(FCtx.Files.CashDB);
      c.Connect();
      TSQLiteTransaction tx(c);
      bool ok = c.ExecSQL("DELETE FROM cash_means WHERE id > 1;");
      if (v.UseCashless)
        for (const TCashlessMean& m : v.Cashless)
          if (ok && m.Checked)
            ok = c.ExecSQL("INSERT INTO cash_means (id, name, is_cash) VALUES (?, ?, 0);",
                           {static_cast<std::int64_t>(m.Id), m.Name});
      if (ok) {
        tx.Commit();
        // The payment means are reloaded only after the commit.
        LoadPayMeans();
      } else {
        FLog.Add("[TSettingsForm.SaveCashlessSettings] Не удалось сохранить средства оплаты", lmError);
      }
    } catch (const std::exception& e) {
      FLog.Add("[TSettingsForm.SaveCashlessSettings] [" + std::string(e.what()) + "]", lmError);
    }
  }

  const std::string ini = FCtx.SettingsIni();
  bool enabled = false;
  try {
    // For type 2, only Type and TypeName are written, and only with cashless on. For -1, only
    // POSCardEnabled=false is written.
    enabled = v.UseCashless && (v.PinpadType == 0 || v.PinpadType == 1);
    WriteIniBool(ini, kTerminal, "POSCardEnabled", enabled);
    if (v.PinpadType == 0) {
      WriteIniInteger(ini, kTerminal, "Type", 0);
      WriteIniString(ini, kTerminal, "TypeName", kPinpadTypes[0]);
      WriteIniString(ini, kTerminal, "Port", v.DCPort);
      WriteIniInteger(ini, kTerminal, "Baud", TextInteger(v.DCBaud, 115200));
      WriteIniString(ini, kTerminal, "TerminalID", v.TerminalID);
    } else if (v.PinpadType == 1) {
      // The trailing slash is ensured before the path is stored and before the config file path is
      // built from it.
      v.MMPath = platform::IncludeTrailingSlash(v.MMPath);
      WriteIniInteger(ini, kTerminal, "Type", 1);
      WriteIniString(ini, kTerminal, "TypeName", kPinpadTypes[1]);
      WriteIniString(ini, kTerminal, "TerminalID", v.TerminalID);
      WriteIniString(ini, kTerminal, "MMPath", v.MMPath);
      WriteIniInteger(ini, kTerminal, "UCSConnectionType", v.UCSConnectionType);
      if (v.UCSConnectionType == 0) {
        WriteIniString(ini, kTerminal, "UCS IP", v.UCSIp);
        WriteIniString(ini, kTerminal, "UCS TCP Port", v.UCSTcpPort);
      } else if (v.UCSConnectionType == 1) {
        WriteIniString(ini, kTerminal, "UCS Port", v.UCSPort);
        WriteIniInteger(ini, kTerminal, "UCS Baud", TextInteger(v.UCSBaud, 115200));
      }
      WriteMicroModuleConfig(v.MMPath);
    } else if (v.PinpadType == 2 && v.UseCashless) {
      WriteIniInteger(ini, kTerminal, "Type", 2);
      WriteIniString(ini, kTerminal, "TypeName", kPinpadTypes[2]);
    }
  } catch (const std::exception& e) {
    FLog.Add("[TSettingsForm.SaveCashlessSettings] [" + std::string(e.what()) + "]", lmError);
    SettingsBox("Не удалось сохранить настройки безналичного расчета:\r\n" + std::string(e.what()), "Ошибка",
                kMbOk | kMbIconError);
  }
  if (FHooks.CardPayEnable) FHooks.CardPayEnable(enabled);
}

void TSettingsController::WriteMicroModuleConfig(const std::string& Folder) {
  const TSettingsValues& v = FValues;
  // With no connection type chosen, the Micro Module config is left unchanged.
  if (v.UCSConnectionType != 0 && v.UCSConnectionType != 1) return;
  platform::IniFile cfg(Folder + "micromgl.cfg");
  const std::string old_addr = cfg.ReadString("PROXY", "ADDR", "");
  if (v.UCSConnectionType == 0) {
    // TCP writes TYPE IP and an ip:port ADDR, and removes EEFT. COM, below, writes TYPE RS and
    // sets EEFT to Y.
    cfg.WriteString("PROXY", "TYPE", "IP");
    cfg.WriteString("PROXY", "ADDR", v.UCSIp + ":" + v.UCSTcpPort);
    cfg.WriteString("PROXY", "FMT", "H");
    cfg.DeleteKey("PROXY", "EEFT");
    return;
  }
  // The line settings after the first comma of the old address stay.
  std::string line = "8,N,1";
  // The text between the first comma and the next quote is kept. For example, the old
  // "\\.\COM3:9600,7,E,1" with new port COM1 and baud 115200 becomes "\\.\COM1:115200,7,E,1",
  // quotes included. Without a comma, the line settings are "8,N,1".
  if (const auto comma = old_addr.find(','); comma != std::string::npos) {
    const auto quote = old_addr.find('"', comma + 1);
    const std::string tail =
        old_addr.substr(comma + 1, quote == std::string::npos ? std::string::npos : quote - comma - 1);
    if (!tail.empty()) line = tail;
  }
  const std::string baud = std::to_string(TextInteger(v.UCSBaud, 115200));
  cfg.WriteString("PROXY", "TYPE", "RS");
  cfg.WriteString("PROXY", "ADDR", "\"\\\\.\\" + v.UCSPort + ":" + baud + "," + line + "\"");
  cfg.WriteString("PROXY", "FMT", "H");
  cfg.WriteString("PROXY", "EEFT", "Y");
}

void TSettingsController::Cancel() {
  // The balance flag shown at FormShow is restored, and the main window is told of it.
  if (FValues.SeparatedBalance != FShownBalance) {
    FValues.SeparatedBalance = FShownBalance;
    if (FHooks.ShowBalance) FHooks.ShowBalance(FShownBalance);
  }
  // A plug-in started for the window gives way to the one that ran before.
  if (FFiscal.Inited() == FShownInited && (!FShownInited || FFiscal.FRIndex() == FShownFRIndex)) return;
  // The register is stopped, restarted with the recorded index when one was running, and its
  // disabled flag restored.
  FFiscal.Deinit();
  if (FShownInited) FFiscal.Init(FShownFRIndex);
  FFiscal.SetFRDisabled(FShownFRDisabled);
}

}  // namespace tp
