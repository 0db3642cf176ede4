/*
 * Drives a card payment terminal through a plug-in shared library loaded at run time. Init reads
 * the terminal type and settings from Settings.ini, loads the library and hands it the settings as
 * JSON together with a callback for terminal messages. Each card operation claims one busy flag
 * through Enter, which TOperation releases, shows a wait window through TWaitFrame during the
 * call, sends a JSON request through Exec and reads back a JSON reply. When a journal is set,
 * payments and refunds are recorded before the request goes out (BeginOp) and closed with their
 * outcome (EndOp), while FLastOutcome, FLastMsg, FLastNotSent and FLastRefunded carry the last
 * result to the caller. Pay tries to undo a charge it cannot keep with an emergency cancel, and
 * tells the cashier when that cancel is refused or its result is unknown.
 */
#include "operations/pay_card_processor.h"

#include <dlfcn.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "card/statistics.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "operations/ui_services.h"
#include "platform/codepage.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace tp {
namespace {

// Owns the single processor that GetInstance creates on first use and DestroyInstance releases.
std::unique_ptr<TPayCardProcessor> CardInstance;
// The binding that receives the connector's messages.
TPayCardProcessor* Current = nullptr;

const char kPayLog[] = "PayCard";
const char kCashierSlipLog[] = "PlasticCashierReceipt";
// Section of Settings.ini that holds the terminal's Type, TerminalID, Port, Baud, MMPath and
// DebugLog keys.
const char kSection[] = "POSCardTerminal";
const char kInitFailed[] = "Не удалось инициализировать модуль работы с POS терминалом для палстиковых карт. ";
const char kTerminalMessage[] = "Сообщение от терминала\r\n";
const char kPayCaption[] = "Ошибка при оплате картой";

// Texts for the wait window, one for each kind of operation, shown while its Exec call runs.
const char kWaitPay[] = "Вставьте карту в терминал и следуйте инструкциям терминала.";
const char kWaitCancel[] = "Cледуйте инструкциям терминала оплаты.";  // the first letter is a Latin C
const char kWaitEmergency[] = "Подождите, идет автоотмена платежа в терминале оплаты";
const char kWaitCheck[] = "Подождите, идет проверка соединения.";
const char kWaitCloseShift[] = "Подождите, идет сверка итогов.";
const char kWaitReport[] = "Подождите, идет печать отчета.";
const char kWaitCopy[] = "Подождите, идет печать копии чека.";

// Without registered UI services this returns null, so every caller checks the result before using
// it.
IWaitForm* WaitForm() {
  IUIServices* ui = UIServices();
  return ui ? ui->WaitForm() : nullptr;
}

void CardPump() {
  if (IUIServices* ui = UIServices()) ui->Pump();
}

void HideWait() {
  if (IWaitForm* w = WaitForm()) w->Hide();
}

// Without UI services the message goes to the error log with its caption in brackets, so it is not
// lost.
void CardBox(const std::string& Text, const std::string& Caption, int Kind) {
  if (IUIServices* ui = UIServices())
    ui->Notify(Text, Caption, Kind);
  else
    TLog::GetInstance().Add("[" + Caption + "] " + Text, lmError);
}

// The wait window for the length of one operation.
class TWaitFrame {
 public:
  // The UI is pumped once so the window can be drawn before the terminal call that follows holds
  // the thread.
  explicit TWaitFrame(const std::string& Text) {
    if (IWaitForm* w = WaitForm()) {
      w->SetShowCancelButton(false);
      w->SetText(Text, true);
      w->Show();
    }
    CardPump();
  }
  // Exceptions are swallowed because this destructor also runs while Pay's try block unwinds, and
  // a throw at that point would terminate the program.
  ~TWaitFrame() {
    try {
      HideWait();
    } catch (...) {
    }
  }
  TWaitFrame(const TWaitFrame&) = delete;
  TWaitFrame& operator=(const TWaitFrame&) = delete;
};

// Only an integer rc equal to 0 counts; a missing rc, a string rc or a floating-point rc is not
// success.
bool RcOk(const nlohmann::json& Reply) {
  auto it = Reply.find("rc");
  return it != Reply.end() && it->is_number_integer() && it->get<int64_t>() == 0;
}

// An unsigned integer cannot be negative, so it answers false before get<int64_t>, which would
// turn a value above the int64 range into a negative number.
bool RcNegative(const nlohmann::json& Reply) {
  auto it = Reply.find("rc");
  if (it == Reply.end() || !it->is_number_integer()) return false;
  return it->is_number_unsigned() ? false : it->get<int64_t>() < 0;
}

// What a reply that was not "done" says of it: the text for the cashier,
// else the connector's or the module's message; never the bare "Error".
std::string ReplyReason(const nlohmann::json& Reply) {
  // Keys are tried in this order and the first trimmed, non-empty text that is not a generic word
  // wins; for example {"display_msg":"Ok","msg":"Card declined"} gives "Card declined". When no
  // key qualifies, the result is an empty string.
  for (const char* k : {"display_msg", "msg", "LastErrorMsg", "LastErrorDesc"}) {
    const auto it = Reply.find(k);
    if (it == Reply.end() || !it->is_string()) continue;
    const std::string text = TrimText(it->get<std::string>());
    if (!text.empty() && text != "Ok" && text != "Error" && text != "Pay error") return text;
  }
  return std::string();
}

// The lines of a text as a string list reads them: CR LF, LF or CR end a
// line; a break at the end adds no empty line.
std::vector<std::string> Lines(const std::string& Text) {
  // For example "a\r\nb\n\nc" gives "a", "b", "" and "c": the '\n' that follows a '\r' is skipped,
  // and the two '\n' in a row make one empty line. For "a\n", the break at the end adds nothing.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != '\r' && Text[i] != '\n') continue;
    lines.push_back(Text.substr(start, i - start));
    if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < Text.size()) lines.push_back(Text.substr(start));
  return lines;
}

// Spaces up to Width characters.
std::string Pad(const std::string& Line, int32_t Width) {
  // Characters are counted by skipping UTF-8 continuation bytes (10xxxxxx), so Cyrillic text, at
  // two bytes per letter, reaches the same column as Latin text. "Итог" is 8 bytes but 4
  // characters, so at width 36 it gets 32 spaces. A line as wide as Width or wider comes back
  // unchanged.
  int32_t chars = 0;
  for (unsigned char c : Line)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars < Width ? Line + std::string(static_cast<size_t>(Width - chars), ' ') : Line;
}

}  // namespace

// Converts the member to kopecks by multiplying by 100 and rounding to the nearest integer, so
// 150.5 becomes 15050. A non-object reply, a missing key or a non-numeric value gives nullopt.
std::optional<std::int64_t> CardReplyKopecks(const nlohmann::json& Reply, const char* Key) {
  if (!Reply.is_object()) return std::nullopt;
  auto it = Reply.find(Key);
  if (it == Reply.end() || !it->is_number()) return std::nullopt;
  const double kopecks = std::nearbyint(it->get<double>() * 100.0);
  // The negated test also rejects NaN, because every comparison with NaN is false. Zero and
  // negative amounts give nullopt, and the upper bound keeps the cast within int64.
  if (!(kopecks >= 1 && kopecks < 9e15)) return std::nullopt;
  return static_cast<std::int64_t>(kopecks);
}

// Done needs rc 0. A reply with no integer rc is Unknown: this covers the empty object Exec
// substitutes when the plug-in was silent or unparseable. A non-zero rc is Refused unless the
// outcome member marks it unknown.
TCardOutcome CardReplyOutcome(const nlohmann::json& Reply) {
  if (RcOk(Reply)) return TCardOutcome::Done;
  auto rc = Reply.find("rc");
  if (rc == Reply.end() || !rc->is_number_integer()) return TCardOutcome::Unknown;
  if (JsonGetString(Reply, kCardOutcomeMember) == kCardOutcomeUnknown) return TCardOutcome::Unknown;
  return TCardOutcome::Refused;
}

// Marks an operation running for its lifetime.
class TPayCardProcessor::TOperation {
 public:
  // Enter sets FBusy, and this guard clears it on every way out of the operation, exceptions
  // included.
  explicit TOperation(TPayCardProcessor& Owner) : FOwner(Owner) {}
  ~TOperation() { FOwner.FBusy = false; }
  TOperation(const TOperation&) = delete;
  TOperation& operator=(const TOperation&) = delete;

 private:
  TPayCardProcessor& FOwner;
};

TPayCardProcessor& TPayCardProcessor::GetInstance() {
  if (!CardInstance) CardInstance = std::make_unique<TPayCardProcessor>();
  return *CardInstance;
}

// Release is refused while an operation holds the busy flag, and the instance stays in place for
// that operation.
void TPayCardProcessor::DestroyInstance() {
  if (CardInstance && CardInstance->FBusy) {
    CardInstance->FLog.Add("[TPayCardProcessor.DestroyInstance] Идет операция с картой, освобождение отклонено",
                           lmError);
    return;
  }
  CardInstance.reset();
}

// Only the first processor built becomes Current, the target of PosMessageCallback; later
// instances do not take it over.
TPayCardProcessor::TPayCardProcessor() : FLog(TLog::GetInstance()) {
  if (!Current) Current = this;
}

// The destructor unloads the plug-in only when one is loaded, and clears Current only when it
// points here.
TPayCardProcessor::~TPayCardProcessor() {
  try {
    if (FLib) Deinit();
  } catch (...) {
  }
  if (Current == this) Current = nullptr;
}

// The flag is not reentrant: any operation started while another holds it is logged and refused,
// and its caller gets false.
bool TPayCardProcessor::Enter(const char* Method) {
  if (FBusy) {
    FLog.Add("[TPayCardProcessor." + std::string(Method) + "] Идет другая операция с картой, операция отклонена",
             lmError);
    return false;
  }
  FBusy = true;
  return true;
}

// A delay function set in FSleep replaces the real sleep; without one the calling thread sleeps.
void TPayCardProcessor::Sleep(std::chrono::milliseconds Delay) {
  if (FSleep)
    FSleep(Delay);
  else
    std::this_thread::sleep_for(Delay);
}

// Returns null when the terminal Type is neither 0 nor 1, when CheckDB fails, or on any exception.
// Type 0 is stored as POS type 1 and type 1 as POS type 2. Kept is false unless the database file
// existed beforehand.
std::unique_ptr<card::TDBStatistic> OpenCardStatistic(const std::string& DBFolder, bool* Kept) {
  TLog& log = TLog::GetInstance();
  if (Kept) *Kept = false;
  try {
    const std::string ini = GlobalVars().ConfigPath + "Settings.ini";
    const int32_t type = ReadIniInteger(ini, kSection, "Type", -1);
    if (type != 0 && type != 1) {
      log.Add("[OpenCardStatistic] Тип терминала не задан, статистика операций по картам не ведется", lmWarning);
      return nullptr;
    }
    const std::string file = platform::IncludeTrailingSlash(DBFolder) + "plastic_cards.db";
    std::error_code ec;
    // This is checked before TDBStatistic is built on the file, so it reflects the state before
    // opening; an error from exists counts as absent.
    if (Kept) *Kept = std::filesystem::exists(file, ec);
    auto stat = std::make_unique<card::TDBStatistic>(file);
    stat->SetPosType(type == 0 ? 1 : 2);
    stat->SetPosID(ReadIniString(ini, kSection, "TerminalID", ""));
    if (!stat->CheckDB()) return nullptr;
    return stat;
  } catch (const std::exception& e) {
    log.Add("[OpenCardStatistic] [" + std::string(e.what()) + "]", lmError);
    return nullptr;
  }
}

// Refused while an operation runs. A library already loaded is unloaded first, so Init also
// reloads. Type 0 or 1 selects the plug-in file under PlasticPlg, and any other value fails before
// anything is loaded.
bool TPayCardProcessor::Init() {
  if (FBusy) {
    FLog.Add("[TPayCardProcessor.Init] Идет другая операция с картой, операция отклонена", lmError);
    return false;
  }
  if (FLib) Deinit();
  const std::string ini = GlobalVars().ConfigPath + "Settings.ini";
  FConfID = ReadIniInteger(ini, kSection, "Type", -1);
  const char* file = FConfID == 0 ? "Dualbridge.so" : FConfID == 1 ? "Microbridge.so" : nullptr;
  if (!file) {
    FLog.Add(std::string(kInitFailed) + "Не верные настройки.", lmError);
    return false;
  }
  const std::string path = GlobalVars().AppPath + "PlasticPlg/" + file;
  if (!platform::FileExists(path)) {
    FLog.Add(std::string(kInitFailed) + "Отсутствует плагин.", lmError);
    return false;
  }
  FLib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FLib) {
    FLog.Add(std::string(kInitFailed) + "Не удалось загрузить плагин.", lmError);
    return false;
  }
  FPlgInitEx = reinterpret_cast<TCardInitEx>(::dlsym(FLib, "InitEx"));
  FPlgExec = reinterpret_cast<TCardExec>(::dlsym(FLib, "Exec"));
  FPlgDeinit = reinterpret_cast<TCardDeinit>(::dlsym(FLib, "Deinit"));
  // All three entry points are required; without any one of them Init reports failure.
  if (!FPlgInitEx || !FPlgExec || !FPlgDeinit) {
    FLog.Add(std::string(kInitFailed) + "Отсутствуют необходимые функции.", lmError);
    return false;
  }

  // Port and Baud are sent only when Port exists in the section, with Baud defaulting to 115200.
  // MMPath is sent only when present, and DebugLog defaults to true. The JSON goes to the plug-in
  // as UTF-16, with its length given in code units.
  nlohmann::json settings = {{"SettFile", ini}};
  const platform::IniFile file_ini(ini);
  if (file_ini.ValueExists(kSection, "Port")) {
    settings["Port"] = file_ini.ReadString(kSection, "Port", "");
    settings["Baud"] = ReadIniInteger(ini, kSection, "Baud", 115200);
  }
  if (file_ini.ValueExists(kSection, "MMPath")) settings["MMPath"] = file_ini.ReadString(kSection, "MMPath", "");
  settings["TerminalID"] = file_ini.ReadString(kSection, "TerminalID", "");
  settings["DebugLog"] = ReadIniBool(ini, kSection, "DebugLog", true);
  const std::u16string text = platform::Utf8ToUtf16(JsonWrite(settings, JsonOrder::Hash, true));
  IUIServices* ui = UIServices();
  const uint32_t started = FPlgInitEx(ui ? ui->AppWindowHandle() : 0, text.c_str(),
                                      static_cast<int32_t>(text.size()), &PosMessageCallback);
  // Only the low byte of InitEx's result decides: 0x01 is success, while 0x100 counts as failure.
  return (started & 0xFFu) != 0;
}

// Refused while an operation runs. The plug-in's own Deinit runs before dlclose, while its code is
// still mapped. The cleared pointers make a later Exec log "not assigned" instead of calling into
// freed code.
void TPayCardProcessor::Deinit() {
  if (FBusy) {
    FLog.Add("[TPayCardProcessor.Deinit] Идет операция с картой, выгрузка отклонена", lmError);
    return;
  }
  if (FPlgDeinit) FPlgDeinit();
  if (FLib) ::dlclose(FLib);
  FLib = nullptr;
  FPlgInitEx = nullptr;
  FPlgExec = nullptr;
  FPlgDeinit = nullptr;
}

// The request goes to the plug-in as UTF-16 along with a reply buffer of kReplyBufferSize units,
// passed by address. FExecCalled records whether the plug-in was reached at all, which is what
// ExecOutcome relies on. A silent, unparseable or non-object reply leaves Reply as an empty
// object, which CardReplyOutcome reads as Unknown.
void TPayCardProcessor::Exec(const nlohmann::json& Request, nlohmann::json& Reply) {
  FLog.Add("[TPayCardProcessor.Exec] [BEGIN]", lmDebug, kPayLog);
  // Logs END and a blank separator on every exit from Exec, exceptions included.
  struct TEnd {
    TLog& Log;
    ~TEnd() {
      Log.Add("[TPayCardProcessor.Exec] [END]", lmDebug, kPayLog);
      Log.Add("", lmClear, kPayLog);
    }
  } end{FLog};

  const std::string request = JsonWrite(Request, JsonOrder::Hash, true);
  std::string text = "{}";
  FExecCalled = FPlgExec != nullptr;
  if (FPlgExec) {
    std::u16string buffer(static_cast<size_t>(kReplyBufferSize) + 1, u'\0');
    buffer[0] = u'{';
    buffer[1] = u'}';
    char16_t* reply_buffer = buffer.data();
    const std::u16string request16 = platform::Utf8ToUtf16(request);
    int32_t n = FPlgExec(request16.c_str(), static_cast<int32_t>(request16.size()), &reply_buffer, kReplyBufferSize);
    FLog.Add("[TPayCardProcessor.Exec] [==>] [" + request + "]", lmDebug, kPayLog);
    // The last unit is forced to zero so find always stops inside the buffer. The reply is cut at
    // the returned count or the first zero, whichever comes first: n = 500 with a zero at 120
    // converts 120 units. A count of zero or less keeps "{}".
    buffer[static_cast<size_t>(kReplyBufferSize)] = u'\0';
    const size_t zero = buffer.find(u'\0');
    if (n > 0) text = platform::Utf16ToUtf8(buffer.data(), std::min<size_t>(static_cast<size_t>(n), zero));
    FLog.Add("[TPayCardProcessor.Exec] [<==] [" + TrimText(platform::Utf16ToUtf8(buffer.data(), zero)) + "]",
             lmDebug, kPayLog);
  } else {
    const std::string line = "[TPayCardProcessor.Exec] FPlgExec not assigned [==>] [" + request + "]";
    FLog.Add(line, lmError);
    FLog.Add(line, lmError, kPayLog);
  }
  bool ok = false;
  Reply = JsonParse(text, &ok);
  if (!ok || !Reply.is_object()) Reply = nlohmann::json::object();
}

nlohmann::json TPayCardProcessor::Run(const std::string& WaitText, const nlohmann::json& Request) {
  TWaitFrame frame(WaitText);
  nlohmann::json reply;
  Exec(Request, reply);
  return reply;
}

// Two empty lines follow each slip to separate it from the next one in the slip log.
void TPayCardProcessor::LogCashierSlip(const std::string& Text) {
  FLog.Add(Text, lmClear, kCashierSlipLog);
  FLog.Add("", lmClear, kCashierSlipLog);
  FLog.Add("", lmClear, kCashierSlipLog);
}

// Print results are ignored here, unlike in Pay. With LogCashier set, the cashier slip is logged
// even when it is empty.
void TPayCardProcessor::HandleSlips(const nlohmann::json& Reply, bool Print, bool LogCashier) {
  const std::string client = JsonGetString(Reply, "client_receipt");
  const std::string cashier = JsonGetString(Reply, "cashier_receipt");
  if (Print) {
    if (!client.empty()) PrintSlip(client, false);
    if (!cashier.empty()) PrintSlip(cashier, false);
  }
  if (LogCashier) LogCashierSlip(cashier);
}

// The amount is sent as a floating-point number of roubles taken from Money.
nlohmann::json TPayCardProcessor::MakeRequest(const char* Method, Money Amount, const std::string& AuthorizationCode,
                                          const std::string& ReferenceNumber) const {
  return {{"method", Method},
          {"Amount", Amount.ToDouble()},
          {"AuthorizationCode", AuthorizationCode},
          {"ReferenceNumber", ReferenceNumber}};
}

// Any rc other than 0 returns an empty string, with nothing printed or logged.
std::string TPayCardProcessor::SlipOperation(const std::string& WaitText, const nlohmann::json& Request, bool Print) {
  TWaitFrame frame(WaitText);
  nlohmann::json reply;
  Exec(Request, reply);
  if (!RcOk(reply)) return std::string();
  HandleSlips(reply, Print, true);
  return JsonGetString(reply, "client_receipt");
}

// Without a journal, the operation proceeds with id 0. With a journal, an id of zero or less means
// the operation was not recorded and must not be sent; FLastNotSent then lets the caller tell "not
// sent" apart from "refused".
bool TPayCardProcessor::BeginOp(const char* Method, Money Amount, std::int64_t Prepared, std::int64_t* Op) {
  *Op = 0;
  FLastNotSent = false;
  if (!FJournal) return true;
  *Op = FJournal->Begin(Prepared, Method, Amount);
  if (*Op > 0) return true;
  FLastNotSent = true;
  FLog.Add(std::string("[TPayCardProcessor.") + Method + "] Операция не записана в журнал, не отправлена в терминал",
           lmError);
  return false;
}

// When Exec never reached the plug-in, nothing was sent, so the empty reply means Refused rather
// than Unknown.
TCardOutcome TPayCardProcessor::ExecOutcome(const nlohmann::json& Reply) const {
  return FExecCalled ? CardReplyOutcome(Reply) : TCardOutcome::Refused;
}

// The journal entry is closed only for a positive id. An Unknown outcome is logged with at most
// 2000 characters of the reply.
void TPayCardProcessor::EndOp(std::int64_t Op, TCardOutcome Outcome, const nlohmann::json& Reply) {
  FLastOutcome = Outcome;
  FLastNotSent = false;  // sent (an operation refused meanwhile as busy said otherwise)
  if (Outcome == TCardOutcome::Unknown)
    FLog.Add("[TPayCardProcessor] Результат операции в терминале не известен [" +
                 JsonWrite(Reply, JsonOrder::Name, false).substr(0, 2000) + "]",
             lmError);
  if (!FJournal || Op <= 0) return;
  // What identifies the operation; never the slips.
  nlohmann::json kept = nlohmann::json::object();
  for (const char* k : {"rc", "Amount", "reference_number", "auth_code", "pan", "terminal_id", "display_msg",
                        "response_code_host", kCardOutcomeMember})
    if (Reply.contains(k)) kept[k] = Reply[k];
  FJournal->End(Op, Outcome, kept);
}

// Shared by Cancel and Return; Prepared goes to the journal only. FLastRefunded stays zero unless
// the terminal approves.
std::string TPayCardProcessor::RefundOperation(const char* Method, Money Amount, const std::string& AuthorizationCode,
                                               const std::string& ReferenceNumber, std::int64_t Prepared) {
  std::int64_t id = 0;
  FLastOutcome = TCardOutcome::Refused;
  FLastRefunded = Money();
  if (!BeginOp(Method, Amount, Prepared, &id)) return std::string();
  TWaitFrame frame(kWaitCancel);
  nlohmann::json reply;
  Exec(MakeRequest(Method, Amount, AuthorizationCode, ReferenceNumber), reply);
  // An amount of 0 or less is no amount told: neither the journal nor the
  // caller takes it for a refund of nothing.
  const std::optional<int64_t> told = CardReplyKopecks(reply);
  // An Amount that is not a positive number, such as 0 or "abc", is removed before EndOp so the
  // journal never stores it as the refunded sum.
  if (!told && reply.contains("Amount")) {
    FLog.Add(std::string("[TPayCardProcessor.") + Method + "] Ответ терминала не называет сумму операции [" +
                 JsonGetString(reply, "Amount") + "]",
             lmWarning);
    reply.erase("Amount");
  }
  EndOp(id, ExecOutcome(reply), reply);
  // Both Refused and Unknown stop here, with the reply's own reason left for the caller.
  if (FLastOutcome != TCardOutcome::Done) {
    FLastMsg = ReplyReason(reply);
    return std::string();
  }
  // The terminal may give back another amount than asked; a reply that
  // names none leaves the amount asked.
  FLastRefunded = told ? Money::FromKopecks(*told) : Amount;
  // A mismatch is only logged: the refund still counts as done, for the terminal's amount. Asking
  // 100.00 when the reply says 60.00 leaves FLastRefunded at 60.00.
  if (FLastRefunded != Amount)
    FLog.Add(std::string("[TPayCardProcessor.") + Method + "] Сумма операции в терминале [" +
                 FLastRefunded.ToString(2) + "] не совпадает с запрошенной суммой [" + Amount.ToString(2) + "]",
             lmError);
  HandleSlips(reply, true, true);
  return JsonGetString(reply, "client_receipt");
}

// The last-result fields are reset before Enter, so a busy refusal never shows the previous
// operation's outcome. A cancel passes 0 as Prepared.
std::string TPayCardProcessor::Cancel(Money Amount, const std::string& AuthorizationCode,
                                      const std::string& ReferenceNumber) {
  FLastOutcome = TCardOutcome::Refused;
  FLastNotSent = false;
  FLastRefunded = Money();
  FLastMsg.clear();
  if (!Enter("Cancel")) {
    FLastNotSent = true;
    FLastMsg = "Идет другая операция с картой";
    return std::string();
  }
  TOperation op(*this);
  return RefundOperation("cancel", Amount, AuthorizationCode, ReferenceNumber, 0);
}

std::string TPayCardProcessor::Return(Money Amount, const std::string& AuthorizationCode,
                                      const std::string& ReferenceNumber, std::int64_t Prepared) {
  FLastOutcome = TCardOutcome::Refused;
  FLastNotSent = false;
  FLastRefunded = Money();
  FLastMsg.clear();
  if (!Enter("Return")) {
    FLastNotSent = true;
    FLastMsg = "Идет другая операция с картой";
    return std::string();
  }
  TOperation op(*this);
  return RefundOperation("return", Amount, AuthorizationCode, ReferenceNumber, Prepared);
}

// Refused silently, with an empty string, while another operation runs.
std::string TPayCardProcessor::GetSmallReport(bool Print) {
  if (!Enter("GetSmallReport")) return std::string();
  TOperation op(*this);
  return SlipOperation(kWaitReport, {{"method", "smallreport"}}, Print);
}

std::string TPayCardProcessor::GetFullReport(bool Print) {
  if (!Enter("GetFullReport")) return std::string();
  TOperation op(*this);
  return SlipOperation(kWaitReport, {{"method", "fullreport"}}, Print);
}

// On failure, the text JsonGetString finds for "response.TextResponse" goes to the cashier slip
// log, and an empty string is returned.
std::string TPayCardProcessor::CheckConnect() {
  if (!Enter("CheckConnect")) return std::string();
  TOperation op(*this);
  const nlohmann::json reply = Run(kWaitCheck, {{"method", "check_connect"}});
  if (RcOk(reply)) {
    HandleSlips(reply, true, true);
    return JsonGetString(reply, "client_receipt");
  }
  const std::string response = JsonGetString(reply, "response.TextResponse");
  if (!response.empty()) LogCashierSlip(response);
  return std::string();
}

bool TPayCardProcessor::CloseShift() {
  FLastOutcome = TCardOutcome::Refused;
  FLastMsg.clear();
  if (!Enter("CloseShift")) {
    FLastMsg = "Идет другая операция с картой";
    return false;
  }
  TOperation op(*this);
  const nlohmann::json reply = Run(kWaitCloseShift, {{"method", "closeshift"}});
  // A settlement whose answer was lost may have closed the terminal's shift.
  FLastOutcome = ExecOutcome(reply);
  // Refused and Unknown both return false; the log line says which of the two it was.
  if (FLastOutcome != TCardOutcome::Done) {
    FLastMsg = ReplyReason(reply);
    FLog.Add(std::string("[TPayCardProcessor.CloseShift] ") +
                 (FLastOutcome == TCardOutcome::Unknown ? "Результат сверки итогов в терминале не известен"
                                                        : "Сверка итогов не выполнена") +
                 " [" + JsonWrite(reply, JsonOrder::Name, false).substr(0, 2000) + "]",
             lmError);
    return false;
  }
  HandleSlips(reply, true, true);
  return true;
}

bool TPayCardProcessor::DoEmergencyCancel(Money Amount) {
  std::int64_t id = 0;
  FLastOutcome = TCardOutcome::Refused;
  FCancelOtherwise.reset();
  // When the journal does not record the cancel, it is not sent, and FLastOutcome stays Refused.
  if (!BeginOp("emergencycancel", Amount, 0, &id)) return false;
  const nlohmann::json reply = Run(kWaitEmergency, {{"method", "emergencycancel"}});
  TCardOutcome outcome = ExecOutcome(reply);
  // A cancel approved for another amount than the charge took undid
  // something else, or part of it: not known to be the charge's undo.
  const std::optional<int64_t> told = CardReplyKopecks(reply);
  if (outcome == TCardOutcome::Done && Amount > Money() && told && Money::FromKopecks(*told) != Amount) {
    FCancelOtherwise = Money::FromKopecks(*told);
    FLog.Add("[TPayCardProcessor.EmergencyCancel] Сумма отмены в терминале [" + FCancelOtherwise->ToString(2) +
                 "] не совпадает с суммой операции [" + Amount.ToString(2) + "]",
             lmError);
    outcome = TCardOutcome::Unknown;
  }
  EndOp(id, outcome, reply);
  // FLastOutcome was just set by EndOp from the possibly downgraded outcome.
  if (FLastOutcome != TCardOutcome::Done) return false;
  HandleSlips(reply, true, false);
  return true;
}

bool TPayCardProcessor::EmergencyCancel() {
  if (!Enter("EmergencyCancel")) return false;
  TOperation op(*this);
  return DoEmergencyCancel(Money());
}

// On rc 0 the slips are handled. A negative rc returns display_msg, printed when Print is set; a
// positive or missing rc returns an empty string.
std::string TPayCardProcessor::ReceiptCopy(bool Print, bool LastReceipt) {
  if (!Enter("ReceiptCopy")) return std::string();
  TOperation op(*this);
  const nlohmann::json reply = Run(kWaitCopy, {{"method", "receiptcopy"}, {"last_receipt", LastReceipt}});
  if (RcOk(reply)) {
    HandleSlips(reply, Print, true);
    return JsonGetString(reply, "client_receipt");
  }
  if (!RcNegative(reply)) return std::string();
  const std::string msg = JsonGetString(reply, "display_msg");
  if (Print) PrintSlip(msg, false);
  return msg;
}

// Returns true only when the reply has rc 0, its amount equals Amount to the kopeck, and the slips
// that exist have printed. FLastMsg carries the terminal's text, or the reason for failure.
bool TPayCardProcessor::Pay(Money Amount, const nlohmann::json& IDs, nlohmann::json& CardInfo, std::int64_t Prepared) {
  // A card data object left from an earlier payment never answers for this one.
  CardInfo = nullptr;
  FCancelRefused = false;
  FLastOutcome = TCardOutcome::Refused;
  if (!Enter("Pay")) return false;
  TOperation op(*this);
  std::int64_t op_id = 0;
  // BeginOp has set FLastNotSent, so the caller knows the terminal was never asked.
  if (!BeginOp("pay", Amount, Prepared, &op_id)) {
    FLastMsg = "Операция по карте не записана в журнал, оплата не выполнена";
    return false;
  }
  bool result = false;
  // The money left the card: a failure from here on cancels it or says so.
  // WayOut is what the cashier does with the payments when the cancel was
  // refused (empty: carry them out or delete them).
  auto undo = [this](Money Charged, const std::string& Why, const std::string& WayOut) {
    const std::string held = WayOut.empty() ? "До ответа платежи этой оплаты не проводятся."
                                            : "Платежи этой оплаты не проводятся: если отмена не выполнена, "
                                              "верните списанную сумму на карту и удалите их.";
    if (DoEmergencyCancel(Charged)) return;
    FCancelRefused = true;
    if (FLastOutcome == TCardOutcome::Unknown) {
      // The terminal did not tell: the money may be back on the card or not.
      FLastMsg = "Результат отмены операции не известен: " + Why +
                 (FCancelOtherwise ? "\r\nТерминал отменил операцию на сумму " + FCancelOtherwise->ToString(2) +
                                         " вместо " + Charged.ToString(2)
                                   : "\r\nНет окончательного ответа терминала на отмену операции на сумму " +
                                         Charged.ToString(2)) +
                 "\r\nПроверьте в журнале терминала, отменена ли операция, и ответьте в окне \"Незавершённые "
                 "платежи\"";
      FLog.Add("[TPayCardProcessor.Pay] " + FLastMsg, lmError);
      ShowTerminalMessage(Why + "\r\nРезультат отмены операции не известен.");
      CardBox(FLastMsg + "\r\n\r\n" + held, kPayCaption, kMbIconError);
      return;
    }
    FLastMsg = "Операция не отменена: " + Why + "\r\nДеньги с карты списаны" +
               (WayOut.empty() ? ", обратитесь в службу поддержки" : "\r\n" + WayOut);
    FLog.Add("[TPayCardProcessor.Pay] " + FLastMsg, lmError);
    ShowTerminalMessage(Why + "\r\nОперация не отменена.");
    CardBox(FLastMsg + (WayOut.empty() ? "\r\n\r\nПроведите или удалите платежи этой оплаты." : ""), kPayCaption,
            kMbIconError);
  };
  try {
    TWaitFrame frame(kWaitPay);
    nlohmann::json reply;
    Exec({{"method", "pay"}, {"Amount", Amount.ToDouble()}, {"pay_id", IDs}}, reply);
    const TCardOutcome outcome = ExecOutcome(reply);
    EndOp(op_id, outcome, reply);

    // The slips print before the answer is looked at: a declined payment has them too.
    const std::string client = JsonGetString(reply, "client_receipt");
    const std::string cashier = JsonGetString(reply, "cashier_receipt");
    // A missing client slip counts as printed. The cashier slip is printed and logged only after
    // the client slip printed, so one printer failure stops the rest.
    bool printed = client.empty() || PrintSlip(client, true);
    if (printed) {
      if (!cashier.empty()) printed = PrintSlip(cashier, true);
      LogCashierSlip(cashier);
    }

    const bool charged = RcOk(reply);
    const std::optional<int64_t> replied = CardReplyKopecks(reply);
    // Asking 100.00 and getting 100.00 back compares 10000 with 10000 kopecks. A reply of 99.99,
    // or one with no amount, goes to the mismatch branch.
    const bool amount_ok = replied && Money::FromKopecks(*replied) == Amount;
    FLastMsg = JsonGetString(reply, "display_msg");
    // rc is not 0 here, so neither branch below runs: the payment is not booked and no cancel is
    // sent.
    if (outcome == TCardOutcome::Unknown) {
      // Neither charged nor refused: held until the terminal's record is
      // checked; an emergency cancel here could reverse another operation.
      FLastMsg = "Нет окончательного ответа терминала, результат оплаты не известен" +
                 (FLastMsg.empty() ? std::string() : "\r\n" + FLastMsg) +
                 "\r\nПроверьте операцию в терминале";
    }

    if (charged && amount_ok) {
      CardInfo = {{"card_type", JsonGetString(reply, "card_type")},
                  {"pan", JsonGetString(reply, "pan")},
                  {"ref_num", JsonGetString(reply, "reference_number")},
                  {"resp_text", JsonGetString(reply, "text_response")},
                  {"resp_code", JsonGetString(reply, "response_code_host")},
                  {"amount", Amount.ToDouble()},
                  {"pos_id", JsonGetString(reply, "terminal_id")},
                  {"auth_code", JsonGetString(reply, "auth_code")},
                  {"card_owner", JsonGetString(reply, "card_owner")}};
      result = true;
      // When printing failed, the charge is cancelled and Pay returns false. The success notice
      // appears only when the cancel went through, because undo reports its own failure.
      if (!printed) {
        result = false;
        undo(Amount, "Не удалось распечатать чек POS терминала", std::string());
        if (!FCancelRefused) {
          ShowTerminalMessage("Не удалось распечатать чек POS терминала\r\nОперация отменена.");
          CardBox(
              "Не удалось распечатать чек POS терминала\r\nОперация отменена!\r\n\r\nУстраните проблему и "
              "повторите оплату.",
              kPayCaption, kMbIconError);
        }
      }
    } else if (charged) {
      // The terminal charged another amount than asked: undo it.
      // An approval that names no amount is not taken for the amount asked.
      const std::string told = reply.contains("Amount") ? JsonGetString(reply, "Amount") : "не указана";
      const std::string differs =
          "Сумма операции в терминале [" + told + "] не совпадает с суммой оплаты [" + Amount.ToString(2) + "]";
      FLog.Add("[TPayCardProcessor.Pay] " + differs, lmError);
      FLastMsg = differs + ". Операция отменена.";
      // The amount told is undone; none told, the charge's. Not undone, it
      // is given back, never booked as the amount asked.
      const std::optional<Money> taken = replied ? std::optional<Money>(Money::FromKopecks(*replied)) : std::nullopt;
      undo(taken.value_or(Amount), ChargeTakenOtherwiseText(taken, Amount, false),
           ChargeTakenWayOut(taken, JsonGetString(reply, "auth_code"), JsonGetString(reply, "reference_number")));
    }
  } catch (const std::exception& e) {
    // By this point CardInfo holds this call's data only, since it was reset at the start. Its
    // response code decides what the cashier is told.
    const std::string msg = e.what();
    FLog.Add("[TPayCardProcessor.Pay] [" + msg + "]", lmError);
    try {
      HideWait();
      result = CardInfo.is_object() && JsonGetString(CardInfo, "resp_code") == "00";
      FLog.Add(std::string("[TPayCardProcessor.Pay] Result: [") + (result ? "True" : "False") + "]", lmError);
      CardBox(result
                  ? "При оплате картой произошла ошибка\r\nВероятно произошло списание денег с карты\r\nПлатежи будут "
                    "проведены\r\n" +
                        msg
                  : "При оплате картой произошла ошибка\r\nВероятно денеги с карты не списались\r\nПлатежи будут "
                    "проведены не будут\r\n" +
                        msg,
              kPayCaption, kMbIconError);
    } catch (...) {
    }
  }
  return result;
}

// Capital selects the capitalised word for the start of a sentence. Without Taken, the text says
// the terminal approved the asked amount without naming the sum it took.
std::string ChargeTakenOtherwiseText(std::optional<Money> Taken, Money Asked, bool Capital) {
  const std::string who = Capital ? "Терминал" : "терминал";
  return Taken ? who + " списал с карты " + Taken->ToString(2) + " вместо " + Asked.ToString(2)
               : who + " одобрил оплату на сумму " + Asked.ToString(2) + ", не назвав списанную сумму";
}

// The authorisation code and reference number are joined with a comma, and left out entirely when
// both are empty. Without Taken, the sum to return is taken from the terminal's journal.
std::string ChargeTakenWayOut(std::optional<Money> Taken, const std::string& AuthCode,
                              const std::string& ReferenceNumber) {
  std::string codes;
  if (!AuthCode.empty()) codes += "код авторизации " + AuthCode;
  if (!ReferenceNumber.empty()) codes += (codes.empty() ? "" : ", ") + std::string("номер ссылки ") + ReferenceNumber;
  return "Платежи этой оплаты не проводятся. Верните " +
         (Taken ? Taken->ToString(2) : std::string("списанную сумму (по журналу терминала)")) +
         " на карту: меню \"Терминал карт оплаты\", \"Отмена платежа из тек. смены\" (после сверки итогов - "
         "\"Отмена платежа из закр. смены\")" +
         (codes.empty() ? std::string() : ", " + codes) + ", затем удалите платежи этой оплаты";
}

// Falls back to 36 characters when no fiscal connector is set.
int32_t TPayCardProcessor::GetSlipWidth() { return FFiscalProccesor ? FFiscalProccesor->GetPaperWidth() : 36; }

// Returns true, with nothing printed, when there is no printer, the text is empty or the fiscal
// register is disabled. A connection opened here is closed by TDisconnect on every exit, while one
// already open stays open. With Slow set, each line waits 30 ms and pumps the UI.
bool TPayCardProcessor::PrintSlip(const std::string& Text, bool Slow) {
  TFiscalPluginConnector* fr = FFiscalProccesor;
  if (!fr || Text.empty() || !fr->FREnabled()) return true;
  bool connected_here = false;
  if (!fr->Connected()) {
    if (!fr->Connect()) return false;
    connected_here = true;
  }
  struct TDisconnect {
    TFiscalPluginConnector* Fr;
    bool Active;
    ~TDisconnect() {
      if (Active) Fr->Disconnect();
    }
  } disconnect{fr, connected_here};

  const int32_t width = GetSlipWidth();
  // A slip with a signature line prints as an empty document.
  const std::string text = Text.find("ПОДПИСЬ") != std::string::npos ? std::string() : Text;
  fr->OpenCheck(false, 0, -1, 0, "");
  bool result = true;
  for (const std::string& line : Lines(text)) {
    // The call comes before "&& result", so every line is still printed after one fails, and the
    // result records that failure.
    result = fr->PrintString(Pad(line, width), false) && result;
    if (Slow) {
      Sleep(std::chrono::milliseconds(30));
      CardPump();
    }
  }
  result = fr->CloseCheck(0) && result;
  return result;
}

// Empty text leaves the wait window unchanged; the pumps let the new text be drawn.
void TPayCardProcessor::ShowTerminalMessage(const std::string& Text) {
  if (Text.empty()) return;
  if (IWaitForm* w = WaitForm()) w->SetText(kTerminalMessage + Text, true);
  for (int i = 0; i < 3; ++i) CardPump();
}

// Has C linkage for the plug-in. The scan stops at Len or at the first zero, whichever comes
// first, and exceptions are swallowed so none escapes into the plug-in's code.
extern "C" void PosMessageCallback(const char16_t* Msg, int32_t Len, int32_t /*Code*/) {
  try {
    if (!Current || !Msg || Len <= 0) return;
    size_t n = 0;
    while (n < static_cast<size_t>(Len) && Msg[n] != 0) ++n;
    Current->ShowTerminalMessage(platform::Utf16ToUtf8(Msg, n));
  } catch (...) {
  }
}

// A comma becomes a period, so either key enters a decimal point. Enter is consumed by setting Key
// to 0, then either clicks the sending button or moves focus to the next control.
TPOSKeyAction POSDialogKeyPress(char16_t& Key, bool SenderIsButton) {
  if (Key == u',') {
    Key = u'.';
    return TPOSKeyAction::None;
  }
  if (Key == u'\r') {
    Key = 0;
    return SenderIsButton ? TPOSKeyAction::ClickSender : TPOSKeyAction::FocusNext;
  }
  return TPOSKeyAction::None;
}

}  // namespace tp
