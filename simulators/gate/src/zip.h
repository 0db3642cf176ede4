#pragma once
// zlib helpers of the stand-ins.
#include <cstddef>
#include <string>

namespace tp::sim::zip {

// Raw inflate (no zlib or gzip header); false on a damaged stream.
bool RawInflate(const std::string& in, std::string* out);
// One gzip member of `in`.
std::string Gzip(const std::string& in);
// One gzip member of `count` bytes `c`, made without holding them.
std::string GzipFill(char c, std::size_t count);

}  // namespace tp::sim::zip
