// Shared test support: one application object for the test program, text metrics that do not
// depend on installed fonts, and input sent the way the window system sends it.
#pragma once

#include <QPoint>
#include <Qt>
#include <string>

#include "platform/vcl/vcl.h"

namespace koa::vcl::testing {

// 6 pixels per character, 13 pixels per line.
class FixedMetrics : public TTextMetrics {
 public:
  int TextWidth(const TFont&, const std::string& text) override { return 6 * static_cast<int>(text.size()); }
  int LineHeight(const TFont&) override { return 13; }
};

// Installs FixedMetrics for its lifetime.
class ScopedFixedMetrics {
 public:
  ScopedFixedMetrics() { SetTextMetrics(&metrics_); }
  ~ScopedFixedMetrics() { SetTextMetrics(nullptr); }

 private:
  FixedMetrics metrics_;
};

// Key and mouse input through the form's window, as the window system delivers it.
void SendKey(TCustomForm* form, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier);
void Click(TControl* control, QPoint at, Qt::MouseButton button = Qt::LeftButton);
void MoveMouse(TControl* control, QPoint at);
// Shows the form and lets the window system settle.
void ShowAndWait(TCustomForm* form);

}  // namespace koa::vcl::testing
