// The main window's cash in and out actions, the shift closing form and the
// permission check.
#include <QAction>
#include <QMenu>
#include <QPushButton>

#include "foundation/global_vars.h"
#include "operations/fiscal_connector.h"
#include "operations/pay_card_processor.h"
#include "ui_qt/encash_form.h"
#include "ui_qt/login_form.h"
#include "ui_qt/main_form.h"
#include "ui_qt/shift_page.h"
#include "ui_qt/zreport_form.h"

namespace tp {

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
    const TCashAction action = item.action;
    connect(a, &QAction::triggered, this, [this, action] { CashAction(action); });
  }
  connect(shift_page_->CashInButton(), &QPushButton::clicked, CashActionItem(TCashAction::IncomMoney),
          &QAction::trigger);
  connect(shift_page_->CashOutButton(), &QPushButton::clicked, CashActionItem(TCashAction::OutcomMoney),
          &QAction::trigger);
}

void TMainForm::CashAction(TCashAction Action) {
  if (!cash_) return;
  TCashActionHooks hooks;
  hooks.CheckPermission = [this](const std::string& permission) { return CheckPermission(permission, true); };
  hooks.ShowForm = [this](TEncasForm& form) { return encash_form_->Execute(form); };
  hooks.UpdateCashSumm = [this] { UpdateCashSumm(); };
  TEncasForm form;
  RunCashAction(Action, form, *cash_, TFiscalPluginConnector::GetInstance(), &small_x_report_, hooks);
}

void TMainForm::ShowZReportForm(IShiftReports* Reports) {
  if (!cash_) return;
  TZReportForm::Hooks hooks;
  hooks.UpdateSmallKKMXReport = [this] { UpdateSmallKKMXReport(); };
  hooks.UpdateCashSumm = [this] { UpdateCashSumm(); };
  hooks.UpdateLabelShiftOpenTime = [this] { UpdateLabelShiftOpenTime(); };
  hooks.ShiftEnableButtons = [this](bool opened) { ShiftEnableButtons(opened); };
  hooks.CardBound = [this] { return card_pay_enable_; };
  hooks.CardCloseShift = [] { return TPayCardProcessor::GetInstance().CloseShift(); };
  TZReportForm form(*cash_, TFiscalPluginConnector::GetInstance(), small_x_report_, Reports, std::move(hooks),
                    GlobalVars().DatabasePath);
  TZReportFormView view(this);
  view.Execute(form);
}

}  // namespace tp
