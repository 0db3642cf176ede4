// The settings window's controls on the offscreen platform: which controls
// are enabled or shown, the balance labels, masking, apply and cancel.
#include "ui_qt/settings_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include "db_fixture.h"
#include "foundation/cashier_global_var.h"
#include "foundation/ini_helpers.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "qt_app.h"
#include "ui_qt/program_context.h"

namespace tp::test {
namespace {

// Each test starts from new install databases with one cash means row, an existing config folder
// and a fiscal ini with FRIndex -1. The hooks record every ShowBalance and CardPayEnable call in
// order, so a test can compare the whole sequence of calls.
class SettingsFormTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    App();
    ResetCashierVars();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    Exec(GlobalVars().CashDB, "INSERT INTO cash_means VALUES (1, 'Наличные', 1);");
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().ConfigPath));
    settings = GlobalVars().ConfigPath + "Settings.ini";
    WriteIniInteger(GlobalVars().FiscalIni, "Fiscal", "FRIndex", -1);
    // The lambdas capture this and push into the fixture's vectors; TearDown destroys the form
    // before those vectors go.
    TSettingsController::Hooks h;
    h.ShowBalance = [this](bool on) { balance.push_back(on); };
    h.CardPayEnable = [this](bool on) { card.push_back(on); };
    form = std::make_unique<TSettingsForm>(TFiscalPluginConnector::GetInstance(), ProgramDeskContext(), h);
  }
  void TearDown() override {
    // The form is reset first, because it was given the fiscal connector singleton that is
    // destroyed on the next line.
    form.reset();
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    ResetCashierVars();
    DBTest::TearDown();
  }
  // Finds a child by object name. A missing name records a failure that names it but still returns
  // nullptr, so the caller's next dereference ends the test.
  template <class T>
  T* W(const char* name) {
    T* w = form->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // isHidden is used rather than isVisible because most tests never show the form, and isVisible
  // would then be false for every child; isHidden reflects only explicit hide and show calls.
  static bool Shown(QWidget* w) { return !w->isHidden(); }

  std::unique_ptr<TSettingsForm> form;
  std::vector<bool> balance, card;
  // Path of Settings.ini in the config folder. The cancel and refused-accept tests check that it
  // was never created.
  std::string settings;
};

TEST_F(SettingsFormTest, ControlsFollowTheirSwitches) {
  // Written before FormShow, so the form loads the scanner on with protocol 0 and log
  // auto-deletion on.
  WriteFile(settings, "[BarCodeScanner]\nEnableScanner=1\nProtocol=0\n[Options]\nLogsAutoDeleted=1\n");
  form->FormShow();
  EXPECT_EQ(form->Pages()->tabText(form->Pages()->currentIndex()), QString::fromUtf8("Фискальный регистратор"));

  auto* logs = W<QCheckBox>("LogsAutoDeleted");
  auto* days = W<QSpinBox>("LogsDaySpinEdit");
  EXPECT_TRUE(days->isEnabled());
  logs->setChecked(false);
  EXPECT_FALSE(days->isEnabled());
  logs->setChecked(true);
  EXPECT_TRUE(days->isEnabled());

  auto* com = W<QGroupBox>("gbComPort");
  EXPECT_TRUE(com->isEnabled());
  // Choosing the second protocol radio button disables the COM port group, and unchecking the
  // scanner group keeps it disabled.
  W<QGroupBox>("rgBarProtocol")->findChildren<QRadioButton*>().at(1)->setChecked(true);
  EXPECT_FALSE(com->isEnabled());
  W<QGroupBox>("gbBarScannerSettings")->setChecked(false);
  EXPECT_FALSE(com->isEnabled());

  auto* box = W<QCheckBox>("cbCashBoxEnable");
  auto* auto_open = W<QCheckBox>("cbAutoOpenCashBox");
  EXPECT_FALSE(auto_open->isEnabled());
  box->setChecked(true);
  // ASSERT because the next step checks auto_open, which only works while it is enabled.
  ASSERT_TRUE(auto_open->isEnabled());
  auto_open->setChecked(true);
  // Turning the cash box off both disables and unchecks auto-open. The controller's value follows
  // at once, and the controller reports that the register needs reinitialising.
  box->setChecked(false);
  EXPECT_FALSE(auto_open->isEnabled());
  EXPECT_FALSE(auto_open->isChecked());
  EXPECT_FALSE(form->Controller().Values().Register.AutoOpenCashBox);
  EXPECT_TRUE(form->Controller().FRReinit());

  auto* backup = W<QGroupBox>("gbBackup");
  auto* count = W<QSpinBox>("seBackupCount");
  backup->setChecked(true);
  // With backups on, rbBackup0 disables the copy count and rbBackup2 enables it.
  W<QRadioButton>("rbBackup0")->setChecked(true);
  EXPECT_FALSE(count->isEnabled());
  W<QRadioButton>("rbBackup2")->setChecked(true);
  EXPECT_TRUE(count->isEnabled());

  auto* type = W<QComboBox>("cbPinpadConnectionType");
  auto* number = W<QLineEdit>("edPinpadNumber")->parentWidget();
  auto* dc = W<QWidget>("pnlDualConnector");
  auto* ucs = W<QWidget>("pnlUCS");
  auto* tcp = W<QWidget>("pnlUCSTcp");
  auto* serial = W<QWidget>("pnlUCSCom");
  // No terminal type is chosen at first: index -1 shows the placeholder and hides every pinpad
  // panel. Type 0 shows the number and pnlDualConnector, type 1 shows the number and pnlUCS, and
  // type 2 hides them all. Inside UCS, connection index 0 shows the TCP panel and index 1 the
  // serial one.
  EXPECT_EQ(type->currentIndex(), -1);
  EXPECT_EQ(type->placeholderText(), QString::fromUtf8("Выберите тип терминала"));
  EXPECT_FALSE(Shown(number) || Shown(dc) || Shown(ucs));
  type->setCurrentIndex(0);
  EXPECT_TRUE(Shown(number) && Shown(dc));
  EXPECT_FALSE(Shown(ucs));
  type->setCurrentIndex(1);
  EXPECT_TRUE(Shown(number) && Shown(ucs));
  EXPECT_FALSE(Shown(dc) || Shown(tcp) || Shown(serial));
  W<QComboBox>("cbUCSConnectionType")->setCurrentIndex(0);
  EXPECT_TRUE(Shown(tcp));
  EXPECT_FALSE(Shown(serial));
  W<QComboBox>("cbUCSConnectionType")->setCurrentIndex(1);
  EXPECT_TRUE(Shown(serial));
  EXPECT_FALSE(Shown(tcp));
  type->setCurrentIndex(2);
  EXPECT_FALSE(Shown(number) || Shown(dc) || Shown(ucs));

  // The passwords are masked.
  EXPECT_EQ(W<QLineEdit>("edFRAdminPass")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(W<QLineEdit>("edKKMCashierPass")->echoMode(), QLineEdit::Password);
}

TEST_F(SettingsFormTest, TheMicroModulePathHasRoomForAPath) {
  form->FormShow();
  // The form is shown, its page switched to the one holding pnlUCS and events processed, so the
  // layout gives the path field a real width.
  form->show();
  auto* type = W<QComboBox>("cbPinpadConnectionType");
  type->setCurrentIndex(1);
  for (int i = 0; i < form->Pages()->count(); ++i)
    if (form->Pages()->widget(i)->isAncestorOf(W<QWidget>("pnlUCS"))) form->Pages()->setCurrentIndex(i);
  QApplication::processEvents();
  auto* path = W<QLineEdit>("edUCSMMPath");
  const QString typical = "/opt/ucs/micromodule/";
  // The field must fit the typical path's pixel width plus 12 pixels.
  EXPECT_GE(path->width(), path->fontMetrics().horizontalAdvance(typical) + 12) << path->width();
}

// Toggling the checkbox calls the ShowBalance hook with true at once. Cancel calls it again with
// false to restore the labels, unchecks the box, rejects the dialog and writes neither ini file.
TEST_F(SettingsFormTest, BalanceLabelsFollowAtOnceAndCancelRestoresThem) {
  form->FormShow();
  auto* separated = W<QCheckBox>("SeparatedBalance");
  EXPECT_FALSE(separated->isChecked());
  separated->setChecked(true);
  EXPECT_EQ(balance, (std::vector<bool>{true}));
  W<QPushButton>("btCancel")->click();
  EXPECT_EQ(form->result(), QDialog::Rejected);
  EXPECT_EQ(balance, (std::vector<bool>{true, false}));
  EXPECT_FALSE(separated->isChecked());
  EXPECT_FALSE(platform::FileExists(settings));
  EXPECT_FALSE(platform::FileExists(GlobalVars().HardwareIni));
}

TEST_F(SettingsFormTest, ApplyWritesWhatTheControlsShow) {
  form->FormShow();
  W<QCheckBox>("ViewNumServise")->setChecked(true);
  W<QSpinBox>("LogsDaySpinEdit")->setValue(30);
  // The baud rate is stored as the combo index, so index 13 is read back as 13.
  W<QComboBox>("cbBaudRate")->setCurrentIndex(13);
  W<QComboBox>("cbPort")->setEditText("/dev/ttyUSB3");
  // With terminal type 2 and the cashless group checked, accept still stores POSCardEnabled false
  // and calls the card hook twice with false.
  W<QComboBox>("cbPinpadConnectionType")->setCurrentIndex(2);
  W<QGroupBox>("gbUseCashlessPayments")->setChecked(true);
  W<QPushButton>("btAccept")->click();
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_TRUE(ReadIniBool(settings, "Options", "ViewNumServise", false));
  EXPECT_EQ(ReadIniString(settings, "Options", "LogsDay", ""), "30");
  EXPECT_EQ(ReadIniInteger(settings, "BarCodeScanner", "BaudRate", 0), 13);
  EXPECT_EQ(ReadIniString(settings, "BarCodeScanner", "Port", ""), "/dev/ttyUSB3");
  EXPECT_EQ(ReadIniInteger(settings, "POSCardTerminal", "Type", -1), 2);
  EXPECT_FALSE(ReadIniBool(settings, "POSCardTerminal", "POSCardEnabled", true));
  EXPECT_EQ(card, (std::vector<bool>{false, false}));
}

// Cashless payments with no terminal type chosen: accept does not close the window, unchecks the
// cashless group and writes no Settings.ini.
TEST_F(SettingsFormTest, CashlessWithoutTypeKeepsTheWindowOpen) {
  form->FormShow();
  W<QGroupBox>("gbUseCashlessPayments")->setChecked(true);
  W<QPushButton>("btAccept")->click();
  EXPECT_NE(form->result(), QDialog::Accepted);
  EXPECT_FALSE(W<QGroupBox>("gbUseCashlessPayments")->isChecked());
  EXPECT_FALSE(platform::FileExists(settings));
}

}  // namespace
}  // namespace tp::test
