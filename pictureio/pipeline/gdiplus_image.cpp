/*
 * Implements CGdiPlusImage, which keeps a layer bitmap together with either a private copy of its
 * pixels or a pointer to caller pixels, and exports the bitmap as an image array or a BGRA frame.
 * Create builds the bitmap, and ToArray and ToFrame read it back through a 32-bit ARGB lock. Clear
 * drops the bitmap before the pixels it was built over.
 */
#include "pictureio/pipeline/gdiplus_image.h"

#include <cstring>
#include <limits>

#include "pictureio/pipeline/bitmaps.h"
#include "pictureio/pipeline/image_array.h"
#include "pictureio/pipeline/video_frames.h"

namespace GdiPlusEx {

using namespace Gdiplus;
using namespace koa::pictureio;

void CGdiPlusImage::Clear() {
  // The bitmap is reset first because it is built over copy_ or borrowed_ and must not outlive
  // them.
  bitmap_.reset();
  copy_.reset();
  borrowed_ = nullptr;
}

bool CGdiPlusImage::Create(uint8_t* pixels, int width, int height, int stride, PixelFormat format,
                           bool copy) {
  // Any earlier bitmap is gone even if this call then fails.
  Clear();
  if (pixels == nullptr || width <= 0 || height <= 0 || stride <= 0) return false;
  uint8_t* scan0 = pixels;
  if (copy) {
    const uint64_t bytes = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
    // stride * height is computed in 64 bits and cannot overflow for int inputs; larger requests
    // are refused before allocating, and an allocation failure throws std::bad_alloc out of
    // Create.
    if (bytes > std::numeric_limits<size_t>::max() / 2) return false;
    copy_.reset(new uint8_t[bytes]);
    std::memcpy(copy_.get(), pixels, bytes);
    scan0 = copy_.get();
  } else {
    borrowed_ = pixels;
  }
  GpBitmap* raw = nullptr;
  if (GdipCreateBitmapFromScan0(width, height, stride, format, scan0, &raw) != Ok) {
    // Clear also frees the copy made just above.
    Clear();
    return false;
  }
  bitmap_.reset(raw);
  return true;
}

// The steps mirror DeliverArray, but BitmapToBgra keeps or reverses rows according to the caller's
// bottom_up.
bool CGdiPlusImage::ToArray(SAFEARRAY** out, bool bottom_up) const {
  if (!IsValid() || out == nullptr) return false;
  if (!DestroyImageArrayOut(out)) return false;
  const ImageSize size = SizeOf(bitmap_.get());
  if (size.width == 0 || size.height == 0 || size.width > INT32_MAX || size.height > INT32_MAX) return false;
  SAFEARRAY* array = CreateImageArray(static_cast<int>(size.width), static_cast<int>(size.height));
  if (array == nullptr) return false;
  void* data = nullptr;
  bool ok = SUCCEEDED(SafeArrayAccessData(array, &data));
  if (ok) {
    ok = BitmapToBgra(bitmap_.get(), bottom_up, static_cast<uint8_t*>(data));
    SafeArrayUnaccessData(array);
  }
  if (!ok) {
    SafeArrayDestroy(array);
    return false;
  }
  *out = array;
  return true;
}

// Rows are copied in the bitmap's order; bottom_up only marks the frame.
bool CGdiPlusImage::ToFrame(IUnknown** out, bool bottom_up) const {
  if (!IsValid() || out == nullptr) return false;
  *out = nullptr;
  const ImageSize size = SizeOf(bitmap_.get());
  if (size.width == 0 || size.height == 0 || size.width > INT32_MAX || size.height > INT32_MAX) return false;
  koa::com::ComPtr<IUnknown> frame;
  uint8_t* pixels = nullptr;
  if (!NewBgraFrame(static_cast<int>(size.width), static_cast<int>(size.height), bottom_up, frame.Put(),
                    &pixels)) {
    return false;
  }
  BitmapLock lock;
  // If the lock fails, the ComPtr releases the new frame and *out stays null.
  if (!lock.Lock(bitmap_.get(), ImageLockModeRead, PixelFormat32bppARGB)) return false;
  const BitmapData& d = lock.data();
  // Each frame row is taken as width * 4 bytes, packed one after another.
  const size_t row = static_cast<size_t>(d.Width) * 4;
  for (uint32_t y = 0; y < d.Height; ++y) {
    std::memcpy(pixels + y * row, static_cast<const uint8_t*>(d.Scan0) + static_cast<int64_t>(y) * d.Stride,
                row);
  }
  *out = frame.Detach();
  return true;
}

}  // namespace GdiPlusEx
