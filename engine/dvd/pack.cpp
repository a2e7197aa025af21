/*
 * Reads one 2048-byte DVD pack. ParsePack checks the pack header, takes its SCR and mux rate, and
 * skips the stuffing and any system header. It then hands the first PES packet and, if room is
 * left, a second to ParsePes, which checks every length against kSectorSize. The kind comes from
 * the first packet, or from both for a NAV pack. Any failed check returns the PackInfo with kind
 * still kInvalid.
 */
#include "engine/dvd/pack.h"

namespace koa::engine {
namespace {

// A 33-bit PTS or DTS spread over 5 bytes: 3 bits of byte 0, then 15 bits each from bytes 1–2 and
// 3–4, with the marker bits shifted out.
uint64_t ReadTimestamp(const uint8_t* p) {
  return (static_cast<uint64_t>(p[0] >> 1) & 7) << 30 | static_cast<uint64_t>(p[1]) << 22 |
         static_cast<uint64_t>(p[2] >> 1) << 15 | static_cast<uint64_t>(p[3]) << 7 | (p[4] >> 1);
}

// Parses the PES packet at `at`; false when it does not fit the pack.
bool ParsePes(const uint8_t* pack, size_t at, PesInfo* pes) {
  if (at + 6 > kSectorSize) return false;
  const uint8_t* p = pack + at;
  // Needs the start code 00 00 01 and a stream id byte of at least 0xB9.
  if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xB9) return false;
  pes->streamId = p[3];
  pes->offset = at;
  pes->length = 6 + static_cast<size_t>(Be16(p + 4));
  if (at + pes->length > kSectorSize) return false;
  size_t payload = at + 6;
  const uint8_t id = pes->streamId;
  // Padding, private stream 2, the system header and 0xBC have no MPEG-2 header, so their payload
  // begins right after the length field.
  const bool hasHeader = id != 0xBE && id != 0xBF && id != 0xBB && id != 0xBC;
  if (hasHeader) {
    if (pes->length < 9 || (p[6] & 0xC0) != 0x80) return false;  // MPEG-2 PES header only
    pes->scrambling = (p[6] >> 4) & 3;
    const uint8_t flags = p[7];
    const size_t headerLength = p[8];
    if (9 + headerLength > pes->length) return false;
    if ((flags & 0x80) && headerLength >= 5) {
      pes->hasPts = true;
      pes->pts = ReadTimestamp(p + 9);
      if ((flags & 0x40) && headerLength >= 10) {
        pes->hasDts = true;
        pes->dts = ReadTimestamp(p + 14);
      }
    }
    payload = at + 9 + headerLength;
  }
  // In both private streams the first payload byte is the substream number, so a packet with no
  // payload byte is rejected.
  if (id == 0xBD || id == 0xBF) {
    if (payload >= at + pes->length) return false;
    pes->substreamId = pack[payload];
  }
  if (id == 0xBD) {
    // AC-3/DTS/LPCM carry a small header after the substream number; subpictures carry none.
    const uint8_t s = pes->substreamId;
    size_t extra = 1;
    // For example, substream 0x81 (AC-3) skips 4 bytes, 0xA2 (LPCM) skips 7, and a subpicture 0x20
    // skips only its substream byte.
    if ((s & 0xF0) == 0x80)
      extra = 4;
    else if ((s & 0xF8) == 0xA0)
      extra = 7;
    if (payload + extra > at + pes->length) return false;
    payload += extra;
  }
  pes->payloadOffset = payload;
  pes->payloadLength = at + pes->length - payload;
  return true;
}

}  // namespace

int AudioStreamOf(uint8_t streamId, uint8_t substreamId) {
  if (streamId >= 0xC0 && streamId <= 0xC7) return streamId - 0xC0;
  if (streamId != 0xBD) return -1;
  if (substreamId >= 0x80 && substreamId <= 0x87) return substreamId - 0x80;
  // DTS takes the same 0–7 numbers as AC-3, so substream 0x8A gives 2.
  if (substreamId >= 0x88 && substreamId <= 0x8F) return substreamId - 0x88;
  if (substreamId >= 0xA0 && substreamId <= 0xA7) return substreamId - 0xA0;
  return -1;
}

PackInfo ParsePack(const uint8_t* pack) {
  PackInfo info;
  const uint8_t* p = pack;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA || (p[4] & 0xC0) != 0x40) return info;
  // The 33-bit SCR base sits around marker bits; at 90 kHz a base of 90000 with ext 0 gives
  // 27,000,000, one second.
  const uint64_t base = (static_cast<uint64_t>(p[4] >> 3) & 7) << 30 | static_cast<uint64_t>(p[4] & 3) << 28 |
                        static_cast<uint64_t>(p[5]) << 20 | static_cast<uint64_t>(p[6] >> 3) << 15 |
                        static_cast<uint64_t>(p[6] & 3) << 13 | static_cast<uint64_t>(p[7]) << 5 |
                        (p[8] >> 3);
  const uint64_t ext = static_cast<uint64_t>(p[8] & 3) << 7 | (p[9] >> 1);
  info.scr = base * 300 + ext;
  info.muxRate = static_cast<uint32_t>(p[10]) << 14 | static_cast<uint32_t>(p[11]) << 6 | (p[12] >> 2);
  // 14 header bytes plus the stuffing count in the low 3 bits of byte 13.
  size_t at = 14 + (p[13] & 7);
  bool systemHeader = false;
  if (at + 6 <= kSectorSize && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && p[at + 3] == 0xBB) {
    const size_t len = 6 + static_cast<size_t>(Be16(p + at + 4));
    if (at + len > kSectorSize) return info;
    at += len;
    systemHeader = true;
  }
  if (!ParsePes(pack, at, &info.first)) return info;
  const size_t next = info.first.offset + info.first.length;
  // A second packet that fails to parse only leaves hasSecondPes false.
  if (next + 6 <= kSectorSize && ParsePes(pack, next, &info.second)) info.hasSecondPes = true;

  const PesInfo& f = info.first;
  if (f.streamId == 0xBF && systemHeader && f.substreamId == 0 && info.hasSecondPes &&
      info.second.streamId == 0xBF && info.second.substreamId == 1) {
    info.kind = PackKind::kNav;
  } else if (f.streamId >= 0xE0 && f.streamId <= 0xEF) {
    info.kind = PackKind::kVideo;
  } else if ((info.streamNumber = AudioStreamOf(f.streamId, f.substreamId)) >= 0) {
    info.kind = PackKind::kAudio;
    info.audioId = f.streamId == 0xBD ? f.substreamId : f.streamId;
  } else if (f.streamId == 0xBD && f.substreamId >= 0x20 && f.substreamId <= 0x3F) {
    info.kind = PackKind::kSubpicture;
    info.streamNumber = f.substreamId - 0x20;
  } else if (f.streamId == 0xBE) {
    info.kind = PackKind::kPadding;
  } else {
    info.kind = PackKind::kOther;
  }
  return info;
}

}  // namespace koa::engine
