#include "printgate/receipt_processor.h"

#include <openssl/evp.h>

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

// The UPDATE that stores a server result for one row. `flat` is the shape of
// pushed and fetched receipts ("work_id", "raw_len", "raw_base64",
// "receipt_format"); otherwise the reply shape ("fiscal.work_id",
// "receipt.raw_len", "receipt.raw_base64").
std::pair<std::string, std::vector<TValue>> ResultUpdate(const nlohmann::json& r, const std::string& id, bool flat) {
  std::string sql = "UPDATE [receipts] SET [date_result] = current_timestamp";
  std::vector<TValue> params;
  const nlohmann::json* work = JsonPath(r, flat ? "work_id" : "fiscal.work_id");
  if (IsPositiveInt(work)) {
    sql += ", [server_work_id] = ?";
    params.emplace_back(work->get<std::int64_t>());
  }
  const std::int64_t raw_len = JsonGetInt(r, flat ? "raw_len" : "receipt.raw_len");
  const std::string base64 = JsonGetString(r, flat ? "raw_base64" : "receipt.raw_base64");
  if (raw_len > 0 && !base64.empty()) {
    sql += ", [status] = 3";
    if (flat) {
      sql += ", [raw_type] = ?";
      params.emplace_back(JsonGetString(r, "receipt_format"));
    }
    sql += ", [raw_length] = ?, [raw_receipt] = ?";
    params.emplace_back(raw_len);
    params.emplace_back(TBlob{DecodeBase64(base64)});
  } else {
    sql += ", [status] = 1";
  }
  const auto close = r.find("close_receipt_result");
  if (r.is_object() && close != r.end() && close->is_object()) {
    sql += ", [close_receipt_result] = ?";
    params.emplace_back(Compact(*close));
  }
  sql += " WHERE [id] = ?";
  params.emplace_back(id);
  return {sql, params};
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
      port_factory_(std::move(port_factory)),
      printer_sleep_(std::move(printer_sleep)) {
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
  resend_after_ = ResendAfterFromEnvironment();
  // A packet left open by an earlier start goes out now; sends that were
  // under way count from this start.
  if (const auto held = FDB->Select("SELECT COUNT(*) AS [count] FROM [receipts] WHERE [status] = ?",
                                    {std::int64_t{kStatusHeld}});
      held && ValueInt(held->front(), "count") > 0) {
    FLog->Add("Найдено [" + std::to_string(ValueInt(held->front(), "count")) +
                  "] чеков незакрытого пакета, отправляем",
              lmWarning);
    if (FDB->Exec("UPDATE [receipts] SET [status] = 0 WHERE [status] = ?", {std::int64_t{kStatusHeld}}))
      FNewReceiptsToSend = true;
  }
  if (const auto sent = FDB->Select("SELECT [id] FROM [receipts] WHERE [status] = ?", {std::int64_t{kStatusInFlight}}))
    for (const auto& r : *sent) SentNow(ValueText(r, "id"));
  FGetReceipts = 0;
  if (FTCPClient) FTCPClient->SetOnRequest([this](const nlohmann::json& m) { OnServerRequest(m); });
  thread_ = std::thread([this] { Execute(); });
}

TReceiptProcessor::~TReceiptProcessor() {
  if (FTCPClient) FTCPClient->SetOnRequest(nullptr);
  Terminate();
  WaitFor();
  Disconnect();
}

void TReceiptProcessor::Terminate() { terminated_ = true; }

void TReceiptProcessor::WaitFor() {
  if (thread_.joinable()) thread_.join();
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
    if (!FDB->Exec("DELETE FROM [receipts] WHERE [date_insert] < date('now', ?);",
                   {std::to_string(-days) + " day"}))
      throw std::runtime_error(FDB->LastError());
    // Numbers of deleted receipts go too; the last stays, so numbering goes on.
    FDB->Exec("DELETE FROM [doc_counter] WHERE [date_insert] < date('now', ?) AND "
              "[doc_number] < (SELECT MAX([doc_number]) FROM [doc_counter]);",
              {std::to_string(-days) + " day"});
    FDB->Exec("VACUUM;");
    if (count > 0) {
      const auto after = FDB->Select("SELECT COUNT(*) AS [count] FROM [receipts]");
      if (after)
        FLog->Add("Произведена очистка чеков старше [" + std::to_string(days) + "] дней. Удалено [" +
                  std::to_string(count - ValueInt(after->front(), "count")) + "] записей");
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
    std::vector<TRow> carried, numbers;
    if (FDB) {
      if (auto rows = FDB->Select(
              "SELECT [id], [commands], [status], [raw_receipt], [raw_length], [raw_type], [server_work_id], "
              "[date_insert], [date_result], [print_count], [close_receipt_result] FROM [receipts] "
              "WHERE [status] IN (0, 1, 2, 3, 5, 6)"))
        carried = std::move(*rows);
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
    std::lock_guard lock(printer_lock_);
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
    std::lock_guard lock(printer_lock_);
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
    printer_type_ = FSettings.PrinterType;
  }
  Reload();
  FSettingsLoadTime = std::chrono::system_clock::now();
}

bool TReceiptProcessor::Connect() {
  std::lock_guard lock(printer_lock_);
  try {
    const int type = FSettings.PrinterType;
    std::unique_ptr<TAbstractPrinter> printer;
    if (type >= 1 && type <= 6 && port_factory_)
      printer = std::make_unique<TPosPrinter>(port_factory_());
    else if (type == 7 && port_factory_)
      printer = std::make_unique<TStarPrinter>(port_factory_());
    else if (type == 0)
      printer = std::make_unique<TRarOrovaer>();
    if (!printer) return false;
    if (printer_sleep_) printer->SetSleep(printer_sleep_);
    FPrinter = std::move(printer);
    return FPrinter->LoadSettings(FSettings) && FPrinter->Connect();
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.Connect] [" + std::string(e.what()) + "]", lmError);
    FPrinter.reset();
    return false;
  }
}

bool TReceiptProcessor::Disconnect() {
  std::lock_guard lock(printer_lock_);
  if (!FPrinter) return true;
  const bool ok = FPrinter->Disconnect();
  FPrinter.reset();
  return ok;
}

bool TReceiptProcessor::Reload() { return Disconnect() && Connect(); }

bool TReceiptProcessor::IsReady() {
  std::lock_guard lock(printer_lock_);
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
    std::lock_guard lock(printer_lock_);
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
        "SELECT [id], [raw_receipt], [raw_length] FROM [receipts] WHERE [status] = 3 AND [raw_length] > 0 AND "
        "[print_count] < ? AND max([date_insert], ifnull([date_result], [date_insert])) > "
        "datetime('now','-1.1 minutes')",
        {static_cast<std::int64_t>(FMaxPrintCount.load())});
    // A rendered receipt whose window passed unprinted is named in the log.
    if (const auto missed = FDBPrint->Select(
            "SELECT [id], [server_work_id] FROM [receipts] WHERE [status] = 3 AND "
            "max([date_insert], ifnull([date_result], [date_insert])) <= datetime('now','-1.1 minutes') AND "
            "max([date_insert], ifnull([date_result], [date_insert])) > datetime('now','-1 day')")) {
      for (const auto& r : *missed) {
        const std::string id = ValueText(r, "id");
        if (!missed_print_.insert(id).second) continue;
        FLog->Add("Чек не напечатан, время печати истекло [" + id + "] [" + ValueText(r, "server_work_id") + "]",
                  lmWarning);
      }
    }
    if (!rows || rows->empty()) return;
    {
      std::lock_guard plock(printer_lock_);
      if (!FPrinter || !IsReady()) return;
    }
    Statements printed;
    for (const auto& r : *rows) {
      const std::string id = ValueText(r, "id");
      FDB->Exec("UPDATE [receipts] SET [print_count] = [print_count] + 1 WHERE [id] = ?", {id});
      if (PrintReceipt(ValueText(r, "raw_receipt")))
        printed.push_back({"UPDATE [receipts] SET [status] = 4, [date_print] = current_timestamp WHERE [id] = ?", {id}});
    }
    FDBPrint->ExecBatch(printed);
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.CheckForPrinting] [" + std::string(e.what()) + "]", lmError);
  }
}

// --- queue ---------------------------------------------------------------------

void TReceiptProcessor::SentNow(const std::string& id) {
  std::lock_guard lock(in_flight_lock_);
  in_flight_[id] = Steady::now();
}

void TReceiptProcessor::Answered(const std::string& id) {
  std::lock_guard lock(in_flight_lock_);
  in_flight_.erase(id);
}

// An in-flight row goes again only when its send has had no answer for the
// time-out (the server knows a repeat by its point_work_id).
bool TReceiptProcessor::SendDue(const std::string& id) {
  std::lock_guard lock(in_flight_lock_);
  const auto it = in_flight_.find(id);
  if (it == in_flight_.end()) {
    in_flight_[id] = Steady::now();
    return false;
  }
  return Steady::now() - it->second >= resend_after_;
}

// Rows the server surely does not have (refused, not listed, never written)
// are new again.
void TReceiptProcessor::BackToNew(const std::vector<std::string>& ids) {
  Statements back;
  for (const auto& id : ids) {
    back.push_back({"UPDATE [receipts] SET [status] = 0 WHERE [status] = ? AND [id] = ?",
                    {std::int64_t{kStatusInFlight}, id}});
    Answered(id);
  }
  std::shared_lock lock(FLock);
  FDB->ExecBatch(back);
}

std::optional<std::string> TReceiptProcessor::StoreReceipt(const nlohmann::json& receipt, int status) {
  const std::string id = NewReceiptId();
  Statements store{{"INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, ?)",
                    {id, Compact(receipt), static_cast<std::int64_t>(status)}},
                   NumberInsert(id, receipt)};
  if (status == kStatusInFlight) SentNow(id);
  bool ok = false;
  {
    std::shared_lock lock(FLock);
    ok = FDB->ExecBatch(store);
  }
  if (!ok) {
    Answered(id);
    FLog->Add("[TReceiptProcessor.StoreReceipt] Не удалось сохранить чек [" + FDB->LastError() + "]", lmError);
    return std::nullopt;
  }
  return id;
}

bool TReceiptProcessor::SendStored(const std::string& id, nlohmann::json receipt) {
  receipt["point_work_id"] = id;
  bool written = false;
  const auto reply = FTCPClient ? FTCPClient->SendRequest(receipt, kRequestTimeoutMs, &written) : std::nullopt;
  if (!reply) {
    // Not written: surely not there, the send pass offers it again. Written
    // without an answer: under way until the time-out.
    if (!written) BackToNew({id});
    return false;
  }
  const bool result = JsonGetInt(*reply, "rc") == 1;
  if (!result) {
    BackToNew({id});
    return false;
  }
  try {
    std::shared_lock lock(FLock);
    const auto update = ResultUpdate(*reply, id, false);
    FDB->Exec(update.first, update.second);
  } catch (const std::exception& e) {
    FLog->Add("[TReceiptProcessor.AddNewReceipt] [" + std::string(e.what()) + "]", lmError);
  }
  Answered(id);
  return true;
}

bool TReceiptProcessor::AddNewReceipt(nlohmann::json receipt) {
  const auto id = StoreReceipt(receipt, kStatusInFlight);
  return id && SendStored(*id, std::move(receipt));
}

bool TReceiptProcessor::AddNewReceiptsPocket(nlohmann::json& packet) {
  auto it = packet.find("receipts");
  if (!packet.is_object() || it == packet.end() || !it->is_array()) return false;
  Statements inserts;
  std::vector<std::string> ids;
  for (auto& r : *it) {
    const std::string id = NewReceiptId();
    inserts.push_back({"INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, 0)", {id, Compact(r)}});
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

bool TReceiptProcessor::ReleaseHeld(const std::vector<std::pair<std::string, nlohmann::json>>& receipts) {
  Statements release;
  for (const auto& [id, doc] : receipts)
    release.push_back({"UPDATE [receipts] SET [commands] = ?, [status] = 0 WHERE [id] = ? AND [status] = ?",
                       {Compact(doc), id, std::int64_t{kStatusHeld}}});
  bool ok = false;
  {
    std::shared_lock lock(FLock);
    ok = FDB->ExecBatch(release);
  }
  if (ok) FNewReceiptsToSend = true;
  return ok;
}

std::optional<TLastDoc> TReceiptProcessor::LastDoc() {
  std::shared_lock lock(FLock);
  const auto rows =
      FDB->Select("SELECT [doc_number], [amount], [operation] FROM [doc_counter] ORDER BY [doc_number] DESC LIMIT 1");
  if (!rows) return std::nullopt;
  TLastDoc last;
  if (!rows->empty()) {
    last.Number = ValueInt(rows->front(), "doc_number");
    const auto& a = rows->front().at("amount");
    if (const auto* d = std::get_if<double>(&a)) last.Amount = *d;
    else last.Amount = static_cast<double>(ValueInt(rows->front(), "amount"));
    last.Operation = static_cast<int>(ValueInt(rows->front(), "operation"));
  }
  return last;
}

void TReceiptProcessor::SendNewReceipts() {
  std::shared_lock lock(FLock);
  const auto rows = FDB->Select("SELECT rowid, * FROM [receipts] WHERE [status] = 0 OR [status] = ?",
                                {std::int64_t{kStatusInFlight}});
  if (!rows || rows->empty()) return;
  std::vector<const TRow*> due;
  for (const auto& r : *rows) {
    if (ValueInt(r, "status") == kStatusInFlight) {
      const std::string id = TrimText(ValueText(r, "id"));
      if (!SendDue(id)) continue;
      FLog->Add("Нет ответа сервера на отправку чека [" + id + "], отправляем повторно", lmWarning);
    }
    due.push_back(&r);
  }
  if (due.empty()) return;
  FLog->Add("Обнаружено [" + std::to_string(due.size()) + "] новых чеков на отправку");
  nlohmann::json request{{"type", "print_receipts_packet"}, {"receipts", nlohmann::json::array()}};
  Statements marks;
  std::vector<std::string> sent;
  for (const TRow* row : due) {
    const TRow& r = *row;
    const std::int64_t rowid = ValueInt(r, "rowid");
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
      marks.push_back({"UPDATE [receipts] SET [status] = -1 WHERE [rowid] = ?", {rowid}});
      FLog->Add(std::string("Не корректная запись чека [") + reason + "] Строка [" + std::to_string(rowid) + "]",
                lmError);
      continue;
    }
    doc["point_work_id"] = id;
    if (printer_type_ == 7) doc["max_symbols"] = 48;
    request["receipts"].push_back(doc);
    // Under way from now: no other pass sends it while the answer is pending.
    marks.push_back({"UPDATE [receipts] SET [status] = ? WHERE [rowid] = ?", {std::int64_t{kStatusInFlight}, rowid}});
    sent.push_back(id);
  }
  if (!FDB->ExecBatch(marks)) {
    FLog->Add("[TReceiptProcessor.SendNewReceipts] [" + FDB->LastError() + "]", lmError);
    return;
  }
  for (const auto& id : sent) SentNow(id);
  FLog->Add("Подготовлено [" + std::to_string(request["receipts"].size()) + "] новых чеков на отправку");
  lock.unlock();
  bool written = false;
  const auto reply = FTCPClient ? FTCPClient->SendRequest(request, kRequestTimeoutMs, &written) : std::nullopt;
  if (!reply) {
    FLog->Add("Не удалось отправить чека или получен не корректный ответ от сервера", lmError);
    if (!written) BackToNew(sent);
    return;
  }
  if (JsonGetInt(*reply, "rc") != 1) {
    FLog->Add("Произошла ошибка при отправке чеков [" + JsonGetString(*reply, "msg") + "]", lmError);
    BackToNew(sent);
    return;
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
      try {
        updates.push_back(ResultUpdate(e, id, false));
        listed.insert(id);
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
  // A row the reply does not list is new again and goes with the next pass.
  std::vector<std::string> unlisted;
  for (const auto& id : sent)
    if (!listed.count(id)) unlisted.push_back(id);
  BackToNew(unlisted);
}

void TReceiptProcessor::OnServerRequest(const nlohmann::json& message) {
  if (!message.is_object() || !message.contains("type") || JsonGetInt(message, "rc") != 1) return;
  const std::string type = platform::LowerCase(TrimText(JsonGetString(message, "type")));
  if (type == "fiscal_receipt")
    ReceiveReceipt(message);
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
    // A row still waiting for its send's answer is processed all the same.
    updates.push_back(
        {"UPDATE [receipts] SET [status] = 2, [server_work_id] = ? WHERE [status] IN (1, ?) AND [id] = ?",
         {work->get<std::int64_t>(), std::int64_t{kStatusInFlight}, JsonGetString(w, "point_work_id")}});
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
  const auto rows = FDB->Select("SELECT [rowid], [id], [server_work_id] FROM [receipts] WHERE [status] = 2");
  if (!rows) return;
  if (rows->empty()) {
    FGetReceipts = 0;
    return;
  }
  const int type = printer_type_;
  const char* format = type >= 1 && type <= 6 ? "epos" : type == 7 ? "star" : "rtf";
  nlohmann::json request{{"type", "get_receipts"}, {"receipt_format", format}, {"works", nlohmann::json::array()}};
  {
    std::lock_guard plock(printer_lock_);
    if (FPrinter) {
      const std::string model = FPrinter->GetPrinterModelName();
      if (!model.empty()) request["printer_model"] = model;
    }
  }
  Statements invalid;
  for (const auto& r : *rows) {
    const std::int64_t work = ValueInt(r, "server_work_id");
    if (work > 0)
      request["works"].push_back({{"work_id", work}, {"point_work_id", ValueText(r, "id")}});
    else
      invalid.push_back({"UPDATE [receipts] SET [status] = -1 WHERE [rowid] = ?", {ValueInt(r, "rowid")}});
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
      if (ReceiveReceipt(r)) --FGetReceipts;
    }
  }
  FReceiveReceiptEvent->Set();
  FNewReceipt = true;
}

bool TReceiptProcessor::ReceiveReceipt(const nlohmann::json& receipt) {
  try {
    if (JsonGetInt(receipt, "rc") != 1) return false;
    const auto update = ResultUpdate(receipt, JsonGetString(receipt, "point_work_id"), true);
    std::shared_lock lock(FLock);
    return FDB->Exec(update.first, update.second);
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
    std::lock_guard lock(printer_lock_);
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
    std::lock_guard lock(printer_lock_);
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
  while (!terminated_) {
    std::this_thread::sleep_for(ms(50));
    if (terminated_) break;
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
    try {
      if (whole_seconds(last_print) > 2 || FNewReceipt) {
        last_print = Steady::now();
        FNewReceipt = false;
        CheckForPrinting();
      }
    } catch (const std::exception& e) {
      FLog->Add("[TReceiptProcessor.Execute] [" + std::string(e.what()) + "]", lmError);
    }
    try {
      if (whole_seconds(last_send) > 2 || FNewReceiptsToSend) {
        last_send = Steady::now();
        FNewReceiptsToSend = false;
        SendNewReceipts();
      }
    } catch (const std::exception& e) {
      FLog->Add("[TReceiptProcessor.Execute] [" + std::string(e.what()) + "]", lmError);
    }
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
