// The main window's serial barcode scanner and the payment QR codes it reads.
#include <QToolButton>

#include "ui_qt/main_form.h"
#include "ui_qt/main_scanner.h"
#include "ui_qt/payment_browser_form.h"

namespace tp {

void TMainForm::InitBarcodeScanner() {
  scanner_ = new TMainScanner(this);
  // The cashier goes to the payments page with its tool bar button.
  if (QToolButton* b = PageButton(Page::Payments))
    connect(b, &QToolButton::clicked, scanner_, [this] { scanner_->EnableBarcodeScanner(); });
  scanner_->OpenQRPayment = [this](std::int64_t id, const std::string& dublicat_pay) {
    TPaymentBrowserForm* form = PaymentForm();
    if (!form) return;
    form->SetDublicatPay(dublicat_pay);
    OpenPaymentPage(id, std::string());
    form->SetDublicatPay(std::string());
  };
}

}  // namespace tp
