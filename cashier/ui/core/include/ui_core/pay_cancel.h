#pragma once
// The cancel of a processed payment on the server ("Отменить платеж"), in
// its steps: the checks before anything is sent, the request marked
// ("cancel marked"), the server's answer kept ("cancel stored"), the card
// refunded on the terminal ("refund made"; "refund short" when it gave back
// less), the return receipt printed ("return printed") and the cancel
// recorded ("cancel recorded"). A cancel the server accepted is kept in
// pay_intents (TCancelRecord) until it is recorded, so a repeat finishes it
// from there without asking the server again. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "ui_core/cancel_record.h"
#include "ui_core/card_journal.h"
#include "ui_core/pay_actions.h"
#include "ui_core/payment_records.h"

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;

// The payment's state on the server by "check_pays": Answered false when
// the server did not answer it; Status empty when it answered without
// listing the payment.
struct TServerPayState {
  bool Answered = false;
  std::optional<std::int64_t> Status;
};
TServerPayState ServerPayStatus(const std::function<nlohmann::json(const nlohmann::json&)>& Online,
                                std::int64_t ServerId);

// What the server's state tells of a payment whose cancel was asked without
// a kept answer. A status other than 105 and 115 proves the payment not
// cancelled only when it is final in the server's list of statuses (or is
// the payment's status when the cancel was first asked, StatusAsked) and
// the latest request can no longer be running: the server answered 115 to
// it (CancelWaiting), or the request's time-out has passed since the
// cancel's mark was written or renewed in DBFolder's "payments.db" (a
// mark dated ahead of the clock, set back since, is dated now).
enum class TAskedCancelState {
  Unknown,        // the server did not tell
  Cancelled,      // 105
  ProviderWaits,  // 115
  NotCancelled,   // proven not cancelled
  MayRun,         // not cancelled, but the latest request may still be running
  Undecided,      // a status that proves nothing
};
TAskedCancelState AskedCancelState(const TServerPayState& State, std::optional<std::int64_t> StatusAsked,
                                   const std::string& DBFolder, const std::string& Id, const std::string& Receipt,
                                   bool CancelWaiting);
// Whether the latest cancel request of the payment may still be running:
// its time-out has not passed since the mark was written or renewed (a mark
// dated ahead of the clock is dated now), or its age is not known.
bool CancelRequestMayRun(const std::string& DBFolder, const std::string& Id, const std::string& Receipt);

// Records a cancel whose return receipt is on the register as document
// Doc, from what the cancel kept (the payment, its file, the server's
// answer): the cancellation row, the payment at 105, the parameters copy,
// the cash leaving the till and the end of its intent, in one transaction.
// The cancellation row and the cash go into the shift open now; refused
// while no shift is open. The payment's own row is read and updated where
// it lives now (FindPaymentFiles); the cancellation row and its parameters
// go into the working files; parameters found nowhere leave the copy's row
// empty (logged). False (Error and the last statement tried in Sql) when
// nothing was written.
bool RecordCancel(const TCancelRecord& Cancel, int Doc, TCashProcessor& Cash, const std::string& DBFolder,
                  const std::string& CashDB, std::string* Error, std::string* Sql);

// One cancel of a payment row, run by TPayActions::DoCancel step by step:
// each step tells the cashier why it stops (false) and leaves what is kept
// for the repeat.
class TPayCancel {
 public:
  TPayCancel(TPayActions& Desk, const TPayViewRow& Row);

  // The checks before anything is sent: the shift, the cashier's question,
  // the payment's data, a cancel kept from before, the cash or the
  // permission and the state of a card refund begun before, the check of
  // interrupted receipts. Refused: nothing changed anywhere.
  bool Allowed();
  // The check may have recorded a cancel kept from before meanwhile: true
  // when that cancel is recorded now, false when the payment is found
  // cancelled otherwise; nothing while it is not cancelled.
  std::optional<bool> RecordedMeanwhile();
  // A cancel the server accepted earlier and that is not finished: it is
  // finished from what was kept (TakeKept), the server not asked again.
  bool Kept() const { return FPending.has_value(); }
  void TakeKept();
  // Before the server is asked for a card cancel: the card module is there
  // and the cashier confirms the refund.
  bool RefundConfirmed();
  // "cancel marked": the request marked before it is sent. The repeat of a
  // request whose answer was lost asks the server for the payment's state
  // instead: cancelled, it is not asked again; proven not cancelled, the
  // mark is renewed and the request sent again.
  bool Marked();
  // The server's answer to "cancel_pay" (or what its state told): true when
  // the payment is cancelled there (105).
  bool ServerCancelled();
  // "cancel stored": the server's cancel kept in place of the mark, before
  // the terminal or the register is asked.
  bool Stored();
  // The card refund, when the cancel makes one: a refund whose answer was
  // lost settled first, then what is left refunded ("refund made"); one
  // given back short keeps the cancel open for the rest ("refund short").
  bool CardRefunded();
  // The register connected for the return receipt; ReleaseRegister lets it go.
  void ConnectRegister();
  // "return printed": the return receipt is on the register, printed now
  // or before (the register's answer or the cashier's).
  bool ReturnPrinted();
  // "cancel recorded": the cancellation row, the payment at 105 and the cash.
  bool Recorded();
  // The register's figures read again and the register let go; the grids
  // refreshed.
  void ReleaseRegister();

 private:
  // What settling a refund whose answer was lost found.
  struct TLostAnswer {
    std::int64_t NotMade = 0;  // the refund the cashier said was not made, settled so once the
                               // next one is accepted
    Money NotMadeAmount;
    Money Given, Asked;      // a refund settled for other than asked: what it gave back, what was asked
    std::string By;          // and by what it is known
    bool Overruled = false;  // a row decided against the cashier's "not made"
    bool SaidMade = false;   // the cashier answered "made" (then perhaps for 0.00)
  };
  // How the return receipt of a kept cancel stands on the register.
  enum class TReturnState { Print, Printed, Wait, Refused };
  // A fiscal server takes the return receipt in a packet, as a run's
  // receipts: the packet's close tells whether the server answered in time.
  struct TPacket {
    TFiscalPluginConnector& Fiscal;
    bool Open = false;
    bool Close();
    ~TPacket();
  };

  // The parts of Allowed: the shift, the cashier's question (naming what a
  // refund given back short left), the payment's data and its cancel;
  // the cancel kept from before, and whether the card is refunded; the cash
  // on the account or the permission of a card cancel; a card refund begun
  // before and still in doubt.
  bool CashierAgrees();
  bool ReadKept();
  bool MoneyMayLeave();
  bool NoRefundInDoubt();
  // What the card refunds of a cancel the server accepted gave back, when
  // less than the payment: its repeat refunds the rest. Nothing otherwise.
  std::optional<Money> GivenBackShort() const;
  // After the terminal refunded the card, every failure says so.
  void Fail(std::string Text, const char* Caption, int Kind);
  // The repeat of a request whose answer was lost: the server's state of
  // the payment decides (part of Marked).
  bool StateOfTheAsked();
  // The server answered 115: the mark is kept as waiting for the provider.
  bool WaitProvider();
  // A refund sent without a definite answer (Last), settled from the
  // connector's row or the cashier's reading; Last becomes what it is now.
  bool SettleUnanswered(std::optional<TCardOp>& Last, TLostAnswer* Lost);
  // What is left to refund (Rest, after Given), on the terminal.
  bool RefundRest(Money Rest, Money Given, const TLostAnswer& Lost);
  // The terminal's outcome of the refund Op: made ("refund made"; "refund
  // short" when it gave back less than Rest), never sent, unknown or refused.
  bool TerminalRefunded(std::int64_t Op, TCardOutcome Outcome, Money Rest, Money Given);
  // The return receipt a kept cancel printed or began, asked of the
  // register or the cashier.
  TReturnState KeptReturn();
  void PrintReturn();

  TPayActions& FDesk;
  const TPayViewRow& FRow;
  TPaymentRecords FRecords;
  TCardJournal FJournal;
  const std::string FAccount, FAmount, FServerId, FRefundRef;
  const int FMeans;
  nlohmann::json FReceipt;                     // the return receipt
  std::optional<TStoredIntent> FPending;       // a cancel the server accepted earlier, not finished
  std::optional<TStoredIntent> FAsked;         // a cancel asked earlier whose answer was not kept
  bool FCardRefund = false;                    // the card is refunded on the terminal
  bool FRefundedBefore = false;                // a refund made with no cancel kept for it
  bool FRefunded = false;                      // the card got its money back
  bool FConfirmed = false;                     // the cashier confirmed the refund in this attempt
  std::pair<std::string, std::string> FCodes;  // the sale's authorisation code and reference number
  TCancelRecord FCancel;
  nlohmann::json FReply;  // the server's answer
  bool FAsk = true;       // "cancel_pay" is sent
  // The return receipt.
  bool FConnected = false;
  TPayIntent FIntent;
  bool FPrinted = false;  // it is on the register
  int FDoc = -1;          // its document number, when known
  TPacket FPacket;
};

}  // namespace tp
