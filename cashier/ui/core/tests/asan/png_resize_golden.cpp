// The resize goldens built with AddressSanitizer and UndefinedBehaviorSanitizer:
// every source lies in a heap block of exactly its size, so a read past an
// edge stops the program with a report.
#include <cstdio>
#include <memory>
#include <vector>

#include "ui_core/png_resize.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

// A copy in a block of exactly `bytes.size()` bytes.
std::unique_ptr<std::uint8_t[]> Exact(const std::vector<std::uint8_t>& bytes) {
  auto p = std::make_unique<std::uint8_t[]>(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = bytes[i];
  return p;
}

}  // namespace

int main() {
  // 3x3 RGBA to 2x2: target (x, y) samples source (x, y) exactly.
  std::vector<std::uint8_t> src;
  for (int i = 0; i < 9; ++i)
    for (int c = 0; c < 4; ++c) src.push_back(static_cast<std::uint8_t>(i * 20 + c * 3 + 1));
  auto block = Exact(src);
  const std::vector<std::uint8_t> want{1, 4, 7, 10, 21, 24, 27, 30, 61, 64, 67, 70, 81, 84, 87, 90};
  Check(tp::ResizeBilinear(block.get(), 3, 3, 4, 2, 2) == want, "3x3 RGBA to 2x2");

  // Sources under 2 pixels to 40x40: every target pixel is the source's.
  const int shapes[][3] = {{1, 1, 4}, {1, 1, 3}, {1, 3, 4}, {3, 1, 3}, {2, 2, 4}};
  for (const auto& s : shapes) {
    std::vector<std::uint8_t> one(static_cast<size_t>(s[0] * s[1] * s[2]));
    for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<std::uint8_t>(200 - i % static_cast<size_t>(s[2]));
    auto b = Exact(one);
    const std::vector<std::uint8_t> out = tp::ResizeBilinear(b.get(), s[0], s[1], s[2], 40, 40);
    bool same = out.size() == static_cast<size_t>(40 * 40 * s[2]);
    for (size_t i = 0; same && i < out.size(); ++i) same = out[i] == 200 - i % static_cast<size_t>(s[2]);
    Check(same, "narrow source to 40x40");
  }
  if (failures == 0) std::puts("png resize goldens passed");
  return failures == 0 ? 0 : 1;
}
