#pragma once
// The register class of the fiscal server plug-in: receipts become JSON
// documents of commands; fiscal ones go through the receipt queue to the
// network fiscal server, which renders them for the local receipt printer;
// non-fiscal ones are printed at once. A register's own operations (shift,
// reports, cash, drawer, clock) answer fixed values.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fiscal/abstract_fiscal.h"

namespace tp {
class TLog;
}

namespace tp::printgate {

class TTCPClient;
class TReceiptProcessor;
class TNamedEvent;

// What the settings dialog needs of the plug-in.
using TShowPrintgateSettings = std::function<bool(TReceiptProcessor* Processor)>;

class TPrintgate : public TAbstartctFiscal {
 public:
  static constexpr const char* kIniSection = "Printgate";
  static constexpr const char* kFontFiles[6] = {"VKP11cpi.ttf", "VKP11cpi2w.ttf", "VKP15cpi.ttf",
                                                "VKP15cpi2w.ttf", "VKP20cpi.ttf", "VKP20cpi2w.ttf"};

  explicit TPrintgate(uint32_t AppHandle);
  ~TPrintgate() override;
  static std::unique_ptr<TAbstartctFiscal> Create(uint32_t AppHandle);

  // The settings window; the Qt part of the library sets it.
  static TShowPrintgateSettings ShowSettingsDialog;

  int32_t GetPaperWidth() override;
  std::string GetMeanOfPaymentName(int32_t) override { return std::string(); }
  void SetLogName(const std::string& Name) override;
  std::string GetLogName() override;
  std::string GetIniSection() override { return kIniSection; }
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
  bool XReport() override { return true; }
  // The fiscal server closes its shift itself; the cashier is told how many
  // receipts it has not taken yet. Nothing is printed.
  bool ZReport(int32_t) override;
  bool ShowProperties() override;
  bool CashIncome(double) override { return true; }
  bool CashOutcome(double) override { return true; }
  TJsonReply GetSmallXReport() override { return nlohmann::json::object(); }
  TJsonReply GetXReport() override { return nlohmann::json::object(); }
  // The last receipt the queue numbered: {"doc_number", "fd_receipt_amount",
  // "fd_receipt_operation"} (operation 0 when that number's document is no
  // fiscal receipt); {"doc_number": 0} before the first; none when the queue
  // cannot be read.
  TJsonReply GetLastDocData() override;
  int32_t OpenShift(const std::string&) override { return 0; }
  // The number of the last receipt stored in the queue; -1 when the queue
  // cannot be read.
  int32_t GetLastDocNumber() override;
  bool OpenCashBox(int32_t) override { return true; }
  TJsonReply GetFullStatus() override;
  bool IsConnected() override { return FConnected; }
  bool Is54FZ() override { return true; }
  TJsonReply GetSmallOFDData() override { return nlohmann::json::object(); }
  TJsonReply GetOFDData() override { return nlohmann::json::object(); }
  TJsonReply GetTables(int32_t Types) override;
  bool ReceiptBufferOpen() override;
  bool ReceiptBufferOpenEx(TJsonArg Params) override;
  bool ReceiptBufferClose() override;
  bool SetCashierName(const std::string&) override { return true; }
  // Nothing to choose: the fiscal server renders the receipts.
  bool AddBankAgentData(TJsonArg) override { return true; }

  // The wait for the server's answer to a packet: 60 s, or the
  // environment's TILLPOST_PRINTGATE_ANSWER_WAIT_MS (tests).
  std::chrono::milliseconds AnswerWait() const { return FAnswerWait; }
  TReceiptProcessor* Processor() const { return FReceiptProcessor.get(); }

 private:
  nlohmann::json& CurrentDocument();
  static nlohmann::json Command(const char* Func, nlohmann::json Params);
  static void Append(nlohmann::json& Document, nlohmann::json Command);
  nlohmann::json NewFiscalReceipt() const;
  void ReleaseOpenPacket();
  void ReportRefusals();

  TLog* FLog;
  std::unique_ptr<TTCPClient> FTCPClient;
  bool FConnected = false;
  std::unique_ptr<TReceiptProcessor> FReceiptProcessor;
  bool FReceiptIsFiscal = false;
  // Shared so that a receipt added to the open packet stays the same object.
  std::shared_ptr<nlohmann::json> FReceipt;
  nlohmann::json FNonFiscalReceipt;
  std::optional<nlohmann::json> FReceiptBuffer;
  // The open packet's receipts with the ids they are held under.
  std::vector<std::pair<std::shared_ptr<nlohmann::json>, std::string>> FBufferReceipts;
  std::vector<std::string> FAddidedFonts;
  std::optional<nlohmann::json> FTables;
  std::shared_ptr<TNamedEvent> FReceiveReceiptEvent;
  std::string FFileVersion;
  int32_t FPrintNonFiscal = 0;
  std::chrono::milliseconds FAnswerWait{60000};
};

// The version stamped into a library file ("" when the file or its stamp
// cannot be read).
std::string LibraryFileVersion(const std::string& File);

}  // namespace tp::printgate
