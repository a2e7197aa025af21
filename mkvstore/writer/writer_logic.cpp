/*
 * These are stateless helpers the writer calls for each track and each buffer. Codec IDs come from
 * comparing upper-cased FOURCCs or format tags. Audio block durations and frame counts come from
 * one samples-per-block table. Coded audio buffers are cut into frame spans, either by parsing
 * each ADTS or MPEG audio header or by dividing the buffer equally. BuildVobSubIndex and AacConfig
 * produce codec private text and bytes.
 */
#include "mkvstore/writer/writer_logic.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "mkvstore/common/vobsub_palette.h"

namespace koa::mkvw {

// Each of the four bytes is upper-cased on its own and non-letters pass unchanged, so "h264" and
// "H264" compare equal.
uint32_t UpperFourCC(uint32_t v) {
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t c = static_cast<uint8_t>(v >> (8 * i));
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    out |= uint32_t{c} << (8 * i);
  }
  return out;
}

namespace {
// The first character goes into the lowest byte, the same byte order UpperFourCC walks, so
// literals compare directly with its result.
constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
}  // namespace

std::string VideoCodecId(uint32_t fourcc) {
  const uint32_t f = UpperFourCC(fourcc);
  if (f == Tag("VP8 ")) return "V_VP8";
  if (f == Tag("AVC1") || f == Tag("H264")) return "V_MPEG4/ISO/AVC";
  // MPEG video with B-frames keeps its presentation times only in a native track: a Video-for-Windows
  // track's block times are read as decoding times.
  if (f == Tag("MPG1")) return "V_MPEG1";
  if (f == Tag("MPG2")) return "V_MPEG2";
  if (f == Tag("MP4V")) return "V_MPEG4/ISO/ASP";
  return "V_MS/VFW/FOURCC";
}

// Unknown tags get an empty codec ID and zero samples per block; two tags share the AC-3 row.
AudioCodecRow AudioCodecFor(uint16_t tag) {
  switch (tag) {
    case 0x0001:
      return {"A_PCM/INT/LIT", 0};
    case 0x0050:
      return {"A_MPEG/L2", 1152};
    case 0x0055:
      return {"A_MPEG/L3", 1152};
    case 0xA106:
      return {"A_AAC", 1024};
    case 0x674F:
      return {"A_VORBIS", 0};
    case 0x2000:
    case 0x0092:
      return {"A_AC3", 1536};
    default:
      return {"", 0};
  }
}

int64_t AudioBlockDuration(uint16_t tag, uint32_t rate, int64_t video_frame_duration) {
  // This tag returns 0 before the lookup; its row alone would fall back to the video frame
  // duration.
  if (tag == 0x674F) return 0;
  const AudioCodecRow row = AudioCodecFor(tag);
  if (row.samples_per_block == 0 || rate == 0) return video_frame_duration;
  // Only the final division truncates, keeping nanosecond precision: 1152 samples at 48000 Hz give
  // 1,000,000 × 1,152,000 / 48000 = 24,000,000 ns, and at 44100 Hz 26,122,448 ns.
  return int64_t{1000000} * (int64_t{row.samples_per_block} * 1000) / rate;
}

// The first threshold the rate passes gives the index: 48000 fails 55425 but exceeds 46008, giving
// 3; anything below 9391 gives 11.
int AacSamplingIndex(uint32_t rate) {
  if (rate > 92016) return 0;
  if (rate > 75131) return 1;
  if (rate > 55425) return 2;
  if (rate > 46008) return 3;
  if (rate > 37565) return 4;
  if (rate > 27712) return 5;
  if (rate > 23003) return 6;
  if (rate > 18782) return 7;
  if (rate > 13855) return 8;
  if (rate >= 11502) return 9;
  if (rate >= 9391) return 10;
  return 11;
}

// A start beyond the last possible match, or any null or empty input, gives -1.
int64_t FindBytes(const uint8_t* data, size_t size, const uint8_t* pattern, size_t pattern_size,
                  size_t start) {
  if (!data || !pattern || size == 0 || pattern_size == 0 || pattern_size > size) return -1;
  for (size_t i = start; i + pattern_size <= size; ++i)
    if (std::memcmp(data + i, pattern, pattern_size) == 0) return static_cast<int64_t>(i);
  return -1;
}

int32_t AudioFrameCount(uint16_t tag, double samples, uint32_t payload, uint16_t block_align, bool first) {
  const int64_t s = static_cast<int64_t>(samples);
  switch (tag) {
    case 0x0055: {
      int32_t f = static_cast<int32_t>(s / 1152);
      // A first buffer may carry one frame fewer than its samples say (the encoder's delay).
      if (first && int64_t{f} * block_align != payload && int64_t{f - 1} * block_align == payload) --f;
      return f;
    }
    case 0x0050:
      return static_cast<int32_t>(s / 1152);
    case 0xA106:
      return static_cast<int32_t>(s / 1024);
    case 0x2000:
    case 0x0092:
      return static_cast<int32_t>(s / 1536);
    default:
      // PCM, Vorbis and unknown tags count each buffer as one frame.
      return 1;
  }
}

std::optional<std::vector<Span>> SplitAdts(const uint8_t* data, size_t size, size_t max_frames) {
  std::vector<Span> out;
  size_t pos = 0;
  // Bytes after max_frames spans are neither cut nor checked.
  while (pos < size && out.size() < max_frames) {
    // Needs 0xFF, then a byte with its top four bits set and bits 2 and 1 clear; a sync pattern
    // inside a payload is never tested because frames are skipped by length.
    if (size - pos < 7 || data[pos] != 0xFF || (data[pos + 1] & 0xF6) != 0xF0) return std::nullopt;
    const bool crc = (data[pos + 1] & 0x01) == 0;
    const size_t header = crc ? 9 : 7;
    // The 13-bit length counts the header, and the span skips it: a 13-byte frame without CRC
    // gives offset pos + 7, size 6.
    const size_t length =
        (size_t{data[pos + 3]} & 0x03) << 11 | size_t{data[pos + 4]} << 3 | data[pos + 5] >> 5;
    if (length <= header || length > size - pos) return std::nullopt;
    out.push_back({pos + header, length - header});
    pos += length;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<Span>> SplitMpegAudio(const uint8_t* data, size_t size, size_t max_frames) {
  static const uint16_t kBitrates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};         // MPEG-2 layers II, III
  static const uint32_t kRates[3] = {44100, 48000, 32000};
  std::vector<Span> out;
  size_t pos = 0;
  while (pos < size && out.size() < max_frames) {
    if (size - pos < 4) return std::nullopt;
    const uint8_t* h = data + pos;
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
    const int version = h[1] >> 3 & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = 4 - (h[1] >> 1 & 3);
    const int bitrate_index = h[2] >> 4, rate_index = h[2] >> 2 & 3, padding = h[2] >> 1 & 1;
    // Rejects reserved version, layer and rate codes and bitrate indexes 0 and 15, keeping every
    // table lookup in range.
    if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
      return std::nullopt;
    const bool mpeg1 = version == 3;
    const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const uint32_t bitrate = kBitrates[table][bitrate_index] * 1000u;
    // Base rates are halved for version 2 and quartered for version 0.
    const uint32_t rate = kRates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    size_t length = 0;
    if (layer == 1) {
      length = (12 * bitrate / rate + padding) * 4;
    } else if (layer == 3 && !mpeg1) {
      length = 72 * bitrate / rate + padding;
    } else {
      length = 144 * bitrate / rate + padding;
    }
    if (length < 4 || length > size - pos) return std::nullopt;
    out.push_back({pos, length});
    pos += length;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<Span>> SplitEqual(size_t size, int32_t frames) {
  // A count below 1, or a size that does not divide evenly, gives nullopt, so 837 bytes in 2 parts
  // is refused.
  if (frames < 1 || size % static_cast<size_t>(frames) != 0) return std::nullopt;
  std::vector<Span> out;
  const size_t each = size / static_cast<size_t>(frames);
  for (int32_t i = 0; i < frames; ++i) out.push_back({each * static_cast<size_t>(i), each});
  return out;
}

std::string BuildVobSubIndex(int32_t width, int32_t height, const uint8_t (&palette)[64]) {
  std::string s;
  char line[256];
  std::snprintf(line, sizeof line, "size: %dx%d\n", width, height);
  s += line;
  s += "org: 0, 25\nscale: 100%, 100%\nalpha: 100%\nsmooth: OFF\nfadein/out: 50, 50\n"
       "align: OFF at LEFT TOP\ntime offset: 0\nforced subs: OFF\npalette:";
  for (int i = 0; i < 16; ++i) {
    const uint32_t v = uint32_t{palette[4 * i]} | uint32_t{palette[4 * i + 1]} << 8 |
                       uint32_t{palette[4 * i + 2]} << 16 | uint32_t{palette[4 * i + 3]} << 24;
    // Colours print as unpadded lowercase hex, comma-separated, with a newline after the
    // sixteenth.
    std::snprintf(line, sizeof line, " %x%s", mkv::ColourFromPaletteEntry(v), i < 15 ? "," : "\n");
    s += line;
  }
  s += "custom colors: OFF, tridx: 0000, colors: 000000, 000000, 000000, 000000";
  return s;
}

std::vector<uint8_t> AacConfig(uint32_t rate, uint32_t channels) {
  const int index = AacSamplingIndex(rate);
  // Object type 2 fills the top five bits, the sampling index spans both bytes, and the channels
  // are masked to four bits: 48000 Hz stereo gives index 3 and the bytes 0x11 0x90.
  return {static_cast<uint8_t>(2 << 3 | index >> 1),
          static_cast<uint8_t>((index & 1) << 7 | (channels & 15) << 3)};
}

}  // namespace koa::mkvw
