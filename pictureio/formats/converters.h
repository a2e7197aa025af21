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

  const uint8_t* data = nullptr;
  size_t plane = 0;
  // Colour map: entries beyond those a file holds stay opaque black.
  std::array<uint32_t, 256> palette{};
  PixelConverter() { palette.fill(kOpaqueBlack); }
};

namespace Psd::CImageData {
using CPixelConverter = PixelConverter;
struct CBitmap1x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return data[j / 8] >> (7 - j % 8) & 1 ? kOpaqueBlack : kOpaqueWhite;
  }
};
struct CGrayscale8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j], data[j]); }
};
struct CGrayscale16x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[2 * j], data[2 * j], data[2 * j]); }
};
struct CGrayscale32x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override;
};
struct CRgb8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[data[j]]; }
};
struct CRgb8x3 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j + plane], data[j + 2 * plane]); }
};
struct CRgb16x3 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return Opaque(data[2 * j], data[2 * j + plane], data[2 * j + 2 * plane]);
  }
};
struct CRgb32x3 : CPixelConverter {
  uint32_t Pixel(size_t j) const override;
};
// CMYK stored inverted (0 = full ink), scaled by 1 / 2^depth.
struct CCmyk : CPixelConverter {
  static uint32_t Convert(float c, float m, float y, float k);
};
struct CCmyk8x3 : CCmyk {
  uint32_t Pixel(size_t j) const override;
};
struct CCmyk8x4 : CCmyk {
  uint32_t Pixel(size_t j) const override;
};
struct CCmyk16x3 : CCmyk {
  uint32_t Pixel(size_t j) const override;
};
struct CCmyk16x4 : CCmyk {
  uint32_t Pixel(size_t j) const override;
};
// CIE L*a*b* (D65) to sRGB, single precision.
struct CLab : CPixelConverter {
  static uint32_t Convert(float l, float a, float b);
};
struct CLab8x3 : CLab {
  uint32_t Pixel(size_t j) const override;
};
struct CLab16x3 : CLab {
  uint32_t Pixel(size_t j) const override;
};
}  // namespace Psd::CImageData

namespace Pcx::CImageData {
using CPixelConverter = PixelConverter;
struct CBitmap1x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return data[j / 8] >> (7 - j % 8) & 1 ? kOpaqueWhite : kOpaqueBlack;
  }
};
// Two pixels a byte, the low four bits first.
struct CRgb4x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[j % 2 == 0 ? data[j / 2] & 15 : data[j / 2] >> 4]; }
};
struct CRgb8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[data[j]]; }
};
struct CGrayscale8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j], data[j]); }
};
struct CRgb8x3 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j + plane], data[j + 2 * plane]); }
};
struct CRgb24x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[3 * j], data[3 * j + 1], data[3 * j + 2]); }
};
}  // namespace Pcx::CImageData

namespace Tga::CImageData {
using CPixelConverter = PixelConverter;
struct CRgb8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[data[j]]; }
};
struct CGrayScale8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j], data[j]); }
};
struct CRgb16x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    const uint32_t v = data[2 * j] | data[2 * j + 1] << 8;
    const uint32_t r = v >> 10 & 31, g = v >> 5 & 31, b = v & 31;
    return Opaque(r * 8 + r / 4, g * 8 + g / 4, b * 8 + b / 4);
  }
};
struct CArgb16x1 : CRgb16x1 {};
struct CRgb24x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[3 * j + 2], data[3 * j + 1], data[3 * j]); }
};
struct CRgb32x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[4 * j + 2], data[4 * j + 1], data[4 * j]); }
};
struct CArgb32x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return static_cast<uint32_t>(data[4 * j + 3]) << 24 | data[4 * j + 2] << 16 | data[4 * j + 1] << 8 |
           data[4 * j];
  }
};
}  // namespace Tga::CImageData

namespace Ras::CImageData {
using CPixelConverter = PixelConverter;
struct CBitmap1x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return data[j / 8] >> (7 - j % 8) & 1 ? kOpaqueBlack : kOpaqueWhite;
  }
};
struct CIndexed1x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override {
    return data[j / 8] >> (7 - j % 8) & 1 ? kOpaqueWhite : kOpaqueBlack;
  }
};
struct CGrayScale8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return Opaque(data[j], data[j], data[j]); }
};
struct CIndexed8x1 : CPixelConverter {
  uint32_t Pixel(size_t j) const override { return palette[data[j]]; }
};
struct CRgb24x1 : CPixelConverter {
  bool rgb_order = false;  // files of type 3
  uint32_t Pixel(size_t j) const override {
    const uint8_t* p = data + 3 * j;
    return rgb_order ? Opaque(p[0], p[1], p[2]) : Opaque(p[2], p[1], p[0]);
  }
};
struct CRgb32x1 : CPixelConverter {
  bool rgb_order = false;
  uint32_t Pixel(size_t j) const override {
    const uint8_t* p = data + 4 * j + 1;
    return rgb_order ? Opaque(p[0], p[1], p[2]) : Opaque(p[2], p[1], p[0]);
  }
};
}  // namespace Ras::CImageData

}  // namespace Pictavo::IO
