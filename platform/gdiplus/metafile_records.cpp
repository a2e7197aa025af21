// Reading metafile records: characters, numbers, regions and fonts as records carry them.
#include "platform/gdiplus/metafile_records.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace Gdiplus::detail::metafile {

// Reads `n` little-endian UTF-16 units (2n bytes) and joins a high surrogate with a following low
// one into one code point. An unpaired surrogate is kept as its own value. Example: D83D then DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::u32string FromUtf16(const uint8_t* p, size_t n) {
  std::u32string s;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = p[2 * i] | p[2 * i + 1] << 8;
    // The `i + 1 < n` test keeps the second unit inside the `n` units asked for.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      char32_t d = p[2 * i + 2] | p[2 * i + 3] << 8;
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    s += c;
  }
  return s;
}

// Windows-1252 bytes (the code page of Western texts in metafiles) as characters.
std::u32string FromAnsi(const uint8_t* p, size_t n) {
  // Only bytes 0x80 to 0x9F go through this table. Every other byte becomes the code point of the
  // same value.
  static const char16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::u32string s;
  for (size_t i = 0; i < n; ++i) s += p[i] >= 0x80 && p[i] < 0xA0 ? k80[p[i] - 0x80] : p[i];
  return s;
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

void Tally::Damaged(size_t n, uint32_t type, const char* name, uint64_t counted, const char* what,
                    uint64_t bytes) {
  // Each call overwrites `damage`, so only the last damaged record is described.
  damage = "record " + std::to_string(n) + " (" + name + ", type " + Hex(type) + ") counts " +
           std::to_string(counted) + " " + what + " in " + std::to_string(bytes) + " bytes";
}

double F32(uint32_t bits) {
  float f;
  // Reinterprets the 32 bits as a float, then widens it to double.
  std::memcpy(&f, &bits, 4);
  return f;
}

// A region's rectangles; false when its count of them (`*counted`) runs past its `size` bytes. A
// header of another form gives an empty region.
bool ReadRgnData(ByteReader& r, size_t size, Region* region, uint64_t* counted) {
  size_t start = r.pos();
  // The header holds its own size, a type, the rectangle count and one more word, then 16 bytes of
  // bounds. Those bounds are skipped.
  uint32_t header = r.U32le(), type = r.U32le(), count = r.U32le();
  r.U32le();
  r.Skip(16);
  *counted = count;
  if (!r.ok() || header < 32 || type != 1 || header > size) return true;
  // Example: size 64 with a 32-byte header leaves room for (64 - 32) / 16 = 2 rectangles, so a
  // count of 3 returns false.
  if (count > (size - header) / 16) return false;
  // The rectangles start at the header's stated size, not at the 32 bytes read so far.
  r.Seek(start + header);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    double l = r.S32le(), t = r.S32le(), rr = r.S32le(), b = r.S32le();
    if (r.ok()) region->rects.push_back({l, t, rr, b});
  }
  return true;
}

Font ReadLogFontW(ByteReader& p) {
  Font f;
  f.height = p.S32le(), f.width = p.S32le(), f.escapement = p.S32le();
  // One 32-bit field is read and dropped.
  p.S32le();
  f.weight = p.S32le();
  f.italic = p.U8(), f.underline = p.U8(), f.strikeout = p.U8(), f.charset = p.U8();
  p.Skip(4);
  const uint8_t* name = p.Take(64);
  if (name) {
    // The face name is 64 bytes, that is 32 UTF-16 units. It ends at the first NUL, and characters
    // at or above 0x80 are left out of `face`.
    std::u32string n = FromUtf16(name, 32);
    for (char32_t c : n) {
      if (c == 0) break;
      if (c < 0x80) f.face += static_cast<char>(c);
    }
  }
  return f;
}

}  // namespace Gdiplus::detail::metafile
