#pragma once
// The one file logger of a program or library.
#include <chrono>
#include <optional>
#include <string>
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
};

class TLog {
 public:
  static TLog& GetInstance();
  static void DestroyInstance();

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

  // The implementation adds the properties (LogName, AppLogPath, Crypt,
  // Passphrase, LogTime, DebugLog, UseSysLogPath) and its private state.
};

}  // namespace tp
