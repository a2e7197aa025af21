#include "platform/vcl/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/vcl/tests/test_env.h"

namespace koa::vcl {
namespace {

using namespace std::chrono_literals;

// A control that records the messages its window procedure sees, and on which thread.
struct Recorder {
  TWinControl* control = new TWinControl(nullptr);
  std::vector<unsigned> seen;
  std::thread::id thread;
  Recorder() {
    control->WindowProc = [this](TMessage& m) {
      if (m.Msg >= 0x8000) {
        seen.push_back(m.Msg);
        thread = std::this_thread::get_id();
        m.Result = static_cast<LRESULT>(m.WParam * 2);
      }
    };
  }
};

void PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    Application->ProcessMessages();
    std::this_thread::sleep_for(1ms);
  }
}

TEST(Threads, PostedMessagesReachOnlyLiveControls) {
  Recorder r;
  auto h = TWindowHandle::Of(r.control);
  ASSERT_TRUE(h);
  EXPECT_EQ(TWindowHandle::Of(r.control), h);  // one handle per control
  std::thread([h] { PostMessage(h, 0x8065, 1, 2); }).join();
  EXPECT_TRUE(r.seen.empty());  // queued, not run on the worker
  Application->ProcessMessages();
  EXPECT_EQ(r.seen, std::vector<unsigned>{0x8065});
  EXPECT_EQ(r.thread, std::this_thread::get_id());

  // Queued before the control goes: dropped, nothing touches the freed control.
  std::thread([h] { PostMessage(h, 0x8066, 0, 0); }).join();
  delete r.control;
  EXPECT_FALSE(h->Alive());
  Application->ProcessMessages();
  EXPECT_FALSE(PostMessage(h, 0x8067, 0, 0));
}

TEST(Threads, SendWaitsForTheGuiThreadAndReturnsItsResult) {
  Recorder r;
  auto h = TWindowHandle::Of(r.control);
  std::atomic<bool> sent{false};
  LRESULT result = 0;
  std::jthread worker([&](std::stop_token st) { sent = SendMessageFromThread(h, 0x8067, 21, 0, st, &result); });
  PumpUntil([&] { return sent.load(); });
  EXPECT_TRUE(sent);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(r.thread, std::this_thread::get_id());
  delete r.control;
}

TEST(Threads, AStopWithdrawsAQueuedSendWithoutPumping) {
  Recorder r;
  auto h = TWindowHandle::Of(r.control);
  std::atomic<int> answer{-1};
  {
    std::jthread worker([&](std::stop_token st) { answer = SendMessageFromThread(h, 0x8067, 1, 0, st); });
    std::this_thread::sleep_for(20ms);  // the message waits in the queue: nobody pumps
    // Leaving the scope requests the stop and joins, with no event pumping.
  }
  EXPECT_EQ(answer, 0);
  Application->ProcessMessages();
  EXPECT_TRUE(r.seen.empty());  // the withdrawn message is never handled

  // The control going away releases a waiting sender too.
  std::jthread second([&](std::stop_token st) { answer = SendMessageFromThread(h, 0x8067, 1, 0, st); });
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  delete r.control;
  second.join();
  EXPECT_EQ(answer, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

struct Counter : TThread {
  std::atomic<int> loops{0};
  ~Counter() override { TerminateAndWait(); }
  void Execute() override {
    while (!Terminated()) {
      ++loops;
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(Threads, ThreadsStartSuspendedAndStopOnRequest) {
  Counter c;
  EXPECT_TRUE(c.Suspended());
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(c.loops, 0);
  c.Resume();
  while (c.loops == 0) std::this_thread::yield();
  c.Terminate();
  c.WaitFor();
  EXPECT_TRUE(c.Finished());
  Counter never_started;  // destroyed without ever running: returns at once
}

}  // namespace
}  // namespace koa::vcl
