#pragma once
// The Dualbridge connector: the contract's methods carried to the terminal
// through DualConnector, recorded in the card statistics.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "card/connector.h"
#include "card/statistics.h"
#include "dualbridge/smart_sale_protocol.h"

namespace tp::dualbridge {

// Slip helpers over the terminal's "ReceiptData".
std::string GetClientReceipt(const std::string& Data);
std::string GetCashierReceipt(const std::string& Data);
std::string GetCardOwner(const std::string& Data);
std::string GetCardType(const std::string& Data);
std::string GetAID(const std::string& Data);
// The shift total of a client slip in kopecks: the text between "ИТОГО" and
// "RUB" without ":" and "'", "," read as "."; -999900 when it is no number.
int64_t ShiftTotal(const std::string& ClientReceipt);

class TDualbridge : public card::TCardConnector {
 public:
  bool InitLibrary(const nlohmann::json& Settings, TOnPosMessage OnMsg) override;
  bool InitFromDevices(TOnPosMessage OnMsg) override;
  bool Run(const std::string& Method, const nlohmann::json& Request, nlohmann::json& Reply) override;
  void AfterExec(const std::string& BufferText) override;
  void Deinit() override;

 private:
  using THandler = void (TDualbridge::*)(const nlohmann::json&, nlohmann::json&);
  void ExecPay(const nlohmann::json& Req, nlohmann::json& Reply);
  void ExecSmallReport(const nlohmann::json& Req, nlohmann::json& Reply);
  void ExecFullReport(const nlohmann::json& Req, nlohmann::json& Reply);
  void ExecReceiptCopy(const nlohmann::json& Req, nlohmann::json& Reply);
  void ExecCloseShift(const nlohmann::json& Req, nlohmann::json& Reply);
  void ExecEmergencyCancel(const nlohmann::json& Req, nlohmann::json& Reply);
  void ExecCancel(const nlohmann::json& Req, nlohmann::json& Reply);
  void ExecReturn(const nlohmann::json& Req, nlohmann::json& Reply);
  void ExecCheckConnect(const nlohmann::json& Req, nlohmann::json& Reply);
  void ExecCancelOrReturn(const nlohmann::json& Req, nlohmann::json& Reply, bool IsReturn);
  void ExecReport(int32_t SubType, nlohmann::json& Reply);

  // One exchange and the common outcomes; true when the exchange completed
  // with status 1 (Reply then holds "rc" 0 and "msg" "Ok").
  bool Exchange(const nlohmann::json& Internal, int32_t Timeout, const std::string& Tag, bool IsPay,
                nlohmann::json& Exchanged, nlohmann::json& Reply);
  void FillCardMembers(const nlohmann::json& Response, nlohmann::json& Reply) const;
  void CopyDCLog();

  std::unique_ptr<TSmartSaleProtocol> FProtocol;
  std::unique_ptr<card::TDBStatistic> FStat;
  std::string FTerminalID;
  std::string FDCPath;
  // The last exchange ended without telling whether the terminal acted.
  bool FOutcomeUnknown = false;
};

}  // namespace tp::dualbridge
