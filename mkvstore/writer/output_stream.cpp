/*
 * Builds a Matroska or WebM file in three phases. While idle, setters fill per-track settings.
 * Start writes the EBML header, a Segment head with reserved space, Info and Tracks in a single
 * write, then hands the file to the cluster writer and the interleaving queue. Finish drains
 * coders and queue, appends Cues and a SeekHead, and patches Duration, the head SeekHead and the
 * Segment size before committing. current_audio_ and current_encoder_ pick the track that setters
 * and sample calls act on, and Start and Finish move them as they loop. A failed push sets
 * failed_, which later sample calls report until Reset.
 */
#include "mkvstore/writer/output_stream.h"

#include <ebml/EbmlVersion.h>
#include <matroska/KaxVersion.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "common/media.h"
#include "mkvstore/common/languages.h"
#include "mkvstore/writer/ebml_bytes.h"
#include "mkvstore/writer/writer_logic.h"

namespace koa::mkvw {

using com::ComPtr;
using ebml::Bytes;

namespace {

// Data bytes of the void left after the Segment head, later partly replaced by the SeekHead Finish
// builds; kTracksReserve is the void written after Tracks.
constexpr uint64_t kHeadReserve = 4096;
constexpr uint64_t kTracksReserve = 1024;

// Each Put helper appends a whole element (ID, size, body) to b, so the results can be
// concatenated and wrapped by PutMaster.
void PutString(Bytes& b, uint32_t id, const std::string& s) {
  ebml::PutId(b, id);
  ebml::PutSize(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}

void PutBinary(Bytes& b, uint32_t id, const uint8_t* data, size_t size) {
  ebml::PutId(b, id);
  ebml::PutSize(b, size);
  b.insert(b.end(), data, data + size);
}

// The float's bits are written most significant byte first, so 1.0f comes out as 3F 80 00 00
// regardless of host order.
void PutFloat32(Bytes& b, uint32_t id, float v) {
  ebml::PutId(b, id);
  ebml::PutSize(b, 4);
  uint32_t bits = 0;
  std::memcpy(&bits, &v, 4);
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void PutFloat64(Bytes& b, uint32_t id, double v) {
  ebml::PutId(b, id);
  ebml::PutSize(b, 8);
  uint64_t bits = 0;
  std::memcpy(&bits, &v, 8);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// A void element of `data` bytes with a 2-byte size field.
void PutReserve(Bytes& b, uint64_t data) {
  // The size is forced into a 2-byte field, so the element's total length is fixed by `data` alone
  // and Finish can refill exactly that span.
  ebml::PutId(b, mkv::ids::kVoid);
  ebml::PutSize(b, data, 2);
  // Inserts `data` zero bytes, not the value of data.
  b.insert(b.end(), data, 0);
}

// Everything TrackEntry needs for one track; Start fills one per video, audio and subtitle track
// in track-number order.
struct TrackSpec {
  uint32_t number = 0;
  uint8_t type = 0;
  std::string codec_id;
  int64_t default_duration = 0;
  bool is_default = false;
  bool lacing = false;
  std::string language = "und";
  Bytes codec_private;
  Bytes video_or_audio;  // the Video or Audio master, complete
};

// Builds the body first, then wraps it, because the master's size field depends on the body's
// length.
Bytes TrackEntry(const TrackSpec& t) {
  Bytes e;
  ebml::PutUInt(e, mkv::ids::kTrackNumber, t.number);
  uint8_t uid[4];
  GenerateUid(uid, 4);
  // Four random bytes read as a little-endian number.
  uint32_t u = uint32_t{uid[0]} | uint32_t{uid[1]} << 8 | uint32_t{uid[2]} << 16 | uint32_t{uid[3]} << 24;
  // Track numbers start at 1, so the fallback is never 0 either.
  if (u == 0) u = t.number;  // a UID is never 0
  ebml::PutUInt(e, mkv::ids::kTrackUID, u);
  ebml::PutUInt(e, mkv::ids::kTrackType, t.type);
  ebml::PutUInt(e, mkv::ids::kFlagEnabled, 1);
  ebml::PutUInt(e, mkv::ids::kFlagDefault, t.is_default ? 1 : 0);
  ebml::PutUInt(e, mkv::ids::kFlagForced, 0);
  ebml::PutUInt(e, mkv::ids::kFlagLacing, t.lacing ? 1 : 0);
  // Only video tracks (type 1) ask for a cache of one frame.
  ebml::PutUInt(e, mkv::ids::kMinCache, t.type == 1 ? 1 : 0);
  ebml::PutUInt(e, mkv::ids::kMaxBlockAdditionID, 0);
  PutString(e, mkv::ids::kCodecID, t.codec_id);
  ebml::PutUInt(e, mkv::ids::kCodecDecodeAll, 1);
  if (t.default_duration > 0)
    ebml::PutUInt(e, mkv::ids::kDefaultDuration, static_cast<uint64_t>(t.default_duration));
  PutString(e, mkv::ids::kLanguage, t.language);
  // Empty CodecPrivate is left out rather than written with size 0.
  if (!t.codec_private.empty())
    PutBinary(e, mkv::ids::kCodecPrivate, t.codec_private.data(), t.codec_private.size());
  e.insert(e.end(), t.video_or_audio.begin(), t.video_or_audio.end());
  Bytes out;
  ebml::PutMaster(out, mkv::ids::kTrackEntry, e);
  return out;
}

// Reads a format object's header (WAVEFORMATEX and its extension).
Bytes FormatHeader(IKOAAudioFormat* f) {
  // Returns an empty vector when the object is null, the call fails or no buffer comes back;
  // otherwise copies the COM-allocated buffer and frees it, even when its length is 0.
  Bytes out;
  BYTE* p = nullptr;
  LONG n = 0;
  if (!f || FAILED(f->GetFormatHeader(&p, &n)) || !p) return out;
  if (n > 0) out.assign(p, p + n);
  CoTaskMemFree(p);
  return out;
}

// Little-endian read of n bytes (n at most 4): bytes 44 AC 00 00 give 44100.
uint32_t Le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Three lower-case ASCII letters: a language code of ISO 639-2.
bool IsLanguageText(const std::string& t) {
  // "eng" passes; "EN", "en" and "Eng" fail.
  return t.size() == 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A 16 by 4 byte array filled from the first 64 bytes of the palette; callers pass only palettes
// of exactly 64 bytes, and the caller destroys the array.
SAFEARRAY* PaletteArray(const std::vector<uint8_t>& palette) {
  SAFEARRAYBOUND bounds[2] = {{16, 0}, {4, 0}};
  SAFEARRAY* sa = SafeArrayCreate(VT_UI1, 2, bounds);
  if (!sa) return nullptr;
  void* p = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(sa, &p))) {
    std::memcpy(p, palette.data(), 64);
    SafeArrayUnaccessData(sa);
  }
  return sa;
}

}  // namespace

CMatroskaOutputStream::CMatroskaOutputStream() = default;

// Abort after Reset, so a file never committed is dropped when the object goes away.
CMatroskaOutputStream::~CMatroskaOutputStream() {
  Reset();
  file_.Abort();
}

// ---- Holders ---------------------------------------------------------------------------------

int32_t CMatroskaOutputStream::GetAudioTrackNumber() const {
  return audio_.empty() ? -1 : static_cast<int32_t>(current_audio_);
}

int32_t CMatroskaOutputStream::SetAudioTrackNumber(int32_t index) {
  // An index out of range is ignored, and the result is kDone either way.
  if (index >= 0 && static_cast<size_t>(index) < audio_.size()) current_audio_ = static_cast<size_t>(index);
  return kDone;
}

int32_t CMatroskaOutputStream::SetAudioTracksCount(int32_t n) {
  // A negative n turns into a huge unsigned value (-1 gives 4294967295) and is refused like any
  // count over the maximum, still returning kDone; an accepted count replaces every earlier audio
  // setting.
  if (state_ != kIdle || static_cast<uint32_t>(n) > kMaxAudioTracks) return kDone;
  audio_.clear();
  for (int32_t i = 0; i < n; ++i) audio_.push_back(std::make_unique<CAudioSettingsMKV>());
  current_audio_ = 0;
  return kDone;
}

int32_t CMatroskaOutputStream::SetAudioFormat(IUnknown* format) {
  if (state_ != kIdle || !format || audio_.empty()) return kRefused;
  // The format is duplicated, so later changes the caller makes to its object do not reach the
  // track; a duplicate that is not an audio format leaves the track unchanged but still reports
  // kDone.
  ComPtr<IKOAMediaFormat> media = ComPtr<IUnknown>(format).As<IKOAMediaFormat>();
  ComPtr<IUnknown> dup;
  if (!media || FAILED(media->CreateDuplicate(dup.Put())) || !dup) return kRefused;
  ComPtr<IKOAAudioFormat> audio = dup.As<IKOAAudioFormat>();
  if (audio) audio_[current_audio_]->SetFormat(audio.Get());
  return kDone;
}

uint16_t CMatroskaOutputStream::GetAudioLanguageCode() const {
  return audio_.empty() ? 0 : audio_[current_audio_]->language;
}

void CMatroskaOutputStream::SetAudioLanguageCode(uint16_t code) {
  if (audio_.empty()) return;
  audio_[current_audio_]->language = code;
  audio_[current_audio_]->language_set = true;
  // Clearing the text makes Start derive the written language from this code.
  audio_[current_audio_]->language_text.clear();
}

void CMatroskaOutputStream::SetAudioLanguage(const std::string& three) {
  if (audio_.empty() || !IsLanguageText(three)) return;
  // Both the code and the text are kept; Start writes the text itself when it is not empty.
  audio_[current_audio_]->language = mkv::LanguageCodeOf(three);
  audio_[current_audio_]->language_set = true;
  audio_[current_audio_]->language_text = three;
}

void CMatroskaOutputStream::SetAudioDiscardPadding(int64_t ns) {
  // audio_tracks_ is filled only by Start, so padding set while idle is dropped.
  if (current_audio_ < audio_tracks_.size()) audio_tracks_[current_audio_].discard_padding = ns;
}

int32_t CMatroskaOutputStream::GetDataTrackNumber() const {
  return encoders_.empty() ? -1 : static_cast<int32_t>(current_encoder_);
}

int32_t CMatroskaOutputStream::SetDataTrackNumber(int32_t index) {
  if (index >= 0 && static_cast<size_t>(index) < encoders_.size())
    current_encoder_ = static_cast<size_t>(index);
  return kDone;
}

int32_t CMatroskaOutputStream::SetDataTracksCount(int32_t n) {
  if (state_ != kIdle || static_cast<uint32_t>(n) > kMaxDataTracks) return kDone;
  encoders_.clear();
  for (int32_t i = 0; i < n; ++i) {
    Encoder e;
    // A failed creation leaves the encoder null; Start then refuses to begin, and WriteDataSample
    // refuses that track.
    CoCreateInstance(CLSID_CSubpictureEncoder, nullptr, CLSCTX_INPROC_SERVER, ISubpictureEncoder::iid,
                     e.encoder.PutVoid());
    encoders_.push_back(std::move(e));
  }
  current_encoder_ = 0;
  return kDone;
}

int32_t CMatroskaOutputStream::SetDataFormat(IUnknown* format) {
  // Dropped first, so any refused or failed call leaves no palette, and Start then fails when
  // subtitle tracks exist.
  palette_.reset();
  if (state_ != kIdle || !format || encoders_.empty()) return kRefused;
  ComPtr<ISubpictureData> sub = ComPtr<IUnknown>(format).As<ISubpictureData>();
  if (!sub) return kNotSubpictureData;
  ComPtr<IUnknown> data;
  sub->get_Data(data.Put());
  if (!data) return kNoDataObject;
  ComPtr<IMediaData> media = data.As<IMediaData>();
  if (!media) return kRefused;
  BYTE* p = nullptr;
  LONG size = 0;
  media->get_Buffer(&p);
  media->get_DataSize(&size);
  // Only a buffer of exactly 64 bytes becomes the palette; any other size leaves none and still
  // reports kDone.
  if (p && size == 64) palette_ = std::vector<uint8_t>(p, p + 64);
  return kDone;
}

uint16_t CMatroskaOutputStream::GetSubpictureLanguageCode() const {
  return encoders_.empty() ? 0 : encoders_[current_encoder_].language;
}

int32_t CMatroskaOutputStream::SetSubpictureLanguageCode(uint16_t code) {
  if (encoders_.empty()) return kDone;
  encoders_[current_encoder_].language = code;
  encoders_[current_encoder_].language_set = true;
  encoders_[current_encoder_].language_text.clear();
  return kDone;
}

void CMatroskaOutputStream::SetSubpictureLanguage(const std::string& three) {
  if (encoders_.empty() || !IsLanguageText(three)) return;
  encoders_[current_encoder_].language = mkv::LanguageCodeOf(three);
  encoders_[current_encoder_].language_set = true;
  encoders_[current_encoder_].language_text = three;
}

void CMatroskaOutputStream::SetSubpictureSize(int32_t width, int32_t height) {
  if (encoders_.empty() || state_ != kIdle) return;
  // Sizes outside 1 to 4096 in either direction fall back to 0 x 0, the video's size.
  const bool ok = width > 0 && height > 0 && width <= 4096 && height <= 4096;
  encoders_[current_encoder_].width = ok ? width : 0;
  encoders_[current_encoder_].height = ok ? height : 0;
}

void CMatroskaOutputStream::SetVideoFormat(uint32_t fourcc, int32_t width, int32_t height, int32_t ax,
                                           int32_t ay) {
  // Not tied to state; the values are read only by Start, which also needs video_set_.
  fourcc_ = fourcc;
  width_ = width;
  height_ = height;
  aspect_x_ = ax;
  aspect_y_ = ay;
  video_set_ = true;
}

bool CMatroskaOutputStream::CreateOutput(const std::string& path) {
  return file_.Create(path);
}

int64_t CMatroskaOutputStream::GetAudioTrackTime(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= audio_tracks_.size()) return -1;
  return audio_tracks_[static_cast<size_t>(index)].time;
}

bool CMatroskaOutputStream::AudioFormatsWritable(int32_t file_type) const {
  // Checks every configured track; a track with no format, or whose tag has an empty codec ID,
  // makes the whole set unwritable.
  for (const auto& a : audio_) {
    LONG tag = 0;
    if (!a->Format() || FAILED(a->Format()->get_FormatTag(&tag))) return false;
    const char* id = AudioCodecFor(static_cast<uint16_t>(tag)).codec_id;
    if (!*id || (file_type == 2 && tag != kVorbisTag)) return false;
    // PCM needs all of its shape: the samples are written as the track declares them.
    LONG rate = 0, channels = 0, bits = 0;
    a->Format()->get_SampleRate(&rate);
    a->Format()->get_Channels(&channels);
    a->Format()->get_SampleSize(&bits);
    if (tag == 1 && (rate <= 0 || channels <= 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32)))
      return false;
  }
  return true;
}

// Returns to idle and drops per-run track state and the queue, but keeps the file, the per-track
// settings, encoders and palette for another Start.
void CMatroskaOutputStream::Reset() {
  state_ = kIdle;
  has_video_track_ = false;
  audio_tracks_.clear();
  data_tracks_.clear();
  queue_.Reset();
  failed_ = false;
}

void CMatroskaOutputStream::Abort() {
  Reset();
  file_.Abort();
}

// ---- Start and Finish ------------------------------------------------------------------------

bool CMatroskaOutputStream::Start(int64_t frame_duration, int32_t block_mode,
                                  const std::vector<uint8_t>* codec_private, bool extra_data,
                                  int32_t file_type) {
  // Needs a file made by CreateOutput, a video format, and type 1 (Matroska) or 2 (WebM).
  if (!file_.IsOpen() || !video_set_ || (file_type != 1 && file_type != 2)) return false;
  Reset();
  file_type_ = file_type;
  frame_duration_ = frame_duration;
  const bool webm = file_type == 2;
  Bytes out;

  // EBML header.
  Bytes head;
  // Block mode 1 gives DocType versions 1; every other mode gives 2 and tells the cluster writer
  // so through its third argument.
  const uint64_t version = block_mode == 1 ? 1 : 2;
  PutString(head, mkv::ids::kDocType, webm ? "webm" : "matroska");
  ebml::PutUInt(head, mkv::ids::kDocTypeVersion, version);
  ebml::PutUInt(head, mkv::ids::kDocTypeReadVersion, version);
  ebml::PutMaster(out, mkv::ids::kEBML, head);

  // Segment head of unknown size, with an 8-byte size field rewritten at the end.
  segment_position_ = out.size();
  ebml::PutId(out, mkv::ids::kSegment);
  // An 8-byte size whose data bits are all ones, the EBML value for unknown size, until Finish
  // writes the real size.
  for (int i = 0; i < 8; ++i) out.push_back(i == 0 ? 0x01 : 0xFF);
  // Seek positions, cue positions and the cluster writer all count from here, the first byte of
  // the Segment's body.
  segment_data_ = out.size();
  reserve_position_ = out.size();
  PutReserve(out, kHeadReserve);
  // The whole void (ID, size field and data), the span Finish can overwrite.
  reserve_size_ = out.size() - reserve_position_;

  // Info.
  Bytes info;
  // Timecodes in milliseconds, which is why Finish divides nanoseconds by 1000000 for Duration.
  ebml::PutUInt(info, mkv::ids::kTimecodeScale, 1000000);
  PutString(info, mkv::ids::kMuxingApp,
            "libebml v" + libebml::EbmlCodeVersion + " + libmatroska v" + libmatroska::KaxCodeVersion);
  PutString(info, mkv::ids::kWritingApp, "KOAMatroskaFile");
  const size_t duration_offset = info.size();
  PutFloat32(info, mkv::ids::kDuration, 0.0f);
  // Current time in whole seconds, shifted by a constant and scaled to nanoseconds, written below
  // as 8 big-endian bytes.
  const int64_t date = (static_cast<int64_t>(std::time(nullptr)) - 978307200) * 1000000000;
  ebml::PutId(info, mkv::ids::kDateUTC);
  ebml::PutSize(info, 8);
  for (int i = 7; i >= 0; --i) info.push_back(static_cast<uint8_t>(static_cast<uint64_t>(date) >> (8 * i)));
  uint8_t uid[16];
  GenerateUid(uid, 16);
  PutBinary(info, mkv::ids::kSegmentUID, uid, 16);
  info_position_ = out.size();
  ebml::PutMaster(out, mkv::ids::kInfo, info);
  // out.size() - info.size() is where Info's body starts, since the body is the last thing
  // appended; adding duration_offset reaches the Duration element.
  duration_position_ = out.size() - info.size() + duration_offset + 2 + 1;  // past ID and size

  // Tracks.
  std::vector<TrackSpec> specs;
  {
    TrackSpec v;
    v.number = 1;
    v.type = 1;
    v.codec_id = VideoCodecId(fourcc_);
    v.default_duration = frame_duration;
    v.is_default = true;
    v.lacing = false;
    // A 40-byte little-endian bitmap header: size 40, width, height, one plane, 24 bits, the
    // FourCC and an image size of width * height * 3 (921600 for 640 x 480).
    Bytes bih(40, 0);
    auto put32 = [&](size_t at, uint32_t x) {
      for (int i = 0; i < 4; ++i) bih[at + i] = static_cast<uint8_t>(x >> (8 * i));
    };
    put32(0, 40);
    put32(4, static_cast<uint32_t>(width_));
    put32(8, static_cast<uint32_t>(height_));
    bih[12] = 1;
    bih[14] = 24;
    put32(16, fourcc_);
    put32(20, static_cast<uint32_t>(int64_t{width_} * height_ * 3));
    const uint32_t upper = UpperFourCC(fourcc_);
    const std::string codec_id = VideoCodecId(fourcc_);
    // No CodecPrivate at all for this codec.
    if (upper == 0x20385056) {  // "VP8 "
    } else if (codec_id.rfind("V_MPEG1", 0) == 0 || codec_id.rfind("V_MPEG2", 0) == 0 ||
               codec_id == "V_MPEG4/ISO/ASP") {
      // Native MPEG tracks carry the sequence or object-layer header itself, or nothing.
      if (codec_private) v.codec_private = *codec_private;
    } else if (extra_data) {
      v.codec_private = bih;
      if (codec_private)
        v.codec_private.insert(v.codec_private.end(), codec_private->begin(), codec_private->end());
    } else if (!codec_private) {
      v.codec_private = bih;
    } else {
      // Takes what follows the "avcC" tag when it is found; when it is not, the whole block is
      // used. For a tag at offset 10 the copy starts at 14.
      static const uint8_t kAvcc[4] = {'a', 'v', 'c', 'C'};
      const int64_t at = FindBytes(codec_private->data(), codec_private->size(), kAvcc, 4, 0);
      v.codec_private.assign(codec_private->begin() + (at >= 0 ? at + 4 : 0), codec_private->end());
    }
    // A codec that carries its set-up in a BITMAPINFOHEADER needs the header; an AVC track without a
    // configuration is left without CodecPrivate rather than given a meaningless one.
    Bytes video;
    ebml::PutUInt(video, mkv::ids::kPixelWidth, static_cast<uint64_t>(width_));
    ebml::PutUInt(video, mkv::ids::kPixelHeight, static_cast<uint64_t>(height_));
    ebml::PutUInt(video, mkv::ids::kFlagInterlaced, 0);
    // Display size comes from the aspect pair only when both parts are nonzero; otherwise it is
    // the pixel size.
    const bool aspect = aspect_x_ != 0 && aspect_y_ != 0;
    ebml::PutUInt(video, mkv::ids::kDisplayWidth, static_cast<uint64_t>(aspect ? aspect_x_ : width_));
    ebml::PutUInt(video, mkv::ids::kDisplayHeight, static_cast<uint64_t>(aspect ? aspect_y_ : height_));
    ebml::PutMaster(v.video_or_audio, mkv::ids::kVideo, video);
    specs.push_back(std::move(v));
  }
  has_video_track_ = true;
  video_time_ = 0;
  last_video_timecode_ = 0;

  for (size_t i = 0; i < audio_.size(); ++i) {
    // Set while looping because code reached through the settings object may read the current
    // track; reset to 0 after the loop.
    current_audio_ = i;
    CAudioSettingsMKV& s = *audio_[i];
    // Any audio track without a ready format stops Start before anything is written.
    if (!s.Format() || !s.IsReady()) return false;
    s.Prepare();
    const Bytes header = FormatHeader(s.Format());
    // Fewer than 18 bytes cannot hold the fields read below: tag at 0, channels at 2, rate at 4,
    // bits per sample at 14.
    if (header.size() < 18) return false;
    const uint16_t tag = static_cast<uint16_t>(Le(header.data(), 2));
    const uint16_t channels = static_cast<uint16_t>(Le(header.data() + 2, 2));
    const uint32_t rate = Le(header.data() + 4, 4);
    const uint16_t bits = static_cast<uint16_t>(Le(header.data() + 14, 2));
    TrackSpec a;
    // Audio tracks follow the video track: with two audio tracks they are 2 and 3.
    a.number = static_cast<uint32_t>(i + 2);
    a.type = 2;
    a.codec_id = AudioCodecFor(tag).codec_id;
    // PCM blocks last what their samples last, so they get no default duration.
    const int64_t block = tag == 1 ? 0 : AudioBlockDuration(tag, rate, frame_duration);
    a.default_duration = block;
    a.is_default = i == 0;
    // Lacing is turned off for WebM files.
    a.lacing = !webm;
    if (s.language_set)
      a.language = s.language_text.empty() ? mkv::MatroskaLanguage(s.language) : s.language_text;
    // For tag 0xA106 the CodecPrivate comes from the encoder's output format, and Start fails when
    // the encoder does not give one.
    if (tag == 0xA106) {
      VARIANT v;
      VariantInit(&v);
      s.GetEncoderParameter(u"AudioCompress::GetFormatAudio", &v);
      if (v.vt != VT_UNKNOWN || !v.punkVal) {
        VariantClear(&v);
        return false;
      }
      ComPtr<IKOAAudioFormat> f = ComPtr<IUnknown>(v.punkVal).As<IKOAAudioFormat>();
      VariantClear(&v);
      const Bytes h = FormatHeader(f.Get());
      if (h.size() >= 18) {
        const size_t cb = Le(h.data() + 16, 2);
        // Skips 8 bytes after the 2-byte extension length: with an extension of 10 bytes, the 2
        // bytes at 26 and 27 are taken; 8 or fewer bytes give no CodecPrivate.
        if (cb > 8 && h.size() >= 18 + cb) a.codec_private.assign(h.begin() + 26, h.begin() + 18 + cb);
      }
    } else if (tag == kVorbisTag) {
      ComPtr<IUnknown> obj;
      s.GetCodecHeader(obj);
      ComPtr<IMediaData> m = obj.As<IMediaData>();
      BYTE* p = nullptr;
      LONG n = 0;
      if (m && SUCCEEDED(m->get_Buffer(&p)) && p && SUCCEEDED(m->get_DataSize(&n)) && n > 0)
        a.codec_private.assign(p, p + n);
    }
    Bytes audio;
    PutFloat64(audio, mkv::ids::kSamplingFrequency, static_cast<double>(rate));
    ebml::PutUInt(audio, mkv::ids::kChannels, channels);
    if (tag == 1) ebml::PutUInt(audio, mkv::ids::kBitDepth, bits);
    ebml::PutMaster(a.video_or_audio, mkv::ids::kAudio, audio);
    // The run-time state of this track keeps what its entry declares, so QueueAudio can check
    // buffers against it.
    audio_tracks_.push_back({a.number, 0, block, a.lacing, false, tag, channels, bits, rate});
    specs.push_back(std::move(a));
  }
  if (!audio_.empty()) current_audio_ = 0;

  for (size_t i = 0; i < encoders_.size(); ++i) {
    current_encoder_ = i;
    Encoder& e = encoders_[i];
    // Subtitle tracks need their encoder and the palette their index names.
    if (!e.encoder || !palette_) return false;
    TrackSpec t;
    // Subtitle tracks follow the audio tracks: one video, two audio and three subtitle tracks give
    // subtitles 4, 5 and 6.
    t.number = static_cast<uint32_t>(audio_.size() + i + 2);
    t.type = 17;
    t.codec_id = "S_VOBSUB";
    t.is_default = i == 0;
    t.lacing = false;
    if (e.language_set)
      t.language = e.language_text.empty() ? mkv::MatroskaLanguage(e.language) : e.language_text;
    uint8_t pal[64];
    std::memcpy(pal, palette_->data(), 64);
    // A canvas set by SetSubpictureSize wins; 0 means the video's size.
    const int32_t w = e.width > 0 ? e.width : width_, h = e.height > 0 ? e.height : height_;
    const std::string idx = BuildVobSubIndex(w, h, pal);
    t.codec_private.assign(idx.begin(), idx.end());
    SAFEARRAY* sa = PaletteArray(*palette_);
    if (sa) {
      e.encoder->SetPalette(sa);
      // The encoder gets its own copy of the palette, and the array is destroyed right after the
      // call.
      SafeArrayDestroy(sa);
    }
    if (ComPtr<ISubpictureEncoderSize> size = e.encoder.As<ISubpictureEncoderSize>()) size->SetSize(h, w);
    data_tracks_.push_back(t.number);
    specs.push_back(std::move(t));
  }
  if (!encoders_.empty()) current_encoder_ = 0;

  Bytes tracks;
  for (const TrackSpec& t : specs) {
    const Bytes e = TrackEntry(t);
    tracks.insert(tracks.end(), e.begin(), e.end());
  }
  tracks_position_ = out.size();
  ebml::PutMaster(out, mkv::ids::kTracks, tracks);
  // Spare room after Tracks, left as a void.
  PutReserve(out, kTracksReserve);
  // The whole head goes out in one write; on failure the state stays idle and nothing is handed to
  // the cluster writer.
  if (!file_.Write(out.data(), out.size())) return false;

  clusters_.Start(&file_, segment_data_, block_mode != 1);
  queue_.Start(&clusters_, audio_.size(), encoders_.size());
  state_ = kWriting;
  return true;
}

bool CMatroskaOutputStream::Finish() {
  if (!file_.IsOpen()) return false;
  // Finish still runs to the end when the run failed or never started, so the temporary file is
  // aborted and the state reset.
  bool ok = state_ == kWriting && !failed_;
  // What the audio coders still hold belongs to the end of their tracks.
  for (size_t i = 0; ok && i < audio_.size() && i < audio_tracks_.size(); ++i) {
    // QueueAudio works on current_audio_, so it must point at the track being flushed.
    current_audio_ = i;
    ComPtr<IUnknown> out;
    const HRESULT hr = audio_[i]->Flush(out);
    if (SUCCEEDED(hr) && out) ok = QueueAudio(hr, out, nullptr) == 0;
  }
  if (ok) ok = queue_.Drain() && clusters_.Flush();
  // Cues, in time order.
  std::vector<CueEntry> cues = clusters_.Cues();
  // Stable, so cues with the same time keep the order the cluster writer gave them.
  std::stable_sort(cues.begin(), cues.end(),
                   [](const CueEntry& a, const CueEntry& b) { return a.time_ms < b.time_ms; });
  Bytes tail;
  uint64_t cues_position = 0, seekhead_position = 0;
  const uint64_t end = file_.Position();
  if (!cues.empty()) {
    Bytes body;
    for (const CueEntry& c : cues) {
      Bytes positions, point;
      ebml::PutUInt(positions, mkv::ids::kCueTrack, c.track);
      ebml::PutUInt(positions, mkv::ids::kCueClusterPosition, c.cluster_position);
      ebml::PutUInt(point, mkv::ids::kCueTime, static_cast<uint64_t>(std::max<int64_t>(0, c.time_ms)));
      ebml::PutMaster(point, mkv::ids::kCueTrackPositions, positions);
      ebml::PutMaster(body, mkv::ids::kCuePoint, point);
    }
    // Cues go at the current end of the file; like every seek position, this offset counts from
    // the Segment's body.
    cues_position = end - segment_data_;
    ebml::PutMaster(tail, mkv::ids::kCues, body);
  }
  const std::vector<uint64_t>& clusters = clusters_.ClusterPositions();
  if (!clusters.empty()) {
    Bytes body;
    for (uint64_t p : clusters) ebml::PutSeek(body, mkv::ids::kCluster, p);
    // The trailing SeekHead, which lists every cluster, follows the Cues, so its offset adds the
    // length of the Cues already in tail.
    seekhead_position = end + tail.size() - segment_data_;
    ebml::PutMaster(tail, mkv::ids::kSeekHead, body);
  }
  // When tail is empty (no cues and no clusters) nothing is written.
  if (ok && !tail.empty()) ok = file_.Write(tail.data(), tail.size());

  // Duration, in ms, as the 4-byte float written at Start.
  const double ms = std::trunc(static_cast<double>(clusters_.WrittenDuration()) / 1000000.0 + 0.5);
  const float duration = static_cast<float>(ms);
  uint32_t bits = 0;
  std::memcpy(&bits, &duration, 4);
  const uint8_t d[4] = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                        static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  // Only the 4 float bytes are replaced; the Duration element's ID and size stay as Start wrote
  // them.
  if (ok) ok = file_.Overwrite(duration_position_, d, 4);

  // The SeekHead over the head reserve, the rest of the reserve a smaller void.
  Bytes seeks;
  ebml::PutSeek(seeks, mkv::ids::kInfo, info_position_ - segment_data_);
  ebml::PutSeek(seeks, mkv::ids::kTracks, tracks_position_ - segment_data_);
  if (!clusters.empty()) ebml::PutSeek(seeks, mkv::ids::kSeekHead, seekhead_position);
  if (!cues.empty()) ebml::PutSeek(seeks, mkv::ids::kCues, cues_position);
  Bytes reserve;
  ebml::PutMaster(reserve, mkv::ids::kSeekHead, seeks);
  // The SeekHead goes in only when at least 2 bytes remain for a void (ID and size) to fill the
  // rest; otherwise the reserve stays a plain void and the head holds no SeekHead.
  if (reserve.size() + 2 <= reserve_size_) {
    ebml::PutVoid(reserve, reserve_size_ - reserve.size());
    if (ok) ok = file_.Overwrite(reserve_position_, reserve.data(), reserve.size());
  }

  // The Segment's size.
  const uint64_t size = file_.Position() - segment_data_;
  uint8_t s[8];
  s[0] = 0x01;
  // 0x01 marks an 8-byte size; the next seven bytes hold the size big-endian, so 0x1234 becomes 01
  // 00 00 00 00 00 12 34.
  for (int i = 1; i < 8; ++i) s[i] = static_cast<uint8_t>(size >> (8 * (7 - i)));
  // Skips the Segment's 4-byte ID to reach the size field written at Start.
  if (ok) ok = file_.Overwrite(segment_position_ + 4, s, 8);

  if (ok) {
    ok = file_.Commit();
  } else {
    file_.Abort();
  }
  // Runs after both Commit and Abort, so a finished or failed file always leaves the stream idle.
  Reset();
  return ok;
}

// ---- Samples ---------------------------------------------------------------------------------

int32_t CMatroskaOutputStream::QueueFrame(int kind, size_t index, CWriterFrame&& f) {
  const int r = queue_.Push(kind, index, std::move(f));
  // A negative result from the queue marks the stream failed until Reset.
  if (r < 0) {
    failed_ = true;
    return kWriteFailed;
  }
  return r;
}

int32_t CMatroskaOutputStream::WriteVideoFrame(bool key, const uint8_t* data, int32_t length,
                                               int64_t duration, int64_t timecode) {
  // Calls outside writing are dropped and still report kDone.
  if (state_ != kWriting || !has_video_track_) return kDone;
  if (failed_) return kWriteFailed;
  CWriterFrame f;
  // A non-key frame refers to the previous timecode: backward when that is earlier (40 before
  // 120), forward when it is not (120 before 80).
  if (!key) {
    if (last_video_timecode_ < timecode) {
      f.backward_reference = last_video_timecode_;
    } else {
      f.forward_reference = last_video_timecode_;
    }
  }
  f.time = timecode;
  f.duration = duration;
  f.video = true;
  f.key = key;
  f.track = 1;
  f.lacing = false;
  try {
    // A null or empty frame is still queued, with no data.
    if (data && length > 0) f.data.assign(data, data + length);
  } catch (const std::bad_alloc&) {
    return kRefused;
  }
  // Total of the durations given, not of the timecodes.
  video_time_ += duration;
  last_video_timecode_ = timecode;
  return QueueFrame(CInterleaveQueue::kVideo, 0, std::move(f));
}

int32_t CMatroskaOutputStream::WriteAudioSample(IUnknown* sample, int32_t* bytes) {
  if (bytes) *bytes = 0;
  if (state_ != kWriting || !sample) return kDone;
  if (failed_) return kWriteFailed;
  if (audio_.empty()) return kRefused;
  CAudioSettingsMKV& s = *audio_[current_audio_];
  if (!s.IsReady() || current_audio_ >= audio_tracks_.size()) return kRefused;
  if (!ComPtr<IUnknown>(sample).As<IMediaData>()) return kRefused;
  ComPtr<IUnknown> out;
  const HRESULT hr = s.Convert(sample, out);
  // The first converted buffer is given to QueueAudio, which pulls the rest from the settings
  // object.
  return QueueAudio(hr, out, bytes);
}

int32_t CMatroskaOutputStream::QueueAudio(HRESULT hr, ComPtr<IUnknown> out, int32_t* bytes) {
  CAudioSettingsMKV& s = *audio_[current_audio_];
  AudioTrack& track = audio_tracks_[current_audio_];
  const uint16_t tag = static_cast<uint16_t>(s.GetFormatTag());
  // Each buffer starts with its format header (18 bytes plus the extension length at 16), followed
  // by the payload; a buffer of 1042 bytes with no extension carries 1024 payload bytes.
  while (hr >= 0 && out) {
    if (ComPtr<IAudioBuffer> buffer = out.As<IAudioBuffer>()) {
      double d = 0;
      LONG size = 0;
      BYTE* p = nullptr;
      buffer->get_Duration(&d);
      buffer->get_DataSize(&size);
      buffer->get_Buffer(&p);
      if (!p || size < 18) return kBadPayload;
      const size_t header = 18 + Le(p + 16, 2);
      if (header > static_cast<size_t>(size)) return kBadPayload;
      const size_t payload = static_cast<size_t>(size) - header;
      if (payload > 0) {
        // Counted before the checks below, so bytes of a refused buffer are still reported.
        if (bytes) *bytes += static_cast<int32_t>(payload);
        const uint32_t rate = Le(p + 4, 4);
        // PCM goes into the track as it is: samples of another size, rate or channel count than the
        // track declares would play as noise, so they are refused.
        if (tag == 1 && (Le(p, 2) != 1 || Le(p + 2, 2) != track.channels || rate != track.rate ||
                         Le(p + 14, 2) != track.bits))
          return kBadPayload;
        const uint16_t block_size = header >= 26 ? static_cast<uint16_t>(Le(p + 24, 2)) : 0;
        // The buffer's duration d is in milliseconds: 48000 Hz over 21.33 ms gives about 1024
        // samples.
        const double samples = std::trunc(rate * d / 1000.0 + 0.5);
        const int32_t frames =
            AudioFrameCount(tag, samples, static_cast<uint32_t>(payload), block_size, !track.written);
        // A buffer that yields no frames is dropped, and the next one is pulled.
        if (frames >= 1) {
          // AAC and MPEG audio frames are cut where their headers say (MPEG audio frames differ in
          // size with padding); other codecs' frames are equal parts.
          std::optional<std::vector<Span>> spans;
          if (tag == 0xA106) {
            spans = SplitAdts(p + header, payload, static_cast<size_t>(frames));
          } else {
            if (tag == 0x50 || tag == 0x55)
              spans = SplitMpegAudio(p + header, payload, static_cast<size_t>(frames));
            if (!spans) spans = SplitEqual(payload, frames);
          }
          if (!spans) return kBadPayload;
          // Every frame of the buffer gets the track's default duration, or the buffer's duration
          // in nanoseconds when the track has none.
          int64_t b = track.block_duration ? track.block_duration : static_cast<int64_t>(1000000.0 * d);
          // A PCM block lasts its own samples, whatever length the buffer says.
          const uint32_t align = uint32_t{track.channels} * (track.bits / 8u);
          if (tag == 1 && align > 0 && rate > 0)
            b = static_cast<int64_t>(payload / align * 1000000000ull / rate);
          for (const Span& sp : *spans) {
            CWriterFrame f;
            f.time = track.time;
            f.duration = b;
            f.track = track.number;
            f.lacing = track.lacing;
            // Only the last frame of the buffer carries the padding set for it, and the padding is
            // then cleared so the next buffer does not repeat it.
            if (&sp == &spans->back()) {
              f.discard_padding = track.discard_padding;
              track.discard_padding = 0;
            }
            try {
              f.data.assign(p + header + sp.offset, p + header + sp.offset + sp.size);
            } catch (const std::bad_alloc&) {
              return kRefused;
            }
            track.time += b;
            track.written = true;
            const int32_t r = QueueFrame(CInterleaveQueue::kAudio, current_audio_, std::move(f));
            // Frames queued before a failure stay queued; the rest of the buffer and any later
            // buffers are not pulled.
            if (r != kDone) return r;
          }
        }
      }
    }
    hr = s.Pull(out);
  }
  // A negative result from the coder is passed on as it stands.
  return hr < 0 ? hr : kDone;
}

int32_t CMatroskaOutputStream::WriteDataSample(IUnknown* sample) {
  if (state_ != kWriting || !sample) return kDone;
  if (failed_) return kWriteFailed;
  // data_tracks_ is filled only by Start, so the last check refuses a sample whose track never got
  // a number.
  if (encoders_.empty() || !encoders_[current_encoder_].encoder || current_encoder_ >= data_tracks_.size())
    return kRefused;
  ComPtr<ISubtitleSample> sub = ComPtr<IUnknown>(sample).As<ISubtitleSample>();
  if (!sub) return kRefused;
  double t = 0, d = 0;
  sub->get_TimeStamp(&t);
  sub->get_Duration(&d);
  ComPtr<IUnknown> packet;
  const HRESULT hr = encoders_[current_encoder_].encoder->Encode(sample, packet.Put());
  if (hr < 0) return hr;
  // The encoder may give no packet for a sample, which is not an error.
  if (!packet) return kDone;
  ComPtr<IMediaData> m = packet.As<IMediaData>();
  if (!m) return kDone;
  BYTE* p = nullptr;
  LONG n = 0;
  m->get_Buffer(&p);
  m->get_DataSize(&n);
  CWriterFrame f;
  // Time and duration are scaled by 1000000 to nanoseconds, the unit the other tracks use.
  f.time = static_cast<int64_t>(t * 1000000.0);
  f.duration = static_cast<int64_t>(d * 1000000.0);
  f.subtitle = true;
  f.lacing = false;
  f.track = data_tracks_[current_encoder_];
  try {
    if (p && n > 0) f.data.assign(p, p + n);
  } catch (const std::bad_alloc&) {
    return kRefused;
  }
  return QueueFrame(CInterleaveQueue::kData, current_encoder_, std::move(f));
}

}  // namespace koa::mkvw
