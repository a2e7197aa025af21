/*
 * Connects each control to its Qt widget. A Bridge event filter on the widget turns Qt events into
 * window-style TMessage records and passes them through the registered hooks and the control's
 * WindowProc. The widget's own handling runs only when a handler asks for it through
 * DefaultHandler. TControl keeps bounds, visibility, font, hint and accessible name in its fields
 * and pushes them to the widget. TWinControl owns child controls, lays them out by Align and
 * Anchors, and routes key messages through the parent form's shortcuts, KeyPreview and dialog
 * keys. PaintBridge draws self-painting controls on a canvas bound to the widget for the length of
 * one Paint event.
 */
#include "platform/vcl/controls.h"

#include "platform/vcl/stdctrls.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QRegion>
#include <QUrl>
#include <QVariant>
#include <QWheelEvent>
#include <algorithm>
#include <map>

#include "platform/vcl/actnlist.h"
#include "platform/vcl/bridge_p.h"
#include "platform/vcl/forms.h"
#include "platform/vcl/menus.h"

namespace koa::vcl {

// Paints controls that draw themselves on their canvas.
class PaintBridge {
 public:
  // Returns true when the control painted the widget, so the filter stops Qt's own painting. A
  // TCustomPaint control draws first through PaintOn. If it reports not done and is also a graphic
  // or custom control, that control's Paint runs on its own canvas. Otherwise false leaves the
  // widget to paint itself.
  static bool Paint(TControl* c, QWidget* w) {
    if (auto* cp = dynamic_cast<TCustomPaint*>(c)) {
      // A temporary canvas for PaintOn, separate from the control's own canvas_, given the
      // control's font.
      TCanvas canvas;
      canvas.BeginPaint(w);
      canvas.Font()->Assign(*c->Font());
      bool done = cp->PaintOn(&canvas);
      canvas.EndPaint();
      if (done) return true;
      if (!dynamic_cast<TGraphicControl*>(c) && !dynamic_cast<TCustomControl*>(c)) return false;
    }
    if (auto* g = dynamic_cast<TGraphicControl*>(c)) {
      g->canvas_.BeginPaint(w);
      g->canvas_.Font()->Assign(*g->Font());
      g->Paint();
      g->canvas_.EndPaint();
      return true;
    }
    if (auto* cc = dynamic_cast<TCustomControl*>(c)) {
      cc->canvas_.BeginPaint(w);
      cc->canvas_.Font()->Assign(*cc->Font());
      cc->Paint();
      cc->canvas_.EndPaint();
      return true;
    }
    return false;
  }
};

namespace detail {

// The byte count is passed explicitly, so the whole std::string is converted, including any
// embedded NUL bytes.
QString QStr(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}
std::string StdStr(const QString& s) {
  return s.toUtf8().toStdString();
}

namespace {
// NewInputGeneration bumps this counter. Together with the pointer, type and timestamp in
// g_last_input, it tells a fresh input event from the same event handed on again to a parent
// widget. A later event that happens to share the address is then not mistaken for the earlier
// one.
unsigned g_input_generation = 1;
struct Seen {
  const QEvent* event = nullptr;
  QEvent::Type type = QEvent::None;
  unsigned generation = 0;
  quint64 timestamp = 0;
};
Seen g_last_input;

bool IsInput(QEvent::Type t) {
  switch (t) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      return true;
    default:
      return false;
  }
}

// Only input events carry a timestamp; any other event compares as 0.
quint64 Timestamp(const QEvent* e) {
  if (auto* ie = dynamic_cast<const QInputEvent*>(e)) return ie->timestamp();
  return 0;
}

// Builds the MK_ flag word of mouse messages from Qt buttons and modifiers. Alt has no MK_ flag,
// so KeysToShiftState reads it separately.
WPARAM MouseKeys(Qt::MouseButtons b, Qt::KeyboardModifiers m) {
  WPARAM k = 0;
  if (b & Qt::LeftButton) k |= MK_LBUTTON;
  if (b & Qt::RightButton) k |= MK_RBUTTON;
  if (b & Qt::MiddleButton) k |= MK_MBUTTON;
  if (m & Qt::ShiftModifier) k |= MK_SHIFT;
  if (m & Qt::ControlModifier) k |= MK_CONTROL;
  return k;
}

// A hook with ret false runs before the control's WindowProc, and one with ret true runs after it
// (see DispatchWithHooks). RemoveWndProcHook matches on id.
struct HookEntry {
  int id;
  bool ret;
  TWndProcHook hook;
};
std::vector<HookEntry>& Hooks() {
  static std::vector<HookEntry> hooks;
  return hooks;
}
// Hook ids start at 1 and grow by one for each added hook.
int g_next_hook = 1;

}  // namespace

void NewInputGeneration() {
  ++g_input_generation;
}

int VirtualKeyFromQt(int key, const QString& text) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return 'A' + (key - Qt::Key_A);
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return '0' + (key - Qt::Key_0);
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + (key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return VK_TAB;
    case Qt::Key_Backspace:
      return VK_BACK;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Insert:
      return VK_INSERT;
    case Qt::Key_Delete:
      return VK_DELETE;
    case Qt::Key_Pause:
      return VK_PAUSE;
    case Qt::Key_Home:
      return VK_HOME;
    case Qt::Key_End:
      return VK_END;
    case Qt::Key_Left:
      return VK_LEFT;
    case Qt::Key_Up:
      return VK_UP;
    case Qt::Key_Right:
      return VK_RIGHT;
    case Qt::Key_Down:
      return VK_DOWN;
    case Qt::Key_PageUp:
      return VK_PRIOR;
    case Qt::Key_PageDown:
      return VK_NEXT;
    case Qt::Key_Shift:
      return VK_SHIFT;
    case Qt::Key_Control:
      return VK_CONTROL;
    case Qt::Key_Alt:
      return VK_MENU;
    case Qt::Key_CapsLock:
      return VK_CAPITAL;
    case Qt::Key_Space:
      return VK_SPACE;
    // Shifted digits on the top row still name the digit key.
    case Qt::Key_Exclam:
      return '1';
    case Qt::Key_At:
      return '2';
    case Qt::Key_NumberSign:
      return '3';
    case Qt::Key_Dollar:
      return '4';
    default:
      break;
  }
  if (text.size() == 1 && text[0].unicode() < 0x80) return text[0].toUpper().unicode();
  return 0;
}

TShiftState ShiftFromQt(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons) {
  TShiftState s;
  if (mods & Qt::ShiftModifier) s.Include(ssShift);
  if (mods & Qt::ControlModifier) s.Include(ssCtrl);
  if (mods & Qt::AltModifier) s.Include(ssAlt);
  if (buttons & Qt::LeftButton) s.Include(ssLeft);
  if (buttons & Qt::RightButton) s.Include(ssRight);
  if (buttons & Qt::MiddleButton) s.Include(ssMiddle);
  return s;
}

// Translates a Qt event delivered to widget w into the TMessage that control c receives. Returns
// false for events with no such message: other mouse buttons, unmapped keys and other event types.
// m.Event keeps the Qt event so that DefaultHandler can hand it back to the bridge.
bool MessageFromEvent(TControl* c, QWidget* w, QEvent* e, TMessage& m) {
  m = TMessage{};
  m.Event = e;
  QWidget* cw = c->Widget();
  // Positions arrive relative to w, which may be an internal child of c's widget. They are mapped
  // into c's widget coordinates directly when one widget contains the other, else through global
  // coordinates.
  auto local = [&](QPointF p) {
    QPoint pt = p.toPoint();
    if (!w || !cw || w == cw) return pt;
    if (cw->isAncestorOf(w)) return w->mapTo(cw, pt);
    if (w->isAncestorOf(cw)) return cw->mapFrom(w, pt);
    return cw->mapFromGlobal(w->mapToGlobal(pt));
  };
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
      auto* me = static_cast<QMouseEvent*>(e);
      const bool down = e->type() == QEvent::MouseButtonPress;
      const bool dbl = e->type() == QEvent::MouseButtonDblClick;
      unsigned base;
      switch (me->button()) {
        case Qt::LeftButton:
          base = WM_LBUTTONDOWN;
          break;
        case Qt::RightButton:
          base = WM_RBUTTONDOWN;
          break;
        case Qt::MiddleButton:
          base = WM_MBUTTONDOWN;
          break;
        default:
          return false;
      }
      // A button's release and double-click messages are taken to follow its down message by 1 and
      // 2. A right release therefore gives WM_RBUTTONDOWN + 1, and Dispatch decodes by the same
      // offsets.
      m.Msg = base + (down ? 0 : dbl ? 2 : 1);
      m.WParam = MouseKeys(me->buttons(), me->modifiers());
      QPoint p = local(me->position());
      m.LParam = MakeLParam(p.x(), p.y());
      return true;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      m.Msg = WM_MOUSEMOVE;
      m.WParam = MouseKeys(me->buttons(), me->modifiers());
      QPoint p = local(me->position());
      m.LParam = MakeLParam(p.x(), p.y());
      return true;
    }
    case QEvent::Wheel: {
      auto* we = static_cast<QWheelEvent*>(e);
      // Vertical wheel motion is preferred; a purely horizontal turn uses its x delta instead.
      int delta = we->angleDelta().y();
      if (delta == 0) delta = we->angleDelta().x();
      m.Msg = WM_MOUSEWHEEL;
      // Keys go in the low word and the signed delta in the high word. Unlike button messages, the
      // position here is in screen coordinates.
      m.WParam = MakeWParam(static_cast<int>(MouseKeys(we->buttons(), we->modifiers())), delta);
      QPoint g = we->globalPosition().toPoint();
      m.LParam = MakeLParam(g.x(), g.y());
      return true;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* ke = static_cast<QKeyEvent*>(e);
      int vk = VirtualKeyFromQt(ke->key(), ke->text());
      if (vk == 0) return false;
      const bool alt = ke->modifiers() & Qt::AltModifier;
      const bool press = e->type() == QEvent::KeyPress;
      m.Msg = press ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
      m.WParam = static_cast<WPARAM>(vk);
      // Flag bits: a repeat count of 1 in the low bits, bit 29 for Alt, bit 30 on auto-repeat and
      // bit 31 on release. A first press with Alt held gives 1 | 1<<29.
      m.LParam = 1 | (alt ? (1 << 29) : 0) | (ke->isAutoRepeat() ? (1 << 30) : 0) | (press ? 0 : (1u << 31));
      return true;
    }
    case QEvent::Show:
    case QEvent::Hide:
      m.Msg = WM_SHOWWINDOW;
      // WParam is 1 for Show and 0 for Hide.
      m.WParam = e->type() == QEvent::Show;
      return true;
    case QEvent::FocusIn:
      m.Msg = WM_SETFOCUS;
      return true;
    case QEvent::FocusOut:
      m.Msg = WM_KILLFOCUS;
      return true;
    case QEvent::Enter:
      m.Msg = CM_MOUSEENTER;
      return true;
    case QEvent::Leave:
      m.Msg = CM_MOUSELEAVE;
      return true;
    default:
      return false;
  }
}

// Runs the call hooks, then the control's WindowProc (or WndProc when WindowProc is empty), then
// the return hooks, which can read m.Result. Hooks apply to windowed controls only. The list is
// copied before each pass, so a hook may add or remove hooks without disturbing the loop.
void DispatchWithHooks(TControl* c, TMessage& m) {
  auto* wc = dynamic_cast<TWinControl*>(c);
  if (wc && !Hooks().empty()) {
    auto hooks = Hooks();
    for (auto& h : hooks)
      if (!h.ret) h.hook(wc, m);
  }
  if (c->WindowProc)
    c->WindowProc(m);
  else
    c->WndProc(m);
  if (wc && !Hooks().empty()) {
    auto hooks = Hooks();
    for (auto& h : hooks)
      if (h.ret) h.hook(wc, m);
  }
}

// Filters an internal child widget too, so that its input reaches the control. Route passes on
// only the input events of such children.
void Bridge::Watch(QWidget* child) {
  if (child) child->installEventFilter(this);
}

// Returns true to stop Qt's handling. Paint on a self-painted widget, file drags and drops on a
// widget that accepts drops, and context-menu requests on the control's own widget are handled
// here. Everything else goes through Route.
bool Bridge::eventFilter(QObject* watched, QEvent* e) {
  if (!control_ || !watched->isWidgetType()) return false;
  QWidget* w = static_cast<QWidget*>(watched);
  if (e->type() == QEvent::Paint && w == control_->Widget() && self_painted) {
    return PaintBridge::Paint(control_, w);
  }
  // Only drags that carry URLs are accepted; other drags return false and are left to Qt.
  if ((e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove) && w == control_->Widget() &&
      w->acceptDrops()) {
    auto* de = static_cast<QDropEvent*>(e);
    if (de->mimeData() && de->mimeData()->hasUrls()) {
      de->acceptProposedAction();
      return true;
    }
    return false;
  }
  if (e->type() == QEvent::Drop && w == control_->Widget() && w->acceptDrops()) {
    auto* de = static_cast<QDropEvent*>(e);
    if (!de->mimeData() || !de->mimeData()->hasUrls()) return false;
    // Local files give their path and other URLs their full text. The TDropFiles lives in this
    // stack frame, so the HDROP in WParam points at it only while the message is dispatched.
    TDropFiles drop;
    for (const QUrl& u : de->mimeData()->urls())
      drop.files.push_back(StdStr(u.isLocalFile() ? u.toLocalFile() : u.toString()));
    de->acceptProposedAction();
    TMessage m;
    m.Msg = WM_DROPFILES;
    m.WParam = reinterpret_cast<WPARAM>(&drop);
    // A handler may destroy the control, and this bridge goes with its widget. The QPointer tells
    // the exception handler whether control_ may still be used.
    QPointer<QObject> self(this);
    try {
      DispatchWithHooks(control_, m);
    } catch (...) {
      HandleCallbackException(self ? control_ : nullptr);
    }
    return true;
  }
  if (e->type() == QEvent::ContextMenu && w == control_->Widget()) {
    TPopupMenu* pm = control_->PopupMenu();
    auto* ce = static_cast<QContextMenuEvent*>(e);
    bool handled = false;
    TPoint pos{ce->pos().x(), ce->pos().y()};
    // OnContextPopup can set handled to keep the popup menu closed. The menu opens only with
    // AutoPopup set, and records this control as PopupComponent.
    if (control_->OnContextPopup) control_->OnContextPopup(control_, pos, handled);
    if (!handled && pm && pm->AutoPopup) {
      pm->PopupComponent = control_;
      pm->Popup(ce->globalPos().x(), ce->globalPos().y());
      handled = true;
    }
    return handled;
  }
  return Route(w, e);
}

// Returns true when the control consumed the event, false to let Qt or a parent widget go on with
// it. Non-input events of internal children are left to Qt.
bool Bridge::Route(QWidget* w, QEvent* e) {
  if (IsInput(e->type())) {
    // The same input event handed on to a parent widget after the child ignored it.
    if (g_last_input.event == e && g_last_input.type == e->type() &&
        g_last_input.generation == g_input_generation && g_last_input.timestamp == Timestamp(e))
      return false;
  } else if (w != control_->Widget()) {
    return false;  // of internal children only input matters
  }
  TMessage m;
  if (!MessageFromEvent(control_, w, e, m)) return false;
  // Recorded only after translation succeeds, so an event the control could not translate is still
  // routed when it reaches a parent.
  if (IsInput(e->type())) g_last_input = Seen{e, e->type(), g_input_generation, Timestamp(e)};
  // current_ and default_requested_ are saved and restored because a handler can cause another
  // event that re-enters Route on this bridge. DefaultHandler sets default_requested_ for the
  // event being handled.
  const QEvent* saved = current_;
  const bool saved_req = default_requested_;
  current_ = e;
  default_requested_ = false;
  QPointer<QWidget> guard(w);
  QPointer<QObject> self(this);
  try {
    DispatchWithHooks(control_, m);
  } catch (...) {
    HandleCallbackException(self ? control_ : nullptr);
  }
  // The handler may have destroyed the control (and this bridge with its widget).
  if (!guard || !self) return true;
  // A handler that reached DefaultHandler lets Qt's default processing run. Otherwise the event is
  // accepted and consumed.
  const bool pass = default_requested_;
  current_ = saved;
  default_requested_ = saved_req;
  if (!pass) {
    e->accept();
    return true;
  }
  return false;
}

}  // namespace detail

using detail::QStr;

// Returns the id to pass to RemoveWndProcHook. The hook runs before each message reaches a
// windowed control's WindowProc.
int AddCallWndProcHook(TWndProcHook hook) {
  int id = detail::g_next_hook++;
  detail::Hooks().push_back({id, false, std::move(hook)});
  return id;
}
// Like AddCallWndProcHook, except the hook runs after the WindowProc and can read m.Result.
int AddCallWndProcRetHook(TWndProcHook hook) {
  int id = detail::g_next_hook++;
  detail::Hooks().push_back({id, true, std::move(hook)});
  return id;
}
// An id that matches no hook leaves the list unchanged.
void RemoveWndProcHook(int id) {
  auto& h = detail::Hooks();
  h.erase(std::remove_if(h.begin(), h.end(), [id](auto& e) { return e.id == id; }), h.end());
}

// Alt has no MK_ flag, so it is read from the current modifier state through GetKeyState.
TShiftState KeysToShiftState(WORD keys) {
  TShiftState s;
  if (keys & MK_SHIFT) s.Include(ssShift);
  if (keys & MK_CONTROL) s.Include(ssCtrl);
  if (keys & MK_LBUTTON) s.Include(ssLeft);
  if (keys & MK_RBUTTON) s.Include(ssRight);
  if (keys & MK_MBUTTON) s.Include(ssMiddle);
  if (GetKeyState(VK_MENU) < 0) s.Include(ssAlt);
  return s;
}

// The key state as of the input event being handled, as the window system delivered it (not the
// keyboard's state at this moment, which a slow program sees after the user let the keys go).
TShiftState KeyboardShiftState() {
  return detail::ShiftFromQt(QGuiApplication::keyboardModifiers(), QGuiApplication::mouseButtons());
}

// Only Shift, Control, Alt and the three mouse buttons are tracked; any other key reads as up. A
// pressed key gives 0x8000, which makes the short negative, and KeyIsDown tests for that.
short GetKeyState(int vk) {
  Qt::KeyboardModifiers m = QGuiApplication::keyboardModifiers();
  Qt::MouseButtons b = QGuiApplication::mouseButtons();
  bool down = false;
  switch (vk) {
    case VK_SHIFT:
      down = m & Qt::ShiftModifier;
      break;
    case VK_CONTROL:
      down = m & Qt::ControlModifier;
      break;
    case VK_MENU:
      down = m & Qt::AltModifier;
      break;
    case VK_LBUTTON:
      down = b & Qt::LeftButton;
      break;
    case VK_RBUTTON:
      down = b & Qt::RightButton;
      break;
    case VK_MBUTTON:
      down = b & Qt::MiddleButton;
      break;
    default:
      break;
  }
  return down ? static_cast<short>(0x8000) : 0;
}

bool KeyIsDown(int vk) {
  return GetKeyState(vk) < 0;
}

// Sends this control's Paint events to PaintBridge. Does nothing for a null control or one without
// a bridge.
void EnableCustomPaint(TControl* control) {
  if (control && control->bridge_) control->bridge_->self_painted = true;
}

// A null drop counts as no files, and an index past the end gives an empty name.
unsigned DragQueryFileCount(HDROP drop) {
  return drop ? static_cast<unsigned>(drop->files.size()) : 0;
}

std::string DragQueryFileName(HDROP drop, unsigned index) {
  if (!drop || index >= drop->files.size()) return {};
  return drop->files[index];
}

// Nothing to release: the file list belongs to the stack frame of the drop handler.
void DragFinish(HDROP) {}

// Creates the handle first (sending WM_CREATE once), then enables Qt drops on the widget. Dropped
// files then arrive as WM_DROPFILES.
void DragAcceptFiles(TWinControl* control, bool accept) {
  if (!control || !control->Widget()) return;
  control->HandleNeeded();
  control->Widget()->setAcceptDrops(accept);
}

// ---- TControl ----

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {
  // WindowProc starts out calling the virtual WndProc; code that replaces it can chain to the
  // saved value.
  WindowProc = [this](TMessage& m) { WndProc(m); };
  // Every control starts with a plain QWidget, which SetWidget can replace.
  SetWidget(new QWidget);
  font_.OnChange = [this](TObject*) { ApplyFont(); };
}

// The bridge is detached first, so events raised while the widget is torn down no longer reach the
// control being destroyed.
TControl::~TControl() {
  if (bridge_) bridge_->Detach();
  if (action_) action_->RemoveClient(this);
  if (parent_) {
    auto& v = parent_->controls_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    parent_ = nullptr;
  }
  if (widget_) {
    // Clearing the property keeps FindControl from resolving this widget to the control during the
    // delete.
    widget_->setProperty(detail::kControlProperty, QVariant());
    // Child widgets of other controls must not go down with this one.
    delete widget_;
    widget_ = nullptr;
  }
}

// Replaces the control's widget. The old bridge is detached, and the new widget gets the
// control-pointer property and a new Bridge parented to it, so the bridge dies with the widget.
// Geometry, font, visibility, enabled state and accessible name are then copied onto the new
// widget. The old widget is deleted after the new one has taken its parent.
void TControl::SetWidget(QWidget* w) {
  QWidget* old = widget_;
  if (bridge_) bridge_->Detach();
  widget_ = w;
  w->setProperty(detail::kControlProperty, QVariant::fromValue<void*>(static_cast<void*>(this)));
  auto* bridge = new detail::Bridge(this);
  bridge->setParent(w);
  bridge->self_painted = dynamic_cast<TGraphicControl*>(this) || dynamic_cast<TCustomControl*>(this);
  w->installEventFilter(bridge);
  bridge_ = bridge;
  // With mouse tracking, moves arrive even with no button held, so WM_MOUSEMOVE comes on every
  // move.
  w->setMouseTracking(true);
  w->setAttribute(Qt::WA_Hover, false);
  if (old) {
    if (parent_) w->setParent(parent_->Widget());
    old->setProperty(detail::kControlProperty, QVariant());
    delete old;
  }
  UpdateWidgetGeometry();
  ApplyFont();
  // A control without a parent leaves its widget's visibility alone until SetParent places it.
  if (parent_) w->setVisible(visible_);
  w->setEnabled(enabled_);
  UpdateAccessibleName();
}

// Moves the control into the parent's control list and its widget under the parent's widget, then
// records the anchor origin against the new client area. Both the old and new parent realign when
// the control is aligned. A null parent hides and unparents the widget. Making a control its own
// parent throws EInvalidOperation, and setting the same parent again does nothing.
void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent == this) throw EInvalidOperation("A control cannot have itself as its parent");
  if (parent_) {
    auto& v = parent_->controls_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  TWinControl* old = parent_;
  parent_ = parent;
  if (parent) {
    parent->controls_.push_back(this);
    widget_->setParent(parent->Widget());
    UpdateWidgetGeometry();
    widget_->setVisible(visible_);
    RecordAnchorOrigin();
    if (align_ != alNone) parent->AlignControls();
  } else {
    widget_->hide();
    widget_->setParent(nullptr);
  }
  // An old parent that is being destroyed is skipped, since it is only unparenting its children.
  if (old && align_ != alNone && !old->Destroying()) old->AlignControls();
}

// Clamps the size to the constraints, where a limit of 0 means none, and then to non-negative; a
// MinWidth of 100 turns a width of 80 into 100. Resize runs only when the size changed. The parent
// realigns only for aligned controls whose bounds code changed, not the layout itself.
void TControl::SetBounds(int l, int t, int w, int h) {
  if (constraints_.MinWidth > 0 && w < constraints_.MinWidth) w = constraints_.MinWidth;
  if (constraints_.MaxWidth > 0 && w > constraints_.MaxWidth) w = constraints_.MaxWidth;
  if (constraints_.MinHeight > 0 && h < constraints_.MinHeight) h = constraints_.MinHeight;
  if (constraints_.MaxHeight > 0 && h > constraints_.MaxHeight) h = constraints_.MaxHeight;
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  const bool moved = l != left_ || t != top_;
  const bool sized = w != width_ || h != height_;
  left_ = l;
  top_ = t;
  width_ = w;
  height_ = h;
  // Bounds set by code become the new anchor origin. Bounds set by the layout must not, or each
  // layout pass would drift from the origin.
  if (!in_anchor_layout_) RecordAnchorOrigin();
  if (moved || sized) UpdateWidgetGeometry();
  if (sized) Resize();
  if ((moved || sized) && parent_ && align_ != alNone && !in_anchor_layout_) parent_->AlignControls();
}

// Keeps the border width: with Width 120 and ClientWidth 100, asking for a client width of 200
// sets Width to 220.
void TControl::SetClientWidth(int v) {
  SetWidth(width_ - ClientWidth() + v);
}
void TControl::SetClientHeight(int v) {
  SetHeight(height_ - ClientHeight() + v);
}

TPoint TControl::ClientToScreen(TPoint p) const {
  QPoint g = widget_->mapToGlobal(QPoint(p.X, p.Y));
  return TPoint{g.x(), g.y()};
}

TPoint TControl::ScreenToClient(TPoint p) const {
  QPoint l = widget_->mapFromGlobal(QPoint(p.X, p.Y));
  return TPoint{l.x(), l.y()};
}

void TControl::SetAlign(TAlign a) {
  if (a == align_) return;
  align_ = a;
  if (parent_) parent_->AlignControls();
}

void TControl::SetAnchors(TAnchors a) {
  anchors_ = a;
  RecordAnchorOrigin();
}

// Stores the control's bounds with the parent's client size at this moment. AnchorsChanged later
// moves the control by how much that area has changed since.
void TControl::RecordAnchorOrigin() {
  if (!parent_) {
    origin_.valid = false;
    return;
  }
  TRect pr = parent_->AdjustClientRect();
  origin_ = AnchorOrigin{left_, top_, width_, height_, pr.Width(), pr.Height(), true};
}

// With both side anchors the control stretches by the change in parent width dw. With only the
// right anchor it moves by dw, and with neither it moves by dw/2, so it stays centred. The
// vertical anchors work the same way with dh. For example, left 10 in a parent grown from 200 to
// 260 wide, anchored right only, becomes left 70. Aligned controls are left to AlignControls.
void TControl::AnchorsChanged() {
  if (!parent_ || align_ != alNone) return;
  if (!origin_.valid) RecordAnchorOrigin();
  TRect pr = parent_->AdjustClientRect();
  const int dw = pr.Width() - origin_.parent_w;
  const int dh = pr.Height() - origin_.parent_h;
  int l = origin_.left, t = origin_.top, w = origin_.width, h = origin_.height;
  const bool al = anchors_.Contains(akLeft), ar = anchors_.Contains(akRight);
  const bool at = anchors_.Contains(akTop), ab = anchors_.Contains(akBottom);
  if (al && ar)
    w += dw;
  else if (ar)
    l += dw;
  else if (!al)
    l += dw / 2;
  if (at && ab)
    h += dh;
  else if (ab)
    t += dh;
  else if (!at)
    t += dh / 2;
  // The flag keeps SetBounds from overwriting the origin with these derived bounds.
  in_anchor_layout_ = true;
  SetBounds(l, t, w, h);
  in_anchor_layout_ = false;
}

void TControl::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  if (parent_) widget_->setVisible(v);
  VisibleChanged();
  // A hidden aligned control gives up its space, so the parent realigns.
  if (parent_ && align_ != alNone) parent_->AlignControls();
}

// True only while Qt shows the widget, which also requires every parent widget to be shown; the
// Visible flag alone is not enough.
bool TControl::Showing() const {
  return widget_ && widget_->isVisible();
}

void TControl::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  widget_->setEnabled(v);
}

void TControl::SetCaption(const std::string& s) {
  if (s == caption_) return;
  caption_ = s;
  TextChanged();
  UpdateAccessibleName();
  widget_->update();
}

void TControl::SetHint(const std::string& s) {
  hint_ = s;
  // With ShowHint off, the tooltip is cleared but the hint text is kept, so turning ShowHint back
  // on restores it.
  widget_->setToolTip(show_hint_ ? QStr(s) : QString());
  UpdateAccessibleName();
}

void TControl::SetName(const std::string& name) {
  TComponent::SetName(name);
  UpdateAccessibleName();
}

// Screen readers and tests driving the program through the accessibility bridge find a control by
// its caption. An edit or a list shows data rather than a caption, and some controls have none: they
// take the text of the label that names them, else their hint. A control with none of these has no
// name (never its internal component name).
void TControl::UpdateAccessibleName() {
  if (!widget_) return;
  const bool data_text = dynamic_cast<TEdit*>(this) || dynamic_cast<TComboBox*>(this);
  // Without accelerator marks, line breaks and runs of blanks: one line as it is read out.
  auto plain = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '&') continue;
      const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
      if (!blank)
        out.push_back(c);
      else if (!out.empty() && out.back() != ' ')
        out.push_back(' ');
    }
    // A blank is pushed only after a non-blank, so a trailing run leaves one blank, dropped here.
    // '&Save\n  all ' becomes 'Save all'.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  // An edit or combo box never uses its caption, because that caption is its content.
  std::string name = data_text ? std::string() : plain(caption_);
  if (name.empty()) name = plain(accessible_label_);
  if (name.empty()) name = plain(hint_);
  widget_->setAccessibleName(QStr(name));
}

void TControl::SetAccessibleLabel(const std::string& Text) {
  accessible_label_ = Text;
  UpdateAccessibleName();
}

void TControl::SetShowHint(bool v) {
  show_hint_ = v;
  SetHint(hint_);
}

void TControl::SetColor(TColor c) {
  color_ = c;
  ApplyColor();
}

// Only the palette's Window role changes; the text roles follow the font colour in ApplyFont.
void TControl::ApplyColor() {
  QPalette p = widget_->palette();
  p.setColor(QPalette::Window, ToQColor(color_));
  widget_->setPalette(p);
  widget_->update();
}

// The font colour goes into the WindowText, ButtonText and Text roles, so one Font.Color drives
// all three. TextChanged then lets subclasses react to the new font.
void TControl::ApplyFont() {
  if (!widget_) return;
  widget_->setFont(font_.ToQFont());
  QPalette p = widget_->palette();
  p.setColor(QPalette::WindowText, ToQColor(font_.Color()));
  p.setColor(QPalette::ButtonText, ToQColor(font_.Color()));
  p.setColor(QPalette::Text, ToQColor(font_.Color()));
  widget_->setPalette(p);
  TextChanged();
  widget_->update();
}

namespace {
// Any cursor id not listed gets the arrow.
Qt::CursorShape ShapeOf(TCursor c) {
  switch (c) {
    case crNone:
      return Qt::BlankCursor;
    case crCross:
      return Qt::CrossCursor;
    case crIBeam:
      return Qt::IBeamCursor;
    case crSizeNS:
      return Qt::SizeVerCursor;
    case crSizeWE:
      return Qt::SizeHorCursor;
    case crHourGlass:
      return Qt::WaitCursor;
    case crDrag:
      return Qt::DragMoveCursor;
    case crNo:
      return Qt::ForbiddenCursor;
    case crHandPoint:
      return Qt::PointingHandCursor;
    case crSizeAll:
      return Qt::SizeAllCursor;
    default:
      return Qt::ArrowCursor;
  }
}
}  // namespace

namespace detail {
const QCursor* CustomCursor(TCursor id);
}

// crDefault unsets the cursor so the widget takes its parent's cursor. A registered custom cursor
// wins over the built-in shape.
void TControl::SetCursor(TCursor c) {
  cursor_ = c;
  if (c == crDefault)
    widget_->unsetCursor();
  else if (const QCursor* custom = detail::CustomCursor(c))
    widget_->setCursor(*custom);
  else
    widget_->setCursor(QCursor(ShapeOf(c)));
}

// FreeNotification makes the menu's destruction reach Notification, which then clears popup_menu_.
void TControl::SetPopupMenu(TPopupMenu* m) {
  if (popup_menu_) popup_menu_->RemoveFreeNotification(this);
  popup_menu_ = m;
  if (m) m->FreeNotification(this);
}

// The client callback re-applies the action's caption, hint, enabled and visible state whenever
// the action changes. The first call copies them at once.
void TControl::SetAction(TAction* a) {
  if (action_ == a) return;
  if (action_) {
    action_->RemoveClient(this);
    action_->RemoveFreeNotification(this);
  }
  action_ = a;
  if (a) {
    a->FreeNotification(this);
    a->AddClient(this, [this] { ActionChanged(); });
    ActionChanged();
  }
}

void TControl::ActionChanged() {
  if (!action_) return;
  SetCaption(action_->Caption());
  SetHint(action_->Hint());
  SetEnabled(action_->Enabled());
  SetVisible(action_->Visible());
}

void TControl::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove) {
    if (AComponent == popup_menu_) popup_menu_ = nullptr;
    if (AComponent == action_) action_ = nullptr;
  }
}

// Sends a message synchronously through the hooks and WindowProc without any Qt event, so
// DefaultHandler does nothing for it. Returns what the handler left in Result.
LRESULT TControl::Perform(unsigned Msg, WPARAM WParam, LPARAM LParam) {
  TMessage m;
  m.Msg = Msg;
  m.WParam = WParam;
  m.LParam = LParam;
  detail::DispatchWithHooks(this, m);
  return m.Result;
}

void TControl::WndProc(TMessage& Message) {
  Dispatch(Message);
}

// Decodes mouse messages into the virtual methods. x and y are the signed 16-bit halves of LParam,
// so positions left of or above the control stay negative. Every message except a handled wheel
// turn ends in DefaultHandler.
void TControl::Dispatch(TMessage& m) {
  const int x = LoSigned(static_cast<std::uintptr_t>(m.LParam));
  const int y = HiSigned(static_cast<std::uintptr_t>(m.LParam));
  switch (m.Msg) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDBLCLK: {
      // The button is found by comparing against the down messages, middle first. rel is then 0
      // for a press and 2 for a double click, so WM_RBUTTONDBLCLK gives rel 2 and mbRight.
      const unsigned rel = m.Msg >= WM_MBUTTONDOWN   ? m.Msg - WM_MBUTTONDOWN
                           : m.Msg >= WM_RBUTTONDOWN ? m.Msg - WM_RBUTTONDOWN
                                                     : m.Msg - WM_LBUTTONDOWN;
      TMouseButton b = m.Msg >= WM_MBUTTONDOWN ? mbMiddle : m.Msg >= WM_RBUTTONDOWN ? mbRight : mbLeft;
      TShiftState s = KeysToShiftState(static_cast<WORD>(m.WParam));
      message_pos_ = TPoint{x, y};
      // A double click raises DblClick (left button only) before MouseDown, which then carries
      // ssDouble.
      if (rel == 2) {
        s.Include(ssDouble);
        if (b == mbLeft) DblClick();
      }
      MouseDown(b, s, x, y);
      break;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP: {
      TMouseButton b = m.Msg == WM_MBUTTONUP ? mbMiddle : m.Msg == WM_RBUTTONUP ? mbRight : mbLeft;
      message_pos_ = TPoint{x, y};
      MouseUp(b, KeysToShiftState(static_cast<WORD>(m.WParam)), x, y);
      // Click fires on a left release only with click_on_mouse_up_ set and the pointer still
      // inside the control. Releasing outside it raises no Click.
      if (b == mbLeft && click_on_mouse_up_ && x >= 0 && y >= 0 && x < width_ && y < height_) Click();
      break;
    }
    case WM_MOUSEMOVE:
      MouseMove(KeysToShiftState(static_cast<WORD>(m.WParam)), x, y);
      break;
    case CM_MOUSEENTER:
      // mouse_inside_ drops repeated enter or leave events, so MouseEnter and MouseLeave
      // alternate.
      if (!mouse_inside_) {
        mouse_inside_ = true;
        MouseEnter();
      }
      break;
    case CM_MOUSELEAVE:
      if (mouse_inside_) {
        mouse_inside_ = false;
        MouseLeave();
      }
      break;
    case WM_MOUSEWHEEL: {
      // The low word holds the keys and the high word the signed wheel delta, as packed by
      // MessageFromEvent.
      TShiftState s = KeysToShiftState(static_cast<WORD>(LoWord(m.WParam)));
      if (DoMouseWheel(s, HiSigned(m.WParam), TPoint{x, y})) {
        m.Result = 1;
        return;  // handled: the widget does not scroll
      }
      break;
    }
    default:
      break;
  }
  DefaultHandler(m);
}

// Messages sent by Perform carry no Event, so they get no default processing.
void TControl::DefaultHandler(TMessage& m) {
  if (!m.Event || !widget_) return;
  if (auto* b = bridge_) b->RequestDefault(m.Event);
}

void TControl::Invalidate() {
  widget_->update();
}
void TControl::Repaint() {
  widget_->repaint();
}
void TControl::Update() {
  widget_->repaint();
}
void TControl::BringToFront() {
  widget_->raise();
}
void TControl::SendToBack() {
  widget_->lower();
}

// Walks up to the topmost parent and returns it if it is a form, else null. A form returns itself.
TCustomForm* TControl::GetParentForm() const {
  const TControl* c = this;
  while (c->parent_) c = c->parent_;
  return dynamic_cast<TCustomForm*>(const_cast<TControl*>(c));
}

// An action handles the click only when no OnClick is assigned; an assigned OnClick takes the
// action's place.
void TControl::Click() {
  if (action_ && !OnClick) {
    action_->Execute();
    return;
  }
  if (OnClick) OnClick(this);
}
void TControl::DblClick() {
  if (OnDblClick) OnDblClick(this);
}
void TControl::MouseDown(TMouseButton b, TShiftState s, int x, int y) {
  if (OnMouseDown) OnMouseDown(this, b, s, x, y);
}
void TControl::MouseUp(TMouseButton b, TShiftState s, int x, int y) {
  if (OnMouseUp) OnMouseUp(this, b, s, x, y);
}
void TControl::MouseMove(TShiftState s, int x, int y) {
  if (OnMouseMove) OnMouseMove(this, s, x, y);
}
void TControl::MouseEnter() {
  if (OnMouseEnter) OnMouseEnter(this);
}
void TControl::MouseLeave() {
  if (OnMouseLeave) OnMouseLeave(this);
}

// OnMouseWheel sees every turn first. Only if it leaves handled false does a directional event
// run: a negative delta goes to OnMouseWheelDown, and zero or positive to OnMouseWheelUp.
bool TControl::DoMouseWheel(TShiftState Shift, int WheelDelta, TPoint MousePos) {
  bool handled = false;
  if (OnMouseWheel) OnMouseWheel(this, Shift, WheelDelta, MousePos, handled);
  if (!handled) {
    if (WheelDelta < 0) {
      if (OnMouseWheelDown) OnMouseWheelDown(this, Shift, MousePos, handled);
    } else {
      if (OnMouseWheelUp) OnMouseWheelUp(this, Shift, MousePos, handled);
    }
  }
  return handled;
}

void TControl::Resize() {
  if (OnResize) OnResize(this);
}

void TControl::UpdateWidgetGeometry() {
  if (widget_) widget_->setGeometry(left_, top_, width_, height_);
}

// ---- TGraphicControl / TCustomControl ----

TGraphicControl::TGraphicControl(TComponent* AOwner) : TControl(AOwner) {
  // Graphic controls always paint through PaintBridge.
  if (auto* b = bridge_) b->self_painted = true;
  widget_->setAttribute(Qt::WA_TranslucentBackground, false);
}

void TGraphicControl::Paint() {
  if (OnPaint) OnPaint(this);
}

TCustomControl::TCustomControl(TComponent* AOwner) : TWinControl(AOwner) {
  if (auto* b = bridge_) b->self_painted = true;
}

// Fills the client rectangle with Color first, so OnPaint draws over a cleared background every
// time.
void TCustomControl::Paint() {
  canvas_.Brush()->Color = Color();
  canvas_.Brush()->Style = bsSolid;
  canvas_.FillRect(ClientRect());
  if (OnPaint) OnPaint(this);
}

// ---- TWinControl ----

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner) {
  // Windowed controls start unable to take focus from Qt.
  widget_->setFocusPolicy(Qt::NoFocus);
}

// BeginDestruction comes first, so the realignment each SetParent(nullptr) would cause returns
// early. Children are unparented from the back, each removing itself from controls_, until the
// list is empty; they are not deleted here. WM_DESTROY follows if the handle was created.
TWinControl::~TWinControl() {
  BeginDestruction();
  while (!controls_.empty()) controls_.back()->SetParent(nullptr);
  if (handle_allocated_) DestroyHandle();
}

TControl* TWinControl::Controls(int index) const {
  if (index < 0 || index >= ControlCount()) throw EListError("Control index out of bounds");
  return controls_[static_cast<std::size_t>(index)];
}

// align_disabled_ counts nested disables. Only the call that brings it back to zero lays out the
// children; a call at zero does nothing.
void TWinControl::EnableAlign() {
  if (align_disabled_ > 0 && --align_disabled_ == 0) AlignControls();
}

// Top controls stack downward in order of their current Top, and bottom controls stack upward from
// the bottom. Left and right controls then share the remaining height, and alClient controls fill
// what is left. For example, a 300-high area with a 40-high top bar and a 20-high status bar
// leaves 240. Unaligned children then follow their anchors. aligning_ blocks re-entry from the
// SetBounds calls made here.
void TWinControl::AlignControls() {
  if (align_disabled_ > 0 || aligning_ || Destroying()) return;
  aligning_ = true;
  TRect r = AdjustClientRect();
  auto visible_with = [&](TAlign a) {
    std::vector<TControl*> v;
    for (TControl* c : controls_)
      if (c->align_ == a && c->visible_) v.push_back(c);
    // Sorting by the current outer edge keeps the order on screen: among bottom controls, the one
    // lowest down is placed first, at the very bottom.
    std::stable_sort(v.begin(), v.end(), [a](TControl* x, TControl* y) {
      switch (a) {
        case alTop:
          return x->top_ < y->top_;
        case alBottom:
          return x->top_ + x->height_ > y->top_ + y->height_;
        case alLeft:
          return x->left_ < y->left_;
        case alRight:
          return x->left_ + x->width_ > y->left_ + y->width_;
        default:
          return false;
      }
    });
    return v;
  };
  auto place = [](TControl* c, int l, int t, int w, int h) {
    // in_anchor_layout_ keeps SetBounds from recording a new anchor origin and from asking this
    // parent to realign again.
    c->in_anchor_layout_ = true;
    c->SetBounds(l, t, w, h);
    c->in_anchor_layout_ = false;
  };
  for (TControl* c : visible_with(alTop)) {
    place(c, r.Left, r.Top, r.Width(), c->height_);
    r.Top += c->height_;
  }
  for (TControl* c : visible_with(alBottom)) {
    place(c, r.Left, r.Bottom - c->height_, r.Width(), c->height_);
    r.Bottom -= c->height_;
  }
  for (TControl* c : visible_with(alLeft)) {
    place(c, r.Left, r.Top, c->width_, r.Height());
    r.Left += c->width_;
  }
  for (TControl* c : visible_with(alRight)) {
    place(c, r.Right - c->width_, r.Top, c->width_, r.Height());
    r.Right -= c->width_;
  }
  for (TControl* c : visible_with(alClient)) place(c, r.Left, r.Top, r.Width(), r.Height());
  // Iterates over a copy because OnResize handlers reached through SetBounds may add or remove
  // controls.
  auto copy = controls_;
  for (TControl* c : copy)
    if (c->align_ == alNone) c->AnchorsChanged();
  aligning_ = false;
}

// Children are laid out before OnResize runs, so a handler sees them in their new places.
void TWinControl::Resize() {
  AlignControls();
  TControl::Resize();
}

void TWinControl::UpdateWidgetGeometry() {
  TControl::UpdateWidgetGeometry();
}

void TWinControl::HandleNeeded() {
  if (handle_allocated_) return;
  CreateWnd();
}

// The widget already exists, so the handle is only a flag. It is set before WM_CREATE, so a
// handler that calls HandleNeeded does not create the handle twice.
void TWinControl::CreateWnd() {
  handle_allocated_ = true;
  Perform(WM_CREATE);
}

void TWinControl::DestroyHandle() {
  if (!handle_allocated_) return;
  DestroyWnd();
}

// The flag clears only after WM_DESTROY, so handlers of that message still see the handle as
// allocated.
void TWinControl::DestroyWnd() {
  Perform(WM_DESTROY);
  handle_allocated_ = false;
}

void TWinControl::RecreateWnd() {
  if (handle_allocated_) DestroyHandle();
  HandleNeeded();
}

// An empty list removes the mask. Otherwise the widget is clipped to the union of the rectangles,
// given in its own coordinates.
void TWinControl::SetWindowRegion(const std::vector<TRect>& rects) {
  if (rects.empty()) {
    widget_->clearMask();
    return;
  }
  QRegion r;
  for (const TRect& t : rects) r += QRect(t.Left, t.Top, t.Width(), t.Height());
  widget_->setMask(r);
}

// A name that was never set gives null.
void* TWinControl::GetProp(const std::string& name) const {
  auto it = props_.find(name);
  return it == props_.end() ? nullptr : it->second;
}

bool TWinControl::Focused() const {
  return widget_->hasFocus();
}
// Requires the widget to be really shown, not just the Visible flag.
bool TWinControl::CanFocus() const {
  return Showing() && enabled_;
}
// The form is told first, so ActiveControl is updated even if Qt does not grant the focus.
void TWinControl::SetFocus() {
  if (auto* f = GetParentForm()) f->SetActiveControl(this);
  widget_->setFocus(Qt::OtherFocusReason);
}

// Walks up from w to the first widget carrying a control pointer, so an internal child resolves to
// the control that owns it. Returns null when no widget on the way carries one.
TControl* TWinControl::FindControl(const QWidget* w) {
  while (w) {
    QVariant v = w->property(detail::kControlProperty);
    if (v.isValid()) return static_cast<TControl*>(v.value<void*>());
    w = w->parentWidget();
  }
  return nullptr;
}

// Key-down order is: form shortcuts, the form's KeyDown under KeyPreview, the control's KeyDown,
// KeyPress for single-byte text, then the form's dialog keys. A consumed shortcut, or any stage
// that sets the key or character to 0, ends handling without reaching DefaultHandler, so Qt's
// default does not run.
void TWinControl::Dispatch(TMessage& m) {
  switch (m.Msg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      WORD key = static_cast<WORD>(m.WParam);
      TShiftState shift = KeyboardShiftState();
      TCustomForm* form = GetParentForm();
      if (form) {
        TWMKey k{m.Msg, key, m.LParam, 0};
        if (form->IsShortCut(k)) return;
      }
      // The form previews keys of its controls only, not keys sent to its own widget.
      if (form && form != this) {
        if (form->KeyPreview) {
          form->KeyDown(key, shift);
          if (key == 0) return;
        }
      }
      KeyDown(key, shift);
      if (key == 0) return;
      // A key with a character: the character message follows.
      if (auto* ke = dynamic_cast<QKeyEvent*>(m.Event); ke && !ke->text().isEmpty() && m.Msg == WM_KEYDOWN) {
        QByteArray t = ke->text().toUtf8();
        // Only a character that is one byte in UTF-8 goes through KeyPress; typing 'é' gives two
        // bytes and no KeyPress.
        if (t.size() == 1) {
          char ch = t[0];
          if (form && form != this && form->KeyPreview) {
            form->KeyPress(ch);
            if (ch == 0) return;
          }
          KeyPress(ch);
          if (ch == 0) return;
        }
      }
      if (form && form->DialogKey(key)) return;
      break;
    }
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      WORD key = static_cast<WORD>(m.WParam);
      TShiftState shift = KeyboardShiftState();
      TCustomForm* form = GetParentForm();
      if (form && form != this && form->KeyPreview) {
        form->KeyUp(key, shift);
        if (key == 0) return;
      }
      KeyUp(key, shift);
      if (key == 0) return;
      break;
    }
    // Focus messages raise OnEnter and OnExit, then go on to the default handler.
    case WM_SETFOCUS:
      DoEnter();
      break;
    case WM_KILLFOCUS:
      DoExit();
      break;
    default:
      break;
  }
  TControl::Dispatch(m);
}

void TWinControl::KeyDown(WORD& Key, TShiftState Shift) {
  if (OnKeyDown) OnKeyDown(this, Key, Shift);
}
void TWinControl::KeyUp(WORD& Key, TShiftState Shift) {
  if (OnKeyUp) OnKeyUp(this, Key, Shift);
}
void TWinControl::KeyPress(char& Key) {
  if (OnKeyPress) OnKeyPress(this, Key);
}
void TWinControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}
void TWinControl::DoExit() {
  if (OnExit) OnExit(this);
}

}  // namespace koa::vcl
