#pragma once
// The one facade of the fiscal register: chooses the plug-in from the register
// table by index, starts it, reads the host's register settings and offers
// every register operation guarded against a missing or disconnected
// plug-in. The plug-in's messages are queued and shown together in one box
// after the operations that show messages. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/log.h"
#include "operations/fiscal_lib_api.h"

namespace tp {

// What a register of the table does itself. The host asks these, never a
// row's index.
struct TFRCaps {
  bool Present = false;  // a row of the table (an index outside it: no register)
  // Keeps its own shift takings and drawer, which the shift page compares
  // with the books; the others' figures are taken equal to the books'.
  bool OwnShiftTotals = false;
  // A fiscal server keeps the shift, its reports, the cash documents and
  // the exchange with the fiscal data operator; the plug-in answers those
  // operations without a document of its own.
  bool ServerKeepsShift = false;
  // The host sets the register clock from the time server when the
  // setting "kkm_mstar" asks for it.
  bool HostSetsClock = false;
};

struct TFRType {
  const char* FRPlugLib;  // file in the program's "Fiscal/" folder
  const char* FRName;     // display name
  TFRCaps Caps;
};

inline constexpr int kFRTypeCount = 6;
extern const TFRType kFRTypes[kFRTypeCount];

// The register choice "Fiscal.ini" [Fiscal] "FRIndex" when the key is
// missing, and the value that chooses none: any index outside the table
// means no register.
inline constexpr int32_t kNoRegister = -1;

// Lines "number" = "display text" in register order.
using TTaxDict = std::vector<std::pair<std::string, std::string>>;

class TFiscalPluginConnector {
 public:
  using TNotifyEvent = std::function<void(TFiscalPluginConnector& Sender)>;

  // The one connector, created on first call.
  static TFiscalPluginConnector& GetInstance();
  // Frees it (Deinit, then the plug-in binding) and clears the reference.
  static void DestroyInstance();

  TFiscalPluginConnector();
  ~TFiscalPluginConnector();
  TFiscalPluginConnector(const TFiscalPluginConnector&) = delete;
  TFiscalPluginConnector& operator=(const TFiscalPluginConnector&) = delete;

  // The "Fiscal.ini" section of a table row; "" for any other index.
  static std::string GetSectionName(int32_t Index);
  // Clears List and adds the six display names in table order.
  static void GetFRList(std::vector<std::string>* List);
  // The capabilities of a table row; none for any other index.
  static TFRCaps GetFRCaps(int32_t Index);
  // The row "Fiscal.ini" [Fiscal] "FRIndex" names (kNoRegister when the key
  // is missing), of the installation's file or of the one given.
  static int32_t ConfiguredIndex();
  static int32_t ConfiguredIndex(const std::string& FiscalIni);
  // Writes the choice into the file.
  static void SetConfiguredIndex(const std::string& FiscalIni, int32_t Index);
  // The capabilities of the configured row.
  static TFRCaps ConfiguredFRCaps();

  bool Init(int32_t Index);
  bool Deinit();
  bool LoadSettings(const nlohmann::json* Params);
  bool Connect(int32_t Count = 10);
  bool Disconnect();

  bool OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, int32_t ReceiptNo,
                 const std::string& ReceiptTitle);
  bool RegisterOperation(const std::string& Name, double Price, double Quantity, int32_t Department,
                         const nlohmann::json* Param);
  bool PrintString(const std::string& Str, bool Bold);
  bool CloseCheck(double Summ);
  bool CancelCheck();
  bool AddBankAgentData(const nlohmann::json* Data);
  int32_t OpenShift(const std::string& Descr);
  bool CashIncome(double Summ);
  bool CashOutcome(double Summ);
  bool XReport();
  bool ZReport(int32_t Dst);
  bool CutPaper();
  bool OpenCashBox(int32_t CashBoxIndex);
  bool IsFiscalReady();
  int32_t GetLastDocNumber();
  TJsonResult GetLastDocData();
  // An empty object when refused; none when the reply is no object.
  TJsonResult GetSmallXReport();
  TJsonResult GetXReport();
  bool UpdateKKMInfo();
  TJsonResult GetTables(int32_t Types);
  TJsonResult GetOFDData();
  TJsonResult GetSmallOFDData();
  bool SendDigitalReceipt(const std::string& EMailOrPhone);
  bool SetCashierName(const std::string& CashierName);
  bool ReceiptBufferOpen();
  // Clears DigitalReceiptAddress first, also when not inited.
  bool ReceiptBufferClose();
  bool CutPaperAfterClose();
  int32_t GetPaperWidth();
  bool ShowProperties();
  bool IsConnected();
  TDateTime GetDateTime();
  bool SetDateTime(TDateTime NDate);
  // The flag cached at the last successful Connect.
  bool Is54FZ() const { return FIs54FZ; }

  bool Interactive() const { return FInteractive; }
  void SetInteractive(bool Value) { FInteractive = Value; }
  bool Connected() const { return FConnected; }
  bool Inited() const { return FInited; }
  int32_t FRIndex() const { return FFRIndex; }
  // The capabilities of the register loaded now; none while none is.
  TFRCaps Caps() const { return FInited ? GetFRCaps(FFRIndex) : TFRCaps(); }
  const nlohmann::json& KKMInfo() const { return FKKMInfo; }
  bool FRDisabled() const { return FFRDisabled; }
  void SetFRDisabled(bool Value) { FFRDisabled = Value; }
  bool FREnabled() const { return !FFRDisabled; }
  bool AutoOpenCashBox() const { return FAutoOpenCashBox; }
  bool CashBoxEnable() const { return FCashBoxEnable; }
  int32_t ReceiptTimeout() const { return FReceiptTimeout; }
  const TNotifyEvent& OnFRInited() const { return FOnFRInited; }
  void SetOnFRInited(TNotifyEvent Handler) { FOnFRInited = std::move(Handler); }
  bool NeedDigitalReceipt() const { return FIs54FZ && FSendDigitalReceipt; }
  const std::string& DigitalReceiptAddress() const { return FDigitalReceiptAddress; }
  void SetDigitalReceiptAddress(const std::string& Value) { FDigitalReceiptAddress = Value; }
  const TTaxDict& TaxDict() const { return FTaxDict; }
  int32_t DefaultTax() const { return FDefaultTax; }
  void SetDefaultTax(int32_t Value) { FDefaultTax = Value; }
  // Queued plug-in messages: objects with "msg" and "error".
  const nlohmann::json& Messages() const { return FMessages; }

  // Handler of the plug-in's callback: codes 0 and -1 are ignored, others queued.
  void FiscalMsg(const std::string& Msg, int32_t Error);
  // Shows every queued message in one error box and empties the queue.
  void ShowFiscalMessages();
  // Logs Text (error for flags 16, warning for 48, else info) and, when
  // Interactive, shows it in a modal box.
  void ShowMessageBox(const std::string& Text, int Flags, const std::string& Caption);
  void ShowError(const std::string& Text);
  // True when connected; else logs the refused command.
  bool CheckConnected(const std::string& Command);

 private:
  // Not inited: the box and false.
  bool CheckInited();
  void ReadIniSettings(int32_t Index);
  void FillTaxDict(const nlohmann::json& Tables);

  TLog& FLog;
  bool FInteractive = false;
  bool FInited = false;
  int32_t FFRIndex = -1;
  bool FConnected = false;
  bool FBufferOpen = false;  // receipts go to the server in a packet
  bool FCheckFiscal = false;  // the open receipt is fiscal
  nlohmann::json FMessages = nlohmann::json::array();
  nlohmann::json FKKMInfo = nlohmann::json::object();
  bool FFRDisabled = true;
  bool FAutoOpenCashBox = false;
  bool FCashBoxEnable = false;
  int32_t FReceiptTimeout = 0;
  TNotifyEvent FOnFRInited;
  bool FIs54FZ = false;
  bool FSendDigitalReceipt = false;
  std::string FDigitalReceiptAddress;
  TTaxDict FTaxDict;
  int32_t FDefaultTax = 0;
};

}  // namespace tp
