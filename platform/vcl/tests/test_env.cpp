/*
 * Implements the shared test helpers. A global gtest environment creates the TApplication before
 * any test runs and deletes it after all tests finish. The input helpers send key and mouse events
 * to the form's top-level QWindow and then process pending messages, so the handlers have already
 * run by the time a helper returns.
 */
#include "platform/vcl/tests/test_env.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <QWindow>

namespace koa::vcl::testing {
namespace {

class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Headless unless told otherwise (the test runner may not pass its environment on).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = new TApplication("koa_vcl_tests");
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  TApplication* app_ = nullptr;
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

QWindow* WindowOf(TControl* c) {
  QWidget* top = c->Widget()->window();
  return top->windowHandle();
}

}  // namespace

void SendKey(TCustomForm* form, Qt::Key key, Qt::KeyboardModifiers mods) {
  QTest::keyClick(form->Widget()->windowHandle(), key, mods);
  Application->ProcessMessages();
}

void Click(TControl* control, QPoint at, Qt::MouseButton button) {
  QWidget* w = control->Widget();
  // The point is mapped from the control's widget into its top-level window, because the event is
  // delivered to that window's QWindow.
  QPoint p = w->mapTo(w->window(), at);
  QTest::mouseClick(WindowOf(control), button, Qt::NoModifier, p);
  Application->ProcessMessages();
}

void MoveMouse(TControl* control, QPoint at) {
  QWidget* w = control->Widget();
  QPoint p = w->mapTo(w->window(), at);
  QTest::mouseMove(WindowOf(control), p);
  Application->ProcessMessages();
}

void ShowAndWait(TCustomForm* form) {
  // Waits for the window to be exposed and then activated, so that keys sent afterwards reach the
  // focused widget; the results of both waits are ignored.
  form->Show();
  (void)QTest::qWaitForWindowExposed(form->Widget());
  form->Widget()->activateWindow();
  (void)QTest::qWaitForWindowActive(form->Widget());
  Application->ProcessMessages();
}

}  // namespace koa::vcl::testing
