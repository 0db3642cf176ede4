// Tillpost: the cashier workstation.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QWebEngineProfile>

#include "foundation/global_vars.h"
#include "exchange/dm_sender.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/dispatcher.h"
#include "platform/system.h"
#include "ui_core/program_entry.h"
#include "ui_qt/login_form.h"
#include "ui_qt/main_form.h"
#include "ui_qt/program_context.h"
#include "ui_qt/qt_services.h"
#include "ui_qt/wait_form.h"
#include "web/cef_transport.h"

namespace {

// Browser engine settings go in before the engine starts.
void PrepareBrowserEngine(const tp::TBrowserEngineSettings& s) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(s.LogFile).parent_path(), ec);
  std::string flags = "--enable-logging --log-level=" + std::to_string(s.LogSeverity) + " --log-file=" + s.LogFile +
                      " --lang=" + s.Locale;
  for (const std::string& f : tp::CefEngineFlags()) flags += " " + f;
  if (const char* old = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = std::string(old) + " " + flags;
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  // The engine's GL context report at every start (QT_LOGGING_RULES still decides).
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);  // what the program creates is its owner's only
  tp::platform::SetCommandLine(argc, argv);
  tp::InitGlobalVarsFromProcess();
  std::signal(SIGPIPE, SIG_IGN);
  tp::TLog::SetFlavour(tp::TLogFlavour::Program);
  tp::TLog& log = tp::TLog::GetInstance();

  // One program per installation: the lock lies in its own flags folder.
  tp::TSingleInstance instance(tp::GlobalVars().FlagsPath);
  if (!tp::GlobalVars().DevMode && !instance.Acquire()) {
    if (!instance.Error().empty()) {
      log.Add("[Tillpost] Не удалось открыть файл блокировки [" + instance.LockFile() + "] [" + instance.Error() + "]",
              tp::lmError);
      return 1;
    }
    log.Add("Попытка повторного запуска программы", tp::lmInfo);
    return 0;
  }

  const tp::TBrowserEngineSettings engine = tp::MakeBrowserEngineSettings(tp::GlobalVars().AppPath, tp::GlobalVars().LogPath);
  PrepareBrowserEngine(engine);

  tp::RegisterCefScheme();
  tp::platform::Dispatcher dispatcher;
  tp::platform::SetMainDispatcher(&dispatcher);
  tp::TTillpostApplication app(argc, argv);
  tp::TQtUIServices services;
  tp::SetUIServices(&services);

  tp::TDispatcherDriver driver(dispatcher);
  // The engine's own start (its helper processes) waits until the cashier
  // is in: the login window needs none of it.
  auto start_engine = [&engine, &log]() -> bool {
    try {
      QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
      if (!profile) throw std::runtime_error("no browser profile");
      profile->setCachePath(QString::fromStdString(engine.CachePath));
      profile->setHttpAcceptLanguage(QString::fromStdString(engine.Locale));
      return true;
    } catch (const std::exception& e) {
      const std::string text = tp::BrowserEngineLoadFailureText(e.what());
      log.Add(text, tp::lmError);
      QMessageBox::critical(nullptr, QString::fromUtf8("Ошибка инициализации"),
                            QString::fromStdString(text).replace("\r\n", "\n"));
      return false;
    }
  };
  int rc = 0;
  {
    // Deciphered before the windows exist: a start-up box may hold the
    // main window's creation.
    tp::TAutoCredentials creds = tp::ReadAutoCredentials(tp::platform::CommandLineArgs(), tp::GetStringCipherKey());
    if (creds.Undecipherable)
      log.Add("Логин и пароль командной строки не расшифрованы; ожидается ручной вход", tp::lmWarning);

    // The windows and their controllers work on the program's own folders
    // and cashier values.
    const tp::TDeskContext desk = tp::ProgramDeskContext();
    tp::TMainForm main_form(desk);
    services.SetOwner(&main_form);
    main_form.SetBrowserEngineStart(start_engine);
    tp::TWaitForm wait_form(&main_form);
    tp::TLoginForm login_form(desk, &wait_form, &main_form);
    main_form.SetForms(&wait_form, &login_form);
    QObject::connect(&main_form, &tp::TMainForm::CloseShiftRequested, &main_form,
                     [&main_form] { main_form.ShowZReportForm(&main_form.ShiftReports()); });
    services.SetWaitForm(&wait_form);
    std::unique_ptr<tp::TDMSender> sender;
    try {
      sender = std::make_unique<tp::TDMSender>();
      main_form.SetSender(sender.get());
    } catch (const std::exception& e) {
      log.Add("[Tillpost] Модуль обмена не создан: " + std::string(e.what()), tp::lmError);
    }

    if (creds.Valid()) {
      login_form.Controller().AutoLogin = creds.Login;
      login_form.Controller().AutoPassword = creds.Password;
    }
    std::fill(creds.Login.begin(), creds.Login.end(), '\0');
    std::fill(creds.Password.begin(), creds.Password.end(), '\0');

    // TILLPOST_LOGIN_SHOWN set: the time the login window was first shown
    // and free for input goes to standard error ("login window shown
    // <seconds since the epoch>"); "close" then cancels the login.
    if (const char* mode = std::getenv("TILLPOST_LOGIN_SHOWN")) {
      const bool close = std::strcmp(mode, "close") == 0;
      QObject::connect(&login_form, &tp::TLoginForm::FirstShown, &login_form, [&login_form, close] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::fprintf(stderr, "login window shown %lld.%09ld\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
        std::fflush(stderr);
        if (close) login_form.reject();
      });
    }
    main_form.show();
    rc = app.exec();
    services.SetOwner(nullptr);
    services.SetWaitForm(nullptr);
  }
  // The pages' background statements: what still runs is ended, what
  // waits is dropped.
  tp::TAsyncUpdateSQL::StopAll();
  tp::FlushPageLogs();  // what the pages' quiet end left held or counted
  tp::SetUIServices(nullptr);
  dispatcher.Stop();
  tp::platform::SetMainDispatcher(nullptr);
  return rc;
}
