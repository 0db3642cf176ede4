#pragma once
// Sockets, TLS streams and HTTP/1.1 framing shared by the stand-in servers.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tp::sim::wire {

// A listening TCP socket on 127.0.0.1; port 0 picks a free one. Throws
// std::runtime_error.
int ListenLoopback(std::uint16_t port, std::uint16_t* bound_port);
// A TCP connection to 127.0.0.1 (or "localhost"); -1 on failure.
int ConnectLoopback(const std::string& host, std::uint16_t port);

// A byte stream over a socket, plain or TLS. Owns neither the socket nor
// the SSL object's context.
class Stream {
 public:
  explicit Stream(int fd, SSL* ssl = nullptr) : fd_(fd), ssl_(ssl) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to `size` bytes; 0 at the end of the stream or on an error.
  std::size_t Read(void* buf, std::size_t size);
  bool WriteAll(const void* data, std::size_t size);
  bool WriteAll(const std::string& s) { return WriteAll(s.data(), s.size()); }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup, value trimmed; empty when absent.
std::string FindHeader(const HeaderList& headers, const std::string& name);
bool EqualsNoCase(const std::string& a, const std::string& b);
std::string ToLower(std::string s);
std::string Trim(const std::string& s);

struct RawRequest {
  std::string method, target, version;
  HeaderList headers;
  std::string head;  // the request line and header lines as received
  std::string body;
};

enum class ReadResult { Ok, Closed, Bad, TooLarge };

// Reads one request (header block, then a Content-Length body). `pending`
// carries bytes read past the request to the next call.
ReadResult ReadRequest(Stream& s, std::string& pending, RawRequest* req, std::size_t max_body);

// Reads the header block only (what the proxy needs): the bytes up to and
// including the blank line go to `head`, anything after it to `rest`.
bool ReadHead(Stream& s, std::string* head, std::string* rest);

// Parses "METHOD target HTTP/x.y" and the header lines of a header block.
bool ParseHead(const std::string& head, RawRequest* req);

std::string ReasonPhrase(int status);

}  // namespace tp::sim::wire
