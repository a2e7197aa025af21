// Pixel converters: each turns sample j of the data it points at into a 32-bit ARGB value
// (0xAARRGGBB). The decoders point a converter at a decoded row (or at the whole plane data), set the
// distance between colour planes where the format is planar, and ask for each pixel of a row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Pictavo::IO {

inline constexpr uint32_t Opaque(uint32_t r, uint32_t g, uint32_t b) {
  return 0xFF000000u | r << 16 | g << 8 | b;
}
inline constexpr uint32_t kOpaqueBlack = 0xFF000000u;
inline constexpr uint32_t kOpaqueWhite = 0xFFFFFFFFu;

// The low 8 bits of trunc(f x 255 + 0.5); values that are not finite or lie outside the 64-bit range
// are taken at that range's ends.
uint8_t FloatSample(float f);

class PixelConverter {
 public:
  virtual ~PixelConverter() = default;
  virtual uint32_t Pixel(size_t j) const = 0;
  // Pixels 0 to width - 1 into `out`: one virtual call a row, the pixels converted inline.
  virtual void Row(uint32_t* out, int width) const = 0;

  const uint8_t* data = nullptr;
  size_t plane = 0;
  // Colour map: entries beyond those a file holds stay opaque black.
  std::array<uint32_t, 256> palette{};
  PixelConverter() { palette.fill(kOpaqueBlack); }
};

// Each converter class converts a row with its own Pixel, called without the virtual table.
#define PICTAVO_ROW(Self)                                                         \
  void Row(uint32_t* out, int width) const override {                             \
    for (int x = 0; x < width; ++x) out[x] = Self::Pixel(static_cast<size_t>(x)); \
  }

namespace Psd::CImageData {
using CPixelConverter = PixelConverter;
struct CBitmap1x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return data[j / 8] >> (7 - j % 8) & 1 ? kOpaqueBlack : kOpaqueWhite;
  }
  PICTAVO_ROW(CBitmap1x1)
};
struct CGrayscale8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j], data[j]); }
  PICTAVO_ROW(CGrayscale8x1)
};
struct CGrayscale16x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[2 * j], data[2 * j], data[2 * j]); }
  PICTAVO_ROW(CGrayscale16x1)
};
struct CGrayscale32x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override;
  PICTAVO_ROW(CGrayscale32x1)
};
struct CRgb8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[data[j]]; }
  PICTAVO_ROW(CRgb8x1)
};
struct CRgb8x3 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j + plane], data[j + 2 * plane]); }
  PICTAVO_ROW(CRgb8x3)
};
struct CRgb16x3 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return Opaque(data[2 * j], data[2 * j + plane], data[2 * j + 2 * plane]);
  }
  PICTAVO_ROW(CRgb16x3)
};
struct CRgb32x3 : CPixelConverter {
  uint32_t Pixel(size_t j) const override;
  PICTAVO_ROW(CRgb32x3)
};
// CMYK stored inverted (0 = full ink), scaled by 1 / 2^depth.
struct CCmyk : CPixelConverter {
  static uint32_t Convert(float c, float m, float y, float k);
};
struct CCmyk8x3 : CCmyk {
  uint32_t Pixel(size_t j) const override;
  PICTAVO_ROW(CCmyk8x3)
};
struct CCmyk8x4 : CCmyk {
  uint32_t Pixel(size_t j) const override;
  PICTAVO_ROW(CCmyk8x4)
};
struct CCmyk16x3 : CCmyk {
  uint32_t Pixel(size_t j) const override;
  PICTAVO_ROW(CCmyk16x3)
};
struct CCmyk16x4 : CCmyk {
  uint32_t Pixel(size_t j) const override;
  PICTAVO_ROW(CCmyk16x4)
};
// CIE L*a*b* (D65) to sRGB, single precision.
struct CLab : CPixelConverter {
  static uint32_t Convert(float l, float a, float b);
};
struct CLab8x3 : CLab {
  uint32_t Pixel(size_t j) const override;
  PICTAVO_ROW(CLab8x3)
};
struct CLab16x3 : CLab {
  uint32_t Pixel(size_t j) const override;
  PICTAVO_ROW(CLab16x3)
};
}  // namespace Psd::CImageData

namespace Pcx::CImageData {
using CPixelConverter = PixelConverter;
struct CBitmap1x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return data[j / 8] >> (7 - j % 8) & 1 ? kOpaqueWhite : kOpaqueBlack;
  }
  PICTAVO_ROW(CBitmap1x1)
};
// Two pixels a byte, the low four bits first.
struct CRgb4x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[j % 2 == 0 ? data[j / 2] & 15 : data[j / 2] >> 4]; }
  PICTAVO_ROW(CRgb4x1)
};
struct CRgb8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[data[j]]; }
  PICTAVO_ROW(CRgb8x1)
};
struct CGrayscale8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j], data[j]); }
  PICTAVO_ROW(CGrayscale8x1)
};
struct CRgb8x3 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j + plane], data[j + 2 * plane]); }
  PICTAVO_ROW(CRgb8x3)
};
struct CRgb24x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[3 * j], data[3 * j + 1], data[3 * j + 2]); }
  PICTAVO_ROW(CRgb24x1)
};
}  // namespace Pcx::CImageData

namespace Tga::CImageData {
using CPixelConverter = PixelConverter;
struct CRgb8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[data[j]]; }
  PICTAVO_ROW(CRgb8x1)
};
struct CGrayScale8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j], data[j]); }
  PICTAVO_ROW(CGrayScale8x1)
};
struct CRgb16x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    const uint32_t v = data[2 * j] | data[2 * j + 1] << 8;
    const uint32_t r = v >> 10 & 31, g = v >> 5 & 31, b = v & 31;
    return Opaque(r * 8 + r / 4, g * 8 + g / 4, b * 8 + b / 4);
  }
  PICTAVO_ROW(CRgb16x1)
};
struct CArgb16x1 : CRgb16x1 {
  PICTAVO_ROW(CArgb16x1)
};
struct CRgb24x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[3 * j + 2], data[3 * j + 1], data[3 * j]); }
  PICTAVO_ROW(CRgb24x1)
};
struct CRgb32x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[4 * j + 2], data[4 * j + 1], data[4 * j]); }
  PICTAVO_ROW(CRgb32x1)
};
struct CArgb32x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return static_cast<uint32_t>(data[4 * j + 3]) << 24 | data[4 * j + 2] << 16 | data[4 * j + 1] << 8 |
           data[4 * j];
  }
  PICTAVO_ROW(CArgb32x1)
};
}  // namespace Tga::CImageData

namespace Ras::CImageData {
using CPixelConverter = PixelConverter;
struct CBitmap1x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return data[j / 8] >> (7 - j % 8) & 1 ? kOpaqueBlack : kOpaqueWhite;
  }
  PICTAVO_ROW(CBitmap1x1)
};
struct CIndexed1x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return data[j / 8] >> (7 - j % 8) & 1 ? kOpaqueWhite : kOpaqueBlack;
  }
  PICTAVO_ROW(CIndexed1x1)
};
struct CGrayScale8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j], data[j]); }
  PICTAVO_ROW(CGrayScale8x1)
};
struct CIndexed8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[data[j]]; }
  PICTAVO_ROW(CIndexed8x1)
};
struct CRgb24x1 : CPixelConverter {
  bool rgb_order = false;  // files of type 3
  uint32_t Pixel(size_t j) const override {
    const uint8_t* p = data + 3 * j;
    return rgb_order ? Opaque(p[0], p[1], p[2]) : Opaque(p[2], p[1], p[0]);
  }
  PICTAVO_ROW(CRgb24x1)
};
struct CRgb32x1 : CPixelConverter {
  bool rgb_order = false;
  uint32_t Pixel(size_t j) const override {
    const uint8_t* p = data + 4 * j + 1;
    return rgb_order ? Opaque(p[0], p[1], p[2]) : Opaque(p[2], p[1], p[0]);
  }
  PICTAVO_ROW(CRgb32x1)
};
}  // namespace Ras::CImageData

#undef PICTAVO_ROW

}  // namespace Pictavo::IO
