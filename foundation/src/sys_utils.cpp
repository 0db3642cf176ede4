#include "foundation/sys_utils.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "foundation/global_vars.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tp {
namespace fs = std::filesystem;

std::string GetConnectionKindText() {
  // A default route means a connection; its interface tells the kind.
  std::ifstream in("/proc/net/route");
  std::string line, iface;
  bool connected = false;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string name, dest;
    ss >> name >> dest;
    if (dest == "00000000") {
      connected = true;
      iface = name;
      break;
    }
  }
  if (!connected) return "Отсутствует.";
  std::string result;
  if (iface.rfind("ppp", 0) == 0 || iface.rfind("wwan", 0) == 0) result = "Модем.";
  else result = "Локальная сеть.";
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      result = "Прокси.";
      break;
    }
  }
  return result;
}

std::string GetCmdLineParam(const std::vector<std::string>& args, const std::string& name) {
  const std::string want = platform::LowerCase(name);
  for (const auto& a : args) {
    size_t eq = a.find('=');
    if (eq == std::string::npos) continue;
    if (platform::LowerCase(a.substr(0, eq)) == want) return a.substr(eq + 1);
  }
  return std::string();
}

std::string GetCmdLineParam(const std::string& name) { return GetCmdLineParam(platform::CommandLineArgs(), name); }

std::string FixPathDelimiters(const std::string& text) { return platform::ToNativeSeparators(text); }

int ShellDeleteDir(const std::string& folder) {
  std::string raw = platform::ToNativeSeparators(folder);
  if (raw.empty()) return EINVAL;
  std::stringstream parts(raw);
  for (std::string part; std::getline(parts, part, '/');)
    if (part == "..") return EINVAL;
  std::string path = platform::ExcludeTrailingSlash(platform::ExpandPath(raw));
  // The root and the folders right below it are never deleted.
  if (path.size() <= 1 || path.find('/', 1) == std::string::npos) return EPERM;
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return ENOENT;
  if (!fs::is_directory(st)) return ENOTDIR;  // a link to a folder is not entered
  fs::remove_all(path, ec);
  return ec ? (ec.value() ? ec.value() : EIO) : 0;
}

bool DeleteDir(const std::string& folder) { return ShellDeleteDir(folder) == 0; }

namespace {
void ListFiles(const fs::path& dir, const std::string& shown_dir, const std::regex* re,
               std::vector<std::string>* list, bool with_path, bool recursive) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    std::error_code sec;
    if (entry.is_directory(sec)) {
      if (recursive && !entry.is_symlink(sec))
        ListFiles(entry.path(), shown_dir + name + "/", re, list, with_path, recursive);
      continue;
    }
    if (re && !std::regex_search(name, *re)) continue;
    list->push_back(with_path ? shown_dir + name : name);
  }
}
}  // namespace

bool GetFileList(const std::string& folder, const std::string& filter, std::vector<std::string>* list,
                 bool with_path, bool recursive) {
  if (folder.empty() || !list) return true;
  std::regex re;
  if (!filter.empty()) {
    try {
      re = std::regex(filter, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      return false;
    }
  }
  std::string dir = platform::IncludeTrailingSlash(platform::ToNativeSeparators(folder));
  ListFiles(dir, dir, filter.empty() ? nullptr : &re, list, with_path, recursive);
  return true;
}

std::string GetSpecialFolderPath(int csidl, bool create) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string path;
  switch (csidl) {
    case CSIDL_APPDATA:
    case CSIDL_LOCAL_APPDATA:
    case CSIDL_COMMON_APPDATA: path = platform::XdgDataHome(); break;
    case CSIDL_INTERNET_CACHE: path = platform::XdgCacheHome(); break;
    case CSIDL_PERSONAL: path = home.empty() ? "" : home + "/Documents/"; break;
    case CSIDL_DESKTOPDIRECTORY: path = home.empty() ? "" : home + "/Desktop/"; break;
    default: return std::string();
  }
  if (path.empty()) return path;
  if (create && !platform::ForceDirectories(path)) return std::string();
  return path;
}

void SetFlag(const std::string& name) {
  try {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) return;
    const std::string dir = GlobalVars().FlagsPath;
    if (dir.empty() || !platform::ForceDirectories(dir)) return;
    std::ofstream out(dir + name, std::ios::binary | std::ios::trunc);
  } catch (...) {
  }
}

int RunAndWait(const std::vector<std::string>& argv, int /*show*/, int timeout_ms) {
  platform::SpawnResult r = platform::SpawnAndWait(argv, timeout_ms);
  switch (r.kind) {
    case platform::SpawnResult::Kind::StartFailed: return r.error;
    case platform::SpawnResult::Kind::TimedOut: return kRunWaitTimeout;
    case platform::SpawnResult::Kind::Exited: return r.exit_code;
  }
  return r.error;
}

platform::Guid NewGUID() { return platform::NewSequentialGuid(); }

}  // namespace tp
