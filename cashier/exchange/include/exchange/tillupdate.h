#pragma once
// Worker of the program update (stStartUpdate): pulls each profile of its
// parameter ("profiles=hashes") with rsync through the script "cwrsync.sh"
// of the program folder, stores the hashes of the pulled profiles and asks
// for a restart when a profile needs one.
//
// The script gets seven arguments: user@host::dir, the destination folder,
// the copy-destination folder (empty when the profile names none), the rsync
// tool folder, the log file, the rules file of the profile and the extra
// rsync options (one argument, options separated by blanks). Its exit status is read as a signed byte:
// 0 success, -1 (255) and -3 (253) retried after the profile's interval,
// anything else retried at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exchange/custom_processor.h"

namespace tp {

struct TSyncProfile {
  std::string profile_name;
  std::string profile_hash;
  std::string user;
  std::string Host;
  std::string src_dir;
  std::string dest_dir;
  std::string copy_dest;
  bool replace_after_reboot = false;
  std::string replace_dir;
  std::string backup_dir;
  std::string extra_rsync_options;
  int retry_count = 0;
  int retry_interval = 0;
};

// Results of a run beside the script's exit status.
constexpr int kRSyncScriptMissing = 2;
constexpr int kRSyncRefused = 22;  // the profile's settings were refused; nothing was run

class TTillupdate : public TCustomProcessor {
 public:
  explicit TTillupdate(TSendType type = stStartUpdate, const std::string& params = std::string(),
                       std::int64_t thread_id = 0);

  // Raised on the main thread once, after all profiles ran, when a pulled
  // profile is replaced after a restart.
  std::function<void()> OnNeedRestart;
  // Longest run of the script; the process group is killed after it.
  int RunTimeoutMs = 7200000;
  // The wait between attempts; tests replace it.
  std::function<void(std::chrono::seconds)> Sleep;

  const std::vector<TSyncProfile>& SyncProfiles() const { return FSyncProfiles; }
  const std::string& InstallPath() const { return FInstallPath; }
  const std::string& RSyncPath() const { return FRSyncPath; }
  const std::string& LogFile() const { return FLogFile; }

  // The script path and its seven arguments for a profile.
  std::vector<std::string> RSyncCommand(const TSyncProfile& profile) const;
  // Empty when the profile may run, else why it may not: the host must lie
  // within the network's domains ("Sender.ini" [main] "HostDomains"), the
  // destination and the copy destination inside the installation, without
  // "." or ".." parts, clear of the configuration, certificate, database and
  // payment folders, and with no link in their trees leading out of that
  // open part; the options and the rules file plain.
  std::string CheckProfile(const TSyncProfile& profile) const;
  // Why the profiles of `params` ("profiles=hashes") cannot be pulled (the
  // script missing, a profile without its section in "Updater.ini" or with
  // a refused setting), in the cashier's words; empty when they can.
  static std::string UnusableReason(const std::string& params);

 protected:
  void Execute() override;

 private:
  void ParseParams();
  void LoadProfiles();
  int ExecRSync(const TSyncProfile& profile);
  void autoUpdate();

  std::string FVersion, FLastCompiled;
  std::string FRSyncPath;
  std::string FInstallPath;
  std::string FWorkDir;
  std::vector<TSyncProfile> FSyncProfiles;
  std::string FLogFile;
  std::string FProxyParam;
  std::string FProfiles, FHashes;
};

// Checks the blank-separated rsync options of a profile against the options
// an update may use (an allow-list: nothing that names a local file, runs a
// program, talks to other peers or ports, keeps links, writes outside the
// destination or shapes what the client sends about its files, such as the
// block size). Empty when they may be used, else the refused word.
std::string CheckRSyncOptions(const std::string& options);
// Checks a profile's rules file: only include and exclude rules with their
// patterns (no merge rules, which name local files), its lines read as rsync
// reads them (ended by LF or CR), no NUL. Empty when the file may be used or
// does not exist, else the refused line.
std::string CheckRSyncRules(const std::string& path);
// True when path lies inside base once the links on the way are followed
// (the part that does not exist yet is taken as written).
bool IsInsideAfterLinks(const std::string& base, const std::string& path);

}  // namespace tp
