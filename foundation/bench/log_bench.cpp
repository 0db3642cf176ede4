// Lines per second through the logger, plain and encrypted, beside a bare
// open-append-close loop writing the same bytes to the same two files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "foundation/log.h"
#include "foundation/log_crypt.h"

namespace {

namespace fs = std::filesystem;

const std::string kText =
    "TPaymentWorker.Execute: payment 1234567 of service 418 sent, status 2, amount 1500.00";
const std::string kPass = "5A1F0C93D2E84B7765AA01F3C9D0E2B4";

// Both log roots in a temporary folder, removed at exit.
struct BenchEnv {
  BenchEnv() {
    char tmpl[] = "/tmp/tp_log_bench_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root = tmpl;
    setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    tp::TLog::DestroyInstance();
    tp::TLog::GetInstance().SetAppLogPath((root / "app").string());
  }
  ~BenchEnv() {
    tp::TLog::DestroyInstance();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The day folders the logger writes today, created once.
  std::string Dir(bool sys) const {
    const time_t now = time(nullptr);
    tm lt{};
    localtime_r(&now, &lt);
    char day[16];
    strftime(day, sizeof day, "%Y.%m.%d", &lt);
    const fs::path dir = (sys ? root / "xdg" / "Zarvex" / "log" : root / "app") / day;
    fs::create_directories(dir);
    return dir.string() + "/";
  }
  fs::path root;
};

BenchEnv& Env() {
  static BenchEnv env;
  return env;
}

void BM_LogPlain(benchmark::State& state) {
  Env();
  tp::TLog& log = tp::TLog::GetInstance();
  for (auto _ : state) log.Add(kText, tp::lmInfo, "bench");
  state.SetItemsProcessed(state.iterations());
}

void BM_LogCrypt(benchmark::State& state) {
  Env();
  tp::TLog& log = tp::TLog::GetInstance();
  tp::TLogLineOptions o;
  o.Crypt = true;
  o.Passphrase = kPass;
  for (auto _ : state) log.Add(kText, tp::lmRequest, "bench", o);
  state.SetItemsProcessed(state.iterations());
}

bool AppendBare(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// The same bytes the logger appends, written to the same files.
void BareLoop(benchmark::State& state, const std::string& file, const std::string& bytes) {
  const std::string app = Env().Dir(false) + file, sys = Env().Dir(true) + file;
  for (auto _ : state) {
    if (!AppendBare(app, bytes) || !AppendBare(sys, bytes)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePlain(benchmark::State& state) {
  BareLoop(state, "bench.log", "05.03.2024 14:07:09.042 [Inf] " + kText + "\r\n");
}

void BM_BareCrypt(benchmark::State& state) {
  BareLoop(state, "bench.cry2", tp::MakeCryptRecord("05.03.2024 14:07:09.042 [Request]\r\n" + kText + "\r\n", kPass));
}

BENCHMARK(BM_BarePlain);
BENCHMARK(BM_LogPlain);
BENCHMARK(BM_BareCrypt);
BENCHMARK(BM_LogCrypt);

}  // namespace
