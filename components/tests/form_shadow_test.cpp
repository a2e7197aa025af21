#include "components/form_shadow.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QWidget>
#include <chrono>

#include "components/skin_records.h"
#include "platform/vcl/tests/test_env.h"
#include "platform/win32/system/clock.h"

using namespace koa::vcl;

namespace koa::components {
namespace {

using namespace std::chrono_literals;
using koa::skin::TspCompressedStoredSkin;
using koa::skin::TspSkinData;

QImage Solid(int w, int h, QRgb c) {
  QImage i(w, h, QImage::Format_RGB32);
  i.fill(c);
  return i;
}

// A 1 x 1 pixel of the buffer for one mask value and colour.
std::uint32_t One(int mask_blue, QRgb colour, int alpha, bool hide) {
  ShadowBuffer b = BuildShadowBuffer(Solid(1, 1, qRgb(0, 0, mask_blue)), Solid(1, 1, colour), alpha, hide);
  return b.pixels.at(0);
}

TEST(ShadowPixels, OpacityColourAndAlpha) {
  const QRgb c = qRgb(200, 100, 50);  // a coloured shadow shows a wrong premultiplication
  struct Case {
    int mask;
    int alpha;
    bool hide;
    std::uint32_t want;  // 0xAARRGGBB, colour premultiplied
  } cases[] = {
      {255, 255, true, 0},                                                  // covered by the form
      {255, 255, false, 0xFF000000u | (199u << 16) | (99u << 8) | 49u},    // c x 255 >> 8
      {200, 128, true, (100u << 24) | (78u << 16) | (39u << 8) | 19u},     // (128 x 200) >> 8 = 100
      {200, 255, true, (200u << 24) | (156u << 16) | (78u << 8) | 39u},
      {0, 255, true, 0},
      {200, 600, true, (212u << 24) | (165u << 16) | (82u << 8) | 41u},    // low 8 bits of 468
      {200, -1, true, (255u << 24) | (199u << 16) | (99u << 8) | 49u},     // -200 >> 8 = -1: 255
  };
  for (const auto& t : cases)
    EXPECT_EQ(One(t.mask, c, t.alpha, t.hide), t.want) << t.mask << " " << t.alpha << " " << t.hide;
  // Sizes that differ, or a missing picture, give no buffer.
  EXPECT_TRUE(BuildShadowBuffer(Solid(2, 2, 0), Solid(2, 3, 0), 255, true).pixels.empty());
  EXPECT_TRUE(BuildShadowBuffer(QImage(), Solid(2, 3, 0), 255, true).pixels.empty());
  // Rows run bottom-up.
  QImage mask = Solid(1, 2, qRgb(0, 0, 10));
  mask.setPixel(0, 0, qRgb(0, 0, 20));  // top row
  ShadowBuffer b = BuildShadowBuffer(mask, Solid(1, 2, qRgb(255, 255, 255)), 255, true);
  EXPECT_EQ(b.pixels[0] >> 24, 10u);
  EXPECT_EQ(b.pixels[1] >> 24, 20u);
}

// A buffer whose pixel tells its own column and row (row counted from the bottom).
ShadowBuffer Coded(int w, int h) {
  ShadowBuffer b{w, h, {}};
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) b.pixels.push_back(0xFF000000u | (static_cast<unsigned>(r) << 8) | static_cast<unsigned>(c));
  return b;
}

std::vector<int> Columns(const QImage& img) {
  std::vector<int> v;
  for (int x = 0; x < img.width(); ++x) v.push_back(static_cast<int>(img.pixel(x, 0) & 0xFF));
  return v;
}
// Source rows from the bottom row of the image upwards.
std::vector<int> Rows(const QImage& img) {
  std::vector<int> v;
  for (int y = img.height() - 1; y >= 0; --y) v.push_back(static_cast<int>((img.pixel(0, y) >> 8) & 0xFF));
  return v;
}

TEST(ShadowPixels, NineSliceStretch) {
  const ShadowBuffer b = Coded(10, 8);
  // lx 2, ly 1, rw 3, bh 2 over 15 x 12.
  QImage img = RenderShadow(b, 2, 1, 3, 2, 15, 12);
  ASSERT_EQ(img.size(), QSize(15, 12));
  EXPECT_EQ(Columns(img), (std::vector<int>{0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 8, 9}));
  EXPECT_EQ(Rows(img), (std::vector<int>{0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 7}));
  // Narrower than both edges: the right edge wins where they meet.
  EXPECT_EQ(Columns(RenderShadow(b, 2, 1, 3, 2, 4, 12)), (std::vector<int>{0, 1, 8, 9}));
  // Points outside the picture never read outside it.
  EXPECT_EQ(Columns(RenderShadow(b, 50, 1, 0, 2, 12, 3)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9}));
  EXPECT_EQ(Columns(RenderShadow(b, -5, 1, 0, 2, 3, 3)), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(Rows(RenderShadow(b, 2, 100, 3, -100, 1, 10)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 7, 7}));
  // Nothing to draw.
  EXPECT_TRUE(RenderShadow(b, 2, 1, 3, 2, 0, 5).isNull());
  EXPECT_TRUE(RenderShadow(b, 2, 1, 3, 2, 5, 0).isNull());
  EXPECT_TRUE(RenderShadow(ShadowBuffer{}, 2, 1, 3, 2, 5, 5).isNull());
}

// The program's skin, with its "FormShadow" record.
class Shadow : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSkinRecordTypes();
    stored.LoadFromCompressedFile(koa::skin::DefaultStoredSkinPath());
    skin.SetCompressedStoredSkin(&stored);
  }
  TspCompressedStoredSkin stored{nullptr};
  TspSkinData skin{nullptr};
  koa::ManualClock clock;
  koa::ScopedClock use{clock};

  void Tick(int times = 2) {
    for (int i = 0; i < times; ++i) {
      clock.Advance(5ms);
      Application->ProcessMessages();
    }
  }
  TZUTFormShadow* ShadowOn(TForm* f) {
    auto* s = new TZUTFormShadow(f);
    s->SetSkinData(&skin);
    return s;
  }
};

TEST_F(Shadow, SurroundsTheFormAndFollowsIt) {
  TForm f(nullptr);
  f.SetBounds(100, 120, 300, 200);
  auto* s = ShadowOn(&f);
  EXPECT_FALSE(s->Buffer().pixels.empty());
  vcl::testing::ShowAndWait(&f);
  Tick();
  ASSERT_NE(s->ShadowWindow(), nullptr);
  QWidget* sw = s->ShadowWindow()->Widget();
  ASSERT_TRUE(sw->isVisible());
  const QRect frame = f.Widget()->frameGeometry();
  EXPECT_EQ(sw->geometry(), frame.adjusted(-33, -33, 33, 33));
  EXPECT_EQ(f.GetProp(TZUTFormShadow::ShadowControlPropName), s);
  EXPECT_EQ(s->ShadowWindow()->GetProp(TZUTFormShadow::ShadowControlPropName), s);
  // The shadow window takes neither the pointer nor the focus.
  EXPECT_TRUE(sw->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(sw->windowFlags() & Qt::WindowTransparentForInput);
  Tick();
  EXPECT_TRUE(f.Active());

  // A move only moves it; a resize renders it again at the new size.
  const int renders = s->RenderCount();
  f.SetBounds(150, 170, 300, 200);
  Application->ProcessMessages();
  EXPECT_EQ(s->RenderCount(), renders);
  EXPECT_EQ(sw->geometry(), f.Widget()->frameGeometry().adjusted(-33, -33, 33, 33));
  f.SetBounds(150, 170, 320, 260);
  Application->ProcessMessages();
  EXPECT_GT(s->RenderCount(), renders);
  EXPECT_EQ(sw->geometry(), f.Widget()->frameGeometry().adjusted(-33, -33, 33, 33));
  // The picture: transparent over the form, shadow around it.
  QImage shot = sw->grab().toImage();
  EXPECT_EQ(qAlpha(shot.pixel(33 + 100, 33 + 100)), 0);
  EXPECT_GT(qAlpha(shot.pixel(33 + 100, 33 - 2)), 0);
}

TEST_F(Shadow, HiddenWhileMinimisedOrMaximisedOrHidden) {
  TForm f(nullptr);
  f.SetBounds(10, 10, 200, 150);
  auto* s = ShadowOn(&f);
  vcl::testing::ShowAndWait(&f);
  Tick();
  QWidget* sw = s->ShadowWindow()->Widget();
  ASSERT_TRUE(sw->isVisible());
  for (TWindowState st : {wsMaximized, wsMinimized}) {
    f.SetWindowState(st);
    Application->ProcessMessages();
    Tick();
    EXPECT_FALSE(sw->isVisible()) << st;
    f.SetWindowState(wsNormal);  // a size change of its own: shown again at once
    Application->ProcessMessages();
    EXPECT_TRUE(sw->isVisible()) << st;
  }
  f.Hide();
  Application->ProcessMessages();
  Tick();
  EXPECT_FALSE(sw->isVisible());
  // Shown again: drawn 5 ms later.
  f.Show();
  Application->ProcessMessages();
  EXPECT_FALSE(sw->isVisible());
  Tick();
  EXPECT_TRUE(sw->isVisible());
}

TEST_F(Shadow, FormsShareOneHookPair) {
  EXPECT_EQ(TZUTFormShadow::HookRefCount(), 0);
  EXPECT_FALSE(TZUTFormShadow::HooksInstalled());
  {
    TForm a(nullptr), b(nullptr);
    ShadowOn(&a);
    auto* sb = ShadowOn(&b);
    EXPECT_EQ(TZUTFormShadow::HookRefCount(), 2);
    EXPECT_TRUE(TZUTFormShadow::HooksInstalled());
    // Neither form has a window yet: both wait for it.
    EXPECT_EQ(TZUTFormShadow::UnhandledFormCount(), 2);
    EXPECT_FALSE(sb->Attached());
    b.HandleNeeded();  // the window's creation attaches the shadow
    EXPECT_TRUE(sb->Attached());
    EXPECT_EQ(TZUTFormShadow::UnhandledFormCount(), 1);
    sb->SetEnabled(false);
    EXPECT_EQ(TZUTFormShadow::HookRefCount(), 1);
    EXPECT_FALSE(sb->Attached());
    EXPECT_EQ(b.GetProp(TZUTFormShadow::ShadowControlPropName), nullptr);
  }
  EXPECT_EQ(TZUTFormShadow::HookRefCount(), 0);
  EXPECT_FALSE(TZUTFormShadow::HooksInstalled());
  TForm c(nullptr);
  ShadowOn(&c);
  EXPECT_TRUE(TZUTFormShadow::HooksInstalled());
}

TEST_F(Shadow, ARecreatedWindowGetsANewShadowWindow) {
  TForm f(nullptr);
  auto* s = ShadowOn(&f);
  f.HandleNeeded();
  ASSERT_TRUE(s->Attached());
  QPointer<QWidget> old = s->ShadowWindow()->Widget();
  f.RecreateWnd();
  EXPECT_TRUE(s->Attached());
  ASSERT_NE(s->ShadowWindow(), nullptr);
  EXPECT_TRUE(old.isNull());
  EXPECT_EQ(f.GetProp(TZUTFormShadow::ShadowControlPropName), s);
}

TEST_F(Shadow, OwnPicturesAndFallBackToTheSkin) {
  TForm f(nullptr);
  auto* s = ShadowOn(&f);
  const auto skin_pixels = s->Buffer().pixels;
  TBitmap colour(4, 4), mask(4, 4), odd(5, 4);
  colour.Canvas()->Brush()->Color = RGB(200, 100, 50);
  colour.Canvas()->FillRect(Rect(0, 0, 4, 4));
  mask.Canvas()->Brush()->Color = RGB(0, 0, 128);
  mask.Canvas()->FillRect(Rect(0, 0, 4, 4));
  s->SetShadowParam(&colour, &mask, TPoint{1, 1}, TPoint{3, 3}, 2, 2, 2, 2);
  ASSERT_EQ(s->Buffer().pixels.size(), 16u);
  EXPECT_EQ(s->Buffer().pixels[0] >> 24, 128u);
  // A skin change leaves own pictures alone.
  s->SetSkinDataName("FormNoShadow");
  EXPECT_EQ(s->Buffer().pixels.size(), 16u);
  s->SetShadowParam(&colour, &odd, TPoint{1, 1}, TPoint{3, 3}, 2, 2, 2, 2);
  EXPECT_EQ(s->Buffer().width, 195);
}

TEST_F(Shadow, NoRecordNoShadow) {
  TForm f(nullptr);
  f.SetBounds(10, 10, 200, 150);
  auto* s = ShadowOn(&f);
  s->SetSkinDataName("NoSuchRecord");
  TForm g(nullptr);
  auto* t = new TZUTFormShadow(&g);  // no skin at all
  vcl::testing::ShowAndWait(&f);
  vcl::testing::ShowAndWait(&g);
  Tick();
  // The record of the first skin stays in use; a shadow that never had a picture shows nothing.
  ASSERT_NE(t->ShadowWindow(), nullptr);
  EXPECT_FALSE(t->ShadowWindow()->Widget()->isVisible());
}

// The skin container may go first: the shadow keeps its own copies of the pictures.
TEST_F(Shadow, OutlivesItsSkin) {
  TForm f(nullptr);
  f.SetBounds(10, 10, 200, 150);
  TZUTFormShadow* s;
  {
    TspCompressedStoredSkin st(nullptr);
    st.LoadFromCompressedFile(koa::skin::DefaultStoredSkinPath());
    TspSkinData own(nullptr);
    own.SetCompressedStoredSkin(&st);
    s = new TZUTFormShadow(&f);
    s->SetSkinData(&own);
  }
  EXPECT_EQ(s->SkinData(), nullptr);
  s->SetAlpha(128);
  s->SetHideOpaquePixels(false);
  EXPECT_FALSE(s->Buffer().pixels.empty());
}

}  // namespace
}  // namespace koa::components
