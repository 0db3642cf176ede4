#pragma once
// The register class of Serialreg: every export goes to the Alfa-Project
// protocol object; the class adds connecting with retries, the full status,
// the cashier name kept in the settings file, and the settings dialog.
#include <functional>
#include <memory>
#include <string>

#include "alfa/alfa_protocol.h"
#include "fiscal/abstract_fiscal.h"
#include "foundation/log.h"

namespace tp::alfa {

class TAlphaProject_Fiscal : public TAbstartctFiscal {
 public:
  explicit TAlphaProject_Fiscal(uint32_t AppHandle);
  ~TAlphaProject_Fiscal() override;
  // The virtual constructor the library registers.
  static std::unique_ptr<TAbstartctFiscal> Create(uint32_t AppHandle);

  using TAbstartctFiscal::PrintString;

  int32_t GetPaperWidth() override { return FPrn->PaperWidth(); }
  std::string GetMeanOfPaymentName(int32_t Index) override;
  void SetLogName(const std::string& Name) override { FLog->SetLogName(Name); }
  std::string GetLogName() override { return FLog->LogName(); }
  std::string GetIniSection() override { return "AlphaProject"; }
  std::string GetDefaultAdminPass() override { return "ZEBQ"; }
  std::string GetDefaultCashierPass() override { return "ZEBQ"; }
  void SetOnError(TOnFiscalError Handler) override;

  bool Connect(int32_t MaxCount) override;
  bool Disconnect() override { return FPrn->Disconnect(); }
  bool SendDigitalReceipt(const std::string& EMailOrPhone) override { return FPrn->SendDigitalReceipt(EMailOrPhone); }
  bool OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, TJsonArg Param) override;
  bool RegisterOperation(const std::string& Name, double Price, double Quantity, int32_t Department,
                         TJsonArg Param) override;
  bool PrintString(const std::string& Str, bool Bold, bool Log) override { return FPrn->PrintString(Str, Bold, Log); }
  bool CloseCheck(double Summ) override { return FPrn->CloseCheck(Summ); }
  bool CancelCheck() override { return FPrn->CancelCheck(); }
  bool CutPaper() override { return FPrn->CutPaper(); }
  bool IsFiscalReady() override { return FPrn->IsFiscalReady(); }
  bool XReport() override { return FPrn->XReport(); }
  bool ZReport(int32_t) override { return FPrn->ZReport(); }
  bool ShowProperties() override;
  bool CashIncome(double Summa) override { return FPrn->CashIncome(Summa); }
  bool CashOutcome(double Summa) override { return FPrn->CashOutcome(Summa); }
  TJsonReply GetSmallXReport() override { return FPrn->GetSmallXReport(); }
  TJsonReply GetLastDocData() override { return FPrn->GetLastDocData(); }
  int32_t OpenShift(const std::string&) override { return FPrn->OpenShift(); }
  int32_t GetLastDocNumber() override { return FPrn->AskFNLastDocNum(); }
  bool OpenCashBox(int32_t) override { return true; }
  TJsonReply GetFullStatus() override;
  bool IsConnected() override { return FPrn->Connected(); }
  bool Is54FZ() override { return true; }
  TJsonReply GetSmallOFDData() override { return FPrn->GetSmallOFDData(); }
  TJsonReply GetTables(int32_t Types) override { return FPrn->GetTables(Types); }
  bool SetCashierName(const std::string& CashierName) override;
  bool AddBankAgentData(TJsonArg Data) override;
  TDateTime GetDateTime() override { return FPrn->GetDateTime(); }
  bool SetDateTime(TDateTime Date) override { return FPrn->SetDateTime(Date); }

  bool ShowDrvTables(uint32_t) { return true; }
  bool ShowDrvProperties(uint32_t) { return true; }
  bool ShowDrvAdditionalParam(uint32_t) { return true; }

  TAlphaFiscalProtocol& Protocol() { return *FPrn; }
  TLog& Log() { return *FLog; }
  // The settings file the cashier name and the dialog use.
  std::string SettingsFile() const;
  // The pause between connection attempts (tests shorten it).
  int32_t RetryPauseMs = 500;
  // Shows the settings dialog; set by the library when a display is there.
  static std::function<bool(TAlphaProject_Fiscal&)> ShowSettingsDialog;

 private:
  std::unique_ptr<TLog> FLog;
  std::unique_ptr<TAlphaFiscalProtocol> FPrn;
};

}  // namespace tp::alfa
