/*
 * Maps Matroska track entries to numeric codecs and builds the readers the engine uses. Codec ID
 * strings are looked up in fixed tables of code and subtype; for VFW video the FourCC inside codec
 * private picks the code. The video, audio and subtitle source constructors each pick their tracks
 * from the reader passed in. Each builds a frame handler, wraps it in WithContentDecoding for zlib
 * or header stripping, and pushes a BlockReadHelper into TrackReaders. Every read goes through
 * ReadInto, which fills a FrameView pointing into a buffer that a HeldFrame keeps alive until the
 * next read or Reset.
 */
#include "mkvstore/reader/matroska_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace koa::mkv {

namespace {

// One codec ID with the code and subtype handed to callers. A subtype of -1 means the row has
// none; a code of -1 marks a name that is recognised but has no code. For video, that makes the
// constructor skip the dimensions.
struct CodecRow {
  const char* id;
  int32_t code;
  int32_t subtype;
};

// Matching is whole-string and in table order, so the bare "A_AAC" row matches only the bare ID.
// Every AAC row shares code 22 and differs only in subtype.
const CodecRow kAudioCodecTable[] = {{"A_AAC/MPEG2/MAIN", 22, 1},
                                     {"A_AAC/MPEG2/LC", 22, 2},
                                     {"A_AAC/MPEG2/SSR", 22, 3},
                                     {"A_AAC/MPEG2/LC/SBR", 22, 4},
                                     {"A_AAC/MPEG4/MAIN", 22, 5},
                                     {"A_AAC/MPEG4/LC", 22, 6},
                                     {"A_AAC/MPEG4/SSR", 22, 7},
                                     {"A_AAC/MPEG4/LTP", 22, 8},
                                     {"A_AAC/MPEG4/LC/SBR", 22, 9},
                                     {"A_AAC", 22, -1},
                                     {"A_AC3", 14, -1},
                                     {"A_EAC3", 14, 2},
                                     {"A_DTS", 21, -1},
                                     {"A_MPEG/L1", 3, 1},
                                     {"A_MPEG/L2", 3, 2},
                                     {"A_MPEG/L3", 2, -1},
                                     {"A_PCM/INT/LIT", 20, 1},
                                     {"A_PCM/INT/BIG", 20, 2},
                                     {"A_PCM/FLOAT/IEEE", 20, 4},
                                     {"A_MS/ACM", 20, 3},
                                     {"A_VORBIS", 4, -1},
                                     {"A_QUICKTIME/QDMC", 30, -1},
                                     {"A_QUICKTIME/QDM2", 30, -1},
                                     {"A_FLAC", 36, -1},
                                     {"A_OPUS", 37, -1},
                                     {"A_REAL/14_4", -1, -1},
                                     {"A_REAL/28_8", -1, -1},
                                     {"A_REAL/COOK", -1, -1},
                                     {"A_REAL/SIPR", -1, -1},
                                     {"A_REAL/ATRC", -1, -1},
                                     {"A_TTA1", -1, -1},
                                     {"A_WAVPACK4", -1, -1}};
const CodecRow kVideoCodecTable[] = {{"V_MPEG1", 21, 1},
                                     {"V_MPEG2", 21, 2},
                                     {"V_MPEG4/ISO/SP", 1, 1},
                                     {"V_MPEG4/ISO/ASP", 1, 2},
                                     {"V_MPEG4/ISO/AP", 1, 3},
                                     {"V_MPEG4/MS/V3", 1, 4},
                                     {"V_MPEG4/ISO/AVC", 257, -1},
                                     {"V_VC1/AP", 277, -1},
                                     {"V_MS/VFW/FOURCC", 4095, -1},
                                     {"V_REAL/RV10", 309, -1},
                                     {"V_REAL/RV20", 310, -1},
                                     {"V_REAL/RV30", -1, -1},
                                     {"V_REAL/RV40", 312, -1},
                                     {"V_QUICKTIME", -1, -1},
                                     {"V_THEORA", -1, -1},
                                     {"V_CIPC", 9, -1},
                                     {"V_VP8", 25, -1}};
const CodecRow kSubtitleCodecTable[] = {
    {"S_TEXT/UTF8", 0, -1},  {"S_UTF8", 0, -1},  {"S_TEXT/SSA", 1, -1}, {"S_SSA", 1, -1},
    {"S_TEXT/ASS", 2, -1},   {"S_ASS", 2, -1},   {"S_TEXT/USF", 3, -1}, {"S_USF", 3, -1},
    {"S_TEXT/ASCII", 4, -1}, {"S_ASCII", 4, -1}, {"S_VOBSUB", 5, -1},   {"S_VOBSUB/ZLIB", 6, -1}};

// Four characters plus the terminating NUL of the string literal.
struct FourCCRow {
  char fourcc[5];
  int32_t code;
};
// Lookups compare against these uppercase entries; the VFW path uppercases the file's FourCC
// first. "VP8 " keeps its trailing space.
const FourCCRow kVideoFourCCTable[] = {
    {"3IV2", 1},   {"3IVX", 1},   {"DIVX", 1},   {"XVID", 1},   {"MP4V", 1},   {"FMP4", 1},   {"IYUV", 24},
    {"VP8 ", 25},  {"H263", 256}, {"AVC1", 257}, {"H264", 257}, {"X264", 257}, {"SVQ1", 258}, {"SVQ3", 259},
    {"DVSD", 260}, {"MJPG", 261}, {"DX50", 262}, {"MP4S", 262}, {"MPG4", 263}, {"MP42", 264}, {"DIV3", 265},
    {"MP43", 265}, {"CVID", 266}, {"IV32", 268}, {"I263", 269}, {"FLV1", 270}, {"HFYU", 275}, {"WVC1", 277},
    {"CYUV", 282}, {"H261", 283}, {"ASV1", 284}, {"ASV2", 285}, {"Q1.1", 286}, {"VP6F", 300}, {"VP60", 301},
    {"VP61", 301}, {"WMV3", 305}};

// Packs the first character into the lowest byte: "AVC1" gives 'A' in bits 0–7 and '1' in bits
// 24–31. This is the same order the VFW branch uses when it assembles bytes 16–19 of codec
// private.
uint32_t FourCC(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Uppercases each of the four bytes, changing only ASCII a–z: "avc1" becomes "AVC1", while digits
// and spaces stay as they are.
uint32_t UpperFourCC(uint32_t v) {
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t c = static_cast<uint8_t>(v >> (8 * i));
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    out |= uint32_t{c} << (8 * i);
  }
  return out;
}

// Only the first ContentEncoding inside the first ContentEncodings is examined. Null when any
// level is missing.
const ElementContainer* FirstCompression(const ElementContainer* entry) {
  if (entry == nullptr) return nullptr;
  const ElementContainer* encodings = entry->FindChild(ids::kContentEncodings);
  const ElementContainer* encoding = encodings ? encodings->FindChild(ids::kContentEncoding) : nullptr;
  return encoding ? encoding->FindChild(ids::kContentCompression) : nullptr;
}

// Scope defaults to 1 when absent. Bit 1 (frames) is tested by WithContentDecoding and bit 2
// (codec private) by TrackCodecPrivate.
uint64_t ScopeOf(const ElementContainer* entry) {
  const ElementContainer* encodings = entry ? entry->FindChild(ids::kContentEncodings) : nullptr;
  const ElementContainer* encoding = encodings ? encodings->FindChild(ids::kContentEncoding) : nullptr;
  return GetUInt64(encoding, ids::kContentEncodingScope, 1);
}

// ASCII-only lowercasing of a language code before lookup, e.g. u"ENG" becomes u"eng"; other
// characters are unchanged.
std::u16string Lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

}  // namespace

// Each UTF-16 unit of the CodecID is narrowed to one char, which keeps ASCII IDs intact. A missing
// CodecID, or one found in no row, gives a default CodecPair. Any table value other than video or
// audio searches the subtitle table.
CodecPair LookupCodec(const ElementContainer* entry, int table) {
  auto id = GetText(entry, ids::kCodecID);
  if (!id) return {};
  std::string s(id->begin(), id->end());
  auto search = [&](const CodecRow* rows, size_t n) -> CodecPair {
    for (size_t i = 0; i < n; ++i)
      if (s == rows[i].id) return {rows[i].code, rows[i].subtype};
    return {};
  };
  switch (table) {
    case kVideoTable:
      return search(kVideoCodecTable, std::size(kVideoCodecTable));
    case kAudioTable:
      return search(kAudioCodecTable, std::size(kAudioCodecTable));
    default:
      return search(kSubtitleCodecTable, std::size(kSubtitleCodecTable));
  }
}

// 0 when the FourCC is in no row.
int32_t VideoFourCCCode(uint32_t fourcc) {
  for (const FourCCRow& row : kVideoFourCCTable)
    if (FourCC(row.fourcc) == fourcc) return row.code;
  return 0;
}

// ---- engine ----

CMatroskaReader::CMatroskaReader(libebml::EbmlStream& stream, libebml::EbmlElement* segment,
                                 libebml::IOCallback& file, void* owner, const uint8_t* cluster_table,
                                 size_t cluster_table_length, SubtitleHost* host)
    : CSegmentParser(stream, segment, file, owner, cluster_table, cluster_table_length),
      CVideoSource(*this),
      CAudioSource(*this),
      CSubtitleSource(*this, host),
      CChapterSource(*this) {}

CMatroskaReader::~CMatroskaReader() = default;

// Linear search that returns the first reader with this number. Subtitle readers are renamed to
// their subtitle track's number, so they are found under that number and not under the video track
// they follow.
BlockReadHelper* CMatroskaReader::FindTrackReader(uint64_t track_number) {
  for (auto& reader : TrackReaders())
    if (reader->TrackNumber() == track_number) return reader.get();
  return nullptr;
}

const ElementContainer* CMatroskaReader::FindChildElement(const ElementContainer* element,
                                                          ElementId id) const {
  return element == nullptr ? nullptr : element->FindChild(id);
}

// Eight little-endian bytes per cluster position: 0x0102 becomes 02 01 00 00 00 00 00 00. Returns
// false and leaves `out` untouched when the index is empty.
bool CMatroskaReader::ExportClusterIndex(Bytes& out) const {
  const auto& index = ClusterIndex();
  if (index.empty()) return false;
  out.assign(index.size() * 8, 0);
  for (size_t i = 0; i < index.size(); ++i)
    for (int b = 0; b < 8; ++b)
      out[i * 8 + static_cast<size_t>(b)] = static_cast<uint8_t>(index[i] >> (8 * b));
  return true;
}

// Tracks of one type come from the type-keyed index. Entries without a TrackNumber are skipped,
// and FlagDefault counts as 0 when absent. Each default track is inserted at the front, so
// defaults 3 and 7 with a plain 5 in index order give 7, 3, 5.
std::vector<uint64_t> CMatroskaReader::ListTracksOfType(uint8_t type) const {
  std::vector<uint64_t> out;
  auto [first, last] = TrackIndex().equal_range(type);
  for (auto it = first; it != last; ++it) {
    const ElementContainer* e = it->second;
    const ElementValue* number = e->GetValue(ids::kTrackNumber);
    if (number == nullptr) continue;
    const uint64_t n = std::get<uint64_t>(*number);
    if (GetUInt64(e, ids::kFlagDefault, 0) != 0)
      out.insert(out.begin(), n);
    else
      out.push_back(n);
  }
  return out;
}

// Only compression algorithm 3 yields a prefix. Missing settings give an empty but non-null
// prefix, so a prefix handler is still built. Null for no compression or any other algorithm.
std::unique_ptr<Bytes> CMatroskaReader::StrippedHeader(const ElementContainer* entry) const {
  const ElementContainer* compression = FirstCompression(entry);
  if (compression == nullptr || GetUInt64(compression, ids::kContentCompAlgo, 0) != 3) return nullptr;
  const Bytes* settings = GetBytes(compression, ids::kContentCompSettings);
  return std::make_unique<Bytes>(settings ? *settings : Bytes());
}

// codec_restores_prefix says the codec handler already puts the stripped bytes back (AVC,
// AC3/DTS), so no second prefix handler is chained for algorithm 3. zlib is chained in every case.
// A scope without bit 1, or another algorithm, returns the codec handler unchanged. With no codec
// handler the content handler stands alone.
std::unique_ptr<FrameHandlerBase> CMatroskaReader::WithContentDecoding(
    const ElementContainer* entry, std::unique_ptr<FrameHandlerBase> codec,
    bool codec_restores_prefix) const {
  const ElementContainer* compression = FirstCompression(entry);
  if (compression == nullptr || (ScopeOf(entry) & 1) == 0) return codec;
  std::unique_ptr<FrameHandlerBase> content;
  const uint64_t algo = GetUInt64(compression, ids::kContentCompAlgo, 0);
  if (algo == 0) {
    content = std::make_unique<CZLibDecoder>();
  } else if (algo == 3 && !codec_restores_prefix) {
    auto prefix = StrippedHeader(entry);
    content = std::make_unique<FrameHandlerAC3>(prefix.get());
  } else {
    return codec;
  }
  if (!codec) return content;
  return std::make_unique<FrameHandlerChain>(std::move(content), std::move(codec));
}

// Returns a copy of CodecPrivate. When scope bit 2 marks it zlib-compressed, it is inflated
// through a CZLibDecoder. If inflation fails, the compressed copy is returned. On success the
// decoder's new buffer belongs to the caller and is released once copied.
std::unique_ptr<Bytes> CMatroskaReader::TrackCodecPrivate(const ElementContainer* entry) const {
  const Bytes* raw = GetBytes(entry, ids::kCodecPrivate);
  if (raw == nullptr) return nullptr;
  auto out = std::make_unique<Bytes>(*raw);
  const ElementContainer* compression = FirstCompression(entry);
  if (compression != nullptr && (ScopeOf(entry) & 2) != 0 &&
      GetUInt64(compression, ids::kContentCompAlgo, 0) == 0 && !raw->empty()) {
    libmatroska::DataBuffer in(const_cast<uint8_t*>(raw->data()), static_cast<uint32_t>(raw->size()));
    libmatroska::DataBuffer* frame = &in;
    CZLibDecoder z;
    if (z.ProcessFrame(frame, 0) && frame != nullptr) {
      out->assign(frame->Buffer(), frame->Buffer() + frame->Size());
      ReleaseDataBuffer(frame);
    }
  }
  return out;
}

// Resetting `held` first lets go of the previous frame before reading. Clearing `out` means a
// failed read leaves an empty view. After success, out.data points into the buffer `held` keeps:
// has_data is false without a buffer, and data is null for a zero-size buffer.
bool CMatroskaReader::ReadInto(BlockReadHelper* reader, HeldFrame& held, FrameView& out, bool stop,
                               double stop_ms) {
  held.Reset();
  out = FrameView{};
  if (reader == nullptr) return false;
  libmatroska::DataBuffer* buffer = nullptr;
  if (!reader->ReadFrame(buffer, stop, stop_ms)) return false;
  // Whether the handler replaced the block's buffer tells the holder which kind of buffer it now
  // keeps.
  held.Hold(buffer, reader->BufferReplaced());
  out.time_ns = reader->FrameTime();
  out.duration_ns = reader->FrameDuration();
  out.key = reader->FrameIsKey();
  if (buffer != nullptr) {
    out.has_data = true;
    out.size = buffer->Size();
    out.data = out.size != 0 ? buffer->Buffer() : nullptr;
  }
  return true;
}

// ---- video ----

CVideoSource::CVideoSource(CMatroskaReader& r) : r_(r) {
  // Type 1 is the video type, the same one the subtitle source lists video tracks by. With no such
  // track or entry, no reader is created and every video call returns false or 0.
  const int64_t number = r.SelectDefaultTrack(1, entry_);
  has_video_ = 0;
  fourcc_ = 0;
  bit_count_ = 0;
  if (number < 0 || entry_ == nullptr) return;
  track_number_ = static_cast<uint64_t>(number);
  CodecPair codec = LookupVideoCodec();
  codec_ = codec.code;
  subtype_ = codec.subtype;
  if (codec_ != -1) {
    min_cache_ = static_cast<int32_t>(GetUInt64(entry_, ids::kMinCache, 0));
    // Used when DefaultDuration is absent; an explicit zero becomes 40'000'000 ns.
    default_duration_ = GetUInt64(entry_, ids::kDefaultDuration, 41'695'785);
    if (default_duration_ == 0) default_duration_ = 40'000'000;
    track_timecode_scale_ = GetFloat(entry_, ids::kTrackTimecodeScale, 1.0f);
    const ElementContainer* video = entry_->FindChild(ids::kVideo);
    pixel_width_ = GetUInt64(video, ids::kPixelWidth, 0);
    // Display size defaults to pixel size, and each side fills the other when zero: pixel 0 with
    // display 1280 makes both 1280. Height is read only when a width exists, and has_video_ is set
    // only when the pixel height ends nonzero.
    display_width_ = GetUInt64(video, ids::kDisplayWidth, pixel_width_);
    if (pixel_width_ == 0 && display_width_ != 0) pixel_width_ = display_width_;
    if (display_width_ == 0 && pixel_width_ != 0) display_width_ = pixel_width_;
    if (pixel_width_ != 0 || display_width_ != 0) {
      pixel_height_ = GetUInt64(video, ids::kPixelHeight, 0);
      display_height_ = GetUInt64(video, ids::kDisplayHeight, pixel_height_);
      if (pixel_height_ == 0 && display_height_ != 0) pixel_height_ = display_height_;
      if (display_height_ == 0 && pixel_height_ != 0) display_height_ = pixel_height_;
      if (pixel_height_ != 0) has_video_ = 1;
    }
  }
  auto codec_private = r.TrackCodecPrivate(entry_);
  auto stripped = r.StrippedHeader(entry_);
  std::unique_ptr<FrameHandlerBase> handler;
  bool restores_prefix = false;
  // FourCC for codecs with their own CodecID. AVC gets a handler that restores the stripped
  // header, so WithContentDecoding must not add another.
  switch (codec_) {
    case 25:
      fourcc_ = FourCC("VP8 ");
      break;
    case 257:
      fourcc_ = FourCC("AVC1");
      handler = std::make_unique<FrameHandlerAVC>(stripped.get());
      restores_prefix = true;
      break;
    case 277:
      fourcc_ = FourCC("WVC1");
      break;
    case 309:
      fourcc_ = FourCC("RV10");
      break;
    case 310:
      fourcc_ = FourCC("RV20");
      break;
    case 312:
      fourcc_ = FourCC("RV40");
      break;
    case 4095:
      // VFW tracks need at least 20 bytes of codec private. Bytes 14–15 hold the bit count and
      // 16–19 the FourCC, both little-endian. codec_ is then replaced by the FourCC table's code,
      // or 0 when it is not listed.
      if (codec_private && codec_private->size() >= 20) {
        const Bytes& p = *codec_private;
        fourcc_ = UpperFourCC(uint32_t(p[16]) | uint32_t(p[17]) << 8 | uint32_t(p[18]) << 16 |
                              uint32_t(p[19]) << 24);
        bit_count_ = static_cast<uint16_t>(p[14] | (p[15] << 8));
        codec_ = VideoFourCCCode(fourcc_);
        if (codec_ == 257) {
          handler = std::make_unique<FrameHandlerAVC>(stripped.get());
          restores_prefix = true;
        }
      }
      break;
    default:
      break;
  }
  // Every selected video track gets a reader, even when its handler is null.
  handler = r.WithContentDecoding(entry_, std::move(handler), restores_prefix);
  r.TrackReaders().push_back(r.CreateTrackReader(track_number_, std::move(handler), true));
}

CodecPair CVideoSource::LookupVideoCodec() const {
  return LookupCodec(entry_, kVideoTable);
}

bool CVideoSource::ReadVideoFrame(FrameView& out) {
  if (entry_ == nullptr) return false;
  // default_duration_ replaces the block's own duration for every video frame.
  if (!CMatroskaReader::ReadInto(r_.FindTrackReader(track_number_), held_, out)) return false;
  out.duration_ns = default_duration_;
  return true;
}

// Reads the next frame only for its size and start time in ms, then releases it at once. An empty
// frame still returns true with size 0. Requires has_video_, which is stricter than
// ReadVideoFrame.
bool CVideoSource::ReadVideoFrameInfo(int32_t& size, double& time_ms) {
  size = 0;
  time_ms = 0;
  if (has_video_ == 0) return false;
  FrameView f;
  if (!CMatroskaReader::ReadInto(r_.FindTrackReader(track_number_), held_, f)) return false;
  if (f.has_data) {
    size = static_cast<int32_t>(f.size);
    time_ms = static_cast<double>(f.time_ns) / 1'000'000.0;
  }
  held_.Reset();
  return true;
}

uint64_t CVideoSource::VideoFrameTime() {
  BlockReadHelper* reader = entry_ ? r_.FindTrackReader(track_number_) : nullptr;
  return reader ? reader->FrameTime() : 0;
}

uint64_t CVideoSource::VideoEndTime() {
  BlockReadHelper* reader = entry_ ? r_.FindTrackReader(track_number_) : nullptr;
  return reader ? reader->EndTime() : 0;
}

bool CVideoSource::SeekVideoKeyFrame(uint64_t t) {
  BlockReadHelper* reader = entry_ ? r_.FindTrackReader(track_number_) : nullptr;
  held_.Reset();
  return reader != nullptr && reader->SeekKeyFrame(t);
}

bool CVideoSource::SeekVideoNextKeyFrame(uint64_t t) {
  BlockReadHelper* reader = entry_ ? r_.FindTrackReader(track_number_) : nullptr;
  held_.Reset();
  return reader != nullptr && reader->SeekNextKeyFrame(t);
}

uint32_t CVideoSource::VideoFourCC() {
  // Stores the uppercased value so later calls return the same FourCC.
  fourcc_ = UpperFourCC(fourcc_);
  return fourcc_;
}

// Appends to `out` without clearing it. For a VFW track with raw false, only the bytes past the
// 40-byte header are appended (nothing when 40 or fewer). Otherwise the whole private is appended.
// The codec is looked up again by ID because codec_ may hold the FourCC code instead.
void CVideoSource::VideoCodecPrivate(Bytes& out, bool raw) const {
  if (has_video_ == 0 || codec_ == -1) return;
  auto p = r_.TrackCodecPrivate(entry_);
  if (!p) return;
  const ElementValue* id = nullptr;
  (void)id;
  if (LookupVideoCodec().code == 4095 && !raw) {
    if (p->size() > 40) out.insert(out.end(), p->begin() + 40, p->end());
    return;
  }
  out.insert(out.end(), p->begin(), p->end());
}

// ---- audio ----

CAudioSource::CAudioSource(CMatroskaReader& r) : r_(r) {
  has_audio_ = 0;
  // Each iteration points entry_ and current_ at one track, so the member helpers below read that
  // track. Both are cleared after the loop before track 0 is selected.
  std::vector<uint64_t> list = r.ListTracksOfType(2);
  for (uint64_t number : list) {
    entry_ = nullptr;
    r.FindTrackEntry(number, entry_);
    current_ = number;
    auto d = std::make_unique<AudioTrackDescription>();
    // Fill the description from the track.
    const CodecPair codec = LookupAudioCodec();
    d->SetCodec(codec.code, codec.subtype);
    d->channels = AudioTrackChannels();
    d->channel_mask = AudioTrackChannelMask();
    // Defaults: 8000 Hz and 16 bits when the Audio element leaves them out.
    d->sampling_frequency = GetFloat(entry_, ids::kAudio, ids::kSamplingFrequency, 8000.0f);
    d->bit_depth = GetInt(entry_, ids::kAudio, ids::kBitDepth, 16);
    // Floating-point PCM is read in single precision only (WAVE_FORMAT_IEEE_FLOAT, decoded to integers).
    if (codec.code == 20 && codec.subtype == 4 && d->bit_depth != 32) d->SetCodec(-1, -1);
    if (auto lang = GetText(entry_, ids::kLanguage)) d->language = r.LookupLanguageCode(Lower(*lang));
    // Opus cannot be decoded without its identification header.
    if (codec.code == 37) {
      auto head = r.TrackCodecPrivate(entry_);
      // The 0xFFFF bound lets cbSize below hold the size, and a null or short head drops the
      // track, so the Opus branch can dereference codec_private.
      if (!head || head->size() < 19 || head->size() > 0xFFFF) d->SetCodec(-1, -1);
    }
    // A track with an unknown codec gets no description, no index entry and no reader.
    if (!d->CodecKnown()) continue;
    // The reference stays valid after the move because the map owns the same heap object.
    AudioTrackDescription& desc = *d;
    infos_[number] = std::move(d);
    tracks_.push_back(number);

    auto codec_private = r.TrackCodecPrivate(entry_);
    auto stripped = r.StrippedHeader(entry_);
    WaveFormatEx wf;
    wf.nChannels = static_cast<uint16_t>(desc.channels);
    const double freq = desc.sampling_frequency;
    // Non-positive frequencies and those beyond the uint32 range become 0.
    wf.nSamplesPerSec = freq > 0 && freq < 4294967296.0 ? static_cast<uint32_t>(freq) : 0;
    wf.wBitsPerSample = static_cast<uint16_t>(desc.BitDepth());
    const uint32_t bytes = wf.wBitsPerSample / 8;
    // Bytes per sample × channels × rate × 125/1000, e.g. 2 × 2 × 48000 × 125 / 1000 = 24000 for
    // 16-bit stereo. It is computed in 64 bits, and the PCM and FLAC branches overwrite it.
    wf.nAvgBytesPerSec =
        static_cast<uint32_t>(uint64_t{bytes} * desc.channels * wf.nSamplesPerSec * 125 / 1000);
    std::unique_ptr<FrameHandlerBase> handler;
    bool restores_prefix = false;
    switch (desc.Codec()) {
      case 2:
        desc.BuildMp3Header(wf);
        break;
      case 3:
        desc.BuildMpeg1Header(wf, desc.Subtype());
        break;
      case 4:
        desc.BuildVorbisHeader(wf);
        handler = std::make_unique<FrameHandlerOGGVorbis>(wf.nSamplesPerSec, codec_private.get());
        break;
      case 14:
      case 21:
        wf.wFormatTag = desc.Codec() == 14 ? 0x0092 : 0x0008;
        if (desc.Codec() == 14) {
          wf.nBlockAlign = 1;
          desc.SetHeader(wf, nullptr);
        } else {
          desc.BuildDtsHeader(wf);
        }
        // A prefix handler is built only when header stripping is present. restores_prefix is set
        // in every case, so WithContentDecoding adds zlib but never a second prefix handler.
        if (stripped) handler = std::make_unique<FrameHandlerAC3>(stripped.get());
        restores_prefix = true;
        break;
      case 20:
        // Subtype 3 takes its header from codec private, and subtype 4 is 4-byte float samples.
        // Any other subtype is integer PCM, and subtype 2 is byte-swapped by FrameHandlerPCM_BE.
        // Example: 24-bit stereo at 44100 gives block align 6 and 264600 bytes per second.
        if (desc.Subtype() == 3) {
          if (codec_private) desc.BuildAcmHeader(*codec_private);
        } else if (desc.Subtype() == 4) {
          wf.wFormatTag = 3;
          wf.nBlockAlign = static_cast<uint16_t>(4 * desc.channels);
          wf.nAvgBytesPerSec = wf.nSamplesPerSec * wf.nBlockAlign;
          desc.SetHeader(wf, nullptr);
        } else {
          wf.wFormatTag = 1;
          wf.nBlockAlign = static_cast<uint16_t>(bytes * desc.channels);
          wf.nAvgBytesPerSec = wf.nSamplesPerSec * wf.nBlockAlign;
          desc.SetHeader(wf, nullptr);
          if (desc.Subtype() == 2) handler = std::make_unique<FrameHandlerPCM_BE>(desc.BitDepth());
        }
        break;
      case 22: {
        // The handler is built first because the AAC header is made from its fields.
        auto aac = std::make_unique<FrameHandlerAAC>(desc.Subtype(), desc.channels, wf.nSamplesPerSec,
                                                     codec_private.get());
        desc.BuildAacHeader(wf, *aac);
        handler = std::move(aac);
        break;
      }
      case 37:
        // Opus: its identification header (channels, pre-skip, channel mapping) is the extension.
        wf.wFormatTag = 0x704F;
        wf.nBlockAlign = 1;
        wf.wBitsPerSample = 16;
        wf.cbSize = static_cast<uint16_t>(codec_private->size());
        desc.SetHeader(wf, codec_private->data());
        break;
      // FLAC frames need no per-frame header: the handler queues codec private at each restart,
      // and ReadCompressedAudioFrame recognises this format tag.
      case 36:
        wf.wFormatTag = 0x0024;
        wf.nBlockAlign = static_cast<uint16_t>(bytes * desc.channels);
        wf.nAvgBytesPerSec = wf.nBlockAlign * wf.nSamplesPerSec;
        desc.SetHeader(wf, nullptr);
        handler = std::make_unique<FrameHandlerFlac>(codec_private.get());
        break;
      default:
        break;
    }
    handler = r.WithContentDecoding(entry_, std::move(handler), restores_prefix);
    r.TrackReaders().push_back(r.CreateTrackReader(number, std::move(handler), false));
  }
  entry_ = nullptr;
  current_ = 0;
  if (!tracks_.empty()) {
    has_audio_ = 1;
    SelectAudioTrack(0);
  }
}

CAudioSource::~CAudioSource() = default;

// Out-of-range indexes are ignored and the selection stays as it was.
void CAudioSource::SelectAudioTrack(int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= tracks_.size()) return;
  current_ = tracks_[static_cast<size_t>(index)];
  r_.FindTrackEntry(current_, entry_);
}

// -1 when current_ is not among the audio tracks, e.g. when there is no audio.
int64_t CAudioSource::CurrentAudioTrackIndex() const {
  auto it = std::find(tracks_.begin(), tracks_.end(), current_);
  return it == tracks_.end() ? -1 : it - tracks_.begin();
}

CodecPair CAudioSource::LookupAudioCodec() const {
  return LookupCodec(entry_, kAudioTable);
}

// One channel when Channels is absent or above 0xFFFF; an explicit 0 passes through.
uint32_t CAudioSource::AudioTrackChannels() const {
  const ElementContainer* audio = entry_ ? entry_->FindChild(ids::kAudio) : nullptr;
  const uint64_t v = GetUInt64(audio, ids::kChannels, 1);
  return v > 0xFFFF ? 1 : static_cast<uint32_t>(v);
}

// Needs at least one position byte per channel. Each byte, read as signed, may set one mask bit;
// unlisted values add nothing. Missing or short positions, or no matching byte, give 3.
uint32_t CAudioSource::AudioTrackChannelMask() const {
  const ElementContainer* audio = entry_ ? entry_->FindChild(ids::kAudio) : nullptr;
  const Bytes* positions = GetBytes(audio, ids::kChannelPositions);
  const uint32_t channels = AudioTrackChannels();
  if (positions == nullptr || positions->size() < channels) return 3;
  uint32_t mask = 0;
  for (uint32_t i = 0; i < channels; ++i) {
    switch (static_cast<int8_t>((*positions)[i])) {
      case -128:
        mask |= 0x8;
        break;
      case -103:
        mask |= 0x200;
        break;
      case -25:
        mask |= 0x10;
        break;
      case -22:
        mask |= 0x1;
        break;
      case 0:
        mask |= 0x4;
        break;
      case 22:
        mask |= 0x2;
        break;
      case 25:
        mask |= 0x20;
        break;
      case 103:
        mask |= 0x400;
        break;
      default:
        break;
    }
  }
  return mask == 0 ? 3 : mask;
}

const AudioTrackDescription* CAudioSource::CurrentAudioDescription() const {
  auto it = infos_.find(current_);
  return it == infos_.end() ? nullptr : it->second.get();
}

const Bytes* CAudioSource::AudioFormatHeader() const {
  const AudioTrackDescription* d = CurrentAudioDescription();
  return d && d->HasFormatHeader() ? &d->FormatHeader() : nullptr;
}

uint16_t CAudioSource::AudioLanguage() const {
  const AudioTrackDescription* d = CurrentAudioDescription();
  return d ? d->language : 0;
}
uint16_t CAudioSource::AudioChannels() const {
  const AudioTrackDescription* d = CurrentAudioDescription();
  return d ? static_cast<uint16_t>(d->channels) : 0;
}
uint32_t CAudioSource::AudioSampleRate() const {
  const AudioTrackDescription* d = CurrentAudioDescription();
  if (d == nullptr) return 0;
  const double f = d->sampling_frequency;
  return f > 0 && f < 4294967296.0 ? static_cast<uint32_t>(f) : 0;
}
uint32_t CAudioSource::AudioChannelMask() const {
  const AudioTrackDescription* d = CurrentAudioDescription();
  return d ? d->channel_mask : 0;
}
uint16_t CAudioSource::AudioBitDepth() {
  auto it = infos_.find(current_);
  return it == infos_.end() ? 0 : static_cast<uint16_t>(it->second->BitDepth());
}
uint16_t CAudioSource::AudioTrackLanguage() const {
  auto lang = GetText(entry_, ids::kLanguage);
  return lang ? r_.LookupLanguageCode(Lower(*lang)) : 0;
}

const Bytes* CAudioSource::AudioCodecPrivate() const {
  return GetBytes(entry_, ids::kCodecPrivate);
}

// SeekPreRoll wins when present, else Opus gets 80 ms and other codecs 0. The target is clamped at
// 0: 50 ms on Opus seeks to 0, and 1 s seeks to 920 ms.
bool CAudioSource::SeekAudio(uint64_t t) {
  BlockReadHelper* reader = has_audio_ ? r_.FindTrackReader(current_) : nullptr;
  // A codec that needs its decoder run for a while before its output is right (Opus: 80 ms) is read
  // from that much before the target; what comes before the target is decoded and left out.
  const CodecPair codec = LookupAudioCodec();
  const uint64_t pre_roll = GetUInt64(entry_, ids::kSeekPreRoll, codec.code == 37 ? 80'000'000 : 0);
  return reader != nullptr && reader->SeekAudioBlock(t > pre_roll ? t - pre_roll : 0);
}

uint64_t CAudioSource::AudioFrameTime() {
  BlockReadHelper* reader = has_audio_ ? r_.FindTrackReader(current_) : nullptr;
  return reader ? reader->FrameTime() : 0;
}

uint64_t CAudioSource::AudioEndTime() {
  BlockReadHelper* reader = has_audio_ ? r_.FindTrackReader(current_) : nullptr;
  return reader ? reader->EndTime() : 0;
}

// `held` lives only for this call; the frame bytes are copied into out.data. The format header is
// prepended to every frame except FLAC, and a zero-size buffer yields only the header.
bool CAudioSource::ReadCompressedAudioFrame(AudioFrame& out) {
  out = AudioFrame{};
  if (has_audio_ == 0) return false;
  BlockReadHelper* reader = r_.FindTrackReader(current_);
  HeldFrame held;
  FrameView f;
  if (!CMatroskaReader::ReadInto(reader, held, f)) return false;
  out.time_ns = f.time_ns;
  out.duration_ns = f.duration_ns;
  if (!f.has_data) return true;
  const Bytes* header = AudioFormatHeader();
  // Reads the header's first two bytes as a little-endian format tag and compares it with the FLAC
  // tag set in the constructor.
  const bool flac = header != nullptr && header->size() >= 2 && ((*header)[0] | ((*header)[1] << 8)) == 0x24;
  out.has_data = true;
  if (header != nullptr && !flac) out.data = *header;
  if (f.size != 0) out.data.insert(out.data.end(), f.data, f.data + f.size);
  return true;
}

// ---- subtitles ----

CSubtitleSource::CSubtitleSource(CMatroskaReader& r, SubtitleHost* host) : r_(r) {
  selected_ = -1;
  has_subtitles_ = 0;
  const std::vector<uint64_t> video = r.ListTracksOfType(1);
  // Fonts are gathered only when a host exists; without one every subtitle track is skipped below.
  const AttachedFonts fonts = host != nullptr ? FontAttachments(r.RootContainer()) : nullptr;
  for (uint64_t number : r.ListTracksOfType(17)) {
    entry_ = nullptr;
    r.FindTrackEntry(number, entry_);
    current_ = number;
    const CodecPair codec = LookupSubtitleCodec();
    std::unique_ptr<IMatroskaSubtitle> object;
    if (host == nullptr) continue;
    // Codes 0 and 4 are read as SRT, 1 and 2 as SSA, and 5 as VobSub. Code 6 and unknown codes are
    // skipped.
    switch (codec.code) {
      case 0:
      case 4:
        object = std::make_unique<CSRTSubtitle>(*host);
        break;
      case 1:
      case 2:
        object = std::make_unique<CSSASubtitle>(*host);
        break;
      case 5:
        object = std::make_unique<CVobSubtitle>(*host);
        break;
      default:
        continue;
    }
    Bytes codec_private;
    if (CopySubtitleCodecPrivate(codec_private)) object->SetCodecPrivate(std::move(codec_private));
    object->SetFonts(fonts);
    // A track whose object fails Init is dropped. objects_, tracks_ and languages_ grow together,
    // so one index names the same track in each.
    if (!object->Init()) continue;
    objects_.push_back(std::move(object));
    tracks_.push_back(number);
    languages_.push_back(SubtitleTrackLanguage());
    // The reader follows the video track's clusters; without video it follows the subtitle track.
    const uint64_t base = video.empty() ? number : video.front();
    // The reader is built on the base track and then renamed, so FindTrackReader(number) finds it.
    // It gets content decoding only, with no codec handler.
    auto reader = r.CreateTrackReader(base, r.WithContentDecoding(entry_, nullptr, false), false);
    reader->SetTrackNumber(number);
    r.TrackReaders().push_back(std::move(reader));
  }
  entry_ = nullptr;
  current_ = 0;
  if (!tracks_.empty()) {
    has_subtitles_ = 1;
    SelectSubtitleTrack(0);
  }
}

CSubtitleSource::~CSubtitleSource() = default;

// Out-of-range indexes leave the selection unchanged.
void CSubtitleSource::SelectSubtitleTrack(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= tracks_.size()) return;
  selected_ = index;
  current_ = tracks_[static_cast<size_t>(index)];
  r_.FindTrackEntry(current_, entry_);
}

IMatroskaSubtitle* CSubtitleSource::SelectedSubtitle() const {
  return selected_ >= 0 && static_cast<size_t>(selected_) < objects_.size()
             ? objects_[static_cast<size_t>(selected_)].get()
             : nullptr;
}

CodecPair CSubtitleSource::LookupSubtitleCodec() const {
  return LookupCodec(entry_, kSubtitleTable);
}

// -1 when the track has no compression.
int64_t CSubtitleSource::SubtitleCompression() const {
  const ElementContainer* compression = FirstCompression(entry_);
  if (compression == nullptr) return -1;
  // ContentCompAlgo defaults to 0 (zlib) when the element is left out.
  return static_cast<int64_t>(GetUInt64(compression, ids::kContentCompAlgo, 0));
}

bool CSubtitleSource::CopySubtitleCodecPrivate(Bytes& out) const {
  auto p = r_.TrackCodecPrivate(entry_);
  if (!p) return false;
  out = *p;
  return true;
}

uint16_t CSubtitleSource::SubtitleTrackLanguage() const {
  auto lang = GetText(entry_, ids::kLanguage);
  return lang ? r_.LookupLanguageCode(Lower(*lang)) : 0;
}

// Times outside the int32 range feed to 0. Block times are cut to whole ms, e.g. 1'999'999 ns
// becomes 1 ms. The read stops at time_ms.
void CSubtitleSource::Feed(double time_ms) {
  IMatroskaSubtitle* object = SelectedSubtitle();
  if (object == nullptr) return;
  const double limit = time_ms > -2147483648.0 && time_ms < 2147483648.0 ? time_ms : 0;
  const int32_t t = static_cast<int32_t>(limit);
  // Every round either stops or consumes one packet; the reader ends at the track's end.
  while (object->LastTime() < t) {
    BlockReadHelper* reader = r_.FindTrackReader(current_);
    if (reader == nullptr) break;
    HeldFrame held;
    FrameView f;
    if (!CMatroskaReader::ReadInto(reader, held, f, true, time_ms)) break;
    if (f.has_data)
      object->ProcessBlock(f.data, f.size, static_cast<int32_t>(f.time_ns / 1'000'000),
                           static_cast<int32_t>(f.duration_ns / 1'000'000));
  }
}

// Feeds packets up to the frame's time stamp before drawing; always returns 0.
int32_t CSubtitleSource::DrawSubtitle(SubtitleFrame& frame) {
  IMatroskaSubtitle* object = SelectedSubtitle();
  if (object == nullptr) return 0;
  Feed(frame.TimeStamp());
  object->DrawOnFrame(&frame);
  return 0;
}

int32_t CSubtitleSource::GetSubtitleAt(OutsideRef& out, double time_ms) {
  out.reset();
  IMatroskaSubtitle* object = SelectedSubtitle();
  if (object == nullptr) return 0;
  Feed(time_ms);
  out = object->GetSample(time_ms);
  return 0;
}

int32_t CSubtitleSource::GetSubtitleDataFormat(OutsideRef& out) {
  out.reset();
  if (IMatroskaSubtitle* object = SelectedSubtitle()) object->GetDataFormat(out);
  return 0;
}

// Init resets the subtitle object before the reader is repositioned; false when no track is
// selected.
bool CSubtitleSource::SeekSubtitle(uint64_t t) {
  if (IMatroskaSubtitle* object = SelectedSubtitle()) object->Init();
  BlockReadHelper* reader = selected_ >= 0 ? r_.FindTrackReader(current_) : nullptr;
  return reader != nullptr && reader->SeekSubtitleBlock(t);
}

// Clears the samples and then reads from the reader's current position to its end with no stop
// time, leaving the reader there. The start is cut to whole ms, while the duration keeps its
// fraction.
std::u16string CSubtitleSource::BuildSubtitleXml() {
  IMatroskaSubtitle* object = SelectedSubtitle();
  if (object == nullptr) return {};
  object->ClearSamples();
  if (BlockReadHelper* reader = r_.FindTrackReader(current_)) {
    HeldFrame held;
    FrameView f;
    while (CMatroskaReader::ReadInto(reader, held, f)) {
      if (!f.has_data) continue;
      SubtitleSample sample;
      sample.bytes.assign(f.data, f.data + f.size);
      sample.time_ms = static_cast<double>(f.time_ns / 1'000'000);
      sample.duration_ms = static_cast<double>(f.duration_ns) / 1'000'000.0;
      object->AddSample(&sample);
    }
  }
  return u"<Format>" + EscapeXml(object->GetFormat()) + u"</Format><Text>" + EscapeXml(object->GetText()) +
         u"</Text>";
}

// ---- chapters ----

CChapterSource::CChapterSource(CMatroskaReader& r) {
  // Only the first EditionEntry is read, and atoms without ChapterTimeStart are skipped. Starts
  // are cut to whole ms before conversion: 1'500'000'500 ns gives 1500. A missing display gives an
  // empty name, so starts_ and names_ stay index-aligned.
  const ElementContainer* chapters = r.ChaptersContainer();
  const ElementContainer* edition = chapters ? chapters->FindChild(ids::kEditionEntry) : nullptr;
  if (edition == nullptr) return;
  for (const auto& atom : edition->Children()) {
    if (!(atom->Id() == ids::kChapterAtom) || atom->GetValue(ids::kChapterTimeStart) == nullptr) continue;
    const uint64_t start = GetUInt64(atom.get(), ids::kChapterTimeStart, 0);
    starts_.push_back(static_cast<double>(start / 1'000'000));
    const ElementContainer* display = atom->FindChild(ids::kChapterDisplay);
    names_.push_back(GetText(display, ids::kChapString).value_or(u""));
  }
}

}  // namespace koa::mkv
