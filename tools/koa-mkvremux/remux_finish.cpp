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

// Every video frame, and after each the audio and the subtitles up to its end; then the rest of
// the audio and the subtitles. Stops at the first failure.
void Remux::WriteStreams() {
  {
    double r = 0;
    vformat_->get_FrameRate(&r);
    video_frame_ms_ = r > 0 ? 1000.0 / r : 40.0;
  }
  for (;;) {
    ComPtr<IUnknown> frame = video_frames_.Next();
    if (!frame) break;
    hr_ = writer_->WriteVideo(frame.Get());
    if (FAILED(hr_)) {
      write_errno_ = errno;
      video_failed_ = true;
      break;
    }
    hr_ = S_OK;
    ++frames_;
    double t = 0, d = 0;
    if (ComPtr<IMediaData> m = frame.As<IMediaData>()) {
      m->get_TimeStamp(&t);
      m->get_Duration(&d);
    }
    video_ms_ = std::max(video_ms_, t + (d > 0 ? d : video_frame_ms_));
    if ((hr_ = PumpAudio(video_ms_)) != S_OK || (hr_ = PumpSubtitles(video_ms_)) != S_OK) break;
  }
  if (hr_ == S_OK) hr_ = PumpAudio(1e300);
  if (hr_ == S_OK) hr_ = PumpSubtitles(1e300);
}

// Every subtitle track's packets up to a time.
HRESULT Remux::PumpSubtitles(double until_ms) {
  for (size_t i = 0; i < subs_.size(); ++i) {
    SubtitlesIn& s = subs_[i];
    while (s.has && s.time_ms <= until_ms) {
      writer_->put_dataTrackNumber(static_cast<LONG>(i));
      const HRESULT w = writer_->WriteData(s.next.As<IUnknown>().Get());
      if (w == static_cast<HRESULT>(0x80040303)) {  // the file cannot be written
        write_errno_ = errno;
        return w;
      }
      if (FAILED(w)) {
        // One damaged subtitle packet costs that packet, not the whole copy.
        char what[160];
        std::snprintf(what, sizeof what, ": the packet at %.3f s is damaged (0x%08X); left out",
                      s.time_ms / 1000.0, static_cast<unsigned>(w));
        Note(Describe(*plan_.vobsubs[i]) + what);
        ++s.dropped;
        NextSubtitle(s);
        continue;
      }
      ++subtitles_;
      NextSubtitle(s);
    }
  }
  return S_OK;
}

// The silence written where a track has no samples or frames, per track.
void Remux::NoteSilence() const {
  for (const AudioIn& a : audio_)
    if (a.silent_frames > 0 && a.plan.tag == 1) {
      char what[96];
      std::snprintf(what, sizeof what, "%.3f s of silence where the track has no samples",
                    static_cast<double>(a.silent_frames) / a.rate);
      Note(Describe(a.track) + ": " + what);
    } else if (a.silent_frames > 0) {
      char what[128];
      const long samples =
          a.vorbis ? a.vorbis->silent_samples : a.silent_frames * SamplesPerFrame(a.plan.tag);
      std::snprintf(what, sizeof what, "%.3f s of coded silence (%ld frames) where the track has no frames",
                    static_cast<double>(samples) / a.rate, a.silent_frames);
      Note(Describe(a.track) + ": " + what);
    }
}

// What failed, else the file closed and put in OUT's place; a copy of an input that ends early or
// has a damaged size is kept and said (exit status 3). The counts close a written file.
int Remux::Finish(koa::sys::OutputFile& target, koa::tools::BackgroundWalk& walk,
                  std::chrono::steady_clock::time_point started) {
  int rc = 0;
  // A write that failed for want of room says which disk is full, while the unfinished file
  // still holds that room.
  const std::string folder = koa::tools::FolderOf(args_.out);
  auto disk_full = [&](HRESULT hr, int err) {
    return hr == static_cast<HRESULT>(0x80040303) && koa::tools::DiskIsFull(folder, err);
  };
  if (hr_ != S_OK) {
    const int err = write_errno_;
    const std::string what = video_failed_   ? "writing " + Describe(vt_)
                             : failed_track_ ? "writing " + Describe(failed_track_->track)
                                             : std::string("writing the subtitles");
    rc = disk_full(hr_, err) ? Fail(what + " failed: " + koa::tools::DiskOf(folder) + " is full")
                             : Fail(what + " failed", hr_);
  }
  const HRESULT closed = writer_->CloseFile();
  const int close_err = errno;
  if (hr_ == S_OK && FAILED(closed))
    rc = disk_full(closed, close_err)
             ? Fail(std::string(args_.out) + ": finishing the file failed: " + koa::tools::DiskOf(folder) +
                    " is full")
             : Fail(std::string(args_.out) + ": finishing the file failed", closed);
  video_->CloseFile();
  for (AudioIn& a : audio_)
    if (a.object) a.object->CloseFile();  // CloseFile twice is harmless
  if (rc == 0 && !target.Commit()) rc = Fail(std::string(args_.out) + ": " + target.Error());
  if (rc == 0) rc = NoteEarlyEnd(walk);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (rc == 0 || rc == 3)
    std::printf("frames=%ld audio=%ld subtitles=%ld seconds=%.3f\n", frames_, audio_buffers_, subtitles_,
                seconds);
  return rc;
}

// Exit status 3, said, where the input ended before its segment, an element's size ran past it, or
// damage among the clusters was passed over.
std::vector<uint64_t> Remux::TrackNumbers() const {
  std::vector<uint64_t> out;
  for (const TrackInfo& t : plan_.tracks) out.push_back(t.number);
  return out;
}

int Remux::NoteEarlyEnd(koa::tools::BackgroundWalk& walk) {
  int rc = 0;
  for (const std::string& lost : mkv::LostStretchWords(reader_, args_.in, TrackNumbers())) {
    Note(std::string(args_.in) + ": " + lost);
    rc = 3;
  }
  for (const std::string& damage : walk.Get().damage) {
    Note(std::string(args_.in) + ": " + damage);
    rc = 3;
  }
  if (const std::string& overrun = walk.Get().overrun; !overrun.empty()) {
    char when[64];
    std::snprintf(when, sizeof when, "; written up to %.3f s", video_ms_ / 1000.0);
    Note(std::string(args_.in) + ": " + overrun + when);
    return 3;
  }
  if (std::optional<Truncation> cut = EndsEarly(reader_)) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s ends early: the file has %llu bytes where its segment needs %llu; written up to %.3f s",
                  args_.in, static_cast<unsigned long long>(cut->file_size),
                  static_cast<unsigned long long>(cut->needed), video_ms_ / 1000.0);
    Note(text);
    return 3;
  }
  return rc;
}

}  // namespace koa::remux
