// Conversions between outside uncompressed video frames and the pictures of the library.
#pragma once

#include <cstdint>
#include <memory>

#include "common/media.h"
#include "pictureio/pipeline/gdiplus_util.h"
#include "pictureio/pipeline/pixel_convert.h"
#include "platform/com/unknown.h"

namespace koa::pictureio {

inline constexpr int32_t kColourSpaceBgraBottomUp = kColourSpaceBGRA32 | kColourSpaceBottomUp;

// A new frame of width x height BGRA pixels (stride width x 4, aspect ratio width : height) with its
// buffer allocated; `pixels` receives the buffer.
bool NewBgraFrame(int width, int height, bool bottom_up, IUnknown** out, uint8_t** pixels);

// The frame converted to bottom-up BGRA by the outside frame converter; with `duplicate`, a converter
// that hands back the input itself gives a full duplicate instead. Null on failure.
koa::com::ComPtr<IUnknown> ToBottomUpBgraFrame(IUnknown* frame, bool duplicate);

// The pixels of a frame for saving: bottom-up BGRA rows, kept alive by `frame`.
struct FramePixels {
  koa::com::ComPtr<IUnknown> frame;
  std::unique_ptr<uint8_t[]> flipped;  // bottom-up copy of a converted frame that came top-down
  uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int aspect_x = 0;
  int aspect_y = 0;
};
bool FrameToBgraPixels(IUnknown* frame, FramePixels& out);

// Replaces `out` by a new frame (bottom-up) holding the bitmap's picture.
bool DeliverFrame(Gdiplus::GpBitmap* bitmap, IUnknown** out);

// Sets the duration (milliseconds) of an uncompressed frame; false for other objects.
bool SetFrameDuration(IUnknown* frame, double milliseconds);

}  // namespace koa::pictureio
