#pragma once
// A gateway that accepts connections and never answers: a socket listening
// on the loopback, on a port chosen at run time, never accepting.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tp::test {

class TSilentListener {
 public:
  TSilentListener() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FFd, 16) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(FFd);
      FFd = -1;
      return;
    }
    FPort = ntohs(addr.sin_port);
  }
  ~TSilentListener() {
    if (FFd >= 0) ::close(FFd);
  }
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;

  // Whether it listens.
  bool Listening() const { return FFd >= 0; }
  // Its port on the loopback.
  std::uint16_t Port() const { return FPort; }
  // "127.0.0.1:<port>", as a host of the settings.
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  // Whether a connection waits to be accepted, looked for within `wait_ms`.
  bool Reached(int wait_ms) const {
    pollfd waiting{FFd, POLLIN, 0};
    return FFd >= 0 && ::poll(&waiting, 1, wait_ms) == 1 && (waiting.revents & POLLIN);
  }

 private:
  int FFd = -1;
  std::uint16_t FPort = 0;
};

}  // namespace tp::test
