#include "ui_core/pay_cancel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "exchange/connect.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "foundation/sys_utils.h"
#include "json_text.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_wait.h"
#include "operations/pay_card_processor.h"
#include "operations/pay_lifecycle.h"
#include "operations/ui_services.h"
#include "pay_statements.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "ui_core/lost_refund.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/register_guard.h"

namespace tp {

namespace {

using nlohmann::json;
using pay_statements::PayRun;
using pay_statements::SameFile;
using pay_statements::TStep;

constexpr char kCancelCaption[] = "Ошибка отмены";
constexpr char kCancelTag[] = "[TMainForm.actCancelPayServerExecute] ";

int CancelBox(const std::string& Text, const std::string& Caption, int Kind) {
  if (IUIServices* ui = UIServices()) return ui->Notify(Text, Caption, Kind);
  TLog::GetInstance().Add("[" + Caption + "] " + Text, Kind & kMbIconError ? lmError : lmWarning);
  return kIdNo;
}

void CancelLog(const std::string& Text, TLogMsgType Kind = lmInfo) { TLog::GetInstance().Add(Text, Kind); }

// How long ago (ms) the payment's intent was written; nothing when unknown.
std::optional<double> IntentAgeMs(const std::string& PaymentsDB, const std::string& Id, const std::string& Receipt) {
  try {
    TSQLiteDB db(PaymentsDB);
    if (db.Select("SELECT (julianday('now', 'localtime') - julianday([date_intent])) * 86400000.0 FROM "
                  "[pay_intents] WHERE [id] = ? AND [receipt] = ?;",
                  {Id, Receipt}) &&
        !db.Query().IsEmpty() && !db.Query().Fields(0).IsNull())
      return db.Query().Fields(0).AsFloat();
  } catch (const std::exception& e) {
    CancelLog(std::string(kCancelTag) + "[" + e.what() + "]", lmError);
  }
  return std::nullopt;
}

// Whether the status list of the server marks the status final.
bool FinalStatus(const std::string& PaymentsDB, std::int64_t Status) {
  try {
    TSQLiteDB db(PaymentsDB);
    return db.Select("SELECT [is_final] FROM [payments_statuses] WHERE [status] = ?;", {Status}) &&
           !db.Query().IsEmpty() && db.Query().Fields(0).AsInteger() != 0;
  } catch (const std::exception& e) {
    CancelLog(std::string(kCancelTag) + "[" + e.what() + "]", lmError);
    return false;
  }
}

// What the card refunds gave back before, named wherever the rest is not.
std::string GivenBefore(Money Given, const std::string& Amount) {
  return Given > Money() ? " (по карте возвращено " + Given.ToString(2) + " из " + Amount + ")" : std::string();
}

// What a cancel's intent holds while no return receipt is expected.
TPayIntent NoReturnYet(const TPayViewRow& Row) {
  TPayIntent none;
  none.Amount = Row.AmountPl;
  none.DocType = "return";
  return none;
}

}  // namespace

// ---- the server's state of a payment

TServerPayState ServerPayStatus(const std::function<json(const json&)>& Online, std::int64_t ServerId) {
  TServerPayState state;
  if (!Online || ServerId <= 0) return state;
  const json reply = Online(json{{"type", "check_pays"}, {"pays", json::array({{{"server_id", ServerId}}})}});
  const json* pays = reply.is_object() ? JsonPath(reply, "pays") : nullptr;
  if (!pays || !pays->is_array()) return state;
  state.Answered = true;
  for (const json& p : *pays) {
    if (!p.is_object() || !p.contains("server_id") || !p.contains("server_status")) continue;
    if (json_text::Integer(p["server_id"]) == ServerId) state.Status = json_text::Integer(p["server_status"]);
  }
  return state;
}

TAskedCancelState AskedCancelState(const TServerPayState& State, std::optional<std::int64_t> StatusAsked,
                                   const std::string& DBFolder, const std::string& Id, const std::string& Receipt,
                                   bool CancelWaiting) {
  if (!State.Answered || !State.Status) return TAskedCancelState::Unknown;
  const std::int64_t status = *State.Status;
  if (status == kPayStatusCancelled) return TAskedCancelState::Cancelled;
  if (status == kPayStatusCancelWaiting) return TAskedCancelState::ProviderWaits;
  const std::string payments = DBFolder + "payments.db";
  if (status <= 0 || (status != StatusAsked.value_or(0) && !FinalStatus(payments, status)))
    return TAskedCancelState::Undecided;
  if (CancelWaiting) return TAskedCancelState::NotCancelled;
  return CancelRequestMayRun(DBFolder, Id, Receipt) ? TAskedCancelState::MayRun : TAskedCancelState::NotCancelled;
}

bool CancelRequestMayRun(const std::string& DBFolder, const std::string& Id, const std::string& Receipt) {
  const std::optional<double> age = IntentAgeMs(DBFolder + "payments.db", Id, Receipt);
  // Dated ahead of the clock, which was set back since: the wait counts
  // from now, not from when the clock catches up.
  if (age && *age < 0) TPaymentRecords(DBFolder).RenewCancelAsked(Id, Receipt);
  return !(age && *age >= TConnect().TimeoutMs());
}

// ---- the record

bool RecordCancel(const TCancelRecord& Cancel, int Doc, TCashProcessor& Cash, const std::string& DBFolder,
                  const std::string& CashDB, std::string* Error, std::string* Sql) {
  const std::string folder = platform::IncludeTrailingSlash(DBFolder);
  const std::string cash_db = CashDB.empty() ? folder + "cash.db" : CashDB;
  std::unique_ptr<TSQLiteDB> db;
  std::optional<TSQLiteTransaction> tx;  // ended before db closes
  TStep step;
  try {
    const std::string& id = Cancel.Id;
    const std::string& receipt = Cancel.Receipt;
    // The cancellation row and its parameters go into the working files;
    // the payment's own row is updated where it lives now, which may be a
    // month archive the split moved it into since the cancel began.
    step.Set("SELECT 1 FROM [payments] WHERE [id] = '" + id + "' AND [receipt] = '" + receipt + "'");
    const TPaymentFiles where = FindPaymentFiles(folder, id, receipt, Cancel.FromDb);
    if (where.Payments.empty())
      throw ESQLiteError("Платеж [" + id + "] - [" + receipt + "] не найден ни в рабочих файлах, ни в архиве");
    const std::string& file = where.Payments;
    const bool own = SameFile(file, folder + "payments.db");
    // The parameters are found on their own: beside the payment, or still
    // in the working file; none anywhere leaves the copy empty.
    const bool params_working = !where.Params.empty() && SameFile(where.Params, folder + "payments_param.db");
    db = std::make_unique<TSQLiteDB>(folder + "payments.db");
    std::vector<std::pair<std::string, std::string>> attach = {{folder + "payments_param.db", "param"},
                                                               {cash_db, "cash"}};
    if (!own) attach.emplace_back(file, "src");
    if (!where.Params.empty() && !params_working) attach.emplace_back(where.Params, "srcparam");
    for (const auto& [path, alias] : attach) {
      step.Set("ATTACH DATABASE '" + path + "' AS [" + alias + "];");
      if (!platform::FileExists(path)) throw ESQLiteError("File [" + path + "] not exist");
      if (!db->ExecSQL("ATTACH DATABASE ? AS " + QuoteSQLIdent(alias) + ";", {path}))
        throw ESQLiteError(db->LastError());
    }
    const std::string src_param = params_working ? "[param]" : "[srcparam]";
    std::string new_id = platform::GuidToString(NewGUID());
    new_id.erase(std::remove_if(new_id.begin(), new_id.end(), [](char c) { return c == '-' || c == '{' || c == '}'; }),
                 new_id.end());
    tx.emplace(*db);
    step.Set("INSERT INTO [payments] ... SELECT ... FROM " + std::string(own ? "[main]" : "[src]") +
             ".[payments] WHERE [id] = '" + id + "' AND [receipt] = '" + receipt +
             "'; UPDATE ... -> 105, [cancel_id] = "
             "last_insert_rowid() ...");
    TPayLifecycle::TCancel c;
    c.Id = id;
    c.Receipt = receipt;
    c.NewId = new_id;
    c.ServerId = Cancel.ServerId ? TSQLParam(*Cancel.ServerId) : TSQLParam(nullptr);
    // Booked in the shift open now, the one its return receipt printed in (a
    // cancel whose return receipt may be on the register holds the shift's
    // close): a closed shift's books never change.
    if (!Cash.ShiftOpened()) throw ESQLiteError("Смена закрыта, отмена будет записана после открытия смены");
    const std::int64_t shift = Cash.ShiftID();
    c.ShiftId = shift;
    c.OperationType = Cancel.Type;
    c.PaymentMean = Cancel.Means.value_or(1);
    c.KkmReceipt = Doc;
    c.PersonId = Cancel.PersonId;
    c.InitialId = Cancel.RowId ? TSQLParam(*Cancel.RowId) : TSQLParam(nullptr);
    // The payment's rowid where it lives now: a move into an archive, or the
    // compaction after it, numbers the rows anew.
    if (db->Select("SELECT [rowid] FROM " + std::string(own ? "[main]" : "[src]") +
                       ".[payments] WHERE [id] = ? AND [receipt] = ?;",
                   {id, receipt}) &&
        !db->Query().IsEmpty())
      c.InitialId = db->Query().Fields(0).AsInteger();
    if (TPayLifecycle(*db).Cancel(own ? "main" : "src", c) == 0) throw ESQLiteError("Платеж не найден или уже отменен");
    if (where.Params.empty()) {
      CancelLog("Параметры платежа [" + id + "] - [" + receipt +
                    "] не найдены ни рядом с платежом, ни в рабочем файле; параметры отмены записаны пустыми",
                lmWarning);
    } else {
      step.Set("INSERT INTO [param].[payments_param] ... FROM " + src_param + ".[payments_param] WHERE [id] = '" + id +
               "'");
      PayRun(*db,
             "INSERT INTO [param].[payments_param] ([id], [receipt], [acc_param], [receipt_param]) "
             "SELECT ?, [p].[receipt], [p].[acc_param], [p].[receipt_param] FROM " +
                 src_param + ".[payments_param] AS [p] WHERE [p].[id] = ? AND [p].[receipt] = ?;",
             {new_id, id, receipt});
    }
    step.Set("INSERT OR IGNORE INTO [param].[payments_param] ([id], [receipt]) VALUES ('" + new_id + "', '" + receipt +
             "')");
    PayRun(*db, "INSERT OR IGNORE INTO [param].[payments_param] ([id], [receipt]) VALUES (?, ?);", {new_id, receipt});
    step.Set("DELETE FROM [pay_intents] WHERE [id] = '" + id + "' AND [receipt] = '" + receipt + "'");
    PayRun(*db, "DELETE FROM [main].[pay_intents] WHERE [id] = ? AND [receipt] = ?;", {id, receipt});
    // The money leaving the till, with the cancellation or not at all.
    step.Set("cash registration");
    bool parsed = false;
    const Money amount = Money::Parse(Cancel.AmountPl, &parsed);
    if (!parsed || !Cash.RegisterOperationIn(*db, "cash", Cancel.Account, amount, static_cast<int32_t>(c.PaymentMean),
                                             static_cast<int32_t>(c.OperationType), static_cast<int32_t>(shift)))
      throw ESQLiteError("Не удалось зарегистрировать отмену платежа в кассе");
    step.Set("COMMIT");
    tx->Commit();
    return true;
  } catch (const std::exception& e) {
    tx.reset();
    if (Error) *Error = e.what();
    if (Sql) *Sql = step.sql;
    return false;
  }
}

// ---- the steps

TPayCancel::TPayCancel(TPayActions& Desk, const TPayViewRow& Row)
    : FDesk(Desk),
      FRow(Row),
      FRecords(Desk.FDBFolder, Desk.FCashDB),
      FJournal(Desk.FDBFolder),
      FAccount(Row.Account.value_or("")),
      FAmount(Row.AmountPl.ToString(2)),
      FServerId(Row.ServerId ? std::to_string(*Row.ServerId) : std::string()),
      FRefundRef(Row.Id + "/" + Row.Receipt),
      FMeans(PayMeans(Row)),
      FReceipt(ReturnReceipt(Row)),
      FCodes(SaleCodes(Row)),
      FPacket{Desk.FFiscal} {}

std::optional<Money> TPayCancel::GivenBackShort() const {
  std::vector<TStoredIntent> intents;
  if (!TPaymentRecords(FDesk.FDBFolder, FDesk.FCashDB).ReadIntents(&intents)) return std::nullopt;
  for (const TStoredIntent& i : intents) {
    if (!i.IsCancel() || i.CancelAsked() || i.Id != FRow.Id || i.Receipt != FRow.Receipt ||
        !i.CancelRecord().CardRefund)
      continue;
    TCardJournal journal(FDesk.FDBFolder);
    bool read = true;
    const std::optional<TCardOp> last = journal.Last(FRefundRef, "return", &read);
    // A refund still in doubt is asked about first: the rest is not known yet.
    const Money given = read && last && last->State != kCardOpSent ? journal.Refunded(FRefundRef, &read) : Money();
    if (read && given > Money() && given < FRow.AmountPl) return given;
  }
  return std::nullopt;
}

void TPayCancel::Fail(std::string Text, const char* Caption, int Kind) {
  if (FRefunded) {
    Text += "\r\nСредства по карте уже возвращены через терминал!";
    CancelLog(Text, lmError);
  } else {
    CancelLog(Text, lmWarning);
  }
  CancelBox(Text, Caption, Kind);
}

bool TPayCancel::Allowed() {
  // The return receipt takes the register's next document: the check of
  // interrupted receipts comes last.
  if (!CashierAgrees() || !ReadKept() || !MoneyMayLeave() || !NoRefundInDoubt() ||
      !CheckBeforeRegisterDocument(FDesk.FFiscal, FDesk.FCash, FDesk.FDBFolder, FDesk.FCashDB))
    return false;
  FRefunded = FRefundedBefore;
  return true;
}

bool TPayCancel::CashierAgrees() {
  if (!FDesk.ShiftCorrect("Отмена платежа не возможна\r\nСмена закрыта или превысила 24 часа", kCancelCaption))
    return false;
  // The repeat of a cancel whose card refund was given back short sends
  // the rest: the question names it.
  std::string question = PayQuestion("Вы действительно желаете отменить платеж?", FRow);
  if (const std::optional<Money> given = GivenBackShort())
    question += "\r\nВозвращено по карте:\t    " + given->ToString(2) + "\r\nОстаток к возврату по карте:\t    " +
                (FRow.AmountPl - *given).ToString(2);
  if (CancelBox(question, "Отмена платежа", kMbYesNo | kMbIconQuestion) != kIdYes) return false;
  if (FReceipt.is_null()) {
    CancelBox("Отмена платежа не возможна\r\nНет данных для отмены платежа", kCancelCaption, kMbIconError);
    return false;
  }
  if (FRow.CancelId) {
    CancelBox("Отмена платежа не возможна\r\nПлатеж уже отменен", kCancelCaption, kMbIconError);
    return false;
  }
  return true;
}

bool TPayCancel::ReadKept() {
  // A cancel the server accepted earlier that is not finished (its refund,
  // its return receipt or its record): it is finished from what was kept,
  // without asking the server again.
  std::vector<TStoredIntent> intents;
  if (!FRecords.ReadIntents(&intents)) {
    CancelBox("Не удалось произвести отмену платежа\r\nНе удалось прочитать незавершенные чеки [" +
                  FRecords.LastError() + "]\r\nПопробуйте еще раз",
              kCancelCaption, kMbIconError);
    return false;
  }
  for (TStoredIntent& i : intents)
    if (i.IsCancel() && i.Id == FRow.Id && i.Receipt == FRow.Receipt) FPending = std::move(i);
  // A cancel asked of the server earlier whose answer was never kept: the
  // server is asked for the payment's state before anything else.
  if (FPending && FPending->CancelAsked()) {
    FAsked = std::move(FPending);
    FPending.reset();
  }
  // A card payment is refunded on the terminal after the server cancelled
  // it, once: the journal tells a repeat what the terminal did. A kept
  // cancel refunds as it was begun, whatever the settings say now.
  const TPayActions::Settings& settings = FDesk.FSettings;
  FCardRefund = FPending ? FPending->CancelRecord().CardRefund
                : FAsked ? FAsked->CancelRecord().CardRefund
                         : FMeans != 1 && settings.POSCardEnabled && settings.AutoActCancelClosed;
  return true;
}

bool TPayCancel::MoneyMayLeave() {
  const TPayActions::Settings& settings = FDesk.FSettings;
  auto permitted = [&]() {
    return !settings.CheckDeleteBrokenPay ||
           (FDesk.FHooks.CheckPermission && FDesk.FHooks.CheckPermission("delete_broken_pay"));
  };
  if (FMeans == 1) {
    if (FRow.AmountPl > FDesk.FCash->GetAccountCashInfo(FAccount).EndCashSumm) {
      CancelLog("Не достаточно наличности в кассе по коду " + FAccount + " при отмене платежа", lmWarning);
      CancelBox("Не достаточно наличности в кассе по коду " + FAccount + "\r\nОтмена не возможна!", "Отмена платежа",
                kMbIconWarning);
      return false;
    }
  } else if (FCardRefund) {
    if (!permitted()) return false;
  } else if (!settings.POSCardEnabled) {
    if (!permitted()) return false;
    CancelBox("Оплата была произведена по безналичному расчёту!", "ВНИМАНИЕ!", kMbIconError);
    CancelLog("Возврат безналичного платежа без использования платёжного терминала", lmWarning);
  }
  return true;
}

bool TPayCancel::NoRefundInDoubt() {
  if (!FPending && FCardRefund) {
    bool read = true;
    const std::optional<TCardOp> last = FJournal.Last(FRefundRef, "return", &read);
    if (!read) {
      // A journal that cannot be read is not an empty one: nothing is
      // refunded or cancelled on a guess.
      const std::string text = "Отмена платежа не возможна\r\nНе удалось прочитать журнал операций по карте [" +
                               FJournal.LastError() + "]\r\nПопробуйте еще раз";
      CancelLog(text, lmError);
      CancelBox(text, kCancelCaption, kMbIconError);
      return false;
    }
    if (last && last->State == kCardOpSent) {
      const std::string text =
          "Отмена платежа не возможна\r\nВозврат по карте на сумму " + FAmount +
          " был начат, ответ терминала не получен\r\nПроверьте операции терминала и обратитесь в службу поддержки";
      CancelLog(text, lmError);
      CancelBox(text, kCancelCaption, kMbIconError);
      return false;
    }
    // A refund begun with no cancel kept for it (a desk that kept the
    // cancel only after the refund): never sent again.
    FRefundedBefore = last && last->State == kCardOpDone;
  }
  return true;
}

std::optional<bool> TPayCancel::RecordedMeanwhile() {
  try {
    TSQLiteDB src(FRow.FromDB.empty() ? FDesk.FDBFolder + "payments.db" : FRow.FromDB);
    if (!src.Select("SELECT [cancel_id] FROM [payments] WHERE [id] = ? AND [receipt] = ?;", {FRow.Id, FRow.Receipt}) ||
        src.Query().IsEmpty() || src.Query().Fields(0).IsNull())
      return std::nullopt;
    FDesk.Refresh();
    if (FPending) {
      // The cancel kept from before, finished by the check without a print.
      if (const std::optional<TCardOp> refund = FJournal.Last(FRefundRef, "return");
          refund && refund->State == kCardOpDone)
        CancelLog("Возврат по карте для платежа [" + FServerId + "] уже выполнен, повторно не выполняется", lmWarning);
      CancelLog("Произведена отмена платежа [" + FServerId + "]");
      return true;
    }
    // A mark of a request whose cancel is recorded waits for nothing.
    if (FAsked) FRecords.DropCancelAsked(FRow.Id, FRow.Receipt);
    CancelBox("Отмена платежа не возможна\r\nПлатеж уже отменен", kCancelCaption, kMbIconError);
    return false;
  } catch (const std::exception& e) {
    CancelLog(std::string(kCancelTag) + "[" + e.what() + "]", lmError);
  }
  return std::nullopt;
}

void TPayCancel::TakeKept() {
  FCancel = FPending->CancelRecord();
  FReceipt = FPending->StoredReceipt;
  CancelLog("Отмена платежа [" + FServerId + "] уже принята сервером и не завершена; повторный запрос не отправляется",
            lmWarning);
}

bool TPayCancel::RefundConfirmed() {
  if (!FCardRefund || FRefundedBefore) return true;
  if (!FDesk.FCard) {
    // No refund can follow the server's cancel: it is not asked.
    const std::string text =
        "Отмена платежа не возможна\r\n[POS терминал] Модуль работы с картами не "
        "инициализирован, возврат не выполнен";
    CancelLog(text, lmError);
    CancelBox(text, kCancelCaption, kMbIconError);
    return false;
  }
  // The cashier confirms the refund before the server is asked.
  CancelLog("Возврат безналичного платежа", lmWarning);
  if (FDesk.FHooks.ConfirmRefund && !FDesk.FHooks.ConfirmRefund(FRow.AmountPl, FCodes.first, FCodes.second)) {
    CancelLog("Возврат по карте не подтвержден кассиром, отмена платежа [" + FServerId + "] не выполнена", lmWarning);
    return false;
  }
  FConfirmed = true;
  return true;
}

bool TPayCancel::WaitProvider() {
  if (!FRecords.SetCancelWaiting(FRow.Id, FRow.Receipt))
    CancelLog(
        std::string(kCancelTag) + "Не удалось отметить ожидание отмены у поставщика [" + FRecords.LastError() + "]",
        lmError);
  Fail("Платеж ожидает отмены у поставщика\r\nПроизведите отмену платежа после принятия окончательного статуса",
       "Ожидание отмены", kMbIconInformation);
  return false;
}

bool TPayCancel::Marked() {
  CancelLog("Производится отмена платежа [" + FServerId + "] [" + FRow.Acc.value_or("") + "] [" + FAmount + "]");
  // What recording the cancel needs, kept with the mark before the request
  // and with the server's answer after it.
  FCancel.Id = FRow.Id;
  FCancel.Receipt = FRow.Receipt;
  FCancel.FromDb = FRow.FromDB;
  FCancel.ParamsFile = FRow.ParamsFile();
  FCancel.RowId = FRow.RowId;
  FCancel.Account = FAccount;
  FCancel.AmountPl = FAmount;
  FCancel.Means = FMeans;
  FCancel.Type = JsonGetInt(FReceipt, "check_param.type", 3);
  FCancel.PaymentServerId = FServerId;
  FCancel.ShiftId = FDesk.FCash->ShiftID();
  FCancel.PersonId = FDesk.FCtx.Cashier.PersonID;
  FCancel.CardRefund = FCardRefund && !FRefundedBefore;
  FCancel.StatusAsked = FRow.ServerStatus;
  if (FAsked) return StateOfTheAsked();
  if (!FRecords.MarkCancelAsked(FRow.Id, FRow.Receipt, NoReturnYet(FRow), FMeans, FCancel, FReceipt)) {
    // Not marked: the server is not asked, so no answer of it can be lost.
    Fail("Отмена платежа не возможна\r\nНе удалось записать запрос отмены [" + FRecords.LastError() +
             "]\r\nСервер не запрашивался, повторите попытку",
         kCancelCaption, kMbIconError);
    return false;
  }
  FDesk.Reached("cancel marked");
  return true;
}

bool TPayCancel::StateOfTheAsked() {
  // Asked before without a final answer: the payment's state on the server
  // tells whether it cancelled; a cancel is never asked twice blind.
  const TServerPayState state = ServerPayStatus(FDesk.FHooks.OnlineRequest, FRow.ServerId.value_or(0));
  if (!state.Answered || !state.Status) {
    Fail(
        std::string("Не удалось произвести отмену платежа\r\nОтмена платежа уже запрошена, ответ сервера не "
                    "получен: ") +
            (state.Answered ? "сервер не сообщил состояние платежа" : "не удалось узнать у сервера состояние платежа") +
            "\r\nПроверьте соединение с интернет и повторите попытку позже",
        kCancelCaption, kMbIconError);
    return false;
  }
  const std::int64_t status = *state.Status;
  switch (AskedCancelState(state, FAsked->CancelStatusAsked(), FDesk.FDBFolder, FRow.Id, FRow.Receipt,
                           FAsked->CancelWaiting())) {
    case TAskedCancelState::ProviderWaits: return WaitProvider();
    case TAskedCancelState::Cancelled:
      CancelLog("Отмена платежа [" + FServerId +
                    "] уже принята сервером (статус платежа на сервере [105]); повторный запрос не отправляется",
                lmWarning);
      FReply = {{"error", 0}, {"server_status", kPayStatusCancelled}};
      FAsk = false;
      return true;
    case TAskedCancelState::NotCancelled:
      CancelLog("Сервер не отменил платеж [" + FServerId + "] (статус платежа на сервере [" + std::to_string(status) +
                    "]), отмена запрашивается снова",
                lmWarning);
      // The new request is the one that may still run from now on.
      if (!FRecords.RenewCancelAsked(FRow.Id, FRow.Receipt)) {
        Fail("Отмена платежа не возможна\r\nНе удалось записать запрос отмены [" + FRecords.LastError() +
                 "]\r\nСервер не запрашивался, повторите попытку",
             kCancelCaption, kMbIconError);
        return false;
      }
      return true;
    case TAskedCancelState::MayRun:
      Fail(
          "Отмена платежа уже запрошена, ответ сервера не получен\r\nСервер еще может выполнять отмену. "
          "Повторите попытку позже",
          kCancelCaption, kMbIconWarning);
      return false;
    default:
      Fail("Не удалось произвести отмену платежа\r\nОтвет сервера на отмену не получен, статус платежа на сервере [" +
               std::to_string(status) + "]\r\nПовторите попытку позже",
           kCancelCaption, kMbIconError);
      return false;
  }
}

bool TPayCancel::ServerCancelled() {
  if (FAsk) {
    const json request = {{"type", "cancel_pay"},
                          {"service", FRow.ServiceId.value_or(0)},
                          {"server_id", FServerId},
                          {"point_time", FormatLocalDateTime(std::chrono::system_clock::now())},
                          {"person_id", static_cast<std::int64_t>(FDesk.FCtx.Cashier.PersonID)},
                          {"shift_id", FDesk.FCash->ShiftGUIDStr()}};
    FReply = FDesk.FHooks.OnlineRequest ? FDesk.FHooks.OnlineRequest(request) : json::object();
  }
  if (!FReply.is_object() || FReply.empty() || !FReply.contains("error")) {
    // The server may have cancelled: the mark stays for the next attempt.
    Fail(
        "Не удалось получить ответ сервера на отмену платежа\r\nОтмена могла быть выполнена: при повторе отмены "
        "состояние платежа будет запрошено у сервера",
        kCancelCaption, kMbIconError);
    return false;
  }
  const auto error = json_text::Integer(FReply["error"]);
  if (!error || *error != 0) {
    const std::string refused = "Не удалось произвести отмену платежа\r\n" + JsonGetString(FReply, "display_msg");
    // Refused. A server that cancelled on an earlier request (or on another
    // host) refuses the repeat: its state decides before the mark goes.
    const TServerPayState state = ServerPayStatus(FDesk.FHooks.OnlineRequest, FRow.ServerId.value_or(0));
    if (!state.Answered) {
      Fail(refused + "\r\nСостояние платежа на сервере не получено: при повторе отмены оно будет запрошено у сервера",
           kCancelCaption, kMbIconError);
      return false;
    }
    if (state.Status == kPayStatusCancelWaiting) return WaitProvider();
    if (state.Status != kPayStatusCancelled) {
      // Nothing was cancelled.
      if (!FRecords.DropCancelAsked(FRow.Id, FRow.Receipt))
        CancelLog(std::string(kCancelTag) + "Не удалось снять отметку запроса отмены [" + FRecords.LastError() + "]",
                  lmError);
      Fail(refused, kCancelCaption, kMbIconError);
      return false;
    }
    CancelLog("Сервер отказал в отмене платежа [" + FServerId + "] [" + JsonGetString(FReply, "display_msg") +
                  "], но платеж на сервере отменен (статус [105]); отмена завершается",
              lmWarning);
    FReply = {{"error", 0}, {"server_status", kPayStatusCancelled}};
    FAsk = false;
  }
  const auto status = FReply.contains("server_status") ? json_text::Integer(FReply["server_status"]) : std::nullopt;
  if (status == kPayStatusCancelWaiting) return WaitProvider();
  if (status != kPayStatusCancelled) {
    Fail("Не удалось произвести отмену платежа\r\nСервер вернул статус отмены [" +
             (FReply.contains("server_status") ? JsonWrite(FReply["server_status"], JsonOrder::Name, false) : "") + "]",
         kCancelCaption, kMbIconError);
    return false;
  }
  return true;
}

bool TPayCancel::Stored() {
  if (FRefundedBefore)
    CancelLog("Возврат по карте для платежа [" + FServerId + "] уже выполнен, повторно не выполняется", lmWarning);
  FCancel.ServerId.reset();
  if (!FAsk) {
    // Learnt from the payment's state: the cancellation's own number is not known.
    CancelLog(std::string(kCancelTag) + "Номер транзакции отмены платежа [" + FServerId +
                  "] не известен (ответ на отмену не получен), не записывается",
              lmWarning);
  } else if (const auto sid = FReply.contains("server_id") ? json_text::Integer(FReply["server_id"]) : std::nullopt) {
    FCancel.ServerId = *sid;
  } else {
    CancelLog(std::string(kCancelTag) + "Номер транзакции отмены не число [" +
                  (FReply.contains("server_id") ? JsonWrite(FReply["server_id"], JsonOrder::Name, false) : "") + "]",
              lmWarning);
  }
  FCancel.Reply = FReply;
  // Kept as soon as the server cancelled, before the terminal or the
  // register is asked: a repeat or the check at start-up finishes it
  // without asking the server again. It takes the place of the mark.
  if (!FRecords.StoreCancelIntent(FRow.Id, FRow.Receipt, NoReturnYet(FRow), FMeans, FCancel, FReceipt)) {
    Fail(std::string("Платеж отменен на сервере, ") +
             (FCardRefund && !FRefundedBefore ? "возврат по карте не выполнен, " : "") +
             "чек возврата не напечатан\r\nНе удалось записать отмену [" + FRecords.LastError() +
             "]\r\nОбратитесь в службу поддержки",
         "Ошибка сохранения платежа", kMbIconError);
    return false;
  }
  FDesk.Reached("cancel stored");
  return true;
}

bool TPayCancel::CardRefunded() {
  // The card refund, once the server cancelled and before the return receipt.
  if (!FCancel.CardRefund) return true;
  bool read = true;
  std::optional<TCardOp> last = FJournal.Last(FRefundRef, "return", &read);
  if (!read) {
    Fail("Платеж отменен на сервере, возврат по карте не выполнен\r\nНе удалось прочитать журнал операций по карте [" +
             FJournal.LastError() + "]\r\nПовторите отмену платежа: сервер повторно не запрашивается",
         kCancelCaption, kMbIconError);
    FDesk.Refresh();
    return false;
  }
  TLostAnswer lost;
  if (last && last->State == kCardOpSent && !SettleUnanswered(last, &lost)) return false;
  // What the terminal gave back so far: a refund done for less leaves the
  // rest to refund.
  bool given_read = true;
  const Money given = FJournal.Refunded(FRefundRef, &given_read);
  if (!given_read) {
    Fail("Платеж отменен на сервере, возврат по карте не выполнен\r\nНе удалось прочитать журнал операций по карте [" +
             FJournal.LastError() + "]\r\nПовторите отмену платежа: сервер повторно не запрашивается",
         kCancelCaption, kMbIconError);
    FDesk.Refresh();
    return false;
  }
  const Money rest = FRow.AmountPl - given;
  if (lost.Given != lost.Asked || lost.Overruled) {
    const std::string text = RefundGivenText(
        lost.Given, lost.Asked, lost.By,
        GivenToCustomerText(given, FRow.AmountPl) + (rest > Money() ? ". Возвращается остаток " + rest.ToString(2)
                                                     : rest < Money() ? ". Проверьте операцию в журнале терминала"
                                                                      : ""));
    CancelLog(text, lmWarning);
    CancelBox(text, "Отмена платежа", kMbIconWarning);
  }
  if (last && last->State == kCardOpDone && rest <= Money()) {
    FRefunded = true;
    if (FPending)
      CancelLog("Возврат по карте для платежа [" + FServerId + "] уже выполнен, повторно не выполняется", lmWarning);
    return true;
  }
  return RefundRest(rest, given, lost);
}

bool TPayCancel::SettleUnanswered(std::optional<TCardOp>& Last, TLostAnswer* Lost) {
  // The connector's row in the refund's window is the terminal's answer,
  // whatever it gave back: nothing is asked then. Without one the cashier
  // answers from the terminal's journal.
  std::string question;
  auto ask = [&]() -> std::optional<Money> {
    std::string said = Last->Reply.is_object() ? JsonGetString(Last->Reply, "display_msg") : std::string();
    if (said.empty() && Last->Reply.is_object()) said = JsonGetString(Last->Reply, "msg");
    // The refund's own amount: the rest, after one given back short.
    question = "Возврат по карте на сумму " + Last->Amount.ToString(2) + " от " + Last->DateBegin +
               " не подтвержден терминалом (" + (said.empty() ? std::string("ответ терминала не получен") : said) +
               ")\r\nПроверьте журнал терминала.\r\nВозврат выполнен?";
    // Only a cashier answers it; Escape or a closed box is no answer.
    IUIServices* ui = UIServices();
    const int answer = ui ? ui->Notify(question, "Отмена платежа", kMbYesNoCancel | kMbIconQuestion) : kIdCancel;
    Lost->SaidMade = answer == kIdYes;
    if (answer != kIdYes && answer != kIdNo) return std::nullopt;
    return AskRefundAmount(*Last, Lost->SaidMade, "Отмена платежа");
  };
  Money got;
  const TLostRefundSettle settled = SettleLostRefund(FJournal, *Last, FRow.Id, FRow.Receipt, FRow.FromDB, ask, &got);
  switch (settled) {
    case TLostRefundSettle::ReadFailed:
      Fail(
          "Платеж отменен на сервере, возврат по карте не подтвержден терминалом\r\nНе удалось прочитать файл "
          "операций по картам [" +
              FJournal.LastError() + "]\r\nПовторите отмену платежа: сервер повторно не запрашивается",
          kCancelCaption, kMbIconError);
      FDesk.Refresh();
      return false;
    case TLostRefundSettle::Unanswered:
      // Until the amount is known nothing is sent, printed or booked.
      CancelLog(question + "\r\nОтвет не получен, отмена платежа [" + FServerId + "] ожидает ответа", lmWarning);
      return false;
    case TLostRefundSettle::WriteFailed:
      Fail("Не удалось записать ответ о возврате по карте [" + FJournal.LastError() + "]\r\nПовторите отмену платежа",
           kCancelCaption, kMbIconError);
      return false;
    case TLostRefundSettle::ByRow:
    case TLostRefundSettle::ByCashier: {
      const bool by_row = settled == TLostRefundSettle::ByRow;
      if (by_row)
        CancelLog("Возврат по карте на сумму " + Last->Amount.ToString(2) + " [" + FRefundRef +
                      "] выполнен терминалом на сумму " + got.ToString(2) + " (по файлу операций по картам)",
                  lmWarning);
      else
        CancelLog("Кассир подтвердил по журналу терминала, что возврат по карте на сумму " + Last->Amount.ToString(2) +
                      " [" + FRefundRef + "] выполнен на сумму " + got.ToString(2),
                  lmWarning);
      if (got != Last->Amount) {
        Lost->Given = got;
        Lost->Asked = Last->Amount;
        Lost->By = by_row ? "по файлу операций по картам" : "по журналу терминала";
      }
      Last = FJournal.Get(Last->Id);
      return true;
    }
    case TLostRefundSettle::Overruled:
      // Nothing given back by the cashier's reading; the connector's row
      // found by then overruled it.
      Lost->Overruled = true;
      Lost->Given = got;
      Lost->Asked = Last->Amount;
      Lost->By = "по файлу операций по картам";
      Last = FJournal.Get(Last->Id);
      return true;
    case TLostRefundSettle::NotMade:
      Lost->NotMade = Last->Id;
      Lost->NotMadeAmount = Last->Amount;
      return true;
  }
  return true;
}

bool TPayCancel::RefundRest(Money Rest, Money Given, const TLostAnswer& Lost) {
  if (Given > Money())
    CancelLog("По карте возвращено " + Given.ToString(2) + " из " + FAmount + " [" + FRefundRef +
                  "], возвращается остаток " + Rest.ToString(2),
              lmWarning);
  const std::string given_before = GivenBefore(Given, FAmount);
  // Refused, never sent, or not made by the cashier's answer: the refund now.
  if (!FDesk.FCard) {
    // Made on the terminal only: the cancel waits for it.
    Fail("Платеж отменен на сервере, возврат по карте на сумму " + Rest.ToString(2) + given_before +
             " ожидает платёжного терминала\r\nМодуль работы с картами не инициализирован: включите платёжный "
             "терминал и повторите отмену платежа: сервер повторно не запрашивается",
         kCancelCaption, kMbIconWarning);
    FDesk.Refresh();
    return false;
  }
  if (!FConfirmed && FDesk.FHooks.ConfirmRefund && !FDesk.FHooks.ConfirmRefund(Rest, FCodes.first, FCodes.second)) {
    CancelLog("Возврат по карте не подтвержден кассиром, отмена платежа [" + FServerId + "] ожидает возврата",
              lmWarning);
    FDesk.Refresh();
    return false;
  }
  if (Lost.NotMade > 0) {
    if (!FJournal.Settle(Lost.NotMade, false)) {
      Fail("Не удалось записать ответ о возврате по карте [" + FJournal.LastError() + "]\r\nПовторите отмену платежа",
           kCancelCaption, kMbIconError);
      FDesk.Refresh();
      return false;
    }
    CancelLog("Кассир подтвердил по журналу терминала, что возврат по карте на сумму " +
                  Lost.NotMadeAmount.ToString(2) + " [" + FRefundRef + "]" +
                  (Lost.SaidMade ? " выполнен на сумму 0.00 (возврат не выполнен)" : " не выполнен"),
              lmWarning);
  }
  CancelLog("Возврат по карте отмененного платежа [" + FServerId + "]", lmWarning);
  const std::int64_t op = FJournal.Prepare(FRefundRef, "return", Rest);
  if (op <= 0) {
    Fail("Платеж отменен на сервере, возврат по карте не выполнен\r\nНе удалось записать операцию по карте [" +
             FJournal.LastError() + "]\r\nПовторите отмену платежа: сервер повторно не запрашивается",
         kCancelCaption, kMbIconError);
    FDesk.Refresh();
    return false;
  }
  return TerminalRefunded(op, FDesk.RefundOnTerminal(op, Rest, FCodes.first, FCodes.second), Rest, Given);
}

bool TPayCancel::TerminalRefunded(std::int64_t Op, TCardOutcome Outcome, Money Rest, Money Given) {
  TPayCardProcessor* card = FDesk.FCard;
  const std::string given_before = GivenBefore(Given, FAmount);
  if (Outcome == TCardOutcome::Done) {
    // What the terminal gave back, kept with the refund where its answer
    // was not.
    const Money got = card->LastRefunded();
    if (!FJournal.Confirm(Op, json{{"Amount", got.ToDouble()}})) {
      // Not marked done: kept as unknown, so a repeat asks the cashier
      // instead of refunding again.
      CancelLog(std::string(kCancelTag) + "Возврат по карте выполнен, не удалось отметить его в журнале [" +
                    FJournal.LastError() + "]",
                lmError);
      if (const std::optional<TCardOp> kept = FJournal.Get(Op); !kept || kept->State != kCardOpDone)
        FJournal.End(Op, TCardOutcome::Unknown,
                     json{{"display_msg", "Возврат выполнен терминалом, отметка в журнале не записана"}});
    }
    if (got < Rest) {
      // Given back short: nothing is printed or booked for money the
      // customer did not get; the cancel waits for the rest.
      const std::string text = RefundGivenText(
          got, Rest, "",
          GivenToCustomerText(Given + got, FRow.AmountPl) +
              ". Чек возврата не напечатан, отмена платежа не завершена.\r\nВерните остаток " +
              (Rest - got).ToString(2) +
              ": повторите отмену платежа (остаток будет возвращен через терминал, сервер повторно не "
              "запрашивается) или, если остаток возвращен другим способом и подтвержден банком, ответьте "
              "\"Возврат выполнен\" в окне \"Незавершённые платежи\"");
      CancelLog(text, lmError);
      CancelBox(text, "Отмена платежа", kMbIconWarning);
      FDesk.FShowUnfinished = true;
      FDesk.Reached("refund short");
      FDesk.Refresh();
      return false;
    }
    if (got > Rest) {
      const std::string text = RefundGivenText(got, Rest, "", "Проверьте операцию в журнале терминала");
      CancelLog(text, lmError);
      CancelBox(text, "Отмена платежа", kMbIconWarning);
    }
    FRefunded = true;
    FDesk.Reached("refund made");
    return true;
  }
  if (card->LastNotSent()) {
    // Never sent: the cashier was told why; the repeat sends it.
    FJournal.Abandon(Op);
  } else if (Outcome == TCardOutcome::Unknown) {
    // Kept open (a binding without a journal left it prepared): no repeat
    // refunds it before the cashier answers.
    if (const std::optional<TCardOp> kept = FJournal.Get(Op); kept && kept->State == kCardOpPrepared)
      FJournal.End(Op, TCardOutcome::Unknown, json::object());
    Fail("Платеж отменен на сервере, результат возврата по карте не известен" + given_before +
             "\r\nПроверьте журнал терминала и повторите отмену платежа или ответьте в окне \"Незавершённые "
             "платежи\": сервер повторно не запрашивается",
         kCancelCaption, kMbIconError);
    FDesk.FShowUnfinished = true;
  } else {
    FJournal.Abandon(Op);
    Fail("Платеж отменен на сервере, возврат по карте не выполнен" + given_before +
             "\r\nПовторите отмену платежа: возврат будет выполнен без повторного запроса к серверу",
         kCancelCaption, kMbIconError);
    // Refused: the window tells what the cashier may answer.
    FDesk.FShowUnfinished = true;
  }
  FDesk.Refresh();
  return false;
}

bool TPayCancel::TPacket::Close() {
  if (!Open) return true;
  Open = false;
  TFiscalServerWait wait(Fiscal, kWaitServerReturnReceipt);
  return Fiscal.ReceiptBufferClose();
}

TPayCancel::TPacket::~TPacket() {
  try {
    Close();
  } catch (...) {
  }
}

void TPayCancel::ConnectRegister() {
  FConnected = FDesk.FFiscal.Connect();
  FIntent.Amount = FRow.AmountPl;
  FIntent.DocType = "return";
}

TPayCancel::TReturnState TPayCancel::KeptReturn() {
  FIntent.DocNumber = FPending->DocNumber;
  FIntent.DocUncertain = FPending->DocUncertain;
  if (FPending->Printed) {
    FDoc = FPending->DocNumber;
    return TReturnState::Printed;
  }
  int last = -1;
  const TReceiptProof proof = FPending->Unconfirmed() || !FConnected
                                  ? TReceiptProof::Passed
                                  : AskRegisterForReceipt(FDesk.FFiscal, FIntent, &last);
  if (proof == TReceiptProof::Printed) {
    FDoc = FPending->DocNumber;
    return TReturnState::Printed;
  }
  if (proof == TReceiptProof::NotPrinted) return TReturnState::Print;
  if (proof != TReceiptProof::Passed || !UIServices()) return TReturnState::Wait;
  // The register moved on since: the cashier answers from its journal. An
  // uncertain number may be the register's own shift opening, the return
  // receipt then the next document.
  const std::string docs = std::to_string(FPending->DocNumber) +
                           (FPending->DocUncertain ? " или " + std::to_string(FPending->DocNumber + 1) : "");
  const int answer =
      UIServices()->Notify("Не удалось подтвердить в ККМ чек возврата на сумму " + FAmount + " (документ № " + docs +
                               ")\r\nПроверьте журнал ККМ.\r\nЧек возврата напечатан?",
                           "Отмена платежа", kMbYesNoCancel | kMbIconQuestion);
  if (answer == kIdYes) {
    CancelLog("Кассир подтвердил по журналу ККМ, что чек возврата напечатан [" + FServerId + "]", lmWarning);
    FDoc = AnsweredReceiptDoc(FDesk.FFiscal, *FPending, FPending->Unconfirmed() ? FPending->UnconfirmedDoc : last,
                              nullptr);
    return TReturnState::Printed;
  }
  if (answer != kIdNo) return TReturnState::Wait;
  // It prints the return receipt again: the window's "not printed" right.
  if (FDesk.FHooks.CheckPermission && FDesk.FHooks.CheckPermission("delete_broken_pay")) {
    CancelLog("Кассир подтвердил по журналу ККМ, что чек возврата не напечатан [" + FServerId + "]", lmWarning);
    return TReturnState::Print;
  }
  CancelLog("Ответ \"чек возврата не напечатан\" не принят: нет разрешения, отмена платежа [" + FServerId +
                "] ожидает ответа",
            lmWarning);
  return TReturnState::Refused;
}

void TPayCancel::PrintReturn() {
  TFiscalPluginConnector& fiscal = FDesk.FFiscal;
  bool shift_open = false;
  const int last = FConnected ? LastDocBeforeReceipt(fiscal, true, &shift_open) : -1;
  FIntent.DocNumber = last >= 0 ? last + 1 : -1;
  FIntent.DocUncertain = !shift_open;
  if (!FConnected || last < 0 ||
      !FRecords.SetIntentDoc(FRow.Id, FRow.Receipt, FIntent.DocNumber, FIntent.DocUncertain)) {
    FRecords.SetIntentDoc(FRow.Id, FRow.Receipt, -1);
    CancelLog(std::string(kCancelTag) + "Не удалось отпечатать чек возврата", lmError);
    Fail("Не удалось отпечатать чек возврата\r\nОбратитесь в службу поддержки", "Ошибка сохранения платежа",
         kMbIconError);
    return;
  }
  FPacket.Open = fiscal.Caps().ServerKeepsShift && fiscal.ReceiptBufferOpen();
  if (PrintReceipt(fiscal, FReceipt)) {
    FDesk.Reached("return printed");
    FPrinted = true;
    const int d = fiscal.GetLastDocNumber();
    FDoc = d >= 0 ? d : FIntent.DocUncertain ? -1 : FIntent.DocNumber;
    if (!FRecords.MarkPrinted(FRow.Id, FRow.Receipt, FDoc))
      CancelLog(
          std::string(kCancelTag) + "Не удалось отметить напечатанный чек возврата [" + FRecords.LastError() + "]",
          lmError);
    return;
  }
  switch (AskRegisterForReceipt(fiscal, FIntent)) {
    case TReceiptProof::Printed:
      CancelLog("Чек возврата [" + std::to_string(FIntent.DocNumber) + "] есть в ККМ, несмотря на ошибку печати",
                lmWarning);
      FPrinted = true;
      FDoc = FIntent.DocNumber;
      FRecords.MarkPrinted(FRow.Id, FRow.Receipt, FDoc);
      break;
    case TReceiptProof::NotPrinted:
      FRecords.SetIntentDoc(FRow.Id, FRow.Receipt, -1);
      CancelLog(std::string(kCancelTag) + "Не удалось отпечатать чек возврата", lmError);
      Fail("Не удалось отпечатать чек возврата\r\nОбратитесь в службу поддержки", "Ошибка сохранения платежа",
           kMbIconError);
      break;
    default:
      CancelLog(std::string(kCancelTag) + "Не удалось проверить в ККМ чек возврата", lmError);
      Fail("Не удалось проверить в ККМ, напечатан ли чек возврата\r\nОтмена ожидает проверки чека в ККМ",
           "Ошибка сохранения платежа", kMbIconError);
  }
}

bool TPayCancel::ReturnPrinted() {
  // A kept cancel whose return receipt printed or began: the register, or
  // the cashier, tells whether it is there.
  const TReturnState state =
      FPending && (FPending->Printed || FPending->DocNumber >= 0) ? KeptReturn() : TReturnState::Print;
  switch (state) {
    case TReturnState::Printed: FPrinted = true; break;
    case TReturnState::Refused: break;  // told by the permission check
    case TReturnState::Wait:
      Fail("Не удалось проверить в ККМ чек возврата\r\nПовторите отмену платежа после проверки ККМ", kCancelCaption,
           kMbIconError);
      break;
    case TReturnState::Print: PrintReturn(); break;
  }
  return FPrinted;
}

bool TPayCancel::Recorded() {
  std::string error, sql;
  if (!RecordCancel(FCancel, FDoc, *FDesk.FCash, FDesk.FDBFolder, FDesk.FCashDB, &error, &sql)) {
    CancelLog(std::string(kCancelTag) + "Не удалось сохранить информацию об отмене платежа в БД [" + error + "]",
              lmError);
    CancelLog(sql, lmSQL);
    Fail(
        "Не удалось сохранить информацию об отмене платежа в БД\r\nВероятно расхождение между БД и "
        "ККМ!\r\nОбратитесь в службу поддержки\r\n" +
            error,
        "Ошибка сохранения платежа", kMbIconError);
    return false;
  }
  CancelLog("Произведена отмена платежа [" + FServerId + "]");
  FDesk.Reached("cancel recorded");
  return true;
}

void TPayCancel::ReleaseRegister() {
  // A return receipt the fiscal server did not answer for in time waits in
  // its queue: the cashier is told, as of a run's receipts.
  if (FPacket.Open && !FPacket.Close() && FPrinted) {
    CancelLog("Фискальный сервер не ответил вовремя, чек возврата ожидает фискализации [" + std::to_string(FDoc) + "]",
              lmWarning);
    CancelBox("Фискальный сервер не ответил вовремя.\r\nЧек возврата" + (FDoc > 0 ? " № " + std::to_string(FDoc) : "") +
                  " ожидает фискализации и будет напечатан после ответа сервера",
              "Внимание", kMbOk | kMbIconWarning);
  }
  const TPayActions::Hooks& hooks = FDesk.FHooks;
  if (hooks.UpdateSmallKKMXReport) hooks.UpdateSmallKKMXReport();
  if (hooks.UpdateCashSumm) hooks.UpdateCashSumm();
  if (FConnected) FDesk.FFiscal.Disconnect();
  FDesk.Refresh();
}

}  // namespace tp
