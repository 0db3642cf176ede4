// Lines per second through the logger, plain and encrypted, beside bare loops
// writing the same bytes to the same two files: open-append-close, and
// open-lock-append-close as every append of the logger must (another writer
// holding the file makes the attempt fail); the encrypted bare loop makes its
// record per line as the logger does. BM_CryptRecord is the record alone.
// Plain lines are masked: BM_LogPlain's line has nothing to mask (the quick
// scan only), BM_LogPlainMasked's has a secret member and a card number;
// BM_MaskScan and BM_MaskLine are the scan and the masking alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "foundation/log.h"
#include "foundation/log_crypt.h"
#include "foundation/log_mask.h"

namespace {

namespace fs = std::filesystem;

const std::string kText =
    "TPaymentWorker.Execute: payment 1234567 of service 418 sent, status 2, amount 1500.00";
const std::string kPass = "5A1F0C93D2E84B7765AA01F3C9D0E2B4";
// A page's request as "JS-debug" gets it.
const std::string kSecretText =
    R"(function: "http_request" argument[0]: "{"type":"pay","acc":"9001","amount":1500,)"
    R"("card_number":"4111 1111 1111 1111","password":"Sekret"}")";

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

void BM_LogPlainMasked(benchmark::State& state) {
  Env();
  tp::TLog& log = tp::TLog::GetInstance();
  for (auto _ : state) log.Add(kSecretText, tp::lmDebug, "bench");
  state.SetItemsProcessed(state.iterations());
}

void BM_MaskScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tp::MayHoldSecrets(kText));
  state.SetItemsProcessed(state.iterations());
}

void BM_MaskLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tp::MaskSecrets(kSecretText));
  state.SetItemsProcessed(state.iterations());
}

bool AppendBare(const std::string& path, const std::string& bytes, bool lock) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  const bool ok = (!lock || ::flock(fd, LOCK_EX | LOCK_NB) == 0) &&
                  ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

const std::string kPlainLine = "05.03.2024 14:07:09.042 [Inf] " + kText + "\r\n";
const std::string kCryptLine = "05.03.2024 14:07:09.042 [Request]\r\n" + kText + "\r\n";

// The same bytes the logger appends, written to the same files; `make`
// builds the bytes of each line.
template <typename Make>
void BareLoop(benchmark::State& state, const std::string& file, bool lock, Make make) {
  const std::string app = Env().Dir(false) + file, sys = Env().Dir(true) + file;
  for (auto _ : state) {
    const std::string& bytes = make();
    if (!AppendBare(app, bytes, lock) || !AppendBare(sys, bytes, lock)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePlain(benchmark::State& state) {
  BareLoop(state, "bench.log", false, [] { return kPlainLine; });
}

void BM_BarePlainLocked(benchmark::State& state) {
  BareLoop(state, "bench.log", true, [] { return kPlainLine; });
}

void BM_BareCrypt(benchmark::State& state) {
  const std::string record = tp::MakeCryptRecord(kCryptLine, kPass);
  BareLoop(state, "bench.cry2", false, [&] { return record; });
}

void BM_BareCryptLocked(benchmark::State& state) {
  BareLoop(state, "bench.cry2", true, [] { return tp::MakeCryptRecord(kCryptLine, kPass); });
}

void BM_CryptRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tp::MakeCryptRecord(kCryptLine, kPass));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BarePlain);
BENCHMARK(BM_BarePlainLocked);
BENCHMARK(BM_LogPlain);
BENCHMARK(BM_LogPlainMasked);
BENCHMARK(BM_MaskScan);
BENCHMARK(BM_MaskLine);
BENCHMARK(BM_BareCrypt);
BENCHMARK(BM_BareCryptLocked);
BENCHMARK(BM_LogCrypt);
BENCHMARK(BM_CryptRecord);

}  // namespace
