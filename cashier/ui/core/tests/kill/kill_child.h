#pragma once
// What the kill tests share: a child process with its standard output on a
// pipe, read line by line, killed or waited for.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tp::test {

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A child with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string pending;

  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    platform::StartOptions options;
    options.stdout_fd = fds[1];
    options.own_group = false;  // the test's group, as any child of it
    if (platform::Start(args, options, &pid) != 0) pid = -1;
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (out >= 0) ::close(out);
    if (pid > 0) Wait();
  }
  // The next line; false at the end of the output.
  bool Line(std::string* line) {
    for (;;) {
      const auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        *line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      char buf[4096];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Exit code; -signal when killed.
  int Wait() {
    const platform::SpawnResult r = platform::Wait(pid, -1);
    pid = -1;
    return r.signal != 0 ? -r.signal : r.exit_code;
  }
};

}  // namespace tp::test
