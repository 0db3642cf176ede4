#pragma once
// The one binding of the bank-card terminal: loads the card connector library
// chosen in "Settings.ini" [POSCardTerminal] from "PlasticPlg/", starts it
// with a settings JSON, turns each card operation into one JSON request to its
// Exec, prints the terminal's slips as non-fiscal documents through the fiscal
// connector, and shows the terminal's messages on the wait window. Main
// thread only; one operation at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "card/card_abi.h"
#include "foundation/log.h"
#include "foundation/money.h"
#include "operations/fiscal_connector.h"

namespace tp {

namespace card {
class TDBStatistic;
}

// What the terminal did with an operation that moves money.
enum class TCardOutcome {
  Refused,  // definitely not done
  Done,     // the money moved
  Unknown,  // no definite answer (time-out, link lost, status not known, no
            // answer): the money may have moved
};

// The outcome a connector's reply tells: "rc" 0 is done; a reply marked
// "outcome": "unknown", or one without an integer "rc" (no answer at all),
// is unknown; any other is refused.
TCardOutcome CardReplyOutcome(const nlohmann::json& Reply);

// The kopecks a reply's member Key (a connector's "Amount") names: none when
// it is absent, no number, zero or less (an answer that names no amount tells
// nothing of the money moved).
std::optional<std::int64_t> CardReplyKopecks(const nlohmann::json& Reply, const char* Key = "Amount");

// Where the card operations that move money (charge, emergency cancel,
// refund) are recorded: before the request goes to the terminal and with
// its answer.
class ICardOpJournal {
 public:
  virtual ~ICardOpJournal() = default;
  // The operation about to be sent: Prepared, above 0, is the record its
  // caller wrote for it, else a record is written now. Its record, 0 when it
  // could not be written or Prepared does not wait to be sent (the operation
  // is then not sent).
  virtual std::int64_t Begin(std::int64_t Prepared, const std::string& Method, Money Amount) = 0;
  // The terminal's answer; an unknown outcome keeps the operation open.
  virtual void End(std::int64_t Op, TCardOutcome Outcome, const nlohmann::json& Reply) = 0;
};

// The card operations file "plastic_cards.db" of the folder as the
// connector of "Settings.ini" [POSCardTerminal] "Type" writes it (its pos
// type and terminal id), its tables checked; null (logged) when no
// connector is set or the file cannot be opened. *Kept, when given, is
// true when a connector is set and the file exists (so a null answer is a
// file that failed, not one that is not kept).
std::unique_ptr<card::TDBStatistic> OpenCardStatistic(const std::string& DBFolder, bool* Kept = nullptr);

class TPayCardProcessor {
 public:
  using TSleepFunc = std::function<void(std::chrono::milliseconds)>;

  // Reply buffer of Exec in UTF-16 units (one more holds the connector's zero).
  static constexpr int32_t kReplyBufferSize = 100000;

  // The one binding, created on first call.
  static TPayCardProcessor& GetInstance();
  // Frees it (Deinit when a library is loaded) and clears the reference.
  // Refused (logged) while an operation runs.
  static void DestroyInstance();

  TPayCardProcessor();
  ~TPayCardProcessor();
  TPayCardProcessor(const TPayCardProcessor&) = delete;
  TPayCardProcessor& operator=(const TPayCardProcessor&) = delete;

  // Loads and starts the connector; failures are logged and answer false.
  bool Init();
  // Stops the connector and frees the library. Refused (logged) while an
  // operation runs.
  void Deinit();

  // Charges Amount; on success CardInfo is the card data object, else null.
  // Prepared is the journal's record the caller wrote for the charge (0:
  // none, the journal writes one).
  bool Pay(Money Amount, const nlohmann::json& IDs, nlohmann::json& CardInfo, std::int64_t Prepared);
  // The client slip text; empty when the terminal refused. Return's Prepared
  // as for Pay.
  std::string Cancel(Money Amount, const std::string& AuthorizationCode, const std::string& ReferenceNumber);
  std::string Return(Money Amount, const std::string& AuthorizationCode, const std::string& ReferenceNumber,
                     std::int64_t Prepared = 0);
  bool EmergencyCancel();
  std::string CheckConnect();
  bool CloseShift();
  // The slips are printed only when Print is set.
  std::string GetSmallReport(bool Print);
  std::string GetFullReport(bool Print);
  std::string ReceiptCopy(bool Print, bool LastReceipt);

  // One exchange with the connector; Reply is always an object ({} when the
  // connector is not bound or its reply is no JSON object).
  void Exec(const nlohmann::json& Request, nlohmann::json& Reply);
  // Prints one slip as a non-fiscal document; true without printing when no
  // register is set or enabled, or the text is empty.
  bool PrintSlip(const std::string& Text, bool Slow);
  int32_t GetSlipWidth();
  // "Сообщение от терминала" and the text on the wait window; empty is ignored.
  void ShowTerminalMessage(const std::string& Text);

  TFiscalPluginConnector* FiscalProccesor() const { return FFiscalProccesor; }
  void SetFiscalProccesor(TFiscalPluginConnector* Value) { FFiscalProccesor = Value; }
  // "display_msg" of the last payment reply, or why the payment failed; for
  // a cancel, refund or settlement not done, what the terminal said of it.
  const std::string& LastMsg() const { return FLastMsg; }
  // "Type" read at Init.
  int32_t ConfID() const { return FConfID; }
  bool Loaded() const { return FLib != nullptr; }
  // True while an operation runs.
  bool Busy() const { return FBusy; }

  // The record of money-moving operations; none by default.
  void SetJournal(ICardOpJournal* Journal) { FJournal = Journal; }
  ICardOpJournal* Journal() const { return FJournal; }
  // The last Pay took the money and its emergency cancel was refused or got
  // no definite answer (LastOutcome then tells which): the money may stay
  // taken.
  bool CancelRefused() const { return FCancelRefused; }
  // The outcome of the last operation that moves money (Pay, Cancel,
  // Return, EmergencyCancel) or of the last settlement (CloseShift).
  TCardOutcome LastOutcome() const { return FLastOutcome; }
  // What the last Cancel or Return the terminal carried out gave back: the
  // reply's "Amount", or the amount asked when the reply names none (no
  // "Amount", or one of 0 or less).
  Money LastRefunded() const { return FLastRefunded; }
  // The last operation that moves money was not sent to the terminal: its
  // record could not be written (the journal's own error tells why).
  bool LastNotSent() const { return FLastNotSent; }

  // The pause between slip lines; tests replace it.
  void SetSleep(TSleepFunc Sleep) { FSleep = std::move(Sleep); }

 private:
  class TOperation;

  // False (logged) when another operation runs; else marks this one running.
  bool Enter(const char* Method);
  bool DoEmergencyCancel(Money Amount);
  // Journal frame of one money-moving exchange (Prepared: the caller's
  // record of it, or 0); false when it could not be recorded.
  bool BeginOp(const char* Method, Money Amount, std::int64_t Prepared, std::int64_t* Op);
  void EndOp(std::int64_t Op, TCardOutcome Outcome, const nlohmann::json& Reply);
  // The outcome of the last Exec's reply; refused when no connector got it.
  TCardOutcome ExecOutcome(const nlohmann::json& Reply) const;
  std::string RefundOperation(const char* Method, Money Amount, const std::string& AuthorizationCode,
                              const std::string& ReferenceNumber, std::int64_t Prepared);
  // The common frame: wait window with Text, the exchange, the window hidden.
  nlohmann::json Run(const std::string& WaitText, const nlohmann::json& Request);
  // After a successful reply: both slips (when Print) and the cashier slip to
  // its log (when LogCashier).
  void HandleSlips(const nlohmann::json& Reply, bool Print, bool LogCashier);
  void LogCashierSlip(const std::string& Text);
  std::string SlipOperation(const std::string& WaitText, const nlohmann::json& Request, bool Print);
  nlohmann::json MakeRequest(const char* Method, Money Amount, const std::string& AuthorizationCode,
                             const std::string& ReferenceNumber) const;
  void Sleep(std::chrono::milliseconds Delay);

  TCardInitEx FPlgInitEx = nullptr;
  TCardExec FPlgExec = nullptr;
  TCardDeinit FPlgDeinit = nullptr;
  void* FLib = nullptr;
  TFiscalPluginConnector* FFiscalProccesor = nullptr;
  TLog& FLog;
  int32_t FConfID = -1;
  std::string FLastMsg;
  bool FBusy = false;
  bool FCancelRefused = false;
  // The amount the last emergency cancel's answer named when it was not the
  // charge's: no undo of it.
  std::optional<Money> FCancelOtherwise;
  TCardOutcome FLastOutcome = TCardOutcome::Refused;
  Money FLastRefunded;
  bool FLastNotSent = false;
  // The last Exec handed its request to the connector.
  bool FExecCalled = false;
  ICardOpJournal* FJournal = nullptr;
  TSleepFunc FSleep;
};

// What the cashier is told of a charge the terminal approved for another
// amount than asked (Taken; none when its approval named no amount), and
// the way out that leaves the books and the terminal equal: the amount
// taken given back through the card menu, then the payments deleted.
std::string ChargeTakenOtherwiseText(std::optional<Money> Taken, Money Asked, bool Capital = true);
std::string ChargeTakenWayOut(std::optional<Money> Taken, const std::string& AuthCode,
                              const std::string& ReferenceNumber);

// The callback handed to InitEx: the text goes to the binding's
// ShowTerminalMessage; Code is ignored.
extern "C" void PosMessageCallback(const char16_t* Msg, int32_t Len, int32_t Code);

// The key filter of the card operation dialog "Данные платежа \ чека",
// shared by its three edits and both buttons: digits, backspace and "."
// pass, "," becomes ".", Enter is consumed and clicks the sender when it is a
// button or moves the focus to the next control; other keys pass unchanged.
enum class TPOSKeyAction { None, ClickSender, FocusNext };
TPOSKeyAction POSDialogKeyPress(char16_t& Key, bool SenderIsButton);

}  // namespace tp
