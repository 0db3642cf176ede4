// The process the card kill test kills: queues paid by card through the
// real run, the card binding and a real card connector (Dualbridge over the
// DualConnector stand-in, Microbridge over the micro module stand-in), with
// the register emulator, in an installation that outlives it. Every charge
// has its own amount, so the stand-in tells a repeat; so has every refund
// but those of a group, which share one (the stand-in allows that many).
//   card_killee ROOT setup CONNECTOR          lays the installation out
//   card_killee ROOT run N SEED CONNECTOR     N queues; "charged" after each
//   card_killee ROOT recover CONNECTOR        the start-up checks
//   card_killee ROOT settle CONNECTOR         the cashier settles each charge
//       whose answer never came by the terminal's record, through the
//       payments' own actions: "Провести платеж" for each row when the
//       terminal holds the charge, "Удалить платеж" when not; "settled kept"
//       or "settled dropped" for each, "answer failed ID" for an action
//       refused
//   card_killee ROOT faults N M SEED CONNECTOR
//       N queues and M cancels with refund while the terminal stand-in
//       injects faults; the cashier settles every charge of unknown outcome
//       as the desk asks: an emergency cancel now and then (one the terminal
//       does not confirm answered in the window of unfinished payments by
//       its record), else by the terminal's record through the payments'
//       own actions ("Провести платеж" for each row when it holds the
//       charge, "Удалить платеж" when not). Payment N (its first row, id
//       "F<SEED>-N-0") is held by the server stand-in that Sender.ini names
//       as server id 500000 + N; a cancel asks it and is repeated until it is
//       recorded; a refund the terminal did not confirm is answered by its
//       record, in the window or in the cancel's own question. With faults
//       injected, every third cancel starts a group, a trio and a pair in
//       turn: payments whose rows to cancel share one amount (their charges
//       differ). A pair's refunds are both sent with their answers lost (a
//       fault forced on the stand-in) and answered in the window the older
//       first or the newer first in turn. A trio's refunds end each one
//       way: the answer lost before the connector's row (the terminal did
//       nothing, or did it and no row was written), lost after the row (the
//       desk stops before it keeps the answer, as the program stopped
//       between the two), kept, or refused by the terminal and answered
//       made another way; the open ones are answered the older, the newer
//       or the middle first. The cashier holds a senior cashier's rights; a
//       right asked beyond them is refused. "charged", "cancel", "refund",
//       "pair", "trio", "unknown", "settled", "answer" and "right" lines
//       report the course, "unexpected" a refund of a trio that did not end
//       as meant, "arranged KOPECKS ..." how a trio's refunds ended and the
//       order of the answers; "terminal refunded ID N" the refunds the
//       terminal's record gained while the cancel of payment ID ran, "made
//       another way ID KOPECKS" a refused refund the cashier answered so.
//   card_killee ROOT charges N SEED [distinct] CONNECTOR
//       N card payments, taken by the server meanwhile (status 10, a server
//       id of their own), three in turn of one amount (with "distinct" each
//       of its own): a "pay ID RECEIPT SERVER_ID" line each, for the
//       server's stand-in to hold them.
//   card_killee ROOT cancels [short|lost] CONNECTOR
//       the start-up check, the cashier's answers in the window of
//       unfinished payments, then the cancel (with card refund) of every
//       payment still at 10, through the stand-in server that Sender.ini
//       names; "step" lines mark the course, "cancelled" the end of each
//       cancel recorded, "all cancelled" when none is left; "cancelling ID"
//       before each try and "refunded ID N KOPECKS" after it, the refunds
//       the terminal's record gained meanwhile and their sum. With "short"
//       the terminal stand-in gives back a third of the payment to the
//       first refund of each cancel (RefundAtMost), the rest whole to the
//       repeats. The cashier answers from the terminal's and the
//       register's own records (a refund's amount too: what the terminal's
//       journal gained from the moment that refund went to it, by the
//       notes "cashier.notes" beside the installation, which outlive a kill). With "lost" the same, and the answer of
//       each first refund is lost after the terminal gave back its third (Fault "timeout after" or "lost after"); the
//       payments answer it in turn "made" in place, "not made" in place and in the window before the repeat, each with
//       the amount the journal shows; "returns N" after each try counts the return receipts on the register. With
//       TILLPOST_CANCEL_KILL_AT naming a step of the cancel ("cancel
//       marked", "cancel answered": the server's reply received and not yet
//       stored, "cancel stored", "refund answered": the terminal made the
//       refund and the connector wrote its row, the desk has not kept the
//       answer, "rest answered": the same for the refund of the rest after
//       one given back short, "refund short": the short refund recorded,
//       "refund made", "return printed", "cancel recorded"), the
//       process kills itself the first time it gets there, after a
//       "killpoint" line.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exchange/connect.h"
#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "key_fixture.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/pay_card_processor.h"
#include "operations/ui_services.h"
#include "run_fixture.h"
#include "ui_core/card_journal.h"
#include "ui_core/pay_actions.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/pay_view_row.h"
#include "ui_core/payment_records.h"
#include "ui_core/payment_run.h"
#include "ui_core/reconcile_controller.h"

namespace {

using nlohmann::json;
using namespace tp;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Root() { return GlobalVars().AppPath + "../"; }

void Environment(const std::string& connector) {
  if (connector == "Dualbridge") {
    ::setenv("TILLPOST_AUTOMATION_REGISTRY", (Root() + "DC/automation.ini").c_str(), 1);
    ::setenv("TILLPOST_DUALCONNECTOR_SIM_INI", (Root() + "DC/dualconnector-sim.ini").c_str(), 1);
  } else {
    ::setenv("TILLPOST_CARD_WAIT_STEP_MS", "0", 1);
  }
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

int Setup(const std::string& connector) {
  const TGlobalVars& g = GlobalVars();
  if (!test::LayOutRunInstallation(MOCKREG_PATH)) return 2;
  std::error_code ec;
  std::filesystem::create_directories(g.AppPath + "PlasticPlg/", ec);
  const std::string settings = g.ConfigPath + "Settings.ini";
  if (connector == "Dualbridge") {
    std::filesystem::create_symlink(DUALBRIDGE_PATH, g.AppPath + "PlasticPlg/Dualbridge.so", ec);
    std::filesystem::create_directories(Root() + "DC", ec);
    std::filesystem::create_symlink(DUALCONNECTOR_SIM_PATH, Root() + "DC/dualconnector-sim.so", ec);
    std::ofstream(Root() + "DC/automation.ini") << "[DualConnector.DCLink]\nLibrary=dualconnector-sim.so\n"
                                                << "[DualConnector.SAPacket]\nLibrary=dualconnector-sim.so\n";
    std::ofstream(Root() + "DC/dualconnector-sim.ini") << "[SIM]\nUniqueAmounts=1\n";
    WriteIniString(settings, "POSCardTerminal", "Type", "0");
    WriteIniString(settings, "POSCardTerminal", "Port", "COM5");
  } else if (connector == "Microbridge") {
    std::filesystem::create_symlink(MICROBRIDGE_PATH, g.AppPath + "PlasticPlg/Microbridge.so", ec);
    std::filesystem::create_directories(Root() + "UCS/BIN", ec);
    std::filesystem::create_symlink(UCS_MS_SIM_PATH, Root() + "UCS/BIN/libucs_ms.so", ec);
    std::ofstream(Root() + "UCS/micromgl.cfg") << "[SIM]\nTerminalID=0000012345\nUniqueAmounts=1\n";
    WriteIniString(settings, "POSCardTerminal", "Type", "1");
    WriteIniString(settings, "POSCardTerminal", "MMPath", Root() + "UCS/");
  } else {
    return 2;
  }
  WriteIniString(settings, "POSCardTerminal", "TerminalID", "00012345");
  WriteIniBool(settings, "POSCardTerminal", "POSCardEnabled", true);
  Environment(connector);
  auto cash = StartSession();
  if (!cash || !cash->OpenShift(1, Money(), Money())) return 3;
  TFiscalPluginConnector::DestroyInstance();
  return 0;
}

std::vector<std::int64_t> TerminalRefundList(const std::string& connector);

// The cashier's notes, kept beside the installation so they outlive a
// killed desk: for each refund the desk started, how many refunds the
// terminal's journal held then. What the terminal gave back by that refund
// is what its journal gained from there to the next refund started.
std::string NotesPath() { return Root() + "cashier.notes"; }

void NoteRefundStarted(const std::string& connector, std::int64_t op) {
  std::ofstream(NotesPath(), std::ios::app) << op << " " << TerminalRefundList(connector).size() << "\n";
}

// What the terminal's journal shows given back by the refund the desk
// started as op, in kopecks; 0 when it shows none.
std::int64_t GivenByRefund(const std::string& connector, std::int64_t op) {
  std::vector<std::pair<std::int64_t, std::size_t>> notes;
  std::ifstream f(NotesPath());
  std::int64_t id = 0;
  std::size_t mark = 0;
  while (f >> id >> mark) notes.emplace_back(id, mark);
  const std::vector<std::int64_t> refunds = TerminalRefundList(connector);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].first != op) continue;
    const std::size_t end = std::min(i + 1 < notes.size() ? notes[i + 1].second : refunds.size(), refunds.size());
    std::int64_t given = 0;
    for (std::size_t k = notes[i].second; k < end; ++k) given += refunds[k];
    return given;
  }
  return 0;
}

// The card binding's journal: the program's, with a say where the terminal
// answered a refund made (the connector has written its row) and the
// answer is not kept yet.
class TStepJournal : public ICardOpJournal {
 public:
  explicit TStepJournal(TCardJournal& Journal) : FJournal(Journal) {}
  std::int64_t Begin(std::int64_t Prepared, const std::string& Method, Money Amount) override {
    const std::int64_t op = FJournal.Begin(Prepared, Method, Amount);
    if (Method == "return") {
      FRefunds[op] = Amount;
      // The cashier watches the terminal as the refund goes to it.
      if (op > 0 && RefundStarted) RefundStarted(op);
    }
    return op;
  }
  void End(std::int64_t Op, TCardOutcome Outcome, const json& Reply) override {
    if (Outcome == TCardOutcome::Done && FRefunds.count(Op) && RefundAnswered) RefundAnswered(FRefunds[Op]);
    FJournal.End(Op, Outcome, Reply);
  }
  // Before the answer of a refund made is kept, with the amount asked; may
  // stop the desk there.
  std::function<void(Money)> RefundAnswered;
  // As a refund goes to the terminal, with the desk's operation.
  std::function<void(std::int64_t)> RefundStarted;

 private:
  TCardJournal& FJournal;
  std::map<std::int64_t, Money> FRefunds;
};

// The desk of a card series: a session, the card processor with the
// program's journal, the queue and the run's hooks paying by card.
struct TCardDesk {
  // The process stands for the program: its context is the program's own.
  const TDeskContext ctx{GlobalVars(), CashierVars()};
  TStepJournal journal{ProgramCardJournal(ctx.Files.DatabasePath)};
  std::unique_ptr<TCashProcessor> cash;
  TPaymentQueue queue{ctx.Cashier};
  TPaymentRun::Hooks hooks;

  // 0, or the exit code of the step that failed.
  int Open(const std::string& connector) {
    Environment(connector);
    journal.RefundStarted = [connector](std::int64_t op) { NoteRefundStarted(connector, op); };
    cash = StartSession();
    if (!cash) return 3;
    TPayCardProcessor& card = TPayCardProcessor::GetInstance();
    card.SetFiscalProccesor(&TFiscalPluginConnector::GetInstance());
    card.SetSleep([](std::chrono::milliseconds) {});
    card.SetJournal(&journal);
    ProgramCardJournal(ctx.Files.DatabasePath).CleanPrepared();
    if (!card.Init()) return 5;
    hooks.ShowChangeForm = [](const TPaySumm&, bool, TChangeChoice* c) {
      c->PayMean = 2;
      return true;
    };
    hooks.Wait = [](std::chrono::milliseconds) {};
    hooks.CardPay = [&card](Money amount, std::int64_t op, const json& ids, json& info, std::string* msg) {
      const bool ok = card.Pay(amount, ids, info, op);
      *msg = card.LastMsg();
      return ok;
    };
    return 0;
  }
};

// Each queue's total is unique: a run number in the kopecks.
int Run(int count, unsigned seed, const std::string& connector) {
  TCardDesk desk;
  if (const int rc = desk.Open(connector)) return rc;
  std::mt19937 rnd(seed);
  TPaymentQueue& queue = desk.queue;
  desk.hooks.IncReceipt = [] { Say("row"); };
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), desk.cash.get(), desk.hooks, desk.ctx);
  // A unique total per queue across the series: the first row carries the
  // seed and the queue number in whole tens of roubles, the others 0.07.
  for (int n = 0; n < count; ++n) {
    const int rows = 1 + static_cast<int>(rnd() % 3);
    const long unique = static_cast<long>(seed % 1000) * 100 + n;
    for (int i = 0; i < rows; ++i) {
      const long kopecks = i == 0 ? 100000 + unique * 1000 : 7;
      const std::string amount = std::to_string(kopecks / 100) + "." + (kopecks % 100 < 10 ? "0" : "") +
                                 std::to_string(kopecks % 100);
      queue.Append(test::RunQueuePay("C" + std::to_string(seed) + "-" + std::to_string(n) + "-" + std::to_string(i),
                                     amount));
    }
    const auto result = run.Execute();
    Say("charged " + std::to_string(static_cast<int>(result)));
    if (result != TPaymentRun::TResult::Done) queue.Clear();
  }
  TPayCardProcessor::DestroyInstance();
  TFiscalPluginConnector::DestroyInstance();
  Say("done");
  return 0;
}

int Recover(const std::string& connector) {
  Environment(connector);
  auto cash = StartSession();
  if (!cash) return 3;
  const std::string folder = GlobalVars().DatabasePath;
  ProgramCardJournal(folder).CleanPrepared();
  ProgramCardJournal(folder).TieCarriedOutCharges();
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), folder);
  const TPayReconciler::TOutcome o = reconciler.Reconcile();
  Say("recovered " + std::to_string(o.Finished) + " " + std::to_string(o.Waiting) + " " +
      std::to_string(ProgramCardJournal(folder).Unresolved().size()));
  TFiscalPluginConnector::DestroyInstance();
  return o.Waiting == 0 ? 0 : 7;
}

// The rights of a senior cashier: deleting a payment stored without a
// receipt, cancelling a payment, the fiscal copy.
bool SeniorRight(const std::string& Permission) {
  static const std::set<std::string> rights = {"delete_broken_pay", "cancel_pay", "fiscal_copy"};
  if (rights.count(Permission)) return true;
  Say("right refused " + Permission);
  return false;
}

// The cashier in front of the desk: a refund the terminal did not confirm
// is answered by the terminal's record of that refund, its amount too,
// whatever the desk offers; every other question yes. A box that tells an
// error is reported ("told").
class TJournalCashier : public IUIServices {
 public:
  int Notify(const std::string& Text, const std::string&, int Kind) override {
    if ((Kind & 0xF0) == kMbIconError) Say("told " + Text.substr(0, Text.find('\r')));
    if (Text.find("Возврат выполнен?") == std::string::npos) return kIdYes;
    const bool made = Given && Given() > 0;
    Say(std::string("refund answered in place ") + (made ? "made" : "not made"));
    return made ? kIdYes : kIdNo;
  }
  std::optional<Money> AskAmount(const std::string&, const std::string&, Money) override {
    const std::int64_t kopecks = Given ? Given() : 0;
    Say("refund amount told " + std::to_string(kopecks));
    return Money::FromKopecks(kopecks);
  }
  void Pump() override {}
  // What the terminal's journal shows given back by the refund asked
  // about, in kopecks.
  std::function<std::int64_t()> Given;
};

// The charges the terminal holds (not reversed), in kopecks, by its record.
std::multiset<std::int64_t> TerminalCharges(const std::string& connector) {
  std::multiset<std::int64_t> live;
  if (connector == "Dualbridge") {
    std::ifstream f(Root() + "DC/dualconnector.journal");
    std::map<std::string, std::int64_t> sales;
    std::set<std::string> voided;
    for (std::string line; std::getline(f, line);) {
      const json e = json::parse(line, nullptr, false);
      if (!e.is_object()) continue;
      const std::string op = e.value("op", "");
      if (op == "sale") sales[e.value("rrn", "")] = e.value("amount", std::int64_t{0});
      if (op == "emergency" || op == "cancel") voided.insert(e.value("rrn", ""));
    }
    for (const auto& [rrn, amount] : sales)
      if (!voided.count(rrn)) live.insert(amount);
  } else {
    std::ifstream s(Root() + "UCS/ucs_ms.state");
    const json state = json::parse(s, nullptr, false);
    if (state.is_object())
      for (const json& t : state.value("trx", json::array()))
        if (t.value("type", "") == "10" && !t.value("cancelled", false)) live.insert(t.value("amount", std::int64_t{0}));
  }
  return live;
}

// The refunds the terminal made, in kopecks, in the order of its record.
std::vector<std::int64_t> TerminalRefundList(const std::string& connector) {
  std::vector<std::int64_t> refunds;
  if (connector == "Dualbridge") {
    std::ifstream f(Root() + "DC/dualconnector.journal");
    for (std::string line; std::getline(f, line);) {
      const json e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("op", "") == "return") refunds.push_back(e.value("amount", std::int64_t{0}));
    }
  } else {
    std::ifstream s(Root() + "UCS/ucs_ms.state");
    const json state = json::parse(s, nullptr, false);
    if (state.is_object())
      for (const json& t : state.value("trx", json::array()))
        if (t.value("type", "") == "14") refunds.push_back(t.value("amount", std::int64_t{0}));
  }
  return refunds;
}

// The refunds the terminal made, in kopecks, by its record.
std::multiset<std::int64_t> TerminalRefunds(const std::string& connector) {
  std::multiset<std::int64_t> refunds;
  if (connector == "Dualbridge") {
    std::ifstream f(Root() + "DC/dualconnector.journal");
    for (std::string line; std::getline(f, line);) {
      const json e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("op", "") == "return") refunds.insert(e.value("amount", std::int64_t{0}));
    }
  } else {
    std::ifstream s(Root() + "UCS/ucs_ms.state");
    const json state = json::parse(s, nullptr, false);
    if (state.is_object())
      for (const json& t : state.value("trx", json::array()))
        if (t.value("type", "") == "14") refunds.insert(t.value("amount", std::int64_t{0}));
  }
  return refunds;
}

// The steps of the micro module stand-in's script used so far.
int UcsScriptUsed() {
  std::ifstream s(Root() + "UCS/ucs_ms.state");
  const json state = json::parse(s, nullptr, false);
  return state.is_object() ? state.value("script_used", 0) : 0;
}

void ExecSql(const std::string& sql, const TSQLParams& params) {
  TSQLiteDB db(GlobalVars().DatabasePath + "payments.db");
  if (!db.ExecSQL(sql, params)) Say("sql failed " + db.LastError());
}

TPayViewRow ReadRow(const std::string& id) {
  const std::string folder = GlobalVars().DatabasePath;
  TSQLiteDB d(folder + "payments.db");
  d.ExecSQL("ATTACH DATABASE ? AS [pr];", {folder + "payments_param.db"});
  d.Select("SELECT [p].[rowid], [p].[acc], 'Связь' AS [name], [p].[date_pay], [p].[amount_pl], [p].[amount_kl], "
           "[r].[acc_param], [p].[server_id], [p].[person_id], [p].[server_status], [p].[service] AS [service_id], "
           "[p].[receipt], [p].[id], [r].[receipt_param], [p].[account], [p].[kkm_receipt], [p].[cancel_id], "
           "[p].[initial_id], 1 AS [is_final], ? AS [fromDB] FROM [payments] AS [p] LEFT JOIN [pr].[payments_param] "
           "AS [r] ON [r].[id] = [p].[id] AND [r].[receipt] = [p].[receipt] WHERE [p].[id] = ?;",
           {folder + "payments.db", id});
  return TPayViewRow::FromDataset(d.Query());
}

int Settle(const std::string& connector) {
  TJournalCashier cashier;
  SetUIServices(&cashier);
  Environment(connector);
  auto cash = StartSession();
  if (!cash) return 3;
  const TDeskContext ctx{GlobalVars(), CashierVars()};
  TCardJournal& journal = ProgramCardJournal(ctx.Files.DatabasePath);
  TPayActions::Settings settings;
  settings.POSCardEnabled = true;
  settings.CheckDeleteBrokenPay = true;
  TPayActions::Hooks ah;
  ah.CheckPermission = SeniorRight;
  TPayActions actions(TFiscalPluginConnector::GetInstance(), cash.get(), nullptr, settings, ah, ctx);
  for (const TCardOp& op : journal.Unresolved()) {
    if (op.State != kCardOpSent) continue;
    const bool held = TerminalCharges(connector).count(op.Amount.Kopecks()) > 0;
    for (const json& k : op.PayKeys) {
      const TPayViewRow row = ReadRow(k[0].get<std::string>());
      if (row.Id.empty() || row.ServerStatus != kPayStatusNotProcessed) continue;
      if (!(held ? actions.CarryOut(row) : actions.Delete(row))) Say("answer failed " + row.Id);
    }
    Say(held ? "settled kept" : "settled dropped");
  }
  SetUIServices(nullptr);
  return 0;
}

int Faults(int charges, int cancels, unsigned seed, const std::string& connector) {
  TJournalCashier cashier;
  SetUIServices(&cashier);
  TCardDesk desk;
  if (const int rc = desk.Open(connector)) return rc;
  auto& cash = desk.cash;
  TPayCardProcessor& card = TPayCardProcessor::GetInstance();
  TCardJournal& journal = ProgramCardJournal(desk.ctx.Files.DatabasePath);
  std::mt19937 rnd(seed);
  TPaymentQueue& queue = desk.queue;
  TPaymentRun run(queue, TFiscalPluginConnector::GetInstance(), cash.get(), desk.hooks, desk.ctx);

  TPayActions::Settings settings;
  settings.POSCardEnabled = true;
  settings.AutoActCancelClosed = true;
  settings.CheckDeleteBrokenPay = true;
  TPayActions::Hooks ah;
  // The server's stand-in, as the program asks it.
  ah.OnlineRequest = [](const json& request) {
    TConnect connect;
    json body = request, reply = json::object();
    connect.Post(request.value("type", std::string()), body, reply, true);
    return reply;
  };
  ah.ConfirmRefund = [](Money, const std::string&, const std::string&) { return true; };
  ah.CheckPermission = SeniorRight;
  TPayActions actions(TFiscalPluginConnector::GetInstance(), cash.get(), &card, settings, ah, desk.ctx);
  // The window of unfinished payments, where the cashier answers from the
  // terminal's record.
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash.get(), desk.ctx.Files.DatabasePath);
  TReconcileController window(reconciler);
  window.SetCheckPermission(SeniorRight);
  window.SetRefundNeedsPermission(settings.CheckDeleteBrokenPay);
  auto answer = [&window](TUnfinishedKind kind, const std::string& id, std::int64_t op, bool done) {
    window.Reload();
    for (std::size_t i = 0; i < window.Rows().size(); ++i) {
      const TUnfinishedPay& p = window.Rows()[i];
      if (p.Kind == kind && (id.empty() || p.Id == id) && (op == 0 || p.OpId == op)) return window.Answer(i, done);
    }
    return false;
  };

  // What the terminal gave back by each refund the desk sent, by its
  // journal from the moment the refund went to it: the cashier's answers
  // come from it, so refunds of one amount are told apart as the terminal's
  // journal tells them by their time.
  auto given_by = [&connector](std::int64_t op) { return GivenByRefund(connector, op); };
  auto refund_of = [&journal](const std::string& id) {
    const TPayViewRow row = ReadRow(id);
    return journal.Last(row.Id + "/" + row.Receipt, "return");
  };
  // A refund whose answer the desk does not keep: the terminal made it and
  // the connector wrote its row, then the desk stops as if the program
  // stopped between the two (the cancel ends there, the refund left open).
  struct TStop {};
  bool lose_answer = false;
  desk.journal.RefundAnswered = [&lose_answer](Money) {
    if (!lose_answer) return;
    lose_answer = false;
    throw TStop{};
  };
  auto attempt = [&](const std::string& id) {
    const TPayViewRow now = ReadRow(id);
    if (now.ServerStatus != 10) return true;
    const std::size_t before = TerminalRefunds(connector).size();
    bool done = false;
    try {
      done = actions.Cancel(now);
    } catch (const TStop&) {
      Say("refund answer lost after the row");
    }
    const std::size_t after = TerminalRefunds(connector).size();
    // The terminal's refunds made while this payment's cancel ran are its.
    if (after > before) Say("terminal refunded " + id + " " + std::to_string(after - before));
    return done;
  };
  auto made_of = [&](const std::optional<TCardOp>& op) { return op && given_by(op->Id) > 0; };
  // The terminal stand-in's configuration, where a fault can be forced; the
  // refunds of a group share one amount, no other refund has it.
  const std::string sim_config =
      connector == "Dualbridge" ? Root() + "DC/dualconnector-sim.ini" : Root() + "UCS/micromgl.cfg";
  WriteIniString(sim_config, "SIM", "RefundsPerAmount", "1");
  // Groups only in a series with faults.
  const bool with_groups = ReadIniInteger(sim_config, "SIM", "Faults", 0) > 0;
  const char* made_kind = connector == "Dualbridge" ? "timeout after" : "lost after";
  const char* lost_kind = connector == "Dualbridge" ? "timeout before" : "lost before";
  // The terminal stand-in refuses the refund, as the bank declines it; off
  // again, a refusal no refund took is dropped.
  std::string refusal_key;
  auto refuse_refund = [&](bool on) {
    if (connector == "Dualbridge") {
      WriteIniString(sim_config, "SIM", "RefuseRefunds", on ? "1" : "0");
    } else if (on) {
      refusal_key = std::to_string(UcsScriptUsed() + 1);
      WriteIniString(sim_config, "SCRIPT", refusal_key, "14 refuse");
    } else if (!refusal_key.empty()) {
      WriteIniString(sim_config, "SCRIPT", refusal_key, "");
    }
  };
  // A cancel with refund of a payment, retried as a cashier would until it
  // is recorded or refused for good.
  auto cancel = [&](const std::string& first) {
    const TPayViewRow row = ReadRow(first);
    // A trio's refund kept recorded its cancel at once.
    bool done = row.ServerStatus == kPayStatusCancelled;
    // The desk asks in place of the newest refund of the payment.
    const std::function<std::int64_t()> in_place = [&] {
      const std::optional<TCardOp> op = refund_of(first);
      return op ? given_by(op->Id) : std::int64_t{0};
    };
    cashier.Given = in_place;
    for (int attempt_no = 0; attempt_no < 20 && !done && !row.Id.empty(); ++attempt_no) {
      // Now and then the cashier answers in the window before the repeat.
      if (attempt_no > 0 && rnd() % 2 == 0) {
        const std::optional<TCardOp> refund = refund_of(first);
        if (refund && refund->State == kCardOpSent) {
          const bool was = made_of(refund);
          const std::int64_t asked = refund->Id;
          cashier.Given = [&, asked] { return given_by(asked); };
          if (!answer(TUnfinishedKind::Refund, row.Id, refund->Id, was)) Say("answer failed " + row.Id);
          cashier.Given = in_place;
          Say(std::string("refund answered in the window ") + (was ? "made" : "not made"));
        }
      }
      if (ReadRow(first).ServerStatus != 10) break;
      done = attempt(first);
    }
    cashier.Given = nullptr;
    Say(std::string("cancel ") + (done ? "recorded" : "not recorded"));
  };
  // Two payments whose rows to cancel are of one amount (their charges
  // differ): both refunds sent with their answers lost, a second apart, and
  // answered in the window a second later, the older first or the newer
  // first, as the terminal's record tells; then both cancels finish.
  int pairs = 0;
  auto cancel_pair = [&](const std::string& older, const std::string& newer) {
    const bool older_first = pairs % 2 == 0;
    // Now and then the older refund never reached the terminal.
    const bool older_made = pairs % 3 != 2;
    ++pairs;
    std::vector<std::int64_t> ops;
    for (const std::string& id : {older, newer}) {
      WriteIniString(sim_config, "SIM", "Fault", id == older && !older_made ? lost_kind : made_kind);
      attempt(id);
      WriteIniString(sim_config, "SIM", "Fault", "");
      const std::optional<TCardOp> op = refund_of(id);
      if (op && op->State == kCardOpSent) ops.push_back(op->Id);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    if (ops.size() == 2) {
      if (!older_first) std::swap(ops[0], ops[1]);
      for (std::int64_t op : ops) {
        const bool was = given_by(op) > 0;
        cashier.Given = [&, op] { return given_by(op); };
        if (!answer(TUnfinishedKind::Refund, std::string(), op, was)) Say("answer failed pair " + std::to_string(op));
        Say(std::string("refund answered in the window ") + (was ? "made" : "not made"));
      }
      Say(std::string("pair settled ") + (older_first ? "older first" : "newer first"));
    } else {
      Say("pair not open");
    }
    cancel(older);
    cancel(newer);
  };
  // Three payments whose rows to cancel are of one amount (their charges
  // differ), their refunds a second apart with the random faults off, each
  // ending its own way of four: its answer lost before the connector's row
  // (the terminal did nothing, or did it and no row was written), lost
  // after the row, kept as the terminal gave it, or the refund refused by
  // the terminal; one of them lost after the row. A second later the
  // cashier answers in the window as the terminal's record tells, the older
  // first, the newer first or the middle first: an open refund made or not
  // made, a refused one made another way (the bank confirms it); now and
  // then the last open one is left to the cancel's own question. Then the
  // three cancels finish. The trios walk the 18 arrangements of their ends
  // with the three orders from the seed on: 54 trios make each once.
  enum TFate { kLostBefore, kMadeLostBeforeRow, kLostAfterRow, kKept, kRefused };
  static const char* const fate_names[] = {"lost before", "made, lost before the row", "lost after the row", "kept",
                                           "refused"};
  std::vector<std::vector<TFate>> arrangements;
  for (TFate a : {kLostBefore, kLostAfterRow, kKept, kRefused})
    for (TFate b : {kLostBefore, kLostAfterRow, kKept, kRefused})
      for (TFate c : {kLostBefore, kLostAfterRow, kKept, kRefused})
        if (a != b && b != c && a != c && (a == kLostAfterRow || b == kLostAfterRow || c == kLostAfterRow))
          arrangements.push_back({a, b, c});
  static const std::vector<int> orders[] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
  static const char* const order_names[] = {"older first", "newer first", "middle first"};
  int trios = 0;
  auto cancel_trio = [&](const std::vector<std::string>& ids) {
    const std::size_t walk = (seed + static_cast<unsigned>(trios)) % (3 * arrangements.size());
    ++trios;
    // The next trio is of the next arrangement and the next order.
    std::vector<TFate> fates = arrangements[walk % arrangements.size()];
    const std::size_t order = (walk + walk / arrangements.size()) % 3;
    // Lost before the row: the terminal did it or not, as drawn.
    for (TFate& f : fates)
      if (f == kLostBefore && rnd() % 2 == 0) f = kMadeLostBeforeRow;
    const bool in_place = rnd() % 2 == 0;
    const std::string faults = ReadIniString(sim_config, "SIM", "Faults", "0");
    WriteIniString(sim_config, "SIM", "Faults", "0");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const TFate fate = fates[i];
      if (fate == kLostBefore || fate == kMadeLostBeforeRow)
        WriteIniString(sim_config, "SIM", "Fault", fate == kLostBefore ? lost_kind : made_kind);
      lose_answer = fate == kLostAfterRow;
      if (fate == kRefused) refuse_refund(true);
      attempt(ids[i]);
      const bool stopped = fate == kLostAfterRow && !lose_answer;
      lose_answer = false;
      if (fate == kRefused) refuse_refund(false);
      WriteIniString(sim_config, "SIM", "Fault", "");
      // The refund ended as meant, by the desk's journal and the terminal's record.
      const std::optional<TCardOp> op = refund_of(ids[i]);
      const int state = op ? op->State : kCardOpPrepared;
      const bool was = made_of(op);
      const bool meant = fate == kLostBefore          ? state == kCardOpSent && !was
                         : fate == kMadeLostBeforeRow ? state == kCardOpSent && was
                         : fate == kLostAfterRow      ? state == kCardOpSent && was && stopped
                         : fate == kKept              ? state == kCardOpDone && was
                                                      : state == kCardOpRefused && !was;
      if (!meant)
        Say("unexpected trio refund " + ids[i] + " " + fate_names[fate] + ": state " + std::to_string(state) +
            (was ? ", made" : ", not made"));
      Say(std::string("trio refund ") + fate_names[fate]);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    WriteIniString(sim_config, "SIM", "Faults", faults);
    int left = -1;
    if (in_place)
      for (int i : orders[order])
        if (const std::optional<TCardOp> op = refund_of(ids[i]); op && op->State == kCardOpSent) left = i;
    for (int i : orders[order]) {
      const std::optional<TCardOp> op = refund_of(ids[i]);
      if (!op || i == left) continue;
      if (op->State == kCardOpSent) {
        const bool was = made_of(op);
        const std::int64_t asked = op->Id;
        cashier.Given = [&, asked] { return given_by(asked); };
        if (!answer(TUnfinishedKind::Refund, std::string(), op->Id, was)) Say("answer failed trio " + ids[i]);
        Say(std::string("refund answered in the window ") + (was ? "made" : "not made"));
      } else if (op->State == kCardOpRefused) {
        if (answer(TUnfinishedKind::Cancel, ids[i], op->Id, true))
          Say("made another way " + ids[i] + " " + std::to_string(op->Amount.Kopecks()));
        else
          Say("answer failed another way " + ids[i]);
      }
    }
    Say(std::string("trio settled ") + order_names[order] + (left >= 0 ? ", the last in place" : ""));
    std::string arranged;
    for (TFate f : fates) arranged += std::string(arranged.empty() ? "" : " / ") + fate_names[f];
    Say("arranged " + std::to_string(ReadRow(ids[0]).AmountPl.Kopecks()) + " " + arranged + "; " + order_names[order] +
        (left >= 0 ? ", the last in place" : ""));
    for (const std::string& id : ids) cancel(id);
  };

  // The server took the payment meanwhile: it is final and may be cancelled.
  auto taken = [&](int queue_no, const std::string& id) {
    ExecSql("UPDATE [payments] SET [server_status] = 10, [server_id] = ? WHERE [id] = ? AND [server_status] = -10;",
            {std::int64_t{500000} + queue_no, id});
  };
  int cancelled = 0;
  // A group being gathered: its size (0: none), its first queue, whose
  // number its amount carries, the queues tried for it and those whose
  // charge went through. A queue that failed is not in it; the next one
  // tried has one row more, so its charge is of its own amount.
  std::size_t group_size = 0;
  int group_first = -1, group_tries = 0, group_rows = 0, groups = 0;
  std::vector<std::string> group;
  // The faults' rate of the series, kept while a group is charged.
  std::string rate;
  auto finish_group = [&] {
    WriteIniString(sim_config, "SIM", "Faults", rate);
    cancelled += static_cast<int>(group.size());
    if (group.size() == group_size && group_size == 3)
      cancel_trio(group);
    else if (group.size() == group_size && group_size == 2)
      cancel_pair(group[0], group[1]);
    else
      for (const std::string& id : group) cancel(id);
    group.clear();
    group_size = 0;
    WriteIniString(sim_config, "SIM", "RefundsPerAmount", "1");
  };
  for (int n = 0; (n < charges || cancelled < cancels) && n < 3 * charges + 3 * cancels; ++n) {
    // Every third cancel due starts a group while its cancels are left, a
    // trio and a pair in turn: the trio's first queue of one row or two,
    // the pair's of two, each next one of one row more, all with a first
    // row of one amount.
    const bool due = cancelled < cancels && static_cast<long>(cancelled) * charges <= static_cast<long>(cancels) * n;
    if (with_groups && group_size == 0 && due && cancelled % 3 == 1 && cancelled + 2 <= cancels) {
      group_size = groups % 2 == 0 && cancelled + 3 <= cancels ? 3 : 2;
      ++groups;
      group_first = n;
      group_tries = 0;
      // A trio's first queue of one row or two: the refund of one row is
      // the whole charge, which Dualbridge ties to the sale.
      group_rows = group_size == 3 ? 1 + static_cast<int>(rnd() % 2) : 2;
      WriteIniString(sim_config, "SIM", "RefundsPerAmount", std::to_string(group_size));
      // Its charges go through: the faults of a group are its refunds'.
      rate = ReadIniString(sim_config, "SIM", "Faults", "0");
      WriteIniString(sim_config, "SIM", "Faults", "0");
    }
    int rows = 1 + static_cast<int>(rnd() % 3);
    if (group_size > 0) rows = group_rows + group_tries++;
    const long unique = static_cast<long>(seed % 1000) * 1000 + (group_size > 0 ? group_first : n);
    const std::string first = "F" + std::to_string(seed) + "-" + std::to_string(n) + "-0";
    for (int i = 0; i < rows; ++i) {
      const long kopecks = i == 0 ? 100000 + unique * 100 : 7;
      const std::string amount = std::to_string(kopecks / 100) + "." + (kopecks % 100 < 10 ? "0" : "") +
                                 std::to_string(kopecks % 100);
      queue.Append(test::RunQueuePay("F" + std::to_string(seed) + "-" + std::to_string(n) + "-" + std::to_string(i),
                                     amount));
    }
    const auto result = run.Execute();
    Say("charged " + std::to_string(static_cast<int>(result)));
    if (result != TPaymentRun::TResult::Done) queue.Clear();

    // Charges whose outcome is not known hold the next one until settled.
    for (const TCardOp& op : journal.Unresolved()) {
      Say("unknown " + op.Amount.ToString(2));
      const std::int64_t kopecks = op.Amount.Kopecks();
      if (rnd() % 3 == 0) {
        card.EmergencyCancel();
        journal.CleanPrepared();
        // A cancel the terminal did not confirm is answered by its record.
        const std::optional<TCardOp> cancel_op = journal.CancelOf(op);
        if (cancel_op && cancel_op->State == kCardOpSent) {
          const bool voided = TerminalCharges(connector).count(kopecks) == 0;
          if (!answer(TUnfinishedKind::EmergencyCancel, std::string(), cancel_op->Id, voided))
            Say("answer failed cancel");
          Say(std::string("cancel answered ") + (voided ? "made" : "not made"));
        }
        const std::optional<TCardOp> again = journal.Get(op.Id);
        if (again && again->Resolved) {
          Say("settled cancelled");
          continue;
        }
      }
      // Each row of the charge from the payments grid: carried out when the
      // terminal holds the charge, deleted when not.
      const bool held = TerminalCharges(connector).count(kopecks) > 0;
      for (const json& k : op.PayKeys) {
        const TPayViewRow row = ReadRow(k[0].get<std::string>());
        if (row.Id.empty() || row.ServerStatus != kPayStatusNotProcessed) continue;
        if (!(held ? actions.CarryOut(row) : actions.Delete(row))) Say("answer failed " + row.Id);
      }
      Say(held ? "settled kept" : "settled dropped");
    }
    if (!journal.Unresolved().empty()) Say("still unresolved");

    const bool ok = result == TPaymentRun::TResult::Done;
    if (group_size > 0) {
      if (ok) {
        taken(n, first);
        group.push_back(first);
      }
      // Two queues more than its size are tried at most.
      if (group.size() == group_size || group_tries >= static_cast<int>(group_size) + 2) finish_group();
    } else if (ok && due) {
      // A cancel with refund of a payment just made.
      ++cancelled;
      taken(n, first);
      cancel(first);
    }
  }
  if (group_size > 0) finish_group();
  SetUIServices(nullptr);
  TPayCardProcessor::DestroyInstance();
  TFiscalPluginConnector::DestroyInstance();
  Say("done");
  return 0;
}

// One card payment per queue, then taken by the server: it may be
// cancelled. Three queues in turn share the amount of that payment, with
// one, two and three rows (the others 0.07 each, not taken), so their
// charges differ.
int Charges(int count, unsigned seed, const std::string& connector, bool distinct = false) {
  TCardDesk desk;
  if (const int rc = desk.Open(connector)) return rc;
  TPaymentRun run(desk.queue, TFiscalPluginConnector::GetInstance(), desk.cash.get(), desk.hooks, desk.ctx);
  for (int n = 0; n < count; ++n) {
    const long kopecks = 50000 + static_cast<long>(seed % 1000) * 1000 + (distinct ? n : n / 3) * 100;
    const std::string amount = std::to_string(kopecks / 100) + ".00";
    const std::string id = "K" + std::to_string(seed) + "-" + std::to_string(n);
    desk.queue.Append(test::RunQueuePay(id, amount));
    for (int i = 1; i <= n % 3; ++i) desk.queue.Append(test::RunQueuePay(id + "-" + std::to_string(i), "0.07"));
    if (run.Execute() != TPaymentRun::TResult::Done) return 8;
    const std::int64_t server_id = 600000 + static_cast<std::int64_t>(seed % 1000) * 100 + n;
    ExecSql("UPDATE [payments] SET [server_status] = 10, [server_id] = ? WHERE [id] = ? AND [server_status] = -10;",
            {server_id, id});
    Say("pay " + id + " R" + id + " " + std::to_string(server_id));
  }
  TPayCardProcessor::DestroyInstance();
  TFiscalPluginConnector::DestroyInstance();
  Say("done");
  return 0;
}

// The return receipts the register printed, in kopecks, by its own record.
std::multiset<std::int64_t> RegisterReturns() {
  std::multiset<std::int64_t> out;
  TSQLiteDB db(GlobalVars().DatabasePath + "FREmul.db");
  if (db.Select("SELECT CAST(round(abs(amount) * 100) AS INTEGER) FROM documents WHERE kind = 1 AND operation = 3;"))
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) out.insert(q.Fields(0).AsInteger());
  return out;
}

// The amount a question names ("на сумму 512.00 ..."), in kopecks; -1 when none.
std::int64_t AmountIn(const std::string& text) {
  const std::string mark = "на сумму ";
  const auto at = text.find(mark);
  if (at == std::string::npos) return -1;
  bool ok = false;
  const Money m = Money::Parse(text.substr(at + mark.size(), text.find(' ', at + mark.size()) - at - mark.size()), &ok);
  return ok ? m.Kopecks() : -1;
}

// The cancels of a payment of the amount (kopecks) the desk recorded.
std::int64_t DeskCancelsRecorded(std::int64_t amount) {
  TSQLiteDB db(GlobalVars().DatabasePath + "payments.db");
  if (!db.Select("SELECT COUNT(*) FROM [payments] WHERE [server_status] = -105 AND "
                 "CAST(round(-[amount_pl] * 100) AS INTEGER) = ?;",
                 {amount}))
    return 0;
  return db.Query().Fields(0).AsInteger();
}

// Whether the register printed the return receipt of the amount the desk
// has in doubt: more of that amount than the cancels recorded.
bool ReturnInDoubtPrinted(std::int64_t amount) {
  return static_cast<std::int64_t>(RegisterReturns().count(amount)) > DeskCancelsRecorded(amount);
}

// The cashier of the cancels: a refund the desk could not confirm is
// answered by the terminal's journal of that refund, its amount too; a
// return receipt by the register's own record, told apart from those of
// the same amount the desk already holds; every other question yes. With Short, on Dualbridge, a refund of the whole
// payment the terminal made (given back short) is answered not made: the
// cashier saw less than asked (on Microbridge it is answered made).
bool SeesLess(bool Short, std::int64_t Asked, Money Paid) { return Short && Asked == Paid.Kopecks(); }

class TRecordCashier : public IUIServices {
 public:
  TRecordCashier(std::string connector, bool Short, const Money* Paying)
      : FConnector(std::move(connector)), FShort(Short && FConnector == "Dualbridge"), FPaying(Paying) {}
  int Notify(const std::string& Text, const std::string&, int) override {
    const std::int64_t amount = AmountIn(Text);
    if (Text.find("Возврат выполнен?") != std::string::npos) {
      const bool made = GivenByRefund(FConnector, Asked) > 0 && !SeesLess(FShort, amount, *FPaying) && !SaysNotMade;
      Say(std::string("step refund answered ") + (made ? "made" : "not made"));
      return made ? kIdYes : kIdNo;
    }
    if (Text.find("Чек возврата напечатан?") != std::string::npos) {
      const bool printed = ReturnInDoubtPrinted(amount);
      Say(std::string("step receipt answered ") + (printed ? "printed" : "not printed"));
      return printed ? kIdYes : kIdNo;
    }
    return kIdYes;
  }
  // The amount the terminal's journal shows for the refund asked about,
  // whatever was answered before or is offered.
  std::optional<Money> AskAmount(const std::string&, const std::string&, Money) override {
    const std::int64_t kopecks = GivenByRefund(FConnector, Asked);
    Say("step refund amount " + std::to_string(kopecks));
    return Money::FromKopecks(kopecks);
  }
  void Pump() override {}
  // The desk's refund the questions are about (0: none): the one the
  // question names by its amount and time.
  std::int64_t Asked = 0;
  // Answers every refund's question "not made", as a cashier who sees less
  // than asked in the terminal's journal (its amount is still read there).
  bool SaysNotMade = false;

 private:
  std::string FConnector;
  bool FShort;
  const Money* FPaying;
};

// The sum of the refunds the terminal made, in kopecks, by its record.
std::int64_t TerminalRefundSum(const std::string& connector) {
  std::int64_t sum = 0;
  for (std::int64_t a : TerminalRefunds(connector)) sum += a;
  return sum;
}

int Cancels(const std::string& connector, bool short_refunds, bool lost = false) {
  Money paying;
  TRecordCashier cashier(connector, short_refunds && !lost, &paying);
  SetUIServices(&cashier);
  TCardDesk desk;
  if (const int rc = desk.Open(connector)) return rc;
  const std::string folder = desk.ctx.Files.DatabasePath;
  TPayCardProcessor& card = TPayCardProcessor::GetInstance();
  // The start-up check, then the window of unfinished payments.
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), desk.cash.get(), folder);
  TReconcileController window(reconciler);
  window.SetCheckPermission([](const std::string&) { return true; });
  window.Check();
  Say("step checked");
  auto answer_window = [&] {
    for (bool answered = true; answered;) {
      answered = false;
      for (std::size_t i = 0; i < window.Rows().size() && !answered; ++i) {
        const TUnfinishedPay& p = window.Rows()[i];
        const std::int64_t kopecks = p.Amount.Kopecks();
        if (p.Kind == TUnfinishedKind::Refund) {
          cashier.Asked = p.OpId;
          const bool made = GivenByRefund(connector, p.OpId) > 0 &&
                            !(!p.Id.empty() && SeesLess(short_refunds && !lost && connector == "Dualbridge", kopecks,
                                                        ReadRow(p.Id).AmountPl));
          answered = window.Answer(i, made);
          Say(std::string("step window refund ") + (made ? "made" : "not made"));
        } else if (p.Kind == TUnfinishedKind::ReturnReceipt) {
          const bool printed = ReturnInDoubtPrinted(kopecks);
          answered = window.Answer(i, printed);
          Say(std::string("step window receipt ") + (printed ? "printed" : "not printed"));
        }
        if (answered) window.Reload();
      }
    }
  };
  answer_window();

  TPayActions::Settings settings;
  settings.POSCardEnabled = true;
  settings.AutoActCancelClosed = true;
  TPayActions::Hooks ah;
  const char* at = std::getenv("TILLPOST_CANCEL_KILL_AT");
  const std::string kill_at = at ? at : "";
  auto reached = [kill_at](const std::string& step) {
    if (step != kill_at) return;
    Say("killpoint " + step);
    ::kill(::getpid(), SIGKILL);
  };
  ah.Reached = reached;
  // The terminal answered a refund made, the connector wrote its row; the
  // desk has not kept the answer yet. A refund of less than the payment is
  // the rest of one given back short.
  desk.journal.RefundAnswered = [reached, &paying](Money asked) {
    reached(asked < paying ? "rest answered" : "refund answered");
  };
  ah.OnlineRequest = [reached](const json& request) {
    const std::string type = request.value("type", std::string());
    Say("step asking " + type);
    TConnect connect;
    json body = request, reply = json::object();
    connect.Post(type, body, reply, true);
    Say("step answered " + type);
    if (type == "cancel_pay") reached("cancel answered");
    return reply;
  };
  ah.ConfirmRefund = [](Money, const std::string&, const std::string&) {
    Say("step refund confirmed");
    return true;
  };
  ah.CheckPermission = [](const std::string&) { return true; };
  TPayActions actions(TFiscalPluginConnector::GetInstance(), desk.cash.get(), &card, settings, ah, desk.ctx);
  std::vector<std::string> ids;
  {
    TSQLiteDB db(folder + "payments.db");
    if (!db.Select("SELECT [id] FROM [payments] WHERE [server_status] = 10 ORDER BY [rowid];")) return 9;
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) ids.push_back(q.Fields(0).AsString());
  }
  const std::string sim_config =
      connector == "Dualbridge" ? Root() + "DC/dualconnector-sim.ini" : Root() + "UCS/micromgl.cfg";
  TCardJournal& journal = ProgramCardJournal(folder);
  for (std::size_t n = 0; n < ids.size(); ++n) {
    const std::string& id = ids[n];
    bool done = false;
    // Lost: the first refund's answer is lost after the terminal gave back
    // a third; the payments answer it in turn "made" in place, "not made"
    // in place, and in the window, each with the amount the terminal's
    // journal shows.
    const int way = static_cast<int>(n % 3);
    cashier.SaysNotMade = lost && way == 1;
    for (int attempt = 0; attempt < 5 && !done; ++attempt) {
      const TPayViewRow row = ReadRow(id);
      if (row.ServerStatus != 10) break;
      paying = row.AmountPl;
      // The bank gives back a third of the payment to its first refund;
      // the repeats get the rest whole.
      if (short_refunds) {
        const bool first = !journal.Last(row.Id + "/" + row.Receipt, "return").has_value();
        WriteIniString(sim_config, "SIM", "RefundAtMost", first ? std::to_string(row.AmountPl.Kopecks() / 3) : "0");
        if (lost)
          WriteIniString(sim_config, "SIM", "Fault",
                         first ? (connector == "Dualbridge" ? "timeout after" : "lost after") : "");
      }
      if (lost && way == 2 && attempt > 0) {
        window.Reload();
        answer_window();
      }
      // The terminal's refunds made while it ran are this payment's.
      Say("cancelling " + id);
      // The desk asks in place of the newest refund of the payment.
      const std::optional<TCardOp> open = journal.Last(row.Id + "/" + row.Receipt, "return");
      cashier.Asked = open ? open->Id : 0;
      const std::size_t before = TerminalRefunds(connector).size();
      const std::int64_t sum_before = TerminalRefundSum(connector);
      done = actions.Cancel(row);
      Say("refunded " + id + " " + std::to_string(TerminalRefunds(connector).size() - before) + " " +
          std::to_string(TerminalRefundSum(connector) - sum_before));
      if (lost) Say("returns " + std::to_string(RegisterReturns().size()));
    }
    Say(std::string(done ? "cancelled " : "not cancelled ") + id);
  }
  std::vector<TStoredIntent> intents;
  TPaymentRecords(folder).ReadIntents(&intents);
  TSQLiteDB db(folder + "payments.db");
  if (intents.empty() && db.Select("SELECT COUNT(*) FROM [payments] WHERE [server_status] = 10;") &&
      db.Query().Fields(0).AsInteger() == 0)
    Say("all cancelled");
  SetUIServices(nullptr);
  TPayCardProcessor::DestroyInstance();
  TFiscalPluginConnector::DestroyInstance();
  Say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const std::string root = argv[1];
  const std::string mode = argv[2];
  const std::string connector = argv[argc - 1];
  if (mode == "setup")
    tp::WriteKeyFile(root + "/UserData/Config/Keys.ini", tp::test::kMoneyPieces, tp::test::kSeedPieces);
  tp::InitGlobalVars(root + "/Program/", {}, true);
  ::setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
  ::setenv("TILLPOST_HOST_PROGRAM", (tp::GlobalVars().AppPath + "Tillpost").c_str(), 1);
  tp::TLog::GetInstance().SetAppLogPath(tp::GlobalVars().LogPath);
  tp::CashierVars().PersonID = 3;
  int rc = 1;
  if (mode == "setup")
    rc = Setup(connector);
  else if (mode == "run" && argc >= 6)
    rc = Run(std::atoi(argv[3]), static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)), connector);
  else if (mode == "recover")
    rc = Recover(connector);
  else if (mode == "settle")
    rc = Settle(connector);
  else if (mode == "charges" && argc >= 6)
    rc = Charges(std::atoi(argv[3]), static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)), connector,
                 argc >= 7 && std::string(argv[5]) == "distinct");
  else if (mode == "cancels")
    rc = Cancels(connector, argc >= 5 && (std::string(argv[3]) == "short" || std::string(argv[3]) == "lost"),
                 argc >= 5 && std::string(argv[3]) == "lost");
  else if (mode == "faults" && argc >= 7)
    rc = Faults(std::atoi(argv[3]), std::atoi(argv[4]), static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)),
                connector);
  tp::TPayCardProcessor::DestroyInstance();
  tp::TFiscalPluginConnector::DestroyInstance();
  tp::FreeFiscalLibApi();
  return rc;
}
