// A picture for libswscale to scale from or into. Its vector code reads and stores whole blocks of
// 16 pixels, so a row of a width that is no multiple of 16 (a 360 pixel wide picture) is read and
// written past its end, which for the last row of a packed picture is past its buffer: it scales
// between frames whose rows are padded to 64 bytes, and the pictures are copied in and out.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <memory>

namespace koa::outside {

struct PaddedFrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using PaddedFrame = std::unique_ptr<AVFrame, PaddedFrameFree>;

// Keeps `frame` a picture of that format and size with padded rows, made anew when either changes.
// False (and `frame` empty) when it cannot be had.
inline bool KeepPadded(PaddedFrame& frame, AVPixelFormat format, int width, int height) {
  if (frame && frame->width == width && frame->height == height && frame->format == format) return true;
  frame.reset(av_frame_alloc());
  if (!frame) return false;
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 64) < 0) {
    frame.reset();
    return false;
  }
  return true;
}

}  // namespace koa::outside
