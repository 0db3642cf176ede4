// How a new log file comes into being, seen from outside the process.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

// From here on every removal of a file by this process fails: the state a
// process leaves when it ends between any two of its steps and never gets to
// a removal.
bool RefuseRemovals() {
#ifdef __NR_unlink
  constexpr unsigned kUnlink = __NR_unlink;
#else
  constexpr unsigned kUnlink = __NR_unlinkat;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kUnlink, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Waits at most 20 s for the child; its exit status, or -1.
int ExitStatus(pid_t child) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

// A new log file gets its name in one step: a process that ends half-way
// never leaves it with a second link (which the log upload refuses for good)
// nor a temporary file beside it. Both copies, the program's and the
// system's, are written by a child that cannot remove files.
TEST(LogCreate, ANewLogNeverHasASecondName) {
  test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path root = tmp.path();
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const std::string old_xdg = xdg ? xdg : "";
  setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  TLog::DestroyInstance();
  TLog::SetFlavour(TLogFlavour::Program);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!RefuseRemovals()) _exit(3);
    TLog& log = TLog::GetInstance();
    log.SetAppLogPath((root / "app").string());
    log.Add("first line", "fresh");
    log.Add("second line", "fresh");
    _exit(::unlink((root / "app").c_str()) == -1 && errno == EPERM ? 0 : 4);
  }
  const int status = ExitStatus(child);
  if (xdg)
    setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  if (status == 3) GTEST_SKIP() << "no seccomp filter allowed here";
  ASSERT_EQ(status, 0) << "the child could still remove files";

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.push_back(entry.path());
  EXPECT_EQ(files.size(), 2u) << "the program's and the system's copy, nothing beside them";
  for (const fs::path& file : files) {
    EXPECT_EQ(file.filename().string(), "fresh.log");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_nlink, 1u) << file;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << file;
    EXPECT_NE(text.find("first line"), std::string::npos) << file;
    EXPECT_NE(text.find("second line"), std::string::npos) << file;
  }
  TLog::DestroyInstance();
}

}  // namespace
}  // namespace tp
