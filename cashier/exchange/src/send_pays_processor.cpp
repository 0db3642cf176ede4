/*
 * Uploads a batch of payments waiting in the ToSend status and records the server's answer for
 * each one. Execute attaches the cash and param databases, counts the waiting rows, and reads up
 * to the configured batch size through GetAcceptedPays. That call builds FRequest, FPaysForSend
 * and FSent, and marks unreadable or invalid rows incorrect. After the post, ParsResponse stores
 * accepted payments and marks refused ones through TPayLifecycle. When fewer payments were sent
 * than were waiting, another send command is queued. ReturnRefusedPays is a separate step that
 * puts refused payments back into the queue.
 */
#include "exchange/send_pays_processor.h"

#include <filesystem>

#include "exchange/balance_processor.h"
#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/money.h"
#include "foundation/str_utils.h"
#include "operations/pay_lifecycle.h"
#include "reply_values.h"

namespace tp {
namespace {

constexpr int kDefaultBatch = 10;

// The payments waiting for the upload.
const std::string kToSend = std::to_string(StatusCode(TPayStatus::ToSend));

// Uses the same joins and status filter as kSelectSQL, so the count matches what a selection can
// return. Payments without a shift row or a matching params row are counted by neither.
const std::string kPaysCountSQL =
    "SELECT COUNT([p].[rowid]) AS [pays_count] FROM [payments] AS [p], [cash].[shifts] AS [s], "
    "[param].[payments_param] AS [pa] WHERE [p].[server_status] = " +
    kToSend +
    " AND [p].[shift_id] = [s].[id] AND [p].[id] = "
    "[pa].[id] AND [p].[receipt] = [pa].[receipt]";

// The LEFT JOIN allows payments without OFD data. The CASTs expose service and amount as stored
// text. ORDER BY rowid with the bound LIMIT takes the oldest batch first.
const std::string kSelectSQL =
    "SELECT [p].[id], [p].[receipt], [p].[service], [p].[acc], [p].[date_pay], [p].[amount_kl], [p].[amount_pl], "
    "[s].[guid], [p].[person_id], [p].[account], [pa].[acc_param], [pa].[receipt_param], [ofd].[ofd_param], "
    "CAST([p].[service] AS TEXT) AS [service_text], CAST([p].[amount_pl] AS TEXT) AS [amount_pl_text] FROM "
    "[payments] AS [p], [cash].[shifts] AS [s], [param].[payments_param] AS [pa] LEFT JOIN [param].[ofd_param] AS "
    "[ofd] ON ([p].[id] = [ofd].[id] AND [p].[receipt] = [ofd].[receipt]) WHERE [p].[server_status] = " +
    kToSend +
    " AND [p].[shift_id] = [s].[id] AND [p].[id] = [pa].[id] AND [p].[receipt] = [pa].[receipt] ORDER BY [p].[rowid] "
    "LIMIT ?;";

// Fixed two-decimal text, so the signature and log names format an amount the same way.
std::string TwoDecimals(double v) { return Money::FromDouble(v).ToString(2); }

nlohmann::json StoredObject(const std::string& text) {
  nlohmann::json v = exch::ParseStoredJson(text);
  // Anything that does not parse to a JSON object becomes {}.
  return v.is_object() ? v : nlohmann::json::object();
}

}  // namespace

TSendPaysProcessor::TSendPaysProcessor(std::int64_t thread_id)
    : TCustomProcessor(GlobalVars().PaymentsDB, "", thread_id),
      FRequest({{"pays", nlohmann::json::array()}}),
      FPaysForSend(nlohmann::json::object()) {}

std::string TSendPaysProcessor::PaySign(const std::string& id, const std::string& receipt, const std::string& acc,
                                        double amount_pl, const std::string& date_pay, const std::string& encash_guid,
                                        const std::string& cert_body) {
  // MD5 over the concatenation of id, receipt, account, two-decimal amount, payment date,
  // encashment guid and certificate body, in that order. Changing the order or the amount format
  // changes every signature.
  return MD5HexUTF8(id + receipt + acc + TwoDecimals(amount_pl) + date_pay + encash_guid + cert_body, false);
}

const char* TSendPaysProcessor::AcceptedPaysSQL() { return kSelectSQL.c_str(); }

void TSendPaysProcessor::AttachDatabases(TSQLiteDB& db) {
  // The aliases "cash" and "param" are the schema names used in both SQL texts.
  db.Connect().AttachDB(GlobalVars().CashDB, "cash");
  db.Connect().AttachDB(GlobalVars().PaymentsParamDB, "param");
}

int TSendPaysProcessor::CountAcceptedPays(TSQLiteDB& db) {
  try {
    if (!db.Select(kPaysCountSQL)) return -1;
    // Returns -1 when the query fails or throws. An empty result counts as 0.
    const int count = db.Query().IsEmpty() ? 0 : static_cast<int>(db.Query().FieldByName("pays_count").AsInteger());
    db.Query().Close();
    return count;
  } catch (const std::exception& e) {
    FLog.Add("[TSendPaysProcessor.GetAcceptedPaysCount] [" + std::string(e.what()) + "]", lmError);
    return -1;
  }
}

std::string TSendPaysProcessor::PayName(const nlohmann::json& item) const {
  const auto amount = exch::ReplyNumber(item, "amount_pl");
  return "[" + exch::ReplyText(item, "acc") + "] - [" + (amount ? TwoDecimals(*amount) : exch::ReplyText(item, "amount_pl")) +
         " руб.] - [" + exch::ReplyText(item, "id") + "] - [" + exch::ReplyText(item, "receipt") + "]";
}

void TSendPaysProcessor::UpdateIncorrectPay(const std::string& id, const std::string& receipt) {
  try {
    // Opens its own connection to the payments file, taken from FDB when present. Failures are
    // logged only.
    TSQLiteDB db(FDB ? FDB->Connect().Database() : GlobalVars().PaymentsDB);
    TPayLifecycle(db).MarkIncorrect(id, receipt);
  } catch (const std::exception& e) {
    FLog.Add("[TSendPaysProcessor.UpdateIncorrectPay] [" + std::string(e.what()) + "]", lmError);
  }
}

int TSendPaysProcessor::ReturnRefusedPays(const std::string& payments_db) {
  TLog& log = TLog::GetInstance();
  try {
    // Returns 0 when the file is missing or nothing is refused, -1 on a query failure or
    // exception, and otherwise the number of payments returned to the queue.
    if (!std::filesystem::exists(payments_db)) return 0;
    TSQLiteDB db(payments_db, "", false, false);
    const TSQLParams refused = {static_cast<std::int64_t>(kRefusedStatus)};
    if (!db.Select("SELECT COUNT(*) AS [n] FROM [payments] WHERE [server_status] = ?;", refused) ||
        db.Query().IsEmpty()) {
      log.Add("[TSendPaysProcessor.ReturnRefusedPays] [" + db.LastError() + "]", lmWarning);
      return -1;
    }
    const int count = static_cast<int>(db.Query().FieldByName("n").AsInteger());
    db.Query().Close();
    if (count == 0) return 0;
    TPayLifecycle(db).ReturnRefused();
    log.Add("Отвергнутые сервером платежи [" + std::to_string(count) + "] возвращены в очередь отправки");
    return count;
  } catch (const std::exception& e) {
    log.Add("[TSendPaysProcessor.ReturnRefusedPays] [" + std::string(e.what()) + "]", lmWarning);
    return -1;
  }
}

bool TSendPaysProcessor::GetAcceptedPays(TSQLiteDB& db, int batch_size) {
  // Per-batch state is reset, so a second call does not carry over payments from the previous one.
  FRequest = {{"pays", nlohmann::json::array()}};
  FPaysForSend = nlohmann::json::object();
  FSendedPaysCount = 0;
  FSent.clear();
  FReadedPays = false;
  std::vector<std::pair<std::string, std::string>> incorrect;
  if (!db.Select(kSelectSQL, {static_cast<std::int64_t>(batch_size)})) {
    FLog.Add("[TSendPaysProcessor.GetAcceptedPays] Ошибка выборки платежей [" + db.LastError() + "]", lmError);
  } else {
    FReadedPays = true;
    const std::string& cert_body = GlobalVars().CertBody;
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      std::string id, receipt;
      try {
        id = q.FieldByName("id").AsString();
        receipt = q.FieldByName("receipt").AsString();
        nlohmann::json item = nlohmann::json::object();
        item["id"] = id;
        item["receipt"] = receipt;
        // Service and amount as stored, so a text that is no number is seen.
        const std::string service = q.FieldByName("service_text").AsString();
        // A service text that is not an integer is kept as a string, and the validity check below
        // then rejects the row.
        if (const auto n = exch::ReplyInteger(nlohmann::json(service))) item["service"] = *n;
        else item["service"] = service;
        item["acc"] = q.FieldByName("acc").AsString();
        item["date_pay"] = q.FieldByName("date_pay").AsString();
        double amount_pl = 0;
        const std::string pl = q.FieldByName("amount_pl_text").AsString();
        // An unparsable amount stays as text and leaves amount_pl at 0 for the fee and signature.
        // That row fails validation and is not sent.
        if (const auto n = exch::ReplyNumber(nlohmann::json(pl))) {
          amount_pl = RoundTo2(*n);
          item["amount_pl"] = amount_pl;
        } else {
          item["amount_pl"] = pl;
        }
        const double amount_kl = q.FieldByName("amount_kl").AsFloat();
        item["amount_kl"] = RoundTo2(amount_kl);
        item["amount_fee"] = RoundTo2(amount_pl - amount_kl);
        item["encash_guid"] = q.FieldByName("guid").AsString();
        item["sign"] = PaySign(id, receipt, item["acc"].get<std::string>(), amount_pl,
                               item["date_pay"].get<std::string>(), item["encash_guid"].get<std::string>(), cert_body);
        item["person_id"] = q.FieldByName("person_id").AsString();
        item["settlement_account"] = q.FieldByName("account").AsString();
        // Both are objects in the protocol; an empty or broken text is sent as {}.
        item["receipt_param"] = StoredObject(q.FieldByName("receipt_param").AsString());
        const std::string ofd = q.FieldByName("ofd_param").AsString();
        if (!TrimText(ofd).empty()) {
          bool ok = false;
          nlohmann::json ofd_info = JsonParse(ofd, &ok);
          if (ok) item["ofd_info"] = std::move(ofd_info);
          else FLog.Add("[TSendPaysProcessor.GetAcceptedPays] [parse ofd param] [not a JSON text]", lmWarning);
        }
        nlohmann::json acc_param = StoredObject(q.FieldByName("acc_param").AsString());
        // Card data moves out of acc_param into money_info.cash_info.on_pay, with its amount as
        // total_cards (0 when missing).
        if (acc_param.contains("pay_card_info")) {
          const nlohmann::json card = acc_param["pay_card_info"];
          JsonSet(item, "money_info.cash_info.on_pay.total_cards", exch::ReplyNumber(card, "amount").value_or(0.0));
          JsonSet(item, "money_info.cash_info.on_pay.card_info", card);
          acc_param.erase("pay_card_info");
        }
        item["acc_param"] = std::move(acc_param);
        const std::string key = id + "-" + receipt;
        // What names the payment in the log and finds it in the reply.
        const nlohmann::json name = {
            {"id", id}, {"receipt", receipt}, {"acc", item["acc"]}, {"amount_pl", item["amount_pl"]}};
        // Every read row is named here, valid or not. Only valid rows enter FSent, which
        // ParsResponse matches replies against by id and receipt.
        FPaysForSend[key] = name;

        bool valid = true;
        if (TrimText(id).empty()) {
          FLog.Add("Платеж не содержит id", lmWarning);
          valid = false;
        }
        if (TrimText(receipt).empty()) {
          FLog.Add("Платеж не содержит номера чека", lmWarning);
          valid = false;
        }
        if (!item["service"].is_number_integer()) {
          FLog.Add("Не верное значение номера сервиса", lmWarning);
          valid = false;
        }
        if (!item["amount_pl"].is_number()) {
          FLog.Add("Не верное значение суммы платежа", lmWarning);
          valid = false;
        }
        if (valid) {
          FRequest["pays"].push_back(std::move(item));
          FSent[{id, receipt}] = name;
          ++FSendedPaysCount;
        } else {
          FLog.Add("Файл платежа содержит не корректные данные [" + id + "] - [" + receipt +
                       "], файл будет перемещен в ошибочные",
                   lmError);
          incorrect.emplace_back(id, receipt);
        }
      } catch (const std::exception& e) {
        // A row that cannot be read would stand first in every later batch.
        FLog.Add("Не удалось получить данные о платеже [" + id + "] - [" + receipt + "]: [" + e.what() + "]", lmError);
        incorrect.emplace_back(id, receipt);
      }
    }
    db.Query().Close();
  }
  // Incorrect rows are marked only after the selection is closed, so the updates do not run while
  // it is still open.
  for (const auto& [id, receipt] : incorrect) UpdateIncorrectPay(id, receipt);
  FLog.Add("Выбрано [" + std::to_string(FRequest["pays"].size()) + "] платежей для отправки");
  return FReadedPays;
}

bool TSendPaysProcessor::ParsResponse(TSQLiteDB& db, const nlohmann::json& reply) {
  // A reply without a pays array counts as success and changes nothing in the database.
  if (!reply.is_object() || !reply.contains("pays") || !reply["pays"].is_array()) {
    FLog.Add("Ответ сервера не содержит информации о принятых платежах");
    return true;
  }
  bool result = true;
  std::vector<std::pair<std::string, std::string>> refused;
  for (const auto& r : reply["pays"]) {
    // Replies for payments not in this batch are logged and skipped.
    const auto found = FSent.find({exch::ReplyText(r, "id"), exch::ReplyText(r, "receipt")});
    if (found == FSent.end()) {
      FLog.Add("[TSendPaysProcessor.ParsResponse] Платеж [" + exch::ReplyText(r, "id") + "-" +
                   exch::ReplyText(r, "receipt") + "] не отправлялся, ответ пропущен",
               lmWarning);
      continue;
    }
    const nlohmann::json& sent = found->second;
    const auto status = exch::ReplyInteger(r, "status");
    // A missing status counts as a refusal, the same as one the server did not take.
    if (!status || !TakenByServer(*status)) {
      FLog.Add("Платеж " + PayName(sent) + " отвергнут сервером системы", lmWarning);
      refused.emplace_back(sent["id"].get<std::string>(), sent["receipt"].get<std::string>());
      result = false;
      continue;
    }
    const std::int64_t server_id = exch::ReplyInteger(r, "server_id").value_or(-1);
    try {
      // A payment no longer waiting at -10 keeps what it has.
      if (!TPayLifecycle(db).StoreAccepted(sent["id"].get<std::string>(), sent["receipt"].get<std::string>(),
                                           server_id, *status))
        FLog.Add("[TSendPaysProcessor.ParsResponse] Платеж " + PayName(sent) + " уже не ожидает отправки", lmWarning);
      else
        FLog.Add("Платеж " + PayName(sent) + " успешно отправлен в систему");
    } catch (const std::exception& e) {
      FLog.Add("Не удалось обновить платеж в БД [" + std::string(e.what()) + "]", lmWarning);
      // A store failure makes Execute report failure, so the command runs again.
      FStoreFailed = true;
      result = false;
    }
  }
  // A refused payment leaves the upload, so the payments behind it move on.
  for (const auto& [id, receipt] : refused) {
    // Refused payments are marked after all accepted ones are stored. Each one stays out of later
    // batches, as the log line below says.
    const nlohmann::json& sent = FSent[{id, receipt}];
    try {
      TPayLifecycle(db).MarkRefused(id, receipt);
      ++FRefusedPaysCount;
      TLog::GetInstance().Add("Платеж " + PayName(sent) + " отвергнут сервером системы и не будет отправляться "
                              "повторно до перезапуска программы",
                              lmWarning);
    } catch (const std::exception& e) {
      FLog.Add("Не удалось обновить платеж в БД [" + std::string(e.what()) + "]", lmWarning);
      FStoreFailed = true;
    }
  }
  if (result) FLog.Add("Все платежи успешно отправлены в систему");
  return result;
}

void TSendPaysProcessor::Execute() {
  // Starts as success, so an empty queue counts as a successful run.
  FResult = true;
  try {
    AttachDatabases(*FDB);
  } catch (const std::exception& e) {
    FLog.Add("[TSendPaysProcessor.GetAcceptedPays] Ошибка подключения баз [" + std::string(e.what()) + "]", lmError);
    FResult = false;
    return;
  }
  FAcceptedPaysCount = CountAcceptedPays(*FDB);
  // A count of 0, or -1 on error, still signals start and end without posting.
  if (FAcceptedPaysCount <= 0) {
    SendStart();
    SendEnd();
    return;
  }
  FLog.Add("Обнаружено [" + std::to_string(FAcceptedPaysCount) + "] платежей для отправки, начинаем отправку");
  // A missing or non-numeric "SendPaysCoint" gives -1, and anything below 1 falls back to
  // kDefaultBatch.
  int batch = static_cast<int>(exch::IntegerOrMinusOne(FSndIni.ReadString("main", "SendPaysCoint", "")));
  if (batch < 1) batch = kDefaultBatch;
  GetAcceptedPays(*FDB, batch);
  nlohmann::json reply;
  SendStart();
  const bool posted = FConnect.Post("pays", FRequest, reply, true);
  SendEnd();
  // A failed post leaves FResult false, and nothing is stored.
  FResult = posted;
  if (posted) {
    const bool all_taken = ParsResponse(*FDB, reply);
    // Refusals are settled by their own status: only a payment that could
    // not be stored makes the command run again.
    FResult = !FStoreFailed;
    if (all_taken) FLog.Add("Успешно отправлено [" + std::to_string(FSendedPaysCount) + "] платежей");
    else FLog.Add("Отправка [" + std::to_string(FSendedPaysCount) + "] платежей завершилась неудачей");
    if (reply.is_object() && reply.contains("balance") && reply["balance"].is_object())
      TBalanceProcessor::UpdateBalance(reply["balance"]);
  }
  // E.g. 25 waiting with a batch of 10 sends 10 and queues another run. Rows marked incorrect or a
  // failed post also leave the count short, which queues a run as well.
  if (FAcceptedPaysCount > FSendedPaysCount) {
    FLog.Add("Остались неотправленные платежи, устанавливаем комманду отправки платежей");
    AddCommand(stSendPays, "");
  }
}

}  // namespace tp
