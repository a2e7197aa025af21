// Pixel-format conversion, row by row through 32-bit ARGB, with direct paths for the common pairs.
#include <cstring>

#include "platform/gdiplus/image.h"

namespace Gdiplus::detail {
namespace {

// Byte order is fixed to little-endian whatever the host is.
inline uint16_t Load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Puts alpha in the top byte, then red, green and blue, as 0xAARRGGBB.
inline uint32_t Pack(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
  return a << 24 | r << 16 | g << 8 | b;
}
// The top bits are copied into the low bits, so 0 maps to 0, 31 to 255 and 16 to 132.
inline uint32_t Expand5(uint32_t v) {
  return (v << 3) | (v >> 2);
}
// Same idea for six bits: 63 maps to 255 and 32 to 130.
inline uint32_t Expand6(uint32_t v) {
  return (v << 2) | (v >> 4);
}

// Zero alpha gives 0, and the result is rounded and clamped because a stored channel may exceed
// its alpha. For example, 100 at alpha 128 gives 199.
inline uint32_t Unpremultiply(uint32_t c, uint32_t a) {
  if (a == 0) return 0;
  uint32_t v = (c * 255 + a / 2) / a;
  return v > 255 ? 255 : v;
}
// Rounds to nearest: 255 at alpha 128 gives 128.
inline uint32_t Premultiply(uint32_t c, uint32_t a) {
  return (c * a + 127) / 255;
}

}  // namespace

// Writes count pixels as 0xAARRGGBB. For 1- and 4-bit formats, src points at the byte holding
// pixel x0, and x0 picks the position inside it. Other formats ignore x0, so src must point at the
// pixel itself. Palette indices at or past Count read as opaque black.
void RowToArgb(const uint8_t* src, PixelFormat format, const ColorPalette& palette, int32_t x0, int32_t count,
               uint32_t* out) {
  auto pal = [&](uint32_t i) -> uint32_t { return i < palette.Count ? palette.Entries[i] : 0xFF000000u; };
  switch (format) {
    case PixelFormat1bppIndexed:
      for (int32_t i = 0; i < count; ++i) {
        // src points at the byte holding pixel x0.
        uint32_t bit = static_cast<uint32_t>(x0 % 8) + static_cast<uint32_t>(i);
        out[i] = pal((src[bit >> 3] >> (7 - (bit & 7))) & 1);
      }
      break;
    case PixelFormat4bppIndexed:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t nib = static_cast<uint32_t>(x0 % 2) + static_cast<uint32_t>(i);
        // The high nibble holds the even pixel, so an odd x0 starts at the low nibble.
        out[i] = pal((src[nib >> 1] >> ((nib & 1) ? 0 : 4)) & 15);
      }
      break;
    case PixelFormat8bppIndexed:
      for (int32_t i = 0; i < count; ++i) out[i] = pal(src[i]);
      break;
    case PixelFormat16bppGrayScale:
      for (int32_t i = 0; i < count; ++i) {
        // Only the high byte of the 16-bit grey is kept, so 0x8000 becomes 0x80.
        uint32_t g = Load16(src + 2 * i) >> 8;
        out[i] = Pack(255, g, g, g);
      }
      break;
    case PixelFormat16bppRGB555:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t v = Load16(src + 2 * i);
        out[i] = Pack(255, Expand5(v >> 10 & 31), Expand5(v >> 5 & 31), Expand5(v & 31));
      }
      break;
    case PixelFormat16bppRGB565:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t v = Load16(src + 2 * i);
        out[i] = Pack(255, Expand5(v >> 11 & 31), Expand6(v >> 5 & 63), Expand5(v & 31));
      }
      break;
    case PixelFormat16bppARGB1555:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t v = Load16(src + 2 * i);
        // The top bit gives all-or-nothing alpha.
        out[i] = Pack((v & 0x8000) ? 255 : 0, Expand5(v >> 10 & 31), Expand5(v >> 5 & 31), Expand5(v & 31));
      }
      break;
    case PixelFormat24bppRGB:
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = src + 3 * i;
        // Stored order is blue, green, red.
        out[i] = Pack(255, p[2], p[1], p[0]);
      }
      break;
    case PixelFormat32bppRGB:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        // The word is read in host byte order, so B,G,R,X bytes give 0xXXRRGGBB on a little-endian
        // host. The fourth byte is then overridden to opaque.
        out[i] = v | 0xFF000000u;
      }
      break;
    case PixelFormat32bppARGB:
      std::memcpy(out, src, static_cast<size_t>(count) * 4);
      break;
    case PixelFormat32bppPARGB:
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = src + 4 * i;
        uint32_t a = p[3];
        // Fully opaque pixels skip the divisions.
        out[i] = a == 255 ? Pack(255, p[2], p[1], p[0])
                          : Pack(a, Unpremultiply(p[2], a), Unpremultiply(p[1], a), Unpremultiply(p[0], a));
      }
      break;
    case PixelFormat48bppRGB:
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = src + 6 * i;
        // Channels are little-endian 16-bit values in blue, green, red order, and each keeps its
        // high byte.
        out[i] = Pack(255, p[5], p[3], p[1]);
      }
      break;
    case PixelFormat64bppARGB:
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = src + 8 * i;
        out[i] = Pack(p[7], p[5], p[3], p[1]);
      }
      break;
    case PixelFormat64bppPARGB:
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = src + 8 * i;
        // Un-premultiplying is done at 16 bits before narrowing. With alpha 0x8000, red 0x8000
        // gives 255 and green 0x4000 gives 128.
        uint32_t a16 = Load16(p + 6);
        uint32_t a = a16 >> 8;
        auto un = [&](uint32_t c16) -> uint32_t {
          if (a16 == 0) return 0;
          uint32_t v = static_cast<uint32_t>((uint64_t{c16} * 65535 + a16 / 2) / a16);
          return (v > 65535 ? 65535 : v) >> 8;
        };
        out[i] = Pack(a, un(Load16(p + 4)), un(Load16(p + 2)), un(Load16(p)));
      }
      break;
    default:
      // Unknown formats give transparent black.
      std::memset(out, 0, static_cast<size_t>(count) * 4);
      break;
  }
}

// The reverse of RowToArgb for the formats it lists. Indexed and unknown formats leave dst
// untouched, and x0 is unused.
void RowFromArgb(const uint32_t* in, PixelFormat format, int32_t x0, int32_t count, uint8_t* dst) {
  switch (format) {
    case PixelFormat16bppGrayScale:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t c = in[i];
        // Luma weights 0.299, 0.587 and 0.114 with rounding. Multiplying by 257 stretches 8 bits
        // to 16, so 255 becomes 65535.
        uint32_t g = ((c >> 16 & 255) * 299 + (c >> 8 & 255) * 587 + (c & 255) * 114 + 500) / 1000;
        Store16(dst + 2 * i, g * 257);
      }
      break;
    case PixelFormat16bppRGB555:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t c = in[i];
        // Each channel keeps its top five bits; the low bits are lost.
        Store16(dst + 2 * i, (c >> 19 & 31) << 10 | (c >> 11 & 31) << 5 | (c >> 3 & 31));
      }
      break;
    case PixelFormat16bppRGB565:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t c = in[i];
        Store16(dst + 2 * i, (c >> 19 & 31) << 11 | (c >> 10 & 63) << 5 | (c >> 3 & 31));
      }
      break;
    case PixelFormat16bppARGB1555:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t c = in[i];
        // The alpha bit is the top bit of alpha, so alpha 128 and above is stored as opaque.
        Store16(dst + 2 * i, (c >> 31) << 15 | (c >> 19 & 31) << 10 | (c >> 11 & 31) << 5 | (c >> 3 & 31));
      }
      break;
    case PixelFormat24bppRGB:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t c = in[i];
        uint8_t* p = dst + 3 * i;
        p[0] = static_cast<uint8_t>(c);
        p[1] = static_cast<uint8_t>(c >> 8);
        p[2] = static_cast<uint8_t>(c >> 16);
      }
      break;
    case PixelFormat32bppRGB:
      for (int32_t i = 0; i < count; ++i) {
        // The alpha byte is written as 255 whatever the input holds.
        uint32_t v = in[i] | 0xFF000000u;
        std::memcpy(dst + 4 * i, &v, 4);
      }
      break;
    case PixelFormat32bppARGB:
      std::memcpy(dst, in, static_cast<size_t>(count) * 4);
      break;
    case PixelFormat32bppPARGB:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t c = in[i], a = c >> 24;
        uint8_t* p = dst + 4 * i;
        p[0] = static_cast<uint8_t>(Premultiply(c & 255, a));
        p[1] = static_cast<uint8_t>(Premultiply(c >> 8 & 255, a));
        p[2] = static_cast<uint8_t>(Premultiply(c >> 16 & 255, a));
        p[3] = static_cast<uint8_t>(a);
      }
      break;
    case PixelFormat48bppRGB:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t c = in[i];
        uint8_t* p = dst + 6 * i;
        // 0xAB widens to 0xABAB.
        Store16(p, (c & 255) * 257);
        Store16(p + 2, (c >> 8 & 255) * 257);
        Store16(p + 4, (c >> 16 & 255) * 257);
      }
      break;
    case PixelFormat64bppARGB:
    case PixelFormat64bppPARGB:
      for (int32_t i = 0; i < count; ++i) {
        uint32_t c = in[i], a = c >> 24;
        uint8_t* p = dst + 8 * i;
        bool pm = format == PixelFormat64bppPARGB;
        // The premultiplied form multiplies at 8 bits, then widens, so rounding happens before the
        // ×257.
        auto ch = [&](uint32_t v) { return pm ? Premultiply(v, a) * 257 : v * 257; };
        Store16(p, ch(c & 255));
        Store16(p + 2, ch(c >> 8 & 255));
        Store16(p + 4, ch(c >> 16 & 255));
        Store16(p + 6, a * 257);
      }
      break;
    default:
      (void)x0;
      break;
  }
}

// Copies width×height pixels between two buffers, each with its own stride. When formats match and
// src_x0 starts on a byte, rows are copied raw: width×bits rounded up to bytes, so 4bpp at width 3
// copies 2 bytes. An odd src_x0 at 4bpp goes the general way.
void ConvertRect(const uint8_t* src, int32_t src_stride, PixelFormat src_format, const ColorPalette& palette,
                 int32_t src_x0, uint8_t* dst, int32_t dst_stride, PixelFormat dst_format, int32_t width,
                 int32_t height) {
  const size_t row_bytes =
      static_cast<size_t>((static_cast<int64_t>(width) * GetPixelFormatSize(dst_format) + 7) / 8);
  if (src_format == dst_format && (static_cast<int64_t>(src_x0) * GetPixelFormatSize(src_format)) % 8 == 0) {
    for (int32_t y = 0; y < height; ++y)
      std::memcpy(dst + static_cast<ptrdiff_t>(y) * dst_stride, src + static_cast<ptrdiff_t>(y) * src_stride,
                  row_bytes);
    return;
  }
  // Direct paths for the pairs loads and saves use most.
  if (src_format == PixelFormat24bppRGB &&
      (dst_format == PixelFormat32bppARGB || dst_format == PixelFormat32bppRGB ||
       dst_format == PixelFormat32bppPARGB)) {
    // Writing alpha 255 also suits the premultiplied target, because opaque colours do not change
    // when premultiplied.
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* s = src + static_cast<ptrdiff_t>(y) * src_stride;
      uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_stride;
      for (int32_t x = 0; x < width; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
    }
    return;
  }
  if ((src_format == PixelFormat32bppARGB || src_format == PixelFormat32bppRGB) &&
      dst_format == PixelFormat24bppRGB) {
    // The fourth byte of each source pixel is dropped.
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* s = src + static_cast<ptrdiff_t>(y) * src_stride;
      uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_stride;
      for (int32_t x = 0; x < width; ++x, s += 4, d += 3) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      }
    }
    return;
  }
  // Whole rows are copied, then every alpha byte is forced to 255.
  if (src_format == PixelFormat32bppRGB && dst_format == PixelFormat32bppARGB) {
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* s = src + static_cast<ptrdiff_t>(y) * src_stride;
      uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_stride;
      std::memcpy(d, s, static_cast<size_t>(width) * 4);
      for (int32_t x = 0; x < width; ++x) d[4 * x + 3] = 255;
    }
    return;
  }
  // One row at a time passes through a 32bppARGB buffer. The source row is passed unshifted with
  // src_x0, which RowToArgb uses only for 1- and 4-bit formats.
  std::vector<uint32_t> argb(static_cast<size_t>(width));
  for (int32_t y = 0; y < height; ++y) {
    RowToArgb(src + static_cast<ptrdiff_t>(y) * src_stride, src_format, palette, src_x0, width, argb.data());
    // When the target is 32bppARGB the buffer is already in the target's layout.
    if (dst_format == PixelFormat32bppARGB) {
      std::memcpy(dst + static_cast<ptrdiff_t>(y) * dst_stride, argb.data(), static_cast<size_t>(width) * 4);
    } else {
      RowFromArgb(argb.data(), dst_format, 0, width, dst + static_cast<ptrdiff_t>(y) * dst_stride);
    }
  }
}

}  // namespace Gdiplus::detail
