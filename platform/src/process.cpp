#include "platform/process.h"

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

int Spawn(const std::vector<std::string>& argv, const StartOptions& options, pid_t* pid) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  const int rc = options.search_path ? posix_spawnp(pid, args[0], &fa, &attr, args.data(), environ)
                                     : posix_spawn(pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

std::mutex g_detached_mu;
std::vector<pid_t> g_detached;

int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int StartDetached(const std::vector<std::string>& argv, const StartOptions& options, pid_t* pid) {
  pid_t started = 0;
  const int rc = Spawn(argv, options, &started);
  if (rc != 0) return rc;
  if (pid) *pid = started;
  std::lock_guard lock(g_detached_mu);
  g_detached.push_back(started);
  return 0;
}

void ReapDetached() {
  std::lock_guard lock(g_detached_mu);
  std::erase_if(g_detached, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || r < 0;
  });
}

SpawnResult SpawnAndWait(const std::vector<std::string>& argv, int timeout_ms) {
  SpawnResult r;
  pid_t pid = 0;
  StartOptions options;
  options.search_path = true;
  int rc = Spawn(argv, options, &pid);
  if (rc != 0) {
    r.kind = SpawnResult::Kind::StartFailed;
    r.error = rc;
    return r;
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  bool done = false;
  if (timeout_ms >= 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left < 0) left = 0;
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) done = true;
        else break;
      } else {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
          r.kind = SpawnResult::Kind::Exited;
          r.exit_code = StatusToCode(status);
          return r;
        }
        if (left == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
      }
    }
    if (!done) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      if (pidfd >= 0) ::close(pidfd);
      r.kind = SpawnResult::Kind::TimedOut;
      return r;
    }
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (pidfd >= 0) ::close(pidfd);
  r.kind = SpawnResult::Kind::Exited;
  r.exit_code = StatusToCode(status);
  return r;
}

}  // namespace tp::platform
