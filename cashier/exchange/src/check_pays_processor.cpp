/*
 * Asks the server for the current status of uploaded payments and stores the statuses it returns.
 * The payments chosen are those whose stored server status is not final, or is not known in
 * payments_statuses. CheckPaysCount builds the request once per object through GetCheckPays, which
 * also records the sent server ids. Execute posts the request as "check_pays", and
 * ParsCheckResponse accepts only items for those ids. A full scan is stamped in the sender ini,
 * and runs made 1 to 60 minutes after it limit the query to payments of the last 30 minutes.
 */
#include "exchange/check_pays_processor.h"

#include <chrono>

#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "operations/pay_lifecycle.h"
#include "reply_values.h"
#include "sql_batch.h"

namespace tp {
namespace {

// Upper bound on server ids per request, used as the query's LIMIT.
constexpr int kMaxPays = 1000;

std::string CheckPaysSQL(bool recent) {
  const std::string filter = recent ? " AND [p].[date_pay] > ? " : "";
  // The first branch takes payments with a known non-final status, the second those whose status
  // is missing from payments_statuses. UNION removes duplicates, and the optional date filter
  // appears in both branches, which is why two parameters are bound.
  return "SELECT  [p].[server_id] AS [server_id]FROM  [payments] AS [p],  [payments_statuses] AS [ps] WHERE  "
         "[ps].[status] = [p].[server_status]  AND [ps].[is_final] = 0  AND [p].[server_id] > 0  AND "
         "[p].[server_status] > 0 " +
         filter +
         "UNION SELECT  [p].[server_id] AS [server_id]FROM  [payments] AS [p] WHERE  [p].[server_status] NOT IN "
         "(SELECT [ps].[status] FROM [payments_statuses] AS [ps] WHERE [ps].[status] > 0)  AND [p].[server_id] > 0  "
         "AND [p].[server_status] > 0 " +
         filter + "ORDER BY  [p].[server_id] LIMIT " + std::to_string(kMaxPays);
}

}  // namespace

TCheckPaysProcessor::TCheckPaysProcessor(std::int64_t thread_id)
    : TCustomProcessor(GlobalVars().PaymentsDB, "", thread_id), FCheckRequest({{"pays", nlohmann::json::array()}}) {}

int TCheckPaysProcessor::CheckPaysCount() {
  // The request is built on the first call only; later calls return the cached count.
  if (!FReadedCheckPays) GetCheckPays();
  return FCheckPaysCount;
}

void TCheckPaysProcessor::GetCheckPays() {
  FReadedCheckPays = true;
  FCheckPaysCount = 0;
  FCheckRequest = {{"pays", nlohmann::json::array()}};
  FSentIds.clear();

  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto last = ReadIniDateTime(FSndIni.FileName(), "payments", "last_full_status", now);
  const auto minutes = duration_cast<std::chrono::minutes>(now - last).count();
  // Example: a full scan 45 minutes ago makes this run recent, with since set to now minus 30
  // minutes. A gap of 0 minutes, more than 60, a missing key (its default is now, so 0) or a clock
  // set back all give a full scan that restamps the key.
  const bool recent = minutes >= 1 && minutes <= 60;
  TSQLParams params;
  if (recent) {
    const std::string since = exch::FormatLocalSQL(now - std::chrono::minutes(30));
    params = {since, since};
  } else {
    WriteIniDateTime(FSndIni.FileName(), "payments", "last_full_status", now);
  }
  const std::string sql = CheckPaysSQL(recent);
  if (!FDB->Select(sql, params)) {
    FLog.Add("[TCheckPaysProcessor.GetCheckPays] [" + FDB->LastError() + "]", lmError);
    FLog.Add(sql, lmSQL);
    return;
  }
  for (TGQuery& q = FDB->Query(); !q.Eof(); q.Next()) {
    const std::int64_t id = q.FieldByName("server_id").AsInteger();
    FCheckRequest["pays"].push_back({{"server_id", id}});
    FSentIds.insert(id);
    ++FSendedPaysCount;
  }
  FDB->Query().Close();
  FCheckPaysCount = static_cast<int>(FCheckRequest["pays"].size());
}

bool TCheckPaysProcessor::ParsCheckResponse(const nlohmann::json& reply) {
  if (!reply.is_object() || !reply.contains("pays") || !reply["pays"].is_array()) {
    FLog.Add("Ответ сервера не содержит информации о платежах");
    // A reply without a "pays" array is logged and still counts as success.
    return true;
  }
  struct Update {
    std::int64_t status, server_id;
  };
  // Every status of the server (above 0) is stored, final or not. The
  // desk's own statuses (0 and below) are never taken from a reply: a -10
  // would put the payment back into the upload.
  std::vector<Update> updates;
  for (const auto& item : reply["pays"]) {
    const auto server_id = exch::ReplyInteger(item, "server_id");
    const auto status = exch::ReplyInteger(item, "server_status");
    // Only payments of this request, with numbers for both values.
    if (!server_id || !status || !FSentIds.count(*server_id)) {
      FLog.Add("[TCheckPaysProcessor.ParsCheckResponse] Пропущен элемент ответа [" + exch::ReplyText(item) + "]",
               lmWarning);
      continue;
    }
    if (*status <= 0) {
      FLog.Add("[TCheckPaysProcessor.ParsCheckResponse] Статус [" + std::to_string(*status) + "] платежа [" +
                   std::to_string(*server_id) + "] не статус сервера, не сохранен",
               lmWarning);
      continue;
    }
    updates.push_back({*status, *server_id});
  }
  if (updates.empty()) {
    FLog.Add("Статус платежей успешно обновлен");
    return true;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> polled;
  for (const auto& u : updates) polled.emplace_back(u.server_id, u.status);
  try {
    // All statuses are stored in one StorePolled call; if it throws, its SQL is logged and the
    // reply counts as failed.
    TPayLifecycle(*FDB).StorePolled(polled);
  } catch (const std::exception& e) {
    FLog.Add("[TCheckPaysProcessor.ParsCheckResponse] [" + std::string(e.what()) + "]", lmError);
    FLog.Add(TPayLifecycle::PolledSQL(), lmSQL);
    return false;
  }
  FLog.Add("Статус платежей успешно обновлен");
  return true;
}

void TCheckPaysProcessor::Execute() {
  FResult = true;
  const int count = CheckPaysCount();
  // With nothing to ask, the start and end events are still raised and the run succeeds.
  if (count == 0) {
    SendStart();
    SendEnd();
    return;
  }
  FLog.Add("Обнаружено [" + std::to_string(count) + "] платежей для запроса статуса, начинаем отправку");
  nlohmann::json reply;
  SendStart();
  const bool posted = FConnect.Post("check_pays", FCheckRequest, reply, true);
  SendEnd();
  // A failed post leaves FResult false and the reply unparsed.
  FResult = posted;
  if (posted) {
    FResult = ParsCheckResponse(reply);
    if (FResult) FLog.Add("Успешно обновлено [" + std::to_string(count) + "] платежей");
    else FLog.Add("Обновление [" + std::to_string(count) + "] платежей завершилась неудачей");
  }
}

}  // namespace tp
