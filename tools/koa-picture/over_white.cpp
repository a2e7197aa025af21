/*
 * Decides whether a save keeps alpha and, where it does not, lays every BGRA pixel over opaque
 * white in place. The format-code test reuses the extension rules, and each compose wrapper checks
 * the picture's shape first, returning false and leaving the picture untouched when it does not
 * fit.
 */
#include "tools/koa-picture/over_white.h"

#include "common/media.h"

namespace koa::picture {

bool ExtensionKeepsAlpha(const std::string& ext, const SaveKind& kind) {
  if (ext == "gif") return true;
  if (ext == "png") return kind.bitmap_type == 0;
  // TIFF compressions 2, 3 and 4 lose alpha; every other code, including negative ones, keeps it.
  if (ext == "tif" || ext == "tiff") return kind.compression < 2 || kind.compression > 4;
  return false;
}

bool FormatCodeKeepsAlpha(long code, const SaveKind& kind) {
  switch (code) {
    case 2:
      return ExtensionKeepsAlpha("gif", kind);
    case 4:
      return ExtensionKeepsAlpha("png", kind);
    case 5:
      return ExtensionKeepsAlpha("tif", kind);
    case 9:
      return true;  // the TGA of a frame carries 8 alpha bits
    default:
      return false;
  }
}

void ComposeOverWhite(uint8_t* bgra, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t* p = bgra + 4 * i;
    const unsigned a = p[3];
    if (a == 255) continue;
    // Rounds to nearest; a black pixel at alpha 128 gives (0 + 255*127 + 127) / 255 = 127.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
    p[3] = 255;
  }
}

bool ComposeArrayOverWhite(SAFEARRAY* array) {
  if (array == nullptr || SafeArrayGetDim(array) != 3 || SafeArrayGetElemsize(array) != 1) return false;
  size_t count[3];
  for (UINT d = 1; d <= 3; ++d) {
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(array, d, &lo);
    SafeArrayGetUBound(array, d, &hi);
    if (hi < lo) return false;
    count[d - 1] = static_cast<size_t>(static_cast<int64_t>(hi) - lo + 1);
  }
  // The channel dimension comes first, so each pixel's four bytes sit together and dimensions 2
  // and 3 give the pixel count.
  if (count[0] != 4) return false;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data)) || data == nullptr) return false;
  ComposeOverWhite(static_cast<uint8_t*>(data), count[1] * count[2]);
  SafeArrayUnaccessData(array);
  return true;
}

bool ComposeFrameOverWhite(IUnknown* unknown) {
  koa::com::ComPtr<IUncompressedVideoFrame> frame;
  if (unknown == nullptr || FAILED(unknown->QueryInterface(IUncompressedVideoFrame::iid, frame.PutVoid())) ||
      !frame)
    return false;
  LONG space = 0, width = 0, height = 0, stride = 0;
  BYTE* plane = nullptr;
  frame->get_ColorSpace(&space);
  frame->get_Width(&width);
  frame->get_Height(&height);
  frame->get_Stride(0, &stride);
  frame->get_Plane(0, &plane);
  if ((space & 0x7FFFFFFF) != 64 || width <= 0 || height <= 0 || stride < 4 * width || plane == nullptr)
    return false;
  // Rows are stepped by stride, so padding past 4 * width is never touched.
  for (LONG y = 0; y < height; ++y)
    ComposeOverWhite(plane + static_cast<size_t>(y) * static_cast<size_t>(stride),
                     static_cast<size_t>(width));
  return true;
}

}  // namespace koa::picture
