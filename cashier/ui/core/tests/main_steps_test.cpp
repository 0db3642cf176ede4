// The main window's own steps on real files, the scripted register
// standing in where a register is talked to.
#include "ui_core/main_steps.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fiscalscript/scriptreg_state.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "operations/fiscal_lib_api.h"
#include "platform/process.h"
#include "register_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace tp {
namespace {

using namespace std::chrono;

constexpr int kMainScriptIndex = 1;  // the scripted register stands in as Tallyhost

// Counts overlapping matches, since each search restarts one past the last hit: "aa" occurs twice
// in "aaa".
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MainStepsTest : public test::RegisterTest {
 protected:
  void TearDown() override {
    test::RegisterTest::TearDown();
    // Closes the handle only if Scripted opened the library during this test.
    if (script_lib_) ::dlclose(script_lib_);
  }
  // The scripted register configured, its record cleared; not yet started.
  sim::TScriptregState& Scripted() {
    // The library is opened once per test. A second create_symlink onto the existing link would
    // throw, and later calls reuse the same handle to reach the plug-in's state.
    if (!script_lib_) {
      fs::create_symlink(SCRIPTREG_PATH, GlobalVars().AppPath + "Fiscal/Tallyhost.so");
      script_lib_ = ::dlopen(SCRIPTREG_PATH, RTLD_NOW | RTLD_LOCAL);
      EXPECT_NE(script_lib_, nullptr);
    }
    // ScriptregState hands back the plug-in's state; assigning a new state clears answers, replies
    // and the call record between cases.
    auto state = reinterpret_cast<sim::TScriptregStateFunc>(::dlsym(script_lib_, "ScriptregState"));
    sim::TScriptregState& s = *state();
    s = sim::TScriptregState();
    // Points FRIndex at the scripted register, so the next fresh connector loads it.
    WriteIniInteger(GlobalVars().FiscalIni, "Fiscal", "FRIndex", kMainScriptIndex);
    return s;
  }
  // A fresh connector, as at the program's start.
  TFiscalPluginConnector& Fresh() {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    return TFiscalPluginConnector::GetInstance();
  }

  void* script_lib_ = nullptr;
};

// Each case names the export that answers 0, the expected result, the tail of the
// Connect/SetCashierName/Disconnect sequence, the number of name calls and the log line expected.
// A refused connect stops before naming and has no Disconnect; a refused name still disconnects.
TEST_F(MainStepsTest, RegisterStartNamesTheCashierOrLogsWhyNot) {
  const std::string no_connect = "Не удалось подключится к ККМ для установки имени кассира в ККМ";
  const std::string no_name = "Не удалось установить имя кассира в ККМ";
  struct {
    const char* refused;  // the export answering 0; nullptr: none
    bool ok;
    const char* talk_ends;  // the connection's calls, last ones
    int names;
    const char* logged;
  } cases[] = {
      {nullptr, true, "Connect SetCashierName Disconnect", 1, nullptr},
      {"Connect", false, "Connect", 0, "connect"},
      {"SetCashierName", false, "Connect SetCashierName Disconnect", 1, "name"},
  };
  for (const auto& c : cases) {
    sim::TScriptregState& s = Scripted();
    if (c.refused) s.Answers[c.refused] = 0;
    // Only the log text added during this case is examined.
    const std::string before = MainLog();
    const bool ok = InitRegister(Fresh(), kMainScriptIndex, "Петрова \"А\" Б.");
    const std::string logged = MainLog().substr(before.size());
    const std::string what = c.refused ? c.refused : "-";
    EXPECT_EQ(ok, c.ok) << what;
    std::string talk;
    for (const auto& call : s.Calls)
      for (const char* name : {"Connect", "SetCashierName", "Disconnect"})
        if (call == name || call.rfind(std::string(name) + " ", 0) == 0) talk += std::string(talk.empty() ? "" : " ") + name;
    EXPECT_TRUE(talk.ends_with(c.talk_ends)) << what << ": " << talk;
    EXPECT_EQ(s.CallCount("SetCashierName"), c.names) << what;
    if (c.names) {
      // The cashier name reaches the register inside brackets, with its quotes intact.
      EXPECT_NE(s.LastCall("SetCashierName").find("[Петрова \"А\" Б.]"), std::string::npos) << what;
    }
    // The bool compares as 0 or 1, so each message appears exactly once in its own case and never
    // in the others.
    EXPECT_EQ(Occurrences(logged, no_connect), c.logged && std::string(c.logged) == "connect") << what;
    EXPECT_EQ(Occurrences(logged, no_name), c.logged && std::string(c.logged) == "name") << what;
  }
  // A register whose plug-in is not installed is not talked to.
  TFiscalPluginConnector& other = Fresh();
  sim::TScriptregState& s = Scripted();
  // Index 2 has no plug-in installed, so InitRegister fails before any call reaches the scripted
  // register.
  EXPECT_FALSE(InitRegister(other, 2, "Петрова"));
  EXPECT_TRUE(s.Calls.empty());
}

// Each case gets its own app folder whose name holds a space and brackets. With the certificate
// present nothing is shown or started. Otherwise a box explains the problem and an executable
// enroller script is started, with -dev when DevMode is set; "1:-dev" is the script's argument
// count and arguments.
TEST_F(MainStepsTest, CertificateCheckStartsAnInstalledEnroller) {
  test::TempDir dir;
  enum Enroller { None, Script, NotExecutable, Unstartable };
  struct {
    bool cert;
    Enroller enroller;
    bool dev;
    bool box, started;
    const char* args;  // what the Enroller was started with
  } cases[] = {
      {true, Script, false, false, false, ""},
      {false, None, false, true, false, ""},
      {false, Script, false, true, true, "0:"},
      {false, Script, true, true, true, "1:-dev"},
      {false, NotExecutable, false, true, false, ""},
      {false, Unstartable, false, true, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    TGlobalVars g = GlobalVars();
    g.AppPath = dir / ("app" + std::to_string(n) + " (копия)/");
    g.CertFile = g.AppPath + "cert/point.pfx";
    g.DevMode = c.dev;
    fs::create_directories(g.AppPath + "cert");
    if (c.cert) std::ofstream(g.CertFile) << "x";
    const std::string enroller = g.AppPath + "Enroller";
    if (c.enroller != None) {
      // The script writes to a temporary file and renames it, so the test never reads a
      // half-written .args file. Unstartable names an interpreter that does not exist, so its
      // start fails.
      std::ofstream(enroller) << (c.enroller == Unstartable ? "#!/nonexistent/sh\n" : "#!/bin/sh\n")
                              << "echo \"$#:$*\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n";
      // Without the execute bit, the box asks the user to register by hand instead of announcing a
      // start.
      fs::permissions(enroller, c.enroller == NotExecutable ? fs::perms::owner_read | fs::perms::owner_write
                                                            : fs::perms::owner_all);
    }
    ui.boxes.clear();
    const std::string before = MainLog();
    EXPECT_EQ(CheckCertificate(g), c.cert) << n;
    const std::string logged = MainLog().substr(before.size());
    ASSERT_EQ(ui.boxes.size(), c.box ? 1u : 0u) << n;
    EXPECT_EQ(Occurrences(logged, "[TMainForm.FormCreate] Не найден сертификат [" + g.CertFile + "]"), c.cert ? 0 : 1) << n;
    if (c.box) {
      // Unstartable counts as installed: the file is there and executable, so the box announces a
      // start that then fails and is logged.
      const bool installed = c.enroller == Script || c.enroller == Unstartable;
      EXPECT_EQ(ui.boxes[0].text, "Не найден сертификат точки:\r\n" + g.CertFile + "\r\n" +
                                      (installed ? "Будет запущена программа регистрации точки."
                                                 : "Зарегистрируйте точку программой регистрации Enroller и "
                                                   "запустите программу снова.")) << n;
      EXPECT_EQ(ui.boxes[0].caption, "Ошибка");
      EXPECT_EQ(ui.boxes[0].kind, kMbOk | kMbIconError);
    }
    EXPECT_EQ(Occurrences(logged, "[TMainForm.FormCreate] Не удалось запустить " + enroller), c.enroller == Unstartable)
        << n;
    std::string args;
    // Waits at most 250 × 20 ms = 5 s for the detached child to write its file, reaping children
    // while waiting.
    for (int i = 0; i < 250 && c.started && !fs::exists(enroller + ".args"); ++i) {
      platform::ReapDetached();
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::ifstream in(enroller + ".args");
    std::getline(in, args);
    EXPECT_EQ(args, c.args) << n;
    ++n;
  }
  // Reaps any detached children still left before the test ends.
  platform::ReapDetached();
}

// Values come from the settings database into a local TCashierGlobalVar. Point number, agent
// fields and point address are copied into the Terminal section. Other keys there and other
// sections stay as they were.
TEST_F(MainStepsTest, TerminalSettingsFillTheVariablesAndTheCardTerminalSection) {
  const std::string ini = GlobalVars().TerminalIni;
  WriteIniString(ini, "Terminal", "port", "COM3");
  WriteIniString(ini, "Other", "agent_name", "чужое");
  struct {
    const char* key;
    const char* value;
  } texts[] = {{"point_num", "17"},
               {"operator_name", "ООО \"Оператор\""},
               {"operator_INN", "7701234567"},
               {"operator_address", "Москва"},
               {"agent_name", "ИП Петров; а=б"},
               {"agent_INN", "500100732259"},
               {"agent_address", "Тверь"},
               {"agent_phone", "+7 900 000-00-00"},
               {"agent_doc_num", "Д-15"},
               {"agent_doc_date", "01.02.2020"},
               {"point_address", "ул. Ленина, 1"},
               {"service_phone", "8 800 000"}};
  for (const auto& t : texts) ASSERT_TRUE(SetSettingValue(t.key, t.value, "information_terminal"));
  // The Cyrillic "с" of the first key is how the server spells it.
  for (auto [key, value] : {std::pair{"small_\u0441heck", "1"}, {"check_delete_broken_pay", "true"},
                            {"dublicat_pay", "0"}, {"kkm_mstar", " 2 "}})
    ASSERT_TRUE(SetSettingValue(key, value, "settings"));
  TCashierGlobalVar v;
  ReadTerminalSettings(v, ini);
  EXPECT_EQ(v.PointNum, 17);
  EXPECT_EQ(v.OperatorName, "ООО \"Оператор\"");
  EXPECT_EQ(v.OperatorINN, "7701234567");
  EXPECT_EQ(v.OperatorAddress, "Москва");
  EXPECT_EQ(v.AgentName, "ИП Петров; а=б");
  EXPECT_EQ(v.AgentINN, "500100732259");
  EXPECT_EQ(v.AgentAddress, "Тверь");
  EXPECT_EQ(v.AgentPhone, "+7 900 000-00-00");
  EXPECT_EQ(v.AgentDocNum, "Д-15");
  EXPECT_EQ(v.AgentDocDate, "01.02.2020");
  EXPECT_EQ(v.PointAddress, "ул. Ленина, 1");
  EXPECT_EQ(v.ServicePhone, "8 800 000");
  EXPECT_TRUE(v.SmallCheck);
  EXPECT_TRUE(v.CheckDeleteBrokenPay);
  EXPECT_FALSE(v.DublicatPay);
  EXPECT_TRUE(v.KKMMStar);
  // Only the variable set passed in is filled.
  EXPECT_FALSE(CashierVars().SmallCheck);  // the program's own set untouched
  auto terminal = [&](const char* key) { return ReadIniString(ini, "Terminal", key, "<none>"); };
  EXPECT_EQ(terminal("point_num"), "17");
  EXPECT_EQ(terminal("agent_name"), "ИП Петров; а=б");
  EXPECT_EQ(terminal("agent_INN"), "500100732259");
  EXPECT_EQ(terminal("agent_doc_num"), "Д-15");
  EXPECT_EQ(terminal("point_address"), "ул. Ленина, 1");
  // Operator fields are not copied into the Terminal section.
  EXPECT_EQ(terminal("operator_name"), "<none>");
  EXPECT_EQ(terminal("port"), "COM3");
  EXPECT_EQ(ReadIniString(ini, "Other", "agent_name", ""), "чужое");

  // Without the settings the variables keep what they held, and the card
  // terminal gets those.
  fs::remove(GlobalVars().SettingsDB);
  v.AgentName = "прежний";
  const std::string before = MainLog();
  ReadTerminalSettings(v, ini);
  // The failed read leaves exactly one log line tagged [TMainForm.FormShow].
  EXPECT_EQ(Occurrences(MainLog().substr(before.size()), "[TMainForm.FormShow] "), 1);
  EXPECT_EQ(v.PointNum, 17);
  EXPECT_EQ(terminal("agent_name"), "прежний");
  EXPECT_EQ(terminal("point_num"), "17");
}

// FRIndex is -1 without the file. CutData is true only when the index matches the section it is
// read from: 4 with AlphaProject and 0 with Mockreg; the other pairings give false.
// ShowSetDateTime follows KKMMStar.
TEST_F(MainStepsTest, ShiftLayoutAndSwitchesFromTheIniFiles) {
  test::TempDir dir;
  struct {
    const char* fiscal_ini;  // nullptr: no file
    bool mstar;
    int fr_index;
    bool cut_data;
  } cases[] = {
      {nullptr, false, -1, false},
      {"[Fiscal]\nFRIndex=4\n[AlphaProject]\nCutData=1\n", true, 4, true},
      {"[Fiscal]\nFRIndex=0\n[AlphaProject]\nCutData=1\n", false, 0, false},
      {"[Fiscal]\nFRIndex=0\n[Mockreg]\nCutData=1\n", false, 0, true},
      {"[Fiscal]\nFRIndex=9\n[AlphaProject]\nCutData=1\n", false, 9, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    TGlobalVars g = GlobalVars();
    g.FiscalIni = dir / ("Fiscal" + std::to_string(n) + ".ini");
    if (c.fiscal_ini) std::ofstream(g.FiscalIni) << c.fiscal_ini;
    TCashierGlobalVar v;
    v.KKMMStar = c.mstar;
    const TShiftLayout l = ReadShiftLayout(g, v);
    EXPECT_EQ(l.FRIndex, c.fr_index) << n;
    EXPECT_EQ(l.CutData, c.cut_data) << n;
    EXPECT_EQ(l.ShowSetDateTime, c.mstar) << n;
    ++n;
  }
  TGlobalVars g = GlobalVars();
  g.ConfigPath = dir / "Config/";
  // Both switches are off while Settings.ini is missing.
  EXPECT_FALSE(SeparatedBalanceShown(g));
  EXPECT_FALSE(CardPayConfigured(g));
  fs::create_directories(g.ConfigPath);
  std::ofstream(g.ConfigPath + "Settings.ini") << "[Options]\nSeparatedBalance=1\n";
  EXPECT_TRUE(SeparatedBalanceShown(g));
  EXPECT_FALSE(CardPayConfigured(g));
  // The file is rewritten, so SeparatedBalance is gone; POSCardEnabled=1 in both Options and
  // POSCardTerminal counts as configured.
  std::ofstream(g.ConfigPath + "Settings.ini") << "[Options]\nPOSCardEnabled=1\n[POSCardTerminal]\nPOSCardEnabled=1\n";
  EXPECT_FALSE(SeparatedBalanceShown(g));
  EXPECT_TRUE(CardPayConfigured(g));
}

TEST_F(MainStepsTest, ShiftInputsComeFromTheBooksAndStoreTheRegistersFigures) {
  const nlohmann::json x = {{"cash_in_kkm", 1590.5}, {"total_shift_amount", "1400"}};
  // The register's figures are taken both as a number and as a numeric string, and are stored in
  // the current shift row.
  const TShiftInputs in = GatherShiftInputs(cash.get(), x, GlobalVars());
  EXPECT_TRUE(in.ShiftOpen);
  EXPECT_EQ(in.FRIndex, 0);
  EXPECT_EQ(in.SmallXReport, x);
  // SQLite evaluates the comparison to 1 only when both columns hold these figures.
  EXPECT_EQ(Rows(GlobalVars().CashDB, "SELECT cash_summ_end_kkm = 1590.5 AND amount_kkm = 1400 FROM shifts WHERE id = " +
                                          cash->ShiftIDStr())
                .front(),
            "1");

  // Without a cash session: no shift, and no register without the key.
  TGlobalVars g = GlobalVars();
  // A fiscal ini that does not exist, so no FRIndex key is found.
  g.FiscalIni = GlobalVars().DatabasePath + "none.ini";
  const TShiftInputs none = GatherShiftInputs(nullptr, x, g);
  EXPECT_FALSE(none.ShiftOpen);
  EXPECT_EQ(none.FRIndex, kNoRegister);
  EXPECT_EQ(none.Total.Amount, Money());
  EXPECT_EQ(none.SmallXReport, x);
}

// GetSmallOFDData is asked only when the register reports Is54FZ and a register is in use. Connect
// and Disconnect wrap the question only if the connector was not already connected. The view is
// hidden when Is54FZ is false.
TEST_F(MainStepsTest, OperatorStatusIsAskedOfTheRegisterLeftAsFound) {
  const std::u16string reply = u"{\"ofd_doc_not_sended_count\": 3, \"ofd_last_doc_not_sended_date\": \"\"}";
  const nlohmann::json status = {{"ofd_doc_not_sended_count", 3}, {"ofd_last_doc_not_sended_date", ""}};
  const auto now = system_clock::now();
  struct {
    bool is54fz, connected, no_register;
    int asks, connects, disconnects;
    bool visible;
  } cases[] = {
      {true, false, false, 1, 1, 1, true},
      {true, true, false, 1, 0, 0, true},  // its own connection only
      {true, false, true, 0, 0, 0, true},
      {false, false, false, 0, 0, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    sim::TScriptregState& s = Scripted();
    s.Answers["Is54FZ"] = c.is54fz;
    s.Replies["GetSmallOFDData"] = reply;
    TFiscalPluginConnector& fr = Fresh();
    ASSERT_TRUE(InitRegister(fr, kMainScriptIndex, "Петрова"));  // as the program starts it
    if (c.connected) {
      ASSERT_TRUE(fr.Connect());
    }
    s.Calls.clear();
    const TOFDStatusView v = ReadOFDStatus(fr, c.no_register, now);
    EXPECT_EQ(s.CallCount("GetSmallOFDData"), c.asks) << n;
    EXPECT_EQ(s.CallCount("Connect"), c.connects) << n;
    EXPECT_EQ(s.CallCount("Disconnect"), c.disconnects) << n;
    // The connection state afterwards equals the state before the read.
    EXPECT_EQ(fr.Connected(), c.connected) << n;
    const TOFDStatusView expected =
        ComputeOFDStatus(c.is54fz, kMainScriptIndex, c.asks ? status : nlohmann::json(), now);
    EXPECT_EQ(v.Visible, c.visible) << n;
    EXPECT_EQ(v.Heading, expected.Heading) << n;
    EXPECT_EQ(v.CountText, expected.CountText) << n;
    EXPECT_EQ(v.Red, expected.Red) << n;
    if (c.connected) fr.Disconnect();
    ++n;
  }
}

TEST_F(MainStepsTest, AgentBalanceFromThePointsSettings) {
  struct {
    const char *balance, *credit, *main;
    const char* text;
    bool red;
  } cases[] = {
      {"", "", "", "нет данных", false},
      {"400.01", "100", "0", "500.01 ₽", false},
      {"400", "100", "0", "500.00 ₽", true},
      {"", "600", "", "600.00 ₽", false},
      {"не число", "600", "0", "600.00 ₽", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetSettingValue("balance", c.balance, "information_terminal"));
    ASSERT_TRUE(SetSettingValue("credit", c.credit, "information_terminal"));
    ASSERT_TRUE(SetSettingValue("main_balance", c.main, "information_terminal"));
    const TAgentBalanceView v = ReadAgentBalance();
    EXPECT_EQ(v.SummaryText, c.text) << c.balance << "/" << c.credit;
    EXPECT_EQ(v.Red, c.red) << c.balance << "/" << c.credit;
  }
  // Without the settings database every text shows the no-data text, and nothing is red.
  fs::remove(GlobalVars().SettingsDB);
  const TAgentBalanceView none = ReadAgentBalance();
  EXPECT_EQ(none.SummaryText, "нет данных");
  EXPECT_EQ(none.BalanceText, "нет данных");
  EXPECT_EQ(none.CreditText, "нет данных");
  EXPECT_FALSE(none.Red);
}

// Times count days from 30.12.1899, since 25569 is 01.01.1970. The value is rounded to the second
// before the minutes are cut, so 59.6 s becomes 60 s and shows 00:01, while 59 s stays at 12:00.
// 36526.99999 is 0.864 s before midnight, which rounds to 23:59:59 on 01.01.2000.
TEST(MainSteps, ShiftOpenTimeTextRoundsToTheSecondAndShowsTheMinute) {
  struct {
    double when;
    const char* text;
  } cases[] = {
      {25569.0, "01.01.1970 00:00"},
      {45000.5, "15.03.2023 12:00"},
      {45000.5 + 59.0 / 86400, "15.03.2023 12:00"},
      {25569.0 + 59.6 / 86400, "01.01.1970 00:01"},
      {36526.99999, "01.01.2000 23:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShiftOpenTimeText(c.when), c.text) << c.when;
}

// LogsAutoDeleted=0 keeps every folder. Otherwise LogsDay n removes folders n+1 days old and
// older, with the switch on by default. Without Settings.ini, 365 days are kept.
TEST_F(MainStepsTest, OldLogsGoAsTheSettingsSay) {
  test::TempDir dir;
  // One moment for the folders' dates and the deletion: a run across
  // midnight sees the same days.
  const auto now = system_clock::now();
  // Day names are built from the same now that is passed to the deletion.
  auto day = [now](int back) {
    std::time_t t = system_clock::to_time_t(now) - back * 86400;
    std::tm lt{};
    localtime_r(&t, &lt);
    char b[16];
    std::strftime(b, sizeof b, "%Y.%m.%d", &lt);
    return std::string(b);
  };
  struct {
    const char* settings;  // nullptr: no file
    int kept_from;         // folders this many days old and older go
  } cases[] = {
      {nullptr, 366},
      {"[Options]\nLogsAutoDeleted=0\nLogsDay=5\n", -1},
      {"[Options]\nLogsDay=5\n", 6},
      {"[Options]\nLogsAutoDeleted=1\nLogsDay=30\n", 31},
  };
  int n = 0;
  for (const auto& c : cases) {
    TGlobalVars g = GlobalVars();
    g.LogPath = dir / ("log" + std::to_string(n) + "/");
    g.ConfigPath = dir / ("config" + std::to_string(n) + "/");
    fs::create_directories(g.ConfigPath);
    if (c.settings) std::ofstream(g.ConfigPath + "Settings.ini") << c.settings;
    const int ages[] = {0, 5, 6, 30, 31, 365, 366, 400};
    for (int age : ages) fs::create_directories(g.LogPath + day(age));
    const auto deleted = DeleteOldLogsBySettings(g, now);
    int gone = 0;
    for (int age : ages) {
      // A kept_from of -1 means nothing should be deleted.
      const bool should_go = c.kept_from >= 0 && age >= c.kept_from;
      EXPECT_EQ(fs::exists(g.LogPath + day(age)), !should_go) << n << " " << age;
      gone += should_go;
    }
    // The returned list names exactly the folders that went.
    EXPECT_EQ(static_cast<int>(deleted.size()), gone) << n;
    ++n;
  }
}

}  // namespace
}  // namespace tp
