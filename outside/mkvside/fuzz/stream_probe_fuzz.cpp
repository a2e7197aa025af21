/*
 * Runs one fuzz input through the four stream-probe parsers in turn, starting the Ogg granule
 * check with a previous value of -1.
 */
#include <cstddef>
#include <cstdint>

#include "outside/mkvside/stream_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t previous = -1;
  koa::outside::OggGranuleAdvance(data, size, previous);
  koa::outside::FlacFrameSamples(data, size);
  koa::outside::MpegAudioFrameSamples(data, size);
  koa::outside::ParseSubpicture(data, size);
  return 0;
}
