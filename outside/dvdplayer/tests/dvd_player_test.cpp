#include "outside/dvdplayer/dvd_player.h"

#include "engine/tests/fixtures/dvd_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace koa::dvdplayer {
namespace {

namespace fs = std::filesystem;

// The fixture DVD of the given kind, authored once per build and shared with the engine's tests;
// "" when its tools are missing.
std::string Fixture(const std::string& kind) { return koa::engine::test::DvdFixture(kind); }

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> percents;
  int initialised = 0, cells = 0, frames = 0;
  double luma_sum = 0;
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
  PlayerEvents Events() {
    PlayerEvents e;
    e.OnParsingFile = [this](int p, std::int16_t*) { percents.push_back(p); };
    e.OnPlayerInitialized = [this] {
      std::lock_guard<std::mutex> l(mu);
      ++initialised;
      cv.notify_all();
    };
    e.OnChangeCell = [this] {
      std::lock_guard<std::mutex> l(mu);
      ++cells;
      cv.notify_all();
    };
    e.OnFrame = [this](const std::uint8_t* rgb, int w, int h, int stride, int, int) {
      double sum = 0;
      for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8) {
          const std::uint8_t* p = rgb + y * stride + x * 4;
          sum += 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
        }
      std::lock_guard<std::mutex> l(mu);
      ++frames;
      luma_sum = sum / ((w / 8) * (h / 8));
      cv.notify_all();
    };
    return e;
  }
};

TEST(DvdPlayer, OpensTheFolderShowsItsMenuAndJumpsToATitle) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools (dvdauthor, spumux, ffmpeg) are missing";
  auto player = CreateDvdNavPlayer();
  Recorder r;
  player->SetEvents(r.Events());
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  EXPECT_EQ(r.percents, (std::vector<int>{0, 30, 60, 100}));
  double v = 0;
  player->GetProperty(kDispIdTitleCount, &v);
  EXPECT_EQ(v, 2);
  player->GetProperty(kDispIdMenuFlags, &v);
  EXPECT_EQ(static_cast<int>(v) & 0x80, 0x80);  // the title menu serves as the root menu
  // Ready once, with a first picture, without being told to play.
  ASSERT_TRUE(r.WaitFor([&] { return r.initialised == 1 && r.frames > 0; }));
  player->GetProperty(kDispIdTitle, &v);
  EXPECT_EQ(v, -1);  // the disc starts in its menu
  // Let it settle on the menu's endless still: a jump must leave the still behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Title 2 (0-based 1), chapter 1: the title plays and reports its cell.
  ASSERT_EQ(player->SeekToTitleChapter(1, 0), S_OK);
  player->Play();
  ASSERT_TRUE(r.WaitFor([&] { return r.cells > 0 && r.frames > 5; }));
  player->GetProperty(kDispIdTitle, &v);
  EXPECT_EQ(v, 1);
  player->GetProperty(kDispIdDuration, &v);
  EXPECT_NEAR(v, 2000, 300);
  std::vector<std::int32_t> streams;
  player->AudioGetStreams(&streams);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0], 0x656E | (1 << 16));
  EXPECT_GT(r.luma_sum, 16.5);  // a picture, not black
  EXPECT_EQ(player->CloseFolder(), S_OK);
  EXPECT_EQ(r.initialised, 1);
}

// A click on a menu button runs its command: the second button of the fixture's menu jumps to title 2.
TEST(DvdPlayer, AMenuButtonJumps) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  auto player = CreateDvdNavPlayer();
  Recorder r;
  player->SetEvents(r.Events());
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  ASSERT_TRUE(r.WaitFor([&] { return r.initialised == 1 && r.frames > 0; }));
  EXPECT_LT(r.luma_sum, 60);  // the navy menu
  player->Play();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // on the menu's endless still
  double v = 0;
  player->GetProperty(kDispIdTitle, &v);
  ASSERT_EQ(v, -1);
  EXPECT_EQ(player->MouseActivate(10, 10), S_FALSE);  // no button there
  ASSERT_EQ(player->MouseActivate(500, 230), S_OK);
  ASSERT_TRUE(r.WaitFor([&] {
    double t = 0;
    player->GetProperty(kDispIdTitle, &t);
    return t == 1;
  }));
}

TEST(DvdPlayer, AFolderWithoutADvdFailsAndMenusNeedADisc) {
  auto player = CreateDvdNavPlayer();
  EXPECT_LT(player->OpenFolder("/nonexistent/VIDEO_TS"), 0);
  EXPECT_LT(player->MenuRoot(), 0);
  EXPECT_LT(player->Play(), 0);
  EXPECT_EQ(ReadMenuFlags("/nonexistent"), 0);
}

}  // namespace
}  // namespace koa::dvdplayer
