#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "temp_dir.h"

using tp::platform::SpawnAndWait;
using Kind = tp::platform::SpawnResult::Kind;

TEST(Process, ExitCodeTimeoutAndMissingProgram) {
  auto ok = SpawnAndWait({"sh", "-c", "exit 7"}, 5000);
  EXPECT_EQ(ok.kind, Kind::Exited);
  EXPECT_EQ(ok.exit_code, 7);

  auto start = std::chrono::steady_clock::now();
  auto slow = SpawnAndWait({"sleep", "30"}, 100);
  EXPECT_EQ(slow.kind, Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto missing = SpawnAndWait({"/nonexistent/program"}, 1000);
  EXPECT_EQ(missing.kind, Kind::StartFailed);
  EXPECT_EQ(missing.error, 2);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // A shell would expand the substitution and fail the comparison.
  auto r = SpawnAndWait({"test", "$(echo x)", "=", "$(echo x)"}, 5000);
  EXPECT_EQ(r.kind, Kind::Exited);
  EXPECT_EQ(r.exit_code, 0);
  auto r2 = SpawnAndWait({"test", "a;b", "=", "a"}, 5000);
  EXPECT_EQ(r2.exit_code, 1);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  tp::platform::SpawnResult r = SpawnAndWait({"sh", "-c", "sleep 30 & sleep 30"}, 100);
  EXPECT_EQ(r.kind, Kind::TimedOut);
}

namespace {

using tp::platform::StartDetached;
using tp::platform::StartOptions;

std::string ReadWhenWritten(const std::string& path) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream in(path + ".done");
    if (in) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

}  // namespace

TEST(Process, DetachedStartFailuresAnswerTheErrno) {
  tp::test::TempDir dir;
  StartOptions in_path;
  in_path.search_path = true;
  StartOptions missing_dir;
  missing_dir.working_dir = dir / "no-such-folder";
  struct {
    std::vector<std::string> argv;
    StartOptions options;
    int error;
  } cases[] = {
      {{"/nonexistent/program"}, {}, ENOENT},
      {{"tillpost-no-such-program"}, in_path, ENOENT},
      {{"sh", "-c", "exit 0"}, {}, ENOENT},  // no PATH lookup unless asked
      {{"/bin/sh", "-c", "exit 0"}, missing_dir, ENOENT},
      {{}, {}, ENOENT},
  };
  for (const auto& c : cases) {
    pid_t pid = -1;
    EXPECT_EQ(StartDetached(c.argv, c.options, &pid), c.error) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(pid, -1);
  }
}

TEST(Process, DetachedStartPassesArgumentsUnchangedInItsFolderAndGroup) {
  tp::test::TempDir dir;
  const std::string out = dir / "args";
  StartOptions options;
  options.working_dir = dir / "work";
  std::filesystem::create_directories(options.working_dir);
  const std::vector<std::string> args = {"two words", "\"quoted\"", "it's", "$(echo x)", "a;b", ""};
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "pwd > \"$0\"; printf '[%s]\\n' \"$@\" >> \"$0\"; : > \"$0.done\"", out};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  ASSERT_EQ(StartDetached(argv, options, &pid), 0);
  EXPECT_EQ(::getpgid(pid), pid);  // a group of its own (asked before it is reaped)
  const int status = WaitFor(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected = std::filesystem::canonical(options.working_dir).string() + "\n";
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(ReadWhenWritten(out), expected);

  // PATH lookup when asked; the started program is collected afterwards.
  StartOptions in_path;
  in_path.search_path = true;
  ASSERT_EQ(StartDetached({"sh", "-c", ": > \"$0.done\"", dir / "second"}, in_path, &pid), 0);
  ReadWhenWritten(dir / "second");
  bool reaped = false;
  for (int i = 0; i < 250 && !reaped; ++i) {
    tp::platform::ReapDetached();
    reaped = ::kill(pid, 0) != 0;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reaped);
}
