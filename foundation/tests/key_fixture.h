#pragma once
// An installation in a temporary folder with a key file of known pieces.
#include <string>

#include "foundation/global_vars.h"
#include "temp_dir.h"

namespace tp::test {

inline const std::vector<std::string> kMoneyPieces = {"Qw7#kLp", "Zx9!mNb", "Hy3$Tr", "Uv5%We8&", "Io2^Pa4*Sd6("};
inline const std::vector<std::string> kSeedPieces = {"12", "34", "567", "890"};

// <tmp>/Program/ as the program folder, <tmp>/UserData/Config/Keys.ini written.
class Installation {
 public:
  explicit Installation(const std::vector<std::string>& args = {}, bool with_keys = true) {
    program_ = dir_ / "Program/";
    if (with_keys) WriteKeyFile(dir_ / "UserData/Config/Keys.ini", kMoneyPieces, kSeedPieces);
    InitGlobalVars(program_, args, true);
  }
  const std::string& root() const { return dir_.path(); }
  const std::string& program() const { return program_; }

 private:
  TempDir dir_;
  std::string program_;
};

}  // namespace tp::test
