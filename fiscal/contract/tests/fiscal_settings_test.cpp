/*
 * Table-driven tests of LoadFiscalSettings on the scripted register. Each case writes an optional
 * Fiscal.ini plus an other.ini under a temporary folder and seeds the register with marker
 * settings. It then loads from a JSON text and a host program path and checks the result, the
 * settings and whether a LogName was written under [Fiscal]. Further tests cover the ini's
 * IsTerminal key overriding the host name, failing loads that keep the old settings, and members
 * of the wrong JSON kind that throw before any change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "fakereg/fake_register.h"
#include "fiscal/fiscal_settings.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "temp_dir.h"

namespace tp {
namespace {

// A settings file with the registers' passwords: the owner's only, as the programs make it.
void WriteFile(const std::string& path, const std::string& text) {
  // The parent folders are created first; otherwise the stream could not open a file in a new
  // folder.
  platform::ForceDirectories(platform::ExtractFilePath(path));
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0600);
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Settings that no loading produces, to see whether a loading changed them.
TFiscalSettings Marker() {
  TFiscalSettings s;
  s.AdminPass = "marker";
  s.PaperWidth = 777;
  return s;
}

// log_name_written tells whether the default Fiscal.ini should end up with LogName=Fakereg in its
// [Fiscal] section.
struct SettingsCase {
  const char* name;
  const char* fiscal_ini;  // nullptr: no default Fiscal.ini
  const char* host;        // file name of the host program
  const char* json;        // "{dir}" stands for the installation folder
  bool result;
  std::function<void(const TFiscalSettings&, const std::string& dir)> check;
  bool log_name_written;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// The cases expect ConnectType=1 to map to ctTCP, while ConnectType=2 maps to ctCOM.
const char kIni[] =
    "[Fakereg]\nAdminPass=99\nPaperWidth=48\nLineFeed=5\nCutAfterCloseReceipt=0\nConnectType=1\n"
    "[Fakereg.Com]\nName=/dev/ttyS3\nBaudRate=9600\n";

// These are the values the JSON branch gives to members the JSON leaves out, as the PortName case
// shows.
TFiscalSettings JsonDefaults() {
  TFiscalSettings s;
  s.AdminPass = s.CashierPass = "30";
  s.Departament = 1;
  s.PaperWidth = 40;
  s.LinesFeed = 3;
  s.CutAfterCloseReceipt = true;
  s.ModelID = -1;
  s.ComPort = {"COM5", 115200};
  return s;
}

// A PortName member selects the JSON branch even when Fiscal.ini exists. Without it the default
// ini is read and other JSON members are ignored, so AdminPass is 99, not 77. An ini_file naming a
// missing file falls back to the JSON branch with no IniFile. Host names are matched without
// regard to case.
const SettingsCase kCases[] = {
    {"EmptyTextWithoutFiscalIni", nullptr, "Tillpost", "", false,
     [](const TFiscalSettings& s, const std::string&) { EXPECT_EQ(s, Marker()); }, false},
    {"PortNameTakesTheJsonBranch", kIni, "Tillpost", R"({"PortName": "COM7"})", true,
     [](const TFiscalSettings& s, const std::string&) {
       TFiscalSettings want = JsonDefaults();
       want.ComPort.Port = "COM7";
       EXPECT_EQ(s, want);
     },
     false},
    {"OtherMembersReadTheDefaultIni", kIni, "Tillpost", R"({"AdminPass": "77"})", true,
     [](const TFiscalSettings& s, const std::string& dir) {
       EXPECT_EQ(s.IniFile, dir + "UserData/Config/Fiscal.ini");
       EXPECT_EQ(s.IniSection, "Fakereg");
       EXPECT_EQ(s.AdminPass, "99");
       EXPECT_EQ(s.CashierPass, "cashier-of-fake");
       EXPECT_EQ(s.PaperWidth, 48);
       EXPECT_EQ(s.LinesFeed, 5);
       EXPECT_FALSE(s.CutAfterCloseReceipt);
       EXPECT_EQ(s.ConnectType, ctTCP);
       EXPECT_EQ(s.ComPort.Port, "/dev/ttyS3");
       EXPECT_EQ(s.ComPort.BaudRate, 9600);
       EXPECT_EQ(s.Departament, 1);
       EXPECT_EQ(s.ModelID, -1);
     },
     false},
    {"MissingIniFileTakesTheJsonBranch", kIni, "Tillpost",
     R"({"ini_file": "{dir}nowhere.ini", "AdminPass": "55", "BaudRate": 4800, "IsTerminal": true})", true,
     [](const TFiscalSettings& s, const std::string&) {
       // Members missing from the JSON take the JSON defaults, so CashierPass is 30.
       EXPECT_EQ(s.AdminPass, "55");
       EXPECT_EQ(s.CashierPass, "30");
       EXPECT_EQ(s.ComPort.BaudRate, 4800);
       EXPECT_TRUE(s.IsTerminal);
       EXPECT_EQ(s.IniFile, "");
     },
     false},
    {"NamedIniWithoutSectionReadsOwnSection", nullptr, "Tillpost", R"({"ini_file": "{dir}other.ini"})", true,
     [](const TFiscalSettings& s, const std::string& dir) {
       // The section is the register's own "Fakereg", so AdminPass is 11, not 22 from [Other].
       // other.ini has no [Fakereg.Com] section, so the port stays COM5.
       EXPECT_EQ(s.IniFile, dir + "other.ini");
       EXPECT_EQ(s.IniSection, "Fakereg");
       EXPECT_EQ(s.AdminPass, "11");
       EXPECT_EQ(s.ComPort.Port, "COM5");
     },
     false},
    {"ConnectTypeTwoIsCom", "[Fakereg]\nConnectType=2\n", "Tillpost", "", true,
     [](const TFiscalSettings& s, const std::string&) { EXPECT_EQ(s.ConnectType, ctCOM); }, false},
    {"KioskHostInCapitalsIsATerminal", "[Fakereg]\n", "KIOSKVIEW.EXE", "", true,
     [](const TFiscalSettings& s, const std::string&) { EXPECT_TRUE(s.IsTerminal); }, true},
    {"TerminalFromJsonWritesNoLogName", kIni, "KioskView", R"({"PortName": "COM1"})", true,
     [](const TFiscalSettings& s, const std::string&) {
       EXPECT_TRUE(s.IsTerminal);
       EXPECT_EQ(s.IniFile, "");
     },
     false},
};

class FiscalSettingsTable : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(FiscalSettingsTable, Loads) {
  const SettingsCase& c = GetParam();
  test::TempDir dir;
  const std::string ini = dir / "UserData/Config/Fiscal.ini";
  if (c.fiscal_ini) WriteFile(ini, c.fiscal_ini);
  WriteFile(dir / "other.ini", "[Other]\nAdminPass=22\n[Fakereg]\nAdminPass=11\n");
  test::TFakeRegister reg(0);
  reg.SetSettings(Marker());

  // The host path is <dir>/Program/<host>, and the default ini is looked for at
  // <dir>/UserData/Config/Fiscal.ini.
  const bool ok = LoadFiscalSettings(reg, Replace(c.json, "{dir}", dir.path()), dir / ("Program/" + std::string(c.host)));
  EXPECT_EQ(ok, c.result);
  c.check(reg.Settings(), dir.path());
  if (c.fiscal_ini) {
    EXPECT_EQ(platform::IniFile(ini).ReadString("Fiscal", "LogName", "<none>"),
              c.log_name_written ? "Fakereg" : "<none>");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FiscalSettingsTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// IsTerminal=0 in the ini wins over the kiosk host name. A non-numeric flag value falls back to
// its default instead of failing the load.
TEST(FiscalSettings, IniTerminalKeyOverridesTheHost) {
  test::TempDir dir;
  WriteFile(dir / "UserData/Config/Fiscal.ini", "[Fakereg]\nIsTerminal=0\nDriverLog=1\nUseAdminPassForOpreation=x\n");
  test::TFakeRegister reg(0);
  ASSERT_TRUE(LoadFiscalSettings(reg, "", dir / "Program/kioskview"));
  EXPECT_FALSE(reg.Settings().IsTerminal);
  EXPECT_TRUE(reg.Settings().DriverLog);
  EXPECT_FALSE(reg.Settings().UseAdminPassForOpreation);  // not a number: the default
}

// A missing section, text that is not JSON and a JSON array each answer false and leave the marker
// settings unchanged.
TEST(FiscalSettings, MissingSectionOrBadTextLeavesSettings) {
  test::TempDir dir;
  WriteFile(dir / "UserData/Config/Fiscal.ini", "[Other]\nAdminPass=1\n");
  test::TFakeRegister reg(0);
  reg.SetSettings(Marker());
  EXPECT_FALSE(LoadFiscalSettings(reg, "", dir / "Program/Tillpost"));
  EXPECT_FALSE(LoadFiscalSettings(reg, "{not json", dir / "Program/Tillpost"));
  EXPECT_FALSE(LoadFiscalSettings(reg, R"(["PortName"])", dir / "Program/Tillpost"));
  EXPECT_EQ(reg.Settings(), Marker());
}

// A member of the wrong kind throws, including a BaudRate too large for its field. The marker
// remaining afterwards shows that nothing was assigned before the throw.
TEST(FiscalSettings, MemberOfTheWrongKindRaisesAndChangesNothing) {
  test::TempDir dir;
  test::TFakeRegister reg(0);
  reg.SetSettings(Marker());
  for (const char* json : {R"({"PortName": "COM1", "PaperWidth": "wide"})", R"({"PortName": "COM1", "DriverLog": []})",
                           R"({"PortName": {"a": 1}})", R"({"PortName": "COM1", "BaudRate": 1e12})"}) {
    EXPECT_ANY_THROW(LoadFiscalSettings(reg, json, dir / "Program/Tillpost")) << json;
    EXPECT_EQ(reg.Settings(), Marker()) << json;
  }
  // A numeric string is accepted for a number and 1 for a flag.
  ASSERT_TRUE(LoadFiscalSettings(reg, R"({"PortName": "COM1", "PaperWidth": "48", "DriverLog": 1})",
                                 dir / "Program/Tillpost"));
  EXPECT_EQ(reg.Settings().PaperWidth, 48);
  EXPECT_TRUE(reg.Settings().DriverLog);
}

}  // namespace
}  // namespace tp
