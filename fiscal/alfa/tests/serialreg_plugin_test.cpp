// Serialreg.so driven through its exports, against the register simulator.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "alfa/serialreg_fiscal.h"
#include "alfa/settings_form.h"
#include "alfasim/alfa_simulator.h"
#include "fiscal/fiscal_abi.h"
#include "foundation/json_writer.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "plugin_host.h"
#include "temp_dir.h"

namespace tp::alfa {
namespace {

using ::tp::test::PluginMessages;
using ::tp::test::TText;

// Each test gets a fresh temporary directory, a simulator and a newly loaded plug-in, and TearDown
// fails the test if the simulator recorded any protocol violation.
class Serialreg : public ::testing::Test {
 protected:
  void SetUp() override {
    // std::ofstream does not create directories, so the config directory is made here before tests
    // write Fiscal.ini into it.
    platform::ForceDirectories(dir_ / "UserData/Config/");
    ::setenv("TILLPOST_HOST_PROGRAM", (dir_ / "Program/Tillpost").c_str(), 1);
    lib_ = std::make_unique<::tp::test::TPluginHost>(SERIALREG_PATH);
    // Init(0) has to succeed before any other export is called.
    ASSERT_TRUE(lib_->Init(0));
  }
  void TearDown() override {
    // The check guards the case where SetUp stopped early or a test has already deinitialised and
    // reset the host itself.
    if (lib_) lib_->DeInit();
    // Comparing with an empty vector makes a failure print each recorded violation.
    EXPECT_EQ(sim_.Violations(), std::vector<std::string>());
  }
  std::string Settings(const std::string& port, const std::string& extra = "") {
    // extra is spliced in before the closing brace, so it must start with a comma: Settings("p",
    // ", \"Department\": 3") gives {"PortName": "p", "BaudRate": 115200, "AdminPass": "ZEBQ",
    // "Department": 3}.
    return R"({"PortName": ")" + port + R"(", "BaudRate": 115200, "AdminPass": "ZEBQ")" + extra + "}";
  }
  template <typename... A>
  bool Bool(const char* name, A... args) {
    return lib_->Fn<uint8_t (*)(A...)>(name)(args...) != 0;
  }

  ::tp::test::TempDir dir_;
  sim::TAlfaSimulator sim_;
  std::unique_ptr<::tp::test::TPluginHost> lib_;
};

TEST_F(Serialreg, CarriesTheWholeContract) {
  for (const char* name : kFiscalExportNames) EXPECT_TRUE(lib_->Has(name)) << name;
}

TEST_F(Serialreg, ConnectRetriesAgainstASilentPortAndGivesUp) {
  // With no ping answer, the simulator stays silent to every connection attempt.
  sim_.SetPingAnswer(std::nullopt);
  ASSERT_TRUE(lib_->LoadSettings(Settings(sim_.PortPath())));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Bool("Connect", 3));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Each of the three tries costs at least 1000 + 500 ms, which gives a bound of 3 * 1500 - 100 =
  // 4400 ms, with 100 ms of slack.
  EXPECT_GE(waited, std::chrono::milliseconds(3 * (1000 + 500) - 100));
  EXPECT_LT(waited, std::chrono::milliseconds(10000));  // the connect time-out (10 s) per try would take 30 s
  // One request is made per try; the later Connect(0) makes none, so the count stays at 3.
  EXPECT_EQ(sim_.Requests(), 3);
  EXPECT_FALSE(Bool("IsConnected"));
  EXPECT_FALSE(Bool("Connect", 0));
  EXPECT_EQ(sim_.Requests(), 3);
}

TEST_F(Serialreg, SettingsFromTheHostsFiscalIni) {
  // As the host starts it: the file and the section of the register table.
  const std::string ini = dir_ / "UserData/Config/Fiscal.ini";
  std::ofstream(ini) << "[Fiscal]\nFRIndex=4\n[AlphaProject]\nAdminPass=ZEBQ\nDepartment=4\n"
                     << "[AlphaProject.Com]\nName=" << sim_.PortPath() << "\nBaudRate=57600\n";
  ::chmod(ini.c_str(), 0600);  // the passwords' file, as the programs make it
  // The settings name the file and section to read instead of giving the values directly.
  ASSERT_TRUE(lib_->LoadSettings(R"({"ini_file": ")" + ini + R"(", "ini_section": "AlphaProject"})"));
  ASSERT_TRUE(Bool("Connect", 1));
  const TText d(""), title(""), name("Чай"), param("");
  ASSERT_GT(lib_->Fn<TFiscalOpenShift>("OpenShift")(d.p(), d.len()), 0);
  ASSERT_TRUE(lib_->Fn<TFiscalOpenCheck>("OpenCheck")(1, 1, 1, 7, title.p(), title.len()));
  ASSERT_TRUE(lib_->Fn<TFiscalRegisterOperation>("RegisterOperation")(name.p(), name.len(), 5, 1, 0, param.p(),
                                                                       param.len()));
  // Field 6 of the first request served with code 42 carries department 4, taken from the file.
  EXPECT_EQ(sim_.Served("42").at(0).fields.at(6), "4");
  // Cancelling leaves no receipt open on the simulator when the test ends.
  ASSERT_TRUE(Bool("CancelCheck"));
  // Without a section of its own in the default file the plug-in has no settings.
  std::ofstream(ini) << "[Fiscal]\nFRIndex=4\n";
  // std::ofstream truncated the file, so it now holds only the [Fiscal] section, and the empty
  // settings string falls back to that file.
  EXPECT_FALSE(lib_->LoadSettings(""));
}

TEST_F(Serialreg, StatusAndFixedAnswers) {
  ASSERT_TRUE(lib_->LoadSettings(Settings(sim_.PortPath(), R"(, "Department": 3)")));
  ASSERT_TRUE(Bool("Connect", 1));
  const nlohmann::json st = JsonParse(lib_->Reply("GetFullStatus"));
  EXPECT_EQ(st["FFDVersion"], "1.05");
  EXPECT_EQ(st["PaperWidth"], 48);
  // The INN is expected with its two trailing spaces, so the plug-in must pass the field through
  // untrimmed.
  EXPECT_EQ(st["INN"], "7701234567  ");
  EXPECT_EQ(st["Is54FZ"], true);
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), 48);
  // The journal is cleared so the empty check after OpenCashBox shows that no request reached the
  // register.
  sim_.ClearJournal();
  EXPECT_TRUE(Bool("OpenCashBox", 1));
  EXPECT_TRUE(sim_.Journal().empty());
  // Department 0 takes the setting.
  const TText d("");
  ASSERT_GT(lib_->Fn<TFiscalOpenShift>("OpenShift")(d.p(), d.len()), 0);
  const TText title(""), name("Чай"), param("");
  ASSERT_TRUE(lib_->Fn<TFiscalOpenCheck>("OpenCheck")(1, 1, 1, 7, title.p(), title.len()));
  ASSERT_TRUE(lib_->Fn<TFiscalRegisterOperation>("RegisterOperation")(name.p(), name.len(), 5, 1, 0, param.p(),
                                                                       param.len()));
  // The department argument was 0 here, so the request carries 3 from the settings.
  EXPECT_EQ(sim_.Served("42").at(0).fields.at(6), "3");
  ASSERT_TRUE(Bool("CancelCheck"));
}

TEST_F(Serialreg, FullStatusFailureIsReportedWithTheFailureCode) {
  ASSERT_TRUE(lib_->LoadSettings(Settings(sim_.PortPath())));
  ASSERT_TRUE(Bool("Connect", 1));
  sim::TAlfaFault f;
  f.error = 9;
  sim_.InjectFault("04", f);
  // The messages are cleared so that exactly one message, the failure, comes from this call.
  PluginMessages().clear();
  EXPECT_EQ(lib_->Reply("GetFullStatus"), "");
  ASSERT_EQ(PluginMessages().size(), 1u);
  // The failure is reported with code -9999, and its text puts the register's error number in
  // brackets before the description.
  EXPECT_EQ(PluginMessages()[0].code, -9999);
  EXPECT_EQ(PluginMessages()[0].text, "[9] - Принтер/дисплей не готов");
}

TEST_F(Serialreg, CashierNameGoesToTheDefaultSettingsFile) {
  ASSERT_TRUE(lib_->LoadSettings(Settings(sim_.PortPath())));
  // The surrounding spaces are dropped before saving, as the read-back shows.
  const TText name("  Петрова  ");
  ASSERT_TRUE(lib_->Fn<TFiscalSetCashierName>("SetCashierName")(name.p(), name.len()));
  EXPECT_EQ(platform::IniFile(dir_ / "UserData/Config/Fiscal.ini").ReadString("AlphaProject", "CashierName", ""),
            "Петрова");
  // The next connection reads it and opens the shift in that name.
  ASSERT_TRUE(Bool("Connect", 1));
  const TText d("");
  ASSERT_GT(lib_->Fn<TFiscalOpenShift>("OpenShift")(d.p(), d.len()), 0);
  // The request served with code 54 carries the saved name as its only field.
  EXPECT_EQ(sim_.Served("54").at(0).fields, (std::vector<std::string>{"Петрова"}));
}

TEST_F(Serialreg, ExchangeTraceHidesThePassword) {
  ASSERT_TRUE(lib_->LoadSettings(Settings(sim_.PortPath())));
  ASSERT_TRUE(Bool("Connect", 1));
  const TText mail("client@example.com");
  ASSERT_TRUE(lib_->Fn<TFiscalSendDigitalReceipt>("SendDigitalReceipt")(mail.p(), mail.len()));
  // The plug-in is shut down and unloaded before its log files are read.
  ASSERT_TRUE(lib_->DeInit());
  lib_.reset();
  std::string all;
  // The log may sit in any subdirectory, so every FiscalAlphaProject.log found is concatenated.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (e.path().filename() != "FiscalAlphaProject.log") continue;
    std::ifstream in(e.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The exchange was traced, yet neither the password nor the e-mail address appears in the log.
  EXPECT_NE(all.find("[KKM] [==>]"), std::string::npos);
  EXPECT_EQ(all.find("ZEBQ"), std::string::npos);
  EXPECT_EQ(all.find("client@example.com"), std::string::npos);
}

// The settings dialog's controller on a register object of our own.
class SerialregSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TILLPOST_HOST_PROGRAM", (dir_ / "Program/Tillpost").c_str(), 1);
    fiscal_.Log().SetAppLogPath(dir_.path());
    // A 10 ms pause keeps any retries short in these tests.
    fiscal_.RetryPauseMs = 10;
    TFiscalSettings s;
    s.ComPort = {sim_.PortPath(), 115200};
    s.AdminPass = "ZEBQ";
    s.Departament = 2;
    fiscal_.SetSettings(s);
    // The caption is prefixed so that tests check both the title and the text.
    form_.ShowMessage = [this](const std::string& text, const std::string& caption, TMessageIcon) {
      shown_.push_back(caption + ": " + text);
    };
  }
  ::tp::test::TempDir dir_;
  sim::TAlfaSimulator sim_;
  // form_ holds a pointer to fiscal_, so fiscal_ is declared first, which means it is built before
  // form_ and destroyed after it.
  TAlphaProject_Fiscal fiscal_{0};
  TFiscalSettingsForm form_{&fiscal_};
  std::vector<std::string> shown_;
};

TEST_F(SerialregSettings, CheckWithAWrongPortKeepsTheConnection) {
  // Connecting first lets the test show that a failed check leaves the existing connection and
  // port unchanged.
  ASSERT_TRUE(fiscal_.Connect(1));
  form_.LoadSettings();
  EXPECT_EQ(form_.PortName, sim_.PortPath());
  EXPECT_EQ(form_.Department, 2);
  form_.PortName = dir_ / "no-such-port";
  form_.CheckConnection();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], "Ошибка: Подключение к ККМ не удлась\nПроверьте настройки");
  EXPECT_FALSE(form_.SaveEnabled);
  EXPECT_TRUE(fiscal_.IsConnected());
  EXPECT_EQ(fiscal_.Settings().ComPort.Port, sim_.PortPath());
}

TEST_F(SerialregSettings, GoodCheckEnablesSaveWhichWritesTheFile) {
  form_.LoadSettings();
  form_.Department = 7;
  form_.Password = "ZEBQ";
  form_.CheckConnection();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], "Успешно: Успешное подключение к ККМ");
  EXPECT_TRUE(form_.SaveEnabled);
  EXPECT_FALSE(fiscal_.IsConnected());  // as it was before the check
  // Saving writes the file and also applies the new department to the register object.
  form_.SaveSettings();
  const platform::IniFile ini(form_.FileName());
  EXPECT_EQ(form_.FileName(), dir_ / "UserData/Config/Fiscal.ini");
  EXPECT_EQ(ini.ReadString("AlphaProject", "Department", ""), "7");
  EXPECT_EQ(ini.ReadString("AlphaProject.Com", "Name", ""), sim_.PortPath());
  EXPECT_EQ(ini.ReadString("AlphaProject.Com", "BaudRate", ""), "115200");
  EXPECT_EQ(fiscal_.Settings().Departament, 7);
}

}  // namespace
}  // namespace tp::alfa
