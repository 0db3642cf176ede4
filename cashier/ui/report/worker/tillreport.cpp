// Tillreport: lays out a payment page's report for the workstation, which
// starts it with its end of a socket as descriptor 3 and ends it at will.
// It confines itself as the pages' SQL worker does: bounded as it starts
// (no core file, its address space, no file it writes, no privileges, no
// capabilities), its system calls filtered once the layout's platform and
// fonts are loaded, before it reads the page's report.
#include <fcntl.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "report/report_layout.h"

namespace {

// Every capability of the process gone: the bounding set (while it may
// still drop from it), the ambient, inheritable, permitted and effective
// sets.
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

std::string Bound() {
  // A write past the bound fails (EFBIG) instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_FSIZE, &none) != 0)
    return std::string("setrlimit: ") + std::strerror(errno);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitized build reserves its shadow memory up front: no bound of
  // the address space fits it.
  const rlimit memory{static_cast<rlim_t>(tp::kReportLayoutMemory), static_cast<rlim_t>(tp::kReportLayoutMemory)};
  if (::setrlimit(RLIMIT_AS, &memory) != 0) return std::string("RLIMIT_AS: ") + std::strerror(errno);
#endif
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return std::string("prctl: ") + std::strerror(errno);
  return DropCapabilities();
}

#if !defined(__SANITIZE_ADDRESS__)
// The system calls the layout makes once its platform and fonts are loaded
// (a font met later is opened and read then): reads of files, its socket,
// memory (none of it executable), time, signals to itself, its end. Named,
// as each architecture numbers them; one it has not is left out. Anything
// else fails with EPERM: files opened to write, sockets, processes and
// threads (clone3 answers ENOSYS, so the C library tries clone, refused),
// programs, tracing, other processes, ioctl.
// clang-format off
const char* const kLayoutSyscalls[] = {
    // descriptors and files read
    "read", "pread64", "readv", "write", "writev", "lseek", "close", "fstat", "newfstatat", "stat", "lstat", "statx",
    "fstatfs", "statfs", "fcntl", "getdents64", "access", "faccessat", "faccessat2", "getcwd", "readlink",
    "readlinkat", "fadvise64",
    // the program's socket
    "sendto", "recvfrom",
    // memory
    "brk", "munmap", "mremap", "madvise",
    // time and waits
    "clock_gettime", "clock_nanosleep", "nanosleep", "gettimeofday", "time", "futex", "sched_yield", "getrandom",
    "restart_syscall", "poll", "ppoll",
    // signals, who it is
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid",
    "getegid",
    // its end
    "exit", "exit_group",
};
// clang-format on

std::string LoadSyscallFilter() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) return "seccomp_init failed";
  bool ok = true;
  for (const char* name : kLayoutSyscalls) {
    const int call = ::seccomp_syscall_resolve_name(name);
    if (call >= 0) ok = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0 && ok;
  }
  // Files opened to read only.
  const scmp_datum_t writes = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
  ok = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, writes, 0)) == 0 && ok;
  if (const int open_call = ::seccomp_syscall_resolve_name("open"); open_call >= 0)
    ok = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, open_call, 1, SCMP_A1(SCMP_CMP_MASKED_EQ, writes, 0)) == 0 && ok;
  // Memory mapped or changed without PROT_EXEC only.
  for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
    ok = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0 && ok;
  // A signal to itself only (abort).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  ok = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0 &&
       ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0 &&
       ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 && ok;
  // Every thread of the process, should the platform have started one.
  ok = ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0 && ok;
  std::string error = ok ? std::string() : "seccomp_rule_add failed";
  if (error.empty()) {
    const int rc = ::seccomp_load(ctx);
    if (rc != 0) error = std::string("seccomp_load: ") + std::strerror(-rc);
  }
  ::seccomp_release(ctx);
  return error;
}
#endif

std::string Filter() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("RLIMIT_NPROC: ") + std::strerror(errno);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized build goes without the filter: its run-time makes calls
  // of its own (the leak check traces the process from a clone).
  return std::string();
#else
  return LoadSyscallFilter();
#endif
}

}  // namespace

int main(int argc, char** argv) { return tp::RunReportLayout(3, argc, argv, {&Bound, &Filter}); }
