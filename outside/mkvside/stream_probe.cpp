/*
 * Reads just enough of compressed-stream headers to learn sample counts or where a subpicture is
 * placed. The functions are independent and share no state. The FLAC and MPEG audio readers decode
 * one frame header into a samples-per-frame count. The Ogg reader walks whole pages and sums
 * granule steps into a position the caller holds. The subpicture reader follows a DVD packet's
 * chain of control sequences to collect its display rectangle and its start and stop delays; each
 * reader returns nullopt, or stops counting, once the bytes stop matching the layout.
 */
#include "outside/mkvside/stream_probe.h"

namespace koa::outside {

std::optional<uint32_t> FlacFrameSamples(const uint8_t* d, size_t n) {
  // The sync check accepts 0xFF followed by 0xF8 or 0xF9. The high nibble of the third byte is the
  // block-size code that the switch below reads.
  if (n < 5 || d[0] != 0xFF || (d[1] & 0xFE) != 0xF8) return std::nullopt;
  const uint32_t code = d[2] >> 4;
  // Skip the UTF-8 coded frame or sample number that follows the fourth byte.
  size_t at = 4;
  const uint8_t lead = d[at];
  size_t extra = 0;
  // The lead byte's high bits give the count of continuation bytes, as in UTF-8 extended to seven
  // bytes. A stray continuation byte (10xxxxxx) or 0xFF returns nullopt.
  if (lead < 0x80) {
    extra = 0;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
  } else if ((lead & 0xFC) == 0xF8) {
    extra = 4;
  } else if ((lead & 0xFE) == 0xFC) {
    extra = 5;
  } else if (lead == 0xFE) {
    extra = 6;
  } else {
    return std::nullopt;
  }
  at += 1 + extra;
  // Among the fixed codes, 3 gives 576 << 1 = 1152 and 12 gives 256 << 4 = 4096. Codes 6 and 7
  // read the size minus one from the byte, or the big-endian pair, after the number, so a stored
  // 255 means 256 samples.
  switch (code) {
    case 0:
      return std::nullopt;
    case 1:
      return 192;
    case 2:
    case 3:
    case 4:
    case 5:
      return 576u << (code - 2);
    case 6:
      if (at + 1 > n) return std::nullopt;
      return uint32_t{d[at]} + 1;
    case 7:
      if (at + 2 > n) return std::nullopt;
      return (uint32_t{d[at]} << 8 | d[at + 1]) + 1;
    default:
      return 256u << (code - 8);
  }
}

uint64_t OggGranuleAdvance(const uint8_t* d, size_t n, int64_t& previous) {
  uint64_t advance = 0;
  size_t at = 0;
  // Each page is a 27-byte header followed by a lacing table of d[at + 26] bytes, whose sum is the
  // body length. The granule is the 64-bit little-endian value at offset 6.
  while (at + 27 <= n) {
    if (d[at] != 'O' || d[at + 1] != 'g' || d[at + 2] != 'g' || d[at + 3] != 'S') break;
    int64_t granule = 0;
    for (int i = 7; i >= 0; --i)
      granule = static_cast<int64_t>(static_cast<uint64_t>(granule) << 8 | d[at + 6 + i]);
    const size_t segments = d[at + 26];
    if (at + 27 + segments > n) break;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += d[at + 27 + i];
    if (at + 27 + segments + body > n) break;  // a cut page is not counted
    // A negative granule marks a page with no position. Example: with previous at 1000, pages at
    // 1500 then 2100 give an advance of 1100 and leave previous at 2100. A position not above
    // previous is stored but adds nothing.
    if (granule >= 0) {
      if (previous >= 0 && granule > previous) advance += static_cast<uint64_t>(granule - previous);
      previous = granule;
    }
    at += 27 + segments + body;
  }
  return advance;
}

std::optional<uint32_t> MpegAudioFrameSamples(const uint8_t* d, size_t n) {
  if (n < 4 || d[0] != 0xFF || (d[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (d[1] >> 3) & 3;  // 3 = MPEG-1, 2 = MPEG-2, 0 = MPEG-2.5
  const int layer = (d[1] >> 1) & 3;    // 3 = I, 2 = II, 1 = III
  // Version value 1 and layer value 0 are reserved. Layer III gives 1152 for MPEG-1 and 576 for
  // MPEG-2 and 2.5.
  if (version == 1 || layer == 0) return std::nullopt;
  if (layer == 3) return 384;
  if (layer == 2) return 1152;
  return version == 3 ? 1152 : 576;
}

std::optional<SubpictureInfo> ParseSubpicture(const uint8_t* d, size_t n) {
  if (n < 4) return std::nullopt;
  // The first two bytes give the packet length and the next two the offset of the first control
  // sequence. All reads stop at the smaller of that length and n.
  const size_t total = size_t{d[0]} << 8 | d[1];
  const size_t limit = total < n ? total : n;
  size_t seq = size_t{d[2]} << 8 | d[3];
  SubpictureInfo info;
  bool have_area = false;
  // Each control sequence names the next; they only move forward, so the walk ends.
  for (int count = 0; count < 256; ++count) {
    if (seq + 4 > limit) return std::nullopt;
    // Delays count units of 1024 ticks of a 90 kHz clock, so a stored 100 becomes about 1137.8 ms.
    const double delay_ms = static_cast<double>(size_t{d[seq]} << 8 | d[seq + 1]) * 1024.0 / 90.0;
    const size_t next = size_t{d[seq + 2]} << 8 | d[seq + 3];
    size_t at = seq + 4;
    bool end = false;
    while (!end) {
      if (at >= limit) return std::nullopt;
      const uint8_t cmd = d[at++];
      // Commands 0x00 and 0x01 set the start and 0x02 sets the stop, while 0x03, 0x04 and 0x06
      // only skip their argument bytes. 0x05 packs four 12-bit coordinates into six bytes, and
      // 0xFF ends the sequence; any other byte fails the whole packet.
      switch (cmd) {
        case 0x00:
        case 0x01:
          info.start_ms = delay_ms;
          break;
        case 0x02:
          info.stop_ms = delay_ms;
          break;
        case 0x03:
        case 0x04:
          at += 2;
          break;
        case 0x05:
          if (at + 6 > limit) return std::nullopt;
          info.x1 = d[at] << 4 | d[at + 1] >> 4;
          info.x2 = (d[at + 1] & 0x0F) << 8 | d[at + 2];
          info.y1 = d[at + 3] << 4 | d[at + 4] >> 4;
          info.y2 = (d[at + 4] & 0x0F) << 8 | d[at + 5];
          have_area = true;
          at += 6;
          break;
        case 0x06:
          at += 4;
          break;
        case 0xFF:
          end = true;
          break;
        default:
          return std::nullopt;
      }
    }
    // A next offset that is not beyond the current one ends the walk, so a sequence that names
    // itself is the last.
    if (next <= seq) break;
    seq = next;
  }
  // A packet with times but no 0x05 command has no area to report and is treated as malformed.
  if (!have_area) return std::nullopt;
  return info;
}

}  // namespace koa::outside
