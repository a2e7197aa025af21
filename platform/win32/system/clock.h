// The clock every sleep, tick count, timer and timed wait goes through.
//
// Production code uses the process-wide clock (koa::CurrentClock()), which is the steady system clock
// unless a test installs another one with koa::ScopedClock. koa::ManualClock is that other one: its
// time moves only when told to, so code that waits seconds is tested in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace koa {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time.
  virtual time_point Now() const = 0;
  // Milliseconds since an arbitrary start, wrapping like GetTickCount.
  std::uint32_t TickCount() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count());
  }
  // Blocks the calling thread for d of this clock's time.
  virtual void Sleep(duration d) = 0;
  // Waits on cv (with lock held on entry and exit) until pred() holds or the clock reaches deadline.
  // Returns pred(). Whoever makes pred() true must notify cv.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         time_point deadline, const std::function<bool()>& pred) = 0;
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, duration d,
               const std::function<bool()>& pred) {
    return WaitUntil(lock, cv, Now() + d, pred);
  }

  // Called (on the advancing thread) whenever time jumps; a real clock never calls it. Timers that
  // run on an event loop use this to re-check their due time. Returns an id for RemoveAdvanceListener.
  virtual int AddAdvanceListener(std::function<void()> listener) { return 0; }
  virtual void RemoveAdvanceListener(int id) {}
  // True when time moves only on request (tests).
  virtual bool IsManual() const { return false; }
};

// The steady system clock.
class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void Sleep(duration d) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, time_point deadline,
                 const std::function<bool()>& pred) override;
};

// A clock whose time moves only through Advance/SetNow. With auto-advance on (the default) a Sleep
// on it advances the time itself and returns at once, which suits single-threaded code under test;
// with it off, Sleep and WaitUntil block until another thread advances the time far enough.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::hours(1)));
  ~ManualClock() override;

  time_point Now() const override;
  void Sleep(duration d) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, time_point deadline,
                 const std::function<bool()>& pred) override;
  int AddAdvanceListener(std::function<void()> listener) override;
  void RemoveAdvanceListener(int id) override;
  bool IsManual() const override { return true; }

  // Moves the time forward (never back) and wakes every waiter, then calls the listeners. Must not be
  // called while holding a mutex that a waiter passed to WaitUntil.
  void Advance(duration d);
  void SetAutoAdvance(bool on);
  // Total time slept through Sleep (auto-advanced or not); lets tests see that code waited.
  duration Slept() const;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable_any* cv;
  };
  mutable std::mutex m_;
  std::condition_variable_any tick_;
  time_point now_;
  bool auto_advance_ = true;
  duration slept_{};
  int next_id_ = 1;
  std::map<int, Waiter> waiters_;
  std::map<int, std::function<void()>> listeners_;
};

// The clock in use by this process.
Clock& CurrentClock();

// Installs a clock for the lifetime of this object (tests); the previous one comes back afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace koa
