// The payment road under SIGKILL: a process takes queues of cash and card
// payments through the real run with the register emulator and the scripted
// card connector; it is killed at a random moment, started again for the
// check of interrupted receipts, and the books are compared with the
// register. A few kills run here; scripts/kill-series.sh runs the long series
// (TILLPOST_KILLS kills of TILLPOST_KILL_PAYMENTS-payment runs).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "kill/kill_child.h"

namespace tp {
namespace {

using test::Child;
using test::EnvInt;

class PaymentKill : public test::DBTest {
 protected:
  std::string Root() const { return tmp.path(); }
  std::vector<std::string> Rows(const std::string& file, const std::string& sql) { return DBTest::Rows(db + file, sql); }
  std::string One(const std::string& file, const std::string& sql) { return Rows(file, sql).at(0); }
  std::int64_t Num(const std::string& file, const std::string& sql) { return Count(db + file, sql); }
};

struct Tally {
  int kills = 0, completed = 0, finished = 0, listed_new = 0;
  std::int64_t receipts_unmatched = 0, twice = 0, cash_off = 0, total_off = 0, broken = 0, waiting = 0;
};

TEST_F(PaymentKill, KilledRunsLoseNothingAndFiscaliseNothingTwice) {
  const int kills = EnvInt("TILLPOST_KILLS", 3);
  const int payments = EnvInt("TILLPOST_KILL_PAYMENTS", 24);
  const unsigned seed = static_cast<unsigned>(EnvInt("TILLPOST_KILL_SEED", static_cast<int>(::getpid())));
  std::mt19937 rnd(seed);
  {
    Child setup({KILLEE_PATH, Root(), "setup"});
    ASSERT_EQ(setup.Wait(), 0);
  }
  Tally t;
  // Rows the run reports: the payments and one card-fee row per card queue.
  const int rows = payments + payments / 16 + 1;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + ", seed " + std::to_string(seed));
    // The kill falls at a random moment of a random row: after that row's
    // predecessor, within the time the row before took.
    const int target = static_cast<int>(rnd() % static_cast<unsigned>(rows));
    const double within = std::uniform_real_distribution<double>(0, 1)(rnd);
    {
      Child run({KILLEE_PATH, Root(), "run", std::to_string(payments), std::to_string(rnd())});
      std::string line;
      int seen = 0;
      bool ended = true;
      auto last = std::chrono::steady_clock::now();
      auto row_time = std::chrono::milliseconds(20);
      while (run.Line(&line)) {
        if (line != "row") continue;
        const auto now = std::chrono::steady_clock::now();
        if (seen > 0) row_time = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        last = now;
        if (++seen >= target) {
          std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(row_time * within));
          ::kill(run.pid, SIGKILL);
          ended = false;
          break;
        }
      }
      const int rc = run.Wait();
      if (ended) {
        ASSERT_EQ(rc, 0) << "the run failed on its own";
        ++t.completed;
      } else {
        ++t.kills;
      }
    }
    {
      Child recover({KILLEE_PATH, Root(), "recover"});
      std::string line, last;
      while (recover.Line(&line)) last = line;
      ASSERT_EQ(recover.Wait(), 0) << last;
      int finished = 0, listed = 0, waiting = 0, unfinished = 0;
      ASSERT_EQ(std::sscanf(last.c_str(), "recovered %d %d %d %d", &finished, &listed, &waiting, &unfinished), 4)
          << last;
      t.finished += finished;
      t.listed_new += listed;
    }
    // The register's fiscal receipts (one item line each) against the books.
    const std::int64_t receipts = Num("FREmul.db", "SELECT count(*) FROM registration");
    const std::int64_t paid = Num("payments.db", "SELECT count(*) FROM payments WHERE server_status = -10");
    const std::int64_t docs =
        Num("payments.db", "SELECT count(DISTINCT kkm_receipt) FROM payments WHERE server_status = -10");
    const std::int64_t unmatched = receipts - docs;
    const std::int64_t twice = paid - docs;
    EXPECT_EQ(unmatched, 0) << "receipts without a finished payment";
    EXPECT_EQ(twice, 0) << "payments sharing a receipt";
    EXPECT_EQ(Num("payments.db", "SELECT count(*) FROM payments WHERE server_status = -10 AND kkm_receipt <= 0"), 0);
    EXPECT_EQ(Num("FREmul.db", "SELECT round(sum(amount) * 100) FROM registration"),
              Num("payments.db", "SELECT round(sum(amount_pl) * 100) FROM payments WHERE server_status = -10"));
    // Cash: one row per finished payment, the same money.
    const std::int64_t cash_rows = Num("cash.db", "SELECT count(*) FROM cash");
    const std::int64_t cash_cents = Num("cash.db", "SELECT ifnull(round(sum(amount) * 100), 0) FROM cash");
    const std::int64_t paid_cents =
        Num("payments.db", "SELECT ifnull(round(sum(amount_pl) * 100), 0) FROM payments WHERE server_status = -10");
    EXPECT_EQ(cash_rows, paid);
    EXPECT_EQ(cash_cents, paid_cents);
    EXPECT_EQ(Num("cash.db", "SELECT ifnull(round(sum(amount) * 100), 0) FROM shifts_amount"), cash_cents);
    // The register's grand total and shift total against its receipts.
    const std::int64_t lines_cents = Num("FREmul.db", "SELECT ifnull(round(sum(amount) * 100), 0) FROM registration");
    const std::int64_t total_cents =
        Num("FREmul.db", "SELECT ifnull(round(CAST(value AS REAL) * 100), 0) FROM settings WHERE name = 'total_amount'");
    EXPECT_EQ(total_cents, lines_cents);
    EXPECT_EQ(Num("FREmul.db", "SELECT ifnull(round(sum(amount) * 100), 0) FROM shift"), lines_cents);
    // Nothing waits; every file is sound.
    const std::int64_t waiting = Num("payments.db", "SELECT count(*) FROM pay_intents");
    EXPECT_EQ(waiting, 0);
    std::int64_t broken = 0;
    for (const char* f : {"payments.db", "payments_param.db", "cash.db", "FREmul.db", "sender.db"})
      if (One(f, "PRAGMA integrity_check") != "ok") ++broken;
    EXPECT_EQ(broken, 0);

    t.receipts_unmatched += unmatched;
    t.twice += twice;
    t.cash_off += (cash_rows != paid || cash_cents != paid_cents) ? 1 : 0;
    t.total_off += total_cents != lines_cents ? 1 : 0;
    t.broken += broken;
    t.waiting += waiting;
    if (HasFailure()) break;
  }
  const std::int64_t listed = Num("payments.db", "SELECT count(*) FROM payments WHERE server_status = -100");
  std::printf(
      "kill series: seed %u, runs of %d payments: %d killed, %d completed; receipts found and finished at start %d, "
      "payments listed for the cashier %lld (new at the checks %d); receipts without a finished payment %lld, "
      "payments fiscalised twice %lld, checks with cash off the payments %lld, with the grand total off %lld, "
      "damaged files %lld, receipts left waiting %lld; finished payments %lld, register receipts %lld\n",
      seed, payments, t.kills, t.completed, t.finished, static_cast<long long>(listed), t.listed_new,
      static_cast<long long>(t.receipts_unmatched), static_cast<long long>(t.twice),
      static_cast<long long>(t.cash_off), static_cast<long long>(t.total_off), static_cast<long long>(t.broken),
      static_cast<long long>(t.waiting),
      static_cast<long long>(Num("payments.db", "SELECT count(*) FROM payments WHERE server_status = -10")),
      static_cast<long long>(Num("FREmul.db", "SELECT count(*) FROM registration")));
}

}  // namespace
}  // namespace tp
