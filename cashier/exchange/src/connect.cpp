/*
 * Sends the cash desk's JSON requests to the payment gateway over HTTPS and reads the replies; it
 * also uploads files, fetches the working-hosts list and checks the connection. TConnect reads its
 * settings from the sender ini when it is constructed and on each ReloadSettings call. Each
 * request builds a fresh THTTPS client through InitConnect, then tries the gate hosts round robin,
 * continuing from where the previous request stopped. It stops when a host answers, the request is
 * cancelled or its time runs out. Replies must be JSON objects; requests and replies go to an
 * enciphered log with password members removed, and the "commands" of a reply are handed to
 * OnGetCommand. Free functions read the server trust and host domain settings and test whether a
 * host entry belongs to those domains.
 */
#include "exchange/connect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace tp {

// Every proxy and SOCKS field is cleared first, so switching type leaves none of the previous
// type's values behind; SocksResolver is set for both SOCKS versions.
void ApplyProxy(THTTPS& https, TProxyType type, const std::string& host, const std::string& port,
                const std::string& user, const std::string& pass) {
  https.ProxyHost.clear();
  https.ProxyPort.clear();
  https.ProxyUser.clear();
  https.ProxyPass.clear();
  https.Sock.SocksType = TSocksType::None;
  https.Sock.SocksIP.clear();
  https.Sock.SocksPort.clear();
  https.Sock.SocksUsername.clear();
  https.Sock.SocksPassword.clear();
  switch (type) {
    case TProxyType::pNone:
      break;
    case TProxyType::pHttp:
      https.ProxyHost = host;
      https.ProxyPort = port;
      https.ProxyUser = user;
      https.ProxyPass = pass;
      break;
    case TProxyType::pSocks4:
    case TProxyType::pSocks5:
      https.Sock.SocksType = type == TProxyType::pSocks4 ? TSocksType::Socks4 : TSocksType::Socks5;
      https.Sock.SocksIP = host;
      https.Sock.SocksPort = port;
      https.Sock.SocksUsername = user;
      https.Sock.SocksPassword = pass;
      https.Sock.SocksResolver = true;
      break;
  }
}
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

const char* const kDefaultHosts[2] = {"gate1.zarvex.ru", "gate2.zarvex.ru"};
const char* const kNetworkDomain = "zarvex.ru";
const char* const kRequestFailed = "Ошибка выполнения запроса";
const char* const kNoConnection = "Отсутствует.";

std::string ConnectLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Name of the running executable without its extension, read from /proc/self/exe; empty when the
// link cannot be read. It serves as the default log name of requests.
std::string ProgramFileName() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.stem().string();
}

// The values of a section in key order, trimmed, empty ones left out.
std::vector<std::string> SectionValues(const platform::IniFile& ini, const std::string& section) {
  std::vector<std::string> out;
  for (const auto& [key, value] : ini.ReadSectionValues(section)) {
    const std::string v = TrimText(value);
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

int IniInt(const platform::IniFile& ini, const std::string& key, int def) {
  const std::string text = TrimText(ini.ReadString("main", key, ""));
  if (text.empty()) return def;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Only a whole decimal text from 1 to 0x7FFFFFFF is taken: "0", "-5", "60s" or an empty value
  // give def.
  return (*end == '\0' && v > 0 && v <= 0x7FFFFFFF) ? static_cast<int>(v) : def;
}

// True when the host entry ends in ":digits".
bool HasPort(const std::string& host) {
  // Example: "gate:8443" has a port, while "gate" and "gate:" do not; HostName then gives "gate"
  // for all three.
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon + 1 == host.size()) return false;
  return std::all_of(host.begin() + static_cast<long>(colon) + 1, host.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string HostName(const std::string& host) { return HasPort(host) ? host.substr(0, host.rfind(':')) : host; }

// "rc" of a reply: a missing member reads as 0; numbers and numeric texts count.
long long ReplyCode(const nlohmann::json& reply) {
  if (!reply.is_object()) return 0;
  auto it = reply.find("rc");
  if (it == reply.end()) return 0;
  // Example: 5 and " -3 " read as 5 and -3, while "3x", true or an array read as 0.
  if (it->is_number()) return JsonGetInt(reply, "rc", 0);
  if (it->is_string()) {
    const std::string s = TrimText(it->get<std::string>());
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    return (!s.empty() && *end == '\0') ? v : 0;
  }
  return 0;
}

// The reply text as it goes to the log: unchanged unless it carries passwords.
std::string LoggedReply(const std::string& text, const nlohmann::json& parsed, bool ok) {
  if (!ok) return text;
  const nlohmann::json clean = WithoutPasswords(parsed);
  // Comparing with the cleaned copy keeps the server's own text whenever nothing was removed, and
  // rewrites it only when password members were dropped; unparsed text is logged exactly as
  // received.
  return clean == parsed ? text : JsonWrite(clean, JsonOrder::Name, true);
}

std::string Hex8(std::uint32_t v) {
  char buf[9];
  // Eight uppercase hex digits, zero-padded.
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::uint32_t SystemRandom() {
  std::uint32_t v = 0;
  // Falls back to the clock when system randomness fails; the modulo keeps the value below
  // 2147483647.
  if (!platform::RandomBytes(&v, sizeof v)) v = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
  return v % 2147483647u;
}

// Bytes of the server's reply to a page's request that its record keeps.
constexpr std::size_t kPageReplyLogBytes = 32 * 1024;

// Applies "connect_timeout" of a request to the client and removes it; it
// never lengthens the client's time-out (the settings').
void TakeConnectTimeout(nlohmann::json& request, THTTPS& https) {
  if (!request.is_object()) return;
  auto it = request.find("connect_timeout");
  if (it == request.end()) return;
  if (it->is_number_integer()) {
    const long long v = it->get<long long>();
    // Example with a client time-out of 60000: a value of 5000 gives 5000, 90000 gives 60000, and
    // -1 gives 0. A non-integer value is removed without effect, so the member never reaches the
    // server.
    https.Timeout = static_cast<int>(std::clamp<long long>(v, 0, https.Timeout));
  }
  request.erase(it);
}

std::string ReasonText(const THTTPS& h) { return h.ResultString(); }

// The client's deadline has passed: no other host is tried.
bool Expired(const THTTPS& h) { return h.DeadlinePassed(); }

}  // namespace

TServerTrust ReadServerTrust(const std::string& sender_ini) {
  const platform::IniFile ini(sender_ini);
  TServerTrust t;
  t.CAFile = TrimText(ini.ReadString("main", "CAFile", ""));
  if (!t.CAFile.empty()) {
    // A relative path is joined to ConfigPath, and an explicit CAFile takes precedence over
    // SystemCA.
    if (t.CAFile.front() != '/') t.CAFile = GlobalVars().ConfigPath + t.CAFile;
    return t;
  }
  const std::string system = ConnectLower(TrimText(ini.ReadString("main", "SystemCA", "0")));
  t.SystemCA = system == "1" || system == "true" || system == "yes";
  // With no CAFile and no true SystemCA ("1", "true" or "yes", in any case), the desk's own CA
  // file under UserDataPath is used.
  if (!t.SystemCA) t.CAFile = GlobalVars().UserDataPath + "Cert/ServerCA.pem";
  return t;
}

void ApplyServerTrust(THTTPS& https, const TServerTrust& trust) {
  https.Sock.CAFile = trust.CAFile;
  // The system store is used only when no CA file is set.
  https.Sock.SystemCA = trust.CAFile.empty() && trust.SystemCA;
}

std::vector<std::string> ReadHostDomains(const std::string& sender_ini) {
  const std::string text = platform::IniFile(sender_ini).ReadString("main", "HostDomains", "");
  std::vector<std::string> out;
  std::string cur;
  // The appended comma flushes the last name. Example: " A.Net; .b.org. " gives "a.net" and
  // "b.org", while an empty or all-separator setting gives the single built-in domain.
  for (const char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      while (!cur.empty() && cur.back() == '.') cur.pop_back();
      while (!cur.empty() && cur.front() == '.') cur.erase(cur.begin());
      if (!cur.empty()) out.push_back(ConnectLower(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (out.empty()) out.push_back(kNetworkDomain);
  return out;
}

bool IsNetworkHost(const std::string& entry, const std::vector<std::string>& domains) {
  std::string host = ConnectLower(TrimText(entry));
  const auto is_port = [](const std::string& text) {
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
  };
  // Bracketed form "[addr]" or "[addr]:port"; anything after the bracket other than a port of up
  // to five digits rejects the entry.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !is_port(rest.substr(1)))) return false;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    if (!is_port(host.substr(host.find(':') + 1))) return false;
    host = host.substr(0, host.find(':'));
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  const auto is_address = [](const std::string& text) {
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
  };
  const bool address = is_address(host);
  // A name of letters, digits, dots and hyphens only: nothing a URL would read
  // as user information, a path, a query or another host.
  if (!address && host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
    return false;
  for (const std::string& d : domains) {
    // An address matches only an identical domain entry, while a name matches a domain or any
    // subdomain of it. For example, "gate.b.org" matches "b.org" but "xb.org" does not, because
    // the character before the suffix must be a dot.
    if (host == d) return true;
    if (!address && !is_address(d) && host.size() > d.size() &&
        host.compare(host.size() - d.size(), d.size(), d) == 0 && host[host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

nlohmann::json WithoutPasswords(const nlohmann::json& value) {
  // Copied along an explicit stack of (source, copy) pairs, so that no depth
  // of nesting can exhaust the thread's stack. The copies of object members
  // and array elements keep their places while the stack holds them.
  nlohmann::json out;
  std::vector<std::pair<const nlohmann::json*, nlohmann::json*>> todo = {{&value, &out}};
  while (!todo.empty()) {
    const auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_object()) {
      *to = nlohmann::json::object();
      for (auto it = from->begin(); it != from->end(); ++it)
        if (ConnectLower(it.key()).find("pass") == std::string::npos) todo.emplace_back(&it.value(), &(*to)[it.key()]);
    } else if (from->is_array()) {
      *to = nlohmann::json::array();
      // Sized up front so each element's copy already exists before its pointer is pushed.
      to->get_ptr<nlohmann::json::array_t*>()->resize(from->size());
      for (std::size_t i = 0; i < from->size(); ++i) todo.emplace_back(&(*from)[i], &(*to)[i]);
    } else {
      *to = *from;
    }
  }
  return out;
}

TConnect::TConnect()
    : ConnectionKind(GetConnectionKindText),
      RandomNumber(SystemRandom),
      log_(&TCashierSenderLog::GetInstance()) {
  settings_file_ = GlobalVars().SenderIni;
  log_name_ = ProgramFileName();
  // Settings are read last, once the file name and log name are known.
  ReloadSettings();
}

void TConnect::ReloadSettings() {
  const platform::IniFile ini(settings_file_);
  const std::string type = ConnectLower(TrimText(ini.ReadString("proxy", "type", "none")));
  // Any other proxy type text leaves proxy_type_ as it was.
  if (type == "none") proxy_type_ = TProxyType::pNone;
  else if (type == "http") proxy_type_ = TProxyType::pHttp;
  else if (type == "socks4") proxy_type_ = TProxyType::pSocks4;
  else if (type == "socks5") proxy_type_ = TProxyType::pSocks5;
  proxy_host_ = TrimText(ini.ReadString("proxy", "host", ""));
  proxy_port_ = TrimText(ini.ReadString("proxy", "port", ""));
  proxy_user_ = TrimText(ini.ReadString("proxy", "user", ""));
  // The stored password is deciphered before use.
  proxy_pass_ = TrimText(DecipherIniSecret(TrimText(ini.ReadString("proxy", "pass", ""))));

  for (int i = 0; i < 2; ++i) {
    const std::string v = TrimText(ini.ReadString("main", "DefaultHost" + std::to_string(i + 1), ""));
    builtin_hosts_[i] = v.empty() ? kDefaultHosts[i] : v;
  }
  hosts_ = SectionValues(ini, "hosts");
  get_hosts_hosts_ = SectionValues(ini, "get_hosts");
  // Empty sections fall back to the two built-in hosts, which DefaultHost1 and DefaultHost2 may
  // replace.
  if (hosts_.empty()) hosts_ = {builtin_hosts_[0], builtin_hosts_[1]};
  if (get_hosts_hosts_.empty()) get_hosts_hosts_ = {builtin_hosts_[0], builtin_hosts_[1]};

  point_login_ = ini.ReadString("main", "login", "");
  config_name_ = ini.ReadString("main", "ConfigName", "ru");
  gate_port_ = IniInt(ini, "GatePort", 10543);
  hosts_port_ = IniInt(ini, "HostsPort", 10600);
  timeout_ms_ = IniInt(ini, "Timeout", 60000);
  trust_ = ReadServerTrust(settings_file_);

  log_pass_ = GetLogPassphrase(point_login_);
  cert_pass_ = GlobalVars().CertPassword;
  cert_file_ = GlobalVars().CertFile;

  file_versions_.clear();
  std::error_code ec;
  // An error while listing the folder ends the listing without an exception.
  for (fs::directory_iterator it(GlobalVars().AppPath, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && ConnectLower(it->path().extension().string()) == ".exe")
      file_versions_.push_back(name + "=n/a");  // no version resources on this platform
  }
}

std::string TConnect::FileVersion(const std::string& name) const {
  const std::string key = ConnectLower(name) + "=";
  for (const auto& line : file_versions_)
    if (ConnectLower(line.substr(0, key.size())) == key) return line.substr(key.size());
  return std::string();
}

// The next host of a list, round robin; the first built-in host when the list is empty.
std::string TConnect::NextHost(const std::vector<std::string>& hosts, std::string& current, std::size_t& index,
                               const char* place) {
  try {
    if (hosts.empty()) throw std::runtime_error("The host list is empty");
    // Example with hosts A, B, C: successive calls return A, B, C, then A again, because index 3
    // is past the end; an empty current value also restarts at A.
    if (current.empty() || index >= hosts.size()) index = 0;
    current = hosts[index++];
  } catch (const std::exception& e) {
    Line(std::string("[uCashierConnect.TConnect.") + place + "] " + e.what(), lmError);
    index = 0;
    // An empty list logs an error and falls back to the first built-in host.
    current = builtin_hosts_[0];
  }
  return current;
}

std::string TConnect::SwitchHost() { return NextHost(hosts_, cur_host_, cur_host_index_, "SwitchHost"); }

std::string TConnect::SwitchGetHost() {
  return NextHost(get_hosts_hosts_, cur_host_get_hosts_, cur_host_get_hosts_index_, "SwitchGetHost");
}

std::string TConnect::GateUrl(const std::string& host, const std::string& path) const {
  return "https://" + (HasPort(host) ? host : host + ":" + std::to_string(gate_port_)) + path;
}

std::string TConnect::HostsUrl(const std::string& host, bool port_of_entry, const std::string& path) const {
  // Hosts requests use plain HTTP; when port_of_entry is false, the entry's port is always
  // replaced by hosts_port_.
  if (port_of_entry && HasPort(host)) return "http://" + host + path;
  return "http://" + HostName(host) + ":" + std::to_string(hosts_port_) + path;
}

nlohmann::json TConnect::TakeReply(const std::string& reply, const std::string& req_type,
                                  const nlohmann::json& request, const std::string& log_name,
                                  Clock::time_point sent_at) {
  bool ok = false;
  nlohmann::json parsed = JsonParse(reply, &ok);
  ok = ok && parsed.is_object();
  // Type and request records carry the send time, while the reply record carries the time it is
  // written; a page's texts are cut to bounded sizes.
  Record(lmReqType, ForPage ? CutText(req_type) : req_type, log_name, sent_at);
  const std::string written = JsonWrite(WithoutPasswords(request), JsonOrder::Name, true);
  Record(lmRequest, ForPage ? CutText(written, kPageLogTextBytes) : written, log_name, sent_at);
  const std::string answered = LoggedReply(reply, parsed, ok);
  Record(lmResponse, ForPage ? CutText(answered, kPageReplyLogBytes) : answered, log_name);
  // Thrown only after the reply has been logged, so an unreadable reply is still on record.
  if (!ok) throw std::runtime_error("The server's reply is not a JSON object");
  return parsed;
}

void TConnect::Record(TLogMsgType type, const std::string& text, const std::string& log_name,
                      std::optional<Clock::time_point> stamp) {
  TLogLineOptions o;
  // Every record is enciphered with the passphrase GetLogPassphrase gave for the point login.
  o.Crypt = true;
  o.Passphrase = log_pass_;
  o.LogTime = stamp;
  if (ForPage)
    PageLog(log_->Log(), text, type, log_name, o);
  else
    log_->Add(text, type, log_name, o);
}

// Plain lines carry no enciphering options, unlike Record.
void TConnect::Line(const std::string& text, TLogMsgType type, const std::string& log_name) {
  if (ForPage)
    PageLog(log_->Log(), text, type, log_name, TLogLineOptions{});
  else if (log_name.empty())
    log_->Add(text, type);
  else
    log_->Add(text, type, log_name);
}

bool TConnect::InitConnect(THTTPS& https) {
  try {
    // A configured but missing certificate file fails the request before any client setting is
    // made.
    if (!cert_file_.empty() && !platform::FileExists(cert_file_)) {
      Line("Certificate file is not foud", lmError);
      return false;
    }
    https.RaiseExcept = true;
    https.Timeout = timeout_ms_;
    https.KeepAlive = false;
    https.Headers.clear();
    https.Document.clear();
    https.Protocol = "1.1";
    https.Cancel = Cancel;
    if (!cert_file_.empty()) {
      https.Sock.CertificateFile = cert_file_;
      // The same file serves as both certificate and private key.
      https.Sock.PrivateKeyFile = cert_file_;
      https.Sock.KeyPassword = cert_pass_;
    }
    ApplyServerTrust(https, trust_);
    ApplyProxy(https, proxy_type_, proxy_host_, proxy_port_, proxy_user_, proxy_pass_);
    return true;
  } catch (const std::exception& e) {
    Line("[uCashierConnect.TConnect.InitConnect] " + std::string(e.what()), lmError);
    return false;
  }
}

void TConnect::RaiseConnectEvent(bool ok) {
  try {
    // Exceptions from the handlers are logged and never reach the caller.
    if (ok && OnSuccessConnect) OnSuccessConnect();
    if (!ok && OnErrorConnect) OnErrorConnect();
  } catch (const std::exception& e) {
    Line("[uCashierConnect.TConnect.Post] " + std::string(e.what()), lmError);
  }
}

bool TConnect::Post(const std::string& req_type, nlohmann::json& request, nlohmann::json& response,
                    bool compress_request, TFailover failover) {
  bool result = false;
  auto https = std::make_unique<THTTPS>();
  if (!InitConnect(*https)) {
    // An init failure answers rc -100 and raises the error event without contacting any host.
    response = {{"rc", -100}, {"msg", "Error init connection"}};
    https.reset();
    RaiseConnectEvent(false);
    return false;
  }
  // Payment and encashment requests go to the "payments" log, and all others to the log named
  // after the program.
  const std::string log_name = (req_type == "pays" || req_type == "encash") ? "payments" : log_name_;
  // A page's type is quoted cut in every line.
  const std::string shown_type = ForPage ? CutText(req_type) : req_type;
  try {
    // The caller's request object is changed in place: the time-out member is removed, and the
    // identity members below are set, overwriting any of the same name.
    if (request.is_null()) request = nlohmann::json::object();
    if (!request.is_object()) throw std::runtime_error("The request is not a JSON object");
    TakeConnectTimeout(request, *https);
    // A page's request has one time-out for all the hosts it tries.
    if (ForPage) https->Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(https->Timeout);
    request["type"] = req_type;
    request["person_id"] = static_cast<int>(CashierVars().PersonID);
    request["point_login"] = point_login_;
    request["config_name"] = config_name_;
    if (!JsonSet(request, "soft.version.main_programm", CashierVars().AppVersion) ||
        !JsonSet(request, "soft.name", "Tillpost"))
      throw std::runtime_error("The request's member \"soft\" is not an object");
    // The body is serialized once, so every host receives the same bytes.
    const std::string body = JsonWrite(request, JsonOrder::Name, true);
    const Clock::time_point sent_at = Clock::now();

    if (failover == TFailover::ByRequest)
      failover = req_type == "cancel_pay" ? TFailover::ConnectOnly : TFailover::AnyFailure;
    bool sent = false;
    bool may_have_left = false;
    const auto ended = [&] { return (Cancel && Cancel->load()) || Expired(*https); };
    // Each host is tried at most once per call, starting after the host the previous call used.
    // The loop ends on a successful send, on a possible delivery under ConnectOnly, on
    // cancellation or when a page's deadline expires.
    for (std::size_t attempt = 0; attempt < hosts_.size() && !sent && !may_have_left && !ended(); ++attempt) {
      const std::string host = SwitchHost();
      https->Headers.clear();
      https->Headers.push_back("Accept-Encoding: gzip,deflate");
      if (compress_request) https->Headers.push_back("Request-Encoding: gzip");
      https->Document = body;
      const std::string url = GateUrl(host, "/gate/");
      Record(lmHost, url, log_name);
      // An exception from HTTPMethod is logged, and the loop goes on to the next host.
      try {
        sent = https->HTTPMethod("post", url);
      } catch (const std::exception& e) {
        Line("Ошибка отправки запроса [" + shown_type + "] на [" + host + "] [" + e.what() + "]", lmWarning);
        // Under ConnectOnly, a failure after which the request may have reached the server stops
        // the loop, so the request is not sent twice.
        if (failover == TFailover::ConnectOnly && https->RequestMayHaveLeft()) {
          // The server may have it: no other host is asked.
          may_have_left = true;
          Line("Запрос [" + shown_type + "] мог быть получен сервером [" + host + "], на другой сервер не отправляется",
               lmWarning);
        }
      }
    }

    if (!sent) {
      response = nlohmann::json::object();
    } else if (https->ResultCode() != 200) {
      Line("Ошибка выполнения [" + shown_type + "] запроса [" + std::to_string(https->ResultCode()) + "] [" +
               ReasonText(*https) + "]",
           lmError);
      response = nlohmann::json::object();
    } else {
      response = TakeReply(https->Document, req_type, request, log_name, sent_at);
      const long long rc = ReplyCode(response);
      // A reply code of -12 also passes the reply's "display_msg" to OnErrorAuth before the
      // general handling of negative codes.
      if (rc == -12 && OnErrorAuth) OnErrorAuth(JsonGetString(response, "display_msg"));
      if (rc < 0) {
        Line("Сервер ПС вернул ошибку при запросе [" + shown_type + "]. Код [" + std::to_string(rc) + "]. Описание [" +
                 (ForPage ? CutText(JsonGetString(response, "msg")) : JsonGetString(response, "msg")) + "]",
             lmError);
      } else {
        result = true;
      }
      // Commands are handed on even when rc is negative.
      if (OnGetCommand && response.contains("commands") && response["commands"].is_array())
        OnGetCommand(response["commands"]);
    }
    if (!result) Record(lmError, kRequestFailed, log_name);
  } catch (const std::exception& e) {
    result = false;
    response = nlohmann::json::object();
    Line("[uCashierConnect.TConnect.Post] [" + shown_type + "] " + e.what(), lmError);
  }
  https.reset();
  // The client is released before the connect event is raised with the final result.
  RaiseConnectEvent(result);
  return result;
}

bool TConnect::PostFiles(const std::string& req_type, nlohmann::json& request, nlohmann::json& response,
                         const std::vector<std::string>& files, bool /*compress_request*/) {
  // An empty list succeeds without any network request. This method raises no connect events and
  // does not check for cancellation or a deadline.
  if (files.empty()) return true;
  auto https = std::make_unique<THTTPS>();
  if (!InitConnect(*https)) return false;
  const std::string log_name = "files";
  bool result = false;
  try {
    const std::uint32_t first = RandomNumber();
    const std::uint32_t second = RandomNumber();
    // Two random values give a boundary with 16 hex digits between fixed text.
    const std::string boundary = "------" + Hex8(first) + Hex8(second) + "_sender_boundary";
    https->MimeType = "multipart/form-data, boundary=" + boundary;

    if (request.is_null()) request = nlohmann::json::object();
    if (!request.is_object()) throw std::runtime_error("The request is not a JSON object");
    TakeConnectTimeout(request, *https);
    std::vector<std::string> existing;
    for (const auto& f : files)
      if (platform::FileExists(f)) existing.push_back(f);
    request["type"] = req_type;
    request["point_login"] = point_login_;
    request["config_name"] = config_name_;
    if (!JsonSet(request, "soft.version.kioskview", FileVersion("Kioskview.exe")) ||
        !JsonSet(request, "soft.version.postrelay", FileVersion("Postrelay.exe")) ||
        !JsonSet(request, "soft.name", "Vantage-6.2"))
      throw std::runtime_error("The request's member \"soft\" is not an object");
    // Only files that exist at this moment are listed in the JSON part.
    request["files"] = existing;
    const std::string json_text = JsonWrite(request, JsonOrder::Name, true);

    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=JSON\r\n\r\n" + json_text +
                       "\r\n--" + boundary + "\r\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string& path = files[i];
      if (!platform::FileExists(path)) continue;
      std::ifstream in(path, std::ios::binary);
      if (!in.is_open()) {
        const std::string msg = "TConnect.PostFiles: Ошибка открытия файла [" + path + "] [" + std::strerror(errno) + "]";
        log_->Add(msg, lmError);
        throw std::runtime_error(msg);
      }
      const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Part names use the index in the given list, so a missing file leaves a gap, for example
      // file_0 followed by file_2.
      body += "\r\n--" + boundary + "\r\ncontent-disposition: form-data; name=\"file_" + std::to_string(i) +
              "\";filename=\"" + path + "\"\r\nContent-Type: Application/octet-string\r\n\r\n" + data;
    }
    body += "\r\n--" + boundary + "--\r\n";
    // In development mode the whole body is also written to test.txt in the log folder.
    if (GlobalVars().DevMode) {
      platform::ForceDirectories(GlobalVars().LogPath);
      std::ofstream copy(GlobalVars().LogPath + "test.txt", std::ios::binary | std::ios::trunc);
      copy << body;
    }
    const Clock::time_point sent_at = Clock::now();

    bool sent = false;
    // Each host is tried at most once; unlike Post, no failover mode stops the retries after a
    // failed send.
    for (std::size_t attempt = 0; attempt < hosts_.size() && !sent; ++attempt) {
      const std::string host = SwitchHost();
      https->Headers.clear();
      https->Document = body;
      const std::string url = GateUrl(host, "/files/");
      Record(lmHost, url, log_->LogMainName());
      try {
        sent = https->HTTPMethod("post", url);
      } catch (const std::exception& e) {
        log_->Add("Ошибка выгрузки файлов на сервер [" + std::string(e.what()) + "]", lmWarning);
      }
    }

    if (!sent) {
      response = nlohmann::json::object();
    } else if (https->ResultCode() != 200) {
      log_->Add("Ошибка выгрузки файлов [" + std::to_string(https->ResultCode()) + "] [" + ReasonText(*https) + "]",
                lmError);
      response = nlohmann::json::object();
    } else {
      response = TakeReply(https->Document, req_type, request, log_name, sent_at);
      const long long rc = ReplyCode(response);
      if (rc < 0) {
        log_->Add("Сервер ПС вернул ошибку при выгрузке фалов на сервер. Код [" + std::to_string(rc) +
                      "]. Описание [" + JsonGetString(response, "msg") + "]",
                  lmError);
      } else {
        result = true;
      }
      if (OnGetCommand && response.contains("commands") && response["commands"].is_array())
        OnGetCommand(response["commands"]);
    }
    if (!result) Record(lmError, kRequestFailed, log_name);
  } catch (const std::exception& e) {
    result = false;
    response = nlohmann::json::object();
    log_->Add("[uCashierConnect.TConnect.PostFiles] " + std::string(e.what()), lmError);
  }
  return result;
}

nlohmann::json TConnect::GetWorkingHosts() {
  auto https = std::make_unique<THTTPS>();
  // Every failure answers an empty object.
  if (!InitConnect(*https)) return nlohmann::json::object();
  const std::string log_name = "Hosts";
  nlohmann::json result = nlohmann::json::object();
  try {
    const Clock::time_point sent_at = Clock::now();
    bool sent = false;
    for (std::size_t attempt = 0; attempt < get_hosts_hosts_.size() && !sent; ++attempt) {
      const std::string host = SwitchGetHost();
      // The entry's own port is kept when it has one; otherwise hosts_port_ is added.
      const std::string url = HostsUrl(host, true, "/");
      Record(lmHost, url, log_name);
      try {
        sent = https->HTTPMethod("get", url);
      } catch (const std::exception& e) {
        log_->Add("Ошибка отправки запроса [GetHosts] на [" + host + "] [" + e.what() + "]", lmWarning);
      }
    }
    bool ok = false;
    if (sent && https->ResultCode() == 200) {
      const std::string reply = https->Document;
      nlohmann::json parsed = JsonParse(reply, &ok);
      ok = ok && parsed.is_object();
      // An empty request record marks the GET in the log.
      Record(lmRequest, "", log_name, sent_at);
      Record(lmResponse, LoggedReply(reply, parsed, ok), log_name);
      if (!ok) throw std::runtime_error("The server's reply is not a JSON object");
      result = std::move(parsed);
      // The list comes over plain HTTP, where anyone on the path can write
      // the reply: its commands are not the server's and are not run.
      if (result.contains("commands") && result["commands"].is_array() && !result["commands"].empty())
        log_->Add("[uCashierConnect.TConnect.GetWorkingHosts] Команды из ответа [GetHosts] не выполняются [" +
                      std::to_string(result["commands"].size()) + "]",
                  lmWarning);
    } else if (sent) {
      log_->Add("Ошибка выполнения [GetHosts] запроса [" + std::to_string(https->ResultCode()) + "] [" +
                    ReasonText(*https) + "]",
                lmError);
    }
    if (!ok) Record(lmError, kRequestFailed, log_name);
  } catch (const std::exception& e) {
    result = nlohmann::json::object();
    Record(lmError, kRequestFailed, log_name);
    log_->Add("[uCashierConnect.TConnect.Post] [GetHosts] " + std::string(e.what()), lmError);
  }
  return result;
}

bool TConnect::CheckConnect(bool con_state_only) {
  try {
    // A connection kind equal to kNoConnection ends the check at once; with con_state_only, a
    // connection kind other than that returns true without contacting any host.
    if ((ConnectionKind ? ConnectionKind() : GetConnectionKindText()) == kNoConnection) return false;
    if (con_state_only) return true;
    auto https = std::make_unique<THTTPS>();
    if (!InitConnect(*https)) return false;
    if (ForPage) https->Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(https->Timeout);
    bool sent = false;
    const auto ended = [&] { return (Cancel && Cancel->load()) || Expired(*https); };
    for (std::size_t attempt = 0; attempt < hosts_.size() && !sent && !ended(); ++attempt) {
      const std::string host = SwitchHost();
      try {
        // The ping goes over plain HTTP to hosts_port_, which replaces any port given in the
        // entry.
        sent = https->HTTPMethod("get", HostsUrl(host, false, "/ping.php"));
      } catch (const std::exception& e) {
        Line("Ошибка отправки запроса проверки связи на [" + host + "] [" + e.what() + "]", lmWarning);
      }
    }
    if (!sent) return false;
    if (https->ResultCode() == 200) return true;
    Line("Ошибка выполнения проверки связи [" + std::to_string(https->ResultCode()) + "] [" + ReasonText(*https) + "]",
         lmError);
    return false;
  } catch (const std::exception& e) {
    Line("[uCashierConnect.TConnect.CheckConnect] " + std::string(e.what()), lmError);
    return false;
  }
}

bool CheckConnection(bool con_state_only, bool for_page, const std::atomic<bool>* cancel,
                     const std::function<std::string()>& connection_kind) {
  try {
    // A fresh TConnect rereads the settings on each call, and any exception, including one from
    // the constructor, gives false.
    TConnect connect;
    connect.ForPage = for_page;
    connect.Cancel = cancel;
    if (connection_kind) connect.ConnectionKind = connection_kind;
    return connect.CheckConnect(con_state_only);
  } catch (...) {
    return false;
  }
}

}  // namespace tp
