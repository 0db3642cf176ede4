#pragma once
// Whether loading a plug-in and unloading it again, over and over, leaves
// memory behind. Under AddressSanitizer its leak check looks (what a library
// that is gone still pointed at is unreachable); without it the rounds only
// show that every load starts and stops cleanly.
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
  // Without the sanitizer the heap in use also holds what the loader and the
  // C++ runtime keep for every load, so only the rounds themselves are run.
  for (int i = 0; i < rounds; ++i) round();
  return std::string();
#endif
}

}  // namespace tp::test
