// Arbitrary bytes as a DVD-Video folder opened and played by the player control, as the preview
// opens a disc: [4 bytes big-endian n][n bytes VIDEO_TS.IFO][4 bytes m][m bytes VTS_01_0.IFO][the
// rest: VTS_01_1.VOB]. Each IFO is also written as its backup. A disc that opens is played from its
// start and from title 1 for a moment, then closed; nothing may fault, hang or leak.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "outside/dvdplayer/dvd_player.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/koa-player-fuzz.XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string vts = dir + "/VIDEO_TS";
    mkdir(vts.c_str(), 0700);
    return vts;
  }();
  return folder;
}

void Put(const std::string& name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen((Folder() + "/" + name).c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

bool Part(const uint8_t*& data, size_t& size, const uint8_t** part, size_t* length) {
  if (size < 4) return false;
  const size_t n = size_t{data[0]} << 24 | size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3];
  data += 4, size -= 4;
  if (n > size) return false;
  *part = data, *length = n;
  data += n, size -= n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace koa::dvdplayer;
  const uint8_t *vmg = nullptr, *vts = nullptr;
  size_t vmgSize = 0, vtsSize = 0;
  if (!Part(data, size, &vmg, &vmgSize) || !Part(data, size, &vts, &vtsSize)) return 0;
  Put("VIDEO_TS.IFO", vmg, vmgSize);
  Put("VIDEO_TS.BUP", vmg, vmgSize);
  Put("VTS_01_0.IFO", vts, vtsSize);
  Put("VTS_01_0.BUP", vts, vtsSize);
  Put("VTS_01_1.VOB", data, size);

  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  PlayerOptions options;
  options.MakeAudioSink = [] { return std::unique_ptr<AudioSink>(); };  // pictures only
  options.Log = [](const std::string&) {};
  auto player = CreateDvdNavPlayer(options);
  PlayerEvents events;
  auto wake = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
    cv.notify_all();
  };
  events.OnPlayerInitialized = wake;
  events.OnPlayStop = wake;
  player->SetEvents(events);
  if (player->OpenFolder(Folder()) >= 0) {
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
