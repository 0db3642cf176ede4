/*
 * Wraps zlib for a compressed byte stream in both directions. Each Write is deflated and
 * sync-flushed, so the peer can inflate it at once. Feed accepts compressed bytes split anywhere,
 * keeps the unconsumed ones and returns at most `limit` bytes of output. Each zlib failure throws
 * EZlibError.
 */
#include "printgate/zlib_stream.h"

#include <zlib.h>

#include <algorithm>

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
    // Z_SYNC_FLUSH ends each call's output on a byte boundary. Z_BUF_ERROR only means no progress
    // was possible.
    const int rc = deflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw EZlibError("deflate failed");
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

struct TInflateStream::Impl {
  z_stream z{};
  bool ended = false;
  std::string held;   // compressed bytes not yet inflated
  bool more = false;  // the last call stopped at its limit
};

TInflateStream::TInflateStream() : impl_(std::make_unique<Impl>()) {
  if (inflateInit2(&impl_->z, 15) != Z_OK) throw EZlibError("inflateInit2 failed");
}

TInflateStream::~TInflateStream() { inflateEnd(&impl_->z); }

bool TInflateStream::HasPending() const { return !impl_->ended && (impl_->more || !impl_->held.empty()); }

std::string TInflateStream::Feed(const char* data, std::size_t size, std::size_t limit) {
  if (impl_->ended) throw EZlibError("Data after the end of the compressed stream");
  std::string& held = impl_->held;
  // An empty call still works through held bytes, so HasPending can be drained with no new input.
  if (size > 0) held.append(data, size);
  z_stream& z = impl_->z;
  z.next_in = reinterpret_cast<Bytef*>(held.data());
  z.avail_in = static_cast<uInt>(held.size());
  std::string out;
  char buf[16384];
  impl_->more = false;
  while (out.size() < limit) {
    // Output never passes the limit; with limit 20000 the second pass gets only 3616 bytes of
    // room.
    const std::size_t room = std::min(sizeof buf, limit - out.size());
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, room - z.avail_out);
    if (rc == Z_STREAM_END) {
      impl_->ended = true;
      if (z.avail_in > 0) throw EZlibError("Data after the end of the compressed stream");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw EZlibError(std::string("Broken compressed stream: ") + (z.msg ? z.msg : "error"));
    // Output room left over: all input is used and nothing more is pending.
    if (z.avail_out != 0) break;
    // When the output reached the limit with the buffer full, more input may still inflate;
    // HasPending reports it.
    impl_->more = out.size() >= limit;
  }
  // Drops only the consumed prefix: 100 held, 40 left in avail_in, erases 60 and keeps the tail
  // for the next Feed.
  held.erase(0, held.size() - z.avail_in);
  return out;
}

}  // namespace tp::printgate
