#pragma once
// The command layer of the Alfa-Project protocol: command texts, the error
// table, connecting, the register's status, and the receipts, shifts, cash
// documents and reports composed from the commands. Texts are UTF-8 here and
// converted to the device's code pages at the command boundary.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alfa/alfa_lowlevel.h"
#include "alfa/fn_data.h"
#include "fiscal/abstract_fiscal.h"
#include "foundation/log.h"
#include "foundation/money.h"

namespace tp::alfa {

enum TConnectionType { ctCOM };

// Messages for the host: (text, code).
using TOnKKMError = std::function<void(const std::string& ErrMsg, int32_t ErrCode)>;
// Makes the frame layer on connect; tests give their own.
using TLowLevelFactory = std::function<std::unique_ptr<TAlphaFiscalProtocolLowLevel>()>;

class TAlphaFiscalProtocol {
 public:
  static constexpr uint16_t kNewFirmwareBuild = 4420;
  static constexpr int32_t kNoData = 1001;

  explicit TAlphaFiscalProtocol(TLog* ALog);
  ~TAlphaFiscalProtocol();
  TAlphaFiscalProtocol(const TAlphaFiscalProtocol&) = delete;
  TAlphaFiscalProtocol& operator=(const TAlphaFiscalProtocol&) = delete;

  // Settings; a change of the connection disconnects.
  void SetConnectType(TConnectionType Value);
  void SetAddress(const std::string& Value);
  void SetPortBaud(int32_t Value);
  const std::string& Address() const { return FAddress; }
  int32_t PortBaud() const { return FPortBaud; }
  std::string AdminPass = "ZEBQ";
  std::string CashierName = "Кассир 1";
  bool DebugKKMExchange = false;
  TOnKKMError OnKKMError;
  // The local time (TDateTime); tests set it.
  std::function<double()> Now;
  TLowLevelFactory LowLevelFactory;

  bool Connected() const;
  bool Connect();
  bool Disconnect();

  // One exchange: false on any failure with LastError/LastErrorStr set; on
  // success Response holds the data fields. Timeout 0 keeps the default.
  bool SendCommand(const std::string& Command, std::string& Response, uint32_t Timeout = 0);
  bool SendCommand(const std::string& Command, uint32_t Timeout = 0);

  int32_t LastError() const { return FLastError; }
  std::string LastErrorStr() const;
  static std::string ErrorText(int32_t Code);

  // Register identity and state.
  std::string KKMBuildNum, KKMINN, KKMRegNum, FNBuildNum, FNDocumentFP;
  uint16_t FWKKMBuild = 0;
  uint16_t LastShiftNum = 0;
  TFFDVersion FFDVersion = ffv10;
  bool PrinterReady = true, PrinterPaperPresent = true, PrinterCaseOpen = false, PrinterCutterError = false;
  bool KKMFiscalMode = false, KKMShiftOpened = false, KKMShiftOver24 = false, FNConnected = false, FNClosed = false;
  uint8_t DocumentState = 0, DocumentMode = 0;
  double FNExpirationTime = 0, FNDocumentDate = 0, FNFirstUnsendedDocDate = 0;
  uint32_t FNLastDocNum = 0, FNFirstUnsendedDocNum = 0;
  uint16_t FNCountMessagesForOFD = 0, RegistrationCount = 0;
  std::vector<int32_t> RegTaxations;
  bool SmallFont = false;
  std::string KKMModeStr() const;
  // The register's document number (command 02, parameter 8).
  uint16_t KKMDocNum();
  // Characters per line, read from the register.
  int32_t PaperWidth();

  bool GetSmallStatus(bool Log);
  bool GetFullStatus();
  bool IsFiscalReady();
  bool GetFNInfoExchangeStatus();
  bool GetFNLastDocFP();
  uint32_t GetFNLastDocNum();
  // The last fiscal document's number, asked now; -1 when unanswered.
  int32_t AskFNLastDocNum();
  TFNDocData GetFNDocument(int32_t FNDocNum);
  bool GetFFDVersion();
  bool GetFNStatus();
  bool GetRegTaxations();
  bool GetKKMInfo(int Param, std::string* Value);
  bool ReadSetting(int Table, int Index, std::string* Value);
  bool WriteSetting(int Table, int Index, const std::string& Value);
  bool ReadCounters(int Counter, std::vector<std::string>* Values);
  bool SetTagValue(int Tag, const std::string& Value);
  double GetCashInKKM();
  void SetResponseTimeout(uint32_t Milliseconds);
  void DoError(int32_t Code, const std::string& Msg);
  nlohmann::json GetTables(int32_t Types);
  bool FeedDocument(uint8_t LineCount);

  // Receipts, shifts, cash and reports.
  bool OpenReceipt(bool ReceiptFiscal, uint8_t ReceiptType, uint8_t MeanOfPayment, const nlohmann::json& Param);
  bool RegisterOperation(const std::string& Name, double Price, double Quantity, uint8_t Department,
                         const nlohmann::json& Param);
  bool PrintString(const std::string& Str, bool Bold, bool Log);
  bool CloseCheck(double Summ);
  bool CancelCheck();
  bool CutPaper();
  int32_t OpenShift();
  bool XReport();
  bool ZReport();
  bool CashIncome(double Summa);
  bool CashOutcome(double Summa);
  bool SendDigitalReceipt(const std::string& EMailOrPhone);
  bool AddBankAgentData(const nlohmann::json& Data);
  double GetDateTime();
  bool SetDateTime(double Date);
  nlohmann::json GetSmallXReport();
  nlohmann::json GetSmallOFDData();
  // The last fiscal document as the register tells it now; nothing when it
  // does not answer.
  std::optional<nlohmann::json> GetLastDocData();

  // Receipt state.
  std::string CustomerAddress;
  nlohmann::json Registrations = nlohmann::json::array();
  uint8_t ReceiptOperationType = 0, ReceiptMeanOfPayment = 0;
  Money ReceiptAmount;
  int32_t ReceiptTaxation = 0;
  uint8_t FNDocumentType = 0, FNDocumentOperType = 0;
  double FNDocumentSumm = 0;

 private:
  bool CashDocument(double Summa, int DocType);
  bool OpenServiceDocument();
  bool ReadCounter(int Counter, std::string* Value);
  void LogLine(const std::string& Text, TLogMsgType Type = lmInfo);
  void DoKKMData(const std::string& Data, bool FromKKM);
  double LocalNow() const;

  TLog* FLog;
  std::unique_ptr<TAlphaFiscalProtocolLowLevel> FLowLevel;
  std::string FAddress;
  int32_t FPortBaud = 115200;
  int32_t FLastError = 0;
  std::string FLastErrorStrKept;
};

// The command text: two characters of code, then each field followed by FS;
// control characters inside a field become blanks.
std::string BuildCommand(const std::string& Code, const std::vector<std::string>& Fields);
// Text from people in the device's OEM code page (the nearest printable
// form for a character it lacks, as for every serial device); the rest in ANSI.
std::string OemField(const std::string& Utf8);
std::string AnsiField(const std::string& Utf8);
// "ddmmyy" and "hhnnss" to a date-time (year from 2000); 0 when impossible.
double ParseDeviceDateTime(const std::string& Date, const std::string& Time);
// An amount with "." as separator; 0 when it is none.
double ParseAmount(const std::string& Text);
// A whole number; Default when the text is none.
int64_t ParseInt(const std::string& Text, int64_t Default);
// A number with exactly Decimals decimals and ".".
std::string FixedNumber(double Value, int Decimals);
// "dd.mm.yyyy hh:nn:ss".
std::string FormatDocDateTime(double Value);

}  // namespace tp::alfa
