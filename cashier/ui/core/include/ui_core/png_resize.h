#pragma once
// Bilinear resize of decoded PNG pixels (standard library only).
#include <cstdint>
#include <vector>

namespace tp {

enum class TPngColorType { Gray, RGB, Palette, GrayAlpha, RGBA };

// Decoded PNG pixels: rows top to bottom, 3 bytes a pixel for RGB, 4 for RGBA.
struct TPngImage {
  int Width = 0;
  int Height = 0;
  int BitDepth = 8;
  TPngColorType ColorType = TPngColorType::RGBA;
  std::vector<std::uint8_t> Pixels;
};

// Bilinear resize of packed pixels of `channels` bytes; reads only the
// sw * sh * channels bytes at `src`. A source under 2 pixels wide or high
// takes its edge pixel for the missing neighbour.
std::vector<std::uint8_t> ResizeBilinear(const std::uint8_t* src, int sw, int sh, int channels, int w, int h);

// Resizes an 8-bit RGB or RGBA image in place; any other kind raises
// std::runtime_error "Only COLOR_RGBALPHA and COLOR_RGB formats are supported".
void ResizePngImage(TPngImage& Image, int Width, int Height);

}  // namespace tp
