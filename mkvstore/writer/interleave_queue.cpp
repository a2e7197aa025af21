/*
 * Holds frames per track and hands them to the FrameSink in time order: video goes out in arrival
 * order, paced by the sum of its durations, while audio and subtitle frames merge in by their own
 * times. Release runs after each video or audio push and after a subtitle push that passes the
 * budget; Drain forces everything out at the end. Start must come first, since Push refuses frames
 * without a sink.
 */
#include "mkvstore/writer/interleave_queue.h"

#include <algorithm>
#include <limits>

namespace koa::mkvw {

void CInterleaveQueue::Start(FrameSink* sink, size_t audio_tracks, size_t data_tracks, size_t budget) {
  Reset();
  sink_ = sink;
  audio_.resize(audio_tracks);
  data_.resize(data_tracks);
  budget_ = budget;
}

void CInterleaveQueue::Reset() {
  sink_ = nullptr;
  video_.clear();
  video_position_ = 0;
  audio_.clear();
  data_.clear();
  queued_bytes_ = 0;
  failed_ = false;
  draining_ = false;
}

int CInterleaveQueue::Push(int kind, size_t index, CWriterFrame&& frame) {
  if (!sink_) return 1;
  const size_t bytes = frame.Length();
  switch (kind) {
    case kVideo:
      video_.push_back(std::move(frame));
      break;
    case kAudio:
      if (index >= audio_.size()) return 1;
      audio_[index].push_back(std::move(frame));
      break;
    case kData:
      if (index >= data_.size()) return 1;
      data_[index].push_back(std::move(frame));
      break;
    default:
      return 1;
  }
  queued_bytes_ += bytes;
  // A subtitle push under the budget never releases; subtitles wait to be merged in ahead of the
  // video and audio.
  if (kind == kData && queued_bytes_ <= budget_) return 0;
  return Release() ? 0 : -1;
}

bool CInterleaveQueue::Emit(std::deque<CWriterFrame>& q) {
  // The size is taken before the frame is moved out.
  queued_bytes_ -= q.front().Length();
  const bool ok = sink_->AddFrame(std::move(q.front()));
  q.pop_front();
  // A failure sticks, so Push returns -1 from then on.
  failed_ = failed_ || !ok;
  return ok;
}

bool CInterleaveQueue::Release() {
  for (;;) {
    const bool over = draining_ || queued_bytes_ > budget_;
    // Under the budget nothing goes out without video to pace against, or while any audio track
    // has nothing queued.
    if (video_.empty() && !over) break;
    bool any_empty = false;
    for (const auto& q : audio_) any_empty = any_empty || q.empty();
    if (any_empty && !over) break;
    // m: the earliest of the video position and the first audio frames (a track with nothing
    // queued only holds the others back while the budget allows it).
    int64_t m = std::numeric_limits<int64_t>::max();
    // video_position_ is the summed duration of the video already emitted, not the next frame's
    // time.
    if (!video_.empty()) m = video_position_;
    for (const auto& q : audio_)
      if (!q.empty()) m = std::min(m, q.front().time);
    // Reached only over the budget, with no video or audio queued.
    if (m == std::numeric_limits<int64_t>::max()) {
      // Only subtitles are queued: over the budget, they go out in time order.
      int64_t d = std::numeric_limits<int64_t>::max();
      for (const auto& q : data_)
        if (!q.empty()) d = std::min(d, q.front().time);
      if (d == std::numeric_limits<int64_t>::max()) break;
      for (auto& q : data_)
        if (!q.empty() && q.front().time == d) Emit(q);
      continue;
    }
    for (;;) {
      int64_t d = std::numeric_limits<int64_t>::max();
      for (const auto& q : data_)
        if (!q.empty()) d = std::min(d, q.front().time);
      // Subtitles strictly before m go first; one at exactly m waits until after the video and
      // audio at m.
      if (d >= m) break;
      for (auto& q : data_)
        if (!q.empty() && q.front().time == d) Emit(q);
    }
    // Each pass emits at least one frame, since m comes from the video position or an audio front.
    // With 40 ms video frames and two out, the position is 80 ms, so an audio front at 60 ms goes
    // before the video.
    if (!video_.empty() && m == video_position_) {
      video_position_ += std::max<int64_t>(0, video_.front().duration);
      Emit(video_);
    }
    for (auto& q : audio_)
      if (!q.empty() && q.front().time == m) Emit(q);
  }
  return !failed_;
}

bool CInterleaveQueue::Drain() {
  if (!sink_) return true;
  draining_ = true;
  Release();
  draining_ = false;
  // Draining leaves every queue empty, so the count is cleared.
  queued_bytes_ = 0;
  return !failed_;
}

}  // namespace koa::mkvw
