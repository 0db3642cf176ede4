// libFuzzer target: the gzip decoder of the server's replies.
#include <cstdint>
#include <string>

#include "exchange/https.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    const std::string out = tp::THTTPS::GzipDecode(body, 1u << 20);
    if (out.size() > (1u << 20)) __builtin_trap();
  } catch (const tp::EGzipError&) {
  }
  return 0;
}
