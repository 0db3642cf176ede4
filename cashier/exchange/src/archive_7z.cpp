/*
 * Packs every regular file under a folder into a 7z archive with LZMA compression at level 9, and
 * returns false with a message on any failure. The file list is gathered and sorted first. Each
 * file then gets a header built from stat, and its bytes are streamed through a 64 KiB buffer.
 * Check turns libarchive error codes into exceptions, so one catch block reports the failure and
 * deletes the partly written archive.
 */
#include "exchange/archive_7z.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tp {
namespace {

namespace fs = std::filesystem;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFreer {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Only codes below ARCHIVE_WARN throw: ARCHIVE_OK and ARCHIVE_WARN pass, while ARCHIVE_FAILED and
// ARCHIVE_FATAL end the whole archive.
void Check(archive* a, int rc, const char* step) {
  if (rc < ARCHIVE_WARN) {
    const char* msg = archive_error_string(a);
    throw std::runtime_error(std::string(step) + ": " + (msg ? msg : "libarchive error"));
  }
}

}  // namespace

bool Write7zArchive(const std::string& archive_path, const std::string& root_dir, std::string* error) {
  try {
    // Files in a fixed order, so the same folder gives the same archive.
    std::vector<fs::path> files;
    const fs::path root(root_dir);
    // Throws when the root is missing or unreadable, which reaches the catch below and returns
    // false.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());

    std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
    if (!a) throw std::runtime_error("archive_write_new");
    Check(a.get(), archive_write_set_format_7zip(a.get()), "format");
    Check(a.get(), archive_write_set_format_option(a.get(), "7zip", "compression", "lzma1"), "compression");
    Check(a.get(), archive_write_set_format_option(a.get(), "7zip", "compression-level", "9"), "level");
    Check(a.get(), archive_write_open_filename(a.get(), archive_path.c_str()), "open");

    std::vector<char> buf(1 << 16);
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + file.string());
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot read " + file.string());
      std::unique_ptr<archive_entry, EntryFreer> entry(archive_entry_new());
      // Stored names are relative to the root with forward slashes, so root/a/b.txt is stored as
      // a/b.txt.
      archive_entry_set_pathname_utf8(entry.get(), file.lexically_relative(root).generic_string().c_str());
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0644);
      archive_entry_set_size(entry.get(), st.st_size);
      archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      Check(a.get(), archive_write_header(a.get(), entry.get()), "header");
      // The file may still grow while it is read: exactly the size in the header is written.
      std::int64_t left = st.st_size;
      while (left > 0) {
        in.read(buf.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()))));
        std::streamsize got = in.gcount();
        if (got <= 0) {
          // The file shrank: the rest is filled with zeros.
          std::fill(buf.begin(), buf.end(), 0);
          // Example: the header says 100000 bytes but the file has shrunk to 70000. The reads give
          // 65536, then 4464, then a gcount of 0, so the remaining 30000 bytes are written as
          // zeros; clear() lets later reads be tried again.
          got = static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
          in.clear();
        }
        if (archive_write_data(a.get(), buf.data(), static_cast<std::size_t>(got)) < 0)
          Check(a.get(), ARCHIVE_FATAL, "data");
        left -= got;
      }
    }
    Check(a.get(), archive_write_close(a.get()), "close");
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    // The archive object lives inside the try block, so it is already freed and its file closed
    // before this removal runs.
    std::error_code ec;
    fs::remove(archive_path, ec);
    return false;
  }
}

}  // namespace tp
