// Forms, frames, data modules, the application object and its message loop.
//
// Modal results follow the class library: ShowModal runs a message loop until ModalResult is not 0;
// Escape (when nothing else takes it) and closing the window end a modal form with mrCancel.
// Timers keep firing inside every modal loop, and the application-wide message hook
// (TApplicationEvents::OnMessage) sees the input messages of every window, also while a modal
// form runs its loop; setting its handled flag keeps a message from being dispatched.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/controls.h"

class QApplication;
class QObject;

namespace koa::vcl {

class FormBridge;

using TModalResult = int;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;
inline constexpr TModalResult mrAbort = 3;
inline constexpr TModalResult mrRetry = 4;
inline constexpr TModalResult mrIgnore = 5;
inline constexpr TModalResult mrYes = 6;
inline constexpr TModalResult mrNo = 7;
inline constexpr TModalResult mrAll = 8;
inline constexpr TModalResult mrNoToAll = 9;
inline constexpr TModalResult mrYesToAll = 10;

enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum TWindowState { wsNormal, wsMinimized, wsMaximized };
enum TPosition {
  poDesigned,
  poDefault,
  poDefaultPosOnly,
  poDefaultSizeOnly,
  poScreenCenter,
  poDesktopCenter,
  poMainFormCenter,
  poOwnerFormCenter
};
enum TBorderIcon { biSystemMenu, biMinimize, biMaximize, biHelp };
using TBorderIcons = Set<TBorderIcon>;
enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };

// The key message of a shortcut event.
struct TWMKey {
  unsigned Msg = 0;
  WORD CharCode = 0;
  LPARAM KeyData = 0;
  LRESULT Result = 0;
};

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;
using TShortCutEvent = std::function<void(TWMKey& Msg, bool& Handled)>;
using TMessageEvent = std::function<void(TMsg& Msg, bool& Handled)>;
using TExceptionEvent = std::function<void(TObject* Sender, const std::exception_ptr& E)>;

class EInvalidOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A component on a form that takes part in the form's key and message handling (a skinned-form
// component, for instance). The form asks every such component it owns.
class TFormExtension {
 public:
  virtual ~TFormExtension() = default;
  // A shortcut key before the controls see it; true when used.
  virtual bool FormShortCut(TWMKey& Msg) { return false; }
  // A message of the form's window before the form handles it; true when handled.
  virtual bool FormMessage(TMessage& Msg) { return false; }
};

class TCustomForm : public TWinControl {
 public:
  explicit TCustomForm(TComponent* AOwner);
  ~TCustomForm() override;

  void SetCaption(const std::string& s) override;
  void SetVisible(bool v) override;
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;

  TBorderStyle BorderStyle() const { return border_style_; }
  void SetBorderStyle(TBorderStyle s);
  TBorderIcons BorderIcons() const { return border_icons_; }
  void SetBorderIcons(TBorderIcons i);
  TPosition Position = poDesigned;
  TFormStyle FormStyle() const { return form_style_; }
  void SetFormStyle(TFormStyle s);
  TWindowState WindowState() const { return window_state_; }
  void SetWindowState(TWindowState s);
  // With KeyPreview the form's key events run before those of the focused control.
  bool KeyPreview = false;

  // Runs the form modally and returns the modal result. Throws EInvalidOperation when the form is
  // already visible or disabled.
  virtual int ShowModal();
  TModalResult ModalResult() const { return modal_result_; }
  void SetModalResult(TModalResult r);
  bool Modal() const { return modal_; }
  // Asks OnCloseQuery, then OnClose, and hides, frees or minimises the form as the action says.
  // Closing the main form ends the application; closing a modal form ends it with mrCancel.
  void Close();
  virtual bool CloseQuery();
  // Destroys the form once the messages being handled are done.
  void Release();
  bool Active() const;
  TWinControl* ActiveControl() const;
  void SetActiveControl(TWinControl* c);
  void BringToFront();
  TCanvas* Canvas() { return &canvas_; }

  // A window that is only a picture: per-pixel alpha, never activated, and (with click_through)
  // transparent to the pointer. UpdateLayered shows the picture at the given screen rectangle
  // (the picture is drawn as it is: its alpha is the window's); StackUnder keeps the window
  // directly below another form.
  void SetLayered(bool click_through);
  bool Layered() const { return layered_; }
  void UpdateLayered(const TBitmap& picture, const TRect& screen_bounds);
  // The same with a picture whose colours are already multiplied by its alpha.
  void UpdateLayered(const QImage& premultiplied, const TRect& screen_bounds);
  void StackUnder(TCustomForm* other);

  // A key before every control of the form: OnShortCut, then the shortcuts of the form's actions
  // and menus. Returns whether it was used.
  virtual bool IsShortCut(TWMKey& Message);
  // Escape and Enter when no control used them: a Cancel or Default button is clicked; Escape
  // ends a modal form with mrCancel.
  virtual bool DialogKey(WORD Key);

  TNotifyEvent OnCreate;
  TNotifyEvent OnDestroy;
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TNotifyEvent OnActivate;
  TNotifyEvent OnDeactivate;
  TNotifyEvent OnPaint;
  TCloseEvent OnClose;
  TCloseQueryEvent OnCloseQuery;
  TShortCutEvent OnShortCut;

  void Dispatch(TMessage& Message) override;
  void DefaultHandler(TMessage& Message) override;

 protected:
  virtual void DoShow();
  virtual void DoHide();
  virtual void DoClose(TCloseAction& Action);
  virtual void Activate();
  virtual void Deactivate();
  virtual void Paint();
  void UpdateWidgetGeometry() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void ApplyWindowFlags();
  void PlaceOnShow();
  TCanvas canvas_;
  friend class FormBridge;

 private:
  TBorderStyle border_style_ = bsSizeable;
  TBorderIcons border_icons_{biSystemMenu, biMinimize, biMaximize};
  TFormStyle form_style_ = fsNormal;
  TWindowState window_state_ = wsNormal;
  TModalResult modal_result_ = mrNone;
  bool modal_ = false;
  bool placed_ = false;
  bool active_ = false;
  TWinControl* active_control_ = nullptr;
  bool layered_ = false;
  std::unique_ptr<TBitmap> layered_picture_;
  FormBridge* form_bridge_ = nullptr;
  bool closing_modal_ = false;
  bool CloseModal();
};

class TForm : public TCustomForm {
 public:
  explicit TForm(TComponent* AOwner) : TCustomForm(AOwner) {}
};

// A container of controls that is placed on a form like a panel.
class TFrame : public TWinControl {
 public:
  explicit TFrame(TComponent* AOwner);
};

// A non-visual container of components.
class TDataModule : public TComponent {
 public:
  explicit TDataModule(TComponent* AOwner) : TComponent(AOwner) {}
  ~TDataModule() override;
  TNotifyEvent OnCreate;
  TNotifyEvent OnDestroy;
};

class TApplicationEvents;

class TApplication : public TComponent {
 public:
  // Creates the GUI application when none exists yet; the program's arguments are not read.
  explicit TApplication(const char* argv0 = "koa");
  // Destroys the owned components, last created first, then the GUI application if it made it.
  ~TApplication() override;

  void Initialize() {}
  // Creates a form or data module owned by the application. The reference is set before the
  // constructor runs; the first form created this way becomes the main form.
  template <class T>
  void CreateForm(T*& Reference) {
    void* mem = ::operator new(sizeof(T));
    Reference = static_cast<T*>(mem);
    try {
      new (mem) T(this);
    } catch (...) {
      Reference = nullptr;
      ::operator delete(mem);
      throw;
    }
    FormCreated(Reference);
  }
  TCustomForm* MainForm() const { return main_form_; }

  // Runs the message loop until the main form closes or Terminate is called.
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Handles every message waiting now, without waiting for more.
  void ProcessMessages();
  // Handles the messages waiting now; when there are none, waits for the next one (or, on a manual
  // clock, moves the clock to the next timer).
  void HandleMessage();

  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& t);
  // Called after every title change (the running instance publishes its title for other processes).
  TNotifyEvent OnTitleChange;

  std::string ExeName() const;
  bool ShowMainForm = true;
  bool ShowHint = true;

  // Shows an exception: OnException when assigned, else ShowException.
  void HandleException(TObject* Sender);
  // A message box with the exception's message (an exception of another type: an empty message).
  void ShowException(const std::exception_ptr& E);
  TExceptionEvent OnException;
  // Where message boxes of ShowException go (tests capture them; default: a Qt message box).
  std::function<void(const std::string& Title, const std::string& Text)> MessageBoxHook;

  // Message hook: every input message of every window, before it is dispatched.
  TMessageEvent OnMessage;
  // Runs the hooks for one message; returns whether it was handled.
  bool DoMessageHooks(TMsg& Msg);
  void AddApplicationEvents(TApplicationEvents* e);
  void RemoveApplicationEvents(TApplicationEvents* e);

  void Minimize();
  void Restore();
  void BringToFront();

 protected:
  // A main form that goes away is no longer the main form.
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  void FormCreated(TComponent* c);
  std::unique_ptr<QApplication> own_app_;
  TCustomForm* main_form_ = nullptr;
  bool terminated_ = false;
  std::string title_;
  std::vector<TApplicationEvents*> events_;
  std::unique_ptr<QObject> filter_;
};

// The one application object (set while a TApplication exists).
extern TApplication* Application;

// Component form of the application's events; several may exist, each sees every message.
class TApplicationEvents : public TComponent {
 public:
  explicit TApplicationEvents(TComponent* AOwner);
  ~TApplicationEvents() override;
  TMessageEvent OnMessage;
  TExceptionEvent OnException;
};

// The screen: size, the global cursor, and the forms that exist.
class TScreen : public TObject {
 public:
  int Width() const;
  int Height() const;
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor c);
  int FormCount() const { return static_cast<int>(forms_.size()); }
  TCustomForm* Forms(int i) const { return forms_.at(static_cast<std::size_t>(i)); }
  TCustomForm* ActiveForm() const;
  // A cursor of the program's own under an id above 0 (crDefault and the negative ids are the
  // standard ones): a picture with its hot spot; controls and the screen use it by that id.
  void SetCursorImage(TCursor id, const TBitmap& picture, TPoint hot_spot);
  bool HasCursorImage(TCursor id) const;

 private:
  friend class TCustomForm;
  TCursor cursor_ = crDefault;
  std::vector<TCustomForm*> forms_;
};
extern TScreen* Screen;

}  // namespace koa::vcl
