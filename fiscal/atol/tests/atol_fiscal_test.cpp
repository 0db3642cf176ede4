// The ATOL register class in the test process over the driver stand-in:
// version check, connection attempts, error codes and messages, status.
#include <gtest/gtest.h>

#include "atol/atol_fiscal.h"
#include "atol_fixture.h"

namespace tp::atol {
namespace {

using test::K;

// One call of the error callback, with its text and host code.
struct Message {
  std::string text;
  int32_t code;
};

class AtolFiscal : public ::testing::Test, public test::TFptr10Setup {
 protected:
  void SetUp() override {
    reg_ = std::make_unique<TATOL_OLE_10_Fiscal>(0);
    // Zero pauses plus the counting Sleep keep retries instant while letting tests count how many
    // pauses happened.
    reg_->RetryPauseMs = 0;
    reg_->CloseCheckPauseMs = 0;
    reg_->Sleep = [this](std::chrono::milliseconds) { ++sleeps_; };
    reg_->SetOnError([this](const std::string& m, int32_t c) { messages_.push_back({m, c}); });
    TFiscalSettings s;
    s.ComPort = {"/dev/ttyS5", 115200};
    s.ModelID = 67;
    s.Departament = 1;
    reg_->SetSettings(s);
  }
  // Every test ends by checking that the simulated device recorded no protocol violations.
  void TearDown() override { EXPECT_EQ(device().violations, std::vector<std::string>()); }

  std::unique_ptr<TATOL_OLE_10_Fiscal> reg_;
  std::vector<Message> messages_;
  int sleeps_ = 0;
};

// Only three- or four-part versions yield their first two parts; other part counts give {0,0}, and
// a non-numeric part reads as 0, as in "x.4.1" giving {0,4}.
TEST(AtolVersion, MajorAndMinorFromThreeOrFourParts) {
  const struct {
    const char* version;
    std::pair<int, int> parsed;
  } cases[] = {{"10.4.1", {10, 4}},  {"10.4.1.2", {10, 4}}, {"10.1.9.0", {10, 1}}, {"11.0.0", {11, 0}},
               {"10.4", {0, 0}},     {"10.4.1.2.3", {0, 0}}, {"x.4.1", {0, 4}},   {"", {0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(TATOL_OLE_10_Fiscal::ParseDriverVersion(c.version), c.parsed) << c.version;
}

TEST_F(AtolFiscal, DriverVersionsAcceptedFrom10_2) {
  const struct {
    const char* version;
    bool accepted;
  } cases[] = {{"10.4.1", true},  {"10.4.1.2", true}, {"10.2.0", true},  {"11.0.0", true},
               {"10.1.9.0", false}, {"10.4", false},   {"10.4.1.2.3", false}, {"9.9.9", false}};
  for (const auto& c : cases) {
    device().Reset();
    device().version = c.version;
    messages_.clear();
    EXPECT_EQ(reg_->Connect(1), c.accepted) << c.version;
    if (c.accepted) continue;
    ASSERT_EQ(messages_.size(), 1u) << c.version;
    EXPECT_EQ(messages_[0].text, "Не верная версия драйвера ККМ");
    EXPECT_EQ(messages_[0].code, 9999);
    EXPECT_EQ(device().open_calls, 0) << "a refused driver must not touch the register";
  }
}

// The count is kept within 1..300 and one attempt is added: 0 becomes 1 and so 2 attempts, while
// 500 becomes 300 and so 301.
TEST_F(AtolFiscal, ConnectAttemptsAreMaxCountPlusOneWithin1To300) {
  const struct {
    int32_t max_count;
    int attempts;
  } cases[] = {{0, 2}, {1, 2}, {3, 4}, {500, 301}};
  for (const auto& c : cases) {
    device().Reset();
    device().reachable = false;
    messages_.clear();
    sleeps_ = 0;
    EXPECT_FALSE(reg_->Connect(c.max_count));
    EXPECT_EQ(device().open_calls, c.attempts) << c.max_count;
    EXPECT_EQ(sleeps_, c.attempts) << "a pause follows every failed attempt";
    EXPECT_FALSE(reg_->IsConnected());
    ASSERT_EQ(messages_.size(), 1u) << "the driver's error reaches the host once";
    EXPECT_EQ(messages_[0].code, -9999);
  }
}

TEST_F(AtolFiscal, ConnectSendsTheSettingsAsTextsAndReadsTheRegister) {
  // Two failed opens then a success: Connect(5) stops at the third attempt.
  device().open_failures = 2;
  ASSERT_TRUE(reg_->Connect(5));
  EXPECT_EQ(device().open_calls, 3);
  EXPECT_TRUE(reg_->IsConnected());
  // A reference into the device's map, so after the TCP reconnect below it shows the new values.
  const auto& s = device().single_settings;
  EXPECT_EQ(s.at(K("LIBFPTR_SETTING_PORT")), std::to_string(K("LIBFPTR_PORT_COM")));
  EXPECT_EQ(s.at(K("LIBFPTR_SETTING_COM_FILE")), "/dev/ttyS5");
  EXPECT_EQ(s.at(K("LIBFPTR_SETTING_BAUDRATE")), "115200");
  EXPECT_EQ(s.at(K("LIBFPTR_SETTING_MODEL")), "67");
  // These identifiers are read from the device during Connect.
  EXPECT_EQ(reg_->Resources().FNSerialNumber, device().fn_serial);
  EXPECT_EQ(reg_->Resources().RNM, device().reg_number);
  EXPECT_EQ(reg_->Resources().INN, device().inn);
  EXPECT_EQ(reg_->Resources().KKTBuildNumber, device().serial);
  EXPECT_TRUE(messages_.empty());

  TFiscalSettings tcp = reg_->Settings();
  tcp.ConnectType = ctTCP;
  tcp.ComPort = {"10.0.0.7", 5555};
  reg_->SetSettings(tcp);
  ASSERT_TRUE(reg_->Connect(1));
  EXPECT_EQ(s.at(K("LIBFPTR_SETTING_PORT")), std::to_string(K("LIBFPTR_PORT_TCPIP")));
  EXPECT_EQ(s.at(K("LIBFPTR_SETTING_IPADDRESS")), "10.0.0.7");
  EXPECT_EQ(s.at(K("LIBFPTR_SETTING_IPPORT")), "5555");
}

TEST_F(AtolFiscal, IsConnectedBeforeConnectAsksNothing) {
  EXPECT_FALSE(reg_->IsConnected());
  EXPECT_TRUE(device().requests.empty());
}

// 105 gives "1.05", while 100, 110 and 120 drop the trailing zero; 0 also gives "1.0".
TEST_F(AtolFiscal, FormatVersionOfTheDeviceInTheStatus) {
  const struct {
    int32_t device;
    const char* text;
  } cases[] = {{105, "1.05"}, {100, "1.0"}, {110, "1.1"}, {120, "1.2"}, {0, "1.0"}};
  for (const auto& c : cases) {
    device().ffd_version = c.device;
    ASSERT_TRUE(reg_->Connect(1));
    const TJsonReply st = reg_->GetFullStatus();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["FFDVersion"], c.text) << c.device;
    EXPECT_EQ((*st)["ControlPaperPresent"], (*st)["CheckPaperPresent"]);
    EXPECT_EQ((*st)["UModel"], 67);
    EXPECT_EQ((*st)["FNSerialNumber"], device().fn_serial);
  }
}

// Code 68 reaches the host as -1 and the others as -9999. The trailing spaces of the driver text
// are trimmed in the "[code] - [text]" head.
TEST_F(AtolFiscal, DriverCodesReachTheHostWithTheirCodeAndAdvice) {
  ASSERT_TRUE(reg_->Connect(1));
  const struct {
    int32_t driver;
    int32_t host;
    const char* advice;
  } cases[] = {
      {68, -1, "Проверьте состояние фискального регистратора."},
      {44, -9999, "Проверьте состояние принтера. Убедитесь в наличии бумаги."},
      {266, -9999, nullptr},
      {3, -9999, nullptr},
      {120, -9999, "Прекратите работу с ККМ.\r\nСообщите в ЦТО"},
  };
  for (const auto& c : cases) {
    messages_.clear();
    device().Fail("cashIncome", c.driver, "Ошибка " + std::to_string(c.driver) + "  ");
    EXPECT_FALSE(reg_->CashIncome(10));
    ASSERT_EQ(messages_.size(), 1u);
    const std::string head =
        "Произошла ошибка при работе с ККМ\r\n[" + std::to_string(c.driver) + "] - [Ошибка " + std::to_string(c.driver) + "]";
    EXPECT_EQ(messages_[0].text.substr(0, head.size()), head);
    EXPECT_EQ(messages_[0].code, c.host);
    // Advice follows a blank line; codes without advice leave the message exactly the head.
    if (c.advice)
      EXPECT_NE(messages_[0].text.find(std::string("\r\n\r\n") + c.advice), std::string::npos) << c.driver;
    else
      EXPECT_EQ(messages_[0].text, head) << c.driver;
  }
}

// Each class is a single bit; 0 is class 1, and codes outside the known groups, such as -1, 999 or
// 2000, are class 128.
TEST_F(AtolFiscal, ErrorClasses) {
  const struct {
    int32_t code, cls;
  } cases[] = {{0, 1},   {113, 2},  {116, 2},  {225, 2},  {1, 4},     {402, 4},  {7, 8},    {48, 8},
               {1999, 8}, {1000, 8}, {505, 8},  {85, 16},  {263, 16},  {44, 32},  {150, 32}, {68, 64},
               {410, 64}, {266, 128}, {2000, 128}, {-1, 128}, {999, 128}, {423, 128}};
  for (const auto& c : cases) EXPECT_EQ(TATOL_OLE_10_Fiscal::GetErrorClass(c.code), c.cls) << c.code;
  EXPECT_EQ(TATOL_OLE_10_Fiscal::GetErrorAdvice(3), "");
}

// Terminal mode puts the whole message on one line and adds no advice, even for code 44, which has
// advice above.
TEST_F(AtolFiscal, TerminalMessagesAreOneLine) {
  TFiscalSettings s = reg_->Settings();
  s.IsTerminal = true;
  reg_->SetSettings(s);
  ASSERT_TRUE(reg_->Connect(1));
  device().Fail("printText", 44, "Нет бумаги");
  EXPECT_FALSE(reg_->PrintString("строка", false, false));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, "Произошла ошибка при работе с ККМ [44] - [Нет бумаги]");
}

// The earlier operation's driver code and text reappear as the status's second message, in the
// short "[code] - text" form.
TEST_F(AtolFiscal, FullStatusAfterAFailedOperationIsNoReplyAndTwoMessages) {
  ASSERT_TRUE(reg_->Connect(1));
  device().Fail("openDrawer", 71, "Ошибка ящика");
  EXPECT_FALSE(reg_->OpenCashBox(1));
  messages_.clear();
  EXPECT_FALSE(reg_->GetFullStatus());
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[1].text, "[71] - Ошибка ящика");
  EXPECT_EQ(messages_[1].code, -9999);
}

// A status query the device refused leaves nothing to read: no values from
// before (a closed shift, model 0) pass for the register's state.
TEST_F(AtolFiscal, FullStatusWhoseQueryFailedIsNoReply) {
  ASSERT_TRUE(reg_->Connect(1));
  device().Fail("queryData", 2, "Нет связи");
  messages_.clear();
  EXPECT_FALSE(reg_->GetFullStatus());
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(messages_.back().text, "[2] - Нет связи");
  EXPECT_TRUE(device().violations.empty()) << device().violations.front();
}

// A query the device refused gives nothing read from it: the connection
// is not made (no model, serial or storage data from before) unless a later
// attempt reads them all; the short X report is no reply (never sums of
// zero), told once, and the next status is read as usual.
TEST_F(AtolFiscal, ConnectionAndShortXReportWhoseQueryFailedGiveNothing) {
  const struct {
    const char* method;
    int after;
  } reads[] = {{"queryData", 0}, {"fnQueryData", 0}, {"fnQueryData", 1}, {"fnQueryData", 2}};
  // Each read a connection makes fails at several positions. Connect(1) makes two attempts, so a
  // lasting failure gives one -9999 message, while a single failure is absorbed by the retry and
  // reports nothing.
  for (const auto& c : reads) {
    SCOPED_TRACE(std::string(c.method) + " after " + std::to_string(c.after));
    device().Fail(c.method, 2, "Нет связи", -1, c.after);
    messages_.clear();
    EXPECT_FALSE(reg_->Connect(1));
    EXPECT_FALSE(reg_->IsConnected());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_.back().code, -9999);
    // Failed once: the next attempt connects.
    device().Fail(c.method, 2, "Нет связи", 1, c.after);
    messages_.clear();
    EXPECT_TRUE(reg_->Connect(1));
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(reg_->Resources().FNSerialNumber, device().fn_serial);
  }

  device().shift_open = true;
  device().shift_opened_at = device().Now();
  device().cash = 150000;
  ASSERT_TRUE(reg_->GetSmallXReport());
  // Failing any of the report's eight device reads makes it fail with one message, and afterwards
  // the status and the next report succeed as usual.
  for (int query = 0; query < 8; ++query) {
    SCOPED_TRACE(query);
    device().Fail("queryData", 2, "Нет связи", 1, query);
    messages_.clear();
    EXPECT_FALSE(reg_->GetSmallXReport());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_.back().code, -9999);
    messages_.clear();
    if (query < 7) {
      EXPECT_TRUE(reg_->GetFullStatus());
    }
    EXPECT_TRUE(reg_->GetSmallXReport());
    EXPECT_TRUE(messages_.empty());
  }
  // Opening a receipt reads it quietly: a failed read there tells nothing.
  device().Fail("queryData", 2, "Нет связи");
  messages_.clear();
  ASSERT_TRUE(reg_->OpenReceipt(true, 1, 1, nullptr));
  EXPECT_TRUE(messages_.empty());
}

// The storage state is read anew on each readiness check: setting fn_state to 1 makes both
// readiness and opening a receipt fail without any message.
TEST_F(AtolFiscal, FiscalReadinessFollowsTheStorageStateSilently) {
  ASSERT_TRUE(reg_->Connect(1));
  EXPECT_TRUE(reg_->IsFiscalReady());
  device().fn_state = 1;
  EXPECT_FALSE(reg_->IsFiscalReady());
  EXPECT_FALSE(reg_->OpenReceipt(true, 1, 1, nullptr));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(AtolFiscal, CloseCheckGivesUpWhenTheDocumentNeverReportsClosed) {
  ASSERT_TRUE(reg_->Connect(1));
  const nlohmann::json p = nlohmann::json::object();
  ASSERT_TRUE(reg_->OpenReceipt(true, 1, 1, &p));
  ASSERT_TRUE(reg_->RegisterOperation("Услуга", 100, 1, 1, &p));
  device().check_closed_failures = 1000;
  // Five tries consume five of the device's failures (1000 to 995) and pause only between tries,
  // so there are four sleeps.
  reg_->CloseCheckTries = 5;
  sleeps_ = 0;
  EXPECT_FALSE(reg_->CloseCheck(100));
  EXPECT_EQ(sleeps_, 4);
  EXPECT_EQ(device().check_closed_failures, 995);
}

TEST_F(AtolFiscal, UnprintedDocumentIsContinued) {
  ASSERT_TRUE(reg_->Connect(1));
  // A document left unprinted is finished with continuePrint rather than by rebooting the device.
  device().document_unprinted = true;
  EXPECT_TRUE(reg_->XReport());
  EXPECT_TRUE(device().LastRequest("continuePrint"));
  EXPECT_EQ(device().reboots, 0);
}

TEST_F(AtolFiscal, DriverConstantsAreNeverTagNumbers) {
  // Every constant name the simulator knows must map to at least 65536, above the range the test
  // name calls tag numbers.
  for (const std::string& n : sim::Fptr10ConstantNames()) EXPECT_GE(sim::Fptr10Constant(n), 65536) << n;
}

}  // namespace
}  // namespace tp::atol
