#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>

#include <nlohmann/json.hpp>

#include "key_fixture.h"
#include "web/cef_processor.h"
#include "web/cef_transport.h"

namespace tp {
namespace {

// Runs a script in the page and waits for its value.
QVariant Eval(QWebEnginePage& page, const QString& js) {
  QVariant value;
  bool done = false;
  QEventLoop loop;
  page.runJavaScript(js, QWebEngineScript::MainWorld, [&](const QVariant& v) {
    value = v;
    done = true;
    loop.quit();
  });
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  if (!done) loop.exec();
  return value;
}

// Waits until the script's value is not null (or 20 s passed).
QVariant WaitFor(QWebEnginePage& page, const QString& js) {
  for (int i = 0; i < 400; ++i) {
    QVariant v = Eval(page, js);
    if (v.isValid() && !v.isNull()) return v;
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return {};
}

bool Load(QWebEnginePage& page, const QUrl& url) {
  bool ok = false;
  QEventLoop loop;
  QObject::connect(&page, &QWebEnginePage::loadFinished, &loop, [&](bool r) {
    ok = r;
    loop.quit();
  });
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  page.load(url);
  loop.exec();
  return ok;
}

TEST(CefBrowser, PageCallsNativesSynchronouslyAndOtherOriginsAreRefused) {
  test::Installation inst({}, false);
  TCefProcessor cef;
  cef.SitePath = TEST_SITE_DIR "/";
  std::vector<std::string> saved;
  cef.OnGetSoftVersion = [] { return std::string("1.2.3.4"); };
  cef.OnSavePay = [&](const std::string& text) {
    saved.push_back(text);
    return true;
  };

  QWebEngineProfile profile;  // off the record: nothing kept on disk
  TCefSchemeHandler handler(cef, TEST_SITE_DIR "/");
  InstallCefBridge(&profile, &handler);
  QWebEnginePage page(&profile);
  ASSERT_TRUE(Load(page, CefSiteUrl(TEST_SITE_DIR "/", TEST_SITE_DIR "/index.html", "id=5&pay_id=")));

  const QVariant json = WaitFor(page, "window.results ? JSON.stringify(window.results, "
                                      "function(k, v) { return v === undefined ? '<undefined>' : v; }) : null");
  ASSERT_TRUE(json.isValid());
  const auto r = nlohmann::json::parse(json.toString().toStdString());
  EXPECT_EQ(r["search"], "?id=5&pay_id=");
  EXPECT_EQ(r["version"], "1.2.3.4");
  EXPECT_EQ(r["valid"], true);
  EXPECT_EQ(r["outside"], false);
  EXPECT_EQ(r["guarded"], "<undefined>");
  EXPECT_EQ(r["mkkp"], "<undefined>");
  EXPECT_EQ(r["fee"], nlohmann::json::parse(R"({"enable":false,"fee":0,"min_fee":0})"));
  EXPECT_EQ(r["iconv"], "Привет");
  EXPECT_EQ(r["iconvFalse"], false);
  EXPECT_EQ(r["umarsh"], "ERROR: Not init");
  EXPECT_EQ(r["saved"], true);
  ASSERT_EQ(saved.size(), 1u);
  const auto pays = nlohmann::json::parse(saved[0]);
  EXPECT_EQ(pays[0]["params"]["id"], "p1");
  EXPECT_EQ(pays[0]["params"]["amount_pl"], 100);

  // The program calls into the page.
  ExecJS(&page, CefReportPrintedScript("it's.json"));
  EXPECT_EQ(WaitFor(page, "window.printed || null").toString().toStdString(), "it's.json");

  // A page of another origin gets `cef`, but its calls never reach the program.
  bool called = false;
  cef.OnGetSoftVersion = [&] {
    called = true;
    return std::string("x");
  };
  page.setHtml("<script>window.v = String(cef.soft_version());</script>", QUrl("http://other.invalid/"));
  EXPECT_EQ(WaitFor(page, "window.v || null").toString().toStdString(), "undefined");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tp

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tp::RegisterCefScheme();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
