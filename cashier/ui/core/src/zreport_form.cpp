#include "ui_core/zreport_form.h"

#include <algorithm>
#include <exception>

#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_wait.h"
#include "operations/pay_card_processor.h"
#include "operations/pay_record.h"
#include "operations/ui_services.h"
#include "platform/paths.h"
#include "ui_core/card_journal.h"
#include "ui_core/pay_actions.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_records.h"
#include "ui_core/register_actions.h"
#include "ui_core/register_guard.h"
#include "ui_core/shift_page.h"

namespace tp {
namespace {

const char kCaption[] = "Закрытие смены";
const char kZReportFailed[] =
    "Z-отчет не снят: смена в ККМ осталась открытой.\r\nСмена не закрыта. Проверьте ККМ и закройте смену еще раз.";
const char kRegisterShiftOpen[] =
    "Смена закрыта, но смена в ККМ осталась открытой: Z-отчет не снят.\r\nСнимите его в меню «Фискальный "
    "регистратор» - «Снять Z-отчет (с гашением)».";

bool IniFlag(const std::string& File, const char* Section, const char* Key, bool Default) {
  try {
    return ReadIniBool(File, Section, Key, Default);
  } catch (const std::exception&) {
    return Default;
  }
}

// The fiscal server closes its shift itself; its plug-in is still told of
// the close (its Z report prints nothing) and names the receipts the server
// has not taken yet. Its messages are handed back for the cashier's
// question, not shown as the register's errors.
std::string TellServerPluginOfTheClose(TFiscalPluginConnector& Fiscal) {
  std::string told;
  struct TTaken {
    TFiscalLibApi& api;
    TOnFiscalMsg shown;
    ~TTaken() { api.SetOnFiscalMsg(std::move(shown)); }
  } taken{FiscalLibApi(), FiscalLibApi().OnFiscalMsg()};
  taken.api.SetOnFiscalMsg([&told](const std::string& Msg, int32_t Error) {
    if (Msg.empty()) return;
    // 0 carries nothing for the cashier; -1 is the notice of a shift older
    // than 24 hours. Neither is put to the cashier here, both are logged.
    if (Error == 0 || Error == -1) {
      TLog::GetInstance().Add("[ZReportForm] Сообщение фискального сервера при закрытии смены [" +
                                  std::to_string(Error) + "] [" + Msg + "]",
                              Error == 0 ? lmInfo : lmWarning);
      return;
    }
    told += (told.empty() ? "" : "\r\n") + Msg;
  });
  try {
    if (Fiscal.Inited() && (Fiscal.Connected() || Fiscal.Connect())) {
      TFiscalServerWait wait(Fiscal, kWaitServerQueue);
      Fiscal.ZReport(0);
    }
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[ZReportForm.CloseShift] [" + std::string(e.what()) + "]", lmError);
  }
  if (Fiscal.Connected()) Fiscal.Disconnect();
  return told;
}

int ZReportBox(const std::string& Text, int Kind) {
  if (IUIServices* ui = UIServices()) return ui->Notify(Text, kCaption, Kind);
  TLog::GetInstance().Add("[" + std::string(kCaption) + "] " + Text, Kind & kMbIconError ? lmError : lmWarning);
  return kIdNo;
}

// Without the question, or Yes to it.
bool Confirmed(bool Ask, const std::string& Question) {
  return !Ask || ZReportBox(Question, kMbYesNo | kMbIconQuestion) == kIdYes;
}

std::string ZReportRub(Money Value) { return Value.ToString(2) + " руб."; }

// "payments.db" with the catalogue and the cash database attached as [srv]
// and [cash]; the current shift is the newest one of "cash.db".
std::unique_ptr<TSQLiteDB> OpenAttached(const std::string& Folder) {
  auto db = std::make_unique<TSQLiteDB>(Folder + "payments.db");
  if (!db->ExecSQL("ATTACH " + QuoteSQLText(Folder + "services.db") + " AS [srv];\r\nATTACH " +
                   QuoteSQLText(Folder + "cash.db") + " AS [cash];"))
    throw std::runtime_error(db->LastError());
  return db;
}

// The cancels not finished, each as service, account, amount and what is
// known of it. Held: the cancels that may hold the close - one whose return
// receipt takes cash from the drawer (paid in cash), and any whose return
// receipt is, or may be, on the register already (its rows belong to this
// shift's books); OnRegister counts the latter. Carried: the cancels that
// never hold it and go into the next shift as they are - a card payment's
// cancel whose return receipt is not on the register (its refund may wait
// for the terminal or the cashier) and a cancel asked of the server without
// a final answer (none, or 115), which prints and books nothing until it
// finishes. CardOnRegister counts the card payments' cancels whose return
// receipt may be on the register. False (Error set) when they cannot be
// read.
struct TPendingCancels {
  std::vector<std::string> Held, Carried;
  int OnRegister = 0, CardOnRegister = 0;
};

bool PendingCancels(const std::string& Folder, TPendingCancels* Out, std::string* Error) {
  *Out = TPendingCancels();
  TPaymentRecords records(Folder);
  std::vector<TStoredIntent> intents;
  if (!records.ReadIntents(&intents)) {
    *Error = records.LastError();
    return false;
  }
  TCardJournal journal(Folder);
  for (const TStoredIntent& i : intents) {
    if (!i.IsCancel()) continue;
    std::string service, name, acc;
    try {
      // Where the payment lives now: the split may have moved it into a
      // month archive since the cancel began.
      const TPaymentFiles where =
          FindPaymentFiles(Folder, i.Id, i.Receipt, i.CancelRecord().FromDb);
      TSQLiteDB pays(where.Payments.empty() ? Folder + "payments.db" : where.Payments);
      if (pays.Select("SELECT [service], [acc] FROM [payments] WHERE [id] = ? AND [receipt] = ?;", {i.Id, i.Receipt}) &&
          !pays.Query().IsEmpty()) {
        service = pays.Query().Fields(0).AsString();
        acc = pays.Query().Fields(1).AsString();
      }
      TSQLiteDB services(Folder + "services.db");
      if (!service.empty() && services.Select("SELECT [full_name] FROM [services] WHERE [id] = ?;", {service}) &&
          !services.Query().IsEmpty())
        name = services.Query().Fields(0).AsString();
    } catch (const std::exception& e) {
      TLog::GetInstance().Add("[ZReportForm.PendingCancels] [" + std::string(e.what()) + "]", lmError);
    }
    const std::string what = (name.empty() ? service : name) + " " + acc + " " + i.Amount.ToString(2);
    if (i.CancelAsked()) {
      Out->Carried.push_back(what + (i.CancelWaiting() ? " (отмена ожидает отмены у поставщика)"
                                                       : " (ответ сервера на отмену не получен)"));
      continue;
    }
    const bool on_register = i.Printed || i.Unconfirmed() || i.DocNumber >= 0;
    std::string state = " (чек возврата не напечатан)";
    if (i.Printed)
      state = " (чек возврата напечатан, отмена не записана)";
    else if (i.Unconfirmed())
      state = " (чек возврата не подтвержден регистратором)";
    else if (i.DocNumber >= 0)
      state = " (чек возврата, возможно, напечатан: документ № " + std::to_string(i.DocNumber) + ")";
    const TCancelRecord cancel = i.CancelRecord();
    if (cancel.Means.value_or(i.PayMean) != 1 && !on_register) {
      if (cancel.CardRefund) {
        bool read = true;
        const std::optional<TCardOp> refund = journal.Last(i.Id + "/" + i.Receipt, "return", &read);
        // What the terminal gave back before, named beside what is left.
        const Money given = refund && read ? journal.Refunded(i.Id + "/" + i.Receipt, &read) : Money();
        const std::string of = !read ? ", журнал операций по карте не прочитан"
                               : given > Money()
                                   ? ", по карте возвращено " + given.ToString(2) + " из " + i.Amount.ToString(2)
                                   : "";
        if (!read && !refund)
          state = " (возврат по карте: журнал операций по карте не прочитан)";
        else if (refund && refund->State == kCardOpSent)
          state = " (возврат по карте не подтвержден терминалом" + of + ")";
        else if (refund && TerminalRefused(*refund))
          // Refused by the terminal's own answer; one never sent, or not made
          // by the cashier's answer, was not refused by it.
          state = " (возврат по карте отклонен терминалом" + of + ")";
        else if (!refund || refund->State != kCardOpDone)
          state = " (возврат по карте не выполнен" + of + ")";
        else if (!read)
          state = " (возврат по карте выполнен" + of + ")";
        else if (given < i.Amount)
          state = " (по карте возвращено " + given.ToString(2) + " из " + i.Amount.ToString(2) + ")";
      }
      Out->Carried.push_back(what + state);
      continue;
    }
    if (on_register) {
      ++Out->OnRegister;
      if (cancel.Means.value_or(i.PayMean) != 1) ++Out->CardOnRegister;
    }
    Out->Held.push_back(what + state);
  }
  return true;
}

}  // namespace

TZReportForm::TZReportForm(TCashProcessor& Cash, TFiscalPluginConnector& Fiscal, const nlohmann::json& SmallXReport,
                           IShiftReports* Reports, Hooks H, const TDeskContext& Ctx)
    : FCash(Cash),
      FFiscal(Fiscal),
      FSmallXReport(SmallXReport),
      FReports(Reports),
      FHooks(std::move(H)),
      FCtx(Ctx),
      FDBFolder(Ctx.Files.DatabasePath) {}

bool TZReportForm::ConfirmEnabled() const { return IniFlag(FCtx.SettingsIni(), "Options", "ConfirmZReport", true); }

bool TZReportForm::CheckBadPays() {
  if (!IniFlag(FCtx.SettingsIni(), "Options", "CheckBadPays", true)) return false;
  std::string name;
  bool found = false;
  try {
    auto db = OpenAttached(FDBFolder);
    if (db->Select("SELECT \r\n  [s].[name]\r\nFROM\r\n  [payments] AS [p],\r\n  [srv].[services] AS [s]\r\nWHERE "
                   "\r\n  [p].[service] = [s].[id] \r\n  AND [p].[server_status] = " +
                   StatusSQL(TPayStatus::NotProcessed) +
                   " \r\n  AND [p].[shift_id] = (SELECT MAX([id]) FROM [cash].[shifts]) \r\n") &&
        !db->Query().IsEmpty() && !db->Query().Fields(0).IsNull()) {
      found = true;
      name = db->Query().Fields(0).AsString();
    }
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[ZReportForm.CheckBadPays] [" + std::string(e.what()) + "]", lmError);
  }
  if (found) ZReportBox("Есть не обработанный платёж:\r\n" + name + "\r\nЗакрытие смены невозможно!\r\n", kMbIconError);
  return found;
}

void TZReportForm::Show() {
  FRows.clear();
  try {
    auto db = OpenAttached(FDBFolder);
    if (db->Select("SELECT \r\n  [s].[name], \r\n  [s].[full_name], \r\n  CAST(COUNT([p].[id]) AS INTEGER) AS "
                   "[receipt_count], \r\n  CAST(IFNULL(SUM([p].[quantity]), 0) AS REAL) AS [count], \r\n  "
                   "CAST(IFNULL(SUM([p].[amount_pl]),0) AS REAL) AS [amount_pl], \r\n  "
                   "CAST(IFNULL(SUM([p].[amount_kl]),0) AS REAL) AS [amount_kl]\r\nFROM\r\n  [payments] AS [p],\r\n  "
                   "[srv].[services] AS [s]\r\nWHERE \r\n  [p].[service] = [s].[id] \r\n  AND [p].[shift_id] = "
                   "(SELECT MAX([id]) FROM [cash].[shifts]) \r\nGROUP BY \r\n  [s].[name], \r\n  [s].[full_name] "
                   "\r\nORDER BY \r\n  [s].[name]")) {
      for (auto& q = db->Query(); !q.Eof(); q.Next()) {
        TZReportRow r;
        r.Name = q.FieldByName("name").AsString();
        r.FullName = q.FieldByName("full_name").AsString();
        r.ReceiptCount = static_cast<int>(q.FieldByName("receipt_count").AsInteger());
        r.Count = q.FieldByName("count").AsFloat();
        r.AmountPl = Money::FromDouble(q.FieldByName("amount_pl").AsFloat());
        r.AmountKl = Money::FromDouble(q.FieldByName("amount_kl").AsFloat());
        FRows.push_back(std::move(r));
      }
    }
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[ZReportForm.FormShow] [" + std::string(e.what()) + "]", lmError);
  }

  if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
  if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
  FChecked = false;
  FCheckEnabled = true;

  TShiftInputs in;
  in.ShiftOpen = true;
  const TCashInfo total = FCash.TotalCashInfo();
  const TCashInfo a406 = FCash.ExtractCashInfo("406");
  in.Total = {total.Amount, total.StartCashSumm, total.EndCashSumm};
  in.A406 = {a406.Amount, a406.StartCashSumm, a406.EndCashSumm};
  in.SmallXReport = FSmallXReport;
  in.FRIndex = TFiscalPluginConnector::ConfiguredIndex();
  const TShiftFigures f = ComputeShiftFigures(in);
  const Money db = f.SummInShift, kkm = f.SummInShiftKKM;
  FDBText = ZReportRub(db);
  FDBAllText = ZReportRub(f.SummInShiftAll);
  FDBAllVisible = a406.Amount != Money();
  FKKMText = ZReportRub(kkm);
  FDiffText = ZReportRub(db - kkm);
  // The drawer as the shift page compares it (account "406" left out).
  FCashDBText = ZReportRub(f.CashBD);
  FCashKKMText = ZReportRub(f.CashKKM);
  FCashDiffText = ZReportRub(f.CashBD - f.CashKKM);
  // Compared in kopecks.
  FShiftMismatch = db.ToString(2) != kkm.ToString(2);
  FCashMismatch = f.CashBD.ToString(2) != f.CashKKM.ToString(2);
  FMismatch = FShiftMismatch || FCashMismatch;
  std::vector<std::string> told;
  if (FShiftMismatch) told.push_back("Несовпадение сумм БД и ККМ: " + FDiffText);
  if (FCashMismatch) told.push_back("Несовпадение наличности БД и ККМ: " + FCashDiffText);
  FHeader.clear();
  for (const std::string& t : told) FHeader += (FHeader.empty() ? "" : "\n") + t;
  if (told.empty()) FHeader = "Суммы БД и ККМ совпадают";
  FWarning = FMismatch ? FHeader : std::string();
  // The cancels the close would leave unfinished, named before it.
  FPendingCancels.clear();
  TPendingCancels pending;
  std::string error;
  if (!PendingCancels(platform::IncludeTrailingSlash(FDBFolder), &pending, &error)) {
    FPendingCancels = "Не удалось прочитать незавершенные отмены платежей [" + error + "]";
  } else if (!pending.Held.empty() || !pending.Carried.empty()) {
    std::vector<std::string> all = pending.Held;
    all.insert(all.end(), pending.Carried.begin(), pending.Carried.end());
    FPendingCancels = all.size() == 1 ? "Отмена платежа не завершена:" : "Отмены платежей не завершены:";
    for (const std::string& n : all) FPendingCancels += "\n" + n;
    FPendingCancels +=
        "\nЗавершите отмену (\"Отменить платеж\") или ответьте в окне \"Незавершённые платежи\" до закрытия смены.";
  }
  TLog::GetInstance().Add("[ZReportForm] Принято по БД: " + FDBText + " Принято по ККМ: " + FKKMText +
                              " Разница: " + FDiffText + " Наличность по БД: " + FCashDBText +
                              " Наличность по ККМ: " + FCashKKMText + " Разница: " + FCashDiffText +
                              " Платежей: " + std::to_string(TotalReceipts()) + " Итого: " + TotalAmount().ToString(2),
                          lmInfo);
}

int TZReportForm::TotalReceipts() const {
  int n = 0;
  for (const auto& r : FRows) n += r.ReceiptCount;
  return n;
}

Money TZReportForm::TotalAmount() const {
  Money sum;
  for (const auto& r : FRows) sum += r.AmountPl;
  return sum;
}

void TZReportForm::SetWarningChecked(bool Checked) {
  if (!FCheckEnabled) return;
  FChecked = Checked;
  if (!Checked) return;
  TLog& log = TLog::GetInstance();
  log.Add("Предупреждения при закрытии смены", lmWarning);
  log.Add("С предупреждением [" + FCtx.Cashier.CurrentPersonName + "] ознакомился", lmWarning);
  FCheckEnabled = false;
}

TZReportForm::TZOutcome TZReportForm::TakeZReport(bool Ask) {
  if (!Confirmed(Ask, "Закрыть смену в ККМ (снять Z-отчет)?")) return TZOutcome::Declined;
  TZOutcome outcome = TZOutcome::Failed;
  try {
    if (!FFiscal.Inited()) {
      // No register in this session: the connector's own box, nothing to close there.
      FFiscal.Connect();
      return TZOutcome::NoRegister;
    }
    if (FFiscal.Connect()) {
      if (FFiscal.ZReport(0)) {
        outcome = TZOutcome::Taken;
        if (FFiscal.CutPaperAfterClose()) FFiscal.CutPaper();
      } else if (FFiscal.UpdateKKMInfo() && FFiscal.KKMInfo().contains("ShiftOpened") &&
                 FFiscal.KKMInfo()["ShiftOpened"] == false) {
        // Refused because the register's shift was closed already.
        outcome = TZOutcome::Taken;
      }
    }
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[ZReportForm.CloseShift] [" + std::string(e.what()) + "]", lmError);
  }
  if (FFiscal.Connected()) FFiscal.Disconnect();
  return outcome;
}

bool TZReportForm::CloseShift() {
  const std::string& terminal = FCtx.Files.TerminalIni;
  const bool z_report = !IniFlag(terminal, "Main", "AutoZReportKKM", false);
  // The Z report is a register document: while a payment's receipt waits
  // for the register the shift is not closed at all.
  if (z_report && !CheckBeforeRegisterDocument(FFiscal, &FCash, FDBFolder)) return false;
  if (!ReceiptsAllowClose(z_report)) return false;
  std::vector<std::string> notices;
  if (!CancelsAllowClose(&notices)) return false;
  // The register's figures as read at show, before its Z report clears them.
  const TRegisterFigures kkm = StoredRegisterFigures(FSmallXReport, FCash);

  // Receipts the fiscal server has not taken yet: closing leaves them in its
  // queue, to be sent; the cashier decides before anything closes.
  if (FFiscal.Caps().ServerKeepsShift) {
    const std::string told = TellServerPluginOfTheClose(FFiscal);
    if (!told.empty()) {
      std::string line = told;
      for (std::size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n", at))
        line.replace(at, 2, " ");
      TLog::GetInstance().Add("[ZReportForm] Чеки не приняты фискальным сервером [" + line + "]", lmWarning);
      if (ZReportBox(told + "\r\n\r\nЗакрыть смену? Чеки останутся в очереди фискального сервера.",
                     kMbYesNo | kMbIconWarning) != kIdYes) {
        TLog::GetInstance().Add("[ZReportForm] Закрытие смены отменено: чеки не приняты фискальным сервером",
                                lmWarning);
        return false;
      }
      TLog::GetInstance().Add("[ZReportForm] Смена закрывается, чеки остаются в очереди фискального сервера",
                              lmWarning);
    }
  }
  // Nothing else stops the close: the cancels it leaves are named and the
  // cashier may still step back to finish them first.
  for (const std::string& n : notices) {
    if (ZReportBox(n + "\r\n\r\nЗакрыть смену?", kMbYesNo | kMbIconWarning) == kIdYes) continue;
    TLog::GetInstance().Add("[ZReportForm] Закрытие смены отменено: незавершенные отмены платежей", lmWarning);
    return false;
  }
  const bool ask = ConfirmEnabled();
  if (FHooks.CardBound && FHooks.CardBound() && !IniFlag(terminal, "Main", "AutoClosePOSShift", false) &&
      Confirmed(ask, "Закрыть смену в POS терминале?") && FHooks.CardCloseShift) {
    // A settlement not done is told; the shift closes all the same.
    std::string reason;
    const TCardOutcome settled = FHooks.CardCloseShift(&reason);
    if (settled != TCardOutcome::Done) {
      const std::string text = CardSettlementNotice(settled, reason);
      TLog::GetInstance().Add("[ZReportForm] " + text, lmError);
      ZReportBox(text + "\r\nСверку итогов можно выполнить в меню «Терминал карт оплаты» - «Сверка итогов».",
                 kMbIconWarning);
    }
  }
  // The books close after the register's shift, never ahead of it. The
  // fiscal server closes its shift itself.
  const bool server_shift = z_report && TellServerKeepsShift(TRegisterDoc::ShiftClose);
  const TZOutcome z = !z_report ? TZOutcome::NoRegister : server_shift ? TZOutcome::Taken : TakeZReport(ask);
  if (z == TZOutcome::Failed) {
    if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
    if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
    TLog::GetInstance().Add("[ZReportForm] Z-отчет не снят, смена не закрыта", lmError);
    ZReportBox(kZReportFailed, kMbIconError);
    return false;
  }
  FCash.CloseShift(kkm.Cash, kkm.Amount);
  if (FHooks.UpdateLabelShiftOpenTime) FHooks.UpdateLabelShiftOpenTime();
  if (FHooks.ShiftEnableButtons) FHooks.ShiftEnableButtons(FCash.ShiftOpened());
  if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
  if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
  if (FCash.ShiftOpened()) {
    TLog::GetInstance().Add("[ZReportForm] Не удалось закрыть смену", lmError);
    ZReportBox("Не удалось закрыть смену\r\nОбратитесь в службу поддержки", kMbIconError);
    return false;
  }
  if (z == TZOutcome::Declined) {
    TLog::GetInstance().Add("[ZReportForm] Смена закрыта без Z-отчета, смена в ККМ открыта", lmWarning);
    ZReportBox(kRegisterShiftOpen, kMbIconWarning);
  }
  return true;
}

bool TZReportForm::ReceiptsAllowClose(bool CheckedNow) {
  if (!FCash.ShiftOpened()) return true;  // nothing to close: the cash processor says so
  const std::string folder = platform::IncludeTrailingSlash(FDBFolder);
  TPaymentRecords records(folder);
  auto waits = [&records](bool* Read) {
    std::vector<TStoredIntent> intents;
    *Read = records.ReadIntents(&intents);
    return std::any_of(intents.begin(), intents.end(), [](const TStoredIntent& i) { return !i.IsCancel(); });
  };
  bool read = true;
  if (!waits(&read) && read) return true;
  TPayReconciler reconciler(FFiscal, &FCash, folder);
  // What the register proves is booked in this shift before it closes.
  if (!CheckedNow && read) reconciler.Reconcile();
  if (!waits(&read) && read) return true;
  std::string list;
  int count = 0;
  for (const TUnfinishedPay& p : reconciler.Unfinished())
    if (p.Waiting) {
      ++count;
      list += "\r\n" + (p.ServiceName.empty() ? p.Service : p.ServiceName) + " " + p.Acc + " " + p.Amount.ToString(2) +
              (p.Unconfirmed ? " (чек не подтвержден регистратором)" : " (чек ожидает проверки в ККМ)");
    }
  const std::string head = !read ? "Не удалось прочитать незавершенные чеки [" + records.LastError() + "]"
                           : count == 0 ? std::string("Чеки прерванных платежей ожидают проверки")
                           : count == 1 ? "Чек платежа не завершен:" + list
                                        : "Чеки платежей не завершены:" + list;
  TLog::GetInstance().Add("[ZReportForm] Закрытие смены отклонено [" + head + "]", lmWarning);
  ZReportBox(head +
                 "\r\nПроверьте ККМ или ответьте о чеке в окне \"Незавершённые платежи\" и закройте смену."
                 "\r\nЗакрытие смены невозможно!",
             kMbIconError);
  return false;
}

bool TZReportForm::CancelsAllowClose(std::vector<std::string>* Notices) {
  Notices->clear();
  if (!FCash.ShiftOpened()) return true;  // nothing to close: the cash processor says so
  const std::string folder = platform::IncludeTrailingSlash(FDBFolder);
  TPendingCancels pending;
  std::string error;
  bool read = PendingCancels(folder, &pending, &error);
  // A return receipt on the register belongs to this shift's books: the
  // check records what the register proves before the shift goes. What may
  // still be on the register holds the close, a card payment's cancel too;
  // a cash cancel whose receipt is not there holds it until 24 hours; a card
  // payment's cancel whose receipt is not there never holds it.
  if (read && (pending.CardOnRegister > 0 || (pending.OnRegister > 0 && FCash.ShiftOverdue()))) {
    TPayReconciler(FFiscal, &FCash, folder).Reconcile();
    read = PendingCancels(folder, &pending, &error);
  }
  TLog& log = TLog::GetInstance();
  auto listed = [](const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) list += "\r\n" + n;
    return list;
  };
  // The cancels that go on in the next shift, named once the close goes on.
  auto carried = [&]() {
    if (pending.Carried.empty()) return true;
    const std::string text =
        "При закрытии смены незавершенные отмены платежей перейдут в следующую смену:" + listed(pending.Carried) +
        "\r\nЧек возврата и записи отмены будут учтены в смене, в которой он будет напечатан. Повторите отмену "
        "(\"Отменить платеж\") или ответьте в окне \"Незавершённые платежи\".";
    log.Add("[ZReportForm] " + text, lmWarning);
    Notices->push_back(text);
    return true;
  };
  if (read && pending.Held.empty()) return carried();
  const std::string head = !read                       ? "Не удалось прочитать незавершенные отмены платежей [" + error + "]"
                           : pending.Held.size() == 1 ? "Отмена платежа не завершена:" + listed(pending.Held)
                                                      : "Отмены платежей не завершены:" + listed(pending.Held);
  if (read && pending.OnRegister == 0 && FCash.ShiftOverdue()) {
    // No receipt prints in it any more: the cancel is finished in the next
    // shift, and its money is counted there.
    log.Add("[ZReportForm] Смена превысила 24 часа, закрывается с незавершенной отменой платежа [" + head + "]",
            lmWarning);
    Notices->push_back(head +
                       "\r\nСмена превысила 24 часа и будет закрыта.\r\nПовторите отмену в следующей смене: возврат "
                       "будет учтен в смене, в которой напечатан чек возврата.");
    return carried();
  }
  log.Add("[ZReportForm] Закрытие смены отклонено [" + head + "]", lmWarning);
  // Past 24 hours no cancel is repeated: what may be on the register is
  // answered in the window of unfinished payments.
  const std::string todo = FCash.ShiftOverdue()
                               ? "Ответьте о чеке возврата в окне \"Незавершённые платежи\" и закройте смену."
                               : "Завершите отмену (\"Отменить платеж\") и закройте смену.";
  ZReportBox(head + "\r\n" + todo + "\r\nЗакрытие смены невозможно!", kMbIconError);
  return false;
}

bool TZReportForm::CloseShiftClicked() { return CloseEnabled() && CloseShift(); }

bool TZReportForm::CloseShiftAndPrintClicked() {
  if (!CloseEnabled() || !CloseShift()) return false;
  if (FReports) FReports->CreateZReport(-1, false);
  return true;
}

void TZReportForm::PreviewClicked() {
  if (FReports) FReports->CreateZReport(-1, false);
}

void TZReportForm::PrintClicked() {
  if (FReports) FReports->CreateZReport(-1, true);
}

void TZReportForm::CancelActClicked() {
  if (FReports) FReports->CreateCancelPayReport(-1, false);
}

}  // namespace tp
