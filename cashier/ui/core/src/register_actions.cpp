/*
 * Runs the cashier's register and card-terminal actions. TRegisterActions drives the fiscal
 * register through the connector. The X and Z reports first ask TellServerKeepsShift whether a
 * fiscal server owns the shift. Register documents then ask the register guard whether interrupted
 * payments still wait. Only after that does an action connect, print, disconnect and call the
 * hooks that reread the register's figures. TCardActions wraps the card processor, gates slips on
 * the same guard through its DocumentAllowed callback, and turns the terminal's last outcome into
 * log lines and boxes. Boxes go through the UI services when they exist; otherwise the text only
 * reaches the log.
 */
#include "ui_core/register_actions.h"

#include <exception>

#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/pay_card_processor.h"
#include "operations/ui_services.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/register_guard.h"
#include "ui_core/typed_amount.h"

namespace tp {
namespace {

// Shows a box through the UI services and returns the button pressed. Without UI services it only
// logs the text under its caption, as an error when Kind carries the error icon and as a warning
// otherwise, and answers kIdNo, so any yes/no question counts as declined.
int RegisterBox(const std::string& Text, const std::string& Caption, int Kind) {
  if (IUIServices* ui = UIServices()) return ui->Notify(Text, Caption, Kind);
  TLog::GetInstance().Add("[" + Caption + "] " + Text, Kind & kMbIconError ? lmError : lmWarning);
  return kIdNo;
}

void RegisterLogError(const std::string& Text) { TLog::GetInstance().Add(Text, lmError); }

const char kServerCaption[] = "Фискальный сервер";
const char kServerKeepsShift[] = "Смену и отчёты ведёт фискальный сервер.";

}  // namespace

// Returns the notice for a document only when the configured register's capabilities say a fiscal
// server keeps the shift. It returns an empty string otherwise, and callers read that as "go on
// with the register". Amount is used only in the cash-in and cash-out texts.
std::string ServerShiftNotice(TRegisterDoc Doc, Money Amount) {
  if (!TFiscalPluginConnector::GetInstance().Caps().ServerKeepsShift) return std::string();
  const std::string sum = Amount.ToString(2) + " руб.";
  switch (Doc) {
    case TRegisterDoc::XReport:
      return std::string(kServerKeepsShift) +
             "\r\nX-отчёт на этой кассе не печатается: суммы за смену показаны на странице смены.";
    case TRegisterDoc::ZReport:
    case TRegisterDoc::ShiftClose:
      return std::string(kServerKeepsShift) +
             "\r\nZ-отчёт на этой кассе не снимается: смену на фискальном сервере закрывает сам сервер.";
    case TRegisterDoc::CashIn:
      return "Внесение " + sum + " записано в кассе.\r\n" + kServerKeepsShift +
             "\r\nНа фискальном сервере внесения и выплаты не регистрируются, документ не печатается.";
    case TRegisterDoc::CashOut:
      return "Выплата " + sum + " записана в кассе.\r\n" + kServerKeepsShift +
             "\r\nНа фискальном сервере внесения и выплаты не регистрируются, документ не печатается.";
  }
  // Reached only for a TRegisterDoc value not listed above, which then gets no notice.
  return std::string();
}

// True means the document is handled here and the caller must stop. The notice is logged on one
// line and shown as an information box only when UI services exist.
bool TellServerKeepsShift(TRegisterDoc Doc, Money Amount) {
  const std::string text = ServerShiftNotice(Doc, Amount);
  if (text.empty()) return false;
  std::string line = text;  // one log line
  // Searching again from the replaced position is enough: the single space put there cannot begin
  // a new CRLF pair, so each pair is replaced exactly once.
  for (std::size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n", at))
    line.replace(at, 2, " ");
  TLog::GetInstance().Add("[" + std::string(kServerCaption) + "] " + line, lmInfo);
  if (IUIServices* ui = UIServices()) ui->Notify(text, kServerCaption, kMbOk | kMbIconInformation);
  return true;
}

TRegisterActions::TRegisterActions(TFiscalPluginConnector& Fiscal, const TDeskContext& Ctx, Hooks H)
    : FFiscal(Fiscal), FCtx(Ctx), FHooks(std::move(H)) {}

void TRegisterActions::Wait(const std::string& Text) {
  if (FHooks.Wait.ShowWait) FHooks.Wait.ShowWait(Text);
}

void TRegisterActions::HideWait() {
  if (FHooks.Wait.HideWait) FHooks.Wait.HideWait();
}

void TRegisterActions::Pump() {
  if (FHooks.Wait.Pump) FHooks.Wait.Pump();
}

// Runs the register guard, which reconciles interrupted payments and tells the cashier its result.
// False stops the action before the register is touched.
bool TRegisterActions::DocumentAllowed() {
  return CheckBeforeRegisterDocument(FFiscal, FHooks.Cash, FCtx.Files.DatabasePath, FCtx.Files.CashDB);
}

void TRegisterActions::XReport() {
  if (TellServerKeepsShift(TRegisterDoc::XReport)) return;
  if (!DocumentAllowed()) return;
  // An exception while printing is only logged. Disconnect and the figure refresh below run after
  // success and after a caught failure alike.
  try {
    FFiscal.Connect();
    FFiscal.XReport();
    if (FFiscal.CutPaperAfterClose()) FFiscal.CutPaper();
  } catch (const std::exception& e) {
    RegisterLogError("[TMainForm.actFRXReportExecute] [" + std::string(e.what()) + "]");
  }
  FFiscal.Disconnect();
  RegisterFiguresChanged();
}

// Returns true once the cashier confirmed and the guard allowed the Z-report, even if printing
// then threw. It returns false when the server keeps the shift, the cashier declined or the guard
// refused.
bool TRegisterActions::ZReport() {
  if (TellServerKeepsShift(TRegisterDoc::ZReport)) {
    // In the server case only the cash sum is reread; the small X-report is left as it was.
    if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
    return false;
  }
  // Without UI services RegisterBox answers kIdNo, so no Z-report is taken.
  if (RegisterBox("Вы действительно желаете закрыть смену в КММ?", "Z-отчет", kMbYesNo | kMbIconQuestion) != kIdYes)
    return false;
  if (!DocumentAllowed()) return false;
  try {
    FFiscal.Connect();
    FFiscal.ZReport(0);
    if (FFiscal.CutPaperAfterClose()) FFiscal.CutPaper();
  } catch (const std::exception& e) {
    RegisterLogError("[TMainForm.actFRZReportExecute] [" + std::string(e.what()) + "]");
  }
  FFiscal.Disconnect();
  RegisterFiguresChanged();
  return true;
}

void TRegisterActions::RegisterFiguresChanged() {
  // A document of the register: its figures are read again, not kept.
  if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
  // Each hook is optional and skipped when unset.
  if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
}

void TRegisterActions::ShowProperties() { FFiscal.ShowProperties(); }

void TRegisterActions::Reinit() { FFiscal.Deinit(); }

std::string TRegisterActions::DisableCaption(bool FRDisabled) {
  return FRDisabled ? "Включить ФР" : "Временно отключить ФР";
}

bool TRegisterActions::ToggleDisabled() {
  // While FREnabled reports true, flipping needs the "disable_fr" permission, and with no
  // permission hook it is refused. Otherwise the flag flips without asking. The return value says
  // whether it flipped.
  if (FFiscal.FREnabled() && (!FHooks.CheckPermission || !FHooks.CheckPermission("disable_fr"))) return false;
  FFiscal.SetFRDisabled(!FFiscal.FRDisabled());
  return true;
}

// Opens the drawer without the guard's check or the server notice. A failure is logged and the
// connection is closed either way.
void TRegisterActions::OpenCashBox() {
  try {
    FFiscal.Connect();
    FFiscal.OpenCashBox(0);
  } catch (const std::exception& e) {
    RegisterLogError("[TMainForm.actOpenCashBoxExecute] [" + std::string(e.what()) + "]");
  }
  FFiscal.Disconnect();
}

void TRegisterActions::UpdateKKMData() {
  try {
    Wait("Чтение данных из ККМ");
    // Pump between the steps lets the UI handle its events while the register is being read.
    Pump();
    if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
    Pump();
    if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
    Pump();
    // The clock is set only when the configured register's capabilities say the host sets it and
    // the cashier context has KKMMStar set.
    if (TFiscalPluginConnector::ConfiguredFRCaps().HostSetsClock && FCtx.Cashier.KKMMStar && FHooks.SetKKMDateTime)
      FHooks.SetKKMDateTime();
  } catch (const std::exception& e) {
    RegisterLogError("[TMainForm.btUpdateKKMDataClick] [" + std::string(e.what()) + "]");
  }
  HideWait();
}

// Offers a receipt that cancels the difference between the database and the register's shift
// totals. It returns true only when that receipt was closed. It gives up without a box when the
// small X-report lacks total_shift_amount, when the register does not keep its own shift totals,
// or when the difference is zero.
bool TRegisterActions::RemoveDifference() {
  bool sent = false;
  try {
    Wait("Чтение данных из ККМ");
    if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
    if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
    const bool read = FHooks.SmallXReport && FHooks.SmallXReport().contains("total_shift_amount");
    const TFRCaps caps = TFiscalPluginConnector::ConfiguredFRCaps();
    const TShiftFigures f = FHooks.ShiftFigures ? FHooks.ShiftFigures() : TShiftFigures();
    // Compared in kopecks.
    const Money diff = Money::Parse(f.KKMBDDiff.ToString(2));
    // The wait window is hidden before any box below is shown.
    HideWait();
    if (!read || !caps.OwnShiftTotals || diff == Money()) return false;
    // Receipts printed in a closed shift and booked in this one make a
    // difference of their own: a receipt for it would fiscalise them twice.
    TLateReceipts late;
    // Late receipts are read only while the cash processor has an open shift. A failed read stops
    // the action rather than offer a receipt that could cover them.
    if (FHooks.Cash && FHooks.Cash->ShiftOpened()) {
      const std::optional<TLateReceipts> read_late = LateReceipts(FCtx.Files.DatabasePath, FHooks.Cash->ShiftID());
      if (!read_late) {
        RegisterBox("Не удалось прочитать платежи текущей смены\r\nРазница между БД и ККМ не убрана", "Убрать разницу",
                    kMbIconError);
        return false;
      }
      late = *read_late;
    }
    std::string note;
    // Any late amount is logged and put in front of the question. When it equals the whole
    // difference at two decimals, no receipt is offered at all.
    if (late.Amount != Money()) {
      note = "В текущей смене учтены чеки, напечатанные в закрытой смене, на сумму " + late.Amount.ToString(2) +
             " руб.: если та смена ККМ закрыта, разница на эту сумму ожидаема и чеком не убирается.";
      TLog::GetInstance().Add("[TMainForm.actRemoveDifferenceExecute] Разница [" + diff.ToString(2) + "], " + note,
                              lmWarning);
      if (Money::Parse(late.Amount.ToString(2)) == diff) {
        RegisterBox("Разница между БД и ККМ (" + diff.ToString(2) +
                        " руб.) - это чеки, напечатанные в закрытой смене и "
                        "учтенные в текущей.\r\nОна ожидаема и чеком не убирается.",
                    "Убрать разницу", kMbIconWarning);
        return false;
      }
    }
    // The sign of the difference picks the receipt type, and price is its absolute value. For
    // example, a difference of -250.00 gives type 3, which the question calls ВОЗВРАТ ПРИХОДА,
    // with a price of 250.00; a positive difference gives type 1 (ПРИХОД).
    const int type = diff > Money() ? 1 : 3;
    const Money price = diff > Money() ? diff : -diff;
    // mean is 1 when the cash difference between database and register, compared as two-decimal
    // text, is not zero, and 2 otherwise.
    const int mean = f.CashBDKKMDiff.ToString(2) != Money().ToString(2) ? 1 : 2;
    if (RegisterBox((note.empty() ? std::string() : note + "\r\n\r\n") + "Зарегистрировать в ККМ чек " +
                        std::string(type == 1 ? "ПРИХОД" : "ВОЗВРАТ ПРИХОДА") + " на сумму " + price.ToString(2) +
                        " руб., чтобы убрать разницу между БД и ККМ?",
                    "Убрать разницу", kMbYesNo | kMbIconQuestion) != kIdYes)
      return false;
    if (!DocumentAllowed()) return false;

    Wait("Убираем разницу\r\nмежду БД и ККМ");
    FFiscal.Connect();
    Pump();
    // If OpenCheck fails, nothing needs cancelling. If registering or closing fails, the open
    // check is cancelled. sent becomes true only when both registering and closing succeeded.
    if (FFiscal.OpenCheck(true, type, mean, 1, "")) {
      Pump();
      const nlohmann::json params = nlohmann::json::object();
      const bool registered = FFiscal.RegisterOperation("Услуга", price.ToDouble(), 1, 1, &params);
      Pump();
      sent = registered && FFiscal.CloseCheck(0);
      if (!sent) FFiscal.CancelCheck();
    }
    FFiscal.Disconnect();
    Pump();
    // The figures are reread after the attempt, whether or not a receipt went through.
    Wait("Чтение данных из ККМ");
    if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
    if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
  } catch (const std::exception& e) {
    RegisterLogError("[TMainForm.actRemoveDifferenceExecute] [" + std::string(e.what()) + "]");
    // After an exception the connection is closed only if it is still open. sent keeps whatever
    // value it had reached.
    if (FFiscal.Connected()) FFiscal.Disconnect();
  }
  HideWait();
  return sent;
}

// ---- card terminal

TCardActions::TCardActions(TPayCardProcessor* Card, TPOSDialog Dialog, TDocumentAllowed DocumentAllowed)
    : FCard(Card), FDialog(std::move(Dialog)), FDocumentAllowed(std::move(DocumentAllowed)) {}

// A slip takes a register document like any other: not while a receipt of
// an interrupted payment waits for the register's answer.
bool TCardActions::SlipAllowed() { return !FDocumentAllowed || FDocumentAllowed(); }

// An empty answer from the processor counts as a failed print and is only logged, with no box.
void TCardActions::SmallReport() {
  if (!FCard || !SlipAllowed()) return;
  if (FCard->GetSmallReport(true).empty())
    RegisterLogError("Произошла ошибка при печати краткого отчета POS терминала ПК");
}

void TCardActions::FullReport() {
  if (!FCard || !SlipAllowed()) return;
  if (FCard->GetFullReport(true).empty())
    RegisterLogError("Произошла ошибка при печати полного отчета POS терминала ПК");
}

void TCardActions::CheckConnect() {
  // Here a non-empty answer means the check passed. Only an empty one is logged and shown.
  if (!FCard || !FCard->CheckConnect().empty()) return;
  const std::string text = "Ошибка при проверке соединения POS-терминала с хостом банка";
  RegisterLogError(text);
  RegisterBox(text, "Ошибка", kMbOk);
}

// An Unknown outcome gets a check-then-retry text. Any other outcome gets the fixed failure line,
// plus the terminal's reason when it gave one.
std::string CardSettlementNotice(TCardOutcome Outcome, const std::string& Reason) {
  if (Outcome == TCardOutcome::Unknown)
    return "Нет окончательного ответа терминала, результат сверки итогов не известен\r\nПроверьте в терминале, "
           "закрыта ли его смена; если нет, выполните сверку итогов еще раз";
  return "Не удалось закрыть смену POS-терминала!" + (Reason.empty() ? std::string() : "\r\n" + Reason);
}

void TCardActions::ClosePOSShift() {
  // Nothing is shown when CloseShift succeeds. An unknown result is shown as a warning and a
  // definite failure as an error.
  if (!FCard || !SlipAllowed() || FCard->CloseShift()) return;
  const bool unknown = FCard->LastOutcome() == TCardOutcome::Unknown;
  const std::string text = CardSettlementNotice(FCard->LastOutcome(), FCard->LastMsg());
  RegisterLogError(text);
  if (unknown)
    RegisterBox(text, "Сверка итогов", kMbOk | kMbIconWarning);
  else
    RegisterBox(text, "Ошибка", kMbOk);
}

void TCardActions::PrintLastCheck() {
  // A non-empty answer from ReceiptCopy means the copy printed. Only an empty one is reported.
  if (!FCard || !SlipAllowed() || !FCard->ReceiptCopy(true, true).empty()) return;
  const std::string text = "[POS терминал] Не удалось напечатать копию последнего чека!";
  RegisterLogError(text);
  RegisterBox(text, "ОШИБКА", kMbOk);
}

// Gives nullopt when the typed text does not read as an amount. Cancel treats that as a missing
// sum.
std::optional<Money> TCardActions::ReadAmount(const std::string& Text) { return ReadTypedAmount(Text).Amount; }

// ClosedShift sends the processor's Return instead of Cancel. Checks run in this order:
// confirmation, dialog, amount, authorization code, reference number, then the processor and the
// guard. Returns true only when the terminal reports Done.
bool TCardActions::Cancel(bool ClosedShift) {
  if (RegisterBox("Вы уверены что хотите отменить платеж?\r\nДанную операцию отменить невозможно.", "Отмена платежа",
                  kMbYesNo | kMbIconQuestion) != kIdYes)
    return false;
  const std::optional<TPOSDialogData> data = FDialog ? FDialog() : std::nullopt;
  if (!data) return false;
  const char* kCaption = "Не верные реквизиты";
  const std::optional<Money> amount = ReadAmount(data->Amount);
  if (!amount) {
    RegisterBox("Введите сумму отменяемого чека", kCaption, kMbIconError);
    return false;
  }
  if (data->AuthorizationCode.empty()) {
    RegisterBox("Введите код авторизации отменяемого чека", kCaption, kMbIconError);
    return false;
  }
  if (data->ReferenceNumber.empty()) {
    RegisterBox("Введите номер ссылки отменяемого чека", kCaption, kMbIconError);
    return false;
  }
  // A missing processor or a refusing guard ends the action only after the dialog was filled, and
  // it shows no box of its own here.
  if (!FCard || !SlipAllowed()) return false;
  // Judged by what the terminal did, not by the slip: a terminal that prints
  // its own slips answers without one.
  if (ClosedShift)
    FCard->Return(*amount, data->AuthorizationCode, data->ReferenceNumber);
  else
    FCard->Cancel(*amount, data->AuthorizationCode, data->ReferenceNumber);
  const TCardOutcome outcome = FCard->LastOutcome();
  if (outcome == TCardOutcome::Done) {
    const Money got = FCard->LastRefunded();
    // A Done with a different refunded sum still returns true, but the difference is logged and
    // shown. For example, 1000.00 entered and 900.00 refunded reports 100.00 not returned to the
    // customer.
    if (got != *amount) {
      const std::string text =
          std::string("Терминал выполнил ") + (ClosedShift ? "возврат по карте" : "отмену платежа по карте") +
          " на сумму " + got.ToString(2) + " вместо " + amount->ToString(2) +
          (got < *amount ? "\r\nНе возвращено покупателю: " + (*amount - got).ToString(2)
                         : "\r\nВозвращено покупателю сверх введенной суммы: " + (got - *amount).ToString(2)) +
          "\r\nПроверьте операцию в журнале терминала";
      RegisterLogError("[POS терминал] " + text);
      RegisterBox(text, "Отмена платежа", kMbIconWarning);
    }
    return true;
  }
  std::string text;
  if (outcome == TCardOutcome::Unknown)
    // No definite answer: the money may have gone back, so it is not called
    // refused (a repeat could give it back twice).
    text =
        "[POS терминал] Нет окончательного ответа терминала, результат отмены платежа не известен\r\nПроверьте "
        "операцию в журнале терминала, прежде чем повторять отмену";
  else if (FCard->LastNotSent())
    text = "[POS терминал] Операция отмены платежа не отправлена в терминал: " +
           (FCard->LastMsg().empty() ? std::string("не удалось записать ее в журнал операций по карте")
                                     : FCard->LastMsg());
  else
    text = "[POS терминал] Операция отмены платежа отклонена!" +
           (FCard->LastMsg().empty() ? std::string() : "\r\n" + FCard->LastMsg());
  RegisterLogError(text);
  RegisterBox(text, "ОШИБКА", kMbOk);
  return false;
}

bool TCardActions::CancelCurShift() { return Cancel(false); }

bool TCardActions::CancelClosedShift() { return Cancel(true); }

}  // namespace tp
