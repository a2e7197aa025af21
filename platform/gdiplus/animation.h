// Animated GIF and PNG encoders, frame by frame (used by the animated picture writer).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Gdiplus {

class AnimationEncoder {
 public:
  enum class Kind { Gif, Png };
  virtual ~AnimationEncoder() = default;
  // width and height: the canvas. Frames are placed at (0, 0), cropped to the canvas or padded
  // with transparent pixels. keep_alpha: GIF frames keep transparency (PNG frames always do).
  // Null for a canvas over the size limit.
  static std::unique_ptr<AnimationEncoder> Create(Kind kind, int32_t width, int32_t height, bool keep_alpha);
  // pixels: width x height 32-bit B, G, R, A values, top row first, `stride` bytes a row.
  // delay_ms: how long the frame is shown.
  virtual bool AddFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                        double delay_ms) = 0;
  // The whole file; false when no frame was added or encoding failed.
  virtual bool Finish(std::vector<uint8_t>* file) = 0;
};

}  // namespace Gdiplus
