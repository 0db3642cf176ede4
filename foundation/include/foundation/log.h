#pragma once
// The one file logger of a program or library.
//
// Message texts are the point's log format, read by support and its tools.
// Messages of the cashier interface keep the tags of the old program's main
// window ("[TMainForm.actSendPaysExecute]", "[TMainForm.SavePay]" and so on)
// wherever their code now lives (controllers, the payment run, the records):
// a tag names the cashier's action, not one of our classes, and searches of
// the logs rely on it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tp {

enum TLogMsgType {
  lmInfo, lmWarning, lmError, lmRequest, lmResponse, lmSQL, lmDebug, lmHost, lmClear, lmJS,
  lmPort, lmHeaders, lmReqType
};

// Attributes of one line; they travel with the call.
struct TLogLineOptions {
  bool Crypt = false;           // write to "<name>.cry2" as an encrypted record instead of "<name>.log"
  std::string Passphrase;       // key of the encrypted record
  std::optional<std::chrono::system_clock::time_point> LogTime;  // stamp instead of now
  bool CutStr = false;
  int MaxLength = 0;            // > 0 replaces 500 for a cut line
  // Set: asked, under the logger's lock, with the bytes the line adds to
  // each copy; false drops the line.
  std::function<bool(std::size_t bytes)> Admit;
};

// How many leading bytes of `text` a line holds in `written` bytes once the
// logger has escaped its controls (up to six bytes for one); never a part
// of a character. `text.size()` when all of it fits.
std::size_t LogTextFits(std::string_view text, std::size_t written);

// Which deliverable the logger is built into; fixes its settings at creation.
enum class TLogFlavour {
  Program,        // the workstation: debug lines and the second copy always
  Enroller,       // as Program
  Library,        // service library or card connector: DebugLog and UseSysLogPath true from creation
  FiscalLibrary,  // register plug-in: DebugLog true, UseSysLogPath false from creation
};

// Time source and waits of the logger; tests replace it.
class TLogClock {
 public:
  virtual ~TLogClock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds delay) = 0;
};

class TLog {
 public:
  static TLog& GetInstance();
  static void DestroyInstance();
  // The deliverable's flavour, used by the next instance created.
  static void SetFlavour(TLogFlavour flavour);
  static TLogFlavour Flavour();
  // Set: every line of every logger of the process goes to `sink` (its
  // text, kind and log name, empty for the main log) instead of a file.
  using TLineSink = std::function<void(const std::string& text, TLogMsgType type, const std::string& log_name)>;
  static void SetLineSink(TLineSink sink);
  // Set: every line of any logger written on this thread without an Admit
  // of its own goes to `redirect` instead (with its attributes, the pending
  // ones included, an encrypted line's as well). Returns the one set
  // before.
  using TLineRedirect = void (*)(TLog& log, const std::string& text, TLogMsgType type, const std::string& log_name,
                                 const TLogLineOptions& options);
  static TLineRedirect SetThreadRedirect(TLineRedirect redirect);
  // A logger of its own (own lock, main log name `main_name`) beside the
  // shared instance, with the same formats and folders.
  static std::unique_ptr<TLog> CreateSeparate(const std::string& main_name);

  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  void Add(const std::string& text);
  void Add(const std::vector<std::string>& lines);
  void Add(const std::vector<std::string>& lines, const std::string& log_name);
  void Add(const std::string& text, TLogMsgType type);
  void Add(const std::string& text, const std::string& log_name);
  void Add(const std::string& text, const char* log_name) { Add(text, std::string(log_name)); }
  void Add(const std::string& text, TLogMsgType type, const std::string& log_name,
           bool cut_str = false, int max_length = 0);
  void Add(const std::string& text, TLogMsgType type, const std::string& log_name,
           const TLogLineOptions& options);

  // Crypt, Passphrase and LogTime apply to the next line the calling thread
  // writes through this logger (every line of a list) and are cleared by it.
  bool Crypt() const;
  void SetCrypt(bool value);
  std::string Passphrase() const;
  void SetPassphrase(const std::string& value);
  std::optional<std::chrono::system_clock::time_point> LogTime() const;
  void SetLogTime(std::optional<std::chrono::system_clock::time_point> value);

  // Default log name: the running program's file name without extension.
  std::string LogName() const;
  void SetLogName(const std::string& value);
  // Root of the day folders; by default the global LogPath, or
  // <program folder>/../UserData/Log/ before the global values are set.
  std::string AppLogPath() const;
  void SetAppLogPath(const std::string& value);
  // Root of the second copy: $XDG_DATA_HOME/Zarvex/log/ at creation.
  std::string SysLogPath() const;

  // Library flavours only: lmDebug lines are written while DebugLog is set,
  // the second copy while UseSysLogPath is set. Programs always do both.
  bool DebugLog() const;
  void SetDebugLog(bool value);
  bool UseSysLogPath() const;
  void SetUseSysLogPath(bool value);

  // nullptr restores the system clock.
  void SetClock(std::shared_ptr<TLogClock> clock);

 private:
  TLog();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp
