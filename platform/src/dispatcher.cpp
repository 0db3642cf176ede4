/*
 * Runs tasks and timers on a single thread. A Dispatcher belongs to the thread that constructs it.
 * Other threads Post tasks, or Invoke them and block for the outcome; both are queued under mu_
 * and signalled through an eventfd. ProcessMessages runs on the owning thread: it runs the tasks
 * queued when it starts, then the timers that are due. PumpUntil repeats it until a condition
 * holds, a timeout passes or Stop is called. Time comes from an IClock: SteadyClock reads the
 * monotonic clock, and ManualClock moves only when Advance is called. A global atomic pointer
 * names the program's main dispatcher.
 */
#include "platform/dispatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <system_error>

namespace tp::platform {

// ---- clocks ----

SteadyClock& SteadyClock::Instance() {
  // A function-local static, created on first use.
  static SteadyClock clock;
  return clock;
}

Millis SteadyClock::Now() const {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}

Millis ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualClock::Attach(Dispatcher& d) {
  std::lock_guard<std::mutex> lock(mu_);
  dispatchers_.push_back(&d);
}

void ManualClock::Detach(Dispatcher& d) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(dispatchers_, &d);
}

// A negative step counts as zero. Each round moves now_ to the earliest enabled deadline within
// the target among the dispatchers owned by the calling thread, then runs their timers. A timer
// with a 10 ms interval therefore fires three times on Advance(30).
void ManualClock::Advance(Millis by) {
  Millis target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    target = now_ + std::max(by, Millis(0));
  }
  for (;;) {
    std::vector<Dispatcher*> own;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::optional<Millis> step;
      for (Dispatcher* d : dispatchers_) {
        if (!d->IsDispatcherThread()) continue;
        own.push_back(d);
        auto next = d->NextDeadline();
        if (next && *next <= target && (!step || *next < *step)) step = next;
      }
      last = !step;
      // max keeps time from going backwards when a deadline has already passed.
      now_ = step ? std::max(*step, now_) : target;
      for (Dispatcher* d : dispatchers_)
        if (!d->IsDispatcherThread()) d->OnClockAdvanced();  // only wakes it
    }
    // These are called after mu_ is released: their timers read Now, which locks mu_.
    for (Dispatcher* d : own) d->OnClockAdvanced();
    if (last) break;
  }
}

// ---- dispatcher ----

struct Dispatcher::CallState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  // Hands the outcome over; the caller keeps no reference to the exception,
  // so the waiting thread alone owns it from here.
  void Finish(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      error = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
};

// The constructing thread becomes the owner. The eventfd is nonblocking, so Wake and DrainWake
// never block.
Dispatcher::Dispatcher(IClock& clock) : clock_(clock), thread_id_(std::this_thread::get_id()) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  clock_.Attach(*this);
}

Dispatcher::~Dispatcher() {
  // Stop releases any thread blocked in Invoke with DispatcherStopped before the dispatcher goes
  // away.
  Stop();
  clock_.Detach(*this);
  ::close(wake_fd_);
}

void Dispatcher::Wake() const {
  const std::uint64_t one = 1;
  // EAGAIN means the counter is already far from empty: nothing to add.
  [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
}

// One read empties the eventfd counter. When the counter is already zero the read fails with
// EAGAIN, which is ignored.
void Dispatcher::DrainWake() const {
  std::uint64_t value;
  [[maybe_unused]] auto r = ::read(wake_fd_, &value, sizeof value);
}

void Dispatcher::RequireOwnThread(const char* what) const {
  if (!IsDispatcherThread())
    throw std::logic_error(std::string("Dispatcher::") + what + " called off the dispatcher's thread");
}

// After Stop the task is dropped and false is returned.
bool Dispatcher::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    queue_.push_back({std::move(task), nullptr});
  }
  Wake();
  return true;
}

// On the owning thread the task runs at once and its exceptions propagate directly. From any other
// thread the caller blocks until ProcessMessages runs the task or Stop drops it, and the task's
// exception is rethrown here.
void Dispatcher::Invoke(Task task) {
  if (IsDispatcherThread()) {
    if (Stopped()) throw DispatcherStopped();
    task();
    return;
  }
  auto call = std::make_shared<CallState>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) throw DispatcherStopped();
    queue_.push_back({std::move(task), call});
  }
  Wake();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(call->mu);
    call->cv.wait(lock, [&] { return call->done; });
    error = std::move(call->error);
  }
  if (error) std::rethrow_exception(error);
}

// The first deadline is one interval from now. A timer whose interval is not positive is never
// run. Wake makes a sleeping PumpUntil recompute its wait.
Dispatcher::TimerId Dispatcher::AddTimer(Millis interval, Task callback, bool enabled) {
  const Millis now = clock_.Now();
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_timer_id_++;
    Timer& t = timers_[id];
    t.interval = interval;
    t.enabled = enabled;
    t.deadline = now + interval;
    t.callback = std::make_shared<Task>(std::move(callback));
  }
  Wake();
  return id;
}

// Enabling starts the interval again from now. Repeating the current state changes nothing, so
// repeated enabling does not push the deadline back.
void Dispatcher::SetTimerEnabled(TimerId id, bool enabled) {
  const Millis now = clock_.Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.enabled == enabled) return;
    it->second.enabled = enabled;
    if (enabled) it->second.deadline = now + it->second.interval;
  }
  Wake();
}

// Also restarts the countdown from now.
void Dispatcher::SetTimerInterval(TimerId id, Millis interval) {
  const Millis now = clock_.Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second.interval = interval;
    it->second.deadline = now + interval;
  }
  Wake();
}

void Dispatcher::RemoveTimer(TimerId id) {
  std::shared_ptr<Task> callback;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // If the timer is running, RunDueTimers still holds its own copy of the callback. When that
    // run finishes, Done finds no entry.
    callback = std::move(it->second.callback);
    timers_.erase(it);
  }
  Wake();
}

bool Dispatcher::TimerEnabled(TimerId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = timers_.find(id);
  return it != timers_.end() && it->second.enabled;
}

// Leaves out timers that are running, disabled or have no positive interval. After Stop it returns
// nothing.
std::optional<Millis> Dispatcher::NextDeadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Millis> next;
  if (stopped_) return next;
  for (const auto& [id, t] : timers_)
    if (t.enabled && !t.running && t.interval.count() > 0 && (!next || t.deadline < *next))
      next = t.deadline;
  return next;
}

void Dispatcher::OnClockAdvanced() {
  if (IsDispatcherThread())
    RunDueTimers();
  else
    Wake();
}

// Reads the clock once, so each timer runs at most once per call. Each round picks the earliest
// due deadline, then releases mu_ while the callback runs, so the callback may add, change or
// remove timers. The running flag keeps nested processing from starting the same timer again.
bool Dispatcher::RunDueTimers() {
  const Millis now = clock_.Now();
  bool ran = false;
  for (;;) {
    TimerId id = 0;
    std::shared_ptr<Task> callback;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) break;
      Timer* best = nullptr;
      for (auto& [tid, t] : timers_) {
        if (!t.enabled || t.running || t.interval.count() <= 0 || t.deadline > now) continue;
        if (!best || t.deadline < best->deadline) {  // ties: lower id (added earlier) first
          best = &t;
          id = tid;
        }
      }
      if (!best) break;
      // The next deadline counts from now, not from the old deadline, so missed periods are not
      // caught up.
      best->deadline = now + best->interval;
      best->running = true;
      callback = best->callback;
    }
    ran = true;
    struct Done {
      Dispatcher* self;
      TimerId id;
      // Clears running even when the callback throws.
      ~Done() {
        std::lock_guard<std::mutex> lock(self->mu_);
        auto it = self->timers_.find(id);
        if (it != self->timers_.end()) it->second.running = false;
      }
    } done{this, id};
    try {
      (*callback)();
    } catch (...) {
      Wake();  // the loop driver must come back for what is left
      throw;
    }
  }
  return ran;
}

// Only the owning thread may call it. The wake is drained first, so wakes that arrive during the
// run stay pending for the next poll.
bool Dispatcher::ProcessMessages() {
  RequireOwnThread("ProcessMessages");
  DrainWake();
  std::size_t count;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    count = queue_.size();  // tasks posted meanwhile wait for the next round
  }
  bool ran = false;
  for (std::size_t i = 0; i < count; ++i) {
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ || queue_.empty()) break;
      p = std::move(queue_.front());
      queue_.pop_front();
    }
    ran = true;
    if (p.call) {
      std::exception_ptr error;
      try {
        // Exceptions from an Invoke go back to its caller. Exceptions from a Post leave
        // ProcessMessages.
        p.task();
      } catch (...) {
        error = std::current_exception();
      }
      p.call->Finish(std::move(error));
    } else {
      try {
        p.task();
      } catch (...) {
        Wake();
        throw;
      }
    }
  }
  if (RunDueTimers()) ran = true;
  return ran;
}

namespace {
constexpr Millis kConditionRecheck{10};
}

// done is checked before and after each round. The result is true when it holds, and false on Stop
// or timeout. Between rounds with no work it sleeps in poll for the shortest of 10 ms, the
// remaining timeout and the time to the next timer: a 100 ms timeout with a timer due in 3 ms
// sleeps 3 ms.
bool Dispatcher::PumpUntil(const std::function<bool()>& done, Millis timeout) {
  RequireOwnThread("PumpUntil");
  const Millis deadline = clock_.Now() + timeout;
  for (;;) {
    if (done()) return true;
    const bool ran = ProcessMessages();
    if (done()) return true;
    if (Stopped()) return false;
    const Millis now = clock_.Now();
    if (now >= deadline) return false;
    if (ran) continue;  // look for more work before sleeping
    // The condition may change on another thread without a message: look again soon.
    Millis wait = std::min(deadline - now, kConditionRecheck);
    if (auto next = NextDeadline()) wait = std::min(wait, std::max(*next - now, Millis(0)));
    pollfd p{wake_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<Millis::rep>(wait.count(), INT_MAX)));
  }
}

// A second call does nothing. Queued Invoke calls fail with DispatcherStopped, posted tasks are
// dropped without running, and timers stay registered but no longer run. Wake lets a pumping loop
// see the stop.
void Dispatcher::Stop() {
  std::deque<Pending> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(queue_);
  }
  for (Pending& p : dropped)
    if (p.call) p.call->Finish(std::make_exception_ptr(DispatcherStopped()));
  Wake();
}

bool Dispatcher::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

// ---- the program's dispatcher ----

namespace {
std::atomic<Dispatcher*> g_main{nullptr};
}

void SetMainDispatcher(Dispatcher* d) { g_main.store(d); }

Dispatcher& MainDispatcher() {
  Dispatcher* d = g_main.load();
  if (!d) throw std::logic_error("No main thread dispatcher is set");
  return *d;
}

bool HasMainDispatcher() { return g_main.load() != nullptr; }

std::thread::id MainThreadId() {
  Dispatcher* d = g_main.load();
  // Returns a default-constructed id when no main dispatcher is set.
  return d ? d->ThreadId() : std::thread::id();
}

bool IsMainThread() {
  Dispatcher* d = g_main.load();
  return d && d->IsDispatcherThread();
}

}  // namespace tp::platform
