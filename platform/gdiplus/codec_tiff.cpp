// TIFF through libtiff, read from and written to memory; pages are frames of the page dimension.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/gdiplus/image.h"

namespace Gdiplus::detail {

// WritePage calls this with keep_alpha false when a non-indexed bitmap must be written with a
// palette. Its indices then become the output rows, and its palette decides between greyscale and
// colour-map output.
bool QuantizeArgb(const uint32_t* argb, int32_t width, int32_t height, bool keep_alpha, Bytes* indices,
                  std::vector<ARGB>* palette, int* transparent);

namespace {

// Passed to libtiff as the largest single allocation it may make while opening or decoding. 1 <<
// 30 is 1 GiB.
constexpr tmsize_t kMaxSingleAlloc = tmsize_t{1} << 30;
// OpenTiff rejects files with more directories than this.
constexpr uint16_t kMaxPages = 65535;

// A growable file in memory (reading uses only the const part).
struct MemFile {
  // Input bytes when reading. They are not owned here; TiffDecoder keeps the Blob alive through
  // data_.
  const uint8_t* in = nullptr;
  size_t in_size = 0;
  // Output buffer when writing. A non-null out makes every callback use it in place of in and
  // in_size.
  Bytes* out = nullptr;
  // Shared offset for read, write and seek. While writing it may sit past the end, and MemWrite
  // grows the buffer to reach it.
  uint64_t pos = 0;
  size_t size() const { return out ? out->size() : in_size; }
};

// Copies up to n bytes from pos and advances pos. It returns fewer bytes near the end and 0 once
// pos reaches the size; e.g. size 100, pos 90, n 32 copies 10.
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  const uint8_t* base = f->out ? f->out->data() : f->in;
  if (n <= 0 || f->pos >= f->size()) return 0;
  size_t k = std::min<uint64_t>(static_cast<uint64_t>(n), f->size() - f->pos);
  std::memcpy(buf, base + f->pos, k);
  f->pos += k;
  return static_cast<tmsize_t>(k);
}

// Writes n bytes at pos, growing the buffer when pos + n passes its end. It returns 0 when there
// is no output buffer, n is negative, the end would pass 4 GiB, or growth fails; libtiff sees a 0
// as a failed write.
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (!f->out || n < 0) return 0;
  uint64_t end = f->pos + static_cast<uint64_t>(n);
  // Total output is capped at 4 << 30 bytes.
  if (end > (uint64_t{4} << 30)) return 0;
  try {
    if (end > f->out->size()) f->out->resize(static_cast<size_t>(end));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::memcpy(f->out->data() + f->pos, buf, static_cast<size_t>(n));
  f->pos = end;
  return n;
}

// off is unsigned, so a negative offset arrives wrapped and base + off wraps back; e.g. pos 10,
// off -4 gives 6. With SEEK_CUR or SEEK_END, an offset reaching below zero, e.g. pos 10 and off
// -20, returns -1 instead.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size() : 0;
  uint64_t target = base + off;
  if (whence != SEEK_SET && static_cast<int64_t>(off) < 0 &&
      static_cast<uint64_t>(-static_cast<int64_t>(off)) > base)
    return static_cast<toff_t>(-1);
  // Reads clamp seeks past the end to in_size, so later reads return 0. Writes keep the position,
  // and the next MemWrite fills the gap.
  if (!f->out && target > f->in_size) target = f->in_size;
  f->pos = target;
  return f->pos;
}

// Nothing to release here: the MemFile and its buffer belong to the decoder or writer that opened
// the handle.
int MemClose(thandle_t) {
  return 0;
}
toff_t MemSize(thandle_t h) {
  return static_cast<MemFile*>(h)->size();
}
// Files being read are already in memory: libtiff reads them in place (written files are not mapped).
int MemMap(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemFile*>(h);
  // Returning 0 for output files or empty input makes libtiff use MemRead instead of a mapping.
  if (f->out || !f->in) return 0;
  *base = const_cast<uint8_t*>(f->in);
  *size = f->in_size;
  return 1;
}
void MemUnmap(thandle_t, void*, toff_t) {}

// Swallows every libtiff error and warning, so failures surface only through return values.
int Quiet(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// The caller owns the returned handle and must TIFFClose it while f is still alive, since every
// callback dereferences f. Returns null if the options or the open fail.
TIFF* OpenMem(MemFile* f, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxSingleAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("memory", mode, f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap,
                                MemUnmap, opts);
  // opts is freed whether or not the open succeeded.
  TIFFOpenOptionsFree(opts);
  return tif;
}

// How a page is stored and how it is decoded.
struct Page {
  uint32_t width = 0, height = 0;
  // These defaults apply only until ReadPage overwrites them; the TIFFGetFieldDefaulted calls
  // supply libtiff's own defaults for absent tags.
  uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  uint16_t sample_format = SAMPLEFORMAT_UINT;
  bool tiled = false;
  // Any extra sample sets has_alpha. associated_alpha looks only at the first extra sample.
  bool associated_alpha = false, has_alpha = false;
  // Left at 96 when either resolution is missing or not positive, or the unit is RESUNIT_NONE.
  float dpi_x = 96.0f, dpi_y = 96.0f;
  // Selects Decode's loop. Every path except Generic copies strips straight into the bitmap's
  // native layout.
  enum Path { Bilevel, Grey8, Palette, Rgb8, Rgba8, Generic } path = Generic;
  // The format Describe reports and Decode allocates.
  PixelFormat format = PixelFormat32bppARGB;
};

// Reads the current directory's tags into p and picks a decode path. Returns false when a size tag
// is missing, zero or above INT32_MAX.
bool ReadPage(TIFF* tif, Page* p) {
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p->width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p->height))
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p->spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p->bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &p->planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &p->sample_format);
  // Without a photometric tag, three or more samples are taken as RGB and fewer as min-is-black.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p->photometric))
    p->photometric = p->spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  p->tiled = TIFFIsTiled(tif) != 0;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0) {
    p->has_alpha = true;
    p->associated_alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  float xr = 0, yr = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr) && xr > 0 &&
      yr > 0 && unit != RESUNIT_NONE) {
    // Centimetre resolutions become per inch; e.g. 118.11 per cm × 2.54 ≈ 300 dpi.
    float k = unit == RESUNIT_CENTIMETER ? 2.54f : 1.0f;
    p->dpi_x = xr * k;
    p->dpi_y = yr * k;
  }
  // Only untiled, contiguous, unsigned-integer pages can take a direct path; all others go to
  // Generic.
  const bool simple = !p->tiled && p->planar == PLANARCONFIG_CONTIG && p->sample_format == SAMPLEFORMAT_UINT;
  const bool grey = p->photometric == PHOTOMETRIC_MINISBLACK || p->photometric == PHOTOMETRIC_MINISWHITE;
  if (simple && grey && p->spp == 1 && p->bps == 1) {
    p->path = Page::Bilevel, p->format = PixelFormat1bppIndexed;
  } else if (simple && grey && p->spp == 1 && p->bps == 8) {
    p->path = Page::Grey8, p->format = PixelFormat8bppIndexed;
  } else if (simple && p->photometric == PHOTOMETRIC_PALETTE && p->spp == 1 &&
             (p->bps == 1 || p->bps == 4 || p->bps == 8)) {
    p->path = Page::Palette;
    p->format = p->bps == 1   ? PixelFormat1bppIndexed
                : p->bps == 4 ? PixelFormat4bppIndexed
                              : PixelFormat8bppIndexed;
  } else if (simple && p->photometric == PHOTOMETRIC_RGB && p->bps == 8 && p->spp == 3) {
    p->path = Page::Rgb8, p->format = PixelFormat24bppRGB;
  } else if (simple && p->photometric == PHOTOMETRIC_RGB && p->bps == 8 && p->spp == 4 && p->has_alpha) {
    p->path = Page::Rgba8, p->format = p->associated_alpha ? PixelFormat32bppPARGB : PixelFormat32bppARGB;
  } else {
    p->path = Page::Generic;
    // Generic decodes through libtiff's RGBA reader, so its output is always 32-bit.
    p->format = p->has_alpha ? PixelFormat32bppARGB : PixelFormat32bppRGB;
  }
  return p->width > 0 && p->height > 0 && p->width <= INT32_MAX && p->height <= INT32_MAX;
}

// Owns one in-memory TIFF: the Blob, the MemFile pointing into it and the open handle. Describe
// and Decode each move the shared handle to their page's directory before reading tags, so neither
// relies on the directory the other left selected.
class TiffDecoder final : public Decoder {
 public:
  TiffDecoder(std::shared_ptr<const Blob> data, TIFF* tif, std::unique_ptr<MemFile> file, uint32_t pages)
      : data_(std::move(data)), file_(std::move(file)), tif_(tif), pages_(pages) {}
  // TIFFClose runs in the body, before the members are destroyed, so file_ and data_ still exist
  // for libtiff's last callbacks.
  ~TiffDecoder() override { TIFFClose(tif_); }
  GpGuid RawFormat() const override { return ImageFormatTIFF; }
  uint32_t FrameCount() const override { return pages_; }

  // Changes the handle's current directory as a side effect.
  GpStatus Describe(uint32_t index, FrameInfo* info) override {
    if (index >= pages_) return InvalidParameter;
    if (!TIFFSetDirectory(tif_, static_cast<tdir_t>(index))) return GenericError;
    Page p;
    if (!ReadPage(tif_, &p)) return GenericError;
    info->width = static_cast<int32_t>(p.width);
    info->height = static_cast<int32_t>(p.height);
    info->format = p.format;
    info->dpi_x = p.dpi_x;
    info->dpi_y = p.dpi_y;
    // Properties are parsed from the raw bytes, starting at this page's directory offset.
    ParseExifTiff(data_->data(), data_->size(), static_cast<uint32_t>(TIFFCurrentDirOffset(tif_)),
                  &info->properties);
    return Ok;
  }

  GpStatus Decode(uint32_t index, Bitmap& into) override;

 private:
  // Declared first so it is destroyed last, after file_, which points into it.
  std::shared_ptr<const Blob> data_;
  std::unique_ptr<MemFile> file_;
  TIFF* tif_;
  uint32_t pages_;
};

// into is reallocated to the page's size and format; on a failure after that, its contents are
// partial.
GpStatus TiffDecoder::Decode(uint32_t index, Bitmap& into) {
  if (index >= pages_ || !TIFFSetDirectory(tif_, static_cast<tdir_t>(index))) return GenericError;
  Page p;
  if (!ReadPage(tif_, &p)) return GenericError;
  const int32_t w = static_cast<int32_t>(p.width), h = static_cast<int32_t>(p.height);
  if (GpStatus s = into.Allocate(w, h, p.format); s != Ok) return s;
  if (p.path == Page::Generic) {
    std::vector<uint32_t> raster;
    try {
      // One 32-bit word per pixel; e.g. 10000 × 10000 needs 400 MB.
      raster.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    } catch (const std::bad_alloc&) {
      return OutOfMemory;
    }
    // ORIENTATION_TOPLEFT makes raster row 0 the top row, matching into.Row(0).
    if (!TIFFReadRGBAImageOriented(tif_, p.width, p.height, raster.data(), ORIENTATION_TOPLEFT, 0))
      return GenericError;
    for (int32_t y = 0; y < h; ++y) {
      uint32_t* dst = reinterpret_cast<uint32_t*>(into.Row(y));
      const uint32_t* src = raster.data() + static_cast<size_t>(y) * w;
      for (int32_t x = 0; x < w; ++x) {
        uint32_t v = src[x];  // A B G R from high to low
        // Pages without an extra sample are forced opaque.
        uint32_t a = p.has_alpha ? TIFFGetA(v) : 255;
        uint32_t r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v);
        if (p.has_alpha && a && a < 255) {  // libtiff hands out premultiplied colours
          // Undoes premultiplication with rounding; e.g. r 64 at a 128 gives (16320 + 64) / 128 =
          // 128. min() clamps values where the colour exceeds the alpha.
          r = std::min(255u, (r * 255 + a / 2) / a);
          g = std::min(255u, (g * 255 + a / 2) / a);
          b = std::min(255u, (b * 255 + a / 2) / a);
        }
        // Packed as ARGB, alpha in the top byte.
        dst[x] = a << 24 | r << 16 | g << 8 | b;
      }
    }
    return Ok;
  }
  // Stripped, contiguous: decode strip by strip.
  const tmsize_t line = TIFFScanlineSize(tif_);
  // Bytes per decoded row; e.g. 100 pixels of 8-bit RGB give 300.
  if (line <= 0) return GenericError;
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // A zero or oversized RowsPerStrip is treated as a single strip covering the whole image.
  if (rows_per_strip == 0 || rows_per_strip > p.height) rows_per_strip = p.height;
  Bytes strip;
  try {
    // Room for one full strip; every strip is decoded into this buffer in turn.
    strip.resize(static_cast<size_t>(line) * rows_per_strip);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  if (p.path == Page::Palette) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif_, TIFFTAG_COLORMAP, &r, &g, &b)) return GenericError;
    // Two, sixteen or 256 entries, following bps.
    uint32_t n = 1u << p.bps;
    into.palette.Count = n;
    into.palette.Flags = 0;
    // Colour-map channels are 16-bit, and only the high byte is kept; e.g. 0xFFFF becomes 0xFF and
    // 0x8000 becomes 0x80.
    for (uint32_t i = 0; i < n; ++i)
      into.palette.Entries[i] = 0xFF000000u | uint32_t{static_cast<uint8_t>(r[i] >> 8)} << 16 |
                                uint32_t{static_cast<uint8_t>(g[i] >> 8)} << 8 |
                                static_cast<uint8_t>(b[i] >> 8);
  } else if (p.path == Page::Bilevel || p.path == Page::Grey8) {
    SetGreyPalette(into.palette, p.path == Page::Bilevel ? 2 : 256);
    // Min-is-white reverses the grey ramp, so index 0 is white.
    if (p.photometric == PHOTOMETRIC_MINISWHITE)
      std::reverse(into.palette.Entries, into.palette.Entries + into.palette.Count);
  }
  // Copies of index rows never exceed the bitmap's stride.
  const size_t copy = std::min<size_t>(static_cast<size_t>(line), static_cast<size_t>(into.stride));
  for (uint32_t row = 0; row < p.height; row += rows_per_strip) {
    // Plane 0 only, as every direct path is contiguous.
    tstrip_t s = TIFFComputeStrip(tif_, row, 0);
    // got is the number of bytes actually decoded, which can be less than a full strip.
    tmsize_t got = TIFFReadEncodedStrip(tif_, s, strip.data(), static_cast<tmsize_t>(strip.size()));
    if (got < 0) return GenericError;
    // The last strip may be short; e.g. height 10 with 4 rows per strip reads 4, 4 and 2 rows.
    uint32_t n = std::min(rows_per_strip, p.height - row);
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t* dst = into.Row(static_cast<int32_t>(row + k));
      const uint8_t* src = strip.data() + static_cast<size_t>(k) * line;
      // Row k needs (k + 1) × line decoded bytes; rows beyond got are skipped.
      if (static_cast<tmsize_t>((k + 1) * static_cast<uint64_t>(line)) > got) {
        continue;  // a short strip leaves the rest of the rows blank
      }
      if (p.path == Page::Rgb8) {
        for (int32_t x = 0; x < w; ++x) {
          // Swaps the first and third byte of each pixel between the file's R,G,B order and the
          // bitmap's row order.
          dst[3 * x] = src[3 * x + 2];
          dst[3 * x + 1] = src[3 * x + 1];
          dst[3 * x + 2] = src[3 * x];
        }
      } else if (p.path == Page::Rgba8) {
        for (int32_t x = 0; x < w; ++x) {
          // Same swap for four-byte pixels. Alpha is copied as is, so associated alpha stays
          // premultiplied, matching the PARGB format ReadPage chose.
          dst[4 * x] = src[4 * x + 2];
          dst[4 * x + 1] = src[4 * x + 1];
          dst[4 * x + 2] = src[4 * x];
          dst[4 * x + 3] = src[4 * x + 3];
        }
      } else {
        // Bilevel, Grey8 and Palette rows are already packed indices in the bitmap's layout.
        std::memcpy(dst, src, copy);
      }
    }
  }
  return Ok;
}

// ---- Writing -------------------------------------------------------------------------------------------

uint16_t CompressionTag(uint32_t value) {
  // Values without a case, EncoderValueCompressionNone among them, write uncompressed.
  switch (value) {
    case EncoderValueCompressionLZW:
      return COMPRESSION_LZW;
    case EncoderValueCompressionCCITT3:
      return COMPRESSION_CCITTFAX3;
    case EncoderValueCompressionCCITT4:
      return COMPRESSION_CCITTFAX4;
    case EncoderValueCompressionRle:
      return COMPRESSION_CCITTRLE;
    default:
      return COMPRESSION_NONE;
  }
}

// Tags that describe the pixel layout come from the bitmap, never from property items.
bool StructuralTag(PROPID id) {
  switch (id) {
    case 254:
    case 255:
    case 256:
    case 257:
    case 258:
    case 259:
    case 262:
    case 263:
    case 266:
    case 273:
    case 277:
    case 278:
    case 279:
    case 280:
    case 281:
    case 282:
    case 283:
    case 284:
    case 288:
    case 289:
    case 290:
    case 291:
    case 292:
    case 293:
    case 296:
    case 317:
    case 320:
    case 322:
    case 323:
    case 324:
    case 325:
    case 330:
    case 338:
    case 339:
    case 340:
    case 341:
    case 347:
    case 512:
    case 513:
    case 514:
    case 529:
    case 530:
    case 531:
    case 532:
    case 0x8769:
    case 0x8825:
    case 0xA005:
      return true;
    default:
      return false;
  }
}

// Copies property items as tags of the current directory. Ids above 16 bits, structural ids, ids
// 0x5000 to 0x5FFF and empty values are skipped.
void WriteProperties(TIFF* tif, const Properties& props) {
  for (const Property& p : props) {
    if (p.id > 0xFFFF || StructuralTag(p.id) || (p.id >= 0x5000 && p.id <= 0x5FFF) || p.value.empty())
      continue;
    const uint32_t tag = p.id;
    // Tags libtiff knows keep their definition; unknown ones are registered as custom fields on
    // this handle first.
    const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
    if (!field) {
      // Only ASCII, SHORT, LONG, BYTE and UNDEFINED items can become new tags; other types are
      // dropped.
      TIFFDataType type = p.type == PropertyTagTypeASCII       ? TIFF_ASCII
                          : p.type == PropertyTagTypeShort     ? TIFF_SHORT
                          : p.type == PropertyTagTypeLong      ? TIFF_LONG
                          : p.type == PropertyTagTypeByte      ? TIFF_BYTE
                          : p.type == PropertyTagTypeUndefined ? TIFF_UNDEFINED
                                                               : TIFF_NOTYPE;
      if (type == TIFF_NOTYPE) continue;
      static char kName[] = "Tag";
      // New non-ASCII fields take a variable count passed with the value. ASCII fields are plain
      // strings with no count.
      TIFFFieldInfo info = {tag, TIFF_VARIABLE2, TIFF_VARIABLE2, type, FIELD_CUSTOM, 1, 1, kName};
      if (type == TIFF_ASCII) info = {tag, -1, -1, type, FIELD_CUSTOM, 1, 0, kName};
      // A non-zero result means the merge failed, so the item is skipped.
      if (TIFFMergeFieldInfo(tif, &info, 1) != 0) continue;
      field = TIFFFindField(tif, tag, TIFF_ANY);
      if (!field) continue;
    }
    // A value is set only when libtiff's type, its count rules and the item's type agree; any
    // other combination is silently skipped.
    const TIFFDataType type = TIFFFieldDataType(field);
    const int passcount = TIFFFieldPassCount(field);
    const int count = TIFFFieldWriteCount(field);
    if (type == TIFF_ASCII && p.type == PropertyTagTypeASCII) {
      std::string text(p.value.begin(), p.value.end());
      // Reassigning from c_str() cuts at the first NUL; e.g. "abc\0def" becomes "abc".
      text = text.c_str();  // up to the first NUL
      TIFFSetField(tif, tag, text.c_str());
    } else if (type == TIFF_SHORT && p.type == PropertyTagTypeShort && !passcount) {
      uint16_t v[2] = {0, 0};
      // Reads at most two shorts, and bytes the value lacks stay zero. Only fixed counts of 1 or 2
      // write anything.
      std::memcpy(v, p.value.data(), std::min<size_t>(4, p.value.size()));
      if (count == 1) TIFFSetField(tif, tag, v[0]);
      if (count == 2) TIFFSetField(tif, tag, v[0], v[1]);
    } else if (type == TIFF_LONG && p.type == PropertyTagTypeLong && !passcount && count == 1) {
      uint32_t v = 0;
      // Bytes the value lacks stay zero.
      std::memcpy(&v, p.value.data(), std::min<size_t>(4, p.value.size()));
      TIFFSetField(tif, tag, v);
    } else if (passcount && TIFFFieldSetGetCountSize(field) == 4 &&
               ((type == TIFF_SHORT && p.type == PropertyTagTypeShort) ||
                (type == TIFF_LONG && p.type == PropertyTagTypeLong) ||
                ((type == TIFF_BYTE || type == TIFF_UNDEFINED) &&
                 (p.type == PropertyTagTypeByte || p.type == PropertyTagTypeUndefined)))) {
      // The count is the byte size over the element size; e.g. a 6-byte SHORT array writes 3
      // values, and a trailing odd byte is dropped.
      uint32_t unit = type == TIFF_SHORT ? 2 : type == TIFF_LONG ? 4 : 1;
      uint32_t n = static_cast<uint32_t>(p.value.size() / unit);
      if (n) TIFFSetField(tif, tag, n, p.value.data());
    }
  }
}

// Writes one page into the open file.
GpStatus WritePage(TIFF* tif, Bitmap& b, const TiffOptions& opt, bool multi) {
  // Writes b as one directory and ends with TIFFWriteDirectory, so a following call on the same
  // handle adds another page. Depth 0 means the depth follows the bitmap's format.
  if (GpStatus s = b.EnsurePixels(); s != Ok) return s;
  int depth = opt.color_depth;
  if (depth == 0) {
    if (b.format == PixelFormat1bppIndexed)
      depth = 1;
    else if (b.format == PixelFormat4bppIndexed)
      depth = 4;
    else if (b.format == PixelFormat8bppIndexed)
      depth = 8;
    else
      depth = IsAlphaPixelFormat(b.format) ? 32 : 24;
  }
  // 4-bit output is kept only for 4bpp indexed sources; any other source asked for depth 4 is
  // written at 8.
  if (depth == 4 && b.format != PixelFormat4bppIndexed) depth = 8;
  const uint16_t compression = CompressionTag(opt.compression);
  const bool bilevel_only = compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4 ||
                            compression == COMPRESSION_CCITTRLE;
  // The CCITT codings accept 1-bit data only.
  if (bilevel_only && depth != 1) return InvalidParameter;
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) return InvalidParameter;
  const int32_t w = b.width, h = b.height;

  // Build the rows to write.
  Bytes rows;
  size_t line = 0;
  uint16_t photometric = PHOTOMETRIC_RGB, spp = 3, bps = 8;
  std::vector<uint16_t> cmap_r, cmap_g, cmap_b;
  std::vector<uint32_t> argb;
  // Converts the whole bitmap to ARGB at once. It returns false only when allocation fails.
  auto to_argb = [&]() -> bool {
    try {
      argb.resize(static_cast<size_t>(w) * h);
    } catch (const std::bad_alloc&) {
      return false;
    }
    ConvertRect(b.pixels, b.stride, b.format, b.palette, 0, reinterpret_cast<uint8_t*>(argb.data()), w * 4,
                PixelFormat32bppARGB, w, h);
    return true;
  };
  auto luma = [](uint32_t c) {
    // Weights per thousand: white gives 255, pure red gives 76.
    return ((c >> 16 & 255) * 299 + (c >> 8 & 255) * 587 + (c & 255) * 114) / 1000;
  };
  try {
    if (depth == 1) {
      bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
      // Rows are padded to whole bytes; e.g. w 10 takes 2 bytes.
      line = (static_cast<size_t>(w) + 7) / 8;
      rows.assign(line * h, 0);
      if (b.format == PixelFormat1bppIndexed) {
        // Each palette entry maps to black or white by its brightness.
        uint32_t white0 = b.palette.Count > 0 && luma(b.palette.Entries[0]) >= 128;
        uint32_t white1 = b.palette.Count > 1 ? luma(b.palette.Entries[1]) >= 128 : 1;
        for (int32_t y = 0; y < h; ++y) {
          const uint8_t* src = b.Row(y);
          uint8_t* dst = rows.data() + y * line;
          if (!white0 && white1) {
            std::memcpy(dst, src, line);
          } else if (white0 && !white1) {
            for (size_t i = 0; i < line; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
          } else {
            std::memset(dst, white0 ? 0xFF : 0, line);
          }
        }
      } else {
        if (!to_argb()) return OutOfMemory;
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x)
            if (luma(argb[static_cast<size_t>(y) * w + x]) >= 128) rows[y * line + x / 8] |= 0x80 >> (x & 7);
      }
      if (compression != COMPRESSION_NONE && compression != COMPRESSION_LZW) {
        // Fax codings are conventionally white-is-zero.
        photometric = PHOTOMETRIC_MINISWHITE;
        // After inversion, a 1 bit means black.
        for (auto& v : rows) v = static_cast<uint8_t>(~v);
      }
    } else if (depth == 4 || depth == 8) {
      bps = static_cast<uint16_t>(depth), spp = 1;
      line = (static_cast<size_t>(w) * depth + 7) / 8;
      std::vector<ARGB> pal;
      // Indices are copied as they are, and the palette is cut to 2^depth entries.
      if (IsIndexedPixelFormat(b.format) && GetPixelFormatSize(b.format) == static_cast<uint32_t>(depth)) {
        rows.resize(line * h);
        for (int32_t y = 0; y < h; ++y) std::memcpy(rows.data() + y * line, b.Row(y), line);
        pal.assign(b.palette.Entries, b.palette.Entries + std::min<uint32_t>(b.palette.Count, 1u << depth));
      } else if (IsIndexedPixelFormat(b.format)) {  // 1 or 4 bits up to 8
        rows.assign(line * h, 0);
        const uint32_t sb = GetPixelFormatSize(b.format);
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x) {
            uint32_t bit = static_cast<uint32_t>(x) * sb;
            // Unpacks one index; e.g. sb 4 and x 3 give bit 12, byte 1, shift 8 - 4 - 4 = 0, so
            // the low nibble.
            rows[y * line + x] =
                static_cast<uint8_t>((b.Row(y)[bit / 8] >> (8 - sb - bit % 8)) & ((1u << sb) - 1));
          }
        pal.assign(b.palette.Entries, b.palette.Entries + b.palette.Count);
      } else {
        if (!to_argb()) return OutOfMemory;
        Bytes indices;
        int transparent = -1;
        // Reached only at depth 8, since depth 4 with a non-4bpp source became 8 above.
        if (!QuantizeArgb(argb.data(), w, h, false, &indices, &pal, &transparent)) return GenericError;
        rows.swap(indices);
      }
      // A full palette forming an exact ramp is written as min-is-black with no colour map; e.g.
      // at depth 4, entry 1 must be 0x111111 (255 / 15 = 17).
      bool grey = pal.size() == (1u << depth);
      for (size_t i = 0; grey && i < pal.size(); ++i)
        grey = (pal[i] & 0xFFFFFF) == (static_cast<uint32_t>(i * 255 / (pal.size() - 1)) * 0x010101u);
      if (grey) {
        photometric = PHOTOMETRIC_MINISBLACK;
      } else {
        photometric = PHOTOMETRIC_PALETTE;
        size_t n = size_t{1} << depth;
        cmap_r.assign(n, 0), cmap_g.assign(n, 0), cmap_b.assign(n, 0);
        for (size_t i = 0; i < pal.size() && i < n; ++i) {
          // Multiplying by 257 widens 8 bits to 16; e.g. 0xFF gives 0xFFFF and 0x80 gives 0x8080.
          cmap_r[i] = static_cast<uint16_t>((pal[i] >> 16 & 255) * 257);
          cmap_g[i] = static_cast<uint16_t>((pal[i] >> 8 & 255) * 257);
          cmap_b[i] = static_cast<uint16_t>((pal[i] & 255) * 257);
        }
      }
    } else {
      // Made row by row while writing (below).
      spp = depth == 32 ? 4 : 3;
      line = static_cast<size_t>(w) * spp;
      // One row buffer, refilled for each scanline.
      rows.resize(line);
      argb.resize(static_cast<size_t>(w));
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }

  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  // Unassociated alpha matches the straight ARGB values the loop writes.
  if (spp == 4) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (photometric == PHOTOMETRIC_PALETTE)
    TIFFSetField(tif, TIFFTAG_COLORMAP, cmap_r.data(), cmap_g.data(), cmap_b.data());
  // Only pages of a multi-frame save are marked as pages.
  if (multi) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, b.dpi_x);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, b.dpi_y);
  // Passing 0 lets libtiff choose the rows per strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  // Written after the layout tags; StructuralTag keeps property items from replacing them.
  WriteProperties(tif, b.properties);
  // 24- and 32-bit rows are built one at a time, so only one row of output is ever held.
  const bool by_row = depth == 24 || depth == 32;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = rows.data() + (by_row ? 0 : y * line);
    if (by_row) {
      RowToArgb(b.Row(y), b.format, b.palette, 0, w, argb.data());
      uint8_t* dst = row;
      for (int32_t x = 0; x < w; ++x, dst += spp) {
        const uint32_t c = argb[x];
        // Stored as R, G, B and then A when spp is 4.
        dst[0] = static_cast<uint8_t>(c >> 16);
        dst[1] = static_cast<uint8_t>(c >> 8);
        dst[2] = static_cast<uint8_t>(c);
        if (spp == 4) dst[3] = static_cast<uint8_t>(c >> 24);
      }
    }
    // Rows go out top to bottom, one scanline per call.
    if (TIFFWriteScanline(tif, row, static_cast<uint32_t>(y), 0) < 0) return GenericError;
  }
  // Completing the directory finishes this page and leaves the handle ready for another.
  return TIFFWriteDirectory(tif) ? Ok : GenericError;
}

// Keeps the write handle open after EncodeTiff's first page, so each AddPage appends a directory.
// Finish closes the handle and saves the buffer to path_. After Finish, both AddPage and a second
// Finish return WrongState.
class TiffPages final : public MultiFrameWriter {
 public:
  TiffPages(std::unique_ptr<MemFile> file, std::unique_ptr<Bytes> bytes, TIFF* tif, std::string path,
            TiffOptions o)
      : bytes_(std::move(bytes)), file_(std::move(file)), tif_(tif), path_(std::move(path)), options_(o) {}
  // Runs Finish when the caller has not already; its status is lost here.
  ~TiffPages() override { Finish(); }
  GpStatus AddPage(Bitmap& page, const EncoderParameters* params) override {
    if (!tif_) return WrongState;
    TiffOptions o = options_;
    // The save flag is parsed but not used here.
    uint32_t flag = 0;
    // The page's parameters are layered over the options from the first page.
    if (GpStatus s = ParseTiffOptions(params, &o, &flag); s != Ok) return s;
    return WritePage(tif_, page, o, true);
  }
  GpStatus Finish() override {
    if (!tif_) return WrongState;
    // Closing writes libtiff's pending data into bytes_ before it is saved.
    TIFFClose(tif_);
    tif_ = nullptr;
    return WriteFileAtomic(path_, bytes_->data(), bytes_->size());
  }

 private:
  // Owns the buffer file_ writes into. It is declared first so it is destroyed last.
  std::unique_ptr<Bytes> bytes_;
  std::unique_ptr<MemFile> file_;
  TIFF* tif_;
  std::string path_;
  TiffOptions options_;
};

}  // namespace

// Every parameter must be a LONG with at least one value, and only the first value is read.
// Unknown GUIDs are ignored, and a null list leaves o unchanged.
GpStatus ParseTiffOptions(const EncoderParameters* params, TiffOptions* o, uint32_t* save_flag) {
  *save_flag = 0;
  if (!params) return Ok;
  // Bounds the loop over the caller's array.
  if (params->Count > kMaxEncoderParameters) return InvalidParameter;
  for (uint32_t i = 0; i < params->Count; ++i) {
    const EncoderParameter& p = params->Parameter[i];
    if (p.NumberOfValues < 1 || !p.Value || p.Type != EncoderParameterValueTypeLong) return InvalidParameter;
    uint32_t v = *static_cast<const uint32_t*>(p.Value);
    if (p.Guid == EncoderColorDepth) {
      // Only depths 1, 4, 8, 24 and 32 are accepted.
      if (v != 1 && v != 4 && v != 8 && v != 24 && v != 32) return InvalidParameter;
      o->color_depth = static_cast<int>(v);
    } else if (p.Guid == EncoderCompression) {
      // Accepts values from LZW up to None.
      if (v < EncoderValueCompressionLZW || v > EncoderValueCompressionNone) return InvalidParameter;
      o->compression = v;
    } else if (p.Guid == EncoderSaveFlag) {
      *save_flag = v;
      // Any save flag is passed back to the caller; only MultiFrame changes the options.
      if (v == EncoderValueMultiFrame) o->multi_frame = true;
    }
  }
  return Ok;
}

// Accepts the two-letter byte-order mark II or MM followed by 42 or 43 in that byte order. status
// stays UnknownImageFormat until the header matches and becomes GenericError for later failures.
std::unique_ptr<Decoder> OpenTiff(std::shared_ptr<const Blob> data, GpStatus* status) {
  *status = UnknownImageFormat;
  const Blob& d = *data;
  if (d.size() < 8 || !((d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) ||
                        (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42) ||
                        (d[0] == 'I' && d[1] == 'I' && d[2] == 43 && d[3] == 0) ||
                        (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 43)))
    return nullptr;
  *status = GenericError;
  auto file = std::make_unique<MemFile>();
  file->in = d.data();
  file->in_size = d.size();
  TIFF* tif = OpenMem(file.get(), "r");
  if (!tif) return nullptr;
  // Zero directories, or more than kMaxPages, reject the file.
  tdir_t pages = TIFFNumberOfDirectories(tif);
  if (pages == 0 || pages > kMaxPages) {
    TIFFClose(tif);
    return nullptr;
  }
  // From here the decoder owns the handle, file and data; any early return below frees them all
  // through its destructor.
  auto dec = std::make_unique<TiffDecoder>(std::move(data), tif, std::move(file), pages);
  FrameInfo first;
  // The first page must parse, and its size must pass CheckSize, whose code becomes status.
  if (GpStatus s = dec->Describe(0, &first); s != Ok) return nullptr;
  if (GpStatus s = CheckSize(first.width, first.height); s != Ok) {
    *status = s;
    return nullptr;
  }
  *status = Ok;
  return dec;
}

// Writes bitmap as the first page into a memory buffer. For a single page, the handle is closed
// and the bytes are moved into *out. For multi_frame with a writer, a TiffPages takes the open
// handle and buffer, and later saves them to path; out is left untouched.
GpStatus EncodeTiff(Bitmap& bitmap, const TiffOptions& options, const std::string& path, Bytes* out,
                    std::unique_ptr<MultiFrameWriter>* writer) {
  auto bytes = std::make_unique<Bytes>();
  // Room for a typical compressed page up front saves most regrowth of the buffer.
  try {
    // Reserves half the uncompressed size plus 4096, capped at 1 GiB; e.g. stride 4000 and 3000
    // rows reserve 6,004,096 bytes.
    bytes->reserve(static_cast<size_t>(
        std::min<uint64_t>(uint64_t{1} << 30, uint64_t(bitmap.stride) * uint64_t(bitmap.height) / 2 + 4096)));
  } catch (const std::bad_alloc&) {
    // Only a head start: the buffer grows as the encoder writes, and fails there if it must.
  }
  auto file = std::make_unique<MemFile>();
  file->out = bytes.get();
  TIFF* tif = OpenMem(file.get(), "w");
  if (!tif) return GenericError;
  GpStatus s = WritePage(tif, bitmap, options, options.multi_frame);
  // On failure, the handle is closed and the partial buffer is discarded.
  if (s != Ok) {
    TIFFClose(tif);
    return s;
  }
  if (options.multi_frame && writer) {
    *writer = std::make_unique<TiffPages>(std::move(file), std::move(bytes), tif, path, options);
    return Ok;
  }
  // Closing before the move flushes everything into the buffer.
  TIFFClose(tif);
  *out = std::move(*bytes);
  return Ok;
}

}  // namespace Gdiplus::detail
