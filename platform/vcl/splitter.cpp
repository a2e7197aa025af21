/*
 * Lets the user drag to resize the visible neighbour that shares the splitter's alignment and
 * touches it. MouseDown finds that control, records the start pointer position and size in screen
 * coordinates, and computes the largest size the parent leaves room for. MouseMove (only with
 * rsUpdate) and MouseUp turn the pointer position into a size with NewSizeFor and hand it to
 * Apply. Apply lets OnCanResize veto the size before setting width or height and firing OnMoved.
 * dragging_ and control_ carry the state between these calls.
 */
#include "platform/vcl/splitter.h"

#include <algorithm>

namespace koa::vcl {

TSplitter::TSplitter(TComponent* AOwner) : TGraphicControl(AOwner) {
  // Starts as a 3 pixel wide left-aligned bar with the east-west sizing cursor.
  SetAlign(alLeft);
  SetBounds(0, 0, 3, 100);
  SetCursor(crSizeWE);
}

TControl* TSplitter::ResizeControl() const {
  TWinControl* p = Parent();
  if (!p) return nullptr;
  for (int i = 0; i < p->ControlCount(); ++i) {
    TControl* c = p->Controls(i);
    // The neighbour must be visible, share the alignment and touch the splitter on its docked
    // side. E.g. for alLeft, a panel at 0 with width 150 matches a splitter at Left 150. Other
    // alignments find nothing.
    if (c == this || !c->Visible() || c->Align() != Align()) continue;
    switch (Align()) {
      case alLeft:
        if (c->Left() + c->Width() == Left()) return c;
        break;
      case alRight:
        if (c->Left() == Left() + Width()) return c;
        break;
      case alTop:
        if (c->Top() + c->Height() == Top()) return c;
        break;
      case alBottom:
        if (c->Top() == Top() + Height()) return c;
        break;
      default:
        break;
    }
  }
  return nullptr;
}

void TSplitter::Paint() {
  TCanvas* c = Canvas();
  c->Brush()->Color = Color();
  c->FillRect(ClientRect());
  if (Beveled) {
    c->Pen()->Color = clBtnShadow;
    c->MoveTo(Width() - 1, 0);
    c->LineTo(Width() - 1, Height());
  }
  TGraphicControl::Paint();
}

void TSplitter::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  TGraphicControl::MouseDown(Button, Shift, X, Y);
  if (Button != mbLeft) return;
  control_ = ResizeControl();
  if (!control_) return;
  // Screen coordinates keep the delta stable while the splitter itself moves as the neighbour
  // resizes.
  const TPoint s = ClientToScreen(TPoint{X, Y});
  start_pos_ = Horizontal() ? s.X : s.Y;
  start_size_ = SizeOf(control_);
  // The space the drag may take from the other side: up to the parent's client area less what the
  // other aligned controls hold, keeping MinSize there.
  TWinControl* p = Parent();
  const int total = Horizontal() ? p->ClientWidth() : p->ClientHeight();
  int taken = 0;
  for (int i = 0; i < p->ControlCount(); ++i) {
    TControl* c = p->Controls(i);
    if (c == control_ || !c->Visible()) continue;
    const TAlign a = c->Align();
    if (Horizontal() ? (a == alLeft || a == alRight) : (a == alTop || a == alBottom)) taken += SizeOf(c);
  }
  // The splitter, if aligned, counts among the other controls. E.g. parent 500 wide, others taking
  // 150, MinSize 30: max_size_ = 500 - 150 - 30 = 320, never below 0.
  max_size_ = std::max(0, total - taken - MinSize);
  dragging_ = true;
}

int TSplitter::NewSizeFor(int screen_pos) const {
  const int delta = screen_pos - start_pos_;
  // Left and top splitters grow their control as the pointer moves right or down; right and bottom
  // ones shrink it. E.g. start 200, delta +40 gives 240 for alLeft and 160 for alRight. The
  // maximum applies first; below MinSize the size snaps to 0 with AutoSnap or is raised to
  // MinSize.
  int size = (Align() == alLeft || Align() == alTop) ? start_size_ + delta : start_size_ - delta;
  size = std::min(size, max_size_);
  if (size < MinSize) size = AutoSnap ? 0 : MinSize;
  return std::max(size, 0);
}

void TSplitter::Apply(int size) {
  // An unchanged size does nothing, so OnCanResize and OnMoved fire only on real changes.
  if (!control_ || size == SizeOf(control_)) return;
  bool accept = true;
  if (OnCanResize) OnCanResize(this, size, accept);
  if (!accept) return;
  if (Horizontal()) control_->SetWidth(size);
  else control_->SetHeight(size);
  if (OnMoved) OnMoved(this);
}

void TSplitter::MouseMove(TShiftState Shift, int X, int Y) {
  TGraphicControl::MouseMove(Shift, X, Y);
  // With any other style the control keeps its size until the button is released.
  if (!dragging_ || ResizeStyle != rsUpdate) return;
  const TPoint s = ClientToScreen(TPoint{X, Y});
  Apply(NewSizeFor(Horizontal() ? s.X : s.Y));
}

void TSplitter::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
  TGraphicControl::MouseUp(Button, Shift, X, Y);
  if (!dragging_) return;
  dragging_ = false;
  const TPoint s = ClientToScreen(TPoint{X, Y});
  // rsNone never resizes. Clearing control_ ends the drag so later moves change nothing.
  if (ResizeStyle != rsNone) Apply(NewSizeFor(Horizontal() ? s.X : s.Y));
  control_ = nullptr;
}

}  // namespace koa::vcl
