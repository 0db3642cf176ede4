#pragma once
// A page's share of the main thread: its sync calls (select_from_db_name,
// sync_update_db) run there; its async calls (async_update_db) follow the
// same rule. After a call longer than PageLongCallMs(), further calls of the
// same window (the page's, TPageWindowScope; nullptr is one too) are refused
// for as long as it ran; other windows' calls run. Any thread.
#include <chrono>
#include <string>

namespace tp {

// A page's call on the main thread is a long one past half its budget, and
// at most past this many milliseconds (PageLongCallMs); the site's lookup
// takes a few, the heaviest page reads of a year of payments a few hundred.
inline constexpr int kPageLongCallMaxMs = 1000;
int PageLongCallMs();

// The error for a call of `window` refused now (empty when it may run).
std::string PageCallRefusal(const void* window);
// Counts a call of `window` that ran from `started` until now.
void PageCallEnded(std::chrono::steady_clock::time_point started, const void* window);
// Until when calls of `window` are refused (a time past when none is).
std::chrono::steady_clock::time_point PageCallRefusedUntil(const void* window);
// The window closed: its refusal is forgotten (another window may come at
// its address).
void PageWindowClosed(const void* window);
// On unless turned off; either way the refusals in force are forgotten.
void SetPageCallShare(bool on);

// The window whose page's call runs on this thread, for the duration of the
// scope: the bridge opens one for each native call of a page
// (TCefProcessor::Execute), and the page's calls (SelectToJSON,
// SyncUpdateDB, AsyncUpdateDB) take their share of the main thread and of
// the async queue by it. Outside any scope the window is nullptr, a window
// of its own (the program, tests).
class TPageWindowScope {
 public:
  explicit TPageWindowScope(const void* window);
  ~TPageWindowScope();
  TPageWindowScope(const TPageWindowScope&) = delete;
  TPageWindowScope& operator=(const TPageWindowScope&) = delete;
  static const void* Current();

 private:
  const void* FOuter;
};

}  // namespace tp
