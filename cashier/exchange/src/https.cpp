/*
 * Runs HTTP requests through libcurl's easy interface, one handle per request. HTTPMethod is the
 * entry point: it deflates the body when a Request-Encoding: gzip header asks for it, calls Send,
 * follows 301 and 302 replies only to https on the same host, and decodes a gzip reply. Send sets
 * up the handle from the public members and shares a Transfer record with the callbacks, which
 * collect body and headers and abort on cancel, deadline, idleness or size. Send overwrites
 * Headers and Document with the reply, so HTTPMethod keeps copies to restore them for each
 * redirect.
 */
#include "exchange/https.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>

namespace tp {
namespace {

const char kDeadlinePassed[] = "No reply within the request's time";

constexpr std::size_t kChunk = 64 * 1024;

std::string HttpsLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string HttpsUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string HttpsTrim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// curl_global_init must run once per process before any handle exists; call_once also guards
// concurrent first uses.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Scheme and host (without user, port or brackets) of an absolute URL.
void SchemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
  scheme->clear();
  host->clear();
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return;
  *scheme = HttpsLower(url.substr(0, sep));
  std::string authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    *host = HttpsLower(authority.substr(1, authority.find(']') - 1));
  } else {
    *host = HttpsLower(authority.substr(0, authority.find(':')));
  }
}

// State shared between Send and the callbacks of one curl_easy_perform call; the flags record
// which limit ended the transfer so Send can choose its message.
struct Transfer {
  std::string body;
  std::size_t max_size = 0;
  bool too_large = false;
  // Idle time-out: the transfer ends when no byte moved for this long.
  std::chrono::milliseconds idle_limit{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_dl = 0, last_ul = 0;
  bool idle = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool expired = false;
  int status = 0;
  std::string reason;
  std::vector<std::string> headers;
};

// A nonzero return makes curl abort. Cancel is checked before the deadline and the deadline before
// idleness; the transfer is idle when neither byte counter moved for idle_limit since
// last_activity, which OnBody and OnHeader also refresh.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (t->deadline && now >= *t->deadline) {
    t->expired = true;
    return 1;
  }
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
  } else if (now - t->last_activity >= t->idle_limit) {
    t->idle = true;
    return 1;
  }
  return 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  // Returning 0 rather than n makes curl stop with a write error; too_large lets Send report the
  // size instead.
  if (t->body.size() + n > t->max_size) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // From "HTTP/1.1 200 OK" status is 200 and reason "OK"; a status line with no second space gives
  // an empty reason.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (also after a proxy's CONNECT reply) starts a new header set.
    t->headers.clear();
    const std::size_t s1 = line.find(' ');
    if (s1 != std::string::npos) {
      t->status = std::atoi(line.c_str() + s1 + 1);
      const std::size_t s2 = line.find(' ', s1 + 1);
      t->reason = s2 == std::string::npos ? std::string() : line.substr(s2 + 1);
    }
  } else if (!line.empty()) {
    t->headers.push_back(line);
  }
  return n;
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool HasHeader(const std::vector<std::string>& lines, const std::string& name) {
  const std::string prefix = HttpsLower(name) + ":";
  for (const auto& l : lines)
    if (HttpsLower(l).rfind(prefix, 0) == 0) return true;
  return false;
}

// Merges the reply's Set-Cookie values into the cookie list.
void MergeCookies(const std::vector<std::string>& reply_headers, std::vector<std::string>* cookies) {
  // "Set-Cookie: sid=abc; Path=/" gives the pair "sid=abc"; attributes after the first ';' are
  // dropped and pairs without a name are skipped.
  for (const auto& h : reply_headers) {
    if (HttpsLower(h).rfind("set-cookie:", 0) != 0) continue;
    std::string pair = HttpsTrim(h.substr(11));
    pair = HttpsTrim(pair.substr(0, pair.find(';')));
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // The name keeps its '=', so "sid=" does not match a stored "sidx=1"; a stored cookie of the
    // same name is replaced in place, else the pair is appended.
    const std::string name = pair.substr(0, eq + 1);
    auto it = std::find_if(cookies->begin(), cookies->end(),
                           [&](const std::string& c) { return c.rfind(name, 0) == 0; });
    if (it != cookies->end()) *it = pair;
    else cookies->push_back(pair);
  }
}

}  // namespace

THTTPS::THTTPS() { GlobalInit(); }

// "Content-Type: text/html" becomes "Content-Type= text/html"; lines without a colon, or whose '='
// comes before the colon, are kept unchanged.
std::vector<std::string> THTTPS::ConvertHeaders(const std::vector<std::string>& lines) {
  std::vector<std::string> out = lines;
  for (auto& l : out) {
    const std::size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t eq = l.find('=');
    if (eq != std::string::npos && eq < colon) continue;
    l[colon] = '=';
  }
  return out;
}

// Works on ConvertHeaders output; the name compares without case and the value comes back
// untrimmed, so callers trim it.
std::string THTTPS::HeaderValue(const std::vector<std::string>& converted, const std::string& name) {
  const std::string key = HttpsLower(name);
  for (const auto& l : converted) {
    const std::size_t eq = l.find('=');
    if (eq != std::string::npos && HttpsLower(l.substr(0, eq)) == key) return l.substr(eq + 1);
  }
  return std::string();
}

std::string THTTPS::ServerRootOf(const std::string& url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return std::string();
  const std::string rest = url.substr(sep + 3);
  return url.substr(0, sep) + "://" + rest.substr(0, rest.find('/')) + "/";
}

std::string THTTPS::RawDeflate(const std::string& data) {
  z_stream z{};
  // Level 1, window bits -15 for a raw deflate stream without zlib or gzip wrapper, memory level
  // 9.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound sizes the buffer so one deflate call with Z_FINISH can finish the stream; any
  // result other than Z_STREAM_END throws.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string THTTPS::GzipDecode(const std::string& data, std::size_t max_size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  // 18 bytes is the smallest stream, a 10-byte header plus an 8-byte trailer; byte 2 must be 8,
  // deflate.
  if (n < 18 || p[0] != 0x1F || p[1] != 0x8B) throw EGzipError("Not a gzip stream");
  if (p[2] != 8) throw EGzipError("Unknown gzip compression method");
  const unsigned flags = p[3];
  std::size_t pos = 10;
  // Optional header parts follow in fixed order: extra field with its two-byte length, zero-ended
  // name, zero-ended comment, two-byte header CRC.
  if (flags & 0x04) {  // extra field
    if (pos + 2 > n) throw EGzipError("Truncated gzip header");
    pos += 2 + (p[pos] | p[pos + 1] << 8);
  }
  for (unsigned flag : {0x08u, 0x10u}) {  // name, comment
    if (!(flags & flag)) continue;
    while (pos < n && p[pos] != 0) ++pos;
    ++pos;
  }
  if (flags & 0x02) pos += 2;  // header CRC
  if (pos >= n) throw EGzipError("Truncated gzip header");

  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw EGzipError("inflateInit2 failed");
  z.next_in = const_cast<Bytef*>(p + pos);
  z.avail_in = static_cast<uInt>(n - pos);
  std::string out;
  char buf[kChunk];
  int rc = Z_OK;
  // Inflates in kChunk steps and checks max_size before appending, so an oversized reply throws
  // without holding more than max_size bytes plus one chunk.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - z.avail_out;
    if (out.size() + got > max_size) {
      inflateEnd(&z);
      throw EGzipError("Decoded reply larger than " + std::to_string(max_size) + " bytes");
    }
    out.append(buf, got);
    // Input ran out before the stream ended; rc stays Z_BUF_ERROR and the check below reports
    // damaged data.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const std::size_t used = n - pos - z.avail_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw EGzipError("Damaged gzip data");
  // used counts the compressed bytes inflate consumed; the trailer follows them and any bytes
  // after it are ignored.
  const std::size_t trailer = pos + used;
  if (trailer + 8 > n) throw EGzipError("Truncated gzip trailer");
  const auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
           static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
  };
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()),
                          static_cast<uInt>(out.size()));
  // The trailer holds CRC-32 and length, both little-endian, and both must match the decoded data.
  if (le32(trailer) != static_cast<std::uint32_t>(crc)) throw EGzipError("gzip CRC mismatch");
  if (le32(trailer + 4) != static_cast<std::uint32_t>(out.size())) throw EGzipError("gzip length mismatch");
  return out;
}

bool THTTPS::Send(const std::string& method, const std::string& url) {
  result_code_ = 0;
  result_string_.clear();
  last_error_.clear();
  deadline_passed_ = false;
  // A redirected request reached a server already.
  request_may_have_left_ = redirect_count_ > 0;
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) {
    last_error_ = "curl_easy_init failed";
    if (RaiseExcept) throw EHTTPSError(last_error_);
    return false;
  }
  CURL* c = h.get();
  char error_text[CURL_ERROR_SIZE] = "";
  Transfer t;
  t.max_size = MaxResponseSize;

  // Added headers go on a copy, so Headers stays as the caller set it until a successful reply
  // replaces it.
  std::vector<std::string> lines = Headers;
  if (!Document.empty() && !HasHeader(lines, "Content-Type")) lines.push_back("Content-Type: " + MimeType);
  // An empty "Expect:" stops curl sending Expect: 100-continue and waiting before the body.
  lines.push_back("Expect:");
  if (!KeepAlive) lines.push_back("Connection: close");
  curl_slist* raw_list = nullptr;
  for (const auto& l : lines) raw_list = curl_slist_append(raw_list, l.c_str());
  std::unique_ptr<curl_slist, SlistFree> list(raw_list);

  std::string cookie;
  for (const auto& ck : Cookies) cookie += (cookie.empty() ? "" : "; ") + ck;

  const std::string verb = HttpsUpper(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // curl follows no redirects; HTTPMethod follows them itself so it can check each target.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Reply bodies arrive still encoded, for HTTPMethod's own gzip handling and size counts.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   Protocol == "1.1" ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (!cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
  // GET without a body and HEAD send no body; every other case posts Document with the verb
  // replacing POST, so a GET with a body still carries it.
  if (verb == "GET" && Document.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (verb == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, Document.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Document.size()));
    if (verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  // Time-out: for connecting, and for a reply that sends nothing at all.
  const long timeout_ms = std::max(Timeout, 1);
  // Timeout 30000 with 10000 ms left gives connect and total limits of 10000 and deadline_limits
  // true; Timeout 5000 with 20000 ms left gives a 5000 ms connect limit, so a time-out before
  // connecting is Timeout's, not the deadline's.
  long connect_ms = timeout_ms;
  bool deadline_limits = false;  // both of curl's limits are the deadline's
  if (Deadline) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*Deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      deadline_passed_ = true;
      last_error_ = kDeadlinePassed;
      if (RaiseExcept) throw EHTTPSError(last_error_);
      return false;
    }
    connect_ms = static_cast<long>(std::min<long long>(connect_ms, left));
    deadline_limits = timeout_ms >= left;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, LONG_MAX)));
    t.deadline = Deadline;
  }
  // An ended call never waits for a host name lookup still running: its
  // thread is left to finish alone.
  if (Cancel || Deadline) curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  t.idle_limit = std::chrono::milliseconds(timeout_ms);
  t.cancel = Cancel;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // TLS 1.2 at least; the server's certificate and name are verified against
  // the authorities of CAFile alone (curl's built-in folder of the system's
  // authorities is switched off), or against the system's store when asked.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!Sock.CAFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, Sock.CAFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else if (!Sock.SystemCA && HttpsLower(url.substr(0, 8)) == "https://") {
    last_error_ = "No certificate authority is set for the server";
    if (RaiseExcept) throw EHTTPSError(last_error_);
    return false;
  }
  if (!Sock.CertificateFile.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, Sock.CertificateFile.c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    // Without a separate key file the key is read from the certificate file.
    curl_easy_setopt(c, CURLOPT_SSLKEY,
                     (Sock.PrivateKeyFile.empty() ? Sock.CertificateFile : Sock.PrivateKeyFile).c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_KEYPASSWD, Sock.KeyPassword.c_str());
  }

  // Proxy: an HTTP proxy, else SOCKS, else none (the environment's proxies are ignored).
  std::string proxy;
  std::string proxy_user, proxy_pass;
  if (!ProxyHost.empty()) {
    proxy = "http://" + ProxyHost + (ProxyPort.empty() ? "" : ":" + ProxyPort);
    proxy_user = ProxyUser;
    proxy_pass = ProxyPass;
  } else if (Sock.SocksType != TSocksType::None && !Sock.SocksIP.empty()) {
    // socks4a and socks5h leave host name lookup to the proxy when SocksResolver is set.
    const char* scheme = Sock.SocksType == TSocksType::Socks4 ? (Sock.SocksResolver ? "socks4a://" : "socks4://")
                                                               : (Sock.SocksResolver ? "socks5h://" : "socks5://");
    proxy = scheme + Sock.SocksIP + (Sock.SocksPort.empty() ? "" : ":" + Sock.SocksPort);
    proxy_user = Sock.SocksUsername;
    proxy_pass = Sock.SocksPassword;
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!proxy_user.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_pass.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  curl_off_t pretransfer = 0;  // set: the connection and its TLS were made
  {
    // The transfer began or some request bytes left.
    curl_off_t sent = 0;
    long request_size = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_size);
    // Once set the flag stays set; a failed call that made any connection progress also sets it,
    // telling the caller the server may have seen the request.
    request_may_have_left_ = request_may_have_left_ || rc == CURLE_OK || pretransfer > 0 || sent > 0 || request_size > 0;
  }
  if (rc != CURLE_OK) {
    // curl's time-out for the deadline spends it, even when it ends a moment
    // before it by our clock; once connected, curl's time-out is the total
    // one, the deadline's.
    deadline_passed_ = t.expired || (Deadline && std::chrono::steady_clock::now() >= *Deadline) ||
                       (Deadline && rc == CURLE_OPERATION_TIMEDOUT && (deadline_limits || pretransfer > 0));
    // Only one cause is reported, in this order: size, cancel, deadline, idle, then curl's own
    // text.
    if (t.too_large) last_error_ = "Reply larger than " + std::to_string(MaxResponseSize) + " bytes";
    else if (t.cancelled)
      last_error_ = "Cancelled";
    else if (deadline_passed_)
      last_error_ = kDeadlinePassed;
    else if (t.idle) last_error_ = "No reply within " + std::to_string(timeout_ms) + " ms";
    else last_error_ = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    if (RaiseExcept) throw EHTTPSError(last_error_);
    return false;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  result_code_ = static_cast<int>(code);
  result_string_ = t.reason;
  // On success Headers, Document and Cookies hold the reply's data in place of the request's.
  Headers = std::move(t.headers);
  Document = std::move(t.body);
  MergeCookies(Headers, &Cookies);
  return true;
}

bool THTTPS::DeadlinePassed() const {
  // Also true when the deadline has passed since the last Send, even if that call succeeded.
  return deadline_passed_ || (Deadline && std::chrono::steady_clock::now() >= *Deadline);
}

bool THTTPS::HTTPMethod(const std::string& method, const std::string& url) {
  const auto start = std::chrono::steady_clock::now();
  // -1 marks the size of a side that was not compressed in this call.
  compressed_response_size_ = decompressed_response_size_ = -1;
  compressed_request_size_ = decompressed_request_size_ = -1;
  download_content_size_ = 0;

  request_headers_ = ConvertHeaders(Headers);
  // The body is deflated and MimeType switched before the copies below are taken, so every
  // redirected hop resends the compressed body.
  if (HttpsLower(HttpsTrim(HeaderValue(request_headers_, "Request-Encoding"))) == "gzip") {
    decompressed_request_size_ = static_cast<long long>(Document.size());
    Document = RawDeflate(Document);
    compressed_request_size_ = static_cast<long long>(Document.size());
    MimeType = "application/gzip";
  }
  // These copies restore the request for each redirect, so cookies set by a redirect reply are not
  // carried to the next hop.
  const std::vector<std::string> saved_headers = Headers;
  const std::vector<std::string> saved_cookies = Cookies;
  const std::string saved_body = Document;

  std::string scheme, host;
  SchemeAndHost(url, &scheme, &host);
  server_root_ = ServerRootOf(url);
  redirect_count_ = 0;
  upload_content_size_ = static_cast<long long>(Document.size());
  bool result = Send(method, url);
  if (result) {
    response_headers_ = ConvertHeaders(Headers);
    download_content_size_ += static_cast<long long>(Document.size());
  }

  // redirect_count_ is checked before it is raised, so a max_redirects_ of 2 lets up to three
  // redirects be followed.
  while (result && (result_code_ == 301 || result_code_ == 302) && redirect_count_ <= max_redirects_) {
    std::string location = HttpsTrim(HeaderValue(response_headers_, "location"));
    if (HttpsUpper(location).find("://") == std::string::npos) {
      // Relative: against the root ("/x" does not double the root's slash).
      if (!location.empty() && location.front() == '/' && !server_root_.empty() && server_root_.back() == '/')
        location = server_root_ + location.substr(1);
      else
        location = (!server_root_.empty() && server_root_.back() == '/') ? server_root_ + location
                                                                          : server_root_ + "/" + location;
    }
    std::string new_scheme, new_host;
    SchemeAndHost(location, &new_scheme, &new_host);
    // Only https to the first URL's host is followed, ports uncompared; a refused target ends the
    // loop with result still true, leaving the 301 or 302 code and last_error_ to the caller.
    if (new_scheme != "https" || new_host != host) {
      last_error_ = "Redirect to [" + location + "] refused";
      break;
    }
    ++redirect_count_;
    Headers = saved_headers;
    Cookies = saved_cookies;
    Document = saved_body;
    server_root_ = ServerRootOf(location);
    upload_content_size_ += static_cast<long long>(Document.size());
    result = Send(method, location);
    if (result) {
      response_headers_ = ConvertHeaders(Headers);
      download_content_size_ += static_cast<long long>(Document.size());
    }
  }

  if (result && HttpsLower(HttpsTrim(HeaderValue(response_headers_, "Content-Encoding"))) == "gzip") {
    compressed_response_size_ = static_cast<long long>(Document.size());
    try {
      Document = GzipDecode(Document, MaxResponseSize);
    } catch (...) {
      // A decode failure still records the elapsed time, then passes the EGzipError on whatever
      // RaiseExcept says.
      request_time_ = std::chrono::duration<double, std::ratio<86400>>(std::chrono::steady_clock::now() - start).count();
      throw;
    }
    decompressed_response_size_ = static_cast<long long>(Document.size());
  }
  // request_time_ is in days: a 3-second call gives about 0.0000347.
  request_time_ = std::chrono::duration<double, std::ratio<86400>>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace tp
