#pragma once
// Stand-in of the network's server on 127.0.0.1.
//
// HTTPS port (client certificate of the test CA required, except for the
// enrolment path "/reg/" when Options::client_cert_optional is set):
//   POST /gate/   one JSON request; a raw-deflated body when the request has
//                 "Request-Encoding: gzip"; the reply is gzip-encoded when
//                 the request accepts gzip.
//   POST /files/  a multipart upload: a JSON part and file parts.
// HTTP port:
//   GET /         the working-host lists (SetHostList).
//   GET /ping.php "OK".
//
// Replies are scripted per request "type" (for /gate/ and /files/) or per
// path (any other request): first a queue of canned replies, then a handler,
// then the default. Every request is recorded and checked against the
// protocol (gate/protocol_check.h): a request that breaks it is answered
// with an error and its violations are recorded and reported.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/test_ca.h"

namespace tp::sim {

struct GateRequest {
  struct Part {
    std::string disposition;  // the Content-Disposition value as sent
    std::string name, filename, content_type, data;
  };

  std::string listener;  // "https" or "http"
  std::string method, target, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string raw_body;  // as received
  std::string body;      // inflated when the request was raw-deflated
  bool body_ok = true;   // false: a deflated body that did not inflate
  nlohmann::json json;   // the JSON request (of /files/: its JSON part); null when none
  std::string type;      // its "type" member
  std::string client_cn;  // common name of the client certificate
  std::string client_cert_body;  // the client certificate's PEM body (between the marker lines)
  // Where the request broke the protocol; such a request is answered with an
  // error ("rc" -1 on /gate/ and /files/, else 400) instead of its reply.
  std::vector<std::string> violations;
  std::vector<Part> parts;  // parts of a multipart body in order (empty ones included)

  // Trimmed value of a header, case-insensitive name; empty when absent.
  std::string Header(const std::string& name) const;
};

struct GateReply {
  enum class Encoding { Auto, Identity, Gzip };  // Auto: gzip when the request accepts it
  enum class Fault {
    None,
    Drop,           // close the connection without a reply
    Stall,          // keep the connection open and never answer
    CorruptGzip,    // a gzip body whose trailer does not match
    TruncatedGzip,  // a gzip body cut in the middle
  };

  int status = 200;
  std::string body = "{\"rc\":0}";
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
  Encoding encoding = Encoding::Auto;
  Fault fault = Fault::None;
  std::chrono::milliseconds delay{0};  // before the reply
  std::size_t filler = 0;              // > 0: a body of this many 'x' instead of `body`

  static GateReply Json(const nlohmann::json& value, int status = 200);
  static GateReply Text(int status, std::string body);
  static GateReply Redirect(const std::string& location, int status = 302);
  static GateReply WithFault(Fault fault);
};

using GateHandler = std::function<GateReply(const GateRequest&)>;

class GateServer {
 public:
  struct Options {
    std::string cert_dir;        // where "ca.pem" and client certificates go
    std::uint16_t https_port = 0;  // 0: chosen at start
    std::uint16_t http_port = 0;
    std::chrono::milliseconds stall_limit{30000};  // a stalled reply ends after this at the latest
    std::size_t max_body = 64u << 20;
    std::shared_ptr<const TestCA> ca;  // a CA shared with other servers; null: a new one at start
    // Requests are checked against the protocol; a violation is recorded,
    // answered with an error and handed to the process's reporter (a test
    // failure in the test programs). Off only for tests of the transport,
    // which send bodies of their own.
    bool check_protocol = true;
    // A connection without a client certificate is accepted; its requests
    // reach only "/reg/" (the enrolment, made before the point has a
    // certificate), every other path is answered 403.
    bool client_cert_optional = false;
  };

  explicit GateServer(Options options);
  ~GateServer();  // stops
  GateServer(const GateServer&) = delete;
  GateServer& operator=(const GateServer&) = delete;

  // Makes the CA, writes "ca.pem" and listens; throws on failure.
  void Start();
  // Ends stalls and delays, closes every connection and joins the threads.
  void Stop();

  std::uint16_t HttpsPort() const;
  std::uint16_t HttpPort() const;
  std::string CAFile() const;  // <cert_dir>/ca.pem
  const TestCA& CA() const;
  // Writes a client certificate file of the test CA; answers its path.
  std::string WriteClientCertificate(const std::string& path, const std::string& common_name,
                                     const std::string& password) const;

  // Scripting. `key` is a request type for /gate/ and /files/, else a path.
  void Queue(const std::string& key, GateReply reply);
  void On(const std::string& key, GateHandler handler);
  // What answers `key` now: its handler, else (for a request type) the default reply.
  GateHandler Handler(const std::string& key) const;
  void SetDefaultReply(GateReply reply);
  void SetHostList(std::string text);

  // The record, oldest first.
  std::vector<GateRequest> Requests() const;
  std::size_t RequestCount() const;
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();
  // Every violation so far, "<path> <type>: <what>", oldest first.
  std::vector<std::string> Violations() const;
  // Connections accepted so far on both ports.
  std::size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp::sim
