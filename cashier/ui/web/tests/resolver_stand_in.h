#pragma once
// A name resolver that never answers, for this test program: the C
// library's getaddrinfo of any name below "hang.test" waits (until Release
// or a minute has passed, then fails as a resolver that timed out); other
// names resolve as before. libcurl's resolver threads call it.
#include <cstddef>

namespace tp::test {

inline constexpr char kHangingDomain[] = "hang.test";

// Lookups of such names waiting now.
std::size_t HangingLookups();
// Lets every waiting lookup fail now, and those after it at once, until Hold.
void ReleaseLookups();
void HoldLookups();

}  // namespace tp::test
