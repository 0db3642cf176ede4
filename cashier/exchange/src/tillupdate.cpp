#include "exchange/tillupdate.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <typeinfo>

#include "exchange/connect.h"
#include "exchange/host_processor.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"
#include "platform/codepage.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

const char* const kLogName = "Updater";

std::string UpdateLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y.%m.%d", &lt);
  return buf;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// A profile name becomes a file name, an INI section and an INI key.
bool IsValidProfileName(const std::string& name) {
  if (name.empty() || name[0] == '.' || HasControl(name)) return false;
  return name.find_first_of("/\\=[];") == std::string::npos;
}

bool IsValidUser(const std::string& user) {
  if (user.empty()) return true;
  if (user[0] == '-') return false;
  for (char c : user) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ClassName(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

// The options an update may add: how files are compared, deleted and
// reported, time-outs and patterns. Nothing that names a local file (its
// lines would travel to the server as rules), runs a program, talks to other
// peers or ports, keeps links, devices, owners or modes, or writes outside
// the destination; nothing that shapes what the client tells the server
// about its own files (block size, checksum seed or choice, the protocol,
// basis files taken from elsewhere, appending).
const char* const kPlainLong[] = {
    "--recursive",   "--times",         "--compress",       "--checksum",      "--delete",
    "--delete-before", "--delete-during", "--delete-delay", "--delete-after",  "--delete-excluded",
    "--verbose",     "--quiet",         "--progress",       "--stats",         "--human-readable",
    "--itemize-changes", "--partial",   "--delay-updates",  "--prune-empty-dirs", "--size-only",
    "--ignore-times", "--update",       "--existing",       "--ignore-existing", "--whole-file",
    "--no-whole-file", "--omit-dir-times", "--no-motd",     "--ipv4",          "--ipv6",
    "--dry-run",     "--force",
};
// Options with a number ("--timeout=60", "--bwlimit=1.5m", "--max-size=10M").
const char* const kNumberLong[] = {
    "--timeout", "--contimeout", "--bwlimit", "--max-size", "--min-size",
    "--modify-window", "--compress-level", "--max-delete",
};
// Options with a pattern (no rule syntax: a pattern names no file).
const char* const kPatternLong[] = {"--include", "--exclude"};
// Short options, also grouped ("-rtvz"): r t z c v q h i m u n I W P 4 6.
const char kPlainShort[] = "rtzcvqhimunIWP46";

bool IsNumberValue(const std::string& v) {
  if (v.empty() || v.size() > 20 || v[0] < '0' || v[0] > '9') return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

template <std::size_t N>
bool Listed(const char* const (&list)[N], const std::string& name) {
  for (const char* item : list)
    if (name == item) return true;
  return false;
}

// A line of a rules file: include, exclude and the like with a pattern, "!"
// or "clear", comments and blank lines. Merge rules, which name local files,
// and the CVS rule, which reads some, are refused.
bool IsPlainRule(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty() || line[0] == '#' || line[0] == ';') return true;
  if (line == "!" || line == "clear") return true;
  const std::size_t blank = line.find(' ');
  if (blank == std::string::npos || blank + 1 == line.size()) return false;
  std::string head = line.substr(0, blank);
  std::string mods;
  if (head.size() >= 1 && std::string("+-PRHS").find(head[0]) != std::string::npos) {
    mods = head.substr(1);
  } else {
    const std::size_t comma = head.find(',');
    const std::string name = head.substr(0, comma);
    if (name != "include" && name != "exclude" && name != "protect" && name != "risk" && name != "hide" &&
        name != "show")
      return false;
    mods = comma == std::string::npos ? std::string() : head.substr(comma + 1);
  }
  return mods.find_first_not_of("/!srp") == std::string::npos;
}

}  // namespace

std::string CheckRSyncOptions(const std::string& options) {
  for (const std::string& word : Words(options)) {
    if (word.size() < 2 || word[0] != '-' || HasControl(word)) return word;
    if (word[1] == '-') {
      const std::size_t eq = word.find('=');
      const std::string name = word.substr(0, eq);
      if (eq == std::string::npos) {
        if (!Listed(kPlainLong, name)) return word;
      } else {
        const std::string value = word.substr(eq + 1);
        const bool ok = (Listed(kNumberLong, name) && IsNumberValue(value)) ||
                        (Listed(kPatternLong, name) && !value.empty());
        if (!ok) return word;
      }
    } else {
      for (std::size_t i = 1; i < word.size(); ++i)
        if (std::strchr(kPlainShort, word[i]) == nullptr) return word;
    }
  }
  return std::string();
}

std::string CheckRSyncRules(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Lines as rsync reads them: a line ends at LF or at CR, so a CR alone
  // starts a rule of its own. A NUL cuts rsync's line short: refused.
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string line = text.substr(start, end - start);
    if (line.find('\0') != std::string::npos || !IsPlainRule(line)) return line;
    start = end + 1;
  }
  return std::string();
}

namespace {

// The folder of keys, certificates, databases or payment files that `path`
// covers or lies in; empty when none.
std::string ProtectedFolderOf(const std::string& path) {
  const std::vector<std::string> folders = {GlobalVars().ConfigPath,      GlobalVars().UserDataPath + "Cert/",
                                            GlobalVars().DatabasePath,    GlobalVars().PaysPath,
                                            GlobalVars().EncashmentsPath, GlobalVars().SMSPath};
  // Compared as written (".." and backslashes resolved) and after the links
  // on the way are followed, in any case: either lying in the other covers.
  const auto forms = [](const std::string& p) {
    std::vector<std::string> out = {platform::LowerCase(platform::ExpandPath(platform::ToNativeSeparators(p)))};
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::path(platform::ToNativeSeparators(p)), ec);
    if (!ec) out.push_back(platform::LowerCase(real.string()));
    return out;
  };
  const std::vector<std::string> dest = forms(path);
  for (const std::string& folder : folders)
    for (const std::string& f : forms(folder))
      for (const std::string& d : dest)
        if (platform::IsPathInside(f, d) || platform::IsPathInside(d, f)) return folder;
  return std::string();
}

// True when a part of the path is "." or "..": the script creates the
// destination with the kernel resolving ".." through the links on the way,
// which no check made beforehand on a folder not yet there can follow.
bool HasDotPart(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// Why the tree under `folder` may not be handed to rsync (which opens the
// files it finds there through the links on their way): a symbolic link in
// it, or in a folder such a link leads to, that leads out of `install`, into
// a protected folder or nowhere, or a tree that cannot be read. Empty when
// none.
std::string LinkOutOfBounds(const std::string& install, const std::string& folder) {
  std::vector<fs::path> todo = {fs::path(folder)};
  std::set<std::string> seen;
  while (!todo.empty()) {
    const fs::path dir = todo.back();
    todo.pop_back();
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (st.type() == fs::file_type::not_found) continue;  // nothing there yet
    if (st.type() == fs::file_type::none) return "папка [" + dir.string() + "]: " + ec.message();
    const fs::path real = fs::canonical(dir, ec);
    if (ec) return "папка [" + dir.string() + "]: " + ec.message();
    if (!seen.insert(real.string()).second || !fs::is_directory(real, ec)) continue;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    while (!ec && it != fs::recursive_directory_iterator()) {
      const bool is_link = it->is_symlink(ec);
      if (ec) break;
      if (is_link) {
        const std::string link = it->path().string();
        std::error_code link_ec;
        const fs::path target = fs::canonical(it->path(), link_ec);
        if (link_ec) return "ссылка [" + link + "]: " + link_ec.message();
        if (!IsInsideAfterLinks(install, target.string())) return "ссылка [" + link + "] вне папки установки";
        const std::string protect = ProtectedFolderOf(target.string());
        if (!protect.empty()) return "ссылка [" + link + "] в защищённую папку [" + protect + "]";
        if (fs::is_directory(target, link_ec)) todo.push_back(it->path());
      }
      it.increment(ec);
    }
    if (ec) return "папка [" + dir.string() + "]: " + ec.message();
  }
  return std::string();
}

}  // namespace

bool IsInsideAfterLinks(const std::string& base, const std::string& path) {
  std::error_code ec;
  const fs::path real_base = fs::canonical(base, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  return platform::IsPathInside(real_base.string(), real.string());
}

TTillupdate::TTillupdate(TSendType type, const std::string& params, std::int64_t thread_id)
    : TCustomProcessor(thread_id) {
  FSendType = type;
  FParametrs = params;
}

void TTillupdate::Execute() {
  ParseParams();
  SendStart();
  LoadProfiles();
  autoUpdate();
  FResult = true;
  SendEnd();
}

void TTillupdate::ParseParams() {
  const std::size_t eq = FParametrs.find('=');
  if (eq == std::string::npos) {
    FProfiles.clear();
    FHashes.clear();
    return;
  }
  FProfiles = UpdateLower(FParametrs.substr(0, eq));
  FHashes = UpdateLower(FParametrs.substr(eq + 1));
}

void TTillupdate::LoadProfiles() {
  FInstallPath = platform::IncludeTrailingSlash(platform::ExpandPath(GlobalVars().AppPath + "../"));
  FLogFile = GlobalVars().LogPath + Today() + "/RSync.log";
  FWorkDir = FInstallPath;
  FRSyncPath = FInstallPath + "Tools/cwRsync/";
  FSyncProfiles.clear();
  const int count = GetSubStrCount(FProfiles, ",");
  const std::string ini_file = GlobalVars().UpdaterIni;
  for (int n = 1; n <= count; ++n) {
    TSyncProfile p;
    p.profile_name = TrimText(GetDelimitedField(n, FProfiles, ","));
    p.profile_hash = TrimText(GetDelimitedField(n, FHashes, ","));
    const platform::IniFile ini(ini_file);
    const std::string& s = p.profile_name;
    p.user = ini.ReadString(s, "user", "");
    p.Host = ini.ReadString(s, "host", "");
    p.src_dir = ini.ReadString(s, "dir", "");
    p.dest_dir = FInstallPath + platform::ToNativeSeparators(ini.ReadString(s, "dest_dir", ""));
    // No copy destination when none is named (the installation's root would
    // offer every file of it as a basis).
    const std::string copy_dest = ini.ReadString(s, "copy_dest", "");
    p.copy_dest = TrimText(copy_dest).empty() ? std::string()
                                              : FInstallPath + platform::ToNativeSeparators(copy_dest);
    p.replace_after_reboot = ReadIniBool(ini_file, s, "replace_after_reboot", false);
    p.replace_dir = FInstallPath + platform::ToNativeSeparators(ini.ReadString(s, "replace_dir", ""));
    p.backup_dir = FInstallPath + platform::ToNativeSeparators(ini.ReadString(s, "backup_dir", ""));
    p.extra_rsync_options = ini.ReadString(s, "extra_rsync_options", "");
    p.retry_count = ReadIniInteger(ini_file, s, "retry_count", 0);
    p.retry_interval = ReadIniInteger(ini_file, s, "retry_interval", 0);
    FSyncProfiles.push_back(std::move(p));
  }
}

std::vector<std::string> TTillupdate::RSyncCommand(const TSyncProfile& p) const {
  const std::string program = GlobalVars().AppPath;
  return {program + "cwrsync.sh",
          p.user + "@" + p.Host + "::" + p.src_dir,
          p.dest_dir,
          p.copy_dest,
          FRSyncPath,
          FLogFile,
          program + "rules-" + p.profile_name + ".txt",
          p.extra_rsync_options};
}

std::string TTillupdate::CheckProfile(const TSyncProfile& p) const {
  if (!IsValidProfileName(p.profile_name)) return "имя профиля [" + p.profile_name + "]";
  if (!IsValidUser(p.user)) return "user [" + p.user + "]";
  if (!IsValidHostAddress(p.Host)) return "host [" + p.Host + "]";
  if (!IsNetworkHost(p.Host, ReadHostDomains(GlobalVars().SenderIni)))
    return "host [" + p.Host + "]: сервер вне доменов сети";
  if (p.src_dir.empty() || p.src_dir[0] == '-' || HasControl(p.src_dir)) return "dir [" + p.src_dir + "]";
  // Inside the installation also after its links are followed, and clear of
  // the folders of keys, certificates, databases and payment files: rsync
  // tells the server the checksums of the files it finds there, and deletes
  // there. No "." or ".." parts (a check cannot follow them through a folder
  // not yet there), and no link in the trees that leads elsewhere: rsync
  // looks for its basis files through them.
  const auto check_folder = [&](const char* key, const std::string& path) -> std::string {
    if (HasDotPart(path)) return std::string(key) + " [" + path + "]: \".\" или \"..\" в пути";
    if (!platform::IsPathInside(FInstallPath, path) || !IsInsideAfterLinks(FInstallPath, path))
      return std::string(key) + " [" + path + "]";
    const std::string folder = ProtectedFolderOf(path);
    if (!folder.empty()) return std::string(key) + " [" + path + "]: защищённая папка [" + folder + "]";
    const std::string link = LinkOutOfBounds(FInstallPath, path);
    if (!link.empty()) return std::string(key) + " [" + path + "]: " + link;
    return std::string();
  };
  if (std::string why = check_folder("dest_dir", p.dest_dir); !why.empty()) return why;
  if (!p.copy_dest.empty())
    if (std::string why = check_folder("copy_dest", p.copy_dest); !why.empty()) return why;
  const std::string refused = CheckRSyncOptions(p.extra_rsync_options);
  if (!refused.empty()) return "extra_rsync_options [" + refused + "]: опция не допускается";
  const std::string rule = CheckRSyncRules(GlobalVars().AppPath + "rules-" + p.profile_name + ".txt");
  if (!rule.empty()) return "rules [" + rule + "]";
  return std::string();
}

std::string TTillupdate::UnusableReason(const std::string& params) {
  TTillupdate t(stStartUpdate, params);
  t.ParseParams();
  t.LoadProfiles();
  if (t.FSyncProfiles.empty()) return "не указан профиль обновления";
  const std::string script = GlobalVars().AppPath + "cwrsync.sh";
  if (!platform::FileExists(script)) return "не найден файл [" + script + "]";
  const platform::IniFile ini(GlobalVars().UpdaterIni);
  for (const TSyncProfile& p : t.FSyncProfiles) {
    if (!ini.SectionExists(p.profile_name))
      return "профиль [" + p.profile_name + "] не описан в [" + GlobalVars().UpdaterIni + "]";
    const std::string refused = t.CheckProfile(p);
    if (!refused.empty()) return "недопустимый параметр профиля [" + p.profile_name + "]: " + refused;
  }
  return std::string();
}

int TTillupdate::ExecRSync(const TSyncProfile& profile) {
  const std::string script = GlobalVars().AppPath + "cwrsync.sh";
  if (!platform::FileExists(script)) {
    FLog.Add("Снхронизация не возможна", lmError, kLogName);
    FLog.Add("Не найден файл [" + script + "]", lmError, kLogName);
    return kRSyncScriptMissing;
  }
  const std::string refused = CheckProfile(profile);
  if (!refused.empty()) {
    FLog.Add("Снхронизация не возможна", lmError, kLogName);
    FLog.Add("Недопустимый параметр профиля [" + profile.profile_name + "]: " + refused, lmError, kLogName);
    return kRSyncRefused;
  }
  const std::vector<std::string> argv = RSyncCommand(profile);
  std::string line;
  for (const std::string& a : argv) line += "\"" + a + "\" ";
  FLog.Add("ExecRSync: " + line, kLogName);

  const platform::SpawnResult r = platform::SpawnAndWait(argv, RunTimeoutMs);
  int result = 0;
  switch (r.kind) {
    case platform::SpawnResult::Kind::Exited:
      // The script's status as a signed byte, so "exit -1" reads as -1.
      result = r.exit_code > 127 && r.exit_code < 256 ? r.exit_code - 256 : r.exit_code;
      break;
    case platform::SpawnResult::Kind::TimedOut: result = kRunWaitTimeout; break;
    case platform::SpawnResult::Kind::StartFailed: result = r.error; break;
  }
  FLog.Add("Exit code: " + std::to_string(result), kLogName);
  return result;
}

void TTillupdate::autoUpdate() {
  bool need_restart = false;
  try {
    for (const TSyncProfile& p : FSyncProfiles) {
      int attempt = 0;
      int result = 0;
      do {
        FLog.Add("Запуск обновления [" + p.profile_name + "].", kLogName);
        ++attempt;
        if (p.retry_count > 1)
          FLog.Add("Попытка #" + std::to_string(attempt) + " из " + std::to_string(p.retry_count) + ".", kLogName);
        result = ExecRSync(p);
        if (result == -1 || result == -3) {
          const std::chrono::seconds wait(p.retry_interval > 0 ? p.retry_interval : 0);
          if (Sleep) Sleep(wait);
          else std::this_thread::sleep_for(wait);
        }
      } while (result != 0 && attempt < p.retry_count);
      if (result == 0) {
        FSndIni.WriteString("hashes", p.profile_name, p.profile_hash);
        SetFlag("update_" + p.profile_name);
        if (p.replace_after_reboot) need_restart = true;
      }
    }
  } catch (const std::exception& e) {
    FLog.Add("autoUpdate: " + ClassName(e) + " " + e.what(), lmError, kLogName);
  }
  if (need_restart && OnNeedRestart) {
    try {
      Synchronize([this] {
        if (OnNeedRestart) OnNeedRestart();
      });
    } catch (const std::exception& e) {
      FLog.Add("autoUpdate: " + ClassName(e) + " " + e.what(), lmError, kLogName);
    }
  }
}

}  // namespace tp
