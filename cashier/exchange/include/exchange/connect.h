#pragma once
// Client of the network's server: settings from "Sender.ini", host
// rotation, the request envelope, and the four operations (Post, PostFiles,
// GetWorkingHosts, CheckConnect). One object belongs to one thread.
//
// "Sender.ini" [main] also names the endpoints: "GatePort" (10543),
// "HostsPort" (10600), "DefaultHost1" and "DefaultHost2" (the built-in
// hosts), "CAFile" and "SystemCA" (see ReadServerTrust), "HostDomains" (see
// IsNetworkHost) and "Timeout" (ms, 60000).
// A host entry may carry its own port ("host:port"), which then replaces
// the gate port (of [hosts]) or the host-list port (of [get_hosts]).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/https.h"
#include "exchange/sender_log.h"

namespace tp {

enum class TProxyType { pNone, pHttp, pSocks4, pSocks5 };

// Points the client at a proxy (an HTTP proxy, or SOCKS with names resolved
// by the proxy); pNone clears every proxy setting.
void ApplyProxy(THTTPS& https, TProxyType type, const std::string& host, const std::string& port,
                const std::string& user, const std::string& pass);

// The authority the network's servers are verified against, from "Sender.ini"
// [main]: "CAFile" (a relative name lies in the configuration folder); without
// it the installed authority "Cert/ServerCA.pem" of the user data folder, or,
// with "SystemCA" set to 1, the system's store.
struct TServerTrust {
  std::string CAFile;
  bool SystemCA = false;
};
TServerTrust ReadServerTrust(const std::string& sender_ini);
void ApplyServerTrust(THTTPS& https, const TServerTrust& trust);

// The network's domains, from "Sender.ini" [main] "HostDomains": names
// separated by commas or blanks, "zarvex.ru" when absent or empty.
std::vector<std::string> ReadHostDomains(const std::string& sender_ini);
// True when the host of an entry ("name", "name:port", an address, "[v6]:port")
// is one of the domains or lies below one; an address only equals one.
bool IsNetworkHost(const std::string& entry, const std::vector<std::string>& domains);

using TOnGetCommand = std::function<void(const nlohmann::json& commands)>;
using TEvent = std::function<void()>;
using TOnStringEvent = std::function<void(const std::string& value)>;

class TConnect {
 public:
  TConnect();
  TConnect(const TConnect&) = delete;
  TConnect& operator=(const TConnect&) = delete;

  // Reads "Sender.ini" again (the host lists are refilled).
  void ReloadSettings();

  // One JSON request to the gate. Removes "connect_timeout" from the request
  // (an integer one shortens the settings' time-out for this request, never
  // lengthens it) and adds the envelope to it. True when the server answered 200 with an
  // "rc" of 0 or more (or none).
  // A host that fails moves the request on to the next one: with
  // AnyFailure after any transport failure, with ConnectOnly only when the
  // request cannot have left (a request that must never reach the server
  // twice). ByRequest: ConnectOnly for "cancel_pay", else AnyFailure.
  enum class TFailover { ByRequest, AnyFailure, ConnectOnly };
  bool Post(const std::string& req_type, nlohmann::json& request, nlohmann::json& response, bool compress_request,
            TFailover failover = TFailover::ByRequest);
  // A multipart upload of the files that exist (compress_request has no
  // effect). Empty `files`: true, nothing sent.
  bool PostFiles(const std::string& req_type, nlohmann::json& request, nlohmann::json& response,
                 const std::vector<std::string>& files, bool compress_request);
  // The working-host lists; {} on failure.
  nlohmann::json GetWorkingHosts();
  // Reachability: the system's connection state, then (unless
  // con_state_only) a ping of the gate hosts.
  bool CheckConnect(bool con_state_only);

  // The request is a payment page's: every line it makes is a page line
  // (PageLog, within the pages' budget), the request it records cut.
  bool ForPage = false;
  // Set (by another thread): the request ends within about a second, no
  // other host is tried. Outlives the request.
  const std::atomic<bool>* Cancel = nullptr;

  TOnGetCommand OnGetCommand;
  TEvent OnErrorConnect;
  TEvent OnSuccessConnect;
  TOnStringEvent OnErrorAuth;

  // The system's connection state text; tests replace it.
  std::function<std::string()> ConnectionKind;
  // Random numbers of the upload boundary (below 2147483647); tests replace it.
  std::function<std::uint32_t()> RandomNumber;

  TProxyType ProxyType() const { return proxy_type_; }
  // The request time-out of the settings (ms).
  int TimeoutMs() const { return timeout_ms_; }
  const std::vector<std::string>& Hosts() const { return hosts_; }
  const std::vector<std::string>& GetHostsHosts() const { return get_hosts_hosts_; }
  const std::string& CurHost() const { return cur_host_; }
  const std::string& CurHostGetHosts() const { return cur_host_get_hosts_; }
  const std::string& PointLogin() const { return point_login_; }
  const std::string& ConfigName() const { return config_name_; }
  const std::string& LogName() const { return log_name_; }
  // "name=version" per program of the program folder.
  const std::vector<std::string>& FileVersions() const { return file_versions_; }

 private:
  bool InitConnect(THTTPS& https);
  std::string SwitchHost();
  std::string SwitchGetHost();
  std::string NextHost(const std::vector<std::string>& hosts, std::string& current, std::size_t& index,
                       const char* place);
  std::string GateUrl(const std::string& host, const std::string& path) const;
  std::string HostsUrl(const std::string& host, bool port_of_entry, const std::string& path) const;
  std::string FileVersion(const std::string& name) const;
  // A line of the default log (Sender.log), or of `log_name`.
  void Line(const std::string& text, TLogMsgType type, const std::string& log_name = std::string());
  void Record(TLogMsgType type, const std::string& text, const std::string& log_name,
              std::optional<std::chrono::system_clock::time_point> stamp = std::nullopt);
  // Records the exchange and answers the reply; throws when it is not a JSON object.
  nlohmann::json TakeReply(const std::string& reply, const std::string& req_type, const nlohmann::json& request,
                           const std::string& log_name, std::chrono::system_clock::time_point sent_at);
  void RaiseConnectEvent(bool ok);

  TProxyType proxy_type_ = TProxyType::pNone;
  std::string proxy_host_, proxy_port_, proxy_user_, proxy_pass_;
  std::string cert_file_;
  std::string cert_pass_;  // never logged
  std::string settings_file_;
  std::vector<std::string> hosts_, get_hosts_hosts_;
  std::string cur_host_, cur_host_get_hosts_;
  std::string point_login_;
  std::string log_pass_;  // never logged
  std::string config_name_;
  std::size_t cur_host_index_ = 0, cur_host_get_hosts_index_ = 0;
  TCashierSenderLog* log_;
  std::string log_name_;
  std::vector<std::string> file_versions_;
  // Endpoints and TLS settings.
  int gate_port_ = 10543, hosts_port_ = 10600, timeout_ms_ = 60000;
  std::string builtin_hosts_[2];
  TServerTrust trust_;
};

// Creates a TConnect and answers its CheckConnect; false on any exception.
// A page's (for_page): its lines are page lines (TConnect::ForPage).
bool CheckConnection(bool con_state_only, bool for_page = false);

// A copy of a JSON value without the members whose names contain "pass"
// (any letter case), at any depth.
nlohmann::json WithoutPasswords(const nlohmann::json& value);

}  // namespace tp
