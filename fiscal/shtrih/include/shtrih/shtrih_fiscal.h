#pragma once
// The register class of Tallyhost: Shtrih-M registers through the vendor's
// driver "Addin.DrvFR", reached late-bound by name (automation layer). The
// class does no protocol work of its own: each operation is a sequence of
// property writes, reads and method calls on the driver, whose order matters
// because the driver keeps its state (table, row, field, sums) between calls.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/automation.h"
#include "fiscal/abstract_fiscal.h"
#include "foundation/log.h"

namespace tp {

class TSHTRIH_OLE_13_Fiscal;

// What the register object is built on; tests give their own.
struct TShtrihEnvironment {
  std::function<automation::Object()> CreateDriver;  // "Addin.DrvFR"
  std::function<TDateTime()> Now;                    // local time
  std::function<void(int Ms)> Sleep;
  // The model choice dialog: the selected item 0 to 2, or -1 when cancelled.
  std::function<int()> SelectModel;
  // The settings dialog over the register object.
  std::function<bool(TSHTRIH_OLE_13_Fiscal&)> ShowSettings;
  std::string LogPath;     // the log folder, with a trailing '/'
  std::string HardwareIni; // "Hardware.ini" of the configuration folder
  std::string DefaultIni;  // "Fiscal.ini" of the configuration folder
  bool DevMode = false;    // the host was started with the switch "dev"
  // The longest run of the open-document cancel while it answers 80.
  int CancelLoopLimitMs = 10000;
};

// The installation's folders from the global values, real time, real sleep,
// the Qt dialogs when the host shows windows.
TShtrihEnvironment DefaultShtrihEnvironment();

enum class TShtrihErrorClass { None, ServiceCentre, Parameters, Developer, Printer, Register, Other };

// The class of a driver result code and the advice shown with it ("" for none).
TShtrihErrorClass GetErrorClass(int32_t ResultCode);
std::string GetErrorAdvice(int32_t ResultCode);
// The code a message takes to the host: 0 for 0, -1 for 78, else -9999.
int32_t ResultToErrorCode(int32_t ResultCode);

struct TFontMetric {
  uint16_t PrintWidth = 0;
  uint8_t CharWidth = 0;
  uint8_t CharHeight = 0;
  uint8_t CharsInLine = 0;
};

// Register data as last read by the status request and the connection.
struct TFRResources {
  int32_t ModelID = 0;
  std::string ModelName;
  int32_t OperatorNumber = 0;
  std::string HWVersion;
  int32_t ECRBuild = 0;
  std::string FWVersion;
  TDateTime ECRSoftDate = 0;
  int32_t LogicalNumber = 0;
  int32_t OpenDocumentNumber = 0;
  int32_t ECRFlags = 0;
  bool ReceiptRibbonIsPresent = false;
  bool Fiscal = false;
  bool IsDrawerOpen = false;
  int32_t ECRMode = 0;
  std::string ECRModeDescription;
  int32_t ECRMode8Status = 0;
  int32_t ECRModeStatus = 0;
  int32_t ECRAdvancedMode = 0;
  std::string ECRAdvancedModeDescription;
  int32_t PortNumber = 0;
  bool LicenseIsPresent = false;
  bool IsBatteryLow = false;
  bool ShiftOpened = false;
  bool IsFM24HoursOver = false;
  std::string SerialNumber;
  int32_t SessionNumber = 0;
  int32_t RegistrationNumber = 0;
  int32_t FreeRegistration = 0;
  std::string INN;
  std::string FNSerialNumber;
  std::string KKTRegistrationNumber;
  std::string KKTSerialNumber;
  std::string RNM;
};

class TSHTRIH_OLE_13_Fiscal : public TAbstartctFiscal {
 public:
  static constexpr const char* kDriverClass = "Addin.DrvFR";

  // Creates the driver object; raises when it cannot.
  TSHTRIH_OLE_13_Fiscal(uint32_t AppHandle, TShtrihEnvironment Env);
  ~TSHTRIH_OLE_13_Fiscal() override;
  // The virtual constructor the library registers.
  static std::unique_ptr<TAbstartctFiscal> Create(uint32_t AppHandle);

  using TAbstartctFiscal::PrintString;

  int32_t GetPaperWidth() override;
  std::string GetMeanOfPaymentName(int32_t Index) override;
  void SetLogName(const std::string& Name) override { FLog.SetLogName(Name); }
  std::string GetLogName() override { return FLog.LogName(); }
  std::string GetIniSection() override { return "Tallyhost"; }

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
  bool IsFiscalReady() override { return CheckReady(0); }
  bool XReport() override;
  bool ZReport(int32_t Dst) override;
  bool ShowProperties() override;
  bool CashIncome(double Summa) override;
  bool CashOutcome(double Summa) override;
  TJsonReply GetSmallXReport() override;
  TJsonReply GetXReport() override;
  TJsonReply GetLastDocData() override;
  int32_t OpenShift(const std::string& Descr) override;
  int32_t GetLastDocNumber() override;
  bool OpenCashBox(int32_t CashBoxIndex) override;
  TJsonReply GetFullStatus() override;
  bool IsConnected() override;
  bool Is54FZ() override { return FIs54FZ; }
  TJsonReply GetSmallOFDData() override;
  TJsonReply GetOFDData() override;
  TJsonReply GetTables(int32_t Types) override;
  bool SetTerminlDefaultSettings() override;
  bool SetCashierName(const std::string& CashierName) override;
  bool SetDefaultFont(int32_t FontId) override;
  bool AddBankAgentData(TJsonArg Data) override;

  // The driver's own dialogs, owned by the window Handle.
  bool ShowDrvProperties(uint32_t Handle);
  bool ShowDrvTables(uint32_t Handle);

  // The fixed cashier number used when the cashier password is not a number.
  static constexpr int32_t kFallbackCashierNumber = 1000;

  // For tests and the settings dialog.
  const TFRResources& Resources() const { return FFRResources; }
  const std::vector<TFontMetric>& FontsMetric() const { return FFontsMetric; }
  uint8_t FontForText() const { return FFontForText; }
  uint8_t FontForCheckSumm() const { return FFontForCheckSumm; }
  uint8_t LineCharCount() const { return FLineCharCount; }
  TFFDVersion FFDVersion() const { return FFFDVersion; }
  bool AddMeanAmount(uint8_t Index, double Value);
  double GetMeanAmount(int32_t Index) const;
  double GetMeansTotal() const;
  void ClearMeansAmount();
  bool CheckResult(int32_t ResultCode, bool ShowError);
  bool CheckDriverVersion();
  int32_t GetComNumber() const;
  static int32_t GetBaudRateIndex(int32_t BaudRate);
  int32_t GetBoldLineWidth();
  static int32_t GetTaxIndex(int64_t OFDTaxType);
  automation::Object& Driver() { return FPrn; }
  const TShtrihEnvironment& Environment() const { return FEnv; }

 private:
  // Driver calls.
  void Set(const char* Name, const automation::Variant& Value) { FPrn.Set(Name, Value); }
  automation::Variant Get(const char* Name) { return FPrn.Get(Name); }
  int32_t GetInt(const char* Name) { return FPrn.Get(Name).ToInt32(); }
  bool GetBool(const char* Name) { return FPrn.Get(Name).ToBool(); }
  std::string GetText(const char* Name) { return FPrn.Get(Name).ToText(); }
  // A method whose answer is the result code.
  int32_t Call(const char* Name) { return FPrn.Invoke(Name).ToInt32(); }

  int32_t GetResultCode();
  bool SetPassword(bool Admin);
  int32_t PasswordNumber(const std::string& Pass);
  int32_t WaitPrinting();
  void DBGStartTime();
  void DBGLogTime();
  bool ReadTableStr(int32_t Table, int32_t Row, int32_t Field, std::string& Value);
  bool ReadTableInt(int32_t Table, int32_t Row, int32_t Field, int32_t& Value);
  bool WriteTableStr(int32_t Table, int32_t Row, int32_t Field, const std::string& Value);
  bool WriteTableInt(int32_t Table, int32_t Row, int32_t Field, int32_t Value);
  void SetDriverLogFile();
  bool CheckReady(int32_t Depth);
  void ReadFonts();
  void ClearDriverSums();
  void ClearDocumentSums();
  void SetDriverSumm(int32_t Index, double Value);
  std::string ModelName() const { return FKKMModelName; }
  bool IsMStar() const { return FKKMModelName == "MSTAR-TK.2"; }
  TJsonReply GetLastDocData54();
  static int32_t OperationOfDocument(int32_t FNOperation);
  std::string DocDateTime();

  TLog& FLog;
  TShtrihEnvironment FEnv;
  automation::Object FPrn;
  int32_t FKKMModelID = 0;
  std::string FKKMModelName;
  int32_t FFRReceiptType = 0;
  bool FisFiscal = false;
  int32_t FFRMeanOfPayment = 0;
  double FAmountOnOpenCheck = 0;
  TFRResources FFRResources;
  TDateTime FDebugTimeStart = 0;
  int64_t FLastLogDate = 0;  // whole days of the driver log's day
  std::string FLogPath;
  long double FMeansAmount[16] = {};
  std::string FEMailOrPhone;
  bool FIs54FZ = false;
  nlohmann::json FRegistrations = nlohmann::json::array();
  std::vector<TFontMetric> FFontsMetric;
  uint8_t FFontForText = 0;
  uint8_t FFontForCheckSumm = 0;
  uint8_t FLineCharCount = 0;
  bool FFontsReaded = false;
  bool FConnected = false;
  int32_t FTaxation = 0;
  bool FFullStatusInited = false;
};

}  // namespace tp
