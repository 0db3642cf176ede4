/*
 * Starts child processes with posix_spawn and waits for or reaps them. Spawn turns StartOptions
 * into file actions (working directory, redirected standard streams) and spawn attributes (clean
 * signal state, optional own process group), returning an errno-style code. Wait blocks on a pidfd
 * when the kernel offers one, otherwise it polls waitpid, and either way it builds a SpawnResult
 * through Collected or Failed. SpawnAndWait chains the two and kills the child on timeout, while
 * StartDetached records pids in a mutex-guarded list that ReapDetached later clears of ended
 * children.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

extern char** environ;

namespace tp::platform {
namespace {

// The pointers borrow from strings, which must stay alive and unchanged until the spawn call
// returns; the trailing nullptr ends the argv or envp array.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int Spawn(const std::vector<std::string>& argv, const StartOptions& options, pid_t* pid) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> env;
  if (options.environment) env = Pointers(*options.environment);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.working_dir.c_str());
  // Opened after the folder change: relative names are the program's.
  if (!options.stdin_file.empty())
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, options.stdin_file.c_str(), O_RDONLY, 0);
  // An open descriptor takes precedence over a file name; named files are created or truncated
  // with mode 0600.
  if (options.stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, options.stdout_fd, STDOUT_FILENO);
  else if (!options.stdout_file.empty())
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  if (options.stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, options.stderr_fd, STDERR_FILENO);
  else if (!options.stderr_file.empty())
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and every signal at its default action, whatever the
  // parent has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  // Group 0 means the child's own pid, and it only takes effect when SETPGROUP is among the flags.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without an explicit environment the child inherits the parent's.
  char** envp = options.environment ? env.data() : environ;
  const int rc = options.search_path ? posix_spawnp(pid, args[0], &fa, &attr, args.data(), envp)
                                     : posix_spawn(pid, args[0], &fa, &attr, args.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

std::mutex g_detached_mu;
std::vector<pid_t> g_detached;

SpawnResult Collected(int status) {
  SpawnResult r;
  r.kind = SpawnResult::Kind::Exited;
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    // A signal death is still reported as Exited, using the shell convention: SIGKILL (9) gives
    // exit code 137.
    r.exit_code = 128 + r.signal;
  } else {
    r.exit_code = -1;
  }
  return r;
}

SpawnResult Failed(int error) {
  SpawnResult r;
  r.kind = SpawnResult::Kind::StartFailed;
  r.error = error;
  return r;
}

// Blocks until pid ends and collects it.
SpawnResult Collect(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return Collected(status);
    // EINTR retries; any other error, such as ECHILD for a pid already collected, becomes
    // StartFailed.
    if (errno != EINTR) return Failed(errno);
  }
}

}  // namespace

int Start(const std::vector<std::string>& argv, const StartOptions& options, pid_t* pid) {
  pid_t started = 0;
  const int rc = Spawn(argv, options, &started);
  if (rc != 0) return rc;
  if (pid) *pid = started;
  return 0;
}

SpawnResult Wait(pid_t pid, int timeout_ms) {
  if (pid <= 0) return Failed(ECHILD);
  // A negative timeout waits without limit; zero still makes one check.
  if (timeout_ms < 0) return Collect(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
  };
  // A pidfd becomes readable once the process ends; poll waits on it with the remaining time and
  // restarts after signals.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    bool ended = false;
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, left());
      if (n < 0 && errno == EINTR) continue;
      ended = n > 0;
      break;
    }
    ::close(pidfd);
    if (!ended) {
      SpawnResult r;
      r.kind = SpawnResult::Kind::TimedOut;
      return r;
    }
    // The child is still collected with waitpid after poll, so its status is read and the zombie
    // freed.
    return Collect(pid);
  }
  // No process descriptors (old kernel, or not our child): poll the state.
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return Collected(status);
    if (w < 0 && errno != EINTR) return Failed(errno);
    const int ms = left();
    if (ms == 0) {
      SpawnResult r;
      r.kind = SpawnResult::Kind::TimedOut;
      return r;
    }
    // Sleeps at most 5 ms, less when the deadline is nearer, so the overshoot stays small.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 5 ? ms : 5));
  }
}

int StartDetached(const std::vector<std::string>& argv, const StartOptions& options, pid_t* pid) {
  pid_t started = 0;
  const int rc = Start(argv, options, &started);
  if (rc != 0) return rc;
  if (pid) *pid = started;
  std::lock_guard lock(g_detached_mu);
  // Recorded so ReapDetached can collect the child later instead of leaving it a zombie.
  g_detached.push_back(started);
  return 0;
}

void ReapDetached() {
  std::lock_guard lock(g_detached_mu);
  std::erase_if(g_detached, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Entries are dropped once collected or when waitpid fails, e.g. ECHILD after another wait
    // took the child.
    return r == pid || r < 0;
  });
}

SpawnResult SpawnAndWait(const std::vector<std::string>& argv, int timeout_ms) {
  StartOptions options;
  // This overload searches PATH for the program name.
  options.search_path = true;
  return SpawnAndWait(argv, options, timeout_ms);
}

SpawnResult SpawnAndWait(const std::vector<std::string>& argv, const StartOptions& options, int timeout_ms) {
  pid_t pid = 0;
  const int rc = Spawn(argv, options, &pid);
  if (rc != 0) return Failed(rc);
  SpawnResult r = Wait(pid, timeout_ms);
  if (r.kind != SpawnResult::Kind::TimedOut) return r;
  ::kill(options.own_group ? -pid : pid, SIGKILL);
  // With its own group, the whole group is killed through the negative pid; Collect then reaps the
  // child before the TimedOut result is returned.
  Collect(pid);
  return r;
}

}  // namespace tp::platform
