// Decoders and the video encoder behind the outside objects of the Matroska library, all through
// libavcodec: compressed audio frames to 32-bit PCM (libswresample brings them to the track's rate and
// channels; a 24-bit stream keeps every bit), compressed video frames to BGRA pictures (libswscale), and BGRA
// pictures to the codecs a new file can be written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVFrame;

namespace koa::outside {

// One audio stream. The WAVEFORMATEX tag chooses the codec: MPEG audio layers I to III (0x50, 0x55),
// AC-3 (0x92, 0x2000), DTS (0x08, 0x2001), AAC in ADTS frames (0xA106, 0xFF), Vorbis in Ogg pages
// (0x674F), FLAC (0x24, 0xF1AC; `setup` holds the codec private with the STREAMINFO), Opus (0x704F;
// `setup` holds its identification header, and the pre-skip it names is left out at the start and
// after every Reset). E-AC-3 comes as AC-3: the AC-3 decoder reads both.
class AudioDecoder {
 public:
  static bool Supports(uint32_t tag);
  // nullptr for a tag without a decoder or an unusable rate or channel count.
  static std::unique_ptr<AudioDecoder> Create(uint32_t tag, int rate, int channels,
                                              const std::vector<uint8_t>& setup = {});
  virtual ~AudioDecoder() = default;
  // Decodes the bytes of one block; the samples (interleaved, `channels` per sample frame at `rate`,
  // full scale in 32 bits) are appended to `pcm`. Damaged data yields fewer samples; false only when the
  // decoder cannot go on.
  virtual bool Decode(const uint8_t* data, size_t size, std::vector<int32_t>& pcm) = 0;
  // Forgets what the decoder holds (after a seek).
  virtual void Reset() = 0;
};

// PCM brought to another rate and channel count (libswresample, with its state kept from buffer to
// buffer so a stream resampled in pieces has no seams). Samples are interleaved, full scale in 32 bits.
class PcmResampler {
 public:
  PcmResampler();
  ~PcmResampler();
  PcmResampler(const PcmResampler&) = delete;
  PcmResampler& operator=(const PcmResampler&) = delete;
  // Appends the converted samples to `out`; false when libswresample cannot make this conversion.
  bool Convert(const int32_t* in, size_t frames, int in_rate, int in_channels, int out_rate, int out_channels,
               std::vector<int32_t>& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Splits Ogg pages into the packets of their logical stream; a stream that begins again (a page with
// the beginning-of-stream flag) starts over.
class OggPackets {
 public:
  OggPackets();
  ~OggPackets();
  OggPackets(const OggPackets&) = delete;
  OggPackets& operator=(const OggPackets&) = delete;
  struct Packet {
    std::vector<uint8_t> data;
    int64_t number = 0;  // 0, 1 and 2 are the Vorbis header packets
  };
  // The packets completed by these bytes, in order.
  std::vector<Packet> Feed(const uint8_t* data, size_t size);
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The three Vorbis header packets Xiph-laced, as Matroska keeps them in CodecPrivate.
std::vector<uint8_t> XiphLace(const std::vector<std::vector<uint8_t>>& packets);

// Samples per channel of each Vorbis audio packet, from the stream's headers.
class VorbisPacketClock {
 public:
  explicit VorbisPacketClock(const std::vector<uint8_t>& codec_private);
  ~VorbisPacketClock();
  bool Valid() const { return parser_ != nullptr; }
  int Samples(const uint8_t* packet, size_t size);

 private:
  struct Parser;
  Parser* parser_ = nullptr;
};

// Decoded frames to packed BGRA pictures through libswscale, its context kept while the sizes and
// format stay the same.
class BgraScaler {
 public:
  BgraScaler();
  ~BgraScaler();
  BgraScaler(const BgraScaler&) = delete;
  BgraScaler& operator=(const BgraScaler&) = delete;
  // `frame` scaled to width x height into `out`: width * height * 4 bytes, rows packed top-down, and
  // nothing written past them. False when libswscale cannot make this conversion.
  bool Scale(const AVFrame& frame, int width, int height, uint8_t* out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct DecodedPicture {
  std::vector<uint8_t> bgra;  // width * height * 4 bytes, rows top-down
  int width = 0, height = 0;
  int64_t time_us = 0;
};

// One video stream by its internal codec code (MPEG-1/2 21, MPEG-4 part 2 1, H.264 257 and 8, VC-1
// 277, VP8 25, HuffYUV 275, and the FOURCC codes of the reader's table that libavcodec decodes).
class VideoDecoder {
 public:
  static bool Supports(int32_t code);
  // `setup`: the codec private ("avcC" first for H.264); `bits`: bits per pixel of a
  // Video-for-Windows track. Pictures come out at width x height.
  static std::unique_ptr<VideoDecoder> Create(int32_t code, int width, int height,
                                              const std::vector<uint8_t>& setup, int bits);
  virtual ~VideoDecoder() = default;
  // One compressed frame (null and 0 at the end of the stream: what the decoder holds comes out).
  // Finished pictures are appended to `out` in the decoder's output order.
  virtual bool Decode(const uint8_t* data, size_t size, int64_t time_us,
                      std::vector<DecodedPicture>& out) = 0;
  virtual void Reset() = 0;
};

struct EncodedVideo {
  std::vector<uint8_t> data;
  bool key = false;
  int64_t time_us = 0;
};

// One video stream written from BGRA pictures: codec type 1 (MPEG-4 part 2, configuration in the
// stream), 8 (H.264, avcC configuration and length-prefixed frames), 25 (VP8), 275 (HuffYUV, RGB24).
class VideoEncoder {
 public:
  static bool Supports(int32_t code);
  static std::unique_ptr<VideoEncoder> Create(int32_t code, int width, int height, double frame_rate,
                                              int bitrate);
  virtual ~VideoEncoder() = default;
  // The decoder configuration that goes into the track's CodecPrivate (H.264: the avcC record; HuffYUV:
  // its tables); empty when the stream carries its own.
  virtual const std::vector<uint8_t>& Setup() const = 0;
  // One picture (rows `stride` bytes apart, top-down; a negative stride walks bottom-up), or none at the
  // end of the stream. Finished frames are appended to `out`.
  virtual bool Encode(const uint8_t* bgra, int stride, int64_t time_us, std::vector<EncodedVideo>& out) = 0;
  virtual bool Flush(std::vector<EncodedVideo>& out) = 0;
};

}  // namespace koa::outside
