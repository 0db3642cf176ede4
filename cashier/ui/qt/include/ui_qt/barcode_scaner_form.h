#pragma once
// Barcode scanners in the windows: a serial scanner port that gathers the
// received blocks until 100 ms of quiet, and the modal dialog "Сканер
// штрих-кода" behind the pages' read_barcode.
#include <functional>
#include <string>

#include <QDialog>
#include <QObject>

#include "platform/serial_port.h"
#include "ui_core/barcode.h"

class QSocketNotifier;
class QTimer;

namespace tp {

class TScannerPort : public QObject {
  Q_OBJECT
 public:
  explicit TScannerPort(QObject* parent = nullptr);
  ~TScannerPort() override;

  // Opens the port of the settings with DTR and RTS on; false with the reason.
  bool Open(const TScannerSettings& settings, std::string& error);
  // Closed afterwards in any case; false with the reason when closing failed.
  bool Close(std::string* error = nullptr);
  bool IsOpen() const { return port_.IsOpen(); }
  // Everything received since the last ClearBuffer.
  const std::string& Buffer() const { return buffer_; }
  void ClearBuffer() { buffer_.clear(); }
  // Restarted by every block; fires Quiet once it runs out.
  QTimer* QuietTimer() const { return quiet_; }

 signals:
  void BlockReceived();
  // Nothing more arrived for 100 ms after a block.
  void Quiet();

 private:
  void OnReadable();

  platform::SerialPort port_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* quiet_;
  QTimer* rearm_;
  std::string buffer_;
};

class TBarCodeScanerForm : public QDialog {
  Q_OBJECT
 public:
  // `main_form` is the window the dialog is centred over.
  explicit TBarCodeScanerForm(QWidget* main_form, QWidget* parent = nullptr);

  // The received bytes trimmed of spaces and control characters (UTF-8), and
  // all of them in Base64; both also after "Отмена".
  std::string Readed() const;
  std::string ReadedBase64() const;
  int Protocol() const { return FProtocol; }

 public slots:
  void done(int r) override;

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool PreviewKey(QKeyEvent* key);

  QWidget* FMainForm;
  TScannerPort* ComPort1;
  std::string FReadBuffer;
  int FProtocol = 0;
};

class TPaymentPage;

// The page's read_barcode and read_barcode_base64 through the dialog that
// `form` gives (made on first use by the caller).
void BindBarcodeWindow(TPaymentPage& page, std::function<TBarCodeScanerForm&()> form);

}  // namespace tp
