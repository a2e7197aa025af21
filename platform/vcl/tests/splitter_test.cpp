#include "platform/vcl/splitter.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include "platform/vcl/extctrls.h"
#include "platform/vcl/tests/test_env.h"

namespace koa::vcl {
namespace {

// A 400-pixel form: a left panel of 200, the splitter, and a panel filling the rest.
struct Layout {
  TForm form{nullptr};
  TPanel* left = new TPanel(&form);
  TSplitter* splitter = new TSplitter(&form);
  TPanel* rest = new TPanel(&form);
  Layout(TAlign side = alLeft) {
    form.SetBounds(0, 0, 400, 300);
    left->SetParent(&form);
    left->SetAlign(side);
    left->SetWidth(200);
    splitter->SetParent(&form);
    splitter->SetAlign(side);
    splitter->SetWidth(5);
    splitter->SetLeft(side == alLeft ? 200 : 195);
    rest->SetParent(&form);
    rest->SetAlign(alClient);
  }
  // Drags the splitter's bar by dx pixels with real mouse events.
  void Drag(int dx) {
    // The pointer moves on the screen; positions are given relative to the bar where it is now
    // (it follows the pointer while the control resizes).
    QWidget* w = splitter->Widget();
    const QPoint start = w->mapToGlobal(QPoint(2, 50));
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(2, 50));
    for (int step = 1; step <= 4; ++step) {
      const QPoint global = start + QPoint(dx * step / 4, 0);
      QMouseEvent move(QEvent::MouseMove, QPointF(w->mapFromGlobal(global)), QPointF(global), Qt::NoButton,
                       Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(w, &move);
    }
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, w->mapFromGlobal(start + QPoint(dx, 0)));
  }
};

TEST(Splitter, DraggingResizesTheControlBeforeIt) {
  const struct {
    TAlign side;
    TResizeStyle style;
    bool snap;
    int min, dx, width;
  } cases[] = {
      {alLeft, rsUpdate, false, 75, -50, 150},
      {alLeft, rsPattern, false, 75, 60, 260},
      {alLeft, rsUpdate, false, 75, -180, 75},  // stops at MinSize
      {alLeft, rsUpdate, true, 75, -180, 0},    // snaps shut
      {alLeft, rsUpdate, false, 75, 300, 320},  // leaves MinSize beside it
      {alRight, rsPattern, true, 10, -50, 250},
  };
  for (const auto& c : cases) {
    Layout l(c.side);
    l.splitter->ResizeStyle = c.style;
    l.splitter->AutoSnap = c.snap;
    l.splitter->MinSize = c.min;
    testing::ShowAndWait(&l.form);
    ASSERT_EQ(l.splitter->ResizeControl(), l.left);
    int moved = 0;
    l.splitter->OnMoved = [&](TObject*) { ++moved; };
    l.Drag(c.dx);
    EXPECT_EQ(l.left->Width(), c.width) << "side " << c.side << " dx " << c.dx;
    EXPECT_GE(moved, 1);
    EXPECT_EQ(l.rest->Width(), 400 - 5 - c.width);
  }
}

}  // namespace
}  // namespace koa::vcl
