#pragma once
// Helpers shared by the bridge and payment page tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/global_vars.h"

namespace tp::test {

// Every copy of a named log under the log folder, concatenated (empty when
// it was not written).
inline std::string LogText(const std::string& name) {
  namespace fs = std::filesystem;
  std::string all;
  if (!fs::exists(GlobalVars().LogPath)) return all;
  for (const auto& e : fs::recursive_directory_iterator(GlobalVars().LogPath)) {
    if (e.path().filename() != name + ".log") continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    all += s.str();
  }
  return all;
}

}  // namespace tp::test
