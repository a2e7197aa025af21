// CMatroskaFile3: opens Matroska and WebM files and hands out their tracks sample by sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/media.h"
#include "mkvstore/com/matroska_interfaces.h"
#include "mkvstore/com/media_source.h"
#include "mkvstore/common/error_kinds.h"
#include "mkvstore/writer/output_stream.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"
#include "platform/com/com.h"

namespace libebml {
class IOCallback;
class EbmlStream;
}  // namespace libebml

namespace koa::mkvcom {

using com::ComPtr;

// One COM object that is either closed, reading or writing, as status_ records. CreateVideoFile
// moves it from kClosed to kWriting. The read, seek, skip and write entries shown each take
// mutex_. Because mutex_ is recursive, those entries can call one another through Self() while
// already holding it.
class CMatroskaFile3 : public IMatroskaFile4,
                       public CKOAATLError,
                       public IConnectionPointContainer,
                       public ISupportErrorInfo,
                       public IProvideClassInfo2,
                       public com::ObjectRoot {
 public:
  CMatroskaFile3();
  ~CMatroskaFile3() override;

  KOA_IUNKNOWN_IMPL

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr) override;

  // IKOAVideoFileTemplate
  HRESULT get_Status(LONG* status) override;
  HRESULT OpenFile(BSTR fileName) override;
  // Allowed only from kClosed. If any step fails, the writer is aborted and the object returns to
  // kClosed.
  HRESULT CreateVideoFile(BSTR fileName) override;
  HRESULT CloseFile() override;
  HRESULT SetAdditionalParam(BSTR ParamName, VARIANT ParamValue) override;
  HRESULT GetAdditionalParam(BSTR ParamName, VARIANT* ParamValue) override;
  // The end of the track returns S_OK without writing a frame to pVideo. Decoded frames are
  // retimed so that they follow one another without gaps.
  HRESULT ReadVideo(IUnknown** pVideo) override;
  // Duration is in milliseconds. It is turned into a sample count from the track's rate and bit
  // depth, and the read is then done by ReadAudioSamples.
  HRESULT ReadAudio(double Duration, IUnknown** pAudio) override;
  // Decodes into audioQueue_ until it holds nSamples or the track ends. It then pops one buffer
  // and stamps it with the running audioTime_.
  HRESULT ReadAudioSamples(LONG nSamples, IUnknown** pAudio) override;
  HRESULT ReadData(IUnknown** pData) override;
  HRESULT WriteVideo(IUnknown* pVideo) override;
  HRESULT WriteAudio(IUnknown* pAudio) override;
  HRESULT WriteData(IUnknown* pData) override;
  HRESULT get_SeekEnabled(VARIANT_BOOL* v) override;
  HRESULT get_SeekMode(LONG* v) override;
  HRESULT put_SeekMode(LONG v) override;
  // nVal is in milliseconds, because ToNs multiplies it by 1,000,000.
  HRESULT Seek(double nVal) override;
  HRESULT SkipVideo(double nVal) override;
  HRESULT SkipAudio(double nVal) override;
  HRESULT SkipData(double nVal) override;
  HRESULT get_CompressedVideo(VARIANT_BOOL* v) override;
  HRESULT put_CompressedVideo(VARIANT_BOOL v) override;
  HRESULT get_CompressedAudio(VARIANT_BOOL* v) override;
  HRESULT put_CompressedAudio(VARIANT_BOOL v) override;
  HRESULT get_CompressedData(VARIANT_BOOL* v) override;
  HRESULT put_CompressedData(VARIANT_BOOL v) override;
  HRESULT get_videoFormat(IUnknown** v) override;
  HRESULT put_videoFormat(IUnknown* v) override;
  HRESULT get_audioFormat(IUnknown** v) override;
  HRESULT put_audioFormat(IUnknown* v) override;
  HRESULT get_dataFormat(IUnknown** v) override;
  HRESULT put_dataFormat(IUnknown* v) override;
  HRESULT get_videoCurrentTime(double* v) override;
  HRESULT get_audioCurrentTime(double* v) override;
  HRESULT get_dataCurrentTime(double* v) override;
  HRESULT get_videoDuration(double* v) override;
  HRESULT get_audioDuration(double* v) override;
  HRESULT get_dataDuration(double* v) override;
  HRESULT get_videoTracksCount(LONG* v) override;
  HRESULT put_videoTracksCount(LONG v) override;
  HRESULT get_audioTracksCount(LONG* v) override;
  HRESULT put_audioTracksCount(LONG v) override;
  HRESULT get_dataTracksCount(LONG* v) override;
  HRESULT put_dataTracksCount(LONG v) override;
  HRESULT get_videoTrackNumber(LONG* v) override;
  HRESULT put_videoTrackNumber(LONG v) override;
  HRESULT get_audioTrackNumber(LONG* v) override;
  HRESULT put_audioTrackNumber(LONG v) override;
  HRESULT get_dataTrackNumber(LONG* v) override;
  HRESULT put_dataTrackNumber(LONG v) override;
  HRESULT get_availableVideoFormatsCount(LONG* v) override;
  HRESULT get_availableVideoFormat(LONG Index, IUnknown** v) override;
  HRESULT get_availableAudioFormatsCount(LONG* v) override;
  HRESULT get_availableAudioFormat(LONG Index, IUnknown** v) override;
  HRESULT get_availableDataFormatsCount(LONG* v) override;
  HRESULT get_availableDataFormat(LONG Index, IUnknown** v) override;
  HRESULT get_VideoFrameTrasformFilter(IUnknown** v) override;
  HRESULT get_ExtraData(IUnknown** v) override;
  HRESULT put_ExtraData(IUnknown* v) override;
  HRESULT get_ExtraDataEnabled(VARIANT_BOOL* v) override;
  HRESULT put_ExtraDataEnabled(VARIANT_BOOL v) override;
  // IMatroskaFile3
  HRESULT IsMatroskaFile(BSTR fileName, VARIANT_BOOL* Result) override;
  HRESULT get_audioLanguageCode(USHORT* v) override;
  HRESULT get_subpictureLanguageCode(USHORT* v) override;
  // IMatroskaFile4
  HRESULT get_FileType(LONG* v) override;
  HRESULT put_FileType(LONG v) override;

  // Not part of any interface; SetAdditionalParam calls it under its own lock.
  virtual void SetDrawSP(bool draw);

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;
  // IProvideClassInfo2
  HRESULT GetClassInfo(ITypeInfo** info) override;
  HRESULT GetGUID(DWORD kind, GUID* guid) override;

  // The settings text of the open file (empty when not reading).
  std::u16string BuildSettingsXml();

 protected:
  void* QueryInternal(REFIID iid) override;
  HRESULT FinalConstruct() override;

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;
  // What the object is doing, as Status reports it to clients.
  enum class State : LONG { kClosed = 0, kReading = 1, kWriting = 2 };

  void ResetState();
  // Turns an error kind into the HRESULT that ReportError produces for that kind's number.
  HRESULT Fail(mkv::Error kind) { return ReportError(static_cast<uint32_t>(kind)); }
  // A file access error for a write that failed, with that write's errno left in errno.
  HRESULT WriteFailed();
  // Calls go through the interface pointer, so nested calls reach the public methods and take the
  // recursive mutex_ again.
  IMatroskaFile4* Self() { return this; }
  HRESULT OpenSteps(const std::u16string& name);
  int Analyse(bool settings_present);
  // CreateSteps calls this only when no transform filter exists yet. A false result becomes
  // kControlNotInstalled.
  bool CreateTransformFilter();
  bool SetUpVideoDecoding();
  bool CreateAudioObjects();
  HRESULT SetUpAudioDecoding();
  void BuildAudioFormat();
  void FillOfferedLists();
  ComPtr<IUnknown> MakeOfferedVideoFormat(int32_t fourcc);
  ComPtr<IUnknown> MakeOfferedAudioFormat(int32_t tag);
  template <class I>
  ComPtr<I> CreateOutside(const CLSID& clsid, DWORD context);

  // reading
  ComPtr<IMediaData> MakeCompressedFrame(bool& produced);
  ComPtr<IMediaData> MakeDecodedFrame();
  ComPtr<IMediaData> NextLookAheadFrame();
  // Buffer means out holds decoded audio. Nothing means this frame gave no output but reading can
  // go on. End means the reader has no compressed frame left.
  enum class AudioBlock { Buffer, Nothing, End };
  AudioBlock DecodeAudioBlock(ComPtr<IAudioBuffer>& out);
  void QueueSilence(double ms);
  // A track is selected only when its index lies in [0, audioTracksCount_). The initial -1 means
  // none.
  bool AudioSelected() const { return audioTrackNumber_ >= 0 && audioTrackNumber_ < audioTracksCount_; }
  bool SubtitleSelected() const;
  // Returns the video track's length in milliseconds. NextLookAheadFrame uses it as the end time
  // of the last frame.
  uint64_t VideoDurationMs() const;
  uint64_t AudioDurationMs() const;

  // writing
  HRESULT CreateSteps(const std::u16string& name);
  // Writes one ICompressedVideoFrame. A non-compressed-frame object is refused with kMemory, and
  // an empty payload is skipped with S_OK.
  HRESULT WriteCompressed(IMediaData* sample);
  // The one place each where the writer's results (mkvw::WriterStatus) become what the client sees.
  //
  //   writer result                 WriteVideo/WriteAudio/WriteData     audioFormat, dataFormat put,
  //                                 (WriterResult)                      "subpictureLanguageCode"
  //                                 (SetterResult)
  //   kDone 0                       S_OK                                S_OK
  //   kRefused 1                    S_FALSE                             S_FALSE
  //   kWriteFailed 2                "File access error." 0x80040303     -
  //   kBadPayload 3                 "File format error." 0x80040304     -
  //   kNoDataObject 7               -                                   "Invalid operation." 0x80040307
  //   kNotSubpictureData 8          -                                   "Invalid argument." 0x80040308
  //   negative: an outside HRESULT  that HRESULT                        -
  //
  // The errors are reported through Fail, whose kinds the shared table of common/errors.h turns into
  // HRESULTs and texts.
  HRESULT WriterResult(int32_t r);
  HRESULT SetterResult(int32_t r);
  bool Writing() const { return status_ == State::kWriting; }

  // Recursive because Seek, SkipVideo and SkipAudio call ReadVideo and ReadAudio through Self()
  // while holding it.
  std::recursive_mutex mutex_;
  // Held in Seek while the video position and lookAhead_ are reset.
  std::recursive_mutex videoSeekLock_;
  State status_ = State::kClosed;
  std::vector<int32_t> matroskaAudio_, matroskaVideo_, webmAudio_, webmVideo_;
  bool listsBuilt_ = false;
  // When VARIANT_TRUE, reading hands out compressed frames with no decoding and keeps a look-ahead
  // of one. When false on writing, CreateSteps starts the encoder.
  VARIANT_BOOL compressedVideo_ = VARIANT_FALSE;
  // When writing uncompressed input with a codec, this is replaced by the encoder's output format.
  ComPtr<IKOAVideoFormat> videoFormat_;
  // Fed compressed frames by MakeDecodedFrame when reading. Fed raw frames by WriteVideo when
  // writing. In both cases results are taken with Push then Pull.
  ComPtr<IVideoTransformFilter> transformFilter_;
  ComPtr<IVideoFrameConverter> frameConverter_;
  // Holds up to two decoded frames, so that the first frame's duration can be measured from the
  // next frame's timestamp. SkipVideo puts a frame that ran past the target back at the front.
  std::deque<ComPtr<IMediaData>> lookAhead_;
  // The class object of the compressed frames: one frame is made per frame read, and asking the
  // registry for the class each time would cost more than the frame.
  ComPtr<IClassFactory> frameFactory_;
  // In milliseconds: the end of the last frame handed out. ReadData uses it as the subtitle time.
  double videoTime_ = 0;
  double writtenFrameRate_ = 0;
  // Set to -1 by Seek. The next compressed frame read is then marked as a discontinuity, and this
  // goes back to 0.
  int16_t videoDiscontinuity_ = 0;
  // The internal codec type. When writing, 0 means there is no encoder, and WriteVideo drops
  // uncompressed frames.
  int32_t videoCodecCode_ = 0;
  // In nanoseconds. When writing it is 1e9 divided by the frame rate; for example 25 fps gives
  // 40,000,000.
  int64_t frameDuration_ = 0;
  bool frameDurationKnown_ = false;
  // True while SkipVideo reads frames only to discard them. This keeps subtitles from being drawn
  // or fetched.
  bool scanning_ = false;
  ComPtr<IKOAAudioFormat> audioFormat_;
  ComPtr<IAudioConverter> audioConverter_;
  ComPtr<IAudioCodec> audioCodec_;
  // The running audio clock in milliseconds. Each returned buffer is stamped with it, and the
  // clock then advances by that buffer's duration.
  double audioTime_ = 0;
  // Set to -1 by Seek and copied onto the next frame that goes through the flac codec path.
  int16_t audioDiscontinuity_ = 0;
  // Collects decoded buffers until a request can be met. SetUpAudioDecoding replaces it, and Seek
  // clears it.
  ComPtr<IAudioSampleQueue> audioQueue_;
  VARIANT_BOOL compressedData_ = VARIANT_FALSE;
  // -1 means no track of that kind is selected. SkipVideo, WriteVideo and AudioSelected test for
  // it.
  LONG audioTrackNumber_ = -1, videoTrackNumber_ = -1, dataTrackNumber_ = -1;
  LONG audioTracksCount_ = 0, videoTracksCount_ = 0, dataTracksCount_ = 0;
  VARIANT_BOOL extraDataEnabled_ = VARIANT_FALSE;
  // Value 2 seeks to the next key frame. Value 0 also decodes forward to the exact time. Any other
  // value stops at the preceding key frame.
  LONG seekMode_ = 0;
  // Passed to the writer to check whether the audio formats can be written and to start the file.
  LONG fileType_ = 1;
  std::u16string settingsXml_;
  std::u16string fileName_;
  std::unique_ptr<MediaSource> reader_;
  std::unique_ptr<libebml::IOCallback> file_;
  std::unique_ptr<libebml::EbmlStream> stream_;
  // Payload bytes written. Video counts a frame only when the writer returns 0; audio adds
  // whatever byte count the writer reports.
  int32_t videoBytesWritten_ = 0, audioBytesWritten_ = 0;
  mkvw::CMatroskaOutputStream writer_;
  // When true, subtitles are painted onto decoded frames in ReadVideo. When false, ReadData
  // returns them separately.
  std::atomic<bool> drawSP_{true};
  com::ConnectionPoint events_;
};

}  // namespace koa::mkvcom
