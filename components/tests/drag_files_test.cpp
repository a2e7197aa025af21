#include "components/drag_files.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QWidget>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/skin/skinctrls.h"
#include "platform/vcl/tests/test_env.h"

using namespace koa::vcl;

namespace koa::components {
namespace {

// Delivers a drop the way the window system does: to the widget under the point, or the nearest
// of its parents that takes drops. Returns whether some widget took the drop.
bool DropAt(TCustomForm* form, TControl* over, const std::vector<std::string>& paths) {
  QWidget* top = form->Widget()->window();
  const QPoint in_top = over->Widget()->mapTo(top, QPoint(over->Width() / 2, over->Height() / 2));
  QWidget* target = top->childAt(in_top);
  if (!target) target = top;
  while (target && !target->acceptDrops()) target = target->isWindow() ? nullptr : target->parentWidget();
  if (!target) return false;
  QMimeData data;
  QList<QUrl> urls;
  for (const auto& p : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(p)));
  data.setUrls(urls);
  const QPoint at = target->mapFrom(top, in_top);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

struct Kind {
  const char* name;
  std::function<TWinControl*(TComponent*)> make;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"combo box", [](TComponent* o) { return new koa::skin::TspSkinComboBox(o); }},
      {"frame", [](TComponent* o) { return new TFrame(o); }},
      {"list view", [](TComponent* o) { return new TListView(o); }},
      {"tree view", [](TComponent* o) { return new TTreeView(o); }},
      {"panel", [](TComponent* o) { return new TPanel(o); }},
      {"player window", [](TComponent* o) { return new TCustomControl(o); }},
  };
  return kinds;
}

const std::vector<std::string> kPaths = {"/media/dvd/VIDEO_TS", "/tmp/a b/ü.iso", "/x"};

TEST(ZUTDragFiles, DropsReachTheHandlerAndNotTheControl) {
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.name);
    TForm f(nullptr);
    f.SetBounds(0, 0, 400, 300);
    TWinControl* c = k.make(&f);
    c->SetParent(&f);
    c->SetBounds(20, 20, 200, 150);
    int own_drops = 0, own_other = 0;
    auto own = c->WindowProc;
    c->WindowProc = [&, own](TMessage& m) {
      if (m.Msg == WM_DROPFILES) ++own_drops;
      if (m.Msg == WM_USER + 7) ++own_other;
      own(m);
    };
    auto* d = new TspZUTDragFiles(&f);
    std::vector<std::vector<std::string>> got;
    d->OnDragFinish = [&](TObject* s, TStrings* list) {
      EXPECT_EQ(s, d);
      std::vector<std::string> v;
      for (int i = 0; i < list->Count(); ++i) v.push_back(list->Strings(i));
      got.push_back(v);
    };
    vcl::testing::ShowAndWait(&f);
    EXPECT_FALSE(DropAt(&f, c, kPaths));
    d->SetDADComponent(c);
    EXPECT_EQ(d->DragDropComponent(), c);
    EXPECT_TRUE(DropAt(&f, c, kPaths));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], kPaths);
    EXPECT_EQ(own_drops, 0);
    // Other messages still reach the control.
    c->Perform(WM_USER + 7, 0, 0);
    EXPECT_EQ(own_other, 1);
    // Without a handler the drop is still taken.
    d->OnDragFinish = nullptr;
    EXPECT_TRUE(DropAt(&f, c, kPaths));
    EXPECT_EQ(own_drops, 0);
    // Detached: no more drops, the control's own procedure is back.
    d->SetDADComponent(nullptr);
    EXPECT_EQ(d->DragDropComponent(), nullptr);
    EXPECT_FALSE(DropAt(&f, c, kPaths));
    c->Perform(WM_DROPFILES, 0, 0);
    EXPECT_EQ(own_drops, 1);
  }
}

TEST(ZUTDragFiles, MovingToAnotherControlRestoresTheFirst) {
  TForm f(nullptr);
  f.SetBounds(0, 0, 400, 300);
  auto* a = new TPanel(&f);
  a->SetParent(&f);
  a->SetBounds(0, 0, 100, 100);
  auto* b = new TListView(&f);
  b->SetParent(&f);
  b->SetBounds(150, 0, 200, 200);
  int a_own = 0;
  a->WindowProc = [&, own = a->WindowProc](TMessage& m) {
    if (m.Msg == WM_DROPFILES) ++a_own;
    own(m);
  };
  auto* d = new TspZUTDragFiles(&f);
  int drops = 0;
  d->OnDragFinish = [&](TObject*, TStrings*) { ++drops; };
  vcl::testing::ShowAndWait(&f);
  d->SetDADComponent(a);
  d->SetDADComponent(b);
  EXPECT_FALSE(DropAt(&f, a, kPaths));
  a->Perform(WM_DROPFILES, 0, 0);
  EXPECT_EQ(a_own, 1);
  EXPECT_EQ(drops, 0);
  EXPECT_TRUE(DropAt(&f, b, kPaths));
  EXPECT_EQ(drops, 1);
}

// Either one may go first; neither leaves the other with a dangling reference (the sanitizer
// build catches a use after free).
TEST(ZUTDragFiles, DestructionInEitherOrder) {
  {  // The control goes first: the target forgets it.
    TForm f(nullptr);
    auto* p = new TPanel(&f);
    p->SetParent(&f);
    auto* d = new TspZUTDragFiles(&f);
    d->SetDADComponent(p);
    delete p;
    EXPECT_EQ(d->DragDropComponent(), nullptr);
    delete d;
  }
  {  // The target goes first, the control lives on with its own procedure.
    TForm f(nullptr);
    auto* p = new TPanel(&f);
    p->SetParent(&f);
    int clicks = 0;
    p->OnClick = [&](TObject*) { ++clicks; };
    auto* d = new TspZUTDragFiles(nullptr);  // owned elsewhere, as a frame's control would be
    d->SetDADComponent(p);
    delete d;
    EXPECT_FALSE(p->Widget()->acceptDrops());
    p->Perform(WM_LBUTTONUP, 0, MakeLParam(1, 1));
    EXPECT_EQ(clicks, 1);
  }
  {  // Owned by the form, attached to a control on a frame: the form's teardown in either order.
    auto f = std::make_unique<TForm>(nullptr);
    auto* frame = new TFrame(f.get());
    frame->SetParent(f.get());
    auto* inner = new TCustomControl(frame);
    inner->SetParent(frame);
    auto* d = new TspZUTDragFiles(f.get());
    d->SetDADComponent(inner);
    f.reset();
  }
}

}  // namespace
}  // namespace koa::components
