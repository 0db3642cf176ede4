#pragma once
// The library's memory and time as a page's SQL spends them. An allocator
// put in front of the library's own charges what a thread allocates while
// it runs a page's call, and refuses an allocation past the page's time or
// past the bytes all page calls together may hold; the library then stops
// the statement with "out of memory". Straight-line code that never reaches
// the progress handler still allocates for every value it makes.
//
// The program's own waits for a lock are told here too: a page's call that
// has held its databases for kPageHoldMs while the program waits is stopped.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tp {

// The program's connections give way to no page longer than this.
inline constexpr int kPageHoldMs = 1000;

// What one page's call on one thread may spend, and why it was stopped.
struct TPageCharge {
  using Clock = std::chrono::steady_clock;
  Clock::time_point started{};
  Clock::time_point deadline{};
  // Bytes all page calls may hold together beyond what they held before.
  std::int64_t limit = 0;
  // No time limit while set (the rollback that ends a call).
  bool paused = false;
  // Set from another thread: stop now.
  const std::atomic<bool>* interrupted = nullptr;
  // Bytes this call holds now beyond its start (below zero when it freed
  // what it found).
  std::int64_t held = 0;
  bool time_up = false;
  bool memory_out = false;
  bool gave_way = false;

  // Past the deadline, interrupted, or the program waited for a lock while
  // this call has run kPageHoldMs; sets the reason.
  bool Stop();
  // Gives back to all page calls' count what this call still holds.
  void Settle();
};

// Installs the allocator in front of the library's (once per process, before
// the library's first use, from the program itself, never from a plug-in);
// true when it is in place. Keeps the library loaded for good.
bool InstallPageAllocator(const char* lib_file);
bool PageAllocatorInstalled();

// Bytes all page calls hold now.
std::int64_t PageBytesHeld();

// Charges the library's allocations of this thread to `charge` while it
// lives (none when null: the program's own work inside a page's call).
class TPageChargeScope {
 public:
  explicit TPageChargeScope(TPageCharge* charge);
  ~TPageChargeScope();
  TPageChargeScope(const TPageChargeScope&) = delete;
  TPageChargeScope& operator=(const TPageChargeScope&) = delete;

 private:
  TPageCharge* FPrevious;
};

// The program's own connections: a wait for a lock, now.
void ProgramWaitsForLock();
// Whether the program waited for a lock within the last moments.
bool ProgramWaiting();
// The busy handler of the program's connections: waits as the library's
// busy time-out does (in short sleeps, up to `timeout_ms` in all) and tells
// ProgramWaitsForLock at each turn.
int ProgramBusyWait(int count, int timeout_ms);

}  // namespace tp
