#pragma once
// Starting programs with an argument vector (never through a shell).
#include <string>
#include <vector>

namespace tp::platform {

struct SpawnResult {
  enum class Kind { Exited, TimedOut, StartFailed };
  Kind kind = Kind::StartFailed;
  int exit_code = 0;   // Exited: the exit status (128 + signal when killed by one)
  int error = 0;       // StartFailed: errno of the failed start (ENOENT = 2 for a missing program)
};

// Runs argv[0] (looked up in PATH when it has no '/') in a process group of
// its own and waits at most timeout_ms (negative: no limit). On time-out the
// whole group is killed and reaped.
SpawnResult SpawnAndWait(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace tp::platform
