/*
 * Carries one request to the card terminal through DualConnector automation objects and keeps the
 * transaction counter, last date-time and last amount. SendPOSRequest creates the link and two
 * packets and fills the request from JSON in FillRequestPacket, which advances the counter and
 * stores the date-time before anything is sent. It then opens the link's resources, sets the port
 * and runs Exchange. ReadResponsePacket copies the response into JSON with card data masked. The
 * counter state is persisted only when SetIniFile found an existing file.
 */
#include "dualbridge/smart_sale_protocol.h"

#include <algorithm>
#include <cctype>

#include "card/card_text.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "platform/paths.h"

namespace tp::dualbridge {
namespace {

const char kSection[] = "POSCardTerminal";

// Response properties read as integers, then as texts. Track data, PIN
// blocks, keys and MAC values are left unread: they never reach a log or a
// file.
const char* const kIntProps[] = {"CardEntryMode", "TrxID",           "TerminalTrxID",      "OperationCode",
                                 "Status",        "HostTrxID",       "CommandMode",        "CommandMode2",
                                 "CommandResult", "OrigOperation",   "ProcessingFlag",     "AdminCardEntryMode",
                                 "PINCodingMode", "CardWaitTimeout", "RecipientAddress"};
const char* const kTextProps[] = {
    "Amount",          "AdditionalAmount", "CurrencyCode",    "DateTimeHost",   "PAN",
    "CardExpiryDate",  "AuthorizationCode", "ReferenceNumber", "ResponseCodeHost", "TextResponse",
    "TerminalDateTime", "TerminalID",       "MerchantID",      "CashierRequest", "CashierResponse",
    "CommodityCode",   "PaymentDetails",   "ProviderCode",    "Acquirer",       "DebitAmount",
    "DebitCount",      "CreditAmount",     "CreditCount",     "VoidDebitAmount", "VoidDebitCount",
    "VoidCreditAmount", "VoidCreditCount", "AdminPAN",        "AdminCardExpiryDate", "FileData",
    "AccountType",     "AdditionalData",   "ReceiptData",     "DeviceSerNumber"};

// Only integer JSON numbers count, so an Amount of 12.5 is not sent at all.
bool IsInt(const nlohmann::json& req, const char* name) {
  auto it = req.find(name);
  return it != req.end() && it->is_number_integer();
}

// Anything but a string reads as empty and is not sent.
std::string NonEmptyText(const nlohmann::json& req, const char* name) {
  auto it = req.find(name);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Frees the link's resources however the exchange ends.
class TResources {
 public:
  // Holds a reference, so it must be destroyed before the link; SendPOSRequest declares it after
  // the link for that reason. It is built only after InitResources returns, so a failing
  // InitResources frees nothing.
  explicit TResources(const automation::Object& Link) : FLink(Link) {}
  ~TResources() {
    try {
      // A failing FreeResources is swallowed so that it cannot replace the exchange's own result
      // or exception.
      FLink.Invoke("FreeResources");
    } catch (...) {
    }
  }
  TResources(const TResources&) = delete;
  TResources& operator=(const TResources&) = delete;

 private:
  const automation::Object& FLink;
};

}  // namespace

automation::Variant PacketRef(const automation::Object& Packet) { return Packet.Get("PacketID"); }

void TSmartSaleProtocol::SetComPort(const std::string& Value) {
  std::string rest;
  // Every "COM" in any case is cut out wherever it stands, so "com12" leaves "12" and gives 12.
  for (size_t i = 0; i < Value.size();) {
    if (i + 3 <= Value.size() && std::toupper(static_cast<unsigned char>(Value[i])) == 'C' &&
        std::toupper(static_cast<unsigned char>(Value[i + 1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(Value[i + 2])) == 'M') {
      i += 3;
      continue;
    }
    rest += Value[i++];
  }
  int v = -1;
  FComPort = TryParseIniInteger(rest, &v) ? v : -1;
}

void TSmartSaleProtocol::SetIniFile(const std::string& Path) {
  FIniFile.clear();
  // A missing file leaves FIniFile empty and the counter state as it was, so nothing is read or
  // written later.
  if (Path.empty() || !platform::FileExists(Path)) return;
  FIniFile = Path;
  FLastTransaction = ReadIniInteger(Path, kSection, "LastTrx", 0);
  FLastDateTime = ReadIniString(Path, kSection, "LastDateTime", card::FormatTerminalStamp(card::NowLocal()));
  FLastAmount = ReadIniString(Path, kSection, "LastAmount", "0");
}

int32_t TSmartSaleProtocol::NextTransaction() {
  // Without a file -1 is returned, and FillRequestPacket then sends no TerminalTrxID.
  if (FIniFile.empty()) return -1;
  // The counter is re-read from the file each time, so the file's value wins over
  // FLastTransaction, and a missing key gives -1 + 1 = 0. Example: LastTrx 41 becomes 42, which is
  // written back and returned.
  const int32_t n = ReadIniInteger(FIniFile, kSection, "LastTrx", -1) + 1;
  WriteIniInteger(FIniFile, kSection, "LastTrx", n);
  FLastTransaction = n;
  return n;
}

void TSmartSaleProtocol::ResetTransaction() {
  // Without a file the counter stays -1, which keeps TerminalTrxID out of later requests.
  FLastTransaction = -1;
  if (FIniFile.empty()) return;
  WriteIniInteger(FIniFile, kSection, "LastTrx", 0);
  FLastTransaction = 0;
}

void TSmartSaleProtocol::SetLastDateTime(const std::string& Text) {
  FLastDateTime = Text;
  if (FIniFile.empty()) return;
  WriteIniString(FIniFile, kSection, "LastDateTime", Text);
  // FLastAmount is saved alongside; FillRequestPacket has just set it when the request carries an
  // integer Amount, and otherwise the previous amount is written again.
  WriteIniString(FIniFile, kSection, "LastAmount", FLastAmount);
}

automation::Object TSmartSaleProtocol::FillRequestPacket(const nlohmann::json& AReq) {
  automation::Object p = automation::CreateObject("DualConnector.SAPacket");
  if (IsInt(AReq, "Amount")) {
    p.Set("Amount", std::to_string(AReq["Amount"].get<int64_t>()));
    // Remembered for a later last_trx request.
    FLastAmount = p.Get("Amount").ToText();
    p.Set("CurrencyCode", "643");
  }
  if (IsInt(AReq, "AdditionalAmount"))
    p.Set("AdditionalAmount", std::to_string(AReq["AdditionalAmount"].get<int64_t>()));
  for (const char* name : {"OperationCode", "CommandMode", "CommandMode2", "OrigOperation"})
    if (IsInt(AReq, name)) p.Set(name, static_cast<int32_t>(AReq[name].get<int64_t>()));
  p.Set("CardEntryMode", 3);
  for (const char* name : {"AuthorizationCode", "ReferenceNumber"}) {
    const std::string v = NonEmptyText(AReq, name);
    if (!v.empty()) p.Set(name, v);
  }
  p.Set("TerminalID", FTerminalID);
  int32_t trx = -1;
  auto last = AReq.find("last_trx");
  // last_trx resends the remembered counter, date-time and amount, overriding any Amount in the
  // request, and does not advance the counter.
  if (last != AReq.end() && last->is_boolean() && last->get<bool>()) {
    trx = FLastTransaction;
    p.Set("TerminalDateTime", FLastDateTime);
    p.Set("Amount", FLastAmount);
    p.Set("CurrencyCode", "643");
  } else {
    p.Set("TerminalDateTime", card::FormatTerminalStamp(card::NowLocal()));
    // A new transaction stores its date-time and amount and then takes the next counter, all
    // before the packet is sent.
    SetLastDateTime(p.Get("TerminalDateTime").ToText());
    trx = NextTransaction();
  }
  if (trx >= 0) p.Set("TerminalTrxID", trx);
  return p;
}

nlohmann::json TSmartSaleProtocol::ReadResponsePacket(const automation::Object& Packet) {
  nlohmann::json r = nlohmann::json::object();
  // Every listed property is copied; CardExpiryDate is always "****", and PAN and AdminPAN pass
  // through MaskPAN.
  for (const char* name : kIntProps) r[name] = Packet.Get(name).ToInt32();
  for (const char* name : kTextProps) {
    const std::string n = name;
    if (n == "CardExpiryDate")
      r[n] = "****";
    else if (n == "PAN" || n == "AdminPAN")
      r[n] = card::MaskPAN(Packet.Get(n).ToText());
    else
      r[n] = Packet.Get(n).ToText();
  }
  return r;
}

nlohmann::json TSmartSaleProtocol::SendPOSRequest(const nlohmann::json& AReq, int32_t Timeout) {
  nlohmann::json result = nlohmann::json::object();
  // Cleared first, so an error before Exchange counts as a request the terminal never saw.
  FExchangeStarted = false;
  if (!automation::FindClass("DualConnector.DCLink"))
    throw automation::Error(automation::ErrorCode::ClassNotRegistered, "Недопустимая строка с указанием класса");
  automation::Object link = automation::CreateObject("DualConnector.DCLink");
  automation::Object response = automation::CreateObject("DualConnector.SAPacket");
  // Filling the request advances the counter and writes the settings file, so a later failure
  // still uses up a transaction number.
  automation::Object request = FillRequestPacket(AReq);
  link.Invoke("InitResources");
  TResources resources(link);
  TLog::GetInstance().Add("Попытка установитьсвязь на порт [" + ComPort() + "] скорость [" +
                          std::to_string(FComBaud) + "]");
  link.Invoke("SetChannelTerminalParam", {FComPort, FComBaud, 8, 0, 2, 0});
  // Set before Exchange because, if Exchange raises, the terminal may already hold the packet.
  FExchangeStarted = true;
  link.Invoke("Exchange", {PacketRef(request), PacketRef(response), Timeout});
  // rc 0 means the exchange completed; the terminal's own verdict is in response.Status.
  result["rc"] = link.Get("ErrorCode").ToInt32();
  result["msg"] = link.Get("ErrorDescription").ToText();
  result["response"] = ReadResponsePacket(response);
  return result;
}

std::string TSmartSaleProtocol::GetDCPath() {
  TLog& log = TLog::GetInstance();
  const auto entry = automation::FindClass("DualConnector.DCLink");
  if (!entry)
    throw automation::Error(automation::ErrorCode::ClassNotRegistered, "Недопустимая строка с указанием класса");
  log.Add("Путь к dll [" + entry->library + "]", lmDebug);
  std::string folder;
  // The folder is empty when the registered library path is empty or the file is absent, and
  // CopyDCLog then does nothing.
  if (!entry->library.empty() && platform::FileExists(entry->library))
    folder = platform::ExtractFilePath(entry->library);
  log.Add("Путь к дуалу [" + folder + "]", lmDebug);
  return folder;
}

}  // namespace tp::dualbridge
