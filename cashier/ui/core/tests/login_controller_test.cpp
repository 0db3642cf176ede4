/*
 * Tests for the login controller and its free helpers: the auth request body, the cashier's short
 * name, and the parsing of a daytime-server reply. The LoginTest fixture builds a throwaway
 * installation with its gate server, a desk context over it, program-wide cashier values, a
 * recording UI that captures message boxes, and a controller over the desk's context. Each test
 * drives the controller through Login, RunAutoLogin or CheckClock. It then checks the desk's
 * cashier fields, the requests the server received, the boxes shown and the login history kept on
 * disk.
 */
#include "ui_core/login_controller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "desk_fixture.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "ui_fixture.h"

namespace tp {
namespace {

using namespace std::chrono;

TEST(AuthRequest, PasswordDigestIsTheCodePageMd5) {
  const auto req = BuildAuthRequest("Кассир 1", "пароль");
  EXPECT_EQ(req["login"], "Кассир 1");
  // MD5 of the CP1251 bytes, not of the UTF-8 ones.
  EXPECT_EQ(req["password"], "744551cc7bf1102f833ee4452942fd21");
  EXPECT_NE(req["password"], "e2786bec8b3d2388727df8c9bf5be62e");
  EXPECT_EQ(req.size(), 2u);
}

TEST(AuthRequest, CashierNameFromTheReplyParts) {
  // The family name is trimmed and kept whole; the name shrinks to its first letter in its own
  // case ("иван" to "и") and the patronymic to "П". An empty part is dropped, and an empty object
  // gives an empty name.
  EXPECT_EQ(MakeCashierName({{"family", " Иванов "}, {"name", "иван"}, {"patronymic", "Петрович"}}), "Иванов и П");
  EXPECT_EQ(MakeCashierName({{"family", "Петров"}, {"name", ""}}), "Петров");
  EXPECT_EQ(MakeCashierName(nlohmann::json::object()), "");
}

TEST(Daytime, ParsesTheNistLayoutAsUtc) {
  auto t = ParseDaytimeReply("\n60000 26-12-12 14:10:05 00 0 0  50.0 UTC(NIST) * \n");
  ASSERT_TRUE(t);
  EXPECT_EQ(system_clock::to_time_t(*t), 1797084605);  // 2026-12-12 14:10:05 UTC
  // Each malformed reply must be rejected: empty, cut short, month 13, a non-digit in the year, no
  // layout at all, or a time one character short.
  for (const char* bad : {"", "\n60000 26-12-12", "\n60000 26-13-12 14:10:05 00", "\n60000 2x-12-12 14:10:05 00",
                          "garbage garbage garbage garbage", "\n60000 26-12-12 14:10:0"})  // 23 characters
    EXPECT_FALSE(ParseDaytimeReply(bad)) << bad;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before program_ is built, so the program-wide values also hold 5; the request's
    // person_id and the CashierVars check in the first test rely on it.
    desk_.cashier.PersonID = 5;
    program_.emplace(desk_.cashier);
  }
  void Settings(const std::string& key, const std::string& value) {
    WriteIniString(desk_.ctx.SettingsIni(), "Options", key, value);
  }
  test::UIInstallation inst_;
  // Declared after inst_ because members initialise in declaration order and the desk's path comes
  // from inst_.root().
  test::Desk desk_{inst_.root() + "Program/"};
  // The exchange below the desk signs its requests with the program's own values.
  std::optional<test::ProgramCashierValues> program_;
  test::RecordingUI ui_;
  // Built last, from desk_.ctx, so every login writes into the desk's cashier and not the
  // program-wide one.
  TLoginController ctl_{desk_.ctx};
};

TEST_F(LoginTest, SuccessfulLoginFillsTheOperatorAndTheHistory) {
  ASSERT_TRUE(ctl_.Login("Ivanov", "пароль"));
  EXPECT_TRUE(ctl_.Logged());
  EXPECT_EQ(desk_.cashier.PersonID, 42);
  EXPECT_EQ(desk_.cashier.CurrentPersonName, "Иванов Иван");
  EXPECT_EQ(desk_.cashier.CashierName, "Иванов и П");
  EXPECT_EQ(ctl_.LoggedLogin, "Ivanov");
  EXPECT_EQ(ctl_.LoggedPassword, "пароль");
  EXPECT_EQ(ctl_.Permissions(), (nlohmann::json{{"cancel_pay", true}}));
  EXPECT_TRUE(ui_.boxes.empty());
  auto reqs = inst_.server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json["password"], "744551cc7bf1102f833ee4452942fd21");
  EXPECT_EQ(reqs[0].json["person_id"], 5);
  // The login fills the context it was given, not the program's own values.
  EXPECT_EQ(CashierVars().PersonID, 5);
  EXPECT_EQ(CashierVars().CashierName, "");

  // Another letter case is not added again; a new login is.
  ASSERT_TRUE(ctl_.Login("IVANOV", "пароль"));
  ASSERT_TRUE(ctl_.Login("petrov", "secret"));
  EXPECT_EQ(ctl_.Permissions(), nlohmann::json::object());  // no "permissions" in the reply
  TLoginController again(desk_.ctx);
  again.LoadHistory();
  EXPECT_EQ(again.History(), (std::vector<std::string>{"Ivanov", "petrov"}));
}

// A person id the workstation cannot hold is taken as unknown (-1), not
// wrapped and not an error.
TEST_F(LoginTest, PersonIdOfAnyShape) {
  const struct {
    nlohmann::json value;
    int expected;
  } cases[] = {{42, 42}, {"17", 17}, {99999999999LL, -1}, {"99999999999", -1}, {"12a", -1}, {nullptr, -1},
               {-3, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    inst_.server().On("auth", [&c](const sim::GateRequest&) {
      return sim::GateReply::Json({{"rc", 0}, {"person_id", c.value}, {"person_name", "Иванов Иван"}});
    });
    ASSERT_TRUE(ctl_.Login("ivanov", "пароль"));
    EXPECT_EQ(desk_.cashier.PersonID, c.expected);
    EXPECT_TRUE(ui_.boxes.empty());
  }
}

TEST_F(LoginTest, RefusalShowsTheServerTextAndKeepsNothing) {
  EXPECT_FALSE(ctl_.Login("ivanov", "wrong"));
  EXPECT_FALSE(ctl_.Logged());
  // A refusal resets the desk's PersonID from 5 to -1, and no Logins.lst is written because
  // history is saved only on success.
  EXPECT_EQ(desk_.cashier.PersonID, -1);
  EXPECT_EQ(ctl_.PersonName, "");
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "Авторизация не удалась по причине:\r\nНеверный логин или пароль");
  EXPECT_EQ(ui_.boxes[0].caption, "Отказ авторизации");
  EXPECT_FALSE(std::ifstream(desk_.files.ConfigPath + "Logins.lst").good());

  // A server that does not answer: the box with an empty reason.
  inst_.server().Queue("auth", sim::GateReply::WithFault(sim::GateReply::Fault::Drop));
  EXPECT_FALSE(ctl_.Login("ivanov", "пароль"));
  EXPECT_EQ(ui_.boxes.back().text, "Авторизация не удалась по причине:\r\n");
}

TEST_F(LoginTest, TemporaryLoginLeavesTheOperatorAlone) {
  ASSERT_TRUE(ctl_.Login("ivanov", "пароль"));
  ctl_.TempConnect = true;
  // A failed temporary attempt clears PersonName but leaves PersonID 42 from the earlier full
  // login.
  EXPECT_FALSE(ctl_.Login("petrov", "bad"));
  EXPECT_FALSE(ctl_.TempConnect);  // cleared after every attempt
  EXPECT_EQ(desk_.cashier.PersonID, 42);
  EXPECT_EQ(ctl_.PersonName, "");
  ctl_.TempConnect = true;
  ASSERT_TRUE(ctl_.Login("petrov", "secret"));
  EXPECT_EQ(desk_.cashier.PersonID, 42);
  EXPECT_EQ(desk_.cashier.CashierName, "Иванов и П");
  EXPECT_EQ(ctl_.LoggedLogin, "ivanov");
}

TEST_F(LoginTest, AutoLoginRunsOnceAndForgetsTheCredentials) {
  ctl_.AutoLogin = "ivanov";
  ctl_.AutoPassword = "пароль";
  EXPECT_TRUE(ctl_.RunAutoLogin());
  EXPECT_TRUE(ctl_.AutoLogin.empty());
  EXPECT_TRUE(ctl_.AutoPassword.empty());
  ctl_.AutoLogin = "ivanov";  // only one of the two
  // With one credential missing, RunAutoLogin fails without sending a request, so the server still
  // counts one.
  EXPECT_FALSE(ctl_.RunAutoLogin());
  EXPECT_EQ(inst_.server().RequestCount(), 1u);
}

TEST_F(LoginTest, ClockChecksAgainstTheDaytimeServer) {
  sim::DaytimeServer daytime;
  daytime.Start();
  Settings("CheckDate", "1");
  Settings("ServerNTP", "127.0.0.1:" + std::to_string(daytime.Port()));
  struct Case {
    int minutes;
    bool ok;
  } cases[] = {{29, true}, {-29, true}, {31, false}, {-31, false}};
  for (const auto& c : cases) {
    ui_.boxes.clear();
    daytime.SetOffset(minutes(c.minutes));
    EXPECT_EQ(ctl_.CheckClock(system_clock::now()), c.ok) << c.minutes;
    EXPECT_EQ(ui_.boxes.size(), c.ok ? 0u : 1u);
  }
  EXPECT_EQ(ui_.boxes[0].text, "Проверьте настройки даты и времени!");
  EXPECT_EQ(ui_.boxes[0].caption, "ВНИМАНИЕ!");

  // A server that never answers: the local clock, after the time-out.
  daytime.SetSilent(true);
  daytime.SetOffset(hours(5));
  // The short time-out keeps the test quick; the five-hour offset is never read, so the local
  // clock passes.
  ctl_.DaytimeTimeout = milliseconds(200);
  EXPECT_TRUE(ctl_.CheckClock(system_clock::now()));
}

TEST_F(LoginTest, DateBeforeTheFloorEndsTheProgram) {
  std::tm tm{};
  tm.tm_year = 2023 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // The day before the floor fails and the next day passes, so the floor falls between those two
  // noons.
  EXPECT_FALSE(ctl_.CheckClock(system_clock::from_time_t(std::mktime(&tm))));
  tm.tm_mday = 2;
  EXPECT_TRUE(ctl_.CheckClock(system_clock::from_time_t(std::mktime(&tm))));
}

TEST(LoginPrefill, OnlyInTheDevelopmentMode) {
  EXPECT_TRUE(TLoginController::TestPrefillAllowed({"-drapkn"}, true));
  EXPECT_FALSE(TLoginController::TestPrefillAllowed({"-DrapKN"}, false));
  // The development flag alone is not enough; with no arguments the prefill is refused.
  EXPECT_FALSE(TLoginController::TestPrefillAllowed({}, true));
}

}  // namespace
}  // namespace tp
