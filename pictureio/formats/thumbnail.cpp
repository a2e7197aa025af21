// Headerless thumbnail files: the byte size alone gives the width, height and pixel layout.
#include <cstring>
#include <vector>

#include "pictureio/formats/decode_util.h"
#include "pictureio/pipeline/gdiplus_util.h"

namespace Pictavo::IO {

using namespace Gdiplus;
using koa::pictureio::BitmapPtr;
using koa::pictureio::GraphicsPtr;

namespace {

// Pixel layouts of a thumbnail body: 16-bit 5-6-5 words stored low byte first or high byte first,
// or four bytes per pixel stored blue, green, red, then an unused byte.
enum class Layout { kLittle565, kBig565, kRgb32 };

// One known file size. Width times height times bytes per pixel gives the size, so a size alone
// picks the row. Only rows marked writable are accepted by WriteThumbnail.
struct ThumbnailSize {
  int size;
  int width;
  int height;
  Layout layout;
  bool writable;
  bool top_first;  // row order of the written file
};

// Find returns the first exact match, so each size must be unique. 240x320 is keyed at 153601, one
// byte above its 153600 bytes of pixels, which keeps it apart from the 320x240 row. Example:
// 176x132 at 2 bytes per pixel is 46464.
constexpr ThumbnailSize kSizes[] = {
    {2520, 42, 30, Layout::kLittle565, true, true},      {3108, 42, 37, Layout::kLittle565, true, true},
    {3528, 42, 42, Layout::kLittle565, true, false},     {4100, 50, 41, Layout::kLittle565, true, true},
    {6272, 56, 56, Layout::kLittle565, true, false},     {8192, 64, 64, Layout::kLittle565, true, true},
    {12800, 80, 80, Layout::kLittle565, true, true},     {20000, 100, 100, Layout::kLittle565, true, false},
    {22880, 130, 88, Layout::kLittle565, true, false},   {39200, 140, 140, Layout::kLittle565, true, false},
    {46464, 176, 132, Layout::kBig565, true, true},      {77440, 220, 176, Layout::kBig565, true, true},
    {80000, 200, 200, Layout::kLittle565, true, false},  {153600, 320, 240, Layout::kLittle565, true, true},
    {153601, 240, 320, Layout::kLittle565, true, true},  {307200, 320, 240, Layout::kRgb32, true, true},
    {691200, 720, 480, Layout::kLittle565, false, true},
};

// Linear search for an exact byte count. The pointer points into the static table, and nullptr
// means no known thumbnail has that size.
const ThumbnailSize* Find(uint64_t size) {
  for (const ThumbnailSize& s : kSizes) {
    if (static_cast<uint64_t>(s.size) == size) return &s;
  }
  return nullptr;
}

// Each channel is widened to 8 bits by copying its top bits into the low bits, so 0 stays 0 and
// the maximum becomes 255: red 31 gives 248|7 = 255, and green 63 gives 252|3 = 255.
uint32_t From565(uint32_t v) {
  const uint32_t r = v >> 11 & 31, g = v >> 5 & 63, b = v & 31;
  return Opaque(r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2);
}

// Keeps the top 5, 6 and 5 bits of red, green and blue from a pixel laid out blue, green, red,
// alpha. Alpha is dropped.
uint16_t To565(const uint8_t* bgra) {
  return static_cast<uint16_t>((bgra[2] >> 3) << 11 | (bgra[1] >> 2) << 5 | bgra[0] >> 3);
}

// The picture fitted into the thumbnail's aspect on an opaque black canvas and scaled to a x b.
BitmapPtr Fit(GpBitmap* picture, int w, int h, int a, int b) {
  GpImage* scaled = nullptr;
  // An equal aspect ratio, checked by cross-multiplying in 64 bits, needs no padding and is scaled
  // directly.
  if (int64_t{w} * b == int64_t{h} * a) {
    if (GdipGetImageThumbnail(picture, static_cast<uint32_t>(a), static_cast<uint32_t>(b), &scaled) != Ok) {
      return nullptr;
    }
    return BitmapPtr(static_cast<GpBitmap*>(scaled));
  }
  int64_t cw, ch;
  // A picture wider than a:b keeps its width and the canvas gains height; otherwise the canvas
  // keeps the height and gains width. For 100x100 into 176x132, cw = 17600/132 = 133 and ch = 100,
  // and the picture is drawn 16 pixels from the left.
  if (int64_t{w} * b > int64_t{h} * a) {
    cw = w;
    ch = int64_t{w} * b / a;
  } else {
    cw = int64_t{h} * a / b;
    ch = h;
  }
  if (cw > INT32_MAX || ch > INT32_MAX) return nullptr;
  GpBitmap* raw = nullptr;
  if (GdipCreateBitmapFromScan0(static_cast<int32_t>(cw), static_cast<int32_t>(ch), 0, PixelFormat32bppARGB,
                                nullptr, &raw) != Ok) {
    return nullptr;
  }
  BitmapPtr canvas(raw);
  {
    GpGraphics* g = nullptr;
    if (GdipGetImageGraphicsContext(raw, &g) != Ok) return nullptr;
    GraphicsPtr graphics(g);
    // Clearing first makes the padding bars opaque black; the picture is centred by half the extra
    // size on each axis.
    if (GdipGraphicsClear(g, kOpaqueBlack) != Ok ||
        GdipDrawImageI(g, picture, static_cast<int32_t>((cw - w) / 2), static_cast<int32_t>((ch - h) / 2)) != Ok) {
      return nullptr;
    }
  }
  if (GdipGetImageThumbnail(raw, static_cast<uint32_t>(a), static_cast<uint32_t>(b), &scaled) != Ok) {
    return nullptr;
  }
  return BitmapPtr(static_cast<GpBitmap*>(scaled));
}

}  // namespace

ReadResult ReadThumbnail(const Bytes& f, int* recognised, Core::Image& image) {
  // Holds -1 unless a size matches, then the matched size, which is the same number WriteThumbnail
  // accepts as its code.
  if (recognised != nullptr) *recognised = -1;
  const ThumbnailSize* s = Find(f.size);
  if (s == nullptr) return ReadResult::kNotThisFormat;
  if (recognised != nullptr) *recognised = s->size;
  const ReadResult made = detail::CreateImage(image, static_cast<uint64_t>(s->width), static_cast<uint64_t>(s->height));
  // Any result from image creation other than kTaken is returned unchanged, with nothing decoded.
  if (made != ReadResult::kTaken) return made;
  // The file's first row is the picture's first row.
  uint32_t* out = image.PixelBuffer();
  // The file is exactly s->size bytes, at least count times the bytes per pixel, so every read
  // below stays inside it.
  const size_t count = static_cast<size_t>(s->width) * static_cast<size_t>(s->height);
  const uint8_t* p = f.data;
  for (size_t i = 0; i < count; ++i) {
    switch (s->layout) {
      case Layout::kLittle565:
        out[i] = From565(p[2 * i] | p[2 * i + 1] << 8);
        break;
      case Layout::kBig565:
        out[i] = From565(p[2 * i] << 8 | p[2 * i + 1]);
        break;
      case Layout::kRgb32:
        out[i] = Opaque(p[4 * i + 2], p[4 * i + 1], p[4 * i]);
        break;
    }
  }
  return ReadResult::kTaken;
}

bool WriteThumbnail(const std::string& path, const uint8_t* bgra, int width, int height, int code) {
  // The code is a file size from the table; zero or a negative code never matches.
  const ThumbnailSize* s = code > 0 ? Find(static_cast<uint64_t>(code)) : nullptr;
  if (s == nullptr || !s->writable || bgra == nullptr || width <= 0 || height <= 0) return false;
  // The row stride width*4 must fit the int that GdipCreateBitmapFromScan0 takes.
  if (int64_t{width} * 4 > INT32_MAX) return false;
  // The picture as a bitmap over the caller's rows, bottom row first.
  GpBitmap* raw = nullptr;
  if (GdipCreateBitmapFromScan0(width, height, width * 4, PixelFormat32bppARGB, const_cast<uint8_t*>(bgra),
                                &raw) != Ok) {
    return false;
  }
  BitmapPtr picture(raw);
  BitmapPtr thumb = Fit(raw, width, height, s->width, s->height);
  if (!thumb) return false;
  // The pixels are bottom row first; files stored top row first get them turned.
  if (s->top_first && GdipImageRotateFlip(thumb.get(), Rotate180FlipX) != Ok) return false;
  const GpRect rect{0, 0, s->width, s->height};
  BitmapData data{};
  // Locking as 32bpp ARGB gives each pixel in memory as blue, green, red, alpha, the order To565
  // and the kRgb32 copy expect.
  if (GdipBitmapLockBits(thumb.get(), &rect, ImageLockModeRead, PixelFormat32bppARGB, &data) != Ok) return false;
  // Zero-filled at the table size, so bytes past the pixels, such as the one extra byte of the
  // 153601 entry, stay zero.
  std::vector<uint8_t> bytes(static_cast<size_t>(s->size), 0);
  for (int y = 0; y < s->height; ++y) {
    const uint8_t* src = static_cast<const uint8_t*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride;
    for (int x = 0; x < s->width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(s->width) + static_cast<size_t>(x);
      const uint8_t* px = src + 4 * x;
      if (s->layout == Layout::kRgb32) {
        bytes[4 * i] = px[0];
        bytes[4 * i + 1] = px[1];
        bytes[4 * i + 2] = px[2];
        bytes[4 * i + 3] = 0;
        continue;
      }
      const uint16_t v = To565(px);
      const bool big = s->layout == Layout::kBig565;
      // The big-endian layout writes the high byte first.
      bytes[2 * i] = static_cast<uint8_t>(big ? v >> 8 : v);
      bytes[2 * i + 1] = static_cast<uint8_t>(big ? v : v >> 8);
    }
  }
  // The bits are unlocked before the whole buffer is written in one call, and that call's result
  // is returned.
  GdipBitmapUnlockBits(thumb.get(), &data);
  return WriteWholeFile(path, bytes);
}

}  // namespace Pictavo::IO
