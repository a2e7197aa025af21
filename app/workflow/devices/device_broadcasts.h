// Device-change broadcasts for a window: the optical drives' events (a disc put in or taken out, a
// drive plugged in or removed) reach the window as WM_DEVICECHANGE messages, one per event, in the
// order they happened, from the message loop. The events come from udev unless a test installs a
// source of its own first.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "platform/vcl/controls.h"
#include "platform/win32/devices/device_monitor.h"

class QSocketNotifier;

class TDeviceBroadcasts {
 public:
  using SourceFactory = std::function<std::unique_ptr<koa::sys::DeviceEventSource>()>;
  // Tests: where the events come from (null: udev).
  static void SetSource(SourceFactory factory);

  // Without a source (no udev here) the window simply receives no broadcasts.
  explicit TDeviceBroadcasts(koa::vcl::TWinControl* Target);
  ~TDeviceBroadcasts();
  TDeviceBroadcasts(const TDeviceBroadcasts&) = delete;
  TDeviceBroadcasts& operator=(const TDeviceBroadcasts&) = delete;

 private:
  void Deliver();

  koa::vcl::TWinControl* target_;
  std::unique_ptr<koa::sys::DeviceEventSource> source_;
  std::unique_ptr<QSocketNotifier> notifier_;
  // Events read while an earlier one is still being handled (its handler may pump messages) wait
  // here, so the window sees them in order and never inside each other.
  std::deque<koa::sys::DeviceEvent> queue_;
  bool delivering_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
