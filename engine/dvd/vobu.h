// One VOBU (video object unit) rewritten: its MPEG-2 video squeezed picture by picture and put
// back into the unit's own video packs, other packs copied or dropped, and the facts the NAV pack
// needs once the layout of the whole title set is known.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace koa::engine {

// Squeezes one picture (with the headers before it). Returns false to keep the original bytes.
using PictureSqueezer =
    std::function<bool(const uint8_t* picture, size_t size, int type, std::vector<uint8_t>* out)>;

struct VobuResult {
  std::vector<uint8_t> packs;  // the new unit, NAV pack first, whole 2048-byte packs
  size_t count = 0;            // its packs (also when only the sizes were asked for)
  // For every pack of the input unit: its index in the new unit, or -1 when dropped.
  std::vector<int32_t> packMap;
  uint64_t videoIn = 0, videoOut = 0;  // bytes of video packs
  bool squeezed = false;               // false: the video was kept as it was
};

struct VobuOptions {
  std::bitset<256> dropAudio;  // audio packs with these ids (PackInfo::audioId) are left out
  bool squeeze = true;         // false: video packs copied unchanged
  // A stub in place of the unit: its first picture alone as a still (ended by a sequence end
  // code), without audio or subpictures, and a NAV pack that leads nowhere else.
  bool stub = false;
  uint32_t frameTicks = 3600;  // one picture in 90 kHz units (3600 at 25 Hz, 3003 at 29.97 Hz)
  // Only the sizes: the result's counts and pack map as for the whole rewrite, but no packs.
  bool sizesOnly = false;
  // With sizesOnly: bytes the k-th picture squeezed would come to less than the squeezer gave
  // (a squeeze on a sample of its slices); asked once every picture is squeezed, and the
  // pictures are laid out at their sizes less these.
  std::function<size_t(size_t picture)> pictureSaving;
};

// Rewrites the unit in `in` (a NAV pack followed by its packs, `sectors` of them). Throws
// std::runtime_error when the unit does not start with a NAV pack. The NAV pack's relative
// addresses (end, reference picture ends) are updated for the new unit; its absolute and
// cross-unit addresses are left to PatchNav.
VobuResult RewriteVobu(const uint8_t* in, size_t sectors, const VobuOptions& options,
                       const PictureSqueezer& squeezer);

// Offsets inside a NAV pack.
namespace nav {
inline constexpr size_t kPciLbn = 0x2D;
inline constexpr size_t kPciStartPtm = 0x39;
inline constexpr size_t kPciEndPtm = 0x3D;
inline constexpr size_t kDsiScr = 0x407;
inline constexpr size_t kDsiLbn = 0x40B;
inline constexpr size_t kDsiVobuEa = 0x40F;
inline constexpr size_t kDsiVobIdn = 0x41F;
inline constexpr size_t kDsiVobEndPtm = 0x437;
inline constexpr size_t kDsiRefEa = 0x413;  // three uint32
inline constexpr size_t kDsiSri =
    0x4F1;  // 42 uint32: next_video, fwda[19], next_vobu, prev_vobu, bwda[19], prev_video
inline constexpr size_t kDsiASync = 0x599;   // 8 uint16
inline constexpr size_t kDsiSpSync = 0x5A9;  // 32 uint32
}  // namespace nav

// A sector map of a whole title set's title VOBs, old sector -> new sector.
struct SectorMap {
  std::vector<uint32_t> vobuStartOld, vobuStartNew;  // sorted by old start
  // Per unit: one past its new last sector. A unit left out (inside a stub cell) has the stub's
  // start and end.
  std::vector<uint32_t> vobuEndNew;
  std::vector<int64_t> pack;  // old sector -> new sector, -1 dropped
  uint32_t newTotal = 0;
  // The new start of the unit holding old sector s, or of the next unit after it.
  uint32_t Start(uint32_t s) const;
  // The new last sector of the unit holding old sector s.
  uint32_t Last(uint32_t s) const;
  bool IsVobuStart(uint32_t s) const;
};

// Sets the NAV pack's absolute and cross-unit addresses for its new place `newSector` (old place
// `oldSector`). Audio sync entries of dropped packs become "none".
void PatchNav(uint8_t* nav, uint32_t oldSector, uint32_t newSector, const SectorMap& map);

// Moves a pack `ticks` (90 kHz) later in time: its SCR and the time stamps of its first PES packet;
// of a NAV pack also the unit's start and end times and the SCR its DSI names.
void ShiftPackTimes(uint8_t* pack, int64_t ticks);

// Stills of titles left out, one unit each, follow on in time from the unit before them in the
// same VOB, and every NAV pack of such a VOB names its new end. `navs` are the NAV packs of a
// title set's units in order, `stub` says which are stills; returns the shift each still's
// other packs need (ShiftPackTimes), 0 for the rest.
std::vector<int64_t> RetimeStills(const std::vector<uint8_t*>& navs, const std::vector<bool>& stub);

// A pack holding only padding, with the given SCR (27 MHz units) and mux rate.
void MakePaddingPack(uint8_t* pack, uint64_t scr, uint32_t muxRate);

}  // namespace koa::engine
