// Start-up on a year of data: an installation with 150,000 payments as the
// monthly split leaves it (twelve monthly archives, the previous and the
// current month in the working files), laid out once by the split itself.
// Measured: the main window's start to the login window and the login to a
// usable shift page (offscreen, against the register emulator and the
// stand-in server), beside the bare work on the same files: the start-up
// check of the databases, the integrity check of the working files and of
// the archives, a read of every row, and the archive chain's building.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/dm_sender.h"
#include "foundation/db_checker.h"
#include "foundation/db_file.h"
#include "foundation/db_schema.h"
#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_db.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "platform/dispatcher.h"
#include "ui_fixture.h"
#include "ui_qt/login_form.h"
#include "ui_qt/main_form.h"
#include "ui_qt/program_context.h"
#include "ui_qt/shift_page.h"
#include "ui_qt/wait_form.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPayments = 150000;
constexpr int kMonths = 14;  // twelve archived, the previous and the current one
constexpr int kShiftsPerMonth = 30;
const char* const kWorkingFiles[] = {"cash.db", "payments.db", "payments_param.db"};

void Exec(tp::TSQLiteDB& db, const std::string& sql) {
  if (!db.ExecSQL(sql)) {
    std::fprintf(stderr, "%s\n%s\n", sql.c_str(), db.LastError().c_str());
    std::abort();
  }
}

// The desk for the whole run: an installation with the stand-in server, the
// register emulator and a year of payments split into monthly archives.
class Desk {
 public:
  static Desk& Get() {
    static Desk* desk = new Desk;  // lives until the process ends
    return *desk;
  }
  const std::string& DB() const { return db_; }
  std::vector<std::string> Archives() const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(db_ + "Backup"))
      if (e.is_regular_file() && e.path().extension() == ".db") files.push_back(e.path().string());
    return files;
  }
  std::vector<std::string> WorkingFiles() const {
    std::vector<std::string> files;
    for (const char* f : kWorkingFiles) files.push_back(db_ + f);
    return files;
  }

 private:
  Desk() {
    tp::platform::SetMainDispatcher(&dispatcher_);
    ::setenv("TILLPOST_HOST_PROGRAM", (tp::GlobalVars().AppPath + "Tillpost").c_str(), 1);
    db_ = tp::GlobalVars().DatabasePath;
    if (!tp::db_schema::CreateInstallDatabases(db_)) std::abort();
    fs::create_directories(tp::GlobalVars().AppPath + "Fiscal");
    fs::create_symlink(MOCKREG_PATH, tp::GlobalVars().AppPath + "Fiscal/Mockreg.so");
    tp::WriteIniInteger(tp::GlobalVars().FiscalIni, "Fiscal", "FRIndex", 0);
    tp::WriteIniInteger(tp::GlobalVars().FiscalIni, "Mockreg", "PaperWidth", 42);
    tp::WriteIniInteger(tp::GlobalVars().FiscalIni, "Mockreg", "ReceiptTimeout", 200);
    Fill();
    Split();
  }

  // Shifts over fourteen months up to today, each closed, with its cash
  // rows; the payments spread evenly over them, each with its parameters.
  void Fill() {
    tp::TSQLiteDB cash(db_ + "cash.db");
    Exec(cash, "INSERT OR IGNORE INTO cash_means (id, name, is_cash) VALUES (1, 'Наличные', 1)");
    const int shifts = kMonths * kShiftsPerMonth;
    Exec(cash,
         "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n + 1 < " + std::to_string(shifts) +
             ") INSERT INTO shifts (id, guid, date_open, date_close, closed) SELECT n + 1, '{bench-' || n || '}', "
             "datetime('now', 'localtime', 'start of month', '-' || (" + std::to_string(kMonths - 1) + " - n / " +
             std::to_string(kShiftsPerMonth) + ") || ' months', '+' || (n % 28) || ' days', '+8 hours'), "
             "datetime('now', 'localtime', 'start of month', '-' || (" + std::to_string(kMonths - 1) + " - n / " +
             std::to_string(kShiftsPerMonth) + ") || ' months', '+' || (n % 28) || ' days', '+20 hours'), 1 FROM s");
    // Today's shifts of the current month must not lie in the future.
    Exec(cash, "UPDATE shifts SET date_open = datetime('now', 'localtime', '-2 hours'), "
               "date_close = datetime('now', 'localtime', '-1 hours') WHERE date_open > datetime('now', 'localtime')");
    Exec(cash,
         "INSERT INTO cash (shift_id, date_cash, amount, account) SELECT id, date_open, 500, '408' FROM shifts");

    tp::TSQLiteDB pay(db_ + "payments.db");
    Exec(pay, "ATTACH DATABASE '" + db_ + "payments_param.db' AS pp");
    Exec(pay, "ATTACH DATABASE '" + db_ + "cash.db' AS c");
    Exec(pay, "BEGIN");
    Exec(pay,
         "WITH RECURSIVE p(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM p WHERE n + 1 < " + std::to_string(kPayments) +
             ") INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, server_id, "
             "person_id, server_status, price, kkm_receipt) SELECT 100000000 + n, 'r' || n, 100 + n % 400, "
             "'9' || (160000000 + n * 7919 % 9999999), s.date_open, 10 + n % 9000 / 10.0, 10 + n % 9000 / 10.0, "
             "s.id, 9000000000 + n, 42, 1, 10 + n % 9000 / 10.0, n FROM p JOIN c.shifts s ON s.id = 1 + n * " +
             std::to_string(shifts) + " / " + std::to_string(kPayments));
    Exec(pay, "INSERT INTO pp.payments_param (id, receipt, acc_param, receipt_param) "
              "SELECT id, receipt, '{\"acc\":\"' || acc || '\"}', '{}' FROM payments");
    Exec(pay, "COMMIT");
  }

  // The archive thread's own work, once, as at a start-up.
  void Split() {
    tp::TDBSplitManager m(db_ + "cash.db", "shifts", "shift_id", "", tp::GlobalVars().AppPath,
                          tp::IncMonth(tp::NowDateTime(), -1), 0);
    m.SetTable("shifts", "date_open");
    m.SetKeepCondition("[closed] = 0");
    m.AddDependedDB(db_ + "payments.db", "payments", "[shift_id]");
    m.AddDependedDBToDB(db_ + "payments.db", db_ + "payments_param.db", "payments_param", "[id], [receipt]");
    m.Execute();
    const auto archives = Archives().size();
    if (archives != 12 * 3) {
      std::fprintf(stderr, "archive files: %zu\n", archives);
      std::abort();
    }
  }

  tp::platform::Dispatcher dispatcher_;
  tp::test::UIInstallation inst_;
  std::string db_;
};

bool PumpUntil(const std::function<bool()>& done, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

// One program start: the main window and its forms, shown; `at_login` runs
// inside the login window's own loop once it shows, then the run waits until
// `ready` holds for the window. Returns after the window is closed again.
struct DeskRun {
  bool fatal = false;  // the program was to end (a cancelled login)
  Clock::time_point ready_at;
};

template <class AtLogin, class Ready>
DeskRun RunDesk(benchmark::State& state, Clock::time_point start, AtLogin at_login, Ready ready) {
  DeskRun run;
  tp::test::RecordingUI ui;
  {
    tp::TMainForm main(tp::ProgramDeskContext());
    tp::TWaitForm wait(&main);
    tp::TLoginForm login(tp::ProgramDeskContext(), &wait, &main);
    main.SetForms(&wait, &login);
    tp::TDMSender sender;
    main.SetSender(&sender);
    bool seen = false;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (seen || !login.isVisible()) return;
      seen = true;
      at_login(login, Clock::now() - start);
    });
    poll.start();
    main.show();
    if (!PumpUntil([&] { return seen; })) state.SkipWithError("no login window");
    poll.stop();
    if (!PumpUntil([&] { return ready(main); })) state.SkipWithError("the window did not become ready");
    run.ready_at = Clock::now();
    run.fatal = main.FatalClose();
    ui.answers = {tp::kIdYes, tp::kIdNo};
    main.close();
  }
  tp::TFiscalPluginConnector::DestroyInstance();
  tp::FreeFiscalLibApi();
  if (tp::DBSplitManager) tp::DBSplitManager->WaitFor();
  tp::ResetCashierVars();
  return run;
}

void SetSeconds(benchmark::State& state, Clock::duration d) {
  state.SetIterationTime(std::chrono::duration<double>(d).count());
}

// From the main window's creation to the login window on the screen.
void BM_StartToLoginWindow(benchmark::State& state) {
  Desk::Get();
  for (auto _ : state) {
    Clock::duration took{};
    RunDesk(
        state, Clock::now(),
        [&](tp::TLoginForm& login, Clock::duration d) {
          took = d;
          login.reject();
        },
        [](tp::TMainForm& main) { return !main.Controller().AuthSowing; });
    SetSeconds(state, took);
  }
}

// From "Ок" in the login window to the shift page ready for the shift's opening.
void BM_LoginToShiftPage(benchmark::State& state) {
  Desk::Get();
  for (auto _ : state) {
    Clock::time_point pressed;
    const DeskRun run = RunDesk(
        state, Clock::now(),
        [&](tp::TLoginForm& login, Clock::duration) {
          QTimer::singleShot(0, &login, [&login, &pressed, &state] {
            auto edits = login.findChildren<QLineEdit*>();
            QPushButton* ok = nullptr;
            for (QPushButton* b : login.findChildren<QPushButton*>())
              if (b->text() == QString::fromUtf8("Ок")) ok = b;
            if (edits.size() < 2 || !ok) return state.SkipWithError("no login fields");
            edits[0]->setText(QString::fromUtf8("ivanov"));
            edits[1]->setText(QString::fromUtf8("пароль"));
            pressed = Clock::now();
            ok->click();
          });
        },
        [](tp::TMainForm& main) {
          return tp::CashierVars().PersonID == 42 && !main.Controller().AuthSowing &&
                 main.ShiftPage()->OpenShiftButton()->isEnabled();
        });
    if (run.fatal) state.SkipWithError("the program was to end");
    SetSeconds(state, run.ready_at - pressed);
  }
}

// The start-up check of the databases (tables, indexes, rows, migrations).
void BM_DatabaseCheck(benchmark::State& state) {
  Desk::Get();
  for (auto _ : state) {
    tp::TDBChecker checker(tp::TLog::GetInstance());
    if (!checker.CheckDB()) state.SkipWithError("check failed");
  }
}

void IntegrityCheck(benchmark::State& state, const std::vector<std::string>& files) {
  for (auto _ : state)
    for (const std::string& f : files) {
      tp::TSQLiteDB db(f);
      if (!db.Select("PRAGMA integrity_check") || db.Query().Fields(0).AsString() != "ok")
        state.SkipWithError(("not sound: " + f).c_str());
    }
}

void BM_IntegrityCheckWorkingFiles(benchmark::State& state) {
  IntegrityCheck(state, Desk::Get().WorkingFiles());
}

void BM_IntegrityCheckArchives(benchmark::State& state) { IntegrityCheck(state, Desk::Get().Archives()); }

// Every row of every table of the working files and the archives, read.
void BM_ReadAllRows(benchmark::State& state) {
  std::vector<std::string> files = Desk::Get().WorkingFiles();
  for (const auto& a : Desk::Get().Archives()) files.push_back(a);
  for (auto _ : state) {
    std::int64_t rows = 0;
    for (const std::string& f : files) {
      tp::TSQLiteDB db(f);
      std::vector<std::string> tables;
      db.Select("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
      for (auto& q = db.Query(); !q.Eof(); q.Next()) tables.push_back(q.Fields(0).AsString());
      for (const auto& t : tables) {
        db.Select("SELECT * FROM [" + t + "]");
        for (auto& q = db.Query(); !q.Eof(); q.Next()) ++rows;
      }
    }
    state.counters["rows"] = static_cast<double>(rows);
  }
}

// The archive chain as the start-up builds it (an integrity check of each working file).
void BM_ArchiveChainBuild(benchmark::State& state) {
  const std::string db = Desk::Get().DB();
  for (auto _ : state) {
    tp::TDBSplitManager m(db + "cash.db", "shifts", "shift_id", "", tp::GlobalVars().AppPath,
                          tp::IncMonth(tp::NowDateTime(), -1), 0);
    m.SetTable("shifts", "date_open");
    m.AddDependedDB(db + "payments.db", "payments", "[shift_id]");
    m.AddDependedDBToDB(db + "payments.db", db + "payments_param.db", "payments_param", "[id], [receipt]");
  }
}

BENCHMARK(BM_StartToLoginWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_LoginToShiftPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_DatabaseCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntegrityCheckWorkingFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntegrityCheckArchives)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAllRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveChainBuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  static int qt_argc = 1;
  static char name[] = "ui_qt_bench";
  static char* qt_argv[] = {name, nullptr};
  QApplication app(qt_argc, qt_argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
