/*
 * Reads device events when the source's descriptor becomes readable and hands each one to the
 * target window as WM_DEVICECHANGE through Perform, one at a time. The events come from the
 * installed source or from udev. alive_ is shared with a running delivery, so destroying the
 * object inside a handler ends that loop.
 */
#include "app/workflow/devices/device_broadcasts.h"

#include <QSocketNotifier>

#include "platform/vcl/messages.h"

namespace {
TDeviceBroadcasts::SourceFactory& Factory() {
  static TDeviceBroadcasts::SourceFactory f;
  return f;
}
}  // namespace

void TDeviceBroadcasts::SetSource(SourceFactory factory) {
  Factory() = std::move(factory);
}

TDeviceBroadcasts::TDeviceBroadcasts(koa::vcl::TWinControl* Target) : target_(Target) {
  if (Factory()) {
    source_ = Factory()();
  } else {
    auto monitor = std::make_unique<koa::sys::DeviceMonitor>();
    if (monitor->Start()) source_ = std::move(monitor);
  }
  // A source without a usable descriptor cannot be watched, so it is dropped and no notifier is
  // made.
  if (!source_ || source_->Fd() < 0) {
    source_.reset();
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(source_->Fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Deliver(); });
}

// A Deliver further up the stack holds its own copy of alive_ and sees the false flag after this
// object is gone.
TDeviceBroadcasts::~TDeviceBroadcasts() {
  *alive_ = false;
  notifier_.reset();
}

void TDeviceBroadcasts::Deliver() {
  for (auto& e : source_->Read()) queue_.push_back(std::move(e));
  // A nested call only queues its events; the outer loop delivers them.
  if (delivering_) return;
  delivering_ = true;
  // A local copy, because the member is gone if a handler destroys this object.
  std::shared_ptr<bool> alive = alive_;
  while (!queue_.empty()) {
    koa::sys::DeviceBroadcast b = koa::sys::BroadcastOf(queue_.front());
    queue_.pop_front();
    // b lives in this frame, so the volume pointer is valid only during Perform.
    target_->Perform(koa::vcl::WM_DEVICECHANGE, b.event, reinterpret_cast<koa::vcl::LPARAM>(&b.volume));
    // The window may have gone while its handler ran.
    if (!*alive) return;
  }
  delivering_ = false;
}
