// Internal: device-independent bitmaps as metafile records carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Gdiplus::detail::metafile {

// ---- Bitmaps carried in records ------------------------------------------------------------------

// A device-independent bitmap read in place: header, colour table and rows from the record.
struct Dib {
  int32_t width = 0, height = 0;
  bool top_down = false;
  uint16_t bpp = 0;
  uint32_t compression = 0;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  std::vector<uint32_t> palette;     // 0x00RRGGBB
  const uint8_t* bits = nullptr;
  uint64_t stride = 0;
  bool alpha = false;  // 32-bit pixels whose fourth byte is alpha (alpha blending)

  uint32_t Pixel(int32_t x, int32_t y_top) const;
};

enum class DibCheck { kOk, kUnsupported, kDamaged };

// Reads the header and colour table at `bmi` (`bmi_size` bytes) and checks the rows at `bits`. A
// packed DIB (header, masks, colours and rows in one block, as Windows metafiles carry them) has
// bits == nullptr: the rows follow the colour table.
DibCheck ReadDib(const uint8_t* bmi, size_t bmi_size, const uint8_t* bits, size_t bits_size, Dib* dib);

}  // namespace Gdiplus::detail::metafile
