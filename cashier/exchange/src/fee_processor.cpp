/*
 * Fetches the server's list of services with their fee scales and home-page buttons, and writes
 * them into two SQLite databases: FDB, the fee database given to the base class, and FDBSrv, the
 * services database opened by Execute. Execute runs the steps in order. LoadServices caches each
 * stored service row and which columns hold text, then the request carries the stored hash, and a
 * reply whose rc is 0 ends the run with nothing changed. Otherwise ParseFee rewrites the top
 * buttons, and UpdateFee builds one SQL script per database from GetFeeSQL and
 * GetServiceUpdateSQL, which read LoadServices' caches and raise the counters Execute logs at the
 * end.
 */
#include "exchange/fee_processor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <set>

#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"

namespace tp {
namespace {

using nlohmann::json;

std::string FeeMemberText(const json& obj, const char* name) {
  if (!obj.is_object()) return std::string();
  auto it = obj.find(name);
  return it == obj.end() ? std::string() : TrimText(JsonValueText(*it));
}

// "rc" of a reply: a missing member reads as 0.
long long ReplyRc(const json& reply) {
  if (!reply.is_object()) return 0;
  auto it = reply.find("rc");
  if (it == reply.end()) return 0;
  return ParseInteger(JsonValueText(*it)).value_or(0);
}

// Integer text becomes its std::to_string form, so keys read from the database match the
// std::to_string(*id) lookups made later; other text is only trimmed.
std::string NumberKey(const std::string& text) {
  if (auto v = ParseInteger(text)) return std::to_string(*v);
  return TrimText(text);
}

}  // namespace

TFeeProcessor::TFeeProcessor(TSendType type, const std::string& params, std::int64_t thread_id)
    : TCustomProcessor(GlobalVars().FeeDB, "", thread_id) {
  FSendType = type;
  FParametrs = params;
}

TFeeProcessor::~TFeeProcessor() = default;

void TFeeProcessor::Execute() {
  FLog.Add("Начинаем запрос доступных сервисов и их комиссий...");
  if (!FDB) {
    FResult = false;
    return;
  }
  try {
    // Opened here rather than in the constructor so that a failure is logged and ends this run
    // with FResult false.
    FDBSrv = std::make_unique<TSQLiteDB>(GlobalVars().ServicesDB, "", false, false);
  } catch (const std::exception& e) {
    FLog.Add("[TFeeProcessor.Execute] [" + std::string(e.what()) + "]", lmError);
    FResult = false;
    return;
  }
  LoadServices();
  json request = GetFeeRequest();
  json response;
  SendStart();
  FResult = FConnect.Post("fee", request, response, true);
  SendEnd();
  if (FResult && ReplyRc(response) == 0) {
    FLog.Add("Обновление доступных сервисов и их комиссий не требуется");
    FResult = true;
    return;
  }
  if (FResult) FResult = ParseFee(response);
  if (FResult) {
    FLog.Add("Обновлено комиссий [" + std::to_string(FFeeUpdatedCount) + "]. Обновлено сервисов [" +
             std::to_string(FServicesUpdatedCount) + "]");
    FLog.Add("Доступно сервисов [" + std::to_string(FServicesEnabledCount) + "], не доступно сервисов [" +
             std::to_string(FServicesDisabledCount) + "]");
    FLog.Add("Запрос доступных сервисов и комиссий успешно завершен");
  }
}

void TFeeProcessor::LoadServices() {
  FServices.clear();
  FTextColumns.clear();
  // WHERE 1=2 returns no rows but still gives the column list; integer, float and boolean columns
  // are marked numeric, every other column text. If this select fails the map stays empty and
  // ColumnValue treats every column as numeric.
  if (FDBSrv->Select("SELECT * FROM services WHERE 1=2")) {
    TGQuery& q = FDBSrv->Query();
    for (int i = 0; i < q.FieldCount(); ++i) {
      const TFieldType t = q.Fields(i).DataType();
      FTextColumns[q.Fields(i).FieldName()] = !(IsIntegerFieldType(t) || IsFloatFieldType(t) || t == ftBoolean);
    }
  }
  if (!FDBSrv->Select("SELECT id, enable, prefix, priority, max_amount FROM services")) {
    FSrvDBError = true;
    return;
  }
  try {
    for (TGQuery& q = FDBSrv->Query(); !q.Eof(); q.Next()) {
      const std::string id = NumberKey(q.FieldByName("id").AsString());
      // Each stored service with an id below 100000 starts counted as disabled;
      // GetServiceUpdateSQL moves those the reply enables over to the enabled count.
      if (auto v = ParseInteger(id); v && *v < 100000) ++FServicesDisabledCount;
      TStoredService& s = FServices[id];
      s.enable = q.FieldByName("enable").AsBoolean() ? "1" : "0";
      s.prefix = q.FieldByName("prefix").AsString();
      s.priority = q.FieldByName("priority").AsString();
      s.max_amount = q.FieldByName("max_amount").AsString();
    }
  } catch (const std::exception& e) {
    FSrvDBError = true;
    FServices.clear();
    FLog.Add("[TFeeProcessor.LoadServices] [" + std::string(e.what()) + "]", lmError);
  }
}

json TFeeProcessor::GetFeeRequest() {
  json request = json::object();
  request["last_hash"] = FSndIni.ReadString("hashes", "fee", "");
  return request;
}

bool TFeeProcessor::ParseFee(const json& response) {
  // Absent members become null json, for which UpdateTopButtons is skipped and UpdateFee disables
  // every service.
  FFeeArr = response.is_object() && response.contains("fee_params") ? response["fee_params"] : json();
  FTopButtons = response.is_object() && response.contains("top_buttons") ? response["top_buttons"] : json();
  // The buttons' result is ignored: a failed button update neither stops the fee update nor
  // changes the run's result.
  if (FTopButtons.is_array()) (void)UpdateTopButtons();
  const bool result = UpdateFee();
  // The hash is stored only when UpdateFee succeeds, so after a failed update the next request
  // still sends the old hash.
  if (result) FSndIni.WriteString("hashes", "fee", FeeMemberText(response, "hash"));
  return result;
}

bool TFeeProcessor::ColumnValue(const std::string& column, const std::string& text, TSQLParam& value) const {
  bool is_text = false;
  for (const auto& [name, text_column] : FTextColumns) {
    if (name.size() == column.size() && std::equal(name.begin(), name.end(), column.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      is_text = text_column;
      break;
    }
  }
  if (is_text) {
    value = text;
    return true;
  }
  // Columns not marked as text, including names missing from FTextColumns, need text that
  // ParseSQLNumber accepts.
  auto number = ParseSQLNumber(text);
  if (!number) return false;
  value = *number;
  return true;
}

bool TFeeProcessor::GetFeeSQL(const json& element, TSQLScript& sql) {
  auto steps = element.find("step");
  // An element without a step array keeps its stored fee rows: nothing is queued and the fee
  // counter is not raised.
  if (steps == element.end() || !steps->is_array()) return true;
  const auto id = ParseInteger(FeeMemberText(element, "id"));
  if (!id) return false;
  TSQLScript inserts;
  for (const json& step : *steps) {
    if (!step.is_object() || step.size() != 4) continue;
    // A step needs exactly the four members from, to, pct and min; any other shape is skipped
    // without failing the element, but one unparseable number below fails it.
    if (!step.contains("from") || !step.contains("to") || !step.contains("pct") || !step.contains("min")) continue;
    TSQLParams values{*id};
    for (const char* name : {"from", "to", "pct", "min"}) {
      auto number = ParseSQLNumber(JsonValueText(step[name]));
      if (!number) return false;
      values.push_back(*number);
    }
    inserts.Add("INSERT INTO fee (id_service, start_fee, end_fee, fee, min_fee) VALUES (?, ?, ?, ?, ?);",
                std::move(values));
  }
  // With no usable step a single zero-fee row runs from 0 up to max_amount, or up to 1000000 when
  // max_amount is missing, unparseable or not above 0. The limit is rounded to two decimals
  // through text: a max_amount of 1500.456 gives 1500.46.
  if (inserts.Empty()) {
    TSQLParam upper = std::int64_t{1000000};
    auto max_amount = element.find("max_amount");
    if (max_amount != element.end()) {
      auto number = ParseSQLNumber(JsonValueText(*max_amount));
      double v = 0;
      if (number && std::holds_alternative<std::int64_t>(*number)) v = static_cast<double>(std::get<std::int64_t>(*number));
      else if (number && std::holds_alternative<double>(*number)) v = std::get<double>(*number);
      if (v > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", v);
        upper = std::strtod(buf, nullptr);
      }
    }
    inserts.Add("INSERT INTO fee (id_service, start_fee, end_fee, fee, min_fee) VALUES (?, 0, ?, 0, 0);",
                {*id, upper});
  }
  ++FFeeUpdatedCount;
  sql.Add("DELETE FROM fee WHERE id_service = ?;", {*id});
  sql.Append(inserts);
  return true;
}

bool TFeeProcessor::GetServiceUpdateSQL(const json& element, TSQLScript& sql) {
  const std::string id_text = FeeMemberText(element, "id");
  const auto id = ParseInteger(id_text);
  if (!id) return false;
  const std::string enabled = FeeMemberText(element, "enabled");
  // Only ids below 100000 take part in the counts; an enabled value parsing as the integer 1 moves
  // one service from disabled to enabled.
  if (*id < 100000) {
    auto flag = ParseSQLNumber(enabled);
    if (flag && std::holds_alternative<std::int64_t>(*flag) && std::get<std::int64_t>(*flag) == 1) {
      ++FServicesEnabledCount;
      --FServicesDisabledCount;
    }
  }
  auto stored_it = FServices.find(std::to_string(*id));
  const TStoredService stored = stored_it == FServices.end() ? TStoredService{} : stored_it->second;

  std::string pairs;
  TSQLParams values;
  // Appends "column=?" and its typed value; a value ColumnValue rejects is logged and fails the
  // element, which stops the whole services script.
  auto add = [&](const char* column, const std::string& text) {
    TSQLParam v;
    if (!ColumnValue(column, text, v)) {
      FLog.Add("[TFeeProcessor.GetServiceUpdateSQL] [Неверное значение [" + std::string(column) + "] = [" + text +
                   "] сервиса [" + id_text + "]]",
               lmError);
      return false;
    }
    pairs += (pairs.empty() ? "" : ",") + std::string(column) + "=?";
    values.push_back(std::move(v));
    return true;
  };
  // enable is written whenever the reply gives it, without comparing with the cache, because
  // UpdateFee first sets enable to 0 for every service; the other columns are written only when
  // their text differs from the cache.
  if (!enabled.empty() && !add("enable", enabled)) return false;
  const std::string prefix = FeeMemberText(element, "prefix");
  if (!prefix.empty() && prefix != stored.prefix && !add("prefix", prefix)) return false;
  const std::string priority = FeeMemberText(element, "priority");
  if (!priority.empty() && priority != stored.priority && !add("priority", priority)) return false;
  const std::string max_amount = FeeMemberText(element, "max_amount");
  if (!max_amount.empty() && max_amount != stored.max_amount && !add("max_amount", max_amount)) return false;
  if (pairs.empty()) return true;
  ++FServicesUpdatedCount;
  // The id goes last to fill the WHERE placeholder: a reply with enabled and a new prefix gives
  // "UPDATE services SET enable=?,prefix=? WHERE id=?;" with three values.
  values.emplace_back(*id);
  sql.Add("UPDATE services SET " + pairs + " WHERE id=?;", std::move(values));
  return true;
}

bool TFeeProcessor::UpdateFee() {
  TSQLScript services, fees;
  // Every service is disabled first; only services whose reply element sets enable are switched
  // back on, so services left out of the reply stay disabled.
  services.Add("UPDATE services SET enable = 0;");
  bool services_ok = true, fees_ok = true;
  if (FFeeArr.is_array()) {
    for (const json& element : FFeeArr) {
      if (!element.is_object()) {
        FLog.Add("[TFeeProcessor.UpdateFee] [Неверный элемент: " + JsonWrite(element, JsonOrder::Name, false) + "]",
                 lmError);
        services_ok = fees_ok = false;
        continue;
      }
      if (!GetFeeSQL(element, fees)) {
        FLog.Add("[TFeeProcessor.UpdateFee] [Неверная шкала комиссий: " + JsonWrite(element, JsonOrder::Name, false) +
                     "]",
                 lmError);
        fees_ok = false;
      }
      if (!GetServiceUpdateSQL(element, services)) services_ok = false;
    }
  } else {
    FLog.Add("Ответ сервера не содержит ни одного доступного сервиса, блокируем все сервисы");
  }

  // The fee script is all or nothing: one bad scale or non-object element skips every fee change
  // and sets FFeeDBError.
  if (!fees_ok) FFeeDBError = true;
  else if (!fees.Empty() && !RunSQLScript(*FDB, fees)) FFeeDBError = true;

  // The services script, including the global disable, runs only when every element gave valid
  // service data; only this outcome becomes the method's result.
  bool result = services_ok && RunSQLScript(*FDBSrv, services);
  if (!result) FSrvDBError = true;

  // When no enabled service remains under parent 200001, service 999 is enabled; a failed count
  // query skips this step.
  if (FDBSrv->Select("SELECT COUNT(s.[id]) AS \"count\" FROM services s, parent p WHERE s.[id] = p.[id_services] "
                     "AND p.[id_parent] = 200001 AND s.[enable] = 1")) {
    if (FDBSrv->Query().FieldByName("count").AsInteger() == 0 &&
        !FDBSrv->ExecSQL("UPDATE services SET enable = 1 WHERE id = 999"))
      FSrvDBError = true;
  }

  // VACUUM runs on both databases whatever happened before; its failure is only a warning and
  // leaves the result unchanged.
  for (TSQLiteDB* db : {FDB.get(), FDBSrv.get()}) {
    if (!db->ExecSQL("VACUUM"))
      FLog.Add("TFeeProcessor.UpdateFee: Произошла ошибка при выполнении команды VACUUM [" + db->LastError() + "]",
               lmWarning);
  }
  return result;
}

bool TFeeProcessor::UpdateTopButtons() {
  if (!FDBSrv->Select("SELECT * FROM top_services ORDER BY position, id_services")) return false;
  // Entries "position|id|order"; the separator keeps "1"+"23" apart from "12"+"3".
  std::set<std::string> stored, fresh, seen;
  try {
    // Stored rows become keys through NumberKey so they compare equal to the reply's
    // std::to_string keys; position 1, id 23, order 4 gives "1|23|4".
    for (TGQuery& q = FDBSrv->Query(); !q.Eof(); q.Next())
      stored.insert(NumberKey(q.FieldByName("position").AsString()) + "|" +
                    NumberKey(q.FieldByName("id_services").AsString()) + "|" +
                    NumberKey(q.FieldByName("order").AsString()));
  } catch (const std::exception& e) {
    FLog.Add("[TFeeProcessor.UpdateTopButtons] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
  std::string providers, categories;
  TSQLScript inserts;
  for (const json& button : FTopButtons) {
    const std::string id_text = FeeMemberText(button, "id_service");
    const auto id = ParseInteger(id_text);
    const auto position = ParseInteger(FeeMemberText(button, "position"));
    const auto order = ParseInteger(FeeMemberText(button, "order"));
    // One button lacking an integer id_service, position or order aborts the whole update and
    // leaves the table as it is.
    if (!id || !position || !order) {
      FLog.Add("[TFeeProcessor.UpdateTopButtons] [Неверная кнопка: " + JsonWrite(button, JsonOrder::Name, false) + "]",
               lmError);
      return false;
    }
    const std::string key = std::to_string(*position) + "|" + std::to_string(*id);
    // A second button with the same position and id is logged and skipped, whatever its order;
    // position 2 is logged as a category, any other as a provider.
    if (!seen.insert(key).second) {
      if (*position == 2) FLog.Add("Обнаружена дублирующаяся категория на главной странице [" + id_text + "]");
      else FLog.Add("Обнаружен дублирующийся провайдер на главной странице [" + id_text + "]");
      continue;
    }
    fresh.insert(key + "|" + std::to_string(*order));
    (*position == 2 ? categories : providers) += std::to_string(*id) + ", ";
    inserts.Add("INSERT INTO top_services (id_services, position, \"order\") VALUES (?, ?, ?);",
                {*id, *position, *order});
  }
  // Sets compare regardless of reply order, so an unchanged list is not rewritten; an empty or
  // fully skipped list also leaves the table untouched.
  if (stored == fresh || inserts.Empty()) return true;
  TSQLScript script;
  script.Add("DELETE FROM top_services;");
  script.Append(inserts);
  if (!RunSQLScript(*FDBSrv, script)) {
    FSrvDBError = true;
    return false;
  }
  if (providers.size() >= 2) providers.resize(providers.size() - 2);
  if (categories.size() >= 2) categories.resize(categories.size() - 2);
  FLog.Add("Получен обновленный список провайдеров на главной странице [" + providers + "]");
  FLog.Add("Получен обновленный список категорий на главной странице [" + categories + "]");
  SetFlag("top_reload");
  return true;
}

}  // namespace tp
