// Arbitrary bytes as the packs of a unit: parsed, rewritten with a squeezer that halves every
// picture, and the NAV pack patched for a moved place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/dvd/pack.h"
#include "engine/dvd/vobu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace koa::engine;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  // Rounds up to whole sectors, so 2049 bytes make 2 packs; the zero fill below pads the second
  // one out.
  const size_t packs = (size + kSectorSize - 1) / kSectorSize;
  if (packs == 0 || packs > 256) return 0;
  std::vector<uint8_t> in(packs * kSectorSize, 0);
  std::memcpy(in.data(), data, size);
  for (size_t i = 0; i < packs; ++i) ParsePack(in.data() + i * kSectorSize);
  VobuOptions opt;
  // Bits of the first byte: 1 squeezes, 2 and 4 drop audio ids 0x80 and 0xC0, 8 asks for a stub.
  opt.squeeze = mode & 1;
  if (mode & 2) opt.dropAudio.set(0x80);
  if (mode & 4) opt.dropAudio.set(0xC0);
  opt.stub = mode & 8;
  // Keeps the first half of every picture, rounded up: 5 bytes become 3.
  const PictureSqueezer half = [](const uint8_t* p, size_t n, int, std::vector<uint8_t>* out) {
    out->assign(p, p + (n + 1) / 2);
    return true;
  };
  try {
    VobuResult r = RewriteVobu(in.data(), packs, opt, half);
    // The new unit must be whole packs and never more of them than the input had.
    if (r.packs.size() % kSectorSize || r.packs.size() / kSectorSize > packs) __builtin_trap();
    for (size_t i = 0; i < r.packs.size() / kSectorSize; ++i) ParsePack(r.packs.data() + i * kSectorSize);
    SectorMap map;
    // One unit placed at new sector 5, with a following unit starting right after it; packs the
    // rewrite dropped map to -1.
    map.vobuStartOld = {0, static_cast<uint32_t>(packs)};
    map.vobuStartNew = {5, static_cast<uint32_t>(5 + r.packs.size() / kSectorSize)};
    map.vobuEndNew = {map.vobuStartNew[1], map.vobuStartNew[1] + 1};
    map.pack.assign(packs + 8, -1);
    for (size_t i = 0; i < r.packMap.size(); ++i)
      if (r.packMap[i] >= 0) map.pack[i] = 5 + r.packMap[i];
    map.newTotal = map.vobuStartNew.back() + 1;
    PatchNav(r.packs.data(), 0, 5, map);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
