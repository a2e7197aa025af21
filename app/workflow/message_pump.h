// Waiting on the GUI thread without freezing the windows: the workflow's long steps let the pending
// messages run between their parts, and their waits sleep on the process clock, which tests replace.
#pragma once

#include <chrono>

#include "platform/vcl/forms.h"
#include "platform/win32/system/clock.h"

// Runs the messages waiting for the GUI thread (none before the application exists).
inline void Pump() {
  if (koa::vcl::Application) koa::vcl::Application->ProcessMessages();
}

inline void SleepMs(int ms) {
  koa::CurrentClock().Sleep(std::chrono::milliseconds(ms));
}
