/*
 * Implements forms, frames, data modules, the application object and the screen on top of Qt
 * widgets. Each form owns a top-level QWidget, and a FormBridge filter on that widget turns its
 * events into the form's window messages (WM_SIZE, WM_MOVE, WM_ACTIVATE) and virtual calls,
 * keeping the form's cached bounds, window state and active flag in step. An AppFilter on the
 * whole Qt application turns each input event into a TMsg and offers it to the message hooks
 * before any widget sees it. HandleMessage is the single loop step that both Run and every
 * ShowModal loop call, and it also fires due timers. The global Application and Screen pointers
 * are shared state: forms join Screen's list when built and leave it when destroyed.
 */
#include "platform/vcl/forms.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <cstring>
#include <exception>
#include <functional>
#include <map>

#include "platform/vcl/actnlist.h"
#include "platform/vcl/bridge_p.h"
#include "platform/vcl/extctrls.h"
#include "platform/vcl/menus.h"
#include "platform/vcl/stdctrls.h"
#include "platform/win32/system/clock.h"

namespace koa::vcl {

// Set by the TApplication constructor and cleared by its destructor; code here checks it for null
// before use.
TApplication* Application = nullptr;
// Points at a function-local static TScreen made by the first form or application built, so it
// lives until program exit.
TScreen* Screen = nullptr;

namespace detail {
// With no application object the exception is dropped, since the caller's catch block ends either
// way.
void HandleCallbackException(TObject* sender) {
  if (Application) Application->HandleException(sender);
}
}  // namespace detail

using detail::QStr;
using detail::StdStr;

// Window-level events of a form: size, position, state, activation and closing.
class FormBridge : public QObject {
 public:
  explicit FormBridge(TCustomForm* form) : form_(form) {}
  void Detach() { form_ = nullptr; }
  static void Paint(TCustomForm* f, QWidget* w) {
    // Source composition replaces pixels instead of blending, so after clearing to transparent the
    // picture's alpha becomes the window's alpha exactly.
    if (f->layered_) {
      QPainter p(w);
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.fillRect(w->rect(), Qt::transparent);
      if (f->layered_picture_ && !f->layered_picture_->Empty())
        p.drawImage(0, 0, f->layered_picture_->Image());
      return;
    }
    // The client area is filled with Color and the canvas takes the form's font before the virtual
    // Paint, so an OnPaint handler draws on a cleared background.
    f->canvas_.BeginPaint(w);
    f->canvas_.Brush()->Color = f->Color();
    f->canvas_.Brush()->Style = bsSolid;
    f->canvas_.FillRect(f->ClientRect());
    f->canvas_.Font()->Assign(*f->Font());
    f->Paint();
    f->canvas_.EndPaint();
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Detach nulls form_ while the form is destroyed, so late events are ignored. Returning false
    // lets Qt continue its own handling; only Paint and Close are consumed.
    if (!form_ || o != form_->Widget()) return false;
    QWidget* w = form_->Widget();
    try {
      switch (e->type()) {
        case QEvent::Paint:
          Paint(form_, w);
          return true;
        case QEvent::Close: {
          // Qt's close is refused and the decision handed to Close, which may hide, free, minimise
          // or end the application.
          auto* ce = static_cast<QCloseEvent*>(e);
          ce->ignore();
          form_->Close();
          return true;
        }
        case QEvent::Resize: {
          QSize s = w->size();
          // Resize runs only when the size really differs from the cached one. WM_SIZE is sent
          // every time, its kind taken from the cached state: a maximised 640x480 window gives
          // SIZE_MAXIMIZED with 640 and 480 packed in lParam.
          if (s.width() != form_->width_ || s.height() != form_->height_) {
            form_->width_ = s.width();
            form_->height_ = s.height();
            form_->Resize();
          }
          unsigned kind = form_->window_state_ == wsMaximized   ? SIZE_MAXIMIZED
                          : form_->window_state_ == wsMinimized ? SIZE_MINIMIZED
                                                                : SIZE_RESTORED;
          form_->Perform(WM_SIZE, kind, MakeLParam(s.width(), s.height()));
          return false;
        }
        case QEvent::Move: {
          // For a top-level widget geometry() excludes the frame, so Left and Top follow the
          // client area's corner.
          QPoint p = w->geometry().topLeft();
          form_->left_ = p.x();
          form_->top_ = p.y();
          form_->Perform(WM_MOVE, 0, MakeLParam(p.x(), p.y()));
          return false;
        }
        case QEvent::WindowStateChange: {
          Qt::WindowStates st = w->windowState();
          TWindowState ns = (st & Qt::WindowMinimized)   ? wsMinimized
                            : (st & Qt::WindowMaximized) ? wsMaximized
                                                         : wsNormal;
          // A state change made by the window system is a size change of its own kind, also when
          // the size stays (a minimised window keeps its size).
          const Qt::WindowStates was = static_cast<QWindowStateChangeEvent*>(e)->oldState();
          // Only the minimised and maximised bits are compared, so a change of another state bit,
          // such as full screen, sends no WM_SIZE.
          const bool changed = (was & (Qt::WindowMinimized | Qt::WindowMaximized)) !=
                               (st & (Qt::WindowMinimized | Qt::WindowMaximized));
          // Cached even without a change, so WindowState() follows what the window system did, not
          // only what SetWindowState asked.
          form_->window_state_ = ns;
          if (changed) {
            const unsigned kind = ns == wsMaximized   ? SIZE_MAXIMIZED
                                  : ns == wsMinimized ? SIZE_MINIMIZED
                                                      : SIZE_RESTORED;
            form_->Perform(WM_SIZE, kind, MakeLParam(w->width(), w->height()));
          }
          return false;
        }
        case QEvent::WindowActivate:
          // A repeated activate without a deactivate in between sends nothing, so WM_ACTIVATE,
          // WM_NCACTIVATE and OnActivate come once per transition.
          if (!form_->active_) {
            form_->active_ = true;
            form_->Perform(WM_ACTIVATE, WA_ACTIVE, 0);
            form_->Perform(WM_NCACTIVATE, 1, 0);
            form_->Activate();
          }
          return false;
        case QEvent::WindowDeactivate:
          if (form_->active_) {
            form_->active_ = false;
            form_->Perform(WM_ACTIVATE, WA_INACTIVE, 0);
            form_->Perform(WM_NCACTIVATE, 0, 0);
            form_->Deactivate();
          }
          return false;
        default:
          return false;
      }
    } catch (...) {
      detail::HandleCallbackException(form_);
      // A Close event still counts as consumed, so a throwing OnClose never lets Qt close the
      // window itself.
      return e->type() == QEvent::Close;
    }
  }

 private:
  // Not owned; the bridge is a child of the form's widget, and the form clears this pointer
  // through Detach when it is destroyed.
  TCustomForm* form_;
};

// ---- TCustomForm ----

TCustomForm::TCustomForm(TComponent* AOwner) : TWinControl(AOwner) {
  auto* w = new QWidget(nullptr, Qt::Window);
  // Closing the window must never delete the widget under the form; deletion goes through the
  // form.
  w->setAttribute(Qt::WA_DeleteOnClose, false);
  // The cached hidden state and 320x240 size are what UpdateWidgetGeometry applies at the first
  // show.
  visible_ = false;
  width_ = 320;
  height_ = 240;
  SetWidget(w);
  if (auto* b = bridge_) b->self_painted = false;
  auto* fb = new FormBridge(this);
  // As the widget's child the bridge is deleted with it.
  fb->setParent(w);
  w->installEventFilter(fb);
  form_bridge_ = fb;
  // The window takes the focus (keys reach a form without controls), but Tab passes it by: it is no
  // stop of its own among its controls, where nothing would show that it has the focus.
  w->setFocusPolicy(Qt::ClickFocus);
  SetColor(clBtnFace);
  // ApplyWindowFlags reads widget_, so it must follow SetWidget.
  ApplyWindowFlags();
  if (!Screen) {
    static TScreen screen;
    Screen = &screen;
  }
  Screen->forms_.push_back(this);
}

// The form leaves Screen's list first, so ActiveForm and Forms never return a form being
// destroyed; OnDestroy's exceptions go to the application because a destructor must not throw.
TCustomForm::~TCustomForm() {
  if (Screen) {
    auto& v = Screen->forms_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  if (OnDestroy) {
    try {
      OnDestroy(this);
    } catch (...) {
      detail::HandleCallbackException(this);
    }
  }
  if (widget_)
    if (form_bridge_) form_bridge_->Detach();
  BeginDestruction();
  if (widget_) widget_->hide();
}

void TCustomForm::SetCaption(const std::string& s) {
  TControl::SetCaption(s);
  widget_->setWindowTitle(QStr(s));
}

// CustomizeWindowHint drops the default buttons, so only hints added here appear: bsDialog with
// every icon gets a title and close button only, and bsSingle with biMaximize gets no maximise
// button, which only sizeable styles may have.
void TCustomForm::ApplyWindowFlags() {
  Qt::WindowFlags f = Qt::Window;
  switch (border_style_) {
    case bsNone:
      f |= Qt::FramelessWindowHint;
      break;
    case bsToolWindow:
    case bsSizeToolWin:
      f |= Qt::Tool;
      break;
    default:
      break;
  }
  if (border_style_ != bsNone) {
    f |= Qt::WindowTitleHint | Qt::CustomizeWindowHint;
    const bool dialog = border_style_ == bsDialog;
    if (border_icons_.Contains(biSystemMenu)) f |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (!dialog && border_icons_.Contains(biMinimize)) f |= Qt::WindowMinimizeButtonHint;
    if (!dialog && border_icons_.Contains(biMaximize) &&
        (border_style_ == bsSizeable || border_style_ == bsSizeToolWin))
      f |= Qt::WindowMaximizeButtonHint;
  }
  if (form_style_ == fsStayOnTop) f |= Qt::WindowStaysOnTopHint;
  // setWindowFlags hides a visible window, so visibility is remembered and restored.
  const bool was_visible = widget_->isVisible();
  widget_->setWindowFlags(f);
  // Resizable and borderless styles take the Constraints as limits, a MaxWidth or MaxHeight of 0
  // meaning none; fixed styles are pinned in UpdateWidgetGeometry.
  if (border_style_ == bsSizeable || border_style_ == bsSizeToolWin || border_style_ == bsNone) {
    widget_->setMinimumSize(Constraints()->MinWidth, Constraints()->MinHeight);
    widget_->setMaximumSize(Constraints()->MaxWidth > 0 ? Constraints()->MaxWidth : QWIDGETSIZE_MAX,
                            Constraints()->MaxHeight > 0 ? Constraints()->MaxHeight : QWIDGETSIZE_MAX);
  }
  if (was_visible) widget_->show();
}

void TCustomForm::SetBorderStyle(TBorderStyle s) {
  border_style_ = s;
  ApplyWindowFlags();
  // The new style may switch between fixed and resizable, so the geometry is applied again.
  UpdateWidgetGeometry();
}

void TCustomForm::SetBorderIcons(TBorderIcons i) {
  border_icons_ = i;
  ApplyWindowFlags();
}

void TCustomForm::SetFormStyle(TFormStyle s) {
  form_style_ = s;
  ApplyWindowFlags();
}

void TCustomForm::SetWindowState(TWindowState s) {
  if (s == window_state_) return;
  window_state_ = s;
  // A hidden form only stores the state; SetVisible applies it when the form appears.
  if (!visible_) return;
  switch (s) {
    case wsNormal:
      widget_->showNormal();
      break;
    case wsMinimized:
      widget_->showMinimized();
      break;
    case wsMaximized:
      widget_->showMaximized();
      break;
  }
}

void TCustomForm::SetBounds(int l, int t, int w, int h) {
  TWinControl::SetBounds(l, t, w, h);
  // Bounds set while visible mark the form placed, so PlaceOnShow will not recentre it; bounds set
  // before the first show leave Position in force.
  placed_ = placed_ || visible_;
}

void TCustomForm::UpdateWidgetGeometry() {
  if (!widget_) return;
  const bool fixed = border_style_ != bsSizeable && border_style_ != bsSizeToolWin && border_style_ != bsNone;
  // Old limits are lifted before setGeometry, or a previous fixed size would clamp the new one;
  // setFixedSize then pins the new size.
  if (fixed) {
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  widget_->setGeometry(left_, top_, width_, height_);
  if (fixed) widget_->setFixedSize(width_, height_);
}

void TCustomForm::PlaceOnShow() {
  // Runs at most once per form.
  if (placed_) return;
  placed_ = true;
  TCustomForm* center_on = nullptr;
  switch (Position) {
    case poMainFormCenter:
      center_on = Application ? Application->MainForm() : nullptr;
      break;
    case poOwnerFormCenter:
      center_on = dynamic_cast<TCustomForm*>(Owner());
      break;
    case poScreenCenter:
    case poDesktopCenter:
      break;
    // poDesigned and the poDefault kinds keep the form's own bounds.
    default:
      return;
  }
  // Centring on itself or on a hidden form falls back to the screen. A 400x300 form on a 1920x1080
  // screen lands at (760, 390); over a visible 800x600 owner at (100, 50) it lands at (300, 200).
  if (center_on == this || (center_on && !center_on->Visible())) center_on = nullptr;
  int l, t;
  if (center_on) {
    l = center_on->Left() + (center_on->Width() - Width()) / 2;
    t = center_on->Top() + (center_on->Height() - Height()) / 2;
  } else {
    l = (Screen->Width() - Width()) / 2;
    t = (Screen->Height() - Height()) / 2;
  }
  // visible_ is already true here, so this SetBounds also keeps placed_ set.
  SetBounds(l, t, Width(), Height());
}

void TCustomForm::SetVisible(bool v) {
  if (v == visible_) return;
  // Set before the events, so OnShow sees the form visible and may hide it again, which is checked
  // below.
  visible_ = v;
  if (v) {
    PlaceOnShow();
    HandleNeeded();
    AlignControls();
    // The widget appears only after OnShow, so the handler's changes are in place before the
    // window shows.
    DoShow();
    if (!visible_) return;  // OnShow hid it again
    UpdateWidgetGeometry();
    switch (window_state_) {
      case wsMaximized:
        widget_->showMaximized();
        break;
      case wsMinimized:
        widget_->showMinimized();
        break;
      default:
        widget_->show();
        break;
    }
    // A layered window is neither raised nor activated, so it keeps the stacking set by StackUnder
    // and never takes the focus.
    if (!layered_) {
      widget_->raise();
      widget_->activateWindow();
    }
  } else {
    // OnHide runs while the window is still on screen.
    DoHide();
    widget_->hide();
  }
}

void TCustomForm::DoShow() {
  if (OnShow) OnShow(this);
}
void TCustomForm::DoHide() {
  if (OnHide) OnHide(this);
}
void TCustomForm::DoClose(TCloseAction& Action) {
  if (OnClose) OnClose(this, Action);
}
void TCustomForm::Activate() {
  if (OnActivate) OnActivate(this);
}
void TCustomForm::Deactivate() {
  if (OnDeactivate) OnDeactivate(this);
}
void TCustomForm::Paint() {
  if (OnPaint) OnPaint(this);
}

bool TCustomForm::CloseQuery() {
  bool can = true;
  if (OnCloseQuery) OnCloseQuery(this, can);
  return can;
}

void TCustomForm::Close() {
  if (modal_) {
    // Setting a result makes the ShowModal loop call CloseModal, which asks OnCloseQuery and
    // OnClose there.
    SetModalResult(mrCancel);
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = caHide;
  DoClose(action);
  if (action == caNone) return;
  // Closing the main form ends the application whatever the action, once OnCloseQuery and OnClose
  // have agreed.
  if (Application && Application->MainForm() == this) {
    Application->Terminate();
    return;
  }
  switch (action) {
    case caHide:
      Hide();
      break;
    case caMinimize:
      SetWindowState(wsMinimized);
      break;
    case caFree:
      Release();
      break;
    default:
      break;
  }
}

void TCustomForm::Release() {
  QPointer<QWidget> alive(widget_);
  TCustomForm* self = this;
  // The delete runs after the current event handling returns; the QPointer skips it when the
  // widget is already gone.
  QTimer::singleShot(0, qApp, [alive, self] {
    if (alive) delete self;
  });
}

void TCustomForm::SetModalResult(TModalResult r) {
  modal_result_ = r;
}

bool TCustomForm::CloseModal() {
  try {
    TCloseAction action = caNone;
    if (CloseQuery()) {
      action = caHide;
      DoClose(action);
    }
    // A refusal, by OnCloseQuery or by caNone, resets the result to mrNone so the modal loop keeps
    // running.
    if (action == caNone) {
      modal_result_ = mrNone;
      return false;
    }
    if (action == caFree) Release();
    return true;
  } catch (...) {
    modal_result_ = mrNone;
    detail::HandleCallbackException(this);
    return false;
  }
}

int TCustomForm::ShowModal() {
  // One modal loop per form, and only for a hidden, enabled form.
  if (visible_ || !enabled_ || modal_) throw EInvalidOperation("Cannot make a visible window modal");
  if (!Application) throw EInvalidOperation("No application object");
  modal_ = true;
  modal_result_ = mrNone;
  widget_->setWindowModality(Qt::ApplicationModal);
  // A handler may destroy the form inside the loop; alive then turns null and neither the loop nor
  // finish touches the form again.
  QPointer<QWidget> alive(widget_);
  auto finish = [&] {
    if (!alive) return;
    modal_ = false;
    Hide();
    widget_->setWindowModality(Qt::NonModal);
  };
  try {
    Show();
    while (true) {
      if (!alive) return mrCancel;
      // A terminating application ends the loop with mrCancel unless a result is already set. The
      // result is checked before each wait, so it ends the loop right after the message that set
      // it.
      if (Application->Terminated() && modal_result_ == mrNone) modal_result_ = mrCancel;
      if (modal_result_ != mrNone && CloseModal()) break;
      // AppFilter runs for every event, so the message hooks keep seeing input while the form is
      // modal.
      Application->HandleMessage();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return modal_result_;
}

bool TCustomForm::Active() const {
  // isActiveWindow covers a window that Qt reports active before the form has seen its activate
  // event.
  return active_ || (widget_ && widget_->isActiveWindow());
}

TWinControl* TCustomForm::ActiveControl() const {
  // The control that really holds the Qt focus in this window wins, climbed up to its windowed
  // parent; the form itself is never returned, and the stored control is the fallback.
  if (QWidget* f = QApplication::focusWidget(); f && widget_->isAncestorOf(f)) {
    TControl* c = TWinControl::FindControl(f);
    while (c && !dynamic_cast<TWinControl*>(c)) c = c->Parent();
    if (c && c != this) return static_cast<TWinControl*>(c);
  }
  return active_control_;
}

void TCustomForm::SetActiveControl(TWinControl* c) {
  if (active_control_ == c) return;
  if (active_control_) active_control_->RemoveFreeNotification(this);
  active_control_ = c;
  if (c) {
    // The free notification lets Notification clear active_control_ when the control is destroyed.
    c->FreeNotification(this);
    // The focus moves only while the form is visible; otherwise the control is just remembered.
    if (c->Widget() && visible_) c->Widget()->setFocus(Qt::OtherFocusReason);
  }
}

void TCustomForm::Notification(TComponent* AComponent, TOperation Operation) {
  TWinControl::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == active_control_) active_control_ = nullptr;
}

void TCustomForm::SetLayered(bool click_through) {
  layered_ = true;
  // Outside the window manager's care: it neither decorates, moves nor restacks the window, and
  // never keeps it above other windows as it may a tool window.
  Qt::WindowFlags f =
      Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint;
  // WindowTransparentForInput passes clicks to windows below; WA_TransparentForMouseEvents does
  // the same inside Qt.
  if (click_through) f |= Qt::WindowTransparentForInput;
  const bool was_visible = widget_->isVisible();
  widget_->setWindowFlags(f);
  widget_->setAttribute(Qt::WA_TranslucentBackground, true);
  widget_->setAttribute(Qt::WA_ShowWithoutActivating, true);
  widget_->setAttribute(Qt::WA_TransparentForMouseEvents, click_through);
  widget_->setFocusPolicy(Qt::NoFocus);
  if (was_visible) widget_->show();
}

void TCustomForm::UpdateLayered(const TBitmap& picture, const TRect& b) {
  if (!layered_picture_) layered_picture_ = std::make_unique<TBitmap>();
  layered_picture_->Assign(picture);
  // The window takes the picture's screen rectangle, and update() repaints through
  // FormBridge::Paint, which draws the picture at (0, 0).
  SetBounds(b.Left, b.Top, b.Width(), b.Height());
  widget_->update();
}

void TCustomForm::UpdateLayered(const QImage& premultiplied, const TRect& b) {
  if (!layered_picture_) layered_picture_ = std::make_unique<TBitmap>();
  // convertToFormat leaves an image already in this format unchanged.
  layered_picture_->Image() = premultiplied.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  SetBounds(b.Left, b.Top, b.Width(), b.Height());
  widget_->update();
}

void TCustomForm::StackUnder(TCustomForm* other) {
  if (!other || other == this) return;
  // Lowering this window and then raising the other leaves this one below it; a hidden other is
  // not raised, so it stays hidden.
  widget_->lower();
  if (other->widget_->isVisible()) other->widget_->raise();
}

void TCustomForm::BringToFront() {
  widget_->raise();
  widget_->activateWindow();
}

// Precedence: OnShortCut, form extensions, menus, then action lists of the form and its frames;
// the first taker wins, and a key mapping to scNone skips menus and actions.
bool TCustomForm::IsShortCut(TWMKey& Message) {
  if (OnShortCut) {
    bool handled = false;
    OnShortCut(Message, handled);
    if (handled) return true;
  }
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* x = dynamic_cast<TFormExtension*>(Components(i)); x && x->FormShortCut(Message)) return true;
  TShortCut sc = ShortCut(Message.CharCode, KeyboardShiftState());
  if (sc == scNone) return false;
  for (int i = 0; i < ComponentCount(); ++i) {
    TComponent* c = Components(i);
    if (auto* m = dynamic_cast<TMenu*>(c); m && m->IsShortCut(sc)) return true;
  }
  // The form's action lists, then those of the frames placed on it (and of frames inside those).
  std::function<bool(TComponent*)> actions = [&](TComponent* owner) {
    for (int i = 0; i < owner->ComponentCount(); ++i)
      if (auto* al = dynamic_cast<TActionList*>(owner->Components(i)); al && al->IsShortCut(sc)) return true;
    for (int i = 0; i < owner->ComponentCount(); ++i)
      if (auto* f = dynamic_cast<TFrame*>(owner->Components(i)); f && actions(f)) return true;
    return false;
  };
  return actions(this);
}

bool TCustomForm::DialogKey(WORD Key) {
  if (Key != VK_ESCAPE && Key != VK_RETURN) return false;
  // A button of the form that takes the key.
  std::vector<TComponent*> all;
  // Collects components owned at any depth in pre-order, such as buttons owned by a frame that the
  // form owns.
  std::function<void(TComponent*)> collect = [&](TComponent* c) {
    for (int i = 0; i < c->ComponentCount(); ++i) {
      all.push_back(c->Components(i));
      collect(c->Components(i));
    }
  };
  collect(this);
  if (Key == VK_RETURN) {
    // Enter goes first to an enabled button holding the focus, before any Default button.
    if (auto* focused = dynamic_cast<TButton*>(ActiveControl()); focused && focused->Enabled()) {
      focused->Click();
      return true;
    }
  }
  for (TComponent* c : all) {
    auto* b = dynamic_cast<TButton*>(c);
    // Buttons owned here but placed on another form are skipped.
    if (!b || !b->Enabled() || !b->Showing() || b->GetParentForm() != this) continue;
    if ((Key == VK_ESCAPE && b->Cancel) || (Key == VK_RETURN && b->Default)) {
      b->Click();
      return true;
    }
  }
  // Escape with no Cancel button still ends a modal form, with mrCancel.
  if (Key == VK_ESCAPE && modal_) {
    SetModalResult(mrCancel);
    return true;
  }
  return false;
}

void TCustomForm::Dispatch(TMessage& Message) {
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* x = dynamic_cast<TFormExtension*>(Components(i)); x && x->FormMessage(Message)) return;
  // WM_CLOSE, after the extensions have passed on it, behaves like the title bar's close button.
  if (Message.Msg == WM_CLOSE) {
    Close();
    return;
  }
  TWinControl::Dispatch(Message);
}

void TCustomForm::DefaultHandler(TMessage& Message) {
  // Double-click on the caption maximises or restores a sizeable window.
  if (Message.Msg == WM_NCLBUTTONDBLCLK && Message.WParam == HTCAPTION && !Message.Event) {
    // A fixed-size form swallows the double-click without changing state.
    if (border_style_ == bsSizeable || border_style_ == bsSizeToolWin)
      SetWindowState(window_state_ == wsMaximized ? wsNormal : wsMaximized);
    return;
  }
  TWinControl::DefaultHandler(Message);
}

// ---- TFrame / TDataModule ----

TFrame::TFrame(TComponent* AOwner) : TWinControl(AOwner) {
  SetBounds(0, 0, 320, 240);
}

TDataModule::~TDataModule() {
  if (OnDestroy) {
    try {
      OnDestroy(this);
    } catch (...) {
      detail::HandleCallbackException(this);
    }
  }
  BeginDestruction();
}

// ---- TApplication ----

namespace {

// Linear search; windows with no widget give null.
QWidget* TopLevelOf(QWindow* win) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowHandle() == win) return w;
  return nullptr;
}

// Sees every input event as it arrives at its top-level window, before any widget does.
class AppFilter : public QObject {
 public:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Only QWindow objects pass, so each input event reaches the hooks once, as the window
    // receives it, before Qt forwards it to widgets.
    if (!o->isWindowType() || !Application) return false;
    if (e->type() == QEvent::Leave) {
      // The pointer left the client area (for the window frame or beyond): the hook sees a
      // non-client pointer move of the window.
      QWidget* top = TopLevelOf(static_cast<QWindow*>(o));
      auto* form = top ? dynamic_cast<TWinControl*>(TWinControl::FindControl(top)) : nullptr;
      if (!form) return false;
      TMsg msg;
      msg.hwnd = form;
      msg.message = WM_NCMOUSEMOVE;
      msg.wParam = HTCAPTION;
      QPoint g = QCursor::pos();
      msg.lParam = MakeLParam(g.x(), g.y());
      msg.ptX = g.x();
      msg.ptY = g.y();
      // The hook result is ignored and Qt keeps handling the Leave event.
      msg.time = koa::CurrentClock().TickCount();
      Application->DoMessageHooks(msg);
      return false;
    }
    switch (e->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
        break;
      default:
        return false;
    }
    // Called for every listed input event, also when no control is found for it.
    detail::NewInputGeneration();
    QWidget* top = TopLevelOf(static_cast<QWindow*>(o));
    if (!top) return false;
    QWidget* target = top;
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
      // Keys go where the window sends them: its focus widget, active or not.
      if (QWidget* f = top->focusWidget()) target = f;
    } else if (QWidget* g = QWidget::mouseGrabber()) {
      target = g;
    } else {
      auto* se = static_cast<QSinglePointEvent*>(e);
      QWidget* child = top->childAt(se->position().toPoint());
      if (child) target = child;
    }
    TControl* c = TWinControl::FindControl(target);
    while (c && !dynamic_cast<TWinControl*>(c)) c = c->Parent();
    auto* wc = static_cast<TWinControl*>(c);
    TMessage m;
    if (wc) {
      QWidget* from = target;
      // Pointer positions of a window event are relative to the window, so the top-level widget is
      // passed; keys come from their target.
      if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) from = top;
      if (!detail::MessageFromEvent(wc, from, e, m)) return false;
    } else {
      return false;
    }
    TMsg msg;
    msg.hwnd = wc;
    msg.message = m.Msg;
    msg.wParam = m.WParam;
    msg.lParam = m.LParam;
    msg.time = koa::CurrentClock().TickCount();
    QPoint g = QCursor::pos();
    if (auto* se = dynamic_cast<QSinglePointEvent*>(e)) g = se->globalPosition().toPoint();
    msg.ptX = g.x();
    msg.ptY = g.y();
    // A true result consumes the event, so neither Qt nor the control sees it.
    return Application->DoMessageHooks(msg);
  }
};

}  // namespace

TApplication::TApplication(const char* argv0) : TComponent(nullptr) {
  if (!QApplication::instance()) {
    // The statics outlive QApplication, which keeps references to argc and argv; the zero-filled
    // buffer keeps a terminator even when argv0 is cut at 255 characters.
    static char name[256];
    std::strncpy(name, argv0 ? argv0 : "koa", sizeof(name) - 1);
    static char* argv[] = {name, nullptr};
    static int argc = 1;
    own_app_ = std::make_unique<QApplication>(argc, argv);
  }
  // The application ends only through Terminate, never when the last window closes.
  QApplication::setQuitOnLastWindowClosed(false);
  if (!Screen) {
    static TScreen screen;
    Screen = &screen;
  }
  Application = this;
  filter_ = std::make_unique<AppFilter>();
  qApp->installEventFilter(filter_.get());
}

void TApplication::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == main_form_) main_form_ = nullptr;
}

TApplication::~TApplication() {
  // Owned components go first, while the filter and Application still exist, so forms destroyed
  // here can still report exceptions.
  BeginDestruction();
  if (qApp && filter_) qApp->removeEventFilter(filter_.get());
  filter_.reset();
  if (Application == this) Application = nullptr;
  // Forms released but not yet destroyed go now.
  if (own_app_) {
    QCoreApplication::sendPostedEvents();
    own_app_.reset();
  }
}

void TApplication::FormCreated(TComponent* c) {
  // Only the first form created this way becomes main form; data modules and later forms change
  // nothing.
  if (!main_form_)
    if (auto* f = dynamic_cast<TCustomForm*>(c)) main_form_ = f;
}

void TApplication::Run() {
  if (main_form_ && ShowMainForm) main_form_->Show();
  // An exception escaping one step is shown and the loop continues; only terminated_ ends it.
  while (!terminated_) {
    try {
      HandleMessage();
    } catch (...) {
      HandleException(this);
    }
  }
}

void TApplication::Terminate() {
  terminated_ = true;
  // The empty queued call wakes a HandleMessage blocked waiting for events, so the loop sees
  // terminated_ at once.
  QMetaObject::invokeMethod(
      qApp, [] {}, Qt::QueuedConnection);
}

void TApplication::ProcessMessages() {
  // Never waits: posted events, all pending events, then due timers.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  TTimer::FireDueTimers();
}

void TApplication::HandleMessage() {
  QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
  bool had = d ? d->processEvents(QEventLoop::AllEvents) : false;
  QCoreApplication::sendPostedEvents();
  // Any event or fired timer ends the step without waiting. Otherwise a manual clock jumps to the
  // next timer instead of blocking: at 100 ms with a timer due at 250 ms it sleeps 150 ms, then
  // fires.
  if (TTimer::FireDueTimers() > 0 || had) return;
  koa::Clock& clock = koa::CurrentClock();
  std::chrono::steady_clock::time_point due;
  if (clock.IsManual() && TTimer::NextDue(due)) {
    auto now = clock.Now();
    if (due > now) clock.Sleep(due - now);
    TTimer::FireDueTimers();
    return;
  }
  // After Terminate the blocking wait is skipped.
  if (terminated_) return;
  if (d) d->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TApplication::SetTitle(const std::string& t) {
  // A repeated title does nothing, not even OnTitleChange.
  if (t == title_) return;
  const std::string before = title_;
  title_ = t;
  // The platform appends Qt's display name to every window's caption. The first title is the
  // program's name, which the captions carry already: only a title that says more than that (a
  // running job's progress) is appended.
  static std::string first_title;  // the program's name: the first title of the process
  if (first_title.empty()) first_title = t;
  // A window captioned with a title that said more than the name (a message box of a running job)
  // is captioned with the new title: its caption is set, not followed by the new title.
  if (!before.empty() && before != first_title)
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->windowTitle() != QStr(before)) continue;
      if (auto* form = dynamic_cast<TCustomForm*>(TWinControl::FindControl(w)))
        form->SetCaption(t);
      else
        w->setWindowTitle(QStr(t));
    }
  // The program's own name gives an empty display name, so captions do not repeat it.
  QApplication::setApplicationDisplayName(t == first_title ? QStringLiteral("") : QStr(t));
  // The display name reaches a window's title bar when the title is set; windows already shown
  // keep the old one, so each is told its title again (a job's progress is shown this way).
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->handle()) w->setTitle(w->title());
  if (OnTitleChange) OnTitleChange(this);
}

std::string TApplication::ExeName() const {
  return StdStr(QCoreApplication::applicationFilePath());
}

void TApplication::HandleException(TObject* Sender) {
  std::exception_ptr e = std::current_exception();
  // Must run inside a catch block; with no current exception it does nothing.
  if (!e) return;
  // The first TApplicationEvents with OnException takes the exception alone; the application's
  // OnException runs only when none has one, the message box only when neither exists.
  for (auto* ev : events_)
    if (ev->OnException) {
      ev->OnException(Sender, e);
      return;
    }
  if (OnException) {
    OnException(Sender, e);
    return;
  }
  ShowException(e);
}

void TApplication::ShowException(const std::exception_ptr& E) {
  std::string text;
  try {
    if (E) std::rethrow_exception(E);
  } catch (const std::exception& ex) {
    // Only std::exception texts are shown; any other type gives an empty message.
    text = ex.what();
  } catch (...) {
    text.clear();
  }
  if (MessageBoxHook) {
    MessageBoxHook(title_, text);
    return;
  }
  QMessageBox box(QMessageBox::Critical, QStr(title_), QStr(text), QMessageBox::Ok);
  box.exec();
}

bool TApplication::DoMessageHooks(TMsg& Msg) {
  bool handled = false;
  try {
    if (OnMessage) OnMessage(Msg, handled);
    // The copy lets a handler add or remove event objects during the loop, and the find skips one
    // removed meanwhile. Every hook runs even after one sets handled.
    auto copy = events_;
    for (auto* ev : copy) {
      if (std::find(events_.begin(), events_.end(), ev) == events_.end()) continue;
      if (ev->OnMessage) ev->OnMessage(Msg, handled);
    }
  } catch (...) {
    // A throwing hook stops the hooks after it; handled keeps whatever value it had.
    HandleException(this);
  }
  return handled;
}

void TApplication::AddApplicationEvents(TApplicationEvents* e) {
  events_.push_back(e);
}
void TApplication::RemoveApplicationEvents(TApplicationEvents* e) {
  events_.erase(std::remove(events_.begin(), events_.end(), e), events_.end());
}

void TApplication::Minimize() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) w->showMinimized();
}
void TApplication::Restore() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isMinimized()) w->showNormal();
}
void TApplication::BringToFront() {
  if (main_form_) main_form_->BringToFront();
}

TApplicationEvents::TApplicationEvents(TComponent* AOwner) : TComponent(AOwner) {
  // Only an application existing at construction learns of this object; one made later never sees
  // it.
  if (Application) Application->AddApplicationEvents(this);
}
TApplicationEvents::~TApplicationEvents() {
  if (Application) Application->RemoveApplicationEvents(this);
}

// ---- TScreen ----

namespace detail {
std::map<TCursor, QCursor>& CustomCursors() {
  // One table for the whole process, shared by every TScreen.
  static std::map<TCursor, QCursor> cursors;
  return cursors;
}
const QCursor* CustomCursor(TCursor id) {
  auto& m = CustomCursors();
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}
}  // namespace detail

void TScreen::SetCursorImage(TCursor id, const TBitmap& picture, TPoint hot_spot) {
  // 0 is crDefault and negative ids are the standard cursors.
  if (id <= 0) throw EInvalidOperation("Cursor ids of the program are above 0");
  // Setting an id again replaces its cursor.
  detail::CustomCursors()[id] = QCursor(QPixmap::fromImage(picture.Image()), hot_spot.X, hot_spot.Y);
}

bool TScreen::HasCursorImage(TCursor id) const {
  return detail::CustomCursor(id) != nullptr;
}

int TScreen::Width() const {
  QScreen* s = QGuiApplication::primaryScreen();
  // Without a primary screen 1024x768 is assumed.
  return s ? s->geometry().width() : 1024;
}
int TScreen::Height() const {
  QScreen* s = QGuiApplication::primaryScreen();
  return s ? s->geometry().height() : 768;
}
void TScreen::SetCursor(TCursor c) {
  if (c == cursor_) return;
  // One override cursor stays on Qt's stack while cursor_ is not crDefault, so it is popped before
  // the next push: crHourGlass then crDefault pushes once and pops once.
  if (cursor_ != crDefault) QApplication::restoreOverrideCursor();
  cursor_ = c;
  if (c == crDefault) return;
  // The program's own cursors by their ids, the hourglass, else the arrow.
  if (const QCursor* custom = detail::CustomCursor(c))
    QApplication::setOverrideCursor(*custom);
  else
    QApplication::setOverrideCursor(QCursor(c == crHourGlass ? Qt::WaitCursor : Qt::ArrowCursor));
}
TCustomForm* TScreen::ActiveForm() const {
  // Forms are kept in creation order, so the earliest active form is returned.
  for (TCustomForm* f : forms_)
    if (f->Active()) return f;
  return nullptr;
}

}  // namespace koa::vcl
