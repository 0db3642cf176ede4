// The process the Printgate kill test kills: queues of cash payments through
// the real queue run with the fiscal server plug-in, against a fiscal server
// stand-in that the test owns, in an installation that outlives it.
//   printgate_killee ROOT setup MAIN NOTIFY  lays the installation out, opens the shift
//   printgate_killee ROOT run N SEED         takes N payments; "row" after each, "closed" after each packet
//   printgate_killee ROOT recover            the start-up check, then waits for the queue to be sent
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "key_fixture.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "printgate_desk.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_run.h"

namespace {

using nlohmann::json;
using namespace tp;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::unique_ptr<TCashProcessor> StartSession() { return test::StartPrintgateSession(); }

int Setup(int main_port, int notify_port) {
  if (!test::LayOutPrintgateDesk(main_port, notify_port)) return 2;
  auto cash = StartSession();
  if (!cash || !cash->OpenShift(1, Money(), Money())) return 3;
  TFiscalPluginConnector::DestroyInstance();
  return 0;
}

int Run(int count, unsigned seed) {
  auto cash = StartSession();
  if (!cash) return 3;
  std::mt19937 rnd(seed);
  TPaymentQueue queue{CashierVars()};
  TChangeChoice choice;
  choice.PayMean = 1;
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [&](const TPaySumm&, bool, TChangeChoice* c) {
    *c = choice;
    return true;
  };
  int batch = 0, in_batch = 0;
  h.IncReceipt = [&] { Say(++in_batch == batch ? "last" : "row"); };
  h.Wait = [](std::chrono::milliseconds) {};
  h.UpdateCashSumm = [](const json&) {
    Say("closed");
    return std::make_pair(std::string(), std::string());
  };
  h.Reconciled = [](const TPayReconciler::TOutcome& o) {
    Say("checked " + std::to_string(o.Finished) + " " + std::to_string(o.NotPrinted + o.Unconfirmed) + " " +
        std::to_string(o.Waiting));
  };
  // The process stands for the program: its context is the program's own.
  const TDeskContext ctx{GlobalVars(), CashierVars()};
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), h, ctx);
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(seed);
  int done = 0;
  while (done < count) {
    batch = std::min(count - done, 1 + static_cast<int>(rnd() % 4));
    in_batch = 0;
    for (int i = 0; i < batch; ++i) {
      const int cents = 1000 + static_cast<int>(rnd() % 90000);
      const std::string amount = std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
                                 std::to_string(cents % 100);
      queue.Append(test::RunQueuePay("P" + tag + "-" + std::to_string(done + i), amount));
    }
    const auto result = run.Execute();
    if (result != TPaymentRun::TResult::Done) {
      Say("result " + std::to_string(static_cast<int>(result)));
      return 6;
    }
    done += batch;
  }
  TFiscalPluginConnector::DestroyInstance();
  Say("done");
  return 0;
}

// Rows of the queue the fiscal server has not taken yet.
int Unsent() {
  TSQLiteDB db(GlobalVars().DatabasePath + "Printgate.db");
  if (!db.Select("SELECT COUNT(*) FROM [receipts] WHERE [status] IN (0, 5, 6)")) return -1;
  return static_cast<int>(db.Query().Fields(0).AsInteger());
}

int Recover() {
  auto cash = StartSession();
  if (!cash) return 3;
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), GlobalVars().DatabasePath);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  // The plug-in stays loaded until its queue is with the server.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int unsent = Unsent();
  while (unsent != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unsent = Unsent();
  }
  Say("recovered " + std::to_string(o.Finished) + " " + std::to_string(o.NotPrinted + o.Unconfirmed) + " " +
      std::to_string(o.Waiting) + " " + std::to_string(reconciler.Unfinished().size()) + " " +
      std::to_string(unsent));
  TFiscalPluginConnector::DestroyInstance();
  return o.Waiting == 0 && unsent == 0 ? 0 : 7;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  const std::string root = argv[1];
  const std::string mode = argv[2];
  if (mode == "setup")
    tp::WriteKeyFile(root + "/UserData/Config/Keys.ini", tp::test::kMoneyPieces, tp::test::kSeedPieces);
  tp::InitGlobalVars(root + "/Program/", {}, true);
  ::setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
  ::setenv("TILLPOST_HOST_PROGRAM", (tp::GlobalVars().AppPath + "Tillpost").c_str(), 1);
  tp::TLog::GetInstance().SetAppLogPath(tp::GlobalVars().LogPath);
  tp::CashierVars().PersonID = 3;
  int rc = 1;
  if (mode == "setup" && argc >= 5)
    rc = Setup(std::atoi(argv[3]), std::atoi(argv[4]));
  else if (mode == "run" && argc >= 5)
    rc = Run(std::atoi(argv[3]), static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  else if (mode == "recover")
    rc = Recover();
  tp::TFiscalPluginConnector::DestroyInstance();
  tp::FreeFiscalLibApi();
  return rc;
}
