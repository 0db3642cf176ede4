#pragma once
// The HTTP/1.1 client of the workstation and the enrolment program: parsed
// header views, raw-deflated request bodies, gzip replies decoded here, its
// own redirect loop, sizes and time of the last call. libcurl only moves the
// bytes (TLS, client certificate, proxies, time-outs).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tp {

// A transport failure (connect, TLS, time-out, reply too large), raised by
// HTTPMethod when RaiseExcept is set.
class EHTTPSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A gzip reply that cannot be decoded.
class EGzipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TSocksType { None, Socks4, Socks5 };

// Socket settings: TLS and SOCKS.
struct THTTPSSock {
  std::string CertificateFile;  // client certificate (PEM); empty: none
  std::string PrivateKeyFile;   // its key; may be the same file
  std::string KeyPassword;      // never logged
  std::string CAFile;           // the only authorities the server is verified against
  bool SystemCA = false;        // without CAFile: the system's store; else https is refused
  TSocksType SocksType = TSocksType::None;
  std::string SocksIP, SocksPort, SocksUsername, SocksPassword;
  bool SocksResolver = true;  // host names resolved by the proxy
};

class THTTPS {
 public:
  THTTPS();

  // What the caller prepares. After a call, Headers holds the reply's header
  // lines and Document the reply body.
  std::vector<std::string> Headers;  // "Name: value"
  std::string Document;
  std::string MimeType = "text/html";
  std::vector<std::string> Cookies;  // "name=value"; replies' Set-Cookie lines are merged in
  std::string Protocol = "1.0";      // "1.0" or "1.1"
  bool KeepAlive = true;
  int Timeout = 90000;  // ms: connecting, and the longest time without a byte moving (checked about once a second)
  std::string ProxyHost, ProxyPort, ProxyUser, ProxyPass;  // HTTP proxy; empty host: none
  THTTPSSock Sock;
  bool RaiseExcept = false;  // transport failures raise EHTTPSError instead of answering false
  std::size_t MaxResponseSize = 32u << 20;  // reply body, before and after gzip decoding
  // Set (by another thread): the call ends as a transport failure within
  // about a second. Outlives the call.
  const std::atomic<bool>* Cancel = nullptr;
  // Set: the call (its redirects and host name lookups too) ends as a
  // transport failure by then, whatever Timeout allows.
  std::optional<std::chrono::steady_clock::time_point> Deadline;

  // Sends the request and follows 301/302 (https on the same host only).
  // True when a reply was received; the caller judges ResultCode. A damaged
  // gzip reply raises EGzipError (the body stays as received).
  bool HTTPMethod(const std::string& method, const std::string& url);

  int ResultCode() const { return result_code_; }
  const std::string& ResultString() const { return result_string_; }
  // Text of the last transport failure or refused redirect.
  const std::string& LastError() const { return last_error_; }
  // True once Deadline has come, or when the last call ended on curl's
  // time-out for it (which may end a moment early by our clock).
  bool DeadlinePassed() const;
  // False only when the last call failed before any byte of its request
  // left (the host not resolved, the connection or its TLS not made): the
  // server cannot have received it.
  bool RequestMayHaveLeft() const { return request_may_have_left_; }

  const std::vector<std::string>& ResponseHeaders() const { return response_headers_; }
  const std::vector<std::string>& RequestHeaders() const { return request_headers_; }
  const std::string& ServerRoot() const { return server_root_; }
  double RequestTime() const { return request_time_; }  // days
  int RedirectCount() const { return redirect_count_; }
  int MaxRedirects() const { return max_redirects_; }
  long long CompressedResponseSize() const { return compressed_response_size_; }
  long long DecompressedResponseSize() const { return decompressed_response_size_; }
  long long CompressedRequestSize() const { return compressed_request_size_; }
  long long DecompressedRequestSize() const { return decompressed_request_size_; }
  long long UploadContentSize() const { return upload_content_size_; }
  long long DownloadContentSize() const { return download_content_size_; }

  // "Name: value" lines to "Name= value" (the first ':' becomes '=' unless
  // an '=' stands before it).
  static std::vector<std::string> ConvertHeaders(const std::vector<std::string>& lines);
  // Value of a converted list by name (case-insensitive), untrimmed; empty
  // when absent.
  static std::string HeaderValue(const std::vector<std::string>& converted, const std::string& name);
  // Scheme, "://", host and port of a URL and "/"; empty without "://".
  static std::string ServerRootOf(const std::string& url);
  // Raw deflate: no header, window bits -15, level 1, memory level 9.
  static std::string RawDeflate(const std::string& data);
  // One gzip member (RFC 1952) with its CRC and length checked; throws
  // EGzipError, also when the content exceeds max_size.
  static std::string GzipDecode(const std::string& data, std::size_t max_size);

 private:
  bool Send(const std::string& method, const std::string& url);

  int result_code_ = 0;
  std::string result_string_;
  std::string last_error_;
  bool request_may_have_left_ = false;
  bool deadline_passed_ = false;
  std::vector<std::string> response_headers_, request_headers_;
  std::string server_root_;
  double request_time_ = 0;
  int redirect_count_ = 0;
  int max_redirects_ = 5;
  long long compressed_response_size_ = -1, decompressed_response_size_ = -1;
  long long compressed_request_size_ = -1, decompressed_request_size_ = -1;
  long long upload_content_size_ = 0, download_content_size_ = 0;
};

}  // namespace tp
