// The root of the program's threads: an exception a thread's work lets out
// ends that work and is logged; the process goes on.
#include "foundation/thread_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

std::string MainLog() {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(GlobalVars().LogPath, ec))
    if (e.path().filename() == TLog::GetInstance().LogName() + ".log") {
      std::ifstream in(e.path(), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  return all;
}

TEST(ThreadRoot, AnExceptionEndsTheThreadsWorkNotTheProcess) {
  test::TempDir tmp;
  InitGlobalVars(tmp / "Program/", {}, true);
  TLog::DestroyInstance();
  TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
  const struct {
    const char* where;
    void (*work)();
    const char* said;
  } kCases[] = {
      {"Overflow", [] { throw std::overflow_error("Money: amount out of range"); }, "Money: amount out of range"},
      {"NotStd", [] { throw 42; }, "unknown exception"},
      {"Memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
  };
  for (const auto& c : kCases) {
    const std::string line = std::string("[Err] [") + c.where + "] [" + c.said + "]";
    // Handed to the caller, who tells it (a page's work as a page line),
    // or written to the program's log: never both.
    for (const bool handed : {true, false}) {
      SCOPED_TRACE(handed ? "handed" : "logged");
      bool answer = true, after = false;
      std::string error;
      // On a thread of its own, as the program's are: an escape would end the
      // test's process here.
      std::thread([&] {
        answer = RunThreadWork(c.where, c.work, handed ? &error : nullptr);
        after = true;
      }).join();
      EXPECT_FALSE(answer) << c.where;
      EXPECT_TRUE(after) << c.where;
      EXPECT_EQ(error, handed ? c.said : "") << c.where;
      EXPECT_EQ(MainLog().find(line) != std::string::npos, !handed) << c.where;
    }
  }
  int ran = 0;
  EXPECT_TRUE(RunThreadWork("Fine", [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(MainLog().find("[Fine]"), std::string::npos);
  TLog::DestroyInstance();
}

}  // namespace
}  // namespace tp
