#include "web/cef_transport.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <QBuffer>
#include <QFile>
#include <QPointer>
#include <QUrlQuery>
#include <QWebEngineNavigationRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <nlohmann/json.hpp>

#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "web/cef_call_chunks.h"
#include "web/cef_processor.h"

namespace tp {

namespace {

const char kNativePath[] = "/__cef__/";
const char kCallName[] = "__tillpostNative";
// Served beside the natives (no native's name begins with "__").
const char kPiecePath[] = "__piece__";
const char kFailPath[] = "__fail__";
// Where each document the main frame makes says it is there.
const char kDocumentPath[] = "__doc__";

bool IsSiteOrigin(const QUrl& url) {
  return url.scheme() == kCefScheme && url.host() == kCefHost && url.port() == -1;
}

// The header that names the page load of a call to the natives.
const char kPageHeader[] = "X-Tillpost-Page";

// The page loads by the token stamped on their calls, and the number of the
// last load: loads are numbered across windows, so a window made later at
// the address of a closed one never takes up its loads.
std::mutex g_stamped_lock;
std::map<QByteArray, TPageLoad> g_stamped;
std::uint64_t g_loads = 0;

class TCefPageStamp;
// The stamps by the key the next document of their page says it is there
// with (under g_stamped_lock).
std::map<std::string, TCefPageStamp*> g_documents;

// 16 random bytes as hexadecimal digits; empty when none could be drawn.
QByteArray RandomToken() {
  unsigned char bytes[16] = {};
  if (!platform::RandomBytes(bytes, sizeof bytes)) return QByteArray();
  return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex();
}

// The page load stamped on a call; none for a token the program did not give.
std::optional<TPageLoad> StampedPage(const QByteArray& token) {
  if (token.isEmpty()) return std::nullopt;
  std::lock_guard<std::mutex> guard(g_stamped_lock);
  const auto it = g_stamped.find(token);
  if (it == g_stamped.end()) return std::nullopt;
  return it->second;
}

void ReplyJson(QWebEngineUrlRequestJob* job, const nlohmann::json& reply) {
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  job->reply("application/json", buffer);
}

// A native's answer as the page's script reads it.
nlohmann::json ResultReply(const TCefResult& result) {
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
  return reply;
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

}  // namespace

void RegisterCefScheme() {
  QWebEngineUrlScheme scheme(kCefScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Not a local scheme: its pages get no access to local files (and a local
  // scheme without that access could not load its own pages' parts).
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::string CefNoPeerConnectionScript() {
  // Every RTC interface goes from the frame's global object, and from every
  // frame of the same origin below it: a peer connection would carry the
  // page's data past the request filter. The engine puts this script into a
  // frame the page makes only after the page may have touched it, so each
  // way to a child frame is guarded: the frames' and objects' window and
  // document getters, every DOM call that inserts nodes, the load event that
  // a blank frame fires as it is inserted (also after document.open), the
  // parser (through a mutation observer, whose callbacks run before the next
  // parsed script), an object's frame as soon as the object is in, and
  // window.open. A guarded window gets the same guards. The script keeps
  // its own copies of what it calls, so a page's changes to the built-in
  // objects do not reach it. Where a page still gets at a fresh frame first
  // (code it runs inside one insertion, a javascript: address), the engine's
  // switches (CefEngineFlags) keep that connection from the network.
  return R"JS((function() {
"use strict";
var MARK = '__tillpostNoRtc';
var apply = Reflect.apply, define = Object.defineProperty, describe = Object.getOwnPropertyDescriptor,
    ownNames = Object.getOwnPropertyNames, slice = String.prototype.slice,
    lengthOf = describe(window, 'length').get,
    viewOf = describe(Document.prototype, 'defaultView').get,
    listen = EventTarget.prototype.addEventListener,
    Observer = MutationObserver, observe = MutationObserver.prototype.observe,
    roots = [window], push = Array.prototype.push,
    docs = new WeakSet(), watched = WeakSet.prototype.has, remember = WeakSet.prototype.add,
    tagsOf = Document.prototype.getElementsByTagName, sizeOf = describe(HTMLCollection.prototype, 'length').get,
    itemOf = HTMLCollection.prototype.item, PLUGINS = ['object', 'embed'];
function isRtc(name) {
  return apply(slice, name, [0, 3]) === 'RTC' || apply(slice, name, [0, 9]) === 'webkitRTC';
}
function strip(w) {
  var names = ownNames(w);
  for (var i = 0; i < names.length; i++) {
    if (!isRtc(names[i])) continue;
    try { delete w[names[i]]; } catch (e) {}
    try { define(w, names[i], {value: undefined, writable: false, configurable: false}); } catch (e) {}
  }
}
// An object's (or embed's) frame is made when the page next lays out or
// touches the element (any property read of a plug-in element does); made
// now, it is guarded before the page gets to it.
function settle(w) {
  var doc;
  try { doc = w.document; } catch (e) { return; }
  for (var k = 0; k < PLUGINS.length; k++) {
    try {
      var list = apply(tagsOf, doc, [PLUGINS[k]]);
      for (var i = 0; i < apply(sizeOf, list, []); i++) void apply(itemOf, list, [i])[MARK];
    } catch (e) {}
  }
}
function scan(w, depth) {
  var n = 0;
  settle(w);
  try { n = apply(lengthOf, w, []); } catch (e) { return; }
  for (var i = 0; i < n; i++) {
    var child;
    try { child = w[i]; } catch (e) { continue; }
    guard(child);
    if (depth < 64) scan(child, depth + 1);
  }
}
function scanAll() {
  for (var i = 0; i < roots.length; i++) scan(roots[i], 0);
}
function reached(v) {
  if (v === null || typeof v !== 'object') return;
  var w = v;
  try { w = apply(viewOf, v, []); } catch (e) {}
  if (w) {
    guard(w);
    scan(w, 0);
  }
  scanAll();
}
function wrap(proto, name, kind) {
  var d = proto && describe(proto, name);
  if (!d) return;
  if (kind === 'get' && d.get) {
    var get = d.get;
    d.get = function() { var v = apply(get, this, []); reached(v); return v; };
  } else if (kind === 'set' && d.set) {
    var set = d.set;
    d.set = function(v) { try { apply(set, this, [v]); } finally { scanAll(); } };
  } else if (kind === 'reach' && typeof d.value === 'function') {
    var reach = d.value;
    d.value = function() { var v = apply(reach, this, arguments); reached(v); return v; };
  } else if (kind === 'insert' && typeof d.value === 'function') {
    var insert = d.value;
    d.value = function() { try { return apply(insert, this, arguments); } finally { scanAll(); } };
  } else if (kind === 'open' && typeof d.value === 'function') {
    // Opening a document for writing takes its listeners away.
    var reopen = d.value;
    d.value = function() {
      try { return apply(reopen, this, arguments); } finally {
        try { apply(listen, this, ['load', scanAll, true]); } catch (e) {}
        scanAll();
      }
    };
  } else {
    return;
  }
  try { define(proto, name, d); } catch (e) {}
}
var OWNERS = ['HTMLIFrameElement', 'HTMLFrameElement', 'HTMLObjectElement', 'HTMLEmbedElement'];
var INSERTS = [
  ['Node', ['appendChild', 'insertBefore', 'replaceChild']],
  ['Element', ['append', 'prepend', 'before', 'after', 'replaceWith', 'replaceChildren', 'insertAdjacentElement',
               'insertAdjacentHTML', 'setHTMLUnsafe', 'moveBefore']],
  ['CharacterData', ['before', 'after', 'replaceWith']],
  ['DocumentType', ['before', 'after', 'replaceWith']],
  ['Document', ['append', 'prepend', 'replaceChildren', 'write', 'writeln', 'execCommand', 'moveBefore']],
  ['DocumentFragment', ['append', 'prepend', 'replaceChildren', 'moveBefore']],
  ['ShadowRoot', ['setHTMLUnsafe']],
  ['Range', ['insertNode', 'surroundContents']]];
var SETTERS = [['Element', 'innerHTML'], ['Element', 'outerHTML'], ['ShadowRoot', 'innerHTML']];
function hook(w) {
  var i, j, c;
  for (i = 0; i < OWNERS.length; i++) {
    c = w[OWNERS[i]];
    if (!c) continue;
    wrap(c.prototype, 'contentWindow', 'get');
    wrap(c.prototype, 'contentDocument', 'get');
    wrap(c.prototype, 'getSVGDocument', 'reach');
  }
  for (i = 0; i < INSERTS.length; i++) {
    c = w[INSERTS[i][0]];
    if (!c) continue;
    for (j = 0; j < INSERTS[i][1].length; j++) wrap(c.prototype, INSERTS[i][1][j], 'insert');
  }
  for (i = 0; i < SETTERS.length; i++) {
    c = w[SETTERS[i][0]];
    if (c) wrap(c.prototype, SETTERS[i][1], 'set');
  }
  if (w.Document) wrap(w.Document.prototype, 'open', 'open');
  var open = w.open;
  if (typeof open === 'function') {
    try {
      define(w, 'open', {value: function() {
        var v = apply(open, this, arguments);
        if (v) {
          apply(push, roots, [v]);
          reached(v);
        }
        return v;
      }, writable: true, enumerable: true, configurable: true});
    } catch (e) {}
  }
}
// A document's own guards: a frame's global object outlives its first
// document when the next one is of the same origin.
function watch(doc) {
  if (apply(watched, docs, [doc])) return;
  apply(remember, docs, [doc]);
  try { apply(listen, doc, ['load', scanAll, true]); } catch (e) {}
  try { apply(observe, new Observer(scanAll), [doc, {childList: true, subtree: true}]); } catch (e) {}
}
function guard(w) {
  var fresh = false, doc;
  try {
    if (!w) return;
    if (w[MARK] !== true) {
      define(w, MARK, {value: true});
      fresh = true;
    }
    doc = w.document;
  } catch (e) {
    return;  // another origin's frame: the script of its own guards it
  }
  if (fresh) {
    try { strip(w); } catch (e) {}
    try { hook(w); } catch (e) {}
  }
  if (doc) watch(doc);
}
guard(window);
scanAll();
})();)JS";
}

std::vector<std::string> CefEngineFlags() {
  // The pages get everything from the program through the site's scheme;
  // the engine itself needs no network and looks up no name: every name it
  // would look up (a TURN or STUN server's a page names, a proxy's, a
  // prefetched host's) fails at once, so none reaches a name server. WebRTC
  // sends no UDP but through a proxy, whatever a page's settings say, and
  // the only proxy is one that cannot be reached, for every host, loopback
  // included: a peer connection that a frame made goes nowhere. The quotes
  // keep the rule one switch in QTWEBENGINE_CHROMIUM_FLAGS.
  return {"--host-resolver-rules=\"MAP * ~NOTFOUND\"",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp", "--proxy-server=http://proxy.invalid:1",
          "--proxy-bypass-list=<-loopback>"};
}

std::string CefTransportScript() {
  const std::string base = std::string(kCefScheme) + "://" + kCefHost + kNativePath;
  // Arguments travel in the address of a synchronous request. The engine
  // refuses long addresses, so a long argument text goes ahead in pieces
  // that the program joins, each naming its native; a call that fails to
  // arrive is reported, and one the program refuses sends no more pieces
  // (its end gets the refusal).
  std::string script =
      "(function() {"
      "if (window." + std::string(kCallName) + ") return;"
      "var counter = 0, token = Math.random().toString(36).slice(2, 10);"
      "var PIECE = " + std::to_string(kCefArgPiece) + ";"
      "function send(path) {"
      "  var x = new XMLHttpRequest();"
      "  x.open('GET', '" + base + "' + path, false);"
      "  x.send();"
      "  return x;"
      "}"
      "function report(name, what) {"
      "  try { send('" + kFailPath + "?name=' + encodeURIComponent(name) + '&w=' + "
      "encodeURIComponent(String(what).substring(0, 200))); } catch (e) {}"
      "}"
      "function call(name, args) {"
      "  var list = [];"
      "  for (var i = 0; i < args.length; i++) {"
      "    var v = args[i], s;"
      "    try { s = String(v); } catch (e) { s = ''; }"
      "    list.push({s: s, b: !!v, i: typeof v === 'number' && (v | 0) === v, t: typeof v === 'string'});"
      "  }"
      "  try {"
      "    var text = JSON.stringify(list), n = ++counter, x;"
      "    if (text.length <= PIECE) {"
      "      x = send(encodeURIComponent(name) + '?n=' + n + '&a=' + encodeURIComponent(text));"
      "    } else {"
      "      var id = token + '-' + n, k = 0, f = encodeURIComponent(name);"
      "      for (var at = 0; at < text.length; k++) {"
      "        var end = Math.min(text.length, at + PIECE), c = text.charCodeAt(end - 1);"
      "        if (end < text.length && c >= 0xD800 && c <= 0xDBFF) end--;"
      "        var p = send('" + kPiecePath + "?c=' + id + '&f=' + f + '&i=' + k + '&d=' + "
      "encodeURIComponent(text.substring(at, end)));"
      "        if (p.status !== 200) { report(name, 'piece ' + k + ': ' + p.status); k = -1; break; }"
      "        at = end;"
      "        if (JSON.parse(p.responseText).t !== 'u') { k = -1; break; }"
      "      }"
      "      x = send(encodeURIComponent(name) + '?n=' + n + '&c=' + id + '&k=' + k);"
      "    }"
      "    if (x.status !== 200) { report(name, 'status ' + x.status); return undefined; }"
      "    var r = JSON.parse(x.responseText);"
      "    if (r.t === 's' || r.t === 'b') return r.v;"
      "  } catch (e) { report(name, e); }"
      "  return undefined;"
      "}"
      "Object.defineProperty(window, '" + std::string(kCallName) + "', {value: call});"
      "})();";
  script = CefNoPeerConnectionScript() + script;
  // Each "native function <name>();" of the object's text becomes a function
  // that calls the program.
  std::string text = CefExtensionText();
  for (const TCefNative& n : CefNatives()) {
    const std::string native(n.Native);
    const std::string decl = "native function " + native + "();";
    const std::string impl =
        "function " + native + "() { return window." + kCallName + "('" + native + "', arguments); }";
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
    PageLog("[TCefSchemeHandler.ServeNative] Отказ: [" + PageLogText(name) + "] от [" +
                PageLogText(job->initiator().toString().toStdString()) + "]",
            lmWarning);
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QUrlQuery query(job->requestUrl());
  const auto item = [&](const char* key) { return query.queryItemValue(key, QUrl::FullyDecoded).toStdString(); };
  if (name == kPiecePath) {
    // Each piece is measured against its native's bound as it comes; a
    // refused call keeps nothing, and the page's script stops sending.
    const bool taken = FPieces.Add(item("c"), item("f"), item("i"), item("d"));
    Reply(job, taken ? nlohmann::json{{"t", "u"}} : nlohmann::json{{"t", "b"}, {"v", false}});
    return;
  }
  if (name == kDocumentPath) {
    NewDocument(item("k"));
    Reply(job, nlohmann::json{{"t", "u"}});
    return;
  }
  if (name == kFailPath) {
    PageLog("[TCefSchemeHandler.ServeNative] Вызов [" + PageLogText(item("name")) +
                "] не дошел до программы: " + PageLogText(item("w")),
            lmError);
    Reply(job, nlohmann::json{{"t", "u"}});
    return;
  }
  // The argument text came ahead in pieces, or comes in this request.
  std::string text;
  bool whole = false;
  if (query.hasQueryItem("c")) {
    whole = FPieces.Take(item("c"), name, item("k"), text);
  } else {
    text = item("a");
    whole = CefCallFits(name, text);
  }
  if (!whole) {
    Refuse(job, name);
    return;
  }
  TCefArgs args;
  const bool read = CefParseArgs(text, args);
  text = std::string();
  if (!read) {
    Refuse(job, name);
    return;
  }
  // The page load that called, when the program stamped it (its calls take
  // that page's share of the queue, whichever window's handler serves them).
  std::optional<TPageLoadScope> page;
  if (const std::optional<TPageLoad> stamped = StampedPage(job->requestHeaders().value(kPageHeader)))
    page.emplace(*stamped);
  // A call whose answer comes later leaves the job waiting (the page's
  // script waits, the loop runs on); a job the engine dropped meanwhile
  // gets nothing.
  QPointer<QWebEngineUrlRequestJob> waiting(job);
  if (FProcessor.ExecuteAsync(name, args, [waiting](const TCefResult& result) {
        if (waiting) ReplyJson(waiting, ResultReply(result));
      }))
    return;
  Reply(job, ResultReply(FProcessor.Execute(name, args)));
}

void TCefSchemeHandler::Reply(QWebEngineUrlRequestJob* job, const nlohmann::json& reply) { ReplyJson(job, reply); }

void TCefSchemeHandler::Refuse(QWebEngineUrlRequestJob* job, const std::string& name) {
  const std::string shown = CutText(name, TCefCallChunks::kMaxName);
  // Once a second for each of the script's natives (any other name is one kind).
  const TCefNative* native = FindCefNative(name);
  const bool known = native && !native->Function.empty();
  PageLogRefusal("call refused " + (known ? name : std::string("?")),
                 "[TCefSchemeHandler.ServeNative] Вызов [" + shown +
                     "] отклонен: аргументы переданы не полностью, длиннее " + std::to_string(CefCallBound(name)) +
                     " байт или их больше " + std::to_string(kCefMaxArgs),
                 lmError);
  Reply(job, nlohmann::json{{"t", "b"}, {"v", false}});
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

namespace {

// Blocks every request of the profile's pages that leaves the site.
class TCefRequestFilter : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (CefAddressAllowed(info.requestUrl())) return;
    info.block(true);
    PageLog("[TCefRequestFilter] Запрос отклонен [" + ShownAddress(info.requestUrl()) + "]", lmWarning);
  }
  static std::string ShownAddress(const QUrl& url) {
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).left(200).toStdString();
  }
};

// Stamps the calls of one page to the natives with the token of the
// document it shows; each document it makes gets a new one. A document is
// known by the key the script of an isolated world (which the page's own
// scripts cannot reach) sends as the document is made, before any script
// of the page runs; each key is good once, and the next document's is set
// then. A navigation that leaves the document in place (a download, a
// failed or stopped load, a fragment) makes none: the calls stay its own.
class TCefPageStamp : public QWebEngineUrlRequestInterceptor {
 public:
  TCefPageStamp(QWebEnginePage* page, const void* window, std::function<void(std::uint64_t)> on_left)
      : QWebEngineUrlRequestInterceptor(page), FPage(page), FWindow(window), FOnLeft(std::move(on_left)) {
    NextKey();
  }
  ~TCefPageStamp() override { Forget(); }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) {
      // The page starts to load another document: the requests of the one it
      // shows end (one it waits for would keep it from being left), whether
      // or not the next document comes.
      std::uint64_t shown = 0;
      {
        std::lock_guard<std::mutex> guard(g_stamped_lock);
        FAddress = TCefRequestFilter::ShownAddress(url);
        if (const auto it = FToken.isEmpty() ? g_stamped.end() : g_stamped.find(FToken); it != g_stamped.end())
          shown = it->second.load;
      }
      if (shown != 0 && FOnLeft) FOnLeft(shown);
    }
    if (!FToken.isEmpty() && IsSiteOrigin(url) && url.path().startsWith(kNativePath))
      info.setHttpHeader(kPageHeader, FToken);
  }

  // The page's next document is there: the one it showed is left (its
  // queued statements end within a bounded time, whatever the next one
  // does), the calls from here on are the new one's. Main thread.
  void Made() {
    const QByteArray token = RandomToken();
    std::uint64_t left = 0;
    {
      std::lock_guard<std::mutex> guard(g_stamped_lock);
      if (!FToken.isEmpty()) {
        const auto it = g_stamped.find(FToken);
        if (it != g_stamped.end()) left = it->second.load;
        g_stamped.erase(FToken);
      }
      // Unstamped when no token could be drawn: the calls are the window's.
      FToken = token;
      if (!FToken.isEmpty()) g_stamped[FToken] = TPageLoad{FWindow, ++g_loads, FAddress};
    }
    NextKey();
    if (left == 0) return;
    TAsyncUpdateSQL::Leave(FWindow, left);
    if (FOnLeft) FOnLeft(left);
  }

 private:
  // The key the next document says it is there with, in the script of the
  // page's isolated world.
  void NextKey() {
    const QByteArray key = RandomToken();
    {
      std::lock_guard<std::mutex> guard(g_stamped_lock);
      if (!FKey.empty()) g_documents.erase(FKey);
      FKey = key.toStdString();
      if (!FKey.empty()) g_documents[FKey] = this;
    }
    QWebEngineScriptCollection& scripts = FPage->scripts();
    for (const QWebEngineScript& old : scripts.find(kDocumentScript)) scripts.remove(old);
    if (key.isEmpty()) return;
    QWebEngineScript script;
    script.setName(kDocumentScript);
    script.setSourceCode(QString::fromStdString(
        "(function() { try { var x = new XMLHttpRequest(); x.open('GET', '" + std::string(kCefScheme) + "://" +
        kCefHost + kNativePath + kDocumentPath + "?k=" + FKey + "', false); x.send(); } catch (e) {} })();"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(false);
    scripts.insert(script);
  }
  void Forget() {
    std::lock_guard<std::mutex> guard(g_stamped_lock);
    if (!FToken.isEmpty()) g_stamped.erase(FToken);
    if (!FKey.empty()) g_documents.erase(FKey);
  }

  static constexpr char kDocumentScript[] = "cef-document";
  QWebEnginePage* FPage;
  const void* FWindow;
  std::function<void(std::uint64_t)> FOnLeft;
  QByteArray FToken;
  std::string FKey;
  std::string FAddress;  // of the last main-frame request (under g_stamped_lock)
};

}  // namespace

void StampCefPage(QWebEnginePage* page, const void* window, std::function<void(std::uint64_t)> on_left) {
  page->setUrlRequestInterceptor(new TCefPageStamp(page, window, std::move(on_left)));
}

void TCefSchemeHandler::NewDocument(const std::string& key) {
  TCefPageStamp* stamp = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_stamped_lock);
    const auto it = key.empty() ? g_documents.end() : g_documents.find(key);
    if (it != g_documents.end()) stamp = it->second;
  }
  if (stamp) stamp->Made();
}

bool CefAddressAllowed(const QUrl& url) {
  if (IsSiteOrigin(url)) return true;
  // The developer tools' own pages, and data that names no place.
  const QString scheme = url.scheme();
  return scheme == "devtools" || scheme == "data" || scheme == "blob" ||
         url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment) == "about:blank";
}

void LimitCefNavigation(QWebEnginePage* page) {
  QObject::connect(page, &QWebEnginePage::navigationRequested, page, [](QWebEngineNavigationRequest& request) {
    if (CefAddressAllowed(request.url())) return;
    request.reject();
    PageLog("[LimitCefNavigation] Переход отклонен [" + TCefRequestFilter::ShownAddress(request.url()) + "]",
            lmWarning);
  });
}

void InstallCefBridge(QWebEngineProfile* profile, TCefSchemeHandler* handler) {
  // The filter lives with the profile, so the pages stay confined whatever
  // becomes of the handler.
  auto* filter = profile->findChild<TCefRequestFilter*>(QString(), Qt::FindDirectChildrenOnly);
  if (!filter) filter = new TCefRequestFilter(profile);
  profile->setUrlRequestInterceptor(filter);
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
