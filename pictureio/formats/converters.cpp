/*
 * Holds the out-of-line Pixel methods of the Psd converters and the sample helpers they share.
 * Float and 16-bit samples are stored big-endian and read byte by byte. Further channels sit plane
 * and 2 * plane bytes past the first, and K sits at 3 * plane. The CMYK and Lab classes turn their
 * samples into floats and pass them to one static Convert each, which ends in Clamp255.
 */
#include "pictureio/formats/converters.h"

#include <cmath>
#include <cstring>

namespace Pictavo::IO {

namespace {

// The bits are gathered most significant byte first and copied into the float, so the sample reads
// as an IEEE single whatever the host byte order.
float FloatBe(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                        static_cast<uint32_t>(p[2]) << 8 | p[3];
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t U16be(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Rounds half up and clamps to 0..255. An input of 0.5 gives trunc(128.0) = 128, and 1.2 gives 306
// and so 255. NaN and negatives fail the t > 0 test and give 0.
uint32_t Clamp255(float v) {
  const float t = std::trunc(v * 255.0f + 0.5f);
  if (!(t > 0.0f)) return 0;
  return t >= 255.0f ? 255u : static_cast<uint32_t>(t);
}

}  // namespace

// The checks before the cast keep it defined: NaN gives 0, and values at or past ±9.2e18 take
// INT64_MAX or INT64_MIN, whose low bytes are 255 and 0. Unlike Clamp255 there is no clamp to 255;
// 0.5 gives 128 and 1.0 gives 255.
uint8_t FloatSample(float f) {
  const double t = std::trunc(static_cast<double>(f) * 255.0 + 0.5);
  int64_t v;
  if (std::isnan(t)) {
    v = 0;
  } else if (t >= 9.2e18) {
    v = INT64_MAX;
  } else if (t <= -9.2e18) {
    v = INT64_MIN;
  } else {
    v = static_cast<int64_t>(t);
  }
  return static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xFF);
}

namespace Psd::CImageData {

uint32_t CGrayscale32x1::Pixel(size_t j) const {
  const uint8_t g = FloatSample(FloatBe(data + 4 * j));
  return Opaque(g, g, g);
}

uint32_t CRgb32x3::Pixel(size_t j) const {
  return Opaque(FloatSample(FloatBe(data + 4 * j)), FloatSample(FloatBe(data + 4 * j + plane)),
                FloatSample(FloatBe(data + 4 * j + 2 * plane)));
}

// Each channel is (1 - k)(1 - x) scaled to 255. With no black, ink 0 gives 255 and ink 0.5 gives
// 127.5 + 0.5 = 128. Full black gives 0 whatever x is.
uint32_t CCmyk::Convert(float c, float m, float y, float k) {
  auto channel = [k](float x) { return Clamp255(1.0f - (k + (1.0f - k) * x)); };
  return Opaque(channel(c), channel(m), channel(y));
}

uint32_t CCmyk8x3::Pixel(size_t j) const {
  constexpr float s = 1.0f / 256.0f;
  // Stored samples are turned into ink amounts first: a stored 0 is ink 1, which gives channel 0.
  // The three-plane form has no K plane and passes k = 0.
  return Convert(1.0f - data[j] * s, 1.0f - data[j + plane] * s, 1.0f - data[j + 2 * plane] * s, 0.0f);
}

uint32_t CCmyk8x4::Pixel(size_t j) const {
  constexpr float s = 1.0f / 256.0f;
  return Convert(1.0f - data[j] * s, 1.0f - data[j + plane] * s, 1.0f - data[j + 2 * plane] * s,
                 1.0f - data[j + 3 * plane] * s);
}

uint32_t CCmyk16x3::Pixel(size_t j) const {
  constexpr float s = 1.0f / 65536.0f;
  const uint8_t* p = data + 2 * j;
  return Convert(1.0f - U16be(p) * s, 1.0f - U16be(p + plane) * s, 1.0f - U16be(p + 2 * plane) * s, 0.0f);
}

uint32_t CCmyk16x4::Pixel(size_t j) const {
  constexpr float s = 1.0f / 65536.0f;
  const uint8_t* p = data + 2 * j;
  return Convert(1.0f - U16be(p) * s, 1.0f - U16be(p + plane) * s, 1.0f - U16be(p + 2 * plane) * s,
                 1.0f - U16be(p + 3 * plane) * s);
}

// L*a*b* goes to XYZ under the D65 white point, then through the linear sRGB matrix and the sRGB
// curve, and Clamp255 rounds each channel. For L = 100 and a = b = 0, fx = fy = fz = 1, so x =
// 0.95047, y = 1 and z = 1.08883, r comes out close to 1.0 and the pixel is white. L = 0 gives f =
// 16/116, which the linear segment maps to 0, so the pixel is black.
uint32_t CLab::Convert(float l, float a, float b) {
  auto inverse = [](float f) {
    const float f3 = f * f * f;
    return f3 > 0.008856f ? f3 : (f - 16.0f / 116.0f) / 7.787f;
  };
  const float fy = (l + 16.0f) / 116.0f;
  const float fx = fy + a / 500.0f;
  const float fz = fy - b / 200.0f;
  const float x = 0.95047f * inverse(fx), y = 1.0f * inverse(fy), z = 1.08883f * inverse(fz);
  auto gamma = [](float v) { return v > 0.0031308f ? 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f : 12.92f * v; };
  const float r = gamma(3.2406f * x - 1.5372f * y - 0.4986f * z);
  const float g = gamma(-0.9689f * x + 1.8758f * y + 0.0415f * z);
  const float bl = gamma(0.0557f * x - 0.204f * y + 1.057f * z);
  return Opaque(Clamp255(r), Clamp255(g), Clamp255(bl));
}

uint32_t CLab8x3::Pixel(size_t j) const {
  constexpr float s = 1.0f / 256.0f;
  // An 8-bit L of 255 gives 99.6, and a and b come out as the byte minus 128, so a byte of 128 is
  // neutral.
  return Convert(data[j] * 100.0f * s, data[j + plane] * 256.0f * s - 128.0f,
                 data[j + 2 * plane] * 256.0f * s - 128.0f);
}

uint32_t CLab16x3::Pixel(size_t j) const {
  constexpr float s = 1.0f / 65536.0f;
  const uint8_t* p = data + 2 * j;
  // The 16-bit a and b are the value / 256 - 128, so 32768 gives 0.
  return Convert(U16be(p) * 100.0f * s, U16be(p + plane) * 256.0f * s - 128.0f,
                 U16be(p + 2 * plane) * 256.0f * s - 128.0f);
}

}  // namespace Psd::CImageData
}  // namespace Pictavo::IO
