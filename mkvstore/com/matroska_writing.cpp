// CMatroskaFile3: writing a new file. CreateVideoFile sets up the writer (and the video encoder for
// uncompressed input); WriteVideo, WriteAudio and WriteData hand samples to it; CloseFile finishes it.
#include <cmath>
#include <cstring>

#include "mkvstore/com/matroska_object.h"
#include "mkvstore/com/mkv_logic.h"

namespace koa::mkvcom {

namespace {

// Written into the video format when no internal codec type is set.
constexpr LONG kColourSpaceDefault = static_cast<LONG>(0x80000200u);
constexpr LONG kHuffYuv = 275;

// The bytes of a byte SAFEARRAY (any shape).
std::vector<uint8_t> ArrayBytes(SAFEARRAY* sa) {
  std::vector<uint8_t> out;
  // Only byte elements are accepted. The count is the product of every dimension's size, and any
  // zero dimension gives an empty result.
  if (!sa || sa->cbElements != 1) return out;
  uint64_t count = 1;
  for (UINT i = 0; i < SafeArrayGetDim(sa); ++i) count *= sa->rgsabound[i].cElements;
  void* p = nullptr;
  if (count == 0 || FAILED(SafeArrayAccessData(sa, &p))) return out;
  out.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + count);
  SafeArrayUnaccessData(sa);
  return out;
}

// The codec private data the encoder's output format carries, if any.
std::optional<std::vector<uint8_t>> EncoderPrivate(IVideoTransformFilter* filter, LONG codec, bool& extra) {
  extra = false;
  ComPtr<IUnknown> format;
  // nullopt means the encoder has no output format to ask. An empty vector means the format
  // carried an empty array.
  if (!filter || FAILED(filter->get_Format(format.Put())) || !format) return std::nullopt;
  SAFEARRAY* sa = nullptr;
  if (ComPtr<IKOAH264VideoFormat> h264 = format.As<IKOAH264VideoFormat>()) {
    h264->get_ExtraData(&sa);
  } else if (codec == kHuffYuv) {
    // For kHuffYuv, extra is set true even when the format has no MPEGs interface.
    if (ComPtr<IKOAMPEGsVideoFormat> m = format.As<IKOAMPEGsVideoFormat>()) m->get_ExtraData(&sa);
    extra = true;
  }
  if (!sa) return std::nullopt;
  std::vector<uint8_t> bytes = ArrayBytes(sa);
  // The array returned by get_ExtraData is destroyed here once its bytes are copied.
  SafeArrayDestroy(sa);
  return bytes;
}

}  // namespace

HRESULT CMatroskaFile3::WriterResult(int32_t r) {
  switch (r) {
    case mkvw::kDone:
      return S_OK;
    case mkvw::kRefused:
      return S_FALSE;
    case mkvw::kWriteFailed:
      return WriteFailed();
    case mkvw::kBadPayload:
      return Fail(mkv::Error::kFileFormat);
    default:
      // Other non-negative codes count as success.
      return r < 0 ? static_cast<HRESULT>(r) : S_OK;
  }
}

HRESULT CMatroskaFile3::SetterResult(int32_t r) {
  // The writer's refusals 7 and 8 are the error kinds of the same numbers; as bare numbers they
  // would be success codes to a caller testing SUCCEEDED.
  switch (r) {
    case mkvw::kNoDataObject:
      return Fail(mkv::Error::kInvalidOperation);
    case mkvw::kNotSubpictureData:
      return Fail(mkv::Error::kInvalidArgument);
    default:
      // Every other value is returned unchanged.
      return static_cast<HRESULT>(r);
  }
}

HRESULT CMatroskaFile3::CreateVideoFile(BSTR fileName) {
  Lock l(mutex_);
  if (status_ != State::kClosed) return Fail(mkv::Error::kInvalidOperation);
  HRESULT hr = S_OK;
  try {
    hr = CreateSteps(std::u16string(com::BstrView(fileName)));
  } catch (...) {
    // Any exception while creating the file is reported as a file access error.
    hr = Fail(mkv::Error::kFileAccess);
  }
  if (FAILED(hr)) {
    // Nothing of a failed start stays on disk.
    writer_.Abort();
    // The encoder is stopped only when it was started for uncompressed input.
    if (transformFilter_ && compressedVideo_ == 0) transformFilter_->StopEncoding();
    status_ = State::kClosed;
  }
  return hr;
}

HRESULT CMatroskaFile3::CreateSteps(const std::u16string& name) {
  if (videoTracksCount_ < 1) return Fail(mkv::Error::kVideoFormatUnsupported);
  if (!videoFormat_) return Fail(mkv::Error::kControlNotInstalled);
  LONG w = 0, h = 0, k = 0, ax = 0, ay = 0, f = 0;
  videoFormat_->get_Width(&w);
  videoFormat_->get_Height(&h);
  videoFormat_->get_InternalCodecType(&k);
  videoFormat_->get_AspectRatioX(&ax);
  videoFormat_->get_AspectRatioY(&ay);
  videoFormat_->get_fccHandler(&f);
  if (compressedVideo_ == 0) {
    // Uncompressed input is rounded down to even dimensions; for example 641 x 481 becomes 640 x
    // 480.
    w = (w / 2) * 2;
    h = (h / 2) * 2;
    videoFormat_->put_Width(w);
    videoFormat_->put_Height(h);
  }
  // A handler of 0 is written as the "DIB " code.
  if (f == 0) f = FourCC("DIB ");
  if (!transformFilter_ && !CreateTransformFilter()) return Fail(mkv::Error::kControlNotInstalled);
  videoCodecCode_ = k;
  if (k != 0) {
    transformFilter_->SetCodec(k);
    LONG space = 0;
    transformFilter_->get_ColorSpace(&space);
    videoFormat_->put_ColorSpace(space);
    transformFilter_->put_Format(videoFormat_.Get());
  } else {
    videoFormat_->put_ColorSpace(kColourSpaceDefault);
  }
  writer_.SetVideoFormat(static_cast<uint32_t>(f), w, h, ax, ay);
  if (writer_.GetVideoWidth() == 0 || writer_.GetVideoHeight() == 0)
    return Fail(mkv::Error::kVideoFormatUnsupported);
  double r = 0;
  videoFormat_->get_FrameRate(&r);
  writtenFrameRate_ = r;
  if (r == 0 || !std::isfinite(r)) return Fail(mkv::Error::kFileFormat);
  // Nanoseconds per frame. The zero and non-finite check above keeps this division defined.
  frameDuration_ = static_cast<int64_t>(1000000.0 * 1000.0 / r);
  if (compressedVideo_ == 0) {
    if (transformFilter_->StartEncoding() < 0) return Fail(mkv::Error::kVideoFormatUnsupported);
    if (k != 0) {
      ComPtr<IUnknown> out;
      transformFilter_->get_Format(out.Put());
      if (!out) return Fail(mkv::Error::kControlNotInstalled);
      ComPtr<IKOAVideoFormat> vf = out.As<IKOAVideoFormat>();
      if (!vf) return Fail(mkv::Error::kControlNotInstalled);
      // From here on, the encoder's output format stands in for the input format.
      videoFormat_ = vf;
    }
  }
  // An audio track the file cannot hold is refused before anything is written, never left out.
  if (!writer_.AudioFormatsWritable(fileType_)) return Fail(mkv::Error::kAudioFormatUnsupported);
  if (!writer_.CreateOutput(com::Utf8FromUtf16(name))) return Fail(mkv::Error::kFileAccess);
  bool extra = false;
  std::optional<std::vector<uint8_t>> codec_private = EncoderPrivate(transformFilter_.Get(), k, extra);
  // Compressed input of internal codec type 8 or kHuffYuv briefly starts the encoder so that its
  // format yields the codec private data.
  if (!codec_private && compressedVideo_ == VARIANT_TRUE && (k == 8 || k == kHuffYuv)) {
    if (transformFilter_->StartEncoding() < 0) return Fail(mkv::Error::kVideoFormatUnsupported);
    codec_private = EncoderPrivate(transformFilter_.Get(), k, extra);
    transformFilter_->StopEncoding();
  }
  // Empty private data is dropped unless the encoder path marked it as extra.
  if (codec_private && codec_private->empty() && !extra) codec_private.reset();
  if (!writer_.Start(frameDuration_, 1, codec_private ? &*codec_private : nullptr, extra, fileType_))
    return Fail(mkv::Error::kFileAccess);
  videoBytesWritten_ = 0;
  audioBytesWritten_ = 0;
  // Writing starts only after the writer has started the file.
  status_ = State::kWriting;
  return S_OK;
}

HRESULT CMatroskaFile3::WriteCompressed(IMediaData* sample) {
  ComPtr<ICompressedVideoFrame> frame = ComPtr<IMediaData>(sample).As<ICompressedVideoFrame>();
  if (!frame) return Fail(mkv::Error::kMemory);
  VARIANT_BOOL key = VARIANT_FALSE;
  frame->get_IsKeyFrame(&key);
  LONG size = 0;
  BYTE* data = nullptr;
  // The bytes in use, not the whole buffer a caller may be reusing.
  frame->get_DataSize(&size);
  frame->get_Buffer(&data);
  if (size <= 0 || !data) return S_OK;
  double d = 0, t = 0;
  frame->get_Duration(&d);
  int64_t duration = static_cast<int64_t>(d * 1000000.0);
  // A frame without a duration gets the duration derived from the frame rate.
  if (duration == 0) duration = frameDuration_;
  VARIANT_BOOL valid = VARIANT_FALSE;
  frame->get_TimeStampValid(&valid);
  frame->get_TimeStamp(&t);
  // A negative or unmarked timestamp is replaced by the current video time. Both values are then
  // converted from milliseconds to nanoseconds.
  if (t < 0 || !valid) get_videoCurrentTime(&t);
  const int64_t time = static_cast<int64_t>(t * 1000000.0);
  const int32_t r = writer_.WriteVideoFrame(key != VARIANT_FALSE, data, size, duration, time);
  if (r == 0) videoBytesWritten_ += size;
  return WriterResult(r);
}

HRESULT CMatroskaFile3::WriteVideo(IUnknown* pVideo) {
  Lock l(mutex_);
  // Calls made while not writing, with no video track, or with a null sample return S_OK and write
  // nothing.
  if (status_ != State::kWriting || videoTrackNumber_ < 0 || !pVideo) return S_OK;
  try {
    ComPtr<IMediaData> media = ComPtr<IUnknown>(pVideo).As<IMediaData>();
    if (!media) return Fail(mkv::Error::kMemory);
    LONG type = 0;
    media->get_MediaType(&type);
    if (type == kMediaTypeCompressedVideo) return WriteCompressed(media.Get());
    // With no codec there is no encoder, so uncompressed frames are dropped.
    if (videoCodecCode_ == 0) return S_OK;
    ComPtr<IUnknown> encoded;
    try {
      transformFilter_->Push(0, pVideo);
      transformFilter_->Pull(encoded.Put());
    } catch (...) {
      return Fail(mkv::Error::kVideoFormatUnsupported);
    }
    // The encoder may keep the frame for now. In that case nothing is written and the call still
    // succeeds.
    if (!encoded) return S_OK;
    ComPtr<IMediaData> out = encoded.As<IMediaData>();
    if (!out) return Fail(mkv::Error::kMemory);
    return WriteCompressed(out.Get());
  } catch (...) {
    return Fail(mkv::Error::kFileAccess);
  }
}

HRESULT CMatroskaFile3::WriteAudio(IUnknown* pAudio) {
  Lock l(mutex_);
  try {
    int32_t bytes = 0;
    // The writer is called in every state. The audio clock follows the writer's track time only
    // while writing with a selected track.
    const int32_t r = writer_.WriteAudioSample(pAudio, &bytes);
    if (Writing() && audioTrackNumber_ >= 0)
      audioTime_ = static_cast<double>(writer_.GetAudioTrackTime(audioTrackNumber_));
    audioBytesWritten_ += bytes;
    return WriterResult(r);
  } catch (...) {
    return Fail(mkv::Error::kFileAccess);
  }
}

HRESULT CMatroskaFile3::WriteData(IUnknown* pData) {
  Lock l(mutex_);
  try {
    return WriterResult(writer_.WriteDataSample(pData));
  } catch (...) {
    return Fail(mkv::Error::kFileAccess);
  }
}

}  // namespace koa::mkvcom
