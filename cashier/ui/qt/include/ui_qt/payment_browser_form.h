#pragma once
// The modal window in which one payment is entered: a page of the local site
// in the embedded browser, talking to the program through `cef`.
#include <functional>
#include <memory>
#include <string>

#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QWebEngineView>

#include "web/cef_processor.h"
#include "web/payment_page.h"

class QWebEngineProfile;

namespace tp {

class TBarCodeScanerForm;
class TCefSchemeHandler;
class TPaymentQueue;

class TPaymentBrowserForm : public QDialog, public IPaymentWindow {
  Q_OBJECT
 public:
  // `main_form` places the window; `profile` defaults to the default profile.
  TPaymentBrowserForm(TPaymentQueue& queue, QWidget* main_form, QWebEngineProfile* profile = nullptr);
  ~TPaymentBrowserForm() override;

  std::int64_t ServiceID() const { return FPage.ServiceID; }
  void SetServiceID(std::int64_t id) { FPage.ServiceID = id; }
  const std::string& PayID() const { return FPage.PayID; }
  void SetPayID(const std::string& id) { FPage.PayID = id; }
  const std::string& DublicatPay() const { return FPage.DublicatPay; }
  void SetDublicatPay(const std::string& text) { FPage.DublicatPay = text; }

  TPaymentPage& Page() { return FPage; }
  TCefProcessor& CefProcessor() { return FCefProcessor; }
  // The browser while the window is shown, else nullptr.
  QWebEngineView* Browser() const { return FBrowser; }
  // The sign shown while the page loads; nullptr while the window is hidden.
  QLabel* LoadingSign() const { return FLoading; }
  // The line that tells the cashier what a page's call would have shown in a
  // box (a print refused while a payment waits for the register); hidden
  // until then, nullptr while the window is hidden.
  QLabel* PageNotice() const { return FNotice; }
  // Tells the cashier in that line (once: a page asking again changes at
  // most its text); nothing while the window is hidden.
  void TellCashier(const std::string& text);

  static std::string GenPayID() { return GeneratePayID(); }
  static std::string GenPayReceipt() { return GeneratePayReceipt(); }
  // Runs a script in the page and lets it work for a moment.
  void ExecJS(const std::string& JS);

  // The main window's serial scanner.
  std::function<void()> OnEnableBarcodeScanner;
  // The barcode window of read_barcode, made on first use.
  TBarCodeScanerForm& BarCodeScanerForm();

  // IPaymentWindow
  void ClosePaymentWindow() override;
  void EnableBarcodeScanner() override;
  TFormGeometry Geometry() override;
  void SetGeometry(const TFormGeometry& geometry) override;
  TScreenFacts ScreenFacts() override;
  void ProcessMessages() override;

 public slots:
  void done(int r) override;

 public:
  void setVisible(bool visible) override;

 private:
  void PlaceOnShow();
  void CreateBrowser();
  void FreeBrowser();
  void ShowDevTools();

  QWidget* FMainForm;
  QWebEngineProfile* FProfile;
  TPaymentPage FPage;
  TCefProcessor FCefProcessor;
  TCefSchemeHandler* FSchemeHandler;
  QPointer<QWebEngineView> FBrowser;
  QPointer<QLabel> FLoading;
  QPointer<QLabel> FNotice;
  QElapsedTimer FLoadTime;
  QPointer<QWebEngineView> FDevTools;
  TBarCodeScanerForm* FBarCodeForm = nullptr;
};

}  // namespace tp
