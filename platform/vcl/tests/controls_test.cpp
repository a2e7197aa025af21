#include <gtest/gtest.h>

#include "platform/vcl/tests/test_env.h"

namespace koa::vcl {
namespace {

TEST(Layout, AnchorsKeepDistancesWhenTheParentGrows) {
  TForm f(nullptr);
  f.SetClientWidth(353);
  f.SetClientHeight(158);
  struct Case {
    TAnchors anchors;
    TRect expected;  // after the client area grows by 40 x 30
  };
  const Case cases[] = {
      {{akLeft, akTop}, Bounds(20, 124, 100, 25)},
      {{akLeft, akBottom}, Bounds(20, 154, 100, 25)},
      {{akRight, akBottom}, Bounds(60, 154, 100, 25)},
      {{akLeft, akTop, akRight, akBottom}, Bounds(20, 124, 140, 55)},
      {{}, Bounds(40, 139, 100, 25)},  // no anchor: keeps its place relative to the centre
  };
  std::vector<TButton*> buttons;
  for (const Case& c : cases) {
    auto* b = new TButton(&f);
    b->SetParent(&f);
    b->SetBounds(20, 124, 100, 25);
    b->SetAnchors(c.anchors);
    buttons.push_back(b);
  }
  f.SetClientHeight(188);
  f.SetClientWidth(393);
  for (std::size_t i = 0; i < buttons.size(); ++i)
    EXPECT_EQ(buttons[i]->BoundsRect(), cases[i].expected) << i;
  // Shrinking back restores the designed places; moving a control re-bases it.
  f.SetClientHeight(158);
  f.SetClientWidth(353);
  EXPECT_EQ(buttons[1]->Top(), 124);
  buttons[1]->SetTop(100);
  f.SetClientHeight(171);
  EXPECT_EQ(buttons[1]->Top(), 113);
}

TEST(Layout, AlignFillsEdgesInOrderAndClientTakesTheRest) {
  TForm f(nullptr);
  f.SetClientWidth(400);
  f.SetClientHeight(300);
  auto make = [&](TAlign a, int size) {
    auto* p = new TPanel(&f);
    p->SetParent(&f);
    p->SetBounds(0, 0, size, size);
    p->SetAlign(a);
    return p;
  };
  TPanel* top = make(alTop, 30);
  TPanel* bottom = make(alBottom, 20);
  TPanel* left = make(alLeft, 50);
  TPanel* client = make(alClient, 10);
  EXPECT_EQ(top->BoundsRect(), Bounds(0, 0, 400, 30));
  EXPECT_EQ(bottom->BoundsRect(), Bounds(0, 280, 400, 20));
  EXPECT_EQ(left->BoundsRect(), Bounds(0, 30, 50, 250));
  EXPECT_EQ(client->BoundsRect(), Bounds(50, 30, 350, 250));
  f.SetClientHeight(400);
  EXPECT_EQ(bottom->Top(), 380);
  EXPECT_EQ(client->Height(), 350);
  // A panel's border narrows the area its children fill.
  top->SetBorderWidth(3);
  top->BevelOuter = bvNone;
  auto* inner = new TPanel(&f);
  inner->SetParent(top);
  inner->SetAlign(alClient);
  EXPECT_EQ(inner->BoundsRect(), Bounds(3, 3, 394, 24));
}

TEST(Labels, AutoSizeFitsTheTextAndWordWrapGrowsDownward) {
  testing::ScopedFixedMetrics metrics;  // 6 px per character, 13 px per line
  TForm f(nullptr);
  auto* l = new TLabel(&f);
  l->SetParent(&f);
  l->SetCaption("Hello");
  EXPECT_EQ(l->Width(), 30);
  EXPECT_EQ(l->Height(), 13);
  l->SetCaption("one\ntwo lines");
  EXPECT_EQ(l->Width(), 54);
  EXPECT_EQ(l->Height(), 26);

  auto* w = new TLabel(&f);
  w->SetParent(&f);
  w->SetWordWrap(true);
  w->SetBounds(78, 13, 60, 13);
  w->SetCaption("aaaa bbbb cccc dddd");  // "aaaa bbbb" is 54 px; two words per line
  EXPECT_EQ(w->Lines(), (std::vector<std::string>{"aaaa bbbb", "cccc dddd"}));
  EXPECT_EQ(w->Width(), 60);
  EXPECT_EQ(w->Height(), 26);
  w->SetWidth(30);  // one word per line now
  EXPECT_EQ(w->Height(), 52);
  // A word wider than the label stands alone; constraints keep a minimum.
  w->Constraints()->MinHeight = 85;
  w->SetCaption("x");
  EXPECT_EQ(w->Height(), 85);
  w->SetCaption("abcdefghij k");
  EXPECT_EQ(w->Lines(), (std::vector<std::string>{"abcdefghij", "k"}));
  EXPECT_EQ(w->Height(), 85);
}

// A long path in a wrapped text is broken to the label's width, after a "/" where one is near.
TEST(Labels, LongWordsAreBrokenToTheWidthWhenAsked) {
  testing::ScopedFixedMetrics metrics;  // 6 px per character: 5 characters in 30 px
  TForm f(nullptr);
  auto* l = new TLabel(&f);
  l->SetParent(&f);
  l->SetWordWrap(true);
  l->SetBreakLongWords(true);
  l->SetBounds(0, 0, 30, 13);
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"abcdefghij k", {"abcde", "fghij", "k"}},
      {"/aa/bbbbbbb/c", {"/aa/", "bbbbb", "bb/c"}},
      {"ab cdefghijkl", {"ab", "cdefg", "hijkl"}},
      // Two bytes a character here: never broken inside one.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    l->SetCaption(c.text);
    EXPECT_EQ(l->Lines(), c.lines) << c.text;
    EXPECT_EQ(l->Height(), 13 * static_cast<int>(c.lines.size())) << c.text;
  }
}

TEST(Controls, MouseMessagesRaiseEventsAndAClick) {
  TForm f(nullptr);
  f.SetBounds(0, 0, 200, 100);
  auto* p = new TPanel(&f);
  p->SetParent(&f);
  p->SetBounds(10, 10, 100, 50);
  std::vector<std::string> log;
  p->OnMouseDown = [&](TObject*, TMouseButton b, TShiftState, int x, int y) {
    log.push_back("down " + std::to_string(b) + " " + std::to_string(x) + "," + std::to_string(y));
  };
  p->OnMouseUp = [&](TObject*, TMouseButton, TShiftState, int, int) { log.push_back("up"); };
  p->OnClick = [&](TObject*) { log.push_back("click"); };
  testing::ShowAndWait(&f);
  testing::Click(p, QPoint(7, 9));
  testing::Click(p, QPoint(7, 9), Qt::RightButton);
  EXPECT_EQ(log, (std::vector<std::string>{"down 0 7,9", "up", "click", "down 1 7,9", "up"}));
  // Messages sent by code go through the same window procedure and the hooks.
  std::vector<unsigned> hooked;
  int id = AddCallWndProcRetHook([&](TWinControl* w, TMessage& m) {
    if (w == p) hooked.push_back(m.Msg);
  });
  p->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MakeLParam(1, 2));
  RemoveWndProcHook(id);
  p->Perform(WM_LBUTTONUP, 0, MakeLParam(1, 2));
  EXPECT_EQ(hooked, (std::vector<unsigned>{WM_LBUTTONDOWN}));
  EXPECT_EQ(log.back(), "click");
}

TEST(Controls, WheelHandledProtocol) {
  TForm f(nullptr);
  auto* lb = new TListBox(&f);
  lb->SetParent(&f);
  std::vector<std::string> log;
  bool handle = false;
  lb->OnMouseWheel = [&](TObject*, TShiftState, int delta, const TPoint&, bool& handled) {
    log.push_back("wheel " + std::to_string(delta));
    handled = handle;
  };
  lb->OnMouseWheelUp = [&](TObject*, TShiftState, const TPoint&, bool&) { log.push_back("up"); };
  lb->OnMouseWheelDown = [&](TObject*, TShiftState, const TPoint&, bool&) { log.push_back("down"); };
  EXPECT_EQ(lb->Perform(WM_MOUSEWHEEL, MakeWParam(0, -120), 0), 0);
  lb->Perform(WM_MOUSEWHEEL, MakeWParam(0, 120), 0);
  handle = true;
  EXPECT_EQ(lb->Perform(WM_MOUSEWHEEL, MakeWParam(0, 120), 0), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"wheel -120", "down", "wheel 120", "up", "wheel 120"}));
}

TEST(Controls, ParentDestroyedFirstLeavesChildrenOfOtherOwnersIntact) {
  TComponent owner(nullptr);
  auto* panel = new TPanel(&owner);
  TForm other(nullptr);
  auto* b = new TButton(&other);  // owned by another form, placed on the panel
  b->SetParent(panel);
  delete panel;
  EXPECT_EQ(b->Parent(), nullptr);
  b->SetParent(&other);
  EXPECT_EQ(other.ControlCount(), 1);
}

}  // namespace
}  // namespace koa::vcl

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace koa::vcl {
namespace {

void DropFiles(TControl* c, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(c->Widget(), &enter);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(c->Widget(), &drop);
}

TEST(Controls, DroppedFilesReachAReplacedWindowProcedure) {
  TForm f(nullptr);
  auto* p = new TPanel(&f);
  p->SetParent(&f);
  std::vector<std::vector<std::string>> drops;
  int passed_on = 0;
  // Take the panel's messages ahead of it, as a drop-target component does.
  TControl::TWndMethod saved = p->WindowProc;
  p->WindowProc = [&](TMessage& m) {
    if (m.Msg == WM_DROPFILES) {
      HDROP d = DropOf(m.WParam);
      std::vector<std::string> files;
      for (unsigned i = 0; i < DragQueryFileCount(d); ++i) files.push_back(DragQueryFileName(d, i));
      DragFinish(d);
      drops.push_back(files);
      return;
    }
    ++passed_on;
    saved(m);
  };
  DropFiles(p, {QUrl::fromLocalFile("/media/dvd/VIDEO_TS"), QUrl::fromLocalFile("/tmp/a b.iso")});
  EXPECT_TRUE(drops.empty());  // not accepting yet
  DragAcceptFiles(p, true);
  DropFiles(p, {QUrl::fromLocalFile("/media/dvd/VIDEO_TS"), QUrl::fromLocalFile("/tmp/a b.iso")});
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], (std::vector<std::string>{"/media/dvd/VIDEO_TS", "/tmp/a b.iso"}));
  // Other messages still reach the panel through the saved procedure.
  int clicks = 0;
  p->OnClick = [&](TObject*) { ++clicks; };
  p->Perform(WM_LBUTTONUP, 0, MakeLParam(1, 1));
  EXPECT_EQ(clicks, 1);
  EXPECT_GT(passed_on, 0);
  p->WindowProc = saved;
  DragAcceptFiles(p, false);
  DropFiles(p, {QUrl::fromLocalFile("/x")});
  EXPECT_EQ(drops.size(), 1u);
}

}  // namespace
}  // namespace koa::vcl

#include <QWidget>

namespace koa::vcl {
namespace {

// Screen readers and tests find controls by caption; a control that shows data (an edit, a list) by
// the text of the label that names it, else by its hint; never by its component name.
TEST(Controls, AccessibleNameIsTheCaptionOrTheLabelOrTheHint) {
  TForm f(nullptr);
  auto* b = new TButton(&f);
  b->SetParent(&f);
  b->SetCaption("&Browse");
  auto* e = new TEdit(&f);
  e->SetParent(&f);
  e->SetName("edTempFolder");
  e->SetCaption("/home/me/Videos");
  auto* c = new TComboBox(&f);
  c->SetParent(&f);
  c->SetHint(" Select the input DVD-drive or a folder \n on the disk");
  auto* p = new TPanel(&f);
  p->SetParent(&f);
  p->SetName("pnlBackground");
  p->ShowCaption = false;
  auto name = [](TControl* x) { return x->Widget()->accessibleName().toStdString(); };
  EXPECT_EQ(name(b), "Browse");
  EXPECT_EQ(name(e), "");
  EXPECT_EQ(name(c), "Select the input DVD-drive or a folder on the disk");
  EXPECT_EQ(name(p), "");
  b->SetCaption("Start copying !");
  EXPECT_EQ(name(b), "Start copying !");
  // A label names its control, also after a new text, and no longer once it names another.
  auto* l = new TLabel(&f);
  l->SetParent(&f);
  l->SetCaption("Select folder for temporary files:");
  l->SetFocusControl(e);
  EXPECT_EQ(name(e), "Select folder for temporary files:");
  l->SetCaption("Temporary folder:");
  EXPECT_EQ(name(e), "Temporary folder:");
  l->SetFocusControl(c);
  EXPECT_EQ(name(e), "");
  EXPECT_EQ(name(c), "Temporary folder:");
  // A control that goes first leaves the label with nothing to name.
  delete c;
  l->SetCaption("Languages:");
  EXPECT_EQ(l->FocusControl(), nullptr);
}

}  // namespace
}  // namespace koa::vcl

#include <QMouseEvent>

namespace koa::vcl {
namespace {

// A double click is handled where it was made, wherever the pointer has gone since (a busy program
// handles it late).
TEST(Controls, DoubleClickKnowsWhereItWasMade) {
  TForm f(nullptr);
  auto* p = new TPanel(&f);
  p->SetParent(&f);
  p->SetBounds(0, 0, 100, 50);
  TPoint seen{-1, -1};
  p->OnDblClick = [&](TObject*) { seen = p->MessagePos(); };
  const QPointF at(12, 7), global = p->Widget()->mapToGlobal(QPointF(12, 7));
  for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick}) {
    QMouseEvent e(t, at, global, Qt::LeftButton,
                  t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(p->Widget(), &e);
  }
  EXPECT_EQ(seen.X, 12);
  EXPECT_EQ(seen.Y, 7);
}

}  // namespace
}  // namespace koa::vcl
