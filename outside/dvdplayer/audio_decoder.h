// Decodes the sound of one DVD audio stream (AC-3, DTS, MPEG audio or LPCM) with libavcodec and
// converts it to 48 kHz 16-bit stereo, each piece stamped with its stream time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace koa::dvdplayer {

enum class AudioCoding { kNone, kAc3, kDts, kLpcm, kMpeg };

// The coding of a DVD audio packet: StreamId is the PES stream id, SubId the first payload byte of a
// private stream 1 packet.
AudioCoding AudioCodingOf(int StreamId, int SubId);
// The physical stream number (0..7) of an audio packet.
int AudioStreamNumberOf(int StreamId, int SubId);

class AudioDecoder {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;
  // Samples: interleaved stereo; Pts: 90 kHz stream time of the first sample.
  using Emit = std::function<void(const std::int16_t* Samples, int Frames, std::int64_t Pts)>;

  AudioDecoder();
  ~AudioDecoder();
  // Data is the elementary stream: for private stream 1 the payload after its four header bytes
  // (substream, frame count, access-unit pointer), except LPCM, whose three header bytes stay in.
  // Pts is the packet's 90 kHz time stamp or -1.
  void Feed(AudioCoding Coding, const std::uint8_t* Data, int Size, std::int64_t Pts, const Emit& emit);
  // Forgets partial frames and time (a jump).
  void Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace koa::dvdplayer
