// The library's own readers and writers of PSD, TGA, PCX, Sun raster and thumbnail files.
#pragma once

#include <string>

#include "pictureio/formats/image.h"

namespace Pictavo::IO {

enum class ReadResult {
  kNotThisFormat,  // the next reader may try
  kTaken,          // the picture is in the image
  kTooLarge,       // the header names a picture over the size limit: the load fails at once
};

// Tries PSD, TGA, PCX, Sun raster and the headerless thumbnail file in this order. Until those codecs
// are part of the library no file is taken.
inline ReadResult ReadOwnFormats(const std::string& path, Core::Image& image) {
  return ReadResult::kNotThisFormat;
}

// The own writers answer false (nothing written) until those codecs are part of the library.
inline bool WriteOwnFormat(int format_code, const std::string& path, const uint8_t* bgra, int width,
                           int height) {
  return false;
}

}  // namespace Pictavo::IO
