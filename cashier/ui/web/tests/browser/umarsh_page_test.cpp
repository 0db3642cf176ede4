// The transport-card reader from a payment page: the page's cef.UMarsh calls
// reach the reader created through the automation layer's registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "automation/automation.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "key_fixture.h"
#include "temp_dir.h"
#include "foundation/cashier_global_var.h"
#include "ui_core/payment_queue.h"
#include "page_eval.h"
#include "ui_qt/payment_browser_form.h"
#include "web_fixture.h"

namespace tp {
namespace {

// Runs `js` in the page through Eval and hands back whatever value the script's last expression
// produced.
QVariant RunScript(QWebEnginePage& page, const QString& js) { return Eval(page, js); }

// Uses WaitPageReady with its default condition and limit, unlike the payment window's helper,
// which waits for `window.ready === 1` for up to a minute.
bool UMarshWaitReady(QWebEnginePage& page) { return WaitPageReady(page); }

// Reads the file in binary, so the journal's Cyrillic text compares byte for byte with the UTF-8
// literals in the expectations.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UMarshPage : public ::testing::Test {
 protected:
  // The home page is the shared umarsh.html test page, not a page written per test. The journal
  // path reaches the simulated reader only through the environment variable, so it must be set
  // before a form creates the reader.
  void SetUp() override {
    std::filesystem::create_directories(GlobalVars().ConfigPath);
    WriteIniString(GlobalVars().TerminalIni, "Terminal", "Homepage", std::string(TEST_SITE_DIR) + "/umarsh.html");
    InitGlobalVars(inst_.program(), {}, true);
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    // The registry file is only named here. Until Register writes it, no reader is registered,
    // which is the state the first test checks.
    registry_ = dir_.path() + "automation.ini";
    journal_ = dir_.path() + "sbsk-journal.txt";
    automation::SetRegistryPath(registry_);
    ::setenv("TILLPOST_SBSK_JOURNAL", journal_.c_str(), 1);
  }
  // Clears the process-wide registry path, so no later test reads this fixture's file after the
  // temporary folder holding it is gone.
  void TearDown() override {
    automation::SetRegistryPath({});
    ::unsetenv("TILLPOST_SBSK_JOURNAL");
  }
  // The section name is the one the "no reader" log line quotes. Its Library entry points the
  // automation layer at the simulator that writes the journal.
  void Register() { std::ofstream(registry_) << "[ATMInteraction.SBSKInteraction]\nLibrary=" << SBSK_SIM_PATH << "\n"; }
  // The page's answers to the steps, a JSON array of [what, arguments...].
  nlohmann::json Steps(QWebEnginePage& page, const std::string& steps) {
    // The steps text is spliced into the script unquoted, so it must be a JSON array literal. A
    // result that is not JSON makes parse throw and fails the test.
    const QVariant v = RunScript(page, QString::fromStdString("reader(" + steps + ")"));
    return nlohmann::json::parse(v.toString().toStdString());
  }

  test::Installation inst_{{}, false};
  test::TempDir dir_;
  std::string registry_, journal_;
  QWebEngineProfile profile_;
  TPaymentQueue queue_{CashierVars()};
};

TEST_F(UMarshPage, PageTalksToTheRegisteredReader) {
  TPaymentBrowserForm form(queue_, nullptr, &profile_);
  form.SetServiceID(4);
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  QWebEnginePage& page = *form.Browser()->page();
  ASSERT_TRUE(UMarshWaitReady(page));

  // No reader registered: nothing created, each call tries again.
  EXPECT_EQ(Steps(page, R"([["check"], ["message", "READ"], ["config", 3, "ACR122"]])"),
            nlohmann::json::parse(R"([false, "ERROR: Not init", false])"));
  const std::string log = test::LogText(TLog::GetInstance().LogName());
  EXPECT_NE(log.find("[TCefUMarshProcessor.UMarshCheck] [Недопустимая строка с указанием класса [ATMInteraction.SBSKInteraction]]"), std::string::npos)
      << log;

  // Registered while the window is open: the next call creates it.
  Register();
  // Each answer matches its step. After registration, "check" is true. READ before a successful
  // config answers "not set up". A message without text, a port given as "3", an empty name, or
  // port 3.5 each answer false. Config 3 "ACR122" answers true, and READ then answers
  // "OK;3;ACR122;READ".
  EXPECT_EQ(Steps(page, R"([["check"], ["message", "READ"], ["message"], ["message", "undefined"],)"
                        R"( ["config", "3", "ACR122"], ["config", 3, ""], ["config", 3.5, "ACR122"],)"
                        R"( ["config", 3, "ACR122"], ["message", "READ"], ["message", "FAIL:карта не найдена"],)"
                        R"( ["check"]])"),
            nlohmann::json::parse(R"([true, "ERROR: reader not set up", false, false, false, false, false, true,)"
                                  R"( "OK;3;ACR122;READ", "ERROR: карта не найдена", true])"));
  EXPECT_NE(test::LogText(TLog::GetInstance().LogName()).find("[TCefUMarshProcessor.UMarshCardMessage] [карта не найдена]"),
            std::string::npos);
  // One object for the whole window; only the calls the page's values allowed
  // reached it, each with the kind the reader declares.
  EXPECT_EQ(ReadFile(journal_),
            "created\n"
            "processMessage READ\n"
            "sbskComPort 3\n"
            "smReaderName ACR122\n"
            "processMessage READ\n"
            "processMessage FAIL:карта не найдена\n");
}

// Registers before the window opens, so the reader exists from the first call.
TEST_F(UMarshPage, ReaderThatRefusesASettingAnswersFalse) {
  Register();
  TPaymentBrowserForm form(queue_, nullptr, &profile_);
  form.SetServiceID(4);
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  QWebEnginePage& page = *form.Browser()->page();
  ASSERT_TRUE(UMarshWaitReady(page));
  // The reader itself rejects port 0, which the journal records as a violation. The later READ
  // therefore still answers "not set up", until config 7 succeeds.
  EXPECT_EQ(Steps(page, R"([["config", 0, "ACR122"], ["message", "READ"], ["config", 7, "Reader 2"],)"
                        R"( ["message", "READ"]])"),
            nlohmann::json::parse(R"([false, "ERROR: reader not set up", true, "OK;7;Reader 2;READ"])"));
  // Only checks that some UMarshConfig entry was logged; it does not check what that entry says.
  EXPECT_NE(test::LogText(TLog::GetInstance().LogName()).find("[TCefUMarshProcessor.UMarshConfig] ["),
            std::string::npos);
  EXPECT_EQ(ReadFile(journal_),
            "created\n"
            "violation: sbskComPort 0 out of range\n"
            "processMessage READ\n"
            "sbskComPort 7\n"
            "smReaderName Reader 2\n"
            "processMessage READ\n");
}

}  // namespace
}  // namespace tp
