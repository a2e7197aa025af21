// Worker threads and messages across threads.
//
// A worker never touches a control. It holds a TWindowHandle (shared, safe to copy to any thread),
// which knows whether its control still exists, and talks to the control with:
//  - PostMessage: queued for the GUI thread; dropped when the control is gone by then;
//  - SendMessageFromThread: queued the same way, then the worker waits until the GUI thread has
//    handled it. A stop request while the message is still queued withdraws it and the worker goes
//    on at once, so a GUI thread that stops and joins its workers never waits on a message it would
//    have to handle first (the join needs no event pumping). Once the GUI thread has started on the
//    message the worker waits for it to finish, since the handler may read the worker's data.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/vcl/controls.h"

class QObject;
class QSocketNotifier;

namespace koa::vcl {

class TWindowHandle : public std::enable_shared_from_this<TWindowHandle> {
 public:
  // The handle of a control (one per control, made on first use, on the GUI thread).
  static std::shared_ptr<TWindowHandle> Of(TWinControl* control);
  // Whether the control still exists (any thread).
  bool Alive() const;
  // Marks the control gone now (GUI thread): later messages are dropped and waiting senders
  // released. A control's destruction does this by itself; an owner may do it earlier.
  void Detach();
  ~TWindowHandle();

 private:
  friend bool PostMessage(const std::shared_ptr<TWindowHandle>&, unsigned, WPARAM, LPARAM);
  friend bool SendMessageFromThread(const std::shared_ptr<TWindowHandle>&, unsigned, WPARAM, LPARAM,
                                    std::stop_token, LRESULT*);
  struct Request;
  struct Pending {
    unsigned msg;
    WPARAM w;
    LPARAM l;
    std::shared_ptr<Request> request;
  };
  explicit TWindowHandle(TWinControl* control);
  // GUI thread: hands every queued message to the control's window procedure while it exists.
  void Drain();
  void Deliver(const Pending& p);
  bool Queue(Pending p);

  mutable std::mutex mutex_;
  TWinControl* control_;
  // Workers queue here and wake the GUI thread through the event counter, a channel the thread
  // checkers see (no event object crosses threads).
  std::deque<Pending> queue_;
  int wake_fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
};

// Queues a message for the control's window procedure. False when the control is gone.
bool PostMessage(const std::shared_ptr<TWindowHandle>& handle, unsigned msg, WPARAM wParam, LPARAM lParam);

// Sends a message from a worker thread and waits until it is handled. False when the control is gone
// or the message was withdrawn by a stop request before the GUI thread started on it.
bool SendMessageFromThread(const std::shared_ptr<TWindowHandle>& handle, unsigned msg, WPARAM wParam,
                           LPARAM lParam, std::stop_token stop, LRESULT* result = nullptr);

// A thread object: Execute runs on its own thread once Start (or Resume) is called; until then it is
// suspended, as a thread created suspended. Terminate asks it to stop (Terminated and the stop token
// see it); WaitFor joins it. A derived class whose Execute uses its own members must call
// TerminateAndWait in its destructor, before those members go.
class TThread {
 public:
  TThread() = default;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  void Start();
  void Resume() { Start(); }
  bool Suspended() const { return !started_; }
  void Terminate();
  bool Terminated() const { return stop_.stop_requested(); }
  // Waits for Execute to end (at once when the thread never started).
  void WaitFor();
  void TerminateAndWait() {
    Terminate();
    WaitFor();
  }
  std::stop_token StopToken() const { return stop_.get_token(); }
  bool Finished() const;

 protected:
  virtual void Execute() = 0;

 private:
  std::stop_source stop_;
  std::thread thread_;
  bool started_ = false;
  mutable std::mutex mutex_;
  bool finished_ = false;
};

}  // namespace koa::vcl
