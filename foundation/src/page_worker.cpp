#include "foundation/page_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <new>
#include <utility>

#include "foundation/log.h"
#include "page_sql.h"
#include "platform/paths.h"

extern char** environ;

namespace tp {
namespace {

using Clock = std::chrono::steady_clock;
using TFields = std::vector<std::string>;

// A frame: its length (4 bytes, little-endian), then each field as its
// length and its bytes. Replies of a page are at most kPageResultLimit.
constexpr std::size_t kFrameLimit = std::size_t{64} << 20;

void PutLength(std::string& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

std::size_t GetLength(const char* p) {
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::size_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

std::string MakeFrame(const TFields& fields) {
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

bool SplitFrame(const std::string& payload, TFields& fields) {
  fields.clear();
  for (std::size_t at = 0; at < payload.size();) {
    if (payload.size() - at < 4) return false;
    const std::size_t n = GetLength(payload.data() + at);
    at += 4;
    if (n > payload.size() - at) return false;
    fields.emplace_back(payload, at, n);
    at += n;
  }
  return true;
}

// Parameters travel as a type letter and the value's text.
std::string ParamField(const TSQLParam& p) {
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

bool ParamOf(const std::string& f, TSQLParam& p) {
  if (f.empty()) return false;
  switch (f[0]) {
    case 'n':
      p = nullptr;
      return true;
    case 'i':
      try {
        p = static_cast<std::int64_t>(std::stoll(f.substr(1)));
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
    case 's':
      p = f.substr(1);
      return true;
    default:
      return false;
  }
}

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

enum class TIo { Done, TimedOut, Closed };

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

TIo RecvFrame(int fd, std::string& payload, Clock::time_point deadline) {
  char head[4];
  TIo io = RecvExact(fd, head, 4, deadline);
  if (io != TIo::Done) return io;
  const std::size_t n = GetLength(head);
  if (n > kFrameLimit) return TIo::Closed;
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
  std::vector<TFileId> files;
};
std::mutex g_running_lock;
std::list<TRunningCall> g_running;
std::atomic<int> g_running_count{0};

std::string Stopped(const std::string& why) { return "interrupted (stopped: " + why + ")"; }

// A log name the worker may write to: a plain file name.
bool PlainLogName(const std::string& name) {
  if (name.empty()) return true;
  if (name == "." || name == ".." || name.size() > 64) return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The worker's answer as the program takes it: "ok", three fields of the
// call (a reply within the pages' bound), then log lines of a kind, a plain
// log name and a text.
bool WellFormed(const TFields& f) {
  if (f.size() < 4 || (f.size() - 4) % 3 != 0 || f[0] != "ok") return false;
  if (f[1].size() > kPageResultLimit + (std::size_t{1} << 20)) return false;
  for (std::size_t i = 4; i < f.size(); i += 3) {
    if (f[i].empty() || f[i].size() > 2 || f[i].find_first_not_of("0123456789") != std::string::npos) return false;
    if (!PlainLogName(f[i + 1])) return false;
  }
  return true;
}

std::string PastMemory() { return "more than " + std::to_string(kPageWorkerMemory >> 20) + " MiB of memory"; }

// The worker's first byte: it has loaded the library and takes calls.
constexpr char kReady = 'R';
// A worker not ready by then is taken for broken.
constexpr std::chrono::seconds kStartLimit{20};

// The worker's status when an allocation past its bound could not be caught
// (a document freed under the bound ends the process).
constexpr int kExitPastMemory = 3;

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
  std::mutex run_lock;  // one call at a time
  mutable std::mutex lock;  // the process, why it was ended, closing
  pid_t pid = 0;
  int fd = -1;
  std::string ended_why;
  bool closing = false;  // no worker starts

  ~Impl() { Stop(); }

  // Starts the worker bounded by the system; false with `error`.
  bool Start(std::string& error) {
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = 0;
    const int rc = ::posix_spawn(&child, program.c_str(), &fa, &attr, argv, environ);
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
      if (closing) bound_error = "the program is closing";
      if (!bound_error.empty()) {
        error = "the worker could not be bounded: " + bound_error;
        ::kill(pid, SIGKILL);
        return false;
      }
    }
    // Ready once the library is loaded.
    char ready = 0;
    if (RecvExact(sv[0], &ready, 1, Clock::now() + kStartLimit) != TIo::Done || ready != kReady) {
      error = "the worker [" + program + "] did not start";
      Kill(error);
      return false;
    }
    return true;
  }

  // Reaps the ended process; the next call starts another.
  void Reap() {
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
      int status = 0;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  void Kill(const std::string& why) {
    std::lock_guard<std::mutex> guard(lock);
    if (pid <= 0) return;
    if (ended_why.empty()) ended_why = why;
    ::kill(pid, SIGKILL);
  }

  void Stop() {
    Kill("the program is closing");
    Reap();
  }

  // Whether the process is still there to take a call. One that was ended
  // (its kill may still be on its way) is reaped first.
  bool Alive() {
    pid_t p;
    bool ended;
    {
      std::lock_guard<std::mutex> guard(lock);
      p = pid;
      ended = !ended_why.empty();
    }
    if (p <= 0) return false;
    // Looked at without reaping: the pid stays ours until Reap lets it go.
    siginfo_t info{};
    if (!ended && ::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0)
      return true;
    Reap();
    return false;
  }
};

TPageWorker::TPageWorker() : FImpl(std::make_unique<Impl>()) {}
TPageWorker::~TPageWorker() = default;

int TPageWorker::Pid() const {
  std::lock_guard<std::mutex> guard(FImpl->lock);
  return FImpl->pid;
}

void TPageWorker::End(const std::string& why) { FImpl->Kill(why); }

void TPageWorker::Close() {
  {
    std::lock_guard<std::mutex> guard(FImpl->lock);
    FImpl->closing = true;
  }
  FImpl->Kill("the program is closing");
}

void TPageWorker::Reopen() {
  std::lock_guard<std::mutex> guard(FImpl->lock);
  FImpl->closing = false;
}

TPageAnswer TPageWorker::Run(const TPageCall& call, std::chrono::steady_clock::time_point deadline) {
  Impl& d = *FImpl;
  std::lock_guard<std::mutex> run(d.run_lock);
  TPageAnswer answer;
  const std::string past_budget = "longer than " + std::to_string(TGSQLiteConnection::PageTimeBudget()) + " ms";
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
  if (!d.Alive()) {
    // The worker's start is the program's, not the page's: the budget
    // counts from when it is ready.
    const Clock::time_point starting = Clock::now();
    std::string error;
    if (!d.Start(error)) {
      d.Reap();
      answer.stopped = Stopped(error);
      return answer;
    }
    deadline += Clock::now() - starting;
  }
  const auto budget_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  TRunningCall running{this, {}};
  for (const std::string& f : call.files) {
    TFileId id;
    if (FileIdOf(f, id)) running.files.push_back(id);
  }
  std::list<TRunningCall>::iterator entry;
  {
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

  TFields request = {call.kind == TPageCall::Kind::Select ? "select" : "write", std::to_string(budget_ms),
                     std::to_string(TGSQLiteConnection::PageTimeBudget()), call.folder, call.target, call.sql,
                     call.indent ? "1" : "0", std::to_string(call.growth)};
  for (const TSQLParam& p : call.params) request.push_back(ParamField(p));
  int fd;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    fd = d.fd;
  }
  std::string frame = MakeFrame(request);
  if (frame.size() > kFrameLimit) {
    answer.stopped = "statement too long (refused: larger than " + std::to_string(kFrameLimit >> 20) + " MiB)";
    return answer;
  }
  std::string payload;
  TIo io = SendAll(fd, frame, deadline);
  if (io == TIo::Done) io = RecvFrame(fd, payload, deadline);
  TFields fields;
  if (io == TIo::Done && SplitFrame(payload, fields) && WellFormed(fields)) {
    answer.answered = true;
    if (call.kind == TPageCall::Kind::Select) {
      answer.reply = std::move(fields[1]);
    } else {
      answer.ran = fields[1] == "1";
      answer.left_open = fields[2] == "1";
      answer.error = std::move(fields[3]);
    }
    // The worker's log lines go to the program's log.
    TLog& log = TLog::GetInstance();
    for (std::size_t i = 4; i + 2 < fields.size(); i += 3) {
      const int type = std::atoi(fields[i].c_str());
      const std::string& name = fields[i + 1].empty() ? log.LogName() : fields[i + 1];  // a plain name
      log.Add(fields[i + 2], static_cast<TLogMsgType>(std::clamp(type, 0, static_cast<int>(lmReqType))), name);
    }
    return answer;
  }
  if (io == TIo::TimedOut) d.Kill(past_budget);
  std::string why;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    why = d.ended_why;
  }
  if (io == TIo::Done) {  // a frame out of shape: the worker is not ours to trust
    d.Kill("the worker's answer was malformed");
    why = "the worker's answer was malformed";
  }
  pid_t p;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    p = d.pid;
  }
  // Ended by itself: the reason is its status. The pid is let go before it
  // is reaped, so no other thread signals it afterwards.
  if (why.empty() && p > 0) {
    {
      std::lock_guard<std::mutex> guard(d.lock);
      d.pid = 0;
    }
    ::kill(p, SIGKILL);
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    why = "the worker ended";
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitPastMemory)
      why = PastMemory();
    else if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
      why += " by signal " + std::to_string(WTERMSIG(status));
    else if (WIFEXITED(status))
      why += " with status " + std::to_string(WEXITSTATUS(status));
  }
  d.Reap();
  answer.stopped = Stopped(why);
  return answer;
}

TPageWorker& SyncPageWorker() {
  static TPageWorker worker;
  return worker;
}

void EndPageCallsHolding(const std::string& file) {
  if (g_running_count.load() == 0) return;
  TFileId id;
  if (!FileIdOf(file, id)) return;
  std::lock_guard<std::mutex> guard(g_running_lock);
  for (const TRunningCall& c : g_running)
    if (std::find(c.files.begin(), c.files.end(), id) != c.files.end())
      c.worker->End("the program waited for the database, held longer than " + std::to_string(kPageHoldMs) + " ms");
}

// ---- the worker's side

namespace {

bool ReadAllBlocking(int fd, char* out, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::read(fd, out + at, size - at);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return false;
  }
  return true;
}

bool WriteAllBlocking(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return false;
  }
  return true;
}

}  // namespace

int RunPageWorker(int fd) {
  // Nothing of the program's reaches the worker but its end of the socket.
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  std::set_terminate([] {
    if (const std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::bad_alloc&) {
        ::_exit(kExitPastMemory);
      } catch (...) {
      }
    }
    std::abort();
  });
  // The worker writes no file of its own: its log lines go back with the
  // answer.
  // The library for good, before the first call.
  static TGSQLiteDriver library;
  if (!library.LoadApi()) return 4;
  if (!WriteAllBlocking(fd, std::string(1, kReady))) return 0;
  TFields lines;
  TLog::SetLineSink([&lines](const std::string& text, TLogMsgType type, const std::string& log_name) {
    lines.push_back(std::to_string(static_cast<int>(type)));
    lines.push_back(log_name);
    lines.push_back(text);
  });
  for (;;) {
    char head[4];
    if (!ReadAllBlocking(fd, head, 4)) return 0;  // the program is gone
    const std::size_t n = GetLength(head);
    if (n > kFrameLimit) return 2;
    std::string payload(n, '\0');
    if (!ReadAllBlocking(fd, payload.data(), n)) return 0;
    TFields request;
    if (!SplitFrame(payload, request) || request.size() < 8) return 2;
    payload.clear();
    payload.shrink_to_fit();
    const Clock::time_point now = Clock::now();
    int left_ms = 0, budget_ms = 0;
    std::int64_t growth = 0;
    try {
      left_ms = std::stoi(request[1]);
      budget_ms = std::stoi(request[2]);
      growth = std::stoll(request[7]);
    } catch (...) {
      return 2;
    }
    TSQLParams params;
    for (std::size_t i = 8; i < request.size(); ++i) {
      TSQLParam p;
      if (!ParamOf(request[i], p)) return 2;
      params.push_back(std::move(p));
    }
    // The program ends the call at its budget; should it not (gone or
    // stuck), the worker ends itself soon after.
    ::alarm(static_cast<unsigned>(left_ms / 1000 + 3));
    // Its waits for a lock end a moment before the program ends it, so the
    // page learns what it waited for.
    TGSQLiteConnection::SetPageTimeBudget(budget_ms);
    const int margin_ms = std::min(100, left_ms / 10);
    const Clock::time_point since = now + std::chrono::milliseconds(left_ms - margin_ms - budget_ms);
    lines.clear();
    if (request[0] != "select" && request[0] != "write") return 2;
    TFields answer;
    try {
      if (request[0] == "select") {
        answer = {"ok", PageSelectHere(request[3], request[5], request[4], request[6] == "1", since), "", ""};
      } else {
        const TPageWriteResult r = PageWriteHere(request[4], request[5], params, since, growth);
        answer = {"ok", r.ran ? "1" : "0", r.left_open ? "1" : "0", r.error};
      }
    } catch (const std::bad_alloc&) {
      // Past the process's bound where no error of the library's could say
      // so (the reply's making): what it held is freed by now.
      const std::string error =
          "SQLIte error [out of memory (stopped: " + PastMemory() + ")] [" + std::to_string(SQLITE_NOMEM) + "]";
      if (request[0] == "select")
        answer = {"ok", PageErrorReply(request[5], error, request[6] == "1"), "", ""};
      else
        answer = {"ok", "0", "0", error};
    }
    answer.insert(answer.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    lines.clear();
    if (!WriteAllBlocking(fd, MakeFrame(answer))) return 0;
    ::alarm(0);
  }
}

}  // namespace tp
