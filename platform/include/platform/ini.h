#pragma once
// INI profile files with the semantics of the Windows profile functions:
// section and key names compare without regard to ASCII letter case, values
// are trimmed (one pair of enclosing quotes is removed), a missing file or key
// reads as the default, a write creates the file and the section, and the
// order of sections, keys, comments and unknown lines is kept.
// Each write re-reads the file under a lock on its folder and replaces it
// atomically (temporary file + rename), so concurrent writers lose nothing.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tp::platform {

class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  explicit IniFile(std::string path);
  const std::string& FileName() const { return path_; }

  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  bool SectionExists(const std::string& section) const;
  std::vector<std::string> ReadSections() const;
  // Keys of a section in file order.
  std::vector<std::string> ReadSection(const std::string& section) const;
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(
      const std::string& section) const;

  // Writes fail with IniError (a folder that cannot be written, and so on).
  // A new file is the owner's only; a file that receives a key named like a
  // password ("*pass*", any case) becomes the owner's only as well.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void DeleteKey(const std::string& section, const std::string& key);
  void EraseSection(const std::string& section);

 private:
  std::string path_;
};

}  // namespace tp::platform
