#include "dns_stand_in.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tp::test {

namespace {

// Zero sends lookups to the real resolver; each getaddrinfo call reads it afresh.
std::atomic<int> g_redirect_port{0};
// Mixed into each query id so that lookups made at the same time from one process get different
// ids.
std::atomic<unsigned> g_query_id{0};

constexpr std::uint16_t kTypeA = 1, kTypeAAAA = 28, kClassIN = 1;
constexpr std::uint16_t kRcodeFormErr = 1, kRcodeNxDomain = 3;

void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

std::uint16_t Get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A query for one name (RFC 1035: header, one question).
std::string Query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  std::string q;
  Put16(q, id);
  // The next four words are QDCOUNT 1 and zero answer, authority and additional counts.
  Put16(q, 0x0100);  // recursion desired
  Put16(q, 1);
  Put16(q, 0);
  Put16(q, 0);
  Put16(q, 0);
  std::string rest = name;
  if (!rest.empty() && rest.back() == '.') rest.pop_back();
  size_t at = 0;
  while (at <= rest.size()) {
    const size_t dot = std::min(rest.find('.', at), rest.size());
    std::string label = rest.substr(at, std::min<size_t>(dot - at, 63));
    if (!label.empty()) {
      q += static_cast<char>(label.size());
      q += label;
    }
    at = dot + 1;
  }
  q += '\0';
  Put16(q, type);
  Put16(q, kClassIN);
  return q;
}

struct TParsed {
  bool ok = false;
  std::string name;
  size_t question_end = 0;
};

// A well-formed standard query with one question and no answers.
TParsed ParseQuery(const unsigned char* p, size_t n) {
  TParsed r;
  if (n < 12) return r;
  const std::uint16_t flags = Get16(p + 2);
  if ((flags & 0x8000) || ((flags >> 11) & 0xF) != 0) return r;  // a reply, or not a standard query
  // Exactly one question, no answers or authority, and at most one additional record, which the
  // reply later drops.
  if (Get16(p + 4) != 1 || Get16(p + 6) != 0 || Get16(p + 8) != 0 || Get16(p + 10) > 1) return r;
  size_t at = 12;
  for (;;) {
    if (at >= n) return r;
    const unsigned len = p[at++];
    if (len == 0) break;
    if (len > 63 || at + len > n) return r;  // no compression in a question of its own
    if (!r.name.empty()) r.name += '.';
    for (unsigned i = 0; i < len; ++i) r.name += static_cast<char>(std::tolower(p[at + i]));
    at += len;
    // A name is rejected as soon as it grows past 253 characters.
    if (r.name.size() > 253) return r;
  }
  // Type and class take four bytes after the root label; question_end marks where the reply's copy
  // of the query stops.
  if (at + 4 > n) return r;
  r.question_end = at + 4;
  // A query for the root alone yields an empty name and counts as malformed.
  r.ok = !r.name.empty();
  return r;
}

// getaddrinfo hands these straight to the real resolver, even while redirecting.
bool IsNumericOrLocal(const char* node) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, node, buf) == 1 || inet_pton(AF_INET6, node, buf) == 1 ||
         strcasecmp(node, "localhost") == 0 || strcasecmp(node, "localhost.") == 0;
}

// Asks the listener; EAI_NONAME for "no such name", EAI_AGAIN for anything else.
int AskListener(int port, const char* node, const addrinfo* hints) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return EAI_SYSTEM;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Truncated to 16 bits; while waiting, replies carrying any other id are skipped.
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid() * 131 + g_query_id.fetch_add(1));
  // AAAA only when hints ask for IPv6; AF_UNSPEC or null hints ask for A.
  const std::string q = Query(id, node, hints && hints->ai_family == AF_INET6 ? kTypeAAAA : kTypeA);
  int rc = EAI_AGAIN;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(fd, q.data(), q.size(), 0) > 0) {
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[512];
    // Each stray datagram restarts the 5-second wait. A timeout, a failed connect or send, or any
    // rcode other than 3 leaves EAI_AGAIN.
    while (::poll(&p, 1, 5000) == 1) {
      const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n < 12 || Get16(reply) != id) continue;
      if ((reply[3] & 0x0F) == kRcodeNxDomain) rc = EAI_NONAME;
      break;
    }
  }
  ::close(fd);
  return rc;
}

}  // namespace

// Binds loopback port 0 so the kernel picks a free port, which getsockname reads back. The pipe
// lets the destructor wake Serve.
TDnsListener::TDnsListener() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no UDP port for the name server");
  port_ = ntohs(a.sin_port);
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { Serve(); });
}

TDnsListener::~TDnsListener() {
  // A byte on the stop pipe ends Serve's blocking poll, so the join below returns.
  [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
  thread_.join();
  for (int fd : {fd_, stop_[0], stop_[1]}) ::close(fd);
}

std::vector<std::string> TDnsListener::Names() {
  std::lock_guard<std::mutex> lock(mu_);
  return names_;
}

void TDnsListener::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  names_.clear();
}

void TDnsListener::Serve() {
  for (;;) {
    pollfd p[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    // The stop pipe is checked before the socket, so stopping wins even with datagrams pending.
    if (::poll(p, 2, -1) < 0 || p[0].revents) break;
    if (!(p[1].revents & POLLIN)) continue;
    unsigned char buf[1500];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const TParsed q = ParseQuery(buf, static_cast<size_t>(n));
    std::string reply;
    if (q.ok) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        names_.push_back(q.name);
      }
      // The reply reuses the query's header and question, keeping its id so the asker can match
      // it.
      reply.assign(reinterpret_cast<const char*>(buf), q.question_end);
      // A reply, recursion desired as asked, recursion available, no such name.
      reply[2] = static_cast<char>(0x80 | (buf[2] & 0x01));
      reply[3] = static_cast<char>(0x80 | kRcodeNxDomain);
      reply[10] = reply[11] = 0;  // the query's additional record is not echoed
    } else {
      ++malformed_;
      // Too short to hold an id, so nothing is sent back.
      if (n < 2) continue;
      // The format-error reply is 12 bytes: the query's id, QR set, rcode 1, and all counts zero.
      reply.assign(reinterpret_cast<const char*>(buf), 2);
      reply += static_cast<char>(0x80);
      reply += static_cast<char>(0x80 | kRcodeFormErr);
      reply.append(8, '\0');
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

void RedirectNameLookups(int port) { g_redirect_port = port; }

}  // namespace tp::test

// Defined in the test program, this getaddrinfo is the one the browser
// engine's library calls (the program exports it).
extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // Looked up once: the next getaddrinfo after this one in symbol lookup order.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  const int port = tp::test::g_redirect_port.load();
  if (port == 0 || node == nullptr || tp::test::IsNumericOrLocal(node)) {
    if (!real) return EAI_SYSTEM;
    return real(node, service, hints, res);
  }
  *res = nullptr;
  return tp::test::AskListener(port, node, hints);
}
