#pragma once
// The register menu and the shift page's register buttons, and the
// card-terminal menu, without widgets. Every register step runs inside
// Connect ... Disconnect of the fiscal connector, which shows the register's
// own messages; the card terminal prints its own slips.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "ui_core/shift_page.h"

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;
class TPayCardProcessor;
enum class TCardOutcome;

// What the cashier asked of the register.
enum class TRegisterDoc { XReport, ZReport, CashIn, CashOut, ShiftClose };
// Where a fiscal server keeps the shift (the loaded register's row of the
// register table says so) its plug-in answers these without a document: the text of the one box that
// tells the cashier what happens instead; Amount is that of a cash document.
// Empty for a register that keeps its own shift.
std::string ServerShiftNotice(TRegisterDoc Doc, Money Amount = Money());
// Shows that box (information, caption "Фискальный сервер") and logs it;
// true when the loaded register's shift is kept by a fiscal server.
bool TellServerKeepsShift(TRegisterDoc Doc, Money Amount = Money());

class TRegisterActions {
 public:
  struct Hooks {
    // The fresh login of the guarded actions.
    std::function<bool(const std::string& Permission)> CheckPermission;
    // The main window's short X report refreshed from the register, and the
    // shift page's figures; ShiftFigures answers what the page last showed.
    std::function<void()> UpdateSmallKKMXReport;
    std::function<void()> UpdateCashSumm;
    std::function<TShiftFigures()> ShiftFigures;
    std::function<const nlohmann::json&()> SmallXReport;
    // Sets the register clock from the time server.
    std::function<void()> SetKKMDateTime;
    TWaitHooks Wait;
    // Finishes a receipt the check before a register document finds; the
    // check needs no more, but without it such a receipt keeps waiting.
    TCashProcessor* Cash = nullptr;
  };

  // What the context refers to outlives the actions.
  TRegisterActions(TFiscalPluginConnector& Fiscal, const TDeskContext& Ctx, Hooks H);

  // The register documents (X and Z reports, the correction receipt) are
  // refused while a payment's receipt waits for the register.
  // "Снять X-отчет (без гашения)". Where the fiscal server keeps the shift
  // the cashier is told so instead and the register is not asked. The
  // register's figures are read again after both reports.
  void XReport();
  // "Снять Z-отчет (с гашением)" after the question; only the register's
  // shift is closed. True when it was asked for (and not refused). Where
  // the fiscal server keeps the shift the cashier is told so, no question.
  bool ZReport();
  void ShowProperties();
  // "Инициализировать ФР": the plug-in is unloaded and the register disabled.
  void Reinit();
  // "Временно отключить ФР" / "Включить ФР": disabling needs the permission
  // "disable_fr". True when the state changed.
  bool ToggleDisabled();
  // The action's caption for the register's state.
  static std::string DisableCaption(bool FRDisabled);
  void OpenCashBox();
  // "Обновить данные из ККМ".
  void UpdateKKMData();
  // "Убрать разницу в текущей смене": a receipt for the difference between
  // the database and the register shift totals (account "406" left out).
  // Nothing is sent when the register figures were not read, for registers
  // without their own shift totals, for a difference of 0.00, or
  // when the cashier answers No. True when a receipt was closed.
  bool RemoveDifference();

 private:
  // The check before a register document; false (the box shown) when refused.
  bool DocumentAllowed();
  // After a register document: the X report and the shift page read again.
  void RegisterFiguresChanged();
  void Wait(const std::string& Text);
  void HideWait();
  void Pump();

  TFiscalPluginConnector& FFiscal;
  TDeskContext FCtx;
  Hooks FHooks;
};

// What the cashier is told of a settlement of the card terminal ("Сверка
// итогов") that was not done: refused, with the terminal's reason when it
// gave one, or of unknown outcome (the terminal may have closed its shift).
std::string CardSettlementNotice(TCardOutcome Outcome, const std::string& Reason);

// What the card payment dialog ("Данные платежа \ чека") gave.
struct TPOSDialogData {
  std::string Amount, AuthorizationCode, ReferenceNumber;
};

class TCardActions {
 public:
  // The card payment dialog; nullopt when it was cancelled.
  using TPOSDialog = std::function<std::optional<TPOSDialogData>()>;

  // The check of interrupted receipts before the terminal's slips go to
  // the register; false keeps them from printing.
  using TDocumentAllowed = std::function<bool()>;

  // Card: the binding, null while card payments are off. Without
  // DocumentAllowed nothing is checked.
  TCardActions(TPayCardProcessor* Card, TPOSDialog Dialog, TDocumentAllowed DocumentAllowed = nullptr);

  void SmallReport();
  void FullReport();
  void CheckConnect();
  void ClosePOSShift();
  void PrintLastCheck();
  // Cancel (current shift) or refund (closed shift) of a card payment after
  // the question and the dialog. True when the terminal carried it out,
  // with its slip or without one.
  bool CancelCurShift();
  bool CancelClosedShift();

  // The amount of the dialog as ReadTypedAmount reads it, 0 allowed;
  // nullopt for anything else (empty, negative, unreadable).
  static std::optional<Money> ReadAmount(const std::string& Text);

 private:
  bool Cancel(bool ClosedShift);

  bool SlipAllowed();

  TPayCardProcessor* FCard;
  TPOSDialog FDialog;
  TDocumentAllowed FDocumentAllowed;
};

}  // namespace tp
