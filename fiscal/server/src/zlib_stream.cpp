#include "printgate/zlib_stream.h"

#include <zlib.h>

namespace tp::printgate {

struct TDeflateStream::Impl {
  z_stream z{};
};

TDeflateStream::TDeflateStream(int level) : impl_(std::make_unique<Impl>()) {
  if (deflateInit2(&impl_->z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EZlibError("deflateInit2 failed");
}

TDeflateStream::~TDeflateStream() { deflateEnd(&impl_->z); }

std::string TDeflateStream::Write(const std::string& plain) {
  z_stream& z = impl_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  std::string out;
  char buf[16384];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = deflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw EZlibError("deflate failed");
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

struct TInflateStream::Impl {
  z_stream z{};
  bool ended = false;
};

TInflateStream::TInflateStream() : impl_(std::make_unique<Impl>()) {
  if (inflateInit2(&impl_->z, 15) != Z_OK) throw EZlibError("inflateInit2 failed");
}

TInflateStream::~TInflateStream() { inflateEnd(&impl_->z); }

std::string TInflateStream::Feed(const char* data, std::size_t size) {
  if (impl_->ended) throw EZlibError("Data after the end of the compressed stream");
  z_stream& z = impl_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  std::string out;
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      impl_->ended = true;
      if (z.avail_in > 0) throw EZlibError("Data after the end of the compressed stream");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw EZlibError(std::string("Broken compressed stream: ") + (z.msg ? z.msg : "error"));
    // Output room left over: all input is used and nothing more is pending.
    if (z.avail_out != 0) break;
  }
  return out;
}

}  // namespace tp::printgate
