#pragma once
// Cash in and out without widgets: the amount entry, the dialog's state and
// the four actions of the "Денежные средства" menu, and the permission check
// of the guarded actions.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "ui_core/desk_context.h"

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;

// The amount edit of the cash dialogs, over the reader of typed amounts
// (ReadTypedAmount). A text, typed or pasted, is taken whole or not at all:
// up to twelve digits, then at most one "." (or ",", read as ".") with at
// most two digits after it; blanks between digits are dropped.
namespace amount_text {
// The text to show for a proposed edit text, as the reader reads it ("."
// alone while it is being typed); nullopt when it is refused (the edit
// keeps its text).
std::optional<std::string> Accept(const std::string& Proposed);
// The amount of an edit text; 0 when it is empty or unreadable.
Money Value(const std::string& Text);
// The text after leaving the edit: a value above 0 with two decimals,
// empty otherwise.
std::string Leave(const std::string& Text);
}  // namespace amount_text

// Permission check of the guarded actions. Unless OnlyOnline, the logged
// person's own permissions may grant it; otherwise (and always with
// OnlyOnline) a fresh login (the login window without changing who is
// logged in) must carry it. TempLogin answers that login's permissions, or
// nullopt when the window was closed without success.
bool CheckPermission(const std::string& Permission, bool OnlyOnline, const nlohmann::json& PersonPermissions,
                     const std::function<std::optional<nlohmann::json>()>& TempLogin);

// The cash-in and payout dialog: captions, the accounts of the shift, the
// reasons of the server's list and the entered amount.
class TEncasForm {
 public:
  static constexpr const char* kChooseAccount = "Выберите код";

  // The cashier's values say whether the "406" services are on; what the
  // context refers to outlives the form.
  explicit TEncasForm(const TDeskContext& Ctx) : FCtx(Ctx) {}

  // Prepares a showing: IsEncash a payout (else a cash-in); Cash the cash
  // processor (may be null: no accounts, no reasons); SendsTo its reason
  // reference keyed by id as text. The accounts are those of the shift and
  // the codes in use ("407", "408", and "406" with its services on).
  void Show(bool IsEncash, TCashProcessor* Cash, const nlohmann::json& SendsTo);

  // The account list's item (0: "Выберите код", which clears the account).
  void SelectAccount(int Index);
  // The edit's new text: false (text unchanged) when it is refused.
  bool SetAmountText(const std::string& Text);
  void LeaveAmount();
  void SelectReason(int Index);
  // "Внести"/"Выплатить": takes the amount and the reason.
  void Confirm();

  bool IsEncash() const { return FIsEncash; }
  const std::string& WindowCaption() const { return FWindowCaption; }
  const std::string& ButtonCaption() const { return FButtonCaption; }
  const std::string& AmountLabel() const { return FAmountLabel; }
  const std::vector<std::string>& Accounts() const { return FAccounts; }
  int AccountIndex() const { return FAccountIndex; }
  const std::vector<std::string>& Reasons() const { return FReasonTexts; }
  int ReasonIndex() const { return FReasonIndex; }
  const std::string& SummInKKMText() const { return FSummInKKMText; }
  const std::string& AmountText() const { return FAmountText; }
  // The amount edit and the reasons can be used.
  bool InputEnabled() const { return !FAccount.empty(); }
  // The amount is acceptable (green) and the button enabled.
  bool AmountValid() const;
  bool OkEnabled() const { return AmountValid(); }

  // Results.
  const std::string& Account() const { return FAccount; }
  Money AmountInKKM() const { return FAmountInKKM; }
  bool Fiscal() const { return FFiscal; }
  Money AmountEncash() const { return FAmountEncash; }
  int Reason() const { return FReason; }

 private:
  TDeskContext FCtx;
  TCashProcessor* FCash = nullptr;
  bool FIsEncash = false;
  std::string FWindowCaption, FButtonCaption, FAmountLabel;
  std::vector<std::string> FAccounts;
  int FAccountIndex = 0;
  std::vector<std::string> FReasonTexts;
  std::vector<int> FReasonIds;
  int FReasonIndex = -1;
  std::string FSummInKKMText;
  std::string FAmountText;
  std::string FAccount;
  Money FAmountInKKM;
  bool FFiscal = false;
  Money FAmountEncash;
  int FReason = 0;
};

// The four actions of the "Денежные средства" menu.
enum class TCashAction { IncomMoney, OutcomMoney, IncomMoneyOnlyDB, OutcomMoneyOnlyDB };

struct TCashActionHooks {
  // The fresh login of CheckPermission (DB-only actions).
  std::function<bool(const std::string& Permission)> CheckPermission;
  // Shows the prepared dialog modally; true for "Внести"/"Выплатить".
  std::function<bool(TEncasForm& Form)> ShowForm;
  // The shift page's cash figures.
  std::function<void()> UpdateCashSumm;
};

// Runs one action: the dialog, then the register document (fiscal accounts
// of the two register actions) and the cash record. SmallXReport receives
// the register's short X report after a register document. A register
// document is refused while a payment's receipt waits for the register (the
// check of interrupted receipts runs first). True when the money was
// recorded.
bool RunCashAction(const TDeskContext& Ctx, TCashAction Action, TEncasForm& Form, TCashProcessor& Cash,
                   TFiscalPluginConnector& Fiscal, nlohmann::json* SmallXReport, const TCashActionHooks& Hooks);

}  // namespace tp
