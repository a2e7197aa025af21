/*
 * Tests the folder-watch chain, in which a watcher thread's message reaches a window handler and
 * goes on to a messenger that batches signals and calls its owner's ReloadDir. The first two tests
 * drive the messenger alone on an injected manual clock, so the quiet-period timing is exact and
 * repeatable. The last two run real watchers on a temporary folder that another process or a
 * churning thread changes, so they measure real time. FakeViewer maps watcher serials to folders
 * and records each reload, and Window forwards watcher messages the way the viewer's handler does.
 */
#include "components/viewer/folder_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/vcl/forms.h"
#include "platform/win32/system/clock.h"

namespace koa::components {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using koa::vcl::Application;

// Makes a unique folder under the system temp directory and removes the whole tree on destruction;
// the error_code overload keeps removal failures from throwing in the destructor.
struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "koa_watch_XXXXXX").string();
    // mkdtemp rewrites the trailing X's of the buffer in place, so t must be a writable copy and
    // not a literal.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A viewer stand-in: knows which watcher serials are tree or list watchers, records refreshes.
struct FakeViewer final : TFolderWatchOwner {
  // Serial-to-folder maps; a serial in neither map reads as a stopped watcher, since both lookups
  // then return null.
  std::map<std::uint64_t, koa::shell::IDListPtr> tree, list;
  // Each reload keeps the item's name and the injected clock's time, so tests can check both order
  // and timing.
  std::vector<std::pair<std::string, koa::Clock::time_point>> reloads;
  // Runs inside ReloadDir, which lets a test signal while a refresh is in progress.
  std::function<void()> during_reload;
  LPCITEMIDLIST TreeWatcherFolder(std::uint64_t s) override {
    auto it = tree.find(s);
    return it == tree.end() ? nullptr : it->second.get();
  }
  LPCITEMIDLIST ListWatcherFolder(std::uint64_t s) override {
    auto it = list.find(s);
    return it == list.end() ? nullptr : it->second.get();
  }
  void ReloadDir(LPCITEMIDLIST id) override {
    koa::shell::ItemKind k;
    std::uint8_t f;
    std::string_view name;
    // Decodes the first item of the list; only its name is kept.
    koa::shell::ReadItem(&id->mkid, k, f, name);
    reloads.emplace_back(std::string(name), koa::CurrentClock().Now());
    if (during_reload) during_reload();
  }
  // Registers serial s as a tree watcher whose folder is a one-item list named name.
  void AddTree(std::uint64_t s, const char* name) {
    tree[s].reset(koa::shell::MakeItem(koa::shell::ItemKind::kEntry, 1, name));
  }
};

// The expected times fall on a 500 ms grid counted from the first signal, at the first grid point
// at least 500 ms after the last signal: for {0, 100}, 500 is only 400 ms after 100, so the reload
// comes at 1000; for {0, 100, 600} it comes at 1500.
TEST(FWMessenger, BurstsAreHandledAfterAQuietPeriod) {
  const struct {
    std::vector<int> signals_ms;
    int refresh_ms;
  } cases[] = {{{0}, 500}, {{0, 100}, 1000}, {{0, 490}, 1000}, {{0, 100, 600}, 1500}, {{0, 300, 600, 900}, 1500}};
  for (const auto& c : cases) {
    koa::ManualClock clock;
    koa::ScopedClock use(clock);
    FakeViewer viewer;
    viewer.AddTree(7, "a");
    TZUTspFWMessenger m(nullptr, &viewer);
    // A new timer runs once with nothing pending and stops.
    for (int i = 0; i < 60; ++i) clock.Advance(10ms), Application->ProcessMessages();
    // Sixty 10 ms steps (600 ms) with no signal must leave the timer stopped.
    EXPECT_FALSE(m.Timer()->Enabled());
    const auto start = clock.Now();
    size_t next = 0;
    // Signals due at step t are added before that step's pump, and the loop ends at the first
    // reload or after 2500 ms.
    for (int t = 0; t <= 2500 && viewer.reloads.empty(); t += 10) {
      while (next < c.signals_ms.size() && c.signals_ms[next] == t) m.AddSignal(7), ++next;
      Application->ProcessMessages();
      clock.Advance(10ms);
    }
    // A whole burst must produce exactly one reload.
    ASSERT_EQ(viewer.reloads.size(), 1u) << c.signals_ms.size();
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(viewer.reloads[0].second - start).count();
    EXPECT_EQ(at, c.refresh_ms) << "signals " << c.signals_ms.size() << " last " << c.signals_ms.back();
    EXPECT_GE(at - c.signals_ms.back(), 500);
    EXPECT_LE(at - c.signals_ms.back(), 1000);
  }
}

// Serial 1 is signalled twice but reloads once per period; serial 2 is dropped because it vanishes
// from the tree map before the tick; serial 4 is removed outright; the expected names put the tree
// watcher before the list one although serial 3 signalled first.
TEST(FWMessenger, StoppedWatchersAreDroppedAndLateSignalsWait) {
  koa::ManualClock clock;
  koa::ScopedClock use(clock);
  FakeViewer viewer;
  viewer.AddTree(1, "tree");
  viewer.AddTree(2, "gone");
  viewer.list[3].reset(koa::shell::MakeItem(koa::shell::ItemKind::kEntry, 1, "list"));
  viewer.list[4].reset(koa::shell::MakeItem(koa::shell::ItemKind::kEntry, 1, "list2"));
  TZUTspFWMessenger m(nullptr, &viewer);
  // Advances the manual clock in 10 ms steps and pumps messages after each step.
  auto run = [&](int ms) {
    for (int i = 0; i < ms / 10; ++i) clock.Advance(10ms), Application->ProcessMessages();
  };
  // The first 600 ms let the new timer run its empty tick and stop, as in the test above.
  run(600);
  m.AddSignal(3);
  m.AddSignal(1);
  m.AddSignal(1);  // once per watcher
  m.AddSignal(2);
  m.AddSignal(4);
  viewer.tree.erase(2);  // stopped meanwhile: its entry is dropped at the tick
  m.Remove(4);
  EXPECT_TRUE(m.IsPending(1));
  EXPECT_FALSE(m.IsPending(4));
  // A signal arriving while the refresh runs (a nested loop) is kept for the next period.
  viewer.during_reload = [&] {
    // The hook clears itself, so it adds only one signal.
    viewer.during_reload = nullptr;
    m.AddSignal(1);
  };
  run(1700);
  std::vector<std::string> names;
  for (auto& r : viewer.reloads) names.push_back(r.first);
  // The second "tree" is the signal added during the first reload, handled in a later period.
  EXPECT_EQ(names, (std::vector<std::string>{"tree", "list", "tree"}));
}

// A window whose watcher messages go to a messenger, as the viewer's handler does.
struct Window {
  // The control is created with new and deleted by hand at the end of each test, after the
  // watchers aimed at it are gone.
  koa::vcl::TWinControl* control = new koa::vcl::TWinControl(nullptr);
  std::vector<std::uint64_t> failed;
  std::atomic<int> signal_count{0};
  TZUTspFWMessenger* messenger = nullptr;
  Window() {
    // Only kMsgFolderWatcher is handled: WParam 1 reports a failed watcher whose serial is in
    // LParam, and any other WParam counts a signal and passes the serial to the messenger when one
    // is set.
    control->WindowProc = [this](koa::vcl::TMessage& msg) {
      if (msg.Msg != kMsgFolderWatcher) return;
      if (msg.WParam == 1) failed.push_back(static_cast<std::uint64_t>(msg.LParam));
      else {
        ++signal_count;
        if (messenger) messenger->AddSignal(static_cast<std::uint64_t>(msg.LParam));
      }
    };
  }
};

// Pumps messages every 2 ms of real time until done() holds or the limit passes; callers check the
// outcome themselves afterwards.
void PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    Application->ProcessMessages();
    std::this_thread::sleep_for(2ms);
  }
}

// Uses a real watcher on a temporary folder, not watching subfolders, whose serial is registered
// as a list watcher so that its signals end in a reload named "shown".
TEST(FolderWatcher, ChangesByAnotherProcessRefreshOnceWithinTheQuietPeriod) {
  TempDir dir;
  Window w;
  FakeViewer viewer;
  TZUTspFWMessenger messenger(nullptr, &viewer);
  w.messenger = &messenger;
  koa::shell::IDListPtr id(koa::shell::MakeItem(koa::shell::ItemKind::kEntry, 1, "shown"));
  auto watcher = std::make_unique<TZUTspFolderWatcher>(koa::vcl::TWindowHandle::Of(w.control), dir.path, id.get(),
                                                       kChangeFileAndDirName);
  watcher->WatchSubtree = false;
  viewer.list[watcher->Serial()].reset(koa::shell::CopyIDList(id.get()));
  watcher->Resume();
  std::this_thread::sleep_for(50ms);  // the watch is set
  // Another process creates, renames and deletes files.
  const std::string cmd = "cd '" + dir.path + "' && touch a b c && mv a d && rm b";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  PumpUntil([&] { return !viewer.reloads.empty(); }, 3s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(viewer.reloads.size(), 1u);
  EXPECT_EQ(viewer.reloads[0].first, "shown");
  EXPECT_LT(took, 1500ms);  // 500 ms quiet period after the last change, plus scheduling
  // Pumps for another 600 ms, more than one quiet period, to show that no second reload follows.
  PumpUntil([] { return false; }, 600ms);
  EXPECT_EQ(viewer.reloads.size(), 1u);  // one refresh for the burst

  // A folder that cannot be watched reports once by a posted message.
  TZUTspFolderWatcher missing(koa::vcl::TWindowHandle::Of(w.control), dir.path + "/missing", id.get(),
                              kChangeFileAndDirName);
  // A watcher on a folder that does not exist must post exactly one failure message carrying its
  // own serial.
  missing.Resume();
  PumpUntil([&] { return !w.failed.empty(); }, 2s);
  EXPECT_EQ(w.failed, std::vector<std::uint64_t>{missing.Serial()});
  // The watcher goes before the control it posts to.
  watcher.reset();
  delete w.control;
}

// A thread keeps creating and deleting eight files while 200 cycles each build three watchers and
// tear them down in the viewer's order; the 30 s limit is how a hang in teardown shows up.
TEST(FolderWatcher, ClosingWhileWatchersSignalNeverHangs) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      const std::string f = dir.path + "/f" + std::to_string(i % 8);
      std::ofstream(f) << i;
      fs::remove(f);
    }
  });
  koa::shell::IDListPtr id(koa::shell::MakeItem(koa::shell::ItemKind::kEntry, 1, "x"));
  const auto t0 = std::chrono::steady_clock::now();
  for (int cycle = 0; cycle < 200; ++cycle) {
    Window w;
    FakeViewer viewer;
    // Heap-allocated so it can be deleted between the watchers and the window, matching the
    // viewer's order.
    auto* messenger = new TZUTspFWMessenger(nullptr, &viewer);
    w.messenger = messenger;
    std::vector<std::unique_ptr<TZUTspFolderWatcher>> watchers;
    for (int i = 0; i < 3; ++i) {
      watchers.push_back(std::make_unique<TZUTspFolderWatcher>(koa::vcl::TWindowHandle::Of(w.control), dir.path,
                                                               id.get(), kChangeFileAndDirName));
      viewer.AddTree(watchers.back()->Serial(), "x");
      watchers.back()->Resume();
    }
    // On odd cycles some messages are handled before teardown, so both orders are exercised.
    if (cycle % 2) Application->ProcessMessages();  // some signals handled, others left blocked in their send
    std::this_thread::sleep_for(1ms);
    // The viewer's order: stop the watchers, then free the window.
    watchers.clear();
    delete messenger;
    delete w.control;
    Application->ProcessMessages();
  }
  stop = true;
  churn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace
}  // namespace koa::components
