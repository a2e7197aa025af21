// Feeds arbitrary bytes to the requantiser in arbitrary sample splits, levels and modes.
#include <cstddef>
#include <cstdint>

#include "requant/slice/slice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1 << 16)) return 0;  // a few small pictures reach every path
  koa::requant::CSlice s;
  s.SetSqueezeLevel(data[0] % 40);
  s.SetFeedFullFrames(data[1] & 1);
  uint32_t seed = data[2] | 1u;
  data += 3;
  size -= 3;
  size_t pos = 0;
  while (pos < size) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(size - pos, 1 + (seed >> 16) % 4096);
    const uint8_t* out = nullptr;
    size_t len = 0;
    try {
      if ((seed >> 8) % 17 == 0 && s.HeldBytes() == 0)
        s.ObserveHeaders(data + pos, n);
      else
        s.Process(data + pos, n, &out, &len);
    } catch (const koa::requant::BitstreamError&) {
    }
    if (len && out) {
      volatile uint8_t sink = out[0] ^ out[len - 1];
      (void)sink;
    }
    pos += n;
    if ((seed >> 4) % 31 == 0) s.SetSqueezeLevel(static_cast<int>(seed % 40));
  }
  return 0;
}
