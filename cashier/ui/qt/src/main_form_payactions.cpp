// The pop-up menu of the payment grids (the payments view and the recent
// payments of the payments page) and its actions.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>

#include "exchange/dm_sender.h"
#include "foundation/global_vars.h"
#include "operations/fiscal_connector.h"
#include "operations/pay_card_processor.h"
#include "ui_core/pay_view.h"
#include "ui_qt/main_form.h"
#include "ui_qt/pay_view_page.h"
#include "ui_qt/payment_browser_form.h"
#include "ui_qt/pos_dialog.h"
#include "web/payment_page.h"

namespace tp {

// Builds a new TPayActions on every call, with hooks wired to this window. Each menu click calls
// this, so the action sees the cash object, the card flag and the settings read from desk_ at the
// moment of the click.
TPayActions TMainForm::PayActions() {
  TPayActions::Hooks h;
  h.CheckPermission = [this](const std::string& permission) { return CheckPermission(permission, true); };
  h.OnlineRequest = [](const nlohmann::json& request) {
    // The window's events keep running through processEvents while the request waits.
    return OnlineRequest(request, [] { QApplication::processEvents(); });
  };
  h.ConfirmRefund = [this](Money amount, const std::string& code, const std::string& reference) {
    // The refund of the sale: its amount and codes are shown, not typed.
    TPOSDialog dialog(this);
    // The dialog's answer becomes the refund confirmation; the amount is passed as ToString(2)
    // text.
    return dialog.ConfirmSale(amount.ToString(2), code, reference);
  };
  h.ShowUnfinished = [this] { CheckUnfinishedPays(nullptr); };
  h.Refresh = [this] { RefreshAfterPaymentAction(); };
  h.SetDublicatPay = [this](const std::string& text) {
    // The text is dropped when there is no payment form.
    if (TPaymentBrowserForm* form = PaymentForm()) form->SetDublicatPay(text);
  };
  h.OpenPaymentPage = [this](std::int64_t service) {
    ShowPage(Page::Payments);
    OpenPaymentPage(service, std::string());
  };
  h.SetClipboard = [](const std::string& text) { QApplication::clipboard()->setText(QString::fromStdString(text)); };
  h.QueueSendPays = [this] {
    // Without a sender the send request is dropped.
    if (sender_) sender_->AddCommand(stSendPays, "");
  };
  h.LoadKKMInfo = [this] { LoadKKMInfo(&kkm_info_, &small_x_report_); };
  h.UpdateSmallKKMXReport = [this] { UpdateSmallKKMXReport(); };
  h.UpdateCashSumm = [this] { UpdateCashSumm(); };
  // The card processor is passed only while card payment is enabled; otherwise it is null.
  return TPayActions(TFiscalPluginConnector::GetInstance(), cash_.get(),
                     card_pay_enable_ ? &TPayCardProcessor::GetInstance() : nullptr, TPayActions::ReadSettings(desk_),
                     std::move(h), desk_);
}

void TMainForm::InitPayActions() {
  // Both grids share this popup: it sets the menu up for the clicked row, then shows it at the
  // global point.
  auto popup = [this](const TPayViewRow& row, const QPoint& global) {
    PreparePayPopup(row);
    pop_pays_actions_->popup(global);
  };
  // A grid is hooked only if it already exists when this runs; a grid made afterwards gets no
  // popup.
  if (pay_view_page_) pay_view_page_->Grid()->OnContextMenu = popup;
  if (recent_pays_) recent_pays_->OnContextMenu = popup;
}

QMenu* TMainForm::PayActionsMenu() {
  // The menu is built once, and later calls return it, so PreparePayPopup can rely on the act_
  // pointers being set.
  if (pop_pays_actions_) return pop_pays_actions_;
  // Made when first asked for; owned by the window, deleted first when it goes.
  pop_pays_actions_ = new QMenu();
  pop_pays_actions_->setObjectName("popPaysActions");
  auto add = [this](QMenu* menu, const char* name, const char* caption, auto step) {
    auto* a = new QAction(QString::fromUtf8(caption), menu);
    a->setObjectName(name);
    menu->addAction(a);
    connect(a, &QAction::triggered, this, [this, step] {
      // A click with no saved row does nothing. The step gets a copy of the row, so it stays fixed
      // even if popup_row_ is replaced while the step runs.
      if (!popup_row_) return;
      const TPayViewRow row = *popup_row_;
      step(row);
    });
    return a;
  };
  QMenu* m = pop_pays_actions_;
  // Each step makes its own TPayActions through PayActions().
  act_dublicat_pay_ = add(m, "actDublicatPay", "Дублировать платёж", [this](const TPayViewRow& r) { PayActions().Dublicat(r); });
  act_copy_data_pay_ =
      add(m, "actCopyDataPay", "Копировать данные платежа", [this](const TPayViewRow& r) { PayActions().CopyData(r); });
  act_delete_pay_ = add(m, "actDeletePay", "Удалить платеж", [this](const TPayViewRow& r) { PayActions().Delete(r); });
  act_carry_out_pay_ =
      add(m, "actPrintFiscalAndSend", "Провести платеж", [this](const TPayViewRow& r) { PayActions().CarryOut(r); });
  act_copy_receipt_ =
      add(m, "actCopyReceipt", "Копия чека", [this](const TPayViewRow& r) { PayActions().PrintCopy(r, false); });
  act_copy_fiscal_receipt_ = add(m, "actCopyFiscalReceipt", "Копия фискального чека",
                                 [this](const TPayViewRow& r) { PayActions().PrintCopy(r, true); });
  // Status updates go to the pay view controller rather than TPayActions, so this needs
  // pay_view_ctl_ from InitPayView.
  act_update_pay_status_ = add(m, "actUpdatePayStatus", "Обновить статус платежа",
                               [this](const TPayViewRow& r) { pay_view_ctl_->UpdatePayStatus(r); });
  act_cancel_pay_server_ =
      add(m, "actCancelPayServer", "Отменить платеж", [this](const TPayViewRow& r) { PayActions().Cancel(r); });
  // Both start disabled; PreparePayPopup sets their enabled state for each row.
  act_update_pay_status_->setEnabled(false);
  act_cancel_pay_server_->setEnabled(false);
  QMenu* clip = m->addMenu(QString::fromUtf8("Скопировать в буфер"));
  // Each entry becomes one action in the clipboard submenu, copying the field it names.
  const struct {
    const char* name;
    const char* caption;
    TPayClipItem item;
  } items[] = {{"actCopyCBAccount", "Номер счета", TPayClipItem::Account},
               {"actCopyCBReceipt", "Номер квитанции", TPayClipItem::Receipt},
               {"actCopyCBReceiptKKM", "Номер чека ККМ", TPayClipItem::ReceiptKKM},
               {"actCopyCBTransaction", "Номер транзакции", TPayClipItem::Transaction},
               {"actCopyCBAll", "Все", TPayClipItem::All},
               {"actCopyCBAllJson", "Все в json", TPayClipItem::AllJson}};
  for (const auto& i : items) {
    // The item is captured by value because i is only a reference into the loop.
    const TPayClipItem item = i.item;
    add(clip, i.name, i.caption, [this, item](const TPayViewRow& r) { PayActions().CopyToClipboard(r, item); });
  }
  return pop_pays_actions_;
}

void TMainForm::PreparePayPopup(const TPayViewRow& row) {
  // Makes sure the menu and its act_ pointers exist before they are used below.
  PayActionsMenu();
  popup_row_ = row;
  // Visibility and enabled state come from PayPopupState for this row and the DublicatPay setting;
  // the copy-data action follows the duplicate flag too.
  const TPayPopupState s = PayPopupState(row, TPayActions::ReadSettings(desk_).DublicatPay);
  act_dublicat_pay_->setVisible(s.DublicatVisible);
  act_copy_data_pay_->setVisible(s.DublicatVisible);
  act_delete_pay_->setVisible(s.DeleteVisible);
  act_carry_out_pay_->setVisible(s.CarryOutVisible);
  // Both receipt copies share one visible flag and one enabled flag.
  for (QAction* a : {act_copy_receipt_, act_copy_fiscal_receipt_}) {
    a->setVisible(s.CopiesVisible);
    a->setEnabled(s.CopiesEnabled);
  }
  act_cancel_pay_server_->setVisible(s.CancelVisible);
  act_cancel_pay_server_->setEnabled(s.CancelEnabled);
  // Only its enabled state changes per row; its visibility is left as it was made.
  act_update_pay_status_->setEnabled(s.StatusEnabled);
}

}  // namespace tp
