/*
 * Turns an audio track's format into the WAVEFORMATEX bytes stored in header_. Each Build* method
 * takes the caller's WaveFormatEx by value and sets its tag, a block alignment of 1 and cbSize for
 * one codec. It then fills a zeroed extension of exactly cbSize bytes and passes both to
 * SetHeader, which stores 18 + cbSize bytes. BuildAcmHeader instead takes head and extension from
 * the codec private. PutLe16 and PutLe32 write every multi-byte field, and Read undoes Write field
 * by field.
 */
#include "mkvstore/reader/audio_description.h"

#include <algorithm>
#include <bit>

#include "mkvstore/reader/frame_handlers.h"

namespace koa::mkv {

// Writes the low byte first whatever the host's byte order; PutLe32 does the same over four bytes.
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets 0 to 16 give the packed 18-byte layout with no padding, which sizeof(WaveFormatEx) need
// not match.
void WaveFormatEx::Write(uint8_t* out) const {
  PutLe16(out, wFormatTag);
  PutLe16(out + 2, nChannels);
  PutLe32(out + 4, nSamplesPerSec);
  PutLe32(out + 8, nAvgBytesPerSec);
  PutLe16(out + 12, nBlockAlign);
  PutLe16(out + 14, wBitsPerSample);
  PutLe16(out + 16, cbSize);
}

// Reads exactly kSize bytes, so the caller must supply at least 18, as BuildAcmHeader checks
// before calling.
WaveFormatEx WaveFormatEx::Read(const uint8_t* in) {
  auto le16 = [&](int o) { return static_cast<uint16_t>(in[o] | (in[o + 1] << 8)); };
  auto le32 = [&](int o) { return static_cast<uint32_t>(le16(o) | (uint32_t{le16(o + 2)} << 16)); };
  WaveFormatEx wf;
  wf.wFormatTag = le16(0);
  wf.nChannels = le16(2);
  wf.nSamplesPerSec = le32(4);
  wf.nAvgBytesPerSec = le32(8);
  wf.nBlockAlign = le16(12);
  wf.wBitsPerSample = le16(14);
  wf.cbSize = le16(16);
  return wf;
}

// A mask is kept only if its low 18 bits count the channels: 0x7 with 2 channels becomes 0x3, a
// mask of 0 with 6 channels becomes 0x3F, and a count outside 1 to 8 leaves the mask as given.
uint32_t ConsistentChannelMask(uint32_t mask, uint32_t channels) {
  static const uint32_t kMasks[8] = {0x1, 0x3, 0xB, 0x33, 0x37, 0x3F, 0x637, 0x63F};
  if (mask != 0 && static_cast<uint32_t>(std::popcount(mask & 0x3FFFFu)) == channels) return mask;
  if (channels >= 1 && channels <= 8) return kMasks[channels - 1];
  return mask;
}

// header_ is refilled with 18 + cbSize zero bytes first, so a null extension leaves cbSize zero
// bytes after the head; a non-null one must hold at least cbSize bytes.
void AudioTrackDescription::SetHeader(const WaveFormatEx& wf, const uint8_t* extension) {
  header_.assign(WaveFormatEx::kSize + wf.cbSize, 0);
  wf.Write(header_.data());
  if (extension != nullptr && wf.cbSize != 0)
    std::copy(extension, extension + wf.cbSize, header_.begin() + 18);
}

void AudioTrackDescription::BuildMp3Header(WaveFormatEx wf) {
  wf.wFormatTag = 0x0055;
  wf.nBlockAlign = 1;
  wf.cbSize = 12;
  uint8_t ext[12] = {};
  PutLe16(ext + 0, 1);      // wID
  PutLe32(ext + 2, 2);      // fdwFlags
  PutLe16(ext + 6, 0);      // nBlockSize
  PutLe16(ext + 8, 1);      // nFramesPerBlock
  PutLe16(ext + 10, 1393);  // nCodecDelay
  SetHeader(wf, ext);
}

void AudioTrackDescription::BuildMpeg1Header(WaveFormatEx wf, int32_t subtype) {
  wf.wFormatTag = 0x0050;
  wf.nBlockAlign = 1;
  wf.cbSize = 22;
  uint8_t ext[22] = {};
  PutLe16(ext + 0, subtype == 1 ? 1 : 2);       // fwHeadLayer
  PutLe32(ext + 2, 16000);                      // dwHeadBitrate
  PutLe16(ext + 6, wf.nChannels == 2 ? 1 : 8);  // fwHeadMode
  PutLe16(ext + 8, 1);                          // fwHeadModeExt
  PutLe16(ext + 10, 1);                         // wHeadEmphasis
  SetHeader(wf, ext);
}

void AudioTrackDescription::BuildVorbisHeader(WaveFormatEx wf) {
  wf.wFormatTag = 0x674F;
  wf.nBlockAlign = 1;
  wf.cbSize = 12;
  uint8_t ext[12] = {};
  PutLe32(ext + 0, 0x20020201);
  PutLe32(ext + 4, 0x20020717);
  // A channel mask of 0 with 6 channels is stored here as 0x3F.
  PutLe32(ext + 8, ConsistentChannelMask(channel_mask, wf.nChannels));
  SetHeader(wf, ext);
}

void AudioTrackDescription::BuildDtsHeader(WaveFormatEx wf) {
  wf.wFormatTag = 0x0008;
  wf.nBlockAlign = 1;
  wf.cbSize = 4;
  uint8_t ext[4] = {};
  SetHeader(wf, ext);
}

void AudioTrackDescription::BuildAacHeader(WaveFormatEx wf, const FrameHandlerAAC& handler) {
  wf.wFormatTag = 0xA106;
  wf.nBlockAlign = 1;
  wf.cbSize = 15;
  uint8_t ext[15] = {};
  PutLe32(ext + 0, channel_mask);
  PutLe16(ext + 4, handler.Mpeg4() != 0 ? 1 : 0);
  PutLe16(ext + 6, 0);
  // The seven ADTS bytes at offset 8 end exactly at cbSize 15.
  handler.WriteAdtsHeader(ext + 8, 7);
  SetHeader(wf, ext);
}

bool AudioTrackDescription::BuildAcmHeader(const Bytes& p) {
  if (p.size() < WaveFormatEx::kSize) return false;
  WaveFormatEx wf = WaveFormatEx::Read(p.data());
  // A zero bit depth is stored as 16, the same default AudioTrackDescription::BitDepth applies.
  if (wf.wBitsPerSample == 0) wf.wBitsPerSample = 16;
  if (wf.wFormatTag == 1) {
    wf.cbSize = 0;
    SetHeader(wf, nullptr);
    return true;
  }
  // The extension is what the private really holds, whatever its cbSize claims.
  const size_t present = std::min<size_t>(p.size() - WaveFormatEx::kSize, 0xFFFF);
  // A 30-byte private gives cbSize 12 and copies those 12 bytes, even if its own cbSize said 22;
  // the 0xFFFF cap keeps the count within cbSize's 16 bits.
  wf.cbSize = static_cast<uint16_t>(present);
  SetHeader(wf, p.data() + WaveFormatEx::kSize);
  return true;
}

}  // namespace koa::mkv
