/*
 * Scales 8-bit RGB or RGBA pixel buffers to a new size by bilinear interpolation done wholly in
 * integer arithmetic. ResizePngImage checks the image's format and buffer length, then hands the
 * pixels to ResizeBilinear. Only after that call returns does it replace the pixels, width and
 * height, so a throw from either function leaves the image as it was.
 */
#include "ui_core/png_resize.h"

#include <algorithm>
#include <stdexcept>

namespace tp {

namespace {
// Upper bound for each side of both the source and the target; with it, w*h times 255 times four
// stays well inside 64-bit range.
constexpr int kMaxSide = 16384;
}  // namespace

std::vector<std::uint8_t> ResizeBilinear(const std::uint8_t* src, int sw, int sh, int channels, int w, int h) {
  if (sw < 1 || sh < 1 || w < 1 || h < 1 || sw > kMaxSide || sh > kMaxSide || w > kMaxSide || h > kMaxSide ||
      channels < 1 || channels > 4)
    throw std::runtime_error("Invalid image size");
  std::vector<std::uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(channels));
  // Reads one sample widened to 64 bits so the weight products below cannot overflow; it does no
  // bounds check, so src must hold sw*sh*channels bytes.
  const auto at = [&](int x, int y, int c) -> std::int64_t {
    return src[(static_cast<size_t>(y) * static_cast<size_t>(sw) + static_cast<size_t>(x)) * static_cast<size_t>(channels) +
               static_cast<size_t>(c)];
  };
  // Position x * (sw - 1) / w kept as an exact fraction: x0 + rx / w.
  const std::int64_t den = static_cast<std::int64_t>(w) * h;
  size_t o = 0;
  for (int y = 0; y < h; ++y) {
    // The source row for target row y is y*(sh-1)/h, split into a whole part y0 and a remainder ry
    // over h; for example sh=5, h=2, y=1 gives ny=4, y0=2, ry=0.
    const std::int64_t ny = static_cast<std::int64_t>(y) * (sh - 1);
    const int y0 = static_cast<int>(ny / h);
    const std::int64_t ry = ny % h;
    // The clamp matters only when sh is 1, where y0 and y1 are both 0; otherwise y0 stays below
    // sh-1.
    const int y1 = std::min(y0 + 1, sh - 1);
    for (int x = 0; x < w; ++x) {
      const std::int64_t nx = static_cast<std::int64_t>(x) * (sw - 1);
      const int x0 = static_cast<int>(nx / w);
      const std::int64_t rx = nx % w;
      const int x1 = std::min(x0 + 1, sw - 1);
      for (int c = 0; c < channels; ++c) {
        // The four weights are (w-rx)(h-ry), rx(h-ry), (w-rx)ry and rx*ry, which sum to den, so
        // the result stays within 0..255.
        const std::int64_t sum = at(x0, y0, c) * (w - rx) * (h - ry) + at(x1, y0, c) * rx * (h - ry) +
                                 at(x0, y1, c) * (w - rx) * ry + at(x1, y1, c) * rx * ry;
        // Adding den/2 before dividing rounds to nearest instead of truncating.
        out[o++] = static_cast<std::uint8_t>((sum + den / 2) / den);
      }
    }
  }
  return out;
}

void ResizePngImage(TPngImage& Image, int Width, int Height) {
  int channels = 0;
  if (Image.BitDepth == 8 && Image.ColorType == TPngColorType::RGB) channels = 3;
  if (Image.BitDepth == 8 && Image.ColorType == TPngColorType::RGBA) channels = 4;
  if (channels == 0) throw std::runtime_error("Only COLOR_RGBALPHA and COLOR_RGB formats are supported");
  if (Image.Width < 1 || Image.Height < 1 ||
      Image.Pixels.size() != static_cast<size_t>(Image.Width) * static_cast<size_t>(Image.Height) * channels)
    throw std::runtime_error("Invalid image size");
  Image.Pixels = ResizeBilinear(Image.Pixels.data(), Image.Width, Image.Height, channels, Width, Height);
  Image.Width = Width;
  Image.Height = Height;
}

}  // namespace tp
