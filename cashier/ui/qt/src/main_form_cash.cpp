// The main window's cash in and out actions, the shift closing form, the
// register and card-terminal menus and the permission check.
#include <QAction>
#include <QMenu>
#include <QPushButton>

#include "foundation/global_vars.h"
#include "operations/fiscal_connector.h"
#include "operations/pay_card_processor.h"
#include "foundation/cashier_global_var.h"
#include "ui_qt/encash_form.h"
#include "ui_qt/pos_dialog.h"
#include "ui_qt/login_form.h"
#include "ui_qt/main_form.h"
#include "ui_qt/shift_page.h"
#include "ui_qt/wait_form.h"
#include "ui_qt/zreport_form.h"
#include "ui_core/register_guard.h"

namespace tp {

// Fiscal permissions are checked against ctl_->PersonPermissions; the lambda is the fallback
// source, returning the permissions of someone who logs in through login_, or nothing if there is
// no login form or the login fails.
bool TMainForm::CheckPermission(const std::string& Permission, bool OnlyOnline) {
  return tp::CheckPermission(Permission, OnlyOnline, ctl_->PersonPermissions, [this]() -> std::optional<nlohmann::json> {
    if (!login_) return std::nullopt;
    // Authorises someone on the server without changing who is logged in.
    login_->Controller().TempConnect = true;
    const bool ok = login_->Execute();
    login_->Controller().TempConnect = false;
    if (!ok) return std::nullopt;
    return login_->Controller().Permissions();
  });
}

// Builds the four cash menu actions, stores each in cash_actions_ under the integer value of its
// TCashAction and routes its trigger to CashAction with that value.
void TMainForm::CreateCashActions() {
  encash_form_ = new TEncasFormView(this);
  struct {
    TCashAction action;
    const char* caption;
  } items[] = {{TCashAction::IncomMoney, "Внесение в кассу"},
               {TCashAction::OutcomMoney, "Выплата из кассы"},
               {TCashAction::IncomMoneyOnlyDB, "Внесение в кассу только БД"},
               {TCashAction::OutcomMoneyOnlyDB, "Выплата из кассы только БД"}};
  for (const auto& item : items) {
    auto* a = new QAction(QString::fromUtf8(item.caption), this);
    menu_money_->addAction(a);
    cash_actions_[static_cast<int>(item.action)] = a;
    // The enum is copied to a local so the lambda captures it by value rather than a reference
    // into the loop variable.
    const TCashAction action = item.action;
    connect(a, &QAction::triggered, this, [this, action] { CashAction(action); });
  }
  // The shift page's cash in and out buttons trigger the same QAction objects as the menu, so both
  // paths run one handler.
  connect(shift_page_->CashInButton(), &QPushButton::clicked, CashActionItem(TCashAction::IncomMoney),
          &QAction::trigger);
  connect(shift_page_->CashOutButton(), &QPushButton::clicked, CashActionItem(TCashAction::OutcomMoney),
          &QAction::trigger);
}

// Does nothing until cash_ exists; each call builds a fresh TEncasForm from desk_ and hands
// RunCashAction hooks back into this window.
void TMainForm::CashAction(TCashAction Action) {
  if (!cash_) return;
  TCashActionHooks hooks;
  // Cash operations pass OnlyOnline as true to the permission check.
  hooks.CheckPermission = [this](const std::string& permission) { return CheckPermission(permission, true); };
  hooks.ShowForm = [this](TEncasForm& form) { return encash_form_->Execute(form); };
  hooks.UpdateCashSumm = [this] { UpdateCashSumm(); };
  TEncasForm form(desk_);
  RunCashAction(desk_, Action, form, *cash_, TFiscalPluginConnector::GetInstance(), &small_x_report_, hooks);
}

// Returns without showing anything when cash_ is null; otherwise it wires the Z report form to
// this window's refresh methods and runs it in a view that lives only for the call.
void TMainForm::ShowZReportForm(IShiftReports* Reports) {
  if (!cash_) return;
  TZReportForm::Hooks hooks;
  hooks.UpdateSmallKKMXReport = [this] { UpdateSmallKKMXReport(); };
  hooks.UpdateCashSumm = [this] { UpdateCashSumm(); };
  hooks.UpdateLabelShiftOpenTime = [this] { UpdateLabelShiftOpenTime(); };
  hooks.ShiftEnableButtons = [this](bool opened) { ShiftEnableButtons(opened); };
  hooks.CardBound = [this] { return card_pay_enable_; };
  // Closes the card terminal's shift through the processor singleton, writes its last message
  // through Reason, which is dereferenced and so must not be null, and returns its last outcome.
  hooks.CardCloseShift = [](std::string* Reason) {
    TPayCardProcessor& card = TPayCardProcessor::GetInstance();
    card.CloseShift();
    *Reason = card.LastMsg();
    return card.LastOutcome();
  };
  TZReportForm form(*cash_, TFiscalPluginConnector::GetInstance(), small_x_report_, Reports, std::move(hooks), desk_);
  TZReportFormView view(this);
  view.Execute(form);
}

// A new TRegisterActions is built on every call, so each menu step sees the current state of
// cash_, the fiscal connector and desk_.
TRegisterActions TMainForm::RegisterActions() {
  TRegisterActions::Hooks hooks;
  hooks.CheckPermission = [this](const std::string& permission) { return CheckPermission(permission, true); };
  hooks.UpdateSmallKKMXReport = [this] { UpdateSmallKKMXReport(); };
  hooks.UpdateCashSumm = [this] { UpdateCashSumm(); };
  // This lambda returns shift_figures_ by value, while SmallXReport returns a reference to the
  // live small_x_report_ member.
  hooks.ShiftFigures = [this] { return shift_figures_; };
  hooks.SmallXReport = [this]() -> const nlohmann::json& { return small_x_report_; };
  hooks.SetKKMDateTime = [this] { SetKKMDateTime(); };
  hooks.Wait = WaitHooks();
  // Cash is a raw pointer taken from cash_ and is null when no cash object exists.
  hooks.Cash = cash_.get();
  return TRegisterActions(TFiscalPluginConnector::GetInstance(), desk_, std::move(hooks));
}

TCardActions TMainForm::CardActions() {
  // The card processor is passed only when card payment is enabled; otherwise TCardActions
  // receives a null processor.
  return TCardActions(card_pay_enable_ ? &TPayCardProcessor::GetInstance() : nullptr,
                      [this] { return TPOSDialog(this).Execute(); },
                      [this] {
                        return CheckBeforeRegisterDocument(TFiscalPluginConnector::GetInstance(), cash_.get(),
                                                           desk_.Files.DatabasePath, desk_.Files.CashDB);
                      });
}

void TMainForm::CreateRegisterActions() {
  // The helper creates an action with the given caption, adds it to the menu, connects its trigger
  // and returns it so the caller can keep pointers to the actions it updates later.
  auto action = [this](const char* caption, QMenu* menu, auto step) {
    auto* a = new QAction(QString::fromUtf8(caption), this);
    menu->addAction(a);
    connect(a, &QAction::triggered, this, step);
    return a;
  };
  QAction* x = action("Снять &X-отчет (без гашения)", menu_register_, [this] { RegisterActions().XReport(); });
  action("Снять &Z-отчет (с гашением)", menu_register_, [this] { RegisterActions().ZReport(); });
  // Reinitialising or toggling the register changes the fiscal state, so UpdateRegisterActions
  // runs afterwards to refresh the caption and visibility.
  action("Инициализировать ФР", menu_register_, [this] {
    RegisterActions().Reinit();
    UpdateRegisterActions();
  });
  action("Настройки драйвера ККМ", menu_register_, [this] { RegisterActions().ShowProperties(); });
  act_disable_kkm_ = action("Временно отключить ФР", menu_register_, [this] {
    RegisterActions().ToggleDisabled();
    UpdateRegisterActions();
  });
  act_open_cash_box_ = action("Открыть денежный ящик", menu_register_, [this] { RegisterActions().OpenCashBox(); });
  act_remove_difference_ =
      action("Убрать разницу в текущей смене", menu_register_, [this] { RegisterActions().RemoveDifference(); });
  connect(shift_page_->XReportButton(), &QPushButton::clicked, x, &QAction::trigger);
  connect(shift_page_->DisableKKMButton(), &QPushButton::clicked, act_disable_kkm_, &QAction::trigger);
  connect(shift_page_->OpenCashBoxButton(), &QPushButton::clicked, act_open_cash_box_, &QAction::trigger);
  // The update button calls UpdateKKMData directly and has no matching menu item.
  connect(shift_page_->UpdateKKMDataButton(), &QPushButton::clicked, this, [this] { RegisterActions().UpdateKKMData(); });

  action("Краткий отчет", menu_card_, [this] { CardActions().SmallReport(); });
  action("Полный отчет", menu_card_, [this] { CardActions().FullReport(); });
  action("Проверка соединения", menu_card_, [this] { CardActions().CheckConnect(); });
  action("Отмена платежа из тек. смены", menu_card_, [this] { CardActions().CancelCurShift(); });
  action("Отмена платежа из закр. смены", menu_card_, [this] { CardActions().CancelClosedShift(); });
  action("Печать копии последнего чека", menu_card_, [this] { CardActions().PrintLastCheck(); });
  action("Сверка итогов", menu_card_, [this] { CardActions().ClosePOSShift(); });
}

// Dereferences act_disable_kkm_, act_open_cash_box_ and act_remove_difference_, so it may run only
// after CreateRegisterActions has set them.
void TMainForm::UpdateRegisterActions() {
  auto& fiscal = TFiscalPluginConnector::GetInstance();
  // The button and the menu item get the same caption, so both show the current disabled state.
  const QString caption = QString::fromStdString(TRegisterActions::DisableCaption(fiscal.FRDisabled()));
  act_disable_kkm_->setText(caption);
  shift_page_->DisableKKMButton()->setText(caption);
  // The drawer action and button are shown only when the register is initialised and its cash box
  // is enabled.
  const bool drawer = fiscal.Inited() && fiscal.CashBoxEnable();
  act_open_cash_box_->setVisible(drawer);
  shift_page_->OpenCashBoxButton()->setVisible(drawer);
  act_remove_difference_->setVisible(desk_.Cashier.KKMMStar);
}

}  // namespace tp
