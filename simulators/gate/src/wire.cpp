#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tp::sim::wire {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

}  // namespace

int ListenLoopback(std::uint16_t port, std::uint16_t* bound_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("listen on 127.0.0.1:" + std::to_string(port) + ": " + err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (bound_port) *bound_port = ntohs(addr.sin_port);
  return fd;
}

int ConnectLoopback(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const std::string ip = EqualsNoCase(host, "localhost") ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 || addr.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::size_t Stream::Read(void* buf, std::size_t size) {
  if (size == 0) return 0;
  if (ssl_) {
    std::size_t n = 0;
    return SSL_read_ex(ssl_, buf, size, &n) == 1 ? n : 0;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool Stream::WriteAll(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    std::size_t n = 0;
    if (ssl_) {
      if (SSL_write_ex(ssl_, p, size, &n) != 1) return false;
    } else {
      const ssize_t r = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      n = static_cast<std::size_t>(r);
    }
    p += n;
    size -= n;
  }
  return true;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string FindHeader(const HeaderList& headers, const std::string& name) {
  for (const auto& [n, v] : headers)
    if (EqualsNoCase(n, name)) return Trim(v);
  return std::string();
}

bool ParseHead(const std::string& head, RawRequest* req) {
  std::size_t pos = head.find("\r\n");
  if (pos == std::string::npos) return false;
  const std::string line = head.substr(0, pos);
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  req->method = line.substr(0, s1);
  req->target = line.substr(s1 + 1, s2 - s1 - 1);
  req->version = line.substr(s2 + 1);
  if (req->version.rfind("HTTP/", 0) != 0) return false;
  req->headers.clear();
  pos += 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string h = head.substr(pos, end - pos);
    const std::size_t colon = h.find(':');
    if (colon == std::string::npos) return false;
    req->headers.emplace_back(h.substr(0, colon), h.substr(colon + 1));
    pos = end + 2;
  }
  req->head = head;
  return true;
}

bool ReadHead(Stream& s, std::string* head, std::string* rest) {
  std::string buf = *rest;
  rest->clear();
  char chunk[8192];
  for (;;) {
    const std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buf.substr(0, end + 4);
      *rest = buf.substr(end + 4);
      return true;
    }
    if (buf.size() > kMaxHead) return false;
    const std::size_t n = s.Read(chunk, sizeof chunk);
    if (n == 0) {
      *rest = buf;
      return false;
    }
    buf.append(chunk, n);
  }
}

ReadResult ReadRequest(Stream& s, std::string& pending, RawRequest* req, std::size_t max_body) {
  std::string head;
  if (!ReadHead(s, &head, &pending)) return pending.empty() ? ReadResult::Closed : ReadResult::Bad;
  if (!ParseHead(head, req)) return ReadResult::Bad;
  std::size_t length = 0;
  const std::string cl = FindHeader(req->headers, "Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(cl.c_str(), &end, 10);
    if (*end != '\0') return ReadResult::Bad;
    if (v > max_body) return ReadResult::TooLarge;
    length = static_cast<std::size_t>(v);
  } else if (!FindHeader(req->headers, "Transfer-Encoding").empty()) {
    return ReadResult::Bad;  // the stand-in takes sized bodies only
  }
  req->body = pending.substr(0, std::min(length, pending.size()));
  pending.erase(0, req->body.size());
  char chunk[65536];
  while (req->body.size() < length) {
    const std::size_t n = s.Read(chunk, std::min(sizeof chunk, length - req->body.size()));
    if (n == 0) return ReadResult::Bad;
    req->body.append(chunk, n);
  }
  return ReadResult::Ok;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace tp::sim::wire
