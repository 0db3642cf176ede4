/*
 * Reads the barcode scanner's settings from the ini section "BarCodeScanner", turns their
 * serial-line values into port settings, opens the scanner's port with them, and finds the service
 * a QR code's payment details point to in the services database. ReadScannerSettings feeds
 * OpenScannerPort, which builds its line settings through ScannerLineSettings.
 */
#include "ui_core/barcode.h"

#include <vector>

#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"

namespace tp {

TScannerSettings ReadScannerSettings(const std::string& ini) {
  const char* sec = "BarCodeScanner";
  TScannerSettings s;
  s.EnableScanner = ReadIniInteger(ini, sec, "EnableScanner", 0);
  s.Protocol = ReadIniInteger(ini, sec, "Protocol", 0);
  s.Port = ReadIniString(ini, sec, "Port", "");
  // The line values stay the ini's raw integers; ScannerLineSettings converts them and reports any
  // it had to replace.
  s.Line.BaudRate = ReadIniInteger(ini, sec, "BaudRate", 7);
  s.Line.DataBits = ReadIniInteger(ini, sec, "DataBits", 3);
  s.Line.StopBits = ReadIniInteger(ini, sec, "StopBits", 0);
  s.Line.FlowControl = ReadIniInteger(ini, sec, "FlowControl", 0);
  s.Line.Parity = ReadIniInteger(ini, sec, "Parity", 0);
  return s;
}

platform::SerialSettings ScannerLineSettings(const TScannerSettings& settings) {
  std::vector<std::string> defaulted;
  // SerialSettingsOf fills `defaulted` with the name of each key whose value it replaced, and each
  // one gets a warning line.
  const platform::SerialSettings line = platform::SerialSettingsOf(settings.Line, &defaulted);
  for (const std::string& key : defaulted)
    TLog::GetInstance().Add("Сканер штрих-кода: недопустимое значение [BarCodeScanner] " + key +
                                ", взято значение по умолчанию",
                            lmWarning);
  return line;
}

bool OpenScannerPort(platform::SerialPort& port, const TScannerSettings& settings, std::string& error) {
  // An empty port name refuses before any open attempt, with its own error text.
  if (settings.Port.empty()) {
    error = "Порт сканера не задан";
    return false;
  }
  if (!port.Open(settings.Port, ScannerLineSettings(settings))) {
    error = port.LastErrorText();
    return false;
  }
  // Pseudo-terminals and some adapters have no modem lines.
  if (!port.SetModemLines(true, true))
    TLog::GetInstance().Add("Сканер штрих-кода: линии DTR и RTS не включены [" + port.LastErrorText() + "]",
                            lmDebug);
  return true;
}

std::optional<TQRService> FindQRService(const std::string& services_db, const nlohmann::json& qr,
                                        std::string* error) {
  // The error text is written only when the caller passed a place for it.
  auto fail = [&](const std::string& why) -> std::optional<TQRService> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::string values[3];
  const char* names[3] = {"personalacc", "payeeinn", "bic"};
  // All three fields are required; the first one missing or empty is named in the error, and no
  // database is opened.
  for (int i = 0; i < 3; ++i) {
    values[i] = JsonGetString(qr, names[i]);
    if (values[i].empty()) return fail(std::string("в QR-коде нет поля ") + names[i]);
  }
  try {
    TSQLiteDB db(services_db);
    // Each value must occur somewhere in the service's parametrs_json text, in any member, and the
    // lowest matching id wins.
    const char* sql =
        "SELECT id, parametrs_json FROM services AS s WHERE s.parametrs_json LIKE ? ESCAPE '\\' "
        "AND s.parametrs_json LIKE ? ESCAPE '\\' AND s.parametrs_json LIKE ? ESCAPE '\\' ORDER BY s.id LIMIT 1";
    TSQLParams params;
    // Each value is escaped by EscapeLike for the ESCAPE '\\' clause and wrapped in "%", so it
    // matches as a substring.
    for (const std::string& v : values) params.emplace_back("%" + EscapeLike(v) + "%");
    if (!db.Select(sql, params)) return fail(db.LastError());
    TGQuery& q = db.Query();
    if (q.Eof()) return fail("услуга не найдена");
    return TQRService{q.FieldByName("id").AsInteger(), q.FieldByName("parametrs_json").AsString()};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tp
