#pragma once
// Whether loading a plug-in and unloading it again, over and over, leaves
// memory behind. Under AddressSanitizer its leak check looks (what a library
// that is gone still pointed at is unreachable); otherwise the heap in use is
// compared around the rounds, after a few first ones that fill the process's
// own caches.
#include <malloc.h>

#include <cstddef>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define TP_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TP_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef TP_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace tp::test {

// Runs `round` `warmup` + `rounds` times; answers what stayed behind, or
// an empty text.
inline std::string LeftBehindByRounds(const std::function<void()>& round, int rounds = 25, int warmup = 3) {
  for (int i = 0; i < warmup; ++i) round();
#ifdef TP_TEST_LEAK_CHECK
  for (int i = 0; i < rounds; ++i) round();
  return __lsan_do_recoverable_leak_check() ? "the leak check found leaks (report above)" : std::string();
#else
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < rounds; ++i) round();
  const std::size_t after = mallinfo2().uordblks;
  // A cache that grows now and then stays well below a leak of every round.
  constexpr std::size_t kAllowancePerRound = 256;
  if (after <= before + kAllowancePerRound * static_cast<std::size_t>(rounds)) return std::string();
  return std::to_string(after - before) + " bytes more in use after " + std::to_string(rounds) + " rounds";
#endif
}

}  // namespace tp::test
