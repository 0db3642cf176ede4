/*
 * Reads and edits INI files line by line, keeping the rest of the file's text as it was. Each call
 * loads the whole file into a Document of raw lines, noting the byte order mark and CRLF line
 * ends, and nothing is cached between calls. Sections and keys are matched with ASCII letters
 * case-insensitive. Writes go through Modify: it locks the containing folder with flock, reloads
 * the file and applies a change. If the change reports an edit, the file is written to a temporary
 * file that is renamed over the original.
 */
#include "platform/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/paths.h"

namespace tp::platform {
namespace {

// Bytes at or above 0x80 are compared exactly, so non-ASCII names are case-sensitive.
bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x < 0x80) x = static_cast<unsigned char>(std::tolower(x));
    if (y < 0x80) y = static_cast<unsigned char>(std::tolower(y));
    if (x != y) return false;
  }
  return true;
}

// Spaces and all control characters count as blank.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

struct Line {
  std::string text;  // raw line without its end
};

struct Document {
  bool bom = false;
  bool crlf = false;
  std::vector<std::string> lines;
};

// Text after ']' is ignored and the name is trimmed, so "[ Main ] x" gives "Main".
bool IsSectionLine(const std::string& line, std::string* name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  if (name) *name = Trim(t.substr(1, close - 1));
  return true;
}

// Lines that start with ';' or '#' are comments. A value wrapped in a matching pair of quotes
// loses them, so a = "b c" gives b c.
bool IsKeyLine(const std::string& line, std::string* key, std::string* value) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == ';' || t[0] == '#') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  if (key) *key = Trim(t.substr(0, eq));
  if (value) {
    std::string v = Trim(t.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    *value = v;
  }
  return true;
}

// A missing or unreadable file gives an empty Document, so reads return defaults and writes create
// the file. A final line end does not add an empty last line. One CRLF anywhere makes Save use
// CRLF for every line.
Document Load(const std::string& path) {
  Document doc;
  std::ifstream in(path, std::ios::binary);
  if (!in) return doc;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  if (data.size() >= 3 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    doc.bom = true;
    data.erase(0, 3);
  }
  doc.crlf = data.find("\r\n") != std::string::npos;
  size_t i = 0;
  while (i < data.size()) {
    size_t j = data.find('\n', i);
    if (j == std::string::npos) j = data.size();
    std::string line = data.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    doc.lines.push_back(line);
    i = j + 1;
  }
  return doc;
}

// Range [begin, end) of the lines of the first section with that name;
// begin is the header line. Returns false when absent.
bool FindSection(const Document& doc, const std::string& section, size_t* begin, size_t* end) {
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    std::string name;
    if (IsSectionLine(doc.lines[i], &name) && IEquals(name, section)) {
      size_t j = i + 1;
      while (j < doc.lines.size() && !IsSectionLine(doc.lines[j], nullptr)) ++j;
      *begin = i;
      *end = j;
      return true;
    }
  }
  return false;
}

// Returns the first matching key in the section; later duplicates are not seen.
bool FindKey(const Document& doc, size_t begin, size_t end, const std::string& key, size_t* at,
             std::string* value) {
  for (size_t i = begin + 1; i < end; ++i) {
    std::string k;
    if (IsKeyLine(doc.lines[i], &k, value) && IEquals(k, key)) {
      *at = i;
      return true;
    }
  }
  return false;
}

// Holds an exclusive flock on the directory until destruction, retrying when a signal interrupts
// the wait. This serializes Modify among all users of this lock on files in the same folder.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw IniError("Cannot open folder " + dir + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int e = errno;
        ::close(fd_);
        throw IniError("Cannot lock folder " + dir + ": " + std::strerror(e));
      }
    }
  }
  ~FolderLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// A key named like a password ("*pass*", any case).
bool IsSecretKey(const std::string& key) {
  std::string k = key;
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k.find("pass") != std::string::npos;
}

// Every line gets a line end, including the last. The temporary file sits next to the target, so
// rename replaces it in one step.
void Save(const std::string& path, const Document& doc, bool owner_only) {
  std::string eol = doc.crlf ? "\r\n" : "\n";
  std::string data = doc.bom ? "\xEF\xBB\xBF" : "";
  for (const auto& l : doc.lines) data += l + eol;
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw IniError("Cannot write " + path + ": " + std::strerror(errno));
  // A new file may hold passwords: for the owner only. A file that exists
  // keeps its mode, unless it now receives a password.
  struct stat st {};
  mode_t mode = 0600;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Clears group and other bits, so 0644 becomes 0600.
  if (owner_only) mode &= 0700;
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(name.data());
      throw IniError("Cannot write " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(name.data(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(name.data());
    throw IniError("Cannot replace " + path + ": " + std::strerror(e));
  }
}

// An empty folder part means the current directory.
void Modify(const std::string& path, const std::function<bool(Document&)>& change, bool owner_only = false) {
  std::string dir = ExtractFilePath(ExpandPath(path));
  if (dir.empty()) dir = "./";
  FolderLock lock(dir);
  Document doc = Load(path);
  if (change(doc)) Save(path, doc, owner_only);
}

}  // namespace

IniFile::IniFile(std::string path) : path_(ToNativeSeparators(path)) {}

// Only the first section with that name is searched.
std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& def) const {
  Document doc = Load(path_);
  size_t b, e, at;
  std::string value;
  if (!FindSection(doc, section, &b, &e)) return def;
  if (!FindKey(doc, b, e, key, &at, &value)) return def;
  return value;
}

bool IniFile::ValueExists(const std::string& section, const std::string& key) const {
  Document doc = Load(path_);
  size_t b, e, at;
  return FindSection(doc, section, &b, &e) && FindKey(doc, b, e, key, &at, nullptr);
}

bool IniFile::SectionExists(const std::string& section) const {
  Document doc = Load(path_);
  size_t b, e;
  return FindSection(doc, section, &b, &e);
}

// Sections are returned in file order; names that differ only in ASCII case count as duplicates
// and are dropped.
std::vector<std::string> IniFile::ReadSections() const {
  Document doc = Load(path_);
  std::vector<std::string> out;
  for (const auto& l : doc.lines) {
    std::string name;
    if (IsSectionLine(l, &name)) {
      bool dup = false;
      for (const auto& n : out) dup = dup || IEquals(n, name);
      if (!dup) out.push_back(name);
    }
  }
  return out;
}

std::vector<std::string> IniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> keys;
  for (auto& kv : ReadSectionValues(section)) keys.push_back(kv.first);
  return keys;
}

// For a key that appears more than once, the first value wins.
std::vector<std::pair<std::string, std::string>> IniFile::ReadSectionValues(
    const std::string& section) const {
  Document doc = Load(path_);
  std::vector<std::pair<std::string, std::string>> out;
  size_t b, e;
  if (!FindSection(doc, section, &b, &e)) return out;
  for (size_t i = b + 1; i < e; ++i) {
    std::string k, v;
    if (!IsKeyLine(doc.lines[i], &k, &v)) continue;
    bool dup = false;
    for (const auto& kv : out) dup = dup || IEquals(kv.first, k);
    if (!dup) out.emplace_back(k, v);
  }
  return out;
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  // Rejects empty names and characters that would break the line structure: ']' in a section, '='
  // in a key, and line breaks anywhere.
  if (section.empty() || key.empty() || section.find_first_of("]\r\n") != std::string::npos ||
      key.find_first_of("=\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
    throw IniError("Invalid INI name or value for " + path_);
  Modify(path_, [&](Document& doc) {
    size_t b, e, at;
    std::string line = key + "=" + value;
    if (!FindSection(doc, section, &b, &e)) {
      // A new section goes at the end, after a blank line unless the file is empty or already ends
      // blank.
      if (!doc.lines.empty() && !Trim(doc.lines.back()).empty()) doc.lines.push_back("");
      doc.lines.push_back("[" + section + "]");
      doc.lines.push_back(line);
      return true;
    }
    if (FindKey(doc, b, e, key, &at, nullptr)) {
      doc.lines[at] = line;
      return true;
    }
    // After the last non-blank line of the section.
    size_t pos = e;
    while (pos > b + 1 && Trim(doc.lines[pos - 1]).empty()) --pos;
    doc.lines.insert(doc.lines.begin() + static_cast<long>(pos), line);
    return true;
  }, IsSecretKey(key));
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
  // A missing file is left missing rather than created.
  if (!FileExists(path_)) return;
  Modify(path_, [&](Document& doc) {
    size_t b, e, at;
    // Returning false leaves the file unwritten.
    if (!FindSection(doc, section, &b, &e) || !FindKey(doc, b, e, key, &at, nullptr)) return false;
    doc.lines.erase(doc.lines.begin() + static_cast<long>(at));
    return true;
  });
}

void IniFile::EraseSection(const std::string& section) {
  if (!FileExists(path_)) return;
  Modify(path_, [&](Document& doc) {
    size_t b, e;
    if (!FindSection(doc, section, &b, &e)) return false;
    // Removes everything from the header to the next section header, including comments and blank
    // lines.
    doc.lines.erase(doc.lines.begin() + static_cast<long>(b), doc.lines.begin() + static_cast<long>(e));
    return true;
  });
}

}  // namespace tp::platform
