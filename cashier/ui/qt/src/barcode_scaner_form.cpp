/*
 * Reads a barcode in a modal dialog, either from a serial scanner or from keyboard input.
 * TScannerPort watches the port handle with a socket notifier and drains each readable burst into
 * its buffer. It emits BlockReceived per burst and Quiet 100 ms after the last one; the form
 * copies the buffer on each block and accepts on Quiet. When the settings' protocol is 1, the form
 * instead gathers printable key text through its event filter and accepts on Enter. done closes
 * the port, and BindBarcodeWindow gives the payment page a function that runs the dialog and
 * returns the read text, trimmed or base64.
 */
#include "ui_qt/barcode_scaner_form.h"

#include <QApplication>
#include <QByteArray>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "web/payment_page.h"

namespace tp {

// Both timers are single-shot at 100 ms. quiet_ restarts on every block, so it fires only after a
// pause. rearm_ re-enables a notifier that an empty read switched off.
TScannerPort::TScannerPort(QObject* parent) : QObject(parent), quiet_(new QTimer(this)), rearm_(new QTimer(this)) {
  quiet_->setSingleShot(true);
  quiet_->setInterval(100);
  connect(quiet_, &QTimer::timeout, this, &TScannerPort::Quiet);
  rearm_->setSingleShot(true);
  rearm_->setInterval(100);
  connect(rearm_, &QTimer::timeout, this, [this] {
    if (notifier_) notifier_->setEnabled(true);
  });
}

TScannerPort::~TScannerPort() { Close(); }

// Closing first lets Open be called on an already open port. On failure, the reason comes back in
// error and no notifier is created.
bool TScannerPort::Open(const TScannerSettings& settings, std::string& error) {
  Close();
  if (!OpenScannerPort(port_, settings, error)) return false;
  // A closed port receives nothing: bytes that waited in the device are old.
  port_.PurgeInput();
  notifier_ = new QSocketNotifier(port_.Handle(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { OnReadable(); });
  return true;
}

// The timers stop before the notifier is deleted, so neither acts on a closed port. A null error
// pointer simply drops the failure text.
bool TScannerPort::Close(std::string* error) {
  quiet_->stop();
  rearm_->stop();
  delete notifier_;
  notifier_ = nullptr;
  if (port_.Close()) return true;
  if (error) *error = port_.LastErrorText();
  return false;
}

void TScannerPort::OnReadable() {
  char block[4096];
  std::string got;
  // Reads until a call returns zero or less, so one readiness signal takes everything waiting;
  // 5000 bytes arrive as reads of 4096 and 904.
  for (;;) {
    const long n = port_.ReadAvailable(block, sizeof block);
    if (n <= 0) break;
    got.append(block, static_cast<std::size_t>(n));
  }
  if (got.empty()) {
    // A device whose other side is gone stays readable: look again later.
    notifier_->setEnabled(false);
    rearm_->start();
    return;
  }
  // buffer_ accumulates across bursts until ClearBuffer. Restarting quiet_ pushes Quiet to 100 ms
  // after this burst.
  buffer_ += got;
  quiet_->start();
  emit BlockReceived();
}

TBarCodeScanerForm::TBarCodeScanerForm(QWidget* main_form, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      FMainForm(main_form),
      ComPort1(new TScannerPort(this)) {
  setWindowTitle(QString::fromUtf8("Сканер штрих-кода"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(QString::fromUtf8("Поднесите сканер штрих-кода к коду расположенному на квитанции"), this);
  QFont bold = text->font();
  bold.setBold(true);
  text->setFont(bold);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  layout->addWidget(text);
  auto* cancel = new QPushButton(QString::fromUtf8("Отмена"), this);
  cancel->setObjectName("btCancel");
  cancel->setAutoDefault(false);
  cancel->setDefault(false);
  layout->addWidget(cancel, 0, Qt::AlignHCenter);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  installEventFilter(this);
  cancel->installEventFilter(this);
  resize(420, 120);
  // Serial input: the dialog closes 100 ms after the last block.
  connect(ComPort1, &TScannerPort::BlockReceived, this, [this] { FReadBuffer = ComPort1->Buffer(); });
  // A Quiet that comes while the dialog is hidden does nothing.
  connect(ComPort1, &TScannerPort::Quiet, this, [this] {
    if (isVisible()) accept();
  });
}

// Readed trims the raw bytes. ReadedBase64 encodes them untrimmed, so characters the trim would
// drop survive there.
std::string TBarCodeScanerForm::Readed() const { return TrimScan(FReadBuffer); }

std::string TBarCodeScanerForm::ReadedBase64() const {
  const QByteArray bytes(FReadBuffer.data(), static_cast<qsizetype>(FReadBuffer.size()));
  return bytes.toBase64().toStdString();
}

void TBarCodeScanerForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A spontaneous show, raised by the window system, keeps the collected text and the open port;
  // only a show the program asks for starts a new scan.
  if (e->spontaneous()) return;
  FReadBuffer.clear();
  ComPort1->ClearBuffer();
  if (FMainForm) {
    const QRect main = FMainForm->frameGeometry();
    move(main.left() + main.width() / 2 - width() / 2, main.top() + main.height() / 2 - height() / 2);
  }
  // The settings are read at each show, so a changed port or protocol applies to the next scan.
  const TScannerSettings settings = ReadScannerSettings(GlobalVars().ConfigPath + "Settings.ini");
  FProtocol = settings.Protocol;
  // Protocol 0 uses the serial port; any other value leaves the port closed and relies on keys.
  if (FProtocol != 0) return;
  std::string error;
  if (!ComPort1->Open(settings, error)) {
    // The page must get its answer rather than wait for a port that is not there.
    TLog::GetInstance().Add("[TBarCodeScanerForm.FormShow] Не удалось открыть порт сканера штрих-кода [" +
                                settings.Port + "] [" + error + "]",
                            lmError);
    // The reject is queued to the event loop, so it runs once the show has finished and the
    // dialog's loop is waiting.
    QTimer::singleShot(0, this, [this] {
      if (isVisible()) reject();
    });
  }
}

bool TBarCodeScanerForm::eventFilter(QObject* watched, QEvent* event) {
  // The filter sits on both the dialog and the Cancel button, so keys reach PreviewKey whichever
  // has focus. A true result eats the key.
  if (event->type() == QEvent::KeyPress && isVisible() && PreviewKey(static_cast<QKeyEvent*>(event))) return true;
  return QDialog::eventFilter(watched, event);
}

bool TBarCodeScanerForm::PreviewKey(QKeyEvent* key) {
  if (key->key() == Qt::Key_Escape) {
    reject();
    return true;
  }
  // Outside protocol 1, only Return and Enter are eaten, so they cannot press a button; every
  // other key passes on.
  if (FProtocol != 1) return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
  if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
    accept();
    return true;
  }
  // Only text whose first byte is printable and not 127 is kept. Every key is eaten either way, so
  // typing never reaches the Cancel button.
  const QByteArray text = key->text().toUtf8();
  if (!text.isEmpty() && static_cast<unsigned char>(text[0]) >= ' ' && text[0] != 127)
    FReadBuffer.append(text.constData(), static_cast<std::size_t>(text.size()));
  return true;
}

// Accept, reject and Escape all end here, so the port is closed whichever way the dialog ends.
void TBarCodeScanerForm::done(int r) {
  ComPort1->Close();
  if (!FReadBuffer.empty())
    TLog::GetInstance().Add("Сканированный штрих код [" + Readed() + "]", lmDebug);
  QDialog::done(r);
}

void BindBarcodeWindow(TPaymentPage& page, std::function<TBarCodeScanerForm&()> get_form) {
  page.ShowBarcodeWindow = [get_form = std::move(get_form)](bool base64) {
    TBarCodeScanerForm& form = get_form();
    // The exec result is ignored, so a cancelled scan still returns whatever was gathered,
    // possibly nothing.
    form.exec();
    return base64 ? form.ReadedBase64() : form.Readed();
  };
}

}  // namespace tp
