// Arbitrary bytes as a DVD-Video folder (laid out as common/dvd/fuzz_disc_folder.h says) opened
// and played by the player control, as the preview opens a disc. A disc that opens is played from
// its start and from title 1 up to a picture (or the end of play, or 200 ms), then closed; nothing
// may fault, hang or leak.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/dvd/fuzz_disc_folder.h"
#include "outside/dvdplayer/dvd_player.h"
#include "outside/dvdplayer/navigator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace koa::dvdplayer;
  const std::string folder = koa::dvd::fuzz::UnpackDiscFolder(data, size, "koa-player-fuzz");
  if (folder.empty()) return 0;

  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  PlayerOptions options;
  options.MakeAudioSink = [] { return std::unique_ptr<AudioSink>(); };  // pictures only
  options.Log = [](const std::string&) {};
  options.MakeNavigator = [] { return CreateLocalNavigator(); };  // the navigation in this process
  auto player = CreateDvdNavPlayer(options);
  PlayerEvents events;
  auto wake = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
    cv.notify_all();
  };
  events.OnPlayerInitialized = wake;
  events.OnPlayStop = wake;
  // A picture shown is as far as a play needs to go: waiting out the bound for each disc that
  // plays on made most of a run's time.
  events.OnFrame = [&](const std::uint8_t*, int, int, int, int, int) { wake(); };
  player->SetEvents(events);
  if (player->OpenFolder(folder) >= 0) {
    auto settle = [&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return ready; });
      ready = false;
    };
    player->Play();
    settle();
    player->SeekToTitleChapter(0, 0);
    settle();
    player->MenuRoot();
    player->CloseFolder();
  }
  return 0;
}
