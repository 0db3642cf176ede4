// The firewall rule file, the keyboard hand-over and the process list.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "enroller/firewall.h"
#include "enroller/keyboard.h"
#include "enroller/process_list.h"
#include "exchange_fixture.h"
#include "platform/ini.h"
#include "temp_dir.h"

namespace tp {
namespace {

using test::ReadFileText;

std::string UserRules(int count) {
  std::string text = "# First flush the firewall rules\r\n-f flush\r\nadd 100 allow all from any to any via lo*\r\n";
  for (int i = 0; i < count; ++i) text += "add " + std::to_string(200 + i) + " allow tcp from any to any 80" + "\r\n";
  return text + "add 65534 deny log logamount 1000000 all from any to any\r\n";
}

const std::string kHeader =
    "# First flush the firewall rules\r\n-f flush\r\n\r\n# Localhost rules\r\n"
    "add 100 allow all from any to any via lo*\r\n"
    "# Prevent any traffic to 127.0.0.1, common in localhost spoofing\r\n"
    "add 110 deny log all from any to 127.0.0.0/8 in\r\nadd 110 deny log all from 127.0.0.0/8 to any in\r\n\r\n"
    "add 65534 deny log logamount 1000000 all from any to any\r\n\r\n#User rules\r\n\r\n";

std::string ProxyRules(const std::string& host) {
  return "add 60001 allow tcp from any to " + host + "\r\nadd 60002 allow tcp from " + host +
         " to any\r\nadd 60003 allow udp from any to " + host + "\r\nadd 60004 allow udp from " + host +
         " to any\r\n";
}

TEST(FirewallTest, RulesForTheProxyHost) {
  std::string ten_rules;
  for (int i = 0; i < 10; ++i) ten_rules += "add " + std::to_string(200 + i) + " allow tcp from any to any 80\r\n";
  struct Case {
    const char* name;
    std::string file, type, host;
    bool changed;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"ten user rules, mixed-case host", UserRules(10), "HTTP", " Proxy.Example.RU ", true,
       kHeader + ten_rules + ProxyRules("proxy.example.ru")},
      {"the rules already there", kHeader + ten_rules + ProxyRules("proxy.example.ru"), "http", "proxy.example.ru",
       false, ""},
      {"nine user rules", UserRules(9), "http", "proxy.example.ru", false, ""},
      {"no proxy: the rules go", kHeader + ten_rules + ProxyRules("10.0.0.1"), "none", "10.0.0.1", true,
       kHeader + ten_rules},
      {"no host: the rules go", kHeader + ten_rules + ProxyRules("10.0.0.1"), "socks5", "", true,
       kHeader + ten_rules},
      {"no proxy and no rules", UserRules(10), "none", "", false, ""},
      {"a changed host replaces the rules in place", kHeader + ten_rules + ProxyRules("10.0.0.1"), "socks4",
       "10.0.0.2", true, kHeader + ten_rules + ProxyRules("10.0.0.2")},
      {"a host that is no host name", UserRules(10), "http", "evil.ru\r\nadd 201 allow all from any to any", false,
       ""},
      {"a host with a blank", UserRules(10), "http", "a b", false, ""},
      {"a later rule of one number replaces the earlier in its place",
       UserRules(10) + "add 201 deny ip from any to any\r\n", "none", "", false, ""},
  };
  for (const Case& c : cases) {
    const TFirewallRewrite r = RewriteFirewallRules(c.file, c.type, c.host);
    EXPECT_EQ(r.changed, c.changed) << c.name;
    if (c.changed) {
      EXPECT_EQ(r.text, c.result) << c.name;
    }
  }
  // The replaced rule keeps its place when the file is rewritten.
  const TFirewallRewrite r =
      RewriteFirewallRules(UserRules(10) + "add 201 deny ip from any to any\r\n", "http", "10.1.1.1");
  ASSERT_TRUE(r.changed);
  EXPECT_NE(r.text.find("add 200 allow tcp from any to any 80\r\nadd 201 deny ip from any to any\r\nadd 202 "),
            std::string::npos);
}

TEST(FirewallTest, HostSyntax) {
  for (const char* good : {"proxy", "proxy.example.ru", "10.0.0.1", "::1", "a-b.c9"})
    EXPECT_TRUE(IsValidProxyHost(good)) << good;
  for (const char* bad : {"", "a b", "-a.ru", "a..ru", "a;b", "a/b", "a\nb", "any to any"})
    EXPECT_FALSE(IsValidProxyHost(bad)) << bad;
}

// The firewall folder with a rule file and a script that notes each start.
class FirewallFolder {
 public:
  FirewallFolder() {
    std::filesystem::create_directories(dir_ / "Firewall");
    std::ofstream(dir_ / "Firewall/wipfw.conf", std::ios::binary) << UserRules(10);
    std::ofstream(dir_ / "Firewall/config.cmd") << "#!/bin/sh\necho run >> started\n";
    std::filesystem::permissions(dir_ / "Firewall/config.cmd", std::filesystem::perms::owner_all);
    platform::IniFile ini(dir_ / "Sender.ini");
    ini.WriteString("proxy", "type", "http");
    ini.WriteString("proxy", "host", "Proxy.Example.RU");
  }
  void Update(bool running) {
    UpdateFirewallRules(dir_ / "Firewall", dir_ / "Sender.ini",
                        [running](const std::string& name) { return running && name == "ipfw.exe"; });
  }
  std::string Conf() const { return ReadFileText(dir_ / "Firewall/wipfw.conf"); }
  // Starts of the script: its first start's line waited for (the limit
  // only catches a hang), then a little time for another one to show.
  int Starts() const {
    for (int i = 0; i < 3000; ++i) {
      ReapStartedPrograms();
      if (ReadFileText(dir_ / "Firewall/started").find('\n') != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string t = ReadFileText(dir_ / "Firewall/started");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }

 private:
  test::TempDir dir_;
};

TEST(FirewallTest, RuleFileIsRewrittenAndTheScriptRunsOnlyAfterAChange) {
  FirewallFolder fw;
  const std::string before = fw.Conf();
  fw.Update(false);  // no firewall running: nothing is touched
  EXPECT_EQ(fw.Conf(), before);
  fw.Update(true);
  EXPECT_NE(fw.Conf().find("add 60001 allow tcp from any to proxy.example.ru\r\n"), std::string::npos);
  EXPECT_EQ(fw.Conf().rfind(kHeader, 0), 0u);
  EXPECT_EQ(fw.Starts(), 1);
  const std::string after = fw.Conf();
  fw.Update(true);  // a second run changes nothing
  EXPECT_EQ(fw.Conf(), after);
  EXPECT_EQ(fw.Starts(), 1);
}

// A listening socket standing in for the keyboard program.
class KeyboardListener {
 public:
  explicit KeyboardListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
  }
  ~KeyboardListener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Receive() {
    const int c = ::accept(fd_, nullptr, nullptr);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(c);
    return out;
  }

 private:
  std::string path_;
  int fd_;
};

TEST(KeyboardTest, MessagesGoOverTheSocketAsTheyAreFormatted) {
  test::TempDir dir;
  const std::string path = dir / "PipeKeyslate";
  EXPECT_FALSE(SendToKeyboard(KeyboardHideMessage(), path));  // nothing listens: silent failure
  KeyboardListener keyboard(path);
  ASSERT_TRUE(SendToKeyboard(KeyboardShowHideMessage({100, 50, 561, 400}), path));
  EXPECT_EQ(keyboard.Receive(), "command=showhide\r\ny=460\r\nx=380");
  ASSERT_TRUE(SendToKeyboard(KeyboardHideMessage(), path));
  EXPECT_EQ(keyboard.Receive(), "command=hide");

  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(KeyboardPipePath(), path);
}

TEST(ProcessListTest, ProgramsAreFoundByFileNameInAnyLetterCase) {
  test::TempDir dir;
  // A name of this run's own: the machine's process list is shared with
  // whatever runs beside the test (another suite's copy of it among them).
  const std::string pid_text = std::to_string(::getpid());
  const std::string exe = dir / ("Ipfw" + pid_text + ".exe");
  std::filesystem::copy_file("/bin/sleep", exe);
  const pid_t pid = StartProgram({exe, "30"});
  ASSERT_GT(pid, 0);
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    found = IsProcessRunning("IPFW" + pid_text + ".EXE", false);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(IsProcessRunning(exe, true));
  EXPECT_FALSE(IsProcessRunning(dir / ("other/Ipfw" + pid_text + ".exe"), true));
  EXPECT_FALSE(IsProcessRunning("keyslate.exe", false));
  ::kill(pid, SIGKILL);
  const std::string lower = "ipfw" + pid_text + ".exe";
  for (int i = 0; i < 500 && IsProcessRunning(lower, false); ++i) {
    ReapStartedPrograms();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(IsProcessRunning(lower, false));
  EXPECT_EQ(StartProgram({dir / "missing"}), -1);
}

}  // namespace
}  // namespace tp
