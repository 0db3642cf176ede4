// The settings window over its controller, on the offscreen platform.
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <gtest/gtest.h>

#include "alfa/serialreg_fiscal.h"
#include "alfa/settings_form.h"
#include "alfasim/alfa_simulator.h"
#include "platform/ini.h"
#include "settings_view.h"
#include "temp_dir.h"

namespace tp::alfa {
namespace {

TEST(SerialregSettingsView, ButtonsDriveTheControllerAndSaveWritesTheFile) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QApplication keeps a reference to argc and uses argv, so both are locals that outlive app, and
  // the program name is held in a writable array.
  int argc = 1;
  char name[] = "settings_view_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ::tp::test::TempDir dir;
  ::setenv("TILLPOST_HOST_PROGRAM", (dir / "Program/Tillpost").c_str(), 1);
  sim::TAlfaSimulator sim;
  TAlphaProject_Fiscal fiscal(0);
  fiscal.Log().SetAppLogPath(dir.path());
  TFiscalSettingsForm form(&fiscal);
  form.LoadSettings();  // no port yet: from the (missing) file
  EXPECT_EQ(form.PortName, "COM1");
  EXPECT_EQ(form.Password, "ZEBQ");
  auto dlg = MakeSettingsView(form);
  std::vector<std::string> shown;
  // The handler is set after the view is made and records each text instead of showing a box, so
  // the single success message can be checked.
  form.ShowMessage = [&](const std::string& text, const std::string&, TMessageIcon) { shown.push_back(text); };

  EXPECT_EQ(dlg->windowTitle(), "Настройка ККМ");
  auto* port = dlg->findChild<QComboBox*>("cbPortName");
  auto* password = dlg->findChild<QLineEdit*>("edPassword");
  auto* department = dlg->findChild<QSpinBox*>("edDepartment");
  auto* save = dlg->findChild<QPushButton*>("btSave");
  auto* check = dlg->findChild<QPushButton*>("btCheckConnect");
  ASSERT_TRUE(port && password && department && save && check);
  EXPECT_EQ(password->maxLength(), 4);
  EXPECT_EQ(department->maximum(), 50);
  // Save starts disabled and is enabled here only after the successful check.
  EXPECT_FALSE(save->isEnabled());
  EXPECT_TRUE(dlg->findChild<QPushButton*>("btCancel")->isDefault());

  // The port combo is set to the simulator's path as typed text, and 12 stays within the spin box
  // maximum of 50.
  port->setCurrentText(QString::fromStdString(sim.PortPath()));
  department->setValue(12);
  check->click();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Успешное подключение к ККМ");
  EXPECT_TRUE(save->isEnabled());
  save->click();
  // Save accepts the dialog and writes both the department and the port name into the file.
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  const platform::IniFile ini(dir / "UserData/Config/Fiscal.ini");
  EXPECT_EQ(ini.ReadString("AlphaProject", "Department", ""), "12");
  EXPECT_EQ(ini.ReadString("AlphaProject.Com", "Name", ""), sim.PortPath());
}

}  // namespace
}  // namespace tp::alfa
