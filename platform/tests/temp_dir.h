#pragma once
// A fresh temporary folder for one test. While the test suite runs under
// ctest, the folder lies under the build tree's common root (made by the
// suite's first fixture) and stays there for the secrets audit that scans
// everything the tests wrote once they have all ended; otherwise it lies in
// the system's temporary folder and is removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "build_paths.h"

namespace tp::test {

// The common root of the suite's temporary folders; empty when the suite
// does not run (no root made).
inline std::string SuiteTempRoot() {
  const std::string root = FindBuildPath("TILLPOST_TEST_TMP_ROOT");
  std::error_code ec;
  if (!root.empty() && std::filesystem::is_directory(root, ec)) return root;
  return std::string();
}

class TempDir {
 public:
  TempDir() {
    const std::string root = SuiteTempRoot();
    keep_ = !root.empty();
    std::string tmpl = ((keep_ ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) /
                        "tillpost-XXXXXX")
                           .string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? std::string(p) + "/" : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty() && !keep_) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // With a trailing '/'.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace tp::test
