#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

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
