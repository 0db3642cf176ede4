// The desk's queue run with the fiscal server plug-in and the fiscal server
// stand-in: what the cashier is told when the server is silent, and the kill
// series (the run killed at random moments, the start-up check after it).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "db_fixture.h"
#include "fiscalsrv/fiscal_desk.h"
#include "fiscalsrv/fiscal_server.h"
#include "foundation/cashier_global_var.h"
#include "foundation/log.h"
#include "key_fixture.h"
#include "kill/kill_child.h"
#include "operations/fiscal_lib_api.h"
#include "operations/ui_services.h"
#include "printgate_desk.h"
#include "ui_core/cash_forms.h"
#include "ui_core/payment_run.h"
#include "ui_core/register_actions.h"
#include "ui_core/shift_page.h"
#include "ui_core/zreport_form.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Box {
  std::string text, caption;
};

class BoxRecorder : public IUIServices {
 public:
  BoxRecorder() { SetUIServices(this); }
  ~BoxRecorder() override { SetUIServices(nullptr); }
  int Notify(const std::string& text, const std::string& caption, int) override {
    boxes.push_back({text, caption});
    return kIdOk;
  }
  void Pump() override {}
  std::vector<Box> boxes;
};

std::vector<std::vector<std::string>> Table(const std::string& file, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  TSQLiteDB db(file);
  if (!db.Select(sql)) return rows;
  for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
    std::vector<std::string> row;
    for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).AsString());
    rows.push_back(std::move(row));
  }
  return rows;
}

class PrintgateDesk : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    ResetCashierVars();
    CashierVars().PersonID = 3;
    ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "600", 1);
    ::setenv("TILLPOST_HOST_PROGRAM", (GlobalVars().AppPath + "Tillpost").c_str(), 1);
    WriteKeyFile(GlobalVars().ConfigPath + "Keys.ini", kMoneyPieces, kSeedPieces);
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash.reset();
    ResetCashierVars();
    ::unsetenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS");
    DBTest::TearDown();
  }
  std::unique_ptr<TCashProcessor> cash;
};

TEST_F(PrintgateDesk, SilentServerNamesTheWaitingReceiptsAndPaymentsCarryTheirNumbers) {
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk silent(server, -1ms);  // takes receipts, never announces them processed
  ASSERT_TRUE(LayOutPrintgateDesk(server.MainPort(), server.NotifyPort()));
  cash = StartPrintgateSession();
  ASSERT_TRUE(cash);
  ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
  BoxRecorder ui;
  TPaymentQueue queue;
  queue.Append(RunQueuePay("A1", "100.50"));
  queue.Append(RunQueuePay("A2", "20.00"));
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    c->PayMean = 1;
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), h, GlobalVars().DatabasePath);
  ASSERT_EQ(run.Execute(), TPaymentRun::TResult::Done);
  // Each payment carries the number the plug-in gave its receipt.
  EXPECT_EQ(Table(GlobalVars().PaymentsDB, "SELECT id, server_status, kkm_receipt FROM payments ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"A1", "-10", "1"}, {"A2", "-10", "2"}}));
  const auto numbers = Table(GlobalVars().DatabasePath + "Printgate.db",
                             "SELECT doc_number, amount, operation FROM doc_counter ORDER BY doc_number");
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(std::stod(numbers[0][1]), 100.5);
  EXPECT_EQ(numbers[1][2], "1");
  // The cashier is told which receipts wait for the server.
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, "Внимание");
  EXPECT_EQ(ui.boxes[0].text.rfind("Фискальный сервер не ответил вовремя.\r\nЧеки № 1, 2 ожидают", 0), 0u)
      << ui.boxes[0].text;
  // Both reached the server, each once.
  ASSERT_TRUE(silent.WaitReceipts(2, 10s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(silent.Receipts().size(), 2u);
  EXPECT_EQ(server.Violations(), std::vector<std::string>());
  TFiscalPluginConnector::DestroyInstance();
}

// The fiscal server keeps the shift: the X and Z reports, the cash
// documents and the shift close each tell the cashier so in one box, none
// makes a document, and the books store the register's figures as the
// server's shift holds them (the desk's own, account "406" left out).
TEST_F(PrintgateDesk, TheCashierIsToldTheServerKeepsTheShiftAndItsFiguresAreStored) {
  sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
  sim::FiscalDesk desk(server, 50ms);
  ASSERT_TRUE(LayOutPrintgateDesk(server.MainPort(), server.NotifyPort()));
  ASSERT_TRUE(TSQLiteDB(GlobalVars().CashDB)
                  .ExecSQL("INSERT INTO encash_type VALUES (1, 'Внесение', 0), (2, 'Инкассация', 1);"));
  cash = StartPrintgateSession();
  ASSERT_TRUE(cash);
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  BoxRecorder ui;
  nlohmann::json small_x = nlohmann::json::object();
  ASSERT_GT(OpenShiftSteps(*cash, &small_x, true, {}), -1);
  ASSERT_TRUE(cash->ShiftOpened());
  const std::string shift = cash->ShiftIDStr();
  ASSERT_TRUE(ui.boxes.empty());
  auto only_box = [&](const char* what, const std::string& start) {
    SCOPED_TRACE(what);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].caption, "Фискальный сервер");
    EXPECT_EQ(ui.boxes[0].text.rfind(start, 0), 0u) << ui.boxes[0].text;
    ui.boxes.clear();
  };

  // A payment of 100.50 in cash, its receipt with the server.
  TPaymentQueue queue;
  queue.Append(RunQueuePay("A1", "100.50"));
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
    c->PayMean = 1;
    return true;
  };
  h.Wait = [](std::chrono::milliseconds) {};
  ASSERT_EQ(TPaymentRun(queue, fr, cash.get(), h, GlobalVars().DatabasePath).Execute(), TPaymentRun::TResult::Done);
  ASSERT_TRUE(desk.WaitReceipts(1, 10s));
  ui.boxes.clear();

  TRegisterActions::Hooks rh;
  int cash_summs = 0;
  rh.UpdateCashSumm = [&] { ++cash_summs; };
  rh.Cash = cash.get();
  TRegisterActions actions(fr, rh);
  actions.XReport();
  only_box("X report", "Смену и отчёты ведёт фискальный сервер.\r\nX-отчёт на этой кассе не печатается");
  EXPECT_FALSE(actions.ZReport());  // no question: nothing to confirm
  only_box("Z report", "Смену и отчёты ведёт фискальный сервер.\r\nZ-отчёт на этой кассе не снимается");
  EXPECT_EQ(cash_summs, 1);

  // Cash-in of 500.00 on account 408: recorded, and the cashier told.
  TEncasForm form;
  TCashActionHooks ch;
  ch.ShowForm = [](TEncasForm& f) {
    const auto& accounts = f.Accounts();
    for (std::size_t i = 0; i < accounts.size(); ++i)
      if (accounts[i] == "408") f.SelectAccount(static_cast<int>(i));
    f.SetAmountText("500");
    f.Confirm();
    return true;
  };
  const bool recorded = RunCashAction(TCashAction::IncomMoney, form, *cash, fr, &small_x, ch);
  for (const Box& b : ui.boxes)
    if (!recorded) ADD_FAILURE() << b.caption << ": " << b.text;
  ASSERT_TRUE(recorded);
  only_box("cash-in", "Внесение 500.00 руб. записано в кассе.\r\nСмену и отчёты ведёт фискальный сервер.");

  // The close: the books' shift closes, the cashier is told what the server does.
  TZReportForm close(*cash, fr, small_x, nullptr, {}, GlobalVars().DatabasePath);
  close.Show();
  EXPECT_FALSE(close.HeaderRed());
  ASSERT_TRUE(close.CloseShift());
  only_box("close", "Смену и отчёты ведёт фискальный сервер.\r\nZ-отчёт на этой кассе не снимается");

  // Nothing but the payment's receipt reached the server.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(desk.Receipts().size(), 1u);
  EXPECT_EQ(server.Violations(), std::vector<std::string>());
  // The register's figures as the server's shift holds them, never 0.
  EXPECT_EQ(Table(GlobalVars().CashDB, "SELECT CAST(closed AS INTEGER), CAST(amount_kkm AS REAL), CAST(cash_summ_end_kkm AS REAL) "
                                       "FROM shifts WHERE id = " + shift),
            (std::vector<std::vector<std::string>>{{"1", "100.5", "600.5"}}));
  EXPECT_EQ(Table(GlobalVars().PaymentsDB, "SELECT kkm_receipt FROM payments"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  TFiscalPluginConnector::DestroyInstance();
}

// --- kill series -----------------------------------------------------------------

enum class KillAt { Anywhere, InRows, InPacketClose };
const char* Name(KillAt k) {
  return k == KillAt::Anywhere ? "anywhere" : k == KillAt::InRows ? "in the rows" : "in the packet close";
}

struct CaseCount {
  int kills = 0, finished_by_check = 0, left_for_cashier = 0;
};

class PrintgateKill : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    root = std::filesystem::temp_directory_path() /
           ("printgate-kill-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root);
    // The child's waits, short: the packet's answer, and a send without one.
    ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "2000", 1);
    ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "2000", 1);
  }
  void TearDown() override {
    ::unsetenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS");
    ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
    if (!::testing::Test::HasFailure()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    } else {
      std::printf("installation kept in %s\n", root.c_str());
    }
    DBTest::TearDown();
  }
  std::string Db(const std::string& name) const { return (root / "UserData/Database" / name).string(); }
  std::vector<std::vector<std::string>> Query(const std::string& db, const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    try {
      TSQLiteDB d(Db(db));
      if (!d.Select(sql)) return rows;
      for (TGQuery& q = d.Query(); !q.Eof(); q.Next()) {
        std::vector<std::string> row;
        for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).AsString());
        rows.push_back(std::move(row));
      }
    } catch (const std::exception&) {
    }
    return rows;
  }

  // The fiscal server's record, Printgate.db and the desk's books agree.
  void CheckBooks(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(server.Violations(), std::vector<std::string>());
    std::set<std::string> fiscalised;
    for (const auto& r : desk.Receipts()) EXPECT_TRUE(fiscalised.insert(r.value("point_work_id", "")).second);
    // Every stored receipt is with the server, none waits, none is extra.
    std::set<std::string> stored;
    for (const auto& r : Query("Printgate.db", "SELECT id, status FROM receipts")) {
      stored.insert(r[0]);
      EXPECT_TRUE(r[1] == "1" || r[1] == "2" || r[1] == "3" || r[1] == "4") << r[0] << " at " << r[1];
      EXPECT_TRUE(fiscalised.count(r[0])) << "receipt " << r[0] << " never reached the server";
    }
    EXPECT_EQ(stored, fiscalised);
    // Each number belongs to one stored receipt and one finished payment of its amount.
    std::map<std::string, std::pair<std::string, double>> numbers;  // number -> id, amount
    for (const auto& r : Query("Printgate.db", "SELECT doc_number, id, amount FROM doc_counter")) {
      numbers[r[0]] = {r[1], std::stod(r[2])};
      EXPECT_TRUE(stored.count(r[1])) << "number " << r[0] << " without its receipt";
    }
    EXPECT_EQ(numbers.size(), stored.size());
    std::set<std::string> used;
    double booked = 0;
    for (const auto& p : Query("payments.db", "SELECT id, kkm_receipt, amount_pl FROM payments WHERE server_status = -10")) {
      booked += std::stod(p[2]);
      EXPECT_TRUE(used.insert(p[1]).second) << "two payments on receipt " << p[1];
      const auto n = numbers.find(p[1]);
      if (n == numbers.end()) {
        ADD_FAILURE() << "payment " << p[0] << " at -10 on receipt " << p[1] << " the server never received";
        continue;
      }
      EXPECT_NEAR(n->second.second, std::stod(p[2]), 0.005) << "payment " << p[0];
    }
    EXPECT_EQ(used.size(), numbers.size()) << "a receipt whose payment is not finished";
    double cash = 0;
    for (const auto& c : Query("cash.db", "SELECT amount FROM cash")) cash += std::stod(c[0]);
    EXPECT_NEAR(cash, booked, 0.005) << "cash registered against payments finished";
  }

  std::filesystem::path root;
  sim::FiscalServer server{sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77}};
  // A repeat sooner than the client's time-out is a violation.
  sim::FiscalDesk desk{server, 100ms, 1500ms};
};

TEST_F(PrintgateKill, BooksAgreeAfterKillsAtRandomMoments) {
  const std::string killee = PRINTGATE_KILLEE_PATH;
  {
    Child setup({killee, root.string(), "setup", std::to_string(server.MainPort()), std::to_string(server.NotifyPort())});
    ASSERT_EQ(setup.Wait(), 0);
  }
  const int kills = EnvInt("TILLPOST_PRINTGATE_KILLS", 3);
  std::mt19937 rnd(static_cast<unsigned>(EnvInt("TILLPOST_PRINTGATE_KILL_SEED", static_cast<int>(std::random_device{}()))));
  std::map<KillAt, CaseCount> counts;
  for (int k = 0; k < kills; ++k) {
    const KillAt at = static_cast<KillAt>(k % 3);
    Child run({killee, root.string(), "run", "12", std::to_string(rnd())});
    std::string line;
    bool killed = false;
    if (at == KillAt::Anywhere) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 4000));
    } else if (at == KillAt::InRows) {
      const int rows = 1 + static_cast<int>(rnd() % 10);
      for (int seen = 0; seen < rows && run.Line(&line);)
        if (line == "row" || line == "last") ++seen;
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 20000));
    } else {
      const int packets = static_cast<int>(rnd() % 3);
      for (int seen = 0; run.Line(&line);)
        if (line == "last" && seen++ == packets) break;
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 300000));
    }
    killed = ::kill(run.pid, SIGKILL) == 0;
    run.Wait();
    ++counts[at].kills;
    ASSERT_TRUE(killed);
    Child recover({killee, root.string(), "recover"});
    std::string said;
    while (recover.Line(&line))
      if (line.rfind("recovered ", 0) == 0) said = line;
    ASSERT_EQ(recover.Wait(), 0) << said;
    int finished = 0, not_printed = 0;
    std::sscanf(said.c_str(), "recovered %d %d", &finished, &not_printed);
    counts[at].finished_by_check += finished;
    counts[at].left_for_cashier += not_printed;
    CheckBooks("after kill " + std::to_string(k + 1) + " " + Name(at));
    if (::testing::Test::HasFailure()) break;
  }
  for (const auto& [at, c] : counts)
    std::printf("kill %s: %d kills, %d finished by the check, %d left for the cashier\n", Name(at), c.kills,
                c.finished_by_check, c.left_for_cashier);
  std::printf("resends after a lost answer: %zu; receipts at the server: %zu; violations: %zu\n",
              desk.Resends().size(), desk.Receipts().size(), server.Violations().size());
}

}  // namespace
}  // namespace tp::test
