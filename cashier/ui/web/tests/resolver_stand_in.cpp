/*
 * Replaces the C library's getaddrinfo for this test program, so that a test can hold name lookups
 * open on purpose. Names ending in "." plus kHangingDomain block on one shared mutex and condition
 * variable, are counted while they wait, and fail with EAI_AGAIN once ReleaseLookups is called or
 * a minute passes. Any other name goes to the next getaddrinfo found by dlsym. HoldLookups clears
 * the released flag, so lookups made after it block again.
 */
#include "resolver_stand_in.h"

#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tp::test {
namespace {

struct TState {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t waiting = 0;
  bool released = false;
};

// Never destroyed: a lookup thread curl left running may still use it at exit.
TState& State() {
  static TState* state = new TState;
  return *state;
}

bool Hangs(const char* node) {
  if (!node) return false;
  // d excludes the array's terminating NUL, so it is the length of the suffix text.
  const std::size_t n = std::strlen(node), d = sizeof kHangingDomain - 1;
  // A dot must come before the suffix, so "a.hang.test" (n=11, d=9, node[1]=='.') hangs, while
  // "hang.test" itself (n==d) and "xhang.test" do not; the suffix match ignores case.
  return n > d && node[n - d - 1] == '.' && strcasecmp(node + n - d, kHangingDomain) == 0;
}

}  // namespace

std::size_t HangingLookups() {
  std::lock_guard<std::mutex> lock(State().mu);
  return State().waiting;
}

void ReleaseLookups() {
  {
    std::lock_guard<std::mutex> lock(State().mu);
    State().released = true;
  }
  // Waiters woken here recheck released under the mutex, and it was set under that mutex, so none
  // can miss it.
  State().cv.notify_all();
}

void HoldLookups() {
  std::lock_guard<std::mutex> lock(State().mu);
  State().released = false;
}

}  // namespace tp::test

// Defined in the test program and exported, this getaddrinfo is the one
// libcurl's resolver calls.
extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // The local static is initialised once and thread-safely; if dlsym finds nothing, names that do
  // not hang get EAI_SYSTEM.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (!tp::test::Hangs(node)) return real ? real(node, service, hints, res) : EAI_SYSTEM;
  *res = nullptr;
  tp::test::TState& s = tp::test::State();
  std::unique_lock<std::mutex> lock(s.mu);
  ++s.waiting;
  // The predicate returns at once if already released; after a minute the wait ends whether or not
  // Release was called, and both outcomes return EAI_AGAIN.
  s.cv.wait_for(lock, std::chrono::minutes(1), [&] { return s.released; });
  --s.waiting;
  return EAI_AGAIN;
}
