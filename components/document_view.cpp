/*
 * Implements the rolling-document control. Pure helpers compute each tick's position, each wheel
 * step's speed and the frame laid over the background; the control wires them to a timer, the
 * mouse and resizes. LoadDocument renders FileName twice through the RTF reader, once to measure
 * its height at the view's width and once to draw it into a white bitmap, then resets the position
 * to just below the view. Each tick advances position_, and when its whole-pixel value changes,
 * Show composes composition_, which the inner Image paints instead of its picture. Mouse and wheel
 * events on the inner picture are forwarded to the view.
 */
#include "components/document_view.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <filesystem>

using namespace koa::vcl;

namespace koa::components {

// ---- pure helpers ----

double AdvancePosition(double pos, int speed, int interval_ms, int doc_height, int view_height) {
  // Pixels per tick: speed 5 at a 25 ms interval moves 5 x 25 x 0.001 = 0.125 px, so the
  // whole-pixel position changes every eighth tick.
  const double step = std::abs(static_cast<double>(speed)) * interval_ms * 0.001;
  pos = speed >= 0 ? pos + step : pos - step;
  // Wrapping jumps exactly to the other end and drops the overshoot; a position of -view_height
  // puts the whole document below the view.
  if (pos > doc_height)
    pos = -view_height;
  else if (pos <= -view_height)
    pos = doc_height;
  return pos;
}

int NextSpeed(int s, double delta, int max_step, bool& stop) {
  const double v = s + delta;
  // Reaching or crossing zero from a nonzero speed stops: s = 1 with delta -1 gives v = 0, so the
  // result is 0 and stop is set.
  if ((s < 0 && v >= 0) || (s > 0 && v <= 0)) {
    stop = true;
    return 0;
  }
  // At or past the limit the speed is held at max_step with the sign of s: with max 30, s = 29
  // plus 1 gives 30, and s = 30 plus 1 stays 30.
  if (v >= max_step || v <= -max_step) return s > 0 ? max_step : -max_step;
  // The first step after a stop is absorbed: s = 0 with stop set returns 0 and clears the flag, so
  // the next step (s = 0, delta -1) gives -1.
  if (stop) {
    stop = false;
    return s;
  }
  return static_cast<int>(std::trunc(v));
}

QImage Compose(const QImage& document, const QImage& background, int top_row) {
  if (background.isNull()) return {};
  QImage out = background.convertToFormat(QImage::Format_RGB32);
  if (document.isNull()) return out;
  const QImage doc = document.format() == QImage::Format_RGB32 ? document : document.convertToFormat(QImage::Format_RGB32);
  // Columns past the narrower image keep the background, which covers bitmaps of an older size
  // after a resize.
  const int w = std::min(out.width(), doc.width());
  for (int y = 0; y < out.height(); ++y) {
    // At the start top_row is minus the view height: with top_row = -100, frame rows 0 to 99 keep
    // the background and frame row 100 shows document row 0. The sum is widened so it cannot
    // overflow int.
    const long long row = static_cast<long long>(top_row) + y;
    if (row < 0 || row >= doc.height()) continue;  // white: the background shows
    const auto* src = reinterpret_cast<const QRgb*>(doc.constScanLine(static_cast<int>(row)));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    // Only the RGB bits decide: a non-white pixel is copied with its alpha forced opaque.
    for (int x = 0; x < w; ++x)
      if ((src[x] & 0xFFFFFFu) != 0xFFFFFFu) dst[x] = src[x] | 0xFF000000u;
  }
  return out;
}

// ---- cursors ----

namespace {

// The program's own open hand and fist, 32 x 32 with the hot spot in the palm.
TBitmap* MakeHandCursor(bool closed) {
  QImage img(32, 32, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 1.2));
  p.setBrush(Qt::white);
  QPainterPath hand;
  if (closed) {
    hand.addRoundedRect(QRectF(8, 12, 17, 13), 4, 4);
    for (int i = 0; i < 4; ++i) hand.addRoundedRect(QRectF(8.5 + i * 4, 9, 4, 7), 2, 2);
    hand.addRoundedRect(QRectF(5, 15, 5, 6), 2, 2);
  } else {
    hand.addRoundedRect(QRectF(9, 14, 15, 12), 4, 4);
    const double tops[] = {4, 2, 3, 6};
    for (int i = 0; i < 4; ++i) hand.addRoundedRect(QRectF(9.5 + i * 3.6, tops[i], 3.6, 16 - tops[i]), 1.8, 1.8);
    hand.addRoundedRect(QRectF(4, 13, 7, 4), 2, 2);
  }
  // simplified() merges the overlapping rectangles into one outline, so the pen strokes only the
  // outer edge of palm, fingers and thumb.
  p.drawPath(hand.simplified());
  p.end();
  // The caller owns the returned bitmap; the constructor holds it in a unique_ptr.
  auto* b = new TBitmap;
  b->Assign(img);
  return b;
}

}  // namespace

// ---- the inner picture: the background, or the last composition over it ----

class TZUTDocumentView::Image : public TImage {
 public:
  Image(TZUTDocumentView* view) : TImage(view), view_(view) {}

 protected:
  void Paint() override {
    // Before the first Show, or after LoadDocument clears it, there is no composition and the
    // inner picture shows its Picture, the background.
    if (view_->composition_.isNull()) {
      TImage::Paint();
      return;
    }
    // The last composition stays on screen while the view is paused and the window repaints.
    TBitmap b;
    b.Assign(view_->composition_);
    Canvas()->Draw(0, 0, &b);
  }
  void MouseDown(TMouseButton b, TShiftState s, int x, int y) override {
    // The picture's own handling runs first, then the view's handler, so a drag that starts on the
    // picture moves the document.
    TImage::MouseDown(b, s, x, y);
    view_->MouseDown1(this, b, s, x, y);
  }
  void MouseMove(TShiftState s, int x, int y) override {
    TImage::MouseMove(s, x, y);
    view_->MouseMove1(this, s, x, y);
  }
  void MouseUp(TMouseButton b, TShiftState s, int x, int y) override {
    TImage::MouseUp(b, s, x, y);
    view_->MouseUp1(this, b, s, x, y);
  }
  // A wheel over the picture is the view's.
  bool DoMouseWheel(TShiftState s, int delta, TPoint pos) override {
    bool handled = TImage::DoMouseWheel(s, delta, pos);
    view_->MouseWheel(view_, s, delta, pos, handled);
    return handled;
  }

 private:
  TZUTDocumentView* view_;
};

// ---- the view ----

TZUTDocumentView::TZUTDocumentView(TComponent* AOwner) : TCustomControl(AOwner) {
  Font()->SetName("Arial");
  Font()->SetSize(7);
  image_ = new Image(this);
  image_->SetParent(this);
  image_->SetAlign(alClient);
  image_->Stretch = true;
  timer_ = new TTimer(this);
  timer_->SetEnabled(false);
  timer_->SetInterval(25);
  timer_->OnTimer = [this](TObject* s) { TimerEvent(s); };
  if (Screen) {
    // The cursor images are registered on the shared Screen once, and later views reuse them; the
    // hot spot 15,16 lies in the palm.
    if (!Screen->HasCursorImage(crZUTHand)) {
      std::unique_ptr<TBitmap> hand(MakeHandCursor(false));
      Screen->SetCursorImage(crZUTHand, *hand, TPoint{15, 16});
    }
    if (!Screen->HasCursorImage(crZUTFist)) {
      std::unique_ptr<TBitmap> fist(MakeHandCursor(true));
      Screen->SetCursorImage(crZUTFist, *fist, TPoint{15, 16});
    }
  }
  SetCursor(crZUTHand);
}

TZUTDocumentView::~TZUTDocumentView() {
  // A view freed mid-drag puts back the cursor the drag replaced.
  if (dragging_ && Screen) Screen->SetCursor(saved_cursor_);
  delete timer_;
  timer_ = nullptr;
}

void TZUTDocumentView::SetPictureBack(const TPicture* Value) {
  if (Value)
    picture_back_.Assign(const_cast<TPicture*>(Value)->Bitmap());
  else
    picture_back_.Assign(nullptr);
  // A shown composition still covers this picture until LoadDocument clears it.
  image_->Picture()->Assign(picture_back_.Bitmap());
  Invalidate();
  image_->Invalidate();
}

void TZUTDocumentView::SetMaxStep(int v) {
  if (v > 0) max_step_ = v;
}

void TZUTDocumentView::SetHideDelay(int v) {
  if (v >= 0) hide_delay_ = v;
}

TImage* TZUTDocumentView::InnerImage() const {
  return image_;
}

bool TZUTDocumentView::Running() const {
  return timer_ && timer_->Enabled();
}

void TZUTDocumentView::Execute() {
  if (Visible() && ControlScrollSpeedOnExecute && CanFocus()) SetFocus();
  // A running view keeps its document and position; only a stopped one is reloaded and restarted
  // from below the view.
  if (timer_->Enabled()) return;
  LoadDocument();
  timer_->SetEnabled(true);
  SetCursor(crZUTHand);
}

void TZUTDocumentView::Pause() {
  // MouseDown1 and MouseUp1 both call this, so a drag halts a rolling view and release starts it
  // again.
  timer_->SetEnabled(!timer_->Enabled());
}

void TZUTDocumentView::Stop() {
  timer_->SetEnabled(false);
}

void TZUTDocumentView::UpdateScrollSpeedOnMouseWheel(int delta) {
  if (delta != 0 && timer_->Enabled()) UpdateScrollSpeed(delta > 0 ? 1.0 : -1.0);
}

void TZUTDocumentView::UpdateScrollSpeed(double delta) {
  ScrollSpeed = NextSpeed(ScrollSpeed, delta, max_step_, stop_);
}

void TZUTDocumentView::LoadDocument() {
  if (!image_) return;
  std::error_code ec;
  // A missing file returns before anything changes: the previous document, background and position
  // stay.
  if (!std::filesystem::is_regular_file(FileName, ec)) return;
  const int w = std::max(0, Width());
  const int h = std::max(0, Height());
  // The background: the picture stretched over the inner picture's area.
  background_ = QImage(std::max(1, w), std::max(1, h), QImage::Format_RGB32);
  background_.fill(Qt::white);
  if (!picture_back_.Bitmap()->Empty()) {
    QPainter p(&background_);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(0, 0, image_->Width(), image_->Height()), picture_back_.Bitmap()->Image());
  }
  composition_ = QImage();
  // Both passes wrap at the view's width (a measuring bitmap of no height has no width either).
  RFTParser reader;
  TBitmap doc;
  doc.SetPixelFormat(pf24bit);
  doc.Canvas()->Font()->Assign(*Font());
  const auto height_of = [&](int r) {
    // A failed read keeps what was read up to the failure.
    if (r >= rtfUnmatchedClose && r <= rtfCannotOpen) r = reader.LastY();
    // The row cap keeps the 32-bit document within kMaxDocumentBytes: at w = 400 it is 268435456 /
    // 1600 = 167772 rows; w = 0 gives 0 and so no document.
    const long long cap = w > 0 ? static_cast<long long>(kMaxDocumentBytes / (static_cast<std::size_t>(w) * 4)) : 0;
    return static_cast<int>(std::clamp<long long>(r, 0, cap));
  };
  TCanvasRtfSink measure(doc.Canvas(), w, false);
  int doc_h = height_of(reader.RenderRtfToSink(FileName, measure));
  document_ = QImage();
  if (w > 0 && doc_h > 0) {
    doc.SetSize(w, doc_h);
    if (!doc.Empty()) {
      doc.Canvas()->Brush()->Color = clWhite;
      doc.Canvas()->FillRect(Rect(0, 0, w, doc_h));
      // The drawing pass uses the view's font, as the measuring pass did, so both wrap the same
      // way.
      doc.Canvas()->Font()->Assign(*Font());
      TCanvasRtfSink draw(doc.Canvas(), w, true);
      reader.RenderRtfToSink(FileName, draw);
      document_ = doc.Image().convertToFormat(QImage::Format_RGB32);
    }
  }
  // At minus the view height the first frame shows only background and the text enters from the
  // bottom.
  position_ = -h;
}

void TZUTDocumentView::Show() {
  if (!image_ || background_.isNull()) return;
  // The bitmaps may be of an older size while paused after a resize: compose what overlaps.
  composition_ = Compose(document_, background_, static_cast<int>(std::trunc(position_)));
  image_->Repaint();
}

void TZUTDocumentView::TimerEvent(TObject*) {
  // No document (missing file, zero width or height) stops the timer.
  if (!image_ || document_.isNull()) {
    timer_->SetEnabled(false);
    return;
  }
  const int before = static_cast<int>(std::trunc(position_));
  position_ = AdvancePosition(position_, ScrollSpeed, static_cast<int>(timer_->Interval()), document_.height(), Height());
  // Recomposing only on a whole-pixel change saves work at slow speeds: at 0.125 px per tick, one
  // frame in eight.
  if (static_cast<int>(std::trunc(position_)) != before) Show();
}

void TZUTDocumentView::MouseDown1(TObject*, TMouseButton Button, TShiftState, int, int Y) {
  if (Visible() && ControlScrollSpeedOnClick && CanFocus()) SetFocus();
  if (Button != mbLeft) return;
  dragging_ = true;
  saved_cursor_ = Screen ? Screen->Cursor() : crDefault;
  if (Screen) Screen->SetCursor(crZUTFist);
  // The document row under the pointer: position 300 and Y 50 give row 350.
  anchor_ = static_cast<int>(std::trunc(Y + position_));
  Pause();
}

void TZUTDocumentView::MouseMove1(TObject*, TShiftState, int, int Y) {
  if (!dragging_ || timer_->Enabled()) return;
  const int before = static_cast<int>(std::trunc(position_));
  // Keeps the anchored row under the pointer: row 350 with Y now 80 gives position 270.
  position_ = anchor_ - Y;
  // The speed's sign follows the drag: dragging down lowers the position and makes the speed
  // negative, so after release the text rolls that way; a speed of 0 stays 0.
  ScrollSpeed = before > position_ ? -std::abs(ScrollSpeed) : std::abs(ScrollSpeed);
  Show();
}

void TZUTDocumentView::MouseUp1(TObject*, TMouseButton Button, TShiftState, int, int) {
  if (Button != mbLeft) return;
  dragging_ = false;
  if (Screen) Screen->SetCursor(saved_cursor_);
  Pause();
}

void TZUTDocumentView::MouseWheel(TObject*, TShiftState, int WheelDelta, const TPoint&, bool&) {
  if (timer_->Enabled() && WheelDelta != 0) UpdateScrollSpeed(WheelDelta > 0 ? 1.0 : -1.0);
}

bool TZUTDocumentView::DoMouseWheel(TShiftState Shift, int WheelDelta, TPoint MousePos) {
  bool handled = TCustomControl::DoMouseWheel(Shift, WheelDelta, MousePos);
  MouseWheel(this, Shift, WheelDelta, MousePos, handled);
  return handled;
}

void TZUTDocumentView::Resize() {
  TCustomControl::Resize();
  Resize1(this);
}

void TZUTDocumentView::Resize1(TObject*) {
  if (!image_ || !timer_) return;
  image_->Picture()->Assign(picture_back_.Bitmap());
  // A paused or stopped view keeps its bitmaps at the old size; Show composes only the overlap.
  if (!timer_->Enabled()) return;
  // The same relative place in the new layout (none when there is no document).
  const int old_h = DocumentHeight();
  // The relative place is kept: position 500 in a 1000-row document that rewraps to 1500 rows
  // becomes 750; a ratio of 0 keeps LoadDocument's start below the view.
  const double ratio = old_h > 0 ? position_ / old_h : 0.0;
  LoadDocument();
  if (ratio != 0) position_ = ratio * DocumentHeight();
}

}  // namespace koa::components
