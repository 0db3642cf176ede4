/*
 * Drives the card micro module library in-process and turns its answers into connector replies and
 * statistics rows. Init finds the module's files, points the module log at a folder for the day,
 * reads back the last operation kept in Devices.ini and loads the library. DoCommand runs Init
 * again when the day changes, waits out the readiness pauses and opens one module session per
 * command. It feeds each answer line to ParseResponse, which fills the shared state: auth result,
 * receipts, shift totals, error code and tick stamps. The operations clear that state, call
 * DoCommand, judge from FLastError, the response code and FCommandBroken whether the result is
 * approved, refused or unknown, then record it and keep the last sale or refund for an emergency
 * cancel.
 */
#include "microbridge/micro_module.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "card/connector.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace tp::microbridge {
namespace {

// Size of the answer buffer handed to eftp_do; one extra byte keeps it terminated.
constexpr size_t kAnswerSize = 320;
// A module that keeps answering "more follows" is cut off here.
constexpr int kMaxCalls = 10000;
// The largest amount 12 digits can carry.
constexpr int64_t kMaxKopecks = 999999999999;

const char kLoginFailed[] = "Не удалось произвести инициацию сессии с POS терминалом";

// The first 8 characters of the stamp, the yyyymmdd day, which ReadTerminalDate's layout bears
// out.
std::string DayText(const card::TCardDateTime& t) {
  return card::FormatTerminalStamp(t).substr(0, 8);
}

// yyyymmdd becomes LogPath + "yyyy.mm.dd/".
std::string LogDayFolder(const card::TCardDateTime& t) {
  const std::string s = DayText(t);
  return GlobalVars().LogPath + s.substr(0, 4) + "." + s.substr(4, 2) + "." + s.substr(6, 2) + "/";
}

// "dd.mm.yyyy hh:nn:ss" read back; the zero value when it is no date-time.
card::TCardDateTime ReadTerminalDate(const std::string& Text) {
  // Rearranges the parts into the 14-digit yyyymmddhhnnss stamp; the separators themselves are not
  // checked.
  if (Text.size() != 19) return {};
  const std::string stamp = Text.substr(6, 4) + Text.substr(3, 2) + Text.substr(0, 2) + Text.substr(11, 2) +
                            Text.substr(14, 2) + Text.substr(17, 2);
  return card::TerminalDateToDateTime(stamp);
}

// Kopecks of a request amount in rubles, when it lies in 1 ... 999 999 999 999.
std::optional<int64_t> RequestKopecks(const nlohmann::json& Value) {
  // Anything but a number gives none. RublesToKopecks decides the rounding, and less than 1 kopeck
  // or more than 12 digits is refused.
  if (!Value.is_number()) return std::nullopt;
  const auto k = card::RublesToKopecks(Value.get<double>());
  if (!k || *k < 1 || *k > kMaxKopecks) return std::nullopt;
  return k;
}

// The kopecks an authorisation answer names: none when its amount field is
// zero, unreadable or beyond what the module can carry.
std::optional<int64_t> NamedKopecks(const TAuthResult& R) {
  const double k = std::nearbyint(R.Amount * 100.0);
  // Written as a negation so that NaN is refused too.
  if (!(k >= 1 && k <= static_cast<double>(kMaxKopecks))) return std::nullopt;
  return static_cast<int64_t>(k);
}

// A reference number the module can carry: 12 printable ASCII characters.
bool ValidRrn(const std::string& Rrn) {
  // Only bytes above space and below 127 count: a space, a control byte or a non-ASCII byte
  // refuses the RRN.
  return Rrn.size() == 12 && std::all_of(Rrn.begin(), Rrn.end(), [](char c) { return c > ' ' && c < 127; });
}

}  // namespace

TMicroClock SystemMicroClock() {
  TMicroClock c;
  // The +1 keeps every tick nonzero, because the tick fields use 0 to mean "not yet".
  c.Tick = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() + 1;
  };
  // Test rigs shorten the readiness waits: each waited second then lasts
  // TILLPOST_CARD_WAIT_STEP_MS milliseconds.
  int64_t step = 1000;
  if (const char* env = std::getenv("TILLPOST_CARD_WAIT_STEP_MS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    // Only a whole decimal from 0 to 1000 is taken: 250 makes a one-second step sleep 250 ms, and
    // 0 removes the sleeping.
    if (end != env && *end == 0 && v >= 0 && v <= 1000) step = v;
  }
  // Every sleep is scaled by step / 1000.
  c.Sleep = [step](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms * step / 1000)); };
  c.Now = [] { return card::NowLocal(); };
  return c;
}

TUSCMicroModuleClass::TUSCMicroModuleClass(TMicroClock Clock, const std::string& DBFile)
    : FClock(std::move(Clock)), FDBFile(DBFile) {}

TUSCMicroModuleClass::~TUSCMicroModuleClass() {
  try {
    FreeLib();
  } catch (...) {
  }
}

void TUSCMicroModuleClass::SetMMPath(const std::string& Value) {
  const std::string Path = Value;  // Value may be FMMPath itself
  std::string full = Path;
  if (!full.empty()) {
    std::error_code ec;
    // A path that cannot be made absolute is used as given.
    const auto abs = std::filesystem::absolute(full, ec);
    if (!ec) full = abs.lexically_normal().string();
  }
  full = platform::IncludeTrailingSlash(full);
  // All three are cleared first, so a missing folder, config or library leaves them empty, and
  // Init then fails.
  FMMPath.clear();
  FSettingsFile.clear();
  FLibFilePath.clear();
  if (Path.empty() || !platform::DirectoryExists(full)) return;
  FMMPath = full;
  // The library path is set only once the settings file is found.
  if (platform::FileExists(FMMPath + "micromgl.cfg")) FSettingsFile = FMMPath + "micromgl.cfg";
  if (!FSettingsFile.empty() && platform::FileExists(FMMPath + "BIN/libucs_ms.so"))
    FLibFilePath = FMMPath + "BIN/libucs_ms.so";
}

bool TUSCMicroModuleClass::LoadLib() {
  // A second load is a no-op while a handle is held.
  if (FLibHandle) return true;
  if (FLibFilePath.empty()) return false;
  // RTLD_NOW resolves every symbol here, so a bad library fails at load time rather than at its
  // first call.
  FLibHandle = ::dlopen(FLibFilePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FLibHandle) {
    TLog::GetInstance().Add("[TUSCMicroModuleClass.LoadLib] [" + std::string(::dlerror()) + "]", lmError);
    return false;
  }
  FApi.Create = reinterpret_cast<TProcEftpCreate>(::dlsym(FLibHandle, "eftp_create"));
  FApi.Destroy = reinterpret_cast<TProcEftpDestroy>(::dlsym(FLibHandle, "eftp_destroy"));
  FApi.Do = reinterpret_cast<TProcEftpDo>(::dlsym(FLibHandle, "eftp_do"));
  // All three entry points are needed; if any is missing, the library is unloaded again.
  if (!FApi.Create || !FApi.Destroy || !FApi.Do) {
    TLog::GetInstance().Add("[TUSCMicroModuleClass.LoadLib] [entry points missing in " + FLibFilePath + "]", lmError);
    FreeLib();
    return false;
  }
  return true;
}

void TUSCMicroModuleClass::FreeLib() {
  // The session is destroyed before the library holding its code is closed.
  if (FpvSelf && FApi.Destroy) FApi.Destroy(FpvSelf);
  FpvSelf = nullptr;
  if (FLibHandle) ::dlclose(FLibHandle);
  FLibHandle = nullptr;
  // Resetting the pointers makes later calls see no API.
  FApi = TEFTPOSLibApi();
}

void TUSCMicroModuleClass::Message(const std::string& Text) {
  // Without a handler the text is dropped; otherwise it is passed as UTF-16 together with its
  // length.
  if (!FOnMsg) return;
  const std::u16string t = platform::Utf8ToUtf16(Text);
  FOnMsg(t.c_str(), static_cast<int32_t>(t.size()), 0);
}

bool TUSCMicroModuleClass::DoCommand(const std::string& Command) {
  TLog& log = TLog::GetInstance();
  FCommandBroken = false;
  // A session left by an earlier call is closed first, so each command gets a fresh one.
  if (FpvSelf && FApi.Destroy) FApi.Destroy(FpvSelf);
  FpvSelf = nullptr;
  // On a new day the library is reloaded through Init, which also moves the module log into that
  // day's folder.
  if (DayText(FClock.Now()) != FLastLogDate) {
    FreeLib();
    if (!Init()) return false;
  }
  log.Add("[TUSCMicroModuleClass.DoCommand] [Req] [=>] [" + Command + "]");
  // Error state is reset per command, so ParseResponse only sees this command's "5X".
  FLastError = "00";
  FLastErrorMsg.clear();
  // Waits before the session opens, so the pause follows the previous command's last answer.
  WaitTimeout();
  if (!FApi.Create) return false;
  FpvSelf = FApi.Create(FSettingsFile.c_str());
  if (!FpvSelf) {
    log.Add("[TUSCMicroModuleClass.DoCommand] [eftp_create] [no session]", lmError);
    return false;
  }
  char answer[kAnswerSize + 1];
  std::fill(std::begin(answer), std::end(answer), 0);
  int32_t result = 0;
  int calls = 0;
  do {
    // Only the first call carries the command; later calls pass null and collect further answer
    // lines into the same buffer.
    result = FApi.Do(FpvSelf, calls == 0 ? Command.c_str() : nullptr, answer, nullptr, nullptr);
    ++calls;
    // Forces a terminator in case the module filled all 320 bytes.
    answer[kAnswerSize] = 0;
    // Lines are read for results 0, 9 and 10, after conversion from the ANSI code page to UTF-8.
    if ((result == 0 || result == 9 || result == 10) && answer[0] != 0)
      ParseResponse(platform::AnsiToUtf8(std::string(answer)));
    const std::string text = ResultText(result);
    if (result != 0 && result != 9)
      log.Add("[TUSCMicroModuleClass.DoCommand] [eftp_do] [" + (text.empty() ? std::to_string(result) : text) + "]",
              lmError);
    std::fill(std::begin(answer), std::end(answer), 0);
    // A run of 10000 "more follows" answers ends the loop with result 0, so the command counts as
    // broken.
    if (result == 0 && calls >= kMaxCalls) {
      log.Add("[TUSCMicroModuleClass.DoCommand] [eftp_do] [the module answered more than " +
                  std::to_string(kMaxCalls) + " lines; the command is dropped]",
              lmError);
      break;
    }
  } while (result == 0);
  // Create being set means LoadLib also found Destroy.
  FApi.Destroy(FpvSelf);
  FpvSelf = nullptr;
  // The module refusing the call itself (no session, a command it does not
  // take, a bad combination, an open session, a parallel call) sent nothing
  // on; anything else but "done" may have reached the terminal.
  FCommandBroken = result != 9 && result != 1 && result != 3 && result != 4 && result != 5 && result != 7;
  // Only 9 counts as success: result -1 returns false with CommandBroken set, and result 7 returns
  // false without it.
  return result == 9;
}

void TUSCMicroModuleClass::ParseResponse(const std::string& Line) {
  const TMicroAnswer a = SplitAnswer(Line);
  // Lines whose code is blank are ignored entirely.
  if (a.Code.empty()) return;
  TLog& log = TLog::GetInstance();
  // Only the header and the declared data are logged, with the card number masked.
  log.Add("[TUSCMicroModuleClass.DoCommand] [Res] [<=] [" + MaskAnswerLine(a.Logged) + "]");
  const int64_t now = FClock.Tick();
  const std::string& c = a.Code;
  // Each answer stamps the tick that sets WaitTimeout's pause before the next command: 3 s after
  // "51", "54" and "31", 10 s after a "32" flagged "1" or a "60", 15 s after a "5X".
  if (c == "51" || c == "54") {
    FLastTick3 = now;
  } else if (c == "31") {
    FLastTick3 = now;
    // The status is the second data character, and shorter data gives "Z"; Login accepts only "0".
    FLoginStatus = a.Data.size() < 2 ? "Z" : a.Data.substr(1, 1);
  } else if (c == "32") {
    if (a.Data.compare(0, 1, "1") == 0) FLastTick10 = now;
    // The first data character is a flag, and the rest is one receipt line.
    const std::string line = a.Data.size() > 1 ? a.Data.substr(1) : std::string();
    // A lone CR switches the following lines to the cashier receipt until PrepareCard or another
    // reset switches back.
    if (line == "\r") {
      FIsCasherReceipt = true;
    } else {
      (FIsCasherReceipt ? FCashierReceiptText : FClientReceiptText) += line + "\n";
    }
  } else if (c == "5M") {
    Message(a.Data);
  } else if (c == "5X") {
    FLastTick15 = now;
    std::string code = a.Data.substr(0, 2);
    for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // "XA" does not overwrite an error already received for this command.
    if (code == "XA" && FLastError != "00") return;
    FLastError = code;
    FLastErrorMsg = a.Data.size() > 2 ? a.Data.substr(2) : std::string();
    log.Add("Получено сообщение об ошибке от ММ [" + code + "] [" + FLastErrorMsg + "]", lmError);
    // Error "10" marks the shift for closing, and a later "22" answer clears the mark.
    if (code == "10") FNeedCloseShift = true;
  } else if (c == "60") {
    const TAuthResult r = ParseAuthResult(a.Data);
    // In report mode each "60" is collected. Otherwise the latest one replaces the auth result,
    // and its RRN becomes FRRN for StoreLast.
    if (FReportMode) {
      FReportResults.push_back(r);
    } else {
      FAuthResult = r;
      FRRN = r.RRN;
    }
    FLastTick10 = now;
  } else if (c == "22") {
    FNeedCloseShift = false;
    // The totals are replaced by the latest "22" answer.
    FCloseShiftResults = ParseShiftTotals(a.Data);
  }
}

void TUSCMicroModuleClass::WaitTimeout() {
  const int64_t now = FClock.Tick();
  int64_t wait = 0;
  // The wait is the longest of the three remainders: a "5X" 4 s ago and a "31" 1 s ago give
  // max(11000, 2000) = 11000 ms.
  if (FLastTick15 && now < FLastTick15 + 15000) {
    wait = FLastTick15 + 15000 - now;
    TLog::GetInstance().Add(
        "[TUSCMicroModuleClass.WaitTimeout] [WaitTime] [остаток от 15 сек] [" + std::to_string(wait) + "]", lmDebug);
  }
  if (FLastTick10 && now < FLastTick10 + 10000) wait = std::max(wait, FLastTick10 + 10000 - now);
  if (FLastTick3 && now < FLastTick3 + 3000) wait = std::max(wait, FLastTick3 + 3000 - now);
  // Counts down in one-second steps, at most 15, and shows the seconds left at each step: 11000
  // gives 11 steps shown as 12 down to 2.
  for (int64_t n = std::min<int64_t>(wait, 15000); n > 0; n -= 1000) {
    Message("Ожидание готовности " + std::to_string(n / 1000 + 1) + " сек");
    FClock.Sleep(1000);
  }
}

bool TUSCMicroModuleClass::Login() {
  FClientReceiptText.clear();
  FCashierReceiptText.clear();
  FIsCasherReceipt = false;
  bool ok = false;
  // Up to five tries, stopping at the first done session with no module error.
  for (int i = 0; i < 5; ++i) {
    ok = DoCommand(LoginCommand(FTerminalID));
    if (ok && FLastError == "00") break;
  }
  // An error on the last try fails the login even when the session was done.
  if (FLastError != "00") ok = false;
  // Status "1", or a pending "10" error, closes the shift and logs in again; only a final status
  // "0" counts as logged in.
  if (ok && FLoginStatus == "1") {
    CloseShift();
    ok = DoCommand(LoginCommand(FTerminalID));
  }
  if (FNeedCloseShift) {
    CloseShift();
    ok = DoCommand(LoginCommand(FTerminalID));
  }
  return ok && FLoginStatus == "0";
}

std::string TUSCMicroModuleClass::DevicesIni() const { return GlobalVars().ConfigPath + "Devices.ini"; }

bool TUSCMicroModuleClass::Init() {
  const card::TCardDateTime today = FClock.Now();
  if (!FDbStat) FDbStat = std::make_unique<card::TDBStatistic>(FDBFile);
  FDbStat->SetPosType(2);
  FDbStat->SetPosID(FTerminalID);
  // The files are looked for again: the start also runs on a new day.
  SetMMPath(FMMPath);
  // Fails without a usable statistics file, module settings or library.
  if (!FDbStat->CheckDB() || FSettingsFile.empty() || FLibFilePath.empty()) return false;
  const std::string s = DayText(today);
  // The module's settings are pointed at today's log folder before the library is loaded.
  WriteIniString(FSettingsFile, "ENV", "LOGFILE", LogDayFolder(today) + "ucs_comm.log");
  // The last operation survives restarts through Devices.ini.
  FLastRRN = ReadIniString(DevicesIni(), "POSCardTerminal", "LastTrx", "");
  FLastRRNForCopy = FLastRRN;
  FLastAmount = ReadIniInteger(DevicesIni(), "POSCardTerminal", "LastAmount", 0);
  platform::ForceDirectories(LogDayFolder(today));
  // Set only after the files are found, so an Init that fails before this point is tried again by
  // the next DoCommand.
  FLastLogDate = s;
  return LoadLib();
}

void TUSCMicroModuleClass::PrepareCard() {
  // Resets the per-operation state, so an earlier answer is never read as this operation's.
  FAuthResult = TAuthResult();
  FClientReceiptText.clear();
  FCashierReceiptText.clear();
  FIsCasherReceipt = false;
  FReportMode = false;
}

void TUSCMicroModuleClass::AddErrorMembers(nlohmann::json& Reply) const {
  Reply["LastError"] = FLastError;
  Reply["LastErrorMsg"] = FLastErrorMsg;
  Reply["LastErrorDesc"] = GetLastErrorDesc();
}

void TUSCMicroModuleClass::AddCardMembers(nlohmann::json& Reply) const {
  const TAuthResult& r = FAuthResult;
  Reply["oper_type"] = r.OpretionType;
  // An answer that names no amount gives none, as its row keeps the amount
  // asked: never an amount of 0.
  if (NamedKopecks(r))
    Reply["Amount"] = r.Amount;
  else
    Reply.erase("Amount");
  Reply["currency_code"] = r.CurrencyCode;
  Reply["datetime_host"] = r.DateTime;
  Reply["merchant_id"] = r.MerchantID;
  Reply["reference_number"] = r.RRN;
  Reply["response_code_host"] = r.RespCode;
  Reply["auth_code"] = r.AuthCode;
  // Only the masked number leaves in the reply; the statistics row keeps FAuthResult.PAN in full.
  Reply["pan"] = card::MaskPAN(r.PAN);
  Reply["card_expiry_date"] = r.CardExpiryDate;
  Reply["card_type"] = r.CardType;
  Reply["auth_msg"] = r.Msg;
  Reply["additional_info"] = r.AdditionalInfo;
  Reply["terminal_id"] = FTerminalID;
  Reply["cashier_receipt"] = FCashierReceiptText;
  Reply["client_receipt"] = FClientReceiptText;
}

card::TCardPayRow TUSCMicroModuleClass::PayRow() const {
  card::TCardPayRow row;
  // A host date that cannot be read gives the zero date-time.
  row.DateInPos = ReadTerminalDate(FAuthResult.DateTime);
  row.PAN = FAuthResult.PAN;
  row.CardType = FAuthResult.CardType;
  row.ReferenceNum = FAuthResult.RRN;
  row.AuthCode = FAuthResult.AuthCode;
  row.RespCodeHost = FAuthResult.RespCode;
  row.ClientReceipt = FClientReceiptText;
  row.CashierReceipt = FCashierReceiptText;
  row.Status = 1;
  return row;
}

void TUSCMicroModuleClass::StoreLast(int64_t Kopecks) {
  // FRRN comes from the last "60" answer. RRN, amount and host date also go to Devices.ini, so
  // EmergencyCancel works after a restart.
  FLastRRN = FRRN;
  FLastRRNForCopy = FLastRRN;
  FLastAmount = Kopecks;
  WriteIniString(DevicesIni(), "POSCardTerminal", "LastTrx", FLastRRN);
  WriteIniString(DevicesIni(), "POSCardTerminal", "LastAmount", std::to_string(Kopecks));
  WriteIniString(DevicesIni(), "POSCardTerminal", "LastDateTime", FAuthResult.DateTime);
}

void TUSCMicroModuleClass::ClearLast() {
  // FLastRRNForCopy is left in place, so a receipt copy still finds the operation.
  FLastRRN.clear();
  FLastAmount = 0;
  WriteIniString(DevicesIni(), "POSCardTerminal", "LastTrx", "");
  WriteIniString(DevicesIni(), "POSCardTerminal", "LastAmount", "0");
  WriteIniString(DevicesIni(), "POSCardTerminal", "LastDateTime", FAuthResult.DateTime);
}

bool TUSCMicroModuleClass::OutcomeUnknown(bool Ok) const {
  // An error answer of the module or a declined authorisation is definite.
  if (FLastError != "00") return false;
  if (!FAuthResult.RespCode.empty() && FAuthResult.RespCode != "00") return false;
  // Done without an authorisation answer, or the session broke after the
  // command went out (an approval already read is not the module's "done").
  return Ok ? FAuthResult.RespCode.empty() : FCommandBroken;
}

void TUSCMicroModuleClass::MarkUnknown(nlohmann::json& Reply, int64_t Kopecks) {
  TLog::GetInstance().Add("Результат операции в терминале не известен", lmError);
  if (!FAuthResult.RespCode.empty()) AddCardMembers(Reply);
  Reply[kCardOutcomeMember] = kCardOutcomeUnknown;
  // Only an approved answer with a usable RRN becomes the emergency-cancel target.
  if (FAuthResult.RespCode == "00" && ValidRrn(FRRN))
    StoreLast(Kopecks);
  else
    ClearLast();
}

// A sale or a refund: login, the command, a forced shift close and one repeat.
bool TUSCMicroModuleClass::AuthOperation(const std::string& Command, int64_t Kopecks, nlohmann::json& Reply) {
  // A failed login ends the operation before any money command is sent.
  if (!Login()) {
    TLog::GetInstance().Add(kLoginFailed, lmError);
    Reply["msg"] = FLastErrorMsg;
    AddErrorMembers(Reply);
    return false;
  }
  PrepareCard();
  bool ok = DoCommand(Command);
  // Repeated only after a definite refusal: never over an unknown outcome.
  if (FNeedCloseShift && (!ok || FLastError != "00") && !OutcomeUnknown(ok)) {
    CloseShift();
    PrepareCard();
    ok = DoCommand(Command);
  }
  Reply["msg"] = FLastErrorMsg;
  AddErrorMembers(Reply);
  // The unknown case is checked before the refusal paths, so it is never reported as a plain
  // refusal.
  if (OutcomeUnknown(ok)) {
    MarkUnknown(Reply, Kopecks);
    return false;
  }
  if (!ok || FLastError != "00") return false;
  AddCardMembers(Reply);
  // A declined authorisation returns refused with the host's message.
  if (FAuthResult.RespCode != "00") {
    card::SetResult(Reply, kCardRcRefused, FAuthResult.Msg);
    return false;
  }
  card::SetResult(Reply, kCardRcOk, "Ok");
  StoreLast(Kopecks);
  return true;
}

nlohmann::json TUSCMicroModuleClass::CreatePay(double Amount, const std::string& PayID) {
  nlohmann::json reply = {{"rc", kCardRcRefused}};
  // The double passes the same range check as request amounts, so 0 or a negative amount is
  // refused before the terminal is asked.
  const auto kopecks = RequestKopecks(nlohmann::json(Amount));
  if (!kopecks) {
    reply["msg"] = "Неверная сумма";
    TLog::GetInstance().Add("[CreatePay] [amount out of range]", lmError);
    return reply;
  }
  // Only approved sales reach the statistics, with the amount asked and operation code "10".
  if (!AuthOperation(SaleCommand(FTerminalID, *kopecks), *kopecks, reply)) return reply;
  card::TCardPayRow row = PayRow();
  row.PayID = PayID;
  row.OperCode = "10";
  row.Amount = *kopecks;
  FDbStat->InsertPay(row);
  return reply;
}

nlohmann::json TUSCMicroModuleClass::Return(const nlohmann::json& Param) {
  nlohmann::json reply = {{"rc", kCardRcRefused}, {"msg", "Отмена не удалась"}};
  const std::string rrn = JsonGetString(Param, "ReferenceNumber");
  auto it = Param.find("Amount");
  // A missing Amount is refused like a bad one.
  const auto kopecks = it == Param.end() ? std::nullopt : RequestKopecks(*it);
  if (!ValidRrn(rrn) || !kopecks) return reply;
  if (!AuthOperation(RefundCommand(FTerminalID, *kopecks), *kopecks, reply)) return reply;
  // A refund is recorded as a refund: its own code and the money going back,
  // as much as the terminal approved when its answer names an amount.
  card::TCardPayRow row = PayRow();
  row.PayID = "Return";
  row.OperCode = "14";
  // If the answer names 150.00 while 200.00 was asked, the row holds -15000.
  row.Amount = -NamedKopecks(FAuthResult).value_or(*kopecks);
  FDbStat->InsertPay(row);
  return reply;
}

nlohmann::json TUSCMicroModuleClass::CancelRrn(const std::string& Rrn, int64_t Kopecks, const char* FailMsg) {
  nlohmann::json reply = {{"rc", kCardRcRefused}, {"msg", FailMsg}};
  const bool ok = DoCommand(CancelCommand(FTerminalID, Rrn, Kopecks));
  if (OutcomeUnknown(ok)) {
    // The cancelled operation stays the last one: a repeat of this cancel
    // is refused by the terminal once it went through.
    TLog::GetInstance().Add("Результат отмены в терминале не известен", lmError);
    if (!FAuthResult.RespCode.empty()) AddCardMembers(reply);
    reply[kCardOutcomeMember] = kCardOutcomeUnknown;
    return reply;
  }
  // A definite failure of the session returns the refusal with its fail message.
  if (!ok) return reply;
  AddCardMembers(reply);
  if (FAuthResult.RespCode != "00") {
    card::SetResult(reply, kCardRcRefused, FAuthResult.Msg);
    return reply;
  }
  card::SetResult(reply, kCardRcOk, "Ok");
  // The kept operation is dropped only when it is the one cancelled, so cancelling an older RRN
  // leaves the emergency target in place.
  if (FLastRRN == Rrn) ClearLast();
  card::TCardPayRow row = PayRow();
  row.PayID = "[]";
  row.OperCode = "1A";
  // The row records the amount asked, as money going back.
  row.Amount = -Kopecks;
  FDbStat->InsertPay(row);
  return reply;
}

nlohmann::json TUSCMicroModuleClass::Cancel(const nlohmann::json& Param) {
  // Cleared before the checks, so a refused request carries no earlier answer.
  PrepareCard();
  const std::string rrn = JsonGetString(Param, "ReferenceNumber");
  auto it = Param.find("Amount");
  const auto kopecks = it == Param.end() ? std::nullopt : RequestKopecks(*it);
  if (!ValidRrn(rrn) || !kopecks) return {{"rc", kCardRcRefused}, {"msg", "Отмена не удалась"}};
  return CancelRrn(rrn, *kopecks, "Отмена не удалась");
}

nlohmann::json TUSCMicroModuleClass::EmergencyCancel(const nlohmann::json&) {
  const char* fail = "Нет активной последней транзакции";
  PrepareCard();
  // Refused when nothing usable is kept: an RRN emptied by ClearLast or CloseShift, or an amount
  // out of range.
  if (!ValidRrn(FLastRRN) || FLastAmount < 1 || FLastAmount > kMaxKopecks)
    return {{"rc", kCardRcRefused}, {"msg", fail}};
  // A copy, so CancelRrn's Rrn does not alias FLastRRN, which ClearLast empties.
  const std::string rrn = FLastRRN;
  return CancelRrn(rrn, FLastAmount, fail);
}

nlohmann::json TUSCMicroModuleClass::CloseShift() {
  WaitTimeout();
  nlohmann::json reply = {{"rc", kCardRcRefused}};
  FClientReceiptText.clear();
  FCashierReceiptText.clear();
  FIsCasherReceipt = false;
  // Cleared so that a close without a "22" answer records zero settled and zero operations.
  FCloseShiftResults.clear();
  const bool ok = DoCommand(ShiftCloseCommand(FTerminalID));
  AddErrorMembers(reply);
  if (!ok) {
    // The session broke after the command went out: the terminal may have
    // closed its shift.
    if (FCommandBroken && FLastError == "00") reply[kCardOutcomeMember] = kCardOutcomeUnknown;
    return reply;
  }
  const card::TCardDateTime now = FClock.Now();
  reply["TerminalDateTime"] = card::FormatTerminalStamp(now);
  reply["client_receipt"] = FClientReceiptText;
  reply["cashier_receipt"] = FCashierReceiptText;
  card::SetResult(reply, kCardRcOk, "Ok");
  reply["terminal_id"] = FTerminalID;
  // After a closed shift, EmergencyCancel finds no RRN in memory.
  FLastRRN.clear();
  // Settled kopecks are net of refunds, and the count covers the financial records only.
  FDbStat->InsertShift(now, "00", FClientReceiptText, FCashierReceiptText, 1, SettledKopecks(FCloseShiftResults),
                       FinanceCount(FCloseShiftResults));
  return reply;
}

nlohmann::json TUSCMicroModuleClass::Report(bool Full) {
  nlohmann::json reply = {{"rc", kCardRcRefused}};
  FClientReceiptText.clear();
  FCashierReceiptText.clear();
  FIsCasherReceipt = false;
  if (!DoCommand(ReportCommand(FTerminalID, Full))) return reply;
  reply["TerminalDateTime"] = card::FormatTerminalStamp(FClock.Now());
  reply["client_receipt"] = FClientReceiptText;
  reply["cashier_receipt"] = FCashierReceiptText;
  card::SetResult(reply, kCardRcOk, "Ok");
  reply["terminal_id"] = FTerminalID;
  return reply;
}

nlohmann::json TUSCMicroModuleClass::GetSmallReport() { return Report(false); }
nlohmann::json TUSCMicroModuleClass::GetFullReport() { return Report(true); }

nlohmann::json TUSCMicroModuleClass::ReceiptCopy(const std::string& RRN) {
  nlohmann::json reply = {{"rc", kCardRcRefused}};
  // An empty RRN takes the last operation's, which ClearLast leaves in place.
  const std::string rrn = RRN.empty() ? FLastRRNForCopy : RRN;
  PrepareCard();
  if (!ValidRrn(rrn)) {
    reply["msg"] = "Нет транзакции для копии чека";
    return reply;
  }
  const bool ok = DoCommand(SlipCopyCommand(FTerminalID, rrn));
  AddErrorMembers(reply);
  if (!ok) return reply;
  reply["TerminalDateTime"] = card::FormatTerminalStamp(FClock.Now());
  AddCardMembers(reply);
  card::SetResult(reply, kCardRcOk, "Ok");
  return reply;
}

}  // namespace tp::microbridge
