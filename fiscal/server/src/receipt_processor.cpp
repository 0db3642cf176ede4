#include "printgate/receipt_processor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"
#include "platform/codepage.h"
#include "platform/system.h"
#include "printgate/named_event.h"
#include "printgate/pos_printer.h"
#include "printgate/receipt_db.h"
#include "printgate/star_printer.h"
#include "printgate/win_printer.h"
#include "printgate/tcp_client.h"

namespace tp::printgate {

namespace {

using Steady = std::chrono::steady_clock;
using Statements = std::vector<std::pair<std::string, std::vector<TValue>>>;
using Status = TReceiptStatus;

std::string Compact(const nlohmann::json& v) { return JsonWrite(v, JsonOrder::Name, false); }

// Standard Base64; raises on text that is not Base64.
std::string DecodeBase64(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  if (clean.size() % 4 != 0) throw std::runtime_error("Invalid Base64 text");
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) throw std::runtime_error("Invalid Base64 text");
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool IsPositiveInt(const nlohmann::json* v) { return v && v->is_number_integer() && v->get<std::int64_t>() > 0; }

// The states a server result may move a row from: a rendered receipt (to
// Rendered) and a receipt without its bytes (to Accepted), as SQL lists. A
// row already further on (printed, rendered, processed) never falls back.
struct TFrom {
  std::string rendered;
  std::string accepted;
};
// The answer to a send: the row is under way (or was processed meanwhile).
const TFrom kFromSend{StatusSQL(Status::Accepted, Status::Processed, Status::InFlight), StatusSQL(Status::InFlight)};
// A fetch asked for rows that were processed.
const TFrom kFromFetch{StatusSQL(Status::Accepted, Status::Processed), StatusSQL(Status::Processed)};
// A pushed receipt names its row by id alone; the server has it whatever
// the queue thought.
const TFrom kFromPush{StatusSQL(Status::Invalid, Status::New, Status::Accepted, Status::Processed, Status::InFlight),
                      StatusSQL(Status::New, Status::InFlight)};
// The server's answer about a receipt sent before without an answer.
const TFrom kFromAsk{StatusSQL(Status::New, Status::InFlight), StatusSQL(Status::New, Status::InFlight)};

// A receipt under way (by id) is new again.
const std::string kInFlightToNewSQL = "UPDATE [receipts] SET [status] = " + StatusSQL(Status::New) +
                                      " WHERE [id] = ? AND [status] = " + StatusSQL(Status::InFlight);

// The UPDATE that stores a server result for one row. `flat` is the shape of
// pushed and fetched receipts ("work_id", "raw_len", "raw_base64",
// "receipt_format"); otherwise the reply shape ("fiscal.work_id",
// "receipt.raw_len", "receipt.raw_base64").
std::pair<std::string, std::vector<TValue>> ResultUpdate(const nlohmann::json& r, const std::string& id, bool flat,
                                                         const TFrom& from) {
  std::string sql = "UPDATE [receipts] SET [date_result] = current_timestamp";
  std::vector<TValue> params;
  const nlohmann::json* work = JsonPath(r, flat ? "work_id" : "fiscal.work_id");
  if (IsPositiveInt(work)) {
    sql += ", [server_work_id] = ?";
    params.emplace_back(work->get<std::int64_t>());
  }
  const std::int64_t raw_len = JsonGetInt(r, flat ? "raw_len" : "receipt.raw_len");
  const std::string base64 = JsonGetString(r, flat ? "raw_base64" : "receipt.raw_base64");
  const bool rendered = raw_len > 0 && !base64.empty();
  if (rendered) {
    sql += ", [status] = " + StatusSQL(Status::Rendered);
    if (flat) {
      sql += ", [raw_type] = ?";
      params.emplace_back(JsonGetString(r, "receipt_format"));
    }
    sql += ", [raw_length] = ?, [raw_receipt] = ?";
    params.emplace_back(raw_len);
    params.emplace_back(TBlob{DecodeBase64(base64)});
  } else {
    sql += ", [status] = " + StatusSQL(Status::Accepted);
  }
  const auto close = r.find("close_receipt_result");
  if (r.is_object() && close != r.end() && close->is_object()) {
    sql += ", [close_receipt_result] = ?";
    params.emplace_back(Compact(*close));
  }
  sql += " WHERE [id] = ? AND [status] IN (" + (rendered ? from.rendered : from.accepted) + ")";
  params.emplace_back(id);
  return {sql, params};
}

// The stored receipt with commands appended after its close that change
// nothing of what it registers (a cut, a line, the address of its copy).
bool ExtendsStored(const nlohmann::json& stored, const nlohmann::json& now) {
  if (!stored.is_object() || !now.is_object()) return false;
  for (const auto& [key, value] : stored.items())
    if (key != "commands" && (!now.contains(key) || now[key] != value)) return false;
  for (const auto& [key, value] : now.items())
    if (key != "commands" && !stored.contains(key)) return false;
  const auto a = stored.find("commands"), b = now.find("commands");
  if (a == stored.end() || b == now.end() || !a->is_array() || !b->is_array() || b->size() < a->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if ((*a)[i] != (*b)[i]) return false;
  for (std::size_t i = a->size(); i < b->size(); ++i) {
    const std::string func = JsonGetString((*b)[i], "func");
    if (func != "CutPaper" && func != "PrintString" && func != "SendDigitalReceipt") return false;
  }
  return true;
}

// The amount (items, two decimals) and the operation (receipt type) a
// receipt is numbered with.
std::pair<double, int> ReceiptFigures(const nlohmann::json& doc) {
  double sum = 0;
  int operation = 0;
  const nlohmann::json* commands = JsonPath(doc, "commands");
  if (commands && commands->is_array()) {
    for (const auto& c : *commands) {
      const std::string func = JsonGetString(c, "func");
      if (func == "OpenCheck")
        operation = static_cast<int>(JsonGetInt(c, "params.type"));
      else if (func == "RegisterOperation")
        sum += JsonGetDouble(c, "params.price") * JsonGetDouble(c, "params.quantity");
    }
  }
  return {std::round(sum * 100) / 100, operation};
}

std::pair<std::string, std::vector<TValue>> NumberInsert(const std::string& id, const nlohmann::json& doc) {
  const auto [amount, operation] = ReceiptFigures(doc);
  return {"INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES (?, ?, ?)",
          {id, amount, static_cast<std::int64_t>(operation)}};
}

// How long one print pass keeps the processor's thread at most (the print
// under way finishes).
constexpr std::chrono::seconds kPrintTurn{3};

std::chrono::milliseconds ResendAfterFromEnvironment() {
  const char* v = std::getenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  if (v && *v) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(180000);
}

std::string FormatFixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

TReceiptProcessor::TReceiptProcessor(TTCPClient* client, TBytePortFactory port_factory,
                                     TAbstractPrinter::TSleep printer_sleep)
    : FTCPClient(client),
      FFile(GlobalVars().DatabasePath + "Printgate.db"),
      FLog(&TLog::GetInstance()),
      FPortFactory(std::move(port_factory)),
      FPrinterSleep(std::move(printer_sleep)) {
  FReceiveReceiptEvent = TNamedEvent::Open("PrintgateReceiveReceipt");
  bool ok = false;
  try {
    FDB = std::make_unique<TReceiptDB>(FFile);
    ok = CheckDB();
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.Create] [" + std::string(e.what()) + "]", lmError);
  }
  // A file SQLite calls damaged is set aside and made again.
  if (!ok && (!FDB || FDB->CorruptionSeen())) ok = RecreateDB();
  if (!ok) throw std::runtime_error("Не удалось инициализировать таблицы");
  if (!FDBPrint) FDBPrint = std::make_unique<TReceiptDB>(FFile);
  FResendAfter = ResendAfterFromEnvironment();
  // A packet left open by an earlier start goes out now; sends that were
  // under way count from this start.
  if (const auto held =
          FDB->Select("SELECT COUNT(*) AS [count] FROM [receipts] WHERE [status] = " + StatusSQL(Status::Held));
      held && ValueInt(held->front(), "count") > 0) {
    FLog->Add("Найдено [" + std::to_string(ValueInt(held->front(), "count")) +
                  "] чеков незакрытого пакета, отправляем",
              lmWarning);
    if (FDB->Exec("UPDATE [receipts] SET [status] = " + StatusSQL(Status::New) +
                  " WHERE [status] = " + StatusSQL(Status::Held)))
      FNewReceiptsToSend = true;
  }
  // Receipts an earlier form of the queue gave up after refusals stay held:
  // the desk was told no receipt stood under their numbers and may have
  // taken their payments again.
  if (const auto given_up =
          FDB->Select("SELECT COUNT(*) AS [count] FROM [receipts] WHERE [status] = " + StatusSQL(Status::GivenUp));
      given_up && ValueInt(given_up->front(), "count") > 0)
    FLog->Add("Найдено [" + std::to_string(ValueInt(given_up->front(), "count")) +
                  "] чеков, отклонённых сервером и не отправленных прежней версией; чеки не отправляются",
              lmWarning);
  // Sends an earlier start had under way count from this start; the server
  // is asked for them before they go again.
  if (const auto sent = FDB->Select("SELECT [id] FROM [receipts] WHERE [status] = " + StatusSQL(Status::InFlight)))
    for (const auto& r : *sent) SentNow(ValueText(r, "id"));
  FGetReceipts = 0;
  if (FTCPClient) FTCPClient->SetOnRequest([this](const nlohmann::json& m) { OnServerRequest(m); });
  FThread = std::thread([this] { Execute(); });
}

TReceiptProcessor::~TReceiptProcessor() {
  if (FTCPClient) FTCPClient->SetOnRequest(nullptr);
  Terminate();
  WaitFor();
  Disconnect();
}

void TReceiptProcessor::Terminate() { FTerminated = true; }

void TReceiptProcessor::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

std::string TReceiptProcessor::NewReceiptId() {
  std::string id;
  for (char c : platform::GuidToString(platform::NewSequentialGuid()))
    if (c != '{' && c != '}' && c != '-') id.push_back(c);
  return id;
}

// --- database ------------------------------------------------------------------

bool TReceiptProcessor::CheckDB() {
  try {
    if (!FDB->TableExists("receipts")) {
      FLog->Add("Не обнаружена таблица чеков, создаем");
      if (!FDB->Exec(kReceiptsTableSQL)) throw std::runtime_error(FDB->LastError());
    }
    if (!FDB->TableExists("doc_counter") && !FDB->Exec(kDocCounterTableSQL))
      throw std::runtime_error(FDB->LastError());
    if (!FDB->TableExists("refusals") && !FDB->Exec(kRefusalsTableSQL)) throw std::runtime_error(FDB->LastError());
    if (!FDB->Select("SELECT [unanswered] FROM [refusals] LIMIT 0") &&
        !FDB->Exec("ALTER TABLE [refusals] ADD COLUMN [unanswered] INT NOT NULL DEFAULT 0"))
      throw std::runtime_error(FDB->LastError());
    ClearDB();
    return FDB->TableExists("receipts");
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.CheckDB] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

void TReceiptProcessor::ClearDB() {
  try {
    const int days = GetSettingInt("PrintgateDaysDeleteReceipt", 14, "settings");
    const auto before = FDB->Select("SELECT COUNT(*) AS [count] FROM [receipts]");
    if (!before) throw std::runtime_error(FDB->LastError());
    const std::int64_t count = ValueInt(before->front(), "count");
    const std::string age = std::to_string(-days) + " day";
    // Only receipts the server has age out, and those the cashier settled
    // not to be sent, counted from the answer; any other row stays, however
    // old. One settled not sent under the last number stays while it is
    // the last: the last document's answer (no receipt) is read from it.
    if (!FDB->Exec("DELETE FROM [receipts] WHERE ([date_insert] < date('now', ?) AND [status] IN (" +
                       StatusSQL(Status::Accepted, Status::Processed, Status::Rendered, Status::Printed) +
                       ")) OR ([status] = " + StatusSQL(Status::NotSent) +
                       " AND max([date_insert], ifnull([date_result], [date_insert])) < date('now', ?) AND "
                       "[id] NOT IN (SELECT [id] FROM [doc_counter] ORDER BY [doc_number] DESC LIMIT 1));",
                   {age, age}))
      throw std::runtime_error(FDB->LastError());
    // Numbers of deleted receipts go too; the last stays, so numbering goes on.
    FDB->Exec("DELETE FROM [doc_counter] WHERE [date_insert] < date('now', ?) AND "
              "[doc_number] < (SELECT MAX([doc_number]) FROM [doc_counter]) AND "
              "[id] NOT IN (SELECT [id] FROM [receipts]);",
              {age});
    FDB->Exec("VACUUM;");
    if (count > 0) {
      const auto after = FDB->Select("SELECT COUNT(*) AS [count] FROM [receipts]");
      if (after)
        FLog->Add("Произведена очистка чеков старше [" + std::to_string(days) + "] дней. Удалено [" +
                  std::to_string(count - ValueInt(after->front(), "count")) + "] записей");
      if (const auto kept = FDB->Select("SELECT [id], [status] FROM [receipts] WHERE [date_insert] < date('now', ?) "
                                        "AND [status] <> " +
                                            StatusSQL(Status::NotSent) + " ORDER BY [rowid]",
                                        {age});
          kept && !kept->empty()) {
        // The first of them by name.
        std::string ids;
        for (std::size_t i = 0; i < kept->size() && i < 20; ++i)
          ids += (ids.empty() ? "" : ", ") + ValueText((*kept)[i], "id") + " (" + ValueText((*kept)[i], "status") + ")";
        if (kept->size() > 20) ids += ", ...";
        FLog->Add("Не удалено [" + std::to_string(kept->size()) + "] чеков старше [" + std::to_string(days) +
                      "] дней, не принятых сервером: " + ids,
                  lmWarning);
      }
    }
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.ClearDB] [" + std::string(e.what()) + "]", lmError);
  }
}

void TReceiptProcessor::CheckDamage() {
  bool damaged = false;
  {
    std::shared_lock lock(FLock);
    const bool failing = FDB->ErrorCounter() > 10 || FDBPrint->ErrorCounter() > 20;
    const bool corrupt = FDB->CorruptionSeen() || FDBPrint->CorruptionSeen();
    damaged = corrupt || (failing && !FDB->IntegrityOK());
  }
  if (damaged) RecreateDB();
}

bool TReceiptProcessor::RecreateDB() {
  std::unique_lock lock(FLock);
  bool ok = false;
  try {
    FLog->Add("Начата процедура пересоздания базы данных");
    // Rows the server has not finished with are carried into the new file.
    std::vector<TRow> carried, numbers, refusals;
    bool lost_refusals = false;
    if (FDB) {
      if (auto rows = FDB->Select(
              "SELECT [id], [commands], [status], [raw_receipt], [raw_length], [raw_type], [server_work_id], "
              "[date_insert], [date_result], [print_count], [close_receipt_result] FROM [receipts] "
              "WHERE [status] IN (" +
              StatusSQL(Status::NotSent, Status::GivenUp, Status::Invalid, Status::New, Status::Accepted,
                        Status::Processed, Status::Rendered, Status::Held, Status::InFlight) +
              ")"))
        carried = std::move(*rows);
      // A refusals table that cannot be read is rebuilt from the rows.
      if (auto rows = FDB->Select("SELECT [id], [count], [msg], [reported], [unanswered] FROM [refusals]"))
        refusals = std::move(*rows);
      else
        lost_refusals = true;
      if (auto rows = FDB->Select("SELECT [doc_number], [id], [amount], [operation], [date_insert] FROM [doc_counter]"))
        numbers = std::move(*rows);
    }
    FDB.reset();
    FDBPrint.reset();
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm lt{};
    localtime_r(&now, &lt);
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &lt);
    const std::string aside = FFile + "." + stamp + ".bad";
    std::error_code ec;
    std::filesystem::rename(FFile, aside, ec);
    const bool moved = !ec;
    if (!moved) {
      FLog->Add("Не удалось удалить файл поврежденной БД", lmError);
    } else {
      for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::error_code ignore;
        if (std::filesystem::exists(FFile + suffix, ignore))
          std::filesystem::rename(FFile + suffix, aside + suffix, ignore);
      }
    }
    FDB = std::make_unique<TReceiptDB>(FFile);
    bool created = true;
    if (moved) {
      created = CheckDB();
      if (!created) {
        FLog->Add("Не удалось создать БД", lmError);
      } else {
        Statements inserts;
        for (const auto& r : carried) {
          inserts.push_back(
              {"INSERT INTO [receipts] ([id], [commands], [status], [raw_receipt], [raw_length], [raw_type], "
               "[server_work_id], [date_insert], [date_result], [print_count], [close_receipt_result]) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {r.at("id"), r.at("commands"), r.at("status"), r.at("raw_receipt"), r.at("raw_length"),
                r.at("raw_type"), r.at("server_work_id"), r.at("date_insert"), r.at("date_result"),
                r.at("print_count"), r.at("close_receipt_result")}});
        }
        for (const auto& r : numbers)
          inserts.push_back({"INSERT INTO [doc_counter] ([doc_number], [id], [amount], [operation], [date_insert]) "
                             "VALUES (?, ?, ?, ?, ?)",
                             {r.at("doc_number"), r.at("id"), r.at("amount"), r.at("operation"), r.at("date_insert")}});
        for (const auto& r : refusals)
          inserts.push_back(
              {"INSERT INTO [refusals] ([id], [count], [msg], [reported], [unanswered]) VALUES (?, ?, ?, ?, ?)",
               {r.at("id"), r.at("count"), r.at("msg"), r.at("reported"), r.at("unanswered")}});
        // Without it, any receipt still to go may have had a send without
        // an answer: the server is asked before it goes again.
        if (lost_refusals)
          for (const auto& r : carried) {
            const std::int64_t status = ValueInt(r, "status");
            if (status == Stored(Status::New) || status == Stored(Status::InFlight))
              inserts.push_back({"INSERT INTO [refusals] ([id], [unanswered]) VALUES (?, 1)", {r.at("id")}});
          }
        if (!FDB->ExecBatch(inserts)) FLog->Add("Не удалось перенести чеки в новую БД", lmError);
        else if (!carried.empty())
          FLog->Add("Перенесено [" + std::to_string(carried.size()) + "] чеков в новую БД");
      }
    }
    FDBPrint = std::make_unique<TReceiptDB>(FFile);
    ok = moved && created;
    if (ok) {
      FLog->Add("База данных успешно пересоздана");
    } else {
      FLog->Add("Не удалось пересоздать базу данных, инициируем перезагрузку терминала", lmError);
      SetFlag("Reboot");
    }
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.RecreateDB] [" + std::string(e.what()) + "]", lmError);
  }
  return ok;
}

// --- printer -------------------------------------------------------------------

void TReceiptProcessor::LoadPrinterSettings() {
  const std::string text = TrimText(GetSettingValue("PrintgatePrinterSettings", std::string(), "settings"));
  FMaxPrintCount = GetSettingInt("PrintgateMaxPrintCount", 1, "settings");
  {
    std::lock_guard lock(FPrinterLock);
    if (text == FSettings.SettingsStr) return;
    FSettings.SettingsStr = text;
  }
  const nlohmann::json v = JsonParseOrThrow(text);
  if (!v.is_object()) throw std::runtime_error("The printer settings are not a JSON object");
  auto integer = [&](const char* name, int def) {
    const auto it = v.find(name);
    return it != v.end() && it->is_number_integer() ? it->get<int>() : def;
  };
  {
    std::lock_guard lock(FPrinterLock);
    const int type = integer("printer_type", 0);
    FSettings.PrinterType = type >= 0 ? type : 0;
    const auto port = v.find("printer_port_name");
    FSettings.PortName = port != v.end() && port->is_string() ? port->get<std::string>() : std::string();
    FSettings.PortBaud = integer("printer_port_baud", 57600);
    FSettings.LeftMargin = integer("printer_left_margin", 0);
    FSettings.PortDataBits = integer("printer_data_bits", 3);
    FSettings.PortStopBits = integer("printer_stop_bits", 0);
    FSettings.PortHandShake = integer("printer_handshake", 0);
    FSettings.PortParity = integer("printer_parity", 0);
    FPrinterType = FSettings.PrinterType;
  }
  Reload();
  FSettingsLoadTime = std::chrono::system_clock::now();
}

bool TReceiptProcessor::Connect() {
  std::lock_guard lock(FPrinterLock);
  try {
    const int type = FSettings.PrinterType;
    std::unique_ptr<TAbstractPrinter> printer;
    if (type >= 1 && type <= 6 && FPortFactory)
      printer = std::make_unique<TPosPrinter>(FPortFactory());
    else if (type == 7 && FPortFactory)
      printer = std::make_unique<TStarPrinter>(FPortFactory());
    else if (type == 0)
      printer = std::make_unique<TRarOrovaer>();
    if (!printer) return false;
    if (FPrinterSleep) printer->SetSleep(FPrinterSleep);
    FPrinter = std::move(printer);
    return FPrinter->LoadSettings(FSettings) && FPrinter->Connect();
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.Connect] [" + std::string(e.what()) + "]", lmError);
    FPrinter.reset();
    return false;
  }
}

bool TReceiptProcessor::Disconnect() {
  std::lock_guard lock(FPrinterLock);
  if (!FPrinter) return true;
  const bool ok = FPrinter->Disconnect();
  FPrinter.reset();
  return ok;
}

bool TReceiptProcessor::Reload() { return Disconnect() && Connect(); }

bool TReceiptProcessor::IsReady() {
  std::lock_guard lock(FPrinterLock);
  const bool ready = FPrinter && FPrinter->IsReady();
  if (!ready) {
    if (FPrinter)
      FLog->Add("Принтер не готов [" + FPrinter->GetLastErrorText() + "]", lmWarning);
    else
      FLog->Add("Принтер не инициализирован", lmError);
  }
  try {
    WriteIniInteger(GlobalVars().HardwareIni, "Printer", "Status", ready ? 0 : 4);
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.IsReady] [" + std::string(e.what()) + "]", lmError);
  }
  return ready;
}

bool TReceiptProcessor::PrintReceipt(const std::string& bytes) {
  bool result = false;
  try {
    FLog->Add("Начата печать чека");
    std::lock_guard lock(FPrinterLock);
    if (!FPrinter) {
      FLog->Add("Принтер не инициализирован", lmError);
      return false;
    }
    if (!IsReady()) FLog->Add("Принтер не готов к печати", lmError);
    result = FPrinter->Print(bytes);
    FLog->Add(std::string("Закончена печать чека [") + (result ? "True" : "False") + "]");
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.PrintReceipt] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
  return result;
}

void TReceiptProcessor::CheckForPrinting() {
  try {
    std::shared_lock lock(FLock);
    // The print window runs from the later of the insertion and the server's
    // result, so a receipt rendered late is printed when it comes.
    const auto rows = FDBPrint->Select(
        "SELECT [id], [raw_receipt], [raw_length] FROM [receipts] WHERE [status] = " + StatusSQL(Status::Rendered) +
            " AND [raw_length] > 0 AND "
            "[print_count] < ? AND max([date_insert], ifnull([date_result], [date_insert])) > "
            "datetime('now','-1.1 minutes')",
        {static_cast<std::int64_t>(FMaxPrintCount.load())});
    // A rendered receipt whose window passed unprinted is named in the log.
    if (const auto missed = FDBPrint->Select(
            "SELECT [id], [server_work_id] FROM [receipts] WHERE [status] = " + StatusSQL(Status::Rendered) +
            " AND "
            "max([date_insert], ifnull([date_result], [date_insert])) <= datetime('now','-1.1 minutes') AND "
            "max([date_insert], ifnull([date_result], [date_insert])) > datetime('now','-1 day')")) {
      for (const auto& r : *missed) {
        const std::string id = ValueText(r, "id");
        if (!FMissedPrint.insert(id).second) continue;
        FLog->Add("Чек не напечатан, время печати истекло [" + id + "] [" + ValueText(r, "server_work_id") + "]",
                  lmWarning);
      }
    }
    if (!rows || rows->empty()) return;
    {
      std::lock_guard plock(FPrinterLock);
      if (!FPrinter || !IsReady()) return;
    }
    Statements printed;
    const auto began = Steady::now();
    for (const auto& r : *rows) {
      // A long queue of prints yields to the other passes now and then:
      // receipts still to be sent must not wait behind the printer.
      if (Steady::now() - began >= kPrintTurn) {
        FNewReceipt = true;
        break;
      }
      const std::string id = ValueText(r, "id");
      // Counted before printing; a row no longer waiting to print is left alone.
      std::vector<int> counted;
      if (!FDB->ExecBatch({{"UPDATE [receipts] SET [print_count] = [print_count] + 1 WHERE [id] = ? AND [status] = " +
                                StatusSQL(Status::Rendered),
                            {id}}},
                          &counted) ||
          counted.empty() || counted[0] != 1)
        continue;
      if (PrintReceipt(ValueText(r, "raw_receipt")))
        printed.push_back(
            {"UPDATE [receipts] SET [status] = " + StatusSQL(Status::Printed) +
                 ", [date_print] = current_timestamp WHERE [id] = ? AND [status] = " + StatusSQL(Status::Rendered),
             {id}});
    }
    FDBPrint->ExecBatch(printed);
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.CheckForPrinting] [" + std::string(e.what()) + "]", lmError);
  }
}

// --- queue ---------------------------------------------------------------------

// A send without an answer: its clock starts when the send has ended, the
// latest moment the server may have had the request.
void TReceiptProcessor::SentNow(const std::string& id) {
  std::lock_guard lock(FInFlightLock);
  FInFlight[id] = Steady::now();
}

void TReceiptProcessor::Answered(const std::string& id) {
  std::lock_guard lock(FInFlightLock);
  FInFlight.erase(id);
  FRetry.erase(id);
  FAskFailed.erase(id);
}

std::size_t TReceiptProcessor::Tracked() {
  std::lock_guard lock(FInFlightLock);
  return FInFlight.size() + FRetry.size() + FAskFailed.size();
}

std::chrono::milliseconds TReceiptProcessor::RetryInterval(std::int64_t refusals) const {
  if (refusals < 2) return ms(0);
  const ms cap = std::max(FResendAfter, std::min(FResendAfter * 8, ms(kMaxRetryInterval)));
  ms interval = FResendAfter;
  for (std::int64_t n = 2; n < refusals && interval < cap; ++n) interval *= 2;
  return std::max(FResendAfter, std::min(interval, cap));
}

// A refused receipt waits its interval from its last refusal; after a start
// the queue has no time of it and sends it at once.
bool TReceiptProcessor::RetryDue(const std::string& id) {
  const auto it = FRetry.find(id);
  return it == FRetry.end() || Steady::now() - it->second.At >= RetryInterval(it->second.Refusals);
}

// An in-flight row goes again only when its send has had no answer for the
// time-out; a row some send still has under way never does.
bool TReceiptProcessor::SendDue(const std::string& id) {
  const auto it = FInFlight.find(id);
  if (it == FInFlight.end()) {
    FInFlight[id] = Steady::now();
    return false;
  }
  return Steady::now() - it->second >= FResendAfter;
}

void TReceiptProcessor::Release(const std::vector<std::string>& ids) {
  std::lock_guard lock(FInFlightLock);
  for (const auto& id : ids) FSending.erase(id);
}

// Rows the server surely does not have (never written) are new again; a
// refused one keeps its wait, which goes on growing.
void TReceiptProcessor::BackToNew(const std::vector<std::string>& ids) {
  Statements back;
  for (const auto& id : ids) back.push_back({kInFlightToNewSQL, {id}});
  {
    std::lock_guard lock(FInFlightLock);
    for (const auto& id : ids) FInFlight.erase(id);
  }
  std::shared_lock lock(FLock);
  FDB->ExecBatch(back);
}

// Sends that were written and had no answer: the server may have the
// receipts, so a refusal of one of them later proves nothing, and the
// server is asked before any of them goes again.
void TReceiptProcessor::Unanswered(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  Statements marks;
  for (const auto& id : ids) {
    marks.push_back({"INSERT INTO [refusals] ([id], [unanswered]) VALUES (?, 1) "
                     "ON CONFLICT([id]) DO UPDATE SET [unanswered] = 1",
                     {id}});
    SentNow(id);
  }
  std::shared_lock lock(FLock);
  if (!FDB->ExecBatch(marks)) FLog->Add("[TReceiptProcessor.Unanswered] [" + FDB->LastError() + "]", lmError);
}

// The server took a receipt: it works again, and no refused receipt waits
// longer than the resend time-out from its last refusal.
void TReceiptProcessor::Delivered() {
  std::lock_guard lock(FInFlightLock);
  for (auto& [id, retry] : FRetry) retry.Refusals = std::min<std::int64_t>(retry.Refusals, 2);
}

void TReceiptProcessor::AnswerStored() { FReceiveReceiptEvent->Set(); }

std::optional<std::string> TReceiptProcessor::StoreReceipt(const nlohmann::json& receipt, TReceiptStatus status) {
  const std::string id = NewReceiptId();
  Statements store{
      {"INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, ?)", {id, Compact(receipt), Stored(status)}},
      NumberInsert(id, receipt)};
  // The caller's send has it from now on.
  if (status == Status::InFlight) {
    std::lock_guard lock(FInFlightLock);
    FSending.insert(id);
  }
  bool ok = false;
  {
    std::shared_lock lock(FLock);
    ok = FDB->ExecBatch(store);
  }
  if (!ok) {
    Release({id});
    FLog->Add("[TReceiptProcessor.StoreReceipt] Не удалось сохранить чек [" + FDB->LastError() + "]", lmError);
    return std::nullopt;
  }
  return id;
}

bool TReceiptProcessor::SendStored(const std::string& id, nlohmann::json receipt) {
  struct TRelease {
    TReceiptProcessor* p;
    std::string id;
    ~TRelease() { p->Release({id}); }
  } release{this, id};
  {
    std::lock_guard lock(FInFlightLock);
    FSending.insert(id);
  }
  receipt["point_work_id"] = id;
  bool written = false;
  const auto reply = FTCPClient ? FTCPClient->SendRequest(receipt, kRequestTimeoutMs, &written) : std::nullopt;
  if (!reply) {
    // Not written: surely not there, the send pass offers it again. Written
    // without an answer: under way until the time-out.
    if (written)
      Unanswered({id});
    else
      BackToNew({id});
    return false;
  }
  if (JsonGetInt(*reply, "rc") != 1) {
    Refused({id}, JsonGetString(*reply, "msg"));
    return false;
  }
  try {
    std::shared_lock lock(FLock);
    const auto update = ResultUpdate(*reply, id, false, kFromSend);
    FDB->Exec(update.first, update.second);
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.AddNewReceipt] [" + std::string(e.what()) + "]", lmError);
  }
  Answered(id);
  Delivered();
  AnswerStored();
  return true;
}

bool TReceiptProcessor::AddNewReceipt(nlohmann::json receipt) {
  const auto id = StoreReceipt(receipt, Status::InFlight);
  return id && SendStored(*id, std::move(receipt));
}

bool TReceiptProcessor::AddNewReceiptsPocket(nlohmann::json& packet) {
  auto it = packet.find("receipts");
  if (!packet.is_object() || it == packet.end() || !it->is_array()) return false;
  Statements inserts;
  std::vector<std::string> ids;
  for (auto& r : *it) {
    const std::string id = NewReceiptId();
    inserts.push_back(
        {"INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, " + StatusSQL(Status::New) + ")",
         {id, Compact(r)}});
    inserts.push_back(NumberInsert(id, r));
    ids.push_back(id);
  }
  bool ok = false;
  {
    std::shared_lock lock(FLock);
    ok = FDB->ExecBatch(inserts);
  }
  std::size_t i = 0;
  for (auto& r : *it)
    if (r.is_object()) r["point_work_id"] = ids[i++];
    else ++i;
  if (ok) FNewReceiptsToSend = true;
  return ok;
}

// A held receipt goes as it was stored; commands appended to it after its
// close are taken only when they change nothing it registers.
bool TReceiptProcessor::ReleaseHeld(const std::vector<std::pair<std::string, nlohmann::json>>& receipts) {
  Statements release;
  std::shared_lock lock(FLock);
  for (const auto& [id, doc] : receipts) {
    const auto stored =
        FDB->Select("SELECT [commands] FROM [receipts] WHERE [id] = ? AND [status] = " + StatusSQL(Status::Held), {id});
    bool ok = false;
    const nlohmann::json was =
        stored && !stored->empty() ? JsonParse(ValueText(stored->front(), "commands"), &ok) : nlohmann::json();
    if (ok && ExtendsStored(was, doc)) {
      release.push_back({"UPDATE [receipts] SET [commands] = ?, [status] = " + StatusSQL(Status::New) +
                             " WHERE [id] = ? AND [status] = " + StatusSQL(Status::Held),
                         {Compact(doc), id}});
    } else {
      if (stored && !stored->empty())
        FLog->Add("Чек [" + id + "] изменён после закрытия, отправляется в сохранённом виде", lmError);
      release.push_back({"UPDATE [receipts] SET [status] = " + StatusSQL(Status::New) +
                             " WHERE [id] = ? AND [status] = " + StatusSQL(Status::Held),
                         {id}});
    }
  }
  const bool ok = FDB->ExecBatch(release);
  if (ok) FNewReceiptsToSend = true;
  return ok;
}

std::optional<TLastDoc> TReceiptProcessor::LastDoc() {
  std::shared_lock lock(FLock);
  const auto rows = FDB->Select(
      "SELECT d.[doc_number] AS [doc_number], d.[amount] AS [amount], d.[operation] AS [operation], "
      "r.[status] AS [status] FROM [doc_counter] d LEFT JOIN [receipts] r ON r.[id] = d.[id] "
      "ORDER BY d.[doc_number] DESC LIMIT 1");
  if (!rows) return std::nullopt;
  TLastDoc last;
  if (!rows->empty()) {
    const TRow& row = rows->front();
    last.Number = ValueInt(row, "doc_number");
    const auto& a = row.at("amount");
    if (const auto* d = std::get_if<double>(&a)) last.Amount = *d;
    else last.Amount = static_cast<double>(ValueInt(row, "amount"));
    last.Operation = static_cast<int>(ValueInt(row, "operation"));
    // A row cleared out after its days was a receipt, and so is a refused
    // one, which goes again; an invalid one is none, and neither is one an
    // earlier form of the queue gave up (it answered so then, and the row
    // is not sent unless the cashier sends it) or one settled not sent.
    const auto& status = row.at("status");
    if (!std::holds_alternative<std::nullptr_t>(status)) {
      const std::int64_t s = ValueInt(row, "status");
      last.Receipt = s != Stored(Status::Invalid) && s != Stored(Status::GivenUp) && s != Stored(Status::NotSent);
    }
  }
  return last;
}

namespace {

std::vector<TRefusal> RefusalsOf(const std::vector<TRow>& rows) {
  std::vector<TRefusal> out;
  for (const auto& r : rows) {
    TRefusal f;
    f.Id = ValueText(r, "id");
    f.Msg = ValueText(r, "msg");
    f.Number = ValueInt(r, "doc_number");
    f.Date = ValueText(r, "date");
    const auto& a = r.at("amount");
    if (const auto* d = std::get_if<double>(&a)) f.Amount = *d;
    else f.Amount = static_cast<double>(ValueInt(r, "amount"));
    out.push_back(std::move(f));
  }
  return out;
}

// Rows an earlier form of the queue gave up, with their numbers, amounts,
// the server's last reason and the time they were stored.
const std::string kGivenUpSQL =
    "SELECT r.[id] AS [id], f.[msg] AS [msg], d.[doc_number] AS [doc_number], d.[amount] AS [amount], "
    "strftime('%d.%m.%Y %H:%M', r.[date_insert], 'localtime') AS [date] "
    "FROM [receipts] r LEFT JOIN [refusals] f ON f.[id] = r.[id] LEFT JOIN [doc_counter] d ON d.[id] = r.[id] "
    "WHERE r.[status] = " +
    StatusSQL(Status::GivenUp);

std::string ReceiptMoney(double amount) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", amount);
  return buf;
}

}  // namespace

std::vector<TRefusal> TReceiptProcessor::PendingRefusals() {
  std::shared_lock lock(FLock);
  const auto rows = FDB->Select(
      "SELECT f.[id] AS [id], f.[msg] AS [msg], d.[doc_number] AS [doc_number], d.[amount] AS [amount] "
      "FROM [refusals] f JOIN [receipts] r ON r.[id] = f.[id] LEFT JOIN [doc_counter] d ON d.[id] = f.[id] "
      "WHERE r.[status] IN (" +
          StatusSQL(Status::New, Status::InFlight) +
          ") AND f.[reported] = 0 AND f.[count] >= ? AND f.[unanswered] = 0 "
          "ORDER BY d.[doc_number]",
      {std::int64_t{kRefusalsTold}});
  return rows ? RefusalsOf(*rows) : std::vector<TRefusal>{};
}

std::vector<TRefusal> TReceiptProcessor::PendingGivenUp() {
  std::shared_lock lock(FLock);
  const auto rows = FDB->Select(kGivenUpSQL + " AND ifnull(f.[reported], 0) = 0 ORDER BY d.[doc_number]");
  return rows ? RefusalsOf(*rows) : std::vector<TRefusal>{};
}

bool TReceiptProcessor::RefusalTold(const std::string& id) {
  std::shared_lock lock(FLock);
  return FDB->Exec("INSERT INTO [refusals] ([id], [reported]) VALUES (?, 1) "
                   "ON CONFLICT([id]) DO UPDATE SET [reported] = 1",
                   {id});
}

std::optional<std::vector<TRefusal>> TReceiptProcessor::HeldReceipts() {
  std::shared_lock lock(FLock);
  const auto rows = FDB->Select(kGivenUpSQL + " ORDER BY d.[doc_number], r.[rowid]");
  if (!rows) return std::nullopt;
  return RefusalsOf(*rows);
}

// Sent: new again, and the refusals of the earlier form count no more (a
// refusal now is told again); the server is asked for it first, since an
// earlier send may have reached it and the oldest form of the queue kept no
// mark of a send without an answer (one that is kept stays). Not sent:
// settled for good, the time of the answer kept for the clear-out.
TSettled TReceiptProcessor::SettleHeld(const std::string& id, THeldAnswer answer) {
  const std::string held_row = "[id] = ? AND [status] = " + StatusSQL(Status::GivenUp);
  Statements st;
  if (answer == THeldAnswer::Send) {
    st.push_back({"INSERT INTO [refusals] ([id], [unanswered]) SELECT ?, ? WHERE EXISTS (SELECT 1 FROM [receipts] "
                  "WHERE " + held_row + ") "
                  "ON CONFLICT([id]) DO UPDATE SET [count] = 0, [reported] = 0, "
                  "[unanswered] = CASE WHEN [unanswered] = 0 THEN excluded.[unanswered] ELSE [unanswered] END",
                  {id, std::int64_t{kAskFirst}, id}});
    st.push_back({"UPDATE [receipts] SET [status] = " + StatusSQL(Status::New) + " WHERE " + held_row, {id}});
  } else {
    st.push_back({"UPDATE [receipts] SET [status] = " + StatusSQL(Status::NotSent) +
                      ", [date_result] = current_timestamp WHERE " + held_row,
                  {id}});
  }
  std::optional<std::vector<TRow>> rows;
  std::vector<int> changed;
  bool ok = false;
  {
    std::shared_lock lock(FLock);
    rows = FDB->Select(kGivenUpSQL + " AND r.[id] = ?", {id});
    ok = FDB->ExecBatch(st, &changed);
  }
  if (!ok) {
    FLog->Add("[TReceiptProcessor.SettleHeld] [" + FDB->LastError() + "]", lmError);
    return TSettled::Failed;
  }
  if (changed.empty() || changed.back() != 1) return TSettled::NotHeld;
  const TRefusal r = rows && !rows->empty() ? RefusalsOf(*rows).front() : TRefusal{};
  const std::string what =
      "Чек № " + std::to_string(r.Number) + " на сумму " + ReceiptMoney(r.Amount) + " руб. [" + id + "]";
  if (answer == THeldAnswer::Send) {
    FLog->Add(what + " по решению кассира отправляется на фискальный сервер", lmWarning);
    FNewReceiptsToSend = true;
  } else {
    FLog->Add(what + " по решению кассира не отправляется на фискальный сервер: оплата принята повторно или удалена",
              lmWarning);
  }
  return TSettled::Settled;
}

std::optional<TUnsent> TReceiptProcessor::Unsent() {
  std::shared_lock lock(FLock);
  const std::string unsent = StatusSQL(Status::New, Status::Held, Status::InFlight);
  const auto count = FDB->Select("SELECT COUNT(*) AS [count] FROM [receipts] WHERE [status] IN (" + unsent + ")");
  const auto last = FDB->Select(
      "SELECT f.[msg] AS [msg] FROM [refusals] f JOIN [receipts] r ON r.[id] = f.[id] "
      "WHERE r.[status] IN (" +
      unsent + ") AND f.[count] > 0 ORDER BY r.[rowid] DESC LIMIT 1");
  const auto given_up = FDB->Select(kGivenUpSQL + " ORDER BY d.[doc_number]");
  if (!count || !last || !given_up) return std::nullopt;
  TUnsent out;
  out.Count = ValueInt(count->front(), "count");
  if (!last->empty()) out.LastRefusal = ValueText(last->front(), "msg");
  out.GivenUp = RefusalsOf(*given_up);
  return out;
}

// Rendered (3, printed or not: 4), or refused as PendingRefusals tells: on
// its own (a packet's refusal may be another receipt's) and not as the
// answer to a repeat of a send without an answer.
std::optional<std::map<std::string, TAnswer>> TReceiptProcessor::Answers(const std::vector<std::string>& ids) {
  std::map<std::string, TAnswer> out;
  if (ids.empty()) return out;
  std::string list;
  std::vector<TValue> params{std::int64_t{kRefusalsTold}};
  for (const auto& id : ids) {
    list += list.empty() ? "?" : ", ?";
    params.emplace_back(id);
    out[id] = TAnswer::None;
  }
  std::optional<std::vector<TRow>> rows;
  {
    std::shared_lock lock(FLock);
    rows =
        FDB->Select("SELECT r.[id] AS [id], CASE WHEN r.[status] IN (" + StatusSQL(Status::Rendered, Status::Printed) +
                        ") THEN 1 WHEN r.[status] IN (" + StatusSQL(Status::New, Status::InFlight) +
                        ") AND f.[count] >= ? AND f.[unanswered] = 0 THEN 2 ELSE 0 END AS [answer] "
                        "FROM [receipts] r LEFT JOIN [refusals] f ON f.[id] = r.[id] WHERE r.[id] IN (" +
                        list + ")",
                    params);
  }
  if (!rows) return std::nullopt;
  for (const auto& r : *rows) {
    const std::int64_t answer = ValueInt(r, "answer");
    out[ValueText(r, "id")] = answer == 1 ? TAnswer::Rendered : answer == 2 ? TAnswer::Refused : TAnswer::None;
  }
  return out;
}

// The server's definite "no" (an "rc" other than 1) to receipts under way:
// each is new again and goes again, alone, after RetryInterval. A receipt is
// never given up: the payment it belongs to is booked.
void TReceiptProcessor::Refused(const std::vector<std::string>& ids, const std::string& msg) {
  if (ids.empty()) return;
  Statements st;
  for (const auto& id : ids) {
    st.push_back({"INSERT INTO [refusals] ([id], [count], [msg]) VALUES (?, 1, ?) "
                  "ON CONFLICT([id]) DO UPDATE SET [count] = [count] + 1, [msg] = excluded.[msg]",
                  {id, msg}});
    st.push_back({kInFlightToNewSQL, {id}});
  }
  std::shared_lock lock(FLock);
  const bool ok = FDB->ExecBatch(st);
  std::map<std::string, std::int64_t> in_a_row;
  {
    std::lock_guard g(FInFlightLock);
    for (const auto& id : ids) {
      FInFlight.erase(id);
      if (!ok) continue;
      TRetry& retry = FRetry[id];
      retry.At = Steady::now();
      in_a_row[id] = ++retry.Refusals;
    }
  }
  if (!ok) {
    FLog->Add("[TReceiptProcessor.Refused] [" + FDB->LastError() + "]", lmError);
    return;
  }
  for (const auto& id : ids) {
    const auto rows = FDB->Select("SELECT [count], [unanswered] FROM [refusals] WHERE [id] = ?", {id});
    if (!rows || rows->empty()) continue;
    const std::int64_t count = ValueInt(rows->front(), "count");
    if (ValueInt(rows->front(), "unanswered") != 0)
      FLog->Add("Сервер не принял чек [" + id + "] [" + msg + "], попытка [" + std::to_string(count) +
                    "]; чек уже отправлялся без ответа и мог быть принят, отправляется повторно",
                lmWarning);
    else
      FLog->Add("Сервер не принял чек [" + id + "] [" + msg + "], попытка [" + std::to_string(count) +
                    "], следующая отправка через [" + std::to_string(RetryInterval(in_a_row[id]).count()) + "] мс",
                lmWarning);
  }
  AnswerStored();
}

// One send pass: new receipts as one packet; receipts sent before without
// an answer, once the server was asked for them and has them not, as one
// packet; refused ones alone. A pass stops at the first send or question the
// server leaves without an answer: the rest wait for the next pass.
void TReceiptProcessor::SendNewReceipts() {
  const auto read_at = Steady::now();
  std::vector<TRow> rows;
  {
    std::shared_lock lock(FLock);
    auto selected = FDB->Select(
        "SELECT r.[rowid] AS [rowid], r.*, ifnull(f.[count], 0) AS [refused], ifnull(f.[unanswered], 0) AS "
        "[unanswered] FROM [receipts] r LEFT JOIN [refusals] f ON f.[id] = r.[id] "
        "WHERE r.[status] = " +
        StatusSQL(Status::New) + " OR r.[status] = " + StatusSQL(Status::InFlight) + " ORDER BY r.[rowid]");
    if (!selected) return;
    rows = std::move(*selected);
  }
  std::vector<const TRow*> fresh, asked, refused;
  std::vector<std::string> claimed;
  {
    std::lock_guard lock(FInFlightLock);
    // What the queue remembers of receipts no longer new or under way (taken
    // by a push, a fetch or a send of another thread) is forgotten; what
    // came after the rows were read stays.
    std::set<std::string> waiting;
    for (const auto& r : rows) waiting.insert(TrimText(ValueText(r, "id")));
    auto gone = [&](const std::string& id) { return !waiting.count(id) && !FSending.count(id); };
    std::erase_if(FInFlight, [&](const auto& e) { return gone(e.first) && e.second < read_at; });
    std::erase_if(FRetry, [&](const auto& e) { return gone(e.first) && e.second.At < read_at; });
    std::erase_if(FAskFailed, [&](const auto& e) { return gone(e.first); });
    for (const auto& r : rows) {
      const std::string id = TrimText(ValueText(r, "id"));
      if (FSending.count(id)) continue;
      if (ValueInt(r, "status") == Stored(Status::InFlight)) {
        if (!SendDue(id)) continue;
        asked.push_back(&r);
      } else if (!RetryDue(id)) {
        continue;
      } else if (ValueInt(r, "unanswered") != 0) {
        asked.push_back(&r);
      } else {
        (ValueInt(r, "refused") > 0 ? refused : fresh).push_back(&r);
      }
      if (!id.empty()) {
        FSending.insert(id);
        claimed.push_back(id);
      }
    }
  }
  struct TRelease {
    TReceiptProcessor* p;
    std::vector<std::string>& ids;
    ~TRelease() { p->Release(ids); }
  } release{this, claimed};
  if (fresh.empty() && asked.empty() && refused.empty()) return;
  FLog->Add("Обнаружено [" + std::to_string(fresh.size() + asked.size() + refused.size()) +
            "] новых чеков на отправку");
  if (!fresh.empty() && SendPacket(fresh) == TSent::Silent) return;
  if (!asked.empty() && !FTerminated) {
    const TSent sent = AskSentBefore(asked);
    if (sent == TSent::Silent) return;
    if (sent == TSent::Answered && !asked.empty()) {
      // What the server has not: a receipt the server has refused goes alone.
      std::vector<const TRow*> again;
      for (const TRow* r : asked) {
        if (ValueInt(*r, "status") == Stored(Status::InFlight))
          FLog->Add("Нет ответа сервера на отправку чека [" + TrimText(ValueText(*r, "id")) + "], отправляем повторно",
                    lmWarning);
        (ValueInt(*r, "refused") > 0 ? refused : again).push_back(r);
      }
      if (!again.empty() && SendPacket(again) == TSent::Silent) return;
    }
  }
  // A receipt the server did not take goes alone, so that another one's
  // fault is never counted against it.
  for (const TRow* r : refused) {
    if (FTerminated) break;
    if (SendPacket({r}) == TSent::Silent) return;
  }
}

// The server knows a receipt by its point_work_id: it is asked for the
// receipts it may have had from a send without an answer, with the work id
// when the queue has one (0 otherwise), before any of them goes again.
TReceiptProcessor::TSent TReceiptProcessor::AskSentBefore(std::vector<const TRow*>& rows) {
  nlohmann::json request = ReceiptsRequest();
  std::vector<std::string> ids;
  for (const TRow* r : rows) {
    const std::string id = TrimText(ValueText(*r, "id"));
    const std::int64_t work = ValueInt(*r, "server_work_id");
    request["works"].push_back({{"work_id", work > 0 ? work : 0}, {"point_work_id", id}});
    ids.push_back(id);
  }
  FLog->Add("Запрос состояния [" + std::to_string(ids.size()) + "] чеков, отправленных без ответа");
  bool written = false;
  const auto asked = Steady::now();
  const auto reply = FTCPClient ? FTCPClient->SendRequest(request, kRequestTimeoutMs, &written) : std::nullopt;
  if (!reply || !reply->is_object()) {
    FLog->Add("Не получен ответ сервера на запрос состояния чеков", lmError);
    // Held without an answer for the whole wait: a link closed early or
    // never made says nothing of the question.
    if (written && Steady::now() - asked >= ms(kRequestTimeoutMs)) AskFailed(ids);
    return TSent::Silent;
  }
  if (JsonGetInt(*reply, "rc") != 1) {
    // The server says no to the question: the receipts wait as refused
    // ones do, and are asked for again, unless the question has failed
    // too often.
    FLog->Add("Произошла ошибка при запросе состояния чеков [" + JsonGetString(*reply, "msg") + "]", lmError);
    Refused(ids, JsonGetString(*reply, "msg"));
    AskFailed(ids);
    rows.clear();
    return TSent::Refused;
  }
  std::set<std::string> found;
  Statements updates;
  const nlohmann::json* receipts = JsonPath(*reply, "receipts");
  if (receipts && receipts->is_array()) {
    for (const auto& e : *receipts) {
      const std::string id = TrimText(JsonGetString(e, "point_work_id"));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      found.insert(id);
      try {
        updates.push_back(ResultUpdate(e, id, true, kFromAsk));
      } catch (const std::exception& ex) {
        FLog->Add("[TReceiptProcessor.AskSentBefore] [" + std::string(ex.what()) + "]", lmError);
      }
    }
  }
  {
    std::shared_lock lock(FLock);
    if (!FDB->ExecBatch(updates)) FLog->Add("[TReceiptProcessor.AskSentBefore] [" + FDB->LastError() + "]", lmError);
  }
  for (const auto& id : found) {
    Answered(id);
    FLog->Add("Чек [" + id + "] уже принят сервером, повторно не отправляется", lmWarning);
  }
  if (!found.empty()) {
    Delivered();
    FNewReceipt = true;
    AnswerStored();
  }
  std::vector<const TRow*> left;
  Statements asked_first;
  for (const TRow* r : rows) {
    const std::string id = TrimText(ValueText(*r, "id"));
    if (found.count(id)) continue;
    left.push_back(r);
    if (ValueInt(*r, "unanswered") == kAskFirst)
      asked_first.push_back({"UPDATE [refusals] SET [unanswered] = 0 WHERE [id] = ? AND [unanswered] = ?",
                             {id, std::int64_t{kAskFirst}}});
  }
  if (!asked_first.empty()) {
    std::shared_lock lock(FLock);
    if (!FDB->ExecBatch(asked_first))
      FLog->Add("[TReceiptProcessor.AskSentBefore] [" + FDB->LastError() + "]", lmError);
  }
  rows = std::move(left);
  return TSent::Answered;
}

// The question is best effort: a server may know receipt jobs by their
// positive work ids only and refuse one naming 0. Refused or held without
// an answer kAskTries times while the server answers a question in its own
// form, it is given up: the receipt goes again as a new one, which a server
// knows for a repeat by its point_work_id. While the server answers nothing
// (down, under maintenance) a failed question counts for nothing.
void TReceiptProcessor::AskFailed(const std::vector<std::string>& ids) {
  if (ids.empty() || FTerminated || !ServerAnswers()) return;
  std::vector<std::string> again;
  {
    std::lock_guard lock(FInFlightLock);
    for (const auto& id : ids)
      if (++FAskFailed[id] >= kAskTries) {
        FAskFailed.erase(id);
        FInFlight.erase(id);
        again.push_back(id);
      }
  }
  if (again.empty()) return;
  // New again and no longer asked for; the refusals of the question were
  // none of the receipt's own.
  Statements st;
  for (const auto& id : again) {
    st.push_back({kInFlightToNewSQL, {id}});
    st.push_back({"UPDATE [refusals] SET [unanswered] = 0, [count] = 0 WHERE [id] = ?", {id}});
  }
  bool ok = false;
  {
    std::shared_lock lock(FLock);
    ok = FDB->ExecBatch(st);
  }
  if (!ok) {
    FLog->Add("[TReceiptProcessor.AskFailed] [" + FDB->LastError() + "]", lmError);
    return;
  }
  for (const auto& id : again)
    FLog->Add("Сервер не ответил на запрос состояния чека [" + id + "], чек отправляется повторно", lmWarning);
  FNewReceiptsToSend = true;
}

// Asks the server for the latest receipt it gave a work id, as the fetch of
// rendered receipts does; false also when there is none to ask for.
bool TReceiptProcessor::ServerAnswers() {
  std::optional<std::vector<TRow>> rows;
  {
    std::shared_lock lock(FLock);
    rows = FDB->Select("SELECT [id], [server_work_id] FROM [receipts] WHERE [server_work_id] > 0 AND [status] IN (" +
                       StatusSQL(Status::Accepted, Status::Processed, Status::Rendered, Status::Printed) +
                       ") ORDER BY [rowid] DESC LIMIT 1");
  }
  if (!rows || rows->empty()) return false;
  nlohmann::json request = ReceiptsRequest();
  request["works"].push_back(
      {{"work_id", ValueInt(rows->front(), "server_work_id")}, {"point_work_id", ValueText(rows->front(), "id")}});
  const auto reply = FTCPClient ? FTCPClient->SendRequest(request, kRequestTimeoutMs) : std::nullopt;
  return reply && reply->is_object() && JsonGetInt(*reply, "rc") == 1;
}

// A "get_receipts" request in the printer's format, without works yet.
nlohmann::json TReceiptProcessor::ReceiptsRequest() {
  const int type = FPrinterType;
  const char* format = type >= 1 && type <= 6 ? "epos" : type == 7 ? "star" : "rtf";
  nlohmann::json request{{"type", "get_receipts"}, {"receipt_format", format}, {"works", nlohmann::json::array()}};
  std::lock_guard plock(FPrinterLock);
  if (FPrinter) {
    const std::string model = FPrinter->GetPrinterModelName();
    if (!model.empty()) request["printer_model"] = model;
  }
  return request;
}

TReceiptProcessor::TSent TReceiptProcessor::SendPacket(const std::vector<const TRow*>& rows) {
  nlohmann::json request{{"type", "print_receipts_packet"}, {"receipts", nlohmann::json::array()}};
  Statements marks;
  struct TCandidate {
    std::size_t mark;
    std::string id;
    nlohmann::json doc;
  };
  std::vector<TCandidate> candidates;
  for (const TRow* row : rows) {
    const TRow& r = *row;
    const std::int64_t rowid = ValueInt(r, "rowid");
    const std::int64_t status = ValueInt(r, "status");
    const std::string id = TrimText(ValueText(r, "id"));
    const char* reason = nullptr;
    nlohmann::json doc;
    if (id.empty()) {
      reason = "Нет GUID чека";
    } else {
      bool ok = false;
      doc = JsonParse(TrimText(ValueText(r, "commands")), &ok);
      const nlohmann::json* commands = ok && doc.is_object() ? JsonPath(doc, "commands") : nullptr;
      if (!commands || !commands->is_array() || JsonGetString(doc, "type") != "print_receipt")
        reason = "Нет данных чека";
    }
    if (reason) {
      marks.push_back(
          {"UPDATE [receipts] SET [status] = " + StatusSQL(Status::Invalid) + " WHERE [rowid] = ? AND [status] = ?",
           {rowid, status}});
      FLog->Add(std::string("Не корректная запись чека [") + reason + "] Строка [" + std::to_string(rowid) + "]",
                lmError);
      continue;
    }
    doc["point_work_id"] = id;
    if (FPrinterType == 7) doc["max_symbols"] = 48;
    // Under way from now: no other pass sends it while the answer is pending.
    candidates.push_back({marks.size(), id, std::move(doc)});
    marks.push_back(
        {"UPDATE [receipts] SET [status] = " + StatusSQL(Status::InFlight) + " WHERE [rowid] = ? AND [status] = ?",
         {rowid, status}});
    // Going again after a send without an answer (of this start or an
    // earlier one): a refusal may be the server's answer to a repeat.
    if (status == Stored(Status::InFlight))
      marks.push_back({"INSERT INTO [refusals] ([id], [unanswered]) VALUES (?, 1) "
                       "ON CONFLICT([id]) DO UPDATE SET [unanswered] = 1",
                       {id}});
  }
  std::vector<int> changed;
  {
    std::shared_lock lock(FLock);
    if (!FDB->ExecBatch(marks, &changed)) {
      FLog->Add("[TReceiptProcessor.SendNewReceipts] [" + FDB->LastError() + "]", lmError);
      return TSent::Answered;
    }
  }
  std::vector<std::string> sent;
  for (auto& c : candidates) {
    // A row that moved on since it was read (answered, processed) stays out.
    if (c.mark >= changed.size() || changed[c.mark] != 1) continue;
    request["receipts"].push_back(std::move(c.doc));
    sent.push_back(c.id);
  }
  FLog->Add("Подготовлено [" + std::to_string(request["receipts"].size()) + "] новых чеков на отправку");
  bool written = false;
  const auto reply = FTCPClient ? FTCPClient->SendRequest(request, kRequestTimeoutMs, &written) : std::nullopt;
  if (!reply) {
    FLog->Add("Не удалось отправить чека или получен не корректный ответ от сервера", lmError);
    if (written)
      Unanswered(sent);
    else
      BackToNew(sent);
    return TSent::Silent;
  }
  if (JsonGetInt(*reply, "rc") != 1) {
    FLog->Add("Произошла ошибка при отправке чеков [" + JsonGetString(*reply, "msg") + "]", lmError);
    Refused(sent, JsonGetString(*reply, "msg"));
    return TSent::Refused;
  }
  const nlohmann::json* receipts = JsonPath(*reply, "receipts");
  std::set<std::string> listed;
  Statements updates;
  if (receipts && receipts->is_array() && !receipts->empty()) {
    FLog->Add("Отправлено [" + std::to_string(receipts->size()) + "] новых чеков на отправку");
    for (const auto& e : *receipts) {
      if (GlobalVars().DevMode) FLog->Add(Compact(e), lmDebug);
      const std::string id = TrimText(JsonGetString(e, "fiscal.point_work_id"));
      if (id.empty()) continue;
      // Listed is taken, even when its result cannot be stored: it stays
      // under way and is never counted as refused.
      listed.insert(id);
      try {
        updates.push_back(ResultUpdate(e, id, false, kFromSend));
      } catch (const std::exception& ex) {
        FLog->Add("[TReceiptProcessor.SendNewReceipts] [" + std::string(ex.what()) + "]", lmError);
      }
    }
  }
  {
    std::shared_lock again(FLock);
    FDB->ExecBatch(updates);
  }
  for (const auto& id : listed) Answered(id);
  if (!listed.empty()) {
    Delivered();
    AnswerStored();
  }
  // A row the reply does not list has no answer, which is no refusal: it
  // stays under way and goes again after the resend time-out.
  std::vector<std::string> left_out;
  for (const auto& id : sent)
    if (!listed.count(id)) {
      FLog->Add("Чек [" + id + "] не указан в ответе сервера, ждёт повторной отправки", lmWarning);
      left_out.push_back(id);
    }
  Unanswered(left_out);
  return TSent::Answered;
}

void TReceiptProcessor::OnServerRequest(const nlohmann::json& message) {
  if (!message.is_object() || !message.contains("type") || JsonGetInt(message, "rc") != 1) return;
  const std::string type = platform::LowerCase(TrimText(JsonGetString(message, "type")));
  if (type == "fiscal_receipt")
    ReceiveReceipt(message, false);
  else if (type == "processed_receipts")
    MarkProcessedReceipts(message);
}

void TReceiptProcessor::MarkProcessedReceipts(const nlohmann::json& message) {
  const nlohmann::json* works = JsonPath(message, "works");
  if (!works || !works->is_array() || works->empty()) return;
  Statements updates;
  for (const auto& w : *works) {
    const nlohmann::json* work = JsonPath(w, "work_id");
    if (!IsPositiveInt(work)) continue;
    // A row still waiting for its send's answer is processed all the same,
    // and so is one new again after a refusal (the refusal of a repeat of a
    // receipt the server had).
    updates.push_back({"UPDATE [receipts] SET [status] = " + StatusSQL(Status::Processed) +
                           ", [server_work_id] = ? WHERE [status] IN (" +
                           StatusSQL(Status::New, Status::Accepted, Status::InFlight) + ") AND [id] = ?",
                       {work->get<std::int64_t>(), JsonGetString(w, "point_work_id")}});
    Answered(JsonGetString(w, "point_work_id"));
  }
  bool ran = false;
  {
    std::shared_lock lock(FLock);
    ran = FDB->ExecBatch(updates);
  }
  if (ran) FGetReceipts += static_cast<int>(works->size()) + 1;
}

void TReceiptProcessor::RequestRenderedReceipts() {
  std::shared_lock lock(FLock);
  const auto rows = FDB->Select("SELECT [rowid], [id], [server_work_id] FROM [receipts] WHERE [status] = " +
                                StatusSQL(Status::Processed));
  if (!rows) return;
  if (rows->empty()) {
    FGetReceipts = 0;
    return;
  }
  nlohmann::json request = ReceiptsRequest();
  Statements invalid;
  for (const auto& r : *rows) {
    const std::int64_t work = ValueInt(r, "server_work_id");
    if (work > 0)
      request["works"].push_back({{"work_id", work}, {"point_work_id", ValueText(r, "id")}});
    else
      invalid.push_back({"UPDATE [receipts] SET [status] = " + StatusSQL(Status::Invalid) +
                             " WHERE [rowid] = ? AND [status] = " + StatusSQL(Status::Processed),
                         {ValueInt(r, "rowid")}});
  }
  FDB->ExecBatch(invalid);
  lock.unlock();
  if (request["works"].empty()) {
    FGetReceipts = 0;
    return;
  }
  const auto reply = FTCPClient ? FTCPClient->SendRequest(request, kRequestTimeoutMs) : std::nullopt;
  if (!reply || !reply->is_object() || JsonGetInt(*reply, "rc") != 1) return;
  const nlohmann::json* receipts = JsonPath(*reply, "receipts");
  if (receipts && receipts->is_array()) {
    for (auto r : *receipts) {
      if (!r.is_object()) continue;
      r["rc"] = 1;
      if (ReceiveReceipt(r, true)) --FGetReceipts;
    }
  }
  FReceiveReceiptEvent->Set();
  FNewReceipt = true;
}

bool TReceiptProcessor::ReceiveReceipt(const nlohmann::json& receipt, bool fetched) {
  try {
    if (JsonGetInt(receipt, "rc") != 1) return false;
    const std::string id = JsonGetString(receipt, "point_work_id");
    const auto update = ResultUpdate(receipt, id, true, fetched ? kFromFetch : kFromPush);
    std::vector<int> changed;
    {
      std::shared_lock lock(FLock);
      if (!FDB->ExecBatch({update}, &changed)) return false;
    }
    // The server has it: nothing of its sends is awaited any more.
    if (!changed.empty() && changed[0] == 1) {
      Answered(id);
      AnswerStored();
    }
    return true;
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.ReceiveReceipt] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TReceiptProcessor::PrintNonFiscal(const nlohmann::json& document) {
  if (!IsReady()) return false;
  nlohmann::json lines = nlohmann::json::array();
  int width = 48;
  {
    std::lock_guard lock(FPrinterLock);
    if (FPrinter) width = FPrinter->PaperWidth();
  }
  const nlohmann::json* commands = JsonPath(document, "commands");
  if (commands && commands->is_array()) {
    for (const auto& c : *commands) {
      const std::string func = platform::LowerCase(TrimText(JsonGetString(c, "func")));
      if (func == "printstring") {
        lines.push_back({{"line", JsonGetString(c, "params.str")}, {"bold", JsonGetBool(c, "params.bold")}});
      } else if (func == "registeroperation") {
        const double price = JsonGetDouble(c, "params.price");
        const double quantity = JsonGetDouble(c, "params.quantity");
        const std::string q = FormatFixed(quantity, 3), p = FormatFixed(price, 2), s = FormatFixed(price * quantity, 2);
        const int spaces = width - static_cast<int>(q.size() + p.size() + s.size()) - 5;
        lines.push_back({{"line", TrimText(JsonGetString(c, "params.name"))}, {"bold", false}});
        lines.push_back({{"line", std::string(spaces > 0 ? static_cast<std::size_t>(spaces) : 0, ' ') + q + " * " + p +
                                      " =" + s},
                         {"bold", false}});
      }
    }
  }
  FLog->Add("Начата печать чека");
  bool result = false;
  {
    std::lock_guard lock(FPrinterLock);
    result = FPrinter && FPrinter->PrintNonFiscal(lines);
  }
  FLog->Add(std::string("Закончена печать чека [") + (result ? "True" : "False") + "]");
  return result;
}

// --- thread --------------------------------------------------------------------

void TReceiptProcessor::Execute() {
  const auto start = Steady::now();
  auto last_settings = Steady::time_point();
  auto last_print = start, last_send = start, last_fetch = start;
  bool first_settings = true;
  auto whole_seconds = [](Steady::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - since).count();
  };
  while (!FTerminated) {
    std::this_thread::sleep_for(ms(50));
    if (FTerminated) break;
    try {
      if (first_settings || whole_seconds(last_settings) > 5) {
        first_settings = false;
        last_settings = Steady::now();
        CheckDamage();
        LoadPrinterSettings();
      }
    } catch (const std::exception& e) {
      FLog->Add("[TReceiptProcessor.Execute] [" + std::string(e.what()) + "]", lmError);
    }
    bool ran = false;
    try {
      if (whole_seconds(last_print) > 2 || FNewReceipt) {
        last_print = Steady::now();
        FNewReceipt = false;
        ran = true;
        CheckForPrinting();
      }
    } catch (const std::exception& e) {
      FLog->Add("[TReceiptProcessor.Execute] [" + std::string(e.what()) + "]", lmError);
    }
    if (ran) ++FPrintPasses;
    ran = false;
    try {
      if (whole_seconds(last_send) > 2 || FNewReceiptsToSend) {
        last_send = Steady::now();
        FNewReceiptsToSend = false;
        ran = true;
        SendNewReceipts();
      }
    } catch (const std::exception& e) {
      FLog->Add("[TReceiptProcessor.Execute] [" + std::string(e.what()) + "]", lmError);
    }
    if (ran) ++FSendPasses;
    try {
      if (whole_seconds(last_fetch) > 5) FGetReceipts = 1;
      if (FGetReceipts > 0) {
        last_fetch = Steady::now();
        if (FTCPClient && FTCPClient->GetConnected())
          RequestRenderedReceipts();
        else
          FGetReceipts = 0;
      }
    } catch (const std::exception& e) {
      FLog->Add("[TReceiptProcessor.Execute] [" + std::string(e.what()) + "]", lmError);
    }
  }
}

}  // namespace tp::printgate
