// Visual controls. Every control stands on a Qt widget; its input, size, show and focus events
// reach it as window messages through WndProc -> Dispatch -> DefaultHandler, so a control (or a
// form, or an application-wide hook) can see, change or swallow them before the widget does.
// Geometry is the control's own (Left, Top, Width, Height relative to the parent's client area)
// and is laid out by Align and Anchors when the parent's client area changes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/classes.h"
#include "platform/vcl/graphics.h"
#include "platform/vcl/messages.h"

class QWidget;

namespace koa::vcl {
namespace detail {
class Bridge;
}

class TWinControl;
class TPopupMenu;
class TCustomForm;
class TAction;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient, alCustom };
enum TAnchorKind { akLeft, akTop, akRight, akBottom };
using TAnchors = Set<TAnchorKind>;
enum TMouseButton { mbLeft, mbRight, mbMiddle };
enum TShiftStateItem { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using TShiftState = Set<TShiftStateItem>;
enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TTextLayout { tlTop, tlCenter, tlBottom };
enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };
enum TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };

using TCursor = int;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crNone = -1;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crCross = -3;
inline constexpr TCursor crIBeam = -4;
inline constexpr TCursor crSizeNS = -7;
inline constexpr TCursor crSizeWE = -9;
inline constexpr TCursor crHourGlass = -11;
inline constexpr TCursor crDrag = -12;
inline constexpr TCursor crNo = -18;
inline constexpr TCursor crHandPoint = -21;
inline constexpr TCursor crSizeAll = -22;

using WORD = std::uint16_t;

using TMouseEvent =
    std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, TShiftState Shift)>;
using TKeyPressEvent = std::function<void(TObject* Sender, char& Key)>;
using TMouseWheelEvent = std::function<void(TObject* Sender, TShiftState Shift, int WheelDelta,
                                            const TPoint& MousePos, bool& Handled)>;
using TMouseWheelUpDownEvent =
    std::function<void(TObject* Sender, TShiftState Shift, const TPoint& MousePos, bool& Handled)>;
using TContextPopupEvent = std::function<void(TObject* Sender, TPoint MousePos, bool& Handled)>;

// Shift state from the key flags of a mouse message (MK_*) or from the GUI's modifiers now.
TShiftState KeysToShiftState(WORD keys);
TShiftState KeyboardShiftState();

class TSizeConstraints : public TObject {
 public:
  int MinWidth = 0;
  int MinHeight = 0;
  int MaxWidth = 0;  // 0: no limit
  int MaxHeight = 0;
};

// Hooks that see every message dispatched to any window of the process, before (call) and after
// (return) its window procedure, as window procedure hooks of the platform do.
using TWndProcHook = std::function<void(TWinControl* Window, TMessage& Message)>;
int AddCallWndProcHook(TWndProcHook hook);
int AddCallWndProcRetHook(TWndProcHook hook);
void RemoveWndProcHook(int id);

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;

  TWinControl* Parent() const { return parent_; }
  virtual void SetParent(TWinControl* parent);

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  TRect BoundsRect() const { return Bounds(left_, top_, width_, height_); }
  void SetBoundsRect(const TRect& r) { SetBounds(r.Left, r.Top, r.Width(), r.Height()); }
  virtual int ClientWidth() const { return width_; }
  virtual int ClientHeight() const { return height_; }
  void SetClientWidth(int v);
  void SetClientHeight(int v);
  TRect ClientRect() const { return Rect(0, 0, ClientWidth(), ClientHeight()); }
  TPoint ClientToScreen(TPoint p) const;
  TPoint ScreenToClient(TPoint p) const;
  TPoint ClientOrigin() const { return ClientToScreen(TPoint{0, 0}); }

  TAlign Align() const { return align_; }
  void SetAlign(TAlign a);
  TAnchors Anchors() const { return anchors_; }
  void SetAnchors(TAnchors a);
  TSizeConstraints* Constraints() { return &constraints_; }

  bool Visible() const { return visible_; }
  virtual void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Visible, and so are all parents up to a shown form.
  bool Showing() const;
  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool v);

  const std::string& Caption() const { return caption_; }
  virtual void SetCaption(const std::string& s);
  const std::string& Text() const { return caption_; }
  void SetText(const std::string& s) { SetCaption(s); }
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& s);
  void SetName(const std::string& name) override;
  bool ShowHint() const { return show_hint_; }
  void SetShowHint(bool v);

  TFont* Font() { return &font_; }
  TColor Color() const { return color_; }
  virtual void SetColor(TColor c);
  TCursor Cursor() const { return cursor_; }
  virtual void SetCursor(TCursor c);
  TPopupMenu* PopupMenu() const { return popup_menu_; }
  void SetPopupMenu(TPopupMenu* m);
  TAction* Action() const { return action_; }
  void SetAction(TAction* a);

  // Sends a message to the control's window procedure at once and returns its result.
  LRESULT Perform(unsigned Msg, WPARAM WParam = 0, LPARAM LParam = 0);
  // The window procedure every message goes through: WndProc unless replaced (a component that
  // takes a control's messages ahead of it saves this, puts its own, and puts it back).
  using TWndMethod = std::function<void(TMessage& Message)>;
  TWndMethod WindowProc;
  virtual void WndProc(TMessage& Message);
  virtual void Dispatch(TMessage& Message);
  // What happens to a message nobody handled: the widget's own handling of the event it came from.
  virtual void DefaultHandler(TMessage& Message);

  void Invalidate();
  void Repaint();
  void Refresh() { Repaint(); }
  void Update();
  void BringToFront();
  void SendToBack();

  // The form this control lies on, or null.
  TCustomForm* GetParentForm() const;

  QWidget* Widget() const { return widget_; }

  // Where, in client coordinates, the mouse button message being handled (or the last one) was
  // made. An OnDblClick handler asks this rather than where the pointer is now: by the time a busy
  // program handles the click the pointer may have moved on.
  TPoint MessagePos() const { return message_pos_; }

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;
  TMouseMoveEvent OnMouseMove;
  TNotifyEvent OnMouseEnter;
  TNotifyEvent OnMouseLeave;
  TMouseWheelEvent OnMouseWheel;
  TMouseWheelUpDownEvent OnMouseWheelUp;
  TMouseWheelUpDownEvent OnMouseWheelDown;
  TNotifyEvent OnResize;
  TContextPopupEvent OnContextPopup;

  // Called by an action when its state changes.
  virtual void ActionChanged();

  // The text of the label that names this control (a label whose FocusControl it is); screen
  // readers name a control without a caption of its own by it.
  void SetAccessibleLabel(const std::string& Text);

 protected:
  // Subclasses hand over the widget they stand on; the control owns it.
  void SetWidget(QWidget* w);
  void UpdateAccessibleName();
  virtual void Click();
  virtual void DblClick();
  virtual void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y);
  virtual void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y);
  virtual void MouseMove(TShiftState Shift, int X, int Y);
  virtual void MouseEnter();
  virtual void MouseLeave();
  // Returns whether the wheel message was handled (the widget then does not scroll).
  virtual bool DoMouseWheel(TShiftState Shift, int WheelDelta, TPoint MousePos);
  virtual void Resize();
  virtual void TextChanged() {}
  virtual void VisibleChanged() {}
  // Applies the geometry to the widget; called whenever bounds change.
  virtual void UpdateWidgetGeometry();
  // Parent's client area changed: recompute the bounds from Anchors.
  void AnchorsChanged();
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void ApplyFont();
  void ApplyColor();

  TWinControl* parent_ = nullptr;
  QWidget* widget_ = nullptr;
  // A left button release inside the control raises Click (controls whose widget reports clicks
  // itself turn this off).
  bool click_on_mouse_up_ = true;
  TPoint message_pos_{};
  detail::Bridge* bridge_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true;
  bool enabled_ = true;

 private:
  friend class TWinControl;
  friend void EnableCustomPaint(TControl* control);
  void RecordAnchorOrigin();
  TAlign align_ = alNone;
  TAnchors anchors_{akLeft, akTop};
  TSizeConstraints constraints_;
  std::string caption_;
  std::string hint_;
  std::string accessible_label_;
  bool show_hint_ = false;
  TFont font_;
  TColor color_ = clBtnFace;
  TCursor cursor_ = crDefault;
  TPopupMenu* popup_menu_ = nullptr;
  TAction* action_ = nullptr;
  // Bounds and parent client size when the bounds were last set by code.
  struct AnchorOrigin {
    int left, top, width, height, parent_w, parent_h;
    bool valid = false;
  } origin_;
  bool in_anchor_layout_ = false;
  bool mouse_inside_ = false;
};

// A control without a window of its own in the platform; here the same as TControl.
class TGraphicControl : public TControl {
 public:
  explicit TGraphicControl(TComponent* AOwner);
  TCanvas* Canvas() { return &canvas_; }
  TNotifyEvent OnPaint;

 protected:
  virtual void Paint();
  TCanvas canvas_;
  friend class PaintBridge;
};

// A control that contains controls and takes the keyboard focus.
class TWinControl : public TControl {
 public:
  explicit TWinControl(TComponent* AOwner);
  ~TWinControl() override;

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const;
  // Lays out the child controls by Align, then by Anchors.
  void AlignControls();
  void DisableAlign() { ++align_disabled_; }
  void EnableAlign();

  // A window exists once it is needed (shown, or asked for); its creation and destruction are
  // announced as WM_CREATE and WM_DESTROY to the window procedure hooks.
  bool HandleAllocated() const { return handle_allocated_; }
  void HandleNeeded();
  TWinControl* Handle() {
    HandleNeeded();
    return this;
  }
  void DestroyHandle();
  void RecreateWnd();

  // Cuts the window to the union of these rectangles (client coordinates); empty: the whole window.
  void SetWindowRegion(const std::vector<TRect>& rects);

  // Named window properties.
  void SetProp(const std::string& name, void* value) { props_[name] = value; }
  void* GetProp(const std::string& name) const;
  void RemoveProp(const std::string& name) { props_.erase(name); }

  bool Focused() const;
  bool CanFocus() const;
  virtual void SetFocus();
  int TabOrder = -1;
  bool TabStop = false;
  bool DoubleBuffered = false;

  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;
  TKeyPressEvent OnKeyPress;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;

  void Dispatch(TMessage& Message) override;

  // The control whose widget is w (w itself or the nearest ancestor that stands for a control).
  static TControl* FindControl(const QWidget* w);

 protected:
  virtual void KeyDown(WORD& Key, TShiftState Shift);
  virtual void KeyUp(WORD& Key, TShiftState Shift);
  virtual void KeyPress(char& Key);
  virtual void DoEnter();
  virtual void DoExit();
  // Area where child controls are placed, relative to the control's client area.
  virtual TRect AdjustClientRect() const { return ClientRect(); }
  virtual void CreateWnd();
  virtual void DestroyWnd();
  void UpdateWidgetGeometry() override;
  void Resize() override;

 private:
  friend class TControl;
  std::vector<TControl*> controls_;
  std::map<std::string, void*> props_;
  bool handle_allocated_ = false;
  int align_disabled_ = 0;
  bool aligning_ = false;
};

// A windowed control that paints itself on its canvas.
class TCustomControl : public TWinControl {
 public:
  explicit TCustomControl(TComponent* AOwner);
  TCanvas* Canvas() { return &canvas_; }
  TNotifyEvent OnPaint;

 protected:
  virtual void Paint();
  TCanvas canvas_;
  friend class PaintBridge;
};

// A control that draws itself on a canvas in place of its widget's own drawing (skinned looks).
// PaintOn returns false to leave the drawing to the widget (no look available).
class TCustomPaint {
 public:
  virtual ~TCustomPaint() = default;
  virtual bool PaintOn(TCanvas* Canvas) = 0;
};
// Turns the custom drawing of a control on (its widget's paint events go to PaintOn).
void EnableCustomPaint(TControl* control);

// Lets a windowed control take files dropped from the desktop: each drop reaches its window
// procedure as WM_DROPFILES.
void DragAcceptFiles(TWinControl* control, bool accept);

// Key state helpers for OnKeyDown handlers.
bool KeyIsDown(int vk);

}  // namespace koa::vcl
