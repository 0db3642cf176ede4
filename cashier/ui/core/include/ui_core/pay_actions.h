#pragma once
// The actions of the payment grids' pop-up menu without widgets: which items
// a row offers, the row as JSON and as clipboard texts, duplicates, receipt
// copies, carrying out and deleting a payment stored without a receipt, and
// the cancel of a processed payment on the server (its steps in
// pay_cancel.h). Every action works on the files the row was read from (its
// month of the archive or the working files). Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "operations/pay_card_processor.h"
#include "operations/pay_record.h"
#include "ui_core/desk_context.h"
#include "ui_core/pay_view_row.h"

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;
class TPayCardProcessor;

// What the pop-up menu shows for a row.
struct TPayPopupState {
  bool DublicatVisible = false;  // "Дублировать платёж", "Копировать данные платежа"
  bool DeleteVisible = false;    // "Удалить платеж"
  bool CarryOutVisible = false;  // "Провести платеж"
  bool CopiesVisible = false;    // "Копия чека", "Копия фискального чека"
  bool CopiesEnabled = false;
  bool CancelVisible = false;    // "Отменить платеж"
  bool CancelEnabled = false;
  bool StatusEnabled = false;    // "Обновить статус платежа"
};

// The menu of a row; DublicatPay is the point's "dublicat_pay" setting.
TPayPopupState PayPopupState(const TPayViewRow& Row, bool DublicatPay);

// False for the services whose payments must not be duplicated.
bool DublicatPayShow(std::int64_t Service);

// The row as a JSON object: one member per column, "acc_param" and
// "receipt_param" parsed (null when empty or unreadable), dates as
// "dd.mm.yyyy hh:nn:ss".
nlohmann::json PayRowJson(const TPayViewRow& Row);
// Its indented text, non-ASCII characters as they are.
std::string GetDublicatPay(const TPayViewRow& Row);

// The items of the submenu "Скопировать в буфер".
enum class TPayClipItem { Account, Receipt, ReceiptKKM, Transaction, All, AllJson };
std::string PayClipboardText(const TPayViewRow& Row, TPayClipItem Item);

// "dd.mm.yyyy hh:nn:ss".
std::string FormatPayDateTime(TDateTime Value);

// The receipt description of a copy ("Копия чека" or the fiscal copy) or of
// the return receipt of a cancel, made from the row's receipt_param; null
// when it holds no object or an empty one.
nlohmann::json CopyReceipt(const TPayViewRow& Row, bool Fiscal);
nlohmann::json ReturnReceipt(const TPayViewRow& Row);
// "check_param.means_of_payment" of the row's receipt; 1 (cash) when absent.
int PayMeans(const TPayViewRow& Row);
// The question of the carry-out, the delete and the cancel: Head, then the
// row's provider, account and amount.
std::string PayQuestion(const char* Head, const TPayViewRow& Row);
// The sale's codes (authorisation code, reference number) the card payment
// of the row stored ("acc_param.pay_card_info"); the placeholders where it
// keeps none.
std::pair<std::string, std::string> SaleCodes(const TPayViewRow& Row);

// The files a stored payment's rows live in: its payments file and its
// parameters file. The payment is looked for in Hint (the file it was read
// from) first, then in the working files, then in the monthly archives,
// newest first (the archive split moves a closed month while its cancel may
// wait); its parameters beside it, else in the working parameters file (the
// split moves them after the payments, in a step of its own). Params is
// empty when neither holds them, both when no file holds the payment.
struct TPaymentFiles {
  std::string Payments, Params;
};
TPaymentFiles FindPaymentFiles(const std::string& DBFolder, const std::string& Id, const std::string& Receipt,
                               const std::string& Hint = std::string());

// The sale's codes (authorisation code, reference number) the card payment
// (id, receipt) kept in its parameters, wherever they live now (looked for
// from Hint, FindPaymentFiles); the placeholders where none are kept.
std::pair<std::string, std::string> StoredSaleCodes(const std::string& DBFolder, const std::string& Id,
                                                    const std::string& Receipt, const std::string& Hint);

// True while a carry-out, delete or cancel runs (a card operation inside
// one pumps events): no second one starts, nor does an answer in the window
// of unfinished payments. Main thread only.
bool PayActionRunning();

class TPayActions {
 public:
  struct Settings {
    bool DublicatPay = false;           // "dublicat_pay"
    bool CheckDeleteBrokenPay = false;  // "check_delete_broken_pay"
    bool POSCardEnabled = false;        // Settings.ini [POSCardTerminal] POSCardEnabled
    bool AutoActCancelClosed = true;    // Settings.ini [Options] AutoActCancelClosed
  };
  // The point's settings as the program reads them.
  static Settings ReadSettings(const TDeskContext& Ctx);

  struct Hooks {
    // The fresh login that must carry the permission.
    std::function<bool(const std::string& Permission)> CheckPermission;
    // One request to the server; the reply object ({} without one).
    std::function<nlohmann::json(const nlohmann::json& Request)> OnlineRequest;
    // The card dialog of a refund showing the sale's amount and codes, its
    // fields locked; true for OK.
    std::function<bool(Money Amount, const std::string& AuthorizationCode, const std::string& ReferenceNumber)>
        ConfirmRefund;
    // The window of unfinished payments, where the cashier answers for a
    // card operation the terminal did not confirm.
    std::function<void()> ShowUnfinished;
    // The refresh of the grids after a payment action.
    std::function<void()> Refresh;
    // The payment window's data to duplicate, and the payment page of a service.
    std::function<void(const std::string& Json)> SetDublicatPay;
    std::function<void(std::int64_t Service)> OpenPaymentPage;
    std::function<void(const std::string& Text)> SetClipboard;
    // Queues the payments upload.
    std::function<void()> QueueSendPays;
    // After a register step: the register's figures read again, the shift
    // page's cash.
    std::function<void()> LoadKKMInfo;
    std::function<void()> UpdateSmallKKMXReport;
    std::function<void()> UpdateCashSumm;
    // A cancel passed one of its steps ("cancel marked" before the request,
    // "cancel stored" with the server's answer, "refund made" or "refund
    // short", "return printed", "cancel recorded"); tests stop the process
    // there.
    std::function<void(const std::string& Step)> Reached;
  };

  // Card: the card terminal's binding, null while card payments are off.
  // The context's database folder holds the working "payments.db" and
  // "payments_param.db"; its cash database is cash.db of that folder when
  // empty. What the context refers to outlives the actions.
  TPayActions(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, TPayCardProcessor* Card, Settings S, Hooks H,
              const TDeskContext& Ctx);

  void Dublicat(const TPayViewRow& Row);   // "Дублировать платёж"
  void CopyData(const TPayViewRow& Row);   // "Копировать данные платежа"
  void CopyToClipboard(const TPayViewRow& Row, TPayClipItem Item);
  // "Копия чека" / "Копия фискального чека"; true when printed. Refused
  // while a payment's receipt waits for the register.
  bool PrintCopy(const TPayViewRow& Row, bool Fiscal);
  // "Провести платеж"; true when the payment moved to -10. Carry-out,
  // delete and cancel are refused while one of them or a card operation runs.
  bool CarryOut(const TPayViewRow& Row);
  // "Удалить платеж"; true when deleted. Refused while the payment's receipt
  // waits for the register's answer.
  bool Delete(const TPayViewRow& Row);
  // "Отменить платеж"; true when the cancel was recorded. A card payment's
  // refund is confirmed by the cashier before the server is asked; once the
  // server cancelled, the cancel is kept and every repeat finishes it (the
  // refund, the return receipt, the records) without asking the server again.
  bool Cancel(const TPayViewRow& Row);
  // The card refund the journal's record Prepared holds, with the sale's
  // authorisation code and reference number (the placeholders when the
  // payment keeps none): what the terminal did; a refusal or an unknown
  // outcome is told to the cashier.
  TCardOutcome RefundOnTerminal(std::int64_t Prepared, Money Amount, const std::string& AuthorizationCode = "XXXXXX",
                                const std::string& ReferenceNumber = "XXXXXXXXXXXX");

 private:
  friend class TPayCancel;
  // Runs one money action with no other running; the window of unfinished
  // payments asked for by it is shown after it ended.
  bool Guarded(const char* Caption, const std::function<bool()>& Action);
  bool DoCarryOut(const TPayViewRow& Row);
  bool DoDelete(const TPayViewRow& Row);
  // The cancel, as the sequence of its steps (TPayCancel).
  bool DoCancel(const TPayViewRow& Row);
  bool ShiftCorrect(const char* Message, const char* Caption);
  // The row belongs to a card charge whose cancel the terminal did not
  // confirm: told (Head, Caption) and the window of unfinished payments
  // shown once the action ended; its rows are neither carried out nor
  // deleted before the answer.
  bool CardCancelInDoubt(const TPayViewRow& Row, const char* Head, const char* Caption);
  // The row belongs to a card charge the terminal approved for another
  // amount and that was not undone: never carried out as the amount asked
  // (told, with the way out); deleted only once the cashier says the amount
  // taken went back to the card. True when the action stops here.
  bool CardTakenOtherwise(const TPayViewRow& Row, bool Deleting, const char* Caption);
  // The row's status in its own file; false (logged) when it cannot be read.
  bool ReadStatus(const TPayViewRow& Row, std::int64_t* Status, std::string* Error);
  void Refresh();
  void Reached(const std::string& Step) {
    if (FHooks.Reached) FHooks.Reached(Step);
  }

  TFiscalPluginConnector& FFiscal;
  TCashProcessor* FCash;
  TPayCardProcessor* FCard;
  Settings FSettings;
  Hooks FHooks;
  TDeskContext FCtx;
  std::string FDBFolder;
  std::string FCashDB;
  bool FShowUnfinished = false;
};

}  // namespace tp
