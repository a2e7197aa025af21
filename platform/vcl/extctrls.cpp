/*
 * Provides a timer that runs on Qt timers under the system clock or is fired by hand under a
 * manual clock, plus panels, images, bevels and shapes that paint themselves on a canvas. Every
 * timer change goes through UpdateTimer, which removes the timer from the manual registry and
 * stops its Qt timer before choosing a mode again. On a manual clock, timers wait in a shared
 * registry that FireDueTimers and NextDue read when the loop calls them. The painting controls
 * draw bevels, captions and pictures in their client rectangle and then call OnPaint.
 */
#include "platform/vcl/extctrls.h"

#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "platform/vcl/bridge_p.h"
#include "platform/win32/system/clock.h"

namespace koa::vcl {

namespace detail {
void HandleCallbackException(TObject* sender);
}

namespace {
// A function-local static, so the registry exists before any timer is constructed; it holds only
// timers that are enabled, have a nonzero interval and were set up on a manual clock.
std::vector<TTimer*>& ManualTimers() {
  static std::vector<TTimer*> timers;
  return timers;
}
}  // namespace

// ---- TTimer ----

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {
  UpdateTimer();
}

// Removing itself from the registry keeps FireDueTimers and NextDue from reaching a destroyed
// timer.
TTimer::~TTimer() {
  auto& v = ManualTimers();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  if (qtimer_) qtimer_->stop();
}

void TTimer::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  UpdateTimer();
}

void TTimer::SetInterval(unsigned ms) {
  if (ms == interval_) return;
  interval_ = ms;
  UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent e) {
  OnTimer = std::move(e);
  UpdateTimer();
}

// Every change restarts the period from now, so changing the interval or the handler also delays
// the next tick.
void TTimer::UpdateTimer() {
  auto& v = ManualTimers();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  if (qtimer_) qtimer_->stop();
  manual_ = false;
  if (!enabled_ || interval_ == 0) return;
  koa::Clock& clock = koa::CurrentClock();
  if (clock.IsManual()) {
    manual_ = true;
    due_ = clock.Now() + std::chrono::milliseconds(interval_);
    v.push_back(this);
    return;
  }
  // The Qt timer is created on first use and reused; exceptions from the handler go to the shared
  // handler instead of leaving the Qt event loop.
  if (!qtimer_) {
    qtimer_ = std::make_unique<QTimer>();
    qtimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(qtimer_.get(), &QTimer::timeout, [this] {
      try {
        Timer();
      } catch (...) {
        detail::HandleCallbackException(this);
      }
    });
  }
  qtimer_->start(static_cast<int>(interval_));
}

void TTimer::Timer() {
  if (OnTimer) OnTimer(this);
}

int TTimer::FireDueTimers() {
  koa::Clock& clock = koa::CurrentClock();
  if (!clock.IsManual() || ManualTimers().empty()) return 0;
  int fired = 0;
  auto now = clock.Now();
  // Iterates a copy because a handler may create, destroy or re-enable timers; the membership
  // check skips timers removed during this pass.
  auto copy = ManualTimers();
  for (TTimer* t : copy) {
    auto& live = ManualTimers();
    if (std::find(live.begin(), live.end(), t) == live.end()) continue;
    if (!t->enabled_ || now < t->due_) continue;
    // Like the platform's timer message: one tick however late it is.
    t->due_ = now + std::chrono::milliseconds(t->interval_);
    ++fired;
    try {
      t->Timer();
    } catch (...) {
      detail::HandleCallbackException(t);
    }
  }
  return fired;
}

bool TTimer::NextDue(std::chrono::steady_clock::time_point& due) {
  bool any = false;
  for (TTimer* t : ManualTimers()) {
    if (!t->enabled_) continue;
    if (!any || t->due_ < due) due = t->due_;
    any = true;
  }
  return any;
}

// ---- panels ----

namespace {
// Each pass draws one ring and shrinks r by a pixel on every side, so the caller gets r inset by
// width; bvSpace insets without drawing.
void DrawBevel(TCanvas* c, TRect& r, TBevelCut cut, int width) {
  if (cut == bvNone) return;
  TColor tl = cut == bvLowered ? clBtnShadow : clBtnHighlight;
  TColor br = cut == bvLowered ? clBtnHighlight : clBtnShadow;
  for (int i = 0; i < width; ++i) {
    if (cut != bvSpace) {
      c->Pen()->Color = tl;
      c->MoveTo(r.Left, r.Bottom - 1);
      c->LineTo(r.Left, r.Top);
      c->LineTo(r.Right - 1, r.Top);
      c->Pen()->Color = br;
      c->LineTo(r.Right - 1, r.Bottom - 1);
      c->LineTo(r.Left, r.Bottom - 1);
    }
    r.Left++;
    r.Top++;
    r.Right--;
    r.Bottom--;
  }
}
}  // namespace

TCustomPanel::TCustomPanel(TComponent* AOwner) : TCustomControl(AOwner) {
  SetBounds(0, 0, 185, 41);
}

void TCustomPanel::SetBorderWidth(int w) {
  border_width_ = std::max(0, w);
  AlignControls();
  Invalidate();
}

// With border 2, bevel width 1 and both bevels set, children are inset by 4 pixels on each side.
TRect TCustomPanel::AdjustClientRect() const {
  TRect r = ClientRect();
  int inset = border_width_;
  if (BevelOuter != bvNone) inset += BevelWidth;
  if (BevelInner != bvNone) inset += BevelWidth;
  r.Left += inset;
  r.Top += inset;
  r.Right -= inset;
  r.Bottom -= inset;
  return r;
}

void TCustomPanel::Paint() {
  TCanvas* c = Canvas();
  TRect r = ClientRect();
  c->Brush()->Color = Color();
  c->Brush()->Style = bsSolid;
  c->FillRect(r);
  // Drawn outside in: the outer bevel, then the border gap, then the inner bevel, with the caption
  // in what remains.
  DrawBevel(c, r, BevelOuter, BevelWidth);
  r.Left += border_width_;
  r.Top += border_width_;
  r.Right -= border_width_;
  r.Bottom -= border_width_;
  DrawBevel(c, r, BevelInner, BevelWidth);
  if (ShowCaption && !Caption().empty()) {
    unsigned flags = DT_SINGLELINE | DT_VCENTER |
                     (Alignment == taCenter         ? DT_CENTER
                      : Alignment == taRightJustify ? DT_RIGHT
                                                    : DT_LEFT);
    c->Brush()->Style = bsClear;
    c->DrawText(Caption(), r, flags);
  }
  if (OnPaint) OnPaint(this);
}

// ---- TImage ----

TImage::TImage(TComponent* AOwner) : TGraphicControl(AOwner) {
  SetBounds(0, 0, 105, 105);
  // AutoSize resizes the control to the picture only when a bitmap is present, so an empty picture
  // keeps the current size.
  picture_.OnChange = [this](TObject*) {
    if (AutoSize && !picture_.Bitmap()->Empty())
      SetBounds(Left(), Top(), picture_.Width(), picture_.Height());
    Invalidate();
  };
}

void TImage::Paint() {
  TBitmap* b = picture_.Bitmap();
  if (!b->Empty()) {
    if (Stretch) {
      TRect r = ClientRect();
      // Scales by the smaller ratio to keep the aspect: a 50x50 bitmap in a 200x100 control gives
      // sx 4 and sy 2, so it becomes 100x100, placed at (50,0) when centred.
      if (Proportional) {
        double sx = double(Width()) / b->Width(), sy = double(Height()) / b->Height();
        double s = std::min(sx, sy);
        int w = int(b->Width() * s), h = int(b->Height() * s);
        r = Bounds(Center ? (Width() - w) / 2 : 0, Center ? (Height() - h) / 2 : 0, w, h);
      }
      Canvas()->StretchDraw(r, b);
    } else {
      int x = Center ? (Width() - b->Width()) / 2 : 0;
      int y = Center ? (Height() - b->Height()) / 2 : 0;
      Canvas()->Draw(x, y, b);
    }
  }
  if (OnPaint) OnPaint(this);
}

// ---- TBevel ----

TBevel::TBevel(TComponent* AOwner) : TGraphicControl(AOwner) {
  SetBounds(0, 0, 50, 50);
}

void TBevel::Paint() {
  TCanvas* c = Canvas();
  TColor c1 = Style == bsLowered ? clBtnShadow : clBtnHighlight;
  TColor c2 = Style == bsLowered ? clBtnHighlight : clBtnShadow;
  const int w = Width(), h = Height();
  auto line = [&](TColor col, int x1, int y1, int x2, int y2) {
    c->Pen()->Color = col;
    c->MoveTo(x1, y1);
    c->LineTo(x2, y2);
  };
  switch (Shape) {
    case bsBox:
      line(c1, 0, h - 1, 0, 0);
      line(c1, 0, 0, w - 1, 0);
      line(c2, w - 1, 0, w - 1, h - 1);
      line(c2, w - 1, h - 1, 0, h - 1);
      break;
    case bsFrame:
      c->Brush()->Style = bsClear;
      c->Pen()->Color = c1;
      // Two rectangles one pixel apart in the two colours, both drawn with a clear brush.
      c->Rectangle(Rect(0, 0, w - 1, h - 1));
      c->Pen()->Color = c2;
      c->Rectangle(Rect(1, 1, w, h));
      break;
    case bsTopLine:
      line(c1, 0, 0, w, 0);
      line(c2, 0, 1, w, 1);
      break;
    case bsBottomLine:
      line(c1, 0, h - 2, w, h - 2);
      line(c2, 0, h - 1, w, h - 1);
      break;
    case bsLeftLine:
      line(c1, 0, 0, 0, h);
      line(c2, 1, 0, 1, h);
      break;
    case bsRightLine:
      line(c1, w - 2, 0, w - 2, h);
      line(c2, w - 1, 0, w - 1, h);
      break;
    case bsSpacer:
      break;
  }
}

// ---- TShape ----

TShape::TShape(TComponent* AOwner) : TGraphicControl(AOwner) {
  SetBounds(0, 0, 65, 65);
}

void TShape::Paint() {
  TCanvas* c = Canvas();
  *c->Pen() = pen_;
  *c->Brush() = brush_;
  int w = Width(), h = Height();
  // The square shapes use the shorter side, so they stay square in a non-square control; the
  // ellipse shapes are drawn as ellipses and all other shapes as rectangles.
  if (Shape == stSquare || Shape == stCircle || Shape == stRoundSquare) w = h = std::min(w, h);
  TRect r = Rect(0, 0, w, h);
  if (Shape == stEllipse || Shape == stCircle)
    c->Ellipse(r);
  else
    c->Rectangle(r);
}

}  // namespace koa::vcl
