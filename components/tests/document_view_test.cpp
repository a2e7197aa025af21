#include "components/document_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/vcl/tests/test_env.h"
#include "platform/win32/system/clock.h"

using namespace koa::vcl;

namespace koa::components {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DocumentViewHelpers, WheelSteps) {
  bool stop = false;
  int s = 2;
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(s = NextSpeed(s, -1.0, 30, stop));
  EXPECT_EQ(seen, (std::vector<int>{1, 0, 0, -1}));  // through zero stops; the next notch is absorbed
  EXPECT_FALSE(stop);
  EXPECT_EQ(NextSpeed(30, 1.0, 30, stop), 30);
  EXPECT_EQ(NextSpeed(29, 1.0, 30, stop), 30);
  EXPECT_EQ(NextSpeed(-29, -1.0, 30, stop), -30);
  EXPECT_EQ(NextSpeed(-5, 1.0, 30, stop), -4);
  EXPECT_EQ(NextSpeed(-1, 1.0, 30, stop), 0);
  EXPECT_TRUE(stop);
  EXPECT_EQ(NextSpeed(0, 1.0, 30, stop), 0);
  EXPECT_EQ(NextSpeed(0, 1.0, 30, stop), 1);
}

TEST(DocumentViewHelpers, PositionMovesAndWraps) {
  EXPECT_DOUBLE_EQ(AdvancePosition(10, 16, 25, 500, 100), 10.4);
  EXPECT_DOUBLE_EQ(AdvancePosition(10, -16, 25, 500, 100), 9.6);
  EXPECT_DOUBLE_EQ(AdvancePosition(500, 16, 25, 500, 100), -100);  // past the end: from below again
  EXPECT_DOUBLE_EQ(AdvancePosition(-99.8, -16, 25, 500, 100), 500);  // above the top: from the end
  EXPECT_DOUBLE_EQ(AdvancePosition(0, 0, 25, 500, 100), 0);
}

QImage Filled(int w, int h, QRgb c) {
  QImage i(w, h, QImage::Format_RGB32);
  i.fill(c);
  return i;
}

TEST(DocumentViewHelpers, ComposeKeysOnExactWhite) {
  const QRgb blue = qRgb(0, 0, 200);
  QImage doc = Filled(4, 6, qRgb(255, 255, 255));
  for (int y = 0; y < 6; ++y) doc.setPixel(1, y, qRgb(y, 0, 0));  // a mark per row
  doc.setPixel(2, 2, qRgb(254, 254, 254));                          // nearly white is drawn
  const QImage bg = Filled(3, 3, blue);
  QImage c = Compose(doc, bg, 2);
  EXPECT_EQ(c.pixel(1, 0), qRgb(2, 0, 0));
  EXPECT_EQ(c.pixel(1, 2), qRgb(4, 0, 0));
  EXPECT_EQ(c.pixel(0, 0), blue);
  EXPECT_EQ(c.pixel(2, 0), qRgb(254, 254, 254));
  c = Compose(doc, bg, -2);  // the document starts on the view's last row
  EXPECT_EQ(c.pixel(1, 0), blue);
  EXPECT_EQ(c.pixel(1, 2), qRgb(0, 0, 0));
  c = Compose(doc, bg, 5);  // only its last row, then white
  EXPECT_EQ(c.pixel(1, 0), qRgb(5, 0, 0));
  EXPECT_EQ(c.pixel(1, 1), blue);
  // A wider view than the document: the rest is background.
  c = Compose(doc, Filled(8, 2, blue), 0);
  EXPECT_EQ(c.pixel(6, 0), blue);
}

class DocumentView : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("koa_docview_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = (dir / "doc.rtf").string();
    Write(40);
    form.SetBounds(0, 0, 300, 200);
    view = new TZUTDocumentView(&form);
    view->SetParent(&form);
    view->SetBounds(10, 10, 200, 100);
    view->FileName = file;
    view->ScrollSpeed = 16;
    TPicture back;
    back.Bitmap()->SetSize(20, 10);
    back.Bitmap()->Canvas()->Brush()->Color = RGB(0, 0, 200);
    back.Bitmap()->Canvas()->FillRect(Rect(0, 0, 20, 10));
    view->SetPictureBack(&back);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Lines that end with a paragraph mark, then an optional last paragraph that ends at the closing
  // brace without one.
  void Write(int lines, const std::string& last = "") {
    std::ofstream f(file);
    f << "{\\rtf1 ";
    for (int i = 0; i < lines; ++i) f << "Line " << i << "\\par\n";
    f << last << "}";
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(25ms);
      Application->ProcessMessages();
    }
  }
  vcl::testing::ScopedFixedMetrics metrics;  // 13 pixels a line
  koa::ManualClock clock;
  koa::ScopedClock use{clock};
  fs::path dir;
  std::string file;
  TForm form{nullptr};
  TZUTDocumentView* view = nullptr;
};

TEST_F(DocumentView, RollsUpFromBelowAndWraps) {
  vcl::testing::ShowAndWait(&form);
  view->Execute();
  EXPECT_TRUE(view->Running());
  EXPECT_EQ(view->DocumentHeight(), 40 * 13);
  EXPECT_EQ(view->ScrollPosition(), -100);
  Ticks(100);  // 0.4 pixel a tick
  EXPECT_NEAR(view->ScrollPosition(), -60, 1);
  // The text band moved into the view: the composition shows text over the blue background.
  const QImage c = view->Composition();
  ASSERT_FALSE(c.isNull());
  int text_rows = 0;
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < 60; ++x)
      if (c.pixel(x, y) != qRgb(0, 0, 200)) {
        ++text_rows;
        break;
      }
  EXPECT_GT(text_rows, 20);
  EXPECT_EQ(qRgb(0, 0, 200), c.pixel(5, 5));  // above the document: background
  // Up past the end: back below the view.
  view->SetScrollPosition(40 * 13 - 0.1);
  Ticks(1);
  EXPECT_EQ(view->ScrollPosition(), -100);
  // Rolling down past the top: in again from the document's end.
  view->ScrollSpeed = -16;
  view->SetScrollPosition(-99.7);
  Ticks(1);
  EXPECT_EQ(view->ScrollPosition(), 40 * 13);
}

// Many documents end their last paragraph at the closing brace, without a paragraph mark: its
// lines, the wrapped end included, are part of the roll before it starts again.
TEST_F(DocumentView, RollsUpToTheEndOfALastParagraphWithoutAMark) {
  // Five words a line at the view's 200 pixels: the last paragraph takes two lines.
  Write(39, "alpha bravo charl delta echoo foxtr golfz");
  vcl::testing::ShowAndWait(&form);
  view->Execute();
  const int h = 41 * 13;
  EXPECT_EQ(view->DocumentHeight(), h);
  // Where the document's end reaches the view's bottom edge, its last line shows in the lowest rows.
  view->SetScrollPosition(h - 100 - 0.5);
  Ticks(2);
  ASSERT_EQ(static_cast<int>(view->ScrollPosition()), h - 100);
  const QImage c = view->Composition();
  ASSERT_FALSE(c.isNull());
  int text = 0;
  for (int y = 100 - 13; y < 100; ++y)
    for (int x = 0; x < c.width(); ++x) text += c.pixel(x, y) != qRgb(0, 0, 200);
  EXPECT_GT(text, 20) << "the last line is not drawn";
}

TEST_F(DocumentView, ExecuteWhileRunningDoesNotReload) {
  view->Execute();
  Write(80);
  view->Execute();
  EXPECT_EQ(view->DocumentHeight(), 40 * 13);
  // Stopped, then started again: the new document from below.
  view->Pause();
  EXPECT_FALSE(view->Running());
  view->Execute();
  EXPECT_EQ(view->DocumentHeight(), 80 * 13);
}

TEST_F(DocumentView, MissingFileStopsAtTheFirstTick) {
  view->FileName = (dir / "none.rtf").string();
  view->Execute();
  EXPECT_TRUE(view->Running());
  Ticks(1);
  EXPECT_FALSE(view->Running());
}

TEST_F(DocumentView, WheelOverThePictureStepsTheSpeed) {
  vcl::testing::ShowAndWait(&form);
  view->ScrollSpeed = 2;
  view->InnerImage()->Perform(WM_MOUSEWHEEL, MakeWParam(0, -120), 0);
  EXPECT_EQ(view->ScrollSpeed, 2);  // only while rolling
  view->Execute();
  for (int want : {1, 0, 0, -1}) {
    view->InnerImage()->Perform(WM_MOUSEWHEEL, MakeWParam(0, -120), 0);
    EXPECT_EQ(view->ScrollSpeed, want);
  }
  view->UpdateScrollSpeedOnMouseWheel(120);  // the form's path
  EXPECT_EQ(view->ScrollSpeed, 0);
}

TEST_F(DocumentView, DragMovesTheTextAndSetsTheDirection) {
  vcl::testing::ShowAndWait(&form);
  view->Execute();
  view->SetScrollPosition(50);
  TControl* img = view->InnerImage();
  img->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MakeLParam(20, 40));
  EXPECT_FALSE(view->Running());  // held: the text follows the pointer
  EXPECT_EQ(Screen->Cursor(), crZUTFist);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);  // the program's own fist, not an arrow
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BitmapCursor);
  img->Perform(WM_MOUSEMOVE, MK_LBUTTON, MakeLParam(20, 30));  // up by 10
  EXPECT_EQ(view->ScrollPosition(), 60);
  EXPECT_EQ(view->ScrollSpeed, 16);
  img->Perform(WM_MOUSEMOVE, MK_LBUTTON, MakeLParam(20, 35));  // down by 5
  EXPECT_EQ(view->ScrollPosition(), 55);
  EXPECT_EQ(view->ScrollSpeed, -16);
  img->Perform(WM_LBUTTONUP, 0, MakeLParam(20, 35));
  EXPECT_TRUE(view->Running());
  EXPECT_EQ(Screen->Cursor(), crDefault);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  Ticks(10);
  EXPECT_LT(view->ScrollPosition(), 55);  // rolls on downward
}

TEST_F(DocumentView, ResizeWhileRunningKeepsThePlace) {
  vcl::testing::ShowAndWait(&form);
  view->Execute();
  view->SetScrollPosition(130);  // a quarter of the 520-pixel document
  view->SetBounds(10, 10, 40, 100);  // narrower: the lines wrap, the document grows
  const int h = view->DocumentHeight();
  EXPECT_GT(h, 40 * 13);
  EXPECT_NEAR(view->ScrollPosition() / h, 0.25, 0.001);
  // A repaint while paused keeps the text on screen.
  view->Pause();
  Ticks(4);
  view->Show();
  const QImage before = view->Composition();
  view->InnerImage()->Repaint();
  EXPECT_EQ(view->Composition(), before);
}

}  // namespace
}  // namespace koa::components
