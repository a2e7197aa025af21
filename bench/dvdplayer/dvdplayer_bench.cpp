// Plays one title of a DVD folder through the player control at its real pace and prints, as one JSON
// line, the time from the open to the first picture (the disc's first menu or title), the processor
// time the process used while the title played, the wall time and the pictures shown. The sound goes to
// a sink that takes it at the real rate (as a sound device does) and throws it away.
//
// Usage: koa-dvdplayer-bench VIDEO_TS-folder title(1-based) seconds
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "outside/dvdplayer/dvd_player.h"

namespace {

using Clock = std::chrono::steady_clock;

class PacedNullSink final : public koa::dvdplayer::AudioSink {
 public:
  bool Open(int rate, int, std::string*) override {
    rate_ = rate;
    start_ = Clock::now();
    return true;
  }
  bool Write(const std::int16_t*, int frames) override {
    written_ += frames;
    // A 100 ms buffer drained at the real rate.
    const double ahead = written_ / rate_ - std::chrono::duration<double>(Clock::now() - start_).count();
    if (ahead > 0.1) std::this_thread::sleep_for(std::chrono::duration<double>(ahead - 0.1));
    return true;
  }
  std::int64_t LatencyUs() override {
    const double ahead = written_ / rate_ - std::chrono::duration<double>(Clock::now() - start_).count();
    if (ahead < 0) {  // ran dry: the device starts again from now
      start_ = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(written_ / rate_));
      return 0;
    }
    return static_cast<std::int64_t>(ahead * 1e6);
  }
  void Flush() override {
    start_ = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(written_ / rate_));
  }

 private:
  double rate_ = 48000, written_ = 0;
  Clock::time_point start_;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: koa-dvdplayer-bench VIDEO_TS-folder title seconds\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int title = std::stoi(argv[2]);
  const double seconds = std::stod(argv[3]);
  koa::dvdplayer::PlayerOptions options;
  options.MakeAudioSink = [] { return std::make_unique<PacedNullSink>(); };
  auto player = koa::dvdplayer::CreateDvdNavPlayer(options);
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  bool ready = false;
  Clock::time_point first_picture{};
  koa::dvdplayer::PlayerEvents events;
  events.OnPlayerInitialized = [&] {
    std::lock_guard<std::mutex> l(mu);
    ready = true;
    cv.notify_all();
  };
  events.OnFrame = [&](const std::uint8_t*, int, int, int, int, int) {
    std::lock_guard<std::mutex> l(mu);
    if (frames++ == 0) first_picture = Clock::now();
  };
  player->SetEvents(events);
  const auto open0 = Clock::now();
  if (player->OpenFolder(folder) != S_OK) {
    std::fprintf(stderr, "cannot open %s\n", folder.c_str());
    return 1;
  }
  {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return ready; })) return 1;
  }
  for (int i = 0; i < 5000; ++i) {  // the first picture, at most 10 s
    {
      std::lock_guard<std::mutex> l(mu);
      if (frames > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double first_ms = -1;
  {
    std::lock_guard<std::mutex> l(mu);
    if (frames > 0) first_ms = std::chrono::duration<double, std::milli>(first_picture - open0).count();
  }
  if (player->SeekToTitleChapter(title - 1, 0) != S_OK) return 1;
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  int frames0 = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    frames0 = frames;
  }
  player->Play();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  int shown = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    shown = frames - frames0;
  }
  player->CloseFolder();
  std::printf("{\"first_picture_ms\": %.1f, \"cpu_s\": %.3f, \"wall_s\": %.3f, \"pictures\": %d}\n", first_ms, cpu, wall,
              shown);
  return 0;
}
