#pragma once
// The check of receipts whose outcome is not known: a payment stored at
// -100 with the register's expected document number, whose run stopped
// between the receipt and the move to -10. The register is asked; a receipt
// that is there finishes its payment without printing, one that is not
// leaves the payment at -100 for the cashier.
#include <string>
#include <vector>

#include "ui_core/payment_records.h"

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;

// A stored payment without a receipt (status -100).
struct TUnfinishedPay {
  std::string Id, Receipt, Service, ServiceName, Acc, DatePay;
  Money Amount;
  bool Waiting = false;  // its receipt could not be asked about yet
};

class TPayReconciler {
 public:
  struct TOutcome {
    int Finished = 0;     // receipts found on the register: payments moved to -10
    int NotPrinted = 0;   // receipts not on the register: payments stay at -100
    int Unconfirmed = 0;  // the register moved on since: payments stay at -100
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
  // Before a stored payment at -100 is carried out (printed now): the check
  // runs first; true when the payment is still at -100 and no receipt of it
  // waits for the register's answer.
  bool MayCarryOut(const std::string& Id, const std::string& Receipt);

  const std::string& LastError() const { return FLastError; }

 private:
  bool Finish(const TStoredIntent& Intent, int DocNumber, const nlohmann::json& LastDocData);

  TFiscalPluginConnector& FFiscal;
  TCashProcessor* FCash;
  std::string FDBFolder;
  TPaymentRecords FRecords;
  std::string FLastError;
};

// What the cashier reads about the outcome of a check; empty when nothing
// needs telling.
std::string ReconcileMessage(const TPayReconciler::TOutcome& Outcome);

}  // namespace tp
