// The settings dialog of Tallyhost without its window, over the register
// object and the driver stand-in.
#include "platform/ini.h"
#include "platform/paths.h"
#include "shtrih/settings_form.h"
#include "shtrih_fixture.h"

namespace tp {
namespace {

// Records every message in shown, in call order, so tests can check its text, caption and kind.
// Handle returns a fixed 4242, which a later test expects to find as the driver's ParentWnd.
struct TRecordingView : ISettingsView {
  void ShowMessage(const std::string& Text, const std::string& Caption, TMessageKind Kind) override {
    shown.push_back({Text, Caption, Kind});
  }
  uint32_t Handle() override { return 4242; }

  struct Shown {
    std::string text, caption;
    TMessageKind kind;
  };
  std::vector<Shown> shown;
};

// Each test gets a fresh recording view, so shown starts empty.
class SettingsForm : public test::ShtrihTest {
 protected:
  TRecordingView view_;
};

// The register object already holds TCP settings, so FormShow takes them over. TypeConnect 1 means
// TCP, which shows the TCP controls and hides the COM ones. The Config directory under dir_ is
// created as a side effect. Saving stays disabled until a test connection succeeds.
TEST_F(SettingsForm, LoadsTheRegistersSettingsOrTheIniFile) {
  TFiscalSettings s = DefaultSettings();
  s.ConnectType = ctTCP;
  s.ComPort = {"10.0.0.5", 7000};
  s.Departament = 4;
  TSHTRIH_OLE_13_Fiscal& f = Make(s);
  TFiscalSettingsForm form(f, view_);
  form.FormShow();
  EXPECT_EQ(form.FileName(), dir_ / "Config/Fiscal.ini");
  EXPECT_TRUE(platform::DirectoryExists(dir_ / "Config/"));
  EXPECT_EQ(form.Section(), "Tallyhost");
  EXPECT_EQ(form.Controls().TypeConnect, 1);
  EXPECT_EQ(form.Controls().TCPAddress, "10.0.0.5");
  EXPECT_EQ(form.Controls().TCPPort, 7000);
  EXPECT_TRUE(form.Controls().TCPVisible);
  EXPECT_FALSE(form.Controls().COMVisible);
  EXPECT_EQ(form.Controls().Department, 4);
  EXPECT_EQ(form.Controls().Password, 30);
  EXPECT_FALSE(form.Controls().SaveEnabled);

  // Without loaded settings the INI file is read, with its defaults.
  platform::IniFile ini(dir_ / "Config/Fiscal.ini");
  // Only the COM port name is written, so every other control must come from the INI reader's
  // defaults.
  ini.WriteString("Tallyhost.Com", "Name", "COM3");
  // With an empty TFiscalSettings the form reads Fiscal.ini instead. This gives COM type 0, the
  // written COM3, baud rate 115200, department 1 and password 30.
  TSHTRIH_OLE_13_Fiscal& g = Make(TFiscalSettings{});
  TFiscalSettingsForm from_ini(g, view_);
  from_ini.FormShow();
  EXPECT_EQ(from_ini.Controls().TypeConnect, 0);
  EXPECT_EQ(from_ini.Controls().PortName, "COM3");
  EXPECT_EQ(from_ini.Controls().ComBaud, "115200");
  EXPECT_EQ(from_ini.Controls().Department, 1);
  EXPECT_EQ(from_ini.Controls().Password, 30);
}

TEST_F(SettingsForm, SwitchingTheTypeClearsTheAddressAndSetsThePort) {
  TSHTRIH_OLE_13_Fiscal& f = Make();
  TFiscalSettingsForm form(f, view_);
  form.FormShow();
  form.Controls().TCPAddress = "1.2.3.4";
  form.Controls().TypeConnect = 1;
  // cbTypeConnectChange has to be called after TypeConnect changes. Switching to TCP clears the
  // typed address and sets the default port 7778.
  form.cbTypeConnectChange();
  EXPECT_EQ(form.Controls().TCPAddress, "");
  EXPECT_EQ(form.Controls().TCPPort, 7778);
  EXPECT_TRUE(form.Controls().TCPVisible);
  EXPECT_FALSE(form.Controls().COMVisible);
}

TEST_F(SettingsForm, ATestConnectionEnablesSavingAndPutsTheConnectionBack) {
  TFiscalSettings s = DefaultSettings();
  s.ComPort = {"COM9", 9600};  // not the register's port
  TSHTRIH_OLE_13_Fiscal& f = Make(s);
  TFiscalSettingsForm form(f, view_);
  form.FormShow();
  // Before any successful test connection, btSaveClick refuses and returns false.
  EXPECT_FALSE(form.btSaveClick());  // disabled until a successful test

  // A failed test shows the error box and keeps saving disabled.
  form.btCheckConnectClick();
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.shown[0].text, "Подключение к ККМ не удлась\r\nПроверьте настройки");
  EXPECT_EQ(view_.shown[0].caption, "Ошибка");
  EXPECT_EQ(view_.shown[0].kind, TMessageKind::Error);
  EXPECT_FALSE(form.Controls().SaveEnabled);
  // A failed test leaves the register object's settings exactly as they were.
  EXPECT_EQ(f.Settings(), s);

  form.Controls().PortName = "COM1";
  // The baud rate "fast" is not a number, yet the test connection still succeeds with it. On
  // saving it turns into 115200.
  form.Controls().ComBaud = "fast";
  form.btCheckConnectClick();
  ASSERT_EQ(view_.shown.size(), 2u);
  EXPECT_EQ(view_.shown[1].caption, "Успешно");
  // A successful test enables the save, tables and properties buttons together.
  EXPECT_TRUE(form.Controls().SaveEnabled && form.Controls().TablesEnabled && form.Controls().PropertiesEnabled);
  // The register object is back on its own settings, disconnected as before.
  EXPECT_EQ(f.Settings().ComPort.Port, "COM9");
  EXPECT_FALSE(f.IsConnected());

  // Saving copies the form values into the register object. It also writes the Tallyhost and
  // Tallyhost.Com sections of Fiscal.ini.
  ASSERT_TRUE(form.btSaveClick());
  EXPECT_EQ(f.Settings().ComPort.Port, "COM1");
  EXPECT_EQ(f.Settings().ComPort.BaudRate, 115200);  // a baud rate that is no number
  platform::IniFile ini(dir_ / "Config/Fiscal.ini");
  EXPECT_EQ(ini.ReadString("Tallyhost", "ConnectType", ""), "0");
  EXPECT_EQ(ini.ReadString("Tallyhost", "AdminPass", ""), "30");
  EXPECT_EQ(ini.ReadString("Tallyhost", "Department", ""), "1");
  EXPECT_EQ(ini.ReadString("Tallyhost.Com", "Name", ""), "COM1");
  EXPECT_EQ(ini.ReadString("Tallyhost.Com", "BaudRate", ""), "115200");
}

TEST_F(SettingsForm, ANotReadyRegisterIsReportedAsSuch) {
  TSHTRIH_OLE_13_Fiscal& f = Make();
  // Mode 3 on the device makes the connection test end in a warning rather than the error box.
  dev().mode = 3;
  TFiscalSettingsForm form(f, view_);
  form.FormShow();
  form.btCheckConnectClick();
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.shown[0].caption, "Проверьте ККМ");
  EXPECT_EQ(view_.shown[0].kind, TMessageKind::Warning);
}

TEST_F(SettingsForm, DriverDialogsRunOnTheTestConnectionAndAFailureRestoresTheOldOne) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  TFiscalSettingsForm form(f, view_);
  form.FormShow();
  // With a connected register, the properties and tables buttons each open one driver dialog.
  // ParentWnd is set to the view's Handle, 4242. The register is reconnected afterwards.
  form.btShowPropertiesClick();
  form.btShowTablesClick();
  EXPECT_EQ(dev().dialogs_shown, 2);
  EXPECT_EQ(f.Driver().Get("ParentWnd").ToInt64(), 4242);
  EXPECT_TRUE(f.IsConnected());  // connected again as before

  // Values that do not connect: nothing is shown, and the previous settings
  // and connection come back.
  form.Controls().PortName = "COM7";
  // COM7 does not connect, so no third dialog opens, and the register gets back its COM1 settings
  // and its connection.
  form.btShowTablesClick();
  EXPECT_EQ(dev().dialogs_shown, 2);
  EXPECT_EQ(f.Settings().ComPort.Port, "COM1");
  EXPECT_TRUE(f.IsConnected());
}

}  // namespace
}  // namespace tp
