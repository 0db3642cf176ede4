/*
 * Drives the main window's controller through scripted hooks and a recording UI, then checks the
 * free helpers for the updater command, log clean-up, the single-instance lock, command-line
 * credentials and browser-engine settings. Each controller test builds a TMainController over the
 * fixture's context with Desk's hooks. It calls StartTimer (the start step), CloseQuery and
 * Shutdown in the order the window would. It then reads back Desk's counters, the message boxes
 * ui_ recorded and the controller's public flags. desk_.logins feeds the login window's replies in
 * turn, and ui_.answers feeds the replies to message boxes.
 */
#include "ui_core/main_controller.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "db_fixture.h"
#include "desk_fixture.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"
#include "temp_dir.h"
#include "ui_core/program_entry.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;

namespace tp {
namespace {

using namespace std::chrono;

// The window and the exchange module as a record of calls.
struct Desk {
  // ShowLogin takes these front first; once the list is empty every further login counts as
  // refused, so a default Desk refuses the first login.
  std::vector<bool> logins;  // answers of the login window, in turn
  bool sender_started = false;
  int sender_starts = 0, sender_wirings = 0, register_inits = 0, cash_sessions = 0, closes = 0;
  // -2 means InitRegister was never called; otherwise it holds whatever index the controller
  // passed, e.g. -1 when the fiscal ini has no FRIndex.
  int fr_index = -2;
  // Order log of the cash-session and unfinished-pay hooks, each appending its word and a space.
  std::string steps;

  // The lambdas capture this, so the Desk must outlive any controller holding the hooks;
  // ShiftOpened, CloseShift, StopSender, StartProgram, RunInProgress and RearmStart are not set
  // here, and tests add them where they need them.
  TMainController::Hooks Hooks() {
    TMainController::Hooks h;
    h.ShowLogin = [this] {
      bool ok = !logins.empty() && logins.front();
      if (!logins.empty()) logins.erase(logins.begin());
      return ok;
    };
    h.CloseWindow = [this] { ++closes; };
    // Lets a test pretend the exchange is already running; StartSender flips it, so a second start
    // step sees it running and does not start it again.
    h.SenderStarted = [this] { return sender_started; };
    h.WireSender = [this] { ++sender_wirings; };
    h.StartSender = [this] {
      sender_started = true;
      ++sender_starts;
    };
    // Always reports success, so register failures are never exercised through this Desk.
    h.InitRegister = [this](int i) {
      fr_index = i;
      ++register_inits;
      return true;
    };
    h.InitCashSession = [this] {
      ++cash_sessions;
      steps += "cash ";
    };
    h.CheckUnfinishedPays = [this] { steps += "check "; };
    return h;
  }
};

// inst_ is declared before context_ because context_ is built from inst_.root(); reordering the
// members would read an unbuilt installation.
class MainControllerTest : public ::testing::Test {
 protected:
  test::UIInstallation inst_;
  test::Desk context_{inst_.root() + "Program/"};
  test::RecordingUI ui_;
  Desk desk_;
};

// A default Desk refuses the login, so the start step must close fatally without starting the
// exchange or the register. The hashes/services key written beforehand is expected to be removed,
// so reading it back yields the default.
TEST_F(MainControllerTest, RefusedOrCancelledLoginClosesWithoutTheExchange) {
  WriteIniString(context_.files.SenderIni, "hashes", "services", "abc");
  TMainController ctl(context_.ctx, desk_.Hooks(), {});
  ctl.StartTimer();
  EXPECT_TRUE(ctl.FatalClose);
  EXPECT_EQ(desk_.closes, 1);
  EXPECT_EQ(desk_.sender_starts, 0);
  EXPECT_EQ(desk_.register_inits, 0);
  EXPECT_FALSE(ctl.AuthSowing);
  EXPECT_EQ(ReadIniString(context_.files.SenderIni, "hashes", "services", "none"), "none");
  // Closing then asks nothing.
  EXPECT_TRUE(ctl.CloseQuery());
  EXPECT_TRUE(ui_.boxes.empty());
}

// The first StartTimer logs in and runs the whole start. Setting AuthMsg mimics a server refusal,
// so the second call shows the reason in one box, clears AuthMsg and logs in again. It also reruns
// the register and cash session, but does not call StartSender again because SenderStarted now
// answers true.
TEST_F(MainControllerTest, SecondLoginAfterARefusalStartsTheExchangeOnce) {
  WriteIniInteger(context_.files.FiscalIni, "Fiscal", "FRIndex", 3);
  desk_.logins = {true, true};
  TMainController ctl(context_.ctx, desk_.Hooks(), {});
  ctl.StartTimer();
  ctl.AuthMsg = "Пользователь заблокирован";  // the server refused the operator
  ctl.StartTimer();
  EXPECT_EQ(desk_.sender_starts, 1);
  EXPECT_EQ(desk_.register_inits, 2);
  EXPECT_EQ(desk_.cash_sessions, 2);
  // Interrupted payments are checked after every cash session is set up.
  EXPECT_EQ(desk_.steps, "cash check cash check ");
  EXPECT_EQ(desk_.fr_index, 3);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  // The caption text and the reason are joined by \r\n, and the box text is compared whole.
  EXPECT_EQ(ui_.boxes[0].text, "Отказ авторизации по причине:\r\nПользователь заблокирован");
  EXPECT_TRUE(ctl.AuthMsg.empty());
}

// An exchange that is already running must still have its events wired exactly once, across both
// logins, and is never started by the controller.
TEST_F(MainControllerTest, ExchangeStartedBeforeTheFirstLoginStillGetsItsEventsConnected) {
  desk_.logins = {true, true};
  desk_.sender_started = true;  // the watchdog started it while the login was on screen
  TMainController ctl(context_.ctx, desk_.Hooks(), {"-no_fr"});
  ctl.StartTimer();
  EXPECT_EQ(desk_.sender_wirings, 1);
  EXPECT_EQ(desk_.sender_starts, 0);
  ctl.AuthMsg = "Отказ";
  ctl.StartTimer();  // a later login connects nothing twice
  EXPECT_EQ(desk_.sender_wirings, 1);
  EXPECT_EQ(desk_.sender_starts, 0);
}

// A step that throws after the login leaves the window open to the next
// refusal of the server.
TEST_F(MainControllerTest, FailedStartStepStillTakesTheNextRefusal) {
  desk_.logins = {true};
  TMainController::Hooks h = desk_.Hooks();
  h.InitCashSession = [] { throw std::runtime_error("cash.db"); };
  TMainController ctl(context_.ctx, std::move(h), {"-no_fr"});
  // The cash-session hook throws out of StartTimer; AuthSowing must nevertheless be false again
  // afterwards.
  EXPECT_THROW(ctl.StartTimer(), std::runtime_error);
  EXPECT_FALSE(ctl.AuthSowing);
}

// Only the exact spellings -no_fr and /no_fr skip InitRegister; another case or a missing prefix
// still initialises it. The cash session runs in every case.
TEST_F(MainControllerTest, NoFrSkipsTheRegisterInExactCaseOnly) {
  struct Case {
    std::vector<std::string> args;
    int inits;
  } cases[] = {{{"-no_fr"}, 0}, {{"/no_fr"}, 0}, {{"-NO_FR"}, 1}, {{"no_fr"}, 1}, {{}, 1}};
  for (const auto& c : cases) {
    // A fresh Desk per case, since the hooks capture it and its counters must start at zero.
    Desk desk;
    desk.logins = {true};
    TMainController ctl(context_.ctx, desk.Hooks(), c.args);
    ctl.StartTimer();
    EXPECT_EQ(desk.register_inits, c.inits) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(desk.cash_sessions, 1);
    // The fixture's fiscal ini has no FRIndex, so the register gets -1; a skipped register leaves
    // the -2 sentinel.
    EXPECT_EQ(desk.fr_index, c.inits ? -1 : -2);
  }
}

// A No to the first question keeps the window open. On the second call, two Yes answers confirm
// the exit and the closing of the open shift. boxes[0] belongs to the first call, so [1] and [2]
// are the second call's two questions.
TEST_F(MainControllerTest, CloseAsksAndClosesAnOpenShiftOnYes) {
  int closed_shifts = 0;
  auto hooks = desk_.Hooks();
  hooks.ShiftOpened = [] { return true; };
  hooks.CloseShift = [&] { ++closed_shifts; };
  TMainController ctl(context_.ctx, hooks, {});
  ui_.answers = {kIdNo};
  EXPECT_FALSE(ctl.CloseQuery());
  ui_.answers = {kIdYes, kIdYes};
  EXPECT_TRUE(ctl.CloseQuery());
  EXPECT_EQ(closed_shifts, 1);
  EXPECT_EQ(ui_.boxes[1].text, "Вы действительно хотите завершить работу с программой?");
  EXPECT_EQ(ui_.boxes[2].text, "Смена открыта!\r\nЗакрыть текущую смену?");
  EXPECT_EQ(ui_.boxes[2].kind, kMbYesNo | kMbIconQuestion);
}

// With NeedUpdate set, CloseQuery asks nothing. Shutdown stops the exchange before launching the
// updater. Its argv carries srcdir as the canonical dest_dir under the install root, with a
// trailing slash, and dstdir as the program folder.
TEST_F(MainControllerTest, PendingUpdateDrainsTheQueueThenStartsTheUpdater) {
  fs::create_directories(inst_.root() + "Update/bin");
  WriteIniString(context_.files.UpdaterIni, "binaries", "dest_dir", "Update/bin");
  std::vector<std::string> steps, started;
  auto hooks = desk_.Hooks();
  hooks.StopSender = [&] { steps.push_back("stop"); };
  hooks.StartProgram = [&](const std::vector<std::string>& argv) {
    steps.push_back("updater");
    started = argv;
    return 0;
  };
  TMainController ctl(context_.ctx, hooks, {});
  ctl.NeedUpdate = true;
  EXPECT_TRUE(ctl.CloseQuery());
  EXPECT_TRUE(ui_.boxes.empty());
  ctl.Shutdown("ivanov", "пароль");
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "updater"}));
  ASSERT_EQ(started.size(), 6u);
  EXPECT_EQ(started[1], "srcdir=" + fs::weakly_canonical(inst_.root() + "Update/bin").string() + "/");
  EXPECT_EQ(started[2], "dstdir=" + context_.files.AppPath);
}

// A nonzero return from StartProgram (ENOENT here) is logged with its number. The log must contain
// neither cipher: argv[4] from index 6 skips "login=" and argv[5] from index 5 skips "pass=".
TEST_F(MainControllerTest, RefusedUpdaterStartLogsTheCodeAndNoCredentials) {
  fs::create_directories(inst_.root() + "Update/bin");
  WriteIniString(context_.files.UpdaterIni, "binaries", "dest_dir", "Update/bin");
  std::vector<std::string> started;
  auto hooks = desk_.Hooks();
  hooks.StartProgram = [&](const std::vector<std::string>& argv) {
    started = argv;
    return ENOENT;
  };
  TMainController ctl(context_.ctx, hooks, {});
  ctl.NeedUpdate = true;
  ctl.Shutdown("ivanov", "пароль");
  ASSERT_EQ(started.size(), 6u);
  const std::string log = inst_.MainLog();
  EXPECT_NE(log.find("Запускаем программу обновления ["), std::string::npos);
  EXPECT_NE(log.find("Произошла ошибка при запуске обновлятора [" + std::to_string(ENOENT) + "]"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(started[4].substr(6)), std::string::npos);
  EXPECT_EQ(log.find(started[5].substr(5)), std::string::npos);
}

// While RunInProgress answers true, the start step only rearms itself: no login, no cash session,
// no box, and the pending AuthMsg survives. CloseQuery refuses whether FatalClose is set or not.
// Once the run ends, the next StartTimer handles the saved refusal normally.
TEST_F(MainControllerTest, StartStepAndCloseWaitForAPaymentRun) {
  bool running = true;
  int rearms = 0;
  desk_.logins = {true};
  auto hooks = desk_.Hooks();
  hooks.RunInProgress = [&] { return running; };
  hooks.RearmStart = [&] { ++rearms; };
  TMainController ctl(context_.ctx, hooks, {});
  ctl.AuthMsg = "Сессия истекла";
  ctl.StartTimer();
  // The run keeps its cash session and card binding; no login on top of it.
  EXPECT_EQ(rearms, 1);
  EXPECT_EQ(desk_.cash_sessions, 0);
  EXPECT_EQ(desk_.logins.size(), 1u);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_EQ(ctl.AuthMsg, "Сессия истекла");
  // Nor does a close reach it (the window manager's close still arrives).
  ctl.FatalClose = true;
  EXPECT_FALSE(ctl.CloseQuery());
  ctl.FatalClose = false;
  EXPECT_FALSE(ctl.CloseQuery());
  EXPECT_TRUE(ui_.boxes.empty());
  running = false;
  ctl.StartTimer();
  // Still 1: with the run over, the step proceeds instead of rearming.
  EXPECT_EQ(rearms, 1);
  EXPECT_EQ(desk_.cash_sessions, 1);
  EXPECT_TRUE(desk_.logins.empty());
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "Отказ авторизации по причине:\r\nСессия истекла");
}

TEST_F(MainControllerTest, ShutdownIgnoresASecondCloseAndARefusedAuthorisation) {
  desk_.logins = {true, true};
  int rearms = 0;
  bool nested_close = true;
  // StopSender reenters the controller during Shutdown, so the hooks need a pointer that can only
  // be filled in after ctl is built.
  TMainController* self = nullptr;
  auto hooks = desk_.Hooks();
  hooks.RearmStart = [&] { ++rearms; };
  // The drain pumps messages: a second close, a refused authorisation and
  // the start timer can all arrive meanwhile.
  hooks.StopSender = [&] {
    nested_close = self->CloseQuery();
    self->NeedAuth("Пользователь заблокирован");
    self->StartTimer();
  };
  TMainController ctl(context_.ctx, hooks, {});
  self = &ctl;
  ctl.StartTimer();
  ASSERT_EQ(desk_.cash_sessions, 1);
  ui_.answers = {kIdYes};
  ASSERT_TRUE(ctl.CloseQuery());
  ctl.Shutdown("", "");
  // Inside the drain the nested close is refused, and the refusal and the start tick are ignored.
  // So there is no rearm, AuthMsg stays empty, no second cash session runs and the second login
  // stays unused.
  EXPECT_FALSE(nested_close);
  EXPECT_EQ(ui_.boxes.size(), 1u);  // only the first question
  EXPECT_EQ(rearms, 0);
  EXPECT_TRUE(ctl.AuthMsg.empty());
  EXPECT_EQ(desk_.cash_sessions, 1);
  EXPECT_EQ(desk_.logins.size(), 1u);
}

TEST_F(MainControllerTest, CardTerminalThatDoesNotStartLeavesCardPaymentOff) {
  // No connector is configured: the binding fails and is released.
  EXPECT_FALSE(SetCardPayEnable(context_.ctx, true, false));
  // The second enable fails the same way as the first, and a disable answers false as well.
  EXPECT_FALSE(SetCardPayEnable(context_.ctx, true, false));
  EXPECT_FALSE(SetCardPayEnable(context_.ctx, false, false));
}

// BuildUpdaterCommand yields six arguments: the canonical updater binary under the tools folder,
// then srcdir, dstdir, runafter, login=cipher and pass=cipher. CommandLine is argv[0] followed by
// the five others, each quoted. An empty or missing source folder gives an empty argv.
TEST(UpdaterCommand, FiveQuotedArgumentsThatDecipherBack) {
  test::TempDir dir;
  fs::create_directories(dir.path() + "Program");
  fs::create_directories(dir.path() + "New");
  const std::string key = "0123456789012345678901234567890123456789";
  auto cmd = BuildUpdaterCommand(dir.path() + "Program/", dir.path() + "Tools/", "New", "/opt/x/Tillpost", "ivanov",
                                 "пароль", key);
  ASSERT_EQ(cmd.Argv.size(), 6u);
  EXPECT_EQ(cmd.Argv[0], fs::weakly_canonical(dir.path() + "Tools/Updater/Tillupdate").string());
  EXPECT_EQ(cmd.Argv[3], "runafter=/opt/x/Tillpost");
  // The credentials decipher back with the same key that enciphered them.
  EXPECT_EQ(DecryptString(cmd.Argv[4].substr(6), key), "ivanov");
  EXPECT_EQ(DecryptString(cmd.Argv[5].substr(5), key), "пароль");
  std::string expected = cmd.Argv[0];
  for (int i = 1; i <= 5; ++i) expected += " \"" + cmd.Argv[i] + "\"";
  EXPECT_EQ(cmd.CommandLine, expected);
  // The log copy hides the credentials.
  EXPECT_EQ(cmd.MaskedCommandLine.find(cmd.Argv[4]), std::string::npos);
  EXPECT_NE(cmd.MaskedCommandLine.find("\"login=***\" \"pass=***\""), std::string::npos);
  // Nothing to install: no command.
  EXPECT_TRUE(BuildUpdaterCommand(dir.path() + "Program/", "", "", "x", "a", "b", key).Argv.empty());
  EXPECT_TRUE(BuildUpdaterCommand(dir.path() + "Program/", "", "Missing", "x", "a", "b", key).Argv.empty());
}

// DeleteOldLogs removes day-named folders older than the count, so 5 keeps today through five days
// back, and it ignores other names. Symlinks are not followed: the file behind the links survives,
// and a day-named symlink stays. The deleted list holds the two real folders.
TEST(LogCleanUp, KeepsTheFolderOfNDaysAgo) {
  test::ExchangeInstallation inst;
  test::TempDir dir;
  auto day = [](int back) {
    // Day names use local time and the same %Y.%m.%d pattern as the folders.
    std::time_t t = std::time(nullptr) - back * 86400;
    std::tm lt{};
    localtime_r(&t, &lt);
    char b[16];
    std::strftime(b, sizeof b, "%Y.%m.%d", &lt);
    return std::string(b);
  };
  // Each dated folder gets a subfolder, so the deletion has to be recursive.
  for (int back : {0, 5, 6, 30}) fs::create_directories(dir.path() + day(back) + "/sub");
  fs::create_directories(dir.path() + "keep-me");
  fs::create_directories(dir.path() + "outside");
  std::ofstream(dir.path() + "outside/precious") << "x";
  fs::create_directory_symlink(dir.path() + "outside", dir.path() + "2000.01.01");
  fs::create_directory_symlink(dir.path() + "outside", dir.path() + day(30) + "/link");

  auto deleted = DeleteOldLogs(dir.path(), 5, system_clock::now());
  EXPECT_EQ(deleted.size(), 2u);
  EXPECT_TRUE(fs::exists(dir.path() + day(0)));
  EXPECT_TRUE(fs::exists(dir.path() + day(5)));
  EXPECT_FALSE(fs::exists(dir.path() + day(6)));
  EXPECT_FALSE(fs::exists(dir.path() + day(30)));
  EXPECT_TRUE(fs::exists(dir.path() + "keep-me"));
  EXPECT_TRUE(fs::exists(dir.path() + "outside/precious"));
  EXPECT_TRUE(fs::is_symlink(dir.path() + "2000.01.01"));

  // A day count out of the settings window's range keeps today and yesterday.
  fs::create_directories(dir.path() + day(1));
  fs::create_directories(dir.path() + day(2));
  // -3 is out of range, so only today and yesterday stay and day(2) goes.
  DeleteOldLogs(dir.path(), -3, system_clock::now());
  EXPECT_FALSE(fs::exists(dir.path() + day(2)));
  // 0 behaves the same; nothing older than yesterday is left, so the list comes back empty.
  EXPECT_TRUE(DeleteOldLogs(dir.path(), 0, system_clock::now()).empty());
  EXPECT_TRUE(fs::exists(dir.path() + day(0)));
  EXPECT_TRUE(fs::exists(dir.path() + day(1)));
}

// The lock lies in the folder given (the installation's flags folder, made
// when missing), whatever the session's runtime folder says; a lock file
// the process may only read still locks; a folder that cannot be made is an
// error of its own, not a second copy.
TEST(ProgramEntry, SecondGuardOnTheSameLockFails) {
  test::TempDir dir;
  const std::string flags = dir.path() + "UserData/Flags/";
  ::setenv("XDG_RUNTIME_DIR", (dir.path() + "run-a").c_str(), 1);
  TSingleInstance first(flags);
  EXPECT_EQ(first.LockFile(), flags + "ZarvexCashier.lock");
  EXPECT_TRUE(first.Acquire()) << first.Error();
  // Acquiring again on a guard that already holds the lock still succeeds.
  EXPECT_TRUE(first.Acquire());
  ::setenv("XDG_RUNTIME_DIR", (dir.path() + "run-b").c_str(), 1);
  TSingleInstance second(flags);
  // A second guard fails with an empty Error, which is how "held elsewhere" differs from a real
  // failure.
  EXPECT_FALSE(second.Acquire());
  EXPECT_EQ(second.Error(), "");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without the trailing slash the same lock file is found.
  TSingleInstance third(dir.path() + "UserData/Flags");
  EXPECT_FALSE(third.Acquire());
  EXPECT_EQ(third.Error(), "");

  const std::string other = dir.path() + "other/";
  {
    TSingleInstance made(other);
    ASSERT_TRUE(made.Acquire());
  }
  // The first guard released the lock at scope end; the lock file is now readable only by its
  // owner.
  fs::permissions(other + "ZarvexCashier.lock", fs::perms::owner_read);
  {
    test::PermissionsBind bind;
    TSingleInstance reader(other), second_reader(other);
    EXPECT_TRUE(reader.Acquire()) << reader.Error();
    EXPECT_FALSE(second_reader.Acquire());
    EXPECT_EQ(second_reader.Error(), "");
  }

  std::ofstream(dir.path() + "file") << "x";
  // A regular file in the path makes the folder impossible to create, so Acquire fails with a
  // nonempty Error.
  TSingleInstance nowhere(dir.path() + "file/Flags/");
  EXPECT_FALSE(nowhere.Acquire());
  EXPECT_NE(nowhere.Error(), "");
}

// Both login= and pass= must be present and decipher to nonblank text, and the login is trimmed ("
// ivanov " reads as ivanov). Undecipherable is set only when both were given and the pair still
// fails. On any failure both fields are empty. The order of the arguments does not matter, and a
// bare "login" without "=" is skipped.
TEST(ProgramEntry, CredentialsNeedBothValuesDeciphered) {
  const std::string key = "0123456789012345678901234567890123456789";
  const std::string l = "login=" + EncryptString(" ivanov ", key), p = "pass=" + EncryptString("пароль", key);
  const std::string blank = "pass=" + EncryptString("   ", key);
  struct Case {
    std::vector<std::string> args;
    bool valid;
  } cases[] = {
      {{l, p}, true},
      {{"-dev", p, l}, true},
      {{l}, false},
      {{p}, false},
      {{l, blank}, false},
      {{l, "pass=not-a-cipher"}, false},
      {{"login=" + EncryptString("", key), p}, false},
      {{"login", l, p}, true},
  };
  for (const auto& c : cases) {
    auto r = ReadAutoCredentials(c.args, key);
    EXPECT_EQ(r.Valid(), c.valid);
    // Undecipherable is expected only when both keys carry a value.
    const bool both_given = GetCmdLineParam(c.args, "login") != "" && GetCmdLineParam(c.args, "pass") != "";
    EXPECT_EQ(r.Undecipherable, both_given && !c.valid);
    if (c.valid) {
      EXPECT_EQ(r.Login, "ivanov");
      EXPECT_EQ(r.Password, "пароль");
    } else {
      EXPECT_TRUE(r.Login.empty() && r.Password.empty());
    }
  }
  // The first "login" counts.
  auto r = ReadAutoCredentials({"login=" + EncryptString("first", key), "login=" + EncryptString("second", key), p}, key);
  EXPECT_EQ(r.Login, "first");
}

// The cache sits under UserData beside the log folder, and the engine's log file goes into today's
// %Y.%m.%d folder under the log path.
TEST(ProgramEntry, EngineSettingsShareTheDayLogFolder) {
  auto s = MakeBrowserEngineSettings("/opt/tp/Program/", "/opt/tp/UserData/Log/");
  EXPECT_EQ(s.CachePath, "/opt/tp/UserData/cef/cache");
  std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  char b[16];
  std::strftime(b, sizeof b, "%Y.%m.%d", &lt);
  EXPECT_EQ(s.LogFile, std::string("/opt/tp/UserData/Log/") + b + "/cef.log");
  EXPECT_EQ(s.Locale, "ru");
  EXPECT_EQ(s.LogSeverity, 1);
  EXPECT_EQ(BrowserEngineLoadFailureText("boom"),
            "Не удалось загрузить библиотеку libcef.dll\r\n[boom]\r\nОбратитесь к разработчику");
}

}  // namespace
}  // namespace tp
