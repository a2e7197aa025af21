/*
 * Carries out the skinned speed button, splitter, track bar and spin edit; each passes the removal
 * of a component to its Skin link through Notification. The speed button keeps a hover flag that
 * MouseEnter sets, CM_MOUSELEAVE clears and Paint reads. The track bar maps its position linearly
 * onto the thumb's left edge and back, and its mouse handlers share the pressed, dragging and grab
 * state. The spin edit wraps a QSpinBox whose value signal keeps the caption and OnChange in step.
 */
#include "platform/skin/skinextras.h"

#include <QSpinBox>
#include <algorithm>

#include "platform/vcl/bridge_p.h"

using namespace koa::vcl;

namespace koa::skin {

TspSkinSpeedButton::TspSkinSpeedButton(TComponent* AOwner) : TSpeedButton(AOwner) { Flat = true; }

// Moves the free notification from the old list to the new one, so freeing the current list
// reaches Notification and clears images_.
void TspSkinSpeedButton::SetImages(TImageList* l) {
  if (images_) images_->RemoveFreeNotification(this);
  images_ = l;
  if (l) l->FreeNotification(this);
  Invalidate();
}

void TspSkinSpeedButton::SetImageIndex(int i) {
  image_index_ = i;
  Invalidate();
}

void TspSkinSpeedButton::Dispatch(TMessage& Message) {
  if (Message.Msg == CM_MOUSELEAVE) {
    hovered_ = false;
    Invalidate();
  }
  TSpeedButton::Dispatch(Message);
}

void TspSkinSpeedButton::MouseEnter() {
  hovered_ = true;
  Invalidate();
  TSpeedButton::MouseEnter();
}

void TspSkinSpeedButton::Paint() {
  TCanvas* c = Canvas();
  // The hover fill comes first so the base paint draws over it; the picture is drawn last,
  // centred, and only for an index in 0..Count()-1.
  if (hovered_ && Enabled()) {
    c->Brush()->Color = clBtnHighlight;
    c->Brush()->Style = bsSolid;
    c->FillRect(ClientRect());
  }
  TSpeedButton::Paint();
  if (images_ && image_index_ >= 0 && image_index_ < images_->Count())
    images_->Draw(c, (Width() - images_->Width()) / 2, (Height() - images_->Height()) / 2, image_index_, Enabled());
}

void TspSkinSpeedButton::Notification(TComponent* AComponent, TOperation Operation) {
  TSpeedButton::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  Skin.Forget(AComponent);
  if (AComponent == images_) images_ = nullptr;
}

void TspSkinSplitter::Notification(TComponent* AComponent, TOperation Operation) {
  TSplitter::Notification(AComponent, Operation);
  if (Operation == opRemove) Skin.Forget(AComponent);
}

// ---- track bar ----

TspSkinTrackBar::TspSkinTrackBar(TComponent* AOwner) : TCustomControl(AOwner) {
  click_on_mouse_up_ = false;
  SetBounds(0, 0, 150, 20);
}

// A maximum below the minimum collapses onto it and the position is clamped, so SetParams(15, 0,
// 10) leaves 10. Shrinking the range can move the position (SetMax(5) with position 8 gives 5) and
// fire OnChange; a range change alone only repaints.
void TspSkinTrackBar::SetParams(int Position, int Min, int Max) {
  if (Max < Min) Max = Min;
  Position = std::clamp(Position, Min, Max);
  const bool moved = Position != position_;
  if (!moved && Min == min_ && Max == max_) return;
  min_ = Min;
  max_ = Max;
  position_ = Position;
  Invalidate();
  if (moved && OnChange) OnChange(this);
}

// A 10x20 ButtonRect on a 30-pixel bar gives 15; the result stays within 1..ClientWidth().
int TspSkinTrackBar::ThumbWidth() const {
  // The skin's thumb keeps its proportions at the bar's height.
  if (auto* rec = dynamic_cast<TspDataSkinTrackBarControl*>(Skin.Record());
      rec && rec->ButtonRect.Width() > 0 && rec->ButtonRect.Height() > 0)
    return std::max(1, std::min(ClientWidth(), rec->ButtonRect.Width() * ClientHeight() / rec->ButtonRect.Height()));
  return std::min(ClientWidth(), 11);
}

// 64-bit arithmetic with truncating division: width 150, thumb 11, range 0..10 and position 5 give
// 5 * 139 / 10 = 69. An empty range keeps the thumb at the left.
TRect TspSkinTrackBar::ThumbRect() const {
  const int span = TrackWidth() - ThumbWidth();
  const int range = max_ - min_;
  const int left = range > 0 ? static_cast<int>((long long)(position_ - min_) * span / range) : 0;
  return Rect(left, 0, left + ThumbWidth(), ClientHeight());
}

// Inverse of ThumbRect: span 139, range 10 and Left 69 give (1380 + 139) / 278 = 5. A bar no wider
// than its thumb reads as Min.
int TspSkinTrackBar::ValueAtLeft(int Left) const {
  const int span = TrackWidth() - ThumbWidth();
  if (span <= 0) return min_;
  Left = std::clamp(Left, 0, span);
  // Rounded to the nearest value.
  return min_ + static_cast<int>(((long long)Left * (max_ - min_) * 2 + span) / (2LL * span));
}

int TspSkinTrackBar::ValueAt(int X) const { return ValueAtLeft(X - ThumbWidth() / 2); }

void TspSkinTrackBar::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  // The bar takes the press before the handler sees it: a handler that replays messages finds
  // the bar in the state the press left it in.
  if (Button == mbLeft && Enabled()) {
    // Any left press counts toward a click; only a press on the thumb starts a drag, and grab_
    // keeps the pointer's offset so the thumb does not jump.
    pressed_ = true;
    const TRect t = ThumbRect();
    if (X >= t.Left && X < t.Right) {
      dragging_ = true;
      grab_ = X - t.Left;
      Invalidate();
    }
  }
  TCustomControl::MouseDown(Button, Shift, X, Y);
}

void TspSkinTrackBar::MouseMove(TShiftState Shift, int X, int Y) {
  if (dragging_) SetPosition(ValueAtLeft(X - grab_));
  TCustomControl::MouseMove(Shift, X, Y);
}

void TspSkinTrackBar::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (Button == mbLeft) {
    // A press that became a drag is not a click, so releasing a dragged thumb never jumps.
    const bool click = pressed_ && !dragging_;
    pressed_ = false;
    if (dragging_) {
      dragging_ = false;
      Invalidate();
    }
    if (click && JumpWhenClick && Enabled()) SetPosition(ValueAt(X));
  }
  TCustomControl::MouseUp(Button, Shift, X, Y);
}

void TspSkinTrackBar::Paint() {
  TCanvas* c = Canvas();
  const int w = ClientWidth(), h = ClientHeight();
  c->Brush()->Style = bsSolid;
  c->Brush()->Color = Color();
  c->FillRect(ClientRect());
  const TRect thumb = ThumbRect();
  auto* rec = dynamic_cast<TspDataSkinTrackBarControl*>(Skin.Record());
  TBitmap* pic = Skin.Picture();
  if (rec && pic) {
    // An empty TrackArea falls back to the skin rectangle; the track is centred with its height in
    // 2..client height, so 6 pixels on a 20-pixel bar span rows 7 to 13.
    const TRect& track = rec->TrackArea.Width() > 0 && rec->TrackArea.Height() > 0 ? rec->TrackArea : rec->SkinRect;
    const int th = std::max(2, std::min(h, track.Height()));
    DrawNineSlice(c, pic, track, rec->LTPoint, rec->RBPoint, Rect(0, (h - th) / 2, w, (h - th) / 2 + th));
    // Disabled and active thumb pictures are used only when the skin defines them.
    const TRect& src = !Enabled() && rec->DisableButtonRect.Width() > 0 ? rec->DisableButtonRect
                       : dragging_ && rec->ActiveButtonRect.Width() > 0 ? rec->ActiveButtonRect
                                                                        : rec->ButtonRect;
    DrawNineSlice(c, pic, src, TPoint{3, 3}, TPoint{src.Width() - 3, src.Height() - 3}, thumb);
    return;
  }
  // Without a skin: a sunken groove and a raised thumb.
  const int gy = h / 2 - 2;
  // The groove is 4 pixels tall: rows 8 to 12 on a 20-pixel bar.
  c->Brush()->Color = clBtnShadow;
  c->FillRect(Rect(0, gy, w, gy + 4));
  c->Brush()->Color = Enabled() ? (dragging_ ? clBtnHighlight : clBtnFace) : clBtnShadow;
  c->FillRect(thumb);
  c->Pen()->Color = clBtnShadow;
  c->Brush()->Style = bsClear;
  c->Rectangle(thumb);
}

void TspSkinTrackBar::Notification(TComponent* AComponent, TOperation Operation) {
  TCustomControl::Notification(AComponent, Operation);
  if (Operation == opRemove) Skin.Forget(AComponent);
}

// ---- spin edit ----

TspSkinSpinEdit::TspSkinSpinEdit(TComponent* AOwner) : TWinControl(AOwner) {
  auto* e = new QSpinBox;
  // No limits until they are set: the whole range of the value.
  e->setRange(0, 0x7FFFFFFF);
  // Keyboard tracking makes valueChanged, and so OnChange, follow each keystroke.
  e->setKeyboardTracking(true);
  e->setAccelerated(true);
  SetWidget(e);
  TabStop = true;
  e->setFocusPolicy(Qt::StrongFocus);
  SetBounds(0, 0, 121, 21);
  TControl::SetCaption("0");
  // The base SetCaption is used because the override would parse the text and set the value again.
  // An exception from OnChange goes to HandleCallbackException instead of escaping through the Qt
  // signal.
  QObject::connect(e, &QSpinBox::valueChanged, [this](int v) {
    TControl::SetCaption(std::to_string(v));
    try {
      if (OnChange) OnChange(this);
    } catch (...) {
      detail::HandleCallbackException(this);
    }
  });
}

int TspSkinSpinEdit::Value() const { return static_cast<QSpinBox*>(widget_)->value(); }
void TspSkinSpinEdit::SetValue(int v) { static_cast<QSpinBox*>(widget_)->setValue(v); }
int TspSkinSpinEdit::MinValue() const { return static_cast<QSpinBox*>(widget_)->minimum(); }
int TspSkinSpinEdit::MaxValue() const { return static_cast<QSpinBox*>(widget_)->maximum(); }
void TspSkinSpinEdit::SetMinValue(int v) { static_cast<QSpinBox*>(widget_)->setMinimum(v); }
void TspSkinSpinEdit::SetMaxValue(int v) { static_cast<QSpinBox*>(widget_)->setMaximum(v); }
int TspSkinSpinEdit::Increment() const { return static_cast<QSpinBox*>(widget_)->singleStep(); }
// A step below 1 becomes 1.
void TspSkinSpinEdit::SetIncrement(int v) { static_cast<QSpinBox*>(widget_)->setSingleStep(std::max(1, v)); }

void TspSkinSpinEdit::SetCaption(const std::string& s) {
  // Skips leading spaces, takes an optional minus and the digits after it, and ignores the rest:
  // "12abc" sets 12, while "abc" or "+5" change nothing. The cap at 2^40 prevents overflow before
  // the clamp to MinValue..MaxValue.
  long long v = 0;
  size_t i = s.find_first_not_of(' ');
  const bool negative = i != std::string::npos && s[i] == '-';
  if (negative) ++i;
  bool digits = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true) v = std::min(v * 10 + (s[i] - '0'), 1LL << 40);
  if (!digits) return;
  v = negative ? -v : v;
  SetValue(static_cast<int>(std::clamp<long long>(v, MinValue(), MaxValue())));
}

void TspSkinSpinEdit::Notification(TComponent* AComponent, TOperation Operation) {
  TWinControl::Notification(AComponent, Operation);
  if (Operation == opRemove) Skin.Forget(AComponent);
}

}  // namespace koa::skin
