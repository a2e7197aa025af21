#include "platform/vcl/threads.h"

#include <QMetaObject>
#include <QObject>
#include <QWidget>

namespace koa::vcl {

struct TWindowHandle::Request {
  enum State { kQueued, kRunning, kDone, kAbandoned };
  std::mutex mutex;
  std::condition_variable_any cv;
  State state = kQueued;
  LRESULT result = 0;
};

namespace {
constexpr const char* kHandleProp = "koa.window-handle";
}

TWindowHandle::TWindowHandle(TWinControl* control) : control_(control), context_(control->Widget()) {}

TWindowHandle::~TWindowHandle() = default;

std::shared_ptr<TWindowHandle> TWindowHandle::Of(TWinControl* control) {
  if (!control || !control->Widget()) return nullptr;
  if (auto* holder = static_cast<std::shared_ptr<TWindowHandle>*>(control->GetProp(kHandleProp)))
    return *holder;
  auto handle = std::shared_ptr<TWindowHandle>(new TWindowHandle(control));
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
  std::vector<std::weak_ptr<Request>> waiting;
  {
    std::lock_guard lock(mutex_);
    control_ = nullptr;
    context_ = nullptr;
    waiting.swap(waiting_);
  }
  for (auto& w : waiting) {
    if (auto r = w.lock()) {
      std::lock_guard lock(r->mutex);
      if (r->state == Request::kQueued) r->state = Request::kAbandoned;
      r->cv.notify_all();
    }
  }
}

bool TWindowHandle::Queue(unsigned msg, WPARAM w, LPARAM l, std::shared_ptr<Request> request) {
  std::lock_guard lock(mutex_);
  if (!control_ || !context_) return false;
  if (request) {
    std::erase_if(waiting_, [](const std::weak_ptr<Request>& p) { return p.expired(); });
    waiting_.push_back(request);
  }
  // Qt drops the call when the context object is destroyed before it runs.
  std::weak_ptr<TWindowHandle> self = weak_from_this();
  QMetaObject::invokeMethod(
      context_, [self, msg, w, l, request] {
        if (auto h = self.lock()) h->Deliver(msg, w, l, request);
      },
      Qt::QueuedConnection);
  return true;
}

void TWindowHandle::Deliver(unsigned msg, WPARAM w, LPARAM l, const std::shared_ptr<Request>& request) {
  if (request) {
    std::lock_guard lock(request->mutex);
    if (request->state != Request::kQueued) return;  // withdrawn by its sender
    request->state = Request::kRunning;
  }
  LRESULT result = 0;
  TWinControl* control;
  {
    std::lock_guard lock(mutex_);
    control = control_;
  }
  if (control) result = control->Perform(msg, w, l);
  if (request) {
    std::lock_guard lock(request->mutex);
    request->state = Request::kDone;
    request->result = result;
    request->cv.notify_all();
  }
}

bool PostMessage(const std::shared_ptr<TWindowHandle>& handle, unsigned msg, WPARAM wParam, LPARAM lParam) {
  return handle && handle->Queue(msg, wParam, lParam, nullptr);
}

bool SendMessageFromThread(const std::shared_ptr<TWindowHandle>& handle, unsigned msg, WPARAM wParam,
                           LPARAM lParam, std::stop_token stop, LRESULT* result) {
  if (!handle) return false;
  auto request = std::make_shared<TWindowHandle::Request>();
  if (!handle->Queue(msg, wParam, lParam, request)) return false;
  std::unique_lock lock(request->mutex);
  using R = TWindowHandle::Request;
  request->cv.wait(lock, stop, [&] { return request->state == R::kDone || request->state == R::kAbandoned; });
  if (request->state == R::kQueued) request->state = R::kAbandoned;  // stop requested: withdraw it
  // Started on the GUI thread: its handler may be reading our data, so wait for it to finish.
  request->cv.wait(lock, [&] { return request->state != R::kRunning; });
  if (request->state != R::kDone) return false;
  if (result) *result = request->result;
  return true;
}

TThread::~TThread() { TerminateAndWait(); }

void TThread::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    Execute();
    std::lock_guard lock(mutex_);
    finished_ = true;
  });
}

void TThread::Terminate() { stop_.request_stop(); }

void TThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

bool TThread::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace koa::vcl
