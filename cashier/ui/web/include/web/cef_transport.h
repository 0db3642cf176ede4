#pragma once
// The page side of the bridge in Qt WebEngine: the local site and the natives
// are served from one custom scheme; the injected script defines `cef`, each
// native a synchronous request to that scheme, so the page waits for the
// program's answer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include "web/cef_call_chunks.h"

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
// call the program, with the RTC interfaces removed from the frame and from
// every frame of its origin the page makes below it, blank or nested, before
// the page can reach them (CefNoPeerConnectionScript).
std::string CefTransportScript();
std::string CefNoPeerConnectionScript();

// Switches of the browser engine for the payment pages (to go into
// QTWEBENGINE_CHROMIUM_FLAGS before the engine starts): no name lookup, and
// WebRTC only through a proxy that cannot be reached.
std::vector<std::string> CefEngineFlags();

// The address of a file of the site folder with a query ("id=1&pay_id="):
// the file's path below `site_path` on the site's origin.
QUrl CefSiteUrl(const std::string& site_path, const std::string& file, const std::string& query);

// The script the program runs in the page after a report was printed.
std::string CefReportPrintedScript(const std::string& template_name);

// Argument texts longer than this many UTF-16 units travel in pieces.
inline constexpr std::size_t kCefArgPiece = 65536;

// Serves the files of the site folder and the natives to pages of the site.
class TCefSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  TCefSchemeHandler(TCefProcessor& processor, std::string site_path, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // Bytes the argument pieces of unfinished calls may hold together; a call
  // beyond it, or beyond its native's bound (CefCallBound), is refused as its
  // pieces arrive, with a logged error, and answered false.
  void SetMaxCallSize(std::size_t bytes) { FPieces.SetMaxBytes(bytes); }

 private:
  void Serve(QWebEngineUrlRequestJob* job);
  void ServeNative(QWebEngineUrlRequestJob* job, const std::string& name);
  void ServeFile(QWebEngineUrlRequestJob* job);
  // A page's document says it is there with `key` (StampCefPage).
  void NewDocument(const std::string& key);
  void Reply(QWebEngineUrlRequestJob* job, const nlohmann::json& reply);
  void Refuse(QWebEngineUrlRequestJob* job, const std::string& name);

  TCefProcessor& FProcessor;
  std::string FSitePath;
  TCefCallChunks FPieces;
};

// Installs the handler and the script on a profile (once per profile), and
// confines the profile's pages to the site: a request to anything but
// "tillpost://site" (or the engine's own developer tools) is blocked.
void InstallCefBridge(QWebEngineProfile* profile, TCefSchemeHandler* handler);

// Whether a page of the profile may load or navigate to the address.
bool CefAddressAllowed(const QUrl& url);

// Lets the page navigate within the site only.
void LimitCefNavigation(QWebEnginePage* page);

// Names the page load of each of the page's calls to the natives: each
// document the page's main frame makes is a page of its own, of the window
// `window`, named by a random token the program stamps on the calls (in a
// header; one the page sets is replaced, one the program did not give names
// no page). A document is known as it is made, by a key the script of an
// isolated world sends, good once; a navigation that leaves the document
// shown (a download, a failed or stopped load, a fragment) makes no new
// page. The handler runs a stamped call in its page's scope
// (TPageLoadScope). As the next document is made, the statements the one it
// showed queued end within a bounded time (TAsyncUpdateSQL::Leave).
// `on_left`, when given, is told the load of the document shown as the page
// starts to load another, and of the one left as the next is made (any
// thread): its requests end.
void StampCefPage(QWebEnginePage* page, const void* window, std::function<void(std::uint64_t)> on_left = {});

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
