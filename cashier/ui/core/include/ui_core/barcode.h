#pragma once
// Barcode scanners: their settings, their port, and the service a payment QR
// code pays.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/serial_port.h"
#include "ui_core/qr_code.h"

namespace tp {

// "Settings.ini" [BarCodeScanner].
struct TScannerSettings {
  int EnableScanner = 0;
  int Protocol = 0;  // 0 serial port, 1 keyboard
  std::string Port;
  platform::SerialIndexes Line;
};
TScannerSettings ReadScannerSettings(const std::string& settings_ini);
// The port's line settings; an index outside its list takes the default and
// is logged.
platform::SerialSettings ScannerLineSettings(const TScannerSettings& settings);

// Opens the scanner's port with its settings and switches DTR and RTS on
// (a device without modem lines is still used). False with the reason.
bool OpenScannerPort(platform::SerialPort& port, const TScannerSettings& settings, std::string& error);

// The service whose parameters hold the QR's "personalacc", "payeeinn" and
// "bic" (all present and non-empty), the lowest id when several do. Nothing
// when a member is missing, nothing matches or the lookup fails (`error`
// tells which).
std::optional<TQRService> FindQRService(const std::string& services_db, const nlohmann::json& qr,
                                        std::string* error = nullptr);

}  // namespace tp
