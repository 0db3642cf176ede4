#pragma once
// Ends the test program with a failure when a call under test never returns
// (a statement nothing interrupts holds its thread for good).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace tp::test {

class THangGuard {
 public:
  THangGuard(std::string what, std::chrono::seconds limit)
      : FThread([this, what = std::move(what), limit] {
          std::unique_lock<std::mutex> lock(FLock);
          if (FChanged.wait_for(lock, limit, [this] { return FDone; })) return;
          std::fprintf(stderr, "FAILED: %s: no answer after %lld s\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~THangGuard() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FDone = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  THangGuard(const THangGuard&) = delete;
  THangGuard& operator=(const THangGuard&) = delete;

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FDone = false;
  std::thread FThread;  // last: starts once the rest is there
};

}  // namespace tp::test
