// The main window's side of the settings window: its action, the hooks it
// gives the window, and what applies at once after "Применить".
#include <QAction>
#include <QMenu>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "operations/fiscal_connector.h"
#include "ui_core/main_controller.h"
#include "ui_core/main_steps.h"
#include "ui_qt/main_form.h"
#include "ui_qt/settings_form.h"
#include "ui_qt/shift_page.h"

namespace tp {

// The settings window is made once, with the fiscal connector and hooks that call back into this
// window; the Настройки action opens it.
void TMainForm::CreateSettings() {
  TSettingsController::Hooks h;
  h.ShowBalance = [this](bool on) { shift_page_->SetSeparatedBalance(on); };
  h.CardPayEnable = [this](bool on) { CardPayEnable(on); };
  h.ChangeGUI = [this] { ChangeGUI(); };
  settings_form_ = new TSettingsForm(TFiscalPluginConnector::GetInstance(), desk_, std::move(h), this);
  act_settings_ = new QAction(QString::fromUtf8("Настройки"), this);
  menu_actions_->addAction(act_settings_);
  connect(act_settings_, &QAction::triggered, this, [this] { ShowSettings(true); });
}

void TMainForm::ShowSettings(bool FromMain) {
  settings_form_->Execute();
  // AccuringParamNeeded is emitted only when the window was opened from the main window.
  if (FromMain) emit AccuringParamNeeded();
}

void TMainForm::CardPayEnable(bool Value) {
  // SetCardPayEnable gets the new and old values and returns the state to keep; the card menu is
  // shown only while that state is on.
  card_pay_enable_ = tp::SetCardPayEnable(desk_, Value, card_pay_enable_);
  menu_card_->menuAction()->setVisible(card_pay_enable_);
}

void TMainForm::ChangeGUI() {
  const TShiftLayout layout = ReadShiftLayout(desk_.Files, desk_.Cashier);
  // This only ever shows the action; a layout without ShowSetDateTime leaves it as it was.
  if (layout.ShowSetDateTime) act_setup_date_time_->setVisible(true);
  shift_page_->ChangeGUI(layout.CutData, layout.FRIndex);
}

}  // namespace tp
