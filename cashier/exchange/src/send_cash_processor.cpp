/*
 * Collects unsent shifts, cash operations and encashments from the local cash database into one
 * request, posts it to "cash_info", and marks the rows the server confirms. GetRequest clears the
 * id sets and counters and then runs the four Get* readers. Each reader adds one request member
 * and records the local ids it sent. ParsResponse accepts only reply elements whose rowid is in
 * the matching set, so GetRequest must run before it in the same Execute.
 */
#include "exchange/send_cash_processor.h"

#include <vector>

#include "foundation/global_vars.h"
#include "reply_values.h"
#include "sql_batch.h"

namespace tp {
namespace {

// Builds one account row's amounts. The shifts_amount rowid is selected explicitly as [sa].[rowid]
// because SELECT * over the join would not name it.
nlohmann::json Amounts(TGQuery& q) {
  return {{"rowid", q.FieldByName("rowid").AsInteger()},
          {"cash_summ_start", q.FieldByName("cash_summ_start").AsCurrency()},
          {"cash_summ_end", q.FieldByName("cash_summ_end").AsCurrency()},
          {"amount", q.FieldByName("amount").AsCurrency()}};
}

}  // namespace

TSendCashProcessor::TSendCashProcessor(std::int64_t thread_id) : TCustomProcessor(GlobalVars().CashDB, "", thread_id) {}

// An open, unsent shift is sent under "current_shift" without setting sended. Its header fields
// come from the first joined row, while every row's id is recorded.
void TSendCashProcessor::GetCurrentShift(nlohmann::json& request) {
  const std::string sql =
      "SELECT *, [sa].[rowid] FROM [shifts] AS [s] LEFT OUTER JOIN [shifts_amount] AS [sa] ON ([s].[id] = "
      "[sa].[shift_id]) WHERE [s].[closed] = 0 AND [s].[sended] = 0";
  try {
    if (!FDB->Select(sql)) {
      FLog.Add("Не удалось получить данные о закрытых сменах для отправки [" + FDB->LastError() + "]", lmWarning);
      return;
    }
    TGQuery& q = FDB->Query();
    // With no open shift the request gets no "current_shift" member, and FCurrentIds stays empty.
    if (q.IsEmpty()) return;
    nlohmann::json shift = nlohmann::json::object();
    shift["id"] = q.FieldByName("id").AsInteger();
    shift["guid"] = q.FieldByName("guid").AsString();
    shift["date_open"] = q.FieldByName("date_open").AsString();
    shift["amount_kkm"] = q.FieldByName("amount_kkm").AsCurrency();
    shift["fr_id"] = exch::IntegerOrMinusOne(q.FieldByName("fr_id").AsString());
    shift["cash_summ_start_kkm"] = q.FieldByName("cash_summ_start_kkm").AsCurrency();
    shift["open_user_id"] = q.FieldByName("open_user_id").AsInteger();
    shift["kkm_info"] = exch::ParseStoredJson(q.FieldByName("kkm_info").AsString());
    shift["amounts"] = nlohmann::json::object();
    for (; !q.Eof(); q.Next()) {
      FCurrentIds.insert(q.FieldByName("id").AsInteger());
      const std::string account = q.FieldByName("account").AsString();
      // A shift without any shifts_amount row comes back from the LEFT JOIN with an empty account,
      // so it gets no amounts entry.
      if (!account.empty()) shift["amounts"][account] = Amounts(q);
    }
    q.Close();
    request["current_shift"] = std::move(shift);
  } catch (const std::exception& e) {
    FLog.Add("[TSendCashProcessor.GetCurrentShift] [" + std::string(e.what()) + "]", lmError);
    // Clearing the ids makes ParsResponse skip any reply for the current shift after a failure
    // here.
    FCurrentIds.clear();
  }
}

void TSendCashProcessor::GetShifts(nlohmann::json& request) {
  const std::string sql =
      "SELECT *, [sa].[rowid] FROM [shifts] AS [s] LEFT OUTER JOIN [shifts_amount] AS [sa] ON ([s].[id] = "
      "[sa].[shift_id]) WHERE [s].[closed] = 1 AND [s].[sended] = 0";
  try {
    if (!FDB->Select(sql)) {
      FLog.Add("[TSendCashProcessor.GetShifts] Не удалось получить данные о закрытых сменах для отправки [" +
                   FDB->LastError() + "]",
               lmWarning);
      FShiftsCount = 0;
      return;
    }
    TGQuery& q = FDB->Query();
    // RecordCount counts joined rows, one per account row of each shift. Execute only checks it
    // against zero.
    FShiftsCount = q.RecordCount();
    if (q.IsEmpty()) return;
    nlohmann::json shifts = nlohmann::json::object();
    for (; !q.Eof(); q.Next()) {
      const std::int64_t id = q.FieldByName("id").AsInteger();
      const std::string name = std::to_string(id);
      // Shifts are keyed by the id as text. The first joined row of an id fills the header, and
      // later rows only add their account amounts.
      if (!shifts.contains(name)) {
        FShiftIds.insert(id);
        shifts[name] = {{"guid", q.FieldByName("guid").AsString()},
                        {"date_open", q.FieldByName("date_open").AsString()},
                        {"date_close", q.FieldByName("date_close").AsString()},
                        {"closed", q.FieldByName("closed").AsBoolean()},
                        {"amount_kkm", q.FieldByName("amount_kkm").AsCurrency()},
                        {"fr_id", exch::IntegerOrMinusOne(q.FieldByName("fr_id").AsString())},
                        {"cash_summ_start_kkm", q.FieldByName("cash_summ_start_kkm").AsCurrency()},
                        {"cash_summ_end_kkm", q.FieldByName("cash_summ_end_kkm").AsCurrency()},
                        {"open_user_id", q.FieldByName("open_user_id").AsInteger()},
                        {"close_user_id", q.FieldByName("close_user_id").AsInteger()},
                        {"kkm_info", exch::ParseStoredJson(q.FieldByName("kkm_info").AsString())},
                        {"amounts", nlohmann::json::object()}};
      }
      const std::string account = q.FieldByName("account").AsString();
      if (!account.empty()) shifts[name]["amounts"][account] = Amounts(q);
    }
    q.Close();
    request["shifts"] = std::move(shifts);
  } catch (const std::exception& e) {
    FLog.Add("[TSendCashProcessor.GetShifts] [" + std::string(e.what()) + "]", lmError);
    FShiftsCount = 0;
    // FShiftIds is cleared and the count zeroed so a half-built section is neither counted by
    // Execute nor accepted by ParsResponse.
    FShiftIds.clear();
  }
}

void TSendCashProcessor::GetCash(nlohmann::json& request) {
  const std::string sql =
      "SELECT [c].[rowid], [s].[guid], [c].[amount], [c].[date_cash], [c].[account], [c].[mean], "
      "[c].[operation_type], [c].[user_id] FROM [cash] AS [c], [shifts] AS [s] WHERE [c].[shift_id] = [s].[id] AND "
      "[c].[sended] = 0 LIMIT 500";
  try {
    if (!FDB->Select(sql)) {
      FLog.Add("[TSendCashProcessor.GetCash] Не удалось получить данные об инкассациях/внесения для отправки [" +
                   FDB->LastError() + "]",
               lmWarning);
      FCashCount = 0;
      return;
    }
    TGQuery& q = FDB->Query();
    FCashCount = q.RecordCount();
    if (q.IsEmpty()) return;
    nlohmann::json cashes = nlohmann::json::array();
    for (; !q.Eof(); q.Next()) {
      const std::int64_t rowid = q.FieldByName("rowid").AsInteger();
      FCashIds.insert(rowid);
      cashes.push_back({{"rowid", rowid},
                        {"shift_guid", q.FieldByName("guid").AsString()},
                        {"amount", q.FieldByName("amount").AsCurrency()},
                        {"date_cash", q.FieldByName("date_cash").AsString()},
                        {"user_id", q.FieldByName("user_id").AsInteger()},
                        {"mean", q.FieldByName("mean").AsInteger()},
                        {"operation_type", q.FieldByName("operation_type").AsInteger()},
                        {"account", q.FieldByName("account").AsString()}});
    }
    q.Close();
    request["cashes"] = std::move(cashes);
  } catch (const std::exception& e) {
    FLog.Add("[TSendCashProcessor.GetCash] [" + std::string(e.what()) + "]", lmError);
    FCashCount = 0;
    FCashIds.clear();
  }
}

void TSendCashProcessor::GetEncash(nlohmann::json& request) {
  const std::string sql =
      "SELECT [e].rowid, [s].[guid], [e].[amount], [e].[date_encash], [e].[account], [e].[encash_type], "
      "[e].[user_id], [e].[encash_send_to], [e].[cash_summ_end], [e].[cash_summ_end_kkm] FROM [encash] AS [e], "
      "[shifts] AS [s] WHERE [e].[shift_id] = [s].[id] AND [e].[sended] = 0 LIMIT 100";
  try {
    if (!FDB->Select(sql)) {
      FLog.Add("Не удалось получить данные об инкассациях/внесения для отправки [" + FDB->LastError() + "]",
               lmWarning);
      FEncashCount = 0;
      return;
    }
    TGQuery& q = FDB->Query();
    FEncashCount = q.RecordCount();
    if (q.IsEmpty()) return;
    nlohmann::json encashes = nlohmann::json::array();
    for (; !q.Eof(); q.Next()) {
      const std::int64_t rowid = q.FieldByName("rowid").AsInteger();
      FEncashIds.insert(rowid);
      encashes.push_back({{"rowid", rowid},
                          {"shift_guid", q.FieldByName("guid").AsString()},
                          {"amount", q.FieldByName("amount").AsCurrency()},
                          {"date_encash", q.FieldByName("date_encash").AsString()},
                          {"user_id", q.FieldByName("user_id").AsInteger()},
                          {"encash_send_to", q.FieldByName("encash_send_to").AsInteger()},
                          {"encash_type", q.FieldByName("encash_type").AsInteger()},
                          {"account", q.FieldByName("account").AsString()},
                          {"cash_summ_end", q.FieldByName("cash_summ_end").AsCurrency()},
                          {"cash_summ_end_kkm", q.FieldByName("cash_summ_end_kkm").AsCurrency()}});
    }
    q.Close();
    request["encashes"] = std::move(encashes);
  } catch (const std::exception& e) {
    FLog.Add("[TSendCashProcessor.GetEncash] [" + std::string(e.what()) + "]", lmError);
    FEncashCount = 0;
    FEncashIds.clear();
  }
}

nlohmann::json TSendCashProcessor::GetRequest() {
  nlohmann::json request = nlohmann::json::object();
  // The Get* readers only insert into the sets, so the sets and counters are reset here before
  // each report is built.
  FCashCount = FEncashCount = FShiftsCount = 0;
  FCurrentIds.clear();
  FShiftIds.clear();
  FCashIds.clear();
  FEncashIds.clear();
  GetCurrentShift(request);
  GetShifts(request);
  GetCash(request);
  GetEncash(request);
  return request;
}

// Each reply section holds elements with server_id and rowid. The matching statements of one
// section are passed together to RunInTransaction. A failing section sets the result to false but
// does not stop the remaining sections.
bool TSendCashProcessor::ParsResponse(const nlohmann::json& resp) {
  struct Section {
    const char* member;
    const char* sql;
    const std::set<std::int64_t>* sent;
    const char* failure;
  };
  const Section sections[] = {
      {"current_shift", "UPDATE [shifts] SET [server_id] = ? WHERE [id] = ?;", &FCurrentIds,
       "Не удалось обновить отправленные смены"},
      {"shifts", "UPDATE [shifts] SET [sended] = 1, [server_id] = ? WHERE [id] = ?;", &FShiftIds,
       "Не удалось обновить отправленные смены"},
      {"encashes", "UPDATE [encash] SET [sended] = 1, [server_id] = ? WHERE [rowid] = ?;", &FEncashIds,
       "Не удалось обновить отправленные инкассации/внесения"},
      {"cashes", "UPDATE [cash] SET [sended] = 1, [server_id] = ? WHERE [rowid] = ?;", &FCashIds,
       "Не удалось обновить отправленные оплаты"},
  };
  // A reply that is not an object changes nothing and counts as success.
  if (!resp.is_object()) return true;
  bool result = true;
  try {
    for (const auto& section : sections) {
      if (!resp.contains(section.member) || !resp[section.member].is_array() || resp[section.member].empty()) continue;
      std::vector<exch::SqlStatement> statements;
      for (const auto& e : resp[section.member]) {
        const auto server_id = exch::ReplyInteger(e, "server_id");
        const auto rowid = exch::ReplyInteger(e, "rowid");
        // Only rows of this report, with numbers for both values.
        if (!server_id || !rowid || !section.sent->count(*rowid)) {
          FLog.Add(std::string("[TSendCashProcessor.ParsResponse] Пропущен элемент ответа [") + section.member + "] [" +
                       exch::ReplyText(e) + "]",
                   lmWarning);
          continue;
        }
        // server_id binds to the first "?" and rowid to the second, matching the order in each
        // UPDATE text.
        statements.push_back({section.sql, {*server_id, *rowid}});
      }
      if (statements.empty()) continue;
      std::string error;
      if (!exch::RunInTransaction(*FDB, statements, &error)) {
        FLog.Add(std::string(section.failure) + " [" + error + "]", lmWarning);
        // Only the statement text is logged, not the bound values.
        FLog.Add(section.sql, lmSQL);
        result = false;
      }
    }
  } catch (const std::exception& e) {
    FLog.Add("[TSendCashProcessor.ParsResponse] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
  return result;
}

void TSendCashProcessor::Execute() {
  nlohmann::json request = GetRequest();
  FResult = true;
  // The open shift is not part of this check, so an open shift alone never triggers a post.
  // SendStart and SendEnd are still called as a pair.
  if (FCashCount == 0 && FEncashCount == 0 && FShiftsCount == 0) {
    SendStart();
    SendEnd();
    return;
  }
  FLog.Add("Начинаем отправку информации о деньгах...");
  if (FCashCount > 0) FLog.Add("Не отправленных оплат [" + std::to_string(FCashCount) + "]");
  if (FEncashCount > 0) FLog.Add("Не отправленных внесений/выплат [" + std::to_string(FEncashCount) + "]");
  if (FShiftsCount > 0) FLog.Add("Не отправленных смен [" + std::to_string(FShiftsCount) + "]");
  nlohmann::json reply;
  SendStart();
  FResult = FConnect.Post("cash_info", request, reply, true);
  SendEnd();
  if (!FResult) return;
  // A missing "rc" counts as 0. In that case the reply is not parsed, and FResult stays as Post
  // returned it.
  if (exch::ReplyInteger(reply, "rc").value_or(0) == 0) return;
  FResult = ParsResponse(reply);
  if (FResult) FLog.Add("Информации о деньгах успешно отправлена");
}

}  // namespace tp
