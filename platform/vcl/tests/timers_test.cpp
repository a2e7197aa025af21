/*
 * Checks TTimer under a ManualClock installed by ScopedClock, so that ticks happen only when a
 * test advances the clock and pumps messages; one test runs against the real clock instead. The
 * tests cover firing exactly at the interval, a single tick however late the timer is, restarting
 * a whole interval on re-enable, interval zero, the idle loop advancing the manual clock to the
 * next due timer, and a timer deleted inside another timer's handler.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/vcl/tests/test_env.h"
#include "platform/win32/system/clock.h"

namespace koa::vcl {
namespace {

using namespace std::chrono_literals;

TEST(Timers, FollowTheManualClock) {
  koa::ManualClock clock;
  koa::ScopedClock use(clock);
  TTimer t(nullptr);
  t.SetInterval(1000);
  int ticks = 0;
  t.OnTimer = [&](TObject*) { ++ticks; };
  Application->ProcessMessages();
  // 999 ms is one short of the 1000 ms interval, so no tick happens until the last millisecond.
  clock.Advance(999ms);
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 0);
  clock.Advance(1ms);
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 1);
  // Late by several intervals: one tick, as the platform's timer message.
  clock.Advance(5000ms);
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 2);
  // Disabling stops it; enabling starts a whole interval again.
  t.SetEnabled(false);
  clock.Advance(3000ms);
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 2);
  t.SetEnabled(true);
  clock.Advance(999ms);
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 2);
  clock.Advance(1ms);
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 3);
  // Interval 0 never fires.
  t.SetInterval(0);
  clock.Advance(10s);
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 3);
}

TEST(Timers, IdleLoopMovesTheManualClockToTheNextTimer) {
  koa::ManualClock clock;
  koa::ScopedClock use(clock);
  const auto start = clock.Now();
  TTimer fast(nullptr), slow(nullptr);
  fast.SetInterval(250);
  slow.SetInterval(1000);
  std::vector<long> fast_at, slow_at;
  auto ms = [&] {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count());
  };
  fast.OnTimer = [&](TObject*) { fast_at.push_back(ms()); };
  slow.OnTimer = [&](TObject*) { slow_at.push_back(ms()); };
  while (slow_at.size() < 2) Application->HandleMessage();
  // HandleMessage with nothing pending moves the manual clock to the earliest due timer, so both
  // timers fire at exact multiples of their intervals, and at 1000 and 2000 both fire.
  EXPECT_EQ(slow_at, (std::vector<long>{1000, 2000}));
  EXPECT_EQ(fast_at, (std::vector<long>{250, 500, 750, 1000, 1250, 1500, 1750, 2000}));
}

TEST(Timers, DestroyedInsideAnotherTimersHandlerDoesNotFire) {
  koa::ManualClock clock;
  koa::ScopedClock use(clock);
  auto* a = new TTimer(nullptr);
  auto* b = new TTimer(nullptr);
  int b_ticks = 0;
  a->OnTimer = [&](TObject*) {
    delete b;
    b = nullptr;
  };
  b->OnTimer = [&](TObject*) { ++b_ticks; };
  // a's handler deletes b in the pass where both timers are due, and b must not fire after that.
  clock.Advance(1s);
  Application->ProcessMessages();
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(b_ticks, 0);
  delete a;
}

TEST(Timers, RealClockTimersRun) {
  TTimer t(nullptr);
  t.SetInterval(5);
  int ticks = 0;
  t.OnTimer = [&](TObject*) { ++ticks; };
  auto until = std::chrono::steady_clock::now() + 2s;
  while (ticks < 2 && std::chrono::steady_clock::now() < until) Application->HandleMessage();
  EXPECT_GE(ticks, 2);
}

}  // namespace
}  // namespace koa::vcl
