// Card payments under SIGKILL: a process takes queues paid by card through
// the real run, the card binding and a real connector over its terminal
// stand-in; it is killed at a random moment (inside the card operation
// too), started again for the start-up checks, and the terminal's own
// record is compared with the desk's books: every charge the terminal kept
// has exactly one charge record whose rows are stored with its amount, no
// row is finished without a charge, nothing is charged twice. A few kills
// run here; TILLPOST_CARD_KILLS sets the count of the long series.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_fixture.h"
#include "kill/kill_child.h"

namespace tp {
namespace {

using nlohmann::json;
using test::Child;
using test::EnvInt;

// A charge the terminal keeps: its amount in kopecks.
struct TTerminalRecord {
  std::vector<std::int64_t> live;     // charges not cancelled
  std::vector<std::int64_t> voided;   // charges cancelled on the terminal
  std::vector<std::string> violations;
};

class CardKill : public test::DBTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string Root() const { return tmp.path(); }
  std::string Connector() const { return GetParam(); }

  TTerminalRecord Terminal() {
    TTerminalRecord r;
    if (Connector() == "Dualbridge") {
      std::ifstream f(Root() + "/DC/dualconnector.journal");
      std::map<std::string, std::int64_t> sales;
      std::map<std::string, bool> cancelled;
      std::vector<std::string> order;
      for (std::string line; std::getline(f, line);) {
        const json e = json::parse(line, nullptr, false);
        if (!e.is_object()) continue;
        if (e.contains("violation")) r.violations.push_back(e["violation"].get<std::string>());
        const std::string op = e.value("op", "");
        if (op == "sale") {
          sales[e.value("rrn", "")] = e.value("amount", std::int64_t{0});
          order.push_back(e.value("rrn", ""));
        } else if (op == "emergency" || op == "cancel") {
          cancelled[e.value("rrn", "")] = true;
        }
      }
      for (const auto& rrn : order) (cancelled[rrn] ? r.voided : r.live).push_back(sales[rrn]);
    } else {
      std::ifstream s(Root() + "/UCS/ucs_ms.state");
      const json state = json::parse(s, nullptr, false);
      if (state.is_object())
        for (const json& t : state.value("trx", json::array()))
          if (t.value("type", "") == "10")
            (t.value("cancelled", false) ? r.voided : r.live).push_back(t.value("amount", std::int64_t{0}));
      std::ifstream j(Root() + "/UCS/ucs_ms.journal");
      for (std::string line; std::getline(j, line);)
        if (line.rfind("VIOLATION", 0) == 0) r.violations.push_back(line);
    }
    return r;
  }
};

struct Tally {
  int kills = 0, completed = 0;
  std::int64_t charges = 0, unmatched = 0, repeated = 0, paid_without_charge = 0, sum_off = 0, listed_unknown = 0,
               broken = 0, settled_kept = 0, settled_dropped = 0;
};

TEST_P(CardKill, TerminalAndBooksAgreeAfterEveryKill) {
  const int kills = EnvInt("TILLPOST_CARD_KILLS", 3);
  const int queues = EnvInt("TILLPOST_CARD_KILL_QUEUES", 6);
  const unsigned seed = static_cast<unsigned>(EnvInt("TILLPOST_KILL_SEED", static_cast<int>(::getpid())));
  std::mt19937 rnd(seed);
  {
    Child setup({CARD_KILLEE_PATH, Root(), "setup", Connector()});
    ASSERT_EQ(setup.Wait(), 0);
  }
  Tally t;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + ", seed " + std::to_string(seed));
    // After a random number of queues, within the time a queue took: in the
    // charge, the slips, the rows or the receipts.
    const int target = static_cast<int>(rnd() % static_cast<unsigned>(queues + 1));
    const double within = std::uniform_real_distribution<double>(0, 1)(rnd);
    {
      Child run({CARD_KILLEE_PATH, Root(), "run", std::to_string(queues), std::to_string(seed + k), Connector()});
      std::string line;
      int seen = 0;
      bool ended = true;
      auto last = std::chrono::steady_clock::now();
      auto queue_time = std::chrono::milliseconds(30);
      if (target == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(200 * within)));
        ::kill(run.pid, SIGKILL);
        ended = false;
      }
      while (ended && run.Line(&line)) {
        if (line.rfind("charged", 0) != 0) continue;
        const auto now = std::chrono::steady_clock::now();
        queue_time = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        last = now;
        if (++seen >= target) {
          std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(queue_time * within));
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
      Child recover({CARD_KILLEE_PATH, Root(), "recover", Connector()});
      std::string line, last;
      while (recover.Line(&line)) last = line;
      ASSERT_EQ(recover.Wait(), 0) << last;
    }

    const TTerminalRecord term = Terminal();
    EXPECT_EQ(term.violations, std::vector<std::string>{}) << "the terminal saw a repeat or a malformed request";
    // The desk's charges: amount, state and the rows they pay for.
    std::int64_t unmatched = 0, paid_without = 0, sum_off = 0, unknown = 0;
    std::map<std::int64_t, int> records;  // live charge records by amount
    struct TCharge {
      std::int64_t amount;
      int state;
      json keys;
    };
    std::vector<TCharge> charges;
    for (const std::string& row :
         Rows(db + "payments.db",
              "SELECT CAST(round(amount * 100) AS INTEGER), state, pay_keys FROM card_ops WHERE method = 'pay'")) {
      const auto a = row.find('|'), b = row.find('|', a + 1);
      charges.push_back({std::stoll(row.substr(0, a)), std::stoi(row.substr(a + 1, b - a - 1)),
                         json::parse(row.substr(b + 1))});
    }
    auto rows_of = [&](const TCharge& c, std::int64_t* sum, int* finished, int* present) {
      *sum = 0;
      *finished = *present = 0;
      for (const json& k : c.keys) {
        const auto r = Rows(db + "payments.db", "SELECT CAST(round(amount_pl * 100) AS INTEGER), server_status FROM "
                                                "payments WHERE id = '" + k[0].get<std::string>() + "' AND receipt = '" +
                                                    k[1].get<std::string>() + "'");
        if (r.empty()) continue;
        ++*present;
        *sum += std::stoll(r[0].substr(0, r[0].find('|')));
        if (r[0].substr(r[0].find('|') + 1) == "-10") ++*finished;
      }
    };
    std::map<std::int64_t, int> live_by_amount;
    for (std::int64_t a : term.live) ++live_by_amount[a];
    for (const TCharge& c : charges) {
      std::int64_t sum = 0;
      int finished = 0, present = 0;
      rows_of(c, &sum, &finished, &present);
      if (present == 0) continue;
      ++records[c.amount];
      if (sum != c.amount || present != static_cast<int>(c.keys.size())) ++sum_off;
      if (!live_by_amount.count(c.amount)) {
        // Rows kept for a charge the terminal does not hold: never finished,
        // and only where the terminal's answer was never received.
        if (finished > 0 || c.state != 0) ++paid_without;
        else ++unknown;
      }
    }
    for (const auto& [amount, n] : live_by_amount) {
      if (n > 1) ADD_FAILURE() << "charged twice: " << amount;
      if (records[amount] != 1) ++unmatched;
    }
    EXPECT_EQ(unmatched, 0) << "charges without exactly one stored record";
    EXPECT_EQ(paid_without, 0) << "rows kept or finished without a charge";
    EXPECT_EQ(sum_off, 0) << "charge records whose rows differ from the amount";
    std::int64_t broken = 0;
    for (const char* f : {"payments.db", "payments_param.db", "cash.db"})
      if (Rows(db + f, "PRAGMA integrity_check") != std::vector<std::string>{"ok"}) ++broken;
    EXPECT_EQ(broken, 0);
    t.charges = static_cast<std::int64_t>(term.live.size());
    t.unmatched += unmatched;
    t.repeated += static_cast<std::int64_t>(term.violations.size());
    t.paid_without_charge += paid_without;
    t.sum_off += sum_off;
    t.listed_unknown += unknown;
    t.broken += broken;
    if (HasFailure()) break;
    // The cashier settles a charge whose answer never came, as the desk
    // asks: rows of a charge the terminal holds are carried out, the others
    // deleted; card payments go on.
    for (const TCharge& c : charges) {
      if (c.state != 0) continue;
      const bool held = live_by_amount.count(c.amount) > 0;
      for (const json& k : c.keys) {
        const std::string where = " WHERE id = '" + k[0].get<std::string>() + "' AND receipt = '" +
                                  k[1].get<std::string>() + "' AND server_status = -100";
        Exec(db + "payments.db", held ? "UPDATE payments SET server_status = -10" + where : "DELETE FROM payments" + where);
      }
      ++(held ? t.settled_kept : t.settled_dropped);
    }
  }
  std::printf("card kill series (%s): seed %u, %d killed, %d completed; terminal charges kept %lld; charges without "
              "exactly one record %lld, repeats or violations %lld, rows without a charge %lld, records off their "
              "amount %lld, damaged files %lld; rows listed whose charge got no answer %lld; charges of unknown outcome "
              "settled by the cashier: held by the terminal %lld, not held %lld\n",
              Connector().c_str(), seed, t.kills, t.completed, static_cast<long long>(t.charges),
              static_cast<long long>(t.unmatched), static_cast<long long>(t.repeated),
              static_cast<long long>(t.paid_without_charge), static_cast<long long>(t.sum_off),
              static_cast<long long>(t.broken), static_cast<long long>(t.listed_unknown),
              static_cast<long long>(t.settled_kept), static_cast<long long>(t.settled_dropped));
}

INSTANTIATE_TEST_SUITE_P(Connectors, CardKill, ::testing::Values("Dualbridge", "Microbridge"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
}  // namespace tp
