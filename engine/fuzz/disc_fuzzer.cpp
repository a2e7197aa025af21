// Arbitrary bytes as a DVD-Video folder (laid out as common/dvd/fuzz_disc_folder.h says), analysed
// as the engine opens a source and checked as the player checks a disc.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/dvd/fuzz_disc_folder.h"
#include "common/dvd/ifo_check.h"
#include "engine/dvd/disc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = koa::dvd::fuzz::UnpackDiscFolder(data, size, "koa-disc-fuzz");
  if (folder.empty()) return 0;
  try {
    koa::engine::Dvd dvd(folder);
    try {
      koa::engine::AnalyseDisc(dvd);
    } catch (const koa::engine::DiscError&) {
    }
    koa::dvd::CheckDiscForPlayback(dvd.Reader());
  } catch (const koa::engine::DiscError&) {
  }
  return 0;
}
