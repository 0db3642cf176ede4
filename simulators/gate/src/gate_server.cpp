/*
 * Runs a loopback test server with an HTTPS listener, where client certificates are required or
 * optional, and a plain HTTP listener; it records every request and answers it from replies the
 * test supplies. Listener hands each accepted socket to Impl::Serve, which does the TLS handshake
 * on the HTTPS port and then reads requests in a keep-alive loop. Decode turns each request into a
 * GateRequest, the protocol checks run if enabled, the request is recorded, and Send writes either
 * a violation reply or the reply Resolve picks. Queue, On, SetDefaultReply and SetHostList set up
 * replies, and Requests, WaitForRequests and Violations read results, all behind one mutex that
 * connection threads also take. Start must come before ports, CA or client certificates are used.
 */
#include "gate/gate_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "gate/protocol_check.h"
#include "listener.h"
#include "wire.h"
#include "zip.h"

namespace tp::sim {
namespace {

// Position of the HTTPS socket in the list passed to the listener; Start pushes it first, so an
// index of 0 in Serve means TLS.
constexpr int kHttps = 0;
// Block size for streaming an uncompressed filler body: a filler of 150000 bytes goes out as
// 65536, 65536 and 18928 bytes.
constexpr std::size_t kChunk = 64 * 1024;
// Receive and send timeout set on every connection, so a silent or stuck peer frees its thread.
constexpr time_t kIdleSeconds = 30;

// Deleter that lets Impl's unique_ptr free the TLS context through the library.
struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };

// Parses the server certificate, its key and the CA certificate from PEM text. The first two
// become the server identity, and the CA goes into the store that verifies client certificates.
// The context takes its own references, so the parsed objects are freed whether or not
// installation worked; any parse or install failure throws.
void LoadPem(SSL_CTX* ctx, const std::string& cert, const std::string& key, const std::string& ca) {
  BIO* b = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
  X509* cax = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  const bool ok = x && k && cax && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1 &&
                  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cax) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  X509_free(cax);
  if (!ok) throw std::runtime_error("TLS context of the stand-in");
}

// Reduces a target to its path: an absolute target loses its scheme and authority, then any query
// is cut. A target ending in host/gate/?a=1 yields /gate/, and one with no slash after the host
// yields /.
std::string PathOf(const std::string& target) {
  std::string t = target;
  const std::size_t scheme = t.find("://");
  if (scheme != std::string::npos) {
    const std::size_t slash = t.find('/', scheme + 3);
    t = slash == std::string::npos ? "/" : t.substr(slash);
  }
  const std::size_t q = t.find('?');
  return q == std::string::npos ? t : t.substr(0, q);
}

// The value of `key` in a header value of "a; key=value" or "a, key=value" form.
std::string ParamOf(const std::string& value, const std::string& key) {
  // Matching runs on a lower-cased copy, but the value is cut from the original so its case
  // survives. A hit counts only at the start or after a space, ';' or ','. For key name in
  // 'form-data; filename="a"; name="b"', the hit inside filename is skipped and b is returned.
  // Surrounding quotes are stripped; an absent key gives an empty string.
  const std::string lower = wire::ToLower(value);
  std::size_t pos = 0;
  while ((pos = lower.find(key + "=", pos)) != std::string::npos) {
    if (pos == 0 || lower[pos - 1] == ' ' || lower[pos - 1] == ';' || lower[pos - 1] == ',') {
      std::size_t b = pos + key.size() + 1;
      std::size_t e = value.find_first_of(";,", b);
      std::string v = wire::Trim(value.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    ++pos;
  }
  return std::string();
}

// Splits a multipart body at its delimiters; every part between two
// delimiters is kept, empty ones too.
std::vector<GateRequest::Part> ParseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<GateRequest::Part> parts;
  // Text before the first delimiter is ignored, and without a boundary nothing is split.
  if (boundary.empty()) return parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    std::size_t start = pos + delim.size();
    if (body.compare(start, 2, "--") == 0) break;  // closing delimiter
    if (body.compare(start, 2, "\r\n") == 0) start += 2;
    // A part ends at CRLF plus the next delimiter; a body cut off before that drops the unfinished
    // part.
    const std::size_t next = body.find("\r\n" + delim, start);
    if (next == std::string::npos) break;
    const std::string raw = body.substr(start, next - start);
    GateRequest::Part part;
    // Headers end at the first blank line; a part without one counts as all header, with empty
    // data.
    const std::size_t head_end = raw.find("\r\n\r\n");
    const std::string head = head_end == std::string::npos ? raw : raw.substr(0, head_end);
    part.data = head_end == std::string::npos ? std::string() : raw.substr(head_end + 4);
    std::size_t lp = 0;
    while (lp < head.size()) {
      std::size_t le = head.find("\r\n", lp);
      if (le == std::string::npos) le = head.size();
      const std::string line = head.substr(lp, le - lp);
      // Lines without a colon are skipped, and only Content-Disposition and Content-Type are kept.
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = wire::Trim(line.substr(0, colon));
        const std::string value = wire::Trim(line.substr(colon + 1));
        if (wire::EqualsNoCase(name, "Content-Disposition")) {
          part.disposition = value;
          part.name = ParamOf(value, "name");
          part.filename = ParamOf(value, "filename");
        } else if (wire::EqualsNoCase(name, "Content-Type")) {
          part.content_type = value;
        }
      }
      lp = le + 2;
    }
    parts.push_back(std::move(part));
    // Skipping the CRLF lands on the delimiter that closed this part, which starts the next pass.
    pos = next + 2;
  }
  return parts;
}

// PEM-encodes the peer certificate and strips its armour with CertificateBody, giving the Base64
// text that pay signs are checked against. No certificate gives an empty string. The get0 call
// borrows the certificate, so only the BIO is freed.
std::string ClientCertificateBody(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) return std::string();
  BIO* b = BIO_new(BIO_s_mem());
  std::string pem;
  if (b && PEM_write_bio_X509(b, peer) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    if (n > 0) pem.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(b);
  return CertificateBody(pem);
}

// Copies the subject common name into a 256-byte buffer, cutting longer names. The result becomes
// client_cn, which drives the 403 refusal and the point_login check.
std::string ClientCommonName(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) return std::string();
  char buf[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string GateRequest::Header(const std::string& name) const { return wire::FindHeader(headers, name); }

// Serializes compactly, leaves non-ASCII unescaped, and replaces invalid UTF-8 instead of
// throwing.
GateReply GateReply::Json(const nlohmann::json& value, int status) {
  GateReply r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

GateReply GateReply::Text(int status, std::string body) {
  GateReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

GateReply GateReply::Redirect(const std::string& location, int status) {
  // Built on Text, so a redirect has an empty plain-text body plus the Location header.
  GateReply r = Text(status, std::string());
  r.headers.emplace_back("Location", location);
  return r;
}

// Send acts on the fault before it looks at status or body, so those can stay default.
GateReply GateReply::WithFault(Fault fault) {
  GateReply r;
  r.fault = fault;
  return r;
}

// Shared by the public methods and all connection threads. The fields after mu are guarded by it;
// the context, CA and ports are set in Start before any connection is served.
struct GateServer::Impl {
  Options opt;
  std::shared_ptr<const TestCA> ca;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::uint16_t https_port = 0, http_port = 0;
  Listener listener;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  // FIFO replies per key, one used per matching request ahead of any handler.
  std::map<std::string, std::deque<GateReply>> queues;
  std::map<std::string, GateHandler> handlers;
  // Answer for typed requests whose type has neither a queued reply nor a handler.
  GateReply default_reply;
  std::string host_list = "{}";
  std::vector<GateRequest> records;
  std::vector<std::string> violations;

  // The protocol's checks of each route.
  static std::vector<std::string> Check(const GateRequest& req) {
    if (req.listener == "https") {
      if (req.client_cn.empty()) return {};  // refused (403) before anything is read
      if (req.path == "/gate/") return CheckGateRequest(req);
      if (req.path == "/files/") return CheckFilesRequest(req);
      return {};
    }
    if (req.path == "/" || req.path == "/ping.php") return CheckPlainGet(req);
    return {};
  }

  static GateReply ViolationReply(const GateRequest& req) {
    // JSON routes get an object with rc -1 and the first violation, so the client still parses a
    // failure; other paths get a plain 400. This is only called when violations is non-empty.
    if (req.path == "/gate/" || req.path == "/files/")
      return GateReply::Json({{"rc", -1}, {"msg", "Bad request: " + req.violations.front()}});
    return GateReply::Text(400, req.violations.front());
  }

  // Waits for `d` unless the server stops first; false when it stopped.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is true once stopping is set, so Stop cuts a delay or stall short and this
    // returns false.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  GateReply Resolve(const GateRequest& req) {
    // /reg/ is the only HTTPS path served without a client certificate.
    if (req.listener == "https" && req.client_cn.empty() && req.path != "/reg/")
      return GateReply::Text(403, "Client certificate required");
    const bool typed = req.path == "/gate/" || req.path == "/files/";
    // A POST to /gate/ with type auth looks up key auth; a GET of /ping.php looks up /ping.php.
    const std::string key = typed ? req.type : req.path;
    GateHandler handler;
    {
      // Precedence: a queued reply, then a handler, then the default reply for typed routes or the
      // host list for /.
      std::lock_guard lock(mu);
      auto q = queues.find(key);
      if (q != queues.end() && !q->second.empty()) {
        GateReply r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
      auto h = handlers.find(key);
      if (h != handlers.end()) handler = h->second;
      else if (typed) return default_reply;
      else if (req.path == "/") return GateReply::Text(200, host_list);
    }
    // The handler runs after the lock is released, so it may call GateServer methods that take the
    // same non-recursive mutex. An exception becomes a 500 carrying its message.
    if (handler) {
      try {
        return handler(req);
      } catch (const std::exception& e) {
        return GateReply::Text(500, e.what());
      }
    }
    if (req.path == "/ping.php") return GateReply::Text(200, "OK");
    return GateReply::Text(404, "Not Found");
  }

  // With gzip Request-Encoding, the body is raw-inflated and body_ok records the result; otherwise
  // the body is copied. JSON is parsed without exceptions, from the part named JSON on /files/ or
  // from the whole body on /gate/. A parse failure leaves null, and type is set only from a string
  // member of an object.
  GateRequest Decode(const wire::RawRequest& raw, int index, const std::string& cn) {
    GateRequest req;
    req.listener = index == kHttps ? "https" : "http";
    req.method = raw.method;
    req.target = raw.target;
    req.path = PathOf(raw.target);
    req.headers = raw.headers;
    req.raw_body = raw.body;
    req.client_cn = cn;
    if (wire::ToLower(req.Header("Request-Encoding")) == "gzip")
      req.body_ok = zip::RawInflate(raw.body, &req.body);
    else
      req.body = raw.body;
    if (req.path == "/files/") {
      req.parts = ParseMultipart(req.body, ParamOf(req.Header("Content-Type"), "boundary"));
      for (const auto& p : req.parts)
        if (p.name == "JSON") {
          req.json = nlohmann::json::parse(p.data, nullptr, false);
          break;
        }
    } else if (req.path == "/gate/") {
      req.json = nlohmann::json::parse(req.body, nullptr, false);
    }
    if (req.json.is_discarded()) req.json = nullptr;
    if (req.json.is_object() && req.json.contains("type") && req.json["type"].is_string())
      req.type = req.json["type"].get<std::string>();
    return req;
  }

  // Sends a reply; false when the connection is to be closed.
  bool Send(wire::Stream& s, const GateRequest& req, const GateReply& reply, bool keep_alive) {
    // A delay that Stop interrupts closes the connection without a reply.
    if (reply.delay.count() > 0 && !Wait(reply.delay)) return false;
    // Drop closes without sending a byte. Stall holds the connection silently for stall_limit, or
    // less if stopping, and then closes it.
    if (reply.fault == GateReply::Fault::Drop) return false;
    if (reply.fault == GateReply::Fault::Stall) {
      Wait(opt.stall_limit);
      return false;
    }
    // Gzip applies when forced, when Auto meets an Accept-Encoding containing gzip, or when a gzip
    // fault needs a compressed body to damage.
    const bool gzip = reply.encoding == GateReply::Encoding::Gzip ||
                      (reply.encoding == GateReply::Encoding::Auto &&
                       wire::ToLower(req.Header("Accept-Encoding")).find("gzip") != std::string::npos) ||
                      reply.fault == GateReply::Fault::CorruptGzip ||
                      reply.fault == GateReply::Fault::TruncatedGzip;
    std::string body;
    std::size_t length = 0;
    // Uncompressed filler is streamed in blocks rather than built in memory; filler with gzip is
    // built by GzipFill and sent whole.
    const bool stream_filler = reply.filler > 0 && !gzip;
    if (stream_filler) {
      length = reply.filler;
    } else {
      body = reply.filler > 0 ? zip::GzipFill('x', reply.filler) : gzip ? zip::Gzip(reply.body) : reply.body;
      // CorruptGzip flips the byte eight from the end, and TruncatedGzip keeps only the first
      // half. Content-Length uses the altered size, so the HTTP framing stays valid while the
      // content does not.
      if (reply.fault == GateReply::Fault::CorruptGzip && body.size() >= 8) body[body.size() - 8] ^= 0x5A;
      if (reply.fault == GateReply::Fault::TruncatedGzip) body.resize(body.size() / 2);
      length = body.size();
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + wire::ReasonPhrase(reply.status) + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (gzip) head += "Content-Encoding: gzip\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    // The header matches what the loop does next: a true return keeps reading, false closes.
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!s.WriteAll(head)) return false;
    if (stream_filler) {
      const std::string block(kChunk, 'x');
      for (std::size_t left = length; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        if (!s.WriteAll(block.data(), n)) return false;
        left -= n;
      }
    } else if (!s.WriteAll(body)) {
      return false;
    }
    return keep_alive;
  }

  // Runs on the connection's own thread until the peer closes, a read fails, a reply ends the
  // connection, or Stop shuts the socket.
  void Serve(int fd, int index) {
    timeval tv{kIdleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    std::string cn, cert_body;
    // A failed handshake ends the connection before any request is read, for example when a
    // required certificate is missing. Clearing the error queue keeps stale errors out of later
    // TLS calls on this thread.
    if (index == kHttps) {
      ssl = SSL_new(ctx.get());
      if (!ssl) return;
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
      cn = ClientCommonName(ssl);
      cert_body = ClientCertificateBody(ssl);
    }
    wire::Stream s(fd, ssl);
    // Bytes read past one request stay in pending for the next, which keeps pipelined requests
    // intact.
    std::string pending;
    for (;;) {
      wire::RawRequest raw;
      const wire::ReadResult rr = wire::ReadRequest(s, pending, &raw, opt.max_body);
      if (rr == wire::ReadResult::Closed) break;
      // Any result other than Ok or Closed gets a bare 400, and the connection closes.
      if (rr != wire::ReadResult::Ok) {
        s.WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      GateRequest req = Decode(raw, index, cn);
      req.client_cert_body = cert_body;
      if (opt.check_protocol) req.violations = Check(req);
      std::vector<std::string> found;
      // Each stored violation is prefixed with path and type, as in '/gate/ auth: ...'.
      for (const auto& v : req.violations) found.push_back(req.path + " " + req.type + ": " + v);
      {
        // The request is recorded and waiters are woken before the reply, so WaitForRequests can
        // return while a delayed reply is still pending.
        std::lock_guard lock(mu);
        records.push_back(req);
        violations.insert(violations.end(), found.begin(), found.end());
      }
      cv.notify_all();
      // Reported after the lock is released, so a reporter may query the server.
      for (const auto& v : found) ReportViolation("the stand-in server got a request that breaks the protocol: " + v);
      // HTTP/1.0 always closes; HTTP/1.1 stays open unless the client sent Connection: close.
      const bool keep_alive = raw.version == "HTTP/1.1" &&
                              wire::ToLower(wire::FindHeader(raw.headers, "Connection")) != "close";
      if (!Send(s, req, req.violations.empty() ? Resolve(req) : ViolationReply(req), keep_alive)) break;
    }
    // Only the TLS close is sent here; the listener shuts down and closes the socket itself.
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  }
};

GateServer::GateServer(Options options) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(options); }

// Stop joins every connection thread before Impl, which the serve callback captures by reference,
// is destroyed.
GateServer::~GateServer() { Stop(); }

void GateServer::Start() {
  Impl& d = *impl_;
  // A CA passed in options can be shared between servers; otherwise a fresh one is made. Its
  // certificate is written to CAFile for clients to trust.
  d.ca = d.opt.ca ? d.opt.ca : std::make_shared<const TestCA>();
  TestCA::WriteFile(CAFile(), d.ca->CACertPem());
  d.ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!d.ctx) throw std::runtime_error("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(d.ctx.get(), TLS1_2_VERSION);
  LoadPem(d.ctx.get(), d.ca->ServerCertPem(), d.ca->ServerKeyPem(), d.ca->CACertPem());
  // Without client_cert_optional, a handshake with no client certificate fails. With it, such a
  // client reaches Serve with an empty common name and gets 403s.
  SSL_CTX_set_verify(d.ctx.get(),
                     d.opt.client_cert_optional ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     nullptr);
  std::vector<int> fds;
  // The HTTPS socket goes first so its index matches kHttps; the bound ports are written back for
  // HttpsPort and HttpPort.
  fds.push_back(wire::ListenLoopback(d.opt.https_port, &d.https_port));
  fds.push_back(wire::ListenLoopback(d.opt.http_port, &d.http_port));
  {
    std::lock_guard lock(d.mu);
    // Reset so the server can start again after a Stop.
    d.stopping = false;
  }
  d.listener.Start(std::move(fds), [&d](int fd, int index) { d.Serve(fd, index); });
}

void GateServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->listener.Stop();
}

std::uint16_t GateServer::HttpsPort() const { return impl_->https_port; }
std::uint16_t GateServer::HttpPort() const { return impl_->http_port; }
std::string GateServer::CAFile() const {
  std::string dir = impl_->opt.cert_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "ca.pem";
}
const TestCA& GateServer::CA() const {
  if (!impl_->ca) throw std::logic_error("GateServer not started");
  return *impl_->ca;
}

// Issues a certificate for common_name from the server's CA and writes it to path. That name
// becomes the client_cn that point_login must match.
std::string GateServer::WriteClientCertificate(const std::string& path, const std::string& common_name,
                                               const std::string& password) const {
  TestCA::WriteFile(path, CA().MakeClientCertFile(common_name, password));
  return path;
}

void GateServer::Queue(const std::string& key, GateReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[key].push_back(std::move(reply));
}

void GateServer::On(const std::string& key, GateHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[key] = std::move(handler);
}

// Without a registered handler, returns one that answers with a copy of the default reply as it
// stands now; a later SetDefaultReply does not change it.
GateHandler GateServer::Handler(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->handlers.find(key);
  if (h != impl_->handlers.end()) return h->second;
  GateReply reply = impl_->default_reply;
  return [reply](const GateRequest&) { return reply; };
}

void GateServer::SetDefaultReply(GateReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->default_reply = std::move(reply);
}

void GateServer::SetHostList(std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->host_list = std::move(text);
}

std::vector<GateRequest> GateServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::size_t GateServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.size();
}

// Counts every record since the last ClearRequests, including ones from before this call; returns
// false on timeout.
bool GateServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

void GateServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

std::vector<std::string> GateServer::Violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

// Total connections accepted since Start, not the number currently open.
std::size_t GateServer::ConnectionCount() const { return impl_->listener.Accepted(); }

}  // namespace tp::sim
