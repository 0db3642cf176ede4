#pragma once
// Start-up pieces of the Tillpost program that need no window: the
// single-instance guard, the browser engine's settings and the credentials
// handed over on the command line.
#include <string>
#include <vector>

namespace tp {

// The single-instance guard: an exclusive lock on a file named after
// "ZarvexCashier" that stays held until the process ends. The file lies in
// the installation's own folders, so one program runs on them whatever the
// user or session starting it.
class TSingleInstance {
 public:
  // The lock file "ZarvexCashier.lock" in `dir` (created when missing).
  explicit TSingleInstance(const std::string& dir);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // True when this process holds the lock now (taken on the first call).
  // False when another process holds it, or when the file cannot be opened
  // (Error() then says why; empty while another process holds it).
  bool Acquire();
  const std::string& LockFile() const { return lock_file_; }
  const std::string& Error() const { return error_; }

 private:
  std::string dir_, lock_file_, error_;
  int fd_ = -1;
};

// Settings of the browser engine, set before it loads.
struct TBrowserEngineSettings {
  std::string CachePath;  // full path, ends without a separator
  std::string LogFile;    // the day folder of the program's logs + "cef.log"
  int LogSeverity = 1;    // warnings
  std::string Locale = "ru";
};
TBrowserEngineSettings MakeBrowserEngineSettings(const std::string& app_path, const std::string& log_path);

// The text shown and logged when the engine fails to load.
std::string BrowserEngineLoadFailureText(const std::string& error);

struct TAutoCredentials {
  std::string Login, Password;
  bool Undecipherable = false;  // both were given, but not both decipher to text
  bool Valid() const { return !Login.empty() && !Password.empty(); }
};
// The "login=" and "pass=" arguments deciphered with `key` and trimmed;
// empty unless both are present and both decipher to non-blank texts.
TAutoCredentials ReadAutoCredentials(const std::vector<std::string>& args, const std::string& key);

}  // namespace tp
