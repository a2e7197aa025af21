// Windows metafiles and enhanced metafiles: our own writer (one stretched DIB) and a reader that plays
// the bitmap records onto a canvas. Vector drawing records are not rendered.
#include <cstring>

#include "platform/gdiplus/image.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus {
namespace detail {
namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr uint32_t kSrcCopy = 0x00CC0020u;
constexpr uint32_t kEmfSignature = 0x464D4520u;
constexpr uint16_t kMetaStretchDib = 0x0F43, kMetaSetDibToDev = 0x0D33, kMetaDibStretchBlt = 0x0B41,
                   kMetaDibBitBlt = 0x0940, kMetaSetWindowOrg = 0x020B, kMetaSetWindowExt = 0x020C;
constexpr uint32_t kEmrHeader = 1, kEmrEof = 14, kEmrSetDibitsToDevice = 80, kEmrStretchDibits = 81;
constexpr size_t kMaxRecords = 1u << 20;

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

void PutInfoHeader(Bytes& b, int32_t w, int32_t h, uint16_t bpp, uint32_t image_size) {
  Put32(b, 40);
  Put32(b, static_cast<uint32_t>(w));
  Put32(b, static_cast<uint32_t>(h));
  Put16(b, 1);
  Put16(b, bpp);
  Put32(b, 0);  // BI_RGB
  Put32(b, image_size);
  for (int i = 0; i < 4; ++i) Put32(b, 0);
}

// One DIB placed on the canvas.
struct Blit {
  const uint8_t* bmi;
  size_t bmi_size;
  const uint8_t* bits;
  size_t bits_size;
  int32_t dx, dy, dw, dh;  // destination
  int32_t sx, sy, sw, sh;  // source (DIB coordinates, y from the bottom for bottom-up DIBs)
};

// Makes a bitmap from a packed DIB by dressing it as a BMP file.
bool DibToBitmap(const Blit& b, std::unique_ptr<Bitmap>* out) {
  Bytes file = {'B', 'M'};
  Put32(file, static_cast<uint32_t>(14 + b.bmi_size + b.bits_size));
  Put32(file, 0);
  Put32(file, static_cast<uint32_t>(14 + b.bmi_size));
  file.insert(file.end(), b.bmi, b.bmi + b.bmi_size);
  file.insert(file.end(), b.bits, b.bits + b.bits_size);
  GpStatus st;
  auto dec = OpenBmp(std::make_shared<Blob>(std::move(file)), &st);
  if (!dec) return false;
  auto bm = std::make_unique<Bitmap>();
  bm->decoder = std::move(dec);
  if (bm->LoadFrame(0) != Ok || bm->EnsurePixels() != Ok) return false;
  bm->decoder.reset();
  *out = std::move(bm);
  return true;
}

class MetafileDecoder final : public Decoder {
 public:
  MetafileDecoder(std::shared_ptr<const Blob> data, bool enhanced, int32_t w, int32_t h,
                  std::vector<Blit> blits)
      : data_(std::move(data)), enhanced_(enhanced), width_(w), height_(h), blits_(std::move(blits)) {}
  GpGuid RawFormat() const override { return enhanced_ ? ImageFormatEMF : ImageFormatWMF; }
  GpStatus Describe(uint32_t index, FrameInfo* info) override {
    if (index != 0) return InvalidParameter;
    info->width = width_;
    info->height = height_;
    info->format = PixelFormat32bppARGB;
    return Ok;
  }
  GpStatus Decode(uint32_t, Bitmap& into) override {
    if (GpStatus s = into.Allocate(width_, height_, PixelFormat32bppARGB); s != Ok) return s;
    GpGraphics* g = nullptr;
    if (GpStatus s = GdipGetImageGraphicsContext(&into, &g); s != Ok) return s;
    GdipSetCompositingMode(g, CompositingModeSourceCopy);
    for (const Blit& b : blits_) {
      std::unique_ptr<Bitmap> dib;
      if (!DibToBitmap(b, &dib)) continue;
      // Source rectangles count rows from the bottom of a bottom-up DIB.
      int32_t sy = dib->height - b.sy - b.sh;
      if (b.sw <= 0 || b.sh <= 0 || b.sx < 0 || sy < 0 || b.sx + b.sw > dib->width || sy + b.sh > dib->height)
        continue;
      if (b.dw <= 0 || b.dh <= 0 || CheckSize(b.dw, b.dh) != Ok) continue;
      GdipDrawImageRectRectI(g, dib.get(), b.dx, b.dy, b.dw, b.dh, b.sx, sy, b.sw, b.sh, UnitPixel);
    }
    GdipDeleteGraphics(g);
    return Ok;
  }

 private:
  std::shared_ptr<const Blob> data_;
  bool enhanced_;
  int32_t width_, height_;
  std::vector<Blit> blits_;
};

std::unique_ptr<Decoder> OpenWmf(std::shared_ptr<const Blob> data, GpStatus* status) {
  const Blob& d = *data;
  ByteReader r(d.data(), d.size());
  int32_t width = 0, height = 0;
  size_t start = 0;
  if (r.U32le() == kPlaceableKey) {
    r.U16le();
    int16_t left = static_cast<int16_t>(r.U16le()), top = static_cast<int16_t>(r.U16le());
    int16_t right = static_cast<int16_t>(r.U16le()), bottom = static_cast<int16_t>(r.U16le());
    width = right - left;
    height = bottom - top;
    start = 22;
  }
  r.Seek(start);
  uint16_t type = r.U16le(), header_words = r.U16le(), version = r.U16le();
  if (!r.ok() || (type != 1 && type != 2) || header_words != 9 || (version != 0x0300 && version != 0x0100)) {
    *status = UnknownImageFormat;
    return nullptr;
  }
  *status = GenericError;
  r.Seek(start + 18);
  int32_t org_x = 0, org_y = 0, ext_w = 0, ext_h = 0;
  std::vector<Blit> blits;
  for (size_t n = 0; n < kMaxRecords && r.left() >= 6; ++n) {
    size_t at = r.pos();
    uint32_t words = r.U32le();
    uint16_t fn = r.U16le();
    if (words < 3 || static_cast<uint64_t>(words) * 2 > d.size() - at) break;
    ByteReader p(d.data() + at + 6, words * size_t{2} - 6);
    auto s16 = [&p] { return static_cast<int16_t>(p.U16le()); };
    if (fn == 0) break;
    if (fn == kMetaSetWindowOrg) {
      org_y = s16(), org_x = s16();
    } else if (fn == kMetaSetWindowExt) {
      ext_h = s16(), ext_w = s16();
    } else if (fn == kMetaStretchDib || fn == kMetaDibStretchBlt || fn == kMetaSetDibToDev ||
               fn == kMetaDibBitBlt) {
      Blit b{};
      if (fn == kMetaStretchDib) {
        p.U32le();
        p.U16le();
        b.sh = s16(), b.sw = s16(), b.sy = s16(), b.sx = s16();
        b.dh = s16(), b.dw = s16(), b.dy = s16(), b.dx = s16();
      } else if (fn == kMetaDibStretchBlt) {
        p.U32le();
        b.sh = s16(), b.sw = s16(), b.sy = s16(), b.sx = s16();
        b.dh = s16(), b.dw = s16(), b.dy = s16(), b.dx = s16();
      } else if (fn == kMetaDibBitBlt) {
        p.U32le();
        b.sy = s16(), b.sx = s16();
        b.dh = b.sh = s16(), b.dw = b.sw = s16(), b.dy = s16(), b.dx = s16();
      } else {
        p.U16le();
        p.U16le();  // scan count, start scan
        b.sy = s16(), b.sx = s16();
        b.dh = b.sh = s16(), b.dw = b.sw = s16(), b.dy = s16(), b.dx = s16();
      }
      if (p.ok() && p.left() >= 40) {
        uint32_t info = p.U32le();
        p.Seek(p.pos() - 4);
        size_t head = info;
        const uint8_t* base = p.data() + p.pos();
        if (info >= 12 && info <= p.left()) {
          // Palette entries of indexed DIBs sit between the header and the bits.
          uint16_t bpp = info >= 16 ? static_cast<uint16_t>(base[14] | base[15] << 8) : 0;
          uint32_t used = info >= 36 ? static_cast<uint32_t>(base[32] | base[33] << 8 | base[34] << 16) : 0;
          if (bpp && bpp <= 8) head += 4 * size_t{used ? std::min(used, 1u << bpp) : 1u << bpp};
          if (head <= p.left()) {
            b.bmi = base;
            b.bmi_size = head;
            b.bits = base + head;
            b.bits_size = p.left() - head;
            b.dx -= org_x;
            b.dy -= org_y;
            blits.push_back(b);
          }
        }
      }
    }
    r.Seek(at + words * size_t{2});
  }
  if (width <= 0 || height <= 0) width = ext_w, height = ext_h;
  if (width <= 0 || height <= 0 || blits.empty()) return nullptr;
  if (GpStatus s = CheckSize(width, height); s != Ok) {
    *status = s;
    return nullptr;
  }
  *status = Ok;
  return std::make_unique<MetafileDecoder>(std::move(data), false, width, height, std::move(blits));
}

std::unique_ptr<Decoder> OpenEmf(std::shared_ptr<const Blob> data, GpStatus* status) {
  const Blob& d = *data;
  ByteReader r(d.data(), d.size());
  uint32_t type = r.U32le(), header_size = r.U32le();
  int32_t left = r.S32le(), top = r.S32le(), right = r.S32le(), bottom = r.S32le();
  r.Skip(16);
  if (!r.ok() || type != kEmrHeader || r.U32le() != kEmfSignature || header_size < 88) {
    *status = UnknownImageFormat;
    return nullptr;
  }
  *status = GenericError;
  int64_t width = int64_t{right} - left + 1, height = int64_t{bottom} - top + 1;
  if (width <= 0 || height <= 0) return nullptr;
  if (GpStatus s = CheckSize(width, height); s != Ok) {
    *status = s;
    return nullptr;
  }
  std::vector<Blit> blits;
  size_t at = header_size;
  for (size_t n = 0; n < kMaxRecords && at + 8 <= d.size(); ++n) {
    r.Seek(at);
    uint32_t rt = r.U32le(), size = r.U32le();
    if (size < 8 || size % 4 || size > d.size() - at) break;
    if (rt == kEmrEof) break;
    if (rt == kEmrStretchDibits || rt == kEmrSetDibitsToDevice) {
      ByteReader p(d.data() + at, size);
      p.Skip(24);
      Blit b{};
      b.dx = p.S32le(), b.dy = p.S32le();
      int32_t a = p.S32le(), c = p.S32le(), e = p.S32le(), f = p.S32le();
      uint32_t off_bmi = p.U32le(), cb_bmi = p.U32le(), off_bits = p.U32le(), cb_bits = p.U32le();
      if (rt == kEmrStretchDibits) {
        b.sx = a, b.sy = c, b.sw = e, b.sh = f;
        p.U32le();
        p.U32le();
        b.dw = p.S32le(), b.dh = p.S32le();
      } else {
        // SetDIBitsToDevice: xSrc, ySrc, cxSrc, cySrc, then offsets.
        b.sx = a, b.sy = c, b.sw = e, b.sh = f;
        b.dw = e, b.dh = f;
      }
      if (p.ok() && off_bmi <= size && cb_bmi <= size - off_bmi && off_bits <= size &&
          cb_bits <= size - off_bits && cb_bmi >= 12) {
        b.bmi = d.data() + at + off_bmi;
        b.bmi_size = cb_bmi;
        b.bits = d.data() + at + off_bits;
        b.bits_size = cb_bits;
        b.dx -= left;
        b.dy -= top;
        blits.push_back(b);
      }
    }
    at += size;
  }
  if (blits.empty()) return nullptr;
  *status = Ok;
  return std::make_unique<MetafileDecoder>(std::move(data), true, static_cast<int32_t>(width),
                                           static_cast<int32_t>(height), std::move(blits));
}

}  // namespace

std::unique_ptr<Decoder> OpenMetafile(std::shared_ptr<const Blob> data, GpStatus* status) {
  *status = UnknownImageFormat;
  if (data->size() < 40) return nullptr;
  auto emf = OpenEmf(data, status);
  if (emf || *status != UnknownImageFormat) return emf;
  return OpenWmf(std::move(data), status);
}

}  // namespace detail

GpStatus GdiWriteMetafile(const char* path, bool enhanced, int32_t width, int32_t height,
                          uint16_t bits_per_pixel, const uint8_t* pixels, size_t size) {
  using detail::Put16;
  using detail::Put32;
  if (!path || !*path || !pixels || width <= 0 || height <= 0) return InvalidParameter;
  if (bits_per_pixel != 24 && bits_per_pixel != 32) return InvalidParameter;
  const uint64_t stride = (static_cast<uint64_t>(width) * bits_per_pixel + 31) / 32 * 4;
  const uint64_t image = stride * static_cast<uint64_t>(height);
  if (image > size) return InvalidParameter;
  if (image > 0x7FFFFFF0u - 256) return ValueOverflow;
  detail::Bytes out;
  try {
    out.reserve(static_cast<size_t>(image) + 256);
    if (!enhanced) {
      if (width > 32767 || height > 32767) return ValueOverflow;
      // Placeable header: bounding box in logical units at 96 units an inch.
      detail::Bytes ph;
      Put32(ph, detail::kPlaceableKey);
      Put16(ph, 0);
      Put16(ph, 0), Put16(ph, 0), Put16(ph, static_cast<uint32_t>(width)),
          Put16(ph, static_cast<uint32_t>(height));
      Put16(ph, 96);
      Put32(ph, 0);
      uint16_t sum = 0;
      for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(ph[i] | ph[i + 1] << 8);
      Put16(ph, sum);
      out = ph;
      const uint32_t dib_words = static_cast<uint32_t>((40 + image) / 2);
      const uint32_t stretch_words = 3 + 2 + 1 + 8 + dib_words;
      const uint32_t total_words = 9 + 5 + 5 + stretch_words + 3;
      Put16(out, 1);  // in memory
      Put16(out, 9);
      Put16(out, 0x0300);
      Put32(out, total_words);
      Put16(out, 0);
      Put32(out, stretch_words);
      Put16(out, 0);
      Put32(out, 5), Put16(out, detail::kMetaSetWindowOrg), Put16(out, 0), Put16(out, 0);
      Put32(out, 5), Put16(out, detail::kMetaSetWindowExt), Put16(out, static_cast<uint32_t>(height)),
          Put16(out, static_cast<uint32_t>(width));
      Put32(out, stretch_words);
      Put16(out, detail::kMetaStretchDib);
      Put32(out, detail::kSrcCopy);
      Put16(out, 0);  // DIB_RGB_COLORS
      Put16(out, static_cast<uint32_t>(height)), Put16(out, static_cast<uint32_t>(width));
      Put16(out, 0), Put16(out, 0);
      Put16(out, static_cast<uint32_t>(height)), Put16(out, static_cast<uint32_t>(width));
      Put16(out, 0), Put16(out, 0);
      detail::PutInfoHeader(out, width, height, bits_per_pixel, static_cast<uint32_t>(image));
      out.insert(out.end(), pixels, pixels + image);
      Put32(out, 3), Put16(out, 0);
    } else {
      const uint32_t header = 108, stretch = static_cast<uint32_t>(80 + 40 + image), eof = 20;
      const uint32_t total = header + stretch + eof;
      Put32(out, detail::kEmrHeader);
      Put32(out, header);
      Put32(out, 0), Put32(out, 0), Put32(out, static_cast<uint32_t>(width - 1)),
          Put32(out, static_cast<uint32_t>(height - 1));
      // Frame in hundredths of a millimetre at 96 dots an inch.
      Put32(out, 0), Put32(out, 0);
      Put32(out, static_cast<uint32_t>(static_cast<int64_t>(width) * 2540 / 96));
      Put32(out, static_cast<uint32_t>(static_cast<int64_t>(height) * 2540 / 96));
      Put32(out, detail::kEmfSignature);
      Put32(out, 0x10000);
      Put32(out, total);
      Put32(out, 3);  // records
      Put16(out, 1), Put16(out, 0);
      Put32(out, 0), Put32(out, 0), Put32(out, 0);  // description, palette
      Put32(out, 1920), Put32(out, 1080);           // reference device, pixels
      Put32(out, 508), Put32(out, 286);             // and millimetres
      Put32(out, 0), Put32(out, 0), Put32(out, 0);  // pixel format, OpenGL
      Put32(out, 508000), Put32(out, 286000);       // micrometres
      Put32(out, detail::kEmrStretchDibits);
      Put32(out, stretch);
      Put32(out, 0), Put32(out, 0), Put32(out, static_cast<uint32_t>(width - 1)),
          Put32(out, static_cast<uint32_t>(height - 1));
      Put32(out, 0), Put32(out, 0);  // destination
      Put32(out, 0), Put32(out, 0), Put32(out, static_cast<uint32_t>(width)),
          Put32(out, static_cast<uint32_t>(height));
      Put32(out, 80), Put32(out, 40), Put32(out, 120), Put32(out, static_cast<uint32_t>(image));
      Put32(out, 0);  // DIB_RGB_COLORS
      Put32(out, detail::kSrcCopy);
      Put32(out, static_cast<uint32_t>(width)), Put32(out, static_cast<uint32_t>(height));
      detail::PutInfoHeader(out, width, height, bits_per_pixel, static_cast<uint32_t>(image));
      out.insert(out.end(), pixels, pixels + image);
      Put32(out, detail::kEmrEof), Put32(out, eof), Put32(out, 0), Put32(out, 16), Put32(out, eof);
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  return detail::WriteFileAtomic(path, out.data(), out.size());
}

}  // namespace Gdiplus
