#pragma once
// The main thread's longest pause, seen by a timer of its own.
#include <algorithm>
#include <chrono>

#include <QObject>
#include <QTimer>

namespace tp {

// The largest pause between the ticks of a timer of the main thread, the
// pause since the last tick included.
class TLoopWatch {
 public:
  explicit TLoopWatch(int tick_ms = 10) {
    Restart();
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      const auto now = std::chrono::steady_clock::now();
      FLongest = std::max(FLongest, now - FLast);
      FLast = now;
      ++Ticks;
    });
    FTimer.start(tick_ms);
  }
  void Restart() {
    FLast = std::chrono::steady_clock::now();
    FLongest = {};
  }
  double LongestSeconds() const {
    return std::chrono::duration<double>(std::max(FLongest, std::chrono::steady_clock::now() - FLast)).count();
  }
  int Ticks = 0;

 private:
  QTimer FTimer;
  std::chrono::steady_clock::time_point FLast;
  std::chrono::steady_clock::duration FLongest{};
};

}  // namespace tp
