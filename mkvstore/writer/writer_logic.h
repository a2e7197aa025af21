// Calculations of the writer that need neither COM nor a file: codec IDs, audio frame splitting and
// the VobSub index text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace koa::mkvw {

// The Matroska codec ID for a video FOURCC (compared upper-cased).
std::string VideoCodecId(uint32_t fourcc);
uint32_t UpperFourCC(uint32_t fourcc);

struct AudioCodecRow {
  const char* codec_id;        // empty for an unknown tag
  uint32_t samples_per_block;  // 0: the video frame duration (PCM), or each buffer's own (Vorbis)
};
AudioCodecRow AudioCodecFor(uint16_t format_tag);
// Duration of one block of the track (ns), from the row and the sample rate.
int64_t AudioBlockDuration(uint16_t format_tag, uint32_t sample_rate, int64_t video_frame_duration);

int AacSamplingIndex(uint32_t rate);
// Offset of the first occurrence of the pattern at or after `start`, or -1.
int64_t FindBytes(const uint8_t* data, size_t size, const uint8_t* pattern, size_t pattern_size,
                  size_t start);

// How many frames one coded audio buffer holds.
//   samples: trunc(rate * duration_ms / 1000 + 0.5); block_align: nBlockAlign of the buffer's header;
//   first: the track has not been written to yet.
int32_t AudioFrameCount(uint16_t format_tag, double samples, uint32_t payload, uint16_t block_align,
                        bool first);

struct Span {
  size_t offset, size;
};
// The raw AAC frames of a run of ADTS frames, each cut by its header's frame length. At most
// max_frames are taken. nullopt when the payload is not a run of whole ADTS frames.
std::optional<std::vector<Span>> SplitAdts(const uint8_t* data, size_t size, size_t max_frames);
// A run of whole MPEG audio frames (layers I to III), each cut by its header's bitrate, rate and
// padding. nullopt when the payload is not such a run.
std::optional<std::vector<Span>> SplitMpegAudio(const uint8_t* data, size_t size, size_t max_frames);
// Equal parts; nullopt when size is not a multiple of frames.
std::optional<std::vector<Span>> SplitEqual(size_t size, int32_t frames);

// The VobSub index text for a picture size and the 16 palette entries of the subtitle data format
// (little-endian 32-bit V, U, Y values, as the reader hands them out); the index names their colours.
std::string BuildVobSubIndex(int32_t width, int32_t height, const uint8_t (&palette)[64]);

// AudioSpecificConfig for AAC LC with the given rate and channels (2 bytes).
std::vector<uint8_t> AacConfig(uint32_t rate, uint32_t channels);

}  // namespace koa::mkvw
