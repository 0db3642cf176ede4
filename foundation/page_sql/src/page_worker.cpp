#include "page_sql/page_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <thread>
#include <utility>

#include "foundation/log.h"
#include "foundation/thread_root.h"
#include "page_sql.h"
#include "page_sql/page_budget.h"
#include "platform/paths.h"

extern char** environ;

namespace tp {

// ---- the frames

namespace {

using Clock = std::chrono::steady_clock;
using TFields = std::vector<std::string>;

// An answer: "ok", the call's number, three fields of the call (a reply
// within kPageResultLimit and the JSON about it), then the log lines, each
// its kind, a plain log name and a text (TPageLogLines).
constexpr std::size_t kReplyOverhead = std::size_t{1} << 20;
constexpr std::size_t kLogNameLimit = 64;
constexpr std::size_t kLogFields = 3 * (kPageLogLines + 1);
constexpr std::size_t kAnswerLimit =
    4 * 5 + kPageResultLimit + kReplyOverhead + (kPageLogLines + 1) * (4 * 3 + 2 + kLogNameLimit + kPageLogLineBytes);
constexpr std::size_t kAnswerFields = 5 + kLogFields;

void PutLength(std::string& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

}  // namespace

std::size_t PageFrameLength(const char* p) {
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::size_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

std::string PageFrame(const std::vector<std::string>& fields) {
  std::size_t size = 0;
  for (const std::string& f : fields) size += 4 + f.size();
  std::string out;
  out.reserve(4 + size);
  PutLength(out, size);
  for (const std::string& f : fields) {
    PutLength(out, f.size());
    out += f;
  }
  return out;
}

bool SplitPageFrame(const std::string& payload, std::size_t most, std::vector<std::string>& fields) {
  fields.clear();
  for (std::size_t at = 0; at < payload.size();) {
    if (payload.size() - at < 4 || fields.size() == most) return false;
    const std::size_t n = PageFrameLength(payload.data() + at);
    at += 4;
    if (n > payload.size() - at) return false;
    fields.emplace_back(payload, at, n);
    at += n;
  }
  return true;
}

std::string PageParamField(const TSQLParam& p) {
  if (std::holds_alternative<std::int64_t>(p)) return "i" + std::to_string(std::get<std::int64_t>(p));
  if (std::holds_alternative<double>(p)) {
    const double d = std::get<double>(p);
    std::string raw(sizeof d, '\0');
    std::memcpy(raw.data(), &d, sizeof d);
    return "d" + raw;
  }
  if (std::holds_alternative<std::string>(p)) return "s" + std::get<std::string>(p);
  return "n";
}

bool PageParamOf(const std::string& f, TSQLParam& p) {
  if (f.empty()) return false;
  switch (f[0]) {
    case 'n': p = nullptr; return true;
    case 'i': try { p = static_cast<std::int64_t>(std::stoll(f.substr(1)));
      } catch (...) {
        return false;
      }
      return true;
    case 'd': {
      double d = 0;
      if (f.size() != 1 + sizeof d) return false;
      std::memcpy(&d, f.data() + 1, sizeof d);
      p = d;
      return true;
    }
    case 's': p = f.substr(1); return true;
    default: return false;
  }
}

std::string PagePastMemory() { return "more than " + std::to_string(kPageWorkerMemory >> 20) + " MiB of memory"; }

namespace {

// ---- the program's side

std::mutex& ProgramLock() {
  static std::mutex m;
  return m;
}

std::string& ProgramOverride() {
  static std::string path;
  return path;
}

// Waits until `fd` is ready for `events` or the deadline; false past it.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the read or write tells
  }
}

enum class TIo { Done, TimedOut, Closed, Malformed };

TIo SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  for (std::size_t at = 0; at < data.size();) {
    if (!WaitReady(fd, POLLOUT, deadline)) return TIo::TimedOut;
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      return TIo::Closed;
    }
  }
  return TIo::Done;
}

TIo RecvExact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  for (std::size_t at = 0; at < size;) {
    if (!WaitReady(fd, POLLIN, deadline)) return TIo::TimedOut;
    const ssize_t n = ::recv(fd, out + at, size - at, MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      return TIo::Closed;
    }
  }
  return TIo::Done;
}

// A frame of at most `limit` bytes; a longer one is not read.
TIo RecvFrame(int fd, std::string& payload, std::size_t limit, Clock::time_point deadline) {
  char head[4];
  TIo io = RecvExact(fd, head, 4, deadline);
  if (io != TIo::Done) return io;
  const std::size_t n = PageFrameLength(head);
  if (n > limit) return TIo::Malformed;
  payload.resize(n);
  return RecvExact(fd, payload.data(), n, deadline);
}

// The identity of a file, to match the program's waits with page calls.
struct TFileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const TFileId& o) const { return dev == o.dev && ino == o.ino; }
};

bool FileIdOf(const std::string& path, TFileId& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// The page calls running now, with the files they hold.
struct TRunningCall {
  TPageWorker* worker;
  TPageCall::Kind kind;
  std::vector<TFileId> files;
  // The call waits for a lock: from its first notice of a wait until it
  // tells the wait is over.
  bool waiting = false;
  // The page's statements run (told by the worker, or a wait told): before,
  // the call holds nothing of the page's and no other page's wait ends it;
  // from then on it is not spared for being new.
  bool running = false;
};
std::mutex g_running_lock;
std::list<TRunningCall> g_running;
std::atomic<int> g_running_count{0};

bool Shares(const std::vector<TFileId>& a, const std::vector<TFileId>& b) {
  for (const TFileId& id : a)
    if (std::find(b.begin(), b.end(), id) != b.end()) return true;
  return false;
}

// How long the program's last end of a call not waiting is remembered.
constexpr std::chrono::seconds kProgramEndedKept{5};

// Per file, when the program's wait last found a page call holding it that
// was not waiting itself (under g_running_lock): those waiting are ended
// only once the program has waited another kPageHoldMs past it.
std::vector<std::pair<TFileId, Clock::time_point>> g_program_ended;

// The page call `own` has waited kPagePageHoldMs for a lock: the other
// page writes holding one of its files end, but those waiting themselves
// (behind the program, or behind the same holder) and those whose
// statements do not run yet. A write that waits to
// commit (`commit`) also ends the reads that hold them, as the program's
// wait would; other reads are never ended for a page: they end within
// their budget.
void EndOtherPageCallsHolding(std::list<TRunningCall>::iterator own, bool commit) {
  std::lock_guard<std::mutex> guard(g_running_lock);
  own->waiting = own->running = true;
  for (const TRunningCall& c : g_running)
    if (&c != &*own && (c.kind == TPageCall::Kind::Write || commit) && c.running && !c.waiting &&
        Shares(c.files, own->files))
      c.worker->End("another page waited for the database, held longer than " + std::to_string(kPagePageHoldMs) +
                    " ms");
}

std::string Stopped(const std::string& why) { return "interrupted (stopped: " + why + ")"; }

// A log name the worker may write to: a plain file name.
bool PlainLogName(const std::string& name) {
  if (name.empty()) return true;
  if (name == "." || name == ".." || name.size() > kLogNameLimit) return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The worker's answer to call `number` as the program takes it: "ok", the
// number, three fields of the call (a reply within the pages' bound), then
// at most the worker's cap of log lines (a kind, a plain log name, a text
// within its bound).
bool WellFormed(const TFields& f, const std::string& number) {
  if (f.size() < 5 || (f.size() - 5) % 3 != 0 || f.size() - 5 > kLogFields || f[0] != "ok" || f[1] != number)
    return false;
  if (f[2].size() > kPageResultLimit + kReplyOverhead) return false;
  for (std::size_t i = 5; i < f.size(); i += 3) {
    if (f[i].empty() || f[i].size() > 2 || f[i].find_first_not_of("0123456789") != std::string::npos) return false;
    if (!PlainLogName(f[i + 1]) || f[i + 2].size() > kPageLogLineBytes) return false;
  }
  return true;
}

// A worker not ready by then is taken for broken; sooner, one not ready
// within its call's budget and this spare.
constexpr std::chrono::seconds kStartLimit{20};
constexpr std::chrono::milliseconds kStartSpare{250};

// A worker killed at its call's deadline is waited for this long past it
// (its memory is freed as it ends); one not gone by then is collected in
// the background.
constexpr std::chrono::milliseconds kEndWait{250};

// Room above a call's need of file size, so that a growing file does not
// start a fresh worker at every call.
constexpr std::int64_t kFileBoundRoom = kPageCallGrowth;

// The bound of file size a call needs: its largest file, grown by the
// call's allowance, and its journal (about the file's size, which the
// margin covers).
std::int64_t FileBoundFor(const TPageCall& call) {
  std::int64_t largest = 0;
  for (const std::string& f : call.files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) largest = std::max<std::int64_t>(largest, st.st_size);
  }
  return largest + std::max<std::int64_t>(0, call.growth) + largest / 16 + (std::int64_t{1} << 20);
}

// The database folder of a call (with its '/').
std::string FolderOf(const TPageCall& call) {
  if (call.kind == TPageCall::Kind::Select) return call.folder;
  const std::size_t slash = call.target.rfind('/');
  return slash == std::string::npos ? std::string() : call.target.substr(0, slash + 1);
}

// Waits for process `pid` to end until `until`; true with its status.
bool WaitEnd(pid_t pid, Clock::time_point until, int& status) {
  for (int delay_ms = 1;; delay_ms = std::min(delay_ms * 2, 20)) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;  // not ours to wait for
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(delay_ms)));
  }
}

// Collects ended workers whose end took longer than their caller waited
// (a kill during a write to a slow disk, much memory to free). A thread of
// the program's own, for as long as the process.
class TReaper {
 public:
  static TReaper& Get() {
    static TReaper* reaper = [] {
      auto* r = new TReaper;  // lives as long as the process, as its thread
      std::thread([r] {
        ::pthread_setname_np(::pthread_self(), "page-reaper");
        // It serves every worker for as long as the process: a failed turn
        // is told and the loop goes on.
        for (;;)
          if (!RunThreadWork("page-reaper", [r] { r->Loop(); })) std::this_thread::sleep_for(std::chrono::seconds(1));
      }).detach();
      return r;
    }();
    return *reaper;
  }
  // Takes the ended worker `pid` of `owner`.
  void Take(pid_t pid, const void* owner) {
    std::lock_guard<std::mutex> guard(FLock);
    FPids.push_back({pid, owner});
    FChanged.notify_all();
  }
  // Returns once every worker taken of `owner` is collected.
  void WaitCollected(const void* owner) {
    std::unique_lock<std::mutex> guard(FLock);
    FChanged.wait(guard, [&] {
      return std::none_of(FPids.begin(), FPids.end(), [owner](const TEnded& e) { return e.owner == owner; });
    });
  }

 private:
  struct TEnded {
    pid_t pid;
    const void* owner;
  };
  void Loop() {
    std::unique_lock<std::mutex> guard(FLock);
    for (;;) {
      FChanged.wait(guard, [this] { return !FPids.empty(); });
      const std::size_t before = FPids.size();
      for (auto it = FPids.begin(); it != FPids.end();) {
        int status = 0;
        const pid_t r = ::waitpid(it->pid, &status, WNOHANG);
        it = r == it->pid || (r < 0 && errno != EINTR) ? FPids.erase(it) : std::next(it);
      }
      if (FPids.size() != before) FChanged.notify_all();
      if (!FPids.empty()) FChanged.wait_for(guard, std::chrono::milliseconds(50));
    }
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TEnded> FPids;
};

// Starts the workers. The kernel ends a worker (PR_SET_PDEATHSIG) when the
// thread that started it ends, and Run is called from threads that end (the
// async queue's, stopped at the program's exit, tests'): every worker is
// started by this thread of the program's own, which lasts as long as the
// process.
class TSpawner {
 public:
  static TSpawner& Get() {
    static TSpawner* spawner = [] {
      auto* s = new TSpawner;  // lives as long as the process, as its thread
      std::thread([s] {
        ::pthread_setname_np(::pthread_self(), "page-spawner");
        for (;;)
          if (!RunThreadWork("page-spawner", [s] { s->Loop(); })) std::this_thread::sleep_for(std::chrono::seconds(1));
      }).detach();
      return s;
    }();
    return *spawner;
  }
  // posix_spawn's result, run on the spawner's thread.
  int Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
            char* const argv[], char* const envp[]) {
    TJob job{pid, path, actions, attr, argv, envp};
    std::unique_lock<std::mutex> guard(FLock);
    FJobs.push_back(&job);
    FChanged.notify_all();
    FChanged.wait(guard, [&job] { return job.done; });
    return job.rc;
  }

 private:
  struct TJob {
    pid_t* pid;
    const char* path;
    const posix_spawn_file_actions_t* actions;
    const posix_spawnattr_t* attr;
    char* const* argv;
    char* const* envp;
    int rc = 0;
    bool done = false;
  };
  void Loop() {
    std::unique_lock<std::mutex> guard(FLock);
    for (;;) {
      FChanged.wait(guard, [this] { return !FJobs.empty(); });
      TJob* job = FJobs.front();
      FJobs.pop_front();
      guard.unlock();
      const int rc = ::posix_spawn(job->pid, job->path, job->actions, job->attr, job->argv, job->envp);
      guard.lock();
      job->rc = rc;
      job->done = true;
      FChanged.notify_all();
    }
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TJob*> FJobs;
};

// The worker's environment: the time zone, and the sanitizers' options in
// their build; nothing else of the program's.
std::vector<std::string> WorkerEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string var = *e;
    const std::string name = var.substr(0, var.find('='));
    const std::string san = "SAN_OPTIONS";
    if (name == "TZ" || (name.size() > san.size() && name.compare(name.size() - san.size(), san.size(), san) == 0))
      env.push_back(var);
  }
  return env;
}

std::atomic<bool> g_told_no_landlock{false};
std::atomic<bool> g_told_backups_open{false};

}  // namespace

void SetPageWorkerProgram(const std::string& path) {
  std::lock_guard<std::mutex> guard(ProgramLock());
  ProgramOverride() = path;
}

std::string PageWorkerProgram() {
  {
    std::lock_guard<std::mutex> guard(ProgramLock());
    if (!ProgramOverride().empty()) return ProgramOverride();
  }
  return platform::ProgramDir() + "Tillsql";
}

struct TPageWorker::Impl {
  explicit Impl(TExitWait wait) : exit_wait(wait) {}

  const TExitWait exit_wait;
  std::mutex run_lock;      // one call at a time
  mutable std::mutex lock;  // the process, why it was ended, closing
  pid_t pid = 0;            // also its process group
  int fd = -1;
  std::string ended_why;
  bool closing = false;  // no worker starts
  // A worker of this one's was left to the reaper.
  std::atomic<bool> left_to_reaper{false};
  // What the running worker was started for (under run_lock).
  std::string folder;
  std::int64_t file_bound = 0;
  std::uint64_t calls = 0;

  ~Impl() { Stop(); }

  // Starts the worker for `for_folder` bounded by the system, ready by
  // `ready_by`; false with `error` (empty: not ready by then).
  bool Start(const std::string& for_folder, std::int64_t bound, Clock::time_point ready_by, std::string& error) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      error = std::string("socketpair: ") + std::strerror(errno);
      return false;
    }
    const std::string program = PageWorkerProgram();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGALRM);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A session, and so a process group, of its own: a kill of the group
    // ends whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::vector<std::string> args = {program, std::to_string(::getpid()), for_folder, std::to_string(bound)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = WorkerEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    const int rc = TSpawner::Get().Spawn(&child, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      error = "the worker [" + program + "] did not start: " + std::strerror(rc);
      return false;
    }
    // The system's bounds, before the first statement reaches it.
    std::string bound_error;
    const rlimit no_core{0, 0};
    if (::prlimit(child, RLIMIT_CORE, &no_core, nullptr) != 0)
      bound_error = std::string("RLIMIT_CORE: ") + std::strerror(errno);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitized build reserves its shadow memory up front: no bound of
    // the address space fits it.
    const rlimit memory{static_cast<rlim_t>(kPageWorkerMemory), static_cast<rlim_t>(kPageWorkerMemory)};
    if (bound_error.empty() && ::prlimit(child, RLIMIT_AS, &memory, nullptr) != 0)
      bound_error = std::string("RLIMIT_AS: ") + std::strerror(errno);
#endif
    {
      std::lock_guard<std::mutex> guard(lock);
      pid = child;
      fd = sv[0];
      ended_why.clear();
      folder = for_folder;
      file_bound = bound;
      if (closing) bound_error = "the program is closing";
      if (!bound_error.empty()) {
        error = "the worker could not be bounded: " + bound_error;
        ::kill(-pid, SIGKILL);
        return false;
      }
    }
    // Ready once the library is loaded and the worker confined.
    char ready = 0;
    const Clock::time_point limit = Clock::now() + kStartLimit;
    const TIo io = RecvExact(sv[0], &ready, 1, std::min(ready_by, limit));
    if (io != TIo::Done || (ready != kPageReady && ready != kPageReadyNoLandlock && ready != kPageReadyBackupsOpen)) {
      error = io == TIo::TimedOut && ready_by < limit ? std::string() : "the worker [" + program + "] did not start";
      Kill(error.empty() ? "the call's budget passed while the worker started" : error);
      return false;
    }
    if (ready == kPageReadyNoLandlock && !g_told_no_landlock.exchange(true))
      TLog::GetInstance().Add(
          "Tillsql: the kernel has no Landlock; the pages' SQL runs without the bound of its "
          "files to the database folder (the rest of its confinement holds)",
          lmWarning);
    if (ready == kPageReadyBackupsOpen && !g_told_backups_open.exchange(true))
      TLog::GetInstance().Add(
          "Tillsql: the kernel lets the worker make no mount of its own; the pages' SQL runs with the backup "
          "copies of the database folder writable to it (the rest of its confinement holds)",
          lmWarning);
    return true;
  }

  // Until when an ended worker is waited for: `bounded`, or its exit.
  Clock::time_point ExitWaitUntil(Clock::time_point bounded) const {
    return exit_wait == TExitWait::Full ? Clock::time_point::max() : bounded;
  }

  // Hands the ended process to the reaper.
  void LeaveToReaper(pid_t p) {
    left_to_reaper = true;
    TReaper::Get().Take(p, this);
  }

  // Lets the process go: its group is killed, its end waited for until
  // `until`, then collected in the background. The next call starts
  // another.
  void Reap(Clock::time_point until) {
    pid_t p;
    int f;
    {
      std::lock_guard<std::mutex> guard(lock);
      p = pid;
      f = fd;
      pid = 0;
      fd = -1;
    }
    if (f >= 0) ::close(f);
    if (p > 0) {
      ::kill(-p, SIGKILL);
      int status = 0;
      if (!WaitEnd(p, until, status)) LeaveToReaper(p);
    }
  }

  void Kill(const std::string& why) {
    std::lock_guard<std::mutex> guard(lock);
    if (pid <= 0) return;
    if (ended_why.empty()) ended_why = why;
    ::kill(-pid, SIGKILL);
  }

  void Stop() {
    Kill("the program is closing");
    Reap(Clock::now() + kEndWait);
  }

  // Whether the process is still there to take a call (not ended).
  bool Alive() {
    pid_t p;
    bool ended;
    {
      std::lock_guard<std::mutex> guard(lock);
      p = pid;
      ended = !ended_why.empty();
    }
    if (p <= 0 || ended) return false;
    // Looked at without reaping: the pid stays ours until Reap lets it go.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // The worker's socket between calls: quiet; something of the worker
  // waits on it (a frame past its last answer: it is not to be trusted);
  // or the worker hung up (it is ending).
  enum class TIdle { Quiet, Unasked, HungUp };
  TIdle Idle() {
    int f;
    {
      std::lock_guard<std::mutex> guard(lock);
      f = fd;
    }
    pollfd waiting{f, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&waiting, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return TIdle::Quiet;  // a fault of the socket shows at the call's send
    if (waiting.revents & POLLIN) {
      char byte;
      const ssize_t n = ::recv(f, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return TIdle::Unasked;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return TIdle::Quiet;
      return TIdle::HungUp;
    }
    return waiting.revents & (POLLHUP | POLLERR | POLLNVAL) ? TIdle::HungUp : TIdle::Quiet;
  }
};

TPageWorker::TPageWorker(TExitWait exit_wait) : FImpl(std::make_unique<Impl>(exit_wait)) {}
TPageWorker::~TPageWorker() = default;

int TPageWorker::Pid() const {
  std::lock_guard<std::mutex> guard(FImpl->lock);
  return FImpl->pid;
}

void TPageWorker::End(const std::string& why) { FImpl->Kill(why); }

void TPageWorker::Close() {
  Impl& d = *FImpl;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.closing = true;
  }
  d.Kill("the program is closing");
  // The running call ends at the kill; then the worker's exit, and those
  // of the workers ended before it, however long they take (their locks
  // go last).
  std::lock_guard<std::mutex> run(d.run_lock);
  d.Reap(Clock::time_point::max());
  if (d.left_to_reaper.exchange(false)) TReaper::Get().WaitCollected(&d);
}

void TPageWorker::Reopen() {
  std::lock_guard<std::mutex> guard(FImpl->lock);
  FImpl->closing = false;
}

TPageAnswer TPageWorker::Run(const TPageCall& call, std::chrono::steady_clock::time_point deadline) {
  Impl& d = *FImpl;
  std::lock_guard<std::mutex> run(d.run_lock);
  TPageAnswer answer;
  const std::string past_budget = "longer than " + std::to_string(PageTimeBudget()) + " ms";
  if (deadline <= Clock::now()) {
    answer.stopped = Stopped(past_budget);
    return answer;
  }
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.closing) {
      answer.stopped = Stopped("the program is closing");
      return answer;
    }
  }
  // The request within its bound, before any worker is started for it (its
  // numbers counted at their longest).
  if (call.params.size() > kPageRequestValues) {
    answer.stopped = "too many SQL variables (refused: more than " + std::to_string(kPageRequestValues) + ")";
    return answer;
  }
  TFields values;
  std::size_t size = 4 * kPageRequestHead + 3 * 20 + 6 + 1 + call.folder.size() + call.target.size() + call.sql.size();
  for (const TSQLParam& p : call.params) {
    values.push_back(PageParamField(p));
    size += 4 + values.back().size();
  }
  if (size > kPageRequestLimit) {
    answer.stopped = "the call is too large (refused: its text and values are larger than " +
                     std::to_string(kPageRequestLimit >> 20) + " MiB)";
    return answer;
  }
  // A worker serves one folder within one bound of file size; one that
  // ended or hung up, or sent what it was not asked for, is let go.
  const std::string folder = FolderOf(call);
  const std::int64_t bound = FileBoundFor(call);
  const Impl::TIdle idle = d.Alive() ? d.Idle() : Impl::TIdle::HungUp;
  if (idle == Impl::TIdle::Unasked)
    TLog::GetInstance().Add(
        "Tillsql: the worker sent what it was not asked for; it was ended, a fresh one runs the call", lmWarning);
  if (idle != Impl::TIdle::Quiet || d.folder != folder || d.file_bound < bound) {
    // The worker's start is bounded by the call's budget (and a spare): one
    // that never becomes ready holds its caller no longer. A start within
    // it is the program's, not the page's: the statement's budget counts
    // from when the worker is ready (and from before the wait for the old
    // one's exit when that is waited for in full).
    const Clock::time_point reaping = Clock::now();
    d.Kill("the worker was let go");
    d.Reap(d.ExitWaitUntil(std::min(deadline, Clock::now() + kEndWait)));
    if (d.exit_wait == TExitWait::Full) deadline += Clock::now() - reaping;
    const Clock::time_point starting = Clock::now();
    std::string error;
    if (!d.Start(folder, bound + kFileBoundRoom, deadline + kStartSpare, error)) {
      d.Reap(d.ExitWaitUntil(Clock::now() + kEndWait));
      answer.stopped = Stopped(error.empty() ? past_budget : error);
      return answer;
    }
    deadline += Clock::now() - starting;
  }
  const auto budget_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  TRunningCall running{this, call.kind, {}, {}};
  for (const std::string& f : call.files) {
    TFileId id;
    if (FileIdOf(f, id)) running.files.push_back(id);
  }
  std::list<TRunningCall>::iterator entry;
  {
    // The program's waits reach the page calls from the first one on.
    static const bool hooked = (SetProgramWaitHook(&EndPageCallsHolding), true);
    (void)hooked;
    std::lock_guard<std::mutex> guard(g_running_lock);
    entry = g_running.insert(g_running.end(), std::move(running));
    ++g_running_count;
  }
  struct Unregister {
    std::list<TRunningCall>::iterator entry;
    ~Unregister() {
      std::lock_guard<std::mutex> guard(g_running_lock);
      g_running.erase(entry);
      --g_running_count;
    }
  } unregister{entry};

  const std::string number = std::to_string(++d.calls);
  TFields request = {call.kind == TPageCall::Kind::Select ? "select" : "write",
                     number,
                     std::to_string(budget_ms),
                     std::to_string(PageTimeBudget()),
                     call.folder,
                     call.target,
                     call.sql,
                     call.indent ? "1" : "0",
                     std::to_string(call.growth)};
  request.insert(request.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  int fd;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    fd = d.fd;
  }
  std::string frame = PageFrame(request);
  request.clear();
  std::string payload;
  TIo io = SendAll(fd, frame, deadline);
  frame.clear();
  frame.shrink_to_fit();
  TFields fields;
  bool malformed = false;
  // A notice that a wait lasts comes kPagePageHoldMs apart at the least, a
  // wait begun and over a sleep apart: more than the budget holds are not
  // the worker's honest count.
  const long long most_notices = budget_ms / kPagePageHoldMs + 2;
  const long long most_waits = budget_ms / kPageWaitSleepMs + 2;
  long long notices = 0, begun = 0, over = 0, runs = 0;
  while (io == TIo::Done) {
    io = RecvFrame(fd, payload, kAnswerLimit, deadline);
    if (io != TIo::Done) break;
    if (!SplitPageFrame(payload, kAnswerFields, fields)) {
      malformed = true;
      break;
    }
    // The call waits for a lock another page's write may hold: that call
    // ends.
    const bool commit = fields.size() == 2 && fields[0] == kPageCommitWaitNotice;
    if (fields.size() == 2 && (fields[0] == kPageWaitNotice || commit) && fields[1] == number) {
      if (++notices > most_notices) {
        malformed = true;
        break;
      }
      EndOtherPageCallsHolding(entry, commit && call.kind == TPageCall::Kind::Write);
      continue;
    }
    // The page's statements run.
    if (fields.size() == 2 && fields[0] == kPageRunsNotice && fields[1] == number) {
      if (++runs > 2) {
        malformed = true;
        break;
      }
      std::lock_guard<std::mutex> guard(g_running_lock);
      entry->running = true;
      continue;
    }
    // A wait begins: the call is spared from here on until it is over.
    const bool begins = fields.size() == 2 && fields[0] == kPageWaitBeginNotice;
    if ((begins || (fields.size() == 2 && fields[0] == kPageWaitEndNotice)) && fields[1] == number) {
      if (++(begins ? begun : over) > most_waits) {
        malformed = true;
        break;
      }
      std::lock_guard<std::mutex> guard(g_running_lock);
      entry->waiting = begins;
      entry->running = true;
      continue;
    }
    malformed = !WellFormed(fields, number);
    break;
  }
  payload.clear();
  payload.shrink_to_fit();
  if (io == TIo::Done && !malformed) {
    answer.answered = true;
    if (call.kind == TPageCall::Kind::Select) {
      answer.reply = std::move(fields[2]);
    } else {
      answer.ran = fields[2] == "1";
      answer.left_open = fields[3] == "1";
      answer.error = std::move(fields[4]);
    }
    // The worker's log lines go to its own log, tagged as its own, within
    // the call's budget and the pages' log budget (a page's SQL made them).
    // The log name it gives is not followed.
    for (std::size_t i = 5; i + 2 < fields.size(); i += 3) {
      if (Clock::now() >= deadline) {
        PageLogRefusal("worker lines past budget",
                       "Tillsql: " + std::to_string((fields.size() - i) / 3) +
                           " log lines of the call not written: past its budget",
                       lmWarning);
        break;
      }
      const int type = std::atoi(fields[i].c_str());
      PageLog(kPageWorkerTag + fields[i + 2],
              static_cast<TLogMsgType>(std::clamp(type, 0, static_cast<int>(lmReqType))), kPageWorkerLog);
    }
    return answer;
  }
  const Clock::time_point ended_at = Clock::now();
  if (io == TIo::TimedOut) d.Kill(past_budget);
  if (io == TIo::Malformed || malformed) d.Kill("the worker's answer was malformed");
  std::string why;
  pid_t p;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    why = d.ended_why;
    p = d.pid;
  }
  // A worker killed at the deadline is waited for a moment past it (or
  // until its exit).
  const Clock::time_point until = d.ExitWaitUntil(std::max(deadline, ended_at + kEndWait));
  // Ended by itself: the reason is its status, when it is known in time.
  // The pid is let go before it is reaped, so no other thread signals it
  // afterwards.
  if (why.empty() && p > 0) {
    {
      std::lock_guard<std::mutex> guard(d.lock);
      d.pid = 0;
    }
    ::kill(-p, SIGKILL);
    int status = 0;
    why = "the worker ended";
    if (!WaitEnd(p, until, status))
      d.LeaveToReaper(p);
    else if (WIFEXITED(status) && WEXITSTATUS(status) == kPageExitPastMemory)
      why = PagePastMemory();
    else if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
      why += " by signal " + std::to_string(WTERMSIG(status));
    else if (WIFEXITED(status))
      why += " with status " + std::to_string(WEXITSTATUS(status));
  }
  d.Reap(until);
  answer.stopped = Stopped(why);
  return answer;
}

TPageWorker& SyncPageWorker() {
  static TPageWorker worker;
  return worker;
}

namespace {
int CallsOn(const std::string& file, bool waiting) {
  TFileId id;
  if (!FileIdOf(file, id)) return 0;
  std::lock_guard<std::mutex> guard(g_running_lock);
  return static_cast<int>(std::count_if(g_running.begin(), g_running.end(), [&](const TRunningCall& c) {
    return (c.waiting || !waiting) && std::find(c.files.begin(), c.files.end(), id) != c.files.end();
  }));
}
}  // namespace

int PageCallsOn(const std::string& file) { return CallsOn(file, false); }
int PageCallsWaiting(const std::string& file) { return CallsOn(file, true); }

void EndPageCallsHolding(const std::string& file) {
  if (g_running_count.load() == 0) return;
  TFileId id;
  if (!FileIdOf(file, id)) return;
  const std::string why =
      "the program waited for the database, held longer than " + std::to_string(kPageHoldMs) + " ms";
  std::lock_guard<std::mutex> guard(g_running_lock);
  const Clock::time_point now = Clock::now();
  // First the calls that hold the file and do not wait themselves, reads
  // included: a write waiting behind them goes on once they are gone.
  bool others = false;
  for (const TRunningCall& c : g_running)
    if (!c.waiting && std::find(c.files.begin(), c.files.end(), id) != c.files.end()) {
      c.worker->End(why);
      others = true;
    }
  std::erase_if(g_program_ended, [&](const auto& e) { return now - e.second > kProgramEndedKept; });
  auto last = std::find_if(g_program_ended.begin(), g_program_ended.end(), [&](const auto& e) { return e.first == id; });
  if (others) {
    if (last == g_program_ended.end())
      g_program_ended.emplace_back(id, now);
    else
      last->second = now;
    return;
  }
  // Only calls waiting themselves hold it (behind the program's own
  // connections, or each other): they end once the program has waited as
  // long again past the last that did not.
  if (last != g_program_ended.end() && now - last->second < std::chrono::milliseconds(kPageHoldMs)) return;
  for (const TRunningCall& c : g_running)
    if (std::find(c.files.begin(), c.files.end(), id) != c.files.end()) c.worker->End(why);
}

}  // namespace tp
