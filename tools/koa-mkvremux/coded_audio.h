// koa-mkvremux: how each track is written: the video and audio formats of the new file, and the
// coded audio frames (split, counted, made of silence) that carried tracks are written with.
#pragma once

#include "tools/koa-mkvremux/tracks.h"

namespace koa::remux {

// The format the video track is written with: FOURCC, codec type and the decoder configuration.
ComPtr<IKOAVideoFormat> WriteVideoFormat(const TrackInfo& t, IKOAVideoFormat* source);

// How an audio track is written: the codec of the new track, and whether its frames are carried as
// they are.
struct AudioPlan {
  LONG tag = 1;
  bool carry = false;
};

// The profile of an AAC track: from its CodecID, or from the AudioSpecificConfig.
int AacObjectType(const TrackInfo& t);

AudioPlan PlanAudio(const TrackInfo& t, bool webm);

// The audio format a track is written with.
ComPtr<IUnknown> WriteAudioFormat(const TrackInfo& t, const AudioPlan& plan, LONG rate, LONG channels,
                                  LONG bits);

// Length of the MPEG audio frame at p, or 0 without a valid header.
size_t MpegFrameLength(const uint8_t* p, size_t n);

// An audio buffer of compressed frames: the WAVEFORMATEX of the tag, then the bytes. One buffer per
// track is filled again for every frame (the writer copies what it keeps), growing when a frame needs it.
struct ReusedBuffer {
  ComPtr<IMediaData> media;
  size_t capacity = 0;
};

ComPtr<IUnknown> CodedBuffer(ReusedBuffer& b, LONG tag, LONG rate, LONG channels, const uint8_t* data,
                             size_t size, double ms, LONG bits = 16);

// Samples in one frame of a carried codec whose frames all last alike (AAC, MPEG audio), or 0 (Vorbis).
long SamplesPerFrame(LONG tag);

// Splits coded audio into its frames: ADTS frames (AAC) by their header's length, MPEG audio frames by
// theirs. An empty list when the bytes do not split into whole frames.
std::vector<std::vector<uint8_t>> SplitFrames(LONG tag, const std::vector<uint8_t>& bytes);

// Whether a frame decodes without the frames before it. An MPEG audio layer III frame may take the
// start of its main data from the frames before it (main_data_begin, the side information's first
// bits): after frames of inserted silence such a frame would decode wrong.
bool StandsAlone(LONG tag, const uint8_t* p, size_t n);

// n frames of coded silence for a carried AAC or MPEG audio track, made by the outside audio
// converter from zero samples with the track's own format (rate, channels, codec), so that they play
// in the track's decoder. Fewer than n (none) when the codec cannot make them.
std::vector<std::vector<uint8_t>> SilentFrames(IUnknown* format, LONG tag, LONG rate, LONG channels, long n);

}  // namespace koa::remux
