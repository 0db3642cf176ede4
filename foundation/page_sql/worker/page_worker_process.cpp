// The pages' worker process (Tillsql): its loop of calls, and the
// confinement it puts itself in once the library is loaded.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../src/page_sql.h"
#include "foundation/log.h"
#include "page_sql/page_worker.h"

namespace tp {

using Clock = std::chrono::steady_clock;
using TFields = std::vector<std::string>;

void TPageLogLines::Add(const std::string& text, TLogMsgType type, const std::string& log_name) {
  if (FFields.size() >= 3 * kPageLogLines) {
    ++FDropped;
    return;
  }
  std::size_t size = std::min(text.size(), kPageLogLineBytes);
  // Cut where a character starts.
  if (size < text.size())
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) --size;
  FFields.push_back(std::to_string(static_cast<int>(type)));
  FFields.push_back(log_name);
  FFields.push_back(text.substr(0, size));
}

std::vector<std::string> TPageLogLines::Take() {
  if (FDropped > 0) {
    FFields.insert(FFields.end(), {std::to_string(static_cast<int>(lmWarning)), std::string(),
                                   "Tillsql: " + std::to_string(FDropped) + " more log lines of the call dropped"});
  }
  FDropped = 0;
  return std::exchange(FFields, {});
}

namespace {

#if !defined(__SANITIZE_ADDRESS__)
// The system calls the worker makes once confined (as traced over the
// pages' SQL tests, and as the C library makes them elsewhere: older ones
// stat and lstat, alarm by setitimer where there is no alarm): SQLite's on
// its open descriptors and on the files of its folder, the program's
// socket, memory (none of it executable), time, signals to itself, its end.
// Named, as each architecture numbers them; one it has not is left out.
// Anything else fails with EPERM: sockets, processes and threads (clone3
// answers ENOSYS, so the C library tries clone, refused), programs,
// tracing, other processes' memory, the path calls Landlock's file bound
// does not cover (truncate, chmod, chown, extended attributes), a file's
// owner or mode (the library's fchown and fchmod of a new journal are
// its own to go without), mounts, capabilities, ioctl.
// clang-format off
const char* const kWorkerSyscalls[] = {
    // descriptors and files
    "read", "write", "pread64", "pwrite64", "writev", "lseek", "close", "fstat", "newfstatat", "stat", "lstat",
    "fstatfs", "openat", "fcntl", "fsync", "fdatasync", "ftruncate", "fallocate", "unlink",
    "unlinkat", "access", "faccessat", "faccessat2", "getcwd", "readlink", "readlinkat",
    // the program's socket
    "sendto",
    // memory
    "brk", "munmap", "mremap", "madvise",
    // time and waits
    "clock_gettime", "clock_nanosleep", "nanosleep", "gettimeofday", "time", "futex", "sched_yield", "getrandom",
    "restart_syscall",
    // signals, who it is
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "alarm", "setitimer", "getpid", "gettid", "getppid", "getuid",
    "geteuid", "getgid", "getegid",
    // its end
    "exit", "exit_group",
};
// clang-format on

// The filter, loaded for good; empty when it holds.
std::string LoadSyscallFilter() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) return "seccomp_init failed";
  bool ok = true;
  for (const char* name : kWorkerSyscalls) {
    // Negative: none of the architecture's (or none the library knows).
    const int call = ::seccomp_syscall_resolve_name(name);
    if (call >= 0) ok = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0 && ok;
  }
  // Memory mapped or changed without PROT_EXEC only.
  for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
    ok = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0 && ok;
  // A signal to itself only (abort).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  ok = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0 &&
       ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0 &&
       ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 && ok;
  std::string error = ok ? std::string() : "seccomp_rule_add failed";
  if (error.empty()) {
    const int rc = ::seccomp_load(ctx);
    if (rc != 0) error = std::string("seccomp_load: ") + std::strerror(-rc);
  }
  ::seccomp_release(ctx);
  return error;
}
#endif

// Landlock's calls, which the C library does not wrap.
int LandlockCreateRuleset(const landlock_ruleset_attr* attr, std::size_t size, std::uint32_t flags) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}
int LandlockAddRule(int ruleset, landlock_rule_type type, const void* rule) {
  return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, type, rule, 0));
}
int LandlockRestrictSelf(int ruleset) { return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0)); }

// Bounds the process's files to those of `folder`; false with `error`, or
// with none when the kernel has no Landlock.
bool BoundFilesToFolder(const std::string& folder, std::string& error) {
  const int abi = LandlockCreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    if (errno != ENOSYS && errno != EOPNOTSUPP) error = std::string("Landlock: ") + std::strerror(errno);
    return false;
  }
  // Every access to files the first versions know (the header's), handled;
  // within the folder, regular files only.
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                           LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                           LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  const int ruleset = LandlockCreateRuleset(&attr, sizeof attr, 0);
  if (ruleset < 0) {
    error = std::string("Landlock ruleset: ") + std::strerror(errno);
    return false;
  }
  // A folder that cannot be opened gets no rule: no file is reachable.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                             LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE;
    beneath.parent_fd = dir;
    if (LandlockAddRule(ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath) != 0)
      error = std::string("Landlock rule: ") + std::strerror(errno);
    ::close(dir);
  }
  if (error.empty() && LandlockRestrictSelf(ruleset) != 0) error = std::string("Landlock: ") + std::strerror(errno);
  ::close(ruleset);
  return error.empty();
}

// Writes `text` to a file of /proc/self.
bool WriteProcFile(const char* path, const std::string& text) {
  const int f = ::open(path, O_WRONLY | O_CLOEXEC);
  if (f < 0) return false;
  const bool ok = ::write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(f);
  return ok;
}

// A mount namespace of the process's own, its mounts private to it: as a
// process that may mount, else in a user namespace of its own (its user
// and group mapped as they are). False where the kernel lets it make none
// (`why`); `error` when it is left in a user namespace without its user.
bool OwnMountNamespace(std::string& why, std::string& error) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      why = std::string("no mount namespace: ") + std::strerror(errno);
      return false;
    }
    WriteProcFile("/proc/self/setgroups", "deny");  // kernels before 3.19 have none
    if (!WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      error = std::string("user namespace: ") + std::strerror(errno);
      return false;
    }
  }
  // Nothing mounted here reaches the program's view.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("mounts not private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The backup copies' folder ("Backup" in `folder`, with the month archives
// and the online backup's "Current"), made when missing, read-only to the
// process from here on, as everything later made in it: bound read-only
// over itself in a mount namespace of its own. Its Landlock rule on the
// folder reaches the subfolders, so that alone would let it create and
// remove files there. False with `why` where the kernel lets it make no
// such mount; `error` when the process is left unfit to go on.
bool BackupsReadOnly(const std::string& folder, std::string& why, std::string& error) {
  // No folder, no file of it to reach.
  if (folder.empty()) return true;
  const std::string backups = folder + "Backup";
  if (::mkdir(backups.c_str(), 0777) != 0 && errno != EEXIST) {
    if (errno == ENOENT) return true;
    why = "the backups' folder [" + backups + "] not made: " + std::strerror(errno);
    return false;
  }
  if (!OwnMountNamespace(why, error)) return false;
  if (::mount(backups.c_str(), backups.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    why = "the backups' folder not bound: " + std::string(std::strerror(errno));
    return false;
  }
  // Read-only with whatever is mounted below it where the kernel can say
  // so; else the folder itself, keeping the flags the mount has (a user
  // namespace may not clear them).
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, backups.c_str(), AT_RECURSIVE, &read_only, sizeof read_only) != 0) {
    struct statvfs st {};
    if (::statvfs(backups.c_str(), &st) != 0) {
      why = "the backups' folder not read: " + std::string(std::strerror(errno));
      return false;
    }
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    for (const auto& [has, keep] : {std::pair{ST_NOSUID, MS_NOSUID}, std::pair{ST_NODEV, MS_NODEV},
                                    std::pair{ST_NOEXEC, MS_NOEXEC}, std::pair{ST_NOATIME, MS_NOATIME},
                                    std::pair{ST_NODIRATIME, MS_NODIRATIME}, std::pair{ST_RELATIME, MS_RELATIME}})
      if (st.f_flag & has) flags |= keep;
    if (::mount(nullptr, backups.c_str(), nullptr, flags, nullptr) != 0) {
      why = "the backups' folder not read-only: " + std::string(std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Every capability of the process gone: the bounding set (while it may
// still drop from it: a process without CAP_SETPCAP has none to keep, and
// no program it could start), the ambient, inheritable, permitted and
// effective sets.
std::string DropCapabilities() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, caps) != 0) return std::string("capget: ") + std::strerror(errno);
  if (caps[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP))
    for (unsigned long cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return std::string("PR_CAPBSET_DROP: ") + std::strerror(errno);
  // Kernels before 4.3 have no ambient set.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return std::string("PR_CAP_AMBIENT: ") + std::strerror(errno);
  std::memset(caps, 0, sizeof caps);
  if (::syscall(SYS_capset, &head, caps) != 0) return std::string("capset: ") + std::strerror(errno);
  return std::string();
}

}  // namespace

TPageSandbox ConfinePageWorker(const std::string& folder, std::int64_t file_bound) {
  TPageSandbox box;
  // While it may still mount.
  box.backups = BackupsReadOnly(folder, box.backups_open, box.error);
  if (!box.error.empty()) return box;
  // A write past the bound fails (EFBIG) instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit size{static_cast<rlim_t>(std::max<std::int64_t>(0, file_bound)),
                    static_cast<rlim_t>(std::max<std::int64_t>(0, file_bound))};
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_FSIZE, &size) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
    box.error = std::string("setrlimit: ") + std::strerror(errno);
    return box;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    box.error = std::string("prctl: ") + std::strerror(errno);
    return box;
  }
  box.landlock = BoundFilesToFolder(folder, box.error);
  if (!box.error.empty()) return box;
  box.error = DropCapabilities();
  if (!box.error.empty()) return box;
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitized build goes without the filter: its run-time makes calls
  // of its own (the leak check traces the process from a clone).
  box.error = LoadSyscallFilter();
#endif
  return box;
}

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

// The call the worker runs, for the notice of a wait.
int g_worker_fd = -1;
std::string g_worker_call;

// Whether the call's wait was told to begin and not yet to end: the
// program hears of each wait once, begun and over.
bool g_told_waiting = false;
// The page's statements run, not yet told: told with the first wait's
// begin in one write (so the program never sees them run and not wait when
// their first lock is waited for), or once steps ran without a wait.
bool g_runs_untold = false;

void NoticeWait(TPageWait wait) {
  const char* kind = kPageCommitWaitNotice;
  std::string runs;
  switch (wait) {
    case TPageWait::Runs: g_runs_untold = true; return;
    case TPageWait::Steps:
      if (!g_runs_untold) return;
      g_runs_untold = false;
      if (g_worker_fd >= 0) WriteAllBlocking(g_worker_fd, PageFrame({kPageRunsNotice, g_worker_call}));
      return;
    case TPageWait::Begins:
      if (g_told_waiting) return;
      g_told_waiting = true;
      kind = kPageWaitBeginNotice;
      if (std::exchange(g_runs_untold, false)) runs = PageFrame({kPageRunsNotice, g_worker_call});
      break;
    case TPageWait::Ends:
      if (!g_told_waiting) return;
      g_told_waiting = false;
    g_runs_untold = false;
      kind = kPageWaitEndNotice;
      break;
    case TPageWait::Lasts: kind = kPageWaitNotice; break;
    case TPageWait::LastsToCommit: break;
  }
  if (g_worker_fd >= 0) WriteAllBlocking(g_worker_fd, runs + PageFrame({kind, g_worker_call}));
}

// Loads what the calls need before the worker is confined: the library,
// its randomness, the time zone, the logger.
bool WarmUp(TGSQLiteDriver& library) {
  if (!library.LoadApi()) return false;
  sqlite3* db = nullptr;
  bool ok = library.Open(":memory:", 0, &db) == SQLITE_OK &&
            library.Exec(db, "SELECT randomblob(16)", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (db) library.Close(db);
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ok = ::localtime_r(&now, &local) != nullptr && ok;
  std::localtime(&now);
  TLog::GetInstance();
  return ok;
}

}  // namespace

int RunPageWorker(int fd, int argc, char** argv) {
  // Ends with the program; a program gone before this line is not waited
  // for.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (argc < 4 || std::to_string(::getppid()) != argv[1]) return 0;
  const std::string folder = argv[2];
  std::int64_t file_bound = 0;
  try {
    file_bound = std::stoll(argv[3]);
  } catch (...) {
    return 2;
  }
  // Nothing of the program's reaches the worker but its end of the socket.
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  std::set_terminate([] {
    if (const std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::bad_alloc&) {
        ::_exit(kPageExitPastMemory);
      } catch (...) {
      }
    }
    std::abort();
  });
  // The worker writes no file of its own: its log lines go back with the
  // answer.
  // The library for good, before the first call.
  static TGSQLiteDriver library;
  if (!WarmUp(library)) return 4;
  const TPageSandbox box = ConfinePageWorker(folder, file_bound);
  if (!box.error.empty()) {
    std::fprintf(stderr, "Tillsql: not confined: %s\n", box.error.c_str());
    return 5;
  }
  const char ready = !box.landlock ? kPageReadyNoLandlock : box.backups ? kPageReady : kPageReadyBackupsOpen;
  if (!WriteAllBlocking(fd, std::string(1, ready))) return 0;
  TPageLogLines lines;
  TLog::SetLineSink([&lines](const std::string& text, TLogMsgType type, const std::string& log_name) {
    lines.Add(text, type, log_name);
  });
  g_worker_fd = fd;
  SetPageWaitHook(&NoticeWait);
  for (;;) {
    char head[4];
    if (!ReadAllBlocking(fd, head, 4)) return 0;  // the program is gone
    const std::size_t n = PageFrameLength(head);
    if (n > kPageRequestLimit) return 2;
    std::string payload(n, '\0');
    if (!ReadAllBlocking(fd, payload.data(), n)) return 0;
    TFields request;
    if (!SplitPageFrame(payload, kPageRequestHead + kPageRequestValues, request) || request.size() < kPageRequestHead)
      return 2;
    payload.clear();
    payload.shrink_to_fit();
    const Clock::time_point now = Clock::now();
    int left_ms = 0, budget_ms = 0;
    std::int64_t growth = 0;
    if (request[1].empty() || request[1].find_first_not_of("0123456789") != std::string::npos) return 2;
    g_worker_call = request[1];
    g_told_waiting = false;
    g_runs_untold = false;
    try {
      left_ms = std::stoi(request[2]);
      budget_ms = std::stoi(request[3]);
      growth = std::stoll(request[8]);
    } catch (...) {
      return 2;
    }
    TSQLParams params;
    for (std::size_t i = kPageRequestHead; i < request.size(); ++i) {
      TSQLParam p;
      if (!PageParamOf(request[i], p)) return 2;
      params.push_back(std::move(p));
    }
    // The program ends the call at its budget; should it not (gone or
    // stuck), the worker ends itself soon after.
    ::alarm(static_cast<unsigned>(left_ms / 1000 + 3));
    // Its waits for a lock end a moment before the program ends it, so the
    // page learns what it waited for.
    SetPageTimeBudget(budget_ms);
    const int margin_ms = std::min(100, left_ms / 10);
    const Clock::time_point since = now + std::chrono::milliseconds(left_ms - margin_ms - budget_ms);
    lines.Take();
    if (request[0] != "select" && request[0] != "write") return 2;
    const std::string& sql = request[6];
    const bool indent = request[7] == "1";
    TFields answer;
    try {
      if (request[0] == "select") {
        answer = {"ok", g_worker_call, PageSelectHere(request[4], sql, request[5], indent, since), "", ""};
      } else {
        const TPageWriteResult r = PageWriteHere(request[5], sql, params, since, growth);
        answer = {"ok", g_worker_call, r.ran ? "1" : "0", r.left_open ? "1" : "0", r.error};
      }
    } catch (const std::bad_alloc&) {
      // Past the process's bound where no error of the library's could say
      // so (the reply's making): what it held is freed by now.
      const std::string error =
          "SQLIte error [out of memory (stopped: " + PagePastMemory() + ")] [" + std::to_string(SQLITE_NOMEM) + "]";
      if (request[0] == "select")
        answer = {"ok", g_worker_call, PageErrorReply(sql, error, indent), "", ""};
      else
        answer = {"ok", g_worker_call, "0", "0", error};
    }
    TFields logged = lines.Take();
    answer.insert(answer.end(), std::make_move_iterator(logged.begin()), std::make_move_iterator(logged.end()));
    if (!WriteAllBlocking(fd, PageFrame(answer))) return 0;
    ::alarm(0);
  }
}

}  // namespace tp
