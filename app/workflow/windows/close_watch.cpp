/*
 * Catches the window manager's WM_DELETE_WINDOW client message for one X11 window while another
 * window is modal, consumes it, and runs the callback on a later event-loop turn. The constructor
 * records the window id, interns the two atoms on the xcb connection, and installs the filter. The
 * destructor removes the filter. If the build lacks KOA_APP_XCB, the platform is not xcb, or there
 * is no connection, the filter is never installed.
 */
#include "app/workflow/windows/close_watch.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <cstring>

#ifdef KOA_APP_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

struct CloseRequestWatch::Filter : QAbstractNativeEventFilter {
  QPointer<QWidget> window;
  std::function<void()> onClose;
#ifdef KOA_APP_XCB
  xcb_window_t id = 0;
  xcb_atom_t protocols = 0, deleteWindow = 0;

  // Blocks on the server round trip. only_if_exists is 0, so the server creates the atom if it is
  // missing. A null reply yields atom 0. The reply buffer is allocated by xcb and must be released
  // with free.
  static xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }
#endif

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
#ifdef KOA_APP_XCB
    if (!id || type != "xcb_generic_event_t" || !window) return false;
    auto* e = static_cast<xcb_generic_event_t*>(message);
    // The high bit of response_type marks an event sent by another client, which is how
    // WM_PROTOCOLS messages arrive. It is masked off before comparing.
    if ((e->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
    if (m->window != id || m->format != 32 || m->type != protocols || m->data.data32[0] != deleteWindow)
      return false;
    // Not blocked: the toolkit delivers it as it always does.
    QWindow* modal = QGuiApplication::modalWindow();
    if (!modal || modal == window->windowHandle()) return false;
    // The zero-delay timer runs the callback outside native event dispatch. Because the window is
    // the timer's context, the callback is dropped if the window is destroyed first. Returning
    // true hides the request from the toolkit.
    QTimer::singleShot(0, window, [cb = onClose] { cb(); });
    return true;
#else
    (void)type;
    (void)message;
    return false;
#endif
  }
};

CloseRequestWatch::CloseRequestWatch(QWidget* Window, std::function<void()> OnClose) : filter_(new Filter) {
  filter_->window = Window;
  filter_->onClose = std::move(OnClose);
#ifdef KOA_APP_XCB
  if (!Window || QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return;
  // winId() creates the native window if needed, so the id is real before the filter can match it.
  filter_->id = static_cast<xcb_window_t>(Window->winId());
  filter_->protocols = Filter::Atom(c, "WM_PROTOCOLS");
  filter_->deleteWindow = Filter::Atom(c, "WM_DELETE_WINDOW");
  qApp->installNativeEventFilter(filter_.get());
#endif
}

CloseRequestWatch::~CloseRequestWatch() {
  // qApp may already be gone at teardown. The unique_ptr deletes the filter after it is removed.
  if (qApp) qApp->removeNativeEventFilter(filter_.get());
}
