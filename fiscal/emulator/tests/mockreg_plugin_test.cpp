// Mockreg.so driven through its exports as a host drives it: dlopen, dlsym by
// name, texts in UTF-16, JSON replies in a caller's buffer.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "emulator_fixture.h"
#include "fiscal/fiscal_abi.h"
#include "foundation/json_writer.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "plugin_host.h"
#include "temp_dir.h"

namespace tp {
namespace {

using test::PluginMessages;
using test::TText;

class Mockreg : public ::testing::Test {
 protected:
  void SetUp() override { Host("Tillpost"); }
  void TearDown() override { lib_.reset(); }

  // Loads the library for a host program of that name in the installation.
  void Host(const std::string& program, bool with_database = true) {
    lib_.reset();
    ::setenv("TILLPOST_HOST_PROGRAM", (dir_ / ("Program/" + program)).c_str(), 1);
    // Passing false leaves the Database folder uncreated, so a test can check how Init behaves
    // when the folder is absent.
    if (with_database) platform::ForceDirectories(dir_ / "UserData/Database/");
    // The earlier load was reset above, so the new host never coexists with the previous one.
    lib_ = std::make_unique<test::TPluginHost>(MOCKREG_PATH);
  }

  // An ASSERT inside this helper ends only the helper, not the test, so a failed Init,
  // LoadSettings or Connect lets the calling test run on and fail on later checks.
  void Start(const std::string& settings = R"({"PortName": "COM1"})") {
    ASSERT_TRUE(lib_->Init(0));
    ASSERT_TRUE(lib_->LoadSettings(settings));
    ASSERT_TRUE(Bool("Connect", 1));
  }

  // The export's signature is built from the argument types at the call, so literals must match
  // the export: Bool("CashIncome", 100.0) looks up a function taking a double, while
  // Bool("CashIncome", 100) would look up one taking an int.
  template <typename... A>
  bool Bool(const char* name, A... args) {
    return lib_->Fn<uint8_t (*)(A...)>(name)(args...) != 0;
  }
  // Tests use type 1 for a sale and 3 for its return, and mean 1 for cash and 2 for card; the
  // title is passed as an empty UTF-16 text with its length.
  bool Open(bool fiscal, int type, int mean) {
    const TText title("");
    return lib_->Fn<TFiscalOpenCheck>("OpenCheck")(fiscal, type, mean, 1, title.p(), title.len()) != 0;
  }
  // Name and parameter are sent as UTF-16 pointer and length pairs; the department defaults to 1.
  bool Item(const std::string& name, double price, double quantity, int department = 1,
            const std::string& param = "") {
    const TText n(name), p(param);
    return lib_->Fn<TFiscalRegisterOperation>("RegisterOperation")(n.p(), n.len(), price, quantity, department,
                                                                    p.p(), p.len()) != 0;
  }
  bool Close(double summ) { return lib_->Fn<TFiscalCloseCheck>("CloseCheck")(summ) != 0; }
  int32_t OpenShift() {
    const TText d("");
    return lib_->Fn<TFiscalOpenShift>("OpenShift")(d.p(), d.len());
  }
  int32_t LastDoc() { return lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(); }
  // Parses the JSON text that the host collected from the export's reply buffer.
  nlohmann::json Reply(const char* name) { return JsonParse(lib_->Reply(name)); }

  std::string Db() const { return dir_ / "UserData/Database/FREmul.db"; }
  std::string Value(const std::string& sql) const { return test::DbValue(Db(), sql); }

  // The documents the headless host received, oldest first.
  std::vector<std::vector<std::string>> Documents() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "UserData/Temp/Mockreg/", ec))
      files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> docs;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      // Each file is read whole in binary and split into lines by DocLines, so a test can index a
      // document's lines as docs[i][j].
      docs.push_back(test::DocLines(std::string(std::istreambuf_iterator<char>(in), {})));
    }
    return docs;
  }

  test::TempDir dir_;
  std::unique_ptr<test::TPluginHost> lib_;
};

// Each name in kFiscalExportNames must be exported exactly when it is absent from
// kFiscalLaterExports; names are compared as std::string, not as pointers.
TEST_F(Mockreg, CarriesTheEarlierFormOfTheContract) {
  for (const char* name : kFiscalExportNames) {
    const bool later = std::find_if(std::begin(kFiscalLaterExports), std::end(kFiscalLaterExports),
                                    [&](const char* n) { return std::string(n) == name; }) !=
                       std::end(kFiscalLaterExports);
    EXPECT_EQ(lib_->Has(name), !later) << name;
  }
}

struct SettingsCase {
  const char* name;
  const char* fiscal_ini;  // nullptr: none
  const char* host;
  const char* json;  // "{dir}" is the installation folder
  bool result;
  // The value CutPaperAfterClose should return after LoadSettings.
  int cut_after_close;
  int department;  // of a line given department 0; 0: not checked
  // Whether LoadSettings writes LogName=Mockreg into the [Fiscal] section of Fiscal.ini.
  bool log_name_written;
};

// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// The default Fiscal.ini: no cut after close, department 4, ConnectType 2.
const char kIni[] = "[Mockreg]\nCutAfterCloseReceipt=0\nDepartment=4\nConnectType=2\n";

// A JSON text carrying PortName ignores kIni and gives cut 1 and department 1. Without PortName,
// kIni's cut 0 and department 4 apply. A named but missing ini falls back to the JSON's own
// Department 6. The named other.ini yields its [Mockreg] Department 9, not [Other]'s 2.
const SettingsCase kSettingsCases[] = {
    {"EmptyTextWithoutFiscalIni", nullptr, "Tillpost", "", false, 0, 0, false},
    {"PortNameTakesTheJsonBranch", kIni, "Tillpost", R"({"PortName": "COM7"})", true, 1, 1, false},
    {"OtherMembersReadTheDefaultIni", kIni, "Tillpost", R"({"AdminPass": "77"})", true, 0, 4, false},
    {"MissingIniFileTakesTheJsonBranch", kIni, "Tillpost",
     R"({"ini_file": "{dir}none.ini", "AdminPass": "55", "Department": 6})", true, 1, 6, false},
    {"NamedIniWithoutSectionReadsOwnSection", nullptr, "Tillpost", R"({"ini_file": "{dir}other.ini"})", true, 0, 9,
     false},
    {"ConnectTypeTwoIsCom", kIni, "Tillpost", "", true, 0, 4, false},
    {"KioskHostInCapitalsIsATerminal", kIni, "KIOSKVIEW.EXE", "", true, 0, 4, true},
    {"TerminalFromJsonWritesNoLogName", kIni, "kioskview", R"({"PortName": "COM1"})", true, 1, 1, false},
};

class MockregSettings : public Mockreg, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(MockregSettings, Loads) {
  const SettingsCase& c = GetParam();
  const std::string ini = dir_ / "UserData/Config/Fiscal.ini";
  platform::ForceDirectories(dir_ / "UserData/Config/");
  // Fiscal.ini is written only when the case supplies one; other.ini is always written with both
  // sections.
  if (c.fiscal_ini) std::ofstream(ini) << c.fiscal_ini;
  std::ofstream(dir_ / "other.ini") << "[Other]\nDepartment=2\n[Mockreg]\nDepartment=9\nCutAfterCloseReceipt=0\n";
  Host(c.host);
  ASSERT_TRUE(lib_->Init(0));
  std::string json = c.json;
  // Only the first "{dir}" is replaced; 5 is its length.
  if (const size_t p = json.find("{dir}"); p != std::string::npos) json.replace(p, 5, dir_.path());

  EXPECT_EQ(lib_->LoadSettings(json), c.result);
  EXPECT_EQ(lib_->Fn<TFiscalCutPaperAfterClose>("CutPaperAfterClose")(), c.cut_after_close);
  // The department is checked by registering one line given department 0 and reading the
  // department column stored for it; a case with 0 skips the receipt.
  if (c.department) {
    ASSERT_EQ(OpenShift(), 1);
    ASSERT_TRUE(Open(true, 1, 1));
    ASSERT_TRUE(Item("x", 1, 1, 0));
    ASSERT_TRUE(Close(1));
    EXPECT_EQ(Value("SELECT department FROM registration"), std::to_string(c.department));
  }
  if (c.fiscal_ini) {
    EXPECT_EQ(platform::IniFile(ini).ReadString("Fiscal", "LogName", "<none>"),
              c.log_name_written ? "Mockreg" : "<none>");
  }
  EXPECT_TRUE(lib_->DeInit());
}

INSTANTIATE_TEST_SUITE_P(Cases, MockregSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Worked figures: cash in 100; cash sale 10 + 5.5×2 = 21, paid with 50; card sale 200; cash return
// 10; card return 200. Turnover 21 + 200 − 10 − 200 = 11; drawer 100 + 21 − 10 = 111; five
// registered lines over four receipts.
TEST_F(Mockreg, SaleAndReturnWithCashAndCard) {
  Start();
  ASSERT_EQ(OpenShift(), 1);
  ASSERT_TRUE(Bool("CashIncome", 100.0));
  // Sale in cash, two lines.
  ASSERT_TRUE(Open(true, 1, 1));
  ASSERT_TRUE(Item("Хлеб", 10, 1));
  ASSERT_TRUE(Item("Сыр", 5.5, 2));
  ASSERT_TRUE(Close(50));
  // Sale by card.
  ASSERT_TRUE(Open(true, 1, 2));
  ASSERT_TRUE(Item("Услуга", 200, 1));
  ASSERT_TRUE(Close(200));
  // Returns of sale in cash and by card.
  ASSERT_TRUE(Open(true, 3, 1));
  ASSERT_TRUE(Item("Хлеб", 10, 1));
  ASSERT_TRUE(Close(10));
  ASSERT_TRUE(Open(true, 3, 2));
  ASSERT_TRUE(Item("Услуга", 200, 1));
  ASSERT_TRUE(Close(200));

  EXPECT_TRUE(PluginMessages().empty());
  // Five document numbers: the cash income takes 1 and the four receipts take 2 to 5.
  EXPECT_EQ(LastDoc(), 5);
  EXPECT_EQ(Value("SELECT count(*) FROM registration"), "5");
  EXPECT_EQ(Value("SELECT amount FROM shift"), "11");
  EXPECT_EQ(Value("SELECT cash_end FROM shift"), "111");
  EXPECT_EQ(Value("SELECT value FROM settings WHERE name = 'total_amount'"), "11");
  EXPECT_EQ(Reply("GetXReport"), (nlohmann::json{{"cash_in_kkm", 111.0},
                                                 {"total_shift_amount", 11.0},
                                                 {"cash_incom", 100.0},
                                                 {"cash_outcom", 0}}));
  EXPECT_EQ(Reply("GetSmallXReport"), Reply("GetXReport"));

  // The cash income leaves no document file, so there are four files and the first receipt ends
  // with number #000002.
  const auto docs = Documents();
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0][1].rfind("ПРИХОД ", 0), 0u);
  EXPECT_EQ(docs[0][1].substr(docs[0][1].size() - 7), "#000002");
  EXPECT_EQ(docs[2][1].rfind("ВОЗВРАТ ПРИХОДА ", 0), 0u);
  EXPECT_EQ(docs[3].back().rfind("ЭЛЕКТРОННЫМИ ", 0), 0u);
  EXPECT_TRUE(lib_->DeInit());
}

// Cash carries over: the new shift starts with 75.5, and the 4.5 sale brings it to 80.
TEST_F(Mockreg, ShiftOlderThan24HoursRollsOverWithItsCash) {
  Start();
  ASSERT_EQ(OpenShift(), 1);
  ASSERT_TRUE(Bool("CashIncome", 75.5));
  ASSERT_TRUE(lib_->DeInit());
  // The opening time is moved back while the library is de-initialised, so the next Start reads
  // the aged shift.
  ASSERT_TRUE(test::DbExec(Db(), "UPDATE shift SET date_open = DateTime('now', 'localtime', '-25 hours')"));

  Start();  // the register reads its state anew
  PluginMessages().clear();
  ASSERT_TRUE(Open(true, 1, 1));
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].code, -1);
  EXPECT_EQ(PluginMessages()[0].text, "Смена превысила 24 часа");
  // The length counts UTF-16 units: the notice text is 23 characters long.
  EXPECT_EQ(PluginMessages()[0].length, 23);
  ASSERT_TRUE(Item("Чай", 4.5, 1));
  ASSERT_TRUE(Close(4.5));
  EXPECT_NE(Value("SELECT date_close FROM shift WHERE id = 1"), "<null>");
  EXPECT_EQ(Value("SELECT cash_start FROM shift WHERE id = 2"), "75.5");
  EXPECT_EQ(Value("SELECT cash_end FROM shift WHERE id = 2"), "80");
  EXPECT_EQ(Value("SELECT shift_id FROM registration"), "2");
  // The notice comes once, from OpenCheck; the item and the close add none.
  EXPECT_EQ(PluginMessages().size(), 1u);
}

// Three document numbers in turn: the receipt, the X report and the Z report. The Z report closes
// the shift, zeroes turnover and keeps the 21 in cash.
TEST_F(Mockreg, XAndZReports) {
  Start();
  ASSERT_EQ(OpenShift(), 1);
  ASSERT_TRUE(Open(true, 1, 1));
  ASSERT_TRUE(Item("Хлеб", 21, 1));
  ASSERT_TRUE(Close(21));
  ASSERT_TRUE(Bool("XReport"));
  ASSERT_TRUE(Bool("ZReport", 0));
  const auto docs = Documents();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[1][1], "       X-ОТЧЕТ       ");
  EXPECT_EQ(docs[2][1], "       Z-ОТЧЕТ       ");
  EXPECT_EQ(docs[1][2].rfind("ЧЕКОВ ПРИХОДА ", 0), 0u);
  EXPECT_EQ(docs[2].back().substr(docs[2].back().size() - 5), "21.00");
  EXPECT_EQ(LastDoc(), 3);
  EXPECT_NE(Value("SELECT date_close FROM shift"), "<null>");
  const nlohmann::json small = Reply("GetSmallXReport");
  EXPECT_EQ(small["total_shift_amount"], 0);
  EXPECT_EQ(small["cash_in_kkm"], 21.0);
  // The next receipt opens shift 2 without a notice.
  ASSERT_TRUE(Open(true, 1, 1));
  EXPECT_TRUE(PluginMessages().empty());
  EXPECT_EQ(Reply("GetFullStatus")["LastShiftNumber"], 2);
}

// 250 − 70.25 leaves 179.75; asking for 179.76 is 0.01 over.
TEST_F(Mockreg, CashInAndOut) {
  Start();
  ASSERT_EQ(OpenShift(), 1);
  ASSERT_TRUE(Bool("CashIncome", 250.0));
  ASSERT_TRUE(Bool("CashOutcome", 70.25));
  EXPECT_EQ(LastDoc(), 2);
  EXPECT_EQ(Reply("GetXReport"), (nlohmann::json{{"cash_in_kkm", 179.75},
                                                 {"total_shift_amount", 0},
                                                 {"cash_incom", 250.0},
                                                 {"cash_outcom", 70.25}}));
  // More than the drawer holds: the register's message, no document.
  EXPECT_FALSE(Bool("CashOutcome", 179.76));
  ASSERT_EQ(PluginMessages().size(), 1u);
  // Refused with code 99; the document number and the drawer stay as they were.
  EXPECT_EQ(PluginMessages()[0].code, 99);
  EXPECT_EQ(PluginMessages()[0].text, "Не достаточно наличности в ККМ");
  EXPECT_EQ(LastDoc(), 2);
  EXPECT_EQ(Reply("GetXReport")["cash_in_kkm"], 179.75);
}

// After the Z report the cash goes to shift 2. Shift 1 keeps cash_end 40, the drawer shows 40 + 15
// = 55, and cash_incom counts only the 15 from the current shift.
TEST_F(Mockreg, CashAfterTheZReportGoesToANewShift) {
  Start();
  ASSERT_EQ(OpenShift(), 1);
  ASSERT_TRUE(Bool("CashIncome", 40.0));
  ASSERT_TRUE(Bool("ZReport", 0));
  ASSERT_TRUE(Bool("CashIncome", 15.0));
  EXPECT_TRUE(PluginMessages().empty());
  EXPECT_EQ(Value("SELECT cash_end FROM shift WHERE id = 1"), "40");
  EXPECT_EQ(Value("SELECT group_concat(shift_id) FROM cash"), "1,2");
  EXPECT_EQ(Reply("GetFullStatus")["LastShiftNumber"], 2);
  EXPECT_EQ(Reply("GetXReport"), (nlohmann::json{{"cash_in_kkm", 55.0},
                                                 {"total_shift_amount", 0},
                                                 {"cash_incom", 15.0},
                                                 {"cash_outcom", 0}}));
}

TEST_F(Mockreg, TablesAreTheMeansOfPaymentWhateverIsAsked) {
  Start();
  const std::string want =
      R"({"mean_of_payment":{"1":"НАЛИЧНЫМИ","2":"ЭЛЕКТРОННЫМИ","3":"КРЕДИТ","4":"АВАНС","5":"ОБМЕН"}})";
  // Zero, single bits, a combination (62) and -1 must all return the same table; n is the number
  // of UTF-16 units written.
  for (int32_t types : {0, 2, 4, 8, 16, 32, 62, -1}) {
    std::u16string buf(512, u'\0');
    const int32_t n = lib_->Fn<TFiscalGetTables>("GetTables")(types, buf.data(), 512);
    EXPECT_EQ(platform::Utf16ToUtf8(buf.data(), static_cast<size_t>(n)), want) << types;
  }
}

TEST_F(Mockreg, ReplyIsCutToAShortBuffer) {
  Start();
  const std::u16string whole = platform::Utf8ToUtf16(lib_->Reply("GetFullStatus"));
  // A reply longer than 100 units ensures that a 30-unit buffer really truncates it.
  ASSERT_GT(whole.size(), 100u);
  EXPECT_NE(whole.find(u"\"ResultDescription\":\"Ок\""), std::u16string::npos);  // non-ASCII kept
  // The buffer is prefilled with '#' so that any write past unit 30 would show up in the last ten
  // units.
  std::u16string buf(40, u'#');
  EXPECT_EQ(lib_->Fn<TFiscalGetReply>("GetFullStatus")(buf.data(), 30), 30);
  EXPECT_EQ(buf.substr(0, 30), whole.substr(0, 30));
  EXPECT_EQ(buf.substr(30), std::u16string(10, u'#'));
  // A zero-sized buffer gets nothing and the call returns 0.
  EXPECT_EQ(lib_->Fn<TFiscalGetReply>("GetFullStatus")(buf.data(), 0), 0);
}

TEST_F(Mockreg, MissingDatabaseFolderFailsInitOnce) {
  // The library is released before its database folder is removed.
  lib_.reset();
  std::filesystem::remove_all(dir_ / "UserData/Database");
  Host("Tillpost", false);
  EXPECT_FALSE(lib_->Init(0));
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].code, -9999);
  EXPECT_FALSE(PluginMessages()[0].text.empty());
  // The message length equals the text's UTF-16 unit count.
  EXPECT_EQ(PluginMessages()[0].length, static_cast<int32_t>(test::Units(PluginMessages()[0].text)));
  // Init neither creates the missing folder nor retries beyond the one message.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "UserData/Database"));
}

// Only valid input counts: cash 10 plus the one accepted 5 line gives 15. Two document numbers are
// used, one registration row, one cash row. The settings stay at what Start loaded, so
// CutPaperAfterClose is still 1.
TEST_F(Mockreg, BadInputLosesNothing) {
  Start();
  ASSERT_EQ(OpenShift(), 1);
  ASSERT_TRUE(Bool("CashIncome", 10.0));
  ASSERT_TRUE(Open(true, 1, 1));
  EXPECT_TRUE(Item("ok", 5, 1, 1, "{not json"));  // the parameter is only logged
  EXPECT_FALSE(Item("minus", -5, 1));
  EXPECT_FALSE(Item("zero minus", 5, -1));
  EXPECT_FALSE(Item("huge", 1e300, 1));
  EXPECT_FALSE(Item("nan", std::nan(""), 1));
  ASSERT_TRUE(Close(5));
  EXPECT_FALSE(Bool("CashIncome", -1.0));
  EXPECT_FALSE(Bool("CashOutcome", std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Bool("CashOutcome", 1e18));
  EXPECT_FALSE(lib_->LoadSettings(R"({"PortName": "COM1", "Department": "many"})"));

  EXPECT_EQ(LastDoc(), 2);
  EXPECT_EQ(Value("SELECT count(*) FROM registration"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM cash"), "1");
  EXPECT_EQ(Value("SELECT cash_end FROM shift"), "15");
  EXPECT_EQ(Value("SELECT value FROM settings WHERE name = 'total_amount'"), "5");
  EXPECT_EQ(lib_->Fn<TFiscalCutPaperAfterClose>("CutPaperAfterClose")(), 1);  // the settings are as before
}

// Constant answers after Start. Because no receipt has been issued, GetLastDocData reports
// doc_number 0.
TEST_F(Mockreg, FixedAnswersThroughTheExports) {
  Start();
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), 42);
  EXPECT_TRUE(Bool("Is54FZ"));
  EXPECT_TRUE(Bool("IsFiscalReady"));
  EXPECT_TRUE(Bool("IsConnected"));
  EXPECT_TRUE(Bool("OpenCashBox", 1));
  EXPECT_TRUE(Bool("SetTerminlDefaultSettings"));
  const TText mail("client@example.com"), name("  Кассир  ");
  EXPECT_TRUE(lib_->Fn<TFiscalSendDigitalReceipt>("SendDigitalReceipt")(mail.p(), mail.len()) != 0);
  EXPECT_TRUE(lib_->Fn<TFiscalSetCashierName>("SetCashierName")(name.p(), name.len()) != 0);
  // A headless host shows no dialog, so this returns false.
  EXPECT_FALSE(Bool("ShowProperties"));  // a headless host shows no dialog
  EXPECT_EQ(Reply("GetLastDocData"), (nlohmann::json{{"is54FZ", true}, {"doc_number", 0}}));
  EXPECT_EQ(lib_->Reply("GetOFDData"), R"({"ofd_doc_not_sended_count":0,"ofd_last_doc_not_sended_date":""})");
  EXPECT_TRUE(Bool("Disconnect"));
  EXPECT_FALSE(Bool("IsConnected"));
  EXPECT_TRUE(lib_->DeInit());
}

TEST_F(Mockreg, LibraryUnloadsCompletely) {
  Start();
  ASSERT_TRUE(lib_->DeInit());
  lib_->Unload();
  // Under dlopen semantics, RTLD_NOLOAD returns null when the library is no longer resident, so
  // null here means the unload really dropped it.
  EXPECT_EQ(::dlopen(MOCKREG_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace tp
