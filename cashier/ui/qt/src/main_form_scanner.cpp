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
    if (!payment_form_) payment_form_ = std::make_unique<TPaymentBrowserForm>(*pay_queue_, this);
    payment_form_->SetDublicatPay(dublicat_pay);
    OpenPaymentPage(id, std::string());
    payment_form_->SetDublicatPay(std::string());
  };
}

}  // namespace tp
