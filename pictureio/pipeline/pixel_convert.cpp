/*
 * Converts image-array pixels (bottom-up rows of 4-byte B G R A) into top-down buffers laid out
 * for each bitmap type, and copies locked bitmap rows back into the array layout.
 * ConvertForBitmapType maps the type to a format and sizes a buffer with padded rows. Type 6 is
 * dithered first. Each row is then filled by a packer chosen from the type. The three grey packers
 * differ only in how one pixel's three colour bytes become a single value.
 */
#include "pictureio/pipeline/pixel_convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "pictureio/pipeline/dither.h"

namespace koa::pictureio {
namespace {

// Pixels are moved as 32-bit words with blue in the lowest byte.
static_assert(std::endian::native == std::endian::little);

// The midpoint of the brightest and darkest channel: B 10, G 200, R 100 gives (200 + 10) / 2 =
// 105.
inline uint8_t MidGrey(const uint8_t* p) {
  const int hi = std::max({p[0], p[1], p[2]});
  const int lo = std::min({p[0], p[1], p[2]});
  return static_cast<uint8_t>((hi + lo) / 2);
}

// Weights red (p[2]), green and blue, then truncates: pure red 255 gives 76.
inline uint8_t WeightedGrey(const uint8_t* p) {
  return static_cast<uint8_t>(0.30 * p[2] + 0.59 * p[1] + 0.11 * p[0]);
}

inline uint8_t MaxGrey(const uint8_t* p) {
  return std::max({p[0], p[1], p[2]});
}

template <typename GreyFn>
void PackGrey(const uint8_t* src, int width, uint8_t* dst, GreyFn grey) {
  for (int x = 0; x < width; ++x, src += 4) dst[x] = grey(src);
}

// Sets a bit for each pixel whose mid grey is 127 or more, leftmost pixel in the top bit (pixel 9
// sets 0x40 in byte 1); bits are never cleared, so the row must start zeroed.
void PackMono(const uint8_t* src, int width, uint8_t* dst) {
  for (int x = 0; x < width; ++x, src += 4) {
    if (MidGrey(src) >= 127) dst[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
  }
}

}  // namespace

// Any value outside 0 to 4, negatives included, gives 1 bpp.
ScratchFormat FormatForBitmapType(int bitmap_type) {
  switch (bitmap_type) {
    case 0:
      return ScratchFormat::kArgb32;
    case 1:
      return ScratchFormat::kRgb24;
    case 2:
    case 3:
    case 4:
      return ScratchFormat::kGrey8;
    default:
      return ScratchFormat::kMono1;
  }
}

bool ConvertForBitmapType(uint8_t* bgra, int width, int height, int channels, int bitmap_type,
                          ScratchPixels& out) {
  out = ScratchPixels{};
  if (bgra == nullptr || channels != 4 || width <= 0 || height <= 0) return false;
  const ScratchFormat format = FormatForBitmapType(bitmap_type);
  int bits = 32;
  switch (format) {
    case ScratchFormat::kArgb32:
      bits = 32;
      break;
    case ScratchFormat::kRgb24:
      bits = 24;
      break;
    case ScratchFormat::kGrey8:
      bits = 8;
      break;
    case ScratchFormat::kMono1:
      bits = 1;
      break;
  }
  // A width of 10 at 24 bits is 240 bits, giving a stride of 32 bytes for 30 bytes of pixels.
  const int64_t stride = RowStride(static_cast<int64_t>(width) * bits);
  if (stride > std::numeric_limits<int>::max()) return false;
  const uint64_t size = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
  // A buffer above half the address range is refused before any allocation is tried.
  if (size > std::numeric_limits<size_t>::max() / 2) return false;

  // Dithering runs before allocation, so the caller's pixels change even if the allocation below
  // throws.
  if (bitmap_type == 6) DitherToBlackAndWhite(bgra, width, height);

  out.size = static_cast<size_t>(size);
  void* block = std::malloc(out.size);
  if (block == nullptr) throw std::bad_alloc();
  out.data.reset(static_cast<uint8_t*>(block));
  // Every type writes each byte of a row but the fill bytes; the fill bytes are cleared.
  if (format != ScratchFormat::kArgb32) {
    for (int y = 0; y < height; ++y) {
      // The bytes a row's pixels use, rounded up: 10 pixels at 1 bit use 2 of a 4-byte stride,
      // leaving 2 fill bytes to clear.
      const int64_t used = (static_cast<int64_t>(width) * bits + 7) / 8;
      std::memset(out.data.get() + static_cast<size_t>(y) * stride + used, 0,
                  static_cast<size_t>(stride - used));
    }
  }
  // The mono packer only sets bits, so its whole buffer starts at zero, fill bytes included.
  if (format == ScratchFormat::kMono1) std::memset(out.data.get(), 0, out.size);
  out.width = width;
  out.height = height;
  out.stride = static_cast<int>(stride);
  out.format = format;

  const size_t src_row = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    // The array's row 0 is the bottom of the picture; the bitmap's first row is its top.
    const uint8_t* src = bgra + static_cast<size_t>(height - 1 - y) * src_row;
    uint8_t* dst = out.data.get() + static_cast<size_t>(y) * out.stride;
    // Switches on the type rather than the format, so every type outside 0 to 4 takes the mono
    // packer, matching the format chosen above.
    switch (bitmap_type) {
      case 0:
        std::memcpy(dst, src, src_row);
        break;
      case 1:
        // Four bytes at a time; each pixel's fourth byte is overwritten by the next pixel.
        for (int x = 0; x + 1 < width; ++x) std::memcpy(dst + 3 * x, src + 4 * x, 4);
        // The last pixel takes three bytes, so the row's fill bytes stay zero.
        std::memcpy(dst + 3 * (width - 1), src + 4 * (width - 1), 3);
        break;
      case 2:
        PackGrey(src, width, dst, MidGrey);
        break;
      case 3:
        PackGrey(src, width, dst, WeightedGrey);
        break;
      case 4:
        PackGrey(src, width, dst, MaxGrey);
        break;
      default:
        PackMono(src, width, dst);
        break;
    }
  }
  return true;
}

// The reverse direction: the bitmap's top row lands in the array's last row.
void CopyRowsToBottomUpBgra(const uint8_t* src, int64_t src_stride, int bytes_per_pixel, int width,
                            int height, uint8_t* dst) {
  const size_t dst_row = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<int64_t>(height - 1 - y) * src_stride;
    uint8_t* d = dst + static_cast<size_t>(y) * dst_row;
    if (bytes_per_pixel == 4) {
      std::memcpy(d, s, dst_row);
      continue;
    }
    // Four bytes at a time, the last one replaced by an opaque alpha; the row's last pixel alone, so
    // nothing past the row is read.
    for (int x = 0; x + 1 < width; ++x) {
      uint32_t v;
      std::memcpy(&v, s + 3 * x, 4);
      // On a little-endian word the top byte is the fourth byte, the alpha; what was read there is
      // the next pixel's blue, and it is replaced.
      v |= 0xFF000000u;
      std::memcpy(d + 4 * x, &v, 4);
    }
    const uint8_t* last = s + 3 * (width - 1);
    uint8_t* out = d + 4 * (width - 1);
    out[0] = last[0];
    out[1] = last[1];
    out[2] = last[2];
    out[3] = 255;
  }
}

}  // namespace koa::pictureio
