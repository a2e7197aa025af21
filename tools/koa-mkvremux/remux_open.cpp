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

// The reading object of the video (which gives only its format) and the writing object.
int Remux::OpenVideo() {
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
double Remux::Mpeg4FrameRate() {
  std::vector<uint64_t> times;
  double vol = 0;
  const size_t from = vt_.codec == "V_MS/VFW/FOURCC" ? 40 : 0;
  if (vt_.codec_private.size() > from)
    vol = koa::tools::Mpeg4VolFrameSeconds(vt_.codec_private.data() + from, vt_.codec_private.size() - from);
  reader_.SeekVideoKeyFrame(0);
  mkv::FrameView v;
  for (int i = 0; i < 100 && reader_.ReadVideoFrame(v); ++i) {
    times.push_back(v.time_ns);
    if (vol == 0 && v.has_data && i < 3)
      vol = koa::tools::Mpeg4VolFrameSeconds(v.data, std::min<size_t>(v.size, 4096));
  }
  reader_.SeekVideoKeyFrame(0);
  if (vol > 0) return 1.0 / vol;
  return koa::tools::FrameRateOf(times, reader_.TimecodeScale());
}

// Audio: carried tracks from the engine, decoded ones through a reading object each.
int Remux::OpenAudio() {
  for (size_t i = 0; i < audio_.size(); ++i)
    if (const int rc = OpenAudioTrack(i)) return rc;
  return 0;
}

// The reading object opened for the video format is closed once it has given it, unless a decoded
// audio track comes from it: what it read at its opening (the first cluster's video, its windows of
// the file) is then freed, and the engine reads into that memory instead of memory the process has
// never used, each page of which costs a page fault at its first use.
void Remux::CloseVideoObject() {
  for (const AudioIn& a : audio_)
    if (a.object.Get() == video_.Get()) return;
  video_->CloseFile();
}

// The video frames come from the engine, which reads the carried audio from the same clusters;
// the VobSub packets too, with the palette of the first track's index.
void Remux::StartStreams() {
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
int Remux::SetUpWriter() {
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

// The format a track is written with, and where its samples come from.
int Remux::OpenAudioTrack(size_t i) {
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
         (a.plan.tag == 1 ? std::string("as PCM") + (a.channels > 7 ? " (AAC holds at most 7 channels)" : "")
          : a.plan.tag == 0x674F ? std::string("again as Vorbis")
                                 : std::string("again as AAC")) +
         (args_.webm ? " (WebM takes Vorbis audio only)" : ""));
  ComPtr<IUnknown> wf = WriteAudioFormat(a.track, a.plan, a.rate, a.channels, a.bits);
  if (!wf) return Fail("cannot make an audio format");
  audio_formats_.push_back(wf);
  return 0;
}

// The subtitle tracks: the palette, each track's language, and the index's canvas where it differs.
int Remux::SetUpSubtitleTracks() {
  const HRESULT hr = writer_->put_dataTracksCount(static_cast<LONG>(subs_.size()));
  if (FAILED(hr)) return Fail("the writer refuses " + std::to_string(subs_.size()) + " subtitle tracks", hr);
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

}  // namespace koa::remux
