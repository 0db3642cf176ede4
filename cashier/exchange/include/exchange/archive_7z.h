#pragma once
// Writing 7z archives: LZMA at the highest level, one solid stream.
#include <string>

namespace tp {

// Packs every file below `root_dir` (folders recursed, paths relative to
// it, "/" as separator) into the 7z archive `archive`, replacing it. On
// failure the partial archive is removed and *error tells why.
bool Write7zArchive(const std::string& archive, const std::string& root_dir, std::string* error);

}  // namespace tp
