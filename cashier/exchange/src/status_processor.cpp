/*
 * Sends the terminal status to the server as an empty "cashier-point-param" request and applies
 * what the reply asks for. A non-zero rc runs UpdateConfig. A zero rc only checks the hashes and
 * balance. The sections write the information_terminal and settings tables, the payment-status and
 * cash reference tables, the updater INI file and its rule files, and the hashes kept in FSndIni.
 * Changed hashes queue commands through AddCommand and AddCommandByName. Each section runs on its
 * own, so one failing section leaves the rest applied.
 */
#include "exchange/status_processor.h"

#include <fstream>
#include <map>
#include <vector>

#include "exchange/balance_processor.h"
#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "platform/ini.h"
#include "reply_values.h"
#include "sql_batch.h"

namespace tp {
namespace {

using exch::RunInTransaction;
using Statement = exch::SqlStatement;

// A value as the tables keep it: text, "" for null, LF as CR LF.
std::string StoredText(const nlohmann::json& v) {
  // ReplyText gives the text, and each bare LF gets a CR before it while existing CR LF pairs
  // stay: "a\nb\r\nc" becomes "a\r\nb\r\nc".
  const std::string text = exch::ReplyText(v);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// A flag column of a reference row: a Boolean or a number, stored as a number.
std::optional<std::int64_t> FlagValue(const nlohmann::json& obj, const char* name) {
  // Gives nothing for a non-object or a missing member. true gives 1 and false gives 0; anything
  // else goes through ReplyInteger, which may give nothing.
  if (!obj.is_object() || !obj.contains(name)) return std::nullopt;
  const auto& v = obj[name];
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return exch::ReplyInteger(v);
}

// A missing, non-array or empty member all give false, so such a list leaves its table as it is.
bool StatusNonEmptyArray(const nlohmann::json& obj, const char* name) {
  return obj.contains(name) && obj[name].is_array() && !obj[name].empty();
}

}  // namespace

// The file paths are copied from GlobalVars at construction.
TStatusProcessor::TStatusProcessor(std::int64_t thread_id)
    : TCustomProcessor(GlobalVars().SettingsDB, "", thread_id),
      FTerminalSettFile(GlobalVars().TerminalIni),
      FSenderSettFile(GlobalVars().SenderIni),
      FHardwareSettFile(GlobalVars().HardwareIni),
      FConnectionSettFile(GlobalVars().ConnectionIni) {}

void TStatusProcessor::Execute() {
  FResult = false;
  FLog.Add("Начинаем отправку данных о состоянии терминала...");
  nlohmann::json request = nlohmann::json::object();
  nlohmann::json reply;
  // SendStart and SendEnd bracket the post whether or not it succeeds. A failed post leaves
  // FResult false and applies nothing.
  SendStart();
  FResult = FConnect.Post("cashier-point-param", request, reply, true);
  SendEnd();
  if (!FResult) return;
  // A missing or non-numeric rc counts as 0, meaning nothing to update.
  const std::int64_t rc = exch::ReplyInteger(reply, "rc").value_or(0);
  if (rc != 0) {
    // UpdateConfig returns true on every path, so a failing section shows only in the log.
    FResult = UpdateConfig(reply);
    if (FResult) FLog.Add("Параметры терминала успешно обновлены");
  } else {
    FLog.Add("Обновление параметров терминала не требуется");
    UpdateHashes(reply.value("hashes", nlohmann::json()));
    UpdateBalance(reply.value("balance", nlohmann::json()));
    FResult = true;
  }
}

bool TStatusProcessor::UpdateConfig(const nlohmann::json& reply) {
  // A reply that is not an object applies nothing and still counts as success.
  if (!reply.is_object()) return true;
  const std::int64_t rc = exch::ReplyInteger(reply, "rc").value_or(0);
  // Each section on its own: a failing one leaves the others applied.
  auto section = [this](const char* name, auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      FLog.Add(std::string("[TStatusProcessor.") + name + "] [" + e.what() + "]", lmError);
    }
  };
  // An absent member becomes JSON null, which each Update method refuses by its type check.
  auto member = [&reply](const char* name) { return reply.contains(name) ? reply[name] : nlohmann::json(); };
  // Only rc 1 applies the parameter sections. Any other non-zero rc still applies the hashes, the
  // balance and the status hash.
  if (rc == 1) {
    section("UpdatePointParams", [&] { UpdatePointParams(member("point_params")); });
    section("UpdateUpdaterProfiles", [&] { UpdateUpdaterProfiles(member("update_settings")); });
    section("UpdatePaymentStatuses", [&] { UpdatePaymentStatuses(member("payment_statuses")); });
    if (member("cash_references").is_object())
      section("UpdateCashReferences", [&] { UpdateCashReferences(member("cash_references")); });
    if (member("settings").is_object()) section("UpdateSettings", [&] { UpdateSettings(member("settings")); });
  }
  section("UpdateHashes", [&] { UpdateHashes(member("hashes")); });
  section("UpdateBalance", [&] { UpdateBalance(member("balance")); });
  // The status hash is written even when earlier sections failed. A value with a line break is
  // refused because it would split the INI line.
  section("UpdateConfig", [&] {
    const std::string hash = exch::ReplyText(member("hash"));
    if (exch::HasLineBreak(hash)) {
      FLog.Add("[TStatusProcessor.UpdateConfig] Недопустимое значение хеша [hash]", lmWarning);
      return;
    }
    FSndIni.WriteString("hashes", "status", hash);
  });
  return true;
}

// Reads every stored key and matches incoming names without regard to ASCII case. An unchanged
// value is skipped, a changed one is updated under its stored spelling, and a new one is inserted
// under its incoming spelling. Stored keys absent from values are kept. Example: stored "Foo"="1"
// and incoming {"foo":"2","bar":"x"} give an UPDATE of Foo and an INSERT of bar, run as one
// transaction.
bool TStatusProcessor::UpdateKeyValues(TSQLiteDB& db, const std::string& table, const nlohmann::json& values,
                                       const char* tag) {
  const std::string select = "SELECT key, value FROM " + table;
  if (!db.Select(select)) {
    FLog.Add(std::string(tag) + " [" + db.LastError() + "]", lmError);
    FLog.Add(select, lmSQL);
    return false;
  }
  // Stored keys by their lower-case name.
  std::map<std::string, std::pair<std::string, std::string>> stored;
  for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
    const std::string key = q.FieldByName("key").AsString();
    // When two stored keys differ only in case, emplace keeps the first row read.
    stored.emplace(exch::LowerAscii(key), std::make_pair(key, q.FieldByName("value").AsString()));
  }
  // The query is closed before the transaction runs on the same database.
  db.Query().Close();
  std::vector<Statement> updates, inserts;
  for (const auto& [name, value] : values.items()) {
    const std::string text = StoredText(value);
    auto it = stored.find(exch::LowerAscii(name));
    if (it == stored.end())
      inserts.push_back({"INSERT INTO " + table + " (key, value) VALUES (?, ?);", {name, text}});
    else if (it->second.second != text)
      updates.push_back({"UPDATE " + table + " SET value = ? WHERE key = ?;", {text, it->second.first}});
  }
  // When nothing changed, no transaction is opened.
  if (updates.empty() && inserts.empty()) return true;
  updates.insert(updates.end(), inserts.begin(), inserts.end());
  std::string error;
  if (!RunInTransaction(db, updates, &error)) {
    FLog.Add(std::string(tag) + " [" + error + "]", lmError);
    return false;
  }
  return true;
}

bool TStatusProcessor::UpdatePointParams(const nlohmann::json& params) {
  if (!params.is_object()) return false;
  const std::string select = "SELECT key, value FROM information_terminal";
  // The select only checks that the table can be read; its rows are not used.
  if (!FDB->Select(select)) {
    FLog.Add("[TStatusProcessor.UpdatePointParams] [" + FDB->LastError() + "]", lmError);
    FLog.Add(select, lmSQL);
    return false;
  }
  FDB->Query().Close();
  // The program-wide values belong to the main thread.
  Synchronize([&params] {
    TCashierGlobalVar& v = CashierVars();
    const std::pair<const char*, std::string*> texts[] = {
        {"operator_address", &v.OperatorAddress}, {"operator_name", &v.OperatorName},
        {"operator_INN", &v.OperatorINN},         {"agent_name", &v.AgentName},
        {"agent_INN", &v.AgentINN},               {"agent_address", &v.AgentAddress},
        {"agent_phone", &v.AgentPhone},           {"agent_doc_num", &v.AgentDocNum},
        {"agent_doc_date", &v.AgentDocDate},      {"point_address", &v.PointAddress},
        {"service_phone", &v.ServicePhone}};
    // A point_num that is not an integer or lies outside int range leaves PointNum unchanged.
    if (params.contains("point_num"))
      if (const auto n = exch::ReplyInteger(params["point_num"]); n && *n >= INT32_MIN && *n <= INT32_MAX)
        v.PointNum = static_cast<int>(*n);
    // Only names present in params change; the others keep their values.
    for (const auto& [name, target] : texts)
      if (params.contains(name)) *target = exch::ReplyText(params[name]);
  });
  return UpdateKeyValues(*FDB, "information_terminal", params, "[TStatusProcessor.UpdatePointParams]");
}

bool TStatusProcessor::UpdateSettings(const nlohmann::json& settings) {
  if (!settings.is_object()) return false;
  // Opens its own connection to SettingsDB for the settings table.
  TSQLiteDB db(GlobalVars().SettingsDB);
  return UpdateKeyValues(db, "settings", settings, "[TStatusProcessor.UpdateSettings]");
}

bool TStatusProcessor::UpdateUpdaterProfiles(const nlohmann::json& profiles) {
  // An empty object is refused as well as a non-object.
  if (!profiles.is_object() || profiles.empty()) return false;
  platform::IniFile updater(GlobalVars().UpdaterIni);
  bool result = true;
  // For each profile, "rules" goes to a rules file, "hash" may queue an update, and any other key
  // becomes an INI value in the profile's section.
  for (const auto& [profile, body] : profiles.items()) {
    // The name becomes an INI section and a file name.
    if (!exch::IsPlainName(profile)) {
      FLog.Add("[TStatusProcessor.UpdateUpdaterProfiles] Недопустимое имя профиля [" + profile + "]", lmWarning);
      result = false;
      continue;
    }
    // A body that is not an object is skipped without changing the result.
    if (!body.is_object()) continue;
    for (const auto& [key, value] : body.items()) {
      if (key == "rules") {
        const std::string path = GlobalVars().AppPath + "rules-" + profile + ".txt";
        // The file is replaced; a failure to open or write it is logged.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << exch::ReplyText(value);
        if (!out) {
          FLog.Add("[TStatusProcessor.UpdateUpdaterProfiles] Не удалось записать файл [" + path + "]", lmError);
          result = false;
        }
      } else if (key == "hash") {
        // The hash is acted on only when the same body has autoupdate true, read directly from the
        // body, so key order does not matter.
        if (!JsonGetBool(body, "autoupdate", false)) continue;
        const std::string received = exch::UpperAscii(exch::ReplyText(value));
        if (exch::HasLineBreak(received)) {
          FLog.Add("[TStatusProcessor.UpdateUpdaterProfiles] Недопустимое значение хеша профиля [" + profile + "]",
                   lmWarning);
          continue;
        }
        // Compared in upper case; a difference queues stStartUpdate with "profile=HASH", for
        // example "main=ABC12". The stored hash is not changed here.
        const std::string stored = exch::UpperAscii(FSndIni.ReadString("hashes", profile, ""));
        if (stored != received) AddCommand(stStartUpdate, profile + "=" + received);
      } else {
        const std::string text = exch::ReplyText(value);
        // Both the key and the value end up in the INI file, so a non-plain key or a value with a
        // line break is refused.
        if (!exch::IsPlainName(key) || exch::HasLineBreak(text)) {
          FLog.Add("[TStatusProcessor.UpdateUpdaterProfiles] Недопустимый параметр [" + profile + "] [" + key + "]",
                   lmWarning);
          result = false;
          continue;
        }
        updater.WriteString(profile, key, text);
      }
    }
  }
  return result;
}

bool TStatusProcessor::UpdatePaymentStatuses(const nlohmann::json& statuses) {
  // A non-array or empty list leaves the table untouched.
  if (!statuses.is_array() || statuses.empty()) return false;
  static const char* const kFlags[] = {"is_error",         "is_final",         "may_be_reversed", "may_be_suspended",
                                       "may_be_resumed",   "may_be_repaid",    "may_be_canceled"};
  // The DELETE and every INSERT share one transaction, so the table is replaced as a whole or not
  // at all.
  std::vector<Statement> statements{{"DELETE FROM payments_statuses;", {}}};
  for (const auto& element : statuses) {
    const auto status = exch::ReplyInteger(element, "status");
    TSQLParams params;
    // Nine parameters: status, description and the seven flags in kFlags order, matching the
    // column list. Index 1 is built from an int64 and index 3 from text.
    params.reserve(9);
    bool ok = status.has_value();
    params.emplace_back(std::in_place_index<1>, status.value_or(0));
    params.emplace_back(std::in_place_index<3>, exch::ReplyText(element, "description"));
    for (const char* flag : kFlags) {
      const auto v = FlagValue(element, flag);
      // Every flag is still appended after a failure, so ok alone records that a value was
      // missing.
      ok = ok && v.has_value();
      params.emplace_back(std::in_place_index<1>, v.value_or(0));
    }
    // A row that is not complete refuses the whole table, which stays as it was.
    if (!ok) {
      FLog.Add("[TStatusProcessor.UpdatePaymentStatuses] Не верные данные статуса [" + exch::ReplyText(element) + "]",
               lmError);
      // Returns before any SQL runs.
      return false;
    }
    statements.push_back({"INSERT INTO payments_statuses (status, description, is_error, is_final, may_be_reversed, "
                          "may_be_suspended, may_be_resumed, may_be_repaid, may_be_canceled) VALUES (?, ?, ?, ?, ?, "
                          "?, ?, ?, ?);",
                          std::move(params)});
  }
  TSQLiteDB db(GlobalVars().PaymentsDB);
  std::string error;
  if (!RunInTransaction(db, statements, &error)) {
    FLog.Add("[TStatusProcessor.UpdatePaymentStatuses] [" + error + "]", lmError);
    return false;
  }
  // VACUUM runs only after a successful replacement, and its result is ignored.
  db.ExecSQL("VACUUM;");
  return true;
}

bool TStatusProcessor::UpdateCashReferences(const nlohmann::json& references) {
  if (!references.is_object()) return false;
  std::vector<Statement> statements;
  bool ok = true;
  // For a non-empty array, the table is cleared and refilled. A row lacking id or is_dec is
  // skipped but sets ok to false.
  auto id_name_dec = [&](const char* member, const std::string& table) {
    if (!StatusNonEmptyArray(references, member)) return;
    statements.push_back({"DELETE FROM [" + table + "];", {}});
    for (const auto& e : references[member]) {
      const auto id = exch::ReplyInteger(e, "id");
      const auto is_dec = FlagValue(e, "is_dec");
      if (!id || !is_dec) {
        ok = false;
        FLog.Add("[TStatusProcessor.UpdateCashReferences] Не верные данные [" + exch::ReplyText(e) + "]", lmError);
        continue;
      }
      statements.push_back({"INSERT INTO [" + table + "] ([id], [name], [is_dec]) VALUES (?, ?, ?);",
                            {*id, exch::ReplyText(e, "name"), *is_dec}});
    }
  };
  // An absent or empty list adds no statements, so its table keeps its rows.
  id_name_dec("cash_operations", "cash_operation_type");
  id_name_dec("encash_type", "encash_type");
  if (StatusNonEmptyArray(references, "encash_send_to")) {
    statements.push_back({"DELETE FROM [encash_send_to];", {}});
    for (const auto& e : references["encash_send_to"]) {
      const auto id = exch::ReplyInteger(e, "id");
      if (!id) {
        ok = false;
        FLog.Add("[TStatusProcessor.UpdateCashReferences] Не верные данные [" + exch::ReplyText(e) + "]", lmError);
        continue;
      }
      statements.push_back({"INSERT INTO [encash_send_to] ([id], [name], [descr_outcom], [descr_incom]) VALUES (?, ?, "
                            "?, ?);",
                            {*id, exch::ReplyText(e, "name"), exch::ReplyText(e, "descr_outcom"),
                             exch::ReplyText(e, "descr_incom")}});
    }
  }
  // Incomplete rows refuse the whole script, as a failed script would.
  if (!ok || statements.empty()) return false;
  // The database is opened only when there is something valid to write.
  TSQLiteDB db(GlobalVars().CashDB);
  std::string error;
  if (!RunInTransaction(db, statements, &error)) {
    FLog.Add("[TStatusProcessor.UpdateCashReferences] [" + error + "]", lmError);
    return false;
  }
  // VACUUM runs after the commit, and its result is ignored.
  db.ExecSQL("VACUUM;");
  return true;
}

// Compares each received hash with the one stored in FSndIni, both in upper case, and queues the
// matching command when they differ. A name with no stored hash reads the fallback text, so it
// matches only if the server sends that same text. The stored hashes are not changed here.
void TStatusProcessor::UpdateHashes(const nlohmann::json& hashes) {
  if (!hashes.is_object()) return;
  for (const auto& [name, value] : hashes.items()) {
    // The status hash, in any case, is stored by UpdateConfig instead.
    if (exch::UpperAscii(name) == "STATUS") continue;
    const std::string received = exch::UpperAscii(exch::ReplyText(value));
    const std::string stored = exch::UpperAscii(FSndIni.ReadString("hashes", name, "1234567890"));
    if (received == stored) continue;
    FLog.Add("Необходимо обновление параметров, устанавливаем комманду [Get" + name + "]");
    AddCommandByName(name);
  }
}

// A balance that is not an object is ignored.
void TStatusProcessor::UpdateBalance(const nlohmann::json& balance) {
  if (balance.is_object()) TBalanceProcessor::UpdateBalance(balance);
}

}  // namespace tp
