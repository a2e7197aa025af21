// The decoded-picture holder of the library's own readers and of the outside decoders.
#pragma once

#include <cstdint>
#include <memory>

#include "pictureio/pipeline/gdiplus_image.h"
#include "platform/com/unknown.h"

namespace Pictavo::Core {

// A link to the outside frame a picture was taken from.
class MediaData {
 public:
  virtual ~MediaData() { Reset(); }
  void Set(IUnknown* frame, bool borrowed) {
    Reset();
    frame_ = frame;
    borrowed_ = borrowed;
    if (frame_ != nullptr && !borrowed_) frame_->AddRef();
  }
  void Reset() {
    if (frame_ != nullptr && !borrowed_) frame_->Release();
    frame_ = nullptr;
  }
  IUnknown* Frame() const { return frame_; }

 private:
  IUnknown* frame_ = nullptr;
  bool borrowed_ = false;
};

class Image {
 public:
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  virtual ~Image() { Clear(); }

  virtual void Clear();
  virtual bool IsValid() const { return holder_.IsValid(); }
  virtual int Width() const;
  virtual int Height() const;
  GdiPlusEx::CGdiPlusImage& Holder() { return holder_; }
  Gdiplus::GpBitmap* Bitmap() const { return holder_.Bitmap(); }
  MediaData& Media() { return media_; }
  uint32_t* PixelBuffer() { return pixels_.get(); }

  virtual bool RotateFlip(Gdiplus::RotateFlipType type);
  // A 32 bpp ARGB picture of the given size over an owned buffer, rows top to bottom.
  virtual bool Create(int width, int height);
  // Takes an outside frame: it is converted to bottom-up BGRA and the bitmap is made over its pixels,
  // or over a private copy of them with `copy` (the frame is then let go).
  virtual bool FromFrame(IUnknown* frame, bool copy);
  virtual bool ToArray(SAFEARRAY** out, bool bottom_up) const { return holder_.ToArray(out, bottom_up); }
  virtual bool ToFrame(IUnknown** out, bool bottom_up) const { return holder_.ToFrame(out, bottom_up); }

 private:
  std::unique_ptr<uint32_t[]> pixels_;
  MediaData media_;
  GdiPlusEx::CGdiPlusImage holder_;
};

}  // namespace Pictavo::Core
