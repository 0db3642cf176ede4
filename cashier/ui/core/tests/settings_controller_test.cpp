// The settings window's controller over real INI files, a real "cash.db" and
// the register plug-ins loaded through their contract: the emulator as
// register 0 and the scripted plug-in in the place of register 1.
#include "ui_core/settings_controller.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "db_fixture.h"
#include "desk_fixture.h"
#include "cardfake/cardfake_state.h"
#include "fiscalscript/scriptreg_state.h"
#include "foundation/cashier_global_var.h"
#include "foundation/ini_helpers.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/pay_card_processor.h"
#include "operations/ui_services.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/serial_port.h"
#include "ui_core/main_controller.h"
#include "platform/codepage.h"

namespace tp::test {
namespace {

// One message box the controller raised, keeping its text, caption and kind flags so a test can
// compare all three.
struct SettingsBox {
  std::string text, caption;
  int kind;
};

// Registers itself as the UI services for its lifetime and unregisters in the destructor, so
// nothing points at it once a test ends. Every box is recorded instead of shown.
class SettingsUI : public IUIServices {
 public:
  SettingsUI() { SetUIServices(this); }
  ~SettingsUI() override { SetUIServices(nullptr); }
  // Always answers kIdOk, as if the user pressed OK, so a box never blocks the test.
  int Notify(const std::string& text, const std::string& caption, int kind) override {
    boxes.push_back({text, caption, kind});
    return kIdOk;
  }
  void Pump() override {}
  std::vector<SettingsBox> boxes;
};

// Every "section|key" = value of an INI file.
std::map<std::string, std::string> IniMap(const std::string& file) {
  std::map<std::string, std::string> all;
  platform::IniFile ini(file);
  // Keys are joined as "section|key", so two files compare as flat maps. An added, dropped or
  // changed key anywhere makes the maps unequal.
  for (const std::string& s : ini.ReadSections())
    for (const auto& [k, v] : ini.ReadSectionValues(s)) all[s + "|" + k] = v;
  return all;
}

// Each test gets install databases whose cash_means holds only row 1, cash. It also gets Fiscal/
// and config folders, with the emulator and the scripted plug-in linked under Fiscal/. The
// scripted library's shared state is reachable through script.
class SettingsTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    const TGlobalVars& g = desk.files;
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    Exec(g.CashDB, "INSERT INTO cash_means VALUES (1, 'Наличные', 1);");
    ASSERT_TRUE(platform::ForceDirectories(g.AppPath + "Fiscal/"));
    ASSERT_TRUE(platform::ForceDirectories(g.ConfigPath));
    ::setenv("TILLPOST_HOST_PROGRAM", (g.AppPath + "Tillpost").c_str(), 1);
    std::filesystem::create_symlink(MOCKREG_PATH, g.AppPath + "Fiscal/Mockreg.so");
    std::filesystem::create_symlink(SCRIPTREG_PATH, g.AppPath + "Fiscal/Tallyhost.so");
    // The same library is opened here so ScriptregState returns the state the tests script replies
    // into and read call counts from.
    script_lib = ::dlopen(SCRIPTREG_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(script_lib, nullptr);
    // Reset to a default state so replies and counts never carry over from another test.
    script = reinterpret_cast<sim::TScriptregStateFunc>(::dlsym(script_lib, "ScriptregState"))();
    *script = sim::TScriptregState();
    settings = g.ConfigPath + "Settings.ini";
    TFiscalPluginConnector::GetInstance().SetInteractive(true);
  }
  // The connector singleton is destroyed before the fiscal API is freed and the script library
  // closed, and a later test builds a fresh one.
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    if (script_lib) ::dlclose(script_lib);
    ::unsetenv("TILLPOST_HOST_PROGRAM");
    DBTest::TearDown();
  }

  // Built lazily, so a test can write files first; ctl.reset() then forces a new controller that
  // reads them again. The hooks record each ShowBalance and CardPayEnable argument in order and
  // count ChangeGUI calls.
  TSettingsController& Controller() {
    if (!ctl) {
      TSettingsController::Hooks h;
      h.ShowBalance = [this](bool on) { balance.push_back(on); };
      h.CardPayEnable = [this](bool on) { card.push_back(on); };
      h.ChangeGUI = [this] { ++gui; };
      ctl = std::make_unique<TSettingsController>(TFiscalPluginConnector::GetInstance(), desk.ctx, h);
    }
    return *ctl;
  }
  // Each row becomes "id|name|is_cash" ordered by id, for example "1|Наличные|1".
  std::vector<std::string> Means() { return Rows(desk.files.CashDB, "SELECT id || '|' || name || '|' || is_cash FROM cash_means ORDER BY id"); }
  // A micro module folder with its library and configuration.
  std::string MicroModule(const std::string& cfg) {
    // The returned folder ends in "/". Both the empty library under BIN and the configuration file
    // must exist for SelectMMPath to accept the folder.
    const std::string mm = desk.files.ToolsPath + "UCS/";
    EXPECT_TRUE(platform::ForceDirectories(mm + "BIN"));
    WriteFile(mm + "BIN/libucs_ms.so", "");
    WriteFile(mm + "micromgl.cfg", cfg);
    return mm;
  }

  test::Desk desk{tmp / "Program/"};
  // ui is declared before ctl, so the controller is destroyed first, while the UI services are
  // still registered.
  SettingsUI ui;
  std::unique_ptr<TSettingsController> ctl;
  std::vector<bool> balance, card;
  int gui = 0;
  void* script_lib = nullptr;
  sim::TScriptregState* script = nullptr;
  std::string settings;
};

TEST_F(SettingsTest, ApplyWithoutChangesKeepsEveryKeyAndTheMeans) {
  const TGlobalVars& g = desk.files;
  // The configuration already matches what Settings.ini holds (serial COM3 at 115200), so an
  // unchanged Accept must leave it byte for byte.
  const std::string mm = MicroModule("[PROXY]\nTYPE=RS\nADDR=\"\\\\.\\COM3:115200,8,N,1\"\nFMT=H\nEEFT=Y\n");
  WriteFile(settings,
            "[BarCodeScanner]\nEnableScanner=1\nProtocol=1\nPort=/dev/ttyUSB0\nBaudRate=13\nDataBits=2\n"
            "StopBits=2\nFlowControl=2\nParity=3\n"
            "[Options]\nSeparatedBalance=1\nConfirmZReport=0\nLogsAutoDeleted=0\nLogsDay=30\nViewNumServise=1\n"
            "CheckBadPays=0\nAutoActCancelClosed=0\nUseRadioPayMeans=1\nDefaultPayMean=4\n"
            "[POSCardTerminal]\nPOSCardEnabled=1\nType=1\nTypeName=МикроМодуль UCS\nTerminalID=00112233\n"
            "MMPath=" + mm + "\nUCSConnectionType=1\nUCS Port=COM3\nUCS Baud=115200\n");
  WriteFile(g.FiscalIni,
            "[Fiscal]\nFRIndex=0\n[Mockreg]\nAdminPass=Secr3tAdm\nLeftMargin=2\nLineFeed=4\nPaperWidth=48\n"
            "Department=3\nCutAfterCloseReceipt=1\nCashBoxEnable=1\nAutoOpenCashBox=1\nReceiptTimeout=500\n"
            "CashierPass=12\nSendDigitalReceiptEnable=1\nCutData=1\nTaxIndex=0\n");
  ::chmod(g.FiscalIni.c_str(), 0600);  // the passwords' file, as the programs make it
  // Means 2 and 4 are stored, and Options holds DefaultPayMean=4, so the default shows item 4's
  // caption.
  Exec(g.CashDB, "INSERT INTO cash_means VALUES (2, 'ЭЛЕКТРОННЫМИ', 0), (4, 'АВАНС', 0);");
  const auto settings_before = IniMap(settings);
  const auto fiscal_before = IniMap(g.FiscalIni);
  const std::string cfg_before = ReadFile(mm + "micromgl.cfg");
  const auto means_before = Means();

  TSettingsController& c = Controller();
  c.FormShow();
  ASSERT_TRUE(c.MeansRead());
  EXPECT_TRUE(c.Values().UseCashless);
  ASSERT_EQ(c.Values().Cashless.size(), 4u);  // the emulator's means 2 to 5
  EXPECT_EQ(c.DefaultMeans()[c.DefaultMeanIndex()].Caption, "АВАНС");
  ASSERT_TRUE(c.Accept());

  EXPECT_EQ(IniMap(settings), settings_before);
  EXPECT_EQ(IniMap(g.FiscalIni), fiscal_before);
  EXPECT_EQ(ReadFile(mm + "micromgl.cfg"), cfg_before);
  EXPECT_EQ(Means(), means_before);
  // PaperWidth 48 from the register's section is copied into both the Printer and Printgate
  // sections of the hardware file.
  EXPECT_EQ(ReadIniInteger(g.HardwareIni, "Printer", "PaperWidth", 0), 48);
  EXPECT_EQ(ReadIniInteger(g.HardwareIni, "Printgate", "PaperWidth", 0), 48);
  // The binding is released, the interface rebuilt, the binding started again.
  EXPECT_EQ(card, (std::vector<bool>{false, true}));
  EXPECT_EQ(gui, 1);
  // The streamed text is evaluated only on failure, when boxes is non-empty, so front() is valid
  // there.
  EXPECT_TRUE(ui.boxes.empty()) << ui.boxes.front().text;
  // The register passwords are written for the plug-in and never logged.
  EXPECT_EQ(MainLog().find("Secr3tAdm"), std::string::npos);
}

TEST_F(SettingsTest, MeansStayWhenTheRegisterDoesNotAnswer) {
  struct Case {
    const char* name;
    int fr_index;
    std::function<void(sim::TScriptregState&)> script;
  } cases[] = {
      {"no plug-in file", 2, nullptr},
      {"no register chosen", -1, nullptr},
      {"connection refused", 1, [](sim::TScriptregState& s) { s.Answers["Connect"] = 0; }},
      {"no means in the reply", 1,
       [](sim::TScriptregState& s) { s.Replies["GetTables"] = platform::Utf8ToUtf16(R"({"tax_name":{}})"); }},
  };
  const TGlobalVars& g = desk.files;
  Exec(g.CashDB, "INSERT INTO cash_means VALUES (2, 'Карта', 0), (3, 'СБП', 0);");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    *script = sim::TScriptregState();
    if (k.script) k.script(*script);
    WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", k.fr_index);
    // Terminal type 2 lets the cashless group be accepted without the register's list.
    WriteIniInteger(settings, "POSCardTerminal", "Type", 2);
    ctl.reset();
    TSettingsController& c = Controller();
    c.FormShow();
    EXPECT_FALSE(c.MeansRead());
    EXPECT_TRUE(c.Values().Cashless.empty());
    // The group shows what cash_means holds.
    EXPECT_TRUE(c.Values().UseCashless);
    // In every case, Accept leaves cash_means exactly as stored.
    ASSERT_TRUE(c.Accept());
    EXPECT_EQ(Means(), (std::vector<std::string>{"1|Наличные|1", "2|Карта|0", "3|СБП|0"}));
    // Deinit between cases, so each case starts with an uninitialised connector.
    TFiscalPluginConnector::GetInstance().Deinit();
  }
}

TEST_F(SettingsTest, MeansFromTheRegisterAreStoredAsText) {
  const TGlobalVars& g = desk.files;
  // A name holding a quote and SQL text must come back as the name itself, with cash_means still
  // present.
  const std::string evil = "x', 1); DROP TABLE cash_means;--";
  script->Replies["GetTables"] =
      platform::Utf8ToUtf16(R"({"mean_of_payment":{"1":"Нал","2":"x', 1); DROP TABLE cash_means;--","3":"СБП"}})");
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 1);
  WriteIniInteger(settings, "POSCardTerminal", "Type", 2);
  Exec(g.CashDB, "INSERT INTO cash_means VALUES (3, 'old', 0), (6, 'gone', 0);");

  TSettingsController& c = Controller();
  c.FormShow();
  ASSERT_TRUE(c.MeansRead());
  // The reply lists means 1 to 3, but 1 is the cash means, so only 2 and 3 are offered. Means 2
  // starts unchecked because the table lacks it; means 3 starts checked because the table has it.
  ASSERT_EQ(c.Values().Cashless.size(), 2u);
  EXPECT_FALSE(c.Values().Cashless[0].Checked);
  EXPECT_TRUE(c.Values().Cashless[1].Checked);
  c.Values().Cashless[0].Checked = true;
  ASSERT_TRUE(c.Accept());
  // Row 2 takes the register's name verbatim and row 3 is renamed from 'old' to 'СБП'. Row 6 is
  // deleted because the register no longer lists it. The cash row keeps its database name rather
  // than 'Нал'.
  EXPECT_EQ(Means(), (std::vector<std::string>{"1|Наличные|1", "2|" + evil + "|0", "3|СБП|0"}));

  // Unchecking the group leaves cash only.
  c.FormShow();
  c.Values().UseCashless = false;
  ASSERT_TRUE(c.Accept());
  EXPECT_EQ(Means(), (std::vector<std::string>{"1|Наличные|1"}));
}

TEST_F(SettingsTest, NoRegisterWritesMinusOneAndNoEmptySection) {
  const TGlobalVars& g = desk.files;
  WriteFile(g.FiscalIni, "[Fiscal]\nFRIndex=0\n[Mockreg]\nPaperWidth=48\n");
  TSettingsController& c = Controller();
  c.FormShow();
  // Plug-in item 0 means no register; Accept writes it as FRIndex -1, and item 2 elsewhere becomes
  // FRIndex 1.
  c.ChangePlugin(0);
  EXPECT_EQ(c.Values().Register.PaperWidth, 40);  // the defaults of no section
  // With no register chosen, this password has no section to go to. The file keeps Fiscal and
  // Mockreg only, with no empty section and Mockreg's width unchanged.
  c.Values().Register.AdminPass = "99";
  ASSERT_TRUE(c.Accept());
  EXPECT_EQ(ReadIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0), -1);
  EXPECT_EQ(platform::IniFile(g.FiscalIni).ReadSections(), (std::vector<std::string>{"Fiscal", "Mockreg"}));
  EXPECT_EQ(ReadFile(g.FiscalIni).find("[]"), std::string::npos);
  EXPECT_EQ(ReadIniInteger(g.FiscalIni, "Mockreg", "PaperWidth", 0), 48);
}

TEST_F(SettingsTest, CardTerminalIsOnOnlyForAConnectorWithTheGroupChecked) {
  struct Case {
    int type;
    bool group;
    bool enabled;
    const char* type_written;
  } cases[] = {
      {0, true, true, "0"},   {0, false, false, "0"},  {1, true, true, "1"},
      {2, true, false, "2"},  {2, false, false, "-"},  {-1, false, false, "-"},
  };
  const TGlobalVars& g = desk.files;
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0);
  const std::string mm = MicroModule("[PROXY]\n");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + (k.group ? " checked" : " unchecked"));
    std::filesystem::remove(settings);
    card.clear();
    ctl.reset();
    TSettingsController& c = Controller();
    c.FormShow();
    c.Values().PinpadType = k.type;
    c.Values().UseCashless = k.group;
    c.Values().TerminalID = "T1";
    c.Values().DCPort = "/dev/ttyUSB1";
    // A baud that is not a number ends up written as 115200.
    c.Values().DCBaud = "abc";
    c.Values().MMPath = mm;
    ASSERT_TRUE(c.Accept());
    // The default is the opposite of the expected value, so a missing key fails the check.
    EXPECT_EQ(ReadIniBool(settings, "POSCardTerminal", "POSCardEnabled", !k.enabled), k.enabled);
    EXPECT_EQ(ReadIniString(settings, "POSCardTerminal", "Type", "-"), k.type_written);
    // Every Accept first releases the card binding, then starts it again if the terminal is
    // enabled.
    EXPECT_EQ(card, (std::vector<bool>{false, k.enabled}));
    if (k.type == 0) {
      EXPECT_EQ(ReadIniString(settings, "POSCardTerminal", "Port", ""), "/dev/ttyUSB1");
      EXPECT_EQ(ReadIniInteger(settings, "POSCardTerminal", "Baud", 0), 115200);
      EXPECT_EQ(ReadIniString(settings, "POSCardTerminal", "TerminalID", ""), "T1");
      EXPECT_EQ(ReadIniString(settings, "POSCardTerminal", "TypeName", ""), "DualConnector INPAS");
    }
    if (k.type == 2 && k.group) {
      EXPECT_EQ(ReadIniString(settings, "POSCardTerminal", "TypeName", ""), "Работа с внешним терминалом");
    }
  }
}

TEST_F(SettingsTest, TheCardBindingStartsWithTheAppliedTerminal) {
  const TGlobalVars& g = desk.files;
  ASSERT_TRUE(platform::ForceDirectories(g.AppPath + "PlasticPlg/"));
  std::filesystem::create_symlink(CARDFAKE_PATH, g.AppPath + "PlasticPlg/Dualbridge.so");
  void* lib = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  // Opens the card plug-in's library to reach the state its settings and deinit calls are recorded
  // in.
  sim::TCardfakeState& fake = *reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(lib, "CardfakeState"))();
  fake = sim::TCardfakeState();
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0);

  // The main window's binding as it is.
  bool bound = false;
  TSettingsController::Hooks h;
  // The hook feeds the previous binding state back into SetCardPayEnable, as the main window does.
  h.CardPayEnable = [&](bool on) { bound = SetCardPayEnable(desk.ctx, on, bound); };
  TSettingsController c(TFiscalPluginConnector::GetInstance(), desk.ctx, h);
  c.FormShow();
  c.Values().UseCashless = true;
  // Cashless[0] is the emulator's means 2, stored after Accept as "ЭЛЕКТРОННЫМИ".
  c.Values().Cashless[0].Checked = true;
  c.Values().PinpadType = 0;
  c.Values().TerminalID = "00077";
  c.Values().DCPort = "/dev/ttyUSB2";
  c.Values().DCBaud = "57600";
  ASSERT_TRUE(c.Accept());
  EXPECT_TRUE(bound);
  ASSERT_EQ(fake.Settings.size(), 1u);
  // The plug-in gets one JSON settings string, in which the typed baud text "57600" becomes the
  // number 57600.
  const nlohmann::json sent = nlohmann::json::parse(fake.Settings[0]);
  EXPECT_EQ(sent["Port"], "/dev/ttyUSB2");
  EXPECT_EQ(sent["Baud"], 57600);
  EXPECT_EQ(sent["TerminalID"], "00077");
  EXPECT_EQ(Means(), (std::vector<std::string>{"1|Наличные|1", "2|ЭЛЕКТРОННЫМИ|0"}));

  // The external terminal releases it.
  c.FormShow();
  // Switching to the external terminal deinitialises the card plug-in once and sends it no new
  // settings.
  c.Values().PinpadType = 2;
  ASSERT_TRUE(c.Accept());
  EXPECT_FALSE(bound);
  EXPECT_EQ(fake.DeinitCalls, 1);
  EXPECT_EQ(fake.Settings.size(), 1u);
  // The card processor singleton is destroyed before its library is closed.
  TPayCardProcessor::DestroyInstance();
  ::dlclose(lib);
}

TEST_F(SettingsTest, CashlessWithoutTerminalTypeIsRefused) {
  TSettingsController& c = Controller();
  c.FormShow();
  c.Values().UseCashless = true;
  c.Values().PinpadType = -1;
  // With the group checked and no terminal type, Accept fails and shows a single error box. It
  // also unchecks the group and writes neither INI file.
  EXPECT_FALSE(c.Accept());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Не указан тип POS терминала");
  EXPECT_EQ(ui.boxes[0].caption, "Ошибка");
  EXPECT_FALSE(c.Values().UseCashless);
  EXPECT_FALSE(platform::FileExists(settings));
  EXPECT_FALSE(platform::FileExists(desk.files.FiscalIni));
}

TEST_F(SettingsTest, MicroModuleConfiguration) {
  struct Case {
    const char* name;
    const char* before;
    int link;
    std::vector<std::string> lines;
  } cases[] = {
      {"serial, first time", "", 1,
       {"[PROXY]", "TYPE=RS", R"(ADDR="\\.\COM3:115200,8,N,1")", "FMT=H", "EEFT=Y"}},
      {"serial keeps the line settings", "[PROXY]\nADDR=\"\\\\.\\COM1:9600,7,E,2\"\nOWN=1\n", 1,
       {"[PROXY]", R"(ADDR="\\.\COM3:115200,7,E,2")", "OWN=1", "TYPE=RS", "FMT=H", "EEFT=Y"}},
      {"TCP/IP", "[PROXY]\nTYPE=RS\nADDR=\"\\\\.\\COM1:9600,8,N,1\"\nFMT=H\nEEFT=Y\n", 0,
       {"[PROXY]", "TYPE=IP", "ADDR=host:4001", "FMT=H"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string mm = MicroModule(k.before);
    // An empty "before" means the configuration file must not exist at all.
    if (!*k.before) std::filesystem::remove(mm + "micromgl.cfg");
    ctl.reset();
    TSettingsController& c = Controller();
    c.FormShow();
    c.Values().UseCashless = true;
    c.Values().PinpadType = 1;
    c.Values().MMPath = mm.substr(0, mm.size() - 1);  // typed without the trailing "/"
    c.Values().UCSConnectionType = k.link;
    c.Values().UCSPort = "COM3";
    c.Values().UCSBaud = "115200";
    c.Values().UCSIp = "host";
    ASSERT_TRUE(c.Accept());
    // Accept adds the trailing "/" to the typed path before storing it.
    EXPECT_EQ(c.Values().MMPath, mm);
    EXPECT_EQ(ReadIniString(settings, "POSCardTerminal", "MMPath", ""), mm);
    std::string expected;
    for (const std::string& l : k.lines) expected += l + "\n";
    std::string text = ReadFile(mm + "micromgl.cfg");
    // Carriage returns are removed, so the comparison holds whichever line ends the file is
    // written with.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    EXPECT_EQ(text, expected);
  }
}

TEST_F(SettingsTest, DefaultMeansFollowTheCheckedItems) {
  const TGlobalVars& g = desk.files;
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0);
  Exec(g.CashDB, "INSERT INTO cash_means VALUES (2, 'ЭЛЕКТРОННЫМИ', 0);");
  WriteIniInteger(settings, "POSCardTerminal", "Type", 2);
  struct Case {
    int stored;
    const char* shown;
    int written;
  } cases[] = {{1, "Наличные", 1}, {3, "Не установлено", -1}, {2, "ЭЛЕКТРОННЫМИ", 2}, {-1, "Не установлено", -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored);
    WriteIniInteger(settings, "Options", "DefaultPayMean", k.stored);
    ctl.reset();
    TSettingsController& c = Controller();
    c.FormShow();
    const auto list = c.DefaultMeans();
    // The list holds three items: the unset item, cash, and the single checked cashless means.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[c.DefaultMeanIndex()].Caption, k.shown);
    ASSERT_TRUE(c.Accept());
    EXPECT_EQ(ReadIniInteger(settings, "Options", "DefaultPayMean", 99), k.written);
  }
  // Unchecking the chosen means drops the default with it.
  ctl.reset();
  TSettingsController& c = Controller();
  c.FormShow();
  // Item 2 of the list is means id 2.
  c.SelectDefaultMean(2);
  EXPECT_EQ(c.Values().DefaultPayMean, 2);
  c.Values().Cashless[0].Checked = false;
  // Unchecking that means drops it from the list, so the choice falls back to item 0 and Accept
  // writes -1.
  EXPECT_EQ(c.DefaultMeanIndex(), 0);
  ASSERT_TRUE(c.Accept());
  EXPECT_EQ(ReadIniInteger(settings, "Options", "DefaultPayMean", 99), -1);
}

TEST_F(SettingsTest, DefaultsAndValuesOutOfTheLists) {
  const TGlobalVars& g = desk.files;
  WriteFile(settings, "[BarCodeScanner]\nBaudRate=16\nParity=-1\nDataBits=1\n[Options]\nLogsDay=0\n");
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 9);
  TSettingsController& c = Controller();
  c.FormShow();
  const TSettingsValues& v = c.Values();
  // Values out of range fall back to defaults: BaudRate 16 becomes 7, Parity -1 becomes 0, LogsDay
  // 0 becomes 365 and FRIndex 9 becomes plug-in item 0. DataBits 1 stays, being in range.
  EXPECT_EQ(v.BaudRate, 7);
  EXPECT_EQ(v.Parity, 0);
  EXPECT_EQ(v.DataBits, 1);
  EXPECT_EQ(v.LogsDay, 365);
  EXPECT_EQ(v.FRPlugin, 0);
  EXPECT_TRUE(v.ConfirmZReport);  // absent shows checked
  EXPECT_TRUE(v.LogsAutoDeleted);
  EXPECT_TRUE(v.CheckBadPays);
  // With no register section, the password shows the default "30".
  EXPECT_EQ(v.Register.AdminPass, "30");
  EXPECT_EQ(v.PinpadType, -1);
  EXPECT_EQ(v.MMPath, TSettingsController::DefaultMMPath(desk.ctx));
  const std::string log = MainLog();
  // Each replaced value is logged as the file held it.
  EXPECT_NE(log.find("BaudRate=16"), std::string::npos);
  EXPECT_NE(log.find("Parity=-1"), std::string::npos);
  EXPECT_NE(log.find("LogsDay=0"), std::string::npos);
  EXPECT_NE(log.find("FRIndex=9"), std::string::npos);
}

TEST_F(SettingsTest, CancelWritesNothingAndRestoresBalanceAndRegister) {
  const TGlobalVars& g = desk.files;
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0);
  const std::string fiscal_before = ReadFile(g.FiscalIni);
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  ASSERT_TRUE(fr.Init(0));
  fr.SetFRDisabled(false);

  TSettingsController& c = Controller();
  c.FormShow();
  c.SetSeparatedBalance(true);
  // Item 2 starts FRIndex 1 straight away, before any Accept.
  c.ChangePlugin(2);  // the scripted plug-in starts at once
  EXPECT_EQ(fr.FRIndex(), 1);
  c.Cancel();
  // Cancel undoes the shown balance and puts the connector back on FRIndex 0, still initialised
  // and enabled. No INI file is touched and the card binding is not called.
  EXPECT_EQ(balance, (std::vector<bool>{true, false}));
  EXPECT_EQ(fr.FRIndex(), 0);
  EXPECT_TRUE(fr.Inited());
  EXPECT_FALSE(fr.FRDisabled());
  EXPECT_FALSE(platform::FileExists(settings));
  EXPECT_FALSE(platform::FileExists(g.HardwareIni));
  EXPECT_EQ(ReadFile(g.FiscalIni), fiscal_before);
  EXPECT_TRUE(card.empty());
}

TEST_F(SettingsTest, ChangedRegisterSettingsRestartThePlugin) {
  const TGlobalVars& g = desk.files;
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 1);
  TSettingsController& c = Controller();
  c.FormShow();
  // The first showing loaded other values than the built-in ones and started the plug-in for the means.
  EXPECT_FALSE(c.FRReinit());
  ASSERT_EQ(script->CallCount("Init"), 1);
  ASSERT_TRUE(c.Accept());
  EXPECT_EQ(script->CallCount("Init"), 1);  // nothing changed: no new start

  c.FormShow();
  c.Values().Register.LineFeed = 7;
  c.RegisterChanged();
  ASSERT_TRUE(c.Accept());
  // The changed line feed restarts the plug-in: DeInit runs, Init is called a second time, and the
  // value is written to the Tallyhost section.
  EXPECT_EQ(script->CallCount("Init"), 2);
  EXPECT_GE(script->CallCount("DeInit"), 1);
  EXPECT_EQ(ReadIniInteger(g.FiscalIni, "Tallyhost", "LineFeed", 0), 7);
  // FRReinit is cleared after the restart.
  EXPECT_FALSE(c.FRReinit());
}

TEST_F(SettingsTest, TestAndTheRegistersOwnDialog) {
  const TGlobalVars& g = desk.files;
  WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 1);
  script->Replies["GetSmallXReport"] = platform::Utf8ToUtf16(R"({"summ":12.5})");
  TSettingsController& c = Controller();
  c.FormShow();
  script->Calls.clear();
  c.TestRegister();
  ASSERT_EQ(ui.boxes.size(), 1u);
  // The box holds the heading, a CRLF, then the report reply indented by two spaces. The register
  // is connected, then disconnected once.
  EXPECT_EQ(ui.boxes[0].text, "Сумма краткий X-Отчет:\r\n{\n  \"summ\": 12.5\n}");
  EXPECT_EQ(script->LastCall("Connect"), "Connect 5");
  EXPECT_EQ(script->CallCount("Disconnect"), 1);

  // What the plug-in's dialog stored shows after it closes.
  WriteIniInteger(g.FiscalIni, "Tallyhost", "LineFeed", 6);
  // After the plug-in's dialog closes, the register values are read again from the file. The new
  // line feed marks the plug-in for a restart.
  c.ShowRegisterProperties();
  EXPECT_EQ(script->CallCount("ShowProperties"), 1);
  EXPECT_EQ(c.Values().Register.LineFeed, 6);
  EXPECT_TRUE(c.FRReinit());
}

TEST_F(SettingsTest, MicroModuleFolderIsChecked) {
  const std::string mm = desk.files.ToolsPath + "MM";
  ASSERT_TRUE(platform::ForceDirectories(mm + "/BIN"));
  TSettingsController& c = Controller();
  // The library under BIN is checked first, then the configuration file, with one warning box for
  // each failure. The accepted path gets a trailing "/".
  EXPECT_FALSE(c.SelectMMPath(mm));
  WriteFile(mm + "/BIN/libucs_ms.so", "");
  EXPECT_FALSE(c.SelectMMPath(mm));
  WriteFile(mm + "/micromgl.cfg", "");
  EXPECT_TRUE(c.SelectMMPath(mm));
  EXPECT_EQ(c.Values().MMPath, mm + "/");
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[0].text, "В директории [" + mm +
                                  "/] не найдены компоненты Микро Модуля\r\nВыберите верный путь установки Микро Модуля");
  EXPECT_EQ(ui.boxes[1].text, "В директории [" + mm +
                                  "/] не найден файл настроек Микро Модуля\r\nВыберите верный путь установки Микро Модуля");
  EXPECT_EQ(ui.boxes[1].caption, "Ошибка");
  EXPECT_EQ(ui.boxes[1].kind, kMbOk | kMbIconWarning);
}

TEST(SettingsEnablementTest, ControlsFollowTheirSwitches) {
  TSettingsValues v;
  // Enablement depends only on the values. Defaults leave the log days and scanner port on, and
  // the cash box, terminal and backup controls off.
  auto e = SettingsEnablement(v);
  EXPECT_TRUE(e.LogsDay);
  EXPECT_TRUE(e.ScannerPortGroup);
  EXPECT_FALSE(e.AutoOpenCashBox);
  EXPECT_FALSE(e.PinpadNumber || e.DCPortAndBaud || e.UCSGroup || e.BackupCount);
  v.LogsAutoDeleted = false;
  v.Protocol = 1;
  v.Register.CashBoxEnable = true;
  v.Backup = true;
  v.BackupOption = 2;
  v.PinpadType = 1;
  // Type 1 over connection type 1 turns on the terminal number, the UCS group and its COM
  // controls, and turns off TCP and the DC port.
  v.UCSConnectionType = 1;
  e = SettingsEnablement(v);
  EXPECT_FALSE(e.LogsDay);
  EXPECT_FALSE(e.ScannerPortGroup);
  EXPECT_TRUE(e.AutoOpenCashBox && e.BackupCount && e.PinpadNumber && e.UCSGroup && e.UCSCom);
  EXPECT_FALSE(e.DCPortAndBaud || e.UCSTcp);
  v.PinpadType = 2;
  e = SettingsEnablement(v);
  EXPECT_FALSE(e.PinpadNumber || e.UCSGroup || e.UCSCom);
}

TEST(SettingsPortListTest, StoredPortIsAddedOnce) {
  const auto present = platform::ListSerialPorts();
  // A stored port missing from the system list is appended once, at the end. A port already
  // present, or an empty one, adds nothing.
  auto list = TSettingsController::PortList("COM7");
  EXPECT_EQ(list.size(), present.size() + 1);
  EXPECT_EQ(list.back(), "COM7");
  if (!present.empty()) {
    EXPECT_EQ(TSettingsController::PortList(present.front()).size(), present.size());
  }
  EXPECT_EQ(TSettingsController::PortList("").size(), present.size());
}

}  // namespace
}  // namespace tp::test
