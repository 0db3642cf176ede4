#pragma once
// The journal of card operations that move money ("card_ops" in
// payments.db): each charge, emergency cancel and refund is written before
// its request goes to the terminal and completed with the answer, so a
// retry or a restart knows what the terminal was asked and what it did.
// A charge names the stored rows it pays for; those rows are stored at
// -100 before the card is charged.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "operations/pay_card_processor.h"

namespace tp {

class TSQLiteDB;

enum TCardOpState : int {
  kCardOpPrepared = -1,  // written, not sent to the terminal
  kCardOpSent = 0,       // sent, outcome not known (no answer, or an answer
                         // that did not tell)
  kCardOpDone = 1,       // the money moved
  kCardOpRefused = 2,    // the terminal refused (or it was never sent)
};

struct TCardOp {
  std::int64_t Id = 0;
  std::string Ref, Method;
  Money Amount;
  int State = kCardOpPrepared;
  nlohmann::json PayKeys = nlohmann::json::array();  // [[id, receipt], ...]
  nlohmann::json Reply;
  bool Resolved = false;
  std::string DateBegin;
};

// A refused operation the terminal refused (it answered): not one the
// cashier answered as not made, nor one never sent.
inline bool TerminalRefused(const TCardOp& Op) {
  return Op.State == kCardOpRefused && Op.Reply.is_object() && !Op.Reply.contains("cashier");
}

// A charge the terminal itself approved (its own answer, not the cashier's)
// for another amount than asked, or without naming one: the money taken is
// not the payment's and no row of it may be booked as asked.
bool ApprovedOtherwise(const TCardOp& Charge);
// What a charge took: the amount the terminal's approval names, else the
// amount asked.
Money ChargeTaken(const TCardOp& Charge);
// The amount the terminal's approval of a done charge names, if any.
std::optional<Money> ApprovedAmount(const TCardOp& Charge);

class TCardJournal : public ICardOpJournal {
 public:
  // The folder holding "payments.db" and "payments_param.db".
  explicit TCardJournal(std::string DBFolder);

  // An operation about to be asked for: Ref names what it is for (a run, a
  // payment's refund), PayKeys the rows a charge pays for. Its id, 0 when it
  // could not be written.
  std::int64_t Prepare(const std::string& Ref, const std::string& Method, Money Amount,
                       const nlohmann::json& PayKeys = nlohmann::json::array());
  // A prepared operation that was not sent after all.
  bool Abandon(std::int64_t Id);
  // A charge that succeeded is marked done (a binding with its own journal
  // has done so already); the card data goes, as "pay_card_info", into the
  // parameters of the rows it pays for.
  bool Confirm(std::int64_t Id, const nlohmann::json& CardInfo);

  // ICardOpJournal: Begin sends the operation Prepared names, when it is
  // prepared, of the same method and amount, and newer than every operation
  // sent (the journal's order is the order operations go to the terminal);
  // with Prepared 0 it writes a new one (an emergency cancel refers to the
  // last charge). It keeps the card operations file's largest row id as the
  // operation's mark, and sends no refund whose mark cannot be read.
  std::int64_t Begin(std::int64_t Prepared, const std::string& Method, Money Amount) override;
  void End(std::int64_t Op, TCardOutcome Outcome, const nlohmann::json& Reply) override;

  std::optional<TCardOp> Get(std::int64_t Id);
  // The newest operation of the method for Ref. With Ok, *Ok is false
  // (LastError set) when the journal could not be read, which is not "none".
  std::optional<TCardOp> Last(const std::string& Ref, const std::string& Method, bool* Ok = nullptr);
  // A charge whose money may still be on the terminal's side: sent with its
  // outcome not known, or done, unless an emergency cancel after it (before
  // the next charge) went through; for a charge of unknown outcome only one
  // of its amount settles it, for a done one none whose answer names another
  // amount than the charge took (the cashier's "cancelled" settles either).
  bool MoneyTaken(const TCardOp& Charge);

  // Removes the charge's rows still at -100 (with their parameters and
  // receipts waiting) and marks it resolved, in one transaction.
  bool DropRows(std::int64_t Id);
  // Charges that took no money (never sent, refused, or cancelled by an
  // emergency cancel) whose rows are still stored: their rows go. Refunds
  // prepared and never sent are closed.
  void CleanPrepared();
  // Charges whose money may be taken while some of their rows are still at
  // -100 and whose outcome the cashier has to settle: answer not known, or
  // the emergency cancel refused. A charge whose rows were all carried out
  // or deleted is marked resolved. With Ok, *Ok is false (LastError set)
  // when the journal could not be read whole.
  std::vector<TCardOp> Unresolved(bool* Ok = nullptr);

  // The cashier's answer, after checking the terminal's journal, about an
  // operation sent without a definite answer: done or not done. The answer
  // is kept beside what the terminal said (Note's members are added where the
  // reply lacks them). False when the operation is no longer open.
  bool Settle(std::int64_t Id, bool Done, const nlohmann::json& Note = nlohmann::json::object());
  // The cashier's answer that a refund was made: one sent without a
  // definite answer (after checking the terminal's journal), or, with
  // AnotherWay, the newest refund of its payment, which the terminal
  // refused, made another way (the bank confirms it; it counts as done from
  // then on, so the cancel finishes without refunding). A refund of a
  // payment (Ref "id/receipt") keeps one row of its own in the card
  // operations file "plastic_cards.db" beside the journal, tied to it
  // ([card_row]): the row its connector wrote before the answer was lost
  // (found between the operation's mark and the next one's, of the amount
  // asked first, else of any amount: the terminal's answer whatever it
  // gave back), else one written as the connector in use writes its
  // refunds (with the sale's codes AuthorizationCode and ReferenceNumber)
  // of the amount Told, the one the cashier read in the terminal's journal
  // (the amount asked without it); a refund the terminal refused always
  // gets its own. The refund counts what it gave back (*Given), kept beside
  // the answer where it differs from the amount asked. The row and the
  // answer are kept in one transaction or not at all: a file that fails
  // (busy past the wait, a failed write) refuses the answer (LastError says
  // so, nothing kept). The answer alone is kept only where no connector is
  // set or the file cannot be made. False (LastError set, nothing written)
  // when the operation does not take this answer, or Told is not above zero.
  bool SettleRefundMade(std::int64_t Id, bool AnotherWay, const std::string& AuthorizationCode,
                        const std::string& ReferenceNumber, std::optional<Money> Told = std::nullopt,
                        Money* Given = nullptr);
  // The cashier's answer that a refund sent without a definite answer was
  // not made, checked against the card operations file: where it holds the
  // connector's row of the refund (between the refund's mark and the next
  // one's, whatever its amount), the terminal gave that back, and the
  // refund is kept done with it (tied to the row, as SettleRefundMade keeps
  // it), *Given its amount. Else nothing is written and *Given is zero: the
  // caller keeps the answer (Settle). False (LastError set, nothing
  // written) when the operation does not take the answer or the file is
  // there but cannot be read.
  bool SettleRefundNotMade(std::int64_t Id, Money* Given);
  // The amount of the connector's row of a refund of a payment sent
  // without a definite answer (as SettleRefundMade finds it): the
  // terminal's answer, read without keeping it. Nothing when there is
  // none; *Ok false (LastError set) when the file is there but cannot be
  // read.
  std::optional<Money> ConnectorsAnswer(std::int64_t Id, bool* Ok);
  // What the refunds of Ref gave back: each one done (by the terminal or by
  // the cashier's answer) counts what the terminal's answer names, else the
  // amount asked. *Ok false (LastError set) when the journal was not read.
  Money Refunded(const std::string& Ref, bool* Ok = nullptr);
  // The cashier's answer that the rest of the refunds of Ref, which the
  // terminal gave back short of Paid (the payment's amount), was returned
  // another way (the bank confirms it): a refund of the rest (Paid less
  // Refunded, read in the same transaction) counted done, kept with a row of
  // its own in the card operations file (written with the sale's codes) as
  // SettleRefundMade keeps one. False (LastError set, nothing written) when
  // nothing is left, or a refund of Ref waits for an answer.
  bool SettleRestRefunded(const std::string& Ref, Money Paid, const std::string& AuthorizationCode,
                          const std::string& ReferenceNumber);
  // At start-up: refunds an older program recorded as done (finished by the
  // terminal or settled by the cashier) get the row of
  // the card operations file that stands for each (the first free one of
  // their amount since each was sent, in turn), or count as holding one
  // when none is left; older ties are checked against the file they point
  // into. Left for a later start when the file cannot be opened.
  void TieSettledRefunds();
  // Charges sent without a definite answer whose rows the cashier carried
  // out (the money was taken, by the terminal's journal), and charges the
  // cashier answered done, keep one sale row of the card operations file,
  // tied to them ([card_row]): the one the connector wrote before the answer
  // was lost (an approved sale between the charge's mark and the next
  // operation's, of its amount first), else one written from the cashier's
  // answer (TDBStatistic::SaleSettled: it says so and carries no time or
  // code the terminal did not give). A repeat or a restart writes no second.
  // A charge none of whose rows is left needs none and is marked so; one
  // whose rows wait is left. Charges sent without a mark (by an older
  // program) are left alone. What cannot be written now is written by a
  // later call (after a carry-out, at start-up).
  void TieCarriedOutCharges();
  // The newest emergency cancel sent after the charge, before the next charge.
  std::optional<TCardOp> CancelOf(const TCardOp& Charge, bool* Ok = nullptr);
  // Refunds and cancels of a sale sent without a definite answer, oldest first.
  std::vector<TCardOp> OpenRefunds();
  // Charges whose emergency cancel got no definite answer while some of
  // their rows are still at -100: each charge with its cancel.
  std::vector<std::pair<TCardOp, TCardOp>> OpenCancels(bool* Ok = nullptr);
  // The open charge (as Unresolved lists them) that pays for the stored row
  // (id, receipt), if there is one; *Ok as for Unresolved.
  std::optional<TCardOp> OpenChargeOf(const std::string& Id, const std::string& Receipt, bool* Ok = nullptr);
  // The charge of the stored row (id, receipt) whose emergency cancel got no
  // definite answer, if there is one; *Ok as for Unresolved.
  std::optional<TCardOp> CancelInDoubt(const std::string& Id, const std::string& Receipt, bool* Ok = nullptr);

  const std::string& LastError() const { return FLastError; }
  const std::string& Folder() const { return FFolder; }

 private:
  enum class TRefundAnswer { Made, AnotherWay, NotMade };
  // SettleRefundMade and SettleRefundNotMade: one way of keeping the answer
  // with its row.
  bool SettleRefund(std::int64_t Id, TRefundAnswer How, const std::string& AuthorizationCode,
                    const std::string& ReferenceNumber, std::optional<Money> Told, Money* Given);
  // Within a transaction of the card file's connection (the journal
  // attached as [journal]): the free row the connector wrote for the
  // refund before its answer was lost, 0 when there is none. Raises when
  // the file cannot be read.
  std::int64_t ConnectorsRow(TSQLiteDB& db, const TCardOp& Op, std::int64_t Kopecks);
  // The same, else a free approved refund row of any amount in the
  // refund's window; *Given the row's amount (kopecks).
  std::int64_t WindowRow(TSQLiteDB& db, const TCardOp& Op, std::int64_t Kopecks, std::int64_t* Given);
  std::optional<TCardOp> ReadOne(const std::string& Where, const std::vector<std::string>& Params,
                                 bool* Ok = nullptr);
  // Every operation the condition selects; false (LastError set) when they
  // could not be read.
  bool ReadAll(const std::string& Where, const std::vector<std::string>& Params, std::vector<TCardOp>* Ops);

  std::string FFolder;
  std::string FLastError;
};

// The journal the card binding of the program writes to, in the working
// database folder; opened anew when the folder is another.
TCardJournal& ProgramCardJournal(const std::string& DBFolder);

}  // namespace tp
