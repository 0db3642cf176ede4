/*
 * Runs each contract method as one terminal exchange and turns the outcome into a reply. Run picks
 * a handler from the method name. The handler builds an internal request and passes it to
 * Exchange, which sends it through the TSmartSaleProtocol and maps link errors and terminal
 * statuses onto rc, msg and display_msg. The handlers then record payments, refunds, reports and
 * shift closes through the TDBStatistic. InitLibrary or InitFromDevices must succeed first,
 * because every handler uses FProtocol and FStat. FOutcomeUnknown and the protocol's exchange
 * flag, both set during a request, let Run mark a money operation whose result the terminal never
 * confirmed.
 */
#include "dualbridge/dualbridge.h"

#include <charconv>
#include <filesystem>
#include <map>

#include "card/card_text.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/str_utils.h"
#include "platform/paths.h"

namespace tp::dualbridge {
namespace {

// Cashier-facing texts: the time-out text is for a link rc of 1, the DCError texts for any other
// link error, and the Unexpected texts for an exception caught in Run; each pair splits pay from
// every other method.
const char kTimeoutText[] = "Истекло время ожидания. Попробуйте еще раз.";
const char kDCErrorPay[] =
    "Произошла ошибка при обработке платежа.\r\nПопробуйте еще раз.\r\nПри повторении ошибки обратитесь в службу "
    "поддержки.";
const char kDCErrorOther[] =
    "Произошла ошибка при обработке команды.\r\nПопробуйте еще раз.\r\nПри повторении ошибки обратитесь в службу "
    "поддержки.";
const char kUnexpectedPay[] = "Произошла непредвиденная ошибка при обработке платежа.\r\nОбратитесь в службу поддержки";
const char kUnexpectedOther[] =
    "Произошла непредвиденная ошибка при обработке операции.\r\nОбратитесь в службу поддержки";

// Every exchange waits kTimeout except the connection check, which gets kCheckTimeout; both go to
// the link's Exchange unchanged.
constexpr int32_t kTimeout = 180000;
constexpr int32_t kCheckTimeout = 600000;

// The text between the markers; empty when either is missing.
std::string Between(const std::string& Data, const std::string& Left, const std::string& Right) {
  return CopyBetween(Data, Left, Right, false);
}

// A slip field is first the tagged value up to "~"; when that is absent, it is the text after the
// printed label up to the next carriage return, trimmed.
std::string SlipOr(const std::string& Data, const char* Marker, const char* Label) {
  std::string v = Between(Data, Marker, "~");
  if (v.empty()) v = TrimText(Between(Data, Label, "\r"));
  return v;
}

// Kopecks of a text such as "12345"; raises when it is no integer.
int64_t KopecksOf(const std::string& Text) {
  int64_t v = 0;
  const auto r = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  // from_chars takes no '+', spaces or trailing text, so "12345" gives 12345 while " 12" or "12.5"
  // raise; an empty text raises too.
  if (Text.empty() || r.ec != std::errc() || r.ptr != Text.data() + Text.size())
    throw std::runtime_error("'" + Text + "' is not a valid integer value");
  return v;
}

// The payment id for the statistics row is empty when missing or null, a string as it stands, and
// any other JSON written out, so a number 42 becomes "42".
std::string PayIdText(const nlohmann::json& Req) {
  auto it = Req.find("pay_id");
  if (it == Req.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  return JsonWrite(*it, JsonOrder::Name, false);
}

}  // namespace

std::string GetClientReceipt(const std::string& Data) { return Between(Data, "0xDF^^", "~"); }
std::string GetCashierReceipt(const std::string& Data) { return Between(Data, "0xDA^^", "~"); }
std::string GetCardOwner(const std::string& Data) { return SlipOr(Data, "0xDD^^", "КЛИЕНТ:"); }
std::string GetCardType(const std::string& Data) { return SlipOr(Data, "0xDE^^", "КАРТА"); }
std::string GetAID(const std::string& Data) { return SlipOr(Data, "0x4F^^", "AID"); }

int64_t ShiftTotal(const std::string& ClientReceipt) {
  // Example: a slip with "ИТОГО: 1'234,50 RUB" gives " 1234.50 " after dropping ':' and '\'' and
  // turning ',' into '.', then 1234.5 after trimming and parsing.
  std::string t = Between(ClientReceipt, "ИТОГО", "RUB");
  std::string clean;
  for (char c : t) {
    if (c == ':' || c == '\'') continue;
    clean += c == ',' ? '.' : c;
  }
  clean = TrimText(clean);
  // -9999 rubles stays when the text is empty or not a plain fixed number, and it is converted
  // like any value; -999900 is returned when RublesToKopecks yields nothing.
  double v = -9999;
  const char* end = clean.data() + clean.size();
  double parsed = 0;
  const auto r = std::from_chars(clean.data(), end, parsed, std::chars_format::fixed);
  if (!clean.empty() && r.ec == std::errc() && r.ptr == end) v = parsed;
  return card::RublesToKopecks(v).value_or(-999900);
}

namespace {
// The operations the terminal counted in its settlement: the sum of its
// debit, credit and void counts; -1 when it gave none of them.
int64_t ShiftCount(const nlohmann::json& Response) {
  // Starting at -1 tells a response with no usable count apart from one counting zero operations,
  // and the first usable count replaces the -1. Example: DebitCount "3", VoidDebitCount "1" and
  // the other two empty give 4; a negative or non-numeric count is skipped.
  int64_t count = -1;
  for (const char* k : {"DebitCount", "CreditCount", "VoidDebitCount", "VoidCreditCount"}) {
    const std::string t = TrimText(JsonGetString(Response, k));
    int64_t n = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || n < 0) continue;
    count = (count < 0 ? 0 : count) + n;
  }
  return count;
}
}  // namespace

bool TDualbridge::InitLibrary(const nlohmann::json& Settings, TOnPosMessage OnMsg) {
  // Settings must be an object with non-empty Port and TerminalID, or nothing is created and false
  // is returned.
  if (!Settings.is_object() || JsonGetString(Settings, "Port").empty() ||
      JsonGetString(Settings, "TerminalID").empty())
    return false;
  FProtocol = std::make_unique<TSmartSaleProtocol>();
  FProtocol->SetOnMsg(OnMsg);
  TLog& log = TLog::GetInstance();
  log.SetLogName("Dualbridge");
  log.Add("=====Инициализация библиотеки работы с POS-терминалами ИНПАС=====");
  std::string sett = JsonGetString(Settings, "SettFile");
  // With no SettFile the counter file defaults to Dualbridge.ini in the config folder; SetIniFile
  // keeps it only if that file already exists.
  if (sett.empty()) sett = GlobalVars().ConfigPath + "Dualbridge.ini";
  FProtocol->SetIniFile(sett);
  FProtocol->SetComPort(JsonGetString(Settings, "Port"));
  const int64_t baud = JsonGetInt(Settings, "Baud");
  // A Baud of 0 selects 115200.
  FProtocol->SetComBaud(baud == 0 ? 115200 : static_cast<int32_t>(baud));
  FTerminalID = JsonGetString(Settings, "TerminalID");
  FProtocol->SetTerminalID(FTerminalID);
  log.SetDebugLog(JsonGetBool(Settings, "DebugLog"));
  // GetDCPath raises when the DCLink class is not registered. Init then fails with FProtocol
  // created but FStat not, so Run still refuses every method.
  try {
    FDCPath = FProtocol->GetDCPath();
  } catch (const std::exception& e) {
    log.Add(std::string("[Dualbridge.dll] [Init] [") + e.what() + "]", lmError);
    return false;
  }
  // Copies the current day's DualConnector log now that FDCPath is known.
  CopyDCLog();
  FStat = std::make_unique<card::TDBStatistic>();
  FStat->SetPosType(1);
  FStat->SetPosID(FTerminalID);
  // The init result is the result of the statistics database check.
  return FStat->CheckDB();
}

bool TDualbridge::InitFromDevices(TOnPosMessage OnMsg) {
  // Devices.ini is both the source of the settings and the SettFile, so the transaction counter,
  // last date-time and amount live in its POSCardTerminal section next to Port and Baud.
  const std::string ini = GlobalVars().ConfigPath + "Devices.ini";
  nlohmann::json s = {{"SettFile", ini},
                      {"Port", ReadIniString(ini, "POSCardTerminal", "Port", "")},
                      {"Baud", ReadIniInteger(ini, "POSCardTerminal", "Baud", 115200)},
                      {"TerminalID", ReadIniString(ini, "POSCardTerminal", "TerminalID", "0000000")},
                      {"DebugLog", ReadIniBool(ini, "POSCardTerminal", "DebugLog", true)}};
  const bool ok = InitLibrary(s, OnMsg);
  // Written even when init failed; FDCPath then keeps its earlier value, which is empty on a first
  // init.
  WriteIniString(ini, "POSCardTerminal", "DCPath", FDCPath);
  return ok;
}

void TDualbridge::Deinit() {
  if (!FProtocol) return;  // never started
  FProtocol.reset();
  FStat.reset();
  // FDCPath survives the reset, so the day's log is still copied after the protocol is gone.
  CopyDCLog();
  TLog::GetInstance().Add("=====Выгрузка библиотеки работы с POS-терминалами ИНПАС=====");
}

// Copies the DualConnector log after each executed method, so the log folder keeps up with the
// terminal's log.
void TDualbridge::AfterExec(const std::string&) { CopyDCLog(); }

void TDualbridge::CopyDCLog() {
  try {
    if (FDCPath.empty()) return;
    const card::TCardDateTime now = card::NowLocal();
    // The first eight characters of the terminal stamp name the log file; split four-two-two with
    // dots, they also name the dated folder under LogPath.
    const std::string stamp = card::FormatTerminalStamp(now).substr(0, 8);
    const std::string name = "DualConnector" + stamp + ".log";
    const std::string from = platform::IncludeTrailingSlash(FDCPath) + name;
    // Nothing is copied when the terminal wrote no log under that name.
    if (!platform::FileExists(from)) return;
    const std::string day = stamp.substr(0, 4) + "." + stamp.substr(4, 2) + "." + stamp.substr(6, 2) + "/";
    const std::string to_dir = GlobalVars().LogPath + day;
    // The error_code overloads keep a failed create or copy from raising, and the catch covers the
    // rest, so copying a log never fails a call.
    std::error_code ec;
    std::filesystem::create_directories(to_dir, ec);
    std::filesystem::copy_file(from, to_dir + name, std::filesystem::copy_options::overwrite_existing, ec);
  } catch (...) {
  }
}

bool TDualbridge::Run(const std::string& Method, const nlohmann::json& Request, nlohmann::json& Reply) {
  // method -> handler and its log tag
  static const std::map<std::string, std::pair<THandler, const char*>> handlers = {
      {"pay", {&TDualbridge::ExecPay, "CreatePay"}},
      {"smallreport", {&TDualbridge::ExecSmallReport, "GetSmallReport"}},
      {"fullreport", {&TDualbridge::ExecFullReport, "GetFullReport"}},
      {"receiptcopy", {&TDualbridge::ExecReceiptCopy, "GetReceiptCopy"}},
      {"closeshift", {&TDualbridge::ExecCloseShift, "CloseShift"}},
      {"emergencycancel", {&TDualbridge::ExecEmergencyCancel, "EmergencyCancel"}},
      {"cancel", {&TDualbridge::ExecCancel, "Cancel"}},
      {"return", {&TDualbridge::ExecReturn, "Return"}},
      {"check_connect", {&TDualbridge::ExecCheckConnect, "CheckConnect"}}};
  // An unknown method returns false with Reply untouched; every known one returns true, with its
  // result carried in Reply.
  auto it = handlers.find(Method);
  if (it == handlers.end()) return false;
  const char* tag = it->second.second;
  // A settlement whose answer was lost may have closed the terminal's shift:
  // it is told apart from a refusal like an operation that moves money.
  const bool moves_money = Method == "pay" || Method == "cancel" || Method == "return" ||
                           Method == "emergencycancel" || Method == "closeshift";
  // Both flags are per request: FOutcomeUnknown is set by Exchange, and sent by the catch below.
  FOutcomeUnknown = false;
  bool sent = false;
  // Only this request's exchange counts: an error raised before it is sent
  // is a refusal, whatever the request before it did.
  if (FProtocol) FProtocol->ClearExchangeStarted();
  try {
    // A failed or missing init is reported as an exception, so it gets the same -9999 reply as any
    // other raised error.
    if (!FProtocol || !FStat) throw std::logic_error("the library is not started");
    (this->*(it->second.first))(Request, Reply);
  } catch (const std::exception& e) {
    // Raised after the packet went to the link: the terminal may have acted.
    sent = FProtocol && FProtocol->ExchangeStarted();
    // The handler's partial Reply is dropped; only rc, msg and display_msg remain.
    Reply = nlohmann::json::object();
    Reply["rc"] = -9999;
    Reply["msg"] = std::string("[Dualbridge.dll] [") + tag + "] [" + e.what() + "]";
    Reply["display_msg"] = Method == "pay" ? kUnexpectedPay : kUnexpectedOther;
    TLog::GetInstance().Add(Reply["msg"].get<std::string>(), lmError);
  }
  // Example: a pay that timed out (link rc 1), or whose handler raised after the packet left, gets
  // the unknown-outcome member. A report never does, and neither does a refusal with a known
  // status.
  if (moves_money && (FOutcomeUnknown || sent)) Reply[kCardOutcomeMember] = kCardOutcomeUnknown;
  return true;
}

bool TDualbridge::Exchange(const nlohmann::json& Internal, int32_t Timeout, const std::string& Tag, bool IsPay,
                           nlohmann::json& Exchanged, nlohmann::json& Reply) {
  // Exchanged is filled before any check, so callers can read the link rc and the response even
  // when false is returned.
  Exchanged = FProtocol->SendPOSRequest(Internal, Timeout);
  TLog::GetInstance().Add("[Dualbridge.dll] [" + Tag + "]\r\n" + JsonWrite(Exchanged, JsonOrder::Name, false),
                          lmDebug);
  const int32_t rc = static_cast<int32_t>(JsonGetInt(Exchanged, "rc"));
  const std::string msg = JsonGetString(Exchanged, "msg");
  // A time-out or a link error leaves the terminal's side unknown, and so
  // does a completed exchange whose status is not known (0) or says the
  // operation was done offline (17).
  const int64_t status_seen = JsonGetInt(Exchanged, "response.Status");
  FOutcomeUnknown = rc != 0 || status_seen == 0 || status_seen == 17;
  if (rc == 1) {
    Reply["rc"] = 1;
    Reply["msg"] = "Timeout expiried [" + msg + "]";
    Reply["display_msg"] = kTimeoutText;
    return false;
  }
  if (rc != 0) {
    // Link errors other than the time-out map to -(100 + rc), so link rc 5 gives -105.
    Reply["rc"] = -(100 + rc);
    Reply["msg"] = "Error exchange with POS terminal [" + msg + "]";
    Reply["display_msg"] = IsPay ? kDCErrorPay : kDCErrorOther;
    return false;
  }
  const int64_t status = JsonGetInt(Exchanged, "response.Status");
  const std::string host = JsonGetString(Exchanged, "response.TextResponse");
  if (status == 1) {
    card::SetResult(Reply, 0, "Ok");
    return true;
  }
  // Any status but 1 is a refusal with kCardRcRefused. Non-pay methods show only the host text;
  // pay adds a line for the statuses listed below.
  Reply["rc"] = kCardRcRefused;
  if (!IsPay) {
    Reply["msg"] = "Error";
    Reply["display_msg"] = "Во время операции произошла ошибка [" + host + "]";
    return false;
  }
  std::string tail = "]";
  switch (status) {
    case 0: tail = "]\r\nСтатус не определен."; break;
    case 16: tail = "]\r\nОтказано."; break;
    case 17: tail = "]\r\nВыполнено в OFFLINE."; break;
    case 34: tail = "]\r\nНет соединения с банком."; break;
    case 53: tail = "]\r\nОперация прервана."; break;
    default: break;
  }
  Reply["msg"] = "Pay error";
  Reply["display_msg"] = "Во время оплаты произошла ошибка [" + host + tail;
  return false;
}

// Copies the response's card members into Reply for pay, cancel, return and emergency cancel. Slip
// fields come from ReceiptData, terminal_id comes from the configured ID rather than the response,
// and both dates pass through TerminalDateToDateTime before formatting.
void TDualbridge::FillCardMembers(const nlohmann::json& R, nlohmann::json& Reply) const {
  const std::string data = JsonGetString(R, "ReceiptData");
  Reply["Amount_str"] = JsonGetString(R, "Amount");
  Reply["merchant_id"] = JsonGetString(R, "MerchantID");
  Reply["text_response"] = JsonGetString(R, "TextResponse");
  Reply["auth_code"] = JsonGetString(R, "AuthorizationCode");
  Reply["card_entry_mode"] = JsonGetInt(R, "CardEntryMode");
  Reply["card_expiry_date"] = JsonGetString(R, "CardExpiryDate");
  Reply["card_type"] = GetCardType(data);
  Reply["card_owner"] = GetCardOwner(data);
  Reply["card_wait_timeout"] = JsonGetInt(R, "CardWaitTimeout");
  Reply["currency_code"] = JsonGetString(R, "CurrencyCode");
  Reply["datetime_host"] = card::FormatTerminalDate(card::TerminalDateToDateTime(JsonGetString(R, "DateTimeHost")));
  Reply["host_trx_id"] = JsonGetInt(R, "HostTrxID");
  Reply["pan"] = JsonGetString(R, "PAN");
  Reply["reference_number"] = JsonGetString(R, "ReferenceNumber");
  Reply["response_code_host"] = JsonGetString(R, "ResponseCodeHost");
  Reply["terminal_datetime"] =
      card::FormatTerminalDate(card::TerminalDateToDateTime(JsonGetString(R, "TerminalDateTime")));
  Reply["terminal_id"] = FTerminalID;
  Reply["cashier_receipt"] = GetCashierReceipt(data);
  Reply["client_receipt"] = GetClientReceipt(data);
}

namespace {

// Builds the statistics row shared by payments, refunds and emergency cancels; PayID, OperCode and
// Amount are left for the caller.
card::TCardPayRow RowOf(const nlohmann::json& R) {
  const std::string data = JsonGetString(R, "ReceiptData");
  card::TCardPayRow row;
  row.DateInPos = card::TerminalDateToDateTime(JsonGetString(R, "TerminalDateTime"));
  row.PAN = JsonGetString(R, "PAN");
  row.CardType = GetCardType(data);
  row.ClientName = GetCardOwner(data);
  row.ReferenceNum = JsonGetString(R, "ReferenceNumber");
  row.AuthCode = JsonGetString(R, "AuthorizationCode");
  row.AID = GetAID(data);
  row.RespCodeHost = JsonGetString(R, "ResponseCodeHost");
  row.RespText = JsonGetString(R, "TextResponse");
  row.ClientReceipt = GetClientReceipt(data);
  row.CashierReceipt = GetCashierReceipt(data);
  row.Status = static_cast<int32_t>(JsonGetInt(R, "Status"));
  return row;
}

}  // namespace

void TDualbridge::ExecPay(const nlohmann::json& Req, nlohmann::json& Reply) {
  TLog& log = TLog::GetInstance();
  log.Add("Начало оплаты");
  auto it = Req.find("Amount");
  // With no numeric Amount the method returns before any exchange, leaving Reply as it came to
  // Run.
  if (it == Req.end() || !it->is_number()) return;
  const double amount = it->get<double>();
  log.Add("Сумма [" + card::FormatRubles(amount) + "] руб.");
  const auto kopecks = card::RublesToKopecks(amount);
  if (!kopecks) throw std::runtime_error("the amount is out of range");
  // The amount goes to the terminal as integer kopecks, because FillRequestPacket sends an Amount
  // only when it is a JSON integer.
  const nlohmann::json internal = {{"OperationCode", 1}, {"Amount", *kopecks}};
  nlohmann::json ex;
  const bool ok = Exchange(internal, kTimeout, "CreatePay", true, ex, Reply);
  // Only a non-zero link rc (time-out or link error) skips recording, so a refused pay is still
  // stored with its Status.
  if (JsonGetInt(ex, "rc", -1) != 0) return;
  const nlohmann::json& r = ex["response"];
  FillCardMembers(r, Reply);
  card::TCardPayRow row = RowOf(r);
  row.PayID = PayIdText(Req);
  row.OperCode = "1";
  try {
    // An unparsable response Amount is recorded as 0 rather than losing the row.
    row.Amount = KopecksOf(JsonGetString(r, "Amount"));
  } catch (...) {
    row.Amount = 0;
  }
  FStat->InsertPay(row);
  // On success the Amount is parsed again. An unparsable one raises here, and Run turns that into
  // -9999; since the packet was sent, Run also marks the outcome unknown.
  if (ok) Reply["Amount"] = static_cast<double>(KopecksOf(JsonGetString(r, "Amount"))) / 100.0;
}

void TDualbridge::ExecReport(int32_t SubType, nlohmann::json& Reply) {
  // Reports are OperationCode 63 with the sub-type in CommandMode2: 20 for the small report and 21
  // for the full one.
  const nlohmann::json internal = {{"OperationCode", 63}, {"CommandMode2", SubType}};
  nlohmann::json ex;
  if (!Exchange(internal, kTimeout, SubType == 20 ? "GetSmallReport" : "GetFullReport", false, ex, Reply)) return;
  const std::string data = JsonGetString(ex, "response.ReceiptData");
  Reply["terminal_id"] = FTerminalID;
  Reply["client_receipt"] = GetClientReceipt(data);
  Reply["cashier_receipt"] = GetCashierReceipt(data);
  // Only a successful report is recorded, with both slips.
  FStat->InsertReport(63, SubType, GetClientReceipt(data), GetCashierReceipt(data));
}

void TDualbridge::ExecSmallReport(const nlohmann::json&, nlohmann::json& Reply) { ExecReport(20, Reply); }
void TDualbridge::ExecFullReport(const nlohmann::json&, nlohmann::json& Reply) { ExecReport(21, Reply); }

void TDualbridge::ExecReceiptCopy(const nlohmann::json& Req, nlohmann::json& Reply) {
  nlohmann::json internal = {{"OperationCode", 63}, {"CommandMode2", 22}};
  // last_receipt adds CommandMode 1; the copy is not recorded in the statistics.
  if (JsonGetBool(Req, "last_receipt")) internal["CommandMode"] = 1;
  nlohmann::json ex;
  if (!Exchange(internal, kTimeout, "GetReceiptCopy", false, ex, Reply)) return;
  const std::string data = JsonGetString(ex, "response.ReceiptData");
  Reply["terminal_id"] = FTerminalID;
  Reply["client_receipt"] = GetClientReceipt(data);
  Reply["cashier_receipt"] = GetCashierReceipt(data);
}

void TDualbridge::ExecCheckConnect(const nlohmann::json&, nlohmann::json& Reply) {
  nlohmann::json ex;
  // The connection check uses the longer kCheckTimeout and records nothing.
  if (!Exchange({{"OperationCode", 26}}, kCheckTimeout, "CheckConnect", false, ex, Reply)) return;
  const std::string data = JsonGetString(ex, "response.ReceiptData");
  Reply["terminal_id"] = FTerminalID;
  Reply["client_receipt"] = GetClientReceipt(data);
  Reply["cashier_receipt"] = GetCashierReceipt(data);
}

void TDualbridge::ExecCloseShift(const nlohmann::json&, nlohmann::json& Reply) {
  nlohmann::json ex;
  const bool ok = Exchange({{"OperationCode", 59}}, kTimeout, "CloseShift", false, ex, Reply);
  // Slips are returned even when the close fails, taken from whatever response packet Exchanged
  // holds.
  const std::string data = JsonGetString(ex, "response.ReceiptData");
  Reply["client_receipt"] = GetClientReceipt(data);
  Reply["cashier_receipt"] = GetCashierReceipt(data);
  if (!ok) return;
  Reply["terminal_id"] = FTerminalID;
  // A closed shift resets the transaction counter to 0 before the next request.
  FProtocol->ResetTransaction();
  // The total comes from the client slip's ИТОГО line, or -999900 when that holds no number; the
  // count comes from the response's debit, credit and void counts.
  const int64_t total = ShiftTotal(GetClientReceipt(data));
  Reply["Amount"] = total;
  FStat->InsertShift(card::TerminalDateToDateTime(JsonGetString(ex, "response.TerminalDateTime")),
                     JsonGetString(ex, "response.ResponseCodeHost"), GetClientReceipt(data), GetCashierReceipt(data),
                     static_cast<int32_t>(JsonGetInt(ex, "response.Status")), total, ShiftCount(ex["response"]));
}

void TDualbridge::ExecEmergencyCancel(const nlohmann::json&, nlohmann::json& Reply) {
  nlohmann::json ex;
  // last_trx makes FillRequestPacket resend the last counter, date-time and amount instead of
  // starting a new transaction.
  if (!Exchange({{"OperationCode", 53}, {"last_trx", true}}, kTimeout, "EmergencyCancel", false, ex, Reply)) return;
  const nlohmann::json& r = ex["response"];
  // A successful cancel must carry a parsable Amount; otherwise this raises, and Run replies -9999
  // with the outcome unknown.
  const int64_t amount = KopecksOf(JsonGetString(r, "Amount"));
  Reply["Amount"] = static_cast<double>(amount) / 100.0;
  FillCardMembers(r, Reply);
  card::TCardPayRow row = RowOf(r);
  row.OperCode = "53";
  row.Amount = amount;
  FStat->EmergencyCancel(row);
}

void TDualbridge::ExecCancel(const nlohmann::json& Req, nlohmann::json& Reply) { ExecCancelOrReturn(Req, Reply, false); }
void TDualbridge::ExecReturn(const nlohmann::json& Req, nlohmann::json& Reply) { ExecCancelOrReturn(Req, Reply, true); }

void TDualbridge::ExecCancelOrReturn(const nlohmann::json& Req, nlohmann::json& Reply, bool IsReturn) {
  TLog& log = TLog::GetInstance();
  const double amount = JsonGetDouble(Req, "Amount");
  log.Add("Сумма [" + card::FormatRubles(amount) + "] руб.");
  const auto kopecks = card::RublesToKopecks(amount);
  if (!kopecks) throw std::runtime_error("the amount is out of range");
  // Return is OperationCode 29 and cancel is 4; OrigOperation defaults to 1 when it is not given
  // as an integer.
  nlohmann::json internal = {{"OperationCode", IsReturn ? 29 : 4}, {"Amount", *kopecks}};
  auto orig = Req.find("OrigOperation");
  internal["OrigOperation"] = orig != Req.end() && orig->is_number_integer() ? orig->get<int64_t>() : 1;
  auto add = Req.find("AdditionalAmount");
  // AdditionalAmount is sent only when it is positive; zero or a negative value is left out.
  if (add != Req.end() && add->is_number() && add->get<double>() > 0) {
    const auto k = card::RublesToKopecks(add->get<double>());
    if (!k) throw std::runtime_error("the amount is out of range");
    internal["AdditionalAmount"] = *k;
    log.Add("Сумма отмены [" + card::FormatRubles(add->get<double>()) + "] руб.");
  }
  const std::string auth = JsonGetString(Req, "AuthorizationCode");
  const std::string ref = JsonGetString(Req, "ReferenceNumber");
  // Authorization code and reference number are sent only when non-empty, but the same texts, even
  // empty, key the ReturnPay lookup.
  if (!auth.empty()) internal["AuthorizationCode"] = auth;
  if (!ref.empty()) internal["ReferenceNumber"] = ref;
  nlohmann::json ex;
  const bool ok = Exchange(internal, kTimeout, IsReturn ? "Return" : "Cancel", false, ex, Reply);
  if (!ok) {
    // No connection with the bank: the refund was not made; the cashier gets
    // the terminal's slip and a refusal.
    if (IsReturn && JsonGetInt(ex, "rc", -1) == 0 && JsonGetInt(ex, "response.Status") == 34) {
      Reply["terminal_id"] = FTerminalID;
      Reply["client_receipt"] = GetClientReceipt(JsonGetString(ex, "response.ReceiptData"));
    }
    return;
  }
  const nlohmann::json& r = ex["response"];
  // The completed amount can differ from the requested one: Reply and the row carry the terminal's
  // figure, while ReturnPay also gets the requested kopecks.
  const int64_t done = KopecksOf(JsonGetString(r, "Amount"));
  Reply["Amount"] = static_cast<double>(done) / 100.0;
  FillCardMembers(r, Reply);
  card::TCardPayRow row = RowOf(r);
  row.OperCode = IsReturn ? "29" : "4";
  row.Amount = done;
  FStat->ReturnPay(ref, auth, *kopecks, row);
}

}  // namespace tp::dualbridge

