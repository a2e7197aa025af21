// koa-mkvremux: one planned copy, written through the writing object.
#pragma once

#include <chrono>

#include "platform/win32/system/output_file.h"
#include "tools/koa-mkvremux/plan.h"

namespace koa::remux {

// One planned copy, written through the writing object into a temporary file: the steps open the
// video, the audio and the subtitles, set up the writer, write the tracks interleaved by time, and
// finish (the file replaces OUT, or what failed is said). The steps returning int give 0 to go on,
// or the exit status of a failure said on stderr.
class Remux {
 public:
  Remux(const Arguments& args, mkv::CMatroskaReader& reader, Plan& plan, const std::string& temp_path)
      : args_(args),
        reader_(reader),
        plan_(plan),
        vt_(*plan.video),
        audio_(plan.audio),
        in_name_{koa::com::Utf16FromPath(args.in)},
        out_name_{koa::com::Utf16FromPath(temp_path)},
        video_frames_(reader) {}

  // The reading object of the video (which gives only its format) and the writing object.
  int OpenVideo();

  // An MPEG-4 part 2 track without a default duration: the reading object's rate is the mean of the
  // decoded pictures' durations, which a stream with B-frames in packed form does not give right. Its
  // video object layer header gives the rate where it is fixed; else the times of its first frames.
  // 0 when neither does.
  double Mpeg4FrameRate();

  // Audio: carried tracks from the engine, decoded ones through a reading object each.
  int OpenAudio();

  // The reading object opened for the video format is closed once it has given it, unless a decoded
  // audio track comes from it: what it read at its opening (the first cluster's video, its windows of
  // the file) is then freed, and the engine reads into that memory instead of memory the process has
  // never used, each page of which costs a page fault at its first use.
  void CloseVideoObject();

  // The video frames come from the engine, which reads the carried audio from the same clusters;
  // the VobSub packets too, with the palette of the first track's index.
  void StartStreams();

  // The writer's tracks, their formats and languages; then the file is started.
  int SetUpWriter();

  // Every video frame, and after each the audio and the subtitles up to its end; then the rest of
  // the audio and the subtitles. Stops at the first failure.
  void WriteStreams();

  // The silence written where a track has no samples or frames, per track.
  void NoteSilence() const;

  // What failed, else the file closed and put in OUT's place; a copy of an input that ends early or
  // has a damaged size is kept and said (exit status 3). The counts close a written file.
  int Finish(koa::sys::OutputFile& target, koa::tools::BackgroundWalk& walk,
             std::chrono::steady_clock::time_point started);

 private:
  // The format a track is written with, and where its samples come from.
  int OpenAudioTrack(size_t i);

  // The subtitle tracks: the palette, each track's language, and the index's canvas where it differs.
  int SetUpSubtitleTracks();

  // One buffer of audio track i, its last frame with the DiscardPadding given (ns); a refusal names
  // the track.
  HRESULT WriteAudio(size_t i, const ComPtr<IUnknown>& buf, int64_t discard_padding = 0);

  // Carried frames of a track up to a time, each MPEG audio frame in a buffer of its own.
  HRESULT PumpCarried(size_t i, double until_ms);

  // Carried Vorbis: a hole before this packet (frames lost to damage) gets packets of silence, so
  // that what follows keeps its time.
  HRESULT FillVorbisHole(size_t i, const mkv::FrameView& v);

  // Carried PCM in blocks of one video frame's samples, as a reading object would give it: silence
  // (zero samples) before a late start and in holes.
  HRESULT PumpPcm(size_t i, double until_ms);

  // Decoded samples of a track up to a time, in blocks of one video frame's samples.
  HRESULT PumpDecoded(size_t i, double until_ms);

  // Every audio track up to a time.
  HRESULT PumpAudio(double until_ms);

  // Every subtitle track's packets up to a time.
  HRESULT PumpSubtitles(double until_ms);

  // Exit status 3, said, where the input ended before its segment, an element's size ran past it, or
  // damage among the clusters was passed over.
  std::vector<uint64_t> TrackNumbers() const;

  int NoteEarlyEnd(koa::tools::BackgroundWalk& walk);

  const Arguments& args_;
  mkv::CMatroskaReader& reader_;
  Plan& plan_;
  const TrackInfo& vt_;
  std::vector<AudioIn>& audio_;
  koa::com::Bstr in_name_, out_name_;
  ComPtr<IMatroskaFile4> video_, writer_;
  ComPtr<IKOAVideoFormat> vformat_;
  std::vector<ComPtr<IUnknown>> audio_formats_;
  VideoFrames video_frames_;
  std::vector<SubtitlesIn> subs_;
  std::vector<uint8_t> palette_;
  HRESULT hr_ = S_OK;    // how the writing stands: the first failure ends it
  int write_errno_ = 0;  // the errno the writer left with that failure
  bool video_failed_ = false;
  const AudioIn* failed_track_ = nullptr;
  long frames_ = 0, audio_buffers_ = 0, subtitles_ = 0;
  double video_frame_ms_ = 0, video_ms_ = 0;
};

}  // namespace koa::remux
