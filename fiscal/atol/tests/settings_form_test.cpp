// The Comreg settings dialog without a display: the model table, the
// connection type switch, the check that restores the register, the save.
#include <gtest/gtest.h>

#include "atol/atol_fiscal.h"
#include "atol/settings_form.h"
#include "atol_fixture.h"
#include "platform/ini.h"

namespace tp::atol {
namespace {

using test::K;

// One message the form would have shown: its text, caption and icon.
struct Box {
  std::string text, caption;
  TMessageIcon icon;
};

class AtolSettingsForm : public ::testing::Test, public test::TFptr10Setup {
 protected:
  void SetUp() override {
    // A zero retry pause and a no-op Sleep let CheckConnection's retries run at once.
    reg_ = std::make_unique<TATOL_OLE_10_Fiscal>(0);
    reg_->RetryPauseMs = 0;
    reg_->Sleep = [](std::chrono::milliseconds) {};
    // The INI lives in the test's temporary folder. With section "Comreg", saves land in "Comreg"
    // and "Comreg.Com".
    ini_ = dir() / "UserData/Config/Fiscal.ini";
    TFiscalSettings s;
    s.IniFile = ini_;
    s.IniSection = "Comreg";
    reg_->SetSettings(s);
    form_ = std::make_unique<TFiscalSettingsForm>(reg_.get());
    // Messages are collected into boxes_ instead of being displayed.
    form_->ShowMessage = [this](const std::string& t, const std::string& c, TMessageIcon i) {
      boxes_.push_back({t, c, i});
    };
  }

  std::unique_ptr<TATOL_OLE_10_Fiscal> reg_;
  std::unique_ptr<TFiscalSettingsForm> form_;
  std::string ini_;
  std::vector<Box> boxes_;
};

// Index 2 holds ID 67, the model the other tests connect as.
TEST(AtolModels, TableOf21InOrder) {
  ASSERT_EQ(FiscalModels().size(), 21u);
  EXPECT_EQ(FiscalModels().front().ID, 500);
  EXPECT_STREQ(FiscalModels().front().Name, "Автоматически(АТОЛ)");
  EXPECT_EQ(FiscalModels()[2].ID, 67);
  EXPECT_EQ(FiscalModels().back().ID, 76);
  EXPECT_STREQ(FiscalModels().back().Name, "Казначей ФА");
}

TEST_F(AtolSettingsForm, TypeChangeResetsTheTcpFields) {
  form_->LoadSettings();
  form_->TcpAddress = "10.1.1.1";
  form_->TcpPort = 7778;
  // Type 1 resets the port to 5555 and the address to the default, and hides the COM panel. Type 0
  // shows it again.
  form_->ConnectTypeChanged(1);
  EXPECT_EQ(form_->TcpPort, 5555);
  EXPECT_EQ(form_->TcpAddress, TFiscalSettingsForm::kDefaultAddress);
  EXPECT_FALSE(form_->ComPanelVisible());
  form_->ConnectTypeChanged(0);
  EXPECT_TRUE(form_->ComPanelVisible());
}

TEST_F(AtolSettingsForm, NoModelStopsCheckAndSave) {
  form_->LoadSettings();
  // Both check and save stop with the same error box. The device is never opened and no section is
  // written.
  EXPECT_EQ(form_->GetSelectedModelID(), -1) << "an INI file without ModelID selects nothing";
  form_->CheckConnection();
  EXPECT_FALSE(form_->SaveSettings());
  ASSERT_EQ(boxes_.size(), 2u);
  for (const Box& b : boxes_) {
    EXPECT_EQ(b.text, "Не выбрана модель ККМ\r\nПроверьте настройки");
    EXPECT_EQ(b.caption, "Ошибка");
    EXPECT_EQ(b.icon, TMessageIcon::Error);
  }
  EXPECT_EQ(device().open_calls, 0);
  EXPECT_FALSE(platform::IniFile(ini_).SectionExists("Comreg"));
}

TEST_F(AtolSettingsForm, SaveWritesTheKeysInOrder) {
  form_->LoadSettings();
  // Index 0 saves ModelID 500. For TCP, the address goes under "Name" and the port under
  // "BaudRate" in "Comreg.Com".
  form_->ModelIndex = 0;
  form_->ConnectTypeChanged(1);
  form_->TcpAddress = "10.0.0.9";
  form_->TcpPort = 5555;
  form_->Password = "30";
  form_->Department = 3;
  ASSERT_TRUE(form_->SaveSettings());
  const platform::IniFile ini(ini_);
  const std::vector<std::string> main_keys = {"ModelID", "ConnectType", "Department", "AdminPass"};
  EXPECT_EQ(ini.ReadSection("Comreg"), main_keys);
  const std::vector<std::string> com_keys = {"BaudRate", "Name"};
  EXPECT_EQ(ini.ReadSection("Comreg.Com"), com_keys);
  EXPECT_EQ(ini.ReadString("Comreg", "ModelID", ""), "500");
  EXPECT_EQ(ini.ReadString("Comreg.Com", "Name", ""), "10.0.0.9");
  EXPECT_EQ(ini.ReadString("Comreg.Com", "BaudRate", ""), "5555");
  EXPECT_EQ(reg_->Settings().ConnectType, ctTCP);
  EXPECT_EQ(reg_->Settings().ModelID, 500);
  EXPECT_EQ(reg_->Settings().Departament, 3);

  // Read back from the file.
  TFiscalSettingsForm again(reg_.get());
  TFiscalSettings s = reg_->Settings();
  // With the port cleared in the register's settings, the address that LoadSettings finds can only
  // have come from the file.
  s.ComPort.Port.clear();
  reg_->SetSettings(s);
  again.LoadSettings();
  EXPECT_EQ(again.ModelIndex, 0);
  EXPECT_EQ(again.ConnectType, 1);
  EXPECT_EQ(again.TcpAddress, "10.0.0.9");
  EXPECT_EQ(again.TcpPort, 5555);
  EXPECT_EQ(again.Password, "30");
}

TEST_F(AtolSettingsForm, BaudThatIsNotANumberIsSavedAs115200) {
  form_->LoadSettings();
  // Index 2 is model 67. A baud that is not a number is saved as 115200, both in the file and in
  // the settings.
  form_->ModelIndex = 2;
  form_->Baud = "быстро";
  form_->PortName = "/dev/ttyUSB0";
  ASSERT_TRUE(form_->SaveSettings());
  EXPECT_EQ(platform::IniFile(ini_).ReadString("Comreg.Com", "BaudRate", ""), "115200");
  EXPECT_EQ(reg_->Settings().ComPort.BaudRate, 115200);
}

// The check connects with the form's TCP fields, then leaves the register's settings unchanged and
// reconnected on /dev/ttyS1.
TEST_F(AtolSettingsForm, CheckRestoresTheEarlierConnection) {
  TFiscalSettings s = reg_->Settings();
  s.ComPort = {"/dev/ttyS1", 57600};
  s.ModelID = 67;
  reg_->SetSettings(s);
  ASSERT_TRUE(reg_->Connect(1));
  form_->LoadSettings();
  form_->ConnectTypeChanged(1);
  form_->TcpAddress = "10.0.0.9";
  form_->TcpPort = 5555;
  device().open_calls = 0;
  form_->CheckConnection();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Успешное подключение к ККМ");
  EXPECT_EQ(reg_->Settings(), s);
  EXPECT_TRUE(reg_->IsConnected());
  EXPECT_EQ(device().single_settings.at(K("LIBFPTR_SETTING_COM_FILE")), "/dev/ttyS1");

  // A register that fails the check still ends connected again, after up
  // to 11 attempts.
  boxes_.clear();
  device().open_calls = 0;
  // Seven opens are refused and the eighth succeeds, so the failed check still ends connected.
  device().open_failures = 2 + 5;
  form_->CheckConnection();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Подключение к ККМ не удлась\r\nПроверьте настройки");
  EXPECT_TRUE(reg_->IsConnected());
  EXPECT_EQ(device().open_calls, 2 + 6);
  EXPECT_EQ(reg_->Settings(), s);
}

TEST_F(AtolSettingsForm, CheckOnARegisterNotReadyWarns) {
  // With fn_state 1, the check shows a warning. A register that was never connected stays
  // disconnected.
  device().fn_state = 1;
  form_->LoadSettings();
  form_->ModelIndex = 0;
  form_->CheckConnection();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].caption, "Проверьте ККМ");
  EXPECT_EQ(boxes_[0].icon, TMessageIcon::Warning);
  EXPECT_FALSE(reg_->IsConnected());
}

}  // namespace
}  // namespace tp::atol
