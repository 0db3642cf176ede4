#include "ui_core/pay_reconciler.h"

#include <exception>
#include <set>

#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "json_text.h"

namespace tp {

namespace {

using nlohmann::json;

std::string Describe(const TStoredIntent& i) {
  return "[" + i.Id + "] - [" + i.Receipt + "] - [" + i.Amount.ToString(2) + "], документ ККМ [" +
         std::to_string(i.DocNumber) + "]";
}

}  // namespace

TPayReconciler::TPayReconciler(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, std::string DBFolder,
                               std::string CashDB)
    : FFiscal(Fiscal), FCash(Cash), FDBFolder(std::move(DBFolder)), FRecords(FDBFolder, std::move(CashDB)) {}

bool TPayReconciler::Finish(const TStoredIntent& Intent, int DocNumber, const json& LastDocData) {
  if (!FCash) return false;
  json pay = Intent.Pay;
  pay["server_status"] = -10;
  pay["kkm_receipt"] = DocNumber;
  json stored = Intent.StoredReceipt;
  *JsonPath(stored, "kkm_info.doc_number", true) = DocNumber;
  // The money goes into the shift the payment was taken in.
  const json* shift = JsonPath(pay, "shift_id");
  const int32_t shift_id = shift && shift->is_number_integer() ? shift->get<int32_t>() : -1;
  TCashProcessor* cash = FCash;
  const bool ok = FRecords.UpdatePay(
      pay, stored, Intent.PayMean, LastDocData,
      [cash, shift_id](TSQLiteDB& db, const std::string& schema, const std::string& account, Money amount, int mean,
                       int oper) { return cash->RegisterOperationIn(db, schema, account, amount, mean, oper, shift_id); });
  if (!ok) FLastError = FRecords.LastError();
  return ok;
}

TPayReconciler::TOutcome TPayReconciler::Reconcile() {
  TLog& log = TLog::GetInstance();
  TOutcome out;
  FLastError.clear();
  std::vector<TStoredIntent> intents;
  if (!FRecords.ReadIntents(&intents)) {
    FLastError = FRecords.LastError();
    log.Add("[TPayReconciler.Reconcile] Не удалось прочитать незавершённые чеки [" + FLastError + "]", lmError);
    out.Waiting = 1;
    return out;
  }
  // Intents whose payments were finished or deleted meanwhile are forgotten.
  std::vector<TStoredIntent> pending;
  for (TStoredIntent& i : intents) {
    int unfinished = 0;
    try {
      unfinished = FRecords.CountUnfinished(StoredKeys(i.Pay));
    } catch (const std::exception& e) {
      log.Add("[TPayReconciler.Reconcile] [" + std::string(e.what()) + "]", lmError);
      unfinished = 1;  // kept for the cashier
    }
    if (unfinished > 0)
      pending.push_back(std::move(i));
    else
      FRecords.DropIntent(i.Id, i.Receipt);
  }
  if (pending.empty()) return out;

  log.Add("Проверка незавершённых чеков: [" + std::to_string(pending.size()) + "]", lmWarning);
  const bool connected_here = !FFiscal.Connected();
  if (connected_here && !FFiscal.Connect()) {
    out.Waiting = static_cast<int>(pending.size());
    log.Add("Не удалось подключиться к ККМ для проверки незавершённых чеков [" + std::to_string(out.Waiting) + "]",
            lmError);
    return out;
  }
  const int last = FFiscal.GetLastDocNumber();
  if (last < 0) {
    out.Waiting = static_cast<int>(pending.size());
    log.Add("ККМ не сообщила номер последнего документа, незавершённые чеки ждут проверки [" +
                std::to_string(out.Waiting) + "]",
            lmError);
  } else {
    for (const TStoredIntent& i : pending) {
      if (i.DocNumber == last) {
        json doc_data;
        if (auto d = FFiscal.GetLastDocData(); d && d->is_object()) doc_data = *d;
        if (Finish(i, last, doc_data)) {
          ++out.Finished;
          log.Add("Чек найден в ККМ, платеж переведен в статус для отправки без повторной печати: " + Describe(i),
                  lmWarning);
        } else {
          ++out.Waiting;
          log.Add("[TPayReconciler.Reconcile] Чек найден в ККМ, но платеж не удалось завершить: " + Describe(i) + " [" +
                      FLastError + "]",
                  lmError);
        }
        continue;
      }
      // Not on the register (or no longer tellable): the payment stays at
      // -100 and is the cashier's to carry out or delete.
      FRecords.DropIntent(i.Id, i.Receipt);
      if (i.DocNumber > last || i.DocNumber < 0) {
        ++out.NotPrinted;
        log.Add("Чек не найден в ККМ (последний документ [" + std::to_string(last) + "]), платеж не проведен: " +
                    Describe(i),
                lmWarning);
      } else {
        ++out.Unconfirmed;
        log.Add("Чек не удалось подтвердить: после него в ККМ есть другие документы (последний [" +
                    std::to_string(last) + "]), платеж не проведен: " + Describe(i),
                lmWarning);
      }
    }
  }
  if (connected_here) FFiscal.Disconnect();
  return out;
}

std::vector<TUnfinishedPay> TPayReconciler::Unfinished() {
  std::vector<TUnfinishedPay> list;
  std::set<std::pair<std::string, std::string>> waiting;
  std::vector<TStoredIntent> intents;
  if (FRecords.ReadIntents(&intents))
    for (const TStoredIntent& i : intents) try {
        for (const auto& k : StoredKeys(i.Pay)) waiting.insert(k);
      } catch (const std::exception&) {
      }
  try {
    TSQLiteDB db(FDBFolder + "payments.db");
    if (!db.Select("SELECT [id], [receipt], [service], [acc], [amount_pl], [date_pay] FROM [payments] "
                   "WHERE [server_status] = -100 ORDER BY [date_pay], [rowid];")) {
      FLastError = db.LastError();
      return list;
    }
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      TUnfinishedPay p;
      p.Id = q.FieldByName("id").AsString();
      p.Receipt = q.FieldByName("receipt").AsString();
      p.Service = q.FieldByName("service").AsString();
      p.Acc = q.FieldByName("acc").AsString();
      p.Amount = Money::FromDouble(q.FieldByName("amount_pl").AsCurrency());
      p.DatePay = q.FieldByName("date_pay").AsString();
      p.Waiting = waiting.count({p.Id, p.Receipt}) > 0;
      list.push_back(std::move(p));
    }
    TSQLiteDB services(FDBFolder + "services.db");
    for (TUnfinishedPay& p : list)
      if (services.Select("SELECT [full_name] FROM [services] WHERE [id] = ?;", {p.Service}) &&
          !services.Query().IsEmpty())
        p.ServiceName = services.Query().Fields(0).AsString();
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  return list;
}

bool TPayReconciler::MayCarryOut(const std::string& Id, const std::string& Receipt) {
  Reconcile();
  for (const TUnfinishedPay& p : Unfinished())
    if (p.Id == Id && p.Receipt == Receipt) return !p.Waiting;
  return false;
}

std::string ReconcileMessage(const TPayReconciler::TOutcome& o) {
  std::string text;
  auto line = [&text](const std::string& s) { text += (text.empty() ? "" : "\r\n") + s; };
  if (o.Finished > 0)
    line("Найдены в ККМ и проведены без повторной печати чеки прерванных платежей: " + std::to_string(o.Finished));
  if (o.NotPrinted + o.Unconfirmed > 0)
    line("Чеки не найдены в ККМ, платежи не проведены: " + std::to_string(o.NotPrinted + o.Unconfirmed) +
         "\r\nПроведите или удалите их в списке платежей");
  if (o.Waiting > 0)
    line("Не удалось проверить в ККМ чеки прерванных платежей: " + std::to_string(o.Waiting) +
         "\r\nПлатежи ждут проверки: подключите ККМ и повторите проверку");
  return text;
}

}  // namespace tp
