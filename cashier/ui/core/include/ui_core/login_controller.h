#pragma once
// The login window's work without widgets: the "auth" request, the login
// history, the clock checks and the results of a login.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui_core/desk_context.h"

namespace tp {

using TimePoint = std::chrono::system_clock::time_point;

// The "auth" request body: the login as typed and the MD5 of the password's
// 8-bit code-page bytes in lower-case hex.
nlohmann::json BuildAuthRequest(const std::string& login, const std::string& password);

// The cashier name for the register from "family", "name", "patronymic".
std::string MakeCashierName(const nlohmann::json& reply);

// A daytime reply in the NIST layout (a line break, MJD, "yy-mm-dd hh:mm:ss",
// UTC); nullopt when it cannot be read.
std::optional<TimePoint> ParseDaytimeReply(const std::string& reply);
// Asks a daytime server ("host" or "host:port", port 13 by default) with a
// time-out for connecting and reading; nullopt on any failure.
std::optional<TimePoint> QueryDaytime(const std::string& server, std::chrono::milliseconds timeout);
// True when the two clocks differ by no more than 30 minutes.
bool ClockWithinLimit(TimePoint server, TimePoint local);
// The daytime server of "Settings.ini" [Options] "ServerNTP".
std::string TimeServerHost(const TDeskContext& ctx);

class TLoginController {
 public:
  // Posts one request; true when the server accepted it. Default: TConnect.
  using TPostFn = std::function<bool(const std::string& type, nlohmann::json& request, nlohmann::json& reply)>;

  // The login fills the context's cashier values; what it refers to
  // outlives the controller.
  explicit TLoginController(const TDeskContext& ctx);

  // Showing: false when the program must end (a box was shown). `now` is the
  // local clock; the server time is asked only when CheckDate is set.
  bool CheckClock(TimePoint now);
  // The login history of "Logins.lst" (empty when there is none).
  const std::vector<std::string>& History() const { return history_; }
  void LoadHistory();
  // The test prefill is offered only in the development mode.
  static bool TestPrefillAllowed(const std::vector<std::string>& args, bool dev_mode);

  // One attempt ("Ок"). Shows the refusal box on failure.
  bool Login(const std::string& login, const std::string& password);

  // Automatic login from handed-over credentials; empties them after.
  bool HasAutoLogin() const { return !AutoLogin.empty() && !AutoPassword.empty(); }
  bool RunAutoLogin();

  const nlohmann::json& Permissions() const { return permissions_; }
  bool Logged() const { return logged_; }

  std::string PersonName;
  bool TempConnect = false;
  std::string LoggedLogin, LoggedPassword;
  std::string AutoLogin, AutoPassword;
  // The login of the last attempt (the window keeps no password).
  std::string LoginText;

  TPostFn Post;
  // The wait window; both optional.
  std::function<void(const std::string&)> ShowWait;
  std::function<void()> HideWait;
  // Time-out of the daytime query.
  std::chrono::milliseconds DaytimeTimeout{5000};

 private:
  void RememberLogin(const std::string& login);
  std::string SettingsIniFile() const { return ctx_.SettingsIni(); }
  std::string LoginsFile() const { return ctx_.Files.ConfigPath + "Logins.lst"; }

  TDeskContext ctx_;
  nlohmann::json permissions_ = nlohmann::json::object();
  bool logged_ = false;
  std::vector<std::string> history_;
};

}  // namespace tp
