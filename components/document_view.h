// A control that shows an RTF document as plain, word-wrapped text rolling slowly upward over a
// background picture, like film credits. The text is drawn once into a document bitmap (measured,
// then drawn); a 25 ms timer moves a fractional position, and each time the whole-pixel position
// changes the visible part of the document is laid over the background (white is see-through)
// and shown. The text can be dragged with the mouse (hand and fist cursors); the wheel changes
// speed and direction: a notch that brings the speed through zero stops the text, the next notch
// is absorbed, and the one after starts it in the new direction.
//
// The wheel: the platform sends a wheel to the control under the pointer, so the view takes the
// wheels of its inner picture as its own; its form handles the wheels elsewhere (see the About box).
#pragma once

#include <QImage>
#include <memory>
#include <string>

#include "components/rtf_reader.h"
#include "platform/vcl/vcl.h"

namespace koa::components {

// The program's cursor ids of the open hand and the closed hand (fist).
inline constexpr vcl::TCursor crZUTHand = 1;
inline constexpr vcl::TCursor crZUTFist = 2;

// Measures and draws the reader's words on a canvas, wrapping at a given width.
class TCanvasRtfSink : public RtfSink {
 public:
  TCanvasRtfSink(vcl::TCanvas* canvas, int line_width, bool draw)
      : canvas_(canvas), width_(line_width), draw_(draw) {}
  int TextWidth(const std::string& s) override { return canvas_->TextWidth(s); }
  int TextHeight(const std::string& s) override { return canvas_->TextHeight(s); }
  int LineWidth() override { return width_; }
  void TextOut(int x, int y, const std::string& s) override {
    if (draw_) canvas_->TextOut(x, y, s);
  }

 private:
  vcl::TCanvas* canvas_;
  int width_;
  bool draw_;
};

// One timer tick: the position moves by |speed| x interval / 1000 pixels (up for a speed of 0 or
// more), and wraps: past the document's end it starts again below the view, at or above the top
// it starts again from the document's end.
double AdvancePosition(double pos, int speed, int interval_ms, int doc_height, int view_height);
// One wheel step (delta +1 or -1) on speed s; `stop` is the flag of a speed just brought to 0.
int NextSpeed(int s, double delta, int max_step, bool& stop);
// The view-sized window of the document from top_row laid over the background: rows and columns
// outside the document count as white, and exact white (0xFFFFFF) shows the background.
QImage Compose(const QImage& document, const QImage& background, int top_row);

class TZUTDocumentView : public vcl::TCustomControl {
 public:
  explicit TZUTDocumentView(vcl::TComponent* AOwner);
  ~TZUTDocumentView() override;

  vcl::TPicture* PictureBack() { return &picture_back_; }
  void SetPictureBack(const vcl::TPicture* Value);
  std::string FileName = "License Agreement.rtf";
  int MaxStep() const { return max_step_; }
  void SetMaxStep(int Value);
  int ScrollSpeed = 5;
  int HideDelay() const { return hide_delay_; }
  void SetHideDelay(int Value);
  bool ControlScrollSpeedOnClick = false;
  bool ControlScrollSpeedOnExecute = false;

  // Starts rolling the document FileName from below the view; a running view is not reloaded.
  void Execute();
  // Stops a running view, starts a stopped one.
  void Pause();
  void Stop();
  // One speed step per wheel notch, only while rolling.
  void UpdateScrollSpeedOnMouseWheel(int WheelDelta);
  void LoadDocument();
  // Composes the visible window and shows it. (This hides the control's Show: use SetVisible.)
  void Show();
  void UpdateScrollSpeed(double Delta);

  // State, for tests and the form that holds the view.
  bool Running() const;
  double ScrollPosition() const { return position_; }
  void SetScrollPosition(double p) { position_ = p; }
  int DocumentHeight() const { return document_.isNull() ? 0 : document_.height(); }
  const QImage& Document() const { return document_; }
  const QImage& Composition() const { return composition_; }
  vcl::TImage* InnerImage() const;
  vcl::TTimer* Timer() const { return timer_; }

  // Documents taller than this many bytes of pixels are cut.
  static constexpr std::size_t kMaxDocumentBytes = 256u << 20;

 protected:
  void TimerEvent(vcl::TObject* Sender);
  void MouseDown1(vcl::TObject* Sender, vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y);
  void MouseMove1(vcl::TObject* Sender, vcl::TShiftState Shift, int X, int Y);
  void MouseUp1(vcl::TObject* Sender, vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y);
  void MouseWheel(vcl::TObject* Sender, vcl::TShiftState Shift, int WheelDelta, const vcl::TPoint& MousePos,
                  bool& Handled);
  void Resize1(vcl::TObject* Sender);
  bool DoMouseWheel(vcl::TShiftState Shift, int WheelDelta, vcl::TPoint MousePos) override;
  void Resize() override;

 private:
  class Image;
  vcl::TPicture picture_back_;
  Image* image_ = nullptr;
  vcl::TTimer* timer_ = nullptr;
  QImage document_;
  QImage background_;
  QImage composition_;
  vcl::TCursor saved_cursor_ = vcl::crDefault;
  bool dragging_ = false;
  bool stop_ = false;
  int anchor_ = 0;
  int max_step_ = 30;
  double position_ = 0;
  int hide_delay_ = 0;
};

}  // namespace koa::components
