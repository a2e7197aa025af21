// Speed buttons: flat buttons with a glyph, optionally grouped and kept down.
#pragma once

#include "platform/vcl/controls.h"

namespace koa::vcl {

class TSpeedButton : public TGraphicControl {
 public:
  explicit TSpeedButton(TComponent* AOwner);
  TBitmap* Glyph() { return &glyph_; }
  int NumGlyphs = 1;
  bool Flat = false;
  bool Down() const { return down_; }
  void SetDown(bool v);
  int GroupIndex = 0;
  bool AllowAllUp = false;
  void Click() override;

 protected:
  void Paint() override;
  void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;
  void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) override;

 private:
  TBitmap glyph_;
  bool down_ = false;
  bool pressed_ = false;
};

}  // namespace koa::vcl
