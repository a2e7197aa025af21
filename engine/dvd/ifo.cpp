#include "engine/dvd/ifo.h"

#include <algorithm>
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

// Playback times are BCD hh:mm:ss:ff, the frame rate in the top two bits of the frame byte.
int Bcd(uint8_t v) {
  return (v >> 4) * 10 + (v & 0x0F);
}
uint8_t ToBcd(int v) {
  return static_cast<uint8_t>((v / 10) << 4 | (v % 10));
}
// A playback time in frames at the nominal rate (25 or 30).
int64_t Frames(uint32_t t, int fps) {
  const int64_t seconds = Bcd(t >> 24) * 3600 + Bcd((t >> 16) & 0xFF) * 60 + Bcd((t >> 8) & 0xFF);
  return seconds * fps + Bcd(t & 0x3F);
}
uint32_t PlaybackTime(int64_t frames, int fps) {
  const int64_t seconds = std::min<int64_t>(frames / fps, 99 * 3600 + 59 * 60 + 59);
  const uint8_t rate = fps == 25 ? 0x40 : 0xC0;
  return uint32_t{ToBcd(static_cast<int>(seconds / 3600))} << 24 |
         uint32_t{ToBcd(static_cast<int>(seconds / 60 % 60))} << 16 |
         uint32_t{ToBcd(static_cast<int>(seconds % 60))} << 8 |
         (rate | ToBcd(static_cast<int>(frames % fps)));
}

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

void PatchVtsIfo(std::vector<uint8_t>& ifo, const SectorMap& map, uint32_t newTitleSectors, uint8_t keepAudio,
                 const std::vector<std::pair<uint32_t, uint32_t>>& stubCells, uint32_t frameTicks,
                 const std::vector<uint8_t>& chainAudio) {
  dvd::CheckIfoMagic(ifo, "DVDVIDEO-VTS");
  dvd::IfoBytes b(ifo);
  const int fps = frameTicks == 3600 ? 25 : 30;
  auto isStub = [&](uint32_t first) {
    return std::any_of(stubCells.begin(), stubCells.end(), [&](const auto& c) { return c.first == first; });
  };
  std::vector<int64_t> chainFrames;  // per program chain with a stub: its new length, else -1
  // End sector of the set: IFO, menus, title VOBs, BUP. Players and libdvdread find the files by
  // name and the sets by the title table, not by this field; a source whose field falls short of
  // its own files gets the end of the copy's files.
  {
    const uint64_t titleStart = b.U32(kVtsTitleVobs);
    const uint64_t last = b.U32(kVtsLastSector);
    const uint64_t ifoSectors = (ifo.size() + kSectorSize - 1) / kSectorSize;
    const uint64_t oldTitle = map.pack.size();
    const uint64_t end = last + 1 >= titleStart + oldTitle + ifoSectors
                             ? last + 1 - oldTitle + newTitleSectors
                             : titleStart + newTitleSectors + ifoSectors;
    b.Put32(kVtsLastSector, static_cast<uint32_t>(std::min<uint64_t>(end - 1, UINT32_MAX)));
  }
  // Program chains: cell sectors, absent audio.
  if (const uint64_t pgcit = b.Table(kVtsPgcit)) {
    const uint16_t n = b.U16(pgcit);
    for (uint16_t i = 0; i < n; ++i) {
      const uint64_t pgc = pgcit + b.U32(pgcit + 8 + 8ull * i + 4);
      b.Need(pgc, 0xEC);
      // A stream that is gone leaves a word of zeros: readers check that an absent stream's word
      // holds nothing else (its stream number no longer means anything).
      const uint8_t keep = i < chainAudio.size() ? keepAudio & chainAudio[i] : keepAudio;
      for (int a = 0; a < 8; ++a)
        if (!(keep & (1u << a))) b.Put16(pgc + 0x0C + 2 * a, 0);
      const uint8_t cells = b.U8(pgc + 3);
      const uint16_t cellOffset = b.U16(pgc + 0xE8);
      chainFrames.push_back(-1);
      if (!cells) continue;
      if (!cellOffset) throw DiscError("damaged IFO: cells without a cell table");
      int64_t frames = 0;
      bool stubbed = false;
      for (uint8_t c = 0; c < cells; ++c) {
        const uint64_t cell = pgc + cellOffset + 24ull * c;
        b.Need(cell, 24);
        const uint32_t first = b.U32(cell + 8), ilvuEnd = b.U32(cell + 12), lastVobu = b.U32(cell + 16),
                       last = b.U32(cell + 20);
        if (isStub(first)) {
          // A still of one picture that stays on screen about as long as the cell played.
          const int64_t was = Frames(b.U32(cell + 4), fps);
          b.Put32(cell + 4, PlaybackTime(1, fps));
          ifo[cell + 2] = static_cast<uint8_t>(std::clamp<int64_t>((was + fps / 2) / fps, 1, 254));
          stubbed = true;
        }
        frames += Frames(b.U32(cell + 4), fps);
        b.Put32(cell + 8, map.Start(first));
        if (ilvuEnd) b.Put32(cell + 12, map.Last(ilvuEnd));
        b.Put32(cell + 16, map.Start(lastVobu));
        b.Put32(cell + 20, map.Last(last));
      }
      if (stubbed) {
        b.Put32(pgc + 4, PlaybackTime(frames, fps));
        chainFrames.back() = frames;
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
      uint16_t entries = b.U16(tmap + 2);
      const uint8_t unit = b.U8(tmap);
      if (i < chainFrames.size() && chainFrames[i] >= 0 && unit) {
        // A chain shortened by stills: no entry past its end.
        entries = static_cast<uint16_t>(std::min<int64_t>(entries, chainFrames[i] / fps / unit));
        b.Put16(tmap + 2, entries);
      }
      b.Need(tmap + 4, 4ull * entries);
      for (uint16_t e = 0; e < entries; ++e) {
        const uint32_t v = b.U32(tmap + 4 + 4ull * e);
        b.Put32(tmap + 4 + 4ull * e, (v & 0x80000000u) | map.Start(v & 0x7FFFFFFF));
      }
    }
  }
}

void WriteDiscLayout(std::vector<uint8_t>& ifo, int titleSet, const dvd::DiscLayout& copy) {
  if (titleSet < 0 || static_cast<size_t>(titleSet) >= copy.size())
    throw DiscError("no layout for the title set");
  dvd::CheckIfoMagic(ifo, titleSet ? "DVDVIDEO-VTS" : "DVDVIDEO-VMG");
  // Addresses that hold are kept as they are (an authoring tool's room between the sets with
  // them): a sound file is copied as it is.
  if (dvd::LayoutFault(ifo, titleSet, copy).empty()) return;
  dvd::IfoBytes b(ifo);
  const dvd::SetSectors& set = copy[static_cast<size_t>(titleSet)];
  auto put = [&](uint64_t at, uint64_t v) {
    b.Put32(at, static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)));
  };
  put(0x1C, set.ifo - 1);
  put(0xC0, set.menus ? set.ifo : 0);
  if (titleSet != 0) put(kVtsTitleVobs, set.ifo + set.menus);
  put(kVtsLastSector, set.Total() - 1);
  if (titleSet != 0) return;
  std::vector<uint64_t> start(copy.size(), 0);
  for (size_t v = 1; v < copy.size(); ++v) start[v] = start[v - 1] + copy[v - 1].Total();
  const uint64_t tt = b.Table(kVmgTtSrpt);
  if (!tt) throw DiscError("damaged IFO: no title table");
  const uint16_t n = b.U16(tt);
  b.Need(tt + 8, 12ull * n);
  for (uint16_t i = 0; i < n; ++i) {
    const uint64_t e = tt + 8 + 12ull * i;
    const uint8_t v = b.U8(e + 6);
    if (v < 1 || v >= copy.size()) throw DiscError("damaged IFO: title set out of range");
    put(e + 8, start[v]);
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
