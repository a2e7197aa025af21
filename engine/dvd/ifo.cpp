#include "engine/dvd/ifo.h"

#include <cstring>
#include <string>

#include "common/dvd/ifo_check.h"
#include "engine/dvd/disc.h"
#include "engine/dvd/pack.h"

namespace koa::engine {
namespace {

constexpr uint64_t kVtsLastSector = 0x0C;
constexpr uint64_t kVtsPgcit = 0xCC;
constexpr uint64_t kVtsTmapt = 0xD4;
constexpr uint64_t kVtsCadt = 0xE0;
constexpr uint64_t kVtsVobuAdmap = 0xE4;
constexpr uint64_t kVtsTitleVobs = 0xC4;
constexpr uint64_t kVmgTtSrpt = 0xC4;

}  // namespace

std::vector<uint32_t> ReadVobuAddressMap(const std::vector<uint8_t>& vtsIfo) {
  dvd::CheckIfoMagic(vtsIfo, "DVDVIDEO-VTS");
  std::vector<uint8_t>& b = const_cast<std::vector<uint8_t>&>(vtsIfo);
  dvd::IfoBytes r(b);
  const uint64_t at = r.Table(kVtsVobuAdmap);
  if (!at) throw DiscError("damaged IFO: no VOBU address map");
  const uint64_t last = r.U32(at);
  if (last < 3) return {};
  const uint64_t count = (last + 1 - 4) / 4;
  r.Need(at + 4, count * 4);
  std::vector<uint32_t> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(r.U32(at + 4 + 4 * i));
  return out;
}

void PatchVtsIfo(std::vector<uint8_t>& ifo, const SectorMap& map, uint32_t newTitleSectors,
                 uint8_t keepAudio) {
  dvd::CheckIfoMagic(ifo, "DVDVIDEO-VTS");
  dvd::IfoBytes b(ifo);
  // End sector of the set: IFO, menus, title VOBs, BUP.
  {
    const uint32_t titleStart = b.U32(kVtsTitleVobs);
    const uint32_t last = b.U32(kVtsLastSector);
    const uint64_t ifoSectors = (ifo.size() + kSectorSize - 1) / kSectorSize;
    const uint64_t oldTitle = map.pack.size();
    if (uint64_t{last} + 1 < uint64_t{titleStart} + oldTitle + ifoSectors)
      throw DiscError("damaged IFO: end sector");
    b.Put32(kVtsLastSector, static_cast<uint32_t>(uint64_t{last} - oldTitle + newTitleSectors));
  }
  // Program chains: cell sectors, absent audio.
  if (const uint64_t pgcit = b.Table(kVtsPgcit)) {
    const uint16_t n = b.U16(pgcit);
    for (uint16_t i = 0; i < n; ++i) {
      const uint64_t pgc = pgcit + b.U32(pgcit + 8 + 8ull * i + 4);
      b.Need(pgc, 0xEC);
      for (int a = 0; a < 8; ++a)
        if (!(keepAudio & (1u << a))) b.Put16(pgc + 0x0C + 2 * a, b.U16(pgc + 0x0C + 2 * a) & 0x7FFF);
      const uint8_t cells = b.U8(pgc + 3);
      const uint16_t cellOffset = b.U16(pgc + 0xE8);
      if (!cells) continue;
      if (!cellOffset) throw DiscError("damaged IFO: cells without a cell table");
      for (uint8_t c = 0; c < cells; ++c) {
        const uint64_t cell = pgc + cellOffset + 24ull * c;
        b.Need(cell, 24);
        const uint32_t first = b.U32(cell + 8), ilvuEnd = b.U32(cell + 12), lastVobu = b.U32(cell + 16),
                       last = b.U32(cell + 20);
        b.Put32(cell + 8, map.Start(first));
        if (ilvuEnd) b.Put32(cell + 12, map.Last(ilvuEnd));
        b.Put32(cell + 16, map.Start(lastVobu));
        b.Put32(cell + 20, map.Last(last));
      }
    }
  }
  // Cell address table.
  if (const uint64_t cadt = b.Table(kVtsCadt)) {
    const uint64_t last = b.U32(cadt + 4);
    const uint64_t count = last >= 7 ? (last + 1 - 8) / 12 : 0;
    b.Need(cadt + 8, count * 12);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t e = cadt + 8 + 12 * i;
      b.Put32(e + 4, map.Start(b.U32(e + 4)));
      b.Put32(e + 8, map.Last(b.U32(e + 8)));
    }
  }
  // VOBU address map: one entry per unit, now the new starts.
  if (const uint64_t admap = b.Table(kVtsVobuAdmap)) {
    const uint64_t last = b.U32(admap);
    const uint64_t count = last >= 3 ? (last + 1 - 4) / 4 : 0;
    b.Need(admap + 4, count * 4);
    // Units left out (inside stub cells) fall together with their stub: each new start once.
    uint64_t kept = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t now = map.Start(b.U32(admap + 4 + 4 * i));
      if (kept && b.U32(admap + 4 + 4 * (kept - 1)) == now) continue;
      b.Put32(admap + 4 + 4 * kept++, now);
    }
    for (uint64_t i = kept; i < count; ++i) b.Put32(admap + 4 + 4 * i, 0);
    b.Put32(admap, static_cast<uint32_t>(kept * 4 + 3));
  }
  // Time maps: unit starts, bit 31 a discontinuity flag.
  if (const uint64_t tmapt = b.Table(kVtsTmapt)) {
    const uint16_t n = b.U16(tmapt);
    b.Need(tmapt + 8, 4ull * n);
    for (uint16_t i = 0; i < n; ++i) {
      const uint64_t tmap = tmapt + b.U32(tmapt + 8 + 4ull * i);
      const uint16_t entries = b.U16(tmap + 2);
      b.Need(tmap + 4, 4ull * entries);
      for (uint16_t e = 0; e < entries; ++e) {
        const uint32_t v = b.U32(tmap + 4 + 4ull * e);
        b.Put32(tmap + 4 + 4ull * e, (v & 0x80000000u) | map.Start(v & 0x7FFFFFFF));
      }
    }
  }
}

void PatchVmgIfo(std::vector<uint8_t>& ifo, const std::vector<int64_t>& delta) {
  dvd::CheckIfoMagic(ifo, "DVDVIDEO-VMG");
  dvd::IfoBytes b(ifo);
  const uint64_t tt = b.Table(kVmgTtSrpt);
  if (!tt) throw DiscError("damaged IFO: no title table");
  const uint16_t n = b.U16(tt);
  b.Need(tt + 8, 12ull * n);
  for (uint16_t i = 0; i < n; ++i) {
    const uint64_t e = tt + 8 + 12ull * i;
    const uint8_t set = b.U8(e + 6);
    if (set >= delta.size()) throw DiscError("damaged IFO: title set out of range");
    const int64_t s = int64_t{b.U32(e + 8)} + delta[set];
    if (s < 0 || s > 0xFFFFFFFFll) throw DiscError("damaged IFO: title set sector");
    b.Put32(e + 8, static_cast<uint32_t>(s));
  }
}

}  // namespace koa::engine
