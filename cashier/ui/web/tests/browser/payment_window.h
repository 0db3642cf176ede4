#pragma once
// The payment window of the browser tests: an installation whose home page
// is a page of the test's own, the window shown on it, the loop pumped
// while the test waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "key_fixture.h"
#include "page_eval.h"
#include "temp_dir.h"
#include "ui_qt/payment_browser_form.h"

namespace tp {

namespace test {

// An installation whose home page is `text`, written as `file` into a site
// folder of its own; its log in the installation's log folder.
struct TPageSite {
  TPageSite(const std::string& file, const std::string& text) : inst({}, false), site(root / "site/") {
    std::filesystem::create_directories(site);
    std::ofstream(site + file) << text;
    std::filesystem::create_directories(GlobalVars().ConfigPath);
    WriteIniString(GlobalVars().TerminalIni, "Terminal", "Homepage", site + file);
    InitGlobalVars(inst.program(), {}, true);
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
  }

  Installation inst;
  TempDir root;
  std::string site;
};

}  // namespace test

// Runs the event loop until `done` holds, looking every 50 ms; false when
// it still does not after `limit_ms`.
inline bool PumpUntil(const std::function<bool()>& done, int limit_ms = 30000) {
  for (int waited = 0; !done(); waited += 50) {
    if (waited >= limit_ms) return false;
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Shows the payment window on service 7 and waits for its page to say
// `window.ready = 1` (WaitPageReady's tries, each up to a minute).
inline ::testing::AssertionResult ShowPaymentPage(TPaymentBrowserForm& form) {
  form.SetServiceID(7);
  form.show();
  if (!form.Browser()) return ::testing::AssertionFailure() << "the window shows no browser";
  if (!WaitPageReady(*form.Browser()->page(), "window.ready === 1", 60000))
    return ::testing::AssertionFailure() << "its page never said it was ready";
  return ::testing::AssertionSuccess();
}

}  // namespace tp
