// Audio buffers as the audio converter and codec hand them out: PCM after its format header, coded
// packets after theirs, samples at a stream's sample size, and PCM buffers into an encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "outside/mkvside/audio_encoder.h"
#include "outside/mkvside/side_objects.h"

namespace koa::outside::mkvside {

// An audio buffer: the 18-byte header of 16-bit (or the input's) PCM, then the samples (silence where
// there are none).
ComPtr<IMediaData> NewPcmBuffer(LONG rate, LONG channels, LONG bits, const BYTE* pcm, size_t bytes);

// An audio buffer of coded audio: a WAVEFORMATEX of the tag (MPEG layer 3 with its 12-byte
// extension) followed by the packets, lasting as long as their samples.
ComPtr<IMediaData> NewCodedBuffer(LONG tag, LONG rate, LONG channels,
                                  const std::vector<EncodedPacket>& packets);

// Decoded samples (full scale in 32 bits) at the sample size the stream is read with (8, 16, 24 or 32
// bits, as the silence the reader puts between them has), rounded to the nearest step.
std::vector<BYTE> AtSampleSize(const std::vector<int32_t>& pcm, LONG bits);

// PCM of 8, 16, 24 or 32 bits as 16-bit samples (the high bits).
bool To16Bit(const BYTE* p, size_t bytes, LONG bits, std::vector<int16_t>& out);

// Encodes one PCM buffer (a WAVEFORMATEX of PCM and the samples); the encoder is made on first use for
// the buffer's rate and channels.
// No input is the end of the stream: what the encoder still holds comes out.
HRESULT EncodePcm(IUnknown* input, LONG tag, LONG bitrate, std::unique_ptr<AudioEncoder>& encoder,
                  std::vector<EncodedPacket>& packets, LONG& rate, LONG& channels);

// Keeps decoded audio on its frames' time stamps where frames are missing. A frame stamped at least half
// a frame later than the samples so far reach (the first of a laced block, whose frames share its
// stamp) follows a hole (frames lost to damage, or one the decoder could not read): silence of the
// hole's length in whole frames goes before it, as carried audio gets, so that what follows keeps its
// time. The first frames after a start or a seek only set where the track stands (a late start is the
// reader's to fill), and nothing changes where no frame is missing. Silence put in for a frame whose own
// stamp was wrong (the frames after it are stamped where the samples were) is taken back from them.
class AudioHoles {
 public:
  void Reset() { starts_ = 0; }
  // A frame stamped `time_ms` that decoded to `samples` sample frames of `channels` at `rate`: the
  // sample frames of silence to put before it (> 0), or of its first samples to leave out (< 0).
  int64_t Adjust(double time_ms, int64_t samples, LONG rate, LONG channels);
  // Puts `adjust` sample frames of silence before the decoded samples (or leaves out as many).
  static void Apply(int64_t adjust, LONG channels, std::vector<int32_t>& pcm);

 private:
  // The longest hole filled, in samples of all channels (a few minutes): a longer one is closed up.
  static constexpr int64_t kMostSilence = int64_t{1} << 24;
  int starts_ = 0;       // frames that gave samples since the start (counted up to 2)
  double reach_ = 0;     // where the samples so far reach, in sample frames of the stamps' time
  double stamp_ = 0;     // the time stamp of the last frame held against the samples
  int64_t frame_ = 0;    // the sample frames of the last frame that had any
  int64_t filled_ = 0;   // silence put in since the last frame that came on time
  bool jumped_ = false;  // the last frame was stamped further on than silence is put in for
  double jumped_reach_ = 0;
};

}  // namespace koa::outside::mkvside
