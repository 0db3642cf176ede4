/*
 * Startup helpers: a single-instance guard built on an exclusive non-blocking flock over a lock
 * file, and the browser engine's cache path and dated log path derived from the program and log
 * folders. It also builds the text shown when that engine fails to load, and reads auto-login
 * credentials decrypted from command-line parameters.
 */
#include "ui_core/program_entry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"

namespace tp {

// An empty folder means the current one, and a trailing slash is added so the lock file name can
// be appended.
TSingleInstance::TSingleInstance(const std::string& dir) : dir_(dir.empty() ? "./" : dir) {
  if (dir_.back() != '/') dir_ += '/';
  lock_file_ = dir_ + "ZarvexCashier.lock";
}

TSingleInstance::~TSingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

bool TSingleInstance::Acquire() {
  // Once the lock is held, repeat calls keep the same descriptor; the lock lasts until the
  // destructor closes it.
  if (fd_ >= 0) return true;
  error_.clear();
  std::error_code ec;
  // Errors from creating the folder are ignored here; a real failure shows up as the open's errno.
  std::filesystem::create_directories(dir_, ec);
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  int fd = ::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock file another user made: the lock needs no right to write.
  if (fd < 0 && errno == EACCES) fd = ::open(lock_file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A lock held by another process (EWOULDBLOCK) leaves error_ empty, so callers can tell
    // "already running" from a real failure.
    if (errno != EWOULDBLOCK) error_ = std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

TBrowserEngineSettings MakeBrowserEngineSettings(const std::string& app_path, const std::string& log_path) {
  TBrowserEngineSettings s;
  std::string base = app_path;
  if (!base.empty() && base.back() != '/') base += '/';
  // The program folder's parent holds UserData.
  std::string parent = base.substr(0, base.size() - 1);
  parent = parent.substr(0, parent.find_last_of('/') + 1);
  s.CachePath = parent + "UserData/cef/cache";
  std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  char day[16];
  // The log file goes into a per-day subfolder named by the local date as year.month.day.
  std::strftime(day, sizeof day, "%Y.%m.%d", &lt);
  std::string logs = log_path;
  if (!logs.empty() && logs.back() != '/') logs += '/';
  s.LogFile = logs + day + "/cef.log";
  return s;
}

std::string BrowserEngineLoadFailureText(const std::string& error) {
  return "Не удалось загрузить библиотеку libcef.dll\r\n[" + error + "]\r\nОбратитесь к разработчику";
}

TAutoCredentials ReadAutoCredentials(const std::vector<std::string>& args, const std::string& key) {
  std::string login = GetCmdLineParam(args, "login");
  std::string pass = GetCmdLineParam(args, "pass");
  TAutoCredentials r;
  // Both parameters must be present; otherwise the result is empty with Undecipherable left false.
  if (login.empty() || pass.empty()) return r;
  std::string plain_login = TrimText(DecryptString(login, key));
  std::string plain_pass = TrimText(DecryptString(pass, key));
  if (!plain_login.empty() && !plain_pass.empty()) {
    r.Login = std::move(plain_login);
    r.Password = std::move(plain_pass);
  } else {
    // Set when decryption plus trimming leaves either value empty.
    r.Undecipherable = true;
  }
  // Overwrites the encrypted copies before the strings are freed.
  std::fill(login.begin(), login.end(), '\0');
  std::fill(pass.begin(), pass.end(), '\0');
  return r;
}

}  // namespace tp
