/*
 * Converts between bottom-up BGRA image arrays and picture-layer bitmaps. ArrayToBitmap has
 * ConvertForBitmapType turn array pixels into scratch pixels, builds a bitmap of the matching
 * layer format over them, and attaches a grey or black-and-white palette to the indexed formats.
 * In the other direction, DeliverArray creates an image array, locks its data and fills it through
 * BitmapToBgraRows. That function either lets the layer write 32-bit rows straight into the array
 * with a negative stride, or locks the bitmap as 24 or 32 bits and flips its rows. BitmapToBgra
 * always locks as 32-bit ARGB and then either flips the rows or copies them in order.
 */
#include "pictureio/pipeline/bitmaps.h"

#include <algorithm>
#include <cstring>

#include "pictureio/pipeline/image_array.h"

namespace koa::pictureio {

using namespace Gdiplus;

namespace {

// The result is the layer format that the scratch buffer is laid out in; a value outside the four
// cases falls back to 32-bit ARGB.
PixelFormat LayerFormat(ScratchFormat f) {
  switch (f) {
    case ScratchFormat::kArgb32:
      return PixelFormat32bppARGB;
    case ScratchFormat::kRgb24:
      return PixelFormat24bppRGB;
    case ScratchFormat::kGrey8:
      return PixelFormat8bppIndexed;
    case ScratchFormat::kMono1:
      return PixelFormat1bppIndexed;
  }
  return PixelFormat32bppARGB;
}

// Entry i is opaque grey with R = G = B = i; for example, i = 128 gives 0xFF000000 | 128 *
// 0x010101 = 0xFF808080.
ColorPalette MakeGreyPalette() {
  ColorPalette p{};
  p.Flags = PaletteFlagsGrayScale;
  p.Count = 256;
  // Opaque entries: a layer that writes palette alpha into the file must not make the picture clear.
  for (uint32_t i = 0; i < 256; ++i) p.Entries[i] = 0xFF000000u | i * 0x010101u;
  return p;
}

// Index 0 is opaque black and index 1 is opaque white, so a set bit in a 1-bit row shows white;
// this palette carries no grey-scale flag.
ColorPalette MakeBlackWhitePalette() {
  ColorPalette p{};
  p.Count = 2;
  p.Entries[0] = 0xFF000000u;
  p.Entries[1] = 0xFFFFFFFFu;
  return p;
}

// Formats whose pixels carry no alpha are read through a 24-bit lock.
bool ReadsAs24(PixelFormat f) {
  // Any format not listed, including 8-bit indexed and every format with alpha, answers false and
  // is read through a 32-bit lock.
  switch (f) {
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed:
    case PixelFormat16bppGrayScale:
    case PixelFormat16bppRGB555:
    case PixelFormat16bppRGB565:
    case PixelFormat24bppRGB:
    case PixelFormat32bppRGB:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The palette is built once on the first call and then shared by every caller, and ArrayToBitmap
// hands its address to the layer.
const ColorPalette& GreyPalette() {
  static const ColorPalette palette = MakeGreyPalette();
  return palette;
}

BitmapPtr ArrayToBitmap(uint8_t* pixels, int bitmap_type, int width, int height, int channels,
                        ScratchPixels& scratch) {
  // Resetting frees the buffer of any earlier call before new pixels are made, so a bitmap from
  // that earlier call must already be gone.
  scratch = ScratchPixels{};
  // On success, scratch holds the width, height, stride, format and pixel buffer that are used
  // below.
  if (!ConvertForBitmapType(pixels, width, height, channels, bitmap_type, scratch)) return nullptr;
  GpBitmap* raw = nullptr;
  // The bitmap is built over scratch.data rather than owning it, so scratch must outlive the
  // returned bitmap.
  if (GdipCreateBitmapFromScan0(scratch.width, scratch.height, scratch.stride, LayerFormat(scratch.format),
                                scratch.data.get(), &raw) != Ok) {
    return nullptr;
  }
  // The bitmap is taken into BitmapPtr before the palette steps, so a palette failure disposes of
  // it on return.
  BitmapPtr bitmap(raw);
  // An 8-bit indexed bitmap needs the grey palette so that index i shows grey i.
  if (scratch.format == ScratchFormat::kGrey8 && GdipSetImagePalette(raw, &GreyPalette()) != Ok)
    return nullptr;
  if (scratch.format == ScratchFormat::kMono1) {
    static const ColorPalette black_white = MakeBlackWhitePalette();
    if (GdipSetImagePalette(raw, &black_white) != Ok) return nullptr;
  }
  return bitmap;
}

// An indexed picture whose palette carries transparency (a PNG with a transparency chunk) has alpha.
bool PaletteHasAlpha(GpBitmap* bitmap) {
  int32_t size = 0;
  // A palette smaller than 8 bytes cannot hold both Flags and Count, so it is taken as having no
  // alpha.
  if (GdipGetImagePaletteSize(bitmap, &size) != Ok || size < 8) return false;
  ColorPalette palette{};
  // The read is capped at the size of the local palette; only Flags decides the answer.
  if (GdipGetImagePalette(bitmap, &palette, std::min<int32_t>(size, sizeof palette)) != Ok) return false;
  return (palette.Flags & PaletteFlagsHasAlpha) != 0;
}

bool BitmapToBgraRows(GpBitmap* bitmap, uint8_t* destination) {
  PixelFormat format = PixelFormatUndefined;
  if (GdipGetImagePixelFormat(bitmap, &format) != Ok) return false;
  // This path is taken only for 24-bit RGB; if the user-buffer lock fails or the row is too wide,
  // control falls through to the general copy below.
  if (format == PixelFormat24bppRGB) {
    // Read as 32-bit rows into the array, bottom-up, with alpha 255; a picture not decoded yet is
    // decoded straight into it.
    const ImageSize size = SizeOf(bitmap);
    const int64_t row = static_cast<int64_t>(size.width) * 4;
    BitmapData user{};
    user.Width = static_cast<uint32_t>(size.width);
    user.Height = static_cast<uint32_t>(size.height);
    // A negative stride makes the layer step backwards from Scan0, so the bitmap's top row lands
    // in the array's last row.
    user.Stride = static_cast<int32_t>(-row);
    user.PixelFormat = PixelFormat32bppARGB;
    // Scan0 points at the array's last row; for a 10 x 3 picture, row = 40 and Scan0 = destination
    // + 80.
    user.Scan0 = destination + (static_cast<int64_t>(size.height) - 1) * row;
    // Rows longer than INT32_MAX bytes cannot be expressed as a stride, so they skip the
    // user-buffer lock.
    if (row <= INT32_MAX && GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead | ImageLockModeUserInputBuf,
                                               PixelFormat32bppARGB, &user) == Ok) {
      GdipBitmapUnlockBits(bitmap, &user);
      return true;
    }
  }
  BitmapLock lock;
  int bytes_per_pixel = 3;
  // Formats without alpha are read as 24-bit, except an indexed one whose palette has alpha;
  // PaletteHasAlpha is called only for indexed formats, because of the &&.
  const bool no_alpha = ReadsAs24(format) && !(IsIndexedPixelFormat(format) && PaletteHasAlpha(bitmap));
  // If the 24-bit lock is refused, the 32-bit lock is tried; BitmapLock::Lock releases any earlier
  // lock first.
  if (!no_alpha || !lock.Lock(bitmap, ImageLockModeRead, PixelFormat24bppRGB)) {
    if (!lock.Lock(bitmap, ImageLockModeRead, PixelFormat32bppARGB)) return false;
    bytes_per_pixel = 4;
  }
  const BitmapData& d = lock.data();
  // The bitmap's first row is the top of the picture; the array's first row is the bottom.
  CopyRowsToBottomUpBgra(static_cast<const uint8_t*>(d.Scan0), d.Stride, bytes_per_pixel,
                         static_cast<int>(d.Width), static_cast<int>(d.Height), destination);
  return true;
}

bool BitmapToBgra(GpBitmap* bitmap, bool bitmap_is_bottom_up, uint8_t* destination) {
  BitmapLock lock;
  if (!lock.Lock(bitmap, ImageLockModeRead, PixelFormat32bppARGB)) return false;
  const BitmapData& d = lock.data();
  if (!bitmap_is_bottom_up) {
    CopyRowsToBottomUpBgra(static_cast<const uint8_t*>(d.Scan0), d.Stride, 4, static_cast<int>(d.Width),
                           static_cast<int>(d.Height), destination);
    return true;
  }
  // Bottom-up bitmaps are copied row for row, and each source row starts at y * Stride because
  // Stride may differ from width * 4.
  const size_t row = static_cast<size_t>(d.Width) * 4;
  for (uint32_t y = 0; y < d.Height; ++y) {
    std::memcpy(destination + y * row,
                static_cast<const uint8_t*>(d.Scan0) + static_cast<int64_t>(y) * d.Stride, row);
  }
  return true;
}

bool DeliverArray(GpBitmap* bitmap, SAFEARRAY** out) {
  if (bitmap == nullptr || out == nullptr) return false;
  // If the old array cannot be destroyed, *out is left as it was and no new array is made.
  if (!DestroyImageArrayOut(out)) return false;
  const ImageSize size = SizeOf(bitmap);
  // A zero size also covers SizeOf's 0 x 0 answer on failure; sizes above INT32_MAX cannot be
  // passed to CreateImageArray.
  if (size.width == 0 || size.height == 0 || size.width > INT32_MAX || size.height > INT32_MAX) return false;
  SAFEARRAY* array = CreateImageArray(static_cast<int>(size.width), static_cast<int>(size.height));
  if (array == nullptr) return false;
  void* data = nullptr;
  // The data stays locked only while the rows are copied, and it is unlocked before the array is
  // destroyed or handed out.
  bool ok = SUCCEEDED(SafeArrayAccessData(array, &data));
  if (ok) {
    ok = BitmapToBgraRows(bitmap, static_cast<uint8_t*>(data));
    SafeArrayUnaccessData(array);
  }
  // On failure the new array is destroyed, and *out stays null as DestroyImageArrayOut left it.
  if (!ok) {
    SafeArrayDestroy(array);
    return false;
  }
  *out = array;
  return true;
}

}  // namespace koa::pictureio
