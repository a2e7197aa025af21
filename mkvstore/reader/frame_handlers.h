// Frame handlers: turn the frames of one track into the byte stream the decoders expect.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "mkvstore/reader/data_buffer.h"

namespace koa::mkv {

using Bytes = std::vector<uint8_t>;

// Base of every handler. ProcessFrame's result tells the block reader whether the buffer in place now
// belongs to the caller (a new KOADataBuffer, or null); false means it is still the block's buffer.
class FrameHandlerBase {
 public:
  FrameHandlerBase() = default;
  FrameHandlerBase(const FrameHandlerBase&) = delete;
  FrameHandlerBase& operator=(const FrameHandlerBase&) = delete;
  virtual ~FrameHandlerBase();
  virtual bool ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t timecode_ns);
  virtual bool EndStream();
  virtual void Restart();
  virtual void PushBytes(const uint8_t* bytes, size_t count);
  virtual size_t PopBytes(uint8_t* destination, size_t count);
  // Hands the whole byte queue to the caller and empties it.
  virtual size_t TakeBytes(Bytes& out);
  // At the end of the track: what the handler still holds, as one last frame owned by the caller.
  // False when it holds nothing.
  virtual bool FlushFrame(libmatroska::DataBuffer*& frame) { return false; }
  // True for the Ogg family: an audio seek restarts them instead of ending their stream.
  virtual bool IsOgg() const { return false; }

  // 0 = usable; negative = the construction (or restart) error.
  int32_t State() const { return state_; }
  size_t QueuedBytes() const { return queue_.size(); }

 protected:
  int32_t state_ = 0;
  Bytes queue_;
};

// Puts the header bytes that header stripping removed back in front of every frame.
class FrameHandlerAC3 : public FrameHandlerBase {
 public:
  explicit FrameHandlerAC3(const Bytes* prefix);
  bool ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t timecode_ns) override;

 protected:
  Bytes prefix_;
};

class FrameHandlerAVC : public FrameHandlerAC3 {
 public:
  using FrameHandlerAC3::FrameHandlerAC3;
};

// Big-endian PCM to little-endian, in place.
class FrameHandlerPCM_BE : public FrameHandlerBase {
 public:
  explicit FrameHandlerPCM_BE(int64_t bit_depth);
  bool ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t timecode_ns) override;

 private:
  uint32_t bytes_per_sample_;
};

// FLAC frames pass unchanged; the stream header (codec private) is queued at every restart.
class FrameHandlerFlac : public FrameHandlerBase {
 public:
  explicit FrameHandlerFlac(const Bytes* codec_private);
  void Restart() override;

 private:
  Bytes private_;
};

// Raw AAC frames to ADTS frames.
class FrameHandlerAAC : public FrameHandlerBase {
 public:
  FrameHandlerAAC(int32_t subtype, uint32_t channels, uint32_t sampling_rate, const Bytes* codec_private);
  bool ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t timecode_ns) override;
  // Writes the 7-byte ADTS header for a frame of frame_length bytes (header included).
  void WriteAdtsHeader(uint8_t* out, uint32_t frame_length) const;

  uint32_t SamplingRate() const { return sampling_rate_; }
  uint32_t Channels() const { return channels_; }
  int32_t Mpeg4() const { return mpeg4_; }
  int32_t Profile() const { return profile_; }

 private:
  uint32_t sampling_rate_;
  uint32_t channels_;
  int32_t mpeg4_ = 0;
  int32_t profile_ = 0;
};

int SamplingFrequencyIndex(uint32_t rate);

// Inflates zlib-compressed frames.
class CZLibDecoder : public FrameHandlerBase {
 public:
  // Output stops growing once the output area has reached this many bytes.
  static constexpr size_t kOutputLimit = 10'000'000;
  bool ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t timecode_ns) override;
};

// Packets to Ogg pages through libogg.
class FrameHandlerOGGBase : public FrameHandlerBase {
 public:
  FrameHandlerOGGBase(uint32_t sampling_rate, const Bytes* codec_private);
  ~FrameHandlerOGGBase() override;
  bool ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t timecode_ns) override;
  bool EndStream() override;
  void Restart() override;
  bool IsOgg() const override { return true; }
  bool FlushFrame(libmatroska::DataBuffer*& frame) override;
  virtual void TakePages(Bytes& pages);
  virtual void QueuePages();

 protected:
  ogg_stream_state stream_{};
  bool stream_live_ = false;
  int32_t packet_number_ = 2;
  uint32_t sampling_rate_;
  Bytes private_;
  Bytes pages_;
  bool closed_ = false;
};

class FrameHandlerOGGVorbis : public FrameHandlerOGGBase {
 public:
  FrameHandlerOGGVorbis(uint32_t sampling_rate, const Bytes* codec_private);
  void Restart() override;
};

// Undoes the track's content compression (zlib or header stripping) before its codec handler runs.
class FrameHandlerChain : public FrameHandlerBase {
 public:
  FrameHandlerChain(std::unique_ptr<FrameHandlerBase> content, std::unique_ptr<FrameHandlerBase> codec);
  bool ProcessFrame(libmatroska::DataBuffer*& frame, uint64_t timecode_ns) override;
  bool EndStream() override;
  void Restart() override;
  bool IsOgg() const override { return codec_->IsOgg(); }
  bool FlushFrame(libmatroska::DataBuffer*& frame) override { return codec_->FlushFrame(frame); }
  FrameHandlerBase* Codec() const { return codec_.get(); }

 private:
  std::unique_ptr<FrameHandlerBase> content_;
  std::unique_ptr<FrameHandlerBase> codec_;
};

// Splits Xiph-laced Vorbis headers (count-1 byte, two laced sizes, three packets). Returns 0 and the three
// packets, -10 when the private does not start with 2, -11 when the lacing or the sizes run past the data.
int32_t SplitVorbisHeaders(const Bytes& data, Bytes (&packets)[3]);

}  // namespace koa::mkv
