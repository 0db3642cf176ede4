// The main window against the register emulator and the stand-in server:
// created, logged in automatically, closed in order.
#include "ui_qt/main_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QElapsedTimer>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../core/tests/ui_fixture.h"
#include "exchange/dm_sender.h"
#include "foundation/db_schema.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "platform/dispatcher.h"
#include "operations/cash_processor.h"
#include "qt_app.h"
#include "ui_qt/shift_page.h"
#include "ui_qt/login_form.h"
#include "ui_qt/qt_services.h"
#include "ui_qt/wait_form.h"

namespace fs = std::filesystem;

namespace tp {
namespace {

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMainDispatcher(&dispatcher_);
    // The plug-ins take the installation's folders from the host program.
    ::setenv("TILLPOST_HOST_PROGRAM", (GlobalVars().AppPath + "Tillpost").c_str(), 1);
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    fs::create_directories(GlobalVars().AppPath + "Fiscal");
    fs::create_symlink(MOCKREG_PATH, GlobalVars().AppPath + "Fiscal/Mockreg.so");
    WriteIniInteger(GlobalVars().FiscalIni, "Fiscal", "FRIndex", 0);
    WriteIniInteger(GlobalVars().FiscalIni, "Mockreg", "PaperWidth", 42);
    WriteIniInteger(GlobalVars().FiscalIni, "Mockreg", "ReceiptTimeout", 200);
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    ::unsetenv("TILLPOST_HOST_PROGRAM");
    platform::SetMainDispatcher(nullptr);
  }

  static bool PumpUntil(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  }

  std::string MainLog() {
    std::string all;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(GlobalVars().LogPath, ec), e; !ec && it != e; it.increment(ec))
      if (it->is_regular_file() && it->path().filename() == "ui_qt_tests.log") {
        std::ifstream in(it->path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    return all;
  }

  QApplication& app_ = test::App();
  platform::Dispatcher dispatcher_;
  test::UIInstallation inst_;
  test::RecordingUI ui_;
};

TEST_F(MainFormTest, LogsInAndClosesInOrder) {
  bool closed = false;
  {
    TMainForm main;
    TWaitForm wait(&main);
    TLoginForm login(&wait, &main);
    main.SetForms(&wait, &login);
    TDMSender sender;
    main.SetSender(&sender);
    login.Controller().AutoLogin = "ivanov";
    login.Controller().AutoPassword = "пароль";
    QObject::connect(&main, &QObject::destroyed, [&] { closed = true; });
    main.show();
    ASSERT_TRUE(PumpUntil([&] { return CashierVars().PersonID == 42 && !main.Controller().AuthSowing; }));
    EXPECT_FALSE(main.FatalClose());
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.boxes[0].text;
    EXPECT_TRUE(sender.SenderStarted());
    EXPECT_NE(main.windowTitle().toStdString().find("персона: Иванов Иван"), std::string::npos);
    EXPECT_EQ(main.Controller().PersonPermissions, (nlohmann::json{{"cancel_pay", true}}));
    EXPECT_TRUE(TFiscalPluginConnector::GetInstance().Inited());
    EXPECT_EQ(main.KKMInfo()["model_name"], "Fiscal Emulator (RarOrova)");
    EXPECT_TRUE(main.SmallKKMXReport().is_object());
    EXPECT_EQ(ReadIniInteger(GlobalVars().TerminalIni, "Terminal", "point_num", -5), 0);

    // The shift opens in the emulator and in the cash database.
    ASSERT_NE(main.CashProcessor(), nullptr);
    EXPECT_FALSE(main.CashProcessor()->ShiftOpened());
    main.OpenShift();
    EXPECT_TRUE(main.CashProcessor()->ShiftOpened());
    EXPECT_FALSE(main.ShiftPage()->OpenShiftButton()->isEnabled());

    // Pages are chosen by the tool bar's toggle buttons only.
    EXPECT_EQ(main.CurrentPage(), TMainForm::Page::Shift);
    main.PageButton(TMainForm::Page::Payments)->click();
    EXPECT_EQ(main.CurrentPage(), TMainForm::Page::Payments);
    EXPECT_FALSE(main.PageButton(TMainForm::Page::Shift)->isChecked());
    main.PageButton(TMainForm::Page::Shift)->click();
    EXPECT_EQ(main.CurrentPage(), TMainForm::Page::Shift);
    ASSERT_NE(main.Menu("Терминал карт оплаты"), nullptr);
    EXPECT_FALSE(main.Menu("Терминал карт оплаты")->menuAction()->isVisible());

    ui_.answers = {kIdYes, kIdNo};  // leave, keep the shift open
    main.close();
    EXPECT_FALSE(main.isVisible());
    ASSERT_GE(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes.back().text, "Смена открыта!\r\nЗакрыть текущую смену?");
  }
  const std::string log = MainLog();
  const auto start = log.find("Запуск программы «Зарвекс-Кассир»");
  const auto end = log.find("Заверешение программы «Зарвекс-Кассир»");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(start, end);
  EXPECT_TRUE(closed);
}

TEST_F(MainFormTest, RefusedLoginClosesWithoutQuestions) {
  TMainForm main;
  TWaitForm wait(&main);
  TLoginForm login(&wait, &main);
  main.SetForms(&wait, &login);
  TDMSender sender;
  main.SetSender(&sender);
  login.Controller().AutoLogin = "ivanov";
  login.Controller().AutoPassword = "wrong";
  // The refusal box, then the window is cancelled by the user.
  QTimer::singleShot(500, &login, [&] { login.reject(); });
  main.show();
  ASSERT_TRUE(PumpUntil([&] { return main.FatalClose() && !main.isVisible(); }));
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].caption, "Отказ авторизации");
  EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Inited());
  EXPECT_FALSE(sender.SenderStarted());
}

}  // namespace
}  // namespace tp
