#include "tools/koa-mkvremux/coded_audio.h"

#include "mkvstore/reader/frame_checks.h"

#include <ebml/EbmlHead.h>
#include <ebml/EbmlStream.h>
#include <malloc.h>
#include <matroska/KaxSegment.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/media.h"
#include "mkvstore/com/matroska_interfaces.h"
#include "mkvstore/com/mkv_logic.h"
#include "mkvstore/common/languages.h"
#include "mkvstore/common/vobsub_palette.h"
#include "mkvstore/reader/damage_walk.h"
#include "mkvstore/reader/matroska_reader.h"
#include "mkvstore/reader/segment_parser.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"
#include "platform/com/com.h"
#include "platform/win32/system/output_file.h"
#include "tools/common/disk_words.h"
#include "tools/common/mkv_engine.h"
#include "tools/koa-mkvremux/background_walk.h"
#include "tools/koa-mkvremux/mpeg4_frame_rate.h"
#include "tools/koa-mkvremux/vorbis_timeline.h"

namespace koa::remux {

// The format the video track is written with: FOURCC, codec type and the decoder configuration.
ComPtr<IKOAVideoFormat> WriteVideoFormat(const TrackInfo& t, IKOAVideoFormat* source) {
  ComPtr<IKOAVideoFormat> f;
  LONG fcc = 0, code = 275;
  SAFEARRAY* extra = nullptr;
  if (t.codec == "V_MPEG4/ISO/AVC") {
    ComPtr<IKOAH264VideoFormat> h = Make<IKOAH264VideoFormat>(CLSID_CKOAH264VideoFormat);
    if (!h) return nullptr;
    static const uint8_t kAvcc[4] = {'a', 'v', 'c', 'C'};
    extra = Bytes(kAvcc, 4, t.codec_private);
    h->put_ExtraData(extra);
    f = h;
    fcc = Tag4("AVC1");
    code = 8;
  } else if (t.codec == "V_VP8") {
    f = Make<IKOAVideoFormat>(CLSID_CKOAVP8VideoFormat);
    fcc = Tag4("VP8 ");
    code = 25;
  } else {
    // Everything else travels as a Video-for-Windows track: the codec's set-up follows the
    // BITMAPINFOHEADER.
    ComPtr<IKOAMPEGsVideoFormat> m = Make<IKOAMPEGsVideoFormat>(CLSID_CKOAMPEGsVideoFormat);
    if (!m) return nullptr;
    size_t from = 0;
    if (t.codec == "V_MS/VFW/FOURCC" && t.codec_private.size() >= 40) {
      fcc = static_cast<LONG>(t.codec_private[16] | t.codec_private[17] << 8 | t.codec_private[18] << 16 |
                              uint32_t(t.codec_private[19]) << 24);
      from = 40;
    } else if (t.codec.rfind("V_MPEG4/ISO/", 0) == 0) {
      fcc = Tag4("MP4V");
    } else if (t.codec == "V_MPEG2") {
      fcc = Tag4("MPG2");
    } else if (t.codec == "V_MPEG1") {
      fcc = Tag4("MPG1");
    } else {
      return nullptr;
    }
    extra = Bytes(nullptr, 0, t.codec_private, from);
    m->put_ExtraData(extra);
    f = m;
  }
  if (extra) SafeArrayDestroy(extra);
  if (!f) return nullptr;
  LONG w = 0, h = 0, ax = 0, ay = 0;
  double rate = 0;
  source->get_Width(&w);
  source->get_Height(&h);
  source->get_AspectRatioX(&ax);
  source->get_AspectRatioY(&ay);
  source->get_FrameRate(&rate);
  f->put_Width(w);
  f->put_Height(h);
  // The display size keeps the source's proportions at the coded height.
  if (ax > 0 && ay > 0) {
    f->put_AspectRatioX(static_cast<LONG>(std::lround(static_cast<double>(h) * ax / ay)));
    f->put_AspectRatioY(h);
  }
  f->put_FrameRate(rate > 0 ? rate : 25.0);
  f->put_InternalCodecType(code);
  f->put_fccHandler(fcc);
  return f;
}

// The profile of an AAC track: from its CodecID, or from the AudioSpecificConfig.
int AacObjectType(const TrackInfo& t) {
  if (t.codec.find("/LC") != std::string::npos && t.codec.find("SBR") == std::string::npos) return 2;
  if (t.codec == "A_AAC" && !t.codec_private.empty()) return t.codec_private[0] >> 3;
  return 0;
}

AudioPlan PlanAudio(const TrackInfo& t, bool webm) {
  AudioPlan p;
  if (webm) {
    p.tag = 0x674F;
    p.carry = t.codec == "A_VORBIS";
    return p;
  }
  if (t.codec == "A_VORBIS") return {0x674F, true};
  // MPEG audio of 1,152 samples a frame: layer II, and layer III at the MPEG-1 rates.
  if (t.codec == "A_MPEG/L2") return {0x50, true};
  if (t.codec == "A_MPEG/L3" && t.rate >= 32000) return {0x55, true};
  if (t.codec.rfind("A_AAC", 0) == 0 && AacObjectType(t) == 2 && t.channels >= 1 && t.channels <= 7)
    return {0xA106, true};
  // Little-endian integer PCM is cut into the writer's blocks straight from the file.
  if (t.codec == "A_PCM/INT/LIT") return {1, true};
  if (t.codec.rfind("A_PCM/", 0) == 0 || t.codec == "A_FLAC" || t.codec == "A_MS/ACM") return {1, false};
  return {0xA106, false};
}

// The audio format a track is written with.
ComPtr<IUnknown> WriteAudioFormat(const TrackInfo& t, const AudioPlan& plan, LONG rate, LONG channels,
                                  LONG bits) {
  const LONG out = plan.tag;
  const CLSID& clsid = out == 0x55     ? CLSID_CKOAMPEG3AudioFormat
                       : out == 0xA106 ? CLSID_CKOAMPEG4AudioFormat
                       : out == 0x674F ? CLSID_CKOAVorbisAudioFormat
                                       : CLSID_CKOAAudioFormat;
  ComPtr<IKOAAudioFormat> f = Make<IKOAAudioFormat>(clsid);
  if (!f) return nullptr;
  f->put_FormatTag(out);
  f->put_SampleRate(rate);
  f->put_Channels(channels);
  // PCM keeps the sample size it is read with.
  if (out != 1 || (bits != 8 && bits != 24 && bits != 32)) bits = 16;
  f->put_SampleSize(bits);
  f->put_BlockAlign(channels * bits / 8);
  f->put_Bitrate(out == 1 ? rate * channels * bits : static_cast<LONG>(std::min<LONG>(channels, 6) * 64000));
  // Carried Vorbis keeps its header packets, carried AAC its configuration.
  if (plan.carry && (out == 0x674F || out == 0xA106) && !t.codec_private.empty()) {
    SAFEARRAY* sa = Bytes(nullptr, 0, t.codec_private);
    f->put_ExtraData(sa);
    if (sa) SafeArrayDestroy(sa);
  }
  return f.As<IUnknown>();
}

// Length of the MPEG audio frame at p, or 0 without a valid header.
size_t MpegFrameLength(const uint8_t* p, size_t n) {
  uint32_t samples = 0;
  return n < 4 ? 0 : koa::mkv::MpegFrame(p, samples);
}

ComPtr<IUnknown> CodedBuffer(ReusedBuffer& b, LONG tag, LONG rate, LONG channels, const uint8_t* data,
                             size_t size, double ms, LONG bits) {
  if (size > (1u << 28)) return nullptr;
  if (!b.media || b.capacity < 18 + size) {
    b.media = Make<IMediaData>(CLSID_CAudioBuffer);
    b.capacity = std::max<size_t>(18 + size, 4096);
    if (!b.media || FAILED(b.media->AllocateBuffer(static_cast<LONG>(b.capacity)))) {
      b.media.Reset();
      return nullptr;
    }
  }
  ComPtr<IMediaData>& m = b.media;
  BYTE* p = nullptr;
  m->get_Buffer(&p);
  std::memset(p, 0, 18);
  auto put = [&](int at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) p[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put(0, static_cast<uint32_t>(tag), 2);
  put(2, static_cast<uint32_t>(channels), 2);
  put(4, static_cast<uint32_t>(rate), 4);
  put(12, 1, 2);
  if (tag == 1) {  // PCM: its sample size and block alignment
    const uint32_t align = static_cast<uint32_t>(channels * bits / 8);
    put(8, static_cast<uint32_t>(rate) * align, 4);
    put(12, align, 2);
    put(14, static_cast<uint32_t>(bits), 2);
  }
  if (size) std::memcpy(p + 18, data, size);
  m->put_DataSize(static_cast<LONG>(18 + size));
  m->put_Duration(ms);
  return m.As<IUnknown>();
}

// Samples in one frame of a carried codec whose frames all last alike (AAC, MPEG audio), or 0 (Vorbis).
long SamplesPerFrame(LONG tag) {
  return tag == 0xA106 ? 1024 : tag == 0x50 || tag == 0x55 ? 1152 : 0;
}

// Splits coded audio into its frames: ADTS frames (AAC) by their header's length, MPEG audio frames by
// theirs. An empty list when the bytes do not split into whole frames.
std::vector<std::vector<uint8_t>> SplitFrames(LONG tag, const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < bytes.size();) {
    const uint8_t* p = bytes.data() + at;
    const size_t left = bytes.size() - at;
    size_t n = 0;
    if (tag == 0xA106) {
      if (left >= 7 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0)
        n = (size_t{p[3]} & 3) << 11 | size_t{p[4]} << 3 | p[5] >> 5;
    } else {
      n = MpegFrameLength(p, left);
    }
    if (n < 7 || n > left) return {};
    out.emplace_back(p, p + n);
    at += n;
  }
  return out;
}

// Whether a frame decodes without the frames before it. An MPEG audio layer III frame may take the
// start of its main data from the frames before it (main_data_begin, the side information's first
// bits): after frames of inserted silence such a frame would decode wrong.
bool StandsAlone(LONG tag, const uint8_t* p, size_t n) {
  if (tag != 0x55) return true;
  if (n < 4) return false;
  const size_t side = (p[1] & 1) ? 4 : 6;  // after the CRC when there is one
  if (n < side + 2) return false;
  const bool mpeg1 = ((p[1] >> 3) & 3) == 3;
  const unsigned begin = mpeg1 ? (unsigned{p[side]} << 1 | p[side + 1] >> 7) : p[side];
  return begin == 0;
}

// n frames of coded silence for a carried AAC or MPEG audio track, made by the outside audio
// converter from zero samples with the track's own format (rate, channels, codec), so that they play
// in the track's decoder. Fewer than n (none) when the codec cannot make them.
std::vector<std::vector<uint8_t>> SilentFrames(IUnknown* format, LONG tag, LONG rate, LONG channels, long n) {
  const long spf = SamplesPerFrame(tag);
  ComPtr<IAudioConverter> c = Make<IAudioConverter>(CLSID_CAudioConverter);
  ComPtr<IMediaData> pcm = Make<IMediaData>(CLSID_CAudioBuffer);
  // Two frames more than asked: what the encoder holds back comes out at the end.
  const size_t samples = static_cast<size_t>(n + 2) * static_cast<size_t>(spf);
  const size_t bytes = samples * static_cast<size_t>(channels) * 2;
  if (!c || !pcm || n <= 0 || spf == 0 || bytes > (1u << 28) || FAILED(c->put_OutputFormat(format)) ||
      FAILED(pcm->AllocateBuffer(static_cast<LONG>(18 + bytes))))
    return {};
  BYTE* p = nullptr;
  pcm->get_Buffer(&p);
  std::memset(p, 0, 18 + bytes);
  auto put = [&](int at, uint32_t v, int k) {
    for (int i = 0; i < k; ++i) p[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put(0, 1, 2);
  put(2, static_cast<uint32_t>(channels), 2);
  put(4, static_cast<uint32_t>(rate), 4);
  put(8, static_cast<uint32_t>(rate * channels * 2), 4);
  put(12, static_cast<uint32_t>(channels * 2), 2);
  put(14, 16, 2);
  pcm->put_Duration(static_cast<double>(samples) * 1000.0 / rate);
  std::vector<uint8_t> coded;
  auto take = [&](const ComPtr<IUnknown>& out) {
    ComPtr<IMediaData> m = out.As<IMediaData>();
    BYTE* d = nullptr;
    LONG size = 0;
    if (!m || FAILED(m->get_Buffer(&d)) || FAILED(m->get_DataSize(&size)) || !d || size < 18) return;
    const size_t header = 18 + size_t{d[16]} + (size_t{d[17]} << 8);
    if (header <= static_cast<size_t>(size)) coded.insert(coded.end(), d + header, d + size);
  };
  ComPtr<IUnknown> out;
  if (FAILED(c->Convert(pcm.As<IUnknown>().Get(), out.Put()))) return {};
  take(out);
  out.Reset();
  if (FAILED(c->Convert(nullptr, out.Put()))) return {};  // the end: what the encoder still holds
  take(out);
  std::vector<std::vector<uint8_t>> frames = SplitFrames(tag, coded);
  if (frames.size() < static_cast<size_t>(n)) return {};
  frames.resize(static_cast<size_t>(n));
  return frames;
}

}  // namespace koa::remux
