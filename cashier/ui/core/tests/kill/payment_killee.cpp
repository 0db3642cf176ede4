// The process the kill test kills: queues of cash and card payments through
// the real queue run with one register plug-in and its stand-in and the
// scripted card connector, in an installation that outlives it.
//   payment_killee ROOT setup               lays the installation out, opens the shift
//   payment_killee ROOT run N SEED [SHAPE]  takes N payments; prints "row" after each
//   payment_killee ROOT recover [SHAPE]     the start-up check of interrupted receipts
// The register is named by TILLPOST_KILL_REGISTER: Mockreg (the emulator),
// Serialreg (the Alfa-Project device on the pseudo-terminal named by
// TILLPOST_KILL_PORT, kept by the test), Tallyhost (the Shtrih-M driver
// stand-in) or Comreg (the ATOL driver stand-in); the two driver stand-ins
// keep their register in ROOT/drvfr.json and ROOT/fptr10.json.
// Shapes of the restart: "a" the check first; "b" the register unreachable at
// the first check and a cash-in tried before it is back; "c" the run with a
// failed update of one payment (a trigger), gone at the restart.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "cardfake/cardfake_state.h"
#include "drvfr/drvfr_device.h"
#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "fptr10sim/fptr10_device.h"
#include "key_fixture.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/pay_card_processor.h"
#include "run_fixture.h"
#include "ui_core/cash_forms.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_run.h"
#include "ui_core/register_guard.h"

namespace {

using nlohmann::json;
using namespace tp;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The register under test and how the desk reaches it.
struct TRegister {
  std::string name, file, section, plugin;
  int index = 0;
};

TRegister Register() {
  const std::string name = Env("TILLPOST_KILL_REGISTER", "Mockreg");
  if (name == "Serialreg") return {name, "Serialreg.so", "AlphaProject", SERIALREG_PATH, 4};
  if (name == "Tallyhost") return {name, "Tallyhost.so", "Tallyhost", TALLYHOST_PATH, 1};
  if (name == "Comreg") return {name, "Comreg.so", "Comreg", COMREG_PATH, 5};
  return {"Mockreg", "Mockreg.so", "Mockreg", MOCKREG_PATH, 0};
}

const char kNoPort[] = "/dev/tillpost-no-such-port";

void WritePort(const TRegister& r, const std::string& port) {
  WriteIniString(GlobalVars().FiscalIni, r.section + ".Com", "Name", port);
}

// The register's cable out (true) or in again (false). The driver stand-ins
// live in this process: their device is reached as the test reaches it.
void Unplug(const TRegister& r, bool out) {
  const std::string db = GlobalVars().DatabasePath + "FREmul.db";
  std::error_code ec;
  if (r.name == "Mockreg") {
    // The emulator's file out of reach: a folder in its place.
    if (out) {
      std::filesystem::rename(db, db + ".away", ec);
      std::filesystem::create_directory(db, ec);
    } else {
      std::filesystem::remove(db, ec);
      std::filesystem::rename(db + ".away", db, ec);
    }
  } else if (r.name == "Serialreg") {
    WritePort(r, out ? kNoPort : Env("TILLPOST_KILL_PORT", kNoPort));
  } else if (r.name == "Tallyhost") {
    void* h = ::dlopen(DRVFR_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<sim::DrvfrDevice* (*)()>(::dlsym(h, "DrvfrSimDevice")) : nullptr;
    if (get) get()->com_port = out ? "COM7" : "COM1";
  } else if (r.name == "Comreg") {
    void* h = ::dlopen(FPTR10_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<sim::Fptr10Device* (*)()>(::dlsym(h, "Fptr10SimDevice")) : nullptr;
    if (get) get()->reachable = !out;
  }
}

// The cash processor of a session; the plug-in is started too, and a
// plug-in that does not start leaves the register unreachable, not the session.
std::unique_ptr<TCashProcessor> StartSession(bool need_register = true) {
  auto cash = std::make_unique<TCashProcessor>(3);
  cash->SetWait([](std::chrono::milliseconds) {});
  if (!cash->Init()) return nullptr;
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  if (!fr.Init(Register().index) && need_register) return nullptr;
  fr.SetFRDisabled(false);
  return cash;
}

int Setup() {
  const TGlobalVars& g = GlobalVars();
  const TRegister r = Register();
  if (!test::LayOutRunInstallation(MOCKREG_PATH)) return 2;
  std::error_code ec;
  std::filesystem::create_directories(g.AppPath + "PlasticPlg/", ec);
  std::filesystem::create_symlink(CARDFAKE_PATH, g.AppPath + "PlasticPlg/Dualbridge.so", ec);
  if (r.name != "Mockreg") {
    std::filesystem::create_symlink(r.plugin, g.AppPath + "Fiscal/" + r.file, ec);
    if (ec) return 2;
    WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", r.index);
    WriteIniInteger(g.FiscalIni, r.section, "PaperWidth", 42);
    WriteIniInteger(g.FiscalIni, r.section + ".Com", "BaudRate", 115200);
  }
  if (r.name == "Serialreg") {
    WriteIniString(g.FiscalIni, r.section, "AdminPass", "ZEBQ");
    WritePort(r, Env("TILLPOST_KILL_PORT", kNoPort));
  } else if (r.name == "Tallyhost") {
    WriteIniString(g.FiscalIni, r.section, "AdminPass", "30");
    WriteIniString(g.FiscalIni, r.section, "CashierPass", "1");
    WritePort(r, "COM1");
  } else if (r.name == "Comreg") {
    WriteIniString(g.FiscalIni, r.section, "AdminPass", "0");
    WriteIniInteger(g.FiscalIni, r.section, "ModelID", 67);
    WritePort(r, "/dev/ttyS5");
  }
  const std::string settings = g.ConfigPath + "Settings.ini";
  WriteIniString(settings, "POSCardTerminal", "Type", "0");
  WriteIniString(settings, "POSCardTerminal", "TerminalID", "00012345");
  WriteIniBool(settings, "POSCardTerminal", "POSCardEnabled", true);
  auto cash = StartSession();
  if (!cash || !cash->OpenShift(1, Money(), Money())) return 3;
  TFiscalPluginConnector::DestroyInstance();
  return 0;
}

const char kTrigger[] = "kill_failed_update";

// One payment's move to -10 fails until the trigger is dropped.
bool FailTheUpdateOf(const std::string& id) {
  TSQLiteDB db(GlobalVars().DatabasePath + "payments.db");
  const std::string when = " WHEN NEW.[server_status] = -10 AND NEW.[id] = '" + id +
                           "' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;";
  return db.ExecSQL(std::string("CREATE TRIGGER IF NOT EXISTS [") + kTrigger +
                    "] BEFORE UPDATE OF [server_status] ON [payments]" + when) &&
         db.ExecSQL(std::string("CREATE TRIGGER IF NOT EXISTS [") + kTrigger + "_insert] BEFORE INSERT ON [payments]" +
                    when);
}

bool DropTheFailure() {
  TSQLiteDB db(GlobalVars().DatabasePath + "payments.db");
  return db.ExecSQL(std::string("DROP TRIGGER IF EXISTS [") + kTrigger + "];DROP TRIGGER IF EXISTS [" + kTrigger +
                    "_insert];");
}

int Run(int count, unsigned seed, const std::string& shape) {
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
  if (shape == "c" && !FailTheUpdateOf("K" + tag + "-" + std::to_string(rnd() % static_cast<unsigned>(count))))
    return 8;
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
      // A failed update may stop the run; the restart takes it from there.
      return shape == "c" ? 0 : 6;
    }
    done += batch;
  }
  TPayCardProcessor::DestroyInstance();
  TFiscalPluginConnector::DestroyInstance();
  Say("done");
  return 0;
}

// A cash-in of 100.00 through the cash form's own path; what it came to.
std::string TryCashIn(TCashProcessor& cash) {
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  std::string message;
  const bool allowed = RegisterDocumentAllowed(fr, &cash, GlobalVars().DatabasePath, GlobalVars().CashDB, &message);
  TEncasForm form;
  TCashActionHooks hooks;
  hooks.ShowForm = [](TEncasForm& f) {
    for (int i = 0; i < static_cast<int>(f.Accounts().size()); ++i)
      if (f.Accounts()[static_cast<size_t>(i)] == "408") f.SelectAccount(i);
    f.SetAmountText("100.00");
    f.Confirm();
    return true;
  };
  json x;
  const bool recorded = RunCashAction(TCashAction::IncomMoney, form, cash, fr, &x, hooks);
  return std::string(allowed ? "allowed" : "refused") + " " + (recorded ? "recorded" : "none");
}

std::string Outcome(const char* what, const TPayReconciler::TOutcome& o) {
  return std::string(what) + " " + std::to_string(o.Finished) + " " + std::to_string(o.NotPrinted + o.Unconfirmed) +
         " " + std::to_string(o.Waiting);
}

int Recover(const std::string& shape) {
  const TRegister r = Register();
  if (shape == "c" && !DropTheFailure()) return 8;
  if (shape == "b") {
    Unplug(r, true);
    {
      auto cash = StartSession(false);
      if (!cash) return 3;
      TPayReconciler first(TFiscalPluginConnector::GetInstance(), cash.get(), GlobalVars().DatabasePath);
      Say(Outcome("unreachable", first.Reconcile()));
      Say("cashin " + TryCashIn(*cash));
      TFiscalPluginConnector::DestroyInstance();
      FreeFiscalLibApi();
    }
    Unplug(r, false);
  }
  auto cash = StartSession();
  if (!cash) return 3;
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), GlobalVars().DatabasePath);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  Say("recovered " + std::to_string(o.Finished) + " " + std::to_string(o.NotPrinted + o.Unconfirmed) + " " +
      std::to_string(o.Waiting) + " " + std::to_string(reconciler.Unfinished().size()));
  TFiscalPluginConnector::DestroyInstance();
  return 0;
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
  // The driver stand-ins: where the desk finds them, where they keep their register.
  const std::string registry = root + "/automation.ini";
  if (mode == "setup")
    std::ofstream(registry) << "[Addin.DrvFR]\nLibrary=" DRVFR_SIM_PATH "\n[AddIn.Fptr10]\nLibrary=" FPTR10_SIM_PATH
                               "\n";
  ::setenv("TILLPOST_AUTOMATION_REGISTRY", registry.c_str(), 1);
  ::setenv("TILLPOST_DRVFR_STATE", (root + "/drvfr.json").c_str(), 1);
  ::setenv("TILLPOST_FPTR10_STATE", (root + "/fptr10.json").c_str(), 1);
  tp::TLog::GetInstance().SetAppLogPath(tp::GlobalVars().LogPath);
  tp::CashierVars().PersonID = 3;
  int rc = 1;
  if (mode == "setup")
    rc = Setup();
  else if (mode == "run" && argc >= 5)
    rc = Run(std::atoi(argv[3]), static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)), argc >= 6 ? argv[5] : "a");
  else if (mode == "recover")
    rc = Recover(argc >= 4 ? argv[3] : "a");
  tp::TPayCardProcessor::DestroyInstance();
  tp::TFiscalPluginConnector::DestroyInstance();
  tp::FreeFiscalLibApi();
  return rc;
}
