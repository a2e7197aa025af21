// MPEG-2 program-stream packs as DVD-Video stores them: 2048-byte packs, each a pack header and
// PES packets. The parser checks every length against the pack and never reads outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace koa::engine {

inline constexpr size_t kSectorSize = 2048;

// Stream kinds of a DVD pack, by its first PES packet.
enum class PackKind : uint8_t {
  kInvalid,     // no MPEG-2 pack header, or a length that does not fit
  kNav,         // system header + PCI (0xBF substream 0) + DSI (0xBF substream 1)
  kVideo,       // PES 0xE0
  kAudio,       // PES 0xC0-0xC7 (MPEG) or private stream 1 0x80-0x8F (AC-3, DTS), 0xA0-0xA7 (LPCM)
  kSubpicture,  // private stream 1 0x20-0x3F
  kPadding,     // PES 0xBE
  kOther,
};

struct PesInfo {
  uint8_t streamId = 0;      // 0xE0, 0xC0, 0xBD, ...
  uint8_t substreamId = 0;   // first payload byte of private stream 1, else 0
  size_t offset = 0;         // of the PES start code in the pack
  size_t length = 0;         // whole PES packet, start code included
  size_t payloadOffset = 0;  // of the elementary bytes (after the substream header for private stream 1)
  size_t payloadLength = 0;
  bool hasPts = false, hasDts = false;
  uint64_t pts = 0, dts = 0;
  int scrambling = 0;  // PES_scrambling_control
};

struct PackInfo {
  PackKind kind = PackKind::kInvalid;
  uint64_t scr = 0;  // 27 MHz units
  uint32_t muxRate = 0;
  PesInfo first;  // the first PES packet after the pack header (and system header)
  bool hasSecondPes = false;
  PesInfo second;
  // The audio or subpicture stream number: 0-7 audio (by its stream id family), 0-31 subpicture.
  int streamNumber = -1;
  // Audio: the id that names the stream (the substream id of private stream 1, else the stream id).
  uint8_t audioId = 0;
};

// Parses one 2048-byte pack.
PackInfo ParsePack(const uint8_t* pack);

// The audio stream number of a pack's stream ids the way the IFO numbers its audio streams
// (AC-3 0x80+n, DTS 0x88+n, LPCM 0xA0+n, MPEG 0xC0+n), or -1.
int AudioStreamOf(uint8_t streamId, uint8_t substreamId);

// Big-endian helpers over a bounded buffer.
inline uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace koa::engine
