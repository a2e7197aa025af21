// Audio track descriptions and the audio format headers (WAVEFORMATEX with its codec extension).
#pragma once

#include <cstdint>
#include <vector>

#include "mkvstore/reader/element_container.h"

namespace koa::mkv {

class FrameHandlerAAC;

// The 18-byte WAVEFORMATEX head, little-endian on the wire.
struct WaveFormatEx {
  uint16_t wFormatTag = 0;
  uint16_t nChannels = 0;
  uint32_t nSamplesPerSec = 0;
  uint32_t nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0;
  uint16_t wBitsPerSample = 0;
  uint16_t cbSize = 0;
  static constexpr size_t kSize = 18;
  void Write(uint8_t* out) const;
  static WaveFormatEx Read(const uint8_t* in);
};

void PutLe16(uint8_t* p, uint16_t v);
void PutLe32(uint8_t* p, uint32_t v);

// Replaces a Vorbis channel mask that does not fit the channel count by the usual mask for that count.
uint32_t ConsistentChannelMask(uint32_t mask, uint32_t channels);

class AudioTrackDescription {
 public:
  // Codec pair
  void SetCodec(int32_t code, int32_t subtype) {
    codec_ = code;
    subtype_ = subtype;
  }
  int32_t Codec() const { return codec_; }
  int32_t Subtype() const { return subtype_; }
  bool CodecKnown() const { return codec_ != -1; }
  uint32_t channel_mask = 0;
  uint32_t channels = 0;
  double sampling_frequency = 0.0;
  int32_t bit_depth = 0;
  uint16_t language = 0;

  // Bit depth, with 0 or below read (and stored) as 16.
  int32_t BitDepth() {
    if (bit_depth <= 0) bit_depth = 16;
    return bit_depth;
  }
  const Bytes& FormatHeader() const { return header_; }
  bool HasFormatHeader() const { return !header_.empty(); }

  void SetHeaderRaw(const uint8_t* bytes, size_t size) { header_.assign(bytes, bytes + size); }
  void SetHeader(const WaveFormatEx& wf, const uint8_t* extension);  // 18 + cbSize bytes
  void BuildMp3Header(WaveFormatEx wf);
  void BuildMpeg1Header(WaveFormatEx wf, int32_t subtype);
  void BuildVorbisHeader(WaveFormatEx wf);
  void BuildDtsHeader(WaveFormatEx wf);
  void BuildAacHeader(WaveFormatEx wf, const FrameHandlerAAC& handler);
  // A_MS/ACM: the codec private is a whole WAVEFORMATEX; false when it is shorter than 18 bytes.
  bool BuildAcmHeader(const Bytes& codec_private);

 private:
  int32_t codec_ = -1;
  int32_t subtype_ = -1;
  Bytes header_;
};

}  // namespace koa::mkv
