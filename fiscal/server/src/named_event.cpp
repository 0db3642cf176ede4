/*
 * Process-wide auto-reset events shared by name. Open returns the live event for a name, or a new
 * one; the registry holds each event weakly, so it dies with its last user. Set wakes one waiter
 * and WaitFor consumes the signal, so each Set releases at most one wait, and WaitFor with zero
 * time just clears a pending signal.
 */
#include "printgate/named_event.h"

#include <map>

namespace tp::printgate {

std::shared_ptr<TNamedEvent> TNamedEvent::Open(const std::string& name) {
  static std::mutex registry_lock;
  static std::map<std::string, std::weak_ptr<TNamedEvent>> registry;
  std::lock_guard lock(registry_lock);
  auto& slot = registry[name];
  auto event = slot.lock();
  if (!event) {
    event = std::shared_ptr<TNamedEvent>(new TNamedEvent());
    slot = event;
  }
  return event;
}

void TNamedEvent::Set() {
  std::lock_guard lock(lock_);
  set_ = true;
  cv_.notify_one();
}

bool TNamedEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  if (!cv_.wait_for(lock, timeout, [this] { return set_; })) return false;
  set_ = false;
  return true;
}

}  // namespace tp::printgate
