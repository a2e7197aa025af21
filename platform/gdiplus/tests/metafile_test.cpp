// Metafiles of other programs: vector records drawn, pictures at their size, bitmaps placed under
// transforms and mirrors, damage named, and a cost bounded by the picture. The fixtures are written
// record by record here, with pixels known in advance.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/gdiplus/tests/test_util.h"

using namespace Gdiplus;
using namespace gdiplus_test;

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A packed DIB: 40-byte header (with BI_BITFIELDS masks when given), rows as given (bottom row first
// unless top_down).
Bytes Dib(int32_t w, int32_t h, uint16_t bpp, const Bytes& rows, bool bitfields = false,
          const std::vector<uint32_t>& palette = {}) {
  Bytes b;
  Put32(b, 40), Put32(b, static_cast<uint32_t>(w)), Put32(b, static_cast<uint32_t>(h));
  Put16(b, 1), Put16(b, bpp);
  Put32(b, bitfields ? 3 : 0), Put32(b, static_cast<uint32_t>(rows.size()));
  for (int i = 0; i < 4; ++i) Put32(b, 0);
  if (bitfields) Put32(b, 0xFF0000), Put32(b, 0xFF00), Put32(b, 0xFF);
  for (uint32_t c : palette) Put32(b, c);
  b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

// 32-bit rows (B, G, R, 0) of one colour a row, bottom row first.
Bytes Rows32(int32_t w, const std::vector<uint32_t>& bottom_up_colours) {
  Bytes b;
  for (uint32_t c : bottom_up_colours)
    for (int32_t x = 0; x < w; ++x) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0});
  return b;
}

// An enhanced metafile written record by record. The reference device is 96 dots an inch unless
// given; the frame is the picture's size at 96 dots an inch.
class Emf {
 public:
  Emf(int32_t w, int32_t h, int32_t dev_w = 1920, int32_t dev_h = 1080, int32_t um_w = 508000,
      int32_t um_h = 285750) {
    double px_per_mm = dev_w / (um_w / 1000.0);
    Put32(b_, 1), Put32(b_, 108);
    Put32(b_, 0), Put32(b_, 0), Put32(b_, static_cast<uint32_t>(w * px_per_mm * 25.4 / 96) - 1),
        Put32(b_, static_cast<uint32_t>(h * px_per_mm * 25.4 / 96) - 1);
    Put32(b_, 0), Put32(b_, 0), Put32(b_, static_cast<uint32_t>(std::lround(w * 2540 / 96.0))),
        Put32(b_, static_cast<uint32_t>(std::lround(h * 2540 / 96.0)));
    Put32(b_, 0x464D4520), Put32(b_, 0x10000), Put32(b_, 0), Put32(b_, 0);
    Put16(b_, 16), Put16(b_, 0);
    Put32(b_, 0), Put32(b_, 0), Put32(b_, 0);
    Put32(b_, static_cast<uint32_t>(dev_w)), Put32(b_, static_cast<uint32_t>(dev_h));
    Put32(b_, static_cast<uint32_t>(um_w / 1000)), Put32(b_, static_cast<uint32_t>(um_h / 1000));
    Put32(b_, 0), Put32(b_, 0), Put32(b_, 0);
    Put32(b_, static_cast<uint32_t>(um_w)), Put32(b_, static_cast<uint32_t>(um_h));
  }
  Emf& Rec(uint32_t type, const std::vector<uint32_t>& params, const Bytes& tail = {}) {
    const size_t padded = (tail.size() + 3) / 4 * 4;
    Put32(b_, type), Put32(b_, static_cast<uint32_t>(8 + 4 * params.size() + padded));
    for (uint32_t p : params) Put32(b_, p);
    b_.insert(b_.end(), tail.begin(), tail.end());
    b_.resize(b_.size() + padded - tail.size());
    return *this;
  }
  Emf& Brush(uint32_t slot, uint32_t colorref) { return Rec(39, {slot, 0, colorref, 0}).Rec(37, {slot}); }
  Emf& NullPen() { return Rec(37, {0x80000008u}); }
  Emf& Rect(int32_t l, int32_t t, int32_t r, int32_t b) {
    return Rec(43, {uint32_t(l), uint32_t(t), uint32_t(r), uint32_t(b)});
  }
  Emf& World(float m11, float m12, float m21, float m22, float dx, float dy, uint32_t mode = 4) {
    return Rec(36, {FloatBits(m11), FloatBits(m12), FloatBits(m21), FloatBits(m22), FloatBits(dx),
                    FloatBits(dy), mode});
  }
  // STRETCHDIBITS of a whole packed DIB (40-byte header, no colour table) onto (x, y, w, h).
  Emf& StretchDib(int32_t x, int32_t y, int32_t w, int32_t h, const Bytes& dib, int32_t sw, int32_t sh,
                  uint32_t cut = 0) {
    const uint32_t bits = static_cast<uint32_t>(dib.size() - 40) - cut;
    Bytes tail(dib.begin(), dib.end() - cut);
    return Rec(81,
               {0, 0, 0, 0, uint32_t(x), uint32_t(y), 0, 0, uint32_t(sw), uint32_t(sh), 80, 40, 120, bits, 0,
                0x00CC0020, uint32_t(w), uint32_t(h)},
               tail);
  }
  Bytes Finish() {
    Rec(14, {0, 16, 20});
    Bytes out = b_;
    auto at32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    at32(48, static_cast<uint32_t>(out.size()));
    return out;
  }

 private:
  Bytes b_;
};

// A Windows metafile with a placeable header: box (0, 0, w, h) in units of `inch` an inch.
class Wmf {
 public:
  Wmf(int16_t w, int16_t h, uint16_t inch) {
    Put32(b_, 0x9AC6CDD7u);
    Put16(b_, 0), Put16(b_, 0), Put16(b_, 0), Put16(b_, uint16_t(w)), Put16(b_, uint16_t(h)), Put16(b_, inch);
    Put32(b_, 0);
    uint16_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(b_[i] | b_[i + 1] << 8);
    Put16(b_, sum);
    Put16(b_, 1), Put16(b_, 9), Put16(b_, 0x0300), Put32(b_, 0), Put16(b_, 16), Put32(b_, 0), Put16(b_, 0);
    Rec(0x020B, {0, 0});
    Rec(0x020C, {uint16_t(h), uint16_t(w)});
  }
  Wmf& Rec(uint16_t fn, const std::vector<uint16_t>& params, const Bytes& tail = {}) {
    const size_t padded = (tail.size() + 1) / 2 * 2;
    Put32(b_, static_cast<uint32_t>(3 + params.size() + padded / 2));
    Put16(b_, fn);
    for (uint16_t p : params) Put16(b_, p);
    b_.insert(b_.end(), tail.begin(), tail.end());
    b_.resize(b_.size() + padded - tail.size());
    return *this;
  }
  // Reversed order as the format keeps them: bottom, right, top, left.
  Wmf& Rect(int16_t l, int16_t t, int16_t r, int16_t b) {
    return Rec(0x041B, {uint16_t(b), uint16_t(r), uint16_t(t), uint16_t(l)});
  }
  Wmf& StretchDib(int16_t x, int16_t y, int16_t w, int16_t h, const Bytes& dib, int16_t sw, int16_t sh) {
    return Rec(0x0F43,
               {0x0020, 0x00CC, 0, uint16_t(sh), uint16_t(sw), 0, 0, uint16_t(h), uint16_t(w), uint16_t(y),
                uint16_t(x)},
               dib);
  }
  Bytes Finish() {
    Rec(0, {});
    return b_;
  }

 private:
  Bytes b_;
};

struct Loaded {
  GpStatus status = GenericError;       // of the open, or else of the drawing
  GpStatus open_status = GenericError;  // of the open alone: header and chain of records
  std::string why;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  uint32_t At(uint32_t x, uint32_t y) const {  // 0xAARRGGBB
    const uint8_t* p = rgba.data() + 4 * (static_cast<size_t>(y) * width + x);
    return static_cast<uint32_t>(p[3]) << 24 | p[0] << 16 | p[1] << 8 | p[2];
  }
};

Loaded LoadBytes(const ScratchDir& dir, const std::string& name, const Bytes& bytes) {
  const std::string path = dir / name;
  WriteFile(path, bytes);
  Loaded out;
  ImagePtr img;
  out.open_status = out.status = Load(path, &img);
  if (out.status == Ok) {
    // The records are played when the pixels are first asked for.
    BitmapData d{};
    out.status = GdipBitmapLockBits(img.get(), nullptr, ImageLockModeRead, PixelFormat32bppARGB, &d);
    if (out.status == Ok) GdipBitmapUnlockBits(img.get(), &d);
  }
  out.why = GdipGetLastLoadProblem();
  if (out.status != Ok) return out;
  GdipGetImageWidth(img.get(), &out.width);
  GdipGetImageHeight(img.get(), &out.height);
  out.rgba = Rgba(img.get());
  return out;
}

constexpr uint32_t kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000;  // COLORREF

TEST(MetafileVectors, WindowsMetafileShapesAndLinesAreDrawn) {
  ScratchDir dir;
  Wmf w(100, 100, 96);
  w.Rec(0x02FC, {0, uint16_t(kRed), uint16_t(kRed >> 16), 0})  // red brush: slot 0
      .Rec(0x02FA, {5, 0, 0, 0, 0})                            // null pen: slot 1
      .Rec(0x012D, {0})
      .Rec(0x012D, {1})
      .Rect(10, 10, 50, 50)
      .Rec(0x02FA, {0, 3, 0, uint16_t(kBlue), uint16_t(kBlue >> 16)})  // blue pen, 3 wide: slot 2
      .Rec(0x012D, {2})
      .Rec(0x0214, {80, 10})  // MOVETO y, x
      .Rec(0x0213, {80, 90})  // LINETO y, x
      .Rec(0x0626, {15, 0});  // an escape, passed over
  Loaded l = LoadBytes(dir, "shapes.wmf", w.Finish());
  ASSERT_EQ(l.status, Ok) << l.why;
  ASSERT_EQ(l.width, 100u);
  EXPECT_EQ(l.At(30, 30), 0xFFFF0000u);
  EXPECT_EQ(l.At(11, 11), 0xFFFF0000u);
  EXPECT_EQ(l.At(50, 80), 0xFF0000FFu);
  EXPECT_EQ(l.At(50, 70) >> 24, 0u);  // the undrawn picture is transparent
  EXPECT_EQ(l.At(95, 5) >> 24, 0u);
}

TEST(MetafileVectors, EnhancedMetafilePathsTransformsClipsAndText) {
  ScratchDir dir;
  Emf e(100, 100);
  e.NullPen().Brush(1, kGreen).Rec(19, {1});  // ALTERNATE fill
  // Even-odd: a square with a hole.
  e.Rec(8, {0, 0, 0, 0, 2, 8, 4, 4, 10, 10, 50, 10, 50, 50, 10, 50, 20, 20, 40, 20, 40, 40, 20, 40});
  // A bezier bracket: the curve bulges to x = 82.5 at y = 25, short of its control points at 90.
  e.Rec(59, {})
      .Rec(27, {60, 10})
      .Rec(88, {0, 0, 0, 0, 3}, {90, 0, 10, 0, 90, 0, 40, 0, 60, 0, 40, 0})
      .Rec(61, {})
      .Rec(60, {})
      .Rec(62, {0, 0, 0, 0});
  // A world transform inside a saved state: the blue square is doubled; after the restore the brush is
  // green again and the transform gone.
  e.Rec(33, {}).Brush(2, kBlue).World(2, 0, 0, 2, 0, 0).Rect(5, 30, 15, 45).Rec(34, {uint32_t(-1)});
  e.Rect(35, 60, 45, 70);
  e.Rec(200, {1, 2, 3});  // a record this player does not know
  // Text in black, top-aligned.
  Bytes font;
  for (uint32_t v : {uint32_t(-14), 0u, 0u, 0u, 700u}) Put32(font, v);
  font.insert(font.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  for (char c : std::string("DejaVu Sans")) Put16(font, static_cast<uint8_t>(c));
  font.resize(4 * 5 + 8 + 64, 0);
  e.Rec(82, {3}, font).Rec(37, {3}).Rec(18, {1}).Rec(24, {0}).Rec(22, {0});
  Bytes text;
  for (char c : std::string("MW")) Put16(text, static_cast<uint8_t>(c));
  // EXTTEXTOUTW: bounds, mode, scales, reference (55, 42), 2 characters at offset 76, no options, no
  // rectangle.
  e.Rec(84, {0, 0, 0, 0, 1, 0, 0, 55, 42, 2, 76, 0, 0, 0, 0, 0, 0}, text);
  // A clip path, then a red square over everything: red only inside the clip.
  e.Rec(59, {}).Rect(60, 60, 90, 90).Rec(60, {}).Rec(67, {5}).Brush(4, kRed).Rect(0, 0, 100, 100);
  Loaded l = LoadBytes(dir, "paths.emf", e.Finish());
  ASSERT_EQ(l.status, Ok) << l.why;
  ASSERT_EQ(l.width, 100u);
  ASSERT_EQ(l.height, 100u);
  EXPECT_EQ(l.At(15, 15), 0xFF00FF00u);
  EXPECT_EQ(l.At(30, 30) >> 24, 0u) << "the even-odd hole is filled";
  EXPECT_EQ(l.At(75, 25), 0xFF00FF00u);
  EXPECT_EQ(l.At(88, 25) >> 24, 0u) << "the bezier was drawn as its control polygon";
  EXPECT_EQ(l.At(25, 85), 0xFF0000FFu) << "the world transform was not applied";
  EXPECT_EQ(l.At(40, 65), 0xFF00FF00u) << "the saved state was not restored";
  EXPECT_EQ(l.At(75, 75), 0xFFFF0000u);
  EXPECT_EQ(l.At(95, 95) >> 24, 0u) << "the clip path did not hold";
  EXPECT_EQ(l.At(5, 95) >> 24, 0u);
  int dark = 0;
  for (uint32_t y = 42; y < 58; ++y)
    for (uint32_t x = 55; x < 100; ++x)
      if (l.At(x, y) >> 24 > 200 && (l.At(x, y) & 0xFFFFFF) < 0x404040) ++dark;
  EXPECT_GT(dark, 40) << "the text was not drawn";
}

TEST(MetafileVectors, AFileOfRecordsNoneOfWhichDrawsIsRefusedWithTheReason) {
  ScratchDir dir;
  Emf e(10, 10);
  e.Rec(200, {1}).Rec(201, {2, 3});
  Loaded l = LoadBytes(dir, "unknown.emf", e.Finish());
  EXPECT_NE(l.status, Ok);
  EXPECT_NE(l.why.find("none of its drawing records"), std::string::npos) << l.why;
  EXPECT_NE(l.why.find("0xC8"), std::string::npos) << l.why;
}

// A sharp join of a 10-unit miter pen (apex at (50, 50)): with a miter limit of 4 it is bevelled, with
// 10 its spike reaches up to y = 20. Enhanced metafiles carry the limit as an integer (Inkscape), or
// as a float (GDI).
TEST(MetafileVectors, TheMiterLimitIsReadInEitherForm) {
  ScratchDir dir;
  auto join = [](uint32_t limit_bits) {
    Emf e(100, 100);
    e.Rec(95, {2, 0, 0, 0, 0, 0x10000 | 0x2000, 10, 0, kRed, 0, 0}).Rec(37, {2}).Rec(58, {limit_bits});
    e.Rec(4, {0, 0, 100, 100, 3, 43, 90, 50, 50, 57, 90});
    return e.Finish();
  };
  struct Case {
    const char* name;
    uint32_t bits;
    bool spike;
  };
  for (const Case& c : {Case{"int4.emf", 4, false}, Case{"float4.emf", FloatBits(4), false},
                        Case{"int10.emf", 10, true}, Case{"float10.emf", FloatBits(10), true}}) {
    SCOPED_TRACE(c.name);
    Loaded l = LoadBytes(dir, c.name, join(c.bits));
    ASSERT_EQ(l.status, Ok) << l.why;
    EXPECT_EQ(l.At(50, 32) >> 24 > 128, c.spike);
    EXPECT_GT(l.At(50, 52) >> 24, 128u) << "the join itself is drawn";
  }
}

// A font named by its PostScript name is drawn in the family and style the name stands for: the same
// as the family with the style asked for in the record.
TEST(MetafileVectors, PostScriptFontNamesAreTheirFamilyAndStyle) {
  ScratchDir dir;
  auto text = [](const char* face, uint32_t weight, uint32_t italic) {
    Bytes name(64, 0);
    for (size_t i = 0; face[i] && i < 31; ++i) name[2 * i] = static_cast<uint8_t>(face[i]);
    Emf e(200, 40);
    e.Rec(82, {3, uint32_t(-24), 0, 0, 0, weight, italic, 0}, name).Rec(37, {3});
    Bytes chars;
    for (char ch : std::string("Wil Mim")) chars.push_back(static_cast<uint8_t>(ch)), chars.push_back(0);
    e.Rec(84, {0, 0, 0, 0, 1, FloatBits(1), FloatBits(1), 4, 4, 7, 76, 0, 0, 0, 0, 0, 0}, chars);
    return e.Finish();
  };
  struct Case {
    const char* postscript;
    const char* family;
    uint32_t weight, italic;
  };
  for (const Case& c : {Case{"Courier-Bold", "Courier", 700, 0}, Case{"Helvetica", "Helvetica", 400, 0},
                        Case{"Times-Roman", "Times", 400, 0}, Case{"Times-BoldItalic", "Times", 700, 1},
                        Case{"Arial-BoldMT", "Arial", 700, 0}}) {
    SCOPED_TRACE(c.postscript);
    Loaded named = LoadBytes(dir, "ps.emf", text(c.postscript, 400, 0));
    Loaded plain = LoadBytes(dir, "family.emf", text(c.family, c.weight, c.italic));
    ASSERT_EQ(named.status, Ok) << named.why;
    ASSERT_EQ(plain.status, Ok) << plain.why;
    EXPECT_TRUE(named.rgba == plain.rgba);
  }
}

TEST(MetafileSize, PicturesTakeTheFrameAndThePlaceableUnits) {
  ScratchDir dir;
  // An enhanced metafile made on a 1200 dpi device: 8499 x 6399 hundredths of a millimetre.
  Emf e(321, 242, 12000, 12000, 254000, 254000);
  e.NullPen().Brush(1, kRed).Rect(0, 0, 4016, 3024);
  Bytes emf = e.Finish();
  for (int i = 0; i < 4; ++i) emf[24 + 8 + i] = static_cast<uint8_t>(8499u >> (8 * i));
  for (int i = 0; i < 4; ++i) emf[24 + 12 + i] = static_cast<uint8_t>(6399u >> (8 * i));
  Loaded l = LoadBytes(dir, "frame.emf", emf);
  ASSERT_EQ(l.status, Ok) << l.why;
  EXPECT_EQ(l.width, 321u);
  EXPECT_EQ(l.height, 242u);
  EXPECT_EQ(l.At(1, 1), 0xFFFF0000u);
  EXPECT_EQ(l.At(319, 240), 0xFFFF0000u);

  // A Windows metafile at 1200 units an inch: 2400 x 1200 units are 192 x 96 pixels.
  Wmf w(2400, 1200, 1200);
  w.Rec(0x02FC, {0, uint16_t(kRed), 0, 0}).Rec(0x012D, {0}).Rec(0x012D, {0x8000 | 8}).Rect(0, 0, 1200, 1200);
  l = LoadBytes(dir, "inch.wmf", w.Finish());
  ASSERT_EQ(l.status, Ok) << l.why;
  EXPECT_EQ(l.width, 192u);
  EXPECT_EQ(l.height, 96u);
  EXPECT_EQ(l.At(50, 50), 0xFFFF0000u);
  EXPECT_EQ(l.At(150, 50) >> 24, 0u);
}

TEST(MetafileBitmaps, PlacedUnderTransformsAndMirrorsAndWithMasks) {
  ScratchDir dir;
  // 2 x 2: bottom row red, top row blue.
  const Bytes dib = Dib(2, 2, 32, Rows32(2, {0xFF0000, 0x0000FF}));
  struct Case {
    const char* name;
    Bytes file;
    uint32_t low, high;  // the colours at (50, 90) and (50, 60)
  };
  // Under a vertical flip the bitmap's top lands at the bottom of the picture.
  Emf flip(100, 100);
  flip.World(1, 0, 0, -1, 0, 100).StretchDib(0, 0, 100, 50, dib, 2, 2);
  // A negative destination height is a mirror: from y = 100 up to y = 50.
  Wmf mirror(100, 100, 96);
  mirror.StretchDib(0, 100, 100, -50, dib, 2, 2);
  for (Case c : {Case{"flip.emf", flip.Finish(), 0xFF0000FFu, 0xFFFF0000u},
                 Case{"mirror.wmf", mirror.Finish(), 0xFF0000FFu, 0xFFFF0000u}}) {
    SCOPED_TRACE(c.name);
    Loaded l = LoadBytes(dir, c.name, c.file);
    ASSERT_EQ(l.status, Ok) << l.why;
    EXPECT_EQ(l.At(50, 90), c.low);
    EXPECT_EQ(l.At(50, 60), c.high);
    EXPECT_EQ(l.At(50, 20) >> 24, 0u);
  }
  // A fine pattern shrunk a long way comes out as its average, not as one of its colours.
  const Bytes stripes(200 * 8, 0x55);  // 1 bit a pixel: black and white columns, 1600 x 8
  Emf fine(10, 10);
  fine.Rec(81,
           {0, 0, 0, 0, 0, 0, 0, 0, 1600, 8, 80, 48, 128, uint32_t(stripes.size()), 0, 0x00CC0020, 10, 10},
           Dib(1600, 8, 1, stripes, false, {0x000000, 0xFFFFFF}));
  Loaded grey = LoadBytes(dir, "fine.emf", fine.Finish());
  ASSERT_EQ(grey.status, Ok) << grey.why;
  EXPECT_NEAR(static_cast<int>(grey.At(5, 5) & 255), 128, 24);
  EXPECT_NEAR(static_cast<int>(grey.At(2, 7) >> 8 & 255), 128, 24);

  // A Windows metafile bitmap with BI_BITFIELDS masks lands on its own pixels.
  Bytes rows = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};  // red, green, blue, white
  Wmf masks(4, 1, 96);
  masks.StretchDib(0, 0, 4, 1, Dib(4, 1, 32, rows, true), 4, 1);
  Loaded l = LoadBytes(dir, "masks.wmf", masks.Finish());
  ASSERT_EQ(l.status, Ok) << l.why;
  EXPECT_EQ(l.At(0, 0), 0xFFFF0000u);
  EXPECT_EQ(l.At(1, 0), 0xFF00FF00u);
  EXPECT_EQ(l.At(2, 0), 0xFF0000FFu);
  EXPECT_EQ(l.At(3, 0), 0xFFFFFFFFu);
}

TEST(MetafileBitmaps, BitmapDataCutShortIsNamedDamage) {
  ScratchDir dir;
  Emf e(8, 8);
  e.StretchDib(0, 0, 8, 8, Dib(8, 8, 32, Rows32(8, std::vector<uint32_t>(8, 0xFF0000))), 8, 8, 64);
  Loaded l = LoadBytes(dir, "short.emf", e.Finish());
  EXPECT_NE(l.status, Ok);
  EXPECT_NE(l.why.find("damaged metafile"), std::string::npos) << l.why;
  EXPECT_NE(l.why.find("cut short"), std::string::npos) << l.why;
}

// Damage that the file's own counts show is named, not drawn as a smaller or emptier picture, and it
// costs no more than reading the file.
TEST(MetafileDamage, CountsThatRunPastTheBytesAreNamedDamage) {
  ScratchDir dir;
  // 400 rectangles; cut at a record boundary after 200, the header still giving the whole size.
  Emf many(100, 100);
  many.NullPen().Brush(1, kRed);
  for (int i = 0; i < 400; ++i) many.Rect(i % 100, i / 4, i % 100 + 2, i / 4 + 2);
  Bytes cut_emf = many.Finish();
  cut_emf.resize(108 + 8 + 12 + 8 + 24 + 200 * 24);
  Wmf wmany(100, 100, 96);
  wmany.Rec(0x02FC, {0, uint16_t(kRed), 0, 0}).Rec(0x012D, {0});
  for (int i = 0; i < 400; ++i)
    wmany.Rect(int16_t(i % 100), int16_t(i / 4), int16_t(i % 100 + 2), int16_t(i / 4 + 2));
  Bytes cut_wmf = wmany.Finish();
  // The header's size in words counts from the standard header, after the 22-byte placeable one.
  const uint32_t words = static_cast<uint32_t>((cut_wmf.size() - 22) / 2);
  for (int i = 0; i < 4; ++i) cut_wmf[22 + 6 + i] = static_cast<uint8_t>(words >> (8 * i));
  cut_wmf.resize(cut_wmf.size() / 2 & ~size_t{1});
  // A region of one rectangle whose header counts 0x0FFFFFFF of them (32-byte header, 16 a rectangle).
  auto region = [](uint32_t count) {
    Bytes r;
    for (uint32_t v : {32u, 1u, count, 16u, 0u, 0u, 50u, 50u, 0u, 0u, 50u, 50u}) Put32(r, v);
    return r;
  };
  Emf fillrgn(100, 100);
  fillrgn.Brush(1, kRed).Rec(71, {0, 0, 100, 100, 48, 1}, region(0x0FFFFFFF));
  Emf cliprgn(100, 100);
  cliprgn.Rec(75, {48, 5}, region(1u << 28)).Brush(1, kRed).Rect(0, 0, 100, 100);
  Emf polypolygon(100, 100);
  polypolygon.Brush(1, kRed).Rec(8, {0, 0, 100, 100, 1, 1000000, 1000000, 0, 0, 50, 0, 50, 50});
  // EXTTEXTOUTW: bounds, mode, scales, reference, 2^29 characters at offset 76, no options.
  Emf text(100, 100);
  text.Rec(84, {0, 0, 0, 0, 1, FloatBits(1), FloatBits(1), 10, 10, 1u << 29, 76, 0, 0, 0, 0, 0, 0},
           {'H', 0, 'i', 0});
  Wmf polygon(100, 100, 96);
  polygon.Rec(0x02FC, {0, uint16_t(kRed), 0, 0}).Rec(0x012D, {0}).Rec(0x0324, {32767, 0, 0, 50, 50});
  Emf size_zero(100, 100);
  size_zero.Brush(1, kRed).Rect(0, 0, 9, 9);
  Bytes size_zero_bytes = size_zero.Finish();
  for (int i = 0; i < 4; ++i) size_zero_bytes[size_zero_bytes.size() - 20 - 24 + 4 + i] = 0;
  // An end record before the rest of what the header counts: at record 13 of 53, or of 1,000,000.
  Emf early(100, 100);
  early.Brush(1, kRed);
  for (int i = 0; i < 50; ++i) {
    if (i == 10) early.Rec(14, {0, 16, 20});
    early.Rect(i, i, i + 10, i + 10);
  }
  Bytes early_emf = early.Finish();
  for (int i = 0; i < 4; ++i) early_emf[52 + i] = static_cast<uint8_t>(54 >> (8 * i));
  Emf million(100, 100);
  Bytes million_emf = million.Brush(1, kRed).Rect(0, 0, 50, 50).Finish();
  for (int i = 0; i < 4; ++i) million_emf[52 + i] = static_cast<uint8_t>(1000000 >> (8 * i));
  Wmf wearly(100, 100, 96);
  wearly.Rec(0x02FC, {0, uint16_t(kRed), 0, 0}).Rec(0x012D, {0});
  for (int16_t i = 0; i < 50; ++i) {
    if (i == 10) wearly.Rec(0, {});
    wearly.Rect(i, i, int16_t(i + 10), int16_t(i + 10));
  }
  Bytes early_wmf = wearly.Finish();
  const uint32_t early_words = static_cast<uint32_t>((early_wmf.size() - 22) / 2);
  for (int i = 0; i < 4; ++i) early_wmf[22 + 6 + i] = static_cast<uint8_t>(early_words >> (8 * i));
  // A rectangle whose size is a word short: the next record's high size word (0) reads as an end
  // record. The header gives no size.
  Wmf wshort(100, 100, 96);
  wshort.Rec(0x02FC, {0, uint16_t(kRed), 0, 0}).Rec(0x012D, {0});
  const size_t short_at = Wmf(wshort).Finish().size() - 6;  // where the rectangle starts
  wshort.Rect(0, 0, 50, 50);
  for (int i = 0; i < 20; ++i) wshort.Rect(int16_t(i), 0, 60, 60);
  Bytes short_wmf = wshort.Finish();
  short_wmf[short_at] = 6;
  // Cut inside its header: 48 of its bytes.
  Emf cut_header(100, 100);
  Bytes cut_header_emf = cut_header.Brush(1, kRed).Rect(0, 0, 50, 50).Finish();
  cut_header_emf.resize(48);
  // EXTCREATEPEN of 52 bytes counting 0x40000000 dash entries.
  Emf pen(100, 100);
  pen.Rec(95, {1, 0, 0, 0, 0, 0x10007, 1, 0, kRed, 0, 0x40000000}).Rec(37, {1}).Rect(0, 0, 50, 50);
  // POLYDRAW of 1,000,000 points with 2 there, and their kinds.
  Emf polydraw(100, 100);
  polydraw.Rec(56, {0, 0, 100, 100, 1000000, 0, 0, 50, 50}, {6, 2});
  // SETDIBITSTODEVICE of 2^31-1 scan lines of a one-row bitmap.
  Emf scans(100, 100);
  scans.Rec(80, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 76, 40, 116, 4, 0, 0, 0x7FFFFFFF},
            Dib(1, 1, 32, Rows32(1, {kRed})));
  // A gradient of 3 vertices whose triangle names vertices 0xFFFFFFFF and 7.
  Emf gradient(100, 100);
  gradient.Rec(
      118, {0, 0, 100, 100, 3, 1, 2, 0, 0, 0xFF00, 0, 90, 0, 0xFF00, 0, 0, 90, 0xFF00, 0, 0xFFFFFFFF, 7, 0});
  // RECTANGLE without its parameters, in either format.
  Emf bare(100, 100);
  bare.Brush(1, kRed).Rec(43, {});
  Wmf wbare(100, 100, 96);
  wbare.Rec(0x02FC, {0, uint16_t(kRed), 0, 0}).Rec(0x012D, {0}).Rec(0x041B, {});
  struct Case {
    const char* name;
    Bytes file;
    bool at_open;      // told from the header and the chain of records, before anything is drawn
    const char* says;  // in the reason
  };
  for (const Case& c : {
           Case{"early.emf", early_emf, true, "the end record comes as record 14 of the file"},
           Case{"million.emf", million_emf, true, "the header counts 1000000 records"},
           Case{"early.wmf", early_wmf, true, "the end record comes at record 15"},
           Case{"short.wmf", short_wmf, true, "the end record comes at record 6"},
           Case{"cut_header.emf", cut_header_emf, true, "cut short inside its header"},
           Case{"pen.emf", pen.Finish(), false, "(a pen, type 0x5F) counts 1073741824 dash entries"},
           Case{"polydraw.emf", polydraw.Finish(), false, "(a drawn path, type 0x38) counts 1000000 points"},
           Case{"scans.emf", scans.Finish(), false, "(a bitmap, type 0x50) counts 2147483647 scan lines"},
           Case{"gradient.emf", gradient.Finish(), false,
                "(a gradient, type 0x76) names vertex 4294967295 of 3"},
           Case{"bare.emf", bare.Finish(), false, "(a rectangle, type 0x2B) holds 0 bytes of parameters"},
           Case{"bare.wmf", wbare.Finish(), false, "(a rectangle, type 0x41B) holds 0 bytes of parameters"},
           Case{"cut.emf", cut_emf, true, "cut short (its header gives"},
           Case{"cut.wmf", cut_wmf, true, "cut short (its header gives"},
           Case{"size0.emf", size_zero_bytes, true, "runs past the end of the file"},
           Case{"fillrgn.emf", fillrgn.Finish(), false,
                "(a region fill, type 0x47) counts 268435455 rectangles"},
           Case{"cliprgn.emf", cliprgn.Finish(), false,
                "(a clip region, type 0x4B) counts 268435456 rectangles"},
           Case{"polypolygon.emf", polypolygon.Finish(), false,
                "(a poly-polygon, type 0x8) counts 1000000 points"},
           Case{"text.emf", text.Finish(), false, "(a text, type 0x54) counts 536870912 characters"},
           Case{"polygon.wmf", polygon.Finish(), false,
                "(a polygon or line, type 0x324) counts 32767 points"},
       }) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    Loaded l = LoadBytes(dir, c.name, c.file);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_NE(l.status, Ok);
    EXPECT_EQ(l.open_status != Ok, c.at_open);
    EXPECT_NE(l.why.find("damaged metafile: "), std::string::npos) << l.why;
    EXPECT_NE(l.why.find(c.says), std::string::npos) << l.why;
  }
}

// The reason belongs to the thread that opened the file: another thread's refusal or success neither
// shows nor clears it, and the thread's own next open does.
TEST(MetafileBitmaps, ARefusalIsNamedToTheThreadThatOpenedTheFile) {
  ScratchDir dir;
  Emf damaged(8, 8);
  damaged.StretchDib(0, 0, 8, 8, Dib(8, 8, 32, Rows32(8, std::vector<uint32_t>(8, 0xFF0000))), 8, 8, 64);
  const Bytes damagedBytes = damaged.Finish();
  Emf sound(8, 8);
  sound.NullPen().Brush(1, kRed).Rect(0, 0, 8, 8);
  const Bytes soundBytes = sound.Finish();

  Loaded mine = LoadBytes(dir, "mine.emf", damagedBytes);
  ASSERT_NE(mine.status, Ok);
  ASSERT_NE(mine.why.find("cut short"), std::string::npos) << mine.why;

  Loaded other, otherAfter;
  std::string otherBefore = "unset";
  std::thread([&] {
    otherBefore = GdipGetLastLoadProblem();
    other = LoadBytes(dir, "other.emf", damagedBytes);
    otherAfter = LoadBytes(dir, "sound.emf", soundBytes);
  }).join();
  EXPECT_EQ(otherBefore, "") << "a new thread has opened nothing";
  EXPECT_NE(other.why.find("cut short"), std::string::npos) << other.why;
  EXPECT_EQ(otherAfter.status, Ok);
  EXPECT_EQ(otherAfter.why, "");
  EXPECT_EQ(std::string(GdipGetLastLoadProblem()), mine.why) << "untouched by the other thread";

  EXPECT_EQ(LoadBytes(dir, "again.emf", soundBytes).why, "");
  EXPECT_STREQ(GdipGetLastLoadProblem(), "");
}

// A reason ends with its thread: a later thread given the same id (glibc reuses a joined thread's stack,
// and the id with it) has opened nothing.
TEST(MetafileBitmaps, AReasonEndsWithItsThread) {
  ScratchDir dir;
  Emf damaged(8, 8);
  damaged.StretchDib(0, 0, 8, 8, Dib(8, 8, 32, Rows32(8, std::vector<uint32_t>(8, 0xFF0000))), 8, 8, 64);
  const Bytes damagedBytes = damaged.Finish();
  std::thread::id ended;
  std::thread([&] {
    EXPECT_NE(LoadBytes(dir, "ended.emf", damagedBytes).why, "");
    ended = std::this_thread::get_id();
  }).join();
  bool reused = false;
  for (int i = 0; i < 20 && !reused; ++i) {
    std::thread([&] {
      if (std::this_thread::get_id() != ended) return;
      reused = true;
      EXPECT_STREQ(GdipGetLastLoadProblem(), "");
    }).join();
  }
  if (!reused) GTEST_SKIP() << "no later thread was given the ended thread's id";
}

// What `work` costs, run in a child process: the growth of its peak memory (kB) and the time taken;
// `status` is what `work` returned (0 for a right result).
struct Cost {
  long peak_growth_kb = -1;
  double seconds = 0;
  int status = -1;
};
template <typename F>
Cost ChildCost(F work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    struct rusage before {
    }, after{};
    getrusage(RUSAGE_SELF, &before);
    int rc = work();
    getrusage(RUSAGE_SELF, &after);
    long growth = after.ru_maxrss - before.ru_maxrss;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(rc);
  }
  close(fds[1]);
  Cost c;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
    c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    long growth = -1;
    if (read(fds[0], &growth, sizeof growth) == sizeof growth) c.peak_growth_kb = growth;
  }
  close(fds[0]);
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return c;
}

Cost LoadCost(const std::string& path) {
  return ChildCost([&] {
    ImagePtr img;
    if (Load(path, &img) != Ok) return 1;
    std::vector<uint8_t> px = Rgba(img.get());
    // The top-left pixel is the bitmap's blue (its top row) spread over the canvas.
    return px.size() == 100 * 100 * 4 && px[2] == 255 && px[3] == 255 ? 0 : 2;
  });
}

TEST(MetafileCost, AHugeDestinationCostsNoMoreThanTheCanvas) {
  ScratchDir dir;
  // A few hundred bytes: an 8 x 4 bitmap stretched to 16000 x 16000 on a 100 x 100 picture, once and a
  // hundred times.
  const Bytes dib = Dib(8, 4, 32, Rows32(8, {0xFF0000, 0xFF0000, 0x0000FF, 0x0000FF}));
  Emf one(100, 100);
  one.StretchDib(0, 0, 16000, 16000, dib, 8, 4);
  Emf hundred(100, 100);
  for (int i = 0; i < 100; ++i) hundred.StretchDib(0, 0, 16000, 16000, dib, 8, 4);
  Wmf wmf(100, 100, 96);
  wmf.StretchDib(0, 0, 16000, 16000, dib, 8, 4);
  struct Case {
    const char* name;
    Bytes file;
  };
  for (const Case& c : {Case{"one.emf", one.Finish()}, Case{"hundred.emf", hundred.Finish()},
                        Case{"one.wmf", wmf.Finish()}}) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / c.name, c.file);
    Cost cost = LoadCost(dir / c.name);
    EXPECT_EQ(cost.status, 0);
    // It took 18 s and 4 GB a record; the canvas is 40 kB.
    EXPECT_LT(cost.seconds, 20.0);
    EXPECT_GE(cost.peak_growth_kb, 0);
    EXPECT_LT(cost.peak_growth_kb, 200 * 1024);
  }
}

TEST(MetafileCost, AFilePastItsWorkBoundIsRefusedByName) {
  ScratchDir dir;
  // Full-picture fills: a few hundred load, a hundred thousand are refused.
  auto fills = [](int n) {
    Wmf w(100, 100, 96);
    w.Rec(0x02FC, {0, uint16_t(kRed), 0, 0}).Rec(0x012D, {0});
    for (int i = 0; i < n; ++i) w.Rec(0x061D, {0x0021, 0x00F0, 100, 100, 0, 0});  // PATBLT PATCOPY
    return w.Finish();
  };
  Loaded l = LoadBytes(dir, "few.wmf", fills(300));
  ASSERT_EQ(l.status, Ok) << l.why;
  EXPECT_EQ(l.At(99, 99), 0xFFFF0000u);
  auto start = std::chrono::steady_clock::now();
  l = LoadBytes(dir, "many.wmf", fills(100000));
  EXPECT_NE(l.status, Ok);
  EXPECT_NE(l.why.find("more drawing than its picture warrants"), std::string::npos) << l.why;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
}

// Clip records are charged for what they make every later operation cost: rectangles cut out of the
// clip under a turn, then small fills, are refused by name in time linear in the records, while a
// drawing that clips each of its groups still loads.
TEST(MetafileCost, ClipsAreChargedForEveryLaterOperation) {
  ScratchDir dir;
  const float c = std::cos(7 * M_PI / 180), s = std::sin(7 * M_PI / 180);
  Emf cut(100, 100);
  cut.World(c, s, -s, c, 20, 0).NullPen().Brush(1, kRed);
  for (int i = 0; i < 2000; ++i)
    cut.Rec(29, {uint32_t(i % 90), uint32_t(i / 90), uint32_t(i % 90 + 1), uint32_t(i / 90 + 1)});
  for (int i = 0; i < 2000; ++i) cut.Rect(i % 96, i / 96 % 96, i % 96 + 4, i / 96 % 96 + 4);
  auto start = std::chrono::steady_clock::now();
  Loaded l = LoadBytes(dir, "cut.emf", cut.Finish());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  EXPECT_NE(l.status, Ok);
  EXPECT_NE(l.why.find("more drawing than its picture warrants"), std::string::npos) << l.why;

  Emf groups(200, 200);
  groups.World(c, s, -s, c, 20, 0).NullPen().Brush(1, kRed);
  for (int g = 0; g < 20; ++g) {
    groups.Rec(33, {}).Rec(30, {uint32_t(g * 9), 0, uint32_t(g * 9 + 9), 200});
    for (int i = 0; i < 200; ++i) groups.Rect(g * 9, i, g * 9 + 9, i + 1);
    groups.Rec(34, {uint32_t(-1)});
  }
  l = LoadBytes(dir, "groups.emf", groups.Finish());
  EXPECT_EQ(l.status, Ok) << l.why;
}

// What cairo and fontconfig do out of sight is charged too: a lookup for each face not seen before,
// the lines each curve is cut into (drawn or clipping), and a pattern brush's bitmap once for all
// its fills, not at every fill. A drawing of a few faces, curves and patterned fills still loads.
TEST(MetafileCost, FaceLookupsCurvesAndPatternsAreCharged) {
  ScratchDir dir;
  auto faces = [](int n) {
    Emf e(100, 100);
    for (int i = 0; i < n; ++i) {
      Bytes name;
      for (char ch : "Face" + std::to_string(i)) Put16(name, uint8_t(ch));
      name.resize(64);
      e.Rec(82, {1, uint32_t(-12), 0, 0, 0, 400, 0, 0}, name).Rec(37, {1});
      e.Rec(84, {0, 0, 0, 0, 1, FloatBits(1), FloatBits(1), 10, 50, 1, 76, 0, 0, 0, 0, 0, 0}, {'A', 0});
    }
    return e.Finish();
  };
  // Curves of one point in eight million pixels: each is cut into thousands of lines.
  auto curves = [](int n, uint32_t far, bool clip) {
    Emf e(100, 100);
    e.NullPen().Brush(1, kRed);
    std::vector<uint32_t> params = {0, 0, 100, 100, uint32_t(1 + 3 * n), 10, 10};
    // Control points far off either side; the curves end along a line across the picture.
    for (int i = 0; i < 3 * n; ++i) {
      const uint32_t x = uint32_t(10 + 80 * i / (3 * n));
      params.push_back(i % 3 == 2 ? x : x + (i % 3 ? far : -far)),
          params.push_back(i % 3 == 2 ? 50 : uint32_t(50 - far));
    }
    if (clip) e.Rec(59, {});
    e.Rec(2, params);
    if (clip) e.Rec(60, {}).Rec(67, {1});
    return e.Rect(0, 0, 100, 100).Finish();
  };
  auto patterned = [](int fills) {
    Wmf w(100, 100, 96);
    Bytes rows;
    for (int i = 0; i < 256 * 256; ++i) rows.insert(rows.end(), {0, 0, 255, 0});
    w.Rec(0x0142, {5, 0}, Dib(256, 256, 32, rows)).Rec(0x012D, {0});
    for (int i = 0; i < fills; ++i)
      w.Rec(0x061D, {0x0021, 0x00F0, 1, 1, uint16_t(i / 100 % 100), uint16_t(i % 100)});
    return w.Finish();
  };
  struct Case {
    const char* name;
    Bytes file;
    bool refused;
  };
  for (const Case& c : {Case{"faces.emf", faces(2000), true}, Case{"few_faces.emf", faces(5), false},
                        Case{"curves.emf", curves(1000, 8000000, false), true},
                        Case{"clip_curves.emf", curves(1000, 8000000, true), true},
                        Case{"near_curves.emf", curves(100, 4, true), false},
                        Case{"patterned.wmf", patterned(20000), false}}) {
    SCOPED_TRACE(c.name);
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    Loaded l = LoadBytes(dir, c.name, c.file);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    EXPECT_LT(double(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9, 2.0);
    if (c.refused) {
      EXPECT_NE(l.status, Ok);
      EXPECT_NE(l.why.find("more drawing than its picture warrants"), std::string::npos) << l.why;
    } else {
      EXPECT_EQ(l.status, Ok) << l.why;
    }
  }
  Loaded l = LoadBytes(dir, "patterned.wmf", patterned(200));
  ASSERT_EQ(l.status, Ok) << l.why;
  EXPECT_EQ(l.At(0, 0) & 0xFFFFFFu, 0xFF0000u) << std::hex << l.At(0, 0);
}

// A path of many segments pays for the pairs that may cross (cairo's tessellation works through each
// crossing): a scribble of long segments under a wide pen is refused by name at once, while a circle
// of as many points loads.
TEST(MetafileCost, PathsOfManyCrossingSegmentsAreCharged) {
  ScratchDir dir;
  auto polyline = [](const std::vector<uint32_t>& points, uint32_t pen_width) {
    Emf e(200, 200);
    e.Rec(95, {2, 0, 0, 0, 0, 0x10000, pen_width, 0, kRed, 0, 0}).Rec(37, {2});
    std::vector<uint32_t> params = {0, 0, 200, 200, uint32_t(points.size() / 2)};
    params.insert(params.end(), points.begin(), points.end());
    e.Rec(4, params);
    return e.Finish();
  };
  std::vector<uint32_t> scribble, circle;
  for (uint32_t i = 0; i < 20000; ++i) {
    scribble.push_back(i * 37 % 200), scribble.push_back(i * 91 % 200);
    circle.push_back(uint32_t(std::lround(100 + 90 * std::cos(i * 2 * M_PI / 20000))));
    circle.push_back(uint32_t(std::lround(100 + 90 * std::sin(i * 2 * M_PI / 20000))));
  }
  auto start = std::chrono::steady_clock::now();
  Loaded l = LoadBytes(dir, "scribble.emf", polyline(scribble, 30));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  EXPECT_NE(l.status, Ok);
  EXPECT_NE(l.why.find("more drawing than its picture warrants"), std::string::npos) << l.why;
  l = LoadBytes(dir, "circle.emf", polyline(circle, 3));
  ASSERT_EQ(l.status, Ok) << l.why;
  EXPECT_EQ(l.At(190, 100), 0xFFFF0000u);
}

// Drawing one bitmap onto another works out only the part of the destination on the target, and
// reads the source a row at a time.
TEST(GraphicsCost, StretchesFarLargerOrSmallerThanTheTargetCostTheVisiblePart) {
  struct Case {
    const char* name;
    int32_t sw, sh;
    PixelFormat format;
    int32_t dw, dh;
  };
  for (const Case& c :
       {Case{"8 x 4 onto 16000 x 16000", 8, 4, PixelFormat32bppARGB, 16000, 16000},
        Case{"1-bit 4000 x 4000 into 100 x 100", 4000, 4000, PixelFormat1bppIndexed, 100, 100}}) {
    SCOPED_TRACE(c.name);
    Cost cost = ChildCost([&] {
      ImagePtr src, dst;
      if (GdipCreateBitmapFromScan0(c.sw, c.sh, 0, c.format, nullptr, src.out()) != Ok) return 1;
      if (c.format == PixelFormat32bppARGB) {
        GpGraphics* g = nullptr;
        GdipGetImageGraphicsContext(src.get(), &g);
        GdipGraphicsClear(g, 0xFF0000FFu);
        GdipDeleteGraphics(g);
      }
      if (GdipCreateBitmapFromScan0(100, 100, 0, PixelFormat32bppARGB, nullptr, dst.out()) != Ok) return 1;
      GpGraphics* g = nullptr;
      GdipGetImageGraphicsContext(dst.get(), &g);
      GdipSetInterpolationMode(g, InterpolationModeHighQuality);
      GpStatus s = GdipDrawImageRectRectI(g, src.get(), 0, 0, c.dw, c.dh, 0, 0, c.sw, c.sh, UnitPixel);
      GdipDeleteGraphics(g);
      if (s != Ok) return 3;
      ARGB px = 0;
      GdipBitmapGetPixel(dst.get(), 50, 50, &px);
      // Blue, or the grey palette's black of a cleared 1-bit bitmap.
      return px == (c.format == PixelFormat32bppARGB ? 0xFF0000FFu : 0xFF000000u) ? 0 : 2;
    });
    EXPECT_EQ(cost.status, 0);
    EXPECT_GE(cost.peak_growth_kb, 0);
    EXPECT_LT(cost.peak_growth_kb, 64 * 1024);
    EXPECT_LT(cost.seconds, 20.0);
  }
}

}  // namespace
