#pragma once
// Shared set-up of the exchange tests: an installation in a temporary folder,
// the second log copy kept inside it, and helpers to read the logs.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exchange/sender_log.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/log_crypt.h"
#include "gate/gate_server.h"
#include "key_fixture.h"
#include "platform/ini.h"
#include "sanitized.h"

namespace tp::test {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// "yyyy.mm.dd/" of today.
inline std::string DayFolder() {
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y.%m.%d/", &lt);
  return buf;
}

// The sanitized build runs several times slower, the more so beside other
// tests: its requests get that much longer before they give up.
#ifdef TP_TEST_SANITIZED
inline constexpr int kTimeScale = 6;
#else
inline constexpr int kTimeScale = 1;
#endif

inline void SetSenderIni(const std::string& section, const std::string& key, const std::string& value) {
  platform::IniFile(GlobalVars().SenderIni).WriteString(section, key, value);
}

// Points "Sender.ini" at the stand-in (point "point1", configuration "kz",
// 5 s time-out, longer when sanitized) and writes the point's client certificate.
inline void UseGateServer(const sim::GateServer& server) {
  SetSenderIni("main", "login", "point1");
  SetSenderIni("main", "ConfigName", "kz");
  SetSenderIni("main", "CAFile", server.CAFile());
  SetSenderIni("main", "Timeout", std::to_string(5000 * kTimeScale));
  SetSenderIni("main", "HostsPort", std::to_string(server.HttpPort()));
  SetSenderIni("hosts", "host1", "127.0.0.1:" + std::to_string(server.HttpsPort()));
  SetSenderIni("get_hosts", "h1", "127.0.0.1:" + std::to_string(server.HttpPort()));
  server.WriteClientCertificate(GlobalVars().CertFile, "point1", GlobalVars().CertPassword);
}

class ExchangeInstallation {
 public:
  explicit ExchangeInstallation(const std::vector<std::string>& args = {}) {
    // The loggers pick the second copy's folder when they are created.
    ::setenv("XDG_DATA_HOME", (dir_.path() + "xdg").c_str(), 1);
    TCashierSenderLog::DestroyInstance();
    TLog::DestroyInstance();
    install_ = std::make_unique<Installation>(args);
  }
  ~ExchangeInstallation() {
    TCashierSenderLog::DestroyInstance();
    TLog::DestroyInstance();
  }

  const std::string& root() const { return install_->root(); }
  std::string LogDir() const { return GlobalVars().LogPath + DayFolder(); }
  std::string SysLogDir() const { return dir_.path() + "xdg/Zarvex/log/" + DayFolder(); }
  std::string LogText(const std::string& name) const { return ReadFileText(LogDir() + name); }
  // Lines of an encrypted log; empty when it cannot be read.
  std::vector<std::string> CryLines(const std::string& name, const std::string& passphrase) const {
    try {
      return ReadCryptLogFile(LogDir() + name + ".cry2", passphrase);
    } catch (...) {
      return {};
    }
  }

 private:
  TempDir dir_;
  std::unique_ptr<Installation> install_;
};

}  // namespace tp::test
