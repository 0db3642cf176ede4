#include "zip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace tp::sim::zip {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Feeds deflate with `next(buf, &len, &last)` until the last piece.
template <typename Next>
std::string DeflateGzip(Next next) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out;
  char obuf[kChunk];
  bool last = false;
  while (!last) {
    const char* piece = nullptr;
    std::size_t len = 0;
    next(&piece, &len, &last);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece));
    z.avail_in = static_cast<uInt>(len);
    do {
      z.next_out = reinterpret_cast<Bytef*>(obuf);
      z.avail_out = sizeof obuf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(obuf, sizeof obuf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

bool RawInflate(const std::string& in, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out->clear();
  char buf[kChunk];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

std::string Gzip(const std::string& in) {
  std::size_t pos = 0;
  return DeflateGzip([&](const char** piece, std::size_t* len, bool* last) {
    *piece = in.data() + pos;
    *len = std::min(kChunk, in.size() - pos);
    pos += *len;
    *last = pos >= in.size();
  });
}

std::string GzipFill(char c, std::size_t count) {
  const std::string block(kChunk, c);
  std::size_t left = count;
  return DeflateGzip([&](const char** piece, std::size_t* len, bool* last) {
    *piece = block.data();
    *len = std::min(kChunk, left);
    left -= *len;
    *last = left == 0;
  });
}

}  // namespace tp::sim::zip
