// The desk's controllers read the folders and the cashier's values they are
// given: a context in a second installation, whose files and values differ
// from the program's own, decides every answer.
#include "ui_core/desk_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "db_fixture.h"
#include "desk_fixture.h"
#include "foundation/cashier_global_var.h"
#include "foundation/ini_helpers.h"
#include "ui_core/login_controller.h"
#include "ui_core/pay_actions.h"
#include "ui_core/payment_queue.h"
#include "ui_core/settings_controller.h"
#include "ui_core/shift_page.h"

namespace tp {
namespace {

// Runs each controller on `other`, a second installation under the temporary folder beside the
// program's own folders, so an answer shows which of the two was read.
class DeskContextTest : public test::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().ConfigPath));
    // Both config folders must exist for Both to write each Settings.ini.
    ASSERT_TRUE(platform::ForceDirectories(other.files.ConfigPath));
    // The two installations must not share files, or a case could pass while reading the program's
    // own.
    ASSERT_NE(other.files.ConfigPath, GlobalVars().ConfigPath);
  }
  // One key of "Settings.ini": `mine` in the given installation, `program`
  // in the program's own.
  void Both(const char* section, const char* key, const std::string& mine, const std::string& program) {
    // The two sides get different values, so the answer tells which file was read.
    WriteIniString(other.ctx.SettingsIni(), section, key, mine);
    WriteIniString(GlobalVars().ConfigPath + "Settings.ini", section, key, program);
  }

  test::Desk other{tmp / "Other/Program/"};
};

TEST_F(DeskContextTest, AnswersComeFromTheGivenInstallationAndValues) {
  // arrange sets the two installations or the given values apart; answer asks a controller built
  // on other.ctx; expected is what the given installation alone yields.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> answer;
    std::string expected;
  } cases[] = {
      {"card terminal setting of the pop-up menu",
       [&] { Both("POSCardTerminal", "POSCardEnabled", "1", "0"); },
       [&] { return std::to_string(TPayActions::ReadSettings(other.ctx).POSCardEnabled); }, "1"},
      {"cancel of a closed shift's payment",
       [&] { Both("Options", "AutoActCancelClosed", "0", "1"); },
       [&] { return std::to_string(TPayActions::ReadSettings(other.ctx).AutoActCancelClosed); }, "0"},
      {"duplicates from the cashier's values",
       [&] { other.cashier.DublicatPay = true; },
       [&] { return std::to_string(TPayActions::ReadSettings(other.ctx).DublicatPay); }, "1"},
      {"time server", [&] { Both("Options", "ServerNTP", "mine.example:13", "program.example:13"); },
       [&] { return TimeServerHost(other.ctx); }, "mine.example:13"},
      {"micro module folder", [] {}, [&] { return TSettingsController::DefaultMMPath(other.ctx); },
       other.files.ToolsPath + "UCS/"},
      {"login history",
       [&] {
         // Binary mode keeps the CR LF as written.
         std::ofstream(other.files.ConfigPath + "Logins.lst", std::ios::binary) << "mine\r\n";
         std::ofstream(GlobalVars().ConfigPath + "Logins.lst", std::ios::binary) << "program\r\n";
       },
       [&] {
         TLoginController login(other.ctx);
         login.LoadHistory();
         // "?" stands for a history of any other length, such as both files read together.
         return login.History().size() == 1 ? login.History()[0] : std::string("?");
       },
       "mine"},
      {"card fee of the queue",
       [&] {
         other.cashier.CashlessEnabled = true;
         // The expected 7.00 is this minimum fee on a payment of 100.
         other.cashier.AccuringMinFee = Money::Parse("7");
       },
       [&] {
         TPaymentQueue queue(other.cashier);
         TQueuePay pay;
         pay.amount_pl = Money::Parse("100");
         return queue.AccuringFee(pay).ToString(2);
       },
       "7.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(c.answer(), c.expected);
  }
  // The program's own values were neither read nor written.
  EXPECT_FALSE(CashierVars().DublicatPay);
  EXPECT_FALSE(CashierVars().CashlessEnabled);
}

// What a step learns goes into the cashier's values it was given.
TEST_F(DeskContextTest, The406SwitchIsWrittenToTheGivenValues) {
  // Creates the installation's databases and turns on use_406_services in their settings table.
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  ASSERT_TRUE(SetSettingValue("use_406_services", "1", "settings"));
  // The switch lands only in the given values, not in the program's own.
  UpdateSrv406Enable(other.ctx);
  EXPECT_TRUE(other.cashier.Use406Services);
  EXPECT_FALSE(CashierVars().Use406Services);
}

}  // namespace
}  // namespace tp
