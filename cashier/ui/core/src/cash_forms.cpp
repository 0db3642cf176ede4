/*
 * Runs the cash-in and cash-out (encashment) dialog and books its result. TEncasForm holds the
 * dialog state. Show resets it and fills the account codes and reasons. SelectAccount,
 * SetAmountText, LeaveAmount and SelectReason edit that state, and Confirm copies the typed amount
 * and the reason id into the fields read afterwards. RunCashAction checks permission for DB-only
 * actions, shows the form through hooks and checks the direction of the operation's type. It then
 * books the row directly or after the fiscal register accepts it, and finally refreshes the small
 * X report and the drawer figures.
 */
#include "ui_core/cash_forms.h"

#include <exception>
#include <set>

#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/ui_services.h"
#include "ui_core/register_actions.h"
#include "ui_core/register_guard.h"
#include "ui_core/typed_amount.h"

namespace tp {
namespace {

// More integer digits than a till ever holds would leave the currency range.
constexpr size_t kMaxIntegerDigits = 12;
// Show looks only at keys "1" to "20" of the sends-to object, so a reason stored under any other
// key is never listed.
constexpr int kMaxReasons = 20;

// Shows the message through the UI services when they exist and returns their answer. Without them
// it logs caption and text, as an error only for the error icon and otherwise as a warning, and
// answers OK as if acknowledged.
int CashBox(const std::string& Text, const std::string& Caption, int Kind) {
  if (IUIServices* ui = UIServices()) return ui->Notify(Text, Caption, Kind);
  TLog::GetInstance().Add("[" + Caption + "] " + Text, Kind == kMbIconError ? lmError : lmWarning);
  return kIdOk;
}

// Money with two decimals followed by the rouble suffix, used in the encashment messages.
std::string CashRub(Money Value) { return Value.ToString(2) + " руб"; }

}  // namespace

namespace amount_text {

// Returns the text the field should keep, or nullopt to refuse the edit. If the text does not read
// as an amount but appending "0" reads as ".0", the user has typed only the mark, and "." is kept.
// Empty text is accepted so the field can be cleared.
std::optional<std::string> Accept(const std::string& Proposed) {
  const TTypedAmount read = ReadTypedAmount(Proposed);
  // A text being typed may stop at its mark.
  if (read.Fault == TAmountFault::NotAmount && ReadTypedAmount(Proposed + "0").Text == ".0") return ".";
  if (read.Fault != TAmountFault::None && read.Fault != TAmountFault::Empty) return std::nullopt;
  // Counts the digits before the first '.'. With no mark, find gives npos and the whole text
  // counts, so "1234567890123" (13 digits) is refused.
  if (read.Text.substr(0, read.Text.find('.')).size() > kMaxIntegerDigits) return std::nullopt;
  return read.Text;
}

// Empty or unreadable text yields zero, so callers reject it by comparing with zero.
Money Value(const std::string& Text) { return ReadTypedAmount(Text).Amount.value_or(Money()); }

// On leaving the field, a positive amount is rewritten as ToString(2) text. Zero or unreadable
// text empties the field.
std::string Leave(const std::string& Text) {
  const Money v = Value(Text);
  return v > Money() ? v.ToString(2) : std::string();
}

}  // namespace amount_text

// A permission counts only when its key holds boolean true; a missing key or any other type
// denies. The stored set is consulted unless OnlyOnline is set. Otherwise, or when that set
// denies, TempLogin supplies a fresh set. Exceptions are logged, shown and deny.
bool CheckPermission(const std::string& Permission, bool OnlyOnline, const nlohmann::json& PersonPermissions,
                     const std::function<std::optional<nlohmann::json>()>& TempLogin) {
  auto granted_by = [&](const nlohmann::json& permissions) {
    if (!permissions.is_object()) return false;
    auto it = permissions.find(Permission);
    return it != permissions.end() && it->is_boolean() && it->get<bool>();
  };
  try {
    bool granted = !OnlyOnline && granted_by(PersonPermissions);
    if (!granted) {
      const std::optional<nlohmann::json> fresh = TempLogin ? TempLogin() : std::nullopt;
      // No fresh set, whether cancelled or because there is no callback, denies silently; the
      // no-permission box appears only when a received set lacks the permission.
      if (!fresh) return false;
      granted = granted_by(*fresh);
    }
    if (!granted) CashBox("У вас нет разрешения для этого действия", "Доступ запрещен", kMbIconWarning);
    return granted;
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.CheckPermission] [" + std::string(e.what()) + "]", lmError);
    CashBox("Не удалось получить разрешения\r\n" + std::string(e.what()), "Доступ запрещен", kMbIconWarning);
    return false;
  }
}

// ---- TEncasForm

void TEncasForm::Show(bool IsEncash, TCashProcessor* Cash, const nlohmann::json& SendsTo) {
  // Every field is reset before anything is read, so a form reused for the other direction carries
  // nothing over. With a null Cash, only the placeholder account and no reasons remain.
  FCash = Cash;
  FIsEncash = IsEncash;
  FAmountEncash = Money();
  FReason = 0;
  FAmountText.clear();
  FWindowCaption = IsEncash ? "Выплата денег из кассы" : "Внесение денег в кассу";
  FButtonCaption = IsEncash ? "Выплатить" : "Внести";
  FAmountLabel = IsEncash ? "Сумма выплаты" : "Сумма внесения";
  // Index 0 is always the placeholder; SelectAccount(0) clears any account chosen before.
  FAccounts = {kChooseAccount};
  SelectAccount(0);
  FReasonTexts.clear();
  FReasonIds.clear();
  FReasonIndex = -1;
  if (!Cash) return;

  // The shift's accounts and the codes in use, so that cash can be put in
  // before an account has taken anything; ascending.
  std::set<std::string> codes = {"407", "408"};
  // std::set keeps the codes ascending and without duplicates, so "407" reported by the processor
  // is listed once.
  if (FCtx.Cashier.Use406Services) codes.insert("406");
  for (const auto& [code, info] : Cash->AllCashInfo().items()) {
    (void)info;
    codes.insert(code);
  }
  FAccounts.insert(FAccounts.end(), codes.begin(), codes.end());
  FSummInKKMText.clear();
  if (SendsTo.is_object()) {
    for (int i = 1; i <= kMaxReasons; ++i) {
      auto it = SendsTo.find(std::to_string(i));
      // Missing or non-object entries are skipped. Within an entry, a missing text gives an empty
      // string and a missing or non-integer id gives 0, so texts and ids keep the same length and
      // share indices.
      if (it == SendsTo.end() || !it->is_object()) continue;
      auto text = it->find(IsEncash ? "descr_outcom" : "descr_incom");
      auto id = it->find("id");
      FReasonTexts.push_back(text != it->end() && text->is_string() ? text->get<std::string>() : std::string());
      FReasonIds.push_back(id != it->end() && id->is_number_integer() ? id->get<int>() : 0);
    }
  }
  // The first reason is preselected. With none, the index stays -1 and Confirm yields reason 0.
  if (!FReasonTexts.empty()) FReasonIndex = 0;
}

void TEncasForm::SelectAccount(int Index) {
  if (Index <= 0 || Index >= static_cast<int>(FAccounts.size())) {
    // "Выберите код": nothing can be confirmed, not even for an account chosen before.
    FAccountIndex = 0;
    FAccount.clear();
    FAmountInKKM = Money();
    FFiscal = false;
    FSummInKKMText.clear();
    return;
  }
  FAccountIndex = Index;
  FAccount = FAccounts[static_cast<size_t>(Index)];
  // The held cash is read when the account is selected; AmountValid compares payouts against this
  // snapshot.
  FAmountInKKM = FCash ? FCash->GetAccountCashInfo(FAccount).EndCashSumm : Money();
  FSummInKKMText = "Сумма в кассе по коду " + FAccount + ":  " + FAmountInKKM.ToString(2) + " руб.";
  // Only account "406" is booked without the fiscal register.
  FFiscal = FAccount != "406";
}

bool TEncasForm::SetAmountText(const std::string& Text) {
  const auto accepted = amount_text::Accept(Text);
  // A refused edit leaves the stored text unchanged and returns false, so the caller can restore
  // the previous text.
  if (!accepted) return false;
  FAmountText = *accepted;
  return true;
}

void TEncasForm::LeaveAmount() { FAmountText = amount_text::Leave(FAmountText); }

void TEncasForm::SelectReason(int Index) {
  if (Index >= 0 && Index < static_cast<int>(FReasonTexts.size())) FReasonIndex = Index;
}

bool TEncasForm::AmountValid() const {
  if (!InputEnabled()) return false;
  const Money v = amount_text::Value(FAmountText);
  // The amount must be positive, and a payout may not exceed the selected account's held cash:
  // with 500.00 held, 500.00 passes and 500.01 fails.
  return v > Money() && (!FIsEncash || v <= FAmountInKKM);
}

void TEncasForm::Confirm() {
  FAmountEncash = amount_text::Value(FAmountText);
  // Maps the selected reason to its id, or 0 when none is selected.
  FReason = FReasonIndex >= 0 && FReasonIndex < static_cast<int>(FReasonIds.size())
                ? FReasonIds[static_cast<size_t>(FReasonIndex)]
                : 0;
}

// ---- actions

namespace {

// Whether the books take encashment type `en_type` as decreasing exactly
// when `decreasing`: as the cash processor reads its type (none counts as
// decreasing), read again once when it has none.
bool EncashTypeGoes(TCashProcessor& Cash, int en_type, bool decreasing) {
  // A type absent from the references counts as decreasing.
  const auto books_decrease = [&] {
    const nlohmann::json& types = Cash.EncashTypes();
    const auto type = types.find(std::to_string(en_type));
    return type == types.end() || JsonGetBool(*type, "is_dec");
  };
  if (books_decrease() == decreasing) return true;
  // A type that is present but points the wrong way fails at once. Only an absent type triggers
  // one ReadReferences and a second check; e.g. cash-in type 1 absent reads as decreasing, so it
  // is reread, and it still fails if it remains absent.
  if (Cash.EncashTypes().contains(std::to_string(en_type))) return false;
  Cash.ReadReferences();
  return books_decrease() == decreasing;
}

}  // namespace

// Returns true only when the cash row was booked.
bool RunCashAction(const TDeskContext& Ctx, TCashAction Action, TEncasForm& Form, TCashProcessor& Cash,
                   TFiscalPluginConnector& Fiscal, nlohmann::json* SmallXReport, const TCashActionHooks& Hooks) {
  const bool db_only = Action == TCashAction::IncomMoneyOnlyDB || Action == TCashAction::OutcomMoneyOnlyDB;
  const bool encash = Action == TCashAction::OutcomMoney || Action == TCashAction::OutcomMoneyOnlyDB;
  auto update = [&] {
    if (Hooks.UpdateCashSumm) Hooks.UpdateCashSumm();
  };
  // A DB-only action needs the permission hook to exist and grant "EnchasOnlyDB"; a missing hook
  // denies.
  if (db_only && (!Hooks.CheckPermission || !Hooks.CheckPermission("EnchasOnlyDB"))) return false;
  update();
  Form.Show(encash, &Cash, Cash.EncashSendsTo());
  // A cancelled dialog, or a missing ShowForm hook, ends before anything is booked.
  if (!Hooks.ShowForm || !Hooks.ShowForm(Form)) return false;

  const std::string account = Form.Account();
  const Money amount = Form.AmountEncash();
  // Type 2 is a payout and type 1 a cash-in; EncashTypeGoes checks each against the books'
  // direction.
  const int en_type = encash ? 2 : 1;
  // The placeholder account or a zero amount books nothing.
  if (account.empty() || amount <= Money()) return false;
  // The books take the direction of the operation's type, and a type not
  // yet received from the server counts as decreasing: a cash-in then would
  // be booked the wrong way, or its register document left unbooked.
  if (!EncashTypeGoes(Cash, en_type, encash)) {
    CashBox("Вид операции [" + std::to_string(en_type) +
                "] не получен с сервера.\r\nДождитесь обмена с сервером и повторите операцию",
            encash ? "Инкассация" : "Внесение", kMbIconError);
    update();
    return false;
  }
  // DB-only actions and account "406" are booked without the register and without refreshing the X
  // report.
  if (db_only || !Form.Fiscal()) {
    const bool ok = Cash.CashInOut(account, amount, en_type, Form.Reason());
    update();
    return ok;
  }
  // No register document while a payment's receipt waits for the register.
  if (!CheckBeforeRegisterDocument(Fiscal, &Cash, Ctx.Files.DatabasePath, Ctx.Files.CashDB)) {
    update();
    return false;
  }

  TLog& log = TLog::GetInstance();
  bool recorded = false;
  try {
    Fiscal.Connect();
    // The account's cash may have changed since the dialog read it.
    const Money held = encash ? Cash.GetAccountCashInfo(account).EndCashSumm : Money();
    if (encash && amount > held) {
      CashBox("Сумма инкассации по счету [" + account + "] больше наличности в кассе\r\nТекущая наличность по счету [" +
                  account + "] - [" + CashRub(held) + "]",
              "Инкассация", kMbIconError);
    } else {
      if (Fiscal.FREnabled() && Fiscal.AutoOpenCashBox()) Fiscal.OpenCashBox(0);
      // The register takes the amount as a double.
      const bool accepted = encash ? Fiscal.CashOutcome(amount.ToDouble()) : Fiscal.CashIncome(amount.ToDouble());
      if (!accepted) {
        CashBox(encash ? "Не удалось записать выплату денег в ФР" : "Не удалось записать внесение денег в ФР", "Ошибка",
                kMbIconError);
      } else {
        // Booked at once: nothing stands between the register's document
        // and its row.
        recorded = Cash.CashInOut(account, amount, en_type, Form.Reason());
        // The register has accepted the document but the row failed. This is logged and shown, and
        // false is returned although the register holds the document.
        if (!recorded) {
          const std::string what =
              std::string(encash ? "Выплата" : "Внесение") + " по счету [" + account + "] на сумму [" +
              CashRub(amount) + "] " +
              (encash ? "проведена в ФР, но не записана в БД" : "проведено в ФР, но не записано в БД");
          log.Add("[TMainForm.CashInOut] " + what, lmError);
          CashBox(what + "\r\nОбратитесь в службу поддержки", "Ошибка", kMbIconError);
        }
      }
    }
  } catch (const std::exception& e) {
    // Exceptions from connecting or from the register calls are only logged; the X report is still
    // read afterwards.
    log.Add("[TMainForm.CashInOut] [" + std::string(e.what()) + "]", lmError);
  }
  // The X report is read even after a failure, so the caller's copy matches the register. The
  // drawer figures are written only when the row was recorded.
  try {
    auto x = Fiscal.GetSmallXReport();
    if (x && x->is_object()) {
      if (SmallXReport) *SmallXReport = *x;
      if (recorded) {
        // The row just booked keeps the register's drawer after it.
        const TRegisterFigures kkm = StoredRegisterFigures(*x, Cash);
        Cash.UpdateKKMCash(kkm.Cash, kkm.Amount);
        Cash.SetLastEncashKKMCash(kkm.Cash);
      }
    }
  } catch (const std::exception& e) {
    log.Add("[TMainForm.UpdateSmallKKMXReport] [" + std::string(e.what()) + "]", lmError);
  }
  update();
  // Disconnect is reached after both guarded blocks, even when Connect threw.
  Fiscal.Disconnect();
  // A fiscal server's shift takes no cash documents: the cashier is told.
  if (recorded) TellServerKeepsShift(encash ? TRegisterDoc::CashOut : TRegisterDoc::CashIn, amount);
  return recorded;
}

}  // namespace tp
