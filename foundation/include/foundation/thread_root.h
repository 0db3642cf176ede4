#pragma once
// The root of every thread the program starts.
#include <functional>
#include <string>

namespace tp {

// Runs `work`, the whole of a thread's work: an exception it lets out ends
// that work, never the process. It is written to the program's log as an
// error, "[<where>] [<what it said>]", and handed to `error` when given;
// the answer is false then.
bool RunThreadWork(const char* where, const std::function<void()>& work, std::string* error = nullptr) noexcept;

}  // namespace tp
