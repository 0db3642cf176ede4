// The main window against the register emulator and the stand-in server:
// created, logged in automatically, closed in order.
#include "ui_qt/main_form.h"
#include "ui_qt/program_context.h"
#include "ui_qt/settings_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStatusBar>
#include <QPushButton>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QTimer>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../core/tests/ui_fixture.h"
#include "exchange/dm_sender.h"
#include "exchange/send_type.h"
#include "foundation/sqlite_db.h"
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
#include "ui_qt/reconcile_form.h"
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
    TMainForm main(ProgramDeskContext());
    TWaitForm wait(&main);
    TLoginForm login(ProgramDeskContext(), &wait, &main);
    main.SetForms(&wait, &login);
    TDMSender sender;
    main.SetSender(&sender);
    login.Controller().AutoLogin = "ivanov";
    login.Controller().AutoPassword = "пароль";
    QObject::connect(&main, &QObject::destroyed, [&] { closed = true; });
    int services = 0, payments = 0, close_shift = 0;
    QObject::connect(&main, &TMainForm::ServicesUpdated, [&] { ++services; });
    QObject::connect(&main, &TMainForm::PaymentsUpdated, [&] { ++payments; });
    QObject::connect(&main, &TMainForm::CloseShiftRequested, [&] { ++close_shift; });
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

    // The keyboard reaches the pages: the active window gives the focus to
    // "Открыть смену", and Tab walks on over visible widgets.
    ASSERT_TRUE(PumpUntil([&] {
      main.activateWindow();
      return QApplication::activeWindow() == &main;
    }, 2000));
    EXPECT_EQ(QApplication::focusWidget(), main.ShiftPage()->OpenShiftButton());
    for (int i = 0; i < 3; ++i) {
      QWidget* before = QApplication::focusWidget();
      ASSERT_NE(before, nullptr);
      QTest::keyClick(before, Qt::Key_Tab);
      ASSERT_NE(QApplication::focusWidget(), nullptr);
      EXPECT_NE(QApplication::focusWidget(), before);
      EXPECT_TRUE(QApplication::focusWidget()->isVisible());
    }

    // The shift opens in the emulator and in the cash database.
    EXPECT_EQ(services, 1);  // the services tree built after the login
    EXPECT_EQ(payments, 1);  // and the payments view
    ASSERT_NE(main.CashProcessor(), nullptr);
    EXPECT_FALSE(main.CashProcessor()->ShiftOpened());
    EXPECT_FALSE(main.CloseShiftAction()->isEnabled());
    EXPECT_FALSE(main.PageButton(TMainForm::Page::Payments)->isEnabled());
    // The cash actions need an open shift.
    QStringList money;
    for (QAction* a : main.Menu("Денежные средства")->actions()) {
      money << a->text();
      EXPECT_FALSE(a->isEnabled());
    }
    EXPECT_EQ(money, (QStringList{"Внесение в кассу", "Выплата из кассы", "Внесение в кассу только БД",
                                  "Выплата из кассы только БД"}));
    QStringList register_items;
    for (QAction* a : main.Menu("Фискальный регистратор")->actions()) register_items << a->text();
    EXPECT_TRUE(register_items.contains("Снять &X-отчет (без гашения)"));
    EXPECT_TRUE(register_items.contains("Снять &Z-отчет (с гашением)"));
    EXPECT_EQ(main.DisableKKMAction()->text().toStdString(),
              TRegisterActions::DisableCaption(TFiscalPluginConnector::GetInstance().FRDisabled()));
    EXPECT_FALSE(main.RemoveDifferenceAction()->isVisible());  // only with "kkm_mstar"
    EXPECT_EQ(main.Menu("Терминал карт оплаты")->actions().size(), 7);
    main.ShiftPage()->OpenShiftButton()->click();
    EXPECT_TRUE(main.CashProcessor()->ShiftOpened());
    for (QAction* a : main.Menu("Денежные средства")->actions()) EXPECT_TRUE(a->isEnabled());
    EXPECT_TRUE(main.ShiftPage()->CashInButton()->isEnabled());
    EXPECT_FALSE(main.ShiftPage()->OpenShiftButton()->isEnabled());
    EXPECT_FALSE(main.OpenShiftAction()->isEnabled());
    EXPECT_TRUE(main.CloseShiftAction()->isEnabled());
    EXPECT_TRUE(main.PageButton(TMainForm::Page::Payments)->isEnabled());
    const int shift_id = main.CashProcessor()->ShiftID();
    main.OpenShift();  // a second opening does nothing
    EXPECT_EQ(main.CashProcessor()->ShiftID(), shift_id);

    // Pages are chosen by the tool bar's toggle buttons only.
    EXPECT_EQ(main.CurrentPage(), TMainForm::Page::Shift);
    main.PageButton(TMainForm::Page::Payments)->click();
    EXPECT_EQ(main.CurrentPage(), TMainForm::Page::Payments);
    EXPECT_FALSE(main.PageButton(TMainForm::Page::Shift)->isChecked());
    main.PageButton(TMainForm::Page::Shift)->click();
    EXPECT_EQ(main.CurrentPage(), TMainForm::Page::Shift);
    ASSERT_NE(main.Menu("Терминал карт оплаты"), nullptr);
    EXPECT_FALSE(main.Menu("Терминал карт оплаты")->menuAction()->isVisible());

    // The payments page is left for the shift page when the shift is closed.
    main.ShowPage(TMainForm::Page::Payments);
    main.ShiftEnableButtons(false);
    EXPECT_EQ(main.CurrentPage(), TMainForm::Page::Shift);
    main.ShiftEnableButtons(true);

    ui_.answers = {kIdYes, kIdYes};  // leave, close the shift
    main.close();
    EXPECT_FALSE(main.isVisible());
    ASSERT_GE(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes.back().text, "Смена открыта!\r\nЗакрыть текущую смену?");
    EXPECT_EQ(close_shift, 1);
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
  TMainForm main(ProgramDeskContext());
  TWaitForm wait(&main);
  TLoginForm login(ProgramDeskContext(), &wait, &main);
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

// The window shown for a right asks for a person: after the cashier's login
// it opens with an empty password, so "Ок" without typing is refused; the
// password typed there passes.
TEST_F(MainFormTest, WindowForARightOpensWithoutThePassword) {
  TMainForm main(ProgramDeskContext());
  TWaitForm wait(&main);
  TLoginForm login(ProgramDeskContext(), &wait, &main);
  main.SetForms(&wait, &login);
  TDMSender sender;
  main.SetSender(&sender);
  // The cashier types the login and the password.
  QObject::connect(&login, &TLoginForm::FirstShown, &login, [&] {
    login.LoginEdit()->setText("ivanov");
    login.PasswordEdit()->setText(QString::fromUtf8("пароль"));
    login.OkButton()->click();
  });
  main.show();
  ASSERT_TRUE(PumpUntil([&] { return CashierVars().PersonID == 42 && !main.Controller().AuthSowing; }));
  EXPECT_TRUE(login.PasswordEdit()->text().isEmpty());
  EXPECT_EQ(login.Controller().LoggedLogin, "ivanov");

  // Each showing for the right, as it is when it comes on screen.
  std::vector<QString> shown_with;
  std::function<void()> at_showing;
  QTimer watch;
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, &login, [&] {
    if (!login.isVisible() || !at_showing) return;
    auto step = std::move(at_showing);
    at_showing = nullptr;
    shown_with.push_back(login.PasswordEdit()->text());
    step();
  });
  watch.start();
  auto auths = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& r : inst_.server().Requests())
      if (r.json.is_object() && r.json.value("type", "") == "auth") out.push_back(r.json);
    return out;
  };
  const std::size_t logins = auths().size();
  // Nobody at the desk: "Ок" as the window opens is refused, and the window stays for a person.
  at_showing = [&] {
    login.OkButton()->click();
    if (login.isVisible()) login.reject();
  };
  ui_.boxes.clear();
  EXPECT_FALSE(main.CheckPermission("cancel_pay", true));
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].caption, "Отказ авторизации");
  const auto asked = auths();
  ASSERT_EQ(asked.size(), logins + 1);
  EXPECT_EQ(asked.back()["password"], "d41d8cd98f00b204e9800998ecf8427e");  // an empty password
  // A person who types the password passes.
  at_showing = [&] {
    login.PasswordEdit()->setText(QString::fromUtf8("пароль"));
    login.OkButton()->click();
    if (login.isVisible()) login.reject();
  };
  EXPECT_TRUE(main.CheckPermission("cancel_pay", true));
  EXPECT_EQ(shown_with, (std::vector<QString>{QString(), QString()}));
  EXPECT_TRUE(login.PasswordEdit()->text().isEmpty());
  EXPECT_EQ(CashierVars().PersonID, 42);
  main.Controller().FatalClose = true;
  main.close();
}

// A shift left open by the last session: its box comes over a shift page
// that already shows the shift open.
TEST_F(MainFormTest, ShiftOfThePreviousSessionShowsBehindItsBox) {
  {
    TSQLiteDB cash(GlobalVars().CashDB);
    ASSERT_TRUE(cash.ExecSQL("INSERT INTO shifts (guid, date_open, closed) VALUES "
                             "('{6F9619FF-8B86-D011-B42D-00CF4FC964FF}', datetime('now', 'localtime', '-2 hours'), 0)"));
  }
  struct Seen : test::RecordingUI {
    std::function<void()> at_box;
    int Notify(const std::string& text, const std::string& caption, int kind) override {
      if (at_box && text.rfind("Смена открыта в прошлом сеансе", 0) == 0) at_box();
      return RecordingUI::Notify(text, caption, kind);
    }
  } seen;
  TMainForm main(ProgramDeskContext());
  TWaitForm wait(&main);
  TLoginForm login(ProgramDeskContext(), &wait, &main);
  main.SetForms(&wait, &login);
  TDMSender sender;
  main.SetSender(&sender);
  bool checked = false;
  seen.at_box = [&] {
    checked = true;
    auto* state = main.ShiftPage()->findChild<QLabel*>("lbShiftState");
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->text().startsWith(QString::fromUtf8("Открыта"))) << state->text().toStdString();
    EXPECT_FALSE(main.ShiftPage()->OpenShiftButton()->isEnabled());
    EXPECT_TRUE(main.ShiftPage()->CloseShiftButton()->isEnabled());
    EXPECT_FALSE(main.OpenShiftAction()->isEnabled());
  };
  login.Controller().AutoLogin = "ivanov";
  login.Controller().AutoPassword = "пароль";
  main.show();
  ASSERT_TRUE(PumpUntil([&] { return CashierVars().PersonID == 42 && !main.Controller().AuthSowing; }));
  EXPECT_TRUE(checked);
  seen.at_box = nullptr;
  main.Controller().FatalClose = true;
  main.close();
}

// The watchdog may start the exchange while the first login is on screen;
// the login still connects the window to it.
TEST_F(MainFormTest, ExchangeStartedBeforeTheLoginReachesTheWindow) {
  TMainForm main(ProgramDeskContext());
  TWaitForm wait(&main);
  TLoginForm login(ProgramDeskContext(), &wait, &main);
  main.SetForms(&wait, &login);
  TDMSender sender;
  main.SetSender(&sender);
  sender.RestartSender();  // what the watchdog does
  login.Controller().AutoLogin = "ivanov";
  login.Controller().AutoPassword = "пароль";
  main.show();
  ASSERT_TRUE(PumpUntil([&] { return CashierVars().PersonID == 42 && !main.Controller().AuthSowing; }));
  for (const auto* event : {&sender.OnNeedAuth, &sender.OnSetWorkMsg})
    EXPECT_TRUE(static_cast<bool>(*event));
  for (const auto* event : {&sender.OnServicesUpdated, &sender.OnFeeUpdated, &sender.OnUserUpdated,
                            &sender.OnPointParamUpdated, &sender.OnPaymentUpdated, &sender.OnBalanceUpdated})
    EXPECT_TRUE(static_cast<bool>(*event));
  EXPECT_TRUE(static_cast<bool>(sender.OnUpdateNeedRestart));
  // The point's data from the server give the title its number at once.
  CashierVars().PointNum = 1001;
  sender.OnPointParamUpdated(&sender);
  EXPECT_NE(main.windowTitle().toStdString().find("[1001] персона: Иванов Иван"), std::string::npos)
      << main.windowTitle().toStdString();
  // A refusal of the server now brings the login back.
  login.Controller().AutoPassword = "пароль";
  sender.OnNeedAuth("Сессия завершена");
  EXPECT_EQ(main.Controller().AuthMsg, "Сессия завершена");
  main.Controller().FatalClose = true;
  main.close();
}

// The browser engine waits for the cashier: it starts once, when the first
// login is accepted and before the exchange starts. The point's settings are read by the time the login ends, also
// when an automatic login closes the window at once.
TEST_F(MainFormTest, BrowserEngineStartsOnceAfterTheFirstLogin) {
  SetSettingValue("point_num", "77", "information_terminal");
  TMainForm main(ProgramDeskContext());
  TWaitForm wait(&main);
  TLoginForm login(ProgramDeskContext(), &wait, &main);
  main.SetForms(&wait, &login);
  TDMSender sender;
  main.SetSender(&sender);
  int starts = 0;
  bool logged_in_at_start = false, exchange_at_start = true;
  main.SetBrowserEngineStart([&] {
    ++starts;
    logged_in_at_start = CashierVars().PersonID == 42;
    exchange_at_start = sender.SenderStarted();
    return true;
  });
  int shown = 0;
  QObject::connect(&login, &TLoginForm::FirstShown, [&] { ++shown; });
  login.Controller().AutoLogin = "ivanov";
  login.Controller().AutoPassword = "пароль";
  main.show();
  ASSERT_TRUE(PumpUntil([&] { return main.BrowserEngineStarted(); }));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(logged_in_at_start);
  EXPECT_FALSE(exchange_at_start);
  ASSERT_TRUE(PumpUntil([&] { return sender.SenderStarted(); }));
  EXPECT_EQ(CashierVars().PointNum, 77);
  EXPECT_NE(main.windowTitle().toStdString().find("[77] персона: Иванов Иван"), std::string::npos)
      << main.windowTitle().toStdString();
  EXPECT_EQ(ReadIniInteger(GlobalVars().TerminalIni, "Terminal", "point_num", -5), 77);

  // A refusal of the server brings the login back; the engine stays as it is.
  login.Controller().AutoLogin = "ivanov";
  login.Controller().AutoPassword = "пароль";
  sender.OnNeedAuth("Сессия завершена");
  ASSERT_TRUE(PumpUntil([&] { return main.Controller().AuthMsg.empty() && !main.Controller().AuthSowing; }));
  QTest::qWait(50);
  EXPECT_EQ(starts, 1);
  EXPECT_LE(shown, 1);
  main.Controller().FatalClose = true;
  main.close();
}

// An engine that cannot run ends the program without questions, as a refused
// login does: the exchange is not started and the cashier never gets in.
TEST_F(MainFormTest, BrowserEngineThatCannotRunEndsTheProgram) {
  TMainForm main(ProgramDeskContext());
  TWaitForm wait(&main);
  TLoginForm login(ProgramDeskContext(), &wait, &main);
  main.SetForms(&wait, &login);
  TDMSender sender;
  main.SetSender(&sender);
  int starts = 0;
  main.SetBrowserEngineStart([&] {
    ++starts;
    return false;
  });
  login.Controller().AutoLogin = "ivanov";
  login.Controller().AutoPassword = "пароль";
  main.show();
  ASSERT_TRUE(PumpUntil([&] { return main.FatalClose() && !main.isVisible(); }));
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(main.BrowserEngineStarted());
  EXPECT_TRUE(ui_.boxes.empty()) << ui_.boxes[0].text;  // no question on the way out
  EXPECT_FALSE(sender.SenderStarted());
  EXPECT_EQ(main.windowTitle().toStdString().find("персона"), std::string::npos) << main.windowTitle().toStdString();
  // A payment window is not made without it.
  main.OpenPaymentPage(1, std::string());
  EXPECT_EQ(starts, 1);
}

// A cancelled login never starts the engine.
TEST_F(MainFormTest, CancelledLoginStartsNoBrowserEngine) {
  TMainForm main(ProgramDeskContext());
  TWaitForm wait(&main);
  TLoginForm login(ProgramDeskContext(), &wait, &main);
  main.SetForms(&wait, &login);
  TDMSender sender;
  main.SetSender(&sender);
  int starts = 0;
  main.SetBrowserEngineStart([&] {
    ++starts;
    return true;
  });
  QObject::connect(&login, &TLoginForm::FirstShown, &login, &QDialog::reject);
  main.show();
  ASSERT_TRUE(PumpUntil([&] { return main.FatalClose() && !main.isVisible(); }));
  QTest::qWait(50);
  EXPECT_EQ(starts, 0);
}

TEST_F(MainFormTest, BackupPanelAndPendingUpdate) {
  TDispatcherDriver driver(dispatcher_);
  TMainForm main(ProgramDeskContext());
  EXPECT_TRUE(main.BackupPanel()->isHidden());
  main.StartDBBackup();
  EXPECT_FALSE(main.BackupPanel()->isHidden());
  EXPECT_TRUE(PumpUntil([&] { return main.BackupPanel()->isHidden(); }));
  EXPECT_TRUE(fs::exists(GlobalVars().DatabasePath + "Backup/Current/cash.db"));

  // A tool bar shows its widgets through their actions.
  auto* bar = qobject_cast<QToolBar*>(main.NeedUpdateButton()->parentWidget());
  ASSERT_NE(bar, nullptr);
  QAction* need_update = nullptr;
  for (QAction* a : bar->actions())
    if (bar->widgetForAction(a) == main.NeedUpdateButton()) need_update = a;
  ASSERT_NE(need_update, nullptr);
  EXPECT_FALSE(need_update->isVisible());
  main.Controller().UpdateNeedRestart();
  EXPECT_TRUE(need_update->isVisible());
}

// At the window's minimum size every status-bar text keeps its own panel.
TEST_F(MainFormTest, StatusPanelsDoNotOverlapAtTheMinimumSize) {
  TMainForm main(ProgramDeskContext());
  main.resize(main.minimumSize());
  main.show();
  QApplication::processEvents();
  QStatusBar* bar = main.statusBar();
  QList<QLabel*> panels = bar->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
  ASSERT_GE(panels.size(), 5);
  for (qsizetype i = 0; i < panels.size(); ++i) {
    const QRect r = panels[i]->geometry();
    EXPECT_TRUE(bar->rect().contains(r)) << "panel " << i << " leaves the status bar";
    EXPECT_GT(r.width(), 0) << "panel " << i;
    for (qsizetype j = i + 1; j < panels.size(); ++j)
      EXPECT_FALSE(r.intersects(panels[j]->geometry()))
          << "panels " << panels[i]->toolTip().toStdString() << " and " << panels[j]->toolTip().toStdString() << " overlap";
  }
}

// The status bar's figures name themselves; the balance is no red 0.00
// before the server has told it.
TEST_F(MainFormTest, StatusFiguresNameThemselvesAndAnUnknownBalanceIsNoDebt) {
  TMainForm main(ProgramDeskContext());
  QList<QLabel*> panels = main.statusBar()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
  QLabel* balance = nullptr;
  for (QLabel* l : panels) {
    if (l->toolTip().startsWith(QString::fromUtf8("Баланс агента"))) balance = l;
  }
  ASSERT_NE(balance, nullptr);
  main.UpdateCashSumm();
  for (QLabel* l : panels) {
    if (l->text().isEmpty()) continue;  // the last, empty panel
    EXPECT_FALSE(l->toolTip().isEmpty()) << l->text().toStdString();
    EXPECT_TRUE(l->text().contains(':')) << "a figure without its name: " << l->text().toStdString();
  }
  main.ShowAgentBalance();
  EXPECT_EQ(balance->text().toStdString(), "Баланс: нет данных");
  EXPECT_EQ(balance->styleSheet().toStdString(), "color: black");
  SetSettingValue("balance", "1200.50", "information_terminal");
  SetSettingValue("credit", "0", "information_terminal");
  main.ShowAgentBalance();
  EXPECT_EQ(balance->text().toStdString(), "Баланс: " + FormatCurrency(Money::Parse("1200.50")));
  EXPECT_EQ(balance->styleSheet().toStdString(), "color: black");
  SetSettingValue("balance", "0", "information_terminal");
  main.ShowAgentBalance();
  EXPECT_EQ(balance->text().toStdString(), "Баланс: " + FormatCurrency(Money()));
  EXPECT_EQ(balance->styleSheet().toStdString(), "color: red");

  // The upper agent's shortage: a caption that fits the panel, the whole
  // text in the tool tip.
  SetSettingValue("balance", "600", "information_terminal");
  SetSettingValue("main_balance", "-999999999", "information_terminal");
  main.ShowAgentBalance();
  const std::string whole = "Недостаток средств у вышестоящего агента";
  EXPECT_LE(QFontMetrics(balance->font()).horizontalAdvance(balance->text()),
            balance->maximumWidth() - 2 * balance->margin())
      << "cut off: " << balance->text().toStdString();
  EXPECT_TRUE(balance->text().contains(QString::fromUtf8("Недостаток"))) << balance->text().toStdString();
  EXPECT_TRUE(balance->text().contains(':'));
  EXPECT_TRUE(balance->toolTip().startsWith(QString::fromUtf8("Баланс агента")));
  EXPECT_TRUE(balance->toolTip().contains(QString::fromStdString(whole))) << balance->toolTip().toStdString();
  EXPECT_EQ(balance->styleSheet().toStdString(), "color: red");
}

// "Выход" of the menu "Действия" and the tool button both ask and close.
TEST_F(MainFormTest, ExitOfTheActionsMenuClosesLikeTheToolButton) {
  const char* const question = "Вы действительно хотите завершить работу с программой?";
  for (const bool from_menu : {true, false}) {
    SCOPED_TRACE(from_menu ? "menu" : "tool button");
    TMainForm main(ProgramDeskContext());
    QMenu* menu = main.Menu("Действия");
    ASSERT_NE(menu, nullptr);
    QAction* exit = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == QString::fromUtf8("Выход")) exit = a;
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(menu->actions().back(), exit) << "the last item";
    EXPECT_TRUE(exit->isEnabled());
    auto* bar = qobject_cast<QToolBar*>(main.ExitButton()->parentWidget());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(main.ExitButton()->toolTip(), QString::fromUtf8("Выход"));
    auto press = [&] {
      if (from_menu) exit->trigger();
      else QTest::mouseClick(main.ExitButton(), Qt::LeftButton);
      QApplication::processEvents();
    };
    main.show();
    // The start sequence is not under test: a slow build would reach it
    // between the presses.
    main.StartTimer()->stop();
    ui_.boxes.clear();
    ui_.answers = {kIdNo};
    press();
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, question);
    EXPECT_TRUE(main.isVisible()) << "refused: the window stays";
    ui_.answers = {kIdYes};
    press();
    ASSERT_EQ(ui_.boxes.size(), 2u);
    EXPECT_EQ(ui_.boxes[1].text, question);
    EXPECT_FALSE(main.isVisible());
  }
}

// The two difference panels say that they are differences, within their
// panels, with the whole caption in the tool tip; the shift's turns red.
TEST_F(MainFormTest, StatusDifferencesNameThemselvesWithinTheirPanels) {
  TMainForm main(ProgramDeskContext());
  QLabel *shift = nullptr, *cash = nullptr;
  for (QLabel* l : main.statusBar()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
    if (l->toolTip().startsWith(QString::fromUtf8("Разница БД и ККМ за смену"))) shift = l;
    if (l->toolTip().startsWith(QString::fromUtf8("Разница наличности БД и ККМ"))) cash = l;
  }
  ASSERT_NE(shift, nullptr);
  ASSERT_NE(cash, nullptr);
  // Each panel red with its own difference: a drawer that differs while the
  // takings agree is red alone.
  const struct {
    const char *shift_diff, *cash_diff;
    bool red, cash_red;
  } cases[] = {{"0", "0", false, false},
               {"-2427.36", "3915.06", true, true},
               {"-1234567.89", "-99999999.99", true, true},
               {"0", "-1180.50", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shift_diff) + " " + c.cash_diff);
    TShiftFigures f;
    f.KKMBDDiff = Money::Parse(c.shift_diff);
    f.CashBDKKMDiff = Money::Parse(c.cash_diff);
    f.ShiftDiffRed = c.red;
    f.CashDiffRed = c.cash_red;
    main.ShowStatusDifferences(f);
    using Captions = std::vector<std::string>;
    const struct {
      QLabel* label;
      Money amount;
      const char* hint;
      Captions captions;  // longest first
    } panels[] = {{shift, f.KKMBDDiff, "Разница БД и ККМ за смену",
                   Captions{"Расхождение смены БД/ККМ: ", "Расхождение смены: ", "Разница смены: ", "Разн. смены: ",
                            "Δ смены: ", "Δ "}},
                  {cash, f.CashBDKKMDiff, "Разница наличности БД и ККМ",
                   Captions{"Расхождение кассы БД/ККМ: ", "Расхождение кассы: ", "Разница кассы: ", "Разн. кассы: ",
                            "Δ кассы: ", "Δ "}}};
    for (const auto& p : panels) {
      const std::string text = p.label->text().toStdString();
      const std::string figure = FormatCurrency(p.amount);
      const QFontMetrics metrics(p.label->font());
      auto fits = [&](const std::string& t) {
        return metrics.horizontalAdvance(QString::fromStdString(t)) <= p.label->maximumWidth();
      };
      EXPECT_EQ(p.label->maximumWidth(), 150);
      EXPECT_TRUE(fits(text)) << text << " does not fit its panel";
      // The longest caption that fits, whole figure beside it.
      size_t chosen = p.captions.size();
      for (size_t i = 0; i < p.captions.size(); ++i)
        if (text == p.captions[i] + figure) chosen = i;
      ASSERT_LT(chosen, p.captions.size()) << text;
      if (chosen > 0) {
        EXPECT_FALSE(fits(p.captions[chosen - 1] + figure)) << "a longer caption fits: " << text;
      }
      EXPECT_EQ(p.label->toolTip().toStdString(), std::string(p.hint) + "\n" + p.captions[0] + figure);
    }
    EXPECT_EQ(shift->styleSheet().toStdString(), c.red ? "color: red" : "");
    EXPECT_EQ(cash->styleSheet().toStdString(), c.cash_red ? "color: red" : "");
  }
}

TEST_F(MainFormTest, ActionsMenuQueuesTheExchangeCommands) {
  TMainForm main(ProgramDeskContext());
  TDMSender sender;
  main.SetSender(&sender);
  QMenu* menu = main.Menu("Действия");
  ASSERT_NE(menu, nullptr);
  QStringList captions;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) captions << a->text();
  EXPECT_EQ(captions, (QStringList{"Обработать платежи в очереди", "Перезапустить отправку", "Обновить программу",
                                   "Обновить шаблоны платежей", "Обновить статус платежей", "Обновить баланс агента",
                                   "Обновить список провайдеров", "Настройки", "Незавершённые платежи", "Выход"}));
  menu->actions()[0]->trigger();
  // Without the update script and profiles the updates say why and queue nothing.
  menu->actions()[2]->trigger();
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].caption, "Обновить программу");
  EXPECT_EQ(ui_.boxes[0].text, "Обновление невозможно: не найден файл [" + GlobalVars().AppPath + "cwrsync.sh]");
  {
    std::ofstream(GlobalVars().AppPath + "cwrsync.sh") << "#!/bin/sh\n";
  }
  menu->actions()[2]->trigger();
  ASSERT_EQ(ui_.boxes.size(), 2u);
  EXPECT_EQ(ui_.boxes[1].text,
            "Обновление невозможно: профиль [binaries] не описан в [" + GlobalVars().UpdaterIni + "]");
  WriteIniString(GlobalVars().UpdaterIni, "binaries", "host", "update.zarvex.ru");
  menu->actions()[2]->trigger();
  ASSERT_EQ(ui_.boxes.size(), 3u);
  EXPECT_EQ(ui_.boxes[2].text, "Обновление невозможно: недопустимый параметр профиля [binaries]: dir []");
  for (const char* profile : {"binaries", "resources"}) {
    WriteIniString(GlobalVars().UpdaterIni, profile, "host", "update.zarvex.ru");
    WriteIniString(GlobalVars().UpdaterIni, profile, "dir", profile);
    WriteIniString(GlobalVars().UpdaterIni, profile, "dest_dir", "Tools/Updater/new");
  }
  menu->actions()[2]->trigger();
  menu->actions()[3]->trigger();
  EXPECT_EQ(ui_.boxes.size(), 3u);
  TSQLiteDB db(GlobalVars().SenderDB);
  ASSERT_TRUE(db.Select("SELECT type, parametrs FROM sender WHERE processed = 0 ORDER BY rowid"));
  std::vector<std::pair<int, std::string>> queued;
  for (TGQuery& q = db.Query(); !q.Eof(); q.Next())
    queued.emplace_back(q.FieldByName("type").AsInteger(), q.FieldByName("parametrs").AsString());
  EXPECT_EQ(queued, (std::vector<std::pair<int, std::string>>{
                        {stSendPays, ""}, {stStartUpdate, "binaries="}, {stStartUpdate, "resources="}}));
  // The register clock item is for the Alfa-Project registers with "kkm_mstar" only.
  EXPECT_FALSE(main.SetupSystemDateTimeAction()->isVisible());
}

TEST_F(MainFormTest, SettingsFromTheActionsMenuAndTheLoginWindow) {
  TMainForm main(ProgramDeskContext());
  TWaitForm wait(&main);
  TLoginForm login(ProgramDeskContext(), &wait, &main);
  main.SetForms(&wait, &login);
  int accuring = 0;
  QObject::connect(&main, &TMainForm::AccuringParamNeeded, [&] { ++accuring; });
  int shown = 0;
  QTimer closer;
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (!main.SettingsForm()->isVisible()) return;
    ++shown;
    main.SettingsForm()->Cancel();
  });
  closer.start();
  main.SettingsAction()->trigger();
  EXPECT_EQ(shown, 1);
  // Closing after the main window's action reloads the card-fee parameters.
  EXPECT_EQ(accuring, 1);
  login.SettingsButton()->click();
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(accuring, 1);
  EXPECT_EQ(main.SettingsForm()->windowTitle(), QString::fromUtf8("Настройки"));
}

// The window of interrupted payments opens from the main window by its key
// (and its item of the menu "Действия") whenever the cashier wants it, as
// the messages that send the cashier there promise: empty, it says there is
// nothing to answer; with a payment stored without a receipt, it lists it.
TEST_F(MainFormTest, TheWindowOfInterruptedPaymentsOpensByItsKey) {
  TMainForm main(ProgramDeskContext());
  QAction* item = main.UnfinishedPaysAction();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), QString::fromUtf8("Незавершённые платежи"));
  EXPECT_TRUE(main.Menu("Действия")->actions().contains(item));
  EXPECT_EQ(item->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F2));
  main.show();
  main.StartTimer()->stop();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  main.activateWindow();
  QApplication::setActiveWindow(&main);

  struct Seen {
    int shown = 0;
    QString heading;
    int rows = -1;
  };
  auto press = [&main] {
    Seen seen;
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&seen] {
      auto* form = qobject_cast<TReconcileForm*>(QApplication::activeModalWidget());
      if (!form) return;
      ++seen.shown;
      seen.heading = form->Heading()->text();
      seen.rows = form->Table()->rowCount();
      form->CloseButton()->click();
    });
    closer.start();
    main.activateWindow();
    QApplication::setActiveWindow(&main);
    QTest::keyClick(&main, Qt::Key_F2, Qt::ShiftModifier);
    PumpUntil([&seen] { return seen.shown > 0; }, 5000);
    closer.stop();
    return seen;
  };
  const Seen empty = press();
  EXPECT_EQ(empty.shown, 1);
  EXPECT_EQ(empty.rows, 0);
  EXPECT_NE(empty.heading.indexOf(QString::fromUtf8("Незавершённых платежей нет: отвечать не на что.")), -1)
      << empty.heading.toStdString();

  // A payment stored without a receipt.
  {
    TSQLiteDB pays(GlobalVars().DatabasePath + "payments.db");
    ASSERT_TRUE(pays.ExecSQL("INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, "
                             "shift_id, person_id, server_status, account, price, unit) VALUES ('U1', 'RU1', 101, '9001', "
                             "'2026-01-02 10:00:00', 40, 40, 1, 3, -100, '408', 40, 'шт');"))
        << pays.LastError();
  }
  const Seen listed = press();
  EXPECT_EQ(listed.shown, 1) << (ui_.boxes.empty() ? "" : ui_.boxes.back().text);
  EXPECT_EQ(listed.rows, 1);
  EXPECT_EQ(listed.heading.indexOf(QString::fromUtf8("отвечать не на что")), -1) << listed.heading.toStdString();
  EXPECT_NE(listed.heading.indexOf(QString::fromUtf8("Платежи сохранены, но чеки по ним не напечатаны: 1")), -1)
      << listed.heading.toStdString();
}

}  // namespace
}  // namespace tp
