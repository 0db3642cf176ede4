// The Tillpost program as a process: the single-instance guard.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/db_schema.h"
#include "key_fixture.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace tp {
namespace {

using namespace std::chrono;

// How long a copy of the program may take to come up or to end. The
// sanitized build loads the program's libraries and runs their start-up
// several times slower, the more so on a loaded machine; every wait ends as
// soon as its condition holds.
constexpr seconds kProgramLimit{120};

// An installation in a temporary folder with its own copy of the program.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() + "Program");
    fs::copy_file(TILLPOST_PATH, dir_.path() + "Program/Tillpost");
    WriteKeyFile(dir_.path() + "UserData/Config/Keys.ini", test::kMoneyPieces, test::kSeedPieces);
    fs::create_directories(dir_.path() + "run");
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      platform::Wait(p, -1);
    }
  }

  pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
              int stderr_fd = -1) {
    std::vector<std::string> argv = {dir_.path() + "Program/Tillpost"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::StartOptions options;
    options.environment = {"QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1",
                           "XDG_RUNTIME_DIR=" + dir_.path() + "run", "XDG_DATA_HOME=" + dir_.path() + "xdg",
                           "HOME=" + dir_.path()};
    // An extra entry replaces the one of its name; "NAME" alone removes it.
    for (const std::string& e : extra_env) {
      const std::string key = e.substr(0, e.find('=')) + "=";
      std::erase_if(*options.environment, [&](const std::string& o) { return o.rfind(key, 0) == 0; });
      if (e.find('=') != std::string::npos) options.environment->push_back(e);
    }
    options.stderr_fd = stderr_fd;
    pid_t pid = 0;
    EXPECT_EQ(platform::Start(argv, options, &pid), 0);
    pids_.push_back(pid);
    return pid;
  }

  // The exit code within the time-out; -1 while it still runs.
  static int WaitExit(pid_t pid, milliseconds timeout) {
    const platform::SpawnResult r = platform::Wait(pid, static_cast<int>(timeout.count()));
    if (r.kind != platform::SpawnResult::Kind::Exited) return -1;
    return r.signal != 0 ? 128 : r.exit_code;
  }

  int Count(const std::string& text) {
    const std::string logs = AllLogs();
    int n = 0;
    for (std::size_t p = logs.find(text); p != std::string::npos; p = logs.find(text, p + 1)) ++n;
    return n;
  }

  std::string AllLogs() {
    std::string all;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path() + "UserData/Log", ec), e; !ec && it != e; it.increment(ec))
      if (it->is_regular_file()) {
        std::ifstream in(it->path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    return all;
  }

  // Waits until the start line of a copy is in the log.
  bool WaitStarted(int copies) {
    auto end = steady_clock::now() + kProgramLimit;
    while (steady_clock::now() < end) {
      if (Count("Запуск программы") >= copies) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  test::TempDir dir_;
  std::vector<pid_t> pids_;
};

TEST_F(ProgramTest, SecondCopyLeavesOnlyTheLogLine) {
  pid_t first = Start({});
  ASSERT_TRUE(WaitStarted(1));
  pid_t second = Start({});
  // The second copy's start before its check is the program's start up to
  // its lock: long in the sanitized build.
  EXPECT_EQ(WaitExit(second, kProgramLimit), 0);
  // The line is the second copy's: the first one goes on, and started once.
  EXPECT_EQ(Count("Попытка повторного запуска программы"), 1);
  EXPECT_EQ(WaitExit(first, milliseconds(0)), -1);
  EXPECT_EQ(Count("Запуск программы"), 1);
}

// One program per installation, whatever session starts the second: another
// runtime folder and home, or none at all, find the first one's lock.
TEST_F(ProgramTest, SecondCopyFromAnotherSessionFindsTheInstallationsLock) {
  fs::create_directories(dir_.path() + "run-other");
  pid_t first = Start({});
  ASSERT_TRUE(WaitStarted(1));
  const std::vector<std::vector<std::string>> sessions = {
      {"XDG_RUNTIME_DIR=" + dir_.path() + "run-other", "HOME=" + dir_.path() + "run-other"},
      {"XDG_RUNTIME_DIR", "HOME=" + dir_.path() + "run-other"},
  };
  for (const auto& env : sessions) {
    SCOPED_TRACE(env[0]);
    pid_t second = Start({}, env);
    EXPECT_EQ(WaitExit(second, kProgramLimit), 0);
  }
  EXPECT_EQ(Count("Попытка повторного запуска программы"), 2);
  EXPECT_TRUE(fs::exists(dir_.path() + "UserData/Flags/ZarvexCashier.lock"));
  EXPECT_EQ(WaitExit(first, milliseconds(0)), -1);
}

TEST_F(ProgramTest, DevelopmentCopiesRunSideBySide) {
  Start({"-dev"});
  ASSERT_TRUE(WaitStarted(1));
  pid_t second = Start({"-dev"});
  ASSERT_TRUE(WaitStarted(2));
  EXPECT_EQ(WaitExit(second, milliseconds(300)), -1);
  EXPECT_EQ(AllLogs().find("Попытка повторного запуска программы"), std::string::npos);
}

// The login window comes up before the browser engine starts: when it is
// shown (the time written when asked for) the program has no helper
// processes yet; "close" cancels the login and the program ends.
TEST_F(ProgramTest, LoginWindowShowsBeforeTheBrowserEngineStarts) {
  fs::create_directories(dir_.path() + "UserData/Cert");
  std::ofstream(dir_.path() + "UserData/Cert/Certificate.pem") << "certificate\n";
  ASSERT_TRUE(db_schema::CreateInstallDatabases(dir_.path() + "UserData/Database"));
  const std::string marker = "login window shown ";
  // Standard error up to the first "login window shown" line; the time in it.
  auto read_shown = [&](int fd, std::string& out) {
    char buf[1024];
    const auto end = steady_clock::now() + kProgramLimit;
    while (out.find(marker) == std::string::npos || out.find('\n', out.find(marker)) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = out.find(marker);
    return at == std::string::npos ? 0.0 : std::strtod(out.c_str() + at + marker.size(), nullptr);
  };
  auto children = [](pid_t parent) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), e; !ec && it != e; it.increment(ec)) {
      std::ifstream in(it->path() / "stat");
      std::string pid, comm, state, ppid;
      if (in >> pid >> comm >> state >> ppid && ppid == std::to_string(parent)) found.push_back(comm);
    }
    return found;
  };

  for (const char* mode : {"1", "close"}) {
    SCOPED_TRACE(mode);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const double before = duration<double>(system_clock::now().time_since_epoch()).count();
    pid_t pid = Start({}, {std::string("TILLPOST_LOGIN_SHOWN=") + mode}, err[1]);
    ::close(err[1]);
    std::string out;
    const double shown = read_shown(err[0], out);
    ASSERT_GT(shown, before) << out;  // a time of this run, in seconds since the epoch
    EXPECT_LT(shown, duration<double>(system_clock::now().time_since_epoch()).count());
    if (std::string(mode) == "1") {
      EXPECT_EQ(children(pid), std::vector<std::string>{}) << "helper processes at the login window";
      ::kill(pid, SIGTERM);
      platform::Wait(pid, static_cast<int>(duration_cast<milliseconds>(kProgramLimit).count()));
      pids_.clear();
    } else {
      EXPECT_EQ(WaitExit(pid, kProgramLimit), 0);
      char buf[1024];
      for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(out.find(marker, out.find(marker) + 1), std::string::npos) << out;  // once
    }
    ::close(err[0]);
  }
}

TEST_F(ProgramTest, UndecipherableCredentialsAreReportedAndDropped) {
  Start({"-dev", "login=not-a-cipher", "pass=not-either"});
  auto end = steady_clock::now() + kProgramLimit;
  while (AllLogs().find("Логин и пароль командной строки не расшифрованы") == std::string::npos &&
         steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_NE(AllLogs().find("Логин и пароль командной строки не расшифрованы"), std::string::npos);
  EXPECT_EQ(AllLogs().find("not-either"), std::string::npos);
}

}  // namespace
}  // namespace tp
