/*
 * Reconciles payments and payment cancels whose register receipt was interrupted, then applies the
 * cashier's answers about them. Reconcile reads the stored intents through FRecords, asks FFiscal
 * for the last document number and its data, and uses ProveReceipt to decide for each intent
 * whether to book it, release it, or mark it unconfirmed for the cashier. Unfinished and
 * OpenOperations build the cashier's lists from the intents, payments.db and the card journal; the
 * Resolve methods then act on one item and leave a failure reason in FLastError. Booking needs an
 * open shift: with the shift closed, a printed receipt is marked printed and booked in the next
 * shift, flagged as late.
 */
#include "ui_core/pay_reconciler.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "json_text.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/pay_record.h"
#include "operations/ui_services.h"
#include "ui_core/card_journal.h"
#include "ui_core/lost_refund.h"
#include "ui_core/pay_actions.h"
#include "ui_core/pay_cancel.h"

namespace tp {

namespace {

using nlohmann::json;

// Builds the tag that log lines and messages use to name an intent: its id, receipt, amount to two
// decimals, and the register document number it expects.
std::string Describe(const TStoredIntent& i) {
  return "[" + i.Id + "] - [" + i.Receipt + "] - [" + i.Amount.ToString(2) + "], документ ККМ [" +
         std::to_string(i.DocNumber) + "]";
}

// What the terminal answered to an operation, for the cashier.
std::string TerminalAnswer(const json& Reply) {
  // A reply that is not an object, or is an empty object, counts as no answer. Otherwise the first
  // non-empty text wins, with display_msg checked before msg.
  if (!Reply.is_object() || Reply.empty()) return "ответ терминала не получен";
  for (const char* k : {"display_msg", "msg"}) {
    const std::string t = JsonGetString(Reply, k);
    if (!t.empty()) return t;
  }
  // The reply is an object, but neither text member is set.
  return "нет окончательного ответа терминала";
}

// The payment's account and service from the file it is stored in.
void ReadPayment(const std::string& File, TUnfinishedPay* p) {
  // Errors are logged rather than thrown, so p keeps the fields it came with. A missing row leaves
  // Service empty, and OpenOperations then skips the service name lookup for that row.
  try {
    TSQLiteDB db(File);
    // A row must match both id and receipt.
    if (db.Select("SELECT [service], [acc], [date_pay], [server_id] FROM [payments] WHERE [id] = ? AND [receipt] = ?;",
                  {p->Id, p->Receipt}) &&
        !db.Query().IsEmpty()) {
      p->Service = db.Query().Fields(0).AsString();
      p->Acc = db.Query().Fields(1).AsString();
      // A null server_id leaves p->ServerId at the value it already had.
      if (!db.Query().Fields(3).IsNull()) p->ServerId = db.Query().Fields(3).AsInteger();
    }
  } catch (const std::exception& e) {
    // The log tag names OpenOperations, which reaches this function through its payment lambda.
    TLog::GetInstance().Add("[TPayReconciler.OpenOperations] [" + std::string(e.what()) + "]", lmError);
  }
}

// A box for the cashier, or the log without one.
void Tell(const std::string& Text) {
  // When UIServices() returns null, the same text goes to the log as a warning.
  if (IUIServices* ui = UIServices())
    ui->Notify(Text, "Незавершённые платежи", kMbIconInformation);
  else
    TLog::GetInstance().Add(Text, lmWarning);
}

}  // namespace

// FRecords is built from the member FDBFolder, not from the moved-from parameter, so FDBFolder
// must be declared before FRecords in the class. FCash may be null, and every method here checks
// it. FFiscal is held by reference, so the connector must outlive this object.
TPayReconciler::TPayReconciler(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, std::string DBFolder,
                               std::string CashDB)
    : FFiscal(Fiscal), FCash(Cash), FDBFolder(std::move(DBFolder)), FRecords(FDBFolder, std::move(CashDB)) {}

// Books an intent's payment in the shift open now, under register document DocNumber. Records are
// written through FRecords.UpdatePay, with a callback that puts the cash operation into that same
// shift. Returns false when there is no cash processor, the shift is closed, or the update fails;
// the last two cases set FLastError.
bool TPayReconciler::Finish(const TStoredIntent& Intent, int DocNumber, const json& LastDocData) {
  // With no cash processor the call fails and FLastError keeps whatever it held before.
  if (!FCash) return false;
  // Booked in the shift open now, whenever its receipt printed: a closed
  // shift's books never change after its close.
  if (!FCash->ShiftOpened()) {
    FLastError = "Смена закрыта, платеж будет проведен после открытия смены";
    return false;
  }
  // This shift id is captured once and used for the pay, for its nested pays and for the cash
  // operation, so all of them land in one shift.
  const int32_t shift_id = FCash->ShiftID();
  json pay = Intent.Pay;
  // The register's data of a receipt proved printed while no shift was open.
  json doc_data = LastDocData;
  // Register data kept in the intent by MarkPrinted while no shift was open is used only when the
  // caller gives none. The key is erased in every case, so it never reaches the stored pay.
  if (auto kept = pay.find(kIntentDocData); kept != pay.end()) {
    if ((!doc_data.is_object() || doc_data.empty()) && kept->is_object()) doc_data = *kept;
    pay.erase(kept);
  }
  // The default is the current shift, so a pay that has no shift_id is never late. For example, a
  // pay taken in shift 41 and booked in shift 42 gives late = true, and the receipt is marked with
  // 41.
  const std::int64_t taken_in = TPayRecord::Int(pay, "shift_id", shift_id);
  const bool late = taken_in != shift_id;
  pay["shift_id"] = shift_id;
  json stored = Intent.StoredReceipt;
  // A receipt of a closed shift booked in this one is marked on each of its
  // rows, so the difference with the register it makes is known for what it is.
  if (late) *JsonPath(stored, kLateReceiptMark, true) = taken_in;
  // Each nested pay in other_pays moves to the current shift too. When late, each nested receipt
  // object also gets the mark carrying the original shift.
  if (auto others = pay.find("other_pays"); others != pay.end() && others->is_array())
    for (json& o : *others) {
      if (o.is_object() && o.contains("pay") && o["pay"].is_object() && o["pay"].contains("shift_id"))
        o["pay"]["shift_id"] = shift_id;
      if (late && o.is_object() && o.contains("receipt") && o["receipt"].is_object())
        *JsonPath(o["receipt"], kLateReceiptMark, true) = taken_in;
    }
  // The register document number is written into both the pay and the stored receipt's kkm_info.
  pay["kkm_receipt"] = DocNumber;
  *JsonPath(stored, "kkm_info.doc_number", true) = DocNumber;
  // The callback makes RegisterOperationIn use the captured shift_id rather than a shift of its
  // own choosing.
  TCashProcessor* cash = FCash;
  const bool ok =
      FRecords.UpdatePay(pay, stored, Intent.PayMean, doc_data,
                         [cash, shift_id](TSQLiteDB& db, const std::string& schema, const std::string& account,
                                          Money amount, int mean, int oper) {
                           return cash->RegisterOperationIn(db, schema, account, amount, mean, oper, shift_id);
                         });
  // Nothing is announced on failure; the records' error is passed up through FLastError.
  if (!ok) {
    FLastError = FRecords.LastError();
    return false;
  }
  // A late booking is both logged and shown, because the database and the register will differ by
  // this amount and that gap is expected.
  if (late) {
    const std::string text = "Чек платежа напечатан в закрытой смене [" + std::to_string(taken_in) +
                             "], платеж учтен в текущей смене [" + std::to_string(shift_id) +
                             "]: " + TPayRecord::Field(pay, "acc") + " на сумму " + Intent.Amount.ToString(2) +
                             "\r\nРазница между БД и ККМ на эту сумму ожидаема: не убирайте её чеком (\"Убрать "
                             "разницу в текущей смене\").";
    TLog::GetInstance().Add(text + " " + Describe(Intent), lmWarning);
    if (IUIServices* ui = UIServices()) ui->Notify(text, "Чек из закрытой смены", kMbIconWarning);
  }
  return true;
}

// Works in two passes. The first pass drops or sets aside intents that need no register. The
// second asks the register once for its last document and settles each remaining intent from that
// answer. TOutcome counts Finished, NotPrinted, Unconfirmed and Waiting. The register is
// disconnected at the end only if this call connected it.
TPayReconciler::TOutcome TPayReconciler::Reconcile() {
  TLog& log = TLog::GetInstance();
  TOutcome out;
  FLastError.clear();
  std::vector<TStoredIntent> intents;
  // The intents cannot be read, so their count is unknown; Waiting = 1 tells the caller that
  // something still waits.
  if (!FRecords.ReadIntents(&intents)) {
    FLastError = FRecords.LastError();
    log.Add("[TPayReconciler.Reconcile] Не удалось прочитать незавершённые чеки [" + FLastError + "]", lmError);
    out.Waiting = 1;
    return out;
  }
  // Intents whose payments were finished or deleted meanwhile are forgotten.
  std::vector<TStoredIntent> pending;
  for (TStoredIntent& i : intents) {
    // Cancel intents are sorted as follows. Printed with the shift closed: logged and left.
    // Printed, or holding a document number that is not unconfirmed: checked. Unconfirmed: counted
    // for the cashier. Any other cancel intent is skipped in this run without being counted.
    if (i.IsCancel()) {
      // A return receipt known not to be on the register waits for nothing
      // here; one the register could not confirm is answered at the retry.
      // One printed while no shift is open waits for the next shift, the
      // one it is recorded in, and holds back no register document.
      if (i.Printed && FCash && !FCash->ShiftOpened())
        log.Add("Чек возврата напечатан, отмена будет записана после открытия смены: " + Describe(i), lmWarning);
      else if (i.Printed || (i.DocNumber >= 0 && !i.Unconfirmed()))
        pending.push_back(std::move(i));
      else if (i.Unconfirmed())
        ++out.Unconfirmed;
      // Cancel intents never reach the unfinished-payment count below.
      continue;
    }
    // Likewise a receipt known to be printed while no shift is open: its
    // payment is booked in the next shift.
    if (i.Printed && FCash && !FCash->ShiftOpened()) {
      log.Add("Чек напечатан, платеж будет проведен после открытия смены: " + Describe(i), lmWarning);
      continue;
    }
    // Counts how many payments under the intent's stored keys are still unfinished.
    int unfinished = 0;
    try {
      unfinished = FRecords.CountUnfinished(StoredKeys(i.Pay));
    } catch (const std::exception& e) {
      log.Add("[TPayReconciler.Reconcile] [" + std::string(e.what()) + "]", lmError);
      // When the count cannot be read, the intent is treated as unfinished so it is not dropped.
      unfinished = 1;  // kept for the cashier
    }
    // Zero unfinished payments: the intent is forgotten. Unconfirmed and not printed: left for the
    // cashier. Otherwise it is checked against the register.
    if (unfinished == 0)
      FRecords.DropIntent(i.Id, i.Receipt);
    else if (i.Unconfirmed() && !i.Printed)
      ++out.Unconfirmed;  // the cashier's answer, not the register's, settles it
    else
      pending.push_back(std::move(i));
  }
  // With nothing to check, the register is not connected at all.
  if (pending.empty()) return out;

  log.Add("Проверка незавершённых чеков: [" + std::to_string(pending.size()) + "]", lmWarning);
  // connected_here is true when this call has to open the connection; it decides the Disconnect at
  // the end.
  const bool connected_here = !FFiscal.Connected();
  // A failed connection counts every pending intent as waiting and leaves all of them unchanged.
  if (connected_here && !FFiscal.Connect()) {
    out.Waiting = static_cast<int>(pending.size());
    log.Add("Не удалось подключиться к ККМ для проверки незавершённых чеков [" + std::to_string(out.Waiting) + "]",
            lmError);
    return out;
  }
  const int last = FFiscal.GetLastDocNumber();
  // A negative number means the register gave none. Every pending intent waits, and the connection
  // is still closed below.
  if (last < 0) {
    out.Waiting = static_cast<int>(pending.size());
    log.Add("ККМ не сообщила номер последнего документа, незавершённые чеки ждут проверки [" +
                std::to_string(out.Waiting) + "]",
            lmError);
  } else {
    // The last document's data is fetched at most once per run, and only when some intent needs
    // it. A reply that is not an object leaves data null.
    bool data_read = false;
    json data;  // null: the register gave none
    auto last_data = [&]() -> const json& {
      if (!data_read) {
        data_read = true;
        if (auto d = FFiscal.GetLastDocData(); d && d->is_object()) data = *d;
      }
      return data;
    };
    // With the shift closed, the intent is marked printed together with the document data. The
    // write is skipped when it is already printed and there is no new data to add, or data is
    // already kept. With the shift open, the payment is booked through Finish.
    auto finish = [&](const TStoredIntent& i, int doc, const json& doc_data, const std::string& how) {
      if (FCash && !FCash->ShiftOpened()) {
        // Kept as printed, with the register's data of it while the register
        // still gives them: booked once a shift is open, in that shift.
        const bool data_kept = !doc_data.is_object() || doc_data.empty() || i.Pay.contains(kIntentDocData);
        if ((i.Printed && data_kept) || FRecords.MarkPrinted(i.Id, i.Receipt, doc, doc_data))
          log.Add(how + ", платеж будет проведен после открытия смены: " + Describe(i), lmWarning);
        else
          ++out.Waiting;
        return;
      }
      // On failure, FLastError from Finish is added to the log line.
      if (Finish(i, doc, doc_data)) {
        ++out.Finished;
        log.Add(how + ", платеж переведен в статус для отправки без повторной печати: " + Describe(i), lmWarning);
      } else {
        ++out.Waiting;
        log.Add("[TPayReconciler.Reconcile] " + how + ", но платеж не удалось завершить: " + Describe(i) + " [" +
                    FLastError + "]",
                lmError);
      }
    };
    // Releasing the intent leaves the payment unbooked and counts it as NotPrinted. If the release
    // fails, the intent still expects its number and is counted as waiting.
    auto release = [&](const TStoredIntent& i, const std::string& why) {
      if (FRecords.ReleaseIntent(i.Id, i.Receipt)) {
        ++out.NotPrinted;
        log.Add(why + ", платеж не проведен: " + Describe(i), lmWarning);
      } else {
        ++out.Waiting;
        log.Add("[TPayReconciler.Reconcile] " + why + ", но отметку не удалось снять: " + Describe(i) + " [" +
                    FRecords.LastError() + "]",
                lmError);
      }
    };
    // The cancel counterpart of finish. With the shift closed, the intent is marked printed.
    // Otherwise the cancel is written through RecordCancel under document doc.
    auto finish_cancel = [&](const TStoredIntent& i, int doc) {
      if (FCash && !FCash->ShiftOpened()) {
        // Kept as printed: recorded once a shift is open, in that shift.
        if (i.Printed || FRecords.MarkPrinted(i.Id, i.Receipt, doc))
          log.Add("Чек возврата найден в ККМ, отмена будет записана после открытия смены: " + Describe(i), lmWarning);
        else
          ++out.Waiting;
        return;
      }
      std::string error, sql;
      // With no cash processor, the cancel counts as waiting and the logged error is empty.
      if (FCash && RecordCancel(i.CancelRecord(), doc, *FCash, FDBFolder, FRecords.CashDB(), &error, &sql)) {
        ++out.Finished;
        log.Add("Чек возврата найден в ККМ, отмена платежа записана без повторной печати: " + Describe(i), lmWarning);
      } else {
        ++out.Waiting;
        log.Add("[TPayReconciler.Reconcile] Чек возврата в ККМ, но отмену не удалось записать: " + Describe(i) + " [" +
                    error + "]",
                lmError);
      }
    };
    for (const TStoredIntent& i : pending) {
      if (i.IsCancel()) {
        // A printed cancel is recorded under its own document number without asking the register.
        if (i.Printed) {
          finish_cancel(i, i.DocNumber);
          continue;
        }
        // last_data() is evaluated here, so it triggers the single data read whenever a cancel
        // needs a proof.
        switch (ProveReceipt(i.DocNumber, i.Amount, i.DocType, last, last_data())) {
          case TReceiptProof::Printed: finish_cancel(i, i.DocNumber); break;
          case TReceiptProof::NotPrinted:
            // The retry of the cancel prints it; the server is not asked again.
            if (FRecords.SetIntentDoc(i.Id, i.Receipt, -1)) {
              ++out.NotPrinted;
              log.Add("Чек возврата не найден в ККМ, отмена ждет повтора: " + Describe(i), lmWarning);
            } else {
              ++out.Waiting;
            }
            break;
          // Passed or Unknown: the intent is marked unconfirmed with the register's current last
          // number, and the cashier decides.
          default:
            if (FRecords.MarkUnconfirmed(i.Id, i.Receipt, last))
              ++out.Unconfirmed;
            else
              ++out.Waiting;
        }
        continue;
      }
      // A payment whose print reported success is booked without a proof. Only the document data
      // depends on the register.
      if (i.Printed) {
        // The print returned success: the receipt is on the register, whatever came after it.
        const bool same = i.DocNumber == last && LastDocIsTheReceipt(i.DocNumber, i.Amount, i.DocType, last, last_data());
        finish(i, i.DocNumber, same ? last_data() : json::object(), "Чек напечатан до остановки");
        continue;
      }
      switch (ProveReceipt(i.DocNumber, i.Amount, i.DocType, last, last_data())) {
        // ProveReceipt returns Printed only when last equals the expected number, so last is the
        // receipt's own number here.
        case TReceiptProof::Printed: finish(i, last, last_data(), "Чек найден в ККМ"); continue;
        case TReceiptProof::NotPrinted:
          // NotPrinted arises in two ways: the last document has the expected number but is some
          // other document, or the register is still one below that number.
          release(i, i.DocNumber == last ? "Последний документ ККМ [" + std::to_string(last) +
                                               "] не является чеком платежа (" +
                                               JsonWrite(last_data(), JsonOrder::Name, false) + ")"
                                         : "Чек не найден в ККМ (последний документ [" + std::to_string(last) + "])");
          continue;
        // Passed: documents came after the expected number. Unknown: the data proves nothing. Both
        // fall through to the cashier.
        case TReceiptProof::Passed:
        case TReceiptProof::Unknown: break;
      }
      // Other documents came after the one expected, or the register's
      // answers prove nothing: the cashier answers from its journal.
      if (FRecords.MarkUnconfirmed(i.Id, i.Receipt, last)) {
        ++out.Unconfirmed;
        log.Add("Чек не удалось подтвердить по ответу ККМ (последний документ [" + std::to_string(last) + "], " +
                    JsonWrite(last_data(), JsonOrder::Name, false) + "), платеж ждет ответа кассира: " + Describe(i),
                lmWarning);
      } else {
        ++out.Waiting;
      }
    }
  }
  // A connection that existed before this call is left open.
  if (connected_here) FFiscal.Disconnect();
  return out;
}

// Lists the payments still in NotProcessed status, oldest first. Rows that have an open intent are
// flagged from that intent, and rows of charges approved for another amount are flagged from the
// card journal. On a database error, the rows read so far are returned and FLastError is set.
std::vector<TUnfinishedPay> TPayReconciler::Unfinished() {
  std::vector<TUnfinishedPay> list;
  // Open receipts by payment key: the intent (its unconfirmed document,
  // whether it is known printed).
  std::map<std::pair<std::string, std::string>, const TStoredIntent*> waiting;
  std::vector<TStoredIntent> intents;
  if (FRecords.ReadIntents(&intents))
    for (const TStoredIntent& i : intents) {
      waiting[{i.Id, i.Receipt}] = &i;
      try {
        // If StoredKeys throws, only the intent's own key is used.
        for (const auto& k : StoredKeys(i.Pay)) waiting[k] = &i;
      } catch (const std::exception&) {
      }
    }
  try {
    // FDBFolder is joined to the file name with no separator added, so it has to end with one
    // already.
    TSQLiteDB db(FDBFolder + "payments.db");
    if (!db.Select("SELECT [id], [receipt], [service], [acc], [amount_pl], [date_pay] FROM [payments] "
                   "WHERE [server_status] = ? ORDER BY [date_pay], [rowid];",
                   {StatusCode(TPayStatus::NotProcessed)})) {
      FLastError = db.LastError();
      return list;
    }
    // Every NotProcessed row is listed, whether or not an intent exists for it.
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      TUnfinishedPay p;
      p.Id = q.FieldByName("id").AsString();
      p.Receipt = q.FieldByName("receipt").AsString();
      p.Service = q.FieldByName("service").AsString();
      p.Acc = q.FieldByName("acc").AsString();
      // The amount is read as a currency double and then converted to Money.
      p.Amount = Money::FromDouble(q.FieldByName("amount_pl").AsCurrency());
      p.DatePay = q.FieldByName("date_pay").AsString();
      if (auto w = waiting.find({p.Id, p.Receipt}); w != waiting.end()) {
        p.Waiting = true;
        // One known printed waits for its booking, not for the cashier.
        p.ShiftWaits = w->second->Printed && FCash && !FCash->ShiftOpened();
        // Printed wins over unconfirmed, and LastDoc stays -1 unless the cashier is being asked.
        p.Unconfirmed = w->second->Unconfirmed() && !w->second->Printed;
        p.LastDoc = p.Unconfirmed ? w->second->UnconfirmedDoc : -1;
      }
      list.push_back(std::move(p));
    }
    // The rows of charges approved for another amount and not undone.
    TCardJournal journal(FDBFolder);
    for (const TCardOp& charge : journal.Unresolved()) {
      // Only charges approved for an amount other than the requested one matter here.
      if (!ApprovedOtherwise(charge)) continue;
      const std::optional<TCardOp> cancel = journal.CancelOf(charge);
      if (cancel && cancel->State == kCardOpSent) continue;  // the cancel's own row asks first
      // A charge's pay key must be a two-element array [id, receipt] that matches the row exactly.
      for (TUnfinishedPay& p : list)
        for (const json& k : charge.PayKeys)
          if (k.is_array() && k.size() == 2 && k[0] == p.Id && k[1] == p.Receipt)
            p.CardTaken = ChargeTakenOtherwiseText(ApprovedAmount(charge), charge.Amount);
    }
    // Rows whose service has no entry in services.db keep an empty ServiceName.
    TSQLiteDB services(FDBFolder + "services.db");
    for (TUnfinishedPay& p : list)
      if (services.Select("SELECT [full_name] FROM [services] WHERE [id] = ?;", {p.Service}) &&
          !services.Query().IsEmpty())
        p.ServiceName = services.Query().Fields(0).AsString();
  } catch (const std::exception& e) {
    // On an exception, rows already built are returned as they stand.
    FLastError = e.what();
  }
  return list;
}

// Builds the cashier's list of open card and cancel operations from three sources: terminal
// refunds waiting for an answer, cancel intents not yet finished, and emergency cancels of charges
// waiting for an answer. Payment data is then read from the file each payment lives in, and
// service names are added last.
std::vector<TUnfinishedPay> TPayReconciler::OpenOperations() {
  std::vector<TUnfinishedPay> list;
  TCardJournal journal(FDBFolder);
  std::vector<TStoredIntent> intents;
  // A failed intent read is recorded but does not stop the list; the card journal parts are still
  // listed.
  if (!FRecords.ReadIntents(&intents)) FLastError = FRecords.LastError();
  // The file a cancelled payment lives in, by its key: where the cancel
  // read it, or the month archive the split has moved it into since.
  std::map<std::pair<std::string, std::string>, std::string> files;
  for (const TStoredIntent& i : intents)
    if (i.IsCancel()) {
      const std::string found =
          FindPaymentFiles(FDBFolder, i.Id, i.Receipt, i.CancelRecord().FromDb).Payments;
      // When the payment cannot be located, the current payments.db is used.
      files[{i.Id, i.Receipt}] = found.empty() ? FDBFolder + "payments.db" : found;
    }
  auto payment = [&](TUnfinishedPay& p) {
    auto f = files.find({p.Id, p.Receipt});
    ReadPayment(f == files.end() ? FDBFolder + "payments.db" : f->second, &p);
  };

  // Refunds sent without a definite answer: the cashier answers.
  std::set<std::pair<std::string, std::string>> answered;
  // A refund's Ref is split at its first slash into id and receipt. A Ref with no slash is listed
  // without payment data. The answered set keeps the same payment from appearing again below as a
  // cancel.
  for (const TCardOp& op : journal.OpenRefunds()) {
    TUnfinishedPay p;
    p.Kind = TUnfinishedKind::Refund;
    p.OpId = op.Id;
    p.Amount = op.Amount;
    p.DatePay = op.DateBegin;
    p.Answer = TerminalAnswer(op.Reply);
    if (const auto slash = op.Ref.find('/'); slash != std::string::npos) {
      p.Id = op.Ref.substr(0, slash);
      p.Receipt = op.Ref.substr(slash + 1);
      payment(p);
      answered.insert({p.Id, p.Receipt});
    }
    list.push_back(std::move(p));
  }
  // Cancels the server accepted and the desk has not finished.
  for (const TStoredIntent& i : intents) {
    // A cancel already shown through its open refund is skipped.
    if (!i.IsCancel() || answered.count({i.Id, i.Receipt})) continue;
    TUnfinishedPay p;
    p.Id = i.Id;
    p.Receipt = i.Receipt;
    p.Amount = i.Amount;
    p.DatePay = i.DateIntent;
    p.Waiting = true;
    p.ShiftWaits = i.Printed && FCash && !FCash->ShiftOpened();
    p.Unconfirmed = i.Unconfirmed() && !i.Printed;
    p.LastDoc = p.Unconfirmed ? i.UnconfirmedDoc : -1;
    // Unconfirmed cancels are shown as ReturnReceipt, asking whether the return receipt printed;
    // all others are shown as Cancel.
    p.Kind = p.Unconfirmed ? TUnfinishedKind::ReturnReceipt : TUnfinishedKind::Cancel;
    // The register waits when the return receipt is printed or has an expected number and is not
    // waiting on the cashier.
    p.RegisterWaits = !p.Unconfirmed && (i.Printed || i.DocNumber >= 0);
    p.ServerWaits = i.CancelAsked();
    p.ProviderWaits = i.CancelWaiting();
    p.StatusAsked = i.CancelStatusAsked();
    // Card refund state is shown only once the server no longer waits for the cancel.
    if (!p.ServerWaits && i.CancelRecord().CardRefund) {
      const std::optional<TCardOp> refund = journal.Last(i.Id + "/" + i.Receipt, "return");
      p.Refunded = journal.Refunded(i.Id + "/" + i.Receipt);
      // Done for less than the payment: the rest waits.
      p.RefundShort = refund && refund->State == kCardOpDone && p.Refunded < i.Amount;
      p.RefundWaits = !refund || refund->State != kCardOpDone || p.RefundShort;
      // Refused by the terminal itself, not "not made" by the cashier's answer.
      p.RefundRefused = refund && refund->State == kCardOpRefused && TerminalRefused(*refund);
      // OpId lets ResolveRefusedRefund act on that refund.
      if (p.RefundRefused) p.OpId = refund->Id;
    }
    payment(p);
    list.push_back(std::move(p));
  }
  // The desk's cancels of charges sent without a definite answer.
  for (const auto& [charge, cancel] : journal.OpenCancels()) {
    TUnfinishedPay p;
    p.Kind = TUnfinishedKind::EmergencyCancel;
    p.OpId = cancel.Id;
    // What the charge took, which the cancel has to give back.
    p.Amount = ChargeTaken(charge);
    p.DatePay = cancel.DateBegin;
    p.Answer = TerminalAnswer(cancel.Reply);
    // When the terminal reports another amount, the answer text is replaced by the mismatch. For
    // example, a reply of 15000 kopecks against a charge of 200.00 reads as cancelled for 150.00
    // instead of 200.00.
    if (const std::optional<std::int64_t> told = CardReplyKopecks(cancel.Reply);
        told && Money::FromKopecks(*told) != p.Amount)
      p.Answer = "терминал отменил операцию на сумму " + Money::FromKopecks(*told).ToString(2) + " вместо " +
                 p.Amount.ToString(2);
    // A charge approved for another amount says so ahead of the terminal's answer.
    if (ApprovedOtherwise(charge))
      p.Answer = ChargeTakenOtherwiseText(ApprovedAmount(charge), charge.Amount, false) + "; " + p.Answer;
    p.ServiceName = "Оплата картой";
    // All receipts of the charge are joined with commas; Id comes from the first key whose id is a
    // string.
    for (const json& k : charge.PayKeys)
      if (k.is_array() && k.size() == 2 && k[1].is_string()) {
        p.Receipt += (p.Receipt.empty() ? "" : ", ") + k[1].get<std::string>();
        if (p.Id.empty() && k[0].is_string()) p.Id = k[0].get<std::string>();
      }
    list.push_back(std::move(p));
  }
  // Only rows with a Service are looked up, so emergency cancels keep their fixed card payment
  // label.
  try {
    TSQLiteDB services(FDBFolder + "services.db");
    for (TUnfinishedPay& p : list)
      if (!p.Service.empty() && services.Select("SELECT [full_name] FROM [services] WHERE [id] = ?;", {p.Service}) &&
          !services.Query().IsEmpty())
        p.ServiceName = services.Query().Fields(0).AsString();
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
  return list;
}

// Applies the cashier's answer, taken from the terminal journal, to a card operation still in the
// Sent state. An emergency cancel is settled directly, and its charge's prepared rows are cleaned
// when it is done. A refund with an id/receipt Ref goes through SettleLostRefund, which may ask
// the cashier for an amount. Any other operation is settled directly. Each path logs the answer.
bool TPayReconciler::ResolveCardOp(std::int64_t OpId, bool Done) {
  TLog& log = TLog::GetInstance();
  FLastError.clear();
  TCardJournal journal(FDBFolder);
  const std::optional<TCardOp> op = journal.Get(OpId);
  // The operation must exist and must still be Sent; otherwise there is nothing to answer.
  if (!op || op->State != kCardOpSent) {
    FLastError = "Операция по карте не ожидает ответа кассира";
    return false;
  }
  json note = json::object();
  const bool cancel = op->Method == "emergencycancel";
  std::optional<TCardOp> charge;
  if (cancel) {
    // The cancel is valid only while it is still listed among the journal's open cancels.
    for (auto& [c, e] : journal.OpenCancels())
      if (e.Id == OpId) charge = c;
    if (!charge) {
      FLastError = "Операция по карте не ожидает ответа кассира";
      return false;
    }
    // The charge's amount came back to the card: what settles a charge whose
    // own answer was not known either.
    if (Done) note["Amount"] = ChargeTaken(*charge).ToDouble();
  }
  // A refund of a payment made is kept with its row in the card operations file.
  const auto slash = op->Ref.find('/');
  // Only a refund whose Ref carries id/receipt is settled together with its payment's row.
  if (!cancel && op->Method == "return" && slash != std::string::npos) {
    // The connector's row in the refund's window is the terminal's answer,
    // whatever it gave back; without one, the cashier's answer carries the
    // amount the terminal's journal shows, before anything is kept.
    Money got;
    std::optional<Money> told;
    // SettleLostRefund prefers the connector's row. When there is no row, it calls the lambda to
    // ask the cashier, then returns the amount given in got and the cashier's figure in told.
    const TLostRefundSettle settled = SettleLostRefund(
        journal, *op, op->Ref.substr(0, slash), op->Ref.substr(slash + 1), std::string(),
        [&] { return AskRefundAmount(*op, Done, "Незавершённые платежи"); }, &got, &told);
    // The cashier gave no amount, so nothing is kept.
    if (settled == TLostRefundSettle::Unanswered) {
      FLastError = "Сумма возврата по журналу терминала не указана";
      return false;
    }
    // A refund answered as not made is settled as not done here, under the same note.
    if (settled == TLostRefundSettle::ReadFailed || settled == TLostRefundSettle::WriteFailed ||
        (settled == TLostRefundSettle::NotMade && !journal.Settle(OpId, false, note))) {
      FLastError = journal.LastError();
      return false;
    }
    const bool by_row = settled == TLostRefundSettle::ByRow;
    const std::string what =
        "возврат по карте на сумму " + op->Amount.ToString(2) + " [" + op->Ref + "] от " + op->DateBegin;
    // A zero amount ends here. A Done answer with zero is logged as not made.
    if (got == Money()) {
      log.Add("Кассир подтвердил по журналу терминала, что " + what +
                  (Done ? " выполнен на сумму 0.00 (возврат не выполнен)" : " не выполнен"),
              lmWarning);
      return true;
    }
    // Known by the connector's row: found before asking, or after the
    // cashier's "none" (then it decided against the cashier's answer).
    const bool from_row = by_row || *told == Money();
    // Overruled means the row's amount stands against the cashier's answer. For example, the
    // cashier says not done but the row shows 300.00.
    const bool overruled = from_row && (!Done || !by_row);
    const std::string by = from_row ? "по файлу операций по картам" : "по журналу терминала";
    log.Add((from_row ? "По файлу операций по картам " : "Кассир подтвердил по журналу терминала, что ") + what +
                " выполнен на сумму " + got.ToString(2),
            lmWarning);
    // The cashier is told whenever the amount differs from the one asked or the row overruled the
    // answer. For example, 300.00 of 500.00 gets the text saying the rest returns when the cancel
    // is repeated.
    if (got != op->Amount || overruled)
      Tell(RefundGivenText(got, op->Amount, by,
                           got < op->Amount ? "Остаток будет возвращен при повторе отмены платежа"
                                            : "Проверьте операцию в журнале терминала"));
    return true;
  }
  // Emergency cancels and refunds without an id/receipt Ref take this path.
  const bool settled = journal.Settle(OpId, Done, note);
  if (!settled) {
    FLastError = journal.LastError();
    return false;
  }
  const std::string what = (cancel ? "отмена оплаты картой на сумму " + ChargeTaken(*charge).ToString(2)
                                   : "возврат по карте на сумму " + op->Amount.ToString(2)) +
                           " [" + op->Ref + "] от " + op->DateBegin;
  const char* done = cancel ? (Done ? " выполнена" : " не выполнена") : (Done ? " выполнен" : " не выполнен");
  log.Add("Кассир подтвердил по журналу терминала, что " + what + done, lmWarning);
  // Not undone, a charge of another amount is given back, never carried out.
  if (cancel && !Done && ApprovedOtherwise(*charge))
    Tell(ChargeTakenOtherwiseText(ApprovedAmount(*charge), charge->Amount) + ", операция не отменена\r\n" +
         ChargeTakenWayOut(ApprovedAmount(*charge), JsonGetString(charge->Reply, "auth_code"),
                           JsonGetString(charge->Reply, "reference_number")));
  // A cancelled charge pays for nothing: its rows go now.
  if (cancel && Done) journal.CleanPrepared();
  return true;
}

// Records the cashier's answer that the rest of a short card refund was returned another way. This
// applies only to a server-accepted cancel intent with a card refund that is not printed, has no
// expected number and is not unconfirmed, and whose last return is done for less than the payment
// amount.
bool TPayReconciler::ResolveShortRefund(const std::string& Id, const std::string& Receipt) {
  FLastError.clear();
  std::vector<TStoredIntent> intents;
  if (!FRecords.ReadIntents(&intents)) {
    FLastError = FRecords.LastError();
    return false;
  }
  const TStoredIntent* cancel = nullptr;
  // The last matching cancel intent wins.
  for (const TStoredIntent& i : intents)
    if (i.IsCancel() && !i.CancelAsked() && i.Id == Id && i.Receipt == Receipt &&
        i.CancelRecord().CardRefund && !i.Printed && i.DocNumber < 0 && !i.Unconfirmed())
      cancel = &i;
  TCardJournal journal(FDBFolder);
  const std::string ref = Id + "/" + Receipt;
  // Without a matching cancel, last is empty, so the check below fails before cancel is ever
  // dereferenced.
  const std::optional<TCardOp> last = cancel ? journal.Last(ref, "return") : std::nullopt;
  bool read = true;
  // read is cleared when the journal cannot sum the refunds.
  const Money given = last ? journal.Refunded(ref, &read) : Money();
  if (!read) {
    FLastError = journal.LastError();
    return false;
  }
  // Nothing is short when the last return is missing, not done, or already covers the amount.
  if (!last || last->State != kCardOpDone || given >= cancel->Amount) {
    FLastError = "Возврат по карте не ожидает ответа кассира об остатке";
    return false;
  }
  // The original sale's auth code and reference number go with the settlement.
  const auto [auth, rrn] = StoredSaleCodes(FDBFolder, Id, Receipt, cancel->CancelRecord().FromDb);
  if (!journal.SettleRestRefunded(ref, cancel->Amount, auth, rrn)) {
    FLastError = journal.LastError();
    return false;
  }
  // The logged rest is the payment minus what was refunded, for example 500.00 - 300.00 = 200.00.
  TLog::GetInstance().Add("Кассир ответил, что остаток возврата по карте на сумму " +
                              (cancel->Amount - given).ToString(2) + " из " + cancel->Amount.ToString(2) + " [" + ref +
                              "] возвращен другим способом (подтвержден банком)",
                          lmWarning);
  return true;
}

// Records the cashier's answer that a refund the terminal refused was made another way, so the
// cancel can finish without the terminal. The refund must be a terminal-refused return whose Ref
// names a cancel intent that the server accepted and that has a card refund.
bool TPayReconciler::ResolveRefusedRefund(std::int64_t OpId) {
  FLastError.clear();
  TCardJournal journal(FDBFolder);
  const std::optional<TCardOp> op = journal.Get(OpId);
  // With no operation, slash is npos and the checks below fail.
  const auto slash = op ? op->Ref.find('/') : std::string::npos;
  // The refund of a cancel the server made that waits for it.
  bool waits = false;
  std::string hint;
  if (op && op->Method == "return" && op->State == kCardOpRefused && TerminalRefused(*op) &&
      slash != std::string::npos) {
    std::vector<TStoredIntent> intents;
    if (!FRecords.ReadIntents(&intents)) {
      FLastError = FRecords.LastError();
      return false;
    }
    // The last matching intent supplies the hint used to find its payment file.
    for (const TStoredIntent& i : intents)
      if (i.IsCancel() && !i.CancelAsked() && i.Id + "/" + i.Receipt == op->Ref &&
          i.CancelRecord().CardRefund) {
        waits = true;
        hint = i.CancelRecord().FromDb;
      }
  }
  // waits stays false when the operation is missing, so op is dereferenced only after this check.
  if (!waits) {
    FLastError = "Возврат по карте не ожидает ответа кассира";
    return false;
  }
  // Kept with its row in the card operations file; refused when the refund
  // is no longer the newest of its payment (the cancel was repeated).
  if (!SettleCashierRefund(journal, OpId, op->Ref.substr(0, slash), op->Ref.substr(slash + 1), hint, true)) {
    FLastError = journal.LastError();
    return false;
  }
  TLog::GetInstance().Add("Кассир подтвердил, что возврат по карте на сумму " + op->Amount.ToString(2) + " [" +
                              op->Ref + "], отклоненный терминалом, выполнен другим способом (подтвержден банком); "
                              "отмена платежа завершается без возврата через терминал",
                          lmWarning);
  return true;
}

// Applies the cashier's answer, read from the server's data, to a cancel that is still asking the
// server. The first intent with this id and receipt decides; if it is not asking, the call fails.
bool TPayReconciler::ResolveCancelAsked(const std::string& Id, const std::string& Receipt, bool Accepted) {
  TLog& log = TLog::GetInstance();
  FLastError.clear();
  std::vector<TStoredIntent> intents;
  if (!FRecords.ReadIntents(&intents)) {
    FLastError = FRecords.LastError();
    return false;
  }
  for (const TStoredIntent& i : intents) {
    if (i.Id != Id || i.Receipt != Receipt) continue;
    // Only the first intent with this key is looked at.
    if (!i.CancelAsked()) break;
    TCancelRecord cancel = i.CancelRecord();
    const std::string what = Describe(i) + " [" + cancel.PaymentServerId + "]";
    // Not accepted: the request flag is removed, and the cancel can be asked again or dropped.
    if (!Accepted) {
      if (!FRecords.DropCancelAsked(Id, Receipt)) {
        FLastError = FRecords.LastError();
        return false;
      }
      log.Add("Кассир ответил по данным сервера, что отмена платежа не принята; запрос отмены снят: " + what,
              lmWarning);
      return true;
    }
    // Accepted: the stored reply is replaced by a cancelled status marked by_cashier, and a fresh
    // cancel intent is stored so the cancel completes without asking the server again.
    cancel.ServerId.reset();  // the cancellation's own number is not known
    cancel.Reply = {{"error", 0}, {"server_status", kPayStatusCancelled}, {"by_cashier", true}};
    TPayIntent none;
    none.Amount = i.Amount;
    // An intent with no document type defaults to a return receipt.
    none.DocType = i.DocType.empty() ? "return" : i.DocType;
    if (!FRecords.StoreCancelIntent(Id, Receipt, none, i.PayMean, cancel, i.StoredReceipt)) {
      FLastError = FRecords.LastError();
      return false;
    }
    log.Add("Кассир ответил по данным сервера, что отмена платежа принята сервером; отмена завершается без "
            "повторного запроса: " + what,
            lmWarning);
    return true;
  }
  FLastError = "Запрос отмены не ожидает ответа кассира";
  return false;
}

// Applies the cashier's answer, taken from the register journal, to an unconfirmed receipt. A
// cancel intent matches only by its own id and receipt; a payment intent also matches by any of
// its stored keys. Printed books or records the intent, either now or once a shift opens. Not
// printed releases a payment or clears a cancel's expected document.
bool TPayReconciler::Resolve(const std::string& Id, const std::string& Receipt, bool Printed) {
  TLog& log = TLog::GetInstance();
  FLastError.clear();
  std::vector<TStoredIntent> intents;
  if (!FRecords.ReadIntents(&intents)) {
    FLastError = FRecords.LastError();
    return false;
  }
  for (const TStoredIntent& i : intents) {
    if (i.IsCancel()) {
      if (i.Id != Id || i.Receipt != Receipt) continue;
      // A printed or confirmed return receipt is not waiting for the cashier.
      if (!i.Unconfirmed() || i.Printed) {
        FLastError = "Чек возврата не ожидает ответа кассира";
        return false;
      }
      // AnsweredReceiptDoc may move the number by one when the register opened a shift with the
      // receipt. Not printed uses -1.
      const int doc = Printed ? AnsweredReceiptDoc(FFiscal, i, i.UnconfirmedDoc, nullptr) : -1;
      if (Printed && FCash && !FCash->ShiftOpened()) {
        // Recorded once a shift is open, in that shift.
        if (!FRecords.MarkPrinted(i.Id, i.Receipt, doc)) {
          FLastError = FRecords.LastError();
          return false;
        }
        log.Add(
            "Кассир подтвердил по журналу ККМ, что чек возврата напечатан; отмена будет записана после открытия "
            "смены: " +
                Describe(i),
            lmWarning);
        Tell("Чек возврата напечатан, смена закрыта: отмена платежа будет записана после открытия смены.");
        return true;
      }
      if (Printed) {
        std::string error, sql;
        // The SQL from RecordCancel is logged alongside the error when there is any.
        if (!FCash || !RecordCancel(i.CancelRecord(), doc, *FCash, FDBFolder, FRecords.CashDB(), &error, &sql)) {
          FLastError = FCash ? error : "Нет кассы для записи отмены";
          log.Add("[TPayReconciler.Resolve] Не удалось записать отмену платежа [" + FLastError + "]", lmError);
          if (!sql.empty()) log.Add(sql, lmSQL);
          return false;
        }
        log.Add("Кассир подтвердил по журналу ККМ, что чек возврата напечатан; отмена платежа записана: " + Describe(i),
                lmWarning);
        return true;
      }
      // Clearing the expected number makes the cancel's retry print the return receipt.
      if (!FRecords.SetIntentDoc(i.Id, i.Receipt, -1)) {
        FLastError = FRecords.LastError();
        return false;
      }
      log.Add("Кассир подтвердил по журналу ККМ, что чек возврата не напечатан; он будет напечатан при повторе "
              "отмены: " + Describe(i),
              lmWarning);
      return true;
    }
    bool mine = i.Id == Id && i.Receipt == Receipt;
    try {
      // If StoredKeys throws, only the intent's own key is compared.
      for (const auto& k : StoredKeys(i.Pay)) mine = mine || (k.first == Id && k.second == Receipt);
    } catch (const std::exception&) {
    }
    if (!mine) continue;
    // The first matching intent decides; a printed or confirmed one ends the call with an error.
    if (!i.Unconfirmed() || i.Printed) {
      FLastError = "Чек платежа не ожидает ответа кассира";
      return false;
    }
    if (Printed) {
      // A register that opens its own shift with the receipt puts that
      // document on the number expected: the receipt's own number, or none.
      json data;
      const int doc = AnsweredReceiptDoc(FFiscal, i, i.UnconfirmedDoc, &data);
      if (FCash && !FCash->ShiftOpened()) {
        // Booked once a shift is open, in that shift.
        if (!FRecords.MarkPrinted(i.Id, i.Receipt, doc, data)) {
          FLastError = FRecords.LastError();
          return false;
        }
        log.Add("Кассир подтвердил по журналу ККМ, что чек напечатан; платеж будет проведен после открытия смены: " +
                    Describe(i),
                lmWarning);
        Tell("Чек напечатан, смена закрыта: платеж будет проведен после открытия смены.");
        return true;
      }
      // On failure, FLastError is the one Finish set.
      if (!Finish(i, doc, data)) return false;
      log.Add("Кассир подтвердил по журналу ККМ, что чек напечатан; платеж переведен в статус для отправки: " +
                  Describe(i),
              lmWarning);
      return true;
    }
    // Not printed: the payment is left unbooked, and its intent is released.
    if (!FRecords.ReleaseIntent(i.Id, i.Receipt)) {
      FLastError = FRecords.LastError();
      return false;
    }
    log.Add("Кассир подтвердил по журналу ККМ, что чек не напечатан; платеж не проведен: " + Describe(i), lmWarning);
    return true;
  }
  FLastError = "Чек платежа не ожидает ответа кассира";
  return false;
}

// Runs a full Reconcile first, which may connect to the register. A payment may then be carried
// out only if it is listed as unfinished and has no open intent; a payment missing from the list
// gives false. Reconcile's counts are not used.
bool TPayReconciler::MayCarryOut(const std::string& Id, const std::string& Receipt) {
  Reconcile();
  for (const TUnfinishedPay& p : Unfinished())
    if (p.Id == Id && p.Receipt == Receipt) return !p.Waiting;
  return false;
}

namespace {

// The kind of the register's operation: "sale", "return", or empty when
// the value cannot be read; "none" for a number that is no receipt's.
std::string OperationKind(const json& v) {
  // Text is lowercased, so "SALE" reads as sale. Numeric text is reparsed as an integer, so "4"
  // goes through the integer branch and gives sale. Any other text, such as "4a", gives empty.
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "sale" || t == "return") return t;
    int n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::string();
    return OperationKind(json(n));
  }
  if (!v.is_number_integer()) return std::string();
  const std::int64_t n = v.get<std::int64_t>();
  // Integer codes 1 and 4 read as sale and 2 and 3 as return; any other integer is no receipt's
  // and gives "none".
  if (n == 1 || n == 4) return "sale";
  if (n == 2 || n == 3) return "return";
  return "none";
}

// A member as a number, when it reads as one.
std::optional<double> Number(const json& v) {
  // Strings are read with Money::Parse; anything unreadable gives nullopt.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    bool ok = false;
    const Money m = Money::Parse(v.get<std::string>(), &ok);
    if (ok) return m.ToDouble();
  }
  return std::nullopt;
}

// An amount member in whole kopecks, sign dropped, when it reads as one: a
// text exactly, a number as the register's double, halves away from zero.
std::optional<std::int64_t> AmountKopecks(const json& v) {
  // A number is rounded to whole kopecks with halves away from zero and the sign dropped, so
  // -12.34 gives 1234. Text is parsed exactly by Money.
  if (v.is_number()) return std::llround(std::fabs(v.get<double>()) * 100.0);
  if (v.is_string()) {
    bool ok = false;
    const Money m = Money::Parse(v.get<std::string>(), &ok);
    if (ok) return std::abs(m.Kopecks());
  }
  return std::nullopt;
}

}  // namespace

// Accepts the last document as the receipt when it has the expected number and no present member
// contradicts it. Absent or unreadable members never count against it, and a missing data object
// accepts on the number alone.
bool LastDocIsTheReceipt(int ExpectedDoc, Money Amount, const std::string& DocType, int LastDocNumber,
                         const json& LastDocData) {
  if (ExpectedDoc < 0 || LastDocNumber != ExpectedDoc) return false;
  if (!LastDocData.is_object()) return true;
  // A doc_number that reads as another number rules it out.
  if (auto it = LastDocData.find("doc_number"); it != LastDocData.end())
    if (const auto n = Number(*it); n && std::llround(*n) != ExpectedDoc) return false;
  // Both amounts are compared without sign, so a return of -500.00 matches an intent of 500.00.
  if (auto it = LastDocData.find("fd_receipt_amount"); it != LastDocData.end())
    if (const auto kopecks = AmountKopecks(*it); kopecks && *kopecks != std::abs(Amount.Kopecks())) return false;
  if (auto it = LastDocData.find("fd_receipt_operation"); it != LastDocData.end()) {
    const std::string kind = OperationKind(*it);
    // A code that is no receipt's rules it out. A readable kind must agree with DocType only when
    // DocType is set.
    if (kind == "none") return false;
    if (!kind.empty() && !DocType.empty() && kind != DocType) return false;
  }
  return true;
}

// Compares the register's last document with the expected receipt number. Expected 120, last 120,
// with data naming 120, a matching amount and a matching kind: Printed. Last 121 or more: Passed.
// Last 119 with data naming 119: NotPrinted. Last 118, or data that does not name its document:
// Unknown.
TReceiptProof ProveReceipt(int Expected, Money Amount, const std::string& DocType, int LastDocNumber,
                           const json& LastDocData) {
  // Any negative number gives no proof.
  if (Expected < 0 || LastDocNumber < 0) return TReceiptProof::Unknown;
  // The data must name the same last document to speak for it.
  bool named = false;
  if (LastDocData.is_object())
    if (auto it = LastDocData.find("doc_number"); it != LastDocData.end()) {
      const auto n = Number(*it);
      // Data naming a different number belongs to another document and proves nothing.
      if (!n || std::llround(*n) != LastDocNumber) return TReceiptProof::Unknown;
      named = true;
    }
  if (LastDocNumber == Expected) {
    // The data must name the document to speak for it. An amount or a kind
    // that differs rules the receipt out; only both named and agreeing make
    // it the receipt: a register that names neither cannot tell it from a
    // cash document on that number.
    if (!named) return TReceiptProof::Unknown;
    // An amount is compared only when it can be read; an unreadable one leaves amount empty.
    std::optional<std::int64_t> amount;
    if (auto it = LastDocData.find("fd_receipt_amount"); it != LastDocData.end()) {
      amount = AmountKopecks(*it);
      if (amount && *amount != std::abs(Amount.Kopecks())) return TReceiptProof::NotPrinted;
    }
    auto op = LastDocData.find("fd_receipt_operation");
    if (op != LastDocData.end()) {
      const std::string kind = OperationKind(*op);
      if (kind == "none" || (!kind.empty() && !DocType.empty() && kind != DocType)) return TReceiptProof::NotPrinted;
    }
    // Printed needs both a readable amount and a readable kind. Data lacking either stays Unknown
    // even when nothing contradicts it.
    if (amount && op != LastDocData.end() && !OperationKind(*op).empty() &&
        LastDocIsTheReceipt(Expected, Amount, DocType, LastDocNumber, LastDocData))
      return TReceiptProof::Printed;
    return TReceiptProof::Unknown;
  }
  if (LastDocNumber > Expected) return TReceiptProof::Passed;
  // Below the number the receipt was counted from: not a number the
  // register can have now.
  if (LastDocNumber < Expected - 1) return TReceiptProof::Unknown;
  // The last document is the one before the receipt. Named data confirms that the receipt did not
  // follow it.
  return named ? TReceiptProof::NotPrinted : TReceiptProof::Unknown;
}

// Reads the register's last document number before a receipt. When OpenShift is set, it first
// tries to have a shift open and reports through ShiftOpen whether one is open. ShiftOpen is
// written only in that case.
int LastDocBeforeReceipt(TFiscalPluginConnector& Fiscal, bool OpenShift, bool* ShiftOpen) {
  if (OpenShift) {
    // The register's own word on its shift, read now; none when it does not tell.
    auto shift_state = [&Fiscal]() -> std::optional<bool> {
      if (!Fiscal.UpdateKKMInfo()) return std::nullopt;
      const json& info = Fiscal.KKMInfo();
      auto it = info.find("ShiftOpened");
      if (it == info.end() || !it->is_boolean()) return std::nullopt;
      return it->get<bool>();
    };
    std::optional<bool> open;
    // A register with FR disabled is not asked, so open stays empty.
    if (Fiscal.FREnabled()) {
      open = shift_state();
      // Opened here, then asked again: a refused opening leaves it to the receipt.
      if (open && !*open) {
        // The result of OpenShift is not checked; the state is read again instead.
        Fiscal.OpenShift("");
        open = shift_state();
      }
    }
    // A register whose server keeps the shift counts as open, whatever it reports.
    if (ShiftOpen) *ShiftOpen = Fiscal.Caps().ServerKeepsShift || open.value_or(false);
  }
  return Fiscal.GetLastDocNumber();
}

// Gives the document number to book once the cashier says a receipt printed. A negative expected
// number is returned as it is. An uncertain number falls back to -1. When the register's last
// document is one past the expected number, unchanged since the check, and proven to be this
// receipt, that number is used and its data returned.
int AnsweredReceiptDoc(TFiscalPluginConnector& Fiscal, const TStoredIntent& Intent, int CheckedLast, json* Data) {
  if (Data) *Data = json::object();
  if (Intent.DocNumber < 0) return Intent.DocNumber;
  // An uncertain number is not booked unless the register proves the one after it.
  int doc = Intent.DocUncertain ? -1 : Intent.DocNumber;
  const bool connected_here = !Fiscal.Connected();
  // With FR disabled or no connection, the fallback number is returned.
  if (!Fiscal.FRDisabled() && (!connected_here || Fiscal.Connect())) {
    const int last = Fiscal.GetLastDocNumber();
    // For example, with 120 expected and 121 both now and at the check, a proof that 121 is this
    // receipt books it as 121.
    if (last == Intent.DocNumber + 1 && last == CheckedLast) {
      json d;
      if (auto r = Fiscal.GetLastDocData(); r && r->is_object()) d = *r;
      if (ProveReceipt(last, Intent.Amount, Intent.DocType, last, d) == TReceiptProof::Printed) {
        doc = last;
        if (Data) *Data = d;
      }
    }
    if (connected_here) Fiscal.Disconnect();
  }
  return doc;
}

// Reads the last document and its data, hands both back to the caller, and proves the intent's
// receipt against them. Data is read only when a number was given.
TReceiptProof AskRegisterForReceipt(TFiscalPluginConnector& Fiscal, const TPayIntent& Intent, int* LastDoc,
                                    json* Data) {
  const int last = Fiscal.GetLastDocNumber();
  json data;
  if (last >= 0)
    if (auto d = Fiscal.GetLastDocData(); d && d->is_object()) data = *d;
  if (LastDoc) *LastDoc = last;
  if (Data) *Data = data;
  return ProveReceipt(Intent.DocNumber, Intent.Amount, Intent.DocType, last, data);
}

// Decides what a failed print left on the register. Printed returns true, since the receipt
// exists. NotPrinted releases the intent and returns false. Any other answer keeps the intent,
// sets InDoubt and returns false. A release that fails also sets InDoubt.
bool SettleFailedPrint(TFiscalPluginConnector& Fiscal, TPaymentRecords& Records, const std::string& Id,
                       const std::string& Receipt, const TPayIntent& Intent, bool* InDoubt) {
  TLog& log = TLog::GetInstance();
  int last = -1;
  json data;
  const TReceiptProof proof = AskRegisterForReceipt(Fiscal, Intent, &last, &data);
  // A summary of the register's answer, used only in the error log line below.
  const std::string told = "последний документ [" + std::to_string(last) + "], " +
                           (data.is_null() ? std::string("нет данных") : JsonWrite(data, JsonOrder::Name, false));
  if (proof == TReceiptProof::Printed) {
    log.Add("Чек [" + std::to_string(Intent.DocNumber) + "] есть в ККМ, несмотря на ошибку печати", lmWarning);
    return true;
  }
  if (proof == TReceiptProof::NotPrinted) {
    if (!Records.ReleaseIntent(Id, Receipt)) {
      log.Add("[SettleFailedPrint] Не удалось снять отметку ожидаемого чека [" + Records.LastError() + "]", lmError);
      // The kept intent still expects this number: the run prints no more.
      if (InDoubt) *InDoubt = true;
    }
    return false;
  }
  // No answer or one that proves nothing: the intent stays.
  log.Add("Не удалось проверить в ККМ чек [" + std::to_string(Intent.DocNumber) + "] платежа [" + Id + "] - [" +
              Receipt + "] после ошибки печати (" + told + "), платеж ждет проверки",
          lmError);
  if (InDoubt) *InDoubt = true;
  return false;
}

// Sums the amounts of payments booked in shift ShiftId whose stored receipt carries the late mark,
// both in total and for payment_mean 1. Returns nullopt, after logging, on any database error.
std::optional<TLateReceipts> LateReceipts(const std::string& DBFolder, std::int64_t ShiftId) {
  // A missing trailing slash is added to a non-empty folder; an empty folder is used as given.
  const std::string folder = DBFolder.empty() || DBFolder.back() == '/' ? DBFolder : DBFolder + "/";
  try {
    TSQLiteDB db(folder + "payments.db");
    // The receipt parameters live in a separate file, attached so the query can join the two.
    if (!db.ExecSQL("ATTACH DATABASE ? AS [param];", {folder + "payments_param.db"}))
      throw ESQLiteError(db.LastError());
    // The mark is read as a top-level JSON path in receipt_param.
    const std::string mark = std::string("$.") + kLateReceiptMark;
    // Rows in NotProcessed or CancelRow status, rows with an initial_id, and rows on account '406'
    // are left out, as are receipt parameters that are not valid JSON.
    if (!db.Select("SELECT COALESCE(SUM([p].[amount_pl]), 0), "
                   "COALESCE(SUM(CASE WHEN [p].[payment_mean] = 1 THEN [p].[amount_pl] ELSE 0 END), 0) "
                   "FROM [payments] AS [p] JOIN [param].[payments_param] AS [r] "
                   "ON [r].[id] = [p].[id] AND [r].[receipt] = [p].[receipt] "
                   "WHERE [p].[shift_id] = ? AND [p].[server_status] NOT IN (?, ?) AND [p].[initial_id] IS NULL "
                   "AND [p].[account] <> '406' AND json_valid([r].[receipt_param]) "
                   "AND json_extract([r].[receipt_param], ?) IS NOT NULL;",
                   {ShiftId, StatusCode(TPayStatus::NotProcessed), StatusCode(TPayStatus::CancelRow), mark}))
      throw ESQLiteError(db.LastError());
    TLateReceipts late;
    // COALESCE yields 0 when no row matches, so the select always returns one row.
    late.Amount = Money::FromDouble(db.Query().Fields(0).AsCurrency());
    late.Cash = Money::FromDouble(db.Query().Fields(1).AsCurrency());
    return late;
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[LateReceipts] [" + std::string(e.what()) + "]", lmError);
    return std::nullopt;
  }
}

// Builds the cashier's summary, one paragraph per nonzero counter, joined with CRLF. When all
// counters are zero, the text is empty.
std::string ReconcileMessage(const TPayReconciler::TOutcome& o) {
  std::string text;
  auto line = [&text](const std::string& s) { text += (text.empty() ? "" : "\r\n") + s; };
  if (o.Finished > 0)
    line("Найдены в ККМ и проведены без повторной печати чеки прерванных платежей: " + std::to_string(o.Finished));
  if (o.NotPrinted > 0)
    line("Чеки не найдены в ККМ, платежи не проведены: " + std::to_string(o.NotPrinted) +
         "\r\nПроведите или удалите их в списке платежей");
  if (o.Unconfirmed > 0)
    line("Чек не подтверждён: после чека в ККМ есть другие документы, платежей: " + std::to_string(o.Unconfirmed) +
         "\r\nПроверьте журнал ККМ и укажите в окне незавершённых платежей, напечатан ли каждый из этих чеков");
  if (o.Waiting > 0)
    line("Не удалось проверить в ККМ чеки прерванных платежей: " + std::to_string(o.Waiting) +
         "\r\nПлатежи ждут проверки: подключите ККМ и повторите проверку");
  return text;
}

}  // namespace tp
