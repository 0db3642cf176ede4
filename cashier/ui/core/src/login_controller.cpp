/*
 * Handles cashier sign-in: it checks the system clock, keeps a case-insensitive login history file
 * and posts the login to the server as an auth request. Login stores the reply in the shared
 * cashier variables, pushes a changed cashier name to a connected register, and keeps the
 * permissions object only when the post succeeds. TempConnect lets one call skip those cashier
 * updates and is cleared at the end of every Login. RunAutoLogin wipes the stored credentials
 * after its single attempt.
 */
#include "ui_core/login_controller.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "exchange/connect.h"
#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "operations/fiscal_connector.h"
#include "operations/ui_services.h"
#include "platform/codepage.h"

namespace tp {

namespace {

const char kDateBoxText[] = "Проверьте настройки даты и времени!";
const char kDateBoxCaption[] = "ВНИМАНИЕ!";
const char kDefaultTimeServer[] = "time.nist.gov";

// With no UI services installed the message is silently dropped.
void LoginBox(const std::string& text, const std::string& caption, int kind) {
  if (IUIServices* ui = UIServices()) ui->Notify(text, caption, kind);
}

// First letter of a UTF-8 text.
std::string FirstLetter(const std::string& s) {
  // Returns the whole first UTF-8 character, so a two-byte Cyrillic letter (lead byte 0xD0 or
  // 0xD1) yields both bytes rather than half a letter.
  std::string t = TrimText(s);
  if (t.empty()) return t;
  std::size_t n = 1;
  unsigned char c = static_cast<unsigned char>(t[0]);
  // The lead byte's high bits give the sequence length. min() guards a text cut short after its
  // lead byte.
  if (c >= 0xF0) n = 4;
  else if (c >= 0xE0) n = 3;
  else if (c >= 0xC0) n = 2;
  return t.substr(0, std::min(n, t.size()));
}

// Absent and null members give "". Non-string values come back as their JSON dump, so the number 7
// becomes "7".
std::string JsonText(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Decimal digits only, within the range of int.
int LoginToInt(const std::string& s, int* out) {
  // Returns 1 on success and 0 otherwise, and writes *out only on success. The digit scan rejects
  // a sign and blanks. from_chars then rejects values beyond int, such as "99999999999".
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  int v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) return 0;
  *out = v;
  return 1;
}

}  // namespace

nlohmann::json BuildAuthRequest(const std::string& login, const std::string& password) {
  // The server receives only an MD5 hex digest of the password, never the plain text.
  return nlohmann::json{{"login", login}, {"password", MD5HexAnsi(password, true)}};
}

std::string MakeCashierName(const nlohmann::json& reply) {
  // Builds the family name followed by the initials of the given name and the patronymic,
  // separated by spaces. The outer trim removes trailing blanks when the later parts are empty. A
  // missing given name with a present patronymic still leaves two inner spaces.
  return TrimText(TrimText(JsonText(reply, "family")) + " " + TrimText(FirstLetter(JsonText(reply, "name"))) + " " +
                  TrimText(FirstLetter(JsonText(reply, "patronymic"))));
}

// Expects the fixed-column daytime line: two-digit fields at zero-based offsets 7, 10, 13, 16, 19
// and 22, with ':' at 18 and 21. The two-digit year is taken as 20yy, and the fields are read as
// UTC.
std::optional<TimePoint> ParseDaytimeReply(const std::string& reply) {
  // 1-based: 8-9 year, 11-12 month, 14-15 day, 17-24 time.
  if (reply.size() < 24) return std::nullopt;
  std::tm tm{};
  int yy = 0, mo = 0, dd = 0, hh = 0, mi = 0, ss = 0;
  if (!LoginToInt(reply.substr(7, 2), &yy) || !LoginToInt(reply.substr(10, 2), &mo) ||
      !LoginToInt(reply.substr(13, 2), &dd) || !LoginToInt(reply.substr(16, 2), &hh) || reply[18] != ':' ||
      !LoginToInt(reply.substr(19, 2), &mi) || reply[21] != ':' || !LoginToInt(reply.substr(22, 2), &ss))
    return std::nullopt;
  // A seconds value of 60 is accepted so a leap second still parses. Day 31 in a short month is
  // passed on, and timegm normalises it.
  if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh > 23 || mi > 59 || ss > 60) return std::nullopt;
  tm.tm_year = 2000 + yy - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = dd;
  tm.tm_hour = hh;
  tm.tm_min = mi;
  tm.tm_sec = ss;
  std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::optional<TimePoint> QueryDaytime(const std::string& server, std::chrono::milliseconds timeout) {
  std::string host = server, port = "13";
  // A port is split off only when the text has exactly one colon. A bare IPv6 address with many
  // colons therefore keeps the daytime port 13.
  if (auto colon = server.rfind(':'); colon != std::string::npos && server.find(':') == colon) {
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  const int ms = static_cast<int>(timeout.count());
  std::string reply;
  // Each resolved address is tried in turn until one yields a non-empty reply. A non-blocking
  // socket bounds the connect and the read by the same timeout separately.
  for (addrinfo* ai = res; ai && reply.empty(); ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    pollfd p{fd, POLLOUT, 0};
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    bool ok = rc == 0;
    // The connect finished only if poll reports writable and SO_ERROR is zero.
    if (!ok && errno == EINPROGRESS && ::poll(&p, 1, ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (ok) {
      p = pollfd{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) == 1) {
        char buf[256];
        // A single recv of at most 256 bytes is taken. A reply split across packets is parsed from
        // its first part only.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  // An empty reply, when no address answered, reaches the parser and fails its length check.
  return ParseDaytimeReply(reply);
}

std::string TimeServerHost(const TDeskContext& ctx) {
  return ReadIniString(ctx.SettingsIni(), "Options", "ServerNTP", kDefaultTimeServer);
}

bool ClockWithinLimit(TimePoint server, TimePoint local) {
  auto diff = server > local ? server - local : local - server;
  // The comparison is symmetric and inclusive: a clock exactly 30 minutes off still passes.
  return diff <= std::chrono::minutes(30);
}

TLoginController::TLoginController(const TDeskContext& ctx) : ctx_(ctx) {
  // The default transport opens a fresh TConnect per post. Tests or callers may replace Post.
  Post = [](const std::string& type, nlohmann::json& request, nlohmann::json& reply) {
    TConnect connect;
    return connect.Post(type, request, reply, true);
  };
}

bool TLoginController::CheckClock(TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&t, &lt);
  // Packs the local date as YYYYMMDD so that an integer comparison orders dates. A clock set
  // before the fixed earliest date fails without asking any server.
  const int ymd = (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
  bool ok = ymd >= 20230202;
  if (ok && ReadIniBool(SettingsIniFile(), "Options", "CheckDate", false)) {
    std::string host = TimeServerHost(ctx_);
    auto server = QueryDaytime(host, DaytimeTimeout);
    if (!server) TLog::GetInstance().Add("[TLoginForm.CheckClock] Сервер времени недоступен: " + host, lmWarning);
    // An unreachable server only logs a warning. value_or(now) makes the difference zero, so the
    // check then passes.
    ok = ClockWithinLimit(server.value_or(now), now);
  }
  if (!ok) LoginBox(kDateBoxText, kDateBoxCaption, kMbOk | kMbIconError);
  return ok;
}

void TLoginController::LoadHistory() {
  history_.clear();
  // A missing file simply leaves the history empty. The trailing '\r' is stripped because
  // RememberLogin writes CRLF lines.
  std::ifstream in(LoginsFile(), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) history_.push_back(line);
  }
}

bool TLoginController::TestPrefillAllowed(const std::vector<std::string>& args, bool dev_mode) {
  return dev_mode && HasSwitch(args, "DrapKN");
}

void TLoginController::RememberLogin(const std::string& login) {
  // Logins that differ only in case count as duplicates and are not stored again.
  const std::string low = platform::LowerCase(login);
  for (const auto& h : history_)
    if (platform::LowerCase(h) == low) return;
  history_.push_back(login);
  // The whole file is rewritten from history_, so LoadHistory must run first or earlier entries
  // are lost.
  std::ofstream out(LoginsFile(), std::ios::binary | std::ios::trunc);
  for (const auto& h : history_) out << h << "\r\n";
  if (!out) TLog::GetInstance().Add("[TLoginForm.btOkClick] Не удалось сохранить " + LoginsFile(), lmError);
}

bool TLoginController::Login(const std::string& login, const std::string& password) {
  LoginText = login;
  if (ShowWait) ShowWait("Подождите!\r\nИдет авторизация на сервере.");
  // logged_ is false for the whole attempt and is set again only after success.
  logged_ = false;
  bool ok = false;
  try {
    nlohmann::json request = BuildAuthRequest(login, password);
    nlohmann::json reply = nlohmann::json::object();
    bool posted = false;
    try {
      posted = Post("auth", request, reply);
    } catch (const std::exception& e) {
      TLog::GetInstance().Add("[TLoginForm.btOkClick] " + std::string(e.what()), lmError);
    }
    // A reply left as non-object by a failed or throwing post is replaced, so the find calls below
    // are valid.
    if (!reply.is_object()) reply = nlohmann::json::object();
    if (posted) {
      if (!TempConnect) {
        int id = -1;
        // person_id may come as an integer within int range or as a digit string. Any other form
        // leaves -1.
        if (auto it = reply.find("person_id"); it != reply.end()) {
          if (it->is_number_integer()) {
            const long long v = it->get<long long>();
            if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) id = static_cast<int>(v);
          } else if (it->is_string()) {
            LoginToInt(it->get<std::string>(), &id);
          }
        }
        auto& vars = ctx_.Cashier;
        vars.PersonID = id;
        try {
          SetSettingInt("current_person_id", id, "information_terminal");
        } catch (const std::exception& e) {
          TLog::GetInstance().Add("[TLoginForm.btOkClick] " + std::string(e.what()), lmError);
        }
        LoggedLogin = login;
        LoggedPassword = password;
        PersonName = JsonText(reply, "person_name");
        vars.CurrentPersonName = PersonName;
        std::string cashier = MakeCashierName(reply);
        // The register is told a new cashier name only when it differs from the stored one and the
        // register is initialised and connected.
        if (cashier != vars.CashierName) {
          auto& fiscal = TFiscalPluginConnector::GetInstance();
          if (fiscal.Inited() && fiscal.Connected()) fiscal.SetCashierName(cashier);
        }
        vars.CashierName = cashier;
      }
      RememberLogin(login);
      logged_ = true;
      auto perms = reply.find("permissions");
      // Permissions that are missing or not an object become an empty object, so a stale set from
      // an earlier login never survives.
      permissions_ = perms != reply.end() && perms->is_object() ? *perms : nlohmann::json::object();
      ok = true;
    } else {
      // A failed auth also drops the person id unless TempConnect is set. The wait window is
      // hidden before the refusal box so the box is not covered.
      if (!TempConnect) ctx_.Cashier.PersonID = -1;
      PersonName.clear();
      if (HideWait) HideWait();
      LoginBox("Авторизация не удалась по причине:\r\n" + JsonText(reply, "display_msg"), "Отказ авторизации",
               kMbOk | kMbIconError);
      logged_ = false;
    }
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TLoginForm.btOkClick] " + std::string(e.what()), lmError);
  }
  // This runs on every path, after the failure branch above too, and TempConnect never outlives
  // one call.
  if (HideWait) HideWait();
  TempConnect = false;
  return ok;
}

bool TLoginController::RunAutoLogin() {
  bool ok = false;
  if (HasAutoLogin()) ok = Login(AutoLogin, AutoPassword);
  // The characters are zeroed before clear() so the credentials are overwritten in the string
  // buffers and not just marked empty.
  std::fill(AutoLogin.begin(), AutoLogin.end(), '\0');
  std::fill(AutoPassword.begin(), AutoPassword.end(), '\0');
  AutoLogin.clear();
  AutoPassword.clear();
  return ok;
}

}  // namespace tp
