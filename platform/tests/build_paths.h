#pragma once
// Paths of the build tree and the checkout that tests need (programs,
// plug-ins, stand-ins, data folders). They are not compiled in: the build
// writes them to one file, "tillpost-build-paths" at the top of the build
// folder, one NAME=path a line, and a program finds it by looking upwards
// from its own folder, or where TILLPOST_BUILD_PATHS names it. The programs it
// starts inherit that name, so a copy of a helper program outside the build
// folder finds the file too. Two checkouts in different folders thus compile
// the same command lines and share the compiler cache.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace tp::test {

namespace build_paths_detail {

inline const std::map<std::string, std::string>& Table() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::filesystem::path file;
    if (const char* named = std::getenv("TILLPOST_BUILD_PATHS"); named && *named) {
      file = named;
    } else {
      std::error_code ec;
      std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
      for (; !ec && !dir.empty(); dir = dir.parent_path()) {
        std::error_code absent;
        if (std::filesystem::is_regular_file(dir / "tillpost-build-paths", absent)) {
          file = dir / "tillpost-build-paths";
          ::setenv("TILLPOST_BUILD_PATHS", file.c_str(), 0);
          break;
        }
        if (dir == dir.root_path()) break;
      }
    }
    std::ifstream in(file);
    for (std::string line; in && std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) t.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return t;
  }();
  return table;
}

}  // namespace build_paths_detail

// The path called `name`, or an empty string when the build gave none.
inline std::string FindBuildPath(const char* name) {
  const auto& t = build_paths_detail::Table();
  const auto it = t.find(name);
  return it == t.end() ? std::string() : it->second;
}

// The path called `name`; a program without it cannot test anything, so it
// stops at once and says which path it missed.
inline const char* BuildPath(const char* name) {
  const auto& t = build_paths_detail::Table();
  const auto it = t.find(name);
  if (it == t.end()) {
    std::fprintf(stderr, "no build path %s: tillpost-build-paths not found (above this program or in "
                 "TILLPOST_BUILD_PATHS) or lacks it\n", name);
    std::abort();
  }
  return it->second.c_str();
}

}  // namespace tp::test
