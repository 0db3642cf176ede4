// The payment road under SIGKILL, on every register plug-in with its
// stand-in: a process takes queues of cash and card payments through the
// real run and the scripted card connector; it is killed at a random moment,
// started again for the check of interrupted receipts, and the books are
// compared with the register's own record of its documents (the emulator's
// file, the Alfa-Project device's fiscal storage, the driver stand-ins'
// journals). Three shapes of the restart: "a" the check first; "b" the
// register unreachable at the first check and a cash-in tried before it is
// back; "c" a failed update of one payment in the middle of the run.
// A few kills run here; scripts/kill-series.sh runs the long series
// (TILLPOST_KILLS kills of TILLPOST_KILL_PAYMENTS-payment runs).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "alfasim/alfa_simulator.h"
#include "db_fixture.h"
#include "kill/kill_child.h"

namespace tp {
namespace {

using test::Child;
using test::EnvInt;

const char* const kRegisters[] = {"Mockreg", "Serialreg", "Tallyhost", "Comreg"};
const char* const kShapes[] = {"a", "b", "c"};
const int kFaultSeeds[] = {5401, 778};

// A fiscal receipt as the register keeps it.
struct TDoc {
  int64_t number = 0;
  int64_t cents = 0;
};

// What one restart came to; the totals of the series.
struct PayTally {
  int kills = 0, completed = 0, finished = 0, listed_new = 0, cash_ins_refused = 0;
  std::int64_t without_payment = 0, twice = 0, on_another = 0, cash_off = 0, total_off = 0, broken = 0,
               waiting = 0, docs_off = 0, cash_in_let_through = 0;
};

using Param = std::tuple<int, int>;  // register, shape

// The killed program: the build's own, or a copy a long series runs from.
std::string Killee() {
  const char* v = std::getenv("TILLPOST_KILLEE");
  return v && *v ? v : KILLEE_PATH;
}

class PaymentKill : public test::DBTest, public ::testing::WithParamInterface<Param> {
 protected:
  std::string Root() const { return tmp.path(); }
  std::string Name() const { return kRegisters[std::get<0>(GetParam())]; }
  std::string Shape() const { return kShapes[std::get<1>(GetParam())]; }
  std::vector<std::string> Rows(const std::string& file, const std::string& sql) { return DBTest::Rows(db + file, sql); }
  std::string One(const std::string& file, const std::string& sql) { return Rows(file, sql).at(0); }
  std::int64_t Num(const std::string& file, const std::string& sql) { return Count(db + file, sql); }

  // The register's fiscal receipts of sale, from its own record.
  std::vector<TDoc> RegisterReceipts() {
    std::vector<TDoc> out;
    if (Name() == "Mockreg") {
      for (const std::string& r : Rows("FREmul.db", "SELECT number || ' ' || CAST(round(amount * 100) AS INTEGER) "
                                                    "FROM documents WHERE kind = 1 AND operation = 1"))
        out.push_back(Parse(r));
    } else if (Name() == "Serialreg" && !alfa_) {
      // The device of the fault series lives in the child, which leaves its receipts.
      std::ifstream in(db + "alfa.receipts");
      std::string line;
      while (std::getline(in, line)) out.push_back(Parse(line));
    } else if (Name() == "Serialreg") {
      for (const sim::TAlfaFNDocument& d : alfa_->State().fn_documents)
        if (d.type == 3 && d.operation == 1) out.push_back({d.number, d.amount});
    } else {
      const bool shtrih = Name() == "Tallyhost";
      const std::string state = Root() + (shtrih ? "/drvfr.json" : "/fptr10.json");
      std::ifstream in(state);
      const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
      const size_t count = j.is_object() ? j.value("documents", size_t{0}) : 0;
      std::ifstream docs(state + ".docs");
      std::string line;
      for (size_t i = 0; i < count && std::getline(docs, line); ++i) {
        const nlohmann::json d = nlohmann::json::parse(line, nullptr, false);
        if (!d.is_object() || d.value("kind", "") != "receipt") continue;
        if (shtrih && (d.value("cancelled", false) || !d.value("closed", false) || d.value("check_type", -1) != 0))
          continue;
        if (!shtrih && d.value("receipt_type", "") != "LIBFPTR_RT_SELL") continue;
        // The Shtrih-M driver counts money in 1/10000.
        const int64_t total = d.value("total", int64_t{0});
        out.push_back({d.value("number", int64_t{0}), shtrih ? total / 100 : total});
      }
    }
    return out;
  }
  // Register documents that are cash put in.
  int64_t RegisterCashIns() {
    if (Name() == "Mockreg") return Num("FREmul.db", "SELECT count(*) FROM documents WHERE kind = 2");
    if (Name() == "Serialreg") return alfa_->State().cash_in / 10000;  // each 100.00
    const std::string state = Root() + (Name() == "Tallyhost" ? "/drvfr.json" : "/fptr10.json");
    std::ifstream docs(state + ".docs");
    std::string line;
    int64_t n = 0;
    while (std::getline(docs, line))
      if (line.find("\"cash_in\"") != std::string::npos) ++n;
    return n;
  }
  static TDoc Parse(const std::string& row) {
    long long number = 0, cents = 0;
    std::sscanf(row.c_str(), "%lld %lld", &number, &cents);
    return {number, cents};
  }

  std::unique_ptr<sim::TAlfaSimulator> alfa_;
};

TEST_P(PaymentKill, BooksAgreeWithTheRegister) {
  const int kills = EnvInt("TILLPOST_KILLS", 2);
  const int payments = EnvInt("TILLPOST_KILL_PAYMENTS", 16);
  const unsigned seed = static_cast<unsigned>(EnvInt("TILLPOST_KILL_SEED", static_cast<int>(::getpid())));
  std::mt19937 rnd(seed + static_cast<unsigned>(std::get<0>(GetParam()) * 3 + std::get<1>(GetParam())));
  ::setenv("TILLPOST_KILL_REGISTER", Name().c_str(), 1);
  if (Name() == "Serialreg") {
    alfa_ = std::make_unique<sim::TAlfaSimulator>();
    ::setenv("TILLPOST_KILL_PORT", alfa_->PortPath().c_str(), 1);
  }
  {
    Child setup({Killee(), Root(), "setup"});
    ASSERT_EQ(setup.Wait(), 0);
  }
  PayTally t;
  int64_t cash_in_rows = 0, cash_in_cents = 0;
  // Rows the run reports: the payments and one card-fee row per card queue.
  const int rows = payments + payments / 16 + 1;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE(Name() + " shape " + Shape() + ", kill " + std::to_string(k) + ", seed " + std::to_string(seed));
    // The kill falls at a random moment of a random row: after that row's
    // predecessor, within the time the row before took.
    const int target = static_cast<int>(rnd() % static_cast<unsigned>(rows));
    const double within = std::uniform_real_distribution<double>(0, 1)(rnd);
    {
      Child run({Killee(), Root(), "run", std::to_string(payments), std::to_string(rnd()), Shape()});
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
    const int64_t cash_docs_before = RegisterCashIns();
    {
      Child recover({Killee(), Root(), "recover", Shape()});
      std::string line, last;
      int first_waiting = 0;
      bool refused = false, recorded = false;
      while (recover.Line(&line)) {
        int a = 0, b = 0, c = 0;
        if (std::sscanf(line.c_str(), "unreachable %d %d %d", &a, &b, &c) == 3) first_waiting = c;
        if (line.rfind("cashin ", 0) == 0) {
          refused = line.find("refused") != std::string::npos;
          recorded = line.find("recorded") != std::string::npos;
        }
        last = line;
      }
      ASSERT_EQ(recover.Wait(), 0) << last;
      int finished = 0, listed = 0, waiting = 0, unfinished = 0;
      ASSERT_EQ(std::sscanf(last.c_str(), "recovered %d %d %d %d", &finished, &listed, &waiting, &unfinished), 4)
          << last;
      t.finished += finished;
      t.listed_new += listed;
      if (Shape() == "b") {
        // While a receipt waits for the unreachable register, no cash-in.
        if (first_waiting > 0) {
          EXPECT_TRUE(refused) << "a cash-in went past the check while " << first_waiting << " receipts waited";
          EXPECT_FALSE(recorded);
          t.cash_ins_refused += refused ? 1 : 0;
          t.cash_in_let_through += refused ? 0 : 1;
        }
        if (recorded) {
          ++cash_in_rows;
          cash_in_cents += 10000;
        }
        EXPECT_EQ(RegisterCashIns() - cash_docs_before, recorded ? 1 : 0);
      }
    }

    // The register's receipts against the finished payments.
    const std::vector<TDoc> receipts = RegisterReceipts();
    std::map<int64_t, int64_t> on_register;  // number -> cents
    for (const TDoc& d : receipts) on_register[d.number] = d.cents;
    const std::vector<std::string> paid_rows =
        Rows("payments.db", "SELECT kkm_receipt || ' ' || CAST(round(amount_pl * 100) AS INTEGER) FROM payments "
                            "WHERE server_status = -10");
    std::set<int64_t> paid_docs;
    int64_t on_another = 0;
    for (const std::string& r : paid_rows) {
      const TDoc p = Parse(r);
      paid_docs.insert(p.number);
      auto it = on_register.find(p.number);
      if (it == on_register.end() || it->second != p.cents) ++on_another;
    }
    const int64_t twice = static_cast<int64_t>(paid_rows.size() - paid_docs.size());
    // A receipt without a finished payment is allowed only for a payment
    // still listed at -100 whose receipt the desk knows may be printed (its
    // intent kept, the cashier asked); one the desk calls not printed would
    // be printed again.
    std::multiset<int64_t> listed_cents;
    for (const std::string& r :
         Rows("payments.db", "SELECT CAST(round(p.amount_pl * 100) AS INTEGER) FROM payments AS p JOIN pay_intents "
                             "AS i ON i.id = p.id AND i.receipt = p.receipt WHERE p.server_status = -100"))
      listed_cents.insert(std::stoll(r));
    int64_t without_payment = 0;
    for (const TDoc& d : receipts) {
      if (paid_docs.count(d.number)) continue;
      auto it = listed_cents.find(d.cents);
      if (it == listed_cents.end()) {
        ++without_payment;
      } else {
        listed_cents.erase(it);
      }
    }
    EXPECT_EQ(without_payment, 0) << "receipts on the register without a payment";
    EXPECT_EQ(twice, 0) << "payments sharing a receipt";
    EXPECT_EQ(on_another, 0) << "payments finished on a document that is not their receipt";
    EXPECT_EQ(Num("payments.db", "SELECT count(*) FROM payments WHERE server_status = -10 AND kkm_receipt <= 0"), 0);
    const int64_t docs_off =
        static_cast<int64_t>(receipts.size()) - static_cast<int64_t>(paid_rows.size()) -
        Num("payments.db", "SELECT count(*) FROM payments AS p JOIN pay_intents AS i ON i.id = p.id AND "
                           "i.receipt = p.receipt WHERE p.server_status = -100");
    EXPECT_LE(docs_off, 0) << "register receipts beyond the payments";

    // Cash: one row per finished payment, the same money (and the cash-ins).
    const std::int64_t paid = static_cast<int64_t>(paid_rows.size());
    const std::int64_t cash_rows = Num("cash.db", "SELECT count(*) FROM cash");
    const std::int64_t cash_cents = Num("cash.db", "SELECT ifnull(round(sum(amount) * 100), 0) FROM cash");
    const std::int64_t paid_cents =
        Num("payments.db", "SELECT ifnull(round(sum(amount_pl) * 100), 0) FROM payments WHERE server_status = -10");
    EXPECT_EQ(cash_rows, paid + cash_in_rows);
    EXPECT_EQ(cash_cents, paid_cents + cash_in_cents);
    EXPECT_EQ(Num("cash.db", "SELECT ifnull(round(sum(amount) * 100), 0) FROM shifts_amount"), cash_cents);
    std::int64_t total_off = 0;
    if (Name() == "Mockreg") {
      // The emulator's grand total and shift total against its receipts.
      const std::int64_t lines_cents =
          Num("FREmul.db", "SELECT ifnull(round(sum(amount) * 100), 0) FROM registration");
      EXPECT_EQ(Num("FREmul.db", "SELECT count(*) FROM registration"), static_cast<int64_t>(receipts.size()));
      const std::int64_t total_cents = Num(
          "FREmul.db", "SELECT ifnull(round(CAST(value AS REAL) * 100), 0) FROM settings WHERE name = 'total_amount'");
      EXPECT_EQ(total_cents, lines_cents);
      EXPECT_EQ(Num("FREmul.db", "SELECT ifnull(round(sum(amount) * 100), 0) FROM shift"), lines_cents);
      total_off = total_cents != lines_cents ? 1 : 0;
    }
    // Nothing waits that the register could answer; every file is sound.
    const std::int64_t waiting = Num("payments.db", "SELECT count(*) FROM pay_intents");
    EXPECT_EQ(waiting, 0);
    std::int64_t broken = 0;
    std::vector<std::string> files = {"payments.db", "payments_param.db", "cash.db", "sender.db"};
    if (Name() == "Mockreg") files.push_back("FREmul.db");
    for (const std::string& f : files)
      if (One(f, "PRAGMA integrity_check") != "ok") ++broken;
    EXPECT_EQ(broken, 0);

    t.without_payment += without_payment;
    t.twice += twice;
    t.on_another += on_another;
    t.docs_off += docs_off > 0 ? docs_off : 0;
    t.cash_off += (cash_rows != paid + cash_in_rows || cash_cents != paid_cents + cash_in_cents) ? 1 : 0;
    t.total_off += total_off;
    t.broken += broken;
    t.waiting += waiting;
    if (HasFailure()) break;
  }
  const std::int64_t listed = Num("payments.db", "SELECT count(*) FROM payments WHERE server_status = -100");
  std::printf(
      "kill series %s shape %s: seed %u, runs of %d payments: %d killed, %d completed; receipts found and "
      "finished at start %d, payments listed for the cashier %lld (new at the checks %d); receipts without a "
      "payment %lld, payments fiscalised twice %lld, payments finished on another document %lld, register receipts "
      "beyond the payments %lld, checks with cash off the payments %lld, with the grand total off %lld, damaged "
      "files %lld, receipts left waiting %lld, cash-ins refused while a receipt waited %d, let through %lld; "
      "finished payments %lld, register receipts %lld\n",
      Name().c_str(), Shape().c_str(), seed, payments, t.kills, t.completed, t.finished,
      static_cast<long long>(listed), t.listed_new, static_cast<long long>(t.without_payment),
      static_cast<long long>(t.twice), static_cast<long long>(t.on_another), static_cast<long long>(t.docs_off),
      static_cast<long long>(t.cash_off), static_cast<long long>(t.total_off), static_cast<long long>(t.broken),
      static_cast<long long>(t.waiting), t.cash_ins_refused, static_cast<long long>(t.cash_in_let_through),
      static_cast<long long>(Num("payments.db", "SELECT count(*) FROM payments WHERE server_status = -10")),
      static_cast<long long>(RegisterReceipts().size()));
}

// Failures and silences of the register at random steps of receipts (the
// open, a registration, the close before or after the document is made, the
// last-document query), each run followed by the desk's check, the cashier's
// answers from the register's journal and the carry-out of what the desk
// lists as not printed. Six payments run here (four on the Alfa-Project
// device); scripts/fault-series.sh
// runs the long series (TILLPOST_FAULT_PAYMENTS).
class PaymentFaults : public PaymentKill {};

TEST_P(PaymentFaults, BooksAgreeWithTheRegister) {
  // The Alfa-Project device's silences last the plug-in's whole time-out.
  const int payments = EnvInt("TILLPOST_FAULT_PAYMENTS", Name() == "Serialreg" ? 4 : 6);
  // The suite runs known series (778: the first receipt meets a fault on a
  // register whose own shift is closed); scripts/fault-series.sh draws new ones.
  const unsigned seed = static_cast<unsigned>(EnvInt("TILLPOST_FAULT_SEED", kFaultSeeds[std::get<1>(GetParam())]));
  ::setenv("TILLPOST_KILL_REGISTER", Name().c_str(), 1);
  SCOPED_TRACE(Name() + ", seed " + std::to_string(seed));
  std::string last;
  {
    Child run({Killee(), Root(), "faults", std::to_string(payments), std::to_string(seed)});
    std::string line;
    while (run.Line(&line)) last = line;
    ASSERT_EQ(run.Wait(), 0) << last;
  }
  int runs = 0, faults = 0, finished = 0, released = 0, printed = 0, not_printed = 0, carried = 0, waiting_runs = 0;
  ASSERT_EQ(std::sscanf(last.c_str(), "faults %d %d %d %d %d %d %d %d", &runs, &faults, &finished, &released,
                        &printed, &not_printed, &carried, &waiting_runs),
            8)
      << last;

  const std::vector<TDoc> receipts = RegisterReceipts();
  std::map<int64_t, int64_t> on_register;
  for (const TDoc& d : receipts) on_register[d.number] = d.cents;
  const std::vector<std::string> paid_rows =
      Rows("payments.db", "SELECT kkm_receipt || ' ' || CAST(round(amount_pl * 100) AS INTEGER) FROM payments "
                          "WHERE server_status = -10");
  std::set<int64_t> paid_docs;
  int64_t without_receipt = 0;
  for (const std::string& r : paid_rows) {
    const TDoc p = Parse(r);
    paid_docs.insert(p.number);
    auto it = on_register.find(p.number);
    if (it == on_register.end() || it->second != p.cents) ++without_receipt;
  }
  const int64_t shared = static_cast<int64_t>(paid_rows.size() - paid_docs.size());
  int64_t unpaid = 0;
  for (const TDoc& d : receipts)
    if (!paid_docs.count(d.number)) ++unpaid;
  const int64_t doubled = shared + unpaid;
  const std::int64_t paid = static_cast<int64_t>(paid_rows.size());
  const std::int64_t cash_rows = Num("cash.db", "SELECT count(*) FROM cash");
  const std::int64_t cash_cents = Num("cash.db", "SELECT ifnull(round(sum(amount) * 100), 0) FROM cash");
  const std::int64_t paid_cents =
      Num("payments.db", "SELECT ifnull(round(sum(amount_pl) * 100), 0) FROM payments WHERE server_status = -10");
  const std::int64_t left = Num("payments.db", "SELECT count(*) FROM payments WHERE server_status = -100");
  const std::int64_t intents = Num("payments.db", "SELECT count(*) FROM pay_intents");
  // What the stand-in would have refused (a malformed request, a value read
  // that the driver never filled): the plug-in's own faults, none also when
  // the register fails.
  std::int64_t violations = 0;
  std::string first_violation;
  {
    std::ifstream in(db + "standin.violations");
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && violations++ == 0) first_violation = line;
  }
  EXPECT_GT(faults, 0) << "the series met no fault";
  EXPECT_EQ(doubled, 0) << "receipts on the register beyond their payments";
  EXPECT_EQ(without_receipt, 0) << "payments at -10 without their receipt on the register";
  EXPECT_EQ(Num("payments.db", "SELECT count(*) FROM payments WHERE server_status = -10 AND kkm_receipt <= 0"), 0);
  EXPECT_EQ(cash_rows, paid);
  EXPECT_EQ(cash_cents, paid_cents);
  EXPECT_EQ(static_cast<int64_t>(receipts.size()), paid);
  EXPECT_EQ(intents, 0) << "receipts left waiting after the register answered again";
  EXPECT_EQ(violations, 0) << "the stand-in objected to: " << first_violation;
  std::printf(
      "fault series %s: seed %u, %d payments in %d runs, %d faults armed; receipts found by the check %d, released "
      "%d, the cashier's answers printed %d / not printed %d, carried out %d; register receipts %lld, payments "
      "finished %lld, doubled receipts %lld, payments at -10 without their receipt %lld, books off the register "
      "%lld, payments left at -100 %lld, receipts left waiting %lld; requests the stand-in objected to %lld%s%s\n",
      Name().c_str(), seed, payments, runs, faults, finished, released, printed, not_printed, carried,
      static_cast<long long>(receipts.size()), static_cast<long long>(paid), static_cast<long long>(doubled),
      static_cast<long long>(without_receipt),
      static_cast<long long>((cash_rows != paid || cash_cents != paid_cents) ? 1 : 0), static_cast<long long>(left),
      static_cast<long long>(intents), static_cast<long long>(violations), violations ? ", first: " : "",
      first_violation.c_str());
}

INSTANTIATE_TEST_SUITE_P(Registers, PaymentFaults,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kRegisters))),
                                            ::testing::Range(0, static_cast<int>(std::size(kFaultSeeds)))),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           const int seed = std::get<1>(info.param);
                           return std::string(kRegisters[std::get<0>(info.param)]) +
                                  (seed == 0 ? "" : "_" + std::to_string(kFaultSeeds[seed]));
                         });

INSTANTIATE_TEST_SUITE_P(Registers, PaymentKill,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kRegisters))),
                                            ::testing::Range(0, static_cast<int>(std::size(kShapes)))),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(kRegisters[std::get<0>(info.param)]) + "_" +
                                  kShapes[std::get<1>(info.param)];
                         });

}  // namespace
}  // namespace tp
