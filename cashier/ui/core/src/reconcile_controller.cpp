/*
 * Drives the list of unfinished payments shown to the cashier: loading rows from a reconciler,
 * building the heading that explains each group, filling each row's cells, and taking the
 * cashier's yes or no answer for a row. Check and Show store an outcome and reload the rows.
 * CanAnswer, the captions and Answer all index into that one row list, so an index stays
 * meaningful only until the next Reload. Answer checks that no pay action is running, checks the
 * needed permission and, for cancels, the server's status or the cashier's confirmation. It then
 * passes the answer to the matching reconciler call, reloads, and reports a failure using the
 * reconciler's last error.
 */
#include "ui_core/reconcile_controller.h"

#include "foundation/log.h"
#include "operations/ui_services.h"
#include "operations/pay_record.h"
#include "ui_core/pay_actions.h"
#include "ui_core/pay_cancel.h"

namespace tp {

namespace {

// Counts the rows of one kind; with Unconfirmed set, only those flagged Unconfirmed are counted.
std::size_t CountOf(const std::vector<TUnfinishedPay>& Rows, TUnfinishedKind Kind, bool Unconfirmed = false) {
  std::size_t n = 0;
  for (const TUnfinishedPay& p : Rows) n += p.Kind == Kind && (!Unconfirmed || p.Unconfirmed) ? 1 : 0;
  return n;
}

// The terminal's text without the brackets it leaves empty when the
// terminal gave no text of its own ("... произошла ошибка []").
std::string WithoutEmptyBrackets(std::string Text) {
  // Removes each "[]" together with the spaces before it, so "error []" becomes "error"; it
  // repeats until none is left, so "[[]]" collapses to nothing.
  for (std::size_t at; (at = Text.find("[]")) != std::string::npos;) {
    std::size_t from = at;
    while (from > 0 && Text[from - 1] == ' ') --from;
    Text.erase(from, at + 2 - from);
  }
  return Text;
}

// The cashier's "Возврат выполнен" for a cancel whose card refund the
// terminal refused or gave back short, asked before anything is written:
// the refund (the payment and its amounts) and what is kept named.
bool ConfirmRefundMadeAnotherWay(const TUnfinishedPay& p) {
  // The rest is the part not returned by card: Amount 100.00 with Refunded 30.00 gives 70.00.
  const Money rest = p.Amount - p.Refunded;
  const std::string head =
      p.RefundShort ? "Остаток возврата по карте на сумму " + rest.ToString(2) + " из " + p.Amount.ToString(2) +
                          " возвращен покупателю другим способом (подтвержден банком)?"
                    : "Возврат по карте на сумму " + rest.ToString(2) +
                          ", отклоненный терминалом, выполнен другим способом (подтвержден банком)?";
  const std::string text = head + "\r\n\r\nПровайдер: " + p.ServiceName + "\r\nСчет:\t    " + p.Acc +
                           "\r\nСумма:\t    " + p.Amount.ToString(2) +
                           (p.Refunded > Money() ? "\r\nВозвращено по карте:\t    " + p.Refunded.ToString(2) : "") +
                           "\r\n\r\nВозврат будет записан в файл операций по картам, отмена платежа завершится "
                           "без возврата через терминал";
  IUIServices* ui = UIServices();
  // Without UI services the answer counts as no, and Answer then writes nothing.
  return ui && ui->Notify(text, "Незавершённые платежи", kMbYesNo | kMbIconQuestion) == kIdYes;
}

}  // namespace

void TReconcileController::Check() {
  // Runs a fresh reconcile, whereas Show reuses an outcome already computed.
  FOutcome = FReconciler.Reconcile();
  Reload();
}

// Stores an outcome from the caller and reloads the rows without reconciling again.
void TReconcileController::Show(const TPayReconciler::TOutcome& Outcome) {
  FOutcome = Outcome;
  Reload();
}

void TReconcileController::Reload() {
  // Unfinished rows come first and open card operations are appended after them; row indices
  // follow this order.
  FRows = FReconciler.Unfinished();
  for (TUnfinishedPay& p : FReconciler.OpenOperations()) FRows.push_back(std::move(p));
}

// Payments and return receipts accept an answer only while unconfirmed. Card refunds and emergency
// cancels always accept one. Cancels accept one only while they wait for the server or carry a
// refused or short card refund.
bool TReconcileController::CanAnswer(std::size_t Index) const {
  if (Index >= FRows.size()) return false;
  switch (FRows[Index].Kind) {
    case TUnfinishedKind::Payment:
    case TUnfinishedKind::ReturnReceipt: return FRows[Index].Unconfirmed;
    case TUnfinishedKind::Refund:
    case TUnfinishedKind::EmergencyCancel: return true;
    case TUnfinishedKind::Cancel:
      return FRows[Index].ServerWaits || FRows[Index].RefundRefused || FRows[Index].RefundShort;
  }
  // Reached only for a Kind value outside the listed cases.
  return false;
}

// Payment and return-receipt rows, as well as out-of-range indices, get the printed caption.
std::string TReconcileController::YesCaption(std::size_t Index) const {
  if (Index < FRows.size()) {
    if (FRows[Index].Kind == TUnfinishedKind::Refund) return "Возврат выполнен";
    if (FRows[Index].Kind == TUnfinishedKind::EmergencyCancel) return "Отмена выполнена";
    if (FRows[Index].Kind == TUnfinishedKind::Cancel)
      return FRows[Index].RefundRefused || FRows[Index].RefundShort ? "Возврат выполнен" : "Отмена принята сервером";
  }
  return PrintedCaption();
}

// Refused and short refunds get an empty No caption, because Answer accepts only a yes for them.
std::string TReconcileController::NoCaption(std::size_t Index) const {
  if (Index < FRows.size()) {
    if (FRows[Index].Kind == TUnfinishedKind::Refund) return "Возврат не выполнен";
    if (FRows[Index].Kind == TUnfinishedKind::EmergencyCancel) return "Отмена не выполнена";
    if (FRows[Index].Kind == TUnfinishedKind::Cancel)
      return FRows[Index].RefundRefused || FRows[Index].RefundShort ? "" : "Отмена не принята";
  }
  return NotPrintedCaption();
}

// Returns true only when the reconciler kept the answer; every refusal before that call returns
// false without reloading.
bool TReconcileController::Answer(std::size_t Index, bool Done) {
  if (!CanAnswer(Index)) return false;
  if (PayActionRunning()) {
    // A carry-out, delete or cancel still runs: its outcome comes first.
    const std::string text = "Выполняется операция с платежом\r\nОтветьте после её завершения";
    TLog::GetInstance().Add(text, lmWarning);
    if (IUIServices* ui = UIServices()) ui->Notify(text, "Незавершённые платежи", kMbIconWarning);
    return false;
  }
  // Copied because Reload below replaces FRows.
  const TUnfinishedPay p = FRows[Index];
  // With no permission callback set, nothing is permitted.
  auto permitted = [this]() { return FCheckPermission && FCheckPermission("delete_broken_pay"); };
  bool done = false;
  switch (p.Kind) {
    case TUnfinishedKind::Refund:
      // Refunds need the right only when FRefundNeedsPermission is set, while emergency cancels
      // always need it.
      if (FRefundNeedsPermission && !permitted()) return false;
      done = FReconciler.ResolveCardOp(p.OpId, Done);
      break;
    case TUnfinishedKind::EmergencyCancel:
      if (!permitted()) return false;
      done = FReconciler.ResolveCardOp(p.OpId, Done);
      break;
    case TUnfinishedKind::Cancel:
      if (p.RefundRefused) {
        // Made another way, with the right of the cancel of a card payment;
        // no answer leaves the cancel pending.
        if (!Done || (FRefundNeedsPermission && !permitted()) || !ConfirmRefundMadeAnotherWay(p)) return false;
        // A refused refund is resolved by its card operation id; the short refund below is
        // resolved by payment id and receipt.
        done = FReconciler.ResolveRefusedRefund(p.OpId);
        break;
      }
      if (p.RefundShort) {
        // The rest returned another way, with the same right.
        if (!Done || (FRefundNeedsPermission && !permitted()) || !ConfirmRefundMadeAnotherWay(p)) return false;
        done = FReconciler.ResolveShortRefund(p.Id, p.Receipt);
        break;
      }
      // Answered from the server's support, with the cancel's own right.
      if (!FCheckPermission || !FCheckPermission("cancel_pay")) return false;
      // The server's state is checked before the answer is written; a refusal there leaves the row
      // waiting.
      if (!ServerAllowsCancelAnswer(p, Done)) return false;
      done = FReconciler.ResolveCancelAsked(p.Id, p.Receipt, Done);
      break;
    default:
      // This default branch covers payments and return receipts: a yes needs no right, while a no
      // needs delete_broken_pay.
      if (!Done && !permitted()) return false;
      done = FReconciler.Resolve(p.Id, p.Receipt, Done);
  }
  // The error is read before Reload, so it is the one this answer produced.
  const std::string error = done ? std::string() : FReconciler.LastError();
  Reload();
  if (!error.empty()) {
    // Nothing was kept: the cashier is told why, and to answer again while
    // the row still waits for it.
    bool waits = false;
    // Looks for the same row by kind, id, receipt and card operation id, still answerable after
    // the reload; the cashier is told to repeat only when such a row is found.
    for (std::size_t i = 0; i < FRows.size(); ++i)
      waits = waits || (FRows[i].Kind == p.Kind && FRows[i].Id == p.Id && FRows[i].Receipt == p.Receipt &&
                        FRows[i].OpId == p.OpId && CanAnswer(i));
    const std::string text = "Ответ не записан: " + error + (waits ? "\r\nПовторите ответ" : "");
    TLog::GetInstance().Add(text, lmWarning);
    if (IUIServices* ui = UIServices()) ui->Notify(text, "Незавершённые платежи", kMbIconWarning);
  }
  return done;
}

// Decides from the server's reported state whether the cashier's cancel answer may be written;
// refusals are logged and shown here, so the caller only has to return.
bool TReconcileController::ServerAllowsCancelAnswer(const TUnfinishedPay& p, bool Accepted) const {
  const std::string answer = Accepted ? "\"Отмена принята сервером\"" : "\"Отмена не принята\"";
  // Queries the server by the row's server id; no answer or no status leads into the first branch.
  const TServerPayState state = ServerPayStatus(FOnlineRequest, p.ServerId);
  TLog& log = TLog::GetInstance();
  const std::string what = "[" + p.Id + "] - [" + p.Receipt + "] [" + std::to_string(p.ServerId) + "]";
  if (!state.Answered || !state.Status) {
    // The server does not tell. While the latest request may still run, a
    // "not cancelled" would be forgotten beside a cancel the server may
    // yet make; after that, the cashier's word from its support stands.
    // The provider holding the cancel (115) may still make it whatever the
    // time: as when the server tells 115, "not cancelled" waits for it.
    if (!Accepted && p.ProviderWaits) {
      const std::string text = "Состояние платежа на сервере не получено, а платеж ожидает отмены у поставщика\r\nОтвет " +
                               answer + " не принят: дождитесь окончательного статуса платежа на сервере и повторите "
                               "попытку";
      log.Add(text + ": " + what, lmWarning);
      if (IUIServices* ui = UIServices()) ui->Notify(text, "Незавершённые платежи", kMbIconWarning);
      return false;
    }
    // Both holds in this branch apply only to a no; a yes with unknown status falls through and is
    // accepted.
    if (!Accepted && CancelRequestMayRun(FReconciler.DBFolder(), p.Id, p.Receipt)) {
      const std::string text = "Состояние платежа на сервере не получено, а сервер еще может выполнять отмену\r\nОтвет " +
                               answer + " не принят, повторите попытку позже";
      log.Add(text + ": " + what, lmWarning);
      if (IUIServices* ui = UIServices()) ui->Notify(text, "Незавершённые платежи", kMbIconWarning);
      return false;
    }
    log.Add("Состояние платежа на сервере не получено, ответ кассира " + answer + " принят: " + what, lmWarning);
    return true;
  }
  // A status is present here, and AskedCancelState turns it, together with the asked-status flag,
  // the database folder, id, receipt and provider wait, into a verdict.
  const std::int64_t status = *state.Status;
  const TAskedCancelState verdict =
      AskedCancelState(state, p.StatusAsked, FReconciler.DBFolder(), p.Id, p.Receipt, p.ProviderWaits);
  std::string text;
  // The verdicts are tested in order: a provider wait refuses either answer, a yes then needs
  // Cancelled, and a no is refused when the verdict is Cancelled, MayRun or Undecided.
  if (verdict == TAskedCancelState::ProviderWaits) {
    // Not final either way: the repeat of the cancel asks the server again.
    text = "Сервер сообщает: платеж ожидает отмены у поставщика\r\nОтвет " + answer + " не принят, повторите отмену "
           "позже";
  } else if (Accepted && verdict != TAskedCancelState::Cancelled) {
    // A yes is refused for every verdict other than Cancelled, and the server's status number is
    // shown to the cashier.
    text = "Сервер сообщает, что платеж не отменен (статус [" + std::to_string(status) + "])\r\nОтвет " + answer +
           " не принят";
  } else if (!Accepted && verdict == TAskedCancelState::Cancelled) {
    // Taken, the payment would stay paid with its cash in the till and the
    // next cancel would ask the server again for a payment it cancelled.
    text = "Сервер сообщает, что платеж отменен (статус [105])\r\nОтвет " + answer + " не принят: ответьте "
           "\"Отмена принята сервером\" или повторите отмену (\"Отменить платеж\"), она будет завершена без "
           "повторного запроса к серверу";
  } else if (!Accepted && verdict == TAskedCancelState::MayRun) {
    // The latest request may still cancel it: forgotten now, another one
    // could be sent beside it.
    text = "Сервер сообщает, что платеж не отменен (статус [" + std::to_string(status) +
           "]), но сервер еще может выполнять отмену\r\nОтвет " + answer + " не принят, повторите попытку позже";
  } else if (!Accepted && verdict == TAskedCancelState::Undecided) {
    text = "Сервер не сообщил окончательный статус платежа (статус [" + std::to_string(status) + "])\r\nОтвет " +
           answer + " не принят: дождитесь окончательного статуса платежа на сервере и повторите попытку";
  } else {
    // Confirmed cases: a yes with Cancelled, or a no with any verdict not refused above.
    log.Add("Сервер подтвердил ответ кассира " + answer + " (статус платежа на сервере [" + std::to_string(status) +
                "]): " + what,
            lmWarning);
    return true;
  }
  // Every refusal is logged with the row's id, receipt and server id, and shown to the cashier.
  log.Add(text + ": " + what, lmWarning);
  if (IUIServices* ui = UIServices()) ui->Notify(text, "Незавершённые платежи", kMbIconWarning);
  return false;
}

std::string TReconcileController::Heading() const {
  // Starts from the reconcile message. Each group then adds a paragraph after a blank line, and a
  // group appears only when its count is above zero.
  std::string text = ReconcileMessage(FOutcome);
  auto add = [&text](const std::string& line) { text += (text.empty() ? "" : "\r\n\r\n") + line; };
  std::size_t printed = 0, taken = 0;
  for (const TUnfinishedPay& p : FRows) {
    const bool payment = p.Kind == TUnfinishedKind::Payment;
    // Payment rows split three ways: CardTaken set, printed and waiting for the shift, and the
    // rest. For example, 5 payments with 1 taken and 1 printed leave 3.
    taken += payment && !p.CardTaken.empty() ? 1 : 0;
    printed += payment && p.CardTaken.empty() && p.ShiftWaits ? 1 : 0;
  }
  // This unsigned subtraction cannot go below zero, because taken and printed count disjoint
  // subsets of the payment rows (CardTaken set versus empty).
  const std::size_t payments = CountOf(FRows, TUnfinishedKind::Payment) - printed - taken;
  if (taken > 0)
    add("Платежи оплат картой, по которым терминал списал другую сумму и операция не отменена: " +
        std::to_string(taken) +
        "\r\nОни не проводятся: верните списанную сумму на карту (меню \"Терминал карт оплаты\", \"Отмена "
        "платежа из тек. смены\" или, после сверки итогов, \"из закр. смены\"), затем удалите их в списке "
        "платежей (\"Удалить платеж\").");
  const std::size_t unconfirmed = CountOf(FRows, TUnfinishedKind::Payment, true) +
                                  CountOf(FRows, TUnfinishedKind::ReturnReceipt);
  // The unprinted count is the remaining payments minus the unconfirmed ones, which are reported
  // with the return receipts below; 3 remaining with 1 unconfirmed gives 2. The comparison guards
  // the unsigned subtraction.
  if (payments > CountOf(FRows, TUnfinishedKind::Payment, true))
    add("Платежи сохранены, но чеки по ним не напечатаны: " +
        std::to_string(payments - CountOf(FRows, TUnfinishedKind::Payment, true)) +
        "\r\nПроведите или удалите каждый из них в списке платежей (\"Провести платеж\", \"Удалить платеж\").");
  if (printed > 0)
    add("Чеки напечатаны, смена закрыта: " + std::to_string(printed) +
        "\r\nПлатежи будут проведены после открытия смены.");
  if (unconfirmed > 0)
    add("Чеки не подтверждены ККМ: " + std::to_string(unconfirmed) +
        "\r\nНайдите каждый чек в журнале ККМ и ответьте: \"" + PrintedCaption() + "\" или \"" + NotPrintedCaption() +
        "\".");
  if (const std::size_t n = CountOf(FRows, TUnfinishedKind::Refund))
    add("Возвраты по карте без окончательного ответа терминала: " + std::to_string(n) +
        "\r\nНайдите каждый возврат в журнале терминала и ответьте: \"Возврат выполнен\" или \"Возврат не "
        "выполнен\", указав сумму, которую терминал вернул на карту.");
  if (const std::size_t n = CountOf(FRows, TUnfinishedKind::EmergencyCancel))
    add("Отмены оплаты картой без окончательного ответа терминала: " + std::to_string(n) +
        "\r\nНайдите каждую отмену в журнале терминала и ответьте: \"Отмена выполнена\" или \"Отмена не "
        "выполнена\". До ответа платежи этой оплаты не проводятся.");
  // Counts the cancel rows waiting for the server, those with a refused refund, and those with a
  // short refund.
  std::size_t asked = 0, refused = 0, short_refunds = 0;
  for (const TUnfinishedPay& p : FRows) {
    asked += p.Kind == TUnfinishedKind::Cancel && p.ServerWaits ? 1 : 0;
    refused += p.Kind == TUnfinishedKind::Cancel && p.RefundRefused ? 1 : 0;
    short_refunds += p.Kind == TUnfinishedKind::Cancel && p.RefundShort ? 1 : 0;
  }
  // Each row is counted under one heading: a refused refund under its own.
  std::size_t unfinished = 0;
  for (const TUnfinishedPay& p : FRows)
    unfinished += p.Kind == TUnfinishedKind::Cancel && !p.ServerWaits && !p.RefundRefused && !p.RefundShort ? 1 : 0;
  if (const std::size_t n = unfinished)
    add("Отмены платежей не завершены: " + std::to_string(n) +
        "\r\nПовторите отмену каждого из них в списке платежей (\"Отменить платеж\"): сервер повторно не "
        "запрашивается.");
  if (refused > 0)
    add("Возвраты по карте отклонены терминалом: " + std::to_string(refused) +
        "\r\nПовторите отмену, чтобы выполнить возврат через терминал. Если возврат выполнен другим способом и "
        "подтвержден банком, ответьте \"Возврат выполнен\" и повторите отмену: будет напечатан чек возврата, "
        "возврат через терминал не выполняется.");
  if (short_refunds > 0)
    add("Возвраты по карте выполнены терминалом не на всю сумму: " + std::to_string(short_refunds) +
        "\r\nПовторите отмену, чтобы вернуть остаток через терминал. Если остаток возвращен другим способом и "
        "подтвержден банком, ответьте \"Возврат выполнен\" и повторите отмену: будет напечатан чек возврата, "
        "возврат через терминал не выполняется.");
  if (asked > 0)
    add("Отмены платежей без окончательного ответа сервера: " + std::to_string(asked) +
        "\r\nПовторите отмену позже (\"Отменить платеж\"): состояние платежа будет запрошено у сервера. Или, "
        "уточнив в службе поддержки, ответьте: \"Отмена принята сервером\" или \"Отмена не принята\".");
  // Opened by the cashier with nothing waiting.
  if (FRows.empty() && FOutcome.Waiting == 0) add(EmptyText());
  return text;
}

// Seven column titles, in the order in which RowTexts returns its cells.
std::vector<std::string> TReconcileController::Columns() {
  return {"Дата", "Услуга", "Счет", "Сумма", "Квитанция", "Состояние", "Последний документ ККМ"};
}

std::vector<std::string> TReconcileController::RowTexts(std::size_t Index) const {
  // at() throws for an index past the rows, unlike CanAnswer and the captions, which return a
  // default.
  const TUnfinishedPay& p = FRows.at(Index);
  std::string state;
  switch (p.Kind) {
    case TUnfinishedKind::Payment:
      // The first matching condition wins: card amount taken, then unconfirmed, shift wait,
      // register check wait, and otherwise not printed.
      state = !p.CardTaken.empty() ? p.CardTaken + ": верните сумму на карту и удалите платеж"
              : p.Unconfirmed      ? "Чек не подтверждён"
              : p.ShiftWaits ? "Чек напечатан, будет проведен после открытия смены"
              : p.Waiting ? "Ждет проверки в ККМ"
                          : "Чек не напечатан";
      break;
    case TUnfinishedKind::ReturnReceipt: state = "Отмена: чек возврата не подтверждён"; break;
    case TUnfinishedKind::Cancel:
      // Cancel states in priority order: provider wait, server wait, short refund, pending refund
      // (with the refunded part when above zero), shift wait, register check wait, and otherwise
      // not printed.
      state = p.ProviderWaits ? "Отмена: ожидает отмены у поставщика"
              : p.ServerWaits ? "Отмена: ответ сервера не получен"
              : p.RefundShort ? "Отмена: по карте возвращено " + p.Refunded.ToString(2) + " из " + p.Amount.ToString(2)
              : p.RefundWaits
                  ? "Отмена: возврат по карте не выполнен" +
                        (p.Refunded > Money()
                             ? " (по карте возвращено " + p.Refunded.ToString(2) + " из " + p.Amount.ToString(2) + ")"
                             : std::string())
              : p.ShiftWaits    ? "Отмена: чек возврата напечатан, будет записана после открытия смены"
              : p.RegisterWaits ? "Отмена: чек возврата ждет проверки в ККМ"
                                : "Отмена: чек возврата не напечатан";
      break;
    case TUnfinishedKind::Refund:
      // The terminal's answer is shown with its empty brackets removed.
      state = "Возврат по карте не подтверждён терминалом: " + WithoutEmptyBrackets(p.Answer);
      break;
    case TUnfinishedKind::EmergencyCancel:
      state = "Отмена оплаты не подтверждена терминалом: " + WithoutEmptyBrackets(p.Answer);
      break;
  }
  // The service name falls back to the service field, and the last register document number is
  // shown only for unconfirmed rows.
  return {p.DatePay,
          p.ServiceName.empty() ? p.Service : p.ServiceName,
          p.Acc,
          p.Amount.ToString(2),
          p.Receipt,
          state,
          p.Unconfirmed ? std::to_string(p.LastDoc) : std::string()};
}

}  // namespace tp
