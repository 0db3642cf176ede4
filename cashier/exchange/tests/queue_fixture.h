#pragma once
// Shared set-up of the queue and worker tests: the local databases with the
// columns the workers use, the stand-in with the point's server state, and
// helpers to run workers while the main loop turns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchange/custom_processor.h"
#include "exchange_fixture.h"
#include "foundation/global_vars.h"
#include "foundation/sqlite_db.h"
#include "gate/gate_point.h"
#include "gate/gate_server.h"
#include "platform/dispatcher.h"

namespace tp::test {

inline void Exec(const std::string& db_file, const std::string& sql, const TSQLParams& params = {}) {
  std::filesystem::create_directories(std::filesystem::path(db_file).parent_path());
  TSQLiteDB db(db_file, "", true);
  ASSERT_TRUE(db.ExecSQL(sql, params)) << db.LastError() << "\n" << sql;
}

// Rows of a select as texts, one vector per row.
inline std::vector<std::vector<std::string>> Rows(const std::string& db_file, const std::string& sql,
                                                  const TSQLParams& params = {}) {
  TSQLiteDB db(db_file);
  std::vector<std::vector<std::string>> out;
  if (!db.Select(sql, params)) {
    ADD_FAILURE() << db.LastError() << "\n" << sql;
    return out;
  }
  for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
    std::vector<std::string> row;
    for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).AsString());
    out.push_back(std::move(row));
  }
  return out;
}

inline std::string Value(const std::string& db_file, const std::string& sql, const TSQLParams& params = {}) {
  auto rows = Rows(db_file, sql, params);
  return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
}

// The queue's tables and the twelve command types.
inline void CreateSenderDB() {
  const std::string f = GlobalVars().SenderDB;
  Exec(f,
       "CREATE TABLE IF NOT EXISTS [sender] (type INTEGER NOT NULL, date_add TIMESTAMP NOT NULL, date_send TIMESTAMP, "
       "date_sended TIMESTAMP, date_process TIMESTAMP, processed BOOLEAN NOT NULL DEFAULT 0, auto_close BOOLEAN NOT "
       "NULL DEFAULT 0, description TEXT, parametrs TEXT);"
       "CREATE TABLE IF NOT EXISTS [send_types] (id INTEGER NOT NULL PRIMARY KEY, description VARCHAR(255) NOT NULL, "
       "criticality INTEGER NOT NULL);"
       "REPLACE INTO [send_types] VALUES (0, 'Отправка платежей', 10), (1, 'Обновление статуса платежей', 0), "
       "(2, 'Отправка информации о смене', 10), (3, 'Обновление сервисов', 0), (4, 'Обновление комиссиий', 0), "
       "(5, 'Обновление пользователей', 0), (6, 'Обновление параметров точки', 0), (7, 'Запрос рабочих серверов', 0), "
       "(8, 'Синхронизация времени', 0), (9, 'Запуск обновления', 0), (10, 'Обновление VIP номеров', 0), "
       "(11, 'Обновление DEF кодов', 0);");
}

inline void CreatePaymentsDBs() {
  Exec(GlobalVars().PaymentsDB,
       "CREATE TABLE IF NOT EXISTS payments (id VARCHAR(50), receipt VARCHAR(50), service INTEGER, acc VARCHAR(250), "
       "date_pay TIMESTAMP, amount_pl DECIMAL(18, 2), amount_kl DECIMAL(18, 2), shift_id INTEGER, server_id BIGINT, "
       "person_id INTEGER, server_status INTEGER, account VARCHAR(20) DEFAULT 408, quantity DECIMAL(18, 3) DEFAULT 1, "
       "price DECIMAL(18, 2), unit VARCHAR(10), operation_type INTEGER DEFAULT 1, payment_mean INTEGER DEFAULT 1, "
       "kkm_receipt INTEGER, cancel_id INTEGER, initial_id INTEGER, PRIMARY KEY (id, receipt));"
       "CREATE TABLE IF NOT EXISTS payments_statuses (status INTEGER PRIMARY KEY, description TEXT, is_error BOOLEAN, "
       "is_final BOOLEAN, may_be_reversed BOOLEAN, may_be_suspended BOOLEAN, may_be_resumed BOOLEAN, may_be_repaid "
       "BOOLEAN, may_be_canceled BOOLEAN);");
  Exec(GlobalVars().PaymentsParamDB,
       "CREATE TABLE IF NOT EXISTS payments_param (id VARCHAR(50), receipt VARCHAR(50), acc_param TEXT, receipt_param "
       "TEXT, PRIMARY KEY (id, receipt));"
       "CREATE TABLE IF NOT EXISTS ofd_param (id VARCHAR(50), receipt VARCHAR(50), ofd_param TEXT, PRIMARY KEY (id, "
       "receipt));");
}

inline void CreateCashDB() {
  Exec(GlobalVars().CashDB,
       "CREATE TABLE IF NOT EXISTS shifts (id INTEGER PRIMARY KEY AUTOINCREMENT, guid VARCHAR(38), date_open "
       "TIMESTAMP, date_close TIMESTAMP, closed BOOLEAN DEFAULT 0, amount_kkm DECIMAL(18, 2), fr_id VARCHAR(10), "
       "cash_summ_start_kkm DECIMAL(18, 2), cash_summ_end_kkm DECIMAL(18, 2), open_user_id INTEGER, close_user_id "
       "INTEGER, kkm_info TEXT, sended BOOLEAN DEFAULT 0, server_id INTEGER);"
       "CREATE TABLE IF NOT EXISTS shifts_amount (shift_id INTEGER, account VARCHAR(20), cash_summ_start DECIMAL(18, "
       "2), cash_summ_end DECIMAL(18, 2), amount DECIMAL(18, 2), PRIMARY KEY (shift_id, account));"
       "CREATE TABLE IF NOT EXISTS cash (shift_id INTEGER, date_cash TIMESTAMP, amount DECIMAL(18, 2), account "
       "VARCHAR(20), mean INTEGER, operation_type INTEGER, user_id INTEGER, sended BOOLEAN DEFAULT 0, server_id "
       "INTEGER);"
       "CREATE TABLE IF NOT EXISTS encash (shift_id INTEGER, amount DECIMAL(18, 2), date_encash TIMESTAMP, account "
       "VARCHAR(20), encash_type INTEGER, user_id INTEGER, encash_send_to INTEGER, sended BOOLEAN DEFAULT 0, "
       "server_id INTEGER, cash_summ_end DECIMAL(18, 2), cash_summ_end_kkm DECIMAL(18, 2));"
       "CREATE TABLE IF NOT EXISTS cash_means (id INTEGER PRIMARY KEY, name TEXT, is_cash BOOLEAN);"
       "CREATE TABLE IF NOT EXISTS cash_operation_type (id INTEGER PRIMARY KEY, name TEXT, is_dec BOOLEAN);"
       "CREATE TABLE IF NOT EXISTS encash_type (id INTEGER PRIMARY KEY, name TEXT, is_dec BOOLEAN);"
       "CREATE TABLE IF NOT EXISTS encash_send_to (id INTEGER PRIMARY KEY, name TEXT, descr_outcom TEXT, descr_incom "
       "TEXT);");
}

inline void CreateSettingsDB() {
  Exec(GlobalVars().SettingsDB,
       "CREATE TABLE IF NOT EXISTS information_terminal (key TEXT PRIMARY KEY, value TEXT);"
       "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);");
}

inline void CreateUsersDB() {
  Exec(GlobalVars().UsersDB,
       "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, login VARCHAR(50) UNIQUE, password VARCHAR(255), "
       "family TEXT, name TEXT, patronymic TEXT, permissions TEXT DEFAULT '{}', sended BOOLEAN DEFAULT 0);"
       "CREATE TABLE IF NOT EXISTS permission_descr (name TEXT PRIMARY KEY, description TEXT);");
}

inline void CreateLocalDatabases() {
  CreateSenderDB();
  CreatePaymentsDBs();
  CreateCashDB();
  CreateSettingsDB();
  CreateUsersDB();
}

// An installation with the local databases, a main dispatcher and the
// stand-in of the server answering as the point's server.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    platform::SetMainDispatcher(&dispatcher_);
    CreateLocalDatabases();
    sim::GateServer::Options o;
    o.cert_dir = inst_.root() + "certs";
    server_ = std::make_unique<sim::GateServer>(o);
    server_->Start();
    UseGateServer(*server_);
    // The certificate body is read with the installation's values.
    const std::string app = GlobalVars().AppPath;
    InitGlobalVars(app, {}, true);
    point_.Install(*server_);
  }
  void TearDown() override {
    server_.reset();
    platform::SetMainDispatcher(nullptr);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
  }

  // Starts a worker and turns the main loop until it is freed; the worker's
  // result. Commands it queues are collected in queued_.
  bool Run(TCustomProcessor* worker) {
    bool result = false;
    std::atomic<bool> done{false};
    worker->OnAddCommand = [this](TSendType t, const std::string& p) {
      queued_.emplace_back(t, p);
      return true;
    };
    worker->OnSendStart = [this](TCustomProcessor*) { events_.push_back("start"); };
    worker->OnSendEnd = [this](TCustomProcessor*) { events_.push_back("end"); };
    worker->OnTerminate = [&](TCustomProcessor* w) {
      result = w->Result();
      done = true;
    };
    worker->Start();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < limit) {
      dispatcher_.ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done.load()) << "the worker did not end";
    dispatcher_.ProcessMessages();  // frees it
    return result;
  }

  // The requests of one type the stand-in received.
  std::vector<nlohmann::json> Requests(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_->Requests())
      if (r.type == type) out.push_back(r.json);
    return out;
  }

  std::string SenderLog() const { return inst_.LogText("Sender.log"); }

  ExchangeInstallation inst_;
  platform::Dispatcher dispatcher_;
  std::unique_ptr<sim::GateServer> server_;
  sim::PointServer point_;
  std::vector<std::pair<TSendType, std::string>> queued_;
  std::vector<std::string> events_;
};

}  // namespace tp::test
