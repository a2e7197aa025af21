// Loads arbitrary bytes as a picture, then decodes every frame and reads its pixels.
#include <cstddef>
#include <cstdint>

#include "platform/gdiplus/gdiplus.h"

using namespace Gdiplus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process: the cap of 1 << 22 pixels (4,194,304) makes oversized inputs fail with
  // ValueOverflow before pixel memory is allocated.
  static bool once = [] {
    GdipSetMaxImagePixels(uint64_t{1} << 22);
    return true;
  }();
  (void)once;
  GpBitmap* b = nullptr;
  if (GdipCreateBitmapFromStream(data, size, &b) != Ok) return 0;
  GpGuid dim{};
  uint32_t frames = 1;
  // Only the first dimension is queried; if that fails, frames stays 1.
  if (GdipImageGetFrameDimensionsList(b, &dim, 1) == Ok) GdipImageGetFrameCount(b, &dim, &frames);
  // At most 8 frames, to bound time per input.
  for (uint32_t i = 0; i < frames && i < 8; ++i) {
    if (GdipImageSelectActiveFrame(b, &dim, i) != Ok) break;
    BitmapData d{};
    // Converting to 32bppARGB forces the frame to decode. The volatile read touches the result so
    // it is not optimised away.
    if (GdipBitmapLockBits(b, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &d) == Ok) {
      volatile uint8_t sink = static_cast<const uint8_t*>(d.Scan0)[0];
      (void)sink;
      GdipBitmapUnlockBits(b, &d);
    }
    uint32_t count = 0;
    GdipGetPropertyCount(b, &count);
  }
  GdipDisposeImage(b);
  return 0;
}
