// The process the kill test kills: queues of cash and card payments through
// the real queue run with the register emulator and the scripted card
// connector, in an installation that outlives it.
//   payment_killee ROOT setup         lays the installation out, opens the shift
//   payment_killee ROOT run N SEED    takes N payments; prints "row" after each
//   payment_killee ROOT recover       the start-up check of interrupted receipts
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "cardfake/cardfake_state.h"
#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "key_fixture.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/pay_card_processor.h"
#include "run_fixture.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_run.h"

namespace {

using nlohmann::json;
using namespace tp;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::unique_ptr<TCashProcessor> StartSession() {
  auto cash = std::make_unique<TCashProcessor>(3);
  cash->SetWait([](std::chrono::milliseconds) {});
  if (!cash->Init()) return nullptr;
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  if (!fr.Init(0)) return nullptr;
  fr.SetFRDisabled(false);
  return cash;
}

int Setup() {
  const TGlobalVars& g = GlobalVars();
  if (!test::LayOutRunInstallation(MOCKREG_PATH)) return 2;
  std::error_code ec;
  std::filesystem::create_directories(g.AppPath + "PlasticPlg/", ec);
  std::filesystem::create_symlink(CARDFAKE_PATH, g.AppPath + "PlasticPlg/Dualbridge.so", ec);
  const std::string settings = g.ConfigPath + "Settings.ini";
  WriteIniString(settings, "POSCardTerminal", "Type", "0");
  WriteIniString(settings, "POSCardTerminal", "TerminalID", "00012345");
  WriteIniBool(settings, "POSCardTerminal", "POSCardEnabled", true);
  auto cash = StartSession();
  if (!cash || !cash->OpenShift(1, Money(), Money())) return 3;
  TFiscalPluginConnector::DestroyInstance();
  return 0;
}

int Run(int count, unsigned seed) {
  auto cash = StartSession();
  if (!cash) return 3;
  void* lib = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
  auto state_fn = lib ? reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(lib, "CardfakeState")) : nullptr;
  if (!state_fn) return 4;
  sim::TCardfakeState& fake = *state_fn();
  TPayCardProcessor& card = TPayCardProcessor::GetInstance();
  card.SetFiscalProccesor(&TFiscalPluginConnector::GetInstance());
  card.SetSleep([](std::chrono::milliseconds) {});
  if (!card.Init()) return 5;
  CashierVars().CashlessEnabled = true;
  CashierVars().AccuringMinFee = Money::Parse("15");

  std::mt19937 rnd(seed);
  TPaymentQueue queue;
  TChangeChoice choice;
  TPaymentRun::Hooks h;
  h.ShowChangeForm = [&](const TPaySumm&, bool, TChangeChoice* c) {
    *c = choice;
    return true;
  };
  h.IncReceipt = [] { Say("row"); };
  h.Wait = [](std::chrono::milliseconds) {};
  h.CardPay = [&card](Money amount, const json& ids, json& info, std::string* msg) {
    const bool ok = card.Pay(amount, ids, info);
    *msg = card.LastMsg();
    return ok;
  };
  h.Reconciled = [](const TPayReconciler::TOutcome& o) {
    Say("checked " + std::to_string(o.Finished) + " " + std::to_string(o.NotPrinted + o.Unconfirmed) + " " +
        std::to_string(o.Waiting));
  };
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), h, GlobalVars().DatabasePath);
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(seed);
  int done = 0, batch_no = 0;
  while (done < count) {
    const int batch = std::min(count - done, 8);
    for (int i = 0; i < batch; ++i) {
      const int cents = 1000 + static_cast<int>(rnd() % 90000);
      const std::string amount = std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
                                 std::to_string(cents % 100);
      queue.Append(test::RunQueuePay("K" + tag + "-" + std::to_string(done + i), amount));
    }
    choice = TChangeChoice();
    choice.PayMean = (batch_no++ % 2) ? 2 : 1;
    if (choice.PayMean == 2) {
      const double charged = queue.GetQueueTotals().AccuringAmount.ToDouble();
      fake.Scripts["pay"].push_back({json{{"rc", 0}, {"Amount", charged}, {"display_msg", "ОДОБРЕНО"},
                                          {"card_type", "VISA"}, {"pan", "4111********1111"}, {"auth_code", "A1"}}
                                         .dump(),
                                     -1,
                                     {}});
    }
    const auto result = run.Execute();
    if (result != TPaymentRun::TResult::Done) {
      Say("result " + std::to_string(static_cast<int>(result)));
      return 6;
    }
    done += batch;
  }
  TPayCardProcessor::DestroyInstance();
  TFiscalPluginConnector::DestroyInstance();
  Say("done");
  return 0;
}

int Recover() {
  auto cash = StartSession();
  if (!cash) return 3;
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), GlobalVars().DatabasePath);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  Say("recovered " + std::to_string(o.Finished) + " " + std::to_string(o.NotPrinted + o.Unconfirmed) + " " +
      std::to_string(o.Waiting) + " " + std::to_string(reconciler.Unfinished().size()));
  TFiscalPluginConnector::DestroyInstance();
  return o.Waiting == 0 ? 0 : 7;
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
  if (mode == "setup")
    rc = Setup();
  else if (mode == "run" && argc >= 5)
    rc = Run(std::atoi(argv[3]), static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  else if (mode == "recover")
    rc = Recover();
  tp::TPayCardProcessor::DestroyInstance();
  tp::TFiscalPluginConnector::DestroyInstance();
  tp::FreeFiscalLibApi();
  return rc;
}
