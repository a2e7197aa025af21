// koa-mkvremux IN OUT [--webm]
//   Reads every track of IN through the KoaMkvStore object (video as compressed frames, audio as the
//   object hands it out, subtitle packets) and writes them through a second object into OUT, a
//   Matroska file, or a WebM file with --webm. The last line reads
//   "frames=N audio=N subtitles=N seconds=S" (audio: buffers written; seconds: wall time).
// The servers are found through the registry in KOA_REGISTRY_DIR (register them with koa-regsvr).
// OUT is replaced only once the new file is complete, as every tool of this system replaces its
// output (see platform/win32/system/output_file.h).
#include <ebml/EbmlHead.h>
#include <ebml/EbmlStream.h>
#include <ebml/StdIOCallback.h>
#include <matroska/KaxSegment.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/media.h"
#include "mkvstore/com/matroska_interfaces.h"
#include "mkvstore/reader/matroska_reader.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"
#include "platform/com/com.h"
#include "platform/win32/system/output_file.h"
#include "tools/common/mkv_engine.h"

namespace {

using koa::com::ComPtr;
namespace mkv = koa::mkv;

// Subtitle packets are taken raw from the engine.
using Engine = koa::tools::EngineFile;
using koa::tools::OpenEngine;

struct TrackInfo {
  uint64_t number = 0;
  uint8_t type = 0;
  std::string codec;
  std::vector<uint8_t> codec_private;
};

std::vector<TrackInfo> Tracks(mkv::CMatroskaReader& r) {
  std::vector<TrackInfo> out;
  for (const auto& [type, entry] : r.TrackIndex()) {
    TrackInfo t;
    t.type = type;
    t.number = mkv::GetUInt64(entry, mkv::ids::kTrackNumber, 0);
    if (auto c = mkv::GetText(entry, mkv::ids::kCodecID)) t.codec = mkv::Utf8FromUtf16(*c);
    if (auto p = r.TrackCodecPrivate(entry)) t.codec_private.assign(p->begin(), p->end());
    out.push_back(std::move(t));
  }
  return out;
}

int Fail(const char* what, HRESULT hr = S_OK) {
  if (hr != S_OK) {
    std::fprintf(stderr, "koa-mkvremux: %s: 0x%08X\n", what, static_cast<unsigned>(hr));
  } else {
    std::fprintf(stderr, "koa-mkvremux: %s\n", what);
  }
  return 1;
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

// The audio format a track is written with, from what the reader says of the source.
ComPtr<IUnknown> WriteAudioFormat(IKOAAudioFormat* source, bool webm) {
  LONG tag = 0, rate = 0, channels = 0;
  source->get_FormatTag(&tag);
  source->get_SampleRate(&rate);
  source->get_Channels(&channels);
  // What has an encoder is written in its own codec; anything else (FLAC, DTS, ...) as PCM.
  LONG out = 1;
  if (webm) {
    out = 0x674F;
  } else if (tag == 0x55 || tag == 0x50 || tag == 0xA106 || tag == 0x674F) {
    out = tag;
  } else if (tag == 0x92 || tag == 0x2000) {
    out = 0x2000;  // AC-3
  }
  const CLSID& clsid = out == 0x55     ? CLSID_CKOAMPEG3AudioFormat
                       : out == 0xA106 ? CLSID_CKOAMPEG4AudioFormat
                       : out == 0x674F ? CLSID_CKOAVorbisAudioFormat
                                       : CLSID_CKOAAudioFormat;
  ComPtr<IKOAAudioFormat> f = Make<IKOAAudioFormat>(clsid);
  if (!f) return nullptr;
  f->put_FormatTag(out);
  f->put_SampleRate(rate);
  f->put_Channels(channels);
  f->put_SampleSize(16);
  f->put_BlockAlign(channels * 2);
  f->put_Bitrate(out == 1 ? rate * channels * 16 : 192000);
  return f.As<IUnknown>();
}

struct AudioIn {
  ComPtr<IMatroskaFile4> object;
  LONG rate = 0;
  double written_ms = 0;
  bool done = false;
};

struct SubtitlesIn {
  mkv::BlockReadHelper* reader = nullptr;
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

// The 64 palette bytes named by a VobSub index's "palette:" line (RRGGBB values, little-endian).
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
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* in = nullptr;
  const char* out = nullptr;
  bool webm = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--webm") == 0) {
      webm = true;
    } else if (!in) {
      in = argv[i];
    } else if (!out) {
      out = argv[i];
    } else {
      in = nullptr;
      break;
    }
  }
  if (!in || !out) {
    std::fprintf(stderr, "usage: koa-mkvremux IN OUT [--webm]\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  Engine engine;
  if (!OpenEngine(in, engine)) return Fail("not a readable Matroska or WebM file");
  koa::sys::RemoveTempFilesOnSignals();
  // The library writes into a temporary file of ours, which replaces OUT once the file is finished.
  koa::sys::OutputFile target;
  if (!target.Open(out)) return Fail((std::string(out) + ": " + target.Error()).c_str());
  const std::vector<TrackInfo> tracks = Tracks(*engine.reader);
  CoInitialize(nullptr);
  int rc = 0;
  {
    koa::com::Bstr in_name{koa::com::Utf16FromPath(in)};
    koa::com::Bstr out_name{koa::com::Utf16FromPath(target.TempPath())};
    ComPtr<IMatroskaFile4> video = NewObject();
    ComPtr<IMatroskaFile4> writer = NewObject();
    if (!video || !writer) return Fail("cannot create KoaMkvStore.MatroskaFile3");
    HRESULT hr = video->OpenFile(in_name);
    if (FAILED(hr)) return Fail("OpenFile failed", hr);
    const TrackInfo* vt = nullptr;
    for (const TrackInfo& t : tracks)
      if (t.type == 1 && t.number == engine.reader->VideoTrackNumber()) vt = &t;
    if (!vt) return Fail("the file has no video track to write");
    ComPtr<IUnknown> source_unk;
    video->get_videoFormat(source_unk.Put());
    ComPtr<IKOAVideoFormat> source = source_unk.As<IKOAVideoFormat>();
    if (!source) return Fail("the video track has no format");
    ComPtr<IKOAVideoFormat> vformat = WriteVideoFormat(*vt, source.Get());
    if (!vformat) return Fail(("cannot write video of codec " + vt->codec).c_str());

    // Audio: one reading object per track.
    LONG audio_count = 0;
    video->get_audioTracksCount(&audio_count);
    std::vector<AudioIn> audio;
    std::vector<ComPtr<IUnknown>> audio_formats;
    for (LONG i = 0; i < audio_count; ++i) {
      AudioIn a;
      // The first audio track comes from the object that reads the video; each further one from an
      // object of its own.
      if (i == 0) {
        a.object = video;
      } else {
        a.object = NewObject();
        if (!a.object || FAILED(a.object->OpenFile(in_name))) return Fail("cannot open the audio");
      }
      a.object->put_audioTrackNumber(i);
      if (i != 0) a.object->Seek(0);
      ComPtr<IUnknown> fu;
      a.object->get_audioFormat(fu.Put());
      ComPtr<IKOAAudioFormat> af = fu.As<IKOAAudioFormat>();
      if (!af) return Fail("an audio track has no format");
      ComPtr<IUnknown> wf = WriteAudioFormat(af.Get(), webm);
      if (!wf) return Fail("cannot make an audio format");
      af->get_SampleRate(&a.rate);
      audio_formats.push_back(wf);
      audio.push_back(std::move(a));
    }

    video->put_CompressedVideo(VARIANT_TRUE);
    video->Seek(0);

    // Subtitles: VobSub packets from the engine, with the palette of the track's index.
    std::vector<SubtitlesIn> subs;
    std::vector<uint8_t> palette;
    if (!webm) {
      for (const TrackInfo& t : tracks) {
        if (t.type != 17 || t.codec != "S_VOBSUB") continue;
        SubtitlesIn s;
        s.reader = engine.reader->FindTrackReader(t.number);
        if (!s.reader) continue;
        s.reader->SeekCluster(0, 0);
        if (palette.empty()) palette = VobSubPalette(t.codec_private);
        NextSubtitle(s);
        subs.push_back(std::move(s));
      }
    }

    if (webm) writer->put_FileType(2);
    writer->put_videoTracksCount(1);
    writer->put_videoTrackNumber(0);
    writer->put_CompressedVideo(VARIANT_TRUE);
    hr = writer->put_videoFormat(vformat.As<IUnknown>().Get());
    if (FAILED(hr)) return Fail("videoFormat", hr);
    writer->put_audioTracksCount(static_cast<LONG>(audio.size()));
    for (size_t i = 0; i < audio.size(); ++i) {
      writer->put_audioTrackNumber(static_cast<LONG>(i));
      hr = writer->put_audioFormat(audio_formats[i].Get());
      if (FAILED(hr)) return Fail("audioFormat", hr);
    }
    writer->put_dataTracksCount(static_cast<LONG>(subs.size()));
    if (!subs.empty()) {
      ComPtr<ISubpictureData> pd = Make<ISubpictureData>(CLSID_CSubpictureData);
      ComPtr<IMediaData> pm = Make<IMediaData>(CLSID_CSubtitleData);
      if (!pd || !pm || FAILED(pm->AllocateBuffer(64))) return Fail("cannot make the palette");
      BYTE* p = nullptr;
      pm->get_Buffer(&p);
      std::memcpy(p, palette.data(), 64);
      pm->put_DataSize(64);
      pd->put_Data(pm.As<IUnknown>().Get());
      for (size_t i = 0; i < subs.size(); ++i) {
        writer->put_dataTrackNumber(static_cast<LONG>(i));
        writer->put_dataFormat(pd.As<IUnknown>().Get());
      }
    }
    hr = writer->CreateVideoFile(out_name);
    if (FAILED(hr)) return Fail("CreateVideoFile failed", hr);

    long frames = 0, audio_buffers = 0, subtitles = 0;
    double frame_ms = 0, video_ms = 0;
    {
      double r = 0;
      vformat->get_FrameRate(&r);
      frame_ms = r > 0 ? 1000.0 / r : 40.0;
    }
    auto pump_audio = [&](double until_ms) -> HRESULT {
      for (size_t i = 0; i < audio.size(); ++i) {
        AudioIn& a = audio[i];
        while (!a.done && a.written_ms < until_ms) {
          const LONG n = static_cast<LONG>(std::lround(a.rate * frame_ms / 1000.0));
          ComPtr<IUnknown> buf;
          if (n <= 0 || FAILED(a.object->ReadAudioSamples(n, buf.Put())) || !buf) {
            a.done = true;
            break;
          }
          writer->put_audioTrackNumber(static_cast<LONG>(i));
          const HRESULT w = writer->WriteAudio(buf.Get());
          if (FAILED(w)) return w;
          ++audio_buffers;
          LONG samples = 0;
          if (ComPtr<IAudioBuffer> ab = buf.As<IAudioBuffer>()) ab->get_SampleCount(&samples);
          a.written_ms += samples > 0 ? samples * 1000.0 / a.rate : frame_ms;
          if (samples < n) a.done = true;
        }
      }
      return S_OK;
    };
    auto pump_subtitles = [&](double until_ms) -> HRESULT {
      for (size_t i = 0; i < subs.size(); ++i) {
        SubtitlesIn& s = subs[i];
        while (s.has && s.time_ms <= until_ms) {
          writer->put_dataTrackNumber(static_cast<LONG>(i));
          const HRESULT w = writer->WriteData(s.next.As<IUnknown>().Get());
          if (FAILED(w)) return w;
          ++subtitles;
          NextSubtitle(s);
        }
      }
      return S_OK;
    };
    for (;;) {
      ComPtr<IUnknown> frame;
      if (FAILED(video->ReadVideo(frame.Put())) || !frame) break;
      hr = writer->WriteVideo(frame.Get());
      if (FAILED(hr)) break;
      ++frames;
      double t = 0, d = 0;
      if (ComPtr<IMediaData> m = frame.As<IMediaData>()) {
        m->get_TimeStamp(&t);
        m->get_Duration(&d);
      }
      video_ms = std::max(video_ms, t + (d > 0 ? d : frame_ms));
      if (FAILED(hr = pump_audio(video_ms)) || FAILED(hr = pump_subtitles(video_ms))) break;
    }
    if (SUCCEEDED(hr)) hr = pump_audio(1e300);
    if (SUCCEEDED(hr)) hr = pump_subtitles(1e300);
    if (FAILED(hr)) {
      rc = Fail("writing failed", hr);
    }
    const HRESULT closed = writer->CloseFile();
    if (SUCCEEDED(hr) && FAILED(closed)) rc = Fail("finishing the file failed", closed);
    video->CloseFile();
    for (AudioIn& a : audio) a.object->CloseFile();  // CloseFile twice is harmless
    if (rc == 0 && !target.Commit()) rc = Fail((std::string(out) + ": " + target.Error()).c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (rc == 0)
      std::printf("frames=%ld audio=%ld subtitles=%ld seconds=%.3f\n", frames, audio_buffers, subtitles,
                  seconds);
  }
  CoUninitialize();
  return rc;
}
