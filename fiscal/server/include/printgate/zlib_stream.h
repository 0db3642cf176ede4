#pragma once
// The two zlib streams of one fiscal server connection: each write is
// compressed and ends with a sync flush; what arrives is inflated as it comes.
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace tp::printgate {

class EZlibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TDeflateStream {
 public:
  explicit TDeflateStream(int level = 9);
  ~TDeflateStream();
  TDeflateStream(const TDeflateStream&) = delete;
  TDeflateStream& operator=(const TDeflateStream&) = delete;
  // The compressed bytes of `plain`, ending with a sync flush (the first call
  // also carries the stream header).
  std::string Write(const std::string& plain);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TInflateStream {
 public:
  TInflateStream();
  ~TInflateStream();
  TInflateStream(const TInflateStream&) = delete;
  TInflateStream& operator=(const TInflateStream&) = delete;
  // The plain bytes of the compressed bytes received so far, at most `limit`
  // of them; what the limit holds back comes with the next calls (which may
  // pass no new bytes). A broken stream (or its end, which the peer never
  // sends) raises EZlibError.
  std::string Feed(const char* data, std::size_t size,
                   std::size_t limit = std::numeric_limits<std::size_t>::max());
  // Whether the limit held plain bytes back.
  bool HasPending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp::printgate
