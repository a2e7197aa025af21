// PNG through libpng: the header is read from the chunks directly, pixels with libpng on demand.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

#include "platform/gdiplus/image.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus::detail {
namespace {

// The fixed 8-byte PNG file signature.
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// IHDR fields plus whether a tRNS chunk appeared and the pHYs resolution; filled by OpenPng
// without touching pixel data.
struct Header {
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, color = 0, interlace = 0;
  bool trns = false;
  float dpi_x = 96.0f, dpi_y = 96.0f;
};

// Chooses the bitmap format Describe reports and DecodePixels fills. Palette depth 2 maps to
// 8bppIndexed because DecodePixels unpacks it; grey depths 2 to 16 map to 8bppIndexed; tRNS on
// grey or RGB forces 32bppARGB.
PixelFormat FormatFor(const Header& h) {
  switch (h.color) {
    case 3:  // palette
      if (h.depth == 1) return PixelFormat1bppIndexed;
      if (h.depth == 4) return PixelFormat4bppIndexed;
      return PixelFormat8bppIndexed;
    case 0:  // grey
      if (h.trns) return PixelFormat32bppARGB;
      return h.depth == 1 ? PixelFormat1bppIndexed : PixelFormat8bppIndexed;
    case 2:
      return h.trns ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    default:  // grey + alpha, RGBA
      return PixelFormat32bppARGB;
  }
}

struct MemoryIn {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void ReadFn(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<MemoryIn*>(png_get_io_ptr(png));
  // Running past the end raises a libpng error, which ends in ErrorFn's longjmp instead of a short
  // read.
  if (n > in->size - in->pos) png_error(png, "truncated");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

void ErrorFn(png_structp png, png_const_charp) {
  // Never returns; jumps to the setjmp in DecodePixels or EncodeRows, which destroy the libpng
  // structs.
  longjmp(png_jmpbuf(png), 1);
}
void WarningFn(png_structp, png_const_charp) {}

// Holds the blob and the header OpenPng parsed; each Decode runs libpng over the whole blob.
class PngDecoder final : public Decoder {
 public:
  PngDecoder(std::shared_ptr<const Blob> data, const Header& h) : data_(std::move(data)), header_(h) {}
  GpGuid RawFormat() const override { return ImageFormatPNG; }
  GpStatus Describe(uint32_t index, FrameInfo* info) override {
    if (index != 0) return InvalidParameter;
    info->width = static_cast<int32_t>(header_.width);
    info->height = static_cast<int32_t>(header_.height);
    info->format = FormatFor(header_);
    info->dpi_x = header_.dpi_x;
    info->dpi_y = header_.dpi_y;
    return Ok;
  }
  GpStatus Decode(uint32_t index, Bitmap& into) override;

 private:
  std::shared_ptr<const Blob> data_;
  Header header_;
};

// Kept free of objects with destructors: libpng leaves through longjmp.
GpStatus DecodePixels(const Blob& data, PixelFormat format, Bitmap& into, png_bytep* rows) {
  MemoryIn in{data.data(), data.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorFn, WarningFn);
  if (!png) return OutOfMemory;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return OutOfMemory;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return GenericError;
  }
  png_set_read_fn(png, &in, ReadFn);
  // Raises libpng's width and height limits to the 0x7fffffff bound OpenPng already enforces.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, nullptr, nullptr, nullptr);
  // The size must match the bitmap Decode allocated from the header; a mismatch aborts.
  if (static_cast<int32_t>(w) != into.width || static_cast<int32_t>(h) != into.height) png_error(png, "size");
  // 16-bit samples are reduced to 8 bits.
  if (depth == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) {
    // 2-bit palette rows are unpacked to one byte per pixel for 8bppIndexed; 1- and 4-bit rows
    // stay packed for their own formats.
    if (depth == 2) png_set_packing(png);
    png_colorp plte = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &plte, &n) && n > 0) {
      png_bytep alpha = nullptr;
      int na = 0;
      png_get_tRNS(png, info, &alpha, &na, nullptr);
      into.palette.Count = static_cast<uint32_t>(n > 256 ? 256 : n);
      // tRNS gives alpha to its first na entries; later entries stay opaque, and more than 256
      // entries are cut to 256.
      into.palette.Flags = na > 0 ? uint32_t{PaletteFlagsHasAlpha} : 0u;
      for (uint32_t i = 0; i < into.palette.Count; ++i) {
        uint32_t a = (alpha && static_cast<int>(i) < na) ? alpha[i] : 255;
        into.palette.Entries[i] =
            a << 24 | uint32_t{plte[i].red} << 16 | uint32_t{plte[i].green} << 8 | plte[i].blue;
      }
    }
  } else if (format == PixelFormat1bppIndexed || format == PixelFormat8bppIndexed) {
    // 1-bit grey stays packed with a 2-entry palette; 2- and 4-bit grey are scaled to 8 bits, e.g.
    // 4-bit 5 becomes 85, indexing a 256-entry grey palette.
    if (depth < 8 && format == PixelFormat8bppIndexed) png_set_expand_gray_1_2_4_to_8(png);
    SetGreyPalette(into.palette, format == PixelFormat1bppIndexed ? 2 : 256);
  } else {
    // Colour path: tRNS becomes a real alpha channel, grey is widened to RGB, and samples are
    // ordered blue first to match the bitmap.
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
      if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      png_set_gray_to_rgb(png);
    }
    png_set_bgr(png);
    if (format == PixelFormat32bppARGB) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  // Lets png_read_image run every interlace pass itself.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // After png_read_update_info, rowbytes is the transformed row size, which must fit the bitmap's
  // stride.
  if (png_get_rowbytes(png, info) > static_cast<size_t>(into.stride)) png_error(png, "row");
  for (int32_t y = 0; y < into.height; ++y) rows[y] = into.Row(y);
  png_read_image(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return Ok;
}

GpStatus PngDecoder::Decode(uint32_t index, Bitmap& into) {
  FrameInfo fi;
  Describe(index, &fi);
  if (GpStatus s = into.Allocate(fi.width, fi.height, fi.format, false); s != Ok) return s;
  // rows is owned here so DecodePixels holds nothing with a destructor across the longjmp.
  std::vector<png_bytep> rows(static_cast<size_t>(fi.height));
  return DecodePixels(*data_, fi.format, into, rows.data());
}

// Write ----------------------------------------------------------------------------------------------
void WriteFn(png_structp png, png_bytep data, png_size_t n) {
  // Appends each block libpng emits; FlushFn has nothing to do for memory output.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void FlushFn(png_structp) {}

// How EncodePng maps the bitmap to PNG: colour type and depth, byte transforms, and the row format
// handed to libpng.
struct WritePlan {
  int color = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  bool bgr = true;
  // PNG stores 16-bit samples big-endian; set when the bitmap's rows need their byte pairs
  // swapped.
  bool swap16 = false;
  PixelFormat row_format = PixelFormat24bppRGB;  // the rows handed to libpng
  bool convert = false;                          // rows need conversion from the bitmap's format
};

// plte and trns may be null; rows must hold b.height pointers to rows in plan.row_format.
GpStatus EncodeRows(Bitmap& b, const WritePlan& plan, png_colorp plte, int nplte, png_bytep trns, int ntrns,
                    png_bytep* rows, Bytes* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorFn, WarningFn);
  if (!png) return OutOfMemory;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return OutOfMemory;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return GenericError;
  }
  png_set_write_fn(png, out, WriteFn, FlushFn);
  // Fast settings: for colour and grey rows the SUB filter with run-length matching saves several
  // times faster than the defaults and still writes smaller files than a light ordinary level;
  // palette rows keep ordinary matching.
  if (plan.color == PNG_COLOR_TYPE_PALETTE || plan.depth < 8) {
    png_set_compression_level(png, 2);
    png_set_filter(png, 0, PNG_FILTER_NONE);
  } else {
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, 0, PNG_FILTER_SUB);
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(b.width), static_cast<png_uint_32>(b.height), plan.depth,
               plan.color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (plte) png_set_PLTE(png, info, plte, nplte);
  if (trns && ntrns > 0) png_set_tRNS(png, info, trns, ntrns, nullptr);
  // Resolution is written per metre; e.g. 96 dpi / 0.0254 = 3779.5, plus 0.5 gives 3780.
  png_set_pHYs(png, info, static_cast<png_uint_32>(b.dpi_x / 0.0254 + 0.5),
               static_cast<png_uint_32>(b.dpi_y / 0.0254 + 0.5), PNG_RESOLUTION_METER);
  png_write_info(png, info);
  // Set after png_write_info so they act on the image rows.
  if (plan.bgr) png_set_bgr(png);
  if (plan.swap16) png_set_swap(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return Ok;
}

}  // namespace

// Parses the signature, IHDR and ancillary chunks by hand; libpng only runs later in DecodePixels.
// A non-PNG gets UnknownImageFormat, a PNG failing any check gets GenericError.
std::unique_ptr<Decoder> OpenPng(std::shared_ptr<const Blob> data, GpStatus* status) {
  *status = UnknownImageFormat;
  ByteReader r(data->data(), data->size());
  const uint8_t* sig = r.Take(8);
  if (!sig || std::memcmp(sig, kSignature, 8) != 0) return nullptr;
  *status = GenericError;
  uint32_t len = r.U32be();
  const uint8_t* type = r.Take(4);
  // IHDR must be the first chunk and exactly 13 bytes long.
  if (!r.ok() || len != 13 || std::memcmp(type, "IHDR", 4) != 0) return nullptr;
  Header h;
  h.width = r.U32be();
  h.height = r.U32be();
  h.depth = r.U8();
  h.color = r.U8();
  // Skips compression and filter methods; the skip of 4 below passes the CRC, which is not
  // checked.
  r.Skip(2);
  h.interlace = r.U8();
  r.Skip(4);
  if (!r.ok() || h.width == 0 || h.height == 0 || h.width > 0x7fffffff || h.height > 0x7fffffff)
    return nullptr;
  bool depth_ok = false;
  // Depths allowed per colour type; an unknown colour type leaves depth_ok false.
  switch (h.color) {
    case 0:
      depth_ok = h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8 || h.depth == 16;
      break;
    case 3:
      depth_ok = h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      depth_ok = h.depth == 8 || h.depth == 16;
      break;
  }
  if (!depth_ok) return nullptr;
  // Ancillary chunks before the pixels: transparency and resolution.
  while (r.left() >= 12) {
    uint32_t n = r.U32be();
    const uint8_t* t = r.Take(4);
    // Each chunk is length, type, body and a 4-byte CRC; a truncated chunk ends the scan without
    // failing the file.
    if (!t || n > r.left()) break;
    if (std::memcmp(t, "IDAT", 4) == 0 || std::memcmp(t, "IEND", 4) == 0) break;
    ByteReader body(r.data() + r.pos(), n);
    // Only presence is noted; libpng reads the values during decoding.
    if (std::memcmp(t, "tRNS", 4) == 0) h.trns = true;
    if (std::memcmp(t, "pHYs", 4) == 0 && n >= 9) {
      uint32_t px = body.U32be(), py = body.U32be();
      // Unit 1 is metres; e.g. 3780 per metre × 0.0254 = 96.01 dpi. Unit 0 keeps the default 96.
      if (body.U8() == 1 && px > 0 && py > 0) {
        h.dpi_x = static_cast<float>(px * 0.0254);
        h.dpi_y = static_cast<float>(py * 0.0254);
      }
    }
    r.Skip(n);
    r.Skip(4);
  }
  if (GpStatus s = CheckSize(h.width, h.height); s != Ok) {
    *status = s;
    return nullptr;
  }
  *status = Ok;
  return std::make_unique<PngDecoder>(std::move(data), h);
}

GpStatus EncodePng(Bitmap& b, Bytes* out) {
  if (GpStatus s = b.EnsurePixels(); s != Ok) return s;
  WritePlan plan;
  std::vector<png_color> plte;
  std::vector<png_byte> trns;
  switch (b.format) {
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed:
    case PixelFormat8bppIndexed: {
      // Indexed rows go out packed at their own depth, so no BGR swap applies.
      const uint32_t bpp = GetPixelFormatSize(b.format);
      plan.bgr = false;
      plan.depth = static_cast<int>(bpp);
      plan.row_format = b.format;
      // A palette counts as grey only with exactly 2^bpp entries evenly spaced from 0 to 255 in
      // the low byte: 0 and 255 at 1 bit, steps of 17 at 4 bits, 0..255 at 8. Count − 1 is
      // therefore at least 1.
      bool grey = IsGreyPalette(b.palette) && b.palette.Count == (1u << bpp);
      for (uint32_t i = 0; grey && i < b.palette.Count; ++i)
        grey = (b.palette.Entries[i] & 0xFF) == i * 255 / (b.palette.Count - 1);
      if (grey) {
        plan.color = PNG_COLOR_TYPE_GRAY;
      } else {
        plan.color = PNG_COLOR_TYPE_PALETTE;
        // An empty palette still writes one opaque black entry; more entries than the depth allows
        // are cut.
        uint32_t n = b.palette.Count ? b.palette.Count : 1;
        if (n > (1u << bpp)) n = 1u << bpp;
        plte.resize(n);
        bool alpha = false;
        for (uint32_t i = 0; i < n; ++i) {
          ARGB c = b.palette.Count ? b.palette.Entries[i] : 0xFF000000u;
          plte[i] = {static_cast<png_byte>(c >> 16), static_cast<png_byte>(c >> 8), static_cast<png_byte>(c)};
          trns.push_back(static_cast<png_byte>(c >> 24));
          alpha |= (c >> 24) != 255;
        }
        // tRNS is written only when some entry is not fully opaque.
        if (!alpha) trns.clear();
      }
      break;
    }
    case PixelFormat32bppARGB:
      plan.color = PNG_COLOR_TYPE_RGB_ALPHA;
      plan.row_format = b.format;
      break;
    // Premultiplied and 1555 rows are converted to straight 32-bit ARGB first.
    case PixelFormat32bppPARGB:
    case PixelFormat16bppARGB1555:
      plan.color = PNG_COLOR_TYPE_RGB_ALPHA;
      plan.row_format = PixelFormat32bppARGB;
      plan.convert = true;
      break;
    case PixelFormat24bppRGB:
      plan.row_format = b.format;
      break;
    // 48- and 64-bit bitmaps are written at 16 bits per sample with byte pairs swapped.
    case PixelFormat48bppRGB:
      plan.depth = 16;
      plan.swap16 = true;
      plan.row_format = b.format;
      break;
    case PixelFormat64bppARGB:
      plan.color = PNG_COLOR_TYPE_RGB_ALPHA;
      plan.depth = 16;
      plan.swap16 = true;
      plan.row_format = b.format;
      break;
    case PixelFormat64bppPARGB:
      plan.color = PNG_COLOR_TYPE_RGB_ALPHA;
      plan.depth = 16;
      plan.swap16 = true;
      plan.row_format = PixelFormat64bppARGB;
      plan.convert = true;
      break;
    default:  // 32bppRGB and the 16-bit colour formats
      // Converted to 24-bit rows, so any fourth byte is dropped.
      plan.row_format = PixelFormat24bppRGB;
      plan.convert = true;
      break;
  }
  Bytes converted;
  int64_t row_stride = b.stride;
  const uint8_t* base = b.pixels;
  if (plan.convert) {
    row_stride = StrideFor(b.width, plan.row_format);
    try {
      converted.resize(static_cast<size_t>(row_stride) * static_cast<size_t>(b.height));
    } catch (const std::bad_alloc&) {
      return OutOfMemory;
    }
    ConvertRect(b.pixels, b.stride, b.format, b.palette, 0, converted.data(),
                static_cast<int32_t>(row_stride), plan.row_format, b.width, b.height);
    base = converted.data();
  }
  std::vector<png_bytep> rows(static_cast<size_t>(b.height));
  for (int32_t y = 0; y < b.height; ++y) rows[y] = const_cast<uint8_t*>(base) + y * row_stride;
  out->clear();
  // Reserves half the raw size plus 1024 bytes as a guess at the compressed size; the vector still
  // grows past it if needed.
  out->reserve(static_cast<size_t>(b.height) * static_cast<size_t>(row_stride) / 2 + 1024);
  return EncodeRows(b, plan, plte.empty() ? nullptr : plte.data(), static_cast<int>(plte.size()),
                    trns.empty() ? nullptr : trns.data(), static_cast<int>(trns.size()), rows.data(), out);
}

}  // namespace Gdiplus::detail
