// Timing driver for the picture layer, used by bench.py:
//   koa-gdip-bench decode IN        decode the picture and lock its pixels in their own format
//   koa-gdip-bench recode IN OUT    load and save by OUT's extension straight from the decoded bitmap
//   koa-gdip-bench convert IN OUT   load and save by OUT's extension, passing the picture through
//                                   bottom-up 32-bit rows as the picture library does
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gdiplus/gdiplus.h"

using namespace Gdiplus;

namespace {

std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

int Fail(const char* what, GpStatus s) {
  std::fprintf(stderr, "%s failed: %d\n", what, static_cast<int>(s));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: koa-gdip-bench decode IN | convert IN OUT\n");
    return 2;
  }
  std::string op = argv[1];
  std::u16string in = U16(argv[2]);
  GpBitmap* b = nullptr;
  GpStatus s = GdipCreateBitmapFromFile(in.c_str(), &b);
  if (s != Ok) return Fail("load", s);
  PixelFormat f = 0;
  GdipGetImagePixelFormat(b, &f);
  BitmapData d{};
  if (op == "decode") {
    if ((s = GdipBitmapLockBits(b, nullptr, ImageLockModeRead, f, &d)) != Ok) {
      GdipDisposeImage(b);  // a metafile refused as it is drawn fails here
      return Fail("lock", s);
    }
    GdipBitmapUnlockBits(b, &d);
    GdipDisposeImage(b);
    return 0;
  }
  if ((op != "convert" && op != "recode") || argc < 4) return 2;
  auto encoder_for = [](const std::string& path) {
    std::string ext = path.substr(path.rfind('.') + 1);
    return ext == "png"   ? &CLSID_PngEncoder
           : ext == "bmp" ? &CLSID_BmpEncoder
           : ext == "gif" ? &CLSID_GifEncoder
           : ext == "tif" ? &CLSID_TiffEncoder
                          : &CLSID_JpegEncoder;
  };
  if (op == "recode") {
    std::u16string out16 = U16(argv[3]);
    s = GdipSaveImageToFile(b, out16.c_str(), encoder_for(argv[3]), nullptr);
    GdipDisposeImage(b);
    return s == Ok ? 0 : Fail("save", s);
  }
  uint32_t w = 0, h = 0;
  GdipGetImageWidth(b, &w);
  GdipGetImageHeight(b, &h);
  // Load side: the decoded rows, locked in 24 bits when they carry no alpha, are copied into
  // bottom-up 32-bit rows (the picture library's image array).
  const bool alpha = IsAlphaPixelFormat(f) || IsIndexedPixelFormat(f);
  if ((s = GdipBitmapLockBits(b, nullptr, ImageLockModeRead,
                              alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB, &d)) != Ok) {
    GdipDisposeImage(b);
    return Fail("lock", s);
  }
  const size_t row = size_t(w) * 4;
  std::unique_ptr<uint8_t[]> array(new uint8_t[row * h]);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = static_cast<const uint8_t*>(d.Scan0) + ptrdiff_t(y) * d.Stride;
    uint8_t* dst = array.get() + size_t(h - 1 - y) * row;
    if (alpha) {
      std::memcpy(dst, src, row);
    } else {
      for (uint32_t x = 0; x < w; ++x, src += 3, dst += 4)
        dst[0] = src[0], dst[1] = src[1], dst[2] = src[2], dst[3] = 255;
    }
  }
  GdipBitmapUnlockBits(b, &d);
  GdipDisposeImage(b);
  // Save side: the array's rows go top-down into the pixels of a 32-bit bitmap, which is encoded.
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[row * h]);
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(scratch.get() + size_t(y) * row, array.get() + size_t(h - 1 - y) * row, row);
  GpBitmap* out = nullptr;
  if ((s = GdipCreateBitmapFromScan0(int32_t(w), int32_t(h), int32_t(row), PixelFormat32bppARGB,
                                     scratch.get(), &out)) != Ok)
    return Fail("create", s);
  std::string path = argv[3];
  const GpGuid* clsid = encoder_for(path);
  std::u16string out16 = U16(path);
  s = GdipSaveImageToFile(out, out16.c_str(), clsid, nullptr);
  GdipDisposeImage(out);
  return s == Ok ? 0 : Fail("save", s);
}
