// Targa, PCX and Sun raster readers.
#include <cstring>
#include <memory>
#include <vector>

#include "pictureio/formats/decode_util.h"

namespace Pictavo::IO {

// ---- Targa ------------------------------------------------------------------------------------------

ReadResult ReadTga(const Bytes& f, Core::Image& image) {
  using namespace Tga::CImageData;
  // Targa has no signature: any file longer than the 18-byte header is parsed, and the field
  // checks decide.
  if (f.size <= 17) return ReadResult::kNotThisFormat;
  const uint64_t id_length = f.U8(0);
  const int map_type = f.U8(1), type = f.U8(2);
  const uint64_t map_first = f.U16le(3), map_length = f.U16le(5);
  const int map_entry = f.U8(7);
  const uint32_t width = f.U16le(12), height = f.U16le(14);
  const int depth = f.U8(16), descriptor = f.U8(17);
  if (map_type > 1) return ReadResult::kNotThisFormat;
  // Types 9 and above are run-length packed, and types 3 and 11 are grey.
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) {
    return ReadResult::kNotThisFormat;
  }
  if (width == 0 || height == 0) return ReadResult::kNotThisFormat;
  if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return ReadResult::kNotThisFormat;
  // Skips the ID field of id_length bytes.
  uint64_t at = 18 + id_length;
  std::array<uint32_t, 256> palette;
  palette.fill(kOpaqueBlack);
  if (map_type == 1) {
    // Only 24-bit map entries are read, after skipping map_first entries. Each entry goes to
    // Opaque third byte first.
    if (map_length == 0 || map_entry != 24) return ReadResult::kNotThisFormat;
    at += map_first * 3;
    if (!f.Has(at, map_length * 3)) return ReadResult::kNotThisFormat;
    // Entries past 256 are ignored, but the Has above still requires their bytes in the file.
    for (uint64_t i = 0; i < std::min<uint64_t>(map_length, 256); ++i) {
      const uint8_t* p = f.data + at + 3 * i;
      palette[i] = Opaque(p[2], p[1], p[0]);
    }
    at += map_length * 3;
  }
  const bool grey = type == 3 || type == 11;
  const bool alpha_bits = (descriptor & 15) != 0;
  std::unique_ptr<PixelConverter> converter;
  switch (depth) {
    case 8:
      // An 8-bit picture needs a colour map or a grey type; without either it gets no converter
      // and is declined.
      if (map_type == 1) {
        converter = std::make_unique<CRgb8x1>();
      } else if (grey) {
        converter = std::make_unique<CGrayScale8x1>();
      }
      break;
    case 15:
    case 16:
      // Only 16-bit pixels take alpha, and only when the descriptor has alpha bits; 15-bit pixels
      // never do.
      if (depth == 16 && alpha_bits) {
        converter = std::make_unique<CArgb16x1>();
      } else {
        converter = std::make_unique<CRgb16x1>();
      }
      break;
    case 24:
      converter = std::make_unique<CRgb24x1>();
      break;
    default:
      // With alpha bits, 32-bit pixels keep alpha, as in WriteTga's frame files (descriptor 0x28).
      // Its array files use descriptor 0 and are read without alpha.
      if (alpha_bits) {
        converter = std::make_unique<CArgb32x1>();
      } else {
        converter = std::make_unique<CRgb32x1>();
      }
      break;
  }
  if (!converter) return ReadResult::kNotThisFormat;
  converter->palette = palette;
  if (detail::OverLimit(width, height)) return ReadResult::kTooLarge;

  // Bytes per pixel: 15 and 16 give 2, 24 gives 3 and 32 gives 4.
  const uint64_t pixel = static_cast<uint64_t>(depth + 7) / 8;
  const uint64_t row = uint64_t{width} * pixel;
  const uint64_t total = row * height;
  const bool compressed = type >= 9;
  if (!compressed && !f.Has(at, total)) return ReadResult::kNotThisFormat;
  // A packet gives at most 128 pixels: data too short for the picture is refused before it is made.
  if (compressed && !f.Has(at, (uint64_t{width} * height + 127) / 128 * (1 + pixel))) {
    return ReadResult::kNotThisFormat;
  }

  const ReadResult made = detail::CreateImage(image, width, height);
  if (made != ReadResult::kTaken) return made;

  // Descriptor bit 0x20 puts the first file row at the top; bit 0x10 puts the first pixel at the
  // right.
  const bool top_first = (descriptor & 0x20) != 0;
  const bool right_first = (descriptor & 0x10) != 0;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // Row r of the file goes to the top or the bottom, left to right or the other way.
  auto convert = [&](int r, const uint8_t* pixels) {
    converter->data = pixels;
    uint32_t* out = detail::Row(image, top_first ? r : h - 1 - r);
    if (right_first) {
      // Right-first rows are converted pixel by pixel and stored from the right end.
      for (int x = 0; x < w; ++x) out[w - 1 - x] = converter->Pixel(static_cast<size_t>(x));
    } else {
      detail::ConvertRow(*converter, out, w);
    }
  };
  if (!compressed) {
    for (int r = 0; r < h; ++r) convert(r, f.data + at + static_cast<uint64_t>(r) * row);
    return ReadResult::kTaken;
  }
  // Run-length packets fill rows one after another; they may cross rows but stop at the end of the
  // picture, and each packet must be whole in the file.
  std::vector<uint8_t> line(static_cast<size_t>(row));
  uint64_t filled = 0;
  int r = 0;
  while (r < h) {
    if (!f.Has(at, 1)) return ReadResult::kNotThisFormat;
    const unsigned head = f.data[at++];
    const bool run = head >= 128;
    // Heads of 128 and up give head - 127 copies of one pixel (1 to 128); other heads give head +
    // 1 raw pixels.
    uint64_t count = run ? head - 127 : head + 1;
    // The run's single pixel, or all of the raw pixels, must be in the file before anything is
    // copied.
    if (!f.Has(at, run ? pixel : count * pixel)) return ReadResult::kNotThisFormat;
    const uint8_t* src = f.data + at;
    at += run ? pixel : count * pixel;
    while (count > 0 && r < h) {
      // Takes only the pixels that still fit in this row; the rest of the packet continues in the
      // next row, and whatever is left after the last row is dropped.
      const uint64_t take = std::min(count, (row - filled) / pixel);
      if (run) {
        for (uint64_t i = 0; i < take; ++i) std::memcpy(line.data() + filled + i * pixel, src, pixel);
      } else {
        std::memcpy(line.data() + filled, src, take * pixel);
        src += take * pixel;
      }
      filled += take * pixel;
      count -= take;
      if (filled == row) {
        convert(r++, line.data());
        filled = 0;
      }
    }
  }
  return ReadResult::kTaken;
}

// ---- PCX --------------------------------------------------------------------------------------------

ReadResult ReadPcx(const Bytes& f, Core::Image& image) {
  using namespace Pcx::CImageData;
  // Needs the 128-byte header, starting with byte 10 as WritePcx writes it.
  if (f.size < 128 || f.data[0] != 10) return ReadResult::kNotThisFormat;
  const int version = f.U8(1), encoding = f.U8(2), bits = f.U8(3);
  if (version != 0 && version != 2 && version != 3 && version != 5) return ReadResult::kNotThisFormat;
  if (encoding > 1) return ReadResult::kNotThisFormat;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return ReadResult::kNotThisFormat;
  // Computed in 64 bits as maximum - minimum + 1, so a minimum above its maximum gives zero or
  // less and is declined. Example: Xmin 0 and Xmax 639 give 640.
  const int64_t width = int64_t{f.U16le(8)} - f.U16le(4) + 1;
  const int64_t height = int64_t{f.U16le(10)} - f.U16le(6) + 1;
  if (width <= 0 || height <= 0) return ReadResult::kNotThisFormat;
  const int planes = f.U8(65);
  const uint64_t line = f.U16le(66);
  const int palette_info = f.U16le(68);

  std::unique_ptr<PixelConverter> converter;
  if (bits == 1 && planes == 1) {
    converter = std::make_unique<CBitmap1x1>();
  } else if (bits == 4 && planes == 1) {
    converter = std::make_unique<CRgb4x1>();
    // The 16-colour palette sits in the header from byte 16.
    for (int i = 0; i < 16; ++i) {
      const uint8_t* p = f.data + 16 + 3 * i;
      converter->palette[static_cast<size_t>(i)] = Opaque(p[0], p[1], p[2]);
    }
  } else if (bits == 8 && planes == 1) {
    if (palette_info == 2) {
      converter = std::make_unique<CGrayscale8x1>();
    } else if (f.size >= 897 && (f.data[f.size - 769] == 12 || f.data[f.size - 769] == 10)) {
      converter = std::make_unique<CRgb8x1>();
      const uint8_t* p = f.data + f.size - 768;
      for (size_t i = 0; i < 256; ++i) converter->palette[i] = Opaque(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    }
    // Not grey and no palette at the end: there are no colours to use.
  } else if (bits == 8 && planes == 3) {
    converter = std::make_unique<CRgb8x3>();
  } else if (bits == 24 && planes == 1) {
    converter = std::make_unique<CRgb24x1>();
  }
  if (!converter) return ReadResult::kNotThisFormat;
  // Each plane line must cover the width.
  if (line < (static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 7) / 8) return ReadResult::kNotThisFormat;
  // A decoded row is every plane's line in turn, so WritePcx's odd-width fill byte is part of it.
  const uint64_t row = line * static_cast<uint64_t>(planes);
  if (detail::OverLimit(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) return ReadResult::kTooLarge;
  if (encoding == 0 && !f.Has(128, row * static_cast<uint64_t>(height))) return ReadResult::kNotThisFormat;
  // Two bytes give at most 63: data too short for the picture is refused before it is made.
  if (encoding == 1 && !f.Has(128, row / 63 * 2 * static_cast<uint64_t>(height))) return ReadResult::kNotThisFormat;

  const ReadResult made = detail::CreateImage(image, static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  if (made != ReadResult::kTaken) return made;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // The distance between planes within one row, raw or decoded.
  converter->plane = static_cast<size_t>(line);
  if (encoding == 0) {
    for (int y = 0; y < h; ++y) {
      converter->data = f.data + 128 + static_cast<uint64_t>(y) * row;
      detail::ConvertRow(*converter, detail::Row(image, y), w);
    }
    return ReadResult::kTaken;
  }
  std::vector<uint8_t> decoded(static_cast<size_t>(row));
  converter->data = decoded.data();
  const uint8_t* in = f.data + 128;
  const uint8_t* const in_end = f.data + f.size;
  uint8_t* const out_end = decoded.data() + decoded.size();
  for (int y = 0; y < h; ++y) {
    // Each row on its own: a run is cut at the row's end.
    uint8_t* out = decoded.data();
    while (out < out_end) {
      if (in >= in_end) return ReadResult::kNotThisFormat;
      const uint8_t b = *in++;
      // Bytes below 192 are literal. A higher byte's low 6 bits count copies of the next byte, 0
      // to 63; copies past the row's end are cut off and lost.
      if (b < 192) {
        *out++ = b;
        continue;
      }
      if (in >= in_end) return ReadResult::kNotThisFormat;
      const size_t run = std::min<size_t>(b & 63, static_cast<size_t>(out_end - out));
      std::memset(out, *in++, run);
      out += run;
    }
    detail::ConvertRow(*converter, detail::Row(image, y), w);
  }
  return ReadResult::kTaken;
}

// ---- Sun raster -------------------------------------------------------------------------------------

ReadResult ReadRas(const Bytes& f, Core::Image& image) {
  using namespace Ras::CImageData;
  // Eight big-endian header fields, the first of them the magic that WriteRas writes.
  if (f.size < 32 || f.U32be(0) != 0x59A66A95u) return ReadResult::kNotThisFormat;
  const uint32_t width = f.U32be(4), height = f.U32be(8), depth = f.U32be(12), length = f.U32be(16);
  const uint32_t type = f.U32be(20), map_type = f.U32be(24), map_length = f.U32be(28);
  if (width == 0 || height == 0) return ReadResult::kNotThisFormat;
  if (depth != 1 && depth != 8 && depth != 24 && depth != 32) return ReadResult::kNotThisFormat;
  // Declines types above 5 and colour map types above 1. Type 2 is run-length, and type 3 sets RGB
  // order below.
  if (type > 5 || map_type > 1) return ReadResult::kNotThisFormat;
  // Type 2 rows are computed from width and depth, others from length / height. A length too short
  // for the rows therefore fails the next check.
  const uint64_t row = RasRowBytes(width, height, depth, length, type);
  // Rows must hold at least 2 bytes and cover the width.
  if (row < 2 || row < (uint64_t{width} * depth + 7) / 8) return ReadResult::kNotThisFormat;
  uint64_t at = 32;
  std::array<uint32_t, 256> palette;
  palette.fill(kOpaqueBlack);
  if (map_type == 1) {
    if (map_length == 0 || !f.Has(32, map_length)) return ReadResult::kNotThisFormat;
    // The map is three planes of map_length / 3 bytes. Entries past 256 are ignored, but `at`
    // still moves past all map bytes.
    const uint64_t entries = map_length / 3;
    const uint8_t* p = f.data + 32;
    for (uint64_t i = 0; i < std::min<uint64_t>(entries, 256); ++i) {
      palette[i] = Opaque(p[i], p[entries + i], p[2 * entries + i]);
    }
    at += map_length;
  }
  std::unique_ptr<PixelConverter> converter;
  const bool rgb = type == 3;
  if (depth == 1) {
    if (map_type == 1) {
      converter = std::make_unique<CIndexed1x1>();
    } else {
      converter = std::make_unique<CBitmap1x1>();
    }
  } else if (depth == 8) {
    if (map_type == 1) {
      converter = std::make_unique<CIndexed8x1>();
    } else {
      converter = std::make_unique<CGrayScale8x1>();
    }
  } else if (depth == 24) {
    auto c = std::make_unique<CRgb24x1>();
    // Only type 3, the order WriteRas uses for array files, sets rgb_order; every other type
    // leaves it false.
    c->rgb_order = rgb;
    converter = std::move(c);
  } else {
    auto c = std::make_unique<CRgb32x1>();
    c->rgb_order = rgb;
    converter = std::move(c);
  }
  converter->palette = palette;
  if (detail::OverLimit(width, height)) return ReadResult::kTooLarge;
  const uint64_t total = row * height;
  if (type != 2 && !f.Has(at, total)) return ReadResult::kNotThisFormat;
  // Three bytes give at most 256: data too short for the picture is refused before it is made.
  if (type == 2 && !f.Has(at, total / 256 * 3)) return ReadResult::kNotThisFormat;

  const ReadResult made = detail::CreateImage(image, width, height);
  if (made != ReadResult::kTaken) return made;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  if (type != 2) {
    for (int y = 0; y < h; ++y) {
      converter->data = f.data + at + static_cast<uint64_t>(y) * row;
      detail::ConvertRow(*converter, detail::Row(image, y), w);
    }
    return ReadResult::kTaken;
  }
  // Run-length bytes fill whole rows; runs may cross rows and stop at the picture's end. Only the
  // bytes that hold pixels are kept: a row the header makes longer costs no memory.
  const uint64_t used = (uint64_t{width} * depth + 7) / 8;
  // Only the bytes that hold pixels are buffered; padding bytes count toward filled but are not
  // stored.
  std::vector<uint8_t> decoded(static_cast<size_t>(used));
  converter->data = decoded.data();
  uint64_t filled = 0;
  int y = 0;
  auto put = [&](uint8_t value, uint64_t count) {
    while (count > 0 && y < h) {
      // Takes bytes up to the row's end; a run that passes it continues into the next row, and
      // bytes after the last row are dropped.
      const uint64_t take = std::min(count, row - filled);
      if (filled < used) std::fill_n(decoded.data() + filled, std::min(take, used - filled), value);
      filled += take;
      count -= take;
      if (filled == row) {
        detail::ConvertRow(*converter, detail::Row(image, y++), w);
        filled = 0;
      }
    }
  };
  while (y < h) {
    if (at >= f.size) return ReadResult::kNotThisFormat;
    const uint8_t b = f.data[at++];
    // A byte other than 128 stands for itself; 128 then 0 is a single 128; 128, n, v is n + 1
    // copies of v. Example: 80 03 FF gives four 0xFF bytes.
    if (b != 128) {
      put(b, 1);
      continue;
    }
    if (at >= f.size) return ReadResult::kNotThisFormat;
    const uint8_t n = f.data[at++];
    if (n == 0) {
      put(128, 1);
      continue;
    }
    if (at >= f.size) return ReadResult::kNotThisFormat;
    put(f.data[at++], uint64_t{n} + 1);
  }
  return ReadResult::kTaken;
}

}  // namespace Pictavo::IO
