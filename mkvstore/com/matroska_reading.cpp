// CMatroskaFile3: reading samples, seeking and skipping.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "mkvstore/com/matroska_object.h"
#include "mkvstore/com/mkv_logic.h"

namespace koa::mkvcom {

namespace {

// Converts milliseconds to nanoseconds; for example 1.5 ms gives 1,500,000. NaN is caught by the
// negated comparison. Values at or above 9.2e18 are clamped to INT64_MAX so the cast cannot
// overflow.
uint64_t ToNs(double ms) {
  const double ns = ms * 1000000.0;
  if (!(ns > 0)) return 0;  // a time before the start seeks to the start
  if (ns >= 9.2e18) return static_cast<uint64_t>(INT64_MAX);
  return static_cast<uint64_t>(static_cast<int64_t>(ns));
}

}  // namespace

// ---- Video ---------------------------------------------------------------------------------------

ComPtr<IMediaData> CMatroskaFile3::MakeCompressedFrame(bool& more) {
  // Tells the caller whether the reader produced any frame at all. A null result with more true
  // means a frame was read but not delivered.
  more = false;
  if (!reader_ || !reader_->HasVideoTrack()) return nullptr;
  MediaSource::Frame f;
  // A frame that carries no bytes (a handler still collecting) is passed over, not taken for the end.
  for (;;) {
    // A false result is the end of the video track.
    if (!reader_->NextVideoFrame(f)) return nullptr;
    more = true;
    if (f.has_data) break;
  }
  // A payload too large for a LONG buffer size is skipped by moving on to the next frame. more
  // ends up as that later frame's result.
  if (f.size > static_cast<size_t>(std::numeric_limits<LONG>::max())) return MakeCompressedFrame(more);
  // The class object is fetched once and cached. A failed fetch is reset, so the next call tries
  // again.
  if (!frameFactory_ && FAILED(CoGetClassObject(CLSID_CCompressedVideoFrame, CLSCTX_INPROC_SERVER, nullptr,
                                                IID_IClassFactory, frameFactory_.PutVoid())))
    frameFactory_.Reset();
  ComPtr<ICompressedVideoFrame> frame;
  if (!frameFactory_ ||
      FAILED(frameFactory_->CreateInstance(nullptr, IID_ICompressedVideoFrame, frame.PutVoid())) || !frame)
    return nullptr;
  // This fits in a LONG because of the size check above.
  const LONG size = static_cast<LONG>(f.size);
  if (FAILED(frame->AllocateBuffer(size))) return nullptr;
  frame->put_DataSize(size);
  if (f.key) frame->put_IsKeyFrame(1);
  frame->put_FourCC(static_cast<LONG>(reader_->VideoFourCC()));
  frame->put_TimeStamp(static_cast<double>(f.time_ns) / 1000000.0);
  // The duration is the track's frame duration, not one carried by this block. Both values are
  // converted from nanoseconds to milliseconds.
  frame->put_Duration(static_cast<double>(reader_->VideoFrameDuration()) / 1000000.0);
  BYTE* data = nullptr;
  if (size > 0 && SUCCEEDED(frame->get_Buffer(&data)) && data) std::memcpy(data, f.data, f.size);
  return frame.As<IMediaData>();
}

// Pulls decoded output first and feeds the next compressed frame only when the filter has none.
// Once the reader is exhausted, a null frame is pushed with flag 1, and pulling continues until
// the filter is empty.
ComPtr<IMediaData> CMatroskaFile3::MakeDecodedFrame() {
  if (!transformFilter_) return nullptr;
  bool more = true;
  for (;;) {
    ComPtr<IUnknown> out;
    transformFilter_->Pull(out.Put());
    if (out) return out.As<IMediaData>();
    if (!more) return nullptr;
    ComPtr<IMediaData> compressed = MakeCompressedFrame(more);
    more = static_cast<bool>(compressed);
    // Only the first frame after a seek carries the discontinuity flag.
    if (compressed && videoDiscontinuity_ == -1) {
      compressed->put_Discontinuity(VARIANT_TRUE);
      videoDiscontinuity_ = 0;
    }
    const HRESULT hr = transformFilter_->Push(more ? 0 : 1, compressed);
    // Any Push result other than S_OK ends this call with no frame.
    if (hr != S_OK) return nullptr;
  }
}

ComPtr<IMediaData> CMatroskaFile3::NextLookAheadFrame() {
  const bool compressed = compressedVideo_ == VARIANT_TRUE;
  // Fills the queue to two frames for decoded video, or to one for compressed video, stopping
  // early at the end of the track.
  while (lookAhead_.size() < 2 && !(lookAhead_.size() == 1 && compressed)) {
    bool more = false;
    ComPtr<IMediaData> f = compressed ? MakeCompressedFrame(more) : MakeDecodedFrame();
    if (!f) break;
    lookAhead_.push_back(f);
  }
  if (lookAhead_.empty()) return nullptr;
  if (!compressed) {
    double t0 = 0, t1 = 0;
    lookAhead_[0]->get_TimeStamp(&t0);
    if (lookAhead_.size() >= 2) {
      lookAhead_[1]->get_TimeStamp(&t1);
      // Worked example: with a frame duration of 40 ms, t0 = 1000 and t1 = 1100, the gap of 100
      // falls outside [8, 48]. t1 becomes 1040 and is written back into the second frame.
      if (frameDurationKnown_ && videoCodecCode_ == 312) {
        const double fd = static_cast<double>(static_cast<uint64_t>(frameDuration_)) / 1000000.0;
        const double d = t1 - t0;
        if (d < 0.2 * fd || d > 1.2 * fd) {
          t1 = t0 + fd;
          lookAhead_[1]->put_TimeStamp(t1);
        }
      }
    } else {
      // With no following frame, the last frame runs to the end of the video track.
      t1 = static_cast<double>(VideoDurationMs());
    }
    lookAhead_[0]->put_Duration(t1 - t0);
  }
  ComPtr<IMediaData> first = lookAhead_.front();
  lookAhead_.pop_front();
  return first;
}

HRESULT CMatroskaFile3::ReadVideo(IUnknown** pVideo) {
  Lock l(mutex_);
  if (!pVideo) return E_POINTER;
  try {
    ComPtr<IMediaData> f = NextLookAheadFrame();
    if (!f) return S_OK;
    double ts = 0, dur = 0;
    f->get_TimeStamp(&ts);
    f->get_Duration(&dur);
    if (compressedVideo_ != VARIANT_TRUE) {
      // Stretches the frame to close any gap and stamps it at videoTime_. Example: videoTime_ =
      // 1000, ts = 1040, dur = 40 gives timestamp 1000 and duration 80, and videoTime_ becomes
      // 1080.
      f->put_Duration(ts - videoTime_ + dur);
      f->put_TimeStamp(videoTime_);
    }
    videoTime_ = ts + dur;
    // Only uncompressed frames are painted, and not while SkipVideo is scanning. A failure while
    // drawing is swallowed.
    if (SubtitleSelected() && !scanning_ && drawSP_ && f.As<IUncompressedVideoFrame>()) {
      try {
        reader_->DrawSubtitle(f);
      } catch (...) {
        // A subtitle that cannot be drawn leaves the picture as decoded.
      }
    }
    *pVideo = f.As<IUnknown>().Detach();
    return S_OK;
  } catch (...) {
    return Fail(mkv::Error::kFileFormat);
  }
}

// ---- Audio ---------------------------------------------------------------------------------------

HRESULT CMatroskaFile3::SetUpAudioDecoding() {
  if (!reader_ || !audioConverter_ || !audioCodec_) return S_FALSE;
  // A bit depth of 0 is taken as 16.
  const LONG bits = reader_->AudioBitDepth() ? reader_->AudioBitDepth() : 16;
  audioConverter_->SetInputFormat(static_cast<LONG>(reader_->AudioSampleRate()), reader_->AudioChannels(),
                                  bits, static_cast<LONG>(reader_->AudioChannelMask()));
  // Seek calls Prepare(20) again, and there a result other than S_OK fails the seek.
  audioConverter_->Prepare(20);
  BuildAudioFormat();
  if (!audioFormat_) return S_FALSE;
  LONG tag = 0;
  audioFormat_->get_FormatTag(&tag);
  LONG state = 0;
  audioCodec_->get_State(&state);
  // Codec state 2 needs Stop before Close, state 1 needs only Close, and other states are
  // reconfigured as they are.
  if (state == 1) {
    audioCodec_->Close();
  } else if (state == 2) {
    audioCodec_->Stop();
    audioCodec_->Close();
  }
  audioCodec_->SetCodec(tag);
  audioCodec_->put_Format(audioFormat_);
  const HRESULT started = audioCodec_->Start();
  // A fresh queue drops buffers from any previous setup. The value returned is the codec's Start
  // result, whatever happens to the queue.
  audioQueue_.Reset();
  ComPtr<IUnknown> queue = CreateOutside<IUnknown>(CLSID_CAudioSampleQueue, CLSCTX_ALL);
  audioQueue_ = queue.As<IAudioSampleQueue>();
  return started;
}

CMatroskaFile3::AudioBlock CMatroskaFile3::DecodeAudioBlock(ComPtr<IAudioBuffer>& out) {
  out.Reset();
  if (!AudioSelected() || !reader_) return AudioBlock::Nothing;
  ComPtr<IUnknown> frame;
  // Only an exhausted reader gives End. A read that yields no object gives Nothing, so the caller
  // keeps reading.
  if (!reader_->ReadCompressedAudioFrame(frame.Put())) return AudioBlock::End;
  if (!frame) return AudioBlock::Nothing;
  const std::vector<uint8_t> header = reader_->AudioFormatHeader();
  // The first two header bytes are read little-endian. The value 36 sends frames to the codec
  // path, and every other value goes through the converter.
  const bool flac = header.size() >= 2 && (header[0] | header[1] << 8) == 36;
  ComPtr<IAudioConverterPosition> position;
  if (audioConverter_) {
    ComPtr<IUnknown> p;
    audioConverter_->get_Position(p.Put());
    position = p.As<IAudioConverterPosition>();
  }
  double t0 = 0;
  // The converter's running position is sampled before and after conversion. The buffer's
  // timestamp, duration and sample position come from those two readings; codec-path buffers keep
  // the codec's own values.
  if (!flac && position) position->get_Position(&t0);
  ComPtr<IUnknown> decoded;
  bool success = false;
  try {
    if (flac) {
      if (audioCodec_) {
        if (ComPtr<IMediaData> media = frame.As<IMediaData>()) media->put_Discontinuity(audioDiscontinuity_);
        audioDiscontinuity_ = 0;
        audioCodec_->Push(frame);
        success = audioCodec_->Pull(decoded.Put()) == S_OK;
      }
    } else if (audioConverter_) {
      success = audioConverter_->Convert(frame, decoded.Put()) == S_OK;
    }
  } catch (...) {
    // An exception while decoding counts as a frame with no output. It ends in Nothing rather than
    // failing the read.
    success = true;
    decoded.Reset();
  }
  frame.Reset();
  if (!success || !decoded) return AudioBlock::Nothing;
  out = decoded.As<IAudioBuffer>();
  if (!out) return AudioBlock::Nothing;
  if (!flac && position) {
    double t1 = 0;
    LONG x = 0;
    position->get_Position(&t1);
    position->get_Samples(&x);
    out->put_TimeStamp(t0);
    out->put_Duration(t1 - t0);
    out->put_SamplePosition(x);
  }
  return AudioBlock::Buffer;
}

HRESULT CMatroskaFile3::ReadAudio(double Duration, IUnknown** pAudio) {
  Lock l(mutex_);
  // No selected track, a zero, negative or NaN duration, or no reader returns S_OK without a
  // buffer.
  if (!AudioSelected() || !(Duration > 0) || !reader_) return S_OK;
  const int32_t n = AudioSampleCount(reader_->AudioSampleRate(), Duration, reader_->AudioBitDepth());
  return Self()->ReadAudioSamples(n, pAudio);
}

HRESULT CMatroskaFile3::ReadAudioSamples(LONG nSamples, IUnknown** pAudio) {
  // Decoding moves the shared file position, so this takes the lock like every reader.
  Lock l(mutex_);
  if (!AudioSelected()) return S_OK;
  if (!pAudio) return E_POINTER;
  *pAudio = nullptr;
  if (!audioQueue_) return S_OK;
  try {
    LONG n = nSamples;
    LONG c = 0;
    audioQueue_->get_Count(&c);
    while (c < n) {
      ComPtr<IAudioBuffer> b;
      const AudioBlock r = DecodeAudioBlock(b);
      if (r == AudioBlock::End) {
        // At the end of the track, the request shrinks to what is queued so the final short piece
        // is still returned. For example, asking for 4410 with 3000 queued pops 3000.
        n = c;
        break;
      }
      if (b) audioQueue_->Push(b);
      audioQueue_->get_Count(&c);
    }
    if (n <= 0) return S_OK;
    ComPtr<IUnknown> popped;
    audioQueue_->Pop(n, popped.Put());
    ComPtr<IMediaData> buffer = popped.As<IMediaData>();
    if (!buffer) return S_OK;
    double d = 0;
    buffer->put_TimeStamp(audioTime_);
    buffer->get_Duration(&d);
    audioTime_ += d;
    *pAudio = buffer.As<IUnknown>().Detach();
    return S_OK;
  } catch (...) {
    return Fail(mkv::Error::kFileFormat);
  }
}

void CMatroskaFile3::QueueSilence(double ms) {
  if (!audioFormat_ || !audioQueue_) return;
  LONG r = 0, c = 0, b = 0;
  audioFormat_->get_SampleRate(&r);
  audioFormat_->get_Channels(&c);
  audioFormat_->get_SampleSize(&b);
  // SilenceBytes sizes the payload from the format's rate, channels and sample size. The limit
  // keeps the payload plus the 18 bytes in front of it within a LONG.
  const int64_t bytes = SilenceBytes(r, c, b, ms);
  if (bytes <= 0 || bytes > std::numeric_limits<LONG>::max() - 18) return;
  ComPtr<IAudioBuffer> buffer;
  if (FAILED(CoCreateInstance(CLSID_CAudioBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioBuffer,
                              buffer.PutVoid())) ||
      !buffer)
    return;
  if (FAILED(buffer->AllocateBuffer(static_cast<LONG>(bytes + 18)))) return;
  BYTE* data = nullptr;
  if (FAILED(buffer->get_Buffer(&data)) || !data) return;
  const std::vector<uint8_t> header = SilenceHeader(r, c, b);
  std::memcpy(data, header.data(), header.size());
  // The zeroed payload starts after the first 18 bytes, following the copied SilenceHeader bytes.
  std::memset(data + 18, 0, static_cast<size_t>(bytes));
  audioQueue_->Push(buffer);
}

// ---- Subtitles ---------------------------------------------------------------------------------

HRESULT CMatroskaFile3::ReadData(IUnknown** pData) {
  Lock l(mutex_);
  if (!pData) return E_POINTER;
  *pData = nullptr;
  try {
    // Subtitles come through here only when drawSP_ is false, meaning they are not painted onto
    // frames. They are taken at videoTime_.
    if (SubtitleSelected() && !scanning_ && !drawSP_) reader_->GetSubtitleAt(pData, videoTime_);
  } catch (...) {
    return Fail(mkv::Error::kFileFormat);
  }
  return S_OK;
}

// ---- Seeking and skipping ----------------------------------------------------------------------

HRESULT CMatroskaFile3::Seek(double x) {
  Lock l(mutex_);
  try {
    // The subtitle position is moved only when video is decoded (compressedVideo_ 0). This happens
    // before the reader check below.
    if (reader_ && compressedVideo_ == 0 && SubtitleSelected()) reader_->SeekSubtitle(ToNs(x));
    if (!reader_) return Fail(mkv::Error::kInvalidOperation);
    if (reader_->HasVideoTrack()) {
      std::lock_guard<std::recursive_mutex> seek(videoSeekLock_);
      lookAhead_.clear();
      const uint64_t t = ToNs(x);
      uint64_t pos = t;
      if (seekMode_ == 2) {
        // Mode 2 lands on the next key frame at or after t. If there is none, it lands at the end
        // of the video.
        pos = reader_->SeekVideoNextKeyFrame(t) ? reader_->VideoFrameTime() : reader_->VideoEndTime();
      } else if (reader_->SeekVideoKeyFrame(t)) {
        const uint64_t c = reader_->VideoFrameTime();
        // Otherwise it lands on the preceding key frame, unless that frame's time in whole
        // milliseconds (truncated) is after x, in which case t is kept.
        pos = static_cast<double>(c / 1000000) > x ? t : c;
      }
      videoDiscontinuity_ = -1;
      videoTime_ = static_cast<double>(pos) / 1000000.0;
      // Mode 0 decodes forward from the key frame. Example: x = 5000 with a key frame at 4200
      // gives videoTime_ 4200 and then SkipVideo(800).
      if (seekMode_ == 0 && compressedVideo_ != VARIANT_TRUE) Self()->SkipVideo(x - videoTime_);
    }
    if (reader_->HasAudio() && AudioSelected()) {
      const double d = static_cast<double>(AudioDurationMs());
      // The target is clamped to the audio length. A failed seek is retried 1000 ms later each
      // time, until one succeeds or the next step would pass the end.
      double p = x < d ? x : d;
      bool found = reader_->SeekAudio(ToNs(p));
      while (!found && p + 1000 <= d) {
        p += 1000;
        found = reader_->SeekAudio(ToNs(p));
      }
      audioTime_ = static_cast<double>(reader_->AudioFrameTime()) / 1000000.0;
      if (!audioConverter_ || audioConverter_->Prepare(20) != S_OK)
        return Fail(mkv::Error::kAudioFormatUnsupported);
      if (audioQueue_) audioQueue_->Clear();
      if (x < audioTime_) {
        // If audio resumes after x, silence fills the gap. Example: x = 3000 landing at 3200
        // queues 200 ms of silence and sets audioTime_ to 3000.
        QueueSilence(audioTime_ - x);
        audioDiscontinuity_ = -1;
        audioTime_ = x;
      } else {
        Self()->SkipAudio(x - audioTime_);
        audioDiscontinuity_ = -1;
      }
    }
    return S_OK;
  } catch (...) {
    return Fail(mkv::Error::kFileFormat);
  }
}

HRESULT CMatroskaFile3::SkipVideo(double x) {
  Lock l(mutex_);
  // With no video track selected, there is nothing to skip.
  if (videoTrackNumber_ < 0) return S_OK;
  if (status_ != State::kReading) return Fail(mkv::Error::kInvalidOperation);
  if (x < 0) return Fail(mkv::Error::kInvalidArgument);
  // A zero skip, or compressed output, returns without reading anything.
  if (x == 0 || compressedVideo_ != 0) return S_OK;
  const bool was_scanning = scanning_;
  // The previous scanning_ value is restored afterwards, so a skip nested inside another keeps the
  // outer state.
  scanning_ = true;
  ComPtr<IMediaData> held;
  while (x >= 0) {
    ComPtr<IUnknown> f;
    Self()->ReadVideo(f.Put());
    held = f.As<IMediaData>();
    if (!held) break;
    double d = 0;
    held->get_Duration(&d);
    x -= d;
  }
  // x is now negative by the overshoot. Example: skipping 100 ms over 40 ms frames leaves -20, so
  // videoTime_ steps back 20 ms. The frame that crossed the target is requeued for the next
  // ReadVideo.
  if (held) {
    videoTime_ += x;
    lookAhead_.push_front(held);
  }
  scanning_ = was_scanning;
  return S_OK;
}

HRESULT CMatroskaFile3::SkipAudio(double x) {
  Lock l(mutex_);
  if (!AudioSelected()) return S_OK;
  while (x > 0) {
    // Reads at most 2000 ms at a time; for example 4500 is read as 2000, 2000 and 500.
    const double chunk = std::min(x, 2000.0);
    ComPtr<IUnknown> b;
    Self()->ReadAudio(chunk, b.Put());
    // The end of the track ends the skip.
    if (!b) break;
    x -= chunk;
  }
  return S_OK;
}

// Subtitles are taken by time from videoTime_, so there is nothing to skip.
HRESULT CMatroskaFile3::SkipData(double) {
  return S_OK;
}

}  // namespace koa::mkvcom
