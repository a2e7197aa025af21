// Puts the frames of all tracks into time order: one queue per track, released to the cluster
// writer as soon as every audio track has caught up with the video.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "mkvstore/writer/cluster_writer.h"

namespace koa::mkvw {

class CInterleaveQueue {
 public:
  enum Kind { kVideo = 0, kAudio = 1, kData = 2 };
  // Frames held back while a track waits for another may take this many bytes; past it the
  // earliest frames go out without waiting.
  static constexpr size_t kDefaultBudget = 64u << 20;

  void Start(FrameSink* sink, size_t audio_tracks, size_t data_tracks, size_t budget = kDefaultBudget);
  void Reset();
  // 1 when refused (no sink, bad kind or index), 0 when queued; -1 when writing failed.
  int Push(int kind, size_t index, CWriterFrame&& frame);
  bool Release();
  // Writes every frame still queued: the video in the order it came (frames with B-frames arrive in
  // decode order, and a decoder needs them so), audio and subtitles merged in around it by time as
  // while writing, with the tracks that ended no longer holding the others back.
  bool Drain();
  size_t QueuedBytes() const { return queued_bytes_; }

 private:
  bool Emit(std::deque<CWriterFrame>& q);
  FrameSink* sink_ = nullptr;
  std::deque<CWriterFrame> video_;
  int64_t video_position_ = 0;
  std::vector<std::deque<CWriterFrame>> audio_, data_;
  size_t queued_bytes_ = 0, budget_ = kDefaultBudget;
  bool failed_ = false;
  bool draining_ = false;
};

}  // namespace koa::mkvw
