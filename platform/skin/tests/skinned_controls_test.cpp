#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QTest>
#include <QTimer>

#include "platform/skin/skinctrls.h"
#include "platform/skin/skinextras.h"
#include "platform/vcl/tests/test_env.h"

namespace koa::skin {
using namespace koa::vcl;
namespace {

struct Skinned {
  TspCompressedStoredSkin stored{nullptr};
  TspSkinData data{nullptr};
  Skinned() {
    stored.LoadFromCompressedFile(DefaultStoredSkinPath());
    data.SetCompressedStoredSkin(&stored);
  }
};

TEST(SkinnedControls, DrawFromTheSkinAndTakeItsFont) {
  Skinned skin;
  TForm f(nullptr);
  f.SetBounds(0, 0, 200, 100);
  auto* b = new TspSkinButton(&f);
  b->SetParent(&f);
  b->SetBounds(10, 10, 100, 25);
  b->SetCaption("OK");
  QImage plain = b->Widget()->grab().toImage();
  b->Skin.SetSkinData(&skin.data);
  QImage skinned = b->Widget()->grab().toImage();
  // The corner pixel comes from the skin's button picture (its frame colour).
  TBitmap* pic = skin.data.Pictures(skin.data.GetControl("button")->PictureIndex);
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(QColor(skinned.pixel(0, 12)).rgb() & 0xFFFFFF,
            QColor(pic->Image().pixel(0, 12)).rgb() & 0xFFFFFF);
  EXPECT_NE(plain, skinned);
  EXPECT_EQ(b->Font()->Name(), "Tahoma");
  EXPECT_EQ(b->Font()->Height(), -13);
  // No record of that name: the plain look again; the container going away: the same.
  b->Skin.SetSkinDataName("nosuchrecord");
  EXPECT_EQ(b->Skin.Record(), nullptr);
  b->Skin.SetSkinDataName("button");
  {
    auto* temp = new TspSkinData(nullptr);
    b->Skin.SetSkinData(temp);
    delete temp;
  }
  EXPECT_EQ(b->Skin.SkinData(), nullptr);
  // A skinned button is a button: its modal result and click work as before.
  int clicks = 0;
  b->OnClick = [&](TObject*) { ++clicks; };
  b->ModalResult = mrOk;
  b->Click();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(f.ModalResult(), mrOk);
}

TEST(SkinnedControls, ScrollBarPartsComeFromTheSkin) {
  Skinned skin;
  TForm f(nullptr);
  auto* sb = new TspSkinScrollBar(&f);
  sb->SetParent(&f);
  sb->SetBounds(0, 0, 200, 17);
  sb->SetParams(0, 0, 100);
  sb->SetPageSize(10);
  sb->Skin.SetSkinData(&skin.data);
  auto* rec = dynamic_cast<TspDataSkinScrollBarControl*>(skin.data.GetControl("hscrollbar"));
  ASSERT_NE(rec, nullptr);
  const QImage& pic = skin.data.Pictures(rec->PictureIndex)->Image();
  QImage shot = sb->Widget()->grab().toImage();
  // Far right of the track (left of the down button) shows the track picture's middle.
  const QRgb track = pic.pixel(rec->TrackArea.Left + 8, 8);
  EXPECT_EQ(shot.pixel(150, 8) & 0xFFFFFF, track & 0xFFFFFF);
  // The thumb sits at the start of the track and shows the thumb picture's middle.
  const QRgb thumb = pic.pixel(rec->ThumbRect.Left + 8, 8);
  bool thumb_seen = false;
  for (int x = 17; x < 60; ++x)
    thumb_seen = thumb_seen || (shot.pixel(x, 8) & 0xFFFFFF) == (thumb & 0xFFFFFF);
  EXPECT_TRUE(thumb_seen);
}

TEST(SkinnedControls, ComboBoxFaceComesFromTheSkin) {
  Skinned skin;
  TForm f(nullptr);
  auto* c = new TspSkinComboBox(&f);
  c->SetParent(&f);
  c->SetBounds(0, 0, 150, 21);
  c->Items()->SetCommaText("Drive,Folder");
  c->SetItemIndex(0);
  QImage plain = c->Widget()->grab().toImage();
  c->Skin.SetSkinData(&skin.data);
  QImage shot = c->Widget()->grab().toImage();
  auto* rec = dynamic_cast<TspDataSkinComboBox*>(skin.data.GetControl("combobox"));
  ASSERT_NE(rec, nullptr);
  const QImage& pic = skin.data.Pictures(rec->PictureIndex)->Image();
  EXPECT_NE(plain, shot);
  // The left edge is the frame of the skin's picture.
  EXPECT_EQ(shot.pixel(0, 10) & 0xFFFFFF, pic.pixel(rec->SkinRect.Left, 10) & 0xFFFFFF);
}

// The focus shows: the combo box's chosen entry lies on the skin's focused-item picture, the list
// and tree views have a frame two pixels wide in the highlight colour; without the focus neither.
TEST(SkinnedControls, FocusIsDrawnOnComboBoxAndViews) {
  Skinned skin;
  TForm f(nullptr);
  f.SetBounds(0, 0, 400, 300);
  auto* c = new TspSkinComboBox(&f);
  c->SetParent(&f);
  c->SetBounds(10, 10, 150, 21);
  c->Items()->SetCommaText("A,B");
  c->SetItemIndex(0);
  c->Skin.SetSkinData(&skin.data);
  auto* lv = new TspSkinListView(&f);
  lv->SetParent(&f);
  lv->SetBounds(10, 40, 150, 100);
  auto* tv = new TspSkinTreeView(&f);
  tv->SetParent(&f);
  tv->SetBounds(200, 40, 150, 100);
  vcl::testing::ShowAndWait(&f);
  auto* rec = dynamic_cast<TspDataSkinComboBox*>(skin.data.GetControl("combobox"));
  ASSERT_NE(rec, nullptr);
  const QImage& pic = skin.data.Pictures(rec->PictureIndex)->Image();
  const QRgb focus_item = pic.pixel(rec->FocusItemRect.Left + 4, rec->FocusItemRect.Top + 6) & 0xFFFFFF;
  // A point of the entry's area right of its text.
  auto item_pixel = [&] { return c->Widget()->grab().toImage().pixel(110, 10) & 0xFFFFFF; };
  // Whether the view's border, two pixels wide, is in the highlight colour.
  auto focus_frame = [](TControl* view) {
    const QImage shot = view->Widget()->grab().toImage();
    const QRgb highlight = vcl::ToQColor(clHighlight).rgb() & 0xFFFFFF;
    for (QPoint p :
         {QPoint(0, 50), QPoint(1, 50), QPoint(75, 0), QPoint(75, 1), QPoint(148, 50), QPoint(75, 98)})
      if ((shot.pixel(p) & 0xFFFFFF) != highlight) return false;
    return true;
  };
  EXPECT_NE(item_pixel(), focus_item);
  EXPECT_FALSE(focus_frame(lv));
  EXPECT_FALSE(focus_frame(tv));
  c->SetFocus();
  QApplication::processEvents();
  ASSERT_TRUE(c->Focused());
  EXPECT_EQ(item_pixel(), focus_item);
  lv->SetFocus();
  QApplication::processEvents();
  ASSERT_TRUE(lv->Focused());
  EXPECT_NE(item_pixel(), focus_item);
  EXPECT_TRUE(focus_frame(lv));
  tv->SetFocus();
  QApplication::processEvents();
  EXPECT_TRUE(focus_frame(tv));
  EXPECT_FALSE(focus_frame(lv));
}

// The skinned buttons and check boxes show their focus as clearly as the views do: a frame two
// pixels wide in the highlight colour (inside a button's edge, around a check box and its text);
// without the focus none. The skinned combo box's button carries the drop-down arrow.
TEST(SkinnedControls, FocusIsDrawnOnButtonsAndCheckBoxesAndTheComboBoxShowsItsArrow) {
  Skinned skin;
  TForm f(nullptr);
  f.SetBounds(0, 0, 400, 200);
  auto* b = new TspSkinButton(&f);
  b->SetParent(&f);
  b->SetBounds(10, 10, 100, 25);
  b->SetCaption("Browse");
  b->Skin.SetSkinData(&skin.data);
  auto* cb = new TspSkinCheckRadioBox(&f);
  cb->SetParent(&f);
  cb->SetBounds(10, 50, 330, 18);
  cb->SetCaption("Delete temporary files");
  cb->Skin.SetSkinData(&skin.data);
  auto* c = new TspSkinComboBox(&f);
  c->SetParent(&f);
  c->SetBounds(10, 80, 220, 22);
  c->Items()->SetCommaText("A,B");
  c->SetItemIndex(0);
  c->Skin.SetSkinData(&skin.data);
  vcl::testing::ShowAndWait(&f);
  const QRgb highlight = vcl::ToQColor(clHighlight).rgb() & 0xFFFFFF;
  // Whether every point given is in the highlight colour.
  auto framed = [&](TControl* control, std::initializer_list<QPoint> points) {
    const QImage shot = control->Widget()->grab().toImage();
    for (QPoint p : points)
      if ((shot.pixel(p) & 0xFFFFFF) != highlight) return false;
    return true;
  };
  const auto button_frame = {QPoint(2, 12),  QPoint(3, 12),  QPoint(50, 2),  QPoint(50, 3),
                             QPoint(97, 12), QPoint(96, 12), QPoint(50, 22), QPoint(50, 21)};
  const auto check_frame = {QPoint(0, 9), QPoint(1, 9),  QPoint(6, 0),
                            QPoint(6, 1), QPoint(6, 17), QPoint(6, 16)};
  c->SetFocus();
  QApplication::processEvents();
  ASSERT_TRUE(c->Focused());
  EXPECT_FALSE(framed(b, button_frame));
  EXPECT_FALSE(framed(cb, check_frame));
  b->SetFocus();
  QApplication::processEvents();
  ASSERT_TRUE(b->Focused());
  EXPECT_TRUE(framed(b, button_frame));
  EXPECT_FALSE(framed(cb, check_frame));
  cb->SetFocus();
  QApplication::processEvents();
  ASSERT_TRUE(cb->Focused());
  EXPECT_TRUE(framed(cb, check_frame));
  EXPECT_FALSE(framed(b, button_frame));
  // The arrow's middle, in the button at the right edge, is in the text colour.
  auto* rec = dynamic_cast<TspDataSkinComboBox*>(skin.data.GetControl("combobox"));
  ASSERT_NE(rec, nullptr);
  const int bw = rec->ButtonRect.Width();
  ASSERT_GT(bw, 0);
  const QImage face = c->Widget()->grab().toImage();
  EXPECT_EQ(face.pixel(220 - bw / 2 - 2, 11) & 0xFFFFFF, vcl::ToQColor(clWindowText).rgb() & 0xFFFFFF);
}

TEST(SkinnedControls, ViewsTakeTheRecordsFontAndBackground) {
  Skinned skin;
  TForm f(nullptr);
  auto* tv = new TspSkinTreeView(&f);
  tv->SetParent(&f);
  auto* rec = dynamic_cast<TspDataSkinTreeView*>(skin.data.GetControl("treeview"));
  ASSERT_NE(rec, nullptr);
  rec->BGColor = koa::vcl::RGB(1, 2, 3);
  tv->Skin.SetSkinData(&skin.data);
  EXPECT_EQ(tv->Widget()->palette().color(QPalette::Base), QColor(1, 2, 3));
  EXPECT_EQ(tv->Font()->Name(), rec->Font.FontName);
  tv->Skin.SetUseSkinFont(false);
  tv->Skin.DefaultFont()->SetName("Courier");
  tv->Skin.SetUseSkinFont(false);
  tv->Skin.SetSkinDataName("treeview");
  tv->Skin.SetSkinData(nullptr);
  EXPECT_EQ(tv->Font()->Name(), "Courier");
}

TEST(SkinnedForm, ShortCutEventAndCaptionDoubleClick) {
  TForm f(nullptr);
  f.SetBounds(0, 0, 300, 200);
  auto* sf = new TspDynamicSkinForm(&f);
  sf->SetMinHeight(190);
  EXPECT_EQ(f.Height(), 200);
  f.SetHeight(100);
  EXPECT_EQ(f.Height(), 190);
  std::vector<std::string> log;
  sf->OnShortCut = [&](TWMKey& k, bool& handled) {
    if (k.CharCode == VK_ESCAPE) {
      f.SetModalResult(mrCancel);
      handled = true;
      log.push_back("esc");
    }
  };
  sf->OnMaximize = [&](TObject*) { log.push_back("max"); };
  sf->OnRestore = [&](TObject*) { log.push_back("restore"); };
  QTimer::singleShot(0, [&] { testing::SendKey(&f, Qt::Key_Escape); });
  EXPECT_EQ(f.ShowModal(), mrCancel);
  f.Perform(WM_NCLBUTTONDBLCLK, HTCAPTION, MakeLParam(50, 5));
  EXPECT_EQ(sf->WindowState(), 2);
  f.Perform(WM_NCLBUTTONDBLCLK, HTCAPTION, MakeLParam(50, 5));
  EXPECT_EQ(sf->WindowState(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"esc", "max", "restore"}));
  sf->Sizeable = false;
  f.Perform(WM_NCLBUTTONDBLCLK, HTCAPTION, 0);
  EXPECT_EQ(sf->WindowState(), 0);
}

TEST(SkinnedForm, WindowStateChangesFromTheWindowRaiseItsEvents) {
  TForm f(nullptr);
  f.SetBounds(10, 10, 300, 200);
  auto* sf = new TspDynamicSkinForm(&f);
  std::vector<std::string> log;
  sf->OnMaximize = [&](TObject*) { log.push_back("max"); };
  sf->OnRestore = [&](TObject*) { log.push_back("restore"); };
  testing::ShowAndWait(&f);
  f.Widget()->showMaximized();  // as the window manager's maximise button does
  Application->ProcessMessages();
  EXPECT_EQ(f.WindowState(), wsMaximized);
  f.Widget()->showNormal();
  Application->ProcessMessages();
  EXPECT_EQ(f.WindowState(), wsNormal);
  EXPECT_EQ(log, (std::vector<std::string>{"max", "restore"}));
  f.Hide();
}

// A combo box whose owner refuses clicks in its list, the way a before-change event does.
class RefusingCombo : public TspSkinCustomComboBox {
 public:
  using TspSkinCustomComboBox::TspSkinCustomComboBox;
  bool refuse = false;
  std::vector<int> asked;

 protected:
  void MouseUp(TMouseButton b, TShiftState s, int x, int y) override {
    if (Tracking() && OverList()) {
      asked.push_back(ListBoxItemIndex());
      if (refuse) SetOverList(false);
    }
    TspSkinCustomComboBox::MouseUp(b, s, x, y);
  }
};

// The track bar answers the mouse and the mouse messages sent to it alike: a press on the thumb
// drags it, a click elsewhere jumps there only with JumpWhenClick, every change is reported.
TEST(SkinnedTrackBar, DragsTheThumbAndJumpsToAClickWhenAsked) {
  TForm f(nullptr);
  f.SetBounds(0, 0, 300, 100);
  auto* t = new TspSkinTrackBar(&f);
  t->SetParent(&f);
  t->SetBounds(10, 10, 111, 17);
  ASSERT_EQ(t->ThumbWidth(), 11);
  t->SetParams(0, 0, t->TrackWidth() - t->ThumbWidth());  // one value per pixel: 0..100
  ASSERT_EQ(t->Max(), 100);
  std::vector<int> changes;
  t->OnChange = [&](TObject*) { changes.push_back(t->Position()); };
  const struct { int x, value; } at[] = {{0, 0}, {5, 0}, {6, 1}, {60, 55}, {105, 100}, {200, 100}, {-7, 0}};
  for (const auto& a : at) EXPECT_EQ(t->ValueAt(a.x), a.value) << a.x;
  auto send = [&](unsigned msg, int x) {
    t->Perform(msg, msg == WM_LBUTTONUP ? 0 : MK_LBUTTON, MakeLParam(x, 8));
  };
  // A click beside the thumb: no jump without JumpWhenClick.
  send(WM_LBUTTONDOWN, 60);
  send(WM_LBUTTONUP, 60);
  EXPECT_EQ(t->Position(), 0);
  t->JumpWhenClick = true;
  send(WM_LBUTTONDOWN, 60);
  EXPECT_FALSE(t->Dragging());
  send(WM_LBUTTONUP, 60);
  EXPECT_EQ(t->Position(), 55);
  // A press on the thumb drags it, keeping the point it was taken at; the release ends the drag
  // where it is (no jump).
  send(WM_LBUTTONDOWN, 57);
  EXPECT_TRUE(t->Dragging());
  send(WM_MOUSEMOVE, 67);
  EXPECT_EQ(t->Position(), 65);
  send(WM_MOUSEMOVE, 500);
  EXPECT_EQ(t->Position(), 100);
  send(WM_LBUTTONUP, 300);
  EXPECT_FALSE(t->Dragging());
  send(WM_MOUSEMOVE, 20);
  EXPECT_EQ(t->Position(), 100);
  EXPECT_EQ(changes, (std::vector<int>{55, 65, 100}));
  // The range moves the position into it; a disabled bar ignores the mouse.
  t->SetMax(40);
  EXPECT_EQ(t->Position(), 40);
  t->SetEnabled(false);
  send(WM_LBUTTONDOWN, 2);
  send(WM_LBUTTONUP, 2);
  EXPECT_EQ(t->Position(), 40);
  // Real mouse events do the same.
  t->SetEnabled(true);
  testing::ShowAndWait(&f);
  QTest::mouseClick(t->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 8));
  EXPECT_EQ(t->Position(), 0);
}

TEST(SkinnedSpinEdit, StepsTheValueInsideItsRange) {
  TForm f(nullptr);
  auto* e = new TspSkinSpinEdit(&f);
  e->SetParent(&f);
  e->SetMinValue(1);
  e->SetMaxValue(16304);
  std::vector<int> changes;
  e->OnChange = [&](TObject*) { changes.push_back(e->Value()); };
  e->SetValue(4370);
  e->SetValue(99999);
  EXPECT_EQ(e->Value(), 16304);
  e->SetMaxValue(100);
  EXPECT_EQ(e->Value(), 100);
  EXPECT_EQ(e->Caption(), "100");
  e->SetCaption("42");
  e->SetCaption("many");
  EXPECT_EQ(e->Value(), 42);
  e->SetCaption("100");
  testing::ShowAndWait(&f);
  e->Widget()->setFocus();
  QTest::keyClick(e->Widget(), Qt::Key_Down);
  EXPECT_EQ(e->Value(), 99);
  EXPECT_EQ(changes, (std::vector<int>{4370, 16304, 100, 42, 100, 99}));
}

TEST(SkinnedComboBox, RefusedClickKeepsTheListOpenAndTheSelection) {
  TForm f(nullptr);
  f.SetBounds(0, 0, 300, 300);
  auto* c = new RefusingCombo(&f);
  c->SetParent(&f);
  c->SetBounds(10, 10, 200, 21);
  c->Items()->SetCommaText("a,b,c,d");
  c->SetItemIndex(0);
  std::vector<std::string> events;
  c->OnClick = [&](TObject*) { events.push_back("click"); };
  c->OnChange = [&](TObject*) { events.push_back("change"); };
  testing::ShowAndWait(&f);
  c->SetDroppedDown(true);
  Application->ProcessMessages();
  ASSERT_TRUE(c->DroppedDown());
  auto* qc = static_cast<QComboBox*>(c->Widget());
  QAbstractItemView* view = qc->view();
  QRect row2 = view->visualRect(qc->model()->index(2, 0));
  c->refuse = true;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, row2.center());
  Application->ProcessMessages();
  EXPECT_TRUE(c->DroppedDown());
  EXPECT_EQ(c->ItemIndex(), 0);
  EXPECT_TRUE(events.empty());
  c->refuse = false;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, row2.center());
  Application->ProcessMessages();
  EXPECT_FALSE(c->DroppedDown());
  EXPECT_EQ(c->ItemIndex(), 2);
  EXPECT_EQ(events, (std::vector<std::string>{"click", "change"}));
  ASSERT_EQ(c->asked.size(), 2u);
  EXPECT_EQ(c->asked[0], 2);
}

TEST(SkinnedComboBox, WheelMovesOneEntryInTheFixedStyle) {
  TForm f(nullptr);
  auto* c = new TspSkinComboBox(&f);
  c->SetParent(&f);
  c->Items()->SetCommaText("a,b,c");
  c->SetItemIndex(1);
  int clicks = 0;
  c->OnClick = [&](TObject*) { ++clicks; };
  EXPECT_EQ(c->Perform(WM_MOUSEWHEEL, MakeWParam(0, 0), 0), 0);  // a delta of 0 goes down
  EXPECT_EQ(c->ItemIndex(), 2);
  c->Perform(WM_MOUSEWHEEL, MakeWParam(0, -120), 0);  // already at the end
  EXPECT_EQ(c->ItemIndex(), 2);
  c->Perform(WM_MOUSEWHEEL, MakeWParam(0, 120), 0);
  EXPECT_EQ(c->ItemIndex(), 1);
  EXPECT_EQ(clicks, 2);
  c->SetStyle(csDropDown);
  c->Perform(WM_MOUSEWHEEL, MakeWParam(0, 120), 0);
  EXPECT_EQ(c->ItemIndex(), 1);
  c->SetListBoxAlphaBlendValueByte(255);
  EXPECT_EQ(c->ListBoxAlphaBlendValueByte(), 255);
  TspSkinComboBox fresh(nullptr);
  EXPECT_EQ(fresh.ListBoxAlphaBlendValueByte(), 200);
}

}  // namespace
}  // namespace koa::skin

namespace koa::skin {
using namespace koa::vcl;
namespace {

TEST(SkinnedComboBox, OwnerDrawsTheFaceAndTheRows) {
  TForm f(nullptr);
  f.SetBounds(0, 0, 300, 300);
  auto* c = new TspSkinComboBox(&f);
  c->SetParent(&f);
  c->SetBounds(10, 10, 200, 44);
  c->Items()->SetCommaText("Entire,Movie");
  c->SetListBoxItemHeight(40);
  std::vector<std::string> drawn;
  c->OnComboBoxDrawItem = [&](TCanvas* cv, int i, TRect r, TOwnerDrawState st) {
    drawn.push_back("face " + std::to_string(i) + (st.Contains(odComboBoxEdit) ? " edit" : ""));
    cv->Brush()->Color = clRed;
    cv->FillRect(r);
  };
  c->OnListBoxDrawItem = [&](TCanvas* cv, int i, TRect r, TOwnerDrawState) {
    drawn.push_back("row " + std::to_string(i) + " h" + std::to_string(r.Height()));
  };
  c->SetItemIndex(1);
  QImage face = c->Widget()->grab().toImage();
  EXPECT_EQ(QColor(face.pixel(20, 20)), QColor(Qt::red));
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back(), "face 1 edit");
  testing::ShowAndWait(&f);
  drawn.clear();
  c->SetDroppedDown(true);
  auto* qc = static_cast<QComboBox*>(c->Widget());
  const QImage rows = qc->view()->viewport()->grab().toImage();
  c->SetDroppedDown(false);
  EXPECT_NE(std::find(drawn.begin(), drawn.end(), "row 0 h40"), drawn.end());
  EXPECT_NE(std::find(drawn.begin(), drawn.end(), "row 1 h40"), drawn.end());
  // The owner draws nothing behind its rows: the list lays the background, and the highlighted
  // row (the chosen one) stands out from the others, so text in the highlight colour shows.
  const double scale = rows.devicePixelRatio();
  const QColor plain(rows.pixel(5 * scale, 20 * scale)), chosen(rows.pixel(5 * scale, 60 * scale));
  EXPECT_NE(plain, chosen);
  EXPECT_NE(chosen, QColor(Qt::white));
}

}  // namespace
}  // namespace koa::skin
