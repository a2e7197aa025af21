// Small readers of compressed-stream headers that the stand-in decoders need: how many samples an audio
// frame holds, and where a DVD subpicture is shown. Every read is checked against the data's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace koa::outside {

// Samples in one FLAC frame, from its header; nullopt when the bytes are not a frame header.
std::optional<uint32_t> FlacFrameSamples(const uint8_t* data, size_t size);

// Total granule advance of the Ogg pages in the data: the last page's granule position minus
// `previous` (the position before them). Updates `previous`; pages without a position add nothing.
// A negative `previous` means unknown: the first position found only sets it.
uint64_t OggGranuleAdvance(const uint8_t* data, size_t size, int64_t& previous);

// Samples per frame of an MPEG audio frame header (1152, 576 or 384); nullopt without a sync word.
std::optional<uint32_t> MpegAudioFrameSamples(const uint8_t* data, size_t size);

struct SubpictureInfo {
  int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double start_ms = 0;  // from the control sequence that starts the display
  double stop_ms = -1;  // from the one that stops it; -1 when none does
  int32_t Width() const { return x2 >= x1 ? x2 - x1 + 1 : 0; }
  int32_t Height() const { return y2 >= y1 ? y2 - y1 + 1 : 0; }
};
// The display area and times of a DVD subpicture packet; nullopt when the packet is malformed.
std::optional<SubpictureInfo> ParseSubpicture(const uint8_t* data, size_t size);

}  // namespace koa::outside
