// Arbitrary bytes as a title-set IFO (address map read, every table patched) and as a VMG IFO.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/dvd/disc.h"
#include "engine/dvd/ifo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace koa::engine;
  if (size < 2) return 0;
  const bool vmg = data[0] & 1;
  std::vector<uint8_t> ifo(data + 1, data + size);
  // Most inputs get the right magic, so the tables behind it are reached.
  if (!(data[0] & 2) && ifo.size() >= 12) std::memcpy(ifo.data(), vmg ? "DVDVIDEO-VMG" : "DVDVIDEO-VTS", 12);
  try {
    if (vmg) {
      PatchVmgIfo(ifo, std::vector<int64_t>(100, -3));
    } else {
      const std::vector<uint32_t> starts = ReadVobuAddressMap(ifo);
      SectorMap map;
      uint32_t last = 0, at = 0;
      for (uint32_t s : starts) {
        if (s < last || s > (1u << 20)) break;
        map.vobuStartOld.push_back(s);
        map.vobuStartNew.push_back(at);
        at += 1 + (s - last) / 2;
        map.vobuEndNew.push_back(at);
        last = s;
      }
      map.pack.assign(last + 1, -1);
      map.newTotal = at + 1;
      PatchVtsIfo(ifo, map, map.newTotal, static_cast<uint8_t>(data[0] >> 2));
    }
  } catch (const DiscError&) {
  }
  return 0;
}
