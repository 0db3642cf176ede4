/*
 * Tests the payment status poll processor on a queue worker fixture. Each test inserts payment
 * rows, runs a processor, and then inspects two things: the server ids in the check_pays requests
 * the gate simulator captured, and the rows left in the payments database. The fixture seeds the
 * status table before each test. Its helpers insert payments, read the asked ids of the n-th
 * captured request, and read or write the last full poll time in the sender ini. The tests cover
 * the choice between a full poll and a recent-only poll, the cap on asked ids, which replied
 * statuses are stored, and what happens when a request fails.
 */
#include "exchange/check_pays_processor.h"
#include "exchange/send_pays_processor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/ini_helpers.h"
#include "queue_fixture.h"

namespace tp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Formats a time point as local "YYYY-MM-DD HH:MM:SS", the form the tests write into date_pay.
// Sub-second parts are dropped, which is why the time checks below allow a second or two of slack.
std::string LocalSQL(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm lt{};
  localtime_r(&tt, &lt);
  // The 19 formatted characters and the terminator fit easily in 32 bytes.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
  return buf;
}

class CheckPaysTest : public qtest::WorkerTest {
 protected:
  // Status 7 is left out of the table on purpose, so the tests can show how a status the table
  // does not know is handled.
  void SetUp() override {
    WorkerTest::SetUp();
    // 3 is final, 5 is not; 7 is missing from the table.
    qtest::Exec(GlobalVars().PaymentsDB,
               "INSERT INTO payments_statuses (status, description, is_final) VALUES (3, 'done', 1), (5, 'wait', 0)");
  }
  // All other columns are fixed. A server_id of 0 stands for a payment that has no server id yet,
  // and the tests expect such a payment never to be asked.
  void AddPay(const std::string& id, std::int64_t server_id, std::int64_t status, Clock::time_point when) {
    qtest::Exec(GlobalVars().PaymentsDB,
               "INSERT INTO payments (id, receipt, service, person_id, price, server_id, server_status, date_pay) "
               "VALUES (?, 'r', 1, 1, 0, ?, ?, ?)",
               {id, server_id, status, LocalSQL(when)});
  }
  // Reads the n-th captured check_pays request and returns its server_id values in their order.
  // at() throws if fewer than n+1 requests were captured.
  std::vector<std::int64_t> Asked(std::size_t n) {
    std::vector<std::int64_t> ids;
    const json request = Requests("check_pays").at(n);
    for (const auto& p : request["pays"]) ids.push_back(p["server_id"]);
    return ids;
  }
  void SetLastFull(Clock::time_point t) {
    WriteIniDateTime(GlobalVars().SenderIni, "payments", "last_full_status", t);
  }
  // With the key absent, the epoch is returned, so a fresh installation reads as "no full poll
  // yet".
  Clock::time_point LastFull() {
    return ReadIniDateTime(GlobalVars().SenderIni, "payments", "last_full_status", Clock::time_point{});
  }
};

// Trace of the rows: 11 is interim and 2h old, 12 has the unlisted status 7 and is 10 min old, 13
// is final, "unsent" has server id 0, and 14 has status -10. A full poll asks 11 and 12, while a
// recent-only poll asks just 12.
TEST_F(CheckPaysTest, FullOrRecentPoll) {
  const auto now = Clock::now();
  AddPay("old", 11, 5, now - 2h);
  AddPay("new", 12, 7, now - 10min);
  AddPay("final", 13, 3, now - 5min);
  AddPay("unsent", 0, 5, now - 5min);
  AddPay("negative", 14, -10, now - 5min);

  // The stored time lies within the run (whole seconds), however slow it is.
  auto stored_within = [&](auto run) {
    // The run is bracketed by two clock reads. The one-second slack covers the ini storing whole
    // seconds.
    const auto before = Clock::now();
    run();
    const auto after = Clock::now();
    const auto last = LastFull();
    EXPECT_GE(last, before - 1s);
    EXPECT_LE(last, after + 1s);
  };

  // No full poll yet: a full one, and its time is stored.
  stored_within([&] { ASSERT_TRUE(Run(new TCheckPaysProcessor(1))); });
  // 13 is left out as final, "unsent" for lacking a server id, and 14 for its negative status.
  EXPECT_EQ(Asked(0), (std::vector<std::int64_t>{11, 12}));

  // Under a minute later: full again.
  ASSERT_TRUE(Run(new TCheckPaysProcessor(2)));
  EXPECT_EQ(Asked(1), (std::vector<std::int64_t>{11, 12}));

  // 1 to 60 minutes after the last full poll: the last 30 minutes only.
  SetLastFull(now - 10min);
  ASSERT_TRUE(Run(new TCheckPaysProcessor(3)));
  // Only 12 falls within the last 30 minutes, since 11 is two hours old.
  EXPECT_EQ(Asked(2), (std::vector<std::int64_t>{12}));
  // A recent-only poll leaves the stored full poll time alone. The 2 s bound absorbs whole-second
  // rounding.
  EXPECT_LE(std::chrono::abs(LastFull() - (now - 10min)), 2s);

  // Thirty seconds short of an hour, still inside the recent-only window.
  SetLastFull(Clock::now() - 60min + 30s);
  ASSERT_TRUE(Run(new TCheckPaysProcessor(4)));
  EXPECT_EQ(Asked(3), (std::vector<std::int64_t>{12}));

  // More than an hour: full, and the time stored again.
  SetLastFull(now - 62min);
  stored_within([&] { ASSERT_TRUE(Run(new TCheckPaysProcessor(5))); });
  EXPECT_EQ(Asked(4), (std::vector<std::int64_t>{11, 12}));
}

// Rows go in from server id 1500 down to 1, yet the request carries 1 to 1000. The asked set is
// therefore ordered by server_id and limited to 1000, not taken in insertion order.
TEST_F(CheckPaysTest, AtMostTheThousandLowestServerIds) {
  const auto now = Clock::now();
  {
    TSQLiteDB db(GlobalVars().PaymentsDB);
    // One transaction keeps the 1500 inserts from committing one by one.
    db.Connect().StartTransaction();
    for (int i = 1500; i >= 1; --i)
      ASSERT_TRUE(db.ExecSQL("INSERT INTO payments (id, receipt, service, person_id, price, server_id, "
                             "server_status, date_pay) VALUES (?, 'r', 1, 1, 0, ?, 5, ?)",
                             {"p" + std::to_string(i), static_cast<std::int64_t>(i), LocalSQL(now - 3h)}));
    db.Connect().Commit();
  }
  ASSERT_TRUE(Run(new TCheckPaysProcessor(1)));
  const auto ids = Asked(0);
  ASSERT_EQ(ids.size(), 1000u);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 1000);
  EXPECT_NE(SenderLog().find("Обнаружено [1000] платежей для запроса статуса, начинаем отправку"),
            std::string::npos);
}

// The reply mixes four entries: a valid status for 21, a string id with a non-numeric status for
// 22, a status for the final payment 23 that was never asked, and an unknown id 999. Only payment
// a changes.
TEST_F(CheckPaysTest, RepliedStatusesAreStoredForTheAskedPaymentsOnly) {
  const auto now = Clock::now();
  AddPay("a", 21, 5, now - 3h);
  AddPay("b", 22, 5, now - 3h);
  AddPay("c", 23, 3, now - 3h);  // final: not asked
  server_->Queue("check_pays", sim::GateReply::Json(json::parse(R"({"rc": 0, "pays": [
      {"server_id": 21, "server_status": 3},
      {"server_id": "22", "server_status": "x'; DROP TABLE payments; --"},
      {"server_id": 23, "server_status": 99},
      {"server_id": 999, "server_status": 3}
  ]})")));
  ASSERT_TRUE(Run(new TCheckPaysProcessor(1)));
  EXPECT_EQ(qtest::Rows(GlobalVars().PaymentsDB, "SELECT id, server_status FROM payments ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"a", "3"}, {"b", "5"}, {"c", "3"}}));
  EXPECT_NE(SenderLog().find("Статус платежей успешно обновлен"), std::string::npos);
}

TEST_F(CheckPaysTest, EveryStatusOfTheServerIsStoredAndLocalOnesKept) {
  const auto now = Clock::now();
  // Each payment is stored at `stored`; the reply gives `reply`; what stays.
  // A payment the desk moves to `moved` while the request is under way (a
  // local status) keeps it.
  const struct {
    // stored is the status written before the poll, reply is the status the server returns, and
    // kept is the expected column text afterwards. A nonzero moved is written while the request is
    // in flight.
    std::int64_t stored, reply;
    const char* kept;
    std::int64_t moved = 0;
  } cases[] = {
      {5, 3, "3"},        // final
      {5, 5, "5"},        // the same interim status
      {5, 7, "7"},        // interim, missing from the status table
      {7, 5, "5"},        // interim over one missing from the table
      {5, 10, "10"},      // another interim status
      {5, 0, "5"},        // the desk's statuses are never taken from a reply
      {5, -10, "5"},
      {5, -100, "5"},
      {5, -109, "5"},
      {5, 3, "-10", -10},   // turned local meanwhile
      {5, 3, "-100", -100},
  };
  json pays = json::array();
  // Server ids start at 100 and follow the case order, so case k has server id 100+k. Both the
  // check loop and the log text below rely on this.
  std::int64_t server_id = 100;
  for (const auto& c : cases) {
    AddPay("p" + std::to_string(server_id), server_id, c.stored, now - 3h);
    pays.push_back({{"server_id", server_id}, {"server_status", c.reply}});
    ++server_id;
  }
  // The handler applies the "moved" updates before it returns the reply. The processor therefore
  // meets a local status that changed after it read the rows, and must keep it rather than the
  // reply's 3.
  server_->On("check_pays", [&](const sim::GateRequest&) {
    std::int64_t id = 100;
    for (const auto& c : cases) {
      if (c.moved)
        qtest::Exec(GlobalVars().PaymentsDB, "UPDATE payments SET server_status = ? WHERE server_id = ?", {c.moved, id});
      ++id;
    }
    return sim::GateReply::Json({{"rc", 0}, {"pays", pays}});
  });
  ASSERT_TRUE(Run(new TCheckPaysProcessor(1)));
  // Every stored status here is 5 or 7, both non-final, so all eleven payments are asked.
  EXPECT_EQ(Asked(0).size(), std::size(cases));
  server_id = 100;
  for (const auto& c : cases) {
    EXPECT_EQ(qtest::Value(GlobalVars().PaymentsDB, "SELECT server_status FROM payments WHERE server_id = ?",
                           {server_id++}),
              c.kept)
        << "stored " << c.stored << ", reply " << c.reply << ", moved " << c.moved;
  }
  // Server id 106 is the case whose reply is -10.
  EXPECT_NE(SenderLog().find("Статус [-10] платежа [106] не статус сервера, не сохранен"), std::string::npos);

  // An interim status is asked again at the next poll; a final one is not.
  server_->On("check_pays", [](const sim::GateRequest&) { return sim::GateReply::Json({{"rc", 0}, {"pays", json::array()}}); });
  ASSERT_TRUE(Run(new TCheckPaysProcessor(2)));
  // 100 is now final, and 109 and 110 hold local statuses, so they are dropped. 101 to 108 still
  // hold interim values, including 10, which this test's status table does not list.
  EXPECT_EQ(Asked(1), (std::vector<std::int64_t>{101, 102, 103, 104, 105, 106, 107, 108}));
}

// The send processor takes the two payments stored with status -10 and gets server ids from the
// simulated point. The check poll then reads back one status set by hand and one left at 10.
TEST_F(CheckPaysTest, RoundTripWithTheStandIn) {
  const auto now = Clock::now();
  // The payments below point at shift 1, so the shift row is inserted first.
  qtest::Exec(GlobalVars().CashDB, "INSERT INTO shifts (id, guid, date_open) VALUES (1, '{G}', '2024-05-01')");
  qtest::Exec(GlobalVars().PaymentsDB, "INSERT INTO payments_statuses (status, description, is_final) VALUES "
                                      "(10, 'taken', 0)");
  for (const char* id : {"x", "y"}) {
    qtest::Exec(GlobalVars().PaymentsDB,
               "INSERT INTO payments (id, receipt, service, amount_pl, amount_kl, shift_id, server_status, date_pay, "
               "person_id, price) VALUES (?, 'r', 1, 10, 10, 1, -10, ?, 1, 10)",
               {id, LocalSQL(now)});
    // Each payment is also given a payments_param row with the same id and receipt.
    qtest::Exec(GlobalVars().PaymentsParamDB, "INSERT INTO payments_param (id, receipt) VALUES (?, 'r')", {id});
  }
  ASSERT_TRUE(Run(new TSendPaysProcessor(1)));
  const auto taken = point_.Payments();
  ASSERT_EQ(taken.size(), 2u);
  point_.SetServerStatus(taken[0].server_id, 3);  // the provider finished the first
  ASSERT_TRUE(Run(new TCheckPaysProcessor(2)));
  // Both payments are asked, in the order the point took them.
  EXPECT_EQ(Asked(0), (std::vector<std::int64_t>{taken[0].server_id, taken[1].server_id}));
  EXPECT_EQ(qtest::Rows(GlobalVars().PaymentsDB, "SELECT id, server_status FROM payments WHERE id IN ('x', 'y') "
                                                "ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"x", "3"}, {"y", "10"}}));
  // A final status is not asked again.
  ASSERT_TRUE(Run(new TCheckPaysProcessor(3)));
  // x now holds final status 3, so only y remains interim and is asked.
  EXPECT_EQ(Asked(1), (std::vector<std::int64_t>{taken[1].server_id}));
}

TEST_F(CheckPaysTest, NothingToAskSendsNothing) {
  ASSERT_TRUE(Run(new TCheckPaysProcessor(1)));
  EXPECT_TRUE(Requests("check_pays").empty());
  // With no payments to ask, the worker emits only its start and end events.
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "end"}));
}

TEST_F(CheckPaysTest, AFailedRequestFailsTheCommand) {
  AddPay("a", 21, 5, Clock::now());
  server_->Queue("check_pays", sim::GateReply::Json({{"rc", -1}, {"msg", "busy"}}));
  EXPECT_FALSE(Run(new TCheckPaysProcessor(1)));
  // A reply with rc -1 makes the run fail and leaves the stored status untouched.
  EXPECT_EQ(qtest::Value(GlobalVars().PaymentsDB, "SELECT server_status FROM payments"), "5");
}

}  // namespace
}  // namespace tp
