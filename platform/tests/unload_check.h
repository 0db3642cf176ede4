#pragma once
// Whether loading a plug-in and unloading it again, over and over, leaves
// memory behind. Under AddressSanitizer its leak check looks (what a library
// that is gone still pointed at is unreachable); without it the rounds only
// show that every load starts and stops cleanly.
#include <cstddef>
#include <functional>
#include <string>

#include "sanitized.h"
#ifdef TP_TEST_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace tp::test {

// Runs `round` `rounds` times; answers what stayed behind, or an empty text.
inline std::string LeftBehindByRounds(const std::function<void()>& round, int rounds = 28) {
  for (int i = 0; i < rounds; ++i) round();
#ifdef TP_TEST_SANITIZED
  return __lsan_do_recoverable_leak_check() ? "the leak check found leaks (report above)" : std::string();
#else
  // Without the sanitizer the heap in use also holds what the loader and the
  // C++ runtime keep for every load: the rounds only show that every load
  // starts and stops cleanly.
  return std::string();
#endif
}

}  // namespace tp::test
