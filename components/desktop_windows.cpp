/*
 * Tells whether translucent windows are composited, and stacks one widget's native window directly
 * below another's. Both go through XCB only when built with KOA_COMPONENTS_XCB and running on the
 * xcb platform, where Connection returns the connection and otherwise null. Under X11 a screen
 * counts as composited when some client owns its _NET_WM_CM_S selection. Restacking works on
 * children of the root, so TopLevelOf climbs from a window up to its frame.
 */
#include "components/desktop_windows.h"

#include <QGuiApplication>
#include <QWidget>
#include <string>

#ifdef KOA_COMPONENTS_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>
#endif

namespace koa::components {

namespace {

#ifdef KOA_COMPONENTS_XCB
xcb_connection_t* Connection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The child of the root window that holds w: its window manager frame, or w itself.
xcb_window_t TopLevelOf(xcb_connection_t* c, xcb_window_t w) {
  // At most 16 levels are climbed, so the window reached at that depth is returned.
  for (int depth = 0; depth < 16; ++depth) {
    xcb_query_tree_reply_t* r = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!r) return w;
    const xcb_window_t parent = r->parent;
    const xcb_window_t root = r->root;
    // XCB replies are allocated for the caller to free.
    std::free(r);
    if (parent == root || parent == XCB_NONE) return w;
    w = parent;
  }
  return w;
}
#endif

}  // namespace

bool TranslucentWindowsComposited() {
  const QString platform = QGuiApplication::platformName();
  if (platform.startsWith(QLatin1String("wayland"))) return false;
#ifdef KOA_COMPONENTS_XCB
  if (platform == QLatin1String("xcb")) {
    xcb_connection_t* c = Connection();
    if (!c) return false;
    // The compositing manager of a screen owns the selection _NET_WM_CM_S<screen>.
    int screen = 0;
    // DISPLAY ":0.1" gives screen 1, while "host.example:0" gives 0 because its only dot stands
    // before the colon.
    if (const char* d = std::getenv("DISPLAY")) {
      std::string s(d);
      auto dot = s.rfind('.');
      auto colon = s.rfind(':');
      if (dot != std::string::npos && colon != std::string::npos && dot > colon)
        screen = std::atoi(s.c_str() + dot + 1);
    }
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (!atom) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    std::free(atom);
    const bool running = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return running;
  }
#endif
  if (platform == QLatin1String("xcb")) return false;  // built without X11 support: play safe
  return true;
}

void StackDirectlyBelow(QWidget* below, QWidget* above) {
  if (!below || !above) return;
#ifdef KOA_COMPONENTS_XCB
  if (xcb_connection_t* c = Connection()) {
    const auto w = static_cast<xcb_window_t>(below->winId());
    const xcb_window_t sibling = TopLevelOf(c, static_cast<xcb_window_t>(above->window()->winId()));
    // X restacks only against a sibling, so below must itself be a child of the root with no
    // frame, and must differ from the frame it goes under.
    if (TopLevelOf(c, w) != w || sibling == w) return;
    const uint32_t values[] = {sibling, XCB_STACK_MODE_BELOW};
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    // No reply is awaited, so the request is flushed to reach the server now.
    xcb_flush(c);
    return;
  }
#endif
  // Other window systems: keep the order the window system gives.
}

}  // namespace koa::components
