#pragma once
// The queue run: the received sum and the means of payment, the card charge
// for the whole queue, then per payment its records, its receipt and its
// cash registration; at the end the support files of what failed, the empty
// queue, the upload command and a backup. What needs a window is reached
// through hooks, so the run works without a display.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "operations/pay_record.h"
#include "ui_core/desk_context.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_queue.h"
#include "ui_core/payment_records.h"

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;

// What the cashier chose in the received-sum dialog.
struct TChangeChoice {
  Money Change;
  int PayMean = 1;  // 1 = cash, above 1 a non-cash means
  std::string DigitalReceiptAddress;
};

// Caption of what the check of earlier receipts tells.
inline constexpr const char* kReconcileCaption = "Проверка чеков прерванных платежей";

// Card-fee payment of the queue (service 533).
inline constexpr const char* kAccuringServiceID = "533";

class TPaymentRun {
 public:
  enum class TResult {
    Done,          // the rows were processed (each row may still have failed)
    Busy,          // another run is going on
    Empty,         // nothing in the queue
    ShiftRefused,  // shift closed or older than 24 hours
    NoRegister,    // the register did not connect
    Refused,       // the cashier kept the switched-off register from being skipped
    Cancelled,     // the received-sum dialog was cancelled
    CardFailed,    // card module missing or the charge failed
    PastRegister,  // the queue's card fee is more than a register holds
    Unreconciled,  // a receipt of an earlier run still waits for the register's answer
    Failed,        // an unexpected error, logged
  };

  struct Hooks {
    // Disables (false) and enables again the main window and its services page.
    std::function<void(bool)> EnableWindow;
    // The received-sum dialog; false when cancelled.
    std::function<bool(const TPaySumm& Sums, bool NeedDigitalReceipt, TChangeChoice* Choice)> ShowChangeForm;
    // The progress window: shown with its figures, advanced after each receipt.
    std::function<void(Money Amount, Money Change, int PayMode, int ReceiptCount)> ShowChangeHelp;
    std::function<void()> IncReceipt;
    // Hides the progress window of an earlier run: from the received-sum
    // dialog on it would show another payment's sum and change.
    std::function<void()> HideChangeHelp;
    // The run action of the queue.
    std::function<void(bool)> EnableSendAction;
    // Charges Amount on the card terminal as the card journal's prepared
    // operation Op; *LastMsg says why it failed. Empty when the card module
    // is not initialised.
    std::function<bool(Money Amount, std::int64_t Op, const nlohmann::json& IDs, nlohmann::json& CardInfo,
                       std::string* LastMsg)>
        CardPay;
    // Ids of the card-fee payment; the run's own generators when empty.
    std::function<std::string()> GenPayID, GenPayReceipt;
    // After the run: the shift page's cash figures with the register's short
    // X report; answers the captions of the database sum and the register sum.
    std::function<std::pair<std::string, std::string>(const nlohmann::json& SmallXReport)> UpdateCashSumm;
    std::function<void()> UpdatePayView;
    // Queues the payments upload.
    std::function<void()> QueueSendPays;
    std::function<void()> StartDBBackup;
    // The check of earlier receipts before the run found something; the
    // cashier is told (a box when empty).
    std::function<void(const TPayReconciler::TOutcome&)> Reconciled;
    // The pause after each receipt and the clock; tests replace them.
    std::function<void(std::chrono::milliseconds)> Wait;
    std::function<std::chrono::system_clock::time_point()> Now;
  };

  // `cash` may be null: nothing can then be registered. The context's
  // database folder holds "payments.db", "payments_param.db" and
  // "services.db"; what it refers to outlives the run.
  TPaymentRun(TPaymentQueue& Queue, TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, Hooks H,
              const TDeskContext& Ctx);

  // One run over the whole queue. Every refusal leaves the queue as it was
  // and stores nothing; no exception leaves it.
  TResult Execute();
  bool Running() const { return FRunning; }

  // The card fee of the queue stored and printed as a payment of service
  // 533; true also when there is no fee.
  bool InsertAccuringPay(int PayMean, const nlohmann::json* CardInfo);
  // The card-fee payment last built by InsertAccuringPay (null when none).
  const nlohmann::json& AccuringPay() const { return FAccuringPay.Json(); }

  // Catalogue lookups; empty when nothing is found.
  std::string GetSettlementAccount(const std::string& ServiceID);
  std::string GetServiceName(const std::string& ServiceID);
  std::string GetServiceInn(const std::string& ServiceID);
  // False only for a single service whose account is "406".
  bool IsFiscalService(const std::string& ServiceID);

  // Figures of the last run.
  int NotSaved() const { return FNotSaved; }
  int NotPrinted() const { return FNotPrinted; }
  const std::string& NotSavedFile() const { return FNotSavedFile; }
  const std::string& NotPrintedFile() const { return FNotPrintedFile; }
  const nlohmann::json& SmallKKMXReport() const { return FSmallKKMXReport; }

 private:
  TResult Run();
  // Steps before anything is stored; Done when the rows may be processed.
  TResult Prepare(int Count, TPaySumm* Totals, nlohmann::json* PayIDs, TChangeChoice* Choice,
                  nlohmann::json* CardInfo);
  // A queue row as it is stored: the payment, the receipt to print and the
  // receipt kept with the payment.
  struct TRowData {
    TPayment pay;
    TPayReceipt receipt, stored;
    int type = 1;
    std::string service;
    bool empty_receipt = false;
  };
  TRowData BuildRow(const TQueuePay& Row, int PayMean, const nlohmann::json* CardInfo,
                    std::chrono::system_clock::time_point PayTime);
  void ProcessRow(std::size_t Index, int Count, int PayMean, const nlohmann::json* CardInfo);
  // The card charge of the queue: its rows (and the card-fee row) stored at
  // -100 and the charge recorded before the terminal is asked; a refused
  // charge removes them again.
  TResult ChargeCard(const TPaySumm& Totals, const nlohmann::json& PayIDs, int PayMean, nlohmann::json* CardInfo);
  // Why the queue's card fee cannot be run (more than one receipt of a
  // register holds), logged; empty when it can.
  std::string AccuringFeeRefused();
  // The card-fee payment and its receipt; false when there is no fee.
  bool BuildAccuringPay(int PayMean, const nlohmann::json* CardInfo, Money Fee, TPayment* Pay, TPayReceipt* Receipt);
  // The card-fee payment of the given fee sum.
  bool InsertAccuringPay(int PayMean, const nlohmann::json* CardInfo, Money Fee);
  void WriteSupportFiles();
  void SaveSupportFiles();
  // A row failed: the support files are brought up to date at once.
  void NoteFailure();
  // False while a receipt of an earlier run waits for the register's answer.
  bool Reconcile();
  TPaymentRecords::TRegisterCash CashRegistration();
  TPayIntent ExpectedReceipt(const TPayment& Pay);
  bool PrintedDespiteFailure(const TPayment& Pay, const TPayIntent& Intent);
  void NotePrinted(const TPayment& Pay, int DocNumber);
  bool PrintSmallCheck(const TPayment& Pay, const TPayReceipt& Receipt, int Type, int PayMean);
  void NoteUnfinishedRows();
  void Finish(int Count);
  std::string ServiceField(const char* Tag, const char* Column, const std::string& ServiceID);
  // A service's account, INN and fiscal flag in one read; when that read
  // fails, each comes from its own lookup as above.
  struct TServiceFacts {
    std::string account, inn;
    bool fiscal = true;
  };
  TServiceFacts ServiceFacts(const std::string& ServiceID, bool WithReceipt);
  // "services.db": during a run one connection for all its lookups (opened
  // anew when the file was replaced), else one per lookup; null in Own when
  // the run's is used.
  TSQLiteDB& ServicesDB(std::unique_ptr<TSQLiteDB>& Own);
  std::chrono::system_clock::time_point Now() const;
  int Ask(const std::string& Text, const std::string& Caption, int Kind);
  void Pump();

  TPaymentQueue& FQueue;
  TFiscalPluginConnector& FFiscal;
  TCashProcessor* FCash;
  Hooks FHooks;
  TDeskContext FCtx;
  std::string FDBFolder;
  TPaymentRecords FRecords;
  std::unique_ptr<TSQLiteDB> FServicesDB;
  std::pair<unsigned long, unsigned long> FServicesFile{0, 0};
  bool FRunning = false;
  int FNotSaved = 0, FNotPrinted = 0;
  bool FAccuringFailed = false, FAccuringNotPrinted = false;
  std::string FNotSavedFile, FNotPrintedFile;
  std::chrono::system_clock::time_point FSupportTime;
  bool FSupportTimeSet = false;
  std::size_t FRowsReached = 0;
  // The register's last document before the run's first receipt (-1: unknown).
  int FRunFirstDoc = -1;
  bool FShiftOpen = false;  // the register's own shift known open this run
  // A failed receipt the register could not tell about: nothing more is printed.
  bool FRegisterInDoubt = false;
  TPayment FAccuringPay;
  // Rows stored before the card charge (by queue index), and the fee row.
  std::vector<bool> FRowStored;
  bool FAccuringStored = false;
  TPayReceipt FAccuringReceipt;
  nlohmann::json FSmallKKMXReport = nlohmann::json::object();
};

// Ids as the payment window makes them: a new GUID's bytes from the last to
// the first as 32 lower-case hex digits; the receipt number from the local
// time ("yynnsszzhhmmdd") and three random digits.
std::string GenPayID();
std::string GenPayReceipt(std::chrono::system_clock::time_point When);
std::string FormatPayReceipt(int year, int month_day, int hour, int minute, int second, int millisecond,
                             int random);

}  // namespace tp
