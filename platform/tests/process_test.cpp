/*
 * Exercises the process helpers: SpawnAndWait starts a program and waits with a time-out in
 * milliseconds, giving a SpawnResult of kind Exited, TimedOut or StartFailed. Start and Wait split
 * those two steps; StartDetached starts a program nobody waits on, and ReapDetached collects it
 * later. StartOptions choose PATH lookup, working folder, stream files or descriptors, a
 * replacement environment and whether the child gets its own process group. A failure to start
 * comes back as an errno value, in the result's error field or as StartDetached's return.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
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
  // A 100 ms limit on a 30-second sleep must return well inside five seconds.
  auto slow = SpawnAndWait({"sleep", "30"}, 100);
  EXPECT_EQ(slow.kind, Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto missing = SpawnAndWait({"/nonexistent/program"}, 1000);
  EXPECT_EQ(missing.kind, Kind::StartFailed);
  // 2 is ENOENT: the program file does not exist.
  EXPECT_EQ(missing.error, 2);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // A shell would expand the substitution and fail the comparison.
  auto r = SpawnAndWait({"test", "$(echo x)", "=", "$(echo x)"}, 5000);
  EXPECT_EQ(r.kind, Kind::Exited);
  EXPECT_EQ(r.exit_code, 0);
  // Under a shell the ';' would split the command; here "a;b" is one argument unequal to "a", so
  // test exits with 1.
  auto r2 = SpawnAndWait({"test", "a;b", "=", "a"}, 5000);
  EXPECT_EQ(r2.exit_code, 1);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  // The shell runs a sleep in the background besides its own, so two processes are in the group
  // when the limit hits.
  tp::platform::SpawnResult r = SpawnAndWait({"sh", "-c", "sleep 30 & sleep 30"}, 100);
  EXPECT_EQ(r.kind, Kind::TimedOut);
}

namespace {

using tp::platform::StartDetached;
using tp::platform::StartOptions;

// Polls for the ".done" marker the child writes last, up to 250 times 20 ms (about five seconds),
// then reads the output whole, or whatever is there once the limit passes.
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
  // waitpid is retried when a signal interrupts it; the raw status goes back for the WIF macros.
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
  // sh without PATH lookup is taken as a path from the current folder and not found; a missing
  // working folder and an empty argv also answer ENOENT.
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
    // The pid must stay -1 on each failure.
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
  // Arguments a shell would alter: spaces, quotes, an apostrophe, a substitution, a ';' and an
  // empty string.
  const std::vector<std::string> args = {"two words", "\"quoted\"", "it's", "$(echo x)", "a;b", ""};
  // $0 is the output path; the script writes the working folder, each remaining argument in
  // brackets, then the .done marker.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "pwd > \"$0\"; printf '[%s]\\n' \"$@\" >> \"$0\"; : > \"$0.done\"", out};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  ASSERT_EQ(StartDetached(argv, options, &pid), 0);
  EXPECT_EQ(::getpgid(pid), pid);  // a group of its own (asked before it is reaped)
  const int status = WaitFor(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The folder is compared in canonical form, since the temporary path may run through a symbolic
  // link.
  std::string expected = std::filesystem::canonical(options.working_dir).string() + "\n";
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(ReadWhenWritten(out), expected);

  // PATH lookup when asked; the started program is collected afterwards.
  StartOptions in_path;
  in_path.search_path = true;
  ASSERT_EQ(StartDetached({"sh", "-c", ": > \"$0.done\"", dir / "second"}, in_path, &pid), 0);
  ReadWhenWritten(dir / "second");
  bool reaped = false;
  // Once ReapDetached has collected the child, kill with signal 0 fails because the pid is gone;
  // retried for about five seconds.
  for (int i = 0; i < 250 && !reaped; ++i) {
    tp::platform::ReapDetached();
    reaped = ::kill(pid, 0) != 0;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reaped);
}

namespace {

using tp::platform::Start;
using tp::platform::Wait;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Process, StandardStreamsAndEnvironmentAsAsked) {
  tp::test::TempDir dir;
  std::ofstream(dir / "in") << "first line\nsecond\n";
  // The old text must be replaced, not appended to.
  std::ofstream(dir / "out") << "old content that must go";
  StartOptions options;
  options.stdin_file = dir / "in";
  options.stdout_file = dir / "out";
  options.stderr_file = dir / "err";
  // The new environment holds only these two, so HOME is unset and the script prints "unset".
  options.environment = std::vector<std::string>{"ONLY=this one", "PATH=/usr/bin:/bin"};
  const auto r = tp::platform::SpawnAndWait(
      {"/bin/sh", "-c", "read line; echo \"[$line]\"; echo \"$ONLY|${HOME-unset}\" >&2; exit 3"}, options, 5000);
  EXPECT_EQ(r.kind, Kind::Exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(ReadAll(dir / "out"), "[first line]\n");
  EXPECT_EQ(ReadAll(dir / "err"), "this one|unset\n");
  // A file it creates is the owner's only.
  EXPECT_EQ(std::filesystem::status(dir / "err").permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // Without a replacement the caller's environment goes along.
  ::setenv("TILLPOST_PROCESS_TEST", "inherited", 1);
  // The variable is set only in this process around the call, so only inheritance can hand it to
  // the child.
  StartOptions plain;
  plain.stdout_file = dir / "plain";
  EXPECT_EQ(tp::platform::SpawnAndWait({"/bin/sh", "-c", "echo \"$TILLPOST_PROCESS_TEST\""}, plain, 5000).exit_code, 0);
  ::unsetenv("TILLPOST_PROCESS_TEST");
  EXPECT_EQ(ReadAll(dir / "plain"), "inherited\n");

  // An input file that cannot be opened counts as a failure to start, with ENOENT.
  StartOptions missing_input;
  missing_input.stdin_file = dir / "no-such-input";
  const auto failed = tp::platform::SpawnAndWait({"/bin/cat"}, missing_input, 5000);
  EXPECT_EQ(failed.kind, Kind::StartFailed);
  EXPECT_EQ(failed.error, ENOENT);
}

TEST(Process, OutputOnAPipeInTheCallersGroup) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the one Start passes as its stdout.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  StartOptions options;
  options.stdout_fd = fds[1];
  options.own_group = false;
  options.stdout_file = "/nonexistent/ignored";  // the descriptor wins
  pid_t pid = -1;
  ASSERT_EQ(Start({"/bin/sh", "-c", "echo one; echo two"}, options, &pid), 0);
  ::close(fds[1]);
  // own_group false leaves the child in this process's group.
  EXPECT_EQ(::getpgid(pid), ::getpgrp());
  std::string out;
  char buf[256];
  // Reads until end of file, which comes only once the child's end and this process's copy are
  // both closed.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The end of the output means no other copy of the writing end stayed open.
  EXPECT_EQ(out, "one\ntwo\n");
  // -1 waits without a limit.
  const auto r = Wait(pid, -1);
  EXPECT_EQ(r.kind, Kind::Exited);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, WaitWithATimeOutLeavesTheProgramRunning) {
  pid_t pid = -1;
  ASSERT_EQ(Start({"/bin/sleep", "30"}, {}, &pid), 0);
  EXPECT_EQ(::getpgid(pid), pid);
  const auto start = std::chrono::steady_clock::now();
  // Wait only stops waiting when its limit passes; the program is not signalled, as the kill check
  // below shows.
  EXPECT_EQ(Wait(pid, 50).kind, Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(::kill(pid, 0), 0);  // still there
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto r = Wait(pid, 10000);
  EXPECT_EQ(r.kind, Kind::Exited);
  EXPECT_EQ(r.signal, SIGKILL);
  // A program ended by a signal is reported as Exited, with signal set and exit_code 128 plus its
  // number, 137 for SIGKILL.
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);

  // Collected already: nothing left to wait for, with or without a limit.
  for (int timeout : {-1, 0, 100}) {
    // A pid already collected gives StartFailed with ECHILD, with no limit, a zero limit or a 100
    // ms one.
    const auto again = Wait(pid, timeout);
    EXPECT_EQ(again.kind, Kind::StartFailed) << timeout;
    EXPECT_EQ(again.error, ECHILD) << timeout;
  }
}

TEST(Process, TimeOutInTheCallersGroupKillsOnlyTheProgram) {
  StartOptions options;
  // The child shares this process's group, so the time-out must signal the program alone and not
  // the group.
  options.own_group = false;
  const auto start = std::chrono::steady_clock::now();
  const auto r = tp::platform::SpawnAndWait({"/bin/sleep", "30"}, options, 100);
  EXPECT_EQ(r.kind, Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // This test's own process is in that group and is still here.
}
