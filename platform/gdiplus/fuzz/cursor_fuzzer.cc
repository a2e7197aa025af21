// Reads arbitrary bytes as a cursor file (static or animated) and draws it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/gdiplus/gdiplus.h"

using namespace Gdiplus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One in-memory file for the whole run, rewritten for each input: nothing is left on disk.
  static const int fd = memfd_create("cursor", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || size > (1 << 16) || ftruncate(fd, 0) != 0) return 0;
  if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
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
