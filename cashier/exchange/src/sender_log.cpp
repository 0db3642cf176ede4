/*
 * Keeps one process-wide logger object that forwards every Add overload and the crypt, passphrase
 * and log-time settings to a separate log named "Sender". The object is created lazily on the
 * first GetInstance call with double-checked locking and torn down by DestroyInstance. Because the
 * instance pointer is atomic, the fast path reads it without the mutex. Creation and deletion both
 * run under the same mutex.
 */
#include "exchange/sender_log.h"

#include <atomic>
#include <mutex>

namespace tp {
namespace {

const char* const kMainName = "Sender";

std::mutex& InstanceMutex() {
  static std::mutex* m = new std::mutex;  // outlives static destruction
  return *m;
}
std::atomic<TCashierSenderLog*> g_instance{nullptr};

}  // namespace

TCashierSenderLog::TCashierSenderLog() : log_(TLog::CreateSeparate(kMainName)) {}

TCashierSenderLog& TCashierSenderLog::GetInstance() {
  // Acquire pairs with the release store below, so a caller that sees the pointer also sees the
  // fully built object.
  if (TCashierSenderLog* p = g_instance.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(InstanceMutex());
  // Relaxed is enough because the mutex orders this load; the recheck stops two racing callers
  // from both creating an instance.
  TCashierSenderLog* p = g_instance.load(std::memory_order_relaxed);
  if (!p) {
    p = new TCashierSenderLog();
    g_instance.store(p, std::memory_order_release);
  }
  return *p;
}

void TCashierSenderLog::DestroyInstance() {
  std::lock_guard lock(InstanceMutex());
  // exchange clears the pointer before the delete, so a later GetInstance builds a fresh object;
  // references obtained earlier must not be used after this.
  delete g_instance.exchange(nullptr);
}

void TCashierSenderLog::Add(const std::string& text) { log_->Add(text); }
void TCashierSenderLog::Add(const std::string& text, TLogMsgType type) { log_->Add(text, type); }
void TCashierSenderLog::Add(const std::string& text, const std::string& log_name) { log_->Add(text, log_name); }

void TCashierSenderLog::Add(const std::string& text, TLogMsgType type, const std::string& log_name) {
  log_->Add(text, type, log_name);
}

void TCashierSenderLog::Add(const std::string& text, TLogMsgType type, bool cut_str, const std::string& log_name) {
  // The log takes the name before the cut flag, so the arguments are reordered when forwarded.
  log_->Add(text, type, log_name, cut_str);
}

void TCashierSenderLog::Add(const std::string& text, TLogMsgType type, int max_length, bool cut_str,
                            const std::string& log_name) {
  log_->Add(text, type, log_name, cut_str, max_length);
}

void TCashierSenderLog::Add(const std::string& text, TLogMsgType type, const std::string& log_name,
                            const TLogLineOptions& options) {
  log_->Add(text, type, log_name, options);
}

void TCashierSenderLog::SetCrypt(bool value) { log_->SetCrypt(value); }
void TCashierSenderLog::SetPassphrase(const std::string& value) { log_->SetPassphrase(value); }
void TCashierSenderLog::SetLogTime(std::optional<std::chrono::system_clock::time_point> value) {
  log_->SetLogTime(value);
}

std::string TCashierSenderLog::LogMainName() const { return log_->LogName(); }

}  // namespace tp
