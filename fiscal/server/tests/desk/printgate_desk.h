/*
 * Builds the cashier installation for the fiscal server tests, then starts a session on it.
 * LayOutPrintgateDesk must run first: it makes the folders and databases, the templates, the
 * plug-in link and the settings. It returns false at the first step that fails.
 */
#pragma once
// A cashier's installation whose register is the fiscal server plug-in,
// pointed at a fiscal server stand-in: databases, one service, the receipt
// templates, Fiscal/Printgate.so and its settings.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_db.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "run_fixture.h"

namespace tp::test {

inline bool LayOutPrintgateDesk(int main_port, int notify_port) {
  const TGlobalVars& g = GlobalVars();
  std::error_code ec;
  for (const std::string& d : {g.DatabasePath, g.AppPath + "Fiscal/", g.ConfigPath, g.ReceiptTemplatesPath})
    std::filesystem::create_directories(d, ec);
  if (!db_schema::CreateInstallDatabases(g.DatabasePath)) return false;
  if (!TSQLiteDB(g.CashDB).ExecSQL("INSERT INTO cash_means VALUES (1, 'Наличные', 1), (2, 'Карта', 0);")) return false;
  if (!TSQLiteDB(g.ServicesDB)
           .ExecSQL("INSERT INTO services (id, name, full_name, account, inn) VALUES "
                    "(101, 'Связь', 'ООО Связь', '408', '7701000001');"))
    return false;
  // Both template names get the same fiscal template, a constant header plus the paid lines.
  for (const char* name : {"default", "accuring_fee"}) {
    std::ofstream out(g.ReceiptTemplatesPath + name + ".chk", std::ios::binary);
    out << R"({"Fiscal": true, "lines": [
      {"line": "КАССОВЫЙ ЧЕК", "align": "center", "const": true},
      {"line": "Принято:", "add_pay": true}]})";
  }
  // Fails when the link already exists, so the layout expects a fresh installation.
  std::filesystem::create_symlink(PRINTGATE_PATH, g.AppPath + "Fiscal/Printgate.so", ec);
  if (ec) return false;
  // Must match the index 3 that StartPrintgateSession passes to the cash processor and the
  // connector.
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 3);  // the fiscal server's row
  return SetSettingValue("PrintgateSettings",
                         nlohmann::json{{"hosts", {"127.0.0.1"}}, {"main_port", main_port}, {"notify_port", notify_port}}
                             .dump(),
                         "settings") &&
         SetSettingValue("point_num", "77", "information_terminal");
}

inline std::unique_ptr<TCashProcessor> StartPrintgateSession() {
  auto cash = std::make_unique<TCashProcessor>(3);
  // A no-op wait keeps the session's pauses from slowing the tests.
  cash->SetWait([](std::chrono::milliseconds) {});
  // Returns nullptr on any failed init; the caller owns the returned processor.
  if (!cash->Init()) return nullptr;
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  if (!fr.Init(3)) return nullptr;  // the fiscal server's row
  fr.SetFRDisabled(false);
  return cash;
}

}  // namespace tp::test
