#pragma once
// A named auto-reset event shared inside the process: every Open of one name
// gives the same event.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace tp::printgate {

class TNamedEvent {
 public:
  static std::shared_ptr<TNamedEvent> Open(const std::string& name);
  void Set();
  // True when the event was set within the time-out (and resets it).
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace tp::printgate
