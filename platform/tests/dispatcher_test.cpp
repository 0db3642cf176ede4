#include "platform/dispatcher.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tp::platform::Dispatcher;
using tp::platform::DispatcherStopped;
using tp::platform::ManualClock;
using tp::platform::Millis;

namespace {

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

TEST(Dispatcher, InvokeRunsOnTheDispatcherThreadWhileWorkersWait) {
  Dispatcher d;
  const auto main_id = std::this_thread::get_id();
  constexpr int kWorkers = 4, kCalls = 50;
  int counter = 0;  // touched only on the dispatcher's thread
  std::atomic<int> finished{0};
  std::atomic<bool> off_thread{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        bool ran = false;
        d.Invoke([&] {
          if (std::this_thread::get_id() != main_id) off_thread = true;
          ++counter;
          ran = true;
        });
        if (!ran) off_thread = true;  // returned before the task ran
      }
      ++finished;
    });
  }
  EXPECT_TRUE(d.PumpUntil([&] { return finished == kWorkers; }, 30s));
  for (auto& t : workers) t.join();
  EXPECT_FALSE(off_thread);
  EXPECT_EQ(counter, kWorkers * kCalls);

  // On the dispatcher's own thread the task runs at once, without a pump.
  bool at_once = false;
  d.Invoke([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

TEST(Dispatcher, InvokePassesExceptionsBack) {
  struct Custom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  Dispatcher d;
  std::atomic<bool> done{false};
  std::string caught;
  bool custom_type = false;
  std::thread worker([&] {
    try {
      d.Invoke([] { throw Custom("boom"); });
    } catch (const Custom& e) {
      custom_type = true;
      caught = e.what();
    } catch (...) {
    }
    done = true;
  });
  EXPECT_TRUE(d.PumpUntil([&] { return done.load(); }, 30s));
  worker.join();
  EXPECT_TRUE(custom_type);
  EXPECT_EQ(caught, "boom");
  EXPECT_THROW(d.Invoke([] { throw Custom("here"); }), Custom);
  // The dispatcher keeps working after a failed call.
  bool later = false;
  d.Post([&] { later = true; });
  d.ProcessMessages();
  EXPECT_TRUE(later);
}

TEST(Dispatcher, StopReleasesPendingAndLaterInvokesPromptly) {
  Dispatcher d;
  std::atomic<int> stopped_calls{0};
  std::atomic<bool> ran{false};
  auto call = [&] {
    try {
      d.Invoke([&] { ran = true; });
    } catch (const DispatcherStopped&) {
      ++stopped_calls;
    }
  };
  std::thread pending(call);
  // The worker's call is queued once the wake-up descriptor turns readable.
  ASSERT_TRUE(Readable(d.WakeFd(), 10000));
  const auto start = std::chrono::steady_clock::now();
  d.Stop();
  pending.join();
  std::thread late(call);
  late.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(stopped_calls, 2);
  EXPECT_FALSE(ran);

  EXPECT_THROW(d.Invoke([&] { ran = true; }), DispatcherStopped);
  EXPECT_FALSE(d.Post([&] { ran = true; }));
  EXPECT_FALSE(d.ProcessMessages());
  EXPECT_FALSE(d.PumpUntil([] { return false; }, 1h));
  EXPECT_FALSE(ran);
}

TEST(Dispatcher, TimersFireInDeadlineOrderInVirtualTime) {
  ManualClock clock(Millis(1000));
  Dispatcher d(clock);
  std::vector<std::pair<std::string, long>> fired;
  auto record = [&](const char* name) {
    return [&, name] { fired.emplace_back(name, (clock.Now() - Millis(1000)).count()); };
  };
  d.AddTimer(50ms, record("b"));
  d.AddTimer(30ms, record("a"));
  const auto c = d.AddTimer(20ms, record("c"), false);
  d.AddTimer(0ms, record("zero"));  // never fires
  EXPECT_EQ(d.NextDeadline(), Millis(1030));

  clock.Advance(100ms);
  const std::vector<std::pair<std::string, long>> expected{
      {"a", 30}, {"b", 50}, {"a", 60}, {"a", 90}, {"b", 100}};
  EXPECT_EQ(fired, expected);

  // Enabling starts a full interval from now; equal deadlines fire in the order added.
  fired.clear();
  d.SetTimerEnabled(c, true);
  clock.Advance(20ms);  // t = 120: c and a are both due
  EXPECT_EQ(fired, (std::vector<std::pair<std::string, long>>{{"a", 120}, {"c", 120}}));

  // A changed interval restarts the timer from now.
  fired.clear();
  d.SetTimerInterval(c, 100ms);
  d.SetTimerEnabled(c, true);  // already enabled: no restart
  clock.Advance(99ms);
  for (const auto& f : fired) EXPECT_NE(f.first, "c");
  fired.clear();
  clock.Advance(1ms);
  EXPECT_EQ(fired, (std::vector<std::pair<std::string, long>>{{"c", 220}}));
}

TEST(Dispatcher, TimerCallbacksMayChangeTimersWhileTheyRun) {
  ManualClock clock;
  Dispatcher d(clock);
  int self_disabling = 0, self_removing = 0, victim = 0, reviver = 0;
  Dispatcher::TimerId a = 0, b = 0, v = 0;
  a = d.AddTimer(10ms, [&] {
    ++self_disabling;
    d.SetTimerEnabled(a, false);
  });
  b = d.AddTimer(10ms, [&] {
    ++self_removing;
    d.RemoveTimer(b);
    d.RemoveTimer(v);  // due at the same moment, must not fire now
  });
  v = d.AddTimer(10ms, [&] { ++victim; });
  clock.Advance(50ms);
  EXPECT_EQ(self_disabling, 1);
  EXPECT_EQ(self_removing, 1);
  EXPECT_EQ(victim, 0);
  EXPECT_FALSE(d.TimerEnabled(a));
  EXPECT_FALSE(d.TimerEnabled(b));

  // A timer that re-enables another from its callback.
  d.AddTimer(25ms, [&] {
    ++reviver;
    d.SetTimerEnabled(a, true);
  });
  clock.Advance(100ms);  // reviver at 75, 100, 125, 150; a at 85, 110, 135
  EXPECT_EQ(reviver, 4);
  EXPECT_EQ(self_disabling, 4);
  EXPECT_FALSE(d.NextDeadline() == std::nullopt);
}

TEST(Dispatcher, PostedTasksRunInOrderAndWakeTheLoop) {
  Dispatcher d;
  std::vector<int> order;
  EXPECT_FALSE(Readable(d.WakeFd(), 0));
  std::thread([&] {
    for (int i = 0; i < 3; ++i) d.Post([&order, i] { order.push_back(i); });
  }).join();
  EXPECT_TRUE(Readable(d.WakeFd(), 0));
  d.Post([&] {
    order.push_back(3);
    d.Post([&] { order.push_back(5); });  // queued for the next round
  });
  d.Post([&] { order.push_back(4); });
  EXPECT_TRUE(d.ProcessMessages());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(Readable(d.WakeFd(), 0));
  EXPECT_TRUE(d.ProcessMessages());
  EXPECT_EQ(order.back(), 5);
  EXPECT_FALSE(d.ProcessMessages());
  EXPECT_FALSE(Readable(d.WakeFd(), 0));

  // A failing posted task leaves ProcessMessages; the rest stays queued.
  d.Post([] { throw std::runtime_error("task failed"); });
  d.Post([&] { order.push_back(6); });
  EXPECT_THROW(d.ProcessMessages(), std::runtime_error);
  EXPECT_TRUE(Readable(d.WakeFd(), 0));
  d.ProcessMessages();
  EXPECT_EQ(order.back(), 6);

  // Pumping belongs to the dispatcher's thread.
  bool refused = false;
  std::thread([&] {
    try {
      d.ProcessMessages();
    } catch (const std::logic_error&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
}

TEST(Dispatcher, NestedPumpServesWorkersAndRealTimers) {
  Dispatcher d;
  // A task waits for a worker's call inside a nested pump.
  std::atomic<bool> worker_done{false};
  bool nested_ok = false;
  std::thread worker;
  d.Post([&] {
    worker = std::thread([&] {
      int value = 0;
      d.Invoke([&] { value = 42; });
      worker_done = value == 42;
    });
    nested_ok = d.PumpUntil([&] { return worker_done.load(); }, 30s);
  });
  d.ProcessMessages();
  worker.join();
  EXPECT_TRUE(nested_ok);

  // A real timer ticks during a pump; it does not re-enter its own callback.
  int ticks = 0, depth = 0, max_depth = 0;
  d.AddTimer(2ms, [&] {
    ++ticks;
    max_depth = std::max(max_depth, ++depth);
    if (ticks == 1) d.PumpUntil([] { return false; }, 10ms);
    --depth;
  });
  EXPECT_TRUE(d.PumpUntil([&] { return ticks >= 3; }, 30s));
  EXPECT_EQ(max_depth, 1);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.PumpUntil([] { return false; }, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);  // millisecond clock

  // A task that keeps posting itself does not hold the pump past its time-out.
  std::function<void()> again = [&] { d.Post(again); };
  d.Post(again);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.PumpUntil([] { return false; }, 20ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  d.Stop();
}

TEST(Dispatcher, ProcessWideInstance) {
  EXPECT_FALSE(tp::platform::HasMainDispatcher());
  EXPECT_THROW(tp::platform::MainDispatcher(), std::logic_error);
  Dispatcher d;
  tp::platform::SetMainDispatcher(&d);
  EXPECT_EQ(&tp::platform::MainDispatcher(), &d);
  EXPECT_EQ(tp::platform::MainThreadId(), std::this_thread::get_id());
  EXPECT_TRUE(tp::platform::IsMainThread());
  bool worker_is_main = true;
  std::thread([&] { worker_is_main = tp::platform::IsMainThread(); }).join();
  EXPECT_FALSE(worker_is_main);
  tp::platform::SetMainDispatcher(nullptr);
  EXPECT_EQ(tp::platform::MainThreadId(), std::thread::id());
}
