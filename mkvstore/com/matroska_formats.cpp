// CMatroskaFile3: format objects of the streams, the formats offered for writing and the chapters.
#include <cstring>

#include "mkvstore/com/matroska_object.h"
#include "mkvstore/com/mkv_logic.h"
#include "mkvstore/writer/writer_logic.h"

namespace koa::mkvcom {

namespace {

// Builds a zero-based byte SAFEARRAY holding prefix followed by bytes. For example, a 4-byte
// prefix and 30 bytes give 34 elements. The caller owns the array. Null comes back if it cannot be
// made or locked, and a locked-out array is destroyed here.
SAFEARRAY* ByteArray(const uint8_t* prefix, size_t prefix_len, const std::vector<uint8_t>& bytes) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(prefix_len + bytes.size()));
  if (!sa) return nullptr;
  void* p = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &p))) {
    SafeArrayDestroy(sa);
    return nullptr;
  }
  // Both copies are skipped when their length is zero, so an empty vector never passes its data()
  // pointer to memcpy.
  if (prefix_len) std::memcpy(p, prefix, prefix_len);
  if (!bytes.empty()) std::memcpy(static_cast<uint8_t*>(p) + prefix_len, bytes.data(), bytes.size());
  SafeArrayUnaccessData(sa);
  return sa;
}

// Maps a format class to the class id of its format object. Video, and any value not listed, gets
// the plain video format.
const CLSID& ClassId(FormatClass c) {
  switch (c) {
    case FormatClass::H264Video:
      return CLSID_CKOAH264VideoFormat;
    case FormatClass::Mpeg4Video:
      return CLSID_CKOAMPEG4VideoFormat;
    case FormatClass::MpegsVideo:
      return CLSID_CKOAMPEGsVideoFormat;
    case FormatClass::Vp8Video:
      return CLSID_CKOAVP8VideoFormat;
    case FormatClass::Audio:
      return CLSID_CKOAAudioFormat;
    case FormatClass::Mpeg3Audio:
      return CLSID_CKOAMPEG3AudioFormat;
    case FormatClass::Mpeg4Audio:
      return CLSID_CKOAMPEG4AudioFormat;
    case FormatClass::VorbisAudio:
      return CLSID_CKOAVorbisAudioFormat;
    case FormatClass::Video:
    default:
      return CLSID_CKOAVideoFormat;
  }
}

// A duplicate of a format object, as IUnknown; null when it cannot be made.
ComPtr<IUnknown> Duplicate(IUnknown* format) {
  // Only an object that offers IKOAMediaFormat can be duplicated. Anything else, a failed
  // CreateDuplicate, or a null duplicate gives null.
  ComPtr<IUnknown> out;
  ComPtr<IKOAMediaFormat> media = ComPtr<IUnknown>(format).As<IKOAMediaFormat>();
  if (!media || FAILED(media->CreateDuplicate(out.Put())) || !out) return nullptr;
  return out.As<IUnknown>();
}

}  // namespace

// The four lists are built on the first call only and kept for the object's life. The argument 1
// is used for Matroska and 2 for WebM, matching the fileType_ values the getters test.
void CMatroskaFile3::FillOfferedLists() {
  if (listsBuilt_) return;
  matroskaAudio_ = OfferedAudioList(1);
  matroskaVideo_ = OfferedVideoList(1);
  webmAudio_ = OfferedAudioList(2);
  webmVideo_ = OfferedVideoList(2);
  listsBuilt_ = true;
}

// A null v still returns S_OK. Callers receive a duplicate, so changing it does not change this
// object's format. The result is null while the object is closed or no video track is selected.
HRESULT CMatroskaFile3::get_videoFormat(IUnknown** v) {
  Lock l(mutex_);
  if (!v) return S_OK;
  *v = nullptr;
  if (status_ != State::kClosed && videoTrackNumber_ >= 0 && videoFormat_)
    *v = Duplicate(videoFormat_).Detach();
  return S_OK;
}

// The format can be set only while the object is closed. A duplicate is kept, so later changes to
// the caller's object do not reach the file.
HRESULT CMatroskaFile3::put_videoFormat(IUnknown* v) {
  Lock l(mutex_);
  if (status_ != State::kClosed) return Fail(mkv::Error::kInvalidOperation);
  if (!v) return Fail(mkv::Error::kMemory);
  ComPtr<IUnknown> copy = Duplicate(v);
  if (!copy) return Fail(mkv::Error::kMemory);
  videoFormat_ = copy.As<IKOAVideoFormat>();
  return S_OK;
}

HRESULT CMatroskaFile3::get_audioFormat(IUnknown** v) {
  Lock l(mutex_);
  if (!v) return S_OK;
  *v = nullptr;
  if (status_ != State::kClosed && audioTrackNumber_ >= 0 && audioFormat_)
    *v = Duplicate(audioFormat_).Detach();
  return S_OK;
}

// Like the video format, the audio format can be set only while closed, but it goes to writer_
// instead of a member of this object.
HRESULT CMatroskaFile3::put_audioFormat(IUnknown* v) {
  Lock l(mutex_);
  if (status_ != State::kClosed) return Fail(mkv::Error::kInvalidOperation);
  if (!v) return Fail(mkv::Error::kMemory);
  // A format whose codec no track can be written with is refused here, not found missing in the file.
  if (ComPtr<IKOAAudioFormat> a = ComPtr<IUnknown>(v).As<IKOAAudioFormat>()) {
    LONG tag = 0;
    a->get_FormatTag(&tag);
    // An empty codec_id string from AudioCodecFor means the tag has no codec mapping.
    if (!*mkvw::AudioCodecFor(static_cast<uint16_t>(tag)).codec_id)
      return Fail(mkv::Error::kAudioFormatUnsupported);
  }
  return SetterResult(writer_.SetAudioFormat(v));
}

HRESULT CMatroskaFile3::get_dataFormat(IUnknown** v) {
  Lock l(mutex_);
  if (!v) return S_OK;
  *v = nullptr;
  // A subtitle format is given only when a subtitle track is selected and no scan is running.
  // Otherwise *v stays null.
  if (SubtitleSelected() && !scanning_) reader_->GetSubtitleDataFormat(v);
  return S_OK;
}

HRESULT CMatroskaFile3::put_dataFormat(IUnknown* v) {
  Lock l(mutex_);
  if (status_ != State::kClosed) return Fail(mkv::Error::kInvalidOperation);
  if (!v) return Fail(mkv::Error::kMemory);
  return SetterResult(writer_.SetDataFormat(v));
}

// The count follows fileType_: 1 uses the Matroska list and 2 the WebM list. Any other type gives
// 0. The lists are filled before the pointer is checked.
HRESULT CMatroskaFile3::get_availableVideoFormatsCount(LONG* v) {
  Lock l(mutex_);
  FillOfferedLists();
  if (!v) return E_POINTER;
  *v = 0;
  *v = static_cast<LONG>(fileType_ == 1 ? matroskaVideo_.size() : fileType_ == 2 ? webmVideo_.size() : 0);
  return S_OK;
}

HRESULT CMatroskaFile3::get_availableAudioFormatsCount(LONG* v) {
  Lock l(mutex_);
  FillOfferedLists();
  if (!v) return E_POINTER;
  *v = 0;
  *v = static_cast<LONG>(fileType_ == 1 ? matroskaAudio_.size() : fileType_ == 2 ? webmAudio_.size() : 0);
  return S_OK;
}

// The count is 1 for every file type.
HRESULT CMatroskaFile3::get_availableDataFormatsCount(LONG* v) {
  Lock l(mutex_);
  if (!v) return E_POINTER;
  *v = 1;
  return S_OK;
}

HRESULT CMatroskaFile3::get_availableDataFormat(LONG, IUnknown** v) {
  if (v) *v = nullptr;
  return S_OK;
}

// The format class and internal codec type both come from the fourcc. AVC1 gets H.264 settings
// when the object offers that interface, and HFYU gets bitrate 0. The fourcc is written last,
// after the class-specific settings.
ComPtr<IUnknown> CMatroskaFile3::MakeOfferedVideoFormat(int32_t fourcc) {
  ComPtr<IKOAVideoFormat> f = CreateOutside<IKOAVideoFormat>(ClassId(VideoClassFor(fourcc)), CLSCTX_ALL);
  if (!f) return nullptr;
  f->put_InternalCodecType(InternalCodecTypeFor(fourcc));
  if (fourcc == FourCC("AVC1")) {
    if (ComPtr<IKOAH264VideoFormat> h = f.As<IKOAH264VideoFormat>()) {
      h->put_BVOPMaxFrames(0);
      h->put_AppleCompatible(VARIANT_TRUE);
    }
  } else if (fourcc == FourCC("HFYU")) {
    f->put_Bitrate(0);
  }
  f->put_fccHandler(fourcc);
  return f.As<IKOAVideoFormat>().As<IUnknown>();
}

// Each offered tag gets its own preset. Tags without a case get only their format tag. For 0x0055,
// the MPEG3 settings apply only if the object offers IKOAMPEG3AudioFormat.
ComPtr<IUnknown> CMatroskaFile3::MakeOfferedAudioFormat(int32_t tag) {
  ComPtr<IKOAAudioFormat> f = CreateOutside<IKOAAudioFormat>(ClassId(AudioClassFor(tag)), CLSCTX_ALL);
  if (!f) return nullptr;
  bool mpeg_defaults = false;
  switch (tag) {
    case 0x0055:
      if (ComPtr<IKOAMPEG3AudioFormat> m = f.As<IKOAMPEG3AudioFormat>()) {
        m->put_FormatTag(0x55);
        m->put_VBRCodingMethod(-1);
        m->put_BitReservoir(0);
        m->put_BlockTypeControl(VARIANT_TRUE);
        m->put_ShortBlocks(0);
        m->put_StrictISOCompliance(VARIANT_TRUE);
        m->put_WritingVBRHeader(0);
      }
      mpeg_defaults = true;
      break;
    case 0x0050:
      f->put_FormatTag(0x50);
      mpeg_defaults = true;
      break;
    case 0x674F:
      if (ComPtr<IKOAVorbisAudioFormat> v = f.As<IKOAVorbisAudioFormat>()) v->put_EncodingMode(3);
      break;
    case 0xA106:
      if (ComPtr<IKOAMPEG4AudioFormat> a = f.As<IKOAMPEG4AudioFormat>()) {
        a->put_ProfileLevel(2);
        a->put_FormatTag(0xA106);
      }
      break;
    default:
      f->put_FormatTag(tag);
      break;
  }
  // The shared MPEG defaults (128000 bit/s, 44100 Hz, 2 channels, 16 bits) are applied through the
  // base interface after the switch, so they hold even when the MPEG3 cast fails.
  if (mpeg_defaults) {
    f->put_Bitrate(128000);
    f->put_BlockAlign(1);
    f->put_SampleRate(44100);
    f->put_Channels(2);
    f->put_SampleSize(16);
    f->put_ChannelsMask(3);
  }
  return f.As<IUnknown>();
}

// Index is checked against the list for the current file type. With three offered formats, index 3
// and a file type other than 1 or 2 both fail with kInvalidArgument. A format that cannot be
// created still returns S_OK with *v null.
HRESULT CMatroskaFile3::get_availableVideoFormat(LONG Index, IUnknown** v) {
  Lock l(mutex_);
  FillOfferedLists();
  const std::vector<int32_t>* list = fileType_ == 1   ? &matroskaVideo_
                                     : fileType_ == 2 ? &webmVideo_
                                                      : nullptr;
  if (!v || !list || Index < 0 || Index >= static_cast<LONG>(list->size()))
    return Fail(mkv::Error::kInvalidArgument);
  ComPtr<IUnknown> f = MakeOfferedVideoFormat((*list)[Index]);
  *v = f ? f.As<IKOAVideoFormat>().Detach() : nullptr;
  return S_OK;
}

HRESULT CMatroskaFile3::get_availableAudioFormat(LONG Index, IUnknown** v) {
  Lock l(mutex_);
  FillOfferedLists();
  const std::vector<int32_t>* list = fileType_ == 1   ? &matroskaAudio_
                                     : fileType_ == 2 ? &webmAudio_
                                                      : nullptr;
  if (!v || !list || Index < 0 || Index >= static_cast<LONG>(list->size()))
    return Fail(mkv::Error::kInvalidArgument);
  *v = MakeOfferedAudioFormat((*list)[Index]).Detach();
  return S_OK;
}

// Returns false when the reader has no codec code, the filter refuses the codec, no format comes
// back, or Start is not exactly S_OK. videoCodecCode_ is stored before the -1 check, so it records
// -1 as well.
bool CMatroskaFile3::SetUpVideoDecoding() {
  const int32_t code = reader_->VideoCodecCode();
  videoCodecCode_ = code;
  if (code == -1) return false;
  try {
    LONG state = 0;
    // The filter is stopped first when it reports state 1, so SetCodec always works on a filter
    // that is not running.
    if (SUCCEEDED(transformFilter_->get_State(&state)) && state == 1) transformFilter_->Stop();
  } catch (...) {
    // A filter that cannot be stopped is set up anew all the same; SetCodec below says whether it
    // can decode the track.
  }
  // The old format is dropped before SetCodec, so a failed set-up leaves videoFormat_ null rather
  // than describing the previous track.
  videoFormat_.Reset();
  if (transformFilter_->SetCodec(code) != S_OK) return false;
  ComPtr<IUnknown> format;
  if (FAILED(transformFilter_->get_Format(format.Put())) || !format) return false;
  videoFormat_ = format.As<IKOAVideoFormat>();
  if (!videoFormat_) return false;
  frameDuration_ = static_cast<int64_t>(reader_->VideoFrameDuration());
  const uint32_t fourcc = reader_->VideoFourCC();
  videoFormat_->put_fccHandler(static_cast<LONG>(fourcc));
  videoFormat_->put_Width(static_cast<LONG>(reader_->VideoPixelWidth()));
  videoFormat_->put_Height(static_cast<LONG>(reader_->VideoPixelHeight()));
  // The frame rate is derived from the reader's frame duration, the same value kept in
  // frameDuration_.
  videoFormat_->put_FrameRate(FrameRateFromDuration(static_cast<uint64_t>(frameDuration_)));
  const Ratio r = AspectRatio(reader_->VideoDisplayWidth(), reader_->VideoDisplayHeight());
  videoFormat_->put_AspectRatioX(r.x);
  videoFormat_->put_AspectRatioY(r.y);
  // The filled format goes to the filter now. It is sent again after the codec private data and
  // bit count are added, so the filter sees both versions.
  transformFilter_->put_Format(videoFormat_);
  // MPEG-1/2 and MPEG-4 part 2 tracks may keep their sequence headers only in the codec private
  // data; the decoder needs them as much as the other codecs' set-up.
  if (code > 255 || code == 1 || code == 21) {
    if (ComPtr<IKOAMPEGsVideoFormat> mpegs = videoFormat_.As<IKOAMPEGsVideoFormat>()) {
      const std::vector<uint8_t> priv = reader_->VideoCodecPrivate();
      if (!priv.empty()) {
        static const uint8_t kAvcC[4] = {'a', 'v', 'c', 'C'};
        // Code 257 gets the four bytes 'avcC' in front of the private data. Every other code gets
        // the private data unchanged.
        SAFEARRAY* sa = code == 257 ? ByteArray(kAvcC, 4, priv) : ByteArray(nullptr, 0, priv);
        if (sa) {
          mpegs->put_ExtraData(sa);
          SafeArrayDestroy(sa);
        }
        // The bit count is passed as a VT_UI2 VARIANT named BitsPerSample.
        VARIANT bits;
        VariantInit(&bits);
        bits.vt = VT_UI2;
        bits.uiVal = reader_->VideoBitCount();
        com::Bstr name("BitsPerSample");
        mpegs->SetAdditionalParam(name, bits);
        transformFilter_->put_Format(videoFormat_);
      }
    }
  }
  // Only exactly S_OK counts as started; other success codes make set-up fail.
  return transformFilter_->Start() == S_OK;
}

// audioFormat_ is reset first, so it stays null if the format object cannot be created.
void CMatroskaFile3::BuildAudioFormat() {
  audioFormat_.Reset();
  ComPtr<IKOAAudioFormat> f = CreateOutside<IKOAAudioFormat>(CLSID_CKOAAudioFormat, CLSCTX_ALL);
  if (!f) return;
  const std::vector<uint8_t> header = reader_->AudioFormatHeader();
  // The reader's format header fills in the tag and layout. An empty header leaves the new
  // object's own defaults.
  if (!header.empty()) f->SetFormatHeader(header.data(), static_cast<LONG>(header.size()));
  LONG tag = 0;
  f->get_FormatTag(&tag);
  const std::vector<uint8_t> priv = reader_->AudioCodecPrivate();
  SAFEARRAY* sa = priv.empty() ? nullptr : ByteArray(nullptr, 0, priv);
  // Without codec private data, a null array is passed, so the format ends with no extra data.
  f->put_ExtraData(sa);
  if (sa) SafeArrayDestroy(sa);
  audioFormat_ = f;
}

// A fresh IFileInfo is made on every call, with all text fields empty and numbers zero. Only
// chapters are filled from the file, and only when a reader is open.
HRESULT CMatroskaFile3::get_ExtraData(IUnknown** v) {
  Lock l(mutex_);
  if (!v) return Fail(mkv::Error::kInvalidArgument);
  *v = nullptr;
  ComPtr<IFileInfo> info;
  if (FAILED(
          CoCreateInstance(CLSID_CFileInfo, nullptr, CLSCTX_INPROC_SERVER, IFileInfo::iid, info.PutVoid())) ||
      !info)
    return Fail(mkv::Error::kMemory);
  com::Bstr empty(u"");
  info->put_Title(empty);
  info->put_Author(empty);
  info->put_Copyright(empty);
  info->put_Description(empty);
  info->put_Rating(empty);
  info->put_Album(empty);
  info->put_Genre(empty);
  info->put_Comment(empty);
  info->put_Year(0);
  info->put_Track(0);
  info->put_Duration(0);
  if (reader_) {
    try {
      const std::vector<MediaSource::Chapter> chapters = reader_->Chapters();
      std::vector<double> starts;
      for (const auto& c : chapters) starts.push_back(c.start_ms);
      // The durations are derived from the chapter starts and the video duration, so chapter i
      // gets starts[i] and durations[i]. The name comes from the reader and the last text is left
      // empty.
      const std::vector<double> durations = ChapterDurations(starts, VideoDurationMs());
      for (size_t i = 0; i < chapters.size(); ++i) {
        com::Bstr name(chapters[i].name);
        info->AddChapter(static_cast<LONG>(i), starts[i], durations[i], name, empty);
      }
    } catch (...) {
      // Chapters that cannot be listed leave the object with those added so far: ExtraData still
      // gives the file's information.
    }
  }
  *v = info.As<IUnknown>().Detach();
  return S_OK;
}

}  // namespace koa::mkvcom
