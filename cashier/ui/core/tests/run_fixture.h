#pragma once
// An installation the queue run works in: the local databases, the services
// of the tests, receipt templates of one item line, the register emulator
// plug-in at row 0 of the register table and an open cash shift.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_db.h"
#include "platform/paths.h"
#include "ui_core/payment_queue.h"
#include "ui_core/payment_records.h"

namespace tp::test {

// Lays out the installation of GlobalVars(); `mockreg` is the built plug-in.
inline bool LayOutRunInstallation(const std::string& mockreg) {
  const TGlobalVars& g = GlobalVars();
  for (const std::string& d : {g.DatabasePath, g.AppPath + "Fiscal/", g.ConfigPath, g.ReceiptTemplatesPath})
    if (!platform::ForceDirectories(d)) return false;
  if (!db_schema::CreateInstallDatabases(g.DatabasePath)) return false;
  if (!TSQLiteDB(g.CashDB).ExecSQL("INSERT INTO cash_means VALUES (1, 'Наличные', 1), (2, 'Карта', 0);")) return false;
  if (!TSQLiteDB(g.ServicesDB)
           .ExecSQL("INSERT INTO services (id, name, full_name, account, inn) VALUES "
                    "(101, 'Связь', 'ООО Связь', '408', '7701000001'), "
                    "(533, 'Комиссия', 'Комиссия за оплату картой', '407', NULL);"))
    return false;
  for (const char* name : {"default", "accuring_fee"}) {
    std::ofstream out(g.ReceiptTemplatesPath + name + ".chk", std::ios::binary);
    out << R"({"Fiscal": true, "lines": [
      {"line": "КАССОВЫЙ ЧЕК", "align": "center", "const": true},
      {"line": "Принято:", "add_pay": true}]})";
  }
  ::setenv("TILLPOST_HOST_PROGRAM", (g.AppPath + "Tillpost").c_str(), 1);
  std::error_code ec;
  std::filesystem::create_symlink(mockreg, g.AppPath + "Fiscal/Mockreg.so", ec);
  if (ec) return false;
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0);
  WriteIniInteger(g.FiscalIni, "Mockreg", "PaperWidth", 42);
  return true;
}

// A queued payment of service 101 with one receipt line of its amount.
inline TQueuePay RunQueuePay(const std::string& id, const std::string& amount) {
  TQueuePay p;
  p.id = id;
  p.receipt = "R" + id;
  p.service_id = 101;
  p.service_name = "Связь";
  p.account = "9001";
  p.amount_pl = Money::Parse(amount);
  p.amount_kl = p.amount_pl;
  p.params_json = nlohmann::json{{"id", id},           {"receipt", "R" + id}, {"service", "101"},
                                 {"acc", "9001"},      {"amount_pl", amount}, {"amount_kl", amount},
                                 {"amount_fee", "0"}, {"service_name", "Связь"}}
                      .dump();
  p.receipt_json = nlohmann::json{{"check_param", {{"type", 1}}},
                                  {"service_full_name", "ООО Связь"},
                                  {"add_pay", nlohmann::json::array({{{"name", "Оплата услуг"},
                                                                      {"price", std::stod(amount)}}})}}
                       .dump();
  return p;
}

// RunQueuePay(id, amount) stored at -100 in the shift with the receipt it
// expects (register document `doc`), as the run stores it before printing.
// Pay and Receipt receive what was stored; false (Error set) on failure.
inline bool StoreWaitingPay(const std::string& id, const std::string& amount, int doc, int shift_id,
                            nlohmann::json* Pay, nlohmann::json* Receipt, std::string* Error) {
  const TQueuePay q = RunQueuePay(id, amount);
  *Pay = nlohmann::json::parse(q.params_json);
  Pay->merge_patch({{"server_status", -100}, {"person_id", 3}, {"settlement_account", "408"}, {"operation_type", 1},
                    {"payment_mean", 1}, {"date_pay", "2026-12-12 10:00:00"}, {"shift_id", shift_id},
                    {"quantity", 1}, {"unit", "NULL"}, {"price", amount}});
  *Receipt = nlohmann::json::parse(q.receipt_json);
  TPaymentRecords records(GlobalVars().DatabasePath);
  TPayIntent intent;
  intent.DocNumber = doc;
  intent.Amount = Money::Parse(amount);
  intent.DocType = "sale";
  if (records.InsertPay(*Pay, *Receipt, 1, &intent)) return true;
  *Error = records.LastError();
  return false;
}

}  // namespace tp::test
