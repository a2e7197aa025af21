/*
 * Image pairs a GDI+ bitmap holder with the memory under it. That memory is either a pixel buffer
 * it owns (Create) or a counted reference to an outside frame whose pixels the bitmap wraps
 * (FromFrame). Every creator clears the old picture first, and any failure clears again. A failed
 * call therefore leaves an invalid image whose Width and Height read 0.
 */
#include "pictureio/formats/core_image.h"

#include <limits>

#include "common/media.h"
#include "pictureio/pipeline/video_frames.h"

namespace Pictavo::Core {

using namespace Gdiplus;

void Image::Clear() {
  // The bitmap goes first because it may still point into the frame or buffer released after it.
  holder_.Clear();
  media_.Reset();
  pixels_.reset();
}

int Image::Width() const {
  return IsValid() ? static_cast<int>(koa::pictureio::SizeOf(holder_.Bitmap()).width) : 0;
}

int Image::Height() const {
  return IsValid() ? static_cast<int>(koa::pictureio::SizeOf(holder_.Bitmap()).height) : 0;
}

bool Image::RotateFlip(RotateFlipType type) {
  return IsValid() && GdipImageRotateFlip(holder_.Bitmap(), type) == Ok;
}

bool Image::Create(int width, int height) {
  Clear();
  if (width <= 0 || height <= 0) return false;
  const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // The pixel count is capped at SIZE_MAX / 8, so its byte size at 4 bytes a pixel cannot wrap
  // size_t.
  if (count > std::numeric_limits<size_t>::max() / 8) return false;
  // The readers fill every pixel.
  pixels_.reset(new uint32_t[count]);
  if (!holder_.Create(reinterpret_cast<uint8_t*>(pixels_.get()), width, height, width * 4,
                      PixelFormat32bppARGB, false)) {
    Clear();
    return false;
  }
  return true;
}

bool Image::FromFrame(IUnknown* frame, bool copy) {
  Clear();
  koa::com::ComPtr<IUnknown> converted = koa::pictureio::ToBottomUpBgraFrame(frame, true);
  if (!converted) return false;
  koa::com::ComPtr<IUncompressedVideoFrame> video = converted.As<IUncompressedVideoFrame>();
  LONG width = 0, height = 0, size = 0, space = 0;
  BYTE* buffer = nullptr;
  if (!video || FAILED(video->get_Width(&width)) || FAILED(video->get_Height(&height)) ||
      FAILED(video->get_BufferSize(&size)) || FAILED(video->get_Buffer(&buffer)) ||
      FAILED(video->get_ColorSpace(&space))) {
    return false;
  }
  // The size check is made in 64 bits; a 100 x 50 frame needs a buffer of at least 20000 bytes.
  if (buffer == nullptr || width <= 0 || height <= 0 || int64_t{size} < int64_t{width} * height * 4 ||
      (space != kColourSpaceBGRA32 && space != koa::pictureio::kColourSpaceBgraBottomUp)) {
    return false;
  }
  // The frame is held with its own reference before the bitmap is made over its buffer, so the
  // pixels outlive the bitmap.
  media_.Set(converted.Get(), false);
  if (!holder_.Create(buffer, width, height, width * 4, PixelFormat32bppARGB, copy)) {
    Clear();
    return false;
  }
  // In GDI+, Rotate180FlipX amounts to a vertical flip.
  if (space == kColourSpaceBGRA32 && GdipImageRotateFlip(holder_.Bitmap(), Rotate180FlipX) != Ok) {
    // Top-down rows: the holder must keep the bottom row first, as for every picture from a frame.
    Clear();
    return false;
  }
  // With a copy the bitmap no longer needs the frame, so its reference is dropped.
  if (copy) media_.Reset();
  return true;
}

}  // namespace Pictavo::Core
