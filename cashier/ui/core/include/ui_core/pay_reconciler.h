#pragma once
// The check of receipts whose outcome is not known: a payment stored at
// -100 with the register's expected document number, whose run stopped
// between the receipt and the move to -10. The register is asked; a receipt
// that is there finishes its payment without printing, one that is not
// leaves the payment at -100 for the cashier.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui_core/payment_records.h"

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;

// What a row of the list of unfinished payments stands for.
enum class TUnfinishedKind {
  Payment,          // a payment stored without a receipt (status -100)
  Cancel,           // a cancel the server accepted, not finished: its repeat does
                    // the card refund or prints the return receipt
  ReturnReceipt,    // a cancel's return receipt the register could not confirm
  Refund,           // a card refund sent without a definite answer
  EmergencyCancel,  // the desk's cancel of a charge sent without a definite answer
};

// A stored payment without a receipt (status -100), or a cancel or card
// operation that waits for the cashier.
struct TUnfinishedPay {
  TUnfinishedKind Kind = TUnfinishedKind::Payment;
  std::string Id, Receipt, Service, ServiceName, Acc, DatePay;
  Money Amount;
  bool Waiting = false;      // its receipt is still open: neither carried out nor deleted
  bool Unconfirmed = false;  // of those, one the register can no longer confirm: the cashier answers
  bool ShiftWaits = false;   // of those, one known printed while no shift is open: booked
                             // (a cancel recorded) once one is
  int LastDoc = -1;          // then the register's last document when that was found
  std::int64_t OpId = 0;     // the card operation of a refund or an emergency cancel
  std::int64_t ServerId = 0;  // the payment's server id, when read
  std::optional<std::int64_t> StatusAsked;  // a cancel's: the payment's status when it was asked
  std::string Answer;        // what the terminal answered to it
  std::string CardTaken;     // a payment's: its card charge took another amount than asked and was
                             // not undone (what was taken); given back and deleted, never carried out
  bool RefundWaits = false;  // a cancel whose card refund is not made yet
  bool RefundRefused = false;  // of those, one whose last refund the terminal refused (OpId names it):
                               // the cashier may answer it was made another way
  bool RefundShort = false;    // of those, one the terminal gave back less than its amount for:
                               // the cashier may answer the rest was returned another way
  Money Refunded;              // a cancel's: what its card refunds gave back so far
  bool RegisterWaits = false;  // a cancel whose return receipt waits for the register's check
  bool ServerWaits = false;    // a cancel asked of the server whose answer was not received
  bool ProviderWaits = false;  // of those, one the server answered 115: it waits for the provider
};

// Whether the register's last document (its number and `GetLastDocData`)
// can be the receipt expected: every member the register gives must agree
// with it - "doc_number", "fd_receipt_amount" (the absolute amounts in
// kopecks) and "fd_receipt_operation" (1 or 4, or "sale", a sale; 2 or 3, or
// "return", a return; any other number is no receipt). A member that is
// absent or unreadable is not compared.
bool LastDocIsTheReceipt(int ExpectedDoc, Money Amount, const std::string& DocType, int LastDocNumber,
                         const nlohmann::json& LastDocData);

// What the register's answers prove about a receipt expected as document
// `Expected`. Only an answer proves: a receipt is ruled out when the
// register's last document is the one before the expected number, or is on
// the expected number but not this receipt by kind and amount, and its data
// name the same last document. No answer (-1), answers that disagree, a
// number the register cannot have reached (below the one the receipt was
// counted from) or data that do not name the document prove nothing.
enum class TReceiptProof {
  Printed,     // the last document is the receipt
  NotPrinted,  // the register's answer rules the receipt out
  Passed,      // other documents came after the expected one: the register cannot tell
  Unknown,     // no answer, or an answer that proves nothing
};

// LastDocData is null when the register gave no data.
TReceiptProof ProveReceipt(int Expected, Money Amount, const std::string& DocType, int LastDocNumber,
                           const nlohmann::json& LastDocData);
// Asks the register (its last document number, then its data) about the
// receipt of the intent. *Data receives the data it gave (null when none).
TReceiptProof AskRegisterForReceipt(TFiscalPluginConnector& Fiscal, const TPayIntent& Intent,
                                    int* LastDoc = nullptr, nlohmann::json* Data = nullptr);
// The register's last document number before a receipt is printed, so the
// receipt is expected as that number plus one (-1: the register does not
// tell). A register whose own shift is closed opens it with the receipt, a
// document of its own on the number the receipt expects: with OpenShift it
// is opened here first, and *ShiftOpen (when given) tells whether the
// register's shift is known open now (found open or opened here, or kept by
// a fiscal server), so that nothing of the register's own comes before the
// receipt. Without OpenShift *ShiftOpen is left as it is.
int LastDocBeforeReceipt(TFiscalPluginConnector& Fiscal, bool OpenShift = true, bool* ShiftOpen = nullptr);
// The number of a receipt the cashier found printed in the register's
// journal, the intent's receipt: the register's last document when it is
// one past the expected (a shift opening of the register's own before it),
// has not moved since it was last asked (CheckedLast) and names this receipt
// (*Data then receives its data); otherwise the number expected, or none
// (-1) when that was uncertain (DocUncertain): never another document's.
int AnsweredReceiptDoc(TFiscalPluginConnector& Fiscal, const TStoredIntent& Intent, int CheckedLast,
                       nlohmann::json* Data);
// After a print that reported failure: true when the receipt is on the
// register all the same. A receipt the register rules out has its intent
// (id, receipt) released; one it cannot tell about keeps its intent for the
// next check or the cashier's answer (*InDoubt set).
bool SettleFailedPrint(TFiscalPluginConnector& Fiscal, TPaymentRecords& Records, const std::string& Id,
                       const std::string& Receipt, const TPayIntent& Intent, bool* InDoubt);

class TPayReconciler {
 public:
  struct TOutcome {
    int Finished = 0;     // receipts found on the register: payments moved to -10
    int NotPrinted = 0;   // receipts not on the register: payments stay at -100
    int Unconfirmed = 0;  // the register moved on since: they wait for the cashier's answer
    int Waiting = 0;      // the register could not be asked, or finishing failed
  };

  // `Cash` registers the money of a finished payment; without it nothing is
  // finished. The folder holds "payments.db", "payments_param.db" and
  // "services.db"; cash.db is the cash processor's.
  TPayReconciler(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, std::string DBFolder,
                 std::string CashDB = std::string());

  // Asks the register about every receipt whose outcome is not known. A
  // register the caller connected stays connected; one connected here is
  // disconnected again.
  TOutcome Reconcile();
  // Every payment at -100, oldest first.
  std::vector<TUnfinishedPay> Unfinished();
  // Cancels the server accepted that are not finished and card operations
  // sent without a definite answer (refunds, emergency cancels), oldest first
  // by kind: what the cashier finishes or answers beside the payments.
  std::vector<TUnfinishedPay> OpenOperations();
  // Before a stored payment at -100 is carried out (printed now): the check
  // runs first; true when the payment is still at -100 and no receipt of it
  // waits for the register's answer.
  bool MayCarryOut(const std::string& Id, const std::string& Receipt);
  // The cashier's answer, after checking the register's journal, about a
  // receipt the register could not confirm: printed finishes the payment
  // with its expected document and registers its cash, not printed leaves
  // it at -100 for a carry-out or a delete. False (LastError set) when no
  // such receipt waits for an answer or it could not be written.
  // The return receipt of a cancel is answered the same way: printed records
  // the cancel with it, not printed leaves the cancel to print it again.
  bool Resolve(const std::string& Id, const std::string& Receipt, bool Printed);
  // The cashier's answer, after checking the terminal's journal, about a
  // refund or an emergency cancel sent without a definite answer. A refund
  // made lets the repeat of its cancel finish without refunding; one not
  // made lets it refund again. An emergency cancel made takes the rows of
  // its charge away; one not made leaves them for carry-out or delete.
  bool ResolveCardOp(std::int64_t OpId, bool Done);
  // The cashier's answer about a cancel's card refund the terminal refused
  // (OpId, the newest refund of its payment): made another way, which the
  // bank confirms. The refund counts as made and is recorded in the card
  // operations file; the repeat of the cancel then prints its return receipt
  // and records it without refunding. False (LastError set) when no such
  // refund waits.
  bool ResolveRefusedRefund(std::int64_t OpId);
  // The cashier's answer about a cancel whose card refunds gave back less
  // than the payment's amount: the rest was returned another way, which the
  // bank confirms. The rest counts as refunded and is recorded in the card
  // operations file; the repeat of the cancel then prints its return receipt
  // and records it without refunding. False (LastError set) when no such
  // cancel waits.
  bool ResolveShortRefund(const std::string& Id, const std::string& Receipt);
  // The cashier's answer, after checking with the server's support, about a
  // cancel asked of the server without a final answer (none, or 115).
  // Accepted keeps it as a cancel the server made (its own transaction
  // number not known): its repeat refunds and prints the return receipt
  // without asking the server. Not accepted forgets the request: the cancel
  // may be asked again.
  bool ResolveCancelAsked(const std::string& Id, const std::string& Receipt, bool Accepted);

  const std::string& LastError() const { return FLastError; }
  const std::string& DBFolder() const { return FDBFolder; }

 private:
  bool Finish(const TStoredIntent& Intent, int DocNumber, const nlohmann::json& LastDocData);

  TFiscalPluginConnector& FFiscal;
  TCashProcessor* FCash;
  std::string FDBFolder;
  TPaymentRecords FRecords;
  std::string FLastError;
};

// The member of a stored receipt ("receipt_param") that marks a receipt
// printed in a shift closed before it was booked: the shift it printed in.
// The payment and its cash are booked in the shift open when it was settled.
inline constexpr char kLateReceiptMark[] = "kkm_info.printed_in_shift";

// The sales of a shift whose receipts printed in a shift closed before
// (kLateReceiptMark), account "406" left out as in the shift's figures:
// their sum, and that of those paid in cash. Cancellation rows are not
// counted. Null when the files cannot be read.
struct TLateReceipts {
  Money Amount, Cash;
};
std::optional<TLateReceipts> LateReceipts(const std::string& DBFolder, std::int64_t ShiftId);

// What the cashier reads about the outcome of a check; empty when nothing
// needs telling.
std::string ReconcileMessage(const TPayReconciler::TOutcome& Outcome);

}  // namespace tp
