#pragma once
// Starting programs with an argument vector (never through a shell).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tp::platform {

struct SpawnResult {
  enum class Kind { Exited, TimedOut, StartFailed };
  Kind kind = Kind::StartFailed;
  int exit_code = 0;   // Exited: the exit status (128 + signal when killed by one)
  int signal = 0;      // Exited: the signal that ended it; 0 when it exited by itself
  int error = 0;       // StartFailed: errno of the failed start (ENOENT = 2 for a missing program)
};

struct StartOptions {
  bool search_path = false;  // argv[0] without a '/' is looked up in PATH
  std::string working_dir;   // the program's current folder; empty: the caller's
  bool own_group = true;     // false: the program stays in the caller's process group
  // "NAME=value" entries the program gets instead of the caller's environment.
  std::optional<std::vector<std::string>> environment;
  // Standard streams; empty: the caller's. The input file is opened for
  // reading; output files are created or emptied, readable by the owner only.
  std::string stdin_file;
  std::string stdout_file;
  std::string stderr_file;
  int stdout_fd = -1;  // made the standard output (a pipe's writing end, say); wins over stdout_file
  int stderr_fd = -1;  // the same for the standard error; wins over stderr_file
};

// Starts argv[0] (in a process group of its own unless asked otherwise), with
// no signal blocked and every signal at its default, and does not wait for
// it. Answers 0 (the process id in *pid when given), or the errno of the
// failed start (ENOENT for a missing program, working folder or input file).
// The caller collects it with Wait.
int Start(const std::vector<std::string>& argv, const StartOptions& options, pid_t* pid);

// Waits at most timeout_ms (negative: no limit) for a program started by
// Start to end and collects it. On time-out it is left running (TimedOut);
// a process that is not an uncollected child answers StartFailed with ECHILD.
SpawnResult Wait(pid_t pid, int timeout_ms);

// Starts argv[0] as Start does and does not wait for it. ReapDetached
// collects it.
int StartDetached(const std::vector<std::string>& argv, const StartOptions& options = {}, pid_t* pid = nullptr);
// Collects the programs started by StartDetached that have ended.
void ReapDetached();

// Runs argv[0] (looked up in PATH when it has no '/') as Start does and
// waits at most timeout_ms (negative: no limit). On time-out the whole
// group is killed and reaped.
SpawnResult SpawnAndWait(const std::vector<std::string>& argv, int timeout_ms);
// The same with the given options (PATH lookup only when they ask for it).
SpawnResult SpawnAndWait(const std::vector<std::string>& argv, const StartOptions& options, int timeout_ms);

}  // namespace tp::platform
