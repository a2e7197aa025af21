/*
 * Implements the clocks: SystemClock hands sleeps and timed waits to the standard library, while
 * ManualClock keeps its own time under m_ and moves it only through Advance. Sleepers on a
 * ManualClock block on tick_, and WaitUntil callers record their mutex and condition variable in
 * waiters_ so Advance can wake them; listeners run after every advance. CurrentClock returns the
 * clock installed by a live ScopedClock, or the process-wide SystemClock when none is.
 */
#include "platform/win32/system/clock.h"

#include <atomic>
#include <thread>
#include <vector>

namespace koa {

void SystemClock::Sleep(duration d) {
  // A zero or negative duration returns at once without sleeping.
  if (d > duration::zero()) std::this_thread::sleep_for(d);
}

bool SystemClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            time_point deadline, const std::function<bool()>& pred) {
  return cv.wait_until(lock, deadline, pred);
}

ManualClock::ManualClock(time_point start) : now_(start) {}
ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::Now() const {
  std::lock_guard<std::mutex> g(m_);
  return now_;
}

void ManualClock::Sleep(duration d) {
  if (d <= duration::zero()) return;
  bool advance;
  {
    std::lock_guard<std::mutex> g(m_);
    slept_ += d;
    // The flag is read under m_, but Advance is called only after the lock is released, since
    // Advance takes m_ itself.
    advance = auto_advance_;
  }
  if (advance) {
    Advance(d);
    return;
  }
  std::unique_lock<std::mutex> l(m_);
  // The target comes from now_ under the lock; for example, at 1h a 5s sleep blocks until another
  // thread's Advance moves now_ to 1h05s or later.
  const time_point until = now_ + d;
  tick_.wait(l, [&] { return now_ >= until; });
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            time_point deadline, const std::function<bool()>& pred) {
  int id;
  {
    std::lock_guard<std::mutex> g(m_);
    // Waiters and listeners draw ids from one counter, so an id is never reused while the clock
    // lives.
    id = next_id_++;
    waiters_[id] = Waiter{lock.mutex(), &cv};
  }
  // Advance takes the waiter's mutex before notifying, so no wake-up is lost between the check and
  // the wait below.
  while (!pred() && Now() < deadline) cv.wait(lock);
  {
    std::lock_guard<std::mutex> g(m_);
    waiters_.erase(id);
  }
  // pred is checked again after leaving the loop, so the result reflects the final state even when
  // the deadline ended the wait.
  return pred();
}

int ManualClock::AddAdvanceListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> g(m_);
  const int id = next_id_++;
  listeners_[id] = std::move(listener);
  return id;
}

void ManualClock::RemoveAdvanceListener(int id) {
  std::lock_guard<std::mutex> g(m_);
  listeners_.erase(id);
}

void ManualClock::Advance(duration d) {
  std::vector<Waiter> waiters;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> g(m_);
    // A zero or negative d leaves the time unchanged, but waiters are still woken and listeners
    // still called.
    if (d > duration::zero()) now_ += d;
    for (auto& [id, w] : waiters_) waiters.push_back(w);
    // Waiters and listeners are copied so that notifying and calling happen without m_ held, which
    // lets a listener call back into the clock.
    for (auto& [id, f] : listeners_) listeners.push_back(f);
  }
  tick_.notify_all();
  for (auto& w : waiters) {
    // Holding the waiter's mutex means the waiter is either before its pred() check or already
    // inside cv.wait, so the notify cannot fall between the two.
    std::lock_guard<std::mutex> g(*w.mutex);
    w.cv->notify_all();
  }
  for (auto& f : listeners) f();
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard<std::mutex> g(m_);
  auto_advance_ = on;
}

Clock::duration ManualClock::Slept() const {
  std::lock_guard<std::mutex> g(m_);
  return slept_;
}

namespace {
SystemClock& TheSystemClock() {
  static SystemClock clock;
  return clock;
}
std::atomic<Clock*> g_current{nullptr};
}  // namespace

Clock& CurrentClock() {
  Clock* c = g_current.load(std::memory_order_acquire);
  return c ? *c : TheSystemClock();
}

// exchange hands back the clock that was current, which the destructor puts back; nested scopes
// restore correctly only when destroyed in reverse order.
ScopedClock::ScopedClock(Clock& clock) : previous_(g_current.exchange(&clock)) {}
ScopedClock::~ScopedClock() {
  g_current.store(previous_);
}

}  // namespace koa
