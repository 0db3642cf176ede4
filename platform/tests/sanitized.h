#pragma once
// TP_TEST_SANITIZED is defined when this test program is built with
// AddressSanitizer (GCC names it __SANITIZE_ADDRESS__, clang answers
// __has_feature): its leak check can be asked, and it runs several times
// slower.
#if defined(__SANITIZE_ADDRESS__)
#define TP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TP_TEST_SANITIZED 1
#endif
#endif
