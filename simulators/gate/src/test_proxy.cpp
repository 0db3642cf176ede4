#include "gate/test_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <openssl/evp.h>

#include "listener.h"
#include "wire.h"

namespace tp::sim {
namespace {

bool ReadExact(int fd, void* buf, std::size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool SendAll(int fd, const std::string& data) {
  wire::Stream s(fd);
  return s.WriteAll(data);
}

// Copies bytes both ways until both sides have finished.
void Pipe(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1]) {
    for (auto& f : fds) f.revents = 0;
    if (::poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      const int other = fds[1 - i].fd;
      if (n <= 0) {
        open[i] = false;
        fds[i].fd = -1;
        ::shutdown(other, SHUT_WR);
        continue;
      }
      if (!SendAll(other, std::string(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

std::string DecodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::string();
  out.resize(static_cast<std::size_t>(n));
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(out.size() - std::min(pad, out.size()));
  return out;
}

// "host:port" into its pieces; false when malformed.
bool SplitHostPort(const std::string& hp, std::string* host, std::uint16_t* port) {
  const std::size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  *host = hp.substr(0, colon);
  const long p = std::strtol(hp.c_str() + colon + 1, nullptr, 10);
  if (p <= 0 || p > 65535) return false;
  *port = static_cast<std::uint16_t>(p);
  return true;
}

}  // namespace

struct TestProxy::Impl {
  Kind kind;
  std::string user, password;
  std::uint16_t port = 0;
  Listener listener;
  mutable std::mutex mu;
  std::vector<Record> records;

  void Note(const Record& r) {
    std::lock_guard lock(mu);
    records.push_back(r);
  }

  void ServeHttp(int fd) {
    wire::Stream s(fd);
    std::string head, rest;
    wire::RawRequest req;
    if (!wire::ReadHead(s, &head, &rest) || !wire::ParseHead(head, &req)) return;
    Record rec;
    const std::string auth = wire::FindHeader(req.headers, "Proxy-Authorization");
    std::string given_pass;
    if (wire::ToLower(auth).rfind("basic ", 0) == 0) {
      const std::string cred = DecodeBase64(wire::Trim(auth.substr(6)));
      rec.user = cred.substr(0, cred.find(':'));
      if (cred.find(':') != std::string::npos) given_pass = cred.substr(cred.find(':') + 1);
    }
    std::string authority = req.target;
    const bool connect = wire::EqualsNoCase(req.method, "CONNECT");
    if (!connect) {
      const std::size_t scheme = authority.find("://");
      if (scheme == std::string::npos) return;
      authority = authority.substr(scheme + 3);
      authority = authority.substr(0, authority.find('/'));
      if (authority.find(':') == std::string::npos) authority += ":80";
    }
    rec.target = authority;
    if (!user.empty() && (rec.user != user || given_pass != password)) {
      Note(rec);
      SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string host;
    std::uint16_t port_no = 0;
    const int up = SplitHostPort(authority, &host, &port_no) ? wire::ConnectLoopback(host, port_no) : -1;
    rec.accepted = up >= 0;
    Note(rec);
    if (up < 0) {
      SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const bool ok = connect ? SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") && SendAll(up, rest)
                            : SendAll(up, head + rest);
    if (ok) Pipe(fd, up);
    ::close(up);
  }

  void ServeSocks5(int fd) {
    unsigned char hello[2];
    if (!ReadExact(fd, hello, 2) || hello[0] != 5) return;
    std::string methods(hello[1], '\0');
    if (!ReadExact(fd, methods.data(), methods.size())) return;
    const bool offers_auth = methods.find('\x02') != std::string::npos;
    const bool offers_none = methods.find('\0') != std::string::npos;
    Record rec;
    unsigned char method = 0xFF;
    if (offers_auth) method = 2;
    else if (offers_none && user.empty()) method = 0;
    if (!SendAll(fd, std::string{'\x05', static_cast<char>(method)}) || method == 0xFF) return;
    if (method == 2) {
      unsigned char v[2];
      if (!ReadExact(fd, v, 2)) return;
      std::string u(v[1], '\0');
      unsigned char plen = 0;
      if (!ReadExact(fd, u.data(), u.size()) || !ReadExact(fd, &plen, 1)) return;
      std::string p(plen, '\0');
      if (!ReadExact(fd, p.data(), p.size())) return;
      rec.user = u;
      const bool ok = user.empty() || (u == user && p == password);
      SendAll(fd, std::string{'\x01', ok ? '\0' : '\x01'});
      if (!ok) {
        Note(rec);
        return;
      }
    }
    unsigned char req[4];
    if (!ReadExact(fd, req, 4) || req[0] != 5 || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      unsigned char a[4];
      if (!ReadExact(fd, a, 4)) return;
      host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]);
    } else if (req[3] == 3) {
      unsigned char len = 0;
      if (!ReadExact(fd, &len, 1)) return;
      host.assign(len, '\0');
      if (!ReadExact(fd, host.data(), host.size())) return;
    } else {
      return;
    }
    unsigned char pb[2];
    if (!ReadExact(fd, pb, 2)) return;
    const std::uint16_t port_no = static_cast<std::uint16_t>(pb[0] << 8 | pb[1]);
    rec.target = host + ":" + std::to_string(port_no);
    const int up = wire::ConnectLoopback(host, port_no);
    rec.accepted = up >= 0;
    Note(rec);
    const char status = up >= 0 ? 0 : 5;
    if (!SendAll(fd, std::string{'\x05', status, '\0', '\x01', '\0', '\0', '\0', '\0', '\0', '\0'}) || up < 0) {
      if (up >= 0) ::close(up);
      return;
    }
    Pipe(fd, up);
    ::close(up);
  }
};

TestProxy::TestProxy(Kind kind, std::string user, std::string password) : impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  impl_->user = std::move(user);
  impl_->password = std::move(password);
}

TestProxy::~TestProxy() { Stop(); }

void TestProxy::Start() {
  const int fd = wire::ListenLoopback(0, &impl_->port);
  Impl* d = impl_.get();
  impl_->listener.Start({fd}, [d](int conn, int) {
    if (d->kind == Kind::Http) d->ServeHttp(conn);
    else d->ServeSocks5(conn);
  });
}

void TestProxy::Stop() { impl_->listener.Stop(); }

std::uint16_t TestProxy::Port() const { return impl_->port; }

std::vector<TestProxy::Record> TestProxy::Records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

}  // namespace tp::sim
