// The library's own readers and writers of PSD, TGA, PCX, Sun raster and headerless thumbnail files.
#pragma once

#include <functional>
#include <string>

#include "pictureio/formats/core_image.h"
#include "pictureio/formats/file_io.h"

namespace Pictavo::IO {

enum class ReadResult {
  kNotThisFormat,  // the next reader may try
  kTaken,          // the picture is in the image, rows top to bottom
  kTooLarge,       // the header names a picture over the size limit: the load fails at once
};

// Each reader decodes a whole file held in memory into the image.
ReadResult ReadPsd(const Bytes& file, Core::Image& image);
ReadResult ReadTga(const Bytes& file, Core::Image& image);
ReadResult ReadPcx(const Bytes& file, Core::Image& image);
ReadResult ReadRas(const Bytes& file, Core::Image& image);
// Headerless thumbnails: the size alone decides. `recognised` is -1 or the size from the table.
ReadResult ReadThumbnail(const Bytes& file, int* recognised, Core::Image& image);

// The bytes of one row of a Sun raster file. A run-length file (type 2) gives the length of its
// compressed data: its rows are the pixels' bytes padded to 16 bits, as in every Sun raster file.
// Other files give their row length through the length of their data.
constexpr uint64_t RasRowBytes(uint32_t width, uint32_t height, uint32_t depth, uint32_t length,
                               uint32_t type) {
  return type == 2 ? (uint64_t{width} * depth + 15) / 16 * 2 : height == 0 ? 0 : length / height;
}

// Tries PSD, TGA, PCX, Sun raster and the headerless thumbnail file in this order.
ReadResult ReadOwnFormats(const Bytes& file, Core::Image& image);
ReadResult ReadOwnFormats(const std::string& path, Core::Image& image);

// Extra bytes an array writer appends to its file before putting it in place (the TGA extension).
using Trailer = std::function<bool(FileWriter&)>;

// Writers take 32-bit BGRA pixels, bottom row first. Array writers (the array members) need a
// picture wider and higher than 1 pixel; frame writers write what the format codes of frame saves
// ask for. False, and no file written, for a picture the format cannot hold or a failed write.
bool WritePcx(const std::string& path, const uint8_t* bgra, int width, int height, bool from_array);
bool WriteTga(const std::string& path, const uint8_t* bgra, int width, int height, bool from_array,
              const Trailer& trailer = {});
bool WriteRas(const std::string& path, const uint8_t* bgra, int width, int height, bool from_array);
// A thumbnail file of `code` bytes (the size table); the picture is letterboxed into its aspect.
bool WriteThumbnail(const std::string& path, const uint8_t* bgra, int width, int height, int code);

// Format codes: 8 PCX, 9 TGA, 10 Sun raster, 1024 and above a thumbnail file of that size.
bool WriteOwnFormat(int format_code, const std::string& path, const uint8_t* bgra, int width, int height,
                    bool from_array, const Trailer& trailer = {});

}  // namespace Pictavo::IO
