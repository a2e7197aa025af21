// BMP files: our own reader and writer (uncompressed, RLE4, RLE8, bit fields).
#include <algorithm>
#include <cstring>

#include "platform/gdiplus/image.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus::detail {
namespace {

// Header fields that ParseDib fills and BmpDecoder reads. Height is stored positive and the row
// order is kept in top_down; masks hold the R, G, B and A bit fields used for 16- and 32-bit
// pixels.
struct Dib {
  int32_t width = 0, height = 0;
  bool top_down = false;
  uint16_t bpp = 0;
  uint32_t compression = 0;
  uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A
  // Number of palette entries to read. ParseDib clamps it to 1 << bpp for 8 bpp or fewer and sets
  // it to 0 above 8 bpp.
  uint32_t colors = 0;
  size_t palette_at = 0;
  // Bytes per palette entry: 3 for the 12-byte core header and 4 for the 40-to-124-byte headers.
  uint32_t palette_entry = 4;
  // File offset of the first stored pixel row.
  size_t bits_at = 0;
  // Stays at 96 unless the header gives positive pixels-per-metre on both axes.
  float dpi_x = 96.0f, dpi_y = 96.0f;
  PixelFormat format = PixelFormatUndefined;
};

// Gives the shift that brings a mask's field down to bit 0, e.g. 0x07E0 gives 5; a zero mask gives
// 0.
int LowBit(uint32_t m) {
  int n = 0;
  while (m && !(m & 1)) m >>= 1, ++n;
  return n;
}
// Counts set bits by clearing the lowest one each pass, e.g. 0x07E0 gives 6.
int BitCount(uint32_t m) {
  int n = 0;
  for (; m; m &= m - 1) ++n;
  return n;
}

// Parses a DIB header at `at` (the info header); the caller gives where the bits start (0: right
// after the palette).
bool ParseDib(ByteReader& r, size_t at, size_t bits_at, Dib* d) {
  // The header size picks the layout: 12 is the core header with 16-bit fields, 40 to 124 are the
  // info headers, and any other size fails.
  if (!r.Seek(at)) return false;
  uint32_t size = r.U32le();
  if (size == 12) {
    d->width = r.U16le();
    // The core-header height is read as signed 16 bits so that a negative value still marks
    // top-down rows.
    d->height = static_cast<int16_t>(r.U16le());
    r.U16le();
    d->bpp = r.U16le();
    d->palette_entry = 3;
  } else if (size >= 40 && size <= 124) {
    d->width = r.S32le();
    d->height = r.S32le();
    r.U16le();
    d->bpp = r.U16le();
    d->compression = r.U32le();
    r.U32le();
    int32_t xppm = r.S32le(), yppm = r.S32le();
    d->colors = r.U32le();
    r.U32le();
    if (xppm > 0 && yppm > 0) {
      // Pixels per metre times 0.0254 gives dots per inch, e.g. 3780 gives about 96.01.
      d->dpi_x = static_cast<float>(xppm * 0.0254);
      d->dpi_y = static_cast<float>(yppm * 0.0254);
    }
    // Headers of 52 bytes or more carry the R, G, B masks inline, and those of 56 or more add the
    // alpha mask.
    if (size >= 52) {
      for (int i = 0; i < (size >= 56 ? 4 : 3); ++i) d->masks[i] = r.U32le();
    }
  } else {
    return false;
  }
  if (!r.ok()) return false;
  if (d->height < 0) {
    // A negative height means rows are stored top first. INT32_MIN is refused because its negation
    // does not fit in int32_t.
    if (d->height == INT32_MIN) return false;
    d->top_down = true;
    d->height = -d->height;
  }
  if (d->width <= 0 || d->height <= 0) return false;
  size_t after = at + size;
  // A plain 40-byte header with bit fields (3) or alpha bit fields (6) keeps 3 or 4 masks right
  // after the header, so the palette start moves past those 12 or 16 bytes.
  if ((d->compression == 3 || d->compression == 6) && size == 40) {
    if (!r.Seek(after)) return false;
    for (int i = 0; i < (d->compression == 6 ? 4 : 3); ++i) d->masks[i] = r.U32le();
    after += d->compression == 6 ? 16 : 12;
  }
  d->palette_at = after;
  if (d->bpp <= 8) {
    // Indexed images read at most 1 << bpp entries; a count of 0 or one that is too large means
    // the full table, e.g. 256 for 8 bpp.
    uint32_t max = 1u << d->bpp;
    if (d->colors == 0 || d->colors > max) d->colors = max;
  } else {
    d->colors = 0;
  }
  // A zero offset from the file header means the pixels follow the palette, e.g. a 40-byte header
  // at 14 with 256 four-byte entries gives 54 + 1024 = 1078.
  d->bits_at = bits_at ? bits_at : after + static_cast<size_t>(d->colors) * d->palette_entry;
  switch (d->bpp) {
    case 1:
      d->format = PixelFormat1bppIndexed;
      // The return says whether the compression is allowed for this depth: RLE8 (1) only with 8
      // bpp, RLE4 (2) only with 4 bpp, and bit fields only with 16 or 32 bpp.
      return d->compression == 0;
    case 4:
      d->format = PixelFormat4bppIndexed;
      return d->compression == 0 || d->compression == 2;
    case 8:
      d->format = PixelFormat8bppIndexed;
      return d->compression == 0 || d->compression == 1;
    case 16:
    case 32:
      if (d->compression == 0) {
        if (d->bpp == 16) {
          // Uncompressed 16- and 32-bit pixels have fixed 5-5-5 and 8-8-8 layouts with the top
          // bits unused, so the masks are filled in here.
          d->masks[0] = 0x7C00, d->masks[1] = 0x03E0, d->masks[2] = 0x001F, d->masks[3] = 0;
          d->format = PixelFormat16bppRGB555;
        } else {
          d->masks[0] = 0xFF0000, d->masks[1] = 0xFF00, d->masks[2] = 0xFF, d->masks[3] = 0;
          d->format = PixelFormat32bppRGB;
        }
        return true;
      }
      if (d->compression != 3 && d->compression != 6) return false;
      // Compression 3 with a header under 56 bytes has no alpha mask, so alpha is forced off.
      if (d->compression == 3 && size < 56) d->masks[3] = 0;
      // Masks matching a known layout keep a native format so rows can be copied as they are. Any
      // other masks are unpacked per pixel into 24-bit RGB, or into 32-bit ARGB when an alpha mask
      // is present.
      if (d->bpp == 16 && d->masks[0] == 0xF800 && d->masks[1] == 0x07E0 && d->masks[2] == 0x1F &&
          !d->masks[3])
        d->format = PixelFormat16bppRGB565;
      else if (d->bpp == 16 && d->masks[0] == 0x7C00 && d->masks[1] == 0x03E0 && d->masks[2] == 0x1F &&
               !d->masks[3])
        d->format = PixelFormat16bppRGB555;
      else if (d->bpp == 32 && d->masks[0] == 0xFF0000 && d->masks[1] == 0xFF00 && d->masks[2] == 0xFF)
        d->format = d->masks[3] == 0xFF000000u ? PixelFormat32bppARGB : PixelFormat32bppRGB;
      else
        d->format = d->masks[3] ? PixelFormat32bppARGB : PixelFormat24bppRGB;
      // The red, green and blue masks must each be non-zero.
      return d->masks[0] && d->masks[1] && d->masks[2];
    case 24:
      d->format = PixelFormat24bppRGB;
      return d->compression == 0;
    default:
      return false;
  }
}

// Extracts the field that `mask` selects from `v` and scales it to 0..255. A missing mask reads as
// 255, so a pixel with no alpha field is opaque; fields wider than 8 bits keep their top 8 bits.
uint32_t Field(uint32_t v, uint32_t mask) {
  if (!mask) return 255;
  int bits = BitCount(mask);
  uint32_t x = (v & mask) >> LowBit(mask);
  if (bits >= 8) return x >> (bits - 8);
  // Spread the field over 8 bits.
  uint32_t out = 0;
  // A narrow field is repeated until it fills 8 bits, then the top 8 are kept. For example, the
  // 5-bit value 10110 becomes 1011010110, and shifting right by 2 gives 10110101 = 181; an
  // all-ones field gives 255.
  for (int filled = 0; filled < 8; filled += bits) out = out << bits | x;
  int total = ((8 + bits - 1) / bits) * bits;
  return (out >> (total - 8)) & 255;
}

// Decodes RLE8 (compression 1) or RLE4 (compression 2) into the allocated bitmap. Pixels past the
// row end or past the last row are dropped. It stops at end-of-bitmap, at the last row or on a
// failed read, and returns Ok even when the data is short.
GpStatus DecodeRle(ByteReader& r, const Dib& d, Bitmap& into) {
  const bool four = d.compression == 2;
  int32_t x = 0, y = 0;  // y counts rows in file order (bottom-up unless top-down)
  auto put = [&](uint32_t v) {
    if (x < d.width && y < d.height) {
      int32_t row = d.top_down ? y : d.height - 1 - y;
      uint8_t* p = into.Row(row);
      if (four) {
        // RLE4 packs two pixels per byte with the even x in the high nibble; the other nibble of
        // the byte is preserved.
        p[x >> 1] = static_cast<uint8_t>((x & 1) ? (p[x >> 1] & 0xF0) | (v & 15)
                                                 : (p[x >> 1] & 0x0F) | (v & 15) << 4);
      } else {
        p[x] = static_cast<uint8_t>(v);
      }
    }
    ++x;
  };
  while (r.ok() && y < d.height) {
    uint8_t n = r.U8(), c = r.U8();
    if (!r.ok()) break;
    // A non-zero count is an encoded run of n pixels of c; for RLE4 the run alternates between the
    // high and low nibble of c.
    if (n) {
      for (int i = 0; i < n; ++i) put(four ? ((i & 1) ? c & 15 : c >> 4) : c);
    } else if (c == 0) {
      // Escape 0,0 ends the line, 0,1 ends the bitmap, and 0,2 moves right and down by the next
      // two bytes.
      x = 0, ++y;
    } else if (c == 1) {
      break;
    } else if (c == 2) {
      x += r.U8();
      y += r.U8();
    } else {
      // Escape 0,c with c of 3 or more is followed by c literal pixels padded to an even byte
      // count, e.g. RLE4 with c = 5 takes 3 bytes and then skips 1.
      const uint8_t* p = r.Take(four ? (c + 1) / 2 : c);
      if (!p) break;
      for (int i = 0; i < c; ++i) put(four ? ((i & 1) ? p[i / 2] & 15 : p[i / 2] >> 4) : p[i]);
      size_t used = four ? (c + 1) / 2 : c;
      if (used & 1) r.Skip(1);
    }
  }
  return Ok;
}

// Single-frame decoder that keeps the file bytes and the parsed header, and re-reads the pixels on
// each Decode call.
class BmpDecoder final : public Decoder {
 public:
  BmpDecoder(std::shared_ptr<const Blob> data, Dib d, GpGuid raw)
      : data_(std::move(data)), dib_(d), raw_(raw) {}
  GpGuid RawFormat() const override { return raw_; }
  GpStatus Describe(uint32_t index, FrameInfo* info) override {
    // A BMP has only frame 0.
    if (index != 0) return InvalidParameter;
    info->width = dib_.width;
    info->height = dib_.height;
    info->format = dib_.format;
    info->dpi_x = dib_.dpi_x;
    info->dpi_y = dib_.dpi_y;
    return Ok;
  }
  GpStatus Decode(uint32_t, Bitmap& into) override {
    const Dib& d = dib_;
    // Run-length data may skip pixels, which stay 0; other kinds fill every row.
    const bool rle = d.compression == 1 || d.compression == 2;
    if (GpStatus s = into.Allocate(d.width, d.height, d.format, rle); s != Ok) return s;
    ByteReader r(data_->data(), data_->size());
    // Palette entries are stored B, G, R (4-byte entries add a reserved byte) and become opaque
    // ARGB.
    if (d.bpp <= 8) {
      into.palette.Count = d.colors;
      into.palette.Flags = 0;
      r.Seek(d.palette_at);
      for (uint32_t i = 0; i < d.colors; ++i) {
        const uint8_t* e = r.Take(d.palette_entry);
        if (!e) return GenericError;
        into.palette.Entries[i] = 0xFF000000u | uint32_t{e[2]} << 16 | uint32_t{e[1]} << 8 | e[0];
      }
    }
    if (!r.Seek(d.bits_at)) return GenericError;
    if (d.compression == 1 || d.compression == 2) return DecodeRle(r, d, into);
    // File rows are padded to a multiple of 4 bytes, e.g. 10 pixels at 24 bpp take 30 bytes and
    // are stored as 32.
    const int64_t file_stride = (static_cast<int64_t>(d.width) * d.bpp + 31) / 32 * 4;
    // Every row must be present before any is read; the product is taken in 64 bits so it cannot
    // wrap.
    if (static_cast<uint64_t>(file_stride) * static_cast<uint64_t>(d.height) > r.left()) return GenericError;
    // Formats whose file bytes can be used unchanged are copied row by row; the rest are unpacked
    // per pixel through the masks.
    const bool direct =
        d.bpp <= 8 || d.bpp == 24 ||
        (d.bpp == 16 && (d.format == PixelFormat16bppRGB555 || d.format == PixelFormat16bppRGB565)) ||
        (d.bpp == 32 && (d.format == PixelFormat32bppRGB || d.format == PixelFormat32bppARGB) &&
         d.masks[2] == 0xFF);
    for (int32_t y = 0; y < d.height; ++y) {
      const uint8_t* src = r.data() + d.bits_at + static_cast<size_t>(y) * static_cast<size_t>(file_stride);
      // Bottom-up files store the last image row first.
      uint8_t* dst = into.Row(d.top_down ? y : d.height - 1 - y);
      if (direct) {
        // Copies the shorter of the padded file row and the bitmap stride.
        std::memcpy(dst, src, static_cast<size_t>(std::min<int64_t>(file_stride, into.stride)));
        continue;
      }
      for (int32_t x = 0; x < d.width; ++x) {
        uint32_t v = d.bpp == 16
                         ? static_cast<uint32_t>(src[2 * x] | src[2 * x + 1] << 8)
                         : static_cast<uint32_t>(src[4 * x] | src[4 * x + 1] << 8 | src[4 * x + 2] << 16 |
                                                 static_cast<uint32_t>(src[4 * x + 3]) << 24);
        // Builds ARGB from the four mask fields; with no alpha mask, Field yields 255.
        uint32_t c = Field(v, d.masks[3]) << 24 | Field(v, d.masks[0]) << 16 | Field(v, d.masks[1]) << 8 |
                     Field(v, d.masks[2]);
        RowFromArgb(&c, d.format, x, 1, dst + static_cast<size_t>(x) * (GetPixelFormatSize(d.format) / 8));
      }
    }
    // The unused top byte of copied 32bppRGB rows can hold anything, so it is set to 255 for every
    // pixel.
    if (d.format == PixelFormat32bppRGB) {
      for (int32_t y = 0; y < d.height; ++y)
        for (int32_t x = 0; x < d.width; ++x) into.Row(y)[4 * x + 3] = 255;
    }
    return Ok;
  }

 private:
  std::shared_ptr<const Blob> data_;
  Dib dib_;
  GpGuid raw_;
};

// Writes the 14-byte file header, the info header, any mask block and the palette into `out`,
// sized to end where the pixels begin. The header is 108 bytes when v4 is set, otherwise 40; a
// 40-byte header with compression 3 gets 12 mask bytes after it.
void PutHeader(Bytes& out, const Bitmap& b, uint16_t bpp, uint32_t colors, bool v4, uint32_t compression,
               const uint32_t masks[4], size_t image_size) {
  const uint32_t info = v4 ? 108 : 40;
  const size_t extra = (!v4 && compression == 3) ? 12 : 0;
  // Example: 8 bpp with 256 colours gives 14 + 40 + 1024 = 1078.
  const size_t offset = 14 + info + extra + 4 * size_t{colors};
  out.assign(offset, 0);
  uint8_t* p = out.data();
  p[0] = 'B', p[1] = 'M';
  PutU32le(p + 2, static_cast<uint32_t>(offset + image_size));
  PutU32le(p + 10, static_cast<uint32_t>(offset));
  p += 14;
  PutU32le(p, info);
  PutU32le(p + 4, static_cast<uint32_t>(b.width));
  // Height is written positive, so rows must be stored bottom-up.
  PutU32le(p + 8, static_cast<uint32_t>(b.height));
  PutU16le(p + 12, 1);
  PutU16le(p + 14, bpp);
  PutU32le(p + 16, compression);
  PutU32le(p + 20, static_cast<uint32_t>(image_size));
  // Dots per inch divided by 0.0254, rounded, gives pixels per metre, e.g. 96 gives 3780.
  PutU32le(p + 24, static_cast<uint32_t>(b.dpi_x / 0.0254 + 0.5));
  PutU32le(p + 28, static_cast<uint32_t>(b.dpi_y / 0.0254 + 0.5));
  PutU32le(p + 32, colors);
  if (compression == 3) {
    uint8_t* m = v4 ? p + 40 : p + 40;
    for (int i = 0; i < (v4 ? 4 : 3); ++i) PutU32le(m + 4 * i, masks[i]);
    if (v4) PutU32le(p + 56, 0x73524742);  // sRGB
  }
  uint8_t* pal = out.data() + 14 + info + extra;
  for (uint32_t i = 0; i < colors; ++i) {
    // Palette entries are written B, G, R with a zero reserved byte; entries past the bitmap's
    // palette are black.
    ARGB c = i < b.palette.Count ? b.palette.Entries[i] : 0;
    pal[4 * i] = static_cast<uint8_t>(c);
    pal[4 * i + 1] = static_cast<uint8_t>(c >> 8);
    pal[4 * i + 2] = static_cast<uint8_t>(c >> 16);
  }
}

}  // namespace

// Status is UnknownImageFormat without the "BM" signature, GenericError for an unusable header,
// and CheckSize's status for an image that is too large.
std::unique_ptr<Decoder> OpenBmp(std::shared_ptr<const Blob> data, GpStatus* status) {
  *status = UnknownImageFormat;
  ByteReader r(data->data(), data->size());
  if (data->size() < 26 || (*data)[0] != 'B' || (*data)[1] != 'M') return nullptr;
  *status = GenericError;
  // File-header offset 10 holds the pixel-data offset; the info header starts at 14.
  r.Seek(10);
  uint32_t bits = r.U32le();
  Dib d;
  if (!ParseDib(r, 14, bits, &d)) return nullptr;
  if (GpStatus s = CheckSize(d.width, d.height); s != Ok) {
    *status = s;
    return nullptr;
  }
  *status = Ok;
  return std::make_unique<BmpDecoder>(std::move(data), d, ImageFormatBMP);
}

// Picks a BMP depth for the bitmap's format, writes the headers, and then stores each row
// bottom-up, copying it or converting it to the chosen row format.
GpStatus EncodeBmp(Bitmap& b, Bytes* out) {
  if (GpStatus s = b.EnsurePixels(); s != Ok) return s;
  uint16_t bpp;
  PixelFormat row_format = b.format;
  uint32_t colors = 0, compression = 0;
  bool v4 = false;
  uint32_t masks[4] = {0, 0, 0, 0};
  switch (b.format) {
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed:
    case PixelFormat8bppIndexed:
      bpp = static_cast<uint16_t>(GetPixelFormatSize(b.format));
      // The palette count is capped at 1 << bpp; an empty palette writes the full table.
      colors = b.palette.Count ? std::min(b.palette.Count, 1u << bpp) : 1u << bpp;
      break;
    case PixelFormat16bppRGB555:
      bpp = 16;
      break;
    case PixelFormat16bppRGB565:
      bpp = 16, compression = 3;
      masks[0] = 0xF800, masks[1] = 0x07E0, masks[2] = 0x1F;
      break;
    case PixelFormat24bppRGB:
    case PixelFormat48bppRGB:
    case PixelFormat16bppGrayScale:
      // 48-bit RGB and 16-bit gray have no BMP depth here, so their rows are converted to 24-bit
      // RGB.
      bpp = 24, row_format = PixelFormat24bppRGB;
      break;
    case PixelFormat32bppRGB:
      bpp = 32;
      break;
    default:  // formats with alpha: 32-bit with an alpha mask
      bpp = 32, row_format = PixelFormat32bppARGB, compression = 3, v4 = true;
      masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0xFF000000u;
      break;
  }
  const int64_t file_stride = (static_cast<int64_t>(b.width) * bpp + 31) / 32 * 4;
  const uint64_t image_size = static_cast<uint64_t>(file_stride) * static_cast<uint64_t>(b.height);
  // The file size field is 32 bits, so 2048 bytes are reserved for headers and palette, which take
  // at most 14 + 108 + 1024 = 1146.
  if (image_size > 0xFFFFFFFFu - 2048) return ValueOverflow;
  try {
    PutHeader(*out, b, bpp, colors, v4, compression, masks, static_cast<size_t>(image_size));
    size_t at = out->size();
    out->resize(at + static_cast<size_t>(image_size));
    for (int32_t y = 0; y < b.height; ++y) {
      uint8_t* dst =
          out->data() + at + static_cast<size_t>(b.height - 1 - y) * static_cast<size_t>(file_stride);
      if (row_format == b.format) {
        std::memcpy(dst, b.Row(y), static_cast<size_t>(std::min<int64_t>(file_stride, b.stride)));
      } else {
        ConvertRect(b.Row(y), b.stride, b.format, b.palette, 0, dst, static_cast<int32_t>(file_stride),
                    row_format, b.width, 1);
      }
    }
  } catch (const std::bad_alloc&) {
    // A failed allocation while building the output gives OutOfMemory.
    return OutOfMemory;
  }
  return Ok;
}

}  // namespace Gdiplus::detail
