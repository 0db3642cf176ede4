#pragma once
// The register class of Comreg: every operation is a sequence of late-bound
// calls on the ATOL driver object "AddIn.Fptr10". The driver's constants are
// read from it by name; the class holds none of their values.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/automation.h"
#include "fiscal/abstract_fiscal.h"
#include "foundation/log.h"

namespace tp::atol {

// Register data read at the connection and by the status request.
struct TFRResources {
  int32_t ResultCode = 0;
  std::string ResultDescription;
  bool Fiscal = false;
  std::string SerialNumber;
  std::string INN;
  std::string HWVersion;
  std::string FWVersion;
  int32_t Mode = 0;
  int32_t AdvancedMode = 0;
  int32_t SlotNumber = 0;
  bool ShiftOpened = false;
  bool CheckPaperPresent = false;
  bool ControlPaperPresent = false;
  bool CoverOpened = false;
  bool PasswordEntered = false;
  int32_t UModel = 0;
  std::string ModelName;
  int32_t ReceiptNumber = 0;
  int32_t LastShiftNumber = 0;
  int32_t CheckState = 0;
  double Summ = 0;
  bool BatteryLow = false;
  bool BufferingMode = false;
  std::string KKTRegNumber;
  std::string KKTBuildNumber;
  std::string FNSerialNumber;
  std::string RNM;
};

class TATOL_OLE_10_Fiscal : public TAbstartctFiscal {
 public:
  explicit TATOL_OLE_10_Fiscal(uint32_t AppHandle);
  ~TATOL_OLE_10_Fiscal() override;
  static std::unique_ptr<TAbstartctFiscal> Create(uint32_t AppHandle);

  using TAbstartctFiscal::PrintString;

  int32_t GetPaperWidth() override;
  std::string GetMeanOfPaymentName(int32_t Index) override { return Index == 1 ? "НАЛИЧНЫМИ" : ""; }
  void SetLogName(const std::string& Name) override { FLog->SetLogName(Name); }
  std::string GetLogName() override { return FLog->LogName(); }
  std::string GetIniSection() override { return "Comreg"; }

  bool Connect(int32_t MaxCount) override;
  bool Disconnect() override;
  bool SendDigitalReceipt(const std::string& EMailOrPhone) override;
  bool OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, TJsonArg Param) override;
  bool RegisterOperation(const std::string& Name, double Price, double Quantity, int32_t Department,
                         TJsonArg Param) override;
  bool PrintString(const std::string& Str, bool Bold, bool Log) override;
  bool CloseCheck(double Summ) override;
  bool CancelCheck() override;
  bool CutPaper() override;
  bool IsFiscalReady() override;
  bool XReport() override { return Report(false); }
  bool ZReport(int32_t) override { return Report(true); }
  bool ShowProperties() override;
  bool CashIncome(double Summa) override { return Cash(true, Summa); }
  bool CashOutcome(double Summa) override { return Cash(false, Summa); }
  TJsonReply GetSmallXReport() override;
  TJsonReply GetLastDocData() override;
  int32_t OpenShift(const std::string& Descr) override;
  int32_t GetLastDocNumber() override;
  bool OpenCashBox(int32_t CashBoxIndex) override;
  TJsonReply GetFullStatus() override;
  bool IsConnected() override;
  bool Is54FZ() override { return true; }
  TJsonReply GetSmallOFDData() override;
  TJsonReply GetOFDData() override;
  TJsonReply GetTables(int32_t Types) override;
  bool SetTerminlDefaultSettings() override { return false; }
  bool SetCashierName(const std::string& CashierName) override {
    FCashierName = CashierName;
    return true;
  }
  bool AddBankAgentData(TJsonArg Data) override;
  TDateTime GetDateTime() override;
  bool SetDateTime(TDateTime Date) override;

  // The driver's code for the host: 0, -1 (shift older than 24 hours), -9999.
  int32_t GetResultCode();
  // The class (one bit) of a driver error code, and its advice text.
  static int32_t GetErrorClass(int32_t Code);
  static std::string GetErrorAdvice(int32_t Code);
  // (major, minor) of a dot-separated version of 3 or 4 parts, else (0, 0).
  static std::pair<int, int> ParseDriverVersion(const std::string& Version);
  static std::string FFDVersionText(TFFDVersion V);

  TLog& Log() { return *FLog; }
  const TFRResources& Resources() const { return FFRResources; }
  TFFDVersion FFDVersion() const { return FFFDVersion; }

  // Pauses: between connection attempts and between checks that a printed
  // document was closed (tests shorten them).
  int32_t RetryPauseMs = 500;
  int32_t CloseCheckPauseMs = 200;
  int32_t CloseCheckTries = 50;
  std::function<void(std::chrono::milliseconds)> Sleep;
  // Shows the settings dialog; set by the library when a display is there.
  static std::function<bool(TATOL_OLE_10_Fiscal&)> ShowSettingsDialog;

 private:
  int32_t K(const char* Name) const;  // a driver constant
  void SetParam(int32_t Id, const automation::Variant& Value);
  void Call(const char* Method);
  int32_t ParamInt(int32_t Id);
  bool ParamBool(int32_t Id);
  double ParamDouble(int32_t Id);
  std::string ParamString(int32_t Id);
  TDateTime ParamDateTime(int32_t Id);
  int32_t ErrorCode();
  std::string ErrorDescription();
  void Query(const char* DataType);
  void FnQuery(const char* DataType);

  bool CheckResult();
  // Logs and reports a driver error, as CheckResult does for the last call.
  void ReportError(int32_t Code, const std::string& Description);
  // The register's status and storage data read after Open; false, with the
  // failed request's error kept in *Code and *Description, when one failed.
  bool ReadRegister(int32_t* Code, std::string* Description);
  // The short X report; no reply when a query failed, reported when asked.
  TJsonReply ReadSmallXReport(bool ReportFailure);
  bool CheckDriverVersion();
  bool VerifyDocumentClosed();
  void SetReceiptType(int32_t ReceiptType);
  void SetTaxType(int32_t TaxType);
  void SetPaymentType(int32_t PaymentType);
  bool Report(bool Z);
  bool Cash(bool Income, double Summa);

  automation::Object fptr;
  std::unique_ptr<TLog> FLog;
  int32_t FKKMModelID = 0;
  std::string FKKMModelName;
  int32_t FFRReceiptType = 0;
  bool FisFiscal = false;
  int32_t FFRMeanOfPayment = 0;
  int64_t FAmountOnOpenCheck = 0;  // 1/10000
  int64_t FMeansAmount = 0;        // 1/10000
  TFRResources FFRResources;
  std::string FEMailOrPhone;
  nlohmann::json FRegistrations;
  bool FConnected = false;
  bool FReceiptJustClosed = false;  // the last document made was a receipt, closed and cut
  std::string FCashierName;
};

}  // namespace tp::atol
