#include "ui_qt/payment_browser_form.h"

#include <chrono>
#include <thread>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "report/data_module.h"
#include "ui_qt/barcode_scaner_form.h"
#include "web/cef_transport.h"

namespace tp {

namespace {

// A page that takes longer to load than this is named in the log.
constexpr qint64 kSlowPageLoadMs = 3000;

TFormRect ToRect(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

TFormGeometry GeometryOf(const QWidget* w) {
  const QRect outer = w->frameGeometry();
  const QRect client = w->geometry();
  return {ToRect(outer), outer.width() - client.width(), outer.height() - client.height()};
}

QScreen* ScreenOf(const QWidget* w) {
  QScreen* s = w ? w->screen() : nullptr;
  return s ? s : QGuiApplication::primaryScreen();
}

// The payment page: its script's dialogs (alert, confirm, prompt) are the
// engine's modal boxes, but one asked for less than kPageScanRetryAfter
// after the cashier closed the last is not shown (alert returns, confirm
// and prompt answer as cancelled): a page asking again and again cannot
// keep the cashier from the payment window's Escape and close button.
class TPaymentWebPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptAlert(const QUrl& origin, const QString& msg) override {
    if (Held("alert")) return;
    QWebEnginePage::javaScriptAlert(origin, msg);
    FClosed.start();
  }
  bool javaScriptConfirm(const QUrl& origin, const QString& msg) override {
    if (Held("confirm")) return false;
    const bool answer = QWebEnginePage::javaScriptConfirm(origin, msg);
    FClosed.start();
    return answer;
  }
  bool javaScriptPrompt(const QUrl& origin, const QString& msg, const QString& value, QString* result) override {
    if (Held("prompt")) return false;
    const bool answer = QWebEnginePage::javaScriptPrompt(origin, msg, value, result);
    FClosed.start();
    return answer;
  }

 private:
  bool Held(const char* kind) const {
    if (!FClosed.isValid() || FClosed.elapsed() >= kPageScanRetryAfter.count()) return false;
    PageLogRefusal("script dialog held", std::string("[TPaymentBrowserForm] Окно страницы не показано: ") + kind +
                                             " less than " + std::to_string(kPageScanRetryAfter.count()) +
                                             " ms after the cashier closed the last",
                   lmWarning);
    return true;
  }
  QElapsedTimer FClosed;
};

}  // namespace

TPaymentBrowserForm::TPaymentBrowserForm(TPaymentQueue& queue, QWidget* main_form, QWebEngineProfile* profile)
    : QDialog(main_form),
      FMainForm(main_form),
      FProfile(profile ? profile : QWebEngineProfile::defaultProfile()),
      FPage(queue, *this) {
  setWindowTitle(QString::fromUtf8("Параметры платежа"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  FPage.OnCreateReport = [](const std::string& text) { return DModule().CreateCustomReportText(text); };
  DModule().OnReportPrinted = [this](const std::string& name) { ExecJS(CefReportPrintedScript(name)); };
  BindBarcodeWindow(FPage, [this]() -> TBarCodeScanerForm& { return BarCodeScanerForm(); });
  FCefProcessor.BindHost(FPage);
  FCefProcessor.OnPageBox = [this](const std::string& text, const std::string&, int) { TellCashier(text); };
  FSchemeHandler = new TCefSchemeHandler(FCefProcessor, GlobalVars().SitePath, this);
  InstallCefBridge(FProfile, FSchemeHandler);
  InstallCefStorageCleanup(FProfile, CefRunToken());

  // The developer tools reach into the page and the program's natives: for
  // the developers' "-dev" runs only, not for whoever is at the desk.
  if (GlobalVars().DevMode) {
    auto* dev_tools = new QShortcut(QKeySequence(Qt::Key_F12), this);
    connect(dev_tools, &QShortcut::activated, this, [this] { ShowDevTools(); });
  }
  // Escape leaves the window as its close does, before the page sees the
  // key: a page that keeps its keys to itself cannot keep the cashier.
  auto* leave = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
  connect(leave, &QShortcut::activated, this, [this] {
    if (isVisible()) reject();
  });
  auto* reload = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(reload, &QShortcut::activated, this, [this] {
    if (FBrowser) FBrowser->reload();
  });
}

TPaymentBrowserForm::~TPaymentBrowserForm() {
  DModule().OnReportPrinted = nullptr;
  FreeBrowser();
  delete FBrowser;
  delete FDevTools;
  UninstallCefBridge(FProfile, FSchemeHandler);
}

void TPaymentBrowserForm::setVisible(bool visible) {
  // The browser goes in before the window's native side is made: Qt picks
  // the window's surface by the children it has then, and the first GL child
  // added to a window already made has the window destroyed and made again,
  // losing the keys typed meanwhile.
  if (visible && !isVisible() && !FBrowser) {
    PlaceOnShow();
    CreateBrowser();
  }
  QDialog::setVisible(visible);
}

void TPaymentBrowserForm::PlaceOnShow() {
  const TFormRect main = FMainForm ? ToRect(FMainForm->frameGeometry()) : ToRect(ScreenOf(this)->availableGeometry());
  const TFormRect work = ToRect(ScreenOf(FMainForm ? FMainForm : this)->availableGeometry());
  const nlohmann::json position = LoadTemplatePosition(GlobalVars().ServicesTmplDB, FPage.ServiceID);
  SetGeometry(PlacePaymentForm(GeometryOf(this), position, main, work));
}

void TPaymentBrowserForm::CreateBrowser() {
  auto* view = new QWebEngineView(this);
  view->setPage(new TPaymentWebPage(FProfile, view));
  LimitCefNavigation(view->page());
  // A page left for another gives up its server requests at once.
  StampCefPage(view->page(), &FCefProcessor,
               [this](std::uint64_t load) { QMetaObject::invokeMethod(this, [this, load] { FPage.PageLeft(load); }); });
  QWebEngineSettings* s = view->settings();
  s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  s->setAttribute(QWebEngineSettings::AutoLoadImages, true);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, true);
  // The site's pages reach the site only (and the program through it).
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::LinksIncludedInFocusChain, false);
  // The pages' default font is the desk's own.
  const QFont desk = QApplication::font();
  for (auto family : {QWebEngineSettings::StandardFont, QWebEngineSettings::SansSerifFont})
    s->setFontFamily(family, desk.family());
  const int px = desk.pixelSize() > 0 ? desk.pixelSize() : qRound(desk.pointSizeF() * logicalDpiY() / 72.0);
  if (px > 0) s->setFontSize(QWebEngineSettings::DefaultFontSize, px);
  view->setAcceptDrops(false);
  // Until the page has loaded the window says so: the first page of a run
  // waits for the engine's helper processes to start.
  auto* sign = new QLabel(QString::fromUtf8("Загрузка страницы…"), this);
  sign->setObjectName("PageLoading");
  sign->setAlignment(Qt::AlignCenter);
  sign->setMargin(12);
  QFont bigger = sign->font();
  bigger.setPointSizeF(bigger.pointSizeF() * 1.3);
  sign->setFont(bigger);
  static_cast<QVBoxLayout*>(layout())->addWidget(sign, 0);
  FLoading = sign;
  // What a page's call would have shown in a box, told in the window.
  auto* notice = new QLabel(this);
  notice->setObjectName("PageNotice");
  notice->setWordWrap(true);
  notice->setMargin(8);
  notice->setStyleSheet("QLabel { background: #fff3cd; color: #5c4400; }");
  notice->hide();
  static_cast<QVBoxLayout*>(layout())->addWidget(notice, 0);
  FNotice = notice;
  FLoadTime.start();
  connect(view, &QWebEngineView::loadStarted, sign, [this, sign] {
    FLoadTime.start();
    sign->show();
  });
  connect(view, &QWebEngineView::loadFinished, sign, [this, sign](bool) {
    sign->hide();
    // A slow load is named, so the time can be traced to its cause.
    const qint64 took = FLoadTime.elapsed();
    if (took > kSlowPageLoadMs)
      PageLog("[TPaymentBrowserForm] Страница платежа загружалась [" + std::to_string(took) + "] мс", lmWarning);
  });
  static_cast<QVBoxLayout*>(layout())->addWidget(view, 1);
  FBrowser = view;
  FPage.PageOpened();
  view->load(CefSiteUrl(GlobalVars().SitePath, GlobalVars().HomePage, FPage.PageQuery()));
  view->setFocus();
}

void TPaymentBrowserForm::FreeBrowser() {
  // The background statements its pages left waiting get a bounded time
  // to run, then go with it.
  TAsyncUpdateSQL::Close(&FCefProcessor);
  // Its server requests still running end (each within about a second).
  FPage.EndRequests();
  // Its report being laid out is shown not; the worker ends at its next step.
  DModule().CancelPageReport();
  if (FDevTools) {
    FDevTools->close();
    FDevTools->deleteLater();
  }
  if (FLoading) {
    FLoading->hide();
    FLoading->deleteLater();
    FLoading = nullptr;
  }
  if (FNotice) {
    FNotice->hide();
    FNotice->deleteLater();
    FNotice = nullptr;
  }
  if (FBrowser) {
    FBrowser->page()->setDevToolsPage(nullptr);
    FBrowser->hide();
    FBrowser->deleteLater();
    FBrowser = nullptr;
  }
}

void TPaymentBrowserForm::ShowDevTools() {
  if (!FBrowser || !GlobalVars().DevMode) return;
  if (!FDevTools) {
    FDevTools = new QWebEngineView();
    FDevTools->setAttribute(Qt::WA_DeleteOnClose);
    FDevTools->setPage(new QWebEnginePage(FProfile, FDevTools));
    FDevTools->resize(900, 600);
    FBrowser->page()->setDevToolsPage(FDevTools->page());
  }
  FDevTools->show();
  FDevTools->raise();
}

void TPaymentBrowserForm::TellCashier(const std::string& text) {
  if (!FNotice) return;
  // Told once: a page asking again changes at most the text of the line.
  FNotice->setText(QString::fromStdString(text).replace("\r\n", "\n"));
  FNotice->show();
}

void TPaymentBrowserForm::done(int r) {
  FreeBrowser();
  EnableBarcodeScanner();
  QDialog::done(r);
}

void TPaymentBrowserForm::ExecJS(const std::string& JS) {
  if (!FBrowser) return;
  tp::ExecJS(FBrowser->page(), JS);
  for (int i = 0; i < 6; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QApplication::processEvents();
  }
}

void TPaymentBrowserForm::ClosePaymentWindow() {
  // The page gets its answer first; the browser goes afterwards.
  QTimer::singleShot(0, this, [this] {
    if (isVisible()) accept();
  });
}

void TPaymentBrowserForm::EnableBarcodeScanner() {
  if (OnEnableBarcodeScanner) OnEnableBarcodeScanner();
}

TFormGeometry TPaymentBrowserForm::Geometry() { return GeometryOf(this); }

void TPaymentBrowserForm::SetGeometry(const TFormGeometry& g) {
  move(g.Outer.Left, g.Outer.Top);
  resize(std::max(1, g.Outer.Width - g.FrameWidth), std::max(1, g.Outer.Height - g.FrameHeight));
}

TScreenFacts TPaymentBrowserForm::ScreenFacts() {
  TScreenFacts f;
  const QList<QScreen*> screens = QGuiApplication::screens();
  QScreen* primary = QGuiApplication::primaryScreen();
  for (int i = 0; i < screens.size(); ++i) {
    f.Monitors.push_back({ToRect(screens[i]->geometry()), ToRect(screens[i]->availableGeometry())});
    if (screens[i] == primary) f.Primary = i;
    if (screens[i] == ScreenOf(FMainForm ? FMainForm : this)) f.MainFormMonitor = i;
    if (screens[i] == ScreenOf(this)) f.BrowserFormMonitor = i;
  }
  if (primary) {
    f.Desktop = ToRect(primary->virtualGeometry());
    f.DesktopWorkArea = ToRect(primary->availableGeometry());
  }
  if (FMainForm) f.MainForm = GeometryOf(FMainForm);
  f.BrowserForm = GeometryOf(this);
  return f;
}

TBarCodeScanerForm& TPaymentBrowserForm::BarCodeScanerForm() {
  if (!FBarCodeForm) FBarCodeForm = new TBarCodeScanerForm(FMainForm, this);
  return *FBarCodeForm;
}

void TPaymentBrowserForm::ProcessMessages() { QApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

}  // namespace tp
