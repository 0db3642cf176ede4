// What a real payment page makes the workstation write to its logs: its
// texts cut, within the day's budget, and the event loop not held by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "hang_guard.h"
#include "key_fixture.h"
#include "loop_watch.h"
#include "page_eval.h"
#include "page_sql/page_budget.h"
#include "payment_window.h"
#include "temp_dir.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/payment_browser_form.h"
#include "web_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

// Bytes of every log file of both copies.
std::int64_t AllLogBytes() {
  std::int64_t n = 0;
  for (const std::string& root : {GlobalVars().LogPath, TLog::GetInstance().SysLogPath()}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.is_regular_file(ec) && e.path().extension() == ".log") n += static_cast<std::int64_t>(e.file_size(ec));
  }
  return n;
}

const char kLogPage[] = R"JS(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
var big = "L".repeat(10 << 20), near = "N".repeat((1 << 20) - 4096),
    controls = "\x01\x02\x1b\x7f".repeat(((1 << 20) - 4096) / 4);
// 10 MiB texts, and in turn texts just within the bridge's bound.
window.flood = function(ms) {
  var t0 = Date.now(), n = 0, ok = 0;
  while (Date.now() - t0 < ms) { n++; if (cef.log((n % 2 ? big : near) + n) === true) ok++; }
  return JSON.stringify([n, ok]);
};
window.logControls = function() { return cef.log(controls); };
window.ready = 1;
</script></body></html>)JS";

// A page logging 10 MiB texts, and texts just within the bridge's bound,
// for 15 s grows both log copies together by at most the day's budget of
// each and a little more; a text the bridge takes is written cut.
TEST(PageLogBudget, APageLoggingHugeTextsStaysWithinTheDaysBudget) {
  const test::TPageSite desk("log.html", kLogPage);
  SetPageBudgetSettings(TPageBudgetSettings{});  // the real budget
  ForgetPageBudgets();
  test::THangGuard guard("a page logging huge texts", std::chrono::seconds(300));
  QWebEngineProfile profile;
  TPaymentQueue queue(CashierVars());
  TPaymentBrowserForm form(queue, nullptr, &profile);
  ASSERT_TRUE(ShowPaymentPage(form));
  QWebEnginePage& page = *form.Browser()->page();

  // One text of control characters.
  {
    TLoopWatch watch;
    const std::int64_t before = AllLogBytes();
    const QVariant answer = Eval(page, "logControls()", 60000);
    EXPECT_EQ(answer.toString().toStdString(), "true");
    std::printf("a 1 MiB text of control characters (answered %s): the event loop held %.2f s, the logs +%lld "
                "bytes\n",
                answer.toString().toStdString().c_str(), watch.LongestSeconds(),
                static_cast<long long>(AllLogBytes() - before));
    const std::string js = test::LogText("JS");
    const std::size_t line = js.size() - std::min(js.size(), js.rfind("[JS]"));
    std::printf("its line in the JS log: %zu bytes\n", line);
    // Cut to 4 KiB, each control character shown escaped.
    EXPECT_LE(line, std::size_t{4} * 4096 + 256);
  }

  const std::int64_t before = AllLogBytes();
  const auto start = std::chrono::steady_clock::now();
  const std::string calls = Eval(page, "flood(15000)", 120000).toString().toStdString();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::int64_t grown = AllLogBytes() - before;
  std::printf("15 s of 10 MiB and 1 MiB texts through a real page: [calls, answered true] %s in %.1f s, both logs +%.1f MiB\n",
              calls.c_str(), took, static_cast<double>(grown) / (1 << 20));
  const auto counts = nlohmann::json::parse(calls, nullptr, false);
  ASSERT_TRUE(counts.is_array() && counts.size() == 2) << calls;
  EXPECT_GT(counts[0].get<int>(), 0);
  EXPECT_LE(grown, std::int64_t{144} << 20);
  // The texts within the bound were taken, and are there cut.
  EXPECT_GT(counts[1].get<int>(), 0) << calls;
  const std::string js = test::LogText("JS");
  EXPECT_NE(js.find("[JS] " + std::string(4096, 'N') + "… (104448"), std::string::npos);
  EXPECT_EQ(js.find(std::string(4097, 'N')), std::string::npos);
  form.reject();
}

}  // namespace
}  // namespace tp
