#include "platform/win32/system/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace koa {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepAdvancesVirtualTimeAndTellsListeners) {
  ManualClock clock;
  const auto t0 = clock.Now();
  const auto ticks0 = clock.TickCount();
  int heard = 0;
  const int id = clock.AddAdvanceListener([&] { ++heard; });
  const auto real0 = std::chrono::steady_clock::now();
  clock.Sleep(3600s);
  EXPECT_LT(std::chrono::steady_clock::now() - real0, 1s);
  EXPECT_EQ(clock.Now() - t0, 3600s);
  EXPECT_EQ(clock.TickCount() - ticks0, 3600000u);
  EXPECT_EQ(clock.Slept(), 3600s);
  EXPECT_EQ(heard, 1);
  clock.RemoveAdvanceListener(id);
  clock.Advance(1s);
  EXPECT_EQ(heard, 1);
}

TEST(ManualClock, TimedWaitEndsOnDeadlineOrPredicateWithoutLostWakeups) {
  ManualClock clock;
  clock.SetAutoAdvance(false);
  std::mutex m;
  std::condition_variable_any cv;
  bool ready = false;
  // Deadline: another thread moves time in small steps until the wait is over; the wait ends once 5 s
  // have passed. (Steps taken before the wait begins do not count towards its deadline, so a fixed
  // number of them could all be spent before it on a loaded machine.)
  std::atomic<bool> waited{false};
  std::thread t([&] {
    while (!waited) {
      clock.Advance(100ms);
      std::this_thread::yield();
    }
  });
  {
    std::unique_lock<std::mutex> l(m);
    const auto start = clock.Now();
    EXPECT_FALSE(clock.WaitFor(l, cv, 5s, [&] { return ready; }));
    EXPECT_GE(clock.Now() - start, 5s);
  }
  waited = true;
  t.join();
  // Predicate: set from another thread long before the deadline.
  std::thread s([&] {
    std::lock_guard<std::mutex> g(m);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(clock.WaitFor(l, cv, 1h, [&] { return ready; }));
  }
  s.join();
}

TEST(ManualClock, ScopedClockReplacesTheProcessClock) {
  Clock* before = &CurrentClock();
  {
    ManualClock clock;
    ScopedClock use(clock);
    EXPECT_EQ(&CurrentClock(), &clock);
  }
  EXPECT_EQ(&CurrentClock(), before);
  EXPECT_FALSE(CurrentClock().IsManual());
}

}  // namespace
}  // namespace koa
