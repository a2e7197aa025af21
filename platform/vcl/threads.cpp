/*
 * Lets worker threads reach a control only through a shared handle that queues messages for the
 * GUI thread. Of makes one handle per control, parks a heap shared_ptr to it in a property of the
 * control, and ties Detach to the widget's destroyed signal. Queue appends under the handle's
 * mutex and adds to an eventfd counter; the socket notifier on that descriptor calls Drain, which
 * pops and Delivers one message at a time. A sent message carries a Request that Deliver moves
 * from kQueued to kRunning to kDone, unless the sender or Detach marks it kAbandoned first.
 * TThread wraps a std::thread with a stop_source and a finished flag.
 */
#include "platform/vcl/threads.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QWidget>

namespace koa::vcl {

// Shared by the sender and the GUI thread through Pending. Its own mutex guards state and result,
// apart from the handle's mutex, so a sender can wait without holding the queue lock. Whoever sees
// kQueued first decides the outcome: Deliver starts the handler, or the sender or Detach withdraws
// it.
struct TWindowHandle::Request {
  enum State { kQueued, kRunning, kDone, kAbandoned };
  std::mutex mutex;
  // The _any variant is needed for the wait overload that takes a std::stop_token.
  std::condition_variable_any cv;
  State state = kQueued;
  LRESULT result = 0;
};

namespace {
constexpr const char* kHandleProp = "koa.window-handle";
}

TWindowHandle::TWindowHandle(TWinControl* control) : control_(control) {
  // On failure wake_fd_ stays negative and no notifier is made, so Queue refuses every message.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ >= 0) {
    notifier_ = new QSocketNotifier(wake_fd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, [this] { Drain(); });
  }
}

TWindowHandle::~TWindowHandle() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::shared_ptr<TWindowHandle> TWindowHandle::Of(TWinControl* control) {
  // Without a widget there is no destroyed signal to detach the handle, so none is made.
  if (!control || !control->Widget()) return nullptr;
  if (auto* holder = static_cast<std::shared_ptr<TWindowHandle>*>(control->GetProp(kHandleProp)))
    return *holder;
  // Plain new because the constructor is private to make_shared.
  auto handle = std::shared_ptr<TWindowHandle>(new TWindowHandle(control));
  // The heap holder keeps the handle alive as long as the widget; later calls return copies of it.
  auto* holder = new std::shared_ptr<TWindowHandle>(handle);
  control->SetProp(kHandleProp, holder);
  // The widget goes with its control: from then on nothing reaches the control.
  QObject::connect(control->Widget(), &QObject::destroyed, [holder] {
    (*holder)->Detach();
    delete holder;
  });
  return handle;
}

bool TWindowHandle::Alive() const {
  std::lock_guard lock(mutex_);
  return control_ != nullptr;
}

void TWindowHandle::Detach() {
  // The queue is swapped out under the lock and the requests are released after it, so this method
  // never holds the handle mutex and a request mutex at once.
  std::deque<Pending> dropped;
  {
    std::lock_guard lock(mutex_);
    control_ = nullptr;
    dropped.swap(queue_);
  }
  // Deleting the notifier stops further wakeups; Drain also checks control_ for a message already
  // underway.
  delete notifier_;
  notifier_ = nullptr;
  // Senders still waiting on a dropped message are released.
  for (auto& p : dropped) {
    if (!p.request) continue;
    std::lock_guard lock(p.request->mutex);
    // A request that its sender already abandoned keeps that state; notify_all runs either way so
    // a waiting sender re-checks.
    if (p.request->state == Request::kQueued) p.request->state = Request::kAbandoned;
    p.request->cv.notify_all();
  }
}

bool TWindowHandle::Queue(Pending p) {
  {
    std::lock_guard lock(mutex_);
    // Refuses after Detach or when the eventfd could not be made; a sender then gets false and
    // never waits.
    if (!control_ || wake_fd_ < 0) return false;
    queue_.push_back(std::move(p));
  }
  const std::uint64_t one = 1;
  // Each write adds 1 after the lock is released: three posts before the notifier fires leave the
  // counter at 3, and one Drain handles all three.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  return true;
}

void TWindowHandle::Drain() {
  std::uint64_t count;
  // The read resets the counter to zero so the notifier stops firing; the count itself is unused
  // because the loop goes by the queue.
  [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
  // One message at a time: a handler may run a nested loop that drains the rest.
  for (;;) {
    Pending p;
    {
      std::lock_guard lock(mutex_);
      // Checked on every pass, so a handler that detaches the control ends delivery of the rest.
      if (queue_.empty() || !control_) return;
      p = std::move(queue_.front());
      queue_.pop_front();
    }
    Deliver(p);
  }
}

void TWindowHandle::Deliver(const Pending& p) {
  if (p.request) {
    std::lock_guard lock(p.request->mutex);
    if (p.request->state != Request::kQueued) return;  // withdrawn by its sender
    p.request->state = Request::kRunning;
  }
  LRESULT result = 0;
  TWinControl* control;
  {
    std::lock_guard lock(mutex_);
    // control_ is copied under the lock and Perform runs without it, so a handler may post back to
    // this handle.
    control = control_;
  }
  // When detached in between, the request still ends kDone with result 0.
  if (control) result = control->Perform(p.msg, p.w, p.l);
  if (p.request) {
    std::lock_guard lock(p.request->mutex);
    p.request->state = Request::kDone;
    p.request->result = result;
    p.request->cv.notify_all();
  }
}

bool PostMessage(const std::shared_ptr<TWindowHandle>& handle, unsigned msg, WPARAM wParam, LPARAM lParam) {
  // No Request, so nobody waits on it.
  return handle && handle->Queue({msg, wParam, lParam, nullptr});
}

bool SendMessageFromThread(const std::shared_ptr<TWindowHandle>& handle, unsigned msg, WPARAM wParam,
                           LPARAM lParam, std::stop_token stop, LRESULT* result) {
  if (!handle) return false;
  auto request = std::make_shared<TWindowHandle::Request>();
  if (!handle->Queue({msg, wParam, lParam, request})) return false;
  std::unique_lock lock(request->mutex);
  using R = TWindowHandle::Request;
  request->cv.wait(lock, stop, [&] { return request->state == R::kDone || request->state == R::kAbandoned; });
  // The stop token woke the wait while the message was still queued; Deliver will skip it on
  // reaching it.
  if (request->state == R::kQueued) request->state = R::kAbandoned;  // stop requested: withdraw it
  // Started on the GUI thread: its handler may be reading our data, so wait for it to finish.
  request->cv.wait(lock, [&] { return request->state != R::kRunning; });
  // Only kAbandoned can reach here besides kDone.
  if (request->state != R::kDone) return false;
  if (result) *result = request->result;
  return true;
}

// A thread never started has nothing to join, so destruction returns at once.
TThread::~TThread() { TerminateAndWait(); }

void TThread::Start() {
  // A second Start or Resume does nothing.
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    Execute();
    // Set under the mutex so Finished on another thread reads it without a race.
    std::lock_guard lock(mutex_);
    finished_ = true;
  });
}

void TThread::Terminate() { stop_.request_stop(); }

void TThread::WaitFor() {
  // joinable is false when never started or already joined, so repeated calls return at once.
  if (thread_.joinable()) thread_.join();
}

bool TThread::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace koa::vcl
