#include "enroller/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>

extern char** environ;

namespace tp {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::mutex g_started_mu;
std::vector<pid_t> g_started;

}  // namespace

void GetProcessList(std::vector<std::string>* list) {
  if (!list) return;
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string base = "/proc/" + pid + "/";
    // A program run through an interpreter or a Windows layer names itself in its first argument.
    std::ifstream in(base + "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    if (first.find_first_of("/\\") != std::string::npos) list->push_back(first);
    char buf[4096];
    const ssize_t n = ::readlink((base + "exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string exe(buf, static_cast<std::size_t>(n));
      const std::string deleted = " (deleted)";
      if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
      if (exe != first) list->push_back(exe);
    }
  }
  ::closedir(d);
}

bool IsProcessRunning(const std::string& name, bool full_path) {
  try {
    std::vector<std::string> list;
    GetProcessList(&list);
    const std::string want = Upper(name);
    for (const auto& p : list)
      if (Upper(full_path ? p : FileNameOf(p)) == want) return true;
    return false;
  } catch (...) {
    return false;
  }
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  std::lock_guard lock(g_started_mu);
  g_started.push_back(pid);
  return pid;
}

void ReapStartedPrograms() {
  std::lock_guard lock(g_started_mu);
  g_started.erase(std::remove_if(g_started.begin(), g_started.end(),
                                 [](pid_t pid) {
                                   int status = 0;
                                   const pid_t r = ::waitpid(pid, &status, WNOHANG);
                                   return r == pid || r < 0;
                                 }),
                  g_started.end());
}

}  // namespace tp
