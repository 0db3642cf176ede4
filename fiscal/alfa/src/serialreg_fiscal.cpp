/*
 * Adapts the abstract fiscal-register interface to TAlphaFiscalProtocol, which it owns in FPrn
 * together with its own log. Connect copies the port, password and timeouts from FSettings into
 * the protocol, reads the cashier name from the ini file and retries the link. The other methods
 * forward to the protocol, turning a missing or non-object JSON argument into an empty object.
 * Protocol errors reach DoError through OnKKMError, which is set in the constructor, SetOnError
 * and Connect.
 */
#include "alfa/serialreg_fiscal.h"

#include <chrono>
#include <thread>
#include <typeinfo>

#include "fiscal/fiscal_dll_interface.h"
#include "fiscal/fiscal_settings.h"
#include "platform/ini.h"

namespace tp::alfa {

// Hook set by the settings UI; while it is unset, ShowProperties returns false.
std::function<bool(TAlphaProject_Fiscal&)> TAlphaProject_Fiscal::ShowSettingsDialog;

TAlphaProject_Fiscal::TAlphaProject_Fiscal(uint32_t AppHandle)
    : TAbstartctFiscal(AppHandle), FLog(TLog::CreateSeparate("FiscalAlphaProject")) {
  FAppHandle = 0;
  FLog->SetLogName("FiscalAlphaProject");
  FPrn = std::make_unique<TAlphaFiscalProtocol>(FLog.get());
  FPrn->OnKKMError = [this](const std::string& m, int32_t c) { DoError(m, c); };
}

// Disconnects before releasing the protocol. The protocol is released before the log because it
// was given the log's raw pointer.
TAlphaProject_Fiscal::~TAlphaProject_Fiscal() {
  if (FPrn) FPrn->Disconnect();
  FPrn.reset();
  FLog.reset();
}

std::unique_ptr<TAbstartctFiscal> TAlphaProject_Fiscal::Create(uint32_t AppHandle) {
  return std::make_unique<TAlphaProject_Fiscal>(AppHandle);
}

// Maps payment indexes 1 to 5 to printable names; any other index gives an empty string.
std::string TAlphaProject_Fiscal::GetMeanOfPaymentName(int32_t Index) {
  switch (Index) {
    case 1: return "НАЛИЧНЫЕ";
    case 2: return "БЕЗНАЛИЧНЫЕ";
    case 3: return "АВАНС";
    case 4: return "КРЕДИТ";
    case 5: return "ИНАЯ ФОРМА";
    default: return std::string();
  }
}

void TAlphaProject_Fiscal::SetOnError(TOnFiscalError Handler) {
  TAbstartctFiscal::SetOnError(std::move(Handler));
  // Installs the forwarder again after the base class has taken the new handler.
  FPrn->OnKKMError = [this](const std::string& m, int32_t c) { DoError(m, c); };
}

std::string TAlphaProject_Fiscal::SettingsFile() const {
  // An empty IniFile falls back to a default derived from the host program's path. Connect and
  // SetCashierName both use this file.
  return FSettings.IniFile.empty() ? DefaultFiscalIni(HostProgramPath()) : FSettings.IniFile;
}

bool TAlphaProject_Fiscal::Connect(int32_t MaxCount) {
  FPrn->OnKKMError = [this](const std::string& m, int32_t c) { DoError(m, c); };
  if (FSettings.IsTerminal) FLog->Add("Режим работы - терминал самообслуживания", lmDebug);
  // Driver logging and exchange tracing are switched on whatever the settings say, and
  // PrintTimeout is always reset to 0.
  FSettings.DriverLog = true;
  FPrn->DebugKKMExchange = true;
  // Values below 1 get defaults: 1000 for Timeout and 10000 for ConnectTimeout.
  if (FSettings.Timeout < 1) FSettings.Timeout = 1000;
  if (FSettings.ConnectTimeout < 1) FSettings.ConnectTimeout = 10000;
  FSettings.PrintTimeout = 0;
  FPrn->AdminPass = FSettings.AdminPass;
  FPrn->SetAddress(FSettings.ComPort.Port);
  FPrn->SetPortBaud(FSettings.ComPort.BaudRate);
  // An unreadable ini file does not stop the connection; the default cashier name is used instead.
  try {
    FPrn->CashierName = platform::IniFile(SettingsFile()).ReadString("AlphaProject", "CashierName", "Кассир 1");
  } catch (const std::exception&) {
    FPrn->CashierName = "Кассир 1";
  }
  FLog->Add("Попытка подключения к ФР");
  bool ok = false;
  // Makes up to MaxCount attempts and pauses RetryPauseMs after each failure, the last one
  // included. A MaxCount of 0 or less makes no attempt and returns false.
  for (int32_t i = 0; i < MaxCount && !ok; ++i) {
    ok = FPrn->Connect();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(RetryPauseMs));
  }
  if (!ok) {
    FLog->Add("Подключение к ККМ не удалось", lmError);
    FPrn->Disconnect();
  }
  return ok;
}

bool TAlphaProject_Fiscal::OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                       TJsonArg Param) {
  const nlohmann::json param = Param && Param->is_object() ? *Param : nlohmann::json::object();
  return FPrn->OpenReceipt(ReceiptFiscal, static_cast<uint8_t>(ReceiptType), static_cast<uint8_t>(MeanOfPayment),
                           param);
}

bool TAlphaProject_Fiscal::RegisterOperation(const std::string& Name, double Price, double Quantity,
                                             int32_t Department, TJsonArg Param) {
  // A department below 1 takes the configured one. The cast to uint8_t keeps only the low byte of
  // larger numbers.
  if (Department < 1) Department = FSettings.Departament;
  const nlohmann::json param = Param && Param->is_object() ? *Param : nlohmann::json::object();
  return FPrn->RegisterOperation(Name, Price, Quantity, static_cast<uint8_t>(Department), param);
}

bool TAlphaProject_Fiscal::AddBankAgentData(TJsonArg Data) {
  return FPrn->AddBankAgentData(Data && Data->is_object() ? *Data : nlohmann::json::object());
}

TJsonReply TAlphaProject_Fiscal::GetFullStatus() {
  try {
    if (!FPrn->GetFullStatus()) {
      FLog->Add("Ошибка работы с ККМ [" + std::to_string(FPrn->LastError()) + "] - [" + FPrn->LastErrorStr() + "]",
                lmError);
      // The failure goes to the error handler with code -9999 as well as to the log, and the
      // caller gets no reply.
      DoError("[" + std::to_string(FPrn->LastError()) + "] - " + FPrn->LastErrorStr(), -9999);
      return std::nullopt;
    }
    nlohmann::json r = {{"ReceiptNumber", FPrn->KKMDocNum()},
                        {"ShiftOpened", FPrn->KKMShiftOpened},
                        {"IsFM24HoursOver", FPrn->KKMShiftOver24},
                        {"LastShiftNumber", FPrn->LastShiftNum},
                        {"INN", FPrn->KKMINN},
                        {"PaperWidth", FPrn->PaperWidth()},
                        {"Is54FZ", true},
                        {"KKTRegNumber", FPrn->KKMRegNum},
                        {"KKTBuildNumber", FPrn->KKMBuildNum},
                        {"FNSerialNumber", FPrn->FNBuildNum}};
    // ffv12 adds no FFDVersion key, so the reply lacks it in that case.
    switch (FPrn->FFDVersion) {
      case ffv10: r["FFDVersion"] = "1.0"; break;
      case ffv15: r["FFDVersion"] = "1.05"; break;
      case ffv11: r["FFDVersion"] = "1.1"; break;
      case ffv12: break;
    }
    return r;
  } catch (const std::exception& e) {
    // typeid names the exception's dynamic type in the log line.
    FLog->Add(std::string("GetFullStatus: ") + typeid(e).name() + " " + e.what(), lmError);
    return std::nullopt;
  }
}

bool TAlphaProject_Fiscal::SetCashierName(const std::string& CashierName) {
  // The name is set in memory first, so a failed ini write still changes it for this session. The
  // call returns true either way.
  FPrn->CashierName = CashierName;
  try {
    platform::IniFile(SettingsFile()).WriteString("AlphaProject", "CashierName", CashierName);
  } catch (const std::exception& e) {
    FLog->Add(std::string("[TAlphaProject_Fiscal.SetCashierName] [") + e.what() + "]", lmError);
  }
  return true;
}

bool TAlphaProject_Fiscal::ShowProperties() {
  if (!ShowSettingsDialog) return false;
  return ShowSettingsDialog(*this);
}

}  // namespace tp::alfa
