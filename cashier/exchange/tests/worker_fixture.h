#pragma once
// Running exchange workers in tests: an installation with the catalogue
// databases, the stand-in of the server, a main loop, and SQL helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exchange/custom_processor.h"
#include "exchange_fixture.h"
#include "foundation/db_schema.h"
#include "foundation/sqlite_db.h"
#include "gate/gate_catalogue.h"
#include "gate/gate_server.h"
#include "platform/dispatcher.h"
#include "platform/paths.h"

namespace tp::test {

// The databases of an installation, as it brings them and the start-up check completes them.
inline void CreateCatalogueDatabases() {
  ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
}

// Runs SQL on a database of the installation.
inline void Exec(const std::string& file, const std::string& sql) {
  TSQLiteDB db(GlobalVars().DatabasePath + file, "", false);
  ASSERT_TRUE(db.ExecSQL(sql)) << sql;
}

// Rows of a query, each as its fields' texts joined by "|".
inline std::vector<std::string> Rows(const std::string& file, const std::string& sql) {
  std::vector<std::string> rows;
  TSQLiteDB db(GlobalVars().DatabasePath + file, "", false);
  if (!db.Select(sql)) return {"<select failed: " + db.LastError() + ">"};
  for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
    std::string row;
    for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + (q.Fields(i).IsNull() ? "NULL" : q.Fields(i).AsString());
    rows.push_back(row);
  }
  return rows;
}

inline std::string One(const std::string& file, const std::string& sql) {
  auto rows = Rows(file, sql);
  return rows.empty() ? "<no row>" : rows.front();
}

inline std::string SenderIniValue(const std::string& section, const std::string& key,
                                  const std::string& def = "<none>") {
  return platform::IniFile(GlobalVars().SenderIni).ReadString(section, key, def);
}

// An installation, the stand-in with the catalogue replies, and a main loop.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMainDispatcher(&dispatcher_);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    CreateCatalogueDatabases();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    platform::SetMainDispatcher(nullptr);
  }

  sim::GateServer& Server() {
    if (!server_) {
      sim::GateServer::Options o;
      o.cert_dir = inst_.root() + "certs";
      server_ = std::make_unique<sim::GateServer>(o);
      server_->Start();
      UseGateServer(*server_);
      catalogue_.Attach(*server_);
    }
    return *server_;
  }

  // Runs a worker to its end on this main loop; its result.
  bool Run(TCustomProcessor& worker) {
    worker.FreeOnTerminate = false;
    worker.Start();
    EXPECT_TRUE(dispatcher_.PumpUntil([&] { return worker.Finished(); }, std::chrono::seconds(60)));
    worker.WaitFor();
    return worker.Result();
  }

  // The requests of one type the stand-in received.
  std::vector<sim::GateRequest> RequestsOf(const std::string& type) {
    std::vector<sim::GateRequest> out;
    for (auto& r : Server().Requests())
      if (r.type == type) out.push_back(r);
    return out;
  }

  std::string SenderLog() const { return inst_.LogText("Sender.log"); }

  platform::Dispatcher dispatcher_;
  ExchangeInstallation inst_;
  sim::GateCatalogue catalogue_;
  std::unique_ptr<sim::GateServer> server_;
};

}  // namespace tp::test
