/*
 * Lists running programs by scanning /proc. For each process it takes the first command-line
 * argument when that argument holds a path separator, plus the executable's link target.
 * IsProcessRunning upper-cases each name, or its file name, and compares it with the wanted one.
 * Program start and reaping go through the platform's detached-process calls.
 */
#include "enroller/process_list.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/process.h"

namespace tp {
namespace {

std::string Upper(std::string s) {
  // Upper-cases byte by byte, so case is ignored only for single-byte letters.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string FileNameOf(const std::string& path) {
  // Either slash counts as a separator, so "C:\\App\\x.exe" gives "x.exe".
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Entries are appended, and the list is not cleared first. A process that exits mid-scan just
// yields empty reads.
void GetProcessList(std::vector<std::string>* list) {
  if (!list) return;
  // Closed on every way out, a throw from the list included.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return;
  DIR* d = dir.get();
  while (dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    // Skips entries that are not process ids, such as "self".
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string base = "/proc/" + pid + "/";
    // A program run through an interpreter or a Windows layer names itself in its first argument.
    std::ifstream in(base + "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments are NUL-separated; with no NUL, the whole text is taken.
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    // A bare name such as "bash" has no separator and is not listed.
    if (first.find_first_of("/\\") != std::string::npos) list->push_back(first);
    char buf[4096];
    // readlink does not add a NUL, so its count gives the length. The kernel appends " (deleted)"
    // to a replaced binary; removing it lets the name still match.
    const ssize_t n = ::readlink((base + "exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string exe(buf, static_cast<std::size_t>(n));
      const std::string deleted = " (deleted)";
      if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
      // Skips the link target when it equals the argument already listed.
      if (exe != first) list->push_back(exe);
    }
  }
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
  platform::StartOptions options;
  options.working_dir = cwd;
  pid_t pid = -1;
  // Returns -1 when the start fails.
  return platform::StartDetached(argv, options, &pid) == 0 ? pid : -1;
}

void ReapStartedPrograms() { platform::ReapDetached(); }

}  // namespace tp
