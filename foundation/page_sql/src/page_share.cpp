/*
 * Throttles pages' calls per window: when a call outlasts PageLongCallMs, that window's calls are
 * refused for as long again as the call took. PageCallEnded records such a call. PageCallRefusal
 * and PageCallRefusedUntil read the refusal back. PageWindowClosed or SetPageCallShare drop it.
 * All of them share g_page_calls under its mutex, and a thread names the window its calls belong
 * to through nested TPageWindowScope objects.
 */
#include "page_sql/page_share.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "page_sql/page_confinement.h"

namespace tp {
namespace {

// The pages' turns on the main thread, per window: its last long call,
// until when its calls are refused. A window is kept while its refusal is
// in force.
struct TPageCallShare {
  struct TWindow {
    std::chrono::milliseconds last{0};
    std::chrono::steady_clock::time_point refused_until{};
  };
  std::mutex lock;
  bool on = true;
  std::map<const void*, TWindow> windows;
};
TPageCallShare g_page_calls;

thread_local const void* t_page_window = nullptr;

}  // namespace

// Half the time budget, capped at kPageLongCallMaxMs: a 1000 ms budget gives at most 500 ms.
int PageLongCallMs() { return std::min(kPageLongCallMaxMs, PageTimeBudget() / 2); }

std::string PageCallRefusal(const void* window) {
  using namespace std::chrono;
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  const auto it = g_page_calls.windows.find(window);
  // An empty text means the call may run: sharing is off, the window has no record, or its refusal
  // has passed.
  if (!g_page_calls.on || it == g_page_calls.windows.end()) return std::string();
  const auto left = it->second.refused_until - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return std::string();
  // The time left is rounded up, so a refusal with under 1 ms left still reports 1 ms.
  return "The call was not run: the page's last call took " + std::to_string(it->second.last.count()) +
         " ms, longer than " + std::to_string(PageLongCallMs()) + " ms (calls are refused for as long after it; " +
         std::to_string(ceil<milliseconds>(left).count()) + " ms left)";
}

void PageCallEnded(std::chrono::steady_clock::time_point started, const void* window) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto took = now - started;
  // Calls within the limit take no lock and leave any refusal as it is.
  if (took <= milliseconds(PageLongCallMs())) return;
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  if (!g_page_calls.on) return;
  // The windows whose refusal is over are forgotten.
  std::erase_if(g_page_calls.windows, [&](const auto& w) { return w.second.refused_until <= now; });
  TPageCallShare::TWindow& w = g_page_calls.windows[window];
  w.last = duration_cast<milliseconds>(took);
  // max keeps a longer refusal already in force; a call taking 800 ms refuses the window until 800
  // ms from now.
  w.refused_until = std::max(w.refused_until, now + took);
}

std::chrono::steady_clock::time_point PageCallRefusedUntil(const void* window) {
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  const auto it = g_page_calls.windows.find(window);
  // With no refusal, the default time point (the clock's epoch) is returned.
  return g_page_calls.on && it != g_page_calls.windows.end() ? it->second.refused_until
                                                             : std::chrono::steady_clock::time_point{};
}

void PageWindowClosed(const void* window) {
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  g_page_calls.windows.erase(window);
}

void SetPageCallShare(bool on) {
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  g_page_calls.on = on;
  // Records are cleared whichever way sharing is switched, so no refusal carries across the
  // switch.
  g_page_calls.windows.clear();
}

// FOuter keeps the enclosing scope's window, which the destructor puts back when this scope ends.
TPageWindowScope::TPageWindowScope(const void* window) : FOuter(t_page_window) { t_page_window = window; }
TPageWindowScope::~TPageWindowScope() { t_page_window = FOuter; }
const void* TPageWindowScope::Current() { return t_page_window; }

}  // namespace tp
