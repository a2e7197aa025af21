// Internal: the link between a control and the Qt widget it stands on. An event filter on the
// widget (and on its internal children, such as a view's viewport) turns events into window
// messages and runs them through the control's WndProc; the widget handles the event itself only
// when the message reached DefaultHandler.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "platform/vcl/controls.h"

namespace koa::vcl::detail {

class Bridge : public QObject {
 public:
  explicit Bridge(TControl* control) : control_(control) {}
  TControl* Control() const { return control_; }
  void Detach() { control_ = nullptr; }
  // Also route the events of an internal child widget (positions are mapped to the control).
  void Watch(QWidget* child);
  // Called by DefaultHandler: the widget should handle the event this message stands for.
  void RequestDefault(const QEvent* e) {
    if (e == current_) default_requested_ = true;
  }
  // Controls that paint themselves on their canvas.
  bool self_painted = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool Route(QWidget* w, QEvent* e);
  TControl* control_;
  const QEvent* current_ = nullptr;
  bool default_requested_ = false;
};

// Property on every widget that stands for a control: the control's address.
inline constexpr const char* kControlProperty = "koa_vcl_control";

// Marks the start of one spontaneous input event (seen at its top-level window), so that a
// propagation of the same event to parent widgets is not dispatched twice.
void NewInputGeneration();

// Builds the message for an input event at widget w (positions relative to control c).
bool MessageFromEvent(TControl* c, QWidget* w, QEvent* e, TMessage& m);

// Runs the window procedure hooks around WndProc.
void DispatchWithHooks(TControl* c, TMessage& m);

int VirtualKeyFromQt(int qt_key, const QString& text);
TShiftState ShiftFromQt(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons = Qt::NoButton);

// Shows an exception that escaped an event handler (through the application object).
void HandleCallbackException(TObject* sender);

QString QStr(const std::string& s);
std::string StdStr(const QString& s);

}  // namespace koa::vcl::detail
