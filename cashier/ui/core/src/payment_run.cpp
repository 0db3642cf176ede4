/*
 * Carries out a cashier's queue of payments. It first checks the cash shift and the register,
 * settles receipts of earlier runs whose outcome is not known, asks for change and the means of
 * payment, and charges a card when one is chosen. It then stores, prints and records each queued
 * payment, plus an optional card fee payment. Execute guards against a second run; Run calls
 * Prepare, then ProcessRow for each queue row, and Finish closes the register's receipt buffer and
 * empties the queue. Each payment is written to the records with the register document it is
 * expected to take before its receipt opens, so a later check can tell whether it printed.
 * Failures are counted in shared fields and written to support files as they happen.
 */
#include "ui_core/payment_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_constants.h"
#include "operations/fiscal_wait.h"
#include "operations/pay_record.h"
#include "operations/ui_services.h"
#include "platform/system.h"
#include "ui_core/card_journal.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "json_text.h"

namespace tp {

namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// Splits a time point into local calendar fields. When millis is given, it also receives the
// milliseconds within the second, kept in 0..999: a negative remainder from a time before the
// epoch is moved up by 1000, so -500 becomes 500.
std::tm LocalTm(Clock::time_point t, int* millis = nullptr) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  if (millis) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    *millis = static_cast<int>(ms < 0 ? ms + 1000 : ms);
  }
  return tm;
}

// Formats a time point in local time with a strftime pattern. The 64-byte buffer is ample for the
// two fixed patterns used here, both 19 characters long.
std::string Format(Clock::time_point t, const char* pattern) {
  const std::tm tm = LocalTm(t);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// "yyyy-mm-dd hh:nn:ss" for the records, "dd.mm.yyyy hh:nn:ss" for receipts.
std::string DBTime(Clock::time_point t) { return Format(t, "%Y-%m-%d %H:%M:%S"); }
std::string ReceiptTime(Clock::time_point t) { return Format(t, "%d.%m.%Y %H:%M:%S"); }

// Not fiscal only when the id's one row has the account "406".
bool FiscalRow(const std::string& Account, bool OnlyRow) { return !(OnlyRow && TrimText(Account) == "406"); }

}  // namespace

// Builds a payment id from a fresh GUID as lowercase hex, two digits per byte, walking the bytes
// from last to first. The high and low nibble of each byte index the sixteen-character table.
std::string GenPayID() {
  const platform::Guid g = NewGUID();
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto it = g.rbegin(); it != g.rend(); ++it) {
    s += kHex[*it >> 4];
    s += kHex[*it & 15];
  }
  return s;
}

// Kept as the old program formed it: the second pair is the minute again
// where a month would be expected, and the milliseconds take two or three
// digits, so the length varies. The server and the stored payments take a
// receipt number as it is (it is half of a payment's key and part of its
// signature), so the form is not changed.
std::string FormatPayReceipt(int year, int month_day, int hour, int minute, int second, int millisecond,
                             int random) {
  // Each field is zero-padded to at least two digits, and the random part to three, but a wider
  // value is printed in full. A millisecond of 7 gives "07" and one of 123 gives "123". year % 100
  // keeps only the year's last two digits.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d%02d%03d", year % 100, minute, second, millisecond, hour,
                minute, month_day, random);
  return buf;
}

// Reads the local fields and milliseconds of When. The random part comes from the platform's
// random bytes, or from std::rand when those cannot be had, and r % 999 keeps it in 0..998 so it
// fits the three-digit field.
std::string GenPayReceipt(Clock::time_point When) {
  int ms = 0;
  const std::tm tm = LocalTm(When, &ms);
  std::uint32_t r = 0;
  if (!platform::RandomBytes(&r, sizeof r)) r = static_cast<std::uint32_t>(std::rand());
  return FormatPayReceipt(tm.tm_year + 1900, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                          static_cast<int>(r % 999));
}

// Holds references to the queue and the fiscal connector, which must outlive the run. The cash
// processor may be null; shift checks, shift ids and cash registration test it before use. The
// records are opened on the database folder taken from the desk context.
TPaymentRun::TPaymentRun(TPaymentQueue& Queue, TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, Hooks H,
                         const TDeskContext& Ctx)
    : FQueue(Queue),
      FFiscal(Fiscal),
      FCash(Cash),
      FHooks(std::move(H)),
      FCtx(Ctx),
      FDBFolder(Ctx.Files.DatabasePath),
      FRecords(FDBFolder) {}

// The Now hook, when set, supplies every time the run records (pay dates, receipt dates, the
// support-file time); otherwise the system clock does.
Clock::time_point TPaymentRun::Now() const { return FHooks.Now ? FHooks.Now() : Clock::now(); }

// With no UI services available, every question is answered as kIdNo. A confirmation, such as the
// one for a disabled register, is therefore refused rather than assumed.
int TPaymentRun::Ask(const std::string& Text, const std::string& Caption, int Kind) {
  IUIServices* ui = UIServices();
  return ui ? ui->Notify(Text, Caption, Kind) : kIdNo;
}

// Lets the UI process pending events between steps; while it does, Execute's running flag is what
// refuses a second start.
void TPaymentRun::Pump() {
  if (IUIServices* ui = UIServices()) ui->Pump();
}

// Returns the callback that UpdatePay uses to register a payment's cash movement. The pointer is
// copied into the callback, which reports false when there is no cash processor.
TPaymentRecords::TRegisterCash TPaymentRun::CashRegistration() {
  TCashProcessor* cash = FCash;
  return [cash](TSQLiteDB& db, const std::string& schema, const std::string& account, Money amount, int mean,
                int oper) { return cash && cash->RegisterOperationIn(db, schema, account, amount, mean, oper); };
}

namespace {

// The number of a receipt just printed: the register's, or, when that read
// failed, the one the receipt certainly took.
int KnownDocNumber(int read, bool prints, const TPayIntent& intent) {
  // Example: a read of 58 is returned as it is. A failed read (-1) with a certain intent of 57
  // gives 57. Without a print, or with an uncertain intent, the -1 stays.
  if (read >= 0 || !prints || intent.DocUncertain) return read;
  return intent.DocNumber;
}

}  // namespace

// The receipt's expected document: the register's last number plus one.
TPayIntent TPaymentRun::ExpectedReceipt(const TPayment& Pay) {
  TPayIntent intent;
  intent.Amount = Pay.AmountPl();
  intent.DocType = ReceiptDocType(Pay.OperationType());
  // The register's own shift is checked (and opened) until it is known
  // open, once a run when all goes well.
  const bool check_shift = !FShiftOpen && FFiscal.FREnabled();
  // LastDocBeforeReceipt may open the shift and reports its state through FShiftOpen. A last
  // number of 56 makes 57 the expected document; a failed read (-1) leaves the number unknown.
  const int last = LastDocBeforeReceipt(FFiscal, check_shift, &FShiftOpen);
  intent.DocNumber = last >= 0 ? last + 1 : -1;
  // Until the shift is known open, the number is marked uncertain, which stops KnownDocNumber from
  // trusting it.
  intent.DocUncertain = !FShiftOpen;
  return intent;
}

// A receipt the printer reported failed may still be on the register (a
// close that failed after the document was made): only the register's
// answer decides. One it rules out is released (the rows stay at -100 with
// their parameters); one it cannot tell about keeps its intent, and the run
// prints nothing more.
bool TPaymentRun::PrintedDespiteFailure(const TPayment& Pay, const TPayIntent& Intent) {
  // The records key a payment by the id and receipt pair IntentKey returns. SettleFailedPrint sets
  // FRegisterInDoubt when the register cannot answer, and ProcessRow checks that flag before each
  // further receipt.
  const auto key = TPaymentRecords::IntentKey(Pay.Json());
  return SettleFailedPrint(FFiscal, FRecords, key.first, key.second, Intent, &FRegisterInDoubt);
}

// The print returned success: marked before anything else, so a failed
// update never lets the receipt be printed again.
void TPaymentRun::NotePrinted(const TPayment& Pay, int DocNumber) {
  const auto key = TPaymentRecords::IntentKey(Pay.Json());
  // A failed mark is only logged: the receipt did print, and the caller goes on to the final
  // update.
  if (!FRecords.MarkPrinted(key.first, key.second, DocNumber))
    TLog::GetInstance().Add("[TMainForm.actSendPaysExecute] Не удалось отметить напечатанный чек [" + key.first +
                                "] - [" + key.second + "]",
                            lmError);
}

// The one-line receipt of services 3693 and 488: every step must succeed; an
// open document that failed is cancelled.
bool TPaymentRun::PrintSmallCheck(const TPayment& Pay, const TPayReceipt& Receipt, int Type, int PayMean) {
  // With the register disabled, nothing is printed and the call counts as a success.
  if (FFiscal.FRDisabled()) return true;
  const bool opened = FFiscal.OpenCheck(Receipt.Fiscal(), Type, PayMean, 1, "");
  bool ok = opened;
  if (ok) {
    bool parsed = false;
    const Money price = Pay.AmountPl(&parsed);
    json none = json::object();
    // The amount must parse. An unparsable price keeps ok false, so the open document is cancelled
    // below. One operation of quantity 1 is registered with an empty object of extra parameters.
    ok = parsed && FFiscal.RegisterOperation(Receipt.ServiceFullName(), price.ToDouble(), 1, -1, &none);
  }
  if (ok) ok = FFiscal.CloseCheck(0);
  if (!ok) {
    TLog::GetInstance().Add("[TMainForm.actSendPaysExecute] Не удалось напечатать чек платежа [" + Pay.Id() + "]",
                            lmError);
    // Cancels only when the open succeeded; a failed open leaves no document to cancel.
    if (opened) FFiscal.CancelCheck();
  }
  return ok;
}

TSQLiteDB& TPaymentRun::ServicesDB(std::unique_ptr<TSQLiteDB>& Own) {
  // Outside a run, each lookup opens its own connection, handed to the caller through Own and
  // closed when the caller's pointer goes out of scope. During a run, one connection is kept and
  // reused.
  const std::string path = FDBFolder + "services.db";
  if (!FRunning) {
    Own = std::make_unique<TSQLiteDB>(path);
    return *Own;
  }
  // The file's device and inode identify it. When services.db is replaced on disk, the pair
  // changes and the cached connection is reopened on the new file. A failed stat gives the pair
  // 0,0.
  struct stat st {};
  const std::pair<unsigned long, unsigned long> id =
      ::stat(path.c_str(), &st) == 0
          ? std::make_pair(static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino))
          : std::make_pair(0UL, 0UL);
  if (!FServicesDB || id != FServicesFile) {
    // The old connection is released before the new one opens, so the two never hold the file at
    // the same time.
    FServicesDB.reset();
    FServicesDB = std::make_unique<TSQLiteDB>(path);
    FServicesFile = id;
  }
  return *FServicesDB;
}

std::string TPaymentRun::ServiceField(const char* Tag, const char* Column, const std::string& ServiceID) {
  // Column is spliced into the SQL text, so only the fixed column names passed by the three
  // getters below reach it. The id is bound as a parameter.
  const std::string sql = std::string("SELECT ") + Column + " FROM services WHERE id = ?";
  try {
    std::unique_ptr<TSQLiteDB> own;
    TSQLiteDB& db = ServicesDB(own);
    // A failed query or an exception is logged under the caller's tag. Either, like a missing row,
    // gives an empty string.
    if (!db.Select(sql, {ServiceID})) {
      TLog::GetInstance().Add(std::string(Tag) + sql + "] [" + db.LastError() + "]", lmError);
      return std::string();
    }
    TGQuery& q = db.Query();
    return q.Eof() ? std::string() : q.FieldByName(Column).AsString();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add(std::string(Tag) + e.what() + "]", lmError);
    return std::string();
  }
}

std::string TPaymentRun::GetSettlementAccount(const std::string& ServiceID) {
  return ServiceField("[TMainForm.GetSettlementAccount] [", "account", ServiceID);
}

std::string TPaymentRun::GetServiceName(const std::string& ServiceID) {
  return ServiceField("[TMainForm.GetServiceName] [", "full_name", ServiceID);
}

std::string TPaymentRun::GetServiceInn(const std::string& ServiceID) {
  return ServiceField("[TMainForm.GetServiceInn] [", "inn", ServiceID);
}

bool TPaymentRun::IsFiscalService(const std::string& ServiceID) {
  try {
    std::unique_ptr<TSQLiteDB> own;
    TSQLiteDB& db = ServicesDB(own);
    // Every doubt (a failed query, an unknown id, an exception) makes the service fiscal, so a
    // receipt is printed rather than skipped.
    if (!db.Select("SELECT account FROM services WHERE id = ?", {ServiceID})) return true;
    TGQuery& q = db.Query();
    if (q.Eof()) return true;
    const std::string account = q.FieldByName("account").AsString();
    // Stepping past the first row tells FiscalRow whether it was the only one.
    q.Next();
    return FiscalRow(account, q.Eof());
  } catch (const std::exception&) {
    return true;
  }
}

TPaymentRun::TServiceFacts TPaymentRun::ServiceFacts(const std::string& ServiceID, bool WithReceipt) {
  TServiceFacts f;
  try {
    std::unique_ptr<TSQLiteDB> own;
    TSQLiteDB& db = ServicesDB(own);
    // One query reads the account and inn together. Only when it fails or throws do the separate
    // lookups below run, each with its own query.
    if (db.Select("SELECT account, inn FROM services WHERE id = ?", {ServiceID})) {
      TGQuery& q = db.Query();
      // An unknown id returns TServiceFacts as default-constructed, without the fallback lookups.
      if (q.Eof()) return f;
      f.account = q.FieldByName("account").AsString();
      f.inn = q.FieldByName("inn").AsString();
      q.Next();
      f.fiscal = FiscalRow(f.account, q.Eof());
      return f;
    }
  } catch (const std::exception&) {
  }
  // Without a receipt, neither the fiscal flag nor the inn is needed, so only the account is
  // looked up again.
  if (WithReceipt) {
    f.fiscal = IsFiscalService(ServiceID);
    f.inn = GetServiceInn(ServiceID);
  }
  f.account = GetSettlementAccount(ServiceID);
  return f;
}

TPaymentRun::TResult TPaymentRun::Execute() {
  // A second run while one pumps messages is refused.
  if (FRunning) {
    TLog::GetInstance().Add("[TMainForm.actSendPaysExecute] Проведение платежей уже выполняется", lmWarning);
    return TResult::Busy;
  }
  // The flag is set before the window is disabled and cleared only after all cleanup, so events
  // pumped during that time still cannot start another run.
  FRunning = true;
  if (FHooks.EnableWindow) FHooks.EnableWindow(false);
  // The run's statements share their connections and prepared statements.
  FRecords.KeepOpen(true);
  TResult result = TResult::Done;
  // Nothing may leave for the window's event loop.
  try {
    // Every exception from Run is logged and becomes Failed, so the cleanup below always runs.
    result = Run();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.actSendPaysExecute] [" + std::string(e.what()) + "]", lmError);
    result = TResult::Failed;
  } catch (...) {
    TLog::GetInstance().Add("[TMainForm.actSendPaysExecute] [Неизвестная ошибка]", lmError);
    result = TResult::Failed;
  }
  // Cleanup happens in this order whatever the result. The records close their kept connections.
  // The services connection is dropped, so later lookups open their own. The register is
  // disconnected, and the window is enabled again.
  FRecords.KeepOpen(false);
  FServicesDB.reset();
  FFiscal.Disconnect();
  if (FHooks.EnableWindow) FHooks.EnableWindow(true);
  FRunning = false;
  return result;
}

bool TPaymentRun::Reconcile() {
  TPayReconciler reconciler(FFiscal, FCash, FDBFolder);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  // There is nothing to report when all four counts are zero. Otherwise the hook shows the
  // outcome, or a message box does, with an error icon while receipts still wait. Only waiting
  // receipts stop the run.
  if (o.Finished + o.NotPrinted + o.Unconfirmed + o.Waiting == 0) return true;
  if (FHooks.Reconciled)
    FHooks.Reconciled(o);
  else
    Ask(ReconcileMessage(o), kReconcileCaption, kMbOk | (o.Waiting > 0 ? kMbIconError : kMbIconWarning));
  return o.Waiting == 0;
}

TPaymentRun::TResult TPaymentRun::Prepare(int Count, TPaySumm* Totals, json* PayIDs, TChangeChoice* Choice,
                                          json* CardInfo) {
  TLog& log = TLog::GetInstance();
  // Each refusal returns before anything is printed or charged, in this order: cash shift,
  // register connection, reconciliation, confirmation for a disabled register, change form, card
  // charge. A missing cash processor counts as a refused shift.
  if (!FCash || !FCash->ShiftIsCorrect()) return TResult::ShiftRefused;
  if (!FFiscal.Connect()) return TResult::NoRegister;
  // Receipts of an earlier run whose outcome is not known are settled first;
  // while one waits, nothing is printed.
  if (!Reconcile()) return TResult::Unreconciled;
  if (FFiscal.FRDisabled()) {
    if (Ask("Фискальный регистратор временно отключен\r\nВы уверенны что хотите провести платежи без регистрации в "
            "ФР?",
            "Внимание", kMbYesNo | kMbIconQuestion) != kIdYes)
      return TResult::Refused;
    log.Add("Проведение платежей при отключенном ФР!", lmWarning);
  }
  *Totals = FQueue.GetQueueTotals();
  *PayIDs = FQueue.GetQueuePayIDs();
  log.Add("Нажата кнопка проведения плетежей из очереди. В очереди [" + std::to_string(Count) +
          "] платежей, на сумму [" + Totals->Amount.ToString(2) + "]");
  // A new payment is asked for: the last one's change is not this one's.
  if (FHooks.HideChangeHelp) FHooks.HideChangeHelp();
  // The change form fills Choice with the means of payment, the change and the digital receipt
  // address. Without the hook, or when the form reports false, the run is cancelled.
  if (!FHooks.ShowChangeForm || !FHooks.ShowChangeForm(*Totals, FFiscal.NeedDigitalReceipt(), Choice))
    return TResult::Cancelled;
  FFiscal.Connect();
  // A means above 1 is a non-cash payment. The card fee is checked against the register's limit
  // before any card is charged.
  if (Choice->PayMean > 1) {
    if (const std::string refused = AccuringFeeRefused(); !refused.empty()) {
      Ask(refused + "\r\nПлатежи не проведены", "ОШИБКА", kMbOk);
      return TResult::PastRegister;
    }
    log.Add("Оплата безналом, на сумму [" + Totals->AccuringAmount.ToString(2) + "]");
    // With the card terminal switched off in the settings, no charge is made here. A placeholder
    // card record carrying the fee-inclusive amount is used for the receipts instead.
    if (ReadIniBool(FCtx.SettingsIni(), "POSCardTerminal", "POSCardEnabled", false)) {
      if (!FHooks.CardPay) {
        log.Add("Оплата картой завершилась ошибкой! [Модуль работы с картами не инициализирован!]", lmError);
        Ask("Оплата картой завершилась ошибкой!\r\nМодуль работы с картами не инициализирован!", "ОШИБКА", kMbOk);
        return TResult::CardFailed;
      }
      const TResult charged = ChargeCard(*Totals, *PayIDs, Choice->PayMean, CardInfo);
      if (charged != TResult::Done) return charged;
    } else {
      log.Add("POS терминал в автономном режиме", lmWarning);
      *CardInfo = json{{"card_type", "Оплата по карте"}, {"pan", "POS терминал в автономном режиме"},
                       {"ref_num", "n/a"},              {"resp_text", "n/a"},
                       {"resp_code", "n/a"},            {"auth_code", "n/a"},
                       {"card_owner", "n/a"},           {"amount", Totals->AccuringAmount.ToDouble()}};
    }
  }
  return TResult::Done;
}

TPaymentRun::TResult TPaymentRun::ChargeCard(const TPaySumm& Totals, const json& PayIDs, int PayMean,
                                             json* CardInfo) {
  TLog& log = TLog::GetInstance();
  auto refuse = [&](const std::string& msg) {
    log.Add("Оплата картой завершилась ошибкой! [" + msg + "]", lmError);
    Ask("Оплата картой завершилась ошибкой!\r\n" + msg, "ОШИБКА", kMbOk);
    return TResult::CardFailed;
  };
  TCardJournal journal(FDBFolder);
  journal.CleanPrepared();
  // Money a terminal may have kept for an earlier charge is settled first.
  const std::vector<TCardOp> open = journal.Unresolved();
  // Any unresolved card operation refuses the new charge. The message lists each one with its
  // start time, amount and state.
  if (!open.empty()) {
    std::string text = "Есть оплата картой, не завершенная в терминале:";
    bool in_doubt = false;  // a cancel of it the terminal did not confirm
    std::string ways_out;   // of the charges approved for another amount
    std::size_t others = 0;  // the charges whose payments may be carried out
    for (const TCardOp& op : open) {
      const std::optional<TCardOp> cancel = journal.CancelOf(op);
      // A cancel that was sent but never answered leaves the earlier charge in doubt; the cashier
      // has to answer for it in the unfinished-payments window.
      const bool unknown = cancel && cancel->State == kCardOpSent;
      in_doubt = in_doubt || unknown;
      text += "\r\n" + op.DateBegin + " на сумму " + op.Amount.ToString(2) +
              (ApprovedOtherwise(op) ? " (" +
                                           (ApprovedAmount(op) ? "списано " + ApprovedAmount(op)->ToString(2)
                                                               : std::string("списанная сумма не названа")) +
                                           ", "
                                     : " (") +
              (unknown                       ? "результат отмены не известен)"
               : op.State == kCardOpSent ? "ответ терминала не получен)"
                                             : "операция не отменена)");
      // A charge approved for another amount, whose cancel is not in doubt, gets its own way out.
      // Every other charge counts toward others, which adds the closing instruction.
      if (ApprovedOtherwise(op) && !unknown)
        ways_out += "\r\n" + ChargeTakenWayOut(ApprovedAmount(op), JsonGetString(op.Reply, "auth_code"),
                                                JsonGetString(op.Reply, "reference_number"));
      else
        ++others;
    }
    text += ways_out;
    if (others > 0)
      text += in_doubt ? "\r\nОтветьте в окне \"Незавершённые платежи\", выполнена ли отмена, по журналу терминала; "
                       "проведите или удалите остальные платежи, при необходимости обратитесь в службу поддержки"
                     : "\r\nПроведите или удалите ее платежи, при необходимости обратитесь в службу поддержки";
    const TResult refused = refuse(text);
    // With a cancel in doubt, the hook is called with an empty outcome so the window of unfinished
    // payments is shown. The charge is refused either way.
    if (in_doubt && FHooks.Reconciled) FHooks.Reconciled(TPayReconciler::TOutcome());
    return refused;
  }

  // The rows, and the card fee, stored at -100 before the card is charged.
  const Clock::time_point now = Now();
  // FRowStored follows the queue by index. InsertPay below stops at its first failure, so the
  // marks form a prefix of stored rows.
  FRowStored.assign(FQueue.Size(), false);
  FAccuringStored = false;
  std::vector<std::pair<TPayment, TPayReceipt>> rows;
  json keys = json::array();
  try {
    TPayment fee_pay;
    TPayReceipt fee_receipt;
    // The fee is the fee-inclusive total minus the payments' total. A zero or negative difference
    // builds no fee payment.
    if (BuildAccuringPay(PayMean, nullptr, Totals.AccuringAmount - Totals.Amount, &fee_pay, &fee_receipt)) {
      FAccuringPay = fee_pay;
      FAccuringReceipt = fee_receipt;
      keys.push_back(json::array({fee_pay.Id(), fee_pay.Receipt()}));
    }
    for (std::size_t i = 0; i < FQueue.Size(); ++i) {
      TRowData d = BuildRow(FQueue.Row(i), PayMean, nullptr, now);
      // Every id and receipt pair a row stores goes into the journal entry, tying the charge to
      // its records.
      for (const auto& [id, receipt] : StoredKeys(d.pay.Json())) keys.push_back(json::array({id, receipt}));
      rows.emplace_back(std::move(d.pay), std::move(d.stored));
    }
  } catch (const std::exception& e) {
    // A row whose parameters cannot be used refuses the whole charge before any journal entry is
    // made.
    FRowStored.clear();
    return refuse(std::string("Неверные параметры платежа [") + e.what() + "]");
  }
  const std::string ref = GenPayID();
  // A fresh id names the charge in the journal. op is the entry's number; zero or below means it
  // was not written.
  const std::int64_t op = journal.Prepare(ref, "pay", Totals.AccuringAmount, keys);
  if (op <= 0) return refuse("Не удалось записать операцию по карте [" + journal.LastError() + "]");
  bool stored = true;
  if (!FAccuringPay.Empty()) {
    TPayment fee = FAccuringPay;
    // The fee is stored with the not-processed status; the rows are stored as built.
    fee.SetStatus(TPayStatus::NotProcessed);
    stored = FRecords.InsertPay(fee.Json(), FAccuringReceipt.Json(), PayMean);
    FAccuringStored = stored;
  }
  for (std::size_t i = 0; stored && i < rows.size(); ++i) {
    stored = FRecords.InsertPay(rows[i].first.Json(), rows[i].second.Json(), PayMean);
    FRowStored[i] = stored;
  }
  // Undoes the preparation: the journal's rows and entry are removed, and no row or fee counts as
  // stored any longer.
  auto drop = [&]() {
    journal.DropRows(op);
    journal.Abandon(op);
    FRowStored.clear();
    FAccuringStored = false;
    FAccuringPay = TPayment();
  };
  if (!stored) {
    const std::string error = FRecords.LastError();
    drop();
    return refuse("Не удалось сохранить платежи [" + error + "]");
  }

  std::string msg;
  json info;
  // The CardPay hook charges the fee-inclusive total under the journal's operation number and
  // fills info and msg.
  if (!FHooks.CardPay(Totals.AccuringAmount, op, PayIDs, info, &msg)) {
    const std::optional<TCardOp> charge = journal.Get(op);
    // When a failed charge's journal entry shows the money was taken, its stored rows are kept.
    // Clearing FRowStored and the queue stops them from being stored or charged again.
    if (charge && journal.MoneyTaken(*charge)) {
      // The money stays taken: the rows stay stored for carry-out and the
      // queue is emptied, so they are not paid again.
      log.Add("[TMainForm.actSendPaysExecute] Оплата картой не отменена в терминале, платежи оставлены "
              "не проведенными [" + msg + "]",
              lmError);
      FRowStored.clear();
      FAccuringStored = false;
      FQueue.Clear();
      if (FHooks.UpdatePayView) FHooks.UpdatePayView();
      const std::optional<TCardOp> cancel = journal.CancelOf(*charge);
      if (cancel && cancel->State == kCardOpSent) {
        // The cashier answers in the window of unfinished payments, shown now.
        const TResult refused = refuse(msg + "\r\nПлатежи сохранены не проведенными до ответа, выполнена ли отмена");
        if (FHooks.Reconciled) FHooks.Reconciled(TPayReconciler::TOutcome());
        return refused;
      }
      if (ApprovedOtherwise(*charge))
        return refuse(msg + "\r\nПлатежи сохранены не проведенными до возврата списанной суммы на карту");
      return refuse(msg + "\r\nПлатежи сохранены не проведенными: проведите или удалите их");
    }
    drop();
    return refuse(msg);
  }
  *CardInfo = info.is_object() ? info : json::object();
  // A failed confirm is only logged: the money is taken and the run goes on.
  if (!journal.Confirm(op, *CardInfo))
    log.Add("[TMainForm.actSendPaysExecute] Данные оплаты картой не записаны [" + journal.LastError() + "]", lmError);
  return TResult::Done;
}

TPaymentRun::TResult TPaymentRun::Run() {
  TLog& log = TLog::GetInstance();
  // Every per-run counter, flag and file name is reset here, since the object keeps them between
  // runs.
  FNotSaved = FNotPrinted = 0;
  FAccuringFailed = false;
  FAccuringNotPrinted = false;
  FNotSavedFile.clear();
  FNotPrintedFile.clear();
  FSupportTimeSet = false;
  FRowsReached = 0;
  FAccuringPay = TPayment();
  FRowStored.clear();
  FAccuringStored = false;
  FRegisterInDoubt = false;
  const int count = static_cast<int>(FQueue.Size());
  // An empty queue returns before any check or dialog.
  if (count == 0) return TResult::Empty;

  TPaySumm totals;
  json ids, card_info;
  TChangeChoice choice;
  const TResult ready = Prepare(count, &totals, &ids, &choice, &card_info);
  if (ready != TResult::Done) return ready;
  const int mean = choice.PayMean;
  // Card data is passed on only when Prepare produced an object; a cash run passes null.
  const json* card = card_info.is_object() ? &card_info : nullptr;

  // Once money was taken by card the queue is emptied whatever happens:
  // rows not stored go into the support file. A cash run that fails before
  // its first receipt leaves the queue as it was.
  const bool charged = mean > 1;
  bool started = false;
  bool rows_done = false;
  // Decides what an exception means. Before the first receipt of a cash run, it returns false and
  // Run ends with Failed, keeping the queue. Otherwise, unfinished rows are written out and Finish
  // still runs and empties the queue.
  auto failed = [&](const std::string& what) {
    log.Add("[TMainForm.actSendPaysExecute] [" + what + "]", lmError);
    if (!started && !charged) return false;
    if (!rows_done) NoteUnfinishedRows();
    return true;
  };
  try {
    if (FHooks.EnableSendAction) FHooks.EnableSendAction(false);
    Pump();
    log.Add("Начато проведение платежей из очереди");
    // The fee receipt is counted only for a non-cash run whose queue has the card fee on. For
    // example, three card payments with the fee make four receipts.
    const int receipts = count + ((mean > 1 && FQueue.CardFeeOn()) ? 1 : 0);
    if (FHooks.ShowChangeHelp) FHooks.ShowChangeHelp(totals.Amount + choice.Change, choice.Change, mean, receipts);
    Pump();
    if (FFiscal.FREnabled() && FFiscal.AutoOpenCashBox()) FFiscal.OpenCashBox(0);

    started = true;
    // Forces ExpectedReceipt to check the register's shift again in this run.
    FShiftOpen = false;
    // The register's last document before the run. Finish lists every later number when the fiscal
    // server does not answer in time.
    FRunFirstDoc = FFiscal.FREnabled() ? FFiscal.GetLastDocNumber() : -1;
    FFiscal.ReceiptBufferOpen();
    FFiscal.SetDigitalReceiptAddress(choice.DigitalReceiptAddress);
    if (mean > 1) {
      // The fees the card was charged, whatever fee scale arrived meanwhile.
      if (!InsertAccuringPay(mean, card, totals.AccuringAmount - totals.Amount)) {
        // A fee that was not stored counts as one unsaved payment and is listed in the support
        // file through this flag.
        FAccuringFailed = true;
        ++FNotSaved;
        NoteFailure();
        log.Add("Не удалось обработать платеж! Платеж не принят!", lmError);
        Ask("Не удалось обработать платеж! Платеж не принят!", "ОШИБКА", kMbOk);
      }
      // A fee that was stored but not printed counts as one unprinted payment.
      if (FAccuringNotPrinted) {
        ++FNotPrinted;
        NoteFailure();
      }
      if (FHooks.IncReceipt) FHooks.IncReceipt();
    }
    for (std::size_t i = 0; i < FQueue.Size(); ++i) {
      // FRowsReached limits the support files to rows the loop has already handled.
      FRowsReached = i + 1;
      ProcessRow(i, count, mean, card);
    }
    rows_done = true;
    // Once all rows are done, the support files are written and the cashier is told of any
    // failures.
    WriteSupportFiles();
  } catch (const std::exception& e) {
    if (!failed(e.what())) return TResult::Failed;
  } catch (...) {
    if (!failed("Неизвестная ошибка")) return TResult::Failed;
  }
  Finish(count);
  return TResult::Done;
}

// The queue is emptied next: every row not stored, reached or not, goes into
// the support file.
void TPaymentRun::NoteUnfinishedRows() {
  // The count is rebuilt from the rows' saved flags, so rows never reached count as unsaved too; a
  // failed fee adds one.
  FNotSaved = FAccuringFailed ? 1 : 0;
  FRowsReached = FQueue.Size();
  for (std::size_t i = 0; i < FQueue.Size(); ++i)
    if (!FQueue.Row(i).saved) ++FNotSaved;
  try {
    WriteSupportFiles();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.actSendPaysExecute] [" + std::string(e.what()) + "]", lmError);
  }
}

TPaymentRun::TRowData TPaymentRun::BuildRow(const TQueuePay& row, int PayMean, const json* CardInfo,
                                             Clock::time_point pay_time) {
  TRowData d;
  // Used by ChargeCard, which stores rows before the card is charged, and by ProcessRow. The
  // parameters and receipt are parsed anew from the queue row each time.
  d.pay = TPayment::FromQueue(row.params_json);
  d.receipt = TPayReceipt::FromQueue(row.receipt_json);
  if (CardInfo) d.pay.SetCardInfo(*CardInfo);
  d.type = d.receipt.Type();
  d.service = d.pay.Service();
  d.empty_receipt = d.receipt.Empty();
  // The fiscal flag and the inn are looked up only for a row with a receipt.
  const TServiceFacts facts = ServiceFacts(d.service, !d.empty_receipt);
  if (!d.empty_receipt) {
    TPayReceipt::TCheck check;
    check.Fiscal = facts.fiscal;
    check.Type = d.type;
    check.MeansOfPayment = PayMean;
    check.DefaultTax = FFiscal.DefaultTax();
    check.ProviderInn = facts.inn;
    d.receipt.FillCheck(check);
  }
  // The stored copy is taken after the check parameters are filled but before ProcessRow sets the
  // printed receipt's date.
  d.stored = d.receipt;

  TPayment::TCompletion c;
  c.PersonId = static_cast<int>(FCtx.Cashier.PersonID);
  c.SettlementAccount = facts.account;
  c.OperationType = d.type;
  c.PaymentMean = PayMean;
  // The pay date is the given time in the records' format. The cashier, shift and settlement
  // account complete the payment.
  c.DatePay = DBTime(pay_time);
  c.ShiftId = FCash ? FCash->ShiftID() : -1;
  d.pay.Complete(c);
  return d;
}

void TPaymentRun::ProcessRow(std::size_t Index, int Count, int PayMean, const json* CardInfo) {
  TLog& log = TLog::GetInstance();
  TQueuePay& row = FQueue.Row(Index);
  log.Add("Обработка платежа [" + std::to_string(Index + 1) + "] из [" + std::to_string(Count) + "]");
  const Clock::time_point pay_time = Now();
  bool row_disabled = false;
  try {
    TRowData d = BuildRow(row, PayMean, CardInfo, pay_time);
    TPayment& pay = d.pay;
    TPayReceipt& receipt = d.receipt;
    TPayReceipt& stored = d.stored;
    const int type = d.type;
    const std::string& service = d.service;
    const bool empty_receipt = d.empty_receipt;
    // A row stored before a card charge is not inserted again; its flag comes from ChargeCard.
    const bool prestored = Index < FRowStored.size() && FRowStored[Index];

    // A payment marked not fiscal switches the register off for this row only. row_disabled
    // switches it back on at each exit, including after an exception, which is caught before the
    // restore.
    if (FFiscal.FRDisabled()) {
      stored.SetFrDisabled();
    } else if (pay.NotFiscal()) {
      stored.SetFrDisabled();
      FFiscal.SetFRDisabled(true);
      row_disabled = true;
    }

    json last_doc;
    // A receipt to print is recorded with the rows, before its document opens.
    const bool prints = !empty_receipt && !FFiscal.FRDisabled();
    if (prints && FRegisterInDoubt) {
      // An earlier receipt of the run may be on the register: nothing more is
      // printed; the row is stored at -100 for carry-out after the check.
      log.Add("[TMainForm.actSendPaysExecute] Платеж [" + row.id + "] не проведен: чек предыдущего платежа ждет "
              "проверки в ККМ",
              lmError);
      // Either way, the row counts as unprinted; saved is set only for a row stored before the
      // card charge.
      if (prestored || FRecords.InsertPay(pay.Json(), stored.Json(), PayMean)) {
        row.saved = prestored;
        ++FNotPrinted;
      } else {
        ++FNotSaved;
      }
      NoteFailure();
      if (row_disabled) FFiscal.SetFRDisabled(false);
      if (FHooks.IncReceipt) FHooks.IncReceipt();
      Pump();
      return;
    }
    TPayIntent intent;
    // The expected document is read just before storing, so the intent matches the register's last
    // number at that moment.
    if (prints) intent = ExpectedReceipt(pay);
    // Rows of a card charge were stored before it; their receipt is recorded now.
    bool stored_ok = prestored ? (!prints || FRecords.StoreIntent(pay.Json(), stored.Json(), PayMean, intent))
                               : FRecords.InsertPay(pay.Json(), stored.Json(), PayMean, prints ? &intent : nullptr);
    if (prestored && !stored_ok) {
      // Still at -100, listed for carry-out with the unprinted rows.
      log.Add("[TMainForm.actSendPaysExecute] Платеж [" + row.id + "] не проведен [" + FRecords.LastError() + "]",
              lmError);
      row.saved = true;
      ++FNotPrinted;
      NoteFailure();
    } else if (!stored_ok) {
      ++FNotSaved;
      NoteFailure();
    } else {
      pay.SetStatus(TPayStatus::ToSend);
      bool printed = true;
      // A payment without a receipt prints nothing and keeps document number -1 in both copies.
      if (empty_receipt) {
        row.printed = true;
        stored.SetDocNumber(-1);
        pay.SetKkmReceipt(-1);
      } else {
        receipt.SetDate(ReceiptTime(pay_time));
        // A switched-off register (for the run or for this row) prints nothing.
        // 3693 and 488 are the network's service numbers of the short receipt;
        // no setting names them, only "small_сheck" switches it on.
        const bool small = (service == "3693" || service == "488") && FCtx.Cashier.SmallCheck;
        // A failed print still counts as printed when the register shows the receipt was made.
        // That check is made only for receipts with a recorded intent.
        if ((small ? PrintSmallCheck(pay, receipt, type, PayMean) : PrintReceipt(FFiscal, receipt.Json())) ||
            (prints && PrintedDespiteFailure(pay, intent))) {
          row.printed = true;
        } else {
          ++FNotPrinted;
          printed = false;
          NoteFailure();
        }
        if (printed) {
          int doc = -1;
          if (FFiscal.FREnabled()) doc = KnownDocNumber(FFiscal.GetLastDocNumber(), prints, intent);
          // Only receipts with an intent are marked. When the register is off, the document stays
          // -1.
          if (prints) NotePrinted(pay, doc);
          if (FFiscal.FREnabled())
            if (auto d = FFiscal.GetLastDocData()) last_doc = *d;
          stored.SetDocNumber(doc);
          pay.SetKkmReceipt(doc);
        }
      }
      // Only a printed or receiptless row is finalised. UpdatePay stores the register data and
      // registers the cash in one call, and only then is the row counted as saved.
      if (printed) {
        if (FRecords.UpdatePay(pay.Json(), stored.Json(), PayMean, last_doc, CashRegistration())) {
          row.saved = true;
        } else {
          ++FNotSaved;
          NoteFailure();
        }
      }
    }
  } catch (const std::exception& e) {
    // A row whose parameters cannot be read fails alone.
    log.Add("[TMainForm.actSendPaysExecute] Платеж [" + row.id + "] не обработан [" + e.what() + "]", lmError);
    ++FNotSaved;
    NoteFailure();
  }
  if (row_disabled) FFiscal.SetFRDisabled(false);
  // The register's receipt timeout separates consecutive receipts. The Wait hook, when set, does
  // the waiting instead of a sleep of this thread.
  const auto pause = std::chrono::milliseconds(FFiscal.ReceiptTimeout());
  if (pause.count() > 0) {
    if (FHooks.Wait)
      FHooks.Wait(pause);
    else
      std::this_thread::sleep_for(pause);
  }
  if (FHooks.IncReceipt) FHooks.IncReceipt();
  Pump();
}

// The support files of what failed among the rows reached so far; the same
// files are rewritten as the run goes, so a run that stops leaves them.
void TPaymentRun::SaveSupportFiles() {
  const int point = FCtx.Cashier.PointNum;
  // Unreadable parameters are written as their raw text, so a row is never left out of a file.
  auto params = [](const TQueuePay& row) {
    json v = JsonParse(row.params_json);
    return v.is_discarded() ? json(row.params_json) : v;
  };
  // Only rows already reached are listed; later rows are still to be handled in this run.
  const std::size_t reached = std::min(FRowsReached, FQueue.Size());
  if (FNotSaved > 0) {
    json list = json::array();
    // The fee comes first in a list when it failed in that way.
    if (FAccuringFailed && !FAccuringPay.Empty()) list.push_back(FAccuringPay.Json());
    for (std::size_t i = 0; i < reached; ++i)
      if (!FQueue.Row(i).saved) list.push_back(params(FQueue.Row(i)));
    // The unsaved file is written only when something is actually listed in it.
    if (!list.empty()) {
      FNotSavedFile = WriteFailedPays(FCtx.Files.PaysPath, "not_saved", point, FSupportTime, list);
      if (FNotSavedFile.empty())
        TLog::GetInstance().Add(
            "[TMainForm.actSendPaysExecute] Не удалось сохранить не сохраненные платежи [" +
                FCtx.Files.PaysPath + "NotSaved/]",
            lmError);
    }
  }
  if (FNotPrinted > 0) {
    json list = json::array();
    if (FAccuringNotPrinted && !FAccuringPay.Empty()) list.push_back(FAccuringPay.Json());
    for (std::size_t i = 0; i < reached; ++i)
      if (!FQueue.Row(i).printed) list.push_back(params(FQueue.Row(i)));
    FNotPrintedFile = WriteFailedPays(FCtx.Files.PaysPath, "not_printed", point, FSupportTime, list);
    if (FNotPrintedFile.empty())
      TLog::GetInstance().Add("[TMainForm.actSendPaysExecute] Не удалось сохранить не распечатанные платежи [" +
                                  FCtx.Files.PaysPath + "NotPrinted/]",
                              lmError);
  }
}

void TPaymentRun::NoteFailure() {
  // The time of the first failure is kept for the whole run and passed with every rewrite.
  if (!FSupportTimeSet) {
    FSupportTime = Now();
    FSupportTimeSet = true;
  }
  try {
    // A write error is only logged, so a support-file problem never stops the run.
    SaveSupportFiles();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.actSendPaysExecute] [" + std::string(e.what()) + "]", lmError);
  }
}

void TPaymentRun::WriteSupportFiles() {
  // Nothing happens when the run had no failures. Otherwise the files are written once more with
  // the final counts, and the cashier is told where they are.
  if (FNotSaved <= 0 && FNotPrinted <= 0) return;
  NoteFailure();
  if (FNotSaved > 0)
    Ask("Не удалось сохранить " + std::to_string(FNotSaved) +
            " платежей\r\nОбратитесь в службу поддержки и отправьте файл\r\n" + FNotSavedFile,
        "Ошибка сохранения платежей", kMbOk | kMbIconError);
  if (FNotPrinted > 0)
    Ask("Не удалось отпечатать чеки для " + std::to_string(FNotPrinted) +
            " платежей\r\nОбратитесь в службу поддержки и отправьте файл\r\n" + FNotPrintedFile,
        "Ошибка сохранения платежей", kMbOk | kMbIconError);
}

void TPaymentRun::Finish(int Count) {
  TLog& log = TLog::GetInstance();
  bool answered = false;
  {
    // The wait object spans only the buffer close and ends before the register is read again.
    TFiscalServerWait wait(FFiscal, kWaitServerReceipts);
    answered = FFiscal.ReceiptBufferClose();
  }
  // Skipped when the register's number was not known at the start (FRunFirstDoc of -1).
  if (!answered && FRunFirstDoc >= 0) {
    // A fiscal server that did not answer the run's packet in time: its
    // receipts wait there, and the cashier is told which.
    const int last = FFiscal.GetLastDocNumber();
    if (last > FRunFirstDoc) {
      std::string list;
      // For example, 120 at the start and 123 now give the list "121, 122, 123".
      for (int n = FRunFirstDoc + 1; n <= last; ++n) list += (list.empty() ? "" : ", ") + std::to_string(n);
      log.Add("Фискальный сервер не ответил вовремя, чеки ожидают фискализации [" + list + "]", lmWarning);
      Ask("Фискальный сервер не ответил вовремя.\r\nЧеки № " + list +
              " ожидают фискализации и будут напечатаны после ответа сервера",
          "Внимание", kMbOk | kMbIconWarning);
    }
  }
  FRunFirstDoc = -1;
  // The queue is emptied only here, after the receipt buffer is closed.
  FQueue.Clear();
  Pump();
  auto x = FFiscal.GetSmallXReport();
  // A missing or non-object X report becomes an empty object before the cash sums are compared.
  FSmallKKMXReport = (x && x->is_object()) ? *x : json::object();
  std::pair<std::string, std::string> sums;
  if (FHooks.UpdateCashSumm) sums = FHooks.UpdateCashSumm(FSmallKKMXReport);
  log.Add("Сумма принятая по БД: [" + sums.first + "], Сумма принятая по ККМ: [" + sums.second + "]");
  if (FHooks.UpdatePayView) FHooks.UpdatePayView();
  if (FHooks.QueueSendPays) FHooks.QueueSendPays();
  log.Add("Окончено проведение платежей из очереди [" + std::to_string(Count) + "]");
  // A backup failure is logged and does not change the run's result.
  if (FHooks.StartDBBackup) {
    try {
      FHooks.StartDBBackup();
    } catch (const std::exception& e) {
      log.Add("[TMainForm.StartDBBackup] [" + std::string(e.what()) + "]", lmError);
    }
  }
}

std::string TPaymentRun::AccuringFeeRefused() {
  const Money fee = FQueue.AccuringFeeTotal();
  // An empty string means the fee fits; a fee equal to the limit still passes. The refusal text is
  // both logged and returned for the cashier.
  if (fee <= kRegisterAmountLimit) return std::string();
  const std::string why = "Комиссия за оплату картой больше, чем может принять регистратор (не более " +
                          kRegisterAmountLimit.ToString(2) + ")";
  TLog::GetInstance().Add("[TMainForm.InsertAccuringPay] " + why + " [" + fee.ToString(2) + "]", lmError);
  return why;
}

// Checks the limit first, then takes the fee total from the queue rather than from a charged
// amount.
bool TPaymentRun::InsertAccuringPay(int PayMean, const json* CardInfo) {
  // One receipt: a register must hold it.
  if (!AccuringFeeRefused().empty()) return false;
  return InsertAccuringPay(PayMean, CardInfo, FQueue.AccuringFeeTotal());
}

bool TPaymentRun::BuildAccuringPay(int PayMean, const json* CardInfo, Money fee, TPayment* PayOut,
                                   TPayReceipt* ReceiptOut) {
  {
    // The ids of the queue rows go into the fee's parameters, tying the fee to the payments it was
    // charged with.
    json ids = json::array();
    for (std::size_t i = 0; i < FQueue.Size(); ++i) ids.push_back(json{{"id", FQueue.Row(i).id}});
    // A zero or negative fee builds nothing and returns false.
    if (!(fee > Money())) return false;

    const std::string service = kAccuringServiceID;
    const std::string amount = fee.ToString(2);
    const std::string service_name = GetServiceName(service);
    TPayRecord row;
    // The id and receipt number come from the hooks when set, otherwise from the generators above.
    row.Id = FHooks.GenPayID ? FHooks.GenPayID() : GenPayID();
    row.Receipt = FHooks.GenPayReceipt ? FHooks.GenPayReceipt() : GenPayReceipt(Now());
    // The service id is parsed as a number; std::stoll throws on a non-numeric id.
    row.Service = std::stoll(service);
    row.DatePay = DBTime(Now());
    row.ServerStatus = StatusCode(TPayStatus::NotProcessed);
    row.AmountPl = fee;
    row.Price = fee;
    row.PersonId = static_cast<int>(FCtx.Cashier.PersonID);
    row.Account = GetSettlementAccount(service);
    row.OperationType = 1;
    row.PaymentMean = PayMean;
    row.ShiftId = FCash ? FCash->ShiftID() : -1;
    row.KkmReceipt = -1;
    json pay = row.ToJson();
    // The fee's stored form has always carried "amount_kl" as "0".
    pay["amount_kl"] = "0";
    *JsonPath(pay, "acc_param.pays_param", true) = ids;
    if (CardInfo) *JsonPath(pay, "acc_param.pay_card_info", true) = *CardInfo;

    json receipt = json::object();
    // The fiscal flag uses the same rule as a payment's, through IsFiscalService.
    receipt["check_param"] = json{{"fiscal", IsFiscalService(service)},
                                  {"type", 1},
                                  {"means_of_payment", PayMean},
                                  {"number", 0},
                                  {"title", ""},
                                  {"department", -1},
                                  {"inn", ""}};
    // A default tax is written only when the register gives one above zero.
    if (FFiscal.DefaultTax() > 0)
      *JsonPath(receipt, "check_param.register_param.KKMTaxTypeNumber", true) = FFiscal.DefaultTax();
    receipt["acc"] = "";
    receipt["account"] = "";
    receipt["service_full_name"] = service_name;
    receipt["date_pay"] = row.DatePay;
    receipt["service"] = service;
    receipt["receipt_id"] = row.Receipt;
    receipt["receipt_template"] = "accuring_fee";
    receipt["amount_pl"] = amount;
    receipt["amount_kl"] = "0.00";
    receipt["amount_fee"] = amount;
    receipt["add_pay"] = json::array({json{{"name", service_name}, {"price", fee.ToDouble()}}});
    *JsonPath(receipt, "kkm_info.doc_number", true) = -1;
    *PayOut = TPayment::FromJson(std::move(pay));
    *ReceiptOut = TPayReceipt::FromJson(std::move(receipt));
    return true;
  }
}

bool TPaymentRun::InsertAccuringPay(int PayMean, const json* CardInfo, Money fee) {
  TLog& log = TLog::GetInstance();
  // A fee stored before the card charge is used as it is; otherwise a new one is built.
  // FAccuringStored is cleared so the stored fee is used at most once.
  const bool prestored = FAccuringStored;
  FAccuringStored = false;
  if (!prestored) FAccuringPay = TPayment();
  FAccuringNotPrinted = false;
  try {
    TPayment pay;
    TPayReceipt receipt;
    if (prestored) {
      // Stored before the card charge; the card data is in its parameters.
      pay = FAccuringPay;
      receipt = FAccuringReceipt;
      if (CardInfo) pay.SetCardInfo(*CardInfo);
    } else if (!BuildAccuringPay(PayMean, CardInfo, fee, &pay, &receipt)) {
      // There is no fee to take, and that is not a failure.
      return true;
    }
    FAccuringPay = pay;

    // Stored at -100 with its expected receipt before the receipt opens; a
    // printed receipt takes it to -10 with the register's data and the cash
    // registration in one step.
    const bool prints = !FFiscal.FRDisabled();
    TPayIntent intent;
    if (prints) intent = ExpectedReceipt(pay);
    TPayment stored = pay;
    stored.SetStatus(TPayStatus::NotProcessed);
    // A prestored fee needs only its intent written, and only when it will print. A new fee is
    // inserted, with its intent when it prints.
    if (prestored ? (prints && !FRecords.StoreIntent(stored.Json(), receipt.Json(), PayMean, intent))
                  : !FRecords.InsertPay(stored.Json(), receipt.Json(), PayMean, prints ? &intent : nullptr)) {
      // True is returned for a fee that is stored but not printed. False comes only when a new fee
      // could not be stored, which Run counts as unsaved.
      if (prestored) {
        // Stored at -100 without a receipt: listed with the unprinted rows.
        log.Add("[TMainForm.InsertAccuringPay] [" + FRecords.LastError() + "]", lmError);
        FAccuringNotPrinted = true;
        return true;
      }
      log.Add("[TMainForm.InsertAccuringPay] Не удалось вставить платеж в БД [" + FRecords.LastError() + "]",
              lmError);
      return false;
    }
    const bool printed = PrintReceipt(FFiscal, receipt.Json()) || (prints && PrintedDespiteFailure(stored, intent));
    if (!printed) {
      // Stored at -100 without a receipt: listed with the unprinted rows.
      FAccuringNotPrinted = true;
      return true;
    }
    json last_doc;
    // With the register enabled, the document number is read and the register's data attached.
    // Without it, the intent is still marked printed with -1.
    if (FFiscal.FREnabled()) {
      const int doc = KnownDocNumber(FFiscal.GetLastDocNumber(), prints, intent);
      if (prints) NotePrinted(stored, doc);
      receipt.SetDocNumber(doc);
      pay.SetKkmReceipt(doc);
      if (auto d = FFiscal.GetLastDocData()) last_doc = *d;
    } else if (prints) {
      NotePrinted(stored, -1);
    }
    pay.SetStatus(TPayStatus::ToSend);
    FAccuringPay = pay;
    // The final update's result is the call's result; a failure here makes Run count the fee as
    // unsaved.
    return FRecords.UpdatePay(pay.Json(), receipt.Json(), PayMean, last_doc, CashRegistration());
  } catch (const std::exception& e) {
    log.Add("[TMainForm.InsertAccuringPay] Не удалось вставить платеж в БД [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

}  // namespace tp
