// Card payments under SIGKILL: a process takes queues paid by card through
// the real run, the card binding and a real connector over its terminal
// stand-in; it is killed at a random moment (inside the card operation
// too), started again for the start-up checks, and the terminal's own
// record is compared with the desk's books: every charge the terminal kept
// has exactly one charge record whose rows are stored with its amount, no
// row is finished without a charge, nothing is charged twice; once the
// cashier settled the charges whose answer never came through the desk's
// actions, the card operations file holds exactly one sale row for every
// charge the terminal keeps. A few kills run here; TILLPOST_CARD_KILLS sets
// the count of the long series.
//
// The fault series: the terminal stand-in fails at random (time-outs, link
// errors before and after the terminal acted, status 0, empty answers)
// under charges and cancels with refund, and the cashier answers what the
// terminal did not confirm by its record, through the desk's own actions
// (the payments' carry-out and delete, the window of unfinished payments,
// the cancel's own question). Pairs and trios of cancels refund one amount;
// a trio's refunds end each one way: the answer lost before the
// connector's row, lost after it (the desk stopped before it kept the
// answer), kept, or refused by the terminal and answered made another way.
// The books those answers make must then agree with the terminal's record:
// no second charge, no second refund, every charge the terminal kept with
// exactly one record, no rows without a charge, each finished row with its
// sale receipt on the register and its cash row, every refund made with
// exactly one recorded cancel, one return receipt and one cash row, the
// server's stand-in asked once per cancel and the cancels recorded the ones
// it accepted, and the card operations file holding no operation the
// terminal did not make, none twice, exactly one for every charge the
// terminal keeps (the desk's own, saying it is the cashier's, for one whose
// answer was lost and that the cashier carried out) and, amount by amount,
// one refund row per refund made (another way too). A short series runs here;
// TILLPOST_CARD_FAULT_CHARGES and TILLPOST_CARD_FAULT_CANCELS set the long
// one (scripts/card-fault-series.sh).
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/statistics.h"
#include "db_fixture.h"
#include "exchange_fixture.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_db.h"
#include "gate/gate_point.h"
#include "gate/gate_server.h"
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

// The card operations file's rows by kind, amounts in kopecks.
struct TFileRecord {
  std::multiset<std::int64_t> sales, refunds, reversals;
  // The sales and refunds the desk wrote from the cashier's answer (their
  // text says so).
  std::multiset<std::int64_t> cashier_sales, cashier_refunds;
  // Rows of the cashier's answer that carry a time or a host code of the
  // terminal, or (a refund) the reference number of a sale.
  std::int64_t claimed = 0;
};

TFileRecord CardFile(const std::string& folder) {
  TFileRecord r;
  // The connector makes the file with its first row: a kill before any
  // operation leaves none.
  if (!std::filesystem::exists(folder + "plastic_cards.db")) return r;
  TSQLiteDB f(folder + "plastic_cards.db");
  // A sale the connector wrote with the status of an outcome not told
  // stands for the charge the desk's journal ties it to.
  const bool journal = std::filesystem::exists(folder + "payments.db") &&
                       f.ExecSQL("ATTACH DATABASE ? AS [j];", {folder + "payments.db"});
  if (!f.Select(std::string("SELECT [oper_code], [status], [payments_id], [amount], [resp_text], [date_in_pos] IS "
                            "NULL, [resp_code_host], [reference_num], ") +
                (journal ? "EXISTS (SELECT 1 FROM [j].[card_ops] WHERE [method] = 'pay' AND [card_row] = "
                           "[payments].[id])"
                         : "0") +
                " FROM [payments];"))
    return r;
  std::set<std::string> sale_rrns;
  std::vector<std::string> cashier_refund_rrns;
  for (TGQuery& q = f.Query(); !q.Eof(); q.Next()) {
    const std::string code = q.Fields(0).AsString(), pay_id = q.Fields(2).AsString(), text = q.Fields(4).AsString(),
                      rrn = q.Fields(7).AsString();
    const std::int64_t status = q.Fields(1).AsInteger(), amount = q.Fields(3).AsInteger();
    const bool cashier = text == card::kSaleByCashier || text == card::kRefundByCashier ||
                         text == card::kRefundElsewhere;
    if (cashier && (q.Fields(5).AsInteger() == 0 || !q.Fields(6).AsString().empty())) ++r.claimed;
    // Dualbridge: sale 1 (kept with the terminal's status), cancel 4,
    // refund 29, emergency cancel 53. Microbridge: sale 10, refund 14 (its
    // pay id "Return"), cancel and emergency cancel 1A. A sale is positive,
    // the money going back negative; a row of another form is none of them.
    const bool tied = q.Fields(8).AsInteger() != 0;
    if ((code == "1" || (code == "10" && pay_id != "Return")) && (status == 1 || tied) && amount > 0) {
      r.sales.insert(amount);
      if (cashier) r.cashier_sales.insert(amount);
      if (!rrn.empty()) sale_rrns.insert(rrn);
    }
    if ((code == "29" || (code == "14" && pay_id == "Return")) && status == 1 && amount < 0) {
      r.refunds.insert(-amount);
      if (cashier) {
        r.cashier_refunds.insert(-amount);
        cashier_refund_rrns.push_back(rrn);
      }
    }
    if ((code == "4" || code == "53" || code == "1A") && amount < 0) r.reversals.insert(-amount);
  }
  for (const std::string& rrn : cashier_refund_rrns) r.claimed += sale_rrns.count(rrn);
  return r;
}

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

struct CardTally {
  int kills = 0, completed = 0;
  std::int64_t charges = 0, unmatched = 0, repeated = 0, paid_without_charge = 0, sum_off = 0, listed_unknown = 0,
               broken = 0, settled_kept = 0, settled_dropped = 0, file_rows_off = 0, cashier_rows = 0;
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
  CardTally t;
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
    // asks, through its actions: rows of a charge the terminal holds are
    // carried out, the others deleted; card payments go on.
    {
      Child settle({CARD_KILLEE_PATH, Root(), "settle", Connector()});
      for (std::string line; settle.Line(&line);) {
        if (line == "settled kept") ++t.settled_kept;
        if (line == "settled dropped") ++t.settled_dropped;
        if (line.rfind("answer failed", 0) == 0) ADD_FAILURE() << line;
      }
      ASSERT_EQ(settle.Wait(), 0);
    }
    // The card operations file: every charge the terminal keeps has exactly
    // one sale row, the connector's or, for one whose answer was lost and
    // that the cashier carried out, the one the desk wrote from that answer
    // (which says so); none of a charge the terminal never made.
    const TTerminalRecord after = Terminal();
    const TFileRecord file = CardFile(db);
    std::multiset<std::int64_t> made(after.live.begin(), after.live.end());
    made.insert(after.voided.begin(), after.voided.end());
    std::int64_t rows_off = 0, rows_extra = 0;
    for (std::int64_t a : after.live) rows_off += file.sales.count(a) == 1 ? 0 : 1;
    for (std::int64_t a : std::set<std::int64_t>(file.sales.begin(), file.sales.end()))
      if (file.sales.count(a) > made.count(a)) rows_extra += static_cast<std::int64_t>(file.sales.count(a) - made.count(a));
    EXPECT_EQ(rows_off, 0) << "charges the terminal keeps without exactly one card operations file row";
    EXPECT_EQ(rows_extra, 0) << "card operations file sale rows the terminal never made";
    EXPECT_EQ(file.claimed, 0) << "rows of the cashier's answer carrying what the terminal did not give";
    t.file_rows_off += rows_off + rows_extra;
    t.cashier_rows = static_cast<std::int64_t>(file.cashier_sales.size());
    if (HasFailure()) break;
  }
  std::printf("card kill series (%s): seed %u, %d killed, %d completed; terminal charges kept %lld; charges without "
              "exactly one record %lld, repeats or violations %lld, rows without a charge %lld, records off their "
              "amount %lld, damaged files %lld; rows listed whose charge got no answer %lld; charges of unknown outcome "
              "settled by the cashier: held by the terminal %lld, not held %lld; card operations file: sale rows off "
              "%lld, written from the cashier's answer %lld\n",
              Connector().c_str(), seed, t.kills, t.completed, static_cast<long long>(t.charges),
              static_cast<long long>(t.unmatched), static_cast<long long>(t.repeated),
              static_cast<long long>(t.paid_without_charge), static_cast<long long>(t.sum_off),
              static_cast<long long>(t.broken), static_cast<long long>(t.listed_unknown),
              static_cast<long long>(t.settled_kept), static_cast<long long>(t.settled_dropped),
              static_cast<long long>(t.file_rows_off), static_cast<long long>(t.cashier_rows));
}

INSTANTIATE_TEST_SUITE_P(Connectors, CardKill, ::testing::Values("Dualbridge", "Microbridge"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// The terminal's record under faults.
struct TFaultRecord {
  std::multiset<std::int64_t> live, voided, refunds;
  std::map<std::string, int> faults;
  std::vector<std::string> violations;
};

class CardFault : public test::DBTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string Root() const { return tmp.path(); }
  std::string Connector() const { return GetParam(); }

  TFaultRecord Terminal() {
    TFaultRecord r;
    if (Connector() == "Dualbridge") {
      std::ifstream f(Root() + "/DC/dualconnector.journal");
      std::map<std::string, std::int64_t> sales;
      std::set<std::string> voided;
      for (std::string line; std::getline(f, line);) {
        const json e = json::parse(line, nullptr, false);
        if (!e.is_object()) continue;
        if (e.contains("violation")) r.violations.push_back(e["violation"].get<std::string>());
        if (e.contains("fault")) ++r.faults[e["fault"].get<std::string>()];
        const std::string op = e.value("op", "");
        if (op == "sale") sales[e.value("rrn", "")] = e.value("amount", std::int64_t{0});
        if (op == "emergency" || op == "cancel") voided.insert(e.value("rrn", ""));
        if (op == "return") r.refunds.insert(e.value("amount", std::int64_t{0}));
      }
      for (const auto& [rrn, amount] : sales) (voided.count(rrn) ? r.voided : r.live).insert(amount);
    } else {
      std::ifstream s(Root() + "/UCS/ucs_ms.state");
      const json state = json::parse(s, nullptr, false);
      if (state.is_object())
        for (const json& t : state.value("trx", json::array())) {
          const std::int64_t amount = t.value("amount", std::int64_t{0});
          if (t.value("type", "") == "10") (t.value("cancelled", false) ? r.voided : r.live).insert(amount);
          if (t.value("type", "") == "14") r.refunds.insert(amount);
        }
      std::ifstream j(Root() + "/UCS/ucs_ms.journal");
      for (std::string line; std::getline(j, line);) {
        if (line.rfind("VIOLATION", 0) == 0) r.violations.push_back(line);
        if (line.rfind("FAULT ", 0) == 0) ++r.faults[line.substr(6, line.rfind(' ') - 6)];
      }
    }
    return r;
  }
};

// The server's stand-in of a fault series, named by the installation's
// Sender.ini: it holds payment N of the series (the first row of queue N)
// as taken, server id 500000 + N, for its cancel.
struct TFaultServer {
  TFaultServer(const std::string& root, unsigned seed, int count) : server(Options(root)) {
    InitGlobalVars(root + "/Program/", {}, true);
    server.Start();
    point.Install(server);
    test::UseGateServer(server);
    std::vector<sim::PointServer::Payment> held;
    for (int n = 0; n < count; ++n) {
      sim::PointServer::Payment p;
      p.id = "F" + std::to_string(seed) + "-" + std::to_string(n) + "-0";
      p.receipt = "R" + p.id;
      p.server_id = 500000 + n;
      p.status = 10;
      held.push_back(p);
    }
    point.Restore(held, 900000);
  }
  static sim::GateServer::Options Options(const std::string& root) {
    sim::GateServer::Options o;
    o.cert_dir = root + "/certs";
    return o;
  }
  sim::GateServer server;
  sim::PointServer point;
};

// The sum of amounts in kopecks.
std::int64_t Sum(const std::multiset<std::int64_t>& Amounts) {
  std::int64_t sum = 0;
  for (std::int64_t a : Amounts) sum += a;
  return sum;
}

TEST_P(CardFault, NoSecondChargeOrRefundWhateverTheTerminalFails) {
  const int charges = EnvInt("TILLPOST_CARD_FAULT_CHARGES", 12);
  const int cancels = EnvInt("TILLPOST_CARD_FAULT_CANCELS", 10);
  const int rate = EnvInt("TILLPOST_CARD_FAULT_RATE", 40);
  const unsigned seed = static_cast<unsigned>(EnvInt("TILLPOST_KILL_SEED", static_cast<int>(::getpid())));
  SCOPED_TRACE("seed " + std::to_string(seed));
  {
    Child setup({CARD_KILLEE_PATH, Root(), "setup", Connector()});
    ASSERT_EQ(setup.Wait(), 0);
  }
  const std::string config =
      Connector() == "Dualbridge" ? Root() + "/DC/dualconnector-sim.ini" : Root() + "/UCS/micromgl.cfg";
  WriteIniString(config, "SIM", "Faults", std::to_string(rate));
  WriteIniString(config, "SIM", "FaultSeed", std::to_string(seed));
  TFaultServer S(Root(), seed, 3 * charges + 3 * cancels);

  std::map<std::string, int> said;
  std::map<std::string, std::int64_t> refunded;  // by payment, as the terminal's record grew during its cancel
  std::map<std::string, std::int64_t> elsewhere;  // by payment, refunds refused and answered made another way
  std::multiset<std::int64_t> another_way;        // their amounts
  std::map<std::int64_t, std::string> trios_by_amount;  // how a trio's refunds ended, by their amount
  {
    Child run({CARD_KILLEE_PATH, Root(), "faults", std::to_string(charges), std::to_string(cancels),
               std::to_string(seed), Connector()});
    for (std::string line; run.Line(&line);) {
      const std::string word = line.substr(0, line.find(' '));
      if (word == "answer" || word == "right" || word == "unexpected") ADD_FAILURE() << line;
      if (word == "terminal") {
        std::istringstream in(line.substr(line.find(' ') + 1));
        std::string refunded_word, id;
        std::int64_t n = 0;
        in >> refunded_word >> id >> n;
        refunded[id] += n;
      }
      if (word == "arranged") {
        const std::size_t at = line.find(' ', 9);
        trios_by_amount[std::stoll(line.substr(9, at - 9))] = line.substr(at + 1);
      }
      if (line.rfind("made another way ", 0) == 0) {
        std::istringstream in(line.substr(17));
        std::string id;
        std::int64_t amount = 0;
        in >> id >> amount;
        ++elsewhere[id];
        another_way.insert(amount);
      }
      // Lines of these words are counted whole.
      static const std::set<std::string> whole = {"settled", "cancel", "refund", "pair", "trio"};
      ++said[whole.count(word) ? line : word];
    }
    ASSERT_EQ(run.Wait(), 0);
  }
  ASSERT_EQ(said["done"], 1) << "the series stopped early";
  EXPECT_EQ(said["still"], 0) << "a charge of unknown outcome stayed unsettled";
  EXPECT_EQ(said["answer"], 0) << "an answer of the cashier was refused";
  EXPECT_EQ(said["right"], 0) << "an answer asked a right beyond a senior cashier's";
  int trios_settled = 0, trios_in_place = 0;
  for (const auto& [line, n] : said)
    if (line.rfind("trio settled ", 0) == 0) {
      trios_settled += n;
      if (line.find("in place") != std::string::npos) trios_in_place += n;
    }
  // With faults, four cancels or more hold a trio.
  if (rate > 0 && cancels >= 4) {
    EXPECT_GE(trios_settled, 1) << "no trio of refunds of one amount was settled";
  }

  const TFaultRecord term = Terminal();
  EXPECT_EQ(term.violations, std::vector<std::string>{}) << "the terminal saw a repeat or a malformed request";
  auto amounts = [](const std::vector<std::string>& rows) {
    std::multiset<std::int64_t> m;
    for (const std::string& a : rows) m.insert(std::stoll(a));
    return m;
  };
  auto field = [](const std::string& row, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = row.find('|', at) + 1;
    return row.substr(at, row.find('|', at) - at);
  };

  // Charges: each the terminal keeps has exactly one record whose rows are
  // all stored with its amount; no rows stay for a charge it does not keep.
  std::map<std::int64_t, int> records;
  std::int64_t rows_without_charge = 0, sum_off = 0, open_charges = 0;
  for (const std::string& row :
       Rows(db + "payments.db", "SELECT CAST(round(amount * 100) AS INTEGER), state, pay_keys, resolved FROM card_ops "
                                "WHERE method = 'pay'")) {
    const auto a = row.find('|'), b = row.find('|', a + 1), c = row.rfind('|');
    const std::int64_t amount = std::stoll(row.substr(0, a));
    const json keys = json::parse(row.substr(b + 1, c - b - 1));
    std::int64_t sum = 0;
    int present = 0;
    for (const json& k : keys) {
      const auto r = Rows(db + "payments.db", "SELECT CAST(round(amount_pl * 100) AS INTEGER), server_status FROM "
                                              "payments WHERE id = '" + k[0].get<std::string>() + "' AND receipt = '" +
                                                  k[1].get<std::string>() + "'");
      if (r.empty()) continue;
      ++present;
      sum += std::stoll(r[0].substr(0, r[0].find('|')));
      if (r[0].substr(r[0].find('|') + 1) == "-100") ++open_charges;
    }
    if (present == 0) continue;
    ++records[amount];
    if (sum != amount || present != static_cast<int>(keys.size())) ++sum_off;
    if (!term.live.count(amount)) ++rows_without_charge;
  }
  std::int64_t second_charges = 0, unmatched = 0;
  for (std::int64_t a : std::set<std::int64_t>(term.live.begin(), term.live.end())) {
    if (term.live.count(a) > 1) ++second_charges;
    if (records[a] != 1) ++unmatched;
  }
  EXPECT_EQ(second_charges, 0) << "charged twice";
  EXPECT_EQ(unmatched, 0) << "charges the terminal keeps without exactly one stored record";
  EXPECT_EQ(rows_without_charge, 0) << "rows kept for a charge the terminal does not keep";
  EXPECT_EQ(sum_off, 0) << "charge records whose rows differ from the amount";
  EXPECT_EQ(open_charges, 0) << "rows left at -100 after the cashier settled";

  // The register's receipts: every sale row finished has its receipt there,
  // each sale receipt is the rows that name it, none is printed without
  // rows; the till's cash has one row per sale row.
  std::map<std::string, std::int64_t> receipt_sum, rows_sum;
  for (const std::string& r :
       Rows(db + "FREmul.db", "SELECT number, CAST(round(amount * 100) AS INTEGER) FROM documents WHERE kind = 1 AND "
                              "operation = 1"))
    receipt_sum[field(r, 0)] = std::stoll(field(r, 1));
  const std::vector<std::string> sale_rows = Rows(
      db + "payments.db", "SELECT kkm_receipt, CAST(round(amount_pl * 100) AS INTEGER) FROM payments WHERE "
                          "server_status IN (-10, 10, 105)");
  std::multiset<std::int64_t> sale_amounts;
  for (const std::string& r : sale_rows) {
    rows_sum[field(r, 0)] += std::stoll(field(r, 1));
    sale_amounts.insert(std::stoll(field(r, 1)));
  }
  std::int64_t receipts_off = 0;
  for (const auto& [doc, sum] : rows_sum)
    if (!receipt_sum.count(doc) || receipt_sum[doc] != sum) ++receipts_off;
  for (const auto& [doc, sum] : receipt_sum)
    if (!rows_sum.count(doc)) ++receipts_off;
  EXPECT_EQ(receipts_off, 0) << "sale receipts on the register other than the finished rows";
  EXPECT_EQ(amounts(Rows(db + "cash.db", "SELECT CAST(round(amount * 100) AS INTEGER) FROM cash WHERE "
                                         "operation_type = 1")),
            sale_amounts)
      << "cash rows other than one per finished payment";

  // Refunds: never twice; every refund made (by the terminal, or another
  // way as the cashier answered for one it refused) ends with exactly one
  // recorded cancel and one return receipt, every cancel recorded has its
  // refund; a cancel not recorded keeps what the server answered and has no
  // refund. The payments of a group share their amount: the counts of each
  // amount must agree.
  std::multiset<std::int64_t> made_refunds = term.refunds;
  made_refunds.insert(another_way.begin(), another_way.end());
  const std::multiset<std::int64_t> recorded = amounts(
      Rows(db + "payments.db", "SELECT CAST(round(amount_pl * 100) AS INTEGER) FROM payments WHERE server_status = 105"));
  const std::multiset<std::int64_t> cancel_rows = amounts(Rows(
      db + "payments.db", "SELECT CAST(round(-amount_pl * 100) AS INTEGER) FROM payments WHERE server_status = -105"));
  const std::multiset<std::int64_t> return_receipts = amounts(Rows(
      db + "FREmul.db", "SELECT CAST(round(abs(amount) * 100) AS INTEGER) FROM documents WHERE kind = 1 AND "
                        "operation = 3"));
  const std::multiset<std::int64_t> pending = amounts(
      Rows(db + "payments.db", "SELECT CAST(round(amount * 100) AS INTEGER) FROM pay_intents WHERE pay_json LIKE "
                               "'{\"cancel\":%'"));
  std::int64_t second_refunds = 0, refunds_unrecorded = 0, cancels_without_refund = 0, pending_refunded = 0;
  auto excess = [](std::size_t more, std::size_t than) {
    return more > than ? static_cast<std::int64_t>(more - than) : std::int64_t{0};
  };
  std::set<std::int64_t> refund_amounts(made_refunds.begin(), made_refunds.end());
  refund_amounts.insert(recorded.begin(), recorded.end());
  refund_amounts.insert(pending.begin(), pending.end());
  for (std::int64_t a : refund_amounts) {
    const std::size_t n = made_refunds.count(a), r = recorded.count(a);
    second_refunds += excess(n, r + pending.count(a));
    refunds_unrecorded += excess(n, std::min({r, cancel_rows.count(a), return_receipts.count(a)}));
    cancels_without_refund += excess(r, n);
    if (pending.count(a)) pending_refunded += excess(n, r);
  }
  EXPECT_EQ(second_refunds, 0) << "refunded twice";
  EXPECT_EQ(refunds_unrecorded, 0) << "refunds without exactly one recorded cancel and one return receipt";
  EXPECT_EQ(cancels_without_refund, 0) << "cancels recorded without the card refunded";
  EXPECT_EQ(pending_refunded, 0) << "cancels left pending whose refund the terminal made";
  EXPECT_EQ(return_receipts.size(), recorded.size()) << "return receipts other than one per recorded cancel";
  // And per payment: a group's payments share their amount, so its counts
  // cannot tell one payment refunded twice and another never.
  std::int64_t refunded_by_cancels = 0, payments_refunded_twice = 0, refunded_not_recorded = 0,
               recorded_not_refunded = 0;
  const std::vector<std::string> cancelled_ids = Rows(db + "payments.db",
                                                      "SELECT id FROM payments WHERE "
                                                      "server_status = 105");
  const std::set<std::string> cancelled(cancelled_ids.begin(), cancelled_ids.end());
  std::map<std::string, std::int64_t> made_for = elsewhere;
  for (const auto& [id, n] : refunded) {
    refunded_by_cancels += n;
    made_for[id] += n;
  }
  for (const auto& [id, n] : made_for) {
    if (n > 1) ++payments_refunded_twice;
    if (!cancelled.count(id)) ++refunded_not_recorded;
  }
  for (const std::string& id : cancelled) recorded_not_refunded += made_for.count(id) ? 0 : 1;
  EXPECT_EQ(refunded_by_cancels, static_cast<std::int64_t>(term.refunds.size()))
      << "refunds the terminal made outside a payment's cancel";
  EXPECT_EQ(payments_refunded_twice, 0) << "payments refunded twice";
  EXPECT_EQ(refunded_not_recorded, 0) << "payments refunded whose cancel is not recorded";
  EXPECT_EQ(recorded_not_refunded, 0) << "payments recorded cancelled without their refund";
  EXPECT_EQ(amounts(Rows(db + "cash.db", "SELECT CAST(round(abs(amount) * 100) AS INTEGER) FROM cash WHERE "
                                         "operation_type = 3")),
            recorded)
      << "cash rows other than one per recorded cancel";

  // The server's records: each cancel asked once and accepted once; the
  // cancels recorded are the ones it accepted, each cancellation row with
  // the server id it gave.
  std::map<std::string, int> asked;
  std::map<std::string, std::int64_t> accepted;
  for (const auto& c : S.point.CancelRequests()) {
    const std::string id = c.request.value("server_id", std::string());
    ++asked[id];
    if (!c.repeat && c.new_server_id > 0) accepted[id] = c.new_server_id;
  }
  std::map<int, int> requests;  // cancels by the count of their requests
  for (const auto& [id, n] : asked) ++requests[n];
  std::int64_t asked_again = 0;
  for (const auto& [n, count] : requests)
    if (n != 1) asked_again += count;
  const int cancels_made = said["cancel recorded"] + said["cancel not recorded"];
  EXPECT_EQ(static_cast<int>(asked.size()), cancels_made) << "cancels that never asked the server";
  EXPECT_EQ(recorded.size() + pending.size(), static_cast<std::size_t>(cancels_made)) << "a cancel was given up";
  EXPECT_EQ(asked_again, 0) << "cancels that asked the server other than once";
  EXPECT_EQ(S.point.CancelRepeats(), std::vector<std::string>{});
  EXPECT_TRUE(S.server.Violations().empty());
  std::map<std::string, std::int64_t> booked;  // the payment's server id: its cancellation's
  for (const std::string& r : Rows(db + "payments.db",
                                   "SELECT p.server_id, c.server_id FROM payments AS p JOIN payments AS c ON c.rowid = "
                                   "p.cancel_id WHERE p.server_status = 105 AND c.server_status = -105"))
    booked[field(r, 0)] = std::stoll(field(r, 1));
  EXPECT_EQ(booked.size(), recorded.size()) << "cancelled payments without their cancellation row";
  EXPECT_EQ(booked, accepted) << "cancels recorded other than the ones the server accepted";

  // The card operations file: each row an operation the terminal made,
  // none twice; every refund there, the ones the cashier settled as made
  // and those made another way too. The connector records a charge or an
  // emergency cancel only when it got the terminal's answer; a charge whose
  // answer was lost and that the cashier carried out gets the row the desk
  // writes from that answer, so every charge the terminal keeps has
  // exactly one. A charge missing is one whose answer was lost and that an
  // emergency cancel reversed; emergency cancels without a row are told.
  const TFileRecord file = CardFile(db);
  std::int64_t file_extra = 0, file_twice = 0, file_missing_charges = 0, file_missing_refunds = 0,
               file_missing_reversals = 0, file_missing_answered = 0;
  const std::multiset<std::int64_t> unanswered =
      amounts(Rows(db + "payments.db",
                   "SELECT CAST(round(amount * 100) AS INTEGER) FROM card_ops WHERE method = 'pay' AND "
                   "(state = 0 OR reply LIKE '%\"cashier\":%')"));
  std::multiset<std::int64_t> made_charges = term.live;
  made_charges.insert(term.voided.begin(), term.voided.end());
  using TKinds = std::pair<const std::multiset<std::int64_t>*, const std::multiset<std::int64_t>*>;
  for (const auto& [kept, made] : {TKinds{&file.sales, &made_charges}, TKinds{&file.refunds, &made_refunds},
                                   TKinds{&file.reversals, &term.voided}})
    for (std::int64_t a : std::set<std::int64_t>(kept->begin(), kept->end())) {
      if (kept->count(a) > made->count(a)) ++file_twice;
      if (!made->count(a)) ++file_extra;
    }
  for (std::int64_t a : made_charges)
    if (!file.sales.count(a)) {
      ++file_missing_charges;
      if (!unanswered.count(a)) ++file_missing_answered;
    }
  for (std::int64_t a : std::set<std::int64_t>(made_refunds.begin(), made_refunds.end()))
    file_missing_refunds += excess(made_refunds.count(a), file.refunds.count(a));
  for (std::int64_t a : term.voided) file_missing_reversals += file.reversals.count(a) ? 0 : 1;
  EXPECT_EQ(file_extra, 0) << "card operations file rows the terminal never made";
  EXPECT_EQ(file_twice, 0) << "card operations file rows doubled";
  EXPECT_EQ(file_missing_refunds, 0) << "refunds made without their card operations file row";
  EXPECT_EQ(file_missing_answered, 0) << "charges answered by the terminal without their card operations file row";
  std::int64_t kept_without_one_row = 0;
  for (std::int64_t a : term.live) kept_without_one_row += file.sales.count(a) == 1 ? 0 : 1;
  EXPECT_EQ(kept_without_one_row, 0) << "charges the terminal keeps without exactly one card operations file row";
  // The rows written from the cashier's answer: one per charge whose answer
  // was lost and whose rows were carried out, saying so, with nothing the
  // terminal did not give; none where the connector's own row of it (written
  // with the status of an outcome not told) stands for it.
  std::multiset<std::int64_t> carried_lost;
  for (const std::string& row : Rows(db + "payments.db",
                                     "SELECT CAST(round(amount * 100) AS INTEGER), COALESCE(card_row, 0), pay_keys "
                                     "FROM card_ops WHERE method = 'pay' AND state = 0")) {
    const std::size_t bar = row.find('|'), bar2 = row.find('|', bar + 1);
    const std::int64_t tied = std::stoll(row.substr(bar + 1, bar2 - bar - 1));
    if (tied > 0 && Rows(db + "plastic_cards.db", "SELECT 1 FROM payments WHERE id = " + std::to_string(tied) +
                                                      " AND resp_text = '" + card::kSaleByCashier + "'")
                        .empty())
      continue;
    const json keys = json::parse(row.substr(bar2 + 1));
    bool carried = false;
    for (const json& k : keys)
      carried = carried || !Rows(db + "payments.db", "SELECT 1 FROM payments WHERE id = '" + k[0].get<std::string>() +
                                                         "' AND receipt = '" + k[1].get<std::string>() +
                                                         "' AND server_status <> -100")
                                .empty();
    if (carried) carried_lost.insert(std::stoll(row.substr(0, row.find('|'))));
  }
  EXPECT_EQ(file.cashier_sales, carried_lost) << "sale rows of the cashier's answer other than one per lost charge "
                                                 "carried out";
  EXPECT_EQ(file.claimed, 0) << "rows of the cashier's answer carrying what the terminal did not give";
  // One refund row per refund made, amount by amount: a group's refunds,
  // whatever their answers and wherever they were lost, leave as many rows
  // as refunds.
  std::int64_t rows_doubled = 0, rows_lost = 0, amounts_thrice = 0;
  std::string rows_off;
  std::set<std::int64_t> row_amounts(made_refunds.begin(), made_refunds.end());
  row_amounts.insert(file.refunds.begin(), file.refunds.end());
  for (std::int64_t a : row_amounts) {
    const std::size_t m = made_refunds.count(a), f = file.refunds.count(a);
    rows_doubled += excess(f, m);
    rows_lost += excess(m, f);
    amounts_thrice += m == 3 ? 1 : 0;
    if (m != f)
      rows_off += (rows_off.empty() ? "" : ", ") + std::to_string(a) + ": " + std::to_string(m) + " refunds made (" +
                  std::to_string(another_way.count(a)) + " another way), " + std::to_string(f) + " rows" +
                  (trios_by_amount.count(a) ? " (a trio: " + trios_by_amount[a] + ")" : "");
  }
  EXPECT_EQ(rows_doubled, 0) << "refund rows of the card operations file doubled: " << rows_off;
  EXPECT_EQ(rows_lost, 0) << "refunds made without their row in the card operations file: " << rows_off;

  std::int64_t broken = 0;
  for (const char* f : {"payments.db", "payments_param.db", "cash.db", "plastic_cards.db"})
    if (Rows(db + f, "PRAGMA integrity_check") != std::vector<std::string>{"ok"}) ++broken;
  EXPECT_EQ(broken, 0);

  std::string faults;
  int injected = 0;
  for (const auto& [kind, n] : term.faults) {
    faults += (faults.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    injected += n;
  }
  auto trio_order = [&said](const std::string& order) {
    return said["trio settled " + order] + said["trio settled " + order + ", the last in place"];
  };
  std::string per_cancel;
  for (const auto& [n, count] : requests)
    per_cancel += (per_cancel.empty() ? "" : ", ") + std::to_string(n) + " for " + std::to_string(count);
  std::printf(
      "card fault series (%s): seed %u, %d charges asked, %zu kept by the terminal, %zu reversed; %d faults "
      "injected (%s); %d charges of unknown outcome, settled: %d by an emergency cancel (%d cancels answered "
      "by the cashier), %d carried out, %d deleted; %d cancels with refund: %zu recorded, %zu pending; %zu "
      "refunds made; refunds the cashier answered: in place %d made / %d not made, in the window %d made / %d "
      "not made; pairs of refunds of one amount answered in the window the older first %d, the newer first %d; "
      "trios of refunds of one amount %d, answered the older first %d, the newer first %d, the middle first %d "
      "(%d with the last in place), their refunds: lost before %d, made and lost before the row %d, lost after the "
      "row %d, kept %d, refused %d; refunds made another way %zu; amounts refunded three times %lld; "
      "return receipts %zu; sale receipts %zu for %zu finished rows; server cancel_pay requests "
      "per cancel: %s, accepted %zu; card operations file: %zu sales (%zu of the cashier's answer), %zu refunds "
      "(%zu of the cashier's answer), %zu reversals, operations without a row: %lld charges (their answer lost, "
      "reversed), %lld emergency cancels, %lld refunds; refund rows against "
      "refunds made, amount by amount: %lld doubled, %lld lost; second charges "
      "%lld, second refunds %lld, charges without exactly one record %lld, rows without a charge %lld, refunds "
      "without exactly one recorded cancel %lld; per payment: %lld refunded, %lld twice, %lld refunded not "
      "recorded, %lld recorded not refunded\n",
      Connector().c_str(), seed, said["charged"], term.live.size(), term.voided.size(), injected, faults.c_str(),
      said["unknown"], said["settled cancelled"], said["cancel answered made"] + said["cancel answered not made"],
      said["settled kept"], said["settled dropped"], cancels_made, recorded.size(), pending.size(), term.refunds.size(),
      said["refund answered in place made"], said["refund answered in place not made"],
      said["refund answered in the window made"], said["refund answered in the window not made"],
      said["pair settled older first"], said["pair settled newer first"], trios_settled, trio_order("older first"),
      trio_order("newer first"), trio_order("middle first"), trios_in_place, said["trio refund lost before"],
      said["trio refund made, lost before the row"], said["trio refund lost after the row"], said["trio refund kept"],
      said["trio refund refused"], another_way.size(), static_cast<long long>(amounts_thrice), return_receipts.size(),
      receipt_sum.size(), sale_rows.size(), per_cancel.empty() ? "none" : per_cancel.c_str(), accepted.size(),
      file.sales.size(), file.cashier_sales.size(), file.refunds.size(), file.cashier_refunds.size(),
      file.reversals.size(), static_cast<long long>(file_missing_charges),
      static_cast<long long>(file_missing_reversals), static_cast<long long>(file_missing_refunds),
      static_cast<long long>(rows_doubled), static_cast<long long>(rows_lost), static_cast<long long>(second_charges),
      static_cast<long long>(second_refunds), static_cast<long long>(unmatched),
      static_cast<long long>(rows_without_charge), static_cast<long long>(refunds_unrecorded),
      static_cast<long long>(refunded.size()), static_cast<long long>(payments_refunded_twice),
      static_cast<long long>(refunded_not_recorded), static_cast<long long>(recorded_not_refunded));
}

// Without faults every cancel with refund goes through end to end: the
// refund names the sale by its authorisation code and reference number,
// which the terminal checks.
TEST_P(CardFault, CancelWithRefundGoesThroughTheTerminal) {
  {
    Child setup({CARD_KILLEE_PATH, Root(), "setup", Connector()});
    ASSERT_EQ(setup.Wait(), 0);
  }
  TFaultServer S(Root(), 77, 18);
  std::map<std::string, int> said;
  {
    Child run({CARD_KILLEE_PATH, Root(), "faults", "3", "3", "77", Connector()});
    for (std::string line; run.Line(&line);) ++said[line];
    ASSERT_EQ(run.Wait(), 0);
  }
  EXPECT_EQ(said["cancel recorded"], 3);
  const TFaultRecord term = Terminal();
  EXPECT_EQ(term.violations, std::vector<std::string>{});
  EXPECT_EQ(term.refunds.size(), 3u);
  EXPECT_EQ(Rows(db + "payments.db", "SELECT COUNT(*) FROM payments WHERE server_status = 105"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(Rows(db + "payments.db", "SELECT COUNT(*) FROM payments WHERE server_status = -105"),
            std::vector<std::string>{"3"});
}

INSTANTIATE_TEST_SUITE_P(Connectors, CardFault, ::testing::Values("Dualbridge", "Microbridge"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// Card cancels under SIGKILL: the process cancels card payments the server
// took (the server's stand-in lives here, outside it: "cancel_pay" and
// "check_pays" over its real protocol), refunding each on the terminal
// stand-in and printing its return receipt on the register emulator; it is
// killed at a random step (seeded), started again (the start-up check, the
// cashier's answers from the terminal's and the register's records) and
// goes on. Three payments in turn are of one amount. The first runs kill
// it at each named step of the cancel in turn (the request marked, the
// server's answer received and not yet stored, the answer stored, the
// terminal's answer of the refund received with the connector's row
// written and not yet kept, the refund made, the return receipt printed,
// the cancel recorded), the next ones at random steps. In the end every
// payment is cancelled once: the terminal made one refund per payment and
// no second one, the server accepted one cancel per payment and saw no
// repeat, the register printed one return receipt per cancel, and the card
// operations file holds one refund row per refund, amount by amount.
// TILLPOST_CANCEL_KILLS and TILLPOST_CANCEL_KILL_PAYMENTS set a longer
// series.
//
// The same with refunds given back short: the terminal stand-in approves
// the first refund of each cancel for a third of the payment, the repeats
// for the rest. The process is killed at the steps of that path too (the
// short answer received with the connector's row written and not yet
// kept, the short refund recorded, the answer of the rest received and not
// yet kept). In the end the terminal's refunds for each payment sum to its
// amount, no return receipt was printed before the rest was given back,
// and the rest holds as above; TILLPOST_CANCEL_SHORT_KILLS sets a longer
// series.
//
// The same again where the terminal's approvals of the refunds name no
// amount (the micro module's authorisation answer with its amount field all
// zeros): each refund is taken for the amount asked, never for one of
// nothing, so each payment is given back whole once.
class CardCancelKill : public CardFault {
 protected:
  void Series(bool Short, bool Untold = false);
  // The installation laid out for a cancel series: three payments in turn
  // share the amount of their refund, so the terminal allows three refunds
  // of one amount.
  void LayOut() {
    {
      Child setup({CARD_KILLEE_PATH, Root(), "setup", Connector()});
      ASSERT_EQ(setup.Wait(), 0);
    }
    WriteIniString(Connector() == "Dualbridge" ? Root() + "/DC/dualconnector-sim.ini" : Root() + "/UCS/micromgl.cfg",
                   "SIM", "RefundsPerAmount", "3");
  }
  // Card payments charged by the killee ("charges" with Args), each taken by
  // the server's stand-in Point; *AmountOf their amounts in kopecks by id.
  void Charge(sim::PointServer& Point, int Payments, const std::vector<std::string>& Args,
              std::map<std::string, std::int64_t>* AmountOf) {
    std::vector<std::string> command = {CARD_KILLEE_PATH, Root(), "charges", std::to_string(Payments)};
    command.insert(command.end(), Args.begin(), Args.end());
    command.push_back(Connector());
    Child charges(command);
    std::vector<sim::PointServer::Payment> taken;
    for (std::string line; charges.Line(&line);) {
      if (line.rfind("pay ", 0) != 0) continue;
      sim::PointServer::Payment p;
      std::istringstream in(line.substr(4));
      in >> p.id >> p.receipt >> p.server_id;
      p.status = 10;
      taken.push_back(p);
    }
    ASSERT_EQ(charges.Wait(), 0);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(Payments));
    Point.Restore(taken, 900000);
    for (const std::string& row :
         Rows(db + "payments.db",
              "SELECT id || '|' || CAST(round(amount_pl * 100) AS INTEGER) FROM payments WHERE "
              "server_status = 10"))
      (*AmountOf)[row.substr(0, row.find('|'))] = std::stoll(row.substr(row.find('|') + 1));
  }
};

TEST_P(CardCancelKill, OneRefundOneCancelOneReturnReceiptWhereverTheCancelIsKilled) { Series(false); }

TEST_P(CardCancelKill, RefundsGivenBackShortSumToThePaymentWhereverTheCancelIsKilled) { Series(true); }

TEST_P(CardCancelKill, RefundsWhoseApprovalsNameNoAmountAreMadeOnceWhereverTheCancelIsKilled) {
  if (Connector() != "Microbridge") GTEST_SKIP() << "the DualConnector stand-in names every amount";
  Series(false, true);
}

void CardCancelKill::Series(bool Short, bool Untold) {
  const int payments = EnvInt("TILLPOST_CANCEL_KILL_PAYMENTS", Short ? 6 : 8);
  const int kills = EnvInt(Short ? "TILLPOST_CANCEL_SHORT_KILLS" : "TILLPOST_CANCEL_KILLS", 3);
  // A fixed seed of each connector's series.
  const bool dual = std::string(Connector()) == "Dualbridge";
  const unsigned seed =
      static_cast<unsigned>(EnvInt("TILLPOST_KILL_SEED", Short ? (dual ? 31 : 7207) : (dual ? 13 : 6101)));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  ASSERT_NO_FATAL_FAILURE(LayOut());
  // The installation's keys are laid out now: the point's certificate, and
  // Sender.ini pointing at the stand-in.
  TFaultServer stand_in(Root(), seed, 0);
  sim::GateServer& server = stand_in.server;
  sim::PointServer& point = stand_in.point;
  // The payments' amounts in kopecks, by id.
  std::map<std::string, std::int64_t> amount_of;
  ASSERT_NO_FATAL_FAILURE(Charge(point, payments, {std::to_string(seed)}, &amount_of));
  if (Untold) WriteIniString(Root() + "/UCS/micromgl.cfg", "SIM", "AuthAmount", "zero");

  std::map<std::string, int> said;
  // The terminal's refunds by the payment whose cancel made them, and the
  // sums they gave back (kopecks); those made outside a cancel.
  std::map<std::string, std::size_t> refunds_of;
  std::map<std::string, std::int64_t> given_of;
  std::size_t refunds_outside = 0;
  // Return receipts on the register beyond the payments of their amount
  // given back whole, after any run.
  std::int64_t returns_early = 0;
  int killed = 0, runs = 0;
  bool all = false;
  // First a run killed at each named step of the cancel, in turn; then runs
  // killed at random steps; then runs to the end.
  const std::vector<std::string> points =
      Short ? std::vector<std::string>{"refund answered", "refund short", "rest answered", "refund made",
                                       "return printed", "cancel recorded"}
            : std::vector<std::string>{"cancel marked", "cancel answered", "cancel stored",  "refund answered",
                                       "refund made",   "return printed",  "cancel recorded"};
  std::map<std::string, int> hit;
  const int named = static_cast<int>(points.size());
  for (int k = 0; k < named + kills + 3 && !all; ++k) {
    const bool at_point = k < named;
    const bool kill = k < named + kills;
    // After a random number of steps, within the time a step took.
    const int target = 1 + static_cast<int>(rnd() % 6u);
    const double within = std::uniform_real_distribution<double>(0, 1)(rnd);
    if (at_point) ::setenv("TILLPOST_CANCEL_KILL_AT", points[k].c_str(), 1);
    const TFaultRecord term_before = Terminal();
    const std::size_t refunds_before = term_before.refunds.size();
    const std::int64_t sum_before = Sum(term_before.refunds);
    Child run(Short ? std::vector<std::string>{CARD_KILLEE_PATH, Root(), "cancels", "short", Connector()}
                    : std::vector<std::string>{CARD_KILLEE_PATH, Root(), "cancels", Connector()});
    ::unsetenv("TILLPOST_CANCEL_KILL_AT");
    ++runs;
    // The payment whose cancel runs, and the terminal's refunds the run
    // told of.
    std::string cancelling;
    std::size_t told = 0;
    std::int64_t told_sum = 0;
    int seen = 0;
    auto last = std::chrono::steady_clock::now();
    auto gap = std::chrono::milliseconds(5);
    bool ended = true;
    std::string step;
    for (std::string line; run.Line(&line);) {
      if (line == "all cancelled") all = true;
      if (line.rfind("step ", 0) == 0) ++said[line.substr(5)];
      if (line.rfind("cancelling ", 0) == 0) cancelling = line.substr(11);
      if (line.rfind("refunded ", 0) == 0) {
        std::istringstream in(line.substr(9));
        std::string id;
        std::size_t n = 0;
        std::int64_t given = 0;
        in >> id >> n >> given;
        refunds_of[id] += n;
        given_of[id] += given;
        told += n;
        told_sum += given;
        cancelling.clear();
      }
      if (line.rfind("killpoint ", 0) == 0) {
        ++hit[line.substr(10)];
        ended = false;
        step = line.substr(10);
      }
      // Once killed, the lines it wrote before it died are still read.
      if (!kill || at_point || !ended || line.rfind("step ", 0) != 0) continue;
      const auto now = std::chrono::steady_clock::now();
      gap = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(now - last), std::chrono::milliseconds(100));
      last = now;
      if (++seen >= target) {
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(gap * within));
        ::kill(run.pid, SIGKILL);
        ended = false;
        step = line.substr(5);
      }
    }
    const int rc = run.Wait();
    if (ended) {
      ASSERT_EQ(rc, 0) << "the run failed on its own";
    } else {
      ++killed;
      ++said["killed after " + step];
      all = false;
    }
    // Refunds the killed run made and could not tell are those of the
    // cancel it was killed in.
    const TFaultRecord term_after = Terminal();
    const std::size_t refunds_after = term_after.refunds.size();
    if (refunds_after > refunds_before + told) {
      const std::size_t untold = refunds_after - refunds_before - told;
      if (cancelling.empty()) {
        refunds_outside += untold;
      } else {
        refunds_of[cancelling] += untold;
        given_of[cancelling] += Sum(term_after.refunds) - sum_before - told_sum;
      }
    }
    // No return receipt of an amount beyond its payments given back whole.
    std::map<std::int64_t, std::int64_t> whole;
    for (const auto& [id, amount] : amount_of) whole[amount] += given_of[id] >= amount;
    const std::vector<std::string> returns =
        Rows(db + "FREmul.db", "SELECT CAST(round(abs(amount) * 100) AS INTEGER) FROM documents WHERE kind = 1 AND "
                               "operation = 3");
    std::map<std::int64_t, std::int64_t> printed;
    for (const std::string& a : returns) ++printed[std::stoll(a)];
    std::int64_t early = 0;
    for (const auto& [amount, n] : printed) early += std::max<std::int64_t>(n - whole[amount], 0);
    if (early > returns_early)
      ADD_FAILURE() << "a return receipt printed before its payment was given back whole, in the run killed after "
                    << (ended ? std::string("none") : step);
    returns_early = std::max(returns_early, early);
    // The cashier starts the program again later: a request the killed run
    // left has timed out by then.
    Exec(db + "payments.db", "UPDATE [pay_intents] SET [date_intent] = DateTime('now', 'localtime', '-1 hour');");
  }
  for (const std::string& p : points) EXPECT_EQ(hit[p], 1) << "the kill point \"" << p << "\" never reached";
  EXPECT_TRUE(all) << "cancels left unfinished";

  const TFaultRecord term = Terminal();
  EXPECT_EQ(term.violations, std::vector<std::string>{}) << "the terminal saw a repeat or a malformed request";
  auto amounts = [](const std::vector<std::string>& rows) {
    std::multiset<std::int64_t> m;
    for (const std::string& a : rows) m.insert(std::stoll(a));
    return m;
  };
  const std::multiset<std::int64_t> recorded = amounts(
      Rows(db + "payments.db", "SELECT CAST(round(amount_pl * 100) AS INTEGER) FROM payments WHERE server_status = 105"));
  const std::multiset<std::int64_t> cancel_rows = amounts(Rows(
      db + "payments.db", "SELECT CAST(round(-amount_pl * 100) AS INTEGER) FROM payments WHERE server_status = -105"));
  const std::multiset<std::int64_t> return_receipts = amounts(Rows(
      db + "FREmul.db", "SELECT CAST(round(abs(amount) * 100) AS INTEGER) FROM documents WHERE kind = 1 AND "
                        "operation = 3"));
  // Refunds of an amount beyond the cancels of that amount recorded; given
  // back short, the payments given back more than paid.
  std::int64_t second_refunds = 0;
  if (Short) {
    for (const auto& [id, amount] : amount_of) second_refunds += given_of[id] > amount;
  } else {
    for (std::int64_t a : std::set<std::int64_t>(term.refunds.begin(), term.refunds.end()))
      if (term.refunds.count(a) > recorded.count(a))
        second_refunds += static_cast<std::int64_t>(term.refunds.count(a) - recorded.count(a));
  }
  EXPECT_EQ(second_refunds, 0) << "refunded twice";
  // One refund each for the payments cancelled: three share an amount, so
  // the counts of an amount cannot tell one refunded twice and another never.
  // Given back short, refunds summing to the payment's amount, and those of
  // two refunds (a short one and the rest) counted.
  std::int64_t refunded_other_than_once = 0, in_two = 0;
  std::string refunds_off;
  for (const auto& p : point.Payments()) {
    in_two += refunds_of[p.id] == 2;
    if (Short ? given_of[p.id] != amount_of[p.id] : refunds_of[p.id] != 1) {
      ++refunded_other_than_once;
      refunds_off += " " + p.id + ": " + std::to_string(refunds_of[p.id]) + " refunds of " +
                     std::to_string(given_of[p.id]) + " for " + std::to_string(amount_of[p.id]) + ";";
    }
  }
  EXPECT_EQ(refunded_other_than_once, 0) << (Short ? "payments whose refunds do not sum to their amount:"
                                                   : "payments the terminal refunded other than once:")
                                         << refunds_off;
  EXPECT_EQ(returns_early, 0) << "return receipts printed before the payment was given back whole";
  if (Short) {
    EXPECT_GE(in_two, 1) << "no refund was given back short";
  }
  EXPECT_EQ(refunds_outside, 0u) << "refunds the terminal made outside a cancel";
  // The card operations file: one refund row for each refund made, amount
  // by amount, whether the connector wrote it or the cashier's answer did.
  const TFileRecord file = CardFile(db);
  std::string rows_off;
  for (std::int64_t a : std::set<std::int64_t>(term.refunds.begin(), term.refunds.end()))
    if (file.refunds.count(a) != term.refunds.count(a))
      rows_off += " " + std::to_string(a) + ": " + std::to_string(term.refunds.count(a)) + " refunds made, " +
                  std::to_string(file.refunds.count(a)) + " rows;";
  EXPECT_EQ(file.refunds, term.refunds) << "card operations file refund rows other than one per refund made:"
                                        << rows_off;
  EXPECT_EQ(file.claimed, 0) << "rows of the cashier's answer carrying what the terminal did not give";
  EXPECT_EQ(recorded.size(), static_cast<std::size_t>(payments)) << "payments not cancelled";
  if (Short) {
    EXPECT_EQ(Sum(term.refunds), Sum(recorded)) << "refunds made other than the cancels recorded";
  } else {
    EXPECT_EQ(term.refunds, recorded) << "refunds made other than the cancels recorded";
  }
  EXPECT_EQ(cancel_rows, recorded) << "cancellation rows other than one per cancel";
  EXPECT_EQ(return_receipts, recorded) << "return receipts other than one per cancel";
  EXPECT_EQ(Rows(db + "payments.db", "SELECT COUNT(*) FROM pay_intents"), std::vector<std::string>{"0"});
  // The server: one accepted cancel per payment, no repeat.
  std::map<std::string, int> accepted;
  for (const auto& c : point.CancelRequests())
    if (!c.repeat && c.new_server_id > 0) ++accepted[c.request.value("server_id", std::string())];
  std::int64_t not_once = 0;
  for (const auto& p : point.Payments())
    if (accepted[std::to_string(p.server_id)] != 1) ++not_once;
  EXPECT_EQ(not_once, 0) << "payments whose cancel the server accepted other than once";
  EXPECT_EQ(point.CancelRepeats(), std::vector<std::string>{});
  EXPECT_TRUE(server.Violations().empty());
  std::int64_t polls = 0;
  for (const auto& r : server.Requests()) polls += r.type == "check_pays";
  // The short path's kills all fall after the server's answer is stored.
  if (!Short) {
    EXPECT_GE(polls, 1) << "no cancel was ever left without its answer";
  }
  // The money leaving the till: one cash row per cancel.
  EXPECT_EQ(amounts(Rows(db + "cash.db", "SELECT CAST(round(abs(amount) * 100) AS INTEGER) FROM cash WHERE "
                                         "operation_type = 3")),
            recorded)
      << "cash rows other than one per cancel";
  std::int64_t broken = 0;
  for (const char* f : {"payments.db", "payments_param.db", "cash.db"})
    if (Rows(db + f, "PRAGMA integrity_check") != std::vector<std::string>{"ok"}) ++broken;
  EXPECT_EQ(broken, 0);

  std::string course;
  for (const auto& [what, n] : said) course += (course.empty() ? "" : ", ") + what + " " + std::to_string(n);
  std::printf(
      "card cancel kill series%s%s (%s): seed %u, %d payments, three in turn of one amount, %d runs, %d killed; "
      "refunds made %zu (payments given back in two %lld), cancels recorded %zu, return receipts %zu (printed "
      "before given back whole %lld), card operations file refund rows %zu, %s %lld, %s %lld, cancels accepted by "
      "the server other than once %lld, repeated cancels %zu, state polls %lld; steps: %s\n",
      Short ? ", refunds given back short" : "", Untold ? ", approvals naming no amount" : "", Connector().c_str(),
      seed, payments, runs, killed, term.refunds.size(), static_cast<long long>(in_two), recorded.size(),
      return_receipts.size(), static_cast<long long>(returns_early), file.refunds.size(),
      Short ? "payments given back more than paid" : "second refunds", static_cast<long long>(second_refunds),
      Short ? "payments whose refunds do not sum to their amount" : "payments refunded other than once",
      static_cast<long long>(refunded_other_than_once), static_cast<long long>(not_once), point.CancelRepeats().size(),
      static_cast<long long>(polls), course.c_str());
}

// A refund given back short whose answer is lost after the terminal acted,
// before the connector wrote its row (Dualbridge's time-out, Microbridge's
// lost link), through the real connector and its stand-in: the terminal
// gives back a third of each payment. The cashier answers from the
// terminal's journal, with the amount it shows: "made" in place, "not
// made" in place (the cashier saw less than asked), and in the window
// before the repeat, a payment each. Each is booked for the third, the
// rest alone goes to the terminal, and the return receipt of the whole is
// printed once, after the whole is back: never a return receipt before,
// never the whole sent again.
TEST_P(CardCancelKill, ALostShortRefundIsBookedForWhatTheTerminalGaveBack) {
  const int payments = 3;
  ASSERT_NO_FATAL_FAILURE(LayOut());
  TFaultServer stand_in(Root(), 0, 0);
  sim::PointServer& point = stand_in.point;
  // Each of its own amount, so the amounts told show whose was entered.
  std::map<std::string, std::int64_t> amount_of;
  ASSERT_NO_FATAL_FAILURE(Charge(point, payments, {"4242", "distinct"}, &amount_of));

  Child run({CARD_KILLEE_PATH, Root(), "cancels", "lost", Connector()});
  std::map<std::string, std::int64_t> given_of;
  std::map<std::string, std::size_t> refunds_of;
  std::vector<std::int64_t> amounts_told;
  std::map<std::string, int> said;
  bool all = false;
  for (std::string line; run.Line(&line);) {
    if (line == "all cancelled") all = true;
    if (line.rfind("step ", 0) == 0) ++said[line.substr(5)];
    if (line.rfind("step refund amount ", 0) == 0) amounts_told.push_back(std::stoll(line.substr(19)));
    if (line.rfind("refunded ", 0) == 0) {
      std::istringstream in(line.substr(9));
      std::string id;
      std::size_t n = 0;
      std::int64_t given = 0;
      in >> id >> n >> given;
      refunds_of[id] += n;
      given_of[id] += given;
    }
    if (line.rfind("returns ", 0) == 0) {
      // No return receipt beyond the payments given back whole so far.
      std::int64_t whole = 0;
      for (const auto& [id, amount] : amount_of) whole += given_of[id] >= amount;
      EXPECT_LE(std::stoll(line.substr(8)), whole) << "a return receipt printed before the whole was given back";
    }
  }
  ASSERT_EQ(run.Wait(), 0);
  std::string course;
  for (const auto& [what, n] : said) course += (course.empty() ? "" : ", ") + what + " " + std::to_string(n);
  std::printf("lost short refunds (%s): steps: %s\n", Connector().c_str(), course.c_str());
  EXPECT_TRUE(all) << "cancels left unfinished";
  // Each answer carried a third of its payment, as the journal shows.
  EXPECT_EQ(said["refund answered made"], 1);
  EXPECT_EQ(said["refund answered not made"], 1);
  EXPECT_EQ(said["window refund made"], 1);
  // In the order of the cancels, each payment's own third.
  std::vector<std::int64_t> thirds;
  for (const auto& [id, amount] : amount_of) thirds.push_back(amount / 3);
  ASSERT_EQ(std::set<std::int64_t>(thirds.begin(), thirds.end()).size(), thirds.size()) << "amounts not distinct";
  EXPECT_EQ(amounts_told, thirds);

  const TFaultRecord term = Terminal();
  EXPECT_EQ(term.violations, std::vector<std::string>{});
  int lost = 0;
  for (const auto& [kind, n] : term.faults) lost += n;
  EXPECT_EQ(lost, payments) << "the first refunds' answers were not lost each";
  for (const auto& [id, amount] : amount_of) {
    SCOPED_TRACE(id);
    // A third, then the rest alone: the whole never sent again.
    EXPECT_EQ(refunds_of[id], 2u);
    EXPECT_EQ(given_of[id], amount);
  }
  auto amounts = [](const std::vector<std::string>& rows) {
    std::multiset<std::int64_t> m;
    for (const std::string& a : rows) m.insert(std::stoll(a));
    return m;
  };
  std::multiset<std::int64_t> paid;
  for (const auto& [id, amount] : amount_of) paid.insert(amount);
  EXPECT_EQ(amounts(Rows(db + "FREmul.db",
                         "SELECT CAST(round(abs(amount) * 100) AS INTEGER) FROM documents WHERE "
                         "kind = 1 AND operation = 3")),
            paid);
  EXPECT_EQ(amounts(Rows(db + "payments.db",
                         "SELECT CAST(round(amount_pl * 100) AS INTEGER) FROM payments WHERE "
                         "server_status = 105")),
            paid);
  // The card operations file: a row per refund the terminal made, of its
  // amount; those of the cashier's answer carry nothing the terminal did
  // not give.
  EXPECT_EQ(CardFile(db).refunds, term.refunds);
  EXPECT_EQ(CardFile(db).claimed, 0);
  std::int64_t accepted = 0;
  for (const auto& c : point.CancelRequests()) accepted += !c.repeat && c.new_server_id > 0;
  EXPECT_EQ(accepted, payments);
  EXPECT_EQ(Rows(db + "payments.db", "SELECT COUNT(*) FROM pay_intents"), std::vector<std::string>{"0"});
}

INSTANTIATE_TEST_SUITE_P(Connectors, CardCancelKill, ::testing::Values("Dualbridge", "Microbridge"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
}  // namespace tp
