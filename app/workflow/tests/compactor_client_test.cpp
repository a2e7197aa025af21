// TCDVDCompactor3: created on first use, events on the GUI thread through the message loop, stale
// events dropped.
#include "app/workflow/clients/compactor_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/workflow/tests/engine_double.h"
#include "platform/vcl/forms.h"

namespace {

// One delivered event: its state and the thread that ran the handler.
struct Seen {
  LONG state;
  std::thread::id thread;
};

class ShrinkerComponent : public ::testing::Test {
 protected:
  // One application serves the whole suite. Its ProcessMessages is what delivers queued engine
  // events in these tests.
  static void SetUpTestSuite() { app_ = new koa::vcl::TApplication(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    // The component gets no owner, and the fixture frees it, unless a test resets it first.
    shrinker_ = std::make_unique<TCDVDCompactor3>(nullptr);
    // The handler checks that each event names this component and carries a cancel flag to write,
    // then records it.
    shrinker_->OnProcessState = [this](koa::vcl::TObject* sender, LONG state, VARIANT_BOOL* cancel) {
      EXPECT_EQ(sender, shrinker_.get());
      EXPECT_NE(cancel, nullptr);
      seen_.push_back({state, std::this_thread::get_id()});
    };
  }
  std::vector<LONG> States() const {
    std::vector<LONG> s;
    for (const Seen& x : seen_) s.push_back(x.state);
    return s;
  }
  static inline koa::vcl::TApplication* app_ = nullptr;
  // Being a member, the registration lasts for the whole test. Last() gives the newest engine it
  // has made, and null before any.
  ScriptedCompactor3::Registration reg_ = ScriptedCompactor3::Register();
  std::unique_ptr<TCDVDCompactor3> shrinker_;
  std::vector<Seen> seen_;
};

TEST_F(ShrinkerComponent, CreatedOnFirstUseFromTheClassTable) {
  // Creating the component and setting its handler make no engine.
  EXPECT_EQ(reg_.Last(), nullptr);
  shrinker_->SetMode(koa::engine::kCopyMovieOnly);
  ASSERT_NE(reg_.Last(), nullptr);
  // kCopyMovieOnly reaches the engine as mode 2.
  EXPECT_EQ(reg_.Last()->mode, 2);
  ScriptedCompactor3* first = reg_.Last();
  shrinker_->SetOutputSize(4474880);
  // A second call reuses the engine made by the first.
  EXPECT_EQ(reg_.Last(), first);  // one engine per component
  EXPECT_EQ(first->outputSize, 4474880);
  first->openResult = E_FAIL;
  // The engine's result is returned unchanged, and the folder is passed on exactly as given.
  EXPECT_EQ(shrinker_->OpenFromFolder("/media/dvd/VIDEO_TS"), E_FAIL);
  EXPECT_EQ(first->openedFolder, "/media/dvd/VIDEO_TS");
}

// The program shows only "DVD opening error."; the engine's reason is kept for its log, and only for
// the open that failed.
TEST_F(ShrinkerComponent, AFailedOpenKeepsTheEnginesReasonUntilTheNextOpen) {
  shrinker_->SetMode(koa::engine::kCopyEntire);
  ScriptedCompactor3* engine = reg_.Last();
  ASSERT_NE(engine, nullptr);
  engine->openResult = E_FAIL;
  engine->openError = "cannot open /media/dvd/VIDEO_TS: No such file or directory";
  EXPECT_EQ(shrinker_->OpenFromFolder("/media/dvd/VIDEO_TS"), E_FAIL);
  EXPECT_EQ(shrinker_->OpenErrorText(), "cannot open /media/dvd/VIDEO_TS: No such file or directory");
  engine->openResult = S_OK;
  EXPECT_EQ(shrinker_->OpenFromFolder("/media/dvd2/VIDEO_TS"), S_OK);
  EXPECT_EQ(shrinker_->OpenErrorText(), "");
  engine->openResult = E_FAIL;
  engine->openError.clear();  // a failure without a reason leaves none from before
  EXPECT_EQ(shrinker_->OpenFromFolder("/media/dvd/VIDEO_TS"), E_FAIL);
  EXPECT_EQ(shrinker_->OpenErrorText(), "");
}

TEST_F(ShrinkerComponent, EventsArriveLaterOnTheGuiThreadInOrder) {
  shrinker_->DefaultInterface();
  ScriptedCompactor3* engine = reg_.Last();
  // One event fires on the calling thread and one from another thread. That thread is joined
  // before SaveToFolder returns, so both are queued.
  engine->onSave = [](ScriptedCompactor3* e) {
    e->Fire(0x10005);
    std::thread([e] { e->Fire(200); }).join();
  };
  ASSERT_EQ(shrinker_->SaveToFolder("/tmp/work"), S_OK);
  EXPECT_TRUE(seen_.empty());  // never inside the call that caused them
  app_->ProcessMessages();
  // Events from both threads arrive in the order they were fired.
  EXPECT_EQ(States(), (std::vector<LONG>{0x10005, 200}));
  for (const Seen& s : seen_) EXPECT_EQ(s.thread, std::this_thread::get_id());
  EXPECT_EQ(engine->savedFolder, "/tmp/work");
}

// 201 was queued by the first job and still waits when the second job starts. Only the second
// job's event is delivered.
TEST_F(ShrinkerComponent, EventsOfAnEarlierJobAreDropped) {
  shrinker_->DefaultInterface();
  ScriptedCompactor3* engine = reg_.Last();
  engine->onSave = [](ScriptedCompactor3* e) { e->Fire(201); };
  shrinker_->SaveToFolder("/tmp/a");
  engine->onSave = [](ScriptedCompactor3* e) { e->Fire(0x10001); };
  shrinker_->SaveToFolder("/tmp/b");  // a new job before the first one's event was delivered
  app_->ProcessMessages();
  EXPECT_EQ(States(), std::vector<LONG>{0x10001});
}

// The handler is read when each event is delivered, not when it is fired, so clearing it drops
// queued events.
TEST_F(ShrinkerComponent, TheHandlerIsLookedUpAtDelivery) {
  shrinker_->DefaultInterface();
  ScriptedCompactor3* engine = reg_.Last();
  shrinker_->SaveToFolder("/tmp/a");
  engine->Fire(203);
  shrinker_->OnProcessState = nullptr;
  app_->ProcessMessages();  // nothing to call: dropped quietly
  EXPECT_TRUE(seen_.empty());
  engine->Fire(200);
  // Destroying the component before delivery drops the event instead of calling into a freed
  // object.
  shrinker_.reset();  // the component is gone before delivery
  app_->ProcessMessages();
  EXPECT_TRUE(seen_.empty());
}

TEST_F(ShrinkerComponent, SetProcessStateAndProgressReachTheEngine) {
  // Both calls are forwarded to the engine in call order.
  shrinker_->SetProcessState(2);
  shrinker_->SetProcessState(1);
  reg_.Last()->progress = 42.5;
  // ProgressState reads the engine's current progress at the time of the call.
  EXPECT_EQ(shrinker_->ProgressState(), 42.5);
  EXPECT_EQ(reg_.Last()->processStates, (std::vector<LONG>{2, 1}));
}

}  // namespace
