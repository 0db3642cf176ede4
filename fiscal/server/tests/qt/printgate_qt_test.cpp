// The system printer's PDF rendering and the settings windows on Qt's
// offscreen platform.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "printgate_views.h"
#include "printgate/settings_form.h"
#include "printgate/win_printer.h"
#include "temp_dir.h"

namespace tp::printgate {
namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "printgate_qt_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

TEST(RtfToPdf, NonFiscalLinesBecomeAPdfDocument) {
  App();
  test::TempDir dir;
  const std::string pdf = dir.path() + "receipt.pdf";
  const nlohmann::json lines = nlohmann::json::parse(R"([{"line":"ИТОГ 150.00","bold":true},{"line":"Спасибо","bold":false}])");
  std::string error;
  ASSERT_TRUE(RenderRtfToPdf(NonFiscalRtf(lines), pdf, &error)) << error;
  std::ifstream in(pdf, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
  EXPECT_NE(bytes.find("%%EOF"), std::string::npos);
}

TEST(SettingsView, ShowsTheControllersFieldsAndFollowsTheType) {
  App();
  TSettingsForm form;
  form.Hosts = {"a.example"};
  form.PrinterType = 0;
  form.Parity = 2;
  form.cbPrinterTypeChange();
  auto dlg = MakeSettingsView(form);
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Настройки фискального сервера"));
  auto* servers = dlg->findChild<QTableWidget*>("edServers");
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->rowCount(), 1);
  EXPECT_EQ(servers->item(0, 1)->text(), QStringLiteral("a.example"));
  auto* type = dlg->findChild<QComboBox*>("cbPrinterType");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->count(), 8);
  auto* ports = dlg->findChild<QGroupBox*>("gbPortSettings");
  auto* printers = dlg->findChild<QGroupBox*>("gbChangePrinter");
  ASSERT_TRUE(ports && printers);
  EXPECT_TRUE(ports->isHidden());
  type->setCurrentIndex(7);
  EXPECT_EQ(form.PrinterType, 7);
  EXPECT_FALSE(ports->isHidden());
  EXPECT_TRUE(printers->isHidden());
  EXPECT_FALSE(dlg->findChild<QPushButton*>("btFindPrinter")->isEnabled());
  // The parity stays in the port group, hidden and disabled, and keeps its value.
  auto* parity = ports->findChild<QComboBox*>("cbPortParity");
  auto* parityLabel = ports->findChild<QLabel*>("lbPortParity");
  ASSERT_TRUE(parity && parityLabel);
  EXPECT_EQ(parityLabel->text(), QStringLiteral("Паритет"));
  EXPECT_EQ(parity->count(), 5);
  EXPECT_TRUE(parity->isHidden());
  EXPECT_TRUE(parityLabel->isHidden());
  EXPECT_FALSE(parity->isEnabled());
  EXPECT_EQ(form.Parity, 2);
  EXPECT_EQ(parity->currentIndex(), 2);
  dlg->findChild<QPushButton*>("btAddServerHost")->click();
  EXPECT_EQ(servers->rowCount(), 2);
}

}  // namespace
}  // namespace tp::printgate
