// Reads arbitrary bytes as a cursor file (static or animated) and draws it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/gdiplus/gdiplus.h"

using namespace Gdiplus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/koa-cursor-fuzz-" + std::to_string(getpid()) + ".cur";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  HCURSOR c = nullptr;
  if (GdiLoadCursorFromFile(path.c_str(), &c) == Ok) {
    GdiIconInfo info{};
    GdiGetIconInfo(c, &info);
    GpBitmap* b = nullptr;
    if (GdipCreateBitmapFromScan0(info.mask_width, info.mask_height, 0, PixelFormat32bppRGB, nullptr, &b) ==
        Ok) {
      GdiDrawIcon(c, b, 0, 0);
      GdipDisposeImage(b);
    }
    GdiDestroyCursor(c);
  }
  return 0;
}
