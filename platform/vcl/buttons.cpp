/*
 * Implements a speed button that paints itself on its own canvas. It has two sunk states: down_,
 * which is kept across sibling buttons that share a GroupIndex, and pressed_, which lasts only
 * while the left mouse button is held. Paint draws the bevel, the first glyph cell and the
 * caption, all shifted one pixel when sunk.
 */
#include "platform/vcl/buttons.h"

namespace koa::vcl {

TSpeedButton::TSpeedButton(TComponent* AOwner) : TGraphicControl(AOwner) {
  SetBounds(0, 0, 23, 22);
}

void TSpeedButton::SetDown(bool v) {
  if (v == down_) return;
  // A grouped button cannot be raised directly unless AllowAllUp is set, so one button of the
  // group stays down.
  if (!v && GroupIndex > 0 && !AllowAllUp) return;
  down_ = v;
  // Siblings are changed through down_ and not through SetDown, so they do not run the group loop
  // again and are not stopped by the AllowAllUp rule.
  if (v && GroupIndex > 0 && Parent())
    for (int i = 0; i < Parent()->ControlCount(); ++i)
      if (auto* s = dynamic_cast<TSpeedButton*>(Parent()->Controls(i));
          s && s != this && s->GroupIndex == GroupIndex)
        s->down_ = false, s->Invalidate();
  Invalidate();
}

void TSpeedButton::Click() {
  // With AllowAllUp a click toggles the button. Otherwise it forces the button down, which SetDown
  // ignores when it is already down.
  if (GroupIndex > 0) SetDown(AllowAllUp ? !down_ : true);
  TControl::Click();
}

void TSpeedButton::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (Button == mbLeft && Enabled()) {
    pressed_ = true;
    Invalidate();
  }
  TGraphicControl::MouseDown(Button, Shift, X, Y);
}

void TSpeedButton::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (Button == mbLeft) {
    pressed_ = false;
    Invalidate();
  }
  TGraphicControl::MouseUp(Button, Shift, X, Y);
}

void TSpeedButton::Paint() {
  TCanvas* c = Canvas();
  const bool sunk = down_ || pressed_;
  if (!Flat || sunk) {
    c->Brush()->Color = Color();
    c->Brush()->Style = bsSolid;
    c->FillRect(ClientRect());
    c->Pen()->Color = sunk ? clBtnShadow : clBtnHighlight;
    c->MoveTo(0, Height() - 1);
    c->LineTo(0, 0);
    c->LineTo(Width() - 1, 0);
    c->Pen()->Color = sunk ? clBtnHighlight : clBtnShadow;
    c->LineTo(Width() - 1, Height() - 1);
    c->LineTo(0, Height() - 1);
  }
  if (!glyph_.Empty()) {
    // The glyph holds NumGlyphs pictures side by side and only the first is drawn. For example, a
    // 64-wide glyph with NumGlyphs 4 gives gw 16. max(1, …) keeps a zero count from dividing by
    // zero.
    const int gw = glyph_.Width() / std::max(1, NumGlyphs);
    TBitmap part(gw, glyph_.Height());
    part.Canvas()->CopyRect(Rect(0, 0, gw, glyph_.Height()), glyph_.Canvas(),
                            Rect(0, 0, gw, glyph_.Height()));
    part.Transparent = glyph_.Transparent;
    part.TransparentColor = glyph_.TransparentColor;
    // The glyph is centred in the button. For example, width 23 and gw 16 give x = 3, or 4 when
    // sunk.
    c->Draw((Width() - gw) / 2 + (sunk ? 1 : 0), (Height() - glyph_.Height()) / 2 + (sunk ? 1 : 0), &part);
  }
  if (!Caption().empty()) {
    TRect r = ClientRect();
    c->Brush()->Style = bsClear;
    c->DrawText(Caption(), r, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  }
  if (OnPaint) OnPaint(this);
}

}  // namespace koa::vcl
