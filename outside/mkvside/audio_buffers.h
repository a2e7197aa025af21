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

}  // namespace koa::outside::mkvside
