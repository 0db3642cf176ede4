// The register plug-in's own settings window, opened by the program as the
// menu item "Настройки драйвера ККМ" opens it: the fiscal server plug-in's
// answers about its held receipts ask the program's check of the right, on
// the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "../../core/tests/ui_fixture.h"
#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_db.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "qt_app.h"

namespace fs = std::filesystem;

namespace tp {
namespace {

class RegisterPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TILLPOST_HOST_PROGRAM", (GlobalVars().AppPath + "Tillpost").c_str(), 1);
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    fs::create_directories(GlobalVars().AppPath + "Fiscal");
    fs::create_symlink(PRINTGATE_PATH, GlobalVars().AppPath + "Fiscal/Printgate.so");
    WriteIniInteger(GlobalVars().FiscalIni, "Fiscal", "FRIndex", 3);
    // A fiscal server that is not there: nothing could reach it anyway.
    TSQLiteDB settings(GlobalVars().DatabasePath + "settings.db");
    ASSERT_TRUE(settings.ExecSQL("INSERT OR REPLACE INTO [settings] ([key], [value]) VALUES ('PrintgateSettings', "
                                 "'{\"hosts\":[\"127.0.0.1\"],\"main_port\":9,\"notify_port\":9}');"))
        << settings.LastError();
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Init(3));
    // Two receipts held by the queue for the cashier to settle.
    TSQLiteDB queue(GlobalVars().DatabasePath + "Printgate.db");
    for (const auto& [id, amount] : {std::pair<const char*, double>{"H1", 10.5}, {"H2", 20}}) {
      ASSERT_TRUE(queue.ExecSQL("INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, '{}', -2);", {id}))
          << queue.LastError();
      ASSERT_TRUE(queue.ExecSQL("INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES (?, ?, 1);",
                                {id, amount}))
          << queue.LastError();
    }
  }
  void TearDown() override {
    SetFiscalPermissionHandler(nullptr);
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    ::unsetenv("TILLPOST_HOST_PROGRAM");
  }
  std::int64_t Status(const std::string& id) {
    TSQLiteDB queue(GlobalVars().DatabasePath + "Printgate.db");
    if (!queue.Select("SELECT [status] FROM [receipts] WHERE [id] = ?;", {id}) || queue.Query().IsEmpty()) return -100;
    return queue.Query().Fields(0).AsInteger();
  }
  // Opens the window as the menu item does, answers "Не отправлять" for the
  // first held receipt and "Отправить на сервер" for the next (each question
  // with "yes") and closes it; the window's last word on a held receipt.
  QString AnswerBoth() {
    int step = 0, clicked = 0;
    QString state;
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w) return;
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        QMetaObject::invokeMethod(box->button(QMessageBox::Yes), "click", Qt::QueuedConnection);
        return;
      }
      auto* list = w->findChild<QTableWidget*>("lvHeldReceipts");
      auto* keep = w->findChild<QPushButton*>("btKeepHeld");
      auto* send = w->findChild<QPushButton*>("btSendHeld");
      auto* label = w->findChild<QLabel*>("lbHeldState");
      if (!list || !keep || !send || !label) return;
      // Each step once the answer before it has been through the check.
      // Clicked from the loop, not from here: the question runs a loop of its own.
      auto click = [&clicked](QPushButton* b) {
        QTimer::singleShot(0, b, [b, &clicked] {
          b->click();
          ++clicked;
        });
      };
      if (step == 0) {
        list->setCurrentCell(0, 0);
        click(keep);
        step = 1;
      } else if (step == 1 && clicked == 1) {
        list->setCurrentCell(0, 0);
        click(send);
        step = 2;
      } else if (step == 2 && clicked == 2) {
        state = label->text();
        step = 3;
        QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection);
      }
    });
    driver.start();
    EXPECT_TRUE(TFiscalPluginConnector::GetInstance().ShowProperties());
    driver.stop();
    EXPECT_EQ(step, 3) << "the window was not driven to its end";
    return state;
  }

  QApplication& app_ = test::App();
  test::UIInstallation inst_;
  test::RecordingUI ui_;
};

TEST_F(RegisterPropertiesTest, HeldReceiptsOfTheFiscalServerAreSettledOnlyWithTheRight) {
  std::vector<std::string> rights;
  bool granted = false;
  SetFiscalPermissionHandler([&](const std::string& p) {
    rights.push_back(p);
    return granted;
  });
  // Refused: neither answer settles; nothing is dropped or sent.
  EXPECT_EQ(AnswerBoth(), QString::fromUtf8("Решение по чеку № 1 не сохранено: нет разрешения"));
  EXPECT_EQ(rights, std::vector<std::string>(2, "delete_broken_pay"));
  EXPECT_EQ(Status("H1"), -2);
  EXPECT_EQ(Status("H2"), -2);

  // Granted: the first is not sent, the second goes to the server.
  granted = true;
  EXPECT_EQ(AnswerBoth(), QString::fromUtf8("Чек № 2 передан на отправку"));
  EXPECT_EQ(rights, std::vector<std::string>(4, "delete_broken_pay"));
  EXPECT_EQ(Status("H1"), -3);
  EXPECT_EQ(Status("H2"), 0);
}

// Without a check given by the program the window settles nothing.
TEST_F(RegisterPropertiesTest, WithoutTheProgramsCheckNothingIsSettled) {
  EXPECT_EQ(AnswerBoth(), QString::fromUtf8("Решение по чеку № 1 не сохранено: нет разрешения"));
  EXPECT_EQ(Status("H1"), -2);
  EXPECT_EQ(Status("H2"), -2);
}

}  // namespace
}  // namespace tp
