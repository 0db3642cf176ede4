/*
 * Exercises the shift page's pure computations, the main controller's exchange events, and the
 * shift steps that run against a real installation. The pure computations covered are currency
 * text, register-versus-database figures, the 406 lines, the agent balance, the operator exchange
 * status and row visibility. The shift steps use real databases and, where UseEmulator is called,
 * the emulator plug-in. Most checks follow one pattern: build a TShiftInputs or json reply, run
 * one Compute function or step, then compare every derived field. When a log line matters, it is
 * also compared. ShiftStepsTest tears down the connector singleton and the fiscal library API
 * after each test, so the next test starts without a loaded register.
 */
#include "ui_core/shift_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desk_fixture.h"
#include "foundation/cashier_global_var.h"
#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_db.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_lib_api.h"
#include "ui_core/main_controller.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;

namespace tp {
namespace {

using namespace std::chrono;

// Parses decimal text into Money, so expected figures compare exactly rather than through floating
// point.
Money ShiftM(const char* s) { return Money::Parse(s); }

// The totals are consistent column by column, with Total = A407 + A408 (1000+500=1500, 100+0=100,
// 1100+500=1600). The register's report says 1590.5 in the drawer and 1400 taken, the latter as a
// string.
TShiftInputs Shift(int fr_index) {
  TShiftInputs in;
  in.ShiftOpen = true;
  in.FRIndex = fr_index;
  in.Total = {ShiftM("1500"), ShiftM("100"), ShiftM("1600")};
  in.A407 = {ShiftM("1000"), ShiftM("100"), ShiftM("1100")};
  in.A408 = {ShiftM("500"), ShiftM("0"), ShiftM("500")};
  in.SmallXReport = {{"cash_in_kkm", 1590.5}, {"total_shift_amount", "1400"}};
  return in;
}

TEST(ShiftFigures, CurrencyForm) {
  // Shows thousands split by spaces, two decimals and the ruble sign. The third decimal of
  // 1234567.125 is dropped, so it shows as .12; negatives and zero keep the same form.
  EXPECT_EQ(FormatCurrency(ShiftM("1234567.125")), "1 234 567.12 ₽");
  EXPECT_EQ(FormatCurrency(ShiftM("-1500")), "-1 500.00 ₽");
  EXPECT_EQ(FormatCurrency(ShiftM("0")), "0.00 ₽");
}

// With Shift(1), the register figures come from the report: the takings difference is
// 1500-1400=100 and the cash difference is 1600-1590.5=9.5. Both are red. Index 3 copies the
// database figures, so both differences are 0.
TEST(ShiftFigures, RegisterFiguresByRegisterKind) {
  struct Case {
    int fr_index;
    const char *kkm, *diff, *cash_kkm, *cash_diff;
    bool red;
  } cases[] = {
      {3, "1500", "0", "1600", "0", false},        // fiscal server: never red
      {1, "1400", "100", "1590.5", "9.5", true},   // a register with its own totals
      {0, "1400", "100", "1590.5", "9.5", true},   // the emulator's totals are its database's
  };
  for (const auto& c : cases) {
    TShiftFigures f = ComputeShiftFigures(Shift(c.fr_index));
    EXPECT_EQ(f.SummInShift, ShiftM("1500")) << c.fr_index;
    EXPECT_EQ(f.SummInShiftKKM, ShiftM(c.kkm)) << c.fr_index;
    EXPECT_EQ(f.KKMBDDiff, ShiftM(c.diff)) << c.fr_index;
    EXPECT_EQ(f.CashKKM, ShiftM(c.cash_kkm)) << c.fr_index;
    EXPECT_EQ(f.CashBDKKMDiff, ShiftM(c.cash_diff)) << c.fr_index;
    EXPECT_EQ(f.ShiftDiffRed, c.red) << c.fr_index;
    EXPECT_EQ(f.CashDiffRed, c.red) << c.fr_index;
    EXPECT_FALSE(f.Cash406Exist);
  }
  // The drawer alone differs (the takings agree): red on its own.
  TShiftInputs drawer = Shift(4);
  drawer.Total = {ShiftM("1780.50"), ShiftM("0"), ShiftM("1780.50")};
  drawer.SmallXReport = {{"cash_in_kkm", 600}, {"total_shift_amount", "1780.50"}};
  TShiftFigures d = ComputeShiftFigures(drawer);
  EXPECT_FALSE(d.ShiftDiffRed);
  EXPECT_TRUE(d.CashDiffRed);
  EXPECT_EQ(d.CashBDKKMDiff, ShiftM("1180.50"));
  // Differing by less than a kopeck is no difference.
  drawer.SmallXReport["cash_in_kkm"] = 1780.504;
  EXPECT_FALSE(ComputeShiftFigures(drawer).CashDiffRed);
  const std::string line = ComputeShiftFigures(Shift(1)).LogLine;
  // rfind at position 0 checks that the log line starts with the takings sentence; the cash
  // sentence may appear anywhere after it.
  EXPECT_EQ(line.rfind("Сумма за смену: БД [1 500.00 ₽], ККМ [1 400.00 ₽], Разница [100.00 ₽]", 0), 0u);
  EXPECT_NE(line.find("Наличность: БД [1 600.00 ₽], ККМ [1 590.50 ₽], Рзница [9.50 ₽]"), std::string::npos);
  EXPECT_NE(ComputeShiftFigures(Shift(3)).LogLine.find("Расхождений нет."), std::string::npos);
}

TEST(ShiftFigures, Account406IsLeftOutOfTheComparison) {
  // The 406 figures are taken out of the totals. Takings are 1700-200=1500 and database cash is
  // 1650-50=1600, while the "All" fields keep the totals as given.
  TShiftInputs in = Shift(1);
  in.A406 = {ShiftM("200"), ShiftM("0"), ShiftM("50")};
  in.Total = {ShiftM("1700"), ShiftM("100"), ShiftM("1650")};
  TShiftFigures f = ComputeShiftFigures(in);
  EXPECT_TRUE(f.Cash406Exist);
  EXPECT_EQ(f.SummInShift, ShiftM("1500"));
  EXPECT_EQ(f.SummInShiftAll, ShiftM("1700"));
  EXPECT_EQ(f.CashBD, ShiftM("1600"));
  EXPECT_EQ(f.CashBDAll, ShiftM("1650"));
  EXPECT_EQ(f.ShiftAmount406, ShiftM("200"));
  // A closed shift shows no takings, but the cash still.
  in.ShiftOpen = false;
  f = ComputeShiftFigures(in);
  EXPECT_EQ(f.SummInShift, Money());
  EXPECT_EQ(f.SummInShiftAll, Money());
  EXPECT_EQ(f.CashBD, ShiftM("1600"));
  // No register report: its members count 0.
  in.SmallXReport = nlohmann::json::object();
  // With no cash_in_kkm member, the register cash counts 0, so the whole 1600 of database cash is
  // the difference.
  EXPECT_EQ(ComputeShiftFigures(in).CashBDKKMDiff, ShiftM("1600"));
}

TEST(ShiftFigures, AnyNonZero406FigureShowsTheLines) {
  // Each case sets one field only, including a negative middle field, to show that any non-zero
  // figure among the three turns Cash406Exist on.
  const TCashFigures cases[] = {{ShiftM("0.01"), ShiftM("0"), ShiftM("0")},
                                {ShiftM("0"), ShiftM("-5"), ShiftM("0")},
                                {ShiftM("0"), ShiftM("0"), ShiftM("3")}};
  for (const auto& c406 : cases) {
    TShiftInputs in = Shift(1);
    in.A406 = c406;
    EXPECT_TRUE(ComputeShiftFigures(in).Cash406Exist) << c406.Amount.ToString(2) << " " << c406.EndCashSumm.ToString(2);
  }
}

TEST(ShiftFigures, AgentBalanceThresholds) {
  struct Case {
    const char *balance, *credit, *main;
    const char* text;
    bool red;
  } cases[] = {
      {"400.01", "100", "-999999999", "Недостаток средств у вышестоящего агента", true},
      {"400", "100", "-999999999", "500.00 ₽", true},
      {"400.01", "100", "0", "500.01 ₽", false},
      {"400", "100", "0", "500.00 ₽", true},
  };
  for (const auto& c : cases) {
    auto v = ComputeAgentBalance(ShiftM(c.balance), ShiftM(c.credit), ShiftM(c.main));
    EXPECT_EQ(v.SummaryText, c.text) << c.balance << " " << c.main;
    EXPECT_EQ(v.Red, c.red) << c.balance << " " << c.main;
  }
}

TEST(ShiftFigures, OperatorStatusTwentyDayRule) {
  const auto now = system_clock::now();
  // Hidden when the first argument is false, and also for register index 3 even when it is true.
  EXPECT_FALSE(ComputeOFDStatus(false, 1, {}, now).Visible);
  EXPECT_FALSE(ComputeOFDStatus(true, 3, {}, now).Visible);

  // A zero count hides the time line and is never red.
  auto empty = ComputeOFDStatus(true, 1, {{"ofd_doc_not_sended_count", 0}}, now);
  EXPECT_TRUE(empty.Visible);
  EXPECT_EQ(empty.Heading, "Статус обмена с ОФД");
  EXPECT_EQ(empty.CountText, "0");
  EXPECT_FALSE(empty.TimeVisible);
  EXPECT_FALSE(empty.Red);

  // A last unsent document 19 days old is not red, while one 21 days old is. The time text is the
  // stored date string unchanged.
  for (int days : {19, 21}) {
    const std::string when = FormatLocalDateTime(now - hours(24 * days));
    auto v = ComputeOFDStatus(true, 0, {{"ofd_doc_not_sended_count", 4}, {"ofd_last_doc_not_sended_date", when}}, now);
    EXPECT_EQ(v.CountText, "4");
    EXPECT_TRUE(v.TimeVisible);
    EXPECT_EQ(v.TimeText, when);
    EXPECT_EQ(v.Red, days > 20) << days;
  }
  // A null reply keeps the block visible, with the heading saying the status could not be read.
  EXPECT_EQ(ComputeOFDStatus(true, 1, nullptr, now).Heading, "Не удалось получить статуса обмена с ОФД");
}

TEST(ShiftRows, CutDataAndNoRegister) {
  const std::vector<std::string> received = {"Принято в текущей смене ККМ:", "Принято в текущей смене БД:",
                                             "Принято по коду 407:", "Принято по коду 408:", "Принято по коду 406:"};
  const std::vector<std::string> cash = {"Наличность в кассе по ККМ:", "Наличность в кассе по БД:",
                                         "Наличность по коду 407:", "Наличность по коду 408:",
                                         "Наличность по коду 406:"};
  // With data not cut and a register present, every row and the cash buttons show.
  auto all = ComputeShiftRowsVisibility(received, cash, false, 1);
  EXPECT_EQ(all.Received, std::vector<bool>(5, true));
  EXPECT_TRUE(all.CashButtons);
  // Cut data keeps only the first two lines of each list (register and database) and hides the
  // cash buttons.
  auto cut = ComputeShiftRowsVisibility(received, cash, true, 1);
  EXPECT_EQ(cut.Received, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(cut.Cash, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_FALSE(cut.CashButtons);
  // Cut data without a register: only the database lines.
  auto db_only = ComputeShiftRowsVisibility(received, cash, true, -1);
  EXPECT_EQ(db_only.Received, (std::vector<bool>{false, true, false, false, false}));
  EXPECT_EQ(db_only.Cash, (std::vector<bool>{false, true, false, false, false}));
}

TEST(ExchangeEvents, NeedAuthIsKeptOnlyWithoutALoginOnScreen) {
  int rearms = 0, shown = 0;
  TMainController::Hooks h;
  h.RearmStart = [&] { ++rearms; };
  h.ShowNeedUpdate = [&] { ++shown; };
  // Nothing of the installation is read by these steps.
  const TGlobalVars files;
  TCashierGlobalVar cashier;
  TMainController ctl({files, cashier}, h, {});
  // Each NeedAuth while no login is on screen stores its text and rearms the start hook, so two
  // calls rearm twice.
  ctl.NeedAuth("первый");
  ctl.NeedAuth("второй");  // the second text replaces the first
  EXPECT_EQ(ctl.AuthMsg, "второй");
  EXPECT_EQ(rearms, 2);
  ctl.AuthMsg.clear();
  // With AuthSowing set, NeedAuth keeps no text and does not rearm.
  ctl.AuthSowing = true;
  ctl.NeedAuth("при входе");
  EXPECT_TRUE(ctl.AuthMsg.empty());
  EXPECT_EQ(rearms, 2);
  // UpdateNeedRestart raises NeedUpdate and calls ShowNeedUpdate exactly once.
  ctl.UpdateNeedRestart();
  EXPECT_TRUE(ctl.NeedUpdate);
  EXPECT_EQ(shown, 1);
}

// An installation with its databases; the register is the emulator when
// asked for, else none (its connection refused).
class ShiftStepsTest : public ::testing::Test {
 protected:
  // Only the databases are created here; the register stays unloaded unless a test calls
  // UseEmulator.
  void SetUp() override { ASSERT_TRUE(db_schema::CreateInstallDatabases(desk_.files.DatabasePath)); }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    ::unsetenv("TILLPOST_HOST_PROGRAM");
  }
  // The register's receipt timeout is set to 0 before Init(0), so the emulator starts at once. The
  // test asserts that Init succeeds.
  void UseEmulator() {
    ::setenv("TILLPOST_HOST_PROGRAM", (desk_.files.AppPath + "Tillpost").c_str(), 1);
    fs::create_directories(desk_.files.AppPath + "Fiscal");
    fs::create_symlink(MOCKREG_PATH, desk_.files.AppPath + "Fiscal/Mockreg.so");
    WriteIniInteger(desk_.files.FiscalIni, "Fiscal", "FRIndex", 0);
    WriteIniInteger(desk_.files.FiscalIni, "Mockreg", "ReceiptTimeout", 0);
    ASSERT_TRUE(TFiscalPluginConnector::GetInstance().Init(0));
  }
  // Reads the day's main log from the installation's log folder for the log-text checks.
  std::string MainLog() const {
    return test::ReadFileText(desk_.files.LogPath + test::DayFolder() + "ui_core_tests.log");
  }

  test::UIInstallation inst_;
  test::Desk desk_{inst_.root() + "Program/"};
  test::RecordingUI ui_;
};

TEST_F(ShiftStepsTest, TakingsPerMeansOfTheShiftOnly) {
  {
    TSQLiteDB db(desk_.files.CashDB);
    ASSERT_TRUE(db.ExecSQL(
        "DELETE FROM cash_means; INSERT INTO cash_means (id, name, is_cash) VALUES (1, 'Наличные', 1), (2, 'Карта', 0);"
        "INSERT INTO cash (shift_id, date_cash, amount, account, mean) VALUES "
        "(5, '2026-12-12 10:00:00', 100, '408', 1), (5, '2026-12-12 10:01:00', 50.5, '407', 1),"
        "(5, '2026-12-12 10:02:00', 200, '408', 2), (5, '2026-12-12 10:03:00', 10, '408', 7),"
        "(5, '2026-12-12 10:04:00', -30, '408', 1), (6, '2026-12-12 11:00:00', 999, '408', 1);"));
  }
  // Only shift 5 counts, grouped by means and ordered by id; both accounts 407 and 408 are summed.
  // Means 1 gives 100+50.5-30=120.5 and means 2 gives 200. Means 7 has no cash_means row, so its
  // name is empty. Shift 6's 999 is left out.
  const auto rows = ReadShiftPays(desk_.files.CashDB, 5);
  ASSERT_EQ(rows.size(), 3u);
  struct {
    int mean;
    const char *name, *sum;
  } expected[] = {{1, "Наличные", "120.5"}, {2, "Карта", "200"}, {7, "", "10"}};  // 7: a means not in the table
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Mean, expected[i].mean) << i;
    EXPECT_EQ(rows[i].Name, expected[i].name) << i;
    EXPECT_EQ(rows[i].Sum, ShiftM(expected[i].sum)) << i;
  }
  // A shift id of -1 and a missing database file both give an empty list rather than an error.
  EXPECT_TRUE(ReadShiftPays(desk_.files.CashDB, -1).empty());  // no current shift
  EXPECT_TRUE(ReadShiftPays(desk_.files.DatabasePath + "missing.db", 5).empty());
}

TEST_F(ShiftStepsTest, SettingFlagsAndThe406Switch) {
  struct {
    const char* text;
    bool value;
  } flags[] = {{"1", true}, {" 2 ", true}, {"0", false}, {"TRUE", true}, {"False", false}, {"", false},
               {"да", false}, {"0.0", false}};
  for (const auto& f : flags) EXPECT_EQ(SettingFlag(f.text), f.value) << f.text;

  // The 406 switch is stricter than SettingFlag here: " 1 " turns it on, while "true" leaves it
  // off.
  for (auto [value, use] : {std::pair{" 1 ", true}, {"0", false}, {"true", false}}) {
    ASSERT_TRUE(SetSettingValue("use_406_services", value, "settings"));
    UpdateSrv406Enable(desk_.ctx);
    EXPECT_EQ(desk_.cashier.Use406Services, use) << value;
  }
  desk_.cashier.Use406Services = true;
  fs::remove(desk_.files.SettingsDB);
  // A missing settings database turns the switch off, even though it was true before.
  UpdateSrv406Enable(desk_.ctx);  // no settings database: off
  EXPECT_FALSE(desk_.cashier.Use406Services);
}

TEST_F(ShiftStepsTest, RefusingRegisterStillOpensTheDatabaseShift) {
  TFiscalPluginConnector::GetInstance().SetInteractive(true);  // as the main window sets it
  // No emulator is linked here, so the connector refuses to start.
  TCashProcessor cash(42);
  ASSERT_TRUE(cash.Init());
  nlohmann::json x = {{"cash_in_kkm", 5}};
  int waits = 0;
  TWaitHooks hooks{[&](const std::string&) { ++waits; }, [] {}, [] {}};
  // The register shift number comes back as 0, yet the database shift opens. The report is reset
  // to an empty object and no wait message is shown.
  EXPECT_EQ(OpenShiftSteps(desk_.ctx, cash, &x, true, hooks), 0);
  EXPECT_TRUE(cash.ShiftOpened());
  EXPECT_EQ(x, nlohmann::json::object());  // the refused report counts 0
  EXPECT_EQ(waits, 0);
  ASSERT_FALSE(ui_.boxes.empty());  // the connector said why
  EXPECT_NE(ui_.boxes[0].text.find("Не инициализирован"), std::string::npos) << ui_.boxes[0].text;
  EXPECT_NE(MainLog().find("Производится открытие смены. Номер смены: [" + cash.ShiftIDStr() + "], Номер в ККМ [0]"),
            std::string::npos);
}

TEST_F(ShiftStepsTest, EmulatorShiftNumberGoesWithTheDatabaseShift) {
  UseEmulator();
  TCashProcessor cash(42);
  ASSERT_TRUE(cash.Init());
  nlohmann::json x;
  // With the emulator, the register number is positive and the report gains cash_in_kkm; the
  // connector is disconnected again afterwards.
  const int kkm = OpenShiftSteps(desk_.ctx, cash, &x, true, {});
  EXPECT_GT(kkm, 0);
  EXPECT_TRUE(cash.ShiftOpened());
  EXPECT_TRUE(x.contains("cash_in_kkm")) << x.dump();
  EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());
  EXPECT_NE(MainLog().find("Номер смены: [" + cash.ShiftIDStr() + "], Номер в ККМ [" + std::to_string(kkm) + "]"),
            std::string::npos);
  // Without the register ("no_fr") only the database shift opens.
  nlohmann::json kept = {{"cash_in_kkm", 7}};
  // With the register flag false, only the database shift opens: the result is 0 and the passed
  // report stays untouched.
  EXPECT_EQ(OpenShiftSteps(desk_.ctx, cash, &kept, false, {}), 0);
  EXPECT_EQ(kept["cash_in_kkm"], 7);
}

TEST_F(ShiftStepsTest, SilentTimeServerStillSetsTheRegisterClockAndHidesTheWait) {
  UseEmulator();
  sim::DaytimeServer daytime;
  daytime.SetSilent(true);
  daytime.Start();
  WriteIniString(desk_.files.ConfigPath + "Settings.ini", "Options", "ServerNTP",
                 "127.0.0.1:" + std::to_string(daytime.Port()));
  std::vector<std::string> steps;
  TWaitHooks hooks{[&](const std::string& text) { steps.push_back("show " + text); },
                   [&] { steps.push_back("hide"); }, [&] { steps.push_back("pump"); }};
  // Within the 200 ms timeout against a silent server, the steps run as one show, two pumps and
  // one hide. The register clock is still set, after which the connector is disconnected.
  SetKKMDateTime(desk_.ctx, hooks, milliseconds(200));
  EXPECT_EQ(steps, (std::vector<std::string>{"show Устанавливаем время в ККМ", "pump", "pump", "hide"}));
  EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());
  EXPECT_NE(MainLog().find("Сервер времени недоступен: 127.0.0.1:"), std::string::npos);
}

TEST(RegisterClock, ServerTimeOnlyWhenAnHourOrMoreOff) {
  const auto now = system_clock::now();
  const TDateTime local_now = RegisterClockTime(std::nullopt, now);
  // The clock counts in days, so a server 59 minutes off either way still yields the local time.
  EXPECT_NEAR(RegisterClockTime(now + minutes(59), now), local_now, 1e-9);
  EXPECT_NEAR(RegisterClockTime(now - minutes(59), now), local_now, 1e-9);
  // The daytime server answers UTC; the register gets it in local time, as
  // far from the local clock as the server is.
  EXPECT_NEAR(RegisterClockTime(now + hours(2), now) - local_now, 2.0 / 24, 1e-6);
  EXPECT_NEAR(RegisterClockTime(now - hours(1), now) - local_now, -1.0 / 24, 1e-6);
}

}  // namespace
}  // namespace tp
