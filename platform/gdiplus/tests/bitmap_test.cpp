// Bitmaps over caller memory: the LockBits conversion table, rotation, palettes, drawing and limits.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/gdiplus/tests/test_util.h"

using namespace Gdiplus;
using namespace gdiplus_test;

namespace {

// One pixel stored in each format, and what reading it as 32bppARGB and 24bppRGB must give.
struct LockCase {
  // Used in the SCOPED_TRACE so a failing case can be found.
  const char* name;
  PixelFormat format;
  std::vector<uint8_t> stored;  // the row as stored (pixel 1 of the row for sub-byte formats)
  int32_t x;                    // which pixel of the row to read
  // The expected 32bppARGB value; its low 24 bits are the expected 24bppRGB bytes.
  ARGB argb;
};

// Entry i is red i, green 255−i, blue 7, so 200 reads as 0xFFC83707. Entry 3 is overridden as half
// transparent.
ColorPalette TestPalette() {
  ColorPalette p{};
  p.Count = 256;
  for (uint32_t i = 0; i < 256; ++i) p.Entries[i] = 0xFF000000u | i << 16 | (255 - i) << 8 | 7;
  p.Entries[3] = 0x80102030u;  // a half-transparent entry
  return p;
}

TEST(LockBits, ConversionTableFromEveryStoredFormat) {
  // Some traces: 1bpp pixel 1 reads bit 1, which is index 1. 4bpp pixel 1 reads the low nibble,
  // index 3. PARGB 50,25,100 at alpha 128 un-premultiply to 100, 50 and 199.
  const LockCase cases[] = {
      {"1bpp", PixelFormat1bppIndexed, {0b01000000, 0, 0, 0}, 1, 0xFF01FE07u},
      {"4bpp", PixelFormat4bppIndexed, {0x03, 0, 0, 0}, 1, 0x80102030u},
      {"8bpp", PixelFormat8bppIndexed, {200, 0, 0, 0}, 0, 0xFFC83707u},
      {"16 grey", PixelFormat16bppGrayScale, {0x00, 0x80, 0, 0}, 0, 0xFF808080u},
      {"555", PixelFormat16bppRGB555, {0x1F, 0x7C, 0, 0}, 0, 0xFFFF00FFu},  // r=31 g=0 b=31
      {"565", PixelFormat16bppRGB565, {0xE0, 0x07, 0, 0}, 0, 0xFF00FF00u},  // g=63
      {"1555 clear", PixelFormat16bppARGB1555, {0x00, 0x7C, 0, 0}, 0, 0x00FF0000u},
      {"1555 opaque", PixelFormat16bppARGB1555, {0x1F, 0x80, 0, 0}, 0, 0xFF0000FFu},
      {"24", PixelFormat24bppRGB, {10, 20, 30, 0}, 0, 0xFF1E140Au},
      {"32 RGB", PixelFormat32bppRGB, {10, 20, 30, 0}, 0, 0xFF1E140Au},
      {"32 ARGB", PixelFormat32bppARGB, {10, 20, 30, 40}, 0, 0x281E140Au},
      {"32 PARGB", PixelFormat32bppPARGB, {50, 25, 100, 128}, 0, 0x80C73264u},
      {"48", PixelFormat48bppRGB, {0, 10, 0, 20, 0, 30, 0, 0}, 0, 0xFF1E140Au},
      {"64 ARGB", PixelFormat64bppARGB, {0, 10, 0, 20, 0, 30, 0, 40}, 0, 0x281E140Au},
      {"64 PARGB", PixelFormat64bppPARGB, {0, 0, 0, 0x40, 0, 0x80, 0, 0x80}, 0, 0x80FF8000u},
  };
  const ColorPalette palette = TestPalette();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sixteen zeroed bytes hold two pixels of the widest, 8-byte format, which matches the stride
    // of 16.
    std::vector<uint8_t> row(16, 0);
    std::memcpy(row.data(), c.stored.data(), c.stored.size());
    ImagePtr b;
    ASSERT_EQ(GdipCreateBitmapFromScan0(2, 1, 16, c.format, row.data(), b.out()), Ok);
    if (IsIndexedPixelFormat(c.format)) {
      ASSERT_EQ(GdipSetImagePalette(b.get(), &palette), Ok);
    }
    const ARGB want = c.argb;
    BitmapData d{};
    ASSERT_EQ(GdipBitmapLockBits(b.get(), nullptr, ImageLockModeRead, PixelFormat32bppARGB, &d), Ok);
    ARGB got;
    std::memcpy(&got, static_cast<uint8_t*>(d.Scan0) + 4 * c.x, 4);
    EXPECT_EQ(got, want) << std::hex << got;
    ASSERT_EQ(GdipBitmapUnlockBits(b.get(), &d), Ok);
    ASSERT_EQ(GdipBitmapLockBits(b.get(), nullptr, ImageLockModeRead, PixelFormat24bppRGB, &d), Ok);
    const uint8_t* p = static_cast<uint8_t*>(d.Scan0) + 3 * c.x;
    // The 24-bit lock keeps the colour bits as they are and drops alpha; the half-transparent
    // entry is not blended.
    EXPECT_EQ(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16, want & 0xFFFFFF);
    ASSERT_EQ(GdipBitmapUnlockBits(b.get(), &d), Ok);
  }
}

TEST(LockBits, WriteLocksStoreBackAndLocksDoNotNest) {
  std::vector<uint8_t> px(4 * 3 * 2, 0);
  ImagePtr b;
  ASSERT_EQ(GdipCreateBitmapFromScan0(3, 2, 12, PixelFormat32bppARGB, px.data(), b.out()), Ok);
  BitmapData d{};
  GpRect r{1, 1, 2, 1};
  // Locks x 1..2 of row 1 for writing in a format other than the stored one.
  ASSERT_EQ(GdipBitmapLockBits(b.get(), &r, ImageLockModeWrite, PixelFormat24bppRGB, &d), Ok);
  BitmapData d2{};
  // A second lock on the same bitmap while the first is held gives WrongState.
  EXPECT_EQ(GdipBitmapLockBits(b.get(), nullptr, ImageLockModeRead, PixelFormat32bppARGB, &d2), WrongState);
  uint8_t* p = static_cast<uint8_t*>(d.Scan0);
  p[0] = 1, p[1] = 2, p[2] = 3, p[3] = 4, p[4] = 5, p[5] = 6;
  ASSERT_EQ(GdipBitmapUnlockBits(b.get(), &d), Ok);
  // The caller's memory holds the pixels (borrowed, not copied); 24-bit writes are opaque.
  const uint8_t want[] = {1, 2, 3, 255, 4, 5, 6, 255};
  // 12 is the stride, so row 1 starts there, and +4 skips pixel 0. The 24-bit values come back
  // with alpha 255.
  EXPECT_EQ(std::memcmp(px.data() + 12 + 4, want, 8), 0);
  EXPECT_EQ(px[0], 0);
  // x 2 with width 2 runs past the bitmap width of 3, so the lock fails.
  GpRect outside{2, 0, 2, 1};
  EXPECT_EQ(GdipBitmapLockBits(b.get(), &outside, ImageLockModeRead, PixelFormat32bppARGB, &d),
            InvalidParameter);
}

// Pixels hold 1..6. The value is read back as the low byte of ARGB: through palette entries
// 0xFF000000|i for indexed formats, or the blue byte for 24bpp. Rotate90 gives rows 4,1 / 5,2 /
// 6,3, meaning the left column is read bottom to top.
TEST(Bitmap, RotateFlipTypesMoveThePixelsRight) {
  // 3 x 2 with pixel values 1..6, read back after each rotation as rows.
  struct Case {
    RotateFlipType type;
    int32_t w, h;
    std::vector<uint8_t> rows;
  };
  const Case cases[] = {
      {RotateNoneFlipNone, 3, 2, {1, 2, 3, 4, 5, 6}}, {Rotate90FlipNone, 2, 3, {4, 1, 5, 2, 6, 3}},
      {Rotate180FlipNone, 3, 2, {6, 5, 4, 3, 2, 1}},  {Rotate270FlipNone, 2, 3, {3, 6, 2, 5, 1, 4}},
      {RotateNoneFlipX, 3, 2, {3, 2, 1, 6, 5, 4}},    {Rotate90FlipX, 2, 3, {1, 4, 2, 5, 3, 6}},
      {RotateNoneFlipY, 3, 2, {4, 5, 6, 1, 2, 3}},    {Rotate270FlipX, 2, 3, {6, 3, 5, 2, 4, 1}},
  };
  for (PixelFormat f : {PixelFormat8bppIndexed, PixelFormat24bppRGB, PixelFormat4bppIndexed}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "format " << f << " type " << c.type);
      ImagePtr b;
      // Stride 0 with no memory gives a bitmap that owns its pixels.
      ASSERT_EQ(GdipCreateBitmapFromScan0(3, 2, 0, f, nullptr, b.out()), Ok);
      ColorPalette pal{};
      pal.Count = 16;
      for (uint32_t i = 0; i < 16; ++i) pal.Entries[i] = 0xFF000000u | i;
      if (IsIndexedPixelFormat(f)) GdipSetImagePalette(b.get(), &pal);
      BitmapData d{};
      ASSERT_EQ(GdipBitmapLockBits(b.get(), nullptr, ImageLockModeWrite, f, &d), Ok);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
          uint8_t v = static_cast<uint8_t>(1 + x + 3 * y);
          uint8_t* row = static_cast<uint8_t*>(d.Scan0) + y * d.Stride;
          if (f == PixelFormat8bppIndexed) row[x] = v;
          if (f == PixelFormat24bppRGB) row[3 * x] = v;
          // The even pixel goes in the high nibble, matching how RowToArgb reads 4bpp.
          if (f == PixelFormat4bppIndexed) row[x / 2] |= static_cast<uint8_t>(x % 2 ? v : v << 4);
        }
      GdipBitmapUnlockBits(b.get(), &d);
      ASSERT_EQ(GdipImageRotateFlip(b.get(), c.type), Ok);
      uint32_t w = 0, h = 0;
      GdipGetImageWidth(b.get(), &w);
      GdipGetImageHeight(b.get(), &h);
      ASSERT_EQ(static_cast<int32_t>(w), c.w);
      ASSERT_EQ(static_cast<int32_t>(h), c.h);
      std::vector<uint8_t> got;
      for (int32_t y = 0; y < c.h; ++y)
        for (int32_t x = 0; x < c.w; ++x) {
          ARGB v = 0;
          GdipBitmapGetPixel(b.get(), x, y, &v);
          got.push_back(static_cast<uint8_t>(v));
        }
      EXPECT_EQ(got, c.rows);
    }
  }
}

TEST(Bitmap, FlipWorksInPlaceOnBorrowedMemory) {
  uint8_t rows[2][4] = {{1, 1, 1, 1}, {2, 2, 2, 2}};
  ImagePtr b;
  ASSERT_EQ(GdipCreateBitmapFromScan0(1, 2, 4, PixelFormat32bppARGB, &rows[0][0], b.out()), Ok);
  // Rotate180FlipX leaves only a vertical flip, so the two rows swap inside the caller's array.
  ASSERT_EQ(GdipImageRotateFlip(b.get(), Rotate180FlipX), Ok);
  EXPECT_EQ(rows[0][0], 2);
  EXPECT_EQ(rows[1][0], 1);
}

TEST(Bitmap, CreateRefusesBadArgumentsAndOversizedPictures) {
  ImagePtr b;
  uint8_t px[16] = {};
  EXPECT_EQ(GdipCreateBitmapFromScan0(0, 1, 4, PixelFormat32bppARGB, px, b.out()), InvalidParameter);
  // Four 32-bit pixels need 16 bytes, but the stride is 4.
  EXPECT_EQ(GdipCreateBitmapFromScan0(4, 1, 4, PixelFormat32bppARGB, px, b.out()),
            InvalidParameter);  // stride short
  EXPECT_EQ(GdipCreateBitmapFromScan0(1, 1, 4, 0x1234, px, b.out()), InvalidParameter);
  // A width of 2^21 is refused before any memory is used.
  EXPECT_EQ(GdipCreateBitmapFromScan0(1 << 21, 1, 0, PixelFormat32bppARGB, nullptr, b.out()), ValueOverflow);
  uint64_t old = GdipSetMaxImagePixels(100);
  // With the limit at 100 pixels, 110 is refused and 100 is accepted; the old limit is put back
  // afterwards.
  EXPECT_EQ(GdipCreateBitmapFromScan0(11, 10, 0, PixelFormat8bppIndexed, nullptr, b.out()), ValueOverflow);
  EXPECT_EQ(GdipCreateBitmapFromScan0(10, 10, 0, PixelFormat8bppIndexed, nullptr, b.out()), Ok);
  GdipSetMaxImagePixels(old);
}

// A PNG whose header claims a huge picture: described without allocating pixels, so a caller can
// refuse it by size; the layer's own limit refuses what is beyond it.
TEST(Bitmap, HeadersAreReadBeforeAnyPixelMemory) {
  // Builds the PNG signature and an IHDR chunk of length 13 with big-endian width and height, bit
  // depth 8 and colour type 6. No image data chunk follows.
  auto png = [](uint32_t w, uint32_t h) {
    std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {w, h})
      for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(v >> s));
    f.insert(f.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // RGBA, CRC not checked here
    return f;
  };
  std::vector<uint8_t> big = png(10000, 10000);
  ImagePtr b;
  ASSERT_EQ(GdipCreateBitmapFromStream(big.data(), big.size(), b.out()), Ok);
  uint32_t w = 0;
  GdipGetImageWidth(b.get(), &w);
  EXPECT_EQ(w, 10000u);
  ARGB px;
  // The size is known, but reading a pixel fails because there is no data to decode.
  EXPECT_NE(GdipBitmapGetPixel(b.get(), 0, 0, &px), Ok);  // no pixel data follows
  std::vector<uint8_t> huge = png(60000, 60000);
  ImagePtr h;
  // 60000×60000 is past the layer's own pixel limit.
  EXPECT_EQ(GdipCreateBitmapFromStream(huge.data(), huge.size(), h.out()), ValueOverflow);
  const char text[] = "not a picture";
  EXPECT_EQ(GdipCreateBitmapFromStream(text, sizeof text, h.out()), UnknownImageFormat);
  std::u16string missing = u"/nonexistent/x.png";
  EXPECT_EQ(GdipCreateBitmapFromFile(missing.c_str(), h.out()), FileNotFound);
}

TEST(Graphics, StretchClearThumbnailAndBackground) {
  ImagePtr src;
  ASSERT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat32bppARGB, nullptr, src.out()), Ok);
  GpGraphics* g = nullptr;
  ASSERT_EQ(GdipGetImageGraphicsContext(src.get(), &g), Ok);
  ASSERT_EQ(GdipGraphicsClear(g, 0x80FF0000u), Ok);  // half-transparent red
  GdipDeleteGraphics(g);

  ImagePtr dst;
  ASSERT_EQ(GdipCreateBitmapFromScan0(8, 6, 0, PixelFormat24bppRGB, nullptr, dst.out()), Ok);
  ASSERT_EQ(GdipGetImageGraphicsContext(dst.get(), &g), Ok);
  GdipGraphicsClear(g, 0xFF0000FFu);
  // The 4×4 half-transparent red is stretched over 8×6 opaque blue, so a middle pixel is about
  // half red and half blue.
  ASSERT_EQ(GdipDrawImageRectRectI(g, src.get(), 0, 0, 8, 6, 0, 0, 4, 4, UnitPixel), Ok);
  GdipDeleteGraphics(g);
  ARGB px = 0;
  GdipBitmapGetPixel(dst.get(), 3, 3, &px);
  EXPECT_NEAR(static_cast<int>(px >> 16 & 255), 128, 2);  // red over blue, half and half
  EXPECT_NEAR(static_cast<int>(px & 255), 127, 2);

  GpImage* thumb = nullptr;
  ASSERT_EQ(GdipGetImageThumbnail(src.get(), 2, 3, &thumb), Ok);
  uint32_t w = 0, h = 0;
  GdipGetImageWidth(thumb, &w);
  GdipGetImageHeight(thumb, &h);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 3u);
  GdipBitmapGetPixel(static_cast<GpBitmap*>(thumb), 1, 1, &px);
  // The thumbnail keeps the source alpha of 0x80.
  EXPECT_EQ(px >> 24, 0x80u);
  GdipDisposeImage(thumb);

  HBITMAP hb = nullptr;
  // The background 0xFFFFFFFF is white, so compositing half-transparent red over it leaves blue
  // near 127. Red and alpha come out at 255, and bytes run blue, green, red, alpha.
  ASSERT_EQ(GdipCreateHBITMAPFromBitmap(src.get(), &hb, 0xFFFFFFFFu), Ok);
  int32_t bw = 0, bh = 0;
  const uint8_t* bits = nullptr;
  GdiGetBitmapBits(hb, &bw, &bh, &bits);
  EXPECT_EQ(bw, 4);
  EXPECT_NEAR(bits[0], 127, 1);  // blue: white behind half-transparent red
  EXPECT_EQ(bits[2], 255);
  EXPECT_EQ(bits[3], 255);
  GdiDeleteBitmap(hb);

  ImagePtr indexed;
  ASSERT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat8bppIndexed, nullptr, indexed.out()), Ok);
  // Graphics contexts are refused for indexed bitmaps.
  EXPECT_NE(GdipGetImageGraphicsContext(indexed.get(), &g), Ok);
}

TEST(Encoders, ListedByMimeType) {
  uint32_t n = 0, size = 0;
  ASSERT_EQ(GdipGetImageEncodersSize(&n, &size), Ok);
  std::vector<uint8_t> buf(size);
  auto* list = reinterpret_cast<ImageCodecInfo*>(buf.data());
  ASSERT_EQ(GdipGetImageEncoders(n, size, list), Ok);
  std::vector<std::u16string> mimes;
  for (uint32_t i = 0; i < n; ++i) mimes.emplace_back(list[i].MimeType);
  // Encoders are listed in this fixed order, so entry 3 is TIFF.
  EXPECT_EQ(mimes, (std::vector<std::u16string>{u"image/bmp", u"image/jpeg", u"image/gif", u"image/tiff",
                                                u"image/png"}));
  EXPECT_TRUE(list[3].Clsid == CLSID_TiffEncoder);
}

}  // namespace
