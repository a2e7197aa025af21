// Small helpers over the picture layer's flat API.
#pragma once

#include <memory>
#include <string>

#include "platform/gdiplus/gdiplus.h"

namespace koa::pictureio {

struct ImageDisposer {
  void operator()(Gdiplus::GpImage* image) const { Gdiplus::GdipDisposeImage(image); }
};
using ImagePtr = std::unique_ptr<Gdiplus::GpImage, ImageDisposer>;
using BitmapPtr = std::unique_ptr<Gdiplus::GpBitmap, ImageDisposer>;

struct GraphicsDeleter {
  void operator()(Gdiplus::GpGraphics* g) const { Gdiplus::GdipDeleteGraphics(g); }
};
using GraphicsPtr = std::unique_ptr<Gdiplus::GpGraphics, GraphicsDeleter>;

// Releases a lock when it goes out of scope.
class BitmapLock {
 public:
  BitmapLock() = default;
  BitmapLock(const BitmapLock&) = delete;
  BitmapLock& operator=(const BitmapLock&) = delete;
  ~BitmapLock() { Release(); }

  bool Lock(Gdiplus::GpBitmap* bitmap, uint32_t mode, Gdiplus::PixelFormat format) {
    Release();
    if (Gdiplus::GdipBitmapLockBits(bitmap, nullptr, mode, format, &data_) != Gdiplus::Ok) return false;
    bitmap_ = bitmap;
    return true;
  }
  void Release() {
    if (bitmap_ != nullptr) Gdiplus::GdipBitmapUnlockBits(bitmap_, &data_);
    bitmap_ = nullptr;
  }
  const Gdiplus::BitmapData& data() const { return data_; }

 private:
  Gdiplus::GpBitmap* bitmap_ = nullptr;
  Gdiplus::BitmapData data_{};
};

// Width and height of an image, 0 x 0 when they cannot be had.
struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
ImageSize SizeOf(Gdiplus::GpImage* image);

// The first encoder whose MIME type is exactly `mime`.
bool FindEncoder(std::u16string_view mime, Gdiplus::GpGuid* clsid);

// Number of TIFF pages or GIF frames; 0 for other formats.
uint32_t MultiFrameCount(Gdiplus::GpImage* image, Gdiplus::GpGuid* dimension);

}  // namespace koa::pictureio
