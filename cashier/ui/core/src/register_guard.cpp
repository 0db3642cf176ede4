/*
 * Guards register documents behind reconciliation of interrupted payments. Each check builds a
 * TPayReconciler over the database folder and the cash database, reconciles, and allows a document
 * only when nothing still waits. Otherwise it lists the waiting payments and refuses.
 * CheckBeforeRegisterDocument tells the cashier the result through a box or the log.
 * PrintPageReceipt runs the same check for a page's receipt under the page's log budget.
 * PayReceiptWaits reports whether a payment id and receipt still have a stored intent.
 */
#include "ui_core/register_guard.h"

#include <exception>
#include <vector>

#include "foundation/log.h"
#include "operations/fiscal_connector.h"
#include "operations/ui_services.h"
#include "page_sql/page_budget.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/payment_records.h"
#include "ui_core/payment_run.h"

namespace tp {

namespace {

const char kNoDocuments[] = "Документы ККМ недоступны до проверки";

// Ensures a trailing slash: "db" becomes "db/", "db/" stays as it is, and an empty folder stays
// empty.
std::string Folder(const std::string& DBFolder) {
  return DBFolder.empty() || DBFolder.back() == '/' ? DBFolder : DBFolder + "/";
}

std::string RefusalLine(const std::string& text) {
  return "[RegisterDocumentAllowed] Документ ККМ отклонен [" + text + "]";
}

// Each line names the service (ServiceName, or the Service code when that is empty), the account
// and the amount. An empty list still gets a general refusal. Every variant ends with
// kNoDocuments.
std::string WaitingText(const std::vector<TUnfinishedPay>& Waiting) {
  auto line = [](const TUnfinishedPay& p) {
    return (p.ServiceName.empty() ? p.Service : p.ServiceName) + " " + p.Acc + " " + p.Amount.ToString(2);
  };
  if (Waiting.empty()) return std::string("Чеки прерванных платежей ожидают проверки в ККМ\r\n") + kNoDocuments;
  if (Waiting.size() == 1) return "Чек платежа ожидает проверки в ККМ: " + line(Waiting[0]) + "\r\n" + kNoDocuments;
  std::string text = "Чеки платежей ожидают проверки в ККМ:";
  for (const TUnfinishedPay& p : Waiting) text += "\r\n" + line(p);
  return text + "\r\n" + kNoDocuments;
}

// The check; a refusal is logged as the program's own line when `own_line`.
bool Allowed(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, const std::string& DBFolder,
             const std::string& CashDB, std::string* Message, bool own_line) {
  TPayReconciler reconciler(Fiscal, Cash, Folder(DBFolder), CashDB);
  const TPayReconciler::TOutcome outcome = reconciler.Reconcile();
  if (outcome.Waiting == 0) {
    // Allowed: the reconciler's own report is passed back, and Tell shows it as a warning when it
    // is not empty.
    if (Message) *Message = ReconcileMessage(outcome);
    return true;
  }
  std::vector<TUnfinishedPay> waiting;
  // Only payments still waiting and not marked unconfirmed are listed. They are moved out of the
  // reconciler, which is not used afterwards.
  for (TUnfinishedPay& p : reconciler.Unfinished())
    if (p.Waiting && !p.Unconfirmed) waiting.push_back(std::move(p));
  const std::string text = WaitingText(waiting);
  if (own_line) TLog::GetInstance().Add(RefusalLine(text), lmWarning);
  if (Message) *Message = text;
  return false;
}

// The cashier told of the check: the refusal, or what it did.
void Tell(const std::string& text, bool allowed) {
  // Empty text shows nothing. An allowed result is shown as a warning and a refusal as an error.
  if (!text.empty()) {
    const int kind = allowed ? kMbIconWarning : kMbIconError;
    if (IUIServices* ui = UIServices())
      ui->Notify(text, kReconcileCaption, kind);
    else
      TLog::GetInstance().Add("[" + std::string(kReconcileCaption) + "] " + text, allowed ? lmWarning : lmError);
  }
}

}  // namespace

bool RegisterDocumentAllowed(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, const std::string& DBFolder,
                             const std::string& CashDB, std::string* Message) {
  return Allowed(Fiscal, Cash, DBFolder, CashDB, Message, true);
}

bool CheckBeforeRegisterDocument(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, const std::string& DBFolder,
                                 const std::string& CashDB) {
  std::string text;
  const bool allowed = RegisterDocumentAllowed(Fiscal, Cash, DBFolder, CashDB, &text);
  Tell(text, allowed);
  return allowed;
}

bool PrintPageReceipt(TFiscalPluginConnector& Fiscal, const nlohmann::json& Receipt, const std::string& DBFolder,
                      const std::string& CashDB) {
  // The register's plug-in logs the receipt with a logger of its own, which
  // the page's lines cannot count: past its own a page prints nothing.
  if (!PageLinesLeft()) {
    PageLogRefusal("page receipt", "Чек страницы не напечатан: the page's lines of the day are spent", lmWarning);
    return false;
  }
  // A page asking again and again is refused as often: its refusals are
  // lines of the pages' (once a second), as it is told no box.
  std::string text;
  // Cash is null here, so a page's receipt is reconciled without the cash processor.
  const bool allowed = Allowed(Fiscal, nullptr, DBFolder, CashDB, &text, false);
  if (!allowed) PageLogRefusal("page receipt waits", RefusalLine(text), lmWarning);
  Tell(text, allowed);
  if (!allowed) return false;
  const TPageLinesScope page_lines;
  Fiscal.Connect();
  const bool printed = PrintReceipt(Fiscal, Receipt);
  Fiscal.Disconnect();
  return printed;
}

bool PayReceiptWaits(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, const std::string& DBFolder,
                     const std::string& CashDB, const std::string& Id, const std::string& Receipt) {
  // Reconciliation runs first and its outcome is discarded. The search below reads the intents as
  // they stand after it.
  TPayReconciler(Fiscal, Cash, Folder(DBFolder), CashDB).Reconcile();
  TPaymentRecords records(Folder(DBFolder), CashDB);
  std::vector<TStoredIntent> intents;
  if (!records.ReadIntents(&intents)) {
    TLog::GetInstance().Add("[PayReceiptWaits] [" + records.LastError() + "]", lmError);
    // A failed read answers true: when the records cannot tell, the payment is treated as still
    // waiting.
    return true;
  }
  // Each intent matches on its own id and receipt, or on any id/receipt pair that StoredKeys finds
  // in its Pay data.
  for (const TStoredIntent& i : intents) {
    if (i.Id == Id && i.Receipt == Receipt) return true;
    try {
      for (const auto& [id, receipt] : StoredKeys(i.Pay))
        if (id == Id && receipt == Receipt) return true;
    } catch (const std::exception&) {
      return true;  // an intent that cannot be read may be this payment's
    }
  }
  return false;
}

}  // namespace tp
