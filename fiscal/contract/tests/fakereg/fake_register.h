/*
 * Test double for TAbstartctFiscal. Every override goes through Call, which first traces the call
 * with DoError and then either raises or returns the canned answer it was given. Reply adds the
 * "none" mode on top for JSON replies. Behaviour is read from the inherited FSettings, so it
 * follows whatever settings were last handed to the driver. Because the trace precedes any raise,
 * a test sees each call even in "throw" mode.
 */
#pragma once
// A scripted register for the contract's tests. Every operation reports its
// call through the error event with code kTraceCode, so a test sees what
// reached the register. The settings' port name chooses a behaviour:
//   "throw"  every operation raises;
//   "no54"   Is54FZ answers False;
//   "none"   JSON operations answer no object.
// Create with AppHandle kFailingHandle raises "ctor fail".
#include <stdexcept>
#include <string>

#include "fiscal/abstract_fiscal.h"

namespace tp::test {

inline constexpr int32_t kTraceCode = 7;
inline constexpr uint32_t kFailingHandle = 0xDEAD;
inline constexpr uint32_t kOddFailureHandle = 0xBEEF;  // raises something that is no std::exception

class TFakeRegister : public TAbstartctFiscal {
 public:
  // The checks run after the base part is constructed, so its destructor runs when either raise
  // occurs.
  explicit TFakeRegister(uint32_t AppHandle) : TAbstartctFiscal(AppHandle) {
    if (AppHandle == kFailingHandle) throw std::runtime_error("ctor fail");
    if (AppHandle == kOddFailureHandle) throw 42;
  }
  static std::unique_ptr<TAbstartctFiscal> Create(uint32_t AppHandle) {
    return std::make_unique<TFakeRegister>(AppHandle);
  }

  // Answers the configured paper width, e.g. 36 after loading {"PaperWidth": 36}.
  int32_t GetPaperWidth() override { return Call("GetPaperWidth", FSettings.PaperWidth); }
  // Answers the index as text, e.g. "2" for 2.
  std::string GetMeanOfPaymentName(int32_t Index) override { return Call("GetMeanOfPaymentName", std::to_string(Index)); }
  void SetLogName(const std::string& Name) override { FLogName = Name; }
  std::string GetLogName() override { return FLogName; }
  // LoadFiscalSettings uses this name as the section of the default INI and as the fallback
  // ini_section.
  std::string GetIniSection() override { return "Fakereg"; }
  // Seen only by the INI path of LoadFiscalSettings; the JSON path asks for the base class's
  // defaults.
  std::string GetDefaultAdminPass() override { return "admin-of-fake"; }
  std::string GetDefaultCashierPass() override { return "cashier-of-fake"; }

  bool Connect(int32_t MaxCount) override { return Call("Connect " + std::to_string(MaxCount), true); }
  bool Disconnect() override { return Call("Disconnect", true); }
  bool SendDigitalReceipt(const std::string& EMailOrPhone) override {
    return Call("SendDigitalReceipt " + EMailOrPhone, true);
  }
  // Overriding OpenCheck bypasses the base's forwarding to OpenReceipt, so the trace names
  // OpenCheck. Booleans print as 1 or 0.
  bool OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, int32_t ReceiptNo,
                 const std::string& ReceiptTitle) override {
    return Call("OpenCheck " + std::to_string(ReceiptFiscal) + " " + std::to_string(ReceiptType) + " " +
                    std::to_string(MeanOfPayment) + " " + std::to_string(ReceiptNo) + " [" + ReceiptTitle + "]",
                true);
  }
  bool OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, TJsonArg Param) override {
    return Call("OpenReceipt " + std::to_string(ReceiptFiscal) + " " + std::to_string(ReceiptType) + " " +
                    std::to_string(MeanOfPayment) + " " + Json(Param),
                true);
  }
  bool RegisterOperation(const std::string& Name, double Price, double Quantity, int32_t Department,
                         TJsonArg Param) override {
    // Doubles print with six decimals and a missing JSON argument as "none", e.g.
    // "RegisterOperation [Tea] 12.500000 2.000000 3 {"a":1}".
    return Call("RegisterOperation [" + Name + "] " + Num(Price) + " " + Num(Quantity) + " " +
                    std::to_string(Department) + " " + Json(Param),
                true);
  }
  bool PrintString(const std::string& Str, bool Bold, bool Log) override {
    return Call("PrintString [" + Str + "] " + std::to_string(Bold) + " " + std::to_string(Log), true);
  }
  bool CloseCheck(double Summ) override { return Call("CloseCheck " + Num(Summ), true); }
  bool CancelCheck() override { return Call("CancelCheck", true); }
  bool CutPaper() override { return Call("CutPaper", true); }
  bool IsFiscalReady() override { return Call("IsFiscalReady", true); }
  bool XReport() override { return Call("XReport", true); }
  bool ZReport(int32_t Dst) override { return Call("ZReport " + std::to_string(Dst), true); }
  bool ShowProperties() override { return Call("ShowProperties", true); }
  bool CashIncome(double Summa) override { return Call("CashIncome " + Num(Summa), true); }
  bool CashOutcome(double Summa) override { return Call("CashOutcome " + Num(Summa), true); }
  TJsonReply GetSmallXReport() override { return Reply("GetSmallXReport", {{"small", true}}); }
  // Overriding GetXReport and GetOFDData replaces the base's fallback to their small forms, so
  // each is traced under its own name.
  TJsonReply GetXReport() override { return Reply("GetXReport", {{"x", 1}}); }
  TJsonReply GetLastDocData() override { return Reply("GetLastDocData", {{"doc", 1}}); }
  int32_t OpenShift(const std::string& Descr) override { return Call("OpenShift [" + Descr + "]", 3); }
  int32_t GetLastDocNumber() override { return Call("GetLastDocNumber", 5); }
  bool OpenCashBox(int32_t CashBoxIndex) override { return Call("OpenCashBox " + std::to_string(CashBoxIndex), true); }
  TJsonReply GetFullStatus() override { return Reply("GetFullStatus", {{"ModelName", "Фейк"}}); }
  bool IsConnected() override { return Call("IsConnected", true); }
  bool Is54FZ() override { return Call("Is54FZ", FSettings.ComPort.Port != "no54"); }
  TJsonReply GetSmallOFDData() override { return Reply("GetSmallOFDData", {{"ofd", 0}}); }
  TJsonReply GetOFDData() override { return Reply("GetOFDData", {{"ofd", 1}}); }
  // {"t":"жжж..."} of exactly Types characters (at least 8).
  TJsonReply GetTables(int32_t Types) override {
    std::string fill;
    // Each ж is two bytes in UTF-8 but one UTF-16 unit, so the count holds after conversion. Types
    // 20 gives 12 of them and a 20-unit reply; Types below 9 gives an empty string and 8 units.
    for (int32_t i = 8; i < Types; ++i) fill += "ж";
    return Reply("GetTables " + std::to_string(Types), {{"t", fill}});
  }
  bool ReceiptBufferOpen() override { return Call("ReceiptBufferOpen", true); }
  bool ReceiptBufferOpenEx(TJsonArg Params) override { return Call("ReceiptBufferOpenEx " + Json(Params), true); }
  bool ReceiptBufferClose() override { return Call("ReceiptBufferClose", true); }
  bool SetTerminlDefaultSettings() override { return Call("SetTerminlDefaultSettings", true); }
  bool SetCashierName(const std::string& CashierName) override {
    return Call("SetCashierName [" + CashierName + "]", true);
  }
  bool SetDefaultFont(int32_t FontId) override { return Call("SetDefaultFont " + std::to_string(FontId), true); }
  bool AddBankAgentData(TJsonArg Data) override { return Call("AddBankAgentData " + Json(Data), true); }
  // Answers 0 until SetDateTime stores a value.
  TDateTime GetDateTime() override { return Call("GetDateTime", FClock); }
  bool SetDateTime(TDateTime Date) override {
    // The clock is stored before tracing, so it changes even when "throw" mode then raises.
    FClock = Date;
    return Call("SetDateTime " + Num(Date), true);
  }

 private:
  template <typename T>
  T Call(const std::string& trace, T answer) {
    DoError(trace, kTraceCode);
    if (FSettings.ComPort.Port == "throw") throw std::runtime_error("boom");
    return answer;
  }
  TJsonReply Reply(const std::string& trace, nlohmann::json value) {
    // In "throw" mode this raises before the "none" test; in "none" mode the call is still traced.
    Call(trace, 0);
    if (FSettings.ComPort.Port == "none") return std::nullopt;
    return value;
  }
  // A missing argument prints as "none"; a present one prints as compact JSON.
  static std::string Json(TJsonArg v) { return v ? v->dump() : std::string("none"); }
  static std::string Num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
  }

  // GetLogName answers this until SetLogName replaces it; LoadFiscalSettings writes it into the
  // INI for terminals.
  std::string FLogName = "Fakereg";
  TDateTime FClock = 0;
};

}  // namespace tp::test
