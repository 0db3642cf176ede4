#pragma once
// The main window's serial barcode scanner: open while no payment window is,
// it takes a scan longer than 20 characters as a payment QR code and opens
// the payment window of the service it pays.
#include <cstdint>
#include <functional>
#include <string>

#include <QObject>

#include <nlohmann/json.hpp>

class QTimer;

namespace tp {

class TScannerPort;

class TMainScanner : public QObject {
  Q_OBJECT
 public:
  explicit TMainScanner(QObject* parent = nullptr);

  // Opens the port of "Settings.ini" [BarCodeScanner] when a serial scanner
  // is set up; answers whether it is open.
  bool EnableBarcodeScanner();
  // Closes an open port and empties the buffer: true; false when it was
  // closed, or (logged) when closing it failed.
  bool DisableBarcodeScanner();
  bool IsOpen() const;
  // The bytes received since the last evaluated code.
  std::string GetReadBuffer() const;
  QTimer* ReadTimer() const;

  void ParseQRCode(const std::string& Text);
  void StartQRPay(nlohmann::json QR);

  // Opens the payment window of a service with the text its page reads
  // through dublicat_pay, and returns when the window has closed.
  std::function<void(std::int64_t service_id, const std::string& dublicat_pay)> OpenQRPayment;

 private:
  void tmrReadBarcodeTimer();

  TScannerPort* comBarcodeScanner;
  int FProtocol = -1;
};

}  // namespace tp
