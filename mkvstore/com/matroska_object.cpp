// CMatroskaFile3: identity, state, opening and closing, parameters, track selection and dispatch.
#include "mkvstore/com/matroska_object.h"

#include <ebml/EbmlStream.h>
#include <ebml/StdIOCallback.h>
#include <matroska/KaxSegment.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "mkvstore/com/mkv_logic.h"
#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/reader/matroska_file.h"
#include "mkvstore/reader/window_file.h"
#include "platform/com/module.h"

namespace koa::mkvcom {

namespace {

// Reads an EBML variable-size integer from the file; false at the end or on a malformed value.
bool ReadVint(libebml::IOCallback& f, bool keep_marker, uint64_t& value, int& length, bool& unknown) {
  // Finds the length from the position of the first set bit in the first byte. For example, 0x81
  // gives length 1 and, with the marker stripped, value 1. A first byte of 0x40 gives length 2. A
  // zero first byte is rejected, because it would need more than eight bytes.
  uint8_t first = 0;
  if (f.read(&first, 1) != 1 || first == 0) return false;
  length = 1;
  while (!(first & (0x80 >> (length - 1)))) ++length;
  if (length > 8) return false;
  // With keep_marker the length bit stays in the value, which is how element IDs such as kSegment
  // are compared; sizes drop it.
  uint64_t v = keep_marker ? first : (first & (0xFF >> length));
  // A size whose value bits are all ones (0xFF as a one-byte size) is the EBML "unknown size";
  // only sizes report it.
  bool all_ones = (first & (0xFF >> length)) == (0xFF >> length);
  for (int i = 1; i < length; ++i) {
    uint8_t b = 0;
    if (f.read(&b, 1) != 1) return false;
    v = v << 8 | b;
    all_ones = all_ones && b == 0xFF;
  }
  value = v;
  unknown = !keep_marker && all_ones;
  return true;
}

// Opens the file read-only; failures are reported as exceptions, as libebml's own files do.
std::unique_ptr<libebml::IOCallback> OpenForReading(const std::u16string& name) {
  return std::make_unique<mkv::WindowFile>(com::Utf8FromUtf16(name));
}

}  // namespace

// The error base class is given the class id and IMatroskaFile4's iid for its error info. events_
// serves the single connection point, and ResetState puts every field into the closed state.
CMatroskaFile3::CMatroskaFile3()
    : CKOAATLError(CLSID_CMatroskaFile3, IMatroskaFile4::iid), events_(this, _IMatroskaFile3Events::iid) {
  ResetState();
}

CMatroskaFile3::~CMatroskaFile3() {
  // Closing here lets a file still being written be finished or removed when the last reference
  // goes.
  CloseFile();
}

HRESULT CMatroskaFile3::FinalConstruct() {
  // ResetState never touches drawSP_, so the value set here or by "DrawSP" survives CloseFile and
  // later opens.
  drawSP_ = true;
  return S_OK;
}

// All four iids share one pointer: each interface derives from the one before, so IMatroskaFile4's
// vtable begins with the others' slots. An unknown iid gives nullptr.
void* CMatroskaFile3::QueryInternal(REFIID iid) {
  if (iid == IID_IDispatch || iid == IKOAVideoFileTemplate::iid || iid == IMatroskaFile3::iid ||
      iid == IMatroskaFile4::iid)
    return static_cast<IMatroskaFile4*>(this);
  if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
  if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
  if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
    return static_cast<IProvideClassInfo2*>(this);
  return nullptr;
}

void CMatroskaFile3::ResetState() {
  audioTime_ = 0;
  videoTime_ = 0;
  writtenFrameRate_ = 0;
  videoDiscontinuity_ = 0;
  audioDiscontinuity_ = 0;
  compressedVideo_ = VARIANT_FALSE;
  videoCodecCode_ = 0;
  scanning_ = false;
  frameConverter_.Reset();
  // A track number of -1 means that no track is selected. fileType_ 1 is the "matroska" DocType
  // and 2 is "webm", as OpenSteps sets them.
  audioTrackNumber_ = videoTrackNumber_ = dataTrackNumber_ = -1;
  audioTracksCount_ = videoTracksCount_ = dataTracksCount_ = 0;
  extraDataEnabled_ = VARIANT_FALSE;
  status_ = State::kClosed;
  seekMode_ = 0;
  fileType_ = 1;
  fileName_.clear();
}

template <class I>
ComPtr<I> CMatroskaFile3::CreateOutside(const CLSID& clsid, DWORD context) {
  ComPtr<I> out;
  if (context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
    ComPtr<IUnknown> unk;
    if (FAILED(CoCreateInstance(clsid, nullptr, context, IID_IUnknown, unk.PutVoid())) || !unk) return out;
    OleRun(unk);
    unk.As(&out);
    return out;
  }
  CoCreateInstance(clsid, nullptr, context, IidOf<I>, out.PutVoid());
  return out;
}
// Explicit instantiations for the interface types used by callers of CreateOutside.
template ComPtr<IKOAVideoFormat> CMatroskaFile3::CreateOutside(const CLSID&, DWORD);
template ComPtr<IKOAAudioFormat> CMatroskaFile3::CreateOutside(const CLSID&, DWORD);
template ComPtr<IUnknown> CMatroskaFile3::CreateOutside(const CLSID&, DWORD);

// ---- Status, opening and closing ---------------------------------------------------------------

HRESULT CMatroskaFile3::get_Status(LONG* status) {
  Lock l(mutex_);
  if (!status) return E_POINTER;
  *status = static_cast<LONG>(status_);
  return S_OK;
}

HRESULT CMatroskaFile3::OpenFile(BSTR fileName) {
  Lock l(mutex_);
  // CloseFile takes mutex_ again while this lock holds it, so the mutex must allow re-entry by the
  // same thread; every open starts from the closed state.
  Self()->CloseFile();
  try {
    return OpenSteps(std::u16string(com::BstrView(fileName)));
  } catch (...) {
    // Whatever stopped the open before the file was usable is a format error; nothing half-open stays.
    settingsXml_.clear();
    Self()->CloseFile();
    return Fail(mkv::Error::kFileFormat);
  }
}

HRESULT CMatroskaFile3::OpenSteps(const std::u16string& name) {
  fileName_ = name;
  // Clearing settingsXml_ on failure keeps a bad set of settings from being applied to the next
  // open.
  auto fail = [&]() -> HRESULT {
    settingsXml_.clear();
    Self()->CloseFile();
    return Fail(mkv::Error::kFileFormat);
  };
  // Steps 3 to 6: the EBML header, the DocType and the segment.
  try {
    file_ = OpenForReading(name);
  } catch (const std::exception&) {
    return fail();
  }
  // The header is checked against the file before anything in it is read, so a damaged size is a
  // file of another kind rather than an allocation of what it claims.
  const std::string doc = mkv::ReadDocType(*file_);
  // Any other DocType is not accepted, so a file of another EBML kind fails here before any
  // segment is searched.
  if (doc == "matroska")
    fileType_ = 1;
  else if (doc == "webm")
    fileType_ = 2;
  else
    return fail();
  stream_ = std::make_unique<libebml::EbmlStream>(*file_);
  std::unique_ptr<libebml::EbmlElement> segment;
  // Walks the top-level elements after the header, skipping each by its ID and size until the
  // Segment. For example, an element at 100 with a 4-byte ID, a 1-byte size and size 20 moves the
  // position to 125.
  for (;;) {
    const uint64_t pos = file_->getFilePointer();
    uint64_t id = 0, size = 0;
    int id_len = 0, size_len = 0;
    bool unknown = false, dummy = false;
    // EBML IDs are at most four bytes long, so a longer one means a damaged file.
    if (!ReadVint(*file_, true, id, id_len, dummy) || id_len > 4) return fail();
    if (!ReadVint(*file_, false, size, size_len, unknown)) return fail();
    if (id == mkv::ids::kSegment) {
      // Rewinds so libebml reads the segment header itself. The position check rejects a match
      // that FindNextID found further on.
      file_->setFilePointer(pos);
      segment.reset(stream_->FindNextID(EBML_INFO(libmatroska::KaxSegment), 0xFFFFFFFFFFFFFFFFULL));
      if (!segment || segment->GetElementPosition() != pos) return fail();
      break;
    }
    // An element of unknown size other than the Segment has no end to skip to.
    if (unknown) return fail();
    file_->setFilePointer(pos + id_len + size_len + size);
    // The position is read back so that a size pointing beyond the file fails instead of leaving
    // the walk somewhere else.
    if (file_->getFilePointer() != pos + id_len + size_len + size) return fail();
  }

  // Step 7: the settings of an earlier open.
  bool settings_present = false;
  SettingsValues settings;
  // Text stored by SetAdditionalParam("MediaFileSettingsXML") while closed; text that cannot be
  // parsed fails the whole open.
  if (!settingsXml_.empty()) {
    auto parsed = ParseSettingsText(settingsXml_);
    if (!parsed) return fail();
    settings = std::move(*parsed);
    settings_present = true;
  }

  // Steps 8 to 13.
  try {
    // Ownership of the segment element passes to the reader; the cluster table comes from the
    // earlier settings when they were given.
    reader_ = OpenMediaSource(*stream_, segment.release(), *file_, static_cast<IMatroskaFile4*>(this),
                              settings.cluster_table);
  } catch (...) {
    return fail();
  }
  if (!reader_) return fail();
  bool media_ok = true;
  // A file without video opens with no video track. When the video objects cannot be set up,
  // audio, subtitles and chapters are skipped, but the open still goes on to Analyse.
  if (!reader_->HasVideoTrack()) {
    videoTrackNumber_ = -1;
    videoTracksCount_ = 0;
  } else if (!CreateTransformFilter() || !SetUpVideoDecoding()) {
    media_ok = false;
  } else {
    videoTrackNumber_ = 0;
    videoTracksCount_ = 1;
  }
  if (media_ok) {
    if (reader_->HasAudio() && CreateAudioObjects()) {
      audioTracksCount_ = reader_->AudioTrackCount();
      // audioTrackNumber_ is still -1 here, so the setter sees a change, selects the track and
      // sets up decoding.
      Self()->put_audioTrackNumber(reader_->CurrentAudioTrackIndex());
    }
    compressedData_ = VARIANT_FALSE;
    if (reader_->SubtitleTrackCount() > 0) {
      dataTracksCount_ = reader_->SubtitleTrackCount();
      Self()->put_dataTrackNumber(-1);
    }
    if (!reader_->Chapters().empty()) extraDataEnabled_ = VARIANT_TRUE;
  }

  // Steps 14 and 15.
  settingsXml_.clear();
  status_ = State::kReading;
  // Settings supply the bitrate and the frame duration, which Analyse then does not measure.
  if (settings_present && reader_->HasVideoTrack()) {
    if (videoFormat_) videoFormat_->put_Bitrate(settings.bitrate);
    frameDuration_ = settings.frame_duration;
  }
  if (Analyse(settings_present) != 0) {
    Self()->CloseFile();
    return Fail(mkv::Error::kFileFormat);
  }
  return S_OK;
}

// Returns nonzero only when measuring the frame duration fails. The video and audio positions are
// rewound to 0 before and after.
int CMatroskaFile3::Analyse(bool settings_present) {
  Self()->Seek(0);
  if (reader_->HasVideoTrack()) {
    if (!settings_present) {
      std::vector<FrameInfo> frames;
      // Reads up to kBitrateFrames frame sizes and times without decoding, then rewinds, because
      // the measuring below reads from the start.
      for (int i = 0; i < kBitrateFrames; ++i) {
        FrameInfo f;
        if (!reader_->ReadVideoFrameInfo(f.size, f.time_ms)) break;
        frames.push_back(f);
      }
      Self()->Seek(0);
      if (videoFormat_) videoFormat_->put_Bitrate(EstimateBitrate(frames));
      // scanning_ stays true when measurement fails; CloseFile then clears it through ResetState.
      scanning_ = true;
      const Measurement m = MeasureFrameDuration([&]() -> std::optional<double> {
        ComPtr<IUnknown> frame;
        Self()->ReadVideo(frame.Put());
        if (!frame) return std::nullopt;
        ComPtr<IUncompressedVideoFrame> picture = frame.As<IUncompressedVideoFrame>();
        if (!picture) return std::numeric_limits<double>::quiet_NaN();
        double d = 0;
        picture->get_Duration(&d);
        return d;
      });
      if (!m.ok) return 1;
      scanning_ = false;
      frameDuration_ = CorrectFrameDuration(m.average, static_cast<uint64_t>(frameDuration_));
    }
    if (videoFormat_) {
      // frameDuration_ is in nanoseconds, and the cast drops any fraction: 40,000,000 gives 40 ms
      // and a rate of 25.
      const double ms = static_cast<double>(static_cast<uint64_t>(frameDuration_)) / 1000000.0;
      // A zero duration (from the settings text, say) leaves the rate unknown instead of infinite.
      videoFormat_->put_FrameRate(ms > 0 ? 1000.0 / ms : 0.0);
    }
    frameDurationKnown_ = true;
  }
  if (AudioSelected() && audioTracksCount_ == 1) {
    ComPtr<IUnknown> audio;
    // Reading once primes the audio converter so that its information reports a bitrate; the read
    // data itself is dropped.
    Self()->ReadAudio(1500, audio.Put());
    audio.Reset();
    const std::vector<uint8_t> header = reader_->AudioFormatHeader();
    const bool flac = header.size() >= 2 && (header[0] | header[1] << 8) == 36;
    if (!flac && audioConverter_) {
      ComPtr<IUnknown> info_unk;
      audioConverter_->get_Information(info_unk.Put());
      ComPtr<IAudioConverterInfo> info = info_unk.As<IAudioConverterInfo>();
      LONG value = 0;
      if (info && SUCCEEDED(info->get_Bitrate(&value)) && audioFormat_) audioFormat_->put_Bitrate(value + 1);
    }
  }
  // Leaves both streams at the start for the caller's first read.
  Self()->Seek(0);
  return 0;
}

HRESULT CMatroskaFile3::CloseFile() {
  Lock l(mutex_);
  // A file that could not be finished is removed, and the caller hears of it.
  bool finished = true;
  // Stops the transform filter, which ends encoding when writing, before the writer is finished.
  // An exception during teardown counts as failure only for a file being written.
  try {
    lookAhead_.clear();
    if (transformFilter_) {
      if (status_ == State::kWriting) {
        transformFilter_->StopEncoding();
      } else {
        transformFilter_->Stop();
      }
      transformFilter_.Reset();
      frameConverter_.Reset();
    }
    if (status_ == State::kWriting && !writer_.Finish()) finished = false;
    videoFormat_.Reset();
    frameFactory_.Reset();
    audioConverter_.Reset();
    audioCodec_.Reset();
    audioFormat_.Reset();
    audioQueue_.Reset();
  } catch (...) {
    if (status_ == State::kWriting) finished = false;
  }
  // Abort runs after every close, whether Finish succeeded or was never called.
  writer_.Abort();
  ResetState();
  frameDuration_ = 0;
  frameDurationKnown_ = false;
  // The reader first: its track readers use the stream and the file.
  reader_.reset();
  stream_.reset();
  file_.reset();
  return finished ? S_OK : WriteFailed();
}

HRESULT CMatroskaFile3::WriteFailed() {
  // An error code of 0 leaves errno as it was.
  const int err = writer_.WriteError();
  const HRESULT hr = Fail(mkv::Error::kFileAccess);
  // The error of the write that failed stays in errno, as a C library's does, so a caller can tell
  // a full disk from another failure.
  if (err != 0) errno = err;
  return hr;
}

HRESULT CMatroskaFile3::IsMatroskaFile(BSTR fileName, VARIANT_BOOL* Result) {
  // A null Result returns S_OK without opening anything. The check uses its own file handle and no
  // lock, so an open file is not disturbed; "webm" files give false here although OpenFile accepts
  // them.
  if (!Result) return S_OK;
  *Result = VARIANT_FALSE;
  try {
    auto f = OpenForReading(std::u16string(com::BstrView(fileName)));
    if (mkv::ReadDocType(*f) == "matroska") *Result = VARIANT_TRUE;
  } catch (...) {
    // A file that cannot be opened or read is not a Matroska file: Result stays false.
  }
  return S_OK;
}

// ---- Parameters ------------------------------------------------------------------------------

void CMatroskaFile3::SetDrawSP(bool draw) {
  drawSP_ = draw;
}

// Each parameter is taken only in one state and with one variant type; any other name, type or
// state is ignored with S_OK. Only "subpictureLanguageCode" returns the writer's result.
HRESULT CMatroskaFile3::SetAdditionalParam(BSTR ParamName, VARIANT ParamValue) {
  Lock l(mutex_);
  const std::u16string_view name = com::BstrView(ParamName);
  if (status_ == State::kReading && name == u"DrawSP" && ParamValue.vt == VT_BOOL) {
    SetDrawSP(ParamValue.boolVal == VARIANT_TRUE);
  } else if (status_ == State::kClosed && name == u"subpictureLanguageCode" && ParamValue.vt == VT_UI2) {
    return SetterResult(writer_.SetSubpictureLanguageCode(ParamValue.uiVal));
  } else if (status_ == State::kClosed && name == u"subpictureSize" && ParamValue.vt == VT_I4) {
    // The canvas of the current subtitle track of a file to be written: width in the high 16 bits,
    // height in the low ones; 0 is the video's size.
    const auto v = static_cast<uint32_t>(ParamValue.lVal);
    // For example, 0x028001E0 sets width 640 and height 480.
    writer_.SetSubpictureSize(static_cast<int32_t>(v >> 16), static_cast<int32_t>(v & 0xFFFF));
  } else if (status_ == State::kClosed && name == u"audioLanguageCode" && ParamValue.vt == VT_UI2) {
    // The language of the current audio track of a file to be written (two letters, the first in the
    // high byte), as "subpictureLanguageCode" is for the subtitle tracks.
    writer_.SetAudioLanguageCode(ParamValue.uiVal);
  } else if (status_ == State::kClosed && ParamValue.vt == VT_BSTR &&
             (name == u"audioLanguageCode" || name == u"subpictureLanguageCode")) {
    // A language of three letters (ISO 639-2, lower case) is written as it stands: most have no
    // two-letter form.
    const std::string three = com::Utf8FromUtf16(com::BstrView(ParamValue.bstrVal));
    if (name == u"audioLanguageCode")
      writer_.SetAudioLanguage(three);
    else
      writer_.SetSubpictureLanguage(three);
  } else if (status_ == State::kWriting && name == u"audioDiscardPadding" && ParamValue.vt == VT_I8) {
    // The DiscardPadding (ns) of the next buffer written to the current audio track, on its last
    // frame: the samples a decoder drops at the end of the track.
    writer_.SetAudioDiscardPadding(ParamValue.llVal);
  } else if (status_ == State::kClosed && name == u"MediaFileSettingsXML" && ParamValue.vt == VT_BSTR) {
    settingsXml_ = std::u16string(com::BstrView(ParamValue.bstrVal));
  }
  return S_OK;
}

HRESULT CMatroskaFile3::GetAdditionalParam(BSTR ParamName, VARIANT* ParamValue) {
  if (!ParamValue) return E_POINTER;
  // The subtitle text moves the shared file position, so it runs under the lock like the readers.
  Lock l(mutex_);
  const std::u16string_view name = com::BstrView(ParamName);
  if (name == u"SubtitleXML") {
    // With no reader or no selected subtitle track, ParamValue is left untouched and the call
    // still succeeds.
    if (!reader_ || !SubtitleSelected()) return S_OK;
    std::u16string text = u"<Subtitle>" + reader_->BuildSubtitleXml() + u"</Subtitle>";
    BSTR b = com::BstrFromUtf16(text);
    if (!b) return E_OUTOFMEMORY;
    ParamValue->vt = VT_BSTR;
    ParamValue->bstrVal = b;
    double t = 0;
    get_videoCurrentTime(&t);
    // Reading the subtitle text moves the subtitle position, so it is set back to the current
    // video time. That time is scaled by 1,000,000 into the reader's unit, the reverse of the
    // division in VideoDurationMs.
    reader_->SeekSubtitle(static_cast<uint64_t>(static_cast<int64_t>(t * 1000000.0)));
    return S_OK;
  }
  if (name == u"MediaFileSettingsXML") {
    // Without an open reader, the settings value is an empty string rather than a missing one.
    BSTR b = com::BstrFromUtf16(reader_ ? BuildSettingsXml() : std::u16string());
    if (!b) return E_OUTOFMEMORY;
    ParamValue->vt = VT_BSTR;
    ParamValue->bstrVal = b;
  }
  return S_OK;
}

std::u16string CMatroskaFile3::BuildSettingsXml() {
  // Takes mutex_ again when called from GetAdditionalParam, which already holds it.
  Lock l(mutex_);
  const bool video = videoTrackNumber_ != -1 && reader_;
  LONG bitrate = 0;
  if (video && videoFormat_) videoFormat_->get_Bitrate(&bitrate);
  return BuildSettingsText(fileType_, fileName_, video, bitrate, frameDuration_,
                           video ? reader_->ClusterIndex() : std::vector<uint64_t>());
}

// ---- Plain properties --------------------------------------------------------------------------

HRESULT CMatroskaFile3::get_SeekEnabled(VARIANT_BOOL* v) {
  Lock l(mutex_);
  if (!v) return E_POINTER;
  *v = VARIANT_TRUE;
  return S_OK;
}

HRESULT CMatroskaFile3::get_SeekMode(LONG* v) {
  Lock l(mutex_);
  if (!v) return E_POINTER;
  *v = seekMode_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_SeekMode(LONG v) {
  Lock l(mutex_);
  // Only 1 and 2 are kept; any other value becomes 0.
  seekMode_ = (v == 1 || v == 2) ? v : 0;
  return S_OK;
}

HRESULT CMatroskaFile3::get_CompressedVideo(VARIANT_BOOL* v) {
  if (!v) return E_POINTER;
  *v = compressedVideo_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_CompressedVideo(VARIANT_BOOL v) {
  compressedVideo_ = v;
  return S_OK;
}

HRESULT CMatroskaFile3::get_CompressedAudio(VARIANT_BOOL*) {
  return S_OK;
}
HRESULT CMatroskaFile3::put_CompressedAudio(VARIANT_BOOL) {
  return S_OK;
}

HRESULT CMatroskaFile3::get_CompressedData(VARIANT_BOOL* v) {
  Lock l(mutex_);
  if (!v) return E_POINTER;
  *v = compressedData_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_CompressedData(VARIANT_BOOL v) {
  Lock l(mutex_);
  compressedData_ = v;
  return S_OK;
}

uint64_t CMatroskaFile3::VideoDurationMs() const {
  return reader_ ? reader_->VideoEndTime() / 1000000 : 0;
}

uint64_t CMatroskaFile3::AudioDurationMs() const {
  return reader_ && reader_->HasAudio() ? reader_->AudioEndTime() / 1000000 : 0;
}

HRESULT CMatroskaFile3::get_videoCurrentTime(double* v) {
  if (!v) return E_POINTER;
  if (Writing()) {
    // The writer's time is cached in videoTime_ and divided by 1,000,000 for the caller; while
    // reading, videoTime_ is returned as it stands.
    videoTime_ = static_cast<double>(writer_.GetVideoTime());
    *v = videoTime_ / 1000000.0;
    return S_OK;
  }
  *v = reader_ ? videoTime_ : 0.0;
  return S_OK;
}

HRESULT CMatroskaFile3::get_audioCurrentTime(double* v) {
  if (!v) return E_POINTER;
  if (Writing() && audioTrackNumber_ != -1) {
    audioTime_ = static_cast<double>(writer_.GetAudioTrackTime(audioTrackNumber_));
    *v = audioTime_ / 1000000.0;
    return S_OK;
  }
  *v = reader_ && reader_->HasAudio() ? audioTime_ : 0.0;
  return S_OK;
}

HRESULT CMatroskaFile3::get_dataCurrentTime(double* v) {
  if (!v) return E_POINTER;
  *v = 0;
  return S_OK;
}

HRESULT CMatroskaFile3::get_videoDuration(double* v) {
  if (!v) return E_POINTER;
  // While writing, the duration is the current write position.
  if (Writing()) return get_videoCurrentTime(v);
  *v = static_cast<double>(VideoDurationMs());
  return S_OK;
}

HRESULT CMatroskaFile3::get_audioDuration(double* v) {
  if (!v) return E_POINTER;
  if (Writing()) return get_audioCurrentTime(v);
  *v = static_cast<double>(AudioDurationMs());
  return S_OK;
}

HRESULT CMatroskaFile3::get_dataDuration(double* v) {
  if (!v) return E_POINTER;
  *v = 0;
  return S_OK;
}

HRESULT CMatroskaFile3::get_videoTracksCount(LONG* v) {
  if (!v) return E_POINTER;
  *v = videoTracksCount_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_videoTracksCount(LONG v) {
  Lock l(mutex_);
  if (status_ == State::kClosed) videoTracksCount_ = v;
  return S_OK;
}

HRESULT CMatroskaFile3::get_audioTracksCount(LONG* v) {
  Lock l(mutex_);
  if (!v) return E_POINTER;
  *v = audioTracksCount_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_audioTracksCount(LONG v) {
  Lock l(mutex_);
  // A count the writer cannot hold is refused in words rather than left unwritten.
  if (status_ == State::kClosed &&
      static_cast<uint32_t>(v) > static_cast<uint32_t>(mkvw::CMatroskaOutputStream::kMaxAudioTracks))
    return Fail(mkv::Error::kInvalidArgument);
  if (status_ == State::kClosed) {
    audioTracksCount_ = v;
    writer_.SetAudioTracksCount(v);
  }
  return S_OK;
}

HRESULT CMatroskaFile3::get_dataTracksCount(LONG* v) {
  Lock l(mutex_);
  if (!v) return E_POINTER;
  *v = dataTracksCount_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_dataTracksCount(LONG v) {
  Lock l(mutex_);
  if (status_ == State::kClosed &&
      static_cast<uint32_t>(v) > static_cast<uint32_t>(mkvw::CMatroskaOutputStream::kMaxDataTracks))
    return Fail(mkv::Error::kInvalidArgument);
  if (status_ == State::kClosed) {
    dataTracksCount_ = v;
    writer_.SetDataTracksCount(v);
  }
  return S_OK;
}

HRESULT CMatroskaFile3::get_videoTrackNumber(LONG* v) {
  if (!v) return E_POINTER;
  *v = videoTrackNumber_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_videoTrackNumber(LONG v) {
  Lock l(mutex_);
  // A number above the count becomes count - 1; other numbers, negative ones included, are stored
  // as given.
  videoTrackNumber_ = v > videoTracksCount_ ? videoTracksCount_ - 1 : v;
  return S_OK;
}

HRESULT CMatroskaFile3::get_audioTrackNumber(LONG* v) {
  Lock l(mutex_);
  if (!v) return E_POINTER;
  *v = audioTrackNumber_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_audioTrackNumber(LONG v) {
  Lock l(mutex_);
  // The current audio time is read before the switch, so that the new track is sought to the same
  // place.
  double t = 0;
  get_audioCurrentTime(&t);
  // With audio being read, only a change of number acts; an out-of-range number is stored and
  // passed to the reader but sets up no decoding. While reading a file without audio, the call is
  // ignored; otherwise it goes to the writer.
  if (reader_ && reader_->HasAudio()) {
    if (v != audioTrackNumber_) {
      audioTrackNumber_ = v;
      reader_->SelectAudioTrack(v);
      if (v >= 0 && v < audioTracksCount_) {
        SetUpAudioDecoding();
        Self()->Seek(t);
      }
    }
    return S_OK;
  }
  if (status_ == State::kReading) return S_OK;
  audioTrackNumber_ = v;
  return writer_.SetAudioTrackNumber(v);
}

HRESULT CMatroskaFile3::get_dataTrackNumber(LONG* v) {
  Lock l(mutex_);
  if (!v) return E_POINTER;
  *v = dataTrackNumber_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_dataTrackNumber(LONG v) {
  Lock l(mutex_);
  if (reader_) {
    // While a reader exists, numbers outside -1 to count - 1, or equal to the current one, are
    // ignored. -1 deselects without seeking.
    if (reader_->SubtitleTrackCount() > 0 && v >= -1 && v < dataTracksCount_ && v != dataTrackNumber_) {
      dataTrackNumber_ = v;
      if (v != -1) {
        reader_->SelectSubtitleTrack(v);
        double t = 0;
        get_videoCurrentTime(&t);
        reader_->SeekSubtitle(static_cast<uint64_t>(static_cast<int64_t>(t * 1000000.0)));
      }
    }
    return S_OK;
  }
  dataTrackNumber_ = v;
  return writer_.SetDataTrackNumber(v);
}

bool CMatroskaFile3::SubtitleSelected() const {
  return reader_ && reader_->SubtitleTrackCount() > 0 && dataTrackNumber_ >= 0 &&
         dataTrackNumber_ < dataTracksCount_;
}

HRESULT CMatroskaFile3::get_VideoFrameTrasformFilter(IUnknown** v) {
  Lock l(mutex_);
  // A null out pointer gives S_FALSE. The filter is created on demand, even when no file is open,
  // and S_OK is returned even if creation failed, with *v left null.
  if (!v) return S_FALSE;
  *v = nullptr;
  if (!transformFilter_) CreateTransformFilter();
  if (transformFilter_) transformFilter_.As<IUnknown>().CopyTo(v);
  return S_OK;
}

HRESULT CMatroskaFile3::put_ExtraData(IUnknown*) {
  return S_OK;
}

HRESULT CMatroskaFile3::get_ExtraDataEnabled(VARIANT_BOOL* v) {
  if (!v) return E_POINTER;
  *v = extraDataEnabled_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_ExtraDataEnabled(VARIANT_BOOL) {
  return S_OK;
}

HRESULT CMatroskaFile3::get_audioLanguageCode(USHORT* v) {
  if (!v) return E_POINTER;
  *v = reader_ && reader_->HasAudio() ? reader_->AudioLanguage() : 0;
  return S_OK;
}

HRESULT CMatroskaFile3::get_subpictureLanguageCode(USHORT* v) {
  if (!v) return E_POINTER;
  *v = 0;
  return S_OK;
}

HRESULT CMatroskaFile3::get_FileType(LONG* v) {
  Lock l(mutex_);
  if (v) *v = fileType_;
  return S_OK;
}

HRESULT CMatroskaFile3::put_FileType(LONG v) {
  Lock l(mutex_);
  if (v != 1 && v != 2) return S_FALSE;
  fileType_ = v;
  return S_OK;
}

// ---- Outside video and audio objects -----------------------------------------------------------

bool CMatroskaFile3::CreateTransformFilter() {
  // An existing filter is reused, but frameConverter_ is fetched again on each call. A filter
  // without a converter gives false and stays in place.
  if (!transformFilter_) {
    transformFilter_ =
        CreateOutside<IUnknown>(CLSID_CVideoTransformFilter, CLSCTX_ALL).As<IVideoTransformFilter>();
    if (!transformFilter_) return false;
  }
  ComPtr<IUnknown> inner;
  transformFilter_->get_Converter(inner.Put());
  if (!inner) return false;
  frameConverter_ = inner.As<IVideoFrameConverter>();
  return true;
}

bool CMatroskaFile3::CreateAudioObjects() {
  // Each object is created only if missing, so a failure keeps the other one for the next call.
  if (!audioConverter_)
    audioConverter_ = CreateOutside<IUnknown>(CLSID_CAudioConverter, CLSCTX_ALL).As<IAudioConverter>();
  if (!audioCodec_) audioCodec_ = CreateOutside<IUnknown>(CLSID_CAudioCodec, CLSCTX_ALL).As<IAudioCodec>();
  return audioConverter_ && audioCodec_;
}

// ---- Connection point, error info, class info -------------------------------------------------

HRESULT CMatroskaFile3::EnumConnectionPoints(IEnumConnectionPoints** out) {
  return com::EnumerateConnectionPoints({&events_}, out);
}

HRESULT CMatroskaFile3::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // events_ is the only connection point; the reference handed out is counted by the AddRef below.
  if (riid != _IMatroskaFile3Events::iid) return CONNECT_E_NOCONNECTION;
  *out = &events_;
  events_.AddRef();
  return S_OK;
}

HRESULT CMatroskaFile3::InterfaceSupportsErrorInfo(REFIID riid) {
  // Only IMatroskaFile4's iid reports error info, even though the older iids reach the same
  // methods.
  return riid == IMatroskaFile4::iid ? S_OK : S_FALSE;
}

HRESULT CMatroskaFile3::GetClassInfo(ITypeInfo** info) {
  return com::CreateTypeInfo(CLSID_CMatroskaFile3, "CMatroskaFile3", info);
}

HRESULT CMatroskaFile3::GetGUID(DWORD kind, GUID* guid) {
  if (!guid) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *guid = _IMatroskaFile3Events::iid;
  return S_OK;
}

}  // namespace koa::mkvcom

// The GUID string must match LIBID_KoaMkvStore.
KOA_COM_SERVER("KoaMkvStore", "{399A8DBE-4286-4EEA-8F06-3DD74E413FDC}", "1.0")
namespace koa::mkvcom {
// Registers the class under its version-independent and versioned ProgIDs.
KOA_OBJECT_ENTRY(CLSID_CMatroskaFile3, CMatroskaFile3, "KoaMkvStore.MatroskaFile3",
                 "KoaMkvStore.MatroskaFile3.1", "CMatroskaFile3 Object")
}  // namespace koa::mkvcom
