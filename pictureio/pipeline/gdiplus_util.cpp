/*
 * Wraps a few layer queries: image size, encoder lookup by MIME type, and the frame count of TIFF
 * and GIF images. When a layer call fails, the answer is a 0 x 0 size, false or 0.
 */
#include "pictureio/pipeline/gdiplus_util.h"

#include <algorithm>
#include <vector>

namespace koa::pictureio {

using namespace Gdiplus;

ImageSize SizeOf(GpImage* image) {
  ImageSize size;
  // If either call fails, both sizes come back as 0.
  if (GdipGetImageWidth(image, &size.width) != Ok || GdipGetImageHeight(image, &size.height) != Ok) {
    return {};
  }
  return size;
}

bool FindEncoder(std::u16string_view mime, GpGuid* clsid) {
  uint32_t count = 0, size = 0;
  if (GdipGetImageEncodersSize(&count, &size) != Ok || count == 0) return false;
  // The buffer is sized in whole ImageCodecInfo elements that cover size bytes, and never fewer
  // than count; for example, count 5 with size equal to 7.5 records gives 8 elements.
  const size_t room = std::max<size_t>(count, (size + sizeof(ImageCodecInfo) - 1) / sizeof(ImageCodecInfo));
  std::vector<ImageCodecInfo> encoders(room);
  if (GdipGetImageEncoders(count, size, encoders.data()) != Ok) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const ImageCodecInfo& e = encoders[i];
    // Entries with a null MIME type are skipped, the comparison is exact, and the first match
    // wins.
    if (e.MimeType != nullptr && mime == e.MimeType) {
      *clsid = e.Clsid;
      return true;
    }
  }
  return false;
}

uint32_t MultiFrameCount(GpImage* image, GpGuid* dimension) {
  GpGuid raw{};
  if (GdipGetImageRawFormat(image, &raw) != Ok) return 0;
  GpGuid dim{};
  // TIFF counts pages and GIF counts time frames; *dimension is written only when the count
  // succeeds.
  if (raw == ImageFormatTIFF) {
    dim = FrameDimensionPage;
  } else if (raw == ImageFormatGIF) {
    dim = FrameDimensionTime;
  } else {
    return 0;
  }
  uint32_t count = 0;
  if (GdipImageGetFrameCount(image, &dim, &count) != Ok) return 0;
  if (dimension != nullptr) *dimension = dim;
  return count;
}

}  // namespace koa::pictureio
