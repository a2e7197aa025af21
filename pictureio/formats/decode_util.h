// What the own readers share: the size checks before a picture is made and row conversion.
#pragma once

#include <cstdint>

#include "pictureio/formats/converters.h"
#include "pictureio/formats/core_image.h"
#include "pictureio/formats/readers.h"
#include "pictureio/pipeline/load_rules.h"

namespace Pictavo::IO::detail {

// Makes the image for a header's width and height: sizes the library cannot hold are not this
// format, sizes over the load limit fail the load before any pixel is allocated.
inline ReadResult CreateImage(Core::Image& image, uint64_t width, uint64_t height) {
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return ReadResult::kNotThisFormat;
  if (!koa::pictureio::WithinSizeLimit(static_cast<int64_t>(width), static_cast<int64_t>(height))) {
    return ReadResult::kTooLarge;
  }
  return image.Create(static_cast<int>(width), static_cast<int>(height)) ? ReadResult::kTaken
                                                                         : ReadResult::kNotThisFormat;
}

// A header that names a picture over the load limit ends the load before its data is looked at.
inline bool OverLimit(uint64_t width, uint64_t height) {
  return width <= INT32_MAX && height <= INT32_MAX &&
         !koa::pictureio::WithinSizeLimit(static_cast<int64_t>(width), static_cast<int64_t>(height));
}

inline void ConvertRow(const PixelConverter& converter, uint32_t* out, int width) {
  converter.Row(out, width);
}

inline uint32_t* Row(Core::Image& image, int y) {
  return image.PixelBuffer() + static_cast<size_t>(y) * static_cast<size_t>(image.Width());
}

}  // namespace Pictavo::IO::detail
