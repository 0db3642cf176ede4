// The workstation's start as the cashier waits for it, each figure beside its
// bare counterpart, in one run:
//   BM_BareWindow          a bare Qt program showing one small dialog
//   BM_ProgramStart        the installed workstation, process start to a
//                          login window shown and free for input
//   BM_RunShSecondStart    scripts/run.sh with nothing changed since its last
//                          run, from its start to the same login window
// Each run ends itself: TILLPOST_LOGIN_SHOWN=close cancels the login once the
// window's time is written. The desk is a folder of its own under the build
// tree, laid out by a first run.sh that is not measured. The platform plug-in
// is offscreen unless QT_QPA_PLATFORM says otherwise (e.g. under
// scripts/on-xvfb.sh with QT_QPA_PLATFORM=xcb). The machine's load goes with
// each figure ("load1").
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Load1() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// The environment of every run: the caller's, with the desk's own folders.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool replaced = false;
    for (const std::string& x : extra)
      if (v.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.push_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct Run {
  std::optional<double> shown;  // seconds from the spawn to the login window
  int status = -1;
  std::string output;  // standard error, for a failure's report
};

// Starts argv, waits for its "login window shown" line on standard error and
// for its end.
Run Measure(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  Run run;
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return run;
  tp::platform::StartOptions options;
  options.search_path = true;
  options.own_group = false;
  options.environment = Environment(extra_env);
  options.stdin_file = "/dev/null";
  options.stdout_file = "/dev/null";
  options.stderr_fd = err[1];
  pid_t pid = 0;
  const double start = Now();
  const int rc = tp::platform::Start(argv, options, &pid);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    run.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return run;
  }
  const std::string marker = "login window shown ";
  char buf[4096];
  std::size_t scanned = 0;
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.output.append(buf, static_cast<std::size_t>(n));
    for (std::size_t eol; !run.shown && (eol = run.output.find('\n', scanned)) != std::string::npos; scanned = eol + 1)
      if (run.output.compare(scanned, marker.size(), marker) == 0)
        run.shown = std::strtod(run.output.c_str() + scanned + marker.size(), nullptr) - start;
  }
  ::close(err[0]);
  const tp::platform::SpawnResult end = tp::platform::Wait(pid, -1);
  run.status = end.kind == tp::platform::SpawnResult::Kind::Exited ? end.exit_code : -1;
  return run;
}

const std::string& DeskDir() {
  static const std::string dir = std::string(TILLPOST_BUILD_DIR) + "/start-bench-desk";
  return dir;
}

std::vector<std::string> DeskEnv() {
  static const std::string runtime = [] {
    const std::string d = DeskDir() + "-run";
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
    return d;
  }();
  return {"TILLPOST_LOGIN_SHOWN=close", "TILLPOST_BUILD_DIR=" + std::string(TILLPOST_BUILD_DIR),
          "TILLPOST_DEMO_DIR=" + DeskDir(), "XDG_RUNTIME_DIR=" + runtime};
}

std::vector<std::string> RunSh() { return {"bash", std::string(TILLPOST_SOURCE_DIR) + "/scripts/run.sh"}; }

// The desk laid out once: what follows is a second start with nothing changed.
bool DeskReady() {
  static const bool ready = [] {
    const Run r = Measure(RunSh(), DeskEnv());
    if (!r.shown || r.status != 0) std::fprintf(stderr, "the first run.sh failed (%d):\n%s\n", r.status, r.output.c_str());
    return r.shown && r.status == 0;
  }();
  return ready;
}

void Report(benchmark::State& state, const Run& r) {
  if (!r.shown || r.status != 0) {
    std::fprintf(stderr, "exit %d:\n%s\n", r.status, r.output.c_str());
    state.SkipWithError("no login window");
    return;
  }
  state.SetIterationTime(*r.shown);
  state.counters["load1"] = Load1();
}

void BM_BareWindow(benchmark::State& state) {
  for (auto _ : state) Report(state, Measure({BARE_WINDOW_PATH}, {"TILLPOST_LOGIN_SHOWN=close"}));
}

void BM_ProgramStart(benchmark::State& state) {
  if (!DeskReady()) return state.SkipWithError("no desk");
  for (auto _ : state) Report(state, Measure({DeskDir() + "/Program/Tillpost"}, DeskEnv()));
}

void BM_RunShSecondStart(benchmark::State& state) {
  if (!DeskReady()) return state.SkipWithError("no desk");
  for (auto _ : state) Report(state, Measure(RunSh(), DeskEnv()));
}

BENCHMARK(BM_BareWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ProgramStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_RunShSecondStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
