#pragma once
// The UCS card micro module driven in-process: its library loaded from
// "<MMPath>/BIN/libucs_ms.so", one command per session, the answers read
// into the class state, and the connector operations built on them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/card_abi.h"
#include "card/card_text.h"
#include "card/statistics.h"
#include "microbridge/micro_answer.h"

namespace tp::microbridge {

extern "C" {
typedef int32_t (*TProcEftpIdle)(void* pvData);
typedef void* (*TProcEftpCreate)(const char* szConfigPath);
typedef void (*TProcEftpDestroy)(void* pvSelf);
typedef int32_t (*TProcEftpDo)(void* pvSelf, const char* pchInBuffer, char* pchOutBuffer, TProcEftpIdle pfIdle,
                               void* pvData);
}

struct TEFTPOSLibApi {
  TProcEftpCreate Create = nullptr;
  TProcEftpDestroy Destroy = nullptr;
  TProcEftpDo Do = nullptr;
};

// Time as the class sees it; tests replace it.
struct TMicroClock {
  std::function<int64_t()> Tick;              // milliseconds
  std::function<void(int32_t)> Sleep;         // milliseconds
  std::function<card::TCardDateTime()> Now;   // local date-time
};
TMicroClock SystemMicroClock();

class TUSCMicroModuleClass {
 public:
  // DBFile: the statistics file, empty for the installation's.
  explicit TUSCMicroModuleClass(TMicroClock Clock = SystemMicroClock(), const std::string& DBFile = std::string());
  ~TUSCMicroModuleClass();
  TUSCMicroModuleClass(const TUSCMicroModuleClass&) = delete;
  TUSCMicroModuleClass& operator=(const TUSCMicroModuleClass&) = delete;

  void SetOnMsg(TOnPosMessage OnMsg) { FOnMsg = OnMsg; }
  void SetMMPath(const std::string& Path);
  const std::string& MMPath() const { return FMMPath; }
  const std::string& SettingsFile() const { return FSettingsFile; }
  const std::string& LibFilePath() const { return FLibFilePath; }
  void SetTerminalID(const std::string& Text) { FTerminalID = TerminalIdText(Text); }
  const std::string& TerminalID() const { return FTerminalID; }
  const std::string& LastError() const { return FLastError; }
  const std::string& LastErrorMsg() const { return FLastErrorMsg; }
  std::string GetLastErrorDesc() const { return ErrorDescription(FLastError); }

  bool LoadLib();
  void FreeLib();
  bool DoCommand(const std::string& Command);
  // The last DoCommand handed its command to the module and the session
  // ended without the module's "done" nor a refusal of the call itself: the
  // terminal may or may not have acted on it.
  bool CommandBroken() const { return FCommandBroken; }
  void ParseResponse(const std::string& Line);
  void WaitTimeout();
  bool Login();

  // The class start.
  bool Init();
  nlohmann::json CreatePay(double Amount, const std::string& PayID);
  nlohmann::json Cancel(const nlohmann::json& Param);
  nlohmann::json EmergencyCancel(const nlohmann::json& Param);
  nlohmann::json Return(const nlohmann::json& Param);
  nlohmann::json CloseShift();
  nlohmann::json GetSmallReport();
  nlohmann::json GetFullReport();
  nlohmann::json ReceiptCopy(const std::string& RRN);

  // State read by the tests and the operations.
  const TAuthResult& AuthResult() const { return FAuthResult; }
  const std::vector<TCloseShiftResult>& CloseShiftResults() const { return FCloseShiftResults; }
  const std::string& ClientReceipt() const { return FClientReceiptText; }
  const std::string& CashierReceipt() const { return FCashierReceiptText; }
  const std::string& LoginStatus() const { return FLoginStatus; }
  bool NeedCloseShift() const { return FNeedCloseShift; }
  const std::string& LastRRN() const { return FLastRRN; }
  bool Loaded() const { return FLibHandle != nullptr; }
  card::TDBStatistic& Stat() { return *FDbStat; }

 private:
  void PrepareCard();
  void AddErrorMembers(nlohmann::json& Reply) const;
  void AddCardMembers(nlohmann::json& Reply) const;
  card::TCardPayRow PayRow() const;
  void StoreLast(int64_t Kopecks);
  void ClearLast();
  // After a command that moves money: its outcome is not known (Ok: what
  // DoCommand answered).
  bool OutcomeUnknown(bool Ok) const;
  // Marks the reply of an operation whose outcome is not known; the last
  // operation kept for an emergency cancel becomes this one when the bank
  // approved it, else none, so an older one is never cancelled in its place.
  void MarkUnknown(nlohmann::json& Reply, int64_t Kopecks);
  bool AuthOperation(const std::string& Command, int64_t Kopecks, nlohmann::json& Reply);
  nlohmann::json CancelRrn(const std::string& Rrn, int64_t Kopecks, const char* FailMsg);
  nlohmann::json Report(bool Full);
  void Message(const std::string& Text);
  std::string DevicesIni() const;

  TMicroClock FClock;
  std::string FDBFile;
  std::string FLastLogDate;
  TEFTPOSLibApi FApi;
  void* FLibHandle = nullptr;
  std::string FMMPath, FSettingsFile, FLibFilePath;
  void* FpvSelf = nullptr;
  TOnPosMessage FOnMsg = nullptr;
  std::string FTerminalID = "0000000000";
  std::string FClientReceiptText, FCashierReceiptText;
  bool FIsCasherReceipt = false;
  std::string FLastRRN, FLastRRNForCopy;
  int64_t FLastAmount = 0;
  std::string FRRN;
  TAuthResult FAuthResult;
  bool FNeedCloseShift = false;
  std::vector<TCloseShiftResult> FCloseShiftResults;
  std::vector<TAuthResult> FReportResults;
  std::string FLastError = "00", FLastErrorMsg, FLoginStatus;
  bool FReportMode = false;
  bool FCommandBroken = false;
  std::unique_ptr<card::TDBStatistic> FDbStat;
  int64_t FLastTick3 = 0, FLastTick10 = 0, FLastTick15 = 0;
};

}  // namespace tp::microbridge
