// Splitters: a bar between an aligned control and the rest of its parent; dragging it resizes that
// control (the one aligned to the same side, directly before the splitter).
#pragma once

#include "platform/vcl/controls.h"

namespace koa::vcl {

// rsUpdate resizes while the bar is dragged; the others resize when it is released.
enum TResizeStyle { rsNone, rsLine, rsUpdate, rsPattern };
using TCanResizeEvent = std::function<void(TObject* Sender, int& NewSize, bool& Accept)>;

class TSplitter : public TGraphicControl {
 public:
  explicit TSplitter(TComponent* AOwner);
  // The smallest size of the resized control and of the space left beside it.
  int MinSize = 30;
  // A drag below MinSize snaps the control to size 0 (else it stops at MinSize).
  bool AutoSnap = true;
  bool Beveled = false;
  TResizeStyle ResizeStyle = rsPattern;
  TCanResizeEvent OnCanResize;
  TNotifyEvent OnMoved;

  // The control this splitter resizes, or null.
  TControl* ResizeControl() const;

 protected:
  void Paint() override;
  void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;
  void MouseMove(TShiftState Shift, int X, int Y) override;
  void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) override;

 private:
  bool Horizontal() const { return Align() == alLeft || Align() == alRight; }
  int SizeOf(const TControl* c) const { return Horizontal() ? c->Width() : c->Height(); }
  int NewSizeFor(int screen_pos) const;
  void Apply(int size);
  bool dragging_ = false;
  TControl* control_ = nullptr;
  int start_pos_ = 0;
  int start_size_ = 0;
  int max_size_ = 0;
};

}  // namespace koa::vcl
