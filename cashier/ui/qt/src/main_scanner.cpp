/*
 * Reads payment QR codes from a barcode scanner port and opens their payment. EnableBarcodeScanner
 * reads Settings.ini and opens the port only when the scanner is enabled and its protocol is 0.
 * The port's Quiet signal runs tmrReadBarcodeTimer, which decodes the buffered bytes and passes
 * codes longer than 20 characters to ParseQRCode and then StartQRPay. StartQRPay finds the service
 * for the code and hands its id and duplicate text to OpenQRPayment. The buffer is cleared after
 * every evaluation, so each scan is read once.
 */
#include "ui_qt/main_scanner.h"

#include <QTimer>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "operations/ui_services.h"
#include "ui_core/barcode.h"
#include "ui_qt/barcode_scaner_form.h"

namespace tp {

TMainScanner::TMainScanner(QObject* parent) : QObject(parent), comBarcodeScanner(new TScannerPort(this)) {
  connect(comBarcodeScanner, &TScannerPort::Quiet, this, [this] { tmrReadBarcodeTimer(); });
}

bool TMainScanner::IsOpen() const { return comBarcodeScanner->IsOpen(); }

std::string TMainScanner::GetReadBuffer() const { return comBarcodeScanner->Buffer(); }

QTimer* TMainScanner::ReadTimer() const { return comBarcodeScanner->QuietTimer(); }

bool TMainScanner::EnableBarcodeScanner() {
  const TScannerSettings settings = ReadScannerSettings(GlobalVars().ConfigPath + "Settings.ini");
  // Any value other than 1 leaves the port closed and returns false.
  if (settings.EnableScanner != 1) return false;
  FProtocol = settings.Protocol;
  // FProtocol is stored before this check, so tmrReadBarcodeTimer also ignores input whenever the
  // protocol is not 0.
  if (FProtocol != 0) return false;  // keyboard scanners type into the page
  // Cleared before opening, so bytes left from an earlier session are not read as a new scan.
  comBarcodeScanner->ClearBuffer();
  std::string error;
  if (!comBarcodeScanner->Open(settings, error)) {
    TLog& log = TLog::GetInstance();
    log.Add("Произошла ошибка при инициализации сканера штрих-кода", lmError);
    log.Add("[TMainForm.EnableBarcodeScanner] [" + error + "]", lmError);
    return false;
  }
  return true;
}

bool TMainScanner::DisableBarcodeScanner() {
  // A port that is not open returns false, the same result as a failed close.
  if (!comBarcodeScanner->IsOpen()) return false;
  std::string error;
  const bool closed = comBarcodeScanner->Close(&error);
  // The buffer is cleared even when the close fails.
  comBarcodeScanner->ClearBuffer();
  if (!closed) {
    TLog& log = TLog::GetInstance();
    log.Add("Произошла ошибка при деинициализации сканера штрих-кода", lmError);
    log.Add("[TMainForm.DisableBarcodeScanner] [" + error + "]", lmError);
    return false;
  }
  return true;
}

void TMainScanner::tmrReadBarcodeTimer() {
  if (FProtocol != 0) return;
  try {
    const std::string bytes = comBarcodeScanner->Buffer();
    const std::string text = DecodeScan(bytes);
    // The length is counted in UTF-8 characters of the decoded text: a 20-character code is
    // dropped, a 21-character one is parsed.
    if (!bytes.empty() && Utf8Length(text) > 20) {
      TLog::GetInstance().Add("Сканированный штрих код: [" + text + "];", lmInfo);
      ParseQRCode(text);
    }
    // Short codes are ignored; an evaluated one is gone either way.
    comBarcodeScanner->ClearBuffer();
  } catch (const std::exception& e) {
    // On any std::exception the buffer is still cleared, so one bad scan does not spoil the next.
    comBarcodeScanner->ClearBuffer();
    TLog::GetInstance().Add("[TMainForm.tmrReadBarcodeTimer] [" + std::string(e.what()) + "]", lmError);
  }
}

void TMainScanner::ParseQRCode(const std::string& Text) { StartQRPay(tp::ParseQRCode(Text)); }

void TMainScanner::StartQRPay(nlohmann::json QR) {
  std::string why;
  // When no service matches, why receives the reason, which is written to the log.
  const std::optional<TQRService> service = FindQRService(GlobalVars().ServicesDB, QR, &why);
  if (!service) {
    TLog::GetInstance().Add("[TMainForm.StartQRPay] Услуга для QR-кода не найдена [" + why + "]", lmWarning);
    if (IUIServices* ui = UIServices())
      ui->Notify("Услуга для QR-кода не найдена", "Информация", kMbOk | kMbIconInformation);
    return;
  }
  std::int64_t id = 0;
  const std::string text = QRDublicatPay(std::move(QR), *service, &id);
  // With no OpenQRPayment hook the code is found but opens nothing; the buffer is cleared either
  // way.
  if (OpenQRPayment) OpenQRPayment(id, text);
  comBarcodeScanner->ClearBuffer();
}

}  // namespace tp
