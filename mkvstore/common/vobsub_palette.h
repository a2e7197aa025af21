// The VobSub palette as the subtitle data format carries it: 16 little-endian 32-bit entries that hold,
// from the most significant byte down, V, U and Y of an index colour and the colour value's top byte.
// The reader makes them from the index text's "palette:" line, the writer and the subpicture objects
// take them back to the index's 0xRRGGBB colours.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace koa::mkv {

// Y, U and V' of a parsed index value (0x00RRGGBB, b0 the least significant byte) before rounding.
inline std::array<double, 3> PaletteYuv(uint32_t v) {
  const double b0 = v & 0xFF, b1 = (v >> 8) & 0xFF, b2 = (v >> 16) & 0xFF;
  return {0.299 * b0 + 0.587 * b1 + 0.114 * b2, 128 - 0.147 * b0 - 0.289 * b1 + 0.436 * b2,
          (0.615 * b0 - 0.515 * b1 - 0.1 * b2 + 157) / 316 * 255};
}

// The palette entry of a parsed index value: each of Y, U and V' rounded up.
inline uint32_t PaletteEntryFromColour(uint32_t v) {
  const std::array<double, 3> yuv = PaletteYuv(v);
  const auto y = static_cast<uint32_t>(static_cast<int32_t>(std::ceil(yuv[0])));
  const auto u = static_cast<uint32_t>(static_cast<int32_t>(std::ceil(yuv[1])));
  const auto vv = static_cast<uint32_t>(static_cast<int32_t>(std::ceil(yuv[2])));
  return ((vv & 0xFF) << 24) | ((u & 0xFF) << 16) | ((y & 0xFF) << 8) | (v >> 24);
}

// The index value an entry was made from. Solving the three equations at the middle of each rounding
// step gives the bytes to within one or two steps. Several colours near that make the same entry; the
// one whose Y, U and V' lie closest below their rounded values is taken: it gives every grey back
// exactly and any colour to within one or two steps, and a colour read and written again keeps its
// entry.
inline uint32_t ColourFromPaletteEntry(uint32_t entry) {
  static const std::array<std::array<double, 3>, 3> kInverse = [] {
    const double m[3][3] = {{0.299, 0.587, 0.114}, {-0.147, -0.289, 0.436}, {0.615, -0.515, -0.1}};
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    std::array<std::array<double, 3>, 3> inv{};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
        inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
      }
    return inv;
  }();
  const double y = ((entry >> 8) & 0xFF) - 0.5;
  const double u = ((entry >> 16) & 0xFF) - 0.5 - 128.0;
  const double v = (((entry >> 24) & 0xFF) - 0.5) * 316.0 / 255.0 - 157.0;
  int estimate[3];
  for (int i = 0; i < 3; ++i)
    estimate[i] = static_cast<int>(
        std::clamp<long>(std::lround(kInverse[i][0] * y + kInverse[i][1] * u + kInverse[i][2] * v), 0, 255));
  const uint32_t top = (entry & 0xFF) << 24;
  uint32_t best = top | uint32_t(estimate[2]) << 16 | uint32_t(estimate[1]) << 8 | uint32_t(estimate[0]);
  double best_slack = 1e9;
  for (int d2 = -3; d2 <= 3; ++d2)
    for (int d1 = -3; d1 <= 3; ++d1)
      for (int d0 = -3; d0 <= 3; ++d0) {
        const int b0 = estimate[0] + d0, b1 = estimate[1] + d1, b2 = estimate[2] + d2;
        if (b0 < 0 || b0 > 255 || b1 < 0 || b1 > 255 || b2 < 0 || b2 > 255) continue;
        const uint32_t colour = top | uint32_t(b2) << 16 | uint32_t(b1) << 8 | uint32_t(b0);
        if (PaletteEntryFromColour(colour) != entry) continue;
        double slack = 0;
        for (double x : PaletteYuv(colour)) slack += std::ceil(x) - x;
        if (slack < best_slack) {
          best = colour;
          best_slack = slack;
        }
      }
  return best;
}

}  // namespace koa::mkv
