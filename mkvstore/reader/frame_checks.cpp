#include "mkvstore/reader/frame_checks.h"

#include <algorithm>

namespace koa::mkv {

namespace {

// Samples at 48 kHz of one frame of each Opus configuration (the TOC byte's top five bits).
int OpusFrameSamples(uint8_t toc) {
  const int config = toc >> 3;
  if (config < 12) return (config & 3) == 3 ? 2880 : 480 << (config & 3);  // SILK: 10, 20, 40, 60 ms
  if (config < 16) return 480 << (config & 1);                             // Hybrid: 10, 20 ms
  return 120 << (config & 3);                                              // CELT: 2.5 to 20 ms
}

// A frame length of one or two bytes at p (of n); 0 bytes used when they are not there.
size_t OpusLength(const uint8_t* p, size_t n, size_t& length) {
  if (n < 1) return 0;
  if (p[0] < 252) {
    length = p[0];
    return 1;
  }
  if (n < 2) return 0;
  length = size_t{p[1]} * 4 + p[0];
  return 2;
}

// A code 3 packet: the frame count byte, the padding and the frame lengths against its size.
int OpusCode3Samples(const uint8_t* p, size_t size, size_t avail, int frame) {
  if (size < 2 || avail < 2) return -1;
  const bool vbr = p[1] & 0x80;
  bool padded = p[1] & 0x40;
  const size_t count = p[1] & 0x3F;
  if (count == 0 || count * static_cast<size_t>(frame) > 5760) return -1;  // at most 120 ms
  size_t at = 2, padding = 0;
  while (padded) {
    if (at >= avail) return -1;
    const uint8_t b = p[at++];
    padding += b == 255 ? 254 : b;
    padded = b == 255;
  }
  if (at + padding > size) return -1;
  size_t left = size - at - padding;  // the frames' bytes, their lengths included
  if (!vbr) {
    if (left % count != 0 || left / count > 1275) return -1;
    return static_cast<int>(count) * frame;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t length = 0;
    const size_t used = OpusLength(p + at, std::min(avail, size) - std::min(avail, at), length);
    if (used == 0 || used > left || length > left - used) return -1;
    at += used;
    left -= used + length;
  }
  if (left > 1275) return -1;
  return static_cast<int>(count) * frame;
}

size_t ILog(size_t v) {
  size_t n = 0;
  for (; v; v >>= 1) ++n;
  return n;
}

// The bits of a Vorbis packet read from its end towards its start: Vorbis packs each field from its
// lowest bit up, so read backwards a field comes out highest bit first.
class BackwardBits {
 public:
  BackwardBits(const uint8_t* p, size_t n) : p_(p), left_(n * 8) {}
  size_t Left() const { return left_; }
  uint32_t Take(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits && left_ > 0; ++i) {
      --left_;
      v = v << 1 | ((p_[left_ / 8] >> (left_ % 8)) & 1);
    }
    return v;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

// The modes at the end of a set-up header: read from its framing bit backwards, a run of
// (mapping < 64, transform 0, window 0, block flag) ended by a count that matches it.
bool ReadModesBackwards(const uint8_t* setup, size_t n, std::vector<uint8_t>& long_block) {
  BackwardBits bits(setup, n);
  while (bits.Left() > 0 && bits.Take(1) == 0) {
  }
  std::vector<uint8_t> flags;  // last mode first
  size_t found = 0;
  while (bits.Left() >= 41 + 6 && flags.size() < 64) {
    if (bits.Take(8) > 63 || bits.Take(16) != 0 || bits.Take(16) != 0) break;
    flags.push_back(static_cast<uint8_t>(bits.Take(1)));
    BackwardBits count = bits;
    if (count.Take(6) + 1 == flags.size()) found = flags.size();
  }
  if (found == 0) return false;
  flags.resize(found);
  long_block.assign(flags.rbegin(), flags.rend());
  return true;
}

}  // namespace

int OpusPacketSamples(const uint8_t* p, size_t size) {
  if (size < 1 || !p) return -1;
  const int frame = OpusFrameSamples(p[0]);
  const size_t avail = OpusHeadBytes(size);
  switch (p[0] & 3) {
    case 0:
      return size - 1 <= 1275 ? frame : -1;
    case 1:
      return (size - 1) % 2 == 0 && (size - 1) / 2 <= 1275 ? 2 * frame : -1;
    case 2: {
      size_t length = 0;
      const size_t used = OpusLength(p + 1, avail - 1, length);
      if (used == 0 || length > size - 1 - used || size - 1 - used - length > 1275) return -1;
      return 2 * frame;
    }
    default:
      return OpusCode3Samples(p, size, avail, frame);
  }
}

VorbisModes ReadVorbisModes(const std::vector<uint8_t>& cp) {
  VorbisModes m;
  // Xiph lacing of three packets: their count less one, then the sizes of the first two.
  if (cp.size() < 3 || cp[0] != 2) return m;
  size_t at = 1, sizes[2] = {0, 0};
  for (size_t& s : sizes) {
    while (at < cp.size() && cp[at] == 255) s += cp[at++];
    if (at >= cp.size()) return m;
    s += cp[at++];
  }
  if (sizes[0] < 30 || at + sizes[0] + sizes[1] >= cp.size()) return m;
  const uint8_t* id = cp.data() + at;
  const uint8_t* setup = id + sizes[0] + sizes[1];
  const size_t setup_size = cp.size() - at - sizes[0] - sizes[1];
  if (id[0] != 1 || setup[0] != 5 || setup_size < 7) return m;
  m.blocksize[0] = 1u << (id[28] & 0x0F);
  m.blocksize[1] = 1u << (id[28] >> 4);
  m.valid = ReadModesBackwards(setup + 7, setup_size - 7, m.long_block);
  return m;
}

uint32_t VorbisPacketBlocksize(const VorbisModes& m, const uint8_t* p, size_t size) {
  if (!m.valid || size == 0 || (p[0] & 1)) return 0;
  const size_t bits = ILog(m.long_block.size() - 1);
  const size_t mode = (p[0] >> 1) & ((1u << bits) - 1);
  if (mode >= m.long_block.size()) return 0;
  return m.blocksize[m.long_block[mode] ? 1 : 0];
}

int FlacFrameSamples(const uint8_t* p, size_t avail) {
  if (avail < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return -1;
  const int bs_code = p[2] >> 4, rate_code = p[2] & 0x0F;
  if (bs_code == 0 || rate_code == 15 || (p[3] >> 4) > 10 || ((p[3] >> 1) & 7) == 3 || (p[3] & 1)) return -1;
  size_t at = 4;
  // The frame or sample number, coded as UTF-8 is (up to seven bytes).
  int extra = 0;
  if (p[at] >= 0xC0) {
    extra = p[at] >= 0xFE   ? 6
            : p[at] >= 0xFC ? 5
            : p[at] >= 0xF8 ? 4
            : p[at] >= 0xF0 ? 3
            : p[at] >= 0xE0 ? 2
                            : 1;
    if (p[at] == 0xFF) return -1;
  } else if (p[at] >= 0x80) {
    return -1;
  }
  ++at;
  for (int i = 0; i < extra; ++i, ++at)
    if (at >= avail || (p[at] & 0xC0) != 0x80) return -1;
  int samples = bs_code == 1   ? 192
                : bs_code <= 5 ? 576 << (bs_code - 2)
                : bs_code >= 8 ? 256 << (bs_code - 8)
                               : 0;
  const size_t bs_bytes = bs_code == 6 ? 1 : bs_code == 7 ? 2 : 0;
  const size_t rate_bytes = rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0;
  if (at + bs_bytes + rate_bytes >= avail) return -1;
  if (bs_bytes == 1) samples = p[at] + 1;
  if (bs_bytes == 2) samples = (p[at] << 8 | p[at + 1]) + 1;
  at += bs_bytes + rate_bytes;
  uint8_t crc = 0;
  for (size_t i = 0; i < at; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
  }
  return crc == p[at] ? samples : -1;
}

bool Mpeg4VisualFrameOk(const uint8_t* p, size_t avail, uint64_t size) {
  if (avail < 4 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
  for (size_t i = 0; i + 3 < avail; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB6) return true;
  return false;
}

AacConfig ReadAacConfig(const std::vector<uint8_t>& cp) {
  AacConfig c;
  size_t bit = 0;
  auto bits = [&](int n) -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      if (bit / 8 >= cp.size()) return ~uint32_t{0};
      v = v << 1 | ((cp[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
  };
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  auto rate = [&]() -> uint32_t {
    const uint32_t index = bits(4);
    if (index == 15) return bits(24);
    return index < 13 ? kRates[index] : 0;
  };
  auto object_type = [&]() -> uint32_t {
    const uint32_t type = bits(5);
    return type == 31 ? 32 + bits(6) : type;
  };
  uint32_t type = object_type();
  const uint32_t core = rate();
  bits(4);                        // channel configuration
  if (type == 5 || type == 29) {  // SBR, PS: the core's own type follows
    rate();
    type = object_type();
  }
  const uint32_t frame_length_flag = bits(1);
  // The general audio types, whose frames end with an END element.
  if (type < 1 || type > 4 || core == 0 || core == ~uint32_t{0} || frame_length_flag > 1) return c;
  c.valid = true;
  c.rate = core;
  c.frame_samples = frame_length_flag ? 960 : 1024;
  return c;
}

bool AacFrameEndOk(const uint8_t* tail, size_t n) {
  uint32_t v = n == 2 ? uint32_t{tail[0]} << 8 | tail[1] : tail[0];
  if ((v & 0xFF) == 0) return false;  // at most 7 bits of alignment
  while ((v & 1) == 0) v >>= 1;
  return (v & 7) == 7;
}

bool IsMpeg4VisualCodec(const std::string& codec, uint32_t fourcc) {
  if (codec == "V_MPEG4/ISO/SP" || codec == "V_MPEG4/ISO/ASP" || codec == "V_MPEG4/ISO/AP") return true;
  if (codec != "V_MS/VFW/FOURCC") return false;
  for (const char* f : {"XVID", "DIVX", "DX50", "FMP4", "MP4V"}) {
    const uint32_t v = uint32_t(uint8_t(f[0])) | uint32_t(uint8_t(f[1])) << 8 |
                       uint32_t(uint8_t(f[2])) << 16 | uint32_t(uint8_t(f[3])) << 24;
    if (v == fourcc) return true;
  }
  return false;
}

const char* FramesName(TrackFrames::Kind kind) {
  switch (kind) {
    case TrackFrames::kMpegAudio:
      return "MPEG audio";
    case TrackFrames::kAc3:
      return "AC-3";
    case TrackFrames::kAac:
      return "AAC";
    case TrackFrames::kOpus:
      return "Opus";
    case TrackFrames::kVorbis:
      return "Vorbis";
    case TrackFrames::kPcm:
      return "PCM";
    case TrackFrames::kFlac:
      return "FLAC";
    case TrackFrames::kAvc:
      return "H.264";
    case TrackFrames::kMpeg4Visual:
      return "MPEG-4 part 2";
    default:
      return "";
  }
}

size_t MpegFrame(const uint8_t* h, uint32_t& samples) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  static const int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  static const int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = 4 - ((h[1] >> 1) & 3);
  const int bi = h[2] >> 4, ri = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
  if (version == 1 || layer == 4 || bi == 0 || bi == 15 || ri == 3) return 0;
  const int v = version == 3 ? 0 : 1;
  const int rate = kRates[version == 3 ? 0 : version == 2 ? 1 : 2][ri];
  const int kbps = kBitrates[v][layer - 1][bi];
  samples = layer == 1 ? 384 : layer == 3 && v == 1 ? 576 : 1152;
  if (layer == 1) return static_cast<size_t>((12 * kbps * 1000 / rate + pad) * 4);
  return static_cast<size_t>((layer == 3 && v == 1 ? 72 : 144) * kbps * 1000 / rate + pad);
}

namespace {

// Whether the NAL unit lengths of an AVC frame of `size` bytes at `at` add up to it exactly.
bool AvcLengthsAddUp(const ReadAt& read, uint64_t at, uint64_t size, int length_size) {
  uint8_t b[5];
  const size_t n = static_cast<size_t>(length_size);
  uint64_t pos = 0;
  for (int units = 0; pos < size; ++units) {
    if (units == 4096) return true;  // no encoder cuts a frame so fine: nothing more is said
    if (size - pos < n + 1 || !read(at + pos, n + 1, b)) return false;
    uint64_t length = 0;
    for (size_t i = 0; i < n; ++i) length = length << 8 | b[i];
    if ((b[n] & 0x80) || length == 0 || length > size - pos - n) return false;  // forbidden bit set
    pos += n + length;
  }
  return true;
}

// What a lace of MPEG audio or AC-3 frames lasts: the frames in it, each by its own header's length,
// must fill it exactly; -2 when they do not (free format, a frame cut in two laces: not timed), -1
// when the first does not start with the codec's sync word.
constexpr int64_t kUnknownSamples = -2;

// Length and samples of the AC-3 or E-AC-3 syncframe whose header is `h` (6 bytes), 0 length when it
// is none. A dependent E-AC-3 substream adds no time of its own.
size_t Ac3Frame(const uint8_t* h, uint32_t& samples) {
  if (h[0] != 0x0B || h[1] != 0x77) return 0;
  const int bsid = h[5] >> 3;
  if (bsid <= 10) {
    static const int kKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                  192, 224, 256, 320, 384, 448, 512, 576, 640};
    const int fscod = h[4] >> 6, code = h[4] & 0x3F;
    if (fscod == 3 || code >= 38) return 0;
    const int kbps = kKbps[code / 2];
    const int words = fscod == 0 ? 2 * kbps : fscod == 2 ? 3 * kbps : kbps * 960 / 441 + (code & 1);
    samples = 1536;
    return static_cast<size_t>(words) * 2;
  }
  if (bsid > 16) return 0;
  const int strmtyp = h[2] >> 6;
  const int fscod = h[4] >> 6, numblkscod = (h[4] >> 4) & 3;
  samples = strmtyp == 1 ? 0 : 256u * (fscod == 3 ? 6u : numblkscod == 3 ? 6u : numblkscod + 1u);
  return ((size_t{h[2]} & 7) << 8 | h[3]) * 2 + 2;
}

int64_t SyncedSamples(const TrackFrames& t, const ReadAt& read, uint64_t at, uint64_t size) {
  uint8_t h[6];
  int64_t samples = 0;
  for (uint64_t pos = 0; pos < size;) {
    if (size - pos < sizeof h || !read(at + pos, sizeof h, h)) return pos == 0 ? 0 : kUnknownSamples;
    uint32_t n = 0;
    const size_t length = t.kind == TrackFrames::kMpegAudio ? MpegFrame(h, n) : Ac3Frame(h, n);
    if (length == 0) {
      if (pos != 0) return kUnknownSamples;
      const bool synced = t.kind == TrackFrames::kMpegAudio ? h[0] == 0xFF && (h[1] & 0xE0) == 0xE0
                                                            : h[0] == 0x0B && h[1] == 0x77;
      return synced ? kUnknownSamples : -1;
    }
    if (length > size - pos) return kUnknownSamples;
    samples += n;
    pos += length;
  }
  return samples;
}

// One frame against its codec: its samples (0 where not timed), -1 when it fails, kUnknownSamples
// when it does not fail but its length is not known.
int64_t CheckFrame(const TrackFrames& t, const ReadAt& read, uint64_t at, uint64_t size,
                   uint32_t& vorbis_prev) {
  uint8_t head[kMpeg4VisualHead];
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
  switch (t.kind) {
    case TrackFrames::kMpegAudio:
    case TrackFrames::kAc3:
      if (size < 2 || !read(at, 2, head)) return kUnknownSamples;
      if (t.kind == TrackFrames::kMpegAudio ? head[0] != 0xFF || (head[1] & 0xE0) != 0xE0
                                            : head[0] != 0x0B || head[1] != 0x77)
        return -1;
      return SyncedSamples(t, read, at, size);
    case TrackFrames::kAac: {
      if (size == 0) return -1;
      const size_t n = size >= 2 ? 2 : 1;
      if (!read(at + size - n, n, head)) return kUnknownSamples;
      return AacFrameEndOk(head, n) ? static_cast<int64_t>(t.aac_samples) : -1;
    }
    case TrackFrames::kOpus:
      if (size == 0 ||
          !read(at, OpusHeadBytes(static_cast<size_t>(std::min<uint64_t>(size, 1u << 20))), head))
        return -1;
      return OpusPacketSamples(head, static_cast<size_t>(std::min<uint64_t>(size, 1u << 20)));
    case TrackFrames::kVorbis: {
      if (size == 0 || !read(at, 1, head)) return -1;
      const uint32_t bs = VorbisPacketBlocksize(t.vorbis, head, 1);
      const uint32_t prev = vorbis_prev;
      vorbis_prev = bs;
      if (bs == 0) return -1;
      return prev ? prev / 4 + bs / 4 : 0;
    }
    case TrackFrames::kPcm:
      return t.block_align && size % t.block_align == 0 ? static_cast<int64_t>(size / t.block_align) : -1;
    case TrackFrames::kFlac:
      if (!read(at, std::min<size_t>(want, 16), head)) return -1;
      return FlacFrameSamples(head, std::min<size_t>(want, 16));
    case TrackFrames::kAvc:
      return AvcLengthsAddUp(read, at, size, t.avc_length_size) ? 0 : -1;
    case TrackFrames::kMpeg4Visual:
      if (!read(at, want, head)) return -1;
      return Mpeg4VisualFrameOk(head, want, size) ? 0 : -1;
    default:
      return 0;
  }
}

}  // namespace

FramesVerdict CheckFrames(const TrackFrames& t, const ReadAt& read, uint64_t at,
                          const std::vector<uint64_t>& sizes, uint32_t& vorbis_prev) {
  FramesVerdict v;
  int64_t samples = 0;
  // A Vorbis block whose first packet follows no known packet lasts an unknown time.
  bool timed = t.Timed() && (t.kind != TrackFrames::kVorbis || vorbis_prev != 0);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int64_t n = CheckFrame(t, read, at, sizes[i], vorbis_prev);
    if (n == -1 && v.bad++ == 0) v.first_bad = i;
    if (n == kUnknownSamples) timed = false;
    if (n >= 0) samples += n;
    at += sizes[i];
  }
  if (timed && v.bad == 0) v.samples = samples;
  return v;
}

}  // namespace koa::mkv
