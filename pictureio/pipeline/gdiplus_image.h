// Holder of a picture-layer bitmap and the pixels it is built over.
#pragma once

#include <cstdint>
#include <memory>

#include "pictureio/pipeline/gdiplus_util.h"
#include "platform/com/variant.h"

namespace GdiPlusEx {

class CGdiPlusObject {
 public:
  virtual ~CGdiPlusObject() = default;
  virtual bool IsValid() const = 0;
};

class CGdiPlusImage : public CGdiPlusObject {
 public:
  CGdiPlusImage() = default;
  CGdiPlusImage(const CGdiPlusImage&) = delete;
  CGdiPlusImage& operator=(const CGdiPlusImage&) = delete;
  ~CGdiPlusImage() override { Clear(); }

  bool IsValid() const override { return bitmap_ != nullptr; }
  // Deletes the bitmap, frees the copied pixels and forgets borrowed ones.
  virtual void Clear();

  // Builds the bitmap over `pixels` (borrowed; they must outlive the bitmap) or, with `copy`, over a
  // private copy of height x stride bytes.
  bool Create(uint8_t* pixels, int width, int height, int stride, Gdiplus::PixelFormat format, bool copy);
  // A new image array (the one in `out` is destroyed first) holding the picture bottom-up: the
  // bitmap's rows in order when `bottom_up` (the bitmap holds the bottom row first), else reversed.
  bool ToArray(SAFEARRAY** out, bool bottom_up) const;
  // A new frame holding the bitmap's rows as they are, marked bottom-up or top-down.
  bool ToFrame(IUnknown** out, bool bottom_up) const;

  Gdiplus::GpBitmap* Bitmap() const { return bitmap_.get(); }

 private:
  koa::pictureio::BitmapPtr bitmap_;
  std::unique_ptr<uint8_t[]> copy_;
  uint8_t* borrowed_ = nullptr;
};

}  // namespace GdiPlusEx
