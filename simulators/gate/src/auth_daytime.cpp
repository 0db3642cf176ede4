#include "gate/auth_daytime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <stdexcept>

namespace tp::sim {

namespace {

// UTF-8 to CP1251 for ASCII and the Russian alphabet; other characters become '?'.
std::string ToCp1251(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes pass through unchanged.
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A two-byte sequence (lead byte 110xxxxx). U+0410..U+044F (А..я) map in order onto
    // 0xC0..0xFF, so U+0410 gives 0xC0 and U+044F gives 0xFF. Ё (U+0401) and ё (U+0451) map to
    // 0xA8 and 0xB8.
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      if (cp >= 0x410 && cp <= 0x44F) out += static_cast<char>(0xC0 + (cp - 0x410));
      else if (cp == 0x401) out += static_cast<char>(0xA8);
      else if (cp == 0x451) out += static_cast<char>(0xB8);
      else out += '?';
      i += 2;
      continue;
    }
    // Any other lead byte, including a two-byte lead at the very end, gives one '?'. Its
    // continuation bytes (10xxxxxx) are skipped, so one character yields one '?'.
    out += '?';
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::string AuthLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The MD5 is taken over the CP1251 bytes, so the result is always 32 lower-case hex characters. An
// empty password therefore never equals it.
std::string PasswordDigest(const std::string& utf8) {
  const std::string bytes = ToCp1251(utf8);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

GateHandler MakeAuthHandler(std::vector<GateUser> users) {
  return [users = std::move(users)](const GateRequest& r) {
    // A body that is not an object, or lacks a field, gives empty strings here.
    const std::string login = r.json.is_object() ? r.json.value("login", std::string()) : std::string();
    const std::string pass = r.json.is_object() ? r.json.value("password", std::string()) : std::string();
    for (const auto& u : users) {
      // Stored passwords are plain and are hashed on each attempt, while the client sends the
      // digest. The first matching user wins.
      if (AuthLower(u.login) != AuthLower(login) || PasswordDigest(u.password) != pass) continue;
      nlohmann::json reply = {{"rc", 0},         {"person_id", u.person_id}, {"person_name", u.person_name},
                              {"family", u.family}, {"name", u.name},          {"patronymic", u.patronymic}};
      // A null permissions value is left out of the reply.
      if (!u.permissions.is_null()) reply["permissions"] = u.permissions;
      return GateReply::Json(reply);
    }
    return GateReply::Json({{"rc", -1}, {"display_msg", "Неверный логин или пароль"}});
  };
}

// Both cashiers use their login as the password. The second has an empty permissions object, so
// its reply carries "permissions": {}.
std::vector<GateUser> DemoCashiers() {
  return {GateUser{"demo", "demo", 1, "Кассиров Демьян", "Кассиров", "Демьян", "Иванович",
                   nlohmann::json{{"disable_fr", true},
                                  {"cancel_pay", true},
                                  {"EnchasOnlyDB", true},
                                  {"fiscal_copy", true},
                                  {"delete_broken_pay", true}}},
          // The development build's prefilled test login.
          GateUser{"DrapKN", "DrapKN", 2, "Тестовый Кассир", "Тестовый", "Кассир", "", nlohmann::json::object()}};
}

DaytimeServer::~DaytimeServer() { Stop(); }

// The time is formatted in UTC. Only the date and clock fields vary; the rest of the line is fixed
// text.
std::string DaytimeServer::Reply(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm u{};
  gmtime_r(&tt, &u);
  char buf[96];
  std::strftime(buf, sizeof buf, "\n60000 %y-%m-%d %H:%M:%S 00 0 0  50.0 UTC(NIST) * \n", &u);
  return buf;
}

void DaytimeServer::Start() {
  // sin_port stays zero, so bind takes a free port, and getsockname reads it back into port_.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("daytime: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("daytime: listen");
  port_ = ntohs(a.sin_port);
  // Clearing the flag before the thread starts lets Start run again after a Stop.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

// The loop notices stop_ within one 50 ms poll. Joining before close keeps the thread from polling
// a closed descriptor.
void DaytimeServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DaytimeServer::Run() {
  std::vector<int> held;  // silent connections stay open until the stop
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // In silent mode a connection is accepted but never written to or closed until the loop ends.
    if (silent_) {
      held.push_back(c);
      continue;
    }
    // offset_ shifts the reported time, so an offset of 3600 reports one hour ahead. MSG_NOSIGNAL
    // keeps a client that has already gone from raising SIGPIPE, and send errors are ignored.
    const std::string r = Reply(std::chrono::system_clock::now() + std::chrono::seconds(offset_.load()));
    (void)!::send(c, r.data(), r.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  for (int c : held) ::close(c);
}

}  // namespace tp::sim
