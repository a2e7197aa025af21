// koa-mkvremux IN OUT [--webm] [--video-only]
//   Reads every track of IN and writes it through the KoaMkvStore object into OUT, a Matroska file, or
//   a WebM file with --webm. Video goes unchanged, as compressed frames; audio whose codec the writer
//   takes (MPEG audio layers II and III, AAC LC, Vorbis; only Vorbis for WebM) is carried unchanged,
//   frame by frame; VobSub subtitle packets are carried. The carried tracks are read by the library's
//   reader engine in one pass over the clusters. A reading object gives the video format; any other
//   audio is decoded by a reading object and encoded again (PCM and FLAC as PCM, the rest as AAC, or
//   Vorbis for WebM). Every track keeps its language. Every track or element that is not carried is
//   named on stderr; a file whose only audio cannot be written is refused unless --video-only asks for
//   the video alone (no audio track is then written). The last line reads
//   "frames=N audio=N subtitles=N seconds=S" (audio: buffers written; seconds: wall time).
//   Exit status: 0 written; 1 refused or failed (the reason on stderr, nothing written); 2 usage;
//   3 written, but IN ended early, an element of it has a damaged size, a stretch among its
//   clusters holds no cluster that can be read (a damaged cluster ID or size; reading goes on at the
//   next cluster), a block's frames cannot all be read (a damaged lacing header, a BlockGroup whose
//   Block is damaged, a block's ID damaged into another element, a track number that cannot be read or
//   names no track of the file, frames that are none of their codec's or do not fill the time to the
//   track's next block), or an element's CRC-32 does not
//   match its bytes: the copy holds what could be read (stderr says where, and which frames are lost).
//   Audio after frames lost to damage keeps its time: the hole is filled with silence (carried PCM:
//   as many samples as the lost blocks held, where the track's blocks are all alike; carried Vorbis:
//   packets of silence).
// The servers are found through the registry in KOA_REGISTRY_DIR (register them with koa-regsvr).
// OUT is replaced only once the new file is complete, as every tool of this system replaces its
// output (see platform/win32/system/output_file.h).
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

namespace {

using koa::com::ComPtr;
namespace mkv = koa::mkv;

// The engine reads every carried track in one pass over the clusters: the video reader sweeps a cluster,
// and the audio and subtitle readers find the same bytes still in the file's windows.
using koa::tools::EngineFile;
using koa::tools::OpenEngine;

constexpr int kMaxAudioTracks = 8;

struct TrackInfo {
  uint64_t number = 0;
  uint8_t type = 0;
  std::string codec;
  std::vector<uint8_t> codec_private;
  LONG rate = 0, channels = 0;
  uint16_t language = 0;      // two letters; 0 for "und" or a language the table does not hold
  std::string language_text;  // the three letters the file gives, lower case
  std::string name;           // the track's Name, "" for none
  bool default_flag = true;   // FlagDefault (1 where the element is absent)
};

std::vector<TrackInfo> Tracks(mkv::CMatroskaReader& r) {
  std::vector<TrackInfo> out;
  for (const auto& [type, entry] : r.TrackIndex()) {
    TrackInfo t;
    t.type = type;
    t.number = mkv::GetUInt64(entry, mkv::ids::kTrackNumber, 0);
    if (auto c = mkv::GetText(entry, mkv::ids::kCodecID)) t.codec = mkv::Utf8FromUtf16(*c);
    if (auto p = r.TrackCodecPrivate(entry)) t.codec_private.assign(p->begin(), p->end());
    // A track without a Language element is English, as Matroska defines it.
    const auto lang = mkv::GetText(entry, mkv::ids::kLanguage);
    t.language_text = lang ? mkv::Utf8FromUtf16(*lang) : "eng";
    for (char& c : t.language_text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    t.language = mkv::LanguageCodeOf(t.language_text);
    if (auto n = mkv::GetText(entry, mkv::ids::kName)) t.name = mkv::Utf8FromUtf16(*n);
    t.default_flag = mkv::GetUInt64(entry, mkv::ids::kFlagDefault, 1) != 0;
    t.rate = static_cast<LONG>(mkv::GetFloat(entry, mkv::ids::kAudio, mkv::ids::kSamplingFrequency, 8000.0f));
    t.channels = static_cast<LONG>(mkv::GetUInt64(entry, mkv::ids::kAudio, mkv::ids::kChannels, 1));
    out.push_back(std::move(t));
  }
  return out;
}

std::string Describe(const TrackInfo& t) {
  const char* kind = t.type == 1 ? "video" : t.type == 2 ? "audio" : t.type == 17 ? "subtitles" : "other";
  return "track " + std::to_string(t.number) + " (" + kind + ", " + (t.codec.empty() ? "no codec" : t.codec) +
         ")";
}

// The words for a failure: the error kind's text, or what a codec's own code means.
std::string Words(HRESULT hr) {
  for (uint32_t kind = 1; kind <= 60; ++kind) {
    const koa::ErrorKind k = koa::LookupErrorKind(kind);
    if (k.hr == hr && (kind <= 24 || kind == 32 || kind == 33 || kind == 34 || kind == 50 || kind == 60))
      return koa::com::Utf8FromUtf16(k.text);
  }
  switch (hr) {
    case S_FALSE:
      return "the writer refused it";
    case E_INVALIDARG:
      return "the codec refused the data";
    case E_OUTOFMEMORY:
      return "out of memory";
    case E_FAIL:
      return "the codec failed";
    default:
      return "unknown error";
  }
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "koa-mkvremux: %s\n", what.c_str());
  return 1;
}

int Fail(const std::string& what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return Fail(what + ": " + Words(hr) + " (" + code + ")");
}

void Note(const std::string& what) {
  std::fprintf(stderr, "koa-mkvremux: %s\n", what.c_str());
}

// The language of the writer's current audio or subtitle track: its two letters, or the file's three
// where the language has no two-letter form; none set is "und".
void SetLanguage(IMatroskaFile4* writer, const char* which, const TrackInfo& t) {
  koa::com::Bstr name{std::string_view(which)};
  if (t.language) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI2;
    v.uiVal = t.language;
    writer->SetAdditionalParam(name, v);
    return;
  }
  const std::string& three = t.language_text;
  if (three.size() != 3 || three == "und" ||
      !std::all_of(three.begin(), three.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return;
  koa::com::Bstr text{std::string_view(three)};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text.Get();
  writer->SetAdditionalParam(name, v);
}

ComPtr<IMatroskaFile4> NewObject() {
  ComPtr<IMatroskaFile4> f;
  koa::com::CreateInstanceByName("KoaMkvStore.MatroskaFile3", IMatroskaFile4::iid, f.PutVoid());
  return f;
}

template <class I>
ComPtr<I> Make(const CLSID& clsid) {
  ComPtr<I> p;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<I>, p.PutVoid());
  return p;
}

SAFEARRAY* Bytes(const uint8_t* prefix, size_t n, const std::vector<uint8_t>& rest, size_t from = 0) {
  const size_t tail = rest.size() > from ? rest.size() - from : 0;
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n + tail));
  void* p = nullptr;
  if (sa && SUCCEEDED(SafeArrayAccessData(sa, &p))) {
    if (n) std::memcpy(p, prefix, n);
    if (tail) std::memcpy(static_cast<uint8_t*>(p) + n, rest.data() + from, tail);
    SafeArrayUnaccessData(sa);
  }
  return sa;
}

int32_t Tag4(const char (&s)[5]) {
  return static_cast<int32_t>(uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
                              uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24);
}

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

// How an audio track is written: the codec of the new track, and whether its frames are carried as
// they are.
struct AudioPlan {
  LONG tag = 1;
  bool carry = false;
};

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
  if (n < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  static const int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  static const int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  const int version = (p[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = 4 - ((p[1] >> 1) & 3);
  const int bi = p[2] >> 4, ri = (p[2] >> 2) & 3, pad = (p[2] >> 1) & 1;
  if (version == 1 || layer == 4 || bi == 0 || bi == 15 || ri == 3) return 0;
  const int v = version == 3 ? 0 : 1;
  const int rate = kRates[version == 3 ? 0 : version == 2 ? 1 : 2][ri];
  const int kbps = kBitrates[v][layer - 1][bi];
  if (layer == 1) return static_cast<size_t>((12 * kbps * 1000 / rate + pad) * 4);
  const int factor = (layer == 3 && v == 1) ? 72 : 144;
  return static_cast<size_t>(factor * kbps * 1000 / rate + pad);
}

// An audio buffer of compressed frames: the WAVEFORMATEX of the tag, then the bytes. One buffer per
// track is filled again for every frame (the writer copies what it keeps), growing when a frame needs it.
struct ReusedBuffer {
  ComPtr<IMediaData> media;
  size_t capacity = 0;
};
ComPtr<IUnknown> CodedBuffer(ReusedBuffer& b, LONG tag, LONG rate, LONG channels, const uint8_t* data,
                             size_t size, double ms, LONG bits = 16) {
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

// The video track's frames as compressed frames, read by the engine as the reading object reads them
// (time stamp, the track's default duration, key flag, upper-case FOURCC). One frame object is filled
// again for every frame (the writer copies what it keeps), its buffer growing when a frame needs it.
class VideoFrames {
 public:
  explicit VideoFrames(mkv::CMatroskaReader& r) : r_(r) {}
  // The next frame, or null at the end of the track.
  ComPtr<IUnknown> Next() {
    mkv::FrameView v;
    // A frame that carries no bytes (a handler still collecting) is passed over.
    do {
      if (!r_.ReadVideoFrame(v)) return nullptr;
    } while (!v.has_data || v.size > static_cast<size_t>(std::numeric_limits<LONG>::max() / 2));
    if (!frame_) frame_ = Make<ICompressedVideoFrame>(CLSID_CCompressedVideoFrame);
    if (!frame_) return nullptr;
    if (capacity_ < v.size) {
      const size_t want = std::max<size_t>(v.size + v.size / 4, 256 * 1024);
      if (FAILED(frame_->AllocateBuffer(static_cast<LONG>(want)))) return nullptr;
      capacity_ = want;
    }
    BYTE* p = nullptr;
    frame_->get_Buffer(&p);
    if (v.size) std::memcpy(p, v.data, v.size);
    frame_->put_DataSize(static_cast<LONG>(v.size));
    frame_->put_IsKeyFrame(v.key ? 1 : 0);
    frame_->put_FourCC(static_cast<LONG>(r_.VideoFourCC()));
    frame_->put_TimeStamp(static_cast<double>(v.time_ns) / 1e6);
    frame_->put_Duration(static_cast<double>(r_.VideoFrameDuration()) / 1e6);
    return frame_.As<IUnknown>();
  }

 private:
  mkv::CMatroskaReader& r_;
  ComPtr<ICompressedVideoFrame> frame_;
  size_t capacity_ = 0;
};

struct AudioIn {
  TrackInfo track;
  AudioPlan plan;
  LONG rate = 0, channels = 0, bits = 16;
  // Decoded: a reading object.
  ComPtr<IMatroskaFile4> object;
  // Carried: the track's frames from the engine.
  mkv::BlockReadHelper* reader = nullptr;
  mkv::HeldFrame held;
  ReusedBuffer buffer;
  mkv::FrameView first;  // read ahead to see where the track starts
  int64_t first_padding = 0;
  bool has_first = false;
  // The track's next carried frame: the one read ahead first, and the DiscardPadding (ns) that ends
  // its block. False at its end.
  bool NextFrame(mkv::FrameView& v, int64_t* padding = nullptr) {
    if (!has_first) {
      const bool ok = mkv::CMatroskaReader::ReadInto(reader, held, v);
      if (padding) *padding = ok ? reader->FrameDiscardPadding() : 0;
      return ok;
    }
    v = first;
    if (padding) *padding = first_padding;
    has_first = false;
    return true;
  }
  double written_ms = 0;
  // Carried frames are written back to back from time 0: where the next one lands (ms), and whether a
  // hole in the track was named already.
  double next_ms = 0;
  bool hole_named = false;
  long silent_frames = 0;                              // frames of coded silence written
  std::unique_ptr<koa::tools::VorbisTimeline> vorbis;  // carried Vorbis: its packets' time
  int64_t last_time_ns = -1;                           // the time of the frame read last
  std::vector<uint8_t> pcm;                            // carried PCM read but not yet written
  size_t pcm_block = 0;  // samples in each of the track's blocks, where they are alike
  size_t pcm_at = 0;
  bool done = false;
};

struct SubtitlesIn {
  mkv::BlockReadHelper* reader = nullptr;
  long dropped = 0;
  mkv::HeldFrame held;
  bool done = false;
  bool has = false;
  ComPtr<IMediaData> next;
  double time_ms = 0;
};

// The next subtitle packet of a track as a subtitle sample, or none at the end.
void NextSubtitle(SubtitlesIn& s) {
  s.has = false;
  s.next.Reset();
  mkv::FrameView v;
  while (!s.done) {
    if (!mkv::CMatroskaReader::ReadInto(s.reader, s.held, v)) {
      s.done = true;
      return;
    }
    if (!v.has_data) continue;
    ComPtr<IMediaData> m = Make<IMediaData>(CLSID_CSubtitleData);
    if (!m || FAILED(m->AllocateBuffer(static_cast<LONG>(v.size)))) {
      s.done = true;
      return;
    }
    BYTE* p = nullptr;
    m->get_Buffer(&p);
    if (v.size) std::memcpy(p, v.data, v.size);
    m->put_DataSize(static_cast<LONG>(v.size));
    s.time_ms = static_cast<double>(v.time_ns) / 1e6;
    m->put_TimeStamp(s.time_ms);
    m->put_Duration(static_cast<double>(v.duration_ns) / 1e6);
    s.next = m;
    s.has = true;
    return;
  }
}

// The 64 palette bytes of the subtitle data format for a VobSub index's "palette:" line: the entries
// the reader makes of its RRGGBB values, little-endian.
std::vector<uint8_t> VobSubPalette(const std::vector<uint8_t>& idx) {
  std::vector<uint8_t> out(64, 0);
  const std::string text(idx.begin(), idx.end());
  const size_t at = text.find("palette:");
  if (at == std::string::npos) return out;
  const char* p = text.c_str() + at + 8;
  for (int i = 0; i < 16; ++i) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 16);
    if (end == p) break;
    const uint32_t entry = mkv::PaletteEntryFromColour(static_cast<uint32_t>(v));
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(entry >> (8 * b));
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return out;
}

// Where the input ends before its segment does: the file's size and the size the segment needs.
struct Truncation {
  uint64_t file_size = 0, needed = 0;
};
std::optional<Truncation> EndsEarly(mkv::CMatroskaReader& r) {
  libebml::EbmlElement* segment = r.Segment();
  if (!segment || !segment->IsFiniteSize()) return std::nullopt;
  const uint64_t needed = segment->GetElementPosition() + segment->HeadSize() + segment->GetSize();
  if (needed <= r.FileSize()) return std::nullopt;
  return Truncation{r.FileSize(), needed};
}

// Elements of the segment the writer does not write.
// What is wrong with an H.264 track's CodecPrivate (its avcC record: version 1, then the parameter
// sets, each with its length), "" when it reads to its end.
std::string AvcConfigProblem(const std::vector<uint8_t>& c) {
  if (c.empty()) return "";
  if (c.size() < 7 || c[0] != 1) return "it is no avcC record (version " + std::to_string(c[0]) + ")";
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= c.size()) return "it ends before its parameter sets";
    const int count = list == 0 ? (c[at] & 0x1F) : c[at];
    ++at;
    for (int i = 0; i < count; ++i) {
      if (at + 2 > c.size()) return "it ends inside its parameter sets";
      const size_t length = size_t{c[at]} << 8 | c[at + 1];
      at += 2;
      if (length == 0 || at + length > c.size())
        return "a parameter set of " + std::to_string(length) + " bytes runs past its " +
               std::to_string(c.size()) + " bytes";
      at += length;
    }
  }
  return "";
}

// Why a file shows no track list where the element walk found every size in order: its Tracks
// element is missing, or stands where the SeekHead does not find it (its ID damaged). "" when the
// segment has a Tracks element.
std::string TrackListProblem(const char* path) {
  namespace ids = mkv::ids;
  using mkv::ReadVint;
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> head(1 << 20);
  f.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(f.gcount()));
  struct Element {
    uint64_t id = 0, at = 0, data = 0, end = 0;
  };
  auto element = [&](uint64_t at, uint64_t limit) -> std::optional<Element> {
    if (at >= head.size()) return std::nullopt;
    const auto id = ReadVint(head.data() + at, head.size() - at, true);
    if (!id.length) return std::nullopt;
    const auto size = ReadVint(head.data() + at + id.length, head.size() - at - id.length);
    if (!size.length) return std::nullopt;
    Element e{id.value, at, at + id.length + size.length, 0};
    e.end = size.unknown ? limit : std::min<uint64_t>(limit, e.data + size.value);
    return e;
  };
  std::optional<Element> segment;
  for (uint64_t at = 0; !segment;) {
    const std::optional<Element> e = element(at, head.size());
    if (!e) return "";
    if (e->id == ids::kSegment) segment = e;
    at = e->end;
  }
  uint64_t listed = 0;  // where the SeekHead puts the Tracks element, from the segment's data
  bool listed_seen = false;
  for (uint64_t at = segment->data; at < segment->end;) {
    const std::optional<Element> e = element(at, segment->end);
    if (!e || e->id == ids::kCluster) break;
    if (e->id == ids::kTracks) return "";
    if (e->id == ids::kSeekHead) {
      for (uint64_t s = e->data; s < e->end;) {
        const std::optional<Element> seek = element(s, e->end);
        if (!seek) break;
        uint64_t seek_id = 0, position = 0;
        bool has_position = false;
        for (uint64_t c = seek->data; c < seek->end;) {
          const std::optional<Element> child = element(c, seek->end);
          if (!child) break;
          uint64_t v = 0;
          for (uint64_t i = child->data; i < child->end && i < head.size(); ++i) v = v << 8 | head[i];
          if (child->id == ids::kSeekID) seek_id = v;
          if (child->id == ids::kSeekPosition) position = v, has_position = true;
          c = child->end;
        }
        if (seek_id == ids::kTracks && has_position && !listed_seen) listed = position, listed_seen = true;
        s = seek->end;
      }
    }
    at = e->end;
  }
  if (!listed_seen) return "the segment has no Tracks element (its track list)";
  const uint64_t at = segment->data + listed;
  const std::optional<Element> e = element(at, segment->end);
  char text[200];
  std::snprintf(
      text, sizeof text,
      "the SeekHead puts the Tracks element (the track list) at byte %llu, where the ID reads %llx: "
      "the element is damaged",
      static_cast<unsigned long long>(at), static_cast<unsigned long long>(e ? e->id : 0));
  return text;
}

std::vector<std::string> ElementsNotCarried(mkv::CMatroskaReader& r) {
  std::vector<std::string> out;
  if (r.ChapterCount() > 0) out.push_back(std::to_string(r.ChapterCount()) + " chapters");
  auto has = [&](const mkv::ElementId& id) {
    if (r.RootContainer().FindChild(id)) return true;
    for (const auto& e : r.SeekEntries())
      if (e.id == id.value) return true;
    return false;
  };
  if (has(mkv::ids::kTags)) out.push_back("the tags");
  if (has(mkv::ids::kAttachments)) out.push_back("the attachments");
  return out;
}

// What the command line asks for.
struct Arguments {
  const char* in = nullptr;
  const char* out = nullptr;
  bool webm = false, video_only = false;
};

// IN, OUT and the options; none where the words do not make a command.
std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--webm") == 0) {
      a.webm = true;
    } else if (std::strcmp(argv[i], "--video-only") == 0) {
      a.video_only = true;
    } else if (!a.in) {
      a.in = argv[i];
    } else if (!a.out) {
      a.out = argv[i];
    } else {
      return std::nullopt;
    }
  }
  if (!a.in || !a.out) return std::nullopt;
  return a;
}

// What is written, and what is refused or left out, settled before anything is written.
struct Plan {
  std::vector<TrackInfo> tracks;
  const TrackInfo* video = nullptr;  // one of tracks
  std::vector<AudioIn> audio;
  std::vector<const TrackInfo*> vobsubs;  // of tracks
};

// The video track the engine reads. Refused: a video codec that cannot be read, a file without a
// video track (a damaged track list reads as no tracks at all: what is damaged is said instead),
// anything but VP8 for WebM. Returns the exit status of a refusal, 0 otherwise.
int ChooseVideo(const Arguments& args, mkv::CMatroskaReader& reader, koa::tools::BackgroundWalk& walk,
                Plan& plan) {
  for (const TrackInfo& t : plan.tracks)
    if (t.type == 1 && reader.HasVideoTrack() && t.number == reader.VideoTrackNumber()) plan.video = &t;
  if (!plan.video) {
    for (const TrackInfo& t : plan.tracks)
      if (t.type == 1) return Fail(Describe(t) + ": this video codec cannot be read");
    std::string damage = walk.Get().overrun;
    if (damage.empty()) damage = TrackListProblem(args.in);
    if (!damage.empty())
      return Fail(std::string(args.in) + ": no video track can be read: " + damage + "; nothing written");
    return Fail(std::string(args.in) + ": the file has no video track to write");
  }
  const TrackInfo& vt = *plan.video;
  if (reader.VideoCodecCode() == -1) return Fail(Describe(vt) + ": this video codec cannot be read");
  if (args.webm && vt.codec != "V_VP8")
    return Fail("--webm: " + Describe(vt) + ": a WebM file takes VP8 video only");
  return 0;
}

// The audio tracks in the engine's order, each with how it is written; none with --video-only.
void ChooseAudio(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan) {
  for (uint64_t number : args.video_only ? std::vector<uint64_t>{} : reader.AudioTracks()) {
    for (const TrackInfo& t : plan.tracks) {
      if (t.type != 2 || t.number != number) continue;
      AudioIn a;
      a.track = t;
      a.plan = PlanAudio(t, args.webm);
      plan.audio.push_back(std::move(a));
    }
  }
}

// What a written file does not keep of the tracks it carries: their names, the segment's title, the
// video's language, and default flags other than the writer's (the first track of each kind).
void NoteTrackDetailsNotCarried(mkv::CMatroskaReader& reader, const Plan& plan) {
  if (const mkv::ElementContainer* info = reader.RootContainer().FindChild(mkv::ids::kInfo))
    if (auto title = mkv::GetText(info, mkv::ids::kTitle); title && !title->empty())
      Note("not carried: the segment title \"" + mkv::Utf8FromUtf16(*title) + "\"");
  std::vector<const TrackInfo*> video, audio;
  if (plan.video) video.push_back(plan.video);
  for (const AudioIn& a : plan.audio) audio.push_back(&a.track);
  const struct {
    const char* kind;
    const std::vector<const TrackInfo*>& tracks;
  } kinds[] = {{"video", video}, {"audio", audio}, {"subtitle", plan.vobsubs}};
  for (const auto& k : kinds) {
    for (const TrackInfo* t : k.tracks)
      if (!t->name.empty()) Note("not carried: the name \"" + t->name + "\" of " + Describe(*t));
    if (k.tracks.empty()) continue;
    std::vector<const TrackInfo*> flagged;
    for (const TrackInfo* t : k.tracks)
      if (t->default_flag) flagged.push_back(t);
    if (flagged.size() == 1 && flagged[0] == k.tracks[0]) continue;
    std::string which;
    for (size_t i = 0; i < flagged.size(); ++i)
      which += (i == 0 ? "" : i + 1 == flagged.size() ? " and " : ", ") + Describe(*flagged[i]);
    if (flagged.empty()) which = std::string("no ") + k.kind + " track";
    Note("not carried: the default flags: the file flags " + which +
         " as default; the copy flags its first " + k.kind + " track, " + Describe(*k.tracks[0]) +
         ", as a written file does");
  }
  if (plan.video && plan.video->language_text != "und")
    Note("not carried: the language \"" + plan.video->language_text + "\" of " + Describe(*plan.video) +
         ": a written file's video track is \"und\"");
}

// The VobSub tracks, which are carried; every other track and element not carried is named.
void ChooseSubtitles(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan) {
  for (const TrackInfo& t : plan.tracks) {
    bool carried = &t == plan.video;
    for (const AudioIn& a : plan.audio) carried = carried || a.track.number == t.number;
    if (t.type == 17 && t.codec == "S_VOBSUB" && !args.webm && reader.FindTrackReader(t.number)) {
      plan.vobsubs.push_back(&t);
      carried = true;
    }
    if (carried) continue;
    const char* reason = t.type == 1                      ? "a file holds one video track"
                         : t.type == 2 && args.video_only ? "--video-only"
                         : t.type == 2                    ? "this audio codec cannot be read"
                         : t.type == 17                   ? (args.webm ? "a WebM file holds no subtitles"
                                                                       : "the writer writes VobSub subtitles only")
                                        : "the writer writes video, audio and VobSub tracks only";
    Note("not carried: " + Describe(t) + ": " + reason);
  }
  for (const std::string& e : ElementsNotCarried(reader)) Note("not carried: " + e);
  NoteTrackDetailsNotCarried(reader, plan);
}

// Refused: a copy without the sound of a file that has sound (unless it was asked for), and more
// audio tracks than a file holds (the ones past that are named). Returns the exit status, 0 otherwise.
int CheckAudio(const Arguments& args, const Plan& plan) {
  if (plan.audio.empty() && !args.video_only)
    for (const TrackInfo& t : plan.tracks)
      if (t.type == 2)
        return Fail(std::string(args.in) +
                    ": no audio track of it can be written; nothing written (--video-only "
                    "writes the video alone)");
  if (plan.audio.size() > static_cast<size_t>(kMaxAudioTracks)) {
    std::string names;
    for (size_t i = kMaxAudioTracks; i < plan.audio.size(); ++i)
      names += (names.empty() ? "" : ", ") + Describe(plan.audio[i].track);
    return Fail(std::string(args.in) + ": has " + std::to_string(plan.audio.size()) +
                " audio tracks and a written file " + "holds at most " + std::to_string(kMaxAudioTracks) +
                "; these do not fit: " + names + "; nothing written");
  }
  return 0;
}

// One planned copy, written through the writing object into a temporary file: the steps open the
// video, the audio and the subtitles, set up the writer, write the tracks interleaved by time, and
// finish (the file replaces OUT, or what failed is said). The steps returning int give 0 to go on,
// or the exit status of a failure said on stderr.
class Remux {
 public:
  Remux(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan, const std::string& temp_path)
      : args_(args),
        reader_(reader),
        plan_(plan),
        vt_(*plan.video),
        audio_(plan.audio),
        in_name_{koa::com::Utf16FromPath(args.in)},
        out_name_{koa::com::Utf16FromPath(temp_path)},
        video_frames_(reader) {}

  // The reading object of the video (which gives only its format) and the writing object.
  int OpenVideo() {
    video_ = NewObject();
    writer_ = NewObject();
    if (!video_ || !writer_) return Fail("cannot create KoaMkvStore.MatroskaFile3");
    // The engine has read the cluster index and the video's frame duration already. Handed to the
    // reading object as the settings of an earlier open, they spare it a second scan of the clusters and
    // its measuring (301 frames read, the first ones decoded); a track without a frame duration (or
    // with one no video has) is still measured, and so is one whose decoder set-up does not read, which
    // the decoding then refuses.
    const uint64_t frame_ns = reader_.VideoFrameDuration();
    const bool avc_damaged = vt_.codec == "V_MPEG4/ISO/AVC" && !AvcConfigProblem(vt_.codec_private).empty();
    if (frame_ns >= 1'000'000 && frame_ns <= 1'000'000'000 && !avc_damaged) {
      koa::com::Bstr settings{std::u16string_view(
          koa::mkvcom::BuildSettingsText(1, std::u16string(koa::com::BstrView(in_name_.Get())), true, 0,
                                         static_cast<int64_t>(frame_ns), reader_.ClusterIndex()))};
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      v.bstrVal = settings.Get();
      video_->SetAdditionalParam(koa::com::Bstr{std::string_view("MediaFileSettingsXML")}, v);
    }
    const HRESULT hr = video_->OpenFile(in_name_);
    if (FAILED(hr)) {
      // A decoder set-up that does not read is the likely cause: said as such.
      if (vt_.codec == "V_MPEG4/ISO/AVC")
        if (const std::string why = AvcConfigProblem(vt_.codec_private); !why.empty())
          return Fail(Describe(vt_) + ": its CodecPrivate is damaged (" + why + "); nothing written", hr);
      return Fail(std::string(args_.in) + ": opening " + Describe(vt_) + " failed", hr);
    }
    ComPtr<IUnknown> source_unk;
    video_->get_videoFormat(source_unk.Put());
    // Nothing is decoded for the video: the object only gives its format (and, for the first decoded
    // audio track, the audio).
    video_->put_CompressedVideo(VARIANT_TRUE);
    ComPtr<IKOAVideoFormat> source = source_unk.As<IKOAVideoFormat>();
    if (!source) return Fail(Describe(vt_) + ": the track has no format");
    vformat_ = WriteVideoFormat(vt_, source.Get());
    if (!vformat_) return Fail(Describe(vt_) + ": this video codec cannot be written");
    const mkv::ElementContainer* entry = nullptr;
    reader_.FindTrackEntry(vt_.number, entry);
    if (mkv::GetUInt64(entry, mkv::ids::kDefaultDuration, 0) == 0 &&
        mkv::IsMpeg4VisualCodec(vt_.codec, reader_.VideoFourCC())) {
      if (const double rate = Mpeg4FrameRate(); rate > 0) vformat_->put_FrameRate(rate);
    }
    return 0;
  }

  // An MPEG-4 part 2 track without a default duration: the reading object's rate is the mean of the
  // decoded pictures' durations, which a stream with B-frames in packed form does not give right. Its
  // video object layer header gives the rate where it is fixed; else the times of its first frames.
  // 0 when neither does.
  double Mpeg4FrameRate() {
    std::vector<uint64_t> times;
    double vol = 0;
    const size_t from = vt_.codec == "V_MS/VFW/FOURCC" ? 40 : 0;
    if (vt_.codec_private.size() > from)
      vol =
          koa::tools::Mpeg4VolFrameSeconds(vt_.codec_private.data() + from, vt_.codec_private.size() - from);
    reader_.SeekVideoKeyFrame(0);
    mkv::FrameView v;
    for (int i = 0; i < 100 && reader_.ReadVideoFrame(v); ++i) {
      times.push_back(v.time_ns);
      if (vol == 0 && v.has_data && i < 3)
        vol = koa::tools::Mpeg4VolFrameSeconds(v.data, std::min<size_t>(v.size, 4096));
    }
    reader_.SeekVideoKeyFrame(0);
    if (vol > 0) return 1.0 / vol;
    const uint64_t step = koa::tools::FrameStepNs(times, reader_.TimecodeScale());
    return step > 0 ? 1e9 / static_cast<double>(step) : 0;
  }

  // Audio: carried tracks from the engine, decoded ones through a reading object each.
  int OpenAudio() {
    for (size_t i = 0; i < audio_.size(); ++i)
      if (const int rc = OpenAudioTrack(i)) return rc;
    return 0;
  }

  // The reading object opened for the video format is closed once it has given it, unless a decoded
  // audio track comes from it: what it read at its opening (the first cluster's video, its windows of
  // the file) is then freed, and the engine reads into that memory instead of memory the process has
  // never used, each page of which costs a page fault at its first use.
  void CloseVideoObject() {
    for (const AudioIn& a : audio_)
      if (a.object.Get() == video_.Get()) return;
    video_->CloseFile();
  }

  // The video frames come from the engine, which reads the carried audio from the same clusters;
  // the VobSub packets too, with the palette of the first track's index.
  void StartStreams() {
    reader_.SeekVideoKeyFrame(0);
    for (const TrackInfo* t : plan_.vobsubs) {
      SubtitlesIn s;
      s.reader = reader_.FindTrackReader(t->number);
      s.reader->SeekCluster(0, 0);
      if (palette_.empty()) palette_ = VobSubPalette(t->codec_private);
      NextSubtitle(s);
      subs_.push_back(std::move(s));
    }
  }

  // The writer's tracks, their formats and languages; then the file is started.
  int SetUpWriter() {
    if (args_.webm) writer_->put_FileType(2);
    writer_->put_videoTracksCount(1);
    writer_->put_videoTrackNumber(0);
    writer_->put_CompressedVideo(VARIANT_TRUE);
    HRESULT hr = writer_->put_videoFormat(vformat_.As<IUnknown>().Get());
    if (FAILED(hr)) return Fail(Describe(vt_) + ": the writer refuses its format", hr);
    hr = writer_->put_audioTracksCount(static_cast<LONG>(audio_.size()));
    if (FAILED(hr))
      return Fail("the input has " + std::to_string(audio_.size()) +
                      " audio tracks; a written file holds at most " + std::to_string(kMaxAudioTracks),
                  hr);
    for (size_t i = 0; i < audio_.size(); ++i) {
      writer_->put_audioTrackNumber(static_cast<LONG>(i));
      hr = writer_->put_audioFormat(audio_formats_[i].Get());
      if (FAILED(hr)) return Fail(Describe(audio_[i].track) + ": the writer refuses its format", hr);
      SetLanguage(writer_.Get(), "audioLanguageCode", audio_[i].track);
    }
    if (const int rc = SetUpSubtitleTracks()) return rc;
    hr_ = writer_->CreateVideoFile(out_name_);
    if (FAILED(hr_)) return Fail(std::string(args_.out) + ": starting the file failed", hr_);
    return 0;
  }

  // Every video frame, and after each the audio and the subtitles up to its end; then the rest of
  // the audio and the subtitles. Stops at the first failure.
  void WriteStreams() {
    {
      double r = 0;
      vformat_->get_FrameRate(&r);
      video_frame_ms_ = r > 0 ? 1000.0 / r : 40.0;
    }
    for (;;) {
      ComPtr<IUnknown> frame = video_frames_.Next();
      if (!frame) break;
      hr_ = writer_->WriteVideo(frame.Get());
      if (FAILED(hr_)) {
        write_errno_ = errno;
        video_failed_ = true;
        break;
      }
      hr_ = S_OK;
      ++frames_;
      double t = 0, d = 0;
      if (ComPtr<IMediaData> m = frame.As<IMediaData>()) {
        m->get_TimeStamp(&t);
        m->get_Duration(&d);
      }
      video_ms_ = std::max(video_ms_, t + (d > 0 ? d : video_frame_ms_));
      if ((hr_ = PumpAudio(video_ms_)) != S_OK || (hr_ = PumpSubtitles(video_ms_)) != S_OK) break;
    }
    if (hr_ == S_OK) hr_ = PumpAudio(1e300);
    if (hr_ == S_OK) hr_ = PumpSubtitles(1e300);
  }

  // The silence written where a track has no samples or frames, per track.
  void NoteSilence() const {
    for (const AudioIn& a : audio_)
      if (a.silent_frames > 0 && a.plan.tag == 1) {
        char what[96];
        std::snprintf(what, sizeof what, "%.3f s of silence where the track has no samples",
                      static_cast<double>(a.silent_frames) / a.rate);
        Note(Describe(a.track) + ": " + what);
      } else if (a.silent_frames > 0) {
        char what[128];
        const long samples =
            a.vorbis ? a.vorbis->silent_samples : a.silent_frames * SamplesPerFrame(a.plan.tag);
        std::snprintf(what, sizeof what, "%.3f s of coded silence (%ld frames) where the track has no frames",
                      static_cast<double>(samples) / a.rate, a.silent_frames);
        Note(Describe(a.track) + ": " + what);
      }
  }

  // What failed, else the file closed and put in OUT's place; a copy of an input that ends early or
  // has a damaged size is kept and said (exit status 3). The counts close a written file.
  int Finish(koa::sys::OutputFile& target, koa::tools::BackgroundWalk& walk,
             std::chrono::steady_clock::time_point started) {
    int rc = 0;
    // A write that failed for want of room says which disk is full, while the unfinished file
    // still holds that room.
    const std::string folder = koa::tools::FolderOf(args_.out);
    auto disk_full = [&](HRESULT hr, int err) {
      return hr == static_cast<HRESULT>(0x80040303) && koa::tools::DiskIsFull(folder, err);
    };
    if (hr_ != S_OK) {
      const int err = write_errno_;
      const std::string what = video_failed_   ? "writing " + Describe(vt_)
                               : failed_track_ ? "writing " + Describe(failed_track_->track)
                                               : std::string("writing the subtitles");
      rc = disk_full(hr_, err) ? Fail(what + " failed: " + koa::tools::DiskOf(folder) + " is full")
                               : Fail(what + " failed", hr_);
    }
    const HRESULT closed = writer_->CloseFile();
    const int close_err = errno;
    if (hr_ == S_OK && FAILED(closed))
      rc = disk_full(closed, close_err)
               ? Fail(std::string(args_.out) + ": finishing the file failed: " + koa::tools::DiskOf(folder) +
                      " is full")
               : Fail(std::string(args_.out) + ": finishing the file failed", closed);
    video_->CloseFile();
    for (AudioIn& a : audio_)
      if (a.object) a.object->CloseFile();  // CloseFile twice is harmless
    if (rc == 0 && !target.Commit()) rc = Fail(std::string(args_.out) + ": " + target.Error());
    if (rc == 0) rc = NoteEarlyEnd(walk);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (rc == 0 || rc == 3)
      std::printf("frames=%ld audio=%ld subtitles=%ld seconds=%.3f\n", frames_, audio_buffers_, subtitles_,
                  seconds);
    return rc;
  }

 private:
  // The format a track is written with, and where its samples come from.
  int OpenAudioTrack(size_t i) {
    AudioIn& a = audio_[i];
    reader_.SelectAudioTrack(static_cast<int64_t>(i));
    a.rate = static_cast<LONG>(reader_.AudioSampleRate());
    a.channels = reader_.AudioChannels();
    if (a.plan.carry && a.plan.tag == 1) {
      a.bits = reader_.AudioBitDepth();
      if (a.bits != 8 && a.bits != 16 && a.bits != 24 && a.bits != 32) a.plan.carry = false;
    }
    if (a.plan.carry) {
      a.reader = reader_.FindTrackReader(a.track.number);
      if (a.reader) {
        // Vorbis packets as the blocks hold them, each with its block's time (not in Ogg pages): a
        // hole between two of them is then seen where it is.
        if (a.plan.tag == 0x674F) a.reader->ReplaceHandler(std::make_unique<mkv::FrameHandlerBase>());
        a.reader->SeekCluster(0, 0);
        a.has_first = mkv::CMatroskaReader::ReadInto(a.reader, a.held, a.first);
        a.first_padding = a.has_first ? a.reader->FrameDiscardPadding() : 0;
      }
      // Carried frames are written back to back from time 0. AAC and MPEG audio keep their times with
      // frames of coded silence before a late start and in holes (layer III only where the frame after
      // the silence stands alone); a track that starts later otherwise keeps its place only when it is
      // decoded (the reading object puts silence before it) and encoded again.
      const double start_ms = a.has_first ? static_cast<double>(a.first.time_ns) / 1e6 : 0;
      const bool fills =
          a.plan.tag == 1 ||
          (SamplesPerFrame(a.plan.tag) > 0 &&
           (!a.has_first || !a.first.has_data || StandsAlone(a.plan.tag, a.first.data, a.first.size)));
      if (!a.reader || (start_ms > 50 && !fills)) {
        a.plan.carry = false;
        char when[64];
        std::snprintf(when, sizeof when, "%.3f s", start_ms / 1000.0);
        Note(Describe(a.track) + ": starts at " + when + "; decoded and written again to keep its place");
      }
    }
    if (!a.plan.carry) {
      // The first decoded track comes from the object opened for the video format; each further one from an
      // object of its own.
      bool first = true;
      for (size_t j = 0; j < i; ++j) first = first && audio_[j].plan.carry;
      a.object = first ? video_ : NewObject();
      if (!a.object) return Fail("cannot create KoaMkvStore.MatroskaFile3");
      if (!first)
        if (const HRESULT hr = a.object->OpenFile(in_name_); FAILED(hr))
          return Fail(std::string(args_.in) + ": opening " + Describe(a.track) + " failed", hr);
      a.object->put_audioTrackNumber(static_cast<LONG>(i));
      a.object->Seek(0);
      ComPtr<IUnknown> fu;
      a.object->get_audioFormat(fu.Put());
      ComPtr<IKOAAudioFormat> af = fu.As<IKOAAudioFormat>();
      if (!af) return Fail(Describe(a.track) + ": this audio codec cannot be read");
      af->get_SampleRate(&a.rate);
      af->get_Channels(&a.channels);
      af->get_SampleSize(&a.bits);
      if (a.plan.tag == 0xA106 && (a.channels < 1 || a.channels > 7)) a.plan.tag = 1;
    }
    if (a.rate <= 0 || a.channels <= 0) return Fail(Describe(a.track) + ": no sampling rate or channels");
    // PCM is written as it is read; every other track that is not carried changes codec, and says
    // into which (AAC of more than 7 channels is written as PCM).
    if (!a.plan.carry && a.track.codec.rfind("A_PCM/", 0) != 0)
      Note(Describe(a.track) + ": decoded and written " +
           (a.plan.tag == 1
                ? std::string("as PCM") + (a.channels > 7 ? " (AAC holds at most 7 channels)" : "")
            : a.plan.tag == 0x674F ? std::string("again as Vorbis")
                                   : std::string("again as AAC")) +
           (args_.webm ? " (WebM takes Vorbis audio only)" : ""));
    ComPtr<IUnknown> wf = WriteAudioFormat(a.track, a.plan, a.rate, a.channels, a.bits);
    if (!wf) return Fail("cannot make an audio format");
    audio_formats_.push_back(wf);
    return 0;
  }

  // The subtitle tracks: the palette, each track's language, and the index's canvas where it differs.
  int SetUpSubtitleTracks() {
    const HRESULT hr = writer_->put_dataTracksCount(static_cast<LONG>(subs_.size()));
    if (FAILED(hr))
      return Fail("the writer refuses " + std::to_string(subs_.size()) + " subtitle tracks", hr);
    if (subs_.empty()) return 0;
    ComPtr<ISubpictureData> pd = Make<ISubpictureData>(CLSID_CSubpictureData);
    ComPtr<IMediaData> pm = Make<IMediaData>(CLSID_CSubtitleData);
    if (!pd || !pm || FAILED(pm->AllocateBuffer(64))) return Fail("cannot make the palette");
    BYTE* p = nullptr;
    pm->get_Buffer(&p);
    std::memcpy(p, palette_.data(), 64);
    pm->put_DataSize(64);
    pd->put_Data(pm.As<IUnknown>().Get());
    for (size_t i = 0; i < subs_.size(); ++i) {
      writer_->put_dataTrackNumber(static_cast<LONG>(i));
      writer_->put_dataFormat(pd.As<IUnknown>().Get());
      SetLanguage(writer_.Get(), "subpictureLanguageCode", *plan_.vobsubs[i]);
      // The index's canvas stays the source's (a DVD's 720 x 576 over a smaller video): written as the
      // video's size, players would draw the pictures too large and cut.
      const std::string text(plan_.vobsubs[i]->codec_private.begin(), plan_.vobsubs[i]->codec_private.end());
      int cw = 0, ch = 0;
      const size_t at = text.find("size:");
      if (at != std::string::npos && std::sscanf(text.c_str() + at, "size: %dx%d", &cw, &ch) == 2 && cw > 0 &&
          ch > 0 && cw <= 4096 && ch <= 4096) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(static_cast<uint32_t>(cw) << 16 | static_cast<uint32_t>(ch));
        koa::com::Bstr name{std::string_view("subpictureSize")};
        writer_->SetAdditionalParam(name, v);
      }
    }
    return 0;
  }

  // One buffer of audio track i, its last frame with the DiscardPadding given (ns); a refusal names
  // the track.
  HRESULT WriteAudio(size_t i, const ComPtr<IUnknown>& buf, int64_t discard_padding = 0) {
    writer_->put_audioTrackNumber(static_cast<LONG>(i));
    if (discard_padding != 0) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_I8;
      v.llVal = discard_padding;
      koa::com::Bstr name{std::string_view("audioDiscardPadding")};
      writer_->SetAdditionalParam(name, v);
    }
    const HRESULT w = writer_->WriteAudio(buf.Get());
    if (w != S_OK) {
      write_errno_ = errno;
      failed_track_ = &audio_[i];
      return FAILED(w) ? w : S_FALSE;
    }
    ++audio_buffers_;
    return S_OK;
  }

  // Carried frames of a track up to a time, each MPEG audio frame in a buffer of its own.
  HRESULT PumpCarried(size_t i, double until_ms) {
    AudioIn& a = audio_[i];
    mkv::FrameView v;
    while (!a.done && a.written_ms < until_ms) {
      int64_t padding = 0;
      if (!a.NextFrame(v, &padding)) {
        a.done = true;
        break;
      }
      a.written_ms = static_cast<double>(v.time_ns) / 1e6;
      if (!v.has_data || !v.size) continue;
      const LONG tag = a.plan.tag;
      const long spf = SamplesPerFrame(tag);
      const double frame_ms = spf * 1000.0 / a.rate;  // 0 for Vorbis: the codec knows
      if (spf > 0) {
        // A late start or a hole of whole frames gets frames of coded silence, so that what follows
        // keeps its time; also where the frame after it leans on the frames before it (layer III):
        // the lost frames are lost to it either way. A hole no silence can be made for is closed up
        // and said so.
        const long missing = std::lround((a.written_ms - a.next_ms) / frame_ms);
        if (missing >= 1) {
          const std::vector<std::vector<uint8_t>> silence =
              SilentFrames(audio_formats_[i].Get(), tag, a.rate, a.channels, missing);
          for (const std::vector<uint8_t>& f : silence) {
            ComPtr<IUnknown> buf =
                CodedBuffer(a.buffer, tag, a.rate, a.channels, f.data(), f.size(), frame_ms);
            if (!buf) return E_OUTOFMEMORY;
            if (HRESULT w = WriteAudio(i, buf); w != S_OK) return w;
            ++a.silent_frames;
          }
          if (!silence.empty()) a.next_ms += static_cast<double>(missing) * frame_ms;
        }
        if (a.written_ms - a.next_ms > frame_ms && !a.hole_named) {
          a.hole_named = true;
          char when[96];
          std::snprintf(when, sizeof when, "%.3f s of silence at %.3f s", (a.written_ms - a.next_ms) / 1000.0,
                        a.next_ms / 1000.0);
          Note(Describe(a.track) + ": the track has no frames for " + when + "; closed up");
        }
      }
      if (tag == 0x50 || tag == 0x55) {
        size_t at = 0;
        while (at < v.size) {
          size_t n = MpegFrameLength(v.data + at, v.size - at);
          if (n == 0 || n > v.size - at) n = v.size - at;  // no header: the rest as one frame
          ComPtr<IUnknown> buf = CodedBuffer(a.buffer, tag, a.rate, a.channels, v.data + at, n, frame_ms);
          if (!buf) return E_OUTOFMEMORY;
          if (HRESULT w = WriteAudio(i, buf, at + n >= v.size ? padding : 0); w != S_OK) return w;
          a.next_ms += frame_ms;
          at += n;
        }
        continue;
      }
      if (tag == 0x674F)
        if (HRESULT w = FillVorbisHole(i, v); w != S_OK) return w;
      ComPtr<IUnknown> buf = CodedBuffer(a.buffer, tag, a.rate, a.channels, v.data, v.size, frame_ms);
      if (!buf) return E_OUTOFMEMORY;
      if (HRESULT w = WriteAudio(i, buf, padding); w != S_OK) return w;
      if (a.vorbis) a.vorbis->Written(v.data, v.size);
      a.next_ms += frame_ms;
    }
    return S_OK;
  }

  // Carried Vorbis: a hole before this packet (frames lost to damage) gets packets of silence, so
  // that what follows keeps its time.
  HRESULT FillVorbisHole(size_t i, const mkv::FrameView& v) {
    AudioIn& a = audio_[i];
    if (!a.vorbis) a.vorbis = std::make_unique<koa::tools::VorbisTimeline>(a.track.codec_private, a.rate);
    const bool block_start = static_cast<int64_t>(v.time_ns) != a.last_time_ns;
    a.last_time_ns = v.time_ns;
    for (const std::vector<uint8_t>& f :
         a.vorbis->HoleBefore(static_cast<double>(v.time_ns) / 1e6, block_start, v.data, v.size)) {
      ComPtr<IUnknown> buf = CodedBuffer(a.buffer, 0x674F, a.rate, a.channels, f.data(), f.size(), 0);
      if (!buf) return E_OUTOFMEMORY;
      if (HRESULT w = WriteAudio(i, buf); w != S_OK) return w;
      ++a.silent_frames;
    }
    return S_OK;
  }

  // Carried PCM in blocks of one video frame's samples, as a reading object would give it: silence
  // (zero samples) before a late start and in holes.
  HRESULT PumpPcm(size_t i, double until_ms) {
    AudioIn& a = audio_[i];
    const size_t align = static_cast<size_t>(a.channels) * static_cast<size_t>(a.bits / 8);
    const LONG n = static_cast<LONG>(std::lround(a.rate * video_frame_ms_ / 1000.0));
    if (n <= 0 || align == 0) return S_OK;
    const size_t want = static_cast<size_t>(n) * align;
    while (!a.done && a.written_ms < until_ms) {
      while (a.pcm.size() - a.pcm_at < want && a.reader) {
        mkv::FrameView v;
        if (!a.NextFrame(v)) {
          a.reader = nullptr;
          break;
        }
        if (!v.has_data || !v.size) continue;
        if (a.pcm_at > 0) {
          a.pcm.erase(a.pcm.begin(), a.pcm.begin() + static_cast<std::ptrdiff_t>(a.pcm_at));
          a.pcm_at = 0;
        }
        const double t = static_cast<double>(v.time_ns) / 1e6;
        long long missing = std::llround((t - a.next_ms) * a.rate / 1000.0);
        // Block times are whole milliseconds: a hole within a millisecond of whole blocks of the size
        // the track's blocks have is that many blocks (the lost blocks had it too).
        const long long block = static_cast<long long>(a.pcm_block);
        if (block > 0 && missing > 0) {
          const long long blocks = (missing + block / 2) / block;
          if (blocks >= 1 && std::llabs(missing - blocks * block) <= a.rate / 1000 + 1)
            missing = blocks * block;
        }
        // A hole of 10 ms or more (less is the rounding of block times) is filled.
        if (t - a.next_ms >= 10.0 && static_cast<size_t>(missing) * align <= (1u << 28)) {
          a.pcm.insert(a.pcm.end(), static_cast<size_t>(missing) * align, a.bits == 8 ? 0x80 : 0);
          a.next_ms += static_cast<double>(missing) * 1000.0 / a.rate;
          a.silent_frames += missing;
        }
        const size_t whole = v.size / align * align;
        // The size of the track's blocks: that of a block whose time follows the one before it.
        if (t - a.next_ms < 1.0) a.pcm_block = whole / align;
        a.pcm.insert(a.pcm.end(), v.data, v.data + whole);
        a.next_ms += static_cast<double>(whole / align) * 1000.0 / a.rate;
      }
      const size_t take = std::min(want, a.pcm.size() - a.pcm_at);
      if (take == 0) {
        a.done = true;
        break;
      }
      const double ms = static_cast<double>(take / align) * 1000.0 / a.rate;
      ComPtr<IUnknown> buf =
          CodedBuffer(a.buffer, 1, a.rate, a.channels, a.pcm.data() + a.pcm_at, take, ms, a.bits);
      if (!buf) return E_OUTOFMEMORY;
      if (HRESULT w = WriteAudio(i, buf); w != S_OK) return w;
      a.pcm_at += take;
      a.written_ms += ms;
      if (take < want) a.done = true;
    }
    return S_OK;
  }

  // Decoded samples of a track up to a time, in blocks of one video frame's samples.
  HRESULT PumpDecoded(size_t i, double until_ms) {
    AudioIn& a = audio_[i];
    while (!a.done && a.written_ms < until_ms) {
      const LONG n = static_cast<LONG>(std::lround(a.rate * video_frame_ms_ / 1000.0));
      ComPtr<IUnknown> buf;
      if (n <= 0 || FAILED(a.object->ReadAudioSamples(n, buf.Put())) || !buf) {
        a.done = true;
        break;
      }
      if (HRESULT w = WriteAudio(i, buf); w != S_OK) return w;
      LONG samples = 0;
      if (ComPtr<IAudioBuffer> ab = buf.As<IAudioBuffer>()) ab->get_SampleCount(&samples);
      a.written_ms += samples > 0 ? samples * 1000.0 / a.rate : video_frame_ms_;
      if (samples < n) a.done = true;
    }
    return S_OK;
  }

  // Every audio track up to a time.
  HRESULT PumpAudio(double until_ms) {
    for (size_t i = 0; i < audio_.size(); ++i) {
      const AudioIn& a = audio_[i];
      const HRESULT w = a.plan.carry && a.plan.tag == 1 ? PumpPcm(i, until_ms)
                        : a.plan.carry                  ? PumpCarried(i, until_ms)
                                                        : PumpDecoded(i, until_ms);
      if (w != S_OK) return w;
    }
    return S_OK;
  }

  // Every subtitle track's packets up to a time.
  HRESULT PumpSubtitles(double until_ms) {
    for (size_t i = 0; i < subs_.size(); ++i) {
      SubtitlesIn& s = subs_[i];
      while (s.has && s.time_ms <= until_ms) {
        writer_->put_dataTrackNumber(static_cast<LONG>(i));
        const HRESULT w = writer_->WriteData(s.next.As<IUnknown>().Get());
        if (w == static_cast<HRESULT>(0x80040303)) {  // the file cannot be written
          write_errno_ = errno;
          return w;
        }
        if (FAILED(w)) {
          // One damaged subtitle packet costs that packet, not the whole copy.
          char what[160];
          std::snprintf(what, sizeof what, ": the packet at %.3f s is damaged (0x%08X); left out",
                        s.time_ms / 1000.0, static_cast<unsigned>(w));
          Note(Describe(*plan_.vobsubs[i]) + what);
          ++s.dropped;
          NextSubtitle(s);
          continue;
        }
        ++subtitles_;
        NextSubtitle(s);
      }
    }
    return S_OK;
  }

  // Exit status 3, said, where the input ended before its segment, an element's size ran past it, or
  // damage among the clusters was passed over.
  std::vector<uint64_t> TrackNumbers() const {
    std::vector<uint64_t> out;
    for (const TrackInfo& t : plan_.tracks) out.push_back(t.number);
    return out;
  }

  int NoteEarlyEnd(koa::tools::BackgroundWalk& walk) {
    int rc = 0;
    for (const std::string& lost : mkv::LostStretchWords(reader_, args_.in, TrackNumbers())) {
      Note(std::string(args_.in) + ": " + lost);
      rc = 3;
    }
    for (const std::string& damage : walk.Get().damage) {
      Note(std::string(args_.in) + ": " + damage);
      rc = 3;
    }
    if (const std::string& overrun = walk.Get().overrun; !overrun.empty()) {
      char when[64];
      std::snprintf(when, sizeof when, "; written up to %.3f s", video_ms_ / 1000.0);
      Note(std::string(args_.in) + ": " + overrun + when);
      return 3;
    }
    if (std::optional<Truncation> cut = EndsEarly(reader_)) {
      char text[256];
      std::snprintf(
          text, sizeof text,
          "%s ends early: the file has %llu bytes where its segment needs %llu; written up to %.3f s",
          args_.in, static_cast<unsigned long long>(cut->file_size),
          static_cast<unsigned long long>(cut->needed), video_ms_ / 1000.0);
      Note(text);
      return 3;
    }
    return rc;
  }

  const Arguments& args_;
  mkv::CMatroskaReader& reader_;
  Plan& plan_;
  const TrackInfo& vt_;
  std::vector<AudioIn>& audio_;
  koa::com::Bstr in_name_, out_name_;
  ComPtr<IMatroskaFile4> video_, writer_;
  ComPtr<IKOAVideoFormat> vformat_;
  std::vector<ComPtr<IUnknown>> audio_formats_;
  VideoFrames video_frames_;
  std::vector<SubtitlesIn> subs_;
  std::vector<uint8_t> palette_;
  HRESULT hr_ = S_OK;    // how the writing stands: the first failure ends it
  int write_errno_ = 0;  // the errno the writer left with that failure
  bool video_failed_ = false;
  const AudioIn* failed_track_ = nullptr;
  long frames_ = 0, audio_buffers_ = 0, subtitles_ = 0;
  double video_frame_ms_ = 0, video_ms_ = 0;
};

// The planned copy written into OUT's temporary file, step by step; the exit status.
int WriteCopy(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan, koa::sys::OutputFile& target,
              koa::tools::BackgroundWalk& walk, std::chrono::steady_clock::time_point started) {
  Remux remux(args, reader, plan, target.TempPath());
  if (const int rc = remux.OpenVideo()) return rc;
  if (const int rc = remux.OpenAudio()) return rc;
  remux.CloseVideoObject();
  remux.StartStreams();
  if (const int rc = remux.SetUpWriter()) return rc;
  walk.Start();  // now that the libraries are loaded
  remux.WriteStreams();
  remux.NoteSilence();
  return remux.Finish(target, walk, started);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> args = ParseArguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: koa-mkvremux IN OUT [--webm] [--video-only]\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  // Every frame passes through buffers of tens or hundreds of kilobytes, one after another: freed memory
  // is kept for the next instead of being returned to the system and faulted in fresh each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  EngineFile engine;
  std::string why;
  if (!OpenEngine(args->in, engine, &why))
    return Fail(std::string(args->in) + ": not a readable Matroska or WebM file" +
                (why.empty() ? "" : " (" + why + ")"));
  mkv::CMatroskaReader& reader = *engine.reader;
  Plan plan;
  plan.tracks = Tracks(reader);
  // The walk over every element header runs beside the writing of the copy (from when the libraries
  // are loaded): a size that runs past its element or the file makes the reader stop early, damage
  // costs frames, and the copy is then not the whole of IN.
  std::vector<mkv::WalkTrack> walk_tracks;
  for (const auto& [type, entry] : reader.TrackIndex()) walk_tracks.push_back(mkv::WalkTrackOf(entry));
  koa::tools::BackgroundWalk walk(args->in, walk_tracks);
  if (const int rc = ChooseVideo(*args, reader, walk, plan)) return rc;
  ChooseAudio(*args, reader, plan);
  ChooseSubtitles(*args, reader, plan);
  if (const int rc = CheckAudio(*args, plan)) return rc;
  koa::sys::RemoveTempFilesOnSignals();
  // The library writes into a temporary file of ours, which replaces OUT once the file is finished.
  koa::sys::OutputFile target;
  if (!target.Open(args->out)) return Fail(std::string(args->out) + ": " + target.Error());
  CoInitialize(nullptr);
  const int rc = WriteCopy(*args, reader, plan, target, walk, started);
  CoUninitialize();
  return rc;
}
