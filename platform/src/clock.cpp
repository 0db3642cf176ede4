/*
 * Sets the system real-time clock, or passes the time point to an override set by
 * SetSystemClockOverride. The override is read under a mutex and called outside it. The result is
 * 0 on success, otherwise an errno value or whatever the override returns.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <mutex>

namespace tp::platform {
namespace {

std::mutex g_lock;
TClockSetter g_override;

}  // namespace

int SetSystemClock(std::chrono::system_clock::time_point t) {
  TClockSetter setter;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    setter = g_override;
  }
  if (setter) return setter(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Times before the epoch leave a negative remainder. Borrowing one second keeps tv_nsec in
  // range: -1.5 s gives tv_sec -2 and tv_nsec 500000000.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  return ::clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
}

void SetSystemClockOverride(TClockSetter setter) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_override = std::move(setter);
}

}  // namespace tp::platform
