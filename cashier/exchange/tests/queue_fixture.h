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
#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/sqlite_db.h"
#include "gate/gate_point.h"
#include "gate/gate_server.h"
#include "platform/dispatcher.h"

// Names of their own, beside the catalogue workers' fixture in the same binary.
namespace tp::qtest {

using test::ExchangeInstallation;
using test::ReadFileText;
using test::SetSenderIni;
using test::UseGateServer;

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

// The local databases of an installation with the real schema.
inline void CreateLocalDatabases() {
  ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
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

  // Starts a worker, turns the main loop until it ended and frees it; the
  // worker's result. Commands it queues are collected in queued_. The worker
  // is joined and freed here: a freeing task the worker posts itself could
  // come after the last turn of the loop.
  bool Run(TCustomProcessor* worker) {
    std::unique_ptr<TCustomProcessor> owned(worker);
    worker->FreeOnTerminate = false;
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
    worker->WaitFor();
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

}  // namespace tp::qtest
