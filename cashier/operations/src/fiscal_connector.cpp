/*
 * Wraps a fiscal-register plug-in, loaded as a shared library, behind one lazily created
 * connector. Init takes an index into the kFRTypes table and loads that library from the
 * application's Fiscal folder. It then initializes the plug-in, reads the section's ini settings,
 * hands the ini location to the plug-in and probes tax names. Receipt and report commands need
 * FConnected, set only by Connect, and return a fallback without it; settings and query calls need
 * only FInited. Messages the plug-in reports through its callback are queued in FMessages and
 * shown together by ShowFiscalMessages after most commands.
 */
#include "operations/fiscal_connector.h"

#include <exception>
#include <memory>
#include <optional>

#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "operations/fiscal_wait.h"
#include "operations/ui_services.h"
#include "platform/paths.h"

namespace tp {
namespace {

// Owned single instance; GetInstance creates it and DestroyInstance frees it, so any reference
// taken earlier becomes invalid after DestroyInstance.
std::unique_ptr<TFiscalPluginConnector> ConnectorInstance;

// Ini section names, matched to kFRTypes by position only; entry 4 uses section "AlphaProject"
// while its plug-in file is Serialreg.so.
const char* const kSections[kFRTypeCount] = {"Mockreg", "Tallyhost", "Comreg8", "Printgate", "AlphaProject", "Comreg"};

const char kInitCaption[] = "Ошибка инициализации ФР";
const char kNotInited[] = "Не инициализирован модуль работы с ФР";

}  // namespace

// Each position here is the FRIndex stored in the ini. Each entry gives the plug-in file, the name
// listed by GetFRList and the caps returned by GetFRCaps.
const TFRType kFRTypes[kFRTypeCount] = {
    {"Mockreg.so", "Эмулятор ФР", {.Present = true, .OwnShiftTotals = true}},
    {"Tallyhost.so", "Штрих (Драйвер версии 4.13 и выше)", {.Present = true, .OwnShiftTotals = true}},
    {"Comreg8.so", "Атол (Драйвер версии 8)", {.Present = true, .OwnShiftTotals = true}},
    {"Printgate.so", "Фискальный сервер", {.Present = true, .ServerKeepsShift = true}},
    {"Serialreg.so", "Протокол НТЦ \"Альфа-Проект\" (MStar-TK)",
     {.Present = true, .OwnShiftTotals = true, .HostSetsClock = true}},
    {"Comreg.so", "Атол (Драйвер версии 10)", {.Present = true, .OwnShiftTotals = true}},
};

// Creates the connector on the first call; later calls return the same object until
// DestroyInstance resets the pointer.
TFiscalPluginConnector& TFiscalPluginConnector::GetInstance() {
  if (!ConnectorInstance) ConnectorInstance = std::make_unique<TFiscalPluginConnector>();
  return *ConnectorInstance;
}

void TFiscalPluginConnector::DestroyInstance() { ConnectorInstance.reset(); }

// Calling FiscalLibApi() here makes sure the shared library API object exists before Init or the
// destructor use it.
TFiscalPluginConnector::TFiscalPluginConnector() : FLog(TLog::GetInstance()) { FiscalLibApi(); }

// Every exception is swallowed so that destruction always reaches FreeFiscalLibApi. Deinit stops
// the plug-in only when FInited is set, hence the extra HasLibrary check.
TFiscalPluginConnector::~TFiscalPluginConnector() {
  try {
    Deinit();
    // A plug-in whose start failed half way is stopped too.
    TFiscalLibApi& api = FiscalLibApi();
    if (api.HasLibrary()) api.DeInit();
  } catch (...) {
  }
  FreeFiscalLibApi();
}

// Any index outside 0..kFRTypeCount-1 gives an empty section name.
std::string TFiscalPluginConnector::GetSectionName(int32_t Index) {
  return Index >= 0 && Index < kFRTypeCount ? kSections[Index] : std::string();
}

// An out-of-range index gives default-constructed caps.
TFRCaps TFiscalPluginConnector::GetFRCaps(int32_t Index) {
  return Index >= 0 && Index < kFRTypeCount ? kFRTypes[Index].Caps : TFRCaps();
}

int32_t TFiscalPluginConnector::ConfiguredIndex() { return ConfiguredIndex(GlobalVars().FiscalIni); }

// Reads FRIndex from section "Fiscal"; when the key is absent, kNoRegister is returned.
int32_t TFiscalPluginConnector::ConfiguredIndex(const std::string& FiscalIni) {
  return ReadIniInteger(FiscalIni, "Fiscal", "FRIndex", kNoRegister);
}

void TFiscalPluginConnector::SetConfiguredIndex(const std::string& FiscalIni, int32_t Index) {
  WriteIniInteger(FiscalIni, "Fiscal", "FRIndex", Index);
}

TFRCaps TFiscalPluginConnector::ConfiguredFRCaps() { return GetFRCaps(ConfiguredIndex()); }

// A null list is ignored; the list is refilled in table order, so a position in it equals the
// index Init expects.
void TFiscalPluginConnector::GetFRList(std::vector<std::string>* List) {
  if (!List) return;
  List->clear();
  for (const TFRType& t : kFRTypes) List->push_back(t.FRName);
}

// Calling Init again with the current index while initialized returns true without reloading;
// another index first tears down the running plug-in.
bool TFiscalPluginConnector::Init(int32_t Index) {
  if (FInited) {
    if (Index == FFRIndex) return true;
    Deinit();
  }
  TFiscalLibApi& api = FiscalLibApi();
  // What an earlier failed start left in memory goes first.
  if (api.HasLibrary()) {
    api.DeInit();
    api.UnloadLib();
  }

  // An index at or past the table size is reported as unsupported; a negative index means no
  // register, which is refused.
  if (Index >= kFRTypeCount) {
    ShowMessageBox("ФР с индексом [" + std::to_string(Index) + "] не поддерживается", kMbIconError, kInitCaption);
    return false;
  }
  if (Index < 0) {
    ShowMessageBox("Работа без ФР не разрешена!\r\nУстановите фискальный регистратор и перезапустите программу.",
                   kMbIconError, kInitCaption);
    return false;
  }
  const TFRType& type = kFRTypes[Index];
  // For index 2 this is AppPath + "Fiscal/Comreg8.so"; AppPath is joined directly, so it must end
  // with a separator.
  const std::string path = GlobalVars().AppPath + "Fiscal/" + type.FRPlugLib;
  if (!platform::FileExists(path)) {
    ShowMessageBox("Отсутствует модуль работы с ФР [" + std::string(type.FRName) + "]\r\n[" + path + "]",
                   kMbIconError, kInitCaption);
    return false;
  }

  // A load failure arrives as an exception; its text is shown and Init fails. Whatever was loaded
  // is cleaned up by the HasLibrary check on the next Init or in the destructor.
  try {
    api.LoadLib(path);
  } catch (const std::exception& e) {
    ShowMessageBox(e.what(), kMbIconError, kInitCaption);
    return false;
  }
  IUIServices* ui = UIServices();
  api.SetAppHandle(ui ? ui->AppWindowHandle() : 0);
  // The plug-in reports messages through this callback, which only queues them; they appear when
  // ShowFiscalMessages runs.
  api.SetOnFiscalMsg([this](const std::string& Msg, int32_t Error) { FiscalMsg(Msg, Error); });
  FInited = api.Init();
  if (!FInited) {
    ShowMessageBox("Не удалось инициализировать модуль работы с ФР [" + std::string(type.FRName) + "]\r\n[" + path +
                       "]",
                   kMbIconError, kInitCaption);
    return false;
  }

  // Settings come from the register's own ini section, found by index through GetSectionName.
  ReadIniSettings(Index);

  // LoadSettings goes through CheckInited, so FInited must be true before the call; it is cleared
  // again if loading fails.
  FInited = true;
  // The plug-in reads its own settings from the given ini file and section.
  const nlohmann::json settings = {{"ini_file", GlobalVars().FiscalIni},
                                   {"ini_section", GetSectionName(Index)}};
  if (!LoadSettings(&settings)) {
    ShowMessageBox("Не удалось загрузить настройки ФР", kMbIconError, kInitCaption);
    FInited = false;
    return false;
  }

  // A short connection reads tables with type 16 to fill the tax list. A failed connect is not
  // fatal: the tax list and FDefaultTax stay as they were. The api is called directly, so
  // FConnected and the message queue are untouched.
  if (api.Connect(5)) {
    if (const TJsonResult tables = api.GetTables(16)) FillTaxDict(*tables);
    api.Disconnect();
  }

  // Init leaves the connector disconnected; Connect must be called before any command guarded by
  // CheckConnected.
  FFRIndex = Index;
  FConnected = false;
  FFRDisabled = false;
  if (FOnFRInited) FOnFRInited(*this);
  return true;
}

// If reading throws, the error is logged and later fields keep their earlier values. Auto-opening
// is forced off whenever the cash box is disabled.
void TFiscalPluginConnector::ReadIniSettings(int32_t Index) {
  const std::string& ini = GlobalVars().FiscalIni;
  const std::string section = GetSectionName(Index);
  try {
    FAutoOpenCashBox = ReadIniBool(ini, section, "AutoOpenCashBox", false);
    FCashBoxEnable = ReadIniBool(ini, section, "CashBoxEnable", false);
    if (!FCashBoxEnable) FAutoOpenCashBox = false;
    FReceiptTimeout = ReadIniInteger(ini, section, "ReceiptTimeout", 0);
    FSendDigitalReceipt = ReadIniBool(ini, section, "SendDigitalReceiptEnable", false);
    FDefaultTax = ReadIniInteger(ini, section, "TaxIndex", 0);
  } catch (const std::exception& e) {
    FLog.Add("[TFiscalPluginConnector.Init] [" + std::string(e.what()) + "]", lmError);
  }
}

// Entry "0" (use the register's settings) always comes first, followed by keys "1".."20" found in
// tax_name, in numeric order. With tax_name {"1":"A","3":"B"} the list is 0, "1 - A", "3 - B". A
// FDefaultTax of 2 then resets to 0.
void TFiscalPluginConnector::FillTaxDict(const nlohmann::json& Tables) {
  FTaxDict.clear();
  FTaxDict.emplace_back("0", "Из настроек ККМ");
  const nlohmann::json* names = JsonPath(Tables, "tax_name");
  const bool have_names = names && names->is_object() && !names->empty();
  if (have_names) {
    for (int i = 1; i <= 20; ++i) {
      const std::string key = std::to_string(i);
      if (names->contains(key)) FTaxDict.emplace_back(key, key + " - " + JsonGetString(*names, key));
    }
  }
  if (!have_names || !names->contains(std::to_string(FDefaultTax))) FDefaultTax = 0;
}

// Always marks the register disabled and returns true, even when nothing was initialized; it
// disconnects first only while connected.
bool TFiscalPluginConnector::Deinit() {
  if (FInited) {
    TFiscalLibApi& api = FiscalLibApi();
    if (FConnected) api.Disconnect();
    api.DeInit();
    FConnected = false;
    FInited = false;
  }
  FFRDisabled = true;
  return true;
}

// Shows an error to the user, while CheckConnected below only writes to the log.
bool TFiscalPluginConnector::CheckInited() {
  if (FInited) return true;
  ShowError(kNotInited);
  return false;
}

bool TFiscalPluginConnector::CheckConnected(const std::string& Command) {
  if (FConnected) return true;
  FLog.Add("Попытка выполнить комманду [" + Command + "] при отключенном ФР", lmError);
  return false;
}

bool TFiscalPluginConnector::LoadSettings(const nlohmann::json* Params) {
  if (!CheckInited()) return false;
  return FiscalLibApi().LoadSettings(Params);
}

// Count is passed straight to the plug-in. Is54FZ is refreshed only after a successful connect,
// and queued messages are shown either way.
bool TFiscalPluginConnector::Connect(int32_t Count) {
  if (FConnected) return true;
  if (!FInited) {
    ShowError(kNotInited);
    FConnected = false;
    return false;
  }
  TFiscalLibApi& api = FiscalLibApi();
  const bool result = api.Connect(Count);
  if (result) FIs54FZ = api.Is54FZ();
  ShowFiscalMessages();
  FConnected = result;
  return result;
}

// A failed disconnect leaves FConnected true.
bool TFiscalPluginConnector::Disconnect() {
  if (!CheckInited()) return false;
  const bool result = FiscalLibApi().Disconnect();
  FConnected = !result;
  return result;
}

// The digital receipt address is sent after opening, whatever OpenCheck returned. FCheckFiscal is
// remembered so CloseCheck knows whether to wait for the server.
bool TFiscalPluginConnector::OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                       int32_t ReceiptNo, const std::string& ReceiptTitle) {
  if (!CheckConnected("OpenCheck")) return false;
  TFiscalLibApi& api = FiscalLibApi();
  const bool result = api.OpenCheck(ReceiptFiscal, ReceiptType, MeanOfPayment, ReceiptNo, ReceiptTitle);
  FCheckFiscal = ReceiptFiscal;
  if (!FDigitalReceiptAddress.empty()) api.SendDigitalReceipt(FDigitalReceiptAddress);
  return result;
}

bool TFiscalPluginConnector::RegisterOperation(const std::string& Name, double Price, double Quantity,
                                               int32_t Department, const nlohmann::json* Param) {
  if (!CheckConnected("RegisterOperation")) return false;
  return FiscalLibApi().RegisterOperation(Name, Price, Quantity, Department, Param);
}

bool TFiscalPluginConnector::PrintString(const std::string& Str, bool Bold) {
  if (!CheckConnected("PrintString")) return false;
  return FiscalLibApi().PrintString(Str, Bold);
}

bool TFiscalPluginConnector::CloseCheck(double Summ) {
  if (!CheckConnected("CloseCheck")) return false;
  bool result = false;
  {
    // A fiscal receipt sent alone waits for the server's answer; a packet's
    // receipts wait at its close. Hidden before any message is shown.
    std::optional<TFiscalServerWait> wait;
    if (FCheckFiscal && !FBufferOpen) wait.emplace(*this, kWaitServerReceipt);
    result = FiscalLibApi().CloseCheck(Summ);
  }
  // Cleared whether or not closing succeeded, so the next receipt starts unmarked.
  FCheckFiscal = false;
  ShowFiscalMessages();
  return result;
}

bool TFiscalPluginConnector::CancelCheck() {
  if (!CheckConnected("CancelCheck")) return false;
  const bool result = FiscalLibApi().CancelCheck();
  ShowFiscalMessages();
  return result;
}

bool TFiscalPluginConnector::AddBankAgentData(const nlohmann::json* Data) {
  if (!CheckConnected("AddBankAgentData")) return false;
  const bool result = FiscalLibApi().AddBankAgentData(Data);
  ShowFiscalMessages();
  return result;
}

// Returns 0 when not connected.
int32_t TFiscalPluginConnector::OpenShift(const std::string& Descr) {
  if (!CheckConnected("OpenShift")) return 0;
  const int32_t result = FiscalLibApi().OpenShift(Descr);
  ShowFiscalMessages();
  return result;
}

bool TFiscalPluginConnector::CashIncome(double Summ) {
  if (!CheckConnected("CashIncome")) return false;
  const bool result = FiscalLibApi().CashIncome(Summ);
  ShowFiscalMessages();
  return result;
}

bool TFiscalPluginConnector::CashOutcome(double Summ) {
  if (!CheckConnected("CashOutcome")) return false;
  const bool result = FiscalLibApi().CashOutcome(Summ);
  ShowFiscalMessages();
  return result;
}

bool TFiscalPluginConnector::XReport() {
  if (!CheckConnected("XReport")) return false;
  const bool result = FiscalLibApi().XReport();
  ShowFiscalMessages();
  return result;
}

bool TFiscalPluginConnector::ZReport(int32_t Dst) {
  if (!CheckConnected("ZReport")) return false;
  const bool result = FiscalLibApi().ZReport(Dst);
  ShowFiscalMessages();
  return result;
}

bool TFiscalPluginConnector::CutPaper() {
  if (!CheckConnected("CutPaper")) return false;
  const bool result = FiscalLibApi().CutPaper();
  ShowFiscalMessages();
  return result;
}

bool TFiscalPluginConnector::OpenCashBox(int32_t CashBoxIndex) {
  if (!CheckConnected("OpenCashBox")) return false;
  const bool result = FiscalLibApi().OpenCashBox(CashBoxIndex);
  ShowFiscalMessages();
  return result;
}

// Unlike most commands, this one shows no queued messages.
bool TFiscalPluginConnector::IsFiscalReady() {
  if (!CheckConnected("IsFiscalReady")) return false;
  return FiscalLibApi().IsFiscalReady();
}

// Returns -1 when not connected.
int32_t TFiscalPluginConnector::GetLastDocNumber() {
  if (!CheckConnected("GetLastDocNumber")) return -1;
  const int32_t result = FiscalLibApi().GetLastDocNumber();
  ShowFiscalMessages();
  return result;
}

// Returns nullopt when disconnected, while GetSmallXReport and GetXReport return an empty object
// instead, so callers must handle both forms.
TJsonResult TFiscalPluginConnector::GetLastDocData() {
  if (!CheckConnected("FRGetLastDocData")) return std::nullopt;
  TJsonResult result = FiscalLibApi().GetLastDocData();
  ShowFiscalMessages();
  return result;
}

TJsonResult TFiscalPluginConnector::GetSmallXReport() {
  if (!CheckConnected("GetSmallXReport")) return nlohmann::json::object();
  TJsonResult result = FiscalLibApi().GetSmallXReport();
  ShowFiscalMessages();
  return result;
}

TJsonResult TFiscalPluginConnector::GetXReport() {
  if (!CheckConnected("GetXReport")) return nlohmann::json::object();
  TJsonResult result = FiscalLibApi().GetXReport();
  ShowFiscalMessages();
  return result;
}

// With no status, FKKMInfo becomes an empty object; the result reports whether any info was
// stored.
bool TFiscalPluginConnector::UpdateKKMInfo() {
  if (!CheckConnected("UpdateKKMInfo")) return false;
  const TJsonResult status = FiscalLibApi().GetFullStatus();
  FKKMInfo = status ? *status : nlohmann::json::object();
  return !FKKMInfo.empty();
}

// Table and OFD queries need only an initialized plug-in, not a connection.
TJsonResult TFiscalPluginConnector::GetTables(int32_t Types) {
  if (!CheckInited()) return std::nullopt;
  TJsonResult result = FiscalLibApi().GetTables(Types);
  ShowFiscalMessages();
  return result;
}

TJsonResult TFiscalPluginConnector::GetOFDData() {
  if (!CheckInited()) return std::nullopt;
  TJsonResult result = FiscalLibApi().GetOFDData();
  ShowFiscalMessages();
  return result;
}

TJsonResult TFiscalPluginConnector::GetSmallOFDData() {
  if (!CheckInited()) return std::nullopt;
  TJsonResult result = FiscalLibApi().GetSmallOFDData();
  ShowFiscalMessages();
  return result;
}

bool TFiscalPluginConnector::SendDigitalReceipt(const std::string& EMailOrPhone) {
  if (!CheckInited()) return false;
  return FiscalLibApi().SendDigitalReceipt(EMailOrPhone);
}

bool TFiscalPluginConnector::SetCashierName(const std::string& CashierName) {
  if (!CheckInited()) return false;
  return FiscalLibApi().SetCashierName(CashierName);
}

// FBufferOpen mirrors the plug-in's answer; CloseCheck reads it to skip the per-receipt server
// wait inside a packet.
bool TFiscalPluginConnector::ReceiptBufferOpen() {
  if (!CheckInited()) return false;
  FBufferOpen = FiscalLibApi().ReceiptBufferOpen();
  return FBufferOpen;
}

// The address and the buffer flag are cleared even when the plug-in is not initialized.
bool TFiscalPluginConnector::ReceiptBufferClose() {
  FDigitalReceiptAddress.clear();
  FBufferOpen = false;
  if (!CheckInited()) return false;
  return FiscalLibApi().ReceiptBufferClose();
}

bool TFiscalPluginConnector::CutPaperAfterClose() {
  if (!CheckInited()) return false;
  return FiscalLibApi().CutPaperAfterClose();
}

// Falls back to a width of 40 when not initialized.
int32_t TFiscalPluginConnector::GetPaperWidth() {
  if (!CheckInited()) return 40;
  return FiscalLibApi().GetPaperWidth();
}

bool TFiscalPluginConnector::ShowProperties() {
  if (!CheckInited()) return false;
  return FiscalLibApi().ShowProperties();
}

bool TFiscalPluginConnector::IsConnected() {
  if (!CheckInited()) return false;
  return FiscalLibApi().Connected();
}

TDateTime TFiscalPluginConnector::GetDateTime() {
  // Returns a zero TDateTime when not initialized.
  if (!CheckInited()) return 0;
  return FiscalLibApi().GetDateTime();
}

bool TFiscalPluginConnector::SetDateTime(TDateTime NDate) {
  if (!CheckInited()) return false;
  return FiscalLibApi().SetDateTime(NDate);
}

void TFiscalPluginConnector::FiscalMsg(const std::string& Msg, int32_t Error) {
  // 0 carries nothing for the cashier; -1 is the notice of a shift older than 24 hours.
  if (Error == 0 || Error == -1) return;
  // Each queued entry keeps the text and code; only "msg" is used when shown.
  FMessages.push_back({{"msg", Msg}, {"error", Error}});
}

// Joins the queued texts with CRLF and empties the queue before showing them, so each message is
// shown once.
void TFiscalPluginConnector::ShowFiscalMessages() {
  if (FMessages.empty()) return;
  std::string text;
  for (const nlohmann::json& m : FMessages) text += JsonGetString(m, "msg") + "\r\n";
  FMessages = nlohmann::json::array();
  ShowError(text);
}

// Always logs. Flags are compared for equality, so a combined flag value is logged as info. A
// dialog appears only when FInteractive is set and UI services exist.
void TFiscalPluginConnector::ShowMessageBox(const std::string& Text, int Flags, const std::string& Caption) {
  const TLogMsgType kind = Flags == kMbIconError ? lmError : Flags == kMbIconWarning ? lmWarning : lmInfo;
  FLog.Add(Text, kind);
  if (!FInteractive) return;
  if (IUIServices* ui = UIServices()) ui->Notify(Text, Caption, Flags);
}

// Every plug-in error shares this caption and the error icon.
void TFiscalPluginConnector::ShowError(const std::string& Text) { ShowMessageBox(Text, kMbIconError, "Ошибка работы ФР"); }

}  // namespace tp
