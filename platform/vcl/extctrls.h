// Timers, panels, images, bevels, shapes and paint boxes.
#pragma once

#include <chrono>
#include <memory>

#include "platform/vcl/controls.h"

class QTimer;

namespace koa::vcl {

// Calls OnTimer every Interval milliseconds while Enabled, on the GUI thread, from whichever
// message loop runs (also modal ones). Timing follows the process clock (koa::CurrentClock()): on
// the system clock the GUI's timers drive it; on a manual clock the timer fires when the clock
// reaches its due time (an idle message loop moves a manual clock to the next due timer).
class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* AOwner);
  ~TTimer() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  unsigned Interval() const { return interval_; }
  void SetInterval(unsigned ms);
  TNotifyEvent OnTimer;
  void SetOnTimer(TNotifyEvent e);

  // Manual-clock timers: fires every timer due on the clock; returns how many fired.
  static int FireDueTimers();
  // The earliest due time of the enabled manual-clock timers; false when there is none.
  static bool NextDue(std::chrono::steady_clock::time_point& due);

 protected:
  virtual void Timer();

 private:
  void UpdateTimer();
  bool enabled_ = true;
  unsigned interval_ = 1000;
  bool manual_ = false;
  std::chrono::steady_clock::time_point due_{};
  std::unique_ptr<QTimer> qtimer_;
};

enum TPanelBevel { pbNone, pbLowered, pbRaised };

class TCustomPanel : public TCustomControl {
 public:
  explicit TCustomPanel(TComponent* AOwner);
  TBevelCut BevelInner = bvNone;
  TBevelCut BevelOuter = bvRaised;
  int BevelWidth = 1;
  int BorderWidth() const { return border_width_; }
  void SetBorderWidth(int w);
  TAlignment Alignment = taCenter;
  bool ParentBackground = true;
  bool ShowCaption = true;

 protected:
  void Paint() override;
  TRect AdjustClientRect() const override;

 private:
  int border_width_ = 0;
};

class TPanel : public TCustomPanel {
 public:
  explicit TPanel(TComponent* AOwner) : TCustomPanel(AOwner) {}
};

class TImage : public TGraphicControl {
 public:
  explicit TImage(TComponent* AOwner);
  TPicture* Picture() { return &picture_; }
  bool Stretch = false;
  bool Center = false;
  bool Proportional = false;
  bool Transparent = false;
  bool AutoSize = false;

 protected:
  void Paint() override;

 private:
  TPicture picture_;
};

enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
enum TBevelStyle { bsLowered, bsRaised };

class TBevel : public TGraphicControl {
 public:
  explicit TBevel(TComponent* AOwner);
  TBevelShape Shape = bsBox;
  TBevelStyle Style = bsLowered;

 protected:
  void Paint() override;
};

enum TShapeType { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };

class TShape : public TGraphicControl {
 public:
  explicit TShape(TComponent* AOwner);
  TShapeType Shape = stRectangle;
  TPen* Pen() { return &pen_; }
  TBrush* Brush() { return &brush_; }

 protected:
  void Paint() override;

 private:
  TPen pen_;
  TBrush brush_;
};

class TPaintBox : public TGraphicControl {
 public:
  explicit TPaintBox(TComponent* AOwner) : TGraphicControl(AOwner) {}
};

}  // namespace koa::vcl
