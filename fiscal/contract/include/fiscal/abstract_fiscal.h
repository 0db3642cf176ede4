#pragma once
// The abstract register class every fiscal plug-in derives from, its settings
// record and its helpers. The export layer holds the library's one instance.
//
// Plug-ins of the earlier form (39 exports) are built with
// TP_FISCAL_EARLIER_FORM defined: their class has no OpenReceipt,
// GetDateTime and SetDateTime.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tp {

// Days since 1899-12-30, the time of day as the fraction.
using TDateTime = double;

// The register's message event: (text, code). Codes: -1 shift older than 24
// hours, -9999 any other failure, device codes of a plug-in.
using TOnFiscalError = std::function<void(const std::string& Msg, int32_t Error)>;

// Fiscal document format versions, in this order: 1.05 was added before 1.1
// and the plug-ins keep the ordinals in their register class, so a new
// version only ever goes at the end.
enum TFFDVersion { ffv10, ffv15, ffv11, ffv12 };

enum TConnectType { ctCOM = 0, ctTCP = 1 };

struct TComPort {
  std::string Port;  // serial port name, or the register's address with ctTCP
  int32_t BaudRate = 0;  // speed, or the TCP port with ctTCP

  bool operator==(const TComPort&) const = default;
};

// All zero until the first successful settings loading.
struct TFiscalSettings {
  std::string IniFile;     // empty when the values came from JSON
  std::string IniSection;  // likewise
  std::string CashierPass;
  std::string AdminPass;
  int32_t Departament = 0;
  int32_t PaperWidth = 0;
  int32_t LinesFeed = 0;
  int32_t LeftMargin = 0;
  bool CutAfterCloseReceipt = false;
  int32_t ModelID = 0;
  bool DriverLog = false;
  int32_t Timeout = 0;
  int32_t ConnectTimeout = 0;
  int32_t PrintTimeout = 0;
  bool UseAdminPassForOpreation = false;
  TConnectType ConnectType = ctCOM;
  bool IsTerminal = false;
  TComPort ComPort;

  bool operator==(const TFiscalSettings&) const = default;
};

// A JSON argument: nullptr when the host gave none or its text did not parse.
using TJsonArg = const nlohmann::json*;
// A JSON answer: none, or an object.
using TJsonReply = std::optional<nlohmann::json>;

class TAbstartctFiscal {
 public:
  explicit TAbstartctFiscal(uint32_t AppHandle) : FAppHandle(AppHandle) {}
  virtual ~TAbstartctFiscal() = default;
  TAbstartctFiscal(const TAbstartctFiscal&) = delete;
  TAbstartctFiscal& operator=(const TAbstartctFiscal&) = delete;

  // Printable characters per line.
  virtual int32_t GetPaperWidth() = 0;
  virtual std::string GetMeanOfPaymentName(int32_t Index) = 0;
  virtual void SetLogName(const std::string& Name) = 0;
  virtual std::string GetLogName() = 0;
  // The plug-in's section of Fiscal.ini.
  virtual std::string GetIniSection() = 0;
  virtual std::string GetDefaultAdminPass();
  virtual std::string GetDefaultCashierPass();
  virtual void SetOnError(TOnFiscalError Handler);

  virtual bool Connect(int32_t MaxCount) = 0;
  virtual bool Disconnect() = 0;
  virtual bool SendDigitalReceipt(const std::string& EMailOrPhone) = 0;
#ifdef TP_FISCAL_EARLIER_FORM
  virtual bool OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, int32_t ReceiptNo,
                         const std::string& ReceiptTitle) = 0;
#else
  // Default: OpenReceipt with {"ReceiptNo": ReceiptNo, "ReceiptTitle": ReceiptTitle}.
  virtual bool OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, int32_t ReceiptNo,
                         const std::string& ReceiptTitle);
  virtual bool OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, TJsonArg Param) = 0;
#endif
  virtual bool RegisterOperation(const std::string& Name, double Price, double Quantity, int32_t Department,
                                 TJsonArg Param) = 0;
  virtual bool PrintString(const std::string& Str, bool Bold, bool Log) = 0;
  virtual bool CloseCheck(double Summ) = 0;
  virtual bool CancelCheck() = 0;
  virtual bool CutPaper() = 0;
  virtual bool IsFiscalReady() = 0;
  virtual bool XReport() = 0;
  virtual bool ZReport(int32_t Dst) = 0;
  // The plug-in's modal settings dialog.
  virtual bool ShowProperties() = 0;
  virtual bool CashIncome(double Summa) = 0;
  virtual bool CashOutcome(double Summa) = 0;
  virtual TJsonReply GetSmallXReport() = 0;
  // Default: the small X report.
  virtual TJsonReply GetXReport();
  virtual TJsonReply GetLastDocData() = 0;
  virtual int32_t OpenShift(const std::string& Descr) = 0;
  virtual int32_t GetLastDocNumber() = 0;
  virtual bool OpenCashBox(int32_t CashBoxIndex) = 0;
  virtual TJsonReply GetFullStatus() = 0;
  virtual bool IsConnected() = 0;
  // The register works under the online-register law.
  virtual bool Is54FZ() = 0;
  virtual TJsonReply GetSmallOFDData() = 0;
  // Default: the small data operator report.
  virtual TJsonReply GetOFDData();
  // Types: a bit set of kTable* values.
  virtual TJsonReply GetTables(int32_t Types) = 0;
  // Defaults for a register that prints each line as it comes: nothing to
  // keep, True.
  virtual bool ReceiptBufferOpen();
  virtual bool ReceiptBufferOpenEx(TJsonArg Params);
  virtual bool ReceiptBufferClose();
  // Default: nothing to set, True.
  virtual bool SetTerminlDefaultSettings();
  virtual bool SetCashierName(const std::string& CashierName) = 0;
  // Default: the register has one font, True.
  virtual bool SetDefaultFont(int32_t FontId);
  virtual bool AddBankAgentData(TJsonArg Data) = 0;
#ifndef TP_FISCAL_EARLIER_FORM
  // 0 when the register gives no clock (the default).
  virtual TDateTime GetDateTime();
  // Default: no clock to set, False.
  virtual bool SetDateTime(TDateTime Date);
#endif

  // Print the line unchanged, not logged.
  bool PrintString(const std::string& Str) { return PrintString(Str, false, false); }
  bool PrintString(const std::string& Str, bool Bold) { return PrintString(Str, Bold, false); }
  bool GetCutPaperAfterClose() const { return FSettings.CutAfterCloseReceipt; }
  // Raises the error event when it is set.
  void DoError(const std::string& Msg, int32_t Code);

  const TFiscalSettings& Settings() const { return FSettings; }
  // Replaces the settings as a whole (the settings loading).
  void SetSettings(const TFiscalSettings& Settings) { FSettings = Settings; }

  // 1 "ПРИХОД", 2 "РАСХОД", 3 "ВОЗВРАТ ПРИХОДА", 4 "ВОЗВРАТ РАСХОДА", else "".
  static std::string GetOperationTypeName(int32_t ReceiptType);
  // Bit number Bit (modulo 32) of Value.
  static bool IsBitSet(int32_t Value, int32_t Bit);
  // X * 100 (* 1000) in extended precision, rounded half to even, divided
  // back: 0.125 -> 0.12, 2.675 -> 2.67, 0.375 -> 0.38. Non-finite X unchanged.
  static double RoundTo2(double X);
  static double RoundTo3(double X);

 protected:
  TOnFiscalError FOnError;
  TFiscalSettings FSettings;
  uint32_t FAppHandle = 0;
  TFFDVersion FFFDVersion = ffv10;
};

// The virtual constructor of a register class.
using TAbstartctFiscalClass = std::unique_ptr<TAbstartctFiscal> (*)(uint32_t AppHandle);

// The GetTables bit set: one table per bit; the reply holds one member per
// table with the rows "1", "2", ... as members.
inline constexpr int32_t kTableMeanOfPayment = 2;   // "mean_of_payment"
inline constexpr int32_t kTableDepartmentName = 4;  // "department_name"
inline constexpr int32_t kTableCashierName = 8;     // "cashier_name"
inline constexpr int32_t kTableTaxName = 16;        // "tax_name"
inline constexpr int32_t kTableTaxVal = 32;         // "tax_val"

}  // namespace tp
