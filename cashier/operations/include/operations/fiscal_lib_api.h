#pragma once
// The loaded fiscal plug-in library: binds its exports by name and wraps each
// one, converting texts, JSON objects and dates to the contract's plain
// arguments and back. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fiscal/fiscal_abi.h"
#include "foundation/log.h"
#include "foundation/sqlite_records.h"

namespace tp {

// A JSON reply: an object, or none.
using TJsonResult = std::optional<nlohmann::json>;

// The plug-in's messages: (text, code).
using TOnFiscalMsg = std::function<void(const std::string& Msg, int32_t Error)>;

// A library that could not be loaded or lacks a required export.
class EFiscalLibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFiscalLibApi {
 public:
  // Reply buffer sizes in UTF-16 units.
  static constexpr int32_t kReplyBufferSize = 65536;
  static constexpr int32_t kDateTimeBufferSize = 50;

  TFiscalLibApi();
  // Disconnects when connected and frees the library (its DeInit is not called).
  ~TFiscalLibApi();
  TFiscalLibApi(const TFiscalLibApi&) = delete;
  TFiscalLibApi& operator=(const TFiscalLibApi&) = delete;

  // Loads the library and binds its exports; a library still loaded is freed
  // first (without its DeInit). Raises EFiscalLibError with
  // "Unable to load library [<path>]" or "Function [<name>] not found in
  // library" (the last missing required export); a library that lacks a
  // required export is freed again.
  void LoadLib(const std::string& ALibName);
  // Frees the library whatever its state; every export is unbound.
  void UnloadLib();

  bool Init();
  // Disconnects, calls the DeInit export and frees the library; false when
  // nothing is loaded or the plug-in refused (the library then stays).
  bool DeInit();
  bool Connect(int32_t MaxCount);
  bool Disconnect();

  // Wrappers; without a connection they answer False, -1, 0 or none without
  // calling the plug-in (LoadSettings and ShowProperties only need the export).
  bool LoadSettings(const nlohmann::json* AParams);
  bool OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, int32_t ReceiptNo,
                 const std::string& AReceiptTitle);
  bool OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, const nlohmann::json* Param);
  bool RegisterOperation(const std::string& AName, double Price, double Quantity, int32_t Department,
                         const nlohmann::json* Param);
  bool PrintString(const std::string& AStr, bool Bold);
  bool CloseCheck(double Summ);
  bool CashIncome(double Summa);
  bool CashOutcome(double Summa);
  bool ZReport(int32_t Dst);
  bool OpenCashBox(int32_t CashBoxIndex);
  int32_t OpenShift(const std::string& ADescr);
  bool SendDigitalReceipt(const std::string& EMailOrPhone);
  bool SetCashierName(const std::string& CashierName);
  bool CancelCheck();
  bool CutPaper();
  bool CutPaperAfterClose();
  bool IsFiscalReady();
  bool XReport();
  bool ReceiptBufferOpen();
  bool ReceiptBufferClose();
  bool SetTerminlDefaultSettings();
  int32_t GetLastDocNumber();
  int32_t GetPaperWidth();
  bool ShowProperties();
  // False also when the plug-in lacks the export.
  bool SetDefaultFont(int32_t FontId);
  bool AddBankAgentData(const nlohmann::json* Data);
  // ReceiptBufferOpen when the plug-in lacks the export.
  bool ReceiptBufferOpenEx(const nlohmann::json* Param);
  TJsonResult GetFullStatus();
  TJsonResult GetLastDocData();
  TJsonResult GetXReport();
  TJsonResult GetSmallXReport();
  TJsonResult GetSmallOFDData();
  TJsonResult GetOFDData();
  TJsonResult GetTables(int32_t Types);
  // The register clock; 0 when unavailable.
  TDateTime GetDateTime();
  bool SetDateTime(TDateTime Date);

  // Asks the plug-in's IsConnected; False when nothing is bound.
  bool Connected();
  // The plug-in's Is54FZ while connected, else False.
  bool Is54FZ();
  uint32_t AppHandle() const { return FAppHandle; }
  void SetAppHandle(uint32_t Value) { FAppHandle = Value; }
  const TOnFiscalMsg& OnFiscalMsg() const { return FOnFiscalMsg; }
  void SetOnFiscalMsg(TOnFiscalMsg Handler) { FOnFiscalMsg = std::move(Handler); }
  const std::string& LibName() const { return FLibName; }

  bool Loaded() const { return FLoaded; }
  bool Inited() const { return FInited; }
  bool ConnectedFlag() const { return FConnected; }
  // True while a library is in memory (also one that failed to start).
  bool HasLibrary() const { return FLibHandle != nullptr; }
  const std::string& ErrorMsg() const { return FErrorMsg; }

 private:
  struct TBinding;
  static const TBinding kBindings[kFiscalExportCount];

  void BindExports();
  void ClearExports();
  TJsonResult ReadReply(TFiscalGetReply Export);

  TLog& FLog;
  void* FLibHandle = nullptr;
  std::string FLibName;
  std::string FLibNameInternal;
  bool FInited = false;
  bool FConnected = false;
  bool FLoaded = false;
  uint32_t FAppHandle = 0;
  std::string FErrorMsg;
  TOnFiscalMsg FOnFiscalMsg;

  TFiscalGetReply FGetFullStatus = nullptr;
  TFiscalIsFiscalReady FIsFiscalReady = nullptr;
  TFiscalInit FInit = nullptr;
  TFiscalLoadSettings FLoadSettings = nullptr;
  TFiscalConnect FConnect = nullptr;
  TFiscalDisconnect FDisconnect = nullptr;
  TFiscalDeInit FDeInit = nullptr;
  TFiscalCashOutcome FCashOutcome = nullptr;
  TFiscalCashIncome FCashIncome = nullptr;
  TFiscalOpenCheck FOpenCheck = nullptr;
  TFiscalOpenReceipt FOpenReceipt = nullptr;
  TFiscalRegisterOperation FRegisterOperation = nullptr;
  TFiscalPrintString FPrintString = nullptr;
  TFiscalCutPaper FCutPaper = nullptr;
  TFiscalCancelCheck FCancelCheck = nullptr;
  TFiscalCloseCheck FCloseCheck = nullptr;
  TFiscalXReport FXReport = nullptr;
  TFiscalZReport FZReport = nullptr;
  TFiscalShowProperties FShowProperties = nullptr;
  TFiscalGetReply FGetLastDocData = nullptr;
  TFiscalGetReply FGetXReport = nullptr;
  TFiscalGetReply FGetSmallXReport = nullptr;
  TFiscalGetLastDocNumber FGetLastDocNumber = nullptr;
  TFiscalOpenShift FOpenShift = nullptr;
  TFiscalCutPaperAfterClose FCutPaperAfterClose = nullptr;
  TFiscalOpenCashBox FOpenCashBox = nullptr;
  TFiscalGetPaperWidth FGetPaperWidth = nullptr;
  TFiscalSendDigitalReceipt FSendDigitalReceipt = nullptr;
  TFiscalIs54FZ FIs54FZ = nullptr;
  TFiscalIsConnected FIsConnected = nullptr;
  TFiscalGetReply FGetSmallOFDData = nullptr;
  TFiscalGetReply FGetOFDData = nullptr;
  TFiscalReceiptBufferOpen FReceiptBufferOpen = nullptr;
  TFiscalReceiptBufferOpenEx FReceiptBufferOpenEx = nullptr;
  TFiscalReceiptBufferClose FReceiptBufferClose = nullptr;
  TFiscalGetTables FGetTables = nullptr;
  TFiscalSetTerminlDefaultSettings FSetTerminlDefaultSettings = nullptr;
  TFiscalSetCashierName FSetCashierName = nullptr;
  TFiscalSetDefaultFont FSetDefaultFont = nullptr;
  TFiscalAddBankAgentData FAddBankAgentData = nullptr;
  TFiscalGetReply FGetDateTime = nullptr;
  TFiscalSetDateTime FSetDateTime = nullptr;
};

// The one instance, created on first use.
TFiscalLibApi& FiscalLibApi();
// Frees it; the next FiscalLibApi() creates a fresh one.
void FreeFiscalLibApi();

// The check of a cashier's right that a plug-in taking one ("SetPermissionCheck",
// Printgate) asks before its own window sends or drops a fiscal receipt; the
// program sets it to its fresh-login check. Refused while none is set.
using TFiscalPermissionHandler = std::function<bool(const std::string& Permission)>;
void SetFiscalPermissionHandler(TFiscalPermissionHandler Handler);

extern "C" {
// The callback handed to the plug-in's Init: passes at most Len units of the
// zero-terminated text, with the code, to the instance's OnFiscalMsg.
void FiscalMsgCallback(const char16_t* Msg, int32_t Len, int32_t Error);
// The check handed to a plug-in's "SetPermissionCheck" after its Init: the
// permission's name (at most Len units) to the handler above; 1 granted.
uint8_t FiscalPermissionCallback(const char16_t* Permission, int32_t Len);
}

}  // namespace tp
