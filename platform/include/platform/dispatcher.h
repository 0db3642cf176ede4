#pragma once
// The main thread's message loop: posted tasks, blocking calls from worker
// threads, repeating timers and a nested pump for waits.
//
// A GUI event loop drives it through WakeFd() (readable when there is work:
// call ProcessMessages) and NextDeadline() (arm a single-shot timer for it).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tp::platform {

using Millis = std::chrono::milliseconds;

class Dispatcher;

// Time source of a dispatcher's timers and time-outs.
class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds since an arbitrary fixed start.
  virtual Millis Now() const = 0;
  // A dispatcher registers itself with its clock for its lifetime.
  virtual void Attach(Dispatcher&) {}
  virtual void Detach(Dispatcher&) {}
};

// The monotonic clock of the system.
class SteadyClock final : public IClock {
 public:
  static SteadyClock& Instance();
  Millis Now() const override;
};

// Virtual time for tests: it moves only through Advance.
class ManualClock final : public IClock {
 public:
  explicit ManualClock(Millis start = Millis(0)) : now_(start) {}
  Millis Now() const override;
  // Moves the time forward by `by`. Called on the thread of the attached
  // dispatchers, it stops at every timer deadline on the way and runs the
  // timers due there, so timers fire in deadline order. From another thread
  // it only sets the time and wakes the dispatchers.
  void Advance(Millis by);

  void Attach(Dispatcher& d) override;
  void Detach(Dispatcher& d) override;

 private:
  mutable std::mutex mu_;
  Millis now_;
  std::vector<Dispatcher*> dispatchers_;
};

// Raised to a caller of Invoke when the dispatcher stopped before (or
// instead of) running its task.
class DispatcherStopped : public std::runtime_error {
 public:
  DispatcherStopped() : std::runtime_error("The main thread dispatcher is stopped") {}
};

class Dispatcher {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  // The thread that constructs the dispatcher is the one that runs it.
  explicit Dispatcher(IClock& clock = SteadyClock::Instance());
  ~Dispatcher();  // stops first
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  IClock& Clock() const { return clock_; }
  std::thread::id ThreadId() const { return thread_id_; }
  bool IsDispatcherThread() const { return std::this_thread::get_id() == thread_id_; }

  // Queues a task for the dispatcher's thread. Any thread. False (task
  // dropped) once stopped.
  bool Post(Task task);

  // Runs the task on the dispatcher's thread and waits until it ran; its
  // exception is rethrown here. On the dispatcher's own thread the task runs
  // at once. Throws DispatcherStopped when the dispatcher is stopped, also
  // when it stops while the call waits.
  void Invoke(Task task);

  // Repeating timers. The first tick comes one interval after the timer is
  // added or enabled; an interval of 0 or less never fires. Changing the
  // interval of an enabled timer restarts it. Unknown ids are ignored.
  // Callable from any thread, including from a timer's own callback.
  TimerId AddTimer(Millis interval, Task callback, bool enabled = true);
  void SetTimerEnabled(TimerId id, bool enabled);
  void SetTimerInterval(TimerId id, Millis interval);
  void RemoveTimer(TimerId id);
  bool TimerEnabled(TimerId id) const;

  // Dispatcher's thread only (std::logic_error otherwise). Runs the tasks
  // queued when called, then the timers that are due, earliest deadline
  // first; a timer does not re-enter its own running callback. An exception
  // from a posted task or a timer leaves here; what did not run stays queued.
  // True when something ran.
  bool ProcessMessages();

  // Dispatcher's thread only. Processes messages until `done` holds (true)
  // or the time-out, counted on the dispatcher's clock, passes (false).
  // While idle it looks at `done` again every few milliseconds.
  // Returns false at once when stopped.
  bool PumpUntil(const std::function<bool()>& done, Millis timeout);

  // Releases every worker waiting in Invoke with DispatcherStopped, drops
  // queued tasks; from now on nothing is queued and no timer fires. Any thread.
  void Stop();
  bool Stopped() const;

  // Readable while there may be work; ProcessMessages reads it empty.
  int WakeFd() const { return wake_fd_; }
  // Earliest deadline of an enabled timer, on the dispatcher's clock.
  std::optional<Millis> NextDeadline() const;

  // Used by the clock: run due timers (own thread) or wake the thread.
  void OnClockAdvanced();

 private:
  struct CallState;  // a waiting Invoke
  struct Pending {
    Task task;
    std::shared_ptr<CallState> call;  // set for Invoke
  };
  struct Timer {
    Millis interval{0};
    Millis deadline{0};
    bool enabled = false;
    bool running = false;
    std::shared_ptr<Task> callback;
  };

  void Wake() const;
  void DrainWake() const;
  bool RunDueTimers();
  void RequireOwnThread(const char* what) const;

  IClock& clock_;
  const std::thread::id thread_id_;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::deque<Pending> queue_;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_id_ = 1;
};

// The program's dispatcher, set once by the program's entry (null clears).
void SetMainDispatcher(Dispatcher* d);
// Throws std::logic_error when none is set.
Dispatcher& MainDispatcher();
bool HasMainDispatcher();
// The thread that runs the program's dispatcher (a default id when none).
std::thread::id MainThreadId();
bool IsMainThread();

}  // namespace tp::platform
