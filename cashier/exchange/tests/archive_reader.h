/*
 * Test helpers that check what the archive writer produced. ReadArchive compares contents and
 * ReadLayout checks how they were packed. ReadLayout locates the next header through the start
 * header and, if the header is itself packed, decodes it with DecodeLzma. It then walks the main
 * streams with a Cursor through ReadStreams, which yields only the coders, properties and
 * per-folder stream counts. Every parse error, including running off the end of the buffer, is
 * thrown as std::runtime_error.
 */
#pragma once
// Reading 7z archives back in tests: the entries through libarchive, and the
// layout of the streams (folders, coders, streams per folder) from the
// archive's own header, decoded with liblzma.
#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tp::test {

// Path -> content of every file entry.
inline std::map<std::string, std::string> ReadArchive(const std::string& bytes) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  // Only the 7z format is enabled, so any other input fails here.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    throw std::runtime_error("not a 7z archive");
  }
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    if (n < 0) throw std::runtime_error(archive_error_string(a));
    // A repeated path overwrites the earlier content.
    out[archive_entry_pathname(e)] = data;
  }
  archive_read_free(a);
  return out;
}

struct SevenZipLayout {
  struct Folder {
    std::vector<std::string> coders;  // method ids as hex, e.g. "030101" for LZMA
    std::vector<std::string> props;   // coder properties as hex
    std::uint64_t streams = 1;        // files packed in the folder
  };
  std::vector<Folder> folders;
  bool encoded_header = false;
};

namespace detail {

class Cursor {
 public:
  Cursor(const std::string& b, std::size_t pos) : b_(b), p_(pos) {}
  // Every read goes through this bounds check, so truncated headers throw instead of reading past
  // the buffer.
  std::uint8_t Byte() {
    if (p_ >= b_.size()) throw std::runtime_error("7z header ends early");
    return static_cast<std::uint8_t>(b_[p_++]);
  }
  // Leading set bits of the first byte count the extra little-endian bytes, and the remaining low
  // bits become the top bits. For example, 0x05 gives 5, and 0x81 followed by 0x02 gives 0x02 | (1
  // << 8) = 258. A first byte of 0xFF takes all eight following bytes.
  std::uint64_t Number() {
    const std::uint8_t first = Byte();
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        const std::uint64_t high = first & (mask - 1u);
        return value | (high << (8 * i));
      }
      value |= static_cast<std::uint64_t>(Byte()) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  std::string Hex(std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t c = Byte();
      s += d[c >> 4];
      s += d[c & 15];
    }
    return s;
  }
  void Skip(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Byte();
  }
  // A non-zero first byte means every item has a digest. Otherwise a bit vector follows and its
  // set bits are counted; for count 10 that is two bytes. Each digest takes four bytes.
  void SkipDigests(std::uint64_t count) {
    const std::uint8_t all = Byte();
    std::uint64_t defined = count;
    if (!all) {
      defined = 0;
      for (std::uint64_t i = 0; i < (count + 7) / 8; ++i) defined += static_cast<std::uint64_t>(__builtin_popcount(Byte()));
    }
    Skip(4 * defined);
  }

 private:
  const std::string& b_;
  std::size_t p_;
};

struct Streams {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<SevenZipLayout::Folder> folders;
  std::vector<std::uint64_t> unpack_sizes;  // last output of each folder
};

// Pack info, folders and the first part of the substreams (enough for the layout).
inline Streams ReadStreams(Cursor& c) {
  Streams s;
  for (std::uint8_t id = c.Byte(); id != 0x00; id = c.Byte()) {
    if (id == 0x06) {  // pack info
      s.pack_pos = c.Number();
      const std::uint64_t n = c.Number();
      for (std::uint8_t t = c.Byte(); t != 0x00; t = c.Byte()) {
        if (t == 0x09) {
          // One size is read per pack stream, in the count read just before.
          for (std::uint64_t i = 0; i < n; ++i) s.pack_sizes.push_back(c.Number());
        } else if (t == 0x0A) {
          c.SkipDigests(n);
        } else {
          throw std::runtime_error("unexpected pack info property");
        }
      }
    } else if (id == 0x07) {  // unpack info
      if (c.Byte() != 0x0B) throw std::runtime_error("folders expected");
      const std::uint64_t n = c.Number();
      if (c.Byte() != 0) throw std::runtime_error("external folders");
      std::vector<std::uint64_t> outs;
      for (std::uint64_t f = 0; f < n; ++f) {
        SevenZipLayout::Folder folder;
        std::uint64_t total_in = 0, total_out = 0;
        const std::uint64_t coders = c.Number();
        for (std::uint64_t k = 0; k < coders; ++k) {
          const std::uint8_t flag = c.Byte();
          // The low nibble of the flag is the length of the method id, and bit 0x10 brings
          // explicit in and out counts.
          folder.coders.push_back(c.Hex(flag & 0x0F));
          std::uint64_t in = 1, out = 1;
          if (flag & 0x10) {
            in = c.Number();
            out = c.Number();
          }
          total_in += in;
          total_out += out;
          // Bit 0x20 means a length-prefixed property blob follows; coders without one get an
          // empty string so props stays index-aligned with coders.
          folder.props.push_back((flag & 0x20) ? c.Hex(c.Number()) : std::string());
        }
        // Bind pairs join all outputs but one, and each pair's two numbers are skipped.
        for (std::uint64_t k = 0; k + 1 < total_out; ++k) {
          c.Number();
          c.Number();
        }
        // Packed inputs are those left unbound. A single LZMA coder gives 1 - 0 = 1, and its index
        // is implied, so none is listed.
        const std::uint64_t packed = total_in - (total_out - 1);
        if (packed > 1)
          for (std::uint64_t k = 0; k < packed; ++k) c.Number();
        outs.push_back(total_out);
        s.folders.push_back(folder);
      }
      if (c.Byte() != 0x0C) throw std::runtime_error("unpack sizes expected");
      // One size follows for every output of every folder, in folder order; only each folder's
      // last one is kept.
      for (std::uint64_t f = 0; f < n; ++f)
        for (std::uint64_t k = 0; k < outs[f]; ++k) {
          const std::uint64_t size = c.Number();
          if (k + 1 == outs[f]) s.unpack_sizes.push_back(size);
        }
      for (std::uint8_t t = c.Byte(); t != 0x00; t = c.Byte()) {
        if (t == 0x0A) c.SkipDigests(n);
        else throw std::runtime_error("unexpected unpack info property");
      }
    } else if (id == 0x08) {  // substreams: only the count per folder is needed
      // Returns at once, leaving the substream sizes and digests unread; callers use only the
      // folders after this point.
      if (c.Byte() == 0x0D)
        for (auto& f : s.folders) f.streams = c.Number();
      return s;
    } else {
      throw std::runtime_error("unexpected streams property");
    }
  }
  return s;
}

inline std::string DecodeLzma(const std::string& props_hex, const std::string& packed, std::uint64_t size) {
  std::string props;
  // The hex written by Cursor::Hex is turned back into the raw property bytes.
  for (std::size_t i = 0; i + 1 < props_hex.size(); i += 2)
    props.push_back(static_cast<char>(std::stoi(props_hex.substr(i, 2), nullptr, 16)));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(props.data()), props.size()) !=
      LZMA_OK)
    throw std::runtime_error("bad LZMA properties");
  lzma_stream z = LZMA_STREAM_INIT;
  const lzma_ret init = lzma_raw_decoder(&z, filters);
  // The options allocated by lzma_properties_decode are freed once the decoder has been set up
  // from them.
  free(filters[0].options);
  if (init != LZMA_OK) throw std::runtime_error("lzma decoder");
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<const uint8_t*>(packed.data());
  z.avail_in = packed.size();
  z.next_out = reinterpret_cast<uint8_t*>(out.data());
  z.avail_out = out.size();
  lzma_ret rc = LZMA_OK;
  while (z.avail_out > 0 && rc == LZMA_OK) rc = lzma_code(&z, LZMA_RUN);
  lzma_end(&z);
  if (z.avail_out != 0) throw std::runtime_error("LZMA data ends early");
  return out;
}

}  // namespace detail

inline SevenZipLayout ReadLayout(const std::string& bytes) {
  // 32 bytes is the start header: the signature, then at byte 12 the little-endian offset of the
  // next header, counted from byte 32.
  if (bytes.size() < 32 || bytes.compare(0, 6, std::string("7z\xBC\xAF\x27\x1C", 6)) != 0)
    throw std::runtime_error("no 7z signature");
  std::uint64_t offset = 0;
  for (int i = 7; i >= 0; --i) offset = (offset << 8) | static_cast<std::uint8_t>(bytes[12 + i]);
  SevenZipLayout layout;
  std::string header;
  {
    detail::Cursor c(bytes, 32 + offset);
    const std::uint8_t kind = c.Byte();
    if (kind == 0x17) {  // the header itself is packed
      layout.encoded_header = true;
      detail::Streams s = detail::ReadStreams(c);
      // Only a header packed as one single-coder LZMA folder is decoded here.
      if (s.folders.size() != 1 || s.folders[0].coders.size() != 1 || s.folders[0].coders[0] != "030101")
        throw std::runtime_error("header packed with another method");
      // The pack position is also counted from byte 32. The unpacked size tells DecodeLzma how
      // much output to expect.
      header = detail::DecodeLzma(s.folders[0].props[0], bytes.substr(32 + s.pack_pos, s.pack_sizes.at(0)),
                                  s.unpack_sizes.at(0));
    } else if (kind == 0x01) {
      header = bytes.substr(32 + offset);
    } else {
      throw std::runtime_error("unknown header kind");
    }
  }
  detail::Cursor c(header, 0);
  if (c.Byte() != 0x01) throw std::runtime_error("header expected");
  // An empty property list leaves folders empty; anything but main streams first is rejected.
  for (std::uint8_t id = c.Byte(); id != 0x00; id = c.Byte()) {
    if (id == 0x04) {  // main streams
      layout.folders = detail::ReadStreams(c).folders;
      break;
    }
    throw std::runtime_error("unexpected header property");
  }
  return layout;
}

}  // namespace tp::test
