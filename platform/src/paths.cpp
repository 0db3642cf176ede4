/*
 * Builds and normalizes POSIX path strings and answers simple filesystem questions for the rest of
 * the platform layer. Backslashes are turned into forward slashes before any parsing, and
 * directory results carry a trailing slash. ExpandPath produces the absolute, dot-free form that
 * IsPathInside compares and SetProgramDirOverride stores. ProgramDir and the XDG helpers read
 * process state (a mutex-guarded override, /proc/self/exe, environment variables) and fall back to
 * the current or home directory when that state is missing.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace tp::platform {
namespace fs = std::filesystem;

namespace {
std::mutex g_override_mutex;
std::string g_override;

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to /tmp so callers still get a base directory.
  return home && *home ? std::string(home) : std::string("/tmp");
}

std::string XdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // Only absolute values are accepted; a relative value is ignored in favour of the home-based
  // fallback, e.g. HOME=/home/u gives "/home/u/.cache/".
  if (v && *v && v[0] == '/') return IncludeTrailingSlash(v);
  return IncludeTrailingSlash(HomeDir() + "/" + fallback);
}
}  // namespace

std::string ProgramDir() {
  {
    std::lock_guard lock(g_override_mutex);
    // The override wins over the executable's location and is returned exactly as stored.
    if (!g_override.empty()) return g_override;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the current working directory stands in.
  if (ec) return IncludeTrailingSlash(fs::current_path().string());
  return IncludeTrailingSlash(exe.parent_path().string());
}

void SetProgramDirOverride(const std::string& dir) {
  std::lock_guard lock(g_override_mutex);
  // An empty argument clears the override, restoring the /proc/self/exe lookup.
  g_override = dir.empty() ? std::string() : IncludeTrailingSlash(ExpandPath(dir));
}

std::string ToNativeSeparators(const std::string& path) {
  std::string r = path;
  for (char& c : r)
    if (c == '\\') c = '/';
  return r;
}

std::string ExpandPath(const std::string& path) {
  std::string p = ToNativeSeparators(path);
  if (p.empty()) return p;
  bool trailing = p.back() == '/';
  if (p.front() != '/') {
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();
    p = cwd + "/" + p;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  // The <= bound also handles the piece after the last slash, and empty pieces from doubled
  // slashes are skipped. Example: cwd "/home/u" and "a/./b/../c/" give "/home/u/a/c/" with the
  // trailing slash kept.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." at the root is dropped, so "/../x" becomes "/x"; resolution is textual and symlinks
      // are not followed.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string r;
  for (const auto& part : parts) r += "/" + part;
  if (r.empty()) return "/";
  if (trailing) r += "/";
  return r;
}

bool IsPathInside(const std::string& base, const std::string& path) {
  std::string b = ExcludeTrailingSlash(ExpandPath(base));
  std::string p = ExcludeTrailingSlash(ExpandPath(path));
  if (b.empty() || p.empty()) return false;
  if (b == "/") return true;
  // The separator check keeps siblings apart: base "/data" contains "/data/x" but not "/data2",
  // since p[5] is '2'.
  return p == b || (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/');
}

std::string ExtractFilePath(const std::string& path) {
  std::string p = ToNativeSeparators(path);
  size_t pos = p.rfind('/');
  // Keeps the final slash: "dir/f.txt" gives "dir/", a bare "f.txt" gives "".
  return pos == std::string::npos ? std::string() : p.substr(0, pos + 1);
}

std::string ExtractFileName(const std::string& path) {
  std::string p = ToNativeSeparators(path);
  size_t pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory, so "d.x/file" with ".txt" becomes
  // "d.x/file.txt".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

std::string IncludeTrailingSlash(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir;
  return dir + "/";
}

std::string ExcludeTrailingSlash(const std::string& dir) {
  if (dir.size() > 1 && dir.back() == '/') return dir.substr(0, dir.size() - 1);
  return dir;
}

std::string XdgDataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }
std::string XdgConfigHome() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
std::string XdgCacheHome() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

bool ForceDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(ToNativeSeparators(dir), ec);
  // The creation error is ignored; success is judged by whether the directory exists afterwards,
  // so an existing directory returns true.
  return fs::is_directory(ToNativeSeparators(dir), ec);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool DirectoryExists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace tp::platform
