// The outside camera-raw and fallback decoders, created per call through COM.
#pragma once

#include <string>

#include "pictureio/formats/core_image.h"

namespace koa::pictureio {

// Opens, decodes and closes the file with the camera-raw decoder; the picture gets a private copy of
// the pixels. False when the decoder cannot be created or does not decode the file.
bool DecodeCameraRaw(const std::string& path, Pictavo::Core::Image& image);

// Asks the fallback decoder. True once the decoder has answered with a frame, even when the frame
// cannot be taken (the image then stays empty and the load fails).
bool DecodeWithFallback(const std::string& path, Pictavo::Core::Image& image);

}  // namespace koa::pictureio
