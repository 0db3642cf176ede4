// The process the kill test kills: queues of cash and card payments through
// the real queue run with one register plug-in and its stand-in and the
// scripted card connector, in an installation that outlives it.
//   payment_killee ROOT setup               lays the installation out, opens the shift
//   payment_killee ROOT run N SEED [SHAPE]  takes N payments; prints "row" after each
//   payment_killee ROOT recover [SHAPE]     the start-up check of interrupted receipts
//   payment_killee ROOT faults N SEED       N payments with failures and silences of the
//                                           register at random steps of their receipts,
//                                           each run followed by the check, the cashier's
//                                           answers from the register's journal and the
//                                           carry-out of what was not printed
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
#include <map>
#include <set>
#include <cmath>
#include <string>

#include "alfasim/alfa_simulator.h"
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
#include "operations/ui_services.h"
#include "run_fixture.h"
#include "ui_core/cash_forms.h"
#include "ui_core/pay_actions.h"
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

// The desk of a series: a session, the card terminal stand-in, the queue
// and the run's hooks answering the change form with `choice`.
struct TDesk {
  // The process stands for the program: its context is the program's own.
  const TDeskContext ctx{GlobalVars(), CashierVars()};
  std::unique_ptr<TCashProcessor> cash;
  sim::TCardfakeState* fake = nullptr;
  TPaymentQueue queue{ctx.Cashier};
  TChangeChoice choice;
  TPaymentRun::Hooks hooks;

  // 0, or the exit code of the step that failed.
  int Open() {
    cash = StartSession();
    if (!cash) return 3;
    void* lib = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
    auto state_fn = lib ? reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(lib, "CardfakeState")) : nullptr;
    if (!state_fn) return 4;
    fake = state_fn();
    TPayCardProcessor& card = TPayCardProcessor::GetInstance();
    card.SetFiscalProccesor(&TFiscalPluginConnector::GetInstance());
    card.SetSleep([](std::chrono::milliseconds) {});
    if (!card.Init()) return 5;
    ctx.Cashier.CashlessEnabled = true;
    ctx.Cashier.AccuringMinFee = Money::Parse("15");
    hooks.ShowChangeForm = [this](const TPaySumm&, bool, TChangeChoice* c) {
      *c = choice;
      return true;
    };
    hooks.Wait = [](std::chrono::milliseconds) {};
    hooks.CardPay = [&card](Money amount, std::int64_t op, const json& ids, json& info, std::string* msg) {
      const bool ok = card.Pay(amount, ids, info, op);
      *msg = card.LastMsg();
      return ok;
    };
    hooks.Reconciled = [](const TPayReconciler::TOutcome&) {};
    return 0;
  }
};

int Run(int count, unsigned seed, const std::string& shape) {
  TDesk desk;
  if (const int rc = desk.Open()) return rc;
  auto& cash = desk.cash;
  sim::TCardfakeState& fake = *desk.fake;
  TPaymentQueue& queue = desk.queue;
  TChangeChoice& choice = desk.choice;
  std::mt19937 rnd(seed);
  desk.hooks.IncReceipt = [] { Say("row"); };
  desk.hooks.Reconciled = [](const TPayReconciler::TOutcome& o) {
    Say("checked " + std::to_string(o.Finished) + " " + std::to_string(o.NotPrinted + o.Unconfirmed) + " " +
        std::to_string(o.Waiting));
  };
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), desk.hooks, desk.ctx);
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
  const TDeskContext ctx{GlobalVars(), CashierVars()};
  const bool allowed = RegisterDocumentAllowed(fr, &cash, ctx.Files.DatabasePath, ctx.Files.CashDB, &message);
  TEncasForm form(ctx);
  TCashActionHooks hooks;
  hooks.ShowForm = [](TEncasForm& f) {
    for (int i = 0; i < static_cast<int>(f.Accounts().size()); ++i)
      if (f.Accounts()[static_cast<size_t>(i)] == "408") f.SelectAccount(i);
    f.SetAmountText("100.00");
    f.Confirm();
    return true;
  };
  json x;
  const bool recorded = RunCashAction(ctx, TCashAction::IncomMoney, form, cash, fr, &x, hooks);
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


// The cashier: every question answered yes.
class TYesUI : public IUIServices {
 public:
  int Notify(const std::string&, const std::string&, int Kind) override {
    return (Kind & 7) == kMbYesNo ? kIdYes : kIdOk;
  }
  void Pump() override {}
};

// The register's fiscal receipts (sales and returns) as its own record keeps
// them: number -> kopecks.
std::map<int64_t, int64_t> JournalReceipts(const TRegister& r, sim::TAlfaSimulator* alfa) {
  std::map<int64_t, int64_t> out;
  if (r.name == "Mockreg") {
    TSQLiteDB db(GlobalVars().DatabasePath + "FREmul.db");
    if (db.Select("SELECT number, CAST(round(amount * 100) AS INTEGER) FROM documents WHERE kind = 1"))
      for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) out[q.Fields(0).AsInteger()] = q.Fields(1).AsInteger();
  } else if (r.name == "Serialreg" && alfa) {
    for (const sim::TAlfaFNDocument& d : alfa->State().fn_documents)
      if (d.type == 3) out[d.number] = d.amount;
  } else if (r.name == "Tallyhost") {
    void* h = ::dlopen(DRVFR_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<sim::DrvfrDevice* (*)()>(::dlsym(h, "DrvfrSimDevice")) : nullptr;
    if (get)
      for (const sim::DrvfrDocument& d : get()->journal)
        if (d.kind == "receipt" && d.closed && !d.cancelled) out[d.number] = d.total / 100;
  } else if (r.name == "Comreg") {
    void* h = ::dlopen(FPTR10_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<sim::Fptr10Device* (*)()>(::dlsym(h, "Fptr10SimDevice")) : nullptr;
    if (get)
      for (const sim::Fptr10Document& d : get()->documents)
        if (d.kind == "receipt") out[d.number] = d.total;
  }
  return out;
}

const char* const kSteps[] = {"open", "registration", "close", "close-after", "lastdoc"};

// One failure or silence armed at a step of the next receipts; what was armed.
std::string ArmFault(const TRegister& r, sim::TAlfaSimulator* alfa, std::mt19937& rnd) {
  const std::string step = kSteps[rnd() % std::size(kSteps)];
  const bool silent = rnd() % 2 == 0;
  const int skip = static_cast<int>(rnd() % 3);  // receipts (or queries) let through first
  if (r.name == "Mockreg") {
    // The emulator's file refuses the receipt's document: the close fails.
    TSQLiteDB db(GlobalVars().DatabasePath + "FREmul.db");
    db.ExecSQL("CREATE TRIGGER IF NOT EXISTS [fault_close] BEFORE INSERT ON [documents] WHEN NEW.[kind] = 1 "
               "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    return "close";
  }
  if (r.name == "Tallyhost") {
    void* h = ::dlopen(DRVFR_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<sim::DrvfrDevice* (*)()>(::dlsym(h, "DrvfrSimDevice")) : nullptr;
    if (!get) return "none";
    sim::DrvfrDevice& d = *get();
    std::vector<int> codes(static_cast<size_t>(skip), 0);
    codes.push_back(silent ? -1 : 0x4F);  // no link, or a refusal of the register
    if (step == "open") d.Inject("OpenCheck", codes);
    else if (step == "registration") d.Inject("FNOperation", codes);
    else if (step == "close") d.Inject("FNCloseCheckEx", codes);
    else if (step == "close-after") d.InjectAfter("FNCloseCheckEx", codes);
    else d.Inject("GetECRStatus", std::vector<int>(static_cast<size_t>(skip) + 1, -1));
    return step + (silent ? " silent" : " error") + " after " + std::to_string(skip);
  }
  if (r.name == "Comreg") {
    void* h = ::dlopen(FPTR10_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<sim::Fptr10Device* (*)()>(::dlsym(h, "Fptr10SimDevice")) : nullptr;
    if (!get) return "none";
    sim::Fptr10Device& d = *get();
    const int32_t code = silent ? 2 : 68;  // no connection, or a refusal of the register
    const std::string text = silent ? "Нет связи" : "Ошибка ККТ";
    if (step == "open") d.Fail("openReceipt", code, text);
    else if (step == "registration") d.Fail("registration", code, text);
    else if (step == "close") d.Fail("closeReceipt", code, text);
    else if (step == "close-after") d.check_closed_failures = 10;  // made, never confirmed
    else d.Fail("queryData", code, text, 2 + skip);
    return step + (silent ? " silent" : " error");
  }
  if (r.name == "Serialreg" && alfa) {
    sim::TAlfaFault f;
    if (silent) f.silent = true; else f.error = 3;
    const char* code = step == "open" ? "30" : step == "registration" ? "42" : "31";
    if (step == "lastdoc") code = "B0";
    if (step == "close-after") f = sim::TAlfaFault{}, f.silent = true;  // done, the answer lost
    else if (step == "close" && silent) f = sim::TAlfaFault{}, f.error = 3;
    alfa->InjectFault(code, f);
    return step + (f.silent ? " silent" : " error");
  }
  return "none";
}

void ClearFaults(const TRegister& r, sim::TAlfaSimulator* alfa) {
  if (r.name == "Mockreg") {
    TSQLiteDB(GlobalVars().DatabasePath + "FREmul.db").ExecSQL("DROP TRIGGER IF EXISTS [fault_close];");
  } else if (r.name == "Tallyhost") {
    void* h = ::dlopen(DRVFR_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<sim::DrvfrDevice* (*)()>(::dlsym(h, "DrvfrSimDevice")) : nullptr;
    if (get) {
      get()->inject.clear();
      get()->inject_after.clear();
    }
  } else if (r.name == "Comreg") {
    void* h = ::dlopen(FPTR10_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<sim::Fptr10Device* (*)()>(::dlsym(h, "Fptr10SimDevice")) : nullptr;
    if (get) {
      get()->faults.clear();
      get()->check_closed_failures = 0;
    }
  } else if (alfa) {
    alfa->ClearFaults();
  }
}

struct TFaultTally {
  int runs = 0, faults = 0, finished = 0, released = 0, answered_printed = 0, answered_not = 0, carried = 0,
      still_waiting = 0;
};

// The desk after a run: its check, the cashier's answers about receipts the
// register could not confirm (from the register's journal), and the carry-out
// of every payment the desk lists as not printed.
void Settle(const TRegister& r, sim::TAlfaSimulator* alfa, TCashProcessor& cash, TFaultTally& t) {
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  const TDeskContext ctx{GlobalVars(), CashierVars()};
  const std::string folder = ctx.Files.DatabasePath;
  TPayReconciler reconciler(fr, &cash, folder);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  t.finished += o.Finished;
  t.released += o.NotPrinted;
  TPaymentRecords records(folder);
  std::vector<TStoredIntent> intents;
  records.ReadIntents(&intents);
  const auto journal = JournalReceipts(r, alfa);
  // Documents the books already name.
  std::set<int64_t> claimed;
  {
    TSQLiteDB db(folder + "payments.db");
    if (db.Select("SELECT kkm_receipt FROM payments WHERE server_status <> -100 AND kkm_receipt > 0"))
      for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) claimed.insert(q.Fields(0).AsInteger());
  }
  for (const TStoredIntent& i : intents) {
    if (!i.Unconfirmed() || i.Printed || i.IsCancel()) continue;
    const int64_t cents = std::llabs(i.Amount.Kopecks());
    bool printed = false;
    if (i.DocNumber >= 0) {
      // The cashier reads the journal from the expected number on: a shift
      // the register opened itself stands before the receipt.
      for (auto it = journal.lower_bound(i.DocNumber); it != journal.end() && !printed; ++it)
        printed = it->second == cents && !claimed.count(it->first);
    } else {
      for (const auto& [n, c] : journal) printed = printed || (c == cents && !claimed.count(n));
    }
    if (reconciler.Resolve(i.Id, i.Receipt, printed)) (printed ? t.answered_printed : t.answered_not)++;
  }
  TPayActions actions(fr, &cash, nullptr, TPayActions::Settings(), TPayActions::Hooks(), ctx);
  for (const TUnfinishedPay& p : reconciler.Unfinished()) {
    if (p.Waiting) {
      ++t.still_waiting;
      continue;
    }
    TSQLiteDB db(folder + "payments.db");
    db.ExecSQL("ATTACH DATABASE ? AS [param];", {folder + "payments_param.db"});
    if (!db.Select("SELECT p.service, p.acc, p.amount_pl, p.amount_kl, p.account, q.receipt_param FROM payments AS p "
                   "JOIN [param].payments_param AS q ON q.id = p.id AND q.receipt = p.receipt "
                   "WHERE p.id = ? AND p.receipt = ?;",
                   {p.Id, p.Receipt}) ||
        db.Query().IsEmpty())
      continue;
    TPayViewRow row;
    row.Id = p.Id;
    row.Receipt = p.Receipt;
    TGQuery& q = db.Query();
    row.ServiceId = q.Fields(0).AsInteger();
    row.Acc = q.Fields(1).AsString();
    row.AmountPl = Money::FromDouble(q.Fields(2).AsCurrency());
    row.AmountKl = Money::FromDouble(q.Fields(3).AsCurrency());
    row.Account = q.Fields(4).AsString();
    row.ReceiptParam = q.Fields(5).AsString();
    row.ServerStatus = -100;
    if (actions.CarryOut(row)) ++t.carried;
  }
}

int Faults(int count, unsigned seed) {
  const TRegister r = Register();
  std::unique_ptr<sim::TAlfaSimulator> alfa;
  if (r.name == "Serialreg") {
    alfa = std::make_unique<sim::TAlfaSimulator>();
    ::setenv("TILLPOST_KILL_PORT", alfa->PortPath().c_str(), 1);
  }
  if (Setup() != 0) return 2;
  TYesUI ui;
  SetUIServices(&ui);
  TDesk desk;
  if (const int rc = desk.Open()) return rc;
  auto& cash = desk.cash;
  sim::TCardfakeState& fake = *desk.fake;
  TPaymentQueue& queue = desk.queue;
  TChangeChoice& choice = desk.choice;
  std::mt19937 rnd(seed);
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), desk.hooks, desk.ctx);
  TFaultTally t;
  int done = 0, batch_no = 0;
  while (done < count) {
    const int batch = std::min(count - done, 2);
    for (int i = 0; i < batch; ++i) {
      const int cents = 1000 + static_cast<int>(rnd() % 90000);
      const std::string amount = std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
                                 std::to_string(cents % 100);
      queue.Append(test::RunQueuePay("F" + std::to_string(seed) + "-" + std::to_string(done + i), amount));
    }
    choice = TChangeChoice();
    choice.PayMean = (batch_no++ % 3 == 2) ? 2 : 1;
    auto script_card = [&] {
      if (choice.PayMean != 2) return;
      const double charged = queue.GetQueueTotals().AccuringAmount.ToDouble();
      fake.Scripts["pay"].clear();
      fake.Scripts["pay"].push_back({json{{"rc", 0}, {"Amount", charged}, {"display_msg", "ОДОБРЕНО"},
                                          {"card_type", "VISA"}, {"pan", "4111********1111"}, {"auth_code", "A1"}}
                                         .dump(),
                                     -1,
                                     {}});
    };
    script_card();
    std::string armed = "none";
    // The first run always meets a fault: a short series never runs clean.
    if (t.runs == 0 || rnd() % 10 < 7) {
      armed = ArmFault(r, alfa.get(), rnd);
      ++t.faults;
    }
    auto result = run.Execute();
    ++t.runs;
    ClearFaults(r, alfa.get());
    Settle(r, alfa.get(), *cash, t);
    if (result != TPaymentRun::TResult::Done && queue.Size() > 0) {
      // Refused before anything was stored (a receipt still waited): once more.
      script_card();
      result = run.Execute();
      Settle(r, alfa.get(), *cash, t);
      queue.Clear();
    }
    Say("run " + std::to_string(t.runs) + " " + armed + " " + std::to_string(static_cast<int>(result)));
    done += batch;
  }
  // Nothing armed any more: the desk settles what is left.
  for (int i = 0; i < 3; ++i) Settle(r, alfa.get(), *cash, t);
  // What the stand-in would have refused, for the test to read.
  {
    std::ofstream bad(GlobalVars().DatabasePath + "standin.violations");
    void* h = nullptr;
    if (r.name == "Tallyhost" && (h = ::dlopen(DRVFR_SIM_PATH, RTLD_NOW | RTLD_LOCAL)))
      if (auto get = reinterpret_cast<sim::DrvfrDevice* (*)()>(::dlsym(h, "DrvfrSimDevice")))
        for (const std::string& v : get()->violations) bad << v << "\n";
    if (r.name == "Comreg" && (h = ::dlopen(FPTR10_SIM_PATH, RTLD_NOW | RTLD_LOCAL)))
      if (auto get = reinterpret_cast<sim::Fptr10Device* (*)()>(::dlsym(h, "Fptr10SimDevice")))
        for (const std::string& v : get()->violations) bad << v << "\n";
    if (alfa)
      for (const std::string& v : alfa->Violations()) bad << v << "\n";
  }
  if (alfa) {
    std::ofstream out(GlobalVars().DatabasePath + "alfa.receipts");
    for (const sim::TAlfaFNDocument& d : alfa->State().fn_documents)
      if (d.type == 3 && d.operation == 1) out << d.number << " " << d.amount << "\n";
  }
  Say("faults " + std::to_string(t.runs) + " " + std::to_string(t.faults) + " " + std::to_string(t.finished) + " " +
      std::to_string(t.released) + " " + std::to_string(t.answered_printed) + " " + std::to_string(t.answered_not) +
      " " + std::to_string(t.carried) + " " + std::to_string(t.still_waiting));
  TPayCardProcessor::DestroyInstance();
  TFiscalPluginConnector::DestroyInstance();
  SetUIServices(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  const std::string root = argv[1];
  const std::string mode = argv[2];
  if (mode == "setup" || mode == "faults")
    tp::WriteKeyFile(root + "/UserData/Config/Keys.ini", tp::test::kMoneyPieces, tp::test::kSeedPieces);
  tp::InitGlobalVars(root + "/Program/", {}, true);
  ::setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
  ::setenv("TILLPOST_HOST_PROGRAM", (tp::GlobalVars().AppPath + "Tillpost").c_str(), 1);
  // The driver stand-ins: where the desk finds them, where they keep their register.
  const std::string registry = root + "/automation.ini";
  if (mode == "setup" || mode == "faults")
    std::ofstream(registry) << "[Addin.DrvFR]\nLibrary=" << DRVFR_SIM_PATH << "\n[AddIn.Fptr10]\nLibrary="
                            << FPTR10_SIM_PATH << "\n";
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
  else if (mode == "faults" && argc >= 5)
    rc = Faults(std::atoi(argv[3]), static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  else if (mode == "recover")
    rc = Recover(argc >= 4 ? argv[3] : "a");
  tp::TPayCardProcessor::DestroyInstance();
  tp::TFiscalPluginConnector::DestroyInstance();
  tp::FreeFiscalLibApi();
  return rc;
}
