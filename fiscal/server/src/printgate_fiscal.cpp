/*
 * Implements the fiscal driver interface by turning each call into JSON commands for a fiscal
 * server. OpenReceipt starts either a fiscal receipt in FReceipt or a non-fiscal document in
 * FNonFiscalReceipt, and later calls append to whichever is open through CurrentDocument.
 * CloseCheck stores a fiscal receipt in the receipt processor's queue and sends it. Inside a
 * packet opened by ReceiptBufferOpen, it holds the receipt instead, until ReceiptBufferClose
 * releases all held receipts and waits for the server's answers. Refusals and given-up receipts
 * from the queue reach the cashier through DoError from many entry points.
 */
#include "printgate/printgate_fiscal.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/str_utils.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "printgate/named_event.h"
#include "printgate/receipt_processor.h"
#include "printgate/tcp_client.h"
#include "printgate/terminal_port.h"

namespace tp::printgate {

namespace {

// The library's version stamp, found again in the file by LibraryFileVersion.
extern "C" __attribute__((used)) const char kPrintgateVersionStamp[] = "TILLPOST-FILE-VERSION:" TILLPOST_VERSION;
constexpr char kStampPrefix[] = "TILLPOST-FILE-VERSION:";

// Any value other than a whole number from 0 to 600000 falls back to 60000: "1500" gives 1.5 s,
// "15s" gives 60 s.
std::chrono::milliseconds AnswerWaitFromEnvironment() {
  const char* v = std::getenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS");
  if (v && *v) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms >= 0 && ms <= 600000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(60000);
}

// Minutes wrap at 100 here: 125500 ms gives "02:05.500".
std::string FormatElapsed(std::chrono::milliseconds d) {
  const long long ms = d.count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld.%03lld", (ms / 60000) % 100, (ms / 1000) % 60, ms % 1000);
  return buf;
}

bool HasCommands(const nlohmann::json& doc) {
  return doc.is_object() && doc.contains("commands") && doc["commands"].is_array();
}

}  // namespace

TShowPrintgateSettings TPrintgate::ShowSettingsDialog;

// Reads the whole file into memory; returns an empty string if the file cannot be opened or no
// stamp qualifies.
std::string LibraryFileVersion(const std::string& File) {
  std::ifstream in(File, std::ios::binary);
  if (!in) return std::string();
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first stamp with a value (the bare prefix is in the file too).
  for (std::size_t at = bytes.find(kStampPrefix); at != std::string::npos; at = bytes.find(kStampPrefix, at + 1)) {
    const std::size_t start = at + sizeof(kStampPrefix) - 1;
    const std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) break;
    // A value must be 1 to 32 bytes before its NUL; longer runs are skipped, so a stray prefix
    // inside other data yields no oversized version.
    if (end > start && end - start <= 32) return bytes.substr(start, end - start);
  }
  return std::string();
}

std::unique_ptr<TAbstartctFiscal> TPrintgate::Create(uint32_t AppHandle) {
  return std::make_unique<TPrintgate>(AppHandle);
}

// The TCP client must exist before the receipt processor that takes its raw pointer; if the
// processor constructor throws, the client is released before rethrowing. Missing font files are
// skipped, and only fonts fontconfig accepted are recorded. A failure to write the log name to the
// fiscal ini is ignored.
TPrintgate::TPrintgate(uint32_t AppHandle) : TAbstartctFiscal(AppHandle), FLog(&TLog::GetInstance()) {
  FFileVersion = LibraryFileVersion(GlobalVars().AppPath + "Fiscal/Printgate.so");
  FConnected = false;
  FAnswerWait = AnswerWaitFromEnvironment();
  FLog->SetLogName("Printgate");
  FLog->Add("=====Запуск библиотеки фискального сервера v: [" + FFileVersion + "]=====");
  FReceiveReceiptEvent = TNamedEvent::Open("PrintgateReceiveReceipt");
  // The receipt fonts, private to the process.
  const std::string fonts = platform::IncludeTrailingSlash(platform::ExpandPath(GlobalVars().AppPath + "../Data/Fonts"));
  for (const char* name : kFontFiles) {
    const std::string path = fonts + name;
    if (!platform::FileExists(path)) continue;
    if (FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str())))
      FAddidedFonts.push_back(path);
  }
  FTCPClient = std::make_unique<TTCPClient>();
  try {
    FReceiptProcessor =
        std::make_unique<TReceiptProcessor>(FTCPClient.get(), [] { return std::make_unique<TTerminalPort>(); });
  } catch (...) {
    FTCPClient.reset();
    throw;
  }
  FTables.reset();
  try {
    platform::IniFile(GlobalVars().FiscalIni).WriteString("Fiscal", "LogName", FLog->LogName());
  } catch (...) {
  }
}

TPrintgate::~TPrintgate() {
  // Fontconfig keeps application fonts until its configuration is cleared;
  // the fonts stay usable for the rest of the process.
  FAddidedFonts.clear();
  // Held packet receipts go to the queue before the processor stops, and the processor is
  // terminated and joined before the client it points to is reset; every error is swallowed so the
  // destructor never throws.
  try {
    ReleaseOpenPacket();
    Disconnect();
    if (FReceiptProcessor) {
      FReceiptProcessor->Disconnect();
      FReceiptProcessor->Terminate();
      FReceiptProcessor->WaitFor();
    }
    FReceiptProcessor.reset();
    FTCPClient.reset();
    FLog->Add("=====Остановка библиотеки фискального сервера v: [" + FFileVersion + "]=====");
    FLog->Add("", lmClear);
    FLog->Add("", lmClear);
  } catch (...) {
  }
}

// Falls back to 48 when the value is missing, not wholly numeric or unreadable.
int32_t TPrintgate::GetPaperWidth() {
  try {
    const std::string text = platform::IniFile(GlobalVars().HardwareIni).ReadString("Printgate", "PaperWidth", "");
    if (!text.empty()) {
      std::size_t used = 0;
      const int v = std::stoi(text, &used);
      if (used == text.size()) return v;
    }
  } catch (...) {
  }
  return 48;
}

void TPrintgate::SetLogName(const std::string& Name) { FLog->SetLogName(Name); }

std::string TPrintgate::GetLogName() { return FLog->LogName(); }

// Ready means only that the client and processor objects exist; no network check is made.
bool TPrintgate::Connect(int32_t) {
  ReportRefusals();
  FConnected = IsFiscalReady();
  return FConnected;
}

bool TPrintgate::Disconnect() {
  FConnected = false;
  return true;
}

bool TPrintgate::IsFiscalReady() { return FTCPClient && FReceiptProcessor; }

nlohmann::json TPrintgate::Command(const char* Func, nlohmann::json Params) {
  // A null Params gives a command with no params key at all.
  if (Params.is_null()) return nlohmann::json{{"func", Func}};
  return nlohmann::json{{"func", Func}, {"params", std::move(Params)}};
}

void TPrintgate::Append(nlohmann::json& Document, nlohmann::json Command) {
  if (!HasCommands(Document)) throw std::logic_error("no document is open");
  Document["commands"].push_back(std::move(Command));
}

nlohmann::json& TPrintgate::CurrentDocument() {
  if (FReceiptIsFiscal) {
    if (!FReceipt) throw std::logic_error("no receipt is open");
    return *FReceipt;
  }
  return FNonFiscalReceipt;
}

// max_symbols is set only when the hardware ini file exists. It is 48 unless the Printer section's
// PaperWidth is a whole number; GetPaperWidth reads the Printgate section instead.
nlohmann::json TPrintgate::NewFiscalReceipt() const {
  nlohmann::json doc{{"commands", nlohmann::json::array()}, {"type", "print_receipt"}};
  try {
    const platform::IniFile ini(GlobalVars().HardwareIni);
    if (platform::FileExists(GlobalVars().HardwareIni)) {
      int width = 48;
      const std::string text = ini.ReadString("Printer", "PaperWidth", "");
      if (!text.empty()) {
        try {
          std::size_t used = 0;
          const int v = std::stoi(text, &used);
          if (used == text.size()) width = v;
        } catch (...) {
        }
      }
      doc["max_symbols"] = width;
    }
  } catch (...) {
  }
  return doc;
}

// ReceiptNo and ReceiptTitle are used only when they have the right JSON type, otherwise 0 and
// empty. Each fiscal receipt gets a fresh shared document, so one still held in a packet is never
// touched.
bool TPrintgate::OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, TJsonArg Param) {
  const nlohmann::json p = Param && Param->is_object() ? *Param : nlohmann::json::object();
  int64_t number = 0;
  if (p.contains("ReceiptNo") && p["ReceiptNo"].is_number_integer()) number = p["ReceiptNo"].get<int64_t>();
  std::string title;
  if (p.contains("ReceiptTitle") && p["ReceiptTitle"].is_string()) title = p["ReceiptTitle"].get<std::string>();
  ReportRefusals();
  FReceiptIsFiscal = ReceiptFiscal;
  nlohmann::json open = Command("OpenCheck", {{"fiscal", ReceiptFiscal},
                                              {"receipt_no", number},
                                              {"type", ReceiptType},
                                              {"mean", MeanOfPayment},
                                              {"title", title}});
  if (ReceiptFiscal) {
    FReceipt = std::make_shared<nlohmann::json>(NewFiscalReceipt());
    Append(*FReceipt, std::move(open));
  } else {
    FNonFiscalReceipt = nlohmann::json{{"commands", nlohmann::json::array()}};
    // Copied before the move on the next line, which leaves open empty. CutPaper uses this copy to
    // start the next part.
    FNonFiscalReceipt["open_check"] = open;
    Append(FNonFiscalReceipt, std::move(open));
  }
  return true;
}

bool TPrintgate::RegisterOperation(const std::string& Name, double Price, double Quantity, int32_t Department,
                                   TJsonArg Param) {
  // A department of zero or less is sent as 1; price is rounded to 2 places and quantity to 3.
  Append(CurrentDocument(), Command("RegisterOperation", {{"name", Name},
                                                          {"price", RoundTo2(Price)},
                                                          {"quantity", RoundTo3(Quantity)},
                                                          {"department", Department <= 0 ? 1 : Department},
                                                          {"param", Param ? *Param : nlohmann::json()}}));
  return true;
}

bool TPrintgate::PrintString(const std::string& Str, bool Bold, bool) {
  Append(CurrentDocument(), Command("PrintString", {{"bold", Bold}, {"str", Str}}));
  return true;
}

bool TPrintgate::SendDigitalReceipt(const std::string& EMailOrPhone) {
  if (!FReceipt) throw std::logic_error("no receipt is open");
  Append(*FReceipt, Command("SendDigitalReceipt", {{"email_or_phone", EMailOrPhone}}));
  return true;
}

// For a non-fiscal document, a cut prints the part so far and starts a new part that begins with
// the same OpenCheck command. Each printed part is therefore a whole document.
bool TPrintgate::CutPaper() {
  if (FReceiptIsFiscal) {
    Append(CurrentDocument(), Command("CutPaper", nullptr));
    return true;
  }
  if (!HasCommands(FNonFiscalReceipt)) throw std::logic_error("no document is open");
  if (FReceiptProcessor) FReceiptProcessor->PrintNonFiscal(FNonFiscalReceipt);
  nlohmann::json next{{"commands", nlohmann::json::array()}};
  if (FNonFiscalReceipt.contains("open_check")) {
    next["open_check"] = FNonFiscalReceipt["open_check"];
    next["commands"].push_back(FNonFiscalReceipt["open_check"]);
  }
  FNonFiscalReceipt = std::move(next);
  return true;
}

bool TPrintgate::CloseCheck(double Summ) {
  nlohmann::json close = Command("CloseCheck", {{"amount", RoundTo2(Summ)}});
  // A non-fiscal document is printed locally and then cleared, so any further append throws until
  // the next OpenReceipt.
  if (!FReceiptIsFiscal) {
    Append(FNonFiscalReceipt, std::move(close));
    if (FReceiptProcessor) FReceiptProcessor->PrintNonFiscal(FNonFiscalReceipt);
    FNonFiscalReceipt = nlohmann::json::object();
    return true;
  }
  if (!FReceipt) throw std::logic_error("no receipt is open");
  ReportRefusals();
  Append(*FReceipt, std::move(close));
  if (!FReceiptProcessor) return false;
  // Stored and numbered before the answer: the host books the payment on it.
  const bool packet = FReceiptBuffer && FReceiptBuffer->is_object();
  // Inside an open packet, the receipt is stored as Held and kept with its queue id; otherwise it
  // is stored as in flight and sent right away. A failed store returns false and leaves the
  // receipt open.
  const auto id = FReceiptProcessor->StoreReceipt(*FReceipt, packet ? TReceiptStatus::Held : TReceiptStatus::InFlight);
  if (!id) return false;
  if (packet)
    FBufferReceipts.push_back({FReceipt, *id});
  else
    FReceiptProcessor->SendStored(*id, *FReceipt);
  return true;
}

// Abandons the open document. A receipt already closed is stored (and may
// sit in the open packet): it is let go, never emptied.
bool TPrintgate::CancelCheck() {
  FReceipt.reset();
  FNonFiscalReceipt = nlohmann::json::object();
  return true;
}

namespace {

// "№ 1, 2" and their sum.
std::pair<std::string, std::string> NumbersAndSum(const std::vector<TRefusal>& receipts) {
  std::string numbers;
  double sum = 0;
  for (const TRefusal& r : receipts) {
    numbers += (numbers.empty() ? "" : ", ") + std::to_string(r.Number);
    sum += r.Amount;
  }
  char amount[64];
  std::snprintf(amount, sizeof amount, "%.2f", sum);
  return {numbers, amount};
}

// Where the cashier settles a held receipt (the host's register menu opens
// this plug-in's settings window) and by what: the payment's state at the
// desk under the receipt's number.
constexpr const char* kSettleHeldHint =
    "\r\nВ меню «Фискальный регистратор», пункт «Настройки драйвера ККМ», выберите для каждого чека "
    "«Отправить на сервер», только если платеж с его номером чека ККМ «Проведен» и оплата не принималась "
    "повторно; «Не отправлять», если оплата принята повторно, платеж удален или ожидает в окне "
    "«Незавершённые платежи» (проведите его в списке платежей: «Провести платеж»)";

// Groups receipts by their message, keeping groups in the order each message first appears.
std::vector<std::pair<std::string, std::vector<TRefusal>>> ByReason(std::vector<TRefusal> receipts) {
  std::vector<std::pair<std::string, std::vector<TRefusal>>> by_reason;
  for (TRefusal& r : receipts) {
    auto it = std::find_if(by_reason.begin(), by_reason.end(), [&](const auto& g) { return g.first == r.Msg; });
    if (it == by_reason.end()) it = by_reason.insert(by_reason.end(), {r.Msg, {}});
    it->second.push_back(std::move(r));
  }
  return by_reason;
}

}  // namespace

// Receipts the server refused are told to the cashier through the host's
// message callback, each once, one message per reason: marked told only
// after the callback had it, so none is lost while no callback is set. So
// are the receipts an earlier form of the queue gave up, which stay unsent
// until the cashier settles them in the settings window.
void TPrintgate::ReportRefusals() {
  // Without both a processor and an error callback, nothing is reported and nothing is marked
  // told.
  if (!FReceiptProcessor || !FOnError) return;
  for (const auto& [msg, refusals] : ByReason(FReceiptProcessor->PendingRefusals())) {
    const bool one = refusals.size() == 1;
    const auto [numbers, amount] = NumbersAndSum(refusals);
    DoError(
        std::string("Фискальный сервер отказал в регистрации ") + (one ? "чека № " : "чеков № ") + numbers +
            " на сумму " + amount + " руб." + (msg.empty() ? std::string() : " [" + msg + "]") +
            (one ? "\r\nЧек сохранён и будет отправлен повторно" : "\r\nЧеки сохранены и будут отправлены повторно"),
        -9999);
    for (const TRefusal& r : refusals) FReceiptProcessor->RefusalTold(r.Id);
  }
  for (const auto& [msg, given_up] : ByReason(FReceiptProcessor->PendingGivenUp())) {
    const bool one = given_up.size() == 1;
    const auto [numbers, amount] = NumbersAndSum(given_up);
    DoError(
        std::string("Фискальный сервер отказал в регистрации ") + (one ? "чека № " : "чеков № ") + numbers +
            " на сумму " + amount + " руб." + (msg.empty() ? std::string() : " [" + msg + "]") +
            (one ? "\r\nЧек не фискализирован и не отправляется" : "\r\nЧеки не фискализированы и не отправляются") +
            kSettleHeldHint,
        -9999);
    for (const TRefusal& r : given_up) FReceiptProcessor->RefusalTold(r.Id);
  }
}

// Always returns true; it only warns through DoError about receipts the server has not accepted
// yet, about given-up ones, or about a queue that cannot be read.
bool TPrintgate::ZReport(int32_t) {
  ReportRefusals();
  if (!FReceiptProcessor) return true;
  const auto unsent = FReceiptProcessor->Unsent();
  if (!unsent) {
    DoError("Не удалось прочитать очередь чеков фискального сервера", -9999);
    return true;
  }
  if (unsent->Count > 0) {
    FLog->Add("[TPrintgate.ZReport] Сервер ещё не принял чеков [" + std::to_string(unsent->Count) + "]", lmWarning);
    DoError("Фискальный сервер ещё не принял чеков: " + std::to_string(unsent->Count) +
                (unsent->LastRefusal.empty() ? std::string() : " [" + unsent->LastRefusal + "]") +
                "\r\nЧеки сохранены и будут отправлены повторно автоматически",
            -9999);
  }
  if (!unsent->GivenUp.empty()) {
    const auto [numbers, amount] = NumbersAndSum(unsent->GivenUp);
    FLog->Add("[TPrintgate.ZReport] Не фискализированы и не отправляются чеки № [" + numbers + "]", lmWarning);
    DoError("Не фискализированы и не отправляются на фискальный сервер чеки, отклонённые им ранее: № " + numbers +
                " на сумму " + amount + " руб." + kSettleHeldHint,
            -9999);
  }
  return true;
}

bool TPrintgate::ShowProperties() {
  if (!ShowSettingsDialog) return false;
  return ShowSettingsDialog(FReceiptProcessor.get());
}

TJsonReply TPrintgate::GetFullStatus() {
  return nlohmann::json{{"FWVersion", FFileVersion}, {"ModelName", "Printgate"}};
}

// The cached tables are reused only for the same Types. A failed reply, or one without rc 1,
// clears the cache, while a disconnected client leaves the cache as it was.
TJsonReply TPrintgate::GetTables(int32_t Types) {
  if (FTables && FTables->is_object() && FTables->contains("types") && (*FTables)["types"] == Types) return FTables;
  if (FTCPClient && FTCPClient->GetConnected()) {
    const auto reply = FTCPClient->SendRequest(nlohmann::json{{"tables_type", Types}, {"type", "get_tables"}}, 60000);
    if (reply && reply->is_object() && reply->contains("rc") && (*reply)["rc"].is_number_integer() &&
        (*reply)["rc"].get<int64_t>() == 1) {
      FTables = *reply;
      (*FTables)["types"] = Types;
    } else {
      FTables.reset();
    }
  }
  return FTables;
}

// Held receipts of a packet that is dropped unclosed still go to the server.
void TPrintgate::ReleaseOpenPacket() {
  // Each document goes by value with its queue id. FBufferReceipts is not cleared here;
  // ReceiptBufferOpen clears it right after.
  if (FBufferReceipts.empty() || !FReceiptProcessor) return;
  std::vector<std::pair<std::string, nlohmann::json>> held;
  for (const auto& [doc, id] : FBufferReceipts) held.push_back({id, *doc});
  FReceiptProcessor->ReleaseHeld(held);
}

// Both answer from the queue's own numbering, never from the server: a
// queue that cannot be read answers failure.
int32_t TPrintgate::GetLastDocNumber() {
  ReportRefusals();
  const auto last = FReceiptProcessor ? FReceiptProcessor->LastDoc() : std::nullopt;
  // Gives -1 when there is no processor or no last document.
  return last ? static_cast<int32_t>(last->Number) : -1;
}

TJsonReply TPrintgate::GetLastDocData() {
  ReportRefusals();
  const auto last = FReceiptProcessor ? FReceiptProcessor->LastDoc() : std::nullopt;
  if (!last) return std::nullopt;
  // A queue with no numbered document yet answers with doc_number 0 alone.
  if (last->Number <= 0) return nlohmann::json{{"doc_number", 0}};
  // A number whose document is no fiscal receipt answers operation 0.
  return nlohmann::json{{"doc_number", last->Number},
                        {"fd_receipt_amount", last->Amount},
                        {"fd_receipt_operation", last->Receipt ? last->Operation : 0}};
}

// Opening a packet while one is open first releases the earlier packet's held receipts.
bool TPrintgate::ReceiptBufferOpen() {
  ReleaseOpenPacket();
  FReceiptBuffer = nlohmann::json{{"receipts", nlohmann::json::array()}, {"type", "print_receipts_packet"}};
  FBufferReceipts.clear();
  return true;
}

bool TPrintgate::ReceiptBufferOpenEx(TJsonArg Params) {
  ReceiptBufferOpen();
  // print_non_fiscal changes only when given as an integer; otherwise the earlier value stays,
  // which is 0 after any ReceiptBufferClose.
  if (Params && Params->is_object() && Params->contains("print_non_fiscal") &&
      (*Params)["print_non_fiscal"].is_number_integer())
    FPrintNonFiscal = static_cast<int32_t>((*Params)["print_non_fiscal"].get<int64_t>());
  return true;
}

// The wait ends once the server has answered each receipt of the packet:
// rendered it, or refused it on its own (told to the cashier below, the
// receipt goes again later); 1 then. At the time-out, 0: some receipt has
// no answer.
bool TPrintgate::ReceiptBufferClose() {
  // The packet state is taken out first, so every return, including an early false, leaves no
  // packet open and print_non_fiscal reset. A packet with no receipts returns false without
  // waiting.
  std::optional<nlohmann::json> packet = std::move(FReceiptBuffer);
  std::vector<std::pair<std::shared_ptr<nlohmann::json>, std::string>> receipts = std::move(FBufferReceipts);
  FReceiptBuffer.reset();
  FBufferReceipts.clear();
  const int32_t print_non_fiscal = FPrintNonFiscal;
  FPrintNonFiscal = 0;
  if (!packet || !packet->is_object() || receipts.empty()) return false;
  std::vector<std::pair<std::string, nlohmann::json>> held;
  std::vector<std::string> ids;
  for (const auto& [doc, id] : receipts) {
    held.push_back({id, *doc});
    ids.push_back(id);
  }
  // Clearing the event before the release keeps a signal left from earlier from ending the first
  // wait early.
  FReceiveReceiptEvent->WaitFor(std::chrono::milliseconds(0));  // reset
  const auto started = std::chrono::steady_clock::now();
  // The receipts were stored when closed; now, with their last commands, they go.
  if (FReceiptProcessor) FReceiptProcessor->ReleaseHeld(held);
  FLog->Add("Ожидаем ответа сервера...", lmDebug);
  const auto deadline = started + FAnswerWait;
  std::map<std::string, TAnswer> answers;
  bool answered = false;
  // Answers are read again after each signal or timeout, and the loop ends when every id has an
  // answer other than None, or at the deadline. If a read fails, the last answers read are kept.
  for (;;) {
    if (FReceiptProcessor)
      if (auto got = FReceiptProcessor->Answers(ids)) answers = std::move(*got);
    answered = !answers.empty() && std::all_of(answers.begin(), answers.end(),
                                               [](const auto& a) { return a.second != TAnswer::None; });
    const auto now = std::chrono::steady_clock::now();
    if (answered || now >= deadline) break;
    // Set by the queue each time it stores an answer of the server.
    FReceiveReceiptEvent->WaitFor(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
  if (answered)
    FLog->Add("Получен ответ от сервера", lmDebug);
  else
    FLog->Add("Превышен интервал ожидания ответа сервера", lmWarning);
  FLog->Add("Время ожидания ответа сервера составило [" +
                FormatElapsed(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started)) +
                "]",
            lmDebug);
  // The receipts the server did not render, printed locally when asked.
  if (print_non_fiscal > 0 && FReceiptProcessor) {
    for (const auto& [doc, id] : receipts)
      if (answers[id] != TAnswer::Rendered) FReceiptProcessor->PrintNonFiscal(*doc);
  }
  // Refusals that arrived during the wait are told to the cashier right away.
  ReportRefusals();
  return answered;
}

}  // namespace tp::printgate
