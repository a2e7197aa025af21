#include "outside/dvdplayer/dvd_player.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/testing/missing_tool.h"
#include "engine/tests/fixtures/dvd_fixture.h"
#include "outside/dvdplayer/navigator.h"
#include "platform/win32/system/process.h"

namespace koa::dvdplayer {
namespace {

namespace fs = std::filesystem;

// The fixture DVD of the given kind, authored once per build and shared with the engine's tests;
// "" when its tools are missing.
std::string Fixture(const std::string& kind) {
  return koa::engine::test::DvdFixture(kind);
}

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> percents;
  int initialised = 0, cells = 0, frames = 0, stops = 0;
  double luma_sum = 0;
  std::uint64_t picture_hash = 0;  // of the latest picture
  int Frames() {
    std::lock_guard<std::mutex> l(mu);
    return frames;
  }
  double Luma() {
    std::lock_guard<std::mutex> l(mu);
    return luma_sum;
  }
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
    e.OnPlayStop = [this] {
      std::lock_guard<std::mutex> l(mu);
      ++stops;
      cv.notify_all();
    };
    e.OnFrame = [this](const std::uint8_t* rgb, int w, int h, int stride, int, int) {
      double sum = 0;
      for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8) {
          const std::uint8_t* p = rgb + y * stride + x * 4;
          sum += 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
        }
      std::uint64_t hash = 1469598103934665603ull;
      for (int y = 0; y < h; y += 4)
        for (int x = 0; x < w * 4; x += 12) hash = (hash ^ rgb[y * stride + x]) * 1099511628211ull;
      std::lock_guard<std::mutex> l(mu);
      ++frames;
      luma_sum = sum / ((w / 8) * (h / 8));
      picture_hash = hash;
      cv.notify_all();
    };
    return e;
  }
};

TEST(DvdPlayer, OpensTheFolderShowsItsMenuAndJumpsToATitle) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty())
    GTEST_SKIP() << "the DVD fixture script or its authoring tools (dvdauthor, spumux, ffmpeg) are missing";
  Recorder r;  // outlives the player, whose threads call into it
  auto player = CreateDvdNavPlayer();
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
  EXPECT_GT(r.Luma(), 16.5);  // a picture, not black
  // A seek while paused shows the picture of the new place.
  player->Pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::uint64_t paused_picture;
  {
    std::lock_guard<std::mutex> l(r.mu);
    paused_picture = r.picture_hash;
  }
  ASSERT_EQ(player->Seek(1000), S_OK);
  EXPECT_TRUE(r.WaitFor([&] { return r.picture_hash != paused_picture; }));
  player->GetProperty(kDispIdPosition, &v);
  EXPECT_NEAR(v, 1000, 600);
  EXPECT_EQ(player->CloseFolder(), S_OK);
  EXPECT_EQ(r.initialised, 1);
}

// A click on a menu button runs its command: the second button of the fixture's menu jumps to title 2.
TEST(DvdPlayer, AMenuButtonJumps) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  Recorder r;  // outlives the player, whose threads call into it
  auto player = CreateDvdNavPlayer();
  player->SetEvents(r.Events());
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  ASSERT_TRUE(r.WaitFor([&] { return r.initialised == 1 && r.frames > 0; }));
  EXPECT_LT(r.Luma(), 60);  // the navy menu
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

constexpr std::size_t kWriteSlack = 960 * 2;  // one write of the player (20 ms of stereo)
// The player asks the output how much it still holds just before emptying it: what plays in between
// may be played again (a few milliseconds; 20 ms allowed).
constexpr std::size_t kRepeatSlack = 960 * 2;

// A sound output that plays at Speed times the real rate into memory, with a 100 ms buffer like a
// sound device; Open fails when told to.
struct SoundRecord {
  std::mutex mu;
  std::vector<std::int16_t> samples;  // interleaved stereo
  // At the last flush: what was written and not yet heard; then the first samples written after it.
  std::vector<std::int16_t> unheard_at_flush, written_after_flush;
  int flushes = 0;
  std::size_t Size() {
    std::lock_guard<std::mutex> l(mu);
    return samples.size() / 2;
  }
};

class MemorySink final : public AudioSink {
 public:
  MemorySink(std::shared_ptr<SoundRecord> record, double speed, bool opens)
      : record_(std::move(record)), speed_(speed), opens_(opens) {}
  bool Open(int rate, int channels, std::string* why) override {
    rate_ = rate;
    EXPECT_EQ(channels, 2);
    if (!opens_ && why) *why = "no device in this test";
    start_ = std::chrono::steady_clock::now();
    return opens_;
  }
  bool Write(const std::int16_t* s, int frames) override {
    {
      std::lock_guard<std::mutex> l(record_->mu);
      record_->samples.insert(record_->samples.end(), s, s + frames * 2);
      auto& after = record_->written_after_flush;
      if (after.size() < record_->unheard_at_flush.size() + kRepeatSlack)
        after.insert(after.end(), s, s + frames * 2);
    }
    Advance();
    written_ += frames;
    const double cap = rate_ / 10.0;
    if (written_ - head_ > cap) {
      std::this_thread::sleep_for(std::chrono::microseconds(
          static_cast<std::int64_t>((written_ - head_ - cap) / (rate_ * speed_) * 1e6)));
      Advance();
    }
    return true;
  }
  std::int64_t LatencyUs() override {
    Advance();
    return static_cast<std::int64_t>((written_ - head_) / rate_ * 1e6);
  }
  void Flush() override {
    Advance();
    std::lock_guard<std::mutex> l(record_->mu);
    const auto unheard = static_cast<std::size_t>(written_ - head_) * 2;
    record_->unheard_at_flush.assign(record_->samples.end() - static_cast<std::ptrdiff_t>(unheard),
                                     record_->samples.end());
    record_->written_after_flush.clear();
    ++record_->flushes;
    head_ = written_;
  }

 private:
  // The play head moves at speed while there is something to play.
  void Advance() {
    const auto now = std::chrono::steady_clock::now();
    const double played = std::chrono::duration<double>(now - start_).count() * rate_ * speed_;
    start_ = now;
    head_ = std::min(written_, head_ + played);
  }
  std::shared_ptr<SoundRecord> record_;
  double speed_;
  bool opens_;
  double rate_ = 48000, written_ = 0, head_ = 0;
  std::chrono::steady_clock::time_point start_;
};

PlayerOptions SoundTo(std::shared_ptr<SoundRecord> record, double speed, bool opens = true,
                      std::vector<std::string>* log = nullptr) {
  PlayerOptions o;
  o.MakeAudioSink = [=] { return std::make_unique<MemorySink>(record, speed, opens); };
  o.Log = [log](const std::string& line) {
    if (log) log->push_back(line);
  };
  return o;
}

// The pitch of the left channel over samples [from, from + count), from its zero crossings.
double Pitch(SoundRecord& r, std::size_t from, std::size_t count) {
  std::lock_guard<std::mutex> l(r.mu);
  int crossings = 0;
  for (std::size_t i = from + 1; i < from + count && 2 * i < r.samples.size(); ++i)
    if ((r.samples[2 * (i - 1)] < 0) != (r.samples[2 * i] < 0)) ++crossings;
  return crossings / 2.0 / (static_cast<double>(count) / 48000);
}

double Loudness(SoundRecord& r, std::size_t from, std::size_t count) {
  std::lock_guard<std::mutex> l(r.mu);
  double peak = 0;
  for (std::size_t i = from; i < from + count && 2 * i < r.samples.size(); ++i)
    peak = std::max(peak, std::abs(static_cast<double>(r.samples[2 * i])));
  return peak;
}

// The first title carries three streams: en AC-3 at 440 Hz, fr MPEG audio at 660 Hz, de LPCM at
// 880 Hz. Each is heard when chosen through the stream property; volume 0 is silence. So too where
// the title set's IFO has its attributes zeroed and its backup is sound: the backup is read.
TEST(DvdPlayer, PlaysTheChosenAudioStreamAtItsVolume) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  const std::string damaged = koa::engine::test::ScratchDir("ifo-attributes") + "/dvd";
  const auto made = koa::engine::test::RunProgram({KOA_DAMAGE_DVD_SCRIPT, "ifo-attributes", dvd, damaged});
  ASSERT_EQ(made.status, 0) << made.err;
  for (const std::string& source : {dvd, damaged}) {
    SCOPED_TRACE(source);
    auto record = std::make_shared<SoundRecord>();
    Recorder r;  // outlives the player, whose threads call into it
    auto player = CreateDvdNavPlayer(SoundTo(record, 4.0));
    player->SetEvents(r.Events());
    ASSERT_EQ(player->OpenFolder(source + "/VIDEO_TS"), S_OK);
    ASSERT_TRUE(r.WaitFor([&] { return r.initialised == 1; }));
    ASSERT_EQ(player->SeekToTitleChapter(0, 0), S_OK);
    player->Play();
    const std::size_t kHalfSecond = 24000;
    auto listen = [&](const char* what) {
      // Skip what was queued before the choice, then take half a second.
      const std::size_t from = record->Size() + 48000 * 3 / 10;
      for (int i = 0; i < 400 && record->Size() < from + kHalfSecond; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GE(record->Size(), from + kHalfSecond) << what << ": too little sound";
      return std::pair<double, double>{Pitch(*record, from, kHalfSecond),
                                       Loudness(*record, from, kHalfSecond)};
    };
    auto [pitch_en, loud_en] = listen("en");
    EXPECT_NEAR(pitch_en, 440, 15);
    EXPECT_GT(loud_en, 2000);  // the sine is at an eighth of full scale, spread over both channels
    double v = 0;
    player->GetProperty(kDispIdAudioStream, &v);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(player->PutProperty(kDispIdAudioStream, 1), S_OK);
    player->GetProperty(kDispIdAudioStream, &v);
    EXPECT_EQ(v, 1);
    EXPECT_NEAR(listen("fr").first, 660, 15);
    ASSERT_EQ(player->PutProperty(kDispIdAudioStream, 2), S_OK);
    EXPECT_NEAR(listen("de").first, 880, 15);
    EXPECT_EQ(player->PutProperty(kDispIdAudioStream, 5), E_INVALIDARG);  // the title has three
    player->PutProperty(kDispIdVolume, 0);
    EXPECT_EQ(listen("muted").second, 0);
    player->CloseFolder();
  }
}

// Pausing silences the output at once; what it still held is played first when playing goes on.
TEST(DvdPlayer, PauseSilencesAtOnceAndPlayingOnLosesNoSound) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  auto record = std::make_shared<SoundRecord>();
  Recorder r;
  auto player = CreateDvdNavPlayer(SoundTo(record, 1.0));
  player->SetEvents(r.Events());
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  ASSERT_TRUE(r.WaitFor([&] { return r.initialised == 1; }));
  ASSERT_EQ(player->SeekToTitleChapter(0, 0), S_OK);
  player->Play();
  for (int i = 0; i < 300 && record->Size() < 48000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int flushes = 0;
  {
    std::lock_guard<std::mutex> l(record->mu);
    flushes = record->flushes;
  }
  player->Pause();
  std::vector<std::int16_t> unheard;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> l(record->mu);
    if (record->flushes > flushes) {
      unheard = record->unheard_at_flush;
      break;
    }
  }
  ASSERT_FALSE(unheard.empty()) << "the output was not emptied at the pause";
  EXPECT_LE(unheard.size(), 48000u / 10 * 2 + kWriteSlack);  // at most the output's 100 ms buffer
  const std::size_t size_at_pause = record->Size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(record->Size(), size_at_pause);  // nothing written while paused
  player->Play();
  std::vector<std::int16_t> after;
  for (int i = 0; i < 300 && after.size() < unheard.size() + kRepeatSlack; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> l(record->mu);
    after = record->written_after_flush;
  }
  ASSERT_GE(after.size(), unheard.size() + kRepeatSlack);
  // Playing on starts with the sound the pause took back (give or take the few repeated samples).
  bool found = false;
  for (std::size_t k = 0; k <= kRepeatSlack && !found; k += 2)
    found = std::equal(unheard.begin(), unheard.end(), after.begin() + static_cast<std::ptrdiff_t>(k));
  EXPECT_TRUE(found) << "playing on did not start with the sound the pause took back";
}

// While sound plays, the pictures follow the sound output's clock: an output that plays at half
// speed shows about half the pictures a second that the disc's rate (25 a second) gives, and without
// sound the pictures play on the wall clock. Rates are taken over the time each count really took,
// so a loaded machine that oversleeps the readings does not inflate them. Without an output the
// pictures still play, and the log says why there is no sound.
TEST(DvdPlayer, PicturesFollowTheSoundClockAndPlayWithoutSound) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  int position_steps = 0;
  auto pictures_a_second = [&](PlayerOptions options) {
    Recorder r;  // outlives the player, whose threads call into it
    auto player = CreateDvdNavPlayer(std::move(options));
    player->SetEvents(r.Events());
    EXPECT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
    EXPECT_TRUE(r.WaitFor([&] { return r.initialised == 1; }));
    player->SeekToTitleChapter(0, 0);
    player->Play();
    EXPECT_TRUE(r.WaitFor([&] { return r.frames >= 4; }));
    const int before = r.Frames();
    const auto start = std::chrono::steady_clock::now();
    // The position moves with the pictures, not a whole VOBU (about half a second) at a time.
    double last = -1;
    for (int i = 0; i < 12; ++i) {
      double position = 0;
      player->GetProperty(kDispIdPosition, &position);
      if (position > last) ++position_steps;
      last = position;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int frames = r.Frames() - before;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return frames / took.count();
  };

  std::vector<std::string> log;
  const double wall = pictures_a_second(SoundTo(std::make_shared<SoundRecord>(), 1.0, false, &log));
  EXPECT_GE(position_steps, 8) << "of 12 position readings 100 ms apart, too few moved on";
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("no sound output (no device in this test)"), std::string::npos) << log[0];
  const double slow = pictures_a_second(SoundTo(std::make_shared<SoundRecord>(), 0.5));
  std::printf("pictures a second: %.1f on the wall clock, %.1f with sound at half speed\n", wall, slow);
  constexpr double kRate = 25;  // the PAL fixture's pictures a second
  EXPECT_GE(wall, kRate / 2) << "the pictures do not play on the wall clock without sound";
  EXPECT_LT(slow, kRate * 3 / 4) << "wall " << wall << ", half-speed sound " << slow;
  EXPECT_GT(slow, kRate / 4) << "wall " << wall << ", half-speed sound " << slow;
}

// A disc whose title ends its play (the NTSC fixture has no menu to return to): the pictures and the
// sound still queued when the reader reaches the end are shown and heard before play stops.
TEST(DvdPlayer, TheEndOfPlayShowsAndPlaysWhatWasQueued) {
  const std::string dvd = Fixture("ntsc");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  auto record = std::make_shared<SoundRecord>();
  Recorder r;
  auto player = CreateDvdNavPlayer(SoundTo(record, 4.0));  // sound, and so the pictures, at 4x
  player->SetEvents(r.Events());
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  ASSERT_TRUE(r.WaitFor([&] { return r.initialised == 1; }));
  ASSERT_EQ(player->SeekToTitleChapter(1, 0), S_OK);  // the 2 s title: 60 pictures
  ASSERT_TRUE(r.WaitFor([&] { return r.frames >= 1; }));
  const int before = r.Frames();
  const std::size_t sound_before = record->Size();
  player->Play();
  ASSERT_TRUE(r.WaitFor([&] { return r.stops >= 1; }));
  const int shown = r.Frames() - before;
  const double heard_s = static_cast<double>(record->Size() - sound_before) / 48000;
  EXPECT_GE(shown, 55) << "pictures of the 2 s title shown before play stopped";
  EXPECT_GE(heard_s, 1.8) << "seconds of its sound heard before play stopped";
  player->CloseFolder();
}

// The menu's buttons: the selected one shows its highlight colours over the picture, moving the
// mouse onto the other selects that one.
TEST(DvdPlayer, DrawsTheHighlightOfTheSelectedMenuButton) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> last;
  int width = 0, frames = 0;
  auto player = CreateDvdNavPlayer(SoundTo(std::make_shared<SoundRecord>(), 1.0));
  PlayerEvents e;
  e.OnFrame = [&](const std::uint8_t* rgb, int w, int h, int stride, int, int) {
    std::lock_guard<std::mutex> l(mu);
    last.assign(rgb, rgb + h * stride);
    width = stride / 4;
    ++frames;
    cv.notify_all();
  };
  player->SetEvents(e);
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  // R, G, B at a point of the latest picture.
  auto colour_at = [&](int x, int y) {
    const std::uint8_t* p = last.data() + (y * width + x) * 4;
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  auto yellow = [](std::array<int, 3> c) { return c[0] > 150 && c[1] > 150 && c[2] < 100; };
  auto navy = [](std::array<int, 3> c) { return c[0] < 40 && c[1] < 40 && c[2] > 80; };
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] {
      return frames > 0 && yellow(colour_at(200, 230));
    })) << "button 1 is not highlighted";
    EXPECT_TRUE(navy(colour_at(520, 230)));  // button 2 is not
    EXPECT_TRUE(navy(colour_at(360, 100)));  // the menu's background
  }
  ASSERT_EQ(player->MouseSelect(520, 230), S_OK);
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return yellow(colour_at(520, 230)); }))
        << "button 2 is not highlighted";
    EXPECT_TRUE(navy(colour_at(200, 230)));
  }
  EXPECT_EQ(player->MouseSelect(10, 10), S_FALSE);  // no button there: the highlight stays
  player->CloseFolder();
}

// The button under the mouse, taken from the highlight information of the picture shown: edges
// belong to the button, where two overlap the one whose centre is nearer wins, and only the buttons
// of the table count.
TEST(Navigator, FindsTheMenuButtonUnderAPoint) {
  pci_t pci{};
  pci.hli.hl_gi.hli_ss = 1;
  pci.hli.hl_gi.btn_ns = 2;
  auto area = [&](int button, int sx, int sy, int ex, int ey) {
    btni_t& b = pci.hli.btnit[button - 1];
    b.x_start = sx, b.y_start = sy, b.x_end = ex, b.y_end = ey;
  };
  area(1, 100, 200, 300, 260);
  area(2, 280, 200, 500, 260);
  struct Case {
    int x, y, button;
  } cases[] = {{100, 200, 1}, {100, 260, 1}, {99, 230, 0},  {200, 261, 0}, {285, 230, 1},
               {296, 230, 2}, {500, 260, 2}, {501, 230, 0}, {10, 10, 0}};
  for (const Case& c : cases) EXPECT_EQ(ButtonAt(pci, c.x, c.y), c.button) << c.x << "," << c.y;
  pci.hli.hl_gi.btn_ns = 1;  // button 2 is not in the menu
  EXPECT_EQ(ButtonAt(pci, 400, 230), 0);
  pci.hli.hl_gi.btn_ns = 63;  // more than the table holds: its 36 buttons count
  area(36, 0, 0, 20, 20);
  EXPECT_EQ(ButtonAt(pci, 10, 10), 36);
  pci.hli.hl_gi.hli_ss = 0;  // no highlight information: no buttons
  EXPECT_EQ(ButtonAt(pci, 200, 230), 0);
}

// A jump made while the menu is still being read (before its endless still is reached) plays the
// title: the still the navigation reports once more after the jump does not hold the new place.
TEST(DvdPlayer, AJumpBeforeTheMenuStillPlaysTheTitle) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  Recorder r;  // outlives the player, whose threads call into it
  auto player = CreateDvdNavPlayer(SoundTo(std::make_shared<SoundRecord>(), 1.0, false));
  player->SetEvents(r.Events());
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  ASSERT_TRUE(r.WaitFor([&] { return r.initialised == 1; }));
  player->Play();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the 1 s menu is read, not yet shown
  const int before = r.Frames();
  const auto jumped = std::chrono::steady_clock::now();
  ASSERT_EQ(player->SeekToTitleChapter(0, 0), S_OK);
  player->Play();
  ASSERT_TRUE(r.WaitFor([&] { return r.frames > before + 25 && r.luma_sum > 60; }))
      << "the title does not play";
  // At its pace from its start: nothing of the menu left behind sets the clock (a menu picture still
  // in the parser came out first, stamped seconds ahead, and the title's pictures raced to catch up).
  EXPECT_GE(std::chrono::steady_clock::now() - jumped, std::chrono::milliseconds(800))
      << "25 pictures came in a burst";
}

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (end > at && ::access((dirs.substr(at, end - at) + "/" + name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The system's output for real: a private PulseAudio server with a null sink (which plays at the
// real rate). The player's stream shows on the server while the first title plays, and the pictures
// keep their pace on the clock the server's latency reports give: three seconds of the title take
// about three seconds and show at most the 75 pictures they hold. On a loaded machine late pictures
// are left out, and the picture the timing starts from may itself be late (up to 700 ms seen at a
// load of 68 on 8 processors), so the time may be longer, or shorter by that lateness; a clock running
// half as fast again would still show them far sooner.
TEST(DvdPlayer, PlaysThroughTheSystemSoundServer) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  if (!OnPath("pulseaudio") || !OnPath("pactl"))
    KOA_MISSING_TOOL("pulseaudio or pactl is missing (package pulseaudio)");
  const std::string dir = koa::engine::test::ScratchDir("pulse");
  const std::string server_path = "unix:" + dir + "/native";
  auto server = koa::sys::Process::Start(
      {"env", "HOME=" + dir, "PULSE_RUNTIME_PATH=" + dir, "XDG_RUNTIME_DIR=" + dir, "pulseaudio", "-n",
       "--daemonize=no", "--exit-idle-time=-1", "--log-level=error",
       "--load=module-null-sink sink_name=koa_null",
       "--load=module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1"});
  ASSERT_TRUE(server);
  for (int i = 0; i < 100 && !fs::exists(dir + "/native"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(dir + "/native")) << "the sound server did not start";
  setenv("PULSE_SERVER", server_path.c_str(), 1);
  std::vector<std::string> log;
  PlayerOptions options;
  options.Log = [&](const std::string& line) { log.push_back(line); };
  int pictures = 0;
  bool played = false;
  std::string streams;
  std::chrono::steady_clock::duration took{};
  {
    Recorder r;  // outlives the player, whose threads call into it
    auto player = CreateDvdNavPlayer(options);
    player->SetEvents(r.Events());
    ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
    ASSERT_TRUE(r.WaitFor([&] { return r.initialised == 1; }));
    ASSERT_EQ(player->SeekToTitleChapter(0, 0), S_OK);
    player->Play();
    ASSERT_TRUE(r.WaitFor([&] { return r.frames >= 4; }));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      streams =
          koa::engine::test::RunProgram({"pactl", "--server=" + server_path, "list", "sink-inputs"}).out;
      if (streams.find("DVD preview") != std::string::npos || std::chrono::steady_clock::now() > bound) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Three seconds of the 6-second title, from the picture shown now.
    auto position = [&] {
      double v = 0;
      player->GetProperty(kDispIdPosition, &v);
      return v;
    };
    const int before = r.Frames();
    const double start = position();
    const auto started = std::chrono::steady_clock::now();
    while (!(played = position() >= start + 3000) && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    took = std::chrono::steady_clock::now() - started;
    pictures = r.Frames() - before;
    player->CloseFolder();
  }
  server->Terminate();
  server->Wait(std::chrono::seconds(5));
  unsetenv("PULSE_SERVER");
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_NE(streams.find("DVD preview"), std::string::npos) << streams;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  std::printf("three seconds of the title: %d pictures in %.0f ms\n", pictures, ms);
  ASSERT_TRUE(played) << "the title did not play on: " << pictures << " pictures in " << ms << " ms";
  EXPECT_GE(ms, 2000) << "three seconds of the title played in far less";
  EXPECT_GE(pictures, 1);
  EXPECT_LE(pictures, 75 + 5) << "more pictures than three seconds of the title hold";
}

TEST(DvdPlayer, AFolderWithoutADvdFailsAndMenusNeedADisc) {
  auto player = CreateDvdNavPlayer();
  EXPECT_LT(player->OpenFolder("/nonexistent/VIDEO_TS"), 0);
  EXPECT_LT(player->MenuRoot(), 0);
  EXPECT_LT(player->Play(), 0);
  EXPECT_EQ(ReadMenuFlags("/nonexistent"), 0);
}

// Discs whose IFOs lead libdvdnav outside its tables (it aborts or faults on them, taking the process
// along): the player refuses each with "cannot preview" and goes on to play a good disc.
TEST(DvdPlayer, DamagedDiscsCannotBePreviewedAndThePlayerGoesOn) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  const std::string out = koa::engine::test::ScratchDir("damaged");
  const auto made = koa::engine::test::RunProgram({"python3", KOA_DAMAGED_DISC_SCRIPT, dvd, out});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> lines;
  PlayerOptions options;
  options.Log = [&](const std::string& line) { lines.push_back(line); };
  Recorder r;
  auto player = CreateDvdNavPlayer(options);
  player->SetEvents(r.Events());
  for (const char* kind : {"block-type", "program-map", "part-program", "cell-sectors", "set-count"}) {
    SCOPED_TRACE(kind);
    lines.clear();
    EXPECT_LT(player->OpenFolder(out + "/" + kind + "/VIDEO_TS"), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("cannot preview ", 0), 0u) << lines.back();
    EXPECT_LT(player->SeekToTitleChapter(0, 2), 0);
  }
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  EXPECT_TRUE(r.WaitFor([&] { return r.initialised == 1 && r.frames > 0; }));
}

// A disc whose tables are sound but whose title ends in a jump to a program its chain does not have:
// libdvdnav aborts there, in the navigation's own process. The play ends ("cannot preview", the end of
// play reported), the player answers without a disc, and the next open plays.
// The navigation servers this process started, by process id.
std::vector<pid_t> NavigationServers() {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(koa-dvdnav-ser") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) found.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

// A paused play asks its navigation nothing; a server that ends meanwhile is still noticed within
// moments: the play ends, the log says how the server ended, and no menu is offered any more.
TEST(DvdPlayer, APausedPlayNoticesAtOnceThatItsNavigationEnded) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  std::mutex log_mu;
  std::vector<std::string> lines;
  PlayerOptions options;
  options.MakeAudioSink = [] { return std::unique_ptr<AudioSink>(); };
  options.Log = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(log_mu);
    lines.push_back(line);
  };
  Recorder r;
  auto player = CreateDvdNavPlayer(options);
  player->SetEvents(r.Events());
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  ASSERT_TRUE(r.WaitFor([&] { return r.initialised == 1 && r.frames > 0; }));
  double flags = 0;
  player->GetProperty(kDispIdMenuFlags, &flags);
  ASSERT_NE(flags, 0);
  const std::vector<pid_t> servers = NavigationServers();
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(kill(servers[0], SIGKILL), 0);
  ASSERT_TRUE(r.WaitFor([&] { return r.stops > 0; })) << "the end of the navigation went unnoticed";
  player->GetProperty(kDispIdMenuFlags, &flags);
  EXPECT_EQ(flags, 0);
  std::lock_guard<std::mutex> l(log_mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("the navigation server was ended by signal " + std::to_string(SIGKILL)),
            std::string::npos)
      << lines.back();
}

TEST(DvdPlayer, ANavigationThatDiesEndsThePlayAndTheNextOpenPlays) {
  const std::string dvd = Fixture("pal");
  if (dvd.empty()) GTEST_SKIP() << "the DVD fixture script or its authoring tools are missing";
  const std::string out = koa::engine::test::ScratchDir("damaged-vm");
  const auto made = koa::engine::test::RunProgram({"python3", KOA_DAMAGED_DISC_SCRIPT, dvd, out});
  ASSERT_EQ(made.status, 0) << made.err;
  std::mutex log_mu;
  std::vector<std::string> lines;
  PlayerOptions options;
  options.MakeAudioSink = [] { return std::unique_ptr<AudioSink>(); };
  options.Log = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(log_mu);
    lines.push_back(line);
  };
  Recorder r;
  auto player = CreateDvdNavPlayer(options);
  player->SetEvents(r.Events());
  const std::string damaged = out + "/link-program/VIDEO_TS";
  ASSERT_EQ(player->OpenFolder(damaged), S_OK) << "the disc's tables are sound";
  ASSERT_EQ(player->SeekToTitleChapter(0, 0), S_OK);
  double duration = 0;
  ASSERT_EQ(player->GetProperty(kDispIdDuration, &duration), S_OK);
  ASSERT_GT(duration, 1000);
  ASSERT_EQ(player->Seek(duration - 500), S_OK);
  ASSERT_EQ(player->Play(), S_OK);
  ASSERT_TRUE(r.WaitFor([&] { return r.stops > 0; })) << "the play did not end";
  {
    std::lock_guard<std::mutex> l(log_mu);
    const std::string want = "cannot preview " + damaged + ": the navigation server was ended by signal " +
                             std::to_string(SIGABRT);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(want, 0), 0u) << lines.back();
  }
  EXPECT_LT(player->Play(), 0);
  EXPECT_LT(player->MenuRoot(), 0);
  EXPECT_LT(player->SeekToTitleChapter(0, 1), 0);
  double flags = -1;
  player->GetProperty(kDispIdMenuFlags, &flags);
  EXPECT_EQ(flags, 0) << "no menus to offer once the navigation is gone";

  const int frames = r.Frames();
  ASSERT_EQ(player->OpenFolder(dvd + "/VIDEO_TS"), S_OK);
  EXPECT_TRUE(r.WaitFor([&] { return r.initialised == 2 && r.frames > frames; }));
}

}  // namespace
}  // namespace koa::dvdplayer
