#pragma once
// One request of Dualbridge carried to the card terminal through the
// DualConnector driver objects ("DualConnector.DCLink", the link, and
// "DualConnector.SAPacket", a packet), plus the transaction counter and the
// last transaction's date-time and amount kept in a settings file.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/automation.h"
#include "card/card_abi.h"

namespace tp::dualbridge {

class TSmartSaleProtocol {
 public:
  TSmartSaleProtocol() = default;

  TOnPosMessage OnMsg() const { return FOnMsg; }
  void SetOnMsg(TOnPosMessage Value) { FOnMsg = Value; }
  // "COM" + the port number.
  std::string ComPort() const { return "COM" + std::to_string(FComPort); }
  // Every "COM" (any case) removed, the rest read as an integer; -1 when it is not one.
  void SetComPort(const std::string& Value);
  int32_t ComPortNumber() const { return FComPort; }
  int32_t ComBaud() const { return FComBaud; }
  void SetComBaud(int32_t Value) { FComBaud = Value; }
  const std::string& TerminalID() const { return FTerminalID; }
  void SetTerminalID(const std::string& Value) { FTerminalID = Value; }

  // The settings file, kept only when it exists: then the counter, the last
  // date-time and amount are read from it and written back to it.
  void SetIniFile(const std::string& Path);
  const std::string& IniFile() const { return FIniFile; }
  int32_t NextTransaction();
  void ResetTransaction();
  void SetLastDateTime(const std::string& Text);
  int32_t LastTransaction() const { return FLastTransaction; }
  const std::string& LastDateTime() const { return FLastDateTime; }
  const std::string& LastAmount() const { return FLastAmount; }

  // {"rc": link error code, "msg": its text, "response": the response
  // packet}; raises automation::Error when a driver call fails.
  nlohmann::json SendPOSRequest(const nlohmann::json& AReq, int32_t Timeout = 180000);
  // True once the last SendPOSRequest handed its packet to the link's
  // Exchange: from then on the terminal may have acted on it.
  bool ExchangeStarted() const { return FExchangeStarted; }
  // Forgets the last request's exchange (a new request begins).
  void ClearExchangeStarted() { FExchangeStarted = false; }

  // The DualConnector folder (with a trailing "/"): the folder of the library
  // registered for "DualConnector.DCLink". Raises when the class is not
  // registered.
  std::string GetDCPath();

 private:
  automation::Object FillRequestPacket(const nlohmann::json& AReq);
  nlohmann::json ReadResponsePacket(const automation::Object& Packet);

  int32_t FComPort = -1;
  int32_t FComBaud = -1;
  std::string FTerminalID;
  int32_t FLastTransaction = 0;
  std::string FLastDateTime;
  std::string FLastAmount;
  std::string FIniFile;
  TOnPosMessage FOnMsg = nullptr;
  bool FExchangeStarted = false;
};

// The automation variant carries no object, so a packet is handed to the
// link's Exchange by the id its server gives it ("PacketID").
automation::Variant PacketRef(const automation::Object& Packet);

}  // namespace tp::dualbridge
