#include "report/report_layout.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include <QGuiApplication>
#include <QPicture>

#include "platform/paths.h"

extern char** environ;

namespace tp {

namespace {

constexpr char kRequestMagic[] = "TRL2";
constexpr char kReplyMagic[] = "TRP1";
// What a request may carry: the report's name and its layout (the
// document's caps keep it at some megabytes).
constexpr std::uint64_t kFieldBytes = std::uint64_t{64} << 20;
constexpr std::size_t kMaxPages = 200000;
// How often the caller is asked whether to go on.
constexpr int kPollMs = 20;

std::mutex& ProgramLock() {
  static std::mutex lock;
  return lock;
}
std::string& ProgramOverride() {
  static std::string path;
  return path;
}

void PutU64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void PutField(std::string& out, const std::string& field) {
  PutU64(out, field.size());
  out += field;
}

// Reads what the other side wrote, in order; false once it runs short.
class TReader {
 public:
  explicit TReader(const std::string& bytes) : FBytes(bytes) {}
  template <typename T>
  bool Get(T& v) {
    if (FBytes.size() - FAt < sizeof v) return false;
    std::memcpy(&v, FBytes.data() + FAt, sizeof v);
    FAt += sizeof v;
    return true;
  }
  bool Field(std::string& out, std::uint64_t limit) {
    std::uint64_t n = 0;
    if (!Get(n) || n > limit || FBytes.size() - FAt < n) return false;
    out.assign(FBytes, FAt, n);
    FAt += n;
    return true;
  }
  bool Magic(const char* magic) {
    if (FBytes.size() - FAt < 4 || FBytes.compare(FAt, 4, magic) != 0) return false;
    FAt += 4;
    return true;
  }
  bool AtEnd() const { return FAt == FBytes.size(); }

 private:
  const std::string& FBytes;
  std::size_t FAt = 0;
};

// The process's environment: of the program's, what the layout reads (the
// time zone and the sanitizers' options, as the pages' SQL worker gets
// them; the locale, where the fonts are found, where the program's
// libraries and Qt's plug-ins are), and the offscreen platform.
std::vector<std::string> LayoutEnvironment() {
  static const char* const kNames[] = {"TZ",          "LANG",           "LANGUAGE",        "HOME",
                                       "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_DIRS",
                                       "XDG_DATA_DIRS", "LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "QT_QPA_FONTDIR"};
  const auto starts = [](const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; };
  const auto ends = [](const std::string& name, const std::string& suffix) {
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string var = *e;
    const std::string name = var.substr(0, var.find('='));
    const bool kept = std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) ||
                      starts(name, "LC_") || starts(name, "FONTCONFIG_") || ends(name, "SAN_OPTIONS");
    if (kept) env.push_back(var);
  }
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("QT_QPA_OFFSCREEN_NO_GLX=1");
  return env;
}

// A descriptor, closed as it goes.
class TFd {
 public:
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

std::string EndText(int status) {
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// The child as it ends: ended now, and collected.
void EndChild(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The layout process: ended and collected as it goes, unless it was
// collected already; so an exception on the way (a reply the memory does
// not take) leaves no process behind.
class TChild {
 public:
  explicit TChild(pid_t pid) : FPid(pid) {}
  ~TChild() {
    if (FPid > 0) EndChild(FPid);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  pid_t Pid() const { return FPid; }
  // Collected by its caller.
  void Collected() { FPid = 0; }

 private:
  pid_t FPid;
};

bool ReadAll(int fd, std::string& out, std::uint64_t limit) {
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > limit) return false;
    out.append(block, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void SetReportLayoutProgram(const std::string& path) {
  std::lock_guard<std::mutex> guard(ProgramLock());
  ProgramOverride() = path;
}

std::string ReportLayoutProgram() {
  {
    std::lock_guard<std::mutex> guard(ProgramLock());
    if (!ProgramOverride().empty()) return ProgramOverride();
  }
  return platform::ProgramDir() + "Tillreport";
}

TLayoutApart LayOutPagesApart(const TPreparedReport& report, const TLayoutSetting& setting,
                              const std::function<bool()>& keep_going) {
  TLayoutApart out;
  std::string request(kRequestMagic, 4);
  PutField(request, report.DisplayName);
  PutField(request, report.Html);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    out.End = TLayoutApart::TEnd::NotStarted;
    out.Error = std::string("socketpair: ") + std::strerror(errno);
    return out;
  }
  const TFd fd(sv[0]);
  const std::string program = ReportLayoutProgram();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session, and so a process group, of its own: a kill of the group
  // ends whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  // The program's own settings in the arguments, the page's report through
  // the socket once the process has bounded itself.
  std::vector<std::string> args = {program, std::to_string(::getpid()),
                                   std::to_string(setting.Dpi > 0 ? setting.Dpi : 96), setting.Fonts};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = LayoutEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    out.End = TLayoutApart::TEnd::NotStarted;
    out.Error = "the layout program [" + program + "] did not start: " + std::strerror(rc);
    return out;
  }
  TChild child(pid);
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);

  // The report goes out and the pages come back, the caller asked between.
  std::string reply;
  std::size_t sent = 0;
  bool ended = false, stopped = false, over = false;
  while (!ended) {
    if (keep_going && !keep_going()) {
      stopped = true;
      break;
    }
    pollfd p{fd.Get(), static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, kPollMs) < 0 && errno != EINTR) break;
    if (sent < request.size() && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n > 0 && sent == request.size()) ::shutdown(fd.Get(), SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char block[1 << 16];
      for (;;) {
        const ssize_t n = ::recv(fd.Get(), block, sizeof block, 0);
        if (n > 0) {
          if (reply.size() + static_cast<std::size_t>(n) > kReportLayoutReplyBytes) {
            over = true;
            ended = true;
            break;
          }
          reply.append(block, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) ended = true;
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
        break;
      }
    }
  }
  if (stopped || over) {
    out.End = stopped ? TLayoutApart::TEnd::Stopped : TLayoutApart::TEnd::Failed;
    if (over) out.Error = "its pages take more than " + std::to_string(kReportLayoutReplyBytes) + " bytes";
    return out;
  }
  // The reply is whole once the process closed its end; it is collected.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (keep_going && !keep_going()) {
      out.End = TLayoutApart::TEnd::Stopped;
      return out;
    }
    ::usleep(kPollMs * 1000);
  }
  child.Collected();

  TReader r(reply);
  std::int32_t count = 0;
  double width = 0, height = 0;
  if (!r.Magic(kReplyMagic) || !r.Get(count) || !r.Get(width) || !r.Get(height) || count < 0 ||
      static_cast<std::size_t>(count) > kMaxPages || !(width > 0) || !(height > 0)) {
    out.End = TLayoutApart::TEnd::Failed;
    out.Error = "the layout program " + EndText(status) + " without its pages";
    return out;
  }
  std::vector<QPicture> pages(static_cast<std::size_t>(count));
  for (QPicture& page : pages) {
    std::string data;
    if (!r.Field(data, kReportLayoutReplyBytes)) {
      out.End = TLayoutApart::TEnd::Failed;
      out.Error = "the layout program " + EndText(status) + " in the middle of its pages";
      return out;
    }
    page.setData(data.data(), static_cast<uint>(data.size()));
    if (page.isNull() && !data.empty()) {
      out.End = TLayoutApart::TEnd::Failed;
      out.Error = "the layout program answered a page that does not read";
      return out;
    }
  }
  if (!r.AtEnd()) {
    out.End = TLayoutApart::TEnd::Failed;
    out.Error = "the layout program answered more than its pages";
    return out;
  }
  out.End = TLayoutApart::TEnd::Done;
  out.Pages = std::make_unique<TReportPages>(QSizeF(width, height), std::move(pages));
  return out;
}

TScreenConfig::TScreenConfig(int dpi) {
  if (dpi == 96 || dpi < 24 || dpi > 960) return;
  // In memory: nothing of it is left on a disk, however the process ends.
  const int fd = ::memfd_create("tillreport-screen", MFD_CLOEXEC);
  if (fd < 0) return;
  const std::string json = "{\"screens\":[{\"name\":\"report\",\"logicalDpi\":" + std::to_string(dpi) +
                           ",\"logicalBaseDpi\":96}]}";
  if (!WriteAll(fd, json)) {
    ::close(fd);
    return;
  }
  FFd = fd;
  FPath = "/proc/self/fd/" + std::to_string(fd);
}

TScreenConfig::~TScreenConfig() {
  if (FFd >= 0) ::close(FFd);
}

int RunReportLayout(int fd, int argc, char** argv, const TLayoutConfinement& confine) {
  // Ends with the thread of the program that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 4 || std::to_string(::getppid()) != argv[1]) return 3;
  int dpi = 96;
  try {
    dpi = std::stoi(argv[2]);
  } catch (...) {
    return 3;
  }
  const std::string fonts = argv[3];
  if (fonts.size() > 4096) return 3;
  // The text is sized at the program's resolution, which the offscreen
  // screen takes from its settings (written before no file may be).
  const TScreenConfig config(dpi);
  // Bounded before it reads anything.
  if (confine.Bound) {
    if (const std::string error = confine.Bound(); !error.empty()) {
      std::fprintf(stderr, "Tillreport: not bounded: %s\n", error.c_str());
      return 8;
    }
  }
  const std::string platform = config.Path().empty() ? "offscreen" : "offscreen:configfile=" + config.Path();
  ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  // The screen's resolution as it is, not scaled to 96 with a pixel ratio.
  if (!config.Path().empty()) ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QGuiApplication app(qt_argc, qt_argv);
  LoadReportFonts(fonts);
  // What the layout loads on its first use (the platform's fonts, their
  // engines, the library of Thai word breaks), before the system calls are
  // filtered.
  {
    TPreparedReport first;
    first.Html =
        "<html><body><p><b>Отчет</b> <i>Report</i> 0123456789 ภาษาไทย</p><table border=\"1\"><tr><td>Итого</td>"
        "<td>10.50</td></tr></table></body></html>";
    first.FromPage = true;
    (void)LayOutPages(first, {});
  }
  if (confine.Filter) {
    if (const std::string error = confine.Filter(); !error.empty()) {
      std::fprintf(stderr, "Tillreport: not confined: %s\n", error.c_str());
      return 8;
    }
  }
  std::string request;
  if (!ReadAll(fd, request, 2 * kFieldBytes + 64)) return 4;
  TReader r(request);
  TPreparedReport report;
  if (!r.Magic(kRequestMagic) || !r.Field(report.DisplayName, 1 << 16) || !r.Field(report.Html, kFieldBytes) ||
      !r.AtEnd())
    return 5;
  report.FromPage = true;
  const std::unique_ptr<TReportPages> pages = LayOutPages(report, {});
  if (!pages) return 6;
  std::string reply(kReplyMagic, 4);
  const std::int32_t count = pages->Count();
  const double width = pages->PageSize().width(), height = pages->PageSize().height();
  reply.append(reinterpret_cast<const char*>(&count), sizeof count);
  reply.append(reinterpret_cast<const char*>(&width), sizeof width);
  reply.append(reinterpret_cast<const char*>(&height), sizeof height);
  if (!WriteAll(fd, reply)) return 7;
  for (int i = 0; i < count; ++i) {
    const QPicture& picture = pages->Picture(i);
    std::string field;
    PutField(field, std::string(picture.data(), picture.size()));
    if (!WriteAll(fd, field)) return 7;
  }
  return 0;
}

}  // namespace tp
