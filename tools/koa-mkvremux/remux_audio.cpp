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
#include "tools/koa-mkvremux/input_checks.h"
#include "tools/koa-mkvremux/mpeg4_frame_rate.h"
#include "tools/koa-mkvremux/remux.h"
#include "tools/koa-mkvremux/vorbis_timeline.h"

namespace koa::remux {

// One buffer of audio track i, its last frame with the DiscardPadding given (ns); a refusal names
// the track.
HRESULT Remux::WriteAudio(size_t i, const ComPtr<IUnknown>& buf, int64_t discard_padding) {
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
HRESULT Remux::PumpCarried(size_t i, double until_ms) {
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
          ComPtr<IUnknown> buf = CodedBuffer(a.buffer, tag, a.rate, a.channels, f.data(), f.size(), frame_ms);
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
HRESULT Remux::FillVorbisHole(size_t i, const mkv::FrameView& v) {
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
HRESULT Remux::PumpPcm(size_t i, double until_ms) {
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
HRESULT Remux::PumpDecoded(size_t i, double until_ms) {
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
HRESULT Remux::PumpAudio(double until_ms) {
  for (size_t i = 0; i < audio_.size(); ++i) {
    const AudioIn& a = audio_[i];
    const HRESULT w = a.plan.carry && a.plan.tag == 1 ? PumpPcm(i, until_ms)
                      : a.plan.carry                  ? PumpCarried(i, until_ms)
                                                      : PumpDecoded(i, until_ms);
    if (w != S_OK) return w;
  }
  return S_OK;
}

}  // namespace koa::remux
