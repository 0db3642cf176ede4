#include "page_memory.h"

#include <dlfcn.h>
#include <link.h>
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace tp {
namespace {

using Clock = std::chrono::steady_clock;

sqlite3_mem_methods g_base{};
std::atomic<bool> g_installed{false};
std::atomic<std::int64_t> g_held{0};
// Clock ticks of the program's last wait for a lock.
std::atomic<Clock::rep> g_program_waited{0};
constexpr Clock::duration kProgramWaitWindow = std::chrono::milliseconds(100);

thread_local TPageCharge* t_charge = nullptr;

// Whether `n` more bytes may be taken now; reserves them in all page calls'
// count (given back by Release), so calls side by side never pass the limit
// together.
bool Admit(TPageCharge* c, std::int64_t n) {
  if (c->paused) return true;
  if (c->Stop()) return false;
  if (n > 0 && g_held.fetch_add(n, std::memory_order_relaxed) + n > c->limit) {
    g_held.fetch_sub(n, std::memory_order_relaxed);
    c->memory_out = true;
    return false;
  }
  return true;
}

void Release(TPageCharge* c, std::int64_t n) {
  if (!c->paused && n > 0) g_held.fetch_sub(n, std::memory_order_relaxed);
}

void Charge(TPageCharge* c, std::int64_t n) {
  c->held += n;
  g_held.fetch_add(n, std::memory_order_relaxed);
}

void* PageMalloc(int n) {
  TPageCharge* c = t_charge;
  if (c && !Admit(c, n)) return nullptr;
  void* p = g_base.xMalloc(n);
  if (c) {
    Release(c, n);
    if (p) Charge(c, g_base.xSize(p));
  }
  return p;
}

void PageFree(void* p) {
  if (TPageCharge* c = t_charge; c && p) Charge(c, -static_cast<std::int64_t>(g_base.xSize(p)));
  g_base.xFree(p);
}

void* PageRealloc(void* p, int n) {
  TPageCharge* c = t_charge;
  if (!c) return g_base.xRealloc(p, n);
  const std::int64_t before = p ? g_base.xSize(p) : 0;
  if (!Admit(c, n - before)) return nullptr;
  void* q = g_base.xRealloc(p, n);
  Release(c, n - before);
  if (q) Charge(c, g_base.xSize(q) - before);
  return q;
}

int PageSize(void* p) { return g_base.xSize(p); }
int PageRoundup(int n) { return g_base.xRoundup(n); }
int PageInit(void*) { return g_base.xInit(g_base.pAppData); }
void PageShutdown(void*) { g_base.xShutdown(g_base.pAppData); }

// Whether this code lies in the program itself, not in a plug-in that may
// be unloaded while the library still calls the allocator (the program is
// the first object the loader lists).
bool InProgram() {
  struct Find {
    std::uintptr_t at;
    int index = 0;
    int found = -1;
  } find{reinterpret_cast<std::uintptr_t>(&PageMalloc)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Find*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && f->at >= start && f->at < start + ph.p_memsz) {
            f->found = f->index;
            return 1;
          }
        }
        ++f->index;
        return 0;
      },
      &find);
  return find.found == 0;
}

}  // namespace

bool TPageCharge::Stop() {
  if (paused) return false;
  if (interrupted && interrupted->load(std::memory_order_relaxed)) return true;
  const Clock::time_point now = Clock::now();
  if (now >= deadline) {
    time_up = true;
    return true;
  }
  if (now - started >= std::chrono::milliseconds(kPageHoldMs) && ProgramWaiting()) {
    gave_way = true;
    return true;
  }
  return false;
}

void TPageCharge::Settle() {
  g_held.fetch_sub(held, std::memory_order_relaxed);
  held = 0;
}

bool InstallPageAllocator(const char* lib_file) {
  static std::mutex lock;
  static bool tried = false;
  std::lock_guard<std::mutex> guard(lock);
  if (tried) return g_installed.load();
  // A plug-in's copy of this code leaves the library's allocator alone.
  if (!InProgram()) {
    tried = true;
    return false;
  }
  // The allocator must outlive every use of the library.
  void* lib = ::dlopen(lib_file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib) return false;  // a library that does not load is tried no further
  tried = true;
  using TConfig = int (*)(int, ...);
  auto config = reinterpret_cast<TConfig>(::dlsym(lib, "sqlite3_config"));
  // Too late once the library has been initialized by anyone.
  if (!config || config(SQLITE_CONFIG_GETMALLOC, &g_base) != SQLITE_OK || !g_base.xMalloc) return false;
  static sqlite3_mem_methods page{PageMalloc, PageFree, PageRealloc, PageSize, PageRoundup,
                                  PageInit,   PageShutdown, nullptr};
  if (config(SQLITE_CONFIG_MALLOC, &page) == SQLITE_OK) g_installed.store(true);
  return g_installed.load();
}

bool PageAllocatorInstalled() { return g_installed.load(); }

std::int64_t PageBytesHeld() { return g_held.load(std::memory_order_relaxed); }

TPageChargeScope::TPageChargeScope(TPageCharge* charge) : FPrevious(t_charge) { t_charge = charge; }

TPageChargeScope::~TPageChargeScope() { t_charge = FPrevious; }

void ProgramWaitsForLock() {
  g_program_waited.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool ProgramWaiting() {
  const Clock::rep at = g_program_waited.load(std::memory_order_relaxed);
  return at != 0 && Clock::now() - Clock::time_point(Clock::duration(at)) < kProgramWaitWindow;
}

int ProgramBusyWait(int count, int timeout_ms) {
  // The library's own schedule, its longer sleeps cut to 20 ms so that a
  // lock given up is taken soon.
  static const int kDelays[] = {1, 2, 5, 10, 15, 20};
  constexpr int kSteps = static_cast<int>(sizeof(kDelays) / sizeof(kDelays[0]));
  int prior = 0;
  for (int i = 0; i < std::min(count, kSteps); ++i) prior += kDelays[i];
  if (count > kSteps) prior += (count - kSteps) * kDelays[kSteps - 1];
  int delay = kDelays[std::min(count, kSteps - 1)];
  if (prior >= timeout_ms) return 0;
  delay = std::min(delay, timeout_ms - prior);
  ProgramWaitsForLock();
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  ProgramWaitsForLock();
  return 1;
}

}  // namespace tp
