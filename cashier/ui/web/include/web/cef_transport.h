#pragma once
// The page side of the bridge in Qt WebEngine: the local site and the natives
// are served from one custom scheme; the injected script defines `cef`, each
// native a synchronous request to that scheme, so the page waits for the
// program's answer.
#include <string>

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineUrlRequestJob;

namespace tp {

class TCefProcessor;

// "tillpost://site/": the origin of the local site.
inline constexpr char kCefScheme[] = "tillpost";
inline constexpr char kCefHost[] = "site";

// Registers the scheme; must run before the application object is created.
void RegisterCefScheme();

// The script injected at document creation: the `cef` object whose natives
// call the program.
std::string CefTransportScript();

// The address of a file of the site folder with a query ("id=1&pay_id="):
// the file's path below `site_path` on the site's origin.
QUrl CefSiteUrl(const std::string& site_path, const std::string& file, const std::string& query);

// The script the program runs in the page after a report was printed.
std::string CefReportPrintedScript(const std::string& template_name);

// Serves the files of the site folder and the natives to pages of the site.
class TCefSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  TCefSchemeHandler(TCefProcessor& processor, std::string site_path, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  void Serve(QWebEngineUrlRequestJob* job);
  void ServeNative(QWebEngineUrlRequestJob* job, const std::string& name);
  void ServeFile(QWebEngineUrlRequestJob* job);

  TCefProcessor& FProcessor;
  std::string FSitePath;
};

// Installs the handler and the script on a profile (once per profile).
void InstallCefBridge(QWebEngineProfile* profile, TCefSchemeHandler* handler);

// Takes back what InstallCefBridge added.
void UninstallCefBridge(QWebEngineProfile* profile, TCefSchemeHandler* handler);

// The local-storage entry "CRisActivated" goes once per run: the first page
// of each origin after a start deletes it. `run_token` tells one run from
// the next; CefRunToken() is this process's.
std::string CefStorageCleanupScript(const std::string& run_token);
void InstallCefStorageCleanup(QWebEngineProfile* profile, const std::string& run_token);
const std::string& CefRunToken();

// Runs a script in the page's main frame.
void ExecJS(QWebEnginePage* page, const std::string& js);

}  // namespace tp
