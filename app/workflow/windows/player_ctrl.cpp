/*
 * Hosts the DVD player engine in a black custom control. ControlInterface makes the engine lazily,
 * from a factory if one is set, otherwise with a navigation server found beside the executable. It
 * then wires the engine's events: parsing progress is passed through at once, while other
 * notifications and each new frame are posted to the GUI thread. Frames are copied under frame_mu_
 * and painted scaled into a rectangle that keeps the disc's aspect. The same rectangle maps mouse
 * points back to picture pixels for menu-button highlighting and activation. The shared alive_
 * flag makes work posted before destruction do nothing once it runs afterwards.
 */
#include "app/workflow/windows/player_ctrl.h"

#include <limits.h>
#include <unistd.h>

#include <QMetaObject>
#include <QPainter>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <string>

#include "app/bundled_servers.h"
#include "outside/dvdplayer/navigator.h"

using namespace koa::vcl;
using koa::dvdplayer::IDVDPlayerCtrl3;

namespace {
// A function-local static, so the one factory shared by every control exists before the first
// control asks for it.
TCDVDPlayerCtrl3::Factory& PlayerFactory() {
  static TCDVDPlayerCtrl3::Factory f;
  return f;
}

// The preview's notes, on the program's error output. A missing sound output is said once: each
// DVD opened looks for it again, and finds the same.
void PreviewLog(const std::string& line) {
  static std::atomic<bool> said_no_sound{false};
  // rfind with position 0 is a prefix test. exchange returns the old flag, so the first such line
  // passes and sets it, and every later one returns here.
  if (line.rfind("no sound output", 0) == 0 && said_no_sound.exchange(true)) return;
  std::fprintf(stderr, "koa dvdplayer: %s\n", line.c_str());
}
}  // namespace

void TCDVDPlayerCtrl3::SetFactory(Factory f) {
  PlayerFactory() = std::move(f);
}

TCDVDPlayerCtrl3::TCDVDPlayerCtrl3(TComponent* AOwner) : TCustomControl(AOwner) {
  SetColor(clBlack);
  TabStop = false;
}

TCDVDPlayerCtrl3::~TCDVDPlayerCtrl3() {
  *alive_ = false;
  // alive_ was just set false, so closures still queued skip their work. The engine's events are
  // emptied before CloseFolder, so it holds no callback that captures this object while it closes.
  if (control_) {
    control_->SetEvents({});
    control_->CloseFolder();
  }
  control_.reset();
}

void TCDVDPlayerCtrl3::Post(std::function<void()> f) {
  // Only a weak reference travels with the closure. Once the control is gone, the lock fails or
  // the flag reads false, and f is dropped without running.
  std::weak_ptr<bool> alive = alive_;
  QMetaObject::invokeMethod(
      Widget(),
      [alive, f = std::move(f)] {
        if (auto a = alive.lock(); a && *a) f();
      },
      Qt::QueuedConnection);
}

IDVDPlayerCtrl3* TCDVDPlayerCtrl3::ControlInterface() {
  if (control_) return control_.get();
  if (PlayerFactory()) {
    control_ = PlayerFactory()();
  } else {
    // The control runs the disc's navigation in the navigation server the program ships beside
    // itself, found as its other bundled files are.
    char self[PATH_MAX] = {};
    // readlink does not terminate the string; the zeroed buffer and the one byte held back keep
    // self terminated. On failure (n <= 0) an empty path goes to BundledProgram.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    koa::dvdplayer::PlayerOptions options;
    options.MakeNavigator = [server = BundledProgram("koa-dvdnav-server", n > 0 ? self : "")] {
      return koa::dvdplayer::StartNavigationServer(server);
    };
    options.Log = PreviewLog;
    control_ = koa::dvdplayer::CreateDvdNavPlayer(std::move(options));
  }
  // A failed make leaves control_ empty, so the next call tries again from the top.
  if (!control_) return nullptr;
  koa::dvdplayer::PlayerEvents ev;
  // Raised inside OpenFolder on this thread: delivered at once.
  ev.OnParsingFile = [this](int p, std::int16_t* cancel) {
    if (OnParsingFile) OnParsingFile(this, p, cancel);
  };
  // Builds, for a pointer to one of the TNotifyEvent members, an engine callback that posts to the
  // GUI thread. The member is read when the post runs, so whichever handler is set by then is the
  // one called.
  auto queued = [this](TNotifyEvent TCDVDPlayerCtrl3::*which) {
    return [this, which] {
      Post([this, which] {
        if (this->*which) (this->*which)(this);
      });
    };
  };
  ev.OnPlayerInitialized = queued(&TCDVDPlayerCtrl3::OnPlayerInitialized);
  ev.OnChangeSource = queued(&TCDVDPlayerCtrl3::OnChangeSource);
  ev.OnChangeCell = queued(&TCDVDPlayerCtrl3::OnChangeCell);
  ev.OnPlayStop = queued(&TCDVDPlayerCtrl3::OnPlayStop);
  // Frames may arrive off the GUI thread, hence the lock. copy() detaches the picture from the
  // engine's buffer, which the QImage constructor only wraps. repaint_queued_ keeps at most one
  // Invalidate pending; frames arriving before it runs just replace frame_.
  ev.OnFrame = [this](const std::uint8_t* rgb, int w, int h, int stride, int ax, int ay) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(frame_mu_);
      frame_ = QImage(rgb, w, h, stride, QImage::Format_RGB32).copy();
      aspect_x_ = ax;
      aspect_y_ = ay;
      post = !repaint_queued_;
      repaint_queued_ = true;
    }
    if (post)
      Post([this] {
        {
          std::lock_guard<std::mutex> lock(frame_mu_);
          // The flag is cleared before Invalidate, so a frame arriving after this point posts a
          // fresh repaint.
          repaint_queued_ = false;
        }
        Invalidate();
      });
  };
  control_->SetEvents(std::move(ev));
  return control_.get();
}

double TCDVDPlayerCtrl3::GetProperty(int DispId) {
  double v = 0;
  if (auto* c = ControlInterface()) c->GetProperty(DispId, &v);
  return v;
}

void TCDVDPlayerCtrl3::SetProperty(int DispId, double Value) {
  if (auto* c = ControlInterface()) c->PutProperty(DispId, Value);
}

QImage TCDVDPlayerCtrl3::CurrentPicture() const {
  std::lock_guard<std::mutex> lock(frame_mu_);
  return frame_;
}

TRect TCDVDPlayerCtrl3::PictureRect() const {
  const int w = ClientWidth(), h = ClientHeight();
  int ax, ay;
  {
    std::lock_guard<std::mutex> lock(frame_mu_);
    ax = aspect_x_;
    ay = aspect_y_;
  }
  // Example, 400x300 client at 16:9: ph = 400 * 9 / 16 = 225, which fits, giving 400x225 at top
  // 37. At 4:3 in 400x251: ph = 300 exceeds 251, so ph = 251 and pw = 334 at left 33. With ay <= 0
  // the whole client height is used.
  int pw = w, ph = ay > 0 ? w * ay / ax : h;
  if (ph > h) {
    ph = h;
    pw = h * ax / ay;
  }
  return Bounds((w - pw) / 2, (h - ph) / 2, pw, ph);
}

void TCDVDPlayerCtrl3::Paint() {
  TCanvas* c = Canvas();
  c->Brush()->Color = clBlack;
  c->FillRect(ClientRect());
  QImage img = CurrentPicture();
  if (img.isNull()) return;
  const TRect r = PictureRect();
  // Filtered, not every n-th row: a line two rows thick (a button's highlight frame, the edge of a
  // subtitle's letters) fell between the rows taken.
  c->Painter()->setRenderHint(QPainter::SmoothPixmapTransform);
  c->Painter()->drawImage(QRect(r.Left, r.Top, r.Width(), r.Height()), img);
}

bool TCDVDPlayerCtrl3::ToPicture(int X, int Y, int* PX, int* PY) const {
  const QImage img = CurrentPicture();
  const TRect r = PictureRect();
  // Example: a 720-wide picture drawn 334 wide at left 33; X = 200 maps to (200 - 33) * 720 / 334
  // = 360.
  if (img.isNull() || !r.Contains(Point(X, Y)) || r.Width() <= 0 || r.Height() <= 0) return false;
  *PX = (X - r.Left) * img.width() / r.Width();
  *PY = (Y - r.Top) * img.height() / r.Height();
  return true;
}

void TCDVDPlayerCtrl3::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  TCustomControl::MouseDown(Button, Shift, X, Y);
  // Remembered for DblClick, which reports no coordinates of its own.
  last_down_ = Point(X, Y);
  int px = 0, py = 0;
  // Only a left press on the picture activates a button. control_ is used directly, so a mouse
  // press never creates the engine.
  if (Button != mbLeft || !control_ || !ToPicture(X, Y, &px, &py)) return;
  control_->MouseActivate(px, py);
}

void TCDVDPlayerCtrl3::MouseMove(TShiftState Shift, int X, int Y) {
  TCustomControl::MouseMove(Shift, X, Y);
  int px = 0, py = 0;
  // Hovering over the picture passes the picture pixel on as a selection, which highlights the
  // menu button under it.
  if (control_ && ToPicture(X, Y, &px, &py)) control_->MouseSelect(px, py);
}

void TCDVDPlayerCtrl3::DblClick() {
  TCustomControl::DblClick();
  if (OnLButtonDblClk) OnLButtonDblClk(this, last_down_.X, last_down_.Y);
}
