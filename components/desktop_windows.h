// What the window system of the desktop offers the form shadow: whether translucent windows are
// composited, and stacking one top-level window directly below another.
#pragma once

class QWidget;

namespace koa::components {

// True when translucent windows are blended over what lies below them: on X11 only while a
// compositing manager runs (else a translucent window shows its pixels opaque); never on Wayland,
// where a program cannot place its windows; always on the offscreen platform of the tests.
bool TranslucentWindowsComposited();

// Puts the top-level window `below` directly under the top-level window of `above` (its window
// manager frame, where it has one) without raising or activating anything.
void StackDirectlyBelow(QWidget* below, QWidget* above);

}  // namespace koa::components
