#include "web/cef_transport.h"

#include <unistd.h>

#include <filesystem>

#include <QBuffer>
#include <QFile>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <nlohmann/json.hpp>

#include "foundation/log.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "web/cef_processor.h"

namespace tp {

namespace {

const char kNativePath[] = "/__cef__/";
const char kCallName[] = "__tillpostNative";

bool IsSiteOrigin(const QUrl& url) {
  return url.scheme() == kCefScheme && url.host() == kCefHost && url.port() == -1;
}

QByteArray MimeOf(const std::string& file) {
  const std::string ext = std::filesystem::path(file).extension().string();
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"}, {".htm", "text/html"},        {".js", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".txt", "text/plain"}};
  for (const auto& [e, type] : kTypes)
    if (platform::LowerCase(ext) == e) return type;
  return "application/octet-stream";
}

TCefArgs ParseArgs(const std::string& text) {
  TCefArgs args;
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return args;
  for (const auto& item : list) {
    TCefArg a;
    if (item.is_object()) {
      const auto flag = [&](const char* name) {
        const auto it = item.find(name);
        return it != item.end() && it->is_boolean() && it->get<bool>();
      };
      const auto s = item.find("s");
      if (s != item.end() && s->is_string()) a.Str = s->get<std::string>();
      a.Truth = flag("b");
      a.IsInt = flag("i");
      a.IsString = flag("t");
    }
    args.push_back(a);
  }
  return args;
}

}  // namespace

void RegisterCefScheme() {
  QWebEngineUrlScheme scheme(kCefScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Local: pages of other schemes cannot load anything from it.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::string CefTransportScript() {
  std::string script =
      "(function() {"
      "if (window." + std::string(kCallName) + ") return;"
      "var counter = 0;"
      "function call(name, args) {"
      "  var list = [];"
      "  for (var i = 0; i < args.length; i++) {"
      "    var v = args[i], s;"
      "    try { s = String(v); } catch (e) { s = ''; }"
      "    list.push({s: s, b: !!v, i: typeof v === 'number' && (v | 0) === v, t: typeof v === 'string'});"
      "  }"
      "  try {"
      "    var x = new XMLHttpRequest();"
      "    x.open('GET', '" + std::string(kCefScheme) + "://" + kCefHost + kNativePath +
      "' + encodeURIComponent(name) + '?n=' + (++counter) + '&a=' + encodeURIComponent(JSON.stringify(list)), false);"
      "    x.send();"
      "    if (x.status !== 200) return undefined;"
      "    var r = JSON.parse(x.responseText);"
      "    if (r.t === 's' || r.t === 'b') return r.v;"
      "  } catch (e) {}"
      "  return undefined;"
      "}"
      "Object.defineProperty(window, '" + std::string(kCallName) + "', {value: call});"
      "})();";
  // Each "native function <name>();" of the object's text becomes a function
  // that calls the program.
  std::string text = CefExtensionText();
  for (const TCefNative& n : CefNatives()) {
    const std::string decl = "native function " + std::string(n.Native) + "();";
    const std::string impl = "function " + std::string(n.Native) + "() { return window." + kCallName + "('" +
                             n.Native + "', arguments); }";
    for (size_t pos = text.find(decl); pos != std::string::npos; pos = text.find(decl, pos + impl.size()))
      text.replace(pos, decl.size(), impl);
  }
  return script + text;
}

QUrl CefSiteUrl(const std::string& site_path, const std::string& file, const std::string& query) {
  std::string relative = file;
  const std::string base = platform::IncludeTrailingSlash(platform::ExpandPath(site_path));
  const std::string full = platform::ExpandPath(file);
  if (full.rfind(base, 0) == 0) relative = full.substr(base.size());
  QUrl url;
  url.setScheme(kCefScheme);
  url.setHost(kCefHost);
  url.setPath("/" + QString::fromStdString(relative));
  if (!query.empty()) url.setQuery(QString::fromStdString(query));
  return url;
}

std::string CefReportPrintedScript(const std::string& template_name) {
  // The name as a JSON string is a script string literal too.
  return "report_printed(" + nlohmann::json(template_name).dump(-1, ' ', true) + ");";
}

TCefSchemeHandler::TCefSchemeHandler(TCefProcessor& processor, std::string site_path, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), FProcessor(processor), FSitePath(std::move(site_path)) {}

void TCefSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  // Nothing may be thrown into the engine.
  try {
    Serve(job);
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TCefSchemeHandler.requestStarted] [" + std::string(e.what()) + "]", lmError);
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
  } catch (...) {
    TLog::GetInstance().Add("[TCefSchemeHandler.requestStarted] [unknown exception]", lmError);
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
  }
}

void TCefSchemeHandler::Serve(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!IsSiteOrigin(url)) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  const std::string path = url.path(QUrl::FullyDecoded).toStdString();
  if (path.rfind(kNativePath, 0) == 0) {
    ServeNative(job, path.substr(sizeof(kNativePath) - 1));
    return;
  }
  ServeFile(job);
}

void TCefSchemeHandler::ServeNative(QWebEngineUrlRequestJob* job, const std::string& name) {
  // Only pages of the local site reach the program.
  if (!IsSiteOrigin(job->initiator()) || job->requestMethod() != "GET") {
    TLog::GetInstance().Add("[TCefSchemeHandler.ServeNative] Отказ: [" + name + "] от [" +
                                job->initiator().toString().toStdString() + "]",
                            lmWarning);
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QUrlQuery query(job->requestUrl());
  const TCefArgs args = ParseArgs(query.queryItemValue("a", QUrl::FullyDecoded).toStdString());
  const TCefResult result = FProcessor.Execute(name, args);
  nlohmann::json reply = nlohmann::json::object();
  if (const auto* s = std::get_if<std::string>(&result.Value)) {
    reply["t"] = "s";
    reply["v"] = *s;
  } else if (const auto* b = std::get_if<bool>(&result.Value)) {
    reply["t"] = "b";
    reply["v"] = *b;
  } else {
    reply["t"] = "u";
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  job->reply("application/json", buffer);
}

void TCefSchemeHandler::ServeFile(QWebEngineUrlRequestJob* job) {
  const std::string relative = job->requestUrl().path(QUrl::FullyDecoded).toStdString();
  for (const auto& part : std::filesystem::path(platform::ToNativeSeparators(relative)))
    if (part == "..") {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
  const size_t start = relative.find_first_not_of('/');
  const std::string full = SiteFile(FSitePath, start == std::string::npos ? std::string() : relative.substr(start));
  if (full.empty()) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* file = new QFile(QString::fromStdString(full), job);
  if (!file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  job->reply(MimeOf(full), file);
}

void InstallCefBridge(QWebEngineProfile* profile, TCefSchemeHandler* handler) {
  profile->installUrlSchemeHandler(kCefScheme, handler);
  QWebEngineScript script;
  script.setName("cef");
  script.setSourceCode(QString::fromStdString(CefTransportScript()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  profile->scripts()->insert(script);
}

void UninstallCefBridge(QWebEngineProfile* profile, TCefSchemeHandler* handler) {
  profile->removeUrlSchemeHandler(handler);
  for (const char* name : {"cef", "cef-storage"})
    for (const QWebEngineScript& s : profile->scripts()->find(name)) profile->scripts()->remove(s);
}

std::string CefStorageCleanupScript(const std::string& run_token) {
  nlohmann::json token = run_token;
  return "(function() { try {"
         "  var key = '__tillpost_run', run = " + token.dump() + ";"
         "  if (window.localStorage.getItem(key) !== run) {"
         "    window.localStorage.removeItem('CRisActivated');"
         "    window.localStorage.setItem(key, run);"
         "  }"
         "} catch (e) {} })();";
}

void InstallCefStorageCleanup(QWebEngineProfile* profile, const std::string& run_token) {
  for (const QWebEngineScript& s : profile->scripts()->find("cef-storage")) profile->scripts()->remove(s);
  QWebEngineScript script;
  script.setName("cef-storage");
  script.setSourceCode(QString::fromStdString(CefStorageCleanupScript(run_token)));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  profile->scripts()->insert(script);
}

const std::string& CefRunToken() {
  static const std::string token = [] {
    unsigned char bytes[16] = {};
    platform::RandomBytes(bytes, sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
      text += kHex[b >> 4];
      text += kHex[b & 0x0F];
    }
    return text + std::to_string(::getpid());
  }();
  return token;
}

void ExecJS(QWebEnginePage* page, const std::string& js) {
  if (page) page->runJavaScript(QString::fromStdString(js), QWebEngineScript::MainWorld);
}

}  // namespace tp
