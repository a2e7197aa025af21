// Audio encoders behind the outside audio converter and codec when they write: AAC (with ADTS
// headers), MPEG audio layers II and III, AC-3 and Vorbis, all through libavcodec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace koa::outside {

struct EncodedPacket {
  std::vector<uint8_t> data;
  int64_t samples = 0;  // samples per channel the packet stands for
};

class AudioEncoder {
 public:
  // nullptr when the tag has no encoder here or the library refuses the settings.
  static std::unique_ptr<AudioEncoder> Create(uint16_t format_tag, int rate, int channels, int bitrate);
  virtual ~AudioEncoder() = default;
  // Interleaved 16-bit samples in; every finished packet appended to `out`. False on an encoder error.
  virtual bool Encode(const int16_t* pcm, size_t frames, std::vector<EncodedPacket>& out) = 0;
  // End of the stream: the samples still held (padded with silence to a whole frame) and whatever
  // the encoder delays come out. Nothing more may be encoded afterwards.
  virtual bool Flush(std::vector<EncodedPacket>& out) = 0;
  // The codec's set-up bytes (Vorbis: the three header packets, Xiph-laced).
  virtual const std::vector<uint8_t>& Header() const = 0;
};

// The 7-byte ADTS header of an AAC LC frame of `payload` bytes.
void AdtsHeader(uint8_t (&h)[7], int rate, int channels, size_t payload);

}  // namespace koa::outside
