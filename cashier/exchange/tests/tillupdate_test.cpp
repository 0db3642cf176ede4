/*
 * Tests the update worker that reads rsync profiles from the updater ini and runs the
 * installation's sync script once per profile named in its parameter. They cover the screens for
 * extra options and rules files, the checks on user, host, folder, destination and copy
 * destination (protected folders, links, ".." parts, network domains), retries and waits, the time
 * limit, and real pulls from a loopback rsync daemon. Most fixture tests swap the script for a
 * shell script that counts its calls and records each call's arguments. A test then learns what
 * ran from those files and what was stored from the sender ini's "hashes" section. The last tests
 * send a status reply through the status processor, collect the commands it queues and run each
 * one through the worker.
 */
#include "exchange/tillupdate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "exchange/status_processor.h"
#include "foundation/sys_utils.h"
#include "platform/process.h"
#include "worker_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folders first, so a test may write into a folder that does not exist yet. It
// truncates, so a loop that reuses one path replaces the earlier text instead of adding to it.
// executable=true sets mode 0755, so the fake script can be started directly through its shebang.
void UpdateWriteFile(const std::string& path, const std::string& text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  // Binary mode writes the bytes as given, so a CR placed in a rules text reaches the file
  // unchanged.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// Returns the lines without their LF; a CR before the LF is kept. A missing file gives an empty
// vector, which Calls reads as zero calls.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Local date as year.month.day (e.g. 2024.03.07), the dated folder under LogPath in which the
// worker's RSync.log is expected; a run that crosses midnight can see another day here than the
// worker did.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y.%m.%d", &lt);
  return buf;
}

// A process that no longer runs (gone, or a zombie nobody reaped yet).
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists, so a failure means it is
  // gone.
  if (::kill(pid, 0) != 0) return true;
  // A zombie still answers kill, so its state is read from /proc: in "123 (sleep) Z ..." the state
  // letter sits two places after the last ')', at index 12 for the ')' at 10. The last ')' is used
  // because the command name may itself hold one. An unreadable stat file has no ')' and counts as
  // gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close == std::string::npos || (close + 2 < all.size() && all[close + 2] == 'Z');
}

TEST(RSyncOptions, RefusedWordsTable) {
  // Each pair is an option string and the word CheckRSyncOptions is expected to return: the first
  // refused whitespace-separated word, whole and as written, or "" when every word is accepted. A
  // refused short bundle is reported whole ("-rtK"), a value given as a separate word reports only
  // the option word ("-e ssh" gives "-e"), a bare operand is refused ("--delete /etc" gives
  // "/etc"), and a different letter case is not accepted ("--Delete").
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"--delete -rtvz --exclude=*.tmp --timeout=60", ""},
      {"--checksum --bwlimit=1.5m --max-size=10M --include=*.dll -P --delete-after --no-motd", ""},
      // options that name local files: their lines would travel to the server
      {"--exclude-from=/opt/UserData/Config/Keys.ini", "--exclude-from=/opt/UserData/Config/Keys.ini"},
      {"--include-from=Keys.ini", "--include-from=Keys.ini"},
      {"--files-from=Keys.ini", "--files-from=Keys.ini"},
      {"--filter=merge Keys.ini", "--filter=merge"},
      {"--filter=.Keys.ini", "--filter=.Keys.ini"},
      {"-f.Keys.ini", "-f.Keys.ini"},
      {"--exclude-f=Keys.ini", "--exclude-f=Keys.ini"},
      // links, owners, modes and devices kept, or links in the destination followed
      {"-avz", "-avz"},
      {"-a", "-a"},
      {"-K", "-K"},
      {"-rtK", "-rtK"},
      {"--keep-dirlinks", "--keep-dirlinks"},
      {"-l", "-l"},
      {"--inplace", "--inplace"},
      {"--chmod=a+rwx", "--chmod=a+rwx"},
      {"--timeout=abc", "--timeout=abc"},
      {"--timeout", "--timeout"},
      {"--exclude=", "--exclude="},
      {"--Delete", "--Delete"},
      {"-e ssh", "-e"},
      {"-avze", "-avze"},
      {"--rsh=sh", "--rsh=sh"},
      {"--RSYNC-PATH=x", "--RSYNC-PATH=x"},
      {"--remote-option=--log-file=/x", "--remote-option=--log-file=/x"},
      {"-M--x", "-M--x"},
      {"--log-file=/etc/passwd", "--log-file=/etc/passwd"},
      {"--temp-dir=/tmp", "--temp-dir=/tmp"},
      {"-T/tmp", "-T/tmp"},
      {"--backup-dir=/x", "--backup-dir=/x"},
      {"--link-dest=/x", "--link-dest=/x"},
      {"--password-file=/etc/shadow", "--password-file=/etc/shadow"},
      {"--early-input=/etc/shadow", "--early-input=/etc/shadow"},
      {"--write-batch=x", "--write-batch=x"},
      {"--daemon", "--daemon"},
      {"--delete /etc", "/etc"},
      {"--", "--"},
      {"-", "-"},
  };
  // The returned word is compared whole, so reporting another word of the same string also fails;
  // streaming the input into the message names the failing case.
  for (const auto& [options, refused] : cases) EXPECT_EQ(CheckRSyncOptions(options), refused) << options;
}

// What the client sends about its own files (block checksums of every file it
// already has) is rsync's to shape, not the profile's; the port is not the
// profile's either.
TEST(RSyncOptions, NothingShapesWhatTheClientSendsAndNoPort) {
  // Refused here: block size, port, checksum seed and choice, protocol, fuzzy basis, append,
  // compare or copy destination, bind address and socket options, in every spelling. With several
  // options, the first refused one in order is returned: "--delete --port=10873 --block-size=1"
  // gives "--port=10873". The last case shows that the flags choosing how files are compared pass.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--block-size=1", "--block-size=1"},
      {"--block-size=700", "--block-size=700"},
      {"--block-size 1", "--block-size"},
      {"-B1", "-B1"},
      {"-B 1", "-B"},
      {"-rtB1", "-rtB1"},
      {"--port=873", "--port=873"},
      {"--port 10873", "--port"},
      {"--delete --port=10873 --block-size=1", "--port=10873"},
      {"--timeout=30 --block-size=1 --port=10873", "--block-size=1"},
      {"--checksum-seed=1", "--checksum-seed=1"},
      {"--checksum-choice=md4", "--checksum-choice=md4"},
      {"--cc=xxh64", "--cc=xxh64"},
      {"--protocol=26", "--protocol=26"},
      {"--fuzzy", "--fuzzy"},
      {"-y", "-y"},
      {"-rty", "-rty"},
      {"--append", "--append"},
      {"--append-verify", "--append-verify"},
      {"--compare-dest=/opt/UserData/Config", "--compare-dest=/opt/UserData/Config"},
      {"--copy-dest=UserData/Config", "--copy-dest=UserData/Config"},
      {"--address=10.0.0.1", "--address=10.0.0.1"},
      {"--sockopts=SO_SNDBUF=1", "--sockopts=SO_SNDBUF=1"},
      {"--no-whole-file --size-only -W --whole-file -I -c", ""},  // how files are compared stays
  };
  for (const auto& [options, refused] : cases) EXPECT_EQ(CheckRSyncOptions(options), refused) << options;
}

TEST(RSyncRules, MergeRulesAreRefused) {
  // CheckRSyncRules reads a rules file and returns its first refused rule as written, without the
  // line end, or "". Comments, blank lines, +/- rules, the include/exclude words, modifiers, P,
  // clear and "!" pass. Every merge form (merge, ".", ":", dir-merge, with or without modifiers)
  // is refused, as are "-C" and a bare pattern that has no rule prefix.
  test::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"# comment\n\n- *.tmp\n+ /Site/***\n- *\n", ""},
      {"exclude *.log\ninclude,/ /x\n-! y\nP keep\nclear\n!\n", ""},
      {"- *.tmp\nmerge /opt/UserData/Config/Keys.ini\n", "merge /opt/UserData/Config/Keys.ini"},
      {". Keys.ini\n", ". Keys.ini"},
      {": .rules\n", ": .rules"},
      {"dir-merge .rsync-filter\n", "dir-merge .rsync-filter"},
      {"merge,- Keys.ini\n", "merge,- Keys.ini"},
      {"-C\n", "-C"},
      {"-C x\n", "-C x"},
      {"*.tmp\n", "*.tmp"},
  };
  for (const auto& [text, refused] : cases) {
    // The same file is rewritten for each case, so every case is checked alone.
    const std::string path = dir / "rules.txt";
    UpdateWriteFile(path, text);
    EXPECT_EQ(CheckRSyncRules(path), refused) << text;
  }
  // A missing rules file is treated as no rules and refuses nothing.
  EXPECT_EQ(CheckRSyncRules(dir / "missing.txt"), "");
}

// rsync ends a line of a rules file at LF or at CR: a CR alone starts a rule
// of its own, which is checked as such. Files written with CR LF stay usable.
TEST(RSyncRules, ACarriageReturnStartsARule) {
  test::TempDir dir;
  // A CR alone starts a new rule, so a merge behind "+ index.html\r" or after a comment ended by
  // CR is caught. CR LF endings and empty rules between them pass. The last case is built with
  // explicit lengths so the NUL stays in the text: the 19 bytes hold one line of 18, and it is
  // refused whole with the NUL inside, so a NUL does not split a rule for the check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"+ index.html\rmerge,- /opt/UserData/Config/Keys.ini\n", "merge,- /opt/UserData/Config/Keys.ini"},
      {"# note\r. /opt/UserData/Config/Keys.ini\n", ". /opt/UserData/Config/Keys.ini"},
      {"; note\r: .rules\n", ": .rules"},
      {"- *.tmp\r\rdir-merge .f", "dir-merge .f"},
      {"- *.tmp\r\n+ /Site/***\r\n- *\r\n", ""},
      {"- *.tmp\r", ""},
      {"\r\n\r\n", ""},
      {std::string("- a\0merge Keys.ini\n", 19), std::string("- a\0merge Keys.ini", 18)},
  };
  for (const auto& [text, refused] : cases) {
    const std::string path = dir / "rules.txt";
    UpdateWriteFile(path, text);
    EXPECT_EQ(CheckRSyncRules(path), refused) << text;
  }
}

// Fixture for running the worker against a test installation: program_ is the worker's own folder
// (it ends with a separator, as program_ + "codes" shows), and root_ is the folder above it,
// against which destinations resolve.
class TillupdateTest : public test::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    program_ = GlobalVars().AppPath;
    root_ = platform::ExpandPath(program_ + "../");
    test::SetSenderIni("main", "HostDomains", "example.com example 10.0.0.5 127.0.0.1");
  }
  // Writes each key into the named section and leaves that section's other keys, so a second call
  // can overlay single values on a valid profile.
  void Profile(const std::string& name, const std::vector<std::pair<std::string, std::string>>& keys) {
    platform::IniFile ini(GlobalVars().UpdaterIni);
    for (const auto& [k, v] : keys) ini.WriteString(name, k, v);
  }
  // A script that records its arguments and answers the exit codes of "codes" in turn (the last one repeats).
  void FakeScript(const std::string& codes) {
    UpdateWriteFile(program_ + "codes", codes);
    // The call counter lives in the "calls" file and survives between runs, so tests that count
    // per case delete it first. Each call appends its arguments one per line to args.N, N being
    // the call number. The exit code is line N of "codes", or the last line once N runs past the
    // end.
    UpdateWriteFile(program_ + "cwrsync.sh",
                    "#!/bin/sh\n"
                    "dir=$(dirname \"$0\")\n"
                    "n=$(cat \"$dir/calls\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$dir/calls\"\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$dir/args.$n\"; done\n"
                    "code=$(sed -n \"${n}p\" \"$dir/codes\"); [ -n \"$code\" ] || code=$(tail -n 1 \"$dir/codes\")\n"
                    "exit $code\n",
                    true);
  }
  // Number of script runs since "calls" was last removed; 0 when the script never ran.
  int Calls() {
    auto l = Lines(program_ + "calls");
    return l.empty() ? 0 : std::stoi(l[0]);
  }
  // Runs one worker for stStartUpdate with the given parameter. Sleep is replaced, so retry waits
  // cost no time and are recorded when a vector is passed. Every test expects true even when all
  // profiles are refused, so the return value says nothing about a refused profile.
  bool RunUpdate(const std::string& param, std::vector<std::chrono::seconds>* sleeps = nullptr,
                 int* restarts = nullptr, int timeout_ms = 60000) {
    TTillupdate worker(stStartUpdate, param);
    worker.RunTimeoutMs = timeout_ms;
    worker.Sleep = [sleeps](std::chrono::seconds s) {
      if (sleeps) sleeps->push_back(s);
    };
    // Taken on the calling thread so that the restart hook can check it is called there and not
    // from a worker thread.
    const auto main = std::this_thread::get_id();
    worker.OnNeedRestart = [restarts, main] {
      EXPECT_EQ(std::this_thread::get_id(), main);
      if (restarts) ++*restarts;
    };
    return Run(worker);
  }
  // The worker's Updater.log as written in the fixture's installation.
  std::string UpdaterLog() const { return inst_.LogText("Updater.log"); }
  void InstallScript(std::uint16_t port);

  std::string program_, root_;
};

TEST_F(TillupdateTest, ArgumentVectorHashesFlagsAndRestart) {
  // Exit code 0 on every call, so each profile runs once and succeeds.
  FakeScript("0");
  Profile("site", {{"user", "upd"},
                   {"host", "update.example.com"},
                   {"dir", "site/"},
                   {"dest_dir", "Site\\"},
                   {"copy_dest", "Site"},
                   {"extra_rsync_options", "--delete --timeout=60"}});
  Profile("prog", {{"user", "upd"}, {"host", "10.0.0.5"}, {"dir", "prog"}, {"dest_dir", "Tools/Updater/new"},
                   {"replace_after_reboot", "1"}});
  int restarts = 0;
  // The parameter lists names, then "=", then the hashes in the same order. The names are trimmed
  // and lowercased (" Site " becomes site), and the hashes are lowercased before they are stored
  // (ABCDEF becomes abcdef).
  EXPECT_TRUE(RunUpdate(" Site , Prog=ABCDEF,123abc", nullptr, &restarts));
  EXPECT_EQ(Calls(), 2);
  // Seven arguments in fixed order: source as user@host::dir, destination under root_ with its
  // backslash made a slash, copy destination without a trailing slash, tool folder, dated rsync
  // log, the profile's rules file under program_, and all extra options as one argument.
  EXPECT_EQ(Lines(program_ + "args.1"),
            (std::vector<std::string>{"upd@update.example.com::site/", root_ + "Site/", root_ + "Site",
                                      root_ + "Tools/cwRsync/", GlobalVars().LogPath + Today() + "/RSync.log",
                                      program_ + "rules-site.txt", "--delete --timeout=60"}));
  // The folder "prog" is passed without any slash added.
  EXPECT_EQ(Lines(program_ + "args.2")[0], "upd@10.0.0.5::prog");
  EXPECT_EQ(Lines(program_ + "args.2")[2], "");  // no copy destination named: none
  // With no extra options, the seventh argument is still passed, as an empty word.
  EXPECT_EQ(Lines(program_ + "args.2")[6], "");
  EXPECT_EQ(test::SenderIniValue("hashes", "site"), "abcdef");
  EXPECT_EQ(test::SenderIniValue("hashes", "prog"), "123abc");
  // Each profile that ran leaves its own flag file named update_<profile>.
  EXPECT_TRUE(fs::exists(GlobalVars().FlagsPath + "update_site"));
  EXPECT_TRUE(fs::exists(GlobalVars().FlagsPath + "update_prog"));
  // One restart for the whole run, although two profiles ran; only prog sets replace_after_reboot.
  EXPECT_EQ(restarts, 1);
  const std::string log = UpdaterLog();
  EXPECT_NE(log.find("Запуск обновления [site]."), std::string::npos);
  // The log quotes the script and each argument in double quotes, in the order the script receives
  // them.
  EXPECT_NE(log.find("ExecRSync: \"" + program_ + "cwrsync.sh\" \"upd@update.example.com::site/\" \"" + root_ +
                     "Site/\""),
            std::string::npos);
  EXPECT_NE(log.find("Exit code: 0"), std::string::npos);
}

TEST_F(TillupdateTest, RetriesAndWaits) {
  Profile("site", {{"user", "u"},
                   {"host", "h.example"},
                   {"dir", "d"},
                   {"dest_dir", "Site"},
                   {"retry_count", "3"},
                   {"retry_interval", "7"}});
  // For each script code list: how many calls, which waits and whether the hash ends up stored.
  struct Case {
    std::string codes;
    int calls;
    std::vector<std::chrono::seconds> sleeps;
    bool stored;
  };
  // The worker reads exit 255 as -1 and 253 as -3 (the shell reports codes modulo 256). For -1 it
  // waits retry_interval after each attempt, the last one included, so 3 attempts give 3 waits.
  // Any other failure retries at once, and the attempts stop at the first success.
  const std::vector<Case> cases = {
      {"255", 3, {7s, 7s, 7s}, false},  // -1: wait before the next attempt
      {"253\n0", 2, {7s}, true},         // -3, then success
      {"5", 3, {}, false},               // other failures retry at once
      {"0", 1, {}, true},
  };
  for (const Case& c : cases) {
    // Resets the call counter and the stored hashes so that each case stands alone.
    fs::remove(program_ + "calls");
    platform::IniFile(GlobalVars().SenderIni).EraseSection("hashes");
    FakeScript(c.codes);
    std::vector<std::chrono::seconds> sleeps;
    EXPECT_TRUE(RunUpdate("site=H1", &sleeps)) << c.codes;
    EXPECT_EQ(Calls(), c.calls) << c.codes;
    EXPECT_EQ(sleeps, c.sleeps) << c.codes;
    EXPECT_EQ(test::SenderIniValue("hashes", "site"), c.stored ? "h1" : "<none>") << c.codes;
  }
  // The attempt line names the attempt number out of retry_count, so the last attempt shows 3 of
  // 3.
  EXPECT_NE(UpdaterLog().find("Попытка #3 из 3."), std::string::npos);
  EXPECT_NE(UpdaterLog().find("Exit code: -1"), std::string::npos);
  EXPECT_NE(UpdaterLog().find("Exit code: -3"), std::string::npos);
}

TEST_F(TillupdateTest, MissingScript) {
  // No FakeScript here, so the script file does not exist.
  Profile("site", {{"user", "u"},
                   {"host", "h.example"},
                   {"dir", "d"},
                   {"dest_dir", "Site"},
                   {"retry_count", "2"},
                   {"retry_interval", "9"}});
  std::vector<std::chrono::seconds> sleeps;
  // Both attempts are still made and logged, without waits, and neither a hash nor a flag file is
  // written.
  EXPECT_TRUE(RunUpdate("site=h1", &sleeps));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(test::SenderIniValue("hashes", "site"), "<none>");
  EXPECT_FALSE(fs::exists(GlobalVars().FlagsPath + "update_site"));
  const std::string log = UpdaterLog();
  EXPECT_NE(log.find("[Err] Снхронизация не возможна"), std::string::npos);
  EXPECT_NE(log.find("[Err] Не найден файл [" + program_ + "cwrsync.sh]"), std::string::npos);
  EXPECT_NE(log.find("Попытка #2 из 2."), std::string::npos);
}

TEST_F(TillupdateTest, ParameterForms) {
  FakeScript("0");
  Profile("a", {{"user", "u"}, {"host", "h.example"}, {"dir", "d"}, {"dest_dir", "Site"}});
  Profile("b", {{"user", "u"}, {"host", "h.example"}, {"dir", "d"}, {"dest_dir", "Site"}});
  // Without "=" the parameter names profiles but no hashes, and no profile runs.
  EXPECT_TRUE(RunUpdate("a,b"));  // no "=": nothing runs
  EXPECT_EQ(Calls(), 0);
  // Hashes pair with names from the left, so b gets no hash; it still runs, and an empty hash is
  // stored, which differs from a missing one.
  EXPECT_TRUE(RunUpdate("a,b=X1"));  // the second profile gets an empty hash
  EXPECT_EQ(Calls(), 2);
  EXPECT_EQ(test::SenderIniValue("hashes", "a"), "x1");
  EXPECT_EQ(test::SenderIniValue("hashes", "b"), "");
}

TEST_F(TillupdateTest, RefusedProfilesRunNothing) {
  FakeScript("0");
  // Each pair overlays one bad value on an otherwise valid profile: a remote shell or rsync path,
  // a destination or copy destination leaving the installation, a host with a separator or port,
  // or a user or folder shaped like an option.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"extra_rsync_options", "-e sh"},  {"extra_rsync_options", "--rsync-path=/bin/sh"},
      {"dest_dir", "../../etc"},         {"copy_dest", "../other"},
      {"host", "evil;host"},             {"host", "h:873"},
      {"user", "-oProxyCommand"},        {"dir", "--config=/x"},
  };
  for (const auto& [key, value] : bad) {
    // Erasing the section first keeps a bad key from an earlier case from making the next case
    // fail for the wrong reason.
    platform::IniFile(GlobalVars().UpdaterIni).EraseSection("p");
    Profile("p", {{"user", "u"}, {"host", "h.example"}, {"dir", "d"}, {"dest_dir", "Site"}});
    Profile("p", {{key, value}});
    EXPECT_TRUE(RunUpdate("p=h"));
    EXPECT_EQ(Calls(), 0) << key << "=" << value;
    EXPECT_EQ(test::SenderIniValue("hashes", "p"), "<none>");
  }
  // a profile name that is a path
  Profile("../x", {{"user", "u"}, {"host", "h.example"}, {"dir", "d"}, {"dest_dir", "Site"}});
  // A profile name shaped like a path is refused as well; "Exit code" must be absent from the log,
  // so the refusal comes before any attempt.
  EXPECT_TRUE(RunUpdate("../x=h"));
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(UpdaterLog().find("Exit code"), std::string::npos);
  EXPECT_NE(UpdaterLog().find("[Err] Недопустимый параметр профиля"), std::string::npos);
}

TEST_F(TillupdateTest, DestinationsAreResolvedThroughLinks) {
  // Destinations are judged by where existing links lead, not by how they are written.
  FakeScript("0");
  test::TempDir outside;
  // Inside/real gives Back a target inside the installation, and Inside/deep a link outside under
  // a folder that really exists.
  fs::create_directories(root_ + "Inside/real");
  fs::create_symlink(outside.path(), root_ + "Out");          // a link out of the installation
  fs::create_symlink(root_ + "Inside/real", root_ + "Back");  // a link that stays inside
  fs::create_symlink(outside.path(), root_ + "Inside/deep");
  const struct {
    const char* key;
    const char* value;
    bool runs;
  } cases[] = {
      {"dest_dir", "Out", false},           {"dest_dir", "Out/Program/", false},
      {"dest_dir", "Inside/deep/new", false}, {"copy_dest", "Out", false},
      {"dest_dir", "Back/new", true},       {"dest_dir", "Inside/real/", true},
      {"dest_dir", "Site/new/deeper", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Counter and profile are reset for each case, so Calls reflects this case only.
    fs::remove(program_ + "calls");
    platform::IniFile(GlobalVars().UpdaterIni).EraseSection("p");
    Profile("p", {{"user", "u"}, {"host", "h.example"}, {"dir", "d"}, {"dest_dir", "Site"}, {c.key, c.value}});
    EXPECT_TRUE(RunUpdate("p=h"));
    EXPECT_EQ(Calls(), c.runs ? 1 : 0);
  }
  EXPECT_NE(UpdaterLog().find("[Err] Недопустимый параметр профиля [p]: dest_dir ["), std::string::npos);
  // Nothing was created in the folder outside the installation.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// rsync tells the server the checksums of every file it finds under the
// destination and the copy destination: neither may reach the folders of the
// keys, the certificates, the databases or the payment files, however it is
// written. A "." or ".." part is refused outright: the script creates the
// destination and the kernel resolves ".." after a folder not yet there
// through the links on the way.
TEST_F(TillupdateTest, ProtectedFoldersAreNeverDestinations) {
  FakeScript("0");
  // Cert is created so that its protected folder exists, and the two links under Links lead into
  // the config folder and into UserData.
  fs::create_directories(root_ + "Site");
  fs::create_directories(root_ + "Links");
  fs::create_directories(GlobalVars().UserDataPath + "Cert");
  fs::create_symlink(GlobalVars().ConfigPath, root_ + "Links/cfg");
  fs::create_symlink(GlobalVars().UserDataPath, root_ + "Links/ud");
  // clang-format off
  const std::vector<std::string> refused = {
      "UserData/Config",   "UserData/Config/",   "UserData\\Config",       "userdata/config",
      "USERDATA\\CONFIG\\", "UserData/./Config", "Site/../UserData/Config", "UserData//Config",
      "UserData/Config/sub", "UserData/Cert",    "userdata/cert/",          "UserData/Database",
      "UserData\\Database\\", "UserData/Database/new", "UserData",         "UserData/",
      "userdata",          ".",                  "./",                      "Site/..",
      "/",                 "\\",                 "Links/cfg",               "Links/cfg/",
      "Links/ud/Config",   "Links/ud",           "Links/ud/../UserData/Database",
      // ".." after a folder that is not there yet, through a link
      "Links/none/../cfg", "Links/none/../ud/Config", "Links\\none\\..\\cfg", "Site/none/../../UserData/Config",
      "UserData/Config/.", "UserData/Config/x/..", "UserData/Database/../Cert", "Links/cfg/.",
      "Site/new/..",       "Site/./new",
      // the payment, encashment and message files
      "UserData/Pays",     "userdata\\pays\\",   "UserData/Pays/NotSaved", "UserData/Encashments",
      "USERDATA/ENCASHMENTS/x", "UserData/SMS",  "userdata/sms/",           "Links/ud/Pays",
  };
  // clang-format on
  const std::vector<std::string> allowed = {
      "Site",      "Program/new",    "Tools/Updater/new", "UserData/Temp/upd", "UserData/Configs",
      "Site/cfgs", "UserData/Payss", "Site/..x/a.."};
  // True when the script ran exactly once for this profile since the counter was reset; the base
  // profile is valid, so only the overlaid key can refuse it.
  const auto runs = [&](const char* key, const std::string& value) {
    fs::remove(program_ + "calls");
    platform::IniFile(GlobalVars().UpdaterIni).EraseSection("p");
    Profile("p", {{"user", "u"}, {"host", "h.example"}, {"dir", "d"}, {"dest_dir", "Site"}, {key, value}});
    EXPECT_TRUE(RunUpdate("p=h"));
    return Calls() == 1;
  };
  // Each value is tried as the destination and again as the copy destination, and both keys must
  // refuse and allow the same paths.
  for (const char* key : {"dest_dir", "copy_dest"}) {
    for (const std::string& value : refused) EXPECT_FALSE(runs(key, value)) << key << "=" << value;
    for (const std::string& value : allowed) EXPECT_TRUE(runs(key, value)) << key << "=" << value;
  }
  // No copy destination named: none is used (the root would offer every file).
  EXPECT_TRUE(runs("copy_dest", ""));
  // An empty copy destination is passed as an empty third argument and is not widened to the root.
  EXPECT_EQ(Lines(program_ + "args.1")[2], "");
  // An empty destination is the root.
  EXPECT_FALSE(runs("dest_dir", ""));
  // The hash from the allowed runs is still stored; the refused runs did not remove it.
  EXPECT_EQ(test::SenderIniValue("hashes", "p"), "h");  // stored by the runs that were allowed
  const std::string log = UpdaterLog();
  // A refusal names the profile, the key, the path resolved against the root, and the protected
  // folder that matched.
  EXPECT_NE(log.find("[Err] Недопустимый параметр профиля [p]: dest_dir [" + root_ +
                     "UserData/Config]: защищённая папка [" + GlobalVars().ConfigPath + "]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("copy_dest [" + root_ + "Links/cfg]: защищённая папка [" + GlobalVars().ConfigPath + "]"),
            std::string::npos);
  // A ".." reason is logged with the path as written, since it is refused before the links are
  // followed.
  EXPECT_NE(log.find("copy_dest [" + root_ + "Links/none/../cfg]: \".\" или \"..\" в пути"), std::string::npos);
  // The payment folder is reported by its own PaysPath entry.
  EXPECT_NE(log.find("dest_dir [" + root_ + "UserData/Pays]: защищённая папка [" + GlobalVars().PaysPath + "]"),
            std::string::npos);
}

// rsync looks for its basis files under the copy destination through the
// links in it, so a link anywhere in either tree, or in a folder such a link
// leads to, may lead neither into a protected folder nor out of the
// installation nor nowhere. Links that stay within the open part of the
// installation are kept.
TEST_F(TillupdateTest, LinksInTheTreesStayInTheOpenPart) {
  FakeScript("0");
  // Every link below is made under root_ (folders created as needed). A relative target resolves
  // from the link's folder, so Relative/db leads to root_ + "UserData/Database".
  test::TempDir outside;
  const auto link = [&](const std::string& target, const std::string& name) {
    fs::create_directories(fs::path(root_ + name).parent_path());
    fs::create_symlink(target, root_ + name);
  };
  fs::create_directories(root_ + "Site/js");
  fs::create_directories(root_ + "Hop");
  fs::create_directories(GlobalVars().UserDataPath + "Cert");
  link(GlobalVars().ConfigPath, "Keys/cfg");                     // the case as found
  link(GlobalVars().UserDataPath + "Cert", "Deep/a/b/c/cert");   // deep in the tree
  link(GlobalVars().UserDataPath, "Cover/ud");                   // a folder that covers one
  link("../UserData/Database", "Relative/db");                   // written relative
  link(GlobalVars().KeyFile, "File/keys.txt");                   // a link to a file
  link(GlobalVars().UserDataPath + "Pays/NotSaved", "Pays/ns");  // a payment folder
  link(root_ + "Hop", "Chain/hop");                              // a clear folder that
  // Chain/hop leads to a clear folder, but Hop holds a link into config, so the check goes on into
  // folders that links lead to and refuses both Chain and Hop.
  link(GlobalVars().ConfigPath, "Hop/cfg");                      // holds a link in turn
  link(outside.path(), "Out/dir");                               // out of the installation
  link(root_ + "Nothing/here", "Dangling/x");                    // nowhere
  // Loop/self points back at its own parent, a cycle; it must pass, so the walk does not loop on a
  // folder it has already seen.
  link(root_ + "Loop", "Loop/self");                             // back to itself: clear
  link(root_ + "Site/js", "Inner/js");                           // within the open part
  link("../Site", "Inner/site");
  // The payment folder is created only after its link, so Pays/ns does lead somewhere when the
  // runs happen.
  fs::create_directories(GlobalVars().UserDataPath + "Pays/NotSaved");
  // A folder is refused when any link anywhere below it leads into a protected folder, outside the
  // installation or nowhere, so "Deep" and "Deep/a" are refused for a link four levels down.
  const std::vector<std::string> refused = {"Keys", "Deep",  "Deep/a", "Cover", "Relative", "File",
                                            "Pays", "Chain", "Hop",    "Out",   "Dangling"};
  // A folder not yet there ("Keys/new", "Deep/a/b/c/d") holds no links and passes though its
  // parent would be refused.
  const std::vector<std::string> allowed = {"Site", "Loop", "Inner", "Deep/a/b/c/d", "Keys/new"};
  const auto runs = [&](const std::string& dest, const std::string& copy) {
    fs::remove(program_ + "calls");
    platform::IniFile(GlobalVars().UpdaterIni).EraseSection("p");
    Profile("p", {{"user", "u"}, {"host", "h.example"}, {"dir", "d"}, {"dest_dir", dest}, {"copy_dest", copy}});
    EXPECT_TRUE(RunUpdate("p=h"));
    return Calls() == 1;
  };
  for (const std::string& value : refused) {
    // Each value is tried as the copy destination with a plain destination, then as the
    // destination with no copy destination.
    EXPECT_FALSE(runs("Other", value)) << "copy_dest=" << value;
    EXPECT_FALSE(runs(value, "")) << "dest_dir=" << value;
  }
  for (const std::string& value : allowed) {
    EXPECT_TRUE(runs("Other", value)) << "copy_dest=" << value;
    EXPECT_TRUE(runs(value, "")) << "dest_dir=" << value;
  }
  EXPECT_EQ(test::SenderIniValue("hashes", "p"), "h");
  const std::string log = UpdaterLog();
  // The link reasons name the link itself with its full path: into a protected folder, outside the
  // installation, or dangling with the resolver's error after the colon.
  for (const std::string& reason : {"copy_dest [" + root_ + "Keys]: ссылка [" + root_ +
                                        "Keys/cfg] в защищённую папку [" + GlobalVars().ConfigPath + "]",
                                    "dest_dir [" + root_ + "Chain]: ссылка [" + root_ +
                                        "Chain/hop/cfg] в защищённую папку [" + GlobalVars().ConfigPath + "]",
                                    "copy_dest [" + root_ + "Out]: ссылка [" + root_ + "Out/dir] вне папки установки",
                                    "copy_dest [" + root_ + "Dangling]: ссылка [" + root_ + "Dangling/x]: "})
    EXPECT_NE(log.find("[Err] Недопустимый параметр профиля [p]: " + reason), std::string::npos) << reason << "\n"
                                                                                                 << log;
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The rsync host lies within the network's domains, as the gate hosts do.
TEST_F(TillupdateTest, OutsideHostsAreRefused) {
  // Hosts must match an entry of HostDomains: the domain itself or a subdomain at a dot boundary,
  // without regard to case, while an address must match exactly.
  FakeScript("0");
  test::SetSenderIni("main", "HostDomains", "zarvex.ru 10.0.0.5");
  // Ports, URLs, bracketed addresses and an empty host are refused, and "evilzarvex.ru" fails
  // because the suffix does not start at a dot.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"update.zarvex.ru", true},
      {"zarvex.ru", true},
      {"UPD.Zarvex.RU", true},
      {"10.0.0.5", true},
      {"evil.example", false},
      {"zarvex.ru.evil.example", false},
      {"evilzarvex.ru", false},
      {"10.0.0.6", false},
      {"127.0.0.1", false},
      {"[::1]", false},
      {"update.zarvex.ru:873", false},
      {"rsync://update.zarvex.ru:873/", false},
      {"evil.example:873", false},
      {"", false},
  };
  for (const auto& [host, runs] : cases) {
    fs::remove(program_ + "calls");
    platform::IniFile(GlobalVars().UpdaterIni).EraseSection("p");
    Profile("p", {{"user", "u"}, {"host", host}, {"dir", "d"}, {"dest_dir", "Site"}});
    EXPECT_TRUE(RunUpdate("p=h"));
    EXPECT_EQ(Calls(), runs ? 1 : 0) << host;
  }
  EXPECT_NE(UpdaterLog().find("[Err] Недопустимый параметр профиля [p]: host [evil.example]: сервер вне доменов сети"),
            std::string::npos)
      << UpdaterLog();
  // Without the setting the network's own domain holds.
  platform::IniFile(GlobalVars().SenderIni).DeleteKey("main", "HostDomains");
  for (const auto& [host, runs] :
       std::vector<std::pair<std::string, bool>>{{"upd.zarvex.ru", true}, {"10.0.0.5", false}}) {
    fs::remove(program_ + "calls");
    // Only host is overwritten here; the section keeps the rest of the profile.
    Profile("p", {{"host", host}});
    EXPECT_TRUE(RunUpdate("p=h"));
    EXPECT_EQ(Calls(), runs ? 1 : 0) << host;
  }
  // UnusableReason gives the same reason as the log for a parameter, starting with a lowercase
  // letter, without running anything.
  EXPECT_EQ(TTillupdate::UnusableReason("p=h"),
            "недопустимый параметр профиля [p]: host [10.0.0.5]: сервер вне доменов сети");
}

TEST_F(TillupdateTest, ARulesFileThatMergesALocalFileRunsNothing) {
  FakeScript("0");
  Profile("p", {{"user", "u"}, {"host", "h.example"}, {"dir", "d"}, {"dest_dir", "Site"}});
  // A profile's rules file is program_ + "rules-<profile>.txt", and a merge of the key file in it
  // stops that profile before any run.
  UpdateWriteFile(program_ + "rules-p.txt", "- *.tmp\nmerge " + GlobalVars().KeyFile + "\n");
  EXPECT_TRUE(RunUpdate("p=h"));
  EXPECT_EQ(Calls(), 0);
  EXPECT_NE(UpdaterLog().find("rules [merge "), std::string::npos);
  // The counter is not reset, so Calls reaching 1 shows the rewritten file let exactly this run
  // through.
  UpdateWriteFile(program_ + "rules-p.txt", "- *.tmp\n");
  EXPECT_TRUE(RunUpdate("p=h"));
  EXPECT_EQ(Calls(), 1);
}

TEST_F(TillupdateTest, TimeOutKillsTheProcessGroup) {
  // The script starts a 30-second sleep in the background, writes that child's pid next to itself
  // and waits for it, so only the time limit can end the run early.
  UpdateWriteFile(program_ + "cwrsync.sh", "#!/bin/sh\nsleep 30 &\necho $! > \"$(dirname \"$0\")/child\"\nwait\n",
                  true);
  Profile("site", {{"user", "u"}, {"host", "h.example"}, {"dir", "d"}, {"dest_dir", "Site"}});
  const auto start = std::chrono::steady_clock::now();
  // A 500 ms limit; the run must return well before the sleep would end.
  EXPECT_TRUE(RunUpdate("site=h", nullptr, nullptr, 500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A timed-out run is logged with kRunWaitTimeout as its exit code.
  EXPECT_NE(UpdaterLog().find("Exit code: " + std::to_string(kRunWaitTimeout)), std::string::npos);
  const auto child = Lines(program_ + "child");
  ASSERT_FALSE(child.empty());
  const pid_t pid = static_cast<pid_t>(std::stoi(child[0]));
  // The limit only catches a child left running.
  for (int i = 0; i < 3000 && !Gone(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Gone(pid));
  // A run that timed out stores no hash.
  EXPECT_EQ(test::SenderIniValue("hashes", "site"), "<none>");
}

// A free TCP port on 127.0.0.1 (free when asked).
std::uint16_t FreePort() {
  // Binding to port 0 lets the kernel choose a free port, which is read back and released; another
  // process may take it before it is used, so the daemon retries.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order and is converted here.
  return ntohs(a.sin_port);
}

bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An rsync daemon on 127.0.0.1 serving one module, stopped with the object.
class RsyncDaemon {
 public:
  // The config runs the daemon as the current user without chroot and serves one read-only module
  // named "upd".
  RsyncDaemon(const std::string& dir, const std::string& module_path) {
    const std::string conf = dir + "rsyncd.conf";
    UpdateWriteFile(conf, "use chroot = no\nuid = " + std::to_string(::getuid()) +
                              "\ngid = " + std::to_string(::getgid()) + "\n[upd]\n  path = " + module_path +
                              "\n  read only = yes\n");
    // Up to 5 attempts, each on a new port; pid_ stays 0 when all fail, so Running reports false.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreePort();
      platform::StartOptions options;
      options.search_path = true;
      pid_t pid = 0;
      // --no-detach keeps the started process as the daemon itself, so its pid is the one to poll
      // and stop. A failure to start ends the constructor with no daemon.
      if (platform::Start({"rsync", "--daemon", "--no-detach", "--config=" + conf, "--address=127.0.0.1",
                           "--port=" + std::to_string(port_), "--log-file=" + dir + "rsyncd.log"},
                          options, &pid) != 0)
        return;
      // Polls up to 250 × 20 ms, 5 s, for the daemon to accept connections.
      for (int i = 0; i < 250 && !Accepts(port_); ++i) {
        if (platform::Wait(pid, 0).kind == platform::SpawnResult::Kind::Exited) {
          pid = 0;  // did not start (port taken): try another
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      // A daemon that is still alive but not accepting after the polling is stopped, and the next
      // attempt takes a new port.
      if (pid > 0 && Accepts(port_)) pid_ = pid;
      else if (pid > 0) Stop(pid);
    }
  }
  // The daemon lives as long as this object, so each test's daemon stops when the test ends.
  ~RsyncDaemon() {
    if (pid_ > 0) Stop(pid_);
  }
  bool Running() const { return pid_ > 0; }
  std::uint16_t Port() const { return port_; }

 private:
  // Sends SIGTERM, then waits on the process.
  static void Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    platform::Wait(pid, -1);
  }
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// The installation's update script, and its own rsync in the tool folder:
// the system's one, pointed at the daemon's port (the profiles may not name one).
void TillupdateTest::InstallScript(std::uint16_t port) {
  // The folder is created in case the fixture has not made it.
  fs::create_directories(program_);
  // The installed script replaces any fake one, so the pull goes through the real script.
  fs::copy_file(std::string(INSTALL_PROGRAM_DIR) + "/cwrsync.sh", program_ + "cwrsync.sh",
                fs::copy_options::overwrite_existing);
  // The tool folder's rsync is a wrapper that puts the daemon's port first and passes every other
  // argument on, since profiles may not name a port.
  UpdateWriteFile(root_ + "Tools/cwRsync/rsync", "#!/bin/sh\nexec rsync --port=" + std::to_string(port) + " \"$@\"\n",
                  true);
}

TEST_F(TillupdateTest, RealPullFromALoopbackDaemon) {
  // The module's files live under the test installation, outside root_.
  const std::string server = inst_.root() + "server/";
  UpdateWriteFile(server + "upd/index.html", "<html>новая</html>");
  UpdateWriteFile(server + "upd/js/app.js", "run();");
  UpdateWriteFile(server + "upd/junk.tmp", "x");
  RsyncDaemon daemon(server, server + "upd");
  ASSERT_TRUE(daemon.Running());

  InstallScript(daemon.Port());
  // The rules file excludes *.tmp, so junk.tmp must not arrive.
  UpdateWriteFile(program_ + "rules-site.txt", "- *.tmp\n");
  // A local file the server does not have; it must survive, since this profile does not delete.
  UpdateWriteFile(root_ + "Site/old.html", "kept");
  Profile("site", {{"user", "point1"},
                   {"host", "127.0.0.1"},
                   {"dir", "upd/"},
                   {"dest_dir", "Site/"},
                   {"extra_rsync_options", "--timeout=30"}});
  EXPECT_TRUE(RunUpdate("site=F00D"));
  EXPECT_EQ(test::ReadFileText(root_ + "Site/index.html"), "<html>новая</html>");
  EXPECT_EQ(test::ReadFileText(root_ + "Site/js/app.js"), "run();");
  EXPECT_FALSE(fs::exists(root_ + "Site/junk.tmp"));
  EXPECT_EQ(test::ReadFileText(root_ + "Site/old.html"), "kept");
  // The script wrote rsync's log into the dated folder passed to it.
  EXPECT_TRUE(fs::exists(GlobalVars().LogPath + Today() + "/RSync.log"));
  EXPECT_EQ(test::SenderIniValue("hashes", "site"), "f00d");
  EXPECT_NE(UpdaterLog().find("Exit code: 0"), std::string::npos) << UpdaterLog();

  // a module the daemon does not have: rsync's own failure, no hash
  Profile("gone", {{"user", "point1"}, {"host", "127.0.0.1"}, {"dir", "nothing/"}, {"dest_dir", "Site/"}});
  // The script runs, but rsync fails on the unknown module, so no hash is stored.
  EXPECT_TRUE(RunUpdate("gone=1"));
  EXPECT_EQ(test::SenderIniValue("hashes", "gone"), "<none>");
}

// The attack as it came: a status reply writes profiles that pull into the
// configuration folder, or take it as the basis, with a block size of one
// byte from a port of their choosing, and starts them. None of them reaches
// the daemon, the key file stays, their hashes are not stored; the plain
// profile of the same reply is pulled.
TEST_F(TillupdateTest, AStatusReplyCannotAimTheUpdateAtTheKeys) {
  // Seven profiles arrive in one reply; only "site" is a plain profile that may pull, and it
  // excludes Keys.ini by its own options.
  const std::string server = inst_.root() + "server/";
  UpdateWriteFile(server + "upd/Keys.ini", "[Keys]\nK1=from the server\n");
  UpdateWriteFile(server + "upd/index.html", "new");
  RsyncDaemon daemon(server, server + "upd");
  ASSERT_TRUE(daemon.Running());
  InstallScript(daemon.Port());
  fs::create_directories(root_ + "Site");
  // The key file's text before the run, to compare with afterwards.
  const std::string keys = test::ReadFileText(GlobalVars().KeyFile);
  ASSERT_FALSE(keys.empty());

  // A port option aimed at the real daemon, so a profile that got through would reach it.
  const std::string port = "--port=" + std::to_string(daemon.Port());
  const auto profile = [](const std::string& dest, const std::string& copy, const std::string& options,
                          const std::string& host = "127.0.0.1") {
    return nlohmann::json{
        {"autoupdate", true}, {"hash", "F00D"},   {"user", "point1"},  {"host", host},
        {"dir", "upd/"},      {"dest_dir", dest}, {"copy_dest", copy}, {"extra_rsync_options", options}};
  };
  const nlohmann::json reply = {{"rc", 1},
                                {"update_settings",
                                 {{"keys", profile("UserData/Config", "", port + " --block-size=1")},
                                  {"blocks", profile("Site", "", "--block-size=1")},
                                  {"port", profile("Site", "", port)},
                                  {"spelt", profile("userdata\\config\\", "", "--timeout=30")},
                                  {"basis", profile("Site", "UserData/Config", "--timeout=30")},
                                  {"outside", profile("Site", "", "--timeout=30", "rsync.evil.test")},
                                  {"site", profile("Site", "", "--timeout=30 --exclude=Keys.ini")}}}};
  // The reply is queued for the gate's "cashier-point-param" request that the status processor
  // makes.
  Server().Queue("cashier-point-param", sim::GateReply::Json(reply));
  TStatusProcessor status(1);
  std::vector<std::string> queued;
  // Instead of queuing, the hook records each stStartUpdate parameter so the test can run them one
  // by one.
  status.OnAddCommand = [&](TSendType type, const std::string& param) {
    EXPECT_EQ(type, stStartUpdate);
    queued.push_back(param);
    return true;
  };
  ASSERT_TRUE(Run(status));
  // All seven profiles are queued; the refusals happen only when the worker runs them.
  ASSERT_EQ(queued.size(), 7u);
  for (const std::string& param : queued) EXPECT_TRUE(RunUpdate(param)) << param;

  EXPECT_EQ(test::ReadFileText(GlobalVars().KeyFile), keys);
  EXPECT_EQ(test::ReadFileText(root_ + "Site/index.html"), "new");
  for (const char* name : {"keys", "blocks", "port", "spelt", "basis", "outside"})
    EXPECT_EQ(test::SenderIniValue("hashes", name), "<none>") << name;
  EXPECT_EQ(test::SenderIniValue("hashes", "site"), "f00d");
  // One pull reached the daemon: the plain profile's.
  const std::string daemon_log = test::ReadFileText(server + "rsyncd.log");
  std::size_t connections = 0;
  // Each "access on module" line in the daemon's log is one connection; at moves one past each
  // match so the next search starts after it.
  for (std::size_t at = 0; (at = daemon_log.find("access on module", at)) != std::string::npos; ++at) ++connections;
  EXPECT_EQ(connections, 1u) << daemon_log;
  const std::string log = UpdaterLog();
  // Each refused profile is logged with the key and the value that refused it.
  for (const std::string& reason :
       {"[keys]: dest_dir [" + root_ + "UserData/Config]: защищённая папка",
        std::string("[blocks]: extra_rsync_options [--block-size=1]"), "[port]: extra_rsync_options [" + port + "]",
        std::string("[spelt]: dest_dir ["), "[basis]: copy_dest [" + root_ + "UserData/Config]",
        std::string("[outside]: host [rsync.evil.test]: сервер вне доменов сети")})
    EXPECT_NE(log.find("[Err] Недопустимый параметр профиля " + reason), std::string::npos) << reason << "\n" << log;
}

// A rules text from a status reply whose CR hides a merge of the key file
// behind an include line (rsync ends a rule at CR too, and would send the key
// file's lines to the server as rules): the profile reaches no server and its
// hash is not stored. A rules text written with CR LF is pulled as before.
TEST_F(TillupdateTest, AStatusReplyCannotHideAMergeBehindACarriageReturn) {
  // The daemon serves index.html and junk.tmp, so whether a pull happened and whether its rules
  // held can both be seen.
  const std::string server = inst_.root() + "server/";
  UpdateWriteFile(server + "upd/index.html", "new");
  UpdateWriteFile(server + "upd/junk.tmp", "x");
  RsyncDaemon daemon(server, server + "upd");
  ASSERT_TRUE(daemon.Running());
  InstallScript(daemon.Port());
  // The profile's rules arrive as text in the reply.
  const auto profile = [](const std::string& dest, const std::string& rules) {
    return nlohmann::json{{"autoupdate", true}, {"hash", "F00D"},   {"user", "point1"}, {"host", "127.0.0.1"},
                          {"dir", "upd/"},      {"dest_dir", dest}, {"rules", rules}};
  };
  const nlohmann::json reply = {{"rc", 1},
                                {"update_settings",
                                 {{"hidden", profile("Site", "+ index.html\rmerge,- " + GlobalVars().KeyFile + "\n")},
                                  {"comment", profile("Site", "# note\r. " + GlobalVars().KeyFile + "\n")},
                                  {"crlf", profile("Site2", "- *.tmp\r\n+ *\r\n")}}}};
  Server().Queue("cashier-point-param", sim::GateReply::Json(reply));
  TStatusProcessor status(1);
  std::vector<std::string> queued;
  status.OnAddCommand = [&](TSendType, const std::string& param) {
    queued.push_back(param);
    return true;
  };
  ASSERT_TRUE(Run(status));
  // All three profiles are queued; the refusals happen only when the worker runs them.
  ASSERT_EQ(queued.size(), 3u);
  for (const std::string& param : queued) EXPECT_TRUE(RunUpdate(param)) << param;

  // Both refused profiles aimed at Site, so an empty Site shows neither pulled.
  EXPECT_FALSE(fs::exists(root_ + "Site/index.html"));
  EXPECT_EQ(test::SenderIniValue("hashes", "hidden"), "<none>");
  EXPECT_EQ(test::SenderIniValue("hashes", "comment"), "<none>");
  // The CR LF rules pulled into Site2 and kept junk.tmp out, so those line ends are read as one
  // line end each.
  EXPECT_EQ(test::ReadFileText(root_ + "Site2/index.html"), "new");
  EXPECT_FALSE(fs::exists(root_ + "Site2/junk.tmp"));
  EXPECT_EQ(test::SenderIniValue("hashes", "crlf"), "f00d");
  const std::string daemon_log = test::ReadFileText(server + "rsyncd.log");
  std::size_t connections = 0;
  for (std::size_t at = 0; (at = daemon_log.find("access on module", at)) != std::string::npos; ++at) ++connections;
  // Exactly one connection reached the daemon: the crlf profile's.
  EXPECT_EQ(connections, 1u) << daemon_log;
  const std::string log = UpdaterLog();
  // The refused rule is logged as it stood after the CR, without the line before it.
  EXPECT_NE(log.find("[Err] Недопустимый параметр профиля [hidden]: rules [merge,- " + GlobalVars().KeyFile + "]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Err] Недопустимый параметр профиля [comment]: rules [. " + GlobalVars().KeyFile + "]"),
            std::string::npos);
}

}  // namespace
}  // namespace tp
