#pragma once
// The root of every thread the program starts.
#include <functional>
#include <string>

namespace tp {

// Runs `work`, the whole of a thread's work: an exception it lets out ends
// that work, never the process; the answer is false then. What it said is
// handed to `error` when given, for the caller to tell (a page's work: as a
// page line, within the pages' budget); else it is written to the program's
// log as an error, "[<where>] [<what it said>]".
bool RunThreadWork(const char* where, const std::function<void()>& work, std::string* error = nullptr) noexcept;

}  // namespace tp
