// Pure pixel work between the image array layout (bottom-up BGRA) and the bitmaps the pipelines save
// and load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace koa::pictureio {

// Stride in bytes of a row of n bits, padded to 32 bits.
constexpr int64_t RowStride(int64_t bits) {
  return ((bits + 31) / 32) * 4;
}

// Sets or clears bit `bit` (0 = most significant) of a byte.
inline void SetBit(uint8_t& byte, int bit, bool on) {
  const uint8_t mask = static_cast<uint8_t>(0x80u >> bit);
  byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// The layout of a converted picture, matching a GDI+ pixel format.
enum class ScratchFormat {
  kArgb32,  // 32 bpp ARGB (bitmap type 0)
  kRgb24,   // 24 bpp RGB (type 1)
  kGrey8,   // 8 bpp indexed with the grey palette (types 2 to 4)
  kMono1,   // 1 bpp, black at index 0 and white at index 1 (types 5 and 6)
};

// Pixels converted for one bitmap type: rows top of the picture first, each `stride` bytes.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
struct ScratchPixels {
  std::unique_ptr<uint8_t[], FreeDeleter> data;
  size_t size = 0;
  int width = 0;
  int height = 0;
  int stride = 0;
  ScratchFormat format = ScratchFormat::kArgb32;
};

// The format a bitmap type produces; types other than 0 to 6 behave as 5.
ScratchFormat FormatForBitmapType(int bitmap_type);

// Converts bottom-up BGRA pixels (the image array layout) for a bitmap type. Type 6 first reduces the
// caller's pixels in place to black and white. Fails (false) for null pixels, channels other than 4,
// a width or height not above 0, or a picture whose buffer would not fit in memory. Throws
// std::bad_alloc when memory runs out.
bool ConvertForBitmapType(uint8_t* bgra, int width, int height, int channels, int bitmap_type,
                          ScratchPixels& out);

// Copies rows of a locked bitmap (top row first, `src_stride` bytes apart, 3-byte B G R or 4-byte
// B G R A pixels) into `dst` as bottom-up BGRA: alpha 255 from 3-byte pixels.
void CopyRowsToBottomUpBgra(const uint8_t* src, int64_t src_stride, int bytes_per_pixel, int width,
                            int height, uint8_t* dst);

}  // namespace koa::pictureio
