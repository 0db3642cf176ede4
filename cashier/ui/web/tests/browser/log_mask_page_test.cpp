// Secrets a real payment page writes through the bridge, in the spellings it
// may choose, never reach the logs in the clear.
#include <gtest/gtest.h>

#include <filesystem>

#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "key_fixture.h"
#include "ui_core/payment_queue.h"
#include "page_eval.h"
#include "ui_qt/payment_browser_form.h"
#include "web_fixture.h"

namespace tp {
namespace {

// Runs the script in the page and hands back what it returns, so a test can read it with toBool or
// toString.
QVariant Script(QWebEnginePage& page, const QString& js) { return Eval(page, js); }

bool PageReady(QWebEnginePage& page) { return WaitPageReady(page); }

TEST(CefBrowserSecrets, PageSecretsAreMaskedInEveryLog) {
  test::Installation inst({}, false);
  // The config directory has to exist before the terminal ini is written into it.
  std::filesystem::create_directories(GlobalVars().ConfigPath);
  // Points the homepage at secrets.html, the page whose leak() writes the secrets through the
  // bridge.
  WriteIniString(GlobalVars().TerminalIni, "Terminal", "Homepage", std::string(TEST_SITE_DIR) + "/secrets.html");
  InitGlobalVars(inst.program(), {}, true);
  TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
  QWebEngineProfile profile;
  TPaymentQueue queue(CashierVars());
  TPaymentBrowserForm form(queue, nullptr, &profile);
  form.SetServiceID(4);
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  QWebEnginePage& page = *form.Browser()->page();
  // leak() is called only once the page is ready, so its script and the bridge are there to
  // answer.
  ASSERT_TRUE(PageReady(page));
  ASSERT_TRUE(Script(page, "leak()").toBool());

  // Reads the three logs the page's text can reach: the page's JS log, its debug log and the
  // program's main log.
  const std::string js = test::LogText("JS"), debug = test::LogText("JS-debug"),
                    main = test::LogText(TLog::GetInstance().LogName());
  for (const std::string* log : {&js, &debug, &main}) {
    EXPECT_EQ(log->find("Sekret"), std::string::npos) << *log;
    EXPECT_EQ(log->find("1234 5678 9012 3456"), std::string::npos) << *log;
    EXPECT_EQ(log->find("4111 1111 1111 1111"), std::string::npos) << *log;
  }
  // The page's lines stay readable around what was masked.
  EXPECT_NE(js.find("[JS] login=kassir&password=***&amount=5"), std::string::npos) << js;
  // A card number keeps only its last four digits, as in ****3456, and the fields around it stay
  // as written.
  EXPECT_NE(js.find(R"("card_number":"****3456","acc":"9001")"), std::string::npos) << js;
  EXPECT_NE(js.find("оплата картой ****1111"), std::string::npos) << js;
  // The debug log names each bridge call, so a masked line there can still be traced to the call
  // that wrote it.
  EXPECT_NE(debug.find("function: \"set_form_position\""), std::string::npos) << debug;
  EXPECT_NE(main.find("Установлена новая позиция браузера платежей"), std::string::npos) << main;
  EXPECT_NE(main.find("не дошел до программы: password=***"), std::string::npos) << main;
}

}  // namespace
}  // namespace tp
