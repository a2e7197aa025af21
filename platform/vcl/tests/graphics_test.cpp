/*
 * Tests measuring and drawing on bitmaps, path shortening, image lists, program cursors and window
 * regions. The measuring tests install fixed metrics for their scope through ScopedFixedMetrics,
 * so text widths become exact multiples of 6 pixels a character and the lines are 13 pixels high.
 * The remaining tests check pixel colours, named lookups in an image list, and cursor hot spots
 * and masks built from rectangles.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include "platform/vcl/tests/test_env.h"

namespace koa::vcl {
namespace {

TEST(Canvas, MeasuresThroughTheInstalledMetrics) {
  testing::ScopedFixedMetrics metrics;
  TBitmap b(50, 20);
  TCanvas* c = b.Canvas();
  // "Skip all" has 8 characters, and 8 × 6 = 48.
  EXPECT_EQ(c->TextWidth("Skip all"), 48);
  EXPECT_EQ(c->TextExtent("OK"), (TSize{12, 13}));
  TRect r = Rect(0, 0, 30, 0);
  // DT_CALCRECT only measures. In 30 pixels at most 5 characters fit, so "aa bb cc" breaks into
  // "aa bb" and "cc", and the height becomes 2 × 13 = 26.
  c->DrawText("aa bb cc", r, DT_CALCRECT | DT_WORDBREAK);
  EXPECT_EQ(r, Rect(0, 0, 30, 26));
}

// A long path gives up its leading folders to ".../" until it fits (6 pixels a character here).
TEST(MinimizeName, LeadingFoldersGiveWayUntilThePathFits) {
  testing::ScopedFixedMetrics metrics;
  TBitmap b(10, 10);
  const std::string path = "/home/user/Videos/KOA Disc Twin/VIDEO_TS/VIDEO_TS.IFO";
  const struct {
    int chars;
    const char* shown;
  } cases[] = {
      {100, "/home/user/Videos/KOA Disc Twin/VIDEO_TS/VIDEO_TS.IFO"},
      {53, "/home/user/Videos/KOA Disc Twin/VIDEO_TS/VIDEO_TS.IFO"},
      {52, "/.../user/Videos/KOA Disc Twin/VIDEO_TS/VIDEO_TS.IFO"},
      {40, "/.../KOA Disc Twin/VIDEO_TS/VIDEO_TS.IFO"},
      {30, "/.../VIDEO_TS/VIDEO_TS.IFO"},
      {25, "/.../VIDEO_TS.IFO"},
      {16, ".../VIDEO_TS.IFO"},
      {5, "VIDEO_TS.IFO"},
  };
  // The width is chars × 6. The full path is 53 characters, so it fits at 53. At 52, "home" gives
  // way to "..." and leaves exactly 52 characters. At 16, "/.../VIDEO_TS.IFO" (17 characters) is
  // too long, so the leading slash goes as well. At 5, the file name comes back whole even though
  // it does not fit.
  for (const auto& c : cases) EXPECT_EQ(MinimizeName(path, b.Canvas(), c.chars * 6), c.shown) << c.chars;
  // A bare file name has no folders to give up, so it is returned unchanged.
  EXPECT_EQ(MinimizeName("VIDEO_TS.IFO", b.Canvas(), 6), "VIDEO_TS.IFO");
}

TEST(Canvas, DrawsOnBitmaps) {
  TBitmap b(10, 4);
  b.SetPixelFormat(pf24bit);
  TCanvas* c = b.Canvas();
  // A gradient of one-pixel columns, as list captions draw their underline.
  for (int x = 0; x < 10; ++x) {
    // Column x gets the grey value x × 24, so column 9 is 216.
    c->Brush()->Color = RGB(x * 24, x * 24, x * 24);
    c->FillRect(Rect(x, 0, x + 1, 4));
  }
  EXPECT_EQ(b.Pixel(0, 0), RGB(0, 0, 0));
  EXPECT_EQ(b.Pixel(9, 3), RGB(216, 216, 216));
  c->SetPixel(2, 2, clRed);
  EXPECT_EQ(c->Pixel(2, 2), clRed);
  // ColorToRGB turns system colours into the fixed RGB values expected here.
  EXPECT_EQ(ColorToRGB(clHighlight), RGB(10, 36, 106));
  EXPECT_EQ(ColorToRGB(clBtnShadow), RGB(128, 128, 128));
}

TEST(ImageList, NamedPicturesAtTheListSize) {
  QTemporaryDir dir;
  QImage red(48, 48, QImage::Format_RGB32);
  red.fill(Qt::red);
  std::string path = dir.filePath("info.png").toStdString();
  ASSERT_TRUE(red.save(QString::fromStdString(path)));
  TImageList il(nullptr);
  il.SetSize(48, 48);
  // Indices are given out in the order pictures are added, starting at 0.
  EXPECT_EQ(il.AddFromFile(path, "imgInformation"), 0);
  TBitmap big(96, 96);
  big.Canvas()->Brush()->Color = clBlue;
  big.Canvas()->FillRect(Rect(0, 0, 96, 96));
  EXPECT_EQ(il.AddNamed("imgError", &big), 1);
  // Name lookup ignores case, and an unknown name gives -1.
  EXPECT_EQ(il.IndexOf("IMGERROR"), 1);
  EXPECT_EQ(il.IndexOf("imgOk"), -1);
  TBitmap out;
  ASSERT_TRUE(il.GetBitmap(1, &out));
  // The 96 × 96 picture is stored at the list's size of 48 pixels and keeps its blue colour.
  EXPECT_EQ(out.Width(), 48);
  EXPECT_EQ(out.Pixel(10, 10), clBlue);
  // An index beyond the list makes GetBitmap return false.
  EXPECT_FALSE(il.GetBitmap(5, &out));
  EXPECT_THROW(il.AddFromFile(dir.filePath("missing.png").toStdString()), EInvalidGraphic);
  // Changing the size empties the list.
  il.SetSize(16, 16);
  EXPECT_EQ(il.Count(), 0);
}

}  // namespace
}  // namespace koa::vcl

#include <QWidget>

namespace koa::vcl {
namespace {

TEST(Screen, ProgramCursorsAndWindowRegions) {
  TBitmap hand(32, 32);
  // Cursor number 1 is registered with its hot spot at (8, 2), and a panel that uses it must
  // report that hot spot.
  Screen->SetCursorImage(1, hand, TPoint{8, 2});
  EXPECT_TRUE(Screen->HasCursorImage(1));
  EXPECT_FALSE(Screen->HasCursorImage(2));
  // A built-in cursor number such as crHandPoint cannot be replaced, and the attempt throws.
  EXPECT_THROW(Screen->SetCursorImage(crHandPoint, hand, TPoint{}), EInvalidOperation);
  TForm f(nullptr);
  auto* p = new TPanel(&f);
  p->SetParent(&f);
  p->SetCursor(1);
  EXPECT_EQ(p->Widget()->cursor().hotSpot(), QPoint(8, 2));
  Screen->SetCursor(1);
  Screen->SetCursor(crDefault);
  // A 14 x 14 button panel with three corner pixels cut away.
  p->SetBounds(0, 0, 14, 14);
  // The top row leaves out x = 0 and the bottom row leaves out x = 0 and x = 13, so (0, 0), (0,
  // 13) and (13, 13) are cut while (13, 0) stays.
  p->SetWindowRegion({Rect(1, 0, 14, 1), Rect(0, 1, 14, 13), Rect(1, 13, 13, 14)});
  EXPECT_FALSE(p->Widget()->mask().contains(QPoint(0, 0)));
  EXPECT_FALSE(p->Widget()->mask().contains(QPoint(13, 13)));
  EXPECT_TRUE(p->Widget()->mask().contains(QPoint(13, 0)));
  // An empty list of rectangles removes the mask entirely.
  p->SetWindowRegion({});
  EXPECT_TRUE(p->Widget()->mask().isEmpty());
}

}  // namespace
}  // namespace koa::vcl
