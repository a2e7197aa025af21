// Screen capture: the root window of the default X display.
#include <cstring>

#include "platform/gdiplus/image.h"

#ifdef KOA_GDIPLUS_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace Gdiplus {

// A null out pointer gives InvalidParameter, and a build without X11 always gives Win32Error. The
// display is closed on every path. The caller owns the bitmap only once Ok is returned.
GpStatus GdiCaptureScreen(GpBitmap** bitmap) {
  if (!bitmap) return InvalidParameter;
#ifdef KOA_GDIPLUS_X11
  Display* display = XOpenDisplay(nullptr);
  if (!display) return Win32Error;
  Window root = DefaultRootWindow(display);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display, root, &attrs) || attrs.width <= 0 || attrs.height <= 0) {
    XCloseDisplay(display);
    return Win32Error;
  }
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!image) {
    XCloseDisplay(display);
    return Win32Error;
  }
  auto b = std::make_unique<detail::Bitmap>();
  GpStatus s = b->Allocate(image->width, image->height, PixelFormat32bppRGB);
  if (s == Ok) {
    // When the pixel word is already 0x00RRGGBB in little-endian order, rows are copied word by
    // word with alpha forced.
    const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF &&
                      image->byte_order == LSBFirst;
    for (int y = 0; y < image->height; ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(b->Row(y));
      if (fast) {
        const uint8_t* src =
            reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
        for (int x = 0; x < image->width; ++x) {
          uint32_t v;
          std::memcpy(&v, src + 4 * x, 4);
          row[x] = v | 0xFF000000u;
        }
        continue;
      }
      // The mask is shifted down to its lowest set bit, and the field is scaled to 0..255. For
      // example, mask 0x1F and field 16 give 131.
      auto channel = [](unsigned long v, unsigned long mask) -> uint32_t {
        if (!mask) return 0;
        int shift = 0;
        while (!(mask & 1)) mask >>= 1, ++shift;
        unsigned long x = (v >> shift) & mask;
        return static_cast<uint32_t>(x * 255 / mask);
      };
      for (int x = 0; x < image->width; ++x) {
        unsigned long v = XGetPixel(image, x, y);
        row[x] = 0xFF000000u | channel(v, image->red_mask) << 16 | channel(v, image->green_mask) << 8 |
                 channel(v, image->blue_mask);
      }
    }
  }
  // The image and display are freed before the status is returned, also when Allocate failed.
  XDestroyImage(image);
  XCloseDisplay(display);
  if (s != Ok) return s;
  *bitmap = b.release();
  return Ok;
#else
  return Win32Error;
#endif
}

}  // namespace Gdiplus
