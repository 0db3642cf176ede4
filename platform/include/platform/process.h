#pragma once
// Starting programs with an argument vector (never through a shell).
#include <sys/types.h>

#include <string>
#include <vector>

namespace tp::platform {

struct SpawnResult {
  enum class Kind { Exited, TimedOut, StartFailed };
  Kind kind = Kind::StartFailed;
  int exit_code = 0;   // Exited: the exit status (128 + signal when killed by one)
  int error = 0;       // StartFailed: errno of the failed start (ENOENT = 2 for a missing program)
};

struct StartOptions {
  bool search_path = false;  // argv[0] without a '/' is looked up in PATH
  std::string working_dir;   // the program's current folder; empty: the caller's
};

// Starts argv[0] in a process group of its own, with no signal blocked and
// every signal at its default, and does not wait for it. Answers 0 (the
// process id in *pid when given), or the errno of the failed start (ENOENT
// for a missing program or working folder). ReapDetached collects it.
int StartDetached(const std::vector<std::string>& argv, const StartOptions& options = {}, pid_t* pid = nullptr);
// Collects the programs started by StartDetached that have ended.
void ReapDetached();

// Runs argv[0] (looked up in PATH when it has no '/') as StartDetached does
// and waits at most timeout_ms (negative: no limit). On time-out the whole
// group is killed and reaped.
SpawnResult SpawnAndWait(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace tp::platform
