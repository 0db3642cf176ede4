#pragma once
// The log of the server exchange: the program logger's formats, folders and
// encrypted records under the main log name "Sender", with a lock of its own
// that covers building and writing each line.
#include <memory>
#include <string>

#include "foundation/log.h"

namespace tp {

class TCashierSenderLog {
 public:
  static TCashierSenderLog& GetInstance();
  static void DestroyInstance();

  void Add(const std::string& text);
  void Add(const std::string& text, TLogMsgType type);
  void Add(const std::string& text, const std::string& log_name);
  void Add(const std::string& text, const char* log_name) { Add(text, std::string(log_name)); }
  void Add(const std::string& text, TLogMsgType type, const std::string& log_name);
  void Add(const std::string& text, TLogMsgType type, bool cut_str, const std::string& log_name);
  void Add(const std::string& text, TLogMsgType type, int max_length, bool cut_str, const std::string& log_name);
  // One line with its attributes (encryption, passphrase, time stamp) given
  // with the call, so no other thread's line can take them.
  void Add(const std::string& text, TLogMsgType type, const std::string& log_name, const TLogLineOptions& options);

  // Attributes of the calling thread's next line, reset by it.
  void SetCrypt(bool value);
  void SetPassphrase(const std::string& value);
  void SetLogTime(std::optional<std::chrono::system_clock::time_point> value);

  std::string LogMainName() const;  // "Sender"
  TLog& Log() { return *log_; }

 private:
  TCashierSenderLog();
  std::unique_ptr<TLog> log_;
};

}  // namespace tp
