// The exchange under server faults: payments, status polls and catalogue
// downloads through the stand-in while it drops connections, answers 500,
// garbage and broken gzip, stalls, replies slowly, redirects and answers for
// another batch. Every payment must reach the server exactly once and end
// with the server's status; the queue recovers, the back-off holds, the
// queue database stays small and the module closes promptly.
//
// TILLPOST_SOAK_PAYMENTS (default 2000) and TILLPOST_SOAK_SEED change the
// run; scripts/soak.sh runs a longer one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "exchange/dm_sender.h"
#include "gate/gate_catalogue.h"
#include "gate/gate_faults.h"
#include "queue_fixture.h"

namespace tp {
namespace {

using namespace std::chrono_literals;
using platform::Millis;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// The main interval the back-off gives after `errors` failures in a row.
Millis ExpectedInterval(int errors) {
  if (errors >= 50) return 600000ms;
  if (errors >= 40) return 300000ms;
  if (errors >= 30) return 60000ms;
  if (errors >= 20) return 30000ms;
  if (errors >= 10) return 10000ms;
  return 1000ms;
}

// The server's final status of a payment: most succeed, some fail.
int FinalStatus(std::int64_t server_id) { return server_id % 13 == 0 ? 3 : 2; }

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSQLiteDB::SetDefaultRetryDelay(0ms);
    platform::SetMainDispatcher(&dispatcher_);
    qtest::CreateLocalDatabases();
    sim::GateServer::Options o;
    o.cert_dir = inst_.root() + "certs";
    o.stall_limit = 3000ms;
    server_ = std::make_unique<sim::GateServer>(o);
    point_.Install(*server_);
    sim::CatalogueData catalogue;
    for (int i = 0; i < 40; ++i)
      catalogue.services.push_back({{"id", 500 + i},
                                    {"hash", "h" + std::to_string(i) + "-0000000"},
                                    {"name", "Услуга " + std::to_string(i)},
                                    {"enable", true}});
    catalogue_.SetData(catalogue);
    catalogue_.Attach(*server_);
    server_->Start();
    test::UseGateServer(*server_);
    test::SetSenderIni("main", "Timeout", std::to_string(1000 * test::kTimeScale));
    const std::string app = GlobalVars().AppPath;
    InitGlobalVars(app, {}, true);
    qtest::Exec(GlobalVars().CashDB, "INSERT INTO shifts (id, guid, date_open) VALUES (1, '{G}', '2024-05-01')");
    qtest::Exec(GlobalVars().PaymentsDB,
                "INSERT INTO payments_statuses (status, description, is_error, is_final) VALUES "
                "(10, 'Принят', 0, 0), (2, 'Проведен', 0, 1), (3, 'Ошибка', 1, 1)");
  }
  void TearDown() override {
    FreeFinishedWorkers();
    sender_.reset();
    server_.reset();
    platform::SetMainDispatcher(nullptr);
    TSQLiteDB::SetDefaultRetryDelay(1000ms);
  }

  // A worker is freed in the same turn of the main loop that tells the
  // module of its end: the loop turns until no worker runs (the limit only
  // catches a hang).
  void FreeFinishedWorkers() {
    if (!sender_) return;
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (sender_->StartedThreadCount() > 0 && std::chrono::steady_clock::now() < limit) {
      dispatcher_.ProcessMessages();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(sender_->StartedThreadCount(), 0) << "a worker did not end";
  }

  // Payments [from, to) waiting for the upload; every 97th one the server refuses.
  void AddPayments(int from, int to) {
    std::string pays = "BEGIN;", params;
    for (int i = from; i < to; ++i) {
      const std::string id = "'{P" + std::to_string(100000 + i) + "}'";
      const std::string n = std::to_string(i + 1);
      pays += "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, person_id, "
              "server_status, price) VALUES (" + id + ", '" + n + "', 15, '9" + std::to_string(160000000 + i) +
              "', DateTime('now', 'localtime'), " + std::to_string(100 + i % 50) + ", " + std::to_string(100 + i % 50) +
              ", 1, 1, -10, 100);";
      params += "INSERT INTO payments_param (id, receipt) VALUES (" + id + ", '" + n + "');";
      if (i % 97 == 96) point_.SetStatusFor("{P" + std::to_string(100000 + i) + "}", 12);
    }
    qtest::Exec(GlobalVars().PaymentsDB, pays + "COMMIT;");
    qtest::Exec(GlobalVars().PaymentsParamDB, "BEGIN;" + params + "COMMIT;");
  }

  // One step of virtual time; the started worker runs to its end in real time.
  void Step(Millis d) {
    clock_.Advance(d);
    dispatcher_.ProcessMessages();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (sender_->StartedThreadCount() > 0 && std::chrono::steady_clock::now() < limit) {
      dispatcher_.ProcessMessages();
      std::this_thread::sleep_for(200us);
    }
    dispatcher_.ProcessMessages();
    // The back-off follows the failures in a row at every moment.
    const Millis want = ExpectedInterval(sender_->ErrorConnectCount());
    if (sender_->MainTimerInterval() != want) {
      ++backoff_breaches_;
      ADD_FAILURE() << sender_->ErrorConnectCount() << " failures in a row, interval "
                    << sender_->MainTimerInterval().count() << " ms";
    }
    max_errors_ = std::max(max_errors_, sender_->ErrorConnectCount());
    const int pending = std::stoi(Value(GlobalVars().SenderDB, "SELECT COUNT(*) FROM sender WHERE processed = 0"));
    max_pending_ = std::max(max_pending_, pending);
  }

  // The server settles what it accepted: each payment gets its final status.
  void SettleOnServer() {
    for (const auto& p : point_.Payments())
      if (p.status == 10) point_.SetServerStatus(p.server_id, FinalStatus(p.server_id));
  }

  static std::string Value(const std::string& db, const std::string& sql) { return qtest::Value(db, sql); }
  int Count(const std::string& where) {
    return std::stoi(Value(GlobalVars().PaymentsDB, "SELECT COUNT(*) FROM payments WHERE " + where));
  }

  test::ExchangeInstallation inst_;
  platform::ManualClock clock_{Millis(0)};
  platform::Dispatcher dispatcher_{clock_};
  std::unique_ptr<sim::GateServer> server_;
  sim::PointServer point_;
  sim::GateCatalogue catalogue_;
  TWorkerRegistry registry_;
  std::unique_ptr<TDMSender> sender_;
  int backoff_breaches_ = 0, max_errors_ = 0, max_pending_ = 0;
};

TEST_F(SoakTest, PaymentsStatusesAndCatalogueThroughServerFaults) {
  // The sanitized build runs a smaller soak in its time limit.
  const int total = EnvInt("TILLPOST_SOAK_PAYMENTS", test::kTimeScale > 1 ? 400 : 2000);
  const std::uint32_t seed = static_cast<std::uint32_t>(EnvInt("TILLPOST_SOAK_SEED", 34));
  const auto started = std::chrono::steady_clock::now();
  sim::GateFaultPlan::Options fo;
  fo.seed = seed;
  fo.percent = 20;
  fo.limits = {{sim::GateFault::Stall, 3}};
  sim::GateFaultPlan faults(fo);
  for (const char* type : {"pays", "check_pays", "services"}) faults.Wrap(*server_, type);
  // Faults of every kind on the path of each type.
  for (const char* type : {"pays", "check_pays", "services"})
    for (sim::GateReply::Fault f : {sim::GateReply::Fault::Drop, sim::GateReply::Fault::TruncatedGzip})
      server_->Queue(type, sim::GateReply::WithFault(f));

  RegisterQueueWorkers(registry_);
  RegisterCatalogueWorkers(registry_);
  TDMSender::Options options;
  options.Dispatcher = &dispatcher_;
  options.Workers = &registry_;
  options.Pump = [this](Millis d) {
    clock_.Advance(d);
    dispatcher_.ProcessMessages();
    std::this_thread::sleep_for(1ms);
  };
  sender_ = std::make_unique<TDMSender>(options);
  sender_->StartSender();

  // Payments arrive in waves while the exchange runs; the catalogue is
  // asked for now and then.
  const int wave = 250;
  int added = 0, steps = 0;
  while (added < total || Count("server_status = -10") > 0) {
    if (added < total && steps % 60 == 0) {
      const int to = std::min(total, added + wave);
      AddPayments(added, to);
      added = to;
    }
    if (steps % 400 == 0) sender_->AddCommand(stGetServices, "");
    Step(1s);
    if (steps % 30 == 0) SettleOnServer();
    ++steps;
    ASSERT_LT(steps, 200000) << "the upload did not end";
  }

  // The faults end: the queue recovers and every status is fetched.
  faults.SetEnabled(false);
  SettleOnServer();
  sender_->AddCommand(stGetServices, "");
  for (int i = 0; i < 4000 && (Count("server_status = 10") > 0 ||
                               Value(GlobalVars().SenderDB, "SELECT COUNT(*) FROM sender WHERE processed = 0") != "0");
       ++i) {
    if (i % 60 == 0) sender_->AddCommand(stPaysStatus, "");
    Step(1s);
  }
  EXPECT_EQ(sender_->ErrorConnectCount(), 0);
  EXPECT_EQ(sender_->MainTimerInterval(), 1000ms);
  EXPECT_EQ(Value(GlobalVars().SenderDB, "SELECT COUNT(*) FROM sender WHERE processed = 0"), "0");

  // Exactly once, with the server's status.
  const auto held = point_.Payments();
  std::map<std::string, const sim::PointServer::Payment*> by_id;
  int duplicates = 0;
  for (const auto& p : held)
    if (!by_id.emplace(p.id, &p).second) ++duplicates;
  EXPECT_EQ(duplicates, 0);
  int lost = 0, wrong = 0;
  const auto rows = qtest::Rows(GlobalVars().PaymentsDB, "SELECT id, server_id, server_status FROM payments");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(total));
  for (const auto& row : rows) {
    auto it = by_id.find(row[0]);
    if (it == by_id.end()) {
      ++lost;
      continue;
    }
    const sim::PointServer::Payment& p = *it->second;
    const std::string want = p.status == 12 ? "-11" : std::to_string(p.status);
    if ((p.status != 12 && row[1] != std::to_string(p.server_id)) || row[2] != want) {
      if (++wrong <= 5) ADD_FAILURE() << row[0] << ": " << row[1] << " " << row[2] << " on the server " << p.server_id
                                      << " " << p.status;
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(by_id.size(), static_cast<std::size_t>(total));
  // The catalogue arrived despite its faults.
  EXPECT_EQ(qtest::Value(GlobalVars().ServicesDB, "SELECT COUNT(*) FROM services WHERE id BETWEEN 500 AND 539"), "40");

  // The queue database stays small.
  EXPECT_LE(max_pending_, 12);
  EXPECT_EQ(backoff_breaches_, 0);
  EXPECT_TRUE(server_->Violations().empty());

  // The module closes promptly.
  const auto close_start = std::chrono::steady_clock::now();
  sender_->StopSender();
  FreeFinishedWorkers();
  sender_.reset();
  const auto close_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - close_start).count();
  // A stalled request ends with the stand-in's 3 s at the latest, on any
  // machine; the stop returns with every worker freed.
  EXPECT_LT(close_ms, 8000);
  const auto sender_db_size = std::filesystem::file_size(GlobalVars().SenderDB);

  std::string kinds;
  for (const auto& [kind, n] : faults.Injected()) kinds += std::string(" ") + sim::GateFaultName(kind) + "=" + std::to_string(n);
  std::printf(
      "soak: payments %d, sent to the server %zu, refused %d, faults injected %d (queued 6,%s), repeats answered by "
      "the server %d, duplicates %d, lost %d, wrong status %d, most failures in a row %d, most pending commands %d, "
      "sender.db %ju bytes, closed in %lld ms, %lld s in all\n",
      total, held.size(), Count("server_status = -11"), faults.InjectedTotal() + 6, kinds.c_str(), point_.Repeats(),
      duplicates, lost, wrong, max_errors_, max_pending_, static_cast<std::uintmax_t>(sender_db_size),
      static_cast<long long>(close_ms),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
}

// A long outage: the timers keep adding their commands while nothing gets
// through, yet the queue and its database stay small, and everything goes
// once the server is back.
TEST_F(SoakTest, LongOutageKeepsTheQueueSmall) {
  AddPayments(0, 30);
  RegisterQueueWorkers(registry_);
  RegisterCatalogueWorkers(registry_);
  TDMSender::Options options;
  options.Dispatcher = &dispatcher_;
  options.Workers = &registry_;
  sender_ = std::make_unique<TDMSender>(options);
  std::atomic<bool> down{true};
  for (const char* type : {"pays", "check_pays", "cash_info", "cashier-point-param", "users", "services", "fee"}) {
    const sim::GateHandler inner = server_->Handler(type);
    server_->On(type, [&down, inner](const sim::GateRequest& r) {
      return down ? sim::GateReply::Text(500, "down") : inner(r);
    });
  }
  sender_->StartSender();
  // Six hours (two in the sanitized build: the back-off is at its longest after 67 minutes).
  const int hours = test::kTimeScale > 1 ? 2 : 6;
  for (int i = 0; i < hours * 3600; ++i) Step(1s);
  EXPECT_EQ(sender_->MainTimerInterval(), 600000ms);
  EXPECT_LE(max_pending_, 12);
  down = false;
  // At the longest back-off each tick runs one command, and commands that ask
  // the server nothing (no payment to poll, no shift to send) reset nothing:
  // the payments' command may wait behind every other waiting command.
  const int ticks = max_pending_ + 2;
  for (int i = 0; i < ticks * 600 && Count("server_status = -10") > 0; ++i) Step(1s);
  EXPECT_EQ(Count("server_status = -10"), 0);
  EXPECT_EQ(sender_->MainTimerInterval(), 1000ms);
}

}  // namespace
}  // namespace tp
