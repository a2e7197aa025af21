// The writer's back end: collects frames into clusters, groups each track's frames of a cluster into
// blocks (laced where the track allows it), writes the clusters and keeps what the Cues and the
// clusters' SeekHead need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mkvstore/writer/writer_frame.h"

namespace koa::mkvw {

// Where the clusters go. Position() is the absolute offset of the next byte.
class ByteSink {
 public:
  struct Piece {
    const uint8_t* data;
    size_t size;
  };
  virtual ~ByteSink() = default;
  virtual bool Write(const uint8_t* data, size_t size) = 0;
  // The pieces one after another; a sink that can write them at once without copying them does.
  virtual bool WritePieces(const std::vector<Piece>& pieces) {
    for (const Piece& p : pieces)
      if (!Write(p.data, p.size)) return false;
    return true;
  }
  virtual uint64_t Position() const = 0;
};

// Receiver of frames in file order (the cluster writer, or a recorder in tests).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool AddFrame(CWriterFrame&& frame) = 0;  // false when writing failed
};

// Rounds a time in ns to whole milliseconds: trunc(t / 1e6 + 0.5) * 1e6.
int64_t RoundToMs(int64_t t);

// Fills n bytes with material for unique identifiers.
void GenerateUid(uint8_t* buffer, size_t n);

struct CueEntry {
  int64_t time_ms;
  uint32_t track;
  uint64_t cluster_position;  // relative to the start of the Segment's data
};

class CClusterWriter : public FrameSink {
 public:
  static constexpr size_t kMaxPendingFrames = 65535;
  static constexpr size_t kMaxPendingBytes = 1500000;
  static constexpr size_t kKeyFrameBreak = 60;
  // Block times are 16-bit and relative to the cluster.
  static constexpr int64_t kMaxSpanMs = 32767;

  // Starts a new file: every counter starts again.
  void Start(ByteSink* out, uint64_t segment_data_start, bool simple_blocks);
  bool AddFrame(CWriterFrame&& frame) override;
  // Writes the pending frames as one cluster; false when writing failed.
  bool Flush();

  size_t PendingCount() const { return pending_.size(); }
  size_t PendingBytes() const { return pending_bytes_; }
  // End of the last frame minus the time of the first (ns); 0 before any frame.
  int64_t WrittenDuration() const { return first_time_ < 0 ? 0 : end_time_ - first_time_; }
  const std::vector<CueEntry>& Cues() const { return cues_; }
  const std::vector<uint64_t>& ClusterPositions() const { return clusters_; }

 private:
  struct Block {
    uint32_t track = 0;
    int64_t time = 0;  // ns, file time
    std::vector<uint32_t> frames;
    int64_t backward = -1, forward = -1;
    bool subtitle = false, key = false, video = false;
    int64_t duration_sum = 0;
    bool has_duration = false;
    int64_t discard_padding = 0;  // of its last frame
  };
  void Serialize(const Block& b, int64_t cluster_time_ms);
  // Ends the body's span at what body_ holds now; then a span of the frame's own bytes.
  void TakeBody();
  void TakeFrame(const CWriterFrame& f);

  ByteSink* out_ = nullptr;
  uint64_t segment_data_start_ = 0;
  bool simple_blocks_ = false;
  std::vector<CWriterFrame> pending_;
  size_t pending_bytes_ = 0;
  int64_t pending_lo_ = 0, pending_hi_ = 0;
  int64_t end_time_ = 0;
  int64_t origin_ = 0;
  int64_t first_time_ = -1;
  std::vector<CueEntry> cues_;
  std::vector<uint64_t> clusters_;
  std::vector<uint8_t> buffer_, body_;
  // The cluster as written: spans of body_ (the heads and what follows the blocks, data null and `at`
  // their offset) and the frames' own bytes, which are not copied.
  struct Span {
    const uint8_t* data;
    size_t at, size;
  };
  std::vector<Span> spans_;
  std::vector<ByteSink::Piece> pieces_;
  size_t body_size_ = 0;         // of the cluster's body, frames included
  size_t body_bytes_taken_ = 0;  // of body_, into spans_
  std::vector<Block> blocks_;
  bool failed_ = false;
};

}  // namespace koa::mkvw
