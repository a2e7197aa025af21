// What a codec's own bitstream says of a frame as Matroska carries it: whether it is a frame of that
// codec at all (a frame cut wrong, or another track's, is not) and how many samples it lasts. Only
// checks that are exact are made: a frame that fails is never one an encoder could have written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace koa::mkv {

// The samples of an Opus packet at 48 kHz, or -1 when the packet breaks one of the rules every
// packet keeps (its TOC byte, frame count and frame lengths against its size).
int OpusPacketSamples(const uint8_t* packet, size_t size);
// The bytes OpusPacketSamples needs to see of a packet of `size` bytes (the rest is frame data).
inline size_t OpusHeadBytes(size_t size) {
  return size < 400 ? size : 400;
}

// The block sizes of a Vorbis stream and the size of each of its modes, from the three header packets
// Xiph-laced as a Matroska CodecPrivate holds them. `valid` false when the headers cannot be read.
struct VorbisModes {
  bool valid = false;
  uint32_t blocksize[2] = {0, 0};
  std::vector<uint8_t> long_block;  // per mode: 1 when it uses the long block size
};
VorbisModes ReadVorbisModes(const std::vector<uint8_t>& codec_private);
// The block size of an audio packet, or 0 when it is no audio packet of this stream (its type bit
// set, or a mode number beyond the modes of the set-up header).
uint32_t VorbisPacketBlocksize(const VorbisModes& modes, const uint8_t* packet, size_t size);

// The samples of the FLAC frame that starts at `head` (`avail` bytes of it; 16 are enough), or -1
// when it does not start with a frame header whose sync code and CRC-8 hold.
// Length and samples of the MPEG audio frame whose header is `h` (3 bytes), 0 length when it is
// none (free format included).
size_t MpegFrame(const uint8_t* h, uint32_t& samples);

int FlacFrameSamples(const uint8_t* head, size_t avail);

// Whether the first bytes of an MPEG-4 part 2 video frame hold a start code, a VOP's among them.
bool Mpeg4VisualFrameOk(const uint8_t* head, size_t avail, uint64_t size);
// The bytes Mpeg4VisualFrameOk looks at.
inline constexpr size_t kMpeg4VisualHead = 512;

// An AAC track's AudioSpecificConfig (its CodecPrivate): the rate its frames are counted in (the core
// rate where SBR doubles it) and the samples of each frame. `valid` false for what these checks do not
// know (no config, or an object type whose frames do not end with an END element).
struct AacConfig {
  bool valid = false;
  uint32_t rate = 0, frame_samples = 0;
};
AacConfig ReadAacConfig(const std::vector<uint8_t>& codec_private);
// Whether the last bytes of a raw AAC frame (`tail`, `n` of them, at most 2) end it as every frame of
// the general audio object types ends: an END element (three one bits), then zero bits to the byte.
bool AacFrameEndOk(const uint8_t* tail, size_t n);

// The codec IDs whose frames these checks know. `fourcc` is the Video-for-Windows FOURCC, upper-cased.
bool IsMpeg4VisualCodec(const std::string& codec_id, uint32_t fourcc);

// What is known of a track's frames for checking them: the kind of frame, and what the track's
// entry says of them.
struct TrackFrames {
  enum Kind { kNone, kMpegAudio, kAc3, kAac, kOpus, kVorbis, kPcm, kFlac, kAvc, kMpeg4Visual } kind = kNone;
  uint32_t rate = 0;           // samples a second (audio)
  uint32_t aac_samples = 0;    // AAC: samples of each frame (1024, or 960)
  uint32_t frame_samples = 0;  // samples every frame of the track lasts, where the codec fixes it; 0 if not
  uint32_t block_align = 0;    // PCM: bytes of one sample of every channel
  int avc_length_size = 0;     // AVC: bytes of each NAL unit's length
  VorbisModes vorbis;
  bool Timed() const {
    return kind == kOpus || kind == kVorbis || kind == kPcm || kind == kFlac || kind == kMpegAudio ||
           kind == kAc3 || kind == kAac;
  }
};
// The codec's name as a user knows it ("Opus", "AC-3").
const char* FramesName(TrackFrames::Kind kind);

// Reads `n` bytes of the file at `at` into `out`; false when the file does not hold them.
using ReadAt = std::function<bool(uint64_t at, size_t n, uint8_t* out)>;

// The frames of one block against their codec: how many fail (and the first that does), and the
// samples they last when the codec's frames say (-1 otherwise, or when any fails). `vorbis_prev`
// carries a Vorbis track's last block size from block to block (0 at its start).
struct FramesVerdict {
  size_t bad = 0, first_bad = 0;
  int64_t samples = -1;
};
FramesVerdict CheckFrames(const TrackFrames& track, const ReadAt& read, uint64_t first_at,
                          const std::vector<uint64_t>& sizes, uint32_t& vorbis_prev);

}  // namespace koa::mkv
